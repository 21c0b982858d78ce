// User-interface resources of a module: its string table.
#pragma once

#include <libloaderapi.h>

// Copies string uID of the module's string table (hInstance NULL: the program) into lpBuffer,
// cut to cchBufferMax - 1 characters and terminated; returns the characters copied. With
// cchBufferMax 0, lpBuffer receives a read-only pointer to the string and the result is its
// whole length. A missing string gives 0 and ERROR_RESOURCE_NAME_NOT_FOUND.
HYL_PLATFORM_API int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);

// ---- Message boxes ----

typedef struct HWND__* HWND;

#define MB_OK 0x00000000L
#define MB_TYPEMASK 0x0000000FL
#define MB_ICONERROR 0x00000010L
#define MB_ICONWARNING 0x00000030L
#define MB_ICONINFORMATION 0x00000040L
#define IDOK 1

// The machine has no desktop: the box is appended to messageboxes.txt in the machine folder
// (one "caption TAB text TAB flags" line, UTF-8) and printed on standard error, and answers IDOK.
// Only the OK button is built; hWnd must be NULL.
HYL_PLATFORM_API int MessageBoxW(HWND hWnd, LPCWSTR lpText, LPCWSTR lpCaption, UINT uType);

// ---- GUI entry point ----

#define SW_SHOWDEFAULT 10

// A program that links hylwinmain starts here: its own instance, no previous one, the command
// line after the program name and SW_SHOWDEFAULT; what it returns is the process's exit code.
int wWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nShowCmd);
