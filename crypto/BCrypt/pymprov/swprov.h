// The driver's shared handles on "Microsoft Primitive Provider" (random numbers, hashes,
// HMACs, key derivations) and the hashing utilities built on them.
#pragma once

#include "bignum.h"
#include "pymos.h"

// Hash index of HashBuffer, Mgf1 and the plain and keyed hash handles.
typedef enum _PYM_HASH_INDEX {
    PymHashMd2 = 0,
    PymHashMd4 = 1,
    PymHashMd5 = 2,
    PymHashSha1 = 3,
    PymHashSha256 = 4,
    PymHashSha384 = 5,
    PymHashSha512 = 6,
    PYM_HASH_COUNT = 7,
} PYM_HASH_INDEX;

#define PYM_MAX_DIGEST_LENGTH 64

// Each handle is none when its open failed.
typedef struct _PYM_SOFTWARE_PROVIDERS {
    BCRYPT_ALG_HANDLE Rng; // opened with PYM_RNG_OPEN_FLAGS
    BCRYPT_ALG_HANDLE Hash[PYM_HASH_COUNT];
    BCRYPT_ALG_HANDLE Hmac[PYM_HASH_COUNT];
    BCRYPT_ALG_HANDLE Sp80056aConcat;
    BCRYPT_ALG_HANDLE Tls12Kdf;
    BCRYPT_ALG_HANDLE Tls11Kdf;
} PYM_SOFTWARE_PROVIDERS;

// Written by the open and the close only; read by everyone else.
extern PYM_SOFTWARE_PROVIDERS PymSoftwareProviders;

// Opens the set, and the curve table from Windows 10 on; under the software-handle mutex.
_IRQL_requires_(PASSIVE_LEVEL) VOID OpenSoftwareProviders(VOID);
// The first algorithm open's step: opens the set once for the driver's life.
_IRQL_requires_(PASSIVE_LEVEL) VOID OpenSoftwareProvidersOnce(VOID);
// At unload: closes the set, and frees the curve table from Windows 10 on.
_IRQL_requires_(PASSIVE_LEVEL) VOID CloseSoftwareProviders(VOID);

NTSTATUS HashNameToDigestLength(_In_opt_ LPCWSTR Name, _Out_opt_ PULONG DigestLength, _Out_opt_ PULONG Index);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS HashBuffer(_In_reads_bytes_opt_(InputLength) const UCHAR* Input,
    _In_ ULONG64 InputLength, _Out_writes_bytes_opt_(OutputSize) PUCHAR Output, _In_ ULONG OutputSize,
    _Out_opt_ PULONG DigestLength, _In_ ULONG Index);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS HashBuffers(_In_opt_ LPCWSTR HashName,
    _In_reads_bytes_opt_(SecretLength) const UCHAR* Secret, _In_ ULONG64 SecretLength,
    _In_reads_opt_(Count) const UCHAR* const* Buffers, _In_reads_opt_(Count) const ULONG* Lengths, _In_ ULONG Count,
    _Out_writes_bytes_opt_(OutputSize) PUCHAR Output, _In_ ULONG OutputSize, _Out_opt_ PULONG DigestLength);
// MGF1 of PKCS #1: fills the whole mask from the seed.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS Mgf1(_In_opt_ const PYM_FLAT_BUFFER* Seed, _Inout_opt_ PPYM_FLAT_BUFFER Mask,
    _In_ ULONG Index);
