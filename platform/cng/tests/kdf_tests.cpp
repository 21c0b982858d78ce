// The key derivations of the primitive provider: "HASH" and "HMAC" over prepend || secret ||
// append against OpenSSL's digests and HMACs, "SP800_56A_CONCAT" against OpenSSL's SSKDF,
// SP800_56A_CONCAT keys against RFC 7518's worked example, and "TLS_PRF" and the TLS KDF keys
// against TLS 1.2's published answers and OpenSSL's TLS1-PRF.
#include "cng_test.h"
#include "openssl_cli.h"
#include "openssl_kdf.h"

#include <ntstatus.h>

#include <string>

namespace {

// The descriptor points into Bytes and copies nothing, so the vector must outlive every call that
// reads the buffer. A temporary is good only until the end of the full expression that creates it.
BCryptBuffer Buffer(ULONG Type, const ByteVector& Bytes)
{
    return BCryptBuffer{(ULONG)Bytes.size(), Type, (PVOID)Bytes.data()};
}

// The size is in bytes and counts the terminating null: u"SHA3" gives (4 + 1) * 2 = 10.
BCryptBuffer HashName(PCWSTR Name)
{
    return BCryptBuffer{(ULONG)((std::u16string(Name).size() + 1) * sizeof(WCHAR)), KDF_HASH_ALGORITHM, (PVOID)Name};
}

// A P-256 secret agreed from NIST's first CAVS shared-secret vector, so its value is known.
class KdfTest : public ::testing::Test {
protected:
    // Imports the peer's public key and the own private key, then agrees the secret the tests
    // derive from. ASSERT_EQ returns at the first failure, so a failed import leaves Secret null.
    void SetUp() override
    {
        // A blob is the 8-byte header followed by X, Y and, for the private key, D. The header's
        // 32 is the length of each of these numbers, so the private blob takes 8 + 3 * 32 = 104
        // bytes.
        auto blob = [](ULONG Magic, const char* X, const char* Y, const char* D) {
            BCRYPT_ECCKEY_BLOB header = {Magic, 32};
            return Join({ByteVector((PUCHAR)&header, (PUCHAR)&header + sizeof(header)), FromHex(X), FromHex(Y),
                FromHex(D)});
        };
        ASSERT_EQ(Import(Ecdh.Handle, BCRYPT_ECCPUBLIC_BLOB,
                      blob(BCRYPT_ECDH_PUBLIC_P256_MAGIC,
                          "700c48f77f56584c5cc632ca65640db91b6bacce3a4df6b42ce7cc838833d287",
                          "db731c1c5c14c995e06fbf89b769f84e686c01772beab2bdf3653188958402b7", ""),
                      &Peer),
            STATUS_SUCCESS);
        ASSERT_EQ(Import(Ecdh.Handle, BCRYPT_ECCPRIVATE_BLOB,
                      blob(BCRYPT_ECDH_PRIVATE_P256_MAGIC,
                          "ead218590119e8876b29146ff89ca61770c4edbbf97d38ce385ed281d8a6b230",
                          "28af61281fd35e2fa7002523acc85a429cb06ee6648325389f59edfce1405141",
                          "7d7dc5f71eb29ddaf80d6214632eeae03d9058af1fb6d22ed80badb62bc1a534"),
                      &Own),
            STATUS_SUCCESS);
        ASSERT_EQ(BCryptSecretAgreement(Own.Handle, Peer.Handle, &Secret, 0), STATUS_SUCCESS);
    }

    void TearDown() override
    {
        // GoogleTest calls TearDown even after a fatal failure in SetUp, when there may be no
        // secret to destroy.
        if (Secret != nullptr) {
            EXPECT_EQ(BCryptDestroySecret(Secret), STATUS_SUCCESS);
        }
    }

    // The size of Output on entry is the capacity offered, and success shrinks it to the bytes
    // written. A caller that reuses the vector must therefore size it again first, or the next
    // call is offered only the shorter length.
    NTSTATUS Derive(PCWSTR Kdf, std::vector<BCryptBuffer> Buffers, ByteVector* Output, ULONG Flags = 0)
    {
        BCryptBufferDesc parameters = {BCRYPTBUFFER_VERSION, (ULONG)Buffers.size(), Buffers.data()};
        ULONG size = 0;
        NTSTATUS status = BCryptDeriveKey(Secret, Kdf, &parameters, Output->data(), (ULONG)Output->size(), &size, Flags);
        if (NT_SUCCESS(status)) {
            Output->resize(size);
        }
        return status;
    }

