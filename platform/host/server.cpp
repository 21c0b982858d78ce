// The kernel socket: connections from user programs, each message taken with its sender's
// credentials (so a child that inherited a connection speaks as itself) and served by the thread
// that read it; replies and completions go back on the connection the request came on.
// Connections, the requests each has in service and the replies it leaves unread are bounded, so
// no user makes the host grow without limit.
#include "host.h"

#include <windows.h>

#include <hyl/kernel.h>
#include <hyl/kernel_socket.h>
#include <hyl/machine.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

#include <poll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

#define MAXIMUM_CONNECTIONS 1024
#define MAXIMUM_CONNECTIONS_PER_USER 128
#define MAXIMUM_REQUESTS_IN_SERVICE 32 // read and not yet answered, for one connection
#define MAXIMUM_UNREAD_BYTES (1024 * 1024) // of replies queued for one connection
#define READERS_WAITING 2 // at a shared connection's socket: one for the next request while another's is in service
#define ACCEPT_RETRY_DELAY_MS 100 // while the host has no descriptor or memory for a connection

struct Connection {
    int Socket = -1;
    uid_t User = 0;
    std::mutex Lock;
    std::condition_variable Queued;
    std::deque<std::string> Outgoing;
    size_t OutgoingBytes = 0;
    size_t InService = 0;
    std::set<PEPROCESS> Senders; // referenced; the reader lets them go when it ends
    bool Closed = false; // nothing more goes out: the reader has ended, or the client stopped reading
    bool Stalled = false; // the client left too many replies unread
    bool ReaderEnded = false;
    bool Sending = false; // a thread is sending on the socket
    size_t Waiting = 0; // readers waiting at the socket for a request
    size_t Returning = 0; // readers that served theirs and are on their way back to wait
    bool Relieving = false; // another reader has been asked for and has not come yet
    bool Shared = false; // its last request came from a process whose threads share it
    PEPROCESS Sender = nullptr; // referenced: the process a file request on it last came from
    pid_t SenderPid = 0; // and the credentials it came with
    uid_t SenderUid = 0;
    ~Connection() { close(Socket); }
};

std::mutex Lock;
std::condition_variable ReadersEnded;
std::set<Connection*> Reading; // connections whose reader runs
std::map<uid_t, size_t> UserConnections;
size_t Readers = 0;

