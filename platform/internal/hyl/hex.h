// Lower-case hexadecimal text of bytes, for tests that compare against published vectors.
#pragma once

#include <ntdef.h>

#include <string>

inline std::string HylHex(const UCHAR* Data, size_t Length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < Length; ++i) {
        text += digits[Data[i] >> 4];
        text += digits[Data[i] & 15];
    }
    return text;
}
