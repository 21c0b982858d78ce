// Objects behind BCrypt handles and the table of algorithm families of the primitive provider.
#pragma once

#include <bcrypt_provider.h>

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#define CNG_ALG_MAGIC 0x484C4741  // "AGLH"
#define CNG_HASH_MAGIC 0x48534148 // "HASH"
#define CNG_KEY_MAGIC 0x4B59454B    // "KEYK"
#define CNG_SECRET_MAGIC 0x54524353 // "SCRT"
#define CNG_CIPHER_KEY_MAGIC 0x4D59534B // "KSYM"
#define CNG_KDF_KEY_MAGIC 0x4B46444B    // "KDFK"

typedef struct evp_pkey_st EVP_PKEY;

struct CNG_FAMILY;
struct CNG_ECC_CURVE;

// One algorithm of "Microsoft Primitive Provider".
struct CNG_ALGORITHM {
    PCWSTR Name;
    ULONG Interface;          // BCRYPT_*_INTERFACE; its operation class is 1 << (Interface - 1)
    ULONG FirstVersion;       // first Windows version code offering it (0x0603 is 6.3)
    const CNG_FAMILY* Family; // none: listed but not built on this platform
    ULONG Index;              // row in the family's own table
};

// Chaining modes of the cipher family; CBC is 0, as a new "AES" handle starts in it.
enum CNG_CHAINING_MODE : ULONG {
    CngChainingCbc,
    CngChainingEcb,
    CngChainingCfb,
    CngChainingCcm,
    CngChainingGcm,
    CngChainingNone, // "XTS-AES", whose mode is fixed
};

struct CNG_ALG_OBJECT {
    ULONG Magic;
    ULONG Flags; // open flags
    const CNG_ALGORITHM* Algorithm;
    ULONG ChainingMode;       // cipher family: the mode new keys start in
    ULONG MessageBlockLength; // cipher family: the CFB step new keys start with
    const CNG_ECC_CURVE* Curve; // "ECDH" and "ECDSA": the curve new keys start on, once chosen
};

// A property value to hand out under CNG's size rules.
struct CNG_PROPERTY {
    const void* Data;
    ULONG Size;
    ULONG Dword;   // storage for a u32 value
    PVOID Pointer; // storage for a handle value
};

inline NTSTATUS CngPropertyDword(CNG_PROPERTY* Property, ULONG Value)
{
    Property->Dword = Value;
    Property->Data = &Property->Dword;
    Property->Size = sizeof(ULONG);
    return STATUS_SUCCESS;
}

// The second word of the key objects of the secret-agreement family: a provider that is handed
// such a key by the router knows it as a key of this provider.
#define CNG_ECDH_KEY_MARK 0x4D534B59 // "YKSM"

// An asymmetric key pair; it keeps what it needs of its algorithm handle, which may close first.
struct CNG_KEY_OBJECT {
    ULONG Magic;
    ULONG Mark; // CNG_ECDH_KEY_MARK for secret-agreement keys, else 0
    const CNG_ALGORITHM* Algorithm;
    ULONG OpenFlags; // of the algorithm handle
    ULONG Length;    // bits
    BOOLEAN Finalized;
    BOOLEAN Private; // holds the private half
    EVP_PKEY* Pkey;  // none until finalized or imported
    const CNG_ECC_CURVE* Curve; // elliptic-curve keys whose curve is set on the key; else none
};
static_assert(offsetof(CNG_KEY_OBJECT, Mark) == 4);

// A key of the cipher family, in the caller's key object or in provider memory; a copy of
// it is a duplicate.
struct CNG_CIPHER_KEY_OBJECT {
    ULONG Magic;
    ULONG OpenFlags;
    const CNG_ALGORITHM* Algorithm;
    ULONG Mode;               // CNG_CHAINING_MODE
    ULONG Length;             // bytes
    ULONG MessageBlockLength; // CFB: 1 or 16 bytes a step
    BOOLEAN CallerMemory;
    UCHAR Key[64];
    UCHAR Iv[16]; // the chain value of calls given no IV
};

