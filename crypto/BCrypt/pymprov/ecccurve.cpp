// The elliptic-curve layer of the ECDH and ECDSA families: the NIST curves built in, curve25519
// taken from the software provider, keys bound to curves by name, parameters or length,
// "ECCParameters" records, the checks of caller keys, and public keys derived on the
// accelerator.
#include "ecccurve.h"

#include <accellib.h>
#include <wincrt.h>

#include <pymtrace.h>

#include "cryptoutil.h"
#include "swprov.h"

DEFINE_TRACE_MESSAGE_GUID(PymTraceProvider, 0x6d2b9e41, 0x3c7a, 0x4f18, 0xa5, 0x0e, 0x91, 0x2c, 0x64, 0xb8, 0x1d, 0x37);

// Trace messages of this file.
#define TRACE_CURVE25519_UNAVAILABLE 1 // status
#define TRACE_CURVE25519_RELEASE_FAILED 2 // status

// Calls of one point multiplication while the accelerator answers busy.
#define PYM_ECC_MULTIPLY_CALLS 10
#define PYM_ECC_NIST_CURVES 3
// Room in a scratch block for a scalar and for its clamped copy.
#define PYM_ECC_SCALAR_SPAN 128

// Domain parameters of NIST P-256, P-384 and P-521, 66-byte numbers with their leading zeros.
static const UCHAR P256P[32] = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
};
static const UCHAR P256A[32] = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfc,
};
static const UCHAR P256B[32] = {
    0x5a, 0xc6, 0x35, 0xd8, 0xaa, 0x3a, 0x93, 0xe7, 0xb3, 0xeb, 0xbd, 0x55,
    0x76, 0x98, 0x86, 0xbc, 0x65, 0x1d, 0x06, 0xb0, 0xcc, 0x53, 0xb0, 0xf6,
    0x3b, 0xce, 0x3c, 0x3e, 0x27, 0xd2, 0x60, 0x4b,
};
static const UCHAR P256Gx[32] = {
    0x6b, 0x17, 0xd1, 0xf2, 0xe1, 0x2c, 0x42, 0x47, 0xf8, 0xbc, 0xe6, 0xe5,
    0x63, 0xa4, 0x40, 0xf2, 0x77, 0x03, 0x7d, 0x81, 0x2d, 0xeb, 0x33, 0xa0,
    0xf4, 0xa1, 0x39, 0x45, 0xd8, 0x98, 0xc2, 0x96,
};
static const UCHAR P256Gy[32] = {
    0x4f, 0xe3, 0x42, 0xe2, 0xfe, 0x1a, 0x7f, 0x9b, 0x8e, 0xe7, 0xeb, 0x4a,
    0x7c, 0x0f, 0x9e, 0x16, 0x2b, 0xce, 0x33, 0x57, 0x6b, 0x31, 0x5e, 0xce,
    0xcb, 0xb6, 0x40, 0x68, 0x37, 0xbf, 0x51, 0xf5,
};
static const UCHAR P256N[32] = {
    0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17, 0x9e, 0x84,
    0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51,
};
static const UCHAR P384P[48] = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xff, 0xff,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xff,
};
static const UCHAR P384A[48] = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe, 0xff, 0xff, 0xff, 0xff,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0xfc,
};
static const UCHAR P384B[48] = {
    0xb3, 0x31, 0x2f, 0xa7, 0xe2, 0x3e, 0xe7, 0xe4, 0x98, 0x8e, 0x05, 0x6b,
    0xe3, 0xf8, 0x2d, 0x19, 0x18, 0x1d, 0x9c, 0x6e, 0xfe, 0x81, 0x41, 0x12,
    0x03, 0x14, 0x08, 0x8f, 0x50, 0x13, 0x87, 0x5a, 0xc6, 0x56, 0x39, 0x8d,
    0x8a, 0x2e, 0xd1, 0x9d, 0x2a, 0x85, 0xc8, 0xed, 0xd3, 0xec, 0x2a, 0xef,
};
static const UCHAR P384Gx[48] = {
    0xaa, 0x87, 0xca, 0x22, 0xbe, 0x8b, 0x05, 0x37, 0x8e, 0xb1, 0xc7, 0x1e,
    0xf3, 0x20, 0xad, 0x74, 0x6e, 0x1d, 0x3b, 0x62, 0x8b, 0xa7, 0x9b, 0x98,
    0x59, 0xf7, 0x41, 0xe0, 0x82, 0x54, 0x2a, 0x38, 0x55, 0x02, 0xf2, 0x5d,
    0xbf, 0x55, 0x29, 0x6c, 0x3a, 0x54, 0x5e, 0x38, 0x72, 0x76, 0x0a, 0xb7,
};
static const UCHAR P384Gy[48] = {
    0x36, 0x17, 0xde, 0x4a, 0x96, 0x26, 0x2c, 0x6f, 0x5d, 0x9e, 0x98, 0xbf,
    0x92, 0x92, 0xdc, 0x29, 0xf8, 0xf4, 0x1d, 0xbd, 0x28, 0x9a, 0x14, 0x7c,
    0xe9, 0xda, 0x31, 0x13, 0xb5, 0xf0, 0xb8, 0xc0, 0x0a, 0x60, 0xb1, 0xce,
    0x1d, 0x7e, 0x81, 0x9d, 0x7a, 0x43, 0x1d, 0x7c, 0x90, 0xea, 0x0e, 0x5f,
};
static const UCHAR P384N[48] = {
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xc7, 0x63, 0x4d, 0x81, 0xf4, 0x37, 0x2d, 0xdf, 0x58, 0x1a, 0x0d, 0xb2,
    0x48, 0xb0, 0xa7, 0x7a, 0xec, 0xec, 0x19, 0x6a, 0xcc, 0xc5, 0x29, 0x73,
};
static const UCHAR P521P[66] = {
    0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
};
static const UCHAR P521A[66] = {
    0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xfc,
};
static const UCHAR P521B[66] = {
    0x00, 0x51, 0x95, 0x3e, 0xb9, 0x61, 0x8e, 0x1c, 0x9a, 0x1f, 0x92, 0x9a,
    0x21, 0xa0, 0xb6, 0x85, 0x40, 0xee, 0xa2, 0xda, 0x72, 0x5b, 0x99, 0xb3,
    0x15, 0xf3, 0xb8, 0xb4, 0x89, 0x91, 0x8e, 0xf1, 0x09, 0xe1, 0x56, 0x19,
    0x39, 0x51, 0xec, 0x7e, 0x93, 0x7b, 0x16, 0x52, 0xc0, 0xbd, 0x3b, 0xb1,
    0xbf, 0x07, 0x35, 0x73, 0xdf, 0x88, 0x3d, 0x2c, 0x34, 0xf1, 0xef, 0x45,
    0x1f, 0xd4, 0x6b, 0x50, 0x3f, 0x00,
};
static const UCHAR P521Gx[66] = {
    0x00, 0xc6, 0x85, 0x8e, 0x06, 0xb7, 0x04, 0x04, 0xe9, 0xcd, 0x9e, 0x3e,
    0xcb, 0x66, 0x23, 0x95, 0xb4, 0x42, 0x9c, 0x64, 0x81, 0x39, 0x05, 0x3f,
    0xb5, 0x21, 0xf8, 0x28, 0xaf, 0x60, 0x6b, 0x4d, 0x3d, 0xba, 0xa1, 0x4b,
    0x5e, 0x77, 0xef, 0xe7, 0x59, 0x28, 0xfe, 0x1d, 0xc1, 0x27, 0xa2, 0xff,
    0xa8, 0xde, 0x33, 0x48, 0xb3, 0xc1, 0x85, 0x6a, 0x42, 0x9b, 0xf9, 0x7e,
    0x7e, 0x31, 0xc2, 0xe5, 0xbd, 0x66,
};
static const UCHAR P521Gy[66] = {
    0x01, 0x18, 0x39, 0x29, 0x6a, 0x78, 0x9a, 0x3b, 0xc0, 0x04, 0x5c, 0x8a,
    0x5f, 0xb4, 0x2c, 0x7d, 0x1b, 0xd9, 0x98, 0xf5, 0x44, 0x49, 0x57, 0x9b,
    0x44, 0x68, 0x17, 0xaf, 0xbd, 0x17, 0x27, 0x3e, 0x66, 0x2c, 0x97, 0xee,
    0x72, 0x99, 0x5e, 0xf4, 0x26, 0x40, 0xc5, 0x50, 0xb9, 0x01, 0x3f, 0xad,
    0x07, 0x61, 0x35, 0x3c, 0x70, 0x86, 0xa2, 0x72, 0xc2, 0x40, 0x88, 0xbe,
    0x94, 0x76, 0x9f, 0xd1, 0x66, 0x50,
};
static const UCHAR P521N[66] = {
    0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfa, 0x51, 0x86,
    0x87, 0x83, 0xbf, 0x2f, 0x96, 0x6b, 0x7f, 0xcc, 0x01, 0x48, 0xf7, 0x09,
    0xa5, 0xd0, 0x3b, 0xb5, 0xc9, 0xb8, 0x89, 0x9c, 0x47, 0xae, 0xbb, 0x6f,
    0xb7, 0x1e, 0x91, 0x38, 0x64, 0x09,
};
static const UCHAR EccCofactorOne[1] = {0x01};

