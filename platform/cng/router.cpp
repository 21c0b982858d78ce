// The router of user-mode opens: a provider other than the primitive is served by its
// registered user-mode image, loaded from System32 once per process and kept, and by the table
// its interface getter hands out for the algorithm. Its answer is final: no other provider is
// tried. Handles of the provider's algorithms, keys and secrets are wrapped, so every later call
// on them goes through the table.
#include "cng.h"

#include <libloaderapi.h>
#include <sysinfoapi.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

// One kept image: the file name as the provider choice spelled it, and the module the loader
// returned for it. Entries are added and not taken out, so function pointers read from the module
// stay valid for the rest of the process.
struct IMAGE {
    std::u16string Name;
    HMODULE Module;
};

// Images loaded so far; the lock is never held while an image attaches, whose DllMain may call
// back into BCrypt.
std::mutex ImagesLock;
// Searched from front to back by exact, case-sensitive name. Two spellings of one file therefore
// make two entries with the same module, each holding its own loader reference.
std::vector<IMAGE> Images;

// Takes the lock for the scan alone and returns a copy of the module handle, so the caller holds
// no lock and no pointer into the vector, which may move when it grows.
HMODULE FindImage(const std::u16string& Name)
{
    std::lock_guard<std::mutex> lock(ImagesLock);
    for (const IMAGE& image : Images) {
        if (image.Name == Name) {
            return image.Module;
        }
    }
    return nullptr;
}

// The image from System32, by its file name alone; none when it does not load.
HMODULE LoadImage(const std::u16string& Name)
{
    if (HMODULE module = FindImage(Name)) {
        return module;
    }
    // The name is appended to the System32 path below, so a separator or a drive colon in it could
    // lead out of that folder. Such a name is refused before any path is built.
    if (Name.find_first_of(u"\\/:") != std::u16string::npos) {
        CngTrace("provider image names a folder; only System32 images are loaded");
        return nullptr;
    }
    WCHAR folder[MAX_PATH];
    UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    // On success the length leaves out the terminator; when the buffer is too small it is the size
    // needed, and on failure it is 0. Only a value from 1 to MAX_PATH - 1 means the buffer holds
    // the folder.
    if (length == 0 || length >= MAX_PATH) {
        return nullptr;
    }
    // The full path is given so that the loader does not search its usual folders for the image.
    HMODULE module = LoadLibraryW((std::u16string(folder, length) + u"\\" + Name).c_str());
    if (module == nullptr) {
        return nullptr;
    }
    // Loading ran without the lock, so two threads that both missed in FindImage can arrive here
    // with the same name. The list is searched again before anything is added, which keeps one
    // entry for each name.
    std::lock_guard<std::mutex> lock(ImagesLock);
    for (const IMAGE& image : Images) {
        if (image.Name == Name) {
            FreeLibrary(module); // another thread kept it first; the image stays loaded
            return image.Module;
        }
    }
    Images.push_back({Name, module});
    return module;
}

