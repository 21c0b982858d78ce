// The signature adapters other than RSA: fixed-curve ECDSA ("ECDSA_P256", "ECDSA_P384",
// "ECDSA_P521"), named-curve "ECDSA" and "DSA". Their signatures and verifications go to
// PYMProv as they came, padding information included; each family refuses a little before
// sending, and the front takes what it refuses to the twin.
#include "adapter.h"

#include "client.h"

// The six values differ from one another, which lets a magic test tell the families apart, and
// within a family a key from an algorithm.
#define ECDSA_FIXED_ADAPTER_ALG_MAGIC 0x41455341UL
#define ECDSA_FIXED_ADAPTER_KEY_MAGIC 0x4B455341UL
#define ECDSA_CURVE_ADAPTER_ALG_MAGIC 0x45443241UL
#define ECDSA_CURVE_ADAPTER_KEY_MAGIC 0x4544324BUL
#define DSA_ADAPTER_ALG_MAGIC 0x41445341UL
#define DSA_ADAPTER_KEY_MAGIC 0x4B445341UL

// Hashes and ECDSA_P* blobs above this go to software.
#define SIGN_ADAPTER_MAX_BYTES 4096

// Keys of these families add no fields of their own, so the common object's size is enough. The
// name of a fixed-curve algorithm already settles the curve, and the plain ECC blobs need not
// describe it.
static const UPYM_ADAPTER EcdsaFixedAdapter = {ECDSA_FIXED_ADAPTER_ALG_MAGIC, ECDSA_FIXED_ADAPTER_KEY_MAGIC, 0,
    sizeof(PYM_KEY_OBJECT), 0, BCRYPT_ECCPUBLIC_BLOB, BCRYPT_ECCPRIVATE_BLOB, NULL, FALSE};
// "ECDSA" alone names no curve, so its blobs are the full ones, which carry the curve parameters
// with the key.
static const UPYM_ADAPTER EcdsaCurveAdapter = {ECDSA_CURVE_ADAPTER_ALG_MAGIC, ECDSA_CURVE_ADAPTER_KEY_MAGIC, 0,
    sizeof(PYM_KEY_OBJECT), 0, BCRYPT_ECCFULLPUBLIC_BLOB, BCRYPT_ECCFULLPRIVATE_BLOB, NULL, FALSE};
// Of the three families only DSA names a parameters property here.
static const UPYM_ADAPTER DsaAdapter = {DSA_ADAPTER_ALG_MAGIC, DSA_ADAPTER_KEY_MAGIC, 0, sizeof(PYM_KEY_OBJECT), 0,
    BCRYPT_DSA_PUBLIC_BLOB, BCRYPT_DSA_PRIVATE_BLOB, BCRYPT_DSA_PARAMETERS, TRUE};

static const LPCWSTR EcdsaFixedAdapterNames[] = {BCRYPT_ECDSA_P256_ALGORITHM, BCRYPT_ECDSA_P384_ALGORITHM,
    BCRYPT_ECDSA_P521_ALGORITHM};
static const LPCWSTR EcdsaCurveAdapterNames[] = {BCRYPT_ECDSA_ALGORITHM};
static const LPCWSTR DsaAdapterNames[] = {BCRYPT_DSA_ALGORITHM};

PPYM_ALG_OBJECT EcdsaFixedAdapterCreateAlgorithmObject(ULONG OpenFlags)
{
    return AdapterCreateAlgorithmObject(&EcdsaFixedAdapter);
}

PPYM_ALG_OBJECT EcdsaCurveAdapterCreateAlgorithmObject(ULONG OpenFlags)
{
    return AdapterCreateAlgorithmObject(&EcdsaCurveAdapter);
}

PPYM_ALG_OBJECT DsaAdapterCreateAlgorithmObject(ULONG OpenFlags)
{
    return AdapterCreateAlgorithmObject(&DsaAdapter);
}

