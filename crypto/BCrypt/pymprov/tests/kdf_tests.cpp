// The key derivation functions over chosen secrets: "HASH" and "HMAC" against OpenSSL's
// digests and HMACs and RFC 4231, "SP800_56A_CONCAT" against OpenSSL's SSKDF and RFC 7518,
// the hash choices, flags and parameter lists of the edge cases.
#include "kdf.h"
#include "pymprov.h"
#include "swprov.h"

#include "openssl_kdf.h"

#include <gtest/gtest.h>

#include <hyl/hex.h>

#include <string>
#include <vector>

namespace {

// Checks KdfDispatch by running it on known secrets and comparing the output with what OpenSSL
// computes or with published RFC vectors. Two small builders turn byte vectors and hash names into
// parameter buffers; the fixture's Derive wraps these in a list, makes the call and cuts the
// output to the size reported. The fixture opens the software providers before a test and closes
// them after it. The parameter buffers only borrow their bytes, so whatever a list points at must
// live until the call returns.
typedef std::vector<UCHAR> Bytes;

// Keeps a pointer into Data and copies nothing. A temporary is good only within the full
// expression that also makes the call.
BCryptBuffer Buffer(ULONG Type, const Bytes& Data)
{
    return BCryptBuffer{(ULONG)Data.size(), Type, (PVOID)Data.data()};
}

// With Bytes 0 the size is computed and counts the terminator: "SHA256" gives (6 + 1) * 2 = 14.
// Any other value is passed on as it is, which lets a test cut a name short; a buffer of zero
// bytes therefore has to be built by hand.
BCryptBuffer HashName(PCWSTR Name, ULONG Bytes = 0)
{
    ULONG size = Bytes != 0 ? Bytes : (ULONG)((std::u16string(Name).size() + 1) * sizeof(WCHAR));
    return BCryptBuffer{size, KDF_HASH_ALGORITHM, (PVOID)Name};
}

// The driver's software handles, opened as the first algorithm open opens them.
class Kdf : public ::testing::Test {
protected:
    void SetUp() override
    {
        PYM_PROV_CONFIG configuration = {TRUE, 0x06030000};
        InitAlgorithmRegistry(&configuration);
        OpenSoftwareProviders();
    }

    // Undoes SetUp in reverse order, so that no handle or configuration carries over into the next
    // test.
    void TearDown() override
    {
        CloseSoftwareProviders();
        InitAlgorithmRegistry(nullptr);
    }

