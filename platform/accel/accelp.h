// Shared inside the simulated accelerator only.
#pragma once

#include <hyl/accel.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct AccelDevice;
struct AccelCompressionSession;
struct AccelService;

// A request of entry 59 or 61 on its session's ring, its buffer lists as they were submitted.
struct AccelChunk {
    const AccelCompressionSession* Session;
    bool Compress;
    std::vector<ACCEL_FLAT_BUFFER> Source;
    std::vector<ACCEL_FLAT_BUFFER> Destination;
    PACCEL_COMPRESSION_OP_DATA Operation;
    PACCEL_COMPRESSION_RESULTS Results;
    PVOID Cookie;
};

// The completion thread of one compression service instance and the requests of its sessions.
struct AccelWorker {
    std::thread Thread;
    std::condition_variable Wake;
    std::deque<AccelChunk> Queue; // in submission order
    std::deque<AccelChunk> Held;  // never to complete; given back when their session goes
    bool Stop;
};

// A range entry 77 mapped for a service's requests, until entry 78 releases it.
struct AccelMapping {
    const AccelService* Service;
};

// One service instance; its address is its service handle.
struct AccelService {
    AccelDevice* Device;
    ACCEL_SERVICE_TYPE Type;
    USHORT Index;
    std::unique_ptr<AccelWorker> Worker; // a compression instance's, from its first session on
};

// A compression session from set-up to removal: its ring and what its completions need.
struct AccelRing {
    AccelService* Service;
    ACCEL_COMPRESSION_SETUP Setup; // with the CRC-64 model of the latest reset
    PACCEL_COMPRESSION_CALLBACK Callback;
    ULONG Outstanding; // on the ring: queued or held, not yet taken for completion
    ULONG Completing;  // taken; their callbacks have not returned yet
    bool Removing;
};

// The cipher contexts of a symmetric session (symmetric.cpp's), keyed as a device keeps a
// session's key schedule between operations.
struct AccelSymCiphers;
struct AccelSymCiphersFree {
    void operator()(AccelSymCiphers* Ciphers) const;
};

using AccelKeptCiphers = std::unique_ptr<AccelSymCiphers, AccelSymCiphersFree>;

// A symmetric session from set-up to removal. An operation takes the contexts out for its
// duration, so no two operations use one at once.
struct AccelSymRecord {
    const AccelService* Service;
    ULONG64 SetUp; // which set-up at this memory
    AccelKeptCiphers Ciphers;
};

// A completion knob of a device: its value and the completions it still acts on.
struct AccelKnob {
    LONG Value;
    ULONG Remaining;
};

// What the plan does with the calls of one entry, and what it has seen of them.
struct AccelEntryPlan {
    ACCEL_STATUS Status;
    ULONG Remaining; // calls still to fault; HYL_ACCEL_ALWAYS for every call
    ULONG Skip;      // calls still let through before the fault starts
    bool Writes;     // a faulted call does its work before it answers Status
    bool Blocked;
    ULONG Held;
    ULONG64 Calls;
};

// Index of a service type in the per-type arrays.
enum AccelTypeSlot { AccelSlotCompression, AccelSlotAsymmetric, AccelSlotSymmetric, AccelSlots };
bool AccelTypeSlotOf(ACCEL_SERVICE_TYPE Type, AccelTypeSlot* Slot);

// Lists the device with the PnP manager as its configuration and state say.
void AccelPublishEntity(AccelDevice* Device);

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
    ULONG RingSize; // requests each compression session may have outstanding
    AccelKnob Knobs[HylAccelCompletionKnobs];
    ULONG TagsUnwritten; // CCM and GCM operations still to leave their tag unwritten
};

