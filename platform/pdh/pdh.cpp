// Performance Data Helper over the host's per-processor times (/proc/stat): a processor's busy
// share is the time it spent outside idle and I/O wait between two samples.
#include <pdh.h>
#include <windows.h>

#include <hyl/win32_handle.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Running totals in clock ticks; only the difference between two samples says anything about load.
struct Sample {
    ULONGLONG Busy;
    ULONGLONG Total;
};

// Head must stay first, because the handle calls and DestroyCounter cast between a pointer to it
// and one to the whole counter. A counter has two owners, its handle and its query's list, each
// with one reference.
struct Counter {
    HylWin32Object Head;
    int Processor; // -1: all of them
    HANDLE Handle;
    std::mutex Lock; // guards the samples
    // A value needs two samples: after the first, Previous still holds only zeros.
    int Samples = 0;
    Sample Previous = {};
    Sample Last = {};
};

struct Query {
    HylWin32Object Head;
    // Guards Counters. Collecting takes this lock first and then each counter's; code that needs
    // both must keep that order.
    std::mutex Lock;
    std::vector<Counter*> Counters;
};

void DestroyQuery(HylWin32Object* Object) { delete reinterpret_cast<Query*>(Object); }
void DestroyCounter(HylWin32Object* Object) { delete reinterpret_cast<Counter*>(Object); }

const HylWin32ObjectType QueryType = {"PdhQuery", DestroyQuery, false};
const HylWin32ObjectType CounterType = {"PdhCounter", DestroyCounter, false};

// The times of the "cpuN" line (N < 0: the "cpu" line of all processors), in clock ticks.
bool ReadProcessorTimes(int Processor, Sample* Times)
{
    std::ifstream stat("/proc/stat");
    std::string wanted = Processor < 0 ? "cpu" : "cpu" + std::to_string(Processor);
    std::string line;
    while (std::getline(stat, line)) {
        std::istringstream fields(line);
        std::string name;
        fields >> name;
        // The whole first word has to match, so "cpu" does not stop at "cpu0", nor "cpu1" at
        // "cpu10".
        if (name != wanted) {
            continue;
        }
        ULONGLONG value, total = 0, idle = 0;
        // Only the first eight fields count; the guest times after them are already part of the
        // user and nice times. For "cpu0 100 0 50 800 50 0 0 0" the total is 1000 and idle 850, so
        // Busy becomes 150.
        for (int i = 0; i < 8 && fields >> value; i++) {
            total += value;
            if (i == 3 || i == 4) { // idle, iowait
                idle += value;
            }
        }
        *Times = {total - idle, total};
        return true;
    }
    return false;
}

// The processor named by "\Processor(N)\% Processor Time", -1 for _Total.
PDH_STATUS ParseProcessorPath(const char* Path, int* Processor)
{
    // The path is matched in parts and case-sensitively, and each part has its own error:
    // "\Memory\X" has no such object, "\Processor(0)\X" no such counter, and a path without a
    // second backslash is malformed.
    const char object[] = "\\Processor(";
    const char counter[] = ")\\% Processor Time";
    if (Path[0] != '\\' || std::strchr(Path + 1, '\\') == nullptr) {
        return PDH_CSTATUS_BAD_COUNTERNAME;
    }
    if (std::strncmp(Path, object, sizeof(object) - 1) != 0) {
        return PDH_CSTATUS_NO_OBJECT;
    }
    const char* instance = Path + sizeof(object) - 1;
    const char* end = std::strchr(instance, ')');
    if (end == nullptr) {
        return PDH_CSTATUS_BAD_COUNTERNAME;
    }
    // end points at the closing parenthesis, which is why the expected text starts with one.
    if (std::strcmp(end, counter) != 0) {
        return PDH_CSTATUS_NO_COUNTER;
    }
    std::string name(instance, end);
    if (name == "_Total") {
        *Processor = -1;
        return ERROR_SUCCESS;
    }
    // At most four digits, all decimal, so std::stoi below can neither throw nor overflow.
    if (name.empty() || name.size() > 4 || name.find_first_not_of("0123456789") != std::string::npos) {
        return PDH_CSTATUS_NO_INSTANCE;
    }
    // The times are thrown away; the read only shows whether the host lists that processor.
    Sample probe;
    *Processor = std::stoi(name);
    return ReadProcessorTimes(*Processor, &probe) ? ERROR_SUCCESS : PDH_CSTATUS_NO_INSTANCE;
}

} // namespace

HYL_PLATFORM_API PDH_STATUS PdhOpenQueryA(LPCSTR szDataSource, DWORD_PTR dwUserData, PDH_HQUERY* phQuery)
{
    if (szDataSource != nullptr || phQuery == nullptr) {
        return PDH_INVALID_ARGUMENT;
    }
    auto* query = new Query;
    HylWin32ObjectInitialize(&query->Head, &QueryType, false, false);
    *phQuery = HylWin32HandleCreate(&query->Head);
    if (*phQuery == nullptr) {
        // Drops the reference from initialization, which destroys the query. On success that
        // reference stays with the handle.
        HylWin32ObjectRelease(&query->Head);
        return PDH_INVALID_HANDLE;
    }
    return ERROR_SUCCESS;
}

