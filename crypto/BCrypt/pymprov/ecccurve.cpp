// The elliptic-curve layer of the ECDH and ECDSA families: keys bound to curves of the table
// (ecctable.cpp) by name, parameters or length,
// "ECCParameters" records, the checks of caller keys, and public keys derived on the
// accelerator.
#include "ecccurve.h"

#include <accellib.h>
#include <wincrt.h>

#include <pymtrace.h>

#include "cryptoutil.h"

// Calls of one point multiplication while the accelerator answers busy.
#define PYM_ECC_MULTIPLY_CALLS 10
// Room in a scratch block for a scalar and for its clamped copy.
#define PYM_ECC_SCALAR_SPAN 128

// Curve and KeyLength change together here, so a bound key has its curve's length. The curve
// pointer leads into a shared table and is not owned. FieldType is left as it was; LoadImportedKey
// sets it separately.
static VOID BindCurve(_Inout_ PPYM_ECC_KEY_OBJECT Key, _In_ const PYM_ECC_CURVE* Curve)
{
    Key->Ecc.Curve = Curve;
    Key->Ecc.KeyLength = Curve->KeyLength;
}

// The caller sets Ecc.KeyLength first, as that is the search key. Before Windows 10 only the
// static NIST entries are searched, later the whole table. Where several curves share a length the
// earliest entry wins, so the table's order matters.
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
    // At most PYM_ECC_NAME_CHARS - 1 characters are copied into this zeroed buffer, so a
    // terminator remains whatever the length of the input.
    WCHAR name[PYM_ECC_NAME_CHARS] = {};
    // The bound lets a caller pass a name without a terminator: reading stops at MaximumCharacters
    // or at the field's size, whichever is smaller.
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

// An unknown name leaves the key's earlier binding untouched, because BindCurve runs only after
// the lookup succeeds.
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
    // ByteCount is in bytes and an odd last byte is dropped: 20 or 21 bytes both allow 10
    // characters.
    return FindCurveByName(Name, ByteCount / sizeof(WCHAR)) != NULL;
}

// The table number decides how many bytes are read, so the caller must have matched the lengths
// beforehand.
static BOOLEAN NumberEquals(_In_ const UCHAR* Bytes, _In_ const PYM_ECC_NUMBER& Number)
{
    return RtlEqualMemory(Bytes, Number.Bytes, Number.Length);
}

// The numbers lie back to back: with a 32-byte field, p is at 0, a at 32, b at 64, Gx at 96, Gy at
// 128 and n at 160. Cofactor and seed take no part in the match; BindImportedKey checks their
// lengths for full blobs.
ULONG EccFindCurveByParameters(const UCHAR* Parameters, ULONG FieldLength, ULONG OrderLength)
{
    for (ULONG i = 0; i < EccCurveCount; i++) {
        const PYM_ECC_CURVE& curve = EccCurveTable[i];
        // The lengths are tested before the bytes, so a curve of another size is passed over
        // without reading the caller's numbers.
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
    // In both kinds of record the numbers start right after the header, and only the header's size
    // differs, hence the Offset.
    ULONG index = EccFindCurveByParameters(Record + Offset, FieldLength, OrderLength);
    return index < EccCurveCount ? &EccCurveTable[index] : NULL;
}

// The lengths come from the record itself and are not checked against its real size here. The
// caller must have done that, as SetCurveParameters does with its Count test.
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

// The blob must already be known to hold all the numbers its header declares; ReadLayout
// establishes this for imports.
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
    // Capacity counts bytes, not characters, and the terminator is included: "curve25519" needs
    // (10 + 1) * 2 = 22 bytes.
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
    // A short number keeps its value by starting later in the field: 30 bytes in a 32-byte field
    // begin at offset 2, after two zero bytes. A number longer than the field would lose its
    // leading bytes. The returned end of the field is where the next number starts.
    ULONG take = Number.Length < Length ? Number.Length : Length;
    RtlCopyMemory(Field + Length - take, Number.Bytes + Number.Length - take, take);
    return Field + Length;
}

