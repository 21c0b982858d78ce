// Plug and Play: device stacks, device interfaces and their notifications, and target-device
// events on a file object, with a small driver whose devices are two-device stacks.
#include <wdm.h>

#include <hyl/kio.h>
#include <hyl/pnp.h>

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Exercises device stacks, interface notifications and target-device events with a driver whose
// devices come in pairs, an unnamed function device attached over a named physical one. One
// callback, Notify, serves all registrations and files what it receives in the Listener given as
// its context, and the tests assert on those records. Interface changes come on another thread, so
// a test calls HylPnpWaitIdle before reading them, while target-device events are read as soon as
// the reporting call returns. The fixture loads the driver before a test and afterwards takes down
// interfaces, stacks and driver in that order.
DEFINE_GUID(GUID_TEST_INTERFACE, 0x1D2B3C4D, 0x0001, 0x0002, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80);
// Differs from GUID_TEST_INTERFACE in the last byte alone, so a registration that compared only
// part of the class would hear the wrong events.
DEFINE_GUID(GUID_OTHER_INTERFACE, 0x1D2B3C4D, 0x0001, 0x0002, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x81);
DEFINE_GUID(GUID_TEST_EVENT, 0x9E8D7C6B, 0x0001, 0x0002, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60, 0x70, 0x80);

NTSTATUS Succeed(PDEVICE_OBJECT DeviceObject, PIRP Irp)
{
    Irp->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    // Returns the constant rather than reading the status back, because the IRP may be gone once
    // IoCompleteRequest has run.
    return STATUS_SUCCESS;
}

NTSTATUS StackDriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    DriverObject->MajorFunction[IRP_MJ_CREATE] = Succeed;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = Succeed;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = Succeed;
    // Does nothing but must be set: a Windows driver without an unload routine cannot be unloaded,
    // and TearDown expects the unload to succeed.
    DriverObject->DriverUnload = [](PDRIVER_OBJECT) {};
    return STATUS_SUCCESS;
}

// One event as a routine received it.
struct Received {
    GUID Event;
    GUID InterfaceClass;
    // An owned copy, since the notification's string is only good during the callback. Fields that
    // do not apply to an event stay zero or empty.
    std::u16string Link;
    PFILE_OBJECT File;
    std::vector<UCHAR> Custom;
    KIRQL Irql;
    HANDLE Thread;
};

// A registration's routine and what it was told; Answer is what it answers query-removes with.
struct Listener {
    std::mutex Lock;
    std::vector<Received> Events;
    NTSTATUS Answer = STATUS_SUCCESS;
    // Filled in by the registration call; Notify reads it to unregister from inside a callback, so
    // it has to be set before that event arrives.
    PVOID Entry = nullptr;
    bool UnregisterOnRemoveComplete = false;
    std::vector<Listener*>* Order = nullptr; // shared record of which listener heard what, in turn
};

// One lock for all listeners, because the Order vector is shared between them and a listener's own
// Lock covers just its Events.
std::mutex OrderLock;

DRIVER_NOTIFICATION_CALLBACK_ROUTINE Notify;
// The Event GUID in the common header decides which structure the rest of the memory is read as.
// Context must be a Listener that outlives the registration.
NTSTATUS Notify(PVOID Structure, PVOID Context)
{
    auto* listener = static_cast<Listener*>(Context);
    auto* header = static_cast<PPLUGPLAY_NOTIFICATION_HEADER>(Structure);
    Received received = {header->Event, {}, {}, nullptr, {}, KeGetCurrentIrql(), PsGetCurrentThreadId()};
    if (header->Event == GUID_DEVICE_INTERFACE_ARRIVAL || header->Event == GUID_DEVICE_INTERFACE_REMOVAL) {
        auto* change = static_cast<PDEVICE_INTERFACE_CHANGE_NOTIFICATION>(Structure);
        received.InterfaceClass = change->InterfaceClassGuid;
        // Length is in bytes, so it is divided by the character size; the copy does not depend on
        // a terminating null.
        received.Link.assign(change->SymbolicLinkName->Buffer, change->SymbolicLinkName->Length / sizeof(WCHAR));
    } else if (header->Event == GUID_TEST_EVENT) {
        auto* custom = static_cast<PTARGET_DEVICE_CUSTOM_NOTIFICATION>(Structure);
        received.File = custom->FileObject;
        // Size counts the fixed part as well as the data, so the payload is Size less the offset
        // of CustomDataBuffer: a Size of that offset plus 4 yields 4 bytes.
        received.Custom.assign(custom->CustomDataBuffer,
            custom->CustomDataBuffer + custom->Size - offsetof(TARGET_DEVICE_CUSTOM_NOTIFICATION, CustomDataBuffer));
    } else {
        received.File = static_cast<PTARGET_DEVICE_REMOVAL_NOTIFICATION>(Structure)->FileObject;
    }
    {
        std::lock_guard lock(listener->Lock);
        listener->Events.push_back(received);
    }
    if (listener->Order != nullptr) {
        std::lock_guard lock(OrderLock);
        listener->Order->push_back(listener);
    }
    // Both locks have been released by now, so the unregister call runs with none of this file's
    // locks held.
    if (header->Event == GUID_TARGET_DEVICE_REMOVE_COMPLETE && listener->UnregisterOnRemoveComplete) {
        EXPECT_EQ(IoUnregisterPlugPlayNotification(listener->Entry), STATUS_SUCCESS);
    }
    // Only a query-remove can be refused, so Answer is ignored for other events.
    return header->Event == GUID_TARGET_DEVICE_QUERY_REMOVE ? listener->Answer : STATUS_SUCCESS;
}

