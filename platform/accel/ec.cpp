// Entries 28 and 31 (point multiplication), 33 (curve25519) and 36, 37 (ECDSA signatures), over
// OpenSSL's curves. The Weierstrass entries know P-256, P-384 and P-521 by their numbers; another
// curve is not implemented.
#include "accelbn.h"

#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <gmp.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// These deleters let std::unique_ptr own OpenSSL's objects, so the many early returns below
// release whatever was built up to that point.
struct GroupFree {
    void operator()(EC_GROUP* Group) const { EC_GROUP_free(Group); }
};
struct PointFree {
    // The clearing variant wipes the coordinates before freeing, since a point here can be a
    // product with a secret scalar.
    void operator()(EC_POINT* Point) const { EC_POINT_clear_free(Point); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* Key) const { EVP_PKEY_free(Key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* Context) const { EVP_PKEY_CTX_free(Context); }
};
using Group = std::unique_ptr<EC_GROUP, GroupFree>;
using Point = std::unique_ptr<EC_POINT, PointFree>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

#define X25519_BYTES 32
// Bytes of the largest order, P-521's.
#define ORDER_MAX_BYTES 66

// A curve the entries know, with the numbers a record names it by.
struct KnownCurve {
    // The group is kept for the point arithmetic; the numbers beside it exist only so that
    // FindCurve can compare a record with them.
    Group Curve;
    AccelBn P, A, B, N, Gx, Gy;
};

// Reads each curve's constants out of OpenSSL instead of spelling them out here. A curve that
// cannot be loaded ends the process, so FindCurve never searches a partial list.
std::vector<KnownCurve> LoadCurves()
{
    std::vector<KnownCurve> curves;
    for (int nid : {NID_X9_62_prime256v1, NID_secp384r1, NID_secp521r1}) {
        // N starts empty because the order is copied from the group once the group is known to
        // exist.
        KnownCurve curve{Group(EC_GROUP_new_by_curve_name(nid)), AccelBn(BN_new()), AccelBn(BN_new()),
            AccelBn(BN_new()), AccelBn(), AccelBn(BN_new()), AccelBn(BN_new())};
        if (curve.Curve == nullptr || curve.P == nullptr || curve.A == nullptr || curve.B == nullptr ||
            curve.Gx == nullptr || curve.Gy == nullptr ||
            EC_GROUP_get_curve(curve.Curve.get(), curve.P.get(), curve.A.get(), curve.B.get(), nullptr) != 1 ||
            EC_POINT_get_affine_coordinates(curve.Curve.get(), EC_GROUP_get0_generator(curve.Curve.get()),
                curve.Gx.get(), curve.Gy.get(), nullptr) != 1) {
            std::fprintf(stderr, "hyl: accelerator: OpenSSL gave no curve %d\n", nid);
            std::abort();
        }
        // The group keeps ownership of the order it returns, so N takes a copy that it can free
        // itself.
        curve.N.reset(BN_dup(EC_GROUP_get0_order(curve.Curve.get())));
        // The members are unique pointers, so a KnownCurve can be moved but not copied.
        curves.push_back(std::move(curve));
    }
    return curves;
}

// The known curve over P with these coefficients (and this base point and order, when given).
const KnownCurve* FindCurve(const BIGNUM* P, const BIGNUM* A, const BIGNUM* B, const BIGNUM* Gx = nullptr,
    const BIGNUM* Gy = nullptr, const BIGNUM* N = nullptr)
{
    // Built on the first call, and C++ makes concurrent first callers wait for it. The list never
    // changes afterwards, so the returned pointers stay valid and threads can share them.
    static const std::vector<KnownCurve> curves = LoadCurves();
    for (const KnownCurve& curve : curves) {
        // The match is exact, on numbers as OpenSSL returns them: A has to arrive reduced modulo
        // P, which for these curves is P - 3. A caller that passes Gx must pass Gy and N too,
        // because only Gx is tested for null.
        if (BN_cmp(P, curve.P.get()) == 0 && BN_cmp(A, curve.A.get()) == 0 && BN_cmp(B, curve.B.get()) == 0 &&
            (Gx == nullptr || (BN_cmp(Gx, curve.Gx.get()) == 0 && BN_cmp(Gy, curve.Gy.get()) == 0 &&
                                  BN_cmp(N, curve.N.get()) == 0))) {
            return &curve;
        }
    }
    return nullptr;
}

ACCEL_STATUS UnknownCurve(ULONG Entry)
{
    // The message names the entry, and the status differs from the one for malformed records, so
    // an unlisted curve can be told from a bad operand.
    std::fprintf(stderr, "hyl: accelerator entry %u: curves other than P-256, P-384 and P-521 are not implemented\n",
        (unsigned)Entry);
    return ACCEL_STATUS_UNSUPPORTED;
}

// The operands of a record, read once each is known to be readable; false for one that is not
// or when OpenSSL runs out of memory.
bool ReadAll(std::initializer_list<std::pair<const ACCEL_FLAT_BUFFER*, AccelBn*>> Operands, ACCEL_STATUS* Status)
{
    // All the buffers are checked before the first is read, so a record with one bad operand
    // allocates nothing. Unlike ReadNonZero in dsa.cpp, this lets zero values through; callers
    // that need a range test it themselves.
    for (const auto& [number, value] : Operands) {
        if (!AccelReadable(*number)) {
            *Status = ACCEL_STATUS_INVALID_PARAM;
            return false;
        }
    }
    for (const auto& [number, value] : Operands) {
        *value = AccelRead(*number);
        if (*value == nullptr) {
            *Status = AccelFailed(ACCEL_STATUS_NO_MEMORY);
            return false;
        }
    }
    return true;
}

// The point (X, Y) of the curve; none when it is not on the curve.
Point CurvePoint(const EC_GROUP* Curve, const BIGNUM* X, const BIGNUM* Y, BN_CTX* Context)
{
    Point point(EC_POINT_new(Curve));
    // Setting affine coordinates makes OpenSSL check the curve equation, and that check is what
    // keeps points off the curve out of the multiplications.
    if (point == nullptr || EC_POINT_set_affine_coordinates(Curve, point.get(), X, Y, Context) != 1) {
        // The failure is passed on as an empty pointer, so OpenSSL's error queue is emptied here
        // and no stale error is left on the thread.
        ERR_clear_error();
        return nullptr;
    }
    return point;
}

// Entries 28 and 31 alike: K times the point, its coordinates written at the outputs' lengths.
ACCEL_STATUS PointMultiply(ULONG Entry, ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID OperationData,
    PBOOLEAN Flag, PVOID X, PVOID Y)
{
    ACCEL_STATUS status;
    if (!AccelAdmitted(Entry, Handle, Callback, OperationData, Flag, &status)) {
        return status;
    }
    auto* data = (const ACCEL_EC_POINT_MULTIPLY_DATA*)OperationData;
    // A record that carries a cofactor is refused, not computed as if the cofactor were absent.
    if (X == nullptr || Y == nullptr || data->FieldType != 1 || data->Cofactor.Length != 0) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    AccelBn k, x, y, a, b, p;
    if (!ReadAll({{&data->K, &k}, {&data->X, &x}, {&data->Y, &y}, {&data->A, &a}, {&data->B, &b}, {&data->P, &p}},
            &status)) {
        return status;
    }
    // No base point or order is passed, so the field and coefficients alone choose the curve.
    const KnownCurve* curve = FindCurve(p.get(), a.get(), b.get());
    if (curve == nullptr) {
        return UnknownCurve(Entry);
    }
    const EC_GROUP* group = curve->Curve.get();
    AccelBnCtx context(BN_CTX_new());
    Point point = CurvePoint(group, x.get(), y.get(), context.get());
    Point product(EC_POINT_new(group));
    AccelBn px(BN_new()), py(BN_new());
    // Tested ahead of the allocations so that a point off the curve is answered as a bad parameter
    // and not as lack of memory.
    if (point == nullptr) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    // The null third argument leaves out the generator term, so the product is K times the given
    // point alone. K has no range check: K equal to the order gives infinity, and the order plus 1
    // gives the point itself.
    if (context == nullptr || product == nullptr || px == nullptr || py == nullptr ||
        EC_POINT_mul(group, product.get(), nullptr, point.get(), k.get(), context.get()) != 1) {
        return AccelFailed(ACCEL_STATUS_NO_MEMORY);
    }
    *Flag = FALSE;
    // Infinity has no affine coordinates, so it has to be caught before they are asked for. The
    // operation counts as completed, with the flag left clear.
    if (EC_POINT_is_at_infinity(group, product.get())) {
        return ACCEL_STATUS_SUCCESS;
    }
    if (EC_POINT_get_affine_coordinates(group, product.get(), px.get(), py.get(), context.get()) != 1) {
        return AccelFailed(ACCEL_STATUS_FAIL);
    }
    status = AccelWriteResult(px.get(), (PACCEL_FLAT_BUFFER)X);
    // Y is attempted only once X has been written, and the flag is set only when both were; X
    // alone is no result.
    if (status == ACCEL_STATUS_SUCCESS) {
        status = AccelWriteResult(py.get(), (PACCEL_FLAT_BUFFER)Y);
    }
    *Flag = status == ACCEL_STATUS_SUCCESS;
    return status;
}

} // namespace

