/*
 * Checks ECDH on P-256 through the CNG calls: key blobs, import checks, agreement, key derivation
 * and the statuses of bad calls. The fixture makes a fresh finalized key pair for a test, and
 * Agree and Derive wrap the two steps from keys to a secret and from a secret to output bytes. For
 * the comparison with OpenSSL, keys travel through files in DER form and the raw secret z comes
 * back. Digest then hashes z, alone or framed, to give the output that Derive must match.
 */
#include "cng_test.h"
#include "openssl_cli.h"

#include <ntstatus.h>

#include <cstring>

namespace {

// DER heads of a P-256 SubjectPublicKeyInfo (before 04 X Y) and of a SEC1 private key
// (before d, then the curve and the public point).
const ByteVector SpkiHead = FromHex("3059301306072a8648ce3d020106082a8648ce3d030107034200");
const ByteVector Sec1Head = FromHex("30770201010420");
const ByteVector Sec1Middle = FromHex("a00a06082a8648ce3d030107a144034200");

// Destroys the secret when the scope ends, also after a failed ASSERT. A null handle means no
// agreement succeeded. It must not be copied, or the same handle would be destroyed twice.
struct SecretHandle {
    BCRYPT_SECRET_HANDLE Handle = nullptr;
    ~SecretHandle()
    {
        if (Handle != nullptr) {
            EXPECT_EQ(BCryptDestroySecret(Handle), STATUS_SUCCESS);
        }
    }
};

// Builds header, X || Y and d in that order. Point is 64 bytes, and D is 32 bytes or empty for a
// public blob, which gives 104 or 72 bytes.
ByteVector EccBlob(ULONG Magic, const ByteVector& Point, const ByteVector& D)
{
    // cbKey is fixed at 32, so this helper serves P-256 only.
    BCRYPT_ECCKEY_BLOB header = {Magic, 32};
    ByteVector blob((PUCHAR)&header, (PUCHAR)&header + sizeof(header));
    blob.insert(blob.end(), Point.begin(), Point.end());
    blob.insert(blob.end(), D.begin(), D.end());
    return blob;
}

// Length has to be the algorithm's own digest size: callers pass 20 for SHA1 and 32 for SHA256.
ByteVector Digest(PCWSTR Algorithm, const ByteVector& Data, ULONG Length)
{
    AlgHandle hash(Algorithm);
    ByteVector digest(Length);
    EXPECT_EQ(BCryptHash(hash.Handle, nullptr, 0, (PUCHAR)Data.data(), (ULONG)Data.size(), digest.data(), Length),
        STATUS_SUCCESS);
    return digest;
}

class EcdhTest : public ::testing::Test {
protected:
    // A key pair has to be finalized before it is used. GoogleTest skips the test body when an
    // ASSERT fails here, so the tests can count on a working Ours.
    void SetUp() override
    {
        ASSERT_EQ(BCryptGenerateKeyPair(Ecdh.Handle, &Ours.Handle, 256, 0), STATUS_SUCCESS);
        ASSERT_EQ(BCryptFinalizeKeyPair(Ours.Handle, 0), STATUS_SUCCESS);
    }

    // Writes straight into the holder, so pass one that is still empty: a handle already in it
    // would be overwritten and lost.
    NTSTATUS Agree(BCRYPT_KEY_HANDLE Private, BCRYPT_KEY_HANDLE Public, SecretHandle* Secret, ULONG Flags = 0)
    {
        return BCryptSecretAgreement(Private, Public, &Secret->Handle, Flags);
    }

    // Capacity may exceed the digest. The result is cut to the size the call reports, so with 64
    // bytes offered SHA1 gives 20, and with 16 offered SHA256 gives 16.
    ByteVector Derive(BCRYPT_SECRET_HANDLE Secret, BCryptBufferDesc* Parameters, ULONG Capacity = 64)
    {
        ByteVector output(Capacity);
        ULONG size = 0;
        EXPECT_EQ(BCryptDeriveKey(Secret, BCRYPT_KDF_HASH, Parameters, output.data(), Capacity, &size, 0),
            STATUS_SUCCESS);
        output.resize(size);
        return output;
    }

