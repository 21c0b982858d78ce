// Tagged pool over the C heap, accounted per tag, with failures that tests inject.
#include <wdm.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include <hyl/shares.h>

#include "private.h"

namespace {

constexpr ULONG PoolMagic = 0x4C4F4F50; // "POOL"

// Sits just before every block.
struct alignas(16) PoolHeader {
    void* Raw;
    SIZE_T Size;
    ULONG Tag;
    ULONG Magic;
    BOOLEAN Paged;
};
static_assert(sizeof(PoolHeader) == 32);

struct InjectedFailure {
    BOOLEAN Active;
    ULONG Tag;
    ULONG Skip;
    ULONG Count;
};

struct FreeObserver {
    ULONG Tag;
    HYL_POOL_FREE_OBSERVER* Observer;
    void* Context;
};

#define ACCOUNTING_STRIPES 16

// A share of the accounting: each thread counts into one of its own choosing, so threads that
// allocate at once do not wait on each other; a tag's usage is the sum over the stripes.
struct alignas(64) Stripe {
    std::mutex Lock;
    std::unordered_map<ULONG, HYL_POOL_TAG_USAGE> Tags;
};

// Armed and Observing mirror Failure.Active and Frees.Observer, so that allocations and frees
// take the lock for them only while a test has one set.
struct Accounting {
    std::mutex Lock;
    Stripe Stripes[ACCOUNTING_STRIPES];
    InjectedFailure Failure;
    FreeObserver Frees;
    std::atomic<bool> Armed;
    std::atomic<bool> Observing;
};

Accounting& TheAccounting()
{
    static auto* accounting = new Accounting;
    return *accounting;
}

// The calling thread's stripe, its counts under its lock.
template <typename Count> void CountInStripe(ULONG Tag, Count Counts)
{
    static std::atomic<unsigned> next;
    thread_local unsigned mine = next.fetch_add(1, std::memory_order_relaxed) % ACCOUNTING_STRIPES;
    Stripe& stripe = TheAccounting().Stripes[mine];
    std::lock_guard guard(stripe.Lock);
    Counts(stripe.Tags[Tag]);
}

FreeObserver ObserverOf(ULONG Tag)
{
    Accounting& a = TheAccounting();
    if (!a.Observing.load(std::memory_order_acquire)) {
        return FreeObserver{};
    }
    std::lock_guard guard(a.Lock);
    return a.Frees.Tag == Tag ? a.Frees : FreeObserver{};
}

// The blocks whose release is watched (HylWatchRelease), in shares by address; each share's Count
// mirrors its map's size, so that a release looks it up only while a watch is set in its share, and
// the releases of all other blocks take no lock however many blocks are watched.
#define WATCH_SHARE_BITS 6
struct alignas(64) ReleaseWatches {
    std::mutex Lock;
    std::unordered_map<const void*, std::pair<HYL_RELEASE_WATCH*, void*>> Blocks;
    std::atomic<size_t> Count;
};

ReleaseWatches& TheWatches(const void* Block)
{
    static auto* watches = new ReleaseWatches[1 << WATCH_SHARE_BITS];
    return watches[HylShareOf(Block, WATCH_SHARE_BITS)];
}

PoolHeader* HeaderOf(PVOID P) { return (PoolHeader*)((PUCHAR)P - sizeof(PoolHeader)); }

PVOID Allocate(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag, bool Zero, const char* Routine)
{
    ULONG base = PoolType & ~(POOL_NX_ALLOCATION | NonPagedPoolCacheAligned);
    if ((base != NonPagedPool && base != PagedPool) || (PoolType & ~(POOL_NX_ALLOCATION | 5)) != 0) {
        KiNotImplemented(Routine, "this pool type");
        return nullptr;
    }
    bool paged = base == PagedPool;
    if (paged) {
        KI_ASSERT_IRQL_AT_MOST(APC_LEVEL);
    } else {
        KI_ASSERT_IRQL_AT_MOST(DISPATCH_LEVEL);
    }
    if (KiPoolFailureInjected(Tag)) {
        return nullptr;
    }
    SIZE_T align = (PoolType & NonPagedPoolCacheAligned) ? 64 : 16;
    SIZE_T offset = std::max(align, sizeof(PoolHeader));
    void* raw = nullptr;
    if (NumberOfBytes > MAXSIZE_T - offset || posix_memalign(&raw, align, offset + NumberOfBytes) != 0) {
        KiPoolCountFailure(Tag);
        return nullptr;
    }
    PUCHAR block = (PUCHAR)raw + offset;
    PoolHeader* header = HeaderOf(block);
    *header = PoolHeader{raw, NumberOfBytes, Tag, PoolMagic, paged};
    if (Zero) {
        std::memset(block, 0, NumberOfBytes);
    }
    KiPoolCharge(Tag, NumberOfBytes);
    return block;
}

void Free(PVOID P, const ULONG* Tag, const char* Routine)
{
    if (P == nullptr) {
        HylBugCheck("BAD_POOL_CALLER", 0xC2, "%s of a NULL block", Routine);
    }
    PoolHeader* header = HeaderOf(P);
    if (header->Magic != PoolMagic) {
        HylBugCheck("BAD_POOL_CALLER", 0xC2, "%s of %p, which is no pool block or was freed already", Routine, P);
    }
    if (Tag != nullptr && header->Tag != *Tag) {
        HylBugCheck("BAD_POOL_CALLER", 0xC2, "%s of %p with tag 0x%08X, allocated with tag 0x%08X", Routine, P,
            *Tag, header->Tag);
    }
    if (header->Paged) {
        KI_ASSERT_IRQL_AT_MOST(APC_LEVEL);
    } else {
        KI_ASSERT_IRQL_AT_MOST(DISPATCH_LEVEL);
    }
    KiBlockReleased(P);
    FreeObserver observer = ObserverOf(header->Tag);
    if (observer.Observer != nullptr) {
        observer.Observer(P, header->Size, observer.Context);
    }
    header->Magic = 0;
    KiPoolCredit(header->Tag, header->Size);
    std::free(header->Raw);
}

// Consumes one allocation of the injected failure when it matches.
bool FailureMatches(InjectedFailure& f, ULONG Tag)
{
    if (!f.Active || (f.Tag != 0 && f.Tag != Tag)) {
        return false;
    }
    if (f.Skip > 0) {
        --f.Skip;
        return false;
    }
    if (f.Count == 0) {
        f.Active = FALSE;
        return false;
    }
    if (f.Count != MAXULONG) {
        --f.Count;
    }
    return true;
}

} // namespace

