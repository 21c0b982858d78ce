// Windows' rules for a command line: how a program's line is taken apart into arguments and how
// arguments are quoted back into a line that comes apart the same way.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hyl {

inline bool IsCommandLineBlank(char16_t c) { return c == u' ' || c == u'\t'; }

// The program name ends at the first blank, or when it starts with a quote at the next quote,
// with no escapes. In the other arguments 2n backslashes before a quote give n and the quote
// opens or closes a quoted part, 2n+1 give n and a literal quote, and "" inside a quoted part is
// a literal quote; backslashes before anything else are kept as they are.
// The program name of Line into *Program; returns where the name (and its closing quote) ends.
inline size_t TakeProgramName(std::u16string_view Line, std::u16string* Program)
{
    size_t i = 0, n = Line.size();
    if (n > 0 && Line[0] == u'"') {
        for (i = 1; i < n && Line[i] != u'"'; ++i) {
            *Program += Line[i];
        }
        return i < n ? i + 1 : i;
    }
    for (; i < n && !IsCommandLineBlank(Line[i]); ++i) {
        *Program += Line[i];
    }
    return i;
}

// Where the arguments after the program name begin: past the name and the blanks after it.
inline size_t CommandLineArgumentsStart(std::u16string_view Line)
{
    std::u16string program;
    size_t i = TakeProgramName(Line, &program);
    while (i < Line.size() && IsCommandLineBlank(Line[i])) {
        ++i;
    }
    return i;
}

inline std::vector<std::u16string> SplitCommandLine(std::u16string_view Line)
{
    std::vector<std::u16string> arguments(1);
    size_t i = TakeProgramName(Line, &arguments[0]), n = Line.size();
    for (;;) {
        while (i < n && IsCommandLineBlank(Line[i])) {
            ++i;
        }
        if (i >= n) {
            break;
        }
        std::u16string argument;
        bool quoted = false;
        while (i < n && (quoted || !IsCommandLineBlank(Line[i]))) {
            if (Line[i] == u'\\') {
                size_t count = 0;
                while (i < n && Line[i] == u'\\') {
                    ++count;
                    ++i;
                }
                bool beforeQuote = i < n && Line[i] == u'"';
                argument.append(beforeQuote ? count / 2 : count, u'\\');
                if (beforeQuote && count % 2 == 1) {
                    argument += u'"';
                    ++i;
                }
            } else if (Line[i] == u'"') {
                if (quoted && i + 1 < n && Line[i + 1] == u'"') {
                    argument += u'"';
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                argument += Line[i++];
            }
        }
        arguments.push_back(argument);
    }
    return arguments;
}

// An argument as a line carries it: as it is when it needs no quotes, else quoted with the
// backslashes before a quote (and before the closing quote) doubled.
inline std::u16string QuoteCommandLineArgument(std::u16string_view Argument)
{
    if (!Argument.empty() && Argument.find_first_of(u" \t\"") == std::u16string_view::npos) {
        return std::u16string(Argument);
    }
    std::u16string quoted = u"\"";
    size_t backslashes = 0;
    for (char16_t c : Argument) {
        if (c == u'\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == u'"' ? 2 * backslashes + 1 : backslashes, u'\\');
        backslashes = 0;
        quoted += c;
    }
    quoted.append(2 * backslashes, u'\\');
    return quoted + u"\"";
}

} // namespace hyl