ACCEL_STATUS AccelEcdsaPointMultiply(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PBOOLEAN Flag, PVOID X, PVOID Y)
{
    // The entry number affects only admission and the unknown-curve message; the arithmetic is the
    // same as for entry 31.
    return PointMultiply(28, Handle, Callback, OperationData, Flag, X, Y);
}

ACCEL_STATUS AccelEcPointMultiply(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PBOOLEAN Flag, PVOID X, PVOID Y)
{
    return PointMultiply(31, Handle, Callback, OperationData, Flag, X, Y);
}

namespace {

// A big-endian number of at most 32 bytes as X25519's 32 little-endian bytes.
bool ToLittleEndian(const ACCEL_FLAT_BUFFER& Number, UCHAR* Bytes)
{
    AccelBn value(AccelRead(Number));
    // The padded conversion fills the high end with zeros and returns -1 when the value needs more
    // than 32 bytes. For example, big-endian 01 00 becomes 00 01 followed by thirty zero bytes.
    return value != nullptr && BN_bn2lebinpad(value.get(), Bytes, X25519_BYTES) == X25519_BYTES;
}

} // namespace

// Entry 33: X25519 of the scalar with the base point or the given u-coordinate; a product of
// all zero bytes (a point of small order) leaves the flag clear.
ACCEL_STATUS AccelMontgomeryPointMultiply(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag,
    PVOID OperationData, PBOOLEAN Flag, PVOID X, PVOID Unused)
{
    ACCEL_STATUS status;
    if (!AccelAdmitted(33, Handle, Callback, OperationData, Flag, &status)) {
        return status;
    }
    auto* data = (const ACCEL_EC_MONTGOMERY_MULTIPLY_DATA*)OperationData;
    bool basePoint = data->BasePoint == 1;
    // Only a u-coordinate takes part, so Y must be empty; X must be empty as well when the base
    // point is chosen, so the two sources of the point cannot conflict.
    if (X == nullptr || data->CurveKind != ACCEL_MONTGOMERY_CURVE25519 || data->BasePoint > 1 ||
        !AccelReadable(data->K) || !AccelReadable(data->X) || data->Y.Length != 0 ||
        (basePoint && data->X.Length != 0)) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    // With the base point, peer is never filled, and only the other branch below reads it.
    UCHAR scalar[X25519_BYTES], peer[X25519_BYTES], product[X25519_BYTES];
    if (!ToLittleEndian(data->K, scalar) || (!basePoint && !ToLittleEndian(data->X, peer))) {
        return AccelFailed(ACCEL_STATUS_INVALID_PARAM);
    }
    // X25519 fixes certain scalar bits itself during the multiplication, so the scalar is passed
    // on as given.
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar, sizeof(scalar)));
    // The key holds its own copy, so the stack copy is wiped before the first return that follows.
    OPENSSL_cleanse(scalar, sizeof(scalar));
    if (key == nullptr) {
        return AccelFailed(ACCEL_STATUS_NO_MEMORY);
    }
    // Goes in as the room in product and comes back as the number of bytes written.
    size_t length = sizeof(product);
    *Flag = FALSE;
    if (basePoint) {
        // The public key of an X25519 private key is by definition the scalar times the base
        // point, so no derivation is needed.
        if (EVP_PKEY_get_raw_public_key(key.get(), product, &length) != 1) {
            return AccelFailed(ACCEL_STATUS_FAIL);
        }
    } else {
        Pkey point(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer, sizeof(peer)));
        PkeyCtx context(EVP_PKEY_CTX_new(key.get(), nullptr));
        if (point == nullptr || context == nullptr || EVP_PKEY_derive_init(context.get()) != 1 ||
            EVP_PKEY_derive_set_peer(context.get(), point.get()) != 1) {
            return AccelFailed(ACCEL_STATUS_NO_MEMORY);
        }
        // OpenSSL refuses a product of all zero bytes.
        if (EVP_PKEY_derive(context.get(), product, &length) != 1) {
            // The flag was cleared above, so the caller sees a completed operation without a
            // result.
            return AccelFailed(ACCEL_STATUS_SUCCESS);
        }
    }
    // X25519 yields little-endian bytes; going through a number lets AccelWriteResult write it
    // like every other result.
    AccelBn u(BN_lebin2bn(product, (int)length, nullptr));
    // The product may be a shared secret, so its stack copy is wiped before the result is checked.
    OPENSSL_cleanse(product, sizeof(product));
    if (u == nullptr) {
        return AccelFailed(ACCEL_STATUS_NO_MEMORY);
    }
    status = AccelWriteResult(u.get(), (PACCEL_FLAT_BUFFER)X);
    *Flag = status == ACCEL_STATUS_SUCCESS;
    return status;
}

