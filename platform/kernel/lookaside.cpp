// Lookaside lists: free blocks of one size kept for reuse up to the list's depth, with the
// hit and miss counters Windows keeps; every list serves any number of threads.
#include <wdm.h>

#include "private.h"

namespace {

// Free blocks a list keeps at most; the system chooses, callers' depths are ignored.
constexpr USHORT ListDepth = 256;

void CheckLevel(const GENERAL_LOOKASIDE_POOL* L, const char* Routine)
{
#ifndef NDEBUG
    bool paged = (L->Type & PagedPool) != 0;
    HylAssertIrqlAtMost(paged ? APC_LEVEL : DISPATCH_LEVEL, Routine);
#endif
}

// Sets everything but the routines.
void Initialize(GENERAL_LOOKASIDE_POOL* L, bool ExRoutines, POOL_TYPE Type, SIZE_T Size, ULONG Tag)
{
    std::memset(L, 0, sizeof(*L));
    L->Depth = ListDepth;
    L->MaximumDepth = ListDepth;
    L->Type = Type;
    L->Tag = Tag;
    L->Size = (ULONG)std::max<SIZE_T>(Size, sizeof(SINGLE_LIST_ENTRY));
    L->ExRoutines = ExRoutines;
}

PVOID AllocateNew(GENERAL_LOOKASIDE_POOL* L)
{
    if (L->ExRoutines) {
        if (L->AllocateEx != nullptr) {
            return L->AllocateEx(L->Type, L->Size, L->Tag, (PLOOKASIDE_LIST_EX)L);
        }
    } else if (L->Allocate != nullptr) {
        return L->Allocate(L->Type, L->Size, L->Tag);
    }
    return ExAllocatePoolWithTag(L->Type, L->Size, L->Tag);
}

void FreeOld(GENERAL_LOOKASIDE_POOL* L, PVOID Block)
{
    if (L->ExRoutines && L->FreeEx != nullptr) {
        L->FreeEx(Block, (PLOOKASIDE_LIST_EX)L);
    } else if (!L->ExRoutines && L->Free != nullptr) {
        L->Free(Block);
    } else {
        ExFreePool(Block);
    }
}

// A kept block when there is one (a hit), else a new one from the list's routine (a miss).
PVOID AllocateFrom(GENERAL_LOOKASIDE_POOL* L, const char* Routine)
{
    CheckLevel(L, Routine);
    KiAcquireSpinLockRaw(&L->Lock);
    ++L->TotalAllocates;
    PSINGLE_LIST_ENTRY entry = PopEntryList(&L->ListHead);
    if (entry != nullptr) {
        --L->FreeCount;
    } else {
        ++L->AllocateMisses;
    }
    KiReleaseSpinLockRaw(&L->Lock);
    if (entry == nullptr) {
        return AllocateNew(L);
    }
    if (KiPoolFailureInjected(L->Tag)) {
        KiAcquireSpinLockRaw(&L->Lock);
        PushEntryList(&L->ListHead, entry);
        ++L->FreeCount;
        KiReleaseSpinLockRaw(&L->Lock);
        return nullptr;
    }
    return entry;
}

// Keeps the block while the list is below its depth (a hit), else frees it (a miss).
void FreeTo(GENERAL_LOOKASIDE_POOL* L, PVOID Block, const char* Routine)
{
    CheckLevel(L, Routine);
    KiBlockReleased(Block);
    KiAcquireSpinLockRaw(&L->Lock);
    ++L->TotalFrees;
    bool keep = L->FreeCount < L->Depth;
    if (keep) {
        PushEntryList(&L->ListHead, (PSINGLE_LIST_ENTRY)Block);
        ++L->FreeCount;
    } else {
        ++L->FreeMisses;
    }
    KiReleaseSpinLockRaw(&L->Lock);
    if (!keep) {
        FreeOld(L, Block);
    }
}

void Delete(GENERAL_LOOKASIDE_POOL* L, const char* Routine)
{
    CheckLevel(L, Routine);
    KiAcquireSpinLockRaw(&L->Lock);
    PSINGLE_LIST_ENTRY entries = L->ListHead.Next;
    L->ListHead.Next = nullptr;
    L->FreeCount = 0;
    KiReleaseSpinLockRaw(&L->Lock);
    while (entries != nullptr) {
        PSINGLE_LIST_ENTRY next = entries->Next;
        FreeOld(L, entries);
        entries = next;
    }
}

// The older lists: routines without the list, pool type from the kind of list; only
// no-execute non-paged blocks are asked for through the flags.
void InitializeOlder(GENERAL_LOOKASIDE_POOL* L, PALLOCATE_FUNCTION Allocate, PFREE_FUNCTION Free, ULONG Flags,
    SIZE_T Size, ULONG Tag, POOL_TYPE Base, const char* Routine)
{
    if ((Flags & ~POOL_NX_ALLOCATION) != 0) {
        KiNotImplemented(Routine, "lookaside flags other than POOL_NX_ALLOCATION");
    }
    Initialize(L, false, (Flags & POOL_NX_ALLOCATION) && Base == NonPagedPool ? NonPagedPoolNx : Base, Size, Tag);
    CheckLevel(L, Routine);
    L->Allocate = Allocate;
    L->Free = Free;
}

} // namespace

