// The RSA family: one operation table under "RSA" and "RSA_SIGN", algorithm and key objects,
// properties, and encryption, decryption, signing and verification with the modular
// exponentiation on the accelerator (entry 15 public, entry 16 private in CRT form).
#include "rsa.h"

#include <accellib.h>
#include <wincrt.h>

#include "cryptoutil.h"

// Lengths of hashes a signature may carry: MD5, SHA-1, SHA-256, MD5 and SHA-1 of TLS 1.0 and
// 1.1, SHA-384, SHA-512.
static const ULONG PymRsaHashLengths[] = {16, 20, 32, 36, 48, 64};

// Upper bound on the buffer length a caller may state when getting or setting a property, not the
// size of a value; a longer one is refused with STATUS_INVALID_PARAMETER.
#define PYM_RSA_MAX_PROPERTY 4096
// In bytes. The largest signature, from an 8192-bit key, takes 1024, so this only bounds the
// OutputLength that RsaSignHash accepts.
#define PYM_RSA_MAX_SIGNATURE_CAPACITY 4096
#define PYM_RSA_PADDING_SCHEMES                                                                                        \
    (BCRYPT_SUPPORTED_PAD_PKCS1_ENC | BCRYPT_SUPPORTED_PAD_PKCS1_SIG | BCRYPT_SUPPORTED_PAD_OAEP |                     \
        BCRYPT_SUPPORTED_PAD_PSS)

// Callers that hold a length in bytes pass KeyBytes * 8, so 256, 384, 512 and 1024 bytes pass. A
// key whose length was never set gives 0 and is refused here. A larger size added to this list
// must still fit one scratch block, since the operations put k bytes in each.
BOOLEAN RsaIsKeySizeSupported(ULONG Bits)
{
    return Bits == 2048 || Bits == 3072 || Bits == 4096 || Bits == 8192;
}

// Object may be NULL, but any other pointer must lead to a readable object header, because the
// magic is read straight from it.
static BOOLEAN HasMagic(_In_opt_ PVOID Object, _In_ ULONG Magic)
{
    return Object != NULL && ((PPYM_OBJECT_HEADER)Object)->Magic == Magic;
}

static BOOLEAN RsaValidateAlgorithm(PVOID Object)
{
    return HasMagic(Object, PYM_RSA_ALG_MAGIC);
}

static BOOLEAN RsaValidateKey(PVOID Object)
{
    return HasMagic(Object, PYM_RSA_KEY_MAGIC);
}

// The operations take a generic key pointer and come through here first, so a NULL or an object
// with another magic turns into NULL before any RSA field is read.
PPYM_RSA_KEY_OBJECT RsaKey(PVOID Object)
{
    return RsaValidateKey(Object) ? (PPYM_RSA_KEY_OBJECT)Object : NULL;
}

BOOLEAN RsaNumberPresent(const ACCEL_FLAT_BUFFER* Number)
{
    return Number->Buffer != NULL && Number->Length != 0;
}

// Number is overwritten, not freed, so a block it already holds must be given back first. On
// failure Number is left as it was. With Length 0 a block is still taken: RsaNumberPresent then
// says FALSE, yet the block has to be returned through RsaFreeNumber.
NTSTATUS RsaCopyNumber(PACCEL_FLAT_BUFFER Number, const UCHAR* Bytes, ULONG Length)
{
    if (Length > PYM_SCRATCH_BLOCK_SIZE) {
        return STATUS_INVALID_PARAMETER;
    }
    PUCHAR block = ScratchAllocate();
    if (block == NULL) {
        return STATUS_NO_MEMORY;
    }
    // With Length 0, Bytes is not touched and may be NULL.
    if (Length != 0) {
        RtlCopyMemory(block, Bytes, Length);
    }
    *Number = ACCEL_FLAT_BUFFER{Length, block};
    return STATUS_SUCCESS;
}

// The length is stored before any check, so a caller with a short buffer learns the size it needs:
// 256 bytes of data and an output of 128 give STATUS_BUFFER_TOO_SMALL with *ResultLength at 256,
// and nothing is copied.
NTSTATUS RsaCopyOut(const UCHAR* Data, ULONG Length, PUCHAR Output, ULONG OutputLength, PULONG ResultLength)
{
    *ResultLength = Length;
    if (Output == NULL) {
        return STATUS_SUCCESS;
    }
    if (OutputLength < Length) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    RtlCopyMemory(Output, Data, Length);
    return STATUS_SUCCESS;
}

