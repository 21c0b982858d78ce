// The framework driver of a non-PnP driver: creation, unload and the clean-up after a failed
// DriverEntry.
#include "fx.h"

#include <cstdio>
#include <map>
#include <mutex>

namespace {

// Held just for the map operations; no driver callback runs under it.
std::mutex DriversLock;
// At most one framework driver for each driver object.
std::map<PDRIVER_OBJECT, FxDriver*> Drivers;

// Finds and removes in one locked step, so of two callers for the same driver object only one
// receives the driver and deletes it; the other gets null.
FxDriver* TakeDriver(PDRIVER_OBJECT DriverObject)
{
    std::lock_guard lock(DriversLock);
    auto found = Drivers.find(DriverObject);
    if (found == Drivers.end()) {
        return nullptr;
    }
    FxDriver* driver = found->second;
    Drivers.erase(found);
    return driver;
}

// Control devices go first (newest first), then the driver object itself.
void DeleteDriver(FxDriver* Driver)
{
    while (!Driver->Devices.empty()) {
        FxDevice* device = Driver->Devices.back();
        // Taken off the list before deletion, so callbacks that run meanwhile do not find a
        // half-deleted device there.
        Driver->Devices.pop_back();
        FxDeleteDevice(device);
    }
    FxDeleteObject(Driver);
}

void FxDriverUnload(PDRIVER_OBJECT DriverObject)
{
    PAGED_CODE();
    FxDriver* driver = TakeDriver(DriverObject);
    if (driver == nullptr) {
        return;
    }
    if (driver->Unload != nullptr) {
        // The driver's own callback runs before anything is deleted, so its handles still work
        // inside it.
        driver->Unload((WDFDRIVER) static_cast<FxObject*>(driver));
    }
    DeleteDriver(driver);
}

// Unlike FxDriverUnload it does not call the driver's unload callback. Nothing happens when
// DriverEntry failed before a framework driver was registered.
void FxDriverEntryFailed(PDRIVER_OBJECT DriverObject)
{
    FxDriver* driver = TakeDriver(DriverObject);
    if (driver != nullptr) {
        DeleteDriver(driver);
    }
}

} // namespace

HYL_PLATFORM_API NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
    PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig, WDFDRIVER* Driver)
{
    PAGED_CODE();
    if (DriverObject == nullptr || RegistryPath == nullptr || DriverConfig == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((DriverConfig->DriverInitFlags & WdfDriverInitNonPnpDriver) == 0 || DriverConfig->EvtDriverDeviceAdd != nullptr) {
        std::fprintf(stderr, "hyl: WdfDriverCreate: only non-PnP drivers are supported\n");
        return STATUS_NOT_IMPLEMENTED;
    }
    auto* driver = new FxDriver;
    NTSTATUS status = FxApplyAttributes(driver, DriverAttributes);
    if (!NT_SUCCESS(status)) {
        delete driver;
        return status;
    }
    {
        std::lock_guard lock(DriversLock);
        // emplace leaves an existing entry alone, so a second call for the same driver object
        // fails and the first driver stays registered.
        if (!Drivers.emplace(DriverObject, driver).second) {
            delete driver;
            return STATUS_INVALID_DEVICE_STATE;
        }
    }
    driver->Wdm = DriverObject;
    driver->Unload = DriverConfig->EvtDriverUnload;
    // The framework takes the WDM unload slot; the driver's callback is kept in the FxDriver and
    // called from there.
    DriverObject->DriverUnload = FxDriverUnload;
    HylIoSetEntryFailureRoutine(DriverObject, FxDriverEntryFailed);
    // With the flag set the driver keeps its own dispatch table. Otherwise FxDispatch serves these
    // five codes: it completes the first three with success and makes requests of the two
    // device-control ones.
    if ((DriverConfig->DriverInitFlags & WdfDriverInitNoDispatchOverride) == 0) {
        for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE, IRP_MJ_DEVICE_CONTROL,
                 IRP_MJ_INTERNAL_DEVICE_CONTROL}) {
            DriverObject->MajorFunction[major] = FxDispatch;
        }
    }
    if (Driver != nullptr) {
        *Driver = (WDFDRIVER) static_cast<FxObject*>(driver);
    }
    return STATUS_SUCCESS;
}

HYL_PLATFORM_API PDRIVER_OBJECT WdfDriverWdmGetDriverObject(WDFDRIVER Driver)
{
    return FxFromHandle<FxDriver>(Driver, FxKind::Driver)->Wdm;
}