// A buffer that is wiped when it goes.
struct CNG_SECRET_BYTES : std::vector<UCHAR> {
    using std::vector<UCHAR>::vector;
    ~CNG_SECRET_BYTES() { OPENSSL_cleanse(data(), size()); }
};

// How "TRUNCATE" hands out a secret's raw value, always little-endian: reversed (a NIST curve's
// big-endian x, a DH value) or as it is (X25519's result).
enum CNG_RAW_SECRET_ORDER : ULONG {
    CngRawSecretBigEndian,
    CngRawSecretLittleEndian,
};

// An agreed secret: the raw value, big-endian but for X25519's.
struct CNG_SECRET_OBJECT {
    ULONG Magic;
    ULONG OpenFlags;
    const CNG_ALGORITHM* Algorithm;
    ULONG Length;
    UCHAR* Value;
    CNG_RAW_SECRET_ORDER RawOrder;
};

// What an asymmetric family does with its keys; the common key code has checked the handles,
// the finalized state and the output pointers. An empty slot: STATUS_NOT_SUPPORTED.
struct CNG_KEY_OPS {
    ULONG MinLength, MaxLength, Increment; // key lengths in bits that generation accepts; 0: one length
    NTSTATUS (*Finalize)(CNG_KEY_OBJECT* Key);
    NTSTATUS (*Import)(CNG_KEY_OBJECT* Key, PCWSTR BlobType, const UCHAR* Blob, ULONG Length, ULONG Flags);
    // No output: the size only.
    NTSTATUS (*Export)(const CNG_KEY_OBJECT* Key, PCWSTR BlobType, PUCHAR Output, ULONG Length, ULONG* Result);
    NTSTATUS (*GetProperty)(const CNG_KEY_OBJECT* Key, PCWSTR Property, CNG_PROPERTY* Value);
    NTSTATUS (*SignHash)(const CNG_KEY_OBJECT* Key, const void* PaddingInfo, const UCHAR* Hash, ULONG HashLength,
        PUCHAR Output, ULONG OutputLength, ULONG* Result, ULONG Flags);
    NTSTATUS (*VerifySignature)(const CNG_KEY_OBJECT* Key, const void* PaddingInfo, const UCHAR* Hash,
        ULONG HashLength, const UCHAR* Signature, ULONG SignatureLength, ULONG Flags);
    NTSTATUS (*Encrypt)(const CNG_KEY_OBJECT* Key, const UCHAR* Input, ULONG InputLength, const void* PaddingInfo,
        PUCHAR Output, ULONG OutputLength, ULONG* Result, ULONG Flags);
    NTSTATUS (*Decrypt)(const CNG_KEY_OBJECT* Key, const UCHAR* Input, ULONG InputLength, const void* PaddingInfo,
        PUCHAR Output, ULONG OutputLength, ULONG* Result, ULONG Flags);
    // Both keys are of this algorithm; fills the secret's value.
    NTSTATUS (*SecretAgreement)(const CNG_KEY_OBJECT* Private, const CNG_KEY_OBJECT* Public, CNG_SECRET_OBJECT* Secret);
    // Input is the caller's value, Length bytes of it.
    NTSTATUS (*SetProperty)(CNG_KEY_OBJECT* Key, PCWSTR Property, const UCHAR* Input, ULONG Length);
};

// A key length in bits that generation with these operations accepts.
bool CngKeyLengthAccepted(const CNG_KEY_OPS* Keys, ULONG Length);

