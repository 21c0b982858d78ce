// Per-process handle tables: a root page of 512 entries, 511 level-2 pages under it and
// 511 level-3 tables of 511 pages each; a PYM_HANDLE encodes where its entry lives.
#include "handletable.h"

#include <immintrin.h>

#include "pymprov.h"

#define PYM_HANDLE_INDEX_BITS 9
#define PYM_HANDLE_FIELD_MASK 0x1FFU
#define PYM_HANDLE_PAGE_SHIFT 9
#define PYM_HANDLE_LEVEL3_SHIFT 18

// Where a handle value says its entry lives.
typedef struct _PYM_HANDLE_LOCATION {
    PPYM_HANDLE_TABLE Page;
    PPYM_HANDLE_TABLE Level3;  // the level-3 table holding the page, or none
    ULONG Level3Slot;
    ULONG PageSlot;            // slot of the page in the root (level-3 none) or in Level3
    ULONG Index;
} PYM_HANDLE_LOCATION;

// Processes' tables are kept in shards by process id, each with its own lock and list: every
// operation names one process, so requests of different processes do not queue for one lock.
#define PYM_HANDLE_SHARDS 16

typedef struct _PYM_HANDLE_SHARD {
    FAST_MUTEX Lock;
    PPYM_PROCESS_NODE ProcessList; // none once the tables are shut down
} PYM_HANDLE_SHARD, *PPYM_HANDLE_SHARD;

static PYM_HANDLE_SHARD HandleShards[PYM_HANDLE_SHARDS];
static FAST_MUTEX CleanupThreadsLock;

// Consecutive ids, and ids in steps of four, spread over all shards.
static PPYM_HANDLE_SHARD HandleShardOf(_In_ ULONG ProcessId)
{
    return &HandleShards[(ProcessId * 0x9E3779B1U) >> 28];
}
static_assert(PYM_HANDLE_SHARDS == 1 << (32 - 28));

// A clean-up thread, waited for through its object: the object is signalled only once the
// thread has left the driver's code, which an event the thread sets itself cannot tell.
typedef struct _PYM_CLEANUP_THREAD {
    PETHREAD Thread;
    struct _PYM_CLEANUP_THREAD* Next;
} PYM_CLEANUP_THREAD, *PPYM_CLEANUP_THREAD;

static PPYM_CLEANUP_THREAD CleanupThreads; // under CleanupThreadsLock

static PPYM_HANDLE_TABLE HandleTableAllocatePage(LONG FreeCount)
{
    PPYM_HANDLE_TABLE page = (PPYM_HANDLE_TABLE)PoolAllocateZeroed(sizeof(PYM_HANDLE_TABLE), NonPagedPoolNx);
    if (page != NULL) {
        page->FreeCount = FreeCount;
    }
    return page;
}

static VOID LowerHint(_Inout_ PULONG Hint, _In_ ULONG Value)
{
    if (Value < *Hint) {
        *Hint = Value;
    }
}

