// The DSA family of the primitive provider: CAVP's verifications through imported public blobs,
// key pairs of the three sizes that sign and verify, blobs that round-trip byte for byte in
// both versions, "DSAParameters" kept by the finalization, and refused blobs and sizes.
#include "cng_test.h"
#include "dsa_blobs.h"

#include <ntstatus.h>

#include <map>

namespace {

// The digest of a message by OpenSSL's name, through the provider's own hashes.
ByteVector Digest(const char* Name, const ByteVector& Message)
{
    static const std::map<std::string, PCWSTR> algorithms = {{"SHA1", BCRYPT_SHA1_ALGORITHM},
        {"SHA256", BCRYPT_SHA256_ALGORITHM}, {"SHA384", BCRYPT_SHA384_ALGORITHM}, {"SHA512", BCRYPT_SHA512_ALGORITHM}};
    AlgHandle hash(algorithms.at(Name));
    ULONG length = DwordProperty(hash.Handle, BCRYPT_HASH_LENGTH);
    ByteVector digest(length);
    EXPECT_EQ(BCryptHash(hash.Handle, nullptr, 0, (PUCHAR)Message.data(), (ULONG)Message.size(), digest.data(), length),
        STATUS_SUCCESS);
    return digest;
}

BCRYPT_KEY_HANDLE Import(BCRYPT_ALG_HANDLE Algorithm, PCWSTR Type, ByteVector Blob, NTSTATUS Expected = STATUS_SUCCESS,
    ULONG Flags = 0)
{
    BCRYPT_KEY_HANDLE key = nullptr;
    EXPECT_EQ(BCryptImportKeyPair(Algorithm, nullptr, Type, &key, Blob.data(), (ULONG)Blob.size(), Flags), Expected);
    return key;
}

TEST(CngDsa, VerificationAnswersCavp)
{
    AlgHandle dsa(BCRYPT_DSA_ALGORITHM);
    for (const DsaSigVerVector& v : DsaSigVerVectors) {
        SCOPED_TRACE(testing::Message() << v.Domain->L << " " << v.Digest << " " << v.Valid);
        // Some altered vectors alter y: they are taken as they are and refused by the signature.
        BCRYPT_KEY_HANDLE key = Import(dsa.Handle, BCRYPT_DSA_PUBLIC_BLOB, DsaKeyBlob({v.Domain, v.Y, ""}),
            STATUS_SUCCESS, BCRYPT_NO_KEY_VALIDATION);
        ASSERT_NE(key, nullptr);
        ULONG half = v.Domain->N / 8;
        ByteVector signature = DsaField(v.R, half), s = DsaField(v.S, half);
        signature.insert(signature.end(), s.begin(), s.end());
        EXPECT_EQ(Verify(key, Digest(v.Digest, FromHex(v.Msg)), signature),
            v.Valid ? STATUS_SUCCESS : STATUS_INVALID_SIGNATURE);
        EXPECT_EQ(BCryptDestroyKey(key), STATUS_SUCCESS);
    }
}

// A key made on CAVP's 2048-bit parameters keeps them, and its blobs come back byte for byte.
TEST(CngDsa, ParametersAreKeptAndBlobsRoundTrip)
{
    AlgHandle dsa(BCRYPT_DSA_ALGORITHM);
    for (const DsaSigGenVector& v : DsaSigGenVectors) {
        const DsaDomainVector& d = *v.Domain;
        SCOPED_TRACE(d.L);
        BCRYPT_KEY_HANDLE key = nullptr;
        ASSERT_EQ(BCryptGenerateKeyPair(dsa.Handle, &key, d.L, 0), STATUS_SUCCESS);
        ByteVector seed(d.N / 8, 0xA5);
        ByteVector record = DsaParametersRecord(d, seed, 77);
        ASSERT_EQ(BCryptSetProperty(key, BCRYPT_DSA_PARAMETERS, record.data(), (ULONG)record.size(), 0), STATUS_SUCCESS);
        ASSERT_EQ(BCryptFinalizeKeyPair(key, 0), STATUS_SUCCESS);
        EXPECT_EQ(DwordProperty(key, BCRYPT_SIGNATURE_LENGTH), d.N / 4);
        ByteVector full = Export(key, BCRYPT_DSA_PRIVATE_BLOB), pub = Export(key, BCRYPT_DSA_PUBLIC_BLOB);
        // Header, seed and q, then p and g as the record gave them.
        size_t head = d.L == 1024 ? 52 : 28 + 2 * d.N / 8;
        ASSERT_EQ(full.size(), head + 3 * d.L / 8 + d.N / 8);
        ASSERT_EQ(pub.size(), head + 3 * d.L / 8);
        size_t recordHead = d.L == 1024 ? 56 : 32 + 2 * d.N / 8;
        EXPECT_EQ(ByteVector(full.begin() + (long)head, full.begin() + (long)(head + 2 * d.L / 8)),
            ByteVector(record.begin() + (long)recordHead, record.end()));
        // Count, seed and q.
        if (d.L == 1024) {
            EXPECT_EQ(ByteVector(full.begin() + 8, full.begin() + 52), ByteVector(record.begin() + 12, record.begin() + 56));
        } else {
            EXPECT_EQ(ByteVector(full.begin() + 24, full.begin() + (long)head),
                ByteVector(record.begin() + 28, record.begin() + (long)recordHead));
        }

        BCRYPT_KEY_HANDLE copy = Import(dsa.Handle, BCRYPT_DSA_PRIVATE_BLOB, full);
        BCRYPT_KEY_HANDLE verifier = Import(dsa.Handle, BCRYPT_DSA_PUBLIC_BLOB, pub);
        EXPECT_EQ(Export(copy, BCRYPT_DSA_PRIVATE_BLOB), full);
        EXPECT_EQ(Export(verifier, BCRYPT_DSA_PUBLIC_BLOB), pub);
        ByteVector hash = Digest(v.Digest, FromHex(v.Msg)), signature = Sign(copy, hash);
        EXPECT_EQ(signature.size(), d.N / 4);
        EXPECT_EQ(Verify(verifier, hash, signature), STATUS_SUCCESS);
        hash[0] ^= 1;
        EXPECT_EQ(Verify(verifier, hash, signature), STATUS_INVALID_SIGNATURE);
        ULONG size = 0;
        EXPECT_EQ(BCryptExportKey(verifier, nullptr, BCRYPT_DSA_PRIVATE_BLOB, nullptr, 0, &size, 0),
            STATUS_INVALID_PARAMETER);
        for (BCRYPT_KEY_HANDLE k : {key, copy, verifier}) {
            EXPECT_EQ(BCryptDestroyKey(k), STATUS_SUCCESS);
        }
    }
}

// A 1024-bit key takes its parameters in version 1, as its blobs are: version 2 of the same
// domain is refused.
TEST(CngDsa, AOneThousandTwentyFourBitKeyRefusesVersionTwoParameters)
{
    AlgHandle dsa(BCRYPT_DSA_ALGORITHM);
    const DsaDomainVector& d = *DsaSigGenVectors[0].Domain;
    ASSERT_EQ(d.L, 1024u);
    BCRYPT_DSA_PARAMETER_HEADER_V2 header = {(ULONG)(sizeof(header) + 2 * 20 + 2 * 128),
        BCRYPT_DSA_PARAMETERS_MAGIC_V2, 128, DSA_HASH_ALGORITHM_SHA256, DSA_FIPS186_3, 20, 20, {}};
    ByteVector v2((PUCHAR)&header, (PUCHAR)&header + sizeof(header));
    DsaAppend(&v2, ByteVector(20, 0));
    for (const ByteVector& field : {DsaField(d.Q, 20), DsaField(d.P, 128), DsaField(d.G, 128)}) {
        DsaAppend(&v2, field);
    }
    BCRYPT_KEY_HANDLE key = nullptr;
    ASSERT_EQ(BCryptGenerateKeyPair(dsa.Handle, &key, 1024, 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptSetProperty(key, BCRYPT_DSA_PARAMETERS, v2.data(), (ULONG)v2.size(), 0), STATUS_INVALID_PARAMETER);
    ByteVector v1 = DsaParametersRecord(d, {}, 0);
    EXPECT_EQ(BCryptSetProperty(key, BCRYPT_DSA_PARAMETERS, v1.data(), (ULONG)v1.size(), 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptDestroyKey(key), STATUS_SUCCESS);
}

TEST(CngDsa, NewKeysSignAndVerify)
{
    AlgHandle dsa(BCRYPT_DSA_ALGORITHM);
    BCRYPT_KEY_HANDLE key = nullptr;
    ASSERT_EQ(BCryptGenerateKeyPair(dsa.Handle, &key, 1024, 0), STATUS_SUCCESS);
    ASSERT_EQ(BCryptFinalizeKeyPair(key, 0), STATUS_SUCCESS);
    ByteVector blob = Export(key, BCRYPT_DSA_PRIVATE_BLOB);
    ASSERT_EQ(blob.size(), 456u);
    ByteVector hash(20, 0x3C), signature = Sign(key, hash);
    EXPECT_EQ(signature.size(), 40u);
    EXPECT_EQ(Verify(key, hash, signature), STATUS_SUCCESS);
    EXPECT_EQ(BCryptDestroyKey(key), STATUS_SUCCESS);
    for (ULONG bits : {512u, 1536u, 4096u}) {
        EXPECT_EQ(BCryptGenerateKeyPair(dsa.Handle, &key, bits, 0), STATUS_INVALID_PARAMETER) << bits;
    }
}

TEST(CngDsa, MalformedBlobsAreRefused)
{
    AlgHandle dsa(BCRYPT_DSA_ALGORITHM);
    const DsaSigGenVector& v = DsaSigGenVectors[1];
    ByteVector blob = DsaKeyBlob({v.Domain, v.Y, v.X});
    ByteVector shortBlob(blob.begin(), blob.end() - 1);
    Import(dsa.Handle, BCRYPT_DSA_PRIVATE_BLOB, shortBlob, STATUS_INVALID_PARAMETER);
    // A public type over a private blob, and a declared group far past the blob's end.
    Import(dsa.Handle, BCRYPT_DSA_PUBLIC_BLOB, blob, STATUS_INVALID_PARAMETER);
    ByteVector huge = blob;
    ULONG group = 0xFFFFFFF0;
    std::memcpy(huge.data() + 20, &group, sizeof(group));
    Import(dsa.Handle, BCRYPT_DSA_PRIVATE_BLOB, huge, STATUS_INVALID_PARAMETER);
    // x that does not give y.
    ByteVector other = DsaKeyBlob({v.Domain, v.Y, "1234"});
    Import(dsa.Handle, BCRYPT_DSA_PRIVATE_BLOB, other, STATUS_INVALID_PARAMETER);
}

} // namespace
