// Shared inside the simulated accelerator only.
#pragma once

#include <hyl/accel.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

struct AccelDevice;

// One service instance; its address is its service handle.
struct AccelService {
    AccelDevice* Device;
    ACCEL_SERVICE_TYPE Type;
    USHORT Index;
};

// What the plan does with the calls of one entry, and what it has seen of them.
struct AccelEntryPlan {
    ACCEL_STATUS Status;
    ULONG Remaining; // calls still to fault; HYL_ACCEL_ALWAYS for every call
    bool Blocked;
    ULONG Held;
    ULONG64 Calls;
};

// Index of a service type in the per-type arrays.
enum AccelTypeSlot { AccelSlotCompression, AccelSlotAsymmetric, AccelSlotSymmetric, AccelSlots };
bool AccelTypeSlotOf(ACCEL_SERVICE_TYPE Type, AccelTypeSlot* Slot);

struct AccelDevice {
    ULONG Number;
    HYL_ACCEL_CONFIG Config;
    HYL_ACCEL_DEVICE_STATE State;
    std::vector<std::unique_ptr<AccelService>> Services[AccelSlots]; // the live handles, by index
    std::vector<std::unique_ptr<AccelService>> Retired; // handles before a restart; never reused
    std::vector<ULONG> InstanceIds[AccelSlots];
    NTSTATUS AnswerStatus;
    USHORT AnswerSize;
    USHORT AnswerVersion;
    PDEVICE_OBJECT DeviceObject;   // the physical device: what entry 79 reports for its instances
    PDEVICE_OBJECT FunctionDevice; // the simulator's device over it, which answers the interface query
    UNICODE_STRING InterfaceLink;  // of GUID_ACCEL_DEVICE_INTERFACE
    bool Changing;                 // an event of the device is under way
    ACCEL_COMPRESSION_CAPABILITIES Capabilities; // what entry 54 reports for its instances
    AccelEntryPlan Plans[ACCEL_INTERFACE_ENTRIES];
};

// The whole simulator; one lock guards it, Changed wakes held calls and their watchers.
struct AccelMachine {
    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<std::unique_ptr<AccelDevice>> Devices; // by number, removed ones included
    std::unordered_set<const AccelService*> Live;
    AccelEntryPlan Plans[ACCEL_INTERFACE_ENTRIES];
    PDRIVER_OBJECT Driver; // the simulator's driver once loaded
    LONG ActiveCalls;      // entry calls in progress
};
extern AccelMachine Accel;

// A new running device with new handles and no device objects yet (Lock held).
AccelDevice* AccelNewDevice(const HYL_ACCEL_CONFIG& Config);
// The device's handles are never answered again; their records stay, so no later handle can
// take an old one's address (Lock held).
void AccelRetireServices(AccelDevice* Device);
// New handles for every service instance of the device (Lock held).
void AccelRenewServices(AccelDevice* Device);
// Frees every device and service and clears the machine's plan, as the driver unloads (Lock held).
void AccelForgetDevices();

// Loads the simulator's driver into this process's kernel unless it is loaded.
NTSTATUS AccelEnsureDriver();
// The device objects of a new device: a named physical device with the simulator's device over
// it, and the device interface registered, not enabled yet.
NTSTATUS AccelCreateStack(AccelDevice* Device);
// Detaches and deletes both device objects, once the device is removed.
void AccelDeleteStack(AccelDevice* Device);
// The control device \Device\HylAccelControl and its link, and its requests.
NTSTATUS AccelCreateControlDevice(PDRIVER_OBJECT DriverObject);
void AccelDeleteControlDevice();
DRIVER_DISPATCH AccelDispatchControl;

// The device with this number (Lock held); NULL when there is none.
AccelDevice* AccelLookupDevice(ULONG Number);
// The service a handle names (Lock held); NULL for a null, retired or unknown handle.
AccelService* AccelLookupService(ACCEL_SERVICE_HANDLE Handle);
// A device counts towards the machine's instances while it runs.
inline bool AccelOffers(const AccelDevice* Device) { return Device->State == HylAccelRunning; }
USHORT AccelCount(const HYL_ACCEL_CONFIG& Config, AccelTypeSlot Slot);

