// CNG primitives (the BCrypt API), callable in user and kernel mode.
#pragma once

#include <ntdef.h>

// Declares the CNG interface as strings, flags, binary layouts and entry points, with no code of
// its own beyond one initializer macro. A caller opens a provider by algorithm name, adjusts it
// through string-named properties, then creates hash or key objects from its handle and releases
// each with the matching destroy call. Asymmetric keys travel as blobs: a fixed header whose
// length fields tell how to split the bytes that follow it. Two such keys can yield a secret
// handle, which a key derivation function turns into key bytes. The last part manages which
// providers are registered and in what order they serve each algorithm.
typedef PVOID BCRYPT_HANDLE;
// All the handle types are the same PVOID, so the compiler accepts a key handle where a hash
// handle is expected. The type name is the only guide to the right release call:
// BCryptCloseAlgorithmProvider, BCryptDestroyHash, BCryptDestroyKey or BCryptDestroySecret.
typedef PVOID BCRYPT_ALG_HANDLE;
typedef PVOID BCRYPT_HASH_HANDLE;
typedef PVOID BCRYPT_KEY_HANDLE;
typedef PVOID BCRYPT_SECRET_HANDLE;

// Providers.
#define MS_PRIMITIVE_PROVIDER u"Microsoft Primitive Provider"

// Algorithm names.
#define BCRYPT_RC2_ALGORITHM u"RC2"
// The u prefix gives 16-bit code units whatever the width of the compiler's wchar_t, which keeps
// these names in the form the LPCWSTR parameters read.
#define BCRYPT_RC4_ALGORITHM u"RC4"
#define BCRYPT_AES_ALGORITHM u"AES"
#define BCRYPT_DES_ALGORITHM u"DES"
#define BCRYPT_DESX_ALGORITHM u"DESX"
#define BCRYPT_3DES_ALGORITHM u"3DES"
// Two-key triple DES: the first key is used again for the third pass, so it takes 16 key bytes
// where 3DES takes 24.
#define BCRYPT_3DES_112_ALGORITHM u"3DES_112"
#define BCRYPT_XTS_AES_ALGORITHM u"XTS-AES"
#define BCRYPT_MD2_ALGORITHM u"MD2"
#define BCRYPT_MD4_ALGORITHM u"MD4"
#define BCRYPT_MD5_ALGORITHM u"MD5"
#define BCRYPT_SHA1_ALGORITHM u"SHA1"
#define BCRYPT_SHA256_ALGORITHM u"SHA256"
#define BCRYPT_SHA384_ALGORITHM u"SHA384"
#define BCRYPT_SHA512_ALGORITHM u"SHA512"
#define BCRYPT_AES_GMAC_ALGORITHM u"AES-GMAC"
// A keyed hash rather than a cipher: the AES key goes in as pbSecret of BCryptCreateHash.
#define BCRYPT_AES_CMAC_ALGORITHM u"AES-CMAC"
#define BCRYPT_RSA_ALGORITHM u"RSA"
#define BCRYPT_RSA_SIGN_ALGORITHM u"RSA_SIGN"
#define BCRYPT_DH_ALGORITHM u"DH"
#define BCRYPT_DSA_ALGORITHM u"DSA"
#define BCRYPT_ECDH_P256_ALGORITHM u"ECDH_P256"
#define BCRYPT_ECDH_P384_ALGORITHM u"ECDH_P384"
#define BCRYPT_ECDH_P521_ALGORITHM u"ECDH_P521"
// The names with P256, P384 or P521 fix the curve. This one does not, so a curve has to be chosen
// through "ECCCurveName" or "ECCParameters" before a key pair is generated.
#define BCRYPT_ECDH_ALGORITHM u"ECDH"
#define BCRYPT_ECDSA_P256_ALGORITHM u"ECDSA_P256"
#define BCRYPT_ECDSA_P384_ALGORITHM u"ECDSA_P384"
#define BCRYPT_ECDSA_P521_ALGORITHM u"ECDSA_P521"
#define BCRYPT_ECDSA_ALGORITHM u"ECDSA"
#define BCRYPT_RNG_ALGORITHM u"RNG"
#define BCRYPT_RNG_FIPS186_DSA_ALGORITHM u"FIPS186DSARNG"
#define BCRYPT_SP80056A_CONCAT_ALGORITHM u"SP800_56A_CONCAT"
#define BCRYPT_SP800108_CTR_HMAC_ALGORITHM u"SP800_108_CTR_HMAC"
#define BCRYPT_PBKDF2_ALGORITHM u"PBKDF2"
#define BCRYPT_CAPI_KDF_ALGORITHM u"CAPI_KDF"
#define BCRYPT_TLS1_1_KDF_ALGORITHM u"TLS1_1_KDF"
#define BCRYPT_TLS1_2_KDF_ALGORITHM u"TLS1_2_KDF"
#define BCRYPT_HKDF_ALGORITHM u"HKDF"

// Property names.
#define BCRYPT_OBJECT_LENGTH u"ObjectLength"
#define BCRYPT_ALGORITHM_NAME u"AlgorithmName"
#define BCRYPT_PROVIDER_HANDLE u"ProviderHandle"
// The digest size in bytes, and so the output size for BCryptFinishHash: 32 for SHA256, 64 for
// SHA512.
#define BCRYPT_HASH_LENGTH u"HashDigestLength"
// The input block of the hash in bytes, not its output: 64 for SHA256 but 128 for SHA512. HMAC
// pads its key to this length.
#define BCRYPT_HASH_BLOCK_LENGTH u"HashBlockLength"
#define BCRYPT_IS_REUSABLE_HASH u"IsReusableHash"
// The value is itself a string, and BCryptSetProperty takes its size in bytes: "ChainingModeGCM"
// is 15 characters plus the terminator, so 32 bytes.
#define BCRYPT_CHAINING_MODE u"ChainingMode"
#define BCRYPT_INITIALIZATION_VECTOR u"IV"
#define BCRYPT_MESSAGE_BLOCK_LENGTH u"MessageBlockLength"

// Values of "ChainingMode".
#define BCRYPT_CHAIN_MODE_NA u"ChainingModeN/A"
#define BCRYPT_CHAIN_MODE_CBC u"ChainingModeCBC"
#define BCRYPT_CHAIN_MODE_ECB u"ChainingModeECB"
#define BCRYPT_CHAIN_MODE_CFB u"ChainingModeCFB"
#define BCRYPT_CHAIN_MODE_CCM u"ChainingModeCCM"
// GCM, like CCM, needs a BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO passed as pPaddingInfo on
// encryption and decryption, since the nonce and tag have no parameters of their own.
#define BCRYPT_CHAIN_MODE_GCM u"ChainingModeGCM"

// BCryptOpenAlgorithmProvider flags.
#define BCRYPT_PROV_DISPATCH 0x00000001
// Chosen when the provider is opened, not per hash: hashes created from that handle are HMACs
// keyed by pbSecret.
#define BCRYPT_ALG_HANDLE_HMAC_FLAG 0x00000008
// BCryptCreateHash (and BCryptOpenAlgorithmProvider) flag.
#define BCRYPT_HASH_REUSABLE_FLAG 0x00000020

