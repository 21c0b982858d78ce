// A framework driver of the framework's own tests: control device \Device\HylWdfTest, linked as
// \DosDevices\HylWdfTest, with fast I/O, an in-caller-context callback and a parallel queue.
#pragma once

#include <winnt.h>
#include <devioctl.h>

#include <string>
#include <vector>

#define WDF_TEST_TYPE 0x8124U

// Buffered, through the queue: output = input bytes xor 0xFF; both at least 4 bytes.
#define IOCTL_WDF_BUFFERED CTL_CODE(WDF_TEST_TYPE, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Out-direct: the input MDL's bytes copied through the output MDL.
#define IOCTL_WDF_OUT_DIRECT CTL_CODE(WDF_TEST_TYPE, 0x802, METHOD_OUT_DIRECT, FILE_ANY_ACCESS)
// Neither: locked in the caller's context; the queue writes 0x600DF00D at byte 4 of its copy of
// the input (locked for reading, so never written back) and the reversed input to the output;
// information = input length.
#define IOCTL_WDF_NEITHER CTL_CODE(WDF_TEST_TYPE, 0x803, METHOD_NEITHER, FILE_ANY_ACCESS)
// Out-direct: fast I/O answers when the output is 24 bytes (information 24), the queue
// answers otherwise (information 1).
#define IOCTL_WDF_FAST CTL_CODE(WDF_TEST_TYPE, 0x804, METHOD_OUT_DIRECT, FILE_ANY_ACCESS)
// Buffered: output ULONG = the device context's request count; the request has its context.
#define IOCTL_WDF_CONTEXTS CTL_CODE(WDF_TEST_TYPE, 0x805, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Buffered: every caller waits in the queue's callback until WDF_RENDEZVOUS are in it at once.
#define IOCTL_WDF_RENDEZVOUS CTL_CODE(WDF_TEST_TYPE, 0x806, METHOD_BUFFERED, FILE_ANY_ACCESS)
#define WDF_RENDEZVOUS 8
// Completes its request twice.
#define IOCTL_WDF_COMPLETE_TWICE CTL_CODE(WDF_TEST_TYPE, 0x807, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Internal: stores the address of WdfTestTable at the packet's user buffer.
#define IOCTL_WDF_INTERNAL_TABLE CTL_CODE(FILE_DEVICE_UNKNOWN, 0x906, METHOD_BUFFERED, FILE_ANY_ACCESS)

struct _DRIVER_OBJECT;

typedef struct _WDF_TEST_OPTIONS {
    bool SkipFinishInitializing; // the device stays unopenable
    bool FailAfterDevice;        // DriverEntry fails once the device exists
} WDF_TEST_OPTIONS;

extern WDF_TEST_OPTIONS WdfTestOptions;
extern const int WdfTestTable;

NTSTATUS WdfTestDriverEntry(struct _DRIVER_OBJECT* DriverObject, PUNICODE_STRING RegistryPath);
// The framework callbacks seen so far, in order: create, unload and clean-up steps.
std::vector<std::string> WdfTestEvents();
LONG WdfTestRequestCleanups();
void WdfTestFinishInitializing();
