// CfHyl loaded into this process's kernel and opened from user mode: the load order, the
// control device, the refused control codes, and what unload and a failed load leave.
#include <windows.h>

#include <hyl/accel.h>
#include <hyl/kernel.h>
#include <hyl/kio.h>
#include <hyl/pnp.h>

#include "cfhyl.h"
#include "machine_folder.h"

#include <dlfcn.h>

// What the framework and the PnP manager saw of the driver when the load called them.
struct CfLoadSpy {
    bool FastIoAtDriverCreate;        // the fast-I/O routine was in the driver object
    bool HookAtInterfaceRegistration; // the instance hook was installed when the library registered
};
static CfLoadSpy LoadSpy;

template <typename Routine> static Routine Next(Routine, const char* Name)
{
    return (Routine)dlsym(RTLD_NEXT, Name);
}

extern "C" NTSTATUS WdfDriverCreate(PDRIVER_OBJECT DriverObject, PCUNICODE_STRING RegistryPath,
    PWDF_OBJECT_ATTRIBUTES DriverAttributes, PWDF_DRIVER_CONFIG DriverConfig, WDFDRIVER* Driver)
{
    static auto next = Next(&WdfDriverCreate, "WdfDriverCreate");
    LoadSpy.FastIoAtDriverCreate = DriverObject->FastIoDispatch != NULL &&
        DriverObject->FastIoDispatch->FastIoDeviceControl == CfFastIoDeviceControl;
    return next(DriverObject, RegistryPath, DriverAttributes, DriverConfig, Driver);
}

extern "C" NTSTATUS IoRegisterPlugPlayNotification(IO_NOTIFICATION_EVENT_CATEGORY EventCategory,
    ULONG EventCategoryFlags, PVOID EventCategoryData, PDRIVER_OBJECT DriverObject,
    PDRIVER_NOTIFICATION_CALLBACK_ROUTINE CallbackRoutine, PVOID Context, PVOID* NotificationEntry)
{
    static auto next = Next(&IoRegisterPlugPlayNotification, "IoRegisterPlugPlayNotification");
    if (EventCategory == EventCategoryDeviceInterfaceChange) {
        LoadSpy.HookAtInterfaceRegistration = AcceleratorInstanceAddedHook.Callback == CfOnInstanceAdded;
    }
    return next(EventCategory, EventCategoryFlags, EventCategoryData, DriverObject, CallbackRoutine, Context,
        NotificationEntry);
}

namespace {

constexpr ULONG ProcessA = 5100;
constexpr ULONG ProcessB = 5200;

class CfDriver : public MachineFolderTest {
protected:
    void TearDown() override
    {
        for (HANDLE device : Devices) {
            CloseHandle(device);
        }
        HylWin32SetKernelTransport(nullptr);
        for (HYL_KERNEL_TRANSPORT* transport : Transports) {
            HylInProcessTransportDelete(transport);
        }
        if (Driver != nullptr) {
            EXPECT_EQ(HylIoUnloadDriver(Driver), STATUS_SUCCESS);
        }
        for (ULONG device : Accelerators) {
            HylAccelSurpriseRemoveDevice(device);
        }
        HylPnpWaitIdle();
        MachineFolderTest::TearDown();
    }

    // A simulated accelerator; its arrival is reported once the PnP manager is idle.
    ULONG AddAccelerator(USHORT Compression)
    {
        HYL_ACCEL_CONFIG config = {Compression, 1, 1};
        ULONG device = 0;
        EXPECT_EQ(HylAccelAddDevice(&config, &device), STATUS_SUCCESS);
        Accelerators.push_back(device);
        HylPnpWaitIdle();
        return device;
    }

    // The compression handles of the adopted instances.
    static std::vector<ACCEL_SERVICE_HANDLE> AdoptedHandles()
    {
        std::vector<ACCEL_SERVICE_HANDLE> handles;
        ExAcquireFastMutex(&CfInstances.mutex);
        for (PLIST_ENTRY entry = CfInstances.head.Flink; entry != &CfInstances.head; entry = entry->Flink) {
            handles.push_back(CONTAINING_RECORD(entry, CfInstance, listEntry)->instance->CompressionHandle);
        }
        ExReleaseFastMutex(&CfInstances.mutex);
        return handles;
    }

