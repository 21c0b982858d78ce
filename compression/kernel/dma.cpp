// DMA memory: contiguous blocks, the bounce and window lists the accelerator reads, the lists
// of a session's request slots, and the windows that lock pieces of a caller's buffer.
#include "cfhyl.h"

namespace {

// Clearing the pointer makes a second call on the same field a no-op, so the list frees can run
// over a list that was only partly built.
VOID CfDmaFree(_Inout_ PVOID* Address)
{
    if (*Address != NULL) {
        MmFreeContiguousMemory(*Address);
        *Address = NULL;
    }
}

// The parts every list has: the record, its flat buffers and its metadata block.
CfBufferList* CfListCreate(ULONG Count, ULONG FlatSize, ULONG MetadataSize)
{
    // The record starts zeroed, so every pointer not yet set is NULL when CfBounceListFree cleans
    // up after a failure below.
    CfBufferList* list = (CfBufferList*)CfAllocateZeroed(sizeof(CfBufferList), CF_LIST_TAG);
    if (list == NULL) {
        return NULL;
    }
    list->head.NumBuffers = Count;
    // The second allocation is tried only after the first succeeded. CfDmaAllocate leaves NULL
    // behind on failure, so the free releases just what exists.
    if (CfDmaAllocate((PVOID*)&list->head.Buffers, FlatSize) != 0 ||
        CfDmaAllocate(&list->head.PrivateMetadata, MetadataSize) != 0) {
        CfBounceListFree(list);
        return NULL;
    }
    return list;
}

// What the session's lists are sized from: the metadata of a window list and of a bounce list.
INT CfQueryMetadataSizes(PULONG WindowMetadata, PULONG BounceMetadata)
{
    // The picked instance is held across both queries and released whether or not they succeed;
    // the second query is skipped when the first fails.
    CfInstance* instance = CfInstancePickLeastLoaded();
    if (instance == NULL) {
        return ACCEL_STATUS_FAIL;
    }
    INT status = AcceleratorCompressionQuery(instance->instance, CF_WINDOW_BUFFERS, WindowMetadata);
    if (status == ACCEL_STATUS_SUCCESS) {
        status = AcceleratorCompressionQuery(instance->instance, 1, BounceMetadata);
    }
    CfInstanceRelease(instance);
    return status;
}

// Tells whether the session's chunk size qualifies for a group of bounce lists from the pool.
// CfSessionAllocateDma asks before taking a group and CfSessionFreeDma before returning one, so a
// change here affects both ends. Whole-buffer sessions are excluded because they use no bounce
// lists.
BOOLEAN CfSessionMayBorrow(const CfSession* Session)
{
    LONG chunk = (LONG)Session->setup.params.hwBufferSize;
    return chunk <= CF_LARGEST_BORROWED_CHUNK && (ULONG)chunk != CF_WHOLE_BUFFER && CfPreAllocatedMemorySessions > 0;
}

} // namespace

// Returns 0, or ACCEL_STATUS_NO_MEMORY with *Address set to NULL. Callers release the block
// through CfDmaFree.
INT CfDmaAllocate(PVOID* Address, ULONG Size)
{
    PHYSICAL_ADDRESS lowest;
    PHYSICAL_ADDRESS highest;
    PHYSICAL_ADDRESS boundary;
    lowest.QuadPart = 0;
    // All bits set means no upper limit on the physical address, and the zero boundary below means
    // the block may cross any boundary.
    highest.QuadPart = -1;
    boundary.QuadPart = 0;
    *Address = MmAllocateContiguousNodeMemory(Size, lowest, highest, boundary, PAGE_READWRITE, 0);
    return *Address != NULL ? 0 : ACCEL_STATUS_NO_MEMORY;
}

