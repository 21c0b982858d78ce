// PYMProv loaded into this process's kernel and driven from user mode: the control codes,
// malformed crypto requests answered in their header, and handles of several processes.
#include <windows.h>

#include <libloaderapi.h>

#include <hyl/cng_control.h>
#include <hyl/kernel.h>
#include <hyl/kio.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include <sys/mman.h>

#include <pymprotocol.h>

#include "algreg.h"
#include "driver_fixture.h"
#include "handletable.h"
#include "pymprov.h"

namespace {

// These tests load and unload the driver themselves, which lets them choose the Windows version,
// make the pool fail or use a separate image before the entry runs.
class DriverLoad : public MachineFolderTest {};

TEST_F(DriverLoad, NamedCurveFamiliesFromWindows10On)
{
    // Under "6.3" the lookups of "ECDH" and "ECDSA" must give null, under "10.0" they must find a
    // registration; "ECDH_P256" is there under both.
    for (const char* version : {"6.3", "10.0"}) {
        SCOPED_TRACE(version);
        bool windows10 = std::strcmp(version, "10.0") == 0;
        // Set before the load, since the entry registers its families by the version it finds. It
        // is unset again after the unload so that the next round and later tests do not inherit
        // it.
        setenv("HYL_WINDOWS_VERSION", version, 1);
        PDRIVER_OBJECT driver = nullptr;
        ASSERT_EQ(HylIoLoadDriver(u"pymprovuser", DriverEntry, &driver), STATUS_SUCCESS);
        EXPECT_NE(FindAlgorithm(u"ECDH_P256"), nullptr);
        EXPECT_EQ(FindAlgorithm(u"ECDH") != nullptr, windows10);
        EXPECT_EQ(FindAlgorithm(u"ECDSA") != nullptr, windows10);
        EXPECT_EQ(HylIoUnloadDriver(driver), STATUS_SUCCESS);
        unsetenv("HYL_WINDOWS_VERSION");
        // The registrations belong to the loaded driver, so a lookup after the unload must find
        // nothing, whichever version was set.
        EXPECT_EQ(FindAlgorithm(u"ECDH"), nullptr);
        EXPECT_EQ(FindAlgorithm(u"ECDSA"), nullptr);
    }
}

// "DH" comes after every other family, the named-curve ones included, and goes at unload.
TEST_F(DriverLoad, DhRegistersLast)
{
    for (const char* version : {"6.3", "10.0"}) {
        SCOPED_TRACE(version);
        setenv("HYL_WINDOWS_VERSION", version, 1);
        PDRIVER_OBJECT driver = nullptr;
        ASSERT_EQ(HylIoLoadDriver(u"pymprovuser", DriverEntry, &driver), STATUS_SUCCESS);
        // The registration is part of the driver's list, so the pointer is used only until the
        // unload below. A null Next is what marks it as the last one.
        PPYM_ALG_REGISTRATION dh = FindAlgorithm(u"DH");
        ASSERT_NE(dh, nullptr);
        EXPECT_EQ(dh->Next, nullptr);
        EXPECT_EQ(HylIoUnloadDriver(driver), STATUS_SUCCESS);
        unsetenv("HYL_WINDOWS_VERSION");
        EXPECT_EQ(FindAlgorithm(u"DH"), nullptr);
    }
}

// An entry that fails half way has to undo what it made. The test looks for leftovers in two ways:
// the device path must not open, and a second load must succeed.
TEST_F(DriverLoad, FailedEntryLeavesNoDeviceBehind)
{
    PDRIVER_OBJECT driver = nullptr;
    // The handle tables' process list cannot be allocated.
    HylPoolInjectFailure(PYM_POOL_TAG, 0, MAXULONG);
    // The injected failure lets 0 allocations with the provider's tag through and fails those
    // after that, so the entry's error is the one of a failed allocation.
    EXPECT_EQ(HylIoLoadDriver(u"pymprovuser", DriverEntry, &driver), STATUS_INSUFFICIENT_RESOURCES);
    HylPoolClearFailure();

    HYL_KERNEL_TRANSPORT* transport = HylInProcessTransportCreate((HANDLE)(ULONG_PTR)ProcessA);
    HylWin32SetKernelTransport(transport);
    EXPECT_EQ(CreateFileW(PYM_USER_DEVICE_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr),
        INVALID_HANDLE_VALUE);
    // This error, rather than one of access or of a failing driver, shows that the name itself is
    // gone.
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);

