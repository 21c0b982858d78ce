// Checks and dispatch of the crypto requests of the user-mode provider. Everything here reads
// the kernel's copies only; the caller's memory is written, never read back.
#include "dispatch.h"

#include "pymprov.h"
#include "requests.h"

// Takes a captured request from raw bytes to a finished operation. DispatchCngRequest uses the
// opcode as an index into PymOperations, whose row gives the smallest sizes, the handle types, the
// check and the routine to run. The checks establish that variable fields end inside the request
// and that names are terminated; the padding record is then rebuilt as a CNG structure, and
// handles are resolved last. The routine gets all of this in one context on the stack, and the
// references taken on its objects are dropped once it has returned.
typedef NTSTATUS PYM_OPERATION_CHECK(_In_ const PYM_CAPTURED_REQUEST* Request);
// A routine also runs when its handle named no object, so one that works on an object must expect
// Context->Object to be NULL.
typedef NTSTATUS PYM_OPERATION_ROUTINE(_Inout_ PPYM_DISPATCH_CONTEXT Context);

// The handle types an operation takes, as a set of PYM_HANDLE_TYPE bits.
#define PYM_TYPE(Type) (1UL << (Type))
#define PYM_ALGORITHM_HANDLE PYM_TYPE(PymHandleTypeAlgorithm)
#define PYM_KEY_HANDLE PYM_TYPE(PymHandleTypeKey)
#define PYM_SECRET_HANDLE PYM_TYPE(PymHandleTypeSecret)

// One row of the operation table. The fields are applied in the order sizes, Check, FlagsOffset,
// HandleTypes, Perform, so a check can rely on the fixed part of its record being present but has
// no object to look at.
typedef struct _PYM_OPERATION {
    ULONG MinimumSize;
    ULONG MinimumOutput;   // 0: no output is required
    ULONG HandleTypes;     // the header's Handle names the object worked on, of these types; 0: none
    ULONG FlagsOffset;     // operations with a padding record: where their flags are; else 0
    PYM_OPERATION_CHECK* Check;
    PYM_OPERATION_ROUTINE* Perform;
} PYM_OPERATION;

// A plain cast with no size test: except for the header, the row's MinimumSize must have been
// checked before a field is read through it.
template <typename Record>
static const Record* RequestAs(_In_ const PYM_CAPTURED_REQUEST* Request)
{
    return (const Record*)Request->Copy;
}

// Looks for a zero WCHAR at even offsets and stops before a half character: with 5 bytes it tests
// offsets 0 and 2 and ignores the last byte. It reads bytes, so the field needs no alignment. An
// empty field counts as not terminated.
static BOOLEAN IsTerminated(_In_ const UCHAR* Field, _In_ ULONG Bytes)
{
    for (ULONG offset = 0; offset + sizeof(WCHAR) <= Bytes; offset += sizeof(WCHAR)) {
        if (Field[offset] == 0 && Field[offset + 1] == 0) {
            return TRUE;
        }
    }
    return FALSE;
}

// Tests a name field of fixed length. It does no bounds check of its own, so the whole field must
// lie within the operation's MinimumSize.
static NTSTATUS CheckString(_In_ const PYM_CAPTURED_REQUEST* Request, _In_ ULONG Offset, _In_ ULONG Characters)
{
    return IsTerminated(Request->Copy + Offset, Characters * sizeof(WCHAR)) ? STATUS_SUCCESS
                                                                            : STATUS_INVALID_PARAMETER;
}