// Builds a list with one flat buffer over its own contiguous block. The block is contiguous, so a
// single physical address describes all of it to the accelerator, while the processor reaches the
// same bytes through head.DataAddress.
CfBufferList* CfBounceListCreate(ULONG DataSize, ULONG MetadataSize)
{
    CfBufferList* list = CfListCreate(1, sizeof(ACCEL_FLAT_BUFFER), MetadataSize);
    if (list == NULL) {
        return NULL;
    }
    // Must be set before the offer, which caps the room at dataLength: the zeroed record would
    // otherwise give a buffer length of 0.
    list->dataLength = DataSize;
    CfBounceListOffer(list, DataSize);
    if (CfDmaAllocate(&list->head.DataAddress, DataSize) != 0) {
        CfBounceListFree(list);
        return NULL;
    }
    list->head.Buffers[0].Buffer = (PUCHAR)MmGetPhysicalAddress(list->head.DataAddress).QuadPart;
    if (list->head.Buffers[0].Buffer == NULL) {
        CfBounceListFree(list);
        return NULL;
    }
    *(ULONG64*)list->head.PrivateMetadata = CF_FRESH_METADATA;
    return list;
}

// Limits how much of the block the accelerator may fill, without ever exceeding the block. With a
// dataLength of 73792, a Room of 50000 offers 50000 and a Room of 90000 offers 73792. dataLength
// itself stays unchanged, because CfBounceListFree returns quota by it.
VOID CfBounceListOffer(CfBufferList* List, ULONG Room)
{
    ULONG room = Room < List->dataLength ? Room : List->dataLength;
    List->head.Buffers[0].Length = room;
    List->head.TotalLength = room;
}

// A window list gets flat buffers and metadata but no data block, so it must be freed with
// CfWindowListFree.
CfBufferList* CfWindowListCreate(ULONG MetadataSize)
{
    return CfListCreate(CF_WINDOW_BUFFERS, CF_WINDOW_BUFFERS * sizeof(ACCEL_FLAT_BUFFER), MetadataSize);
}

// Builds a bounce list that also has an MDL over its block. For a user-mode request the block is
// charged to the calling process, so this must run in that process's context. Returns NULL on any
// failure, with charge and reference undone.
CfBufferList* CfStagingListCreate(CfRequest* Request, ULONG DataSize)
{
    PAGED_CODE();

    ULONG metadata = 0;
    if (AcceleratorCompressionQuery(Request->instance, 1, &metadata) != ACCEL_STATUS_SUCCESS) {
        return NULL;
    }
    PEPROCESS process = NULL;
    if (Request->processorMode == UserMode) {
        process = PsGetCurrentProcess();
        if (!NT_SUCCESS(PsChargeProcessNonPagedPoolQuota(process, DataSize))) {
            return NULL;
        }
        // The request may outlive its caller: a late completion frees the list.
        ObReferenceObject(process);
    }
    CfBufferList* list = CfBounceListCreate(DataSize, metadata);
    // The list does not know the process yet, so the charge and the reference are undone by hand
    // here. Once chargedProcess is set, CfBounceListFree does both.
    if (list == NULL) {
        if (process != NULL) {
            PsReturnProcessNonPagedPoolQuota(process, DataSize);
            ObDereferenceObject(process);
        }
        return NULL;
    }
    list->chargedProcess = process;
    list->mdl = IoAllocateMdl(list->head.DataAddress, DataSize, FALSE, FALSE, NULL);
    if (list->mdl == NULL) {
        CfBounceListFree(list);
        return NULL;
    }
    MmBuildMdlForNonPagedPool(list->mdl);
    return list;
}

// Frees a list in any state of construction, and accepts NULL. The MDL goes before the memory it
// describes, and the quota is returned by dataLength, which must therefore still be the size that
// was charged.
VOID CfBounceListFree(CfBufferList* List)
{
    if (List == NULL) {
        return;
    }
    if (List->mdl != NULL) {
        IoFreeMdl(List->mdl);
        List->mdl = NULL;
    }
    if (List->chargedProcess != NULL) {
        PsReturnProcessNonPagedPoolQuota(List->chargedProcess, List->dataLength);
        ObDereferenceObject(List->chargedProcess);
        List->chargedProcess = NULL;
    }
    CfDmaFree(&List->head.DataAddress);
    CfDmaFree(&List->head.PrivateMetadata);
    CfDmaFree((PVOID*)&List->head.Buffers);
    CfFreeZeroed(List, sizeof(CfBufferList), CF_LIST_TAG);
}