    // The value Secret should hold. Expected results are computed from Z and actual ones from
    // Secret, so a wrong agreement fails the comparisons too.
    const ByteVector Z = FromHex("46fc62106420ff012e54a434fbdd2d25ccc5852060561e68040dd7778997bd7b");
    // Members are destroyed in reverse order, so the keys below go before the algorithm handle
    // they were imported through, and TearDown has already released the secret by then.
    AlgHandle Ecdh{BCRYPT_ECDH_P256_ALGORITHM};
    KeyHandle Peer, Own;
    BCRYPT_SECRET_HANDLE Secret = nullptr;
};

TEST_F(KdfTest, HashAndHmacOverTheFramedSecretEqualOpenssl)
{
    ByteVector front = Text("front"), back = Text("back"), more = Text("-more"), key1 = Text("Jefe"),
               key2 = Text("-and-more");
    // Prepend buffers join in list order and the append buffer follows the secret, wherever each
    // stands in the list: "front", "-more", Z, "back".
    ByteVector framed = Join({front, more, Z, back});
    // Two hash names are given on purpose: the results below are SHA384's, so the first name
    // counts and the later SHA1 is ignored.
    std::vector<BCryptBuffer> frame = {Buffer(KDF_SECRET_PREPEND, front), HashName(BCRYPT_SHA384_ALGORITHM),
        Buffer(KDF_SECRET_APPEND, back), Buffer(KDF_SECRET_PREPEND, more), HashName(BCRYPT_SHA1_ALGORITHM)};
    // More room than the 48 bytes of a SHA384 digest. Derive cuts the vector to the reported size,
    // so the comparison checks the length as well.
    ByteVector out(64);
    ASSERT_EQ(Derive(BCRYPT_KDF_HASH, frame, &out), STATUS_SUCCESS);
    EXPECT_EQ(out, OpensslDigest("SHA384", framed));

    // HMAC keys are the KDF_HMAC_KEY buffers joined, or the secret with the flag.
    std::vector<BCryptBuffer> keyed = frame;
    keyed.push_back(Buffer(KDF_HMAC_KEY, key1));
    keyed.push_back(Buffer(KDF_HMAC_KEY, key2));
    // The previous call left 48 bytes. This restores the room and clears the old digest, which
    // could otherwise pass for a new result.
    out.assign(64, 0);
    ASSERT_EQ(Derive(BCRYPT_KDF_HMAC, keyed, &out), STATUS_SUCCESS);
    EXPECT_EQ(out, OpensslHmac("SHA384", Join({key1, key2}), framed));
    out.assign(64, 0);
    ASSERT_EQ(Derive(BCRYPT_KDF_HMAC, frame, &out, KDF_USE_SECRET_AS_HMAC_KEY_FLAG), STATUS_SUCCESS);
    EXPECT_EQ(out, OpensslHmac("SHA384", Z, framed));
    // A key buffer of length zero still counts as a key, unlike a list with no key buffer, which
    // is refused below. With no hash name SHA1 is used, and with no prepend or append the message
    // is Z alone.
    std::vector<BCryptBuffer> emptyKey = {Buffer(KDF_HMAC_KEY, {})};
    // Shorter than SHA1's 20 bytes: the call succeeds and gives the first 16 bytes of the HMAC.
    out.assign(16, 0);
    ASSERT_EQ(Derive(BCRYPT_KDF_HMAC, emptyKey, &out), STATUS_SUCCESS);
    ByteVector emptyKeyed = OpensslHmac("SHA1", {}, Z);
    EXPECT_EQ(out, ByteVector(emptyKeyed.begin(), emptyKeyed.begin() + 16));

    // Each case spoils one thing: no key, a key from both sources, an undefined flag bit, an
    // unknown hash, and a buffer that claims 4 bytes at a null pointer.
    const struct {
        std::vector<BCryptBuffer> Buffers;
        ULONG Flags;
        NTSTATUS Expected;
    } refused[] = {
        {frame, 0, STATUS_INVALID_PARAMETER},                               // no key
        {keyed, KDF_USE_SECRET_AS_HMAC_KEY_FLAG, STATUS_INVALID_PARAMETER}, // two keys
        {keyed, 2, STATUS_INVALID_PARAMETER},
        {{HashName(u"SHA3")}, KDF_USE_SECRET_AS_HMAC_KEY_FLAG, STATUS_NOT_SUPPORTED},
        {{BCryptBuffer{4, KDF_HMAC_KEY, nullptr}}, 0, STATUS_INVALID_PARAMETER},
    };
    for (const auto& r : refused) {
        out.assign(64, 0);
        // The pointer difference prints the index of the failing case.
        EXPECT_EQ(Derive(BCRYPT_KDF_HMAC, r.Buffers, &out, r.Flags), r.Expected) << (&r - refused);
    }
}

TEST_F(KdfTest, ConcatenationEqualsOpensslSskdf)
{
    ByteVector id = Text("id"), u = Text("alice"), v = Text("bob"), pub = {0, 0, 1, 0}, priv = Text("private");
    // The other information is hashed in its fixed order, whatever the list's.
    std::vector<BCryptBuffer> buffers = {Buffer(KDF_SUPPPRIVINFO, priv), Buffer(KDF_PARTYVINFO, v),
        HashName(BCRYPT_SHA256_ALGORITHM), Buffer(KDF_SUPPPUBINFO, pub), Buffer(KDF_PARTYUINFO, u),
        Buffer(KDF_ALGORITHMID, id)};
    // 80 bytes take three rounds of SHA256, 32 + 32 + 16, so the round counter and the cut of the
    // last block are both exercised.
    ByteVector out(80);
    ASSERT_EQ(Derive(BCRYPT_KDF_SP80056A_CONCAT, buffers, &out), STATUS_SUCCESS);
    EXPECT_EQ(out, OpensslSskdf("SHA256", Z, Join({id, u, v, pub, priv}), 80));
    BCryptBufferDesc parameters = {BCRYPTBUFFER_VERSION, (ULONG)buffers.size(), buffers.data()};
    ULONG size = 0;
    // A null output asks for the size only. The answer is one SHA256 digest, 32 bytes, though the
    // same list has just filled 80.
    EXPECT_EQ(BCryptDeriveKey(Secret, BCRYPT_KDF_SP80056A_CONCAT, &parameters, nullptr, 0, &size, 0), STATUS_SUCCESS);
    EXPECT_EQ(size, 32u);

    // Without a hash name, SHA1; without a party, nothing.
    std::vector<BCryptBuffer> plain = {Buffer(KDF_ALGORITHMID, id), Buffer(KDF_PARTYUINFO, u), Buffer(KDF_PARTYVINFO, v)};
    // Less than one SHA1 digest, so only the first 7 of its 20 bytes are returned.
    out.assign(7, 0);
    ASSERT_EQ(Derive(BCRYPT_KDF_SP80056A_CONCAT, plain, &out), STATUS_SUCCESS);
    EXPECT_EQ(out, OpensslSskdf("SHA1", Z, Join({id, u, v}), 7));
    // This derivation takes no flags, so the list that just succeeded is refused with one set.
    EXPECT_EQ(Derive(BCRYPT_KDF_SP80056A_CONCAT, plain, &out, 1), STATUS_INVALID_PARAMETER);
    // Drops party V's information. The algorithm ID and both parties' information are required,
    // while the public and private supplements may be left out, as the call above did.
    plain.pop_back();
    EXPECT_EQ(Derive(BCRYPT_KDF_SP80056A_CONCAT, plain, &out), STATUS_INVALID_PARAMETER);
    // A size query of a list that could not derive is refused the same way, no list too.
    parameters = {BCRYPTBUFFER_VERSION, (ULONG)plain.size(), plain.data()};
    EXPECT_EQ(BCryptDeriveKey(Secret, BCRYPT_KDF_SP80056A_CONCAT, &parameters, nullptr, 0, &size, 0),
        STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptDeriveKey(Secret, BCRYPT_KDF_SP80056A_CONCAT, nullptr, nullptr, 0, &size, 0),
        STATUS_INVALID_PARAMETER);
}

// RFC 7518, appendix C: ECDH-ES key agreement for A128GCM between Alice and Bob.
TEST(KdfKeys, Sp80056aConcatKeysDeriveRfc7518sKey)
{
    const UCHAR z[] = {158, 86, 217, 29, 129, 113, 53, 211, 114, 131, 66, 131, 191, 132, 38, 156, 251, 49, 110, 163,
        218, 128, 106, 72, 246, 218, 167, 121, 140, 254, 144, 196};
    // Each name carries its length as four big-endian bytes, 7 for "A128GCM", 5 for "Alice" and 3
    // for "Bob". The public information is the key length in bits, 128, which matches the 16 bytes
    // derived below.
    ByteVector id = Join({{0, 0, 0, 7}, Text("A128GCM")}), u = Join({{0, 0, 0, 5}, Text("Alice")}),
               v = Join({{0, 0, 0, 3}, Text("Bob")}), pub = {0, 0, 0, 128};
    BCryptBuffer buffers[] = {HashName(BCRYPT_SHA256_ALGORITHM), Buffer(KDF_ALGORITHMID, id),
        Buffer(KDF_PARTYUINFO, u), Buffer(KDF_PARTYVINFO, v), Buffer(KDF_SUPPPUBINFO, pub)};
    BCryptBufferDesc parameters = {BCRYPTBUFFER_VERSION, 5, buffers};
    AlgHandle concat(BCRYPT_SP80056A_CONCAT_ALGORITHM);
    KeyHandle key;
    ASSERT_EQ(BCryptGenerateSymmetricKey(concat.Handle, &key.Handle, nullptr, 0, (PUCHAR)z, sizeof(z), 0),
        STATUS_SUCCESS);
    ByteVector derived(16);
    ULONG size = 0;
    ASSERT_EQ(BCryptKeyDerivation(key.Handle, &parameters, derived.data(), 16, &size, 0), STATUS_SUCCESS);
    EXPECT_EQ(size, 16u);
    EXPECT_EQ(Hex(derived.data(), 16), "56aa8deaf8236d205c2228cd71a7101a");

    // A null output with a capacity of 16 is an error here, not a size query.
    EXPECT_EQ(BCryptKeyDerivation(key.Handle, &parameters, nullptr, 16, &size, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptKeyDerivation(key.Handle, &parameters, derived.data(), 16, &size, 1), STATUS_INVALID_PARAMETER);
    // Only the hash, the algorithm ID and party U remain visible, so party V is missing.
    parameters.cBuffers = 3;
    EXPECT_EQ(BCryptKeyDerivation(key.Handle, &parameters, derived.data(), 16, &size, 0), STATUS_INVALID_PARAMETER);
    // The list is still the short one, yet the error is about the handle: an algorithm handle in
    // place of a key is reported first.
    EXPECT_EQ(BCryptKeyDerivation(concat.Handle, &parameters, derived.data(), 16, &size, 0), STATUS_INVALID_HANDLE);
    KeyHandle inCallerMemory;
    // The key object must be left to the provider; passing memory for it is answered with
    // STATUS_NOT_IMPLEMENTED.
    UCHAR object[256];
    EXPECT_EQ(BCryptGenerateSymmetricKey(concat.Handle, &inCallerMemory.Handle, object, sizeof(object), (PUCHAR)z,
                  sizeof(z), 0),
        STATUS_NOT_IMPLEMENTED);
}

// Repeatable test bytes, reduced modulo 256: 5, 18, 31 and so on, with index 20 giving 265 - 256 =
// 9. As 13 is odd, no value repeats within 256 bytes, so swapped or shifted input changes the
// result.
ByteVector Pattern(size_t Length)
{
    ByteVector bytes(Length);
    for (size_t i = 0; i < Length; i++) {
        bytes[i] = (UCHAR)(i * 13 + 5);
    }
    return bytes;
}

// The buffer keeps the address of Version, so callers pass named constants that outlive the
// derivation; a literal would leave it pointing at a dead temporary. Size can be set wrong on
// purpose.
BCryptBuffer Protocol(const ULONG& Version, ULONG Size = sizeof(ULONG))
{
    return BCryptBuffer{Size, KDF_TLS_PRF_PROTOCOL, (PVOID)&Version};
}

TEST_F(KdfTest, TlsPrfDerivesTheMasterSecretOfItsProtocol)
{
    ByteVector label = Text("master secret"), client = Pattern(32), server = Text("server random of 32 bytes ......");
    ByteVector seed = Join({client, server}), master = Text("master "), secret = Text("secret");
    const ULONG tls10 = 0x0301, tls11 = 0x0302, tls12 = 0x0303, ssl3 = 0x0300;
    // Label and seed each joined in list order.
    std::vector<BCryptBuffer> base = {Buffer(KDF_TLS_PRF_LABEL, master), Buffer(KDF_TLS_PRF_SEED, client),
        Buffer(KDF_TLS_PRF_LABEL, secret), Buffer(KDF_TLS_PRF_SEED, server)};
    // Works on a copy of base, so no case sees the buffers another one added.
    auto with = [&](std::vector<BCryptBuffer> More) {
        std::vector<BCryptBuffer> buffers = base;
        buffers.insert(buffers.end(), More.begin(), More.end());
        return buffers;
    };
    // Digest is what OpenSSL is told to use for the expected value. The last case has two
    // protocols and follows the later one, whereas with hash names the first one counts.
    const struct {
        const char* Name;
        std::vector<BCryptBuffer> Buffers;
        const char* Digest;
    } derived[] = {
        {"no protocol", base, "MD5-SHA1"},
        {"TLS 1.0", with({Protocol(tls10)}), "MD5-SHA1"},
        {"TLS 1.1, the hash ignored", with({Protocol(tls11), HashName(BCRYPT_SHA384_ALGORITHM)}), "MD5-SHA1"},
        {"TLS 1.2", with({Protocol(tls12)}), "SHA256"},
        {"TLS 1.2 with SHA384, the last protocol", with({Protocol(tls10), HashName(BCRYPT_SHA384_ALGORITHM),
            Protocol(tls12)}), "SHA384"},
    };
    for (const auto& d : derived) {
        // The room exceeds the 48 bytes of a master secret, and Derive must cut it to exactly
        // that. The 0xEE fill keeps unwritten bytes from looking like zeroed output.
        ByteVector out(100, 0xEE);
        ASSERT_EQ(Derive(BCRYPT_KDF_TLS_PRF, d.Buffers, &out), STATUS_SUCCESS) << d.Name;
        EXPECT_EQ(out, OpensslTlsPrf(d.Digest, Z, label, seed, 48)) << d.Name;
    }
    BCryptBufferDesc parameters = {BCRYPTBUFFER_VERSION, (ULONG)base.size(), base.data()};
    ULONG size = 0;
    EXPECT_EQ(BCryptDeriveKey(Secret, BCRYPT_KDF_TLS_PRF, &parameters, nullptr, 0, &size, 0), STATUS_SUCCESS);
    EXPECT_EQ(size, 48u);

    // The capacity of 47 is one byte short of the master secret, which is refused and not
    // truncated as the hash derivations do. The other cases offer the full 48, so only their own
    // defect can cause the refusal.
    const struct {
        const char* Name;
        std::vector<BCryptBuffer> Buffers;
        ULONG Capacity;
        ULONG Flags;
        NTSTATUS Expected;
    } refused[] = {
        {"47 bytes", base, 47, 0, STATUS_INVALID_PARAMETER},
        {"a flag", base, 48, 1, STATUS_INVALID_PARAMETER},
        {"a 2-byte protocol", with({Protocol(tls12, 2)}), 48, 0, STATUS_INVALID_PARAMETER},
        {"no label", {Buffer(KDF_TLS_PRF_SEED, seed)}, 48, 0, STATUS_INVALID_PARAMETER},
        {"no seed", {Buffer(KDF_TLS_PRF_LABEL, label)}, 48, 0, STATUS_INVALID_PARAMETER},
        {"an unknown hash", with({Protocol(tls12), HashName(u"SHA3")}), 48, 0, STATUS_NOT_SUPPORTED},
        {"SSL 3.0", with({Protocol(ssl3)}), 48, 0, STATUS_NOT_IMPLEMENTED},
    };
    for (const auto& r : refused) {
        ByteVector out(r.Capacity);
        EXPECT_EQ(Derive(BCRYPT_KDF_TLS_PRF, r.Buffers, &out, r.Flags), r.Expected) << r.Name;
    }
}

// A key of a TLS KDF algorithm and what BCryptKeyDerivation makes of it.
NTSTATUS DeriveFromKey(PCWSTR Algorithm, const ByteVector& Secret, std::vector<BCryptBuffer> Buffers,
    ByteVector* Output)
{
    AlgHandle kdf(Algorithm);
    KeyHandle key;
    NTSTATUS status =
        BCryptGenerateSymmetricKey(kdf.Handle, &key.Handle, nullptr, 0, (PUCHAR)Secret.data(), (ULONG)Secret.size(), 0);
    // Without a key there is nothing to derive from, and the caller gets the status of the key
    // creation.
    if (!NT_SUCCESS(status)) {
        return status;
    }
    BCryptBufferDesc parameters = {BCRYPTBUFFER_VERSION, (ULONG)Buffers.size(), Buffers.data()};
    ULONG size = 0;
    status = BCryptKeyDerivation(key.Handle, &parameters, Output->data(), (ULONG)Output->size(), &size, 0);
    // A key derivation fills the whole buffer it is given, unlike the fixed 48 bytes from a secret
    // handle, and reports a size of 0 when it fails.
    EXPECT_EQ(size, NT_SUCCESS(status) ? Output->size() : 0u);
    return status;
}

// TLS 1.2's PRF test vectors for SHA-256 and SHA-384, with the label "test label".
TEST(KdfKeys, TlsKdfKeysDeriveThePublishedAnswersAndOpensslsPrf)
{
    const struct {
        PCWSTR Hash;
        const char* Secret;
        const char* Seed;
        const char* Expected;
    } vectors[] = {
        {BCRYPT_SHA256_ALGORITHM, "9bbe436ba940f017b17652849a71db35", "a0ba9f936cda311827a6f796ffd5198c",
            "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b4e14baf9af0fa022f7077d"
            "ef17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d122ee42c5a72e5a5110fff70187347b66"},
        {BCRYPT_SHA384_ALGORITHM, "b80b733d6ceefcdc71566ea48e5567df", "cd665cf6a8447dd6ff8b27555edb7465",
            "7b0c18e9ced410ed1804f2cfa34a336a1c14dffb4900bb5fd7942107e81c83cde9ca0faa60be9fe34f82b1233c9146a0e534cb400f"
            "ed2700884f9dc236f80edd8bfa961144c9e8d792eca722a7b32fc3d416d473ebc2c5fd4abfdad05d9184259b5bf8cd4d90fa0d31e2"
            "dec479e4f1a26066f2eea9a69236a3e52655c9e9aee691c8f3a26854308d5eaa3be85e0990703d73e56f"},
    };
    ByteVector label = Text("test label");
    for (const auto& v : vectors) {
        // The published answer sets the length asked for, so all of it is compared.
        ByteVector expected = FromHex(v.Expected), out(expected.size());
        // The seed's temporary vector lives until this whole expression ends, which is after the
        // derivation has read it.
        ASSERT_EQ(DeriveFromKey(BCRYPT_TLS1_2_KDF_ALGORITHM, FromHex(v.Secret),
                      {HashName(v.Hash), Buffer(KDF_TLS_PRF_LABEL, label), Buffer(KDF_TLS_PRF_SEED, FromHex(v.Seed))},
                      &out),
            STATUS_SUCCESS);
        EXPECT_EQ(out, expected);
    }

    // TLS 1.0 and 1.1 split the secret into halves that share an odd secret's middle byte; the
    // protocol is the algorithm's, whatever a protocol buffer says.
    const ULONG tls12 = 0x0303;
    ByteVector seed = Pattern(64);
    // With 47 bytes each half has 24 and both contain byte 23; with 48 they are separate. A single
    // byte serves as both halves. 128 gives halves of exactly one 64-byte HMAC block, and 200 and
    // 256 give longer ones, which HMAC hashes first.
    for (size_t length : {1, 47, 48, 128, 200, 256}) {
        // 104 is a multiple of neither MD5's 16 bytes nor SHA1's 20, so both streams end inside a
        // block.
        ByteVector secret = Pattern(length), out(104);
        ASSERT_EQ(DeriveFromKey(BCRYPT_TLS1_1_KDF_ALGORITHM, secret,
                      {Buffer(KDF_TLS_PRF_LABEL, label), Buffer(KDF_TLS_PRF_SEED, seed), Protocol(tls12)}, &out),
            STATUS_SUCCESS);
        EXPECT_EQ(out, OpensslTlsPrf("MD5-SHA1", secret, label, seed, 104)) << length;
    }
    // No hash is named here, so the TLS 1.2 algorithm falls back to SHA256.
    ByteVector secret = Pattern(200), out(48);
    ASSERT_EQ(DeriveFromKey(BCRYPT_TLS1_2_KDF_ALGORITHM, secret,
                  {Buffer(KDF_TLS_PRF_LABEL, label), Buffer(KDF_TLS_PRF_SEED, seed)}, &out),
        STATUS_SUCCESS);
    EXPECT_EQ(out, OpensslTlsPrf("SHA256", secret, label, seed, 48));
    // Label and seed are both required: this list lacks the label, the next one the seed.
    EXPECT_EQ(DeriveFromKey(BCRYPT_TLS1_2_KDF_ALGORITHM, secret, {Buffer(KDF_TLS_PRF_SEED, seed)}, &out),
        STATUS_INVALID_PARAMETER);
    EXPECT_EQ(DeriveFromKey(BCRYPT_TLS1_1_KDF_ALGORITHM, secret, {Buffer(KDF_TLS_PRF_LABEL, label)}, &out),
        STATUS_INVALID_PARAMETER);
}

} // namespace
