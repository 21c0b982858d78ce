// Asymmetric key handles: the checks every family shares, then the family's key operations.
#include "cng.h"

#include "ecc.h"
#include "kdf.h"

#include <winnt.h>

#include <openssl/evp.h>

#include <cstdlib>

namespace {

const CNG_KEY_OPS* KeyOps(const CNG_KEY_OBJECT* Key)
{
    return Key->Algorithm->Family->Keys;
}

// A finalized or imported key of the handle, with its IRQL checked; none: STATUS_INVALID_HANDLE.
CNG_KEY_OBJECT* ReadyKey(BCRYPT_KEY_HANDLE Handle, const char* Function)
{
    CNG_KEY_OBJECT* key = CngKeyFromHandle(Handle);
    if (key == nullptr || !key->Finalized) {
        return nullptr;
    }
    CngCheckIrql(key->OpenFlags, Function);
    return key;
}

CNG_KEY_OBJECT* NewKey(const CNG_ALG_OBJECT* Algorithm, ULONG Length)
{
    CNG_KEY_OBJECT* key = (CNG_KEY_OBJECT*)std::calloc(1, sizeof(CNG_KEY_OBJECT));
    if (key != nullptr) {
        key->Magic = CNG_KEY_MAGIC;
        key->Mark = Algorithm->Algorithm->Interface == BCRYPT_SECRET_AGREEMENT_INTERFACE ? CNG_ECDH_KEY_MARK : 0;
        key->OpenFlags = Algorithm->Flags;
        key->Algorithm = Algorithm->Algorithm;
        key->Length = Length;
        key->Curve = Algorithm->Curve;
    }
    return key;
}

void FreeKey(CNG_KEY_OBJECT* Key)
{
    EVP_PKEY_free(Key->Pkey);
    RtlSecureZeroMemory(Key, sizeof(*Key));
    std::free(Key);
}

// A cipher key of the handle, with its IRQL checked, or none.
CNG_CIPHER_KEY_OBJECT* CipherKey(BCRYPT_KEY_HANDLE Handle, const char* Function)
{
    CNG_CIPHER_KEY_OBJECT* key = CngCipherKeyFromHandle(Handle);
    if (key != nullptr) {
        CngCheckIrql(key->OpenFlags, Function);
    }
    return key;
}

// The algorithm handle of an asymmetric family, with its IRQL checked.
CNG_ALG_OBJECT* AsymmetricAlgorithm(BCRYPT_ALG_HANDLE Handle, const char* Function)
{
    CNG_ALG_OBJECT* algorithm = CngAlgorithmFromHandle(Handle, nullptr);
    if (algorithm == nullptr || algorithm->Algorithm->Family->Keys == nullptr) {
        return nullptr;
    }
    CngCheckIrql(algorithm->Flags, Function);
    return algorithm;
}

// The blob types that "PUBLICBLOB" and "PRIVATEBLOB" stand for, by the blob's magic: RSA, ECC
// and DSA blobs.
struct GENERIC_BLOB_TYPE {
    ULONG Magic;
    PCWSTR Type;
    BOOLEAN Private;
};

const GENERIC_BLOB_TYPE GenericBlobTypes[] = {
    {BCRYPT_RSAPUBLIC_MAGIC, BCRYPT_RSAPUBLIC_BLOB, FALSE},
    {BCRYPT_RSAPRIVATE_MAGIC, BCRYPT_RSAPRIVATE_BLOB, TRUE},
    {BCRYPT_RSAFULLPRIVATE_MAGIC, BCRYPT_RSAFULLPRIVATE_BLOB, TRUE},
    {BCRYPT_ECDH_PUBLIC_P256_MAGIC, BCRYPT_ECCPUBLIC_BLOB, FALSE},
    {BCRYPT_ECDH_PRIVATE_P256_MAGIC, BCRYPT_ECCPRIVATE_BLOB, TRUE},
    {BCRYPT_ECDH_PUBLIC_P384_MAGIC, BCRYPT_ECCPUBLIC_BLOB, FALSE},
    {BCRYPT_ECDH_PRIVATE_P384_MAGIC, BCRYPT_ECCPRIVATE_BLOB, TRUE},
    {BCRYPT_ECDH_PUBLIC_P521_MAGIC, BCRYPT_ECCPUBLIC_BLOB, FALSE},
    {BCRYPT_ECDH_PRIVATE_P521_MAGIC, BCRYPT_ECCPRIVATE_BLOB, TRUE},
    {BCRYPT_ECDSA_PUBLIC_P256_MAGIC, BCRYPT_ECCPUBLIC_BLOB, FALSE},
    {BCRYPT_ECDSA_PRIVATE_P256_MAGIC, BCRYPT_ECCPRIVATE_BLOB, TRUE},
    {BCRYPT_ECDSA_PUBLIC_P384_MAGIC, BCRYPT_ECCPUBLIC_BLOB, FALSE},
    {BCRYPT_ECDSA_PRIVATE_P384_MAGIC, BCRYPT_ECCPRIVATE_BLOB, TRUE},
    {BCRYPT_ECDSA_PUBLIC_P521_MAGIC, BCRYPT_ECCPUBLIC_BLOB, FALSE},
    {BCRYPT_ECDSA_PRIVATE_P521_MAGIC, BCRYPT_ECCPRIVATE_BLOB, TRUE},
    {BCRYPT_ECDH_PUBLIC_GENERIC_MAGIC, BCRYPT_ECCPUBLIC_BLOB, FALSE},
    {BCRYPT_ECDH_PRIVATE_GENERIC_MAGIC, BCRYPT_ECCPRIVATE_BLOB, TRUE},
    {BCRYPT_ECDSA_PUBLIC_GENERIC_MAGIC, BCRYPT_ECCPUBLIC_BLOB, FALSE},
    {BCRYPT_ECDSA_PRIVATE_GENERIC_MAGIC, BCRYPT_ECCPRIVATE_BLOB, TRUE},
    {BCRYPT_DSA_PUBLIC_MAGIC, BCRYPT_DSA_PUBLIC_BLOB, FALSE},
    {BCRYPT_DSA_PRIVATE_MAGIC, BCRYPT_DSA_PRIVATE_BLOB, TRUE},
    {BCRYPT_DSA_PUBLIC_MAGIC_V2, BCRYPT_DSA_PUBLIC_BLOB, FALSE},
    {BCRYPT_DSA_PRIVATE_MAGIC_V2, BCRYPT_DSA_PRIVATE_BLOB, TRUE},
};

// CNG reads "PUBLICBLOB" and "PRIVATEBLOB" as the blob type its magic names, of that side; any
// other type stands as it is. False for a generic blob whose magic is not one of its side.
bool ResolveBlobType(PCWSTR* BlobType, const UCHAR* Blob, ULONG Length)
{
    BOOLEAN isPublic = CngNameEquals(*BlobType, BCRYPT_PUBLIC_KEY_BLOB);
    if (!isPublic && !CngNameEquals(*BlobType, BCRYPT_PRIVATE_KEY_BLOB)) {
        return true;
    }
    ULONG magic;
    if (Length < sizeof(magic)) {
        return false;
    }
    RtlCopyMemory(&magic, Blob, sizeof(magic));
    for (const GENERIC_BLOB_TYPE& generic : GenericBlobTypes) {
        if (generic.Magic == magic && generic.Private != isPublic) {
            *BlobType = generic.Type;
            return true;
        }
    }
    return false;
}

} // namespace

