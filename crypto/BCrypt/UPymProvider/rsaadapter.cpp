// The adapter of "RSA" and "RSA_SIGN": the common slots, the key's modulus length kept beside
// its kernel handle, and signatures, verifications, encryptions and decryptions sent with the
// flat padding record that PYMProv reads in place while the request runs.
#include "adapter.h"

#include <wincrt.h>
#include <winerror.h>

#include "client.h"

#define RSA_ADAPTER_ALG_MAGIC 0x52534141UL
#define RSA_ADAPTER_KEY_MAGIC 0x5253414BUL
// SignHash tests this before anything is allocated or sent: a hash of 4096 bytes passes and one of
// 4097 is refused.
#define RSA_ADAPTER_MAX_HASH_BYTES 4096

// The common key object must stay the first member: the shared adapter code and the slots below
// pass the same address as PPYM_KEY_OBJECT, and RsaKey casts it back without adjusting it.
typedef struct _UPYM_RSA_KEY_OBJECT {
    PYM_KEY_OBJECT Key;
    ULONG KeySize; // bytes of the modulus
    BOOLEAN Public; // imported from a public blob: it signs nothing
} UPYM_RSA_KEY_OBJECT, *PUPYM_RSA_KEY_OBJECT;
// The fields of this adapter begin exactly where the common object ends, with no padding between
// them.
static_assert(offsetof(UPYM_RSA_KEY_OBJECT, KeySize) == sizeof(PYM_KEY_OBJECT));

// The object size given here is that of the extended key. KeySize and Public lie past the common
// part, so sizeof(PYM_KEY_OBJECT) would not cover them.
static const UPYM_ADAPTER RsaAdapter = {RSA_ADAPTER_ALG_MAGIC, RSA_ADAPTER_KEY_MAGIC, 0, sizeof(UPYM_RSA_KEY_OBJECT),
    0, BCRYPT_RSAPUBLIC_BLOB, BCRYPT_RSAFULLPRIVATE_BLOB, NULL, TRUE};

static const LPCWSTR RsaAdapterNames[] = {BCRYPT_RSA_ALGORITHM, BCRYPT_RSA_SIGN_ALGORITHM};

// Answers NULL for an object with another magic, an RSA algorithm object included. The key slots
// turn that into STATUS_INVALID_HANDLE or STATUS_INVALID_PARAMETER, while SetProperty uses it to
// tell a key from an algorithm.
static PUPYM_RSA_KEY_OBJECT RsaKey(_In_opt_ PVOID Object)
{
    return AdapterHasMagic(Object, RSA_ADAPTER_KEY_MAGIC) ? (PUPYM_RSA_KEY_OBJECT)Object : NULL;
}

PPYM_ALG_OBJECT RsaAdapterCreateAlgorithmObject(ULONG OpenFlags)
{
    return AdapterCreateAlgorithmObject(&RsaAdapter);
}

