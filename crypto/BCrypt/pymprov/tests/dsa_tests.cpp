// The DSA family through the fronts on the simulated accelerator, its twin in the primitive
// provider: signatures OpenSSL verifies and OpenSSL's that verify here, CAVP's verifications,
// domain parameters from CAVP's seeds that OpenSSL's check accepts, key material wiped, blobs
// byte for byte and one byte short, the busy rules of the entries, and objects of another kind.
#include "dsa_blobs.h"
#include "frontstest.h"

#include "dsa.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dsa.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

namespace {

// Numbers of the accelerator entries the DSA family calls. The tests use them to count calls and
// to make one entry fail, which shows whether the accelerator or the twin gave an answer.
constexpr ULONG PEntry = 21, GEntry = 22, YEntry = 23, SignEntry = 26, VerifyEntry = 27;
constexpr ULONG DsaEntries[] = {PEntry, GEntry, YEntry, SignEntry, VerifyEntry};

// A (2048, 224) key that OpenSSL made ("openssl genpkey" with dsa_paramgen_q_bits:224), and
// OpenSSL's signature with it of SHA-224 over "abc".
const DsaDomainVector Dsa2048q224 = {2048, 224,
    "a36c91ec57106a3040f2a1831c6e29e0899b3796514d3d66c82ec7b2138b35e1542d67fa9c368043b4f96d0867ce1d1c"
    "fbceede95ea0e0f0b0084280ef54dc68acb852f52706d7678405006f2955816f06f9fc6d2bd928708be05b42b4ad0feb"
    "72516facebe73d88b111c6c24e2214d20d54419bfd2ba7eb569967b9eba028ff12932c10850a1d6770478ea36ba929b5"
    "29653a8863a1896b7ef0965c025c7e8d81cfb6b799ab66676a27aae9f44c392d034f5d42ac5212e015da7a41be2c10bc"
    "09ba22e88f1482f0fbd7e9ab99e3bfdc3a5b31a3e67ac8565f0fe5f661cd39642db3036e80cff64e55681173feedcbb1"
    "1bc3597dee880a1aca2fd902fa2a9623",
    "90236159eda212972864fe7bf56b6230c5f59a64d11f31597c1d312d",
    "4fa230a07720a5c1f25204078c89abfb0d187057bf7b1441094d06734af7a326f055c76f0e34f5b5cef8cfdaedd0dee5"
    "408d76ceeca5824b241b83673c96936c5479047f981b80ea6e8007556078ee173861dd54d3bb45dc7a1625746ca9d9ae"
    "33ef00d6236c0ceb8484162c4ae8e6d4a32c38e6f429539009b95b4e8835a5bdd0c07c05b57e8893d82732d55d81bff2"
    "a7749a4b99f3c8d51ee95b2219e7ba82952259201c1f896fb6b69312d8f13d47c1b8d829fa478ccc5b7a068b89969a6e"
    "b9d6006bc4bd9074f5fcab8fd6a3284f1f6bab624d5e2bebef82bd4c26a91c6022e5827db58c88137b646afd6565e477"
    "58b378d0f91d7584c2fb939e41897619"};
// The message is given in hex, "616263" for "abc". After it come y, then r and s of 28 bytes each,
// and the expected verdict.
const DsaSigVerVector Dsa2048q224Signature = {&Dsa2048q224, "SHA224", "616263",
    "3235cb8bbde278796617315a7a539dabe7174536e2ffd7f233196b9782dc8606b25aa145973a523f39a740b5fe0b39fa"
    "2b5af1f86bba16484e88934c18c7914a41a060e197812aab634886a221d8f40c3c75cff7c893400173ff5accd04411db"
    "d114c651129181bbaefbefdae85cd4918e06a7bace63c2c199a00a20948a50acbacaa0fce9547b02f795cc096518eb52"
    "dc3f241bcaf486dad64dd19da98010915c6bdc9e55a72c1def8c82fbdfc38b3674e7f27a7d8b35fe96c53b396220b35f"
    "b2edf13fce28a18357b8a10226c3a3eea5ae9e3266e1cc52186c6f3a8411aae53fa4f9047ce285d089273a41fc455e63"
    "fb2f59b0d424cf0019a196cd66d7e9ab",
    "5345020a7977d72a23e9a6f78a7d326812b2162ef5e0d84532d0186f",
    "7fb390519a3ef30ca737773a058c110e2c6b720c493c202c00666857", true};
// The private key that belongs to the y above, 28 bytes like q. It stands apart because the
// verification vector carries no x.
const char* const Dsa2048q224X = "5086c0b27625b5d4cf31d2c7c0a1e23cc58a43ffac3de206f2e870aa";

// The buffer is made for the longest digest and then cut to the length OpenSSL reports, for
// example 28 bytes for SHA224.
Bytes Digest(const char* Name, const Bytes& Message)
{
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(Message.data(), Message.size(), digest.data(), &length, EVP_get_digestbyname(Name), nullptr),
        1);
    digest.resize(length);
    return digest;
}

// Reads a big-endian number. The result belongs to the caller, who frees it or passes it on to
// OpenSSL.
BIGNUM* Bn(const Bytes& Data)
{
    return BN_bin2bn(Data.data(), (int)Data.size(), nullptr);
}

// OpenSSL's DSA key (or parameters, with seed and counter when given) over the numbers.
EVP_PKEY* OpensslKey(const Bytes& P, const Bytes& Q, const Bytes& G, const Bytes* Y, const Bytes* X,
    const Bytes* Seed = nullptr, int Counter = 0, const char* DigestName = nullptr)
{
    // Parts that were not given stay null and are left out of the key: an empty G, or no Y or X.
    BIGNUM *p = Bn(P), *q = Bn(Q), *g = G.empty() ? nullptr : Bn(G), *y = Y ? Bn(*Y) : nullptr,
           *x = X ? Bn(*X) : nullptr;
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    // The builder only notes the numbers' addresses and reads them in OSSL_PARAM_BLD_to_param, so
    // they must live until then. They are freed at the end of the function.
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_FFC_P, p);
    OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_FFC_Q, q);
    if (g != nullptr) {
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_FFC_G, g);
    }
    // With the seed and counter in the key, OpenSSL's parameter check can derive p and q again and
    // compare them.
    if (Seed != nullptr) {
        OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_FFC_SEED, Seed->data(), Seed->size());
        OSSL_PARAM_BLD_push_int(build, OSSL_PKEY_PARAM_FFC_PCOUNTER, Counter);
    }
    if (y != nullptr) {
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_PUB_KEY, y);
    }
    if (x != nullptr) {
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_PRIV_KEY, x);
    }
    OSSL_PARAM* built = OSSL_PARAM_BLD_to_param(build);
    // The key keeps a pointer to the digest name it was given, so the name is the caller's
    // literal, not a copy freed with the parameters.
    OSSL_PARAM digest[] = {OSSL_PARAM_END, OSSL_PARAM_END};
    if (Seed != nullptr) {
        // Replaces the first of two end marks, so the array stays terminated; without a seed it
        // remains empty and the merge adds nothing. A length of 0 makes OpenSSL measure the
        // string.
        digest[0] = OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_FFC_DIGEST, (char*)DigestName, 0);
    }
    // The merged array refers to the same data as its two sources, so built is kept until the key
    // has been made.
    OSSL_PARAM* params = OSSL_PARAM_merge(built, digest);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(EVP_PKEY_fromdata_init(context), 1);
    // The selection follows what was given: a key pair with x, a public key with only y, otherwise
    // the bare parameters.
    EXPECT_EQ(EVP_PKEY_fromdata(context, &key,
                  x ? EVP_PKEY_KEYPAIR : y ? EVP_PKEY_PUBLIC_KEY : EVP_PKEY_KEY_PARAMETERS, params),
        1);
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(params);
    OSSL_PARAM_free(built);
    OSSL_PARAM_BLD_free(build);
    for (BIGNUM* number : {p, q, g, y, x}) {
        // The private number is among them, so all are cleared as they are freed. Null entries are
        // allowed here.
        BN_clear_free(number);
    }
    return key;
}

// OpenSSL verifies DER, while the provider's signatures are r || s in two equal halves. A 40-byte
// signature is split into two numbers of 20 bytes.
Bytes DerOf(const Bytes& Signature)
{
    size_t half = Signature.size() / 2;
    DSA_SIG* signature = DSA_SIG_new();
    // The signature object takes over both numbers, so freeing it later frees them too.
    DSA_SIG_set0(signature, BN_bin2bn(Signature.data(), (int)half, nullptr),
        BN_bin2bn(Signature.data() + half, (int)half, nullptr));
    UCHAR* der = nullptr;
    int length = i2d_DSA_SIG(signature, &der);
    Bytes bytes(der, der + length);
    OPENSSL_free(der);
    DSA_SIG_free(signature);
    return bytes;
}

