// The transport to the machine's kernel host over HYL_ROOT/kernel.sock: one connection per
// process. A caller waiting for its reply reads the connection itself (one at a time, handing
// whatever it reads to its owner), so a reply wakes its own caller; the connection's watcher
// reads only what no caller waits for: completions of pended requests, and the end of a
// connection that hung up. A child made by fork never speaks on its parent's connection; it
// opens its own.
#include <windows.h>

#include <hyl/kernel_socket.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "private.h"

namespace {

// A caller waiting for the reply to its request.
struct ReplySlot {
    bool Done = false;
    bool Lost = false; // the host went away before it answered
    HYL_KSOCK_REPLY Reply = {};
    char* Text = nullptr;
    ULONG TextLength = 0;
};

struct Connection : std::enable_shared_from_this<Connection> {
    int Socket = -1;
    pid_t Owner = 0;
    std::atomic<bool> Broken{false};
    std::mutex Lock;
    std::condition_variable Replied; // callers: a reply came, or the reading is free
    std::condition_variable Unattended; // the watcher: completions wait and no caller reads
    bool Watched = false; // its watcher runs
    bool Reading = false; // a thread receives, or delivers what it received
    bool HungUp = false; // the host closed its end; what is left is read to the end
    ULONG64 Taking = 0; // a request that reads its first answer itself, output and all: nobody else reads till then
    // The reader's; a page of it is touched only once a message reaches that far.
    std::unique_ptr<char[]> Buffer = std::make_unique_for_overwrite<char[]>(HYL_KSOCK_MAX_MESSAGE);
    std::map<ULONG64, ReplySlot*> Replies;
    std::map<ULONG64, HYL_IO_COMPLETION*> Completions;
    ULONG64 NextTag = 1;
    std::thread::id FirstCaller; // the first thread that sent on it
    bool Shared = false; // another thread has sent on it too
    ~Connection() { close(Socket); } // once its watcher and its files are done with it
};

// A file open on the host, by the id the device client knows it by.
struct HostFile {
    std::shared_ptr<Connection> Channel;
    ULONG64 File;
};

std::mutex ConnectionLock; // guards Current, Files and NextFile
pid_t Self = getpid(); // this process: renewed in a child made by fork, so no request asks the system
std::shared_ptr<Connection> Current;
std::map<ULONG64, HostFile> Files;
ULONG64 NextFile = 4;

void Deliver(Connection& C, std::unique_lock<std::mutex>& Lock, HYL_KSOCK_REPLY Message, const char* Text,
    size_t TextLength)
{
    if (Message.Kind == HylKsockCompletion || Message.Kind == HylKsockReplyCompleted
        || Message.Kind == HylKsockPendedCompleted) {
        auto found = C.Completions.find(Message.Tag);
        if (found != C.Completions.end()) {
            HYL_IO_COMPLETION* completion = found->second;
            C.Completions.erase(found);
            Lock.unlock();
            completion->Routine(completion, Message.Status, (ULONG_PTR)Message.Value);
            Lock.lock();
        }
        if (Message.Kind == HylKsockCompletion) {
            return;
        }
        Message = {HylKsockReply, STATUS_SUCCESS, Message.Tag, Message.Kind == HylKsockPendedCompleted};
    }
    auto found = C.Replies.find(Message.Tag);
    if (Message.Kind != HylKsockReply || found == C.Replies.end()) {
        return;
    }
    ReplySlot* slot = found->second;
    C.Replies.erase(found);
    slot->Reply = Message;
    if (slot->Text != nullptr && slot->TextLength > 0) {
        size_t length = TextLength < slot->TextLength - 1 ? TextLength : slot->TextLength - 1;
        std::memcpy(slot->Text, Text, length);
        slot->Text[length] = '\0';
    }
    slot->Done = true;
    C.Replied.notify_all();
}

// The host is gone: every waiting caller and every outstanding request hears it.
void Break(Connection& C, std::unique_lock<std::mutex>& Lock)
{
    std::map<ULONG64, HYL_IO_COMPLETION*> completions;
    C.Broken = true;
    for (auto& [tag, slot] : C.Replies) {
        slot->Reply = {HylKsockReply, STATUS_DEVICE_REMOVED, tag, 0};
        slot->Lost = true;
        slot->Done = true;
    }
    C.Replies.clear();
    completions.swap(C.Completions);
    C.Replied.notify_all();
    C.Unattended.notify_one();
    Lock.unlock();
    for (auto& [tag, completion] : completions) {
        completion->Routine(completion, STATUS_DEVICE_REMOVED, 0);
    }
    Lock.lock();
}

void Watch(std::shared_ptr<Connection> C);

// Completions wait on the connection with no caller reading, or the host hung up: its watcher reads
// on. It is started the first time, as most connections never need one. A connection that cannot
// have one ends as if the host went away, so what it owes fails instead of waiting for a reader
// that never comes. Called with C.Lock held.
void Attend(Connection& C, std::unique_lock<std::mutex>& Lock)
{
    if (!C.Watched) {
        try {
            std::thread(Watch, C.shared_from_this()).detach();
        } catch (const std::system_error&) {
            shutdown(C.Socket, SHUT_RDWR); // the host ends its side as at a hang-up
            Break(C, Lock);
            return;
        }
        C.Watched = true;
    }
    C.Unattended.notify_one();
}

// Receives one message and delivers it, holding the reading meanwhile so messages are
// delivered in order; then a waiting caller or the watcher may read on. The request Taking its
// answer passes its Output, which receives what follows the fixed part: the system writes it as
// it receives, and refuses a buffer this process cannot write once it has taken the fixed part,
// so the request fails with that refusal instead of its output.
void Receive(Connection& C, std::unique_lock<std::mutex>& Lock, const iovec* Output = nullptr)
{
    C.Reading = true;
    Lock.unlock();
    iovec parts[2] = {{C.Buffer.get(), Output != nullptr ? sizeof(HYL_KSOCK_REPLY) : HYL_KSOCK_MAX_MESSAGE}};
    msghdr received = {};
    received.msg_iov = parts;
    received.msg_iovlen = 1;
    if (Output != nullptr) {
        parts[received.msg_iovlen++] = *Output;
    }
    ssize_t length;
    do {
        length = recvmsg(C.Socket, &received, 0);
    } while (length < 0 && errno == EINTR);
    bool unwritable = length < 0 && errno == EFAULT && Output != nullptr;
    Lock.lock();
    HYL_KSOCK_REPLY message;
    std::memcpy(&message, C.Buffer.get(), sizeof(message));
    ULONG64 taking = C.Taking;
    if (Output != nullptr) {
        C.Taking = 0;
    }
    if (unwritable && message.Tag == taking
        && (message.Kind == HylKsockReplyCompleted || message.Kind == HylKsockPendedCompleted)) {
        message.Status = STATUS_ACCESS_VIOLATION;
        message.Value = 0;
        Deliver(C, Lock, message, nullptr, 0);
    } else if (length < (ssize_t)sizeof(HYL_KSOCK_REPLY)) {
        Break(C, Lock);
    } else {
        Deliver(C, Lock, message, C.Buffer.get() + sizeof(message), Output != nullptr ? 0 : length - sizeof(message));
    }
    C.Reading = false;
    if (!C.Replies.empty()) {
        C.Replied.notify_all();
    } else if (!C.Completions.empty() || C.HungUp) {
        Attend(C, Lock);
    }
}

void Watch(std::shared_ptr<Connection> C)
{
    std::unique_lock lock(C->Lock);
    while (!C->Broken) {
        if (!C->Reading && C->Replies.empty() && (!C->Completions.empty() || C->HungUp)) {
            Receive(*C, lock);
        } else {
            C->Unattended.wait(lock);
        }
    }
}

// Whether the host closed its end: asked of a connection before it is used anew, as nobody reads
// one that nothing is owed on.
bool HungUp(Connection& C)
{
    pollfd hangup = {C.Socket, POLLRDHUP, 0};
    return poll(&hangup, 1, 0) > 0;
}

NTSTATUS Connect(std::shared_ptr<Connection>* Made)
{
    const char* root = std::getenv("HYL_ROOT");
    if (root == nullptr || *root == '\0') {
        return STATUS_OBJECT_NAME_NOT_FOUND; // no machine, so no kernel
    }
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::string path = std::string(root) + "/" HYL_KERNEL_SOCKET;
    if (path.size() >= sizeof(address.sun_path)) {
        std::fprintf(stderr, "hyl: the kernel socket path %s is too long\n", path.c_str());
        return STATUS_OBJECT_NAME_NOT_FOUND;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        int error = errno;
        close(fd);
        return error == EACCES ? STATUS_ACCESS_DENIED : STATUS_OBJECT_NAME_NOT_FOUND;
    }
    auto connection = std::make_shared<Connection>();
    connection->Socket = fd;
    connection->Owner = Self;
    *Made = connection;
    return STATUS_SUCCESS;
}

// The process's connection, made anew when there is none or the host ended the last. One the
// host hung up is left to its watcher to end once ConnectionLock is let go, as ending it runs the
// completions of what it owes, and they may close files.
NTSTATUS CurrentConnection(std::shared_ptr<Connection>* Found)
{
    std::shared_ptr<Connection> hungUp;
    NTSTATUS status = STATUS_SUCCESS;
    {
        std::lock_guard lock(ConnectionLock);
        if (Current != nullptr && !Current->Broken && HungUp(*Current)) {
            hungUp = std::move(Current);
        }
        if (Current == nullptr || Current->Broken) {
            Current = nullptr;
            status = Connect(&Current);
        }
        if (NT_SUCCESS(status)) {
            *Found = Current;
        }
    }
    if (hungUp != nullptr) {
        std::unique_lock lock(hungUp->Lock);
        hungUp->HungUp = true;
        Attend(*hungUp, lock);
    }
    return status;
}

size_t RequestLength(const HYL_KSOCK_REQUEST* Request)
{
    return HYL_KSOCK_REQUEST_FIXED + Request->NameLength * sizeof(WCHAR);
}

// The buffers whose copies a device control carries (HYL_KSOCK_CARRIES_*), in message order.
struct Carrying {
    iovec Buffers[2];
    int Count = 0;
};

// Sends the request as one record, whole or not at all, with the copies it carries read by the
// system from the caller's buffers as it sends: a buffer this process cannot read leaves them
// out, and the host, reading its memory, refuses it as before.
bool SendRequest(int Socket, HYL_KSOCK_REQUEST* Request, const Carrying* Carried)
{
    iovec parts[3] = {{Request, RequestLength(Request)}};
    size_t length = parts[0].iov_len;
    int count = Carried != nullptr ? Carried->Count : 0;
    for (int i = 0; i < count; ++i) {
        parts[1 + i] = Carried->Buffers[i];
        length += parts[1 + i].iov_len;
    }
    msghdr message = {};
    message.msg_iov = parts;
    message.msg_iovlen = 1 + count;
    for (;;) {
        ssize_t sent = sendmsg(Socket, &message, MSG_NOSIGNAL);
        if (sent < 0 && errno == EFAULT && message.msg_iovlen > 1) {
            Request->DeviceControl.Carried &= HYL_KSOCK_TAKES_OUTPUT;
            message.msg_iovlen = 1;
            length = parts[0].iov_len;
        } else if (sent >= 0 || errno != EINTR) {
            return sent == (ssize_t)length;
        }
    }
}

// Sends a request and waits for its reply; a device-control request's completion is registered
// before it is sent, and runs exactly once. A request with an Output to take reads its answer
// into it itself when nothing else is owed on the connection and no other thread has used it:
// the host then serves it with one reader, in order, so the next message is this request's.
NTSTATUS Exchange(Connection& C, HYL_KSOCK_REQUEST* Request, HYL_IO_COMPLETION* Completion, ReplySlot* Slot,
    const Carrying* Carried = nullptr, const iovec* Output = nullptr)
{
    {
        std::unique_lock lock(C.Lock);
        if (C.Broken) {
            lock.unlock();
            if (Completion != nullptr) {
                Completion->Routine(Completion, STATUS_DEVICE_REMOVED, 0);
            }
            Slot->Reply = {HylKsockReply, STATUS_DEVICE_REMOVED, 0, 0};
            return STATUS_DEVICE_REMOVED;
        }
        Request->Tag = C.NextTag++;
        std::thread::id caller = std::this_thread::get_id();
        if (C.FirstCaller == std::thread::id()) {
            C.FirstCaller = caller;
        }
        C.Shared |= caller != C.FirstCaller;
        Request->Kind |= C.Shared ? HYL_KSOCK_SHARED : 0;
        if (Output != nullptr && !C.Shared && !C.Reading && C.Replies.empty() && C.Completions.empty()) {
            C.Taking = Request->Tag;
            Request->DeviceControl.Carried |= HYL_KSOCK_TAKES_OUTPUT;
        }
        C.Replies.emplace(Request->Tag, Slot);
        if (Completion != nullptr) {
            C.Completions.emplace(Request->Tag, Completion);
        }
    }
    if (!SendRequest(C.Socket, Request, Carried)) {
        shutdown(C.Socket, SHUT_RDWR); // its reader ends the connection and tells every caller
    }
    std::unique_lock lock(C.Lock);
    while (!Slot->Done) {
        bool taking = C.Taking == Request->Tag;
        if (C.Reading || (C.Taking != 0 && !taking)) {
            C.Replied.wait(lock);
        } else {
            Receive(C, lock, taking ? Output : nullptr);
        }
    }
    return Slot->Lost ? STATUS_DEVICE_REMOVED : STATUS_SUCCESS;
}

bool FindFile(ULONG64 File, HostFile* Found)
{
    std::lock_guard lock(ConnectionLock);
    auto found = Files.find(File);
    if (found == Files.end() || found->second.Channel->Owner != Self) {
        return false;
    }
    *Found = found->second;
    return true;
}

NTSTATUS SocketOpen(HYL_KERNEL_TRANSPORT* Transport, PCWSTR Path, ULONG DesiredAccess, ULONG ShareAccess,
    BOOLEAN Synchronous, ULONG64* File)
{
    size_t length = std::char_traits<WCHAR>::length(Path);
    if (length > HYL_KSOCK_MAX_NAME) {
        return STATUS_OBJECT_NAME_INVALID;
    }
    std::shared_ptr<Connection> connection;
    NTSTATUS status = CurrentConnection(&connection);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    HYL_KSOCK_REQUEST request = {};
    request.Kind = HylKsockOpen;
    request.NameLength = (ULONG)length;
    request.Open = {DesiredAccess, ShareAccess, Synchronous};
    std::memcpy(request.Name, Path, length * sizeof(WCHAR));
    ReplySlot slot;
    Exchange(*connection, &request, nullptr, &slot);
    if (!NT_SUCCESS(slot.Reply.Status)) {
        return slot.Reply.Status;
    }
    std::lock_guard lock(ConnectionLock);
    *File = NextFile;
    NextFile += 4;
    Files.emplace(*File, HostFile{connection, slot.Reply.Value});
    return STATUS_SUCCESS;
}

BOOLEAN SocketDeviceControl(HYL_KERNEL_TRANSPORT* Transport, ULONG64 File, ULONG IoControlCode, PVOID InputBuffer,
    ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength, HYL_IO_COMPLETION* Completion)
{
    HostFile file;
    if (!FindFile(File, &file)) {
        Completion->Routine(Completion, STATUS_INVALID_HANDLE, 0);
        return FALSE;
    }
    HYL_KSOCK_REQUEST request = {};
    request.Kind = HylKsockDeviceControl;
    request.DeviceControl = {file.File, (ULONG64)InputBuffer, (ULONG64)OutputBuffer, IoControlCode,
        InputBufferLength, OutputBufferLength, 0};
    // Small buffers travel with the request; the output only where the kernel reads it too.
    Carrying carried;
    size_t room = HYL_KSOCK_MAX_CARRIED;
    if (InputBuffer != nullptr && InputBufferLength > 0 && InputBufferLength <= room) {
        request.DeviceControl.Carried |= HYL_KSOCK_CARRIES_INPUT;
        carried.Buffers[carried.Count++] = {InputBuffer, InputBufferLength};
        room -= InputBufferLength;
    }
    if (METHOD_FROM_CTL_CODE(IoControlCode) != METHOD_BUFFERED && OutputBuffer != nullptr && OutputBufferLength > 0
        && OutputBufferLength <= room) {
        request.DeviceControl.Carried |= HYL_KSOCK_CARRIES_OUTPUT;
        carried.Buffers[carried.Count++] = {OutputBuffer, OutputBufferLength};
    }
    // A small buffered output is written by this process's own receive of the answer.
    iovec output = {OutputBuffer, OutputBufferLength};
    bool takes = METHOD_FROM_CTL_CODE(IoControlCode) == METHOD_BUFFERED && OutputBuffer != nullptr
        && OutputBufferLength > 0 && OutputBufferLength <= HYL_KSOCK_MAX_CARRIED;
    ReplySlot slot;
    Exchange(*file.Channel, &request, Completion, &slot, &carried, takes ? &output : nullptr);
    return slot.Reply.Value != 0;
}

void SocketClose(HYL_KERNEL_TRANSPORT* Transport, ULONG64 File)
{
    HostFile file;
    bool mine = FindFile(File, &file);
    {
        std::lock_guard lock(ConnectionLock);
        Files.erase(File);
    }
    if (!mine) {
        return;
    }
    HYL_KSOCK_REQUEST request = {};
    request.Kind = HylKsockClose;
    request.Close.File = file.File;
    ReplySlot slot;
    Exchange(*file.Channel, &request, nullptr, &slot);
}

HYL_KERNEL_TRANSPORT SocketTransport = {SocketOpen, SocketDeviceControl, SocketClose};

// Around fork: the child leaves its parent's connection to the parent (its copy of the socket
// is closed, the connection object is never touched again) and connects anew when it needs to.
void BeforeFork() { ConnectionLock.lock(); }
void AfterForkInParent() { ConnectionLock.unlock(); }
void AfterForkInChild()
{
    Self = getpid();
    if (Current != nullptr) {
        close(Current->Socket);
        new std::shared_ptr<Connection>(std::move(Current)); // its locks may be held by threads gone here
    }
    ConnectionLock.unlock();
}

const int ForkHandlers = pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);

} // namespace

HYL_PLATFORM_API NTSTATUS HylKernelSocketCall(HYL_KSOCK_REQUEST* Request, HYL_KSOCK_REPLY* Reply, char* Text,
    ULONG TextLength)
{
    std::shared_ptr<Connection> connection;
    NTSTATUS status = CurrentConnection(&connection);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ReplySlot slot;
    slot.Text = Text;
    slot.TextLength = TextLength;
    status = Exchange(*connection, Request, nullptr, &slot);
    *Reply = slot.Reply;
    return status;
}

HYL_PLATFORM_API HYL_KERNEL_TRANSPORT* HylKernelSocketTransport(void) { return &SocketTransport; }
