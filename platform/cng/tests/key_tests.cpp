// The key code every asymmetric family shares: "PUBLICBLOB" and "PRIVATEBLOB", read as the RSA,
// ECC or DSA blob type the blob's magic names.
#include "cng_test.h"
#include "dsa_blobs.h"

#include <ntstatus.h>

#include <string_view>

namespace {

// A key pair of the algorithm, on the named curve when one is given.
void MakePair(BCRYPT_ALG_HANDLE Algorithm, ULONG Bits, KeyHandle* Key)
{
    ASSERT_EQ(BCryptGenerateKeyPair(Algorithm, &Key->Handle, Bits, 0), STATUS_SUCCESS);
    ASSERT_EQ(BCryptFinalizeKeyPair(Key->Handle, 0), STATUS_SUCCESS);
}

TEST(CngKeys, GenericBlobTypesAreReadByTheirMagic)
{
    AlgHandle rsa(BCRYPT_RSA_ALGORITHM), ecdsa(BCRYPT_ECDSA_P256_ALGORITHM), ecdh(BCRYPT_ECDH_P521_ALGORITHM),
        named(BCRYPT_ECDSA_ALGORITHM), dsa(BCRYPT_DSA_ALGORITHM);
    std::u16string_view curve = u"nistP384";
    ASSERT_EQ(BCryptSetProperty(named.Handle, BCRYPT_ECC_CURVE_NAME, (PUCHAR)curve.data(),
                  (ULONG)(curve.size() + 1) * sizeof(WCHAR), 0),
        STATUS_SUCCESS);
    KeyHandle rsaKey, ecdsaKey, ecdhKey, namedKey, dsaKey;
    MakePair(rsa.Handle, 512, &rsaKey);
    MakePair(ecdsa.Handle, 256, &ecdsaKey);
    MakePair(ecdh.Handle, 521, &ecdhKey);
    MakePair(named.Handle, 0, &namedKey);
    MakePair(dsa.Handle, 1024, &dsaKey);
    const struct {
        const char* Name;
        BCRYPT_ALG_HANDLE Algorithm;
        BCRYPT_KEY_HANDLE Key;
        PCWSTR Type;
        bool Private;
    } cases[] = {
        {"RSA public", rsa.Handle, rsaKey.Handle, BCRYPT_RSAPUBLIC_BLOB, false},
        {"RSA private", rsa.Handle, rsaKey.Handle, BCRYPT_RSAPRIVATE_BLOB, true},
        {"RSA full private", rsa.Handle, rsaKey.Handle, BCRYPT_RSAFULLPRIVATE_BLOB, true},
        {"ECDSA_P256 public", ecdsa.Handle, ecdsaKey.Handle, BCRYPT_ECCPUBLIC_BLOB, false},
        {"ECDSA_P256 private", ecdsa.Handle, ecdsaKey.Handle, BCRYPT_ECCPRIVATE_BLOB, true},
        {"ECDH_P521 public", ecdh.Handle, ecdhKey.Handle, BCRYPT_ECCPUBLIC_BLOB, false},
        {"ECDH_P521 private", ecdh.Handle, ecdhKey.Handle, BCRYPT_ECCPRIVATE_BLOB, true},
        {"ECDSA nistP384 public", named.Handle, namedKey.Handle, BCRYPT_ECCPUBLIC_BLOB, false},
        {"ECDSA nistP384 private", named.Handle, namedKey.Handle, BCRYPT_ECCPRIVATE_BLOB, true},
        {"DSA public", dsa.Handle, dsaKey.Handle, BCRYPT_DSA_PUBLIC_BLOB, false},
        {"DSA private", dsa.Handle, dsaKey.Handle, BCRYPT_DSA_PRIVATE_BLOB, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        std::vector<UCHAR> blob = Export(c.Key, c.Type);
        KeyHandle imported;
        PCWSTR generic = c.Private ? BCRYPT_PRIVATE_KEY_BLOB : BCRYPT_PUBLIC_KEY_BLOB;
        ASSERT_EQ(Import(c.Algorithm, generic, blob, &imported), STATUS_SUCCESS);
        EXPECT_EQ(Export(imported.Handle, c.Type), blob);
        // A blob of the other side is not one of the generic type.
        KeyHandle refused;
        PCWSTR other = c.Private ? BCRYPT_PUBLIC_KEY_BLOB : BCRYPT_PRIVATE_KEY_BLOB;
        EXPECT_EQ(Import(c.Algorithm, other, blob, &refused), STATUS_INVALID_PARAMETER);
    }

    // The version 2 DSA blob of a 2048-bit key.
    for (const DsaSigVerVector& v : DsaSigVerVectors) {
        if (v.Domain->L != 2048 || !v.Valid) {
            continue;
        }
        std::vector<UCHAR> blob = DsaKeyBlob({v.Domain, v.Y, ""});
        KeyHandle imported;
        ASSERT_EQ(Import(dsa.Handle, BCRYPT_PUBLIC_KEY_BLOB, blob, &imported), STATUS_SUCCESS);
        EXPECT_EQ(Export(imported.Handle, BCRYPT_DSA_PUBLIC_BLOB), blob);
        break;
    }

    // A magic no generic type names, and a blob too short to hold one.
    std::vector<UCHAR> unknown = Export(rsaKey.Handle, BCRYPT_RSAPUBLIC_BLOB);
    unknown[3] ^= 0x40;
    for (std::vector<UCHAR> blob : {unknown, std::vector<UCHAR>(unknown.begin(), unknown.begin() + 3)}) {
        KeyHandle refused;
        EXPECT_EQ(Import(rsa.Handle, BCRYPT_PUBLIC_KEY_BLOB, blob, &refused), STATUS_INVALID_PARAMETER);
    }
}

} // namespace