// BCryptGenRandom flags.
#define BCRYPT_RNG_USE_ENTROPY_IN_BUFFER 0x00000001
// Goes with a null hAlgorithm in BCryptGenRandom, so random bytes can be had without opening a
// provider.
#define BCRYPT_USE_SYSTEM_PREFERRED_RNG 0x00000002

// Interfaces: the class of an algorithm.
#define BCRYPT_CIPHER_INTERFACE 0x00000001
// Interfaces are ordinals and must not be combined with OR: hash | asymmetric encryption would be
// 2 | 3 = 3, which is just asymmetric encryption.
#define BCRYPT_HASH_INTERFACE 0x00000002
#define BCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE 0x00000003
#define BCRYPT_SECRET_AGREEMENT_INTERFACE 0x00000004
#define BCRYPT_SIGNATURE_INTERFACE 0x00000005
#define BCRYPT_RNG_INTERFACE 0x00000006
#define BCRYPT_KEY_DERIVATION_INTERFACE 0x00000007

// Operation classes for BCryptEnumAlgorithms; may be combined.
#define BCRYPT_CIPHER_OPERATION 0x00000001
// Each operation bit is 1 << (interface - 1): the signature interface is 5, so its operation is 1
// << 4 = 0x10. Converting between the two sets needs this shift; only cipher and hash have equal
// values in both.
#define BCRYPT_HASH_OPERATION 0x00000002
#define BCRYPT_ASYMMETRIC_ENCRYPTION_OPERATION 0x00000004
#define BCRYPT_SECRET_AGREEMENT_OPERATION 0x00000008
#define BCRYPT_SIGNATURE_OPERATION 0x00000010
#define BCRYPT_RNG_OPERATION 0x00000020
#define BCRYPT_KEY_DERIVATION_OPERATION 0x00000040

typedef struct _BCRYPT_ALGORITHM_IDENTIFIER {
    LPWSTR pszName;
    // Holds one of the BCRYPT_*_INTERFACE ordinals, not an operation bit.
    ULONG dwClass;
    ULONG dwFlags;
} BCRYPT_ALGORITHM_IDENTIFIER;
// 8 bytes of pointer and two 4-byte fields. The layout assertions in this header assume 64-bit
// pointers; with 4-byte pointers this one would be 12 and fail to compile.
static_assert(sizeof(BCRYPT_ALGORITHM_IDENTIFIER) == 16);
static_assert(offsetof(BCRYPT_ALGORITHM_IDENTIFIER, dwClass) == 8);

typedef struct _BCRYPT_PROVIDER_NAME {
    LPWSTR pszProviderName;
} BCRYPT_PROVIDER_NAME;
static_assert(sizeof(BCRYPT_PROVIDER_NAME) == 8);

// Parameter lists of key derivation and key blobs.
#define BCRYPTBUFFER_VERSION 0

// One typed parameter. BufferType says how pvBuffer is read, for derivation one of the KDF_*
// values; cbBuffer counts bytes, so a hash name passed as a string is measured in bytes, not
// characters.
typedef struct _BCryptBuffer {
    ULONG cbBuffer;
    ULONG BufferType;
    PVOID pvBuffer;
} BCryptBuffer, *PBCryptBuffer;
static_assert(sizeof(BCryptBuffer) == 16);
static_assert(offsetof(BCryptBuffer, pvBuffer) == 8);

typedef struct _BCryptBufferDesc {
    // Set to BCRYPTBUFFER_VERSION, which lets the layout be told from other revisions.
    ULONG ulVersion;
    ULONG cBuffers;
    PBCryptBuffer pBuffers;
} BCryptBufferDesc, *PBCryptBufferDesc;
static_assert(sizeof(BCryptBufferDesc) == 16);
static_assert(offsetof(BCryptBufferDesc, pBuffers) == 8);

// Padding schemes of asymmetric encryption and signatures, and their information records.
#define BCRYPT_PAD_NONE 0x00000001
// The padding flag decides how the untyped pPaddingInfo is read, so flag and record must agree:
// PKCS1 with BCRYPT_PKCS1_PADDING_INFO, OAEP with BCRYPT_OAEP_PADDING_INFO, PSS with
// BCRYPT_PSS_PADDING_INFO. The compiler cannot check the pairing.
#define BCRYPT_PAD_PKCS1 0x00000002
#define BCRYPT_PAD_OAEP 0x00000004
#define BCRYPT_PAD_PSS 0x00000008
#define BCRYPT_PAD_PKCS1_OPTIONAL_HASH_OID 0x00000010

typedef struct _BCRYPT_PKCS1_PADDING_INFO {
    // The hash whose identifier is encoded in front of the digest in a signature; null leaves the
    // identifier out. It must name the hash that really produced the digest.
    LPCWSTR pszAlgId;
} BCRYPT_PKCS1_PADDING_INFO;
static_assert(sizeof(BCRYPT_PKCS1_PADDING_INFO) == 8);

typedef struct _BCRYPT_PSS_PADDING_INFO {
    LPCWSTR pszAlgId;
    // Salt length in bytes. It is bounded by the modulus: for 2048 bits and SHA256 at most 256 -
    // 32 - 2 = 222. Signer and verifier must use the same value.
    ULONG cbSalt;
} BCRYPT_PSS_PADDING_INFO;
static_assert(sizeof(BCRYPT_PSS_PADDING_INFO) == 16 && offsetof(BCRYPT_PSS_PADDING_INFO, cbSalt) == 8);

typedef struct _BCRYPT_OAEP_PADDING_INFO {
    // The hash sets how much OAEP can carry: modulus bytes - 2 * hash bytes - 2, so 256 - 64 - 2 =
    // 190 bytes for 2048 bits and SHA256.
    LPCWSTR pszAlgId;
    PUCHAR pbLabel;
    ULONG cbLabel;
} BCRYPT_OAEP_PADDING_INFO;
static_assert(sizeof(BCRYPT_OAEP_PADDING_INFO) == 24 && offsetof(BCRYPT_OAEP_PADDING_INFO, cbLabel) == 16);

// Lists the providers that implement an algorithm; one buffer, freed with BCryptFreeBuffer.
HYL_PLATFORM_API NTSTATUS BCryptEnumProviders(_In_ LPCWSTR pszAlgId, _Out_ ULONG* pImplCount,
    _Outptr_ BCRYPT_PROVIDER_NAME** ppImplList, _In_ ULONG dwFlags);
// Lists the algorithms of the given operation classes; one buffer, freed with BCryptFreeBuffer.
HYL_PLATFORM_API NTSTATUS BCryptEnumAlgorithms(_In_ ULONG dwAlgOperations, _Out_ ULONG* pAlgCount,
    _Outptr_ BCRYPT_ALGORITHM_IDENTIFIER** ppAlgList, _In_ ULONG dwFlags);
// Frees a buffer that a BCrypt enumeration returned.
HYL_PLATFORM_API VOID BCryptFreeBuffer(_In_ PVOID pvBuffer);

