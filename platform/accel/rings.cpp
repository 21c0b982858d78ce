// Entries 59 and 61 and their completions: each compression session queues its requests on a
// bounded ring; one completion thread per compression instance does the work and calls the
// session's callback at DISPATCH_LEVEL, in submission order per session, as the device's
// completion knobs allow.
#include "accelp.h"

#include <chrono>

namespace {

// A request taken for completion, with what it completes with.
struct AccelCompletion {
    AccelChunk Chunk;
    ACCEL_COMPRESSION_SETUP Setup;
    PACCEL_COMPRESSION_CALLBACK Callback;
    bool ForceStatus;
    ACCEL_STATUS Status;
    bool CorruptChecksum;
};

bool Active(const AccelDevice* Device, HYL_ACCEL_COMPLETION_KNOB Knob)
{
    return Device->Knobs[Knob].Remaining != 0;
}

// The knob acts on one more completion; true when it was on.
bool Consume(AccelDevice* Device, HYL_ACCEL_COMPLETION_KNOB Knob)
{
    AccelKnob& knob = Device->Knobs[Knob];
    if (knob.Remaining == 0) {
        return false;
    }
    if (knob.Remaining != HYL_ACCEL_ALWAYS) {
        knob.Remaining--;
    }
    return true;
}

// A buffer list as the device reads it: at most 256 flat buffers whose lengths add up to its
// total length; NULL or anything else is refused before any data is touched.
bool ReadList(PVOID List, std::vector<ACCEL_FLAT_BUFFER>* Buffers)
{
    auto* list = static_cast<PACCEL_BUFFER_LIST>(List);
    if (list == nullptr || list->NumBuffers > ACCEL_MAX_FLAT_BUFFERS || (list->NumBuffers != 0 && list->Buffers == nullptr)) {
        return false;
    }
    ULONG64 total = 0;
    for (ULONG i = 0; i < list->NumBuffers; i++) {
        const ACCEL_FLAT_BUFFER& buffer = list->Buffers[i];
        if (buffer.Length != 0 && buffer.Buffer == nullptr) {
            return false;
        }
        total += buffer.Length;
    }
    if (total != list->TotalLength) {
        return false;
    }
    Buffers->assign(list->Buffers, list->Buffers + list->NumBuffers);
    return true;
}

// Calls the session's callback at DISPATCH_LEVEL, as the device's interrupt path would.
void Deliver(PACCEL_COMPRESSION_CALLBACK Callback, const AccelChunk& Chunk)
{
    if (Callback == nullptr) {
        return;
    }
    KIRQL irql;
    KeRaiseIrql(DISPATCH_LEVEL, &irql);
    Callback(Chunk.Cookie, Chunk.Results->Status, Chunk.Operation, Chunk.Results);
    KeLowerIrql(irql);
}

void Complete(AccelCompletion& Completion)
{
    AccelChunk& chunk = Completion.Chunk;
    ACCEL_COMPRESSION_RESULTS results = chunk.Compress ? AccelCompressChunk(Completion.Setup, chunk)
                                                       : AccelDecompressChunk(Completion.Setup, chunk);
    if (Completion.ForceStatus) {
        results.Status = Completion.Status;
        if (Completion.Status == ACCEL_STATUS_BUFFER_TOO_SMALL) {
            ULONG64 input = 0;
            for (const ACCEL_FLAT_BUFFER& buffer : chunk.Source) {
                input += buffer.Length;
            }
            results.Consumed = (ULONG)(input / 2);
        }
    }
    if (Completion.CorruptChecksum) {
        results.Checksum = ~results.Checksum;
    }
    *chunk.Results = results;
    Deliver(Completion.Callback, chunk);
}

// The queue positions of the next request to complete and of the one to complete before it
// (the same unless reordered); false when none may complete now (Lock held).
bool FindNext(const AccelWorker& Worker, const AccelDevice* Device, size_t* First, size_t* Before)
{
    bool reorder = Active(Device, HylAccelCompletionReorder);
    for (size_t i = 0; i < Worker.Queue.size(); i++) {
        size_t partner = i;
        for (size_t j = i + 1; reorder && partner == i && j < Worker.Queue.size(); j++) {
            if (Worker.Queue[j].Session == Worker.Queue[i].Session) {
                partner = j;
            }
        }
        // A request to be reordered waits for the next one of its session.
        if (!reorder || partner != i) {
            *First = i;
            *Before = partner;
            return true;
        }
    }
    return false;
}

// Takes the next requests off the queue, in the order they complete, with the knobs they
// complete under; a request the knob never completes goes to the held ones (Lock held).
std::vector<AccelCompletion> Take(AccelWorker& Worker, AccelDevice* Device)
{
    std::vector<AccelCompletion> taken;
    size_t first;
    size_t before;
    if (!FindNext(Worker, Device, &first, &before)) {
        return taken;
    }
    std::vector<AccelChunk> chunks;
    if (before != first) {
        Consume(Device, HylAccelCompletionReorder);
        chunks.push_back(std::move(Worker.Queue[before]));
        Worker.Queue.erase(Worker.Queue.begin() + (ptrdiff_t)before);
    }
    chunks.push_back(std::move(Worker.Queue[first]));
    Worker.Queue.erase(Worker.Queue.begin() + (ptrdiff_t)first);
    for (AccelChunk& chunk : chunks) {
        if (Consume(Device, HylAccelCompletionNever)) {
            Worker.Held.push_back(std::move(chunk));
            continue;
        }
        AccelRing& ring = Accel.Sessions.at(chunk.Session);
        ring.Outstanding--;
        ring.Completing++;
        bool force = Consume(Device, HylAccelCompletionStatus);
        taken.push_back({std::move(chunk), ring.Setup, ring.Callback, force, Device->Knobs[HylAccelCompletionStatus].Value,
            Consume(Device, HylAccelCompletionChecksum)});
    }
    return taken;
}

void RunWorker(AccelService* Service)
{
    AccelWorker& worker = *Service->Worker;
    AccelDevice* device = Service->Device;
    size_t first;
    size_t before;
    std::unique_lock lock(Accel.Lock);
    for (;;) {
        worker.Wake.wait(lock, [&] { return worker.Stop || FindNext(worker, device, &first, &before); });
        if (worker.Stop) {
            return;
        }
        if (Active(device, HylAccelCompletionDelay)) {
            // A delay turned off while it runs counts no completion.
            bool cut = worker.Wake.wait_for(lock, std::chrono::milliseconds(device->Knobs[HylAccelCompletionDelay].Value),
                [&] { return worker.Stop || !Active(device, HylAccelCompletionDelay); });
            if (worker.Stop) {
                return;
            }
            if (!cut) {
                Consume(device, HylAccelCompletionDelay);
            }
        }
        for (AccelCompletion& completion : Take(worker, device)) {
            const AccelCompressionSession* session = completion.Chunk.Session;
            lock.unlock();
            Complete(completion);
            lock.lock();
            Accel.Sessions.at(session).Completing--;
            Accel.Changed.notify_all();
        }
    }
}

struct AccelWithdrawal {
    PACCEL_COMPRESSION_CALLBACK Callback;
    std::vector<AccelChunk> Chunks;
};

// Takes a session off its ring: its requests not taken for completion are withdrawn and the
// ones completing are waited for (Lock held through Lock).
AccelWithdrawal Withdraw(std::unique_lock<std::mutex>& Lock, const void* SessionMemory)
{
    AccelRing& ring = Accel.Sessions.at(SessionMemory);
    ring.Removing = true;
    AccelWithdrawal withdrawal = {ring.Callback, {}};
    AccelWorker& worker = *ring.Service->Worker;
    for (std::deque<AccelChunk>* list : {&worker.Held, &worker.Queue}) {
        for (auto chunk = list->begin(); chunk != list->end();) {
            if (chunk->Session == SessionMemory) {
                withdrawal.Chunks.push_back(std::move(*chunk));
                chunk = list->erase(chunk);
            } else {
                ++chunk;
            }
        }
    }
    Accel.Changed.wait(Lock, [&] { return ring.Completing == 0; });
    Accel.Sessions.erase(SessionMemory);
    return withdrawal;
}

// The withdrawn requests complete as the device gave them up (Lock not held).
void CompleteWithdrawn(AccelWithdrawal& Withdrawal)
{
    for (AccelChunk& chunk : Withdrawal.Chunks) {
        *chunk.Results = {ACCEL_STATUS_FATAL, 0, 0, 0};
        Deliver(Withdrawal.Callback, chunk);
    }
}

ACCEL_STATUS Submit(ULONG Entry, bool Compress, ACCEL_SERVICE_HANDLE Handle, PVOID SessionMemory, PVOID SourceList,
    PVOID DestinationList, PVOID OperationData, PVOID Results, PVOID Cookie)
{
    AccelCall call(Entry, Handle, true);
    if (call.Answered()) {
        return call.Status();
    }
    auto* operation = static_cast<PACCEL_COMPRESSION_OP_DATA>(OperationData);
    AccelChunk chunk = {static_cast<const AccelCompressionSession*>(SessionMemory), Compress, {}, {}, operation,
        static_cast<PACCEL_COMPRESSION_RESULTS>(Results), Cookie};
    if (operation == nullptr || chunk.Results == nullptr || operation->FlushFinal != 1
        || (operation->Crc64Request != 0 && operation->Crc64 == nullptr) || !ReadList(SourceList, &chunk.Source)
        || !ReadList(DestinationList, &chunk.Destination)) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    std::lock_guard lock(Accel.Lock);
    AccelService* service = call.Service();
    AccelRing* ring = AccelLookupService(service) != nullptr ? AccelLookupRing(service, SessionMemory) : nullptr;
    if (ring == nullptr) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    if (ring->Outstanding >= service->Device->RingSize) {
        return ACCEL_STATUS_RETRY;
    }
    ring->Outstanding++;
    service->Worker->Queue.push_back(std::move(chunk));
    service->Worker->Wake.notify_one();
    return ACCEL_STATUS_SUCCESS;
}

// Wakes the completion threads of the device's instances, to see changed knobs (Lock held).
void WakeWorkers(AccelDevice* Device)
{
    for (auto& service : Device->Services[AccelSlotCompression]) {
        if (service->Worker != nullptr) {
            service->Worker->Wake.notify_all();
        }
    }
}

} // namespace

