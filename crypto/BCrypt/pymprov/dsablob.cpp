// The DSA family's blobs and properties: CNG's DSA key blobs in and out of a key object
// (version 1 for 1024-bit keys, version 2 for longer ones), "DSAParameters" in both versions,
// and the properties of algorithm and key objects.
#include "dsa.h"

#include <wincrt.h>

#include "cryptoutil.h"

// Capacities and inputs a request may carry.
#define PYM_DSA_MAX_PROPERTY 4096
#define PYM_DSA_MAX_EXPORT 8191
#define PYM_DSA_V1_KEY_LENGTH 128
#define PYM_DSA_V1_FIELD 20

static const WCHAR PymDsaName[] = BCRYPT_DSA_ALGORITHM;

// Hands out a value under CNG's size rules: the size always, no output a size query.
static NTSTATUS CopyOut(_In_reads_bytes_(Size) const VOID* Value, _In_ ULONG Size,
    _Out_writes_bytes_opt_(Capacity) PUCHAR Output, _In_ ULONG Capacity, _Out_ PULONG ResultLength)
{
    *ResultLength = Size;
    if (Output == NULL) {
        return STATUS_SUCCESS;
    }
    if (Capacity < Size) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    RtlCopyMemory(Output, Value, Size);
    return STATUS_SUCCESS;
}

NTSTATUS DsaGetKeyBlobType(PVOID Object, ULONG Selector, PWSTR Buffer, ULONG BufferBytes, PULONG ResultLength)
{
    if (Object == NULL || ResultLength == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!DsaValidateAlgorithm(Object) && !DsaValidateKey(Object)) {
        return STATUS_INVALID_HANDLE;
    }
    static const LPCWSTR types[] = {NULL, BCRYPT_DSA_PUBLIC_BLOB, BCRYPT_DSA_PRIVATE_BLOB, BCRYPT_DSA_PARAMETERS};
    if (Selector >= ARRAYSIZE(types)) {
        return STATUS_NOT_SUPPORTED;
    }
    LPCWSTR type = Selector == 0 ? ((PPYM_OBJECT_HEADER)Object)->AlgorithmName : types[Selector];
    ULONG size = (ULONG)(wcslen(type) + 1) * sizeof(WCHAR);
    return CopyOut(type, size, (PUCHAR)Buffer, BufferBytes, ResultLength);
}

static ULONG ReadCounter(_In_reads_(4) const UCHAR* Count)
{
    return ((ULONG)Count[0] << 24) | ((ULONG)Count[1] << 16) | ((ULONG)Count[2] << 8) | Count[3];
}

static VOID WriteCounter(_In_ ULONG Counter, _Out_writes_(4) PUCHAR Count)
{
    for (ULONG i = 0; i < 4; i++) {
        Count[i] = (UCHAR)(Counter >> (24 - 8 * i));
    }
}

// The numbers from a run of fields that follow one another; FALSE when a block is missing.
typedef struct _PYM_DSA_FIELD {
    PPYM_FLAT_BUFFER Number;
    ULONG Length;
} PYM_DSA_FIELD;

static BOOLEAN TakeFields(_In_ const UCHAR* Cursor, _In_reads_(Count) const PYM_DSA_FIELD* Fields, _In_ ULONG Count)
{
    for (ULONG i = 0; i < Count; i++) {
        if (!DsaTakeNumber(Fields[i].Number, Cursor, Fields[i].Length)) {
            return FALSE;
        }
        Cursor += Fields[i].Length;
    }
    return TRUE;
}

// A version 2 seed: none, or one of at least N bits as the parameter generation makes them, in
// one block.
static BOOLEAN IsSeedLengthAllowed(_In_ ULONG SeedLength, _In_ ULONG GroupSize)
{
    return SeedLength == 0 || (SeedLength >= GroupSize && SeedLength <= PYM_SCRATCH_BLOCK_SIZE);
}

// The q a version 2 blob may hold: the key length's, or for a 2048-bit key also the 224 bits
// of the (2048, 224) pair that OpenSSL makes by default.
static BOOLEAN IsGroupSizeAllowed(_In_ ULONG KeyLength, _In_ ULONG GroupSize)
{
    return GroupSize == DsaGroupBytes(KeyLength) || (KeyLength == 256 && GroupSize == 28);
}

// 1 < Value < p - 1: where a generator and a public value lie.
static BOOLEAN InGroupRange(_In_ const PYM_FLAT_BUFFER* Value, _In_ const PYM_FLAT_BUFFER* PMinusOne)
{
    return !FlatBufferIsZero(Value) && !FlatBufferIsOne(Value) && FlatBufferCompare(Value, PMinusOne) == 1;
}

