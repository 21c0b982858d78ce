// The application manifest of a program: the resource compiler (hylrc) writes a script's
// RT_MANIFEST resource into a section of the image file of its own, where a process start reads
// it from the file before the program runs, as Windows reads the manifest of the image it starts.
#pragma once

#include <winnt.h>

#define HYL_MANIFEST_SECTION ".hyl_manifest"

// ERROR_SUCCESS when this process may start the program file at Path (a host path) as it
// stands: ERROR_ELEVATION_REQUIRED when its manifest's requestedExecutionLevel is
// "requireAdministrator" and this process does not run as an administrator (root), which here
// cannot elevate. A file without a manifest, or that is no image, asks for nothing.
HYL_PLATFORM_API DWORD HylCheckRequestedExecutionLevel(const char* Path);

// The same check of this program's own image, for the entries of programs started from a
// shell rather than by CreateProcessW: the refusal's message goes to standard error.
HYL_PLATFORM_API DWORD HylCheckOwnExecutionLevel(void);
