// The I/O manager's side for whoever runs the kernel: a test in its own process or the kernel
// host. Client processes, driver load and unload, and the requests of a client process.
#pragma once

#include <wdm.h>

#include <hyl/kernel_transport.h>

// A client process: ProcessId is what its requests see (PsGetCurrentProcessId), PidFd a pidfd of
// the Linux process whose memory its user addresses name, UserId the Linux user it runs as (root
// is SYSTEM and Administrators, any other user Everyone). Its memory is opened now, bound to that
// very process: once it has ended, every access fails. NULL when the process has ended already
// or does not run as UserId. The caller holds one reference.
HYL_PLATFORM_API PEPROCESS HylProcessCreate(HANDLE ProcessId, int PidFd, ULONG UserId);
// The process has ended: its open files are closed, then the process-notify routines are
// told, once. Its requests fail with STATUS_PROCESS_IS_TERMINATING from then on.
HYL_PLATFORM_API void HylProcessExit(PEPROCESS Process);
// The process waits for nothing of the kernel any more (its connection is ending): nothing is
// read from or written to its memory from now on, so a request completing late cannot touch
// buffers it has let go of. Returns once no access is under way. HylProcessExit does it first.
HYL_PLATFORM_API void HylProcessReleaseMemory(PEPROCESS Process);

// The memory the I/O manager may hold for one client process at a time: buffered requests'
// system buffers, user pages locked into MDLs (with a write lock's snapshot) and what drivers
// charge (2304 MiB unless set). A request over it fails with STATUS_QUOTA_EXCEEDED before
// anything is allocated.
HYL_PLATFORM_API void HylIoSetProcessQuota(ULONG64 Bytes);
// The same memory for all processes of one user together (4608 MiB unless set), so that the
// connections a user may open cannot take the machine's memory; past it STATUS_QUOTA_EXCEEDED too.
HYL_PLATFORM_API void HylIoSetUserQuota(ULONG64 Bytes);

// The process is the machine's kernel: the kernel host says so at start, and BCrypt calls made
// in it are kernel-mode calls from then on. A test that loads drivers into its own process stays
// a user process.
HYL_PLATFORM_API void HylSetKernelProcess(void);
HYL_PLATFORM_API BOOLEAN HylIsKernelProcess(void);

// Creates \Driver\ServiceName and calls DriverEntry with the service's registry path; a failed
// entry leaves nothing behind.
HYL_PLATFORM_API NTSTATUS HylIoLoadDriver(PCWSTR ServiceName, PDRIVER_INITIALIZE DriverEntry,
    PDRIVER_OBJECT* DriverObject);
// Refuses new opens of the driver's devices, waits until no file is open on any of them, then
// calls its unload routine and deletes what devices remain. STATUS_INVALID_DEVICE_REQUEST when
// the driver has no unload routine.
HYL_PLATFORM_API NTSTATUS HylIoUnloadDriver(PDRIVER_OBJECT DriverObject);

// Remembered for the access check at open: the device's security descriptor in SDDL.
HYL_PLATFORM_API void HylIoSetDeviceSddl(PDEVICE_OBJECT DeviceObject, PCUNICODE_STRING Sddl);
// The access check of a user-mode open: the discretionary ACL of Sddl evaluated in order for a
// caller that is SYSTEM and Administrators (Administrator) or else only Everyone; the restricted
// code entry never matches. STATUS_ACCESS_DENIED when any right asked for is not granted, or when
// the descriptor is malformed.
HYL_PLATFORM_API NTSTATUS HylIoCheckSddl(PCWSTR Sddl, BOOLEAN Administrator, ACCESS_MASK DesiredAccess);
// Called after a failed DriverEntry, before the driver object goes (the framework's clean-up).
HYL_PLATFORM_API void HylIoSetEntryFailureRoutine(PDRIVER_OBJECT DriverObject, PDRIVER_UNLOAD Routine);
// One device of a driver as the I/O manager holds it.
#define HYL_IO_MAX_DEVICE_NAME 256
typedef struct _HYL_IO_DEVICE_INFO {
    WCHAR Name[HYL_IO_MAX_DEVICE_NAME]; // empty for an unnamed device or a name that does not fit
    ULONG64 Controls;                   // device-control requests of user processes it served, fast I/O too
    LONG OpenFiles;                     // files open on it
} HYL_IO_DEVICE_INFO;
// Each device of a driver, read under the I/O manager's lock, so that a device a PnP removal
// deletes meanwhile is never read; Callback runs under that lock and must not call the I/O manager.
HYL_PLATFORM_API void HylIoQueryDriverDevices(PDRIVER_OBJECT Driver,
    void (*Callback)(const HYL_IO_DEVICE_INFO* Device, PVOID Context), PVOID Context);

// Copies of a device control's buffers that came with it: what the client process itself read
// of them as it sent the request (so they were readable to it), each NULL or the buffer's whole
// length. While the request is served in the calling thread, the kernel's reads of the process's
// memory that fall inside a copy take it instead of reading the memory; a write into a copy's
// range goes to the memory and drops that copy.
// Room, when not NULL, holds as many bytes as the output buffer: a buffered output whose request
// completes while it is sent, in the calling thread, goes there instead of into the process's
// memory, *Returned bytes of it, and the client writes it into its buffer itself.
typedef struct _HYL_IO_CARRIED {
    const void* Input;
    const void* Output;
    void* Room;
    ULONG* Returned;
} HYL_IO_CARRIED;

// Requests of a client process, run in the calling thread on the process's behalf; File ids
// are the process's own. Path is an object path such as \??\NAME. Carried may be NULL.
HYL_PLATFORM_API NTSTATUS HylIoOpen(PEPROCESS Process, PCWSTR Path, ACCESS_MASK DesiredAccess,
    ULONG ShareAccess, BOOLEAN Synchronous, ULONG64* File);
HYL_PLATFORM_API BOOLEAN HylIoDeviceControl(PEPROCESS Process, ULONG64 File, ULONG IoControlCode,
    PVOID InputBuffer, ULONG InputBufferLength, PVOID OutputBuffer, ULONG OutputBufferLength,
    HYL_IO_COMPLETION* Completion, const HYL_IO_CARRIED* Carried);
HYL_PLATFORM_API void HylIoClose(PEPROCESS Process, ULONG64 File);

// A transport into this process's kernel for a client acting as process ProcessId, its user
// memory being this process's own.
HYL_PLATFORM_API HYL_KERNEL_TRANSPORT* HylInProcessTransportCreate(HANDLE ProcessId);
// The client process ends (HylProcessExit); calls through the transport fail from then on.
HYL_PLATFORM_API void HylInProcessTransportExit(HYL_KERNEL_TRANSPORT* Transport);
// Frees the transport, ending its process first; no handle may still use it.
HYL_PLATFORM_API void HylInProcessTransportDelete(HYL_KERNEL_TRANSPORT* Transport);
