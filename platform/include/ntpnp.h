// Plug and Play: device stacks, device interfaces, and notifications of interface arrival and
// removal and of changes to a target device.
#pragma once

#include <guiddef.h>
#include <ntioapi.h>

// ---- Device stacks ----

// Attaches SourceDevice over the top of TargetDevice's stack and returns the device it now
// sits on; NULL when that device is being deleted.
HYL_PLATFORM_API PDEVICE_OBJECT IoAttachDeviceToDeviceStack(PDEVICE_OBJECT SourceDevice, PDEVICE_OBJECT TargetDevice);
// Detaches whatever device is attached over TargetDevice.
HYL_PLATFORM_API void IoDetachDevice(PDEVICE_OBJECT TargetDevice);
// The device right below DeviceObject in its stack, referenced; NULL at the bottom.
HYL_PLATFORM_API PDEVICE_OBJECT IoGetLowerDeviceObject(PDEVICE_OBJECT DeviceObject);

// ---- Events ----

DEFINE_GUID(GUID_DEVICE_INTERFACE_ARRIVAL, 0xCB3A4004, 0x46F0, 0x11D0, 0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F);
DEFINE_GUID(GUID_DEVICE_INTERFACE_REMOVAL, 0xCB3A4005, 0x46F0, 0x11D0, 0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F);
DEFINE_GUID(GUID_TARGET_DEVICE_QUERY_REMOVE, 0xCB3A4006, 0x46F0, 0x11D0, 0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05, 0x3F);
DEFINE_GUID(GUID_TARGET_DEVICE_REMOVE_CANCELLED, 0xCB3A4007, 0x46F0, 0x11D0, 0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05,
    0x3F);
DEFINE_GUID(GUID_TARGET_DEVICE_REMOVE_COMPLETE, 0xCB3A4008, 0x46F0, 0x11D0, 0xB0, 0x8F, 0x00, 0x60, 0x97, 0x13, 0x05,
    0x3F);

typedef struct _PLUGPLAY_NOTIFICATION_HEADER {
    USHORT Version;
    USHORT Size;
    GUID Event;
} PLUGPLAY_NOTIFICATION_HEADER, *PPLUGPLAY_NOTIFICATION_HEADER;
static_assert(sizeof(PLUGPLAY_NOTIFICATION_HEADER) == 20);

typedef struct _DEVICE_INTERFACE_CHANGE_NOTIFICATION {
    USHORT Version;
    USHORT Size;
    GUID Event;
    GUID InterfaceClassGuid;
    PUNICODE_STRING SymbolicLinkName; // valid during the call only
} DEVICE_INTERFACE_CHANGE_NOTIFICATION, *PDEVICE_INTERFACE_CHANGE_NOTIFICATION;
static_assert(sizeof(DEVICE_INTERFACE_CHANGE_NOTIFICATION) == 48
    && offsetof(DEVICE_INTERFACE_CHANGE_NOTIFICATION, SymbolicLinkName) == 40);

typedef struct _TARGET_DEVICE_REMOVAL_NOTIFICATION {
    USHORT Version;
    USHORT Size;
    GUID Event;
    PFILE_OBJECT FileObject;
} TARGET_DEVICE_REMOVAL_NOTIFICATION, *PTARGET_DEVICE_REMOVAL_NOTIFICATION;
static_assert(sizeof(TARGET_DEVICE_REMOVAL_NOTIFICATION) == 32);

// A device's own event; Size covers the custom data that follows.
typedef struct _TARGET_DEVICE_CUSTOM_NOTIFICATION {
    USHORT Version;
    USHORT Size;
    GUID Event;
    PFILE_OBJECT FileObject; // set by the PnP manager for each receiver
    LONG NameBufferOffset;   // -1: no text in the custom data
    UCHAR CustomDataBuffer[1];
} TARGET_DEVICE_CUSTOM_NOTIFICATION, *PTARGET_DEVICE_CUSTOM_NOTIFICATION;
static_assert(offsetof(TARGET_DEVICE_CUSTOM_NOTIFICATION, CustomDataBuffer) == 36);

// ---- Notifications ----

typedef enum _IO_NOTIFICATION_EVENT_CATEGORY {
    EventCategoryReserved,
    EventCategoryHardwareProfileChange,
    EventCategoryDeviceInterfaceChange,
    EventCategoryTargetDeviceChange,
    EventCategoryKernelSoftRestart,
} IO_NOTIFICATION_EVENT_CATEGORY;

#define PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES 0x00000001

typedef NTSTATUS DRIVER_NOTIFICATION_CALLBACK_ROUTINE(PVOID NotificationStructure, PVOID Context);
typedef DRIVER_NOTIFICATION_CALLBACK_ROUTINE* PDRIVER_NOTIFICATION_CALLBACK_ROUTINE;

// Registers a routine called on a system worker thread at PASSIVE_LEVEL: for
// EventCategoryDeviceInterfaceChange, EventCategoryData is the interface class GUID and
// interfaces enabled already are reported too with the include-existing flag; for
// EventCategoryTargetDeviceChange it is a file object, and the events of the device the file
// was opened on are reported. The registration references DriverObject until it is dropped.
HYL_PLATFORM_API NTSTATUS IoRegisterPlugPlayNotification(IO_NOTIFICATION_EVENT_CATEGORY EventCategory,
    ULONG EventCategoryFlags, PVOID EventCategoryData, PDRIVER_OBJECT DriverObject,
    PDRIVER_NOTIFICATION_CALLBACK_ROUTINE CallbackRoutine, PVOID Context, PVOID* NotificationEntry);
// Drops a registration; once it returns the routine is not called again, nor running, unless
// it is called from that routine itself.
HYL_PLATFORM_API NTSTATUS IoUnregisterPlugPlayNotification(PVOID NotificationEntry);

// ---- Device interfaces ----

// Registers an interface of a class on a physical device (one with a name) and gives its
// symbolic link name, which the caller frees with RtlFreeUnicodeString; registering the same
// interface again gives the same name.
HYL_PLATFORM_API NTSTATUS IoRegisterDeviceInterface(PDEVICE_OBJECT PhysicalDeviceObject, const GUID* InterfaceClassGuid,
    PUNICODE_STRING ReferenceString, PUNICODE_STRING SymbolicLinkName);
// Enabling makes the link name open the device and reports the arrival; disabling removes the
// link and reports the removal.
HYL_PLATFORM_API NTSTATUS IoSetDeviceInterfaceState(PUNICODE_STRING SymbolicLinkName, BOOLEAN Enable);

// Reports a custom event of a physical device to its target-device-change registrations and
// waits until all were told; the standard removal events are refused.
HYL_PLATFORM_API NTSTATUS IoReportTargetDeviceChange(PDEVICE_OBJECT PhysicalDeviceObject, PVOID NotificationStructure);
