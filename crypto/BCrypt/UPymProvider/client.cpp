// The kernel request client. Fixed-size requests live on the builder's stack; variable ones come
// from the heap, bounded by the kernel's limits before they are allocated, and are wiped before
// they are freed: they may carry a private blob, a secret, a key or plaintext.
#include "client.h"

#include <wincrt.h>

#include "upymprov.h"

// Counts characters without the terminator: CopyName may write one more, so a field filled with
// this limit needs room for 32. Export cuts a longer blob type to it, import refuses one.
#define PYM_EXPORT_BLOB_TYPE_CHARS 31

// Copies a name of at most Maximum characters and its terminator into a field; a longer one is
// cut when Cut is set and refused otherwise.
static BOOLEAN CopyName(_Out_writes_(Maximum + 1) PWSTR Field, _In_ LPCWSTR Name, _In_ SIZE_T Maximum, _In_ BOOLEAN Cut)
{
    // Looking one character past Maximum tells a name that just fits from one that is too long,
    // without scanning further. With Maximum 31, a 31-character name gives 31 and a 40-character
    // one gives 32.
    SIZE_T length = wcsnlen(Name, Maximum + 1);
    if (length > Maximum && !Cut) {
        return FALSE;
    }
    // Only a name that may be cut is still too long here; 32 becomes 31, so the terminator lands
    // in the field's last element.
    length = length > Maximum ? Maximum : length;
    RtlCopyMemory(Field, Name, length * sizeof(WCHAR));
    Field[length] = u'\0';
    return TRUE;
}

// Fills the part common to the requests. Size must be the whole request, record and trailing data
// together, because Send passes it on as the input length. Callers bound their lengths first, so
// the narrowing to ULONG loses nothing.
static VOID FillHeader(_Out_ PVOID Request, _In_ ULONG Opcode, _In_ ULONG64 Size, _In_ PYM_HANDLE Handle)
{
    PPYM_REQUEST_HEADER header = (PPYM_REQUEST_HEADER)Request;
    header->Opcode = Opcode;
    header->Size = (ULONG)Size;
    // An open request has no object to name yet. Its algorithm name is already in the record when
    // this runs, so nothing is written at the handle's place for this opcode.
    if (Opcode != PYM_OPCODE_OPEN_ALGORITHM_PROVIDER) {
        header->Handle = Handle;
    }
}

// The kernel's status of a request that went through; Returned gets the count the call reported.
static NTSTATUS Send(_Inout_ PVOID Request, _Out_writes_bytes_opt_(OutputLength) PVOID Output,
    _In_ ULONG OutputLength, _Out_opt_ PULONG Returned)
{
    // The header serves both ways: its size is read before the call and its status after it. The
    // request must therefore stay allocated and writable until Send returns.
    PPYM_REQUEST_HEADER header = (PPYM_REQUEST_HEADER)Request;
    ULONG bytes = 0;
    BOOL sent = SendDeviceRequest(GetDeviceHandle(), IOCTL_PYM_CNG_REQUEST, Request, header->Size, Output,
        OutputLength, &bytes);
    // Stored before the outcome is looked at, so a caller gets the count for a refused request
    // too. One that must keep its caller's value on failure passes a local, as DeviceDeriveKey
    // does.
    if (Returned != NULL) {
        *Returned = bytes;
    }
    // The request did not go through, so its header holds no answer and the last error decides.
    // SendDeviceRequest sets ERROR_NO_SYSTEM_RESOURCES itself when it can't create its event, so
    // that case also ends as STATUS_INSUFFICIENT_RESOURCES.
    if (!sent) {
        return GetLastError() == ERROR_NO_SYSTEM_RESOURCES ? STATUS_INSUFFICIENT_RESOURCES : STATUS_UNSUCCESSFUL;
    }
    return header->Status;
}

