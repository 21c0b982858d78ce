// The kernel hash provider: algorithm objects with a software handle in "Microsoft Primitive
// Provider", hash objects whose message goes to an accelerator session in whole blocks, the
// bytes short of a block kept in the object until more data or the finish comes.
#include "hash.h"

#include "cryptoutil.h"
#include "eccblob.h"
#include "pymprov.h"
#include "symoffload.h"

#include <pymtrace.h>

#include <wincrt.h>

// Each entry point first sorts the handle it was given: an algorithm object, an accelerator hash
// object, or neither, in which case the call is passed on to CNG. Opening fills an algorithm
// object from the row table and opens its software twin. Creating a hash binds a session and a
// request record to one accelerator instance and its generation, and later submissions validate
// that pair again. Data and finish calls snapshot the hash state before submitting and roll it
// back on failure. Destroy a hash to give back its session and request record; the object buffer
// stays the caller's.
DEFINE_TRACE_MESSAGE_GUID(PymTraceProvider, 0x8d2f4a63, 0x1e7b, 0x4c05, 0xa9, 0x36, 0x5b, 0xc0, 0x7e, 0x21, 0xf4, 0x88);

// Trace messages of this file.
#define TRACE_SOFTWARE_CLOSE_FAILED 1 // status
#define TRACE_SESSION_INIT_FAILED 2   // status

