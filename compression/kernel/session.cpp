// Sessions and the session table: creation in a claimed slot, the build that opens a session on
// every instance and gives it DMA memory, request groups and a request list, opening and closing
// on one instance, and destruction once the session's requests have drained.
//
// A record leaves its slot only under the instance-list mutex and the table lock, after its
// requests have gone, so the instance hooks (which hold the mutex) and CfSessionAcquire (which
// holds the lock) never meet a freed record.
#include "cfhyl.h"

CfSession* volatile CfSessionTable[CF_SESSION_COUNT];

namespace {

KSPIN_LOCK CfSessionTableLock;

// MS-ZIP blocks hold at most 32 KiB of data.
const LONG CfLargestMsZipChunk = 32768;

UCHAR CfAlgorithmOfSetupCode(INT SetupCode)
{
    switch (SetupCode) {
    case CF_SETUP_LZ4_FRAME: return HZ_ALGORITHM_LZ4;
    case CF_SETUP_LZ4S: return HZ_ALGORITHM_LZ4S;
    default: return (ULONG)SetupCode <= CF_SETUP_RAW_DEFLATE ? HZ_ALGORITHM_DEFLATE : 0;
    }
}

VOID CfFillAccelSetup(const CfSetupBuffer* Setup, PACCEL_COMPRESSION_SETUP AccelSetup)
{
    const HzInternalParams& params = Setup->params;
    BOOLEAN lz4 = Setup->CfSetupCode == CF_SETUP_LZ4_FRAME;
    BOOLEAN lz4s = Setup->CfSetupCode == CF_SETUP_LZ4S;
    RtlZeroMemory(AccelSetup, sizeof(*AccelSetup));
    AccelSetup->Level = params.level;
    AccelSetup->CompressionType = lz4 ? ACCEL_COMPRESSION_LZ4 : lz4s ? ACCEL_COMPRESSION_LZ4S : ACCEL_COMPRESSION_DEFLATE;
    AccelSetup->HuffmanKind = params.dynamicHuffman != 0 ? ACCEL_HUFFMAN_DYNAMIC : ACCEL_HUFFMAN_STATIC;
    AccelSetup->FlushKind = params.hwBufferSize == CF_WHOLE_BUFFER ? 0 : 4;
    AccelSetup->Direction = 2;
    AccelSetup->SessionState = 1;
    AccelSetup->MinMatch = lz4s && params.lz4sMinMatch == 4 ? 1 : 0;
    AccelSetup->Lz4BlockSize = lz4 ? 2 : 0;
    AccelSetup->Lz4BlockIndependence = lz4 ? 1 : 0;
    AccelSetup->ChecksumKind = lz4 || lz4s ? ACCEL_CHECKSUM_XXHASH32
        : Setup->CfSetupCode == CF_SETUP_ZLIB ? ACCEL_CHECKSUM_ADLER32 : ACCEL_CHECKSUM_CRC32;
    const HzCrc64Config& crc = params.crc64.config;
    AccelSetup->Crc64.Polynomial = crc.polynomial;
    AccelSetup->Crc64.Initial = crc.initial;
    AccelSetup->Crc64.ReflectIn = crc.reflectIn != 0 ? 1 : 0;
    AccelSetup->Crc64.ReflectOut = crc.reflectOut != 0 ? 1 : 0;
    AccelSetup->Crc64.XorOut = crc.xorOut;
}

// Everything the build made but the record; whatever is missing is skipped. The result is that
// of closing on the last instance.
INT CfSessionReleaseResources(CfSession* Session)
{
    // Closing ends what the accelerator still holds, so its lists are freed only afterwards.
    INT result = 0;
    ExAcquireFastMutex(&CfInstances.mutex);
    Session->instancesOpen = 0;
    for (PLIST_ENTRY entry = CfInstances.head.Flink; entry != &CfInstances.head; entry = entry->Flink) {
        result = CfSessionCloseOnInstance(Session, CONTAINING_RECORD(entry, CfInstance, listEntry));
    }
    ExReleaseFastMutex(&CfInstances.mutex);
    LARGE_INTEGER interval;
    interval.QuadPart = -10000LL; // 1 ms
    while (ReadAcquire(&Session->abandonedRequests) != 0) {
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    }
    CfSessionFreeDma(Session);
    if (Session->groupFree != NULL) {
        CfFreeZeroed(Session->groupFree, (SIZE_T)Session->groupCount, CF_GROUP_TAG);
        Session->groupFree = NULL;
    }
    if (Session->lookasideReady) {
        ExDeleteLookasideListEx(&Session->requestList);
        Session->lookasideReady = 0;
    }
    return result;
}

// Marks the session closing: TRUE when no request holds a record of it.
BOOLEAN CfSessionBeginTeardown(CfSession* Session)
{
    LONG before = InterlockedExchangeAdd(&Session->closing, CF_SESSION_CLOSING);
    return before <= 0 || before % CF_SESSION_CLOSING == 0;
}

// The slot's record when Take accepts it; the table lock is held across the look and the take,
// so the record cannot leave its slot in between.
typedef BOOLEAN (*CfSessionTake)(CfSession* Session);
CfSession* CfSessionTakeFromTable(ULONG Index, CfSessionTake Take, HANDLE Requestor)
{
    if (Index >= CF_SESSION_COUNT) {
        return NULL;
    }
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&CfSessionTableLock, &lock);
    CfSession* session = CfSessionLookup((INT)Index);
    if (session != NULL && ((Requestor != NULL && session->owner != Requestor) || !Take(session))) {
        session = NULL;
    }
    KeReleaseInStackQueuedSpinLock(&lock);
    return session;
}