bool OpensslVerify(EVP_PKEY* Key, const Bytes& Hash, const Bytes& Signature)
{
    Bytes der = DerOf(Signature);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, Key, nullptr);
    EXPECT_EQ(EVP_PKEY_verify_init(context), 1);
    // The verdict is 1 for a good signature, 0 for a bad one and may be negative for an error. The
    // last two both count as not verified.
    int verdict = EVP_PKEY_verify(context, der.data(), der.size(), Hash.data(), Hash.size());
    EVP_PKEY_CTX_free(context);
    return verdict == 1;
}

// OpenSSL's signature as r || s of Half bytes each.
Bytes OpensslSign(EVP_PKEY* Key, const Bytes& Hash, size_t Half)
{
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, Key, nullptr);
    EXPECT_EQ(EVP_PKEY_sign_init(context), 1);
    size_t length = 0;
    // Without a buffer the call gives the largest DER length possible. The second call sets length
    // to the actual size, which may be smaller and is what the decoder must use.
    EXPECT_EQ(EVP_PKEY_sign(context, nullptr, &length, Hash.data(), Hash.size()), 1);
    Bytes der(length);
    EXPECT_EQ(EVP_PKEY_sign(context, der.data(), &length, Hash.data(), Hash.size()), 1);
    EVP_PKEY_CTX_free(context);
    const UCHAR* cursor = der.data();
    DSA_SIG* signature = d2i_DSA_SIG(nullptr, &cursor, (long)length);
    const BIGNUM *r, *s;
    // r and s still belong to the signature object, so they are written out before it is freed.
    DSA_SIG_get0(signature, &r, &s);
    Bytes out(2 * Half);
    // Padded on the left to a fixed width: an r that needs only 19 bytes gets a leading zero in a
    // 20-byte half, or s would start in the wrong place.
    BN_bn2binpad(r, out.data(), (int)Half);
    BN_bn2binpad(s, out.data() + Half, (int)Half);
    DSA_SIG_free(signature);
    return out;
}

// The fixture for the DSA family alone. Its helpers go through the Pym* fronts, with fail-over to
// the twin; Ops reaches the family's own entries behind them.
class DsaFamily : public FrontsTest {
protected:
    DsaFamily() : FrontsTest(PYM_WINDOWS_8_VERSION_CODE, DsaEntries) {}

    void TearDown() override
    {
        // Ends the feeding of fixed bytes that DomainParametersFromCavpSeeds starts, so the next
        // test gets random numbers again.
        HylCngSetRandomBytes(nullptr, 0);
        FrontsTest::TearDown();
    }

    void RegisterFamilies() override { DsaRegister(); }
    void UnregisterFamilies() override { DsaUnregister(); }

    PVOID Open() { return FrontsTest::Open(BCRYPT_DSA_ALGORITHM); }

    PVOID Import(PCWSTR Type, Bytes Blob, NTSTATUS Expected = STATUS_SUCCESS)
    {
        return FrontsTest::Import(Open(), Type, Blob, Expected);
    }

    // Creates a key, optionally sets its domain parameters, then finalizes it. The order is fixed:
    // the parameters must be in place before the finalization that makes x and y from them.
    PVOID Generate(ULONG Bits, const Bytes* Parameters = nullptr)
    {
        PVOID key = nullptr;
        EXPECT_EQ(PymGenerateKeyPair(Open(), &key, Bits, 0), STATUS_SUCCESS);
        // Put at the front of the list, which is where a test that destroys the key itself takes
        // it out again.
        Keys.insert(Keys.begin(), key);
        if (Parameters != nullptr) {
            Bytes record = *Parameters;
            EXPECT_EQ(PymSetProperty(key, BCRYPT_DSA_PARAMETERS, record.data(), (ULONG)record.size(), 0),
                STATUS_SUCCESS);
        }
        EXPECT_EQ(PymFinalizeKeyPair(key, 0), STATUS_SUCCESS);
        return key;
    }

    // 64 bytes hold the longest signature, two halves of 32 for a 256-bit q. The result is cut to
    // the size reported, for example 40 bytes for a 160-bit q.
    static Bytes Sign(PVOID Key, Bytes Hash)
    {
        Bytes signature(64, 0xEE);
        ULONG size = 0;
        EXPECT_EQ(PymSignHash(Key, nullptr, Hash.data(), (ULONG)Hash.size(), signature.data(), 64, &size, 0),
            STATUS_SUCCESS);
        signature.resize(size);
        return signature;
    }

    static NTSTATUS Verify(PVOID Key, Bytes Hash, Bytes Signature)
    {
        return PymVerifySignature(Key, nullptr, Hash.data(), (ULONG)Hash.size(), Signature.data(),
            (ULONG)Signature.size(), 0);
    }

    static PPYM_DSA_KEY_OBJECT AsDsa(PVOID Key) { return (PPYM_DSA_KEY_OBJECT)Key; }
    // The slots called through this table do not fail over, so a test sees the family's own status
    // where a front would already have gone to the twin.
    static const PYM_ALG_OPS& Ops(PVOID Object) { return ((PPYM_OBJECT_HEADER)Object)->Ops; }
};

// Both directions are needed: a provider that signed and verified with the same mistake would
// agree with itself but not with OpenSSL.
TEST_F(DsaFamily, SignaturesAgreeWithOpensslBothWays)
{
    for (const DsaSigGenVector& v : DsaSigGenVectors) {
        const DsaDomainVector& d = *v.Domain;
        SCOPED_TRACE(d.L);
        PVOID key = Import(BCRYPT_DSA_PRIVATE_BLOB, DsaKeyBlob({v.Domain, v.Y, v.X}));
        ASSERT_NE(key, nullptr);
        Bytes p = FromHex(d.P), q = FromHex(d.Q), g = FromHex(d.G), y = FromHex(v.Y), x = FromHex(v.X);
        EVP_PKEY* theirs = OpensslKey(p, q, g, &y, &x);
        Bytes hash = Digest(v.Digest, FromHex(v.Msg));
        ULONG64 signs = Calls(SignEntry), verifies = Calls(VerifyEntry);
        // DSA draws a fresh secret number for each signature, so two signatures of one hash must
        // differ while both verify.
        Bytes first = Sign(key, hash), second = Sign(key, hash);
        ASSERT_EQ(first.size(), 2 * q.size());
        EXPECT_NE(first, second);
        EXPECT_TRUE(OpensslVerify(theirs, hash, first));
        EXPECT_TRUE(OpensslVerify(theirs, hash, second));
        Bytes their = OpensslSign(theirs, hash, q.size());
        EXPECT_EQ(Verify(key, hash, their), STATUS_SUCCESS);
        // Byte 3 lies in r, so a single wrong bit there must turn the verdict.
        their[3] ^= 1;
        EXPECT_EQ(Verify(key, hash, their), STATUS_INVALID_SIGNATURE);
        // All of it on the accelerator.
        EXPECT_EQ(Calls(SignEntry), signs + 2);
        // One call for each of the two Verify calls above. Without the counts a silent fail-over
        // to the twin would look like success.
        EXPECT_GE(Calls(VerifyEntry), verifies + 2);
        EVP_PKEY_free(theirs);
    }
}

TEST_F(DsaFamily, VerificationAnswersCavpAcrossHashLengthsAndKeySizes)
{
    for (const DsaSigVerVector& v : DsaSigVerVectors) {
        SCOPED_TRACE(testing::Message() << v.Domain->L << " " << v.Digest << " " << v.Valid);
        PVOID key = Import(BCRYPT_DSA_PUBLIC_BLOB, DsaKeyBlob({v.Domain, v.Y, ""}));
        ASSERT_NE(key, nullptr);
        // Bytes in each half of the signature, N / 8: a 224-bit q gives 28, so the whole signature
        // has 56 bytes.
        ULONG half = v.Domain->N / 8;
        Bytes signature = DsaField(v.R, half), s = DsaField(v.S, half);
        signature.insert(signature.end(), s.begin(), s.end());
        ULONG64 before = Calls(VerifyEntry);
        EXPECT_EQ(Verify(key, Digest(v.Digest, FromHex(v.Msg)), signature),
            v.Valid ? STATUS_SUCCESS : STATUS_INVALID_SIGNATURE);
        // The invalid signatures must reach the accelerator as well. A refusal made before it
        // would give no evidence about the entry.
        EXPECT_GE(Calls(VerifyEntry), before + 1);
    }
}

