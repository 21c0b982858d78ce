// The test family: every slot of an algorithm family, its "accelerator" side a second CNG
// key or secret, its answers and calls under the test's control.
#include "testfamilyops.h"

#include <mutex>

// What the accelerator slots return. While it is STATUS_SUCCESS, its initial value, a slot goes on
// to the real CNG call; another value is returned before the slot touches its objects.
NTSTATUS Answer;
// Kept apart from Answer, so a test can let operations fail while destruction succeeds, or the
// reverse.
NTSTATUS DestroyAnswer;
std::map<std::string, int> Calls;
// CNG handles by algorithm name. A test must enter a name before a slot looks it up, since a name
// not found yields a null handle.
std::map<std::u16string, BCRYPT_ALG_HANDLE> HardwareAlgorithms;
const char* const StateNames[] = {"usable", "absent", "failing", "informational"};
// Guards Calls, which slots may change from several threads; CallsOf and ClearCalls take it so
// that tests need not.
static std::mutex CallsLock;

int CallsOf(const char* Slot)
{
    std::lock_guard<std::mutex> guard(CallsLock);
    // Looked up with find, so asking about a slot that was not called gives 0 without adding an
    // entry.
    auto found = Calls.find(Slot);
    return found == Calls.end() ? 0 : found->second;
}

void ClearCalls()
{
    std::lock_guard<std::mutex> guard(CallsLock);
    Calls.clear();
}

// The cast needs the driver's key object to be the first member of TEST_KEY. The result points at
// the field itself, so import and generation can store the new handle through it.
BCRYPT_KEY_HANDLE* HardwareKey(PVOID Key)
{
    return &((TEST_KEY*)Key)->Hardware;
}

