// Run-time library routines shared by kernel and user code: counted strings and their case rules.
#pragma once

#include <winnt.h>

// A counted string over a literal: Length without the terminator, MaximumLength with it.
template <typename T, SIZE_T N>
constexpr auto HylRtlConstantString(const T (&Text)[N])
{
    static_assert(N * sizeof(T) <= MAXUSHORT, "string too long for a counted string");
    if constexpr (sizeof(T) == sizeof(WCHAR)) {
        return UNICODE_STRING{(USHORT)((N - 1) * sizeof(T)), (USHORT)(N * sizeof(T)), const_cast<PWSTR>(Text)};
    } else {
        return ANSI_STRING{(USHORT)((N - 1) * sizeof(T)), (USHORT)(N * sizeof(T)), const_cast<PCHAR>(Text)};
    }
}
#define RTL_CONSTANT_STRING(s) HylRtlConstantString(s)
#define DECLARE_CONST_UNICODE_STRING(_var, _string) const UNICODE_STRING _var = RTL_CONSTANT_STRING(_string)

// Simple case mapping of one UTF-16 unit, as the system's upcase table gives it.
HYL_PLATFORM_API WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter);
HYL_PLATFORM_API WCHAR RtlDowncaseUnicodeChar(WCHAR SourceCharacter);

HYL_PLATFORM_API VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
HYL_PLATFORM_API VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString);
HYL_PLATFORM_API VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
HYL_PLATFORM_API NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source);
HYL_PLATFORM_API NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source);
HYL_PLATFORM_API LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
    BOOLEAN CaseInSensitive);
HYL_PLATFORM_API BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
    BOOLEAN CaseInSensitive);
// The machine's ANSI code page is UTF-8.
HYL_PLATFORM_API NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString,
    PCUNICODE_STRING SourceString, BOOLEAN AllocateDestinationString);
HYL_PLATFORM_API VOID RtlFreeAnsiString(PANSI_STRING AnsiString);
// Frees a string the system allocated for the caller.
HYL_PLATFORM_API VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString);

// The Win32 error code that a failed system call reports for Status (GetLastError).
HYL_PLATFORM_API ULONG RtlNtStatusToDosError(NTSTATUS Status);