// A zeroed request of a size already bounded by PYM_MAX_REQUEST_BYTES.
static PUCHAR NewRequest(_In_ ULONG64 Size)
{
    // Builders rely on the zeroes: padding fields that SetPadding skips and the terminator of a
    // KDF name are never written explicitly. A null result becomes STATUS_NO_MEMORY in the
    // callers.
    return (PUCHAR)PymAllocateZeroed(Size);
}

// The request builders test this along with their arguments, before allocating or sending, so a
// missing device is reported as STATUS_INVALID_PARAMETER.
static BOOLEAN DeviceOpen(VOID)
{
    return GetDeviceHandle() != INVALID_HANDLE_VALUE;
}

// The record's own address and size when the padding information is a flat padding record.
static VOID SetPadding(_In_opt_ PVOID PaddingInfo, _Out_ ULONG64* Address, _Out_ ULONG* Size)
{
    // Any other padding information, or none, leaves both fields as the zeroed request had them.
    // Only the record's address and size are sent, not its bytes, so the caller's record must stay
    // in place until Send returns.
    const PYM_PADDING_INFO_BLOB* blob = (const PYM_PADDING_INFO_BLOB*)PaddingInfo;
    if (blob != NULL && blob->Magic == PYM_PADDING_INFO_MAGIC) {
        // The fields lie in packed request records.
        ULONG64 address = (ULONG64)(ULONG_PTR)blob;
        ULONG size = blob->TotalSize;
        RtlCopyMemory(Address, &address, sizeof(address));
        RtlCopyMemory(Size, &size, sizeof(size));
    }
}

// Makes an overlapped request synchronous: it returns once the request has completed or failed, so
// callers may free their buffers right after. A FALSE result leaves the reason in the last error.
BOOL SendDeviceRequest(HANDLE Device, ULONG ControlCode, PVOID Input, ULONG InputLength, PVOID Output,
    ULONG OutputLength, PULONG BytesReturned)
{
    *BytesReturned = 0;
    OVERLAPPED overlapped = {};
    // Without an event of its own the request could only wait on the shared device handle.
    overlapped.hEvent = CreateEventW(NULL, FALSE, FALSE, NULL);
    if (overlapped.hEvent == NULL) {
        // This code is chosen for Send, which turns it into STATUS_INSUFFICIENT_RESOURCES instead
        // of the general failure.
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return FALSE;
    }
    DWORD bytes = 0;
    BOOL done = DeviceIoControl(Device, ControlCode, Input, InputLength, Output, OutputLength, &bytes, &overlapped);
    // Pending is not a failure: the request is still running and uses the OVERLAPPED on this stack
    // frame and the caller's buffers. Waiting here keeps them alive until it ends and fetches the
    // final byte count.
    if (!done && GetLastError() == ERROR_IO_PENDING) {
        done = GetOverlappedResult(Device, &overlapped, &bytes, TRUE);
    }
    // CloseHandle may change the last error, which Send reads to choose its status, so it is saved
    // and put back around the call.
    DWORD error = GetLastError();
    CloseHandle(overlapped.hEvent);
    SetLastError(error);
    *BytesReturned = bytes;
    return done;
}

