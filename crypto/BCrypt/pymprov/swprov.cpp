// Shared handles on "Microsoft Primitive Provider" for the work never sent to the accelerator,
// and the hashing utilities on them: one-shot hashes, hashes and HMACs over lists, MGF1.
#include "swprov.h"

#include <wincrt.h>

#include <pymtrace.h>

#include "algreg.h"
#include "ecctable.h"

// Keeps one global set of CNG algorithm handles and runs digests over it. The set is opened once,
// under a mutex and behind a flag, and the hash routines then read it without a lock, so the open
// must come before them and the close after the last of them. One index selects a hash's name,
// digest length, plain handle and HMAC handle alike. Each routine creates a hash object from a
// shared handle, feeds and finishes it, and destroys it through a helper that keeps the earliest
// error.
DEFINE_TRACE_MESSAGE_GUID(PymTraceProvider, 0x89f8aa8a, 0x6f08, 0x481c, 0x99, 0xc5, 0x75, 0x6d, 0xcc, 0x83, 0xd5, 0x67);

// Trace messages of this file.
#define TRACE_SOFTWARE_HANDLE_CLOSE_FAILED 1 // status

PYM_SOFTWARE_PROVIDERS PymSoftwareProviders;

// Set once the set is open; cleared when it is closed.
static LONG PymSoftwareProvidersOpen;

// Name serves both to open the CNG provider and as the key that HashNameToDigestLength compares;
// DigestLength is in bytes.
typedef struct _PYM_HASH_ALGORITHM {
    LPCWSTR Name;
    ULONG DigestLength;
} PYM_HASH_ALGORITHM;

// The position in this table is the hash index, so the order must match PYM_HASH_INDEX: entry 4 is
// SHA-256 with 32 bytes. The longest digest, 64 bytes, equals PYM_MAX_DIGEST_LENGTH, which sizes
// the stack buffer of Mgf1Fill; a longer hash needs both changed.
static const PYM_HASH_ALGORITHM PymHashAlgorithms[PYM_HASH_COUNT] = {
    {BCRYPT_MD2_ALGORITHM, 16},
    {BCRYPT_MD4_ALGORITHM, 16},
    {BCRYPT_MD5_ALGORITHM, 16},
    {BCRYPT_SHA1_ALGORITHM, 20},
    {BCRYPT_SHA256_ALGORITHM, 32},
    {BCRYPT_SHA384_ALGORITHM, 48},
    {BCRYPT_SHA512_ALGORITHM, 64},
};

// None when the open fails; the set works without that handle.
static BCRYPT_ALG_HANDLE OpenSoftwareHandle(_In_ LPCWSTR Name, _In_ ULONG Flags)
{
    BCRYPT_ALG_HANDLE handle = NULL;
    NTSTATUS status = BCryptOpenAlgorithmProvider(&handle, Name, MS_PRIMITIVE_PROVIDER, Flags);
    return NT_SUCCESS(status) ? handle : NULL;
}

// Clears the handle after the close, so closing the same slot again does nothing, and a slot whose
// open failed is skipped.
static VOID CloseSoftwareHandle(_Inout_ BCRYPT_ALG_HANDLE* Handle)
{
    if (*Handle != NULL) {
        // A failed close is traced; the driver is unloading and forgets the handle.
        NTSTATUS status = BCryptCloseAlgorithmProvider(*Handle, 0);
        if (!NT_SUCCESS(status)) {
            TraceMessageId(TRACE_SOFTWARE_HANDLE_CLOSE_FAILED, status);
        }
        *Handle = NULL;
    }
}

// Overwrites every slot without closing what it held, so it must run only on a closed set;
// OpenSoftwareProvidersOnce ensures this with its flag.
VOID OpenSoftwareProviders(VOID)
{
    PAGED_CODE();

    PymSoftwareProviders.Rng = OpenSoftwareHandle(BCRYPT_RNG_ALGORITHM, PYM_RNG_OPEN_FLAGS);
    for (ULONG i = 0; i < PYM_HASH_COUNT; i++) {
        PymSoftwareProviders.Hash[i] = OpenSoftwareHandle(PymHashAlgorithms[i].Name, 0);
    }
    for (ULONG i = 0; i < PYM_HASH_COUNT; i++) {
        // CNG accepts a secret for HMAC only on a handle opened with this flag, hence a second
        // handle for each hash.
        PymSoftwareProviders.Hmac[i] = OpenSoftwareHandle(PymHashAlgorithms[i].Name, BCRYPT_ALG_HANDLE_HMAC_FLAG);
    }
    PymSoftwareProviders.Sp80056aConcat = OpenSoftwareHandle(BCRYPT_SP80056A_CONCAT_ALGORITHM, 0);
    PymSoftwareProviders.Tls12Kdf = OpenSoftwareHandle(BCRYPT_TLS1_2_KDF_ALGORITHM, 0);
    PymSoftwareProviders.Tls11Kdf = OpenSoftwareHandle(BCRYPT_TLS1_1_KDF_ALGORITHM, 0);
    // CloseSoftwareProviders tests the same condition, so the table is freed exactly where it was
    // built; keep the two in step.
    if (PymDriverConfig.WindowsVersion >= PYM_WINDOWS_10_VERSION_CODE) {
        BuildCurveTable();
    }
}

