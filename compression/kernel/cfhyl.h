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
#define CF_SESSION_TAG 0x00534553UL  // "SES" session records
#define CF_GROUP_TAG 0x00004A53UL    // "SJ" request-group availability bytes
#define CF_REQUEST_TAG 0x43465251UL  // "QRFC" request records
#define CF_CRC_TAG 0x00435243UL      // "CRC" per-chunk CRC-64 records
#define CF_LIST_TAG 0x00434642UL     // "BFC" buffer lists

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
// Destroys every session of the table, at unload.
_IRQL_requires_(PASSIVE_LEVEL) VOID CfTeardownAllSessions(VOID);
// Told of process exits from the queue's initialisation until unload: a process that ends takes
// the sessions it set up with it.
VOID CfOnProcessNotify(_In_ HANDLE ParentId, _In_ HANDLE ProcessId, _In_ BOOLEAN Create);
// The session library's kernel build for other kernel drivers, slot by slot.
extern "C" const HzApiEntry hzApiTable[HZ_API_TABLE_ENTRIES];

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
    _Out_opt_ PULONG Size, _Out_opt_ PULONG SecondSize);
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
    LONG volatile ready; // 1 once head, count and mutex are set up
} CfInstanceList;
extern CfInstanceList CfInstances;

_IRQL_requires_(PASSIVE_LEVEL) INT CfInstallInstanceHook(VOID);
ACCEL_INSTANCE_CALLBACK CfOnInstanceAdded;
ACCEL_INSTANCE_CALLBACK CfOnInstanceEvent;
// The least-loaded instance with its requests in flight already raised by one; NULL for none.
_IRQL_requires_(PASSIVE_LEVEL) CfInstance* CfInstancePickLeastLoaded(VOID);
VOID CfInstanceRelease(_In_ CfInstance* Instance);

// ---- DMA memory and the pre-allocated pool ----

// A chunk size that makes one chunk of the whole buffer.
#define CF_WHOLE_BUFFER 0x80000000U
// The largest chunk a session is set up with, as the session library allows it.
#define CF_LARGEST_CHUNK 524288
// The smallest: each chunk takes a window record and a submission of its own.
#define CF_SMALLEST_CHUNK 1024
// Sessions with chunks up to this size may borrow a group of the pool.
#define CF_LARGEST_BORROWED_CHUNK 65536
// Flat buffers of a window list, which the accelerator fills as it maps a caller's range.
#define CF_WINDOW_BUFFERS ACCEL_MAX_FLAT_BUFFERS
// 16 groups of one bounce list per request slot of a session.
#define CF_POOL_GROUPS 16
#define CF_POOL_BUFFERS (CF_POOL_GROUPS * CF_MAX_JOBS)
// The first metadata word of a bounce list that the accelerator has not used.
#define CF_FRESH_METADATA (~0ULL)
// The bounce size of a 65,536-byte chunk.
#define CF_POOL_BOUNCE_SIZE 73792

// The memory the accelerator reads or writes: bounce lists own a contiguous data block, window
// lists describe a mapped range of a caller's buffer.
typedef struct CfBufferList {
    ACCEL_BUFFER_LIST head;
    PVOID mappingHandle; // a mapped caller range, 0 for none
    ULONG dataLength;    // bounce list: its data block, of which head.TotalLength is offered
    PEPROCESS chargedProcess; // a staging list's data block is charged to it; NULL for none
    PMDL mdl;                 // a staging list's data block, described for mapping as a whole
} CfBufferList;

// One locked piece of a caller's buffer.
typedef struct CfBufferWindow {
    PMDL mdl; // NULL while not locked
    PVOID callerAddress;
    PVOID systemAddress; // NULL while not mapped
    ULONG length;
    ULONG offset; // from the start of the caller's buffer
    UCHAR locked;
} CfBufferWindow;
static_assert(sizeof(CfBufferWindow) == 40 && offsetof(CfBufferWindow, length) == 24);

// The driver-wide pool of bounce lists that sessions with small chunks borrow by group.
typedef enum CfPoolState {
    CfPoolNotStarted = 0,
    CfPoolReady = 1,
    CfPoolFilling = 2,
} CfPoolState;

