// The one formatter of the Windows printf dialect, for the C runtime's formatted output and any
// platform writer that formats for Windows callers.
#pragma once

#include <winnt.h>

#include <cstdarg>
#include <string>

namespace hyl {

// Appends the formatted text: narrow output is UTF-8, wide output UTF-16. False, with Out
// holding the text before the fault, for a malformed or unsupported conversion.
bool FormatWindows(std::string& Out, const CHAR* Format, va_list Args);
bool FormatWindows(std::u16string& Out, const WCHAR* Format, va_list Args);

} // namespace hyl