// Opens an algorithm by name and returns its kernel handle. Once the arguments pass, the caller's
// handle is 0 unless the kernel reports success.
NTSTATUS DeviceOpenAlgorithmProvider(PYM_HANDLE* Algorithm, LPCWSTR AlgorithmName, ULONG Flags)
{
    if (!DeviceOpen() || Algorithm == NULL || AlgorithmName == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Algorithm = 0;
    PYM_OP_OPEN_ALGORITHM_PROVIDER request = {};
    // A name that is too long is refused, not cut, since a shortened one could name a different
    // algorithm.
    if (!CopyName(request.AlgorithmName, AlgorithmName, PYM_ALGORITHM_NAME_CHARS - 1, FALSE)) {
        return STATUS_INVALID_PARAMETER;
    }
    FillHeader(&request, PYM_OPCODE_OPEN_ALGORITHM_PROVIDER, sizeof(request), 0);
    request.Flags = Flags;
    // The reply goes to a local, so whatever a refused request may have written there never
    // reaches the caller as a handle. Key generation and import do the same.
    PYM_HANDLE handle = 0;
    NTSTATUS status = Send(&request, &handle, sizeof(handle), NULL);
    if (NT_SUCCESS(status)) {
        *Algorithm = handle;
    }
    return status;
}

NTSTATUS DeviceCloseAlgorithmProvider(PYM_HANDLE Algorithm, ULONG Flags)
{
    if (!DeviceOpen()) {
        return STATUS_INVALID_PARAMETER;
    }
    PYM_OP_CLOSE_ALGORITHM_PROVIDER request = {};
    FillHeader(&request, PYM_OPCODE_CLOSE_ALGORITHM_PROVIDER, sizeof(request), Algorithm);
    request.Flags = Flags;
    return Send(&request, NULL, 0, NULL);
}

NTSTATUS DeviceExportKey(PYM_HANDLE Key, PYM_HANDLE ExportKey, LPCWSTR BlobType, PUCHAR Output, ULONG OutputLength,
    PULONG ResultLength, ULONG Flags)
{
    if (!DeviceOpen() || BlobType == NULL || ResultLength == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *ResultLength = 0;
    PYM_OP_EXPORT_KEY request = {};
    FillHeader(&request, PYM_OPCODE_EXPORT_KEY, sizeof(request), Key);
    request.ExportKey = ExportKey;
    // With Cut set this can't fail, so the result is not checked. A 40-character blob type is sent
    // as its first 31 characters.
    CopyName(request.BlobType, BlobType, PYM_EXPORT_BLOB_TYPE_CHARS, TRUE);
    request.Flags = Flags;
    return Send(&request, Output, OutputLength, ResultLength);
}

// Keys and secrets are destroyed alike: the request is a bare header, and only the opcode tells
// which kind of object the handle names.
static NTSTATUS DestroyObject(_In_ ULONG Opcode, _In_ PYM_HANDLE Handle)
{
    if (!DeviceOpen()) {
        return STATUS_INVALID_PARAMETER;
    }
    PYM_REQUEST_HEADER request = {};
    FillHeader(&request, Opcode, sizeof(request), Handle);
    return Send(&request, NULL, 0, NULL);
}

NTSTATUS DeviceDestroyKey(PYM_HANDLE Key)
{
    return DestroyObject(PYM_OPCODE_DESTROY_KEY, Key);
}

NTSTATUS DeviceDestroySecret(PYM_HANDLE Secret)
{
    return DestroyObject(PYM_OPCODE_DESTROY_SECRET, Secret);
}

NTSTATUS DeviceSignHash(PYM_HANDLE Key, PVOID PaddingInfo, PUCHAR Hash, ULONG HashLength, PUCHAR Output,
    ULONG OutputLength, PULONG ResultLength, ULONG Flags)
{
    // A null hash counts as empty whatever length came with it, so the bound, the request size and
    // the copy all use this adjusted length.
    ULONG hashLength = Hash != NULL ? HashLength : 0;
    if (!DeviceOpen() || ResultLength == NULL || hashLength > PYM_MAX_DATA_BYTES) {
        return STATUS_INVALID_PARAMETER;
    }
    *ResultLength = 0;
    // Widening before adding keeps the sum from wrapping at 32 bits.
    ULONG64 size = sizeof(PYM_OP_SIGN_HASH) + (ULONG64)hashLength;
    PYM_OP_SIGN_HASH* request = (PYM_OP_SIGN_HASH*)NewRequest(size);
    if (request == NULL) {
        return STATUS_NO_MEMORY;
    }
    FillHeader(request, PYM_OPCODE_SIGN_HASH, size, Key);
    SetPadding(PaddingInfo, &request->PaddingInfo, &request->cbPaddingInfo);
    request->cbHash = hashLength;
    request->Flags = Flags;
    if (hashLength != 0) {
        RtlCopyMemory(request->Data, Hash, hashLength);
    }
    NTSTATUS status = Send(request, Output, OutputLength, ResultLength);
    // Freed only after Send has read the status out of the request's header, and on failure as
    // well as success.
    PymWipeAndFree(request);
    return status;
}

// Sends hash and signature in one request. The kernel's status is the whole answer: there is no
// output buffer.
NTSTATUS DeviceVerifySignature(PYM_HANDLE Key, PVOID PaddingInfo, PUCHAR Hash, ULONG HashLength, PUCHAR Signature,
    ULONG SignatureLength, ULONG Flags)
{
    ULONG hashLength = Hash != NULL ? HashLength : 0;
    ULONG signatureLength = Signature != NULL ? SignatureLength : 0;
    if (!DeviceOpen() || hashLength > PYM_MAX_DATA_BYTES || signatureLength > PYM_MAX_DATA_BYTES) {
        return STATUS_INVALID_PARAMETER;
    }
    // The first addition is already 64-bit, so adding the signature length can't wrap either.
    ULONG64 size = sizeof(PYM_OP_VERIFY_SIGNATURE) + (ULONG64)hashLength + signatureLength;
    PYM_OP_VERIFY_SIGNATURE* request = (PYM_OP_VERIFY_SIGNATURE*)NewRequest(size);
    if (request == NULL) {
        return STATUS_NO_MEMORY;
    }
    FillHeader(request, PYM_OPCODE_VERIFY_SIGNATURE, size, Key);
    SetPadding(PaddingInfo, &request->PaddingInfo, &request->cbPaddingInfo);
    request->cbHash = hashLength;
    request->cbSignature = signatureLength;
    request->Flags = Flags;
    if (hashLength != 0) {
        RtlCopyMemory(request->Data, Hash, hashLength);
    }
    if (signatureLength != 0) {
        // The signature follows the hash with no gap: after a 32-byte hash it starts at Data + 32.
        // The two lengths in the record are what separates them.
        RtlCopyMemory(request->Data + hashLength, Signature, signatureLength);
    }
    NTSTATUS status = Send(request, NULL, 0, NULL);
    PymWipeAndFree(request);
    return status;
}

// Returns the handle of a new key pair, which by CNG's rules can't be used until it is finalized.
// That is a separate request, DeviceFinalizeKeyPair, so properties can be set in between.
NTSTATUS DeviceGenerateKeyPair(PYM_HANDLE Algorithm, PYM_HANDLE* Key, ULONG KeyLength, ULONG Flags)
{
    if (!DeviceOpen() || Key == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Key = 0;
    PYM_OP_GENERATE_KEY_PAIR request = {};
    FillHeader(&request, PYM_OPCODE_GENERATE_KEY_PAIR, sizeof(request), Algorithm);
    request.KeyLength = KeyLength;
    request.Flags = Flags;
    PYM_HANDLE handle = 0;
    NTSTATUS status = Send(&request, &handle, sizeof(handle), NULL);
    if (NT_SUCCESS(status)) {
        *Key = handle;
    }
    return status;
}

NTSTATUS DeviceFinalizeKeyPair(PYM_HANDLE Key, ULONG Flags)
{
    if (!DeviceOpen()) {
        return STATUS_INVALID_PARAMETER;
    }
    PYM_OP_FINALIZE_KEY_PAIR request = {};
    FillHeader(&request, PYM_OPCODE_FINALIZE_KEY_PAIR, sizeof(request), Key);
    request.Flags = Flags;
    return Send(&request, NULL, 0, NULL);
}

// The import key is not sent: PYMProv imports plain blobs only.
NTSTATUS DeviceImportKeyPair(PYM_HANDLE Algorithm, PYM_HANDLE ImportKey, LPCWSTR BlobType, PYM_HANDLE* Key,
    PUCHAR Blob, ULONG BlobLength, ULONG Flags)
{
    // A null blob is refused even with length 0, unlike a null hash or property value, which is
    // sent as empty.
    if (!DeviceOpen() || Key == NULL || Blob == NULL || BlobType == NULL || BlobLength > PYM_MAX_DATA_BYTES) {
        return STATUS_INVALID_PARAMETER;
    }
    *Key = 0;
    // The name is checked in a local first, so a refusal comes before there is anything to free.
    // The array starts zeroed because it is copied whole into the request, and the characters
    // after the name go with it.
    WCHAR blobType[PYM_BLOB_TYPE_CHARS] = {};
    if (!CopyName(blobType, BlobType, PYM_EXPORT_BLOB_TYPE_CHARS, FALSE)) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG64 size = sizeof(PYM_OP_IMPORT_KEY_PAIR) + (ULONG64)BlobLength;
    PYM_OP_IMPORT_KEY_PAIR* request = (PYM_OP_IMPORT_KEY_PAIR*)NewRequest(size);
    if (request == NULL) {
        return STATUS_NO_MEMORY;
    }
    FillHeader(request, PYM_OPCODE_IMPORT_KEY_PAIR, size, Algorithm);
    RtlCopyMemory(request->BlobType, blobType, sizeof(blobType));
    request->cbInput = BlobLength;
    request->Flags = Flags;
    RtlCopyMemory(request->Data, Blob, BlobLength);
    PYM_HANDLE handle = 0;
    NTSTATUS status = Send(request, &handle, sizeof(handle), NULL);
    if (NT_SUCCESS(status)) {
        *Key = handle;
    }
    PymWipeAndFree(request);
    return status;
}

// Reads a property of the object behind the handle straight into the caller's buffer. ResultLength
// is cleared only after the name has been accepted, so a name that is too long leaves it
// unchanged.
NTSTATUS DeviceGetProperty(PYM_HANDLE Handle, LPCWSTR Property, PUCHAR Output, ULONG OutputLength,
    PULONG ResultLength, ULONG Flags)
{
    if (!DeviceOpen() || Property == NULL || ResultLength == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    PYM_OP_GET_PROPERTY request = {};
    if (!CopyName(request.Property, Property, PYM_PROPERTY_NAME_CHARS - 1, FALSE)) {
        return STATUS_INVALID_PARAMETER;
    }
    *ResultLength = 0;
    FillHeader(&request, PYM_OPCODE_GET_PROPERTY, sizeof(request), Handle);
    request.Flags = Flags;
    return Send(&request, Output, OutputLength, ResultLength);
}

NTSTATUS DeviceSetProperty(PYM_HANDLE Handle, LPCWSTR Property, PUCHAR Value, ULONG ValueLength, ULONG Flags)
{
    // A null value is sent as an empty one, whatever ValueLength says.
    ULONG valueLength = Value != NULL ? ValueLength : 0;
    if (!DeviceOpen() || Property == NULL || valueLength > PYM_MAX_DATA_BYTES) {
        return STATUS_INVALID_PARAMETER;
    }
    // Checked before the allocation and zeroed for the same reasons as the blob type in
    // DeviceImportKeyPair.
    WCHAR property[PYM_PROPERTY_NAME_CHARS] = {};
    if (!CopyName(property, Property, PYM_PROPERTY_NAME_CHARS - 1, FALSE)) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG64 size = sizeof(PYM_OP_SET_PROPERTY) + (ULONG64)valueLength;
    PYM_OP_SET_PROPERTY* request = (PYM_OP_SET_PROPERTY*)NewRequest(size);
    if (request == NULL) {
        return STATUS_NO_MEMORY;
    }
    FillHeader(request, PYM_OPCODE_SET_PROPERTY, size, Handle);
    RtlCopyMemory(request->Property, property, sizeof(property));
    request->cbValue = valueLength;
    request->Flags = Flags;
    if (valueLength != 0) {
        RtlCopyMemory(request->Data, Value, valueLength);
    }
    NTSTATUS status = Send(request, NULL, 0, NULL);
    PymWipeAndFree(request);
    return status;
}

// Encrypt and decrypt differ only in their opcode. The IV goes after the input when there is one.
static NTSTATUS DeviceCrypt(_In_ ULONG Opcode, _In_ PYM_HANDLE Key, _In_ PUCHAR Input, _In_ ULONG InputLength,
    _In_opt_ PVOID PaddingInfo, _In_opt_ PUCHAR Iv, _In_ ULONG IvLength, _Out_opt_ PUCHAR Output,
    _In_ ULONG OutputLength, _Out_ PULONG ResultLength, _In_ ULONG Flags)
{
    ULONG ivLength = Iv != NULL ? IvLength : 0;
    // Computed before the checks because the last of them needs it. The IV has no limit of its
    // own; the bound on the whole request covers it, and the 64-bit sum can't wrap for any two
    // ULONG lengths.
    ULONG64 size = sizeof(PYM_OP_ENCRYPT) + (ULONG64)InputLength + ivLength;
    if (!DeviceOpen() || Input == NULL || ResultLength == NULL || InputLength > PYM_MAX_DATA_BYTES ||
        size > PYM_MAX_REQUEST_BYTES) {
        return STATUS_INVALID_PARAMETER;
    }
    *ResultLength = 0;
    PYM_OP_ENCRYPT* request = (PYM_OP_ENCRYPT*)NewRequest(size);
    if (request == NULL) {
        return STATUS_NO_MEMORY;
    }
    FillHeader(request, Opcode, size, Key);
    SetPadding(PaddingInfo, &request->PaddingInfo, &request->cbPaddingInfo);
    request->cbInput = InputLength;
    request->cbIV = ivLength;
    request->Flags = Flags;
    // Both opcodes use the encrypt record, and the data starts right behind it. With 48 bytes of
    // input the IV begins at data + 48. The IV is only copied in; nothing here writes the caller's
    // IV buffer.
    PUCHAR data = (PUCHAR)(request + 1);
    RtlCopyMemory(data, Input, InputLength);
    if (ivLength != 0) {
        RtlCopyMemory(data + InputLength, Iv, ivLength);
    }
    NTSTATUS status = Send(request, Output, OutputLength, ResultLength);
    PymWipeAndFree(request);
    return status;
}

NTSTATUS DeviceEncrypt(PYM_HANDLE Key, PUCHAR Input, ULONG InputLength, PVOID PaddingInfo, PUCHAR Iv, ULONG IvLength,
    PUCHAR Output, ULONG OutputLength, PULONG ResultLength, ULONG Flags)
{
    return DeviceCrypt(PYM_OPCODE_ENCRYPT, Key, Input, InputLength, PaddingInfo, Iv, IvLength, Output, OutputLength,
        ResultLength, Flags);
}

NTSTATUS DeviceDecrypt(PYM_HANDLE Key, PUCHAR Input, ULONG InputLength, PVOID PaddingInfo, PUCHAR Iv, ULONG IvLength,
    PUCHAR Output, ULONG OutputLength, PULONG ResultLength, ULONG Flags)
{
    return DeviceCrypt(PYM_OPCODE_DECRYPT, Key, Input, InputLength, PaddingInfo, Iv, IvLength, Output, OutputLength,
        ResultLength, Flags);
}

// Agrees a secret and returns its kernel handle, raw bytes, length and answer word. RawSecret must
// have room for PYM_AGREEMENT_SECRET_CAPACITY bytes however short the secret is, since that many
// are cleared first. Once the arguments pass, a failure leaves the outputs zero.
NTSTATUS DeviceSecretAgreement(PYM_HANDLE PrivateKey, PYM_HANDLE PublicKey, PYM_HANDLE* Secret, PUCHAR RawSecret,
    PULONG Length, PULONG AnswerWord, ULONG Flags)
{
    if (!DeviceOpen() || Secret == NULL || RawSecret == NULL || Length == NULL || AnswerWord == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    *Secret = 0;
    *Length = 0;
    *AnswerWord = 0;
    RtlZeroMemory(RawSecret, PYM_AGREEMENT_SECRET_CAPACITY);
    // The size is fixed, but the reply brings the raw secret back into this record, so it comes
    // from the heap to be wiped by PymWipeAndFree.
    PYM_OP_SECRET_AGREEMENT* request = (PYM_OP_SECRET_AGREEMENT*)NewRequest(sizeof(PYM_OP_SECRET_AGREEMENT));
    if (request == NULL) {
        return STATUS_NO_MEMORY;
    }
    FillHeader(request, PYM_OPCODE_SECRET_AGREEMENT, sizeof(PYM_OP_SECRET_AGREEMENT), PrivateKey);
    request->PublicKey = PublicKey;
    request->Flags = Flags;
    // On the way in this field states how much room there is for the raw secret; on the way back
    // it holds the secret's length.
    request->Reply.Length = PYM_AGREEMENT_SECRET_CAPACITY;
    // The output buffer is the tail of the request itself, from Reply to the end of the record, so
    // the answer needs no second allocation and is wiped together with the request.
    ULONG answerLength = sizeof(PYM_OP_SECRET_AGREEMENT) - offsetof(PYM_OP_SECRET_AGREEMENT, Reply);
    NTSTATUS status = Send(request, &request->Reply, answerLength, NULL);
    if (NT_SUCCESS(status)) {
        // The length is passed on as reported and only the copy is limited. A length 8 over the
        // capacity copies just the capacity but still comes back 8 over; Agree in the adapters
        // cuts it for the secret object.
        ULONG length = request->Reply.Length;
        *Secret = request->Reply.Secret;
        *Length = length;
        *AnswerWord = request->Reply.SoftwareOnly;
        RtlCopyMemory(RawSecret, request->Secret,
            length < PYM_AGREEMENT_SECRET_CAPACITY ? length : PYM_AGREEMENT_SECRET_CAPACITY);
    }
    PymWipeAndFree(request);
    return status;
}

// The parameter bytes of a list the kernel accepts: every buffer readable, each and all within
// PYM_MAX_KDF_PARAMETER_BYTES. The caller's list is only read.
static NTSTATUS MeasureParameters(_In_ const BCryptBufferDesc* List, _Out_ PULONG ParameterBytes)
{
    ULONG count = List->cBuffers;
    if (count != 0 && List->pBuffers == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // Starts with the sizes sent to the kernel, the head and one record per buffer, in 64 bits so
    // that a huge count can't wrap. Testing this total first also keeps the length of the probe
    // below it small.
    ULONG64 total = sizeof(PYM_BUFFER_DESC_WIRE) + (ULONG64)count * sizeof(PYM_BUFFER_WIRE);
    if (total > PYM_MAX_KDF_PARAMETER_BYTES ||
        IsBadReadPtr(List->pBuffers, (UINT_PTR)count * sizeof(BCryptBuffer))) {
        return STATUS_INVALID_PARAMETER;
    }
    for (ULONG i = 0; i < count; i++) {
        const BCryptBuffer* buffer = &List->pBuffers[i];
        // The total is within the limit before each addition and tested again after it, so it
        // can't overflow. A buffer of length 0 passes even with a null pointer, since a probe of
        // no bytes succeeds.
        total += buffer->cbBuffer;
        if (total > PYM_MAX_KDF_PARAMETER_BYTES || IsBadReadPtr(buffer->pvBuffer, buffer->cbBuffer)) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    *ParameterBytes = (ULONG)total;
    return STATUS_SUCCESS;
}

// Name, list head, records as the caller holds them, then each buffer's bytes in list order.
static VOID FlattenParameters(_In_ const BCryptBufferDesc* List, _Out_ PUCHAR Data)
{
    // Data must have the size MeasureParameters gave for this same list. Pointers are widened to
    // 64 bits, and the head and records carry the caller's own addresses, not offsets of the
    // copied bytes.
    PYM_BUFFER_DESC_WIRE head = {List->ulVersion, List->cBuffers, (ULONG64)(ULONG_PTR)List->pBuffers};
    RtlCopyMemory(Data, &head, sizeof(head));
    PUCHAR record = Data + sizeof(head);
    // The bytes start after the last record and are packed. Buffers of 4, 0 and 6 bytes fill
    // offsets 0 to 3, nothing, and 4 to 9 from here.
    PUCHAR bytes = record + (SIZE_T)List->cBuffers * sizeof(PYM_BUFFER_WIRE);
    for (ULONG i = 0; i < List->cBuffers; i++) {
        const BCryptBuffer* buffer = &List->pBuffers[i];
        PYM_BUFFER_WIRE wire = {buffer->cbBuffer, buffer->BufferType, (ULONG64)(ULONG_PTR)buffer->pvBuffer};
        // Built in a local and copied, because the KDF name in front can leave the records
        // unaligned: "HASH" with its terminator takes 10 bytes.
        RtlCopyMemory(record + i * sizeof(wire), &wire, sizeof(wire));
        if (buffer->cbBuffer != 0) {
            RtlCopyMemory(bytes, buffer->pvBuffer, buffer->cbBuffer);
            bytes += buffer->cbBuffer;
        }
    }
}

// Derives in the kernel from its own secret, sending name and parameters in one request. The list
// is required here, even if empty; AgreementAdapterDeriveKey supplies an empty one when its caller
// gave none.
NTSTATUS DeviceDeriveKey(PYM_HANDLE Secret, LPCWSTR KdfName, BCryptBufferDesc* ParameterList, PUCHAR Output,
    ULONG OutputLength, PULONG ResultLength, ULONG Flags)
{
    if (!DeviceOpen() || KdfName == NULL || ParameterList == NULL || ResultLength == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // The scan stops at the limit. "HASH" gives 4 characters and 10 bytes with the terminator. A
    // name with no terminator within the limit comes out just above it, so the check below refuses
    // it.
    SIZE_T nameChars = wcsnlen(KdfName, PYM_MAX_KDF_NAME_BYTES / sizeof(WCHAR));
    ULONG nameBytes = (ULONG)(nameChars + 1) * sizeof(WCHAR);
    ULONG parameterBytes = 0;
    if (nameBytes > PYM_MAX_KDF_NAME_BYTES || !NT_SUCCESS(MeasureParameters(ParameterList, &parameterBytes))) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG64 size = sizeof(PYM_OP_DERIVE_KEY) + (ULONG64)nameBytes + parameterBytes;
    PYM_OP_DERIVE_KEY* request = (PYM_OP_DERIVE_KEY*)NewRequest(size);
    if (request == NULL) {
        return STATUS_NO_MEMORY;
    }
    FillHeader(request, PYM_OPCODE_DERIVE_KEY, size, Secret);
    request->cbKdfName = nameBytes;
    request->cbParameters = parameterBytes;
    request->cbDerivedKey = OutputLength;
    request->Flags = Flags;
    // The terminator is counted in cbKdfName but not copied: the zeroed allocation already holds
    // it. For "HASH" 8 bytes are copied, and the parameters start at offset 10.
    RtlCopyMemory(request->Data, KdfName, nameBytes - sizeof(WCHAR));
    FlattenParameters(ParameterList, request->Data + nameBytes);
    ULONG returned = 0;
    NTSTATUS status = Send(request, Output, OutputLength, &returned);
    // A refused derivation leaves the caller's size as it was, as the software provider does; a
    // short output learns the size it needs.
    if (NT_SUCCESS(status) || status == STATUS_BUFFER_TOO_SMALL) {
        *ResultLength = returned;
    }
    PymWipeAndFree(request);
    return status;
}
