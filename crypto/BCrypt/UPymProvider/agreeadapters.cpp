// The key-agreement adapters: fixed-curve ECDH ("ECDH_P256", "ECDH_P384", "ECDH_P521"),
// named-curve "ECDH" and "DH". An agreement keeps PYMProv's answer in the secret object: its
// kernel handle, the answer word (1: PYMProv agreed in software and returned no raw secret) and
// the raw secret. Fixed-curve and DH secrets derive in PYMProv, named-curve ones in software
// from the raw secret kept here.
#include "adapter.h"

#include <wincrt.h>

#include "client.h"
#include "kdf.h"
#include "upymsecret.h"

#define ECDH_FIXED_ADAPTER_ALG_MAGIC 0x41454448UL
#define ECDH_FIXED_ADAPTER_KEY_MAGIC 0x4B454448UL
#define ECDH_FIXED_ADAPTER_SECRET_MAGIC 0x53454448UL
#define ECDH_CURVE_ADAPTER_ALG_MAGIC 0x41454832UL
#define ECDH_CURVE_ADAPTER_KEY_MAGIC 0x4B454832UL
#define ECDH_CURVE_ADAPTER_SECRET_MAGIC 0x53454832UL
#define DH_ADAPTER_ALG_MAGIC 0x41444855UL
#define DH_ADAPTER_KEY_MAGIC 0x4B444855UL
#define DH_ADAPTER_SECRET_MAGIC 0x53444855UL

static_assert(UPYM_RAW_SECRET_BYTES == PYM_AGREEMENT_SECRET_CAPACITY);

static const UPYM_ADAPTER EcdhFixedAdapter = {ECDH_FIXED_ADAPTER_ALG_MAGIC, ECDH_FIXED_ADAPTER_KEY_MAGIC,
    ECDH_FIXED_ADAPTER_SECRET_MAGIC, sizeof(PYM_KEY_OBJECT), sizeof(UPYM_ECDH_SECRET_OBJECT), BCRYPT_ECCPUBLIC_BLOB,
    BCRYPT_ECCPRIVATE_BLOB, NULL, FALSE};
static const UPYM_ADAPTER EcdhCurveAdapter = {ECDH_CURVE_ADAPTER_ALG_MAGIC, ECDH_CURVE_ADAPTER_KEY_MAGIC,
    ECDH_CURVE_ADAPTER_SECRET_MAGIC, sizeof(PYM_KEY_OBJECT), sizeof(UPYM_ECDH_SECRET_OBJECT),
    BCRYPT_ECCFULLPUBLIC_BLOB, BCRYPT_ECCFULLPRIVATE_BLOB, NULL, FALSE};
static const UPYM_ADAPTER DhAdapter = {DH_ADAPTER_ALG_MAGIC, DH_ADAPTER_KEY_MAGIC, DH_ADAPTER_SECRET_MAGIC,
    sizeof(PYM_KEY_OBJECT), sizeof(UPYM_DH_SECRET_OBJECT), BCRYPT_DH_PUBLIC_BLOB, BCRYPT_DH_PRIVATE_BLOB, NULL, FALSE};

static const LPCWSTR EcdhFixedAdapterNames[] = {BCRYPT_ECDH_P256_ALGORITHM, BCRYPT_ECDH_P384_ALGORITHM,
    BCRYPT_ECDH_P521_ALGORITHM};
static const LPCWSTR EcdhCurveAdapterNames[] = {BCRYPT_ECDH_ALGORITHM};
static const LPCWSTR DhAdapterNames[] = {BCRYPT_DH_ALGORITHM};

// Curves the kernel path does not take: the software provider serves them alone.
static const LPCWSTR EcdhSoftwareCurves[] = {u"numsP256t1", u"numsP384t1", u"numsP512t1"};

PPYM_ALG_OBJECT EcdhFixedAdapterCreateAlgorithmObject(ULONG OpenFlags)
{
    return AdapterCreateAlgorithmObject(&EcdhFixedAdapter);
}