typedef struct CfPreAllocatedPool {
    LONG volatile state; // CfPoolState
    CfBufferList* buffers[CF_POOL_BUFFERS];
    UCHAR groupTaken[CF_POOL_GROUPS];
    LONG allocated; // buffers[0 .. allocated - 1] exist
    LONG lent;
    FAST_MUTEX mutex; // initialised as the state leaves CfPoolNotStarted
} CfPreAllocatedPool;
extern CfPreAllocatedPool CfPool;

struct CfSession;

// 0, or -3 when no contiguous memory is left.
INT CfDmaAllocate(_Out_ PVOID* Address, _In_ ULONG Size);
CfBufferList* CfBounceListCreate(_In_ ULONG DataSize, _In_ ULONG MetadataSize);
CfBufferList* CfWindowListCreate(_In_ ULONG MetadataSize);
// The part of a bounce list's data block the accelerator may write, at most the block.
VOID CfBounceListOffer(_Inout_ CfBufferList* List, _In_ ULONG Room);
VOID CfBounceListFree(_In_opt_ CfBufferList* List);
struct CfRequest;
// A bounce list that stands in for the request's caller's buffer, with an MDL over its data
// block: the block is charged to the calling process when the caller is in user mode, as the
// buffer's locked pages would be. NULL past the quota or without memory.
_IRQL_requires_(PASSIVE_LEVEL) CfBufferList* CfStagingListCreate(_In_ struct CfRequest* Request, _In_ ULONG DataSize);
VOID CfWindowListFree(_In_opt_ CfBufferList* List);
// The bounce size of a chunk size that passed CfChunkSizeValid.
LONG CfBounceSize(_In_ LONG ChunkSize);
// Whole-buffer, or CF_SMALLEST_CHUNK to CF_LARGEST_CHUNK bytes.
BOOLEAN CfChunkSizeValid(_In_ ULONG ChunkSize);
// 0, -1 without an instance, -3 without memory, or the accelerator's status.
_IRQL_requires_(PASSIVE_LEVEL) INT CfSessionAllocateDma(_Inout_ struct CfSession* Session);
_IRQL_requires_(PASSIVE_LEVEL) INT CfSessionFreeDma(_Inout_ struct CfSession* Session);

_IRQL_requires_(PASSIVE_LEVEL) VOID CfPoolFill(VOID);
_IRQL_requires_(PASSIVE_LEVEL) BOOLEAN CfPoolTakeGroup(_Inout_ struct CfSession* Session);
_IRQL_requires_(PASSIVE_LEVEL) BOOLEAN CfPoolReturnGroup(_Inout_ struct CfSession* Session);
_IRQL_requires_(PASSIVE_LEVEL) VOID CfPoolFree(VOID);

// Locks window Index of the array in the requestor's mode for the access the window is used
// for, mapping it into system space when asked: 0 or -1.
_IRQL_requires_(PASSIVE_LEVEL) INT CfWindowLock(_In_ ULONG Index, _Inout_ CfBufferWindow* Windows,
    _In_ KPROCESSOR_MODE Mode, _In_ LOCK_OPERATION Operation, _In_ UCHAR Map);
INT CfWindowMap(_In_ ULONG Index, _Inout_ CfBufferWindow* Windows);
INT CfWindowUnlock(_Inout_ CfBufferWindow* Window);

// ---- Sessions and the session table ----

struct CfRequest;

// One chunk in flight; its fields change under its lock once the chunk is submitted.
typedef struct CfRequestSlot {
    ULONG chunkIndex;
    UCHAR busy;
    CfBufferList* sourceList; // window list
    ULONG sourceOffset;
    CfBufferList* bounceList; // the slot's own, or lent by the pool
    ULONG headerSize;         // whole-buffer compression: header room; decompression: destination offset
    CfBufferList* destinationList; // window list
    CfBufferList* outputList;      // what the accelerator writes: the bounce, destination or staging list
    ACCEL_COMPRESSION_RESULTS results;
    ULONG stored; // written as a stored block
    ACCEL_COMPRESSION_OP_DATA operation;
    struct CfRequest* request;
    KSPIN_LOCK lock; // always taken in-stack queued
    ULONG expectedChecksum;
    ULONG expectedSize;
    UCHAR lz4Checks; // CF_LZ4_CHECK_ bits of its block
    ULONG expectedContent; // of the frame its block ends
    LONG poolIndex; // of the lent bounce list, -1 for the slot's own
    UCHAR completed; // its results are final: the accelerator's, or a failure before it
    LONG volatile deferred; // a full ring met above APC_LEVEL: the submitter submits again
    ULONG submissions; // made so far of the chunk's submissions
    // A first try of a sequential block with what a chunk is given, cut short: a failure for want
    // of output room or of input makes the walk try it again widened.
    UCHAR probe;
} CfRequestSlot;

