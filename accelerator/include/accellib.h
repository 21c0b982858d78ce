// Accelerator access library: finds the accelerator devices, keeps their service instances in
// one list, spreads requests over them by load and wraps the accelerator's entries. Built into
// each driver that uses the accelerator; every driver image has its own library state.
#pragma once

#include <ntddk.h>
#include <accel_interface.h>

#include <cstddef>

// Pool tags, written as the characters appear in a pool dump.
#define ACCEL_DEVICE_TAG 0x504E5051UL   // "PNPQ" device records
#define ACCEL_NAME_TAG 0x504E5053UL     // "PNPS" symbolic link names
#define ACCEL_INSTANCE_TAG 0x4B565A49UL // "KVZI" instance records and handle arrays
#define ACCEL_COOKIE_TAG 0x00544147UL   // "GAT" request cookies

#define ACCEL_INSTANCE_MAGIC 0x52554E21UL
#define ACCEL_COOKIE_SIZE 24

// The counter and service handle a request uses.
typedef enum _ACCEL_LOAD_CLASS {
    AccelLoadSymmetric = 0,
    AccelLoadAsymmetric = 1,
    AccelLoadCompression = 2,
} ACCEL_LOAD_CLASS;

typedef enum _ACCEL_DEVICE_STATE {
    AccelDeviceNew = 0,
    AccelDeviceOpened = 1,
    AccelDeviceRunning = 2,
    AccelDeviceStopping = 3,
    AccelDeviceRemoved = 4,
} ACCEL_DEVICE_STATE;

typedef enum _ACCEL_DEVICE_AVAILABILITY {
    AccelAvailabilityNew = 0,
    AccelAvailabilityNormal = 1,
    AccelAvailabilitySuspended = 2,
    AccelAvailabilityResumed = 3,
} ACCEL_DEVICE_AVAILABILITY;

typedef enum _ACCEL_INSTANCE_EVENT {
    AccelInstanceStopping = 0,
    AccelInstanceAdded = 1,
    AccelInstanceSuspended = 2,
} ACCEL_INSTANCE_EVENT;

typedef struct _ACCEL_INSTANCE_RECORD ACCEL_INSTANCE_RECORD, *PACCEL_INSTANCE_RECORD;

// What the host of the library is told of an instance, in the library's notification thread.
typedef VOID ACCEL_INSTANCE_CALLBACK(_In_ PACCEL_INSTANCE_RECORD Instance, _In_opt_ PVOID Context,
    _In_ ACCEL_INSTANCE_EVENT Event);
typedef ACCEL_INSTANCE_CALLBACK* PACCEL_INSTANCE_CALLBACK;

// One arrived accelerator device.
typedef struct _ACCEL_DEVICE_RECORD {
    PDEVICE_OBJECT DeviceObject;
    PFILE_OBJECT FileObject;
    PVOID TargetNotification;
    ACCEL_INTERFACE Interface;
    LONG volatile TotalInFlight;       // validated uses
    LONG volatile AsymmetricInFlight;  // ACCEL_LOAD_CLASS 1
    LONG volatile SymmetricInFlight;   // ACCEL_LOAD_CLASS 0
    LONG volatile CompressionInFlight; // ACCEL_LOAD_CLASS 2
    PACCEL_INSTANCE_RECORD* Instances;
    ULONG InstanceCount;
    LIST_ENTRY ListEntry; // in the device list while the device runs
    UNICODE_STRING SymbolicLinkName;
    LONG volatile State;        // ACCEL_DEVICE_STATE
    LONG volatile Availability; // ACCEL_DEVICE_AVAILABILITY
    LIST_ENTRY LibraryEntry;    // in the library's records from arrival until freed
} ACCEL_DEVICE_RECORD, *PACCEL_DEVICE_RECORD;
static_assert(offsetof(ACCEL_DEVICE_RECORD, Interface) == 24);
static_assert(offsetof(ACCEL_DEVICE_RECORD, TotalInFlight) == 24 + ACCEL_INTERFACE_SIZE);
static_assert(offsetof(ACCEL_DEVICE_RECORD, CompressionInFlight) == 740);
static_assert(offsetof(ACCEL_DEVICE_RECORD, Instances) == 744 && offsetof(ACCEL_DEVICE_RECORD, ListEntry) == 760);
static_assert(offsetof(ACCEL_DEVICE_RECORD, SymbolicLinkName) == 776 && offsetof(ACCEL_DEVICE_RECORD, State) == 792);
static_assert(offsetof(ACCEL_DEVICE_RECORD, Availability) == 796 && sizeof(ACCEL_DEVICE_RECORD) == 816);