// The variable fields, computed without wrap-around, must end inside the request.
static NTSTATUS CheckFieldsEnd(_In_ const PYM_CAPTURED_REQUEST* Request, _In_ ULONG64 End)
{
    // Equality passes: End is the offset just after the last field, so a request filled to its
    // last byte is valid.
    return End <= Request->Size ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

static NTSTATUS CheckOpenAlgorithmProvider(const PYM_CAPTURED_REQUEST* Request)
{
    return CheckString(Request, offsetof(PYM_OP_OPEN_ALGORITHM_PROVIDER, AlgorithmName), PYM_ALGORITHM_NAME_CHARS);
}

static NTSTATUS CheckExportKey(const PYM_CAPTURED_REQUEST* Request)
{
    // Only the plain form of an export is accepted; a request that names a second key is refused
    // before any handle is looked up.
    if (RequestAs<PYM_OP_EXPORT_KEY>(Request)->ExportKey != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    return CheckString(Request, offsetof(PYM_OP_EXPORT_KEY, BlobType), PYM_BLOB_TYPE_CHARS);
}

static NTSTATUS CheckSignHash(const PYM_CAPTURED_REQUEST* Request)
{
    // The length comes from the caller, so the sum is made in 64 bits; a cbHash of 0xFFFFFFFF then
    // gives a large End that fails, not a small one that passes.
    return CheckFieldsEnd(Request, offsetof(PYM_OP_SIGN_HASH, Data) + (ULONG64)RequestAs<PYM_OP_SIGN_HASH>(Request)->cbHash);
}

static NTSTATUS CheckVerifySignature(const PYM_CAPTURED_REQUEST* Request)
{
    const PYM_OP_VERIFY_SIGNATURE* verify = RequestAs<PYM_OP_VERIFY_SIGNATURE>(Request);
    // The hash has a fixed ceiling besides the request's own size: 65 bytes are refused even when
    // they are all present.
    if (verify->cbHash > 64) {
        return STATUS_INVALID_PARAMETER;
    }
    // The cast widens the first length, and with it the whole sum. In 32 bits a cbHash of 16 and a
    // cbSignature of 0xFFFFFFF0 would add up to 0.
    return CheckFieldsEnd(Request, offsetof(PYM_OP_VERIFY_SIGNATURE, Data) + (ULONG64)verify->cbHash + verify->cbSignature);
}

// A name field, then variable fields that must end inside the request.
static NTSTATUS CheckStringAndFields(_In_ const PYM_CAPTURED_REQUEST* Request, _In_ ULONG Offset,
    _In_ ULONG Characters, _In_ ULONG64 End)
{
    NTSTATUS status = CheckString(Request, Offset, Characters);
    // A name without a terminator is reported first; End is looked at only when the name is good.
    return NT_SUCCESS(status) ? CheckFieldsEnd(Request, End) : status;
}

static NTSTATUS CheckImportKeyPair(const PYM_CAPTURED_REQUEST* Request)
{
    return CheckStringAndFields(Request, offsetof(PYM_OP_IMPORT_KEY_PAIR, BlobType), PYM_BLOB_TYPE_CHARS,
        offsetof(PYM_OP_IMPORT_KEY_PAIR, Data) + (ULONG64)RequestAs<PYM_OP_IMPORT_KEY_PAIR>(Request)->cbInput);
}

static NTSTATUS CheckGetProperty(const PYM_CAPTURED_REQUEST* Request)
{
    return CheckString(Request, offsetof(PYM_OP_GET_PROPERTY, Property), PYM_PROPERTY_NAME_CHARS);
}

static NTSTATUS CheckSetProperty(const PYM_CAPTURED_REQUEST* Request)
{
    return CheckStringAndFields(Request, offsetof(PYM_OP_SET_PROPERTY, Property), PYM_PROPERTY_NAME_CHARS,
        offsetof(PYM_OP_SET_PROPERTY, Data) + (ULONG64)RequestAs<PYM_OP_SET_PROPERTY>(Request)->cbValue);
}

static NTSTATUS CheckCrypt(const PYM_CAPTURED_REQUEST* Request)
{
    // Encrypt and decrypt requests are both read through the encrypt layout, so the two records
    // must keep these length fields at the same offsets.
    const PYM_OP_ENCRYPT* crypt = RequestAs<PYM_OP_ENCRYPT>(Request);
    // The variable bytes are counted from the end of the whole record: an input of 32 bytes and an
    // IV of 16 need a Size at least 48 above sizeof(PYM_OP_ENCRYPT).
    return CheckFieldsEnd(Request, sizeof(PYM_OP_ENCRYPT) + (ULONG64)crypt->cbInput + crypt->cbIV);
}

// The KDF name, then the parameter area: a buffer descriptor, its entries and their bytes.
static NTSTATUS CheckDeriveKey(const PYM_CAPTURED_REQUEST* Request)
{
    const PYM_OP_DERIVE_KEY* derive = RequestAs<PYM_OP_DERIVE_KEY>(Request);
    ULONG cbKdfName = derive->cbKdfName;
    ULONG cbParameters = derive->cbParameters;

    // This must come before the name is scanned and the descriptor is located, because both lie at
    // positions given by the caller's lengths.
    if (cbParameters > PYM_MAX_KDF_PARAMETER_BYTES || cbKdfName > PYM_MAX_KDF_NAME_BYTES ||
        offsetof(PYM_OP_DERIVE_KEY, Data) + (ULONG64)cbKdfName + cbParameters > Request->Size) {
        return STATUS_INVALID_PARAMETER;
    }
    const UCHAR* name = Request->Copy + offsetof(PYM_OP_DERIVE_KEY, Data);
    // The descriptor must be inside the area before its count is read.
    if (!IsTerminated(name, cbKdfName) || cbParameters < sizeof(PYM_BUFFER_DESC_WIRE)) {
        return STATUS_INVALID_PARAMETER;
    }

    // The area starts after all cbKdfName bytes, not after the name's terminator, so padding
    // behind the terminator belongs to the name.
    const PYM_BUFFER_DESC_WIRE* descriptor = (const PYM_BUFFER_DESC_WIRE*)(name + cbKdfName);
    ULONG total;
    // The descriptor is counted as one more entry, hence the added 1. A cBuffers of 0xFFFFFFFF
    // already overflows in the addition, and a smaller huge count in the multiplication.
    if (__builtin_add_overflow(descriptor->cBuffers, 1U, &total) ||
        __builtin_mul_overflow(total, (ULONG)sizeof(PYM_BUFFER_WIRE), &total)) {
        return STATUS_INTEGER_OVERFLOW;
    }
    // The entry array has to fit in the area before the loop below reads its first cbBuffer.
    if (total > cbParameters) {
        return STATUS_INVALID_PARAMETER;
    }
    const PYM_BUFFER_WIRE* entries = (const PYM_BUFFER_WIRE*)(descriptor + 1);
    for (ULONG i = 0; i < descriptor->cBuffers; i++) {
        ULONG cbBuffer = entries[i].cbBuffer;
        // The total carries on from the descriptor and entries, so the buffers' bytes must fit in
        // what is left. With cbParameters 100 and a total of 60, a buffer of 50 makes 110 and is
        // refused.
        if (__builtin_add_overflow(total, cbBuffer, &total)) {
            return STATUS_INTEGER_OVERFLOW;
        }
        if (total > PYM_MAX_KDF_PARAMETER_BYTES || total > cbParameters || cbBuffer > PYM_MAX_KDF_PARAMETER_BYTES) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    return STATUS_SUCCESS;
}

// Shared by the three closing operations. It hands the raw handle to HandleClose with the process
// id from the capture, and no reference is taken on the object first, as their rows have no handle
// types.
static NTSTATUS DispatchCloseHandle(PPYM_DISPATCH_CONTEXT Context)
{
    const PYM_CAPTURED_REQUEST* request = Context->Request;
    return HandleClose(request->ProcessId, RequestAs<PYM_REQUEST_HEADER>(request)->Handle);
}

// Indexed by opcode, so the rows must stand in the order of the opcode values. A count raised
// without a new row would leave a zeroed row at the end, whose Perform is NULL and would still be
// called.
static const PYM_OPERATION PymOperations[PYM_OP_COUNT] = {
    // PYM_OPCODE_OPEN_ALGORITHM_PROVIDER
    {sizeof(PYM_OP_OPEN_ALGORITHM_PROVIDER), sizeof(PYM_HANDLE), 0, 0, CheckOpenAlgorithmProvider,
        RequestOpenAlgorithmProvider},
    // PYM_OPCODE_CLOSE_ALGORITHM_PROVIDER: any handle closes, through its entry's own destructor
    {sizeof(PYM_OP_CLOSE_ALGORITHM_PROVIDER), 0, 0, 0, NULL, DispatchCloseHandle},
    // PYM_OPCODE_EXPORT_KEY
    {sizeof(PYM_OP_EXPORT_KEY), 0, PYM_KEY_HANDLE, 0, CheckExportKey, RequestExportKey},
    // PYM_OPCODE_DESTROY_KEY
    {sizeof(PYM_OP_DESTROY_KEY), 0, 0, 0, NULL, DispatchCloseHandle},
    // PYM_OPCODE_SIGN_HASH
    {sizeof(PYM_OP_SIGN_HASH), 0, PYM_KEY_HANDLE, offsetof(PYM_OP_SIGN_HASH, Flags), CheckSignHash,
        RequestSignHash},
    // PYM_OPCODE_VERIFY_SIGNATURE
    {sizeof(PYM_OP_VERIFY_SIGNATURE), 0, PYM_KEY_HANDLE, offsetof(PYM_OP_VERIFY_SIGNATURE, Flags),
        CheckVerifySignature, RequestVerifySignature},
    // PYM_OPCODE_GENERATE_KEY_PAIR
    {sizeof(PYM_OP_GENERATE_KEY_PAIR), sizeof(PYM_HANDLE), PYM_ALGORITHM_HANDLE, 0, NULL, RequestGenerateKeyPair},
    // PYM_OPCODE_FINALIZE_KEY_PAIR
    {sizeof(PYM_OP_FINALIZE_KEY_PAIR), 0, PYM_KEY_HANDLE, 0, NULL, RequestFinalizeKeyPair},
    // PYM_OPCODE_IMPORT_KEY_PAIR
    {sizeof(PYM_OP_IMPORT_KEY_PAIR), sizeof(PYM_HANDLE), PYM_ALGORITHM_HANDLE, 0, CheckImportKeyPair,
        RequestImportKeyPair},
    // PYM_OPCODE_GET_PROPERTY
    {sizeof(PYM_OP_GET_PROPERTY), 0, PYM_ALGORITHM_HANDLE | PYM_KEY_HANDLE | PYM_SECRET_HANDLE, 0, CheckGetProperty,
        RequestGetProperty},
    // PYM_OPCODE_SET_PROPERTY: a secret takes no property
    {sizeof(PYM_OP_SET_PROPERTY), 0, PYM_ALGORITHM_HANDLE | PYM_KEY_HANDLE, 0, CheckSetProperty, RequestSetProperty},
    // PYM_OPCODE_ENCRYPT
    {sizeof(PYM_OP_ENCRYPT), 0, PYM_KEY_HANDLE, offsetof(PYM_OP_ENCRYPT, Flags), CheckCrypt, RequestEncrypt},
    // PYM_OPCODE_DECRYPT
    {sizeof(PYM_OP_DECRYPT), 0, PYM_KEY_HANDLE, offsetof(PYM_OP_DECRYPT, Flags), CheckCrypt, RequestDecrypt},
    // PYM_OPCODE_SECRET_AGREEMENT: the reply area up to the raw secret and one byte of it; the
    // public key at offset 20 is a key too
    {offsetof(PYM_OP_SECRET_AGREEMENT, Secret) + 1, sizeof(PYM_AGREEMENT_REPLY), PYM_KEY_HANDLE, 0, NULL,
        RequestSecretAgreement},
    // PYM_OPCODE_DERIVE_KEY
    {sizeof(PYM_OP_DERIVE_KEY), 0, PYM_SECRET_HANDLE, 0, CheckDeriveKey, RequestDeriveKey},
    // PYM_OPCODE_DESTROY_SECRET
    {sizeof(PYM_OP_DESTROY_SECRET), 0, 0, 0, NULL, DispatchCloseHandle},
};

// The sizes are part of the protocol with user mode and also serve as the table's minimum sizes; a
// changed field or packing stops the build here.
static_assert(sizeof(PYM_OP_OPEN_ALGORITHM_PROVIDER) == 0x90 && sizeof(PYM_OP_EXPORT_KEY) == 0xA0);
static_assert(sizeof(PYM_OP_SIGN_HASH) == 0x29 && sizeof(PYM_OP_VERIFY_SIGNATURE) == 0x2D);
static_assert(sizeof(PYM_OP_IMPORT_KEY_PAIR) == 0x9D && sizeof(PYM_OP_SET_PROPERTY) == 0x21D);
// The agreement record's secret starts at offset 48, so its minimum of 49 covers the first secret
// byte.
static_assert(offsetof(PYM_OP_SECRET_AGREEMENT, Secret) + 1 == 49 && sizeof(PYM_OP_DERIVE_KEY) == 0x29);

// Works on a bare copy that has not been through DispatchCngRequest, so it tests the opcode and
// the length itself. The outputs are written only once those tests pass.
BOOLEAN DispatchPaddingRecord(const UCHAR* Copy, ULONG CopyLength, PULONG64 Address, PULONG Length)
{
    const PYM_REQUEST_HEADER* header = (const PYM_REQUEST_HEADER*)Copy;
    // The opcode is tested before it indexes the table. The length must reach up to cbHash, which
    // covers the padding address and size read below.
    if (header->Opcode >= (ULONG)PYM_OP_COUNT || PymOperations[header->Opcode].FlagsOffset == 0 ||
        CopyLength < offsetof(PYM_OP_SIGN_HASH, cbHash)) {
        return FALSE;
    }
    // Every operation with a padding record keeps its address and size at the same place.
    static_assert(offsetof(PYM_OP_VERIFY_SIGNATURE, PaddingInfo) == offsetof(PYM_OP_SIGN_HASH, PaddingInfo));
    static_assert(offsetof(PYM_OP_ENCRYPT, cbPaddingInfo) == offsetof(PYM_OP_SIGN_HASH, cbPaddingInfo));
    const PYM_OP_SIGN_HASH* record = (const PYM_OP_SIGN_HASH*)Copy;
    *Address = record->PaddingInfo;
    *Length = record->cbPaddingInfo;
    // An address without a length, or a length without an address, counts as no record.
    return *Address != 0 && *Length != 0;
}

// Nothing is copied out of the record: the structure in Storage points at the name and label
// inside it, so Record and Storage must both outlive the use of *PaddingInfo.
NTSTATUS MapUserBuffer(PUCHAR Record, ULONG Length, ULONG Flags, PYM_PADDING_INFO* Storage, PVOID* PaddingInfo)
{
    *PaddingInfo = NULL;
    if (Record == NULL || Length == 0) {
        return STATUS_SUCCESS;
    }
    const PYM_PADDING_INFO_BLOB* blob = (const PYM_PADDING_INFO_BLOB*)Record;
    // The length test comes first because TotalSize and the other lengths are read from the blob.
    // Header, name and label must fit in TotalSize, and TotalSize in the bytes copied; the 64-bit
    // sum cannot wrap.
    if (Length < sizeof(PYM_PADDING_INFO_BLOB) || blob->TotalSize > Length ||
        sizeof(PYM_PADDING_INFO_BLOB) + (ULONG64)blob->cbName + blob->cbLabel > blob->TotalSize) {
        return STATUS_INVALID_PARAMETER;
    }
    PUCHAR name = Record + sizeof(PYM_PADDING_INFO_BLOB);
    if (blob->cbName > 0 && !IsTerminated(name, blob->cbName)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Without a name of its own the record's bytes are no name.
    PCWSTR algorithm = blob->cbName > 0 ? (PCWSTR)name : NULL;

    // The flags are compared as a whole value, so a padding flag combined with another bit falls
    // to the default and yields no structure.
    switch (Flags) {
    case BCRYPT_PAD_PKCS1:
    case BCRYPT_PAD_PKCS1_OPTIONAL_HASH_OID:
        Storage->Pkcs1.pszAlgId = algorithm;
        break;
    case BCRYPT_PAD_OAEP:
        Storage->Oaep.pszAlgId = algorithm;
        // The label follows all cbName bytes of the name; with cbName 0 it starts directly behind
        // the blob header.
        Storage->Oaep.pbLabel = name + blob->cbName;
        Storage->Oaep.cbLabel = blob->cbLabel;
        break;
    case BCRYPT_PAD_PSS:
        Storage->Pss.pszAlgId = algorithm;
        Storage->Pss.cbSalt = blob->cbSalt;
        break;
    default:
        return STATUS_SUCCESS;
    }
    *PaddingInfo = Storage;
    return STATUS_SUCCESS;
}

static NTSTATUS DispatchPaddingInfo(_Inout_ PPYM_DISPATCH_CONTEXT Context, _In_ ULONG FlagsOffset)
{
    const PYM_CAPTURED_REQUEST* request = Context->Request;
    // A record that was named but could not be captured fails the request here; otherwise the
    // operation would run as if no padding had been given.
    if (!NT_SUCCESS(request->PaddingStatus)) {
        return request->PaddingStatus;
    }
    ULONG flags;
    // The offset of the flags differs between operations, so they are fetched by the row's offset
    // and not through a record type.
    RtlCopyMemory(&flags, request->Copy + FlagsOffset, sizeof(flags));
    return MapUserBuffer(request->Padding, request->PaddingLength, flags, &Context->PaddingStorage,
        &Context->PaddingInfo);
}

// The object a handle names, only when its entry is of a type the operation takes: a handle
// of another type resolves to nothing, and the front answers as for no object.
static PVOID DispatchLookup(_In_ ULONG ProcessId, _In_ PYM_HANDLE Handle, _In_ ULONG Types,
    _Out_ PPYM_HANDLE_REFERENCE Reference)
{
    PVOID object = HandleLookup(ProcessId, Handle, Reference);
    // The type is known only once the lookup has taken its reference, so a mismatch has to give
    // that reference back before reporting no object.
    if (object != NULL && (Types & PYM_TYPE(Reference->Type)) == 0) {
        HandleRelease(Reference);
        return NULL;
    }
    return object;
}

NTSTATUS DispatchCngRequest(PPYM_CAPTURED_REQUEST Request, PULONG_PTR BytesReturned)
{
    PAGED_CODE();

    *BytesReturned = 0;
    // Size is the caller's own claim. It is held to the real input length and to the protocol's
    // limit before any check uses it as a bound.
    if (Request->Size > Request->InputLength || Request->Size > PYM_MAX_REQUEST_BYTES) {
        return STATUS_INVALID_PARAMETER;
    }
    const PYM_REQUEST_HEADER* header = RequestAs<PYM_REQUEST_HEADER>(Request);
    // Read as signed, an opcode of 0xFFFFFFFF becomes -1 and is caught by the lower bound.
    LONG opcode = (LONG)header->Opcode;
    if (opcode < 0 || opcode >= PYM_OP_COUNT) {
        return STATUS_NOT_SUPPORTED;
    }
    const PYM_OPERATION* operation = &PymOperations[opcode];
    if (Request->Size < operation->MinimumSize ||
        (operation->MinimumOutput > 0 && (Request->Output == NULL || Request->OutputLength < operation->MinimumOutput))) {
        return STATUS_INVALID_PARAMETER;
    }
    // The checks that follow compare offsets with Size but read from Copy, so the copy must be at
    // least as long as Size.
    NT_ASSERT(Request->CopyLength >= Request->Size);

    // Checks and padding come before the lookups, so their early returns have no reference to
    // release.
    NTSTATUS status = operation->Check != NULL ? operation->Check(Request) : STATUS_SUCCESS;
    if (!NT_SUCCESS(status)) {
        return status;
    }

    PYM_DISPATCH_CONTEXT context = {};
    context.Request = Request;
    if (operation->FlagsOffset != 0) {
        status = DispatchPaddingInfo(&context, operation->FlagsOffset);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }

    // Both references start zeroed because both are released below for every operation, including
    // those that look up no handle.
    PYM_HANDLE_REFERENCE object = {};
    PYM_HANDLE_REFERENCE publicKey = {};
    if (operation->HandleTypes != 0) {
        context.Object = DispatchLookup(Request->ProcessId, header->Handle, operation->HandleTypes, &object);
        context.ObjectType = (PYM_HANDLE_TYPE)object.Type;
    }
    if (opcode == PYM_OPCODE_SECRET_AGREEMENT) {
        context.PublicKey = DispatchLookup(Request->ProcessId,
            RequestAs<PYM_OP_SECRET_AGREEMENT>(Request)->PublicKey, PYM_KEY_HANDLE, &publicKey);
    }

    // The references are held across this call, so the objects cannot go away while the routine
    // uses them, even if another thread closes the handle.
    status = operation->Perform(&context);

    HandleRelease(&publicKey);
    HandleRelease(&object);
    *BytesReturned = context.BytesReturned;
    return status;
}