// A CfHyl hardware session: the caller's set-up record, what its requests share, and 511
// request slots cut into groups of maxJobs.
typedef struct CfSession {
    CfSetupBuffer setup; // sessionIndex holds the slot
    LONG slotIndex;
    CfRequestSlot slots[CF_MAX_JOBS];
    PUCHAR groupFree; // one byte per group: 1 free, 0 held
    LONG groupCount;
    FAST_MUTEX groupMutex; // the search for a free group
    LOOKASIDE_LIST_EX requestList;
    UCHAR lookasideReady;
    // Requests holding a record, plus CF_SESSION_CLOSING per teardown begun; at or above
    // CF_SESSION_CLOSING no request is let in.
    LONG volatile closing;
    LONG poolGroup; // borrowed group of the pool, -1 for none
    ULONG64 crc64Multiplier; // combine multiplier of one whole chunk, 0 until computed
    LONG volatile building; // set up or built now: nothing else takes the record
    UCHAR instancesOpen;  // open on every listed instance; guarded by the instance-list mutex
    LONG volatile destroying; // claimed by one destruction
    // Given up by their callers or queued: released by their last completions.
    LONG volatile abandonedRequests;
    HANDLE owner; // the process that set the session up from user mode; NULL for kernel clients
} CfSession;

// xxHash32 (seed 0) of data taken in pieces: four lanes over 16-byte stripes, the bytes of a
// stripe not yet whole held back.
typedef struct CfXxHash32 {
    ULONG lanes[4];
    UCHAR stripe[16];
    ULONG held;
    ULONG64 length;
} CfXxHash32;

VOID CfXxHash32Start(_Out_ CfXxHash32* State);
VOID CfXxHash32Add(_Inout_ CfXxHash32* State, _In_reads_bytes_(Length) const UCHAR* Data, _In_ SIZE_T Length);
ULONG CfXxHash32End(_In_ const CfXxHash32* State);
ULONG CfXxHash32Of(_In_reads_bytes_(Length) const UCHAR* Data, _In_ SIZE_T Length);

// One buffer request in flight, from its session's lookaside list, holding one request group.
typedef struct CfRequest {
    PACCEL_INSTANCE_RECORD instance; // every chunk goes here
    CfInstance* cfInstance;          // its requests in flight count this request
    LONG volatile error;             // the first accelerator status or engine error
    LONG expectedCompletions;
    LONG volatile completions;
    LONG volatile completing; // callbacks since the one processing began; 0 while none processes
    LONG volatile deferredSubmissions; // slots whose submission waits for the submitter
    LONG volatile finished; // woken or completed once
    LONG volatile walkEnded; // no chunk is added: the expected completions are final
    LONG volatile waitEnded; // the finishing and the waiting caller each add one; the second releases
    PUCHAR headerCursor;
    PUCHAR outputCursor;
    ULONG produced;
    // 32 bytes per chunk of a compression, per slot of the group of a decompression; or NULL.
    PVOID crc64Records;
    ULONG crc64RecordCount;
    ULONG64 crc64; // decompression: the chunks processed so far joined, not yet finalised
    UCHAR lz4Checksums[2]; // of the frame the walk reads: block checksums, content checksum
    ULONG lz4BlockMax; // the largest block the frame being read declares
    CfXxHash32 lz4Content; // of the output placed so far of the frame whose blocks complete
    CfRequestSlot* firstSlot; // of the group
    LONG group;
    LONG submitCursor;     // slot numbers within the group
    LONG completionCursor;
    PMDL sourceMdl;
    PUCHAR sourceAddress;
    ULONG64 sourceLength;
    PMDL destinationMdl;
    PUCHAR destinationAddress;
    ULONG64 destinationCapacity;
    ULONG sourceWindowCount;
    CfBufferWindow* sourceWindows;
    ULONG destinationWindowCount;
    ULONG nextDestinationWindow; // 1 at start
    ULONG currentDestinationWindow;
    CfBufferWindow* destinationWindows;
    ULONG windowEntries; // allocated in each window array
    PUCHAR callerSource; // the source as the requestor gave it, read in its mode
    // Output of a widened sequential block, made at its first use, or of a whole-buffer request.
    CfBufferList* staging;
    UCHAR widen; // the latest probe failed for want of room or input
    UCHAR windowFailed; // a window could not be locked or mapped, or the source not read
    ULONG signalWindow;
    ULONG signalThreshold;
    ULONG msZipTrailingSize;
    KEVENT progress; // synchronization
    WDFREQUEST frameworkRequest; // the queue path's, NULL on the per-buffer path
    struct CfSession* session;
    UCHAR callerWaits;
    UCHAR compress;
    KEVENT done; // notification
    ULONG consumedEnd;
    ULONG lastChecksum; // results checksum of the latest chunk processed
    ULONG processorMode; // of the requestor
    PVOID blockMetadata; // the caller's HzBlockMetadata list, or NULL
    ULONG64 blockMetadataEntries; // entries the list was locked with
    LONG chunkSize;
    UCHAR chunked; // the chunk size is not CF_WHOLE_BUFFER
    INT engineResult; // of a queued request, kept for its completion
} CfRequest;

