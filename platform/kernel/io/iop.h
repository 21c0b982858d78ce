// Shared inside the I/O manager only.
#pragma once

#include <wdm.h>

#include <hyl/kernel.h>
#include <hyl/khandle.h>
#include <hyl/kio.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#define IOP_POOL_TAG 0x20206F49 // 'Io  '

// A raise that no driver handled stops the machine, as it does in a kernel.
template <typename Call> auto IopGuardDriverCall(const char* What, Call call)
{
    try {
        return call();
    } catch (const HylRaisedStatus& raised) {
        HylBugCheck("KMODE_EXCEPTION_NOT_HANDLED", 0x1E, "exception 0x%08X not handled in %s", (unsigned)raised.Code,
            What);
    }
}

// ---- Processes (process.cpp) ----

struct IopUserCharge; // what the processes of one user hold together

struct _KPROCESS {
    HANDLE ProcessId;
    // The Linux process's /proc directory and memory, opened once it was verified to be the
    // requesting process, so they reach that very process or nothing; -1: no user memory.
    int Directory;
    int Memory;
    int Mappings; // its maps file, asked which mappings are writable; -1: read as text instead
    std::shared_mutex MemoryLock; // shared by each access to its memory
    bool MemoryReleased; // under MemoryLock: no access any more, the three descriptors closed
    std::mutex Lock;
    bool Administrator; // the Linux user is root: SYSTEM and Administrators
    ULONG UserId; // the Linux user, whose processes share a quota
    std::map<ULONG64, PFILE_OBJECT> Files; // open files by id, each holding its handle's reference
    ULONG64 NextFile;
    bool Exited;
    SIZE_T QuotaUsage; // system buffers and locked pages outstanding, charged to the process
    IopUserCharge* UserCharge; // its user's, kept while the process is
    ULONG Calls; // requests of its threads still inside a driver
    std::condition_variable CallsDone;
};

// Charges Bytes of the I/O manager's memory to the process and its user before it is allocated:
// STATUS_QUOTA_EXCEEDED when that would take either over its quota.
NTSTATUS IopChargeQuota(PEPROCESS Process, SIZE_T Bytes);
void IopReturnQuota(PEPROCESS Process, SIZE_T Bytes);

// A request of Process's threads enters the drivers; FALSE once the process has exited. Its
// exit waits until every request that entered has left.
bool IopEnterProcessCall(PEPROCESS Process);
void IopLeaveProcessCall(PEPROCESS Process);

// The calling thread acts for Process, entered from Mode, until the scope ends.
class IopRequestorScope {
public:
    IopRequestorScope(PEPROCESS Process, KPROCESSOR_MODE Mode);
    ~IopRequestorScope();
    IopRequestorScope(const IopRequestorScope&) = delete;
    IopRequestorScope& operator=(const IopRequestorScope&) = delete;

private:
    PEPROCESS SavedProcess;
    KPROCESSOR_MODE SavedMode;
};

// ---- User memory (usermem.cpp) ----

// Moves bytes between the kernel and a process's user memory: STATUS_ACCESS_VIOLATION when any
// byte is out of reach or a page is not readable (for a write, not writable),
// STATUS_PROCESS_IS_TERMINATING once the process has ended.
NTSTATUS IopReadUser(PEPROCESS Process, void* Destination, const void* Source, SIZE_T Length);
NTSTATUS IopWriteUser(PEPROCESS Process, void* Destination, const void* Source, SIZE_T Length);
// Writes into a range already found writable, without looking again.
NTSTATUS IopWriteCheckedUser(PEPROCESS Process, void* Destination, const void* Source, SIZE_T Length);
// The memory is about to change where copies of it are held: they are not read again.
void IopDropCarried(PEPROCESS Process, const void* Address, SIZE_T Length);
// Routines that touch user memory may fault on it, so debug builds stop the machine when one
// runs above APC_LEVEL, as PAGED_CODE() does.
inline void IopAssertUserMemoryIrql(const char* Routine)
{
#ifndef NDEBUG
    HylAssertIrqlAtMost(APC_LEVEL, Routine);
#endif
}
// The range lies inside the user range without wrapping.
bool IopIsUserRange(const void* Address, SIZE_T Length);
// Every page of the range is mapped writable in the process, as IopWriteUser's statuses.
NTSTATUS IopCheckWritableUser(PEPROCESS Process, const void* Address, SIZE_T Length);
// A copy of user memory that came with the request being served (HYL_IO_CARRIED).
struct IopCarriedCopy {
    PEPROCESS Process;
    ULONG_PTR Address;
    SIZE_T Length;
    const UCHAR* Bytes; // NULL: none, or dropped
};
// A mapping of a process's memory as the system described it: its range and its
// PROCMAP_QUERY_VMA_* permissions.
struct IopKnownMapping {
    PEPROCESS Process;
    ULONG_PTR Start;
    ULONG_PTR End;
    UINT64 Permissions;
};
#define IOP_KNOWN_MAPPINGS 4
struct IopKnownMappings {
    bool Kept; // a request is being served: what is asked is kept for the rest of it
    int Count;
    IopKnownMapping Mappings[IOP_KNOWN_MAPPINGS];
};
// While the scope lasts, this thread's reads of Process's memory inside a carried copy of the
// request's input or output take the copy, and each mapping its buffers lie in is asked about once.
class IopCarriedScope {
public:
    IopCarriedScope(PEPROCESS Process, PVOID Input, ULONG InputLength, PVOID Output, ULONG OutputLength,
        const HYL_IO_CARRIED* Carried);
    ~IopCarriedScope();
    IopCarriedScope(const IopCarriedScope&) = delete;
    IopCarriedScope& operator=(const IopCarriedScope&) = delete;

private:
    IopCarriedCopy Saved[2];
    IopKnownMappings SavedMappings;
};