bool CngKeyLengthAccepted(const CNG_KEY_OPS* Keys, ULONG Length)
{
    return Length >= Keys->MinLength && Length <= Keys->MaxLength &&
           (Keys->Increment == 0 ? Length == Keys->MinLength : (Length - Keys->MinLength) % Keys->Increment == 0);
}

CNG_KEY_OBJECT* CngKeyFromHandle(BCRYPT_HANDLE Handle)
{
    CNG_KEY_OBJECT* key = (CNG_KEY_OBJECT*)Handle;
    return key != nullptr && key->Magic == CNG_KEY_MAGIC ? key : nullptr;
}

// BCryptGenerateKeyPair: an empty key pair of a length the algorithm accepts (else
// STATUS_INVALID_PARAMETER), or of the curve the algorithm handle chose; BCryptFinalizeKeyPair
// makes the key.
HYL_PLATFORM_API NTSTATUS BCryptGenerateKeyPair(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE* phKey, ULONG dwLength,
    ULONG dwFlags)
{
    if (CNG_ROUTED_OBJECT* routed = CngRoutedFromHandle(hAlgorithm, CngRoutedAlgorithm)) {
        return CngRoutedGenerateKeyPair(routed, phKey, dwLength, dwFlags);
    }
    CNG_ALG_OBJECT* algorithm = AsymmetricAlgorithm(hAlgorithm, __func__);
    if (algorithm == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    const CNG_KEY_OPS* keys = algorithm->Algorithm->Family->Keys;
    // On a curve the algorithm handle chose, the curve decides the length.
    BOOLEAN lengthAccepted = algorithm->Curve != nullptr || CngKeyLengthAccepted(keys, dwLength);
    if (phKey == nullptr || dwFlags != 0 || !lengthAccepted) {
        return STATUS_INVALID_PARAMETER;
    }
    CNG_KEY_OBJECT* key = NewKey(algorithm, algorithm->Curve != nullptr ? algorithm->Curve->Bits : dwLength);
    if (key == nullptr) {
        return STATUS_NO_MEMORY;
    }
    *phKey = key;
    return STATUS_SUCCESS;
}

// BCryptFinalizeKeyPair: generates the pair; a key that is already finalized or imported
// gives STATUS_INVALID_HANDLE.
HYL_PLATFORM_API NTSTATUS BCryptFinalizeKeyPair(BCRYPT_KEY_HANDLE hKey, ULONG dwFlags)
{
    if (CNG_ROUTED_OBJECT* routed = CngRoutedFromHandle(hKey, CngRoutedKey)) {
        return CngRoutedFinalizeKeyPair(routed, dwFlags);
    }
    CNG_KEY_OBJECT* key = CngKeyFromHandle(hKey);
    if (key == nullptr || key->Finalized) {
        return STATUS_INVALID_HANDLE;
    }
    CngCheckIrql(key->OpenFlags, __func__);
    if (dwFlags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (KeyOps(key)->Finalize == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    NTSTATUS status = KeyOps(key)->Finalize(key);
    if (NT_SUCCESS(status)) {
        key->Finalized = TRUE;
        key->Private = TRUE;
    }
    return status;
}

// BCryptImportKeyPair: a finished key from a blob of the algorithm's blob types, or of the
// generic types the blob's magic resolves; the blob is checked unless BCRYPT_NO_KEY_VALIDATION
// is given. No import key is known here.
HYL_PLATFORM_API NTSTATUS BCryptImportKeyPair(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE hImportKey,
    LPCWSTR pszBlobType, BCRYPT_KEY_HANDLE* phKey, PUCHAR pbInput, ULONG cbInput, ULONG dwFlags)
{
    if (CNG_ROUTED_OBJECT* routed = CngRoutedFromHandle(hAlgorithm, CngRoutedAlgorithm)) {
        return CngRoutedImportKeyPair(routed, hImportKey, pszBlobType, phKey, pbInput, cbInput, dwFlags);
    }
    CNG_ALG_OBJECT* algorithm = AsymmetricAlgorithm(hAlgorithm, __func__);
    if (algorithm == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (hImportKey != nullptr) {
        CngTrace("%s: import keys are not built on this platform", __func__);
        return STATUS_NOT_IMPLEMENTED;
    }
    if (pszBlobType == nullptr || phKey == nullptr || pbInput == nullptr || cbInput == 0 ||
        (dwFlags & ~BCRYPT_NO_KEY_VALIDATION) != 0 || !ResolveBlobType(&pszBlobType, pbInput, cbInput)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (algorithm->Algorithm->Family->Keys->Import == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    CNG_KEY_OBJECT* key = NewKey(algorithm, 0);
    if (key == nullptr) {
        return STATUS_NO_MEMORY;
    }
    NTSTATUS status = algorithm->Algorithm->Family->Keys->Import(key, pszBlobType, pbInput, cbInput, dwFlags);
    if (!NT_SUCCESS(status)) {
        FreeKey(key);
        return status;
    }
    key->Finalized = TRUE;
    *phKey = key;
    return STATUS_SUCCESS;
}

// BCryptExportKey: the key as a blob of the named type, under CNG's size rules.
HYL_PLATFORM_API NTSTATUS BCryptExportKey(BCRYPT_KEY_HANDLE hKey, BCRYPT_KEY_HANDLE hExportKey, LPCWSTR pszBlobType,
    PUCHAR pbOutput, ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags)
{
    if (CNG_ROUTED_OBJECT* routed = CngRoutedFromHandle(hKey, CngRoutedKey)) {
        return CngRoutedExportKey(routed, hExportKey, pszBlobType, pbOutput, cbOutput, pcbResult, dwFlags);
    }
    CNG_CIPHER_KEY_OBJECT* cipher = CipherKey(hKey, __func__);
    CNG_KEY_OBJECT* key = cipher == nullptr ? ReadyKey(hKey, __func__) : nullptr;
    if (key == nullptr && cipher == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (hExportKey != nullptr) {
        CngTrace("%s: export keys are not built on this platform", __func__);
        return STATUS_NOT_IMPLEMENTED;
    }
    if (pszBlobType == nullptr || pcbResult == nullptr || dwFlags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (cipher != nullptr) {
        return CngCipherExportKey(cipher, pszBlobType, pbOutput, cbOutput, pcbResult);
    }
    if (KeyOps(key)->Export == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    return KeyOps(key)->Export(key, pszBlobType, pbOutput, cbOutput, pcbResult);
}

// BCryptDestroyKey: wipes and frees the key, finalized or not; a key in the caller's key
// object is wiped only.
HYL_PLATFORM_API NTSTATUS BCryptDestroyKey(BCRYPT_KEY_HANDLE hKey)
{
    if (CNG_ROUTED_OBJECT* routed = CngRoutedFromHandle(hKey, CngRoutedKey)) {
        return CngRoutedDestroyKey(routed);
    }
    CNG_CIPHER_KEY_OBJECT* cipher = CipherKey(hKey, __func__);
    if (cipher != nullptr) {
        CngCipherDestroyKey(cipher);
        return STATUS_SUCCESS;
    }
    CNG_KDF_KEY_OBJECT* derivation = CngKdfKeyFromHandle(hKey);
    if (derivation != nullptr) {
        CngKdfDestroyKey(derivation);
        return STATUS_SUCCESS;
    }
    CNG_KEY_OBJECT* key = CngKeyFromHandle(hKey);
    if (key == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    CngCheckIrql(key->OpenFlags, __func__);
    FreeKey(key);
    return STATUS_SUCCESS;
}

// BCryptSignHash: a signature of the hash under the padding the flags name; no output is a
// size query.
HYL_PLATFORM_API NTSTATUS BCryptSignHash(BCRYPT_KEY_HANDLE hKey, VOID* pPaddingInfo, PUCHAR pbInput, ULONG cbInput,
    PUCHAR pbOutput, ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags)
{
    if (CNG_ROUTED_OBJECT* routed = CngRoutedFromHandle(hKey, CngRoutedKey)) {
        return CngRoutedSignHash(routed, pPaddingInfo, pbInput, cbInput, pbOutput, cbOutput, pcbResult, dwFlags);
    }
    CNG_KEY_OBJECT* key = ReadyKey(hKey, __func__);
    if (key == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (KeyOps(key)->SignHash == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    if (pcbResult == nullptr || (pbInput == nullptr && cbInput != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    return KeyOps(key)->SignHash(key, pPaddingInfo, pbInput, cbInput, pbOutput, cbOutput, pcbResult, dwFlags);
}

// BCryptVerifySignature: STATUS_SUCCESS for a good signature, STATUS_INVALID_SIGNATURE otherwise.
HYL_PLATFORM_API NTSTATUS BCryptVerifySignature(BCRYPT_KEY_HANDLE hKey, VOID* pPaddingInfo, PUCHAR pbHash,
    ULONG cbHash, PUCHAR pbSignature, ULONG cbSignature, ULONG dwFlags)
{
    if (CNG_ROUTED_OBJECT* routed = CngRoutedFromHandle(hKey, CngRoutedKey)) {
        return CngRoutedVerifySignature(routed, pPaddingInfo, pbHash, cbHash, pbSignature, cbSignature, dwFlags);
    }
    CNG_KEY_OBJECT* key = ReadyKey(hKey, __func__);
    if (key == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (KeyOps(key)->VerifySignature == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    if ((pbHash == nullptr && cbHash != 0) || pbSignature == nullptr || cbSignature == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    return KeyOps(key)->VerifySignature(key, pPaddingInfo, pbHash, cbHash, pbSignature, cbSignature, dwFlags);
}

namespace {

typedef NTSTATUS CNG_CRYPT(const CNG_KEY_OBJECT* Key, const UCHAR* Input, ULONG InputLength, const void* PaddingInfo,
    PUCHAR Output, ULONG OutputLength, ULONG* Result, ULONG Flags);

// Cipher keys take their IV rules from their mode; asymmetric encryption and decryption take
// no IV.
NTSTATUS Crypt(BCRYPT_KEY_HANDLE Handle, CNG_CRYPT* const CNG_KEY_OPS::*Slot, PUCHAR Input, ULONG InputLength,
    VOID* PaddingInfo, PUCHAR Iv, ULONG IvLength, PUCHAR Output, ULONG OutputLength, ULONG* Result, ULONG Flags,
    const char* Function)
{
    CNG_CIPHER_KEY_OBJECT* cipher = CipherKey(Handle, Function);
    if (cipher != nullptr) {
        if (Result == nullptr || (Input == nullptr && InputLength != 0)) {
            return STATUS_INVALID_PARAMETER;
        }
        return CngCipherCrypt(cipher, Slot == &CNG_KEY_OPS::Encrypt, Input, InputLength, PaddingInfo, Iv, IvLength,
            Output, OutputLength, Result, Flags);
    }
    CNG_KEY_OBJECT* key = ReadyKey(Handle, Function);
    if (key == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    CNG_CRYPT* operation = KeyOps(key)->*Slot;
    if (operation == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    if (Result == nullptr || (Input == nullptr && InputLength != 0) || Iv != nullptr || IvLength != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    return operation(key, Input, InputLength, PaddingInfo, Output, OutputLength, Result, Flags);
}

} // namespace

// BCryptEncrypt: asymmetric encryption under the padding the flags name; no output is a size query.
HYL_PLATFORM_API NTSTATUS BCryptEncrypt(BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput, VOID* pPaddingInfo,
    PUCHAR pbIV, ULONG cbIV, PUCHAR pbOutput, ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags)
{
    if (CNG_ROUTED_OBJECT* routed = CngRoutedFromHandle(hKey, CngRoutedKey)) {
        return CngRoutedCrypt(routed, TRUE, pbInput, cbInput, pPaddingInfo, pbIV, cbIV, pbOutput, cbOutput, pcbResult, dwFlags);
    }
    return Crypt(hKey, &CNG_KEY_OPS::Encrypt, pbInput, cbInput, pPaddingInfo, pbIV, cbIV, pbOutput, cbOutput,
        pcbResult, dwFlags, __func__);
}

// BCryptDecrypt: asymmetric decryption; no output is a size query.
HYL_PLATFORM_API NTSTATUS BCryptDecrypt(BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput, VOID* pPaddingInfo,
    PUCHAR pbIV, ULONG cbIV, PUCHAR pbOutput, ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags)
{
    if (CNG_ROUTED_OBJECT* routed = CngRoutedFromHandle(hKey, CngRoutedKey)) {
        return CngRoutedCrypt(routed, FALSE, pbInput, cbInput, pPaddingInfo, pbIV, cbIV, pbOutput, cbOutput, pcbResult, dwFlags);
    }
    return Crypt(hKey, &CNG_KEY_OPS::Decrypt, pbInput, cbInput, pPaddingInfo, pbIV, cbIV, pbOutput, cbOutput,
        pcbResult, dwFlags, __func__);
}