// The name and the label follow the record's head; a name longer than the kernel's algorithm
// names is refused before anything is allocated. An OAEP label may be absent when it is empty,
// as CNG takes it: the record then carries label bytes 0.
static NTSTATUS BuildPaddingInfoBlob(_In_opt_ PVOID PaddingInfo, _Out_ PPYM_PADDING_INFO_BLOB* Record, _In_ ULONG Flags)
{
    *Record = NULL;
    // Absent padding information is no error here: the record stays NULL and the request goes out
    // without one. The signature slots refuse a NULL PaddingInfo before they get here.
    if (PaddingInfo == NULL) {
        return STATUS_SUCCESS;
    }
    LPCWSTR name = NULL;
    const UCHAR* label = NULL;
    ULONG labelBytes = 0;
    ULONG salt = 0;
    switch (Flags) {
    case BCRYPT_PAD_PKCS1:
    case BCRYPT_PAD_PKCS1_OPTIONAL_HASH_OID:
        // A PKCS #1 name may be NULL, which leaves nameBytes 0 in the record. OAEP and PSS insist
        // on a name.
        name = ((const BCRYPT_PKCS1_PADDING_INFO*)PaddingInfo)->pszAlgId;
        break;
    case BCRYPT_PAD_OAEP: {
        const BCRYPT_OAEP_PADDING_INFO* oaep = (const BCRYPT_OAEP_PADDING_INFO*)PaddingInfo;
        // The label length is capped before it enters the 32-bit sum of the record's size below.
        if (oaep->pszAlgId == NULL || (oaep->pbLabel == NULL && oaep->cbLabel != 0) ||
            oaep->cbLabel > PYM_MAX_DATA_BYTES) {
            return STATUS_INVALID_PARAMETER;
        }
        name = oaep->pszAlgId;
        label = oaep->pbLabel;
        labelBytes = oaep->cbLabel;
        break;
    }
    case BCRYPT_PAD_PSS: {
        const BCRYPT_PSS_PADDING_INFO* pss = (const BCRYPT_PSS_PADDING_INFO*)PaddingInfo;
        if (pss->pszAlgId == NULL) {
            return STATUS_INVALID_PARAMETER;
        }
        name = pss->pszAlgId;
        // Only PSS sets the salt length; the other paddings send 0.
        salt = pss->cbSalt;
        break;
    }
    // Other flags, BCRYPT_PAD_NONE among them, succeed with no record even when the caller passed
    // padding information, and the pointer is not read.
    default:
        return STATUS_SUCCESS;
    }
    ULONG nameBytes = 0;
    if (name != NULL) {
        // The scan stops at the limit, so a result equal to the limit means that no terminator was
        // found within it. The longest name accepted has PYM_ALGORITHM_NAME_CHARS - 1 characters.
        SIZE_T chars = wcsnlen(name, PYM_ALGORITHM_NAME_CHARS);
        if (chars >= PYM_ALGORITHM_NAME_CHARS) {
            return STATUS_INVALID_PARAMETER;
        }
        // The terminator is counted and copied too: "SHA256" takes (6 + 1) * 2 = 14 bytes.
        nameBytes = (ULONG)(chars + 1) * sizeof(WCHAR);
    }
    // With the name "SHA256" and a label of 5 bytes the record is its head plus 14 + 5 = 19 bytes.
    // The same total goes into the head, so the reader can check the two lengths against it.
    ULONG total = sizeof(PYM_PADDING_INFO_BLOB) + nameBytes + labelBytes;
    PPYM_PADDING_INFO_BLOB record = (PPYM_PADDING_INFO_BLOB)PymAllocateZeroed(total);
    if (record == NULL) {
        return STATUS_NO_MEMORY;
    }
    *record = PYM_PADDING_INFO_BLOB{PYM_PADDING_INFO_MAGIC, total, nameBytes, labelBytes, salt};
    PUCHAR data = (PUCHAR)(record + 1);
    if (nameBytes != 0) {
        RtlCopyMemory(data, name, nameBytes);
    }
    if (labelBytes != 0) {
        // The label starts right after the name's terminator, so a reader finds it only through
        // nameBytes.
        RtlCopyMemory(data + nameBytes, label, labelBytes);
    }
    *Record = record;
    // The caller now owns the record and releases it with PymFree once its request has returned.
    return STATUS_SUCCESS;
}

// The flags are compared whole, so a combination of two paddings is refused, as are OAEP and no
// padding. What passes here also has a case of its own in BuildPaddingInfoBlob, so a signature
// request always carries a record.
static BOOLEAN IsSignatureFlags(_In_ ULONG Flags)
{
    return Flags == BCRYPT_PAD_PKCS1 || Flags == BCRYPT_PAD_PSS || Flags == BCRYPT_PAD_PKCS1_OPTIONAL_HASH_OID;
}

