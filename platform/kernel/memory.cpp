// Physically contiguous memory over anonymous mappings, committed as pages are first touched.
// The physical address of any kernel memory here is its virtual address.
#include <wdm.h>

#include <cpuid.h>
#include <immintrin.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "private.h"

namespace {

struct Regions {
    std::mutex Lock;
    std::map<ULONG_PTR, SIZE_T> Lengths; // base -> mapped length
};

Regions& TheRegions()
{
    static auto* regions = new Regions;
    return *regions;
}

PVOID AllocateContiguous(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS Lowest, PHYSICAL_ADDRESS Highest,
    PHYSICAL_ADDRESS Boundary, const char* Routine)
{
    if (Boundary.QuadPart != 0) {
        KiNotImplemented(Routine, "a boundary address multiple");
        return nullptr;
    }
    if (NumberOfBytes == 0 || NumberOfBytes > MAXSIZE_T - PAGE_SIZE || KiPoolFailureInjected(HYL_CONTIGUOUS_TAG)) {
        return nullptr;
    }
    SIZE_T length = ALIGN_UP_BY(NumberOfBytes, PAGE_SIZE);
    void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) {
        KiPoolCountFailure(HYL_CONTIGUOUS_TAG);
        return nullptr;
    }
    ULONG_PTR first = (ULONG_PTR)base;
    if (first < (ULONG_PTR)Lowest.QuadPart || first + length - 1 > (ULONG_PTR)Highest.QuadPart) {
        munmap(base, length);
        KiNotImplemented(Routine, "memory below the given highest acceptable address");
        KiPoolCountFailure(HYL_CONTIGUOUS_TAG);
        return nullptr;
    }
    Regions& r = TheRegions();
    {
        std::lock_guard guard(r.Lock);
        r.Lengths[first] = length;
    }
    KiPoolCharge(HYL_CONTIGUOUS_TAG, length);
    return base;
}

PHYSICAL_ADDRESS Address(LONGLONG Value)
{
    PHYSICAL_ADDRESS a;
    a.QuadPart = Value;
    return a;
}

// Reads one byte of each page inside a hardware transaction: a page that is not present
// aborts it instead of faulting, as a kernel's walk of its page tables finds it without a
// system call. The load is the probe's own, out of reach of the sanitizers.
__attribute__((target("rtm"))) bool PagesReadable(const UCHAR* Start, ULONG Pages)
{
    if (_xbegin() != _XBEGIN_STARTED) {
        return false;
    }
    for (ULONG i = 0; i < Pages; ++i) {
        UCHAR byte;
        asm volatile("movb (%1), %0" : "=q"(byte) : "r"(Start + (SIZE_T)i * PAGE_SIZE) : "memory");
    }
    _xend();
    return true;
}

// Asked of the processor when first needed, not by a constructor in every program's start.
bool ProcessorHasTransactions()
{
    unsigned int a, b, c, d;
    return __get_cpuid_count(7, 0, &a, &b, &c, &d) && (b & bit_RTM) != 0;
}

} // namespace

// A transaction that aborts for any reason (a page never touched, an interrupt, no such
// hardware) leaves the answer to an asynchronous msync, which only asks whether the range is
// mapped (ENOMEM when it is not).
BOOLEAN KiPagesMapped(PVOID Start, ULONG Pages)
{
    static const bool transactions = ProcessorHasTransactions();
    if (transactions && PagesReadable((const UCHAR*)Start, Pages)) {
        return TRUE;
    }
    return msync(Start, (SIZE_T)Pages * PAGE_SIZE, MS_ASYNC) == 0;
}

// Zeroed, page-aligned, contiguous memory at or below HighestAcceptableAddress.
HYL_PLATFORM_API PVOID MmAllocateContiguousMemory(SIZE_T NumberOfBytes, PHYSICAL_ADDRESS HighestAcceptableAddress)
{
    KI_ASSERT_IRQL_AT_MOST(DISPATCH_LEVEL);
    return AllocateContiguous(NumberOfBytes, Address(0), HighestAcceptableAddress, Address(0), __func__);
}

// As MmAllocateContiguousMemory within [Lowest, Highest]; every cache type is served cached.
HYL_PLATFORM_API PVOID MmAllocateContiguousMemorySpecifyCache(SIZE_T NumberOfBytes,
    PHYSICAL_ADDRESS LowestAcceptableAddress, PHYSICAL_ADDRESS HighestAcceptableAddress,
    PHYSICAL_ADDRESS BoundaryAddressMultiple, MEMORY_CACHING_TYPE CacheType)
{
    KI_ASSERT_IRQL_AT_MOST(DISPATCH_LEVEL);
    return AllocateContiguous(NumberOfBytes, LowestAcceptableAddress, HighestAcceptableAddress,
        BoundaryAddressMultiple, __func__);
}

// As MmAllocateContiguousMemorySpecifyCache; the machine has one node, and the memory is
// read-write whatever caching attribute Protect adds.
HYL_PLATFORM_API PVOID MmAllocateContiguousNodeMemory(SIZE_T NumberOfBytes,
    PHYSICAL_ADDRESS LowestAcceptableAddress, PHYSICAL_ADDRESS HighestAcceptableAddress,
    PHYSICAL_ADDRESS BoundaryAddressMultiple, ULONG Protect, NODE_REQUIREMENT PreferredNode)
{
    KI_ASSERT_IRQL_AT_MOST(DISPATCH_LEVEL);
    if ((Protect & ~(ULONG)(PAGE_NOCACHE | PAGE_WRITECOMBINE)) != PAGE_READWRITE) {
        KiNotImplemented(__func__, "protection other than PAGE_READWRITE");
        return nullptr;
    }
    return AllocateContiguous(NumberOfBytes, LowestAcceptableAddress, HighestAcceptableAddress,
        BoundaryAddressMultiple, __func__);
}

// Frees a block from the contiguous allocators; any other address stops the machine.
HYL_PLATFORM_API void MmFreeContiguousMemory(PVOID BaseAddress)
{
    KI_ASSERT_IRQL_AT_MOST(DISPATCH_LEVEL);
    Regions& r = TheRegions();
    SIZE_T length = 0;
    {
        std::lock_guard guard(r.Lock);
        auto found = r.Lengths.find((ULONG_PTR)BaseAddress);
        if (found != r.Lengths.end()) {
            length = found->second;
            r.Lengths.erase(found);
        }
    }
    if (length == 0) {
        HylBugCheck("MEMORY_MANAGEMENT", 0x1A, "MmFreeContiguousMemory of %p, which is no contiguous block",
            BaseAddress);
    }
    munmap(BaseAddress, length);
    KiPoolCredit(HYL_CONTIGUOUS_TAG, length);
}

HYL_PLATFORM_API PHYSICAL_ADDRESS MmGetPhysicalAddress(PVOID BaseAddress)
{
    return Address((LONGLONG)(ULONG_PTR)BaseAddress);
}

// TRUE when reading the address would not fault: its page is mapped.
HYL_PLATFORM_API BOOLEAN MmIsAddressValid(PVOID VirtualAddress)
{
    KI_ASSERT_IRQL_AT_MOST(DISPATCH_LEVEL);
    if (VirtualAddress == nullptr) {
        return FALSE;
    }
    return KiPagesMapped(PAGE_ALIGN(VirtualAddress), 1);
}