    // A device or a registration left from the failed load would get in the way of this one. The
    // transport made above is still current, so the open below uses it.
    ASSERT_EQ(HylIoLoadDriver(u"pymprovuser", DriverEntry, &driver), STATUS_SUCCESS);
    HANDLE device =
        CreateFileW(PYM_USER_DEVICE_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(device, INVALID_HANDLE_VALUE);
    CloseHandle(device);
    HylWin32SetKernelTransport(nullptr);
    HylInProcessTransportDelete(transport);
    EXPECT_EQ(HylIoUnloadDriver(driver), STATUS_SUCCESS);
}

// A process that held handles exits just before the unload, so its table is destroyed on a
// clean-up thread; that thread has left the image by the time the unload returns. The race is
// narrow: a thread still inside the image shows as a crash in some round.
TEST_F(DriverLoad, TheImageCanBeFreedOnceItsUnloadHasReturned)
{
    for (int round = 0; round < 1500; round++) {
        // The provider is loaded as an image of its own instead of through the linked DriverEntry,
        // because FreeLibrary has to be able to unmap its code at the end of the round.
        HMODULE image = LoadLibraryW(PYMPROV_IMAGE_PATH);
        ASSERT_NE(image, nullptr);
        auto* entry = (PDRIVER_INITIALIZE)GetProcAddress(image, "DriverEntry");
        ASSERT_NE(entry, nullptr);
        PDRIVER_OBJECT driver = nullptr;
        ASSERT_EQ(HylIoLoadDriver(u"pymprovuser", entry, &driver), STATUS_SUCCESS);
        HYL_KERNEL_TRANSPORT* transport = HylInProcessTransportCreate((HANDLE)(ULONG_PTR)ProcessA);
        HylWin32SetKernelTransport(transport);
        HANDLE device = CreateFileW(PYM_USER_DEVICE_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
            nullptr);
        ASSERT_NE(device, INVALID_HANDLE_VALUE);
        // One successful open gives the process a handle, and with it a handle table that has to
        // be destroyed when the process ends.
        PYM_OP_OPEN_ALGORITHM_PROVIDER open = {PYM_OPCODE_OPEN_ALGORITHM_PROVIDER, 0, sizeof(open), u"RSA", 0};
        PYM_HANDLE algorithm = 0;
        DWORD bytes = 0;
        ASSERT_TRUE(DeviceIoControl(device, IOCTL_PYM_CNG_REQUEST, &open, sizeof(open), &algorithm, sizeof(algorithm),
            &bytes, nullptr));
        ASSERT_EQ(open.Status, STATUS_SUCCESS);
        // Only the device is closed. The algorithm handle stays open on purpose, so that the end
        // of the process leaves work for the clean-up thread while the unload runs.
        CloseHandle(device);
        HylWin32SetKernelTransport(nullptr);
        HylInProcessTransportDelete(transport);
        ASSERT_EQ(HylIoUnloadDriver(driver), STATUS_SUCCESS);
        ASSERT_TRUE(FreeLibrary(image));
    }
}

// Each row sends a code without input and compares the Win32 error, the byte count and the bytes
// written. A refused request must report 0 bytes.
TEST_F(Driver, ControlCodes)
{
    struct Case {
        const char* Name;
        ULONG Code;
        ULONG OutputLength;
        DWORD Error;
        DWORD Bytes;
    };
    // The rows test both sides of each limit: a self test returns 20 bytes, so 19 are too few, and
    // a buffer of 64 still reports 20. Statistics take 48 bytes, so 47 fail and 64 report 48.
    const Case cases[] = {
        {"self test AES, 19 bytes", IOCTL_PYM_SELF_TEST_AES, 19, ERROR_INSUFFICIENT_BUFFER, 0},
        {"self test AES, 20 bytes", IOCTL_PYM_SELF_TEST_AES, 20, 0, 20},
        {"self test RSA 1", IOCTL_PYM_SELF_TEST_RSA_1, 20, 0, 20},
        {"self test RSA 2", IOCTL_PYM_SELF_TEST_RSA_2, 20, 0, 20},
        {"self test RSA key generation", IOCTL_PYM_SELF_TEST_RSA_KEYGEN, 64, 0, 20},
        {"benchmark RSA, 19 bytes", IOCTL_PYM_BENCHMARK_RSA, 19, ERROR_INSUFFICIENT_BUFFER, 0},
        {"self test RSA sign", IOCTL_PYM_SELF_TEST_RSA_SIGN, 20, 0, 20},
        {"statistics, 47 bytes", IOCTL_PYM_GET_STATISTICS, 47, ERROR_INSUFFICIENT_BUFFER, 0},
        {"statistics, 48 bytes", IOCTL_PYM_GET_STATISTICS, 48, 0, 48},
        {"statistics, 64 bytes", IOCTL_PYM_GET_STATISTICS, 64, 0, 48},
        {"reset, no buffer", IOCTL_PYM_RESET_STATISTICS, 0, 0, 0},
        {"unknown code of the device type", CTL_CODE(PYM_DEVICE_TYPE, 0x934, METHOD_BUFFERED, FILE_ANY_ACCESS), 16,
            ERROR_INVALID_FUNCTION, 0},
        {"unknown code", CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS), 16,
            ERROR_INVALID_FUNCTION, 0},
    };
    for (const Case& c : cases) {
        std::vector<UCHAR> output(c.OutputLength, 0xEE);
        DWORD bytes;
        // An empty vector's data() need not be null, so the row without a buffer passes nullptr
        // itself.
        EXPECT_EQ(Control(DeviceA, c.Code, nullptr, 0, output.empty() ? nullptr : output.data(), c.OutputLength,
                      &bytes),
            c.Error)
            << c.Name;
        EXPECT_EQ(bytes, c.Bytes) << c.Name;
        // The output was filled with 0xEE, so a zero here was written by the driver. For rows with
        // a count of 0 the loop does nothing.
        for (DWORD i = 0; i < c.Bytes; i++) {
            EXPECT_EQ(output[i], 0) << c.Name << " byte " << i;
        }
    }
}

