// Sleeps and clocks: the performance counter ticks at 10 MHz, tick counts are milliseconds
// since boot.
#include <winbase.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <sched.h>
#include <unistd.h>

namespace {

constexpr LONGLONG PerformanceFrequency = 10'000'000;

ULONGLONG Nanoseconds(clockid_t Clock)
{
    timespec now;
    clock_gettime(Clock, &now);
    return (ULONGLONG)now.tv_sec * 1'000'000'000 + (ULONGLONG)now.tv_nsec;
}

} // namespace

// Sleep(0) gives up the rest of the time slice; INFINITE never returns.
HYL_PLATFORM_API VOID Sleep(DWORD dwMilliseconds)
{
    if (dwMilliseconds == 0) {
        sched_yield();
        return;
    }
    if (dwMilliseconds == INFINITE) {
        for (;;) {
            pause();
        }
    }
    timespec remaining = {(time_t)(dwMilliseconds / 1000), (long)(dwMilliseconds % 1000) * 1'000'000};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
    }
}

HYL_PLATFORM_API BOOL QueryPerformanceCounter(LARGE_INTEGER* lpPerformanceCount)
{
    lpPerformanceCount->QuadPart = (LONGLONG)(Nanoseconds(CLOCK_MONOTONIC) / (1'000'000'000 / PerformanceFrequency));
    return TRUE;
}

HYL_PLATFORM_API BOOL QueryPerformanceFrequency(LARGE_INTEGER* lpFrequency)
{
    lpFrequency->QuadPart = PerformanceFrequency;
    return TRUE;
}

HYL_PLATFORM_API ULONGLONG GetTickCount64(void) { return Nanoseconds(CLOCK_BOOTTIME) / 1'000'000; }

// Wraps around after 49.7 days, as it does on Windows.
HYL_PLATFORM_API DWORD GetTickCount(void) { return (DWORD)GetTickCount64(); }

HYL_PLATFORM_API VOID GetLocalTime(LPSYSTEMTIME lpSystemTime)
{
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    localtime_r(&now.tv_sec, &local);
    lpSystemTime->wYear = (WORD)(local.tm_year + 1900);
    lpSystemTime->wMonth = (WORD)(local.tm_mon + 1);
    lpSystemTime->wDayOfWeek = (WORD)local.tm_wday;
    lpSystemTime->wDay = (WORD)local.tm_mday;
    lpSystemTime->wHour = (WORD)local.tm_hour;
    lpSystemTime->wMinute = (WORD)local.tm_min;
    lpSystemTime->wSecond = (WORD)std::min(local.tm_sec, 59); // a leap second stays in its minute
    lpSystemTime->wMilliseconds = (WORD)(now.tv_nsec / 1'000'000);
}
