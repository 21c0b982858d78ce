// Path helpers of the shell's light-weight library.
#pragma once

#include <winnt.h>

// Whether a file or folder exists at the path; the last error tells why not.
HYL_PLATFORM_API BOOL PathFileExistsW(LPCWSTR pszPath);