NTSTATUS EccWriteParameters(const PYM_ECC_CURVE* Curve, PUCHAR Output, ULONG Capacity, PULONG Needed)
{
    if (Curve == NULL || Needed == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // The size is stored before Output and Capacity are looked at, so a caller with too small a
    // buffer still learns it. A 32-byte field and order with a 1-byte cofactor give 28 + 160 + 32
    // + 1 = 221 bytes.
    ULONG field = Curve->KeyLength;
    *Needed = sizeof(BCRYPT_ECC_PARAMETER_HEADER) + 5 * field + Curve->N.Length + Curve->Cofactor.Length;
    if (Output == NULL) {
        return STATUS_SUCCESS;
    }
    if (Capacity < *Needed) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    // PutNumber writes only the bytes a number has, so the padding in front of shorter numbers
    // depends on this zeroing.
    RtlZeroMemory(Output, *Needed);
    // The last member is the seed length; being zero, it makes the cofactor the end of the record.
    BCRYPT_ECC_PARAMETER_HEADER header = {1, Curve->CurveType, 0, field, Curve->N.Length, Curve->Cofactor.Length, 0};
    RtlCopyMemory(Output, &header, sizeof(header));
    PUCHAR cursor = Output + sizeof(header);
    // This order must stay the one EccFindCurveByParameters reads, or a written record would no
    // longer find its own curve.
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

// Like FlatNumber, this borrows the table's bytes and casts const away. The result may serve only
// as an input: writing through it would change the curve for every key bound to it.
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

// Both descriptors are emptied after the release, so a later call does not hand the same blocks
// back again. DerivePublicKey also comes here when an allocation failed, so ScratchFree has to
// accept a NULL buffer.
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

// The three accelerator multiplications share this signature, which lets MultiplyRetrying drive
// each of them.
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
        // Cleared before each call, so that a flag left by a busy attempt cannot vouch for a later
        // one.
        flag = FALSE;
        result = Multiply(GetAcceleratorInstance(), NULL, NULL, OperationData, &flag, X, Y);
    } while (result == ACCEL_STATUS_RETRY && ++calls < PYM_ECC_MULTIPLY_CALLS);
    return result == ACCEL_STATUS_SUCCESS && !flag ? PYM_ECC_FAILED : result;
}

// d mod p in place once d is as long as p.
static INT ReducePrivateScalar(_Inout_ PPYM_ECC_KEY_PART Ecc)
{
    // Only lengths are compared: against a 32-byte p, a 31-byte d stays as it is and a 32-byte d
    // goes through the reduction, even if already smaller.
    if (Ecc->D.Length < Ecc->Curve->P.Length) {
        return ACCEL_STATUS_SUCCESS;
    }
    PUCHAR copy = ScratchAllocate();
    if (copy == NULL) {
        return PYM_ECC_FAILED;
    }
    // ModExp writes its result into d's own block, so it reads from a copy to keep input and
    // output apart. Without an exponent it only reduces, as in CheckOnCurve.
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
    // The operation data only points at d, the given point and the table's numbers, so all of them
    // must stay in place until the call returns.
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
    // The public key is d times the curve's base point, written into the X and Y blocks
    // DerivePublicKey has prepared.
    return MultiplyOnWeierstrassCurve(Ecc, Multiply, EcdhOperation, AcceleratorNumber(Ecc->Curve->Gx),
        AcceleratorNumber(Ecc->Curve->Gy), &Ecc->X, &Ecc->Y);
}

