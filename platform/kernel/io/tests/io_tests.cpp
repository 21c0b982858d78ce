// The I/O manager from user mode: the test driver loaded into this process's kernel and reached
// through CreateFileW and DeviceIoControl over the in-process transport.
#include <windows.h>

#include <hyl/kio.h>

#include <gtest/gtest.h>

#include <lz4.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>
#include <vector>

#include "test_driver.h"

namespace {

#define TEST_PROCESS_ID ((HANDLE)(ULONG_PTR)4242)
#define KERNEL_ADDRESS 0xFFFF800000001000ULL

LONG Observed(const LONG& Counter) { return __atomic_load_n(&Counter, __ATOMIC_ACQUIRE); }

// The write calls this process has made (the user-memory writes of its kernel among them).
ULONG64 WriteCalls()
{
    std::ifstream io("/proc/self/io");
    std::string name;
    ULONG64 value = 0;
    while (io >> name >> value && name != "syscw:") {
    }
    return value;
}

// Text-like data of Length bytes: words of a small vocabulary in a fixed pseudo-random order.
std::vector<char> Prose(size_t Length)
{
    static const char* const words[] = {"the ", "kernel ", "maps ", "a ", "window ", "of ", "pages ", "and ",
        "writes ", "back ", "what ", "changed, ", "once. ", "Then ", "its ", "copy "};
    std::vector<char> text;
    ULONG state = 12345;
    while (text.size() < Length) {
        state = state * 1103515245 + 12345;
        const char* word = words[(state >> 16) % 16];
        text.insert(text.end(), word, word + std::strlen(word));
    }
    text.resize(Length);
    return text;
}

class IoManager : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(HylIoLoadDriver(u"HylIoTest", TestDriverEntry, &Driver), STATUS_SUCCESS);
        Transport = HylInProcessTransportCreate(TEST_PROCESS_ID);
        HylWin32SetKernelTransport(Transport);
    }
    void TearDown() override
    {
        HylWin32SetKernelTransport(nullptr);
        HylInProcessTransportDelete(Transport);
        if (Driver != nullptr) {
            EXPECT_EQ(HylIoUnloadDriver(Driver), STATUS_SUCCESS);
        }
    }
    static HANDLE Open(const char16_t* Name = u"\\\\.\\HylIoTest", DWORD Flags = 0,
        DWORD Access = GENERIC_READ | GENERIC_WRITE)
    {
        return CreateFileW(Name, Access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, Flags, nullptr);
    }

    // The control requests of user processes the driver's devices served.
    ULONG64 ServedControls() const
    {
        ULONG64 served = 0;
        HylIoQueryDriverDevices(
            Driver, [](const HYL_IO_DEVICE_INFO* Device, PVOID Context) { *(ULONG64*)Context += Device->Controls; },
            &served);
        return served;
    }

    PDRIVER_OBJECT Driver = nullptr;
    HYL_KERNEL_TRANSPORT* Transport = nullptr;
};

