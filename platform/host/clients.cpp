// Client processes: a kernel process object for each Linux process that sends requests, its
// memory bound to that process, ended exactly once when a pidfd says that very process has
// exited, so a reused pid is a new process.
#include "host.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

struct Client {
    pid_t Pid;
    uid_t Uid; // the user it was made for, which its every message must name
    int PidFd;
    ULONG64 Serial; // names the client in the exit watch, where its address could be reused
    PEPROCESS Process;
};

std::shared_mutex Lock; // shared by the lookups of requests
std::condition_variable_any Ended;
std::map<pid_t, Client*> Clients;
size_t Ending = 0; // exits handed to workers and not yet done
ULONG64 NextSerial = 1;
int Watch = -1; // epoll over the clients' pidfds and Stop
int Stop = -1;
std::thread Watcher;

bool HasExited(int PidFd)
{
    pollfd poll = {PidFd, POLLIN, 0};
    return ::poll(&poll, 1, 0) > 0;
}

// The process has ended: its files are closed and the notify routines told, once.
void EndClient(Client* C)
{
    epoll_ctl(Watch, EPOLL_CTL_DEL, C->PidFd, nullptr);
    close(C->PidFd);
    HylProcessExit(C->Process);
    ObDereferenceObject(C->Process);
    delete C;
}

// Takes the client that Matches out of the table, or NULL when it has already left it.
template <typename Match> Client* TakeClient(Match Matches)
{
    std::lock_guard lock(Lock);
    for (auto entry = Clients.begin(); entry != Clients.end(); ++entry) {
        if (Matches(*entry->second)) {
            Client* client = entry->second;
            Clients.erase(entry);
            return client;
        }
    }
    return nullptr;
}

void WatchExits()
{
    for (;;) {
        epoll_event events[16];
        int count = epoll_wait(Watch, events, 16, -1);
        for (int i = 0; i < count; ++i) {
            if (events[i].data.u64 == 0) {
                return;
            }
            ULONG64 serial = events[i].data.u64;
            Client* client = TakeClient([serial](const Client& C) { return C.Serial == serial; });
            if (client == nullptr) {
                continue;
            }
            {
                std::lock_guard lock(Lock);
                Ending++;
            }
            auto end = [client] {
                EndClient(client);
                std::lock_guard lock(Lock);
                Ending--;
                Ended.notify_all();
            };
            if (!HostSubmit(end)) {
                end(); // no worker to spare: the watch waits for this exit
            }
        }
    }
}

// The client's process, referenced, for a message naming the user it was made for.
PEPROCESS ReferenceAsUser(const Client& C, uid_t Uid)
{
    if (C.Uid != Uid) {
        return nullptr;
    }
    ObReferenceObject(C.Process);
    return C.Process;
}

} // namespace

void HostStartClients()
{
    Watch = epoll_create1(EPOLL_CLOEXEC);
    Stop = eventfd(0, EFD_CLOEXEC);
    epoll_event event = {EPOLLIN, {.u64 = 0}};
    epoll_ctl(Watch, EPOLL_CTL_ADD, Stop, &event);
    Watcher = std::thread(WatchExits);
}

// A message naming another user than the running process known by its pid is refused: that
// process changed its user, or the message was left by an ended process whose pid it now has.
PEPROCESS HostReferenceClient(pid_t Pid, uid_t Uid)
{
    {
        std::shared_lock shared(Lock);
        auto found = Clients.find(Pid);
        if (found != Clients.end() && !HasExited(found->second->PidFd)) {
            return ReferenceAsUser(*found->second, Uid);
        }
    }
    std::unique_lock lock(Lock);
    auto found = Clients.find(Pid);
    if (found != Clients.end() && HasExited(found->second->PidFd)) {
        // The process known by this pid has ended and the pid is someone else's now.
        Client* old = found->second;
        Clients.erase(found);
        lock.unlock();
        EndClient(old);
        lock.lock();
        found = Clients.find(Pid);
    }
    if (found != Clients.end()) {
        return ReferenceAsUser(*found->second, Uid);
    }
    int pidfd = (int)syscall(SYS_pidfd_open, Pid, 0);
    if (pidfd < 0) {
        return nullptr;
    }
    // The kernel binds its memory to the process this pidfd names, once it checked that this
    // process still runs, as the credential's user.
    PEPROCESS process = HylProcessCreate((HANDLE)(ULONG_PTR)Pid, pidfd, Uid);
    if (process == nullptr) {
        close(pidfd);
        return nullptr;
    }
    auto* client = new Client{Pid, Uid, pidfd, NextSerial++, process};
    Clients.emplace(Pid, client);
    epoll_event event = {EPOLLIN | EPOLLONESHOT, {.u64 = client->Serial}};
    epoll_ctl(Watch, EPOLL_CTL_ADD, pidfd, &event);
    ObReferenceObject(process);
    return process;
}

void HostEndClient(PEPROCESS Process)
{
    Client* client = TakeClient([Process](const Client& C) { return C.Process == Process; });
    if (client != nullptr) {
        EndClient(client);
    }
}

bool HostClientEnded(PEPROCESS Process)
{
    std::shared_lock lock(Lock);
    auto found = Clients.find((pid_t)(ULONG_PTR)PsGetProcessId(Process));
    return found == Clients.end() || found->second->Process != Process;
}

void HostReleaseClientMemory()
{
    std::shared_lock lock(Lock);
    for (auto& [pid, client] : Clients) {
        HylProcessReleaseMemory(client->Process);
    }
}

void HostEndClients()
{
    ULONG64 one = 1;
    if (write(Stop, &one, sizeof(one)) == sizeof(one)) {
        Watcher.join();
    }
    std::map<pid_t, Client*> clients;
    {
        std::unique_lock lock(Lock);
        Ended.wait(lock, [] { return Ending == 0; }); // they use the watch until they are done
        clients.swap(Clients);
    }
    for (auto& [pid, client] : clients) {
        EndClient(client);
    }
    close(Watch);
    close(Stop);
}
