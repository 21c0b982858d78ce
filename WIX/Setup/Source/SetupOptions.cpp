#include "SetupOptions.h"

#include "LmvDebug.h"

#include <wincrt.h>

bool StripLastPathComponent(WCHAR* Path)
{
    if (Path == nullptr || Path[0] == u'\0') {
        return false;
    }
    WCHAR* last = wcsrchr(Path, u'\\');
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
    LmvSafeCopy(LMV_FILE, __LINE__, Rest, SetupTextCharacters, slash);
    *slash = u'\0';
    LmvSafeCopy(LMV_FILE, __LINE__, Path, SetupTextCharacters, value);
    TrimTrailingBlanks(Path);
    return true;
}
