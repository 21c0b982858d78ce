// AES encryption and decryption: each call routed to the accelerator or to the key's software
// twin, the accelerator sessions a key caches, PKCS #7 padding, and the CCM and GCM tags.
#include "aes.h"

#include "cryptoutil.h"
#include "pymprov.h"
#include "symoffload.h"

#include <pymtrace.h>

DEFINE_TRACE_MESSAGE_GUID(PymTraceProvider, 0x5b0e9d41, 0x7c26, 0x4a83, 0xb1, 0x5f, 0x28, 0xe6, 0x90, 0x4d, 0x3a, 0x17);

namespace {

// Guards the key's session slots while a session is looked at and referenced.
KSPIN_LOCK PymAesSessionLock;

BOOLEAN Authenticated(ULONG Mode)
{
    return Mode == AccelCipherCcm || Mode == AccelCipherGcm;
}

// ECB, CCM and GCM keep their session in the key; CBC and XTS make one per call.
BOOLEAN Cached(ULONG Mode)
{
    return Mode == AccelCipherEcb || Authenticated(Mode);
}

PPYM_AES_SESSION volatile* Slot(PPYM_AES_KEY_OBJECT Key, ULONG Direction)
{
    return Direction == ACCEL_SYM_ENCRYPT ? &Key->EncryptSession : &Key->DecryptSession;
}

// A session serves a call set up as it was.
BOOLEAN Serves(PPYM_AES_SESSION Session, ULONG Mode, const BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO* Information)
{
    if (Session->Mode != Mode) {
        return FALSE;
    }
    return !Authenticated(Mode) ||
           (Session->TagLength == Information->cbTag && Session->AadLength == Information->cbAuthData);
}

// The session in the slot, referenced, when it serves the call; one that does not is taken out
// of the slot and goes to Replaced, with the slot's reference.
PPYM_AES_SESSION TakeCached(PPYM_AES_SESSION volatile* Slot, ULONG Mode,
    const BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO* Information, PPYM_AES_SESSION* Replaced)
{
    PPYM_AES_SESSION session = NULL;
    *Replaced = NULL;
    KIRQL irql;
    KeAcquireSpinLock(&PymAesSessionLock, &irql);
    PPYM_AES_SESSION cached = *Slot;
    if (cached != NULL && Serves(cached, Mode, Information)) {
        InterlockedIncrement(&cached->References);
        session = cached;
    } else if (cached != NULL) {
        *Slot = NULL;
        *Replaced = cached;
    }
    KeReleaseSpinLock(&PymAesSessionLock, irql);
    return session;
}

// Takes Session out of the slot if it is still there; TRUE when the slot's reference came
// with it.
BOOLEAN Uncache(PPYM_AES_SESSION volatile* Slot, PPYM_AES_SESSION Session)
{
    KIRQL irql;
    KeAcquireSpinLock(&PymAesSessionLock, &irql);
    BOOLEAN taken = *Slot == Session;
    if (taken) {
        *Slot = NULL;
    }
    KeReleaseSpinLock(&PymAesSessionLock, irql);
    return taken;
}

// Installs Session in an empty slot (the slot takes a reference); otherwise the session there,
// referenced, when it serves the call, else none.
PPYM_AES_SESSION Install(PPYM_AES_SESSION volatile* Slot, PPYM_AES_SESSION Session, ULONG Mode,
    const BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO* Information)
{
    PPYM_AES_SESSION result = Session;
    KIRQL irql;
    KeAcquireSpinLock(&PymAesSessionLock, &irql);
    PPYM_AES_SESSION cached = *Slot;
    if (cached == NULL) {
        InterlockedIncrement(&Session->References);
        *Slot = Session;
    } else if (Serves(cached, Mode, Information)) {
        InterlockedIncrement(&cached->References);
        result = cached;
    }
    KeReleaseSpinLock(&PymAesSessionLock, irql);
    return result;
}

// A new session on Instance, with one reference: the caller's.
PPYM_AES_SESSION SetUpSession(PPYM_AES_KEY_OBJECT Key, ULONG Direction,
    const BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO* Information, PACCEL_INSTANCE_RECORD Instance)
{
    PPYM_AES_ALG_OBJECT algorithm = Key->Algorithm;
    ACCEL_SYM_SESSION_SETUP setup;
    RtlZeroMemory(&setup, sizeof(setup));
    INT sized;
    PVOID memory = SymmetricSessionAllocate(Instance, &sized);
    if (sized != ACCEL_STATUS_SUCCESS) {
        WriteRelease(&algorithm->LastStatus, sized);
        return NULL;
    }
    ULONG mode = Key->Mode;
    PPYM_AES_SESSION session = (PPYM_AES_SESSION)PoolAllocateZeroed(sizeof(PYM_AES_SESSION), NonPagedPoolNx);
    if (memory == NULL || session == NULL) {
        SymmetricSessionFree(memory);
        PoolFree(session);
        return NULL;
    }
    setup.One = 1;
    setup.Kind = Authenticated(mode) ? ACCEL_SYM_KIND_AUTHENTICATED_CIPHER : ACCEL_SYM_KIND_CIPHER;
    setup.CipherMode = mode;
    setup.KeyLength = Key->KeyLength;
    setup.Key = Key->Key;
    setup.Direction = Direction;
    if (Authenticated(mode)) {
        BOOLEAN encrypt = Direction == ACCEL_SYM_ENCRYPT;
        setup.AuthId = mode == AccelCipherCcm ? ACCEL_SYM_AUTH_CCM : ACCEL_SYM_AUTH_GCM;
        setup.AuthMode = 2;
        setup.TagLength = Information->cbTag;
        setup.AadLength = Information->cbAuthData;
        setup.Order = (mode == AccelCipherCcm) == encrypt ? 1 : 2;
        session->TagLength = Information->cbTag;
        session->AadLength = Information->cbAuthData;
    }
    INT status = AcceleratorSymInitSession(Instance, NULL, &setup, memory);
    WriteRelease(&algorithm->LastStatus, status);
    if (status != ACCEL_STATUS_SUCCESS) {
        SymmetricSessionFree(memory);
        PoolFree(session);
        return NULL;
    }
    session->References = 1;
    session->Generation = Instance->Generation;
    session->Instance = Instance;
    session->Memory = memory;
    session->Mode = mode;
    session->Direction = Direction;
    return session;
}

} // namespace

