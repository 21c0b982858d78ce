// The CNG provider interface: the function tables a provider hands to CNG for symmetric
// ciphers, hashes, asymmetric encryption, secret agreement and signatures.
#pragma once

#include <bcrypt.h>

// Declares the call signatures of a cryptographic provider and groups them into one table per kind
// of algorithm. Each table starts with this version, followed by the four slots that open an
// algorithm, read and set properties, and close it; the operations of its kind come after those. A
// caller gets a table from a getter, opens an algorithm through it, and passes the resulting
// handle to the slots that make keys or hashes. Slots are found by position, so their order and
// size are a binary contract, which the static assertions guard.
typedef struct _BCRYPT_INTERFACE_VERSION {
    USHORT MajorVersion;
    USHORT MinorVersion;
} BCRYPT_INTERFACE_VERSION;
static_assert(sizeof(BCRYPT_INTERFACE_VERSION) == 4);

// Expands to a braced initializer, not an expression, so it fits only where a version is being
// initialized. The casts keep the low 16 bits: a major of 65537 would become 1.
#define BCRYPT_MAKE_INTERFACE_VERSION(major, minor) {(USHORT)(major), (USHORT)(minor)}

typedef NTSTATUS (*BCryptOpenAlgorithmProviderFn)(BCRYPT_ALG_HANDLE* phAlgorithm, LPCWSTR pszAlgId, ULONG dwFlags);
// Takes the general handle type because one slot answers for algorithms as well as the objects
// made from them. cbOutput is the room offered and pcbResult receives the size.
typedef NTSTATUS (*BCryptGetPropertyFn)(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbOutput, ULONG cbOutput,
    ULONG* pcbResult, ULONG dwFlags);
typedef NTSTATUS (*BCryptSetPropertyFn)(BCRYPT_HANDLE hObject, LPCWSTR pszProperty, PUCHAR pbInput, ULONG cbInput,
    ULONG dwFlags);
typedef NTSTATUS (*BCryptCloseAlgorithmProviderFn)(BCRYPT_ALG_HANDLE hAlgorithm, ULONG dwFlags);
// Starts a key pair that is not usable until FinalizeKeyPair has run; properties that shape the
// key are set between the two calls.
typedef NTSTATUS (*BCryptGenerateKeyPairFn)(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE* phKey, ULONG dwLength,
    ULONG dwFlags);
typedef NTSTATUS (*BCryptFinalizeKeyPairFn)(BCRYPT_KEY_HANDLE hKey, ULONG dwFlags);
typedef NTSTATUS (*BCryptImportKeyPairFn)(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE hImportKey,
    LPCWSTR pszBlobType, BCRYPT_KEY_HANDLE* phKey, PUCHAR pbInput, ULONG cbInput, ULONG dwFlags);
typedef NTSTATUS (*BCryptExportKeyFn)(BCRYPT_KEY_HANDLE hKey, BCRYPT_KEY_HANDLE hExportKey, LPCWSTR pszBlobType,
    PUCHAR pbOutput, ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags);
typedef NTSTATUS (*BCryptDestroyKeyFn)(BCRYPT_KEY_HANDLE hKey);
// Unlike the key pair calls, this takes a key object buffer beside the secret, so the caller can
// supply the memory that holds the key state.
typedef NTSTATUS (*BCryptGenerateSymmetricKeyFn)(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE* phKey,
    PUCHAR pbKeyObject, ULONG cbKeyObject, PUCHAR pbSecret, ULONG cbSecret, ULONG dwFlags);
typedef NTSTATUS (*BCryptImportKeyFn)(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE hImportKey, LPCWSTR pszBlobType,
    BCRYPT_KEY_HANDLE* phKey, PUCHAR pbKeyObject, ULONG cbKeyObject, PUCHAR pbInput, ULONG cbInput, ULONG dwFlags);
typedef NTSTATUS (*BCryptDuplicateKeyFn)(BCRYPT_KEY_HANDLE hKey, BCRYPT_KEY_HANDLE* phNewKey, PUCHAR pbKeyObject,
    ULONG cbKeyObject, ULONG dwFlags);
typedef NTSTATUS (*BCryptSignHashFn)(BCRYPT_KEY_HANDLE hKey, VOID* pPaddingInfo, PUCHAR pbInput, ULONG cbInput,
    PUCHAR pbOutput, ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags);
typedef NTSTATUS (*BCryptVerifySignatureFn)(BCRYPT_KEY_HANDLE hKey, VOID* pPaddingInfo, PUCHAR pbHash, ULONG cbHash,
    PUCHAR pbSignature, ULONG cbSignature, ULONG dwFlags);
typedef NTSTATUS (*BCryptEncryptFn)(BCRYPT_KEY_HANDLE hKey, PUCHAR pbInput, ULONG cbInput, VOID* pPaddingInfo,
    PUCHAR pbIV, ULONG cbIV, PUCHAR pbOutput, ULONG cbOutput, ULONG* pcbResult, ULONG dwFlags);