namespace {

// Every object checked here must begin with a PYM_OBJECT_HEADER, since the magic is read before
// the type is known.
BOOLEAN HasMagic(PVOID Object, ULONG Magic)
{
    return Object != nullptr && ((PPYM_OBJECT_HEADER)Object)->Magic == Magic;
}

BCRYPT_ALG_HANDLE HardwareAlgorithm(PVOID Object)
{
    // The name is copied into a string so that the lookup compares characters, not pointers.
    return HardwareAlgorithms[std::u16string(((PPYM_OBJECT_HEADER)Object)->AlgorithmName)];
}

void CountCall(const char* Slot)
{
    // Held for the count alone; the slot's CNG call runs outside the lock.
    std::lock_guard<std::mutex> guard(CallsLock);
    Calls[Slot]++;
}

// Every accelerator slot counts its call and answers Answer when that is a failure.
#define ACCELERATOR_SLOT(name)          \
    CountCall(name);                    \
    if (Answer != STATUS_SUCCESS) {     \
        return Answer;                  \
    }

BOOLEAN ValidateAlgorithm(PVOID Object) { return HasMagic(Object, TEST_ALG_MAGIC); }
// Secrets carry the key magic too, as the families whose secrets answer properties.
BOOLEAN ValidateKey(PVOID Object) { return HasMagic(Object, TEST_KEY_MAGIC) || HasMagic(Object, TEST_SECRET_MAGIC); }
BOOLEAN ValidateSecret(PVOID Object) { return HasMagic(Object, TEST_SECRET_MAGIC); }

// Counts its call but ignores Answer, so blob types stay available while the accelerator fails.
// Any selector other than the private one gets the public type, and any algorithm other than RSA
// gets the ECC types.
NTSTATUS GetKeyBlobType(PVOID Key, ULONG Selector, PWSTR Buffer, ULONG BufferBytes, PULONG ResultLength)
{
    CountCall("GetKeyBlobType");
    bool rsa = std::u16string(((PPYM_OBJECT_HEADER)Key)->AlgorithmName) == BCRYPT_RSA_ALGORITHM;
    std::u16string type = Selector == PYM_PRIVATE_BLOB_SELECTOR ? (rsa ? BCRYPT_RSAFULLPRIVATE_BLOB : BCRYPT_ECCPRIVATE_BLOB)
                                                                 : (rsa ? BCRYPT_RSAPUBLIC_BLOB : BCRYPT_ECCPUBLIC_BLOB);
    *ResultLength = (ULONG)((type.size() + 1) * sizeof(WCHAR));
    if (*ResultLength > BufferBytes) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    std::copy(type.begin(), type.end(), Buffer);
    return STATUS_SUCCESS;
}

// Nothing to open or close per object: the CNG handles are shared and found through
// HardwareAlgorithms.
NTSTATUS OpenAlgorithm(PPYM_ALG_OBJECT, LPCWSTR, ULONG) { return STATUS_SUCCESS; }
NTSTATUS CloseAlgorithm(PPYM_ALG_OBJECT, ULONG) { return STATUS_SUCCESS; }

PPYM_KEY_OBJECT CreateKeyObject(PPYM_ALG_OBJECT, ULONG)
{
    // Zeroed memory leaves the hardware handle null until an import or generation fills it, and
    // DestroyKey relies on that. The algorithm name is not set here, though GetKeyBlobType reads
    // it, so the caller must fill it in.
    TEST_KEY* key = (TEST_KEY*)PoolAllocateZeroed(sizeof(TEST_KEY), NonPagedPoolNx);
    if (key == nullptr) {
        return nullptr;
    }
    key->Key.Header.Magic = TEST_KEY_MAGIC;
    return &key->Key;
}

// Releases the hardware key whatever Answer says, and returns DestroyAnswer only afterwards, so a
// reported failure leaks no handle. The object's own memory is not freed here.
NTSTATUS DestroyKey(PPYM_KEY_OBJECT Key)
{
    CountCall("DestroyKey");
    if (*HardwareKey(Key) != nullptr) {
        BCryptDestroyKey(*HardwareKey(Key));
    }
    return DestroyAnswer;
}

NTSTATUS ImportKeyPair(PPYM_ALG_OBJECT Algorithm, LPCWSTR BlobType, PPYM_KEY_OBJECT Key, PUCHAR Blob, ULONG Length,
    ULONG Flags)
{
    // The macro contains a return: on a failing Answer the call is counted, the import is skipped
    // and the key's hardware handle stays null.
    ACCELERATOR_SLOT("ImportKeyPair");
    return BCryptImportKeyPair(HardwareAlgorithm(Algorithm), nullptr, BlobType, HardwareKey(Key), Blob, Length, Flags);
}

NTSTATUS ExportKey(PPYM_KEY_OBJECT Key, PPYM_KEY_OBJECT, LPCWSTR BlobType, PUCHAR Output, ULONG Length,
    PULONG Result, ULONG Flags)
{
    ACCELERATOR_SLOT("ExportKey");
    return BCryptExportKey(*HardwareKey(Key), nullptr, BlobType, Output, Length, Result, Flags);
}

NTSTATUS SignHash(PPYM_KEY_OBJECT Key, PVOID Padding, PUCHAR Hash, ULONG HashLength, PUCHAR Output, ULONG Length,
    PULONG Result, ULONG Flags)
{
    ACCELERATOR_SLOT("SignHash");
    return BCryptSignHash(*HardwareKey(Key), Padding, Hash, HashLength, Output, Length, Result, Flags);
}

NTSTATUS VerifySignature(PPYM_KEY_OBJECT Key, PVOID Padding, PUCHAR Hash, ULONG HashLength, PUCHAR Signature,
    ULONG SignatureLength, ULONG Flags)
{
    ACCELERATOR_SLOT("VerifySignature");
    return BCryptVerifySignature(*HardwareKey(Key), Padding, Hash, HashLength, Signature, SignatureLength, Flags);
}

// As in CNG, the new pair cannot be used until FinalizeKeyPair has run on it.
NTSTATUS GenerateKeyPair(PPYM_ALG_OBJECT Algorithm, PPYM_KEY_OBJECT Key, ULONG Length, ULONG Flags)
{
    ACCELERATOR_SLOT("GenerateKeyPair");
    return BCryptGenerateKeyPair(HardwareAlgorithm(Algorithm), HardwareKey(Key), Length, Flags);
}

NTSTATUS FinalizeKeyPair(PPYM_KEY_OBJECT Key, ULONG Flags)
{
    ACCELERATOR_SLOT("FinalizeKeyPair");
    return BCryptFinalizeKeyPair(*HardwareKey(Key), Flags);
}

#define TEST_SECRET_BYTES 32

// Serves three kinds of object, told apart by magic: a secret answers one property with a derived
// value, a key asks its hardware key, and anything else is taken as an algorithm and looked up by
// name.
NTSTATUS GetProperty(PVOID Object, LPCWSTR Property, PUCHAR Output, ULONG Length, PULONG Result, ULONG Flags)
{
    ACCELERATOR_SLOT("GetProperty");
    if (HasMagic(Object, TEST_SECRET_MAGIC)) {
        // The raw secret stands in as its SHA-256, which the accelerator side can give; like the
        // families' secrets it is handed out whole or not at all.
        BCryptBuffer hash = {sizeof(BCRYPT_SHA256_ALGORITHM), KDF_HASH_ALGORITHM, (PVOID)BCRYPT_SHA256_ALGORITHM};
        BCryptBufferDesc parameters = {BCRYPTBUFFER_VERSION, 1, &hash};
        if (std::u16string(Property) != u"HylSecretData") {
            return STATUS_NOT_SUPPORTED;
        }
        // A null output is a size query and passes on to the derivation. A real buffer of 16
        // bytes, say, is refused with 32 as the result, so no partial value is handed out.
        if (Output != nullptr && Length < TEST_SECRET_BYTES) {
            *Result = TEST_SECRET_BYTES;
            return STATUS_BUFFER_TOO_SMALL;
        }
        return BCryptDeriveKey(((TEST_SECRET*)Object)->Hardware, BCRYPT_KDF_HASH, &parameters, Output, Length, Result, 0);
    }
    BCRYPT_HANDLE handle = HasMagic(Object, TEST_KEY_MAGIC) ? *HardwareKey(Object) : HardwareAlgorithm(Object);
    return BCryptGetProperty(handle, Property, Output, Length, Result, Flags);
}

// The accelerator side takes one setting of its own, which the software provider does not know.
NTSTATUS SetProperty(PVOID, LPCWSTR Property, PUCHAR, ULONG, ULONG)
{
    // A failing Answer comes before the name check, so it also hides the accelerator's own
    // setting.
    ACCELERATOR_SLOT("SetProperty");
    return std::u16string(Property) == TEST_ACCELERATOR_SETTING ? STATUS_SUCCESS : STATUS_NOT_SUPPORTED;
}

NTSTATUS Encrypt(PPYM_KEY_OBJECT Key, PUCHAR Input, ULONG InputLength, PVOID Padding, PUCHAR Iv, ULONG IvLength,
    PUCHAR Output, ULONG Length, PULONG Result, ULONG Flags)
{
    ACCELERATOR_SLOT("Encrypt");
    return BCryptEncrypt(*HardwareKey(Key), Input, InputLength, Padding, Iv, IvLength, Output, Length, Result, Flags);
}

NTSTATUS Decrypt(PPYM_KEY_OBJECT Key, PUCHAR Input, ULONG InputLength, PVOID Padding, PUCHAR Iv, ULONG IvLength,
    PUCHAR Output, ULONG Length, PULONG Result, ULONG Flags)
{
    ACCELERATOR_SLOT("Decrypt");
    return BCryptDecrypt(*HardwareKey(Key), Input, InputLength, Padding, Iv, IvLength, Output, Length, Result, Flags);
}

// Both keys must have hardware handles, as the agreement runs between those; the new CNG secret is
// stored in the secret object for DeriveKey, GetProperty and DestroySecret.
NTSTATUS SecretAgreement(PPYM_KEY_OBJECT Private, PPYM_KEY_OBJECT Public, PPYM_SECRET_OBJECT Secret, ULONG Flags)
{
    ACCELERATOR_SLOT("SecretAgreement");
    return BCryptSecretAgreement(*HardwareKey(Private), *HardwareKey(Public), &((TEST_SECRET*)Secret)->Hardware, Flags);
}

NTSTATUS DeriveKey(PPYM_SECRET_OBJECT Secret, LPCWSTR Kdf, BCryptBufferDesc* Parameters, PUCHAR Output, ULONG Length,
    PULONG Result, ULONG Flags)
{
    ACCELERATOR_SLOT("DeriveKey");
    return BCryptDeriveKey(((TEST_SECRET*)Secret)->Hardware, Kdf, Parameters, Output, Length, Result, Flags);
}

NTSTATUS DestroySecret(PPYM_SECRET_OBJECT Secret)
{
    CountCall("DestroySecret");
    // The handle is still null when no agreement succeeded for this object, and then there is
    // nothing to destroy.
    if (((TEST_SECRET*)Secret)->Hardware != nullptr) {
        BCryptDestroySecret(((TEST_SECRET*)Secret)->Hardware);
    }
    return DestroyAnswer;
}

PPYM_SECRET_OBJECT CreateSecretObject(PPYM_KEY_OBJECT Private)
{
    TEST_SECRET* secret = (TEST_SECRET*)PoolAllocateZeroed(sizeof(TEST_SECRET), NonPagedPoolNx);
    if (secret == nullptr) {
        return nullptr;
    }
    secret->Secret.Header.Magic = TEST_SECRET_MAGIC;
    // The secret takes over both flags of the private key, so the two objects agree on them from
    // the start. Its hardware handle stays null until SecretAgreement.
    secret->Secret.Header.SoftwareOnly = Private->Header.SoftwareOnly;
    secret->Secret.Header.NoAccelerator = Private->Header.NoAccelerator;
    return &secret->Secret;
}

} // namespace

