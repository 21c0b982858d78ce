// The PnP manager's side of a device's removal, which a bus driver's report of it starts, and
// waiting for queued notifications.
#pragma once

#include <wdm.h>

// Tells the device's target-device-change registrations that it is about to be removed and
// waits for their answers. The first failure vetoes: every registration told gets
// remove-cancelled, and the failure is returned.
HYL_PLATFORM_API NTSTATUS HylPnpQueryRemoveDevice(PDEVICE_OBJECT PhysicalDeviceObject);
// The removal is given up after the query: remove-cancelled to the registrations.
HYL_PLATFORM_API void HylPnpCancelRemoveDevice(PDEVICE_OBJECT PhysicalDeviceObject);
// The device is gone (removed or surprise-removed): remove-complete to its registrations, which
// stay until their owners drop them.
HYL_PLATFORM_API void HylPnpRemoveDeviceComplete(PDEVICE_OBJECT PhysicalDeviceObject);
// Waits until every notification queued so far has been delivered; at once on the PnP thread.
HYL_PLATFORM_API void HylPnpWaitIdle(void);

// The device as the PnP manager lists it to management queries: its device instance path
// (DeviceId, for example PCI\VEN_1DB7&DEV_0A01&SUBSYS_00000000&REV_00\0) and its status word
// ("OK" while it works). A NULL DeviceId takes it off the list, as its removal does.
HYL_PLATFORM_API NTSTATUS HylPnpSetDeviceEntity(PDEVICE_OBJECT PhysicalDeviceObject, PCWSTR DeviceId, PCWSTR Status);
// Calls Callback for every listed device, in the order they were listed.
typedef VOID HYL_PNP_ENTITY_CALLBACK(PCWSTR DeviceId, PCWSTR Status, PVOID Context);
HYL_PLATFORM_API void HylPnpEnumerateEntities(HYL_PNP_ENTITY_CALLBACK* Callback, PVOID Context);
