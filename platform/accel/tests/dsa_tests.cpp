// Entries 21, 22, 23, 26 and 27: CAVP's known signatures with their chosen numbers, CAVP's
// verifications across key sizes and digests, signatures OpenSSL verifies, the steps of
// parameter and key generation against the formulas, values out of range, and the fault plan.
#include "accel_fixture.h"
#include "dsa_vectors.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <gmpxx.h>

namespace {

// Exercises five DSA entries against CAVP vectors, OpenSSL and GMP arithmetic. Digest and Cut turn
// a message into the hash operand, OpensslKey and OpensslVerify supply an independent verdict, and
// Value reads big-endian bytes as an integer, so results compare by number whatever their leading
// zeros. The fixture's wrappers decode a vector's hex, point an operand struct at it, fill the
// outputs with 0xEE and pass on the entry's status. That status tells whether the call ran; the
// separate flag or verdict tells whether the value is usable or the signature holds.
mpz_class Value(const Bytes& Data)
{
    mpz_class value;
    mpz_import(value.get_mpz_t(), Data.size(), 1, 1, 1, 0, Data.data());
    return value;
}

// Hashes Message with the digest OpenSSL knows under Name. The buffer starts at the largest digest
// size and is cut to the length reported, so SHA-256 leaves 32 bytes. A failed digest is recorded
// as a test failure.
Bytes Digest(const char* Name, const Bytes& Message)
{
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(Message.data(), Message.size(), digest.data(), &length, EVP_get_digestbyname(Name), nullptr),
        1);
    digest.resize(length);
    return digest;
}

// The first min(hash length, |q|) bytes of the hash, as the family hands it over.
Bytes Cut(const Bytes& Hash, size_t QLength)
{
    // A 32-byte hash with a 20-byte q keeps its first 20 bytes; a 20-byte hash with a 32-byte q
    // stays whole.
    return Bytes(Hash.begin(), Hash.begin() + (long)std::min(Hash.size(), QLength));
}

// A DSA key of OpenSSL's over the numbers, with x when given.
EVP_PKEY* OpensslKey(const DsaDomainVector& D, const Bytes& Y, const Bytes* X)
{
    Bytes p = FromHex(D.P), q = FromHex(D.Q), g = FromHex(D.G);
    // The last element is null when no private value is given. The clean-up loop can still run
    // over the whole array, since BN_clear_free accepts null.
    BIGNUM* numbers[] = {BN_bin2bn(p.data(), (int)p.size(), nullptr), BN_bin2bn(q.data(), (int)q.size(), nullptr),
        BN_bin2bn(g.data(), (int)g.size(), nullptr), BN_bin2bn(Y.data(), (int)Y.size(), nullptr),
        X != nullptr ? BN_bin2bn(X->data(), (int)X->size(), nullptr) : nullptr};
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_FFC_P, numbers[0]);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_FFC_Q, numbers[1]);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_FFC_G, numbers[2]);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_PUB_KEY, numbers[3]);
    if (X != nullptr) {
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_PRIV_KEY, numbers[4]);
    }
    // The builder holds pointers to the pushed numbers until this call copies their values, so
    // none of the BIGNUMs may be freed earlier.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(context), 1);
    // The selection has to match what was pushed: a key pair when x is present, otherwise just the
    // public key with its parameters.
    EXPECT_EQ(EVP_PKEY_fromdata(context, &key, X != nullptr ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params), 1);
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    for (BIGNUM* number : numbers) {
        BN_clear_free(number);
    }
    return key;
}