    // A derivation of the secret, Capacity bytes asked; the output as long as reported.
    static NTSTATUS Derive(LPCWSTR Algorithm, LPCWSTR Kdf, const Bytes& Secret, std::vector<BCryptBuffer> Buffers,
        ULONG Capacity, Bytes* Output, ULONG Flags = 0)
    {
        // The list points at this function's own copy of the buffer array, while the bytes behind
        // each buffer remain the caller's.
        BCryptBufferDesc list = {BCRYPTBUFFER_VERSION, (ULONG)Buffers.size(), Buffers.data()};
        // The filler makes bytes that the derivation reported but did not write show up in the
        // comparison.
        Output->assign(Capacity, 0xEE);
        ULONG size = 0;
        // Capacity 0 passes a null output, which turns the call into a size query.
        NTSTATUS status = KdfDispatch(Algorithm, Kdf, Secret.data(), (ULONG)Secret.size(), &list,
            Capacity != 0 ? Output->data() : nullptr, Capacity, &size, Flags);
        // A size left at its initial 0, as after a refusal, empties the output. After a size query
        // the contents mean nothing and only the length counts.
        Output->resize(size);
        return status;
    }
};

// Must stay exactly 32 bytes long, as some calls pass the length as a literal 32.
const Bytes Secret32 = Text("a secret of thirty-two bytes ...");

TEST_F(Kdf, HashOfTheFramedSecretAndItsHashChoice)
{
    Bytes out;
    ULONG size = 0;
    Bytes digest(20);
    // Called directly because Derive always passes a list, and this case needs a null one. Without
    // a list the hash is SHA-1, hence 20 bytes.
    ASSERT_EQ(KdfDispatch(BCRYPT_ECDH_P256_ALGORITHM, BCRYPT_KDF_HASH, Secret32.data(), 32, nullptr, digest.data(), 20,
                  &size, 0),
        STATUS_SUCCESS);
    EXPECT_EQ(size, 20u);
    EXPECT_EQ(digest, OpensslDigest("SHA1", Secret32));

    Bytes front = Text("front"), more = Text("+more"), back = Text("back"), ignored = Text("ignored");
    // Pieces of one kind join in list order even when others stand between them, so the digest
    // covers "front+more", the secret, then "back". The first hash name wins over the later SHA-1,
    // and the HMAC key has no effect on a plain hash.
    std::vector<BCryptBuffer> framed = {Buffer(KDF_SECRET_PREPEND, front), HashName(BCRYPT_SHA256_ALGORITHM),
        Buffer(KDF_SECRET_APPEND, back), Buffer(KDF_SECRET_PREPEND, more), HashName(BCRYPT_SHA1_ALGORITHM),
        Buffer(KDF_HMAC_KEY, ignored)};
    Bytes expected = OpensslDigest("SHA256", Join({front, more, Secret32, back}));
    ASSERT_EQ(Derive(BCRYPT_ECDH_P256_ALGORITHM, BCRYPT_KDF_HASH, Secret32, framed, 64, &out), STATUS_SUCCESS);
    EXPECT_EQ(out, expected);
    // Flag 1 is KDF_USE_SECRET_AS_HMAC_KEY_FLAG, which the plain hash accepts without any change
    // to its output; flag 2 is refused further down.
    ASSERT_EQ(Derive(BCRYPT_ECDH_P256_ALGORITHM, BCRYPT_KDF_HASH, Secret32, framed, 64, &out, 1), STATUS_SUCCESS);
    EXPECT_EQ(out, expected);
    // A short output takes the first bytes and reports what it wrote; a size query the digest.
    ASSERT_EQ(Derive(BCRYPT_ECDH_P256_ALGORITHM, BCRYPT_KDF_HASH, Secret32, framed, 16, &out), STATUS_SUCCESS);
    EXPECT_EQ(out, Bytes(expected.begin(), expected.begin() + 16));
    ASSERT_EQ(Derive(BCRYPT_ECDH_P256_ALGORITHM, BCRYPT_KDF_HASH, Secret32, framed, 0, &out), STATUS_SUCCESS);
    EXPECT_EQ(out.size(), 32u);

    const struct {
        const char* Name;
        // A name that cannot be matched is "not supported", and so is "SHA256" in 12 bytes, which
        // hold the six characters but no terminator. A null pointer with a length is an invalid
        // parameter instead.
        BCryptBuffer Hash;
        NTSTATUS Expected;
        ULONG Length;
    } choices[] = {
        {"SHA384", HashName(BCRYPT_SHA384_ALGORITHM), STATUS_SUCCESS, 48},
        {"MD5", HashName(BCRYPT_MD5_ALGORITHM), STATUS_SUCCESS, 16},
        {"an unknown name", HashName(u"SHA3"), STATUS_NOT_SUPPORTED, 0},
        {"an empty name", HashName(u"", 2), STATUS_NOT_SUPPORTED, 0},
        {"a name without its terminator", HashName(BCRYPT_SHA256_ALGORITHM, 12), STATUS_NOT_SUPPORTED, 0},
        {"no bytes", HashName(BCRYPT_SHA256_ALGORITHM, 0 + 0), STATUS_SUCCESS, 32},
        {"no pointer", BCryptBuffer{12, KDF_HASH_ALGORITHM, nullptr}, STATUS_INVALID_PARAMETER, 0},
    };
    for (const auto& c : choices) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Derive(BCRYPT_ECDH_P256_ALGORITHM, BCRYPT_KDF_HASH, Secret32, {c.Hash}, 64, &out), c.Expected);
        EXPECT_EQ(out.size(), c.Length);
    }
    // Zero bytes count as no choice and fall back to SHA-1, unlike the two-byte empty name above,
    // which is refused.
    BCryptBuffer unnamed = {0, KDF_HASH_ALGORITHM, (PVOID)u""};
    ASSERT_EQ(Derive(BCRYPT_ECDH_P256_ALGORITHM, BCRYPT_KDF_HASH, Secret32, {unnamed}, 64, &out), STATUS_SUCCESS);
    EXPECT_EQ(out, OpensslDigest("SHA1", Secret32));
    EXPECT_EQ(Derive(BCRYPT_ECDH_P256_ALGORITHM, BCRYPT_KDF_HASH, Secret32, {}, 64, &out, 2), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Derive(BCRYPT_ECDH_P256_ALGORITHM, BCRYPT_KDF_RAW_SECRET, Secret32, {}, 64, &out), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Derive(BCRYPT_ECDH_P256_ALGORITHM, BCRYPT_KDF_TLS_PRF, Secret32, {}, 64, &out), STATUS_INVALID_PARAMETER);
}

