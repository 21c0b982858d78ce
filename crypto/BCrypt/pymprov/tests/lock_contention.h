// Runs a body on several threads that all find the software-handle mutex held and wait for
// it, so each has passed any unlocked first check before the first of them goes on.
#pragma once

#include "algreg.h"

#include <functional>
#include <thread>
#include <vector>

inline void RunBehindSoftwareHandleLock(int ThreadCount, const std::function<void(int)>& Body)
{
    AcquireSoftwareHandleLock();
    ULONG waiters = __atomic_load_n(&PymSoftwareHandleMutex.Contention, __ATOMIC_ACQUIRE) + (ULONG)ThreadCount;
    std::vector<std::thread> threads;
    for (int t = 0; t < ThreadCount; t++) {
        threads.emplace_back(Body, t);
    }
    while (__atomic_load_n(&PymSoftwareHandleMutex.Contention, __ATOMIC_ACQUIRE) < waiters) {
        std::this_thread::yield();
    }
    ReleaseSoftwareHandleLock();
    for (std::thread& thread : threads) {
        thread.join();
    }
}
