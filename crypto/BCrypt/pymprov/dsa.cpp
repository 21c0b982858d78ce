// The DSA family: algorithm and key objects, key pairs finalized with new or given domain
// parameters, g and y from the accelerator (entries 22 and 23) and x from the host's random
// source, and signatures made and verified on the accelerator (entries 26 and 27).
#include "dsa.h"

#include <accellib.h>
#include <wincrt.h>

#include "cryptoutil.h"

// Entries 26 and 27 are asked again while busy, 22 calls in all.
#define PYM_DSA_SIGNATURE_CALLS 22
// DsaSignHash refuses a larger OutputLength outright, even for a size query. The signatures
// themselves are small: two numbers of |q| bytes, so 64 bytes for a 32-byte q.
#define PYM_DSA_MAX_SIGNATURE_CAPACITY 4096
// Generators are tried from h = 2 up to this.
#define PYM_DSA_LAST_H 999
// Sets of domain parameters a finalization may go through before it gives up.
#define PYM_DSA_PARAMETER_SETS 64

// A row of the key sizes: L and N in bits and the hash of the parameter generation.
typedef struct _PYM_DSA_SIZE {
    // In bytes, unlike L and N: the row with 128 here has L = 1024.
    ULONG KeyLength;
    ULONG L;
    ULONG N;
    // The identifier is stored in the key and HashName opens the provider, so both must name the
    // same hash within a row.
    ULONG HashAlgorithm;
    LPCWSTR HashName;
} PYM_DSA_SIZE;

// SizeRow reads the supported lengths from here alone, and finalization takes p, q and seed sizes
// from the same row. The blob code singles out 128 as the version 1 length.
static const PYM_DSA_SIZE PymDsaSizes[] = {
    {128, 1024, 160, DSA_HASH_ALGORITHM_SHA1, BCRYPT_SHA1_ALGORITHM},
    {256, 2048, 256, DSA_HASH_ALGORITHM_SHA256, BCRYPT_SHA256_ALGORITHM},
    {384, 3072, 256, DSA_HASH_ALGORITHM_SHA256, BCRYPT_SHA256_ALGORITHM},
};

// The result points into the static table, so nobody frees it; NULL means the length is not
// supported.
static const PYM_DSA_SIZE* SizeRow(_In_ ULONG KeyLength)
{
    for (const PYM_DSA_SIZE& row : PymDsaSizes) {
        if (row.KeyLength == KeyLength) {
            return &row;
        }
    }
    return NULL;
}

BOOLEAN DsaIsKeyLengthSupported(ULONG KeyLength)
{
    return SizeRow(KeyLength) != NULL;
}

// A KeyLength of 256 finds N = 256 bits and gives 32 bytes.
ULONG DsaGroupBytes(ULONG KeyLength)
{
    const PYM_DSA_SIZE* row = SizeRow(KeyLength);
    return row != NULL ? row->N / 8 : 0;
}

// Only NULL is caught before the magic is read, so any other pointer must lead to readable memory
// of at least a header.
static BOOLEAN HasMagic(_In_opt_ PVOID Object, _In_ ULONG Magic)
{
    return Object != NULL && ((PPYM_OBJECT_HEADER)Object)->Magic == Magic;
}

BOOLEAN DsaValidateAlgorithm(PVOID Object)
{
    return HasMagic(Object, PYM_DSA_ALG_MAGIC);
}

BOOLEAN DsaValidateKey(PVOID Object)
{
    return HasMagic(Object, PYM_DSA_KEY_MAGIC);
}

// Tests that a number was taken, not its value: a block that is still all zeros counts as present,
// while a seed of length 0 does not.
BOOLEAN DsaNumberPresent(const PYM_FLAT_BUFFER* Number)
{
    return Number->Length != 0 && Number->Buffer != NULL;
}