// The family's refusal, else the request as it came.
static NTSTATUS SendSignHash(_In_ BOOLEAN Refused, _In_opt_ PPYM_KEY_OBJECT Key, _In_opt_ PVOID PaddingInfo,
    _In_opt_ PUCHAR Hash, _In_ ULONG HashLength, _Out_opt_ PUCHAR Output, _In_ ULONG OutputLength,
    _Out_ PULONG ResultLength, _In_ ULONG Flags)
{
    // The callers work out Refused from the arguments alone, without touching the key. The key is
    // tested here, before its header is read for the kernel handle.
    if (Refused || Key == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // PaddingInfo goes on as the caller's own pointer, with no flat record built as for RSA. A
    // size query with a NULL output is sent as well, since no signature size is kept on this side.
    return DeviceSignHash(Key->Header.KernelHandle, PaddingInfo, Hash, HashLength, Output, OutputLength, ResultLength,
        Flags);
}

static NTSTATUS EcdsaFixedAdapterSignHash(PPYM_KEY_OBJECT Key, PVOID PaddingInfo, PUCHAR Hash, ULONG HashLength,
    PUCHAR Output, ULONG OutputLength, PULONG ResultLength, ULONG Flags)
{
    // A NULL hash is refused even when only the size is asked for. A hash of 4096 bytes is sent
    // and one of 4097 is not.
    return SendSignHash(Hash == NULL || HashLength > SIGN_ADAPTER_MAX_BYTES, Key, PaddingInfo, Hash, HashLength,
        Output, OutputLength, ResultLength, Flags);
}

static NTSTATUS EcdsaCurveAdapterSignHash(PPYM_KEY_OBJECT Key, PVOID PaddingInfo, PUCHAR Hash, ULONG HashLength,
    PUCHAR Output, ULONG OutputLength, PULONG ResultLength, ULONG Flags)
{
    // This family has no refusal of its own; only a NULL key stops the request here.
    return SendSignHash(FALSE, Key, PaddingInfo, Hash, HashLength, Output, OutputLength, ResultLength, Flags);
}

static NTSTATUS DsaAdapterSignHash(PPYM_KEY_OBJECT Key, PVOID PaddingInfo, PUCHAR Hash, ULONG HashLength,
    PUCHAR Output, ULONG OutputLength, PULONG ResultLength, ULONG Flags)
{
    // Unlike the fixed curves, DSA lets a NULL hash through, so a size query without a hash
    // reaches the device. Only the length is limited.
    return SendSignHash(HashLength > SIGN_ADAPTER_MAX_BYTES, Key, PaddingInfo, Hash, HashLength, Output, OutputLength,
        ResultLength, Flags);
}

// All three families verify alike.
static NTSTATUS SignAdapterVerifySignature(PPYM_KEY_OBJECT Key, PVOID PaddingInfo, PUCHAR Hash, ULONG HashLength,
    PUCHAR Signature, ULONG SignatureLength, ULONG Flags)
{
    // Only the key is checked, because its header is read next. Hash and signature lengths are
    // left to the request, where RSA compares the signature with its key size first.
    if (Key == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    return DeviceVerifySignature(Key->Header.KernelHandle, PaddingInfo, Hash, HashLength, Signature, SignatureLength,
        Flags);
}

static NTSTATUS EcdsaFixedAdapterImportKeyPair(PPYM_ALG_OBJECT Algorithm, LPCWSTR BlobType, PPYM_KEY_OBJECT Key,
    PUCHAR Blob, ULONG BlobLength, ULONG Flags)
{
    // The limit is on the whole blob, head included, and the blob is not parsed here. Named-curve
    // ECDSA and DSA keep the common import and have no such limit in this adapter.
    if (BlobLength > SIGN_ADAPTER_MAX_BYTES) {
        return STATUS_INVALID_PARAMETER;
    }
    return AdapterImportKeyPair(Algorithm, BlobType, Key, Blob, BlobLength, Flags);
}

// An algorithm that never got a kernel handle has nothing to close.
static NTSTATUS DsaAdapterCloseAlgorithm(PPYM_ALG_OBJECT Algorithm, ULONG Flags)
{
    // The handle stays 0 when opening did not succeed, so closing such an object sends no request
    // and succeeds. A NULL algorithm is left to the common close.
    if (Algorithm != NULL && Algorithm->Header.KernelHandle == 0) {
        return STATUS_SUCCESS;
    }
    return AdapterCloseAlgorithm(Algorithm, Flags);
}

VOID EcdsaFixedAdapterRegister(VOID)
{
    // The common slots come first and the family's own replace some of them; in the other order
    // the common ones would overwrite them.
    PYM_ALG_OPS ops = AdapterCommonOps<EcdsaFixedAdapter>();
    ops.ImportKeyPair = EcdsaFixedAdapterImportKeyPair;
    ops.SignHash = EcdsaFixedAdapterSignHash;
    ops.VerifySignature = SignAdapterVerifySignature;
    // The three curve names share one set of slots and one create function, so the slots cannot
    // tell from their own address which curve they serve.
    AdapterRegister(EcdsaFixedAdapterNames, ARRAYSIZE(EcdsaFixedAdapterNames), EcdsaFixedAdapterCreateAlgorithmObject,
        &ops);
}

VOID EcdsaFixedAdapterUnregister(VOID)
{
    // The list is the one used to register, so a name added to it is also taken out again.
    AdapterUnregister(EcdsaFixedAdapterNames, ARRAYSIZE(EcdsaFixedAdapterNames));
}

VOID EcdsaCurveAdapterRegister(VOID)
{
    // Import is not replaced here, so full blobs go straight to the common function.
    PYM_ALG_OPS ops = AdapterCommonOps<EcdsaCurveAdapter>();
    ops.SignHash = EcdsaCurveAdapterSignHash;
    ops.VerifySignature = SignAdapterVerifySignature;
    AdapterRegister(EcdsaCurveAdapterNames, ARRAYSIZE(EcdsaCurveAdapterNames), EcdsaCurveAdapterCreateAlgorithmObject,
        &ops);
}

VOID EcdsaCurveAdapterUnregister(VOID)
{
    AdapterUnregister(EcdsaCurveAdapterNames, ARRAYSIZE(EcdsaCurveAdapterNames));
}

VOID DsaAdapterRegister(VOID)
{
    PYM_ALG_OPS ops = AdapterCommonOps<DsaAdapter>();
    // DSA is the only family here that replaces the close slot.
    ops.CloseAlgorithm = DsaAdapterCloseAlgorithm;
    ops.SignHash = DsaAdapterSignHash;
    ops.VerifySignature = SignAdapterVerifySignature;
    AdapterRegister(DsaAdapterNames, ARRAYSIZE(DsaAdapterNames), DsaAdapterCreateAlgorithmObject, &ops);
}

VOID DsaAdapterUnregister(VOID)
{
    AdapterUnregister(DsaAdapterNames, ARRAYSIZE(DsaAdapterNames));
}