VOID AesReleaseSession(PPYM_AES_SESSION Session)
{
    if (InterlockedDecrement(&Session->References) != 0) {
        return;
    }
    // A session whose instance is gone went with it: nothing is left to remove.
    PACCEL_INSTANCE_RECORD instance = AcceleratorValidateInstanceGeneration(Session->Instance, Session->Generation);
    if (instance != NULL) {
        AcceleratorSymRemoveSession(instance, Session->Memory);
        AcceleratorEndInstanceUse(instance);
    }
    SymmetricSessionFree(Session->Memory);
    PoolWipeAndFree(Session);
}

VOID AesReleaseKeySessions(PPYM_AES_KEY_OBJECT Key)
{
    for (ULONG direction = ACCEL_SYM_ENCRYPT; direction <= ACCEL_SYM_DECRYPT; direction++) {
        PPYM_AES_SESSION session = (PPYM_AES_SESSION)InterlockedExchangePointer(
            (PVOID volatile*)Slot(Key, direction), NULL);
        if (session != NULL) {
            AesReleaseSession(session);
        }
    }
}

PPYM_AES_SESSION AesCreateSession(PPYM_AES_KEY_OBJECT Key, ULONG Direction,
    const BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO* Information, PACCEL_INSTANCE_RECORD* Instance)
{
    ULONG mode = Key->Mode;
    PPYM_AES_SESSION volatile* slot = Slot(Key, Direction);
    *Instance = NULL;
    if (PymDeviceExtension == NULL) {
        return NULL; // no session memory without the control device
    }
    if (Cached(mode)) {
        PPYM_AES_SESSION replaced;
        PPYM_AES_SESSION cached = TakeCached(slot, mode, Information, &replaced);
        if (replaced != NULL) {
            AesReleaseSession(replaced);
        }
        if (cached != NULL) {
            *Instance = AcceleratorValidateInstanceGeneration(cached->Instance, cached->Generation);
            if (*Instance != NULL) {
                return cached;
            }
            // Its instance is gone: the session is made anew.
            if (Uncache(slot, cached)) {
                AesReleaseSession(cached);
            }
            AesReleaseSession(cached);
        }
    }
    PACCEL_INSTANCE_RECORD instance = SymmetricSelectInstance();
    if (instance == NULL) {
        return NULL;
    }
    WritePointerRelease((PVOID volatile*)&Key->Algorithm->Instance, instance);
    PPYM_AES_SESSION session = SetUpSession(Key, Direction, Information, instance);
    if (session == NULL || !Cached(mode)) {
        if (session == NULL) {
            AcceleratorEndInstanceUse(instance);
        }
        *Instance = session != NULL ? instance : NULL;
        return session;
    }
    PPYM_AES_SESSION installed = Install(slot, session, mode, Information);
    if (installed == session) {
        *Instance = instance;
        return session;
    }
    // Another call installed its session first: that one serves, this one goes.
    AesReleaseSession(session);
    AcceleratorEndInstanceUse(instance);
    if (installed != NULL) {
        *Instance = AcceleratorValidateInstanceGeneration(installed->Instance, installed->Generation);
        if (*Instance != NULL) {
            return installed;
        }
        AesReleaseSession(installed);
    }
    return NULL;
}

