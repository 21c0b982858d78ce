// User-interface resources of a module: its string table.
#pragma once

#include <libloaderapi.h>

// Copies string uID of the module's string table (hInstance NULL: the program) into lpBuffer,
// cut to cchBufferMax - 1 characters and terminated; returns the characters copied. With
// cchBufferMax 0, lpBuffer receives a read-only pointer to the string and the result is its
// whole length. A missing string gives 0 and ERROR_RESOURCE_NAME_NOT_FOUND.
HYL_PLATFORM_API int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);
