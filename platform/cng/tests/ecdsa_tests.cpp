/*
 * Checks ECDSA keys, blobs and signatures on three NIST curves against OpenSSL, and the named
 * Curve25519 parameters of an ECDH key. CNG uses fixed-width numbers where OpenSSL wants DER, so
 * most helpers translate: WritePublicKey and WriteSignature write a text description that
 * asn1parse turns into DER, and Padded brings the integers of an OpenSSL signature back to full
 * width. The signature test generates a key on either side, exchanges the public halves once for a
 * curve, then signs and verifies hashes of several lengths in both directions.
 */
#include "cng_test.h"
#include "openssl_cli.h"

#include <ntstatus.h>

#include <cstring>

namespace {

// Coordinate is the byte width of X, Y and d, and of r and s in a signature: 66 for 521 bits.
struct Curve {
    PCWSTR Algorithm;
    ULONG Bits;
    ULONG Coordinate;
    ULONG PublicMagic, PrivateMagic;
    const char* OpensslName;
};

const Curve Curves[] = {
    {BCRYPT_ECDSA_P256_ALGORITHM, 256, 32, BCRYPT_ECDSA_PUBLIC_P256_MAGIC, BCRYPT_ECDSA_PRIVATE_P256_MAGIC, "prime256v1"},
    {BCRYPT_ECDSA_P384_ALGORITHM, 384, 48, BCRYPT_ECDSA_PUBLIC_P384_MAGIC, BCRYPT_ECDSA_PRIVATE_P384_MAGIC, "secp384r1"},
    {BCRYPT_ECDSA_P521_ALGORITHM, 521, 66, BCRYPT_ECDSA_PUBLIC_P521_MAGIC, BCRYPT_ECDSA_PRIVATE_P521_MAGIC, "secp521r1"},
};

// Copies the header out instead of casting the byte pointer. Blob must have at least its 8 bytes,
// which callers assure by checking the size first.
BCRYPT_ECCKEY_BLOB Header(const ByteVector& Blob)
{
    BCRYPT_ECCKEY_BLOB header;
    std::memcpy(&header, Blob.data(), sizeof(header));
    return header;
}

std::string HexOf(const ByteVector& Bytes)
{
    return Hex(Bytes.data(), Bytes.size());
}

// DER files made by OpenSSL's ASN.1 generator: the public key of a blob, a signature r || s.
void WritePublicKey(const OpensslCli& Cli, const Curve& C, const ByteVector& PublicBlob, const std::string& Name)
{
    // Drops the 8-byte header. The 04 written before the hex digits marks an uncompressed point X
    // || Y.
    ByteVector point(PublicBlob.begin() + 8, PublicBlob.end());
    Cli.WriteText(Name + ".cnf", "asn1=SEQUENCE:spki\n[spki]\nalg=SEQUENCE:alg\nkey=FORMAT:HEX,BITSTRING:04" +
                                     HexOf(point) + "\n[alg]\noid=OID:id-ecPublicKey\ncurve=OID:" + C.OpensslName +
                                     "\n");
    // A failed ASSERT leaves only this helper, not the calling test, and compiles only because the
    // function returns void.
    ASSERT_TRUE(Cli.Run("asn1parse -genconf " + Name + ".cnf -out " + Name + ".der"));
}

void WriteSignature(const OpensslCli& Cli, const ByteVector& Signature, const std::string& Name)
{
    // r and s have equal width in a CNG signature, so the middle divides them. As DER integers
    // they lose that width: leading zeros go, and a zero byte is added when the top bit is set.
    size_t half = Signature.size() / 2;
    ByteVector r(Signature.begin(), Signature.begin() + half), s(Signature.begin() + half, Signature.end());
    Cli.WriteText(Name + ".cnf",
        "asn1=SEQUENCE:sig\n[sig]\nr=INTEGER:0x" + HexOf(r) + "\ns=INTEGER:0x" + HexOf(s) + "\n");
    ASSERT_TRUE(Cli.Run("asn1parse -genconf " + Name + ".cnf -out " + Name));
}

// Sets a big-endian number to exactly Length bytes. For 32, a 31-byte number gets one zero in
// front, and one of 33 bytes keeps its last 32, which suits a leading sign byte.
ByteVector Padded(const ByteVector& Number, size_t Length)
{
    ByteVector bytes(Length - std::min(Length, Number.size()), 0);
    bytes.insert(bytes.end(), Number.end() - std::min(Length, Number.size()), Number.end());
    return bytes;
}

// A fixed pattern in place of a real digest, so that failures repeat: 07, 38, 69 and so on,
// wrapping at 256, as in 0x12d becoming 2d at index 6.
ByteVector HashOfLength(size_t Length)
{
    ByteVector hash(Length);
    for (size_t i = 0; i < Length; i++) {
        hash[i] = (UCHAR)(0x31 * i + 7);
    }
    return hash;
}

TEST(CngEcdsa, KeysAndBlobsPerCurve)
{
    for (const Curve& c : Curves) {
        SCOPED_TRACE(c.Bits);
        AlgHandle algorithm(c.Algorithm);
        BCRYPT_KEY_HANDLE wrong;
        // The other length is valid for some curve but not for this algorithm, which takes its own
        // size alone.
        EXPECT_EQ(BCryptGenerateKeyPair(algorithm.Handle, &wrong, c.Bits == 256 ? 384 : 256, 0),
            STATUS_INVALID_PARAMETER);
        KeyHandle key;
        ASSERT_EQ(BCryptGenerateKeyPair(algorithm.Handle, &key.Handle, c.Bits, 0), STATUS_SUCCESS);
        ASSERT_EQ(BCryptFinalizeKeyPair(key.Handle, 0), STATUS_SUCCESS);
        EXPECT_EQ(DwordProperty(key.Handle, BCRYPT_KEY_LENGTH), c.Bits);
        ByteVector publicBlob = Export(key.Handle, BCRYPT_ECCPUBLIC_BLOB);
        ByteVector privateBlob = Export(key.Handle, BCRYPT_ECCPRIVATE_BLOB);
        ASSERT_EQ(publicBlob.size(), 8 + 2 * c.Coordinate);
        ASSERT_EQ(privateBlob.size(), 8 + 3 * c.Coordinate);
        EXPECT_EQ(Header(publicBlob).dwMagic, c.PublicMagic);
        EXPECT_EQ(Header(privateBlob).dwMagic, c.PrivateMagic);
        EXPECT_EQ(Header(privateBlob).cbKey, c.Coordinate);

        KeyHandle copy, publicCopy, misnamed;
        ASSERT_EQ(Import(algorithm.Handle, BCRYPT_ECCPRIVATE_BLOB, privateBlob, &copy), STATUS_SUCCESS);
        EXPECT_EQ(Export(copy.Handle, BCRYPT_ECCPRIVATE_BLOB), privateBlob);
        ASSERT_EQ(Import(algorithm.Handle, BCRYPT_ECCPUBLIC_BLOB, publicBlob, &publicCopy), STATUS_SUCCESS);
        ByteVector hash = HashOfLength(32);
        // The signature is made with one imported copy and verified with the other, so both
        // imports must yield working keys, not just blobs that export again.
        EXPECT_EQ(Verify(publicCopy.Handle, hash, Sign(copy.Handle, hash)), STATUS_SUCCESS);
        ULONG size;
        // Asking for the signature size already needs a private key.
        EXPECT_EQ(BCryptSignHash(publicCopy.Handle, nullptr, hash.data(), 32, nullptr, 0, &size, 0),
            STATUS_INVALID_PARAMETER);
        // The magic names the curve and the kind of blob.
        ByteVector swapped = publicBlob;
        // Only the 4 magic bytes change. Length and point stay valid, so the refusal comes from
        // the magic.
        std::memcpy(swapped.data(), &c.PrivateMagic, 4);
        EXPECT_EQ(Import(algorithm.Handle, BCRYPT_ECCPUBLIC_BLOB, swapped, &misnamed), STATUS_INVALID_PARAMETER);
    }
}

TEST(CngEcdsa, SignaturesAgreeWithOpensslBothWays)
{
    OpensslCli cli;
    for (const Curve& c : Curves) {
        AlgHandle algorithm(c.Algorithm);
        KeyHandle key;
        ASSERT_EQ(BCryptGenerateKeyPair(algorithm.Handle, &key.Handle, c.Bits, 0), STATUS_SUCCESS);
        ASSERT_EQ(BCryptFinalizeKeyPair(key.Handle, 0), STATUS_SUCCESS);
        WritePublicKey(cli, c, Export(key.Handle, BCRYPT_ECCPUBLIC_BLOB), "ours");

        std::string name(c.OpensslName);
        ASSERT_TRUE(cli.Run("ecparam -genkey -noout -name " + name + " -out theirs.pem"));
        ASSERT_TRUE(cli.Run("pkey -in theirs.pem -pubout -outform DER -out theirs.der"));
        ByteVector spki = cli.Read("theirs.der");
        // The point ends the DER file, so its last 2 * Coordinate bytes are X || Y, however long
        // the head before them is.
        ByteVector point(spki.end() - 2 * c.Coordinate, spki.end());
        BCRYPT_ECCKEY_BLOB header = {c.PublicMagic, c.Coordinate};
        ByteVector theirBlob((PUCHAR)&header, (PUCHAR)&header + sizeof(header));
        theirBlob.insert(theirBlob.end(), point.begin(), point.end());
        KeyHandle theirs;
        ASSERT_EQ(Import(algorithm.Handle, BCRYPT_ECCPUBLIC_BLOB, theirBlob, &theirs), STATUS_SUCCESS);

        // The lengths lie below, at and above the curve sizes. ECDSA uses the leftmost bits of a
        // hash longer than the group order, so of 64 bytes P-256 counts the first 32, and both
        // sides must cut alike.
        for (size_t length : {20, 32, 48, 64}) {
            SCOPED_TRACE(testing::Message() << c.Bits << " bits, hash " << length);
            ByteVector hash = HashOfLength(length);
            cli.Write("hash", hash);
            ByteVector signature = Sign(key.Handle, hash);
            ASSERT_EQ(signature.size(), 2 * c.Coordinate);
            EXPECT_EQ(Verify(key.Handle, hash, signature), STATUS_SUCCESS);
            WriteSignature(cli, signature, "sig");
            EXPECT_TRUE(cli.Run("pkeyutl -verify -pubin -keyform DER -inkey ours.der -in hash -sigfile sig"));

            ASSERT_TRUE(cli.Run("pkeyutl -sign -inkey theirs.pem -in hash -out theirsig"));
            std::vector<ByteVector> rs = cli.Integers("theirsig");
            ASSERT_EQ(rs.size(), 2u);
            // Without the padding a short r would shift s, and the halves would be read wrongly in
            // about one signature of 128.
            ByteVector theirSignature = Padded(rs[0], c.Coordinate);
            ByteVector s = Padded(rs[1], c.Coordinate);
            theirSignature.insert(theirSignature.end(), s.begin(), s.end());
            EXPECT_EQ(Verify(theirs.Handle, hash, theirSignature), STATUS_SUCCESS);

            // The last byte of the first half, so this changes the lowest bit of r.
            theirSignature[c.Coordinate - 1] ^= 1;
            EXPECT_EQ(Verify(theirs.Handle, hash, theirSignature), STATUS_INVALID_SIGNATURE);
            // An odd length cannot be split into r and s. It is reported as an invalid signature,
            // not as an invalid parameter.
            theirSignature.pop_back();
            EXPECT_EQ(Verify(theirs.Handle, hash, theirSignature), STATUS_INVALID_SIGNATURE);
        }
    }
}

TEST(CngEcdhCurve, Curve25519ParametersOfAKeyOfLengthZero)
{
    AlgHandle ecdh(BCRYPT_ECDH_ALGORITHM);
    KeyHandle key;
    BCRYPT_KEY_HANDLE other;
    // This algorithm names no curve, so a length of 256 is refused. The key is created with length
    // 0 and gets its curve by property before it is finalized.
    EXPECT_EQ(BCryptGenerateKeyPair(ecdh.Handle, &other, 256, 0), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(BCryptGenerateKeyPair(ecdh.Handle, &key.Handle, 0, 0), STATUS_SUCCESS);
    ULONG size = 0;
    // There are no parameters to read until a curve has been set.
    EXPECT_EQ(BCryptGetProperty(key.Handle, BCRYPT_ECC_PARAMETERS, nullptr, 0, &size, 0), STATUS_INVALID_PARAMETER);
    const WCHAR unknown[] = u"curve448";
    EXPECT_EQ(BCryptSetProperty(key.Handle, BCRYPT_ECC_CURVE_NAME, (PUCHAR)unknown, sizeof(unknown), 0),
        STATUS_NOT_SUPPORTED);
    // Two bytes less cuts off the terminating WCHAR, and the name must be passed with it.
    EXPECT_EQ(BCryptSetProperty(key.Handle, BCRYPT_ECC_CURVE_NAME, (PUCHAR)BCRYPT_ECC_CURVE_25519,
                  sizeof(BCRYPT_ECC_CURVE_25519) - 2, 0),
        STATUS_INVALID_PARAMETER);
    ASSERT_EQ(BCryptSetProperty(key.Handle, BCRYPT_ECC_CURVE_NAME, (PUCHAR)BCRYPT_ECC_CURVE_25519,
                  sizeof(BCRYPT_ECC_CURVE_25519), 0),
        STATUS_SUCCESS);

    ASSERT_EQ(BCryptGetProperty(key.Handle, BCRYPT_ECC_PARAMETERS, nullptr, 0, &size, 0), STATUS_SUCCESS);
    // 28 header bytes, then p, a, b, the two base point coordinates and the order at 32 bytes
    // apiece, then one cofactor byte: 28 + 6 * 32 + 1 = 221.
    ASSERT_EQ(size, 221u);
    ByteVector record(size);
    ASSERT_EQ(BCryptGetProperty(key.Handle, BCRYPT_ECC_PARAMETERS, record.data(), size, &size, 0), STATUS_SUCCESS);
    BCRYPT_ECC_PARAMETER_HEADER header;
    std::memcpy(&header, record.data(), sizeof(header));
    EXPECT_EQ(header.dwVersion, 1u);
    EXPECT_EQ(header.dwCurveType, (ULONG)BCRYPT_ECC_PRIME_MONTGOMERY_CURVE);
    EXPECT_EQ(header.cbFieldLength, 32u);
    EXPECT_EQ(header.cbSubgroupOrder, 32u);
    EXPECT_EQ(header.cbCofactor, 1u);
    EXPECT_EQ(header.cbSeed, 0u);
    // p = 2^255 - 19, the base point u = 9, the cofactor 8.
    EXPECT_EQ(HexOf(ByteVector(record.begin() + 28, record.begin() + 60)),
        "7fffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffed");
    // Skips the header and p, a and b, then goes to the last byte of the big-endian u coordinate:
    // index 155.
    EXPECT_EQ(record[28 + 3 * 32 + 31], 9);
    // With no seed after it, the cofactor is the last byte of the record.
    EXPECT_EQ(record.back(), 8);

    UCHAR unused = 0;
    EXPECT_EQ(BCryptFinalizeKeyPair(key.Handle, 0), STATUS_SUCCESS);
    // The same call that worked before is refused once the key is finalized: its curve is then
    // settled.
    EXPECT_EQ(BCryptSetProperty(key.Handle, BCRYPT_ECC_CURVE_NAME, (PUCHAR)BCRYPT_ECC_CURVE_25519,
                  sizeof(BCRYPT_ECC_CURVE_25519), 0),
        STATUS_INVALID_PARAMETER);
    // The algorithm handle takes the curve name as well, not just a key.
    EXPECT_EQ(BCryptSetProperty(ecdh.Handle, BCRYPT_ECC_CURVE_NAME, (PUCHAR)BCRYPT_ECC_CURVE_25519,
                  sizeof(BCRYPT_ECC_CURVE_25519), 0),
        STATUS_SUCCESS);
    AlgHandle sha(BCRYPT_SHA256_ALGORITHM);
    BCRYPT_HASH_HANDLE hash = nullptr;
    ASSERT_EQ(BCryptCreateHash(sha.Handle, &hash, nullptr, 0, nullptr, 0, 0), STATUS_SUCCESS);
    // A hash handle is a valid object without this property, so the status is not supported, not
    // invalid handle.
    EXPECT_EQ(BCryptSetProperty(hash, BCRYPT_ECC_CURVE_NAME, &unused, 1, 0), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(BCryptDestroyHash(hash), STATUS_SUCCESS);
}

} // namespace