// The numbers a blob or "DSAParameters" gave, each as long as its size: p of exactly L bits, q
// of exactly N bits, g and, for a key, y in 1 < v < p - 1, and, on the accelerator, q dividing
// p - 1 and g of order q. Numbers that do not add up make keys whose signatures nobody verifies.
static NTSTATUS CheckNumbers(_In_ const PYM_DSA_KEY_OBJECT* Key)
{
    PAGED_CODE();
    if ((Key->P.Buffer[0] & 0x80) == 0 || (Key->Q.Buffer[0] & 0x80) == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    PYM_FLAT_BUFFER pMinusOne = {}, remainder = {}, power = {};
    NTSTATUS status = STATUS_NO_MEMORY;
    if (DsaTakeNumber(&pMinusOne, Key->P.Buffer, Key->P.Length) && DsaTakeNumber(&remainder, NULL, Key->Q.Length) &&
        DsaTakeNumber(&power, NULL, Key->P.Length)) {
        FlatBufferSubtractSmall(&pMinusOne, 1);
        status = STATUS_INVALID_PARAMETER;
        if (InGroupRange(&Key->G, &pMinusOne) && (!DsaNumberPresent(&Key->Y) || InGroupRange(&Key->Y, &pMinusOne))) {
            status = ModExp(&pMinusOne, NULL, &Key->Q, &remainder);
            if (NT_SUCCESS(status)) {
                status = ModExp(&Key->G, &Key->Q, &Key->P, &power);
            }
            if (NT_SUCCESS(status) && (!FlatBufferIsZero(&remainder) || !FlatBufferIsOne(&power))) {
                status = STATUS_INVALID_PARAMETER;
            }
        }
    }
    PPYM_FLAT_BUFFER scratch[] = {&pMinusOne, &remainder, &power};
    for (PPYM_FLAT_BUFFER number : scratch) {
        ScratchFree(number->Buffer, number->Length);
    }
    return status;
}

// The numbers of a blob of the key's length, taken only when the blob is exactly as long as its
// header says and its sizes are those the key length allows; then they are checked.
static NTSTATUS LoadKeyBlob(_Inout_ PPYM_DSA_KEY_OBJECT Key, _In_reads_bytes_(BlobLength) const UCHAR* Blob,
    _In_ ULONG BlobLength, _In_ BOOLEAN Private)
{
    ULONG k = Key->KeyLength, group = DsaGroupBytes(k), seedLength;
    if (group == 0) {
        return STATUS_NOT_SUPPORTED;
    }
    const UCHAR* fields;
    if (k == PYM_DSA_V1_KEY_LENGTH) {
        BCRYPT_DSA_KEY_BLOB header;
        if (BlobLength != sizeof(header) + 3 * k + (Private ? group : 0)) {
            return STATUS_INVALID_PARAMETER;
        }
        RtlCopyMemory(&header, Blob, sizeof(header));
        Key->Counter = ReadCounter(header.Count);
        seedLength = sizeof(header.Seed);
        fields = Blob + offsetof(BCRYPT_DSA_KEY_BLOB, Seed);
    } else {
        BCRYPT_DSA_KEY_BLOB_V2 header;
        if (BlobLength < sizeof(header)) {
            return STATUS_INVALID_PARAMETER;
        }
        RtlCopyMemory(&header, Blob, sizeof(header));
        group = header.cbGroupSize;
        ULONG64 needed = sizeof(header) + (ULONG64)header.cbSeedLength + group + 3 * k + (Private ? group : 0);
        if (!IsGroupSizeAllowed(k, group) || !IsSeedLengthAllowed(header.cbSeedLength, group) || BlobLength != needed) {
            return STATUS_INVALID_PARAMETER;
        }
        Key->Counter = ReadCounter(header.Count);
        seedLength = header.cbSeedLength;
        fields = Blob + sizeof(header);
    }
    DsaFreeKeyMaterial(Key);
    PYM_DSA_FIELD numbers[] = {{&Key->Seed, seedLength}, {&Key->Q, group}, {&Key->P, k}, {&Key->G, k}, {&Key->Y, k},
        {&Key->X, group}};
    return TakeFields(fields, numbers, Private ? 6 : 5) ? CheckNumbers(Key) : STATUS_NO_MEMORY;
}

// The key length is the blob's cbKey; the blob type, not the magic, tells public from private.
// Every failure leaves the key without numbers.
NTSTATUS DsaImportKeyPair(PPYM_ALG_OBJECT Algorithm, LPCWSTR BlobType, PPYM_KEY_OBJECT Key, PUCHAR Blob,
    ULONG BlobLength, ULONG Flags)
{
    if (Key != NULL && !DsaValidateKey(Key)) {
        return STATUS_INVALID_HANDLE;
    }
    PPYM_DSA_KEY_OBJECT key = (PPYM_DSA_KEY_OBJECT)Key;
    NTSTATUS status = STATUS_INVALID_PARAMETER;
    BOOLEAN isPrivate = BlobType != NULL && wcscmp(BlobType, BCRYPT_DSA_PRIVATE_BLOB) == 0;
    if (Algorithm != NULL && !DsaValidateAlgorithm(Algorithm)) {
        status = STATUS_INVALID_HANDLE;
    } else if (Algorithm != NULL && key != NULL && BlobType != NULL && Blob != NULL && BlobLength >= 8 &&
               (isPrivate || wcscmp(BlobType, BCRYPT_DSA_PUBLIC_BLOB) == 0)) {
        RtlCopyMemory(&key->KeyLength, Blob + offsetof(BCRYPT_DSA_KEY_BLOB, cbKey), sizeof(ULONG));
        status = LoadKeyBlob(key, Blob, BlobLength, isPrivate);
    }
    if (status != STATUS_SUCCESS && key != NULL) {
        DsaFreeKeyMaterial(key);
    }
    return status;
}

// Right-aligned in a field of Length bytes that the caller zeroed; a longer number keeps its
// last Length bytes.
static PUCHAR PutField(_Out_writes_bytes_(Length) PUCHAR Field, _In_ ULONG Length, _In_ const PYM_FLAT_BUFFER* Number)
{
    ULONG take = Number->Length < Length ? Number->Length : Length;
    RtlCopyMemory(Field + Length - take, Number->Buffer + Number->Length - take, take);
    return Field + Length;
}

NTSTATUS DsaExportKey(PPYM_KEY_OBJECT Key, PPYM_KEY_OBJECT ExportKey, LPCWSTR BlobType, PUCHAR Output,
    ULONG OutputLength, PULONG ResultLength, ULONG Flags)
{
    if (Key != NULL && !DsaValidateKey(Key)) {
        return STATUS_INVALID_HANDLE;
    }
    PPYM_DSA_KEY_OBJECT key = (PPYM_DSA_KEY_OBJECT)Key;
    if (key == NULL || BlobType == NULL || ResultLength == NULL || Flags != 0 || !DsaNumberPresent(&key->Q) ||
        !DsaNumberPresent(&key->Y) || OutputLength > PYM_DSA_MAX_EXPORT) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!DsaIsKeyLengthSupported(key->KeyLength)) {
        return STATUS_NOT_SUPPORTED;
    }
    BOOLEAN isPrivate = wcscmp(BlobType, BCRYPT_DSA_PRIVATE_BLOB) == 0;
    if (!isPrivate && wcscmp(BlobType, BCRYPT_DSA_PUBLIC_BLOB) != 0) {
        return STATUS_NOT_SUPPORTED;
    }
    if (isPrivate && !DsaNumberPresent(&key->X)) {
        return STATUS_INVALID_PARAMETER;
    }
    BOOLEAN versionOne = key->KeyLength == PYM_DSA_V1_KEY_LENGTH;
    ULONG64 size = (ULONG64)key->P.Length + key->G.Length + key->Y.Length + (isPrivate ? key->X.Length : 0) +
                   (versionOne ? sizeof(BCRYPT_DSA_KEY_BLOB)
                               : sizeof(BCRYPT_DSA_KEY_BLOB_V2) + (ULONG64)key->Seed.Length + key->Q.Length);
    if (size > PYM_DSA_MAX_EXPORT) {
        return STATUS_INVALID_PARAMETER;
    }
    *ResultLength = (ULONG)size;
    if (Output == NULL) {
        return STATUS_SUCCESS;
    }
    if (OutputLength < size) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    RtlZeroMemory(Output, OutputLength);
    PUCHAR cursor;
    if (versionOne) {
        BCRYPT_DSA_KEY_BLOB header = {isPrivate ? BCRYPT_DSA_PRIVATE_MAGIC : BCRYPT_DSA_PUBLIC_MAGIC, key->KeyLength};
        WriteCounter(key->Counter, header.Count);
        RtlCopyMemory(header.Seed, key->Seed.Buffer, key->Seed.Length < sizeof(header.Seed) ? key->Seed.Length : sizeof(header.Seed));
        RtlCopyMemory(header.q, key->Q.Buffer, key->Q.Length < sizeof(header.q) ? key->Q.Length : sizeof(header.q));
        RtlCopyMemory(Output, &header, sizeof(header));
        cursor = Output + sizeof(header);
    } else {
        BCRYPT_DSA_KEY_BLOB_V2 header = {isPrivate ? BCRYPT_DSA_PRIVATE_MAGIC_V2 : BCRYPT_DSA_PUBLIC_MAGIC_V2,
            key->KeyLength, DSA_HASH_ALGORITHM_SHA256, DSA_FIPS186_3, key->Seed.Length, key->Q.Length, {}};
        WriteCounter(key->Counter, header.Count);
        RtlCopyMemory(Output, &header, sizeof(header));
        cursor = PutField(Output + sizeof(header), key->Seed.Length, &key->Seed);
        cursor = PutField(cursor, key->Q.Length, &key->Q);
    }
    const PYM_FLAT_BUFFER* numbers[] = {&key->P, &key->G, &key->Y};
    for (const PYM_FLAT_BUFFER* number : numbers) {
        cursor = PutField(cursor, number->Length, number);
    }
    if (isPrivate) {
        PutField(cursor, key->X.Length, &key->X);
    }
    return STATUS_SUCCESS;
}

