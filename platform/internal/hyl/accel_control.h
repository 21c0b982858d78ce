// The simulated accelerator's control device, \\.\HylAccelControl, and its requests: the control
// API of <hyl/accel.h> for programs outside the kernel (accelctl). Open to administrators only.
#pragma once

#include <hyl/accel.h>

#include <devioctl.h>

#define HYL_ACCEL_CONTROL_DEVICE u"\\Device\\HylAccelControl"
#define HYL_ACCEL_CONTROL_LINK u"\\DosDevices\\HylAccelControl"
#define HYL_ACCEL_CONTROL_PATH u"\\\\.\\HylAccelControl"
#define HYL_ACCEL_CONTROL_SDDL u"D:P(A;;GA;;;SY)(A;;GA;;;BA)"

#define HYL_ACCEL_CONTROL_TYPE 0x8A5CU
#define HYL_ACCEL_CONTROL_CODE(n) CTL_CODE(HYL_ACCEL_CONTROL_TYPE, 0x800 + (n), METHOD_BUFFERED, FILE_WRITE_ACCESS)

// In HYL_ACCEL_CONFIG, out the new device's number (ULONG).
#define IOCTL_HYL_ACCEL_ADD HYL_ACCEL_CONTROL_CODE(0)
// In HYL_ACCEL_EVENT_REQUEST.
#define IOCTL_HYL_ACCEL_EVENT HYL_ACCEL_CONTROL_CODE(1)
// In HYL_ACCEL_FAULT_REQUEST.
#define IOCTL_HYL_ACCEL_FAULT HYL_ACCEL_CONTROL_CODE(2)
// In HYL_ACCEL_BLOCK_REQUEST.
#define IOCTL_HYL_ACCEL_BLOCK HYL_ACCEL_CONTROL_CODE(3)
// In HYL_ACCEL_INSTANCE_REQUEST.
#define IOCTL_HYL_ACCEL_INSTANCE_ID HYL_ACCEL_CONTROL_CODE(4)
// In HYL_ACCEL_ANSWER_REQUEST.
#define IOCTL_HYL_ACCEL_ANSWER HYL_ACCEL_CONTROL_CODE(5)
// Out HYL_ACCEL_DEVICE_LIST.
#define IOCTL_HYL_ACCEL_ENUMERATE HYL_ACCEL_CONTROL_CODE(6)
// In the device's number (ULONG, or HYL_ACCEL_MACHINE), out HYL_ACCEL_DEVICE_STATUS.
#define IOCTL_HYL_ACCEL_QUERY HYL_ACCEL_CONTROL_CODE(7)
// In HYL_ACCEL_RING_REQUEST.
#define IOCTL_HYL_ACCEL_RING HYL_ACCEL_CONTROL_CODE(8)
// In HYL_ACCEL_COMPLETION_REQUEST.
#define IOCTL_HYL_ACCEL_COMPLETION HYL_ACCEL_CONTROL_CODE(9)

typedef enum _HYL_ACCEL_EVENT {
    HylAccelEventRemove,
    HylAccelEventSurpriseRemove,
    HylAccelEventCancelRemove,
    HylAccelEventSuspend,
    HylAccelEventRestart,
} HYL_ACCEL_EVENT;

typedef struct _HYL_ACCEL_EVENT_REQUEST {
    ULONG Device;
    ULONG Event; // HYL_ACCEL_EVENT
} HYL_ACCEL_EVENT_REQUEST;
static_assert(sizeof(HYL_ACCEL_EVENT_REQUEST) == 8);

typedef struct _HYL_ACCEL_FAULT_REQUEST {
    ULONG Device;
    ULONG Entry;
    LONG Status;
    ULONG Count; // HYL_ACCEL_ALWAYS, or 0 to clear
} HYL_ACCEL_FAULT_REQUEST;
static_assert(sizeof(HYL_ACCEL_FAULT_REQUEST) == 16);

typedef struct _HYL_ACCEL_BLOCK_REQUEST {
    ULONG Device;
    ULONG Entry;
    ULONG Block; // 1 blocks the entry, 0 releases it
} HYL_ACCEL_BLOCK_REQUEST;
static_assert(sizeof(HYL_ACCEL_BLOCK_REQUEST) == 12);

typedef struct _HYL_ACCEL_INSTANCE_REQUEST {
    ULONG Device;
    ULONG Type; // ACCEL_SERVICE_TYPE
    ULONG Index;
    ULONG Value;
} HYL_ACCEL_INSTANCE_REQUEST;
static_assert(sizeof(HYL_ACCEL_INSTANCE_REQUEST) == 16);

typedef struct _HYL_ACCEL_ANSWER_REQUEST {
    ULONG Device;
    NTSTATUS Status;
    USHORT Size;
    USHORT Version;
} HYL_ACCEL_ANSWER_REQUEST;
static_assert(sizeof(HYL_ACCEL_ANSWER_REQUEST) == 12);

typedef struct _HYL_ACCEL_RING_REQUEST {
    ULONG Device;
    ULONG Size;
} HYL_ACCEL_RING_REQUEST;
static_assert(sizeof(HYL_ACCEL_RING_REQUEST) == 8);

typedef struct _HYL_ACCEL_COMPLETION_REQUEST {
    ULONG Device;
    ULONG Knob; // HYL_ACCEL_COMPLETION_KNOB
    LONG Value;
    ULONG Count; // HYL_ACCEL_ALWAYS, or 0 to turn it off
} HYL_ACCEL_COMPLETION_REQUEST;
static_assert(sizeof(HYL_ACCEL_COMPLETION_REQUEST) == 16);

#define HYL_ACCEL_LIST_CAPACITY 64
typedef struct _HYL_ACCEL_DEVICE_LIST {
    ULONG Count; // all present devices; at most HYL_ACCEL_LIST_CAPACITY are listed
    ULONG Devices[HYL_ACCEL_LIST_CAPACITY];
} HYL_ACCEL_DEVICE_LIST;
static_assert(sizeof(HYL_ACCEL_DEVICE_LIST) == 260);

static_assert(sizeof(HYL_ACCEL_CONFIG) == 10);
static_assert(offsetof(HYL_ACCEL_DEVICE_STATUS, RingSize) == 16 + 8 * ACCEL_INTERFACE_ENTRIES + 4 * ACCEL_INTERFACE_ENTRIES &&
    offsetof(HYL_ACCEL_DEVICE_STATUS, Knobs) == offsetof(HYL_ACCEL_DEVICE_STATUS, RingSize) + 4 &&
    sizeof(HYL_ACCEL_DEVICE_STATUS) == offsetof(HYL_ACCEL_DEVICE_STATUS, Knobs) + 8 * HylAccelCompletionKnobs + 4);