// A null pszImplementation leaves the choice of provider to the configured order. The handle can
// serve many hashes or keys, so it need not be opened for each operation.
HYL_PLATFORM_API NTSTATUS BCryptOpenAlgorithmProvider(_Out_ BCRYPT_ALG_HANDLE* phAlgorithm,
    _In_ LPCWSTR pszAlgId, _In_opt_ LPCWSTR pszImplementation, _In_ ULONG dwFlags);
HYL_PLATFORM_API NTSTATUS BCryptCloseAlgorithmProvider(_In_ BCRYPT_ALG_HANDLE hAlgorithm, _In_ ULONG dwFlags);

// pbOutput may be null, in which case the call only reports the needed size in pcbResult. For
// properties of unknown length, call once for the size and again with a buffer of that size.
HYL_PLATFORM_API NTSTATUS BCryptGetProperty(_In_ BCRYPT_HANDLE hObject, _In_ LPCWSTR pszProperty,
    _Out_writes_bytes_to_opt_(cbOutput, *pcbResult) PUCHAR pbOutput, _In_ ULONG cbOutput,
    _Out_ ULONG* pcbResult, _In_ ULONG dwFlags);
// Affects the object whose handle is given. A chaining mode set on an algorithm handle is picked
// up by keys created from it afterwards, so set it before generating the key.
HYL_PLATFORM_API NTSTATUS BCryptSetProperty(_Inout_ BCRYPT_HANDLE hObject, _In_ LPCWSTR pszProperty,
    _In_reads_bytes_(cbInput) PUCHAR pbInput, _In_ ULONG cbInput, _In_ ULONG dwFlags);

// If pbHashObject is given, the hash state lives in that memory: keep it until BCryptDestroyHash
// has returned, and size it from "ObjectLength". pbSecret is the key of an HMAC or other keyed
// hash and stays null for a plain one.
HYL_PLATFORM_API NTSTATUS BCryptCreateHash(_Inout_ BCRYPT_ALG_HANDLE hAlgorithm, _Out_ BCRYPT_HASH_HANDLE* phHash,
    _Out_writes_bytes_opt_(cbHashObject) PUCHAR pbHashObject, _In_ ULONG cbHashObject,
    _In_reads_bytes_opt_(cbSecret) PUCHAR pbSecret, _In_ ULONG cbSecret, _In_ ULONG dwFlags);
// Can be called repeatedly; the digest depends on the joined bytes and not on how they were split,
// so "ab" then "c" hashes like "abc".
HYL_PLATFORM_API NTSTATUS BCryptHashData(_Inout_ BCRYPT_HASH_HANDLE hHash, _In_reads_bytes_(cbInput) PUCHAR pbInput,
    _In_ ULONG cbInput, _In_ ULONG dwFlags);
// cbOutput has to be the exact digest length from "HashDigestLength". Afterwards the hash takes no
// more data unless it was created with BCRYPT_HASH_REUSABLE_FLAG, which resets it for the next
// message.
HYL_PLATFORM_API NTSTATUS BCryptFinishHash(_Inout_ BCRYPT_HASH_HANDLE hHash,
    _Out_writes_bytes_(cbOutput) PUCHAR pbOutput, _In_ ULONG cbOutput, _In_ ULONG dwFlags);
// Copies the running state, so the digest of the data so far can be finished on the copy while the
// original goes on hashing. The copy needs its own BCryptDestroyHash.
HYL_PLATFORM_API NTSTATUS BCryptDuplicateHash(_In_ BCRYPT_HASH_HANDLE hHash, _Out_ BCRYPT_HASH_HANDLE* phNewHash,
    _Out_writes_bytes_opt_(cbHashObject) PUCHAR pbHashObject, _In_ ULONG cbHashObject, _In_ ULONG dwFlags);
HYL_PLATFORM_API NTSTATUS BCryptDestroyHash(_Inout_ BCRYPT_HASH_HANDLE hHash);
// Create, hash, finish and destroy in one call. It has no flags parameter, so an HMAC needs a
// handle opened with BCRYPT_ALG_HANDLE_HMAC_FLAG.
HYL_PLATFORM_API NTSTATUS BCryptHash(_Inout_ BCRYPT_ALG_HANDLE hAlgorithm, _In_reads_bytes_opt_(cbSecret) PUCHAR pbSecret,
    _In_ ULONG cbSecret, _In_reads_bytes_(cbInput) PUCHAR pbInput, _In_ ULONG cbInput,
    _Out_writes_bytes_(cbOutput) PUCHAR pbOutput, _In_ ULONG cbOutput);

HYL_PLATFORM_API NTSTATUS BCryptGenRandom(_In_opt_ BCRYPT_ALG_HANDLE hAlgorithm,
    _Out_writes_bytes_(cbBuffer) PUCHAR pbBuffer, _In_ ULONG cbBuffer, _In_ ULONG dwFlags);

// Key blobs of the asymmetric algorithms.
#define BCRYPT_PUBLIC_KEY_BLOB u"PUBLICBLOB"
#define BCRYPT_PRIVATE_KEY_BLOB u"PRIVATEBLOB"
#define BCRYPT_RSAPUBLIC_BLOB u"RSAPUBLICBLOB"
#define BCRYPT_RSAPRIVATE_BLOB u"RSAPRIVATEBLOB"
#define BCRYPT_RSAFULLPRIVATE_BLOB u"RSAFULLPRIVATEBLOB"
#define BCRYPT_ECCPUBLIC_BLOB u"ECCPUBLICBLOB"
#define BCRYPT_ECCPRIVATE_BLOB u"ECCPRIVATEBLOB"
#define BCRYPT_ECCFULLPUBLIC_BLOB u"ECCFULLPUBLICBLOB"
#define BCRYPT_ECCFULLPRIVATE_BLOB u"ECCFULLPRIVATEBLOB"
#define BCRYPT_DSA_PUBLIC_BLOB u"DSAPUBLICBLOB"
#define BCRYPT_DSA_PRIVATE_BLOB u"DSAPRIVATEBLOB"
#define BCRYPT_DH_PUBLIC_BLOB u"DHPUBLICBLOB"
#define BCRYPT_DH_PRIVATE_BLOB u"DHPRIVATEBLOB"

