// Request routines: the fronts called with the fields of a checked kernel copy.
#include "requests.h"

#include "fronts.h"
#include "pymprov.h"

#include <wincrt.h>

// The fixed fields of a record, Length bytes of them when the request may end earlier.
template <typename Record>
static Record ReadRecord(_In_ const PYM_DISPATCH_CONTEXT* Context, _In_ SIZE_T Length = sizeof(Record))
{
    Record record = {};
    RtlCopyMemory(&record, Context->Request->Copy, Length);
    return record;
}

// The variable fields of a record start at its Data byte.
static PUCHAR RequestData(_In_ const PYM_DISPATCH_CONTEXT* Context, _In_ SIZE_T Offset)
{
    return Context->Request->Copy + Offset;
}

// The reply of the operations that make an object: its handle, or 0 when there is none.
static NTSTATUS ReplyHandle(_Inout_ PPYM_DISPATCH_CONTEXT Context, _In_ NTSTATUS Status, _In_ PYM_HANDLE Handle)
{
    RtlCopyMemory(Context->Request->Output, &Handle, sizeof(Handle));
    Context->BytesReturned = sizeof(Handle);
    return Status;
}

// A new key goes into the caller's table; a full table destroys it again.
static NTSTATUS HandOutKey(_Inout_ PPYM_DISPATCH_CONTEXT Context, _In_ NTSTATUS Status, _In_opt_ PVOID Key)
{
    if (!NT_SUCCESS(Status)) {
        return ReplyHandle(Context, Status, 0);
    }
    PYM_HANDLE handle = HandleCreateKey(Context->Request->ProcessId, Key, PymDestroyKey);
    if (handle == PYM_INVALID_HANDLE) {
        PymDestroyKey(Key);
        return ReplyHandle(Context, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    return ReplyHandle(Context, STATUS_SUCCESS, handle);
}

// What the front reported as the output's size, also for size queries and short buffers.
static NTSTATUS Report(_Inout_ PPYM_DISPATCH_CONTEXT Context, _In_ NTSTATUS Status, _In_ ULONG Result)
{
    if (NT_SUCCESS(Status) || Status == STATUS_BUFFER_TOO_SMALL) {
        Context->BytesReturned = Result;
    }
    return Status;
}

NTSTATUS RequestOpenAlgorithmProvider(PPYM_DISPATCH_CONTEXT Context)
{
    PYM_OP_OPEN_ALGORITHM_PROVIDER open = ReadRecord<PYM_OP_OPEN_ALGORITHM_PROVIDER>(Context);
    PVOID algorithm = NULL;
    NTSTATUS status = PymOpenAlgorithmProvider(&algorithm, open.AlgorithmName, open.Flags);
    if (!NT_SUCCESS(status)) {
        return ReplyHandle(Context, status, 0);
    }
    PYM_HANDLE handle =
        HandleCreateAlgorithm(Context->Request->ProcessId, algorithm, open.Flags, PymCloseAlgorithmProvider);
    if (handle == PYM_INVALID_HANDLE) {
        PymCloseAlgorithmProvider(algorithm, open.Flags);
        return ReplyHandle(Context, STATUS_INSUFFICIENT_RESOURCES, 0);
    }
    return ReplyHandle(Context, STATUS_SUCCESS, handle);
}

NTSTATUS RequestExportKey(PPYM_DISPATCH_CONTEXT Context)
{
    PYM_OP_EXPORT_KEY exportKey = ReadRecord<PYM_OP_EXPORT_KEY>(Context);
    ULONG result = 0;
    NTSTATUS status = PymExportKey(Context->Object, NULL, exportKey.BlobType, Context->Request->Output,
        Context->Request->OutputLength, &result, exportKey.Flags);
    return Report(Context, status, result);
}

NTSTATUS RequestSignHash(PPYM_DISPATCH_CONTEXT Context)
{
    PYM_OP_SIGN_HASH sign = ReadRecord<PYM_OP_SIGN_HASH>(Context);
    ULONG result = 0;
    NTSTATUS status = PymSignHash(Context->Object, Context->PaddingInfo,
        RequestData(Context, offsetof(PYM_OP_SIGN_HASH, Data)), sign.cbHash, Context->Request->Output,
        Context->Request->OutputLength, &result, sign.Flags);
    return Report(Context, status, result);
}

NTSTATUS RequestVerifySignature(PPYM_DISPATCH_CONTEXT Context)
{
    PYM_OP_VERIFY_SIGNATURE verify = ReadRecord<PYM_OP_VERIFY_SIGNATURE>(Context);
    PUCHAR hash = RequestData(Context, offsetof(PYM_OP_VERIFY_SIGNATURE, Data));
    return PymVerifySignature(Context->Object, Context->PaddingInfo, hash, verify.cbHash, hash + verify.cbHash,
        verify.cbSignature, verify.Flags);
}

NTSTATUS RequestGenerateKeyPair(PPYM_DISPATCH_CONTEXT Context)
{
    PYM_OP_GENERATE_KEY_PAIR generate = ReadRecord<PYM_OP_GENERATE_KEY_PAIR>(Context);
    PVOID key = NULL;
    NTSTATUS status = PymGenerateKeyPair(Context->Object, &key, generate.KeyLength, generate.Flags);
    return HandOutKey(Context, status, key);
}

NTSTATUS RequestFinalizeKeyPair(PPYM_DISPATCH_CONTEXT Context)
{
    return PymFinalizeKeyPair(Context->Object, ReadRecord<PYM_OP_FINALIZE_KEY_PAIR>(Context).Flags);
}

NTSTATUS RequestImportKeyPair(PPYM_DISPATCH_CONTEXT Context)
{
    PYM_OP_IMPORT_KEY_PAIR import = ReadRecord<PYM_OP_IMPORT_KEY_PAIR>(Context);
    PVOID key = NULL;
    NTSTATUS status = PymImportKeyPair(Context->Object, NULL, import.BlobType, &key,
        RequestData(Context, offsetof(PYM_OP_IMPORT_KEY_PAIR, Data)), import.cbInput, import.Flags);
    return HandOutKey(Context, status, key);
}

NTSTATUS RequestGetProperty(PPYM_DISPATCH_CONTEXT Context)
{
    PYM_OP_GET_PROPERTY get = ReadRecord<PYM_OP_GET_PROPERTY>(Context);
    // A provider handle is an address in the kernel: it means nothing to a process, which is not
    // told where the kernel's objects lie.
    if (wcscmp(get.Property, BCRYPT_PROVIDER_HANDLE) == 0) {
        return STATUS_NOT_SUPPORTED;
    }
    ULONG result = 0;
    NTSTATUS status = PymGetObjectProperty(Context->Object, Context->ObjectType, get.Property,
        Context->Request->Output, Context->Request->OutputLength, &result, get.Flags);
    return Report(Context, status, result);
}

NTSTATUS RequestSetProperty(PPYM_DISPATCH_CONTEXT Context)
{
    PYM_OP_SET_PROPERTY set = ReadRecord<PYM_OP_SET_PROPERTY>(Context);
    return PymSetObjectProperty(Context->Object, Context->ObjectType, set.Property,
        RequestData(Context, offsetof(PYM_OP_SET_PROPERTY, Data)), set.cbValue, set.Flags);
}

static NTSTATUS RequestCrypt(_Inout_ PPYM_DISPATCH_CONTEXT Context, _In_ BOOLEAN Encrypt)
{
    PYM_OP_ENCRYPT crypt = ReadRecord<PYM_OP_ENCRYPT>(Context);
    PUCHAR input = RequestData(Context, sizeof(PYM_OP_ENCRYPT));
    PUCHAR iv = crypt.cbIV != 0 ? input + crypt.cbInput : NULL;
    ULONG result = 0;
    NTSTATUS status = (Encrypt ? PymEncrypt : PymDecrypt)(Context->Object, input, crypt.cbInput, Context->PaddingInfo,
        iv, crypt.cbIV, Context->Request->Output, Context->Request->OutputLength, &result, crypt.Flags);
    return Report(Context, status, result);
}

NTSTATUS RequestEncrypt(PPYM_DISPATCH_CONTEXT Context)
{
    return RequestCrypt(Context, TRUE);
}

NTSTATUS RequestDecrypt(PPYM_DISPATCH_CONTEXT Context)
{
    return RequestCrypt(Context, FALSE);
}

// An agreement that made no secret replies with a 0 handle and nothing else; the protocol
// counts 17 bytes for that reply.
static NTSTATUS ReplyNoSecret(_Inout_ PPYM_DISPATCH_CONTEXT Context, _In_ NTSTATUS Status)
{
    PYM_HANDLE none = 0;
    RtlCopyMemory(Context->Request->Output + offsetof(PYM_AGREEMENT_REPLY, Secret), &none, sizeof(none));
    Context->BytesReturned = sizeof(PYM_AGREEMENT_REPLY) + 1;
    return Status;
}

// The reply tells where the secret lives; an accelerator secret's raw bytes come with it.
NTSTATUS RequestSecretAgreement(PPYM_DISPATCH_CONTEXT Context)
{
    // The request may end right after the reply head; the secret bytes are output only.
    PYM_OP_SECRET_AGREEMENT agreement =
        ReadRecord<PYM_OP_SECRET_AGREEMENT>(Context, offsetof(PYM_OP_SECRET_AGREEMENT, Secret));
    PVOID secret = NULL;
    NTSTATUS status = PymSecretAgreement(Context->Object, Context->PublicKey, &secret, agreement.Flags);
    if (!NT_SUCCESS(status)) {
        return ReplyNoSecret(Context, status);
    }
    ULONG processId = Context->Request->ProcessId;
    PYM_AGREEMENT_REPLY reply = {};
    reply.SoftwareOnly = ((PPYM_OBJECT_HEADER)secret)->SoftwareOnly != 0;
    // The caller's capacity, read once from the kernel copy and bounded by the output.
    reply.Length = Context->Request->OutputLength - (ULONG)sizeof(PYM_AGREEMENT_REPLY);
    if (agreement.Reply.Length < reply.Length) {
        reply.Length = agreement.Reply.Length;
    }
    // A secret whose raw bytes cannot be read, or that gets no handle, is not handed out.
    if (!reply.SoftwareOnly) {
        PUCHAR raw = Context->Request->Output + sizeof(PYM_AGREEMENT_REPLY);
        status = PymGetObjectProperty(secret, PymHandleTypeSecret, PYM_SECRET_DATA_PROPERTY, raw, reply.Length,
            &reply.Length, 0);
        if (!NT_SUCCESS(status)) {
            PymDestroySecret(secret);
            return ReplyNoSecret(Context, status);
        }
    }
    reply.Secret = HandleCreateSecret(processId, secret, PymDestroySecret);
    if (reply.Secret == PYM_INVALID_HANDLE) {
        PymDestroySecret(secret);
        return ReplyNoSecret(Context, STATUS_INSUFFICIENT_RESOURCES);
    }
    RtlCopyMemory(Context->Request->Output, &reply, sizeof(reply));
    Context->BytesReturned = (ULONG_PTR)reply.Length + sizeof(PYM_AGREEMENT_REPLY);
    return STATUS_SUCCESS;
}

// The parameter list's copied records are pointed at their bytes inside the request.
NTSTATUS RequestDeriveKey(PPYM_DISPATCH_CONTEXT Context)
{
    PYM_OP_DERIVE_KEY derive = ReadRecord<PYM_OP_DERIVE_KEY>(Context);
    PUCHAR name = RequestData(Context, offsetof(PYM_OP_DERIVE_KEY, Data));
    PUCHAR area = name + derive.cbKdfName;
    PYM_BUFFER_DESC_WIRE descriptor;
    RtlCopyMemory(&descriptor, area, sizeof(descriptor));
    PBCryptBuffer buffers = NULL;
    if (descriptor.cBuffers != 0) {
        buffers = (PBCryptBuffer)PoolAllocateZeroed((ULONG64)descriptor.cBuffers * sizeof(BCryptBuffer), NonPagedPoolNx);
        if (buffers == NULL) {
            return STATUS_NO_MEMORY;
        }
    }
    PUCHAR bytes = area + (ULONG64)(descriptor.cBuffers + 1) * sizeof(PYM_BUFFER_WIRE);
    for (ULONG i = 0; i < descriptor.cBuffers; i++) {
        PYM_BUFFER_WIRE entry;
        RtlCopyMemory(&entry, area + (ULONG64)(i + 1) * sizeof(PYM_BUFFER_WIRE), sizeof(entry));
        buffers[i] = {entry.cbBuffer, entry.BufferType, bytes};
        bytes += entry.cbBuffer;
    }
    BCryptBufferDesc parameters = {descriptor.ulVersion, descriptor.cBuffers, buffers};
    WCHAR kdf[PYM_MAX_KDF_NAME_BYTES / sizeof(WCHAR)] = {};
    RtlCopyMemory(kdf, name, derive.cbKdfName);
    ULONG result = 0;
    NTSTATUS status = PymDeriveKey(Context->Object, kdf, &parameters, Context->Request->Output,
        Context->Request->OutputLength, &result, derive.Flags);
    if (buffers != NULL) {
        RtlSecureZeroMemory(buffers, descriptor.cBuffers * sizeof(BCryptBuffer));
        PoolFree(buffers);
    }
    return Report(Context, status, result);
}
