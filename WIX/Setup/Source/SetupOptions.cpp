/*
 * Interprets the setup program's command line. Two independent readings exist:
 * SplitMsiexecArguments breaks the line into arguments and sorts them into two lists, while
 * FindQuietMode works on the raw text, letting ParseMsiPathOption cut off the path before
 * HasQuietOption searches the remainder. The path helpers edit the caller's buffer in place and
 * return false only for null or empty text.
 */
#include "SetupOptions.h"

#include "LmvDebug.h"

#include <shellapi.h>
#include <stringapiset.h>
#include <wincrt.h>
#include <winnls.h>

bool StripLastPathComponent(WCHAR* Path)
{
    if (Path == nullptr || Path[0] == u'\0') {
        return false;
    }
    WCHAR* last = wcsrchr(Path, u'\\');
    // The replacement needs room for three characters, even when Path is shorter. Only backslashes
    // separate: "a/b/c" becomes ".\", and "C:\HylSetup.exe" becomes "C:" without its backslash.
    if (last == nullptr || last == Path) {
        Path[0] = u'.';
        Path[1] = u'\\';
        Path[2] = u'\0';
    } else {
        *last = u'\0';
    }
    return true;
}

bool TrimTrailingBlanks(WCHAR* Text)
{
    if (Text == nullptr || Text[0] == u'\0') {
        return false;
    }
    for (size_t length = wcslen(Text); length > 0 && Text[length - 1] == u' '; length--) {
        Text[length - 1] = u'\0';
    }
    return true;
}

bool ParseMsiPathOption(WCHAR const* Arguments, WCHAR* Path, WCHAR* Rest)
{
    static WCHAR const Option[] = u"MsiPath=";
    if (Arguments == nullptr || Arguments[0] == u'\0') {
        return false;
    }
    // The search is case-sensitive, so "msipath=" counts as absent.
    WCHAR const* found = wcsstr(Arguments, Option);
    if (found == nullptr) {
        LmvSafeCopy(LMV_FILE, __LINE__, Rest, SetupTextCharacters, Arguments);
        return false;
    }
    WCHAR value[SetupTextCharacters] = {};
    LmvSafeCopy(LMV_FILE, __LINE__, value, SetupTextCharacters, found + wcslen(Option));
    WCHAR* slash = wcschr(value, u'/');
    if (slash == nullptr) {
        return true;
    }
    // Rest must be copied before the cut, which overwrites the slash it starts with.
    // "MsiPath=C:\pkg /qn" gives Rest "/qn", then leaves "C:\pkg " in value, whose blank is
    // trimmed from Path.
    LmvSafeCopy(LMV_FILE, __LINE__, Rest, SetupTextCharacters, slash);
    *slash = u'\0';
    LmvSafeCopy(LMV_FILE, __LINE__, Path, SetupTextCharacters, value);
    TrimTrailingBlanks(Path);
    return true;
}

bool OptionEquals(WCHAR const* First, WCHAR const* Second)
{
    // A failed comparison returns 0, which differs from CSTR_EQUAL and so means not equal.
    return CompareStringW(LOCALE_SYSTEM_DEFAULT, LINGUISTIC_IGNORECASE, First, (int)wcslen(First), Second,
               (int)wcslen(Second))
        == CSTR_EQUAL;
}

bool IsRefusedCommandLine(WCHAR const* Arguments)
{
    static WCHAR const* const refused[] = {u"/f", u"/a", u"/c", u"/j", u"/u", u"/p"};
    for (WCHAR const* option : refused) {
        if (OptionEquals(Arguments, option)) {
            return true;
        }
    }
    return false;
}

namespace {

// Appends Argument so that CommandLineToArgvW gives it back unchanged: bare when it holds no
// blank, tab or quote, else quoted, with the backslashes before a quote doubled.
void AppendQuotedArgument(CLmvString& Line, WCHAR const* Argument)
{
    if (!Line.empty()) {
        Line += u' ';
    }
    std::u16string_view text(Argument);
    // An empty argument must be quoted as well, or it would vanish from the line.
    if (!text.empty() && text.find_first_of(u" \t\n\v\"") == std::u16string_view::npos) {
        Line += text;
        return;
    }
    Line += u'"';
    size_t backslashes = 0;
    for (WCHAR c : text) {
        if (c == u'\\') {
            backslashes++;
            continue;
        }
        // Backslashes are held back until the next character shows their meaning. One backslash
        // before a quote becomes three, two for itself and one to escape the quote; before any
        // other character it stays single.
        Line.append(c == u'"' ? 2 * backslashes + 1 : backslashes, u'\\');
        backslashes = 0;
        Line += c;
    }
    // The closing quote follows, so a final run is doubled too; otherwise its last backslash would
    // escape that quote.
    Line.append(2 * backslashes, u'\\');
    Line += u'"';
}

} // namespace

bool SplitMsiexecArguments(WCHAR const* CommandLine, CLmvString& Actions, CLmvString& Others)
{
    static WCHAR const* const actions[] = {u"/i", u"/f", u"/a", u"/x", u"/j"};
    Actions.ClearString();
    Others.ClearString();
    int count = 0;
    LPWSTR* arguments = CommandLineToArgvW(CommandLine, &count);
    if (arguments == nullptr) {
        return false;
    }
    // Starts at 1 to skip the program name. Only the bare option counts as an action; a value
    // given as a separate argument after it goes to Others.
    for (int i = 1; i < count; i++) {
        bool isAction = false;
        for (WCHAR const* action : actions) {
            isAction = isAction || OptionEquals(arguments[i], action);
        }
        AppendQuotedArgument(isAction ? Actions : Others, arguments[i]);
    }
    LocalFree(arguments);
    return true;
}

bool HasQuietOption(CLmvString Text)
{
    Text.MakeLower();
    return Text.find(u"/q") != CLmvString::npos;
}

bool FindQuietMode(WCHAR const* Arguments, bool& Quiet)
{
    Quiet = false;
    // The terminating null needs a place, so 259 characters fit and 260 do not.
    if (wcslen(Arguments) >= SetupTextCharacters) {
        return false;
    }
    WCHAR path[SetupTextCharacters] = {};
    WCHAR rest[SetupTextCharacters] = {};
    // The return value isn't needed, since rest alone decides. It starts empty and stays so when
    // no slash follows the path value, which makes "/qn MsiPath=C:\pkg" not quiet.
    ParseMsiPathOption(Arguments, path, rest);
    Quiet = HasQuietOption(rest);
    return true;
}
