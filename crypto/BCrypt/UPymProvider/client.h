// The kernel request client: one builder per operation of PYMProv's request protocol, each
// packing one CNG operation into one request sent with IOCTL_PYM_CNG_REQUEST. A builder answers
// the kernel's status for the operation, or its own: STATUS_INVALID_PARAMETER for no device or
// a refused argument, STATUS_NO_MEMORY, STATUS_INSUFFICIENT_RESOURCES without an event,
// STATUS_UNSUCCESSFUL when the control call failed. New handles stay 0 unless the operation
// succeeded.
#pragma once

#include <pymprotocol.h>

#include "pymos.h"

// One overlapped control call on the device, waited for with its own event.
BOOL SendDeviceRequest(_In_ HANDLE Device, _In_ ULONG ControlCode, _In_reads_bytes_(InputLength) PVOID Input,
    _In_ ULONG InputLength, _Out_writes_bytes_opt_(OutputLength) PVOID Output, _In_ ULONG OutputLength,
    _Out_ PULONG BytesReturned);

NTSTATUS DeviceOpenAlgorithmProvider(_Out_ PYM_HANDLE* Algorithm, _In_ LPCWSTR AlgorithmName, _In_ ULONG Flags);
NTSTATUS DeviceCloseAlgorithmProvider(_In_ PYM_HANDLE Algorithm, _In_ ULONG Flags);
NTSTATUS DeviceExportKey(_In_ PYM_HANDLE Key, _In_ PYM_HANDLE ExportKey, _In_ LPCWSTR BlobType,
    _Out_writes_bytes_opt_(OutputLength) PUCHAR Output, _In_ ULONG OutputLength, _Out_ PULONG ResultLength,
    _In_ ULONG Flags);
NTSTATUS DeviceDestroyKey(_In_ PYM_HANDLE Key);
NTSTATUS DeviceSignHash(_In_ PYM_HANDLE Key, _In_opt_ PVOID PaddingInfo, _In_reads_bytes_opt_(HashLength) PUCHAR Hash,
    _In_ ULONG HashLength, _Out_writes_bytes_opt_(OutputLength) PUCHAR Output, _In_ ULONG OutputLength,
    _Out_ PULONG ResultLength, _In_ ULONG Flags);
NTSTATUS DeviceVerifySignature(_In_ PYM_HANDLE Key, _In_opt_ PVOID PaddingInfo,
    _In_reads_bytes_opt_(HashLength) PUCHAR Hash, _In_ ULONG HashLength,
    _In_reads_bytes_opt_(SignatureLength) PUCHAR Signature, _In_ ULONG SignatureLength, _In_ ULONG Flags);
NTSTATUS DeviceGenerateKeyPair(_In_ PYM_HANDLE Algorithm, _Out_ PYM_HANDLE* Key, _In_ ULONG KeyLength,
    _In_ ULONG Flags);
NTSTATUS DeviceFinalizeKeyPair(_In_ PYM_HANDLE Key, _In_ ULONG Flags);
NTSTATUS DeviceImportKeyPair(_In_ PYM_HANDLE Algorithm, _In_ PYM_HANDLE ImportKey, _In_ LPCWSTR BlobType,
    _Out_ PYM_HANDLE* Key, _In_reads_bytes_(BlobLength) PUCHAR Blob, _In_ ULONG BlobLength, _In_ ULONG Flags);
NTSTATUS DeviceGetProperty(_In_ PYM_HANDLE Handle, _In_ LPCWSTR Property,
    _Out_writes_bytes_opt_(OutputLength) PUCHAR Output, _In_ ULONG OutputLength, _Out_ PULONG ResultLength,
    _In_ ULONG Flags);
NTSTATUS DeviceSetProperty(_In_ PYM_HANDLE Handle, _In_ LPCWSTR Property,
    _In_reads_bytes_opt_(ValueLength) PUCHAR Value, _In_ ULONG ValueLength, _In_ ULONG Flags);
NTSTATUS DeviceEncrypt(_In_ PYM_HANDLE Key, _In_reads_bytes_(InputLength) PUCHAR Input, _In_ ULONG InputLength,
    _In_opt_ PVOID PaddingInfo, _In_reads_bytes_opt_(IvLength) PUCHAR Iv, _In_ ULONG IvLength,
    _Out_writes_bytes_opt_(OutputLength) PUCHAR Output, _In_ ULONG OutputLength, _Out_ PULONG ResultLength,
    _In_ ULONG Flags);
NTSTATUS DeviceDecrypt(_In_ PYM_HANDLE Key, _In_reads_bytes_(InputLength) PUCHAR Input, _In_ ULONG InputLength,
    _In_opt_ PVOID PaddingInfo, _In_reads_bytes_opt_(IvLength) PUCHAR Iv, _In_ ULONG IvLength,
    _Out_writes_bytes_opt_(OutputLength) PUCHAR Output, _In_ ULONG OutputLength, _Out_ PULONG ResultLength,
    _In_ ULONG Flags);
// RawSecret has room for PYM_AGREEMENT_SECRET_CAPACITY bytes.
NTSTATUS DeviceSecretAgreement(_In_ PYM_HANDLE PrivateKey, _In_ PYM_HANDLE PublicKey, _Out_ PYM_HANDLE* Secret,
    _Out_writes_bytes_(PYM_AGREEMENT_SECRET_CAPACITY) PUCHAR RawSecret, _Out_ PULONG Length,
    _Out_ PULONG AnswerWord, _In_ ULONG Flags);
NTSTATUS DeviceDeriveKey(_In_ PYM_HANDLE Secret, _In_ LPCWSTR KdfName, _In_ BCryptBufferDesc* ParameterList,
    _Out_writes_bytes_opt_(OutputLength) PUCHAR Output, _In_ ULONG OutputLength, _Out_ PULONG ResultLength,
    _In_ ULONG Flags);
NTSTATUS DeviceDestroySecret(_In_ PYM_HANDLE Secret);