// The closing counter's unit for a teardown; requests count below it.
#define CF_SESSION_CLOSING 0x10000
// The creation results beside 0 and -1.
#define CF_SESSION_TABLE_FULL (-2)
#define CF_SESSION_NOT_OFFERED 11
#define CF_SESSION_NO_INSTANCE 13

// The table of 256 sessions; a claimed slot may hold a record still being built.
extern CfSession* volatile CfSessionTable[CF_SESSION_COUNT];

// Empties the table at queue initialisation.
_IRQL_requires_(PASSIVE_LEVEL) VOID CfSessionTableInitialize(VOID);
// 0, CF_SESSION_NO_INSTANCE, CF_SESSION_NOT_OFFERED, CF_SESSION_TABLE_FULL or -1. On success
// and after a failure with a claimed slot, Setup->sessionIndex holds the slot. A kernel client's
// session belongs to no process, whatever request its thread serves.
_IRQL_requires_(PASSIVE_LEVEL) INT CfSessionCreate(_Inout_ CfSetupBuffer* Setup);
// The same for a requestor (CfRequestor), which then owns the session.
_IRQL_requires_(PASSIVE_LEVEL) INT CfSessionCreateFor(_Inout_ CfSetupBuffer* Setup, _In_opt_ HANDLE Requestor);
_IRQL_requires_(PASSIVE_LEVEL) INT CfSessionBuild(_Inout_ CfSession* Session);
// Releases what the session holds but the record; -1 with nothing released while requests
// hold records of it.
_IRQL_requires_(PASSIVE_LEVEL) INT CfSessionTeardown(_Inout_ CfSession* Session);
// Destroys the session of Setup->sessionIndex once its requests have drained: -1 for an empty
// slot, one being built or destroyed already, else the teardown's result.
_IRQL_requires_(PASSIVE_LEVEL) INT CfSessionDestroy(_In_ const CfSetupBuffer* Setup);
_IRQL_requires_(PASSIVE_LEVEL) INT CfSessionDestroyIndex(_In_ ULONG Index);
// Destroys the session of the index when the requestor reaches it (CfSessionAcquireFor).
_IRQL_requires_(PASSIVE_LEVEL) INT CfSessionDestroyFor(_In_ ULONG Index, _In_opt_ HANDLE Requestor);
// Empties the slot of a record that creation left behind after a failed build.
_IRQL_requires_(PASSIVE_LEVEL) VOID CfSessionDiscard(_In_ ULONG Index);
_IRQL_requires_(PASSIVE_LEVEL) INT CfSessionOpenOnInstance(_Inout_opt_ CfSession* Session,
    _Inout_opt_ CfInstance* Instance);
