// Kernel primitives: pool, lookaside lists, IRQL, locks, events, threads, time.
#pragma once

#include <winnt.h>
