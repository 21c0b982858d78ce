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

#define PYM_POOL_PAGES 1600
#define PYM_POOL_PAGE_BYTES 4096

typedef struct _PYM_PAGE_SLOT {
    ULONG64 InUse;
    ULONG64 Page; // address of the page
} PYM_PAGE_SLOT;
static_assert(sizeof(PYM_PAGE_SLOT) == 16);

// Filled while the pool exists; all zero otherwise.
extern PYM_PAGE_SLOT PymPageSlots[PYM_POOL_PAGES];

// FALSE, the pool left empty, when the block cannot be had.
BOOLEAN CreatePagePool(VOID);
VOID FreePagePool(VOID);
