// Kernel primitives: pool, lookaside lists, IRQL, locks, events, threads, time.
#pragma once

#include <winnt.h>

// ---- Processor level and mode ----

typedef UCHAR KIRQL;
typedef KIRQL* PKIRQL;
// Levels are ordered by number. Code at DISPATCH_LEVEL or above must not block or touch paged
// memory, so waits that may block belong below it.
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 15

typedef char CCHAR;
// One byte wide, unlike the MODE enumeration whose KernelMode (0) and UserMode (1) values it
// carries.
typedef CCHAR KPROCESSOR_MODE;
typedef enum _MODE { KernelMode, UserMode, MaximumMode } MODE;

typedef ULONG ACCESS_MASK;
typedef ACCESS_MASK* PACCESS_MASK;
#ifndef SYNCHRONIZE
#define SYNCHRONIZE 0x00100000L
#endif
#ifndef STANDARD_RIGHTS_REQUIRED
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#endif
#ifndef GENERIC_ALL
#define GENERIC_ALL 0x10000000L
#endif
// Combines to 0x000F0000 | 0x00100000 | 0xFFFF = 0x001FFFFF.
#define THREAD_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)

HYL_PLATFORM_API KIRQL KeGetCurrentIrql(void);
// Hands back the former level through OldIrql. Pass that value to KeLowerIrql, and undo nested
// raises in reverse order.
HYL_PLATFORM_API void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
HYL_PLATFORM_API void KeLowerIrql(KIRQL NewIrql);
HYL_PLATFORM_API KIRQL KeRaiseIrqlToDpcLevel(void);
// Holds off normal kernel APCs for the calling thread. Each enter needs its own leave on the same
// thread, on error paths too.
HYL_PLATFORM_API void KeEnterCriticalRegion(void);
HYL_PLATFORM_API void KeLeaveCriticalRegion(void);

// Debug builds stop the machine when a routine runs above the level it allows.
HYL_PLATFORM_API void HylAssertIrqlAtMost(KIRQL Maximum, const char* Routine);
HYL_PLATFORM_API [[noreturn]] void HylAssertionFailure(const char* Expression, const char* File, int Line);
#ifdef NDEBUG
#define PAGED_CODE() ((void)0)
// The expression is dropped unevaluated in this build, so it must not carry side effects the code
// depends on.
#define NT_ASSERT(e) ((void)0)
#else
// A macro rather than a function, so that __func__ names the routine being checked.
#define PAGED_CODE() HylAssertIrqlAtMost(APC_LEVEL, __func__)
#define NT_ASSERT(e) ((e) ? (void)0 : HylAssertionFailure(#e, __FILE__, __LINE__))
#endif
#define NT_VERIFY(e) NT_ASSERT(e)

// ---- Pool ----

typedef enum _POOL_TYPE {
    NonPagedPool = 0,
    NonPagedPoolExecute = NonPagedPool,
    PagedPool = 1,
    NonPagedPoolMustSucceed = 2,
    DontUseThisType = 3,
    NonPagedPoolCacheAligned = 4,
    PagedPoolCacheAligned = 5,
    NonPagedPoolCacheAlignedMustS = 6,
    MaxPoolType = 7,
    NonPagedPoolNx = 512,
    // The no-execute bit 512 added to NonPagedPoolCacheAligned (4).
    NonPagedPoolNxCacheAligned = 516,
} POOL_TYPE;
#define POOL_NX_ALLOCATION 512

// A separate numbering from POOL_TYPE, and the two must not be mixed: PagedPool is 1, which as a
// flag means POOL_FLAG_USE_QUOTA and selects no pool.
typedef ULONG64 POOL_FLAGS;
#define POOL_FLAG_USE_QUOTA 0x0000000000000001ULL
// ExAllocatePool2 zeroes its memory unless this flag is given, so a caller passing it must fill
// the block before reading it.
#define POOL_FLAG_UNINITIALIZED 0x0000000000000002ULL
#define POOL_FLAG_SESSION 0x0000000000000004ULL
#define POOL_FLAG_CACHE_ALIGNED 0x0000000000000008ULL
#define POOL_FLAG_RAISE_ON_FAILURE 0x0000000000000020ULL
#define POOL_FLAG_NON_PAGED 0x0000000000000040ULL
#define POOL_FLAG_NON_PAGED_EXECUTE 0x0000000000000080ULL
#define POOL_FLAG_PAGED 0x0000000000000100ULL