// What each family adds to the common algorithm-handle code.
struct CNG_FAMILY {
    ULONG OpenFlags; // open flags besides BCRYPT_PROV_DISPATCH
    NTSTATUS (*Open)(const CNG_ALGORITHM* Algorithm);
    // Family properties of an algorithm handle; none: STATUS_NOT_SUPPORTED for all.
    NTSTATUS (*GetProperty)(const CNG_ALG_OBJECT* Algorithm, PCWSTR Property, CNG_PROPERTY* Value);
    const CNG_KEY_OPS* Keys; // asymmetric families only
    // Family properties an algorithm handle takes; none: STATUS_NOT_SUPPORTED for all.
    NTSTATUS (*SetProperty)(CNG_ALG_OBJECT* Algorithm, PCWSTR Property, const UCHAR* Input, ULONG Length);
};

extern const CNG_FAMILY CngHashFamily;
extern const CNG_FAMILY CngRngFamily;
extern const CNG_FAMILY CngKdfFamily;
extern const CNG_FAMILY CngRsaFamily;
extern const CNG_FAMILY CngRsaSignFamily;
extern const CNG_FAMILY CngEcdhFamilies[3]; // ECDH_P256, ECDH_P384, ECDH_P521
extern const CNG_FAMILY CngEcdhCurveFamily; // "ECDH": keys on a named curve
extern const CNG_FAMILY CngDsaFamily;
extern const CNG_FAMILY CngDhFamily;
extern const CNG_FAMILY CngEcdsaFamilies[3]; // ECDSA_P256, ECDSA_P384, ECDSA_P521
extern const CNG_FAMILY CngEcdsaCurveFamily; // "ECDSA": keys on a named curve
extern const CNG_FAMILY CngCipherFamily;

// The algorithm object behind a handle of the given family (any family when none), or none.
CNG_ALG_OBJECT* CngAlgorithmFromHandle(BCRYPT_HANDLE Handle, const CNG_FAMILY* Family);

// Hash objects, for the property code.
BOOLEAN CngIsHashHandle(BCRYPT_HANDLE Handle);
CNG_ALG_OBJECT* CngHashAlgorithm(BCRYPT_HANDLE Hash);

// Key and secret objects behind handles, or none.
CNG_KEY_OBJECT* CngKeyFromHandle(BCRYPT_HANDLE Handle);
CNG_SECRET_OBJECT* CngSecretFromHandle(BCRYPT_HANDLE Handle);
CNG_CIPHER_KEY_OBJECT* CngCipherKeyFromHandle(BCRYPT_HANDLE Handle);

// What the common key and property code hands to the cipher family once the handle is known
// and the result pointer checked.
NTSTATUS CngCipherExportKey(const CNG_CIPHER_KEY_OBJECT* Key, PCWSTR BlobType, PUCHAR Output, ULONG Length,
    ULONG* Result);
void CngCipherDestroyKey(CNG_CIPHER_KEY_OBJECT* Key);
NTSTATUS CngCipherCrypt(CNG_CIPHER_KEY_OBJECT* Key, BOOLEAN Encrypt, const UCHAR* Input, ULONG InputLength,
    const void* PaddingInfo, PUCHAR Iv, ULONG IvLength, PUCHAR Output, ULONG OutputLength, ULONG* Result, ULONG Flags);
NTSTATUS CngCipherKeyGetProperty(const CNG_CIPHER_KEY_OBJECT* Key, PCWSTR Property, CNG_PROPERTY* Value);
NTSTATUS CngCipherKeySetProperty(CNG_CIPHER_KEY_OBJECT* Key, PCWSTR Property, const UCHAR* Input, ULONG Length);

// The bytes a caller's object buffer must hold for an object of type T: the buffer may be
// unaligned, and the object sits at its first aligned byte.
template <typename T>
constexpr ULONG CngObjectLength = sizeof(T) + alignof(T) - 1;

