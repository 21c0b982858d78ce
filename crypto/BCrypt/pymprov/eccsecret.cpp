// Secrets of the ECDH families: the shared point on the accelerator and its raw x.
#include "eccsecret.h"

#include <accellib.h>
#include <wincrt.h>

#include "cryptoutil.h"
#include "requests.h"

// Keeps a family's keys and secrets apart, which share one magic, by the reserved word of the
// object header, and carries a secret from creation to release. A new secret holds only flags and
// a length taken from the private key. EccAgreeSecret checks the two keys, then ComputeSecret
// gives the secret its two coordinate buffers and runs the multiplication into them.
// EccSecretDataProperty later copies out the first coordinate, and EccFreeSecret gives both
// buffers back.
static BOOLEAN HasMagic(_In_opt_ PVOID Object, _In_ ULONG Magic)
{
    return Object != NULL && ((PPYM_OBJECT_HEADER)Object)->Magic == Magic;
}

static BOOLEAN IsSecret(_In_ PVOID Object)
{
    // Reads the header without a NULL check, so HasMagic has to stand first in the conditions that
    // use this.
    return ((PPYM_OBJECT_HEADER)Object)->Reserved == PYM_SECRET_KIND;
}

BOOLEAN EccIsKeyOf(PVOID Object, ULONG KeyMagic)
{
    return HasMagic(Object, KeyMagic) && !IsSecret(Object);
}

BOOLEAN EccIsSecretOf(PVOID Object, ULONG KeyMagic)
{
    return HasMagic(Object, KeyMagic) && IsSecret(Object);
}

PPYM_SECRET_OBJECT EccCreateSecretObject(PPYM_KEY_OBJECT PrivateKey, ULONG KeyMagic)
{
    if (PrivateKey == NULL) {
        return NULL;
    }
    PPYM_ECC_SECRET_OBJECT secret =
        (PPYM_ECC_SECRET_OBJECT)PoolAllocateZeroed(sizeof(PYM_ECC_SECRET_OBJECT), NonPagedPoolNx);
    if (secret != NULL) {
        secret->Secret.Header.Magic = KeyMagic;
        secret->Secret.Header.Reserved = PYM_SECRET_KIND;
        secret->Secret.Header.SoftwareOnly = PymIsSoftwareOnly(&PrivateKey->Header);
        secret->Secret.Header.NoAccelerator = PrivateKey->Header.NoAccelerator;
        // Kept in the secret so that its length can be asked without the private key. Value stays
        // an empty buffer until an agreement succeeds.
        secret->KeyLength = ((PPYM_ECC_KEY_OBJECT)PrivateKey)->Ecc.KeyLength;
    }
    return (PPYM_SECRET_OBJECT)secret;
}

VOID EccFreeSecret(PPYM_ECC_SECRET_OBJECT Secret)
{
    // Either pointer can be NULL here: ComputeSecret also comes this way when an allocation
    // failed.
    ScratchFree(Secret->Value.Buffer, Secret->Value.Length);
    ScratchFree(Secret->SecondCoordinate.Buffer, Secret->SecondCoordinate.Length);
    // Back to the state of a new secret, so a second call does not hand the same buffers back
    // twice.
    Secret->Value = PYM_FLAT_BUFFER{0, NULL};
    Secret->SecondCoordinate = PYM_FLAT_BUFFER{0, NULL};
}

NTSTATUS EccSecretDataProperty(PVOID Object, ULONG KeyMagic, PUCHAR Output, ULONG Capacity, PULONG Needed)
{
    if (!EccIsSecretOf(Object, KeyMagic)) {
        return STATUS_INVALID_HANDLE;
    }
    const PYM_FLAT_BUFFER* value = &((PPYM_ECC_SECRET_OBJECT)Object)->Value;
    return SecretDataCopy(value->Buffer, value->Length, Output, Capacity, Needed);
}

// The shared point into the secret; an accelerator-style result. The x-coordinate of a
// multiplication still busy after its ten calls is a failure. Only the neutral point gives no
// secret, which the accelerator answers with its flag clear: x = 0 is a point like any other on
// a NIST curve, while an all-zero X25519 result is one of small order.
static INT ComputeSecret(_In_ const PYM_ECC_KEY_OBJECT* PrivateKey, _In_ const PYM_ECC_KEY_OBJECT* PublicKey,
    _Inout_ PPYM_ECC_SECRET_OBJECT Secret)
{
    ULONG length = PrivateKey->Ecc.KeyLength;
    BOOLEAN montgomery = EccIsCurve25519(PrivateKey->Ecc.Curve);
    Secret->Value = PYM_FLAT_BUFFER{length, ScratchAllocate()};
    Secret->SecondCoordinate = PYM_FLAT_BUFFER{length, ScratchAllocate()};
    INT result = PYM_ECC_FAILED;
    if (Secret->Value.Buffer != NULL && Secret->SecondCoordinate.Buffer != NULL) {
        RtlZeroMemory(Secret->Value.Buffer, length);
        RtlZeroMemory(Secret->SecondCoordinate.Buffer, length);
        result = montgomery ? EccMultiplyMontgomery(&PrivateKey->Ecc, &PublicKey->Ecc.X, &Secret->Value)
                            : EccMultiplyPoint(&PrivateKey->Ecc, &PublicKey->Ecc.X, &PublicKey->Ecc.Y, &Secret->Value,
                                  &Secret->SecondCoordinate);
    }
    if ((result == ACCEL_STATUS_RETRY && !montgomery) ||
        (montgomery && result == ACCEL_STATUS_SUCCESS && FlatBufferIsZero(&Secret->Value))) {
        result = PYM_ECC_FAILED;
    }
    // A busy Montgomery multiplication ends here too: the buffers go, but the retry status is
    // returned, and a new attempt allocates again.
    if (result != ACCEL_STATUS_SUCCESS) {
        EccFreeSecret(Secret);
    }
    return result;
}

NTSTATUS EccAgreeSecret(const PYM_ECC_KEY_OBJECT* PrivateKey, const PYM_ECC_KEY_OBJECT* PublicKey,
    PPYM_ECC_SECRET_OBJECT Secret)
{
    PAGED_CODE();
    // Curves are compared by pointer. The NULL test on the private key's curve keeps two unbound
    // keys from passing as a match. Y is required for curve25519 as well, though its
    // multiplication takes only X.
    if (PrivateKey->Ecc.Curve == NULL || PrivateKey->Ecc.D.Buffer == NULL ||
        PublicKey->Ecc.Curve != PrivateKey->Ecc.Curve || PublicKey->Ecc.X.Buffer == NULL ||
        PublicKey->Ecc.Y.Buffer == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // Has to come before the multiplication: with a point off the curve, d would be used in a
    // different group, whose results can reveal parts of it.
    NTSTATUS status = EccCheckPublicKey(PublicKey);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return AcceleratorStatusToNtStatus(ComputeSecret(PrivateKey, PublicKey, Secret));
}