// The seed CAVP gives, fed to the random source, makes CAVP's q, p and counter; OpenSSL's
// check of parameters with their seed accepts them; the key's material is wiped when it goes.
TEST_F(DsaFamily, DomainParametersFromCavpSeeds)
{
    for (const DsaPqgVector& v : DsaPqgVectors) {
        SCOPED_TRACE(v.L);
        Bytes seed = FromHex(v.Seed), p = FromHex(v.P), q = FromHex(v.Q);
        // Must be set before the key is generated, because the generation takes its seed from the
        // random source.
        HylCngSetRandomBytes(seed.data(), (ULONG)seed.size());
        PVOID key = Generate(v.L);
        PPYM_DSA_KEY_OBJECT dsa = AsDsa(key);
        // These two stop the test when they fail, since the checks below would then only report
        // errors that follow from the wrong p or q.
        ASSERT_EQ(ValueOf(dsa->Q), ValueOf(q));
        ASSERT_EQ(ValueOf(dsa->P), ValueOf(p));
        EXPECT_EQ(Bytes(dsa->Seed.Buffer, dsa->Seed.Buffer + dsa->Seed.Length), seed);
        EXPECT_EQ(dsa->Counter, v.Counter);
        EXPECT_EQ(dsa->P.Length * 8, v.L);
        EXPECT_EQ(dsa->Q.Length * 8, v.N);
        mpz_class P = ValueOf(dsa->P), Q = ValueOf(dsa->Q), G = ValueOf(dsa->G), Y = ValueOf(dsa->Y),
                  X = ValueOf(dsa->X), check;
        // The rules of a DSA group and key: q divides p - 1, g to the power q is 1 modulo p, and g
        // to the power x is y. They test g, x and y, which the vector does not fix.
        EXPECT_EQ((P - 1) % Q, 0);
        mpz_powm(check.get_mpz_t(), G.get_mpz_t(), Q.get_mpz_t(), P.get_mpz_t());
        EXPECT_EQ(check, 1);
        mpz_powm(check.get_mpz_t(), G.get_mpz_t(), X.get_mpz_t(), P.get_mpz_t());
        EXPECT_EQ(check, Y);

        Bytes g(dsa->G.Buffer, dsa->G.Buffer + dsa->G.Length);
        EVP_PKEY* parameters = OpensslKey(p, q, g, nullptr, nullptr, &seed, (int)v.Counter, v.Digest);
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, parameters, nullptr);
        EXPECT_EQ(EVP_PKEY_param_check(context), 1);
        EVP_PKEY_CTX_free(context);
        EVP_PKEY_free(parameters);

        // The addresses and lengths are copied out first, because the key object that holds them
        // is gone after the destroy.
        PUCHAR blocks[] = {dsa->P.Buffer, dsa->Q.Buffer, dsa->G.Buffer, dsa->X.Buffer, dsa->Y.Buffer,
            dsa->Seed.Buffer};
        ULONG lengths[] = {dsa->P.Length, dsa->Q.Length, dsa->G.Length, dsa->X.Length, dsa->Y.Length,
            dsa->Seed.Length};
        // The test destroys the key itself, so it must leave the list of keys to be cleaned up.
        // Generate put it at the front.
        Keys.erase(Keys.begin());
        EXPECT_EQ(PymDestroyKey(key), STATUS_SUCCESS);
        // The list keeps its link in a returned block's first bytes.
        constexpr ULONG link = 16;
        for (size_t i = 0; i < std::size(blocks); i++) {
            // Looks at what is left in the returned blocks. Of a 32-byte q, bytes 16 to 31 are
            // compared with zeros; the first 16 may have been overwritten by the list.
            EXPECT_EQ(Bytes(blocks[i] + link, blocks[i] + lengths[i]), Bytes(lengths[i] - link, 0)) << i;
        }
    }
}

TEST_F(DsaFamily, GivenParametersAreKeptAndBlobsRoundTrip)
{
    for (const DsaSigGenVector& v : DsaSigGenVectors) {
        const DsaDomainVector& d = *v.Domain;
        SCOPED_TRACE(d.L);
        // The seed is a recognizable filling as long as q, and the counter is 5. The record must
        // be taken although p and q were not derived from them.
        Bytes record = DsaParametersRecord(d, Bytes(d.N / 8, 0xC3), 5);
        PVOID key = Generate(d.L, &record);
        Bytes full = Export(key, BCRYPT_DSA_PRIVATE_BLOB), pub = Export(key, BCRYPT_DSA_PUBLIC_BLOB);
        // Offset of p in a key blob. For 1024 bits it is 52, with q in the 20 bytes before it; for
        // longer keys it is 28 plus a seed and a q of equal size, 28 + 64 = 92 when q has 32
        // bytes.
        size_t k = d.L / 8, group = d.N / 8, head = d.L == 1024 ? 52 : 28 + 2 * group;
        // p, g and y follow the head with k bytes each: 52 + 3 * 128 = 436 for a 1024-bit key. The
        // private blob adds x, which is as long as q, and comes to 456.
        ASSERT_EQ(pub.size(), d.L == 1024 ? 436u : head + 3 * k);
        ASSERT_EQ(full.size(), pub.size() + group);
        EXPECT_EQ(Bytes(full.begin() + (long)head, full.begin() + (long)(head + k)), DsaField(d.P, k));
        EXPECT_EQ(Bytes(full.begin() + (long)(head + k), full.begin() + (long)(head + 2 * k)), DsaField(d.G, k));
        if (d.L != 1024) {
            ULONG words[3];
            std::memcpy(words, pub.data(), sizeof(words));
            EXPECT_EQ(words[0], BCRYPT_DSA_PUBLIC_MAGIC_V2);
            EXPECT_EQ(words[2], 1u); // SHA-256
        }
        // Byte for byte through an import, both kinds, also by the generic names with fail-over
        // on and off.
        EXPECT_EQ(Export(Import(BCRYPT_DSA_PRIVATE_BLOB, full), BCRYPT_DSA_PRIVATE_BLOB), full);
        for (BOOLEAN failOver : {FALSE, TRUE}) {
            PymDriverConfig.SoftwareFailOver = failOver;
            EXPECT_EQ(Export(Import(BCRYPT_PRIVATE_KEY_BLOB, full), BCRYPT_DSA_PRIVATE_BLOB), full);
            EXPECT_EQ(Export(Import(BCRYPT_PUBLIC_KEY_BLOB, pub), BCRYPT_DSA_PUBLIC_BLOB), pub);
        }
        PVOID publicKey = Import(BCRYPT_DSA_PUBLIC_BLOB, pub);
        EXPECT_EQ(Export(publicKey, BCRYPT_DSA_PUBLIC_BLOB), pub);
        ULONG size = 0;
        // The family's export slot is asked directly for a private blob of a public key. It must
        // refuse even when only the size is requested.
        EXPECT_EQ(Ops(publicKey).ExportKey((PPYM_KEY_OBJECT)publicKey, nullptr, BCRYPT_DSA_PRIVATE_BLOB, nullptr, 0,
                      &size, 0),
            STATUS_INVALID_PARAMETER);
        Bytes hash = Digest(v.Digest, FromHex(v.Msg));
        // Signed with the generated key and verified with the imported public one, so the exported
        // y really belongs to the x that signs.
        EXPECT_EQ(Verify(publicKey, hash, Sign(key, hash)), STATUS_SUCCESS);
    }
}

