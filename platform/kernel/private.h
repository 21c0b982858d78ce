// Shared inside the kernel primitives library only.
#pragma once

#include <hyl/kernel.h>

// Debug builds check the level a routine is called at.
#ifdef NDEBUG
#define KI_ASSERT_IRQL_AT_MOST(max) ((void)0)
#else
#define KI_ASSERT_IRQL_AT_MOST(max) HylAssertIrqlAtMost((max), __func__)
#endif

// The calling thread's identity for lock ownership checks; never zero.
PVOID KiCurrentThreadToken();
BOOLEAN KiInCriticalRegion();
