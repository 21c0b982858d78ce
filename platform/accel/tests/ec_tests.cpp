// Entries 28, 31, 33, 36 and 37: products equal OpenSSL's, RFC 7748's and RFC 6979's known
// answers, signatures OpenSSL verifies and OpenSSL's that verify here, points off the curve,
// scalars out of range, unknown curves, argument checks and the fault plan.
#include "accel_fixture.h"
#include "openssl_ec.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include <string>

namespace {

// Tests point multiplication on three NIST prime curves, Curve25519 multiplication, and ECDSA
// signing and verifying. OpensslCurve supplies the domain values and, through Times, an
// independent multiple of the base point. The fixture's Multiply, Sign and Verify copy those
// values into flat buffers and call the entry. Outputs have the curve's full byte length in
// big-endian order, so they can be compared byte for byte. A success status with a clear flag
// means that the call ran but gave no usable point. Bn returns a new BIGNUM that its caller must
// free.
BIGNUM* Bn(const Bytes& Data)
{
    return BN_bin2bn(Data.data(), (int)Data.size(), nullptr);
}

class AccelEc : public AccelTest {
protected:
    void SetUp() override
    {
        Device = Add(0, 1, 1);
        Table = Interface(Device);
        Asymmetric = Handle(Device, AccelServiceAsymmetric, 0);
    }

    // Takes the entry as a pointer because two table entries share this signature and operand
    // struct. Word fills the struct's last field, and the tests pass 0 with EcdsaPointMultiply and
    // 1 with EcPointMultiply. Both outputs are filled with 0xEE first, so they never hold a former
    // result.
    ACCEL_STATUS Multiply(PACCEL_CRYPTO_FLAG_OP Entry, const OpensslCurve& C, Bytes K, Bytes X, Bytes Y,
        BOOLEAN* Flag, Bytes* OutX, Bytes* OutY, ULONG Word)
    {
        // The flat buffers refer to storage in this frame. That is enough because the call passes
        // no callback and its results are read as soon as it returns.
        Bytes a = C.A, b = C.B, p = C.P;
        ACCEL_EC_POINT_MULTIPLY_DATA data = {Flat(K), Flat(X), Flat(Y), Flat(a), Flat(b), Flat(p), {0, nullptr}, 1, Word};
        OutX->assign(C.Length, 0xEE);
        OutY->assign(C.Length, 0xEE);
        ACCEL_FLAT_BUFFER x = Flat(*OutX), y = Flat(*OutY);
        return Entry(Asymmetric, nullptr, nullptr, &data, Flag, &x, &y);
    }

    // Signs the hash M with the private key D. K is the per-signature number, supplied by the
    // caller so that a published signature can be reproduced exactly.
    ACCEL_STATUS Sign(const OpensslCurve& C, Bytes K, Bytes M, Bytes D, BOOLEAN* Flag, Bytes* R, Bytes* S)
    {
        Bytes gx = C.Gx, gy = C.Gy, n = C.N, p = C.P, a = C.A, b = C.B;
        ACCEL_ECDSA_SIGN_DATA data = {Flat(gx), Flat(gy), Flat(n), Flat(p), Flat(a), Flat(b), Flat(K), Flat(M),
            Flat(D), 1, 0};
        R->assign(C.Length, 0xEE);
        S->assign(C.Length, 0xEE);
        ACCEL_FLAT_BUFFER r = Flat(*R), s = Flat(*S);
        return Table.EcdsaSign(Asymmetric, nullptr, nullptr, &data, Flag, &r, &s);
    }