BOOLEAN KiPoolFailureInjected(ULONG Tag)
{
    Accounting& a = TheAccounting();
    if (!a.Armed.load(std::memory_order_acquire)) {
        return FALSE;
    }
    bool matches;
    {
        std::lock_guard guard(a.Lock);
        matches = FailureMatches(a.Failure, Tag);
        a.Armed.store(a.Failure.Active, std::memory_order_release);
    }
    if (matches) {
        KiPoolCountFailure(Tag);
    }
    return matches;
}

void KiPoolCharge(ULONG Tag, SIZE_T Bytes)
{
    CountInStripe(Tag, [Bytes](HYL_POOL_TAG_USAGE& Usage) {
        ++Usage.Allocations;
        ++Usage.BlocksInUse;
        Usage.BytesInUse += Bytes;
    });
}

void KiPoolCredit(ULONG Tag, SIZE_T Bytes)
{
    CountInStripe(Tag, [Bytes](HYL_POOL_TAG_USAGE& Usage) {
        ++Usage.Frees;
        --Usage.BlocksInUse; // a stripe may go below zero where blocks are freed by other threads than made them
        Usage.BytesInUse -= Bytes;
    });
}

void KiPoolCountFailure(ULONG Tag)
{
    CountInStripe(Tag, [](HYL_POOL_TAG_USAGE& Usage) { ++Usage.Failures; });
}

void KiBlockReleased(const void* Block)
{
    ReleaseWatches& w = TheWatches(Block);
    if (w.Count.load(std::memory_order_acquire) == 0) {
        return;
    }
    std::pair<HYL_RELEASE_WATCH*, void*> watch{};
    {
        std::lock_guard guard(w.Lock);
        auto found = w.Blocks.find(Block);
        if (found == w.Blocks.end()) {
            return;
        }
        watch = found->second;
        w.Blocks.erase(found);
        w.Count.store(w.Blocks.size(), std::memory_order_release);
    }
    watch.first(Block, watch.second);
}

HYL_PLATFORM_API void HylWatchRelease(const void* Block, HYL_RELEASE_WATCH* Watch, void* Context)
{
    ReleaseWatches& w = TheWatches(Block);
    std::lock_guard guard(w.Lock);
    w.Blocks[Block] = {Watch, Context};
    w.Count.store(w.Blocks.size(), std::memory_order_release);
}