// The magics are ASCII tags stored little-endian: 0x31415352 lies in memory as 52 53 41 31,
// "RSA1". For RSA the last digit tells how much follows the header: public part, primes, or the
// full private set.
#define BCRYPT_RSAPUBLIC_MAGIC 0x31415352      // "RSA1"
#define BCRYPT_RSAPRIVATE_MAGIC 0x32415352     // "RSA2"
#define BCRYPT_RSAFULLPRIVATE_MAGIC 0x33415352 // "RSA3"
// For the fixed curves the magic alone gives curve and kind: odd digits are public keys and even
// ones private, so "ECK3" is a P-384 public key. "ECS" tags repeat the scheme for signature keys.
#define BCRYPT_ECDH_PUBLIC_P256_MAGIC 0x314B4345  // "ECK1"
#define BCRYPT_ECDH_PRIVATE_P256_MAGIC 0x324B4345 // "ECK2"
#define BCRYPT_ECDH_PUBLIC_P384_MAGIC 0x334B4345  // "ECK3"
#define BCRYPT_ECDH_PRIVATE_P384_MAGIC 0x344B4345 // "ECK4"
#define BCRYPT_ECDH_PUBLIC_P521_MAGIC 0x354B4345  // "ECK5"
#define BCRYPT_ECDH_PRIVATE_P521_MAGIC 0x364B4345 // "ECK6"
#define BCRYPT_ECDSA_PUBLIC_P256_MAGIC 0x31534345  // "ECS1"
#define BCRYPT_ECDSA_PRIVATE_P256_MAGIC 0x32534345 // "ECS2"
#define BCRYPT_ECDSA_PUBLIC_P384_MAGIC 0x33534345  // "ECS3"
#define BCRYPT_ECDSA_PRIVATE_P384_MAGIC 0x34534345 // "ECS4"
#define BCRYPT_ECDSA_PUBLIC_P521_MAGIC 0x35534345  // "ECS5"
#define BCRYPT_ECDSA_PRIVATE_P521_MAGIC 0x36534345 // "ECS6"
// Generic magics tell only public from private. The curve must come from elsewhere, such as the
// algorithm handle or the parameters inside a full key blob.
#define BCRYPT_ECDH_PUBLIC_GENERIC_MAGIC 0x504B4345   // "ECKP"
#define BCRYPT_ECDH_PRIVATE_GENERIC_MAGIC 0x564B4345  // "ECKV"
#define BCRYPT_ECDSA_PUBLIC_GENERIC_MAGIC 0x50444345  // "ECDP"
#define BCRYPT_ECDSA_PRIVATE_GENERIC_MAGIC 0x56444345 // "ECDV"
#define BCRYPT_DSA_PUBLIC_MAGIC 0x42505344U     // "DSPB"
#define BCRYPT_DSA_PRIVATE_MAGIC 0x56505344U    // "DSPV"
// Marks the layout for keys over 1024 bits. Look at the magic before choosing the header type,
// because the two DSA headers differ from their third field on.
#define BCRYPT_DSA_PUBLIC_MAGIC_V2 0x32425044U  // "DPB2"
#define BCRYPT_DSA_PRIVATE_MAGIC_V2 0x32565044U // "DPV2"
#define BCRYPT_DSA_PARAMETERS_MAGIC 0x4D505344U // "DSPM"
#define BCRYPT_DSA_PARAMETERS_MAGIC_V2 0x324D5044U // "DPM2"
#define BCRYPT_DH_PUBLIC_MAGIC 0x42504844U     // "DHPB"
#define BCRYPT_DH_PRIVATE_MAGIC 0x56504844U    // "DHPV"
#define BCRYPT_DH_PARAMETERS_MAGIC 0x4D504844U // "DHPM"

// Followed by the big-endian public exponent and modulus, then for private blobs the primes,
// and for full private blobs the two CRT exponents, the coefficient and the private exponent.
typedef struct _BCRYPT_RSAKEY_BLOB {
    ULONG Magic;
    // In bits, while the other lengths here are in bytes: a 2048-bit key has BitLength 2048 and
    // cbModulus 256.
    ULONG BitLength;
    // With a 3-byte exponent, a 2048-bit public blob is 24 + 3 + 256 = 283 bytes. The primes add 2
    // * 128 for 539, and the full form adds three 128-byte values and a 256-byte exponent for
    // 1179.
    ULONG cbPublicExp;
    ULONG cbModulus;
    ULONG cbPrime1;
    ULONG cbPrime2;
} BCRYPT_RSAKEY_BLOB;
static_assert(sizeof(BCRYPT_RSAKEY_BLOB) == 24 && offsetof(BCRYPT_RSAKEY_BLOB, cbPrime2) == 20);

// Followed by the big-endian X and Y, then for private blobs d, each cbKey bytes.
typedef struct _BCRYPT_ECCKEY_BLOB {
    ULONG dwMagic;
    // The field size rounded up to whole bytes: P-521 needs 66, so its public blob is 8 + 2 * 66 =
    // 140 bytes and its private one 206. Shorter numbers are padded with leading zeros to keep the
    // offsets fixed.
    ULONG cbKey;
} BCRYPT_ECCKEY_BLOB;
static_assert(sizeof(BCRYPT_ECCKEY_BLOB) == 8);

// DH: followed by the modulus p, the generator g and the public value y, then for private
// blobs the private value x, each cbKey bytes big-endian.
typedef struct _BCRYPT_DH_KEY_BLOB {
    ULONG dwMagic;
    // All the numbers share the length of the modulus, even a small generator. For 2048 bits a
    // public blob is 8 + 3 * 256 = 776 bytes and a private one 1032.
    ULONG cbKey;
} BCRYPT_DH_KEY_BLOB;
static_assert(sizeof(BCRYPT_DH_KEY_BLOB) == 8);

// "DHParameters": followed by p and g (cbKeyLength bytes each); cbLength counts it all.
#define BCRYPT_DH_PARAMETERS u"DHParameters"

typedef struct _BCRYPT_DH_PARAMETER_HEADER {
    // Equals 12 + 2 * cbKeyLength: 524 for a 2048-bit group.
    ULONG cbLength;
    ULONG dwMagic;
    ULONG cbKeyLength;
} BCRYPT_DH_PARAMETER_HEADER;
static_assert(sizeof(BCRYPT_DH_PARAMETER_HEADER) == 12 && offsetof(BCRYPT_DH_PARAMETER_HEADER, cbKeyLength) == 8);

// DSA: keys of up to 1024 bits carry a 20-byte seed and q (version 1), longer ones say how
// long they are (version 2). The counter is 4 big-endian bytes; numbers are big-endian.
#define BCRYPT_DSA_PARAMETERS u"DSAParameters"

// These ordinals are stored in version 2 blobs, so their order is part of the format: inserting or
// moving a name would change the meaning of existing blobs.
typedef enum {
    DSA_HASH_ALGORITHM_SHA1,
    DSA_HASH_ALGORITHM_SHA256,
    DSA_HASH_ALGORITHM_SHA512,
} HASHALGORITHM_ENUM;

typedef enum {
    DSA_FIPS186_2,
    DSA_FIPS186_3,
} DSAFIPSVERSION_ENUM;

// Followed by p, g and y (cbKey bytes each), then for private blobs x (20 bytes).
typedef struct _BCRYPT_DSA_KEY_BLOB {
    ULONG dwMagic;
    ULONG cbKey;
    // A byte array and not a ULONG because the counter is big-endian; reading it as an integer on
    // a little-endian machine would reverse it.
    UCHAR Count[4];
    UCHAR Seed[20];
    // The fixed 20 bytes limit this version to a 160-bit q. With a 1024-bit p a public blob is 52
    // + 3 * 128 = 436 bytes and a private one 456.
    UCHAR q[20];
} BCRYPT_DSA_KEY_BLOB;
static_assert(sizeof(BCRYPT_DSA_KEY_BLOB) == 52 && offsetof(BCRYPT_DSA_KEY_BLOB, Seed) == 12 &&
              offsetof(BCRYPT_DSA_KEY_BLOB, q) == 32);

