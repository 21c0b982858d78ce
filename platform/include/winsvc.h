// The service control manager: the machine's driver services, created, started, stopped and
// deleted by programs.
#pragma once

#include <winnt.h>

#include <cstddef>

// The manager and its services share this one handle type, so the compiler cannot catch one passed
// for the other.
typedef struct SC_HANDLE__* SC_HANDLE;
typedef SC_HANDLE* LPSC_HANDLE;

#define SERVICES_ACTIVE_DATABASEW u"ServicesActive"
#define SERVICES_ACTIVE_DATABASEA "ServicesActive"

// Rights on the manager.
#define SC_MANAGER_CONNECT 0x0001
#define SC_MANAGER_CREATE_SERVICE 0x0002
#define SC_MANAGER_ENUMERATE_SERVICE 0x0004
#define SC_MANAGER_LOCK 0x0008
#define SC_MANAGER_QUERY_LOCK_STATUS 0x0010
#define SC_MANAGER_MODIFY_BOOT_CONFIG 0x0020
// 0x3F is the six rights above combined, which gives 0xF003F in total.
#define SC_MANAGER_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | 0x003F)

// Rights on a service.
#define SERVICE_QUERY_CONFIG 0x0001
#define SERVICE_CHANGE_CONFIG 0x0002
#define SERVICE_QUERY_STATUS 0x0004
#define SERVICE_ENUMERATE_DEPENDENTS 0x0008
#define SERVICE_START 0x0010
#define SERVICE_STOP 0x0020
#define SERVICE_PAUSE_CONTINUE 0x0040
#define SERVICE_INTERROGATE 0x0080
#define SERVICE_USER_DEFINED_CONTROL 0x0100
// 0x1FF covers the nine service rights from 0x0001 to 0x0100, which gives 0xF01FF. SYNCHRONIZE is
// not included.
#define SERVICE_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | 0x01FF)

// Service types, start types and error controls.
#define SERVICE_KERNEL_DRIVER 0x00000001
#define SERVICE_FILE_SYSTEM_DRIVER 0x00000002
#define SERVICE_WIN32_OWN_PROCESS 0x00000010
#define SERVICE_WIN32_SHARE_PROCESS 0x00000020
// Start types are consecutive numbers, not flags, and 0 is a real choice: a start type left zeroed
// means boot start, not "unset".
#define SERVICE_BOOT_START 0x00000000
#define SERVICE_SYSTEM_START 0x00000001
#define SERVICE_AUTO_START 0x00000002
#define SERVICE_DEMAND_START 0x00000003
#define SERVICE_DISABLED 0x00000004
#define SERVICE_ERROR_IGNORE 0x00000000
#define SERVICE_ERROR_NORMAL 0x00000001
#define SERVICE_ERROR_SEVERE 0x00000002
#define SERVICE_ERROR_CRITICAL 0x00000003

// Controls and states.
#define SERVICE_CONTROL_STOP 0x00000001
#define SERVICE_CONTROL_INTERROGATE 0x00000004
// States are compared for equality: SERVICE_STOP_PENDING (3) has the bits of both 1 and 2.
// SERVICE_STOPPED, SERVICE_CONTROL_STOP and SERVICE_ACCEPT_STOP are all 1 but belong to different
// fields or parameters, so mixing them up compiles unnoticed.
#define SERVICE_STOPPED 0x00000001
#define SERVICE_START_PENDING 0x00000002
#define SERVICE_STOP_PENDING 0x00000003
#define SERVICE_RUNNING 0x00000004
#define SERVICE_ACCEPT_STOP 0x00000001

typedef struct _SERVICE_STATUS {
    DWORD dwServiceType;
    DWORD dwCurrentState;
    // A bit mask, unlike dwCurrentState beside it: test it with & against SERVICE_ACCEPT_STOP.
    DWORD dwControlsAccepted;
    DWORD dwWin32ExitCode;
    DWORD dwServiceSpecificExitCode;
    DWORD dwCheckPoint;
    DWORD dwWaitHint;
} SERVICE_STATUS, *LPSERVICE_STATUS;
// Seven 4-byte fields without padding: 7 * 4 = 28.
static_assert(sizeof(SERVICE_STATUS) == 28);

