// Events and waits. One dispatcher lock guards every signal state and wait list, as on a
// uniprocessor kernel; a signal satisfies waiters itself, so a notification event set and
// reset at once still releases everyone who was waiting.
#include <wdm.h>

#include <condition_variable>
#include <mutex>

#include "private.h"

namespace {

std::mutex& DispatcherLock()
{
    static auto* lock = new std::mutex;
    return *lock;
}

struct Waiter;

// Links one waiting thread into the wait list of one object.
struct WaitBlock {
    LIST_ENTRY Link;
    Waiter* Owner;
    DISPATCHER_HEADER* Object;
};

struct Waiter {
    std::condition_variable Wake;
    WAIT_TYPE Type;
    ULONG Count;
    LONG Satisfied = -1; // index that ended a WaitAny, 0 for WaitAll
    WaitBlock Blocks[MAXIMUM_WAIT_OBJECTS];
};

LONG State(const DISPATCHER_HEADER* h) { return __atomic_load_n(&h->SignalState, __ATOMIC_ACQUIRE); }
void SetState(DISPATCHER_HEADER* h, LONG v) { __atomic_store_n(&h->SignalState, v, __ATOMIC_RELEASE); }

// A satisfied wait takes the signal of a synchronization event.
void Consume(DISPATCHER_HEADER* h)
{
    if (h->Type == KiEventSynchronization) {
        SetState(h, 0);
    }
}

bool AllSignaled(const Waiter& w)
{
    for (ULONG i = 0; i < w.Count; ++i) {
        if (State(w.Blocks[i].Object) <= 0) {
            return false;
        }
    }
    return true;
}

void Unlink(Waiter& w)
{
    for (ULONG i = 0; i < w.Count; ++i) {
        RemoveEntryList(&w.Blocks[i].Link);
    }
}

// Ends the wait of one waiter whose block sits on h, when h's signal is enough.
bool TrySatisfy(WaitBlock& b)
{
    Waiter& w = *b.Owner;
    if (w.Type == WaitAny) {
        Consume(b.Object);
        w.Satisfied = (LONG)(&b - w.Blocks);
    } else {
        if (!AllSignaled(w)) {
            return false;
        }
        for (ULONG i = 0; i < w.Count; ++i) {
            Consume(w.Blocks[i].Object);
        }
        w.Satisfied = 0;
    }
    Unlink(w);
    w.Wake.notify_one();
    return true;
}

// Lock held: hands the object's signal to its waiters in order while it lasts.
void SignalWaiters(DISPATCHER_HEADER* h)
{
    PLIST_ENTRY e = h->WaitListHead.Flink;
    while (e != &h->WaitListHead && State(h) > 0) {
        WaitBlock& b = *CONTAINING_RECORD(e, WaitBlock, Link);
        e = TrySatisfy(b) ? h->WaitListHead.Flink : e->Flink;
    }
}

void CheckObject(const DISPATCHER_HEADER* h)
{
    if (h->Type != KiEventNotification && h->Type != KiEventSynchronization && h->Type != KiThreadObject) {
        HylBugCheck("INVALID_DATA_ACCESS_TRAP", 0x04, "wait on %p, which is no event or thread", (const void*)h);
    }
}

// Lock held: the status of a wait that its objects satisfy now, or STATUS_PENDING.
NTSTATUS SatisfyNow(Waiter& w)
{
    if (w.Type == WaitAny) {
        for (ULONG i = 0; i < w.Count; ++i) {
            if (State(w.Blocks[i].Object) > 0) {
                Consume(w.Blocks[i].Object);
                return STATUS_WAIT_0 + (NTSTATUS)i;
            }
        }
        return STATUS_PENDING;
    }
    if (!AllSignaled(w)) {
        return STATUS_PENDING;
    }
    for (ULONG i = 0; i < w.Count; ++i) {
        Consume(w.Blocks[i].Object);
    }
    return STATUS_SUCCESS;
}

NTSTATUS Wait(ULONG Count, PVOID Objects[], WAIT_TYPE Type, PLARGE_INTEGER Timeout, const char* Routine)
{
#ifndef NDEBUG
    // Only a poll may run at DISPATCH_LEVEL.
    HylAssertIrqlAtMost(Timeout != nullptr && Timeout->QuadPart == 0 ? DISPATCH_LEVEL : APC_LEVEL, Routine);
#endif
    LONGLONG deadline = KiDeadline(Timeout);
    Waiter w;
    w.Type = Type;
    w.Count = Count;
    for (ULONG i = 0; i < Count; ++i) {
        w.Blocks[i].Owner = &w;
        w.Blocks[i].Object = (DISPATCHER_HEADER*)Objects[i];
        CheckObject(w.Blocks[i].Object);
    }
    std::unique_lock lock(DispatcherLock());
    NTSTATUS status = SatisfyNow(w);
    if (status != STATUS_PENDING) {
        return status;
    }
    if (Timeout != nullptr && Timeout->QuadPart == 0) {
        return STATUS_TIMEOUT;
    }
    for (ULONG i = 0; i < Count; ++i) {
        InsertTailList(&w.Blocks[i].Object->WaitListHead, &w.Blocks[i].Link);
    }
    while (w.Satisfied < 0) {
        if (deadline == KiInfiniteTime) {
            w.Wake.wait(lock);
        } else if (KiInterruptTime() >= deadline) {
            Unlink(w);
            return STATUS_TIMEOUT;
        } else {
            w.Wake.wait_until(lock, KiRealTime(deadline));
        }
    }
    return Type == WaitAny ? STATUS_WAIT_0 + w.Satisfied : STATUS_SUCCESS;
}

} // namespace