// The control device is not exclusive: process B's open succeeds while A's handle is still open,
// and after it both handles are served.
TEST_F(Driver, TwoProcessesHoldTheDeviceOpenAtOnce)
{
    OpenProcessB();
    DWORD bytes;
    ULONG statistics[PYM_STATISTICS_COUNTERS];
    EXPECT_EQ(Control(DeviceA, IOCTL_PYM_GET_STATISTICS, nullptr, 0, statistics, sizeof(statistics), &bytes), 0u);
    EXPECT_EQ(Control(DeviceB, IOCTL_PYM_GET_STATISTICS, nullptr, 0, statistics, sizeof(statistics), &bytes), 0u);
}

// A request buffer as the user-mode provider sends it.
struct Request {
    // The vector starts out zeroed, so a field that a test does not set, such as Status or Handle,
    // is 0.
    std::vector<UCHAR> Bytes;

    // Size is what the header claims and Length is what the buffer holds; they are separate so
    // that a test can make them disagree. Length must be at least 12, because the header's fields
    // up to Size are written here.
    Request(ULONG Opcode, ULONG Size, size_t Length) : Bytes(Length)
    {
        Header()->Opcode = Opcode;
        Header()->Size = Size;
    }
    // The usual case, a request that claims exactly the bytes it has.
    explicit Request(ULONG Opcode, ULONG Size) : Request(Opcode, Size, Size) {}

    // Points into Bytes, so it is good only as long as the vector is not resized. The driver's
    // answer is read through it too.
    PYM_REQUEST_HEADER* Header() { return (PYM_REQUEST_HEADER*)Bytes.data(); }
    template <typename Record>
    Record* As()
    {
        // There is no check that the buffer is as large as Record. The caller must have made the
        // request long enough for the fields it touches.
        return (Record*)Bytes.data();
    }
};

