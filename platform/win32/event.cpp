// Events and waits. One lock guards every signal state, so a wait for all of several objects
// sees them at one instant and takes auto-reset signals together.
#include <windows.h>

#include <hyl/win32_handle.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "private.h"

namespace {

// Holds the signal state of waitable objects and lets threads wait for one or all of them. One
// mutex covers the states and one condition variable announces every change, so a waiter tests its
// whole set under the lock and sleeps if it is not satisfied. Events are created, set and reset
// here, while other object types take part through HylWin32Signal and HylWin32Unsignal. Both
// primitives are allocated once and never destroyed, so threads still running at exit can use
// them.
std::mutex& SignalLock()
{
    static auto* lock = new std::mutex;
    return *lock;
}

std::condition_variable& SignalChanged()
{
    static auto* changed = new std::condition_variable;
    return *changed;
}

void DestroyEvent(HylWin32Object* Object) { delete Object; }

const HylWin32ObjectType EventType = {"Event", DestroyEvent, true};

HANDLE CreateEventCommon(BOOL bManualReset, BOOL bInitialState, bool Named, const char* Function)
{
    if (Named) {
        Win32NotSupported(Function, "a named event");
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return nullptr;
    }
    auto* event = new HylWin32Object;
    HylWin32ObjectInitialize(event, &EventType, bManualReset != FALSE, bInitialState != FALSE);
    HANDLE handle = HylWin32HandleCreate(event);
    if (handle == nullptr) {
        HylWin32ObjectRelease(event);
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
    }
    return handle;
}

// Index of the object that ends a wait-any, or -1; all of them must be set for a wait-all.
int Satisfied(const std::vector<HylWin32Object*>& Objects, bool WaitAll)
{
    for (size_t i = 0; i < Objects.size(); ++i) {
        if (Objects[i]->Signaled != WaitAll) {
            return WaitAll ? -1 : (int)i;
        }
    }
    return WaitAll ? 0 : -1;
}

// The caller must hold SignalLock from the test to this point, or two waiters could both take one
// auto-reset signal.
void Consume(HylWin32Object* Object)
{
    if (!Object->ManualReset) {
        Object->Signaled = false;
    }
}

BOOL SetEventState(HANDLE hEvent, bool Signaled)
{
    HylWin32Object* event = HylWin32HandleReference(hEvent, &EventType);
    if (event == nullptr) {
        return FALSE;
    }
    if (Signaled) {
        HylWin32Signal(event);
    } else {
        HylWin32Unsignal(event);
    }
    HylWin32ObjectRelease(event);
    return TRUE;
}

} // namespace

HYL_PLATFORM_API void HylWin32Signal(HylWin32Object* Object)
{
    {
        std::lock_guard lock(SignalLock());
        Object->Signaled = true;
    }
    // Wakes every waiter, since all objects share one condition variable and a single wakeup could
    // go to a thread waiting for something else.
    SignalChanged().notify_all();
}

HYL_PLATFORM_API void HylWin32Unsignal(HylWin32Object* Object)
{
    std::lock_guard lock(SignalLock());
    Object->Signaled = false;
}

HYL_PLATFORM_API HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
    LPCWSTR lpName)
{
    return CreateEventCommon(bManualReset, bInitialState, lpName != nullptr, "CreateEventW");
}

HYL_PLATFORM_API HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
    LPCSTR lpName)
{
    return CreateEventCommon(bManualReset, bInitialState, lpName != nullptr, "CreateEventA");
}

HYL_PLATFORM_API BOOL SetEvent(HANDLE hEvent) { return SetEventState(hEvent, true); }

HYL_PLATFORM_API BOOL ResetEvent(HANDLE hEvent) { return SetEventState(hEvent, false); }

HYL_PLATFORM_API DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
    DWORD dwMilliseconds)
{
    if (nCount == 0 || nCount > MAXIMUM_WAIT_OBJECTS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    std::vector<HylWin32Object*> objects;
    DWORD result = WAIT_FAILED;
    for (DWORD i = 0; i < nCount; ++i) {
        HylWin32Object* object = HylWin32HandleReference(lpHandles[i], nullptr);
        if (object == nullptr) {
            break;
        }
        // Stored before the type check so that the release loop below also covers a refused
        // object.
        objects.push_back(object);
        if (!object->Type->Waitable) {
            SetLastError(ERROR_INVALID_HANDLE);
            break;
        }
    }
    // The size alone is not enough: if the third of three handles is not waitable, all three are
    // in the list. Checking the last one catches that case.
    if (objects.size() == nCount && objects.back()->Type->Waitable) {
        // Fixed once, before the loop, so wakeups for other objects do not lengthen the wait. With
        // 0 milliseconds the states are tested once and the call times out at once, which makes it
        // a poll.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(dwMilliseconds);
        std::unique_lock lock(SignalLock());
        for (;;) {
            int index = Satisfied(objects, bWaitAll != FALSE);
            if (index >= 0) {
                if (bWaitAll) {
                    for (HylWin32Object* object : objects) {
                        Consume(object);
                    }
                } else {
                    // A wait-any takes only the signal it reports; other auto-reset objects that
                    // are set stay set.
                    Consume(objects[index]);
                }
                result = WAIT_OBJECT_0 + index;
                break;
            }
            if (dwMilliseconds == INFINITE) {
                // The wait gives up the lock and sleeps in one step, so a signal set after the
                // test above cannot be missed.
                SignalChanged().wait(lock);
            } else if (SignalChanged().wait_until(lock, deadline) == std::cv_status::timeout
                && Satisfied(objects, bWaitAll != FALSE) < 0) {
                result = WAIT_TIMEOUT;
                break;
            }
        }
    }
    // Done after the lock's scope has ended, because dropping a last reference runs the object's
    // destroy routine.
    for (HylWin32Object* object : objects) {
        HylWin32ObjectRelease(object);
    }
    return result;
}

HYL_PLATFORM_API DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds)
{
    return WaitForMultipleObjects(1, &hHandle, FALSE, dwMilliseconds);
}
