// Bounded string copies that report truncation through HRESULT, counted in characters.
#pragma once

#include <wincrt.h>

#define STRSAFE_MAX_CCH 2147483647
#define STRSAFE_E_INSUFFICIENT_BUFFER ((HRESULT)0x8007007AL)
#define STRSAFE_E_INVALID_PARAMETER ((HRESULT)0x80070057L)

namespace hylstrsafe {

template <typename Char> HRESULT Copy(Char* Destination, size_t DestinationCch, const Char* Source)
{
    if (DestinationCch == 0 || DestinationCch > STRSAFE_MAX_CCH) {
        return STRSAFE_E_INVALID_PARAMETER;
    }
    size_t n = 0;
    while (n + 1 < DestinationCch && Source[n] != 0) {
        Destination[n] = Source[n];
        n++;
    }
    Destination[n] = 0;
    return Source[n] == 0 ? S_OK : STRSAFE_E_INSUFFICIENT_BUFFER;
}

template <typename Char> HRESULT Cat(Char* Destination, size_t DestinationCch, const Char* Source)
{
    if (DestinationCch == 0 || DestinationCch > STRSAFE_MAX_CCH) {
        return STRSAFE_E_INVALID_PARAMETER;
    }
    size_t used = 0;
    while (used < DestinationCch && Destination[used] != 0) {
        used++;
    }
    if (used == DestinationCch) {
        return STRSAFE_E_INVALID_PARAMETER;
    }
    return Copy(Destination + used, DestinationCch - used, Source);
}

} // namespace hylstrsafe

// Copies what fits, always terminated; STRSAFE_E_INSUFFICIENT_BUFFER when the text was cut.
inline HRESULT StringCchCopyW(PWSTR Destination, size_t DestinationCch, PCWSTR Source)
{
    return hylstrsafe::Copy(Destination, DestinationCch, Source);
}

inline HRESULT StringCchCopyA(PSTR Destination, size_t DestinationCch, PCSTR Source)
{
    return hylstrsafe::Copy(Destination, DestinationCch, Source);
}

// Appends what fits, always terminated; a destination not terminated within its size is invalid.
inline HRESULT StringCchCatW(PWSTR Destination, size_t DestinationCch, PCWSTR Source)
{
    return hylstrsafe::Cat(Destination, DestinationCch, Source);
}

inline HRESULT StringCchCatA(PSTR Destination, size_t DestinationCch, PCSTR Source)
{
    return hylstrsafe::Cat(Destination, DestinationCch, Source);
}
