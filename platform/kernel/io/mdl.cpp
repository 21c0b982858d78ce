// Memory descriptor lists. A user range locked with UserMode is read into a page-aligned kernel
// copy, which is what the driver maps; unlocking a range locked for writing writes back only the
// bytes that differ from what was read, so a range that two MDLs overlap keeps what each one
// changed. A range locked for reading is never written back.
#include "iop.h"
#include "../private.h"

#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

#define MDL_POOL_TAG 0x206C644D // 'Mdl '
#define MDL_LOCK_MAGIC 0x6B636F4C

// What a UserMode lock keeps, behind the page array of every MDL we allocate.
struct MdlLock {
    ULONG Magic;
    PUCHAR Copy;     // page-aligned copy of the pages
    PUCHAR Snapshot; // the range as it was read, kept only when it is written back
    SIZE_T Charged;  // the copy's and the snapshot's charge to the process's quota
};

ULONG SpanPages(PMDL Mdl) { return ADDRESS_AND_SIZE_TO_SPAN_PAGES(MmGetMdlVirtualAddress(Mdl), Mdl->ByteCount); }

MdlLock* LockOf(PMDL Mdl)
{
    auto* lock = reinterpret_cast<MdlLock*>(MmGetMdlPfnArray(Mdl) + SpanPages(Mdl));
    if (lock->Magic != MDL_LOCK_MAGIC) {
        HylBugCheck("MEMORY_MANAGEMENT", 0x1A, "MDL %p was not allocated by IoAllocateMdl", (void*)Mdl);
    }
    return lock;
}

// Page numbers of the pages that back the range for devices: this platform's physical
// addresses are the kernel addresses.
void FillPages(PMDL Mdl, PUCHAR Base)
{
    PPFN_NUMBER pages = MmGetMdlPfnArray(Mdl);
    for (ULONG i = 0; i < SpanPages(Mdl); ++i) {
        pages[i] = (reinterpret_cast<ULONG_PTR>(Base) >> PAGE_SHIFT) + i;
    }
}

// Changes are compared in blocks of WRITE_BACK_BLOCK bytes, and a stretch of them ends only
// before WRITE_BACK_GAP_BLOCKS whole equal blocks: output that matches what was there at every
// few bytes (compressed data over zeros) then costs a few large writes, not one per run, and
// the scan a block at a time, not a byte. A gap shorter than 512 bytes is always written with
// the changes around it, one of 575 or more never: shorter than a page, a joined gap lies within
// the pages of the changes on either side, so a page the driver left alone is never written.
#define WRITE_BACK_BLOCK 64
#define WRITE_BACK_GAP_BLOCKS 8

// The first byte at or after From that differs between the copy and the snapshot, or Length.
ULONG NextChanged(const UCHAR* Now, const UCHAR* Then, ULONG From, ULONG Length)
{
    while (From + WRITE_BACK_BLOCK <= Length && std::memcmp(Now + From, Then + From, WRITE_BACK_BLOCK) == 0) {
        From += WRITE_BACK_BLOCK;
    }
    while (From < Length && Now[From] == Then[From]) {
        ++From;
    }
    return From;
}

// Just past the last changed byte of the stretch that starts at the changed byte Start.
ULONG StretchEnd(const UCHAR* Now, const UCHAR* Then, ULONG Start, ULONG Length)
{
    ULONG changed = Start; // a block that holds a change
    ULONG same = 0;
    for (ULONG at = Start + WRITE_BACK_BLOCK; at < Length && same < WRITE_BACK_GAP_BLOCKS; at += WRITE_BACK_BLOCK) {
        ULONG block = Length - at < WRITE_BACK_BLOCK ? Length - at : WRITE_BACK_BLOCK;
        if (std::memcmp(Now + at, Then + at, block) == 0) {
            ++same;
        } else {
            same = 0;
            changed = at;
        }
    }
    ULONG end = Length - changed < WRITE_BACK_BLOCK ? Length : changed + WRITE_BACK_BLOCK;
    while (Now[end - 1] == Then[end - 1]) {
        --end;
    }
    return end;
}

// Writes back what changed since the lock, once the range is found writable: each stretch of
// changes in one write.
void WriteBackChanges(PMDL Mdl, const MdlLock* Lock)
{
    const PUCHAR now = Lock->Copy + Mdl->ByteOffset;
    const PUCHAR then = Lock->Snapshot;
    auto* user = static_cast<PUCHAR>(MmGetMdlVirtualAddress(Mdl));
    ULONG length = Mdl->ByteCount;
    NTSTATUS status = STATUS_SUCCESS;
    bool checked = false;
    ULONG start = NextChanged(now, then, 0, length);
    while (NT_SUCCESS(status) && start < length) {
        ULONG end = StretchEnd(now, then, start, length);
        if (!checked) {
            status = IopCheckWritableUser(Mdl->Process, user, length);
            checked = true;
        }
        if (NT_SUCCESS(status)) {
            status = IopWriteCheckedUser(Mdl->Process, user + start, now + start, end - start);
        }
        start = NextChanged(now, then, end, length);
    }
    if (!NT_SUCCESS(status)) {
        HylLogUserLine(Mdl->Process->UserId, "hyl: MmUnlockPages: could not write back %p+%u of process %p: 0x%08X",
            (void*)user, length, Mdl->Process->ProcessId, (unsigned)status);
    }
}

