// The software trace messages recorded in this process, for tests: counts by message GUID
// and number, and the latest messages with their argument bytes.
#pragma once

#include <evntrace_hyl.h>

#include <vector>

#define HYL_TRACE_ANY_NUMBER MAXULONG

struct HylTraceRecord {
    GUID MessageGuid;
    USHORT MessageNumber;
    std::vector<std::vector<UCHAR>> Arguments;
};

// Messages recorded with this GUID and number (HYL_TRACE_ANY_NUMBER: any number).
HYL_PLATFORM_API ULONG64 HylTraceCount(LPCGUID MessageGuid, ULONG MessageNumber);
// The latest messages, oldest first; at most the last 65536 are kept.
std::vector<HylTraceRecord> HylTraceRecords();
HYL_PLATFORM_API VOID HylTraceClear(void);
