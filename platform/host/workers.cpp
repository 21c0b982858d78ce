// The host's worker threads: requests, process exits and background unloads run here.
#include "host.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

#define MAXIMUM_IDLE_WORKERS 8
#define MAXIMUM_IDLE_TIME std::chrono::seconds(1)

std::mutex Lock;
std::condition_variable Wake;
std::condition_variable Ended;
std::deque<std::function<void()>> Queue;
size_t Threads = 0;
size_t Idle = 0;
bool Stopping = false;

void Work()
{
    std::unique_lock lock(Lock);
    for (;;) {
        if (Queue.empty()) {
            if (Stopping || Idle >= MAXIMUM_IDLE_WORKERS) {
                break;
            }
            // A worker idle for a while leaves, so the host's threads come back down after a burst.
            Idle++;
            bool woken = Wake.wait_for(lock, MAXIMUM_IDLE_TIME, [] { return !Queue.empty() || Stopping; });
            Idle--;
            if (!woken) {
                break;
            }
            continue;
        }
        std::function<void()> work = std::move(Queue.front());
        Queue.pop_front();
        lock.unlock();
        work();
        work = nullptr;
        lock.lock();
    }
    Threads--;
    Ended.notify_all();
}

} // namespace

bool HostStartThread(std::function<void()> Body)
{
    try {
        std::thread(std::move(Body)).detach();
        return true;
    } catch (const std::system_error& error) {
        HostLog("cannot start a thread: %s", error.what());
        return false;
    }
}

bool HostSubmit(std::function<void()> Work)
{
    std::lock_guard lock(Lock);
    // Every queued piece has a thread of its own or an idle one.
    if (Queue.size() >= Idle) {
        if (!HostStartThread(::Work)) {
            return false;
        }
        Threads++;
    }
    Queue.push_back(std::move(Work));
    Wake.notify_one();
    return true;
}

void HostDrainWorkers()
{
    std::unique_lock lock(Lock);
    Stopping = true;
    Wake.notify_all();
    Ended.wait(lock, [] { return Threads == 0; });
}