VOID CfWindowListFree(CfBufferList* List)
{
    // A window list owns no data block: the data address a mapping left names the caller's
    // memory. The bounce list's free skips what is missing.
    if (List != NULL) {
        List->head.DataAddress = NULL;
    }
    CfBounceListFree(List);
}

BOOLEAN CfChunkSizeValid(ULONG ChunkSize)
{
    return ChunkSize == CF_WHOLE_BUFFER || (ChunkSize >= CF_SMALLEST_CHUNK && ChunkSize <= CF_LARGEST_CHUNK);
}

// Room for a chunk that grows instead of shrinking: one eighth more plus 64 bytes. A chunk of
// 65536 gives 73728 + 64 = 73792.
LONG CfBounceSize(LONG ChunkSize)
{
    return ChunkSize * 9 / 8 + 64;
}

// Gives each slot its two window lists and, where needed, a bounce list. A failure returns at once
// and leaves the lists built so far in the slots, where CfSessionFreeDma finds them.
INT CfSessionAllocateDma(CfSession* Session)
{
    PAGED_CODE();

    ULONG windowMetadata = 0;
    ULONG bounceMetadata = 0;
    INT status = CfQueryMetadataSizes(&windowMetadata, &bounceMetadata);
    if (status != ACCEL_STATUS_SUCCESS) {
        return status;
    }
    ULONG chunk = Session->setup.params.hwBufferSize;
    BOOLEAN borrowed = CfSessionMayBorrow(Session) && CfPoolTakeGroup(Session);
    // Bounce lists are built here only for a chunked session that got no group from the pool.
    BOOLEAN ownBounce = !borrowed && chunk != CF_WHOLE_BUFFER;
    for (ULONG i = 0; i < CF_MAX_JOBS; i++) {
        CfRequestSlot* slot = &Session->slots[i];
        slot->sourceList = CfWindowListCreate(windowMetadata);
        slot->destinationList = CfWindowListCreate(windowMetadata);
        if (slot->sourceList == NULL || slot->destinationList == NULL) {
            return ACCEL_STATUS_NO_MEMORY;
        }
        if (ownBounce) {
            slot->bounceList = CfBounceListCreate((ULONG)CfBounceSize((LONG)chunk), bounceMetadata);
            if (slot->bounceList == NULL) {
                return ACCEL_STATUS_NO_MEMORY;
            }
        }
    }
    ExInitializeFastMutex(&Session->groupMutex);
    return 0;
}

INT CfSessionFreeDma(CfSession* Session)
{
    PAGED_CODE();

    // A returned group takes its lists back from the slots.
    if (CfSessionMayBorrow(Session)) {
        CfPoolReturnGroup(Session);
    }
    for (ULONG i = 0; i < CF_MAX_JOBS; i++) {
        CfRequestSlot* slot = &Session->slots[i];
        CfWindowListFree(slot->sourceList);
        CfWindowListFree(slot->destinationList);
        slot->sourceList = NULL;
        slot->destinationList = NULL;
        // A negative poolIndex marks a bounce list that belongs to the slot itself; other bounce
        // lists are not freed here.
        if (slot->poolIndex < 0) {
            CfBounceListFree(slot->bounceList);
            slot->bounceList = NULL;
        }
    }
    return 0;
}

// Locks one window of the caller's buffer and, with Map set, maps it into system space. Returns 0
// or -1; after any failure the window holds neither an MDL nor a lock.
INT CfWindowLock(ULONG Index, CfBufferWindow* Windows, KPROCESSOR_MODE Mode, LOCK_OPERATION Operation, UCHAR Map)
{
    PAGED_CODE();

    CfBufferWindow* window = &Windows[Index];
    window->mdl = IoAllocateMdl(window->callerAddress, window->length, FALSE, FALSE, NULL);
    if (window->mdl == NULL) {
        return -1;
    }
    __try {
        // Reports a bad address or a refused access by raising an exception, so it has to stay
        // inside the __try. The handler frees an MDL that has no locked pages.
        MmProbeAndLockPages(window->mdl, Mode, Operation);
    }
    __except (EXCEPTION_EXECUTE_HANDLER) {
        IoFreeMdl(window->mdl);
        window->mdl = NULL;
        window->locked = 0;
        return -1;
    }
    window->locked = 1;
    if (Map && CfWindowMap(Index, Windows) != 0) {
        CfWindowUnlock(window);
        return -1;
    }
    return 0;
}

