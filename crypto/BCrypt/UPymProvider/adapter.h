// The algorithm adapters of UPymProv: each turns the slot calls of its operation table into
// requests on the kernel handle its objects hold, and refuses before sending what the kernel
// path does not take, so that the front goes to the software twin. The slots that work alike
// in every adapter live here; a family's record tells them its magics, sizes and blob types.
#pragma once

#include <pymprotocol.h>

#include "algreg.h"

typedef struct _UPYM_ADAPTER {
    ULONG AlgorithmMagic;
    ULONG KeyMagic;
    ULONG SecretMagic; // 0 in a family that agrees no secrets
    ULONG KeyObjectBytes;
    ULONG SecretObjectBytes;
    LPCWSTR PublicBlobType;
    LPCWSTR PrivateBlobType;
    LPCWSTR ParametersBlobType; // blob type 3; none when the family has no parameters blob
    BOOLEAN NamesItself;        // blob type 0 is the object's own algorithm name
} UPYM_ADAPTER;

#define UPYM_PARAMETERS_BLOB_SELECTOR 3
#define UPYM_NAME_BLOB_SELECTOR 0

BOOLEAN AdapterHasMagic(_In_opt_ PVOID Object, _In_ ULONG Magic);
// The family's algorithm or key object.
BOOLEAN AdapterIsFamilyObject(_In_ const UPYM_ADAPTER* Adapter, _In_opt_ PVOID Object);
PYM_HANDLE AdapterKernelHandle(_In_ PVOID Object);

// Zeroed objects of the family; none when memory runs out.
PPYM_ALG_OBJECT AdapterCreateAlgorithmObject(_In_ const UPYM_ADAPTER* Adapter);
PPYM_KEY_OBJECT AdapterCreateKeyObject(_In_ const UPYM_ADAPTER* Adapter, _In_opt_ PPYM_ALG_OBJECT Algorithm);
PPYM_SECRET_OBJECT AdapterCreateSecretObject(_In_ const UPYM_ADAPTER* Adapter, _In_opt_ PPYM_KEY_OBJECT PrivateKey);

NTSTATUS AdapterGetKeyBlobType(_In_ const UPYM_ADAPTER* Adapter, _In_opt_ PVOID Object, _In_ ULONG Selector,
    _Out_writes_bytes_opt_(BufferBytes) PWSTR Buffer, _In_ ULONG BufferBytes, _Out_ PULONG ResultLength);
NTSTATUS AdapterGetProperty(_In_ const UPYM_ADAPTER* Adapter, _In_opt_ PVOID Object, _In_opt_ LPCWSTR Property,
    _Out_writes_bytes_opt_(OutputLength) PUCHAR Output, _In_ ULONG OutputLength, _Out_opt_ PULONG ResultLength,
    _In_ ULONG Flags);
NTSTATUS AdapterSetProperty(_In_ const UPYM_ADAPTER* Adapter, _In_opt_ PVOID Object, _In_opt_ LPCWSTR Property,
    _In_reads_bytes_opt_(InputLength) PUCHAR Input, _In_ ULONG InputLength, _In_ ULONG Flags);

// The slots that need nothing of the family.
PYM_OPEN_ALGORITHM AdapterOpenAlgorithm;
PYM_CLOSE_ALGORITHM AdapterCloseAlgorithm;
PYM_DESTROY_KEY AdapterDestroyKey;
PYM_IMPORT_KEY_PAIR AdapterImportKeyPair;
PYM_EXPORT_KEY AdapterExportKey;
PYM_GENERATE_KEY_PAIR AdapterGenerateKeyPair;
PYM_FINALIZE_KEY_PAIR AdapterFinalizeKeyPair;
PYM_DESTROY_SECRET AdapterDestroySecret;

// The family's slots of the common kind, one function per family record.
template <const UPYM_ADAPTER& Adapter> BOOLEAN AdapterValidateAlgorithm(PVOID Object)
{
    return AdapterHasMagic(Object, Adapter.AlgorithmMagic);
}

template <const UPYM_ADAPTER& Adapter> BOOLEAN AdapterValidateKey(PVOID Object)
{
    return AdapterHasMagic(Object, Adapter.KeyMagic);
}

template <const UPYM_ADAPTER& Adapter> BOOLEAN AdapterValidateSecret(PVOID Object)
{
    return AdapterHasMagic(Object, Adapter.SecretMagic);
}

template <const UPYM_ADAPTER& Adapter>
NTSTATUS AdapterFamilyGetKeyBlobType(PVOID Object, ULONG Selector, PWSTR Buffer, ULONG BufferBytes,
    PULONG ResultLength)
{
    return AdapterGetKeyBlobType(&Adapter, Object, Selector, Buffer, BufferBytes, ResultLength);
}