class Pnp : public ::testing::Test {
protected:
    struct Stack {
        PDEVICE_OBJECT Physical;
        PDEVICE_OBJECT Function;
        // Allocated by IoRegisterDeviceInterface. Copies of a Stack share the buffer, and TearDown
        // frees it once through the copy kept in Stacks.
        UNICODE_STRING Link;
    };

    void SetUp() override { ASSERT_EQ(HylIoLoadDriver(u"HylPnpTest", StackDriverEntry, &Driver), STATUS_SUCCESS); }
    void TearDown() override
    {
        // Lets queued notifications finish before the devices they concern are taken apart.
        HylPnpWaitIdle();
        for (Stack& stack : Stacks) {
            // The result is ignored because a test may have left the interface disabled. This must
            // come before the link string is freed.
            IoSetDeviceInterfaceState(&stack.Link, FALSE);
            RtlFreeUnicodeString(&stack.Link);
            // Takes the lower device and detaches whatever sits on it, so it is given Physical,
            // and it has to run before either device is deleted.
            IoDetachDevice(stack.Physical);
            IoDeleteDevice(stack.Function);
            IoDeleteDevice(stack.Physical);
        }
        // Disabling the interfaces may have queued removal events; they must drain before the
        // driver that owns the callbacks is unloaded.
        HylPnpWaitIdle();
        EXPECT_EQ(HylIoUnloadDriver(Driver), STATUS_SUCCESS);
    }

    // A named physical device with a function device over it, and an interface of the class.
    Stack& AddStack(const GUID& Class = GUID_TEST_INTERFACE, bool Enable = true)
    {
        // The number of stacks made so far supplies the last character, so names stay distinct:
        // the first is HylPnpTest0, the second HylPnpTest1.
        std::u16string name = u"\\Device\\HylPnpTest" + std::u16string(1, (char16_t)(u'0' + Stacks.size()));
        UNICODE_STRING deviceName;
        RtlInitUnicodeString(&deviceName, name.c_str());
        Stack stack = {};
        EXPECT_EQ(IoCreateDevice(Driver, 0, &deviceName, FILE_DEVICE_UNKNOWN, 0, FALSE, &stack.Physical),
            STATUS_SUCCESS);
        EXPECT_EQ(IoCreateDevice(Driver, 0, nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &stack.Function), STATUS_SUCCESS);
        // Attaching returns the device that was on top until then, which is Physical itself as
        // nothing else is stacked yet.
        EXPECT_EQ(IoAttachDeviceToDeviceStack(stack.Function, stack.Physical), stack.Physical);
        // The I/O manager clears this flag only for devices made during driver entry; these are
        // made later, so it is cleared by hand.
        stack.Physical->Flags &= ~DO_DEVICE_INITIALIZING;
        stack.Function->Flags &= ~DO_DEVICE_INITIALIZING;
        // A newly registered interface is disabled, so with Enable false it exists but has never
        // been announced.
        EXPECT_EQ(IoRegisterDeviceInterface(stack.Physical, &Class, nullptr, &stack.Link), STATUS_SUCCESS);
        if (Enable) {
            EXPECT_EQ(IoSetDeviceInterfaceState(&stack.Link, TRUE), STATUS_SUCCESS);
        }
        Stacks.push_back(stack);
        return Stacks.back();
    }

