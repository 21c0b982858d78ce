// Windows Installer: handles and the state of installed products.
#pragma once

#include <winnt.h>

// A handle of the installer's own table: databases, views and records. 0 names nothing.
typedef ULONG MSIHANDLE;
static_assert(sizeof(MSIHANDLE) == 4);

typedef enum tagINSTALLSTATE {
    INSTALLSTATE_INVALIDARG = -2,
    INSTALLSTATE_UNKNOWN = -1,
    INSTALLSTATE_ADVERTISED = 1,
    INSTALLSTATE_ABSENT = 2,
    INSTALLSTATE_LOCAL = 3,
    INSTALLSTATE_SOURCE = 4,
    INSTALLSTATE_DEFAULT = 5,
} INSTALLSTATE;

// Closes a database, view or record handle; ERROR_INVALID_HANDLE for one that names nothing,
// ERROR_SUCCESS for 0.
HYL_PLATFORM_API UINT MsiCloseHandle(MSIHANDLE hAny);

// The state of the product whose code is szProduct ("{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"),
// from the machine's record of installed products; INSTALLSTATE_UNKNOWN for a product the
// machine does not know, INSTALLSTATE_INVALIDARG for a malformed code.
HYL_PLATFORM_API INSTALLSTATE MsiQueryProductStateW(LPCWSTR szProduct);
