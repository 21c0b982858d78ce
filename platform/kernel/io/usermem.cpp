// User memory: the requesting process's memory reached through its /proc memory file, opened
// once and bound to that very process (this process's own when the kernel runs in-process),
// probes, raises and the user-mode accessors.
#include <usermode_accessors.h>

#include "iop.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

thread_local IopCarriedCopy Carried[2]; // of the input and the output of the request this thread serves
thread_local IopKnownMappings Known; // the mappings asked about in the request this thread serves

// The carried bytes of Process's memory at [Address, Address + Length), or NULL when no copy
// holds the whole range.
const UCHAR* CarriedBytes(PEPROCESS Process, const void* Address, SIZE_T Length)
{
    auto address = reinterpret_cast<ULONG_PTR>(Address);
    for (const IopCarriedCopy& copy : Carried) {
        if (copy.Bytes != nullptr && copy.Process == Process && Length > 0 && Length <= copy.Length
            && address >= copy.Address && address - copy.Address <= copy.Length - Length) {
            return copy.Bytes + (address - copy.Address);
        }
    }
    return nullptr;
}

// Takes Access of the process's memory for a range of Length bytes at Address; anything but
// STATUS_SUCCESS when it cannot be reached (released at exit, never bound, not user space).
NTSTATUS ReachUser(PEPROCESS Process, const void* Address, SIZE_T Length, std::shared_lock<std::shared_mutex>* Access)
{
    if (!IopIsUserRange(Address, Length)) {
        return STATUS_ACCESS_VIOLATION;
    }
    *Access = std::shared_lock(Process->MemoryLock);
    if (Process->MemoryReleased) {
        return STATUS_PROCESS_IS_TERMINATING;
    }
    return Process->Memory < 0 ? STATUS_ACCESS_VIOLATION : STATUS_SUCCESS;
}

// Moves Length bytes in pieces as the system call allows. The memory file reads as empty once
// the process has ended, and fails for an address that is not mapped.
template <typename Transfer>
NTSTATUS MoveUser(PEPROCESS Process, const void* Remote, SIZE_T Length, Transfer transfer)
{
    if (Length == 0) {
        return STATUS_SUCCESS;
    }
    std::shared_lock<std::shared_mutex> access;
    if (NTSTATUS reached = ReachUser(Process, Remote, Length, &access); reached != STATUS_SUCCESS) {
        return reached;
    }
    auto remote = reinterpret_cast<ULONG_PTR>(Remote);
    SIZE_T done = 0;
    while (done < Length) {
        SIZE_T piece = Length - done < 0x40000000 ? Length - done : 0x40000000;
        ssize_t moved = transfer(Process->Memory, done, piece, static_cast<off_t>(remote + done));
        if (moved < 0 && errno == EINTR) {
            continue;
        }
        if (moved == 0) {
            return STATUS_PROCESS_IS_TERMINATING;
        }
        if (moved < 0) {
            return STATUS_ACCESS_VIOLATION;
        }
        done += moved;
    }
    return STATUS_SUCCESS;
}

void RaiseUnlessMoved(NTSTATUS Status)
{
    if (!NT_SUCCESS(Status)) {
        ExRaiseStatus(Status);
    }
}

template <typename T> T ReadFromUser(const T* Source)
{
    IopAssertUserMemoryIrql("a read from user memory");
    T value;
    RaiseUnlessMoved(IopReadUser(PsGetCurrentProcess(), &value, Source, sizeof(T)));
    return value;
}

template <typename T> void WriteToUser(T* Destination, T Value)
{
    IopAssertUserMemoryIrql("a write to user memory");
    RaiseUnlessMoved(IopWriteUser(PsGetCurrentProcess(), Destination, &Value, sizeof(T)));
}

template <typename T> T ReadFromMode(const T* Source, KPROCESSOR_MODE Mode)
{
    return Mode == KernelMode ? *Source : ReadFromUser(Source);
}

template <typename T> void WriteToMode(T* Destination, T Value, KPROCESSOR_MODE Mode)
{
    if (Mode == KernelMode) {
        *Destination = Value;
    } else {
        WriteToUser(Destination, Value);
    }
}

void ProbeRange(const volatile void* Address, SIZE_T Length, ULONG Alignment)
{
    if (Length == 0) {
        return;
    }
    if ((reinterpret_cast<ULONG_PTR>(Address) & (Alignment - 1)) != 0) {
        ExRaiseDatatypeMisalignment();
    }
    if (!IopIsUserRange(const_cast<const void*>(Address), Length)) {
        ExRaiseAccessViolation();
    }
}

