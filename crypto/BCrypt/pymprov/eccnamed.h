// What the named-curve "ECDH" and "ECDSA" families share: algorithm objects that keep a curve
// name, keys bound to a table curve by name, by "ECCParameters" or by a full key blob, CNG's
// plain and full ECC key blobs under the generic magics, and the two curve properties.
#pragma once

#include <ntddk.h>

#include "ecccurve.h"

#define PYM_ECC_CURVE_NAME_BYTES 64

typedef struct _PYM_ECC_NAMED_ALG_OBJECT {
    PYM_ALG_OBJECT Algorithm;
    UCHAR CurveNameSet; // 1 once "ECCCurveName" was set; "ECCParameters" leaves it
    WCHAR CurveName[PYM_ECC_CURVE_NAME_BYTES / sizeof(WCHAR)]; // as given, or the table's; empty for none
} PYM_ECC_NAMED_ALG_OBJECT, *PPYM_ECC_NAMED_ALG_OBJECT;
static_assert(offsetof(PYM_ECC_NAMED_ALG_OBJECT, CurveNameSet) == sizeof(PYM_ALG_OBJECT));
static_assert(offsetof(PYM_ECC_NAMED_ALG_OBJECT, CurveName) == sizeof(PYM_ALG_OBJECT) + 2);

// A new algorithm object of the family whose algorithm magic is given.
PPYM_ALG_OBJECT EccNamedCreateAlgorithmObject(_In_ ULONG AlgorithmMagic, _In_ ULONG OpenFlags);

// The slots both families fill alike. Each finds the family by the object's magic and takes
// only objects of one named family.
PYM_GET_KEY_BLOB_TYPE EccNamedGetKeyBlobType;
PYM_OPEN_ALGORITHM EccNamedOpenAlgorithm;
PYM_CLOSE_ALGORITHM EccNamedCloseAlgorithm;
PYM_CREATE_KEY_OBJECT EccNamedCreateKeyObject;
PYM_DESTROY_KEY EccNamedDestroyKey;
PYM_IMPORT_KEY_PAIR EccNamedImportKeyPair;
PYM_EXPORT_KEY EccNamedExportKey;
// Binds the key to the algorithm object's curve name when it has one; the bits are not looked at.
PYM_GENERATE_KEY_PAIR EccNamedGenerateKeyPair;
// d, x and y for a bound key. An unbound key is bound by its length and still gets no key pair.
PYM_FINALIZE_KEY_PAIR EccNamedFinalizeKeyPair;
// "HylSecretData" of an ECDH secret; "ECCParameters" of the algorithm object's curve name or of a
// bound key; any other property is STATUS_NOT_IMPLEMENTED.
PYM_GET_PROPERTY EccNamedGetProperty;
// "ECCCurveName" and "ECCParameters" on the algorithm object or on a key not yet bound.
PYM_SET_PROPERTY EccNamedSetProperty;
