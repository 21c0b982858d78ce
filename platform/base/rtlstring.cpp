// Counted-string routines of the run-time library, with the kernel's length and buffer rules.
#include <ntrtl.h>
#include <wincrt.h>

#include <hyl/unicode.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cwctype>

namespace {

// Counted strings hold at most this many bytes.
constexpr SIZE_T MaxUnicodeBytes = 0xFFFE;

locale_t CaseLocale()
{
    static locale_t locale = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", (locale_t)0);
        if (l == (locale_t)0) {
            std::fprintf(stderr, "hyl: the C.UTF-8 locale is missing; case mapping needs it\n");
            std::abort();
        }
        return l;
    }();
    return locale;
}

std::u16string_view View(PCUNICODE_STRING s)
{
    return s->Length ? std::u16string_view(s->Buffer, s->Length / sizeof(WCHAR)) : std::u16string_view();
}

// Appends Length bytes and terminates the result when room is left, as the append routines do.
NTSTATUS AppendBytes(PUNICODE_STRING Destination, PCWSTR Source, SIZE_T Length)
{
    if (Length == 0) {
        return STATUS_SUCCESS;
    }
    if (Destination->Length + Length > Destination->MaximumLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    PUCHAR end = (PUCHAR)Destination->Buffer + Destination->Length;
    RtlMoveMemory(end, Source, Length);
    Destination->Length = (USHORT)(Destination->Length + Length);
    if (Destination->Length + sizeof(WCHAR) <= Destination->MaximumLength) {
        Destination->Buffer[Destination->Length / sizeof(WCHAR)] = 0;
    }
    return STATUS_SUCCESS;
}

} // namespace

// The upcase table of the system: simple Unicode case mapping.
HYL_PLATFORM_API WCHAR RtlUpcaseUnicodeChar(WCHAR SourceCharacter)
{
    wint_t upper = towupper_l(SourceCharacter, CaseLocale());
    return upper <= 0xFFFF ? (WCHAR)upper : SourceCharacter;
}

HYL_PLATFORM_API WCHAR RtlDowncaseUnicodeChar(WCHAR SourceCharacter)
{
    wint_t lower = towlower_l(SourceCharacter, CaseLocale());
    return lower <= 0xFFFF ? (WCHAR)lower : SourceCharacter;
}

// Points the string at a terminated text; over-long texts are cut to 32766 characters.
HYL_PLATFORM_API VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString)
{
    DestinationString->Buffer = (PWSTR)SourceString;
    if (SourceString == NULL) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        return;
    }
    SIZE_T length = wcslen(SourceString) * sizeof(WCHAR);
    if (length > MaxUnicodeBytes - sizeof(WCHAR)) {
        length = MaxUnicodeBytes - sizeof(WCHAR);
    }
    DestinationString->Length = (USHORT)length;
    DestinationString->MaximumLength = (USHORT)(length + sizeof(WCHAR));
}

HYL_PLATFORM_API VOID RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString)
{
    DestinationString->Buffer = (PCHAR)SourceString;
    if (SourceString == NULL) {
        DestinationString->Length = DestinationString->MaximumLength = 0;
        return;
    }
    SIZE_T length = std::strlen(SourceString);
    if (length > MAXUSHORT - 1) {
        length = MAXUSHORT - 1;
    }
    DestinationString->Length = (USHORT)length;
    DestinationString->MaximumLength = (USHORT)(length + 1);
}

// Copies as much as the destination holds, terminating when room is left; no source empties it.
HYL_PLATFORM_API VOID RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString)
{
    if (SourceString == NULL) {
        DestinationString->Length = 0;
        return;
    }
    USHORT length = SourceString->Length < DestinationString->MaximumLength ? SourceString->Length
                                                                            : DestinationString->MaximumLength;
    RtlMoveMemory(DestinationString->Buffer, SourceString->Buffer, length);
    DestinationString->Length = length;
    if (length + sizeof(WCHAR) <= DestinationString->MaximumLength) {
        DestinationString->Buffer[length / sizeof(WCHAR)] = 0;
    }
}

