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

// The object behind a property handle: one of an asymmetric key, a cipher key, or an
// algorithm (of an algorithm or hash handle).
struct PROPERTY_OBJECT {
    CNG_KEY_OBJECT* Key;
    CNG_CIPHER_KEY_OBJECT* Cipher;
    CNG_ALG_OBJECT* Algorithm;
};

// The object of the handle, with its IRQL checked; false for none.
bool PropertyObject(BCRYPT_HANDLE Handle, PROPERTY_OBJECT* Object, const char* Function)
{
    *Object = {CngKeyFromHandle(Handle), CngCipherKeyFromHandle(Handle), nullptr};
    if (Object->Key != nullptr) {
        CngCheckIrql(Object->Key->OpenFlags, Function);
        return true;
    }
    if (Object->Cipher != nullptr) {
        CngCheckIrql(Object->Cipher->OpenFlags, Function);
        return true;
    }
    Object->Algorithm = PropertyAlgorithm(Handle);
    if (Object->Algorithm == nullptr) {
        return false;
    }
    CngCheckIrql(Object->Algorithm->Flags, Function);
    return true;
}

NTSTATUS LookUpKeyProperty(CNG_KEY_OBJECT* Key, PCWSTR Name, CNG_PROPERTY* Value)
{
    if (CngNameEquals(Name, BCRYPT_ALGORITHM_NAME)) {
        Value->Data = Key->Algorithm->Name;
        Value->Size = (ULONG)CngNameBytes(Key->Algorithm->Name);
        return STATUS_SUCCESS;
    }
    if (CngNameEquals(Name, BCRYPT_KEY_LENGTH)) {
        return CngPropertyDword(Value, Key->Length);
    }
    const CNG_KEY_OPS* keys = Key->Algorithm->Family->Keys;
    if (keys->GetProperty == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    return keys->GetProperty(Key, Name, Value);
}

} // namespace

NTSTATUS CngCopyOut(const void* Data, ULONG Size, PUCHAR Output, ULONG Length, ULONG* Result)
{
    *Result = Size;
    if (Output == nullptr) {
        return STATUS_SUCCESS;
    }
    if (Length < Size) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    RtlCopyMemory(Output, Data, Size);
    return STATUS_SUCCESS;
}

// BCryptGetProperty: the size is always stored; no output buffer is a size query
// (STATUS_SUCCESS); a smaller buffer gives STATUS_BUFFER_TOO_SMALL and is left untouched.
// A hash handle answers what its algorithm handle answers; a key handle its own properties.
HYL_PLATFORM_API NTSTATUS BCryptGetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbOutput,
    ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags)
{
    if (CNG_ROUTED_OBJECT* routed = CngRoutedAnyFromHandle(hObject)) {
        return CngRoutedGetProperty(routed, pszProperty, pbOutput, cbOutput, pcbResult, dwFlags);
    }
    PROPERTY_OBJECT object;
    if (!PropertyObject(hObject, &object, __func__)) {
        return STATUS_INVALID_HANDLE;
    }
    if (pszProperty == nullptr || pcbResult == nullptr || dwFlags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    CNG_PROPERTY value = {};
    NTSTATUS status = object.Key != nullptr      ? LookUpKeyProperty(object.Key, pszProperty, &value)
                      : object.Cipher != nullptr ? CngCipherKeyGetProperty(object.Cipher, pszProperty, &value)
                                                 : LookUpProperty(object.Algorithm, pszProperty, &value);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return CngCopyOut(value.Data, value.Size, pbOutput, cbOutput, pcbResult);
}

// BCryptSetProperty: what the key's family, the cipher keys or the algorithm's family take; a
// hash handle and any property a family does not take give STATUS_NOT_SUPPORTED.
HYL_PLATFORM_API NTSTATUS BCryptSetProperty(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbInput,
    ULONG cbInput, ULONG dwFlags)
{
    if (CNG_ROUTED_OBJECT* routed = CngRoutedAnyFromHandle(hObject)) {
        return CngRoutedSetProperty(routed, pszProperty, pbInput, cbInput, dwFlags);
    }
    PROPERTY_OBJECT object;
    if (!PropertyObject(hObject, &object, __func__)) {
        return STATUS_INVALID_HANDLE;
    }
    if (pszProperty == nullptr || (pbInput == nullptr && cbInput != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (object.Key != nullptr) {
        const CNG_KEY_OPS* keys = object.Key->Algorithm->Family->Keys;
        return keys->SetProperty != nullptr ? keys->SetProperty(object.Key, pszProperty, pbInput, cbInput)
                                            : STATUS_NOT_SUPPORTED;
    }
    if (object.Cipher != nullptr) {
        return CngCipherKeySetProperty(object.Cipher, pszProperty, pbInput, cbInput);
    }
    const CNG_FAMILY* family = object.Algorithm->Algorithm->Family;
    if (CngIsHashHandle(hObject) || family->SetProperty == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    return family->SetProperty(object.Algorithm, pszProperty, pbInput, cbInput);
}
