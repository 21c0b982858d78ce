// RtlFailFast: ends the process on the spot, as __fastfail does.
#include <winnt.h>

#include <cstdio>
#include <cstdlib>

HYL_PLATFORM_API [[noreturn]] void RtlFailFast(ULONG Code)
{
    std::fprintf(stderr, "hyl: fail fast, code %u\n", Code);
    std::abort();
}