// Takes the first level-2 page of Owner with room, from its hint on, making one in the
// first empty slot; STATUS_NO_MORE_ENTRIES when all 511 slots hold full pages.
static NTSTATUS HandleTableTakeLevel2Page(_Inout_ PPYM_HANDLE_TABLE Owner, _Out_ PPYM_HANDLE_TABLE* Page,
    _Out_ PULONG Slot)
{
    for (ULONG slot = Owner->Level2Hint; slot < PYM_HANDLE_TABLE_SLOTS; slot++) {
        PPYM_HANDLE_TABLE page = Owner->Level2[slot];
        if (page == NULL) {
            page = HandleTableAllocatePage(PYM_HANDLE_TABLE_ENTRIES);
            if (page == NULL) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            Owner->Level2[slot] = page;
        }
        if (page->FreeCount > 0) {
            Owner->Level2Hint = slot;
            *Page = page;
            *Slot = slot;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NO_MORE_ENTRIES;
}

// Reserves one entry in the first level-3 table with room and takes a page inside it.
static NTSTATUS HandleTableTakeLevel3Page(_Inout_ PPYM_HANDLE_TABLE Root, _Out_ PPYM_HANDLE_TABLE* Page,
    _Out_ PULONG Base)
{
    for (ULONG level3Slot = Root->Level3Hint; level3Slot < PYM_HANDLE_TABLE_SLOTS; level3Slot++) {
        PPYM_HANDLE_TABLE level3 = Root->Level3[level3Slot];
        if (level3 == NULL) {
            level3 = HandleTableAllocatePage(PYM_HANDLE_LEVEL3_CAPACITY);
            if (level3 == NULL) {
                return STATUS_INSUFFICIENT_RESOURCES;
            }
            Root->Level3[level3Slot] = level3;
        }
        if (level3->FreeCount <= 0) {
            continue;
        }
        level3->FreeCount--;
        Root->Level3Hint = level3Slot;
        ULONG pageSlot;
        NTSTATUS status = HandleTableTakeLevel2Page(level3, Page, &pageSlot);
        if (!NT_SUCCESS(status)) {
            level3->FreeCount++;
            return status;
        }
        *Base = ((level3Slot + 1) << PYM_HANDLE_LEVEL3_SHIFT) | (pageSlot << PYM_HANDLE_PAGE_SHIFT);
        return STATUS_SUCCESS;
    }
    return STATUS_NO_MORE_ENTRIES;
}

static PYM_HANDLE HandleTableAllocateEntry(_Inout_ PPYM_HANDLE_TABLE Root, _In_ ULONG ProcessId,
    _Out_ PPYM_HANDLE_ENTRY* Entry)
{
    PPYM_HANDLE_TABLE page = Root;
    ULONG base = 0;

    if (Root->FreeCount <= 0) {
        ULONG slot;
        NTSTATUS status = HandleTableTakeLevel2Page(Root, &page, &slot);
        if (NT_SUCCESS(status)) {
            base = (slot + 1) << PYM_HANDLE_PAGE_SHIFT;
        } else if (status == STATUS_NO_MORE_ENTRIES) {
            status = HandleTableTakeLevel3Page(Root, &page, &base);
        }
        if (!NT_SUCCESS(status)) {
            return PYM_INVALID_HANDLE;
        }
    }

    ULONG index = page->EntryHint < PYM_HANDLE_TABLE_ENTRIES ? page->EntryHint : 0;
    while (page->Entries[index].InUse) {
        index = (index + 1) % PYM_HANDLE_TABLE_ENTRIES;
    }
    page->FreeCount--;
    page->EntryHint = index + 1;
    *Entry = &page->Entries[index];
    return ((PYM_HANDLE)ProcessId << 32) | (base + index);
}

// Decodes a handle into its page; none when the value names no existing page.
static BOOLEAN HandleTableLocate(_In_ PPYM_HANDLE_TABLE Root, _In_ PYM_HANDLE Handle,
    _Out_ PYM_HANDLE_LOCATION* Location)
{
    ULONG low = (ULONG)Handle;
    ULONG level3Number = (low >> PYM_HANDLE_LEVEL3_SHIFT) & PYM_HANDLE_FIELD_MASK;
    ULONG pageNumber = (low >> PYM_HANDLE_PAGE_SHIFT) & PYM_HANDLE_FIELD_MASK;

    RtlZeroMemory(Location, sizeof(*Location));
    if (level3Number > 0) {
        Location->Level3Slot = level3Number - 1;
        Location->Level3 = Root->Level3[Location->Level3Slot];
        if (Location->Level3 == NULL || pageNumber >= PYM_HANDLE_TABLE_SLOTS) {
            return FALSE;
        }
        Location->PageSlot = pageNumber;
        Location->Page = Location->Level3->Level2[pageNumber];
        Location->Index = low & PYM_HANDLE_FIELD_MASK;
    } else if (pageNumber > 0) {
        Location->PageSlot = pageNumber;
        Location->Page = Root->Level2[pageNumber - 1];
        Location->Index = low & PYM_HANDLE_FIELD_MASK;
    } else {
        Location->Page = Root;
        Location->Index = low;
    }
    return Location->Page != NULL && Location->Index < PYM_HANDLE_TABLE_ENTRIES;
}

static PPYM_HANDLE_ENTRY HandleTableFindEntry(_In_ PPYM_HANDLE_TABLE Root, _In_ PYM_HANDLE Handle)
{
    PYM_HANDLE_LOCATION location;
    if (!HandleTableLocate(Root, Handle, &location)) {
        return NULL;
    }
    PPYM_HANDLE_ENTRY entry = &location.Page->Entries[location.Index];
    if (!entry->InUse || entry->Handle != Handle) {
        return NULL;
    }
    // The checks above must hold before the entry's contents steer anything.
    _mm_lfence();
    return entry;
}

// Called with the lock held: the entry can be given out again from here on.
static VOID HandleTableFreeEntry(_Inout_ PPYM_HANDLE_TABLE Root, _Inout_ PPYM_HANDLE_ENTRY Entry)
{
    PYM_HANDLE_LOCATION location;
    HandleTableLocate(Root, Entry->Handle, &location);
    RtlZeroMemory(Entry, sizeof(*Entry));

    LowerHint(&location.Page->EntryHint, location.Index);
    location.Page->FreeCount++;
    if (location.Level3 != NULL) {
        LowerHint(&Root->Level3Hint, location.Level3Slot);
        LowerHint(&location.Level3->Level2Hint, location.PageSlot);
        location.Level3->FreeCount++;
    } else if (location.PageSlot > 0) {
        LowerHint(&Root->Level2Hint, location.PageSlot - 1);
    }
}

static PPYM_PROCESS_NODE HandleFindNode(_In_ PPYM_HANDLE_SHARD Shard, _In_ ULONG ProcessId)
{
    for (PPYM_PROCESS_NODE node = Shard->ProcessList; node != NULL; node = node->Next) {
        if (node->ProcessId == ProcessId && node->Table != NULL) {
            return node;
        }
    }
    return NULL;
}

// Called with the shard's lock held: the process's node, made (with its root) when missing.
static PPYM_PROCESS_NODE HandleTakeNode(_In_ PPYM_HANDLE_SHARD Shard, _In_ ULONG ProcessId)
{
    if (Shard->ProcessList == NULL) {
        return NULL;
    }
    PPYM_PROCESS_NODE node = HandleFindNode(Shard, ProcessId);
    if (node != NULL) {
        return node;
    }
    PPYM_HANDLE_TABLE root = HandleTableAllocatePage(PYM_HANDLE_TABLE_ENTRIES);
    if (root == NULL) {
        return NULL;
    }
    root->Lock = &Shard->Lock;
    if (Shard->ProcessList->ProcessId == PYM_FREE_PROCESS_ID) {
        node = Shard->ProcessList;
    } else {
        node = (PPYM_PROCESS_NODE)PoolAllocateZeroed(sizeof(PYM_PROCESS_NODE), NonPagedPoolNx);
        if (node == NULL) {
            PoolFree(root);
            return NULL;
        }
        PPYM_PROCESS_NODE last = Shard->ProcessList;
        while (last->Next != NULL) {
            last = last->Next;
        }
        last->Next = node;
    }
    node->ProcessId = ProcessId;
    node->Table = root;
    return node;
}

PYM_HANDLE HandleCreate(ULONG ProcessId, ULONG Type, const PYM_HANDLE_ENTRY* Contents)
{
    PYM_HANDLE handle = PYM_INVALID_HANDLE;
    if (Type > PymHandleTypeGeneric) {
        return handle;
    }

    PPYM_HANDLE_SHARD shard = HandleShardOf(ProcessId);
    ExAcquireFastMutex(&shard->Lock);
    PPYM_PROCESS_NODE node = HandleTakeNode(shard, ProcessId);
    PPYM_HANDLE_ENTRY entry;
    if (node != NULL) {
        handle = HandleTableAllocateEntry(node->Table, ProcessId, &entry);
    }
    if (handle != PYM_INVALID_HANDLE) {
        entry->Type = Type;
        entry->Destructor = Contents->Destructor;
        entry->Object = Contents->Object;
        entry->Argument1 = Contents->Argument1;
        entry->Argument2 = Contents->Argument2;
        entry->InUse = 1;
        entry->Handle = handle;
    }
    ExReleaseFastMutex(&shard->Lock);
    return handle;
}

PYM_HANDLE HandleCreateAlgorithm(ULONG ProcessId, PVOID Object, ULONG OpenFlags, PYM_ALGORITHM_DESTRUCTOR* Destructor)
{
    PYM_HANDLE_ENTRY contents = {};
    contents.Destructor.Algorithm = Destructor;
    contents.Object = Object;
    contents.Argument1 = OpenFlags;
    return HandleCreate(ProcessId, PymHandleTypeAlgorithm, &contents);
}

PYM_HANDLE HandleCreateKey(ULONG ProcessId, PVOID Object, PYM_OBJECT_DESTRUCTOR* Destructor)
{
    PYM_HANDLE_ENTRY contents = {};
    contents.Destructor.Object = Destructor;
    contents.Object = Object;
    return HandleCreate(ProcessId, PymHandleTypeKey, &contents);
}

PYM_HANDLE HandleCreateSecret(ULONG ProcessId, PVOID Object, PYM_OBJECT_DESTRUCTOR* Destructor)
{
    PYM_HANDLE_ENTRY contents = {};
    contents.Destructor.Object = Destructor;
    contents.Object = Object;
    return HandleCreate(ProcessId, PymHandleTypeSecret, &contents);
}

// Called with the shard's lock held: the live entry of the process's handle, not yet closed.
static PPYM_HANDLE_ENTRY HandleFindOpenEntry(_In_ PPYM_HANDLE_SHARD Shard, _In_ ULONG ProcessId,
    _In_ PYM_HANDLE Handle, _Out_ PPYM_HANDLE_TABLE* Table)
{
    PPYM_PROCESS_NODE node = HandleFindNode(Shard, ProcessId);
    if (node == NULL) {
        return NULL;
    }
    PPYM_HANDLE_ENTRY entry = HandleTableFindEntry(node->Table, Handle);
    if (entry == NULL || entry->Type > PymHandleTypeGeneric || entry->Closing) {
        return NULL;
    }
    *Table = node->Table;
    return entry;
}

PVOID HandleLookup(ULONG ProcessId, PYM_HANDLE Handle, PPYM_HANDLE_REFERENCE Reference)
{
    PVOID object = NULL;
    PPYM_HANDLE_TABLE table;

    Reference->Table = NULL;
    Reference->Entry = NULL;
    Reference->Type = 0;
    PPYM_HANDLE_SHARD shard = HandleShardOf(ProcessId);
    ExAcquireFastMutex(&shard->Lock);
    PPYM_HANDLE_ENTRY entry = HandleFindOpenEntry(shard, ProcessId, Handle, &table);
    if (entry != NULL) {
        entry->References++;
        table->Holds++;
        Reference->Table = table;
        Reference->Entry = entry;
        Reference->Type = entry->Type;
        object = entry->Object;
    }
    ExReleaseFastMutex(&shard->Lock);
    return object;
}

static VOID HandleTableFree(_In_ PPYM_HANDLE_TABLE Root)
{
    for (ULONG slot = 0; slot < PYM_HANDLE_TABLE_SLOTS; slot++) {
        PoolFree(Root->Level2[slot]);
    }
    for (ULONG level3Slot = 0; level3Slot < PYM_HANDLE_TABLE_SLOTS; level3Slot++) {
        PPYM_HANDLE_TABLE level3 = Root->Level3[level3Slot];
        if (level3 != NULL) {
            for (ULONG slot = 0; slot < PYM_HANDLE_TABLE_SLOTS; slot++) {
                PoolFree(level3->Level2[slot]);
            }
            PoolFree(level3);
        }
    }
    PoolFree(Root);
}

// Ends a hold taken by a lookup or a closer; the last hold on a destroyed table frees it.
static VOID HandleTableDropHold(_In_ PPYM_HANDLE_TABLE Root)
{
    ExAcquireFastMutex(Root->Lock);
    Root->Holds--;
    BOOLEAN release = Root->Destroyed && Root->Holds == 0;
    ExReleaseFastMutex(Root->Lock);
    if (release) {
        HandleTableFree(Root);
    }
}

// Runs a closed entry's destructor with no lock held, then frees the entry.
static NTSTATUS HandleEntryRunDestructor(_Inout_ PPYM_HANDLE_TABLE Root, _Inout_ PPYM_HANDLE_ENTRY Entry)
{
    PAGED_CODE();

    NTSTATUS status = STATUS_INVALID_PARAMETER;
    switch (Entry->Type) {
    case PymHandleTypeAlgorithm:
        if (Entry->Destructor.Algorithm != NULL) {
            status = Entry->Destructor.Algorithm(Entry->Object, (ULONG)Entry->Argument1);
        }
        break;
    case PymHandleTypeGenericWithArguments:
        if (Entry->Destructor.Generic != NULL) {
            status = Entry->Destructor.Generic(Entry->Argument1, Entry->Object, Entry->Argument2);
        }
        break;
    default:
        if (Entry->Destructor.Object != NULL) {
            status = Entry->Destructor.Object(Entry->Object);
        }
        break;
    }

    ExAcquireFastMutex(Root->Lock);
    HandleTableFreeEntry(Root, Entry);
    ExReleaseFastMutex(Root->Lock);
    return status;
}

VOID HandleRelease(PPYM_HANDLE_REFERENCE Reference)
{
    PAGED_CODE();

    PPYM_HANDLE_TABLE table = Reference->Table;
    PPYM_HANDLE_ENTRY entry = Reference->Entry;
    if (entry == NULL) {
        return;
    }
    Reference->Table = NULL;
    Reference->Entry = NULL;

    ExAcquireFastMutex(table->Lock);
    entry->References--;
    BOOLEAN destroy = entry->References == 0 && entry->Closing;
    ExReleaseFastMutex(table->Lock);

    if (destroy) {
        HandleEntryRunDestructor(table, entry);
    }
    HandleTableDropHold(table);
}

NTSTATUS HandleClose(ULONG ProcessId, PYM_HANDLE Handle)
{
    PAGED_CODE();

    PPYM_HANDLE_TABLE table;
    BOOLEAN destroy = FALSE;

    PPYM_HANDLE_SHARD shard = HandleShardOf(ProcessId);
    ExAcquireFastMutex(&shard->Lock);
    PPYM_HANDLE_ENTRY entry = HandleFindOpenEntry(shard, ProcessId, Handle, &table);
    if (entry != NULL) {
        entry->Closing = 1;
        destroy = entry->References == 0;
        if (destroy) {
            table->Holds++;
        }
    }
    ExReleaseFastMutex(&shard->Lock);

    if (entry == NULL) {
        return STATUS_NOT_FOUND;
    }
    if (!destroy) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status = HandleEntryRunDestructor(table, entry);
    HandleTableDropHold(table);
    return status;
}

// Closes every open entry of a page; referenced ones are destroyed by their last release.
static VOID HandleTableDestroyPage(_Inout_ PPYM_HANDLE_TABLE Root, _Inout_ PPYM_HANDLE_TABLE Page)
{
    for (ULONG index = 0; index < PYM_HANDLE_TABLE_ENTRIES; index++) {
        PPYM_HANDLE_ENTRY entry = &Page->Entries[index];
        ExAcquireFastMutex(Root->Lock);
        BOOLEAN open = entry->InUse && !entry->Closing;
        BOOLEAN destroy = open && entry->References == 0;
        if (open) {
            entry->Closing = 1;
        }
        ExReleaseFastMutex(Root->Lock);
        if (destroy) {
            HandleEntryRunDestructor(Root, entry);
        }
    }
}

// Destroys a table no process reaches any more; its memory goes with its last hold.
static VOID HandleTableDestroy(_In_ PPYM_HANDLE_TABLE Root)
{
    PAGED_CODE();

    HandleTableDestroyPage(Root, Root);
    for (ULONG slot = 0; slot < PYM_HANDLE_TABLE_SLOTS && Root->Level2[slot] != NULL; slot++) {
        HandleTableDestroyPage(Root, Root->Level2[slot]);
    }
    for (ULONG level3Slot = 0; level3Slot < PYM_HANDLE_TABLE_SLOTS && Root->Level3[level3Slot] != NULL;
         level3Slot++) {
        PPYM_HANDLE_TABLE level3 = Root->Level3[level3Slot];
        for (ULONG slot = 0; slot < PYM_HANDLE_TABLE_SLOTS && level3->Level2[slot] != NULL; slot++) {
            HandleTableDestroyPage(Root, level3->Level2[slot]);
        }
    }

    ExAcquireFastMutex(Root->Lock);
    Root->Destroyed = TRUE;
    BOOLEAN release = Root->Holds == 0;
    ExReleaseFastMutex(Root->Lock);
    if (release) {
        HandleTableFree(Root);
    }
}

// Called with the shard's lock held: takes the process's table out of the shard's list.
static PPYM_HANDLE_TABLE HandleTableDetach(_In_ PPYM_HANDLE_SHARD Shard, _In_ ULONG ProcessId)
{
    PPYM_PROCESS_NODE previous = NULL;
    PPYM_PROCESS_NODE node = Shard->ProcessList;
    while (node != NULL && node->ProcessId != ProcessId) {
        previous = node;
        node = node->Next;
    }
    if (node == NULL) {
        return NULL;
    }
    PPYM_HANDLE_TABLE table = node->Table;
    node->Table = NULL;
    if (previous != NULL) {
        previous->Next = node->Next;
        PoolFree(node);
    } else if (node->Next != NULL) {
        Shard->ProcessList = node->Next;
        PoolFree(node);
    } else {
        node->ProcessId = PYM_FREE_PROCESS_ID;
    }
    return table;
}

static VOID ProcessCleanupThread(_In_ PVOID Table)
{
    PAGED_CODE();

    HandleTableDestroy((PPYM_HANDLE_TABLE)Table);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

static BOOLEAN CleanupThreadEnded(_In_ PPYM_CLEANUP_THREAD Cleanup)
{
    LARGE_INTEGER now = {};
    return KeWaitForSingleObject(Cleanup->Thread, Executive, KernelMode, FALSE, &now) == STATUS_SUCCESS;
}

// Called with CleanupThreadsLock held: adds the new thread and lets go of those that have ended, so the
// list holds only threads still running.
static VOID CleanupThreadsUpdate(_In_ PPYM_CLEANUP_THREAD Started)
{
    PPYM_CLEANUP_THREAD* link = &CleanupThreads;
    while (*link != NULL) {
        PPYM_CLEANUP_THREAD cleanup = *link;
        if (CleanupThreadEnded(cleanup)) {
            *link = cleanup->Next;
            ObDereferenceObject(cleanup->Thread);
            PoolFree(cleanup);
        } else {
            link = &cleanup->Next;
        }
    }
    Started->Next = CleanupThreads;
    CleanupThreads = Started;
}

// The table's clean-up thread, its object referenced for the wait at unload; NULL when none
// could be started.
static PPYM_CLEANUP_THREAD CleanupThreadStart(_In_ PPYM_HANDLE_TABLE Table)
{
    PPYM_CLEANUP_THREAD cleanup = (PPYM_CLEANUP_THREAD)PoolAllocateZeroed(sizeof(PYM_CLEANUP_THREAD), NonPagedPoolNx);
    if (cleanup == NULL) {
        return NULL;
    }
    HANDLE thread;
    NTSTATUS status = PsCreateSystemThread(&thread, THREAD_ALL_ACCESS, NULL, NULL, NULL, ProcessCleanupThread, Table);
    if (!NT_SUCCESS(status)) {
        PoolFree(cleanup);
        return NULL;
    }
    // A kernel handle just made for the thread always yields its object.
    status = ObReferenceObjectByHandle(thread, SYNCHRONIZE, *PsThreadType, KernelMode, (PVOID*)&cleanup->Thread, NULL);
    NT_ASSERT(NT_SUCCESS(status));
    ZwClose(thread);
    return cleanup;
}

VOID ProcessNotifyRoutine(HANDLE ParentId, HANDLE ProcessId, BOOLEAN Create)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(ParentId);

    if (Create) {
        return;
    }

    ULONG processId = (ULONG)(ULONG_PTR)ProcessId;
    PPYM_HANDLE_SHARD shard = HandleShardOf(processId);
    ExAcquireFastMutex(&shard->Lock);
    PPYM_HANDLE_TABLE table = HandleTableDetach(shard, processId);
    ExReleaseFastMutex(&shard->Lock);
    if (table == NULL) {
        return;
    }

    PPYM_CLEANUP_THREAD cleanup = CleanupThreadStart(table);
    if (cleanup == NULL) {
        // No thread to hand the table to: destroy it here, in the exiting process's notification.
        HandleTableDestroy(table);
        return;
    }
    ExAcquireFastMutex(&CleanupThreadsLock);
    CleanupThreadsUpdate(cleanup);
    ExReleaseFastMutex(&CleanupThreadsLock);
}

// Frees the shards' lists and ends them; none takes a table from here on.
static VOID HandleShardsFree(VOID)
{
    for (ULONG index = 0; index < PYM_HANDLE_SHARDS; index++) {
        PoolFree(HandleShards[index].ProcessList);
        HandleShards[index].ProcessList = NULL;
    }
}

NTSTATUS HandleTablesInitialize(VOID)
{
    PAGED_CODE();

    ExInitializeFastMutex(&CleanupThreadsLock);
    CleanupThreads = NULL;

    for (ULONG index = 0; index < PYM_HANDLE_SHARDS; index++) {
        PPYM_HANDLE_SHARD shard = &HandleShards[index];
        ExInitializeFastMutex(&shard->Lock);
        shard->ProcessList = (PPYM_PROCESS_NODE)PoolAllocateZeroed(sizeof(PYM_PROCESS_NODE), NonPagedPoolNx);
        if (shard->ProcessList == NULL) {
            HandleShardsFree();
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        shard->ProcessList->ProcessId = PYM_FREE_PROCESS_ID;
    }

    NTSTATUS status = PsSetCreateProcessNotifyRoutine(ProcessNotifyRoutine, FALSE);
    if (!NT_SUCCESS(status)) {
        HandleShardsFree();
    }
    return status;
}

// Destroys the tables of a shard's list and frees its nodes.
static VOID HandleShardDestroyList(_In_opt_ PPYM_PROCESS_NODE Node)
{
    while (Node != NULL) {
        PPYM_PROCESS_NODE next = Node->Next;
        if (Node->Table != NULL) {
            HandleTableDestroy(Node->Table);
        }
        PoolFree(Node);
        Node = next;
    }
}

VOID HandleTablesShutdown(VOID)
{
    PAGED_CODE();

    PsSetCreateProcessNotifyRoutine(ProcessNotifyRoutine, TRUE);

    PPYM_PROCESS_NODE lists[PYM_HANDLE_SHARDS];
    for (ULONG index = 0; index < PYM_HANDLE_SHARDS; index++) {
        PPYM_HANDLE_SHARD shard = &HandleShards[index];
        ExAcquireFastMutex(&shard->Lock);
        lists[index] = shard->ProcessList;
        shard->ProcessList = NULL;
        ExReleaseFastMutex(&shard->Lock);
    }
    ExAcquireFastMutex(&CleanupThreadsLock);
    PPYM_CLEANUP_THREAD cleanup = CleanupThreads;
    CleanupThreads = NULL;
    ExReleaseFastMutex(&CleanupThreadsLock);

    // No clean-up thread may outlive the driver's code.
    while (cleanup != NULL) {
        PPYM_CLEANUP_THREAD next = cleanup->Next;
        KeWaitForSingleObject(cleanup->Thread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(cleanup->Thread);
        PoolFree(cleanup);
        cleanup = next;
    }

    for (ULONG index = 0; index < PYM_HANDLE_SHARDS; index++) {
        HandleShardDestroyList(lists[index]);
    }
}