// The system's query of one mapping through a maps file: the mapping that covers an address and
// has the asked permissions.
struct ProcmapQuery {
    UINT64 Size;
    UINT64 QueryFlags;
    UINT64 QueryAddress;
    UINT64 VmaStart;
    UINT64 VmaEnd;
    UINT64 VmaFlags;
    UINT64 VmaPageSize;
    UINT64 VmaOffset;
    UINT64 Inode;
    UINT32 DevMajor;
    UINT32 DevMinor;
    UINT32 VmaNameSize;
    UINT32 BuildIdSize;
    UINT64 VmaNameAddress;
    UINT64 BuildIdAddress;
};
static_assert(sizeof(ProcmapQuery) == 104);
#define PROCMAP_QUERY _IOWR('f', 17, ProcmapQuery)
#define PROCMAP_QUERY_VMA_READABLE 0x01
#define PROCMAP_QUERY_VMA_WRITABLE 0x02

// The mapping of the process that covers Address, as asked before in this request; NULL when it
// was not.
const IopKnownMapping* KnownMapping(PEPROCESS Process, ULONG_PTR Address)
{
    for (int i = 0; i < Known.Count; ++i) {
        const IopKnownMapping& mapping = Known.Mappings[i];
        if (mapping.Process == Process && Address >= mapping.Start && Address < mapping.End) {
            return &mapping;
        }
    }
    return nullptr;
}

// Whether mappings the process can read (or write) cover [Next, End), asked of the system
// mapping by mapping (once a request); STATUS_NOT_SUPPORTED where it cannot be asked.
NTSTATUS QueryMappings(PEPROCESS Process, ULONG_PTR Next, ULONG_PTR End, bool Write)
{
    if (Process->Mappings < 0) {
        return STATUS_NOT_SUPPORTED;
    }
    UINT64 asked = Write ? PROCMAP_QUERY_VMA_WRITABLE : PROCMAP_QUERY_VMA_READABLE;
    while (Next < End) {
        IopKnownMapping queried;
        const IopKnownMapping* mapping = KnownMapping(Process, Next);
        if (mapping == nullptr) {
            ProcmapQuery query = {};
            query.Size = sizeof(query);
            query.QueryAddress = Next;
            if (ioctl(Process->Mappings, PROCMAP_QUERY, &query) != 0) {
                return errno == ENOTTY || errno == EINVAL ? STATUS_NOT_SUPPORTED
                    : errno == ESRCH                       ? STATUS_PROCESS_IS_TERMINATING
                                                           : STATUS_ACCESS_VIOLATION;
            }
            queried = {Process, (ULONG_PTR)query.VmaStart, (ULONG_PTR)query.VmaEnd, query.VmaFlags};
            if (Known.Kept && Known.Count < IOP_KNOWN_MAPPINGS) {
                Known.Mappings[Known.Count++] = queried;
            }
            mapping = &queried;
        }
        if ((mapping->Permissions & asked) == 0) {
            return STATUS_ACCESS_VIOLATION;
        }
        Next = mapping->End;
    }
    return STATUS_SUCCESS;
}

// Every page of the range is mapped readable (or writable) in the process. The memory file
// reaches pages whatever their protection, so this is what keeps the kernel to what the process
// itself may touch.
NTSTATUS CheckUserAccess(PEPROCESS Process, const void* Address, SIZE_T Length, bool Write)
{
    if (Length == 0) {
        return STATUS_SUCCESS;
    }
    std::shared_lock<std::shared_mutex> access;
    if (NTSTATUS reached = ReachUser(Process, Address, Length, &access); reached != STATUS_SUCCESS) {
        return reached;
    }
    ULONG_PTR next = reinterpret_cast<ULONG_PTR>(Address);
    ULONG_PTR end = next + Length;
    NTSTATUS asked = QueryMappings(Process, next, end, Write);
    if (asked != STATUS_NOT_SUPPORTED) {
        return asked;
    }
    int fd = openat(Process->Directory, "maps", O_RDONLY | O_CLOEXEC);
    FILE* maps = fd >= 0 ? fdopen(fd, "r") : nullptr;
    if (maps == nullptr) {
        if (fd >= 0) {
            close(fd);
        }
        return errno == ESRCH ? STATUS_PROCESS_IS_TERMINATING : STATUS_ACCESS_VIOLATION;
    }
    // The mappings are listed in address order; walk them until the range is covered. A
    // process that ended lists none.
    unsigned long start;
    unsigned long stop;
    char permissions[5];
    bool listed = false;
    while (next < end && std::fscanf(maps, "%lx-%lx %4s%*[^\n]", &start, &stop, permissions) == 3) {
        listed = true;
        if (stop <= next) {
            continue;
        }
        if (start > next || permissions[Write ? 1 : 0] != (Write ? 'w' : 'r')) {
            break;
        }
        next = stop;
    }
    std::fclose(maps);
    return next >= end ? STATUS_SUCCESS : listed ? STATUS_ACCESS_VIOLATION : STATUS_PROCESS_IS_TERMINATING;
}

} // namespace