// A service's configuration; the texts lie in the caller's buffer after the record.
typedef struct _QUERY_SERVICE_CONFIGA {
    DWORD dwServiceType;
    DWORD dwStartType;
    DWORD dwErrorControl;
    // This and the other text pointers lead into the buffer that holds the record, so they last
    // only as long as that buffer. Copying just the 64-byte record leaves the copy pointing into
    // the old one.
    LPSTR lpBinaryPathName;
    LPSTR lpLoadOrderGroup;
    DWORD dwTagId;
    // Two names "a" and "b" are stored as a, NUL, b, NUL, NUL: walk from string to string until an
    // empty one.
    LPSTR lpDependencies; // double-terminated list
    LPSTR lpServiceStartName;
    LPSTR lpDisplayName;
} QUERY_SERVICE_CONFIGA, *LPQUERY_SERVICE_CONFIGA;
// The three leading DWORDs end at 12 and the first pointer is aligned to 16; dwTagId fills 32 to
// 36 and the next pointer starts at 40. Four pointers from there end at 64.
static_assert(sizeof(QUERY_SERVICE_CONFIGA) == 64 && offsetof(QUERY_SERVICE_CONFIGA, lpBinaryPathName) == 16
    && offsetof(QUERY_SERVICE_CONFIGA, lpDependencies) == 40 && offsetof(QUERY_SERVICE_CONFIGA, lpDisplayName) == 56);

// The starting point for the service calls: the handle it returns is what CreateService and
// OpenService take as hSCManager, and dwDesiredAccess uses the SC_MANAGER_ rights, not the
// SERVICE_ ones.
HYL_PLATFORM_API SC_HANDLE OpenSCManagerW(LPCWSTR lpMachineName, LPCWSTR lpDatabaseName, DWORD dwDesiredAccess);
HYL_PLATFORM_API SC_HANDLE OpenSCManagerA(LPCSTR lpMachineName, LPCSTR lpDatabaseName, DWORD dwDesiredAccess);
// Returns a handle to the new service, so no separate OpenServiceW is needed. The three numbers
// after the access mask are all DWORDs, and the compiler will not notice type, start type and
// error control in the wrong order.
HYL_PLATFORM_API SC_HANDLE CreateServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, LPCWSTR lpDisplayName,
    DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl, LPCWSTR lpBinaryPathName,
    LPCWSTR lpLoadOrderGroup, LPDWORD lpdwTagId, LPCWSTR lpDependencies, LPCWSTR lpServiceStartName,
    LPCWSTR lpPassword);
HYL_PLATFORM_API SC_HANDLE CreateServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, LPCSTR lpDisplayName,
    DWORD dwDesiredAccess, DWORD dwServiceType, DWORD dwStartType, DWORD dwErrorControl, LPCSTR lpBinaryPathName,
    LPCSTR lpLoadOrderGroup, LPDWORD lpdwTagId, LPCSTR lpDependencies, LPCSTR lpServiceStartName,
    LPCSTR lpPassword);
HYL_PLATFORM_API SC_HANDLE OpenServiceW(SC_HANDLE hSCManager, LPCWSTR lpServiceName, DWORD dwDesiredAccess);
HYL_PLATFORM_API SC_HANDLE OpenServiceA(SC_HANDLE hSCManager, LPCSTR lpServiceName, DWORD dwDesiredAccess);
HYL_PLATFORM_API BOOL StartServiceW(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCWSTR* lpServiceArgVectors);
HYL_PLATFORM_API BOOL StartServiceA(SC_HANDLE hService, DWORD dwNumServiceArgs, LPCSTR* lpServiceArgVectors);
// dwControl takes a SERVICE_CONTROL_ value. A stop may pass through SERVICE_STOP_PENDING, so check
// dwCurrentState before relying on the service being stopped.
HYL_PLATFORM_API BOOL ControlService(SC_HANDLE hService, DWORD dwControl, LPSERVICE_STATUS lpServiceStatus);
HYL_PLATFORM_API BOOL QueryServiceStatus(SC_HANDLE hService, LPSERVICE_STATUS lpServiceStatus);
// ERROR_INSUFFICIENT_BUFFER, with the size needed, when the record and its texts do not fit.
HYL_PLATFORM_API BOOL QueryServiceConfigA(SC_HANDLE hService, LPQUERY_SERVICE_CONFIGA lpServiceConfig, DWORD cbBufSize,
    LPDWORD pcbBytesNeeded);
// Deleting the service does not close hService; the caller still owes it a CloseServiceHandle.
HYL_PLATFORM_API BOOL DeleteService(SC_HANDLE hService);
// Closes both kinds of handle, the manager's and a service's; each one opened needs its own call.
HYL_PLATFORM_API BOOL CloseServiceHandle(SC_HANDLE hSCObject);