// A parameter record refused for its length leaves the key as it was, its length included:
// the key finalizes on the parameters it had, into 1024-bit blobs whose numbers OpenSSL signs
// and verifies with, both ways.
TEST_F(DsaFamily, RefusedParametersKeepTheKeyLength)
{
    const DsaSigGenVector& v = DsaSigGenVectors[0];
    const DsaDomainVector& d = *v.Domain;
    // Parameters for another key length, so a refused record that had already changed the length
    // would show in the property read below.
    const DsaDomainVector& longer = *DsaSigGenVectors[1].Domain;
    ASSERT_EQ(d.L, 1024u);
    ASSERT_GT(longer.L, 1024u);
    PVOID key = nullptr;
    ASSERT_EQ(PymGenerateKeyPair(Open(), &key, d.L, 0), STATUS_SUCCESS);
    Keys.insert(Keys.begin(), key);
    Bytes record = DsaParametersRecord(d, Bytes(d.N / 8, 0xC3), 5);
    ASSERT_EQ(PymSetProperty(key, BCRYPT_DSA_PARAMETERS, record.data(), (ULONG)record.size(), 0), STATUS_SUCCESS);
    Bytes cut = DsaParametersRecord(longer, Bytes(longer.N / 8, 0xC3), 5);
    // One byte less than its header declares. The refusal therefore comes from the record's
    // length, not from its numbers.
    cut.pop_back();
    EXPECT_EQ(PymSetProperty(key, BCRYPT_DSA_PARAMETERS, cut.data(), (ULONG)cut.size(), 0), STATUS_INVALID_PARAMETER);
    ULONG bits = 0, size = 0;
    // Read between the refusal and the finalization, the moment at which a length changed too
    // early would be visible.
    EXPECT_EQ(PymGetProperty(key, BCRYPT_KEY_LENGTH, (PUCHAR)&bits, sizeof(bits), &size, 0), STATUS_SUCCESS);
    EXPECT_EQ(bits, 1024u);
    ASSERT_EQ(PymFinalizeKeyPair(key, 0), STATUS_SUCCESS);
    Bytes pub = Export(key, BCRYPT_DSA_PUBLIC_BLOB);
    ASSERT_EQ(pub.size(), 436u);
    ULONG words[2];
    std::memcpy(words, pub.data(), sizeof(words));
    EXPECT_EQ(words[0], BCRYPT_DSA_PUBLIC_MAGIC);
    EXPECT_EQ(words[1], 128u);
    auto field = [&](size_t Offset, size_t Length) {
        return Bytes(pub.begin() + (long)Offset, pub.begin() + (long)(Offset + Length));
    };
    // The version-1 layout with a 20-byte q: q at 32, p at 52, g at 180 and y at 308, which ends
    // at 436. In the private blob x takes the 20 bytes after that.
    Bytes q = field(32, 20), p = field(52, 128), g = field(180, 128), y = field(308, 128);
    EXPECT_EQ(p, DsaField(d.P, 128));
    Bytes full = Export(key, BCRYPT_DSA_PRIVATE_BLOB);
    ASSERT_EQ(full.size(), 456u);
    Bytes x(full.begin() + 436, full.end());
    EVP_PKEY* openssl = OpensslKey(p, q, g, &y, &x);
    ASSERT_NE(openssl, nullptr);
    // SHA-1 gives 20 bytes, the same length as this key's q.
    Bytes hash = Digest("SHA1", FromHex(v.Msg));
    EXPECT_TRUE(OpensslVerify(openssl, hash, Sign(key, hash)));
    EXPECT_EQ(Verify(key, hash, OpensslSign(openssl, hash, 20)), STATUS_SUCCESS);
    EVP_PKEY_free(openssl);
}

// A 1024/256 group that OpenSSL generated: a 1024-bit key's version-1 blobs cannot carry its q.
const DsaDomainVector Dsa1024Q256 = {1024, 256,
    "9F4F667E8C484D835892C1C7CBE542BB771DA6BA4D8171CE5E247F833E70A115E7E63F88DD2807AB40C1132A339C0F73"
    "AA01AB93487135D9D5CB2331E8F54EED6968745ED28C85BB11AE838C60CA130381FF74F8A2C101E40FC0422A57831FB0"
    "2E0B9D7BCEB89DF3B75E37850A226436AAD38C7769A9E5555705F89B3B65DEF5",
    "A980C40028263602D561720C410D8105DF72F1187CAA207CA6B98900C1B2B6CB",
    "34D898792FE903D68710756C597675087CDF6D8065718CBCE9FE2C0184FBB860F7C68C99C6954873466FC13DC2C55649"
    "5644E476D7112D8A0D635B3C9040D5D300C04800A9E35BCBBAC45EE39D8EA7CB3542FD6E9589B38EAD3F615DC8F734BE"
    "92D87A7FA0199A5D728D53AE73D23B2F02CF4CAE35A9F24052C6362D73439DCC"};

// "DSAParameters" version 2 of the domain, also for a 1024-bit key.
Bytes DsaParametersRecordV2(const DsaDomainVector& D, ULONG SeedLength)
{
    ULONG key = D.L / 8, group = D.N / 8;
    // The first field is the length of the whole record: the 32-byte header, the seed, q, and then
    // p and g of the key's size. For a 1024-bit p with a 32-byte q and seed that is 32 + 32 + 32 +
    // 256 = 352.
    BCRYPT_DSA_PARAMETER_HEADER_V2 header = {(ULONG)(sizeof(header) + SeedLength + group + 2 * key),
        BCRYPT_DSA_PARAMETERS_MAGIC_V2, key, DSA_HASH_ALGORITHM_SHA256, DSA_FIPS186_3, SeedLength, group, {}};
    Bytes record((PUCHAR)&header, (PUCHAR)&header + sizeof(header));
    // The order of the fields is fixed: seed, q, p, g, each without padding between them.
    DsaAppend(&record, Bytes(SeedLength, 0xC3));
    DsaAppend(&record, DsaField(D.Q, group));
    DsaAppend(&record, DsaField(D.P, key));
    DsaAppend(&record, DsaField(D.G, key));
    return record;
}

// The twin of a key is made from its export, and a 1024-bit key's blobs are of version 1, whose
// seed and q hold 20 bytes: such a key takes version-1 parameters only, with fail-over on or off.
// Those it takes sign through the twin when the accelerator fails, with a signature OpenSSL
// verifies under the parameters given.
TEST_F(DsaFamily, AOneThousandTwentyFourBitKeyTakesVersionOneParametersOnly)
{
    const DsaDomainVector& q160 = *DsaSigGenVectors[0].Domain;
    ASSERT_EQ(q160.L, 1024u);
    // The first record's q has 32 bytes, which a version-1 blob has no room for. The second has a
    // q of 20 bytes that would fit, so there it is the version of the record that is refused. The
    // third is the same domain in version 1.
    struct {
        Bytes Record;
        NTSTATUS Expected;
    } cases[] = {
        {DsaParametersRecordV2(Dsa1024Q256, 32), STATUS_INVALID_PARAMETER},
        {DsaParametersRecordV2(q160, 20), STATUS_INVALID_PARAMETER},
        {DsaParametersRecord(q160, Bytes(20, 0xC3), 5), STATUS_SUCCESS},
    };
    for (BOOLEAN failOver : {TRUE, FALSE}) {
        PymDriverConfig.SoftwareFailOver = failOver;
        for (auto& c : cases) {
            SCOPED_TRACE(testing::Message() << (int)failOver << " " << c.Record.size());
            PVOID key = nullptr;
            ASSERT_EQ(PymGenerateKeyPair(Open(), &key, 1024, 0), STATUS_SUCCESS);
            Keys.insert(Keys.begin(), key);
            ASSERT_EQ(PymSetProperty(key, BCRYPT_DSA_PARAMETERS, c.Record.data(), (ULONG)c.Record.size(), 0),
                c.Expected);
            // Only a key with accepted parameters and fail-over on can go on to sign through the
            // twin. The other rounds end with the status checked above.
            if (c.Expected != STATUS_SUCCESS || !failOver) {
                continue;
            }
            ASSERT_EQ(PymFinalizeKeyPair(key, 0), STATUS_SUCCESS);
            // p, q and g come from the vector and only y from the key, so the signature is
            // verified under the parameters given, not under what the key made of them.
            Bytes p = DsaField(q160.P, 128), q = DsaField(q160.Q, 20), g = DsaField(q160.G, 128),
                  y(AsDsa(key)->Y.Buffer, AsDsa(key)->Y.Buffer + AsDsa(key)->Y.Length);
            // The next call to the entry fails, once. The count below shows that the accelerator
            // was asked one time, so the signature that came back is the twin's.
            ASSERT_EQ(HylAccelSetFault(Device, SignEntry, ACCEL_STATUS_FAIL, 1), STATUS_SUCCESS);
            ULONG64 before = Calls(SignEntry);
            Bytes hash = Digest("SHA1", FromHex(DsaSigGenVectors[0].Msg)), signature = Sign(key, hash);
            EXPECT_EQ(Calls(SignEntry), before + 1);
            ASSERT_EQ(signature.size(), 40u);
            EVP_PKEY* openssl = OpensslKey(p, q, g, &y, nullptr);
            EXPECT_TRUE(OpensslVerify(openssl, hash, signature));
            EVP_PKEY_free(openssl);
        }
    }
}