// Both directions share one signature, so the compiler accepts Encrypt and Decrypt swapped in a
// table; only their positions tell them apart.
typedef BCryptEncryptFn BCryptDecryptFn;
// Combines one side's private key with the other's public key. The result is a handle, not bytes:
// DeriveKey turns it into key material, and DestroySecret releases it.
typedef NTSTATUS (*BCryptSecretAgreementFn)(BCRYPT_KEY_HANDLE hPrivKey, BCRYPT_KEY_HANDLE hPubKey,
    BCRYPT_SECRET_HANDLE* phAgreedSecret, ULONG dwFlags);
typedef NTSTATUS (*BCryptDeriveKeyFn)(BCRYPT_SECRET_HANDLE hSharedSecret, LPCWSTR pwszKDF,
    BCryptBufferDesc* pParameterList, PUCHAR pbDerivedKey, ULONG cbDerivedKey, ULONG* pcbResult, ULONG dwFlags);
typedef NTSTATUS (*BCryptDestroySecretFn)(BCRYPT_SECRET_HANDLE hSecret);
typedef NTSTATUS (*BCryptCreateHashFn)(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_HASH_HANDLE* phHash, PUCHAR pbHashObject,
    ULONG cbHashObject, PUCHAR pbSecret, ULONG cbSecret, ULONG dwFlags);
typedef NTSTATUS (*BCryptHashDataFn)(BCRYPT_HASH_HANDLE hHash, PUCHAR pbInput, ULONG cbInput, ULONG dwFlags);
// Has no result count, so the caller must know the digest length beforehand, for example from
// GetProperty.
typedef NTSTATUS (*BCryptFinishHashFn)(BCRYPT_HASH_HANDLE hHash, PUCHAR pbOutput, ULONG cbOutput, ULONG dwFlags);
typedef NTSTATUS (*BCryptDuplicateHashFn)(BCRYPT_HASH_HANDLE hHash, BCRYPT_HASH_HANDLE* phNewHash,
    PUCHAR pbHashObject, ULONG cbHashObject, ULONG dwFlags);
typedef NTSTATUS (*BCryptDestroyHashFn)(BCRYPT_HASH_HANDLE hHash);

typedef struct _BCRYPT_CIPHER_FUNCTION_TABLE {
    BCRYPT_INTERFACE_VERSION Version;
    BCryptOpenAlgorithmProviderFn OpenAlgorithmProvider;
    BCryptGetPropertyFn GetProperty;
    BCryptSetPropertyFn SetProperty;
    BCryptCloseAlgorithmProviderFn CloseAlgorithmProvider;
    BCryptGenerateSymmetricKeyFn GenerateKey;
    BCryptEncryptFn Encrypt;
    BCryptDecryptFn Decrypt;
    BCryptImportKeyFn ImportKey;
    BCryptExportKeyFn ExportKey;
    BCryptDuplicateKeyFn DuplicateKey;
    BCryptDestroyKeyFn DestroyKey;
} BCRYPT_CIPHER_FUNCTION_TABLE;
// The version takes 4 bytes and 4 bytes of padding align the first pointer to 8. With 11 pointers
// of 8 bytes the table is 96 bytes, which holds only for a 64-bit build.
static_assert(sizeof(BCRYPT_CIPHER_FUNCTION_TABLE) == 8 + 11 * 8);
// Size alone would not notice two slots trading places, so the first and last cipher slots are
// pinned: GenerateKey follows four common pointers, 8 + 4 * 8 = 40, and DestroyKey follows ten, 8
// + 10 * 8 = 88.
static_assert(offsetof(BCRYPT_CIPHER_FUNCTION_TABLE, GenerateKey) == 40 &&
              offsetof(BCRYPT_CIPHER_FUNCTION_TABLE, DestroyKey) == 88);

// The operations run in the order CreateHash, any number of HashData calls, FinishHash,
// DestroyHash. DuplicateHash copies a running state, so a shared prefix need be hashed only once.
typedef struct _BCRYPT_HASH_FUNCTION_TABLE {
    BCRYPT_INTERFACE_VERSION Version;
    BCryptOpenAlgorithmProviderFn OpenAlgorithmProvider;
    BCryptGetPropertyFn GetProperty;
    BCryptSetPropertyFn SetProperty;
    BCryptCloseAlgorithmProviderFn CloseAlgorithmProvider;
    BCryptCreateHashFn CreateHash;
    BCryptHashDataFn HashData;
    BCryptFinishHashFn FinishHash;
    BCryptDuplicateHashFn DuplicateHash;
    BCryptDestroyHashFn DestroyHash;
} BCRYPT_HASH_FUNCTION_TABLE;
static_assert(sizeof(BCRYPT_HASH_FUNCTION_TABLE) == 8 + 9 * 8);
// CreateHash sits at 40, where the cipher table has GenerateKey, so reading a table as the wrong
// kind calls a different function without any error.
static_assert(offsetof(BCRYPT_HASH_FUNCTION_TABLE, CreateHash) == 40 &&
              offsetof(BCRYPT_HASH_FUNCTION_TABLE, DestroyHash) == 72);

