// CfHyl loaded into this process's kernel and opened from user mode: the load order, the
// control device, the refused control codes, and what unload and a failed load leave.
#include <windows.h>

#include <hyl/accel.h>
#include <hyl/kernel.h>
#include <hyl/kio.h>
#include <hyl/pnp.h>

#include "accel_fixture.h"
#include "driver_fixture.h"

#include <dlfcn.h>
#include <lz4.h>
#include <sys/mman.h>

#include <algorithm>
#include <random>

// What the framework and the PnP manager saw of the driver when the load called them.
struct CfLoadSpy {
    bool FastIoAtDriverCreate;        // the fast-I/O routine was in the driver object
    bool HookAtInterfaceRegistration; // the instance hook was installed when the library registered
    bool FailDeviceCreate;            // the control device's creation fails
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

extern "C" NTSTATUS WdfDeviceCreate(PWDFDEVICE_INIT* DeviceInit, PWDF_OBJECT_ATTRIBUTES DeviceAttributes,
    WDFDEVICE* Device)
{
    static auto next = Next(&WdfDeviceCreate, "WdfDeviceCreate");
    return LoadSpy.FailDeviceCreate ? STATUS_INSUFFICIENT_RESOURCES : next(DeviceInit, DeviceAttributes, Device);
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
// What the I/O manager lets a process hold unless told otherwise.
constexpr ULONG64 DefaultQuota = 256ULL << 20;

// A kernel client that opens a session while it serves a user process's request, as a driver
// calling the function table from its own dispatch routine does; it answers the session index.
constexpr ULONG OpenerCode = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
const char16_t OpenerName[] = u"\\Device\\CfHylOpener";
const char16_t OpenerLink[] = u"\\DosDevices\\CfHylOpener";

NTSTATUS OpenerDispatch(PDEVICE_OBJECT, PIRP Irp)
{
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    Irp->IoStatus.Status = STATUS_SUCCESS;
    Irp->IoStatus.Information = 0;
    if (stack->MajorFunction == IRP_MJ_DEVICE_CONTROL && stack->Parameters.DeviceIoControl.OutputBufferLength == 4) {
        CfSetupBuffer setup = SetupRecord(CF_SETUP_ZLIB, 65536, 8);
        Irp->IoStatus.Status = CfSessionCreate(&setup) == 0 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
        *(INT*)Irp->AssociatedIrp.SystemBuffer = setup.sessionIndex;
        Irp->IoStatus.Information = sizeof(INT);
    }
    NTSTATUS status = Irp->IoStatus.Status;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return status;
}

VOID OpenerUnload(PDRIVER_OBJECT DriverObject)
{
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, OpenerLink);
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(DriverObject->DeviceObject);
}

NTSTATUS OpenerEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING)
{
    for (UCHAR major : {IRP_MJ_CREATE, IRP_MJ_CLEANUP, IRP_MJ_CLOSE, IRP_MJ_DEVICE_CONTROL}) {
        DriverObject->MajorFunction[major] = OpenerDispatch;
    }
    DriverObject->DriverUnload = OpenerUnload;
    UNICODE_STRING name;
    UNICODE_STRING link;
    RtlInitUnicodeString(&name, OpenerName);
    RtlInitUnicodeString(&link, OpenerLink);
    PDEVICE_OBJECT device = NULL;
    NTSTATUS status = IoCreateDevice(DriverObject, 0, &name, FILE_DEVICE_UNKNOWN, 0, FALSE, &device);
    if (NT_SUCCESS(status)) {
        status = IoCreateSymbolicLink(&link, &name);
        device->Flags &= ~DO_DEVICE_INITIALIZING;
    }
    return status;
}