// Messages leave in order: at once from the caller when nothing waits before them and the
// socket takes them without waiting, else through the connection's own writer, so no caller (a
// completion at DISPATCH_LEVEL among them) waits for a client that does not read; a client that
// went away misses its answer. A caller sending sends on what others queued meanwhile, as long as
// the socket takes it without waiting, so they need not wake the writer.
void Send(Connection& C, const HYL_KSOCK_REPLY& Reply, const std::string* Text = nullptr)
{
    std::string message(reinterpret_cast<const char*>(&Reply), sizeof(Reply));
    if (Text != nullptr) {
        message.append(*Text, 0, HYL_KSOCK_MAX_MESSAGE - sizeof(Reply));
    }
    std::unique_lock lock(C.Lock);
    if (C.Closed) {
        return;
    }
    if (C.Outgoing.empty() && !C.Sending) {
        C.Sending = true;
        for (;;) {
            lock.unlock();
            bool full =
                send(C.Socket, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno == EAGAIN;
            lock.lock();
            if (full && !C.Closed) {
                C.OutgoingBytes += message.size();
                C.Outgoing.push_front(std::move(message)); // ahead of what was queued meanwhile
                break;
            }
            if (C.Closed || C.Outgoing.empty()) {
                break;
            }
            message = std::move(C.Outgoing.front());
            C.Outgoing.pop_front();
            C.OutgoingBytes -= message.size();
        }
        C.Sending = false;
        if (!C.Outgoing.empty() || C.Closed) {
            // What the socket did not take goes through the writer; a writer told of the close
            // while this caller sent ends now.
            C.Queued.notify_one();
        }
        return;
    }
    if (C.OutgoingBytes + message.size() > MAXIMUM_UNREAD_BYTES) {
        // A process that stopped answering: its reader ends it as at its exit.
        HylLogUserLine(C.User, "hylhost: user %u left %zu bytes of replies unread; disconnecting it", (unsigned)C.User,
            C.OutgoingBytes);
        C.Closed = true;
        C.Stalled = true;
        C.Outgoing.clear();
        C.OutgoingBytes = 0;
        shutdown(C.Socket, SHUT_RDWR);
        C.Queued.notify_one();
        return;
    }
    C.OutgoingBytes += message.size();
    C.Outgoing.push_back(std::move(message));
    if (!C.Sending) {
        C.Queued.notify_one(); // else whoever sends sends it on
    }
}

void Write(std::shared_ptr<Connection> C)
{
    std::unique_lock lock(C->Lock);
    for (;;) {
        C->Queued.wait(lock, [&] { return !C->Sending && (!C->Outgoing.empty() || C->Closed); });
        if (C->Outgoing.empty()) {
            return;
        }
        std::string message = std::move(C->Outgoing.front());
        C->Outgoing.pop_front();
        C->OutgoingBytes -= message.size();
        C->Sending = true;
        lock.unlock();
        send(C->Socket, message.data(), message.size(), MSG_NOSIGNAL);
        lock.lock();
        C->Sending = false;
    }
}

struct HostCompletion {
    HYL_IO_COMPLETION Completion; // first: the kernel hands back its address
    std::shared_ptr<Connection> Channel;
    ULONG64 Tag;
    std::mutex Lock;
    bool Serving = true; // the request is still being served: its completion waits for the reply
    bool Completed = false;
    HYL_KSOCK_REPLY Message = {};
};

void CompleteRequest(HYL_IO_COMPLETION* Completion, NTSTATUS Status, ULONG_PTR Information)
{
    auto* completion = reinterpret_cast<HostCompletion*>(Completion);
    HYL_KSOCK_REPLY message = {HylKsockCompletion, Status, completion->Tag, Information};
    {
        std::lock_guard lock(completion->Lock);
        if (completion->Serving) {
            completion->Completed = true;
            completion->Message = message;
            return;
        }
    }
    Send(*completion->Channel, message);
    delete completion;
}

// The request has been answered: a completion that came meanwhile travels with its reply, which
// says whether the request was pended; a later one goes by itself.
void EndServing(HostCompletion* Completion, HYL_KSOCK_REPLY* Reply)
{
    {
        std::lock_guard lock(Completion->Lock);
        Completion->Serving = false;
        if (!Completion->Completed) {
            return;
        }
    }
    bool pended = Reply->Value != 0;
    *Reply = Completion->Message;
    Reply->Kind = pended ? HylKsockPendedCompleted : HylKsockReplyCompleted;
    delete Completion;
}

// A device control's buffered output that the client takes itself travels behind its reply, so
// no write into the client's memory waits for it; that is so only when the request completes
// while it is served, which its reply then says.
void ServeFileRequest(const std::shared_ptr<Connection>& C, const HYL_KSOCK_REQUEST& Request, PEPROCESS Process,
    HYL_KSOCK_REPLY* Reply, std::string* Output)
{
    switch (Request.Kind) {
    case HylKsockOpen: {
        std::u16string path(Request.Name, Request.NameLength);
        ULONG64 file = 0;
        Reply->Status = HylIoOpen(Process, path.c_str(), Request.Open.DesiredAccess, Request.Open.ShareAccess,
            (BOOLEAN)(Request.Open.Synchronous != 0), &file);
        Reply->Value = file;
        break;
    }
    case HylKsockDeviceControl: {
        auto* completion = new HostCompletion{{CompleteRequest}, C, Request.Tag};
        const auto& control = Request.DeviceControl;
        const auto* copies = reinterpret_cast<const UCHAR*>(Request.Name);
        bool input = (control.Carried & HYL_KSOCK_CARRIES_INPUT) != 0;
        bool takes = (control.Carried & HYL_KSOCK_TAKES_OUTPUT) != 0
            && control.OutputBufferLength <= HYL_KSOCK_MAX_CARRIED;
        ULONG returned = 0;
        Output->resize(takes ? control.OutputBufferLength : 0);
        HYL_IO_CARRIED carried = {input ? copies : nullptr,
            (control.Carried & HYL_KSOCK_CARRIES_OUTPUT) != 0 ? copies + (input ? control.InputBufferLength : 0)
                                                              : nullptr,
            takes ? Output->data() : nullptr, &returned};
        Reply->Value = HylIoDeviceControl(Process, control.File, control.IoControlCode, (PVOID)control.InputBuffer,
            control.InputBufferLength, (PVOID)control.OutputBuffer, control.OutputBufferLength, &completion->Completion,
            &carried);
        Output->resize(returned);
        EndServing(completion, Reply);
        break;
    }
    default:
        HylIoClose(Process, Request.Close.File);
        break;
    }
}

// Loading and unloading drivers is for the administrators; anyone may look.
void ServeServiceRequest(const HYL_KSOCK_REQUEST& Request, uid_t Uid, HYL_KSOCK_REPLY* Reply)
{
    std::u16string name(Request.Name, Request.NameLength);
    bool administrator = Uid == 0;
    switch (Request.Kind) {
    case HylKsockStartService:
        Reply->Status = administrator ? HostStartService(name) : ERROR_ACCESS_DENIED;
        break;
    case HylKsockStopService: {
        DWORD state = HostServiceState(name);
        Reply->Status = administrator ? HostStopService(name, &state) : ERROR_ACCESS_DENIED;
        Reply->Value = state;
        break;
    }
    default:
        Reply->Value = HostServiceState(name);
        break;
    }
}

// A process that stopped reading its replies ends as at its exit.
void LetSenderGo(PEPROCESS Process, bool Stalled)
{
    if (Stalled) {
        HostEndClient(Process);
    }
    ObDereferenceObject(Process);
}

// The connection keeps a reference to each process that spoke on it, for as long as its reader
// runs; those that ended meanwhile are let go as another joins, so a connection shared by a
// stream of short-lived processes keeps none of them (nor the descriptors each holds).
void KeepSender(Connection& C, PEPROCESS Process)
{
    std::unique_lock lock(C.Lock);
    if (C.ReaderEnded) {
        bool stalled = C.Stalled;
        lock.unlock();
        LetSenderGo(Process, stalled);
    } else if (!C.Senders.insert(Process).second) {
        ObDereferenceObject(Process);
    } else {
        std::erase_if(C.Senders, [Process](PEPROCESS Sender) {
            bool ended = Sender != Process && HostClientEnded(Sender);
            if (ended) {
                ObDereferenceObject(Sender);
            }
            return ended;
        });
    }
}

// The process a file request on the connection comes from, referenced. A message with the
// credentials an earlier one on the connection was found by comes from that same process: its
// pid names another only once it has ended, and then nobody holds the connection but those it
// gave it to (a child it forks leaves the connection to it, and exec closes it). So the pidfd is
// asked once a sender, not once a request.
PEPROCESS ReferenceSender(Connection& C, pid_t Pid, uid_t Uid)
{
    {
        std::lock_guard lock(C.Lock);
        if (C.Sender != nullptr && C.SenderPid == Pid && C.SenderUid == Uid) {
            ObReferenceObject(C.Sender);
            return C.Sender;
        }
    }
    PEPROCESS process = HostReferenceClient(Pid, Uid);
    if (process == nullptr) {
        return nullptr;
    }
    ObReferenceObject(process);
    PEPROCESS former = process;
    {
        std::lock_guard lock(C.Lock);
        if (!C.ReaderEnded) {
            std::swap(former, C.Sender);
            C.SenderPid = Pid;
            C.SenderUid = Uid;
        }
    }
    if (former != nullptr) {
        ObDereferenceObject(former);
    }
    return process;
}

// Answers a request that is not served; a device control hears it as its completion too.
void Refuse(Connection& C, const HYL_KSOCK_REQUEST& Request, NTSTATUS Status)
{
    if (Request.Kind == HylKsockDeviceControl) {
        Send(C, {HylKsockCompletion, Status, Request.Tag, 0});
    }
    Send(C, {HylKsockReply, Status, Request.Tag, 0});
}

// Serves a request and makes its reply (a status reply with its text, a device control with the
// output its client takes); false when it was refused and so answered already.
bool Serve(const std::shared_ptr<Connection>& C, const HYL_KSOCK_REQUEST& Request, pid_t Pid, uid_t Uid,
    HYL_KSOCK_REPLY* Reply, std::string* Text)
{
    *Reply = {HylKsockReply, STATUS_SUCCESS, Request.Tag, 0};
    switch (Request.Kind) {
    case HylKsockOpen:
    case HylKsockDeviceControl:
    case HylKsockClose: {
        PEPROCESS process = ReferenceSender(*C, Pid, Uid);
        if (process == nullptr) {
            Refuse(*C, Request, STATUS_PROCESS_IS_TERMINATING);
            return false;
        }
        ServeFileRequest(C, Request, process, Reply, Text);
        KeepSender(*C, process);
        break;
    }
    case HylKsockStartService:
    case HylKsockStopService:
    case HylKsockQueryService:
        ServeServiceRequest(Request, Uid, Reply);
        break;
    case HylKsockStatus:
        *Text = HostServicesStatus();
        break;
    default:
        Reply->Status = STATUS_INVALID_PARAMETER;
        break;
    }
    return true;
}

// What follows the fixed part is what the request says: the copies a device control carries, or
// a name of at most that length.
bool WellFormed(const HYL_KSOCK_REQUEST& Request, size_t Length)
{
    size_t rest = Length - HYL_KSOCK_REQUEST_FIXED;
    const auto& control = Request.DeviceControl;
    if (Request.Kind != HylKsockDeviceControl || control.Carried == 0) {
        return Request.NameLength <= rest / sizeof(WCHAR);
    }
    ULONG64 carried = ((control.Carried & HYL_KSOCK_CARRIES_INPUT) != 0 ? (ULONG64)control.InputBufferLength : 0)
        + ((control.Carried & HYL_KSOCK_CARRIES_OUTPUT) != 0 ? (ULONG64)control.OutputBufferLength : 0);
    return (control.Carried & ~(ULONG)(HYL_KSOCK_CARRIES_INPUT | HYL_KSOCK_CARRIES_OUTPUT | HYL_KSOCK_TAKES_OUTPUT)) == 0
        && carried == rest;
}

// The sender's credentials, which the socket attaches to every message; file descriptors
// passed along are closed unread.
const ucred* Credentials(msghdr* Message)
{
    const ucred* credentials = nullptr;
    for (cmsghdr* header = CMSG_FIRSTHDR(Message); header != nullptr; header = CMSG_NXTHDR(Message, header)) {
        if (header->cmsg_level != SOL_SOCKET) {
            continue;
        }
        if (header->cmsg_type == SCM_CREDENTIALS && header->cmsg_len == CMSG_LEN(sizeof(ucred))) {
            credentials = reinterpret_cast<const ucred*>(CMSG_DATA(header));
        } else if (header->cmsg_type == SCM_RIGHTS) {
            size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(fd));
                close(fd);
            }
        }
    }
    return credentials;
}

