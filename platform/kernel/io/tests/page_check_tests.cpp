// The kernel's page check (MmIsAddressValid, and the lock of a kernel range into an MDL): a
// range is taken only while every page of it is mapped and readable, asked of the memory itself
// each time.
#include <ntddk.h>

#include <gtest/gtest.h>

#include <sys/mman.h>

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

} // namespace