// Needs a locked window. An existing system mapping is reused, so repeated calls are harmless. A
// failure leaves the window locked, and undoing that is up to the caller.
INT CfWindowMap(ULONG Index, CfBufferWindow* Windows)
{
    CfBufferWindow* window = &Windows[Index];
    if (!window->locked) {
        return -1;
    }
    PMDL mdl = window->mdl;
    if (mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA) {
        window->systemAddress = mdl->MappedSystemVa;
    } else {
        // The FALSE argument makes a shortage of system addresses return NULL instead of stopping
        // the system.
        window->systemAddress = MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, NULL, FALSE,
            HighPagePriority | MdlMappingNoExecute);
    }
    return window->systemAddress != NULL ? 0 : -1;
}

// Does nothing for a window that is not locked, so it may be called twice. Unlocking also removes
// the system mapping, which is why systemAddress is cleared with it.
INT CfWindowUnlock(CfBufferWindow* Window)
{
    if (Window->mdl != NULL && Window->locked) {
        MmUnlockPages(Window->mdl);
        IoFreeMdl(Window->mdl);
        Window->mdl = NULL;
        Window->locked = 0;
        Window->systemAddress = NULL;
    }
    return 0;
}

// Sets the header cursor before any output is placed. With destination windows, the first must be
// locked and mapped here, since the cursor is an address inside its mapping; without windows the
// cursor starts at the destination address.
BOOLEAN CfStartDestination(CfRequest* Request)
{
    PAGED_CODE();

    PUCHAR start = Request->destinationAddress;
    if (Request->destinationWindowCount != 0) {
        if (CfWindowLock(0, Request->destinationWindows, (KPROCESSOR_MODE)Request->processorMode, IoWriteAccess, 1)
            != 0) {
            Request->windowFailed = 1;
            return FALSE;
        }
        WriteRelease((LONG volatile*)&Request->nextDestinationWindow, 1);
        start = (PUCHAR)Request->destinationWindows[0].systemAddress;
    }
    Request->headerCursor = start;
    return TRUE;
}

// Locks and maps, in order, each window that starts before End. With offsets 0, 100 and 200 and an
// End of 150, it locks the window at 100 and stops at 200. On failure the windows already locked
// stay locked.
BOOLEAN CfCoverDestination(CfRequest* Request, ULONG64 End)
{
    PAGED_CODE();

    CfBufferWindow* windows = Request->destinationWindows;
    for (;;) {
        ULONG next = Request->nextDestinationWindow;
        if (next >= Request->destinationWindowCount || (ULONG64)windows[next].offset >= End) {
            return TRUE;
        }
        if (CfWindowLock(next, windows, (KPROCESSOR_MODE)Request->processorMode, IoWriteAccess, 1) != 0) {
            Request->windowFailed = 1;
            return FALSE;
        }
        // The completions use only windows below the next one to lock.
        WriteRelease((LONG volatile*)&Request->nextDestinationWindow, (LONG)(next + 1));
    }
}

// Unlocks the windows the output has moved past and keeps the current one. Released is the
// caller's running count: with 1 released and window 3 current, windows 1 and 2 go and the count
// becomes 3.
VOID CfReleasePlacedWindows(CfRequest* Request, PULONG Released)
{
    PAGED_CODE();

    // Pairs with the release write in CfNextDestinationWindow, so the writes into the earlier
    // windows are finished before those are unlocked.
    ULONG current = (ULONG)ReadAcquire((LONG const volatile*)&Request->currentDestinationWindow);
    while (*Released < current) {
        CfWindowUnlock(&Request->destinationWindows[(*Released)++]);
    }
}
