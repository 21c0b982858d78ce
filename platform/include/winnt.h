// Declarations both kernel and user code see: interlocked operations, list routines,
// memory helpers. Interlocked operations are full barriers, as on x64 Windows.
#pragma once

#include <cstring>
#include <string.h> // explicit_bzero

#include <ntdef.h>
#include <winerror.h>

// Ends the process at once; the list routines call it on a corrupted neighbour.
HYL_PLATFORM_API [[noreturn]] void RtlFailFast(ULONG Code);
#define FAST_FAIL_CORRUPT_LIST_ENTRY 3
#define FAST_FAIL_INVALID_ARG 5

// The Interlocked operations and MemoryBarrier take their order from here. Acquire and release
// would not be enough: a thread that sets its own flag and then reads another thread's flag needs
// the store visible before the load, which sequential consistency gives.
#define HYL_ATOMIC_ORDER __ATOMIC_SEQ_CST

// Returns the value after the change, as do InterlockedDecrement and InterlockedAdd. A reference
// count can therefore be tested directly: the caller whose decrement returns 0 dropped the last
// reference.
inline LONG InterlockedIncrement(LONG volatile* Addend) { return __atomic_add_fetch(Addend, 1, HYL_ATOMIC_ORDER); }
inline LONG InterlockedDecrement(LONG volatile* Addend) { return __atomic_sub_fetch(Addend, 1, HYL_ATOMIC_ORDER); }
inline LONG InterlockedExchange(LONG volatile* Target, LONG Value) { return __atomic_exchange_n(Target, Value, HYL_ATOMIC_ORDER); }
// Returns the value before the addition: with 5 in Addend and Value 3 it returns 5 and leaves 8,
// where InterlockedAdd returns 8.
inline LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) { return __atomic_fetch_add(Addend, Value, HYL_ATOMIC_ORDER); }
inline LONG InterlockedAdd(LONG volatile* Addend, LONG Value) { return __atomic_add_fetch(Addend, Value, HYL_ATOMIC_ORDER); }
// The result is the old value, so a caller can tell whether it was the one that set a bit: on a
// target of 4, or-ing 1 returns 4 and leaves 5.
inline LONG InterlockedOr(LONG volatile* Target, LONG Value) { return __atomic_fetch_or(Target, Value, HYL_ATOMIC_ORDER); }
inline LONG InterlockedAnd(LONG volatile* Target, LONG Value) { return __atomic_fetch_and(Target, Value, HYL_ATOMIC_ORDER); }
inline LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand)
{
    // On a mismatch the builtin writes the value it found into Comparand; on a match Comparand
    // already equals it. Either way the local holds the previous value: target 7 and comparand 5
    // return 7 and store nothing. The false asks for the strong form, since a spurious failure
    // would return the comparand and look like a successful exchange.
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, HYL_ATOMIC_ORDER, HYL_ATOMIC_ORDER);
    return Comparand;
}
// The addition wraps within 16 bits: 32767 becomes -32768. The neighbouring two bytes are not
// touched.
inline SHORT InterlockedIncrement16(SHORT volatile* Addend) { return __atomic_add_fetch(Addend, (SHORT)1, HYL_ATOMIC_ORDER); }
inline SHORT InterlockedDecrement16(SHORT volatile* Addend) { return __atomic_sub_fetch(Addend, (SHORT)1, HYL_ATOMIC_ORDER); }
inline SHORT InterlockedExchange16(SHORT volatile* Target, SHORT Value) { return __atomic_exchange_n(Target, Value, HYL_ATOMIC_ORDER); }
inline SHORT InterlockedCompareExchange16(SHORT volatile* Destination, SHORT Exchange, SHORT Comparand)
{
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, HYL_ATOMIC_ORDER, HYL_ATOMIC_ORDER);
    return Comparand;
}
inline LONG64 InterlockedIncrement64(LONG64 volatile* Addend) { return __atomic_add_fetch(Addend, 1, HYL_ATOMIC_ORDER); }
inline LONG64 InterlockedDecrement64(LONG64 volatile* Addend) { return __atomic_sub_fetch(Addend, 1, HYL_ATOMIC_ORDER); }
inline LONG64 InterlockedExchange64(LONG64 volatile* Target, LONG64 Value) { return __atomic_exchange_n(Target, Value, HYL_ATOMIC_ORDER); }
inline LONG64 InterlockedExchangeAdd64(LONG64 volatile* Addend, LONG64 Value) { return __atomic_fetch_add(Addend, Value, HYL_ATOMIC_ORDER); }
inline LONG64 InterlockedAdd64(LONG64 volatile* Addend, LONG64 Value) { return __atomic_add_fetch(Addend, Value, HYL_ATOMIC_ORDER); }
inline LONG64 InterlockedCompareExchange64(LONG64 volatile* Destination, LONG64 Exchange, LONG64 Comparand)
{
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, HYL_ATOMIC_ORDER, HYL_ATOMIC_ORDER);
    return Comparand;
}
// Hands back the previous pointer, so when several threads swap in NULL, just one of them gets the
// old object and can take charge of releasing it.
inline PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) { return __atomic_exchange_n(Target, Value, HYL_ATOMIC_ORDER); }
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange, PVOID Comparand)
{
    // Only the address is compared. A pointer that was changed and then set back in between still
    // matches, so a match does not prove that nothing happened.
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, HYL_ATOMIC_ORDER, HYL_ATOMIC_ORDER);
    return Comparand;
}
inline void MemoryBarrier() { __atomic_thread_fence(HYL_ATOMIC_ORDER); }
// Single ordered reads and writes, for values published once and then read without a lock.
inline LONG ReadAcquire(LONG const volatile* Source) { return __atomic_load_n(Source, __ATOMIC_ACQUIRE); }
// Pairs with ReadAcquire: whatever was written before this store is visible to a thread that reads
// the stored value. It does not stop a later load from another address being performed before the
// store; that takes MemoryBarrier or an Interlocked operation.
inline void WriteRelease(LONG volatile* Destination, LONG Value) { __atomic_store_n(Destination, Value, __ATOMIC_RELEASE); }
inline CHAR ReadAcquire8(CHAR const volatile* Source) { return __atomic_load_n(Source, __ATOMIC_ACQUIRE); }
inline void WriteRelease8(CHAR volatile* Destination, CHAR Value) { __atomic_store_n(Destination, Value, __ATOMIC_RELEASE); }
inline PVOID ReadPointerAcquire(PVOID const volatile* Source) { return __atomic_load_n(Source, __ATOMIC_ACQUIRE); }
// Fill in the object completely before this call. Fields written afterwards are not covered by the
// ordering, and a reader using ReadPointerAcquire could see them unset.
inline void WritePointerRelease(PVOID volatile* Destination, PVOID Value) { __atomic_store_n(Destination, Value, __ATOMIC_RELEASE); }
#define KeMemoryBarrier() MemoryBarrier()
// A processor hint for spin loops, available on x86 only. The thread keeps its time slice, and the
// loop must still reread its variable through an atomic or volatile access.
#define YieldProcessor() __builtin_ia32_pause()

