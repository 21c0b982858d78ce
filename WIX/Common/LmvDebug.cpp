/*
 * Writes one shared trace file whose lines carry module, process, thread, time and performance
 * counter. Configure checks the path, the level and the registry switch before it installs a file;
 * until one is installed, Print and Error return without writing. Error formats into its own
 * buffer and hands the result to Print, both under the instance's critical section. The trace
 * scopes and LmvSafeCopy report through gLmvDebug, so they too stay silent on an unconfigured log.
 */
#include "LmvDebug.h"

#include <algorithm>
#include <mutex>
#include <new>

CLmvDebug gLmvDebug;

namespace {

// Counted without the terminator: 243 characters are accepted, 244 are refused.
constexpr size_t LongestLogPath = 243;
constexpr int ConfigureBadPath = 31;
constexpr int ConfigureNoFile = 1006;

// Whether the machine's switch value "TRACE" under HKEY_LOCAL_MACHINE\SwitchKey is set.
bool IsTraceSwitchedOn(WCHAR const* SwitchKey)
{
    HKEY key = nullptr;
    if (SwitchKey == nullptr || RegOpenKeyExW(HKEY_LOCAL_MACHINE, SwitchKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return false;
    }
    DWORD type = REG_NONE;
    DWORD trace = 0;
    DWORD size = sizeof(trace);
    LONG status = RegQueryValueExW(key, u"TRACE", nullptr, &type, (LPBYTE)&trace, &size);
    RegCloseKey(key);
    // A value of another type, or one too large for four bytes, counts as off.
    return status == ERROR_SUCCESS && type == REG_DWORD && trace != 0;
}

} // namespace

CLmvDebug::CLmvDebug()
    : m_ModuleName(nullptr), m_LogFile(nullptr), m_Lock(&m_LockSection), m_bConfigured(false), m_LogLevel(0),
      m_MaximumSize(0), m_Line(), m_Message()
{
    InitializeCriticalSection(m_Lock);
}

CLmvDebug::~CLmvDebug()
{
    if (m_LogFile != nullptr) {
        fclose(m_LogFile);
    }
    delete[] m_ModuleName;
    DeleteCriticalSection(m_Lock);
}

// Returns 0 also when level 0 or the registry switch means that no file is opened, so 0 does not
// prove that lines will be written. The name and file are made ready before the lock is taken, and
// a failure there leaves the earlier configuration in use.
int CLmvDebug::Configure(WCHAR const* ModuleName, WCHAR const* LogPath, unsigned long Level, int Append,
    unsigned long MaximumSize, WCHAR const* SwitchKey)
{
    if (LogPath == nullptr || wcsnlen(LogPath, LongestLogPath + 1) > LongestLogPath) {
        return ConfigureBadPath;
    }
    // Level 0 silences the log but leaves its file open and IsConfigured unchanged.
    if (Level == 0) {
        m_LogLevel = 0;
        return 0;
    }
    if (!IsTraceSwitchedOn(SwitchKey)) {
        return 0;
    }
    WCHAR const* name = ModuleName != nullptr ? ModuleName : u"";
    size_t nameCharacters = wcslen(name) + 1;
    WCHAR* moduleName = new (std::nothrow) WCHAR[nameCharacters];
    if (moduleName == nullptr || LmvSafeCopy(LMV_FILE, __LINE__, moduleName, nameCharacters, name) != 0) {
        delete[] moduleName;
        return ConfigureNoFile;
    }
    // Only an Append of exactly 1 keeps existing lines; another value empties the file.
    FILE* logFile = _wfsopen(LogPath, Append == 1 ? u"a+" : u"w", _SH_DENYNO);
    if (logFile == nullptr) {
        delete[] moduleName;
        return ConfigureNoFile;
    }
    // A second configuration replaces the first one's name and file.
    EnterCriticalSection(m_Lock);
    if (m_LogFile != nullptr) {
        fclose(m_LogFile);
    }
    delete[] m_ModuleName;
    m_ModuleName = moduleName;
    m_LogFile = logFile;
    m_MaximumSize = MaximumSize;
    m_bConfigured = true;
    m_LogLevel = Level;
    LeaveCriticalSection(m_Lock);
    return 0;
}

// The caller must hold the lock and have an open file. A limit of 0 means no limit, and a failed
// seek counts as not full. The test comes before the write, so with a limit of 1000 a file of 999
// bytes still takes one whole line.
bool CLmvDebug::IsFull()
{
    if (m_MaximumSize == 0 || fseek(m_LogFile, 0, SEEK_END) != 0) {
        return false;
    }
    long length = ftell(m_LogFile);
    return length >= 0 && (unsigned long)length >= m_MaximumSize;
}

void CLmvDebug::PrintArguments(WCHAR const* Format, va_list Arguments)
{
    if (!IsWriting()) {
        return;
    }
    EnterCriticalSection(m_Lock);
    if (!IsFull()) {
        try {
            SYSTEMTIME now;
            GetLocalTime(&now);
            LARGE_INTEGER counter;
            QueryPerformanceCounter(&counter);
            int prefix = _snwprintf(m_Line, LineCharacters - 1, u"%s\tPID:%x\tTID:%x\t%02.2d:%02.2d:%02.2d.%03.3d\t(%I64X)\t",
                m_ModuleName, GetCurrentProcessId(), GetCurrentThreadId(), now.wHour, now.wMinute, now.wSecond,
                now.wMilliseconds, counter.QuadPart);
            if (prefix >= 0) {
                // With a prefix of 200, room is min(1023, 951) = 951. A longer message makes
                // _vsnwprintf return -1, so length is min(1151, 1150) = 1150, and the newline and
                // terminator take the last two places.
                size_t room = std::min(MessageCharacters - 1, LineCharacters - 1 - (size_t)prefix);
                int message = _vsnwprintf(m_Line + prefix, room, Format, Arguments);
                size_t length = std::min((size_t)prefix + (message < 0 ? room : (size_t)message), LineCharacters - 2);
                m_Line[length] = u'\n';
                m_Line[length + 1] = 0;
                // Passing the line through %s keeps percent signs in it from being read as
                // formats.
                fwprintf(m_LogFile, u"%s", m_Line);
                fflush(m_LogFile);
            }
        } catch (std::bad_alloc const&) {
            fwprintf(m_LogFile, u"%s", u"CLmvDebug::Error - EXCEPTION DURING DEBUG PRINT.\n");
            fflush(m_LogFile);
        }
    }
    LeaveCriticalSection(m_Lock);
}

void CLmvDebug::Print(WCHAR const* Format, ...)
{
    va_list arguments;
    va_start(arguments, Format);
    PrintArguments(Format, arguments);
    va_end(arguments);
}

void CLmvDebug::Error(WCHAR const* SourceFile, int Line, WCHAR const* Format, ...)
{
    if (m_LogLevel == 0 || m_LogFile == nullptr) {
        return;
    }
    // The lock protects m_Message until Print has copied it. Print enters the same critical
    // section again, which the owning thread may do.
    EnterCriticalSection(m_Lock);
    va_list arguments;
    va_start(arguments, Format);
    int length = _vsnwprintf(m_Message, MessageCharacters - 1, Format, arguments);
    va_end(arguments);
    m_Message[length < 0 ? MessageCharacters - 1 : (size_t)length] = 0;
    Print(u"%s (%d): %s", SourceFile, Line, m_Message);
    LeaveCriticalSection(m_Lock);
}

void CLmvDebug::PrintLastError(int Code)
{
    // Read first, before another call can replace the thread's error code.
    DWORD code = Code == 0 ? GetLastError() : (DWORD)Code;
    WCHAR* text = nullptr;
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER |
            FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0x0400, (LPWSTR)&text, 0, nullptr);
    if (length != 0 && text != nullptr) {
        Print(u"%s", text);
    }
    // FormatMessageW allocated the text; LocalFree accepts the null left by a failure.
    LocalFree(text);
}

