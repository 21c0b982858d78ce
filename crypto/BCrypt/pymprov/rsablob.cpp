// The RSA family's key blobs: CNG's public, private and full private RSA blobs in and out of
// a key object, with the CRT values of a private blob derived on the accelerator.
#include "rsa.h"

#include <wincrt.h>
#include <winerror.h>

#include "cryptoutil.h"

// Exports stay below one scratch block; no imported field is longer than one.
#define PYM_RSA_MAX_BLOB PYM_SCRATCH_BLOCK_SIZE

typedef enum _PYM_RSA_BLOB_KIND {
    PymRsaBlobPublic = 0,
    PymRsaBlobPrivate = 1,
    PymRsaBlobFullPrivate = 2,
    PymRsaBlobUnknown = 3,
} PYM_RSA_BLOB_KIND;

static const ULONG PymRsaBlobMagics[] = {BCRYPT_RSAPUBLIC_MAGIC, BCRYPT_RSAPRIVATE_MAGIC, BCRYPT_RSAFULLPRIVATE_MAGIC};

static PYM_RSA_BLOB_KIND BlobKind(_In_ LPCWSTR BlobType)
{
    if (wcscmp(BlobType, BCRYPT_RSAPUBLIC_BLOB) == 0) {
        return PymRsaBlobPublic;
    }
    if (wcscmp(BlobType, BCRYPT_RSAPRIVATE_BLOB) == 0) {
        return PymRsaBlobPrivate;
    }
    return wcscmp(BlobType, BCRYPT_RSAFULLPRIVATE_BLOB) == 0 ? PymRsaBlobFullPrivate : PymRsaBlobUnknown;
}