// The connection's reading has ended: nothing more goes out, and the processes that spoke on a
// connection they stopped reading end as at their exit.
void EndReading(const std::shared_ptr<Connection>& C)
{
    std::set<PEPROCESS> senders;
    PEPROCESS sender;
    bool stalled;
    {
        std::lock_guard lock(C->Lock);
        if (C->ReaderEnded) {
            return; // another of its readers ended it
        }
        C->Closed = true;
        C->ReaderEnded = true;
        C->Queued.notify_one();
        senders.swap(C->Senders);
        sender = std::exchange(C->Sender, nullptr);
        stalled = C->Stalled;
    }
    if (sender != nullptr) {
        ObDereferenceObject(sender);
    }
    for (PEPROCESS process : senders) {
        LetSenderGo(process, stalled);
    }
    std::lock_guard lock(Lock);
    Reading.erase(C.get());
    Readers--;
    if (--UserConnections[C->User] == 0) {
        UserConnections.erase(C->User);
    }
    ReadersEnded.notify_all();
}

// Takes the next request, or false when the connection's reading ends or this reader is not
// needed at its socket: the readers there already are enough, or they and the requests in
// service make the most the connection may have. One reader waits at the socket of a connection
// whose process sends from one thread: the socket wakes it for each request and the system keeps
// the two on one processor. One whose threads share it keeps READERS_WAITING there, so the next
// request is read while another is in service (the socket wakes one waiting reader a request). A
// reader Returning from serving its last request is counted as such until it waits or leaves.
bool TakeRequest(const std::shared_ptr<Connection>& C, bool Returning, HYL_KSOCK_REQUEST* Request, pid_t* Pid,
    uid_t* Uid)
{
    {
        std::lock_guard lock(C->Lock);
        C->Returning -= Returning;
        if (C->ReaderEnded || C->Waiting >= (C->Shared ? READERS_WAITING : 1)
            || C->InService + C->Waiting >= MAXIMUM_REQUESTS_IN_SERVICE) {
            return false;
        }
        C->Waiting++;
    }
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(16 * sizeof(int))];
    iovec iov = {Request, sizeof(HYL_KSOCK_REQUEST)};
    msghdr message = {};
    message.msg_iov = &iov;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    ssize_t length;
    do {
        length = recvmsg(C->Socket, &message, MSG_CMSG_CLOEXEC);
    } while (length < 0 && errno == EINTR);
    // An empty message carries descriptors as well as a whole one; only a failed receive has none.
    const ucred* credentials = length >= 0 ? Credentials(&message) : nullptr;
    bool whole = (size_t)length >= HYL_KSOCK_REQUEST_FIXED;
    bool shared = whole && (Request->Kind & HYL_KSOCK_SHARED) != 0;
    Request->Kind &= ~HYL_KSOCK_SHARED;
    bool formed = credentials != nullptr && (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) == 0 && whole
        && WellFormed(*Request, (size_t)length);
    std::unique_lock lock(C->Lock);
    C->Waiting--;
    if (C->ReaderEnded) {
        return false;
    }
    if (!formed) {
        lock.unlock();
        if (length > 0) {
            HylLogUserLine(C->User, "hylhost: a message of user %u without credentials or of a wrong form; closing its connection",
                (unsigned)C->User);
            shutdown(C->Socket, SHUT_RDWR); // the readers waiting beside this one end too
        }
        EndReading(C);
        return false;
    }
    C->InService++;
    C->Shared = shared;
    *Pid = credentials->pid;
    *Uid = credentials->uid;
    return true;
}

