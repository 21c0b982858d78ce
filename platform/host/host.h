// Shared inside the kernel host only.
#pragma once

#include <wdm.h>

#include <hyl/kio.h>

#include <functional>
#include <string>
#include <string_view>

#include <sys/types.h>

// ---- Log (main.cpp) ----

// One line on the host's log (standard error; the machine's host.log when detached).
void HostLog(const char* Format, ...) __attribute__((format(printf, 1, 2)));

// ---- Workers (workers.cpp) ----

// Starts a thread named Name (as ps and debuggers show it); false, logged, when the system gives
// the host no more threads.
bool HostStartThread(const char* Name, std::function<void()> Body);
// Runs Work on a thread of its own or an idle one: the pool grows while every thread is busy, so
// a request that blocks in a driver never holds up another. False, with Work dropped, when no
// thread can take it.
bool HostSubmit(std::function<void()> Work);
// Waits until all work submitted has ended and the threads are gone.
void HostDrainWorkers();
// Waits until every thread the host started has ended for good, so none is still freeing its
// thread-local state (OpenSSL's among it) while the host exits.
void HostJoinThreads();

// ---- Client processes (clients.cpp) ----

void HostStartClients();
// The kernel's process for a client, referenced; made at its first request (as the user that
// sent it) and ended, once, when the Linux process has really exited. NULL when it is gone, or
// when Uid is not the user it was made for.
PEPROCESS HostReferenceClient(pid_t Pid, uid_t Uid);
// Ends the client's process now, as at its exit (it stopped answering); nothing when it has ended.
void HostEndClient(PEPROCESS Process);
// The client's process has ended, or is ending.
bool HostClientEnded(PEPROCESS Process);
// Ends every client process still known (the machine stops).
void HostEndClients();
// Touches the memory of no client process any more: their connections are about to end, and
// with them what they wait for.
void HostReleaseClientMemory();

// ---- Driver services (services.cpp) ----

// Loads every kernel-driver service that starts with the system, boot start first, and waits
// until their devices have been reported to the drivers that asked.
void HostLoadStartServices();
// Loads or unloads a service for the service control manager; a Win32 error. Stop sets *State
// to SERVICE_STOPPED, or SERVICE_STOP_PENDING while handles keep the driver loaded.
DWORD HostStartService(std::u16string_view Name);
DWORD HostStopService(std::u16string_view Name, DWORD* State);
DWORD HostServiceState(std::u16string_view Name);
// Unloads every loaded driver, in the reverse order of loading.
void HostUnloadServices();
// The loaded drivers and their devices, one a line.
std::string HostServicesStatus();

// ---- Serving (server.cpp) ----

// Listens on the machine's kernel socket, open to every user; -1 when it cannot, or when another
// host serves the machine.
int HostListen();
// Accepts connections and serves their requests until a signal arrives on SignalFd.
void HostServe(int Listener, int SignalFd);
// Stops listening and reading: the socket goes, every connection is shut.
void HostStopServing(int Listener);
