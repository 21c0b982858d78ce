// Base types with the sizes Windows x64 gives them (LLP64: ULONG is 32-bit).
#pragma once

#include <cstddef>
#include <cstdint>

#include <guiddef.h>
#include <sal.h>

#define VOID void
typedef void* PVOID;
typedef const void* PCVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;

// Plain char may be signed or unsigned depending on the target, so SCHAR and UCHAR spell out the
// sign where it matters.
typedef char CHAR;
typedef signed char SCHAR;
typedef unsigned char UCHAR;
typedef int16_t SHORT;
typedef uint16_t USHORT;
// Fixed-width types are used because plain long is 64 bits on LP64 targets, which would shift
// every structure that holds a LONG or ULONG.
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int32_t INT;
typedef uint32_t UINT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef int64_t LONG64;
typedef uint64_t ULONG64;
typedef int64_t INT64;
typedef uint64_t UINT64;
typedef int32_t INT32;
typedef uint32_t UINT32;
typedef uint16_t UINT16;
typedef uint8_t UINT8;
typedef int8_t INT8;
typedef int16_t INT16;
typedef uint32_t DWORD32;
typedef uint64_t DWORD64;
typedef int64_t LONG_PTR;
typedef uint64_t ULONG_PTR;
typedef int64_t INT_PTR;
typedef uint64_t UINT_PTR;
typedef uint64_t DWORD_PTR;
typedef DWORD_PTR* PDWORD_PTR;
typedef uint64_t SIZE_T;
typedef int64_t SSIZE_T;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
// BOOL takes four bytes and BOOLEAN one, so the two cannot be swapped in a structure or behind a
// pointer.
typedef int32_t BOOL;
typedef uint8_t BOOLEAN;
// UTF-16 code units of two bytes. String literals need the u"" prefix, as wchar_t is a different
// type here.
typedef char16_t WCHAR;
typedef float FLOAT;

typedef CHAR* PCHAR;
typedef CHAR* PSTR;
typedef CHAR* LPSTR;
typedef const CHAR* PCSTR;
typedef const CHAR* LPCSTR;
typedef UCHAR* PUCHAR;
typedef const UCHAR* PCUCHAR;
typedef USHORT* PUSHORT;
typedef LONG* PLONG;
typedef ULONG* PULONG;
typedef const ULONG* PCULONG;
typedef LONGLONG* PLONGLONG;
typedef ULONGLONG* PULONGLONG;
typedef ULONG64* PULONG64;
typedef ULONG_PTR* PULONG_PTR;
typedef SIZE_T* PSIZE_T;
typedef BYTE* PBYTE;
typedef BYTE* LPBYTE;
typedef const BYTE* PCBYTE;
typedef WORD* PWORD;
typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
typedef BOOL* PBOOL;
typedef BOOL* LPBOOL;
typedef BOOLEAN* PBOOLEAN;
typedef WCHAR* PWCHAR;
typedef WCHAR* PWSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* PCWSTR;
typedef const WCHAR* LPCWSTR;
typedef const WCHAR* PCWCH;

typedef void* HANDLE;
typedef HANDLE* PHANDLE;

#ifndef TRUE
#define TRUE 1
#define FALSE 0
#endif
#ifndef NULL
#define NULL nullptr
#endif
#define CONST const

typedef LONG NTSTATUS;
typedef NTSTATUS* PNTSTATUS;
// Tests only the sign: 0 and informational 0x40000000 pass, while 0x80000005 is negative as a LONG
// and fails, so warnings count as failures too.
#define NT_SUCCESS(Status) (((NTSTATUS)(Status)) >= 0)
#define NT_INFORMATION(Status) ((((ULONG)(Status)) >> 30) == 1)
#define NT_WARNING(Status) ((((ULONG)(Status)) >> 30) == 2)
#define NT_ERROR(Status) ((((ULONG)(Status)) >> 30) == 3)

typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    };
    // Overlays both halves, with LowPart as the low 32 bits on little-endian x64. For -1, LowPart
    // reads 0xFFFFFFFF and HighPart -1, which is why only the high half is signed.
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;
typedef union _ULARGE_INTEGER {
    struct {
        ULONG LowPart;
        ULONG HighPart;
    };
    ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;
static_assert(sizeof(LARGE_INTEGER) == 8);

// Counted UTF-16 string; Length and MaximumLength are in bytes.
typedef struct _UNICODE_STRING {
    // Excludes any terminator, and Buffer need not have one: u"ab" has Length 4, that is, two
    // characters.
    USHORT Length;
    USHORT MaximumLength;
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING* PCUNICODE_STRING;
static_assert(sizeof(UNICODE_STRING) == 16 && offsetof(UNICODE_STRING, Buffer) == 8);

typedef struct _STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} STRING, ANSI_STRING, *PSTRING, *PANSI_STRING;
typedef const STRING* PCSZ_STRING;

typedef struct _LIST_ENTRY {
    struct _LIST_ENTRY* Flink;
    struct _LIST_ENTRY* Blink;
} LIST_ENTRY, *PLIST_ENTRY;
static_assert(sizeof(LIST_ENTRY) == 16);

typedef struct _SINGLE_LIST_ENTRY {
    struct _SINGLE_LIST_ENTRY* Next;
} SINGLE_LIST_ENTRY, *PSINGLE_LIST_ENTRY;

#define FIELD_OFFSET(type, field) ((LONG)offsetof(type, field))
#define RTL_FIELD_SIZE(type, field) (sizeof(((type*)0)->field))
// Works on true arrays only; a pointer would give the pointer's size divided by the element's.
#define RTL_NUMBER_OF(a) (sizeof(a) / sizeof((a)[0]))
#define ARRAYSIZE(a) RTL_NUMBER_OF(a)
// Steps back from an embedded field to its structure: a LIST_ENTRY at offset 16 found at 0x1010
// gives 0x1000. The field named must be the one the address points to.
#define CONTAINING_RECORD(address, type, field) \
    ((type*)((PCHAR)(address) - offsetof(type, field)))
#define ARGUMENT_PRESENT(p) ((p) != NULL)
#define UNREFERENCED_PARAMETER(p) ((void)(p))
#define C_ASSERT(e) static_assert(e, #e)
// The alignment must be a power of two, since its value less one serves as the mask: 13 by 8 gives
// (13 + 7) & ~7 = 16. A length near the 64-bit limit wraps round to a small result.
#define ALIGN_UP_BY(length, alignment) \
    (((ULONG_PTR)(length) + (alignment) - 1) & ~((ULONG_PTR)(alignment) - 1))
#define ALIGN_DOWN_BY(length, alignment) ((ULONG_PTR)(length) & ~((ULONG_PTR)(alignment) - 1))
// The first argument is the low byte: MAKEWORD(0x34, 0x12) is 0x1234.
#define MAKEWORD(a, b) ((WORD)(((BYTE)(a)) | (((WORD)((BYTE)(b))) << 8)))
#define LOWORD(l) ((WORD)(((DWORD_PTR)(l)) & 0xffff))
#define HIWORD(l) ((WORD)((((DWORD_PTR)(l)) >> 16) & 0xffff))
#define MAXULONG 0xffffffffUL
#define MAXUSHORT 0xffff
#define MAXLONG 0x7fffffffL
#define MAXULONG_PTR (~((ULONG_PTR)0))
#define MAXSIZE_T (~((SIZE_T)0))

// Platform entry points have C linkage and are exported from the platform's shared objects.
#define HYL_PLATFORM_API extern "C" __attribute__((visibility("default")))

#include <ntstatus.h>
