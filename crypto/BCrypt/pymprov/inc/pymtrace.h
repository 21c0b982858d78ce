// The software trace provider that PYMProv and UPymProv share.
#pragma once

#include <evntrace_hyl.h>

DEFINE_TRACE_PROVIDER(PymTraceProvider, 0x4deedabc, 0x9bee, 0x49f4, 0x8e, 0x12, 0xd4, 0xf4, 0x3a, 0x22, 0x84, 0x17);
