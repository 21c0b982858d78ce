// Declarations both kernel and user code see: interlocked operations, list routines,
// memory helpers. Interlocked operations are full barriers, as on x64 Windows.
#pragma once

#include <cstring>

#include <ntdef.h>
#include <winerror.h>

// Ends the process at once; the list routines call it on a corrupted neighbour.
HYL_PLATFORM_API [[noreturn]] void RtlFailFast(ULONG Code);
#define FAST_FAIL_CORRUPT_LIST_ENTRY 3
#define FAST_FAIL_INVALID_ARG 5

#define HYL_ATOMIC_ORDER __ATOMIC_SEQ_CST

inline LONG InterlockedIncrement(LONG volatile* Addend) { return __atomic_add_fetch(Addend, 1, HYL_ATOMIC_ORDER); }
inline LONG InterlockedDecrement(LONG volatile* Addend) { return __atomic_sub_fetch(Addend, 1, HYL_ATOMIC_ORDER); }
inline LONG InterlockedExchange(LONG volatile* Target, LONG Value) { return __atomic_exchange_n(Target, Value, HYL_ATOMIC_ORDER); }
inline LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) { return __atomic_fetch_add(Addend, Value, HYL_ATOMIC_ORDER); }
inline LONG InterlockedAdd(LONG volatile* Addend, LONG Value) { return __atomic_add_fetch(Addend, Value, HYL_ATOMIC_ORDER); }
inline LONG InterlockedOr(LONG volatile* Target, LONG Value) { return __atomic_fetch_or(Target, Value, HYL_ATOMIC_ORDER); }
inline LONG InterlockedAnd(LONG volatile* Target, LONG Value) { return __atomic_fetch_and(Target, Value, HYL_ATOMIC_ORDER); }
inline LONG InterlockedCompareExchange(LONG volatile* Destination, LONG Exchange, LONG Comparand)
{
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, HYL_ATOMIC_ORDER, HYL_ATOMIC_ORDER);
    return Comparand;
}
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
inline PVOID InterlockedExchangePointer(PVOID volatile* Target, PVOID Value) { return __atomic_exchange_n(Target, Value, HYL_ATOMIC_ORDER); }
inline PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination, PVOID Exchange, PVOID Comparand)
{
    __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false, HYL_ATOMIC_ORDER, HYL_ATOMIC_ORDER);
    return Comparand;
}
inline void MemoryBarrier() { __atomic_thread_fence(HYL_ATOMIC_ORDER); }
#define KeMemoryBarrier() MemoryBarrier()
#define YieldProcessor() __builtin_ia32_pause()

#define RtlCopyMemory(d, s, n) std::memcpy((d), (s), (n))
#define RtlMoveMemory(d, s, n) std::memmove((d), (s), (n))
#define RtlFillMemory(d, n, v) std::memset((d), (v), (n))
#define RtlZeroMemory(d, n) std::memset((d), 0, (n))
#define RtlEqualMemory(a, b, n) (std::memcmp((a), (b), (n)) == 0)
#define CopyMemory RtlCopyMemory
#define MoveMemory RtlMoveMemory
#define FillMemory RtlFillMemory
#define ZeroMemory RtlZeroMemory

// Zeroes memory in a way the compiler may not drop, for key material before release.
inline PVOID RtlSecureZeroMemory(PVOID Pointer, SIZE_T Size)
{
    volatile UCHAR* p = (volatile UCHAR*)Pointer;
    while (Size--) {
        *p++ = 0;
    }
    return Pointer;
}
#define SecureZeroMemory RtlSecureZeroMemory

// Doubly linked lists; every change checks both neighbours and fails fast on corruption.
inline void InitializeListHead(PLIST_ENTRY ListHead) { ListHead->Flink = ListHead->Blink = ListHead; }
inline BOOLEAN IsListEmpty(const LIST_ENTRY* ListHead) { return ListHead->Flink == ListHead; }

inline void RtlpCheckListEntry(PLIST_ENTRY Entry)
{
    if (Entry->Flink->Blink != Entry || Entry->Blink->Flink != Entry) {
        RtlFailFast(FAST_FAIL_CORRUPT_LIST_ENTRY);
    }
}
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
inline void InsertTailList(PLIST_ENTRY ListHead, PLIST_ENTRY Entry)
{
    PLIST_ENTRY blink = ListHead->Blink;
    if (blink->Flink != ListHead) {
        RtlFailFast(FAST_FAIL_CORRUPT_LIST_ENTRY);
    }
    Entry->Flink = ListHead;
    Entry->Blink = blink;
    blink->Flink = Entry;
    ListHead->Blink = Entry;
}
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
inline void PushEntryList(PSINGLE_LIST_ENTRY ListHead, PSINGLE_LIST_ENTRY Entry)
{
    Entry->Next = ListHead->Next;
    ListHead->Next = Entry;
}
inline PSINGLE_LIST_ENTRY PopEntryList(PSINGLE_LIST_ENTRY ListHead)
{
    PSINGLE_LIST_ENTRY first = ListHead->Next;
    if (first != NULL) {
        ListHead->Next = first->Next;
    }
    return first;
}