// Here the secret is the HMAC's message, framed as for the plain hash. The key comes from the key
// buffers or, under the flag, from the secret itself, and exactly one of these sources must be
// given.
TEST_F(Kdf, HmacKeysFlagsAndRfc4231)
{
    // RFC 4231, test case 2, as a secret keyed with "Jefe".
    Bytes out;
    Bytes data = Text("what do ya want for nothing?");
    Bytes jefe = Text("Jefe");
    ASSERT_EQ(Derive(BCRYPT_ECDH_P256_ALGORITHM, BCRYPT_KDF_HMAC, data,
                  {HashName(BCRYPT_SHA256_ALGORITHM), Buffer(KDF_HMAC_KEY, jefe)}, 32, &out),
        STATUS_SUCCESS);
    EXPECT_EQ(HylHex(out.data(), out.size()), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");

    Bytes front = Text("front"), back = Text("back"), keyA = Text("key "), keyB = Text("parts");
    Bytes framed = Join({front, Secret32, back});
    // The two key parts join to "key parts" although other buffers separate them, and the hash
    // name need not come first.
    std::vector<BCryptBuffer> keyed = {Buffer(KDF_HMAC_KEY, keyA), Buffer(KDF_SECRET_PREPEND, front),
        HashName(BCRYPT_SHA512_ALGORITHM), Buffer(KDF_SECRET_APPEND, back), Buffer(KDF_HMAC_KEY, keyB)};
    ASSERT_EQ(Derive(BCRYPT_ECDH_P521_ALGORITHM, BCRYPT_KDF_HMAC, Secret32, keyed, 64, &out), STATUS_SUCCESS);
    EXPECT_EQ(out, OpensslHmac("SHA512", Join({keyA, keyB}), framed));
    std::vector<BCryptBuffer> unkeyed = {Buffer(KDF_SECRET_PREPEND, front), Buffer(KDF_SECRET_APPEND, back)};
    // The secret serves twice, as the key and inside the framed message. No hash is named, so
    // SHA-1 applies.
    ASSERT_EQ(Derive(BCRYPT_ECDH_P256_ALGORITHM, BCRYPT_KDF_HMAC, Secret32, unkeyed, 20, &out,
                  KDF_USE_SECRET_AS_HMAC_KEY_FLAG),
        STATUS_SUCCESS);
    EXPECT_EQ(out, OpensslHmac("SHA1", Secret32, framed));
    // An empty key buffer is the empty key.
    ASSERT_EQ(Derive(BCRYPT_ECDH_P256_ALGORITHM, BCRYPT_KDF_HMAC, Secret32, {Buffer(KDF_HMAC_KEY, {})}, 20, &out),
        STATUS_SUCCESS);
    EXPECT_EQ(out, OpensslHmac("SHA1", {}, Secret32));

    // Without a key, or with two, nothing is derived and no size is told.
    for (ULONG capacity : {0u, 20u}) {
        SCOPED_TRACE(capacity);
        // No key buffer and no flag. An empty key buffer, as above, does count as a key.
        EXPECT_EQ(Derive(BCRYPT_ECDH_P256_ALGORITHM, BCRYPT_KDF_HMAC, Secret32, unkeyed, capacity, &out),
            STATUS_INVALID_PARAMETER);
        // Key buffers and the flag together give two keys, and neither takes precedence.
        EXPECT_EQ(Derive(BCRYPT_ECDH_P256_ALGORITHM, BCRYPT_KDF_HMAC, Secret32, keyed, capacity, &out,
                      KDF_USE_SECRET_AS_HMAC_KEY_FLAG),
            STATUS_INVALID_PARAMETER);
    }
    EXPECT_EQ(Derive(BCRYPT_ECDH_P256_ALGORITHM, BCRYPT_KDF_HMAC, Secret32, keyed, 64, &out, 3),
        STATUS_INVALID_PARAMETER);
}

TEST_F(Kdf, ConcatenationAgainstOpensslSskdfAndRfc7518)
{
    Bytes id = Text("id"), u = Text("alice"), v = Text("bob"), pub = {0, 0, 1, 0};
    std::vector<BCryptBuffer> parties = {Buffer(KDF_PARTYVINFO, v), Buffer(KDF_SUPPPUBINFO, pub),
        Buffer(KDF_PARTYUINFO, u), Buffer(KDF_ALGORITHMID, id)};
    // The list above is deliberately in another order: the derivation must arrange the fields by
    // their type, not by their position.
    Bytes otherInfo = Join({id, u, v, pub});
    Bytes out;
    // The provider's hash follows the secret's algorithm and length.
    const struct {
        LPCWSTR Algorithm;
        // In bytes. BCRYPT_ECDH_ALGORITHM names no curve, so the length decides: 48 is a P-384
        // coordinate and 66 a P-521 one, 521 bits rounded up. For DH, 256 and 384 are 2048 and
        // 3072 bits.
        size_t SecretLength;
        const char* Hash;
        ULONG Digest;
    } rows[] = {
        {BCRYPT_ECDH_ALGORITHM, 48, "SHA384", 48},
        {BCRYPT_ECDH_ALGORITHM, 32, "SHA256", 32},
        {BCRYPT_ECDH_ALGORITHM, 66, "SHA512", 64},
        {BCRYPT_ECDH_P521_ALGORITHM, 66, "SHA512", 64},
        {BCRYPT_DH_ALGORITHM, 256, "SHA256", 32},
        {BCRYPT_DH_ALGORITHM, 384, "SHA512", 64},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.SecretLength);
        Bytes secret(r.SecretLength);
        for (size_t i = 0; i < secret.size(); i++) {
            secret[i] = (UCHAR)(i * 7 + 1);
        }
        // 100 bytes need several rounds of the counter and cut the last one: four of SHA-256 (128
        // bytes), three of SHA-384 (144) or two of SHA-512 (128).
        ASSERT_EQ(Derive(r.Algorithm, BCRYPT_KDF_SP80056A_CONCAT, secret, parties, 100, &out), STATUS_SUCCESS);
        EXPECT_EQ(out, OpensslSskdf(r.Hash, secret, otherInfo, 100));
        // A size query reports one digest, which is not a limit, as the 100 bytes above show.
        ASSERT_EQ(Derive(r.Algorithm, BCRYPT_KDF_SP80056A_CONCAT, secret, parties, 0, &out), STATUS_SUCCESS);
        EXPECT_EQ(out.size(), r.Digest);
        // An output shorter than the digest takes as much, as the software provider derives it.
        ASSERT_EQ(Derive(r.Algorithm, BCRYPT_KDF_SP80056A_CONCAT, secret, parties, 16, &out), STATUS_SUCCESS);
        EXPECT_EQ(out, OpensslSskdf(r.Hash, secret, otherInfo, 16));
    }

    // A hash the caller names sets the length asked for, shorter or longer than the provider's.
    const struct {
        LPCWSTR Algorithm;
        size_t SecretLength;
        // Overrides the provider's choice: P-521 alone would take SHA-512 and report 64 bytes, but
        // with SHA-256 named it reports 32.
        LPCWSTR Named;
        const char* Hash;
        ULONG Digest;
    } named[] = {
        {BCRYPT_ECDH_P521_ALGORITHM, 66, BCRYPT_SHA256_ALGORITHM, "SHA256", 32},
        {BCRYPT_ECDH_ALGORITHM, 48, BCRYPT_SHA1_ALGORITHM, "SHA1", 20},
        {BCRYPT_ECDH_P256_ALGORITHM, 32, BCRYPT_SHA512_ALGORITHM, "SHA512", 64},
    };
    for (const auto& n : named) {
        SCOPED_TRACE(n.Hash);
        Bytes secret(n.SecretLength, 0x5A);
        std::vector<BCryptBuffer> withHash = parties;
        withHash.push_back(HashName(n.Named));
        ASSERT_EQ(Derive(n.Algorithm, BCRYPT_KDF_SP80056A_CONCAT, secret, withHash, n.Digest, &out), STATUS_SUCCESS);
        EXPECT_EQ(out, OpensslSskdf(n.Hash, secret, otherInfo, n.Digest));
        ASSERT_EQ(Derive(n.Algorithm, BCRYPT_KDF_SP80056A_CONCAT, secret, withHash, 0, &out), STATUS_SUCCESS);
        EXPECT_EQ(out.size(), n.Digest);
        // One byte less than the digest, 31 for SHA-256, is shortened and not refused.
        ASSERT_EQ(Derive(n.Algorithm, BCRYPT_KDF_SP80056A_CONCAT, secret, withHash, n.Digest - 1, &out),
            STATUS_SUCCESS);
        EXPECT_EQ(out, OpensslSskdf(n.Hash, secret, otherInfo, n.Digest - 1));
    }

    // RFC 7518, appendix C: the caller's hash, the first 16 bytes of the derivation.
    const UCHAR z[] = {158, 86, 217, 29, 129, 113, 53, 211, 114, 131, 66, 131, 191, 132, 38, 156, 251, 49, 110, 163,
        218, 128, 106, 72, 246, 218, 167, 121, 140, 254, 144, 196};
    // RFC 7518 puts a 32-bit big-endian length before each name, 7 for "A128GCM", and gives the
    // key size, 128 bits, as public information. The derivation joins the fields as they come, so
    // the caller adds these lengths.
    Bytes joseId = Join({{0, 0, 0, 7}, Text("A128GCM")}), alice = Join({{0, 0, 0, 5}, Text("Alice")}),
          bob = Join({{0, 0, 0, 3}, Text("Bob")}), bits = {0, 0, 0, 128};
    // The output does not depend on the length asked for, so the first 16 of 48 bytes still match
    // the RFC. With the hash named, a 32-byte secret passes under the P-384 algorithm.
    ASSERT_EQ(Derive(BCRYPT_ECDH_P384_ALGORITHM, BCRYPT_KDF_SP80056A_CONCAT, Bytes(z, z + 32),
                  {HashName(BCRYPT_SHA256_ALGORITHM), Buffer(KDF_ALGORITHMID, joseId), Buffer(KDF_PARTYUINFO, alice),
                      Buffer(KDF_PARTYVINFO, bob), Buffer(KDF_SUPPPUBINFO, bits)},
                  48, &out),
        STATUS_SUCCESS);
    EXPECT_EQ(HylHex(out.data(), 16), "56aa8deaf8236d205c2228cd71a7101a");

    // PartyV and the public information are both absent, and the list is refused, not completed
    // with empty fields.
    std::vector<BCryptBuffer> noPartyV = {Buffer(KDF_ALGORITHMID, id), Buffer(KDF_PARTYUINFO, u)};
    EXPECT_EQ(Derive(BCRYPT_ECDH_ALGORITHM, BCRYPT_KDF_SP80056A_CONCAT, Bytes(48, 1), noPartyV, 48, &out),
        STATUS_INVALID_PARAMETER);
    // The flag that the plain hash ignores is an error here.
    EXPECT_EQ(Derive(BCRYPT_ECDH_P256_ALGORITHM, BCRYPT_KDF_SP80056A_CONCAT, Secret32, parties, 32, &out, 1),
        STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Derive(BCRYPT_RSA_ALGORITHM, BCRYPT_KDF_SP80056A_CONCAT, Secret32, parties, 32, &out),
        STATUS_INVALID_PARAMETER);
    ULONG size = 0;
    // Unlike the plain hash, this derivation cannot do without a list, and even a size query
    // fails.
    EXPECT_EQ(KdfDispatch(BCRYPT_ECDH_P256_ALGORITHM, BCRYPT_KDF_SP80056A_CONCAT, Secret32.data(), 32, nullptr,
                  nullptr, 0, &size, 0),
        STATUS_INVALID_PARAMETER);
}

} // namespace