    // Declared before Ours, because members are destroyed in reverse order and the key should go
    // before its algorithm.
    AlgHandle Ecdh{BCRYPT_ECDH_P256_ALGORITHM};
    KeyHandle Ours;
};

TEST_F(EcdhTest, KeysAndBlobs)
{
    BCRYPT_KEY_HANDLE key;
    // The algorithm name fixes the curve, so a length of 384 is refused although P-384 exists. No
    // key comes out, and the plain handle needs no release.
    EXPECT_EQ(BCryptGenerateKeyPair(Ecdh.Handle, &key, 384, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(DwordProperty(Ours.Handle, BCRYPT_KEY_LENGTH), 256u);
    ByteVector publicBlob = Export(Ours.Handle, BCRYPT_ECCPUBLIC_BLOB);
    ByteVector privateBlob = Export(Ours.Handle, BCRYPT_ECCPRIVATE_BLOB);
    // 8 header bytes and two or three 32-byte numbers: 72 bytes for the public blob, 104 for the
    // private one.
    ASSERT_EQ(publicBlob.size(), 8u + 64);
    ASSERT_EQ(privateBlob.size(), 8u + 96);
    BCRYPT_ECCKEY_BLOB header;
    std::memcpy(&header, privateBlob.data(), sizeof(header));
    EXPECT_EQ(header.dwMagic, (ULONG)BCRYPT_ECDH_PRIVATE_P256_MAGIC);
    EXPECT_EQ(header.cbKey, 32u);
    std::memcpy(&header, publicBlob.data(), sizeof(header));
    EXPECT_EQ(header.dwMagic, (ULONG)BCRYPT_ECDH_PUBLIC_P256_MAGIC);
    // Both blobs carry the same X || Y right after the header, so the 64 public bytes must
    // reappear in the private blob.
    EXPECT_TRUE(std::equal(publicBlob.begin() + 8, publicBlob.end(), privateBlob.begin() + 8));
    for (bool isPublic : {true, false}) {
        PCWSTR type = isPublic ? BCRYPT_ECCPUBLIC_BLOB : BCRYPT_ECCPRIVATE_BLOB;
        KeyHandle copy;
        ByteVector blob = isPublic ? publicBlob : privateBlob;
        ASSERT_EQ(Import(Ecdh.Handle, type, blob, &copy), STATUS_SUCCESS);
        EXPECT_EQ(Export(copy.Handle, type), blob);
        ULONG size;
        // A null output only asks for the size, yet a key without d is refused even that.
        EXPECT_EQ(BCryptExportKey(copy.Handle, nullptr, BCRYPT_ECCPRIVATE_BLOB, nullptr, 0, &size, 0),
            isPublic ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS);
    }
}

TEST_F(EcdhTest, ImportChecksBlobs)
{
    ByteVector privateBlob = Export(Ours.Handle, BCRYPT_ECCPRIVATE_BLOB);
    ByteVector offCurve = Export(Ours.Handle, BCRYPT_ECCPUBLIC_BLOB);
    // The edits below call back() and index into the blobs, which is undefined on an empty vector.
    ASSERT_FALSE(privateBlob.empty() || offCurve.empty());
    offCurve.back() ^= 1;
    // A d with its lowest bit changed no longer belongs to the public point next to it.
    ByteVector otherD = privateBlob;
    otherD.back() ^= 1;
    ByteVector wrongLength = privateBlob;
    // Byte 4 is the low byte of the little-endian cbKey after the 4-byte magic. The header now
    // claims 48-byte numbers while the blob still has 104 bytes.
    wrongLength[4] = 48;
    // The rows cover a private magic under the public type, a blob one byte short, a false length,
    // a point off the curve, a mismatched d and a foreign blob type. BCRYPT_NO_KEY_VALIDATION lets
    // the mismatched d in but not the point off the curve.
    const struct {
        PCWSTR Type;
        ByteVector Blob;
        ULONG Flags;
        NTSTATUS Expected;
    } cases[] = {
        {BCRYPT_ECCPUBLIC_BLOB, privateBlob, 0, STATUS_INVALID_PARAMETER},
        {BCRYPT_ECCPRIVATE_BLOB, ByteVector(privateBlob.begin(), privateBlob.end() - 1), 0, STATUS_INVALID_PARAMETER},
        {BCRYPT_ECCPRIVATE_BLOB, wrongLength, 0, STATUS_INVALID_PARAMETER},
        {BCRYPT_ECCPUBLIC_BLOB, offCurve, BCRYPT_NO_KEY_VALIDATION, STATUS_INVALID_PARAMETER},
        {BCRYPT_ECCPRIVATE_BLOB, otherD, 0, STATUS_INVALID_PARAMETER},
        {BCRYPT_ECCPRIVATE_BLOB, otherD, BCRYPT_NO_KEY_VALIDATION, STATUS_SUCCESS},
        {BCRYPT_RSAPUBLIC_BLOB, privateBlob, 0, STATUS_NOT_SUPPORTED},
    };
    for (const auto& c : cases) {
        KeyHandle key;
        // The pointer difference prints the index of the failing row.
        EXPECT_EQ(Import(Ecdh.Handle, c.Type, c.Blob, &key, c.Flags), c.Expected) << (&c - cases);
    }
}

TEST_F(EcdhTest, AgreementMatchesOpensslAndHashKdf)
{
    OpensslCli cli;
    ASSERT_TRUE(cli.Run("genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out theirs.pem"));
    ASSERT_TRUE(cli.Run("ec -in theirs.pem -outform DER -out theirs.der"));
    ASSERT_TRUE(cli.Run("pkey -in theirs.pem -pubout -outform DER -out theirs.pub"));
    ByteVector sec1 = cli.Read("theirs.der");
    ByteVector spki = cli.Read("theirs.pub");
    // 7 bytes of head, 32 of d, 17 of curve and tags and 65 of point make 121. The fixed offsets
    // below depend on this layout.
    ASSERT_EQ(sec1.size(), 121u);
    // 26 bytes of head and the 65-byte point make 91.
    ASSERT_EQ(spki.size(), 91u);
    ByteVector theirPoint(spki.end() - 64, spki.end());
    ByteVector theirD(sec1.begin() + 7, sec1.begin() + 39);
    KeyHandle theirPublic, theirPrivate;
    ASSERT_EQ(Import(Ecdh.Handle, BCRYPT_ECCPUBLIC_BLOB, EccBlob(BCRYPT_ECDH_PUBLIC_P256_MAGIC, theirPoint, {}),
                  &theirPublic),
        STATUS_SUCCESS);
    ASSERT_EQ(Import(Ecdh.Handle, BCRYPT_ECCPRIVATE_BLOB,
                  EccBlob(BCRYPT_ECDH_PRIVATE_P256_MAGIC, theirPoint, theirD), &theirPrivate),
        STATUS_SUCCESS);

    // Our public key to OpenSSL, which agrees the raw secret.
    ByteVector ours = Export(Ours.Handle, BCRYPT_ECCPUBLIC_BLOB);
    ByteVector ourSpki = SpkiHead;
    // 04 marks an uncompressed point, which the CNG blob leaves out. With it the file again has 26
    // + 1 + 64 = 91 bytes.
    ourSpki.push_back(0x04);
    ourSpki.insert(ourSpki.end(), ours.begin() + 8, ours.end());
    cli.Write("ours.pub", ourSpki);
    ASSERT_TRUE(cli.Run("pkeyutl -derive -inkey theirs.pem -peerkey ours.pub -peerform DER -out z"));
    ByteVector z = cli.Read("z");
    ASSERT_EQ(z.size(), 32u);

    SecretHandle secret, reverse;
    ASSERT_EQ(Agree(Ours.Handle, theirPublic.Handle, &secret), STATUS_SUCCESS);
    ASSERT_EQ(Agree(theirPrivate.Handle, Ours.Handle, &reverse), STATUS_SUCCESS);

    // No parameters: SHA1 of the big-endian secret.
    EXPECT_EQ(Derive(secret.Handle, nullptr), Digest(BCRYPT_SHA1_ALGORITHM, z, 20));
    // "TRUNCATE" gives it whole and little-endian: no output asks its size, a shorter one takes
    // nothing.
    ByteVector littleEndian(z.rbegin(), z.rend());
    for (SecretHandle* agreed : {&secret, &reverse}) {
        // One byte larger than the secret and filled with a marker, so the comparison after the
        // refused 31-byte call shows that not even a part was written.
        ByteVector raw(33, 0xEE);
        ULONG size = 0;
        EXPECT_EQ(BCryptDeriveKey(agreed->Handle, BCRYPT_KDF_RAW_SECRET, nullptr, nullptr, 0, &size, 0), STATUS_SUCCESS);
        EXPECT_EQ(size, 32u);
        EXPECT_EQ(BCryptDeriveKey(agreed->Handle, BCRYPT_KDF_RAW_SECRET, nullptr, raw.data(), 31, &size, 0),
            STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(raw, ByteVector(33, 0xEE));
        ASSERT_EQ(BCryptDeriveKey(agreed->Handle, BCRYPT_KDF_RAW_SECRET, nullptr, raw.data(), 33, &size, 0),
            STATUS_SUCCESS);
        EXPECT_EQ(size, 32u);
        EXPECT_EQ(ByteVector(raw.begin(), raw.begin() + 32), littleEndian);
    }
    std::string prepend = "front", append = "back";
    // The text sizes leave out the terminator, or it would be hashed too, while sizeof counts the
    // one of the hash name. What is hashed follows from the buffer types: prepend, secret, append.
    BCryptBuffer buffers[] = {
        {(ULONG)prepend.size(), KDF_SECRET_PREPEND, prepend.data()},
        {sizeof(BCRYPT_SHA256_ALGORITHM), KDF_HASH_ALGORITHM, (PVOID)BCRYPT_SHA256_ALGORITHM},
        {(ULONG)append.size(), KDF_SECRET_APPEND, append.data()},
    };
    BCryptBufferDesc parameters = {BCRYPTBUFFER_VERSION, 3, buffers};
    // The expected input is 5 + 32 + 4 = 41 bytes, with z big-endian, unlike the raw output above.
    ByteVector framed(prepend.begin(), prepend.end());
    framed.insert(framed.end(), z.begin(), z.end());
    framed.insert(framed.end(), append.begin(), append.end());
    ByteVector expected = Digest(BCRYPT_SHA256_ALGORITHM, framed, 32);
    EXPECT_EQ(Derive(secret.Handle, &parameters), expected);
    EXPECT_EQ(Derive(reverse.Handle, &parameters), expected);
    // The hash KDF fills a short buffer with the first bytes of the digest, where the raw secret
    // is refused.
    EXPECT_EQ(Derive(secret.Handle, &parameters, 16), ByteVector(expected.begin(), expected.begin() + 16));
    ULONG size = 0;
    // The size asked for without output follows the hash named in the parameters: 32 for SHA256.
    EXPECT_EQ(BCryptDeriveKey(secret.Handle, BCRYPT_KDF_HASH, &parameters, nullptr, 0, &size, 0), STATUS_SUCCESS);
    EXPECT_EQ(size, 32u);
}

TEST_F(EcdhTest, AgreementAndDerivationStatuses)
{
    // Our own public half imported again: a valid peer for Ours, and a key without d for the
    // refusals.
    KeyHandle publicOnly;
    ASSERT_EQ(Import(Ecdh.Handle, BCRYPT_ECCPUBLIC_BLOB, Export(Ours.Handle, BCRYPT_ECCPUBLIC_BLOB), &publicOnly),
        STATUS_SUCCESS);
    SecretHandle none;
    EXPECT_EQ(Agree(Ours.Handle, publicOnly.Handle, &none, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Agree(publicOnly.Handle, Ours.Handle, &none), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptSecretAgreement(Ours.Handle, publicOnly.Handle, nullptr, 0), STATUS_INVALID_PARAMETER);
    // An algorithm handle is not a key at all, hence the handle status. The RSA key below is a key
    // of the wrong kind and gets a different status on either side.
    EXPECT_EQ(Agree(Ours.Handle, Ecdh.Handle, &none), STATUS_INVALID_HANDLE);
    AlgHandle rsa(BCRYPT_RSA_ALGORITHM);
    KeyHandle rsaKey;
    ASSERT_EQ(BCryptGenerateKeyPair(rsa.Handle, &rsaKey.Handle, 512, 0), STATUS_SUCCESS);
    ASSERT_EQ(BCryptFinalizeKeyPair(rsaKey.Handle, 0), STATUS_SUCCESS);
    EXPECT_EQ(Agree(Ours.Handle, rsaKey.Handle, &none), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Agree(rsaKey.Handle, Ours.Handle, &none), STATUS_NOT_SUPPORTED);
    // One holder serves all the refused calls, so this shows that none of them stored a handle.
    EXPECT_EQ(none.Handle, nullptr);

    SecretHandle secret;
    // Agreeing with one's own public key is allowed, and gives the secret for the table below.
    ASSERT_EQ(Agree(Ours.Handle, publicOnly.Handle, &secret), STATUS_SUCCESS);
    UCHAR output[32];
    ULONG size;
    // sizeof counts the terminator, 10 bytes in all. The name is well formed but stands for no
    // known hash.
    BCryptBuffer unknownHash = {sizeof(u"SHA3"), KDF_HASH_ALGORITHM, (PVOID)u"SHA3"};
    BCryptBufferDesc unknown = {BCRYPTBUFFER_VERSION, 1, &unknownHash};
    // Unknown KDF or hash names give STATUS_NOT_SUPPORTED. Known KDFs called without the
    // parameters they need, a bad flag or a null name give STATUS_INVALID_PARAMETER. The raw
    // secret succeeds because output has exactly its 32 bytes.
    const struct {
        BCRYPT_HANDLE Secret;
        PCWSTR Kdf;
        BCryptBufferDesc* Parameters;
        ULONG Flags;
        NTSTATUS Expected;
    } cases[] = {
        {Ours.Handle, BCRYPT_KDF_HASH, nullptr, 0, STATUS_INVALID_HANDLE},
        {secret.Handle, u"FOO", nullptr, 0, STATUS_NOT_SUPPORTED},
        {secret.Handle, BCRYPT_KDF_HMAC, nullptr, 0, STATUS_INVALID_PARAMETER},
        {secret.Handle, BCRYPT_KDF_TLS_PRF, nullptr, 0, STATUS_INVALID_PARAMETER},
        {secret.Handle, BCRYPT_KDF_RAW_SECRET, nullptr, 0, STATUS_SUCCESS},
        {secret.Handle, BCRYPT_KDF_HASH, &unknown, 0, STATUS_NOT_SUPPORTED},
        {secret.Handle, BCRYPT_KDF_HASH, nullptr, 2, STATUS_INVALID_PARAMETER},
        {secret.Handle, nullptr, nullptr, 0, STATUS_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BCryptDeriveKey(c.Secret, c.Kdf, c.Parameters, output, sizeof(output), &size, c.Flags), c.Expected)
            << (&c - cases);
    }
    EXPECT_EQ(BCryptDestroySecret(nullptr), STATUS_INVALID_HANDLE);
    // A key handle is refused by its kind and left alone, so the fixture can still release Ours.
    EXPECT_EQ(BCryptDestroySecret(Ours.Handle), STATUS_INVALID_HANDLE);
}

} // namespace
