// The messages between user programs and the kernel host over the machine's kernel.sock, a
// sequenced-packet socket: one record a message, sent with the sender's credentials. User
// addresses travel as numbers; the host reads and writes the caller's memory itself.
#pragma once

#include <winnt.h>

#include <hyl/kernel_transport.h>

#include <cstddef>

#define HYL_KERNEL_SOCKET "kernel.sock"
#define HYL_KSOCK_MAX_NAME 512 // WCHARs of an object path or a service name

// What a request asks; every request is answered by one HylKsockReply with its tag.
enum HYL_KSOCK_KIND : ULONG {
    HylKsockOpen = 1, // Status, Value: the file
    HylKsockDeviceControl = 2, // Value: TRUE when pended; one HylKsockCompletion comes before, with or after
    HylKsockClose = 3,
    HylKsockStartService = 4, // Status: a Win32 error
    HylKsockStopService = 5, // Status: a Win32 error, Value: the service state after the request
    HylKsockQueryService = 6, // Value: the service state
    // Text: loaded drivers and devices (with the control requests each has had), then
    // "pnp DEVICEID STATUS" of PnP devices, one a line
    HylKsockStatus = 7,
    HylKsockReply = 0x100,
    HylKsockCompletion = 0x101,
    // A device control's reply and its completion in one, for a request completed before it was
    // answered, not pended or pended: Status and Value are the completion's.
    HylKsockReplyCompleted = 0x102,
    HylKsockPendedCompleted = 0x103,
};

// Added to the kind by a process whose threads share the connection: while one of its requests is
// in service another may come, so the host keeps a reader at the socket beside it.
#define HYL_KSOCK_SHARED 0x80000000U

typedef struct _HYL_KSOCK_REQUEST {
    ULONG Kind;
    ULONG NameLength; // WCHARs of Name that follow the fixed part
    ULONG64 Tag;
    union {
        struct {
            ULONG DesiredAccess;
            ULONG ShareAccess;
            ULONG Synchronous;
        } Open;
        struct {
            ULONG64 File;
            ULONG64 InputBuffer;
            ULONG64 OutputBuffer;
            ULONG IoControlCode;
            ULONG InputBufferLength;
            ULONG OutputBufferLength;
            ULONG Carried; // HYL_KSOCK_CARRIES_*: copies of the buffers follow the fixed part, input first
        } DeviceControl;
        struct {
            ULONG64 File;
        } Close;
    };
    WCHAR Name[HYL_KSOCK_MAX_NAME]; // Open: the object path; services: the service name
} HYL_KSOCK_REQUEST;
static_assert(offsetof(HYL_KSOCK_REQUEST, Tag) == 8 && offsetof(HYL_KSOCK_REQUEST, Open) == 16);
static_assert(offsetof(HYL_KSOCK_REQUEST, DeviceControl.IoControlCode) == 40);
static_assert(offsetof(HYL_KSOCK_REQUEST, DeviceControl.Carried) == 52);
static_assert(offsetof(HYL_KSOCK_REQUEST, Name) == 56 && sizeof(HYL_KSOCK_REQUEST) == 56 + 2 * HYL_KSOCK_MAX_NAME);

#define HYL_KSOCK_REQUEST_FIXED offsetof(HYL_KSOCK_REQUEST, Name)

// A device control may carry what its process read of its own small buffers as it sent them,
// so the host need not read them from its memory (HYL_IO_CARRIED): the input, and the output of a
// method that is not buffered (whose output the kernel reads too), the two together at most
// HYL_KSOCK_MAX_CARRIED bytes.
#define HYL_KSOCK_CARRIES_INPUT 0x1
#define HYL_KSOCK_CARRIES_OUTPUT 0x2
#define HYL_KSOCK_MAX_CARRIED (sizeof(HYL_KSOCK_REQUEST) - HYL_KSOCK_REQUEST_FIXED)
// The client reads the answer to this device control itself, straight into its buffered output of
// at most HYL_KSOCK_MAX_CARRIED bytes: completed while it is served, the request's output follows
// its HylKsockReplyCompleted or HylKsockPendedCompleted instead of being written into the
// client's memory. The client's own receive writes it, so a buffer it cannot write is refused there.
#define HYL_KSOCK_TAKES_OUTPUT 0x4

// A reply or a completion; a status reply carries its text after the fixed part, a device control's
// reply with its completion the output its client takes (HYL_KSOCK_TAKES_OUTPUT).
typedef struct _HYL_KSOCK_REPLY {
    ULONG Kind;
    LONG Status;
    ULONG64 Tag;
    ULONG64 Value; // Reply: by request; Completion: the information
} HYL_KSOCK_REPLY;
static_assert(sizeof(HYL_KSOCK_REPLY) == 24);

#define HYL_KSOCK_MAX_MESSAGE (sizeof(HYL_KSOCK_REPLY) + 65536)

// The client side, for user-mode libraries: sends one request to the machine's kernel host and
// waits for its reply (Text, when not NULL, receives a status reply's text).
// STATUS_OBJECT_NAME_NOT_FOUND when no host runs; STATUS_DEVICE_REMOVED when it went away.
HYL_PLATFORM_API NTSTATUS HylKernelSocketCall(HYL_KSOCK_REQUEST* Request, HYL_KSOCK_REPLY* Reply, char* Text,
    ULONG TextLength);

// The transport of the user-mode device client to the kernel host; the default one.
HYL_PLATFORM_API HYL_KERNEL_TRANSPORT* HylKernelSocketTransport(void);