namespace {

// One supported algorithm. Digest and Block are in bytes; opening copies them, with the name and
// accelerator id, into the algorithm's descriptor, so later calls rarely need the row.
struct PymHashRow {
    PCWSTR Name;
    ULONG Digest;
    ULONG Block;
    ULONG AccelHashId;
    ULONG Kind;
};

// Searched in this order; names match exactly.
const PymHashRow PymHashRows[] = {
    {BCRYPT_SHA256_ALGORITHM, 32, 64, ACCEL_SYM_HASH_SHA256, PymHashSha256},
    {BCRYPT_SHA1_ALGORITHM, 20, 64, ACCEL_SYM_HASH_SHA1, PymHashSha1},
    {BCRYPT_SHA384_ALGORITHM, 48, 128, ACCEL_SYM_HASH_SHA384, PymHashSha384},
    {BCRYPT_SHA512_ALGORITHM, 64, 128, ACCEL_SYM_HASH_SHA512, PymHashSha512},
    {BCRYPT_MD5_ALGORITHM, 16, 64, ACCEL_SYM_HASH_MD5, PymHashMd5},
};

const PymHashRow* FindRow(PCWSTR Name)
{
    for (const PymHashRow& row : PymHashRows) {
        if (wcscmp(row.Name, Name) == 0) {
            return &row;
        }
    }
    return NULL;
}

// Does not return NULL for an opened algorithm, because the descriptor's name was copied from a
// row of this same table. CreateAcceleratorHash relies on that and uses the result unchecked.
const PymHashRow* RowOf(const PYM_HASH_ALG_OBJECT* Algorithm)
{
    return FindRow(Algorithm->Descriptor.Name);
}

// Returns NULL for a NULL handle or a foreign magic. Both object kinds keep their magic at byte 4,
// so the same handle can be put to this test and then to AsHash.
PPYM_HASH_ALG_OBJECT AsAlgorithm(PVOID Handle)
{
    // The magic is read as bytes: a hash object handed here instead may lie at any alignment.
    ULONG magic = 0;
    if (Handle != NULL) {
        RtlCopyMemory(&magic, (PUCHAR)Handle + offsetof(PYM_HASH_ALG_OBJECT, Descriptor.Magic), sizeof(magic));
    }
    return magic == PYM_HASH_ALG_MAGIC ? (PPYM_HASH_ALG_OBJECT)Handle : NULL;
}

// The object type is packed, so these fields can be read at any alignment. A NULL result for a
// non-NULL handle is taken by the callers to mean a software hash.
PPYM_HASH_OBJECT AsHash(PVOID Handle)
{
    PPYM_HASH_OBJECT hash = (PPYM_HASH_OBJECT)Handle;
    return hash != NULL && hash->Magic == PYM_HASH_OBJ_MAGIC ? hash : NULL;
}

VOID FreeRequest(PACCEL_SYM_OP_DATA Request)
{
    if (Request != NULL) {
        // The whole block is wiped, not just the record at its start, before the lookaside list
        // can hand it to another request.
        RtlSecureZeroMemory(Request, PYM_SMALL_BLOCK_SIZE);
        ExFreeToLookasideListEx(&PymDeviceExtension->SmallList, Request);
    }
}

PACCEL_SYM_OP_DATA TakeRequest(VOID)
{
    PACCEL_SYM_OP_DATA request =
        PymDeviceExtension != NULL ? (PACCEL_SYM_OP_DATA)ExAllocateFromLookasideListEx(&PymDeviceExtension->SmallList)
                                   : NULL;
    if (request != NULL) {
        // A lookaside block may be a recycled one, so it is cleared here rather than by each
        // caller.
        RtlZeroMemory(request, PYM_SMALL_BLOCK_SIZE);
    }
    return request;
}

// The accelerator side of a new hash object: a request record, a session on a selected
// instance. Anything taken goes back on failure.
NTSTATUS CreateAcceleratorHash(PPYM_HASH_ALG_OBJECT Algorithm, PPYM_HASH_OBJECT Hash, ULONG Flags)
{
    const PymHashRow* row = RowOf(Algorithm);
    // The caller's buffer may hold anything. CreateHash has already checked that it has at least
    // PYM_HASH_OBJECT_LENGTH bytes.
    RtlZeroMemory(Hash, sizeof(*Hash));
    Hash->ObjectLength = PYM_HASH_OBJECT_LENGTH;
    Hash->Magic = PYM_HASH_OBJ_MAGIC;
    Hash->DigestLength = row->Digest;
    Hash->HashKind = row->Kind;
    Hash->Algorithm = Algorithm;
    Hash->Reusable = (Flags & BCRYPT_HASH_REUSABLE_FLAG) != 0 || Algorithm->Reusable;
    Hash->Request = TakeRequest();
    if (Hash->Request == NULL) {
        RtlZeroMemory(Hash, sizeof(*Hash));
        return STATUS_NO_MEMORY;
    }
    PACCEL_SYM_SESSION_SETUP setup = &Algorithm->Setup;
    // Stays at failure when no instance can be selected, so the cleanup below runs in that case
    // too.
    INT status = ACCEL_STATUS_FAIL;
    PVOID memory = NULL;
    PACCEL_INSTANCE_RECORD instance = SymmetricSelectInstance();
    if (instance != NULL) {
        // The algorithm object is shared by threads creating hashes, so another thread may replace
        // this pair at any time. The hash therefore takes its own instance and generation from the
        // local variable below, not from here.
        WritePointerRelease((PVOID volatile*)&Algorithm->Instance, instance);
        WriteRelease((LONG volatile*)&Algorithm->Generation, (LONG)instance->Generation);
        memory = SymmetricSessionAllocate(instance, &status);
        if (memory != NULL) {
            status = AcceleratorSymInitSession(instance, NULL, setup, memory);
        } else if (status == ACCEL_STATUS_SUCCESS) {
            // The allocator can report success and still give no memory; without this change the
            // function would go on with a NULL session.
            status = ACCEL_STATUS_NO_MEMORY;
        }
        Hash->Instance = instance;
        Hash->Generation = instance->Generation;
        // Ends the use that began with selecting the instance. From here on the hash keeps just
        // the pointer and generation, which must be validated before each new use.
        AcceleratorEndInstanceUse(instance);
    }
    if (status != ACCEL_STATUS_SUCCESS) {
        TraceMessageId(TRACE_SESSION_INIT_FAILED, status);
        SymmetricSessionFree(memory);
        FreeRequest(Hash->Request);
        // Clears the magic as well, so the buffer no longer passes for an accelerator hash. That
        // matters when HashCreateHash goes on to build a software hash in the same buffer.
        RtlZeroMemory(Hash, sizeof(*Hash));
        return instance == NULL ? STATUS_UNSUCCESSFUL : AcceleratorStatusToNtStatus(status);
    }
    // The request record now carries the session memory; HashDestroyHash frees both.
    Hash->Request->Session = memory;
    // Marks that no part of a message has been submitted. HashFinishHash compares this field with
    // PARTIAL to tell whether a message was begun.
    Hash->Request->PacketType = ACCEL_SYM_PACKET_NONE;
    // The digest is delivered into the hash object itself, so this address is tied to the object's
    // buffer. A copy of the object needs its own value, as HashDuplicateHash sets.
    Hash->Request->Tag = Hash->Digest;
    Hash->SessionReady = TRUE;
    return STATUS_SUCCESS;
}

// One packet on the hash object's own instance.
INT Submit(PPYM_HASH_OBJECT Hash, LONG Type, PUCHAR Data, ULONG Length)
{
    // A successful validation must be paired with AcceleratorEndInstanceUse, as is done below once
    // the packet has been processed.
    PACCEL_INSTANCE_RECORD instance = AcceleratorValidateInstanceGeneration(Hash->Instance, Hash->Generation);
    if (instance == NULL) {
        return ACCEL_STATUS_FAIL; // the session went with its instance
    }
    // The type stays in the record after the call and is the memory of whether a message is under
    // way. A failed call gets the earlier type back through ReturnHashState.
    Hash->Request->PacketType = Type;
    Hash->Request->HashOffset = 0;
    Hash->Request->HashLength = Length;
    Hash->Request->Tag = Hash->Digest;
    INT status = HashOffloadData(instance, Hash->Request, Data);
    AcceleratorEndInstanceUse(instance);
    return status;
}

// From the digest length, so that the object does not depend on its algorithm object.
ULONG BlockOf(PPYM_HASH_OBJECT Hash)
{
    // Digests of 48 and 64 bytes (SHA384, SHA512) go with 128-byte blocks; those of 16, 20 and 32
    // bytes go with 64. A new row that breaks this pattern needs a change here, since the row's
    // Block is not consulted.
    return Hash->DigestLength >= 48 ? 128 : 64;
}

// Where a duplicate's working area lies: the first address at or after byte 8 whose physical
// address is a multiple of 64.
PUCHAR WorkingArea(PUCHAR Session)
{
    ULONG64 physical = (ULONG64)MmGetPhysicalAddress(Session + 8).QuadPart;
    // The outer remainder turns a distance of 64 into 0. If Session + 8 has a physical address of
    // 8 modulo 64, 56 is added and the area starts at Session + 64; if it is already a multiple,
    // nothing is added.
    return Session + 8 + (ULONG)((64 - physical % 64) % 64);
}

// A hash object as it was before a call's submissions: the object, its request record and a
// copy of its session's memory, where the device keeps the message's state. A submission may
// fail after the device wrote, so the whole of it goes back when any submission of the call fails.
struct HashSavedState {
    PYM_HASH_OBJECT Object;
    ACCEL_SYM_OP_DATA Request;
    // Pool memory of SymmetricSessionSize() bytes, owned by this state from a successful
    // SaveHashState until ReturnHashState frees it.
    PUCHAR Memory;
};

// On FALSE nothing was changed and there is nothing to return. After TRUE the caller must call
// ReturnHashState exactly once, on success as well as failure, or the pool copy leaks.
BOOLEAN SaveHashState(PPYM_HASH_OBJECT Hash, HashSavedState* State)
{
    ULONG size = SymmetricSessionSize();
    State->Memory = (PUCHAR)PoolAllocateZeroed(size, NonPagedPoolNx);
    if (State->Memory == NULL) {
        return FALSE;
    }
    RtlCopyMemory(&State->Object, Hash, sizeof(State->Object));
    RtlCopyMemory(&State->Request, Hash->Request, sizeof(State->Request));
    RtlCopyMemory(State->Memory, Hash->Request->Session, size);
    return TRUE;
}

// Puts the saved state back after a failed submission, then wipes the copy: it holds message
// bytes and perhaps a digest.
VOID ReturnHashState(PPYM_HASH_OBJECT Hash, HashSavedState* State, INT Status)
{
    if (Status != ACCEL_STATUS_SUCCESS) {
        // The session and the record go back first because both are reached through the live
        // object, which is overwritten last.
        RtlCopyMemory(Hash->Request->Session, State->Memory, SymmetricSessionSize());
        RtlCopyMemory(Hash->Request, &State->Request, sizeof(State->Request));
        RtlCopyMemory(Hash, &State->Object, sizeof(State->Object));
    }
    PoolWipeAndFree(State->Memory);
    RtlSecureZeroMemory(State, sizeof(*State));
}

} // namespace

