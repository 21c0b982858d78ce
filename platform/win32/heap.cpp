// The process heap over the C library's allocator; each block carries its size so that
// HeapReAlloc can zero what it adds and HeapFree can refuse what the heap never gave out.
#include "private.h"

#include <hyl/heap.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <sys/mman.h>

namespace {

constexpr ULONG64 BlockMagic = 0x4B4C4250'48594C48; // "HLYHPBLK"

// 16 bytes, so blocks keep the allocator's 16-byte alignment.
struct BlockHeader {
    SIZE_T Size;
    ULONG64 Magic;
};
static_assert(sizeof(BlockHeader) == 16);

char ProcessHeapToken;
std::atomic<LONG64> LiveBlocks;

Win32InjectedFailure Failure;

constexpr DWORD KnownFlags = HEAP_NO_SERIALIZE | HEAP_ZERO_MEMORY | HEAP_REALLOC_IN_PLACE_ONLY;

bool Usable(const char* Function, HANDLE hHeap, DWORD dwFlags)
{
    if (hHeap != &ProcessHeapToken) {
        Win32NotSupported(Function, "a heap other than the process heap");
        return false;
    }
    if (dwFlags & ~KnownFlags) {
        Win32NotSupported(Function, "HEAP_GENERATE_EXCEPTIONS or another flag");
        return false;
    }
    return true;
}

BlockHeader* HeaderOf(const char* Function, LPCVOID lpMem)
{
    BlockHeader* header = (BlockHeader*)lpMem - 1;
    if (header->Magic != BlockMagic) {
        Win32Fault(Function, "the block was not allocated from the process heap, or was freed");
    }
    return header;
}

// A block of many megabytes (input files, destinations of a compression tool) is given large
// pages before its first touch: with small ones every 4 KiB of it costs a page fault as it is
// first written, and each access a walk of deeper page tables. Only whole large pages inside
// the block are asked.
void AskLargePages(void* Block, SIZE_T Length)
{
    const uintptr_t large = 2 << 20;
    if (Length < large) {
        return;
    }
    uintptr_t start = ((uintptr_t)Block + large - 1) & ~(large - 1);
    uintptr_t end = ((uintptr_t)Block + Length) & ~(large - 1);
    if (end > start) {
        madvise((void*)start, end - start, MADV_HUGEPAGE);
    }
}

} // namespace

HYL_PLATFORM_API HANDLE GetProcessHeap(void) { return &ProcessHeapToken; }

// NULL when memory is exhausted; HEAP_ZERO_MEMORY zeroes the block.
HYL_PLATFORM_API LPVOID HeapAlloc(HANDLE hHeap, DWORD dwFlags, SIZE_T dwBytes)
{
    if (!Usable("HeapAlloc", hHeap, dwFlags)
        || dwBytes > MAXSIZE_T - sizeof(BlockHeader) || Failure.Now()) {
        return NULL;
    }
    SIZE_T total = sizeof(BlockHeader) + dwBytes;
    BlockHeader* header = (BlockHeader*)((dwFlags & HEAP_ZERO_MEMORY) ? std::calloc(1, total) : std::malloc(total));
    if (header == NULL) {
        return NULL;
    }
    AskLargePages(header, total);
    header->Size = dwBytes;
    header->Magic = BlockMagic;
    ++LiveBlocks;
    return header + 1;
}

// Grows or shrinks a block, moving it unless HEAP_REALLOC_IN_PLACE_ONLY; bytes added are
// zeroed with HEAP_ZERO_MEMORY. NULL, the block unchanged, on failure.
HYL_PLATFORM_API LPVOID HeapReAlloc(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem, SIZE_T dwBytes)
{
    if (!Usable("HeapReAlloc", hHeap, dwFlags) || lpMem == NULL || dwBytes > MAXSIZE_T - sizeof(BlockHeader)) {
        return NULL;
    }
    BlockHeader* header = HeaderOf("HeapReAlloc", lpMem);
    SIZE_T old = header->Size;
    if (dwFlags & HEAP_REALLOC_IN_PLACE_ONLY) {
        if (dwBytes > old) {
            return NULL;
        }
        header->Size = dwBytes;
        return lpMem;
    }
    BlockHeader* moved = (BlockHeader*)std::realloc(header, sizeof(BlockHeader) + dwBytes);
    if (moved == NULL) {
        return NULL;
    }
    moved->Size = dwBytes;
    if ((dwFlags & HEAP_ZERO_MEMORY) && dwBytes > old) {
        std::memset((PUCHAR)(moved + 1) + old, 0, dwBytes - old);
    }
    return moved + 1;
}

// Frees a block of the process heap; NULL is accepted. Any other pointer ends the process,
// as heap corruption does.
HYL_PLATFORM_API BOOL HeapFree(HANDLE hHeap, DWORD dwFlags, LPVOID lpMem)
{
    if (!Usable("HeapFree", hHeap, dwFlags)) {
        return FALSE;
    }
    if (lpMem == NULL) {
        return TRUE;
    }
    BlockHeader* header = HeaderOf("HeapFree", lpMem);
    header->Magic = 0;
    std::free(header);
    --LiveBlocks;
    return TRUE;
}

HYL_PLATFORM_API SIZE_T HeapSize(HANDLE hHeap, DWORD dwFlags, LPCVOID lpMem)
{
    if (!Usable("HeapSize", hHeap, dwFlags) || lpMem == NULL) {
        return (SIZE_T)-1;
    }
    return HeaderOf("HeapSize", lpMem)->Size;
}

HYL_PLATFORM_API HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes)
{
    if ((uFlags & ~(UINT)LMEM_ZEROINIT) != 0) {
        Win32NotSupported("LocalAlloc", "a movable or discardable block");
        SetLastError(ERROR_INVALID_PARAMETER);
        return NULL;
    }
    HLOCAL block = HeapAlloc(GetProcessHeap(), (uFlags & LMEM_ZEROINIT) ? HEAP_ZERO_MEMORY : 0, uBytes);
    if (block == NULL) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    }
    return block;
}

HYL_PLATFORM_API HLOCAL LocalFree(HLOCAL hMem)
{
    HeapFree(GetProcessHeap(), 0, hMem);
    return NULL;
}

HYL_PLATFORM_API void HylHeapInjectFailure(ULONG Skip, ULONG Count)
{
    Failure.Arm(Skip, Count);
}

HYL_PLATFORM_API void HylHeapClearFailure(void)
{
    Failure.Clear();
}

HYL_PLATFORM_API LONG64 HylHeapLiveBlocks(void)
{
    return LiveBlocks.load();
}
