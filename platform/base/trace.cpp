// Software trace messages: recorded in the process, counted by message GUID and number.
#include <hyl/trace.h>

#include <winreg.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <utility>

namespace {

// Bounds the kept records only; the counts go on growing after old records are dropped.
constexpr size_t KeptRecords = 65536;

// Orders keys by the GUID's bytes, then by number. The map needs just a consistent order, so it
// does not matter that this differs from the GUID's numeric order.
struct GuidLess {
    bool operator()(const std::pair<GUID, USHORT>& a, const std::pair<GUID, USHORT>& b) const
    {
        int order = std::memcmp(&a.first, &b.first, sizeof(GUID));
        return order != 0 ? order < 0 : a.second < b.second;
    }
};

// Lock guards both containers, so a message's count and its record change together.
struct TraceLog {
    std::mutex Lock;
    std::map<std::pair<GUID, USHORT>, ULONG64, GuidLess> Counts;
    std::deque<HylTraceRecord> Records;
};

TraceLog& Log()
{
    static TraceLog* log = new TraceLog; // outlives every image that traces at exit
    return *log;
}

// The trace session's Start value, read through the registry when the process has it and
// the machine folder is set; the run-time library sits below the registry and never loads it.
bool RegistrySwitchOn()
{
    if (std::getenv("HYL_ROOT") == NULL) {
        return false;
    }
    // decltype takes the signatures from winreg.h without creating a link reference. A process
    // that lacks one of the three functions counts as switched off.
    auto open = (decltype(&RegOpenKeyExW))dlsym(RTLD_DEFAULT, "RegOpenKeyExW");
    auto query = (decltype(&RegQueryValueExW))dlsym(RTLD_DEFAULT, "RegQueryValueExW");
    auto close = (decltype(&RegCloseKey))dlsym(RTLD_DEFAULT, "RegCloseKey");
    if (open == NULL || query == NULL || close == NULL) {
        return false;
    }
    HKEY key;
    if (open(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\WMI\\Autologger\\HylTrace", 0, KEY_READ,
            &key) != ERROR_SUCCESS) {
        return false;
    }
    DWORD type = 0;
    DWORD start = 0;
    DWORD size = sizeof(start);
    LSTATUS status = query(key, u"Start", NULL, &type, (LPBYTE)&start, &size);
    // The key is closed before the result is judged, so a failed query does not leak it.
    close(key);
    return status == ERROR_SUCCESS && type == REG_DWORD && start != 0;
}

// A set variable decides alone: empty or exactly "0" is off, anything else is on, even "00". The
// registry is asked only when it is unset.
bool TracingOn()
{
    const char* setting = std::getenv("HYL_TRACE");
    if (setting != NULL) {
        return std::strcmp(setting, "0") != 0 && setting[0] != 0;
    }
    return RegistrySwitchOn();
}

} // namespace

HYL_PLATFORM_API VOID TraceProviderStart(PTRACE_PROVIDER Provider)
{
    // The switches are read here alone, so a later change waits for the next start. Relaxed order
    // is enough for a flag that publishes no other data.
    __atomic_store_n(&Provider->Enabled, TracingOn() ? 1 : 0, __ATOMIC_RELAXED);
}

HYL_PLATFORM_API VOID TraceProviderStop(PTRACE_PROVIDER Provider)
{
    __atomic_store_n(&Provider->Enabled, 0, __ATOMIC_RELAXED);
}

HYL_PLATFORM_API VOID TraceMessageRecord(LPCGUID MessageGuid, USHORT MessageNumber,
    const TRACE_MESSAGE_ARGUMENT* Arguments, ULONG ArgumentCount)
{
    // The record is built before the lock is taken, which keeps the copying out of the locked
    // section. It owns its bytes, so the caller's arguments need not outlive the call.
    HylTraceRecord record{*MessageGuid, MessageNumber, {}};
    for (ULONG i = 0; i < ArgumentCount; i++) {
        const UCHAR* data = (const UCHAR*)Arguments[i].Data;
        // A null Data gives an empty argument, whatever its Length says.
        record.Arguments.emplace_back(data, data + (data ? Arguments[i].Length : 0));
    }
    TraceLog& log = Log();
    std::lock_guard<std::mutex> guard(log.Lock);
    log.Counts[{*MessageGuid, MessageNumber}]++;
    // At the limit the oldest record makes room for the new one.
    if (log.Records.size() == KeptRecords) {
        log.Records.pop_front();
    }
    log.Records.push_back(std::move(record));
}

HYL_PLATFORM_API ULONG64 HylTraceCount(LPCGUID MessageGuid, ULONG MessageNumber)
{
    TraceLog& log = Log();
    std::lock_guard<std::mutex> guard(log.Lock);
    ULONG64 count = 0;
    for (const auto& [key, n] : log.Counts) {
        // Counts are kept per number, so the wildcard sums all entries of the GUID.
        if (IsEqualGUID(key.first, *MessageGuid) && (MessageNumber == HYL_TRACE_ANY_NUMBER || key.second == MessageNumber)) {
            count += n;
        }
    }
    return count;
}

std::vector<HylTraceRecord> HylTraceRecords()
{
    TraceLog& log = Log();
    std::lock_guard<std::mutex> guard(log.Lock);
    // The caller gets a copy, which it can read without the lock while tracing goes on.
    return std::vector<HylTraceRecord>(log.Records.begin(), log.Records.end());
}

// Empties the log but leaves providers enabled, so their next message is counted from 1.
HYL_PLATFORM_API VOID HylTraceClear(void)
{
    TraceLog& log = Log();
    std::lock_guard<std::mutex> guard(log.Lock);
    log.Counts.clear();
    log.Records.clear();
}