// The block's contents are undefined until written, whereas ExAllocatePoolZero clears it. The Tag
// should be given again to ExFreePoolWithTag.
HYL_PLATFORM_API PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
HYL_PLATFORM_API PVOID ExAllocatePoolZero(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
HYL_PLATFORM_API PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag);
HYL_PLATFORM_API void ExFreePoolWithTag(PVOID P, ULONG Tag);
HYL_PLATFORM_API void ExFreePool(PVOID P);

// ---- Lookaside lists ----

typedef struct _LOOKASIDE_LIST_EX LOOKASIDE_LIST_EX, *PLOOKASIDE_LIST_EX;
// Receiving the list lets the routine reach a larger structure around it through
// CONTAINING_RECORD; the plain PALLOCATE_FUNCTION form has no such context.
typedef PVOID (*PALLOCATE_FUNCTION_EX)(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag,
                                       PLOOKASIDE_LIST_EX Lookaside);
typedef void (*PFREE_FUNCTION_EX)(PVOID Buffer, PLOOKASIDE_LIST_EX Lookaside);
typedef PVOID (*PALLOCATE_FUNCTION)(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
typedef void (*PFREE_FUNCTION)(PVOID Buffer);

// The part every lookaside list shares: free blocks, counters, block shape, routines.
typedef struct _GENERAL_LOOKASIDE_POOL {
    SINGLE_LIST_ENTRY ListHead; // free blocks, guarded by Lock
    ULONG_PTR Lock;
    USHORT Depth;        // free blocks kept at most
    USHORT MaximumDepth;
    ULONG TotalAllocates;
    // Allocations that found no free block. With TotalAllocates 100 and 10 misses, 90 were served
    // from the list.
    ULONG AllocateMisses;
    ULONG TotalFrees;
    ULONG FreeMisses;
    POOL_TYPE Type;
    ULONG Tag;
    ULONG Size;
    // ExRoutines tells which member is valid. Calling through the other one would use a signature
    // that does not match the routine.
    union {
        PALLOCATE_FUNCTION_EX AllocateEx;
        PALLOCATE_FUNCTION Allocate;
    };
    union {
        PFREE_FUNCTION_EX FreeEx;
        PFREE_FUNCTION Free;
    };
    USHORT FreeCount; // blocks now on ListHead
    USHORT ExRoutines; // 1 when the routines take the list as last argument
    // Pads the 68 bytes before it to the asserted 96. A new field has to take its space from here,
    // or the layouts built on this structure change.
    ULONG Reserved[7];
} GENERAL_LOOKASIDE_POOL, *PGENERAL_LOOKASIDE_POOL;
static_assert(sizeof(GENERAL_LOOKASIDE_POOL) == 96);

struct _LOOKASIDE_LIST_EX {
    GENERAL_LOOKASIDE_POOL L;
};
static_assert(sizeof(LOOKASIDE_LIST_EX) == 96);

// 96 bytes of shared part plus 32 reserved make 128. The paged list is the same type under another
// name, so the compiler does not notice a paged list passed to a nonpaged routine.
typedef struct _NPAGED_LOOKASIDE_LIST {
    GENERAL_LOOKASIDE_POOL L;
    ULONG Reserved[8];
} NPAGED_LOOKASIDE_LIST, *PNPAGED_LOOKASIDE_LIST, PAGED_LOOKASIDE_LIST, *PPAGED_LOOKASIDE_LIST;
static_assert(sizeof(NPAGED_LOOKASIDE_LIST) == 128);

#define EX_LOOKASIDE_LIST_EX_FLAGS_RAISE_ON_FAIL 0x00000001
#define EX_LOOKASIDE_LIST_EX_FLAGS_FAIL_NO_RAISE 0x00000002

// NULL for Allocate or Free selects the default pool routines. Check the status before using the
// list, and delete the list before its own storage goes away.
HYL_PLATFORM_API NTSTATUS ExInitializeLookasideListEx(PLOOKASIDE_LIST_EX Lookaside,
    PALLOCATE_FUNCTION_EX Allocate, PFREE_FUNCTION_EX Free, POOL_TYPE PoolType, ULONG Flags,
    SIZE_T Size, ULONG Tag, USHORT Depth);
HYL_PLATFORM_API void ExDeleteLookasideListEx(PLOOKASIDE_LIST_EX Lookaside);
HYL_PLATFORM_API PVOID ExAllocateFromLookasideListEx(PLOOKASIDE_LIST_EX Lookaside);
HYL_PLATFORM_API void ExFreeToLookasideListEx(PLOOKASIDE_LIST_EX Lookaside, PVOID Entry);

// Returns nothing, so unlike ExInitializeLookasideListEx it has no status to check.
HYL_PLATFORM_API void ExInitializeNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside,
    PALLOCATE_FUNCTION Allocate, PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag,
    USHORT Depth);