// One destruction takes a record, and none while it is being built.
BOOLEAN CfTakeForDestruction(CfSession* Session)
{
    return !ReadAcquire(&Session->building) && InterlockedCompareExchange(&Session->destroying, 1, 0) == 0;
}

// A request counts itself in a session that is not closing, short of the teardown unit so that
// requests never look like a teardown.
BOOLEAN CfTakeForRequest(CfSession* Session)
{
    LONG count = ReadAcquire(&Session->closing);
    while (count >= 0 && count < CF_SESSION_CLOSING - 1) {
        LONG seen = InterlockedCompareExchange(&Session->closing, count + 1, count);
        if (seen == count) {
            return TRUE;
        }
        count = seen;
    }
    return FALSE;
}

VOID CfSessionFree(CfSession* Session)
{
    ExAcquireFastMutex(&CfInstances.mutex);
    KLOCK_QUEUE_HANDLE lock;
    KeAcquireInStackQueuedSpinLock(&CfSessionTableLock, &lock);
    InterlockedExchangePointer((PVOID volatile*)&CfSessionTable[Session->slotIndex], NULL);
    KeReleaseInStackQueuedSpinLock(&lock);
    ExReleaseFastMutex(&CfInstances.mutex);
    CfFreeZeroed(Session, sizeof(CfSession), CF_SESSION_TAG);
}

} // namespace

VOID CfSessionTableInitialize(VOID)
{
    PAGED_CODE();

    KeInitializeSpinLock(&CfSessionTableLock);
    for (CfSession* volatile& slot : CfSessionTable) {
        if (slot != NULL) {
            CfFreeZeroed(slot, sizeof(CfSession), CF_SESSION_TAG);
            slot = NULL;
        }
    }
}

INT CfSessionCreate(CfSetupBuffer* Setup)
{
    PAGED_CODE();

    return CfSessionCreateFor(Setup, NULL);
}

INT CfSessionCreateFor(CfSetupBuffer* Setup, HANDLE Requestor)
{
    PAGED_CODE();

    ExAcquireFastMutex(&CfInstances.mutex);
    BOOLEAN none = IsListEmpty(&CfInstances.head);
    ExReleaseFastMutex(&CfInstances.mutex);
    if (none) {
        return CF_SESSION_NO_INSTANCE;
    }
    CfSession* session = (CfSession*)CfAllocateZeroed(sizeof(CfSession), CF_SESSION_TAG);
    if (session == NULL) {
        return -1;
    }
    // Nothing takes the record before its build ends: it is building, and closing to requests.
    session->building = 1;
    session->closing = CF_SESSION_CLOSING;
    session->poolGroup = -1;
    for (CfRequestSlot& slot : session->slots) {
        KeInitializeSpinLock(&slot.lock);
        slot.poolIndex = -1;
    }
    RtlCopyMemory(&session->setup, Setup, sizeof(CfSetupBuffer));
    session->owner = Requestor;
    // The swap publishes the record: everything a reader of the table looks at is written
    // before it, the index too.
    LONG index = -1;
    for (LONG i = 0; i < CF_SESSION_COUNT && index < 0; i++) {
        if (CfSessionLookup(i) != NULL) {
            continue;
        }
        session->slotIndex = i;
        session->setup.sessionIndex = i;
        if (InterlockedCompareExchangePointer((PVOID volatile*)&CfSessionTable[i], session, NULL) == NULL) {
            index = i;
        }
    }
    if (index < 0) {
        CfFreeZeroed(session, sizeof(CfSession), CF_SESSION_TAG);
        return CF_SESSION_TABLE_FULL;
    }
    Setup->sessionIndex = index;

    INT result = CfSessionBuild(session);
    if (result != 0) {
        CfSessionReleaseResources(session);
    }
    WriteRelease(&session->building, 0);
    return result;
}

