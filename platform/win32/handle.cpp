// The process's handle table and CloseHandle.
#include <windows.h>

#include <hyl/win32_handle.h>

#include <mutex>

#include "private.h"
#include <unordered_map>

namespace {

// Handle values step by 4 from 4 and are never reused, so a stale handle names nothing.
struct HandleTable {
    std::mutex Lock;
    // Each entry owns one reference to its object, given back by CloseHandle.
    std::unordered_map<ULONG_PTR, HylWin32Object*> Objects;
    ULONG_PTR Next = 4;
};

HandleTable& Handles()
{
    // Never deleted, so handles can still be used and closed while static destructors run at exit.
    static auto* table = new HandleTable;
    return *table;
}

// This value is still handed out; Next then becomes 0x80000000 and every later create fails.
#define LAST_HANDLE_VALUE 0x7FFFFFFC

Win32InjectedFailure Failure;

} // namespace

HYL_PLATFORM_API void HylWin32ObjectInitialize(HylWin32Object* Object, const HylWin32ObjectType* Type,
    bool ManualReset, bool Signaled)
{
    Object->Type = Type;
    // The creator's own reference, which HylWin32HandleCreate takes over for the table.
    Object->References.store(1);
    Object->ManualReset = ManualReset;
    Object->Signaled = Signaled;
}

HYL_PLATFORM_API void HylWin32ObjectReference(HylWin32Object* Object) { Object->References.fetch_add(1); }

HYL_PLATFORM_API void HylWin32ObjectRelease(HylWin32Object* Object)
{
    // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
    if (Object->References.fetch_sub(1) == 1) {
        Object->Type->Destroy(Object);
    }
}

// Adds no reference: on success the caller's passes to the table, on nullptr the caller still
// holds it.
HYL_PLATFORM_API HANDLE HylWin32HandleCreate(HylWin32Object* Object)
{
    HandleTable& table = Handles();
    std::lock_guard lock(table.Lock);
    if (table.Next > LAST_HANDLE_VALUE || Failure.Now()) {
        return nullptr;
    }
    ULONG_PTR value = table.Next;
    table.Next += 4;
    table.Objects.emplace(value, Object);
    return (HANDLE)value;
}

HYL_PLATFORM_API HylWin32Object* HylWin32HandleReference(HANDLE Handle, const HylWin32ObjectType* Type)
{
    HandleTable& table = Handles();
    std::lock_guard lock(table.Lock);
    auto found = table.Objects.find((ULONG_PTR)Handle);
    // Types are compared by address; a null Type accepts an object of any type.
    if (found == table.Objects.end() || (Type != nullptr && found->second->Type != Type)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Taken under the lock, or a CloseHandle on another thread could destroy the object first. The
    // caller must release it.
    HylWin32ObjectReference(found->second);
    return found->second;
}

// Closes the handle; the object goes when nothing else holds it (a request in progress, say).
HYL_PLATFORM_API BOOL CloseHandle(HANDLE hObject)
{
    HylWin32Object* object;
    {
        HandleTable& table = Handles();
        std::lock_guard lock(table.Lock);
        auto found = table.Objects.find((ULONG_PTR)hObject);
        if (found == table.Objects.end()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        object = found->second;
        // Erased under the lock, so of two threads closing one handle only one releases the
        // reference.
        table.Objects.erase(found);
    }
    // Released after unlocking, as Destroy may run here and would deadlock if it used the handle
    // table.
    HylWin32ObjectRelease(object);
    return TRUE;
}

HYL_PLATFORM_API void HylWin32InjectHandleFailure(ULONG Skip, ULONG Count) { Failure.Arm(Skip, Count); }

HYL_PLATFORM_API void HylWin32ClearHandleFailure(void) { Failure.Clear(); }