_IRQL_requires_(PASSIVE_LEVEL) INT CfSessionCloseOnInstance(_Inout_ CfSession* Session, _Inout_ CfInstance* Instance);
// Closes what the instance holds for the slot, whether or not a session is in it now: a session
// destroyed while the instance was unlinked and draining did not close it there.
_IRQL_requires_(PASSIVE_LEVEL) INT CfSlotCloseOnInstance(_In_ ULONG Index, _Inout_ CfInstance* Instance);
// The slot's record for the instance hooks, which hold the instance-list mutex; NULL for an
// index of 256 or more or an empty slot.
CfSession* CfSessionLookup(_In_ INT Index);
// The built session of the index with one request more counted in its closing counter; NULL
// when there is none or it is closing. Every such reference is given back with
// CfSessionRelease.
CfSession* CfSessionAcquire(_In_ ULONG Index);
// The same for a requestor: a user-mode process reaches only the sessions it set up; NULL
// (kernel mode) reaches every session.
CfSession* CfSessionAcquireFor(_In_ ULONG Index, _In_opt_ HANDLE Requestor);
// The process of a user-mode request in the calling thread, NULL in kernel mode.
HANDLE CfRequestor(_In_ KPROCESSOR_MODE Mode);
VOID CfSessionRelease(_In_ CfSession* Session);

// Request groups and slots, for the buffer path and the engines. The claim waits while every
// group is held; FALSE without an instance or once the session is being torn down.
_IRQL_requires_(PASSIVE_LEVEL) BOOLEAN CfRequestClaimGroup(_Inout_ CfRequest* Request);
VOID CfRequestRelease(_Inout_ CfRequest* Request);
CfRequestSlot* CfSlotClaimNext(_Inout_ CfRequest* Request);
// With the slot's lock held.
VOID CfSlotRelease(_Inout_ CfRequestSlot* Slot);
BOOLEAN CfBufferListHasLength(_In_opt_ const CfBufferList* List, _In_ ULONG Length);

// ---- Compressed stream framings ----

// The bytes in front of the first chunk's header, and behind each chunk, for its length field.
ULONG CfInitialGap(_In_ INT SetupCode);
// Whole-buffer compression: what the destination keeps free in front of and behind the data.
VOID CfWholeBufferRooms(_In_ const CfRequest* Request, _Out_ PULONG HeaderRoom, _Out_ PULONG TrailerRoom);
// The bytes of source the chunk at Offset covers.
ULONG CfChunkLength(_In_ const CfRequest* Request, _In_ ULONG64 Offset);
// With the slot's lock held; each does nothing once the request has an error.
VOID CfFrameCompressedChunk(_Inout_ CfRequest* Request, _Inout_ CfRequestSlot* Slot);
VOID CfPlaceCompressedChunk(_Inout_ CfRequest* Request, _Inout_ CfRequestSlot* Slot);
// Chunked mode: the chunk's output becomes stored blocks; 0, or the failure to reach the
// source or to fit the bounce list.
INT CfWriteStoredChunk(_Inout_ CfRequest* Request, _Inout_ CfRequestSlot* Slot);
// 0, or -11 when the next destination window does not exist or is not mapped.
INT CfNextDestinationWindow(_Inout_ CfRequest* Request);
// Writes at the header cursor, going on at the start of the next window when the current one is
// full; NULL Bytes passes over Length bytes without writing them. 0, or -11 when they do not fit.
INT CfWriteAtCursor(_Inout_ CfRequest* Request, _In_opt_ const UCHAR* Bytes, _In_ ULONG Length);
// Copies at most DestinationLength bytes; the count copied.
ULONG CfCopyBounded(_Out_writes_bytes_(DestinationLength) PUCHAR Destination, _In_ ULONG DestinationLength,
    _In_reads_bytes_(Length) const UCHAR* Source, _In_ ULONG Length);
// The request's first error; later ones are dropped.
VOID CfSetRequestError(_Inout_ CfRequest* Request, _In_ LONG Error);

// ---- Compression request engine ----

