/*
 * Tests the process heap and the pointer check: zeroing, growth, size, alignment, refusals and the
 * count of live blocks, then which addresses count as readable. The heap is one object shared by
 * the whole process, so counts are compared with a starting value and injected failures are
 * cleared before a test ends. Some results are taken from outside the interface, from the kernel's
 * memory map or from the raw stack of a finished thread.
 */
#include <winbase.h>

#include <hyl/heap.h>

#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

bool AllZero(const void* p, SIZE_T n)
{
    for (SIZE_T i = 0; i < n; i++) {
        if (((const UCHAR*)p)[i] != 0) {
            return false;
        }
    }
    return true;
}

TEST(ProcessHeap, ZeroedAllocationAndGrowth)
{
    HANDLE heap = GetProcessHeap();
    ASSERT_NE(heap, nullptr);
    PUCHAR block = (PUCHAR)HeapAlloc(heap, HEAP_ZERO_MEMORY, 4096);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(AllZero(block, 4096));
    EXPECT_EQ((ULONG_PTR)block % 16, 0u);
    EXPECT_EQ(HeapSize(heap, 0, block), 4096u);

    // Filled with a nonzero byte, so that after the growth the old 4096 bytes can be told from the
    // added ones, which must be zero.
    RtlFillMemory(block, 4096, 0xAB);
    block = (PUCHAR)HeapReAlloc(heap, HEAP_ZERO_MEMORY, block, 65536);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block[4095], 0xAB);
    EXPECT_TRUE(AllZero(block + 4096, 65536 - 4096));

    // Growing in place by even one byte past 65536 is refused, and the old block stays valid and
    // owned by the caller. The result is therefore compared and not stored in block. Shrinking
    // keeps the address.
    EXPECT_EQ(HeapReAlloc(heap, HEAP_REALLOC_IN_PLACE_ONLY, block, 65537), nullptr);
    EXPECT_EQ(HeapReAlloc(heap, HEAP_REALLOC_IN_PLACE_ONLY, block, 16), block);
    EXPECT_EQ(HeapSize(heap, 0, block), 16u);
    EXPECT_TRUE(HeapFree(heap, 0, block));
    EXPECT_TRUE(HeapFree(heap, 0, NULL));
}

// The flags of the mapping that holds Address, from the process's own memory map.
std::string MappingFlags(const void* Address)
{
    std::ifstream maps("/proc/self/smaps");
    bool inside = false;
    for (std::string line; std::getline(maps, line);) {
        unsigned long start = 0, end = 0;
        // A mapping starts with a line such as "7f00-7f10 rw-p 00000000 00:00 0", where the first
        // space comes before any colon. Field lines such as "VmFlags: rd wr" have the colon first,
        // so they cannot be taken for a new range.
        if (std::sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2 && line.find(':') > line.find(' ')) {
            inside = (uintptr_t)Address >= start && (uintptr_t)Address < end;
        } else if (inside && line.compare(0, 8, "VmFlags:") == 0) {
            // The added space lets a caller search for " hg " even when that flag is the last on
            // the line.
            return line + " ";
        }
    }
    return "";
}

// A zeroed block of many megabytes is asked large pages before its first touch, and is zeroed.
TEST(ProcessHeap, LargeBlocksAreAskedLargePages)
{
    const SIZE_T size = 16 << 20;
    PUCHAR block = (PUCHAR)HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, size);
    ASSERT_NE(block, nullptr);
    // Looks in the middle of the block, since its ends may lie in a neighbouring mapping with
    // other flags.
    EXPECT_NE(MappingFlags(block + size / 2).find(" hg "), std::string::npos) << MappingFlags(block + size / 2);
    EXPECT_TRUE(AllZero(block, size));
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, block));
}