// ---- Objects and names (object.cpp, device.cpp) ----

struct _DEVOBJ_EXTENSION {
    PDEVICE_OBJECT DeviceObject;
    PDEVICE_OBJECT AttachedTo; // the device below, in a stack
    ULONG ExtensionFlags;
};
#define DOE_UNLOAD_PENDING 0x00000001
#define DOE_DELETE_PENDING 0x00000002

struct IopDevice {
    DEVICE_OBJECT Device;
    DEVOBJ_EXTENSION Extension;
    std::u16string Name; // empty for an unnamed device
    std::u16string Sddl;
    ULONG64 UserControls; // device-control requests of user processes the driver served, fast I/O too
};

struct IopDriver {
    DRIVER_OBJECT Driver;
    DRIVER_EXTENSION Extension;
    std::u16string Name;
    std::u16string Service;
    PDRIVER_UNLOAD EntryFailure;
    bool UnloadPending;
    LONG OpenFiles; // on any of its devices, under IopLock
    LONG WorkItems; // queued or running on its devices, under IopLock
};

struct IopFile {
    FILE_OBJECT File;
    PEPROCESS Process; // the opener; NULL for kernel opens
    std::u16string FileName;
    bool Created; // the driver accepted the create, so it is told of the close
};

inline IopDevice* IopDeviceOf(PDEVICE_OBJECT Device) { return CONTAINING_RECORD(Device, IopDevice, Device); }
inline IopDriver* IopDriverOf(PDRIVER_OBJECT Driver) { return CONTAINING_RECORD(Driver, IopDriver, Driver); }
inline IopFile* IopFileOf(PFILE_OBJECT File) { return CONTAINING_RECORD(File, IopFile, File); }

// One lock over names, device states and open counts; Changed wakes unloads waiting for the
// last open file.
extern std::mutex& IopLock;
extern std::condition_variable& IopChanged;

// Names are compared case-insensitively and \DosDevices\ is \??\.
std::u16string IopCanonicalName(std::u16string_view Name);
std::u16string IopString(PCUNICODE_STRING String);
// The device a path names, referenced, with what follows its name.
NTSTATUS IopLookupDevice(std::u16string_view Path, PDEVICE_OBJECT* Device, std::u16string* Remainder);
// Gives a device its name, or drops it if it still holds it (IopLock held).
NTSTATUS IopInsertDeviceName(IopDevice* Device, std::u16string_view Name);
void IopRemoveDeviceName(IopDevice* Device);

// ---- Files (file.cpp, security.cpp) ----

// Generic rights as the file type maps them.
ACCESS_MASK IopMapGenericAccess(ACCESS_MASK Access);
// The device's security descriptor checked against the process asking for DesiredAccess.
NTSTATUS IopCheckDeviceAccess(PDEVICE_OBJECT Device, PEPROCESS Process, ACCESS_MASK DesiredAccess);

// Opens the device a path names as RequestorMode (create packet and all); the file holds one
// reference for the caller.
NTSTATUS IopOpenFile(PEPROCESS Process, KPROCESSOR_MODE RequestorMode, std::u16string_view Path,
    ACCESS_MASK DesiredAccess, ULONG ShareAccess, BOOLEAN Synchronous, PFILE_OBJECT* File);
// The caller's handle is gone: cleanup packet, then the handle's reference.
void IopCloseFile(PFILE_OBJECT File);
// Drops a file reference; the last one is dropped at PASSIVE_LEVEL even when called above it.
void IopDereferenceFile(PFILE_OBJECT File);

// ---- Packets (irp.cpp) ----

enum class IopIrpKind { Kernel, User };

// The I/O manager's bookkeeping in front of every packet it allocates.
struct IopIrpHeader {
    IopIrpKind Kind;
    ULONG QuotaCharged; // User: the system buffer's charge to the requestor
    PEPROCESS Process; // User: the requestor, whose memory the buffers are in
    ULONG Method;
    ULONG OutputBufferLength;
    HYL_IO_COMPLETION* Completion; // User: told of the end
};

PIRP IopAllocateIrp(CCHAR StackSize, IopIrpKind Kind);
void IopFreeIrp(PIRP Irp);
// The thread sends a user packet down until the scope ends: completed inside the sending, its
// buffered output, found writable at Output when the packet was built, is written without
// asking again, or handed to the client in the room Carried gives.
class IopSendingScope {
public:
    IopSendingScope(PIRP Irp, PVOID Output, const HYL_IO_CARRIED* Carried);
    ~IopSendingScope();
    IopSendingScope(const IopSendingScope&) = delete;
    IopSendingScope& operator=(const IopSendingScope&) = delete;

private:
    PIRP SavedIrp;
    PVOID SavedOutput;
    const HYL_IO_CARRIED* SavedCarried;
};
inline IopIrpHeader* IopIrpHeaderOf(PIRP Irp) { return reinterpret_cast<IopIrpHeader*>(Irp) - 1; }
// Sends a packet and waits until it is completed; returns its final status.
NTSTATUS IopCallDriverAndWait(PDEVICE_OBJECT Device, PIRP Irp, KEVENT* Event, IO_STATUS_BLOCK* IoStatus);
// The device a file's packets go to: the top of the stack the file was opened on.
PDEVICE_OBJECT IopRelatedDevice(PFILE_OBJECT File);