HYL_PLATFORM_API void ExDeleteNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);
HYL_PLATFORM_API PVOID ExAllocateFromNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside);
// Entry must have come from this same list, since a later allocation may hand it out again as a
// block of this list's size.
HYL_PLATFORM_API void ExFreeToNPagedLookasideList(PNPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry);

HYL_PLATFORM_API void ExInitializePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside,
    PALLOCATE_FUNCTION Allocate, PFREE_FUNCTION Free, ULONG Flags, SIZE_T Size, ULONG Tag,
    USHORT Depth);
HYL_PLATFORM_API void ExDeletePagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside);
HYL_PLATFORM_API PVOID ExAllocateFromPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside);
HYL_PLATFORM_API void ExFreeToPagedLookasideList(PPAGED_LOOKASIDE_LIST Lookaside, PVOID Entry);

// ---- Memory manager ----

typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;
typedef enum _MEMORY_CACHING_TYPE {
    MmNonCached = 0,
    MmCached = 1,
    MmWriteCombined = 2,
} MEMORY_CACHING_TYPE;
typedef ULONG NODE_REQUIREMENT;
#define MM_ANY_NODE_OK 0x80000000
#ifndef PAGE_SIZE
#define PAGE_SIZE 0x1000
#endif
#ifndef PAGE_READWRITE
#define PAGE_READWRITE 0x04
#endif
#ifndef PAGE_NOCACHE
// A modifier to be combined with a base protection, not used alone: PAGE_READWRITE | PAGE_NOCACHE
// is 0x204.
#define PAGE_NOCACHE 0x200
#endif
#ifndef PAGE_WRITECOMBINE
#define PAGE_WRITECOMBINE 0x400
#endif

// Physically contiguous, zero-filled, committed page by page as it is first touched.
HYL_PLATFORM_API PVOID MmAllocateContiguousMemory(SIZE_T NumberOfBytes,
    PHYSICAL_ADDRESS HighestAcceptableAddress);
// The addresses bound the physical range, not the virtual one. A BoundaryAddressMultiple of zero
// sets no boundary that the block must not cross.
HYL_PLATFORM_API PVOID MmAllocateContiguousMemorySpecifyCache(SIZE_T NumberOfBytes,
    PHYSICAL_ADDRESS LowestAcceptableAddress, PHYSICAL_ADDRESS HighestAcceptableAddress,
    PHYSICAL_ADDRESS BoundaryAddressMultiple, MEMORY_CACHING_TYPE CacheType);
HYL_PLATFORM_API PVOID MmAllocateContiguousNodeMemory(SIZE_T NumberOfBytes,
    PHYSICAL_ADDRESS LowestAcceptableAddress, PHYSICAL_ADDRESS HighestAcceptableAddress,
    PHYSICAL_ADDRESS BoundaryAddressMultiple, ULONG Protect, NODE_REQUIREMENT PreferredNode);
HYL_PLATFORM_API void MmFreeContiguousMemory(PVOID BaseAddress);
HYL_PLATFORM_API PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID BaseAddress);
// The answer holds only for the moment of the call; it does not keep the page mapped afterwards.
HYL_PLATFORM_API BOOLEAN MmIsAddressValid(PVOID VirtualAddress);

// ---- Spin locks ----

typedef ULONG_PTR KSPIN_LOCK;
typedef KSPIN_LOCK* PKSPIN_LOCK;

// A waiter's place in a queued lock. The fields are volatile because another processor changes
// them while the waiter spins on its own entry.
typedef struct _KSPIN_LOCK_QUEUE {
    struct _KSPIN_LOCK_QUEUE* volatile Next;
    PKSPIN_LOCK volatile Lock;
} KSPIN_LOCK_QUEUE, *PKSPIN_LOCK_QUEUE;

// Usually a local of the acquiring routine. It must stay in place until the release, and one
// handle serves one acquisition at a time.
typedef struct _KLOCK_QUEUE_HANDLE {
    KSPIN_LOCK_QUEUE LockQueue;
    KIRQL OldIrql;
} KLOCK_QUEUE_HANDLE, *PKLOCK_QUEUE_HANDLE;
static_assert(sizeof(KLOCK_QUEUE_HANDLE) == 24);

