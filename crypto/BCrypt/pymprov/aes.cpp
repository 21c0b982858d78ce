// The AES cipher provider: algorithm and key objects, each over a software twin that holds the
// same settings and key, and every function of the cipher table but the data path.
#include "aes.h"

#include "pymprov.h"

#include <wincrt.h>

#include <pymtrace.h>

// Answers CNG cipher calls by pairing each algorithm and key handle with a handle of Microsoft's
// primitive provider, the twin, which makes and exports the keys and takes the properties not
// answered here. Key objects are laid into the caller's buffer, with the twin's own key object
// running on behind the head. Handles are told apart by the magic at byte 0, and a key is also
// checked through its algorithm, so an algorithm must stay open while its keys are in use. Raw key
// bytes and the mode are kept beside the twin, the mode changing only after the twin took it, so
// that both sides describe the same key.
DEFINE_TRACE_MESSAGE_GUID(PymTraceProvider, 0x7a2e51c4, 0x3b90, 0x4d6f, 0x8c, 0x17, 0x5e, 0xa4, 0x02, 0xd9, 0x6b, 0x38);

// Trace messages of this file.
#define TRACE_TWIN_CLOSE_FAILED 1   // status
// Both messages report a twin that would not go away; the close or destroy call carries on and
// still returns STATUS_SUCCESS.
#define TRACE_TWIN_DESTROY_FAILED 2 // status

// In bytes, not characters: 16 WCHARs of 2 bytes each.
#define PYM_AES_MODE_NAME_SIZE 32 // every mode name: 15 characters and the terminator

static const WCHAR PymChatConfigurationProperty[] = u"CngChatConfiguration";
static const WCHAR PymAesAlgorithmName[] = u"AES";
// Three letters and the terminator at 2 bytes each: the size reported for the name counts the
// terminator.
static_assert(sizeof(PymAesAlgorithmName) == 8);

// The entries are positional. AesEncrypt and AesDecrypt have the same signature, so swapping them
// would still compile.
const BCRYPT_CIPHER_FUNCTION_TABLE PymCipherFunctionTable = {
    BCRYPT_MAKE_INTERFACE_VERSION(1, 0),
    AesOpenAlgorithmProvider,
    AesGetProperty,
    AesSetProperty,
    AesCloseAlgorithmProvider,
    AesGenerateKey,
    AesEncrypt,
    AesDecrypt,
    AesImportKey,
    AesExportKey,
    AesDuplicateKey,
    AesDestroyKey,
};

// Ties a CNG mode name to the accelerator's mode id; searched by name when a mode is set and by id
// when it is read.
typedef struct _PYM_AES_MODE_NAME {
    PCWSTR Name;
    ULONG Mode;
} PYM_AES_MODE_NAME;

// XTS goes under CNG's "not applicable" name, since an XTS algorithm has no chaining mode to
// choose.
static const PYM_AES_MODE_NAME PymAesModeNames[] = {
    {BCRYPT_CHAIN_MODE_CBC, AccelCipherCbc},
    {BCRYPT_CHAIN_MODE_ECB, AccelCipherEcb},
    {BCRYPT_CHAIN_MODE_CCM, AccelCipherCcm},
    {BCRYPT_CHAIN_MODE_GCM, AccelCipherGcm},
    {BCRYPT_CHAIN_MODE_CFB, AccelCipherCfb},
    {BCRYPT_CHAIN_MODE_NA, AccelCipherXts},
};

PPYM_AES_ALG_OBJECT AesCheckAlgorithm(BCRYPT_HANDLE Handle)
{
    PPYM_AES_ALG_OBJECT algorithm = (PPYM_AES_ALG_OBJECT)Handle;
    // The magic is read through the handle, so a non-null handle must point at readable memory. A
    // key object's magic differs, so a key passed here gives NULL.
    return algorithm != NULL && algorithm->Magic == PYM_AES_ALG_MAGIC ? algorithm : NULL;
}

PPYM_AES_KEY_OBJECT AesCheckKey(BCRYPT_HANDLE Handle)
{
    PPYM_AES_KEY_OBJECT key = (PPYM_AES_KEY_OBJECT)Handle;
    // Follows the key's Algorithm pointer as well, which is why a key must not outlive the
    // algorithm it was made from.
    return key != NULL && key->Magic == PYM_AES_KEY_MAGIC && AesCheckAlgorithm(key->Algorithm) != NULL ? key : NULL;
}