    static ACCEL_SERVICE_HANDLE Handle(ULONG Device, USHORT Index)
    {
        ACCEL_SERVICE_HANDLE handle = nullptr;
        EXPECT_EQ(HylAccelServiceHandle(Device, AccelServiceCompression, Index, &handle), STATUS_SUCCESS);
        return handle;
    }

    void Load()
    {
        LoadSpy = {};
        ASSERT_EQ(HylIoLoadDriver(u"cfHyl", DriverEntry, &Driver), STATUS_SUCCESS);
    }

    // Opens the control device as the given process, as the hardware providers open it.
    HANDLE Open(ULONG ProcessId)
    {
        HYL_KERNEL_TRANSPORT* transport = HylInProcessTransportCreate((HANDLE)(ULONG_PTR)ProcessId);
        Transports.push_back(transport);
        HylWin32SetKernelTransport(transport);
        HANDLE device = CreateFileW(CF_HYL_USER_DEVICE_PATH, GENERIC_READ | GENERIC_WRITE,
            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (device != INVALID_HANDLE_VALUE) {
            Devices.push_back(device);
        }
        return device;
    }

    // One overlapped request waited for; the Win32 error, 0 for success.
    static DWORD Control(HANDLE Device, ULONG Code, void* Input, ULONG InputLength, void* Output, ULONG OutputLength)
    {
        OVERLAPPED overlapped = {};
        overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD bytes = 0;
        DWORD error = 0;
        if (!DeviceIoControl(Device, Code, Input, InputLength, Output, OutputLength, &bytes, &overlapped)) {
            error = GetLastError();
            if (error == ERROR_IO_PENDING) {
                error = GetOverlappedResult(Device, &overlapped, &bytes, TRUE) ? 0 : GetLastError();
            }
        }
        CloseHandle(overlapped.hEvent);
        return error;
    }

    static HYL_POOL_TAG_USAGE Usage(ULONG Tag)
    {
        HYL_POOL_TAG_USAGE usage = {};
        HylPoolQueryTag(Tag, &usage);
        return usage;
    }

    PDRIVER_OBJECT Driver = nullptr;
    std::vector<HANDLE> Devices;
    std::vector<HYL_KERNEL_TRANSPORT*> Transports;
    std::vector<ULONG> Accelerators;
};

TEST_F(CfDriver, LoadsInOrderWithoutAnAccelerator)
{
    Load();
    // Fast I/O: only the device-control routine, in a table of its own size.
    PFAST_IO_DISPATCH fastIo = Driver->FastIoDispatch;
    ASSERT_NE(fastIo, nullptr);
    EXPECT_EQ(fastIo->SizeOfFastIoDispatch, sizeof(FAST_IO_DISPATCH));
    EXPECT_EQ(fastIo->FastIoDeviceControl, CfFastIoDeviceControl);
    FAST_IO_DISPATCH others = *fastIo;
    others.SizeOfFastIoDispatch = 0;
    others.FastIoDeviceControl = nullptr;
    FAST_IO_DISPATCH none = {};
    EXPECT_EQ(std::memcmp(&others, &none, sizeof(none)), 0);
    EXPECT_EQ(Usage(CF_FAST_IO_TAG).BlocksInUse, 1u);
    // It was there before the framework took the driver object over.
    EXPECT_TRUE(LoadSpy.FastIoAtDriverCreate);
    // The hook was there when the library registered, which reports present devices at once.
    EXPECT_TRUE(LoadSpy.HookAtInterfaceRegistration);

    // The library's device came last, after the control device; the instance hook was
    // installed before it, by the control device's queue.
    ASSERT_NE(Driver->DeviceObject, nullptr);
    EXPECT_EQ(Driver->DeviceObject, AcceleratorLibrary.LibraryDevice);
    ASSERT_NE(Driver->DeviceObject->NextDevice, nullptr);
    EXPECT_EQ(Driver->DeviceObject->NextDevice->NextDevice, nullptr);
    EXPECT_EQ(AcceleratorInstanceAddedHook.Callback, CfOnInstanceAdded);
    EXPECT_EQ(CfInstances.count, 0);

    CfDriverInfo info = {};
    EXPECT_EQ(CfFillDriverInfo(&info), CF_INFO_NO_INSTANCE);

    EXPECT_EQ(HylIoUnloadDriver(Driver), STATUS_SUCCESS);
    Driver = nullptr;
    EXPECT_EQ(Usage(CF_FAST_IO_TAG).BlocksInUse, 0u);
    EXPECT_EQ(AcceleratorLibrary.LibraryDevice, nullptr);
}

TEST_F(CfDriver, OpensFromSeveralProcessesAndAnswersOnlyTheInformationQueryForNow)
{
    Load();
    HANDLE first = Open(ProcessA);
    HANDLE second = Open(ProcessB);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);

