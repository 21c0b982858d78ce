// The kernel's page check (MmIsAddressValid, and the lock of a kernel range into an MDL): a
// range is taken only while every page of it is mapped and readable, asked of the memory itself
// each time.
#include <ntddk.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr ULONG Tag = 0x6B684350; // "PChk"

// The status of locking Length bytes at Address into an MDL for kernel-mode reading.
NTSTATUS LockKernelRange(PVOID Address, ULONG Length)
{
    PMDL mdl = IoAllocateMdl(Address, Length, FALSE, FALSE, nullptr);
    if (mdl == nullptr) {
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    NTSTATUS status = STATUS_SUCCESS;
    __try {
        MmProbeAndLockPages(mdl, KernelMode, IoReadAccess);
        MmUnlockPages(mdl);
    } __except (EXCEPTION_EXECUTE_HANDLER) {
        status = GetExceptionCode();
    }
    IoFreeMdl(mdl);
    return status;
}

struct PageCase {
    const char* What;
    SIZE_T Offset; // into three pages: mapped, not mapped, readable by no one
    ULONG Length;
    bool FirstValid; // MmIsAddressValid of the range's first byte
    bool Locks;
};

TEST(PageCheck, EveryPageOfTheRangeIsAskedOfTheMemory)
{
    auto* pages = (PUCHAR)mmap(nullptr, 3 * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    // The first check sets up the fault handler, which may map a page of its own (a sanitizer's
    // signal state): done before the hole is made, so that page cannot fill it.
    ASSERT_TRUE(MmIsAddressValid(pages));
    ASSERT_EQ(munmap(pages + PAGE_SIZE, PAGE_SIZE), 0);
    ASSERT_EQ(mprotect(pages + 2 * PAGE_SIZE, PAGE_SIZE, PROT_NONE), 0);
    const PageCase cases[] = {
        {"a page never touched", 100, 200, true, true},
        {"a page unmapped", PAGE_SIZE + 8, 8, false, false},
        {"a range running into an unmapped page", PAGE_SIZE - 8, 16, true, false},
        {"a page no one may read", 2 * PAGE_SIZE, 1, false, false},
    };
    for (const PageCase& c : cases) {
        EXPECT_EQ(MmIsAddressValid(pages + c.Offset), (BOOLEAN)c.FirstValid) << c.What;
        EXPECT_EQ(LockKernelRange(pages + c.Offset, c.Length), c.Locks ? STATUS_SUCCESS : STATUS_ACCESS_VIOLATION)
            << c.What;
    }
    munmap(pages, PAGE_SIZE);
    munmap(pages + 2 * PAGE_SIZE, PAGE_SIZE);
    EXPECT_FALSE(MmIsAddressValid(pages)) << "a page unmapped after it was found mapped";
    EXPECT_EQ(LockKernelRange(pages, 16), STATUS_ACCESS_VIOLATION);
}

// A block above the C library's largest mapping threshold is a mapping of its own, gone when
// the block is freed.
TEST(PageCheck, AFreedPoolBlockIsRefused)
{
    constexpr SIZE_T size = 64 << 20;
    auto* block = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, size, Tag);
    ASSERT_NE(block, nullptr);
    block[size / 2] = 1;
    EXPECT_TRUE(MmIsAddressValid(block + size / 2));
    EXPECT_EQ(LockKernelRange(block, 3 * PAGE_SIZE), STATUS_SUCCESS);
    ExFreePoolWithTag(block, Tag);
    PVOID page = PAGE_ALIGN(block + size / 2);
    if (msync(page, PAGE_SIZE, MS_ASYNC) == 0) {
        GTEST_SKIP() << "this allocator keeps freed blocks mapped (a sanitizer's quarantine)";
    }
    EXPECT_FALSE(MmIsAddressValid(block + size / 2));
    EXPECT_EQ(LockKernelRange(block, 3 * PAGE_SIZE), STATUS_ACCESS_VIOLATION);
}

// Each death test runs in a process of its own, so the page check sets up its fault handler there
// over what that process set first.
struct PageCheckDeathTest : ::testing::Test {
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// A load of one byte that is not the page check's: a leaf with no frame of its own, so a handler
// that mistook its fault for the probe's would return from it as from the probe, with 0.
extern "C" {
__attribute__((visibility("hidden"))) UCHAR PageCheckTestLoad(const volatile void* Address);
}
asm(".pushsection .text\n"
    ".globl PageCheckTestLoad\n"
    ".hidden PageCheckTestLoad\n"
    ".type PageCheckTestLoad, @function\n"
    "PageCheckTestLoad:\n"
    "    movzbl (%rdi), %eax\n"
    "    ret\n"
    ".size PageCheckTestLoad, . - PageCheckTestLoad\n"
    ".popsection\n");

void EndOnFault(int Signal) { _exit(3); }

// Sets Action for faults, has the page check set up its handler over it, then loads a byte no one
// may read, which faults: the fault goes to Action, as before the page check was there.
[[noreturn]] void FaultAfterThePageCheck(void (*Action)(int))
{
    auto* page = mmap(nullptr, PAGE_SIZE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    signal(SIGSEGV, Action);
    UCHAR readable = 0;
    MmIsAddressValid(&readable);
    struct sigaction now;
    if (page == MAP_FAILED || sigaction(SIGSEGV, nullptr, &now) != 0 || now.sa_handler == Action) {
        _exit(4); // the page check's handler is not the one in place
    }
    PageCheckTestLoad(page);
    _exit(0);
}

// The process's own action for a fault ends it with a status of its own, the default one by the
// signal, as before the page check took faults.
TEST_F(PageCheckDeathTest, AFaultOfAnyOtherLoadStillEndsTheProcess)
{
    EXPECT_EXIT(FaultAfterThePageCheck(EndOnFault), testing::ExitedWithCode(3), "");
    EXPECT_EXIT(FaultAfterThePageCheck(SIG_DFL), testing::KilledBySignal(SIGSEGV), "");
}

} // namespace
