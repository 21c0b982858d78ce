// Simulated accelerator devices: their service instances, handles and configuration.
#include "accelp.h"

// Keeps the simulator's machine-wide state and makes, finds, configures and reports on its
// devices. A device's number is its index in Accel.Devices, so entries must keep their places,
// removed ones included. A service handle is the address of an AccelService and counts only while
// it is in Accel.Live; renewal retires the old services and lists new ones. The HylAccel calls
// take Accel.Lock themselves, while the helpers leave that to their callers.
AccelMachine Accel;

namespace {

// The position here is cast to an AccelTypeSlot, so the order must match that enum.
constexpr ACCEL_SERVICE_TYPE SlotTypes[AccelSlots] = {
    AccelServiceCompression, AccelServiceAsymmetric, AccelServiceSymmetric};

} // namespace

// Ends the device's handles without freeing the services: moved into Retired, each keeps its
// address, so a later service cannot be given the same one and the session records can still
// follow their Service pointer.
void AccelRetireServices(AccelDevice* Device)
{
    for (auto& services : Device->Services) {
        for (auto& service : services) {
            // The erase must come before the move, which leaves service null.
            Accel.Live.erase(service.get());
            Device->Retired.push_back(std::move(service));
        }
        services.clear();
    }
    // Their sessions' key schedules go with them; the records stay, so no other instance takes
    // those sessions up.
    for (auto& [memory, session] : Accel.SymSessions) {
        if (session.Service->Device == Device) {
            session.Ciphers.reset();
        }
    }
}

// Counts of 2, 1 and 0 give three services, with indexes 0 and 1 in the first slot and 0 in the
// second. Handles from before the call fail AccelLookupService from then on, even for the same
// type and index.
void AccelRenewServices(AccelDevice* Device)
{
    AccelRetireServices(Device);
    for (int slot = 0; slot < AccelSlots; slot++) {
        USHORT count = AccelCount(Device->Config, (AccelTypeSlot)slot);
        for (USHORT index = 0; index < count; index++) {
            auto service = std::make_unique<AccelService>(AccelService{Device, SlotTypes[slot], index});
            Accel.Live.insert(service.get());
            Device->Services[slot].push_back(std::move(service));
        }
    }
}

bool AccelTypeSlotOf(ACCEL_SERVICE_TYPE Type, AccelTypeSlot* Slot)
{
    for (int slot = 0; slot < AccelSlots; slot++) {
        if (SlotTypes[slot] == Type) {
            *Slot = (AccelTypeSlot)slot;
            return true;
        }
    }
    return false;
}

USHORT AccelCount(const HYL_ACCEL_CONFIG& Config, AccelTypeSlot Slot)
{
    switch (Slot) {
    case AccelSlotCompression:
        return Config.Compression;
    case AccelSlotAsymmetric:
        return Config.Asymmetric;
    default:
        return Config.Symmetric;
    }
}

AccelDevice* AccelLookupDevice(ULONG Number)
{
    return Number < Accel.Devices.size() ? Accel.Devices[Number].get() : nullptr;
}

// The handle is compared as a pointer and not followed, so a stale, null or made-up value gives
// nullptr.
AccelService* AccelLookupService(ACCEL_SERVICE_HANDLE Handle)
{
    auto* service = static_cast<AccelService*>(Handle);
    return Accel.Live.count(service) != 0 ? service : nullptr;
}

AccelDevice* AccelNewDevice(const HYL_ACCEL_CONFIG& Config)
{
    auto device = std::make_unique<AccelDevice>();
    device->Number = (ULONG)Accel.Devices.size();
    device->Config = Config;
    device->State = HylAccelRunning;
    for (int slot = 0; slot < AccelSlots; slot++) {
        device->InstanceIds[slot].assign(AccelCount(Config, (AccelTypeSlot)slot), 0);
    }
    device->AnswerStatus = STATUS_SUCCESS;
    device->AnswerSize = ACCEL_INTERFACE_SIZE;
    device->AnswerVersion = ACCEL_INTERFACE_VERSION;
    device->Capabilities = AccelFullCapabilities;
    device->RingSize = HYL_ACCEL_DEFAULT_RING_SIZE;
    AccelRenewServices(device.get());
    // Moving the pointer leaves the AccelDevice where it is, so the Device pointers its new
    // services hold stay good.
    Accel.Devices.push_back(std::move(device));
    return Accel.Devices.back().get();
}

