// ECDH on the three NIST curves: agreement both ways equal to OpenSSL's derive, NIST's CAVS
// shared-secret vectors, and the peers no secret comes from.
#include "cng_test.h"
#include "openssl_cli.h"
#include "openssl_ec.h"

#include <ntstatus.h>

#include <openssl/obj_mac.h>

#include <cstring>

namespace {

struct EcdhCurve {
    PCWSTR Algorithm;
    const char* Group;
    int Nid;
    ULONG Bits;
    ULONG Length;
    ULONG PublicMagic, PrivateMagic;
};

const EcdhCurve EcdhCurves[] = {
    {BCRYPT_ECDH_P256_ALGORITHM, "P-256", NID_X9_62_prime256v1, 256, 32, BCRYPT_ECDH_PUBLIC_P256_MAGIC,
        BCRYPT_ECDH_PRIVATE_P256_MAGIC},
    {BCRYPT_ECDH_P384_ALGORITHM, "P-384", NID_secp384r1, 384, 48, BCRYPT_ECDH_PUBLIC_P384_MAGIC,
        BCRYPT_ECDH_PRIVATE_P384_MAGIC},
    {BCRYPT_ECDH_P521_ALGORITHM, "P-521", NID_secp521r1, 521, 66, BCRYPT_ECDH_PUBLIC_P521_MAGIC,
        BCRYPT_ECDH_PRIVATE_P521_MAGIC},
};

ByteVector Blob(ULONG Magic, ULONG Length, const ByteVector& X, const ByteVector& Y, const ByteVector& D = {})
{
    BCRYPT_ECCKEY_BLOB header = {Magic, Length};
    ByteVector blob((PUCHAR)&header, (PUCHAR)&header + sizeof(header));
    for (const ByteVector* field : {&X, &Y, &D}) {
        blob.insert(blob.end(), field->begin(), field->end());
    }
    return blob;
}

ByteVector OpensslDerive(EVP_PKEY* Private, EVP_PKEY* Public)
{
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, Private, nullptr);
    ByteVector secret(66);
    size_t size = secret.size();
    EXPECT_EQ(EVP_PKEY_derive_init(context), 1);
    EXPECT_EQ(EVP_PKEY_derive_set_peer(context, Public), 1);
    EXPECT_EQ(EVP_PKEY_derive(context, secret.data(), &size), 1);
    EVP_PKEY_CTX_free(context);
    secret.resize(size);
    return secret;
}

// Raw secrets are compared through "HASH" without parameters, SHA1 of the secret.
ByteVector Sha1(const ByteVector& Data)
{
    AlgHandle sha1(BCRYPT_SHA1_ALGORITHM);
    ByteVector digest(20);
    EXPECT_EQ(BCryptHash(sha1.Handle, nullptr, 0, (PUCHAR)Data.data(), (ULONG)Data.size(), digest.data(), 20),
        STATUS_SUCCESS);
    return digest;
}

struct Secret {
    BCRYPT_SECRET_HANDLE Handle = nullptr;
    ~Secret()
    {
        if (Handle != nullptr) {
            EXPECT_EQ(BCryptDestroySecret(Handle), STATUS_SUCCESS);
        }
    }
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
        ASSERT_EQ(blob.size(), 8 + 3 * c.Length);
        BCRYPT_ECCKEY_BLOB header;
        std::memcpy(&header, blob.data(), sizeof(header));
        EXPECT_EQ(header.dwMagic, c.PrivateMagic);
        EXPECT_EQ(Export(ours.Handle, BCRYPT_ECCPUBLIC_BLOB).size(), 8 + 2 * c.Length);
        ByteVector x(blob.begin() + 8, blob.begin() + 8 + c.Length);
        ByteVector y(blob.begin() + 8 + c.Length, blob.begin() + 8 + 2 * c.Length);
        ByteVector d(blob.begin() + 8 + 2 * c.Length, blob.end());

        OpensslCurve group(c.Nid, c.Length);
        ByteVector theirD = group.RandomScalar();
        auto [theirX, theirY] = group.Times(theirD);
        EVP_PKEY* theirs = OpensslEcKey(c.Group, theirX, theirY, &theirD);
        EVP_PKEY* oursInOpenssl = OpensslEcKey(c.Group, x, y, &d);
        ByteVector z = OpensslDerive(theirs, oursInOpenssl);
        EXPECT_EQ(z, OpensslDerive(oursInOpenssl, theirs));
        ASSERT_EQ(z.size(), c.Length);

