// The library's software trace provider; each driver image carrying the library has its own.
#pragma once

#include <evntrace_hyl.h>

DEFINE_TRACE_PROVIDER(AcceleratorTraceProvider, 0x994f99ee, 0x59aa, 0x4373, 0xb3, 0x85, 0x8a, 0xec, 0x80, 0x22, 0xc6, 0x33);
