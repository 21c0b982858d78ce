// Objects behind BCrypt handles and the table of algorithm families of the primitive provider.
#pragma once

#include <bcrypt.h>

#define CNG_ALG_MAGIC 0x484C4741  // "AGLH"
#define CNG_HASH_MAGIC 0x48534148 // "HASH"

struct CNG_FAMILY;

// One algorithm of "Microsoft Primitive Provider".
struct CNG_ALGORITHM {
    PCWSTR Name;
    ULONG Interface;          // BCRYPT_*_INTERFACE; its operation class is 1 << (Interface - 1)
    ULONG FirstVersion;       // first Windows version code offering it (0x0603 is 6.3)
    const CNG_FAMILY* Family; // none: listed but not built on this platform
    ULONG Index;              // row in the family's own table
};

struct CNG_ALG_OBJECT {
    ULONG Magic;
    ULONG Flags; // open flags
    const CNG_ALGORITHM* Algorithm;
};

// A property value to hand out under CNG's size rules.
struct CNG_PROPERTY {
    const void* Data;
    ULONG Size;
    ULONG Dword;   // storage for a u32 value
    PVOID Pointer; // storage for a handle value
};

inline NTSTATUS CngPropertyDword(CNG_PROPERTY* Property, ULONG Value)
{
    Property->Dword = Value;
    Property->Data = &Property->Dword;
    Property->Size = sizeof(ULONG);
    return STATUS_SUCCESS;
}

// What each family adds to the common algorithm-handle code.
struct CNG_FAMILY {
    ULONG OpenFlags; // open flags besides BCRYPT_PROV_DISPATCH
    NTSTATUS (*Open)(const CNG_ALGORITHM* Algorithm);
    // Family properties of an algorithm handle; none: STATUS_NOT_SUPPORTED for all.
    NTSTATUS (*GetProperty)(const CNG_ALG_OBJECT* Algorithm, PCWSTR Property, CNG_PROPERTY* Value);
};

extern const CNG_FAMILY CngHashFamily;
extern const CNG_FAMILY CngRngFamily;
extern const CNG_FAMILY CngKdfFamily;

// The algorithm object behind a handle of the given family (any family when none), or none.
CNG_ALG_OBJECT* CngAlgorithmFromHandle(BCRYPT_HANDLE Handle, const CNG_FAMILY* Family);

// Hash objects, for the property code.
BOOLEAN CngIsHashHandle(BCRYPT_HANDLE Handle);
CNG_ALG_OBJECT* CngHashAlgorithm(BCRYPT_HANDLE Hash);

// Kernel mode: fails in debug builds when the IRQL is above what the open flags allow.
void CngCheckIrql(ULONG OpenFlags, const char* Function);

bool CngNameEquals(PCWSTR a, PCWSTR b);
SIZE_T CngNameBytes(PCWSTR Name); // with the terminating NUL
void CngTrace(const char* Format, ...) __attribute__((format(printf, 1, 2)));
