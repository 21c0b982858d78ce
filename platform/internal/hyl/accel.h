// Control of the simulated accelerator for tests and the machine: devices and their service
// instances, device events, the answer to the interface query, and the fault plan.
#pragma once

#include <accel_interface.h>
#include <wdm.h>

// Service instances of each type on one device, and how the PnP manager lists it: its PCI
// device number (0: HYL_ACCEL_DEFAULT_PCI_DEVICE) and whether it is a virtual function.
typedef struct _HYL_ACCEL_CONFIG {
    USHORT Compression;
    USHORT Asymmetric;
    USHORT Symmetric;
    USHORT PciDevice;
    USHORT VirtualFunction; // 0 or 1
} HYL_ACCEL_CONFIG;

#define HYL_ACCEL_PCI_VENDOR 0xAC1E
#define HYL_ACCEL_DEFAULT_PCI_DEVICE 0x0A01

// What the simulator keeps of an RSA key between its private operations (its primes' Montgomery
// contexts) is pool memory of this tag, one block per key, until the key's memory is let go.
#define HYL_ACCEL_RSA_KEPT_TAG 0x6B527948 // 'HyRk' in memory order

// The plan of entries that take no service handle (8, 10, 11), and of calls whose handle names
// no device, belongs to the machine rather than to a device.
#define HYL_ACCEL_MACHINE MAXULONG
// A fault answered on every call until cleared.
#define HYL_ACCEL_ALWAYS MAXULONG

typedef enum _HYL_ACCEL_DEVICE_STATE {
    HylAccelRunning,
    HylAccelSuspended, // its services are offered to no one until it restarts
    HylAccelRemoved,
} HYL_ACCEL_DEVICE_STATE;

// What the completions of a device's compression requests do, each knob for a number of
// completions.
typedef enum _HYL_ACCEL_COMPLETION_KNOB {
    HylAccelCompletionDelay,    // Value milliseconds (at most HYL_ACCEL_MAX_DELAY) before each completion
    HylAccelCompletionNever,    // the request never completes; its session's removal ends it
    HylAccelCompletionStatus,   // the results carry status Value; -11 with half of the input consumed
    HylAccelCompletionChecksum, // the results checksum has its bits inverted
    HylAccelCompletionReorder,  // a request completes after the next one of its session, waiting for it
    HylAccelCompletionKnobs,
} HYL_ACCEL_COMPLETION_KNOB;
#define HYL_ACCEL_MAX_DELAY 600000

typedef struct _HYL_ACCEL_KNOB_STATUS {
    LONG Value;
    ULONG Remaining; // completions it still acts on; HYL_ACCEL_ALWAYS, or 0 when off
} HYL_ACCEL_KNOB_STATUS;

// Requests each compression session of a device may have outstanding; a new device's.
#define HYL_ACCEL_DEFAULT_RING_SIZE 128
#define HYL_ACCEL_MAX_RING_SIZE 65536

typedef struct _HYL_ACCEL_DEVICE_STATUS {
    HYL_ACCEL_DEVICE_STATE State;
    HYL_ACCEL_CONFIG Config;
    ULONG64 Calls[ACCEL_INTERFACE_ENTRIES]; // every call of each entry, faulted and held ones included
    ULONG Held[ACCEL_INTERFACE_ENTRIES];    // calls waiting at a blocked entry now
    ULONG RingSize;                         // 0 for the machine
    HYL_ACCEL_KNOB_STATUS Knobs[HylAccelCompletionKnobs];
} HYL_ACCEL_DEVICE_STATUS;

// The simulator's driver entry, for a kernel that loads it as a service. In a process whose
// kernel has not loaded it, the first device added loads it (service HylAccel).
HYL_PLATFORM_API NTSTATUS HylAccelDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);
// The simulator's driver object while it is loaded, however it was, NULL otherwise: whoever had
// the first device load it unloads it with HylIoUnloadDriver.
HYL_PLATFORM_API PDRIVER_OBJECT HylAccelDriverObject(void);

// Adds a running device with new service handles: a named physical device with the simulator's
// device over it, whose GUID_ACCEL_DEVICE_INTERFACE is enabled (its arrival is reported
// asynchronously). Device receives its number, never reused while the driver stays loaded.
HYL_PLATFORM_API NTSTATUS HylAccelAddDevice(const HYL_ACCEL_CONFIG* Config, PULONG Device);
// Query-remove to the device's file objects, then, unless one vetoes (its status is returned and
// the PnP manager cancels the removal), the removal: handles retired, interface disabled,
// remove-complete, device objects deleted. Returns once everyone was told.
HYL_PLATFORM_API NTSTATUS HylAccelRemoveDevice(ULONG Device);
// The removal without the query, as when the device is pulled out.
HYL_PLATFORM_API NTSTATUS HylAccelSurpriseRemoveDevice(ULONG Device);
// A removal given up after its query: query-remove, then remove-cancelled; the device stays.
HYL_PLATFORM_API NTSTATUS HylAccelCancelRemoveDevice(ULONG Device);
// GUID_ACCEL_EVENT_SUSPEND to the device's file objects; its services are offered to no one
// until it restarts, though its handles still answer. Returns once everyone was told.
HYL_PLATFORM_API NTSTATUS HylAccelSuspendDevice(ULONG Device);
// A suspended device's new service handles (the old ones answer -4 from now on), then
// GUID_ACCEL_EVENT_RESTART; STATUS_INVALID_DEVICE_STATE, nothing changed, for a device that is
// not suspended.
HYL_PLATFORM_API NTSTATUS HylAccelRestartDevice(ULONG Device);
// The device's physical device object while it is present, NULL otherwise.
HYL_PLATFORM_API PDEVICE_OBJECT HylAccelDeviceObject(ULONG Device);
// STATUS_DEVICE_NOT_READY from an event while another event of the same device is under way.