PPYM_ALG_OBJECT EcdhCurveAdapterCreateAlgorithmObject(ULONG OpenFlags)
{
    return AdapterCreateAlgorithmObject(&EcdhCurveAdapter);
}

PPYM_ALG_OBJECT DhAdapterCreateAlgorithmObject(ULONG OpenFlags)
{
    return AdapterCreateAlgorithmObject(&DhAdapter);
}

// Where a secret of either arrangement keeps the kernel's answer.
typedef struct _AGREEMENT_ANSWER {
    PULONG AnswerWord;
    PULONG Length;
    PUCHAR Value;
} AGREEMENT_ANSWER;

static AGREEMENT_ANSWER EcdhAnswer(_In_ PPYM_SECRET_OBJECT Secret)
{
    PUPYM_ECDH_SECRET_OBJECT secret = (PUPYM_ECDH_SECRET_OBJECT)Secret;
    return AGREEMENT_ANSWER{&secret->AnswerWord, &secret->Length, secret->Value};
}

static AGREEMENT_ANSWER DhAnswer(_In_ PPYM_SECRET_OBJECT Secret)
{
    PUPYM_DH_SECRET_OBJECT secret = (PUPYM_DH_SECRET_OBJECT)Secret;
    return AGREEMENT_ANSWER{&secret->AnswerWord, &secret->Length, secret->Value};
}

// The secret is software-only exactly when PYMProv agreed it in software; the kept length
// never reaches past the object's raw-secret bytes.
static NTSTATUS Agree(_In_ PPYM_KEY_OBJECT PrivateKey, _In_ PYM_HANDLE PublicKey, _Inout_ PPYM_SECRET_OBJECT Secret,
    _In_ AGREEMENT_ANSWER Answer, _In_ ULONG Flags)
{
    NTSTATUS status = DeviceSecretAgreement(PrivateKey->Header.KernelHandle, PublicKey, &Secret->Header.KernelHandle,
        Answer.Value, Answer.Length, Answer.AnswerWord, Flags);
    if (*Answer.Length > UPYM_RAW_SECRET_BYTES) {
        *Answer.Length = UPYM_RAW_SECRET_BYTES;
    }
    Secret->Header.SoftwareOnly = *Answer.AnswerWord != 0;
    return status;
}