void Read(std::shared_ptr<Connection> C);

// A reader asked for while no other was at the socket or on its way back: it joins the
// connection's readers.
void Relieve(std::shared_ptr<Connection> C)
{
    {
        std::lock_guard lock(C->Lock);
        C->Relieving = false;
    }
    Read(std::move(C));
}

// A reader serves what it reads and answers it itself, so a request the driver completes at once
// costs one receive and one send, and wakes no thread but the one the socket woke. Another reader
// is asked for only when one takes a request of a shared connection and leaves nobody at its
// socket. A reader counts itself returning before its answer goes, so the reader of the next
// request does not take it for gone and ask for another.
void Read(std::shared_ptr<Connection> C)
{
    HYL_KSOCK_REQUEST request;
    pid_t pid;
    uid_t uid;
    std::string text; // kept from request to request, so a reply's output costs no allocation
    for (bool returning = false; TakeRequest(C, returning, &request, &pid, &uid); returning = true) {
        bool relieve;
        {
            std::lock_guard lock(C->Lock);
            relieve = C->Shared && C->Waiting == 0 && C->Returning == 0 && !C->Relieving
                && C->InService < MAXIMUM_REQUESTS_IN_SERVICE;
            C->Relieving |= relieve;
        }
        bool served = !relieve || HostSubmit([C] { Relieve(C); });
        HYL_KSOCK_REPLY reply;
        text.clear();
        bool answer = served && Serve(C, request, pid, uid, &reply, &text);
        {
            std::lock_guard lock(C->Lock);
            C->Returning++;
            C->InService--;
            C->Relieving &= served; // a reader asked for and refused never comes
        }
        if (answer) {
            Send(*C, reply, &text);
        }
        if (!served) {
            Refuse(*C, request, STATUS_INSUFFICIENT_RESOURCES);
        }
    }
}