HYL_PLATFORM_API void KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
// Raises to DISPATCH_LEVEL before taking the lock. Keep OldIrql in a local and give it to
// KeReleaseSpinLock; a shared variable could be overwritten by another processor.
HYL_PLATFORM_API void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
HYL_PLATFORM_API void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
// Leaves the level alone, so the caller must already be at DISPATCH_LEVEL. Pair it with
// KeReleaseSpinLockFromDpcLevel, which does not lower the level either.
HYL_PLATFORM_API void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
HYL_PLATFORM_API void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);
HYL_PLATFORM_API void KeAcquireInStackQueuedSpinLock(PKSPIN_LOCK SpinLock, PKLOCK_QUEUE_HANDLE LockHandle);
HYL_PLATFORM_API void KeReleaseInStackQueuedSpinLock(PKLOCK_QUEUE_HANDLE LockHandle);
HYL_PLATFORM_API void KeAcquireInStackQueuedSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock,
    PKLOCK_QUEUE_HANDLE LockHandle);
HYL_PLATFORM_API void KeReleaseInStackQueuedSpinLockFromDpcLevel(PKLOCK_QUEUE_HANDLE LockHandle);

// ---- Dispatcher objects: events and waits ----

// Head of every object a thread can wait on.
typedef struct _DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Reserved[3];
    // Nonzero means signalled for an event.
    LONG volatile SignalState;
    LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER;
static_assert(sizeof(DISPATCHER_HEADER) == 24);

// A notification event stays signalled and releases all waiters until it is reset; a
// synchronization event releases one waiter and resets itself.
typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;
// WaitAll is 0 and WaitAny 1. A satisfied WaitAny reports the index of the object through its
// status, STATUS_WAIT_0 plus the index.
typedef enum _WAIT_TYPE { WaitAll, WaitAny } WAIT_TYPE;
typedef enum _KWAIT_REASON {
    Executive,
    FreePage,
    PageIn,
    PoolAllocation,
    DelayExecution,
    Suspended,
    UserRequest,
    WrExecutive,
    WrFreePage,
    WrPageIn,
    WrPoolAllocation,
    WrDelayExecution,
    WrSuspended,
    WrUserRequest,
} KWAIT_REASON;

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;
static_assert(sizeof(KEVENT) == 24);

typedef LONG KPRIORITY;
#define IO_NO_INCREMENT 0
#define EVENT_INCREMENT 1

// Wait blocks for waits on more than THREAD_WAIT_OBJECTS objects.
typedef struct _KWAIT_BLOCK {
    ULONG_PTR Reserved[6];
} KWAIT_BLOCK, *PKWAIT_BLOCK;
static_assert(sizeof(KWAIT_BLOCK) == 48);
// Up to this many objects, WaitBlockArray may be NULL. Beyond it the caller supplies one block per
// object: five objects need 5 * 48 = 240 bytes, kept valid until the wait ends.
#define THREAD_WAIT_OBJECTS 3
#define MAXIMUM_WAIT_OBJECTS 64

HYL_PLATFORM_API void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
// Returns the previous state, as KeResetEvent does; KeClearEvent resets without reporting it.
HYL_PLATFORM_API LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
HYL_PLATFORM_API LONG KeResetEvent(PRKEVENT Event);
HYL_PLATFORM_API void KeClearEvent(PRKEVENT Event);
HYL_PLATFORM_API LONG KeReadStateEvent(PRKEVENT Event);
// Time-outs in 100 ns units: negative relative, positive absolute system time, NULL none.
HYL_PLATFORM_API NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason,
    KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout);
HYL_PLATFORM_API NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
    KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
    PKWAIT_BLOCK WaitBlockArray);
// Interval follows the time-out convention above: a 10 ms delay is -100000, while +100000 would be
// an absolute time long past.
HYL_PLATFORM_API NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
    PLARGE_INTEGER Interval);
// Busy-waits in microseconds without giving up the processor, so it suits only very short delays.
HYL_PLATFORM_API void KeStallExecutionProcessor(ULONG MicroSeconds);

// ---- Fast mutexes ----

typedef struct _FAST_MUTEX {
    LONG volatile Count; // 1 free, 0 held, below 0 held with waiters
    // The mutex is not recursive: a holder that acquires it again waits for itself.
    PVOID Owner;
    ULONG Contention;
    KEVENT Event;
    // The level to return to on release, since the ordinary acquire raises to APC_LEVEL.
    ULONG OldIrql;
} FAST_MUTEX, *PFAST_MUTEX;
static_assert(sizeof(FAST_MUTEX) == 56);