// ---- Properties ----

static NTSTATUS DsaGetAlgorithmProperty(_In_ LPCWSTR Property, _Out_writes_bytes_opt_(Capacity) PUCHAR Output,
    _In_ ULONG Capacity, _Out_ PULONG ResultLength)
{
    if (wcscmp(Property, BCRYPT_ALGORITHM_NAME) == 0) {
        return CopyOut(PymDsaName, sizeof(PymDsaName), Output, Capacity, ResultLength);
    }
    if (wcscmp(Property, BCRYPT_KEY_LENGTHS) == 0) {
        BCRYPT_KEY_LENGTHS_STRUCT lengths = {1024, 3072, 1024};
        return CopyOut(&lengths, sizeof(lengths), Output, Capacity, ResultLength);
    }
    return STATUS_NOT_IMPLEMENTED;
}

static NTSTATUS DsaGetKeyProperty(_In_ const PYM_DSA_KEY_OBJECT* Key, _In_ LPCWSTR Property,
    _Out_writes_bytes_opt_(Capacity) PUCHAR Output, _In_ ULONG Capacity, _Out_ PULONG ResultLength)
{
    if (wcscmp(Property, BCRYPT_ALGORITHM_NAME) == 0) {
        return CopyOut(PymDsaName, sizeof(PymDsaName), Output, Capacity, ResultLength);
    }
    ULONG value;
    if (wcscmp(Property, BCRYPT_KEY_LENGTH) == 0 || wcscmp(Property, BCRYPT_KEY_STRENGTH) == 0) {
        value = Key->KeyLength * 8;
    } else if (wcscmp(Property, BCRYPT_SIGNATURE_LENGTH) == 0) {
        if (!DsaIsKeyLengthSupported(Key->KeyLength)) {
            return STATUS_NOT_SUPPORTED;
        }
        value = Key->KeyLength == PYM_DSA_V1_KEY_LENGTH ? 40 : 64;
    } else {
        return STATUS_NOT_IMPLEMENTED;
    }
    return CopyOut(&value, sizeof(value), Output, Capacity, ResultLength);
}

