// User-mode registry access over the machine hive (Reg*).
#pragma once

#include <winnt.h>

typedef LONG LSTATUS;
typedef ACCESS_MASK REGSAM;
// A pointer to a structure that is never completed here: it cannot be dereferenced, and the
// compiler rejects passing an SC_HANDLE in its place.
typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
// Declared by name only, which is enough for the pointer parameters below and spares this header
// the ones that define them.
struct _SECURITY_ATTRIBUTES;
struct _FILETIME;

// Predefined roots. HKEY_LOCAL_MACHINE is \Registry\Machine, HKEY_USERS is \Registry\User and
// HKEY_CURRENT_USER is the machine's one interactive user beneath it; the others are not kept.
#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
// The cast to LONG makes the number negative, so widening to a 64-bit pointer extends the sign:
// 0xFFFFFFFF80000001. Comparing a handle with plain 0x80000001 would not match.
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))
#define HKEY_USERS ((HKEY)(ULONG_PTR)((LONG)0x80000003))
#define HKEY_PERFORMANCE_DATA ((HKEY)(ULONG_PTR)((LONG)0x80000004))
#define HKEY_CURRENT_CONFIG ((HKEY)(ULONG_PTR)((LONG)0x80000005))
#define HKEY_DYN_DATA ((HKEY)(ULONG_PTR)((LONG)0x80000006))

// A key received through phkResult is released with RegCloseKey.
HYL_PLATFORM_API LSTATUS RegOpenKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
HYL_PLATFORM_API LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR lpSubKey, DWORD ulOptions, REGSAM samDesired, PHKEY phkResult);
// lpdwDisposition tells the two successful outcomes apart: REG_CREATED_NEW_KEY or
// REG_OPENED_EXISTING_KEY.
HYL_PLATFORM_API LSTATUS RegCreateKeyExW(HKEY hKey, LPCWSTR lpSubKey, DWORD Reserved, LPWSTR lpClass, DWORD dwOptions,
    REGSAM samDesired, struct _SECURITY_ATTRIBUTES* lpSecurityAttributes, PHKEY phkResult, LPDWORD lpdwDisposition);
HYL_PLATFORM_API LSTATUS RegCloseKey(HKEY hKey);
HYL_PLATFORM_API LSTATUS RegFlushKey(HKEY hKey);
HYL_PLATFORM_API LSTATUS RegDeleteKeyW(HKEY hKey, LPCWSTR lpSubKey);

// lpcbData counts bytes, not characters, and goes both ways: the buffer's size in, the data's size
// out.
HYL_PLATFORM_API LSTATUS RegQueryValueExW(HKEY hKey, LPCWSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
    LPBYTE lpData, LPDWORD lpcbData);
HYL_PLATFORM_API LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR lpValueName, LPDWORD lpReserved, LPDWORD lpType,
    LPBYTE lpData, LPDWORD lpcbData);
// cbData is in bytes and, for text, should include the terminator: u"ab" is three 2-byte units, so
// 6.
HYL_PLATFORM_API LSTATUS RegSetValueExW(HKEY hKey, LPCWSTR lpValueName, DWORD Reserved, DWORD dwType,
    const BYTE* lpData, DWORD cbData);
HYL_PLATFORM_API LSTATUS RegSetValueExA(HKEY hKey, LPCSTR lpValueName, DWORD Reserved, DWORD dwType,
    const BYTE* lpData, DWORD cbData);
HYL_PLATFORM_API LSTATUS RegDeleteValueW(HKEY hKey, LPCWSTR lpValueName);

// Name sizes are in characters here (the cch prefix), while RegEnumValueW mixes both units:
// characters for the name, bytes for the data.
HYL_PLATFORM_API LSTATUS RegEnumKeyExW(HKEY hKey, DWORD dwIndex, LPWSTR lpName, LPDWORD lpcchName, LPDWORD lpReserved,
    LPWSTR lpClass, LPDWORD lpcchClass, struct _FILETIME* lpftLastWriteTime);
HYL_PLATFORM_API LSTATUS RegEnumValueW(HKEY hKey, DWORD dwIndex, LPWSTR lpValueName, LPDWORD lpcchValueName,
    LPDWORD lpReserved, LPDWORD lpType, LPBYTE lpData, LPDWORD lpcbData);
HYL_PLATFORM_API LSTATUS RegQueryInfoKeyW(HKEY hKey, LPWSTR lpClass, LPDWORD lpcchClass, LPDWORD lpReserved,
    LPDWORD lpcSubKeys, LPDWORD lpcbMaxSubKeyLen, LPDWORD lpcbMaxClassLen, LPDWORD lpcValues,
    LPDWORD lpcbMaxValueNameLen, LPDWORD lpcbMaxValueLen, LPDWORD lpcbSecurityDescriptor,
    struct _FILETIME* lpftLastWriteTime);