namespace {

// The hash as a number: its leftmost bits up to the order's length.
AccelBn HashNumber(const ACCEL_FLAT_BUFFER& Hash, const BIGNUM* N)
{
    AccelBn e(AccelRead(Hash));
    // A 64-byte hash with P-256 has 512 - 256 = 256 excess bits, so the first 32 bytes remain;
    // with P-521 the excess is -9 and nothing is shifted. The result may still be N or more, which
    // the modular steps of the callers reduce.
    int excess = (int)(8 * Hash.Length) - BN_num_bits(N);
    if (e != nullptr && excess > 0 && BN_rshift(e.get(), e.get(), excess) != 1) {
        return nullptr;
    }
    return e;
}

// Value ^ -1 mod N by GMP's extended Euclid, many times quicker than OpenSSL's binary one at
// these sizes; false when there is none.
bool ModInverse(BIGNUM* Result, const BIGNUM* Value, const BIGNUM* N)
{
    UCHAR bytes[ORDER_MAX_BYTES];
    int valueBytes = BN_num_bytes(Value), modulusBytes = BN_num_bytes(N);
    // BN_bn2bin writes without knowing the buffer's size, so both lengths are checked first.
    if (valueBytes > (int)sizeof(bytes) || modulusBytes > (int)sizeof(bytes)) {
        return false;
    }
    mpz_t value, modulus, inverse;
    mpz_inits(value, modulus, inverse, nullptr);
    BN_bn2bin(Value, bytes);
    // The arguments describe single bytes, most significant first, which is the layout BN_bn2bin
    // produces. The import copies them, so the buffer can be reused for the modulus.
    mpz_import(value, (size_t)valueBytes, 1, 1, 1, 0, bytes);
    BN_bn2bin(N, bytes);
    mpz_import(modulus, (size_t)modulusBytes, 1, 1, 1, 0, bytes);
    bool found = mpz_invert(inverse, value, modulus) != 0;
    size_t length = 0;
    if (found) {
        // The inverse is below N, so it fits the buffer. Leading zero bytes are not written, which
        // is why the exported length is used. For example, 3 modulo 7 gives 5, as 15 = 2 * 7 + 1.
        mpz_export(bytes, &length, 1, 1, 1, 0, inverse);
        found = BN_bin2bn(bytes, (int)length, Result) != nullptr;
    }
    // When signing, the buffer holds the inverse of the nonce, from which the private key can be
    // worked out of the signature.
    OPENSSL_cleanse(bytes, sizeof(bytes));
    mpz_clears(value, modulus, inverse, nullptr);
    return found;
}

// 1 <= Value <= N - 1.
bool InOrderRange(const BIGNUM* Value, const BIGNUM* N)
{
    return !BN_is_zero(Value) && BN_cmp(Value, N) < 0;
}

} // namespace

