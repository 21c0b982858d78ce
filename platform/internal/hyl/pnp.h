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
