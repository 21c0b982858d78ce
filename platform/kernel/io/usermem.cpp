// User memory: the requesting process's memory reached with process_vm_readv/writev (on this
// process's own pid when the kernel runs in-process), probes, raises and the user-mode accessors.
#include <usermode_accessors.h>

#include "iop.h"

#include <sys/uio.h>

#include <cstdio>

namespace {

// Moves Length bytes in pieces as the system call allows; FALSE on any shortfall.
template <typename Transfer>
bool MoveUser(PEPROCESS Process, void* Local, const void* Remote, SIZE_T Length, Transfer transfer)
{
    if (Length == 0) {
        return true;
    }
    if (Process->MemoryPid == 0 || !IopIsUserRange(Remote, Length)) {
        return false;
    }
    auto* local = static_cast<char*>(Local);
    auto remote = reinterpret_cast<ULONG_PTR>(Remote);
    while (Length > 0) {
        SIZE_T piece = Length < 0x40000000 ? Length : 0x40000000;
        iovec localIov = {local, piece};
        iovec remoteIov = {reinterpret_cast<void*>(remote), piece};
        ssize_t moved = transfer(Process->MemoryPid, &localIov, 1, &remoteIov, 1, 0);
        if (moved <= 0) {
            return false;
        }
        local += moved;
        remote += moved;
        Length -= moved;
    }
    return true;
}

void RaiseUnlessMoved(bool Moved)
{
    if (!Moved) {
        ExRaiseStatus(STATUS_ACCESS_VIOLATION);
    }
}

template <typename T> T ReadFromUser(const T* Source)
{
    T value;
    RaiseUnlessMoved(IopReadUser(PsGetCurrentProcess(), &value, Source, sizeof(T)));
    return value;
}

template <typename T> void WriteToUser(T* Destination, T Value)
{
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

} // namespace

bool IopIsWritableUser(PEPROCESS Process, const void* Address, SIZE_T Length)
{
    if (Length == 0) {
        return true;
    }
    if (Process->MemoryPid == 0 || !IopIsUserRange(Address, Length)) {
        return false;
    }
    char path[64];
    std::snprintf(path, sizeof(path), "/proc/%d/maps", Process->MemoryPid);
    FILE* maps = std::fopen(path, "re");
    if (maps == nullptr) {
        return false;
    }
    // The mappings are listed in address order; walk them until the range is covered.
    ULONG_PTR next = reinterpret_cast<ULONG_PTR>(Address);
    ULONG_PTR end = next + Length;
    unsigned long start;
    unsigned long stop;
    char permissions[5];
    while (next < end && std::fscanf(maps, "%lx-%lx %4s%*[^\n]", &start, &stop, permissions) == 3) {
        if (stop <= next) {
            continue;
        }
        if (start > next || permissions[1] != 'w') {
            break;
        }
        next = stop;
    }
    std::fclose(maps);
    return next >= end;
}

bool IopIsUserRange(const void* Address, SIZE_T Length)
{
    ULONG_PTR start = reinterpret_cast<ULONG_PTR>(Address);
    return start + Length >= start && start + Length <= MM_USER_PROBE_ADDRESS;
}

bool IopReadUser(PEPROCESS Process, void* Destination, const void* Source, SIZE_T Length)
{
    return MoveUser(Process, Destination, Source, Length, process_vm_readv);
}

bool IopWriteUser(PEPROCESS Process, void* Destination, const void* Source, SIZE_T Length)
{
    return MoveUser(Process, const_cast<void*>(Source), Destination, Length, process_vm_writev);
}

HYL_PLATFORM_API [[noreturn]] void ExRaiseStatus(NTSTATUS Status) { throw HylRaisedStatus{Status}; }
HYL_PLATFORM_API [[noreturn]] void ExRaiseAccessViolation(void) { ExRaiseStatus(STATUS_ACCESS_VIOLATION); }
HYL_PLATFORM_API [[noreturn]] void ExRaiseDatatypeMisalignment(void) { ExRaiseStatus(STATUS_DATATYPE_MISALIGNMENT); }

// Checks alignment and that the range is user memory; touches nothing, as on Windows.
HYL_PLATFORM_API void ProbeForRead(const volatile void* Address, SIZE_T Length, ULONG Alignment)
{
    ProbeRange(Address, Length, Alignment);
}

// Checks as ProbeForRead does, then that the requesting process can write every page of it.
HYL_PLATFORM_API void ProbeForWrite(volatile void* Address, SIZE_T Length, ULONG Alignment)
{
    ProbeRange(Address, Length, Alignment);
    RaiseUnlessMoved(IopIsWritableUser(PsGetCurrentProcess(), const_cast<void*>(Address), Length));
}

// Copies from the requesting process's user memory; raises on a bad or kernel-range address.
HYL_PLATFORM_API void CopyFromUser(PVOID Destination, const void* Source, SIZE_T Length)
{
    RaiseUnlessMoved(IopReadUser(PsGetCurrentProcess(), Destination, Source, Length));
}

// Copies into the requesting process's user memory; raises on a bad or kernel-range address.
HYL_PLATFORM_API void CopyToUser(PVOID Destination, const void* Source, SIZE_T Length)
{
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