// The numbers of the devices not removed, in the order they were added.
HYL_PLATFORM_API NTSTATUS HylAccelEnumerateDevices(PULONG Devices, ULONG Capacity, PULONG Count);
HYL_PLATFORM_API NTSTATUS HylAccelQueryDevice(ULONG Device, HYL_ACCEL_DEVICE_STATUS* Status);

// The device's service handle of a type and index; STATUS_NOT_FOUND beyond its count.
HYL_PLATFORM_API NTSTATUS HylAccelServiceHandle(ULONG Device, ACCEL_SERVICE_TYPE Type, USHORT Index,
    PACCEL_SERVICE_HANDLE Handle);
// The word at byte 924 of the information of one service instance; it survives restarts.
HYL_PLATFORM_API NTSTATUS HylAccelSetInstanceId(ULONG Device, ACCEL_SERVICE_TYPE Type, USHORT Index, ULONG Value);

// What entry 54 reports for the device's compression instances; a new device offers every kind.
HYL_PLATFORM_API NTSTATUS HylAccelSetCompressionCapabilities(ULONG Device,
    const ACCEL_COMPRESSION_CAPABILITIES* Capabilities);

// The answer to an interface query for GUID_ACCEL_INTERFACE: by default success with Size 704
// and Version 2; a failing Status answers nothing else.
HYL_PLATFORM_API NTSTATUS HylAccelSetInterfaceAnswer(ULONG Device, NTSTATUS Status, USHORT Size, USHORT Version);
// Sends IRP_MN_QUERY_INTERFACE for GUID_ACCEL_INTERFACE (Size 704, Version 2, into Interface) to
// the top of the device's stack and returns its status.
HYL_PLATFORM_API NTSTATUS HylAccelQueryInterface(ULONG Device, PACCEL_INTERFACE Interface);

// The next Count calls of Entry (HYL_ACCEL_ALWAYS: every call) answer Status without doing
// anything; Count 0 clears the fault. Replaces the entry's fault before.
HYL_PLATFORM_API NTSTATUS HylAccelSetFault(ULONG Device, ULONG Entry, ACCEL_STATUS Status, ULONG Count);
// A fault of Count calls that starts after the entry's next Skip calls went through. With Writes
// each faulted call first does its work, outputs written, and then answers Status: a device that
// fails, or times out, after it wrote. Writes is taken by entry 0 only (STATUS_NOT_SUPPORTED
// elsewhere). HylAccelSetFault is this with Skip 0 and without Writes.
typedef struct _HYL_ACCEL_FAULT {
    ACCEL_STATUS Status;
    ULONG Count;
    ULONG Skip;
    BOOLEAN Writes;
} HYL_ACCEL_FAULT;
HYL_PLATFORM_API NTSTATUS HylAccelSetFaultPlan(ULONG Device, ULONG Entry, const HYL_ACCEL_FAULT* Fault);
// The compression sessions of the device take up to Size requests each (1 to
// HYL_ACCEL_MAX_RING_SIZE); a further submission answers -2 until one is taken for completion.
HYL_PLATFORM_API NTSTATUS HylAccelSetRingSize(ULONG Device, ULONG Size);
// The next Count completions of the device's compression requests (HYL_ACCEL_ALWAYS: every
// one) take the knob with Value; Count 0 turns it off. The knobs act independently.
HYL_PLATFORM_API NTSTATUS HylAccelSetCompletionKnob(ULONG Device, HYL_ACCEL_COMPLETION_KNOB Knob, LONG Value,
    ULONG Count);
// The next Count CCM and GCM operations of entry 0 on the device (HYL_ACCEL_ALWAYS: every one)
// compute their tag but leave it unwritten; Count 0 turns this off.
HYL_PLATFORM_API NTSTATUS HylAccelLeaveTagsUnwritten(ULONG Device, ULONG Count);
// Calls of Entry wait from now on until the entry is released; releasing lets the held calls go.
HYL_PLATFORM_API NTSTATUS HylAccelBlockEntry(ULONG Device, ULONG Entry);
HYL_PLATFORM_API NTSTATUS HylAccelReleaseEntry(ULONG Device, ULONG Entry);
// Waits until at least Count calls are held at the blocked Entry; STATUS_INVALID_DEVICE_STATE
// when the entry is not blocked or is released first.
HYL_PLATFORM_API NTSTATUS HylAccelWaitHeldCalls(ULONG Device, ULONG Entry, ULONG Count);

// In the calling process: every call of entry 41 that the fault plan lets through hands its
// WitnessCount to the recorder, in the order of the calls; none stops the recording.
typedef void (*HYL_ACCEL_WITNESS_RECORDER)(ULONG WitnessCount);
HYL_PLATFORM_API void HylAccelSetWitnessRecorder(HYL_ACCEL_WITNESS_RECORDER Recorder);
