// The host's worker threads: requests, process exits and background unloads run here.
#include "host.h"

#include <hyl/kernel.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>

#include <pthread.h>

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

std::mutex StartedLock;
std::condition_variable StartedEnded;
size_t Started = 0; // threads the host started that have not ended for good

// The body is destroyed on its own thread; only the count is left for the end.
void RunBody(PVOID Body)
{
    std::unique_ptr<std::function<void()>> body(static_cast<std::function<void()>*>(Body));
    (*body)();
}

void BodyEnded(PVOID)
{
    std::lock_guard lock(StartedLock);
    Started--;
    StartedEnded.notify_all();
}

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

bool HostStartThread(const char* Name, std::function<void()> Body)
{
    auto* body = new std::function<void()>([Name, Body = std::move(Body)] {
        pthread_setname_np(pthread_self(), Name);
        Body();
    });
    {
        std::lock_guard lock(StartedLock);
        Started++;
    }
    int error = HylStartThread(RunBody, BodyEnded, body);
    if (error == 0) {
        return true;
    }
    delete body;
    BodyEnded(nullptr);
    HostLog("cannot start a thread: %s", strerror(error));
    return false;
}

bool HostSubmit(std::function<void()> Work)
{
    std::lock_guard lock(Lock);
    // Every queued piece has a thread of its own or an idle one.
    if (Queue.size() >= Idle) {
        if (!HostStartThread("hyl worker", ::Work)) {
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

void HostJoinThreads()
{
    std::unique_lock lock(StartedLock);
    StartedEnded.wait(lock, [] { return Started == 0; });
}