// Emptying the number afterwards makes a second call harmless: it passes NULL and 0 instead of a
// block already returned. RsaFreeKeyNumbers calls this for missing numbers as well, so ScratchFree
// has to accept NULL.
VOID RsaFreeNumber(PACCEL_FLAT_BUFFER Number)
{
    ScratchFree(Number->Buffer, Number->Length);
    *Number = ACCEL_FLAT_BUFFER{0, NULL};
}

static PPYM_ALG_OBJECT RsaCreateAlgorithmObject(ULONG OpenFlags)
{
    // Paged memory must not be touched at dispatch level, so an algorithm opened for it needs a
    // nonpaged object.
    POOL_TYPE pool = (OpenFlags & BCRYPT_PROV_DISPATCH) != 0 ? NonPagedPoolNx : PagedPool;
    PPYM_RSA_ALG_OBJECT algorithm = (PPYM_RSA_ALG_OBJECT)PoolAllocateZeroed(sizeof(PYM_RSA_ALG_OBJECT), pool);
    if (algorithm == NULL) {
        return NULL;
    }
    algorithm->Algorithm.Header.Magic = PYM_RSA_ALG_MAGIC;
    // The zeroed allocation leaves KeyLength and KeyLengthSet at 0 until RsaSetProperty fills
    // them. The returned member is the first of the structure, which is why the other functions
    // can cast it back to PPYM_RSA_ALG_OBJECT.
    return &algorithm->Algorithm;
}

