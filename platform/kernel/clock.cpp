// Kernel clocks, delays and the test clock that runs them all faster by one scale.
#include <wdm.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "private.h"

namespace {

using Steady = std::chrono::steady_clock;

constexpr LONGLONG UnitsPerSecond = 10'000'000;
constexpr LONGLONG UnixEpochAs1601 = 116'444'736'000'000'000LL; // 1970-01-01 in 100 ns since 1601
constexpr ULONG TimeIncrement = 156'250;                         // one clock tick: 15.625 ms
constexpr LONGLONG LongestRealWait = 100LL * 365 * 24 * 3600 * UnitsPerSecond;

// Kernel time = BaseVirtual + (real time since BaseReal) * Scale.
struct Clock {
    std::mutex Lock;
    Steady::time_point BaseReal;
    LONGLONG BaseVirtual;
    ULONG Scale;
    LONGLONG BootSystemTime; // system time at interrupt time 0
};

ULONG ScaleFromEnvironment()
{
    const char* text = std::getenv("HYL_TIME_SCALE");
    if (text == nullptr || *text == '\0') {
        return 1;
    }
    char* end = nullptr;
    unsigned long scale = std::strtoul(text, &end, 10);
    if (*end != '\0' || scale == 0 || scale > 1'000'000) {
        std::fprintf(stderr, "hyl: HYL_TIME_SCALE '%s' is not a scale from 1 to 1000000; time runs at 1\n", text);
        return 1;
    }
    return (ULONG)scale;
}

LONGLONG Units(const timespec& t) { return (LONGLONG)t.tv_sec * UnitsPerSecond + t.tv_nsec / 100; }

Clock& TheClock()
{
    static Clock* clock = [] {
        auto* c = new Clock;
        timespec mono, wall;
        clock_gettime(CLOCK_MONOTONIC, &mono);
        clock_gettime(CLOCK_REALTIME, &wall);
        c->BaseReal = Steady::now();
        c->BaseVirtual = Units(mono);
        c->Scale = ScaleFromEnvironment();
        c->BootSystemTime = UnixEpochAs1601 + Units(wall) - c->BaseVirtual;
        return c;
    }();
    return *clock;
}

LONGLONG VirtualNow(const Clock& c)
{
    auto real = std::chrono::duration_cast<std::chrono::nanoseconds>(Steady::now() - c.BaseReal).count();
    return c.BaseVirtual + real / 100 * c.Scale;
}

void SleepUntil(LONGLONG deadline)
{
    for (LONGLONG now = KiInterruptTime(); now < deadline; now = KiInterruptTime()) {
        std::this_thread::sleep_until(KiRealTime(deadline));
    }
}

} // namespace

LONGLONG KiInterruptTime()
{
    Clock& c = TheClock();
    std::lock_guard guard(c.Lock);
    return VirtualNow(c);
}

LONGLONG KiDeadline(const LARGE_INTEGER* Timeout)
{
    if (Timeout == nullptr) {
        return KiInfiniteTime;
    }
    LONGLONG t = Timeout->QuadPart;
    if (t > 0) {
        Clock& c = TheClock();
        std::lock_guard guard(c.Lock);
        return t - c.BootSystemTime;
    }
    LONGLONG now = KiInterruptTime();
    return t < -(KiInfiniteTime - 1 - now) ? KiInfiniteTime - 1 : now - t;
}

Steady::time_point KiRealTime(LONGLONG InterruptTime)
{
    Clock& c = TheClock();
    std::lock_guard guard(c.Lock);
    LONGLONG ahead = InterruptTime - c.BaseVirtual;
    if (ahead <= 0) {
        return c.BaseReal;
    }
    LONGLONG realUnits = std::min(ahead / c.Scale, LongestRealWait);
    return c.BaseReal + std::chrono::nanoseconds(realUnits * 100);
}

HYL_PLATFORM_API void HylKernelSetTimeScale(ULONG Scale)
{
    Clock& c = TheClock();
    std::lock_guard guard(c.Lock);
    c.BaseVirtual = VirtualNow(c);
    c.BaseReal = Steady::now();
    c.Scale = Scale == 0 ? 1 : Scale;
}

HYL_PLATFORM_API ULONG HylKernelGetTimeScale(void)
{
    Clock& c = TheClock();
    std::lock_guard guard(c.Lock);
    return c.Scale;
}

// System time: 100 ns units since 1601-01-01 UTC; both forms are precise here.
HYL_PLATFORM_API void KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime)
{
    Clock& c = TheClock();
    std::lock_guard guard(c.Lock);
    CurrentTime->QuadPart = c.BootSystemTime + VirtualNow(c);
}

HYL_PLATFORM_API void KeQuerySystemTime(PLARGE_INTEGER CurrentTime) { KeQuerySystemTimePrecise(CurrentTime); }

// Clock ticks since the machine started, one per KeQueryTimeIncrement units.
HYL_PLATFORM_API void KeQueryTickCount(PLARGE_INTEGER TickCount)
{
    TickCount->QuadPart = KiInterruptTime() / TimeIncrement;
}

HYL_PLATFORM_API ULONG KeQueryTimeIncrement(void) { return TimeIncrement; }

// 100 ns units since the machine started.
HYL_PLATFORM_API ULONGLONG KeQueryInterruptTime(void) { return (ULONGLONG)KiInterruptTime(); }

// A 10 MHz counter, the same time base as the interrupt time.
HYL_PLATFORM_API LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency)
{
    if (PerformanceFrequency != nullptr) {
        PerformanceFrequency->QuadPart = UnitsPerSecond;
    }
    LARGE_INTEGER counter;
    counter.QuadPart = KiInterruptTime();
    return counter;
}

// Puts the thread to sleep for a relative (negative) or until an absolute (positive) time.
// Nothing queues APCs here, so an alertable delay always runs to its end.
HYL_PLATFORM_API NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
    PLARGE_INTEGER Interval)
{
    KI_ASSERT_IRQL_AT_MOST(APC_LEVEL);
    if (Interval == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    SleepUntil(KiDeadline(Interval));
    return STATUS_SUCCESS;
}

// Busy-waits the processor for the given microseconds of kernel time.
HYL_PLATFORM_API void KeStallExecutionProcessor(ULONG MicroSeconds)
{
    LONGLONG deadline = KiInterruptTime() + (LONGLONG)MicroSeconds * 10;
    while (KiInterruptTime() < deadline) {
        YieldProcessor();
    }
}