// Followed by the seed, q, p, g and y, then for private blobs x (cbGroupSize bytes).
typedef struct _BCRYPT_DSA_KEY_BLOB_V2 {
    ULONG dwMagic;
    ULONG cbKey;
    HASHALGORITHM_ENUM hashAlgorithm;
    DSAFIPSVERSION_ENUM standardVersion;
    // Version 2 moves seed and q out of the header, so both lengths are needed to find p. With
    // 32-byte seed and q and a 2048-bit p, p starts at 28 + 32 + 32 = 92 and the public blob ends
    // at 92 + 3 * 256 = 860.
    ULONG cbSeedLength;
    ULONG cbGroupSize;
    UCHAR Count[4];
} BCRYPT_DSA_KEY_BLOB_V2;
static_assert(sizeof(BCRYPT_DSA_KEY_BLOB_V2) == 28 && offsetof(BCRYPT_DSA_KEY_BLOB_V2, cbSeedLength) == 16 &&
              offsetof(BCRYPT_DSA_KEY_BLOB_V2, Count) == 24);

// "DSAParameters": followed by p and g (cbKeyLength bytes each).
typedef struct _BCRYPT_DSA_PARAMETER_HEADER {
    ULONG cbLength;
    ULONG dwMagic;
    // Length of p and of g. There is no y here, so 1024-bit parameters take 56 + 2 * 128 = 312
    // bytes.
    ULONG cbKeyLength;
    UCHAR Count[4];
    UCHAR Seed[20];
    UCHAR q[20];
} BCRYPT_DSA_PARAMETER_HEADER;
static_assert(sizeof(BCRYPT_DSA_PARAMETER_HEADER) == 56 && offsetof(BCRYPT_DSA_PARAMETER_HEADER, Seed) == 16 &&
              offsetof(BCRYPT_DSA_PARAMETER_HEADER, q) == 36);

// "DSAParameters" of longer keys: followed by the seed, q, p and g.
typedef struct _BCRYPT_DSA_PARAMETER_HEADER_V2 {
    ULONG cbLength;
    ULONG dwMagic;
    ULONG cbKeyLength;
    HASHALGORITHM_ENUM hashAlgorithm;
    DSAFIPSVERSION_ENUM standardVersion;
    // The leading cbLength puts each shared field 4 bytes later than in the version 2 key blob, so
    // the two headers cannot be cast to one another.
    ULONG cbSeedLength;
    ULONG cbGroupSize;
    UCHAR Count[4];
} BCRYPT_DSA_PARAMETER_HEADER_V2;
static_assert(sizeof(BCRYPT_DSA_PARAMETER_HEADER_V2) == 32 &&
              offsetof(BCRYPT_DSA_PARAMETER_HEADER_V2, cbSeedLength) == 20 &&
              offsetof(BCRYPT_DSA_PARAMETER_HEADER_V2, Count) == 28);

// Elliptic curves of the named-curve algorithms: their properties and CNG's curve types.
#define BCRYPT_ECC_CURVE_NAME u"ECCCurveName"
#define BCRYPT_ECC_PARAMETERS u"ECCParameters"
#define BCRYPT_ECC_CURVE_25519 u"curve25519"

// The type says which equation the a and b in the parameters belong to: y^2 = x^3 + ax + b here,
// but b*y^2 = x^3 + ax^2 + x for a Montgomery curve.
#define BCRYPT_ECC_PRIME_SHORT_WEIERSTRASS_CURVE 0x1
#define BCRYPT_ECC_PRIME_TWISTED_EDWARDS_CURVE 0x2
#define BCRYPT_ECC_PRIME_MONTGOMERY_CURVE 0x3

// "ECCParameters": followed by the big-endian p, a, b, Gx and Gy (cbFieldLength bytes each),
// the order (cbSubgroupOrder), the cofactor (cbCofactor) and the seed (cbSeed).
typedef struct _BCRYPT_ECC_PARAMETER_HEADER {
    ULONG dwVersion;
    ULONG dwCurveType;
    ULONG dwCurveGenerationAlgId;
    // Applies to five numbers, while the order has its own length. P-256 with a one-byte cofactor
    // and no seed takes 28 + 5 * 32 + 32 + 1 = 221 bytes.
    ULONG cbFieldLength;
    ULONG cbSubgroupOrder;
    ULONG cbCofactor;
    ULONG cbSeed;
} BCRYPT_ECC_PARAMETER_HEADER;
static_assert(sizeof(BCRYPT_ECC_PARAMETER_HEADER) == 28 && offsetof(BCRYPT_ECC_PARAMETER_HEADER, cbSeed) == 24);

// A key blob with its curve: the parameters as in "ECCParameters", then the key's X, Y and d.
typedef struct _BCRYPT_ECCFULLKEY_BLOB {
    // After this magic come the same seven fields as in BCRYPT_ECC_PARAMETER_HEADER, which is why
    // the size is 4 + 28 = 32. The key's X therefore starts only after all the curve parameters.
    ULONG dwMagic;
    ULONG dwVersion;
    ULONG dwCurveType;
    ULONG dwCurveGenerationAlgId;
    ULONG cbFieldLength;
    ULONG cbSubgroupOrder;
    ULONG cbCofactor;
    ULONG cbSeed;
} BCRYPT_ECCFULLKEY_BLOB;
static_assert(sizeof(BCRYPT_ECCFULLKEY_BLOB) == 32 && offsetof(BCRYPT_ECCFULLKEY_BLOB, cbFieldLength) == 16);

// BCryptImportKeyPair flag.
#define BCRYPT_NO_KEY_VALIDATION 0x00000008

// Key properties.
#define BCRYPT_KEY_LENGTH u"KeyLength"
#define BCRYPT_KEY_STRENGTH u"KeyStrength"
#define BCRYPT_BLOCK_LENGTH u"BlockLength"
#define BCRYPT_SIGNATURE_LENGTH u"SignatureLength"
#define BCRYPT_KEY_LENGTHS u"KeyLengths"
#define BCRYPT_PADDING_SCHEMES u"PaddingSchemes"

// "KeyLengths": the key lengths in bits generation accepts.
typedef struct _BCRYPT_KEY_LENGTHS_STRUCT {
    // A length is accepted if it is the minimum plus a whole number of increments, up to the
    // maximum: 128, 256 and 64 allow 128, 192 and 256. Compare with the minimum before dividing,
    // as a single allowed length needs no increment.
    ULONG dwMinLength;
    ULONG dwMaxLength;
    ULONG dwIncrement;
} BCRYPT_KEY_LENGTHS_STRUCT;
static_assert(sizeof(BCRYPT_KEY_LENGTHS_STRUCT) == 12);