void AccelForgetDevices()
{
    // Live and SymSessions hold pointers to services, so they are emptied before Devices, which
    // owns them. No call may still be running; AccelUnload waits for that.
    Accel.Live.clear();
    Accel.Sessions.clear();
    Accel.Mappings.clear();
    Accel.SymSessions.clear();
    Accel.Devices.clear();
    for (AccelEntryPlan& plan : Accel.Plans) {
        plan = {};
    }
}

HYL_PLATFORM_API NTSTATUS HylAccelEnumerateDevices(PULONG Devices, ULONG Capacity, PULONG Count)
{
    if (Count == nullptr || (Devices == nullptr && Capacity > 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard lock(Accel.Lock);
    ULONG count = 0;
    for (auto& device : Accel.Devices) {
        if (device->State == HylAccelRemoved) {
            continue;
        }
        // Counting goes on past the capacity: with devices 0, 1 and 3 present and room for two,
        // Devices receives 0 and 1 and Count is 3. A capacity of zero asks for the count alone.
        if (count < Capacity) {
            Devices[count] = device->Number;
        }
        count++;
    }
    *Count = count;
    return count <= Capacity ? STATUS_SUCCESS : STATUS_BUFFER_TOO_SMALL;
}

HYL_PLATFORM_API NTSTATUS HylAccelQueryDevice(ULONG Device, HYL_ACCEL_DEVICE_STATUS* Status)
{
    if (Status == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard lock(Accel.Lock);
    const AccelEntryPlan* plans = Accel.Plans;
    *Status = {};
    // HYL_ACCEL_MACHINE selects the machine's own plans; State, Config, RingSize and Knobs then
    // stay zero.
    if (Device != HYL_ACCEL_MACHINE) {
        AccelDevice* device = AccelLookupDevice(Device);
        if (device == nullptr) {
            return STATUS_NO_SUCH_DEVICE;
        }
        Status->State = device->State;
        Status->Config = device->Config;
        Status->RingSize = device->RingSize;
        for (ULONG knob = 0; knob < HylAccelCompletionKnobs; knob++) {
            Status->Knobs[knob] = {device->Knobs[knob].Value, device->Knobs[knob].Remaining};
        }
        plans = device->Plans;
    }
    for (ULONG entry = 0; entry < ACCEL_INTERFACE_ENTRIES; entry++) {
        Status->Calls[entry] = plans[entry].Calls;
        Status->Held[entry] = plans[entry].Held;
    }
    return STATUS_SUCCESS;
}

HYL_PLATFORM_API NTSTATUS HylAccelServiceHandle(ULONG Device, ACCEL_SERVICE_TYPE Type, USHORT Index,
    PACCEL_SERVICE_HANDLE Handle)
{
    AccelTypeSlot slot;
    if (Handle == nullptr || !AccelTypeSlotOf(Type, &slot)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard lock(Accel.Lock);
    AccelDevice* device = AccelLookupDevice(Device);
    if (device == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    if (Index >= device->Services[slot].size()) {
        return STATUS_NOT_FOUND;
    }
    *Handle = device->Services[slot][Index].get();
    return STATUS_SUCCESS;
}

HYL_PLATFORM_API NTSTATUS HylAccelSetInstanceId(ULONG Device, ACCEL_SERVICE_TYPE Type, USHORT Index, ULONG Value)
{
    AccelTypeSlot slot;
    if (!AccelTypeSlotOf(Type, &slot)) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard lock(Accel.Lock);
    AccelDevice* device = AccelLookupDevice(Device);
    if (device == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    // The bound is InstanceIds, not Services, so ids can be set while the services are retired.
    if (Index >= device->InstanceIds[slot].size()) {
        return STATUS_NOT_FOUND;
    }
    device->InstanceIds[slot][Index] = Value;
    return STATUS_SUCCESS;
}

HYL_PLATFORM_API NTSTATUS HylAccelSetInterfaceAnswer(ULONG Device, NTSTATUS Status, USHORT Size, USHORT Version)
{
    std::lock_guard lock(Accel.Lock);
    AccelDevice* device = AccelLookupDevice(Device);
    if (device == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    // Kept unchecked for the next interface query: a failing Status is returned alone, and
    // otherwise Size and Version replace those of the table.
    device->AnswerStatus = Status;
    device->AnswerSize = Size;
    device->AnswerVersion = Version;
    return STATUS_SUCCESS;
}
