// Test controls of the user-mode process heap: failure injection and the count of live blocks.
#pragma once

#include <winnt.h>

// After Skip more HeapAlloc calls succeed, the next Count fail (MAXULONG: all of them).
// Replaces the failure set before.
HYL_PLATFORM_API void HylHeapInjectFailure(ULONG Skip, ULONG Count);
HYL_PLATFORM_API void HylHeapClearFailure(void);
// Blocks of the process heap allocated and not yet freed, in this process.
HYL_PLATFORM_API LONG64 HylHeapLiveBlocks(void);
