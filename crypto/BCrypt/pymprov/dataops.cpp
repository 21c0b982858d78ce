// Fronts of the operations on finished keys and agreed secrets: sign, verify, encrypt,
// decrypt, secret agreement, key derivation and secret destruction.
#include "fronts.h"

#include <pymtrace.h>

// Runs operations on finished keys and agreed secrets on the accelerator first and through CNG's
// own functions second. An entry point checks the object through the function table in its header,
// tries the family's slot when the hardware is usable, and otherwise turns to the software twin.
// PymSecretAgreement creates the secret that PymDeriveKey reads and PymDestroySecret ends. That
// secret can carry a family value, a CNG handle or both, and its SoftwareOnly mark decides whose
// status counts when it is destroyed. When neither path can run, the caller gets
// STATUS_NOT_SUPPORTED.
DEFINE_TRACE_MESSAGE_GUID(PymTraceProvider, 0x8a90d3f5, 0x2e17, 0x4c0b, 0xa4, 0x3e, 0x6b, 0x5c, 0x91, 0x0f, 0xd2, 0x78);

// Trace messages of this file.
#define TRACE_SOFTWARE_SECRET_DESTROYED 1 // status
#define TRACE_SECRET_DESTROY_FAILED 2     // status

// A finished key of its own family with the operation's slot; else none.
static PPYM_KEY_OBJECT UsableKey(_In_opt_ PVOID Key, _In_ BOOLEAN HasSlot)
{
    PPYM_KEY_OBJECT key = (PPYM_KEY_OBJECT)Key;
    // The family's ValidateKey comes last, because it can be called only after the pointer and the
    // slot itself are known to be there.
    if (key == NULL || key->Header.Ops.ValidateKey == NULL || !HasSlot || !key->Header.Ops.ValidateKey(key)) {
        return NULL;
    }
    return key;
}

NTSTATUS PymSignHash(PVOID Key, PVOID PaddingInfo, PUCHAR Hash, ULONG HashLength, PUCHAR Output, ULONG OutputLength,
    PULONG ResultLength, ULONG Flags)
{
    PAGED_CODE();
    // The null test has to stand in the argument too: it is evaluated before UsableKey can look at
    // the pointer.
    PPYM_KEY_OBJECT key = UsableKey(Key, Key != NULL && ((PPYM_KEY_OBJECT)Key)->Header.Ops.SignHash != NULL);
    if (key == NULL) {
        return STATUS_INVALID_HANDLE;
    }
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    if (IsHardwareUsable(key)) {
        status = PymAcceleratorStatus(
            key->Header.Ops.SignHash(key, PaddingInfo, Hash, HashLength, Output, OutputLength, ResultLength, Flags));
        // Only success ends the call here. After an accelerator failure the twin's status replaces
        // the accelerator's; without a twin the accelerator's failure is what the caller sees.
        if (NT_SUCCESS(status)) {
            return status;
        }
    }
    BCRYPT_KEY_HANDLE software = GetSoftwareKey(key);
    if (software != NULL) {
        status = BCryptSignHash(software, PaddingInfo, Hash, HashLength, Output, OutputLength, ResultLength, Flags);
    }
    return status;
}

// Works like PymSignHash. A signature the accelerator rejects counts as a failure, so it is put to
// the software twin as well, and with a twin present the twin's verdict is the one returned.
NTSTATUS PymVerifySignature(PVOID Key, PVOID PaddingInfo, PUCHAR Hash, ULONG HashLength, PUCHAR Signature,
    ULONG SignatureLength, ULONG Flags)
{
    PAGED_CODE();
    PPYM_KEY_OBJECT key =
        UsableKey(Key, Key != NULL && ((PPYM_KEY_OBJECT)Key)->Header.Ops.VerifySignature != NULL);
    if (key == NULL) {
        return STATUS_INVALID_HANDLE;
    }
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    if (IsHardwareUsable(key)) {
        status = PymAcceleratorStatus(key->Header.Ops.VerifySignature(key, PaddingInfo, Hash, HashLength, Signature,
            SignatureLength, Flags));
        if (NT_SUCCESS(status)) {
            return status;
        }
    }
    BCRYPT_KEY_HANDLE software = GetSoftwareKey(key);
    if (software != NULL) {
        status = BCryptVerifySignature(software, PaddingInfo, Hash, HashLength, Signature, SignatureLength, Flags);
    }
    return status;
}

// The common signature of BCryptEncrypt and BCryptDecrypt, which lets CryptFront take either one
// as its software path.
typedef NTSTATUS CNG_CRYPT(BCRYPT_KEY_HANDLE, PUCHAR, ULONG, VOID*, PUCHAR, ULONG, PUCHAR, ULONG, ULONG*, ULONG);