static NTSTATUS RsaAdapterOpenAlgorithm(PPYM_ALG_OBJECT Algorithm, LPCWSTR AlgorithmName, ULONG Flags)
{
    // Flags are taken if they are 0 or include BCRYPT_PROV_DISPATCH; other bits set beside that
    // one are passed on unjudged.
    if (Flags != 0 && (Flags & BCRYPT_PROV_DISPATCH) == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    return AdapterOpenAlgorithm(Algorithm, AlgorithmName, Flags);
}

// The bytes the blob's own lengths declare, for its public, private or full private layout.
static ULONG64 DeclaredBlobLength(_In_ const BCRYPT_RSAKEY_BLOB* Blob)
{
    // The sum is made in 64 bits, because the 32-bit lengths come from the caller's blob and could
    // wrap to a small total. For a 2048-bit key with a 3-byte exponent the public layout takes 24
    // + 3 + 256 = 283 bytes.
    ULONG64 length = sizeof(BCRYPT_RSAKEY_BLOB) + (ULONG64)Blob->cbPublicExp + Blob->cbModulus;
    if (Blob->Magic == BCRYPT_RSAPRIVATE_MAGIC) {
        // The private layout adds the two primes: 283 + 128 + 128 = 539 bytes for the same key.
        length += (ULONG64)Blob->cbPrime1 + Blob->cbPrime2;
    } else if (Blob->Magic == BCRYPT_RSAFULLPRIVATE_MAGIC) {
        // Beyond the primes, the full layout holds one CRT exponent per prime, a coefficient as
        // long as the first prime and a private exponent as long as the modulus: 283 + 3 * 128 + 2
        // * 128 + 256 = 1179 bytes.
        length += 3 * (ULONG64)Blob->cbPrime1 + 2 * (ULONG64)Blob->cbPrime2 + Blob->cbModulus;
    }
    return length;
}

// The key size comes from the blob's head, read only once the blob is known to hold it all. An
// exponent that runs past the blob is bad data, as the software provider answers it.
static NTSTATUS RsaAdapterImportKeyPair(PPYM_ALG_OBJECT Algorithm, LPCWSTR BlobType, PPYM_KEY_OBJECT Key,
    PUCHAR Blob, ULONG BlobLength, ULONG Flags)
{
    PUPYM_RSA_KEY_OBJECT key = RsaKey(Key);
    if (Algorithm == NULL || key == NULL || Blob == NULL || BlobLength < sizeof(BCRYPT_RSAKEY_BLOB)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The head is copied out, so Blob needs no particular alignment and the checks and the key
    // size work on the same values.
    BCRYPT_RSAKEY_BLOB head;
    RtlCopyMemory(&head, Blob, sizeof(head));
    // The subtraction cannot wrap, since a blob shorter than the head was refused above. This test
    // must come before the total below, which would answer the same blob with another status.
    if (head.cbPublicExp > BlobLength - sizeof(head)) {
        return NTE_BAD_DATA;
    }
    // Only a blob that is too short is refused; bytes after the declared end are tolerated.
    if (DeclaredBlobLength(&head) > BlobLength) {
        return STATUS_INVALID_PARAMETER;
    }
    // A BitLength of 2048 gives 256, which SignHash then answers as the signature size and
    // VerifySignature demands as the exact signature length.
    key->KeySize = head.BitLength / 8;
    // Both the RSA and the generic public blob names count. A NULL type must be ruled out first,
    // because wcscmp would read through it.
    key->Public = BlobType != NULL &&
                  (wcscmp(BlobType, BCRYPT_RSAPUBLIC_BLOB) == 0 || wcscmp(BlobType, BCRYPT_PUBLIC_KEY_BLOB) == 0);
    return AdapterImportKeyPair(Algorithm, BlobType, Key, Blob, BlobLength, Flags);
}

static NTSTATUS RsaAdapterGenerateKeyPair(PPYM_ALG_OBJECT Algorithm, PPYM_KEY_OBJECT Key, ULONG KeyLength,
    ULONG Flags)
{
    PUPYM_RSA_KEY_OBJECT key = RsaKey(Key);
    if (Algorithm == NULL || key == NULL || KeyLength == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // KeyLength is in bits: 3072 gives a KeySize of 384 bytes.
    key->KeySize = KeyLength / 8;
    return AdapterGenerateKeyPair(Algorithm, Key, KeyLength, Flags);
}

// A key's size follows its "KeyLength" and "KeyStrength" once the kernel took them.
static NTSTATUS RsaAdapterSetProperty(PVOID Object, LPCWSTR Property, PUCHAR Input, ULONG InputLength, ULONG Flags)
{
    if (Property == NULL || !AdapterIsFamilyObject(&RsaAdapter, Object) || Input == NULL || InputLength == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // The kernel is asked first, so a value it refuses leaves KeySize as it was.
    NTSTATUS status = DeviceSetProperty(AdapterKernelHandle(Object), Property, Input, InputLength, Flags);
    PUPYM_RSA_KEY_OBJECT key = RsaKey(Object);
    // An algorithm object gives a NULL key here, so its properties go to the kernel without any
    // size being kept. The length test keeps the copy below inside Input.
    if (NT_SUCCESS(status) && key != NULL && InputLength >= sizeof(ULONG) &&
        (wcscmp(Property, BCRYPT_KEY_LENGTH) == 0 || wcscmp(Property, BCRYPT_KEY_STRENGTH) == 0)) {
        ULONG bits;
        RtlCopyMemory(&bits, Input, sizeof(bits));
        key->KeySize = bits / 8;
    }
    return status;
}

static NTSTATUS RsaAdapterSignHash(PPYM_KEY_OBJECT Key, PVOID PaddingInfo, PUCHAR Hash, ULONG HashLength,
    PUCHAR Output, ULONG OutputLength, PULONG ResultLength, ULONG Flags)
{
    PUPYM_RSA_KEY_OBJECT key = RsaKey(Key);
    if (key == NULL) {
        return STATUS_INVALID_HANDLE;
    }
    // A NULL hash passes only with length 0, which is how a size query may come. Padding
    // information and a signature padding flag are required even for that query.
    if (ResultLength == NULL || PaddingInfo == NULL || (Hash == NULL && HashLength != 0) ||
        HashLength > RSA_ADAPTER_MAX_HASH_BYTES || !IsSignatureFlags(Flags)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The size is answered without a hash and by a public key, which is refused unsent with an
    // output, short or not, as the software provider and PYMProv refuse it.
    if (Output != NULL && key->Public) {
        return STATUS_INVALID_PARAMETER;
    }
    // For a 2048-bit key, a NULL output gets 256 and success, and a 128-byte output gets 256 and
    // STATUS_BUFFER_TOO_SMALL. Neither sends a request.
    if (Output == NULL || OutputLength < key->KeySize) {
        *ResultLength = key->KeySize;
        return Output == NULL ? STATUS_SUCCESS : STATUS_BUFFER_TOO_SMALL;
    }
    // The hash becomes mandatory only here, after the size queries have been answered.
    if (Hash == NULL || HashLength == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    PPYM_PADDING_INFO_BLOB record;
    if (!NT_SUCCESS(BuildPaddingInfoBlob(PaddingInfo, &record, Flags))) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = DeviceSignHash(AdapterKernelHandle(Key), record, Hash, HashLength, Output, OutputLength,
        ResultLength, Flags);
    // The record must outlive the send, because the request points at it rather than carrying a
    // copy.
    PymFree(record);
    return status;
}

static NTSTATUS RsaAdapterVerifySignature(PPYM_KEY_OBJECT Key, PVOID PaddingInfo, PUCHAR Hash, ULONG HashLength,
    PUCHAR Signature, ULONG SignatureLength, ULONG Flags)
{
    PUPYM_RSA_KEY_OBJECT key = RsaKey(Key);
    if (key == NULL) {
        return STATUS_INVALID_HANDLE;
    }
    // The signature must be exactly as long as the modulus, so one with its leading zero bytes
    // stripped is refused unsent.
    if (Hash == NULL || PaddingInfo == NULL || HashLength == 0 || Signature == NULL ||
        SignatureLength != key->KeySize || !IsSignatureFlags(Flags)) {
        return STATUS_INVALID_PARAMETER;
    }
    PPYM_PADDING_INFO_BLOB record;
    if (!NT_SUCCESS(BuildPaddingInfoBlob(PaddingInfo, &record, Flags))) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status =
        DeviceVerifySignature(AdapterKernelHandle(Key), record, Hash, HashLength, Signature, SignatureLength, Flags);
    PymFree(record);
    return status;
}

// The signature shared by DeviceEncrypt and DeviceDecrypt, which lets SendCrypt take either one; a
// change to only one of them stops the build.
typedef NTSTATUS DEVICE_CRYPT(PYM_HANDLE, PUCHAR, ULONG, PVOID, PUCHAR, ULONG, PUCHAR, ULONG, PULONG, ULONG);

// Encrypt and decrypt send alike; only which paddings carry a record differs.
static NTSTATUS SendCrypt(_In_ DEVICE_CRYPT* Send, _In_ PPYM_KEY_OBJECT Key, _In_ BOOLEAN WithRecord, PUCHAR Input,
    ULONG InputLength, PVOID PaddingInfo, PUCHAR Iv, ULONG IvLength, PUCHAR Output, ULONG OutputLength,
    PULONG ResultLength, ULONG Flags)
{
    // NULL is also what is sent and freed when no record is wanted, and PymFree accepts it.
    PPYM_PADDING_INFO_BLOB record = NULL;
    if (WithRecord && !NT_SUCCESS(BuildPaddingInfoBlob(PaddingInfo, &record, Flags))) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = Send(AdapterKernelHandle(Key), Input, InputLength, record, Iv, IvLength, Output, OutputLength,
        ResultLength, Flags);
    PymFree(record);
    return status;
}

static NTSTATUS RsaAdapterEncrypt(PPYM_KEY_OBJECT Key, PUCHAR Input, ULONG InputLength, PVOID PaddingInfo, PUCHAR Iv,
    ULONG IvLength, PUCHAR Output, ULONG OutputLength, PULONG ResultLength, ULONG Flags)
{
    if (RsaKey(Key) == NULL) {
        return STATUS_INVALID_HANDLE;
    }
    if (ResultLength == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // A record is always asked for, but the builder still yields none for BCRYPT_PAD_NONE or for
    // absent padding information.
    return SendCrypt(DeviceEncrypt, Key, TRUE, Input, InputLength, PaddingInfo, Iv, IvLength, Output, OutputLength,
        ResultLength, Flags);
}

// PKCS #1 and raw decryptions need no padding information.
static NTSTATUS RsaAdapterDecrypt(PPYM_KEY_OBJECT Key, PUCHAR Input, ULONG InputLength, PVOID PaddingInfo, PUCHAR Iv,
    ULONG IvLength, PUCHAR Output, ULONG OutputLength, PULONG ResultLength, ULONG Flags)
{
    if (RsaKey(Key) == NULL) {
        return STATUS_INVALID_HANDLE;
    }
    if (ResultLength == NULL || Input == NULL || InputLength == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // Padding information that comes with these two flags is ignored rather than refused; an OAEP
    // decryption gets its record.
    BOOLEAN withRecord = Flags != BCRYPT_PAD_PKCS1 && Flags != BCRYPT_PAD_NONE;
    return SendCrypt(DeviceDecrypt, Key, withRecord, Input, InputLength, PaddingInfo, Iv, IvLength, Output,
        OutputLength, ResultLength, Flags);
}

VOID RsaAdapterRegister(VOID)
{
    // Slots not replaced below keep the common adapter's function.
    PYM_ALG_OPS ops = AdapterCommonOps<RsaAdapter>();
    ops.OpenAlgorithm = RsaAdapterOpenAlgorithm;
    ops.ImportKeyPair = RsaAdapterImportKeyPair;
    ops.GenerateKeyPair = RsaAdapterGenerateKeyPair;
    ops.SetProperty = RsaAdapterSetProperty;
    ops.SignHash = RsaAdapterSignHash;
    ops.VerifySignature = RsaAdapterVerifySignature;
    ops.Encrypt = RsaAdapterEncrypt;
    ops.Decrypt = RsaAdapterDecrypt;
    // Both names share one set of slots, so "RSA_SIGN" objects have the encryption slots too.
    AdapterRegister(RsaAdapterNames, ARRAYSIZE(RsaAdapterNames), RsaAdapterCreateAlgorithmObject, &ops);
}

VOID RsaAdapterUnregister(VOID)
{
    AdapterUnregister(RsaAdapterNames, ARRAYSIZE(RsaAdapterNames));
}