// A connection is served by a reader and a writer of its own, or refused (closed at once) with
// the reason logged.
void StartReader(int Socket)
{
    auto connection = std::make_shared<Connection>();
    connection->Socket = Socket;
    ucred peer = {};
    socklen_t length = sizeof(peer);
    if (getsockopt(Socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        HostLog("refusing a connection without credentials: %s", strerror(errno));
        return;
    }
    connection->User = peer.uid;
    int on = 1;
    setsockopt(Socket, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
    std::lock_guard lock(Lock);
    auto mine = UserConnections.find(peer.uid);
    // Each reason a line of its own kind, counted for the user.
    const char* refused = Readers >= MAXIMUM_CONNECTIONS
        ? "hylhost: refusing a connection of user %u: the host serves as many connections as it may"
        : mine != UserConnections.end() && mine->second >= MAXIMUM_CONNECTIONS_PER_USER
        ? "hylhost: refusing a connection of user %u: the user has as many connections as one may"
        : !HostStartThread("hyl writer", [connection] { Write(connection); })
        ? "hylhost: refusing a connection of user %u: no thread for its replies"
        : nullptr;
    if (refused == nullptr && !HostStartThread("hyl reader", [connection] { Read(connection); })) {
        refused = "hylhost: refusing a connection of user %u: no thread for its requests";
        std::lock_guard closing(connection->Lock);
        connection->Closed = true; // the writer ends
        connection->Queued.notify_one();
    }
    if (refused != nullptr) {
        HylLogUserLine(peer.uid, refused, (unsigned)peer.uid);
        return;
    }
    Reading.insert(connection.get());
    Readers++;
    UserConnections[peer.uid]++;
}

bool SocketAddress(sockaddr_un* Address)
{
    std::string path = hyl::MachinePath(HYL_KERNEL_SOCKET);
    *Address = {};
    Address->sun_family = AF_UNIX;
    if (path.size() >= sizeof(Address->sun_path)) {
        HostLog("the socket path %s is too long", path.c_str());
        return false;
    }
    std::memcpy(Address->sun_path, path.c_str(), path.size() + 1);
    return true;
}

} // namespace

int HostListen()
{
    sockaddr_un address;
    if (!SocketAddress(&address)) {
        return -1;
    }
    // A host that answers serves this machine already; a dead one left only the file behind.
    int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    bool answered = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    close(probe);
    if (answered) {
        HostLog("another kernel host serves %s", address.sun_path);
        return -1;
    }
    unlink(address.sun_path);
    int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    // Every message a client sends carries its credentials, also one sent before its connection
    // is accepted; the client asks for none on its side, so no reply carries the host's.
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0
        || chmod(address.sun_path, 0666) != 0 || listen(listener, 64) != 0) {
        HostLog("cannot listen on %s: %s", address.sun_path, strerror(errno));
        close(listener);
        return -1;
    }
    return listener;
}