ULONG AesKeySizeToAccelId(ULONG KeyLength)
{
    // Lengths are in bytes. AesGenerateKey uses the refused id as its length check, so a 64-byte
    // secret ends there with STATUS_INVALID_PARAMETER.
    switch (KeyLength) {
    case 16:
        return PymAesKey128;
    case 24:
        return PymAesKey192;
    case 32:
        return PymAesKey256;
    default:
        return PymAesKeyRefused;
    }
}

// The mode id a "ChainingMode" value names, read within its size up to its terminator; 0 for
// none of the six names. Sixteen characters are enough to tell a name from a longer value.
static ULONG AesModeFromName(_In_reads_bytes_(Size) const UCHAR* Input, _In_ ULONG Size)
{
    // One element more than is ever copied, and zeroed, so the text is terminated even when the
    // caller's value is not: 30 bytes holding 15 characters without a terminator still match.
    WCHAR name[PYM_AES_MODE_NAME_SIZE / sizeof(WCHAR) + 1] = {};
    // An odd last byte is dropped: a Size of 31 gives 15 characters.
    ULONG characters = Size / sizeof(WCHAR);
    // With the cap at 16, a 15-character name followed by one more letter keeps that letter and
    // matches nothing, instead of being cut down to a valid name.
    if (characters > PYM_AES_MODE_NAME_SIZE / sizeof(WCHAR)) {
        characters = PYM_AES_MODE_NAME_SIZE / sizeof(WCHAR);
    }
    RtlCopyMemory(name, Input, characters * sizeof(WCHAR));
    for (const PYM_AES_MODE_NAME& mode : PymAesModeNames) {
        if (wcscmp(name, mode.Name) == 0) {
            return mode.Mode;
        }
    }
    return 0;
}

// The 32 bytes of a mode's name, for the modes the provider names itself; none for the others.
static PCWSTR AesModeName(_In_ ULONG Mode)
{
    for (const PYM_AES_MODE_NAME& mode : PymAesModeNames) {
        // CFB and XTS give NULL although the table has them, which sends AesGetChainingMode to the
        // twin for the name.
        if (mode.Mode == Mode && Mode != AccelCipherCfb && Mode != AccelCipherXts) {
            return mode.Name;
        }
    }
    return NULL;
}

// A value the provider answers itself, under CNG's size rules.
static NTSTATUS AesCopyProperty(_In_reads_bytes_(Size) const VOID* Value, _In_ ULONG Size,
    _Out_writes_bytes_opt_(OutputSize) PUCHAR Output, _In_ ULONG OutputSize, _Out_ ULONG* Result)
{
    *Result = Size;
    // A NULL buffer is a size query. Result is already set, so the caller learns the size here and
    // also when the buffer is too small.
    if (Output == NULL) {
        return STATUS_SUCCESS;
    }
    if (OutputSize < Size) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    RtlCopyMemory(Output, Value, Size);
    return STATUS_SUCCESS;
}

static NTSTATUS AesTwinObjectLength(_In_ PPYM_AES_ALG_OBJECT Algorithm, _Out_ PULONG Length)
{
    // The byte count written is of no interest, but BCryptGetProperty requires somewhere to put
    // it.
    ULONG result = 0;
    *Length = 0;
    return BCryptGetProperty(Algorithm->Twin, BCRYPT_OBJECT_LENGTH, (PUCHAR)Length, sizeof(ULONG), &result, 0);
}

// A key-object buffer must hold the head and the twin's key object less the spare bytes; the
// twin's "ObjectLength" goes to TwinLength.
static NTSTATUS AesCheckKeyObjectSize(_In_ PPYM_AES_ALG_OBJECT Algorithm, _In_ ULONG Size, _Out_ PULONG TwinLength)
{
    *TwinLength = 0;
    // Checked before the twin is asked, so a buffer without room for the 88-byte head is refused
    // whatever the twin would answer.
    if (Size < PYM_AES_KEY_HEAD_SIZE) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    NTSTATUS status = AesTwinObjectLength(Algorithm, TwinLength);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The twin's object starts at byte 80, not 88, so a few bytes are spare. For a twin length of
    // 600 the least size taken is 687, leaving 607 bytes from byte 80 on, while "ObjectLength"
    // reports 688.
    return Size < *TwinLength + PYM_AES_KEY_HEAD_SIZE - 1 ? STATUS_BUFFER_TOO_SMALL : STATUS_SUCCESS;
}