static NTSTATUS EcdhFixedAdapterSecretAgreement(PPYM_KEY_OBJECT PrivateKey, PPYM_KEY_OBJECT PublicKey,
    PPYM_SECRET_OBJECT Secret, ULONG Flags)
{
    if (PrivateKey == NULL || PublicKey == NULL || Secret == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    return Agree(PrivateKey, PublicKey->Header.KernelHandle, Secret, EcdhAnswer(Secret), Flags);
}

static NTSTATUS DhAdapterSecretAgreement(PPYM_KEY_OBJECT PrivateKey, PPYM_KEY_OBJECT PublicKey,
    PPYM_SECRET_OBJECT Secret, ULONG Flags)
{
    if (PrivateKey == NULL || PublicKey == NULL || Secret == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    return Agree(PrivateKey, PublicKey->Header.KernelHandle, Secret, DhAnswer(Secret), Flags);
}

// Room for the "ECCParameters" record of any curve PYMProv takes (P-521's is 425 bytes).
#define ECC_PARAMETERS_CAPACITY 512

// Whether the key's curve, which PYMProv keeps, is a Montgomery curve (curve25519).
static NTSTATUS IsMontgomeryKey(_In_ PPYM_KEY_OBJECT Key, _Out_ PBOOLEAN Montgomery)
{
    ULONG record[ECC_PARAMETERS_CAPACITY / sizeof(ULONG)]; // aligned for the record's header
    ULONG length = 0;
    NTSTATUS status =
        DeviceGetProperty(Key->Header.KernelHandle, BCRYPT_ECC_PARAMETERS, (PUCHAR)record, sizeof(record), &length, 0);
    if (NT_SUCCESS(status) && length < sizeof(BCRYPT_ECC_PARAMETER_HEADER)) {
        status = STATUS_UNSUCCESSFUL;
    }
    *Montgomery = NT_SUCCESS(status) &&
                  ((BCRYPT_ECC_PARAMETER_HEADER*)record)->dwCurveType == BCRYPT_ECC_PRIME_MONTGOMERY_CURVE;
    return status;
}

// A key of the software provider's ECDH interface has no kernel handle, and no shared ECDH
// algorithm object is opened to import it into PYMProv: its agreement fails before sending.
// PYMProv keeps a curve25519 secret as X25519's little-endian result and any other as the
// big-endian x, so the curve is asked first: "TRUNCATE" needs it.
static NTSTATUS EcdhCurveAdapterSecretAgreement(PPYM_KEY_OBJECT PrivateKey, PPYM_KEY_OBJECT PublicKey,
    PPYM_SECRET_OBJECT Secret, ULONG Flags)
{
    if (PrivateKey == NULL || PublicKey == NULL || Secret == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!AdapterHasMagic(PublicKey, ECDH_CURVE_ADAPTER_KEY_MAGIC)) {
        return STATUS_UNSUCCESSFUL;
    }
    BOOLEAN montgomery;
    NTSTATUS status = IsMontgomeryKey(PrivateKey, &montgomery);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ((PUPYM_ECDH_SECRET_OBJECT)Secret)->LittleEndian = montgomery;
    return Agree(PrivateKey, PublicKey->Header.KernelHandle, Secret, EcdhAnswer(Secret), Flags);
}

static BOOLEAN EcdhCurveAdapterValidateKey(PVOID Object)
{
    return AdapterHasMagic(Object, ECDH_CURVE_ADAPTER_KEY_MAGIC) ||
           (Object != NULL && ((PPYM_OBJECT_HEADER)Object)->Reserved == PYM_FOREIGN_KEY_MARK);
}

// PYMProv derives from its own copy of the secret. No list is CNG's defaults, which an empty
// list gives there as in the software provider.
static NTSTATUS AgreementAdapterDeriveKey(PPYM_SECRET_OBJECT Secret, LPCWSTR KdfName,
    BCryptBufferDesc* ParameterList, PUCHAR Output, ULONG OutputLength, PULONG ResultLength, ULONG Flags)
{
    if (Secret == NULL || KdfName == NULL || ResultLength == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    BCryptBufferDesc none = {BCRYPTBUFFER_VERSION, 0, NULL};
    return DeviceDeriveKey(Secret->Header.KernelHandle, KdfName, ParameterList != NULL ? ParameterList : &none,
        Output, OutputLength, ResultLength, Flags);
}

// "TRUNCATE" gives the raw secret little-endian, reversing a big-endian x.
static NTSTATUS Truncate(_In_ PUPYM_ECDH_SECRET_OBJECT Secret, _Out_writes_bytes_opt_(OutputLength) PUCHAR Output,
    _In_ ULONG OutputLength, _Out_ PULONG ResultLength)
{
    ULONG length = Secret->Length < UPYM_RAW_SECRET_BYTES ? Secret->Length : UPYM_RAW_SECRET_BYTES;
    return KdfRawSecret(Secret->Value, length, Secret->LittleEndian != 0, Output, OutputLength, ResultLength);
}

// Named-curve secrets derive here from the raw secret; no request is sent.
static NTSTATUS EcdhCurveAdapterDeriveKey(PPYM_SECRET_OBJECT Secret, LPCWSTR KdfName,
    BCryptBufferDesc* ParameterList, PUCHAR Output, ULONG OutputLength, PULONG ResultLength, ULONG Flags)
{
    if (Secret == NULL || KdfName == NULL || ResultLength == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (wcscmp(KdfName, BCRYPT_KDF_RAW_SECRET) == 0) {
        return Truncate((PUPYM_ECDH_SECRET_OBJECT)Secret, Output, OutputLength, ResultLength);
    }
    return KdfDeriveKey(Secret, KdfName, ParameterList, Output, OutputLength, ResultLength, Flags);
}

static BOOLEAN IsSoftwareCurve(_In_reads_bytes_(InputLength) const UCHAR* Input, _In_ ULONG InputLength)
{
    for (LPCWSTR curve : EcdhSoftwareCurves) {
        SIZE_T bytes = (wcslen(curve) + 1) * sizeof(WCHAR);
        if (InputLength >= bytes && RtlEqualMemory(Input, curve, bytes)) {
            return TRUE;
        }
    }
    return FALSE;
}

// The front sets a refused curve on the software handle and makes the object software-only.
static NTSTATUS EcdhCurveAdapterSetProperty(PVOID Object, LPCWSTR Property, PUCHAR Input, ULONG InputLength,
    ULONG Flags)
{
    if (Property != NULL && Input != NULL && InputLength != 0 && wcscmp(Property, BCRYPT_ECC_CURVE_NAME) == 0 &&
        IsSoftwareCurve(Input, InputLength)) {
        return STATUS_NOT_SUPPORTED;
    }
    return AdapterSetProperty(&EcdhCurveAdapter, Object, Property, Input, InputLength, Flags);
}

template <const UPYM_ADAPTER& Adapter> static PYM_ALG_OPS AgreementOps(_In_ PYM_SECRET_AGREEMENT* SecretAgreement)
{
    PYM_ALG_OPS ops = AdapterCommonOps<Adapter>();
    ops.SecretAgreement = SecretAgreement;
    ops.DeriveKey = AgreementAdapterDeriveKey;
    ops.DestroySecret = AdapterDestroySecret;
    ops.ValidateSecret = AdapterValidateSecret<Adapter>;
    ops.CreateSecretObject = AdapterFamilyCreateSecretObject<Adapter>;
    return ops;
}

VOID EcdhFixedAdapterRegister(VOID)
{
    PYM_ALG_OPS ops = AgreementOps<EcdhFixedAdapter>(EcdhFixedAdapterSecretAgreement);
    AdapterRegister(EcdhFixedAdapterNames, ARRAYSIZE(EcdhFixedAdapterNames), EcdhFixedAdapterCreateAlgorithmObject,
        &ops);
}

VOID EcdhFixedAdapterUnregister(VOID)
{
    AdapterUnregister(EcdhFixedAdapterNames, ARRAYSIZE(EcdhFixedAdapterNames));
}

VOID EcdhCurveAdapterRegister(VOID)
{
    PYM_ALG_OPS ops = AgreementOps<EcdhCurveAdapter>(EcdhCurveAdapterSecretAgreement);
    ops.ValidateKey = EcdhCurveAdapterValidateKey;
    ops.SetProperty = EcdhCurveAdapterSetProperty;
    ops.DeriveKey = EcdhCurveAdapterDeriveKey;
    AdapterRegister(EcdhCurveAdapterNames, ARRAYSIZE(EcdhCurveAdapterNames), EcdhCurveAdapterCreateAlgorithmObject,
        &ops);
}

VOID EcdhCurveAdapterUnregister(VOID)
{
    AdapterUnregister(EcdhCurveAdapterNames, ARRAYSIZE(EcdhCurveAdapterNames));
}

VOID DhAdapterRegister(VOID)
{
    PYM_ALG_OPS ops = AgreementOps<DhAdapter>(DhAdapterSecretAgreement);
    AdapterRegister(DhAdapterNames, ARRAYSIZE(DhAdapterNames), DhAdapterCreateAlgorithmObject, &ops);
}

VOID DhAdapterUnregister(VOID)
{
    AdapterUnregister(DhAdapterNames, ARRAYSIZE(DhAdapterNames));
}
