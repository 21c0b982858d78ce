// The named-curve ECDSA family: the named-curve slots, and the fixed-curve family's signatures
// r || s on any bound NIST-curve key.
#include "ecdsacurve.h"

#include "eccblob.h"
#include "eccnamed.h"
#include "ecdsafixed.h"

// Plugs the named-curve ECDSA algorithm into the provider through a single operation table. Curve
// binding, key blobs, generation and properties go to the shared named-curve slots, instantiated
// for this family, while signing and verifying go to the slots in ecdsafixed.cpp, which are handed
// this family's key check. Separate magic numbers tell algorithm objects from keys, and
// registration ties the name, the object creator and the table together.
static BOOLEAN EcdsaCurveValidateAlgorithm(PVOID Object)
{
    return Object != NULL && ((PPYM_OBJECT_HEADER)Object)->Magic == ECDSA_CURVE_ALG_MAGIC;
}

static BOOLEAN EcdsaCurveValidateKey(PVOID Object)
{
    return Object != NULL && ((PPYM_OBJECT_HEADER)Object)->Magic == ECDSA_CURVE_KEY_MAGIC;
}

PPYM_ALG_OBJECT EcdsaCurveCreateAlgorithmObject(ULONG OpenFlags)
{
    return EccNamedCreateAlgorithmObject(&EcdsaCurveFamily, OpenFlags);
}

// Any capacity: the signature's size decides.
static NTSTATUS EcdsaCurveSignHash(PPYM_KEY_OBJECT Key, PVOID PaddingInfo, PUCHAR Hash, ULONG HashLength,
    PUCHAR Output, ULONG OutputLength, PULONG ResultLength, ULONG Flags)
{
    // The key check travels as a callback, so a fixed-curve key passed here ends in
    // STATUS_INVALID_HANDLE. No ULONG exceeds MAXULONG, which turns the slot's upper limit off.
    return EcdsaSignHashSlot(EcdsaCurveValidateKey, MAXULONG, Key, Hash, HashLength, Output, OutputLength,
        ResultLength, Flags);
}

static NTSTATUS EcdsaCurveVerifySignature(PPYM_KEY_OBJECT Key, PVOID PaddingInfo, PUCHAR Hash, ULONG HashLength,
    PUCHAR Signature, ULONG SignatureLength, ULONG Flags)
{
    return EcdsaVerifySignatureSlot(EcdsaCurveValidateKey, Key, Hash, HashLength, Signature, SignatureLength, Flags);
}

// Entries bind by position and must follow the order of PYM_ALG_OPS. ValidateSecret is not set and
// stays null, which the property fronts take to mean that no object here is a secret.
static const PYM_ALG_OPS EcdsaCurveOps = {
    EcdsaCurveValidateAlgorithm,
    EcdsaCurveValidateKey,
    PYM_ECC_NAMED_SLOTS<EcdsaCurveFamily>::GetKeyBlobType,
    PYM_ECC_NAMED_SLOTS<EcdsaCurveFamily>::OpenAlgorithm,
    PYM_ECC_NAMED_SLOTS<EcdsaCurveFamily>::CloseAlgorithm,
    PYM_ECC_NAMED_SLOTS<EcdsaCurveFamily>::CreateKeyObject,
    PYM_ECC_NAMED_SLOTS<EcdsaCurveFamily>::DestroyKey,
    PYM_ECC_NAMED_SLOTS<EcdsaCurveFamily>::ImportKeyPair,
    PYM_ECC_NAMED_SLOTS<EcdsaCurveFamily>::ExportKey,
    EcdsaCurveSignHash,
    EcdsaCurveVerifySignature,
    PYM_ECC_NAMED_SLOTS<EcdsaCurveFamily>::GenerateKeyPair,
    PYM_ECC_NAMED_SLOTS<EcdsaCurveFamily>::FinalizeKeyPair,
    PYM_ECC_NAMED_SLOTS<EcdsaCurveFamily>::GetProperty,
    PYM_ECC_NAMED_SLOTS<EcdsaCurveFamily>::SetProperty,
};

VOID EcdsaCurveRegister(VOID)
{
    PAGED_CODE();
    PymRegisterAlgorithm(BCRYPT_ECDSA_ALGORITHM, EcdsaCurveCreateAlgorithmObject, &EcdsaCurveOps);
}

VOID EcdsaCurveUnregister(VOID)
{
    PAGED_CODE();
    PymUnregisterAlgorithm(BCRYPT_ECDSA_ALGORITHM);
}
