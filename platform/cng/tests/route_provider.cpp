// A user-mode provider image for the router's tests, installed as upymprov.dll: its getters
// hand out tables whose every entry logs its name and whether the handles it was given are its
// own objects, another provider's marked ECDH key ("foreign") or something else ("other").
// The getters refuse "ECDSA_P384". Its attach calls back into BCrypt, as a provider's does.
#include <bcrypt_provider.h>
#include <libloaderapi.h>

#include <cstdlib>
#include <mutex>
#include <string>

namespace {

// Stands in the first field of each object made here, which is how Kind and Free recognise their
// own.
#define TEST_OBJECT_MAGIC 0x50545354 // "TSTP"
// The value Kind looks for in bytes 4 to 7 of a handle that is not its own. The router's tests
// check that a primitive ECDH key carries it there.
#define FOREIGN_KEY_MARK 0x4D534B59

// The layout matters, as Kind reads other providers' objects through it: Magic at byte 0, Mark at
// byte 4.
struct TEST_OBJECT {
    ULONG Magic;
    ULONG Mark;
};

// LogLock guards Log, which grows and is not cleared; the reader remembers how far it has read.
std::mutex LogLock;
std::string Log;
ULONG Attaches = 0;

// Appends one entry and closes it with a semicolon, so that the tests can compare several calls as
// one string.
void Note(const std::string& Entry)
{
    std::lock_guard<std::mutex> lock(LogLock);
    Log += Entry + ";";
}

std::string Narrow(LPCWSTR Text)
{
    // A null name is logged as "(null)", because a string view cannot be built from a null
    // pointer. The narrowing keeps one char per unit, so names must be ASCII.
    std::u16string_view text(Text != nullptr ? Text : u"(null)");
    return std::string(text.begin(), text.end());
}

// Tells whose object a handle is by reading its first eight bytes, so a handle that is not null
// must point to at least that much readable memory. Null is tested first for that reason, and
// Magic before Mark, because an object made here has Mark zero.
const char* Kind(BCRYPT_HANDLE Handle)
{
    auto* object = (TEST_OBJECT*)Handle;
    if (object == nullptr) {
        return "none";
    }
    if (object->Magic == TEST_OBJECT_MAGIC) {
        return "own";
    }
    return object->Mark == FOREIGN_KEY_MARK ? "foreign" : "other";
}

NTSTATUS Make(BCRYPT_HANDLE* Handle)
{
    // Zeroed memory leaves Mark at 0. Algorithms, keys and secrets are the same kind of object
    // here and keep no link to each other.
    auto* object = (TEST_OBJECT*)std::calloc(1, sizeof(TEST_OBJECT));
    object->Magic = TEST_OBJECT_MAGIC;
    *Handle = object;
    return STATUS_SUCCESS;
}

// Releases an object made here; null or an object with another magic gives STATUS_INVALID_HANDLE
// and is left alone.
NTSTATUS Free(BCRYPT_HANDLE Handle)
{
    auto* object = (TEST_OBJECT*)Handle;
    if (object == nullptr || object->Magic != TEST_OBJECT_MAGIC) {
        return STATUS_INVALID_HANDLE;
    }
    object->Magic = 0;
    std::free(object);
    return STATUS_SUCCESS;
}

NTSTATUS Open(BCRYPT_ALG_HANDLE* Algorithm, LPCWSTR Name, ULONG Flags)
{
    // The flags are logged in decimal, so BCRYPT_PROV_DISPATCH appears as 1.
    Note("OpenAlgorithmProvider " + Narrow(Name) + " " + std::to_string(Flags));
    return Make(Algorithm);
}

// Serves algorithm, key and secret handles alike. The result is a fixed 7 that the tests recognise
// as this provider's answer, and the output buffer is not written.
NTSTATUS GetProperty(BCRYPT_HANDLE Object, LPCWSTR Property, PUCHAR, ULONG, ULONG* Result, ULONG)
{
    Note(std::string("GetProperty ") + Kind(Object) + " " + Narrow(Property));
    *Result = 7;
    return STATUS_SUCCESS;
}

NTSTATUS SetProperty(BCRYPT_HANDLE Object, LPCWSTR Property, PUCHAR, ULONG Length, ULONG)
{
    // The length is logged to show that it arrived; the value is not read.
    Note(std::string("SetProperty ") + Kind(Object) + " " + Narrow(Property) + " " + std::to_string(Length));
    return STATUS_SUCCESS;
}

NTSTATUS Close(BCRYPT_ALG_HANDLE Algorithm, ULONG)
{
    // Logged before the release, because Kind reads the object.
    Note(std::string("CloseAlgorithmProvider ") + Kind(Algorithm));
    return Free(Algorithm);
}

NTSTATUS GenerateKeyPair(BCRYPT_ALG_HANDLE Algorithm, BCRYPT_KEY_HANDLE* Key, ULONG Length, ULONG)
{
    Note(std::string("GenerateKeyPair ") + Kind(Algorithm) + " " + std::to_string(Length));
    return Make(Key);
}

NTSTATUS FinalizeKeyPair(BCRYPT_KEY_HANDLE Key, ULONG)
{
    Note(std::string("FinalizeKeyPair ") + Kind(Key));
    return STATUS_SUCCESS;
}

NTSTATUS ImportKeyPair(BCRYPT_ALG_HANDLE Algorithm, BCRYPT_KEY_HANDLE ImportKey, LPCWSTR BlobType,
    BCRYPT_KEY_HANDLE* Key, PUCHAR, ULONG Length, ULONG)
{
    // Both handles are named: the algorithm's and that of the optional import key, which shows as
    // "none" when null. The blob is not looked at, just its length.
    Note(std::string("ImportKeyPair ") + Kind(Algorithm) + " " + Kind(ImportKey) + " " + Narrow(BlobType) + " " +
         std::to_string(Length));
    return Make(Key);
}

// Reports a fixed size of 5 and writes no blob.
NTSTATUS ExportKey(BCRYPT_KEY_HANDLE Key, BCRYPT_KEY_HANDLE ExportKey, LPCWSTR BlobType, PUCHAR, ULONG,
    ULONG* Result, ULONG)
{
    Note(std::string("ExportKey ") + Kind(Key) + " " + Kind(ExportKey) + " " + Narrow(BlobType));
    *Result = 5;
    return STATUS_SUCCESS;
}

NTSTATUS DestroyKey(BCRYPT_KEY_HANDLE Key)
{
    Note(std::string("DestroyKey ") + Kind(Key));
    return Free(Key);
}

// Common part of Encrypt, Decrypt and SignHash. The output size is reported as the input length,
// so 3 bytes in give a result of 3, and no output bytes are written.
NTSTATUS Crypt(const char* Name, BCRYPT_KEY_HANDLE Key, ULONG InputLength, ULONG* Result)
{
    Note(std::string(Name) + " " + Kind(Key) + " " + std::to_string(InputLength));
    *Result = InputLength;
    return STATUS_SUCCESS;
}

// The unused parameters stay, without names, because the function must have the type of its table
// entry.
NTSTATUS Encrypt(BCRYPT_KEY_HANDLE Key, PUCHAR, ULONG InputLength, VOID*, PUCHAR, ULONG, PUCHAR, ULONG, ULONG* Result,
    ULONG)
{
    return Crypt("Encrypt", Key, InputLength, Result);
}

NTSTATUS Decrypt(BCRYPT_KEY_HANDLE Key, PUCHAR, ULONG InputLength, VOID*, PUCHAR, ULONG, PUCHAR, ULONG, ULONG* Result,
    ULONG)
{
    return Crypt("Decrypt", Key, InputLength, Result);
}

NTSTATUS SignHash(BCRYPT_KEY_HANDLE Key, VOID*, PUCHAR, ULONG InputLength, PUCHAR, ULONG, ULONG* Result, ULONG)
{
    return Crypt("SignHash", Key, InputLength, Result);
}

NTSTATUS VerifySignature(BCRYPT_KEY_HANDLE Key, VOID*, PUCHAR, ULONG HashLength, PUCHAR, ULONG, ULONG)
{
    Note(std::string("VerifySignature ") + Kind(Key) + " " + std::to_string(HashLength));
    // A failure on purpose: it lets a test see that the provider's own status reaches the caller.
    return STATUS_INVALID_SIGNATURE;
}

NTSTATUS SecretAgreement(BCRYPT_KEY_HANDLE PrivateKey, BCRYPT_KEY_HANDLE PublicKey, BCRYPT_SECRET_HANDLE* Secret, ULONG)
{
    // The public key may belong to another provider, which is where "foreign" appears in the log.
    Note(std::string("SecretAgreement ") + Kind(PrivateKey) + " " + Kind(PublicKey));
    return Make(Secret);
}

// Reports a fixed 32 bytes and derives nothing.
NTSTATUS DeriveKey(BCRYPT_SECRET_HANDLE Secret, LPCWSTR Kdf, BCryptBufferDesc*, PUCHAR, ULONG, ULONG* Result, ULONG)
{
    Note(std::string("DeriveKey ") + Kind(Secret) + " " + Narrow(Kdf));
    *Result = 32;
    return STATUS_SUCCESS;
}

NTSTATUS DestroySecret(BCRYPT_SECRET_HANDLE Secret)
{
    Note(std::string("DestroySecret ") + Kind(Secret));
    return Free(Secret);
}

// The entries are set by position, so they must follow the order in which the table type declares
// them. Encrypt and Decrypt have the same type, and swapping them would compile.
BCRYPT_ASYMMETRIC_ENCRYPTION_FUNCTION_TABLE AsymmetricTable = {BCRYPT_MAKE_INTERFACE_VERSION(1, 0), Open,
    GetProperty, SetProperty, Close, GenerateKeyPair, FinalizeKeyPair, Encrypt, Decrypt, ImportKeyPair, ExportKey,
    DestroyKey, SignHash, VerifySignature};
// The secret functions come before the key functions in this table, unlike in the asymmetric one.
BCRYPT_SECRET_AGREEMENT_FUNCTION_TABLE SecretAgreementTable = {BCRYPT_MAKE_INTERFACE_VERSION(1, 0), Open,
    GetProperty, SetProperty, Close, SecretAgreement, DeriveKey, DestroySecret, GenerateKeyPair, FinalizeKeyPair,
    ImportKeyPair, ExportKey, DestroyKey};
BCRYPT_SIGNATURE_FUNCTION_TABLE SignatureTable = {BCRYPT_MAKE_INTERFACE_VERSION(1, 0), Open, GetProperty,
    SetProperty, Close, GenerateKeyPair, FinalizeKeyPair, SignHash, VerifySignature, ImportKeyPair, ExportKey,
    DestroyKey};

// Common part of the three getters. The call is logged before the refusal, so a refused request is
// visible too; on refusal the caller's table pointer is left as it was.
template <typename TABLE>
NTSTATUS Hand(const char* Getter, LPCWSTR Provider, LPCWSTR Algorithm, TABLE* Table, TABLE** Out)
{
    Note(std::string(Getter) + " " + Narrow(Provider) + " " + Narrow(Algorithm));
    if (std::u16string_view(Algorithm) == u"ECDSA_P384") {
        return STATUS_NOT_SUPPORTED;
    }
    *Out = Table;
    return STATUS_SUCCESS;
}

} // namespace