// Fills a key object whose twin exists: a new key starts in the algorithm's mode.
static VOID AesFillKey(_Out_ PPYM_AES_KEY_OBJECT Key, _In_ PPYM_AES_ALG_OBJECT Algorithm,
    _In_reads_bytes_(KeyLength) const UCHAR* KeyBytes, _In_ ULONG KeyLength)
{
    RtlZeroMemory(Key->Key, sizeof(Key->Key));
    // Only the first 32 bytes are kept, while KeyLength below records the full length: a 64-byte
    // key leaves 32 bytes here and a KeyLength of 64, which AesKeySizeToAccelId refuses.
    RtlCopyMemory(Key->Key, KeyBytes, KeyLength < PYM_AES_MAX_KEY_BYTES ? KeyLength : PYM_AES_MAX_KEY_BYTES);
    Key->Algorithm = Algorithm;
    Key->KeyLength = KeyLength;
    // A copy, not a link: changing the algorithm's mode later leaves existing keys as they are.
    Key->Mode = Algorithm->Mode;
    Key->EncryptSession = NULL;
    Key->DecryptSession = NULL;
    // Set last, since the magic is what makes AesCheckKey accept the buffer; the fields it vouches
    // for are filled by then. TwinKey is the caller's to set beforehand.
    Key->Magic = PYM_AES_KEY_MAGIC;
}

