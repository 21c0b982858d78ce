// Software trace messages as an image carries them after the trace preprocessor: one trace
// provider (a control GUID) per image, a message GUID per source file, numbered messages
// with their arguments, and no message text.
//
// A provider records while it is started and tracing is on for the machine: the HYL_TRACE
// environment setting (1 on, 0 off) or, when that is unset, the REG_DWORD "Start" of the
// trace session key HKLM\SYSTEM\CurrentControlSet\Control\WMI\Autologger\HylTrace. Otherwise
// a trace call costs one test.
//
//   DEFINE_TRACE_PROVIDER(SampleTraceProvider, 0x..., ...);       // the image's trace header
//   DEFINE_TRACE_MESSAGE_GUID(SampleTraceProvider, 0x..., ...);   // each source file
//   TraceProviderStart(&SampleTraceProvider);                     // at load
//   TraceMessageId(12, status, length, name);                     // message 12 of this file
//   TraceProviderStop(&SampleTraceProvider);                      // at unload
#pragma once

#include <winnt.h>

#include <string>
#include <type_traits>

typedef struct _TRACE_PROVIDER {
    GUID ControlGuid;
    LONG volatile Enabled; // non-zero while started with tracing on
} TRACE_PROVIDER, *PTRACE_PROVIDER;

// One argument's bytes: a value as it lies in memory, a string with its terminator, a
// counted string's characters.
typedef struct _TRACE_MESSAGE_ARGUMENT {
    const VOID* Data;
    SIZE_T Length;
} TRACE_MESSAGE_ARGUMENT;

// Registers the image's provider and reads the machine's switch, as starting tracing does.
HYL_PLATFORM_API VOID TraceProviderStart(PTRACE_PROVIDER Provider);
HYL_PLATFORM_API VOID TraceProviderStop(PTRACE_PROVIDER Provider);
// Records one message with copies of its arguments.
HYL_PLATFORM_API VOID TraceMessageRecord(LPCGUID MessageGuid, USHORT MessageNumber,
    const TRACE_MESSAGE_ARGUMENT* Arguments, ULONG ArgumentCount);

#define DEFINE_TRACE_PROVIDER(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    inline TRACE_PROVIDER name = {{l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}, 0}

#define DEFINE_TRACE_MESSAGE_GUID(provider, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8) \
    static PTRACE_PROVIDER const HylTraceFileProvider = &(provider);                     \
    static constexpr GUID HylTraceFileGuid = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}

#define TraceMessageId(number, ...) \
    HylTraceMessage(HylTraceFileProvider, HylTraceFileGuid, (USHORT)(number) __VA_OPT__(, ) __VA_ARGS__)

template <typename T>
inline TRACE_MESSAGE_ARGUMENT HylTraceArgument(const T& Value)
{
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, char*> || std::is_same_v<D, const char*>) {
        const char* s = Value;
        return {s, s ? std::char_traits<char>::length(s) + 1 : 0};
    } else if constexpr (std::is_same_v<D, WCHAR*> || std::is_same_v<D, const WCHAR*>) {
        const WCHAR* s = Value;
        return {s, s ? (std::char_traits<WCHAR>::length(s) + 1) * sizeof(WCHAR) : 0};
    } else if constexpr (std::is_same_v<D, UNICODE_STRING*> || std::is_same_v<D, const UNICODE_STRING*>) {
        const UNICODE_STRING* s = Value;
        return {s ? s->Buffer : NULL, s ? s->Length : (SIZE_T)0};
    } else {
        static_assert(std::is_trivially_copyable_v<T>, "trace arguments are values, strings or counted strings");
        return {&Value, sizeof(T)};
    }
}

template <typename... T>
inline VOID HylTraceMessage(PTRACE_PROVIDER Provider, const GUID& MessageGuid, USHORT MessageNumber,
    const T&... Arguments)
{
    if (__atomic_load_n(&Provider->Enabled, __ATOMIC_RELAXED) == 0) {
        return;
    }
    TRACE_MESSAGE_ARGUMENT arguments[sizeof...(T) + 1] = {HylTraceArgument(Arguments)..., {NULL, 0}};
    TraceMessageRecord(&MessageGuid, MessageNumber, arguments, sizeof...(T));
}
