// The C runtime's formatted output with Windows semantics, and its invalid-parameter reaction.
#include <wincrt.h>

#include <hyl/format.h>
#include <hyl/unicode.h>

#include <algorithm>
#include <atomic>

namespace {

// Formats text into a growing string first and only then fits it to a buffer or stream, so the
// printf variants differ just in the rule they pass on. The exported functions are thin wrappers
// over ToBuffer and ToStream, and the variadic ones forward their arguments to the same code. Bad
// arguments go through HylCrtInvalidParameter, which calls the handler held here; callers still
// return an error value, because a handler may return. The multibyte conversions at the end share
// that reaction. The handler is process-wide and atomic, so it can be replaced while other threads
// report errors.
std::atomic<_invalid_parameter_handler> InvalidParameterHandler{nullptr};

// How a function fits its text into the caller's buffer.
enum class BufferRule {
    Unbounded,  // sprintf: the caller promises room
    Standard,   // snprintf: cut and terminated, returns the full length
    Legacy,     // _snprintf: fills the buffer, unterminated and -1 when the text is longer
    Conforming, // swprintf: cut and terminated, -1 when the text is longer
    Secure,     // sprintf_s: a text that does not fit is an invalid parameter
};

// Count is in characters, not bytes, and no terminator is added; callers write it where their rule
// wants one.
template <typename Ch>
void Copy(Ch* Buffer, const std::basic_string<Ch>& Text, size_t Count)
{
    std::memcpy(Buffer, Text.data(), Count * sizeof(Ch));
}

// With "hello" and Count 3, Standard leaves "he" and returns 5, Legacy leaves the three characters
// "hel" unterminated and returns -1, Conforming leaves "he" and returns -1, and Secure leaves an
// empty string and reports ERANGE. Lengths are in units of Ch.
template <typename Ch>
int ToBuffer(BufferRule Rule, Ch* Buffer, size_t Count, const Ch* Format, va_list Args)
{
    // NULL with Count 0 asks for the length, but only under these two rules; under the others a
    // NULL buffer is an invalid parameter.
    bool sizing = Buffer == NULL && Count == 0 && (Rule == BufferRule::Standard || Rule == BufferRule::Legacy);
    if (Buffer == NULL && !sizing) {
        HylCrtInvalidParameter(EINVAL);
        return -1;
    }
    // Secure empties the buffer on failure, so it needs room for at least the terminator.
    if (Rule == BufferRule::Secure && Count == 0) {
        HylCrtInvalidParameter(EINVAL);
        return -1;
    }
    std::basic_string<Ch> text;
    if (!hyl::FormatWindows(text, Format, Args)) {
        // Unbounded needs its own test because its caller passes Count 0, which for the other
        // rules means there is no room even for a terminator.
        if (Buffer != NULL && (Count != 0 || Rule == BufferRule::Unbounded)) {
            Buffer[0] = 0;
        }
        HylCrtInvalidParameter(EINVAL);
        return -1;
    }
    size_t n = text.size();
    if (sizing) {
        return (int)n;
    }
    // n must be below Count, not equal, to leave room for the terminator: five characters need a
    // Count of 6.
    if (Rule == BufferRule::Unbounded || n < Count) {
        Copy(Buffer, text, n);
        Buffer[n] = 0;
        return (int)n;
    }
    switch (Rule) {
    case BufferRule::Standard:
        // With Count 0, Count - 1 would wrap to a huge length.
        if (Count != 0) {
            Copy(Buffer, text, Count - 1);
            Buffer[Count - 1] = 0;
        }
        return (int)n;
    case BufferRule::Legacy:
        Copy(Buffer, text, Count);
        // An exact fit counts as success although no terminator was written.
        return n == Count ? (int)n : -1;
    case BufferRule::Conforming:
        if (Count != 0) {
            Copy(Buffer, text, Count - 1);
            Buffer[Count - 1] = 0;
        }
        return -1;
    // Only Secure gets here, and its Count is known to be nonzero. The buffer is emptied before
    // the handler runs, since the handler may not return.
    default:
        Buffer[0] = 0;
        HylCrtInvalidParameter(ERANGE);
        return -1;
    }
}

bool Write(FILE* Stream, const std::string& Text)
{
    return std::fwrite(Text.data(), 1, Text.size(), Stream) == Text.size();
}

// The whole text is formatted before anything is written, so a bad format leaves no partial
// output. A failed write returns -1 without calling the handler.
int ToStream(FILE* Stream, const CHAR* Format, va_list Args)
{
    std::string text;
    if (Stream == NULL || !hyl::FormatWindows(text, Format, Args)) {
        HylCrtInvalidParameter(EINVAL);
        return -1;
    }
    return Write(Stream, text) ? (int)text.size() : -1;
}

int ToStream(FILE* Stream, const WCHAR* Format, va_list Args)
{
    std::u16string text;
    if (Stream == NULL || !hyl::FormatWindows(text, Format, Args)) {
        HylCrtInvalidParameter(EINVAL);
        return -1;
    }
    // The stream receives UTF-8, but the result counts UTF-16 units: "é" writes two bytes and
    // returns 1.
    return Write(Stream, hyl::Utf16ToUtf8(text)) ? (int)text.size() : -1;
}

} // namespace

