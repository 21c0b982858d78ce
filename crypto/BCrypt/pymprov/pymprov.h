// PYMProv driver-wide declarations: pool, parameters, configuration, device context.
#pragma once

#include "pymos.h"

// Pool tags, written as the characters appear in a pool dump.
#define PYM_POOL_TAG 0x49434850UL      // "PHCI" provider objects and handle tables
#define PYM_REGISTRY_TAG 0x314D5950UL  // "PYM1" registry reads
#define PYM_SCRATCH_TAG 0x4D59504DUL   // "MPYM" 8192-byte scratch blocks
#define PYM_SMALL_TAG 0x4D595049UL     // "IPYM" 256-byte blocks

#define PYM_SCRATCH_BLOCK_SIZE 8192
#define PYM_SMALL_BLOCK_SIZE 256
#define PYM_STATISTICS_COUNTERS 12

_Ret_maybenull_ PVOID PoolAllocateZeroed(_In_ ULONG64 Size, _In_ POOL_TYPE PoolType);
VOID PoolFree(_In_opt_ PVOID Block);
// Zeroes the whole block, as it was allocated, then frees it: for objects that held secrets.
VOID PoolWipeAndFree(_In_opt_ PVOID Block);

typedef struct _PYM_PROV_DEVEXT {
    LOOKASIDE_LIST_EX ScratchList;
    LOOKASIDE_LIST_EX SmallList;
    ULONG64 SessionSize;
    ULONG Statistics[PYM_STATISTICS_COUNTERS];
} PYM_PROV_DEVEXT, *PPYM_PROV_DEVEXT;

// "HardwareMinSize": read by the AES provider's load-balancing configuration.
extern ULONG PymHardwareMinSize;
// The control device's context while the device exists.
extern PPYM_PROV_DEVEXT PymDeviceExtension;

// Reads "SWFailOverDisabled" into the configuration's fail-over switch and "HardwareMinSize".
_IRQL_requires_(PASSIVE_LEVEL) VOID ReadDriverParameters(_Inout_ PPYM_PROV_CONFIG Configuration);