// Source and destination must not overlap here; RtlMoveMemory is the one that allows overlap.
#define RtlCopyMemory(d, s, n) std::memcpy((d), (s), (n))
#define RtlMoveMemory(d, s, n) std::memmove((d), (s), (n))
// The length comes before the value, the reverse of memset, and the macro swaps them back. Passing
// them in memset's order compiles but fills the wrong number of bytes.
#define RtlFillMemory(d, n, v) std::memset((d), (v), (n))
#define RtlZeroMemory(d, n) std::memset((d), 0, (n))
// True means equal, the opposite sense of memcmp's zero. A length of 0 compares equal.
#define RtlEqualMemory(a, b, n) (std::memcmp((a), (b), (n)) == 0)
#define CopyMemory RtlCopyMemory
#define MoveMemory RtlMoveMemory
#define FillMemory RtlFillMemory
#define ZeroMemory RtlZeroMemory

// Zeroes memory in a way the compiler may not drop, for key material before release.
inline PVOID RtlSecureZeroMemory(PVOID Pointer, SIZE_T Size)
{
    explicit_bzero(Pointer, Size);
    return Pointer;
}
#define SecureZeroMemory RtlSecureZeroMemory

// Doubly linked lists; every change checks both neighbours and fails fast on corruption.
inline void InitializeListHead(PLIST_ENTRY ListHead) { ListHead->Flink = ListHead->Blink = ListHead; }
// Looks at the forward link only, and the head must have gone through InitializeListHead: a head
// that is merely zeroed holds NULL, which differs from its own address and reads as not empty.
inline BOOLEAN IsListEmpty(const LIST_ENTRY* ListHead) { return ListHead->Flink == ListHead; }

