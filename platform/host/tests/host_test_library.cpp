/*
 * Counts calls atomically in one file-local variable.
 */
#include "host_test_library.h"

namespace {
LONG Loads = 0;
}

// The first call returns 1.
LONG HostTestLibraryLoad() { return InterlockedIncrement(&Loads); }
