// Per-process handle tables: the only way user mode names a kernel object.
#pragma once

#include <ntddk.h>

#include <pymprotocol.h>

#include "algreg.h"

#define PYM_HANDLE_TABLE_ENTRIES 512
#define PYM_HANDLE_TABLE_SLOTS 511
#define PYM_HANDLE_LEVEL3_CAPACITY (PYM_HANDLE_TABLE_SLOTS * PYM_HANDLE_TABLE_ENTRIES)
#define PYM_INVALID_HANDLE ((PYM_HANDLE)0xFFFFFFFFFFFFFFFFULL)
#define PYM_FREE_PROCESS_ID 0xFFFFFFFFUL

typedef NTSTATUS PYM_ALGORITHM_DESTRUCTOR(_In_ PVOID Object, _In_ ULONG OpenFlags);
typedef NTSTATUS PYM_OBJECT_DESTRUCTOR(_In_ PVOID Object);
typedef NTSTATUS PYM_GENERIC_DESTRUCTOR(_In_ ULONG64 Argument1, _In_ PVOID Object, _In_ ULONG64 Argument2);

// Which member is called depends on the entry's type.
typedef union _PYM_HANDLE_DESTRUCTOR {
    PYM_ALGORITHM_DESTRUCTOR* Algorithm;
    PYM_OBJECT_DESTRUCTOR* Object;
    PYM_GENERIC_DESTRUCTOR* Generic;
} PYM_HANDLE_DESTRUCTOR;

typedef struct _PYM_HANDLE_ENTRY {
    PYM_HANDLE Handle;
    ULONG Type;
    PYM_HANDLE_DESTRUCTOR Destructor;
    PVOID Object;
    ULONG64 Argument1;
    ULONG64 Argument2;
    ULONG InUse;
    ULONG References;
    ULONG Closing;
} PYM_HANDLE_ENTRY, *PPYM_HANDLE_ENTRY;

// One page form serves the root, the level-2 pages and the level-3 tables.
typedef struct _PYM_HANDLE_TABLE {
    LONG FreeCount;
    ULONG EntryHint;
    PYM_HANDLE_ENTRY Entries[PYM_HANDLE_TABLE_ENTRIES];
    struct _PYM_HANDLE_TABLE* Level2[PYM_HANDLE_TABLE_SLOTS];
    ULONG Level2Hint;
    struct _PYM_HANDLE_TABLE* Level3[PYM_HANDLE_TABLE_SLOTS];
    ULONG Level3Hint;
    // Root only: the lock of its process's shard; lookups and closers still working on an
    // entry, and whether the table was destroyed while they were; the last of them frees its
    // memory.
    PFAST_MUTEX Lock;
    ULONG Holds;
    BOOLEAN Destroyed;
} PYM_HANDLE_TABLE, *PPYM_HANDLE_TABLE;

typedef struct _PYM_PROCESS_NODE {
    ULONG ProcessId;
    PPYM_HANDLE_TABLE Table;
    struct _PYM_PROCESS_NODE* Next;
} PYM_PROCESS_NODE, *PPYM_PROCESS_NODE;

// What a lookup holds until its request releases it; it names the entry itself, so a
// release reaches that entry even after its process's table was detached. Type is the
// entry's PYM_HANDLE_TYPE, read with the object: the object is used only as that type.
typedef struct _PYM_HANDLE_REFERENCE {
    PPYM_HANDLE_TABLE Table;
    PPYM_HANDLE_ENTRY Entry;
    ULONG Type;
} PYM_HANDLE_REFERENCE, *PPYM_HANDLE_REFERENCE;

_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS HandleTablesInitialize(VOID);
_IRQL_requires_(PASSIVE_LEVEL) VOID HandleTablesShutdown(VOID);

PYM_HANDLE HandleCreate(_In_ ULONG ProcessId, _In_ ULONG Type, _In_ const PYM_HANDLE_ENTRY* Contents);
PYM_HANDLE HandleCreateAlgorithm(_In_ ULONG ProcessId, _In_ PVOID Object, _In_ ULONG OpenFlags,
    _In_ PYM_ALGORITHM_DESTRUCTOR* Destructor);
PYM_HANDLE HandleCreateKey(_In_ ULONG ProcessId, _In_ PVOID Object, _In_ PYM_OBJECT_DESTRUCTOR* Destructor);
PYM_HANDLE HandleCreateSecret(_In_ ULONG ProcessId, _In_ PVOID Object, _In_ PYM_OBJECT_DESTRUCTOR* Destructor);

PVOID HandleLookup(_In_ ULONG ProcessId, _In_ PYM_HANDLE Handle, _Out_ PPYM_HANDLE_REFERENCE Reference);
_IRQL_requires_(PASSIVE_LEVEL) VOID HandleRelease(_Inout_ PPYM_HANDLE_REFERENCE Reference);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS HandleClose(_In_ ULONG ProcessId, _In_ PYM_HANDLE Handle);

VOID ProcessNotifyRoutine(_In_ HANDLE ParentId, _In_ HANDLE ProcessId, _In_ BOOLEAN Create);