AccelRing* AccelLookupRing(const AccelService* Service, const void* SessionMemory)
{
    auto found = Accel.Sessions.find(SessionMemory);
    if (found == Accel.Sessions.end() || found->second.Service != Service || found->second.Removing) {
        return nullptr;
    }
    return &found->second;
}

void AccelOpenRing(AccelService* Service, const void* SessionMemory, const ACCEL_COMPRESSION_SETUP& Setup,
    PACCEL_COMPRESSION_CALLBACK Callback)
{
    Accel.Sessions[SessionMemory] = {Service, Setup, Callback, 0, 0, false};
    if (Service->Worker == nullptr) {
        Service->Worker = std::make_unique<AccelWorker>();
        Service->Worker->Thread = std::thread(RunWorker, Service);
    }
}

bool AccelCloseRing(const AccelService* Service, const void* SessionMemory)
{
    std::unique_lock lock(Accel.Lock);
    if (AccelLookupRing(Service, SessionMemory) == nullptr) {
        return false;
    }
    AccelWithdrawal withdrawal = Withdraw(lock, SessionMemory);
    lock.unlock();
    CompleteWithdrawn(withdrawal);
    return true;
}

void AccelStopCompletions(AccelDevice* Device)
{
    std::unique_lock lock(Accel.Lock);
    for (size_t i = 0; i < Device->Retired.size(); i++) {
        AccelService* service = Device->Retired[i].get();
        if (service->Worker == nullptr || service->Worker->Stop) {
            continue;
        }
        std::vector<const void*> sessions;
        for (auto& [memory, ring] : Accel.Sessions) {
            if (ring.Service == service && !ring.Removing) {
                sessions.push_back(memory);
            }
        }
        for (const void* memory : sessions) {
            AccelWithdrawal withdrawal = Withdraw(lock, memory);
            lock.unlock();
            CompleteWithdrawn(withdrawal);
            lock.lock();
        }
        service->Worker->Stop = true;
        service->Worker->Wake.notify_all();
        lock.unlock();
        service->Worker->Thread.join();
        lock.lock();
        AccelForgetMappings(service);
    }
}