// OpenSSL's verdict on r || s as DER.
bool OpensslVerify(EVP_PKEY* Key, const Bytes& Hash, const Bytes& R, const Bytes& S)
{
    DSA_SIG* signature = DSA_SIG_new();
    // DSA_SIG_set0 takes ownership of both numbers, so DSA_SIG_free releases them and they must
    // not be freed separately.
    DSA_SIG_set0(signature, BN_bin2bn(R.data(), (int)R.size(), nullptr), BN_bin2bn(S.data(), (int)S.size(), nullptr));
    UCHAR* der = nullptr;
    // With der null, i2d_DSA_SIG allocates the encoding itself, which is why OPENSSL_free releases
    // it below.
    int length = i2d_DSA_SIG(signature, &der);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, Key, nullptr);
    EXPECT_EQ(EVP_PKEY_verify_init(context), 1);
    // The hash goes in as it is, without another digest step. EVP_PKEY_verify returns 1 for a good
    // signature, 0 for a bad one and a negative number for an error, so an error also counts as
    // not verified.
    int verdict = EVP_PKEY_verify(context, der, (size_t)length, Hash.data(), Hash.size());
    EVP_PKEY_CTX_free(context);
    OPENSSL_free(der);
    DSA_SIG_free(signature);
    return verdict == 1;
}

class AccelDsa : public AccelTest {
protected:
    void SetUp() override
    {
        Device = Add(0, 1, 1);
        Table = Interface(Device);
        Asymmetric = Handle(Device, AccelServiceAsymmetric, 0);
    }

    // Signs the hash Z with the private value X. The per-signature number K comes from the caller,
    // which makes the result repeatable and lets it be compared with a known signature. R and S
    // are each as long as q.
    ACCEL_STATUS Sign(const DsaDomainVector& D, Bytes X, Bytes K, Bytes Z, BOOLEAN* Flag, Bytes* R, Bytes* S)
    {
        Bytes p = FromHex(D.P), q = FromHex(D.Q), g = FromHex(D.G);
        ACCEL_DSA_SIGN_OP data = {Flat(p), Flat(q), Flat(g), Flat(X), Flat(K), Flat(Z)};
        R->assign(q.size(), 0xEE);
        S->assign(q.size(), 0xEE);
        ACCEL_FLAT_BUFFER r = Flat(*R), s = Flat(*S);
        return Table.DsaSign(Asymmetric, nullptr, nullptr, &data, Flag, &r, &s);
    }

    // The return value tells whether the check could be carried out, and Verified holds its
    // outcome. A signature that does not match is therefore still ACCEL_STATUS_SUCCESS.
    ACCEL_STATUS Verify(const DsaDomainVector& D, Bytes Y, Bytes Z, Bytes R, Bytes S, BOOLEAN* Verified)
    {
        Bytes p = FromHex(D.P), q = FromHex(D.Q), g = FromHex(D.G);
        ACCEL_DSA_VERIFY_OP data = {Flat(p), Flat(q), Flat(g), Flat(Y), Flat(Z), Flat(R), Flat(S)};
        return Table.DsaVerify(Asymmetric, nullptr, nullptr, &data, Verified);
    }

    // Asks for g^X mod p, in an output as long as p. The operand struct carries no q, so the entry
    // cannot hold X against the group order.
    ACCEL_STATUS PublicValue(const DsaDomainVector& D, Bytes X, BOOLEAN* Flag, Bytes* Y)
    {
        Bytes p = FromHex(D.P), g = FromHex(D.G);
        ACCEL_DSA_Y_OP data = {Flat(p), Flat(g), Flat(X)};
        Y->assign(p.size(), 0xEE);
        ACCEL_FLAT_BUFFER y = Flat(*Y);
        return Table.DsaGenerateY(Asymmetric, nullptr, nullptr, &data, Flag, &y);
    }

    // Asks for H^((p - 1) / q) mod p. H may be shorter than p, as the tests pass it in one or four
    // bytes.
    ACCEL_STATUS Generator(const DsaDomainVector& D, Bytes H, BOOLEAN* Flag, Bytes* G)
    {
        Bytes p = FromHex(D.P), q = FromHex(D.Q);
        ACCEL_DSA_G_OP data = {Flat(p), Flat(q), Flat(H)};
        G->assign(p.size(), 0xEE);
        ACCEL_FLAT_BUFFER g = Flat(*G);
        return Table.DsaGenerateG(Asymmetric, nullptr, nullptr, &data, Flag, &g);
    }

