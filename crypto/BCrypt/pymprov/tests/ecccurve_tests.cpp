// The curve table and the elliptic-curve key part: "ECCParameters" against OpenSSL's group
// data, binding by name, parameters and length, before and from Windows 10, curve25519 from
// the software provider or missing, public keys derived on the accelerator against OpenSSL,
// the retry rule, and the checks of caller points and scalars.
#include "ecctest.h"

#include <openssl/evp.h>

#include <cstring>

namespace {

// The tests share the fixture's Key where one binding may follow another. Where a test depends on
// untouched fields it starts from a zeroed key of its own.
class EccCurves : public EccTest {};

// Builds the expected record from OpenSSL's numbers for each NIST curve and compares it byte by
// byte, then feeds the same record back through the lookups by parameters.
TEST_F(EccCurves, ParametersAreOpensslsGroupData)
{
    for (const NistCurve& c : NistCurves) {
        SCOPED_TRACE(c.Length);
        ULONG needed = 0;
        // A null buffer is a size query: it succeeds and reports the size, which the next call
        // undercuts by one byte to show that a refusal reports the full size as well.
        ASSERT_EQ(EccWriteParametersByName(c.Name, nullptr, 0, &needed), STATUS_SUCCESS);
        EXPECT_EQ(needed, c.ParametersSize);
        Bytes record(needed);
        EXPECT_EQ(EccWriteParametersByName(c.Name, record.data(), needed - 1, &needed), STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(needed, c.ParametersSize);
        ASSERT_EQ(EccWriteParametersByName(c.Name, record.data(), needed, &needed), STATUS_SUCCESS);
        // The header is copied out so that one field can be changed below and written back over
        // the start of the record.
        BCRYPT_ECC_PARAMETER_HEADER header;
        std::memcpy(&header, record.data(), sizeof(header));
        EXPECT_EQ(header.dwVersion, 1u);
        EXPECT_EQ(header.dwCurveType, (ULONG)BCRYPT_ECC_PRIME_SHORT_WEIERSTRASS_CURVE);
        EXPECT_EQ(header.cbFieldLength, c.Length);
        EXPECT_EQ(header.cbSubgroupOrder, c.Length);
        EXPECT_EQ(header.cbCofactor, 1u);
        EXPECT_EQ(header.cbSeed, 0u);
        OpensslCurve group(c.Nid, c.Length);
        // After the header come p, A, B, Gx, Gy and n, each c.Length bytes, then one cofactor
        // byte. For P-256 that is 28 + 6 * 32 + 1 = 221 bytes.
        Bytes expected = group.P;
        for (const Bytes* number : {&group.A, &group.B, &group.Gx, &group.Gy, &group.N}) {
            expected.insert(expected.end(), number->begin(), number->end());
        }
        expected.push_back(1);
        EXPECT_EQ(Bytes(record.begin() + sizeof(header), record.end()), expected);

        // The same numbers name the curve; a changed cofactor does not matter, a changed order length does.
        EXPECT_EQ(EccSetCurveFromParameters((BCRYPT_ECC_PARAMETER_HEADER*)record.data(), &Key), STATUS_SUCCESS);
        EXPECT_EQ(Key.Ecc.Curve->KeyLength, c.Length);
        // The cofactor is the record's last byte, so this turns 1 into 4. It stays 4 for the rest
        // of the pass, which is harmless because the next lookup shows that it is not compared.
        record.back() = 4;
        EXPECT_EQ(EccSetCurveFromParameters((BCRYPT_ECC_PARAMETER_HEADER*)record.data(), &Key), STATUS_SUCCESS);
        WCHAR name[16];
        // The size is in bytes: a name such as nistp256 takes 8 characters and a null, 18 bytes in
        // all, so 17 is one too few.
        EXPECT_EQ(EccCurveNameFromParameters((BCRYPT_ECC_PARAMETER_HEADER*)record.data(), name, 17),
            STATUS_BUFFER_TOO_SMALL);
        ASSERT_EQ(EccCurveNameFromParameters((BCRYPT_ECC_PARAMETER_HEADER*)record.data(), name, sizeof(name)),
            STATUS_SUCCESS);
        EXPECT_EQ(std::u16string(name), std::u16string(c.LowerName));
        // Only the length field changes and the numbers stay as they were, so STATUS_NOT_FOUND
        // comes from the order length alone.
        header.cbSubgroupOrder = c.Length - 1;
        std::memcpy(record.data(), &header, sizeof(header));
        EXPECT_EQ(EccSetCurveFromParameters((BCRYPT_ECC_PARAMETER_HEADER*)record.data(), &Key), STATUS_NOT_FOUND);
    }
    ULONG needed = 0;
    EXPECT_EQ(EccWriteParametersByName(u"curve25519", nullptr, 0, &needed), STATUS_SUCCESS);
    // curve25519's numbers are 32 bytes long too, so its record has the size of the P-256 one.
    EXPECT_EQ(needed, 221u);
    EXPECT_EQ(EccWriteParameters(nullptr, nullptr, 0, &needed), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(EccWriteParametersByName(nullptr, nullptr, 0, &needed), STATUS_INVALID_PARAMETER);
}

// Checks both ways to bind a curve: by a name in whatever case it is spelt, and by a key length in
// bytes.
TEST_F(EccCurves, NamesAndLengthsBindTheirCurves)
{
    EXPECT_EQ(EccCurveCount, 4u);
    // The refused names are another name for P-384, a long run that merely begins with a known
    // name, and the empty name. A match therefore needs the whole name and not a prefix.
    const struct {
        LPCWSTR Name;
        NTSTATUS Status;
        ULONG Length;
    } names[] = {
        {u"NistP384", STATUS_SUCCESS, 48},
        {u"NISTP256", STATUS_SUCCESS, 32},
        {u"nistp521", STATUS_SUCCESS, 66},
        {u"curve25519", STATUS_SUCCESS, 32},
        {u"secP384r1", STATUS_NOT_SUPPORTED, 0},
        {u"nistp256nistp256nistp256nistp256nistp256nistp256nistp256nistp256nistp25", STATUS_NOT_SUPPORTED, 0},
        {u"", STATUS_NOT_SUPPORTED, 0},
    };
    for (const auto& n : names) {
        // A zeroed key for each name lets the length check show that a refused name leaves
        // KeyLength at 0.
        PYM_ECC_KEY_OBJECT key = {};
        EXPECT_EQ(EccSetCurveByName(n.Name, &key), n.Status) << (&n - names);
        EXPECT_EQ(key.Ecc.KeyLength, n.Length);
        // The yes-or-no check must agree with the binding call on every row, or a name could pass
        // one and fail the other.
        EXPECT_EQ(EccIsCurveNameSupported(n.Name, 2 * PYM_ECC_NAME_CHARS), n.Status == STATUS_SUCCESS);
    }
    EXPECT_EQ(EccSetCurveByName(nullptr, &Key), STATUS_INVALID_PARAMETER);
    // A known name is still unsupported when the caller allows it no room.
    EXPECT_FALSE(EccIsCurveNameSupported(u"nistP256", 0));

    // By length the NIST curves come first: 32 bytes is P-256, never curve25519.
    for (ULONG length : {32u, 48u, 66u, 40u}) {
        PYM_ECC_KEY_OBJECT key = {};
        key.Ecc.KeyLength = length;
        // No curve has 40-byte numbers, so that length gets -4 and the curve pointer is not looked
        // at afterwards.
        EXPECT_EQ(EccSelectCurveByKeyLength(&key), length == 40 ? -4 : 0);
        if (length != 40) {
            // P-256 and curve25519 both have 32-byte numbers, so the length cannot tell them
            // apart; the curve type does.
            EXPECT_EQ(key.Ecc.Curve->CurveType, (ULONG)BCRYPT_ECC_PRIME_SHORT_WEIERSTRASS_CURVE);
        }
    }
}

// With the Windows 8 version code the names are gone, for binding and for parameters, while the
// three NIST lengths still find their curves.
TEST_F(EccCurves, BeforeWindowsTenOnlyLengthsBind)
{
    // The table the fixture works with is freed first, so that the lookups below answer for the
    // version configured here and not for the earlier one.
    FreeCurveTable();
    PYM_PROV_CONFIG configuration = {TRUE, PYM_WINDOWS_8_VERSION_CODE};
    InitAlgorithmRegistry(&configuration);
    EXPECT_EQ(EccSetCurveByName(u"nistP256", &Key), STATUS_NOT_SUPPORTED);
    ULONG needed;
    EXPECT_EQ(EccWriteParametersByName(u"nistP256", nullptr, 0, &needed), STATUS_NOT_SUPPORTED);
    for (ULONG length : {32u, 48u, 66u}) {
        // The same Key is bound three times; each selection goes by the new KeyLength and replaces
        // the curve of the pass before.
        Key.Ecc.KeyLength = length;
        EXPECT_EQ(EccSelectCurveByKeyLength(&Key), 0);
        EXPECT_EQ(Key.Ecc.Curve->KeyLength, length);
    }
}

TEST_F(EccCurves, WithoutCurve25519TheTableHoldsTheNistCurves)
{
    FreeCurveTable();
    // The provider's ECDH algorithm is made to fail to open while the table is built. The failure
    // is lifted straight afterwards so that it cannot reach later opens.
    HylCngSetOpenFailure(BCRYPT_ECDH_ALGORITHM, STATUS_NOT_FOUND);
    BuildCurveTable();
    HylCngSetOpenFailure(nullptr, STATUS_SUCCESS);
    // A missing curve25519 costs one entry and not the whole table: the names of the NIST curves
    // must go on binding.
    EXPECT_EQ(EccCurveCount, 3u);
    EXPECT_EQ(EccSetCurveByName(u"curve25519", &Key), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(EccSetCurveByName(u"nistP521", &Key), STATUS_SUCCESS);
}

// Derives each public key on the accelerator from a random scalar and compares the point with
// OpenSSL's product of the same scalar and the generator.
TEST_F(EccCurves, DerivedPublicKeysAreOpensslsProducts)
{
    for (const NistCurve& c : NistCurves) {
        OpensslCurve group(c.Nid, c.Length);
        for (bool ecdh : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.Length << (ecdh ? " ECDH" : " ECDSA"));
            PYM_ECC_KEY_OBJECT key = {};
            ASSERT_EQ(EccSetCurveByName(c.Name, &key), STATUS_SUCCESS);
            key.Ecc.FieldType = 1;
            GiveScalar(&key, group.RandomScalar());
            // ECDH derives through entry 31 and ECDSA through entry 28. The count is read
            // beforehand and compared as a difference, because earlier calls have already raised
            // it.
            ULONG64 before = Calls(ecdh ? 31 : 28);
            ASSERT_EQ(ecdh ? EccDerivePublicKey(&key) : EccDerivePublicKeyForEcdsa(&key), 0);
            EXPECT_EQ(Calls(ecdh ? 31 : 28), before + 1);
            // The scalar is read back from the key, so the comparison also holds the key to the D
            // that it now keeps.
            EXPECT_EQ(std::pair(Value(key.Ecc.X), Value(key.Ecc.Y)), group.Times(Value(key.Ecc.D)));
            // The public and the private part are freed by separate calls; this key is a local
            // object, so the test has to free both itself.
            EccFreePublicKey(&key);
            EccFreePrivateKey(&key);
        }
    }
    // curve25519: d clamped in place, x the little-endian u-coordinate OpenSSL gives, y zero.
    PYM_ECC_KEY_OBJECT key = {};
    ASSERT_EQ(EccSetCurveByName(u"curve25519", &key), STATUS_SUCCESS);
    // All bits set makes each clamping step visible: the first byte 0xFF loses its low three bits
    // and becomes 0xF8, the last loses its top bit and becomes 0x7F.
    Bytes scalar(32, 0xFF);
    GiveScalar(&key, scalar);
    ASSERT_EQ(EccDerivePublicKey(&key), 0);
    Bytes clamped = Value(key.Ecc.D);
    EXPECT_EQ(clamped[0], 0xF8);
    EXPECT_EQ(clamped[31], 0x7F);
    // X25519 in OpenSSL clamps the scalar itself. Clamping a second time changes nothing, so
    // handing over the clamped bytes gives the same public key.
    EVP_PKEY* x25519 = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, clamped.data(), 32);
    Bytes u(32);
    size_t length = 32;
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(x25519, u.data(), &length), 1);
    EVP_PKEY_free(x25519);
    EXPECT_EQ(Value(key.Ecc.X), u);
    EXPECT_EQ(Value(key.Ecc.Y), Bytes(32, 0));
    EccFreePublicKey(&key);
    EccFreePrivateKey(&key);
}

// Counts the calls while the accelerator answers that it is busy, and checks what a failed
// derivation leaves in the key.
TEST_F(EccCurves, DerivationAsksTenTimesWhileBusyAndKeepsD)
{
    OpensslCurve group(NistCurves[0].Nid, NistCurves[0].Length);
    PYM_ECC_KEY_OBJECT key = {};
    ASSERT_EQ(EccSetCurveByName(u"nistP256", &key), STATUS_SUCCESS);
    key.Ecc.FieldType = 1;
    GiveScalar(&key, group.RandomScalar());
    // With ten busy answers all ten calls fail and the retry status comes back; with nine the
    // tenth call succeeds. Both passes therefore count ten calls, and the result tells them apart.
    for (ULONG busy : {10u, 9u}) {
        SCOPED_TRACE(busy);
        ASSERT_EQ(HylAccelSetFault(Device, 28, ACCEL_STATUS_RETRY, busy), STATUS_SUCCESS);
        ULONG64 before = Calls(28);
        INT result = EccDerivePublicKeyForEcdsa(&key);
        EXPECT_EQ(Calls(28), before + 10);
        EXPECT_EQ(result, busy == 10 ? ACCEL_STATUS_RETRY : 0);
        // X exists only after success, while D must outlive the failure so that the caller can try
        // again with the same scalar.
        EXPECT_EQ(key.Ecc.X.Buffer == nullptr, busy == 10);
        EXPECT_NE(key.Ecc.D.Buffer, nullptr);
        // The fault is cleared before the next pass sets its own count, so that no pass inherits
        // busy answers from another.
        HylAccelSetFault(Device, 28, ACCEL_STATUS_SUCCESS, 0);
        EccFreePublicKey(&key);
    }
    // n G is no point: an answer without its flag is a failure.
    std::memcpy(key.Ecc.D.Buffer, group.N.data(), 32);
    EXPECT_EQ(EccDerivePublicKey(&key), -1);
    EXPECT_EQ(key.Ecc.X.Buffer, nullptr);
    EccFreePrivateKey(&key);
}

// Gives the checks of public points and private scalars values at and beyond the edges of their
// ranges, on each NIST curve.
TEST_F(EccCurves, CallerPointsAndScalarsAreChecked)
{
    for (const NistCurve& c : NistCurves) {
        SCOPED_TRACE(c.Length);
        OpensslCurve group(c.Nid, c.Length);
        PYM_ECC_KEY_OBJECT key = {};
        ASSERT_EQ(EccSetCurveByName(c.Name, &key), STATUS_SUCCESS);
        Bytes d = group.RandomScalar();
        auto [x, y] = group.Times(d);
        Bytes flipped = y, zero(c.Length, 0), p = group.P, one(c.Length, 0), below = group.N;
        flipped.back() ^= 1;
        one.back() = 1;
        // n is an odd prime, so its last byte is not zero and n - 1 needs no borrow from the byte
        // before.
        below.back() -= 1;
        // p + Gx lies above p; as a number mod p it would be on the curve.
        const struct {
            const Bytes *X, *Y;
            NTSTATUS Status;
        } points[] = {{&x, &y, STATUS_SUCCESS}, {&group.Gx, &group.Gy, STATUS_SUCCESS}, {&x, &flipped, STATUS_INVALID_PARAMETER},
            {&zero, &zero, STATUS_INVALID_PARAMETER}, {&p, &y, STATUS_INVALID_PARAMETER}, {&x, &p, STATUS_INVALID_PARAMETER}};
        // The point (0, 0) fails the curve equation because B is not zero on these curves. A
        // coordinate equal to p is out of range, as coordinates run from 0 to p - 1.
        for (const auto& point : points) {
            Bytes px = *point.X, py = *point.Y;
            key.Ecc.X = Flat(px);
            key.Ecc.Y = Flat(py);
            EXPECT_EQ(EccCheckPublicKey(&key), point.Status) << (&point - points);
        }
        Bytes full(c.Length, 0xFF);
        // A private scalar runs from 1 to n - 1. Both ends are accepted, and the neighbours 0 and
        // n are refused along with the largest number the length can hold.
        const struct {
            const Bytes* D;
            NTSTATUS Status;
        } scalars[] = {{&one, STATUS_SUCCESS}, {&below, STATUS_SUCCESS}, {&zero, STATUS_INVALID_PARAMETER},
            {&group.N, STATUS_INVALID_PARAMETER}, {&full, STATUS_INVALID_PARAMETER}};
        for (const auto& scalar : scalars) {
            Bytes value = *scalar.D;
            key.Ecc.D = Flat(value);
            EXPECT_EQ(EccCheckPrivateKey(&key), scalar.Status) << (&scalar - scalars);
        }
    }
}

} // namespace