// Encrypt and decrypt differ only in their slot and their CNG function.
static NTSTATUS CryptFront(_In_ PVOID Key, _In_ PYM_ENCRYPT_DECRYPT* PYM_ALG_OPS::*Slot, _In_ CNG_CRYPT* Software,
    PUCHAR Input, ULONG InputLength, PVOID PaddingInfo, PUCHAR Iv, ULONG IvLength, PUCHAR Output, ULONG OutputLength,
    PULONG ResultLength, ULONG Flags)
{
    PAGED_CODE();
    // Slot is a pointer to a member of PYM_ALG_OPS, so the same expression picks Encrypt or
    // Decrypt out of this key's own table. A family that leaves the slot NULL is refused as an
    // invalid handle.
    PPYM_KEY_OBJECT key = UsableKey(Key, Key != NULL && ((PPYM_KEY_OBJECT)Key)->Header.Ops.*Slot != NULL);
    if (key == NULL) {
        return STATUS_INVALID_HANDLE;
    }
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    if (IsHardwareUsable(key)) {
        status = PymAcceleratorStatus((key->Header.Ops.*Slot)(key, Input, InputLength, PaddingInfo, Iv, IvLength,
            Output, OutputLength, ResultLength, Flags));
        if (NT_SUCCESS(status)) {
            return status;
        }
    }
    BCRYPT_KEY_HANDLE software = GetSoftwareKey(key);
    if (software != NULL) {
        status = Software(software, Input, InputLength, PaddingInfo, Iv, IvLength, Output, OutputLength, ResultLength,
            Flags);
    }
    return status;
}

NTSTATUS PymEncrypt(PVOID Key, PUCHAR Input, ULONG InputLength, PVOID PaddingInfo, PUCHAR Iv, ULONG IvLength,
    PUCHAR Output, ULONG OutputLength, PULONG ResultLength, ULONG Flags)
{
    return CryptFront(Key, &PYM_ALG_OPS::Encrypt, BCryptEncrypt, Input, InputLength, PaddingInfo, Iv, IvLength, Output,
        OutputLength, ResultLength, Flags);
}

NTSTATUS PymDecrypt(PVOID Key, PUCHAR Input, ULONG InputLength, PVOID PaddingInfo, PUCHAR Iv, ULONG IvLength,
    PUCHAR Output, ULONG OutputLength, PULONG ResultLength, ULONG Flags)
{
    return CryptFront(Key, &PYM_ALG_OPS::Decrypt, BCryptDecrypt, Input, InputLength, PaddingInfo, Iv, IvLength, Output,
        OutputLength, ResultLength, Flags);
}