NTSTATUS IopCheckWritableUser(PEPROCESS Process, const void* Address, SIZE_T Length)
{
    return CheckUserAccess(Process, Address, Length, true);
}

bool IopIsUserRange(const void* Address, SIZE_T Length)
{
    ULONG_PTR start = reinterpret_cast<ULONG_PTR>(Address);
    return start + Length >= start && start + Length <= MM_USER_PROBE_ADDRESS;
}

// The memory file reads even pages the process cannot read, so the range is checked first; a
// copy the process sent of it was read by the process itself.
NTSTATUS IopReadUser(PEPROCESS Process, void* Destination, const void* Source, SIZE_T Length)
{
    if (const UCHAR* copy = CarriedBytes(Process, Source, Length)) {
        std::shared_lock<std::shared_mutex> access;
        NTSTATUS reached = ReachUser(Process, Source, Length, &access);
        if (reached == STATUS_SUCCESS) {
            std::memcpy(Destination, copy, Length);
        }
        return reached;
    }
    NTSTATUS status = CheckUserAccess(Process, Source, Length, false);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    auto* local = static_cast<char*>(Destination);
    return MoveUser(Process, Source, Length, [local](int Memory, SIZE_T Done, SIZE_T Piece, off_t Offset) {
        return pread(Memory, local + Done, Piece, Offset);
    });
}

// The memory file writes even pages the process cannot write, so the range is checked first.
NTSTATUS IopWriteUser(PEPROCESS Process, void* Destination, const void* Source, SIZE_T Length)
{
    NTSTATUS status = IopCheckWritableUser(Process, Destination, Length);
    return NT_SUCCESS(status) ? IopWriteCheckedUser(Process, Destination, Source, Length) : status;
}

void IopDropCarried(PEPROCESS Process, const void* Address, SIZE_T Length)
{
    auto address = reinterpret_cast<ULONG_PTR>(Address);
    for (IopCarriedCopy& copy : Carried) {
        if (copy.Process == Process && address < copy.Address + copy.Length && copy.Address < address + Length) {
            copy.Bytes = nullptr;
        }
    }
}

NTSTATUS IopWriteCheckedUser(PEPROCESS Process, void* Destination, const void* Source, SIZE_T Length)
{
    IopDropCarried(Process, Destination, Length);
    auto* local = static_cast<const char*>(Source);
    return MoveUser(Process, Destination, Length, [local](int Memory, SIZE_T Done, SIZE_T Piece, off_t Offset) {
        return pwrite(Memory, local + Done, Piece, Offset);
    });
}

IopCarriedScope::IopCarriedScope(PEPROCESS Process, PVOID Input, ULONG InputLength, PVOID Output,
    ULONG OutputLength, const HYL_IO_CARRIED* Copies)
    : Saved{Carried[0], Carried[1]}, SavedMappings(Known)
{
    Known.Kept = true;
    Known.Count = 0;
    Carried[0] = {Process, reinterpret_cast<ULONG_PTR>(Input), InputLength,
        static_cast<const UCHAR*>(Copies != nullptr ? Copies->Input : nullptr)};
    Carried[1] = {Process, reinterpret_cast<ULONG_PTR>(Output), OutputLength,
        static_cast<const UCHAR*>(Copies != nullptr ? Copies->Output : nullptr)};
}

IopCarriedScope::~IopCarriedScope()
{
    Carried[0] = Saved[0];
    Carried[1] = Saved[1];
    Known = SavedMappings;
}

