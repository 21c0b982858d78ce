// Kernel objects with reference counts, and the one kernel handle table over them.
// Every library that hands out kernel handles (threads, registry keys, ...) creates its
// objects here, so ZwClose and ObReferenceObjectByHandle serve every kind.
#pragma once

#include <wdm.h>

// One kind of object; Delete runs once, when the last reference goes.
struct _OBJECT_TYPE {
    const char* Name;
    void (*Delete)(PVOID Object);
};

// A new object of the type: a zeroed body of Size bytes holding one reference, the caller's.
// NULL when memory is exhausted.
HYL_PLATFORM_API PVOID HylObjectCreate(POBJECT_TYPE Type, SIZE_T Size);
HYL_PLATFORM_API POBJECT_TYPE HylObjectType(PVOID Object);

// A kernel handle to the object; the handle keeps a reference of its own until ZwClose.
HYL_PLATFORM_API NTSTATUS HylHandleCreate(PVOID Object, ACCESS_MASK GrantedAccess, PHANDLE Handle);
// The object behind a handle, with a new reference for the caller, and the access the handle
// grants. STATUS_INVALID_HANDLE for an unknown handle, STATUS_OBJECT_TYPE_MISMATCH when Type is
// given and differs.
HYL_PLATFORM_API NTSTATUS HylHandleReference(HANDLE Handle, POBJECT_TYPE Type, PVOID* Object,
    PACCESS_MASK GrantedAccess);
