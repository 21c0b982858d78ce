// Driver parameters: REG_DWORD values of the service's Parameters key.
#include <pymtrace.h>

#include "algreg.h"
#include "pymprov.h"

// Reads a registry value in two queries, one for its size and one for its data, and takes a ULONG
// from the start of that data. ReadDriverParameters has the fail-over setting read first, then
// uses the same reader to fill PymHardwareMinSize. A failed read of that value is traced, not
// returned.
DEFINE_TRACE_MESSAGE_GUID(PymTraceProvider, 0x56c9409a, 0x2204, 0x48c7, 0x9d, 0xa6, 0x7d, 0x72, 0x9c, 0x93, 0x41, 0x55);

// Trace messages of this file.
#define TRACE_PARAMETER_READ_FAILED 1 // value name, status

ULONG PymHardwareMinSize;

static const WCHAR PymParametersKeyPath[] =
    u"\\Registry\\Machine\\System\\CurrentControlSet\\services\\pymprovuser\\Parameters";

// Takes the first four data bytes of a value, whatever its type, when it has them.
static NTSTATUS ReadDwordFromInformation(_In_ const KEY_VALUE_FULL_INFORMATION* Information, _In_ ULONG Length,
    _Inout_ PULONG Value)
{
    // The offset is compared with Length first, so the subtraction cannot wrap. With Length 40 and
    // DataOffset 38 only 2 bytes remain, and the value is refused.
    if (Information->DataLength < sizeof(ULONG) || Information->DataOffset > Length ||
        Length - Information->DataOffset < sizeof(ULONG)) {
        return STATUS_INVALID_BUFFER_SIZE;
    }
    RtlCopyMemory(Value, (const UCHAR*)Information + Information->DataOffset, sizeof(ULONG));
    return STATUS_SUCCESS;
}

// Value is written only when the whole read succeeds, so a caller can store its default there
// beforehand.
NTSTATUS ReadParameterDword(PCWSTR ValueName, PULONG Value)
{
    PAGED_CODE();

    UNICODE_STRING keyPath;
    UNICODE_STRING valueName;
    OBJECT_ATTRIBUTES attributes;
    HANDLE key = NULL;
    PKEY_VALUE_FULL_INFORMATION information = NULL;
    ULONG length = 0;
    ULONG resultLength = 0;

    RtlInitUnicodeString(&keyPath, PymParametersKeyPath);
    RtlInitUnicodeString(&valueName, ValueName);
    InitializeObjectAttributes(&attributes, &keyPath, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, NULL, NULL);

    NTSTATUS status = ZwOpenKey(&key, KEY_READ, &attributes);
    if (!NT_SUCCESS(status)) {
        return status;
    }

    // With no buffer this query is expected to fail, leaving the needed size in length. Other
    // failures, such as a missing value, end the read with their own status.
    status = ZwQueryValueKey(key, &valueName, KeyValueFullInformation, NULL, 0, &length);
    if (status != STATUS_BUFFER_TOO_SMALL && status != STATUS_BUFFER_OVERFLOW) {
        goto Exit;
    }

    information = (PKEY_VALUE_FULL_INFORMATION)ExAllocatePoolWithTag(NonPagedPoolNx, length, PYM_REGISTRY_TAG);
    if (information == NULL) {
        goto Exit;
    }
    RtlZeroMemory(information, length);

    status = ZwQueryValueKey(key, &valueName, KeyValueFullInformation, information, length, &resultLength);
    if (NT_SUCCESS(status)) {
        // A value that changed size between the two queries was not read.
        status = resultLength == length ? ReadDwordFromInformation(information, length, Value) : STATUS_UNSUCCESSFUL;
    }

// The key is open on every path to this label, since a failed open has already returned;
// information may still be NULL.
Exit:
    if (information != NULL) {
        ExFreePoolWithTag(information, PYM_REGISTRY_TAG);
    }
    ZwClose(key);
    return status;
}

VOID ReadDriverParameters(PPYM_PROV_CONFIG Configuration)
{
    PAGED_CODE();

    ReadSwFailoverSetting(Configuration);

    // A failed read keeps the default.
    PymHardwareMinSize = 0;
    NTSTATUS status = ReadParameterDword(u"HardwareMinSize", &PymHardwareMinSize);
    if (!NT_SUCCESS(status)) {
        TraceMessageId(TRACE_PARAMETER_READ_FAILED, u"HardwareMinSize", status);
    }
}