void ReleaseCopy(MdlLock* Lock, PEPROCESS Process)
{
    std::free(Lock->Copy);
    delete[] Lock->Snapshot;
    Lock->Copy = nullptr;
    Lock->Snapshot = nullptr;
    IopReturnQuota(Process, Lock->Charged);
    Lock->Charged = 0;
}

// Reads the user range of the current process into a new kernel copy; a range to be written
// must be writable. All the lock holds is charged: the copy's pages, and for a write lock the
// snapshot beside them, so a user's locks never hold more of the host than its quota.
void LockUserRange(PMDL Mdl, LOCK_OPERATION Operation)
{
    PVOID address = MmGetMdlVirtualAddress(Mdl);
    if (!IopIsUserRange(address, Mdl->ByteCount)) {
        ExRaiseAccessViolation();
    }
    if (Operation != IoReadAccess) {
        NTSTATUS writable = IopCheckWritableUser(PsGetCurrentProcess(), address, Mdl->ByteCount);
        if (!NT_SUCCESS(writable)) {
            ExRaiseStatus(writable);
        }
    }
    MdlLock* lock = LockOf(Mdl);
    PEPROCESS process = PsGetCurrentProcess();
    SIZE_T span = static_cast<SIZE_T>(SpanPages(Mdl)) * PAGE_SIZE;
    SIZE_T copy = span > 0 ? span : PAGE_SIZE;
    SIZE_T snapshot = Operation == IoReadAccess ? 0 : Mdl->ByteCount > 0 ? Mdl->ByteCount : 1;
    NTSTATUS status = IopChargeQuota(process, copy + snapshot); // before the caller's length costs anything
    if (!NT_SUCCESS(status)) {
        ExRaiseStatus(status);
    }
    lock->Charged = copy + snapshot;
    lock->Copy = static_cast<PUCHAR>(std::aligned_alloc(PAGE_SIZE, copy));
    if (snapshot > 0) {
        lock->Snapshot = new (std::nothrow) UCHAR[snapshot];
    }
    if (lock->Copy == nullptr || (snapshot > 0 && lock->Snapshot == nullptr)) {
        ReleaseCopy(lock, process);
        ExRaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    }
    PUCHAR data = lock->Copy + Mdl->ByteOffset;
    status = IopReadUser(process, data, address, Mdl->ByteCount);
    if (!NT_SUCCESS(status)) {
        ReleaseCopy(lock, process);
        ExRaiseStatus(status);
    }
    std::memset(lock->Copy, 0, Mdl->ByteOffset);
    std::memset(data + Mdl->ByteCount, 0, span > 0 ? span - Mdl->ByteOffset - Mdl->ByteCount : 0);
    if (lock->Snapshot != nullptr) {
        std::memcpy(lock->Snapshot, data, Mdl->ByteCount);
    }
    ObReferenceObject(process);
    Mdl->Process = process;
    Mdl->MappedSystemVa = data;
    FillPages(Mdl, lock->Copy);
}

// A kernel range whose pages are not all mapped cannot be locked.
void CheckKernelRange(PMDL Mdl)
{
    ULONG pages = SpanPages(Mdl);
    if (pages == 0) {
        return;
    }
    if (!KiPagesMapped(Mdl->StartVa, pages)) {
        ExRaiseAccessViolation();
    }
}

} // namespace

// Allocates an MDL for the range, optionally the Irp's own (or chained behind it).
HYL_PLATFORM_API PMDL IoAllocateMdl(PVOID VirtualAddress, ULONG Length, BOOLEAN SecondaryBuffer,
    BOOLEAN ChargeQuota, PIRP Irp)
{
    if (Length > MAXULONG - PAGE_SIZE) {
        return nullptr;
    }
    ULONG pages = ADDRESS_AND_SIZE_TO_SPAN_PAGES(VirtualAddress, Length);
    SIZE_T size = sizeof(MDL) + static_cast<SIZE_T>(pages) * sizeof(PFN_NUMBER);
    auto* mdl = static_cast<PMDL>(ExAllocatePoolWithTag(NonPagedPoolNx, size + sizeof(MdlLock), MDL_POOL_TAG));
    if (mdl == nullptr) {
        return nullptr;
    }
    std::memset(mdl, 0, size + sizeof(MdlLock));
    mdl->Size = static_cast<CSHORT>(size < 0x7FFF ? size : 0x7FFF);
    mdl->StartVa = PAGE_ALIGN(VirtualAddress);
    mdl->ByteOffset = BYTE_OFFSET(VirtualAddress);
    mdl->ByteCount = Length;
    reinterpret_cast<MdlLock*>(MmGetMdlPfnArray(mdl) + pages)->Magic = MDL_LOCK_MAGIC;
    if (Irp != nullptr) {
        if (!SecondaryBuffer) {
            Irp->MdlAddress = mdl;
        } else {
            PMDL* tail = &Irp->MdlAddress;
            while (*tail != nullptr) {
                tail = &(*tail)->Next;
            }
            *tail = mdl;
        }
    }
    return mdl;
}