VOID OpenSoftwareProvidersOnce(VOID)
{
    PAGED_CODE();

    // The acquire pairs with the release below: a thread that reads 1 here also sees the handles
    // written before it, and needs no mutex.
    if (ReadAcquire(&PymSoftwareProvidersOpen) != 0) {
        return;
    }
    AcquireSoftwareHandleLock();
    // Another thread may have opened the set while this one waited for the mutex, so the flag is
    // read again.
    if (ReadAcquire(&PymSoftwareProvidersOpen) == 0) {
        OpenSoftwareProviders();
        // Set last, so no thread takes the fast path to a half-filled set. It is set even when
        // single opens failed; those are not tried again while the flag stays 1.
        WriteRelease(&PymSoftwareProvidersOpen, 1);
    }
    ReleaseSoftwareHandleLock();
}

VOID CloseSoftwareProviders(VOID)
{
    PAGED_CODE();

    CloseSoftwareHandle(&PymSoftwareProviders.Rng);
    for (ULONG i = 0; i < PYM_HASH_COUNT; i++) {
        CloseSoftwareHandle(&PymSoftwareProviders.Hash[i]);
    }
    for (ULONG i = 0; i < PYM_HASH_COUNT; i++) {
        CloseSoftwareHandle(&PymSoftwareProviders.Hmac[i]);
    }
    CloseSoftwareHandle(&PymSoftwareProviders.Sp80056aConcat);
    CloseSoftwareHandle(&PymSoftwareProviders.Tls11Kdf);
    CloseSoftwareHandle(&PymSoftwareProviders.Tls12Kdf);
    if (PymDriverConfig.WindowsVersion >= PYM_WINDOWS_10_VERSION_CODE) {
        FreeCurveTable();
    }
    WriteRelease(&PymSoftwareProvidersOpen, 0);
}