// One service instance; live while Magic is ACCEL_INSTANCE_MAGIC. Its generation is never
// given to another record of this library, so a holder that keeps it beside the pointer never
// takes a record later made at the same address for this one.
struct _ACCEL_INSTANCE_RECORD {
    ULONG volatile Magic;
    ULONG Generation;
    ACCEL_SERVICE_HANDLE AsymmetricHandle;  // service type 5
    ACCEL_SERVICE_HANDLE SymmetricHandle;   // service type 6
    ACCEL_SERVICE_HANDLE CompressionHandle; // service type 1
    ULONG Exclusive; // the word at byte 924 of the instance's information; never picked by load
    PACCEL_DEVICE_RECORD Device;
    PACCEL_INSTANCE_CALLBACK AcceleratorInstanceCallback;
    PVOID AcceleratorInstanceContext;
    LIST_ENTRY ListEntry; // in the instance list while started
};
static_assert(offsetof(ACCEL_INSTANCE_RECORD, Generation) == 4 && offsetof(ACCEL_INSTANCE_RECORD, AsymmetricHandle) == 8 &&
              offsetof(ACCEL_INSTANCE_RECORD, Exclusive) == 32);
static_assert(offsetof(ACCEL_INSTANCE_RECORD, Device) == 40 && offsetof(ACCEL_INSTANCE_RECORD, ListEntry) == 64);
static_assert(sizeof(ACCEL_INSTANCE_RECORD) == 80);

// The library-wide hook told of every instance started (event 1); none until the host sets it.
typedef struct _ACCEL_INSTANCE_HOOK {
    PACCEL_INSTANCE_CALLBACK Callback;
    PVOID Context;
} ACCEL_INSTANCE_HOOK;
extern ACCEL_INSTANCE_HOOK AcceleratorInstanceAddedHook;

// Walkers of the instance list without its mutex: between enter and leave no record they can
// reach is freed. The stop of an instance waits for the walkers of the epoch it ends.
typedef struct _ACCEL_LIST_READERS {
    LONG volatile Epoch;
    LONG volatile Count[2];
} ACCEL_LIST_READERS;

// The library's state in this driver image.
typedef struct _ACCEL_LIBRARY {
    LIST_ENTRY DeviceList; // running devices, newest first
    KSPIN_LOCK DeviceListLock;
    LIST_ENTRY InstanceList; // started instances, newest first
    FAST_MUTEX InstanceListMutex;
    ACCEL_LIST_READERS Readers;
    LONG volatile Draining; // set while a stop waits for requests in flight
    PDEVICE_OBJECT LibraryDevice;
    PVOID InterfaceNotification;
    LOOKASIDE_LIST_EX CookieList; // 24-byte request cookies of the compression wrappers
    LIST_ENTRY Records;           // every device record the library holds
    LIST_ENTRY RetiredInstances;  // stopped instances still counted by requests in flight
    LIST_ENTRY RetiredDevices;    // removed devices still counted by requests in flight
    LONG volatile Retired;        // records in the two lists above
    LONG volatile ReclaimPending; // a work item that frees retired records is queued, not begun
    LONG volatile ReclaimsQueued; // such work items queued or running
    LONG volatile Generation;     // the latest given to an instance record
    KEVENT NotificationLock;      // one notification handled at a time
} ACCEL_LIBRARY;
extern ACCEL_LIBRARY AcceleratorLibrary;

// ---- Library and device management ----