// Entry 36: r = (k G).x mod n, s = k^-1 (e + r d) mod n; a zero r or s leaves the flag clear.
ACCEL_STATUS AccelEcdsaSign(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PBOOLEAN Flag, PVOID R, PVOID S)
{
    ACCEL_STATUS status;
    if (!AccelAdmitted(36, Handle, Callback, OperationData, Flag, &status)) {
        return status;
    }
    auto* data = (const ACCEL_ECDSA_SIGN_DATA*)OperationData;
    if (R == nullptr || S == nullptr || data->FieldType != 1) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    AccelBn gx, gy, n, p, a, b, k, d;
    if (!ReadAll({{&data->Gx, &gx}, {&data->Gy, &gy}, {&data->N, &n}, {&data->P, &p}, {&data->A, &a},
                     {&data->B, &b}, {&data->K, &k}, {&data->D, &d}},
            &status) ||
        !AccelReadable(data->M)) {
        // ReadAll sets the status only for its own operands, so an unreadable M needs its answer
        // chosen here. M is left out of that list because HashNumber reads it, needing its byte
        // length too.
        return AccelReadable(data->M) ? status : ACCEL_STATUS_INVALID_PARAM;
    }
    const KnownCurve* curve = FindCurve(p.get(), a.get(), b.get(), gx.get(), gy.get(), n.get());
    if (curve == nullptr) {
        return UnknownCurve(36);
    }
    // FindCurve has matched N to a known prime order, so a k in this range always has an inverse
    // and k G is never infinity.
    if (!InOrderRange(k.get(), n.get()) || !InOrderRange(d.get(), n.get())) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    const EC_GROUP* group = curve->Curve.get();
    AccelBnCtx context(BN_CTX_new());
    Point kg(EC_POINT_new(group));
    AccelBn e(HashNumber(data->M, n.get())), r(BN_new()), s(BN_new()), inverse(BN_new());
    // The steps run left to right and stop at the first failure. The x-coordinate can exceed n, so
    // it is reduced to give r; s is then built in place as r d, plus e, times k^-1. With toy
    // numbers n = 7, k = 3, d = 4, e = 2 and r = 5: 20 mod 7 = 6, 6 + 2 gives 1, and 1 times the
    // inverse 5 gives s = 5.
    if (context == nullptr || kg == nullptr || e == nullptr || r == nullptr || s == nullptr || inverse == nullptr ||
        EC_POINT_mul(group, kg.get(), k.get(), nullptr, nullptr, context.get()) != 1 ||
        EC_POINT_get_affine_coordinates(group, kg.get(), r.get(), nullptr, context.get()) != 1 ||
        BN_nnmod(r.get(), r.get(), n.get(), context.get()) != 1 ||
        !ModInverse(inverse.get(), k.get(), n.get()) ||
        BN_mod_mul(s.get(), r.get(), d.get(), n.get(), context.get()) != 1 ||
        BN_mod_add(s.get(), s.get(), e.get(), n.get(), context.get()) != 1 ||
        BN_mod_mul(s.get(), s.get(), inverse.get(), n.get(), context.get()) != 1) {
        return AccelFailed(ACCEL_STATUS_NO_MEMORY);
    }
    return AccelWriteSignature(r.get(), s.get(), R, S, Flag);
}