// Bits of "PaddingSchemes".
#define BCRYPT_SUPPORTED_PAD_ROUTER 0x00000001
// These bits are not the BCRYPT_PAD_* flags: OAEP is 0x8 here but 0x4 there. PKCS1 is also split
// into encryption and signature, so map the values instead of testing one set against the other.
#define BCRYPT_SUPPORTED_PAD_PKCS1_ENC 0x00000002
#define BCRYPT_SUPPORTED_PAD_PKCS1_SIG 0x00000004
#define BCRYPT_SUPPORTED_PAD_OAEP 0x00000008
#define BCRYPT_SUPPORTED_PAD_PSS 0x00000010

// Key derivation functions of BCryptDeriveKey and their parameter types.
#define BCRYPT_KDF_HASH u"HASH"
#define BCRYPT_KDF_HMAC u"HMAC"
#define BCRYPT_KDF_TLS_PRF u"TLS_PRF"
#define BCRYPT_KDF_SP80056A_CONCAT u"SP800_56A_CONCAT"
// Returns the secret without hashing it, in little-endian order, unlike the big-endian numbers of
// the key blobs.
#define BCRYPT_KDF_RAW_SECRET u"TRUNCATE"

#define KDF_HASH_ALGORITHM 0x0
// With the hash and HMAC functions, the bytes given here go before the secret and those of
// KDF_SECRET_APPEND after it, so both sides must pass the same values to derive the same key.
#define KDF_SECRET_PREPEND 0x1
#define KDF_SECRET_APPEND 0x2
#define KDF_HMAC_KEY 0x3
#define KDF_TLS_PRF_LABEL 0x4
#define KDF_TLS_PRF_SEED 0x5
#define KDF_SECRET_HANDLE 0x6
#define KDF_TLS_PRF_PROTOCOL 0x7
#define KDF_ALGORITHMID 0x8
#define KDF_PARTYUINFO 0x9
#define KDF_PARTYVINFO 0xA
#define KDF_SUPPPUBINFO 0xB
#define KDF_SUPPPRIVINFO 0xC

// Keys the HMAC with the agreed secret itself, in place of a KDF_HMAC_KEY buffer.
#define KDF_USE_SECRET_AS_HMAC_KEY_FLAG 0x00000001

// Symmetric keys: the key data blob, a header followed by the key bytes.
#define BCRYPT_KEY_DATA_BLOB u"KeyDataBlob"
#define BCRYPT_KEY_DATA_BLOB_MAGIC 0x4D42444B // "KDBM"
#define BCRYPT_KEY_DATA_BLOB_VERSION1 0x1

typedef struct _BCRYPT_KEY_DATA_BLOB_HEADER {
    ULONG dwMagic;
    ULONG dwVersion;
    // Counts only the key bytes after the header: an AES-256 blob has 32 here and is 12 + 32 = 44
    // bytes long.
    ULONG cbKeyData;
} BCRYPT_KEY_DATA_BLOB_HEADER;
static_assert(sizeof(BCRYPT_KEY_DATA_BLOB_HEADER) == 12 && offsetof(BCRYPT_KEY_DATA_BLOB_HEADER, cbKeyData) == 8);

// BCryptEncrypt and BCryptDecrypt flag of symmetric keys: PKCS #7 padding to the block length.
#define BCRYPT_BLOCK_PADDING 0x00000001

// The padding information of CCM and GCM: nonce, authenticated data and tag.
#define BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO_VERSION 1
// Set while a message is processed in several calls and cleared for the last one, which is when
// the tag is produced or checked. Until then decrypted output has not been authenticated.
#define BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG 0x00000001
#define BCRYPT_AUTH_MODE_IN_PROGRESS_FLAG 0x00000002

// "AuthTagLength" of CCM and GCM: the tag lengths in bytes the mode takes.
#define BCRYPT_AUTH_TAG_LENGTH u"AuthTagLength"
// Shares the layout of the key lengths record, but its numbers are bytes, not bits.
typedef BCRYPT_KEY_LENGTHS_STRUCT BCRYPT_AUTH_TAG_LENGTHS_STRUCT;

typedef struct _BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO {
    // Size and version identify the record layout to the callee; BCRYPT_INIT_AUTH_MODE_INFO fills
    // both.
    ULONG cbSize;
    ULONG dwInfoVersion;
    // Must not repeat under one key: a second GCM message with the same nonce exposes the XOR of
    // the plaintexts and weakens the tag.
    PUCHAR pbNonce;
    ULONG cbNonce;
    PUCHAR pbAuthData;
    ULONG cbAuthData;
    // An output when encrypting and an input when decrypting, where a mismatch fails the call.
    PUCHAR pbTag;
    ULONG cbTag;
    // Caller's memory that carries the partial authentication state between chained calls, so it
    // has to stay unchanged until the last one.
    PUCHAR pbMacContext;
    ULONG cbMacContext;
    ULONG cbAAD;
    // Running total over chained calls, hence 64 bits wide. Its 8-byte alignment fits without a
    // gap because cbMacContext and cbAAD fill offsets 64 to 71.
    ULONGLONG cbData;
    ULONG dwFlags;
} BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO;
static_assert(sizeof(BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO) == 88);
static_assert(offsetof(BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO, pbTag) == 40 &&
              offsetof(BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO, cbData) == 72 &&
              offsetof(BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO, dwFlags) == 80);

// Clears the record before setting size and version, so pointers and flags start at zero; run it
// before filling in the nonce or tag. The do/while form makes it one statement after an unbraced
// if. The argument is expanded three times, so it must have no side effects.
#define BCRYPT_INIT_AUTH_MODE_INFO(info)                                                                               \
    do {                                                                                                               \
        (info) = BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO{};                                                              \
        (info).cbSize = sizeof(BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO);                                                 \
        (info).dwInfoVersion = BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO_VERSION;                                          \
    } while (0)

// The key is not usable yet: properties such as DH parameters can still be set, and
// BCryptFinalizeKeyPair then completes the generation.
HYL_PLATFORM_API NTSTATUS BCryptGenerateKeyPair(_Inout_ BCRYPT_ALG_HANDLE hAlgorithm, _Out_ BCRYPT_KEY_HANDLE* phKey,
    _In_ ULONG dwLength, _In_ ULONG dwFlags);
HYL_PLATFORM_API NTSTATUS BCryptFinalizeKeyPair(_Inout_ BCRYPT_KEY_HANDLE hKey, _In_ ULONG dwFlags);
// pszBlobType has to match the layout in pbInput. BCRYPT_NO_KEY_VALIDATION skips the checks on the
// key, which matter for public keys received from a peer.
HYL_PLATFORM_API NTSTATUS BCryptImportKeyPair(_In_ BCRYPT_ALG_HANDLE hAlgorithm, _In_opt_ BCRYPT_KEY_HANDLE hImportKey,
    _In_ LPCWSTR pszBlobType, _Out_ BCRYPT_KEY_HANDLE* phKey, _In_reads_bytes_(cbInput) PUCHAR pbInput,
    _In_ ULONG cbInput, _In_ ULONG dwFlags);
HYL_PLATFORM_API NTSTATUS BCryptExportKey(_In_ BCRYPT_KEY_HANDLE hKey, _In_opt_ BCRYPT_KEY_HANDLE hExportKey,
    _In_ LPCWSTR pszBlobType, _Out_writes_bytes_to_opt_(cbOutput, *pcbResult) PUCHAR pbOutput, _In_ ULONG cbOutput,
    _Out_ ULONG* pcbResult, _In_ ULONG dwFlags);