BOOLEAN HashUseSoftware(PPYM_HASH_ALG_OBJECT Algorithm)
{
    // Accelerator submissions are limited to APC_LEVEL, so a caller at DISPATCH_LEVEL, or one that
    // announced at open that it may be there, is served by the software provider.
    return KeGetCurrentIrql() >= DISPATCH_LEVEL || Algorithm->Dispatch != 0;
}

NTSTATUS HashOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* Algorithm, LPCWSTR Name, ULONG Flags)
{
    if (Algorithm == NULL || Name == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    const PymHashRow* row = FindRow(Name);
    // Keyed hashing is refused at open, so no HMAC algorithm object ever reaches HashCreateHash.
    if (row == NULL || (Flags & BCRYPT_ALG_HANDLE_HMAC_FLAG) != 0) {
        return STATUS_NOT_SUPPORTED;
    }
    PPYM_HASH_ALG_OBJECT object = (PPYM_HASH_ALG_OBJECT)ScratchAllocate();
    if (object == NULL) {
        return STATUS_NO_MEMORY;
    }
    RtlZeroMemory(object, sizeof(*object));
    object->Descriptor.Size = sizeof(PYM_HASH_ALGORITHM);
    object->Descriptor.Magic = PYM_HASH_ALG_MAGIC;
    object->Descriptor.DigestLength = row->Digest;
    object->Descriptor.ObjectLength = PYM_HASH_OBJECT_LENGTH;
    // The count includes the terminator: SHA256 has six characters, so 14 bytes are copied.
    RtlCopyMemory(object->Descriptor.Name, row->Name, (wcslen(row->Name) + 1) * sizeof(WCHAR));
    object->Descriptor.BlockLength = row->Block;
    object->Descriptor.AccelHashId = row->AccelHashId;
    // Made once: hash objects of the algorithm are created on several threads at once.
    object->Setup.One = 1;
    object->Setup.Kind = ACCEL_SYM_KIND_HASH;
    object->Setup.AuthId = row->AccelHashId;
    object->Setup.AuthMode = ACCEL_SYM_AUTH_MODE_PLAIN;
    object->Setup.TagLength = row->Digest;
    object->Dispatch = Flags & BCRYPT_PROV_DISPATCH;
    object->Reusable = (Flags & BCRYPT_HASH_REUSABLE_FLAG) != 0;
    // The software handle serves callers at DISPATCH_LEVEL too; reuse is asked for per hash.
    NTSTATUS status = BCryptOpenAlgorithmProvider(&object->Software, Name, MS_PRIMITIVE_PROVIDER,
        (Flags & ~BCRYPT_HASH_REUSABLE_FLAG) | BCRYPT_PROV_DISPATCH);
    if (!NT_SUCCESS(status)) {
        // The caller's handle is written only after everything succeeded, so a failure leaves it
        // untouched.
        ScratchFree((PUCHAR)object, sizeof(*object));
        return status;
    }
    *Algorithm = object;
    return STATUS_SUCCESS;
}

NTSTATUS HashCloseAlgorithmProvider(BCRYPT_ALG_HANDLE Algorithm, ULONG Flags)
{
    UNREFERENCED_PARAMETER(Flags);
    if (Algorithm == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    PPYM_HASH_ALG_OBJECT object = AsAlgorithm(Algorithm);
    if (object == NULL) {
        return STATUS_INVALID_HANDLE;
    }
    // A failure here is traced but not returned: the object is freed regardless, so the caller
    // must not close it again. Hash objects keep a pointer to their algorithm that HashGetProperty
    // follows, so close the algorithm after their last property query.
    NTSTATUS status = BCryptCloseAlgorithmProvider(object->Software, 0);
    if (!NT_SUCCESS(status)) {
        TraceMessageId(TRACE_SOFTWARE_CLOSE_FAILED, status);
    }
    ScratchFree((PUCHAR)object, sizeof(*object));
    return STATUS_SUCCESS;
}

NTSTATUS HashCreateHash(BCRYPT_ALG_HANDLE Algorithm, BCRYPT_HASH_HANDLE* Hash, PUCHAR Object, ULONG ObjectSize,
    PUCHAR Secret, ULONG SecretLength, ULONG Flags)
{
    PPYM_HASH_ALG_OBJECT algorithm = AsAlgorithm(Algorithm);
    if (algorithm == NULL) {
        return STATUS_INVALID_HANDLE;
    }
    if (Hash == NULL || Object == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // The size is checked before either path is chosen, so the accelerator object always fits and
    // a failover uses the same buffer.
    if (ObjectSize < algorithm->Descriptor.ObjectLength || ObjectSize < PYM_HASH_OBJECT_LENGTH) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (!HashUseSoftware(algorithm)) {
        NTSTATUS status = CreateAcceleratorHash(algorithm, (PPYM_HASH_OBJECT)Object, Flags);
        // With SoftwareFailOver set, any accelerator failure falls through to the software
        // provider; without it the failure is the caller's answer. On success the handle is the
        // address of the caller's buffer, which must stay in place until the hash is destroyed.
        if (NT_SUCCESS(status) || !PymDriverConfig.SoftwareFailOver) {
            if (NT_SUCCESS(status)) {
                *Hash = Object;
            }
            return status;
        }
    }
    // The reuse flag was held back when the software handle was opened, so an algorithm opened as
    // reusable has it added for each hash here.
    return BCryptCreateHash(algorithm->Software, Hash, Object, ObjectSize, Secret, SecretLength,
        Flags | (algorithm->Reusable ? BCRYPT_HASH_REUSABLE_FLAG : 0));
}

NTSTATUS HashHashData(BCRYPT_HASH_HANDLE Hash, PUCHAR Input, ULONG Length, ULONG Flags)
{
    // An algorithm handle must be caught before the AsHash test, or it would be taken for a
    // software hash and passed to CNG.
    if (Hash == NULL || AsAlgorithm(Hash) != NULL) {
        return STATUS_INVALID_HANDLE;
    }
    PPYM_HASH_OBJECT hash = AsHash(Hash);
    if (hash == NULL) {
        return BCryptHashData(Hash, Input, Length, Flags);
    }
    if (Input == NULL || !hash->SessionReady) {
        return STATUS_INVALID_PARAMETER;
    }
    // The pending bytes are made a block with the input's first bytes, then the input's whole
    // blocks follow as they lie, and what is left waits for more.
    ULONG block = BlockOf(hash);
    // PendingLength is below block between calls, so fill is at least 1. With nothing pending it
    // equals block, and shorter input is just stored without reaching the device.
    ULONG fill = block - hash->PendingLength;
    if (Length < fill) {
        RtlCopyMemory(hash->Pending + hash->PendingLength, Input, Length);
        hash->PendingLength += Length;
        return STATUS_SUCCESS;
    }
    ULONG used = hash->PendingLength != 0 ? fill : 0;
    // The subtraction cannot wrap, since Length is at least fill here. With 64-byte blocks, 10
    // bytes pending and 200 of input, fill and used are 54, whole is 146 / 64 * 64 = 128, and 18
    // bytes are left over.
    ULONG whole = (Length - used) / block * block;
    HashSavedState saved;
    // One snapshot covers both submissions below. If the second fails, the block sent by the first
    // is undone too, so the message stands as it did before the call and none of this input counts
    // as hashed.
    if (!SaveHashState(hash, &saved)) {
        return STATUS_NO_MEMORY;
    }
    INT status = ACCEL_STATUS_SUCCESS;
    if (used != 0) {
        // PendingLength is left alone until the submissions succeed; on failure the snapshot
        // restores these bytes.
        RtlCopyMemory(hash->Pending + hash->PendingLength, Input, fill);
        status = Submit(hash, ACCEL_SYM_PACKET_PARTIAL, hash->Pending, block);
    }
    if (status == ACCEL_STATUS_SUCCESS && whole != 0) {
        status = Submit(hash, ACCEL_SYM_PACKET_PARTIAL, Input + used, whole);
    }
    ReturnHashState(hash, &saved, status);
    if (status != ACCEL_STATUS_SUCCESS) {
        return AcceleratorStatusToNtStatus(status);
    }
    used += whole;
    // The remainder is shorter than a block, which restores the bound on PendingLength and keeps
    // the copy within Pending.
    RtlCopyMemory(hash->Pending, Input + used, Length - used);
    hash->PendingLength = Length - used;
    return STATUS_SUCCESS;
}

NTSTATUS HashFinishHash(BCRYPT_HASH_HANDLE Hash, PUCHAR Output, ULONG Size, ULONG Flags)
{
    if (Output == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Hash == NULL || AsAlgorithm(Hash) != NULL) {
        return STATUS_INVALID_HANDLE;
    }
    PPYM_HASH_OBJECT hash = AsHash(Hash);
    if (hash == NULL) {
        return BCryptFinishHash(Hash, Output, Size, Flags);
    }
    if (Size < hash->DigestLength || !hash->SessionReady) {
        return STATUS_INVALID_PARAMETER;
    }
    // A message of no partial yet is whole; the last part carries the pending bytes, if any.
    BOOLEAN started = hash->Request->PacketType == ACCEL_SYM_PACKET_PARTIAL;
    // With 64-byte blocks, a 10-byte message is still pending and goes as WHOLE. A 64-byte message
    // already went as PARTIAL, so a LAST without data closes it. An empty message is also a LAST
    // without data, the one packet type HashOffloadData accepts with NULL.
    LONG type = started || hash->PendingLength == 0 ? ACCEL_SYM_PACKET_LAST : ACCEL_SYM_PACKET_WHOLE;
    HashSavedState saved;
    if (!SaveHashState(hash, &saved)) {
        return STATUS_NO_MEMORY;
    }
    INT status = Submit(hash, type, hash->PendingLength != 0 ? hash->Pending : NULL, hash->PendingLength);
    // On failure the earlier packet type and pending bytes come back, so the message is still
    // unfinished rather than half closed.
    ReturnHashState(hash, &saved, status);
    if (status != ACCEL_STATUS_SUCCESS) {
        return AcceleratorStatusToNtStatus(status);
    }
    // Done only after success. With nothing pending and the packet type no longer PARTIAL, the
    // object's bookkeeping is back to that of a message not yet begun.
    RtlSecureZeroMemory(hash->Pending, sizeof(hash->Pending));
    hash->PendingLength = 0;
    // The device wrote the digest into the object; the caller gets DigestLength bytes even if Size
    // is larger, and the object's copy is then wiped.
    RtlCopyMemory(Output, hash->Digest, hash->DigestLength);
    RtlSecureZeroMemory(hash->Digest, sizeof(hash->Digest));
    return STATUS_SUCCESS;
}

NTSTATUS HashDuplicateHash(BCRYPT_HASH_HANDLE Hash, BCRYPT_HASH_HANDLE* NewHash, PUCHAR Object, ULONG ObjectSize,
    ULONG Flags)
{
    if (Hash == NULL || AsAlgorithm(Hash) != NULL) {
        return STATUS_INVALID_HANDLE;
    }
    PPYM_HASH_OBJECT hash = AsHash(Hash);
    if (hash == NULL) {
        return BCryptDuplicateHash(Hash, NewHash, Object, ObjectSize, Flags);
    }
    if (NewHash == NULL || Object == NULL || !hash->SessionReady) {
        return STATUS_INVALID_PARAMETER;
    }
    if (ObjectSize < hash->ObjectLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // The copy gets its own request record and session memory, so either hash can be continued or
    // destroyed without touching the other.
    PACCEL_SYM_OP_DATA request = TakeRequest();
    if (request == NULL) {
        return STATUS_NO_MEMORY;
    }
    PUCHAR oldSession = (PUCHAR)hash->Request->Session;
    INT sized;
    PUCHAR session = (PUCHAR)SymmetricSessionAllocate(hash->Instance, &sized);
    if (session == NULL) {
        FreeRequest(request);
        return STATUS_UNSUCCESSFUL;
    }
    // The working areas may lie at different offsets of the two memories: the area is copied
    // from where the old one is to where the new one is.
    ULONG size = SymmetricSessionSize();
    // Brings over everything outside the working area. The first pointer of the copy still refers
    // to the old memory until it is replaced below.
    RtlCopyMemory(session, oldSession, size);
    // The first pointer-sized field of a session holds the address of its working area.
    PUCHAR oldArea = *(PUCHAR*)oldSession;
    PUCHAR area = WorkingArea(session);
    // The larger of the two offsets bounds the copy so that neither the read nor the write passes
    // the end of its memory. With the old area at 64 and the new one at 24, size - 64 bytes are
    // moved.
    ULONG offset = (ULONG)(oldArea - oldSession) > (ULONG)(area - session) ? (ULONG)(oldArea - oldSession)
                                                                          : (ULONG)(area - session);
    RtlMoveMemory(area, oldArea, size - offset);
    *(PUCHAR*)session = area;
    PPYM_HASH_OBJECT copy = (PPYM_HASH_OBJECT)Object;
    // Carries over the pending bytes, digest length, instance and generation. The copied Request
    // still points at the original's record until it is replaced, and leaving it would make two
    // objects free the same record.
    RtlMoveMemory(copy, hash, sizeof(*copy));
    RtlCopyMemory(request, hash->Request, sizeof(ACCEL_SYM_OP_DATA));
    request->Session = session;
    // Without this the copy's record would name the original object's digest buffer.
    request->Tag = copy->Digest;
    copy->Request = request;
    *NewHash = copy;
    return STATUS_SUCCESS;
}

NTSTATUS HashDestroyHash(BCRYPT_HASH_HANDLE Hash)
{
    if (Hash == NULL || AsAlgorithm(Hash) != NULL) {
        return STATUS_INVALID_HANDLE;
    }
    PPYM_HASH_OBJECT hash = AsHash(Hash);
    if (hash == NULL) {
        return BCryptDestroyHash(Hash);
    }
    INT status = ACCEL_STATUS_SUCCESS;
    // Read before the request record is wiped and returned.
    PVOID session = hash->Request->Session;
    // A session whose instance is gone went with it.
    PACCEL_INSTANCE_RECORD instance = AcceleratorValidateInstanceGeneration(hash->Instance, hash->Generation);
    // When validation fails there is no device session left to remove and the status stays at
    // success, but the host memory and the record are still released.
    if (instance != NULL) {
        status = AcceleratorSymRemoveSession(instance, session);
        AcceleratorEndInstanceUse(instance);
    }
    SymmetricSessionFree(session);
    FreeRequest(hash->Request);
    // Clears the magic along with any message bytes. The buffer itself belongs to the caller and
    // is not freed.
    RtlSecureZeroMemory(hash, hash->ObjectLength);
    return AcceleratorStatusToNtStatus(status);
}

NTSTATUS HashGetProperty(BCRYPT_HANDLE Object, LPCWSTR Property, PUCHAR Output, ULONG Size, ULONG* Result,
    ULONG Flags)
{
    if (Object == NULL) {
        return STATUS_INVALID_HANDLE;
    }
    PPYM_HASH_ALG_OBJECT algorithm = AsAlgorithm(Object);
    PPYM_HASH_OBJECT hash = algorithm == NULL ? AsHash(Object) : NULL;
    // A handle with neither magic is taken for a software object, and CNG answers for it.
    if (algorithm == NULL && hash == NULL) {
        return BCryptGetProperty(Object, Property, Output, Size, Result, Flags);
    }
    if (Result == NULL || Property == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (hash != NULL) {
        // A hash object answers from its algorithm's descriptor, so that algorithm must still be
        // open.
        algorithm = hash->Algorithm;
    }
    // The software handle asked here is the algorithm's, even when the query came with a hash
    // object.
    if (HashUseSoftware(algorithm)) {
        return BCryptGetProperty(algorithm->Software, Property, Output, Size, Result, Flags);
    }
    const PYM_HASH_ALGORITHM& descriptor = algorithm->Descriptor;
    if (wcscmp(Property, BCRYPT_ALGORITHM_NAME) == 0) {
        // In bytes with the terminator, so 14 for SHA384.
        ULONG length = (ULONG)(wcslen(descriptor.Name) + 1) * sizeof(WCHAR);
        return EccCopyProperty(descriptor.Name, length, Output, Size, Result);
    }
    if (wcscmp(Property, BCRYPT_HASH_LENGTH) == 0) {
        return EccCopyProperty(&descriptor.DigestLength, sizeof(ULONG), Output, Size, Result);
    }
    // This and the two properties after it are answered for algorithm handles only; asked of an
    // accelerator hash object they end in STATUS_NOT_SUPPORTED.
    if (hash == NULL && wcscmp(Property, BCRYPT_OBJECT_LENGTH) == 0) {
        return EccCopyProperty(&descriptor.ObjectLength, sizeof(ULONG), Output, Size, Result);
    }
    if (hash == NULL && wcscmp(Property, BCRYPT_HASH_BLOCK_LENGTH) == 0) {
        return EccCopyProperty(&descriptor.BlockLength, sizeof(ULONG), Output, Size, Result);
    }
    if (hash == NULL && wcscmp(Property, BCRYPT_IS_REUSABLE_HASH) == 0) {
        return EccCopyProperty(&algorithm->Reusable, sizeof(ULONG), Output, Size, Result);
    }
    return STATUS_NOT_SUPPORTED;
}

// No property can be set: dispatch use and reuse are fixed by the flags given at open, and reuse
// also by those given at creation.
NTSTATUS HashSetProperty(BCRYPT_HANDLE Object, LPCWSTR Property, PUCHAR Input, ULONG Size, ULONG Flags)
{
    UNREFERENCED_PARAMETER(Object);
    UNREFERENCED_PARAMETER(Property);
    UNREFERENCED_PARAMETER(Input);
    UNREFERENCED_PARAMETER(Size);
    UNREFERENCED_PARAMETER(Flags);
    return STATUS_NOT_IMPLEMENTED;
}

INT HashOffloadData(PACCEL_INSTANCE_RECORD Instance, PACCEL_SYM_OP_DATA Request, PUCHAR Data)
{
    // Missing data is accepted only for a LAST packet, which can close a message with no bytes
    // left.
    if (Request == NULL || (Data == NULL && Request->PacketType != ACCEL_SYM_PACKET_LAST)) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    // Without data the length passed is 0, whatever HashLength says, so a NULL pointer never goes
    // with a nonzero length.
    return SymmetricOffloadList(Instance, Request, Data, Data != NULL ? Request->HashLength : 0);
}

// Filled by position, so the order must follow BCRYPT_HASH_FUNCTION_TABLE. HashHashData and
// HashFinishHash have the same parameter types, so the compiler would not notice if they were
// swapped.
const BCRYPT_HASH_FUNCTION_TABLE PymHashFunctionTable = {
    BCRYPT_MAKE_INTERFACE_VERSION(1, 0),
    HashOpenAlgorithmProvider,
    HashGetProperty,
    HashSetProperty,
    HashCloseAlgorithmProvider,
    HashCreateHash,
    HashHashData,
    HashFinishHash,
    HashDuplicateHash,
    HashDestroyHash,
};