ULONG64 AesPaddedLength(ULONG Length, ULONG Block)
{
    return (ULONG64)Length + Block - Length % Block;
}

ULONG Pkcs7Pad(const UCHAR* Input, ULONG Length, ULONG Block, PUCHAR Output, ULONG OutputLength)
{
    RtlCopyMemory(Output, Input, Length < OutputLength ? Length : OutputLength);
    if (OutputLength > Length) {
        RtlFillMemory(Output + Length, OutputLength - Length, (UCHAR)(Block - Length % Block));
    }
    return 0;
}

BOOLEAN AesUseSoftwarePath(BCRYPT_KEY_HANDLE Key, PUCHAR Input, ULONG InputLength, VOID* Information, PUCHAR Iv,
    ULONG IvLength, PUCHAR Output, ULONG OutputSize, ULONG* Result, ULONG Flags)
{
    UNREFERENCED_PARAMETER(Information);
    UNREFERENCED_PARAMETER(Iv);
    UNREFERENCED_PARAMETER(IvLength);
    UNREFERENCED_PARAMETER(Output);
    UNREFERENCED_PARAMETER(OutputSize);
    if (KeGetCurrentIrql() >= DISPATCH_LEVEL) {
        return TRUE;
    }
    PPYM_AES_KEY_OBJECT key = AesCheckKey(Key);
    if (key == NULL) {
        return FALSE;
    }
    PPYM_AES_ALG_OBJECT algorithm = key->Algorithm;
    if (key->Mode == AccelCipherCfb) {
        return TRUE;
    }
    if (Result == NULL || Input == NULL) {
        return FALSE;
    }
    if (algorithm->SoftwareOnly || ((Flags & BCRYPT_BLOCK_PADDING) != 0 && algorithm->Dispatch)) {
        return TRUE;
    }
    ULONG minimum = (ULONG)ReadAcquire((LONG const volatile*)&PymHardwareMinSize);
    return minimum != 0 && InputLength < minimum;
}