// Number is overwritten without freeing what it held, so a block it already owns must be given
// back first. On success Number owns the new block.
BOOLEAN DsaTakeNumber(PPYM_FLAT_BUFFER Number, const UCHAR* Bytes, ULONG Length)
{
    PUCHAR block = Length <= PYM_SCRATCH_BLOCK_SIZE ? ScratchAllocate() : NULL;
    if (block == NULL) {
        *Number = PYM_FLAT_BUFFER{0, NULL};
        return FALSE;
    }
    // With Bytes NULL the number stays zero-filled at its full length, which is how room for
    // outputs and random values is made.
    RtlZeroMemory(block, Length);
    if (Bytes != NULL) {
        RtlCopyMemory(block, Bytes, Length);
    }
    *Number = PYM_FLAT_BUFFER{Length, block};
    return TRUE;
}

static VOID FreeNumber(_Inout_ PPYM_FLAT_BUFFER Number)
{
    // Clearing the number afterwards allows a second free: when the last parameter set fails,
    // DsaFinalizeKeyPair frees the key's numbers twice.
    ScratchFree(Number->Buffer, Number->Length);
    *Number = PYM_FLAT_BUFFER{0, NULL};
}

VOID DsaFreeKeyMaterial(PPYM_DSA_KEY_OBJECT Key)
{
    // With P and Q gone, a later finalization starts from new domain parameters.
    PPYM_FLAT_BUFFER numbers[] = {&Key->G, &Key->Q, &Key->P, &Key->Y, &Key->X, &Key->Seed};
    for (PPYM_FLAT_BUFFER number : numbers) {
        FreeNumber(number);
    }
}

// A view of the same memory, not a copy: the number must keep its block while the view is in use,
// and an output written through it lands in the number. A length changed in the view does not
// reach the number.
static ACCEL_FLAT_BUFFER Operand(_In_ const PYM_FLAT_BUFFER& Number)
{
    return ACCEL_FLAT_BUFFER{Number.Length, Number.Buffer};
}

static PPYM_ALG_OBJECT DsaCreateAlgorithmObject(ULONG OpenFlags)
{
    // An algorithm opened for dispatch use may be touched at DISPATCH_LEVEL, where paged memory
    // must not be.
    POOL_TYPE pool = (OpenFlags & BCRYPT_PROV_DISPATCH) != 0 ? NonPagedPoolNx : PagedPool;
    PPYM_DSA_ALG_OBJECT algorithm = (PPYM_DSA_ALG_OBJECT)PoolAllocateZeroed(sizeof(PYM_DSA_ALG_OBJECT), pool);
    if (algorithm != NULL) {
        algorithm->Header.Magic = PYM_DSA_ALG_MAGIC;
    }
    return (PPYM_ALG_OBJECT)algorithm;
}