// _set_invalid_parameter_handler: the process's handler; returns the one it replaces.
HYL_PLATFORM_API _invalid_parameter_handler _set_invalid_parameter_handler(_invalid_parameter_handler Handler)
{
    // Swapping in one atomic step keeps two threads from both receiving the same old handler.
    return InvalidParameterHandler.exchange(Handler);
}

HYL_PLATFORM_API _invalid_parameter_handler _get_invalid_parameter_handler(void)
{
    return InvalidParameterHandler.load();
}

// Without a handler an invalid parameter ends the process, as the runtime's default does.
HYL_PLATFORM_API errno_t HylCrtInvalidParameter(errno_t Error)
{
    errno = Error;
    // Loaded once, so a handler cleared by another thread between the test and the call cannot
    // lead to a call through NULL.
    _invalid_parameter_handler handler = InvalidParameterHandler.load();
    if (handler == NULL) {
        std::fputs("hyl: invalid parameter passed to a C runtime function\n", stderr);
        RtlFailFast(FAST_FAIL_INVALID_ARG);
    }
    handler(NULL, NULL, NULL, 0, 0);
    // Set again because the handler may have changed errno.
    errno = Error;
    return Error;
}

HYL_PLATFORM_API int HylCrtVprintf(const CHAR* Format, va_list Args) { return ToStream(stdout, Format, Args); }
HYL_PLATFORM_API int HylCrtVfprintf(FILE* Stream, const CHAR* Format, va_list Args)
{
    return ToStream(Stream, Format, Args);
}
HYL_PLATFORM_API int HylCrtVsprintf(CHAR* Buffer, const CHAR* Format, va_list Args)
{
    // The 0 is a placeholder; the Unbounded rule does not use it as a limit.
    return ToBuffer(BufferRule::Unbounded, Buffer, 0, Format, Args);
}
HYL_PLATFORM_API int HylCrtVsnprintf(CHAR* Buffer, size_t Count, const CHAR* Format, va_list Args)
{
    return ToBuffer(BufferRule::Standard, Buffer, Count, Format, Args);
}
HYL_PLATFORM_API int _vsnprintf(CHAR* Buffer, size_t Count, const CHAR* Format, va_list Args)
{
    return ToBuffer(BufferRule::Legacy, Buffer, Count, Format, Args);
}
HYL_PLATFORM_API int vsprintf_s(CHAR* Buffer, size_t SizeOfBuffer, const CHAR* Format, va_list Args)
{
    return ToBuffer(BufferRule::Secure, Buffer, SizeOfBuffer, Format, Args);
}

HYL_PLATFORM_API int HylCrtPrintf(const CHAR* Format, ...)
{
    // The macro supplies the args list that the expression names, and the function's return value.
    HYL_CRT_FORWARD_VARIADIC(Format, ToStream(stdout, Format, args));
}
HYL_PLATFORM_API int HylCrtFprintf(FILE* Stream, const CHAR* Format, ...)
{
    HYL_CRT_FORWARD_VARIADIC(Format, ToStream(Stream, Format, args));
}
HYL_PLATFORM_API int HylCrtSprintf(CHAR* Buffer, const CHAR* Format, ...)
{
    HYL_CRT_FORWARD_VARIADIC(Format, HylCrtVsprintf(Buffer, Format, args));
}
HYL_PLATFORM_API int HylCrtSnprintf(CHAR* Buffer, size_t Count, const CHAR* Format, ...)
{
    HYL_CRT_FORWARD_VARIADIC(Format, HylCrtVsnprintf(Buffer, Count, Format, args));
}
HYL_PLATFORM_API int _snprintf(CHAR* Buffer, size_t Count, const CHAR* Format, ...)
{
    HYL_CRT_FORWARD_VARIADIC(Format, _vsnprintf(Buffer, Count, Format, args));
}
HYL_PLATFORM_API int sprintf_s(CHAR* Buffer, size_t SizeOfBuffer, const CHAR* Format, ...)
{
    HYL_CRT_FORWARD_VARIADIC(Format, vsprintf_s(Buffer, SizeOfBuffer, Format, args));
}

