// Service parameters from the cfHyl service's Parameters key.
#include "cfhyl.h"

// Loads one optional REG_DWORD from the service's registry key into a global, which stays at -1
// when the key or value is absent, has another type or size, or cannot be read.
LONG CfPreAllocatedMemorySessions = -1;

static const WCHAR CfParametersKeyPath[] =
    u"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet\\Services\\cfHyl\\Parameters";

VOID CfReadRegistryParameters(VOID)
{
    PAGED_CODE();

    UNICODE_STRING keyPath;
    UNICODE_STRING valueName;
    OBJECT_ATTRIBUTES attributes;
    HANDLE key = NULL;
    PKEY_VALUE_PARTIAL_INFORMATION information = NULL;
    ULONG length = 0;
    ULONG resultLength = 0;

    // Reset first, so that every early exit below leaves the default and not the result of an
    // earlier call.
    CfPreAllocatedMemorySessions = -1;
    RtlInitUnicodeString(&keyPath, CfParametersKeyPath);
    RtlInitUnicodeString(&valueName, u"PreAllocatedMemorySessions");
    InitializeObjectAttributes(&attributes, &keyPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);

    NTSTATUS status = ZwOpenKey(&key, KEY_QUERY_VALUE, &attributes);
    if (!NT_SUCCESS(status)) {
        return;
    }

    // Asks only for the size: with no buffer, an existing value fails with one of these two
    // statuses and sets length.
    status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, NULL, 0, &length);
    if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW) {
        goto Exit;
    }

    information = (PKEY_VALUE_PARTIAL_INFORMATION)ExAllocatePoolWithTag(NonPagedPoolNx, length, CF_REGISTRY_TAG);
    if (information == NULL) {
        goto Exit;
    }
    RtlZeroMemory(information, length);

    // The size goes to resultLength because length must remain the allocated size for the free at
    // Exit.
    status = ZwQueryValueKey(key, &valueName, KeyValuePartialInformation, information, length, &resultLength);
    // A value that changed size between the two queries is not read.
    if (NT_SUCCESS(status) && resultLength == length && information->Type == REG_DWORD &&
        information->DataLength == sizeof(LONG)) {
        // The DWORD is taken as signed, so a stored 0xFFFFFFFF reads the same as the default -1.
        RtlCopyMemory(&CfPreAllocatedMemorySessions, information->Data, sizeof(LONG));
    }

// Reached only with the key open; information is still NULL if the size query or the allocation
// failed.
Exit:
    if (information != NULL) {
        CfFreeZeroed(information, length, CF_REGISTRY_TAG);
    }
    ZwClose(key);
}
