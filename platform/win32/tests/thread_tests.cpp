#include <winbase.h>

#include <gtest/gtest.h>

#include <thread>
#include <unistd.h>

namespace {

TEST(LastError, IsPerThread)
{
    SetLastError(ERROR_FILE_NOT_FOUND);
    DWORD seen = 1;
    DWORD otherId = 0;
    std::thread([&] {
        seen = GetLastError();
        SetLastError(ERROR_ACCESS_DENIED);
        otherId = GetCurrentThreadId();
    }).join();
    EXPECT_EQ(seen, (DWORD)ERROR_SUCCESS);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_NE(otherId, GetCurrentThreadId());
    EXPECT_EQ(GetCurrentProcessId(), (DWORD)getpid());
}

TEST(Clocks, PerformanceCounterAndSleep)
{
    LARGE_INTEGER frequency, before, after;
    ASSERT_TRUE(QueryPerformanceFrequency(&frequency));
    EXPECT_EQ(frequency.QuadPart, 10000000);
    ULONGLONG ticks = GetTickCount64();
    QueryPerformanceCounter(&before);
    Sleep(5);
    QueryPerformanceCounter(&after);
    EXPECT_GE(after.QuadPart - before.QuadPart, frequency.QuadPart * 5 / 1000);
    // GetTickCount is the low half of the same count, read between two 64-bit reads.
    ULONGLONG first = GetTickCount64();
    DWORD low = GetTickCount();
    ULONGLONG last = GetTickCount64();
    EXPECT_GE(first, ticks);
    EXPECT_GE(low, (DWORD)first);
    EXPECT_LE(low, (DWORD)last);
}

} // namespace