static NTSTATUS DsaOpenAlgorithm(PPYM_ALG_OBJECT Algorithm, LPCWSTR AlgorithmName, ULONG Flags)
{
    // Zero passes, and so does any value that contains BCRYPT_PROV_DISPATCH; other bits without it
    // are refused.
    if (Algorithm == NULL || (Flags != 0 && (Flags & BCRYPT_PROV_DISPATCH) == 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!DsaValidateAlgorithm(Algorithm)) {
        return STATUS_INVALID_HANDLE;
    }
    // Holds the flag bit itself rather than 1, so test it for nonzero. Keys copy it when they are
    // created.
    Algorithm->Header.NoAccelerator = Flags & BCRYPT_PROV_DISPATCH;
    Algorithm->Header.SoftwareOnly = 0;
    return STATUS_SUCCESS;
}

static NTSTATUS DsaCloseAlgorithm(PPYM_ALG_OBJECT Algorithm, ULONG Flags)
{
    return STATUS_SUCCESS;
}

static PPYM_KEY_OBJECT DsaCreateKeyObject(PPYM_ALG_OBJECT Algorithm, ULONG KeyLength)
{
    if (!DsaValidateAlgorithm(Algorithm)) {
        return NULL;
    }
    PPYM_DSA_KEY_OBJECT key = (PPYM_DSA_KEY_OBJECT)PoolAllocateZeroed(sizeof(PYM_DSA_KEY_OBJECT), NonPagedPoolNx);
    if (key != NULL) {
        key->Key.Header.Magic = PYM_DSA_KEY_MAGIC;
        // KeyLength arrives in bits and is kept in bytes, 1024 becoming 128. It is not checked
        // here; finalization and import look it up in the size table.
        key->KeyLength = KeyLength / 8;
        key->Key.Header.NoAccelerator = Algorithm->Header.NoAccelerator;
        // Taken once at creation: the sign and verify paths ask the key's header, not the
        // algorithm's.
        key->Key.Header.SoftwareOnly = PymIsSoftwareOnly(&Algorithm->Header);
    }
    return (PPYM_KEY_OBJECT)key;
}

static NTSTATUS DsaDestroyKey(PPYM_KEY_OBJECT Key)
{
    if (Key == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!DsaValidateKey(Key)) {
        return STATUS_INVALID_HANDLE;
    }
    // Only the numbers are given back; the memory of the object itself is not freed here.
    DsaFreeKeyMaterial((PPYM_DSA_KEY_OBJECT)Key);
    return STATUS_SUCCESS;
}

static NTSTATUS DsaGenerateKeyPair(PPYM_ALG_OBJECT Algorithm, PPYM_KEY_OBJECT Key, ULONG KeyLength, ULONG Flags)
{
    if (Algorithm == NULL || Key == NULL || KeyLength == 0 || Flags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!DsaValidateAlgorithm(Algorithm) || !DsaValidateKey(Key)) {
        return STATUS_INVALID_HANDLE;
    }
    // The division drops the remainder, so it is tested separately: 1028 / 8 is 128, a supported
    // length, but 1028 % 8 is 4 and the request is refused.
    if (!DsaIsKeyLengthSupported(KeyLength / 8) || KeyLength % 8 != 0) {
        return STATUS_NOT_SUPPORTED;
    }
    ((PPYM_DSA_KEY_OBJECT)Key)->KeyLength = KeyLength / 8;
    // No number is made yet. DsaFinalizeKeyPair does that, which leaves room to set
    // "DSAParameters" in between.
    return STATUS_SUCCESS;
}

// ---- Finalization ----

// New p, q and seed with the hash of the key's size, the hash object open only meanwhile.
static NTSTATUS NewDomainParameters(_Inout_ PPYM_DSA_KEY_OBJECT Key, _In_ const PYM_DSA_SIZE* Size)
{
    // DsaTakeNumber overwrites buffers without freeing them, so old blocks must go first. This
    // drops g as well, which belongs to the old p and q.
    DsaFreeKeyMaterial(Key);
    // For the 256-byte row, q and the seed get 32 bytes and p gets 256. If a later block is
    // missing, those already taken stay in the key until the finalization's failure path frees
    // them.
    if (!DsaTakeNumber(&Key->Q, NULL, Size->N / 8) || !DsaTakeNumber(&Key->P, NULL, Size->L / 8) ||
        !DsaTakeNumber(&Key->Seed, NULL, Size->N / 8)) {
        return STATUS_NO_MEMORY;
    }
    Key->Counter = 0;
    Key->L = Size->L;
    Key->N = Size->N;
    Key->HashAlgorithm = Size->HashAlgorithm;
    BCRYPT_ALG_HANDLE algorithm = NULL;
    NTSTATUS status = BCryptOpenAlgorithmProvider(&algorithm, Size->HashName, MS_PRIMITIVE_PROVIDER, 0);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The reusable flag lets one hash object serve many digests, since finishing a hash resets it
    // for the next.
    status = BCryptCreateHash(algorithm, &Key->HashObject, NULL, 0, NULL, 0, BCRYPT_HASH_REUSABLE_FLAG);
    if (NT_SUCCESS(status)) {
        // A failed generation ends the finalization with STATUS_NOT_SUPPORTED; it does not count
        // as one of the parameter sets to retry.
        status = DsaGenerateDomainParameters(Key) ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
        BCryptDestroyHash(Key->HashObject);
        // Cleared so that the key keeps no handle to the destroyed hash.
        Key->HashObject = NULL;
    }
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return status;
}

// g from the first h in 2 ... 999 that gives one; *Found stays FALSE when none does. The first
// answer of entry 22 other than success ends the search: the output was not written.
static NTSTATUS FindGenerator(_Inout_ PPYM_DSA_KEY_OBJECT Key, _Out_ PBOOLEAN Found)
{
    *Found = FALSE;
    // g is a residue mod p and gets p's length, 256 bytes for L = 2048. When an error ends the
    // search, the block stays in the key for the caller to free.
    if (!DsaTakeNumber(&Key->G, NULL, Key->L / 8)) {
        return STATUS_NO_MEMORY;
    }
    for (ULONG h = 2; h <= PYM_DSA_LAST_H; h++) {
        // h goes out big-endian: 999 is 0x3E7 and becomes 00 00 03 E7.
        UCHAR bytes[4] = {(UCHAR)(h >> 24), (UCHAR)(h >> 16), (UCHAR)(h >> 8), (UCHAR)h};
        ACCEL_DSA_G_OP operation = {Operand(Key->P), Operand(Key->Q), {sizeof(bytes), bytes}};
        ACCEL_FLAT_BUFFER g = Operand(Key->G);
        BOOLEAN flag = FALSE;
        NTSTATUS status =
            AcceleratorStatusToNtStatus(AcceleratorDsaGenerateG(GetAcceleratorInstance(), NULL, NULL, &operation, &flag, &g));
        if (status != STATUS_SUCCESS) {
            return status;
        }
        // Success with the flag clear means only that this h gave no generator, so the next one is
        // tried.
        if (flag) {
            *Found = TRUE;
            return STATUS_SUCCESS;
        }
    }
    // A block left here would pass DsaNumberPresent and be taken for a generator.
    FreeNumber(&Key->G);
    return STATUS_SUCCESS;
}

// x in [1, q - 1] from the random source, y = g ^ x mod p on the accelerator.
static NTSTATUS MakeKeyPair(_Inout_ PPYM_DSA_KEY_OBJECT Key)
{
    // x lies below q and y below p, so each takes the length of its modulus.
    if (!DsaTakeNumber(&Key->X, NULL, Key->Q.Length) || !DsaTakeNumber(&Key->Y, NULL, Key->P.Length)) {
        return STATUS_NO_MEMORY;
    }
    if (RandomBelow(&Key->X, &Key->Q) != 1) {
        return STATUS_NOT_SUPPORTED;
    }
    ACCEL_DSA_Y_OP operation = {Operand(Key->P), Operand(Key->G), Operand(Key->X)};
    ACCEL_FLAT_BUFFER y = Operand(Key->Y);
    BOOLEAN flag = FALSE;
    NTSTATUS status =
        AcceleratorStatusToNtStatus(AcceleratorDsaGenerateY(GetAcceleratorInstance(), NULL, NULL, &operation, &flag, &y));
    // The call can succeed without yielding a y. Turning that into an error makes the caller wipe
    // x too.
    if (status == STATUS_SUCCESS && !flag) {
        status = STATUS_UNSUCCESSFUL;
    }
    return status;
}

// Only STATUS_SUCCESS from an entry means its outputs were written: a time-out ends the
// finalization too. Parameters that were given are kept; only a missing g, then x and y are made. A generator
// search that finds none replaces the parameters, up to 64 sets in all. No partial key
// survives a failure.
static NTSTATUS DsaFinalizeKeyPair(PPYM_KEY_OBJECT Key, ULONG Flags)
{
    if (Flags != 0 || Key == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!DsaValidateKey(Key)) {
        return STATUS_INVALID_HANDLE;
    }
    PPYM_DSA_KEY_OBJECT key = (PPYM_DSA_KEY_OBJECT)Key;
    const PYM_DSA_SIZE* size = SizeRow(key->KeyLength);
    if (size == NULL) {
        return STATUS_NOT_SUPPORTED;
    }
    // "DSAParameters" and imports set only the byte length, so both are derived here: 384 gives L
    // = 3072 and N = 256.
    key->L = size->L;
    key->N = size->N;
    NTSTATUS status = STATUS_SUCCESS;
    // Counts the sets whose generator search found nothing, not the passes; every way out of the
    // loop is a break.
    for (ULONG sets = 0;;) {
        if (!DsaNumberPresent(&key->P) || !DsaNumberPresent(&key->Q)) {
            status = NewDomainParameters(key, size);
            if (status != STATUS_SUCCESS) {
                break;
            }
        }
        BOOLEAN found = DsaNumberPresent(&key->G);
        if (!found) {
            status = FindGenerator(key, &found);
            if (status != STATUS_SUCCESS) {
                break;
            }
        }
        if (found) {
            // The outcome is final either way: a failure in x or y does not lead to another
            // parameter set.
            status = MakeKeyPair(key);
            break;
        }
        // Freeing p and q is what sends the next pass into NewDomainParameters.
        DsaFreeKeyMaterial(key);
        if (++sets >= PYM_DSA_PARAMETER_SETS) {
            status = STATUS_UNSUCCESSFUL;
            break;
        }
    }
    if (status != STATUS_SUCCESS) {
        // This also discards parameters the caller had set, so they must be set again before
        // another attempt; otherwise that attempt makes new ones.
        DsaFreeKeyMaterial(key);
    }
    return status;
}

// ---- Signatures ----

// The digest lengths of MD5, SHA-1, SHA-224, SHA-256, SHA-384 and SHA-512.
static BOOLEAN IsHashLengthSupported(_In_ ULONG Length)
{
    return Length == 16 || Length == 20 || Length == 28 || Length == 32 || Length == 48 || Length == 64;
}

// SHA-224's length only with a q of its length, the (2048, 224) keys.
static BOOLEAN IsHashLengthOfGroup(_In_ ULONG Length, _In_ ULONG GroupLength)
{
    // A 28-byte hash is refused with a 32-byte q, while a 32-byte hash with a 28-byte q passes and
    // is cut by CutHash.
    return Length != 28 || GroupLength == 28;
}

// Signing asks for this as well, although its operation carries no y: a key with x but no y does
// not sign.
static BOOLEAN PublicPartPresent(_In_ const PYM_DSA_KEY_OBJECT* Key)
{
    return DsaNumberPresent(&Key->P) && DsaNumberPresent(&Key->Q) && DsaNumberPresent(&Key->G) &&
           DsaNumberPresent(&Key->Y);
}

// One number of |q| bytes in its own block for each of k, z, r and s.
typedef struct _PYM_DSA_SIGNATURE_BLOCKS {
    PYM_FLAT_BUFFER K, Z, R, S;
} PYM_DSA_SIGNATURE_BLOCKS;

static BOOLEAN TakeSignatureBlocks(_Out_ PYM_DSA_SIGNATURE_BLOCKS* Blocks, _In_ ULONG Length)
{
    BOOLEAN taken = TRUE;
    PPYM_FLAT_BUFFER numbers[] = {&Blocks->K, &Blocks->Z, &Blocks->R, &Blocks->S};
    for (PPYM_FLAT_BUFFER number : numbers) {
        // The call stands before "&& taken" so that it runs for each number even after one fails,
        // leaving each either taken or empty for FreeSignatureBlocks.
        taken = DsaTakeNumber(number, NULL, Length) && taken;
    }
    return taken;
}

static VOID FreeSignatureBlocks(_Inout_ PYM_DSA_SIGNATURE_BLOCKS* Blocks)
{
    PPYM_FLAT_BUFFER numbers[] = {&Blocks->K, &Blocks->Z, &Blocks->R, &Blocks->S};
    for (PPYM_FLAT_BUFFER number : numbers) {
        FreeNumber(number);
    }
}

// z: the first min(hash length, |q|) bytes of the hash.
static VOID CutHash(_Inout_ PPYM_FLAT_BUFFER Z, _In_reads_bytes_(HashLength) const UCHAR* Hash, _In_ ULONG HashLength)
{
    // With a 32-byte q, a 64-byte hash is cut to 32 bytes and a 20-byte hash gives a z of 20
    // bytes, without padding.
    Z->Length = HashLength < Z->Length ? HashLength : Z->Length;
    RtlCopyMemory(Z->Buffer, Hash, Z->Length);
}

static NTSTATUS DsaSignHash(PPYM_KEY_OBJECT Key, PVOID PaddingInfo, PUCHAR Hash, ULONG HashLength, PUCHAR Output,
    ULONG OutputLength, PULONG ResultLength, ULONG Flags)
{
    PAGED_CODE();
    if (ResultLength != NULL) {
        *ResultLength = 0;
    }
    if (Key == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!DsaValidateKey(Key)) {
        return STATUS_INVALID_HANDLE;
    }
    if (PymIsSoftwareOnly(&Key->Header)) {
        return STATUS_NOT_SUPPORTED;
    }
    PPYM_DSA_KEY_OBJECT key = (PPYM_DSA_KEY_OBJECT)Key;
    ULONG q = key->Q.Length;
    // q is first known to be nonzero through PublicPartPresent. Because of HashLength < q, a
    // 2048-bit key with a 32-byte q signs no 20-byte hash, though DsaVerifySignature accepts one.
    if (Hash == NULL || HashLength == 0 || ResultLength == NULL || Flags != 0 || !PublicPartPresent(key) ||
        !DsaNumberPresent(&key->X) || OutputLength > PYM_DSA_MAX_SIGNATURE_CAPACITY ||
        !IsHashLengthSupported(HashLength) || !IsHashLengthOfGroup(HashLength, q) || HashLength < q) {
        return STATUS_INVALID_PARAMETER;
    }
    // A size query gets here only after the checks above, so it too needs a valid hash and a key
    // with x. For a 20-byte q the answer is 40.
    if (Output == NULL || OutputLength < 2 * q) {
        *ResultLength = 2 * q;
        return Output == NULL ? STATUS_SUCCESS : STATUS_BUFFER_TOO_SMALL;
    }
    PYM_DSA_SIGNATURE_BLOCKS blocks = {};
    NTSTATUS status = STATUS_NO_MEMORY;
    if (TakeSignatureBlocks(&blocks, q)) {
        // A fresh k in [1, q - 1] for each signature: two different hashes signed with the same k
        // reveal x. It is drawn once before the loop, so repeated calls work on the same k and z.
        status = RandomBelow(&blocks.K, &key->Q) == 1 ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
    }
    BOOLEAN flag = FALSE;
    if (status == STATUS_SUCCESS) {
        CutHash(&blocks.Z, Hash, HashLength);
        ACCEL_DSA_SIGN_OP operation = {Operand(key->P), Operand(key->Q), Operand(key->G), Operand(key->X),
            Operand(blocks.K), Operand(blocks.Z)};
        ACCEL_FLAT_BUFFER r = Operand(blocks.R), s = Operand(blocks.S);
        INT result;
        ULONG calls = 0;
        // The count rises only after a busy answer; when the 22nd call is busy too, calls reaches
        // 22 and that answer becomes the status.
        do {
            result = AcceleratorDsaSign(GetAcceleratorInstance(), NULL, NULL, &operation, &flag, &r, &s);
        } while (result == ACCEL_STATUS_RETRY && ++calls < PYM_DSA_SIGNATURE_CALLS);
        status = AcceleratorStatusToNtStatus(result);
    }
    if (status == STATUS_SUCCESS && !flag) {
        status = STATUS_UNSUCCESSFUL;
    }
    if (status == STATUS_SUCCESS) {
        // r and s each fill exactly |q| bytes, so the verifier can split at the middle. Output is
        // untouched until both are known to be good.
        RtlCopyMemory(Output, blocks.R.Buffer, q);
        RtlCopyMemory(Output + q, blocks.S.Buffer, q);
        *ResultLength = 2 * q;
    }
    // Reached on failure as well, since k must not linger: together with the signature it gives
    // away x.
    FreeSignatureBlocks(&blocks);
    return status;
}

// No lower bound of the hash length against q: a shorter hash is verified as it is.
static NTSTATUS DsaVerifySignature(PPYM_KEY_OBJECT Key, PVOID PaddingInfo, PUCHAR Hash, ULONG HashLength,
    PUCHAR Signature, ULONG SignatureLength, ULONG Flags)
{
    PAGED_CODE();
    if (Key == NULL || Hash == NULL || Signature == NULL || HashLength == 0 || SignatureLength == 0 || Flags != 0 ||
        !IsHashLengthSupported(HashLength)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!DsaValidateKey(Key)) {
        return STATUS_INVALID_HANDLE;
    }
    if (PymIsSoftwareOnly(&Key->Header)) {
        return STATUS_NOT_SUPPORTED;
    }
    PPYM_DSA_KEY_OBJECT key = (PPYM_DSA_KEY_OBJECT)Key;
    ULONG q = key->Q.Length;
    // Only an exact length passes, 64 bytes for a 32-byte q, which keeps the two copies of q bytes
    // below inside the signature.
    if (!PublicPartPresent(key) || SignatureLength != 2 * q || !IsHashLengthOfGroup(HashLength, q)) {
        return STATUS_INVALID_PARAMETER;
    }
    PYM_DSA_SIGNATURE_BLOCKS blocks = {};
    NTSTATUS status = STATUS_NO_MEMORY;
    BOOLEAN verified = FALSE;
    if (TakeSignatureBlocks(&blocks, q)) {
        CutHash(&blocks.Z, Hash, HashLength);
        RtlCopyMemory(blocks.R.Buffer, Signature, q);
        RtlCopyMemory(blocks.S.Buffer, Signature + q, q);
        ACCEL_DSA_VERIFY_OP operation = {Operand(key->P), Operand(key->Q), Operand(key->G), Operand(key->Y),
            Operand(blocks.Z), Operand(blocks.R), Operand(blocks.S)};
        INT result;
        ULONG calls = 0;
        do {
            result = AcceleratorDsaVerify(GetAcceleratorInstance(), NULL, NULL, &operation, &verified);
        } while (result == ACCEL_STATUS_RETRY && ++calls < PYM_DSA_SIGNATURE_CALLS);
        status = AcceleratorStatusToNtStatus(result);
    }
    // STATUS_INVALID_SIGNATURE is kept for a completed check that said no; a time-out or missing
    // memory keeps its own status.
    if (status == STATUS_SUCCESS && !verified) {
        status = STATUS_INVALID_SIGNATURE;
    }
    FreeSignatureBlocks(&blocks);
    return status;
}

// ---- Registration ----

static const PYM_ALG_OPS PymDsaOps = {
    DsaValidateAlgorithm,
    DsaValidateKey,
    DsaGetKeyBlobType,
    DsaOpenAlgorithm,
    DsaCloseAlgorithm,
    DsaCreateKeyObject,
    DsaDestroyKey,
    DsaImportKeyPair,
    DsaExportKey,
    DsaSignHash,
    DsaVerifySignature,
    DsaGenerateKeyPair,
    DsaFinalizeKeyPair,
    DsaGetProperty,
    DsaSetProperty,
};

VOID DsaRegister(VOID)
{
    PAGED_CODE();
    // The create function is passed beside the table because it makes the object that the table's
    // functions then work on.
    PymRegisterAlgorithm(BCRYPT_DSA_ALGORITHM, DsaCreateAlgorithmObject, &PymDsaOps);
}

VOID DsaUnregister(VOID)
{
    PAGED_CODE();
    PymUnregisterAlgorithm(BCRYPT_DSA_ALGORITHM);
}
