// ECDH on the three NIST curves: agreement both ways equal to OpenSSL's derive, NIST's CAVS
// shared-secret vectors, and the peers no secret comes from.
#include "cng_test.h"
#include "ecc_cdh_vectors.h"
#include "openssl_cli.h"
#include "openssl_ec.h"

#include <ntstatus.h>

#include <openssl/obj_mac.h>

#include <cstring>

namespace {

// One curve with its CNG and OpenSSL names. Length is the byte size of a coordinate or scalar,
// Bits rounded up to whole bytes: 521 bits need 66 bytes, since 65 hold 520.
struct EcdhCurve {
    PCWSTR Algorithm;
    const char* Group;
    int Nid;
    ULONG Bits;
    ULONG Length;
    ULONG PublicMagic, PrivateMagic;
};

// The order of the rows is relied on: CdhVector::Row indexes this table, and the last test pairs
// row i with rootsOfB[i] and takes the following row as the foreign curve.
const EcdhCurve EcdhCurves[] = {
    {BCRYPT_ECDH_P256_ALGORITHM, "P-256", NID_X9_62_prime256v1, 256, 32, BCRYPT_ECDH_PUBLIC_P256_MAGIC,
        BCRYPT_ECDH_PRIVATE_P256_MAGIC},
    {BCRYPT_ECDH_P384_ALGORITHM, "P-384", NID_secp384r1, 384, 48, BCRYPT_ECDH_PUBLIC_P384_MAGIC,
        BCRYPT_ECDH_PRIVATE_P384_MAGIC},
    {BCRYPT_ECDH_P521_ALGORITHM, "P-521", NID_secp521r1, 521, 66, BCRYPT_ECDH_PUBLIC_P521_MAGIC,
        BCRYPT_ECDH_PRIVATE_P521_MAGIC},
};

// Raw secrets are compared through "HASH" without parameters, SHA1 of the secret.
ByteVector Sha1(const ByteVector& Data)
{
    AlgHandle sha1(BCRYPT_SHA1_ALGORITHM);
    ByteVector digest(20);
    EXPECT_EQ(BCryptHash(sha1.Handle, nullptr, 0, (PUCHAR)Data.data(), (ULONG)Data.size(), digest.data(), 20),
        STATUS_SUCCESS);
    return digest;
}

// Owns the handle, so a test left early by a failed ASSERT still destroys its secret. A refused
// agreement leaves null and nothing to destroy. Do not copy it: both copies would destroy the same
// handle.
struct Secret {
    BCRYPT_SECRET_HANDLE Handle = nullptr;
    ~Secret()
    {
        if (Handle != nullptr) {
            EXPECT_EQ(BCryptDestroySecret(Handle), STATUS_SUCCESS);
        }
    }
    // Without parameters this KDF hashes with SHA1, so 20 bytes take the whole digest and the
    // result compares directly with Sha1 of the expected secret.
    ByteVector HashOf() const
    {
        ByteVector digest(20);
        ULONG size = 0;
        EXPECT_EQ(BCryptDeriveKey(Handle, BCRYPT_KDF_HASH, nullptr, digest.data(), 20, &size, 0), STATUS_SUCCESS);
        return digest;
    }
};

TEST(EcdhCurves, AgreementBothWaysEqualsOpensslDerive)
{
    for (const EcdhCurve& c : EcdhCurves) {
        SCOPED_TRACE(c.Group);
        AlgHandle ecdh(c.Algorithm);
        KeyHandle ours;
        ASSERT_EQ(BCryptGenerateKeyPair(ecdh.Handle, &ours.Handle, c.Bits, 0), STATUS_SUCCESS);
        ASSERT_EQ(BCryptFinalizeKeyPair(ours.Handle, 0), STATUS_SUCCESS);
        EXPECT_EQ(DwordProperty(ours.Handle, BCRYPT_KEY_LENGTH), c.Bits);
        ByteVector blob = Export(ours.Handle, BCRYPT_ECCPRIVATE_BLOB);
        // The blob is an 8-byte header, then X, Y and d of Length bytes apiece: 8 + 3 * 66 = 206
        // for P-521. The public blob stops before d.
        ASSERT_EQ(blob.size(), 8 + 3 * c.Length);
        BCRYPT_ECCKEY_BLOB header;
        std::memcpy(&header, blob.data(), sizeof(header));
        EXPECT_EQ(header.dwMagic, c.PrivateMagic);
        EXPECT_EQ(Export(ours.Handle, BCRYPT_ECCPUBLIC_BLOB).size(), 8 + 2 * c.Length);
        // For P-256 the slices are x at 8 to 39, y at 40 to 71 and d at 72 to 103.
        ByteVector x(blob.begin() + 8, blob.begin() + 8 + c.Length);
        ByteVector y(blob.begin() + 8 + c.Length, blob.begin() + 8 + 2 * c.Length);
        ByteVector d(blob.begin() + 8 + 2 * c.Length, blob.end());

        OpensslCurve group(c.Nid, c.Length);
        // The peer is made outside CNG, and our exported key is handed to OpenSSL, so the expected
        // secret owes nothing to the agreement under test.
        ByteVector theirD = group.RandomScalar();
        auto [theirX, theirY] = group.Times(theirD);
        EVP_PKEY* theirs = OpensslEcKey(c.Group, theirX, theirY, &theirD);
        EVP_PKEY* oursInOpenssl = OpensslEcKey(c.Group, x, y, &d);
        ByteVector z = OpensslDerive(theirs, oursInOpenssl);
        // The two directions multiply different scalars with different points. They meet only if
        // the exported d belongs to the exported x and y, so this also checks our blob.
        EXPECT_EQ(z, OpensslDerive(oursInOpenssl, theirs));
        // The secret keeps the full field width, leading zeros included. A trimmed one would hash
        // to another digest.
        ASSERT_EQ(z.size(), c.Length);

        KeyHandle theirPublic, theirPrivate;
        ASSERT_EQ(Import(ecdh.Handle, BCRYPT_ECCPUBLIC_BLOB, EccKeyBlob(c.PublicMagic, c.Length, theirX, theirY),
                      &theirPublic),
            STATUS_SUCCESS);
        ASSERT_EQ(Import(ecdh.Handle, BCRYPT_ECCPRIVATE_BLOB,
                      EccKeyBlob(c.PrivateMagic, c.Length, theirX, theirY, theirD), &theirPrivate),
            STATUS_SUCCESS);
        Secret forward, reverse;
        ASSERT_EQ(BCryptSecretAgreement(ours.Handle, theirPublic.Handle, &forward.Handle, 0), STATUS_SUCCESS);
        // The peer here is our full key pair, not a public import: a handle that holds a private
        // key also serves as the public side.
        ASSERT_EQ(BCryptSecretAgreement(theirPrivate.Handle, ours.Handle, &reverse.Handle, 0), STATUS_SUCCESS);
        EXPECT_EQ(forward.HashOf(), Sha1(z));
        EXPECT_EQ(reverse.HashOf(), Sha1(z));
        EVP_PKEY_free(theirs);
        EVP_PKEY_free(oursInOpenssl);
    }
}

TEST(EcdhCurves, NistSharedSecretVectors)
{
    for (const CdhVector& v : CdhVectors) {
        // Row must be 0 to 2, the index of the vector's curve in EcdhCurves.
        const EcdhCurve& c = EcdhCurves[v.Row];
        SCOPED_TRACE(c.Group);
        AlgHandle ecdh(c.Algorithm);
        KeyHandle peer, own;
        ASSERT_EQ(Import(ecdh.Handle, BCRYPT_ECCPUBLIC_BLOB, EccKeyBlob(c.PublicMagic, c.Length, FromHex(v.PeerX),
                      FromHex(v.PeerY)), &peer),
            STATUS_SUCCESS);
        // A private blob carries its public point too, so X and Y of the vector go in with D.
        ASSERT_EQ(Import(ecdh.Handle, BCRYPT_ECCPRIVATE_BLOB,
                      EccKeyBlob(c.PrivateMagic, c.Length, FromHex(v.X), FromHex(v.Y), FromHex(v.D)), &own),
            STATUS_SUCCESS);
        Secret secret;
        ASSERT_EQ(BCryptSecretAgreement(own.Handle, peer.Handle, &secret.Handle, 0), STATUS_SUCCESS);
        EXPECT_EQ(secret.HashOf(), Sha1(FromHex(v.Z)));
    }
}

// d = 1 against the point (0, sqrt b) shares that point, whose x-coordinate of zeros is a
// secret like any other; a peer of another curve's algorithm, or off its curve, never gives one.
TEST(EcdhCurves, PeersWithoutASecretAreRefused)
{
    // With x = 0 the equation y^2 = x^3 - 3x + b shrinks to y^2 = b, so a square root of b
    // completes a point on the curve. The strings are of full width, 64, 96 and 132 digits, in the
    // order of EcdhCurves.
    const char* rootsOfB[] = {"66485c780e2f83d72433bd5d84a06bb6541c2af31dae871728bf856a174f93f4",
        "c306610fb0ae5a159cf45c06069f22a6c5eb3641c602d42dea2c4b4f75550793406d80d2b91ad54f9048bd487af1ade1",
        "012df13601594a883ef2d935e44bb90bf4d6619b74e52af7552f97769011c0719eb439cfab2a88d40fe59a2bed1f43557169a2d0a2ccd2"
        "80c607b92bbf51ffe0b078"};
    for (size_t i = 0; i < 3; ++i) {
        const EcdhCurve& c = EcdhCurves[i];
        SCOPED_TRACE(c.Group);
        // The foreign curve is the next row, wrapping round: P-384 for P-256, and P-256 for P-521.
        AlgHandle ecdh(c.Algorithm), other(EcdhCurves[(i + 1) % 3].Algorithm);
        OpensslCurve group(c.Nid, c.Length);
        // Scalars are big-endian, so the number 1 sets the last byte.
        ByteVector one(c.Length, 0);
        one.back() = 1;
        KeyHandle own, zeroX, foreign;
        // With d = 1 the public key is the base point itself, which makes G and one a matching
        // pair for the import.
        ASSERT_EQ(Import(ecdh.Handle, BCRYPT_ECCPRIVATE_BLOB, EccKeyBlob(c.PrivateMagic, c.Length, group.Gx, group.Gy, one),
                      &own),
            STATUS_SUCCESS);
        ASSERT_EQ(Import(ecdh.Handle, BCRYPT_ECCPUBLIC_BLOB,
                      EccKeyBlob(c.PublicMagic, c.Length, ByteVector(c.Length, 0), FromHex(rootsOfB[i])), &zeroX),
            STATUS_SUCCESS);
        Secret zero, none;
        ASSERT_EQ(BCryptSecretAgreement(own.Handle, zeroX.Handle, &zero.Handle, 0), STATUS_SUCCESS);
        // The digest covers Length zero bytes. Treating a zero x as a failure, or trimming it,
        // would break this.
        EXPECT_EQ(zero.HashOf(), Sha1(ByteVector(c.Length, 0)));
        ASSERT_EQ(BCryptGenerateKeyPair(other.Handle, &foreign.Handle, EcdhCurves[(i + 1) % 3].Bits, 0), STATUS_SUCCESS);
        ASSERT_EQ(BCryptFinalizeKeyPair(foreign.Handle, 0), STATUS_SUCCESS);
        EXPECT_EQ(BCryptSecretAgreement(own.Handle, foreign.Handle, &none.Handle, 0), STATUS_INVALID_PARAMETER);
        ByteVector offCurve = group.Gy;
        // Changing the lowest bit of y moves the base point off the curve. The import refuses it
        // even with BCRYPT_NO_KEY_VALIDATION, so that flag does not lift the curve check.
        offCurve.back() ^= 1;
        KeyHandle off;
        EXPECT_EQ(Import(ecdh.Handle, BCRYPT_ECCPUBLIC_BLOB, EccKeyBlob(c.PublicMagic, c.Length, group.Gx, offCurve), &off,
                      BCRYPT_NO_KEY_VALIDATION),
            STATUS_INVALID_PARAMETER);
        // The refused agreement wrote no handle, so the destructor of none has nothing to destroy.
        EXPECT_EQ(none.Handle, nullptr);
    }
}

} // namespace