HYL_PLATFORM_API int HylCrtVfwprintf(FILE* Stream, const WCHAR* Format, va_list Args)
{
    return ToStream(Stream, Format, Args);
}
HYL_PLATFORM_API int HylCrtVswprintf(WCHAR* Buffer, size_t Count, const WCHAR* Format, va_list Args)
{
    // Unlike the narrow HylCrtVsnprintf, this has no length query, and a cut text yields -1
    // instead of the full length.
    return ToBuffer(BufferRule::Conforming, Buffer, Count, Format, Args);
}
HYL_PLATFORM_API int _vsnwprintf(WCHAR* Buffer, size_t Count, const WCHAR* Format, va_list Args)
{
    return ToBuffer(BufferRule::Legacy, Buffer, Count, Format, Args);
}
HYL_PLATFORM_API int vswprintf_s(WCHAR* Buffer, size_t SizeOfBuffer, const WCHAR* Format, va_list Args)
{
    return ToBuffer(BufferRule::Secure, Buffer, SizeOfBuffer, Format, Args);
}
HYL_PLATFORM_API int _snwprintf(WCHAR* Buffer, size_t Count, const WCHAR* Format, ...)
{
    HYL_CRT_FORWARD_VARIADIC(Format, _vsnwprintf(Buffer, Count, Format, args));
}
HYL_PLATFORM_API int swprintf_s(WCHAR* Buffer, size_t SizeOfBuffer, const WCHAR* Format, ...)
{
    HYL_CRT_FORWARD_VARIADIC(Format, vswprintf_s(Buffer, SizeOfBuffer, Format, args));
}

// A destination of NULL asks for the length (Count is not read); a character that needs two
// units and finds room for one ends the conversion before it.
HYL_PLATFORM_API size_t HylCrtMbstowcs(WCHAR* Destination, const CHAR* Source, size_t Count)
{
    if (Source == NULL) {
        HylCrtInvalidParameter(EINVAL);
        return (size_t)-1;
    }
    std::string_view text(Source);
    std::u16string units;
    size_t written = 0;
    for (size_t i = 0; i < text.size();) {
        size_t start = i;
        char32_t c = hyl::NextCodePoint(text, &i);
        // The decoder returns U+FFFD for malformed input, but the source may also contain that
        // character itself. Only its genuine encoding, EF BF BD, is accepted; other bytes giving
        // the same value are an error.
        if (c == hyl::ReplacementCharacter && text.substr(start, i - start) != "\xEF\xBF\xBD") {
            errno = EILSEQ;
            return (size_t)-1;
        }
        units.clear();
        hyl::AppendUtf16(units, c);
        if (Destination != NULL) {
            // With Count 3 and two units written, a surrogate pair would need a fourth, so the
            // result is 2. This exit adds no terminator.
            if (written + units.size() > Count) {
                return written;
            }
            std::memcpy(Destination + written, units.data(), units.size() * sizeof(WCHAR));
        }
        written += units.size();
    }
    // A result equal to Count therefore means the text is not terminated.
    if (Destination != NULL && written < Count) {
        Destination[written] = 0;
    }
    return written;
}

// Works in two passes: the first measures and validates the source, the second converts as much as
// the limits allow. Lengths reported through ReturnValue include the terminator.
HYL_PLATFORM_API errno_t mbstowcs_s(size_t* ReturnValue, WCHAR* Destination, size_t SizeInWords, const CHAR* Source,
    size_t Count)
{
    if (ReturnValue != NULL) {
        *ReturnValue = 0;
    }
    // NULL and size 0 must come together, as a length query; either one alone is invalid.
    if ((Destination == NULL) != (SizeInWords == 0)) {
        return HylCrtInvalidParameter(EINVAL);
    }
    if (Source == NULL) {
        if (Destination != NULL) {
            Destination[0] = 0;
        }
        return HylCrtInvalidParameter(EINVAL);
    }
    // This pass reads the whole source, so a malformed sequence beyond Count still gives EILSEQ.
    size_t needed = HylCrtMbstowcs(NULL, Source, 0);
    if (needed == (size_t)-1) {
        if (Destination != NULL) {
            Destination[0] = 0;
        }
        return EILSEQ;
    }
    size_t limit = Count == _TRUNCATE ? needed : std::min(needed, Count);
    if (Destination == NULL) {
        if (ReturnValue != NULL) {
            *ReturnValue = limit + 1;
        }
        return 0;
    }
    // limit leaves out the terminator, so equality is already too long. "hello" in five words with
    // _TRUNCATE becomes "hell", reports 5 and returns STRUNCATE; with Count 5 it is an ERANGE
    // error, and six words hold it whole.
    bool cut = limit >= SizeInWords;
    if (cut && Count != _TRUNCATE) {
        Destination[0] = 0;
        return HylCrtInvalidParameter(ERANGE);
    }
    size_t written = HylCrtMbstowcs(Destination, Source, cut ? SizeInWords - 1 : limit);
    // written can be below the limit when a surrogate pair would have been split, so the
    // terminator goes by the actual count. It is at most SizeInWords - 1, which keeps the index in
    // range.
    Destination[written] = 0;
    if (ReturnValue != NULL) {
        *ReturnValue = written + 1;
    }
    return cut ? STRUNCATE : 0;
}