// Returns null when the allocation fails. Only the magic is set; the name that HardwareAlgorithm
// looks up has to be filled in by the caller.
PPYM_ALG_OBJECT TestFactory(ULONG)
{
    PPYM_ALG_OBJECT object = (PPYM_ALG_OBJECT)PoolAllocateZeroed(sizeof(PYM_ALG_OBJECT), NonPagedPoolNx);
    if (object != nullptr) {
        object->Header.Magic = TEST_ALG_MAGIC;
    }
    return object;
}

// A const object at namespace scope is private to its source file in C++; this declaration makes
// the table visible to others.
extern const PYM_ALG_OPS TestOps;
// The entries are matched by position, so they must follow the member order of PYM_ALG_OPS.
// Encrypt and Decrypt, like the three validators, have the same signature, and swapping them would
// still compile.
const PYM_ALG_OPS TestOps = {ValidateAlgorithm, ValidateKey, GetKeyBlobType, OpenAlgorithm, CloseAlgorithm,
    CreateKeyObject, DestroyKey, ImportKeyPair, ExportKey, SignHash, VerifySignature, GenerateKeyPair, FinalizeKeyPair,
    GetProperty, SetProperty, Encrypt, Decrypt, SecretAgreement, DeriveKey, DestroySecret, ValidateSecret,
    CreateSecretObject};