void HostServe(int Listener, int SignalFd)
{
    pollfd fds[2] = {{Listener, POLLIN, 0}, {SignalFd, POLLIN, 0}};
    bool starved = false; // accepting failed for want of descriptors or memory
    for (;;) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            HostLog("poll failed: %s", strerror(errno));
            return;
        }
        if (fds[1].revents != 0) {
            signalfd_siginfo signal;
            if (read(SignalFd, &signal, sizeof(signal)) == sizeof(signal)) {
                HostLog("stopping on signal %u", signal.ssi_signo);
            }
            return;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            int socket = accept4(Listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (socket >= 0) {
                starved = false;
                StartReader(socket);
            } else if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // The connection waits to be accepted while others end and free what it needs;
                // tried again at once, it would be refused again and again.
                if (!starved) {
                    HostLog("cannot accept connections for now: %s", strerror(errno));
                }
                starved = true;
                poll(&fds[1], 1, ACCEPT_RETRY_DELAY_MS);
            }
        }
    }
}

void HostStopServing(int Listener)
{
    sockaddr_un address;
    if (SocketAddress(&address)) {
        unlink(address.sun_path);
    }
    close(Listener);
    // A client that sees its connection end lets go of its buffers: requests completing later
    // must not write into them.
    HostReleaseClientMemory();
    std::unique_lock lock(Lock);
    for (Connection* connection : Reading) {
        shutdown(connection->Socket, SHUT_RDWR);
    }
    ReadersEnded.wait(lock, [] { return Readers == 0; });
}
