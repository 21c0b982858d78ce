// The platform layer of the provider framework: what the kernel build (PymProv.sys) and the
// user build (upymprov.dll) each do their own way. os_kernel.cpp and the user provider's
// os_user.cpp implement it.
#pragma once

#ifdef _KERNEL_MODE
#include <ntddk.h>
#else
#include <ntstatus.h>
#include <windows.h>
// User mode pages nothing in.
#ifndef PAGED_CODE
#define PAGED_CODE()
#endif
#endif
#include <bcrypt.h>

#define PYM_WINDOWS_10_VERSION_CODE 0x0A000000UL
#define PYM_WINDOWS_8_VERSION_CODE 0x06030000UL

typedef struct _PYM_PROV_CONFIG {
    BOOLEAN SoftwareFailOver;
    ULONG WindowsVersion;
} PYM_PROV_CONFIG, *PPYM_PROV_CONFIG;

// The configuration the registry was given at start-up.
extern PYM_PROV_CONFIG PymDriverConfig;

#ifdef _KERNEL_MODE
// Serialise the lazy opening of software provider handles and the making of keys' software
// twins. DriverEntry initialises them.
extern FAST_MUTEX PymSoftwareHandleMutex;
extern FAST_MUTEX PymTwinMutex;
// The driver's random numbers are never sent back to the accelerator.
#define PYM_RNG_OPEN_FLAGS BCRYPT_PROV_DISPATCH
// Registrations open their software handles on first use, the dispatch one as well.
#define PYM_OPEN_AT_REGISTRATION FALSE
#define PYM_DISPATCH_HANDLES TRUE
#else
#define PYM_RNG_OPEN_FLAGS 0
// A registration opens its plain software handle at once; none is opened for dispatch.
#define PYM_OPEN_AT_REGISTRATION TRUE
#define PYM_DISPATCH_HANDLES FALSE
#endif

// Zeroed memory that keeps its size, so a block that held key material can be wiped whole.
_Ret_maybenull_ PVOID PymAllocateZeroed(_In_ ULONG64 Size);
VOID PymFree(_In_opt_ PVOID Block);
VOID PymWipeAndFree(_In_opt_ PVOID Block);

// The software-handle lock and the twin lock; CNG may be called while either is held.
_IRQL_requires_(PASSIVE_LEVEL) VOID AcquireSoftwareHandleLock(VOID);
_IRQL_requires_(PASSIVE_LEVEL) VOID ReleaseSoftwareHandleLock(VOID);
_IRQL_requires_(PASSIVE_LEVEL) VOID AcquireTwinLock(VOID);
_IRQL_requires_(PASSIVE_LEVEL) VOID ReleaseTwinLock(VOID);

// Whether an object's operation may go to the accelerator now.
_IRQL_requires_max_(DISPATCH_LEVEL) BOOLEAN IsHardwareUsable(_In_ PVOID Object);

// The first four data bytes of a value of the service's Parameters key, whatever its type.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS ReadParameterDword(_In_ PCWSTR ValueName, _Inout_ PULONG Value);
