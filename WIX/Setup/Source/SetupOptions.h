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

// A case-insensitive comparison of the two whole texts.
bool OptionEquals(WCHAR const* First, WCHAR const* Second);

// True when the whole argument text is one of the installer options the setup program refuses.
bool IsRefusedCommandLine(WCHAR const* Arguments);

// Splits CommandLine (the program's own, its name first) by Windows' rules into the msiexec action
// options and the others, each list joined by blanks with every argument quoted by the same rules,
// so msiexec receives exactly the arguments the program received.
bool SplitMsiexecArguments(WCHAR const* CommandLine, CLmvString& Actions, CLmvString& Others);

// True when Text holds "/q" in any case.
bool HasQuietOption(CLmvString Text);

// Quiet mode from the argument text: "/q" in any case among the options after the MsiPath value,
// or anywhere when there is no MsiPath option. False when the text does not fit its buffers.
bool FindQuietMode(WCHAR const* Arguments, bool& Quiet);