    CfSetupBuffer setup = {};
    setup.sessionIndex = CF_NO_SESSION;
    setup.params.maxJobs = 1;
    USHORT query = 1;
    CfDriverInfo info = {};
    CfBufferDescriptor descriptor = {};
    UCHAR source[16] = {};
    ULONG answer = 0;
    struct Case {
        const char* Name;
        ULONG Code;
        void* Input;
        ULONG InputLength;
        void* Output;
        ULONG OutputLength;
    };
    const Case cases[] = {
        {"setup", IOCTL_CF_HYL_SETUP, &setup, sizeof(setup), &answer, sizeof(answer)},
        {"teardown", IOCTL_CF_HYL_TEARDOWN, &setup, sizeof(setup), nullptr, 0},
        {"compress, index 255", CfHylCodeForSession(IOCTL_CF_HYL_COMPRESS_BUFFER, 255), source, sizeof(source),
            &descriptor, sizeof(descriptor)},
        {"compress, index 256", CfHylCodeForSession(IOCTL_CF_HYL_COMPRESS_BUFFER, 256), source, sizeof(source),
            &descriptor, sizeof(descriptor)},
        {"decompress CRC-64", IOCTL_CF_HYL_DECOMPRESS_CRC64_BUFFER, source, sizeof(source), &descriptor,
            sizeof(descriptor)},
        {"metadata", IOCTL_CF_HYL_COMPRESS_META_BUFFER, &descriptor, sizeof(descriptor), source, sizeof(source)},
        {"unused function", CF_HYL_CODE(0U, 0x903), source, sizeof(source), nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Control(first, c.Code, c.Input, c.InputLength, c.Output, c.OutputLength),
            (DWORD)ERROR_INVALID_FUNCTION);
    }
    EXPECT_EQ(answer, 0u);