namespace {

// The twin does the call when fail-over is on; otherwise the pending status stands. In XTS
// the twin takes the 8-byte sequence number of the IV.
NTSTATUS AesSoftwarePath(BOOLEAN Encrypt, PPYM_AES_KEY_OBJECT Key, PUCHAR Input, ULONG InputLength,
    VOID* Information, PUCHAR Iv, ULONG IvLength, PUCHAR Output, ULONG OutputSize, ULONG* Result, ULONG Flags,
    NTSTATUS Pending)
{
    if (!PymDriverConfig.SoftwareFailOver) {
        return Pending;
    }
    if (Key->Mode == AccelCipherXts && IvLength > PYM_XTS_IV_LENGTH) {
        IvLength = PYM_XTS_IV_LENGTH;
    }
    return (Encrypt ? BCryptEncrypt : BCryptDecrypt)(Key->TwinKey, Input, InputLength, Information, Iv, IvLength,
        Output, OutputSize, Result, Flags);
}

// What the accelerator path leaves to the twin, as the twin would see it: a CCM or GCM call
// the twin takes apart or chains, or whose nonce or associated data outgrow their blocks; an
// XTS call without the sequence number or longer than one data unit; padding outside ECB and
// CBC.
BOOLEAN TwinOnly(PPYM_AES_KEY_OBJECT Key, ULONG InputLength, const BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO* Information,
    PUCHAR Iv, ULONG IvLength, ULONG Flags)
{
    ULONG mode = Key->Mode;
    if ((Flags & BCRYPT_BLOCK_PADDING) != 0 && mode != AccelCipherEcb && mode != AccelCipherCbc) {
        return TRUE;
    }
    if (mode == AccelCipherXts) {
        if (Iv == NULL || IvLength < PYM_XTS_IV_LENGTH || InputLength < PYM_AES_BLOCK_LENGTH) {
            return TRUE;
        }
        ULONG unit = 0, size = 0;
        return NT_SUCCESS(BCryptGetProperty(Key->TwinKey, BCRYPT_MESSAGE_BLOCK_LENGTH, (PUCHAR)&unit, sizeof(unit),
                   &size, 0)) &&
               unit != 0 && InputLength > unit;
    }
    if (!Authenticated(mode) || Information == NULL) {
        return FALSE;
    }
    BOOLEAN ccm = mode == AccelCipherCcm;
    return Information->cbSize != sizeof(*Information) ||
           Information->dwInfoVersion != BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO_VERSION ||
           (Information->dwFlags & (BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG | BCRYPT_AUTH_MODE_IN_PROGRESS_FLAG)) != 0 ||
           Information->pbNonce == NULL || Information->pbTag == NULL || Information->cbTag == 0 ||
           Information->cbTag > PYM_AES_BLOCK_LENGTH ||
           (Information->pbAuthData == NULL && Information->cbAuthData != 0) ||
           Information->cbNonce > (ccm ? PYM_CCM_MAX_NONCE : PYM_GCM_MAX_NONCE) ||
           Information->cbAuthData > (ccm ? PYM_CCM_MAX_AAD : PYM_GCM_MAX_AAD);
}

// Buffers of the algorithm's pool kind.
PUCHAR AllocateWork(PPYM_AES_ALG_OBJECT Algorithm, ULONG64 Size)
{
    return (PUCHAR)PoolAllocateZeroed(Size, Algorithm->Paged ? PagedPool : NonPagedPoolNx);
}

// The CCM buffer and the GCM tag block of one call, the padded copy of its input, and the
// plaintext of a decryption that is checked before it reaches the output.
struct PymAesWork {
    PUCHAR Padded;
    PUCHAR CcmBuffer;
    PUCHAR GcmTag; // a scratch block
    PUCHAR Plain;
};

VOID ReleaseWork(PymAesWork* Work)
{
    PoolWipeAndFree(Work->Padded);
    PoolWipeAndFree(Work->CcmBuffer);
    PoolWipeAndFree(Work->Plain);
    if (Work->GcmTag != NULL) {
        ScratchFree(Work->GcmTag, PYM_AES_BLOCK_LENGTH);
    }
}

// The accelerator's tag against the caller's, in constant time.
BOOLEAN TagsMatch(const UCHAR* Computed, const UCHAR* Expected, ULONG Length)
{
    UCHAR difference = 0;
    for (ULONG i = 0; i < Length; i++) {
        difference |= Computed[i] ^ Expected[i];
    }
    return difference == 0;
}

// A PKCS #7 pad at the end of Length bytes, never read before them: the unpadded length.
NTSTATUS RemovePadding(const UCHAR* Output, ULONG Length, ULONG* Unpadded)
{
    ULONG pad = Length != 0 ? Output[Length - 1] : 0;
    if (pad < 1 || pad > PYM_AES_BLOCK_LENGTH || pad > Length) {
        return STATUS_DATA_ERROR;
    }
    for (ULONG i = Length - pad; i < Length; i++) {
        if (Output[i] != pad) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    *Unpadded = Length - pad;
    return STATUS_SUCCESS;
}

// The output written over any byte of the input.
BOOLEAN Overlaps(const UCHAR* Input, ULONG64 InputLength, const UCHAR* Output, ULONG64 OutputLength)
{
    ULONG_PTR input = (ULONG_PTR)Input, output = (ULONG_PTR)Output;
    return input < output + OutputLength && output < input + InputLength;
}

// The accelerator path of AesEncrypt and AesDecrypt; the twin gets what it does not take.
NTSTATUS AesCrypt(BOOLEAN Encrypt, PPYM_AES_KEY_OBJECT Key, PUCHAR Input, ULONG InputLength, VOID* Information,
    PUCHAR Iv, ULONG IvLength, PUCHAR Output, ULONG OutputSize, ULONG* Result, ULONG Flags)
{
    // An empty input may come as no buffer, as the twin takes it; an empty CCM or GCM message
    // needs no output either, so none given is no size query: its tag is still made or checked.
    UCHAR empty[1] = {0};
    if (Input == NULL && InputLength == 0) {
        Input = empty;
    }
    if (Output == NULL && InputLength == 0 && Authenticated(Key->Mode)) {
        Output = empty;
    }
    NTSTATUS pending = STATUS_UNSUCCESSFUL;
    if (AesUseSoftwarePath(Key, Input, InputLength, Information, Iv, IvLength, Output, OutputSize, Result, Flags)) {
        return AesSoftwarePath(Encrypt, Key, Input, InputLength, Information, Iv, IvLength, Output, OutputSize,
            Result, Flags, pending);
    }
    PPYM_AES_ALG_OBJECT algorithm = Key->Algorithm;
    ULONG mode = Key->Mode;
    auto* info = (const BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO*)Information;
    BOOLEAN padding = (Flags & BCRYPT_BLOCK_PADDING) != 0;
    BOOLEAN blockMode = mode == AccelCipherEcb || mode == AccelCipherCbc;
    BOOLEAN misaligned = blockMode && InputLength % PYM_AES_BLOCK_LENGTH != 0;
    if (Result == NULL || Input == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // ECB ignores an IV length alone but refuses an IV buffer, sized by its input as in the twin.
    if (mode == AccelCipherEcb && Iv != NULL) {
        *Result = InputLength;
        return STATUS_INVALID_PARAMETER;
    }
    if (Iv != NULL && IvLength != PYM_AES_BLOCK_LENGTH && mode != AccelCipherXts) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Encrypt && !padding && misaligned) {
        return AesSoftwarePath(Encrypt, Key, Input, InputLength, Information, Iv, IvLength, Output, OutputSize,
            Result, Flags, pending);
    }
    // A CBC IV length without an IV is refused as the twin refuses it: it sizes no IV block.
    if ((mode == AccelCipherCbc && Iv == NULL && IvLength != 0) || (Authenticated(mode) && info == NULL)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!Encrypt && misaligned) {
        *Result = InputLength;
        return STATUS_INVALID_BUFFER_SIZE;
    }
    ULONG64 resultLength = Encrypt && padding ? AesPaddedLength(InputLength, PYM_AES_BLOCK_LENGTH)
                                              : InputLength;
    ULONG tagLength = Authenticated(mode) ? info->cbTag : 0;
    if (TwinOnly(Key, InputLength, Authenticated(mode) ? info : NULL, Iv, IvLength, Flags) ||
        resultLength + tagLength > MAXULONG || (ULONG64)OutputSize + tagLength > MAXULONG) {
        return AesSoftwarePath(Encrypt, Key, Input, InputLength, Information, Iv, IvLength, Output, OutputSize,
            Result, Flags, pending);
    }
    // The twin's rules hold on both paths: a GCM nonce of 12 bytes and a tag of 12 to 16; a
    // shorter tag is easier to forge.
    if (mode == AccelCipherGcm && (info->cbNonce != PYM_GCM_NONCE_LENGTH || info->cbTag < PYM_GCM_MIN_TAG)) {
        return STATUS_INVALID_PARAMETER;
    }
    *Result = (ULONG)resultLength;
    if (Output == NULL) {
        return STATUS_SUCCESS;
    }
    // A padded decryption needs room for all but its last block before it runs, as in the twin;
    // its plaintext is measured against the output once the pad is known.
    BOOLEAN unpads = !Encrypt && padding;
    ULONG64 needed = resultLength;
    if (unpads) {
        needed = resultLength > PYM_AES_BLOCK_LENGTH ? resultLength - PYM_AES_BLOCK_LENGTH : 0;
    }
    if (OutputSize < needed) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (AesKeySizeToAccelId(Key->KeyLength) == PymAesKeyRefused) {
        return STATUS_INVALID_PARAMETER;
    }
    // CBC hands the chain value back in the caller's IV, as the twin does, so calls chained over
    // one IV buffer agree on both paths; decryption may run in place, so its value is kept first.
    UCHAR chain[PYM_AES_BLOCK_LENGTH];
    BOOLEAN chains = mode == AccelCipherCbc && Iv != NULL && resultLength >= PYM_AES_BLOCK_LENGTH;
    if (chains && !Encrypt) {
        RtlCopyMemory(chain, Input + resultLength - PYM_AES_BLOCK_LENGTH, PYM_AES_BLOCK_LENGTH);
    }

    PymAesWork work = {};
    PUCHAR source = Input;
    if (Encrypt && padding) {
        work.Padded = AllocateWork(algorithm, resultLength);
        if (work.Padded == NULL) {
            return STATUS_NO_MEMORY;
        }
        Pkcs7Pad(Input, InputLength, PYM_AES_BLOCK_LENGTH, work.Padded, (ULONG)resultLength);
        source = work.Padded;
    }
    ULONG direction = Encrypt ? ACCEL_SYM_ENCRYPT : ACCEL_SYM_DECRYPT;
    PACCEL_INSTANCE_RECORD instance;
    PPYM_AES_SESSION session = AesCreateSession(Key, direction, info, &instance);
    if (session == NULL) {
        ReleaseWork(&work);
        return AesSoftwarePath(Encrypt, Key, Input, InputLength, Information, Iv, IvLength, Output, OutputSize,
            Result, Flags, pending);
    }

    PUCHAR destination = Output;
    ULONG sourceLength = (ULONG)resultLength, destinationLength = OutputSize;
    BOOLEAN buffers = TRUE;
    if (mode == AccelCipherCcm) {
        // Decryption runs in place; the tag room never starts out as the caller's tag.
        ULONG length = Encrypt ? OutputSize + tagLength : InputLength + tagLength;
        work.CcmBuffer = AllocateWork(algorithm, length);
        buffers = work.CcmBuffer != NULL;
        if (buffers && !Encrypt) {
            RtlCopyMemory(work.CcmBuffer, Input, InputLength);
            for (ULONG i = 0; i < tagLength; i++) {
                work.CcmBuffer[InputLength + i] = (UCHAR)~info->pbTag[i];
            }
            source = work.CcmBuffer;
            sourceLength = length;
        }
        destination = work.CcmBuffer;
        destinationLength = length;
    } else if (mode == AccelCipherGcm) {
        work.GcmTag = ScratchAllocate();
        buffers = work.GcmTag != NULL;
        if (buffers) {
            RtlZeroMemory(work.GcmTag, PYM_AES_BLOCK_LENGTH);
            for (ULONG i = 0; !Encrypt && i < tagLength; i++) {
                work.GcmTag[i] = (UCHAR)~info->pbTag[i];
            }
        }
    }
    // A plaintext checked after the device wrote it (its pad, its GCM tag) is written to a work
    // buffer and reaches the output only once it passed: a refused one leaves the output as it
    // was, as in the twin.
    if (buffers && !Encrypt && (padding || mode == AccelCipherGcm) && resultLength != 0) {
        work.Plain = AllocateWork(algorithm, resultLength);
        buffers = work.Plain != NULL;
        destination = work.Plain;
        destinationLength = (ULONG)resultLength;
    }

    // The device reads its source as it writes its destination: in place it reads each block
    // before it writes it, but a destination lying across the input anywhere else is written
    // before it is read, so the device then reads a copy of the input taken first. A device that
    // wrote over the input and then failed has turned it over: the twin starts from the copy.
    PUCHAR untouched = NULL;
    BOOLEAN overwritten = InputLength != 0 && Overlaps(Input, InputLength, destination, resultLength);
    BOOLEAN across = overwritten && source == Input && destination != Input;
    if (overwritten && (across || PymDriverConfig.SoftwareFailOver)) {
        untouched = AllocateWork(algorithm, InputLength);
        if (untouched == NULL) {
            AesReleaseSession(session);
            AcceleratorEndInstanceUse(instance);
            ReleaseWork(&work);
            return STATUS_NO_MEMORY;
        }
        RtlCopyMemory(untouched, Input, InputLength);
    }
    if (across) {
        source = untouched;
    }
    INT status = ACCEL_STATUS_FAIL;
    if (buffers) {
        ACCEL_SYM_OP_DATA operation;
        RtlZeroMemory(&operation, sizeof(operation));
        operation.Session = session->Memory;
        // XTS: the data unit's sequence number, as the twin takes it; ECB has no IV to size.
        operation.IvLength = mode == AccelCipherXts ? PYM_XTS_IV_LENGTH : mode == AccelCipherEcb ? 0 : IvLength;
        operation.Offset = 0;
        operation.Length = (ULONG)resultLength;
        operation.Tag = work.GcmTag;
        status = SymmetricOffloadPerform(instance, &operation, Iv, source, sourceLength, destination,
            destinationLength, Key, Authenticated(mode) ? info : NULL, mode, algorithm->Dispatch);
        WriteRelease(&algorithm->LastStatus, status);
    }
    AesReleaseSession(session);
    AcceleratorEndInstanceUse(instance);

    NTSTATUS result = STATUS_SUCCESS;
    ULONG length = (ULONG)resultLength; // what the output receives
    if (status == ACCEL_STATUS_SUCCESS && Authenticated(mode)) {
        PUCHAR tag = mode == AccelCipherCcm ? work.CcmBuffer + resultLength : work.GcmTag;
        if (Encrypt) {
            RtlCopyMemory(info->pbTag, tag, tagLength);
        } else if (!TagsMatch(tag, info->pbTag, tagLength)) {
            result = STATUS_AUTH_TAG_MISMATCH; // no unauthenticated plaintext is handed out
        }
    }
    if (status == ACCEL_STATUS_SUCCESS && result == STATUS_SUCCESS && unpads) {
        result = RemovePadding(destination, length, &length);
        if (result == STATUS_SUCCESS && length > OutputSize) {
            *Result = length;
            result = STATUS_BUFFER_TOO_SMALL;
        }
    }
    if (status == ACCEL_STATUS_SUCCESS && result == STATUS_SUCCESS && destination != Output) {
        RtlCopyMemory(Output, destination, length);
    }
    ReleaseWork(&work);
    if (status != ACCEL_STATUS_SUCCESS) {
        // A time-out fails over like every other failure: the operation was not done.
        pending = AcceleratorStatusToNtStatus(status);
        result = AesSoftwarePath(Encrypt, Key, untouched != NULL ? untouched : Input, InputLength, Information, Iv,
            IvLength, Output, OutputSize, Result, Flags, pending);
        PoolWipeAndFree(untouched);
        return result;
    }
    PoolWipeAndFree(untouched);
    if (result == STATUS_SUCCESS) {
        *Result = length;
    }
    if (result == STATUS_SUCCESS && chains) {
        RtlCopyMemory(Iv, Encrypt ? Output + resultLength - PYM_AES_BLOCK_LENGTH : chain, PYM_AES_BLOCK_LENGTH);
    }
    return result;
}

} // namespace

NTSTATUS AesEncrypt(BCRYPT_KEY_HANDLE Key, PUCHAR Input, ULONG InputLength, VOID* Information, PUCHAR Iv,
    ULONG IvLength, PUCHAR Output, ULONG OutputSize, ULONG* Result, ULONG Flags)
{
    PPYM_AES_KEY_OBJECT key = AesCheckKey(Key);
    if (key == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    return AesCrypt(TRUE, key, Input, InputLength, Information, Iv, IvLength, Output, OutputSize, Result, Flags);
}

NTSTATUS AesDecrypt(BCRYPT_KEY_HANDLE Key, PUCHAR Input, ULONG InputLength, VOID* Information, PUCHAR Iv,
    ULONG IvLength, PUCHAR Output, ULONG OutputSize, ULONG* Result, ULONG Flags)
{
    PPYM_AES_KEY_OBJECT key = AesCheckKey(Key);
    if (key == NULL) {
        return STATUS_INVALID_HANDLE;
    }
    return AesCrypt(FALSE, key, Input, InputLength, Information, Iv, IvLength, Output, OutputSize, Result, Flags);
}