// Creates the secret object first, then fills it from the accelerator, from CNG or from both. The
// caller receives the object only on success; once it has been created, a failure destroys it and
// sets the output to NULL.
NTSTATUS PymSecretAgreement(PVOID PrivateKey, PVOID PublicKey, PVOID* Secret, ULONG Flags)
{
    PAGED_CODE();
    PPYM_KEY_OBJECT privateKey = (PPYM_KEY_OBJECT)PrivateKey;
    PPYM_KEY_OBJECT publicKey = (PPYM_KEY_OBJECT)PublicKey;
    if (privateKey == NULL || publicKey == NULL || privateKey->Header.Ops.ValidateKey == NULL ||
        privateKey->Header.Ops.CreateSecretObject == NULL || privateKey->Header.Ops.SecretAgreement == NULL) {
        return STATUS_INVALID_HANDLE;
    }
    if (Flags != 0 || Secret == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // Both keys are judged by the private key's family, so a public key that this family's check
    // does not accept is refused before a secret is created.
    if (!privateKey->Header.Ops.ValidateKey(privateKey) || !privateKey->Header.Ops.ValidateKey(publicKey)) {
        return STATUS_INVALID_PARAMETER;
    }
    PPYM_SECRET_OBJECT secret = privateKey->Header.Ops.CreateSecretObject(privateKey);
    if (secret == NULL) {
        return STATUS_NO_MEMORY;
    }
    // The later fronts find their slots through the secret's own header, and the failure path
    // below needs DestroySecret from it, so the table is copied before anything can fail.
    secret->Header.Ops = privateKey->Header.Ops;
    CopyAlgorithmName(secret->Header.AlgorithmName, privateKey->Header.AlgorithmName);

    // A key from outside the provider is no key object of ours: only its head may be read, and
    // it has no twin here.
    BOOLEAN foreign = publicKey->Header.Reserved == PYM_FOREIGN_KEY_MARK;
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    // The software path starts out open for a peer that has a twin. It stays open if the hardware
    // is unusable, and the branches below close it or leave it open according to how the
    // accelerator fared.
    BOOLEAN trySoftware = !foreign;
    if (IsHardwareUsable(privateKey)) {
        if (!privateKey->AcceleratorKeyMaterialPresent || (!foreign && !publicKey->AcceleratorKeyMaterialPresent)) {
            // Software has no twin of a secret the accelerator could not agree.
            status = STATUS_INVALID_PARAMETER;
            trySoftware = FALSE;
        } else {
            status = PymAcceleratorStatus(privateKey->Header.Ops.SecretAgreement(privateKey, publicKey, secret, 0));
            if (NT_SUCCESS(status)) {
                // An accelerator success normally suffices. A secret already marked software-only
                // still needs a CNG handle, so the agreement is then repeated on the twins.
                trySoftware = !foreign && secret->Header.SoftwareOnly;
            } else if (!PymFailOverOn()) {
                trySoftware = FALSE;
            } else {
                // From here on the private key counts as software-only, and so does this secret,
                // which makes PymDestroySecret report the CNG status for it.
                PymSetSoftwareOnly(&privateKey->Header);
                secret->Header.SoftwareOnly = 1;
            }
        }
    }
    if (trySoftware && PymFailOverOn()) {
        BCRYPT_KEY_HANDLE privateTwin = GetSoftwareKey(privateKey);
        // The public twin is asked for only when the private one exists, so a single test of
        // publicTwin below covers both.
        BCRYPT_KEY_HANDLE publicTwin = privateTwin != NULL ? GetSoftwareKey(publicKey) : NULL;
        if (publicTwin != NULL) {
            status = BCryptSecretAgreement(privateTwin, publicTwin, &secret->Header.SoftwareHandle, 0);
            if (!NT_SUCCESS(status)) {
                // PymDeriveKey and PymDestroySecret take a non-null handle as a live one, so a
                // failed agreement must not leave a value here.
                secret->Header.SoftwareHandle = NULL;
            }
            secret->Header.SoftwareOnly = 1;
        }
    }
    if (!NT_SUCCESS(status)) {
        // DestroySecret has to run before the wipe, since the family's value block is reached
        // through a pointer inside the object. No CNG handle needs closing, because a failing
        // status means none was obtained.
        if (secret->Header.Ops.DestroySecret != NULL) {
            secret->Header.Ops.DestroySecret(secret);
        }
        PymWipeAndFree(secret);
        *Secret = NULL;
        return status;
    }
    *Secret = secret;
    return status;
}

// The counterpart of UsableKey for secrets, using ValidateSecret, so that a family can tell its
// secrets from its keys.
static PPYM_SECRET_OBJECT UsableSecret(_In_opt_ PVOID Secret, _In_ BOOLEAN HasSlot)
{
    PPYM_SECRET_OBJECT secret = (PPYM_SECRET_OBJECT)Secret;
    if (secret == NULL || secret->Header.Ops.ValidateSecret == NULL || !HasSlot ||
        !secret->Header.Ops.ValidateSecret(secret)) {
        return NULL;
    }
    return secret;
}

NTSTATUS PymDeriveKey(PVOID Secret, LPCWSTR KdfName, BCryptBufferDesc* ParameterList, PUCHAR Output,
    ULONG OutputLength, PULONG ResultLength, ULONG Flags)
{
    PAGED_CODE();
    PPYM_SECRET_OBJECT secret =
        UsableSecret(Secret, Secret != NULL && ((PPYM_SECRET_OBJECT)Secret)->Header.Ops.DeriveKey != NULL);
    if (secret == NULL) {
        return STATUS_INVALID_HANDLE;
    }
    NTSTATUS status = STATUS_NOT_SUPPORTED;
    if (IsHardwareUsable(secret)) {
        status = PymAcceleratorStatus(secret->Header.Ops.DeriveKey(secret, KdfName, ParameterList, Output,
            OutputLength, ResultLength, Flags));
        if (NT_SUCCESS(status)) {
            return status;
        }
    }
    // Only a secret whose agreement also ran in CNG has a handle to derive from. For others the
    // accelerator's status stands, or STATUS_NOT_SUPPORTED if it was not tried.
    if (secret->Header.SoftwareHandle != NULL && PymFailOverOn()) {
        status = BCryptDeriveKey(secret->Header.SoftwareHandle, KdfName, ParameterList, Output, OutputLength,
            ResultLength, Flags);
    }
    return status;
}

// The handle is gone either way, so a secret whose destroy failed is still wiped and freed,
// family data and the raw secret included.
NTSTATUS PymDestroySecret(PVOID Secret)
{
    PAGED_CODE();
    PPYM_SECRET_OBJECT secret =
        UsableSecret(Secret, Secret != NULL && ((PPYM_SECRET_OBJECT)Secret)->Header.Ops.DestroySecret != NULL);
    if (secret == NULL) {
        return STATUS_INVALID_HANDLE;
    }
    // Both halves are destroyed whatever the other returns. The statuses are kept apart because
    // only one of them is reported.
    NTSTATUS softwareStatus =
        secret->Header.SoftwareHandle != NULL ? BCryptDestroySecret(secret->Header.SoftwareHandle) : STATUS_SUCCESS;
    NTSTATUS acceleratorStatus = PymAcceleratorStatus(secret->Header.Ops.DestroySecret(secret));
    NTSTATUS status = acceleratorStatus;
    // For a software-only secret the CNG result is the one that matters, and the family's status
    // is dropped; otherwise a CNG failure goes unreported.
    if (secret->Header.SoftwareOnly) {
        TraceMessageId(TRACE_SOFTWARE_SECRET_DESTROYED, softwareStatus);
        status = softwareStatus;
    }
    if (!NT_SUCCESS(status)) {
        TraceMessageId(TRACE_SECRET_DESTROY_FAILED, status);
    }
    PymWipeAndFree(secret);
    return status;
}
