// User-mode images: loading by name or path, their routines, module handles and file names.
#pragma once

#include <winnt.h>

typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
// Any routine; callers cast it to the routine's own type.
typedef void (*FARPROC)(void);

#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

#define LOAD_LIBRARY_REQUIRE_SIGNED_TARGET 0x00000080
#define LOAD_LIBRARY_SEARCH_APPLICATION_DIR 0x00000200
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#define LOAD_LIBRARY_SEARCH_DEFAULT_DIRS 0x00001000

// Exports of a user image (its routines are hidden otherwise), spelt as Windows spells them.
#define __declspec(what) HYL_DECLSPEC_##what
#define HYL_DECLSPEC_dllexport __attribute__((visibility("default")))
#define HYL_DECLSPEC_dllimport

// An image's entry, when it has one: called with DLL_PROCESS_ATTACH when the image is loaded
// into the process (lpvReserved NULL) and DLL_PROCESS_DETACH when the last FreeLibrary unloads
// it (NULL) or the process exits (non-NULL), under the loader lock, which the calling thread
// may take again. An attach that returns FALSE fails the load. Threads are not announced.
extern "C" __attribute__((visibility("default"))) BOOL WINAPI DllMain(
    HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved);

// Loads an image: a name with a folder from that folder (through the path rule), a bare name
// (".dll" added when it has no extension) from a loaded module of that name or else the search
// folders: the program's folder, System32, the Windows folder and the current directory, or
// those SetDefaultDllDirectories chose. An image file is an ELF shared object, or a PE-style
// header carrying the image's version with the ELF code beside it as NAME.elf. Errors:
// ERROR_MOD_NOT_FOUND (no such image), ERROR_BAD_EXE_FORMAT (a file that is no image),
// ERROR_DLL_INIT_FAILED (its attach said FALSE).
HYL_PLATFORM_API HMODULE LoadLibraryW(LPCWSTR lpLibFileName);
HYL_PLATFORM_API HMODULE LoadLibraryA(LPCSTR lpLibFileName);
// The same; LOAD_LIBRARY_REQUIRE_SIGNED_TARGET also refuses, with ERROR_INVALID_IMAGE_HASH, an
// image whose files the machine does not list as signed. Other flags and hFile are refused.
HYL_PLATFORM_API HMODULE LoadLibraryExW(LPCWSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
HYL_PLATFORM_API HMODULE LoadLibraryExA(LPCSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);
// Drops one load; the last one detaches and unloads the image. Built-in modules stay.
HYL_PLATFORM_API BOOL FreeLibrary(HMODULE hLibModule);
// An exported routine or variable by name (ordinals are refused): ERROR_PROC_NOT_FOUND.
HYL_PLATFORM_API FARPROC GetProcAddress(HMODULE hModule, LPCSTR lpProcName);
// A module already loaded, by name or path, without loading it again: NULL names the program;
// kernel32.dll and ntdll.dll are always there.
HYL_PLATFORM_API HMODULE GetModuleHandleW(LPCWSTR lpModuleName);
HYL_PLATFORM_API HMODULE GetModuleHandleA(LPCSTR lpModuleName);
// The module's Windows path; cut to nSize - 1 characters and terminated, returning nSize with
// ERROR_INSUFFICIENT_BUFFER, when it does not fit.
HYL_PLATFORM_API DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);
HYL_PLATFORM_API DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);
// The folders bare names are searched in from now on: LOAD_LIBRARY_SEARCH_SYSTEM32,
// LOAD_LIBRARY_SEARCH_APPLICATION_DIR or LOAD_LIBRARY_SEARCH_DEFAULT_DIRS (both).
HYL_PLATFORM_API BOOL SetDefaultDllDirectories(DWORD DirectoryFlags);
