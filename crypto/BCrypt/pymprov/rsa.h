// The RSA family of "RSA" and "RSA_SIGN": one operation table for both names, keys as the
// accelerator's public and private key records over scratch blocks, the paddings of PKCS #1
// done on the host, and CNG's RSA key blobs.
#pragma once

#include <ntddk.h>
#include <bcrypt.h>
#include <accel_interface.h>

#include "algreg.h"
#include "bignum.h"

#define PYM_RSA_ALG_MAGIC 0x52534141UL // "RSAA"
#define PYM_RSA_KEY_MAGIC 0x5253414BUL // "RSAK"

typedef struct _PYM_RSA_ALG_OBJECT {
    PYM_ALG_OBJECT Algorithm;
    ULONG KeyLengthSet; // 1 once "KeyLength" was set on the algorithm object
    ULONG KeyLength;    // bits
} PYM_RSA_ALG_OBJECT, *PPYM_RSA_ALG_OBJECT;
static_assert(offsetof(PYM_RSA_ALG_OBJECT, KeyLengthSet) == sizeof(PYM_ALG_OBJECT));

typedef enum _PYM_RSA_KEY_KIND {
    PymRsaKeyEmpty = 0,
    PymRsaKeyPublic = 1,
    PymRsaKeyPrivateCrt = 3,
} PYM_RSA_KEY_KIND;

// Every number of a key is in a scratch block of its own; a number is missing while its buffer
// is none or empty.
typedef struct _PYM_RSA_KEY_OBJECT {
    PYM_KEY_OBJECT Key;
    ULONG KeyBytes; // the modulus length in bytes
    ACCEL_RSA_PRIVATE_KEY PrivateKey;
    ACCEL_RSA_PUBLIC_KEY PublicKey;
    ULONG Kind; // PYM_RSA_KEY_KIND
} PYM_RSA_KEY_OBJECT, *PPYM_RSA_KEY_OBJECT;
static_assert(offsetof(PYM_RSA_KEY_OBJECT, KeyBytes) == sizeof(PYM_KEY_OBJECT));
static_assert(offsetof(PYM_RSA_KEY_OBJECT, PrivateKey) == sizeof(PYM_KEY_OBJECT) + 8);
static_assert(offsetof(PYM_RSA_KEY_OBJECT, PublicKey) == offsetof(PYM_RSA_KEY_OBJECT, PrivateKey) + 120);
static_assert(offsetof(PYM_RSA_KEY_OBJECT, Kind) == offsetof(PYM_RSA_KEY_OBJECT, PublicKey) + 32);

// Registers the family under "RSA" and then "RSA_SIGN"; unregisters both in that order.
_IRQL_requires_(PASSIVE_LEVEL) VOID RsaRegister(VOID);
_IRQL_requires_(PASSIVE_LEVEL) VOID RsaUnregister(VOID);

// 2048, 3072, 4096 and 8192 bits.
BOOLEAN RsaIsKeySizeSupported(_In_ ULONG Bits);
// The object as an RSA key of the family, or none.
PPYM_RSA_KEY_OBJECT RsaKey(_In_opt_ PVOID Object);
BOOLEAN RsaNumberPresent(_In_ const ACCEL_FLAT_BUFFER* Number);
// Copies Length bytes into a new scratch block; STATUS_NO_MEMORY without one.
NTSTATUS RsaCopyNumber(_Out_ PACCEL_FLAT_BUFFER Number, _In_reads_bytes_(Length) const UCHAR* Bytes, _In_ ULONG Length);
// Hands out a value under CNG's size rules: the length is always stored, no output asks for
// the size only, a smaller output is STATUS_BUFFER_TOO_SMALL.
NTSTATUS RsaCopyOut(_In_reads_bytes_(Length) const UCHAR* Data, _In_ ULONG Length,
    _Out_writes_bytes_opt_(OutputLength) PUCHAR Output, _In_ ULONG OutputLength, _Out_ PULONG ResultLength);
// Wipes the number's bytes, gives its block back and empties it.
VOID RsaFreeNumber(_Inout_ PACCEL_FLAT_BUFFER Number);
// Every number of the key's two records, whatever its kind.
VOID RsaFreeKeyNumbers(_Inout_ PPYM_RSA_KEY_OBJECT Key);

// Key-pair generation into an empty key of Bits (512 to 8192 by the generation table; the
// family admits 2048 and up): its numbers, e = 65537, from primes found on the host and the
// accelerator and derived by the accelerator. On failure the key holds no number.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS RsaKeyGenGenerateKeyPair(_Inout_ PPYM_RSA_KEY_OBJECT Key, _In_ ULONG Bits);
// One prime of Bits / 2 bits into Prime (Bits / 16 bytes) with its auxiliary primes R1 and R2 and
// the starting value X (numbers of Bits / 8 bytes); 0 or -1.
_IRQL_requires_(PASSIVE_LEVEL) LONG RsaKeyGenGeneratePrime(_Inout_ PPYM_FLAT_BUFFER X, _Inout_ PPYM_FLAT_BUFFER R1,
    _Inout_ PPYM_FLAT_BUFFER R2, _Inout_ PPYM_FLAT_BUFFER Prime, _In_ const PYM_FLAT_BUFFER* E, _In_ ULONG Bits);