INT CfSessionBuild(CfSession* Session)
{
    PAGED_CODE();

    const HzInternalParams& params = Session->setup.params;
    // Everything memory is sized from is checked before any is taken.
    LONG chunk = (LONG)params.hwBufferSize;
    if ((Session->setup.CfSetupCode == CF_SETUP_MSZIP && chunk > CfLargestMsZipChunk) ||
        !CfChunkSizeValid(params.hwBufferSize) || params.maxJobs < 1 || params.maxJobs > CF_MAX_JOBS) {
        return -1;
    }

    INT result = 0;
    ExAcquireFastMutex(&CfInstances.mutex);
    if (IsListEmpty(&CfInstances.head)) {
        result = CF_SESSION_NO_INSTANCE;
    }
    for (PLIST_ENTRY entry = CfInstances.head.Flink; entry != &CfInstances.head && result == 0; entry = entry->Flink) {
        INT opened = CfSessionOpenOnInstance(Session, CONTAINING_RECORD(entry, CfInstance, listEntry));
        if (opened != 0) {
            result = opened == ACCEL_STATUS_FATAL || opened == ACCEL_STATUS_UNSUPPORTED ? CF_SESSION_NOT_OFFERED : -1;
        }
    }
    Session->instancesOpen = result == 0;
    ExReleaseFastMutex(&CfInstances.mutex);
    if (result != 0) {
        return result;
    }

    if (CfSessionAllocateDma(Session) != 0) {
        return -1;
    }
    Session->groupCount = CF_MAX_JOBS / (LONG)params.maxJobs;
    Session->groupFree = (PUCHAR)CfAllocateZeroed((SIZE_T)Session->groupCount, CF_GROUP_TAG);
    if (Session->groupFree == NULL) {
        return -1;
    }
    RtlFillMemory(Session->groupFree, (SIZE_T)Session->groupCount, 1);
    if (!NT_SUCCESS(ExInitializeLookasideListEx(&Session->requestList, NULL, NULL, NonPagedPoolNx, 0,
            sizeof(CfRequest), CF_REQUEST_TAG, 0))) {
        return -1;
    }
    Session->lookasideReady = 1;
    InterlockedExchange(&Session->closing, 0);
    return 0;
}

INT CfSessionOpenOnInstance(CfSession* Session, CfInstance* Instance)
{
    PAGED_CODE();

    if (Session == NULL || Instance == NULL) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    LONG i = Session->slotIndex;
    if (CfIsAlgorithmSupported(CfAlgorithmOfSetupCode(Session->setup.CfSetupCode), Instance) ==
        CF_ALGORITHM_NOT_OFFERED) {
        return CF_ALGORITHM_NOT_OFFERED;
    }
    ACCEL_COMPRESSION_SETUP setup;
    CfFillAccelSetup(&Session->setup, &setup);
    ULONG size = 0;
    ULONG secondSize = 0;
    INT status = AcceleratorCompressionSessionSize(Instance->instance, &setup, &size, &secondSize);
    if (status != ACCEL_STATUS_SUCCESS) {
        return status;
    }
    CfAccelSession** compress = &Instance->compressSessions[i];
    CfAccelSession** decompress = &Instance->decompressSessions[i];
    status = CfDmaAllocate((PVOID*)compress, size) | CfDmaAllocate((PVOID*)decompress, size);
    if (status == ACCEL_STATUS_SUCCESS) {
        RtlZeroMemory(*compress, size);
        RtlZeroMemory(*decompress, size);
        status = AcceleratorCompressionInitSession(Instance->instance, *compress, &setup, CfCompressCallback);
        if (status == ACCEL_STATUS_SUCCESS) {
            status = AcceleratorCompressionInitSession(Instance->instance, *decompress, &setup, CfDecompressCallback);
            if (status != ACCEL_STATUS_SUCCESS) {
                AcceleratorCompressionRemoveSession(Instance->instance, *compress);
            }
        }
    }
    if (status == ACCEL_STATUS_SUCCESS) {
        status = AcceleratorCompressionResetSession(Instance->instance, *compress, &setup.Crc64);
        if (status == ACCEL_STATUS_SUCCESS) {
            status = AcceleratorCompressionResetSession(Instance->instance, *decompress, &setup.Crc64);
        }
        if (status != ACCEL_STATUS_SUCCESS) {
            AcceleratorCompressionRemoveSession(Instance->instance, *compress);
            AcceleratorCompressionRemoveSession(Instance->instance, *decompress);
        }
    }
    if (status != ACCEL_STATUS_SUCCESS) {
        CfAccelSession** records[] = {compress, decompress};
        for (CfAccelSession** record : records) {
            if (*record != NULL) {
                MmFreeContiguousMemory(*record);
                *record = NULL;
            }
        }
        return status;
    }
    if (Session->crc64Multiplier == 0) {
        Session->crc64Multiplier =
            crc64CombineMultiplier((int)Session->setup.params.hwBufferSize, &Session->setup.params.crc64);
        // The table is made now, so that completions only read it.
        crc64Update(0, NULL, 0, &Session->setup.params.crc64);
    }
    return 0;
}