        KeyHandle theirPublic, theirPrivate;
        ASSERT_EQ(Import(ecdh.Handle, BCRYPT_ECCPUBLIC_BLOB, Blob(c.PublicMagic, c.Length, theirX, theirY),
                      &theirPublic),
            STATUS_SUCCESS);
        ASSERT_EQ(Import(ecdh.Handle, BCRYPT_ECCPRIVATE_BLOB,
                      Blob(c.PrivateMagic, c.Length, theirX, theirY, theirD), &theirPrivate),
            STATUS_SUCCESS);
        Secret forward, reverse;
        ASSERT_EQ(BCryptSecretAgreement(ours.Handle, theirPublic.Handle, &forward.Handle, 0), STATUS_SUCCESS);
        ASSERT_EQ(BCryptSecretAgreement(theirPrivate.Handle, ours.Handle, &reverse.Handle, 0), STATUS_SUCCESS);
        EXPECT_EQ(forward.HashOf(), Sha1(z));
        EXPECT_EQ(reverse.HashOf(), Sha1(z));
        EVP_PKEY_free(theirs);
        EVP_PKEY_free(oursInOpenssl);
    }
}

struct CdhVector {
    const EcdhCurve* Curve;
    const char *PeerX, *PeerY, *D, *X, *Y, *Z;
};

// NIST CAVS ECC CDH primitive vectors, COUNT = 0 of P-256, P-384 and P-521 (QCAVS, dIUT,
// QIUT, ZIUT).
const CdhVector CdhVectors[] = {
    {&EcdhCurves[0], "700c48f77f56584c5cc632ca65640db91b6bacce3a4df6b42ce7cc838833d287",
        "db71e509e3fd9b060ddb20ba5c51dcc5948d46fbf640dfe0441782cab85fa4ac",
        "7d7dc5f71eb29ddaf80d6214632eeae03d9058af1fb6d22ed80badb62bc1a534",
        "ead218590119e8876b29146ff89ca61770c4edbbf97d38ce385ed281d8a6b230",
        "28af61281fd35e2fa7002523acc85a429cb06ee6648325389f59edfce1405141",
        "46fc62106420ff012e54a434fbdd2d25ccc5852060561e68040dd7778997bd7b"},
    {&EcdhCurves[1],
        "a7c76b970c3b5fe8b05d2838ae04ab47697b9eaf52e764592efda27fe7513272734466b400091adbf2d68c58e0c50066",
        "ac68f19f2e1cb879aed43a9969b91a0839c4c38a49749b661efedf243451915ed0905a32b060992b468c64766fc8437a",
        "3cc3122a68f0d95027ad38c067916ba0eb8c38894d22e1b15618b6818a661774ad463b205da88cf699ab4d43c9cf98a1",
        "9803807f2f6d2fd966cdd0290bd410c0190352fbec7ff6247de1302df86f25d34fe4a97bef60cff548355c015dbb3e5f",
        "ba26ca69ec2f5b5d9dad20cc9da711383a9dbe34ea3fa5a2af75b46502629ad54dd8b7d73a8abb06a3a3be47d650cc99",
        "5f9d29dc5e31a163060356213669c8ce132e22f57c9a04f40ba7fcead493b457e5621e766c40a2e3d4d6a04b25e533f1"},
    {&EcdhCurves[2],
        "00685a48e86c79f0f0875f7bc18d25eb5fc8c0b07e5da4f4370f3a9490340854334b1e1b87fa395464c60626124a4e70d0f785601d37c09870ebf176666877a2046d",
        "01ba52c56fc8776d9e8f5db4f0cc27636d0b741bbe05400697942e80b739884a83bde99e0f6716939e632bc8986fa18dccd443a348b6c3e522497955a4f3c302f676",
        "017eecc07ab4b329068fba65e56a1f8890aa935e57134ae0ffcce802735151f4eac6564f6ee9974c5e6887a1fefee5743ae2241bfeb95d5ce31ddcb6f9edb4d6fc47",
        "00602f9d0cf9e526b29e22381c203c48a886c2b0673033366314f1ffbcba240ba42f4ef38a76174635f91e6b4ed34275eb01c8467d05ca80315bf1a7bbd945f550a5",
        "01b7c85f26f5d4b2d7355cf6b02117659943762b6d1db5ab4f1dbc44ce7b2946eb6c7de342962893fd387d1b73d7a8672d1f236961170b7eb3579953ee5cdc88cd2d",
        "005fc70477c3e63bc3954bd0df3ea0d1f41ee21746ed95fc5e1fdf90930d5e136672d72cc770742d1711c3c3a4c334a0ad9759436a4d3c5bf6e74b9578fac148c831"},
};