// The prime test with the table's rounds of the small or the large set; 0 with IsPrime, or -1.
_IRQL_requires_(PASSIVE_LEVEL) LONG RsaKeyGenPrimeTest(_In_ ULONG Bits, _In_ const PYM_FLAT_BUFFER* Candidate,
    _In_ BOOLEAN SmallSet, _Out_ PULONG IsPrime);
// TRUE when |Xp - Xq| and |P - Q| both have more than Bits / 2 - 100 bits.
BOOLEAN RsaKeyGenCheckDistance(_In_ const PYM_FLAT_BUFFER* Xp, _In_ const PYM_FLAT_BUFFER* Xq,
    _In_ const PYM_FLAT_BUFFER* P, _In_ const PYM_FLAT_BUFFER* Q, _In_ ULONG Bits);
// The bit length of |A - B|, 0 when they are equal.
ULONG RsaKeyGenDifferenceBits(_In_ const PYM_FLAT_BUFFER* A, _In_ const PYM_FLAT_BUFFER* B);

// Slots of the key blobs.
PYM_GET_KEY_BLOB_TYPE RsaGetKeyBlobType;
PYM_IMPORT_KEY_PAIR RsaImportKeyPair;
PYM_EXPORT_KEY RsaExportKey;

// Slots of the operations.
PYM_ENCRYPT_DECRYPT RsaEncrypt;
PYM_ENCRYPT_DECRYPT RsaDecrypt;
PYM_SIGN_HASH RsaSignHash;
PYM_VERIFY_SIGNATURE RsaVerifySignature;

// The paddings of PKCS #1 over a k-byte encoded message EM.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS RsaPkcs1EncryptEncode(_In_ ULONG KeyBytes,
    _In_reads_bytes_(MessageLength) const UCHAR* Message, _In_ ULONG MessageLength, _Out_writes_bytes_(KeyBytes) PUCHAR Em);
NTSTATUS RsaPkcs1EncryptDecode(_In_reads_bytes_(KeyBytes) const UCHAR* Em, _In_ ULONG KeyBytes,
    _Out_writes_bytes_opt_(OutputLength) PUCHAR Output, _In_ ULONG OutputLength, _Out_ PULONG ResultLength);
NTSTATUS RsaPkcs1SignEncode(_In_ ULONG KeyBytes, _In_opt_ const BCRYPT_PKCS1_PADDING_INFO* PaddingInfo,
    _In_reads_bytes_(HashLength) const UCHAR* Hash, _In_ ULONG HashLength, _Out_writes_bytes_(KeyBytes) PUCHAR Em);
NTSTATUS RsaPkcs1SignVerify(_In_ ULONG KeyBytes, _In_opt_ const BCRYPT_PKCS1_PADDING_INFO* PaddingInfo,
    _In_reads_bytes_(HashLength) const UCHAR* Hash, _In_ ULONG HashLength, _In_reads_bytes_(KeyBytes) const UCHAR* Em,
    _In_ ULONG Flags);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS RsaOaepEncode(_In_ PPYM_RSA_KEY_OBJECT Key,
    _In_opt_ const BCRYPT_OAEP_PADDING_INFO* PaddingInfo, _In_reads_bytes_opt_(MessageLength) const UCHAR* Message,
    _In_ ULONG MessageLength, _Out_writes_bytes_opt_(EmCapacity) PUCHAR Em, _In_ ULONG EmCapacity,
    _Out_opt_ PULONG ResultLength);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS RsaOaepDecode(_In_ PPYM_RSA_KEY_OBJECT Key,
    _In_opt_ const BCRYPT_OAEP_PADDING_INFO* PaddingInfo, _In_reads_bytes_opt_(EmLength) const UCHAR* Em,
    _In_ ULONG EmLength, _Out_writes_bytes_opt_(OutputLength) PUCHAR Output, _In_ ULONG OutputLength,
    _Out_opt_ PULONG ResultLength);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS RsaPssEncode(_In_ PPYM_RSA_KEY_OBJECT Key,
    _In_opt_ const BCRYPT_PSS_PADDING_INFO* PaddingInfo, _In_reads_bytes_opt_(HashLength) const UCHAR* Hash,
    _In_ ULONG HashLength, _Out_writes_bytes_opt_(EmCapacity) PUCHAR Em, _In_ ULONG EmCapacity,
    _Out_opt_ PULONG ResultLength);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS RsaPssVerify(_In_ PPYM_RSA_KEY_OBJECT Key,
    _In_opt_ const BCRYPT_PSS_PADDING_INFO* PaddingInfo, _In_reads_bytes_opt_(HashLength) const UCHAR* Hash,
    _In_ ULONG HashLength, _In_reads_bytes_opt_(EmLength) const UCHAR* Em, _In_ ULONG EmLength);