// Each blob one byte short of what its header declares leaves the key without numbers.
TEST_F(DsaFamily, BlobsOneByteShortAreRefused)
{
    PPYM_ALG_OBJECT algorithm = (PPYM_ALG_OBJECT)Open();
    for (const DsaSigGenVector& v : DsaSigGenVectors) {
        for (bool isPrivate : {false, true}) {
            SCOPED_TRACE(testing::Message() << v.Domain->L << " " << isPrivate);
            Bytes blob = DsaKeyBlob({v.Domain, v.Y, isPrivate ? v.X : ""});
            blob.pop_back();
            // Made through the slot and not recorded in Keys, so each round frees it itself.
            PPYM_KEY_OBJECT key = Ops(algorithm).CreateKeyObject(algorithm, 0);
            EXPECT_EQ(Ops(algorithm).ImportKeyPair(algorithm, isPrivate ? BCRYPT_DSA_PRIVATE_BLOB : BCRYPT_DSA_PUBLIC_BLOB,
                          key, blob.data(), (ULONG)blob.size(), 0),
                STATUS_INVALID_PARAMETER);
            // A failed import must not leave p or q behind, where later calls could take the key
            // for a usable one.
            EXPECT_FALSE(DsaNumberPresent(&AsDsa(key)->P));
            EXPECT_FALSE(DsaNumberPresent(&AsDsa(key)->Q));
            PoolWipeAndFree(key);
        }
    }
    Bytes blob = DsaKeyBlob({DsaSigGenVectors[0].Domain, DsaSigGenVectors[0].Y, ""});
    // Writes a key size of 192 bytes, 1536 bits, over the one at offset 4. The blob's length does
    // not match it either, yet the answer is STATUS_NOT_SUPPORTED, so the size is judged before
    // the lengths are compared.
    ULONG cbKey = 192;
    std::memcpy(blob.data() + 4, &cbKey, sizeof(cbKey));
    PPYM_KEY_OBJECT key = Ops(algorithm).CreateKeyObject(algorithm, 0);
    EXPECT_EQ(Ops(algorithm).ImportKeyPair(algorithm, BCRYPT_DSA_PUBLIC_BLOB, key, blob.data(), (ULONG)blob.size(), 0),
        STATUS_NOT_SUPPORTED);
    PoolWipeAndFree(key);
}