// The engine's errors beside the accelerator's statuses. Each names one cause in the result
// word's magnitude, which 13 does not: that is the word of no accelerator instance.
#define CF_ERROR_NO_ROOM ACCEL_STATUS_BUFFER_TOO_SMALL // -11
#define CF_ERROR_NOT_SUBMITTED (-12) // a chunk the accelerator never had
#define CF_ERROR_RING_FULL (-14)
#define CF_ERROR_BAD_FRAMING (-15) // a header or length of the stream that does not fit its source
static_assert((CF_ERROR_ACCELERATOR | (UINT32)-CF_ERROR_NOT_SUBMITTED) != CF_ERROR_NO_INSTANCE_AT_REQUEST
    && (CF_ERROR_ACCELERATOR | (UINT32)-CF_ERROR_RING_FULL) != CF_ERROR_NO_INSTANCE_AT_REQUEST
    && (CF_ERROR_ACCELERATOR | (UINT32)-CF_ERROR_BAD_FRAMING) != CF_ERROR_NO_INSTANCE_AT_REQUEST);
// The result for a window that could not be locked or mapped; the caller reports
// STATUS_INSUFFICIENT_RESOURCES.
#define CF_ENGINE_NO_WINDOW (-2)

// The error word of a stream whose sizes or checksums do not match its output.
#define CF_ERROR_DATA ACCEL_STATUS_FAIL
// The error word of a request whose caller stopped waiting: nothing more is placed.
#define CF_ERROR_TIMED_OUT (-5)

// ---- What both engines share ----

VOID CfDelayMicroseconds(_In_ ULONG Microseconds, _In_ KPROCESSOR_MODE Mode);
NTSTATUS CfWaitProgress(_Inout_ CfRequest* Request, _In_ KPROCESSOR_MODE Mode, _In_ LONGLONG Timeout);
// How long the device may take for the chunks in flight once the engine waits for them: 5 s for
// a request of up to 32 MiB and 5 s more for each further 32 MiB begun, as one chunk may cover a
// whole buffer of up to 1 GiB, which the device works on for far longer than 5 s.
LONGLONG CfChunkTimeout(_In_ const CfRequest* Request);
// The chunk at the completion cursor, with its lock held, before it is counted and released.
VOID CfCompleteCompressSlot(_Inout_ CfRequest* Request, _Inout_ CfRequestSlot* Slot);
VOID CfCompleteDecompressSlot(_Inout_ CfRequest* Request, _Inout_ CfRequestSlot* Slot);
// Processes the completed chunks unless another thread does; the last one finishes the request.
VOID CfProcessRequest(_Inout_ CfRequest* Request);
// No chunk is added to the request from here.
VOID CfEndWalk(_Inout_ CfRequest* Request);
// Marks the slot's chunk complete, with a failure before the accelerator had it as status -12,
// and processes the request unless another thread does. A released slot is left alone: its
// request may be gone.
VOID CfChunkDone(_Inout_ CfRequestSlot* Slot, _In_ BOOLEAN Failed);
VOID CfFailChunk(_Inout_ CfRequestSlot* Slot, _In_ LONG Error);
// Submits the chunk in the request's direction, backing off while the ring is full. Above
// APC_LEVEL nothing waits: the submission is left to the submitter, which goes on from the same
// back-off step.
VOID CfSubmitWithBackOff(_Inout_ CfRequestSlot* Slot);
// Maps Length bytes of the chunk's source at Offset of Mdl into the slot's source list; Callback
// goes on once they are. A refusal fails the chunk: 0, or the mapping's status, a full ring as
// -12 (the slot is claimed, so never "no free slot").
INT CfMapChunkSource(_Inout_ CfRequestSlot* Slot, _In_ PMDL Mdl, _In_ ULONG64 Offset, _In_ ULONG Length,
    _In_ ACCEL_CALLBACK Callback);
// A stopped request: the chunks it claimed are waited for, a while, and the expected
// completions brought to them, so that the last one finishes the request. Failed: the stop was
// a failure of the engine's own, reported as -12 unless the ring stayed full.
VOID CfDrainRequest(_Inout_ CfRequest* Request, _In_ LONG Claimed, _In_ BOOLEAN Failed);
// The waiting caller is done with the wait: TRUE when the request is finished and the caller's
// to release, FALSE when its completions release it.
BOOLEAN CfEndCallerWait(_Inout_ CfRequest* Request);
// Releases a request its caller stopped waiting for, with the buffers it holds.
VOID CfReleaseAbandonedRequest(_Inout_ CfRequest* Request);

