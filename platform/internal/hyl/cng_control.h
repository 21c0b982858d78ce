// Test controls of the CNG stand-in; platform-internal, never seen by the product.
#pragma once

#include <ntdef.h>

// While Status is not STATUS_SUCCESS, BCryptEnumProviders and BCryptEnumAlgorithms fail with it.
HYL_PLATFORM_API void HylCngSetEnumerationFailure(NTSTATUS Status);
// While set, opening AlgorithmName (exact name) fails with Status; a null name clears it.
HYL_PLATFORM_API void HylCngSetOpenFailure(PCWSTR AlgorithmName, NTSTATUS Status);
// Algorithm handles of the primitive provider open in this process, user and kernel mode alike.
HYL_PLATFORM_API LONG64 HylCngOpenAlgorithms(void);
// With a seed, BCryptGenRandom returns a fixed stream derived from it, restarted by each call
// of this function; a null seed returns to the system generator.
HYL_PLATFORM_API void HylCngSetRandomSeed(const UCHAR* Seed, ULONG SeedLength);
// BCryptGenRandom hands out these bytes first, in order and across calls, before the seeded
// stream or the system generator; each call of this function replaces what is left, a null
// pointer drops it.
HYL_PLATFORM_API void HylCngSetRandomBytes(const UCHAR* Bytes, ULONG Length);