// The whole simulator; one lock guards it, Changed wakes held calls and their watchers.
struct AccelMachine {
    std::mutex Lock;
    std::condition_variable Changed;
    std::vector<std::unique_ptr<AccelDevice>> Devices; // by number, removed ones included
    std::unordered_set<const AccelService*> Live;
    std::unordered_map<const void*, AccelRing> Sessions; // by session memory
    std::unordered_map<const void*, std::unique_ptr<AccelMapping>> Mappings; // by mapping handle
    std::unordered_map<const void*, AccelSymRecord> SymSessions; // by session memory
    ULONG64 SymSetUps; // symmetric sessions set up so far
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
    // What an entry that did its work answers: the planned status of a call faulted after
    // its work (entry 0), else the work's own.
    ACCEL_STATUS Finish(ACCEL_STATUS Status) const { return Written_ ? Status_ : Status; }

private:
    bool Answered_ = false;
    bool Written_ = false;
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

// Entries 18 and 19: DH phase 1 (the public value) and phase 2 (the agreed value).
ACCEL_STATUS AccelDhPhase1(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PVOID Output);
ACCEL_STATUS AccelDhPhase2(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PVOID Output);

// Entries 21, 22, 23 (DSA p, g and y), 26 and 27 (DSA sign and verify).
ACCEL_STATUS AccelDsaGenerateP(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PBOOLEAN Flag, PVOID P);
ACCEL_STATUS AccelDsaGenerateG(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PBOOLEAN Flag, PVOID G);
ACCEL_STATUS AccelDsaGenerateY(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PBOOLEAN Flag, PVOID Y);
ACCEL_STATUS AccelDsaSign(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PBOOLEAN Flag, PVOID R, PVOID S);
ACCEL_STATUS AccelDsaVerify(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PBOOLEAN Verified);

// Entries 44 and 45: the TLS 1.0-1.1 and TLS 1.2 PRFs on a symmetric instance.
ACCEL_STATUS AccelTlsPrf(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PVOID Output);
ACCEL_STATUS AccelTls12Prf(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    ULONG HashId, PVOID Output);

// Entries 14, 15 and 16: the RSA key derivation from two primes, the public and private operations.
ACCEL_STATUS AccelRsaGenerateKey(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PVOID PrivateKey, PVOID PublicKey);
ACCEL_STATUS AccelRsaPublicOp(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PVOID Output);
ACCEL_STATUS AccelRsaPrivateOp(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PVOID Output);

// A compression session as entry 55 lays it out in the caller's session memory; the simulator
// keeps its state in its ring.
#define ACCEL_SESSION_MAGIC 0x53534D43U
struct AccelCompressionSession {
    ULONG Magic; // ACCEL_SESSION_MAGIC from set-up to removal
    const AccelService* Service;
};

// The ring of the service's session in this memory (Lock held); NULL for anything else and
// for a session being removed.
AccelRing* AccelLookupRing(const AccelService* Service, const void* SessionMemory);
// A session's ring, and the service's completion thread unless it runs (Lock held).
void AccelOpenRing(AccelService* Service, const void* SessionMemory, const ACCEL_COMPRESSION_SETUP& Setup,
    PACCEL_COMPRESSION_CALLBACK Callback);
// Ends the service's session in this memory: the requests completing are waited for, every
// other one completes with ACCEL_STATUS_FATAL before this returns, and nothing completes later;
// false when there is no such session (Lock not held).
bool AccelCloseRing(const AccelService* Service, const void* SessionMemory);
// Ends the rings and completion threads of every service the device retired (Lock not held).
void AccelStopCompletions(AccelDevice* Device);
// Entries 59 and 61.
ACCEL_STATUS AccelCompressSubmit(ACCEL_SERVICE_HANDLE Handle, PVOID SessionMemory, PVOID SourceList,
    PVOID DestinationList, PVOID OperationData, PVOID Results, PVOID Cookie);
ACCEL_STATUS AccelDecompressSubmit(ACCEL_SERVICE_HANDLE Handle, PVOID SessionMemory, PVOID SourceList,
    PVOID DestinationList, PVOID OperationData, PVOID Results, PVOID Cookie);

// Entries 62 and 63: the zlib header and trailer of a deflate session's streams.
ACCEL_STATUS AccelGenerateHeader(PVOID SessionMemory, PVOID FlatBuffer, PVOID Results);
ACCEL_STATUS AccelGenerateFooter(PVOID SessionMemory, PVOID FlatBuffer, PVOID Results);
// Entries 77 and 78: ranges of locked MDLs mapped into buffer lists, and their release.
ACCEL_STATUS AccelMapBuffer(ACCEL_SERVICE_HANDLE Handle, PMDL Mdl, ULONG64 Offset, ULONG Length, UCHAR Flag,
    PVOID BufferList, ACCEL_CALLBACK Callback, PVOID CallbackContext, PVOID* MappingHandle);
ACCEL_STATUS AccelReleaseMapping(PVOID MappingHandle);
// The mappings of a retired service go with its requests (Lock held).
void AccelForgetMappings(const AccelService* Service);

// The data work of one request, which reaches its memory through its flat buffers.
ACCEL_COMPRESSION_RESULTS AccelCompressChunk(const ACCEL_COMPRESSION_SETUP& Setup, const AccelChunk& Chunk);
ACCEL_COMPRESSION_RESULTS AccelDecompressChunk(const ACCEL_COMPRESSION_SETUP& Setup, const AccelChunk& Chunk);
ULONG64 AccelCrc64(const ACCEL_CRC64_CONTROL& Model, const UCHAR* Data, SIZE_T Length);
void AccelZlibHeader(ULONG Level, UCHAR Header[2]);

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

// Symmetric entries: 0 operation, 1 session set-up, 2 session size, 12 removal, 13 buffer-list
// metadata size.
ACCEL_STATUS AccelSymPerformOp(ACCEL_SERVICE_HANDLE Handle, PVOID Tag, PVOID OperationData, PVOID SourceList,
    PVOID DestinationList, PVOID Verify);
ACCEL_STATUS AccelSymInitSession(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID SetupData,
    PVOID SessionMemory);
ACCEL_STATUS AccelSymGetSessionSize(ACCEL_SERVICE_HANDLE Handle, PVOID SetupData, PULONG Size);
ACCEL_STATUS AccelSymRemoveSession(ACCEL_SERVICE_HANDLE Handle, PVOID SessionMemory);
ACCEL_STATUS AccelSymBufferListMetaSize(ACCEL_SERVICE_HANDLE Handle, ULONG NumberOfBuffers, PULONG Size);

// The entry table every device answers with.
extern const ACCEL_INTERFACE AccelEntryTable;