// ---- Compression request engine ----

// 0, CF_ENGINE_NO_WINDOW, -4 or -5 (the ring stayed full).
_IRQL_requires_(PASSIVE_LEVEL) INT CfCompressRequest(_Inout_opt_ CfRequest* Request);
// 0, -2 with no free slot, -11 with no room for the framing, or the mapping's status.
INT CfBuildCompressChunk(_Inout_ CfRequest* Request, _In_ ULONG Offset, _In_ ULONG Length, _In_ ULONG Index);
VOID CfMapCompressDestination(_In_ PVOID BufferList, _In_ PVOID MappingHandle, _In_ ACCEL_STATUS Status,
    _In_ PVOID Context);
VOID CfSubmitCompressChunk(_In_ PVOID BufferList, _In_ PVOID MappingHandle, _In_ ACCEL_STATUS Status,
    _In_ PVOID Context);
// Submissions a full ring put off above APC_LEVEL, made again from the submitter's level.
_IRQL_requires_max_(APC_LEVEL) VOID CfResumeDeferredSubmissions(_Inout_ CfRequest* Request);
CF_COMPLETION_CALLBACK CfCompressCallback;

// ---- Decompression request engine ----

// One block of a stream: the chunk handed to the accelerator and what its output must show.
typedef struct CfStreamBlock {
    ULONG chunkOffset;
    ULONG chunkLength;
    ULONG end; // source offset behind the block
    ULONG expectedChecksum;
    ULONG expectedSize;
    ULONG part;    // code 4: the member's size, the destination part it is given
    UCHAR widened; // tried again after a probe: with the staging list and more of the source
    UCHAR lz4Checks; // CF_LZ4_CHECK_ bits
    ULONG expectedContent; // with CF_LZ4_CHECK_FRAME_END: the frame's content checksum
} CfStreamBlock;

// What an LZ4 block's output is checked against: its frame's flags are the walk's, which may
// have gone on to another frame by the time the block completes.
#define CF_LZ4_CHECK_BLOCK 0x01     // the expected checksum is the block checksum
#define CF_LZ4_CHECK_CONTENT 0x02   // the output goes into the frame's content checksum
#define CF_LZ4_CHECK_FRAME_END 0x04 // the last block of a frame with a content checksum

// 0, -2 without a request or for a refused source, -4 for a stop with an error word, -5 when the
// ring stayed full.
_IRQL_requires_(PASSIVE_LEVEL) INT CfDecompressRequest(_Inout_opt_ CfRequest* Request);
// 0, -4 bad lengths (error word -15) or no room left (-11), -2 no free slot, -1 an error set while
// mapping, or the mapping's status; a chunk whose slot is claimed counts in the expected
// completions.
INT CfBuildDecompressChunk(_Inout_ CfRequest* Request, _In_ const CfStreamBlock* Block, _In_ ULONG DestinationOffset,
    _In_ ULONG Index);
VOID CfMapDecompressDestination(_In_ PVOID BufferList, _In_ PVOID MappingHandle, _In_ ACCEL_STATUS Status,
    _In_ PVOID Context);
VOID CfSubmitDecompressChunk(_In_ PVOID BufferList, _In_ PVOID MappingHandle, _In_ ACCEL_STATUS Status,
    _In_ PVOID Context);
CF_COMPLETION_CALLBACK CfDecompressCallback;

// ---- Per-buffer request path ----

#define CF_SOURCE_WINDOWS_TAG 0x534253UL      // "SBS"
#define CF_DESTINATION_WINDOWS_TAG 0x444253UL // "SBD"

// One call of the per-buffer path, on the caller's stack.
typedef struct CfBufferJob {
    CfRequest* request;
    LONG information;
    ULONG chunkCount;
    ULONG chunkSize;
    ULONG remainder;
    UCHAR direction;
    CfSession* session;
    PMDL sourceMdl;
    PMDL destinationMdl;
    PUCHAR sourceAddress;
    PUCHAR destinationAddress;
    ULONG sourceWindowCount;
    ULONG destinationWindowCount;
    CfBufferWindow* sourceWindows;
    CfBufferWindow* destinationWindows;
    ULONG nextDestinationWindow;
    ULONG currentDestinationWindow;
    ULONG windowEntries;
    UCHAR chunked;
    // The call's arguments the steps read.
    KPROCESSOR_MODE mode;
    PUCHAR source;
    ULONG sourceLength;
    PUCHAR destination;
    ULONG destinationCapacity;
    HzBlockMetadata* metadata;
    ULONG64 metadataEntries;
} CfBufferJob;