// Carries signing slots after the encryption ones, so an algorithm that does both can be served
// from a single table.
typedef struct _BCRYPT_ASYMMETRIC_ENCRYPTION_FUNCTION_TABLE {
    BCRYPT_INTERFACE_VERSION Version;
    BCryptOpenAlgorithmProviderFn OpenAlgorithmProvider;
    BCryptGetPropertyFn GetProperty;
    BCryptSetPropertyFn SetProperty;
    BCryptCloseAlgorithmProviderFn CloseAlgorithmProvider;
    BCryptGenerateKeyPairFn GenerateKeyPair;
    BCryptFinalizeKeyPairFn FinalizeKeyPair;
    BCryptEncryptFn Encrypt;
    BCryptDecryptFn Decrypt;
    BCryptImportKeyPairFn ImportKeyPair;
    BCryptExportKeyFn ExportKey;
    BCryptDestroyKeyFn DestroyKey;
    BCryptSignHashFn SignHash;
    BCryptVerifySignatureFn VerifySignature;
} BCRYPT_ASYMMETRIC_ENCRYPTION_FUNCTION_TABLE;
static_assert(sizeof(BCRYPT_ASYMMETRIC_ENCRYPTION_FUNCTION_TABLE) == 8 + 13 * 8);

// The secret's slots come before the key pair slots here, so offsets past the common four differ
// from those of the other key pair tables.
typedef struct _BCRYPT_SECRET_AGREEMENT_FUNCTION_TABLE {
    BCRYPT_INTERFACE_VERSION Version;
    BCryptOpenAlgorithmProviderFn OpenAlgorithmProvider;
    BCryptGetPropertyFn GetProperty;
    BCryptSetPropertyFn SetProperty;
    BCryptCloseAlgorithmProviderFn CloseAlgorithmProvider;
    BCryptSecretAgreementFn SecretAgreement;
    BCryptDeriveKeyFn DeriveKey;
    BCryptDestroySecretFn DestroySecret;
    BCryptGenerateKeyPairFn GenerateKeyPair;
    BCryptFinalizeKeyPairFn FinalizeKeyPair;
    BCryptImportKeyPairFn ImportKeyPair;
    BCryptExportKeyFn ExportKey;
    BCryptDestroyKeyFn DestroyKey;
} BCRYPT_SECRET_AGREEMENT_FUNCTION_TABLE;
static_assert(sizeof(BCRYPT_SECRET_AGREEMENT_FUNCTION_TABLE) == 8 + 12 * 8);

typedef struct _BCRYPT_SIGNATURE_FUNCTION_TABLE {
    BCRYPT_INTERFACE_VERSION Version;
    BCryptOpenAlgorithmProviderFn OpenAlgorithmProvider;
    BCryptGetPropertyFn GetProperty;
    BCryptSetPropertyFn SetProperty;
    BCryptCloseAlgorithmProviderFn CloseAlgorithmProvider;
    BCryptGenerateKeyPairFn GenerateKeyPair;
    BCryptFinalizeKeyPairFn FinalizeKeyPair;
    BCryptSignHashFn SignHash;
    BCryptVerifySignatureFn VerifySignature;
    BCryptImportKeyPairFn ImportKeyPair;
    BCryptExportKeyFn ExportKey;
    BCryptDestroyKeyFn DestroyKey;
} BCRYPT_SIGNATURE_FUNCTION_TABLE;
// Also 96 bytes, like the cipher table, so size cannot identify a table's kind.
static_assert(sizeof(BCRYPT_SIGNATURE_FUNCTION_TABLE) == 8 + 11 * 8);

// The interface getters a user-mode provider image exports: the table that serves an algorithm
// of the provider, or a failure when the image does not serve it.
typedef NTSTATUS (*GetAsymmetricEncryptionInterfaceFn)(LPCWSTR pszProviderName, LPCWSTR pszAlgId,
    BCRYPT_ASYMMETRIC_ENCRYPTION_FUNCTION_TABLE** ppFunctionTable, ULONG dwFlags);
// The double pointer means the getter hands back the address of a table; the caller does not
// provide one to fill.
typedef NTSTATUS (*GetSecretAgreementInterfaceFn)(LPCWSTR pszProviderName, LPCWSTR pszAlgId,
    BCRYPT_SECRET_AGREEMENT_FUNCTION_TABLE** ppFunctionTable, ULONG dwFlags);
typedef NTSTATUS (*GetSignatureInterfaceFn)(LPCWSTR pszProviderName, LPCWSTR pszAlgId,
    BCRYPT_SIGNATURE_FUNCTION_TABLE** ppFunctionTable, ULONG dwFlags);