    static std::u16string Text(const UNICODE_STRING& String)
    {
        return std::u16string(String.Buffer, String.Length / sizeof(WCHAR));
    }

    // The listener's address becomes the callback context, so it must stay alive until the
    // returned entry is unregistered.
    PVOID RegisterInterfaces(Listener& Listener, ULONG Flags, const GUID& Class = GUID_TEST_INTERFACE)
    {
        EXPECT_EQ(IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange, Flags, (PVOID)&Class, Driver,
                      Notify, &Listener, &Listener.Entry),
            STATUS_SUCCESS);
        return Listener.Entry;
    }

    // Returns void because ASSERT_EQ needs that; a failure leaves this helper but does not stop
    // the calling test.
    void RegisterTarget(Listener& Listener, PFILE_OBJECT File)
    {
        ASSERT_EQ(IoRegisterPlugPlayNotification(EventCategoryTargetDeviceChange, 0, File, Driver, Notify, &Listener,
                      &Listener.Entry),
            STATUS_SUCCESS);
    }

    // The caller owns a reference on the returned file object and must drop it. The device comes
    // back without a separate reference, and is the top of the stack although the link names the
    // bottom.
    PFILE_OBJECT Open(Stack& Stack)
    {
        PFILE_OBJECT file = nullptr;
        PDEVICE_OBJECT device = nullptr;
        EXPECT_EQ(IoGetDeviceObjectPointer(&Stack.Link, FILE_READ_DATA | FILE_WRITE_DATA, &file, &device),
            STATUS_SUCCESS);
        EXPECT_EQ(device, Stack.Function);
        return file;
    }

    PDRIVER_OBJECT Driver = nullptr;
    std::deque<Stack> Stacks; // references stay valid as stacks are added
};

TEST_F(Pnp, StackLinksUpAndDown)
{
    Stack& stack = AddStack();
    // Attaching sets the upper device's stack size to the lower one's plus one, here 1 + 1.
    EXPECT_EQ(stack.Function->StackSize, 2);
    PDEVICE_OBJECT lower = IoGetLowerDeviceObject(stack.Function);
    EXPECT_EQ(lower, stack.Physical);
    // Both lookups in this test return a referenced device, so each non-null result is released.
    ObDereferenceObject(lower);
    EXPECT_EQ(IoGetLowerDeviceObject(stack.Physical), nullptr);
    PDEVICE_OBJECT top = IoGetAttachedDeviceReference(stack.Physical);
    EXPECT_EQ(top, stack.Function);
    ObDereferenceObject(top);
}