NTSTATUS AesOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* Algorithm, LPCWSTR Name, ULONG Flags)
{
    PAGED_CODE();

    if (Algorithm == NULL || Name == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    BOOLEAN xts = wcscmp(Name, BCRYPT_XTS_AES_ALGORITHM) == 0;
    // Any name but the two AES ones is refused, and so is the HMAC flag, which has no meaning for
    // a cipher.
    if ((!xts && wcscmp(Name, BCRYPT_AES_ALGORITHM) != 0) || (Flags & BCRYPT_ALG_HANDLE_HMAC_FLAG) != 0) {
        return STATUS_NOT_SUPPORTED;
    }
    *Algorithm = NULL;
    BOOLEAN dispatch = (Flags & BCRYPT_PROV_DISPATCH) != 0;
    // A dispatch-level provider may be used where page faults are not allowed, so its object must
    // be in nonpaged pool. Zeroed memory also leaves Instance and LastStatus empty until an
    // accelerator call.
    PPYM_AES_ALG_OBJECT object =
        (PPYM_AES_ALG_OBJECT)PoolAllocateZeroed(sizeof(PYM_AES_ALG_OBJECT), dispatch ? NonPagedPoolNx : PagedPool);
    if (object == NULL) {
        return STATUS_NO_MEMORY;
    }
    object->Magic = PYM_AES_ALG_MAGIC;
    object->WipeLength = sizeof(PYM_AES_ALG_OBJECT);
    // Kept for later work buffers, which must follow the same paging rule as this object;
    // AesLearnKeyBytes picks its pool by it.
    object->Paged = dispatch ? 0 : 1;
    object->KeyHeadSize = PYM_AES_KEY_HEAD_SIZE;
    object->Dispatch = dispatch;
    object->SoftwareOnly = 0;
    object->Mode = xts ? AccelCipherXts : AccelCipherCbc;
    object->KeyLength = 16;
    // The twin gets the caller's flags unchanged, so it is opened for the same IRQL use as this
    // object. If it fails, the object is freed and the caller's handle stays NULL.
    NTSTATUS status = BCryptOpenAlgorithmProvider(&object->Twin, Name, MS_PRIMITIVE_PROVIDER, Flags);
    if (!NT_SUCCESS(status)) {
        PoolFree(object);
        return status;
    }
    *Algorithm = object;
    return STATUS_SUCCESS;
}

NTSTATUS AesCloseAlgorithmProvider(BCRYPT_ALG_HANDLE Algorithm, ULONG Flags)
{
    PAGED_CODE();
    UNREFERENCED_PARAMETER(Flags);

    if (Algorithm == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    PPYM_AES_ALG_OBJECT object = AesCheckAlgorithm(Algorithm);
    if (object == NULL) {
        return STATUS_INVALID_HANDLE;
    }
    // A failure here is only traced: the object is wiped and freed either way, so the handle is
    // gone once this call returns success.
    NTSTATUS status = BCryptCloseAlgorithmProvider(object->Twin, 0);
    if (!NT_SUCCESS(status)) {
        TraceMessageId(TRACE_TWIN_CLOSE_FAILED, status);
    }
    RtlSecureZeroMemory(object, object->WipeLength);
    PoolFree(object);
    return STATUS_SUCCESS;
}

// The algorithm of a property call: the handle's own, or a key's; the key goes to Key.
static PPYM_AES_ALG_OBJECT AesPropertyObject(_In_opt_ BCRYPT_HANDLE Object, _Out_ PPYM_AES_KEY_OBJECT* Key)
{
    // The handle is tried as an algorithm first and as a key only if that fails. With neither,
    // both results are NULL and the callers answer STATUS_INVALID_HANDLE.
    PPYM_AES_ALG_OBJECT algorithm = AesCheckAlgorithm(Object);
    *Key = algorithm == NULL ? AesCheckKey(Object) : NULL;
    return *Key != NULL ? (*Key)->Algorithm : algorithm;
}

// "ChainingMode": the provider names CBC, ECB, CCM and GCM itself; CFB and XTS the twin
// names, the key's twin for a key.
static NTSTATUS AesGetChainingMode(_In_ PPYM_AES_ALG_OBJECT Algorithm, _In_opt_ PPYM_AES_KEY_OBJECT Key,
    _Out_writes_bytes_opt_(Size) PUCHAR Output, _In_ ULONG Size, _Out_ ULONG* Result, _In_ ULONG Flags)
{
    // A key answers with its own mode, which may differ from the algorithm's once either has been
    // changed.
    ULONG mode = Key != NULL ? Key->Mode : Algorithm->Mode;
    PCWSTR name = AesModeName(mode);
    if (name != NULL) {
        return AesCopyProperty(name, PYM_AES_MODE_NAME_SIZE, Output, Size, Result);
    }
    if (mode == AccelCipherXts) {
        *Result = PYM_AES_MODE_NAME_SIZE;
    }
    return BCryptGetProperty(Key != NULL ? Key->TwinKey : Algorithm->Twin, BCRYPT_CHAINING_MODE, Output, Size, Result,
        Flags);
}

NTSTATUS AesGetProperty(BCRYPT_HANDLE Object, LPCWSTR Property, PUCHAR Output, ULONG Size, ULONG* Result, ULONG Flags)
{
    PPYM_AES_KEY_OBJECT key;
    PPYM_AES_ALG_OBJECT algorithm = AesPropertyObject(Object, &key);
    if (algorithm == NULL) {
        return STATUS_INVALID_HANDLE;
    }
    if (Result == NULL || Property == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (wcscmp(Property, BCRYPT_ALGORITHM_NAME) == 0) {
        // An "XTS-AES" handle also answers "AES" here.
        return AesCopyProperty(PymAesAlgorithmName, sizeof(PymAesAlgorithmName), Output, Size, Result);
    }
    if (wcscmp(Property, BCRYPT_BLOCK_LENGTH) == 0) {
        ULONG blockLength = PYM_AES_BLOCK_LENGTH;
        return AesCopyProperty(&blockLength, sizeof(blockLength), Output, Size, Result);
    }
    if (wcscmp(Property, BCRYPT_OBJECT_LENGTH) == 0) {
        ULONG twinLength;
        NTSTATUS status = AesTwinObjectLength(algorithm, &twinLength);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // The size callers should allocate for a key object. It is worked out from the algorithm's
        // twin even when a key handle is given, and it always passes AesCheckKeyObjectSize.
        ULONG objectLength = algorithm->KeyHeadSize + twinLength;
        return AesCopyProperty(&objectLength, sizeof(objectLength), Output, Size, Result);
    }
    if (wcscmp(Property, BCRYPT_CHAINING_MODE) == 0) {
        return AesGetChainingMode(algorithm, key, Output, Size, Result, Flags);
    }
    if (wcscmp(Property, PymChatConfigurationProperty) == 0) {
        *Result = sizeof(PYM_CHAT_CONFIGURATION);
        if (Output == NULL) {
            return STATUS_SUCCESS;
        }
        if (Size < sizeof(PYM_CHAT_CONFIGURATION)) {
            return STATUS_BUFFER_TOO_SMALL;
        }
        // The values are read afresh only once the buffer is known to fit, so a size query does
        // not reach the registry. The read needs PASSIVE_LEVEL and updates the driver-wide table,
        // which is then copied out.
        ReadChatConfiguration(&PymChatConfiguration);
        RtlCopyMemory(Output, &PymChatConfiguration, sizeof(PYM_CHAT_CONFIGURATION));
        return STATUS_SUCCESS;
    }
    // A key's own properties ("AuthTagLength" of its mode among them) are its twin's to answer.
    return BCryptGetProperty(key != NULL ? key->TwinKey : algorithm->Twin, Property, Output, Size, Result, Flags);
}

// A property only the twin algorithm takes: from then on the algorithm runs in the twin.
static NTSTATUS AesSetTwinAlgorithmProperty(_Inout_ PPYM_AES_ALG_OBJECT Algorithm, _In_ LPCWSTR Property,
    _In_reads_bytes_(Size) PUCHAR Input, _In_ ULONG Size, _In_ ULONG Flags)
{
    NTSTATUS status = BCryptSetProperty(Algorithm->Twin, Property, Input, Size, Flags);
    if (NT_SUCCESS(status)) {
        // Set only when the twin accepted the value. The accelerator path does not know such a
        // setting, so its results would differ from the twin's; nothing here sets the flag back to
        // 0.
        Algorithm->SoftwareOnly = 1;
    }
    return status;
}

NTSTATUS AesSetProperty(BCRYPT_HANDLE Object, LPCWSTR Property, PUCHAR Input, ULONG Size, ULONG Flags)
{
    PPYM_AES_KEY_OBJECT key;
    PPYM_AES_ALG_OBJECT algorithm = AesPropertyObject(Object, &key);
    if (algorithm == NULL) {
        return STATUS_INVALID_HANDLE;
    }
    if (Input == NULL || Property == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (wcscmp(Property, BCRYPT_CHAINING_MODE) == 0) {
        // The mode of the key given, else of the algorithm, once its twin took it.
        ULONG mode = Size != 0 ? AesModeFromName(Input, Size) : 0;
        // Unknown names and empty values stop here, before the twin sees them, so the twin cannot
        // end up in a mode that has no id on this side.
        if (mode == 0) {
            return STATUS_INVALID_PARAMETER;
        }
        NTSTATUS status =
            BCryptSetProperty(key != NULL ? key->TwinKey : algorithm->Twin, Property, Input, Size, Flags);
        // Stored only on success; otherwise the accelerator path would run in one mode and the
        // twin in another.
        if (NT_SUCCESS(status)) {
            *(key != NULL ? &key->Mode : &algorithm->Mode) = mode;
        }
        return status;
    }
    BOOLEAN keyLength = wcscmp(Property, BCRYPT_KEY_LENGTH) == 0;
    if (keyLength) {
        ULONG bits;
        if (Size < sizeof(bits)) {
            return STATUS_INVALID_PARAMETER;
        }
        // Copied rather than read through a cast, as the caller's byte buffer need not be aligned
        // for a ULONG.
        RtlCopyMemory(&bits, Input, sizeof(bits));
        // CNG gives the length in bits and the object keeps bytes: 256 becomes 32.
        algorithm->KeyLength = bits / 8;
    }
    // With a key handle these three go to the key's twin first. Other properties set on a key skip
    // this step and land on its algorithm, where success affects every key of that algorithm.
    if (key != NULL && (keyLength || wcscmp(Property, BCRYPT_INITIALIZATION_VECTOR) == 0 ||
                           wcscmp(Property, BCRYPT_MESSAGE_BLOCK_LENGTH) == 0)) {
        NTSTATUS status = BCryptSetProperty(key->TwinKey, Property, Input, Size, Flags);
        // Only STATUS_NOT_SUPPORTED falls through to the algorithm's twin; success and other
        // errors are the final answer.
        if (status != STATUS_NOT_SUPPORTED) {
            return status;
        }
    }
    return AesSetTwinAlgorithmProperty(algorithm, Property, Input, Size, Flags);
}

NTSTATUS AesGenerateKey(BCRYPT_ALG_HANDLE Algorithm, BCRYPT_KEY_HANDLE* Key, PUCHAR KeyObject, ULONG KeyObjectSize,
    PUCHAR Secret, ULONG SecretLength, ULONG Flags)
{
    PPYM_AES_ALG_OBJECT algorithm = AesCheckAlgorithm(Algorithm);
    if (algorithm == NULL) {
        return STATUS_INVALID_HANDLE;
    }
    if (KeyObject == NULL || Key == NULL || Secret == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Key = NULL;
    // Refused before the buffer is touched or the twin is called.
    if (AesKeySizeToAccelId(SecretLength) == PymAesKeyRefused) {
        return STATUS_INVALID_PARAMETER;
    }
    algorithm->KeyLength = SecretLength;
    ULONG twinLength;
    NTSTATUS status = AesCheckKeyObjectSize(algorithm, KeyObjectSize, &twinLength);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PPYM_AES_KEY_OBJECT key = (PPYM_AES_KEY_OBJECT)KeyObject;
    // Cleared because the caller's buffer may hold anything, and the failure branch below reads it
    // to decide whether there is a twin key to destroy.
    key->TwinKey = NULL;
    status = BCryptGenerateSymmetricKey(algorithm->Twin, &key->TwinKey, key->TwinKeyObject, twinLength, Secret,
        SecretLength, Flags);
    if (!NT_SUCCESS(status)) {
        if (key->TwinKey != NULL) {
            BCryptDestroyKey(key->TwinKey);
            key->TwinKey = NULL;
        }
        return status;
    }
    // Done only after the twin exists, so a buffer gets its magic together with a working twin
    // key.
    AesFillKey(key, algorithm, Secret, SecretLength);
    *Key = key;
    return STATUS_SUCCESS;
}

// The key bytes of a new twin, through its "KeyDataBlob"; the copy is wiped before it goes.
static NTSTATUS AesLearnKeyBytes(_Inout_ PPYM_AES_KEY_OBJECT Key, _In_ PPYM_AES_ALG_OBJECT Algorithm)
{
    ULONG size = 0;
    // The first export only asks for the size; the second fills a buffer of that size.
    NTSTATUS status = BCryptExportKey(Key->TwinKey, NULL, BCRYPT_KEY_DATA_BLOB, NULL, 0, &size, 0);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PUCHAR blob = (PUCHAR)PoolAllocateZeroed(size, Algorithm->Paged ? PagedPool : NonPagedPoolNx);
    if (blob == NULL) {
        return STATUS_NO_MEMORY;
    }
    status = BCryptExportKey(Key->TwinKey, NULL, BCRYPT_KEY_DATA_BLOB, blob, size, &size, 0);
    BCRYPT_KEY_DATA_BLOB_HEADER header;
    if (NT_SUCCESS(status)) {
        // The blob is the twin's: its key length is still held to the bytes it brought.
        RtlCopyMemory(&header, blob, size < sizeof(header) ? size : sizeof(header));
        // The size test comes first so that the subtraction cannot wrap. With the 12-byte header
        // and a 16-byte key the blob is 28 bytes, and a header claiming 17 key bytes is refused.
        if (size < sizeof(header) || header.cbKeyData > size - sizeof(header)) {
            status = STATUS_INVALID_PARAMETER;
        }
    }
    if (NT_SUCCESS(status)) {
        AesFillKey(Key, Algorithm, blob + sizeof(header), header.cbKeyData);
    }
    // Reached on failure too, since a failed export or a refused header may still have left key
    // bytes in the blob.
    RtlSecureZeroMemory(blob, size);
    PoolFree(blob);
    return status;
}

NTSTATUS AesImportKey(BCRYPT_ALG_HANDLE Algorithm, BCRYPT_KEY_HANDLE ImportKey, LPCWSTR BlobType,
    BCRYPT_KEY_HANDLE* Key, PUCHAR KeyObject, ULONG KeyObjectSize, PUCHAR Input, ULONG InputSize, ULONG Flags)
{
    PPYM_AES_ALG_OBJECT algorithm = AesCheckAlgorithm(Algorithm);
    // A NULL import key is allowed and means the blob is not wrapped; a non-null handle that fails
    // the check is an error, not treated as absent.
    PPYM_AES_KEY_OBJECT importKey = ImportKey != NULL ? AesCheckKey(ImportKey) : NULL;
    if (algorithm == NULL || (ImportKey != NULL && importKey == NULL)) {
        return STATUS_INVALID_HANDLE;
    }
    if (Key == NULL || KeyObject == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Key = NULL;
    ULONG twinLength;
    NTSTATUS status = AesCheckKeyObjectSize(algorithm, KeyObjectSize, &twinLength);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PPYM_AES_KEY_OBJECT key = (PPYM_AES_KEY_OBJECT)KeyObject;
    key->TwinKey = NULL;
    // The twin does not know this provider's objects, so the wrapping key is handed over as its
    // own twin key.
    status = BCryptImportKey(algorithm->Twin, importKey != NULL ? importKey->TwinKey : NULL, BlobType, &key->TwinKey,
        key->TwinKeyObject, twinLength, Input, InputSize, Flags);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The twin does the unwrapping and parsing, so the plain key bytes the accelerator needs must
    // be fetched back from it. Without them the import fails and the twin key is destroyed again.
    status = AesLearnKeyBytes(key, algorithm);
    if (!NT_SUCCESS(status)) {
        BCryptDestroyKey(key->TwinKey);
        key->TwinKey = NULL;
        return status;
    }
    *Key = key;
    return STATUS_SUCCESS;
}

NTSTATUS AesExportKey(BCRYPT_KEY_HANDLE Key, BCRYPT_KEY_HANDLE ExportKey, LPCWSTR BlobType, PUCHAR Output,
    ULONG OutputSize, ULONG* Result, ULONG Flags)
{
    PPYM_AES_KEY_OBJECT key = AesCheckKey(Key);
    PPYM_AES_KEY_OBJECT exportKey = ExportKey != NULL ? AesCheckKey(ExportKey) : NULL;
    if (key == NULL || (ExportKey != NULL && exportKey == NULL)) {
        return STATUS_INVALID_HANDLE;
    }
    // Blob types, size queries and buffer checks are left to the twin; only the two handles are
    // translated.
    return BCryptExportKey(key->TwinKey, exportKey != NULL ? exportKey->TwinKey : NULL, BlobType, Output, OutputSize,
        Result, Flags);
}

// The copy keeps the source's bytes, algorithm, length and mode, as its twin keeps the source
// twin's; it caches no session. A failed copy leaves no key object behind.
NTSTATUS AesDuplicateKey(BCRYPT_KEY_HANDLE Key, BCRYPT_KEY_HANDLE* NewKey, PUCHAR KeyObject, ULONG KeyObjectSize,
    ULONG Flags)
{
    PPYM_AES_KEY_OBJECT source = AesCheckKey(Key);
    if (source == NULL) {
        return STATUS_INVALID_HANDLE;
    }
    if (NewKey == NULL || KeyObject == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG twinLength;
    NTSTATUS status = AesCheckKeyObjectSize(source->Algorithm, KeyObjectSize, &twinLength);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    PPYM_AES_KEY_OBJECT copy = (PPYM_AES_KEY_OBJECT)KeyObject;
    // Copies the first 72 bytes: magic, key bytes, algorithm, length, mode and both session
    // pointers.
    RtlCopyMemory(copy, source, offsetof(PYM_AES_KEY_OBJECT, TwinKey));
    // The copied pointers carry no reference of their own; left in place, two keys would release
    // the same session.
    copy->EncryptSession = NULL;
    copy->DecryptSession = NULL;
    copy->TwinKey = NULL;
    status = BCryptDuplicateKey(source->TwinKey, &copy->TwinKey, copy->TwinKeyObject, twinLength, Flags);
    if (!NT_SUCCESS(status)) {
        // Clears the first 80 bytes, so the copied key bytes and magic do not stay in the caller's
        // buffer.
        RtlSecureZeroMemory(copy, offsetof(PYM_AES_KEY_OBJECT, TwinKeyObject));
        return status;
    }
    *NewKey = copy;
    return STATUS_SUCCESS;
}

NTSTATUS AesDestroyKey(BCRYPT_KEY_HANDLE Key)
{
    PPYM_AES_KEY_OBJECT key = AesCheckKey(Key);
    if (key == NULL) {
        return STATUS_INVALID_HANDLE;
    }
    NTSTATUS status = BCryptDestroyKey(key->TwinKey);
    if (!NT_SUCCESS(status)) {
        TraceMessageId(TRACE_TWIN_DESTROY_FAILED, status);
    }
    // Must come before the wipe, which clears fields this call needs to find the cached sessions.
    AesReleaseKeySessions(key);
    // WipeLength is the algorithm object's size, 64 bytes, which covers the magic and the kept key
    // bytes. The buffer itself belongs to the caller and is not freed.
    RtlSecureZeroMemory(key, key->Algorithm->WipeLength);
    return STATUS_SUCCESS;
}