HYL_PLATFORM_API NTSTATUS BCryptDestroyKey(_Inout_ BCRYPT_KEY_HANDLE hKey);

// As with hashes, a given pbKeyObject holds the key's state and must outlive the handle. pbSecret
// is the bare key; BCryptImportKey takes it wrapped in a blob instead.
HYL_PLATFORM_API NTSTATUS BCryptGenerateSymmetricKey(_Inout_ BCRYPT_ALG_HANDLE hAlgorithm,
    _Out_ BCRYPT_KEY_HANDLE* phKey, _Out_writes_bytes_opt_(cbKeyObject) PUCHAR pbKeyObject, _In_ ULONG cbKeyObject,
    _In_reads_bytes_(cbSecret) PUCHAR pbSecret, _In_ ULONG cbSecret, _In_ ULONG dwFlags);
HYL_PLATFORM_API NTSTATUS BCryptImportKey(_In_ BCRYPT_ALG_HANDLE hAlgorithm, _In_opt_ BCRYPT_KEY_HANDLE hImportKey,
    _In_ LPCWSTR pszBlobType, _Out_ BCRYPT_KEY_HANDLE* phKey,
    _Out_writes_bytes_opt_(cbKeyObject) PUCHAR pbKeyObject, _In_ ULONG cbKeyObject,
    _In_reads_bytes_(cbInput) PUCHAR pbInput, _In_ ULONG cbInput, _In_ ULONG dwFlags);
HYL_PLATFORM_API NTSTATUS BCryptDuplicateKey(_In_ BCRYPT_KEY_HANDLE hKey, _Out_ BCRYPT_KEY_HANDLE* phNewKey,
    _Out_writes_bytes_opt_(cbKeyObject) PUCHAR pbKeyObject, _In_ ULONG cbKeyObject, _In_ ULONG dwFlags);

// pbInput is the finished digest, not the message. A null pbOutput asks for the signature size.
HYL_PLATFORM_API NTSTATUS BCryptSignHash(_In_ BCRYPT_KEY_HANDLE hKey, _In_opt_ VOID* pPaddingInfo,
    _In_reads_bytes_(cbInput) PUCHAR pbInput, _In_ ULONG cbInput,
    _Out_writes_bytes_to_opt_(cbOutput, *pcbResult) PUCHAR pbOutput, _In_ ULONG cbOutput, _Out_ ULONG* pcbResult,
    _In_ ULONG dwFlags);
HYL_PLATFORM_API NTSTATUS BCryptVerifySignature(_In_ BCRYPT_KEY_HANDLE hKey, _In_opt_ VOID* pPaddingInfo,
    _In_reads_bytes_(cbHash) PUCHAR pbHash, _In_ ULONG cbHash, _In_reads_bytes_(cbSignature) PUCHAR pbSignature,
    _In_ ULONG cbSignature, _In_ ULONG dwFlags);
// pbIV is updated in place, so pass a copy if the original is needed later. With
// BCRYPT_BLOCK_PADDING a full block is added to input that already fits: 16 bytes of AES input
// give 32 of output. Without it, CBC and ECB input must be a multiple of the block length.
HYL_PLATFORM_API NTSTATUS BCryptEncrypt(_Inout_ BCRYPT_KEY_HANDLE hKey, _In_reads_bytes_opt_(cbInput) PUCHAR pbInput,
    _In_ ULONG cbInput, _In_opt_ VOID* pPaddingInfo, _Inout_updates_bytes_opt_(cbIV) PUCHAR pbIV, _In_ ULONG cbIV,
    _Out_writes_bytes_to_opt_(cbOutput, *pcbResult) PUCHAR pbOutput, _In_ ULONG cbOutput, _Out_ ULONG* pcbResult,
    _In_ ULONG dwFlags);
HYL_PLATFORM_API NTSTATUS BCryptDecrypt(_Inout_ BCRYPT_KEY_HANDLE hKey, _In_reads_bytes_opt_(cbInput) PUCHAR pbInput,
    _In_ ULONG cbInput, _In_opt_ VOID* pPaddingInfo, _Inout_updates_bytes_opt_(cbIV) PUCHAR pbIV, _In_ ULONG cbIV,
    _Out_writes_bytes_to_opt_(cbOutput, *pcbResult) PUCHAR pbOutput, _In_ ULONG cbOutput, _Out_ ULONG* pcbResult,
    _In_ ULONG dwFlags);

// Both keys must belong to the same curve or group. The result is an opaque handle, to be passed
// to BCryptDeriveKey and released with BCryptDestroySecret.
HYL_PLATFORM_API NTSTATUS BCryptSecretAgreement(_In_ BCRYPT_KEY_HANDLE hPrivKey, _In_ BCRYPT_KEY_HANDLE hPubKey,
    _Out_ BCRYPT_SECRET_HANDLE* phAgreedSecret, _In_ ULONG dwFlags);
HYL_PLATFORM_API NTSTATUS BCryptDeriveKey(_In_ BCRYPT_SECRET_HANDLE hSharedSecret, _In_ LPCWSTR pwszKDF,
    _In_opt_ BCryptBufferDesc* pParameterList, _Out_writes_bytes_to_opt_(cbDerivedKey, *pcbResult) PUCHAR pbDerivedKey,
    _In_ ULONG cbDerivedKey, _Out_ ULONG* pcbResult, _In_ ULONG dwFlags);
HYL_PLATFORM_API NTSTATUS BCryptDestroySecret(_In_ BCRYPT_SECRET_HANDLE hSecret);
// Unlike BCryptDeriveKey it starts from a key handle, made by BCryptGenerateSymmetricKey on a
// derivation algorithm; for PBKDF2 the password is that key's secret, and salt and iteration count
// come in the parameter list.
HYL_PLATFORM_API NTSTATUS BCryptKeyDerivation(_In_ BCRYPT_KEY_HANDLE hKey, _In_opt_ BCryptBufferDesc* pParameterList,
    _Out_writes_bytes_to_(cbDerivedKey, *pcbResult) PUCHAR pbDerivedKey, _In_ ULONG cbDerivedKey,
    _Out_ ULONG* pcbResult, _In_ ULONG dwFlags);

// Provider configuration (user mode): registrations of provider images and the context tables
// that order the providers of each algorithm. Returned buffers are one block each, freed with
// BCryptFreeBuffer.
#define CRYPT_LOCAL 0x00000001
#define CRYPT_DOMAIN 0x00000002

#define CRYPT_OVERWRITE 0x00000001

// The ends of the range for dwPosition: 0 puts a provider first, so it is preferred, and the
// largest ULONG puts it last.
#define CRYPT_PRIORITY_TOP 0x00000000
#define CRYPT_PRIORITY_BOTTOM 0xFFFFFFFF

// Modes of BCryptResolveProviders.
#define CRYPT_UM 0x00000001
#define CRYPT_KM 0x00000002
#define CRYPT_ALL_PROVIDERS 0x00000040