void KiInitializeDispatcherHeader(DISPATCHER_HEADER* Header, UCHAR Type, LONG SignalState)
{
    Header->Type = Type;
    SetState(Header, SignalState);
    InitializeListHead(&Header->WaitListHead);
}

void KiSignalForever(DISPATCHER_HEADER* Header)
{
    std::lock_guard guard(DispatcherLock());
    SetState(Header, 1);
    SignalWaiters(Header);
}

// A notification event stays signalled until reset; a synchronization event releases one wait.
HYL_PLATFORM_API void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State)
{
    if (Type != NotificationEvent && Type != SynchronizationEvent) {
        HylBugCheck("INVALID_PARAMETER", 0x1F, "KeInitializeEvent with event type %d", (int)Type);
    }
    KiInitializeDispatcherHeader(&Event->Header,
        Type == NotificationEvent ? KiEventNotification : KiEventSynchronization, State ? 1 : 0);
}

// Signals the event and returns its previous state.
HYL_PLATFORM_API LONG KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait)
{
    KI_ASSERT_IRQL_AT_MOST(DISPATCH_LEVEL);
    std::lock_guard guard(DispatcherLock());
    LONG previous = State(&Event->Header);
    if (previous == 0) {
        SetState(&Event->Header, 1);
        SignalWaiters(&Event->Header);
    }
    return previous;
}

HYL_PLATFORM_API LONG KeResetEvent(PRKEVENT Event)
{
    KI_ASSERT_IRQL_AT_MOST(DISPATCH_LEVEL);
    std::lock_guard guard(DispatcherLock());
    LONG previous = State(&Event->Header);
    SetState(&Event->Header, 0);
    return previous;
}

HYL_PLATFORM_API void KeClearEvent(PRKEVENT Event) { KeResetEvent(Event); }

HYL_PLATFORM_API LONG KeReadStateEvent(PRKEVENT Event) { return State(&Event->Header); }

// Waits for an event or a thread: STATUS_SUCCESS, or STATUS_TIMEOUT when the time-out passes.
// Nothing queues APCs here, so alertable waits end the same way.
HYL_PLATFORM_API NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
    BOOLEAN Alertable, PLARGE_INTEGER Timeout)
{
    return Wait(1, &Object, WaitAny, Timeout, __func__);
}

// WaitAny gives STATUS_WAIT_0 + the index of the object that ended the wait; WaitAll
// STATUS_SUCCESS once all are signalled at the same time.
HYL_PLATFORM_API NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType,
    KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
    PKWAIT_BLOCK WaitBlockArray)
{
    if (Count == 0 || Count > MAXIMUM_WAIT_OBJECTS || (Count > THREAD_WAIT_OBJECTS && WaitBlockArray == nullptr)) {
        HylBugCheck("MAXIMUM_WAIT_OBJECTS_EXCEEDED", 0x0C, "KeWaitForMultipleObjects on %u objects", Count);
    }
    if (WaitType != WaitAll && WaitType != WaitAny) {
        return STATUS_INVALID_PARAMETER;
    }
    return Wait(Count, Object, WaitType, Timeout, __func__);
}
