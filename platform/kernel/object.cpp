// Reference-counted kernel objects and the kernel handle table over them.
#include <hyl/khandle.h>

#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include "private.h"

namespace {

// Sits just before every object body.
struct alignas(16) ObjectHeader {
    LONG64 volatile PointerCount;
    POBJECT_TYPE Type;
};
static_assert(sizeof(ObjectHeader) == 16);

ObjectHeader* HeaderOf(PVOID Object) { return (ObjectHeader*)Object - 1; }

struct HandleEntry {
    PVOID Object;
    ACCESS_MASK GrantedAccess;
};

// Kernel handles have the top bit set and step by 4, as on Windows; values are never reused.
struct HandleTable {
    std::mutex Lock;
    std::unordered_map<ULONG_PTR, HandleEntry> Entries;
    ULONG_PTR Next = 4;
};

HandleTable& TheHandles()
{
    static auto* table = new HandleTable;
    return *table;
}

constexpr ULONG_PTR KernelHandleBits = 0xFFFFFFFF80000000ULL;

} // namespace

HYL_PLATFORM_API PVOID HylObjectCreate(POBJECT_TYPE Type, SIZE_T Size)
{
    auto* header = (ObjectHeader*)std::calloc(1, sizeof(ObjectHeader) + Size);
    if (header == nullptr) {
        return nullptr;
    }
    header->PointerCount = 1;
    header->Type = Type;
    return header + 1;
}

HYL_PLATFORM_API POBJECT_TYPE HylObjectType(PVOID Object) { return HeaderOf(Object)->Type; }

// Adds a reference; returns the new count.
HYL_PLATFORM_API LONG_PTR ObReferenceObject(PVOID Object)
{
    return InterlockedIncrement64(&HeaderOf(Object)->PointerCount);
}

// Drops a reference; the last one deletes the object. Returns the new count.
HYL_PLATFORM_API LONG_PTR ObDereferenceObject(PVOID Object)
{
    ObjectHeader* header = HeaderOf(Object);
    LONG64 count = InterlockedDecrement64(&header->PointerCount);
    if (count < 0) {
        HylBugCheck("REFERENCE_BY_POINTER", 0x18, "object %p of type %s dereferenced once too often", Object,
            header->Type->Name);
    }
    if (count == 0) {
        if (header->Type->Delete != nullptr) {
            header->Type->Delete(Object);
        }
        std::free(header);
    }
    return count;
}

HYL_PLATFORM_API NTSTATUS HylHandleCreate(PVOID Object, ACCESS_MASK GrantedAccess, PHANDLE Handle)
{
    HandleTable& t = TheHandles();
    ObReferenceObject(Object);
    std::lock_guard guard(t.Lock);
    ULONG_PTR value = KernelHandleBits | t.Next;
    t.Next += 4;
    t.Entries[value] = HandleEntry{Object, GrantedAccess};
    *Handle = (HANDLE)value;
    return STATUS_SUCCESS;
}

HYL_PLATFORM_API NTSTATUS HylHandleReference(HANDLE Handle, POBJECT_TYPE Type, PVOID* Object,
    PACCESS_MASK GrantedAccess)
{
    HandleTable& t = TheHandles();
    std::lock_guard guard(t.Lock);
    auto found = t.Entries.find((ULONG_PTR)Handle);
    if (found == t.Entries.end()) {
        return STATUS_INVALID_HANDLE;
    }
    if (Type != nullptr && HylObjectType(found->second.Object) != Type) {
        return STATUS_OBJECT_TYPE_MISMATCH;
    }
    ObReferenceObject(found->second.Object);
    *Object = found->second.Object;
    if (GrantedAccess != nullptr) {
        *GrantedAccess = found->second.GrantedAccess;
    }
    return STATUS_SUCCESS;
}

// Closes a kernel handle of any kind; the object goes with its last reference.
HYL_PLATFORM_API NTSTATUS ZwClose(HANDLE Handle)
{
    KI_ASSERT_IRQL_AT_MOST(PASSIVE_LEVEL);
    HandleTable& t = TheHandles();
    PVOID object;
    {
        std::lock_guard guard(t.Lock);
        auto found = t.Entries.find((ULONG_PTR)Handle);
        if (found == t.Entries.end()) {
            return STATUS_INVALID_HANDLE;
        }
        object = found->second.Object;
        t.Entries.erase(found);
    }
    ObDereferenceObject(object);
    return STATUS_SUCCESS;
}

// The object behind a handle with a new reference. Kernel-mode callers are not access-checked.
HYL_PLATFORM_API NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess,
    POBJECT_TYPE ObjectType, KPROCESSOR_MODE AccessMode, PVOID* Object, PVOID HandleInformation)
{
    KI_ASSERT_IRQL_AT_MOST(PASSIVE_LEVEL);
    if (HandleInformation != nullptr) {
        KiNotImplemented(__func__, "handle information");
        return STATUS_NOT_IMPLEMENTED;
    }
    ACCESS_MASK granted;
    PVOID object;
    NTSTATUS status = HylHandleReference(Handle, ObjectType, &object, &granted);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (AccessMode == UserMode && (DesiredAccess & ~granted) != 0) {
        ObDereferenceObject(object);
        return STATUS_ACCESS_DENIED;
    }
    *Object = object;
    return STATUS_SUCCESS;
}
