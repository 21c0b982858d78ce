// Automation strings (BSTR: a length before the text, a terminator after it) and VARIANTs.
#pragma once

#include <objbase.h>

typedef OLECHAR* BSTR;
typedef USHORT VARTYPE;
typedef SHORT VARIANT_BOOL;

#define VT_EMPTY 0
#define VT_NULL 1
#define VT_I4 3
#define VT_BSTR 8
#define VT_BOOL 11

#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

typedef struct tagVARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONG lVal;
        VARIANT_BOOL boolVal;
        BSTR bstrVal;
        BYTE reserved[16];
    };
} VARIANT, *LPVARIANT;
static_assert(sizeof(VARIANT) == 24 && offsetof(VARIANT, bstrVal) == 8);

// A new string holding the text; NULL for NULL text or when memory runs out.
HYL_PLATFORM_API BSTR SysAllocString(const OLECHAR* psz);
HYL_PLATFORM_API BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui);
// Frees a string (NULL is allowed).
HYL_PLATFORM_API void SysFreeString(BSTR bstrString);
// Characters of the string, 0 for NULL.
HYL_PLATFORM_API UINT SysStringLen(BSTR pbstr);

HYL_PLATFORM_API void VariantInit(VARIANT* pvarg);
// Frees what the variant holds and leaves it VT_EMPTY.
HYL_PLATFORM_API HRESULT VariantClear(VARIANT* pvarg);
