// Performance Data Helper: queries over the processor-time counters of the machine.
#pragma once

#include <winnt.h>

typedef LONG PDH_STATUS;
typedef HANDLE PDH_HQUERY;
typedef HANDLE PDH_HCOUNTER;

#define PDH_CSTATUS_VALID_DATA 0x00000000L
#define PDH_CSTATUS_NEW_DATA 0x00000001L
#define PDH_CSTATUS_NO_INSTANCE ((PDH_STATUS)0x800007D1L)
#define PDH_NO_DATA ((PDH_STATUS)0x800007D5L)
#define PDH_CSTATUS_NO_OBJECT ((PDH_STATUS)0xC0000BB8L)
#define PDH_CSTATUS_NO_COUNTER ((PDH_STATUS)0xC0000BB9L)
#define PDH_CSTATUS_INVALID_DATA ((PDH_STATUS)0xC0000BBAL)
#define PDH_INVALID_HANDLE ((PDH_STATUS)0xC0000BBCL)
#define PDH_INVALID_ARGUMENT ((PDH_STATUS)0xC0000BBDL)
#define PDH_CSTATUS_BAD_COUNTERNAME ((PDH_STATUS)0xC0000BC0L)
#define PDH_INVALID_DATA ((PDH_STATUS)0xC0000BC6L)

#define PDH_FMT_LONG 0x00000100
#define PDH_FMT_DOUBLE 0x00000200

typedef struct _PDH_FMT_COUNTERVALUE {
    DWORD CStatus;
    union {
        LONG longValue;
        double doubleValue;
        LONGLONG largeValue;
        LPCSTR AnsiStringValue;
        LPCWSTR WideStringValue;
    };
} PDH_FMT_COUNTERVALUE, *PPDH_FMT_COUNTERVALUE;
static_assert(sizeof(PDH_FMT_COUNTERVALUE) == 16 && offsetof(PDH_FMT_COUNTERVALUE, longValue) == 8);

// A query on the live machine only (no log file: PDH_INVALID_ARGUMENT).
HYL_PLATFORM_API PDH_STATUS PdhOpenQueryA(LPCSTR szDataSource, DWORD_PTR dwUserData, PDH_HQUERY* phQuery);
// Counters of the object Processor only: "\Processor(N)\% Processor Time" or "(_Total)";
// another object PDH_CSTATUS_NO_OBJECT, another counter PDH_CSTATUS_NO_COUNTER, a processor the
// machine lacks PDH_CSTATUS_NO_INSTANCE, a malformed path PDH_CSTATUS_BAD_COUNTERNAME.
HYL_PLATFORM_API PDH_STATUS PdhAddCounterA(PDH_HQUERY hQuery, LPCSTR szFullCounterPath, DWORD_PTR dwUserData,
    PDH_HCOUNTER* phCounter);
// Takes a sample of every counter of the query.
HYL_PLATFORM_API PDH_STATUS PdhCollectQueryData(PDH_HQUERY hQuery);
// The processor's busy share between the last two samples, in percent (truncated for
// PDH_FMT_LONG); PDH_INVALID_DATA with the status PDH_CSTATUS_INVALID_DATA before two samples.
HYL_PLATFORM_API PDH_STATUS PdhGetFormattedCounterValue(PDH_HCOUNTER hCounter, DWORD dwFormat, LPDWORD lpdwType,
    PPDH_FMT_COUNTERVALUE pValue);
// Closes the query and its counters.
HYL_PLATFORM_API PDH_STATUS PdhCloseQuery(PDH_HQUERY hQuery);
