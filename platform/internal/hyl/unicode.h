// UTF-8 and UTF-16 conversions for platform code. Linux speaks UTF-8 where Windows speaks
// UTF-16, and the machine's ANSI code page is UTF-8. Malformed input (lone surrogates,
// invalid or truncated UTF-8 sequences) becomes U+FFFD; nothing is dropped silently.
#pragma once

#include <string>
#include <string_view>

namespace hyl {

// Text is converted one code point at a time: a NextCodePoint overload decodes one encoding and an
// Append overload encodes the result into the other. The caller's index carries the position
// between calls and must be inside the text on entry. Every call moves it at least one unit, which
// ends the conversion loops even on malformed input. The Append functions keep what Out already
// holds.
inline constexpr char32_t ReplacementCharacter = 0xFFFD;

inline void AppendUtf8(std::string& Out, char32_t c)
{
    if (c < 0x80) {
        Out += (char)c;
    } else if (c < 0x800) {
        Out += (char)(0xC0 | (c >> 6));
        Out += (char)(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        Out += (char)(0xE0 | (c >> 12));
        Out += (char)(0x80 | ((c >> 6) & 0x3F));
        Out += (char)(0x80 | (c & 0x3F));
    } else {
        Out += (char)(0xF0 | (c >> 18));
        Out += (char)(0x80 | ((c >> 12) & 0x3F));
        Out += (char)(0x80 | ((c >> 6) & 0x3F));
        Out += (char)(0x80 | (c & 0x3F));
    }
}

inline void AppendUtf16(std::u16string& Out, char32_t c)
{
    if (c < 0x10000) {
        Out += (char16_t)c;
    } else {
        // The 20 bits left after the subtraction are split in halves: 0x1F600 leaves 0xF600,
        // giving 0xD83D and 0xDE00.
        c -= 0x10000;
        Out += (char16_t)(0xD800 | (c >> 10));
        Out += (char16_t)(0xDC00 | (c & 0x3FF));
    }
}

// Decodes the code point at In[*Index] and advances *Index past it.
inline char32_t NextCodePoint(std::u16string_view In, size_t* Index)
{
    char16_t u = In[(*Index)++];
    if (u < 0xD800 || u > 0xDFFF) {
        return u;
    }
    // The unit after a high surrogate is consumed only if it is a low one, so after a lone
    // surrogate the next character still decodes by itself.
    if (u <= 0xDBFF && *Index < In.size() && In[*Index] >= 0xDC00 && In[*Index] <= 0xDFFF) {
        char16_t low = In[(*Index)++];
        return 0x10000 + (((char32_t)(u - 0xD800) << 10) | (low - 0xDC00));
    }
    return ReplacementCharacter;
}

inline char32_t NextCodePoint(std::string_view In, size_t* Index)
{
    unsigned char lead = (unsigned char)In[(*Index)++];
    if (lead < 0x80) {
        return lead;
    }
    int extra;
    char32_t c;
    char32_t minimum;
    // Leads 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF) {
        extra = 1, c = lead & 0x1F, minimum = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        extra = 2, c = lead & 0x0F, minimum = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        extra = 3, c = lead & 0x07, minimum = 0x10000;
    } else {
        return ReplacementCharacter;
    }
    for (int i = 0; i < extra; i++) {
        // The offending byte is not consumed: 0xE2 0x41 yields U+FFFD and then 'A'.
        if (*Index >= In.size() || ((unsigned char)In[*Index] & 0xC0) != 0x80) {
            return ReplacementCharacter;
        }
        c = (c << 6) | ((unsigned char)In[(*Index)++] & 0x3F);
    }
    // Well-formed bytes can still encode a refused value: 0xE0 0x80 0x80 gives 0, below the
    // three-byte minimum 0x800.
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return ReplacementCharacter;
    }
    return c;
}

inline void AppendUtf8(std::string& Out, std::u16string_view In)
{
    for (size_t i = 0; i < In.size();) {
        AppendUtf8(Out, NextCodePoint(In, &i));
    }
}

inline void AppendUtf16(std::u16string& Out, std::string_view In)
{
    for (size_t i = 0; i < In.size();) {
        AppendUtf16(Out, NextCodePoint(In, &i));
    }
}

inline std::string Utf16ToUtf8(std::u16string_view In)
{
    std::string out;
    AppendUtf8(out, In);
    return out;
}

inline std::u16string Utf8ToUtf16(std::string_view In)
{
    std::u16string out;
    AppendUtf16(out, In);
    return out;
}

} // namespace hyl