    // Derives a candidate p from the random number X and the prime Q. The output has the length of
    // X, so X must already be as long as the wanted modulus.
    ACCEL_STATUS Prime(Bytes X, Bytes Q, BOOLEAN* Flag, Bytes* P)
    {
        ACCEL_DSA_P_OP data = {Flat(X), Flat(Q)};
        P->assign(X.size(), 0xEE);
        ACCEL_FLAT_BUFFER p = Flat(*P);
        return Table.DsaGenerateP(Asymmetric, nullptr, nullptr, &data, Flag, &p);
    }

    ULONG Device = 0;
    ACCEL_INTERFACE Table{};
    ACCEL_SERVICE_HANDLE Asymmetric = nullptr;
};

TEST_F(AccelDsa, SignaturesAnswerCavpAndOpensslVerifiesThem)
{
    for (const DsaSigGenVector& v : DsaSigGenVectors) {
        SCOPED_TRACE(v.Domain->L);
        Bytes q = FromHex(v.Domain->Q), x = FromHex(v.X), y = FromHex(v.Y), z = Cut(Digest(v.Digest, FromHex(v.Msg)),
                                                                                  q.size()),
              r, s, ours;
        BOOLEAN flag = FALSE, verified = FALSE;
        ASSERT_EQ(PublicValue(*v.Domain, x, &flag, &ours), ACCEL_STATUS_SUCCESS);
        EXPECT_TRUE(flag);
        // Compared as integers, because a vector's hex need not have the same number of leading
        // zeros as the fixed-length output.
        EXPECT_EQ(Value(ours), Value(y));
        ASSERT_EQ(Sign(*v.Domain, x, FromHex(v.K), z, &flag, &r, &s), ACCEL_STATUS_SUCCESS);
        EXPECT_TRUE(flag);
        EXPECT_EQ(Value(r), Value(FromHex(v.R)));
        EXPECT_EQ(Value(s), Value(FromHex(v.S)));
        ASSERT_EQ(Verify(*v.Domain, y, z, r, s, &verified), ACCEL_STATUS_SUCCESS);
        EXPECT_TRUE(verified);
        // OpenSSL judges the signature from the vector's public value, independently of the Verify
        // call above.
        EVP_PKEY* key = OpensslKey(*v.Domain, y, &x);
        EXPECT_TRUE(OpensslVerify(key, z, r, s));
        EVP_PKEY_free(key);
    }
}

TEST_F(AccelDsa, VerificationAnswersCavpAcrossSizesAndDigests)
{
    for (const DsaSigVerVector& v : DsaSigVerVectors) {
        SCOPED_TRACE(testing::Message() << v.Domain->L << " " << v.Digest << " " << v.Valid);
        Bytes q = FromHex(v.Domain->Q);
        // Starts as the opposite of the expected verdict, so an entry that leaves it unwritten
        // fails the comparison.
        BOOLEAN verified = !v.Valid;
        ASSERT_EQ(Verify(*v.Domain, FromHex(v.Y), Cut(Digest(v.Digest, FromHex(v.Msg)), q.size()), FromHex(v.R),
                      FromHex(v.S), &verified),
            ACCEL_STATUS_SUCCESS);
        EXPECT_EQ(verified, v.Valid);
    }
}