// A zeroed object in the caller's buffer, or in provider memory when none is given (a length
// without a buffer: STATUS_INVALID_PARAMETER); its CallerMemory says which.
template <typename T>
NTSTATUS CngPlaceObject(PUCHAR Buffer, ULONG Length, T** Object)
{
    if (Buffer == nullptr) {
        if (Length != 0) {
            return STATUS_INVALID_PARAMETER;
        }
        *Object = (T*)std::calloc(1, sizeof(T));
        return *Object != nullptr ? STATUS_SUCCESS : STATUS_NO_MEMORY;
    }
    if (Length < CngObjectLength<T>) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    *Object = (T*)ALIGN_UP_BY(Buffer, alignof(T));
    std::memset(*Object, 0, sizeof(T));
    (*Object)->CallerMemory = TRUE;
    return STATUS_SUCCESS;
}

// Hands out a value under CNG's size rules: the size is always stored; no output is a size
// query; a smaller output gives STATUS_BUFFER_TOO_SMALL and is left untouched.
NTSTATUS CngCopyOut(const void* Data, ULONG Size, PUCHAR Output, ULONG Length, ULONG* Result);

// Kernel mode: fails in debug builds when the IRQL is above what the open flags allow.
void CngCheckIrql(ULONG OpenFlags, const char* Function);

bool CngNameEquals(PCWSTR a, PCWSTR b);
bool CngNameEqualsNoCase(std::u16string_view a, std::u16string_view b); // ASCII letters in any case
SIZE_T CngNameBytes(PCWSTR Name); // with the terminating NUL
void CngTrace(const char* Format, ...) __attribute__((format(printf, 1, 2)));

// The algorithm of that exact name the primitive provider offers on the emulated version, or
// none; and its table by row, whatever the version (none past the end).
const CNG_ALGORITHM* CngFindAlgorithm(PCWSTR Name);
const CNG_ALGORITHM* CngAlgorithmAt(ULONG Index);

// The configuration: the image of a provider's mode (CRYPT_UM, CRYPT_KM) when that image serves
// the function under the interface; and the providers that offer an algorithm, primitive first.
bool CngProviderImage(std::u16string_view Provider, ULONG Mode, ULONG Interface, PCWSTR Function, std::u16string* Image);
std::vector<std::u16string> CngAlgorithmProviders(PCWSTR Function);

// Who serves a user-mode open: the provider, the interface it serves the algorithm under, and
// its user-mode image.
struct CNG_PROVIDER_CHOICE {
    std::u16string Provider;
    ULONG Interface;
    std::u16string Image;
    bool Primitive;
};
bool CngUserModeProvider(PCWSTR Function, PCWSTR Provider, CNG_PROVIDER_CHOICE* Choice);

// The router: user-mode handles of a provider other than the primitive, served by its image
// through the table of the image's interface getter. Every BCrypt call on such a handle, its
// keys and its secrets goes through that table.
#define CNG_ROUTED_MAGIC 0x54554F52 // "ROUT"

// Every entry of the three routed interfaces' tables; empty where the interface has none.
struct CNG_ROUTE {
    BCryptGetPropertyFn GetProperty;
    BCryptSetPropertyFn SetProperty;
    BCryptCloseAlgorithmProviderFn CloseAlgorithmProvider;
    BCryptGenerateKeyPairFn GenerateKeyPair;
    BCryptFinalizeKeyPairFn FinalizeKeyPair;
    BCryptImportKeyPairFn ImportKeyPair;
    BCryptExportKeyFn ExportKey;
    BCryptDestroyKeyFn DestroyKey;
    BCryptEncryptFn Encrypt;
    BCryptDecryptFn Decrypt;
    BCryptSignHashFn SignHash;
    BCryptVerifySignatureFn VerifySignature;
    BCryptSecretAgreementFn SecretAgreement;
    BCryptDeriveKeyFn DeriveKey;
    BCryptDestroySecretFn DestroySecret;
};

enum CNG_ROUTED_KIND : ULONG {
    CngRoutedAlgorithm,
    CngRoutedKey,
    CngRoutedSecret,
};