ACCEL_STATUS AccelCompressSubmit(ACCEL_SERVICE_HANDLE Handle, PVOID SessionMemory, PVOID SourceList,
    PVOID DestinationList, PVOID OperationData, PVOID Results, PVOID Cookie)
{
    return Submit(59, true, Handle, SessionMemory, SourceList, DestinationList, OperationData, Results, Cookie);
}

ACCEL_STATUS AccelDecompressSubmit(ACCEL_SERVICE_HANDLE Handle, PVOID SessionMemory, PVOID SourceList,
    PVOID DestinationList, PVOID OperationData, PVOID Results, PVOID Cookie)
{
    return Submit(61, false, Handle, SessionMemory, SourceList, DestinationList, OperationData, Results, Cookie);
}

HYL_PLATFORM_API NTSTATUS HylAccelSetRingSize(ULONG Device, ULONG Size)
{
    if (Size == 0 || Size > HYL_ACCEL_MAX_RING_SIZE) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard lock(Accel.Lock);
    AccelDevice* device = AccelLookupDevice(Device);
    if (device == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    device->RingSize = Size;
    return STATUS_SUCCESS;
}

HYL_PLATFORM_API NTSTATUS HylAccelSetCompletionKnob(ULONG Device, HYL_ACCEL_COMPLETION_KNOB Knob, LONG Value,
    ULONG Count)
{
    if ((ULONG)Knob >= HylAccelCompletionKnobs
        || (Knob == HylAccelCompletionDelay && (Value < 0 || Value > HYL_ACCEL_MAX_DELAY))) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard lock(Accel.Lock);
    AccelDevice* device = AccelLookupDevice(Device);
    if (device == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    device->Knobs[Knob] = {Value, Count};
    WakeWorkers(device);
    return STATUS_SUCCESS;
}
