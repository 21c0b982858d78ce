// UPymProv's process-wide state: written at process attach and detach only, read by any thread.
#pragma once

#include <bcrypt_provider.h>

#include "pymos.h"

// The handle of \\.\PYMPROVUSER; INVALID_HANDLE_VALUE while the device is not open.
HANDLE GetDeviceHandle(VOID);

// bcryptprimitives.dll's secret-agreement table of "ECDH"; none when the image, its getter or
// the table is missing.
extern BCRYPT_SECRET_AGREEMENT_FUNCTION_TABLE* PymPrimitiveEcdhTable;

// Opens the device, bcryptprimitives.dll, the software provider handles and the curve table;
// what cannot be opened stays closed and start-up goes on.
VOID ProviderStartup(VOID);
// Releases what ProviderStartup opened, and only that.
VOID ProviderShutdown(VOID);