// Asks a getter for the algorithm's table and copies the entries its interface has.
template <typename TABLE, typename GETTER>
NTSTATUS AskTable(FARPROC Getter, PCWSTR Provider, PCWSTR Algorithm, CNG_ROUTE* Route,
    BCryptOpenAlgorithmProviderFn* Open)
{
    // Starts as null so that a getter which reports success without handing out a table can be
    // told apart below.
    TABLE* table = nullptr;
    // The export has no type of its own, so the cast is right only when the caller pairs GETTER
    // and TABLE with the name it looked up. AskInterface keeps that pairing.
    NTSTATUS status = ((GETTER)Getter)(Provider, Algorithm, &table, 0);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (table == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    *Open = table->OpenAlgorithmProvider;
    // The entries are copied one by one, so the route does not need the table afterwards. An entry
    // the provider left null is copied as null, and the routed calls test for that before they use
    // it.
    Route->GetProperty = table->GetProperty;
    Route->SetProperty = table->SetProperty;
    Route->CloseAlgorithmProvider = table->CloseAlgorithmProvider;
    Route->GenerateKeyPair = table->GenerateKeyPair;
    Route->FinalizeKeyPair = table->FinalizeKeyPair;
    Route->ImportKeyPair = table->ImportKeyPair;
    Route->ExportKey = table->ExportKey;
    Route->DestroyKey = table->DestroyKey;
    // The members differ between the interface tables. Where TABLE has no such member this block
    // is compiled out, and the route keeps the null it was zeroed with in CngRouteOpen, so the
    // matching calls answer STATUS_NOT_SUPPORTED.
    if constexpr (requires { table->Encrypt; }) {
        Route->Encrypt = table->Encrypt;
        Route->Decrypt = table->Decrypt;
    }
    if constexpr (requires { table->SignHash; }) {
        Route->SignHash = table->SignHash;
        Route->VerifySignature = table->VerifySignature;
    }
    if constexpr (requires { table->SecretAgreement; }) {
        Route->SecretAgreement = table->SecretAgreement;
        Route->DeriveKey = table->DeriveKey;
        Route->DestroySecret = table->DestroySecret;
    }
    return STATUS_SUCCESS;
}

// Picks the export name by interface number, then the table type that belongs to that export. The
// two choices must agree, or the table would be read with the wrong layout.
NTSTATUS AskInterface(HMODULE Module, ULONG Interface, PCWSTR Provider, PCWSTR Algorithm, CNG_ROUTE* Route,
    BCryptOpenAlgorithmProviderFn* Open)
{
    const char* name = Interface == BCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE ? "GetAsymmetricEncryptionInterface"
                       : Interface == BCRYPT_SECRET_AGREEMENT_INTERFACE    ? "GetSecretAgreementInterface"
                       : Interface == BCRYPT_SIGNATURE_INTERFACE           ? "GetSignatureInterface"
                                                                           : nullptr;
    // An interface without a getter name is STATUS_NOT_IMPLEMENTED, while an image that lacks the
    // export for a known interface is STATUS_NOT_SUPPORTED below.
    if (name == nullptr) {
        CngTrace("user-mode providers of interface %u are not built on this platform", Interface);
        return STATUS_NOT_IMPLEMENTED;
    }
    FARPROC getter = GetProcAddress(Module, name);
    if (getter == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    switch (Interface) {
    case BCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE:
        return AskTable<BCRYPT_ASYMMETRIC_ENCRYPTION_FUNCTION_TABLE, GetAsymmetricEncryptionInterfaceFn>(
            getter, Provider, Algorithm, Route, Open);
    case BCRYPT_SECRET_AGREEMENT_INTERFACE:
        return AskTable<BCRYPT_SECRET_AGREEMENT_FUNCTION_TABLE, GetSecretAgreementInterfaceFn>(
            getter, Provider, Algorithm, Route, Open);
    // Only the signature interface can get here, since the other unknown numbers returned when no
    // name was found. An interface added to the names above needs its own case, or it would be
    // read as a signature table.
    default:
        return AskTable<BCRYPT_SIGNATURE_FUNCTION_TABLE, GetSignatureInterfaceFn>(
            getter, Provider, Algorithm, Route, Open);
    }
}

// Wraps a handle the provider made: the new object takes the route of the one it came from.
NTSTATUS Wrap(NTSTATUS Status, const CNG_ROUTE& Route, ULONG Kind, BCRYPT_HANDLE Inner, BCRYPT_HANDLE* Handle,
    BCryptDestroyKeyFn DestroyKey, BCryptDestroySecretFn DestroySecret)
{
    // The provider's failure goes back unchanged. Inner is not looked at and the caller's handle
    // is not written.
    if (!NT_SUCCESS(Status)) {
        return Status;
    }
    // Release gives this memory back with std::free, so the two must change together. The route is
    // stored by value, which lets a key or secret outlive the wrapper it was made from.
    auto* object = (CNG_ROUTED_OBJECT*)std::calloc(1, sizeof(CNG_ROUTED_OBJECT));
    if (object == nullptr) {
        // Without a wrapper nobody could reach the provider's new object again, so it is destroyed
        // here. An algorithm handle is not covered, because closing one also takes flags;
        // CngRouteOpen does that itself.
        if (Kind == CngRoutedKey && DestroyKey != nullptr) {
            DestroyKey(Inner);
        } else if (Kind == CngRoutedSecret && DestroySecret != nullptr) {
            DestroySecret(Inner);
        }
        return STATUS_NO_MEMORY;
    }
    *object = {CNG_ROUTED_MAGIC, Kind, Inner, Route};
    *Handle = object;
    return STATUS_SUCCESS;
}

// From is the algorithm that made the key. Its route supplies both the key's later calls and the
// DestroyKey used if wrapping runs out of memory.
NTSTATUS WrapKey(NTSTATUS Status, const CNG_ROUTED_OBJECT* From, BCRYPT_HANDLE Inner, BCRYPT_KEY_HANDLE* Handle)
{
    return Wrap(Status, From->Route, CngRoutedKey, Inner, Handle, From->Route.DestroyKey, nullptr);
}

// A handle handed to a routed call beside the routed one: the provider's own object when it is
// routed, else the object as it stands (a key of another provider, which the provider tells by
// its marks).
BCRYPT_HANDLE Passed(BCRYPT_HANDLE Handle)
{
    // A null handle is not routed and comes back as null, so an optional import or export key that
    // the caller left out stays left out.
    CNG_ROUTED_OBJECT* routed = CngRoutedAnyFromHandle(Handle);
    return routed != nullptr ? routed->Handle : Handle;
}

// Frees the wrapper alone. The provider's object behind it must have been closed or destroyed
// before, since its handle is lost here.
void Release(CNG_ROUTED_OBJECT* Object)
{
    Object->Magic = 0;
    std::free(Object);
}

// A key or secret goes with the provider's own, which a provider lets go even when it reports a
// failure (its device gone, say): a wrapper kept then would only leak around a dead handle.
NTSTATUS Destroy(CNG_ROUTED_OBJECT* Object, NTSTATUS (*Entry)(BCRYPT_HANDLE))
{
    // With no entry to call, nothing has been let go, so the wrapper stays alive and the caller's
    // handle remains usable.
    if (Entry == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    NTSTATUS status = Entry(Object->Handle);
    Release(Object);
    return status;
}

} // namespace

// Reads the mark at the start of whatever the handle points to, so a handle that is not null must
// point to readable memory. An object of another kind is told apart by holding a different value
// there.
CNG_ROUTED_OBJECT* CngRoutedAnyFromHandle(BCRYPT_HANDLE Handle)
{
    auto* object = (CNG_ROUTED_OBJECT*)Handle;
    return object != nullptr && object->Magic == CNG_ROUTED_MAGIC ? object : nullptr;
}

// Also compares the kind, so that a routed key handed in where an algorithm or a secret is
// expected gives null instead of the wrong object.
CNG_ROUTED_OBJECT* CngRoutedFromHandle(BCRYPT_HANDLE Handle, ULONG Kind)
{
    CNG_ROUTED_OBJECT* object = CngRoutedAnyFromHandle(Handle);
    return object != nullptr && object->Kind == Kind ? object : nullptr;
}

// Loads the image, asks it for the table, opens the algorithm through the table and wraps the
// result. Each step returns its own failure, and the caller's handle is written only when the last
// one succeeds.
NTSTATUS CngRouteOpen(const CNG_PROVIDER_CHOICE* Choice, PCWSTR Algorithm, ULONG Flags, BCRYPT_ALG_HANDLE* Handle)
{
    HMODULE module = LoadImage(Choice->Image);
    if (module == nullptr) {
        return STATUS_NOT_FOUND;
    }
    // Zeroed first, because AskTable fills in only the entries its table type has; the rest must
    // read as null.
    CNG_ROUTE route = {};
    BCryptOpenAlgorithmProviderFn open = nullptr;
    NTSTATUS status = AskInterface(module, Choice->Interface, Choice->Provider.c_str(), Algorithm, &route, &open);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (open == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    BCRYPT_ALG_HANDLE inner = nullptr;
    status = open(&inner, Algorithm, Flags);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = Wrap(status, route, CngRoutedAlgorithm, inner, Handle, nullptr, nullptr);
    // The provider's open succeeded before this, so a failure here comes from the wrapping, and
    // the inner handle has to be closed or it would leak.
    if (!NT_SUCCESS(status) && route.CloseAlgorithmProvider != nullptr) {
        route.CloseAlgorithmProvider(inner, 0);
    }
    return status;
}

// The wrapper is released whatever the provider's close returns, and that status is passed on.
// Only a route without a close entry leaves the handle alive.
NTSTATUS CngRoutedCloseAlgorithmProvider(CNG_ROUTED_OBJECT* Algorithm, ULONG Flags)
{
    if (Algorithm->Route.CloseAlgorithmProvider == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    NTSTATUS status = Algorithm->Route.CloseAlgorithmProvider(Algorithm->Handle, Flags);
    Release(Algorithm);
    return status;
}

// Serves algorithms, keys and secrets alike, since each wrapper carries the full route. Buffer,
// length and flags reach the provider untouched, so size queries and length checks are its work.
NTSTATUS CngRoutedGetProperty(CNG_ROUTED_OBJECT* Object, PCWSTR Property, PUCHAR Output, ULONG Length,
    ULONG* Result, ULONG Flags)
{
    return Object->Route.GetProperty != nullptr
               ? Object->Route.GetProperty(Object->Handle, Property, Output, Length, Result, Flags)
               : STATUS_NOT_SUPPORTED;
}

NTSTATUS CngRoutedSetProperty(CNG_ROUTED_OBJECT* Object, PCWSTR Property, PUCHAR Input, ULONG Length, ULONG Flags)
{
    return Object->Route.SetProperty != nullptr ? Object->Route.SetProperty(Object->Handle, Property, Input, Length, Flags)
                                                : STATUS_NOT_SUPPORTED;
}

NTSTATUS CngRoutedGenerateKeyPair(CNG_ROUTED_OBJECT* Algorithm, BCRYPT_KEY_HANDLE* Key, ULONG Length, ULONG Flags)
{
    // The entry is tested before the arguments, so an operation the provider lacks is
    // STATUS_NOT_SUPPORTED even when the key pointer is null.
    if (Algorithm->Route.GenerateKeyPair == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    if (Key == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    // The provider writes to a local, so the caller never sees an unwrapped handle and its own
    // variable changes only on success.
    BCRYPT_KEY_HANDLE inner = nullptr;
    NTSTATUS status = Algorithm->Route.GenerateKeyPair(Algorithm->Handle, &inner, Length, Flags);
    return WrapKey(status, Algorithm, inner, Key);
}

NTSTATUS CngRoutedImportKeyPair(CNG_ROUTED_OBJECT* Algorithm, BCRYPT_KEY_HANDLE ImportKey, PCWSTR BlobType,
    BCRYPT_KEY_HANDLE* Key, PUCHAR Input, ULONG Length, ULONG Flags)
{
    if (Algorithm->Route.ImportKeyPair == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    if (Key == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    BCRYPT_KEY_HANDLE inner = nullptr;
    // The algorithm goes in as the provider's own handle, and the import key is unwrapped too when
    // it is a routed one, because the provider cannot read a wrapper.
    NTSTATUS status =
        Algorithm->Route.ImportKeyPair(Algorithm->Handle, Passed(ImportKey), BlobType, &inner, Input, Length, Flags);
    return WrapKey(status, Algorithm, inner, Key);
}

// Finalizing makes no new object: the same inner handle is completed in place, so the wrapper
// needs no change.
NTSTATUS CngRoutedFinalizeKeyPair(CNG_ROUTED_OBJECT* Key, ULONG Flags)
{
    return Key->Route.FinalizeKeyPair != nullptr ? Key->Route.FinalizeKeyPair(Key->Handle, Flags) : STATUS_NOT_SUPPORTED;
}

NTSTATUS CngRoutedExportKey(CNG_ROUTED_OBJECT* Key, BCRYPT_KEY_HANDLE ExportKey, PCWSTR BlobType, PUCHAR Output,
    ULONG Length, ULONG* Result, ULONG Flags)
{
    return Key->Route.ExportKey != nullptr
               ? Key->Route.ExportKey(Key->Handle, Passed(ExportKey), BlobType, Output, Length, Result, Flags)
               : STATUS_NOT_SUPPORTED;
}

NTSTATUS CngRoutedDestroyKey(CNG_ROUTED_OBJECT* Key)
{
    return Destroy(Key, Key->Route.DestroyKey);
}

NTSTATUS CngRoutedCrypt(CNG_ROUTED_OBJECT* Key, BOOLEAN Encrypt, PUCHAR Input, ULONG InputLength, VOID* PaddingInfo,
    PUCHAR Iv, ULONG IvLength, PUCHAR Output, ULONG OutputLength, ULONG* Result, ULONG Flags)
{
    // Both directions share one argument list, so one pointer type holds either entry. It is null
    // when the table offers no encryption.
    BCryptEncryptFn operation = Encrypt ? Key->Route.Encrypt : Key->Route.Decrypt;
    return operation != nullptr
               ? operation(Key->Handle, Input, InputLength, PaddingInfo, Iv, IvLength, Output, OutputLength, Result, Flags)
               : STATUS_NOT_SUPPORTED;
}

NTSTATUS CngRoutedSignHash(CNG_ROUTED_OBJECT* Key, VOID* PaddingInfo, PUCHAR Input, ULONG InputLength, PUCHAR Output,
    ULONG OutputLength, ULONG* Result, ULONG Flags)
{
    return Key->Route.SignHash != nullptr
               ? Key->Route.SignHash(Key->Handle, PaddingInfo, Input, InputLength, Output, OutputLength, Result, Flags)
               : STATUS_NOT_SUPPORTED;
}

NTSTATUS CngRoutedVerifySignature(CNG_ROUTED_OBJECT* Key, VOID* PaddingInfo, PUCHAR Hash, ULONG HashLength,
    PUCHAR Signature, ULONG SignatureLength, ULONG Flags)
{
    return Key->Route.VerifySignature != nullptr
               ? Key->Route.VerifySignature(Key->Handle, PaddingInfo, Hash, HashLength, Signature, SignatureLength, Flags)
               : STATUS_NOT_SUPPORTED;
}

// The private key's route does the work, and the secret takes that route over. The public key is
// only unwrapped; whether it suits the provider is left to the provider.
NTSTATUS CngRoutedSecretAgreement(CNG_ROUTED_OBJECT* PrivateKey, BCRYPT_KEY_HANDLE PublicKey,
    BCRYPT_SECRET_HANDLE* Secret, ULONG Flags)
{
    if (PrivateKey->Route.SecretAgreement == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    if (Secret == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    BCRYPT_SECRET_HANDLE inner = nullptr;
    NTSTATUS status = PrivateKey->Route.SecretAgreement(PrivateKey->Handle, Passed(PublicKey), &inner, Flags);
    // DestroySecret is handed along so that a secret which cannot be wrapped is destroyed and not
    // leaked.
    return Wrap(status, PrivateKey->Route, CngRoutedSecret, inner, Secret, nullptr, PrivateKey->Route.DestroySecret);
}

NTSTATUS CngRoutedDeriveKey(CNG_ROUTED_OBJECT* Secret, PCWSTR Kdf, BCryptBufferDesc* Parameters, PUCHAR Output,
    ULONG Length, ULONG* Result, ULONG Flags)
{
    return Secret->Route.DeriveKey != nullptr
               ? Secret->Route.DeriveKey(Secret->Handle, Kdf, Parameters, Output, Length, Result, Flags)
               : STATUS_NOT_SUPPORTED;
}

// After this the handle is gone even when a failure is returned, so a caller must not try again
// with it, except when the route has no DestroySecret entry.
NTSTATUS CngRoutedDestroySecret(CNG_ROUTED_OBJECT* Secret)
{
    return Destroy(Secret, Secret->Route.DestroySecret);
}