TEST_F(AccelDsa, GenerationStepsFollowTheirFormulas)
{
    const DsaDomainVector& d = *DsaSigGenVectors[1].Domain;
    mpz_class p = Value(FromHex(d.P)), q = Value(FromHex(d.Q));
    Bytes g;
    BOOLEAN flag = FALSE;
    ASSERT_EQ(Generator(d, {0, 0, 0, 2}, &flag, &g), ACCEL_STATUS_SUCCESS);
    EXPECT_TRUE(flag);
    mpz_class expected;
    // The division leaves no remainder, since in a DSA domain q divides p - 1.
    mpz_class exponent = (p - 1) / q;
    mpz_powm(expected.get_mpz_t(), mpz_class(2).get_mpz_t(), exponent.get_mpz_t(), p.get_mpz_t());
    EXPECT_EQ(Value(g), expected);
    // h = 1 gives g = 1: no generator.
    ASSERT_EQ(Generator(d, {0, 0, 0, 1}, &flag, &g), ACCEL_STATUS_SUCCESS);
    // The call itself succeeds; the clear flag alone tells the caller to try another h.
    EXPECT_FALSE(flag);

    // X of L bits: p = X - (X mod 2q - 1) is 1 mod 2q and keeps bit L - 1.
    Bytes x = FromHex(d.P), out;
    // Changing byte 5 moves X away from p, which is already 1 mod 2q, while leaving the top byte
    // and so the length in bits alone.
    x[5] ^= 0x5A;
    ASSERT_EQ(Prime(x, FromHex(d.Q), &flag, &out), ACCEL_STATUS_SUCCESS);
    EXPECT_TRUE(flag);
    mpz_class X = Value(x);
    // With q = 5 and X = 37, X mod 10 is 7 and the result is 37 - 6 = 31, which is 1 mod 10. When
    // X is a multiple of 2q the step goes up by one instead: 40 gives 41.
    EXPECT_EQ(Value(out), X - (X % (2 * q) - 1));
    EXPECT_EQ(Value(out) % (2 * q), 1);
    // A top byte of zero leaves bit L - 1 clear.
    x[0] = 0;
    ASSERT_EQ(Prime(x, FromHex(d.Q), &flag, &out), ACCEL_STATUS_SUCCESS);
    EXPECT_FALSE(flag);
}