_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS AcceleratorLibraryInitialize(_In_ PDRIVER_OBJECT DriverObject);
_IRQL_requires_(PASSIVE_LEVEL) VOID AcceleratorLibraryShutdown(_In_ PDRIVER_OBJECT DriverObject);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS AcceleratorPnpNotification(_In_ PVOID NotificationStructure,
    _Inout_opt_ PVOID Context);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS AcceleratorOpenDevice(_Inout_ PACCEL_DEVICE_RECORD Device);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS AcceleratorQueryInterface(_Inout_ PACCEL_DEVICE_RECORD Device);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS AcceleratorStartInstances(_Inout_ PACCEL_DEVICE_RECORD Device);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS AcceleratorStopInstances(_Inout_ PACCEL_DEVICE_RECORD Device);
_IRQL_requires_(PASSIVE_LEVEL) INT AcceleratorSuspendInstances(_Inout_ PACCEL_DEVICE_RECORD Device);
_IRQL_requires_(PASSIVE_LEVEL) INT AcceleratorWaitInstances(_In_ PACCEL_DEVICE_RECORD Device);

// The accelerator status map: 0 success, -2 STATUS_RETRY, -3 STATUS_NO_MEMORY, -4
// STATUS_INVALID_PARAMETER, -5 STATUS_IO_TIMEOUT, -11 STATUS_BUFFER_TOO_SMALL, else
// STATUS_UNSUCCESSFUL.
NTSTATUS AcceleratorStatusToNtStatus(_In_ INT Status);

// ---- Instance selection ----

// The in-flight counter of a load class on the device; NULL for any other class.
LONG volatile* AcceleratorLoadCounter(_In_ PACCEL_DEVICE_RECORD Device, _In_ ULONG Class);
// The instance's service handle of a load class; NULL when it has none.
ACCEL_SERVICE_HANDLE AcceleratorServiceHandle(_In_ PACCEL_INSTANCE_RECORD Instance, _In_ ULONG Class);

VOID AcceleratorListReaderEnter(_Out_ PLONG Epoch);
VOID AcceleratorListReaderLeave(_In_ LONG Epoch);
// Inside a reader section: Instance itself when it is in the instance list, with none the first
// listed record; NULL otherwise. A stale pointer is recognised without reading through it.
PACCEL_INSTANCE_RECORD AcceleratorLookupInstance(_In_opt_ PACCEL_INSTANCE_RECORD Instance);

PACCEL_INSTANCE_RECORD AcceleratorPickLeastLoaded(_In_ ACCEL_LOAD_CLASS Class);
PACCEL_INSTANCE_RECORD AcceleratorAcquireInstance(_In_opt_ PACCEL_INSTANCE_RECORD Instance,
    _In_ ACCEL_LOAD_CLASS Class);
VOID AcceleratorReleaseInstance(_In_opt_ PACCEL_INSTANCE_RECORD Instance, _In_ ACCEL_LOAD_CLASS Class);
// Instance (with none the first listed record) counted in flight on its device when it is
// listed, live (or, when asked, on a suspended device) and its handles are valid; else NULL.
PACCEL_INSTANCE_RECORD AcceleratorReferenceListedInstance(_In_opt_ PACCEL_INSTANCE_RECORD Instance,
    _In_ BOOLEAN AcceptSuspended);
PACCEL_INSTANCE_RECORD AcceleratorValidateInstance(_In_opt_ PACCEL_INSTANCE_RECORD Instance);
// As AcceleratorValidateInstance, when Instance is still the record of that generation.
PACCEL_INSTANCE_RECORD AcceleratorValidateInstanceGeneration(_In_ PACCEL_INSTANCE_RECORD Instance,
    _In_ ULONG Generation);
VOID AcceleratorEndInstanceUse(_In_ PACCEL_INSTANCE_RECORD Instance);
// A count of a device went down to Left: at 0, retired records are freed in a work item.
VOID AcceleratorCountDropped(_In_ LONG Left);
PACCEL_INSTANCE_RECORD AcceleratorSelectSymInstance(VOID);
INT AcceleratorListInstances(_In_ USHORT Count, _Out_writes_(Count) PACCEL_INSTANCE_RECORD* Instances);
INT AcceleratorEnumerateInstances(_In_ USHORT Count, _Out_writes_(Count) PACCEL_INSTANCE_RECORD* Instances);
PACCEL_INSTANCE_RECORD GetAcceleratorInstance(VOID);