// Errors are reported in two places. An input too short for the 12 bytes that hold the status and
// size fails the control request itself; from 12 bytes on the control request succeeds and the
// error stands in the header's Status.
TEST_F(Driver, MalformedRequestsAreAnsweredInTheirHeader)
{
    DWORD bytes;
    // The buffer has 12 bytes although 11 are sent, which keeps the header's first fields inside
    // it when the test writes them and reads Status back.
    Request eleven(PYM_OPCODE_DESTROY_KEY, 11, 12); // only 11 bytes are sent
    EXPECT_EQ(Control(DeviceA, IOCTL_PYM_CNG_REQUEST, eleven.Bytes.data(), 11, nullptr, 0, &bytes),
        (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(eleven.Header()->Status, 0);

    struct Case {
        const char* Name;
        Request Sent;
        ULONG OutputLength;
        NTSTATUS Status;
    };
    // Each row breaks one length rule: 160 bytes claimed with 150 sent, a request below its
    // operation's minimum, 4 bytes of output where an 8-byte handle goes, 15 bytes for an
    // agreement's reply, and one byte above the largest request.
    Case cases[] = {
        {"unknown opcode", Request(99, 12), 0, STATUS_NOT_SUPPORTED},
        {"Size above the input", Request(PYM_OPCODE_EXPORT_KEY, 160, 150), 0, STATUS_INVALID_PARAMETER},
        {"Size below the minimum", Request(PYM_OPCODE_GET_PROPERTY, 535), 0, STATUS_INVALID_PARAMETER},
        {"open without its handle slot", Request(PYM_OPCODE_OPEN_ALGORITHM_PROVIDER, 144), 4,
            STATUS_INVALID_PARAMETER},
        {"agreement with a short reply", Request(PYM_OPCODE_SECRET_AGREEMENT, 561), 15, STATUS_INVALID_PARAMETER},
        {"request above 64 KiB", Request(PYM_OPCODE_SET_PROPERTY, PYM_MAX_REQUEST_BYTES + 1), 0,
            STATUS_INVALID_PARAMETER},
    };
    // Both requests have a consistent Size and are refused for cbHash. The first has 65 + 10 bytes
    // of data, enough for its 65-byte hash, so the hash length itself is at fault; the second
    // claims 22 bytes where 20 were added.
    Request verify(PYM_OPCODE_VERIFY_SIGNATURE, 45 + 65 + 10);
    verify.As<PYM_OP_VERIFY_SIGNATURE>()->cbHash = 65;
    Request sign(PYM_OPCODE_SIGN_HASH, 41 + 20);
    sign.As<PYM_OP_SIGN_HASH>()->cbHash = 22;

    // Cases are taken by reference because the driver answers in the request's own bytes. The
    // output keeps its 0xEE filling, as a refused request must write no reply.
    for (Case& c : cases) {
        std::vector<UCHAR> output(c.OutputLength, 0xEE);
        EXPECT_EQ(Control(DeviceA, IOCTL_PYM_CNG_REQUEST, c.Sent.Bytes.data(), (ULONG)c.Sent.Bytes.size(),
                      output.empty() ? nullptr : output.data(), c.OutputLength, &bytes),
            0u)
            << c.Name;
        EXPECT_EQ(c.Sent.Header()->Status, c.Status) << c.Name;
        EXPECT_EQ(bytes, 0u) << c.Name;
        for (UCHAR byte : output) {
            EXPECT_EQ(byte, 0xEE) << c.Name;
        }
    }
    for (Request* r : {&verify, &sign}) {
        EXPECT_EQ(Control(DeviceA, IOCTL_PYM_CNG_REQUEST, r->Bytes.data(), (ULONG)r->Bytes.size(), nullptr, 0, &bytes),
            0u);
        EXPECT_EQ(r->Header()->Status, STATUS_INVALID_PARAMETER) << r->Header()->Opcode;
    }
}

// These requests pass the length checks and fail in the operation. Unlike malformed ones they do
// write a reply, whose handle is 0, so a caller does not read a stale value as a handle.
TEST_F(Driver, RequestsThatMakeNoObjectReplyWithANullHandle)
{
    struct Case {
        const char* Name;
        Request Sent;
        ULONG OutputLength;
        NTSTATUS Status;
        DWORD Bytes;
    };
    Case cases[] = {
        {"open of no registered name", Request(PYM_OPCODE_OPEN_ALGORITHM_PROVIDER, 144), 8, STATUS_NOT_SUPPORTED, 8},
        {"generate on no algorithm", Request(PYM_OPCODE_GENERATE_KEY_PAIR, 28), 8, STATUS_INVALID_HANDLE, 8},
        {"import on no algorithm", Request(PYM_OPCODE_IMPORT_KEY_PAIR, 157), 8, STATUS_INVALID_HANDLE, 8},
        {"agreement of no keys", Request(PYM_OPCODE_SECRET_AGREEMENT, 561), 16 + 512, STATUS_INVALID_HANDLE, 17},
    };
    for (Case& c : cases) {
        std::vector<UCHAR> output(c.OutputLength, 0xEE);
        DWORD bytes;
        EXPECT_EQ(Control(DeviceA, IOCTL_PYM_CNG_REQUEST, c.Sent.Bytes.data(), (ULONG)c.Sent.Bytes.size(),
                      output.data(), c.OutputLength, &bytes),
            0u)
            << c.Name;
        EXPECT_EQ(c.Sent.Header()->Status, c.Status) << c.Name;
        // The count can be larger than what was written: the agreement reports 17 bytes, yet only
        // the 8 of the handle change.
        EXPECT_EQ(bytes, c.Bytes) << c.Name;
        // The first 8 bytes hold the 0 handle; nothing else is written.
        for (ULONG i = 0; i < c.OutputLength; i++) {
            EXPECT_EQ(output[i], i < sizeof(PYM_HANDLE) ? 0 : 0xEE) << c.Name << " byte " << i;
        }
    }
}

// Length bytes of address space of which only the first Usable can be read or written.
struct GuardedBuffer {
    // The buffer owns the mapping and unmaps all of it in the destructor, so it must not be
    // copied.
    PUCHAR Data;
    size_t Length;

    // The whole range is reserved without access, then the first Usable bytes are opened. mprotect
    // works in whole pages, so Usable should be a multiple of the page size for the guard to start
    // right after it. MAP_NORESERVE keeps a 256 MiB range from claiming swap space.
    GuardedBuffer(size_t Length, size_t Usable) : Length(Length)
    {
        Data = (PUCHAR)mmap(nullptr, Length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        EXPECT_NE(Data, MAP_FAILED);
        EXPECT_EQ(mprotect(Data, Usable, PROT_READ | PROT_WRITE), 0);
    }
    ~GuardedBuffer() { munmap(Data, Length); }
};

// The sizes of the MDLs freed while it watches: an MDL grows with the pages it locked, by a
// page number each (512 KiB for 256 MiB).
struct FreedMdls {
    static constexpr ULONG Tag = 0x206C644D; // 'Mdl ', the pool tag of MDLs
    // Observe runs on whichever thread frees an MDL, so Sizes is read and written under this lock.
    std::mutex Lock;
    std::vector<SIZE_T> Sizes;

    // The pool keeps this object's address until the destructor takes the observer away, so the
    // object must stay where it was made.
    FreedMdls() { HylPoolObserveFrees(Tag, Observe, this); }
    ~FreedMdls() { HylPoolObserveFrees(Tag, nullptr, nullptr); }

    // A static function, because the pool calls it through a plain pointer; Context brings back
    // the object that registered it.
    static void Observe(const void*, SIZE_T Size, void* Context)
    {
        auto* freed = static_cast<FreedMdls*>(Context);
        std::lock_guard guard(freed->Lock);
        freed->Sizes.push_back(Size);
    }
};

// A caller's buffers are locked only as far as a request can use them: the kernel never
// reaches a guard that follows the largest request and the largest reply, and no MDL it
// locks describes more than those.
TEST_F(Driver, LargeBuffersAreLockedOnlyAsFarAsARequestCanUseThem)
{
    const ULONG large = 256 << 20;
    // The MDL's head, one page number for each page of the largest request, one more for a buffer
    // that starts inside a page, and 64 spare bytes. With 64 KiB and 4 KiB pages that is 17 page
    // numbers, 136 bytes, where a lock of the full 256 MiB would need 65536.
    const SIZE_T boundedMdl = sizeof(MDL) + (PYM_MAX_REQUEST_BYTES / PAGE_SIZE + 1) * sizeof(PFN_NUMBER) + 64;
    FreedMdls mdls;
    DWORD bytes;
    // The guard is real: an input that reaches it cannot be locked.
    GuardedBuffer small(2 * 4096, 4096);
    // Both pages lie within the largest request, so the lock has to reach the second one, and it
    // fails there.
    EXPECT_EQ(Control(DeviceA, IOCTL_PYM_CNG_REQUEST, small.Data, 2 * 4096, nullptr, 0, &bytes),
        (DWORD)ERROR_INVALID_PARAMETER);

    // The accessible part ends exactly at the largest request while the call below claims 256 MiB,
    // so a lock that went one page further would fail the request.
    GuardedBuffer input(large, PYM_MAX_REQUEST_BYTES);
    // No handle of this value was created. STATUS_NOT_FOUND therefore shows that the header was
    // read and the operation ran, not merely that the lock succeeded.
    PYM_REQUEST_HEADER destroy = {PYM_OPCODE_DESTROY_KEY, 0, sizeof(destroy), 0x1234};
    std::memcpy(input.Data, &destroy, sizeof(destroy));
    EXPECT_EQ(Control(DeviceA, IOCTL_PYM_CNG_REQUEST, input.Data, large, nullptr, 0, &bytes), 0u);
    EXPECT_EQ(((PYM_REQUEST_HEADER*)input.Data)->Status, STATUS_NOT_FOUND);

    // A reply goes into the bounded part of a large output.
    GuardedBuffer output(large, PYM_MAX_REPLY_BYTES);
    std::memset(output.Data, 0xEE, 16);
    Request agreement(PYM_OPCODE_SECRET_AGREEMENT, sizeof(PYM_OP_SECRET_AGREEMENT));
    agreement.As<PYM_OP_SECRET_AGREEMENT>()->Reply.Length = PYM_AGREEMENT_SECRET_CAPACITY;
    EXPECT_EQ(Control(DeviceA, IOCTL_PYM_CNG_REQUEST, agreement.Bytes.data(), (ULONG)agreement.Bytes.size(),
                  output.Data, large, &bytes),
        0u);
    EXPECT_EQ(agreement.Header()->Status, STATUS_INVALID_HANDLE);
    EXPECT_EQ(bytes, 17u);
    EXPECT_EQ(*(PYM_HANDLE*)output.Data, 0u);
    EXPECT_EQ(output.Data[8], 0xEE);

    std::lock_guard guard(mdls.Lock);
    // At least three, because the refused lock above may have freed an MDL as well. The lower
    // limit also keeps the loop below from passing on an empty list.
    EXPECT_GE(mdls.Sizes.size(), 3u); // the inputs of both requests and the output
    for (SIZE_T size : mdls.Sizes) {
        EXPECT_LE(size, boundedMdl);
    }
}

// The address 0x10 is not mapped. Whether it is given as input or as output, the control request
// fails before the operation runs, so the good request's Status is still 0.
TEST_F(Driver, UnreachableBuffersFailTheRequestItself)
{
    DWORD bytes;
    Request close(PYM_OPCODE_DESTROY_KEY, 20);
    EXPECT_EQ(Control(DeviceA, IOCTL_PYM_CNG_REQUEST, (void*)0x10, 20, nullptr, 0, &bytes),
        (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(Control(DeviceA, IOCTL_PYM_CNG_REQUEST, close.Bytes.data(), 20, (void*)0x10, 8, &bytes),
        (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(close.Header()->Status, 0);
}

// The two bad records are told apart by the status. All requests here carry the handle 0, so
// STATUS_INVALID_HANDLE means that the record was passed over or taken and the operation went on
// to its handle.
TEST_F(Driver, PaddingRecordOutOfReachIsAbsentAndOneTooLargeIsRefused)
{
    DWORD bytes;
    Request unreachable(PYM_OPCODE_SIGN_HASH, 41);
    unreachable.As<PYM_OP_SIGN_HASH>()->PaddingInfo = 0x10;
    unreachable.As<PYM_OP_SIGN_HASH>()->cbPaddingInfo = 40;
    unreachable.As<PYM_OP_SIGN_HASH>()->Flags = 2;
    EXPECT_EQ(Control(DeviceA, IOCTL_PYM_CNG_REQUEST, unreachable.Bytes.data(), 41, nullptr, 0, &bytes), 0u);
    // The record at 0x10 cannot be read, yet it is the handle that the answer complains about.
    EXPECT_EQ(unreachable.Header()->Status, STATUS_INVALID_HANDLE);

    // One byte above the limit. The memory is real, so only the length can be the reason for the
    // refusal.
    std::vector<UCHAR> record(PYM_MAX_PADDING_INFO_BYTES + 1);
    Request tooLarge(PYM_OPCODE_ENCRYPT, 44);
    tooLarge.As<PYM_OP_ENCRYPT>()->PaddingInfo = (ULONG64)(ULONG_PTR)record.data();
    tooLarge.As<PYM_OP_ENCRYPT>()->cbPaddingInfo = (ULONG)record.size();
    tooLarge.As<PYM_OP_ENCRYPT>()->Flags = 4;
    EXPECT_EQ(Control(DeviceA, IOCTL_PYM_CNG_REQUEST, tooLarge.Bytes.data(), 44, nullptr, 0, &bytes), 0u);
    EXPECT_EQ(tooLarge.Header()->Status, STATUS_INVALID_PARAMETER);

    // The largest record the user-mode provider builds passes.
    tooLarge.As<PYM_OP_ENCRYPT>()->cbPaddingInfo = PYM_MAX_PADDING_INFO_BYTES;
    PYM_PADDING_INFO_BLOB head = {PYM_PADDING_INFO_MAGIC, PYM_MAX_PADDING_INFO_BYTES, 0, PYM_MAX_DATA_BYTES, 0};
    std::memcpy(record.data(), &head, sizeof(head));
    // The buffer is sent a second time and still holds the refusal in its Status, so that is
    // cleared first.
    tooLarge.Header()->Status = 0;
    EXPECT_EQ(Control(DeviceA, IOCTL_PYM_CNG_REQUEST, tooLarge.Bytes.data(), 44, nullptr, 0, &bytes), 0u);
    EXPECT_EQ(tooLarge.Header()->Status, STATUS_INVALID_HANDLE);

    // The request's copy is made, the record's copy is not: the operation does not run without it.
    HylPoolInjectFailure(PYM_POOL_TAG, 1, 1);
    // The same request as before, with the second allocation failing. The status must change from
    // that of the missing handle to that of the missing memory.
    EXPECT_EQ(Control(DeviceA, IOCTL_PYM_CNG_REQUEST, tooLarge.Bytes.data(), 44, nullptr, 0, &bytes), 0u);
    HylPoolClearFailure();
    EXPECT_EQ(tooLarge.Header()->Status, STATUS_INSUFFICIENT_RESOURCES);
}

// What the provider's pool blocks still held as they were freed while it watched.
struct FreedContents {
    // Guards Blocks, which Observe fills on whichever thread frees a block.
    std::mutex Lock;
    std::vector<std::vector<UCHAR>> Blocks;

    FreedContents() { HylPoolObserveFrees(PYM_POOL_TAG, Observe, this); }
    ~FreedContents() { HylPoolObserveFrees(PYM_POOL_TAG, nullptr, nullptr); }

    static void Observe(const void* Block, SIZE_T Size, void* Context)
    {
        auto* freed = static_cast<FreedContents*>(Context);
        std::lock_guard guard(freed->Lock);
        // The contents are copied during the callback, since the block is the pool's again
        // afterwards.
        freed->Blocks.emplace_back((const UCHAR*)Block, (const UCHAR*)Block + Size);
    }

    // Looks for Bytes as one unbroken run inside each block. An empty Bytes would be found in any
    // block that is not empty, so callers pass a real pattern.
    bool Hold(const std::vector<UCHAR>& Bytes)
    {
        std::lock_guard guard(Lock);
        return std::any_of(Blocks.begin(), Blocks.end(), [&](const std::vector<UCHAR>& block) {
            return std::search(block.begin(), block.end(), Bytes.begin(), Bytes.end()) != block.end();
        });
    }
};

// A request carries key blobs, property values and plaintexts: the kernel's copy of it is
// wiped before it is freed, whether the operation ran or was refused.
TEST_F(Driver, RequestCopiesAreWipedBeforeTheyAreFreed)
{
    // 64 different bytes, 0x80 to 0xBF in order, a run that is unlikely to turn up in a block by
    // chance.
    std::vector<UCHAR> secret(64);
    for (size_t i = 0; i < secret.size(); i++) {
        secret[i] = (UCHAR)(0x80 + i);
    }
    struct Case {
        const char* Name;
        Request Sent;
        ULONG DataOffset;
        ULONG OutputLength;
    };
    // Each request has 64 bytes of room after its fixed part, and DataOffset says where the
    // operation expects its data. The import also needs 8 bytes of output for its handle.
    Case cases[] = {
        {"import", Request(PYM_OPCODE_IMPORT_KEY_PAIR, 156 + 64), offsetof(PYM_OP_IMPORT_KEY_PAIR, Data), 8},
        {"set property", Request(PYM_OPCODE_SET_PROPERTY, 540 + 64), offsetof(PYM_OP_SET_PROPERTY, Data), 0},
        {"encrypt", Request(PYM_OPCODE_ENCRYPT, 44 + 64), sizeof(PYM_OP_ENCRYPT), 0},
    };
    // The length fields must match the 64 bytes added, or the request would be refused as
    // malformed and not for its handle.
    cases[0].Sent.As<PYM_OP_IMPORT_KEY_PAIR>()->cbInput = 64;
    cases[1].Sent.As<PYM_OP_SET_PROPERTY>()->cbValue = 64;
    cases[2].Sent.As<PYM_OP_ENCRYPT>()->cbInput = 64;
    for (Case& c : cases) {
        std::memcpy(c.Sent.Bytes.data() + c.DataOffset, secret.data(), secret.size());
        std::vector<UCHAR> output(c.OutputLength);
        DWORD bytes;
        // Made anew for each case and just before the request, so it holds only blocks freed from
        // here on.
        FreedContents freed;
        EXPECT_EQ(Control(DeviceA, IOCTL_PYM_CNG_REQUEST, c.Sent.Bytes.data(), (ULONG)c.Sent.Bytes.size(),
                      output.empty() ? nullptr : output.data(), c.OutputLength, &bytes),
            0u)
            << c.Name;
        // The handle is 0, so the operation refuses the request after the kernel's copy was made.
        // This status shows that the case got that far.
        EXPECT_EQ(c.Sent.Header()->Status, STATUS_INVALID_HANDLE) << c.Name;
        EXPECT_FALSE(freed.Hold(secret)) << c.Name;
    }
}

// "ECDH" and "ECDSA" objects own their software algorithm handle: closing the object's handle
// gives it back, whatever flags the algorithm was opened with.
TEST_F(Driver, ClosedAlgorithmsGiveBackTheSoftwareHandleTheyOwn)
{
    // One full cycle: opens Name with Flags, checks that it worked, and closes the handle that
    // came back.
    auto openAndClose = [&](LPCWSTR Name, ULONG Flags) {
        Request open(PYM_OPCODE_OPEN_ALGORITHM_PROVIDER, sizeof(PYM_OP_OPEN_ALGORITHM_PROVIDER));
        // The terminator is copied along: for "ECDH" that is (4 + 1) * 2 = 10 bytes. The rest of
        // the name field is zero from the request's construction.
        std::memcpy(open.As<PYM_OP_OPEN_ALGORITHM_PROVIDER>()->AlgorithmName, Name,
            (std::char_traits<char16_t>::length(Name) + 1) * sizeof(WCHAR));
        open.As<PYM_OP_OPEN_ALGORITHM_PROVIDER>()->Flags = Flags;
        PYM_HANDLE handle = 0;
        DWORD bytes;
        EXPECT_EQ(Control(DeviceA, IOCTL_PYM_CNG_REQUEST, open.Bytes.data(), (ULONG)open.Bytes.size(), &handle,
                      sizeof(handle), &bytes),
            0u);
        EXPECT_EQ(open.Header()->Status, STATUS_SUCCESS);
        Request close(PYM_OPCODE_CLOSE_ALGORITHM_PROVIDER, sizeof(PYM_OP_CLOSE_ALGORITHM_PROVIDER));
        close.Header()->Handle = handle;
        EXPECT_EQ(Control(DeviceA, IOCTL_PYM_CNG_REQUEST, close.Bytes.data(), (ULONG)close.Bytes.size(), nullptr, 0,
                      &bytes),
            0u);
        EXPECT_EQ(close.Header()->Status, STATUS_SUCCESS);
    };
    // The first open also opens the driver's shared software handles.
    openAndClose(BCRYPT_ECDH_ALGORITHM, 0);
    for (LPCWSTR name : {BCRYPT_ECDH_ALGORITHM, BCRYPT_ECDSA_ALGORITHM}) {
        for (ULONG flags : {0U, (ULONG)BCRYPT_PROV_DISPATCH}) {
            // Counted after the first open and close, so the shared handles are already in the
            // number. A cycle that kept its own software handle would leave the count one higher.
            LONG64 open = HylCngOpenAlgorithms();
            openAndClose(name, flags);
            EXPECT_EQ(HylCngOpenAlgorithms(), open) << flags;
        }
    }
}

// An object the test puts behind a handle itself, so that it can count how often the handle table
// destroys it.
struct Counted {
    int Destroyed = 0;
    // A notification event stays signalled once set, so a wait succeeds even if the clean-up was
    // done before the wait began.
    KEVENT Done;

    Counted() { KeInitializeEvent(&Done, NotificationEvent, FALSE); }
};

// The count is raised before the event is set, so a thread released by the event sees the new
// value.
NTSTATUS DestroyCounted(PVOID Object)
{
    auto* counted = static_cast<Counted*>(Object);
    counted->Destroyed++;
    KeSetEvent(&counted->Done, IO_NO_INCREMENT, FALSE);
    return STATUS_SUCCESS;
}

TEST_F(Driver, HandlesBelongToTheProcessThatHoldsThem)
{
    OpenProcessB();
    Counted key, secret;
    // The handles are made directly in the handle table, with the test's own objects and destroy
    // function. The objects live on this stack, so both must be destroyed before the test returns.
    PYM_HANDLE keyHandle = HandleCreateKey(ProcessA, &key, DestroyCounted);
    PYM_HANDLE secretHandle = HandleCreateSecret(ProcessA, &secret, DestroyCounted);
    // The upper half of a handle is its process id, which ties it to one table.
    EXPECT_EQ(keyHandle >> 32, ProcessA);

    DWORD bytes;
    Request destroy(PYM_OPCODE_DESTROY_KEY, 20);
    destroy.Header()->Handle = keyHandle;
    // B sends a handle that is valid in A. It gets the same answer as for a handle that does not
    // exist, and the object is left alone.
    EXPECT_EQ(Control(DeviceB, IOCTL_PYM_CNG_REQUEST, destroy.Bytes.data(), 20, nullptr, 0, &bytes), 0u);
    EXPECT_EQ(destroy.Header()->Status, STATUS_NOT_FOUND);
    EXPECT_EQ(key.Destroyed, 0);

    // The same bytes sent by the owner: now the handle is found, and the object is destroyed
    // before the request returns.
    EXPECT_EQ(Control(DeviceA, IOCTL_PYM_CNG_REQUEST, destroy.Bytes.data(), 20, nullptr, 0, &bytes), 0u);
    EXPECT_EQ(destroy.Header()->Status, STATUS_SUCCESS);
    EXPECT_EQ(key.Destroyed, 1);

    // Process A ends with its secret still open: its clean-up destroys the secret once.
    ExitProcessA();
    LARGE_INTEGER bound;
    // A negative time is relative and counts units of 100 ns, so this is 60 seconds. The clean-up
    // runs on another thread, which is why the test has to wait for it.
    bound.QuadPart = -60LL * 10000000;
    ASSERT_EQ(KeWaitForSingleObject(&secret.Done, Executive, KernelMode, FALSE, &bound), STATUS_SUCCESS);
    Request close(PYM_OPCODE_DESTROY_SECRET, 20);
    close.Header()->Handle = secretHandle;
    EXPECT_EQ(Control(DeviceB, IOCTL_PYM_CNG_REQUEST, close.Bytes.data(), 20, nullptr, 0, &bytes), 0u);
    EXPECT_EQ(close.Header()->Status, STATUS_NOT_FOUND);
    // B's request after the clean-up must not destroy the secret a second time, nor must A's exit
    // have touched the key that was already gone.
    EXPECT_EQ(secret.Destroyed, 1);
    EXPECT_EQ(key.Destroyed, 1);
}

}  // namespace