HYL_PLATFORM_API void HylUnwatchRelease(const void* Block)
{
    ReleaseWatches& w = TheWatches(Block);
    std::lock_guard guard(w.Lock);
    w.Blocks.erase(Block);
    w.Count.store(w.Blocks.size(), std::memory_order_release);
}

// The sum over the stripes, all held at once so that the usage is that of one moment.
HYL_PLATFORM_API void HylPoolQueryTag(ULONG Tag, HYL_POOL_TAG_USAGE* Usage)
{
    Accounting& a = TheAccounting();
    std::unique_lock<std::mutex> held[ACCOUNTING_STRIPES];
    for (int i = 0; i < ACCOUNTING_STRIPES; ++i) {
        held[i] = std::unique_lock(a.Stripes[i].Lock);
    }
    *Usage = {};
    for (Stripe& stripe : a.Stripes) {
        auto found = stripe.Tags.find(Tag);
        if (found != stripe.Tags.end()) {
            Usage->Allocations += found->second.Allocations;
            Usage->Frees += found->second.Frees;
            Usage->Failures += found->second.Failures;
            Usage->BlocksInUse += found->second.BlocksInUse;
            Usage->BytesInUse += found->second.BytesInUse;
        }
    }
}

HYL_PLATFORM_API void HylPoolInjectFailure(ULONG Tag, ULONG Skip, ULONG Count)
{
    Accounting& a = TheAccounting();
    std::lock_guard guard(a.Lock);
    a.Failure = InjectedFailure{TRUE, Tag, Skip, Count};
    a.Armed.store(true, std::memory_order_release);
}

HYL_PLATFORM_API void HylPoolClearFailure(void)
{
    Accounting& a = TheAccounting();
    std::lock_guard guard(a.Lock);
    a.Failure = InjectedFailure{};
    a.Armed.store(false, std::memory_order_release);
}

HYL_PLATFORM_API void HylPoolObserveFrees(ULONG Tag, HYL_POOL_FREE_OBSERVER* Observer, void* Context)
{
    Accounting& a = TheAccounting();
    std::lock_guard guard(a.Lock);
    a.Frees = FreeObserver{Tag, Observer, Context};
    a.Observing.store(Observer != nullptr, std::memory_order_release);
}

// Uninitialised block of the pool type, 16-byte aligned (64 for the cache-aligned types).
HYL_PLATFORM_API PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    return Allocate(PoolType, NumberOfBytes, Tag, false, __func__);
}

HYL_PLATFORM_API PVOID ExAllocatePoolZero(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag)
{
    return Allocate(PoolType, NumberOfBytes, Tag, true, __func__);
}

// Zeroed unless POOL_FLAG_UNINITIALIZED; exactly one of the paged/non-paged flags is required.
HYL_PLATFORM_API PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag)
{
    constexpr POOL_FLAGS kinds = POOL_FLAG_NON_PAGED | POOL_FLAG_NON_PAGED_EXECUTE | POOL_FLAG_PAGED;
    constexpr POOL_FLAGS known = kinds | POOL_FLAG_UNINITIALIZED | POOL_FLAG_CACHE_ALIGNED;
    if (Flags & (POOL_FLAG_USE_QUOTA | POOL_FLAG_SESSION | POOL_FLAG_RAISE_ON_FAILURE)) {
        KiNotImplemented(__func__, "quota, session or raising pool");
        return nullptr;
    }
    POOL_FLAGS kind = Flags & kinds;
    if ((Flags & ~known) != 0 || (kind != POOL_FLAG_NON_PAGED && kind != POOL_FLAG_NON_PAGED_EXECUTE &&
                                  kind != POOL_FLAG_PAGED)) {
        return nullptr;
    }
    ULONG type = kind == POOL_FLAG_PAGED ? PagedPool : kind == POOL_FLAG_NON_PAGED ? NonPagedPoolNx : NonPagedPool;
    if (Flags & POOL_FLAG_CACHE_ALIGNED) {
        type |= NonPagedPoolCacheAligned;
    }
    return Allocate((POOL_TYPE)type, NumberOfBytes, Tag, !(Flags & POOL_FLAG_UNINITIALIZED), __func__);
}

// Frees a pool block; a wrong tag, a NULL or foreign pointer or a second free stops the machine.
HYL_PLATFORM_API void ExFreePoolWithTag(PVOID P, ULONG Tag) { Free(P, &Tag, __func__); }

HYL_PLATFORM_API void ExFreePool(PVOID P) { Free(P, nullptr, __func__); }