HYL_PLATFORM_API [[noreturn]] void ExRaiseStatus(NTSTATUS Status) { throw HylRaisedStatus{Status}; }
HYL_PLATFORM_API [[noreturn]] void ExRaiseAccessViolation(void) { ExRaiseStatus(STATUS_ACCESS_VIOLATION); }
HYL_PLATFORM_API [[noreturn]] void ExRaiseDatatypeMisalignment(void) { ExRaiseStatus(STATUS_DATATYPE_MISALIGNMENT); }

// Checks alignment and that the range is user memory; touches nothing, as on Windows.
HYL_PLATFORM_API void ProbeForRead(const volatile void* Address, SIZE_T Length, ULONG Alignment)
{
    IopAssertUserMemoryIrql("ProbeForRead");
    ProbeRange(Address, Length, Alignment);
}

// Checks as ProbeForRead does, then that the requesting process can write every page of it.
HYL_PLATFORM_API void ProbeForWrite(volatile void* Address, SIZE_T Length, ULONG Alignment)
{
    IopAssertUserMemoryIrql("ProbeForWrite");
    ProbeRange(Address, Length, Alignment);
    RaiseUnlessMoved(IopCheckWritableUser(PsGetCurrentProcess(), const_cast<void*>(Address), Length));
}

// Copies from the requesting process's user memory; raises on a bad or kernel-range address.
HYL_PLATFORM_API void CopyFromUser(PVOID Destination, const void* Source, SIZE_T Length)
{
    IopAssertUserMemoryIrql("CopyFromUser");
    RaiseUnlessMoved(IopReadUser(PsGetCurrentProcess(), Destination, Source, Length));
}

// Copies into the requesting process's user memory; raises on a bad or kernel-range address.
HYL_PLATFORM_API void CopyToUser(PVOID Destination, const void* Source, SIZE_T Length)
{
    IopAssertUserMemoryIrql("CopyToUser");
    RaiseUnlessMoved(IopWriteUser(PsGetCurrentProcess(), Destination, Source, Length));
}

HYL_PLATFORM_API void CopyFromMode(PVOID Destination, const void* Source, SIZE_T Length, KPROCESSOR_MODE Mode)
{
    if (Mode == KernelMode) {
        std::memmove(Destination, Source, Length);
    } else {
        CopyFromUser(Destination, Source, Length);
    }
}

HYL_PLATFORM_API void CopyToMode(PVOID Destination, const void* Source, SIZE_T Length, KPROCESSOR_MODE Mode)
{
    if (Mode == KernelMode) {
        std::memmove(Destination, Source, Length);
    } else {
        CopyToUser(Destination, Source, Length);
    }
}

HYL_PLATFORM_API UCHAR ReadUCharFromUser(const UCHAR* Source) { return ReadFromUser(Source); }
HYL_PLATFORM_API USHORT ReadUShortFromUser(const USHORT* Source) { return ReadFromUser(Source); }
HYL_PLATFORM_API ULONG ReadULongFromUser(const ULONG* Source) { return ReadFromUser(Source); }
HYL_PLATFORM_API ULONG64 ReadULonglongFromUser(const ULONG64* Source) { return ReadFromUser(Source); }
HYL_PLATFORM_API void WriteUCharToUser(UCHAR* Destination, UCHAR Value) { WriteToUser(Destination, Value); }
HYL_PLATFORM_API void WriteUShortToUser(USHORT* Destination, USHORT Value) { WriteToUser(Destination, Value); }
HYL_PLATFORM_API void WriteULongToUser(ULONG* Destination, ULONG Value) { WriteToUser(Destination, Value); }
HYL_PLATFORM_API void WriteULonglongToUser(ULONG64* Destination, ULONG64 Value) { WriteToUser(Destination, Value); }

HYL_PLATFORM_API ULONG ReadULongFromMode(const ULONG* Source, KPROCESSOR_MODE Mode)
{
    return ReadFromMode(Source, Mode);
}
HYL_PLATFORM_API ULONG64 ReadULonglongFromMode(const ULONG64* Source, KPROCESSOR_MODE Mode)
{
    return ReadFromMode(Source, Mode);
}
HYL_PLATFORM_API void WriteULongToMode(ULONG* Destination, ULONG Value, KPROCESSOR_MODE Mode)
{
    WriteToMode(Destination, Value, Mode);
}
HYL_PLATFORM_API void WriteULonglongToMode(ULONG64* Destination, ULONG64 Value, KPROCESSOR_MODE Mode)
{
    WriteToMode(Destination, Value, Mode);
}