// Checks an entry without changing it. A freshly initialised head passes, because both of its
// links lead back to itself.
inline void RtlpCheckListEntry(PLIST_ENTRY Entry)
{
    if (Entry->Flink->Blink != Entry || Entry->Blink->Flink != Entry) {
        RtlFailFast(FAST_FAIL_CORRUPT_LIST_ENTRY);
    }
}
// Returns TRUE when the list is empty afterwards: both neighbours are then the same element, the
// head. The removed entry keeps its old links, so removing it again straight away fails the check,
// as its neighbours no longer point to it. None of the list routines takes a lock; callers must
// serialise access themselves.
inline BOOLEAN RemoveEntryList(PLIST_ENTRY Entry)
{
    PLIST_ENTRY flink = Entry->Flink;
    PLIST_ENTRY blink = Entry->Blink;
    if (flink->Blink != Entry || blink->Flink != Entry) {
        RtlFailFast(FAST_FAIL_CORRUPT_LIST_ENTRY);
    }
    blink->Flink = flink;
    flink->Blink = blink;
    return flink == blink;
}
// On an empty list the head is its own first entry, the checks pass, and ListHead itself is
// returned rather than NULL. Call IsListEmpty first, or the head will be mistaken for a list
// element.
inline PLIST_ENTRY RemoveHeadList(PLIST_ENTRY ListHead)
{
    PLIST_ENTRY entry = ListHead->Flink;
    PLIST_ENTRY flink = entry->Flink;
    if (entry->Blink != ListHead || flink->Blink != entry) {
        RtlFailFast(FAST_FAIL_CORRUPT_LIST_ENTRY);
    }
    ListHead->Flink = flink;
    flink->Blink = ListHead;
    return entry;
}
// Mirror image of RemoveHeadList through the Blink side, with the same result on an empty list:
// the head itself.
inline PLIST_ENTRY RemoveTailList(PLIST_ENTRY ListHead)
{
    PLIST_ENTRY entry = ListHead->Blink;
    PLIST_ENTRY blink = entry->Blink;
    if (entry->Flink != ListHead || blink->Flink != entry) {
        RtlFailFast(FAST_FAIL_CORRUPT_LIST_ENTRY);
    }
    ListHead->Blink = blink;
    blink->Flink = ListHead;
    return entry;
}
// Together with RemoveHeadList this makes a first-in, first-out queue. Entry's old links are
// overwritten unread, so an entry still on another list would leave that list's neighbours
// pointing at it.
inline void InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry)
{
    PLIST_ENTRY blink = ListHead->Blink;
    if (blink->Flink != ListHead) {
        RtlFailFast(FAST_FAIL_CORRUPT_LIST_ENTRY);
    }
    // In an empty list blink is the head itself, so the four stores leave both of the head's links
    // on Entry and both of Entry's links on the head.
    Entry->Flink = ListHead;
    Entry->Blink = blink;
    blink->Flink = Entry;
    ListHead->Blink = Entry;
}
// Together with RemoveHeadList this gives last-in, first-out order.
inline void InsertHeadList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry)
{
    PLIST_ENTRY flink = ListHead->Flink;
    if (flink->Blink != ListHead) {
        RtlFailFast(FAST_FAIL_CORRUPT_LIST_ENTRY);
    }
    Entry->Flink = flink;
    Entry->Blink = ListHead;
    flink->Blink = Entry;
    ListHead->Flink = Entry;
}
// A singly linked stack whose empty state is a NULL Next in the head. There is no back link to
// verify, so unlike the doubly linked routines it has no corruption check.
inline void PushEntryList(PSINGLE_LIST_ENTRY ListHead, PSINGLE_LIST_ENTRY Entry)
{
    Entry->Next = ListHead->Next;
    ListHead->Next = Entry;
}
// Returns NULL on an empty stack, unlike RemoveHeadList. The popped entry's Next still names the
// following element.
inline PSINGLE_LIST_ENTRY PopEntryList(PSINGLE_LIST_ENTRY ListHead)
{
    PSINGLE_LIST_ENTRY first = ListHead->Next;
    if (first != NULL) {
        ListHead->Next = first->Next;
    }
    return first;
}