NTSTATUS DsaGetProperty(PVOID Object, LPCWSTR Property, PUCHAR Output, ULONG OutputLength, PULONG ResultLength,
    ULONG Flags)
{
    if (Object == NULL || Property == NULL || ResultLength == NULL || OutputLength > PYM_DSA_MAX_PROPERTY) {
        return STATUS_INVALID_PARAMETER;
    }
    BOOLEAN isKey = DsaValidateKey(Object);
    if (!isKey && !DsaValidateAlgorithm(Object)) {
        return STATUS_INVALID_HANDLE;
    }
    if (Property[0] == u'\0') {
        return STATUS_INVALID_PARAMETER;
    }
    return isKey ? DsaGetKeyProperty((PPYM_DSA_KEY_OBJECT)Object, Property, Output, OutputLength, ResultLength)
                 : DsaGetAlgorithmProperty(Property, Output, OutputLength, ResultLength);
}

// "DSAParameters": p, q, g, the seed and the counter; x and y are left for the finalization. A
// record is taken only when it is exactly as long as its header says, its sizes are those its
// key length allows and its numbers pass the check; one refused leaves the key as it was.
static NTSTATUS SetParameters(_Inout_ PPYM_DSA_KEY_OBJECT Key, _In_reads_bytes_(InputLength) const UCHAR* Input,
    _In_ ULONG InputLength)
{
    BCRYPT_DSA_PARAMETER_HEADER header;
    if (InputLength < sizeof(header)) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlCopyMemory(&header, Input, sizeof(header));
    ULONG k = header.cbKeyLength, group = DsaGroupBytes(k), seedLength;
    if (group == 0) {
        return STATUS_NOT_SUPPORTED;
    }
    PYM_DSA_KEY_OBJECT given = {};
    const UCHAR* fields;
    if (header.dwMagic == BCRYPT_DSA_PARAMETERS_MAGIC) {
        // Version 1 holds a 20-byte q: a 1024-bit key's.
        if (k != PYM_DSA_V1_KEY_LENGTH || InputLength != sizeof(header) + 2 * k || header.cbLength != InputLength) {
            return STATUS_INVALID_PARAMETER;
        }
        given.Counter = ReadCounter(header.Count);
        seedLength = sizeof(header.Seed);
        fields = Input + offsetof(BCRYPT_DSA_PARAMETER_HEADER, Seed);
    } else if (header.dwMagic == BCRYPT_DSA_PARAMETERS_MAGIC_V2) {
        // A 1024-bit key travels in version-1 blobs, the twin's among them, whose seed and q hold
        // 20 bytes: its parameters come in version 1 too, as the twin takes them.
        if (k == PYM_DSA_V1_KEY_LENGTH) {
            return STATUS_INVALID_PARAMETER;
        }
        BCRYPT_DSA_PARAMETER_HEADER_V2 v2;
        RtlCopyMemory(&v2, Input, sizeof(v2));
        ULONG64 needed = sizeof(v2) + (ULONG64)v2.cbSeedLength + group + 2 * k;
        if (v2.cbGroupSize != group || !IsSeedLengthAllowed(v2.cbSeedLength, group) || InputLength != needed ||
            v2.cbLength != InputLength) {
            return STATUS_INVALID_PARAMETER;
        }
        given.Counter = ReadCounter(v2.Count);
        seedLength = v2.cbSeedLength;
        fields = Input + sizeof(v2);
    } else {
        return STATUS_NOT_IMPLEMENTED;
    }
    PYM_DSA_FIELD numbers[] = {{&given.Seed, seedLength}, {&given.Q, group}, {&given.P, k}, {&given.G, k}};
    NTSTATUS status = TakeFields(fields, numbers, ARRAYSIZE(numbers)) ? CheckNumbers(&given) : STATUS_NO_MEMORY;
    if (!NT_SUCCESS(status)) {
        DsaFreeKeyMaterial(&given);
        return status;
    }
    DsaFreeKeyMaterial(Key);
    Key->Seed = given.Seed;
    Key->Q = given.Q;
    Key->P = given.P;
    Key->G = given.G;
    Key->Counter = given.Counter;
    Key->KeyLength = k;
    return STATUS_SUCCESS;
}

