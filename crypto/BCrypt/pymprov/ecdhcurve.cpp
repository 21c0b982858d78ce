// The named-curve ECDH family: the named-curve slots, and secrets agreed as in the fixed-curve
// family, curve25519's on the accelerator's Montgomery entry.
#include "ecdhcurve.h"

#include "eccblob.h"
#include "eccnamed.h"
#include "eccsecret.h"
#include "kdf.h"

static BOOLEAN EcdhCurveValidateAlgorithm(PVOID Object)
{
    return Object != NULL && ((PPYM_OBJECT_HEADER)Object)->Magic == ECDH_CURVE_ALG_MAGIC;
}

// Secrets carry the key magic too: a key slot refuses them.
static BOOLEAN EcdhCurveValidateKey(PVOID Object)
{
    return EccIsKeyOf(Object, ECDH_CURVE_KEY_MAGIC);
}

static BOOLEAN EcdhCurveValidateSecret(PVOID Object)
{
    return EccIsSecretOf(Object, ECDH_CURVE_KEY_MAGIC);
}

PPYM_ALG_OBJECT EcdhCurveCreateAlgorithmObject(ULONG OpenFlags)
{
    return EccNamedCreateAlgorithmObject(&EcdhCurveFamily, OpenFlags);
}

static PPYM_SECRET_OBJECT EcdhCurveCreateSecretObject(PPYM_KEY_OBJECT PrivateKey)
{
    return EccCreateSecretObject(PrivateKey, ECDH_CURVE_KEY_MAGIC);
}

static NTSTATUS EcdhCurveDestroySecret(PPYM_SECRET_OBJECT Secret)
{
    if (Secret == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!EcdhCurveValidateSecret(Secret)) {
        return STATUS_INVALID_HANDLE;
    }
    EccFreeSecret((PPYM_ECC_SECRET_OBJECT)Secret);
    return STATUS_SUCCESS;
}

// The peer is outside input: a key of this family on the private key's curve.
static NTSTATUS EcdhCurveSecretAgreement(PPYM_KEY_OBJECT PrivateKey, PPYM_KEY_OBJECT PublicKey,
    PPYM_SECRET_OBJECT Secret, ULONG Flags)
{
    if (PrivateKey == NULL || PublicKey == NULL || Secret == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!EcdhCurveValidateKey(PrivateKey) || !EcdhCurveValidateKey(PublicKey) || !EcdhCurveValidateSecret(Secret)) {
        return STATUS_INVALID_HANDLE;
    }
    // Bound to its curve at import or finalization: an agreement only reads the key.
    return EccAgreeSecret((PPYM_ECC_KEY_OBJECT)PrivateKey, (PPYM_ECC_KEY_OBJECT)PublicKey,
        (PPYM_ECC_SECRET_OBJECT)Secret);
}

static const PYM_ALG_OPS EcdhCurveOps = {
    EcdhCurveValidateAlgorithm,
    EcdhCurveValidateKey,
    PYM_ECC_NAMED_SLOTS<EcdhCurveFamily>::GetKeyBlobType,
    PYM_ECC_NAMED_SLOTS<EcdhCurveFamily>::OpenAlgorithm,
    PYM_ECC_NAMED_SLOTS<EcdhCurveFamily>::CloseAlgorithm,
    PYM_ECC_NAMED_SLOTS<EcdhCurveFamily>::CreateKeyObject,
    PYM_ECC_NAMED_SLOTS<EcdhCurveFamily>::DestroyKey,
    PYM_ECC_NAMED_SLOTS<EcdhCurveFamily>::ImportKeyPair,
    PYM_ECC_NAMED_SLOTS<EcdhCurveFamily>::ExportKey,
    NULL,
    NULL,
    PYM_ECC_NAMED_SLOTS<EcdhCurveFamily>::GenerateKeyPair,
    PYM_ECC_NAMED_SLOTS<EcdhCurveFamily>::FinalizeKeyPair,
    PYM_ECC_NAMED_SLOTS<EcdhCurveFamily>::GetProperty,
    PYM_ECC_NAMED_SLOTS<EcdhCurveFamily>::SetProperty,
    NULL,
    NULL,
    EcdhCurveSecretAgreement,
    KdfDeriveKey,
    EcdhCurveDestroySecret,
    EcdhCurveValidateSecret,
    EcdhCurveCreateSecretObject,
};

VOID EcdhCurveRegister(VOID)
{
    PAGED_CODE();
    PymRegisterAlgorithm(BCRYPT_ECDH_ALGORITHM, EcdhCurveCreateAlgorithmObject, &EcdhCurveOps);
}

VOID EcdhCurveUnregister(VOID)
{
    PAGED_CODE();
    PymUnregisterAlgorithm(BCRYPT_ECDH_ALGORITHM);
}
