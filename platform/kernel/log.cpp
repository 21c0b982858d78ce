// The lines users make the machine write to its log, counted per user and kind.
#include <wdm.h>

#include <hyl/kernel.h>

#include <cstdarg>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>

namespace {

// Counts lines per user and format under one lock, and writes to stderr only those whose count is
// a power of ten.
struct UserLines {
    std::mutex Lock;
    // The key compares the format's address, not its text, so equal texts at different addresses
    // count separately.
    std::map<std::pair<ULONG, const char*>, ULONG64> Counts; // by user and format
};

UserLines& TheLines()
{
    static auto* lines = new UserLines;
    return *lines;
}

// 1, 10, 100, ...
bool Tenfold(ULONG64 Count)
{
    // Count must not be zero, which would loop forever; 100 shrinks to 1 and passes, 30 stops at 3
    // and fails.
    while (Count % 10 == 0) {
        Count /= 10;
    }
    return Count == 1;
}

} // namespace

HYL_PLATFORM_API void HylLogUserLine(ULONG UserId, const char* Format, ...)
{
    UserLines& lines = TheLines();
    ULONG64 count;
    {
        std::lock_guard guard(lines.Lock);
        count = ++lines.Counts[{UserId, Format}];
    }
    if (!Tenfold(count)) {
        return;
    }
    char line[1024];
    va_list arguments;
    va_start(arguments, Format);
    std::vsnprintf(line, sizeof(line), Format, arguments);
    va_end(arguments);
    if (count == 1) {
        std::fprintf(stderr, "%s\n", line);
    } else {
        std::fprintf(stderr, "%s (line %llu of this kind from user %u: only each tenfold one is written)\n",
            line, (unsigned long long)count, (unsigned)UserId);
    }
}