// Calls the slots directly, so the statuses are the family's own. The key has a 32-byte q, which
// makes its signatures 64 bytes long.
TEST_F(DsaFamily, SignatureSizesAndHashLengths)
{
    const DsaSigGenVector& v = DsaSigGenVectors[1];
    PVOID key = Import(BCRYPT_DSA_PRIVATE_BLOB, DsaKeyBlob({v.Domain, v.Y, v.X}));
    const PYM_ALG_OPS& ops = Ops(key);
    PPYM_KEY_OBJECT k = (PPYM_KEY_OBJECT)key;
    Bytes hash(32, 0x11), out(64);
    ULONG size = 7;
    // A null output only asks for the size. size starts at 7 so that the 64 must have been written
    // by the call.
    EXPECT_EQ(ops.SignHash(k, nullptr, hash.data(), 32, nullptr, 0, &size, 0), STATUS_SUCCESS);
    EXPECT_EQ(size, 64u);
    // One byte too few: nothing is signed, but the size needed is still reported.
    EXPECT_EQ(ops.SignHash(k, nullptr, hash.data(), 32, out.data(), 63, &size, 0), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 64u);
    // Below |q| when signing, passed on when verifying.
    EXPECT_EQ(ops.SignHash(k, nullptr, hash.data(), 20, out.data(), 64, &size, 0), STATUS_INVALID_PARAMETER);
    ULONG64 before = Calls(VerifyEntry);
    // The 20-byte hash is sent to the accelerator, which rejects the all-zero signature. The count
    // rises by one, so the answer is a verdict and not a check of the length.
    EXPECT_EQ(ops.VerifySignature(k, nullptr, hash.data(), 20, out.data(), 64, 0), STATUS_INVALID_SIGNATURE);
    EXPECT_EQ(Calls(VerifyEntry), before + 1);
    // A signature of 65 bytes cannot be two halves of 32. It is refused before the accelerator is
    // called, which the unchanged count shows.
    EXPECT_EQ(ops.VerifySignature(k, nullptr, hash.data(), 32, out.data(), 65, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Calls(VerifyEntry), before + 1);
    for (ULONG length : {16u, 20u}) {
        EXPECT_EQ(ops.SignHash(k, nullptr, hash.data(), length, out.data(), 64, &size, 0), STATUS_INVALID_PARAMETER);
    }
    ULONG value = 0;
    EXPECT_EQ(ops.GetProperty(k, BCRYPT_SIGNATURE_LENGTH, (PUCHAR)&value, 4, &size, 0), STATUS_SUCCESS);
    EXPECT_EQ(value, 64u);
    EXPECT_EQ(ops.GetProperty(k, BCRYPT_KEY_STRENGTH, (PUCHAR)&value, 4, &size, 0), STATUS_SUCCESS);
    EXPECT_EQ(value, 2048u);
    // The length claimed is far larger than the 4 bytes behind the pointer, so it has to be
    // refused before anything is written.
    EXPECT_EQ(ops.GetProperty(k, BCRYPT_KEY_LENGTH, (PUCHAR)&value, 4097, &size, 0), STATUS_INVALID_PARAMETER);
    BCRYPT_KEY_LENGTHS_STRUCT lengths = {};
    PVOID algorithm = Open();
    EXPECT_EQ(ops.GetProperty(algorithm, BCRYPT_KEY_LENGTHS, (PUCHAR)&lengths, sizeof(lengths), &size, 0),
        STATUS_SUCCESS);
    // The three values together describe the key lengths 1024, 2048 and 3072.
    EXPECT_EQ(lengths.dwMinLength, 1024u);
    EXPECT_EQ(lengths.dwMaxLength, 3072u);
    EXPECT_EQ(lengths.dwIncrement, 1024u);
    Bytes big(4097);
    EXPECT_EQ(ops.SetProperty(k, BCRYPT_KEY_LENGTH, big.data(), 4097, 0), STATUS_INVALID_PARAMETER);
    UCHAR two[2] = {0, 8};
    // Setting a length of two bytes on a finished key succeeds, and the key must still have its
    // private number afterwards.
    EXPECT_EQ(ops.SetProperty(k, BCRYPT_KEY_LENGTH, two, 2, 0), STATUS_SUCCESS);
    EXPECT_TRUE(DsaNumberPresent(&AsDsa(key)->X));
}

// A SHA-224 hash is signed and verified where q is 28 bytes: on the accelerator with fail-over
// off, and on the twin with both entries failing. OpenSSL's signature verifies here and ours
// there; a key whose q is 32 bytes refuses the hash unsent.
TEST_F(DsaFamily, Sha224HashesWhereQIsTwentyEightBytes)
{
    const DsaSigVerVector& v = Dsa2048q224Signature;
    const DsaDomainVector& d = *v.Domain;
    PVOID key = Import(BCRYPT_DSA_PRIVATE_BLOB, DsaKeyBlob({v.Domain, v.Y, Dsa2048q224X}));
    ASSERT_NE(key, nullptr);
    Bytes p = FromHex(d.P), q = FromHex(d.Q), g = FromHex(d.G), y = FromHex(v.Y), x = FromHex(Dsa2048q224X);
    EVP_PKEY* theirs = OpensslKey(p, q, g, &y, &x);
    Bytes hash = Digest(v.Digest, FromHex(v.Msg));
    ASSERT_EQ(hash.size(), 28u);
    // altered is declared here and filled below: the same r || s with one bit of r changed.
    Bytes their = DsaField(v.R, 28), s = DsaField(v.S, 28), altered;
    their.insert(their.end(), s.begin(), s.end());
    altered = their;
    altered[3] ^= 1;
    for (bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "on the twin" : "on the accelerator");
        // With fail-over off in the first pass, only the accelerator can give the answers. In the
        // second both entries fail on every call, so only the twin can.
        PymDriverConfig.SoftwareFailOver = failing;
        for (ULONG entry : {SignEntry, VerifyEntry}) {
            // A count of 0 leaves the entry without a fault, so the first pass starts clean
            // whatever was set before.
            ASSERT_EQ(HylAccelSetFault(Device, entry, ACCEL_STATUS_FAIL, failing ? HYL_ACCEL_ALWAYS : 0),
                STATUS_SUCCESS);
        }
        ULONG64 signs = Calls(SignEntry), verifies = Calls(VerifyEntry);
        Bytes ours = Sign(key, hash);
        EXPECT_EQ(ours.size(), 56u);
        EXPECT_TRUE(OpensslVerify(theirs, hash, ours));
        EXPECT_EQ(Verify(key, hash, their), STATUS_SUCCESS);
        EXPECT_EQ(Verify(key, hash, altered), STATUS_INVALID_SIGNATURE);
        // The counts are the same in both passes, since a call that fails is counted too: one
        // signature, and two verifications for the good and the altered one.
        EXPECT_EQ(Calls(SignEntry), signs + 1);
        EXPECT_EQ(Calls(VerifyEntry), verifies + 2);
    }
    EVP_PKEY_free(theirs);

    PymDriverConfig.SoftwareFailOver = FALSE;
    // The second pass left both entries failing for good. They have to work again, so that the
    // refusals below cannot come from the fault.
    ClearFaults();
    const DsaSigGenVector& other = DsaSigGenVectors[1];
    ASSERT_EQ(other.Domain->N, 256u);
    PVOID wider = Import(BCRYPT_DSA_PRIVATE_BLOB, DsaKeyBlob({other.Domain, other.Y, other.X}));
    Bytes signature(64);
    ULONG size = 0;
    ULONG64 signs = Calls(SignEntry), verifies = Calls(VerifyEntry);
    // 28 bytes are fewer than this key's q of 32, so signing refuses the hash. Verification
    // refuses it as well, although SignatureSizesAndHashLengths shows a 20-byte hash being passed
    // on with a key of this kind.
    EXPECT_EQ(PymSignHash(wider, nullptr, hash.data(), 28, signature.data(), 64, &size, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PymVerifySignature(wider, nullptr, hash.data(), 28, signature.data(), 64, 0), STATUS_INVALID_PARAMETER);
    // Unchanged counts show that neither refusal came from the accelerator.
    EXPECT_EQ(Calls(SignEntry), signs);
    EXPECT_EQ(Calls(VerifyEntry), verifies);
}

// Entries 26 and 27 are asked 22 times while busy; 22 and 23 once; a time-out writes nothing.
TEST_F(DsaFamily, BusyAndTimedOutAccelerator)
{
    const DsaSigGenVector& v = DsaSigGenVectors[0];
    PVOID key = Import(BCRYPT_DSA_PRIVATE_BLOB, DsaKeyBlob({v.Domain, v.Y, v.X}));
    // The slots are called directly, because the front would answer a busy accelerator through the
    // twin and hide the status.
    const PYM_ALG_OPS& ops = Ops(key);
    PPYM_KEY_OBJECT k = (PPYM_KEY_OBJECT)key;
    Bytes hash(20, 0x42), out(40, 0xEE);
    ULONG size = 9;
    for (ULONG entry : {SignEntry, VerifyEntry}) {
        SCOPED_TRACE(entry);
        // The entry answers busy on every call, so the family's own limit on retries is what ends
        // the loop.
        ASSERT_EQ(HylAccelSetFault(Device, entry, ACCEL_STATUS_RETRY, HYL_ACCEL_ALWAYS), STATUS_SUCCESS);
        ULONG64 before = Calls(entry);
        NTSTATUS status = entry == SignEntry ? ops.SignHash(k, nullptr, hash.data(), 20, out.data(), 40, &size, 0)
                                             : ops.VerifySignature(k, nullptr, hash.data(), 20, out.data(), 40, 0);
        EXPECT_EQ(status, STATUS_RETRY);
        // 22 calls in total, after which the busy status is handed to the caller.
        EXPECT_EQ(Calls(entry), before + 22);
        HylAccelSetFault(Device, entry, ACCEL_STATUS_SUCCESS, 0);
    }
    // size was 9 before the signing, so the failed call set it to 0 itself. The verification has
    // no size to report.
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(HylAccelSetFault(Device, SignEntry, ACCEL_STATUS_TIMEOUT, 1), STATUS_SUCCESS);
    EXPECT_EQ(ops.SignHash(k, nullptr, hash.data(), 20, out.data(), 40, &size, 0),
        AcceleratorStatusToNtStatus(ACCEL_STATUS_TIMEOUT));
    EXPECT_EQ(size, 0u);
    // The time-out must leave the caller's buffer as it was, without a part of a signature.
    EXPECT_EQ(out, Bytes(40, 0xEE));
    // Through the front a time-out fails over to the twin, whose signature verifies.
    ASSERT_EQ(HylAccelSetFault(Device, SignEntry, ACCEL_STATUS_TIMEOUT, 1), STATUS_SUCCESS);
    Bytes twin = Sign(key, hash);
    EXPECT_EQ(Verify(key, hash, twin), STATUS_SUCCESS);

    // Entry 23, then entry 22 with g taken away: one call each, and nothing of the key is left.
    Bytes record = DsaParametersRecord(*v.Domain, {}, 0);
    PPYM_ALG_OBJECT algorithm = (PPYM_ALG_OBJECT)Open();
    for (ULONG entry : {YEntry, GEntry}) {
        SCOPED_TRACE(entry);
        // Built through the slots and not recorded in Keys, so the loop wipes and frees it at the
        // end of each round.
        PPYM_KEY_OBJECT fresh = ops.CreateKeyObject(algorithm, 1024);
        ASSERT_EQ(ops.SetProperty(fresh, BCRYPT_DSA_PARAMETERS, record.data(), (ULONG)record.size(), 0), STATUS_SUCCESS);
        // A record with g leaves only y to be computed, which is entry 23. With g released and its
        // field emptied, the finalization has to compute g first and so meets the fault at entry
        // 22.
        if (entry == GEntry) {
            ScratchFree(AsDsa(fresh)->G.Buffer, AsDsa(fresh)->G.Length);
            AsDsa(fresh)->G = PYM_FLAT_BUFFER{0, nullptr};
        }
        ASSERT_EQ(HylAccelSetFault(Device, entry, ACCEL_STATUS_RETRY, HYL_ACCEL_ALWAYS), STATUS_SUCCESS);
        ULONG64 before = Calls(entry);
        EXPECT_EQ(ops.FinalizeKeyPair(fresh, 0), STATUS_RETRY);
        // Unlike signing and verifying, these entries are asked once: a busy answer ends the
        // finalization at the first call.
        EXPECT_EQ(Calls(entry), before + 1);
        // The failed finalization drops the parameters along with the private number, so the key
        // cannot be finalized again on what is left.
        EXPECT_FALSE(DsaNumberPresent(&AsDsa(fresh)->P));
        EXPECT_FALSE(DsaNumberPresent(&AsDsa(fresh)->X));
        HylAccelSetFault(Device, entry, ACCEL_STATUS_SUCCESS, 0);
        PoolWipeAndFree(fresh);
    }
}

// A slot given an algorithm object, or another family's key, where a DSA key belongs refuses it.
TEST_F(DsaFamily, SlotsRefuseOtherObjects)
{
    const DsaSigGenVector& v = DsaSigGenVectors[0];
    PVOID key = Import(BCRYPT_DSA_PRIVATE_BLOB, DsaKeyBlob({v.Domain, v.Y, v.X}));
    const PYM_ALG_OPS& ops = Ops(key);
    // A copy of the object that shares its number buffers with the real key. It must not be
    // destroyed or wiped on its own, or the buffers would be released twice.
    PYM_DSA_KEY_OBJECT other = *AsDsa(key);
    other.Key.Header.Magic = 0x5253414B; // another family's key
    PVOID algorithm = Open();
    Bytes hash(20, 1), out(40);
    ULONG size = 0;
    // Two kinds of wrong object: one laid out like a DSA key with another magic, and an algorithm
    // object, which is not a key at all. The magic has to be checked before any field of a key is
    // read.
    for (PVOID object : {(PVOID)&other, algorithm}) {
        auto* k = (PPYM_KEY_OBJECT)object;
        EXPECT_EQ(ops.SignHash(k, nullptr, hash.data(), 20, out.data(), 40, &size, 0), STATUS_INVALID_HANDLE);
        EXPECT_EQ(ops.VerifySignature(k, nullptr, hash.data(), 20, out.data(), 40, 0), STATUS_INVALID_HANDLE);
        EXPECT_EQ(ops.FinalizeKeyPair(k, 0), STATUS_INVALID_HANDLE);
        EXPECT_EQ(ops.ExportKey(k, nullptr, BCRYPT_DSA_PUBLIC_BLOB, nullptr, 0, &size, 0), STATUS_INVALID_HANDLE);
        // The refusal matters most here, as a destroy that went through would free the buffers the
        // real key still uses, or the algorithm object.
        EXPECT_EQ(ops.DestroyKey(k), STATUS_INVALID_HANDLE);
    }
    EXPECT_EQ(ops.GetProperty(&other, BCRYPT_ALGORITHM_NAME, nullptr, 0, &size, 0), STATUS_INVALID_HANDLE);
    // The other way round: a key where the algorithm object belongs.
    EXPECT_EQ(ops.GenerateKeyPair((PPYM_ALG_OBJECT)key, (PPYM_KEY_OBJECT)key, 1024, 0), STATUS_INVALID_HANDLE);
}

// A blob or record with one change, and what it is.
struct DsaChange {
    const char* Change;
    Bytes Blob;
};

// Takes the blob by value, so the caller's copy stays whole. memcpy is used because the field need
// not be aligned within the vector.
Bytes WithField(Bytes Blob, size_t Offset, ULONG Value)
{
    std::memcpy(Blob.data() + Offset, &Value, sizeof(Value));
    return Blob;
}

// The Length-byte number at Offset with its top bit cleared, or, with Ones, made 1.
Bytes WithNumber(Bytes Blob, size_t Offset, size_t Length, bool Ones)
{
    // The numbers are big-endian, so a 1 is all zeros with the last byte set. For 128 bytes at
    // offset 52 that sets byte 179.
    if (Ones) {
        std::fill(Blob.begin() + (long)Offset, Blob.begin() + (long)(Offset + Length), 0);
        Blob[Offset + Length - 1] = 1;
    } else {
        // p and q have their top bit set, so clearing it makes a number of fewer bits that still
        // fills the same bytes.
        Blob[Offset] &= 0x7F;
    }
    return Blob;
}

// Removes the bytes and moves the rest up. The length fields are left alone, so a caller that
// wants them to match has to change them too.
Bytes WithoutBytes(Bytes Blob, size_t Offset, size_t Count)
{
    Blob.erase(Blob.begin() + (long)Offset, Blob.begin() + (long)(Offset + Count));
    return Blob;
}

// Where the fields of a key blob or a "DSAParameters" record lie.
struct DsaLayout {
    size_t Key, Group;            // bytes of p and of q
    size_t Seed, Q, P;            // offsets of the seed and the numbers
    bool VersionTwo;
    size_t SeedField, GroupField; // offsets of cbSeedLength and cbGroupSize, in version 2
    bool PrivateBlob;             // x, as long as q, comes last
    bool Record;                  // cbLength, at offset 0, is the record's own length
};

// The changes a key blob and a "DSAParameters" record share: a byte more than its header says,
// p or q of fewer bits than its size, q that does not divide p - 1, g of another order, g of 1;
// in version 2 also q a byte shorter than the key length allows and a seed shorter than q, each
// with the lengths to match, and cbGroupSize or cbSeedLength alone changed.
std::vector<DsaChange> SharedChanges(const Bytes& Blob, const DsaLayout& L)
{
    // g follows p directly, in key blobs and in records alike.
    size_t g = L.P + L.Key;
    Bytes longer = Blob, otherQ = Blob, otherG = Blob;
    longer.push_back(0);
    // Flips bit 1 of the last byte, which keeps q odd and of the same length. What breaks is that
    // it divides p - 1.
    otherQ[L.Q + L.Group - 1] ^= 2;
    otherG[g + L.Key - 1] ^= 1;
    std::vector<DsaChange> changes = {{"a byte long", longer}, {"p of fewer bits", WithNumber(Blob, L.P, L.Key, false)},
        {"q of fewer bits", WithNumber(Blob, L.Q, L.Group, false)}, {"q not dividing p - 1", otherQ},
        {"g of another order", otherG}, {"g of 1", WithNumber(Blob, g, L.Key, true)}};
    if (L.VersionTwo) {
        // A q one byte shorter with cbGroupSize lowered to match, for example from 32 to 31. In a
        // private blob x is as long as q, so it loses a byte too; otherwise the total length would
        // give the blob away first.
        Bytes shortQ = WithoutBytes(WithField(Blob, L.GroupField, (ULONG)L.Group - 1), L.Q, 1);
        if (L.PrivateBlob) {
            shortQ.pop_back();
        }
        // The seed is cut to 20 bytes. As it was as long as q, Group - 20 bytes go, 12 for a q of
        // 32.
        Bytes shortSeed = WithoutBytes(WithField(Blob, L.SeedField, 20), L.Seed, L.Group - 20);
        for (Bytes* matched : {&shortQ, &shortSeed}) {
            // A record also states its own total length, which has to follow the shortened
            // contents so that the rule under test is the one that refuses it.
            if (L.Record) {
                *matched = WithField(*matched, 0, (ULONG)matched->size());
            }
        }
        changes.push_back({"q of a byte less, the lengths matching", shortQ});
        changes.push_back({"a seed shorter than q, the lengths matching", shortSeed});
        // These two change only the header field. The bytes stay as they were, so the lengths no
        // longer add up.
        changes.push_back({"cbGroupSize one less", WithField(Blob, L.GroupField, (ULONG)L.Group - 1)});
        changes.push_back({"cbSeedLength one more", WithField(Blob, L.SeedField, (ULONG)L.Group + 1)});
    }
    return changes;
}

// DSA key blobs and "DSAParameters" records whose fields do not add up are refused with
// STATUS_INVALID_PARAMETER by the family and by the twin, with fail-over on and off; a refused
// record leaves the key with the parameters it had.
TEST_F(DsaFamily, BlobsAndParametersWhoseFieldsDoNotAddUpAreRefused)
{
    for (const DsaSigGenVector& v : DsaSigGenVectors) {
        const DsaDomainVector& d = *v.Domain;
        SCOPED_TRACE(d.L);
        size_t key = d.L / 8, group = d.N / 8;
        bool two = key != 128;
        for (bool isPrivate : {false, true}) {
            SCOPED_TRACE(isPrivate ? "private blob" : "public blob");
            Bytes blob = DsaKeyBlob({v.Domain, v.Y, isPrivate ? v.X : ""});
            // Offsets in a key blob. With 2048 bits and a 32-byte q: q at 28 + 32 = 60, p at 92
            // and y at 92 + 512 = 604. With 1024 bits: 32, 52 and 308.
            size_t q = two ? 28 + group : 32, p = two ? q + group : 52, y = p + 2 * key;
            std::vector<DsaChange> changes = SharedChanges(blob, {key, group, 28, q, p, two, 16, 20, isPrivate, false});
            changes.push_back({"y of 1", WithNumber(blob, y, key, true)});
            // y must be smaller than p. Copying p over it gives a number of the right size that is
            // just out of range.
            Bytes yIsP = blob;
            std::copy(blob.begin() + (long)p, blob.begin() + (long)(p + key), yIsP.begin() + (long)y);
            changes.push_back({"y of p", yIsP});
            if (two) {
                // Claims the other long key size, 384 bytes for a 256-byte key and the reverse.
                // The size is a supported one, so the refusal has to come from the lengths.
                changes.push_back({"cbKey of the other size", WithField(blob, 4, key == 256 ? 384 : 256)});
            }
            for (const DsaChange& c : changes) {
                SCOPED_TRACE(c.Change);
                ExpectImportRefused(Open(), isPrivate ? BCRYPT_DSA_PRIVATE_BLOB : BCRYPT_DSA_PUBLIC_BLOB, c.Blob,
                    STATUS_INVALID_PARAMETER);
            }
        }
        Bytes record = DsaParametersRecord(d, Bytes(group, 0xC3), 5);
        // Offsets in a record, whose header is 4 bytes longer than a blob's: for a 32-byte q they
        // are 64 for q and 96 for p, and for the 1024-bit version 36 and 56.
        size_t q = two ? 32 + group : 36, p = two ? q + group : 56;
        std::vector<DsaChange> changes = SharedChanges(record, {key, group, 32, q, p, two, 20, 24, false, true});
        changes.push_back({"cbLength one less", WithField(record, 0, (ULONG)record.size() - 1)});
        for (BOOLEAN failOver : {TRUE, FALSE}) {
            SCOPED_TRACE(failOver ? "fail-over on" : "fail-over off");
            PymDriverConfig.SoftwareFailOver = failOver;
            PVOID parameterized = nullptr;
            ASSERT_EQ(PymGenerateKeyPair(Open(), &parameterized, d.L, 0), STATUS_SUCCESS);
            Keys.insert(Keys.begin(), parameterized);
            // A good record goes in first, so there is something that the refused ones could
            // spoil.
            ASSERT_EQ(PymSetProperty(parameterized, BCRYPT_DSA_PARAMETERS, record.data(), (ULONG)record.size(), 0),
                STATUS_SUCCESS);
            // All changes are tried on the same key, one after another, so a single refused record
            // that left a trace would show after the finalization.
            for (DsaChange& c : changes) {
                SCOPED_TRACE(c.Change);
                EXPECT_EQ(PymSetProperty(parameterized, BCRYPT_DSA_PARAMETERS, c.Blob.data(), (ULONG)c.Blob.size(), 0),
                    STATUS_INVALID_PARAMETER);
            }
            ASSERT_EQ(PymFinalizeKeyPair(parameterized, 0), STATUS_SUCCESS);
            // p and g must still be those of the good record. The same check is made with
            // fail-over off, where no twin holds a second copy.
            EXPECT_EQ(ValueOf(AsDsa(parameterized)->P), ValueOf(FromHex(d.P)));
            EXPECT_EQ(ValueOf(AsDsa(parameterized)->G), ValueOf(FromHex(d.G)));
        }
        // The loop ends with fail-over off, and the blobs of the next domain are to be imported
        // with it on.
        PymDriverConfig.SoftwareFailOver = TRUE;
    }
}

// A private blob of a key OpenSSL made from Parameters, whose numbers are the Domain's.
Bytes OpensslMadeBlob(EVP_PKEY* Parameters, const DsaDomainVector* Domain)
{
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, Parameters, nullptr);
    EVP_PKEY* made = nullptr;
    EXPECT_EQ(EVP_PKEY_keygen_init(context), 1);
    // The parameters supply p, q and g, so only x and y are new.
    EXPECT_EQ(EVP_PKEY_generate(context, &made), 1);
    EVP_PKEY_CTX_free(context);
    BIGNUM *y = nullptr, *x = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(made, OSSL_PKEY_PARAM_PUB_KEY, &y), 1);
    EXPECT_EQ(EVP_PKEY_get_bn_param(made, OSSL_PKEY_PARAM_PRIV_KEY, &x), 1);
    char *yHex = BN_bn2hex(y), *xHex = BN_bn2hex(x);
    // DsaKeyBlob takes its numbers as hex text, so y and x go through strings, which are released
    // once the blob is built.
    Bytes blob = DsaKeyBlob({Domain, yHex, xHex});
    OPENSSL_free(yHex);
    OPENSSL_free(xHex);
    BN_free(y);
    BN_clear_free(x);
    EVP_PKEY_free(made);
    return blob;
}

