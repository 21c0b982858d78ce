// Work items: each queued routine runs at PASSIVE_LEVEL on a worker thread of its own, with
// its device referenced and its driver kept loaded until the routine has returned.
#include "iop.h"

#include <thread>

struct _IO_WORKITEM {
    PDEVICE_OBJECT DeviceObject;
};

// Allocates a work item for the device's driver.
HYL_PLATFORM_API PIO_WORKITEM IoAllocateWorkItem(PDEVICE_OBJECT DeviceObject)
{
    HylAssertIrqlAtMost(DISPATCH_LEVEL, __func__);
    auto* item = (PIO_WORKITEM)ExAllocatePoolZero(NonPagedPoolNx, sizeof(IO_WORKITEM), IOP_POOL_TAG);
    if (item != nullptr) {
        item->DeviceObject = DeviceObject;
    }
    return item;
}

// Frees an item that is not queued; its own routine may free it.
HYL_PLATFORM_API void IoFreeWorkItem(PIO_WORKITEM IoWorkItem)
{
    HylAssertIrqlAtMost(DISPATCH_LEVEL, __func__);
    ExFreePoolWithTag(IoWorkItem, IOP_POOL_TAG);
}

// Runs the routine later on a system worker thread, whatever the queue type.
HYL_PLATFORM_API void IoQueueWorkItem(PIO_WORKITEM IoWorkItem, PIO_WORKITEM_ROUTINE WorkerRoutine,
    WORK_QUEUE_TYPE QueueType, PVOID Context)
{
    HylAssertIrqlAtMost(DISPATCH_LEVEL, __func__);
    (void)QueueType;
    PDEVICE_OBJECT device = IoWorkItem->DeviceObject;
    IopDriver* driver = IopDriverOf(device->DriverObject);
    ObReferenceObject(device);
    {
        std::lock_guard lock(IopLock);
        driver->WorkItems++;
    }
    std::thread([device, driver, WorkerRoutine, Context] {
        {
            IopRequestorScope scope(nullptr, KernelMode);
            IopGuardDriverCall("a work item", [&] {
                WorkerRoutine(device, Context);
                return 0;
            });
        }
        ObDereferenceObject(device);
        std::lock_guard lock(IopLock);
        driver->WorkItems--;
        IopChanged.notify_all();
    }).detach();
}