// Entry 37: with w = s^-1 mod n, the signature holds when (e w G + r w Q).x mod n is r.
ACCEL_STATUS AccelEcdsaVerify(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PBOOLEAN Verified)
{
    ACCEL_STATUS status;
    if (!AccelAdmitted(37, Handle, Callback, OperationData, Verified, &status)) {
        return status;
    }
    auto* data = (const ACCEL_ECDSA_VERIFY_DATA*)OperationData;
    if (data->FieldType != 1 || !AccelReadable(data->M)) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    AccelBn gx, gy, n, p, a, b, r, s, x, y;
    if (!ReadAll({{&data->Gx, &gx}, {&data->Gy, &gy}, {&data->N, &n}, {&data->P, &p}, {&data->A, &a},
                     {&data->B, &b}, {&data->R, &r}, {&data->S, &s}, {&data->X, &x}, {&data->Y, &y}},
            &status)) {
        return status;
    }
    const KnownCurve* curve = FindCurve(p.get(), a.get(), b.get(), gx.get(), gy.get(), n.get());
    if (curve == nullptr) {
        return UnknownCurve(37);
    }
    const EC_GROUP* group = curve->Curve.get();
    AccelBnCtx context(BN_CTX_new());
    Point q = CurvePoint(group, x.get(), y.get(), context.get());
    // A public key off the curve is a bad parameter, unlike a signature that merely does not hold.
    if (q == nullptr) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    *Verified = FALSE;
    // An r or s out of range, such as 0 or n, is an ordinary negative answer: success with
    // Verified false. It also guarantees that s has an inverse below.
    if (!InOrderRange(r.get(), n.get()) || !InOrderRange(s.get(), n.get())) {
        return ACCEL_STATUS_SUCCESS;
    }
    Point sum(EC_POINT_new(group));
    AccelBn e(HashNumber(data->M, n.get())), w(BN_new()), u1(BN_new()), u2(BN_new()), v(BN_new());
    // One call computes u1 G + u2 Q. Continuing the toy numbers from signing, s = 5 gives w = 3,
    // u1 = 6 and u2 = 1; since Q is d G, the sum is (6 + 1 * 4) mod 7 = 3 times G, which is k G
    // again.
    if (context == nullptr || sum == nullptr || e == nullptr || w == nullptr || u1 == nullptr || u2 == nullptr ||
        v == nullptr || !ModInverse(w.get(), s.get(), n.get()) ||
        BN_mod_mul(u1.get(), e.get(), w.get(), n.get(), context.get()) != 1 ||
        BN_mod_mul(u2.get(), r.get(), w.get(), n.get(), context.get()) != 1 ||
        EC_POINT_mul(group, sum.get(), u1.get(), q.get(), u2.get(), context.get()) != 1) {
        return AccelFailed(ACCEL_STATUS_NO_MEMORY);
    }
    // Infinity has no x-coordinate to compare with r, so the signature does not hold.
    if (EC_POINT_is_at_infinity(group, sum.get())) {
        return ACCEL_STATUS_SUCCESS;
    }
    // The x-coordinate is reduced modulo n just as signing did for r; without that, a valid
    // signature whose x is n or more would be rejected.
    if (EC_POINT_get_affine_coordinates(group, sum.get(), v.get(), nullptr, context.get()) != 1 ||
        BN_nnmod(v.get(), v.get(), n.get(), context.get()) != 1) {
        return AccelFailed(ACCEL_STATUS_FAIL);
    }
    *Verified = BN_cmp(v.get(), r.get()) == 0;
    return ACCEL_STATUS_SUCCESS;
}