TEST_F(Pnp, InterfaceLinkOpensTheStack)
{
    Stack& stack = AddStack();
    std::u16string link = Text(stack.Link);
    EXPECT_EQ(link.substr(0, 4), u"\\??\\");
    EXPECT_NE(link.find(u"{1d2b3c4d-0001-0002-1020-304050607080}"), std::u16string::npos);
    UNICODE_STRING again;
    // Registering the same device and class again gives the same link in a newly allocated string,
    // which is freed separately.
    ASSERT_EQ(IoRegisterDeviceInterface(stack.Physical, &GUID_TEST_INTERFACE, nullptr, &again), STATUS_SUCCESS);
    EXPECT_EQ(Text(again), link);
    RtlFreeUnicodeString(&again);
    // AddStack already enabled it. This status is informational, so NT_SUCCESS would still accept
    // it and the exact value is compared.
    EXPECT_EQ(IoSetDeviceInterfaceState(&stack.Link, TRUE), STATUS_OBJECT_NAME_EXISTS);

    PFILE_OBJECT file = Open(stack);
    // The file object records the named device that was opened, while Open has checked that
    // requests go to the function device on top.
    EXPECT_EQ(file->DeviceObject, stack.Physical);
    ObDereferenceObject(file);

    UNICODE_STRING unknown;
    RtlInitUnicodeString(&unknown, u"\\??\\ROOT#HYL#NONE#{1d2b3c4d-0001-0002-1020-304050607080}");
    EXPECT_EQ(IoSetDeviceInterfaceState(&unknown, TRUE), STATUS_OBJECT_NAME_NOT_FOUND);
    UNICODE_STRING name;
    // Interfaces belong to physical devices, so the upper device of the same stack is refused.
    EXPECT_EQ(IoRegisterDeviceInterface(stack.Function, &GUID_TEST_INTERFACE, nullptr, &name),
        STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(Pnp, IncludeExistingReportsEveryEnabledInterfaceOnASystemThread)
{
    Stack& first = AddStack();
    Stack& second = AddStack();
    // These two must stay unreported: one is of another class, the other is registered but not
    // enabled.
    AddStack(GUID_OTHER_INTERFACE);
    AddStack(GUID_TEST_INTERFACE, false);
    Listener existing, later;
    RegisterInterfaces(existing, PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES);
    // Without the flag nothing is replayed, so this listener hears only changes made from here on.
    RegisterInterfaces(later, 0);
    HylPnpWaitIdle();
    ASSERT_EQ(existing.Events.size(), 2u);
    EXPECT_EQ(existing.Events[0].Link, Text(first.Link));
    EXPECT_EQ(existing.Events[1].Link, Text(second.Link));
    for (const Received& event : existing.Events) {
        EXPECT_EQ(event.Event, GUID_DEVICE_INTERFACE_ARRIVAL);
        EXPECT_EQ(event.InterfaceClass, GUID_TEST_INTERFACE);
        EXPECT_EQ(event.Irql, PASSIVE_LEVEL);
        EXPECT_NE(event.Thread, PsGetCurrentThreadId());
    }
    EXPECT_TRUE(later.Events.empty());

    // A change now reaches both registrations; a dropped one hears nothing more.
    ASSERT_EQ(IoSetDeviceInterfaceState(&first.Link, FALSE), STATUS_SUCCESS);
    HylPnpWaitIdle();
    ASSERT_EQ(existing.Events.size(), 3u);
    ASSERT_EQ(later.Events.size(), 1u);
    EXPECT_EQ(later.Events[0].Event, GUID_DEVICE_INTERFACE_REMOVAL);
    EXPECT_EQ(later.Events[0].Link, Text(first.Link));
    EXPECT_EQ(IoUnregisterPlugPlayNotification(later.Entry), STATUS_SUCCESS);
    ASSERT_EQ(IoSetDeviceInterfaceState(&first.Link, TRUE), STATUS_SUCCESS);
    HylPnpWaitIdle();
    // Two replayed arrivals, one removal and this new arrival make four; the dropped listener
    // stays at one.
    EXPECT_EQ(existing.Events.size(), 4u);
    EXPECT_EQ(later.Events.size(), 1u);
    EXPECT_EQ(IoUnregisterPlugPlayNotification(existing.Entry), STATUS_SUCCESS);
    EXPECT_EQ(IoUnregisterPlugPlayNotification(existing.Entry), STATUS_INVALID_PARAMETER);
}

TEST_F(Pnp, CustomEventReachesEachFileWithItsData)
{
    Stack& stack = AddStack();
    PFILE_OBJECT firstFile = Open(stack);
    PFILE_OBJECT secondFile = Open(stack);
    Listener first, second;
    RegisterTarget(first, firstFile);
    RegisterTarget(second, secondFile);
    // The data runs past the one-byte array declared in the structure, so a larger buffer backs
    // it, aligned for its pointer member. With 8-byte pointers the data starts at 36 and Size is
    // 40, well within 64.
    alignas(8) UCHAR buffer[64] = {};
    auto* custom = reinterpret_cast<PTARGET_DEVICE_CUSTOM_NOTIFICATION>(buffer);
    *custom = {1, (USHORT)(offsetof(TARGET_DEVICE_CUSTOM_NOTIFICATION, CustomDataBuffer) + 4), GUID_TEST_EVENT, nullptr,
        -1, {0xA1}};
    // Written after the structure assignment, which could overwrite these trailing bytes. Index 2
    // is left alone and expected to arrive as 0.
    custom->CustomDataBuffer[1] = 0xA2;
    custom->CustomDataBuffer[3] = 0xA4;
    ASSERT_EQ(IoReportTargetDeviceChange(stack.Physical, custom), STATUS_SUCCESS);
    ASSERT_EQ(first.Events.size(), 1u);
    ASSERT_EQ(second.Events.size(), 1u);
    // The event was reported with a null file object, so each registration must be given its own.
    EXPECT_EQ(first.Events[0].File, firstFile);
    EXPECT_EQ(second.Events[0].File, secondFile);
    EXPECT_EQ(first.Events[0].Custom, (std::vector<UCHAR>{0xA1, 0xA2, 0, 0xA4}));

    // Removal events are for the Plug and Play manager to send, so reporting one as a custom event
    // is refused.
    TARGET_DEVICE_REMOVAL_NOTIFICATION standard = {1, sizeof standard, GUID_TARGET_DEVICE_REMOVE_COMPLETE, nullptr};
    EXPECT_EQ(IoReportTargetDeviceChange(stack.Physical, &standard), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(IoUnregisterPlugPlayNotification(first.Entry), STATUS_SUCCESS);
    EXPECT_EQ(IoUnregisterPlugPlayNotification(second.Entry), STATUS_SUCCESS);
    ObDereferenceObject(firstFile);
    ObDereferenceObject(secondFile);
}

TEST_F(Pnp, VetoedQueryRemoveIsCancelledForEveryoneTold)
{
    Stack& stack = AddStack();
    Stack& other = AddStack();
    PFILE_OBJECT file = Open(stack);
    PFILE_OBJECT otherFile = Open(other);
    std::vector<Listener*> order;
    Listener agrees, vetoes, elsewhere;
    agrees.Order = vetoes.Order = &order;
    vetoes.Answer = STATUS_UNSUCCESSFUL;
    RegisterTarget(agrees, file);
    RegisterTarget(vetoes, file);
    RegisterTarget(elsewhere, otherFile);
    EXPECT_EQ(HylPnpQueryRemoveDevice(stack.Physical), STATUS_UNSUCCESSFUL);
    // Queries go out in registration order and stop at the veto; cancellations then go back in
    // reverse, and the vetoing listener gets one as well.
    EXPECT_EQ(order, (std::vector<Listener*>{&agrees, &vetoes, &vetoes, &agrees}));
    ASSERT_EQ(agrees.Events.size(), 2u);
    EXPECT_EQ(agrees.Events[0].Event, GUID_TARGET_DEVICE_QUERY_REMOVE);
    EXPECT_EQ(agrees.Events[0].File, file);
    EXPECT_EQ(agrees.Events[1].Event, GUID_TARGET_DEVICE_REMOVE_CANCELLED);
    EXPECT_EQ(vetoes.Events[1].Event, GUID_TARGET_DEVICE_REMOVE_CANCELLED);
    // Its file is open on the other stack, so it must hear neither the query nor the cancellation.
    EXPECT_TRUE(elsewhere.Events.empty());
    for (Listener* listener : {&agrees, &vetoes, &elsewhere}) {
        EXPECT_EQ(IoUnregisterPlugPlayNotification(listener->Entry), STATUS_SUCCESS);
    }
    ObDereferenceObject(file);
    ObDereferenceObject(otherFile);
}

TEST_F(Pnp, RemovalCompletesAndARoutineMayDropItself)
{
    Stack& stack = AddStack();
    PFILE_OBJECT file = Open(stack);
    Listener listener;
    listener.UnregisterOnRemoveComplete = true;
    RegisterTarget(listener, file);
    EXPECT_EQ(HylPnpQueryRemoveDevice(stack.Physical), STATUS_SUCCESS);
    ObDereferenceObject(file); // what a receiver does when it agrees to the removal
    HylPnpRemoveDeviceComplete(stack.Physical);
    // The first completion made the listener unregister itself, so a repeat reaches nobody and the
    // count stays at two.
    HylPnpRemoveDeviceComplete(stack.Physical);
    ASSERT_EQ(listener.Events.size(), 2u);
    EXPECT_EQ(listener.Events[0].Event, GUID_TARGET_DEVICE_QUERY_REMOVE);
    EXPECT_EQ(listener.Events[1].Event, GUID_TARGET_DEVICE_REMOVE_COMPLETE);
    EXPECT_EQ(IoUnregisterPlugPlayNotification(listener.Entry), STATUS_INVALID_PARAMETER);
}

TEST_F(Pnp, UnsupportedCategoryFailsLoudly)
{
    Listener listener;
    PVOID entry;
    EXPECT_EQ(IoRegisterPlugPlayNotification(EventCategoryHardwareProfileChange, 0, (PVOID)&GUID_TEST_INTERFACE, Driver,
                  Notify, &listener, &entry),
        STATUS_NOT_IMPLEMENTED);
    // The only flag defined for this category has the value 1, so 2 is an unknown bit and is
    // rejected. Neither call registers anything, so entry is never read.
    EXPECT_EQ(IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange, 2, (PVOID)&GUID_TEST_INTERFACE,
                  Driver, Notify, &listener, &entry),
        STATUS_INVALID_PARAMETER);
}

} // namespace