NTSTATUS DsaSetProperty(PVOID Object, LPCWSTR Property, PUCHAR Input, ULONG InputLength, ULONG Flags)
{
    if (Object == NULL || Property == NULL || Flags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Input == NULL) {
        return STATUS_SUCCESS;
    }
    if (InputLength == 0 || InputLength > PYM_DSA_MAX_PROPERTY) {
        return STATUS_INVALID_PARAMETER;
    }
    BOOLEAN isKey = DsaValidateKey(Object);
    if (!isKey && !DsaValidateAlgorithm(Object)) {
        return STATUS_INVALID_HANDLE;
    }
    if (Property[0] == u'\0') {
        return STATUS_INVALID_PARAMETER;
    }
    PPYM_DSA_KEY_OBJECT key = (PPYM_DSA_KEY_OBJECT)Object;
    if (isKey && wcscmp(Property, BCRYPT_KEY_LENGTH) == 0) {
        if (InputLength >= sizeof(ULONG)) {
            ULONG bits;
            RtlCopyMemory(&bits, Input, sizeof(bits));
            key->KeyLength = bits / 8;
            DsaFreeKeyMaterial(key);
        }
        return STATUS_SUCCESS;
    }
    if (isKey && wcscmp(Property, BCRYPT_DSA_PARAMETERS) == 0) {
        return SetParameters(key, Input, InputLength);
    }
    return STATUS_NOT_IMPLEMENTED;
}