NTSTATUS RsaGetKeyBlobType(PVOID Object, ULONG Selector, PWSTR Buffer, ULONG BufferBytes, PULONG ResultLength)
{
    if (Object == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (RsaKey(Object) == NULL && ((PPYM_OBJECT_HEADER)Object)->Magic != PYM_RSA_ALG_MAGIC) {
        return STATUS_INVALID_HANDLE;
    }
    LPCWSTR type;
    if (Selector == PYM_PUBLIC_BLOB_SELECTOR) {
        type = BCRYPT_RSAPUBLIC_BLOB;
    } else if (Selector == PYM_PRIVATE_BLOB_SELECTOR) {
        type = BCRYPT_RSAFULLPRIVATE_BLOB;
    } else {
        return STATUS_NOT_SUPPORTED;
    }
    ULONG size = (ULONG)(wcslen(type) * sizeof(WCHAR));
    if (ResultLength != NULL) {
        *ResultLength = size;
    }
    if (Buffer == NULL) {
        return STATUS_SUCCESS;
    }
    if (BufferBytes == 0 || BufferBytes < size) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    RtlCopyMemory(Buffer, type, size);
    return STATUS_SUCCESS;
}

// The blob's fields in blob order, each with its length and the number it fills.
typedef struct _PYM_RSA_FIELD {
    PACCEL_FLAT_BUFFER Number;
    ULONG Length;
} PYM_RSA_FIELD;

// The fields a kind of blob holds, in order; their count.
static ULONG BlobFields(_In_ PPYM_RSA_KEY_OBJECT Key, _In_ const BCRYPT_RSAKEY_BLOB* Header,
    _In_ PYM_RSA_BLOB_KIND Kind, _Out_writes_(8) PYM_RSA_FIELD* Fields)
{
    ACCEL_RSA_PRIVATE_KEY* p = &Key->PrivateKey;
    const PYM_RSA_FIELD all[8] = {
        {&Key->PublicKey.PublicExponent, Header->cbPublicExp},
        {&Key->PublicKey.Modulus, Header->cbModulus},
        {&p->Prime1, Header->cbPrime1},
        {&p->Prime2, Header->cbPrime2},
        {&p->Exponent1, Header->cbPrime1},
        {&p->Exponent2, Header->cbPrime2},
        {&p->Coefficient, Header->cbPrime1},
        {&p->PrivateExponent, Header->cbModulus},
    };
    ULONG count = Kind == PymRsaBlobPublic ? 2 : Kind == PymRsaBlobPrivate ? 4 : 8;
    RtlCopyMemory(Fields, all, sizeof(all));
    return count;
}

// Every field the blob declares is at most one block and lies inside the blob, the modulus is
// as long as the bit length says, and no prime is longer than the modulus, so the work a blob
// asks for is bounded by its key's size.
static BOOLEAN BlobFieldsFit(_In_ const PYM_RSA_FIELD* Fields, _In_ ULONG Count, _In_ const BCRYPT_RSAKEY_BLOB* Header,
    _In_ ULONG BlobLength)
{
    if (Count > 2 && (Header->cbPrime1 > Header->cbModulus || Header->cbPrime2 > Header->cbModulus)) {
        return FALSE;
    }
    ULONG64 end = sizeof(BCRYPT_RSAKEY_BLOB);
    for (ULONG i = 0; i < Count; i++) {
        if (Fields[i].Length > PYM_RSA_MAX_BLOB) {
            return FALSE;
        }
        end += Fields[i].Length;
    }
    return end <= BlobLength && Header->cbModulus == Header->BitLength / 8;
}

// d = e ^ -1 mod (p - 1)(q - 1), dp = d mod (p - 1), dq = d mod (q - 1), qInv = q ^ -1 mod p.
static NTSTATUS DeriveCrtValues(_Inout_ PPYM_RSA_KEY_OBJECT Key, _Out_ PUCHAR P1, _Out_ PUCHAR Q1, _Out_ PUCHAR Phi)
{
    ACCEL_RSA_PRIVATE_KEY* key = &Key->PrivateKey;
    ULONG k = Key->KeyBytes;
    RtlCopyMemory(P1, key->Prime1.Buffer, key->Prime1.Length);
    RtlCopyMemory(Q1, key->Prime2.Buffer, key->Prime2.Length);
    PYM_FLAT_BUFFER p1 = {key->Prime1.Length, P1};
    PYM_FLAT_BUFFER q1 = {key->Prime2.Length, Q1};
    PYM_FLAT_BUFFER phi = {k, Phi};
    PYM_FLAT_BUFFER e = {Key->PublicKey.PublicExponent.Length, Key->PublicKey.PublicExponent.Buffer};
    PYM_FLAT_BUFFER p = {key->Prime1.Length, key->Prime1.Buffer};
    PYM_FLAT_BUFFER q = {key->Prime2.Length, key->Prime2.Buffer};
    NTSTATUS status = FlatBufferSubtractSmall(&p1, 1);
    if (NT_SUCCESS(status)) {
        status = FlatBufferSubtractSmall(&q1, 1);
    }
    if (NT_SUCCESS(status)) {
        status = FlatBufferMultiply(&phi, &p1, &q1);
    }
    PACCEL_FLAT_BUFFER numbers[] = {&key->PrivateExponent, &key->Exponent1, &key->Exponent2, &key->Coefficient};
    ULONG lengths[] = {k, key->Prime1.Length, key->Prime2.Length, key->Prime1.Length};
    for (ULONG i = 0; i < ARRAYSIZE(numbers) && NT_SUCCESS(status); i++) {
        status = RsaCopyNumber(numbers[i], NULL, 0);
        numbers[i]->Length = lengths[i];
    }
    PYM_FLAT_BUFFER d = {k, key->PrivateExponent.Buffer};
    PYM_FLAT_BUFFER dp = {key->Exponent1.Length, key->Exponent1.Buffer};
    PYM_FLAT_BUFFER dq = {key->Exponent2.Length, key->Exponent2.Buffer};
    PYM_FLAT_BUFFER qInv = {key->Coefficient.Length, key->Coefficient.Buffer};
    if (NT_SUCCESS(status)) {
        status = ModInverse(&e, &phi, &d);
    }
    if (NT_SUCCESS(status)) {
        status = ModExp(&d, NULL, &p1, &dp);
    }
    if (NT_SUCCESS(status)) {
        status = ModExp(&d, NULL, &q1, &dq);
    }
    if (NT_SUCCESS(status)) {
        status = ModInverse(&q, &p, &qInv);
    }
    if (!NT_SUCCESS(status)) {
        for (PACCEL_FLAT_BUFFER number : numbers) {
            RsaFreeNumber(number);
        }
    }
    return status;
}

// The scratch buffers of the derivation are wiped and given back whatever happens.
static NTSTATUS DerivePrivateValues(_Inout_ PPYM_RSA_KEY_OBJECT Key)
{
    PUCHAR p1 = ScratchAllocate();
    PUCHAR q1 = ScratchAllocate();
    PUCHAR phi = ScratchAllocate();
    NTSTATUS status = STATUS_NO_MEMORY;
    if (p1 != NULL && q1 != NULL && phi != NULL) {
        status = DeriveCrtValues(Key, p1, q1, phi);
    }
    ScratchFree(p1, Key->PrivateKey.Prime1.Length);
    ScratchFree(q1, Key->PrivateKey.Prime2.Length);
    ScratchFree(phi, Key->KeyBytes);
    return status;
}

// A full private blob's dp, dq and qInv are the ones its primes and e give: with one of them
// wrong every signature would be wrong modulo one prime only, which gives the primes away to its
// verifier. The blob's own numbers stay, d as given.
static NTSTATUS CrtValuesHold(_Inout_ PPYM_RSA_KEY_OBJECT Key)
{
    ACCEL_RSA_PRIVATE_KEY* key = &Key->PrivateKey;
    PACCEL_FLAT_BUFFER numbers[] = {&key->PrivateExponent, &key->Exponent1, &key->Exponent2, &key->Coefficient};
    ACCEL_FLAT_BUFFER given[ARRAYSIZE(numbers)];
    for (ULONG i = 0; i < ARRAYSIZE(numbers); i++) {
        given[i] = *numbers[i];
        *numbers[i] = ACCEL_FLAT_BUFFER{0, NULL};
    }
    NTSTATUS status = DerivePrivateValues(Key);
    for (ULONG i = 1; i < ARRAYSIZE(numbers) && NT_SUCCESS(status); i++) {
        if (!RtlEqualMemory(numbers[i]->Buffer, given[i].Buffer, given[i].Length)) {
            status = STATUS_INVALID_PARAMETER;
        }
    }
    for (ULONG i = 0; i < ARRAYSIZE(numbers); i++) {
        RsaFreeNumber(numbers[i]);
        *numbers[i] = given[i];
    }
    return status;
}

// n = p * q: a private key whose primes make another modulus would sign and decrypt under a key
// other than its public half.
static NTSTATUS PrimesMakeModulus(_In_ const PYM_RSA_KEY_OBJECT* Key)
{
    const ACCEL_RSA_PRIVATE_KEY* key = &Key->PrivateKey;
    ULONG k = Key->KeyBytes;
    PUCHAR block = ScratchAllocate();
    if (block == NULL) {
        return STATUS_NO_MEMORY;
    }
    PYM_FLAT_BUFFER product = {2 * k, block};
    PYM_FLAT_BUFFER p = {key->Prime1.Length, key->Prime1.Buffer};
    PYM_FLAT_BUFFER q = {key->Prime2.Length, key->Prime2.Buffer};
    NTSTATUS status = FlatBufferMultiply(&product, &p, &q);
    if (NT_SUCCESS(status) &&
        (FlatBufferLeadingZeroBytes(&product) < k || !RtlEqualMemory(block + k, Key->PublicKey.Modulus.Buffer, k))) {
        status = STATUS_INVALID_PARAMETER;
    }
    ScratchFree(block, 2 * k);
    return NT_SUCCESS(status) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// The name alone decides which fields are read: a private blob imported as a public one gives
// a public key. An exponent that runs past the blob is bad data, as the software provider
// answers it. Numbers copied before a failure stay for the key's destroy.
NTSTATUS RsaImportKeyPair(PPYM_ALG_OBJECT Algorithm, LPCWSTR BlobType, PPYM_KEY_OBJECT Key, PUCHAR Blob,
    ULONG BlobLength, ULONG Flags)
{
    UNREFERENCED_PARAMETER(Flags);
    if (Algorithm == NULL || Algorithm->Header.Magic != PYM_RSA_ALG_MAGIC) {
        return STATUS_INVALID_HANDLE;
    }
    if (Key == NULL || Blob == NULL || BlobLength == 0 || BlobType == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    PPYM_RSA_KEY_OBJECT key = RsaKey(Key);
    if (key == NULL) {
        return STATUS_INVALID_HANDLE;
    }
    BCRYPT_RSAKEY_BLOB header;
    if (BlobLength < sizeof(header)) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlCopyMemory(&header, Blob, sizeof(header));
    PYM_RSA_BLOB_KIND kind = BlobKind(BlobType);
    if ((header.Magic != BCRYPT_RSAPUBLIC_MAGIC && header.Magic != BCRYPT_RSAPRIVATE_MAGIC &&
            header.Magic != BCRYPT_RSAFULLPRIVATE_MAGIC) ||
        kind == PymRsaBlobUnknown) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!RsaIsKeySizeSupported(header.BitLength)) {
        return STATUS_NOT_SUPPORTED;
    }
    if (header.cbPublicExp > BlobLength - sizeof(header)) {
        return NTE_BAD_DATA;
    }
    PYM_RSA_FIELD fields[8];
    ULONG count = BlobFields(key, &header, kind, fields);
    if (!BlobFieldsFit(fields, count, &header, BlobLength)) {
        return STATUS_INVALID_PARAMETER;
    }
    key->Kind = PymRsaKeyPublic;
    key->KeyBytes = header.BitLength / 8;
    const UCHAR* cursor = Blob + sizeof(header);
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG i = 0; i < count && NT_SUCCESS(status); i++) {
        status = RsaCopyNumber(fields[i].Number, cursor, fields[i].Length);
        cursor += fields[i].Length;
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if ((key->PublicKey.Modulus.Buffer[0] & 0x80) == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (kind == PymRsaBlobPublic) {
        return STATUS_SUCCESS;
    }
    key->Kind = PymRsaKeyPrivateCrt;
    key->PrivateKey.Version = ACCEL_RSA_KEY_VERSION_TWO_PRIME;
    key->PrivateKey.Representation = ACCEL_RSA_REPRESENTATION_CRT;
    status = RsaCopyNumber(&key->PrivateKey.Modulus, key->PublicKey.Modulus.Buffer, key->PublicKey.Modulus.Length);
    if (NT_SUCCESS(status)) {
        status = PrimesMakeModulus(key);
    }
    if (NT_SUCCESS(status)) {
        status = kind == PymRsaBlobPrivate ? DerivePrivateValues(key) : CrtValuesHold(key);
    }
    return status;
}

// Numbers go out at their stored lengths; nothing is written when the export fails.
NTSTATUS RsaExportKey(PPYM_KEY_OBJECT Key, PPYM_KEY_OBJECT ExportKey, LPCWSTR BlobType, PUCHAR Output,
    ULONG OutputLength, PULONG ResultLength, ULONG Flags)
{
    UNREFERENCED_PARAMETER(ExportKey);
    if (Flags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    PPYM_RSA_KEY_OBJECT key = RsaKey(Key);
    if (key == NULL) {
        return STATUS_INVALID_HANDLE;
    }
    if (BlobType == NULL || ResultLength == NULL || OutputLength >= PYM_RSA_MAX_BLOB ||
        !RsaNumberPresent(&key->PublicKey.Modulus) || !RsaNumberPresent(&key->PublicKey.PublicExponent)) {
        return STATUS_INVALID_PARAMETER;
    }
    PYM_RSA_BLOB_KIND kind = wcscmp(BlobType, BCRYPT_PUBLIC_KEY_BLOB) == 0 ? PymRsaBlobPublic : BlobKind(BlobType);
    if (kind == PymRsaBlobUnknown) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((kind == PymRsaBlobFullPrivate && key->Kind != PymRsaKeyPrivateCrt) ||
        (kind == PymRsaBlobPrivate && key->Kind == PymRsaKeyPublic)) {
        return STATUS_NOT_SUPPORTED;
    }
    BOOLEAN isPrivate = kind != PymRsaBlobPublic;
    BCRYPT_RSAKEY_BLOB header = {PymRsaBlobMagics[kind], key->KeyBytes * 8, key->PublicKey.PublicExponent.Length,
        key->PublicKey.Modulus.Length, isPrivate ? key->PrivateKey.Prime1.Length : 0,
        isPrivate ? key->PrivateKey.Prime2.Length : 0};
    PYM_RSA_FIELD fields[8];
    ULONG count = BlobFields(key, &header, kind, fields);
    ULONG64 size = sizeof(header);
    for (ULONG i = 0; i < count; i++) {
        size += fields[i].Length;
    }
    if (size > MAXULONG) {
        return STATUS_INVALID_PARAMETER;
    }
    *ResultLength = (ULONG)size;
    if (Output == NULL) {
        return STATUS_SUCCESS;
    }
    if (OutputLength < size) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    RtlCopyMemory(Output, &header, sizeof(header));
    PUCHAR cursor = Output + sizeof(header);
    for (ULONG i = 0; i < count; i++) {
        // Each number fills its field, right-aligned.
        const ACCEL_FLAT_BUFFER* number = fields[i].Number;
        ULONG stored = number->Length < fields[i].Length ? number->Length : fields[i].Length;
        RtlZeroMemory(cursor, fields[i].Length - stored);
        if (stored != 0) {
            RtlCopyMemory(cursor + fields[i].Length - stored, number->Buffer + number->Length - stored, stored);
        }
        cursor += fields[i].Length;
    }
    return STATUS_SUCCESS;
}
