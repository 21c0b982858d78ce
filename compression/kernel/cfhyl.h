// CfHyl driver-wide declarations: pool tags, settings, the accelerator compression wrappers,
// the instance records and the routines shared between its files.
#pragma once

#include <ntddk.h>
#include <wdf.h>

#include <accellib.h>
#include <cfprotocol.h>

// Pool tags, written as the characters appear in a pool dump.
#define CF_REGISTRY_TAG 0x5245474BUL // "KGER" registry reads
#define CF_FAST_IO_TAG 0x4653494FUL  // "OISF" the fast-I/O table
#define CF_INSTANCE_TAG 0x4346494EUL // "NIFC" instance records
#define CF_INFO_TAG 0x494E464FUL     // "OFNI" instance-information scratch records

// Algorithm lists as the session library reads them: codes from the first byte, then zeros.
#define CF_ALGORITHM_LIST_LENGTH 255

// The capability query's answer when the instance does not offer the session's algorithm.
#define CF_ALGORITHM_NOT_OFFERED (-6)

// ---- Service parameters ----

// "PreAllocatedMemorySessions": above 0 lets sessions borrow pre-allocated bounce buffers.
extern LONG CfPreAllocatedMemorySessions;

// Reads the service's Parameters key; a missing key or value keeps the default.
_IRQL_requires_(PASSIVE_LEVEL) VOID CfReadRegistryParameters(VOID);

// ---- Control device and front end ----

_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS CfControlDeviceCreate(_In_opt_ PWDFDEVICE_INIT DeviceInit);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS CfQueueInitialize(_In_opt_ WDFDEVICE Device);
FAST_IO_DEVICE_CONTROL CfFastIoDeviceControl;

// ---- Accelerator compression wrappers ----

// What a session's requests complete into: the submission's tag, then the accelerator's
// status, operation record and results record.
typedef VOID CF_COMPLETION_CALLBACK(_In_ PVOID Tag, _In_ ACCEL_STATUS Status, _In_ PVOID OperationData,
    _In_ PVOID Results);
typedef CF_COMPLETION_CALLBACK* PCF_COMPLETION_CALLBACK;

// One accelerator session of a CfHyl session on one instance and in one direction.
typedef struct CfAccelSession {
    PVOID sessionMemory; // the accelerator's session context, physically contiguous
    PCF_COMPLETION_CALLBACK completion;
    ULONG loadClass;
} CfAccelSession;
// What the caller allocates for the record, as the session-size wrapper reports it.
#define CF_ACCEL_SESSION_SIZE 40
static_assert(sizeof(CfAccelSession) <= CF_ACCEL_SESSION_SIZE);

// One submission from its acceptance to its completion, in the library's cookie list.
typedef struct CfRequestCookie {
    PACCEL_INSTANCE_RECORD instance;
    CfAccelSession* session;
    PVOID tag;
} CfRequestCookie;
static_assert(sizeof(CfRequestCookie) == ACCEL_COOKIE_SIZE);

// Each wrapper answers the entry's status, or -1 without a usable instance.
INT AcceleratorCompressionCapabilities(_In_opt_ PACCEL_INSTANCE_RECORD Instance,
    _Out_ PACCEL_COMPRESSION_CAPABILITIES Capabilities);
INT AcceleratorCompressionInitSession(_In_opt_ PACCEL_INSTANCE_RECORD Instance, _Inout_ CfAccelSession* Session,
    _In_ PACCEL_COMPRESSION_SETUP Setup, _In_ PCF_COMPLETION_CALLBACK Completion);
INT AcceleratorCompressionRemoveSession(_In_opt_ PACCEL_INSTANCE_RECORD Instance, _Inout_opt_ CfAccelSession* Session);
INT AcceleratorCompressionResetSession(_In_opt_ PACCEL_INSTANCE_RECORD Instance, _In_opt_ CfAccelSession* Session,
    _In_ PACCEL_CRC64_CONTROL Crc64Control);
INT AcceleratorCompressSubmit(_In_opt_ PACCEL_INSTANCE_RECORD Instance, _In_ CfAccelSession* Session,
    _In_ PVOID SourceList, _In_ PVOID DestinationList, _In_ PVOID OperationData, _Out_ PVOID Results, _In_ PVOID Tag);
INT AcceleratorDecompressSubmit(_In_opt_ PACCEL_INSTANCE_RECORD Instance, _In_ CfAccelSession* Session,
    _In_ PVOID SourceList, _In_ PVOID DestinationList, _In_ PVOID OperationData, _Out_ PVOID Results, _In_ PVOID Tag);
