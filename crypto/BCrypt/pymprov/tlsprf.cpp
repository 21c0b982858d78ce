// The driver's "TLS_PRF": the 48-byte master secret of TLS 1.0 and 1.1 (P_MD5 XOR P_SHA-1 over
// the halves of the secret) or TLS 1.2 (P_hash) from an agreed secret. Before Windows 10 it runs
// on the accelerator's entries 44 and 45, from Windows 10 on through the software provider's
// TLS1_1_KDF and TLS1_2_KDF (kdf.cpp).
#include "tlsprf.h"

#include "kdf.h"

#include <accellib.h>
#include <wincrt.h>

#include "cryptoutil.h"
#include "pymprov.h"
#include "swprov.h"

// Bytes of the result's scratch block the accelerator may write.
#define PYM_TLS_RESULT_ROOM 4096
// Operands up to this length live in scratch blocks, longer ones in contiguous memory.
#define PYM_TLS_SCRATCH_OPERAND 4096
// Entry 44 takes two halves of one HMAC block each.
#define PYM_TLS10_HALF 64
#define PYM_TLS10_MAX_SECRET (2 * PYM_TLS10_HALF)

// The accelerator reads our flat buffers as its own.
static_assert(sizeof(PYM_FLAT_BUFFER) == sizeof(ACCEL_FLAT_BUFFER) &&
              offsetof(PYM_FLAT_BUFFER, Buffer) == offsetof(ACCEL_FLAT_BUFFER, Buffer));

typedef struct _TLS_LABEL_CODE {
    const char* Label;
    ULONG Length; // bytes compared, without a terminating NUL
    ACCEL_TLS_LABEL Code;
} TLS_LABEL_CODE;

static const TLS_LABEL_CODE TlsLabelCodes[] = {
    {"master secret", 13, AccelTlsLabelMasterSecret},
    {"key expansion", 13, AccelTlsLabelKeyExpansion},
    {"client finished", 15, AccelTlsLabelClientFinished},
    {"server finished", 15, AccelTlsLabelServerFinished},
};

typedef struct _TLS_HASH {
    LPCWSTR Name;
    ACCEL_HASH_ID Id;
    ULONG BlockLength; // 0: not a TLS 1.2 hash of the accelerator
} TLS_HASH;

static const TLS_HASH TlsHashes[] = {
    {BCRYPT_MD5_ALGORITHM, AccelHashMd5, 64},
    {BCRYPT_SHA1_ALGORITHM, AccelHashSha1, 0},
    {BCRYPT_SHA256_ALGORITHM, AccelHashSha256, 64},
    {BCRYPT_SHA384_ALGORITHM, AccelHashSha384, 128},
    {BCRYPT_SHA512_ALGORITHM, AccelHashSha512, 128},
};

ULONG TlsLabelToAcceleratorCode(_In_ const PYM_FLAT_BUFFER* Label)
{
    for (const TLS_LABEL_CODE& code : TlsLabelCodes) {
        if (Label->Length == code.Length && RtlEqualMemory(Label->Buffer, code.Label, code.Length)) {
            return code.Code;
        }
    }
    return AccelTlsLabelGiven;
}

// The row of a name that ends within its Bytes; none for any other.
static const TLS_HASH* FindTlsHash(_In_ const PYM_FLAT_BUFFER* Name)
{
    const WCHAR* name = (const WCHAR*)Name->Buffer;
    ULONG characters = Name->Length / sizeof(WCHAR);
    if (name == NULL || wcsnlen(name, characters) == characters) {
        return NULL;
    }
    for (const TLS_HASH& hash : TlsHashes) {
        if (wcscmp(name, hash.Name) == 0) {
            return &hash;
        }
    }
    return NULL;
}

ULONG HashNameToAcceleratorId(_In_ const PYM_FLAT_BUFFER* HashName)
{
    const TLS_HASH* hash = FindTlsHash(HashName);
    return hash != NULL ? hash->Id : AccelHashNone;
}

// A copy of the bytes the accelerator reads: a scratch block, or contiguous memory when longer.
static BOOLEAN OperandAllocate(_In_ const PYM_FLAT_BUFFER* Source, _Out_ PACCEL_FLAT_BUFFER Operand)
{
    PUCHAR block = Source->Length <= PYM_TLS_SCRATCH_OPERAND
                       ? ScratchAllocate()
                       : (PUCHAR)ContiguousAllocate(Source->Length, PYM_CONTIGUOUS_ALIGNMENT);
    *Operand = ACCEL_FLAT_BUFFER{block != NULL ? Source->Length : 0, block};
    if (block != NULL) {
        RtlCopyMemory(block, Source->Buffer, Source->Length);
    }
    return block != NULL;
}

