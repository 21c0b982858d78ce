// Properties of algorithm and hash handles under CNG's size rules.
#include "cng.h"

#include <winnt.h>

namespace {

// The algorithm object behind an algorithm or hash handle, or none.
CNG_ALG_OBJECT* PropertyAlgorithm(BCRYPT_HANDLE Handle)
{
    if (CngIsHashHandle(Handle)) {
        return CngHashAlgorithm(Handle);
    }
    return CngAlgorithmFromHandle(Handle, nullptr);
}

NTSTATUS LookUpProperty(CNG_ALG_OBJECT* Algorithm, PCWSTR Name, CNG_PROPERTY* Value)
{
    if (CngNameEquals(Name, BCRYPT_ALGORITHM_NAME)) {
        Value->Data = Algorithm->Algorithm->Name;
        Value->Size = (ULONG)CngNameBytes(Algorithm->Algorithm->Name);
        return STATUS_SUCCESS;
    }
    if (CngNameEquals(Name, BCRYPT_PROVIDER_HANDLE)) {
        Value->Pointer = Algorithm;
        Value->Data = &Value->Pointer;
        Value->Size = sizeof(BCRYPT_ALG_HANDLE);
        return STATUS_SUCCESS;
    }
    if (Algorithm->Algorithm->Family->GetProperty == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    return Algorithm->Algorithm->Family->GetProperty(Algorithm, Name, Value);
}

} // namespace

// BCryptGetProperty: the size is always stored; no output buffer is a size query
// (STATUS_SUCCESS); a smaller buffer gives STATUS_BUFFER_TOO_SMALL and is left untouched.
// A hash handle answers what its algorithm handle answers.
HYL_PLATFORM_API NTSTATUS BCryptGetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbOutput,
    ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags)
{
    CNG_ALG_OBJECT* algorithm = PropertyAlgorithm(hObject);
    if (algorithm == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    CngCheckIrql(algorithm->Flags, __func__);
    if (pszProperty == nullptr || pcbResult == nullptr || dwFlags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    CNG_PROPERTY value = {};
    NTSTATUS status = LookUpProperty(algorithm, pszProperty, &value);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *pcbResult = value.Size;
    if (pbOutput == nullptr) {
        return STATUS_SUCCESS;
    }
    if (cbOutput < value.Size) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    RtlCopyMemory(pbOutput, value.Data, value.Size);
    return STATUS_SUCCESS;
}

// BCryptSetProperty: nothing of the hash, RNG and KDF algorithms is settable
// (STATUS_NOT_SUPPORTED, as for any property a provider does not take).
HYL_PLATFORM_API NTSTATUS BCryptSetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbInput,
    ULONG cbInput, ULONG dwFlags)
{
    CNG_ALG_OBJECT* algorithm = PropertyAlgorithm(hObject);
    if (algorithm == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    CngCheckIrql(algorithm->Flags, __func__);
    if (pszProperty == nullptr || (pbInput == nullptr && cbInput != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_NOT_SUPPORTED;
}
