// A program's whole 32-bit exit code crosses to the process that started it with CreateProcessW
// through a pipe the program's entry writes it to; the host's status keeps only 8 bits.
#pragma once

#include <winnt.h>

// Called by the entries (main of wmain and wWinMain programs) with the code they return.
HYL_PLATFORM_API VOID HylReportExitCode(DWORD ExitCode);
