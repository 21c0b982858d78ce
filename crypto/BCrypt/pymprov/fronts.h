// Operation fronts: every CNG provider call on an algorithm, key or secret object tries the
// family's accelerator slot and fails over to a software twin in the primitive provider.
#pragma once

#include "algreg.h"

inline BOOLEAN PymFailOverOn(VOID)
{
    return PymDriverConfig.SoftwareFailOver;
}

// An accelerator slot's result as the fronts take it: only a plain success counts. An
// informational status (the accelerator's old time-out word) passes NT_SUCCESS but made
// nothing, so it is a failure: it fails over like any, and ends as STATUS_UNSUCCESSFUL where
// no software path runs.
inline NTSTATUS PymAcceleratorStatus(_In_ NTSTATUS Status)
{
    return Status == STATUS_SUCCESS || !NT_SUCCESS(Status) ? Status : STATUS_UNSUCCESSFUL;
}

// A ready key's software twin, made as its state asks; none before the key is ready.
_IRQL_requires_(PASSIVE_LEVEL) BCRYPT_KEY_HANDLE GetSoftwareKey(_Inout_opt_ PPYM_KEY_OBJECT Key);

_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS PymOpenAlgorithmProvider(_Out_ PVOID* Algorithm, _In_ LPCWSTR AlgorithmName,
    _In_ ULONG Flags);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS PymCloseAlgorithmProvider(_In_ PVOID Algorithm, _In_ ULONG Flags);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS PymGetProperty(_In_ PVOID Object, _In_ LPCWSTR Property,
    _Out_writes_bytes_opt_(OutputLength) PUCHAR Output, _In_ ULONG OutputLength, _Out_ PULONG ResultLength,
    _In_ ULONG Flags);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS PymSetProperty(_Inout_ PVOID Object, _In_ LPCWSTR Property,
    _In_reads_bytes_(InputLength) PUCHAR Input, _In_ ULONG InputLength, _In_ ULONG Flags);
// Property requests on an object whose kind its handle names (algorithm, key or secret):
// the object is checked and served as that kind only, whatever its magic says.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS PymGetObjectProperty(_In_ PVOID Object, _In_ PYM_HANDLE_TYPE Type,
    _In_ LPCWSTR Property, _Out_writes_bytes_opt_(OutputLength) PUCHAR Output, _In_ ULONG OutputLength,
    _Out_ PULONG ResultLength, _In_ ULONG Flags);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS PymSetObjectProperty(_Inout_ PVOID Object, _In_ PYM_HANDLE_TYPE Type,
    _In_ LPCWSTR Property, _In_reads_bytes_(InputLength) PUCHAR Input, _In_ ULONG InputLength, _In_ ULONG Flags);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS PymGenerateKeyPair(_In_ PVOID Algorithm, _Out_ PVOID* Key, _In_ ULONG Length,
    _In_ ULONG Flags);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS PymFinalizeKeyPair(_Inout_ PVOID Key, _In_ ULONG Flags);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS PymImportKeyPair(_In_ PVOID Algorithm, _In_opt_ PVOID ImportKey,
    _In_ LPCWSTR BlobType, _Out_ PVOID* Key, _In_reads_bytes_(BlobLength) PUCHAR Blob, _In_ ULONG BlobLength,
    _In_ ULONG Flags);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS PymExportKey(_In_ PVOID Key, _In_opt_ PVOID ExportKey, _In_ LPCWSTR BlobType,
    _Out_writes_bytes_opt_(OutputLength) PUCHAR Output, _In_ ULONG OutputLength, _Out_ PULONG ResultLength,
    _In_ ULONG Flags);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS PymDestroyKey(_Inout_ PVOID Key);

_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS PymSignHash(_In_ PVOID Key, _In_opt_ PVOID PaddingInfo,
    _In_reads_bytes_(HashLength) PUCHAR Hash, _In_ ULONG HashLength, _Out_writes_bytes_opt_(OutputLength) PUCHAR Output,
    _In_ ULONG OutputLength, _Out_ PULONG ResultLength, _In_ ULONG Flags);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS PymVerifySignature(_In_ PVOID Key, _In_opt_ PVOID PaddingInfo,
    _In_reads_bytes_(HashLength) PUCHAR Hash, _In_ ULONG HashLength,
    _In_reads_bytes_(SignatureLength) PUCHAR Signature, _In_ ULONG SignatureLength, _In_ ULONG Flags);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS PymEncrypt(_Inout_ PVOID Key, _In_reads_bytes_opt_(InputLength) PUCHAR Input,
    _In_ ULONG InputLength, _In_opt_ PVOID PaddingInfo, _Inout_updates_bytes_opt_(IvLength) PUCHAR Iv,
    _In_ ULONG IvLength, _Out_writes_bytes_opt_(OutputLength) PUCHAR Output, _In_ ULONG OutputLength,
    _Out_ PULONG ResultLength, _In_ ULONG Flags);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS PymDecrypt(_Inout_ PVOID Key, _In_reads_bytes_opt_(InputLength) PUCHAR Input,
    _In_ ULONG InputLength, _In_opt_ PVOID PaddingInfo, _Inout_updates_bytes_opt_(IvLength) PUCHAR Iv,
    _In_ ULONG IvLength, _Out_writes_bytes_opt_(OutputLength) PUCHAR Output, _In_ ULONG OutputLength,
    _Out_ PULONG ResultLength, _In_ ULONG Flags);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS PymSecretAgreement(_In_ PVOID PrivateKey, _In_ PVOID PublicKey,
    _Out_ PVOID* Secret, _In_ ULONG Flags);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS PymDeriveKey(_In_ PVOID Secret, _In_ LPCWSTR KdfName,
    _In_opt_ BCryptBufferDesc* ParameterList, _Out_writes_bytes_opt_(OutputLength) PUCHAR Output,
    _In_ ULONG OutputLength, _Out_ PULONG ResultLength, _In_ ULONG Flags);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS PymDestroySecret(_Inout_ PVOID Secret);