// C linkage and the export give the function its plain name, by which GetProcAddress looks it up.
extern "C" __declspec(dllexport) NTSTATUS GetAsymmetricEncryptionInterface(LPCWSTR pszProviderName,
    LPCWSTR pszAlgId, BCRYPT_ASYMMETRIC_ENCRYPTION_FUNCTION_TABLE** ppFunctionTable, ULONG dwFlags)
{
    return Hand("GetAsymmetricEncryptionInterface", pszProviderName, pszAlgId, &AsymmetricTable, ppFunctionTable);
}

extern "C" __declspec(dllexport) NTSTATUS GetSecretAgreementInterface(LPCWSTR pszProviderName, LPCWSTR pszAlgId,
    BCRYPT_SECRET_AGREEMENT_FUNCTION_TABLE** ppFunctionTable, ULONG dwFlags)
{
    return Hand("GetSecretAgreementInterface", pszProviderName, pszAlgId, &SecretAgreementTable, ppFunctionTable);
}

extern "C" __declspec(dllexport) NTSTATUS GetSignatureInterface(LPCWSTR pszProviderName, LPCWSTR pszAlgId,
    BCRYPT_SIGNATURE_FUNCTION_TABLE** ppFunctionTable, ULONG dwFlags)
{
    return Hand("GetSignatureInterface", pszProviderName, pszAlgId, &SignatureTable, ppFunctionTable);
}