HYL_PLATFORM_API void IoFreeMdl(PMDL Mdl)
{
    if ((Mdl->MdlFlags & MDL_PAGES_LOCKED) != 0) {
        HylBugCheck("MEMORY_MANAGEMENT", 0x1A, "IoFreeMdl of MDL %p whose pages are still locked", (void*)Mdl);
    }
    ExFreePoolWithTag(Mdl, MDL_POOL_TAG);
}

HYL_PLATFORM_API void MmProbeAndLockPages(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
    LOCK_OPERATION Operation)
{
    PMDL mdl = MemoryDescriptorList;
    if ((mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL)) != 0) {
        HylBugCheck("MEMORY_MANAGEMENT", 0x1A, "MmProbeAndLockPages of MDL %p that is locked or built", (void*)mdl);
    }
    if (AccessMode == UserMode) {
        IopAssertUserMemoryIrql("MmProbeAndLockPages of user memory");
        LockUserRange(mdl, Operation);
    } else {
        CheckKernelRange(mdl);
        mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
        FillPages(mdl, static_cast<PUCHAR>(mdl->StartVa));
    }
    mdl->MdlFlags |= MDL_PAGES_LOCKED;
    if (Operation != IoReadAccess) {
        mdl->MdlFlags |= MDL_WRITE_OPERATION;
    }
}

// Unlocks the range; a user range locked for writing gets back every byte the kernel changed in
// its copy.
HYL_PLATFORM_API void MmUnlockPages(PMDL MemoryDescriptorList)
{
    PMDL mdl = MemoryDescriptorList;
    if ((mdl->MdlFlags & MDL_PAGES_LOCKED) == 0) {
        HylBugCheck("MEMORY_MANAGEMENT", 0x1A, "MmUnlockPages of MDL %p that is not locked", (void*)mdl);
    }
    MdlLock* lock = LockOf(mdl);
    if (lock->Copy != nullptr) {
        if (lock->Snapshot != nullptr) {
            WriteBackChanges(mdl, lock);
        }
        ReleaseCopy(lock, mdl->Process);
        ObDereferenceObject(mdl->Process);
        mdl->Process = nullptr;
    }
    mdl->MappedSystemVa = nullptr;
    mdl->MdlFlags &= ~(MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA | MDL_WRITE_OPERATION);
}

HYL_PLATFORM_API void MmBuildMdlForNonPagedPool(PMDL MemoryDescriptorList)
{
    PMDL mdl = MemoryDescriptorList;
    mdl->MappedSystemVa = MmGetMdlVirtualAddress(mdl);
    mdl->MdlFlags |= MDL_SOURCE_IS_NONPAGED_POOL;
    FillPages(mdl, static_cast<PUCHAR>(mdl->StartVa));
}

// Maps a locked range into kernel space; mapping into user space is not supported.
HYL_PLATFORM_API PVOID MmMapLockedPagesSpecifyCache(PMDL MemoryDescriptorList, KPROCESSOR_MODE AccessMode,
    MEMORY_CACHING_TYPE CacheType, PVOID RequestedAddress, ULONG BugCheckOnFailure, ULONG Priority)
{
    PMDL mdl = MemoryDescriptorList;
    if (AccessMode != KernelMode || RequestedAddress != nullptr) {
        std::fprintf(stderr, "hyl: MmMapLockedPagesSpecifyCache: only kernel mappings are supported\n");
        return nullptr;
    }
    if ((mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL) != 0) {
        return mdl->MappedSystemVa;
    }
    if ((mdl->MdlFlags & MDL_PAGES_LOCKED) == 0) {
        HylBugCheck("MEMORY_MANAGEMENT", 0x1A, "mapping MDL %p whose pages are not locked", (void*)mdl);
    }
    mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
    return mdl->MappedSystemVa;
}

HYL_PLATFORM_API void MmUnmapLockedPages(PVOID BaseAddress, PMDL MemoryDescriptorList)
{
    MemoryDescriptorList->MdlFlags &= ~MDL_MAPPED_TO_SYSTEM_VA;
}

// The MDL's kernel mapping, made now if it has none.
HYL_PLATFORM_API PVOID MmGetSystemAddressForMdlSafe(PMDL Mdl, ULONG Priority)
{
    if ((Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) != 0) {
        return Mdl->MappedSystemVa;
    }
    return MmMapLockedPagesSpecifyCache(Mdl, KernelMode, MmCached, nullptr, FALSE, Priority);
}