// A user caller's block-metadata list is mapped where the caller put it, at any alignment: its
// fields are copied in and out, never reached through a pointer to the record.
template <typename T> T CfListGet(_In_ const VOID* List, _In_ SIZE_T Offset)
{
    T value;
    RtlCopyMemory(&value, (const UCHAR*)List + Offset, sizeof(value));
    return value;
}
template <typename T> VOID CfListSet(_Inout_ VOID* List, _In_ SIZE_T Offset, _In_ T Value)
{
    RtlCopyMemory((UCHAR*)List + Offset, &Value, sizeof(Value));
}

// The multiplier that moves a CRC-64 past Length bytes.
ULONG64 CfMultiplierFor(_In_ CfSession* Session, _In_ ULONG Length);

// Chunked compression: one source window per chunk and destination windows of a chunk and a
// page, the last one folded into the one before when shorter than a page; none locked yet.
NTSTATUS CfBuildWindows(_Inout_ CfBufferJob* Job);
// Chunked decompression: the same destination windows, and a source window per request slot,
// placed over each block as it is built.
NTSTATUS CfBuildDecompressWindows(_Inout_ CfBufferJob* Job);
// The header cursor at the start of the destination: window 0 locked and mapped when the
// request has windows. FALSE, with windowFailed set, when it cannot be.
_IRQL_requires_(PASSIVE_LEVEL) BOOLEAN CfStartDestination(_Inout_ CfRequest* Request);
// Windowed requests: locks and maps destination windows until they reach End; FALSE, with
// windowFailed set, when one cannot be.
_IRQL_requires_(PASSIVE_LEVEL) BOOLEAN CfCoverDestination(_Inout_ CfRequest* Request, _In_ ULONG64 End);
// Unlocks the destination windows the output has gone past; Released counts them.
_IRQL_requires_(PASSIVE_LEVEL) VOID CfReleasePlacedWindows(_Inout_ CfRequest* Request, _Inout_ PULONG Released);

// Compresses (Direction 1) or decompresses one caller buffer with the session of the index and
// waits for it; Result receives the status and the protocol's Information word. The Win32 error
// of the status.
_IRQL_requires_(PASSIVE_LEVEL) ULONG CfProcessBuffer(_In_ ULONG ProcessorMode, _In_ UCHAR Direction,
    _In_ INT SessionIndex, _In_opt_ PVOID Source, _In_ ULONG SourceLength, _In_opt_ PVOID Destination,
    _In_ ULONG DestinationCapacity, _Out_ PIO_STATUS_BLOCK Result, _Out_opt_ PULONG64 Crc64,
    _Inout_opt_ HzBlockMetadata* Metadata);
// The same for a job whose arguments are filled in; metadataEntries bounds what the engine
// touches of the list.
_IRQL_requires_(PASSIVE_LEVEL) ULONG CfProcessJob(_Inout_ CfBufferJob* Job, _In_ INT SessionIndex,
    _Out_ PIO_STATUS_BLOCK Result, _Out_opt_ PULONG64 Crc64);
// Checks the arguments against the session and counts the chunks.
NTSTATUS CfPrepareJob(_Inout_ CfBufferJob* Job);
// The queue's data path: a job over the framework's buffers (system addresses and MDLs) handed
// to its engine. STATUS_PENDING once the engine has run: the request is then completed exactly
// once, by the finishing or by the end of the run, whichever comes second; any other status
// is the handler's to complete with, nothing held.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS CfQueueJob(_Inout_ CfBufferJob* Job, _In_ INT SessionIndex,
    _In_ WDFREQUEST Request);
// One of the two ends of a queued request; the second completes it and releases its record.
VOID CfEndQueuedRun(_Inout_ CfRequest* Request);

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
