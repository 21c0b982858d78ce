// PYMProv's kernel hash provider: SHA256, SHA1, SHA384, SHA512 and MD5 objects that hash on the
// accelerator's symmetric service, or are objects of "Microsoft Primitive Provider" when the
// accelerator may not be used.
#pragma once

#include <ntddk.h>
#include <bcrypt_provider.h>

#include <accellib.h>

#include <cstddef>

#define PYM_HASH_ALG_MAGIC 0x414D5950UL  // "PYMA"
#define PYM_HASH_OBJ_MAGIC 0x484D5950UL  // "PYMH"
#define PYM_HASH_OBJECT_LENGTH 296
#define PYM_HASH_MAX_DIGEST 64
#define PYM_HASH_MAX_BLOCK 128

// Hash kinds of a hash object.
#define PymHashSha1 1
#define PymHashSha256 2
#define PymHashSha384 3
#define PymHashSha512 4
#define PymHashMd5 5

typedef struct _PYM_HASH_ALGORITHM {
    ULONG Size; // sizeof(PYM_HASH_ALGORITHM)
    ULONG Magic;
    ULONG DigestLength;
    ULONG ObjectLength;
    WCHAR Name[256];
    ULONG BlockLength;
    ULONG AccelHashId;
    ULONG Reserved;
} PYM_HASH_ALGORITHM;
static_assert(sizeof(PYM_HASH_ALGORITHM) == 540 && offsetof(PYM_HASH_ALGORITHM, Name) == 16 &&
              offsetof(PYM_HASH_ALGORITHM, BlockLength) == 528);

// In one scratch block.
typedef struct _PYM_HASH_ALG_OBJECT {
    PYM_HASH_ALGORITHM Descriptor; // its magic marks the object
    BCRYPT_ALG_HANDLE Software;
    ULONG Dispatch;                // opened with BCRYPT_PROV_DISPATCH
    ACCEL_SYM_SESSION_SETUP Setup;
    ULONG Reusable;                // opened with BCRYPT_HASH_REUSABLE_FLAG
    PACCEL_INSTANCE_RECORD Instance; // chosen for the latest hash object
    ULONG Generation;                // of Instance
} PYM_HASH_ALG_OBJECT, *PPYM_HASH_ALG_OBJECT;
static_assert(sizeof(PYM_HASH_ALG_OBJECT) == 696 && offsetof(PYM_HASH_ALG_OBJECT, Software) == 544 &&
              offsetof(PYM_HASH_ALG_OBJECT, Setup) == 560 && offsetof(PYM_HASH_ALG_OBJECT, Reusable) == 672 &&
              offsetof(PYM_HASH_ALG_OBJECT, Instance) == 680);

// In the caller's object buffer, at whatever alignment it has.
#pragma pack(push, 1)
typedef struct _PYM_HASH_OBJECT {
    ULONG ObjectLength;
    ULONG Magic;
    ULONG DigestLength;
    ULONG HashKind;
    PPYM_HASH_ALG_OBJECT Algorithm;
    PACCEL_SYM_OP_DATA Request;
    UCHAR Reusable;
    UCHAR SessionReady;
    UCHAR Digest[PYM_HASH_MAX_DIGEST];
    // The instance the session lives on, and the bytes of the message short of a whole block.
    PACCEL_INSTANCE_RECORD Instance;
    ULONG Generation;
    ULONG PendingLength;
    UCHAR Pending[PYM_HASH_MAX_BLOCK];
    UCHAR Reserved[PYM_HASH_OBJECT_LENGTH - 242];
} PYM_HASH_OBJECT, *PPYM_HASH_OBJECT;
#pragma pack(pop)
static_assert(sizeof(PYM_HASH_OBJECT) == PYM_HASH_OBJECT_LENGTH && offsetof(PYM_HASH_OBJECT, Algorithm) == 16 &&
              offsetof(PYM_HASH_OBJECT, Request) == 24 && offsetof(PYM_HASH_OBJECT, Reusable) == 32 &&
              offsetof(PYM_HASH_OBJECT, Digest) == 34 && offsetof(PYM_HASH_OBJECT, Pending) == 114);

// The provider's table; nothing hands it to CNG.
extern const BCRYPT_HASH_FUNCTION_TABLE PymHashFunctionTable;

NTSTATUS HashOpenAlgorithmProvider(_Out_ BCRYPT_ALG_HANDLE* Algorithm, _In_ LPCWSTR Name, _In_ ULONG Flags);
NTSTATUS HashGetProperty(_In_ BCRYPT_HANDLE Object, _In_ LPCWSTR Property, _Out_writes_bytes_opt_(Size) PUCHAR Output,
    _In_ ULONG Size, _Out_ ULONG* Result, _In_ ULONG Flags);
NTSTATUS HashSetProperty(_Inout_ BCRYPT_HANDLE Object, _In_ LPCWSTR Property, _In_reads_bytes_(Size) PUCHAR Input,
    _In_ ULONG Size, _In_ ULONG Flags);
NTSTATUS HashCloseAlgorithmProvider(_Inout_ BCRYPT_ALG_HANDLE Algorithm, _In_ ULONG Flags);
NTSTATUS HashCreateHash(_Inout_ BCRYPT_ALG_HANDLE Algorithm, _Out_ BCRYPT_HASH_HANDLE* Hash,
    _Out_writes_bytes_(ObjectSize) PUCHAR Object, _In_ ULONG ObjectSize,
    _In_reads_bytes_opt_(SecretLength) PUCHAR Secret, _In_ ULONG SecretLength, _In_ ULONG Flags);
NTSTATUS HashHashData(_Inout_ BCRYPT_HASH_HANDLE Hash, _In_reads_bytes_(Length) PUCHAR Input, _In_ ULONG Length,
    _In_ ULONG Flags);
NTSTATUS HashFinishHash(_Inout_ BCRYPT_HASH_HANDLE Hash, _Out_writes_bytes_(Size) PUCHAR Output, _In_ ULONG Size,
    _In_ ULONG Flags);
NTSTATUS HashDuplicateHash(_In_ BCRYPT_HASH_HANDLE Hash, _Out_ BCRYPT_HASH_HANDLE* NewHash,
    _Out_writes_bytes_(ObjectSize) PUCHAR Object, _In_ ULONG ObjectSize, _In_ ULONG Flags);
NTSTATUS HashDestroyHash(_Inout_ BCRYPT_HASH_HANDLE Hash);

// Software: at DISPATCH_LEVEL or above, or when the algorithm was opened with BCRYPT_PROV_DISPATCH.
BOOLEAN HashUseSoftware(_In_ PPYM_HASH_ALG_OBJECT Algorithm);
// One packet of the request record on Instance: Data's bytes, or, without data, a last part.
_IRQL_requires_max_(APC_LEVEL) INT HashOffloadData(_In_ PACCEL_INSTANCE_RECORD Instance,
    _In_opt_ PACCEL_SYM_OP_DATA Request, _In_opt_ PUCHAR Data);