CLmvTraceScope::CLmvTraceScope(CLmvString const& Name)
    : m_Name(Name), m_Kind(ResultKind::None), m_BoolResult(nullptr), m_IntResult(nullptr)
{
    gLmvDebug.Print(u"ENTRY:  %s", m_Name.c_str());
}

// Keeps the address, not the value: Result must not be null and must outlive the scope, so callers
// declare it before the tracer and assign it before they return.
CLmvTraceScope::CLmvTraceScope(CLmvString const& Name, bool* Result)
    : m_Name(Name), m_Kind(ResultKind::Boolean), m_BoolResult(Result), m_IntResult(nullptr)
{
    gLmvDebug.Print(u"ENTRY:  %s", m_Name.c_str());
}

CLmvTraceScope::CLmvTraceScope(CLmvString const& Name, int* Result)
    : m_Name(Name), m_Kind(ResultKind::Integer), m_BoolResult(nullptr), m_IntResult(Result)
{
    gLmvDebug.Print(u"ENTRY:  %s", m_Name.c_str());
}

CLmvTraceScope::~CLmvTraceScope()
{
    switch (m_Kind) {
    case ResultKind::Boolean:
        gLmvDebug.Print(u"EXIT:  %s, bReturn=%s", m_Name.c_str(), *m_BoolResult ? u"true" : u"false");
        break;
    case ResultKind::Integer:
        gLmvDebug.Print(u"EXIT:  %s, nReturn=%d", m_Name.c_str(), *m_IntResult);
        break;
    case ResultKind::None:
        gLmvDebug.Print(u"EXIT:  %s", m_Name.c_str());
        break;
    }
}