// What the image saw so far, and how often it was attached.
extern "C" __declspec(dllexport) const char* RouteTestLog()
{
    std::lock_guard<std::mutex> lock(LogLock);
    // Static, so that the returned pointer outlives the lock and the call. The next call
    // overwrites the text, so a caller should copy it at once.
    static std::string copy;
    copy = Log;
    return copy.c_str();
}

extern "C" __declspec(dllexport) ULONG RouteTestAttaches()
{
    return Attaches;
}

// The attach opens a primitive handle by name and one by the default context, as a provider's
// start-up does, and logs both results.
BOOL WINAPI DllMain(HINSTANCE, DWORD Reason, LPVOID)
{
    // The loader also calls for threads and for unloading; those calls are not counted or logged.
    if (Reason != DLL_PROCESS_ATTACH) {
        return TRUE;
    }
    ++Attaches;
    BCRYPT_ALG_HANDLE named = nullptr, unnamed = nullptr;
    // This runs while an open is still loading the image, so BCrypt is entered again from inside
    // BCrypt. Loading under a lock that these opens also need would block here.
    NTSTATUS first = BCryptOpenAlgorithmProvider(&named, BCRYPT_RSA_ALGORITHM, MS_PRIMITIVE_PROVIDER, 0);
    NTSTATUS second = BCryptOpenAlgorithmProvider(&unnamed, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
    // Two zeros mean that both opens succeeded; the router's tests expect exactly "attach 0 0".
    Note("attach " + std::to_string(first) + " " + std::to_string(second));
    // A failed open leaves its handle null, and there is nothing to close.
    if (named != nullptr) {
        BCryptCloseAlgorithmProvider(named, 0);
    }
    if (unnamed != nullptr) {
        BCryptCloseAlgorithmProvider(unnamed, 0);
    }
    return TRUE;
}