// One call of an entry through the fault plan: counted, held while the entry is blocked, and
// answered by a planned fault or a bad handle before the entry does its work.
class AccelCall {
public:
    // TakesHandle: the first argument is a service handle.
    AccelCall(ULONG Entry, ACCEL_SERVICE_HANDLE Handle, bool TakesHandle);
    ~AccelCall();
    AccelCall(const AccelCall&) = delete;
    AccelCall& operator=(const AccelCall&) = delete;
    // Set when the plan or the handle answers the call; the entry returns it untouched.
    bool Answered() const { return Answered_; }
    ACCEL_STATUS Status() const { return Status_; }
    AccelService* Service() const { return Service_; }

private:
    bool Answered_ = false;
    ACCEL_STATUS Status_ = ACCEL_STATUS_SUCCESS;
    AccelService* Service_ = nullptr;
};

// Entries 39, 40 and 41: modular exponentiation, modular inverse, prime test.
ACCEL_STATUS AccelModExp(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PVOID Output);
ACCEL_STATUS AccelModInverse(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PVOID Output);
ACCEL_STATUS AccelPrimeTest(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PVOID Output);

// Entries 28 and 31 (point multiplication), 33 (curve25519), 36 and 37 (ECDSA sign and verify).
ACCEL_STATUS AccelEcdsaPointMultiply(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag,
    PVOID OperationData, PBOOLEAN Flag, PVOID X, PVOID Y);
ACCEL_STATUS AccelEcPointMultiply(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PBOOLEAN Flag, PVOID X, PVOID Y);
ACCEL_STATUS AccelMontgomeryPointMultiply(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag,
    PVOID OperationData, PBOOLEAN Flag, PVOID X, PVOID Unused);
ACCEL_STATUS AccelEcdsaSign(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PBOOLEAN Flag, PVOID R, PVOID S);
ACCEL_STATUS AccelEcdsaVerify(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PBOOLEAN Verified);

// A compression session as entry 55 lays it out in the caller's session memory.
#define ACCEL_SESSION_MAGIC 0x53534D43U
struct AccelCompressionSession {
    ULONG Magic; // ACCEL_SESSION_MAGIC from set-up to removal
    const AccelService* Service;
    ACCEL_COMPRESSION_SETUP Setup; // with the CRC-64 model of the latest reset
    ACCEL_CALLBACK Callback;
    PVOID CallbackContext;
};

// Compression entries that move no data: 54 capabilities, 55 session set-up, 56 removal,
// 57 CRC-64 model, 72 session size, 73 queries.
extern const ACCEL_COMPRESSION_CAPABILITIES AccelFullCapabilities;
ACCEL_STATUS AccelCompressionCapabilities(ACCEL_SERVICE_HANDLE Handle, PVOID Capabilities);
ACCEL_STATUS AccelCompressionInitSession(ACCEL_SERVICE_HANDLE Handle, PVOID SessionMemory, PVOID Setup,
    PVOID CallbackContext, ACCEL_CALLBACK Callback);
ACCEL_STATUS AccelCompressionRemoveSession(ACCEL_SERVICE_HANDLE Handle, PVOID SessionMemory);
ACCEL_STATUS AccelCompressionResetSession(ACCEL_SERVICE_HANDLE Handle, PVOID SessionMemory, PVOID Crc64Control);
ACCEL_STATUS AccelCompressionSessionSize(ACCEL_SERVICE_HANDLE Handle, PVOID Setup, PULONG SessionSize,
    PULONG SecondSize);
ACCEL_STATUS AccelCompressionQuery(ACCEL_SERVICE_HANDLE Handle, ULONG Code, PULONG Answer);

// The entry table every device answers with.
extern const ACCEL_INTERFACE AccelEntryTable;