HYL_PLATFORM_API PDH_STATUS PdhAddCounterA(PDH_HQUERY hQuery, LPCSTR szFullCounterPath, DWORD_PTR dwUserData,
    PDH_HCOUNTER* phCounter)
{
    if (szFullCounterPath == nullptr || phCounter == nullptr) {
        return PDH_INVALID_ARGUMENT;
    }
    // This reference keeps the query alive until the release at the end, so every path past this
    // point must reach it.
    auto* query = reinterpret_cast<Query*>(HylWin32HandleReference(hQuery, &QueryType));
    if (query == nullptr) {
        return PDH_INVALID_HANDLE;
    }
    int processor = 0;
    PDH_STATUS status = ParseProcessorPath(szFullCounterPath, &processor);
    if (status == ERROR_SUCCESS) {
        auto* counter = new Counter;
        HylWin32ObjectInitialize(&counter->Head, &CounterType, false, false);
        counter->Processor = processor;
        HylWin32ObjectReference(&counter->Head); // the query's
        counter->Handle = HylWin32HandleCreate(&counter->Head);
        if (counter->Handle == nullptr) {
            // One release for the query's reference and one for the handle's, as neither owner
            // came to be.
            HylWin32ObjectRelease(&counter->Head);
            HylWin32ObjectRelease(&counter->Head);
            status = PDH_INVALID_HANDLE;
        } else {
            std::lock_guard lock(query->Lock);
            query->Counters.push_back(counter);
            *phCounter = counter->Handle;
        }
    }
    HylWin32ObjectRelease(&query->Head);
    return status;
}

HYL_PLATFORM_API PDH_STATUS PdhCollectQueryData(PDH_HQUERY hQuery)
{
    auto* query = reinterpret_cast<Query*>(HylWin32HandleReference(hQuery, &QueryType));
    if (query == nullptr) {
        return PDH_INVALID_HANDLE;
    }
    PDH_STATUS status = ERROR_SUCCESS;
    {
        std::lock_guard lock(query->Lock);
        // The loop below then has nothing to do, and the caller is told there is no data.
        if (query->Counters.empty()) {
            status = PDH_NO_DATA;
        }
        for (Counter* counter : query->Counters) {
            Sample now;
            // A processor whose line cannot be read keeps its earlier samples, and the other
            // counters are still collected.
            if (ReadProcessorTimes(counter->Processor, &now)) {
                std::lock_guard sampling(counter->Lock);
                counter->Previous = counter->Last;
                counter->Last = now;
                counter->Samples++;
            }
        }
    }
    HylWin32ObjectRelease(&query->Head);
    return status;
}

HYL_PLATFORM_API PDH_STATUS PdhGetFormattedCounterValue(PDH_HCOUNTER hCounter, DWORD dwFormat, LPDWORD lpdwType,
    PPDH_FMT_COUNTERVALUE pValue)
{
    // At least one of the two formats is required; when both are set, the long value is the one
    // filled in.
    if (pValue == nullptr || (dwFormat & (PDH_FMT_LONG | PDH_FMT_DOUBLE)) == 0) {
        return PDH_INVALID_ARGUMENT;
    }
    auto* counter = reinterpret_cast<Counter*>(HylWin32HandleReference(hCounter, &CounterType));
    if (counter == nullptr) {
        return PDH_INVALID_HANDLE;
    }
    std::memset(pValue, 0, sizeof(*pValue));
    PDH_STATUS status = ERROR_SUCCESS;
    std::unique_lock sampling(counter->Lock);
    if (counter->Samples < 2) {
        pValue->CStatus = (DWORD)PDH_CSTATUS_INVALID_DATA;
        status = PDH_INVALID_DATA;
    } else {
        ULONGLONG total = counter->Last.Total - counter->Previous.Total;
        ULONGLONG busy = counter->Last.Busy - counter->Previous.Busy;
        // From {Busy 150, Total 1000} to {210, 1200} the processor was busy for 60 of 200 ticks,
        // which is 30 percent. Two samples within the same tick give 0 instead of a division by
        // zero.
        double percent = total == 0 ? 0.0 : 100.0 * (double)busy / (double)total;
        pValue->CStatus = PDH_CSTATUS_VALID_DATA;
        if (dwFormat & PDH_FMT_LONG) {
            // The cast cuts the fraction off: 33.9 becomes 33.
            pValue->longValue = (LONG)percent;
        } else {
            pValue->doubleValue = percent;
        }
    }
    // Must come before the release below, which may drop the last reference and destroy the
    // counter together with this mutex.
    sampling.unlock();
    if (lpdwType != nullptr) {
        *lpdwType = 0;
    }
    HylWin32ObjectRelease(&counter->Head);
    return status;
}

HYL_PLATFORM_API PDH_STATUS PdhCloseQuery(PDH_HQUERY hQuery)
{
    auto* query = reinterpret_cast<Query*>(HylWin32HandleReference(hQuery, &QueryType));
    if (query == nullptr) {
        return PDH_INVALID_HANDLE;
    }
    {
        std::lock_guard lock(query->Lock);
        for (Counter* counter : query->Counters) {
            // Gives up both owners' references; a counter still in use by another call lives until
            // that call releases it.
            CloseHandle(counter->Handle);
            HylWin32ObjectRelease(&counter->Head);
        }
        // A call that still holds the query must not find pointers to released counters.
        query->Counters.clear();
    }
    // The block above has already let go of the query's lock, so the mutex is not held when the
    // query is destroyed. Closing the handle afterwards gives up the handle's own reference.
    HylWin32ObjectRelease(&query->Head);
    CloseHandle(hQuery);
    return ERROR_SUCCESS;
}