TEST_F(IoManager, OpenReachesTheDeviceThroughItsLinkWhateverTheCase)
{
    HANDLE device = Open(u"\\\\.\\hylioTEST");
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    EXPECT_EQ(TestDriverState()->Creates, 1);
    EXPECT_TRUE(CloseHandle(device));
    EXPECT_EQ(TestDriverState()->Cleanups, 1);
    EXPECT_EQ(TestDriverState()->Closes, 1);
    EXPECT_FALSE(CloseHandle(device));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

TEST_F(IoManager, AnsiOpenPassesTheNameBelowTheDevice)
{
    HANDLE device = CreateFileA("\\\\.\\HylIoTest\\Below", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    EXPECT_EQ(std::u16string(TestDriverState()->FileName), u"\\Below");
    CloseHandle(device);
}

TEST_F(IoManager, MissingDeviceOrKernelFailsAsAMissingDriver)
{
    EXPECT_EQ(Open(u"\\\\.\\NoSuchDevice"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    HylWin32SetKernelTransport(nullptr);
    EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

TEST_F(IoManager, BufferedRequestSharesOneSystemBuffer)
{
    HANDLE device = Open();
    std::array<UCHAR, 5> in = {1, 2, 3, 4, 5};
    std::array<UCHAR, 8> out = {};
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(device, IOCTL_TEST_BUFFERED, in.data(), 5, out.data(), 8, &bytes, nullptr));
    EXPECT_EQ(bytes, 5u);
    EXPECT_EQ(out, (std::array<UCHAR, 8>{2, 3, 4, 5, 6, 0, 0, 0}));

    EXPECT_FALSE(DeviceIoControl(device, IOCTL_TEST_BUFFERED, in.data(), 5, out.data(), 4, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    CloseHandle(device);
}

TEST_F(IoManager, FailedRequestDeliversItsInformationButNoBufferedOutput)
{
    HANDLE device = Open();
    std::array<UCHAR, 4> out = {7, 7, 7, 7};
    DWORD bytes = 0;
    EXPECT_FALSE(DeviceIoControl(device, IOCTL_TEST_FAIL_WITH_INFO, nullptr, 0, out.data(), 4, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(bytes, 0x10000000u);
    EXPECT_EQ(out, (std::array<UCHAR, 4>{7, 7, 7, 7}));
    CloseHandle(device);
}

TEST_F(IoManager, DirectRequestsReachTheCallersBufferThroughAnMdl)
{
    HANDLE device = Open();
    UCHAR seed = 0x40;
    std::vector<UCHAR> out(3 * PAGE_SIZE + 100, 0);
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(device, IOCTL_TEST_OUT_DIRECT, &seed, 1, out.data() + 7, (DWORD)out.size() - 7, &bytes,
        nullptr));
    EXPECT_EQ(bytes, out.size() - 7);
    EXPECT_EQ(out[6], 0);
    EXPECT_EQ(out[7], 0x40);
    EXPECT_EQ(out[7 + 300], (UCHAR)(0x40 + 300));

    std::vector<UCHAR> data = {1, 2, 3, 250};
    ASSERT_TRUE(DeviceIoControl(device, IOCTL_TEST_IN_DIRECT, nullptr, 0, data.data(), 4, &bytes, nullptr));
    EXPECT_EQ(bytes, 256u);
    CloseHandle(device);
}

// A locked range costs its process's quota all the lock holds: its pages, and for a write lock
// the snapshot of its bytes too, and gives them back when unlocked.
TEST_F(IoManager, ALockIsChargedAllItHolds)
{
    HANDLE device = Open();
    auto* pages = static_cast<UCHAR*>(mmap(nullptr, 8 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    HylIoSetProcessQuota(4 * PAGE_SIZE);
    struct {
        DWORD Code;
        ULONG Offset;
        ULONG Length;
        bool Fits; // the output's pages (and snapshot), and the one-byte system buffer of an out-direct seed
    } cases[] = {
        {IOCTL_TEST_IN_DIRECT, 0, 4 * PAGE_SIZE, true},
        {IOCTL_TEST_IN_DIRECT, 100, 3 * PAGE_SIZE, true},
        {IOCTL_TEST_IN_DIRECT, 100, 4 * PAGE_SIZE, false},
        {IOCTL_TEST_OUT_DIRECT, 0, 2 * PAGE_SIZE - 1, true},
        {IOCTL_TEST_OUT_DIRECT, 0, 2 * PAGE_SIZE, false},
        {IOCTL_TEST_OUT_DIRECT, 100, 2 * PAGE_SIZE - 100, true},
        {IOCTL_TEST_OUT_DIRECT, 100, 2 * PAGE_SIZE - 99, false}, // three pages
        {IOCTL_TEST_IN_DIRECT, 0, 4 * PAGE_SIZE, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.Code << " " << c.Offset << "+" << c.Length);
        UCHAR seed = 1;
        DWORD bytes = 0;
        BOOL done = DeviceIoControl(device, c.Code, &seed, c.Code == IOCTL_TEST_OUT_DIRECT, pages + c.Offset, c.Length,
            &bytes, nullptr);
        EXPECT_EQ(done, c.Fits);
        if (!c.Fits) {
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_ENOUGH_QUOTA);
        }
    }
    HylIoSetProcessQuota(256ULL << 20);
    munmap(pages, 8 * PAGE_SIZE);
    CloseHandle(device);
}

// Driver memory charged for a process shares the quota of its locked pages, and comes back.
TEST_F(IoManager, PoolChargedForAProcessSharesItsQuota)
{
    PEPROCESS process = PsGetCurrentProcess();
    HylIoSetProcessQuota(4 * PAGE_SIZE);
    EXPECT_EQ(PsChargeProcessNonPagedPoolQuota(process, 3 * PAGE_SIZE), STATUS_SUCCESS);
    EXPECT_EQ(PsChargeProcessNonPagedPoolQuota(process, PAGE_SIZE + 1), STATUS_QUOTA_EXCEEDED);
    EXPECT_EQ(PsChargeProcessNonPagedPoolQuota(process, PAGE_SIZE), STATUS_SUCCESS);
    PsReturnProcessNonPagedPoolQuota(process, 4 * PAGE_SIZE);
    EXPECT_EQ(PsChargeProcessNonPagedPoolQuota(process, 4 * PAGE_SIZE), STATUS_SUCCESS);
    PsReturnProcessNonPagedPoolQuota(process, 4 * PAGE_SIZE);
    HylIoSetProcessQuota(256ULL << 20);
}

TEST_F(IoManager, NeitherRequestReachesAnAddressCarriedInsideTheRecord)
{
    HANDLE device = Open();
    std::vector<UCHAR> target(100, 0);
    TEST_RECORD record = {(ULONG64)(target.data() + 10), 50, 0xAB};
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(device, IOCTL_TEST_NEITHER_RECORD, &record, sizeof(record), nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(target[9], 0);
    EXPECT_EQ(target[10], 0xAB);
    EXPECT_EQ(target[59], 0xAB);
    EXPECT_EQ(target[60], 0);
    CloseHandle(device);
}

TEST_F(IoManager, BadUserAddressesTakeTheAccessViolationPath)
{
    HANDLE device = Open();
    DWORD bytes = 0;
    for (ULONG64 address : {0x10ULL, KERNEL_ADDRESS, MM_USER_PROBE_ADDRESS - 8}) {
        TEST_RECORD record = {address, 16, 0xAB};
        SCOPED_TRACE(address);
        EXPECT_FALSE(
            DeviceIoControl(device, IOCTL_TEST_NEITHER_RECORD, &record, sizeof(record), nullptr, 0, &bytes, nullptr));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOACCESS);
    }
    // The I/O manager's own capture of buffered input and its lock of a direct output.
    UCHAR out[8];
    EXPECT_FALSE(DeviceIoControl(device, IOCTL_TEST_BUFFERED, (PVOID)0x10, 4, out, 8, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOACCESS);
    UCHAR seed = 1;
    EXPECT_FALSE(DeviceIoControl(device, IOCTL_TEST_OUT_DIRECT, &seed, 1, (PVOID)KERNEL_ADDRESS, 8, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOACCESS);
    // A driver's own lock of a kernel-range address it was handed.
    EXPECT_FALSE(DeviceIoControl(device, IOCTL_TEST_OVERLAP, (PVOID)KERNEL_ADDRESS, TEST_OVERLAP_SIZE, nullptr, 0,
        &bytes, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    CloseHandle(device);
}

TEST_F(IoManager, ReadOnlyMemoryIsRefusedWhereTheKernelWouldWrite)
{
    HANDLE device = Open();
    auto* page = static_cast<UCHAR*>(mmap(nullptr, PAGE_SIZE, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(page, MAP_FAILED);
    DWORD bytes = 0;
    UCHAR seed = 1;
    EXPECT_FALSE(DeviceIoControl(device, IOCTL_TEST_OUT_DIRECT, &seed, 1, page, 16, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOACCESS);
    TEST_RECORD record = {(ULONG64)page, 16, 0xAB};
    EXPECT_FALSE(DeviceIoControl(device, IOCTL_TEST_NEITHER_RECORD, &record, sizeof(record), nullptr, 0, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOACCESS);
    EXPECT_TRUE(DeviceIoControl(device, IOCTL_TEST_IN_DIRECT, nullptr, 0, page, 16, &bytes, nullptr));
    EXPECT_EQ(bytes, 0u);
    // A buffered output is probed for writing before the request is sent.
    UCHAR in[5] = {1, 2, 3, 4, 5};
    EXPECT_FALSE(DeviceIoControl(device, IOCTL_TEST_BUFFERED, in, sizeof(in), page, 8, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOACCESS);
    munmap(page, PAGE_SIZE);
    CloseHandle(device);
}

// Pages the process itself cannot read are refused where the kernel would read them: by the
// I/O manager's capture of a buffered input and its lock of an in-direct buffer, and by a
// driver's own lock of a neither-method input.
TEST_F(IoManager, UnreadableMemoryIsRefusedWhereTheKernelWouldRead)
{
    HANDLE device = Open();
    auto* page = static_cast<UCHAR*>(mmap(nullptr, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(page, MAP_FAILED);
    std::memset(page, 1, 2 * PAGE_SIZE);
    ASSERT_EQ(mprotect(page + PAGE_SIZE, PAGE_SIZE, PROT_NONE), 0);
    PUCHAR hidden = page + PAGE_SIZE;
    DWORD bytes = 0;
    UCHAR out[16];
    ULONG64 answer[3];
    EXPECT_FALSE(DeviceIoControl(device, IOCTL_TEST_BUFFERED, hidden, 8, out, sizeof(out), &bytes, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOACCESS);
    EXPECT_FALSE(DeviceIoControl(device, IOCTL_TEST_IN_DIRECT, nullptr, 0, hidden, 16, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOACCESS);
    EXPECT_FALSE(DeviceIoControl(device, IOCTL_TEST_PAGES, hidden, 16, answer, sizeof(answer), &bytes, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOACCESS);
    // A range that only ends in the unreadable page, too.
    EXPECT_FALSE(DeviceIoControl(device, IOCTL_TEST_IN_DIRECT, nullptr, 0, hidden - 8, 16, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOACCESS);
    // The readable page beside it is served.
    EXPECT_TRUE(DeviceIoControl(device, IOCTL_TEST_IN_DIRECT, nullptr, 0, hidden - 16, 16, &bytes, nullptr));
    EXPECT_EQ(bytes, 16u);
    EXPECT_TRUE(DeviceIoControl(device, IOCTL_TEST_BUFFERED, hidden - 8, 8, out, sizeof(out), &bytes, nullptr));
    munmap(page, 2 * PAGE_SIZE);
    CloseHandle(device);
}

TEST_F(IoManager, OverlappingLocksWriteBackOnlyWhatEachChanged)
{
    HANDLE device = Open();
    std::vector<UCHAR> request(TEST_OVERLAP_SIZE, 0x11);
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(device, IOCTL_TEST_OVERLAP, request.data(), TEST_OVERLAP_SIZE, nullptr, 0, &bytes,
        nullptr));
    ULONG word;
    std::memcpy(&word, request.data() + 4, 4);
    EXPECT_EQ(word, 0x5A5A5A5Au);
    EXPECT_EQ(request[0], 0x11);
    EXPECT_EQ(request[8], 0x11);
    for (ULONG i = 0; i < TEST_OVERLAP_SIZE - TEST_OVERLAP_REPLY; ++i) {
        ASSERT_EQ(request[TEST_OVERLAP_REPLY + i], (UCHAR)(0xC0 ^ i)) << i;
    }
    CloseHandle(device);
}

// Compressed output over zeros matches the old bytes every few bytes; it goes back in a few
// large writes, not one per changed run, and arrives whole.
TEST_F(IoManager, ManyShortChangedRunsAreWrittenBackInFewWrites)
{
    HANDLE device = Open();
    std::vector<char> text = Prose(1 << 19);
    std::vector<char> packed(LZ4_compressBound((int)text.size()));
    int length = LZ4_compress_default(text.data(), packed.data(), (int)text.size(), (int)packed.size());
    ASSERT_GT(length, 0);
    const size_t size = 2 << 20;
    auto* out = static_cast<UCHAR*>(mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(out, MAP_FAILED);
    DWORD bytes = 0;
    ULONG64 before = WriteCalls();
    ASSERT_TRUE(DeviceIoControl(device, IOCTL_TEST_COPY_DIRECT, packed.data(), (DWORD)length, out + 7, (DWORD)length,
        &bytes, nullptr));
    ULONG64 writes = WriteCalls() - before;
    EXPECT_EQ(bytes, (DWORD)length);
    EXPECT_EQ(std::memcmp(out + 7, packed.data(), length), 0);
    EXPECT_EQ(out[6], 0);
    EXPECT_LE(writes, 4 * ((ULONG64)length / 65536 + 1)) << length << " bytes";
    munmap(out, size);
    CloseHandle(device);
}

// What the client itself writes during the lock, into pages the driver does not touch, stays,
// also between pages the driver changed.
TEST_F(IoManager, TheClientsOwnWritesToUntouchedPagesSurviveTheWriteBack)
{
    HANDLE device = Open(u"\\\\.\\HylIoTest", FILE_FLAG_OVERLAPPED);
    auto* out = static_cast<UCHAR*>(mmap(nullptr, 4 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(out, MAP_FAILED);
    UCHAR seed = 1;
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD bytes = 0;
    ASSERT_FALSE(DeviceIoControl(device, IOCTL_TEST_PENDING_DIRECT, &seed, 1, out + 100, 3 * PAGE_SIZE, &bytes,
        &overlapped));
    ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    // The driver writes from 100 to the end of the first page, and the last page up to 99.
    out[PAGE_SIZE] = 0x66;
    out[2 * PAGE_SIZE + 10] = 0x77;
    out[3 * PAGE_SIZE - 1] = 0x88;
    out[3 * PAGE_SIZE + 100] = 0x99; // past the locked range
    TestDriverReleasePending();
    ASSERT_TRUE(GetOverlappedResult(device, &overlapped, &bytes, TRUE));
    EXPECT_EQ(bytes, PAGE_SIZE);
    for (ULONG i = 0; i < 3 * PAGE_SIZE; i = i + 1 == PAGE_SIZE - 100 ? 3 * PAGE_SIZE - 100 : i + 1) {
        ASSERT_EQ(out[100 + i], (UCHAR)(1 + i)) << i;
    }
    EXPECT_EQ(out[PAGE_SIZE], 0x66);
    EXPECT_EQ(out[2 * PAGE_SIZE + 10], 0x77);
    EXPECT_EQ(out[3 * PAGE_SIZE - 1], 0x88);
    EXPECT_EQ(out[3 * PAGE_SIZE + 100], 0x99);
    CloseHandle(overlapped.hEvent);
    munmap(out, 4 * PAGE_SIZE);
    CloseHandle(device);
}

// The write-back asks again whether the client may write its buffer, as the memory file writes
// even pages the process cannot: a buffer made read-only, whole or in part, while its request
// pended gets nothing written, not even into the pages still writable.
TEST_F(IoManager, AWriteBackLeavesAloneABufferTheClientMadeReadOnly)
{
    HANDLE device = Open(u"\\\\.\\HylIoTest", FILE_FLAG_OVERLAPPED);
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (ULONG readOnlyPage : {0u, 1u}) {
        SCOPED_TRACE(readOnlyPage);
        auto* out = static_cast<UCHAR*>(mmap(nullptr, 2 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(out, MAP_FAILED);
        UCHAR seed = 1;
        DWORD bytes = 0;
        ASSERT_FALSE(DeviceIoControl(device, IOCTL_TEST_PENDING_DIRECT, &seed, 1, out, 2 * PAGE_SIZE, &bytes,
            &overlapped));
        ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
        ASSERT_EQ(mprotect(out + readOnlyPage * PAGE_SIZE, (2 - readOnlyPage) * PAGE_SIZE, PROT_READ), 0);
        TestDriverReleasePending();
        EXPECT_TRUE(GetOverlappedResult(device, &overlapped, &bytes, TRUE));
        EXPECT_EQ(std::count(out, out + 2 * PAGE_SIZE, 0), 2 * PAGE_SIZE);
        munmap(out, 2 * PAGE_SIZE);
    }
    CloseHandle(overlapped.hEvent);
    CloseHandle(device);
}

// A range locked for reading keeps no snapshot and is never written back: what a driver writes
// into its copy of it stays in the kernel.
TEST_F(IoManager, AReadLockIsNeverWrittenBack)
{
    HANDLE device = Open();
    std::vector<UCHAR> data(2 * PAGE_SIZE, 3);
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(device, IOCTL_TEST_IN_DIRECT, nullptr, 0, data.data() + 5, PAGE_SIZE + 10, &bytes,
        nullptr));
    EXPECT_EQ(bytes, 3u * (PAGE_SIZE + 10));
    EXPECT_EQ(data, std::vector<UCHAR>(2 * PAGE_SIZE, 3));
    CloseHandle(device);
}

TEST_F(IoManager, LockedRangeDescribesTheKernelCopysPages)
{
    HANDLE device = Open();
    std::vector<UCHAR> data(2 * PAGE_SIZE + 10, 1);
    ULONG64 answer[3] = {};
    DWORD bytes = 0;
    PUCHAR start = data.data() + 5;
    ASSERT_TRUE(DeviceIoControl(device, IOCTL_TEST_PAGES, start, 2 * PAGE_SIZE, answer, sizeof(answer), &bytes, nullptr));
    EXPECT_EQ(answer[0], (ULONG64)ADDRESS_AND_SIZE_TO_SPAN_PAGES(start, 2 * PAGE_SIZE));
    EXPECT_EQ(answer[1], 1u);
    EXPECT_EQ(answer[2], (ULONG64)BYTE_OFFSET(start));
    CloseHandle(device);
}

TEST_F(IoManager, FastIoIsTriedFirstAndDeclinedRequestsTakeThePacketPath)
{
    for (DWORD flags : {0u, (DWORD)FILE_FLAG_OVERLAPPED}) {
        HANDLE device = Open(u"\\\\.\\HylIoTest", flags);
        LONG before = TestDriverState()->FastCalls;
        ULONG64 served = ServedControls();
        std::array<UCHAR, 8> in = {9, 0, 0, 0, 0, 0, 0, 0};
        std::array<UCHAR, 8> out = {};
        DWORD bytes = 0;
        OVERLAPPED overlapped = {};
        overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_TRUE(DeviceIoControl(device, IOCTL_TEST_FAST, in.data(), 8, out.data(), 8, &bytes, &overlapped));
        EXPECT_EQ(TestDriverState()->FastCalls, before + 1);
        // A request served by fast I/O counts as one the device served.
        EXPECT_EQ(ServedControls(), served + 1);
        EXPECT_EQ(bytes, 8u);
        EXPECT_EQ(out, (std::array<UCHAR, 8>{9, 9, 9, 9, 9, 9, 9, 9}));
        EXPECT_EQ(WaitForSingleObject(overlapped.hEvent, 0), (DWORD)WAIT_OBJECT_0);

        ASSERT_TRUE(DeviceIoControl(device, IOCTL_TEST_FAST, in.data(), 4, out.data(), 8, &bytes, &overlapped));
        EXPECT_EQ(TestDriverState()->FastCalls, before + 1);
        EXPECT_EQ(ServedControls(), served + 2);
        EXPECT_EQ(bytes, 4u);
        EXPECT_EQ(out[0], 10);
        CloseHandle(overlapped.hEvent);
        CloseHandle(device);
    }
}

TEST_F(IoManager, OverlappedRequestsFromManyThreadsReachTheirOwnCallers)
{
    constexpr int Threads = 16;
    HANDLE device = Open(u"\\\\.\\HylIoTest", FILE_FLAG_OVERLAPPED);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    std::vector<std::thread> threads;
    std::array<bool, Threads> correct = {};
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([device, t, &correct] {
            std::vector<UCHAR> in(64 + t, (UCHAR)(t * 3));
            std::vector<UCHAR> out(in.size(), 0);
            OVERLAPPED overlapped = {};
            overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            DWORD bytes = 0;
            BOOL done = DeviceIoControl(device, IOCTL_TEST_PENDING, in.data(), (DWORD)in.size(), out.data(),
                (DWORD)out.size(), &bytes, &overlapped);
            bool pended = !done && GetLastError() == ERROR_IO_PENDING;
            bool finished = GetOverlappedResult(device, &overlapped, &bytes, TRUE);
            correct[t] = pended && finished && bytes == in.size()
                && out == std::vector<UCHAR>(in.size(), (UCHAR)(t * 3 + 1));
            CloseHandle(overlapped.hEvent);
        });
    }
    while (Observed(TestDriverState()->Pending) < Threads) {
        std::this_thread::yield();
    }
    TestDriverReleasePending();
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(correct, (std::array<bool, Threads>{true, true, true, true, true, true, true, true, true, true, true,
                           true, true, true, true, true}));
    CloseHandle(device);
}

TEST_F(IoManager, PendingRequestWithoutEventSignalsTheHandle)
{
    HANDLE device = Open(u"\\\\.\\HylIoTest", FILE_FLAG_OVERLAPPED);
    UCHAR in[3] = {1, 2, 3};
    UCHAR out[3] = {};
    OVERLAPPED overlapped = {};
    DWORD bytes = 0;
    EXPECT_FALSE(DeviceIoControl(device, IOCTL_TEST_PENDING, in, 3, out, 3, &bytes, &overlapped));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
    EXPECT_FALSE(HasOverlappedIoCompleted(&overlapped));
    EXPECT_FALSE(GetOverlappedResult(device, &overlapped, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_INCOMPLETE);
    TestDriverReleasePending();
    EXPECT_EQ(WaitForSingleObject(device, INFINITE), (DWORD)WAIT_OBJECT_0);
    EXPECT_TRUE(GetOverlappedResult(device, &overlapped, &bytes, TRUE));
    EXPECT_EQ(bytes, 3u);
    EXPECT_EQ(out[2], 4);
    CloseHandle(device);
}

TEST_F(IoManager, HandleClosedWhileARequestPendsIsCleanedUpAtPassiveLevel)
{
    HANDLE device = Open(u"\\\\.\\HylIoTest", FILE_FLAG_OVERLAPPED);
    UCHAR in[1] = {1};
    UCHAR out[1] = {};
    OVERLAPPED overlapped = {};
    DWORD bytes = 0;
    EXPECT_FALSE(DeviceIoControl(device, IOCTL_TEST_PENDING, in, 1, out, 1, &bytes, &overlapped));
    EXPECT_TRUE(CloseHandle(device));
    // Completed at DISPATCH_LEVEL, the request lets go of the handle's object last; its cleanup
    // and close still reach the driver at PASSIVE_LEVEL.
    TestDriverReleasePending();
    while (Observed(TestDriverState()->Closes) == 0) {
        std::this_thread::yield();
    }
    EXPECT_EQ(Observed(TestDriverState()->Cleanups), 1);
    EXPECT_TRUE(HasOverlappedIoCompleted(&overlapped));
    EXPECT_EQ(out[0], 2);
}

TEST_F(IoManager, ExclusiveDeviceRefusesASecondOpen)
{
    HANDLE first = Open(u"\\\\.\\HylIoExclusive");
    ASSERT_NE(first, INVALID_HANDLE_VALUE);
    EXPECT_EQ(Open(u"\\\\.\\HylIoExclusive"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    CloseHandle(first);
    HANDLE again = Open(u"\\\\.\\HylIoExclusive");
    EXPECT_NE(again, INVALID_HANDLE_VALUE);
    CloseHandle(again);
}

TEST_F(IoManager, ControlCodeNeedsTheAccessItNames)
{
    HANDLE reader = Open(u"\\\\.\\HylIoTest", 0, GENERIC_READ);
    UCHAR buffer[1] = {0};
    DWORD bytes = 0;
    EXPECT_FALSE(DeviceIoControl(reader, IOCTL_TEST_WRITE_ACCESS, buffer, 1, buffer, 1, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    CloseHandle(reader);
    HANDLE writer = Open(u"\\\\.\\HylIoTest", 0, GENERIC_WRITE);
    EXPECT_TRUE(DeviceIoControl(writer, IOCTL_TEST_WRITE_ACCESS, buffer, 1, buffer, 1, &bytes, nullptr));
    CloseHandle(writer);
}

TEST_F(IoManager, UnloadWaitsForTheLastHandle)
{
    HANDLE device = Open();
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    PDRIVER_OBJECT driver = Driver;
    Driver = nullptr;
    std::thread unloader([driver] { EXPECT_EQ(HylIoUnloadDriver(driver), STATUS_SUCCESS); });
    // Once the unload is pending, new opens fail as for a missing device.
    for (;;) {
        HANDLE again = Open();
        if (again == INVALID_HANDLE_VALUE) {
            EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
            break;
        }
        CloseHandle(again);
        std::this_thread::yield();
    }
    EXPECT_EQ(Observed(TestDriverState()->Unloads), 0);
    UCHAR in[1] = {1};
    UCHAR out[1] = {};
    DWORD bytes = 0;
    EXPECT_TRUE(DeviceIoControl(device, IOCTL_TEST_BUFFERED, in, 1, out, 1, &bytes, nullptr));
    CloseHandle(device);
    unloader.join();
    EXPECT_EQ(TestDriverState()->Unloads, 1);
}

TEST_F(IoManager, RequestsCarryTheCallingProcess)
{
    HANDLE device = Open();
    TEST_IDENTITY identity = {};
    DWORD bytes = 0;
    ASSERT_TRUE(DeviceIoControl(device, IOCTL_TEST_IDENTITY, nullptr, 0, &identity, sizeof(identity), &bytes, nullptr));
    EXPECT_EQ(identity.ProcessId, 4242u);
    EXPECT_EQ(identity.PreviousMode, (ULONG)UserMode);
    EXPECT_EQ(identity.RequestorMode, (ULONG)UserMode);

    HYL_KERNEL_TRANSPORT* other = HylInProcessTransportCreate((HANDLE)(ULONG_PTR)5151);
    HylWin32SetKernelTransport(other);
    HANDLE otherDevice = Open();
    ASSERT_TRUE(
        DeviceIoControl(otherDevice, IOCTL_TEST_IDENTITY, nullptr, 0, &identity, sizeof(identity), &bytes, nullptr));
    EXPECT_EQ(identity.ProcessId, 5151u);
    CloseHandle(otherDevice);
    HylInProcessTransportDelete(other);
    EXPECT_EQ(PsGetCurrentProcessId(), (HANDLE)(ULONG_PTR)4);
    CloseHandle(device);
}

std::vector<ULONG64> ExitedProcesses;

void RecordExit(HANDLE ParentId, HANDLE ProcessId, BOOLEAN Create)
{
    if (!Create) {
        ExitedProcesses.push_back((ULONG64)ProcessId);
    }
}

TEST_F(IoManager, ProcessExitClosesItsFilesThenNotifiesOnce)
{
    ExitedProcesses.clear();
    ASSERT_EQ(PsSetCreateProcessNotifyRoutine(RecordExit, FALSE), STATUS_SUCCESS);
    EXPECT_EQ(PsSetCreateProcessNotifyRoutine(RecordExit, FALSE), STATUS_INVALID_PARAMETER);
    HANDLE device = Open();
    HylInProcessTransportExit(Transport);
    EXPECT_EQ(TestDriverState()->Closes, 1);
    EXPECT_EQ(ExitedProcesses, std::vector<ULONG64>{4242});
    DWORD bytes = 0;
    UCHAR buffer[1] = {};
    EXPECT_FALSE(DeviceIoControl(device, IOCTL_TEST_BUFFERED, buffer, 1, buffer, 1, &bytes, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    CloseHandle(device);
    EXPECT_EQ(Open(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    HylInProcessTransportExit(Transport);
    EXPECT_EQ(ExitedProcesses.size(), 1u);
    EXPECT_EQ(PsSetCreateProcessNotifyRoutine(RecordExit, TRUE), STATUS_SUCCESS);
    EXPECT_EQ(PsSetCreateProcessNotifyRoutine(RecordExit, TRUE), STATUS_PROCEDURE_NOT_FOUND);
}

LONG InsideAtExit;

void RecordInsideAtExit(HANDLE ParentId, HANDLE ProcessId, BOOLEAN Create)
{
    if (!Create) {
        InsideAtExit = Observed(TestDriverState()->Inside);
    }
}

TEST_F(IoManager, ProcessExitWaitsForItsRequestsInsideADriver)
{
    InsideAtExit = -1;
    ASSERT_EQ(PsSetCreateProcessNotifyRoutine(RecordInsideAtExit, FALSE), STATUS_SUCCESS);
    HANDLE device = Open();
    std::thread request([device] {
        DWORD bytes = 0;
        EXPECT_TRUE(DeviceIoControl(device, IOCTL_TEST_INSIDE, nullptr, 0, nullptr, 0, &bytes, nullptr));
    });
    while (Observed(TestDriverState()->Inside) == 0) {
        std::this_thread::yield();
    }
    std::promise<void> exited;
    std::future<void> exitDone = exited.get_future();
    std::thread exit([this, &exited] {
        HylInProcessTransportExit(Transport);
        exited.set_value();
    });
    // An exit that did not wait for the request would be over at once.
    EXPECT_EQ(exitDone.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    EXPECT_EQ(TestDriverState()->Cleanups, 0);
    TestDriverReleaseInside();
    request.join();
    exit.join();
    EXPECT_EQ(InsideAtExit, 0);
    EXPECT_EQ(TestDriverState()->Cleanups, 1);
    CloseHandle(device);
    EXPECT_EQ(PsSetCreateProcessNotifyRoutine(RecordInsideAtExit, TRUE), STATUS_SUCCESS);
}

TEST_F(IoManager, KernelCallersOpenByNameAndSendInternalRequests)
{
    UNICODE_STRING name = RTL_CONSTANT_STRING(u"\\Device\\HYLIOTEST");
    PFILE_OBJECT file;
    PDEVICE_OBJECT device;
    ASSERT_EQ(IoGetDeviceObjectPointer(&name, FILE_READ_DATA, &file, &device), STATUS_SUCCESS);
    EXPECT_EQ(TestDriverState()->Cleanups, 1);
    UCHAR in[2] = {5, 6};
    UCHAR out[2] = {};
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    IO_STATUS_BLOCK ioStatus = {};
    PIRP irp = IoBuildDeviceIoControlRequest(IOCTL_TEST_BUFFERED, device, in, 2, out, 2, TRUE, &event, &ioStatus);
    ASSERT_NE(irp, nullptr);
    IoGetNextIrpStackLocation(irp)->FileObject = file;
    NTSTATUS status = IoCallDriver(device, irp);
    if (status == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    }
    EXPECT_EQ(ioStatus.Status, STATUS_SUCCESS);
    EXPECT_EQ(ioStatus.Information, 2u);
    EXPECT_EQ(out[0], 6);
    EXPECT_EQ(out[1], 7);
    ObDereferenceObject(file);
    EXPECT_EQ(TestDriverState()->Closes, 1);
}

// A request of the client by the path of the kernel that reads the copy.
struct CopyCase {
    const char* What;
    ULONG Code;
    ULONG64 Input;
    ULONG InputLength;
    ULONG64 Output;
    ULONG OutputLength;
    bool CopiesOutput; // else the input
};

// Requests as the kernel host serves them: with the copies of their small buffers that came with
// them, which the kernel's reads inside those buffers take in place of the memory.
class CarriedCopies : public IoManager {
protected:
    struct Ending : HYL_IO_COMPLETION {
        NTSTATUS Status;
        ULONG_PTR Information;
    };

    void SetUp() override
    {
        IoManager::SetUp();
        Client = NewClient((HANDLE)(ULONG_PTR)6161, getpid());
        ASSERT_NE(Client, nullptr);
        ASSERT_EQ(OpenFor(Client, &File), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        if (Client != nullptr) {
            EndClient(Client);
        }
        IoManager::TearDown();
    }

    // A client process of the kernel: the Linux process Pid, run as this process's user.
    static PEPROCESS NewClient(HANDLE ProcessId, pid_t Pid)
    {
        int pidfd = (int)syscall(SYS_pidfd_open, Pid, 0);
        if (pidfd < 0) {
            return nullptr;
        }
        PEPROCESS process = HylProcessCreate(ProcessId, pidfd, geteuid());
        close(pidfd);
        return process;
    }
    static void EndClient(PEPROCESS Process)
    {
        HylProcessExit(Process);
        ObDereferenceObject(Process);
    }
    static NTSTATUS OpenFor(PEPROCESS Process, ULONG64* Opened)
    {
        return HylIoOpen(Process, u"\\??\\HylIoTest", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
            TRUE, Opened);
    }

    // Sends a device control of Process with the copies given; TRUE when it pended, else *End
    // holds how it ended.
    static BOOLEAN Send(PEPROCESS Process, ULONG64 Opened, ULONG Code, PVOID Input, ULONG InputLength, PVOID Output,
        ULONG OutputLength, HYL_IO_CARRIED Copies, Ending* End)
    {
        End->Routine = [](HYL_IO_COMPLETION* Completion, NTSTATUS Status, ULONG_PTR Information) {
            static_cast<Ending*>(Completion)->Status = Status;
            static_cast<Ending*>(Completion)->Information = Information;
        };
        End->Status = STATUS_PENDING;
        End->Information = 0;
        return HylIoDeviceControl(Process, Opened, Code, Input, InputLength, Output, OutputLength, End, &Copies);
    }
    // The final status of a request of the client that is not pended.
    NTSTATUS Control(ULONG Code, PVOID Input, ULONG InputLength, PVOID Output, ULONG OutputLength,
        HYL_IO_CARRIED Copies)
    {
        Ending end;
        EXPECT_FALSE(Send(Client, File, Code, Input, InputLength, Output, OutputLength, Copies, &end));
        return end.Status;
    }

    // Each request refused with Refusal, its copy left unread. A copy is taken only where the
    // memory it stands for could be: at an address of the user range, with the process's memory
    // still held.
    void ExpectRefused(const std::vector<CopyCase>& Cases, NTSTATUS Refusal)
    {
        UCHAR copy[16];
        std::memset(copy, 7, sizeof(copy));
        for (const CopyCase& c : Cases) {
            HYL_IO_CARRIED copies = {c.CopiesOutput ? nullptr : copy, c.CopiesOutput ? copy : nullptr};
            EXPECT_EQ(Control(c.Code, (PVOID)c.Input, c.InputLength, (PVOID)c.Output, c.OutputLength, copies), Refusal)
                << c.What;
        }
    }

    PEPROCESS Client = nullptr;
    ULONG64 File = 0;
};

// The driver writes the first byte of its input, then reads the input again: the second read
// finds what was written, as the write dropped the copy.
TEST_F(CarriedCopies, AWriteIntoACopiedRangeDropsTheCopy)
{
    UCHAR input[4] = {5, 6, 7, 8};
    UCHAR copy[4] = {5, 6, 7, 8};
    UCHAR output[4] = {};
    EXPECT_EQ(Control(IOCTL_TEST_REREAD, input, 4, output, 4, {copy, nullptr}), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<UCHAR>(output, output + 4), (std::vector<UCHAR>{6, 6, 7, 8}));
    EXPECT_EQ(input[0], 6);
}

// A client may send copies of any addresses: those of kernel addresses are refused as the
// addresses are, by each path.
TEST_F(CarriedCopies, ACopyOfAnAddressOutsideTheUserRangeIsRefused)
{
    UCHAR output[16] = {};
    auto out = (ULONG64)output;
    ExpectRefused(
        {
            {"an accessor's read", IOCTL_TEST_FAST, KERNEL_ADDRESS, 8, out, 8, false},
            {"the capture of a buffered input", IOCTL_TEST_BUFFERED, KERNEL_ADDRESS, 8, out, 8, false},
            {"an input running past the user range", IOCTL_TEST_BUFFERED, MM_USER_PROBE_ADDRESS - 4, 8, out, 8, false},
            {"the lock of an in-direct buffer", IOCTL_TEST_IN_DIRECT, 0, 0, KERNEL_ADDRESS, 8, true},
        },
        STATUS_ACCESS_VIOLATION);
}

// The connection of the client ended while its request was on its way: the copies that came with
// it are not read either.
TEST_F(CarriedCopies, ACopyIsRefusedOnceTheProcessLetGoOfItsMemory)
{
    UCHAR buffer[16] = {};
    auto in = (ULONG64)buffer;
    HylProcessReleaseMemory(Client);
    ExpectRefused(
        {
            {"an accessor's read", IOCTL_TEST_FAST, in, 8, 0, 0, false},
            {"the capture of a buffered input", IOCTL_TEST_BUFFERED, in, 8, 0, 0, false},
            {"the lock of an in-direct buffer", IOCTL_TEST_IN_DIRECT, 0, 0, in, 8, true},
        },
        STATUS_PROCESS_IS_TERMINATING);
}

// Another process has its own memory at the same addresses: a write into its memory, in the
// thread that serves this one's request, leaves this one's copy in use. The copy says 9 where the
// memory says 5, so what the driver read shows which one it took.
TEST_F(CarriedCopies, AWriteToAnotherProcessLeavesTheCopy)
{
    UCHAR input[4] = {5, 6, 7, 8};
    UCHAR seed = 1;
    int release[2];
    ASSERT_EQ(pipe(release), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The other process: the same addresses, its own memory, until the test lets it go.
        char byte;
        close(release[1]);
        _exit(read(release[0], &byte, 1) < 0);
    }
    close(release[0]);
    PEPROCESS other = NewClient((HANDLE)(ULONG_PTR)7171, child);
    ASSERT_NE(other, nullptr);
    ULONG64 otherFile = 0;
    ASSERT_EQ(OpenFor(other, &otherFile), STATUS_SUCCESS);
    // Its buffered output is at the address of this one's input.
    Ending otherEnd;
    EXPECT_TRUE(Send(other, otherFile, IOCTL_TEST_PENDING, &seed, 1, input, 1, {nullptr, nullptr}, &otherEnd));
    UCHAR copy[4] = {9, 6, 7, 8};
    UCHAR output[4] = {};
    EXPECT_EQ(Control(IOCTL_TEST_REREAD, input, 4, output, 4, {copy, nullptr}), STATUS_SUCCESS);
    EXPECT_EQ(otherEnd.Status, STATUS_SUCCESS);
    EXPECT_EQ(std::vector<UCHAR>(output, output + 4), (std::vector<UCHAR>{10, 6, 7, 8}));
    EndClient(other);
    close(release[1]);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

} // namespace
