// Physically contiguous memory over anonymous mappings, committed as pages are first touched.
// The physical address of any kernel memory here is its virtual address.
#include <wdm.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <ucontext.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>

#include "private.h"

// The page check's load: one byte at the address in rdi; eax is 1 when it was read and 0 when the
// load faulted, which the fault handler below turns into a jump to KiProbeDone. The load is the
// probe's own, out of reach of the sanitizers.
extern "C" {
__attribute__((visibility("hidden"))) int KiProbeByte(const void* Address);
__attribute__((visibility("hidden"))) extern const char KiProbeLoad[], KiProbeDone[];
}
asm(".pushsection .text\n"
    ".globl KiProbeByte\n"
    ".hidden KiProbeByte\n"
    ".type KiProbeByte, @function\n"
    "KiProbeByte:\n"
    "    movl $1, %eax\n"
    ".globl KiProbeLoad\n"
    ".hidden KiProbeLoad\n"
    "KiProbeLoad:\n"
    "    movb (%rdi), %cl\n"
    ".globl KiProbeDone\n"
    ".hidden KiProbeDone\n"
    "KiProbeDone:\n"
    "    ret\n"
    ".size KiProbeByte, . - KiProbeByte\n"
    ".popsection\n");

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

// Contiguous blocks are mapped and given back with the system's own calls: a sanitizer's
// interceptors would write the shadow of a whole block as it is mapped (the pool's hundreds of
// megabytes, committed here only as pages are touched) and clear it again, with a flush of every
// processor's TLB, for each page a bounce list frees.
#if defined(__SANITIZE_THREAD__)
// The thread sanitizer does not see those calls, so it keeps what it saw of a block given back,
// and a block mapped at its address anew would inherit those accesses: each block takes addresses
// no block had, from a range the sanitizer counts as mapped memory.
void* SystemMap(SIZE_T Length)
{
    constexpr ULONG_PTR end = 0x7f0000000000;
    static std::atomic<ULONG_PTR> next{0x7e8000000000};
    for (;;) {
        // A block too big for what is left fails as the system would, taking nothing.
        ULONG_PTR at = next.load();
        do {
            if (Length > end - at) {
                errno = ENOMEM;
                return MAP_FAILED;
            }
        } while (!next.compare_exchange_weak(at, at + Length));
        void* base = (void*)syscall(SYS_mmap, at, Length, PROT_READ | PROT_WRITE,
            MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
        if (base != MAP_FAILED || errno != EEXIST) {
            return base;
        }
    }
}
#else
void* SystemMap(SIZE_T Length)
{
    return (void*)syscall(SYS_mmap, nullptr, Length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
        -1, 0);
}
#endif

void SystemUnmap(void* Base, SIZE_T Length)
{
    syscall(SYS_munmap, Base, Length);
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
    void* base = SystemMap(length);
    if (base == MAP_FAILED) {
        KiPoolCountFailure(HYL_CONTIGUOUS_TAG);
        return nullptr;
    }
    ULONG_PTR first = (ULONG_PTR)base;
    if (first < (ULONG_PTR)Lowest.QuadPart || first + length - 1 > (ULONG_PTR)Highest.QuadPart) {
        SystemUnmap(base, length);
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

struct sigaction PreviousFault[2]; // SIGSEGV's and SIGBUS's actions before the probe's

// A fault of the probe's load ends the probe with 0, as a kernel's fix-up table ends a probe of
// an address it cannot read; any other fault goes to the action that was there before.
void OnFault(int Signal, siginfo_t* Info, void* Context)
{
    auto* machine = &static_cast<ucontext_t*>(Context)->uc_mcontext;
    if (machine->gregs[REG_RIP] == (greg_t)KiProbeLoad) {
        machine->gregs[REG_RAX] = 0;
        machine->gregs[REG_RIP] = (greg_t)KiProbeDone;
        return;
    }
    struct sigaction& previous = PreviousFault[Signal == SIGBUS];
    if ((previous.sa_flags & SA_SIGINFO) != 0) {
        previous.sa_sigaction(Signal, Info, Context);
    } else if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
        previous.sa_handler(Signal);
    } else {
        // The fault comes again on return and ends the process as it would have.
        signal(Signal, SIG_DFL);
    }
}

// Set once, when first needed, not by a constructor in every program's start.
bool FaultHandlerInstalled()
{
    struct sigaction action = {};
    action.sa_sigaction = OnFault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGSEGV, &action, &PreviousFault[0]) == 0 && sigaction(SIGBUS, &action, &PreviousFault[1]) == 0;
}

} // namespace

// Reads one byte of each page: a page that is not mapped, or not readable, refuses the range, as a
// kernel's walk of its page tables finds it, without a system call for a range that is there.
BOOLEAN KiPagesMapped(PVOID Start, ULONG Pages)
{
    static const bool installed = FaultHandlerInstalled();
    if (!installed) {
        return FALSE;
    }
    for (ULONG i = 0; i < Pages; ++i) {
        if (KiProbeByte((const UCHAR*)Start + (SIZE_T)i * PAGE_SIZE) == 0) {
            return FALSE;
        }
    }
    return TRUE;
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
    SystemUnmap(BaseAddress, length);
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
