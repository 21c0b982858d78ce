/*
 * Checks the event calls and the waits on them: what a wait consumes, which index a wait on
 * several handles returns, and which last error goes with a refusal. The tests make and close
 * their own events; the injected handle failure is the one setting that outlives a call, and the
 * test that makes it also clears it. Waits with a timeout of zero or one millisecond ask for the
 * state, while the wait for the helper thread has no limit.
 */
#include <windows.h>

#include <hyl/win32_handle.h>

#include <gtest/gtest.h>

#include <thread>

namespace {

TEST(Win32Event, AutoResetSignalEndsOneWaitAndIsConsumed)
{
    HANDLE event = CreateEventW(nullptr, FALSE, TRUE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), (DWORD)WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), (DWORD)WAIT_TIMEOUT);
    // The first wait used up the initial signal, so the endless wait below can end only through
    // this thread. It is joined before the handle is closed, so that SetEvent never meets a closed
    // handle.
    std::thread setter([event] { SetEvent(event); });
    EXPECT_EQ(WaitForSingleObject(event, INFINITE), (DWORD)WAIT_OBJECT_0);
    setter.join();
    EXPECT_TRUE(CloseHandle(event));
}

TEST(Win32Event, ManualResetStaysSignalledUntilReset)
{
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 1), (DWORD)WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), (DWORD)WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(event, 0), (DWORD)WAIT_OBJECT_0);
    EXPECT_TRUE(ResetEvent(event));
    EXPECT_EQ(WaitForSingleObject(event, 0), (DWORD)WAIT_TIMEOUT);
    CloseHandle(event);
}

TEST(Win32Event, WaitForAnyGivesTheFirstSignalledIndexAndWaitForAllNeedsEvery)
{
    HANDLE events[3] = {CreateEventW(nullptr, FALSE, FALSE, nullptr), CreateEventW(nullptr, FALSE, TRUE, nullptr),
        CreateEventW(nullptr, TRUE, TRUE, nullptr)};
    // Event 0 is unset, so the lowest signalled index is 1. That wait consumes auto-reset event 1,
    // and the same call then answers index 2.
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), (DWORD)WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), (DWORD)WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, events, TRUE, 0), (DWORD)WAIT_TIMEOUT);
    SetEvent(events[0]);
    SetEvent(events[1]);
    EXPECT_EQ(WaitForMultipleObjects(3, events, TRUE, 0), (DWORD)WAIT_OBJECT_0);
    // The auto-reset ones were taken together; the manual-reset one stays set.
    EXPECT_EQ(WaitForMultipleObjects(2, events, FALSE, 0), (DWORD)WAIT_TIMEOUT);
    EXPECT_EQ(WaitForSingleObject(events[2], 0), (DWORD)WAIT_OBJECT_0);
    for (HANDLE event : events) {
        CloseHandle(event);
    }
}

// A full handle table, as a test makes it: the event is not made and nothing is left behind.
TEST(Win32Event, NoEventWithoutAHandle)
{
    // One creation passes, the next one fails, and the third passes again.
    HylWin32InjectHandleFailure(1, 1);
    HANDLE first = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_NE(first, nullptr);
    SetLastError(0);
    EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, nullptr), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_SYSTEM_RESOURCES);
    HANDLE third = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_NE(third, nullptr);
    HylWin32ClearHandleFailure();
    CloseHandle(first);
    CloseHandle(third);
}

TEST(Win32Event, BadHandlesAndCountsFail)
{
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    CloseHandle(event);
    EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetEvent(event));
    EXPECT_FALSE(CloseHandle(event));
    HANDLE none[1] = {nullptr};
    EXPECT_EQ(WaitForMultipleObjects(0, none, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"Named"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_CALL_NOT_IMPLEMENTED);
}

} // namespace