// STATUS_BUFFER_TOO_SMALL, destination unchanged, when the whole text does not fit.
HYL_PLATFORM_API NTSTATUS RtlAppendUnicodeToString(PUNICODE_STRING Destination, PCWSTR Source)
{
    return Source ? AppendBytes(Destination, Source, wcslen(Source) * sizeof(WCHAR)) : STATUS_SUCCESS;
}

HYL_PLATFORM_API NTSTATUS RtlAppendUnicodeStringToString(PUNICODE_STRING Destination, PCUNICODE_STRING Source)
{
    return AppendBytes(Destination, Source->Buffer, Source->Length);
}

// Negative, zero or positive as String1 sorts before, with or after String2, unit by unit.
HYL_PLATFORM_API LONG RtlCompareUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
    BOOLEAN CaseInSensitive)
{
    std::u16string_view a = View(String1);
    std::u16string_view b = View(String2);
    SIZE_T common = a.size() < b.size() ? a.size() : b.size();
    for (SIZE_T i = 0; i < common; i++) {
        WCHAR ca = CaseInSensitive ? RtlUpcaseUnicodeChar(a[i]) : a[i];
        WCHAR cb = CaseInSensitive ? RtlUpcaseUnicodeChar(b[i]) : b[i];
        if (ca != cb) {
            return (LONG)ca - (LONG)cb;
        }
    }
    return (LONG)a.size() - (LONG)b.size();
}

HYL_PLATFORM_API BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2,
    BOOLEAN CaseInSensitive)
{
    return String1->Length == String2->Length && RtlCompareUnicodeString(String1, String2, CaseInSensitive) == 0;
}

// Converts into the caller's buffer (STATUS_BUFFER_OVERFLOW with as much as fits, terminated)
// or into a new one that RtlFreeAnsiString releases.
HYL_PLATFORM_API NTSTATUS RtlUnicodeStringToAnsiString(PANSI_STRING DestinationString,
    PCUNICODE_STRING SourceString, BOOLEAN AllocateDestinationString)
{
    std::string text = hyl::Utf16ToUtf8(View(SourceString));
    if (text.size() + 1 > MAXUSHORT) {
        return STATUS_INVALID_PARAMETER_2;
    }
    NTSTATUS status = STATUS_SUCCESS;
    SIZE_T length = text.size();
    if (AllocateDestinationString) {
        DestinationString->Buffer = (PCHAR)std::malloc(length + 1);
        if (DestinationString->Buffer == NULL) {
            return STATUS_NO_MEMORY;
        }
        DestinationString->MaximumLength = (USHORT)(length + 1);
    } else if (DestinationString->MaximumLength <= length) {
        if (DestinationString->MaximumLength == 0) {
            return STATUS_BUFFER_OVERFLOW;
        }
        status = STATUS_BUFFER_OVERFLOW;
        length = DestinationString->MaximumLength - 1;
        // A cut never splits a character.
        while (length > 0 && ((unsigned char)text[length] & 0xC0) == 0x80) {
            length--;
        }
    }
    RtlCopyMemory(DestinationString->Buffer, text.data(), length);
    DestinationString->Buffer[length] = 0;
    DestinationString->Length = (USHORT)length;
    return status;
}

HYL_PLATFORM_API VOID RtlFreeAnsiString(PANSI_STRING AnsiString)
{
    std::free(AnsiString->Buffer);
    AnsiString->Buffer = NULL;
    AnsiString->Length = AnsiString->MaximumLength = 0;
}

HYL_PLATFORM_API VOID RtlFreeUnicodeString(PUNICODE_STRING UnicodeString)
{
    std::free(UnicodeString->Buffer);
    UnicodeString->Buffer = NULL;
    UnicodeString->Length = UnicodeString->MaximumLength = 0;
}