template <const UPYM_ADAPTER& Adapter> PPYM_KEY_OBJECT AdapterFamilyCreateKeyObject(PPYM_ALG_OBJECT Algorithm, ULONG)
{
    return AdapterCreateKeyObject(&Adapter, Algorithm);
}

template <const UPYM_ADAPTER& Adapter> PPYM_SECRET_OBJECT AdapterFamilyCreateSecretObject(PPYM_KEY_OBJECT PrivateKey)
{
    return AdapterCreateSecretObject(&Adapter, PrivateKey);
}

template <const UPYM_ADAPTER& Adapter>
NTSTATUS AdapterFamilyGetProperty(PVOID Object, LPCWSTR Property, PUCHAR Output, ULONG OutputLength,
    PULONG ResultLength, ULONG Flags)
{
    return AdapterGetProperty(&Adapter, Object, Property, Output, OutputLength, ResultLength, Flags);
}

template <const UPYM_ADAPTER& Adapter>
NTSTATUS AdapterFamilySetProperty(PVOID Object, LPCWSTR Property, PUCHAR Input, ULONG InputLength, ULONG Flags)
{
    return AdapterSetProperty(&Adapter, Object, Property, Input, InputLength, Flags);
}

// Slots 0 to 8 and 11 to 14 as every adapter has them; the family replaces what differs.
template <const UPYM_ADAPTER& Adapter> PYM_ALG_OPS AdapterCommonOps(VOID)
{
    PYM_ALG_OPS ops = {};
    ops.ValidateAlgorithm = AdapterValidateAlgorithm<Adapter>;
    ops.ValidateKey = AdapterValidateKey<Adapter>;
    ops.GetKeyBlobType = AdapterFamilyGetKeyBlobType<Adapter>;
    ops.OpenAlgorithm = AdapterOpenAlgorithm;
    ops.CloseAlgorithm = AdapterCloseAlgorithm;
    ops.CreateKeyObject = AdapterFamilyCreateKeyObject<Adapter>;
    ops.DestroyKey = AdapterDestroyKey;
    ops.ImportKeyPair = AdapterImportKeyPair;
    ops.ExportKey = AdapterExportKey;
    ops.GenerateKeyPair = AdapterGenerateKeyPair;
    ops.FinalizeKeyPair = AdapterFinalizeKeyPair;
    ops.GetProperty = AdapterFamilyGetProperty<Adapter>;
    ops.SetProperty = AdapterFamilySetProperty<Adapter>;
    return ops;
}

// Registers the table under each name; a name the registry refuses is simply absent.
VOID AdapterRegister(_In_reads_(Count) const LPCWSTR* Names, _In_ ULONG Count, _In_ PYM_ALG_FACTORY* Factory,
    _In_ const PYM_ALG_OPS* Ops);
VOID AdapterUnregister(_In_reads_(Count) const LPCWSTR* Names, _In_ ULONG Count);

// The adapters, registered and unregistered by DllMain in this order.
VOID DsaAdapterRegister(VOID);
VOID DsaAdapterUnregister(VOID);
VOID EcdsaFixedAdapterRegister(VOID);
VOID EcdsaFixedAdapterUnregister(VOID);
VOID RsaAdapterRegister(VOID);
VOID RsaAdapterUnregister(VOID);
VOID EcdhFixedAdapterRegister(VOID);
VOID EcdhFixedAdapterUnregister(VOID);
VOID EcdhCurveAdapterRegister(VOID);
VOID EcdhCurveAdapterUnregister(VOID);
VOID EcdsaCurveAdapterRegister(VOID);
VOID EcdsaCurveAdapterUnregister(VOID);
VOID DhAdapterRegister(VOID);
VOID DhAdapterUnregister(VOID);

PPYM_ALG_OBJECT RsaAdapterCreateAlgorithmObject(_In_ ULONG OpenFlags);
PPYM_ALG_OBJECT EcdsaFixedAdapterCreateAlgorithmObject(_In_ ULONG OpenFlags);
PPYM_ALG_OBJECT EcdsaCurveAdapterCreateAlgorithmObject(_In_ ULONG OpenFlags);
PPYM_ALG_OBJECT DsaAdapterCreateAlgorithmObject(_In_ ULONG OpenFlags);
PPYM_ALG_OBJECT EcdhFixedAdapterCreateAlgorithmObject(_In_ ULONG OpenFlags);
PPYM_ALG_OBJECT EcdhCurveAdapterCreateAlgorithmObject(_In_ ULONG OpenFlags);
PPYM_ALG_OBJECT DhAdapterCreateAlgorithmObject(_In_ ULONG OpenFlags);