// The provider's own blobs and those of keys OpenSSL made are taken, of every size and of the
// (2048, 224) pair OpenSSL makes by default, and their keys sign what OpenSSL verifies and
// verify what OpenSSL signs.
TEST_F(DsaFamily, BlobsOfTheProviderAndOfOpensslAreTaken)
{
    // Imports a private blob, expects the same bytes back from the export, and signs and verifies
    // against OpenSSL in both directions. An ASSERT in here leaves only this function, and the
    // test goes on with the next blob.
    auto takes = [&](const Bytes& Blob, const Bytes& P, const Bytes& Q, const Bytes& G, const Bytes& Hash) {
        PVOID key = Import(BCRYPT_DSA_PRIVATE_BLOB, Blob);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(Export(key, BCRYPT_DSA_PRIVATE_BLOB), Blob);
        PPYM_DSA_KEY_OBJECT dsa = AsDsa(key);
        // y and x are read from the key object rather than the blob, so OpenSSL works with what
        // the import really stored.
        Bytes ys(dsa->Y.Buffer, dsa->Y.Buffer + dsa->Y.Length), xs(dsa->X.Buffer, dsa->X.Buffer + dsa->X.Length);
        EVP_PKEY* theirs = OpensslKey(P, Q, G, &ys, &xs);
        EXPECT_TRUE(OpensslVerify(theirs, Hash, Sign(key, Hash)));
        EXPECT_EQ(Verify(key, Hash, OpensslSign(theirs, Hash, Q.size())), STATUS_SUCCESS);
        // Again with the entry failing once: through the twin.
        for (ULONG entry : {SignEntry, VerifyEntry}) {
            SCOPED_TRACE(entry);
            // The fault lasts for one call. Each round makes one signature and one verification,
            // so exactly one of the two has to go through the twin.
            ASSERT_EQ(HylAccelSetFault(Device, entry, ACCEL_STATUS_FAIL, 1), STATUS_SUCCESS);
            ULONG64 before = Calls(entry);
            EXPECT_TRUE(OpensslVerify(theirs, Hash, Sign(key, Hash)));
            EXPECT_EQ(Verify(key, Hash, OpensslSign(theirs, Hash, Q.size())), STATUS_SUCCESS);
            // One call means that the failing entry was not asked again before the twin took over.
            EXPECT_EQ(Calls(entry), before + 1);
        }
        EVP_PKEY_free(theirs);
    };
    for (const DsaSigGenVector& v : DsaSigGenVectors) {
        const DsaDomainVector& d = *v.Domain;
        SCOPED_TRACE(d.L);
        Bytes p = FromHex(d.P), q = FromHex(d.Q), g = FromHex(d.G);
        Bytes record = DsaParametersRecord(d, Bytes(d.N / 8, 0xC3), 5);
        // The provider's own key, generated on the vector's domain and exported. It is compared
        // with a key that OpenSSL makes on the same p, q and g.
        Bytes provider = Export(Generate(d.L, &record), BCRYPT_DSA_PRIVATE_BLOB);
        EVP_PKEY* parameters = OpensslKey(p, q, g, nullptr, nullptr);
        Bytes openssl = OpensslMadeBlob(parameters, v.Domain);
        EVP_PKEY_free(parameters);
        Bytes hash = Digest(v.Digest, FromHex(v.Msg));
        for (const Bytes* blob : {&provider, &openssl}) {
            takes(*blob, p, q, g, hash);
        }
    }

    SCOPED_TRACE("OpenSSL's default parameters of 2048 bits");
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
    EVP_PKEY* parameters = nullptr;
    ASSERT_EQ(EVP_PKEY_paramgen_init(context), 1);
    // Only the length of p is set. OpenSSL then chooses a q of 224 bits itself, which the check of
    // 28 bytes below confirms.
    ASSERT_EQ(EVP_PKEY_CTX_set_dsa_paramgen_bits(context, 2048), 1);
    ASSERT_EQ(EVP_PKEY_paramgen(context, &parameters), 1);
    EVP_PKEY_CTX_free(context);
    BIGNUM *p = nullptr, *q = nullptr, *g = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(parameters, OSSL_PKEY_PARAM_FFC_P, &p), 1);
    ASSERT_EQ(EVP_PKEY_get_bn_param(parameters, OSSL_PKEY_PARAM_FFC_Q, &q), 1);
    ASSERT_EQ(EVP_PKEY_get_bn_param(parameters, OSSL_PKEY_PARAM_FFC_G, &g), 1);
    char *pHex = BN_bn2hex(p), *qHex = BN_bn2hex(q), *gHex = BN_bn2hex(g);
    // The domain holds only pointers to these strings, so they are freed after the last use of it.
    const DsaDomainVector domain = {2048, 224, pHex, qHex, gHex};
    Bytes blob = OpensslMadeBlob(parameters, &domain);
    Bytes ps = FromHex(pHex), qs = FromHex(qHex), gs = FromHex(gHex);
    EXPECT_EQ(qs.size(), 28u);
    // The SHA-256 hash has 32 bytes and this q has 28, so this also covers a hash longer than q.
    takes(blob, ps, qs, gs, Digest("SHA256", FromHex(DsaSigGenVectors[1].Msg)));
    for (char* hex : {pHex, qHex, gHex}) {
        OPENSSL_free(hex);
    }
    for (BIGNUM* number : {p, q, g}) {
        BN_free(number);
    }
    EVP_PKEY_free(parameters);
}