    // Checks R and S over the hash M for the public point X, Y. As with signing, the whole curve
    // is passed in, and the verdict comes back apart from the status.
    ACCEL_STATUS Verify(const OpensslCurve& C, Bytes M, Bytes R, Bytes S, Bytes X, Bytes Y, BOOLEAN* Verified)
    {
        Bytes gx = C.Gx, gy = C.Gy, n = C.N, p = C.P, a = C.A, b = C.B;
        ACCEL_ECDSA_VERIFY_DATA data = {Flat(gx), Flat(gy), Flat(n), Flat(p), Flat(a), Flat(b), Flat(M), Flat(R),
            Flat(S), Flat(X), Flat(Y), 1, 0};
        return Table.EcdsaVerify(Asymmetric, nullptr, nullptr, &data, Verified);
    }

    ULONG Device = 0;
    ACCEL_INTERFACE Table{};
    ACCEL_SERVICE_HANDLE Asymmetric = nullptr;
};

TEST_F(AccelEc, PointProductsEqualOpenssl)
{
    // Lengths are bytes per coordinate. 521 bits need 66 bytes, as 65 would hold only 520.
    for (auto [nid, length] : {std::pair{NID_X9_62_prime256v1, 32}, {NID_secp384r1, 48}, {NID_secp521r1, 66}}) {
        SCOPED_TRACE(length);
        OpensslCurve c(nid, length);
        Bytes k = c.RandomScalar(), j = c.RandomScalar(), x, y;
        BOOLEAN flag = FALSE;
        for (auto [entry, word] : {std::pair{Table.EcdsaPointMultiply, 0u}, {Table.EcPointMultiply, 1u}}) {
            ASSERT_EQ(Multiply(entry, c, k, c.Gx, c.Gy, &flag, &x, &y, word), ACCEL_STATUS_SUCCESS);
            EXPECT_TRUE(flag);
            EXPECT_EQ(std::pair(x, y), c.Times(k));
        }
        // j (k G) is (j k) G.
        Bytes kx = x, ky = y;
        // The base point is now k G and no longer the generator. It is passed from copies, since x
        // and y are overwritten by this call.
        ASSERT_EQ(Multiply(Table.EcPointMultiply, c, j, kx, ky, &flag, &x, &y, 1), ACCEL_STATUS_SUCCESS);
        BIGNUM *jk = BN_new(), *bj = Bn(j), *bk = Bn(k), *n = Bn(c.N);
        BN_CTX* context = BN_CTX_new();
        // Scalars can be reduced mod n because G has order n. With n = 7, j = 3 and k = 5, the
        // product 15 reduces to 1 and the point is G itself.
        ASSERT_EQ(BN_mod_mul(jk, bj, bk, n, context), 1);
        EXPECT_EQ(std::pair(x, y), c.Times(BnBytes(jk, length)));
        BN_free(jk), BN_free(bj), BN_free(bk), BN_free(n), BN_CTX_free(context);

        // n G is the neutral point: no product, a clear flag.
        flag = TRUE;
        // The scalar n is accepted by this entry and answered through the flag, whereas signing
        // refuses n as its per-signature number.
        EXPECT_EQ(Multiply(Table.EcPointMultiply, c, c.N, c.Gx, c.Gy, &flag, &x, &y, 1), ACCEL_STATUS_SUCCESS);
        EXPECT_FALSE(flag);
        Bytes offCurve = c.Gy;
        // For one x only y and p - y lie on the curve, so changing the last bit of Gy leaves it.
        // The entry must notice this before multiplying.
        offCurve.back() ^= 1;
        EXPECT_EQ(Multiply(Table.EcPointMultiply, c, k, c.Gx, offCurve, &flag, &x, &y, 1), ACCEL_STATUS_INVALID_PARAM);
    }
}

TEST_F(AccelEc, Curve25519AnswersRfc7748)
{
    // RFC 7748, 6.1: Alice's and Bob's scalars and public keys, their shared secret (little-endian).
    Bytes alice = FromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    Bytes alicePublic = FromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    Bytes bobPublic = FromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    Bytes shared = FromHex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    // The RFC writes its values little-endian while the entry works big-endian, so inputs and
    // expected outputs are turned around.
    auto reversed = [](Bytes Value) { return Bytes(Value.rbegin(), Value.rend()); };
    Bytes k = reversed(alice), bob = reversed(bobPublic), out(32, 0xEE);
    ACCEL_FLAT_BUFFER x = Flat(out);
    BOOLEAN flag = FALSE;
    // The second field picks the base point: with 1 the entry uses the curve's own generator and X
    // stays empty. The result is then the public key for the scalar k.
    ACCEL_EC_MONTGOMERY_MULTIPLY_DATA base = {ACCEL_MONTGOMERY_CURVE25519, 1, Flat(k), {0, nullptr}, {0, nullptr}};
    ASSERT_EQ(Table.MontgomeryPointMultiply(Asymmetric, nullptr, nullptr, &base, &flag, &x, nullptr),
        ACCEL_STATUS_SUCCESS);
    EXPECT_TRUE(flag);
    EXPECT_EQ(out, reversed(alicePublic));

    // With 0 in the second field the point comes from X. Alice's scalar times Bob's public key
    // gives their shared secret.
    ACCEL_EC_MONTGOMERY_MULTIPLY_DATA point = {ACCEL_MONTGOMERY_CURVE25519, 0, Flat(k), Flat(bob), {0, nullptr}};
    ASSERT_EQ(Table.MontgomeryPointMultiply(Asymmetric, nullptr, nullptr, &point, &flag, &x, nullptr),
        ACCEL_STATUS_SUCCESS);
    EXPECT_EQ(out, reversed(shared));

    // u = 0 is of small order: no product.
    Bytes zero(32, 0);
    point.X = Flat(zero);
    EXPECT_EQ(Table.MontgomeryPointMultiply(Asymmetric, nullptr, nullptr, &point, &flag, &x, nullptr),
        ACCEL_STATUS_SUCCESS);
    // As with n G on the prime curves, a result without value is a success with the flag cleared,
    // so a caller has to look at both.
    EXPECT_FALSE(flag);
    // A curve kind the entry does not take is an invalid parameter, unlike an unknown prime in
    // signing, which is unsupported.
    point.CurveKind = 2;
    EXPECT_EQ(Table.MontgomeryPointMultiply(Asymmetric, nullptr, nullptr, &point, &flag, &x, nullptr),
        ACCEL_STATUS_INVALID_PARAM);
    // Asking for the generator and passing a point as well contradict each other, and the call is
    // refused.
    base.X = Flat(bob);
    EXPECT_EQ(Table.MontgomeryPointMultiply(Asymmetric, nullptr, nullptr, &base, &flag, &x, nullptr),
        ACCEL_STATUS_INVALID_PARAM);
}

// One known ECDSA answer. Length is the byte length of a coordinate, and it also decides which
// hash SampleHash uses. The hex strings are padded to that full length, 132 digits for P-521, so
// the decoded bytes match the entry's outputs without trimming.
struct Rfc6979Case {
    int Nid;
    const char* Group;
    size_t Length;
    const char* PrivateKey;
    const char* K;
    const char* R;
    const char* S;
};

// RFC 6979, A.2.5, A.2.6 and A.2.7: message "sample" with SHA-256, SHA-384 and SHA-512.
const Rfc6979Case Rfc6979Cases[] = {
    {NID_X9_62_prime256v1, "P-256", 32, "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721",
        "A6E3C57DD01ABE90086538398355DD4C3B17AA873382B0F24D6129493D8AAD60",
        "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716",
        "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
    {NID_secp384r1, "P-384", 48,
        "6B9D3DAD2E1B8C1C05B19875B6659F4DE23C3B667BF297BA9AA47740787137D896D5724E4C70A825F872C9EA60D2EDF5",
        "94ED910D1A099DAD3254E9242AE85ABDE4BA15168EAF0CA87A555FD56D10FBCA2907E3E83BA95368623B8C4686915CF9",
        "94EDBB92A5ECB8AAD4736E56C691916B3F88140666CE9FA73D64C4EA95AD133C81A648152E44ACF96E36DD1E80FABE46",
        "99EF4AEB15F178CEA1FE40DB2603138F130E740A19624526203B6351D0A3A94FA329C145786E679E7B82C71A38628AC8"},
    {NID_secp521r1, "P-521", 66,
        "00FAD06DAA62BA3B25D2FB40133DA757205DE67F5BB0018FEE8C86E1B68C7E75CAA896EB32F1F47C70855836A6D16FCC1466F6D8FBEC67DB89EC0C08B0E996B83538",
        "01DAE2EA071F8110DC26882D4D5EAE0621A3256FC8847FB9022E2B7D28E6F10198B1574FDD03A9053C08A1854A168AA5A57470EC97DD5CE090124EF52A2F7ECBFFD3",
        "00C328FAFCBD79DD77850370C46325D987CB525569FB63C5D3BC53950E6D4C5F174E25A1EE9017B5D450606ADD152B534931D7D4E8455CC91F9B15BF05EC36E377FA",
        "00617CCE7CF5064806C467F678D3B4080D6F1CC50AF26CA209417308281B68AF282623EAA63E5B5C0723D8B8C37FF0777B1A20F8CCB1DCCC43997F1EE0E44DA4A67A"},
};

// Hashes "sample" with the digest that goes with the coordinate length: 32 bytes take SHA-256, 48
// take SHA-384 and 66 take SHA-512. In the last case the hash has 64 bytes and not 66, hence the
// exception in the size.
Bytes SampleHash(size_t Length)
{
    const UCHAR sample[] = {'s', 'a', 'm', 'p', 'l', 'e'};
    Bytes hash(Length == 66 ? 64 : Length);
    if (Length == 32) {
        SHA256(sample, sizeof(sample), hash.data());
    } else if (Length == 48) {
        SHA384(sample, sizeof(sample), hash.data());
    } else {
        SHA512(sample, sizeof(sample), hash.data());
    }
    return hash;
}

TEST_F(AccelEc, SignaturesAnswerRfc6979AndVerifyBothWays)
{
    for (const Rfc6979Case& t : Rfc6979Cases) {
        SCOPED_TRACE(t.Length);
        OpensslCurve c(t.Nid, t.Length);
        Bytes d = FromHex(t.PrivateKey), hash = SampleHash(t.Length), r, s;
        BOOLEAN flag = FALSE, verified = FALSE;
        ASSERT_EQ(Sign(c, FromHex(t.K), hash, d, &flag, &r, &s), ACCEL_STATUS_SUCCESS);
        EXPECT_TRUE(flag);
        EXPECT_EQ(r, FromHex(t.R));
        EXPECT_EQ(s, FromHex(t.S));
        // The public point is d G, computed by OpenSSL, so a mistake in the entries' own
        // multiplication cannot hide in it.
        auto [qx, qy] = c.Times(d);
        ASSERT_EQ(Verify(c, hash, r, s, qx, qy, &verified), ACCEL_STATUS_SUCCESS);
        EXPECT_TRUE(verified);

        // OpenSSL's own signature of the same hash verifies here, ours there; a changed hash does not.
        EVP_PKEY* key = OpensslEcKey(t.Group, qx, qy, &d);
        // OpenSSL chooses its own per-signature number, so this pair generally differs from r and
        // s, and still it must verify for the same key and hash.
        auto [theirR, theirS] = OpensslSign(key, hash, t.Length);
        EXPECT_EQ(Verify(c, hash, theirR, theirS, qx, qy, &verified), ACCEL_STATUS_SUCCESS);
        EXPECT_TRUE(verified);
        Bytes other = hash;
        // Flips the top bit of the hash. None of these hashes has more bits than its curve's
        // order, so no bit is cut off and the change does reach the verification.
        other[0] ^= 0x80;
        EXPECT_EQ(Verify(c, other, theirR, theirS, qx, qy, &verified), ACCEL_STATUS_SUCCESS);
        EXPECT_FALSE(verified);
        EXPECT_TRUE(OpensslVerify(key, hash, r, s));
        EVP_PKEY_free(key);
    }
}

TEST_F(AccelEc, SignaturesRefuseWhatIsOutOfRange)
{
    OpensslCurve c(NID_X9_62_prime256v1, 32);
    Bytes d = c.RandomScalar(), k = c.RandomScalar(), hash(32, 0x42), r, s, zero(32, 0);
    BOOLEAN flag = FALSE, verified = TRUE;
    // The per-signature number must lie in 1 to n - 1; this line and the next try the values just
    // outside. The private key equal to n is refused in the same way.
    EXPECT_EQ(Sign(c, zero, hash, d, &flag, &r, &s), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(Sign(c, c.N, hash, d, &flag, &r, &s), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(Sign(c, k, hash, c.N, &flag, &r, &s), ACCEL_STATUS_INVALID_PARAM);
    ASSERT_EQ(Sign(c, k, hash, d, &flag, &r, &s), ACCEL_STATUS_SUCCESS);
    auto [qx, qy] = c.Times(d);
    // A bad r or s makes the verdict false while the call succeeds, since any received signature
    // may contain such values. verified starts as TRUE and so shows that the entry cleared it.
    EXPECT_EQ(Verify(c, hash, zero, s, qx, qy, &verified), ACCEL_STATUS_SUCCESS);
    EXPECT_FALSE(verified);
    EXPECT_EQ(Verify(c, hash, r, c.N, qx, qy, &verified), ACCEL_STATUS_SUCCESS);
    EXPECT_FALSE(verified);
    Bytes offCurve = qy;
    offCurve.back() ^= 1;
    // A public point off the curve is a fault of the call and not of the signature, so it gets an
    // error status where a bad r or s gets a false verdict.
    EXPECT_EQ(Verify(c, hash, r, s, qx, offCurve, &verified), ACCEL_STATUS_INVALID_PARAM);
    // Another prime is a curve the simulator does not know.
    OpensslCurve other(NID_X9_62_prime256v1, 32);
    // Flipping bit 1 changes the prime but keeps it odd. The answer is therefore about an unknown
    // curve and not about an even modulus.
    other.P.back() ^= 2;
    EXPECT_EQ(Sign(other, k, hash, d, &flag, &r, &s), ACCEL_STATUS_UNSUPPORTED);
}

// Every elliptic-curve entry: the handle and argument checks, then the fault plan before any work.
TEST_F(AccelEc, EntriesCheckTheirCallAndFollowThePlan)
{
    OpensslCurve c(NID_X9_62_prime256v1, 32);
    Bytes k = c.RandomScalar(), x, y;
    BOOLEAN flag = FALSE;
    ACCEL_SERVICE_HANDLE symmetric = Handle(Device, AccelServiceSymmetric, 0);
    Bytes a = c.A, b = c.B, p = c.P, gx = c.Gx, gy = c.Gy;
    ACCEL_EC_POINT_MULTIPLY_DATA data = {Flat(k), Flat(gx), Flat(gy), Flat(a), Flat(b), Flat(p), {0, nullptr}, 1, 0};
    Bytes ox(32), oy(32);
    ACCEL_FLAT_BUFFER outX = Flat(ox), outY = Flat(oy);
    int callback = 0;
    // The two entries share one signature, so a single set of calls checks both. Each call spoils
    // one argument and leaves the rest valid, which ties the status to that argument.
    for (auto [number, entry] : {std::pair{28u, Table.EcdsaPointMultiply}, {31u, Table.EcPointMultiply}}) {
        SCOPED_TRACE(number);
        EXPECT_EQ(entry(nullptr, nullptr, nullptr, &data, &flag, &outX, &outY), ACCEL_STATUS_INVALID_PARAM);
        EXPECT_EQ(entry(symmetric, nullptr, nullptr, &data, &flag, &outX, &outY), ACCEL_STATUS_INVALID_PARAM);
        EXPECT_EQ(entry(Asymmetric, nullptr, nullptr, nullptr, &flag, &outX, &outY), ACCEL_STATUS_INVALID_PARAM);
        EXPECT_EQ(entry(Asymmetric, nullptr, nullptr, &data, nullptr, &outX, &outY), ACCEL_STATUS_INVALID_PARAM);
        // Here the second output is required, while the Curve25519 entry is called with null in
        // that place and succeeds.
        EXPECT_EQ(entry(Asymmetric, nullptr, nullptr, &data, &flag, &outX, nullptr), ACCEL_STATUS_INVALID_PARAM);
        EXPECT_EQ(entry(Asymmetric, &callback, nullptr, &data, &flag, &outX, &outY), ACCEL_STATUS_UNSUPPORTED);
    }
    for (ULONG entry : {28u, 31u, 33u, 36u, 37u}) {
        SCOPED_TRACE(entry);
        ULONG64 before = Calls(Device, entry);
        // Planned for one call, so in each case below the first call gets ACCEL_STATUS_RETRY and
        // the repeat with the same operands must succeed.
        ASSERT_EQ(HylAccelSetFault(Device, entry, ACCEL_STATUS_RETRY, 1), STATUS_SUCCESS);
        ACCEL_STATUS first = ACCEL_STATUS_FAIL;
        Bytes r, s;
        BOOLEAN verified;
        switch (entry) {
        case 28:
        case 31:
            // The comparison yields 1 for entry 31 and 0 for entry 28, the same last field the
            // product test pairs with each entry.
            first = Multiply(entry == 28 ? Table.EcdsaPointMultiply : Table.EcPointMultiply, c, k, c.Gx, c.Gy, &flag,
                &x, &y, entry == 31);
            EXPECT_EQ(Multiply(entry == 28 ? Table.EcdsaPointMultiply : Table.EcPointMultiply, c, k, c.Gx, c.Gy,
                          &flag, &x, &y, entry == 31),
                ACCEL_STATUS_SUCCESS);
            break;
        case 33: {
            // k was drawn for P-256, but it has the 32 bytes this curve takes, and the product
            // itself is not compared.
            ACCEL_EC_MONTGOMERY_MULTIPLY_DATA base = {ACCEL_MONTGOMERY_CURVE25519, 1, Flat(k), {0, nullptr}, {0, nullptr}};
            first = Table.MontgomeryPointMultiply(Asymmetric, nullptr, nullptr, &base, &flag, &outX, nullptr);
            EXPECT_EQ(Table.MontgomeryPointMultiply(Asymmetric, nullptr, nullptr, &base, &flag, &outX, nullptr),
                ACCEL_STATUS_SUCCESS);
            break;
        }
        case 36:
            // k serves both as per-signature number and as private key. Each has to lie in 1 to n
            // - 1, which a random scalar of the curve does.
            first = Sign(c, k, Bytes(32, 1), k, &flag, &r, &s);
            EXPECT_EQ(Sign(c, k, Bytes(32, 1), k, &flag, &r, &s), ACCEL_STATUS_SUCCESS);
            break;
        default: {
            auto [qx, qy] = c.Times(k);
            // k also stands in for r and s. It is in range, so the entry can carry out the check,
            // and the verdict does not matter here.
            first = Verify(c, Bytes(32, 1), k, k, qx, qy, &verified);
            EXPECT_EQ(Verify(c, Bytes(32, 1), k, k, qx, qy, &verified), ACCEL_STATUS_SUCCESS);
        }
        }
        EXPECT_EQ(first, ACCEL_STATUS_RETRY);
        // Two calls were made per entry, and the one answered by the plan is counted too.
        EXPECT_EQ(Calls(Device, entry), before + 2);
    }
}

} // namespace