INT AcceleratorGenerateHeader(_In_opt_ CfAccelSession* Session, _Inout_ PVOID FlatBuffer, _Inout_ PVOID Results);
INT AcceleratorGenerateFooter(_In_opt_ CfAccelSession* Session, _Inout_ PVOID FlatBuffer, _Inout_ PVOID Results);
INT AcceleratorCompressionInstanceInfo(_In_opt_ PACCEL_INSTANCE_RECORD Instance, _Out_ PACCEL_INSTANCE_INFO Info);
INT AcceleratorCompressionSessionSize(_In_opt_ PACCEL_INSTANCE_RECORD Instance, _In_ PACCEL_COMPRESSION_SETUP Setup,
    _Out_ PULONG Size, _Out_ PULONG SecondSize);
INT AcceleratorCompressionQuery(_In_opt_ PACCEL_INSTANCE_RECORD Instance, _In_ ULONG Code, _Out_ PULONG Answer);
INT AcceleratorCompressionSubmitExt(_In_opt_ PACCEL_INSTANCE_RECORD Instance, _In_ PMDL Mdl, _In_ ULONG64 Offset,
    _In_ ULONG Length, _In_ UCHAR Flag, _Inout_ PVOID BufferList, _In_ ACCEL_CALLBACK Callback,
    _In_opt_ PVOID CallbackContext, _Out_ PVOID* MappingHandle);
INT AcceleratorCompressionReleaseRequest(_In_opt_ PACCEL_INSTANCE_RECORD Instance, _In_ PVOID MappingHandle);
// The completion trampoline every accelerator session is set up with.
VOID AcceleratorCompressionCallback(_In_ PVOID Cookie, _In_ ACCEL_STATUS Status, _In_ PVOID OperationData,
    _In_ PVOID Results);
// With an instance: its event callback (events 0 and 2); without: the library's
// added-instance hook (event 1). 0, or -1 for an instance that cannot be validated.
INT AcceleratorSetInstanceCallback(_In_opt_ PACCEL_INSTANCE_RECORD Instance,
    _In_opt_ PACCEL_INSTANCE_CALLBACK Callback, _In_opt_ PVOID Context);
// Validate that also accepts an instance whose device is suspended; paired with
// AcceleratorEndInstanceUse.
PACCEL_INSTANCE_RECORD AcceleratorGetCompressionInstance(_In_opt_ PACCEL_INSTANCE_RECORD Instance);

// ---- Accelerator instances ----

// CfHyl's record of one adopted compression instance, with the accelerator sessions of every
// session slot.
typedef struct CfInstance {
    PACCEL_INSTANCE_RECORD instance;
    LONG volatile requestsInFlight; // buffer requests and set-up work on this instance
    CfAccelSession* compressSessions[CF_SESSION_COUNT];
    CfAccelSession* decompressSessions[CF_SESSION_COUNT];
    UCHAR goingAway; // stopped or suspended: never picked again
    LIST_ENTRY listEntry; // both NULL while not linked
} CfInstance;

// Adopted instances, newest first. Session creation and teardown hold the same mutex while
// they open or close a session on every instance.
typedef struct CfInstanceList {
    LIST_ENTRY head;
    LONG count;
    FAST_MUTEX mutex;
} CfInstanceList;
extern CfInstanceList CfInstances;

_IRQL_requires_(PASSIVE_LEVEL) INT CfInstallInstanceHook(VOID);
ACCEL_INSTANCE_CALLBACK CfOnInstanceAdded;
ACCEL_INSTANCE_CALLBACK CfOnInstanceEvent;
// The least-loaded instance with its requests in flight already raised by one; NULL for none.
_IRQL_requires_(PASSIVE_LEVEL) CfInstance* CfInstancePickLeastLoaded(VOID);
VOID CfInstanceRelease(_In_ CfInstance* Instance);

// ---- Capability check ----

// Writes the algorithm codes the capabilities offer into the 255-byte list: the count, 0..3.
INT CfListAlgorithms(_In_opt_ const ACCEL_COMPRESSION_CAPABILITIES* Capabilities,
    _Out_writes_bytes_opt_(CF_ALGORITHM_LIST_LENGTH) PUCHAR List);
// 0 when the instance offers the code; -6 when not or its query fails; -1 without a record.
INT CfIsAlgorithmSupported(_In_ UCHAR Code, _In_opt_ CfInstance* Instance);
// The driver information's results beside 0 and the accelerator's status.
#define CF_INFO_NOTHING_OFFERED (-1)
#define CF_INFO_NO_RECORD (-4)
#define CF_INFO_NO_INSTANCE (-5)
// Fills the version words and, from the least-loaded instance, the algorithm list.
_IRQL_requires_(PASSIVE_LEVEL) INT CfFillDriverInfo(_Inout_opt_ CfDriverInfo* Info);

// A zeroed non-paged block, or NULL.
PVOID CfAllocateZeroed(_In_ SIZE_T Size, _In_ ULONG Tag);
// Zeroes a block CfAllocateZeroed gave and frees it.
VOID CfFreeZeroed(_In_ PVOID Block, _In_ SIZE_T Size, _In_ ULONG Tag);
