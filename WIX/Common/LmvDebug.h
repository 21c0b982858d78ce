// The class library's debug log: one file of prefixed lines, silent until configured and
// switched on by the registry; a scope tracer and a bounded copy that log through it.
#pragma once

#include "LmvString.h"

#include <windows.h>

// The wide name of the source file, for the log's error lines.
#define LMV_FILE (u"" __FILE__)

class CLmvDebug {
public:
    CLmvDebug();
    virtual ~CLmvDebug();
    CLmvDebug(CLmvDebug const&) = delete;
    CLmvDebug& operator=(CLmvDebug const&) = delete;

    int Configure(WCHAR const* ModuleName, WCHAR const* LogPath, unsigned long Level, int Append,
        unsigned long MaximumSize, WCHAR const* SwitchKey);
    void Print(WCHAR const* Format, ...);
    void Error(WCHAR const* SourceFile, int Line, WCHAR const* Format, ...);
    void PrintLastError(int Code);
    unsigned long GetCurrentLogLevel() const { return m_LogLevel; }
    bool IsConfigured() const { return m_bConfigured; }

private:
    static constexpr size_t LineCharacters = 1152;
    static constexpr size_t MessageCharacters = 1024;

    bool IsWriting() const { return m_LogLevel != 0 && m_bConfigured && m_LogFile != nullptr; }
    void PrintArguments(WCHAR const* Format, va_list Arguments);
    bool IsFull();

    WCHAR* m_ModuleName;
    FILE* m_LogFile;
    CRITICAL_SECTION m_LockSection;
    CRITICAL_SECTION* m_Lock;
    bool m_bConfigured;
    unsigned long m_LogLevel;
    unsigned long m_MaximumSize;
    // Each instance formats in its own buffers, under its own lock.
    WCHAR m_Line[LineCharacters];
    WCHAR m_Message[MessageCharacters];
};

// The program's one log; every tracer and log call of the library writes to it.
extern CLmvDebug gLmvDebug;

// Writes an entry line now and an exit line, with the caller's result if it gave one, when the
// scope ends.
class CLmvTraceScope {
public:
    explicit CLmvTraceScope(CLmvString const& Name);
    CLmvTraceScope(CLmvString const& Name, bool* Result);
    CLmvTraceScope(CLmvString const& Name, int* Result);
    ~CLmvTraceScope();
    CLmvTraceScope(CLmvTraceScope const&) = delete;
    CLmvTraceScope& operator=(CLmvTraceScope const&) = delete;

private:
    enum class ResultKind { None, Boolean, Integer };

    CLmvString m_Name;
    ResultKind m_Kind;
    bool* m_BoolResult;
    int* m_IntResult;
};

// wcscpy_s that reports a bad destination or source through the log and returns its error
// number (0, EINVAL or ERANGE) instead of ending the process.
errno_t LmvSafeCopy(WCHAR const* SourceFile, int Line, WCHAR* Destination, size_t Capacity, WCHAR const* Source);
void LmvSecureInvalidParameterHandler(WCHAR const* Expression, WCHAR const* Function, WCHAR const* File,
    unsigned int Line, uintptr_t Reserved);
void ReportSafeCopyError(WCHAR const* SourceFile, WCHAR const* Destination, int Line, errno_t Error);