    // Without an instance the query succeeds with -103 and the versions, from either process.
    for (HANDLE device : {first, second}) {
        std::memset(&info, 0xA5, sizeof(info));
        EXPECT_EQ(Control(device, IOCTL_CF_HYL_SETUP, &query, sizeof(query), &info, sizeof(info)), 0u);
        EXPECT_EQ(info.driverStatus, HZ_NO_ACCEL_INSTANCES);
        EXPECT_EQ(info.versionMajor, 3u);
        EXPECT_EQ(info.versionMinor, 2u);
        EXPECT_EQ(info.versionPatch, 0u);
        EXPECT_EQ(info.versionBuild, 23u);
        EXPECT_EQ(info.algorithms[0], 0xA5);
    }
    // Too short an input or output.
    UCHAR one = 1;
    EXPECT_EQ(Control(first, IOCTL_CF_HYL_SETUP, &one, sizeof(one), &info, sizeof(info)),
        (DWORD)ERROR_NO_SYSTEM_RESOURCES);
    EXPECT_EQ(Control(first, IOCTL_CF_HYL_SETUP, &query, sizeof(query), &info, sizeof(info) - 1),
        (DWORD)ERROR_NO_SYSTEM_RESOURCES);
}

TEST_F(CfDriver, NoFastIoTableFailsTheLoadBeforeAnythingElse)
{
    HylPoolInjectFailure(CF_FAST_IO_TAG, 0, 1);
    EXPECT_EQ(HylIoLoadDriver(u"cfHyl", DriverEntry, &Driver), STATUS_INSUFFICIENT_RESOURCES);
    HylPoolClearFailure();
    Driver = nullptr;
    EXPECT_EQ(Open(ProcessA), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(Usage(CF_FAST_IO_TAG).BlocksInUse, 0u);

    // Nothing is left that a later load would meet.
    Load();
    EXPECT_NE(Open(ProcessA), INVALID_HANDLE_VALUE);
}

TEST_F(CfDriver, InstancesPresentAtLoadArriveThroughTheHook)
{
    ULONG device = AddAccelerator(2);
    ASSERT_EQ(HylAccelSetInstanceId(device, AccelServiceCompression, 1, 7), STATUS_SUCCESS);
    Load();
    HylPnpWaitIdle();
    // The instance set aside for another user is not adopted.
    EXPECT_EQ(AdoptedHandles(), std::vector<ACCEL_SERVICE_HANDLE>{Handle(device, 0)});
    CfDriverInfo info = {};
    EXPECT_EQ(CfFillDriverInfo(&info), 0);
    EXPECT_EQ(std::string((const char*)info.algorithms), std::string("\x08" "4s"));

    // Answered on the queue: the least-loaded instance's algorithms and status 0.
    HANDLE handle = Open(ProcessA);
    USHORT query = 1;
    CfDriverInfo answered = {};
    EXPECT_EQ(Control(handle, IOCTL_CF_HYL_SETUP, &query, sizeof(query), &answered, sizeof(answered)), 0u);
    EXPECT_EQ(answered.driverStatus, 0);
    EXPECT_EQ(std::string((const char*)answered.algorithms), std::string("\x08" "4s"));
}

TEST_F(CfDriver, LetsGoOfInstancesOfSuspendedAndRemovedDevices)
{
    Load();
    ULONG first = AddAccelerator(1);
    ULONG second = AddAccelerator(2);
    // Newest first.
    EXPECT_EQ(AdoptedHandles(),
        (std::vector<ACCEL_SERVICE_HANDLE>{Handle(second, 1), Handle(second, 0), Handle(first, 0)}));

    ASSERT_EQ(HylAccelSuspendDevice(second), STATUS_SUCCESS);
    HylPnpWaitIdle();
    CfInstance* picked = CfInstancePickLeastLoaded();
    ASSERT_NE(picked, nullptr);
    EXPECT_EQ(picked->instance->CompressionHandle, Handle(first, 0));
    CfInstanceRelease(picked);

    ASSERT_EQ(HylAccelRemoveDevice(first), STATUS_SUCCESS);
    HylPnpWaitIdle();
    EXPECT_EQ(CfInstancePickLeastLoaded(), nullptr);
    ASSERT_EQ(HylAccelSurpriseRemoveDevice(second), STATUS_SUCCESS);
    HylPnpWaitIdle();
    EXPECT_TRUE(AdoptedHandles().empty());
    EXPECT_EQ(Usage(CF_INSTANCE_TAG).BlocksInUse, 0u);
}

TEST_F(CfDriver, UnloadLetsGoOfEverySessionThePoolAndEveryInstance)
{
    HYL_POOL_TAG_USAGE contiguous = Usage(HYL_CONTIGUOUS_TAG);
    Load();
    ULONG device = AddAccelerator(3);
    EXPECT_EQ(AdoptedHandles().size(), 3u);
    // The first adoption filled the pool.
    EXPECT_EQ(Usage(CF_LIST_TAG).BlocksInUse, (ULONG64)CF_POOL_BUFFERS);
    for (ULONG chunk : {65536u, CF_WHOLE_BUFFER}) {
        CfSetupBuffer setup = {};
        setup.CfSetupCode = CF_SETUP_ZLIB;
        setup.params.hwBufferSize = chunk;
        setup.params.maxJobs = 64;
        EXPECT_EQ(CfSessionCreate(&setup), 0);
    }
    EXPECT_EQ(Usage(CF_SESSION_TAG).BlocksInUse, 2u);

    EXPECT_EQ(HylIoUnloadDriver(Driver), STATUS_SUCCESS);
    Driver = nullptr;
    EXPECT_EQ(Usage(CF_SESSION_TAG).BlocksInUse, 0u);
    EXPECT_EQ(Usage(CF_LIST_TAG).BlocksInUse, 0u);
    EXPECT_EQ(Usage(CF_INSTANCE_TAG).BlocksInUse, 0u);
    EXPECT_EQ(Usage(CF_FAST_IO_TAG).BlocksInUse, 0u);
    EXPECT_EQ(Usage(HYL_CONTIGUOUS_TAG).BlocksInUse, contiguous.BlocksInUse);
    // Each session was closed on each instance, compression and decompression, before they went.
    HYL_ACCEL_DEVICE_STATUS status;
    ASSERT_EQ(HylAccelQueryDevice(device, &status), STATUS_SUCCESS);
    EXPECT_EQ(status.Calls[56], 12u);
}

}  // namespace