// A "DSAParameters" record that the device could not check but the twin took leaves the key to
// the twin: it finalizes there, on the parameters given.
TEST_F(DsaFamily, ParametersOnlyTheTwinTookStayWithIt)
{
    const DsaDomainVector& d = *DsaSigGenVectors[1].Domain;
    ASSERT_EQ(d.L, 2048u);
    Bytes record = DsaParametersRecord(d, Bytes(32, 0xC3), 5);
    PVOID key = nullptr;
    ASSERT_EQ(PymGenerateKeyPair(Open(), &key, d.L, 0), STATUS_SUCCESS);
    Keys.insert(Keys.begin(), key);
    // The device needs this entry to check the record's numbers. With it failing on every call,
    // only the twin can judge the record.
    ASSERT_EQ(HylAccelSetFault(Device, ModExpEntry, ACCEL_STATUS_FAIL, HYL_ACCEL_ALWAYS), STATUS_SUCCESS);
    EXPECT_EQ(PymSetProperty(key, BCRYPT_DSA_PARAMETERS, record.data(), (ULONG)record.size(), 0), STATUS_SUCCESS);
    // The entry works again before the finalization. The accelerator could now make a key, but on
    // other parameters than those given, so the key has to stay with the twin.
    ASSERT_EQ(HylAccelSetFault(Device, ModExpEntry, ACCEL_STATUS_SUCCESS, 0), STATUS_SUCCESS);
    ASSERT_EQ(PymFinalizeKeyPair(key, 0), STATUS_SUCCESS);
    Bytes blob = Export(key, BCRYPT_DSA_PUBLIC_BLOB);
    // 28 bytes of header, a seed and a q of 32 bytes each, then p, g and y of 256 bytes: 860 in
    // all.
    ASSERT_EQ(blob.size(), 28u + 2 * 32 + 3 * 256);
    // p starts after the header, the seed and q, at 28 + 64 = 92, and must be the one from the
    // record.
    EXPECT_EQ(Bytes(blob.begin() + 28 + 64, blob.begin() + 28 + 64 + 256), DsaField(d.P, 256));
}

} // namespace
