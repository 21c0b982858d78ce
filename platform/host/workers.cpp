// The host's worker threads: requests, process exits and background unloads run here.
#include "host.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace {

#define MAXIMUM_IDLE_WORKERS 8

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
            Idle++;
            Wake.wait(lock, [] { return !Queue.empty() || Stopping; });
            Idle--;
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

void HostSubmit(std::function<void()> Work)
{
    std::lock_guard lock(Lock);
    Queue.push_back(std::move(Work));
    if (Queue.size() <= Idle) {
        Wake.notify_one();
        return;
    }
    Threads++;
    std::thread(::Work).detach(); // every queued piece has a thread of its own or an idle one
}

void HostDrainWorkers()
{
    std::unique_lock lock(Lock);
    Stopping = true;
    Wake.notify_all();
    Ended.wait(lock, [] { return Threads == 0; });
}
