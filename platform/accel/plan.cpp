// The fault plan: per device (or the machine) and entry, calls are counted, held while the
// entry is blocked, and answered with a planned status for a number of calls or always, after
// a number of calls let through, before or (entry 0) after the call's work.
#include "accelp.h"

namespace {

// The plans of a device, or of the machine (Lock held); NULL for an unknown device.
AccelEntryPlan* PlansOf(ULONG Device)
{
    if (Device == HYL_ACCEL_MACHINE) {
        return Accel.Plans;
    }
    AccelDevice* device = AccelLookupDevice(Device);
    return device != nullptr ? device->Plans : nullptr;
}

// The plan of one entry, checking both numbers (Lock held).
NTSTATUS LookupPlan(ULONG Device, ULONG Entry, AccelEntryPlan** Plan)
{
    if (Entry >= ACCEL_INTERFACE_ENTRIES) {
        return STATUS_INVALID_PARAMETER;
    }
    AccelEntryPlan* plans = PlansOf(Device);
    if (plans == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    *Plan = &plans[Entry];
    return STATUS_SUCCESS;
}

} // namespace

AccelCall::AccelCall(ULONG Entry, ACCEL_SERVICE_HANDLE Handle, bool TakesHandle)
{
    std::unique_lock lock(Accel.Lock);
    Accel.ActiveCalls++;
    Service_ = TakesHandle ? AccelLookupService(Handle) : nullptr;
    AccelDevice* device = Service_ != nullptr ? Service_->Device : nullptr;
    AccelEntryPlan& plan = (device != nullptr ? device->Plans : Accel.Plans)[Entry];
    plan.Calls++;
    if (plan.Blocked) {
        plan.Held++;
        Accel.Changed.notify_all();
        Accel.Changed.wait(lock, [&] { return !plan.Blocked; });
        plan.Held--;
        // A restart while the call was held retired the instance its handle named.
        Service_ = TakesHandle ? AccelLookupService(Handle) : nullptr;
    }
    if (plan.Remaining > 0 && plan.Skip > 0) {
        plan.Skip--;
    } else if (plan.Remaining > 0) {
        if (plan.Remaining != HYL_ACCEL_ALWAYS) {
            plan.Remaining--;
        }
        (plan.Writes ? Written_ : Answered_) = true;
        Status_ = plan.Status;
    } else if (device != nullptr && device->State == HylAccelRemoved) {
        // The device went away while the call was held.
        Answered_ = true;
        Status_ = ACCEL_STATUS_FAIL;
    } else if (TakesHandle && Service_ == nullptr) {
        Answered_ = true;
        Status_ = ACCEL_STATUS_INVALID_PARAM;
    }
}

AccelCall::~AccelCall()
{
    std::lock_guard lock(Accel.Lock);
    Accel.ActiveCalls--;
    Accel.Changed.notify_all();
}

HYL_PLATFORM_API NTSTATUS HylAccelSetFault(ULONG Device, ULONG Entry, ACCEL_STATUS Status, ULONG Count)
{
    HYL_ACCEL_FAULT fault = {Status, Count, 0, FALSE};
    return HylAccelSetFaultPlan(Device, Entry, &fault);
}

HYL_PLATFORM_API NTSTATUS HylAccelSetFaultPlan(ULONG Device, ULONG Entry, const HYL_ACCEL_FAULT* Fault)
{
    if (Fault == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard lock(Accel.Lock);
    AccelEntryPlan* plan;
    NTSTATUS status = LookupPlan(Device, Entry, &plan);
    if (NT_SUCCESS(status) && Fault->Writes && Entry != 0) {
        status = STATUS_NOT_SUPPORTED; // only entry 0 answers after its work
    }
    if (NT_SUCCESS(status)) {
        plan->Status = Fault->Status;
        plan->Remaining = Fault->Count;
        plan->Skip = Fault->Skip;
        plan->Writes = Fault->Writes != FALSE;
    }
    return status;
}

HYL_PLATFORM_API NTSTATUS HylAccelBlockEntry(ULONG Device, ULONG Entry)
{
    std::lock_guard lock(Accel.Lock);
    AccelEntryPlan* plan;
    NTSTATUS status = LookupPlan(Device, Entry, &plan);
    if (NT_SUCCESS(status)) {
        plan->Blocked = true;
    }
    return status;
}

HYL_PLATFORM_API NTSTATUS HylAccelReleaseEntry(ULONG Device, ULONG Entry)
{
    std::lock_guard lock(Accel.Lock);
    AccelEntryPlan* plan;
    NTSTATUS status = LookupPlan(Device, Entry, &plan);
    if (NT_SUCCESS(status)) {
        plan->Blocked = false;
        Accel.Changed.notify_all();
    }
    return status;
}

HYL_PLATFORM_API NTSTATUS HylAccelWaitHeldCalls(ULONG Device, ULONG Entry, ULONG Count)
{
    std::unique_lock lock(Accel.Lock);
    AccelEntryPlan* plan;
    NTSTATUS status = LookupPlan(Device, Entry, &plan);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    Accel.Changed.wait(lock, [&] { return plan->Held >= Count || !plan->Blocked; });
    return plan->Held >= Count ? STATUS_SUCCESS : STATUS_INVALID_DEVICE_STATE;
}