// Access rights: standard, generic and registry key rights, as Windows numbers them.
typedef ULONG ACCESS_MASK;
typedef ACCESS_MASK* PACCESS_MASK;
#define DELETE 0x00010000
#define READ_CONTROL 0x00020000
#define WRITE_DAC 0x00040000
#define WRITE_OWNER 0x00080000
#define SYNCHRONIZE 0x00100000
#define STANDARD_RIGHTS_REQUIRED 0x000F0000
// Read, write and execute share the same standard right, so READ_CONTROL alone does not tell which
// kind of access was asked for.
#define STANDARD_RIGHTS_READ READ_CONTROL
#define STANDARD_RIGHTS_WRITE READ_CONTROL
#define STANDARD_RIGHTS_EXECUTE READ_CONTROL
#define STANDARD_RIGHTS_ALL 0x001F0000
#define SPECIFIC_RIGHTS_ALL 0x0000FFFF
#define MAXIMUM_ALLOWED 0x02000000
#define GENERIC_READ 0x80000000U
#define GENERIC_WRITE 0x40000000U
#define GENERIC_EXECUTE 0x20000000U
#define GENERIC_ALL 0x10000000U

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
#define KEY_WOW64_64KEY 0x0100
#define KEY_WOW64_32KEY 0x0200
// Works out as 0x20000 | 0x1 | 0x8 | 0x10 = 0x20019.
#define KEY_READ ((STANDARD_RIGHTS_READ | KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY) & ~SYNCHRONIZE)
#define KEY_WRITE ((STANDARD_RIGHTS_WRITE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY) & ~SYNCHRONIZE)
#define KEY_EXECUTE (KEY_READ & ~SYNCHRONIZE)
// 0x1F0000 | 0x3F is 0x1F003F, and clearing SYNCHRONIZE (0x100000) leaves 0xF003F. The two WOW64
// view flags are not part of it; a caller who wants a particular view must add one.
#define KEY_ALL_ACCESS ((STANDARD_RIGHTS_ALL | KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY | \
    KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY | KEY_CREATE_LINK) & ~SYNCHRONIZE)
static_assert(KEY_READ == 0x20019 && KEY_WRITE == 0x20006 && KEY_ALL_ACCESS == 0xF003F);

// Registry value types, key options and create dispositions.
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
// Same number as REG_DWORD, so a switch cannot have a case for both names; REG_QWORD and its
// little-endian name share a number likewise.
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_QWORD 11
#define REG_QWORD_LITTLE_ENDIAN 11
#define REG_OPTION_NON_VOLATILE 0x00000000
#define REG_OPTION_VOLATILE 0x00000001
#define REG_CREATED_NEW_KEY 0x00000001
#define REG_OPENED_EXISTING_KEY 0x00000002

// The Windows version record, as RtlGetVersion fills it in either mode.
typedef struct _RTL_OSVERSIONINFOW {
    // By Windows convention the caller stores the record's size here before the call, which tells
    // the 276-byte record from the 284-byte one.
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
} RTL_OSVERSIONINFOW, *PRTL_OSVERSIONINFOW;
// Five 4-byte fields and 128 two-byte characters: 20 + 256 = 276. The check fails if WCHAR is ever
// four bytes wide.
static_assert(sizeof(RTL_OSVERSIONINFOW) == 276);

// Repeats the shorter record's fields in the same order, so its first 276 bytes have the same
// layout; new fields may only go after them.
typedef struct _RTL_OSVERSIONINFOEXW {
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
    USHORT wServicePackMajor;
    USHORT wServicePackMinor;
    USHORT wSuiteMask;
    UCHAR wProductType;
    UCHAR wReserved;
} RTL_OSVERSIONINFOEXW, *PRTL_OSVERSIONINFOEXW;
static_assert(sizeof(RTL_OSVERSIONINFOEXW) == 284);

#ifndef VER_PLATFORM_WIN32_NT
#define VER_PLATFORM_WIN32_NT 2
#endif
#ifndef VER_NT_WORKSTATION
#define VER_NT_WORKSTATION 0x0000001
#endif
// Product types are numbers, not flags: 3 has the bits of both 1 and 2, so wProductType must be
// compared for equality.
#define VER_NT_DOMAIN_CONTROLLER 0x0000002
#define VER_NT_SERVER 0x0000003
#ifndef VER_SUITE_SINGLEUSERTS
#define VER_SUITE_SINGLEUSERTS 0x00000100
#endif
typedef RTL_OSVERSIONINFOW OSVERSIONINFOW, *POSVERSIONINFOW, *LPOSVERSIONINFOW;
typedef RTL_OSVERSIONINFOEXW OSVERSIONINFOEXW, *POSVERSIONINFOEXW, *LPOSVERSIONINFOEXW;

// The characters of a path, its terminating NUL included, that the classic APIs take.
#define MAX_PATH 260

// One calling convention on x64: the names Windows declares them with mean nothing here.
#define WINAPI
#define APIENTRY
#define CALLBACK