INT CfSessionCloseOnInstance(CfSession* Session, CfInstance* Instance)
{
    PAGED_CODE();

    return CfSlotCloseOnInstance((ULONG)Session->slotIndex, Instance);
}

INT CfSlotCloseOnInstance(ULONG Index, CfInstance* Instance)
{
    PAGED_CODE();

    INT result = 0;
    CfAccelSession** records[] = {&Instance->compressSessions[Index], &Instance->decompressSessions[Index]};
    for (CfAccelSession** record : records) {
        if (*record == NULL) {
            continue;
        }
        if (AcceleratorCompressionRemoveSession(Instance->instance, *record) != ACCEL_STATUS_SUCCESS) {
            result = -1;
        }
        MmFreeContiguousMemory(*record);
        *record = NULL;
    }
    return result;
}

INT CfSessionTeardown(CfSession* Session)
{
    PAGED_CODE();

    if (!CfSessionBeginTeardown(Session)) {
        return -1;
    }
    return CfSessionReleaseResources(Session);
}

INT CfSessionDestroy(const CfSetupBuffer* Setup)
{
    PAGED_CODE();

    return CfSessionDestroyIndex((ULONG)Setup->sessionIndex);
}

INT CfSessionDestroyIndex(ULONG Index)
{
    PAGED_CODE();

    return CfSessionDestroyFor(Index, NULL);
}

INT CfSessionDestroyFor(ULONG Index, HANDLE Requestor)
{
    PAGED_CODE();

    CfSession* session = CfSessionTakeFromTable(Index, CfTakeForDestruction, Requestor);
    if (session == NULL) {
        return -1;
    }
    // New requests are refused from here; those that hold records finish first.
    if (!CfSessionBeginTeardown(session)) {
        LARGE_INTEGER interval;
        interval.QuadPart = -10000LL; // 1 ms
        while (ReadAcquire(&session->closing) % CF_SESSION_CLOSING != 0) {
            KeDelayExecutionThread(KernelMode, FALSE, &interval);
        }
    }
    INT result = CfSessionReleaseResources(session);
    CfSessionFree(session);
    return result;
}

VOID CfSessionDiscard(ULONG Index)
{
    PAGED_CODE();

    CfSession* session = CfSessionTakeFromTable(Index, CfTakeForDestruction, NULL);
    if (session != NULL) {
        CfSessionFree(session);
    }
}

CfSession* CfSessionLookup(INT Index)
{
    if ((ULONG)Index >= CF_SESSION_COUNT) {
        return NULL;
    }
    return (CfSession*)ReadPointerAcquire((PVOID const volatile*)&CfSessionTable[Index]);
}

CfSession* CfSessionAcquire(ULONG Index)
{
    return CfSessionAcquireFor(Index, NULL);
}

CfSession* CfSessionAcquireFor(ULONG Index, HANDLE Requestor)
{
    return CfSessionTakeFromTable(Index, CfTakeForRequest, Requestor);
}

HANDLE CfRequestor(KPROCESSOR_MODE Mode)
{
    return Mode == UserMode ? PsGetCurrentProcessId() : NULL;
}

VOID CfSessionRelease(CfSession* Session)
{
    InterlockedDecrement(&Session->closing);
}
