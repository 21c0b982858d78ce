// The setup program's command line: paths cut in place, the installer options it refuses, the
// options it hands on to msiexec and the text that decides quiet mode.
#pragma once

#include "LmvString.h"

#include <windows.h>

// The buffers of one run's paths and option texts, in characters.
constexpr size_t SetupTextCharacters = MAX_PATH;

// Ends Path at its last backslash; ".\" when there is none or only a leading one.
bool StripLastPathComponent(WCHAR* Path);

// Ends Text before its trailing blanks.
bool TrimTrailingBlanks(WCHAR* Text);

// True when "MsiPath=" occurs in Arguments; Rest receives the options that follow its value
// (from the first "/" after it), or the whole text when it is absent. Both outputs hold
// SetupTextCharacters characters.
bool ParseMsiPathOption(WCHAR const* Arguments, WCHAR* Path, WCHAR* Rest);
