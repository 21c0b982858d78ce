// CfHyl's layer over the accelerator's compression entries: one wrapper per entry that takes
// an instance from the access library, calls the entry with the compression service handle
// or a session's memory, and gives the instance back; the completion trampoline; the setter
// of the library's instance callbacks.
#include "cfhyl.h"

namespace {

BOOLEAN LiveOrSuspended(PACCEL_INSTANCE_RECORD Instance)
{
    return (ULONG)ReadAcquire((LONG const volatile*)&Instance->Magic) == ACCEL_INSTANCE_MAGIC ||
        ReadAcquire(&Instance->Device->Availability) == AccelAvailabilitySuspended;
}

// The entry with the compression service handle first; an instance without one gives -1.
template <typename Entry, typename... Arguments>
INT CallEntry(PACCEL_INSTANCE_RECORD Record, Entry ACCEL_INTERFACE::*Slot, Arguments... arguments)
{
    if (Record->CompressionHandle == NULL) {
        return ACCEL_STATUS_FAIL;
    }
    return (Record->Device->Interface.*Slot)(Record->CompressionHandle, arguments...);
}

// A use counted in the device's total.
template <typename Entry, typename... Arguments>
INT ValidatedCall(PACCEL_INSTANCE_RECORD Instance, Entry ACCEL_INTERFACE::*Slot, Arguments... arguments)
{
    PACCEL_INSTANCE_RECORD record = AcceleratorValidateInstance(Instance);
    if (record == NULL) {
        return ACCEL_STATUS_FAIL;
    }
    INT result = CallEntry(record, Slot, arguments...);
    AcceleratorEndInstanceUse(record);
    return result;
}

// Entries 59 and 61: the instance and the cookie stay taken from an accepted submission to
// its completion; a refused one gives both back at once.
INT Submit(PACCEL_INSTANCE_RECORD Instance, PACCEL_COMP_SUBMIT ACCEL_INTERFACE::*Slot, CfAccelSession* Session,
    PVOID SourceList, PVOID DestinationList, PVOID OperationData, PVOID Results, PVOID Tag)
{
    PACCEL_INSTANCE_RECORD record = AcceleratorAcquireInstance(Instance, AccelLoadCompression);
    if (record == NULL) {
        return ACCEL_STATUS_FAIL;
    }
    CfRequestCookie* cookie = NULL;
    if (Session->completion != NULL) {
        cookie = (CfRequestCookie*)ExAllocateFromLookasideListEx(&AcceleratorLibrary.CookieList);
        if (cookie == NULL) {
            AcceleratorReleaseInstance(record, AccelLoadCompression);
            return ACCEL_STATUS_NO_MEMORY;
        }
        cookie->instance = record;
        cookie->session = Session;
        cookie->tag = Tag;
    }
    INT status = CallEntry(record, Slot, Session->sessionMemory, SourceList, DestinationList, OperationData, Results,
        (PVOID)cookie);
    if (cookie == NULL || status != ACCEL_STATUS_SUCCESS) {
        AcceleratorReleaseInstance(record, AccelLoadCompression);
        if (cookie != NULL) {
            ExFreeToLookasideListEx(&AcceleratorLibrary.CookieList, cookie);
        }
    }
    return status;
}

// Entries 62 and 63: the first listed instance's entry over the session's memory.
INT Frame(PACCEL_COMP_FRAME ACCEL_INTERFACE::*Slot, CfAccelSession* Session, PVOID FlatBuffer, PVOID Results)
{
    PACCEL_INSTANCE_RECORD record = AcceleratorValidateInstance(NULL);
    if (record == NULL) {
        return ACCEL_STATUS_FAIL;
    }
    INT status = ACCEL_STATUS_FAIL;
    if (Session != NULL) {
        status = (record->Device->Interface.*Slot)(Session->sessionMemory, FlatBuffer, Results);
    }
    AcceleratorEndInstanceUse(record);
    return status;
}

} // namespace

INT AcceleratorCompressionCapabilities(PACCEL_INSTANCE_RECORD Instance, PACCEL_COMPRESSION_CAPABILITIES Capabilities)
{
    return ValidatedCall(Instance, &ACCEL_INTERFACE::CompressionCapabilities, (PVOID)Capabilities);
}