#define CRYPT_DEFAULT_CONTEXT u"Default"
#define NCRYPT_SCHANNEL_INTERFACE 0x00010002

typedef struct _CRYPT_INTERFACE_REG {
    ULONG dwInterface;
    ULONG dwFlags;
    ULONG cFunctions;
    // An array of cFunctions string pointers. The 4 bytes after the count are padding, which puts
    // this field at offset 16.
    PWSTR* rgpszFunctions;
} CRYPT_INTERFACE_REG, *PCRYPT_INTERFACE_REG;
static_assert(sizeof(CRYPT_INTERFACE_REG) == 24 && offsetof(CRYPT_INTERFACE_REG, rgpszFunctions) == 16);

typedef struct _CRYPT_IMAGE_REG {
    PWSTR pszImage;
    ULONG cInterfaces;
    // Points to an array of pointers, not of records, so an entry is reached with
    // rgpInterfaces[i]->.
    PCRYPT_INTERFACE_REG* rgpInterfaces;
} CRYPT_IMAGE_REG, *PCRYPT_IMAGE_REG;
static_assert(sizeof(CRYPT_IMAGE_REG) == 24 && offsetof(CRYPT_IMAGE_REG, rgpInterfaces) == 16);

typedef struct _CRYPT_PROVIDER_REG {
    ULONG cAliases;
    PWSTR* rgpszAliases;
    // User-mode and kernel-mode images are described separately, since one provider may have a
    // different binary for each.
    PCRYPT_IMAGE_REG pUM;
    PCRYPT_IMAGE_REG pKM;
} CRYPT_PROVIDER_REG, *PCRYPT_PROVIDER_REG;
static_assert(sizeof(CRYPT_PROVIDER_REG) == 32 && offsetof(CRYPT_PROVIDER_REG, pKM) == 24);

typedef struct _CRYPT_PROVIDERS {
    ULONG cProviders;
    PWSTR* rgpszProviders;
} CRYPT_PROVIDERS, *PCRYPT_PROVIDERS;
static_assert(sizeof(CRYPT_PROVIDERS) == 16 && offsetof(CRYPT_PROVIDERS, rgpszProviders) == 8);

typedef struct _CRYPT_CONTEXT_FUNCTIONS {
    ULONG cFunctions;
    PWSTR* rgpszFunctions;
} CRYPT_CONTEXT_FUNCTIONS, *PCRYPT_CONTEXT_FUNCTIONS;
static_assert(sizeof(CRYPT_CONTEXT_FUNCTIONS) == 16 && offsetof(CRYPT_CONTEXT_FUNCTIONS, rgpszFunctions) == 8);

typedef struct _CRYPT_PROPERTY_REF {
    PWSTR pszProperty;
    ULONG cbValue;
    PUCHAR pbValue;
} CRYPT_PROPERTY_REF, *PCRYPT_PROPERTY_REF;
static_assert(sizeof(CRYPT_PROPERTY_REF) == 24 && offsetof(CRYPT_PROPERTY_REF, pbValue) == 16);

typedef struct _CRYPT_IMAGE_REF {
    PWSTR pszImage;
    ULONG dwFlags;
} CRYPT_IMAGE_REF, *PCRYPT_IMAGE_REF;
static_assert(sizeof(CRYPT_IMAGE_REF) == 16 && offsetof(CRYPT_IMAGE_REF, dwFlags) == 8);

typedef struct _CRYPT_PROVIDER_REF {
    ULONG dwInterface;
    PWSTR pszFunction;
    PWSTR pszProvider;
    ULONG cProperties;
    PCRYPT_PROPERTY_REF* rgpProperties;
    PCRYPT_IMAGE_REF pUM;
    PCRYPT_IMAGE_REF pKM;
} CRYPT_PROVIDER_REF, *PCRYPT_PROVIDER_REF;
static_assert(sizeof(CRYPT_PROVIDER_REF) == 56 && offsetof(CRYPT_PROVIDER_REF, pszProvider) == 16 &&
              offsetof(CRYPT_PROVIDER_REF, rgpProperties) == 32 && offsetof(CRYPT_PROVIDER_REF, pKM) == 48);

typedef struct _CRYPT_PROVIDER_REFS {
    ULONG cProviders;
    PCRYPT_PROVIDER_REF* rgpProviders;
} CRYPT_PROVIDER_REFS, *PCRYPT_PROVIDER_REFS;
static_assert(sizeof(CRYPT_PROVIDER_REFS) == 16 && offsetof(CRYPT_PROVIDER_REFS, rgpProviders) == 8);

HYL_PLATFORM_API NTSTATUS BCryptRegisterProvider(_In_ LPCWSTR pszProvider, _In_ ULONG dwFlags,
    _In_ PCRYPT_PROVIDER_REG pReg);
HYL_PLATFORM_API NTSTATUS BCryptUnregisterProvider(_In_ LPCWSTR pszProvider);
// With *ppBuffer null the callee allocates the block; otherwise it fills the caller's buffer,
// whose size *pcbBuffer gives. Set *ppBuffer before the call, because an uninitialized pointer
// would be taken as a buffer. The pointers inside refer to the same block, so copy what must
// outlive it.
HYL_PLATFORM_API NTSTATUS BCryptEnumRegisteredProviders(_Inout_ ULONG* pcbBuffer,
    _Inout_ PCRYPT_PROVIDERS* ppBuffer);
// Adds the provider to the ordered list of one function in one context; this is separate from
// BCryptRegisterProvider, which records the images. A null context means the default one.
HYL_PLATFORM_API NTSTATUS BCryptAddContextFunctionProvider(_In_ ULONG dwTable, _In_opt_ LPCWSTR pszContext,
    _In_ ULONG dwInterface, _In_ LPCWSTR pszFunction, _In_ LPCWSTR pszProvider, _In_ ULONG dwPosition);
HYL_PLATFORM_API NTSTATUS BCryptRemoveContextFunctionProvider(_In_ ULONG dwTable, _In_opt_ LPCWSTR pszContext,
    _In_ ULONG dwInterface, _In_ LPCWSTR pszFunction, _In_ LPCWSTR pszProvider);
HYL_PLATFORM_API NTSTATUS BCryptEnumContextFunctions(_In_ ULONG dwTable, _In_ LPCWSTR pszContext,
    _In_ ULONG dwInterface, _Inout_ ULONG* pcbBuffer, _Inout_ PCRYPT_CONTEXT_FUNCTIONS* ppBuffer);
// The optional arguments act as filters, with null or zero leaving that criterion open. The buffer
// follows the same allocate-or-fill rule as BCryptEnumRegisteredProviders.
HYL_PLATFORM_API NTSTATUS BCryptResolveProviders(_In_opt_ LPCWSTR pszContext, _In_opt_ ULONG dwInterface,
    _In_opt_ LPCWSTR pszFunction, _In_opt_ LPCWSTR pszProvider, _In_ ULONG dwMode, _In_ ULONG dwFlags,
    _Inout_ ULONG* pcbBuffer, _Inout_ PCRYPT_PROVIDER_REFS* ppBuffer);