TEST_F(AccelDsa, ValuesOutOfRangeAreRefused)
{
    const DsaSigGenVector& v = DsaSigGenVectors[0];
    const DsaDomainVector& d = *v.Domain;
    Bytes q = FromHex(d.Q), x = FromHex(v.X), k = FromHex(v.K), y = FromHex(v.Y), z(20, 0x42), zero(20, 0), r, s;
    BOOLEAN flag = FALSE, verified = TRUE;
    // The per-signature number must lie in 1 to q - 1, so 0 and q are the nearest values outside.
    // The private value is held to the same upper bound below.
    EXPECT_EQ(Sign(d, x, zero, z, &flag, &r, &s), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(Sign(d, x, q, z, &flag, &r, &s), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(Sign(d, q, k, z, &flag, &r, &s), ACCEL_STATUS_INVALID_PARAM);
    // This signature is valid and supplies the r and s for the verifications below, where one of
    // the two is replaced by a bad value.
    ASSERT_EQ(Sign(d, x, k, z, &flag, &r, &s), ACCEL_STATUS_SUCCESS);
    // An r of zero or an s equal to q is a verdict on the signature and not a bad call: the status
    // is success and the verdict false. Signing treats its out-of-range inputs as invalid
    // parameters instead.
    EXPECT_EQ(Verify(d, y, z, zero, s, &verified), ACCEL_STATUS_SUCCESS);
    EXPECT_FALSE(verified);
    // Set back to TRUE so that the next check shows the entry writing FALSE itself.
    verified = TRUE;
    EXPECT_EQ(Verify(d, y, z, r, q, &verified), ACCEL_STATUS_SUCCESS);
    EXPECT_FALSE(verified);
    // An even modulus is no DSA prime.
    DsaDomainVector even = d;
    // even.P points into this string, so the string has to outlive the calls that use even. Its
    // last hex digit becomes 0, which makes the modulus even.
    std::string p = d.P;
    p.back() = '0';
    even.P = p.c_str();
    EXPECT_EQ(Sign(even, x, k, z, &flag, &r, &s), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(PublicValue(even, x, &flag, &r), ACCEL_STATUS_INVALID_PARAM);
    // An output too short for the value.
    Bytes p1 = FromHex(d.P), g1 = FromHex(d.G), shortY(8);
    ACCEL_DSA_Y_OP data = {Flat(p1), Flat(g1), Flat(x)};
    ACCEL_FLAT_BUFFER out = Flat(shortY);
    // Set beforehand to show that this failure clears the flag. A planned fault, by contrast,
    // leaves the flag as it was.
    flag = TRUE;
    EXPECT_EQ(Table.DsaGenerateY(Asymmetric, nullptr, nullptr, &data, &flag, &out), ACCEL_STATUS_BUFFER_TOO_SMALL);
    EXPECT_FALSE(flag);
}

// Every DSA entry: the handle and argument checks, then the fault plan before any work.
TEST_F(AccelDsa, EntriesCheckTheirCallAndFollowThePlan)
{
    const DsaSigGenVector& v = DsaSigGenVectors[0];
    const DsaDomainVector& d = *v.Domain;
    Bytes p = FromHex(d.P), q = FromHex(d.Q), g = FromHex(d.G), x = FromHex(v.X), out(p.size());
    ACCEL_DSA_Y_OP data = {Flat(p), Flat(g), Flat(x)};
    ACCEL_FLAT_BUFFER y = Flat(out);
    BOOLEAN flag = FALSE;
    // Stands in for a callback by its address alone; the entry answers any such call here with
    // ACCEL_STATUS_UNSUPPORTED.
    int callback = 0;
    ACCEL_SERVICE_HANDLE symmetric = Handle(Device, AccelServiceSymmetric, 0);
    EXPECT_EQ(Table.DsaGenerateY(nullptr, nullptr, nullptr, &data, &flag, &y), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(Table.DsaGenerateY(symmetric, nullptr, nullptr, &data, &flag, &y), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(Table.DsaGenerateY(Asymmetric, nullptr, nullptr, nullptr, &flag, &y), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(Table.DsaGenerateY(Asymmetric, nullptr, nullptr, &data, nullptr, &y), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(Table.DsaGenerateY(Asymmetric, nullptr, nullptr, &data, &flag, nullptr), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(Table.DsaGenerateY(Asymmetric, &callback, nullptr, &data, &flag, &y), ACCEL_STATUS_UNSUPPORTED);

    for (ULONG entry : {21u, 22u, 23u, 26u, 27u}) {
        SCOPED_TRACE(entry);
        ASSERT_EQ(HylAccelSetFault(Device, entry, ACCEL_STATUS_RETRY, 1), STATUS_SUCCESS);
        ULONG64 before = Calls(Device, entry);
        Bytes r, s, o;
        ACCEL_STATUS first = ACCEL_STATUS_FAIL, second = ACCEL_STATUS_FAIL;
        // 7 is neither TRUE nor FALSE, so a write of either value by the entry would show.
        flag = 7;
        BOOLEAN verified = 7;
        // Runs the same call twice and stores each status through the pointer. The first pass uses
        // up the single planned fault and the second reaches the computation.
        for (ACCEL_STATUS* status : {&first, &second}) {
            switch (entry) {
            // p serves as X: it is already 1 mod 2q, so the formula subtracts nothing and gives p
            // back.
            case 21:
                *status = Prime(p, q, &flag, &o);
                break;
            case 22:
                *status = Generator(d, {2}, &flag, &o);
                break;
            case 23:
                *status = PublicValue(d, x, &flag, &o);
                break;
            case 26:
                *status = Sign(d, x, FromHex(v.K), Bytes(20, 1), &flag, &r, &s);
                break;
            // The vector's signature was not made for this hash, which does not matter here, as
            // just the status is compared.
            default:
                *status = Verify(d, FromHex(v.Y), Bytes(20, 1), FromHex(v.R), FromHex(v.S), &verified);
                break;
            }
            if (status == &first) {
                // The planned answer comes before any work: nothing is written.
                EXPECT_EQ(flag, 7);
                EXPECT_EQ(verified, 7);
            }
        }
        EXPECT_EQ(first, ACCEL_STATUS_RETRY);
        EXPECT_EQ(second, ACCEL_STATUS_SUCCESS);
        // The call answered by the plan counts just like the one that did the work.
        EXPECT_EQ(Calls(Device, entry), before + 2);
    }
}

} // namespace