INT AcceleratorCompressionInitSession(PACCEL_INSTANCE_RECORD Instance, CfAccelSession* Session,
    PACCEL_COMPRESSION_SETUP Setup, PCF_COMPLETION_CALLBACK Completion)
{
    Session->completion = Completion;
    Session->loadClass = AccelLoadCompression;
    PACCEL_INSTANCE_RECORD record = AcceleratorValidateInstance(Instance);
    if (record == NULL) {
        return ACCEL_STATUS_FAIL;
    }
    ULONG size = 0;
    ULONG secondSize = 0;
    INT status = CallEntry(record, &ACCEL_INTERFACE::CompressionSessionSize, (PVOID)Setup, &size, &secondSize);
    if (status == ACCEL_STATUS_SUCCESS) {
        PHYSICAL_ADDRESS highest;
        highest.QuadPart = -1;
        Session->sessionMemory = MmAllocateContiguousMemory(size, highest);
        status = Session->sessionMemory != NULL ? ACCEL_STATUS_SUCCESS : ACCEL_STATUS_NO_MEMORY;
    }
    if (status == ACCEL_STATUS_SUCCESS) {
        status = CallEntry(record, &ACCEL_INTERFACE::CompressionInitSession, Session->sessionMemory, (PVOID)Setup,
            (PVOID)NULL, (ACCEL_CALLBACK)AcceleratorCompressionCallback);
        // A session that was never set up owns no memory.
        if (status != ACCEL_STATUS_SUCCESS) {
            MmFreeContiguousMemory(Session->sessionMemory);
            Session->sessionMemory = NULL;
        }
    }
    AcceleratorEndInstanceUse(record);
    return status;
}

INT AcceleratorCompressionRemoveSession(PACCEL_INSTANCE_RECORD Instance, CfAccelSession* Session)
{
    if (Session == NULL || Session->sessionMemory == NULL) {
        return ACCEL_STATUS_FAIL;
    }
    INT status = ACCEL_STATUS_FAIL;
    PACCEL_INSTANCE_RECORD record = AcceleratorGetCompressionInstance(Instance);
    if (record != NULL) {
        status = CallEntry(record, &ACCEL_INTERFACE::CompressionRemoveSession, Session->sessionMemory);
        AcceleratorEndInstanceUse(record);
    }
    // The memory goes whatever the accelerator said.
    MmFreeContiguousMemory(Session->sessionMemory);
    Session->sessionMemory = NULL;
    return status;
}

INT AcceleratorCompressionResetSession(PACCEL_INSTANCE_RECORD Instance, CfAccelSession* Session,
    PACCEL_CRC64_CONTROL Crc64Control)
{
    if (Session == NULL || Session->sessionMemory == NULL) {
        return ACCEL_STATUS_FAIL;
    }
    return ValidatedCall(Instance, &ACCEL_INTERFACE::CompressionResetSession, Session->sessionMemory,
        (PVOID)Crc64Control);
}

INT AcceleratorCompressSubmit(PACCEL_INSTANCE_RECORD Instance, CfAccelSession* Session, PVOID SourceList,
    PVOID DestinationList, PVOID OperationData, PVOID Results, PVOID Tag)
{
    return Submit(Instance, &ACCEL_INTERFACE::CompressSubmit, Session, SourceList, DestinationList, OperationData,
        Results, Tag);
}

INT AcceleratorDecompressSubmit(PACCEL_INSTANCE_RECORD Instance, CfAccelSession* Session, PVOID SourceList,
    PVOID DestinationList, PVOID OperationData, PVOID Results, PVOID Tag)
{
    return Submit(Instance, &ACCEL_INTERFACE::DecompressSubmit, Session, SourceList, DestinationList, OperationData,
        Results, Tag);
}

INT AcceleratorGenerateHeader(CfAccelSession* Session, PVOID FlatBuffer, PVOID Results)
{
    return Frame(&ACCEL_INTERFACE::GenerateHeader, Session, FlatBuffer, Results);
}

INT AcceleratorGenerateFooter(CfAccelSession* Session, PVOID FlatBuffer, PVOID Results)
{
    return Frame(&ACCEL_INTERFACE::GenerateFooter, Session, FlatBuffer, Results);
}

