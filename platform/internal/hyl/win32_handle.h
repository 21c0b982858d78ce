// User-mode handles: one table per process over every kind of object a HANDLE can name, so
// CloseHandle and the waits serve every kind. Libraries that hand out handles create their
// objects here.
#pragma once

#include <winnt.h>

#include <atomic>

struct HylWin32Object;

// One kind of object. Destroy runs once, when the last reference goes; Waitable kinds can be
// waited on and have a signal state.
struct HylWin32ObjectType {
    const char* Name;
    void (*Destroy)(HylWin32Object* Object);
    bool Waitable;
};

// The head every object starts with. The signal state is changed only through
// HylWin32Signal and HylWin32Unsignal.
struct HylWin32Object {
    const HylWin32ObjectType* Type;
    std::atomic<LONG> References;
    bool ManualReset; // a signal that ends a wait stays set
    bool Signaled;
};

// Sets up the head of a new object holding one reference, the caller's.
HYL_PLATFORM_API void HylWin32ObjectInitialize(HylWin32Object* Object, const HylWin32ObjectType* Type,
    bool ManualReset, bool Signaled);
HYL_PLATFORM_API void HylWin32ObjectReference(HylWin32Object* Object);
HYL_PLATFORM_API void HylWin32ObjectRelease(HylWin32Object* Object);

// A handle for the object; the handle takes over the caller's reference. NULL when the table
// is full.
HYL_PLATFORM_API HANDLE HylWin32HandleCreate(HylWin32Object* Object);
// Test control: after Skip more handles are made, the next Count fail as with a full table
// (MAXULONG: all of them). Replaces the failure set before.
HYL_PLATFORM_API void HylWin32InjectHandleFailure(ULONG Skip, ULONG Count);
HYL_PLATFORM_API void HylWin32ClearHandleFailure(void);
// The object behind a handle with a new reference, or NULL (last error ERROR_INVALID_HANDLE)
// when the handle names nothing or an object of another type (Type NULL: any type).
HYL_PLATFORM_API HylWin32Object* HylWin32HandleReference(HANDLE Handle, const HylWin32ObjectType* Type);

// Signal state of waitable objects; a signal wakes the waits it satisfies.
HYL_PLATFORM_API void HylWin32Signal(HylWin32Object* Object);
HYL_PLATFORM_API void HylWin32Unsignal(HylWin32Object* Object);