static VOID OperandFree(_Inout_ PACCEL_FLAT_BUFFER Operand)
{
    if (Operand->Buffer == NULL) {
        return;
    }
    if (Operand->Length <= PYM_TLS_SCRATCH_OPERAND) {
        ScratchFree(Operand->Buffer, Operand->Length);
    } else {
        RtlSecureZeroMemory(Operand->Buffer, Operand->Length);
        ContiguousFree(Operand->Buffer);
    }
    *Operand = ACCEL_FLAT_BUFFER{0, NULL};
}

static VOID TlsPrfFreeRequest(_In_opt_ PACCEL_TLS_PRF_OP Request)
{
    if (Request == NULL) {
        return;
    }
    OperandFree(&Request->Secret);
    OperandFree(&Request->Seed);
    OperandFree(&Request->Label);
    PoolFree(Request);
}

static PACCEL_TLS_PRF_OP TlsPrfBuildRequest(_In_ const PYM_FLAT_BUFFER* Secret, _In_ const PYM_FLAT_BUFFER* Seed,
    _In_ const PYM_FLAT_BUFFER* Label)
{
    if (Secret->Length == 0 || Seed->Length == 0 || Label->Length == 0) {
        return NULL;
    }
    PACCEL_TLS_PRF_OP request = (PACCEL_TLS_PRF_OP)PoolAllocateZeroed(sizeof(ACCEL_TLS_PRF_OP), NonPagedPoolNx);
    if (request == NULL) {
        return NULL;
    }
    request->LabelCode = TlsLabelToAcceleratorCode(Label);
    request->ResultLength = PYM_TLS_RESULT_LENGTH;
    BOOLEAN built = OperandAllocate(Secret, &request->Secret) && OperandAllocate(Seed, &request->Seed) &&
                    (request->LabelCode != AccelTlsLabelGiven || OperandAllocate(Label, &request->Label));
    if (!built) {
        TlsPrfFreeRequest(request);
        return NULL;
    }
    return request;
}

static BOOLEAN UsableResult(_In_opt_ const PYM_FLAT_BUFFER* Result)
{
    return Result != NULL && Result->Buffer != NULL && Result->Length >= PYM_TLS_RESULT_LENGTH;
}

static NTSTATUS SubmitTlsPrf(_In_ const PYM_FLAT_BUFFER* Secret, _In_ const PYM_FLAT_BUFFER* Seed,
    _In_ const PYM_FLAT_BUFFER* Label, _In_opt_ const TLS_HASH* Hash, _Inout_ PPYM_FLAT_BUFFER Result)
{
    PACCEL_TLS_PRF_OP request = TlsPrfBuildRequest(Secret, Seed, Label);
    if (request == NULL) {
        return STATUS_NO_MEMORY;
    }
    INT status = Hash == NULL
                     ? AcceleratorTlsPrf(GetAcceleratorInstance(), NULL, NULL, request, Result)
                     : AcceleratorTls12Prf(GetAcceleratorInstance(), NULL, NULL, request, Hash->Id, Result);
    TlsPrfFreeRequest(request);
    return AcceleratorStatusToNtStatus(status);
}

// An over-long secret as MD5 of its first half and SHA-1 of its second, each zero-padded to
// 64 bytes: HMAC keys its halves with exactly those blocks, so the PRF keeps its value.
static NTSTATUS ReduceTls10Secret(_In_ const PYM_FLAT_BUFFER* Secret, _Out_writes_bytes_(PYM_TLS10_MAX_SECRET) PUCHAR Reduced)
{
    ULONG half = (Secret->Length + 1) / 2;
    const UCHAR* first = Secret->Buffer;
    const UCHAR* second = Secret->Buffer + Secret->Length - half;
    ULONG digestLength = 0;
    RtlZeroMemory(Reduced, PYM_TLS10_MAX_SECRET);
    NTSTATUS status = HashBuffers(BCRYPT_MD5_ALGORITHM, NULL, 0, &first, &half, 1, Reduced, PYM_TLS10_HALF, &digestLength);
    if (NT_SUCCESS(status)) {
        status = HashBuffers(BCRYPT_SHA1_ALGORITHM, NULL, 0, &second, &half, 1, Reduced + PYM_TLS10_HALF, PYM_TLS10_HALF,
            &digestLength);
    }
    return status;
}

NTSTATUS TlsPrfOnAccelerator(_In_ const PYM_FLAT_BUFFER* Secret, _In_ const PYM_FLAT_BUFFER* Seed,
    _In_ const PYM_FLAT_BUFFER* Label, _Inout_opt_ PPYM_FLAT_BUFFER Result)
{
    PAGED_CODE();
    if (!UsableResult(Result)) {
        return STATUS_INVALID_PARAMETER;
    }
    UCHAR reduced[PYM_TLS10_MAX_SECRET];
    PYM_FLAT_BUFFER secret = *Secret;
    NTSTATUS status = STATUS_SUCCESS;
    if (Secret->Length > PYM_TLS10_MAX_SECRET) {
        status = ReduceTls10Secret(Secret, reduced);
        secret = PYM_FLAT_BUFFER{PYM_TLS10_MAX_SECRET, reduced};
    }
    Result->Length = PYM_TLS_RESULT_LENGTH;
    if (NT_SUCCESS(status)) {
        status = SubmitTlsPrf(&secret, Seed, Label, NULL, Result);
    }
    RtlSecureZeroMemory(reduced, sizeof(reduced));
    return status;
}