// Returning from here lets wcscpy_s go on to return its error number. It must not call
// LmvSafeCopy, which holds a non-recursive mutex while this runs.
void LmvSecureInvalidParameterHandler(WCHAR const*, WCHAR const*, WCHAR const*, unsigned int, uintptr_t)
{
    gLmvDebug.Print(u"LmvSecureInvalidParameterHandler : ERROR");
}

void ReportSafeCopyError(WCHAR const* SourceFile, WCHAR const* Destination, int Line, errno_t Error)
{
    // EINVAL covers a null source and a null destination alike; the pointer tells which.
    if (Error == EINVAL && Destination != nullptr) {
        gLmvDebug.Error(SourceFile, Line, u"LmvSafeCopy ERROR: NULL == strSource");
    } else if (Error == EINVAL) {
        gLmvDebug.Error(LMV_FILE, __LINE__, u"LmvSafeCopy ERROR: NULL == strDestination");
    } else if (Error == ERANGE) {
        gLmvDebug.Error(SourceFile, Line, u"LmvSafeCopy ERROR: strDestination size 0, or too small");
    }
}

errno_t LmvSafeCopy(WCHAR const* SourceFile, int Line, WCHAR* Destination, size_t Capacity, WCHAR const* Source)
{
    // The handler is the process's: copies take turns, and each puts back the one it found.
    static std::mutex handlerLock;
    static bool announced = false;
    errno_t error;
    {
        std::lock_guard<std::mutex> guard(handlerLock);
        if (!announced) {
            announced = true;
            gLmvDebug.Error(LMV_FILE, __LINE__, u"Setting invalid parameter handler to: LmvSecureInvalidParameterHandler");
        }
        _invalid_parameter_handler previous = _set_invalid_parameter_handler(LmvSecureInvalidParameterHandler);
        error = wcscpy_s(Destination, Capacity, Source);
        _set_invalid_parameter_handler(previous);
    }
    ReportSafeCopyError(SourceFile, Destination, Line, error);
    return error;
}
