// Shared inside the driver framework only: the objects behind the framework's handles.
#pragma once

#include <wdf.h>

#include <hyl/kernel.h>
#include <hyl/kio.h>

#include <atomic>
#include <string>
#include <vector>

enum class FxKind { Driver, Device, Queue, Request, Memory };

// What every framework object has: a kind, the clean-up and destroy callbacks of its
// attributes, and its contexts.
struct FxObject {
    FxKind Kind;
    PFN_WDF_OBJECT_CONTEXT_CLEANUP Cleanup = nullptr;
    PFN_WDF_OBJECT_CONTEXT_DESTROY Destroy = nullptr;
    std::vector<std::pair<PCWDF_OBJECT_CONTEXT_TYPE_INFO, std::vector<UCHAR>>> Contexts;

    explicit FxObject(FxKind ObjectKind) : Kind(ObjectKind) {}
    virtual ~FxObject() = default;
};

struct FxQueue;

struct FxDriver : FxObject {
    FxDriver() : FxObject(FxKind::Driver) {}
    PDRIVER_OBJECT Wdm = nullptr;
    PFN_WDF_DRIVER_UNLOAD Unload = nullptr;
    std::vector<struct FxDevice*> Devices;
};

struct FxDevice : FxObject {
    FxDevice() : FxObject(FxKind::Device) {}
    FxDriver* Driver = nullptr;
    PDEVICE_OBJECT Wdm = nullptr;
    std::u16string Name;
    std::vector<std::u16string> Links;
    FxQueue* DefaultQueue = nullptr;
    PFN_WDF_IO_IN_CALLER_CONTEXT InCallerContext = nullptr;
    bool HasRequestAttributes = false;
    WDF_OBJECT_ATTRIBUTES RequestAttributes = {};
};

struct FxQueue : FxObject {
    FxQueue() : FxObject(FxKind::Queue) {}
    FxDevice* Device = nullptr;
    WDF_IO_QUEUE_CONFIG Config = {};
};

struct FxMemory : FxObject {
    FxMemory() : FxObject(FxKind::Memory) {}
    PVOID Buffer = nullptr;
    size_t Length = 0;
    PMDL Mdl = nullptr; // locked user buffer, unlocked with the request
};

struct FxRequest : FxObject {
    FxRequest() : FxObject(FxKind::Request) {}
    FxDevice* Device = nullptr;
    PIRP Irp = nullptr;
    bool InCallerContext = false;
    PMDL InputMdl = nullptr;  // built over the system buffer on demand
    PMDL OutputMdl = nullptr;
    std::vector<FxMemory*> Memories;
};

// A raised rule of the framework stops the machine, as the framework's verifier does.
[[noreturn]] void FxViolation(const char* Format, ...) __attribute__((format(printf, 1, 2)));

// Applies object attributes: callbacks and a zeroed context. STATUS_NOT_IMPLEMENTED for an
// execution level or synchronisation scope the framework does not provide here.
NTSTATUS FxApplyAttributes(FxObject* Object, PWDF_OBJECT_ATTRIBUTES Attributes);
// Runs the clean-up and destroy callbacks and frees the object.
void FxDeleteObject(FxObject* Object);

// Deletes a device with its queues and links (wdfdevice.cpp).
void FxDeleteDevice(FxDevice* Device);
// The I/O manager's dispatch routine of every framework driver (wdfqueue.cpp).
NTSTATUS FxDispatch(PDEVICE_OBJECT DeviceObject, PIRP Irp);
// Presents a request to the device's default queue (wdfqueue.cpp).
NTSTATUS FxPresent(FxDevice* Device, FxRequest* Request);
// TRUE while the request's in-caller-context callback runs in this thread (wdfqueue.cpp).
bool FxInCallerContext(FxRequest* Request);
// A new request over a packet, with the device's request attributes (wdfrequest.cpp).
FxRequest* FxCreateRequest(FxDevice* Device, PIRP Irp);
// Completes the packet of a request and deletes the request (wdfrequest.cpp).
void FxCompleteRequest(FxRequest* Request, NTSTATUS Status);

template <typename T> T* FxFromHandle(PVOID Handle, FxKind Kind)
{
    auto* object = static_cast<FxObject*>(Handle);
    if (object == nullptr || object->Kind != Kind) {
        FxViolation("handle %p is not a framework object of the expected kind", Handle);
    }
    return static_cast<T*>(object);
}