// The secret as an HMAC key of the hash: a secret longer than the hash's block becomes its
// digest, as HMAC itself would key with it, in a new block the caller wipes and frees.
static NTSTATUS Tls12PrepareSecret(_In_ const PYM_FLAT_BUFFER* HashName, _In_ const PYM_FLAT_BUFFER* Secret,
    _Out_ PPYM_FLAT_BUFFER Prepared, _Out_ const TLS_HASH** Hash)
{
    *Prepared = *Secret;
    *Hash = FindTlsHash(HashName);
    if (*Hash == NULL || (*Hash)->BlockLength == 0) {
        return STATUS_NOT_SUPPORTED;
    }
    if (Secret->Length <= (*Hash)->BlockLength) {
        return STATUS_SUCCESS;
    }
    PUCHAR block = (PUCHAR)PoolAllocateZeroed(Secret->Length, NonPagedPoolNx);
    if (block == NULL) {
        return STATUS_NO_MEMORY;
    }
    const UCHAR* data = Secret->Buffer;
    ULONG digestLength = 0;
    NTSTATUS status =
        HashBuffers((*Hash)->Name, NULL, 0, &data, &Secret->Length, 1, block, Secret->Length, &digestLength);
    if (!NT_SUCCESS(status)) {
        PoolWipeAndFree(block);
        return status;
    }
    *Prepared = PYM_FLAT_BUFFER{digestLength, block};
    return STATUS_SUCCESS;
}

NTSTATUS Tls12PrfOnAccelerator(_In_ const PYM_FLAT_BUFFER* Secret, _In_ const PYM_FLAT_BUFFER* Seed,
    _In_ const PYM_FLAT_BUFFER* Label, _In_ const PYM_FLAT_BUFFER* HashName, _Inout_opt_ PPYM_FLAT_BUFFER Result)
{
    PAGED_CODE();
    if (!UsableResult(Result)) {
        return STATUS_INVALID_PARAMETER;
    }
    PYM_FLAT_BUFFER prepared;
    const TLS_HASH* hash;
    NTSTATUS status = Tls12PrepareSecret(HashName, Secret, &prepared, &hash);
    if (NT_SUCCESS(status)) {
        status = SubmitTlsPrf(&prepared, Seed, Label, hash, Result);
    }
    if (prepared.Buffer != Secret->Buffer) {
        PoolWipeAndFree(prepared.Buffer);
    }
    return status;
}

static NTSTATUS TlsPrfAcceleratorPath(_In_ const PYM_FLAT_BUFFER* Secret, _In_ const TLS_PRF_PARAMETERS* Parameters,
    _Out_writes_bytes_(PYM_TLS_RESULT_LENGTH) PUCHAR Output, _Out_ PULONG ResultLength)
{
    PUCHAR block = ScratchAllocate();
    if (block == NULL) {
        return STATUS_NO_MEMORY;
    }
    PYM_FLAT_BUFFER result = {PYM_TLS_RESULT_ROOM, block};
    static const WCHAR sha256[] = BCRYPT_SHA256_ALGORITHM;
    PYM_FLAT_BUFFER defaultHash = {sizeof(sha256), (PUCHAR)sha256};
    // Versions above TLS 1.2 take its PRF, those below SSL 3.0 the default TLS 1.1's.
    NTSTATUS status = Parameters->Protocol >= PYM_TLS1_2_PROTOCOL
                          ? Tls12PrfOnAccelerator(Secret, &Parameters->Seed, &Parameters->Label,
                                Parameters->HashGiven ? &Parameters->Hash : &defaultHash, &result)
                          : TlsPrfOnAccelerator(Secret, &Parameters->Seed, &Parameters->Label, &result);
    if (NT_SUCCESS(status)) {
        RtlCopyMemory(Output, block, PYM_TLS_RESULT_LENGTH);
        *ResultLength = PYM_TLS_RESULT_LENGTH;
    }
    ScratchFree(block, PYM_TLS_RESULT_ROOM);
    return status;
}

// Before Windows 10 the PRF runs on the accelerator; from Windows 10 on in software.
NTSTATUS TlsPrfDerive(const PYM_FLAT_BUFFER* Secret, const TLS_PRF_PARAMETERS* Parameters, BCryptBufferDesc* List,
    PUCHAR Output, ULONG Capacity, PULONG ResultLength)
{
    PAGED_CODE();
    if (PymDriverConfig.WindowsVersion < PYM_WINDOWS_10_VERSION_CODE) {
        return TlsPrfAcceleratorPath(Secret, Parameters, Output, ResultLength);
    }
    return TlsPrfSoftwarePath(Secret, Parameters, List, Output, Capacity, ResultLength);
}