// The point is used as given and d is not reduced. A caller's point should have passed
// EccCheckPublicKey first, and both outputs need their buffers beforehand.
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
    // Clearing the low three bits makes the scalar a multiple of 8. In the last byte, bit 7 is
    // cleared and bit 6 set, so 0xFF becomes 0x7F and 0x00 becomes 0x40. Clamping again changes
    // nothing, but Length must not be zero.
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
    // The length limit keeps the reversed scalar, at the start of the block, from running into the
    // clamped copy 128 bytes in. A zero length would send ClampScalar in front of its buffer.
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
            // The peer block is free again after the call and holds the reversed result on its way
            // back to little-endian.
            ReverseBytes(peer, Out->Buffer, Out->Length);
            RtlCopyMemory(Out->Buffer, peer, Out->Length);
        }
    }
    // The span covers both forms of the private scalar, 256 bytes in all.
    ScratchFree(scalar, 2 * PYM_ECC_SCALAR_SPAN);
    // This block held first U and then the result, so the longer of the two is given.
    ScratchFree(peer, Out->Length > U->Length ? Out->Length : U->Length);
    return result;
}

// The accelerator multiplies big-endian numbers; the key keeps the little-endian ones.
static INT DeriveOnCurve25519(_Inout_ PPYM_ECC_KEY_PART Ecc)
{
    // Here the key's own d is clamped and stays so, unlike in EccMultiplyMontgomery, which works
    // on a copy.
    ClampScalar(&Ecc->D);
    PUCHAR scratch = ScratchAllocate();
    if (scratch == NULL) {
        return PYM_ECC_FAILED;
    }
    // The block holds d first and the reversed u-coordinate later, so the larger length is both
    // zeroed and released.
    ULONG used = Ecc->D.Length > Ecc->KeyLength ? Ecc->D.Length : Ecc->KeyLength;
    RtlZeroMemory(scratch, used);
    ReverseBytes(scratch, Ecc->D.Buffer, Ecc->D.Length);
    // No u-coordinate is passed, and the second member is 1 where EccMultiplyMontgomery, which
    // passes one, has 0.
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
    // A key that is unbound or has no d fails before its X and Y are touched.
    if (ecc->Curve == NULL || ecc->D.Buffer == NULL || ecc->D.Length == 0) {
        return PYM_ECC_FAILED;
    }
    // The old descriptors are overwritten, not released, so X and Y must be empty on entry.
    ecc->X = PYM_FLAT_BUFFER{ecc->KeyLength, ScratchAllocate()};
    ecc->Y = PYM_FLAT_BUFFER{ecc->KeyLength, ScratchAllocate()};
    INT result = PYM_ECC_FAILED;
    if (ecc->X.Buffer != NULL && ecc->Y.Buffer != NULL) {
        // Curve25519 fills only X, so this zeroing is what leaves its Y all zero.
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
    // A failure, including one where only one of the two blocks was obtained, leaves the key with
    // no public part instead of half a point.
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
    // Any scalar is accepted on this curve, since clamping brings it into shape before it is used.
    if (EccIsCurve25519(Key->Ecc.Curve)) {
        return STATUS_SUCCESS;
    }
    // The comparison holds only for d strictly below n: 0 and n are refused, 1 and n - 1 pass.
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
    // With a 32-byte p a slot is 65 bytes and the slots start at 0, 65, 130, 195 and 260. The
    // product needs 64 bytes and the sum 33. The right side reuses the product's slot, which is
    // free once ax has been computed.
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
        // The sum has one extra leading byte for carries. Its three terms are each below p, so the
        // total stays below 3p and that byte never exceeds 2.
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
    // A failed computation returns its own status, so it is not mistaken for a point off the
    // curve.
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Both sides are fully reduced to the same length, so equal bytes mean equal values modulo p.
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
    // This must precede the curve equation, which works modulo p and would accept x + p in place
    // of x.
    if (!FlatBufferCompare(&ecc->X, &p) || !FlatBufferCompare(&ecc->Y, &p)) {
        return STATUS_INVALID_PARAMETER;
    }
    // The slot fits the largest intermediate, the double-length product, with a byte to spare.
    // Five slots make 325 bytes for a 32-byte p, which one scratch block has to hold.
    ULONG slot = 2 * ecc->Curve->P.Length + 1;
    PUCHAR work = ScratchAllocate();
    if (work == NULL) {
        return STATUS_NO_MEMORY;
    }
    NTSTATUS status = CheckOnCurve(ecc, work, slot);
    ScratchFree(work, 5 * slot);
    return status;
}