// The extended list: routines that receive the list, any pool type; depth is the system's.
HYL_PLATFORM_API NTSTATUS ExInitializeLookasideListEx(PLOOKASIDE_LIST_EX Lookaside,
    PALLOCATE_FUNCTION_EX Allocate, PFREE_FUNCTION_EX Free, POOL_TYPE PoolType, ULONG Flags, SIZE_T Size,
    ULONG Tag, USHORT Depth)
{
    if (Flags & EX_LOOKASIDE_LIST_EX_FLAGS_RAISE_ON_FAIL) {
        KiNotImplemented(__func__, "EX_LOOKASIDE_LIST_EX_FLAGS_RAISE_ON_FAIL");
        return STATUS_NOT_IMPLEMENTED;
    }
    if ((Flags & ~EX_LOOKASIDE_LIST_EX_FLAGS_FAIL_NO_RAISE) != 0 || Size == 0 || Size > MAXULONG) {
        return STATUS_INVALID_PARAMETER;
    }
    Initialize(&Lookaside->L, true, PoolType, Size, Tag);
    CheckLevel(&Lookaside->L, __func__);
    Lookaside->L.AllocateEx = Allocate;
    Lookaside->L.FreeEx = Free;
    return STATUS_SUCCESS;
}

HYL_PLATFORM_API void ExDeleteLookasideListEx(PLOOKASIDE_LIST_EX Lookaside) { Delete(&Lookaside->L, __func__); }

HYL_PLATFORM_API PVOID ExAllocateFromLookasideListEx(PLOOKASIDE_LIST_EX Lookaside)
{
    return AllocateFrom(&Lookaside->L, __func__);
}

HYL_PLATFORM_API void ExFreeToLookasideListEx(PLOOKASIDE_LIST_EX Lookaside, PVOID Entry)
{
    FreeTo(&Lookaside->L, Entry, __func__);
}

// Non-paged list (NonPagedPoolNx with POOL_NX_ALLOCATION in Flags), usable up to DISPATCH_LEVEL.
HYL_PLATFORM_API void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside,
    PALLOCATE_FUNCTION Allocate, PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth)
{
    InitializeOlder(&Lookaside->L, Allocate, Free, Flags, Size, Tag, NonPagedPool, __func__);
}

HYL_PLATFORM_API void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside)
{
    Delete(&Lookaside->L, __func__);
}

HYL_PLATFORM_API PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside)
{
    return AllocateFrom(&Lookaside->L, __func__);
}

HYL_PLATFORM_API void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry)
{
    FreeTo(&Lookaside->L, Entry, __func__);
}

// Paged list, usable up to APC_LEVEL.
HYL_PLATFORM_API void ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside,
    PALLOCATE_FUNCTION Allocate, PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag, USHORT Depth)
{
    InitializeOlder(&Lookaside->L, Allocate, Free, Flags, Size, Tag, PagedPool, __func__);
}

HYL_PLATFORM_API void ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside) { Delete(&Lookaside->L, __func__); }

HYL_PLATFORM_API PVOID ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside)
{
    return AllocateFrom(&Lookaside->L, __func__);
}

HYL_PLATFORM_API void ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry)
{
    FreeTo(&Lookaside->L, Entry, __func__);
}