// What the caller holds for a handle of a routed provider: the provider's own handle.
struct CNG_ROUTED_OBJECT {
    ULONG Magic;
    ULONG Kind; // CNG_ROUTED_KIND
    BCRYPT_HANDLE Handle;
    CNG_ROUTE Route;
};

NTSTATUS CngRouteOpen(const CNG_PROVIDER_CHOICE* Choice, PCWSTR Algorithm, ULONG Flags, BCRYPT_ALG_HANDLE* Handle);
// The routed object of that kind behind a handle (any kind for properties), or none.
CNG_ROUTED_OBJECT* CngRoutedFromHandle(BCRYPT_HANDLE Handle, ULONG Kind);
CNG_ROUTED_OBJECT* CngRoutedAnyFromHandle(BCRYPT_HANDLE Handle);

// The BCrypt calls on routed handles, with the caller's arguments.
NTSTATUS CngRoutedCloseAlgorithmProvider(CNG_ROUTED_OBJECT* Algorithm, ULONG Flags);
NTSTATUS CngRoutedGetProperty(CNG_ROUTED_OBJECT* Object, PCWSTR Property, PUCHAR Output, ULONG Length,
    ULONG* Result, ULONG Flags);
NTSTATUS CngRoutedSetProperty(CNG_ROUTED_OBJECT* Object, PCWSTR Property, PUCHAR Input, ULONG Length, ULONG Flags);
NTSTATUS CngRoutedGenerateKeyPair(CNG_ROUTED_OBJECT* Algorithm, BCRYPT_KEY_HANDLE* Key, ULONG Length, ULONG Flags);
NTSTATUS CngRoutedImportKeyPair(CNG_ROUTED_OBJECT* Algorithm, BCRYPT_KEY_HANDLE ImportKey, PCWSTR BlobType,
    BCRYPT_KEY_HANDLE* Key, PUCHAR Input, ULONG Length, ULONG Flags);
NTSTATUS CngRoutedFinalizeKeyPair(CNG_ROUTED_OBJECT* Key, ULONG Flags);
NTSTATUS CngRoutedExportKey(CNG_ROUTED_OBJECT* Key, BCRYPT_KEY_HANDLE ExportKey, PCWSTR BlobType, PUCHAR Output,
    ULONG Length, ULONG* Result, ULONG Flags);
NTSTATUS CngRoutedDestroyKey(CNG_ROUTED_OBJECT* Key);
NTSTATUS CngRoutedCrypt(CNG_ROUTED_OBJECT* Key, BOOLEAN Encrypt, PUCHAR Input, ULONG InputLength, VOID* PaddingInfo,
    PUCHAR Iv, ULONG IvLength, PUCHAR Output, ULONG OutputLength, ULONG* Result, ULONG Flags);
NTSTATUS CngRoutedSignHash(CNG_ROUTED_OBJECT* Key, VOID* PaddingInfo, PUCHAR Input, ULONG InputLength, PUCHAR Output,
    ULONG OutputLength, ULONG* Result, ULONG Flags);
NTSTATUS CngRoutedVerifySignature(CNG_ROUTED_OBJECT* Key, VOID* PaddingInfo, PUCHAR Hash, ULONG HashLength,
    PUCHAR Signature, ULONG SignatureLength, ULONG Flags);
NTSTATUS CngRoutedSecretAgreement(CNG_ROUTED_OBJECT* PrivateKey, BCRYPT_KEY_HANDLE PublicKey,
    BCRYPT_SECRET_HANDLE* Secret, ULONG Flags);
NTSTATUS CngRoutedDeriveKey(CNG_ROUTED_OBJECT* Secret, PCWSTR Kdf, BCryptBufferDesc* Parameters, PUCHAR Output,
    ULONG Length, ULONG* Result, ULONG Flags);
NTSTATUS CngRoutedDestroySecret(CNG_ROUTED_OBJECT* Secret);