// ---- Call wrappers: the entry's status, or -1 without a usable instance ----

INT AcceleratorSymPerformOp(_In_opt_ PACCEL_INSTANCE_RECORD Instance, PVOID Tag, PVOID OperationData,
    PVOID SourceList, PVOID DestinationList, PVOID Verify);
INT AcceleratorSymInitSession(_In_opt_ PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID SetupData,
    PVOID SessionMemory);
INT AcceleratorSymGetSessionSize(_In_opt_ PACCEL_INSTANCE_RECORD Instance, PVOID SetupData, PULONG Size);
INT AcceleratorSymRemoveSession(_In_opt_ PACCEL_INSTANCE_RECORD Instance, PVOID SessionMemory);
INT AcceleratorSymBufferListMetaSize(_In_opt_ PACCEL_INSTANCE_RECORD Instance, ULONG NumberOfBuffers, PULONG Size);
INT AcceleratorRsaGenerateKey(_In_opt_ PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID Tag,
    PVOID OperationData, PVOID Output1, PVOID Output2);
INT AcceleratorRsaEncrypt(_In_opt_ PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID Tag,
    PVOID OperationData, PVOID Output);
INT AcceleratorRsaDecrypt(_In_opt_ PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID Tag,
    PVOID OperationData, PVOID Output);
INT AcceleratorDhPhase1(_In_opt_ PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID Tag,
    PVOID OperationData, PVOID Output);
INT AcceleratorDhPhase2(_In_opt_ PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID Tag,
    PVOID OperationData, PVOID Output);
INT AcceleratorDsaGenerateP(_In_opt_ PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID Tag,
    PVOID OperationData, PBOOLEAN Flag, PVOID P);
INT AcceleratorDsaGenerateG(_In_opt_ PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID Tag,
    PVOID OperationData, PBOOLEAN Flag, PVOID G);
INT AcceleratorDsaGenerateY(_In_opt_ PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID Tag,
    PVOID OperationData, PBOOLEAN Flag, PVOID Y);
INT AcceleratorDsaSign(_In_opt_ PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID Tag,
    PVOID OperationData, PBOOLEAN Flag, PVOID R, PVOID S);
INT AcceleratorDsaVerify(_In_opt_ PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID Tag,
    PVOID OperationData, PBOOLEAN Verified);
INT AcceleratorEcdsaPointMultiply(_In_opt_ PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID Tag,
    PVOID OperationData, PBOOLEAN Flag, PVOID X, PVOID Y);
INT AcceleratorEcPointMultiply(_In_opt_ PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID Tag,
    PVOID OperationData, PBOOLEAN Flag, PVOID X, PVOID Y);
INT AcceleratorMontgomeryMultiply(_In_opt_ PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID Tag,
    PVOID OperationData, PBOOLEAN Flag, PVOID X, PVOID Unused);
INT AcceleratorEcdsaSign(_In_opt_ PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID Tag,
    PVOID OperationData, PBOOLEAN Flag, PVOID R, PVOID S);
INT AcceleratorEcdsaVerify(_In_opt_ PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID Tag,
    PVOID OperationData, PBOOLEAN Verified);
INT AcceleratorModExp(_In_opt_ PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID Tag,
    PVOID OperationData, PVOID Result);
INT AcceleratorModInverse(_In_opt_ PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID Tag,
    PVOID OperationData, PVOID Result);
INT AcceleratorPrimeTest(_In_opt_ PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID Tag,
    PVOID OperationData, PVOID IsPrime);
INT AcceleratorTlsPrf(_In_opt_ PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID Tag,
    PVOID OperationData, PVOID Output);
INT AcceleratorTls12Prf(_In_opt_ PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID Tag,
    PVOID OperationData, ULONG HashId, PVOID Output);