TEST(EcdhCurves, NistSharedSecretVectors)
{
    for (const CdhVector& v : CdhVectors) {
        const EcdhCurve& c = *v.Curve;
        SCOPED_TRACE(c.Group);
        AlgHandle ecdh(c.Algorithm);
        KeyHandle peer, own;
        ASSERT_EQ(Import(ecdh.Handle, BCRYPT_ECCPUBLIC_BLOB, Blob(c.PublicMagic, c.Length, FromHex(v.PeerX),
                      FromHex(v.PeerY)), &peer),
            STATUS_SUCCESS);
        ASSERT_EQ(Import(ecdh.Handle, BCRYPT_ECCPRIVATE_BLOB,
                      Blob(c.PrivateMagic, c.Length, FromHex(v.X), FromHex(v.Y), FromHex(v.D)), &own),
            STATUS_SUCCESS);
        Secret secret;
        ASSERT_EQ(BCryptSecretAgreement(own.Handle, peer.Handle, &secret.Handle, 0), STATUS_SUCCESS);
        EXPECT_EQ(secret.HashOf(), Sha1(FromHex(v.Z)));
    }
}

// d = 1 against the point (0, sqrt b) shares that point, whose x-coordinate is all zero; a peer
// of another curve's algorithm, or off its curve, never gives a secret.
TEST(EcdhCurves, PeersWithoutASecretAreRefused)
{
    const char* rootsOfB[] = {"66485c780e2f83d72433bd5d84a06bb6541c2af31dae871728bf856a174f93f4",
        "c306610fb0ae5a159cf45c06069f22a6c5eb3641c602d42dea2c4b4f75550793406d80d2b91ad54f9048bd487af1ade1",
        "012df13601594a883ef2d935e44bb90bf4d6619b74e52af7552f97769011c0719eb439cfab2a88d40fe59a2bed1f43557169a2d0a2ccd2"
        "80c607b92bbf51ffe0b078"};
    for (size_t i = 0; i < 3; ++i) {
        const EcdhCurve& c = EcdhCurves[i];
        SCOPED_TRACE(c.Group);
        AlgHandle ecdh(c.Algorithm), other(EcdhCurves[(i + 1) % 3].Algorithm);
        OpensslCurve group(c.Nid, c.Length);
        ByteVector one(c.Length, 0);
        one.back() = 1;
        KeyHandle own, zeroX, foreign;
        ASSERT_EQ(Import(ecdh.Handle, BCRYPT_ECCPRIVATE_BLOB, Blob(c.PrivateMagic, c.Length, group.Gx, group.Gy, one),
                      &own),
            STATUS_SUCCESS);
        ASSERT_EQ(Import(ecdh.Handle, BCRYPT_ECCPUBLIC_BLOB,
                      Blob(c.PublicMagic, c.Length, ByteVector(c.Length, 0), FromHex(rootsOfB[i])), &zeroX),
            STATUS_SUCCESS);
        Secret none;
        EXPECT_EQ(BCryptSecretAgreement(own.Handle, zeroX.Handle, &none.Handle, 0), STATUS_UNSUCCESSFUL);
        ASSERT_EQ(BCryptGenerateKeyPair(other.Handle, &foreign.Handle, EcdhCurves[(i + 1) % 3].Bits, 0), STATUS_SUCCESS);
        ASSERT_EQ(BCryptFinalizeKeyPair(foreign.Handle, 0), STATUS_SUCCESS);
        EXPECT_EQ(BCryptSecretAgreement(own.Handle, foreign.Handle, &none.Handle, 0), STATUS_INVALID_PARAMETER);
        ByteVector offCurve = group.Gy;
        offCurve.back() ^= 1;
        KeyHandle off;
        EXPECT_EQ(Import(ecdh.Handle, BCRYPT_ECCPUBLIC_BLOB, Blob(c.PublicMagic, c.Length, group.Gx, offCurve), &off,
                      BCRYPT_NO_KEY_VALIDATION),
            STATUS_INVALID_PARAMETER);
        EXPECT_EQ(none.Handle, nullptr);
    }
}

} // namespace