static NTSTATUS RsaOpenAlgorithm(PPYM_ALG_OBJECT Algorithm, LPCWSTR AlgorithmName, ULONG Flags)
{
    UNREFERENCED_PARAMETER(AlgorithmName);
    // Flags must be 0 or contain BCRYPT_PROV_DISPATCH; other bits are refused when they come
    // without it.
    if (Algorithm == NULL || (Flags != 0 && (Flags & BCRYPT_PROV_DISPATCH) == 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    Algorithm->Header.Magic = PYM_RSA_ALG_MAGIC;
    // An algorithm opened for dispatch level never uses the accelerator.
    Algorithm->Header.SoftwareOnly = Flags & BCRYPT_PROV_DISPATCH;
    Algorithm->Header.NoAccelerator = Flags & BCRYPT_PROV_DISPATCH;
    return STATUS_SUCCESS;
}

// The algorithm object holds plain values and no blocks, so there is nothing to release; the
// object's own memory is not freed here.
static NTSTATUS RsaCloseAlgorithm(PPYM_ALG_OBJECT Algorithm, ULONG Flags)
{
    UNREFERENCED_PARAMETER(Algorithm);
    UNREFERENCED_PARAMETER(Flags);
    return STATUS_SUCCESS;
}

// KeyLength is in bits and is not checked here; generation and finalization refuse an unsupported
// one. Zeroing the object makes Kind PymRsaKeyEmpty and every number missing, the state
// RsaFinalizeKeyPair insists on.
static PPYM_KEY_OBJECT RsaCreateKeyObject(PPYM_ALG_OBJECT Algorithm, ULONG KeyLength)
{
    if (Algorithm == NULL) {
        return NULL;
    }
    PPYM_RSA_KEY_OBJECT key = (PPYM_RSA_KEY_OBJECT)PoolAllocateZeroed(sizeof(PYM_RSA_KEY_OBJECT), NonPagedPoolNx);
    if (key == NULL) {
        return NULL;
    }
    key->Key.Header.Magic = PYM_RSA_KEY_MAGIC;
    key->KeyBytes = KeyLength / 8;
    // Both settings are copied from the algorithm once, at creation, so a later change to the
    // algorithm object does not reach existing keys.
    key->Key.Header.SoftwareOnly = PymIsSoftwareOnly(&Algorithm->Header);
    key->Key.Header.NoAccelerator = Algorithm->Header.NoAccelerator;
    return &key->Key;
}

// The modulus appears in both records and is freed twice over, so each record must own a separate
// block for it. Kind is left alone; a caller that keeps the key has to reset it, as RsaDestroyKey
// does.
VOID RsaFreeKeyNumbers(PPYM_RSA_KEY_OBJECT Key)
{
    PACCEL_FLAT_BUFFER numbers[] = {&Key->PublicKey.Modulus, &Key->PublicKey.PublicExponent, &Key->PrivateKey.Modulus,
        &Key->PrivateKey.PrivateExponent, &Key->PrivateKey.Prime1, &Key->PrivateKey.Prime2,
        &Key->PrivateKey.Exponent1, &Key->PrivateKey.Exponent2, &Key->PrivateKey.Coefficient};
    for (PACCEL_FLAT_BUFFER number : numbers) {
        RsaFreeNumber(number);
    }
}

// Every number the key holds, whatever its kind, so that a half-made key lets go of all it took.
static NTSTATUS RsaDestroyKey(PPYM_KEY_OBJECT Key)
{
    PPYM_RSA_KEY_OBJECT key = RsaKey(Key);
    if (key == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    RsaFreeKeyNumbers(key);
    // Only the contents go: the object's memory, its magic and KeyBytes stay. Kind must follow the
    // numbers, or the key would still claim to be a private one.
    key->Kind = PymRsaKeyEmpty;
    return STATUS_SUCCESS;
}

// Nothing is generated yet. This step only records the length, and RsaFinalizeKeyPair makes the
// numbers, which leaves room for RsaSetProperty to choose another length in between.
static NTSTATUS RsaGenerateKeyPair(PPYM_ALG_OBJECT Algorithm, PPYM_KEY_OBJECT Key, ULONG KeyLength, ULONG Flags)
{
    if (Algorithm == NULL || Key == NULL || KeyLength == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    PPYM_RSA_KEY_OBJECT key = RsaKey(Key);
    // The magic has to be checked before the cast below reads KeyLengthSet, a field that lies
    // beyond the common algorithm object.
    if (!RsaValidateAlgorithm(Algorithm) || key == NULL) {
        return STATUS_INVALID_HANDLE;
    }
    if (Flags != 0 && ((PPYM_RSA_ALG_OBJECT)Algorithm)->KeyLengthSet != 1) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!RsaIsKeySizeSupported(KeyLength)) {
        return STATUS_NOT_SUPPORTED;
    }
    key->KeyBytes = KeyLength / 8;
    return STATUS_SUCCESS;
}

// A new key pair of the length set, generated on the accelerator into a key that holds nothing yet.
static NTSTATUS RsaFinalizeKeyPair(PPYM_KEY_OBJECT Key, ULONG Flags)
{
    PAGED_CODE();

    if (Flags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    PPYM_RSA_KEY_OBJECT key = RsaKey(Key);
    if (key == NULL) {
        return STATUS_INVALID_HANDLE;
    }
    // The length is checked again because RsaCreateKeyObject stores whatever it was given.
    if (!RsaIsKeySizeSupported(key->KeyBytes * 8)) {
        return STATUS_NOT_SUPPORTED;
    }
    // Numbers already there would be lost under the new ones.
    if (key->Kind != PymRsaKeyEmpty || RsaNumberPresent(&key->PublicKey.Modulus)) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = RsaKeyGenGenerateKeyPair(key, key->KeyBytes * 8);
    if (status == STATUS_SUCCESS) {
        // Kind is set last, and only on success. PrivateKeyPresent looks at it, so decryption and
        // signing stay closed until all numbers exist, and a failed generation leaves an empty key
        // that can be finalized again.
        key->Kind = PymRsaKeyPrivateCrt;
    }
    return status;
}

// ---- Properties ----

// A property's value: its bytes and size, or STATUS_NOT_SUPPORTED for a name the family
// does not answer on this kind of object.
static NTSTATUS PropertyValue(_In_ PVOID Object, _In_ BOOLEAN IsAlgorithm, _In_ LPCWSTR Property,
    _Out_ PULONG Dword, _Out_ const VOID** Data, _Out_ PULONG Size)
{
    // Static, because the caller copies from it after this function has returned. Its size counts
    // the terminating null: "RSA" is 4 characters, 8 bytes. An algorithm opened as "RSA_SIGN"
    // answers with the same name.
    static const WCHAR algorithmName[] = BCRYPT_RSA_ALGORITHM;
    // Both pointers view the same object and only the one matching IsAlgorithm is valid, so each
    // branch must choose by that flag before it reads a field.
    PPYM_RSA_ALG_OBJECT algorithm = (PPYM_RSA_ALG_OBJECT)Object;
    PPYM_RSA_KEY_OBJECT key = (PPYM_RSA_KEY_OBJECT)Object;
    *Data = Dword;
    *Size = sizeof(ULONG);
    // Data and Size already describe the ULONG in Dword, so only the name has to replace them. An
    // algorithm set to 3072 bits answers a signature length of 384 and a strength of 3072; before
    // "KeyLength" is set, both are 0.
    if (wcscmp(Property, BCRYPT_ALGORITHM_NAME) == 0) {
        *Data = algorithmName;
        *Size = sizeof(algorithmName);
    } else if (wcscmp(Property, BCRYPT_PADDING_SCHEMES) == 0) {
        *Dword = PYM_RSA_PADDING_SCHEMES;
    } else if (wcscmp(Property, BCRYPT_BLOCK_LENGTH) == 0 && !IsAlgorithm) {
        *Dword = key->KeyBytes;
    } else if (wcscmp(Property, BCRYPT_SIGNATURE_LENGTH) == 0) {
        *Dword = IsAlgorithm ? algorithm->KeyLength / 8 : key->KeyBytes;
    } else if (wcscmp(Property, BCRYPT_KEY_STRENGTH) == 0) {
        *Dword = IsAlgorithm ? algorithm->KeyLength : key->KeyBytes * 8;
    } else {
        return STATUS_NOT_SUPPORTED;
    }
    return STATUS_SUCCESS;
}

static NTSTATUS RsaGetProperty(PVOID Object, LPCWSTR Property, PUCHAR Output, ULONG OutputLength,
    PULONG ResultLength, ULONG Flags)
{
    if (Flags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    BOOLEAN isAlgorithm = RsaValidateAlgorithm(Object);
    if (!isAlgorithm && !RsaValidateKey(Object)) {
        return STATUS_INVALID_HANDLE;
    }
    if (ResultLength == NULL || Property == NULL || OutputLength > PYM_RSA_MAX_PROPERTY) {
        return STATUS_INVALID_PARAMETER;
    }
    // The returned data may point at this variable, so it has to live until RsaCopyOut has copied
    // the value.
    ULONG dword;
    const VOID* data;
    ULONG size;
    NTSTATUS status = PropertyValue(Object, isAlgorithm, Property, &dword, &data, &size);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return RsaCopyOut((const UCHAR*)data, size, Output, OutputLength, ResultLength);
}

// The value is a key length in bits: "KeyLength" sets the algorithm object's, and a key's
// length may change until the key is finalized.
static NTSTATUS RsaSetProperty(PVOID Object, LPCWSTR Property, PUCHAR Input, ULONG InputLength, ULONG Flags)
{
    if (Flags != 0 || Object == NULL || Property == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    BOOLEAN isAlgorithm = RsaValidateAlgorithm(Object);
    if (!isAlgorithm && !RsaValidateKey(Object)) {
        return STATUS_INVALID_HANDLE;
    }
    // A longer input is accepted, but only its first four bytes are read.
    if (Input == NULL || InputLength < sizeof(ULONG) || InputLength > PYM_RSA_MAX_PROPERTY) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG bits;
    // Copied rather than read through a cast, since a byte buffer need not be aligned for a ULONG.
    RtlCopyMemory(&bits, Input, sizeof(bits));
    BOOLEAN keyLength = wcscmp(Property, BCRYPT_KEY_LENGTH) == 0;
    BOOLEAN keyStrength = wcscmp(Property, BCRYPT_KEY_STRENGTH) == 0;
    // A key takes its length under either name, an algorithm only under "KeyLength". An unknown
    // name and an unsupported size give the same status.
    if ((!keyLength && !keyStrength) || (isAlgorithm && !keyLength) || !RsaIsKeySizeSupported(bits)) {
        return STATUS_NOT_SUPPORTED;
    }
    if (isAlgorithm) {
        PPYM_RSA_ALG_OBJECT algorithm = (PPYM_RSA_ALG_OBJECT)Object;
        algorithm->KeyLength = bits;
        algorithm->KeyLengthSet = 1;
    } else {
        ((PPYM_RSA_KEY_OBJECT)Object)->KeyBytes = bits / 8;
    }
    return STATUS_SUCCESS;
}

// ---- Operations ----

typedef INT (*PYM_RSA_WRAPPER)(PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID Tag,
    PVOID OperationData, PVOID Output);

// One synchronous call on the least-loaded instance, no retry; the result block is k bytes.
static NTSTATUS CallAccelerator(_In_ PYM_RSA_WRAPPER Wrapper, _In_ PVOID OperationData, _In_ ULONG KeyBytes,
    _Out_writes_bytes_(KeyBytes) PUCHAR Result)
{
    // Clearing the block first keeps a failed call from leaving bytes of the block's earlier use
    // in the result.
    RtlZeroMemory(Result, KeyBytes);
    ACCEL_FLAT_BUFFER output = {KeyBytes, Result};
    // The output descriptor and the callers' operation records are locals, so this call must stay
    // synchronous: with a completion after return, they would be gone while still in use.
    return AcceleratorStatusToNtStatus(Wrapper(GetAcceleratorInstance(), NULL, NULL, OperationData, &output));
}

// Kind is not consulted, so a private key with its public record filled can encrypt and verify
// too.
static BOOLEAN PublicKeyPresent(_In_ const PYM_RSA_KEY_OBJECT* Key)
{
    return RsaNumberPresent(&Key->PublicKey.PublicExponent) && RsaNumberPresent(&Key->PublicKey.Modulus);
}

// EM, encoded from the input by the flags.
static NTSTATUS EncodeForEncryption(_In_ PPYM_RSA_KEY_OBJECT Key, _In_reads_bytes_(InputLength) PUCHAR Input,
    _In_ ULONG InputLength, _In_opt_ PVOID PaddingInfo, _In_ ULONG Flags, _Out_ PUCHAR Em)
{
    ULONG k = Key->KeyBytes;
    RtlZeroMemory(Em, k);
    ULONG written;
    switch (Flags) {
    case 0:
    case BCRYPT_PAD_NONE:
        // Without padding the input is the whole block: for a 2048-bit key exactly 256 bytes, and
        // 255 are refused rather than filled up.
        if (InputLength != k) {
            return STATUS_INVALID_PARAMETER;
        }
        RtlCopyMemory(Em, Input, k);
        return STATUS_SUCCESS;
    case BCRYPT_PAD_PKCS1:
        return RsaPkcs1EncryptEncode(k, Input, InputLength, Em);
    // RsaEncrypt lets only BCRYPT_PAD_OAEP get this far. A new flag admitted there needs its own
    // case here, or it would be encoded as OAEP.
    default:
        return RsaOaepEncode(Key, (const BCRYPT_OAEP_PADDING_INFO*)PaddingInfo, Input, InputLength, Em, k, &written);
    }
}

// An input longer than the key's block is refused, never cut to the block's length.
NTSTATUS RsaEncrypt(PPYM_KEY_OBJECT Key, PUCHAR Input, ULONG InputLength, PVOID PaddingInfo, PUCHAR Iv, ULONG IvLength,
    PUCHAR Output, ULONG OutputLength, PULONG ResultLength, ULONG Flags)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Iv);
    UNREFERENCED_PARAMETER(IvLength);
    PPYM_RSA_KEY_OBJECT key = RsaKey(Key);
    if (key == NULL) {
        return STATUS_INVALID_HANDLE;
    }
    if (!RsaIsKeySizeSupported(key->KeyBytes * 8)) {
        return STATUS_NOT_SUPPORTED;
    }
    // Flags must equal one of the listed values, so combinations are refused. These checks come
    // before the size query, which therefore also needs an Input pointer and a present public key.
    if (ResultLength == NULL || Input == NULL || !PublicKeyPresent(key) ||
        (Flags != 0 && Flags != BCRYPT_PAD_NONE && Flags != BCRYPT_PAD_PKCS1 && Flags != BCRYPT_PAD_OAEP)) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG k = key->KeyBytes;
    if (Output == NULL) {
        *ResultLength = k;
        return STATUS_SUCCESS;
    }
    if (OutputLength < k) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (InputLength > k) {
        return STATUS_INVALID_PARAMETER;
    }
    PUCHAR em = ScratchAllocate();
    PUCHAR result = ScratchAllocate();
    // Preset for the case that either block is missing; both frees below run on every path from
    // here, including with a NULL block.
    NTSTATUS status = STATUS_NO_MEMORY;
    if (em != NULL && result != NULL) {
        status = EncodeForEncryption(key, Input, InputLength, PaddingInfo, Flags, em);
    }
    if (NT_SUCCESS(status)) {
        ACCEL_RSA_ENCRYPT_OP operation = {&key->PublicKey, {k, em}};
        status = CallAccelerator(AcceleratorRsaEncrypt, &operation, k, result);
    }
    if (NT_SUCCESS(status)) {
        // The accelerator writes to a scratch block and the caller's buffer is filled only after
        // success, so a failed encryption leaves Output untouched.
        RtlCopyMemory(Output, result, k);
        *ResultLength = k;
    }
    // This block holds the encoded plaintext, so its full k bytes are named when it is given back.
    ScratchFree(em, k);
    ScratchFree(result, k);
    return status;
}

// All seven numbers are required, the full private exponent as well as the five CRT values. A key
// of public kind fails on Kind alone.
static BOOLEAN PrivateKeyPresent(_In_ const PYM_RSA_KEY_OBJECT* Key)
{
    const ACCEL_RSA_PRIVATE_KEY* p = &Key->PrivateKey;
    return Key->Kind == PymRsaKeyPrivateCrt && RsaNumberPresent(&p->PrivateExponent) && RsaNumberPresent(&p->Modulus) &&
           RsaNumberPresent(&p->Prime1) && RsaNumberPresent(&p->Prime2) && RsaNumberPresent(&p->Exponent1) &&
           RsaNumberPresent(&p->Exponent2) && RsaNumberPresent(&p->Coefficient);
}

// The message of the private-key operation's k-byte result, by the flags.
static NTSTATUS DecodeDecrypted(_In_ PPYM_RSA_KEY_OBJECT Key, _In_reads_bytes_(Key->KeyBytes) PUCHAR Em,
    _In_opt_ PVOID PaddingInfo, _Out_writes_bytes_opt_(OutputLength) PUCHAR Output, _In_ ULONG OutputLength,
    _Out_ PULONG ResultLength, _In_ ULONG Flags)
{
    ULONG k = Key->KeyBytes;
    switch (Flags) {
    case 0:
    case BCRYPT_PAD_NONE:
        return RsaCopyOut(Em, k, Output, OutputLength, ResultLength);
    // The optional-OID flag concerns signatures; for decryption it decodes exactly like plain PKCS
    // #1.
    case BCRYPT_PAD_PKCS1:
    case BCRYPT_PAD_PKCS1_OPTIONAL_HASH_OID:
        return RsaPkcs1EncryptDecode(Em, k, Output, OutputLength, ResultLength);
    case BCRYPT_PAD_OAEP:
        return RsaOaepDecode(Key, (const BCRYPT_OAEP_PADDING_INFO*)PaddingInfo, Em, k, Output, OutputLength,
            ResultLength);
    default:
        return STATUS_NOT_SUPPORTED;
    }
}

// A size query runs the private-key operation too: the message's length is known only once
// it is decoded.
NTSTATUS RsaDecrypt(PPYM_KEY_OBJECT Key, PUCHAR Input, ULONG InputLength, PVOID PaddingInfo, PUCHAR Iv, ULONG IvLength,
    PUCHAR Output, ULONG OutputLength, PULONG ResultLength, ULONG Flags)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Iv);
    UNREFERENCED_PARAMETER(IvLength);
    PPYM_RSA_KEY_OBJECT key = RsaKey(Key);
    if (key == NULL) {
        return STATUS_INVALID_HANDLE;
    }
    ULONG k = key->KeyBytes;
    // The ciphertext must be exactly k bytes, leading zeros included. The public numbers are
    // required next to the private ones, and OAEP cannot go without its padding information.
    if (ResultLength == NULL || Input == NULL || InputLength != k || !PublicKeyPresent(key) ||
        !PrivateKeyPresent(key) || (Flags == BCRYPT_PAD_OAEP && PaddingInfo == NULL)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!RsaIsKeySizeSupported(k * 8)) {
        return STATUS_NOT_SUPPORTED;
    }
    PUCHAR result = ScratchAllocate();
    PUCHAR input = ScratchAllocate();
    NTSTATUS status = STATUS_NO_MEMORY;
    if (result != NULL && input != NULL) {
        RtlCopyMemory(input, Input, k);
        ACCEL_RSA_DECRYPT_OP operation = {&key->PrivateKey, {k, input}};
        status = CallAccelerator(AcceleratorRsaDecrypt, &operation, k, result);
    }
    if (NT_SUCCESS(status)) {
        // Output may be NULL or too short here; the decoder applies the size rules, and its status
        // becomes the result of the call.
        status = DecodeDecrypted(key, result, PaddingInfo, Output, OutputLength, ResultLength, Flags);
    }
    ScratchFree(result, k);
    ScratchFree(input, k);
    return status;
}

// Compared as whole values: 0, BCRYPT_PAD_NONE and combinations of two paddings are all refused,
// so a raw signature cannot be asked for.
static BOOLEAN SignatureFlagsValid(_In_ ULONG Flags)
{
    return Flags == BCRYPT_PAD_PKCS1 || Flags == BCRYPT_PAD_PSS || Flags == BCRYPT_PAD_PKCS1_OPTIONAL_HASH_OID;
}

// Only the length is judged. A 28-byte hash is refused, and so is an empty one, which RsaSignHash
// relies on when Hash is given with length 0.
static BOOLEAN HashLengthValid(_In_ ULONG HashLength)
{
    for (ULONG length : PymRsaHashLengths) {
        if (HashLength == length) {
            return TRUE;
        }
    }
    return FALSE;
}

NTSTATUS RsaSignHash(PPYM_KEY_OBJECT Key, PVOID PaddingInfo, PUCHAR Hash, ULONG HashLength, PUCHAR Output,
    ULONG OutputLength, PULONG ResultLength, ULONG Flags)
{
    PAGED_CODE();
    PPYM_RSA_KEY_OBJECT key = RsaKey(Key);
    if (key == NULL) {
        return STATUS_INVALID_HANDLE;
    }
    // A NULL hash is let through only with length 0, the form a size query may take. PaddingInfo
    // is required even for that query.
    if (ResultLength == NULL || PaddingInfo == NULL || (Hash == NULL && HashLength != 0) ||
        OutputLength > PYM_RSA_MAX_SIGNATURE_CAPACITY || !SignatureFlagsValid(Flags)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The size is answered without a hash and for a public key too, as the software provider
    // answers it; only making the signature needs them.
    ULONG k = key->KeyBytes;
    if (Output == NULL) {
        *ResultLength = k;
        return STATUS_SUCCESS;
    }
    if (!PrivateKeyPresent(key)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (OutputLength < k) {
        *ResultLength = k;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (Hash == NULL || !HashLengthValid(HashLength)) {
        return STATUS_INVALID_PARAMETER;
    }
    PUCHAR em = ScratchAllocate();
    if (em == NULL) {
        return STATUS_NO_MEMORY;
    }
    RtlZeroMemory(em, k);
    ULONG encoded;
    // The optional-OID flag takes the PKCS #1 path and is not passed on, so it signs just as
    // BCRYPT_PAD_PKCS1 does; it matters only in verification.
    NTSTATUS status = Flags == BCRYPT_PAD_PSS
                          ? RsaPssEncode(key, (const BCRYPT_PSS_PADDING_INFO*)PaddingInfo, Hash, HashLength, em, k,
                                &encoded)
                          : RsaPkcs1SignEncode(k, (const BCRYPT_PKCS1_PADDING_INFO*)PaddingInfo, Hash, HashLength, em);
    if (NT_SUCCESS(status)) {
        // Signing is the raw private-key operation on EM, so RsaDecrypt without padding does it
        // and writes k bytes to Output, already known to be large enough. It takes two scratch
        // blocks while em is held, so one signature needs three at once.
        status = RsaDecrypt(Key, em, k, NULL, NULL, 0, Output, OutputLength, ResultLength, BCRYPT_PAD_NONE);
        *ResultLength = k;
    }
    ScratchFree(em, k);
    return status;
}

NTSTATUS RsaVerifySignature(PPYM_KEY_OBJECT Key, PVOID PaddingInfo, PUCHAR Hash, ULONG HashLength, PUCHAR Signature,
    ULONG SignatureLength, ULONG Flags)
{
    PAGED_CODE();
    PPYM_RSA_KEY_OBJECT key = RsaKey(Key);
    if (key == NULL) {
        return STATUS_INVALID_HANDLE;
    }
    ULONG k = key->KeyBytes;
    // The signature must be exactly as long as the modulus. The key size and the presence of the
    // public numbers are left to RsaEncrypt below.
    if (Hash == NULL || HashLength == 0 || Signature == NULL || PaddingInfo == NULL || SignatureLength != k ||
        !SignatureFlagsValid(Flags) || !HashLengthValid(HashLength)) {
        return STATUS_INVALID_PARAMETER;
    }
    PUCHAR em = (PUCHAR)PoolAllocateZeroed(k, NonPagedPoolNx);
    if (em == NULL) {
        return STATUS_NO_MEMORY;
    }
    ULONG written;
    // The raw public-key operation turns the signature back into EM. PaddingInfo plays no part
    // under BCRYPT_PAD_NONE; it is used by the check that follows.
    NTSTATUS status = RsaEncrypt(Key, Signature, k, PaddingInfo, NULL, 0, em, k, &written, BCRYPT_PAD_NONE);
    if (NT_SUCCESS(status)) {
        // The caller's hash is checked against the recovered EM, and a mismatch shows only in the
        // returned status. Flags go along for PKCS #1, where the optional-OID form differs from
        // the plain one.
        status = Flags == BCRYPT_PAD_PSS
                     ? RsaPssVerify(key, (const BCRYPT_PSS_PADDING_INFO*)PaddingInfo, Hash, HashLength, em, k)
                     : RsaPkcs1SignVerify(k, (const BCRYPT_PKCS1_PADDING_INFO*)PaddingInfo, Hash, HashLength, em,
                           Flags);
    }
    PoolFree(em);
    return status;
}

// ---- Registration ----

static const PYM_ALG_OPS PymRsaOps = {
    RsaValidateAlgorithm,
    RsaValidateKey,
    RsaGetKeyBlobType,
    RsaOpenAlgorithm,
    RsaCloseAlgorithm,
    RsaCreateKeyObject,
    RsaDestroyKey,
    RsaImportKeyPair,
    RsaExportKey,
    RsaSignHash,
    RsaVerifySignature,
    RsaGenerateKeyPair,
    RsaFinalizeKeyPair,
    RsaGetProperty,
    RsaSetProperty,
    RsaEncrypt,
    RsaDecrypt,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
};

// Both names share one constructor and one table, so an algorithm opened as "RSA_SIGN" offers
// encryption as well, and a change to the table affects both.
VOID RsaRegister(VOID)
{
    PAGED_CODE();
    PymRegisterAlgorithm(BCRYPT_RSA_ALGORITHM, RsaCreateAlgorithmObject, &PymRsaOps);
    PymRegisterAlgorithm(BCRYPT_RSA_SIGN_ALGORITHM, RsaCreateAlgorithmObject, &PymRsaOps);
}

// Each name is a registration of its own, so a name added to RsaRegister must be removed here too,
// or it would go on leading to this family's functions.
VOID RsaUnregister(VOID)
{
    PAGED_CODE();
    PymUnregisterAlgorithm(BCRYPT_RSA_ALGORITHM);
    PymUnregisterAlgorithm(BCRYPT_RSA_SIGN_ALGORITHM);
}