INT AcceleratorCompressionInstanceInfo(PACCEL_INSTANCE_RECORD Instance, PACCEL_INSTANCE_INFO Info)
{
    return ValidatedCall(Instance, &ACCEL_INTERFACE::CompressionInstanceInfo, Info);
}

INT AcceleratorCompressionSessionSize(PACCEL_INSTANCE_RECORD Instance, PACCEL_COMPRESSION_SETUP Setup, PULONG Size,
    PULONG SecondSize)
{
    INT status = ValidatedCall(Instance, &ACCEL_INTERFACE::CompressionSessionSize, (PVOID)Setup, Size, SecondSize);
    // What the caller allocates is its own record; the session memory comes with the set-up.
    if (Size != NULL) {
        *Size = CF_ACCEL_SESSION_SIZE;
    }
    return status;
}

INT AcceleratorCompressionQuery(PACCEL_INSTANCE_RECORD Instance, ULONG Code, PULONG Answer)
{
    return ValidatedCall(Instance, &ACCEL_INTERFACE::CompressionQuery, Code, Answer);
}

INT AcceleratorCompressionSubmitExt(PACCEL_INSTANCE_RECORD Instance, PMDL Mdl, ULONG64 Offset, ULONG Length,
    UCHAR Flag, PVOID BufferList, ACCEL_CALLBACK Callback, PVOID CallbackContext, PVOID* MappingHandle)
{
    return ValidatedCall(Instance, &ACCEL_INTERFACE::CompressionMapBuffer, Mdl, Offset, Length, Flag, BufferList,
        Callback, CallbackContext, MappingHandle);
}

INT AcceleratorCompressionReleaseRequest(PACCEL_INSTANCE_RECORD Instance, PVOID MappingHandle)
{
    // The request still holds the instance, so its record is read directly.
    if (Instance == NULL || !LiveOrSuspended(Instance)) {
        return ACCEL_STATUS_FAIL;
    }
    InterlockedIncrement(&Instance->Device->TotalInFlight);
    INT status = Instance->Device->Interface.CompressionReleaseMapping(MappingHandle);
    InterlockedDecrement(&Instance->Device->TotalInFlight);
    return status;
}

VOID AcceleratorCompressionCallback(PVOID Cookie, ACCEL_STATUS Status, PVOID OperationData, PVOID Results)
{
    CfRequestCookie* cookie = (CfRequestCookie*)Cookie;
    // The completion may finish the last request of a session, whose caller may then tear the
    // session down, or of an instance being stopped: either frees the session's record, so its
    // load class is read before.
    ACCEL_LOAD_CLASS loadClass = (ACCEL_LOAD_CLASS)cookie->session->loadClass;
    cookie->session->completion(cookie->tag, Status, OperationData, Results);
    AcceleratorReleaseInstance(cookie->instance, loadClass);
    ExFreeToLookasideListEx(&AcceleratorLibrary.CookieList, cookie);
}

INT AcceleratorSetInstanceCallback(PACCEL_INSTANCE_RECORD Instance, PACCEL_INSTANCE_CALLBACK Callback, PVOID Context)
{
    // The callback is withdrawn before its context changes and set after it.
    if (Instance == NULL) {
        InterlockedExchangePointer((PVOID volatile*)&AcceleratorInstanceAddedHook.Callback, NULL);
        InterlockedExchangePointer(&AcceleratorInstanceAddedHook.Context, Context);
        InterlockedExchangePointer((PVOID volatile*)&AcceleratorInstanceAddedHook.Callback, (PVOID)Callback);
        return 0;
    }
    PACCEL_INSTANCE_RECORD record = AcceleratorValidateInstance(Instance);
    if (record == NULL) {
        return ACCEL_STATUS_FAIL;
    }
    InterlockedExchangePointer((PVOID volatile*)&record->AcceleratorInstanceCallback, NULL);
    InterlockedExchangePointer(&record->AcceleratorInstanceContext, Context);
    InterlockedExchangePointer((PVOID volatile*)&record->AcceleratorInstanceCallback, (PVOID)Callback);
    AcceleratorEndInstanceUse(record);
    return 0;
}

PACCEL_INSTANCE_RECORD AcceleratorGetCompressionInstance(PACCEL_INSTANCE_RECORD Instance)
{
    return AcceleratorReferenceListedInstance(Instance, TRUE);
}