#define ECC_NUMBER(Bytes) {Bytes, sizeof(Bytes)}
#define ECC_NIST_CURVE(Length, Tag, Name)                                                                       \
    {Length, 1, ECC_NUMBER(Tag##P), ECC_NUMBER(Tag##N), ECC_NUMBER(Tag##A), ECC_NUMBER(Tag##B),                  \
        ECC_NUMBER(Tag##Gx), ECC_NUMBER(Tag##Gy), ECC_NUMBER(EccCofactorOne), Name,                              \
        BCRYPT_ECC_PRIME_SHORT_WEIERSTRASS_CURVE}

static const PYM_ECC_CURVE EccStaticCurves[PYM_ECC_NIST_CURVES] = {
    ECC_NIST_CURVE(32, P256, u"nistP256"),
    ECC_NIST_CURVE(48, P384, u"nistP384"),
    ECC_NIST_CURVE(66, P521, u"nistP521"),
};

ULONG EccCurveCount;
// Written by the build and the free only, with no request running; read without a lock.
static PPYM_ECC_CURVE EccCurveTable;
// The software provider's "ECCParameters" of curve25519, which the table's record points into.
static PUCHAR EccCurve25519Parameters;

VOID EccLowercaseName(PWSTR Name, ULONG Maximum)
{
    ULONG length = (ULONG)wcsnlen(Name, PYM_ECC_NAME_CHARS);
    for (ULONG i = 0; i < length && i < Maximum; i++) {
        Name[i] = towlower(Name[i]);
    }
}

// The software provider's record, read through a temporary "ECDH" key; none on any failure.
static PUCHAR ReadCurve25519Parameters(_Out_ PULONG Size)
{
    BCRYPT_ALG_HANDLE algorithm = NULL;
    BCRYPT_KEY_HANDLE key = NULL;
    PUCHAR record = NULL;
    *Size = 0;
    NTSTATUS status = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_ECDH_ALGORITHM, MS_PRIMITIVE_PROVIDER, 0);
    if (NT_SUCCESS(status)) {
        status = BCryptGenerateKeyPair(algorithm, &key, 0, 0);
    }
    if (NT_SUCCESS(status)) {
        status = BCryptSetProperty(key, BCRYPT_ECC_CURVE_NAME, (PUCHAR)BCRYPT_ECC_CURVE_25519,
            sizeof(BCRYPT_ECC_CURVE_25519), 0);
    }
    if (NT_SUCCESS(status)) {
        status = BCryptGetProperty(key, BCRYPT_ECC_PARAMETERS, NULL, 0, Size, 0);
    }
    if (NT_SUCCESS(status)) {
        record = (PUCHAR)PoolAllocateZeroed(*Size, NonPagedPoolNx);
        status = record != NULL ? BCryptGetProperty(key, BCRYPT_ECC_PARAMETERS, record, *Size, Size, 0)
                                : STATUS_NO_MEMORY;
    }
    if (!NT_SUCCESS(status)) {
        TraceMessageId(TRACE_CURVE25519_UNAVAILABLE, status);
        PoolFree(record);
        record = NULL;
    }
    NTSTATUS released = key != NULL ? BCryptDestroyKey(key) : STATUS_SUCCESS;
    if (!NT_SUCCESS(released)) {
        TraceMessageId(TRACE_CURVE25519_RELEASE_FAILED, released);
    }
    released = algorithm != NULL ? BCryptCloseAlgorithmProvider(algorithm, 0) : STATUS_SUCCESS;
    if (!NT_SUCCESS(released)) {
        TraceMessageId(TRACE_CURVE25519_RELEASE_FAILED, released);
    }
    return record;
}

// Place 3 from the record: FALSE for a twisted Edwards curve or a record too short for its numbers.
static BOOLEAN FillCurve25519(_In_ const UCHAR* Record, _In_ ULONG Size, _Out_ PPYM_ECC_CURVE Curve)
{
    BCRYPT_ECC_PARAMETER_HEADER header;
    if (Size < sizeof(header)) {
        return FALSE;
    }
    RtlCopyMemory(&header, Record, sizeof(header));
    ULONG64 needed = sizeof(header) + 5ULL * header.cbFieldLength + header.cbSubgroupOrder + header.cbCofactor;
    if (header.dwCurveType == BCRYPT_ECC_PRIME_TWISTED_EDWARDS_CURVE || header.cbFieldLength == 0 ||
        header.cbFieldLength > 0xFF || needed > Size) {
        return FALSE;
    }
    ULONG field = header.cbFieldLength;
    const UCHAR* numbers = Record + sizeof(header);
    Curve->KeyLength = (UCHAR)field;
    Curve->FieldType = 1;
    Curve->P = {numbers, field};
    Curve->A = {numbers + field, field};
    Curve->B = {numbers + 2 * field, field};
    Curve->Gx = {numbers + 3 * field, field};
    Curve->Gy = {numbers + 4 * field, field};
    Curve->N = {numbers + 5 * field, header.cbSubgroupOrder};
    Curve->Cofactor = {numbers + 5 * field + header.cbSubgroupOrder, header.cbCofactor};
    Curve->CurveType = header.dwCurveType;
    CopyAlgorithmName(Curve->Name, BCRYPT_ECC_CURVE_25519);
    EccLowercaseName(Curve->Name, PYM_ECC_NAME_CHARS);
    return TRUE;
}

VOID BuildCurveTable(VOID)
{
    PAGED_CODE();
    EccCurveCount = PYM_ECC_TABLE_CURVES;
    EccCurveTable = (PPYM_ECC_CURVE)PoolAllocateZeroed(PYM_ECC_TABLE_CURVES * sizeof(PYM_ECC_CURVE), NonPagedPoolNx);
    if (EccCurveTable == NULL) {
        EccCurveCount = 0;
        return;
    }
    for (ULONG i = 0; i < PYM_ECC_NIST_CURVES; i++) {
        EccCurveTable[i] = EccStaticCurves[i];
        EccLowercaseName(EccCurveTable[i].Name, PYM_ECC_NAME_CHARS);
    }
    ULONG size = 0;
    EccCurve25519Parameters = ReadCurve25519Parameters(&size);
    if (EccCurve25519Parameters == NULL ||
        !FillCurve25519(EccCurve25519Parameters, size, &EccCurveTable[PYM_ECC_NIST_CURVES])) {
        PoolFree(EccCurve25519Parameters);
        EccCurve25519Parameters = NULL;
        EccCurveCount = PYM_ECC_NIST_CURVES;
    }
}

VOID FreeCurveTable(VOID)
{
    PoolFree(EccCurveTable);
    PoolFree(EccCurve25519Parameters);
    EccCurveTable = NULL;
    EccCurve25519Parameters = NULL;
    EccCurveCount = 0;
}

static VOID BindCurve(_Inout_ PPYM_ECC_KEY_OBJECT Key, _In_ const PYM_ECC_CURVE* Curve)
{
    Key->Ecc.Curve = Curve;
    Key->Ecc.KeyLength = Curve->KeyLength;
}

INT EccSelectCurveByKeyLength(PPYM_ECC_KEY_OBJECT Key)
{
    BOOLEAN table = PymDriverConfig.WindowsVersion >= PYM_WINDOWS_10_VERSION_CODE;
    const PYM_ECC_CURVE* curves = table ? EccCurveTable : EccStaticCurves;
    ULONG count = table ? EccCurveCount : PYM_ECC_NIST_CURVES;
    for (ULONG i = 0; i < count; i++) {
        if (curves[i].KeyLength == Key->Ecc.KeyLength) {
            BindCurve(Key, &curves[i]);
            return ACCEL_STATUS_SUCCESS;
        }
    }
    return PYM_ECC_NO_CURVE;
}

// The table curve of the name, compared in lower case over its first 63 characters.
static const PYM_ECC_CURVE* FindCurveByName(_In_ LPCWSTR Name, _In_ SIZE_T MaximumCharacters)
{
    WCHAR name[PYM_ECC_NAME_CHARS] = {};
    SIZE_T length = wcsnlen(Name, MaximumCharacters < PYM_ECC_NAME_CHARS - 1 ? MaximumCharacters
                                                                             : PYM_ECC_NAME_CHARS - 1);
    RtlCopyMemory(name, Name, length * sizeof(WCHAR));
    EccLowercaseName(name, PYM_ECC_NAME_CHARS);
    for (ULONG i = 0; i < EccCurveCount; i++) {
        if (wcsncmp(name, EccCurveTable[i].Name, PYM_ECC_NAME_CHARS) == 0) {
            return &EccCurveTable[i];
        }
    }
    return NULL;
}

NTSTATUS EccSetCurveByName(LPCWSTR Name, PPYM_ECC_KEY_OBJECT Key)
{
    if (Name == NULL || Key == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    const PYM_ECC_CURVE* curve = FindCurveByName(Name, PYM_ECC_NAME_CHARS);
    if (curve == NULL) {
        return STATUS_NOT_SUPPORTED;
    }
    BindCurve(Key, curve);
    return STATUS_SUCCESS;
}

BOOLEAN EccIsCurveNameSupported(LPCWSTR Name, ULONG ByteCount)
{
    if (Name == NULL || ByteCount == 0) {
        return FALSE;
    }
    return FindCurveByName(Name, ByteCount / sizeof(WCHAR)) != NULL;
}

static BOOLEAN NumberEquals(_In_ const UCHAR* Bytes, _In_ const PYM_ECC_NUMBER& Number)
{
    return RtlEqualMemory(Bytes, Number.Bytes, Number.Length);
}

ULONG EccFindCurveByParameters(const UCHAR* Parameters, ULONG FieldLength, ULONG OrderLength)
{
    for (ULONG i = 0; i < EccCurveCount; i++) {
        const PYM_ECC_CURVE& curve = EccCurveTable[i];
        if (curve.KeyLength == FieldLength && curve.N.Length == OrderLength && curve.P.Length == FieldLength &&
            NumberEquals(Parameters, curve.P) && NumberEquals(Parameters + FieldLength, curve.A) &&
            NumberEquals(Parameters + 2 * FieldLength, curve.B) && NumberEquals(Parameters + 3 * FieldLength, curve.Gx) &&
            NumberEquals(Parameters + 4 * FieldLength, curve.Gy) && NumberEquals(Parameters + 5 * FieldLength, curve.N)) {
            return i;
        }
    }
    return EccCurveCount;
}

// The table curve of the numbers at Offset of a record with these lengths, or none.
static const PYM_ECC_CURVE* CurveOfNumbers(_In_ const UCHAR* Record, _In_ ULONG Offset, _In_ ULONG FieldLength,
    _In_ ULONG OrderLength)
{
    ULONG index = EccFindCurveByParameters(Record + Offset, FieldLength, OrderLength);
    return index < EccCurveCount ? &EccCurveTable[index] : NULL;
}

NTSTATUS EccSetCurveFromParameters(const BCRYPT_ECC_PARAMETER_HEADER* Parameters, PPYM_ECC_KEY_OBJECT Key)
{
    if (Parameters == NULL || Key == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    const PYM_ECC_CURVE* curve = CurveOfNumbers((const UCHAR*)Parameters, sizeof(BCRYPT_ECC_PARAMETER_HEADER),
        Parameters->cbFieldLength, Parameters->cbSubgroupOrder);
    if (curve == NULL) {
        return STATUS_NOT_FOUND;
    }
    BindCurve(Key, curve);
    return STATUS_SUCCESS;
}

NTSTATUS EccSetCurveFromFullBlob(const BCRYPT_ECCFULLKEY_BLOB* Blob, PPYM_ECC_KEY_OBJECT Key)
{
    if (Blob == NULL || Key == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    const PYM_ECC_CURVE* curve =
        CurveOfNumbers((const UCHAR*)Blob, sizeof(BCRYPT_ECCFULLKEY_BLOB), Blob->cbFieldLength, Blob->cbSubgroupOrder);
    if (curve == NULL) {
        return STATUS_NOT_FOUND;
    }
    BindCurve(Key, curve);
    return STATUS_SUCCESS;
}

NTSTATUS EccCurveNameFromParameters(const BCRYPT_ECC_PARAMETER_HEADER* Parameters, PWSTR Name, ULONG Capacity)
{
    if (Parameters == NULL || Name == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    const PYM_ECC_CURVE* curve = CurveOfNumbers((const UCHAR*)Parameters, sizeof(BCRYPT_ECC_PARAMETER_HEADER),
        Parameters->cbFieldLength, Parameters->cbSubgroupOrder);
    if (curve == NULL) {
        return STATUS_NOT_FOUND;
    }
    ULONG bytes = (ULONG)(wcsnlen(curve->Name, PYM_ECC_NAME_CHARS) + 1) * sizeof(WCHAR);
    if (Capacity < bytes) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    RtlCopyMemory(Name, curve->Name, bytes);
    return STATUS_SUCCESS;
}

// The number right-aligned in a field of Length bytes; the caller zeroed the field.
static PUCHAR PutNumber(_Out_writes_bytes_(Length) PUCHAR Field, _In_ ULONG Length, _In_ const PYM_ECC_NUMBER& Number)
{
    ULONG take = Number.Length < Length ? Number.Length : Length;
    RtlCopyMemory(Field + Length - take, Number.Bytes + Number.Length - take, take);
    return Field + Length;
}

NTSTATUS EccWriteParameters(const PYM_ECC_CURVE* Curve, PUCHAR Output, ULONG Capacity, PULONG Needed)
{
    if (Curve == NULL || Needed == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG field = Curve->KeyLength;
    *Needed = sizeof(BCRYPT_ECC_PARAMETER_HEADER) + 5 * field + Curve->N.Length + Curve->Cofactor.Length;
    if (Output == NULL) {
        return STATUS_SUCCESS;
    }
    if (Capacity < *Needed) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    RtlZeroMemory(Output, *Needed);
    BCRYPT_ECC_PARAMETER_HEADER header = {1, Curve->CurveType, 0, field, Curve->N.Length, Curve->Cofactor.Length, 0};
    RtlCopyMemory(Output, &header, sizeof(header));
    PUCHAR cursor = Output + sizeof(header);
    cursor = PutNumber(cursor, field, Curve->P);
    cursor = PutNumber(cursor, field, Curve->A);
    cursor = PutNumber(cursor, field, Curve->B);
    cursor = PutNumber(cursor, field, Curve->Gx);
    cursor = PutNumber(cursor, field, Curve->Gy);
    cursor = PutNumber(cursor, Curve->N.Length, Curve->N);
    PutNumber(cursor, Curve->Cofactor.Length, Curve->Cofactor);
    return STATUS_SUCCESS;
}

NTSTATUS EccWriteParametersByName(LPCWSTR Name, PUCHAR Output, ULONG Capacity, PULONG Needed)
{
    if (Name == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    const PYM_ECC_CURVE* curve = FindCurveByName(Name, PYM_ECC_NAME_CHARS);
    if (curve == NULL) {
        return STATUS_NOT_SUPPORTED;
    }
    return EccWriteParameters(curve, Output, Capacity, Needed);
}

static ACCEL_FLAT_BUFFER AcceleratorNumber(_In_ const PYM_ECC_NUMBER& Number)
{
    return ACCEL_FLAT_BUFFER{Number.Length, (PUCHAR)Number.Bytes};
}

static PYM_FLAT_BUFFER FlatNumber(_In_ const PYM_ECC_NUMBER& Number)
{
    return PYM_FLAT_BUFFER{Number.Length, (PUCHAR)Number.Bytes};
}

BOOLEAN EccIsCurve25519(const PYM_ECC_CURVE* Curve)
{
    return wcsncmp(Curve->Name, BCRYPT_ECC_CURVE_25519, PYM_ECC_NAME_CHARS) == 0;
}

INT EccFreePublicKey(PPYM_ECC_KEY_OBJECT Key)
{
    if (Key != NULL) {
        ScratchFree(Key->Ecc.X.Buffer, Key->Ecc.X.Length);
        ScratchFree(Key->Ecc.Y.Buffer, Key->Ecc.Y.Length);
        Key->Ecc.X = PYM_FLAT_BUFFER{0, NULL};
        Key->Ecc.Y = PYM_FLAT_BUFFER{0, NULL};
    }
    return ACCEL_STATUS_SUCCESS;
}

VOID EccFreePrivateKey(PPYM_ECC_KEY_OBJECT Key)
{
    ScratchFree(Key->Ecc.D.Buffer, Key->Ecc.D.Length);
    Key->Ecc.D = PYM_FLAT_BUFFER{0, NULL};
}

typedef INT PYM_POINT_MULTIPLY(PACCEL_INSTANCE_RECORD Instance, ACCEL_CALLBACK Callback, PVOID Tag,
    PVOID OperationData, PBOOLEAN Flag, PVOID X, PVOID Y);

// Up to PYM_ECC_MULTIPLY_CALLS calls while the accelerator is busy; a product without its flag
// is a failure.
static INT MultiplyRetrying(_In_ PYM_POINT_MULTIPLY* Multiply, _In_ PVOID OperationData, _Out_ PPYM_FLAT_BUFFER X,
    _Out_opt_ PPYM_FLAT_BUFFER Y)
{
    BOOLEAN flag;
    INT result;
    ULONG calls = 0;
    do {
        flag = FALSE;
        result = Multiply(GetAcceleratorInstance(), NULL, NULL, OperationData, &flag, X, Y);
    } while (result == ACCEL_STATUS_RETRY && ++calls < PYM_ECC_MULTIPLY_CALLS);
    return result == ACCEL_STATUS_SUCCESS && !flag ? PYM_ECC_FAILED : result;
}

// d mod p in place once d is as long as p.
static INT ReducePrivateScalar(_Inout_ PPYM_ECC_KEY_PART Ecc)
{
    if (Ecc->D.Length < Ecc->Curve->P.Length) {
        return ACCEL_STATUS_SUCCESS;
    }
    PUCHAR copy = ScratchAllocate();
    if (copy == NULL) {
        return PYM_ECC_FAILED;
    }
    RtlCopyMemory(copy, Ecc->D.Buffer, Ecc->D.Length);
    PYM_FLAT_BUFFER value = {Ecc->D.Length, copy};
    PYM_FLAT_BUFFER p = FlatNumber(Ecc->Curve->P);
    NTSTATUS status = ModExp(&value, NULL, &p, &Ecc->D);
    ScratchFree(copy, Ecc->D.Length);
    return NT_SUCCESS(status) ? ACCEL_STATUS_SUCCESS : PYM_ECC_FAILED;
}

// d times (X, Y) on the key's curve.
static INT MultiplyOnWeierstrassCurve(_In_ const PYM_ECC_KEY_PART* Ecc, _In_ PYM_POINT_MULTIPLY* Multiply,
    _In_ ULONG EcdhOperation, _In_ ACCEL_FLAT_BUFFER X, _In_ ACCEL_FLAT_BUFFER Y, _Inout_ PPYM_FLAT_BUFFER OutX,
    _Inout_ PPYM_FLAT_BUFFER OutY)
{
    const PYM_ECC_CURVE* curve = Ecc->Curve;
    ACCEL_EC_POINT_MULTIPLY_DATA data = {{Ecc->D.Length, Ecc->D.Buffer}, X, Y, AcceleratorNumber(curve->A),
        AcceleratorNumber(curve->B), AcceleratorNumber(curve->P), {0, NULL}, Ecc->FieldType, EcdhOperation};
    return MultiplyRetrying(Multiply, &data, OutX, OutY);
}

static INT DeriveOnWeierstrassCurve(_Inout_ PPYM_ECC_KEY_PART Ecc, _In_ PYM_POINT_MULTIPLY* Multiply,
    _In_ ULONG EcdhOperation)
{
    INT result = ReducePrivateScalar(Ecc);
    if (result != ACCEL_STATUS_SUCCESS) {
        return result;
    }
    return MultiplyOnWeierstrassCurve(Ecc, Multiply, EcdhOperation, AcceleratorNumber(Ecc->Curve->Gx),
        AcceleratorNumber(Ecc->Curve->Gy), &Ecc->X, &Ecc->Y);
}

INT EccMultiplyPoint(const PYM_ECC_KEY_PART* Ecc, const PYM_FLAT_BUFFER* X, const PYM_FLAT_BUFFER* Y,
    PPYM_FLAT_BUFFER OutX, PPYM_FLAT_BUFFER OutY)
{
    PAGED_CODE();
    return MultiplyOnWeierstrassCurve(Ecc, AcceleratorEcPointMultiply, 1, ACCEL_FLAT_BUFFER{X->Length, X->Buffer},
        ACCEL_FLAT_BUFFER{Y->Length, Y->Buffer}, OutX, OutY);
}

// RFC 7748's clamping of the little-endian scalar.
static VOID ClampScalar(_Inout_ PPYM_FLAT_BUFFER D)
{
    D->Buffer[0] &= 0xF8;
    D->Buffer[D->Length - 1] &= 0x7F;
    D->Buffer[D->Length - 1] |= 0x40;
}

INT EccMultiplyMontgomery(const PYM_ECC_KEY_PART* Ecc, const PYM_FLAT_BUFFER* U, PPYM_FLAT_BUFFER Out)
{
    PAGED_CODE();
    PUCHAR scalar = ScratchAllocate(), peer = ScratchAllocate();
    ULONG length = Ecc->D.Length;
    INT result = PYM_ECC_FAILED;
    if (scalar != NULL && peer != NULL && length > 0 && length <= PYM_ECC_SCALAR_SPAN && U->Length > 0) {
        // The key's scalar stays as it was given; its copy is clamped.
        PYM_FLAT_BUFFER clamped = {length, scalar + PYM_ECC_SCALAR_SPAN};
        RtlCopyMemory(clamped.Buffer, Ecc->D.Buffer, length);
        ClampScalar(&clamped);
        ReverseBytes(scalar, clamped.Buffer, length);
        ReverseBytes(peer, U->Buffer, U->Length);
        ACCEL_EC_MONTGOMERY_MULTIPLY_DATA data = {ACCEL_MONTGOMERY_CURVE25519, 0, {length, scalar},
            {U->Length, peer}, {0, NULL}};
        result = MultiplyRetrying(AcceleratorMontgomeryMultiply, &data, Out, NULL);
        if (result == ACCEL_STATUS_SUCCESS) {
            ReverseBytes(peer, Out->Buffer, Out->Length);
            RtlCopyMemory(Out->Buffer, peer, Out->Length);
        }
    }
    ScratchFree(scalar, 2 * PYM_ECC_SCALAR_SPAN);
    ScratchFree(peer, Out->Length > U->Length ? Out->Length : U->Length);
    return result;
}

// The accelerator multiplies big-endian numbers; the key keeps the little-endian ones.
static INT DeriveOnCurve25519(_Inout_ PPYM_ECC_KEY_PART Ecc)
{
    ClampScalar(&Ecc->D);
    PUCHAR scratch = ScratchAllocate();
    if (scratch == NULL) {
        return PYM_ECC_FAILED;
    }
    ULONG used = Ecc->D.Length > Ecc->KeyLength ? Ecc->D.Length : Ecc->KeyLength;
    RtlZeroMemory(scratch, used);
    ReverseBytes(scratch, Ecc->D.Buffer, Ecc->D.Length);
    ACCEL_EC_MONTGOMERY_MULTIPLY_DATA data = {ACCEL_MONTGOMERY_CURVE25519, 1, {Ecc->D.Length, scratch}, {0, NULL},
        {0, NULL}};
    INT result = MultiplyRetrying(AcceleratorMontgomeryMultiply, &data, &Ecc->X, NULL);
    if (result == ACCEL_STATUS_SUCCESS) {
        ReverseBytes(scratch, Ecc->X.Buffer, Ecc->KeyLength);
        RtlCopyMemory(Ecc->X.Buffer, scratch, Ecc->KeyLength);
    }
    ScratchFree(scratch, used);
    return result;
}

static INT DerivePublicKey(_Inout_ PPYM_ECC_KEY_OBJECT Key, _In_ BOOLEAN Ecdh)
{
    PPYM_ECC_KEY_PART ecc = &Key->Ecc;
    if (ecc->Curve == NULL || ecc->D.Buffer == NULL || ecc->D.Length == 0) {
        return PYM_ECC_FAILED;
    }
    ecc->X = PYM_FLAT_BUFFER{ecc->KeyLength, ScratchAllocate()};
    ecc->Y = PYM_FLAT_BUFFER{ecc->KeyLength, ScratchAllocate()};
    INT result = PYM_ECC_FAILED;
    if (ecc->X.Buffer != NULL && ecc->Y.Buffer != NULL) {
        RtlZeroMemory(ecc->X.Buffer, ecc->KeyLength);
        RtlZeroMemory(ecc->Y.Buffer, ecc->KeyLength);
        if (Ecdh && EccIsCurve25519(ecc->Curve)) {
            result = DeriveOnCurve25519(ecc);
        } else if (Ecdh) {
            result = DeriveOnWeierstrassCurve(ecc, AcceleratorEcPointMultiply, 1);
        } else {
            result = DeriveOnWeierstrassCurve(ecc, AcceleratorEcdsaPointMultiply, 0);
        }
    }
    if (result != ACCEL_STATUS_SUCCESS) {
        EccFreePublicKey(Key);
    }
    return result;
}

INT EccDerivePublicKey(PPYM_ECC_KEY_OBJECT Key)
{
    PAGED_CODE();
    return DerivePublicKey(Key, TRUE);
}

INT EccDerivePublicKeyForEcdsa(PPYM_ECC_KEY_OBJECT Key)
{
    PAGED_CODE();
    return DerivePublicKey(Key, FALSE);
}

NTSTATUS EccCheckPrivateKey(const PYM_ECC_KEY_OBJECT* Key)
{
    if (EccIsCurve25519(Key->Ecc.Curve)) {
        return STATUS_SUCCESS;
    }
    PYM_FLAT_BUFFER n = FlatNumber(Key->Ecc.Curve->N);
    return !FlatBufferIsZero(&Key->Ecc.D) && FlatBufferCompare(&Key->Ecc.D, &n) ? STATUS_SUCCESS
                                                                                  : STATUS_INVALID_PARAMETER;
}

// y^2 and x^3 + a x + b modulo p, each on the accelerator, in slots of one work block.
static NTSTATUS CheckOnCurve(_In_ const PYM_ECC_KEY_PART* Ecc, _Out_ PUCHAR Work, _In_ ULONG Slot)
{
    const PYM_ECC_CURVE* curve = Ecc->Curve;
    ULONG length = curve->P.Length;
    PYM_FLAT_BUFFER p = FlatNumber(curve->P), a = FlatNumber(curve->A), b = FlatNumber(curve->B);
    UCHAR two = 2, three = 3;
    PYM_FLAT_BUFFER square = {1, &two}, cube = {1, &three};
    PYM_FLAT_BUFFER left = {length, Work}, x3 = {length, Work + Slot}, product = {2 * length, Work + 2 * Slot},
                    ax = {length, Work + 3 * Slot}, sum = {length + 1, Work + 4 * Slot}, right = {length, Work + 2 * Slot};
    NTSTATUS status = ModExp(&Ecc->Y, &square, &p, &left);
    if (NT_SUCCESS(status)) {
        status = ModExp(&Ecc->X, &cube, &p, &x3);
    }
    if (NT_SUCCESS(status)) {
        status = FlatBufferMultiply(&product, &a, &Ecc->X);
    }
    if (NT_SUCCESS(status)) {
        status = ModExp(&product, NULL, &p, &ax);
    }
    if (NT_SUCCESS(status)) {
        RtlZeroMemory(sum.Buffer, sum.Length);
        RtlCopyMemory(sum.Buffer + 1, x3.Buffer, length);
        status = FlatBufferAdd(&sum, &ax);
    }
    if (NT_SUCCESS(status)) {
        status = FlatBufferAdd(&sum, &b);
    }
    if (NT_SUCCESS(status)) {
        status = ModExp(&sum, NULL, &p, &right);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return RtlEqualMemory(left.Buffer, right.Buffer, length) ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

NTSTATUS EccCheckPublicKey(const PYM_ECC_KEY_OBJECT* Key)
{
    PAGED_CODE();
    const PYM_ECC_KEY_PART* ecc = &Key->Ecc;
    if (EccIsCurve25519(ecc->Curve)) {
        return STATUS_SUCCESS;
    }
    PYM_FLAT_BUFFER p = FlatNumber(ecc->Curve->P);
    if (!FlatBufferCompare(&ecc->X, &p) || !FlatBufferCompare(&ecc->Y, &p)) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG slot = 2 * ecc->Curve->P.Length + 1;
    PUCHAR work = ScratchAllocate();
    if (work == NULL) {
        return STATUS_NO_MEMORY;
    }
    NTSTATUS status = CheckOnCurve(ecc, work, slot);
    ScratchFree(work, 5 * slot);
    return status;
}