class CfDriver : public CfLoadedDriver {
protected:
    void TearDown() override
    {
        HylIoSetProcessQuota(DefaultQuota);
        for (HANDLE device : Devices) {
            CloseHandle(device);
        }
        HylWin32SetKernelTransport(nullptr);
        for (HYL_KERNEL_TRANSPORT* transport : Transports) {
            HylInProcessTransportDelete(transport);
        }
        CfLoadedDriver::TearDown();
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

    void Load(bool FailDeviceCreate = false)
    {
        LoadSpy = {};
        LoadSpy.FailDeviceCreate = FailDeviceCreate;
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

    // One overlapped request waited for; the Win32 error, 0 for success. Bytes receives the
    // request's information.
    static DWORD Control(HANDLE Device, ULONG Code, void* Input, ULONG InputLength, void* Output, ULONG OutputLength,
        DWORD* Bytes = nullptr)
    {
        OVERLAPPED overlapped = {};
        overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD ignored = 0;
        DWORD& bytes = Bytes != nullptr ? *Bytes : ignored;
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

    static CfSetupBuffer Setup(INT SetupCode, ULONG ChunkSize, ULONG MaxJobs = 8)
    {
        return SetupRecord(SetupCode, ChunkSize, MaxJobs);
    }

    // SETUP as a client sends it: the Win32 error and the answered word.
    static std::pair<DWORD, ULONG> SetUp(HANDLE Device, CfSetupBuffer Record)
    {
        ULONG answer = 0;
        DWORD error = Control(Device, IOCTL_CF_HYL_SETUP, &Record, sizeof(Record), &answer, sizeof(answer));
        return {error, answer};
    }

    // The driver loaded beside one accelerator and a session of the framing set up by process A.
    ULONG LoadWithSession(INT SetupCode, HANDLE* Device)
    {
        Load();
        AddAccelerator(1);
        *Device = Open(ProcessA);
        auto [error, index] = SetUp(*Device, Setup(SetupCode, 65536));
        EXPECT_EQ(error, 0u);
        return index;
    }

    static DWORD TearDown(HANDLE Device, CfSetupBuffer Record, ULONG Index)
    {
        return Control(Device, CfHylCodeForSession(IOCTL_CF_HYL_TEARDOWN, Index), &Record, sizeof(Record), nullptr, 0);
    }

    struct Reply {
        DWORD Error;
        DWORD Information;
        std::vector<UCHAR> Output;
    };

    // A fast-path data call: the output is a descriptor of Capacity bytes of destination.
    static Reply Data(HANDLE Device, ULONG Code, ULONG Index, std::vector<UCHAR> Input, ULONG Capacity,
        UINT64 Crc64Address = 0)
    {
        Reply reply = {0, 0, std::vector<UCHAR>(Capacity, 0xEE)};
        ULONG capacity = Capacity;
        CfBufferDescriptor descriptor = {(UINT64)reply.Output.data(), (UINT64)&capacity, Crc64Address};
        reply.Error = Control(Device, CfHylCodeForSession(Code, Index), Input.data(), (ULONG)Input.size(), &descriptor,
            sizeof(descriptor), &reply.Information);
        if (reply.Error == 0) {
            reply.Output.resize(reply.Information);
        }
        return reply;
    }

    // A queued data call: the output is the destination itself.
    static Reply Queued(HANDLE Device, ULONG Code, ULONG Index, std::vector<UCHAR> Input, ULONG Capacity)
    {
        Reply reply = {0, 0, std::vector<UCHAR>(Capacity, 0xEE)};
        reply.Error = Control(Device, CfHylCodeForSession(Code, Index), Input.data(), (ULONG)Input.size(),
            reply.Output.data(), Capacity, &reply.Information);
        if (reply.Error == 0) {
            reply.Output.resize(reply.Information);
        }
        return reply;
    }

    static HYL_POOL_TAG_USAGE Usage(ULONG Tag)
    {
        HYL_POOL_TAG_USAGE usage = {};
        HylPoolQueryTag(Tag, &usage);
        return usage;
    }

    std::vector<HANDLE> Devices;
    std::vector<HYL_KERNEL_TRANSPORT*> Transports;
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

TEST_F(CfDriver, OpensFromSeveralProcessesAndRefusesCodesWithoutSessionsOrFunctions)
{
    Load();
    HANDLE first = Open(ProcessA);
    HANDLE second = Open(ProcessB);
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    ASSERT_NE(second, INVALID_HANDLE_VALUE);

    CfSetupBuffer setup = {};
    setup.sessionIndex = 0;
    setup.params.maxJobs = 1;
    USHORT query = 1;
    CfDriverInfo info = {};
    ULONG capacity = 64;
    UCHAR destination[64] = {};
    UCHAR source[16] = {};
    CfBufferDescriptor descriptor = {(UINT64)destination, (UINT64)&capacity, 0};
    UCHAR plain[4096] = {};
    ULONG answer = 0;
    struct Case {
        const char* Name;
        ULONG Code;
        void* Input;
        ULONG InputLength;
        void* Output;
        ULONG OutputLength;
        DWORD Error;
    };
    const Case cases[] = {
        // No instance: no session can be made.
        {"setup", IOCTL_CF_HYL_SETUP, &setup, sizeof(setup), &answer, sizeof(answer), ERROR_GEN_FAILURE},
        {"teardown of no session", IOCTL_CF_HYL_TEARDOWN, &setup, sizeof(setup), nullptr, 0, ERROR_INVALID_PARAMETER},
        {"compress, index 255", CfHylCodeForSession(IOCTL_CF_HYL_COMPRESS_BUFFER, 255), source, sizeof(source),
            &descriptor, sizeof(descriptor), ERROR_INVALID_PARAMETER},
        {"compress, index 256", CfHylCodeForSession(IOCTL_CF_HYL_COMPRESS_BUFFER, 256), source, sizeof(source),
            &descriptor, sizeof(descriptor), ERROR_INVALID_PARAMETER},
        {"device type below the base", IOCTL_CF_HYL_COMPRESS_BUFFER - 0x10000, source, sizeof(source), &descriptor,
            sizeof(descriptor), ERROR_INVALID_PARAMETER},
        {"decompress CRC-64", IOCTL_CF_HYL_DECOMPRESS_CRC64_BUFFER, source, sizeof(source), &descriptor,
            sizeof(descriptor), ERROR_INVALID_PARAMETER},
        {"compress CRC-64 on the queue", IOCTL_CF_HYL_COMPRESS_CRC64_BUFFER, source, sizeof(source), plain,
            sizeof(plain), ERROR_GEN_FAILURE},
        {"queued compress of no session", IOCTL_CF_HYL_COMPRESS_BUFFER, source, sizeof(source), plain, sizeof(plain),
            ERROR_GEN_FAILURE},
        {"unused function", CF_HYL_CODE(0U, 0x903), source, sizeof(source), nullptr, 0, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Control(first, c.Code, c.Input, c.InputLength, c.Output, c.OutputLength), c.Error);
    }
    EXPECT_EQ(answer, (ULONG)CF_ERROR_NO_INSTANCE);
    EXPECT_EQ(Usage(CF_SESSION_TAG).BlocksInUse, 0u);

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

// Text with repeats and a stretch of noise, as files are.
std::vector<UCHAR> Corpus(size_t Length)
{
    std::vector<UCHAR> data(Length);
    std::mt19937 random(7);
    const char* words[] = {"session ", "request ", "window  ", "chunk   ", "stream \n"}; // 8 bytes each
    for (size_t i = 0; i < Length; i++) {
        data[i] = i % 50000 < 40000 ? (UCHAR)words[(i / 8) % 5][i % 8] : (UCHAR)random();
    }
    return data;
}

// The concatenated gzip members of a stream, each inflated in turn; empty when one fails.
std::vector<UCHAR> Gunzip(const std::vector<UCHAR>& Stream)
{
    std::vector<UCHAR> out;
    for (size_t offset = 0; offset < Stream.size();) {
        size_t read = Inflate(31, Stream.data() + offset, Stream.size() - offset, out);
        if (read == 0) {
            return {};
        }
        offset += read;
    }
    return out;
}

TEST_F(CfDriver, SetupAndTeardownAnswerEveryOutcomeAndLeaveNoSlotBehind)
{
    Load();
    AddAccelerator(1);
    HANDLE first = Open(ProcessA);
    HANDLE second = Open(ProcessB);
    struct Refused {
        const char* Name;
        CfSetupBuffer Record;
    };
    CfSetupBuffer code8 = Setup(CF_SETUP_ZLIB, 65536);
    code8.CfSetupCode = 8;
    CfSetupBuffer badChunk = Setup(CF_SETUP_ZLIB, CF_LARGEST_CHUNK + 1);
    const Refused refused[] = {
        {"maxJobs 0", Setup(CF_SETUP_ZLIB, 65536, 0)},
        {"maxJobs 512", Setup(CF_SETUP_ZLIB, 65536, 512)},
        {"code 8", code8},
        // Refused by the build after its slot was claimed: the slot is emptied again.
        {"chunk size", badChunk},
        {"chunk size below the smallest the library sends", Setup(CF_SETUP_ZLIB, 512)},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.Name);
        EXPECT_EQ(SetUp(first, r.Record), std::make_pair((DWORD)ERROR_INVALID_PARAMETER, (ULONG)CF_ERROR_BAD_PARAMETER));
        EXPECT_EQ(Usage(CF_SESSION_TAG).BlocksInUse, 0u);
    }
    // Too long an input, too long or short an output.
    CfSetupBuffer record = Setup(CF_SETUP_ZLIB, 65536);
    std::vector<UCHAR> longer(sizeof(record) + 1);
    std::memcpy(longer.data(), &record, sizeof(record));
    ULONG words[2] = {};
    EXPECT_EQ(Control(first, IOCTL_CF_HYL_SETUP, longer.data(), (ULONG)longer.size(), words, 4),
        (DWORD)ERROR_INVALID_USER_BUFFER);
    EXPECT_EQ(Control(first, IOCTL_CF_HYL_SETUP, &record, sizeof(record), words, 8), (DWORD)ERROR_INVALID_USER_BUFFER);
    EXPECT_EQ(Control(first, IOCTL_CF_HYL_SETUP, &record, sizeof(record), words, 3), (DWORD)ERROR_NO_SYSTEM_RESOURCES);
    EXPECT_EQ(Usage(CF_SESSION_TAG).BlocksInUse, 0u);

    auto [error, index] = SetUp(first, record);
    ASSERT_EQ(error, 0u);
    ASSERT_LT(index, (ULONG)CF_SESSION_COUNT);
    record.sessionIndex = (INT)index;
    // Another process neither tears it down nor uses it.
    EXPECT_EQ(TearDown(second, record, index), (DWORD)ERROR_INVALID_PARAMETER);
    Reply other = Data(second, IOCTL_CF_HYL_COMPRESS_BUFFER, index, Corpus(1000), 4096);
    EXPECT_EQ(other.Error, (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(other.Information, (DWORD)CF_ERROR_BAD_PARAMETER);
    EXPECT_EQ(Queued(second, IOCTL_CF_HYL_COMPRESS_BUFFER, index, Corpus(1000), 4096).Error, (DWORD)ERROR_GEN_FAILURE);
    // The record's index must be the code's.
    EXPECT_EQ(TearDown(first, record, index + 1), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(TearDown(first, record, index), 0u);
    EXPECT_EQ(CfSessionLookup((INT)index), nullptr);
    EXPECT_EQ(TearDown(first, record, index), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Usage(CF_SESSION_TAG).BlocksInUse, 0u);

    // Every slot taken (by builds refused after their claims): the table is full.
    for (LONG i = 0; i < CF_SESSION_COUNT; i++) {
        CfSetupBuffer held = Setup(CF_SETUP_ZLIB, 65536, 0);
        ASSERT_EQ(CfSessionCreate(&held), -1);
    }
    EXPECT_EQ(SetUp(first, Setup(CF_SETUP_ZLIB, 65536)),
        std::make_pair((DWORD)ERROR_GEN_FAILURE, (ULONG)CF_ERROR_FAILED));
    for (ULONG i = 0; i < CF_SESSION_COUNT; i++) {
        CfSessionDiscard(i);
    }
}

TEST_F(CfDriver, AKernelClientsSessionBelongsToNoProcessItServes)
{
    Load();
    AddAccelerator(1);
    PDRIVER_OBJECT opener = nullptr;
    ASSERT_EQ(HylIoLoadDriver(u"CfHylOpener", OpenerEntry, &opener), STATUS_SUCCESS);
    HANDLE device = Open(ProcessA);
    HANDLE client = CreateFileW(u"\\\\.\\CfHylOpener", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(client, INVALID_HANDLE_VALUE);
    INT index = CF_NO_SESSION;
    EXPECT_EQ(Control(client, OpenerCode, nullptr, 0, &index, sizeof(index)), 0u);
    CloseHandle(client);
    EXPECT_EQ(HylIoUnloadDriver(opener), STATUS_SUCCESS);
    ASSERT_LT((ULONG)index, (ULONG)CF_SESSION_COUNT);

    // The process the client served neither uses nor tears down the client's session.
    CfSetupBuffer record = Setup(CF_SETUP_ZLIB, 65536);
    record.sessionIndex = index;
    EXPECT_EQ(Data(device, IOCTL_CF_HYL_COMPRESS_BUFFER, (ULONG)index, Corpus(1000), 4096).Error,
        (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(TearDown(device, record, (ULONG)index), (DWORD)ERROR_INVALID_PARAMETER);
    ASSERT_NE(CfSessionLookup(index), nullptr);
    EXPECT_EQ(CfSessionDestroy(&record), 0);
}

TEST_F(CfDriver, AProcessThatEndsTakesItsSessionsWithIt)
{
    Load();
    AddAccelerator(1);
    HANDLE first = Open(ProcessA);
    HYL_KERNEL_TRANSPORT* ended = Transports.back();
    HANDLE other = Open(ProcessB);
    auto [error, index] = SetUp(first, Setup(CF_SETUP_ZLIB, 65536));
    ASSERT_EQ(error, 0u);
    auto [otherError, kept] = SetUp(other, Setup(CF_SETUP_ZLIB, 65536));
    ASSERT_EQ(otherError, 0u);
    CfSetupBuffer kernel = Setup(CF_SETUP_ZLIB, 65536);
    ASSERT_EQ(CfSessionCreate(&kernel), 0);
    EXPECT_EQ(Usage(CF_SESSION_TAG).BlocksInUse, 3u);

    HylInProcessTransportExit(ended);
    // Its session is gone with it; another process's and a kernel client's stay.
    EXPECT_EQ(CfSessionLookup((INT)index), nullptr);
    EXPECT_NE(CfSessionLookup((INT)kept), nullptr);
    EXPECT_NE(CfSessionLookup(kernel.sessionIndex), nullptr);
    EXPECT_EQ(Usage(CF_SESSION_TAG).BlocksInUse, 2u);
    // A later process that is given the same id finds nothing of it.
    HANDLE reused = Open(ProcessA);
    Reply reply = Data(reused, IOCTL_CF_HYL_COMPRESS_BUFFER, index, Corpus(1000), 4096);
    EXPECT_EQ(reply.Error, (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Data(other, IOCTL_CF_HYL_COMPRESS_BUFFER, kept, Corpus(1000), 4096).Error, 0u);
}

TEST_F(CfDriver, FastPathCompressesAndDecompressesUserBuffersOfItsOwnProcess)
{
    Load();
    AddAccelerator(1);
    HANDLE device = Open(ProcessA);
    CfSetupBuffer record = Setup(CF_SETUP_GZIP_EXTRA, 65536);
    auto [error, index] = SetUp(device, record);
    ASSERT_EQ(error, 0u);
    std::vector<UCHAR> input = Corpus(300000);

    ULONG64 crc = 0;
    Reply packed = Data(device, IOCTL_CF_HYL_COMPRESS_CRC64_BUFFER, index, input, 400000, (UINT64)&crc);
    ASSERT_EQ(packed.Error, 0u);
    EXPECT_EQ(Gunzip(packed.Output), input);
    EXPECT_EQ(crc, crc64Update(0, input.data(), (int)input.size(), &record.params.crc64));
    ULONG64 back = 0;
    Reply unpacked = Data(device, IOCTL_CF_HYL_DECOMPRESS_CRC64_BUFFER, index, packed.Output, (ULONG)input.size(),
        (UINT64)&back);
    ASSERT_EQ(unpacked.Error, 0u);
    EXPECT_EQ(unpacked.Output, input);
    EXPECT_EQ(back, crc);

    // Descriptors that are refused before anything is read or written.
    ULONG capacity = 4096;
    ULONG zero = 0;
    std::vector<UCHAR> destination(4096, 0xEE);
    const UINT64 kernel = 0xFFFF800000001000ULL;
    struct Case {
        const char* Name;
        CfBufferDescriptor Descriptor;
        void* Address;
    };
    CfBufferDescriptor good = {(UINT64)destination.data(), (UINT64)&capacity, 0};
    const Case cases[] = {
        {"zero data address", {0, (UINT64)&capacity, 0}, nullptr},
        {"zero length address", {(UINT64)destination.data(), 0, 0}, nullptr},
        {"zero length word", {(UINT64)destination.data(), (UINT64)&zero, 0}, nullptr},
        {"length word in kernel space", {(UINT64)destination.data(), kernel, 0}, nullptr},
        {"descriptor in kernel space", good, (void*)kernel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        CfBufferDescriptor descriptor = c.Descriptor;
        DWORD bytes = 0;
        EXPECT_EQ(Control(device, CfHylCodeForSession(IOCTL_CF_HYL_COMPRESS_BUFFER, index), input.data(), 1000,
                      c.Address != nullptr ? c.Address : &descriptor, sizeof(descriptor), &bytes),
            (DWORD)ERROR_INVALID_PARAMETER);
        EXPECT_EQ(bytes, (DWORD)CF_ERROR_BAD_PARAMETER);
    }
    EXPECT_EQ(destination, std::vector<UCHAR>(4096, 0xEE));
    // A destination in kernel space or one the process cannot write is not locked.
    void* readOnly = mmap(nullptr, 65536, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(readOnly, MAP_FAILED);
    for (UINT64 address : {kernel, (UINT64)readOnly}) {
        CfBufferDescriptor descriptor = {address, (UINT64)&capacity, 0};
        DWORD bytes = 0;
        EXPECT_EQ(Control(device, CfHylCodeForSession(IOCTL_CF_HYL_COMPRESS_BUFFER, index), input.data(), 1000,
                      &descriptor, sizeof(descriptor), &bytes),
            (DWORD)ERROR_NO_SYSTEM_RESOURCES);
    }
    munmap(readOnly, 65536);
    record.sessionIndex = (INT)index;
    EXPECT_EQ(TearDown(device, record, index), 0u);
}

// A request several times larger than what the process may have locked at once goes through,
// compressed and decompressed again: it holds only the windows of its chunks in flight. The
// accelerator takes two chunks at a time, so the submitter never runs out of slots and keeps
// pace with the completions.
TEST_F(CfDriver, ARequestLargerThanTheProcessQuotaLocksOnlyItsChunksInFlight)
{
    Load();
    ULONG accelerator = AddAccelerator(1);
    ASSERT_EQ(HylAccelSetRingSize(accelerator, 2), STATUS_SUCCESS);
    HANDLE device = Open(ProcessA);
    const ULONG64 quota = 2 << 20;
    std::vector<UCHAR> input = Corpus(8 * quota);
    HylIoSetProcessQuota(quota);
    for (INT code : {CF_SETUP_DEFLATE_BLOCKS, CF_SETUP_ZLIB, CF_SETUP_GZIP, CF_SETUP_RAW_DEFLATE, CF_SETUP_LZ4_FRAME}) {
        SCOPED_TRACE(code);
        CfSetupBuffer record = Setup(code, 65536, 64);
        auto [error, index] = SetUp(device, record);
        ASSERT_EQ(error, 0u);
        Reply packed = Data(device, IOCTL_CF_HYL_COMPRESS_BUFFER, index, input, (ULONG)(input.size() * 9 / 8 + 65536));
        ASSERT_EQ(packed.Error, 0u) << std::hex << packed.Information;
        if (code == CF_SETUP_GZIP) {
            EXPECT_EQ(Gunzip(packed.Output), input);
        }
        Reply unpacked = Data(device, IOCTL_CF_HYL_DECOMPRESS_BUFFER, index, packed.Output, (ULONG)input.size());
        ASSERT_EQ(unpacked.Error, 0u) << std::hex << unpacked.Information;
        EXPECT_TRUE(unpacked.Output == input);
        record.sessionIndex = (INT)index;
        EXPECT_EQ(TearDown(device, record, index), 0u);
    }
}

// A member that inflates to more than a few MiB is given the rest of the destination in the
// driver's memory, charged to the caller's quota as locked pages are: past the quota it is the
// shortage of resources, and the charges come back.
TEST_F(CfDriver, ALargeGzipMemberIsStagedWithinTheCallersQuota)
{
    Load();
    AddAccelerator(1);
    HANDLE device = Open(ProcessA);
    std::vector<UCHAR> input = Corpus(6 << 20);
    std::vector<UCHAR> member = Deflate(31, input.data(), input.size(), 1);
    CfSetupBuffer record = Setup(CF_SETUP_GZIP, 65536, 64);
    auto [error, index] = SetUp(device, record);
    ASSERT_EQ(error, 0u);
    // The staged output, the destination's windows with the snapshots of their write locks and
    // the member's source are charged at once: 20 MiB.
    for (ULONG64 quota : {20ULL << 20, 19ULL << 20, 20ULL << 20}) {
        SCOPED_TRACE(quota);
        HylIoSetProcessQuota(quota);
        Reply unpacked = Data(device, IOCTL_CF_HYL_DECOMPRESS_BUFFER, index, member, (ULONG)input.size());
        if (quota < 20ULL << 20) {
            EXPECT_EQ(unpacked.Error, (DWORD)ERROR_NO_SYSTEM_RESOURCES);
            continue;
        }
        ASSERT_EQ(unpacked.Error, 0u) << std::hex << unpacked.Information;
        EXPECT_TRUE(unpacked.Output == input);
    }
    record.sessionIndex = (INT)index;
    EXPECT_EQ(TearDown(device, record, index), 0u);
}

// A whole-buffer request holds its source locked and its output staged, and a piece of the
// destination at a time to take the output in: a quota of twice its size and a few MiB serves it,
// however far it is over a small one. Below that the fast path answers the lock it did not get;
// a queued request, whose destination the I/O manager locks for writing (its copy and snapshot)
// beside the source's system buffer, needs three times its size, and below that the I/O manager
// refuses it with the quota's own status.
TEST_F(CfDriver, AWholeBufferRequestFitsAQuotaOfTwiceItsSize)
{
    Load();
    AddAccelerator(1);
    HANDLE device = Open(ProcessA);
    const ULONG64 size = 8 << 20;
    const ULONG64 few = 4 << 20;
    std::vector<UCHAR> input = Corpus(size);
    const ULONG room = (ULONG)size + 0x4800; // as Duskpress gives a block
    for (INT code : {CF_SETUP_DEFLATE_BLOCKS, CF_SETUP_LZ4_FRAME}) {
        SCOPED_TRACE(code);
        CfSetupBuffer record = Setup(code, CF_WHOLE_BUFFER, 8);
        auto [error, index] = SetUp(device, record);
        ASSERT_EQ(error, 0u);
        const struct {
            ULONG64 Quota;
            bool Queued;
            DWORD Error;
        } cases[] = {
            {2 << 20, false, ERROR_NO_SYSTEM_RESOURCES},
            {2 << 20, true, ERROR_NOT_ENOUGH_QUOTA},
            {2 * size - few, false, ERROR_NO_SYSTEM_RESOURCES},
            {2 * size + few, true, ERROR_NOT_ENOUGH_QUOTA},
            {3 * size + few, true, 0},
            {2 * size + few, false, 0},
        };
        Reply packed = {};
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << (c.Quota >> 20) << " MiB" << (c.Queued ? ", queued" : ""));
            HylIoSetProcessQuota(c.Quota);
            packed = c.Queued ? Queued(device, IOCTL_CF_HYL_COMPRESS_BUFFER, index, input, room)
                              : Data(device, IOCTL_CF_HYL_COMPRESS_BUFFER, index, input, room);
            EXPECT_EQ(packed.Error, c.Error) << std::hex << packed.Information;
        }
        ASSERT_EQ(packed.Error, 0u);
        for (ULONG64 quota : {(ULONG64)2 << 20, 2 * size + few}) {
            SCOPED_TRACE(quota >> 20);
            HylIoSetProcessQuota(quota);
            Reply unpacked = Data(device, IOCTL_CF_HYL_DECOMPRESS_BUFFER, index, packed.Output, (ULONG)size);
            EXPECT_EQ(unpacked.Error, quota < size ? (DWORD)ERROR_NO_SYSTEM_RESOURCES : 0u);
            EXPECT_TRUE(quota < size || unpacked.Output == input);
        }
        record.sessionIndex = (INT)index;
        EXPECT_EQ(TearDown(device, record, index), 0u);
    }
}

// Output placed in a caller's buffer before a time-out reaches the caller before the answer,
// and nothing comes after it: the second chunk completes first and is held, the first is placed,
// and the buffer is looked at again once the session's end has taken the held chunk.
TEST_F(CfDriver, OutputPlacedBeforeATimeOutIsTheCallersAtTheAnswerAndNothingComesAfter)
{
    Load();
    ULONG accelerator = AddAccelerator(1);
    HANDLE device = Open(ProcessA);
    CfSetupBuffer record = Setup(CF_SETUP_ZLIB, 65536, 8);
    auto [error, index] = SetUp(device, record);
    ASSERT_EQ(error, 0u);
    std::vector<UCHAR> input = Corpus(2 * 65536);
    Reply packed = Data(device, IOCTL_CF_HYL_COMPRESS_BUFFER, index, input, (ULONG)input.size() * 2);
    ASSERT_EQ(packed.Error, 0u);
    HylKernelSetTimeScale(100);
    ASSERT_EQ(HylAccelSetCompletionKnob(accelerator, HylAccelCompletionReorder, 0, 1), STATUS_SUCCESS);
    ASSERT_EQ(HylAccelSetCompletionKnob(accelerator, HylAccelCompletionNever, 0, 1), STATUS_SUCCESS);
    std::vector<UCHAR> destination(input.size(), 0xEE);
    ULONG capacity = (ULONG)destination.size();
    CfBufferDescriptor descriptor = {(UINT64)destination.data(), (UINT64)&capacity, 0};
    DWORD information = 0;
    EXPECT_EQ(Control(device, CfHylCodeForSession(IOCTL_CF_HYL_DECOMPRESS_BUFFER, index), packed.Output.data(),
                  (ULONG)packed.Output.size(), &descriptor, sizeof(descriptor), &information),
        (DWORD)ERROR_SEM_TIMEOUT);
    EXPECT_EQ(information, 0x50000000u);
    const std::vector<UCHAR> answered = destination;
    EXPECT_TRUE(std::equal(input.begin(), input.begin() + 65536, answered.begin()));
    EXPECT_TRUE(std::all_of(answered.begin() + 65536, answered.end(), [](UCHAR b) { return b == 0xEE; }));
    record.sessionIndex = (INT)index;
    EXPECT_EQ(TearDown(device, record, index), 0u);
    HylKernelSetTimeScale(1);
    EXPECT_TRUE(destination == answered);
}

TEST_F(CfDriver, QueuePathWritesIntoThePlainOutputAndCompletesEachRequestOnce)
{
    HANDLE device = nullptr;
    ULONG index = LoadWithSession(CF_SETUP_GZIP_EXTRA, &device);
    ASSERT_LT(index, (ULONG)CF_SESSION_COUNT);
    std::vector<UCHAR> input = Corpus(200000);

    Reply packed = Queued(device, IOCTL_CF_HYL_COMPRESS_BUFFER, index, input, 300000);
    ASSERT_EQ(packed.Error, 0u);
    EXPECT_EQ(Gunzip(packed.Output), input);
    Reply unpacked = Queued(device, IOCTL_CF_HYL_DECOMPRESS_BUFFER, index, packed.Output, (ULONG)input.size());
    ASSERT_EQ(unpacked.Error, 0u);
    EXPECT_EQ(unpacked.Output, input);

    // 4096 bytes is the smallest destination the queue takes.
    std::vector<UCHAR> small = Corpus(1000);
    Reply least = Queued(device, IOCTL_CF_HYL_COMPRESS_BUFFER, index, small, 4096);
    ASSERT_EQ(least.Error, 0u);
    EXPECT_EQ(Gunzip(least.Output), small);
    EXPECT_EQ(Queued(device, IOCTL_CF_HYL_COMPRESS_BUFFER, index, small, 4095).Error, (DWORD)ERROR_NO_SYSTEM_RESOURCES);

    // Refused before anything is submitted (no member at the start), and stopped early by a bad
    // block: failures, each completed once.
    Reply refused = Queued(device, IOCTL_CF_HYL_DECOMPRESS_BUFFER, index, small, 4096);
    EXPECT_EQ(refused.Error, (DWORD)ERROR_GEN_FAILURE);
    EXPECT_EQ(refused.Information, (DWORD)CF_ERROR_FAILED);
    std::vector<UCHAR> broken = packed.Output;
    broken[broken.size() / 2] ^= 0xFF;
    broken.resize(broken.size() - 10);
    Reply stopped = Queued(device, IOCTL_CF_HYL_DECOMPRESS_BUFFER, index, broken, (ULONG)input.size());
    EXPECT_NE(stopped.Error, 0u);
    EXPECT_NE(stopped.Information, 0u);
    // Each request gave its record and group back.
    CfSession* session = CfSessionLookup((INT)index);
    ASSERT_NE(session, nullptr);
    EXPECT_EQ(session->abandonedRequests, 0);
    EXPECT_EQ(session->closing, 0);
    EXPECT_EQ(session->groupFree[0], 1);
}

TEST_F(CfDriver, MetadataCallsDescribeEachBlockInAListLockedForTheirOwnBlocks)
{
    HANDLE device = nullptr;
    ULONG index = LoadWithSession(CF_SETUP_LZ4_FRAME, &device);
    ASSERT_LT(index, (ULONG)CF_SESSION_COUNT);
    // Four blocks, the last short; a stretch of noise stores the second one.
    std::vector<UCHAR> input = Corpus(200000);
    std::mt19937 random(3);
    for (size_t i = 65536; i < 2 * 65536; i++) {
        input[i] = (UCHAR)random();
    }
    const ULONG blocks = 4;
    // The list in pages of its own, so that they can be made read-only, with room for an entry
    // per byte of the source: a list counting that many is locked whole, whatever it names.
    const size_t mapped = ((input.size() + 2) * sizeof(HzBlockMetadataEntry) + 65535) & ~(size_t)65535;
    auto* list = (HzBlockMetadata*)mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE((void*)list, MAP_FAILED);
    ULONG sourceLength = (ULONG)input.size();
    CfBufferDescriptor descriptor = {(UINT64)input.data(), (UINT64)&sourceLength, (UINT64)list};
    std::vector<UCHAR> output(300000, 0xEE);
    auto call = [&](UINT64 Count, DWORD* Bytes) {
        *list = {1, 0, 65536, 0, Count, 0};
        return Control(device, CfHylCodeForSession(IOCTL_CF_HYL_COMPRESS_META_BUFFER, index), &descriptor,
            sizeof(descriptor), output.data(), (ULONG)output.size(), Bytes);
    };

    DWORD bytes = 0;
    ASSERT_EQ(call(blocks, &bytes), 0u);
    EXPECT_EQ(list->blocksRecorded, (UINT64)blocks);
    HzBlockMetadataEntry* entries = hzBlockMetadataEntries(list);
    std::vector<UCHAR> decoded;
    size_t offset = 0;
    for (ULONG k = 0; k < blocks; k++) {
        SCOPED_TRACE(k);
        const HzBlockMetadataEntry& entry = entries[k];
        EXPECT_EQ(entry.previousSize, k == 0 ? 0u : entries[k - 1].compressedSize);
        size_t length = k + 1 < blocks ? 65536 : input.size() - 3 * 65536;
        std::vector<UCHAR> block(length);
        if (entry.compressed) {
            EXPECT_EQ(LZ4_decompress_safe((const char*)output.data() + offset, (char*)block.data(),
                          (int)entry.compressedSize, (int)length),
                (int)length);
        } else {
            ASSERT_EQ(entry.compressedSize, length);
            std::memcpy(block.data(), output.data() + offset, length);
        }
        decoded.insert(decoded.end(), block.begin(), block.end());
        offset += entry.compressedSize;
    }
    EXPECT_EQ(entries[1].compressed, 0u);
    EXPECT_EQ(entries[0].compressed, 1u);
    // The stream is the payloads alone.
    EXPECT_EQ(offset, (size_t)bytes);
    EXPECT_EQ(decoded, input);

    // No entry, too few entries, a count that does not fit, and a list that cannot be written.
    for (UINT64 count : std::initializer_list<UINT64>{0, blocks - 1, 0x8000000000000000ULL, 0x10000000}) {
        SCOPED_TRACE(count);
        std::fill(output.begin(), output.end(), 0xEE);
        EXPECT_EQ(call(count, &bytes), (DWORD)ERROR_INVALID_PARAMETER);
        EXPECT_EQ(bytes, (DWORD)CF_ERROR_BAD_PARAMETER);
        EXPECT_EQ(output, std::vector<UCHAR>(output.size(), 0xEE));
    }
    // Block sizes no session has: one byte per chunk would size the request by its source.
    for (UINT32 blockSize : {0u, 1u, 512u, 0x80000001u}) {
        SCOPED_TRACE(blockSize);
        *list = {1, 0, blockSize, 0, (UINT64)sourceLength, 0};
        EXPECT_EQ(Control(device, CfHylCodeForSession(IOCTL_CF_HYL_COMPRESS_META_BUFFER, index), &descriptor,
                      sizeof(descriptor), output.data(), (ULONG)output.size(), &bytes),
            (DWORD)ERROR_INVALID_PARAMETER);
        EXPECT_EQ(bytes, (DWORD)CF_ERROR_BAD_PARAMETER);
        EXPECT_EQ(list->blocksRecorded, 0u);
    }
    *list = {1, 0, 65536, 0, blocks, 0};
    ASSERT_EQ(mprotect(list, mapped, PROT_READ), 0);
    EXPECT_EQ(Control(device, CfHylCodeForSession(IOCTL_CF_HYL_COMPRESS_META_BUFFER, index), &descriptor,
                  sizeof(descriptor), output.data(), (ULONG)output.size(), &bytes),
        (DWORD)ERROR_NO_SYSTEM_RESOURCES);
    EXPECT_EQ(bytes, (DWORD)CF_ERROR_FAILED);
    munmap(list, mapped);
    descriptor.extraAddress = 0;
    EXPECT_EQ(Control(device, CfHylCodeForSession(IOCTL_CF_HYL_COMPRESS_META_BUFFER, index), &descriptor,
                  sizeof(descriptor), output.data(), (ULONG)output.size(), &bytes),
        (DWORD)ERROR_INVALID_PARAMETER);
}

// The records the driver answers into a caller's buffer, and the metadata list it fills, are
// written wherever the caller put them: at an odd address too.
TEST_F(CfDriver, RecordsInCallersBuffersAreWrittenAtAnyAlignment)
{
    HANDLE device = nullptr;
    ULONG index = LoadWithSession(CF_SETUP_LZ4_FRAME, &device);
    ASSERT_LT(index, (ULONG)CF_SESSION_COUNT);
    std::vector<UCHAR> bytes(sizeof(CfDriverInfo) + 1, 0xEE);
    PUCHAR odd = bytes.data() + 1;
    USHORT query = 1;
    EXPECT_EQ(Control(device, IOCTL_CF_HYL_SETUP, &query, sizeof(query), odd, sizeof(CfDriverInfo)), 0u);
    CfDriverInfo answered;
    std::memcpy(&answered, odd, sizeof(answered));
    EXPECT_EQ(answered.driverStatus, 0);
    EXPECT_EQ(answered.versionMajor, (ULONG)CF_DRIVER_VERSION_MAJOR);
    EXPECT_EQ(std::string((const char*)answered.algorithms), std::string("\x08" "4s"));
    EXPECT_EQ(bytes[0], 0xEE);

    CfSetupBuffer record = Setup(CF_SETUP_LZ4_FRAME, 65536);
    EXPECT_EQ(Control(device, IOCTL_CF_HYL_SETUP, &record, sizeof(record), odd, sizeof(ULONG)), 0u);
    ULONG second = 0;
    std::memcpy(&second, odd, sizeof(second));
    EXPECT_LT(second, (ULONG)CF_SESSION_COUNT);
    EXPECT_NE(second, index);

    std::vector<UCHAR> input = Corpus(3 * 65536);
    ULONG sourceLength = (ULONG)input.size();
    const ULONG blocks = 3;
    std::vector<UCHAR> list(1 + sizeof(HzBlockMetadata) + blocks * sizeof(HzBlockMetadataEntry));
    HzBlockMetadata header = {1, 0, 65536, 0, blocks, 0};
    std::memcpy(list.data() + 1, &header, sizeof(header));
    CfBufferDescriptor descriptor = {(UINT64)input.data(), (UINT64)&sourceLength, (UINT64)(list.data() + 1)};
    std::vector<UCHAR> output(300000);
    DWORD produced = 0;
    ASSERT_EQ(Control(device, CfHylCodeForSession(IOCTL_CF_HYL_COMPRESS_META_BUFFER, index), &descriptor,
                  sizeof(descriptor), output.data(), (ULONG)output.size(), &produced),
        0u);
    std::memcpy(&header, list.data() + 1, sizeof(header));
    EXPECT_EQ(header.blocksRecorded, (UINT64)blocks);
    std::vector<HzBlockMetadataEntry> entries(blocks);
    std::memcpy(entries.data(), list.data() + 1 + sizeof(header), blocks * sizeof(HzBlockMetadataEntry));
    EXPECT_EQ(entries[1].previousSize, entries[0].compressedSize);
    EXPECT_EQ(entries[0].compressedSize + entries[1].compressedSize + entries[2].compressedSize, produced);
}

TEST_F(CfDriver, TheDriverInformationNeedsNoControlDevice)
{
    // The control device fails: its queue never sets the instance list up.
    RtlZeroMemory(&CfInstances, sizeof(CfInstances));
    AddAccelerator(1);
    Load(true);
    EXPECT_EQ(Open(ProcessA), INVALID_HANDLE_VALUE);
    CfDriverInfo info = {};
    EXPECT_EQ(CfFillDriverInfo(&info), CF_INFO_NO_INSTANCE);
    EXPECT_EQ(info.versionBuild, 23u);
    // The kernel build's presence query finds no device either.
    EXPECT_EQ(CfQueryDriverPresence(&info), HZ_UNAVAILABLE);
}

}  // namespace
