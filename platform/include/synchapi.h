// User-mode events and waits on handles.
#pragma once

#include <winnt.h>

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

#define WAIT_OBJECT_0 0x00000000L
#define WAIT_ABANDONED_0 0x00000080L
#define WAIT_FAILED 0xFFFFFFFF
#ifndef MAXIMUM_WAIT_OBJECTS
#define MAXIMUM_WAIT_OBJECTS 64
#endif

// Closes any handle: events, devices.
HYL_PLATFORM_API BOOL CloseHandle(HANDLE hObject);

// Unnamed events only; a name fails with ERROR_CALL_NOT_IMPLEMENTED.
HYL_PLATFORM_API HANDLE CreateEventW(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
    LPCWSTR lpName);
HYL_PLATFORM_API HANDLE CreateEventA(LPSECURITY_ATTRIBUTES lpEventAttributes, BOOL bManualReset, BOOL bInitialState,
    LPCSTR lpName);
HYL_PLATFORM_API BOOL SetEvent(HANDLE hEvent);
HYL_PLATFORM_API BOOL ResetEvent(HANDLE hEvent);

// Waits for an event, a thread (signalled when it ends) or a device handle (signalled when an
// I/O without an event ends).
// Returns WAIT_OBJECT_0 (+ index), WAIT_TIMEOUT or WAIT_FAILED; an auto-reset event that ends
// a wait is reset by it.
HYL_PLATFORM_API DWORD WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds);
HYL_PLATFORM_API DWORD WaitForMultipleObjects(DWORD nCount, const HANDLE* lpHandles, BOOL bWaitAll,
    DWORD dwMilliseconds);