// The comparison is case-sensitive, and the outputs are written only on a match.
NTSTATUS HashNameToDigestLength(LPCWSTR Name, PULONG DigestLength, PULONG Index)
{
    if (Name == NULL || DigestLength == NULL || Index == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    for (ULONG i = 0; i < PYM_HASH_COUNT; i++) {
        if (wcscmp(Name, PymHashAlgorithms[i].Name) == 0) {
            *DigestLength = PymHashAlgorithms[i].DigestLength;
            *Index = i;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NOT_SUPPORTED;
}

// Destroys the hash object; its failure counts only when everything before succeeded.
static NTSTATUS DestroyHash(_In_ BCRYPT_HASH_HANDLE Hash, _In_ NTSTATUS Status)
{
    NTSTATUS status = BCryptDestroyHash(Hash);
    // If hashing failed and the destroy succeeded, the caller still gets the hashing error.
    return NT_SUCCESS(Status) ? status : Status;
}

NTSTATUS HashBuffer(const UCHAR* Input, ULONG64 InputLength, PUCHAR Output, ULONG OutputSize, PULONG DigestLength,
    ULONG Index)
{
    PAGED_CODE();

    // CNG takes no more than a ULONG of data in one call.
    if (DigestLength == NULL || Index >= PYM_HASH_COUNT || InputLength > MAXULONG) {
        return STATUS_INVALID_PARAMETER;
    }
    *DigestLength = PymHashAlgorithms[Index].DigestLength;
    // Without an output buffer the call is a length query: index 4 reports 32 and hashes nothing.
    if (Output == NULL) {
        return STATUS_SUCCESS;
    }
    // The needed length is already stored, so the caller can retry with a larger buffer.
    if (OutputSize < *DigestLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    BCRYPT_HASH_HANDLE hash = NULL;
    NTSTATUS status = BCryptCreateHash(PymSoftwareProviders.Hash[Index], &hash, NULL, 0, NULL, 0, 0);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    status = BCryptHashData(hash, (PUCHAR)Input, (ULONG)InputLength, 0);
    if (NT_SUCCESS(status)) {
        status = BCryptFinishHash(hash, Output, OutputSize, 0);
    }
    return DestroyHash(hash, status);
}

// Hashes the buffers as one message: pieces of 3 and 5 bytes give the digest of the joined 8
// bytes. Unlike HashBuffer it offers no length query, as a null output is refused.
NTSTATUS HashBuffers(LPCWSTR HashName, const UCHAR* Secret, ULONG64 SecretLength, const UCHAR* const* Buffers,
    const ULONG* Lengths, ULONG Count, PUCHAR Output, ULONG OutputSize, PULONG DigestLength)
{
    PAGED_CODE();

    if (Buffers == NULL || Lengths == NULL || DigestLength == NULL || Output == NULL || Count == 0 ||
        SecretLength > MAXULONG) {
        return STATUS_INVALID_PARAMETER;
    }
    // A null name leaves this default in place, so SHA-1 is used.
    ULONG index = PymHashSha1;
    ULONG digestLength = 0;
    if (HashName != NULL && !NT_SUCCESS(HashNameToDigestLength(HashName, &digestLength, &index))) {
        return STATUS_INVALID_PARAMETER;
    }
    // A plain hash without a secret, an HMAC with one, for every hash alike.
    BCRYPT_ALG_HANDLE algorithm =
        SecretLength == 0 ? PymSoftwareProviders.Hash[index] : PymSoftwareProviders.Hmac[index];
    ULONG resultLength = 0;
    NTSTATUS status =
        BCryptGetProperty(algorithm, BCRYPT_HASH_LENGTH, (PUCHAR)&digestLength, sizeof(digestLength), &resultLength, 0);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *DigestLength = digestLength;
    // The digest length has been reported by now, but the status differs from HashBuffer's
    // STATUS_BUFFER_TOO_SMALL.
    if (OutputSize < digestLength) {
        return STATUS_UNSUCCESSFUL;
    }
    BCRYPT_HASH_HANDLE hash = NULL;
    status = BCryptCreateHash(algorithm, &hash, NULL, 0, (PUCHAR)Secret, (ULONG)SecretLength, 0);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    for (ULONG i = 0; i < Count && NT_SUCCESS(status); i++) {
        status = BCryptHashData(hash, (PUCHAR)Buffers[i], Lengths[i], 0);
    }
    if (NT_SUCCESS(status)) {
        // CNG wants the exact digest length here, so a 64-byte output with SHA-256 passes 32 and
        // its tail stays untouched.
        status = BCryptFinishHash(hash, Output, digestLength, 0);
    }
    return DestroyHash(hash, status);
}

// Hashes seed || counter for counter 0, 1, ... into the mask until it is full.
static NTSTATUS Mgf1Fill(_In_ BCRYPT_HASH_HANDLE Hash, _Inout_updates_bytes_(SeedLength + 4) PUCHAR Input,
    _In_ ULONG SeedLength, _Inout_ PPYM_FLAT_BUFFER Mask, _In_ ULONG DigestLength)
{
    UCHAR digest[PYM_MAX_DIGEST_LENGTH];
    PUCHAR counterBytes = Input + SeedLength;
    NTSTATUS status;
    ULONG offset = 0;
    ULONG counter = 0;
    do {
        // MGF1 appends the counter as four big-endian bytes: 258 becomes 00 00 01 02.
        counterBytes[0] = (UCHAR)(counter >> 24);
        counterBytes[1] = (UCHAR)(counter >> 16);
        counterBytes[2] = (UCHAR)(counter >> 8);
        counterBytes[3] = (UCHAR)counter;
        status = BCryptHashData(Hash, Input, SeedLength + 4, 0);
        if (NT_SUCCESS(status)) {
            // Finishing resets a reusable hash object, so the next round starts afresh on the same
            // one; Mgf1 must create it with BCRYPT_HASH_REUSABLE_FLAG.
            status = BCryptFinishHash(Hash, digest, DigestLength, 0);
        }
        if (!NT_SUCCESS(status)) {
            break;
        }
        ULONG missing = Mask->Length - offset;
        // The last digest is cut to fit. A 50-byte mask with SHA-1 takes 20, 20 and 10 bytes, for
        // counters 0 to 2.
        ULONG take = missing < DigestLength ? missing : DigestLength;
        RtlCopyMemory(Mask->Buffer + offset, digest, take);
        offset += take;
        counter++;
    } while (offset < Mask->Length);
    // The digest holds mask bytes; failures leave the loop by break, so they are wiped too.
    RtlSecureZeroMemory(digest, sizeof(digest));
    return status;
}

NTSTATUS Mgf1(const PYM_FLAT_BUFFER* Seed, PPYM_FLAT_BUFFER Mask, ULONG Index)
{
    PAGED_CODE();

    // The seed and its counter go to CNG in one call of at most a ULONG.
    if (Seed == NULL || Seed->Buffer == NULL || Mask == NULL || Mask->Buffer == NULL || Index >= PYM_HASH_COUNT ||
        Seed->Length > MAXULONG - 4) {
        return STATUS_INVALID_PARAMETER;
    }
    // The bound on the seed length keeps this sum from wrapping: at most 0xFFFFFFFB + 4 =
    // 0xFFFFFFFF. The four extra bytes are where Mgf1Fill writes its counter.
    ULONG inputLength = Seed->Length + 4;
    PUCHAR input = (PUCHAR)PymAllocateZeroed(inputLength);
    if (input == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    RtlCopyMemory(input, Seed->Buffer, Seed->Length);
    BCRYPT_HASH_HANDLE hash = NULL;
    NTSTATUS status =
        BCryptCreateHash(PymSoftwareProviders.Hash[Index], &hash, NULL, 0, NULL, 0, BCRYPT_HASH_REUSABLE_FLAG);
    if (NT_SUCCESS(status)) {
        status = Mgf1Fill(hash, input, Seed->Length, Mask, PymHashAlgorithms[Index].DigestLength);
        status = DestroyHash(hash, status);
    }
    // The seed of an OAEP encoding is secret.
    RtlSecureZeroMemory(input, inputLength);
    PymFree(input);
    return status;
}