HYL_PLATFORM_API void ExInitializeFastMutex(PFAST_MUTEX FastMutex);
HYL_PLATFORM_API void ExAcquireFastMutex(PFAST_MUTEX FastMutex);
HYL_PLATFORM_API void ExReleaseFastMutex(PFAST_MUTEX FastMutex);
// Does not wait. Release the mutex only if this returned TRUE.
HYL_PLATFORM_API BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex);
// Does not raise the level, so the caller must already have APCs held off, by
// KeEnterCriticalRegion or by running at APC_LEVEL.
HYL_PLATFORM_API void ExAcquireFastMutexUnsafe(PFAST_MUTEX FastMutex);
HYL_PLATFORM_API void ExReleaseFastMutexUnsafe(PFAST_MUTEX FastMutex);

// ---- Objects, handles, system threads ----

typedef struct _OBJECT_TYPE OBJECT_TYPE, *POBJECT_TYPE;
typedef struct _KTHREAD *PKTHREAD, *PRKTHREAD;
// The same structure as PKTHREAD points to, so the two convert without a cast.
typedef struct _KTHREAD *PETHREAD;

HYL_PLATFORM_API POBJECT_TYPE* PsThreadType;

typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;
typedef const OBJECT_ATTRIBUTES* PCOBJECT_ATTRIBUTES;
static_assert(sizeof(OBJECT_ATTRIBUTES) == 48);

#define OBJ_INHERIT 0x00000002L
#define OBJ_PERMANENT 0x00000010L
#define OBJ_EXCLUSIVE 0x00000020L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_OPENIF 0x00000080L
#define OBJ_OPENLINK 0x00000100L
#define OBJ_KERNEL_HANDLE 0x00000200L
#define OBJ_FORCE_ACCESS_CHECK 0x00000400L

// Mind the order: attributes come before the root directory. The do/while form makes it one
// statement, p is evaluated once per field, and only the name's pointer is stored, so the string
// must outlive the use.
#define InitializeObjectAttributes(p, n, a, r, s) \
    do {                                          \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);  \
        (p)->RootDirectory = (r);                 \
        (p)->Attributes = (a);                    \
        (p)->ObjectName = (n);                    \
        (p)->SecurityDescriptor = (s);            \
        (p)->SecurityQualityOfService = NULL;     \
    } while (0)

typedef struct _CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;

typedef void (*PKSTART_ROUTINE)(PVOID StartContext);
typedef void KSTART_ROUTINE(PVOID StartContext);

HYL_PLATFORM_API NTSTATUS ZwClose(HANDLE Handle);
// On success the object carries a reference of its own, independent of the handle. The caller
// drops it with ObDereferenceObject, even after ZwClose.
HYL_PLATFORM_API NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess,
    POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode, PVOID* Object, PVOID HandleInformation);
HYL_PLATFORM_API LONG_PTR ObReferenceObject(PVOID Object);
HYL_PLATFORM_API LONG_PTR ObDereferenceObject(PVOID Object);
#define ObfReferenceObject ObReferenceObject
#define ObfDereferenceObject ObDereferenceObject

// The returned handle must be closed, which does not stop the thread. An unloading driver should
// wait on the thread object before its code goes away.
HYL_PLATFORM_API NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess,
    POBJECT_ATTRIBUTES ObjectAttributes, HANDLE ProcessHandle, PCLIENT_ID ClientId,
    PKSTART_ROUTINE StartRoutine, PVOID StartContext);
// Ends the calling thread only, so release locks and memory first.
HYL_PLATFORM_API NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus);
HYL_PLATFORM_API HANDLE PsGetCurrentThreadId(void);

// ---- Time ----

HYL_PLATFORM_API void KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
HYL_PLATFORM_API void KeQuerySystemTimePrecise(PLARGE_INTEGER CurrentTime);
HYL_PLATFORM_API void KeQueryTickCount(PLARGE_INTEGER TickCount);
// The length of a tick in 100 ns units. With an increment of 156250, 64 ticks make 10,000,000
// units, or one second.
HYL_PLATFORM_API ULONG KeQueryTimeIncrement(void);
// Counts from start-up and does not jump when the system time is set, so it suits measuring
// intervals.
HYL_PLATFORM_API ULONGLONG KeQueryInterruptTime(void);
// Divide a difference of two readings by the frequency to get seconds. PerformanceFrequency may be
// NULL when only the count is wanted.
HYL_PLATFORM_API LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);

// ---- Run-time library: random numbers, version ----

HYL_PLATFORM_API ULONG RtlRandom(PULONG Seed);
// Seed is both read and updated, so keep it between calls; resetting it to the same value repeats
// the sequence.
HYL_PLATFORM_API ULONG RtlRandomEx(PULONG Seed);

// Reports the emulated machine's Windows version (setting HYL_WINDOWS_VERSION, default 10.0.19045).
HYL_PLATFORM_API NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW VersionInformation);