TEST(ProcessHeap, InjectedFailuresAndLiveBlocks)
{
    LONG64 live = HylHeapLiveBlocks();
    // One allocation passes and the next two fail. The count then rises by two, for first and
    // after, as a refused allocation adds no live block.
    HylHeapInjectFailure(1, 2);
    void* first = HeapAlloc(GetProcessHeap(), 0, 8);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(HeapAlloc(GetProcessHeap(), 0, 8), nullptr);
    EXPECT_EQ(HeapAlloc(GetProcessHeap(), 0, 8), nullptr);
    void* after = HeapAlloc(GetProcessHeap(), 0, 8);
    EXPECT_NE(after, nullptr);
    EXPECT_EQ(HylHeapLiveBlocks(), live + 2);
    // No allocation is let through first, and the failures go on until they are cleared.
    HylHeapInjectFailure(0, MAXULONG);
    EXPECT_EQ(HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, 8), nullptr);
    HylHeapClearFailure();
    HeapFree(GetProcessHeap(), 0, first);
    HeapFree(GetProcessHeap(), 0, after);
    EXPECT_EQ(HylHeapLiveBlocks(), live);
}

TEST(MemoryCheck, BadReadPointers)
{
    char page[64] = {};
    EXPECT_FALSE(IsBadReadPtr(page, sizeof(page)));
    EXPECT_FALSE(IsBadReadPtr(nullptr, 0));
    EXPECT_TRUE(IsBadReadPtr(nullptr, 1));
    // Two bytes from the highest address run past the end of the address space, so the range wraps
    // and must count as unreadable.
    EXPECT_TRUE(IsBadReadPtr((const VOID*)~(UINT_PTR)0, 2));
    void* mapped = mmap(nullptr, 2 * 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    // The second page is made unreadable: byte 4095 can be read and byte 4096 cannot.
    ASSERT_EQ(mprotect((char*)mapped + 4096, 4096, PROT_NONE), 0);
    EXPECT_FALSE(IsBadReadPtr(mapped, 4096));
    // One unreadable byte at the end is enough.
    EXPECT_TRUE(IsBadReadPtr((char*)mapped + 4095, 2));
    munmap(mapped, 2 * 4096);
}

// The check reads the bytes it is asked about, which may be a key: none of them stays on the
// stack of the thread that asked. The thread runs on a stack of the test's own.
TEST(MemoryCheck, LeavesNoCopyOfTheBytesItChecked)
{
    // Static, so the pattern itself lies on no stack. The bytes all differ, starting 0xA5, 0x80,
    // which makes a chance match of all 64 unlikely.
    static UCHAR secret[64];
    for (size_t i = 0; i < sizeof(secret); i++) {
        secret[i] = (UCHAR)(0xA5 ^ (i * 37));
    }
    // Room for what a sanitizer keeps at the top of a thread's stack.
    std::vector<UCHAR> stack(4 * 1024 * 1024, 0);
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstack(&attributes, stack.data(), stack.size()), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attributes,
                  [](void*) -> void* { return (void*)(UINT_PTR)IsBadReadPtr(secret, sizeof(secret)); }, nullptr),
        0);
    void* bad = nullptr;
    // The stack is searched after the join, when the thread no longer writes to it.
    ASSERT_EQ(pthread_join(thread, &bad), 0);
    pthread_attr_destroy(&attributes);
    EXPECT_EQ(bad, nullptr);
    EXPECT_EQ(std::search(stack.begin(), stack.end(), secret, secret + sizeof(secret)), stack.end());
}

TEST(ProcessHeap, RefusesWhatItDoesNotReproduce)
{
    EXPECT_EQ(HeapAlloc(GetProcessHeap(), HEAP_GENERATE_EXCEPTIONS, 16), nullptr);
    EXPECT_EQ(HeapAlloc(GetProcessHeap(), 0, MAXSIZE_T), nullptr);
}

TEST(ProcessHeapDeathTest, ForeignBlockEndsTheProcess)
{
    // The pointer has 32 zero bytes of the array in front of it, so a look just before the block
    // reads known memory.
    alignas(16) UCHAR notAHeapBlock[64] = {};
    EXPECT_DEATH(HeapFree(GetProcessHeap(), 0, notAHeapBlock + 32), "not allocated from the process heap");
}

} // namespace
