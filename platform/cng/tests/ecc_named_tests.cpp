// "ECDH" and "ECDSA" on a named curve: X25519 against RFC 7748, agreement and signatures
// against OpenSSL both ways, the curve properties on algorithm handles and keys, and CNG's full
// and plain blobs under the generic magics.
#include "cng_test.h"
#include "ecc_cdh_vectors.h"
#include "ecc_full_blobs.h"
#include "openssl_cli.h"
#include "openssl_ec.h"
#include "x25519_vectors.h"

#include <ntstatus.h>

#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include <cstring>
#include <random>

namespace {

// One row ties a curve's CNG name to OpenSSL's group name and NID, so a test can set the curve on
// a handle and build the same curve in OpenSSL. Length is the byte width of a coordinate and of a
// scalar.
struct NamedCurve {
    std::u16string Name;
    const char* Group;
    int Nid;
    ULONG Length;
    // Sizes of the exported full blobs. For P-256 that is a 32-byte header, five field elements
    // and the order (6 * 32), a one-byte cofactor and the public point (2 * 32): 32 + 192 + 1 + 64
    // = 289. The private blob adds d, 289 + 32 = 321.
    ULONG FullPublic, FullPrivate;
};

// CdhVector::Row indexes this table, so the order P-256, P-384, P-521 has to stay. The spelling
// "NISTP384" differs in case from the "nistP384" used further down, and both are expected to be
// accepted.
const NamedCurve NistCurves[] = {
    {u"nistP256", "P-256", NID_X9_62_prime256v1, 32, 289, 321},
    {u"NISTP384", "P-384", NID_secp384r1, 48, 417, 465},
    {u"nistP521", "P-521", NID_secp521r1, 66, 561, 627},
};

NTSTATUS SetCurveName(BCRYPT_HANDLE Object, const std::u16string& Name)
{
    // The size is in bytes and counts the terminating null: "nistP256" goes in as (8 + 1) * 2 = 18
    // bytes. CurvePropertiesAndFullBlobs passes 16 for the same name and expects a refusal.
    return BCryptSetProperty(Object, BCRYPT_ECC_CURVE_NAME, (PUCHAR)Name.c_str(),
        (ULONG)((Name.size() + 1) * sizeof(WCHAR)), 0);
}

// Secrets are read through "HASH" without parameters: SHA1 of the raw secret.
ByteVector SecretSha1(BCRYPT_KEY_HANDLE Private, BCRYPT_KEY_HANDLE Public, NTSTATUS Expected = STATUS_SUCCESS)
{
    BCRYPT_SECRET_HANDLE secret = nullptr;
    EXPECT_EQ(BCryptSecretAgreement(Private, Public, &secret, 0), Expected);
    ByteVector digest(20);
    ULONG size = 0;
    // A refused agreement leaves no secret to derive from or destroy. The caller then gets twenty
    // zero bytes, so tests that expect a failure ignore the result.
    if (secret != nullptr) {
        EXPECT_EQ(BCryptDeriveKey(secret, BCRYPT_KDF_HASH, nullptr, digest.data(), 20, &size, 0), STATUS_SUCCESS);
        EXPECT_EQ(BCryptDestroySecret(secret), STATUS_SUCCESS);
    }
    return digest;
}

// The raw secret through "TRUNCATE".
ByteVector RawSecret(BCRYPT_KEY_HANDLE Private, BCRYPT_KEY_HANDLE Public)
{
    BCRYPT_SECRET_HANDLE secret = nullptr;
    EXPECT_EQ(BCryptSecretAgreement(Private, Public, &secret, 0), STATUS_SUCCESS);
    // 66 bytes hold the longest secret used here, P-521's x-coordinate. The size the derivation
    // reports then cuts the buffer to the curve's own length.
    ByteVector raw(66);
    ULONG size = 0;
    EXPECT_EQ(BCryptDeriveKey(secret, BCRYPT_KDF_RAW_SECRET, nullptr, raw.data(), (ULONG)raw.size(), &size, 0),
        STATUS_SUCCESS);
    EXPECT_EQ(BCryptDestroySecret(secret), STATUS_SUCCESS);
    raw.resize(size);
    return raw;
}

// Computed by OpenSSL rather than by the provider, so the expected value does not depend on the
// code under test.
ByteVector Sha1(const ByteVector& Data)
{
    ByteVector digest(20);
    SHA1(Data.data(), Data.size(), digest.data());
    return digest;
}

// The magic is the first ULONG of plain and full blobs alike, so one reader serves both. The blob
// must hold at least four bytes.
ULONG MagicOf(const ByteVector& Blob)
{
    ULONG magic = 0;
    std::memcpy(&magic, Blob.data(), sizeof(magic));
    return magic;
}

TEST(CngNamedCurves, X25519OfRfc7748)
{
    AlgHandle ecdh(BCRYPT_ECDH_ALGORITHM);
    ASSERT_EQ(SetCurveName(ecdh.Handle, BCRYPT_ECC_CURVE_25519), STATUS_SUCCESS);
    // X25519 works on the u-coordinate alone. The blob still has room for a Y, which these tests
    // fill with zeros.
    ByteVector zero(32, 0);
    ByteVector alicePrivate = FromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    ByteVector alicePublic = FromHex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    ByteVector bobPrivate = FromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    ByteVector bobPublic = FromHex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    ByteVector shared = FromHex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    KeyHandle alice, bob, bobOnly;
    ASSERT_EQ(Import(ecdh.Handle, BCRYPT_ECCPRIVATE_BLOB,
                  EccKeyBlob(BCRYPT_ECDH_PRIVATE_GENERIC_MAGIC, 32, alicePublic, zero, alicePrivate), &alice),
        STATUS_SUCCESS);
    ASSERT_EQ(Import(ecdh.Handle, BCRYPT_ECCPRIVATE_BLOB,
                  EccKeyBlob(BCRYPT_ECDH_PRIVATE_GENERIC_MAGIC, 32, bobPublic, zero, bobPrivate), &bob),
        STATUS_SUCCESS);
    ASSERT_EQ(Import(ecdh.Handle, BCRYPT_ECCPUBLIC_BLOB, EccKeyBlob(BCRYPT_ECDH_PUBLIC_GENERIC_MAGIC, 32, bobPublic, zero),
                  &bobOnly),
        STATUS_SUCCESS);
    // Bob's key is taken here from a public blob, while the next line passes Alice's private key
    // handle as the public side. Both directions must reach the same secret.
    EXPECT_EQ(SecretSha1(alice.Handle, bobOnly.Handle), Sha1(shared));
    EXPECT_EQ(SecretSha1(bob.Handle, alice.Handle), Sha1(shared));
    // The scalar comes back as it was given; one that does not give its public value is refused.
    ByteVector blob = Export(alice.Handle, BCRYPT_ECCPRIVATE_BLOB);
    // An export of the clamped scalar would fail here: clamping turns Alice's first byte from 77
    // into 70 and her last from 2a into 6a.
    EXPECT_EQ(ByteVector(blob.end() - 32, blob.end()), alicePrivate);
    KeyHandle wrong;
    EXPECT_EQ(Import(ecdh.Handle, BCRYPT_ECCPRIVATE_BLOB,
                  EccKeyBlob(BCRYPT_ECDH_PRIVATE_GENERIC_MAGIC, 32, bobPublic, zero, alicePrivate), &wrong),
        STATUS_INVALID_PARAMETER);
    // The key length is the curve's 255 bits, although its blob fields take 32 whole bytes.
    EXPECT_EQ(DwordProperty(alice.Handle, BCRYPT_KEY_LENGTH), 255u);
    // The neutral point agrees nothing.
    KeyHandle small;
    // The import itself succeeds. The zero point is turned down later, when the agreement's result
    // comes out as zero.
    ASSERT_EQ(Import(ecdh.Handle, BCRYPT_ECCPUBLIC_BLOB, EccKeyBlob(BCRYPT_ECDH_PUBLIC_GENERIC_MAGIC, 32, zero, zero),
                  &small),
        STATUS_SUCCESS);
    SecretSha1(alice.Handle, small.Handle, STATUS_UNSUCCESSFUL);
}

TEST(CngNamedCurves, AgreementAndSignaturesOnEachNistCurveAgainstOpenssl)
{
    for (const NamedCurve& c : NistCurves) {
        SCOPED_TRACE(c.Group);
        for (PCWSTR algorithmName : {BCRYPT_ECDH_ALGORITHM, BCRYPT_ECDSA_ALGORITHM}) {
            // The view compares the characters. Comparing the two PCWSTR values directly would
            // compare addresses.
            bool ecdh = std::u16string_view(algorithmName) == BCRYPT_ECDH_ALGORITHM;
            AlgHandle algorithm(algorithmName);
            ASSERT_EQ(SetCurveName(algorithm.Handle, c.Name), STATUS_SUCCESS);
            KeyHandle ours;
            // A length of 0 leaves the size to the curve already named on the algorithm handle, so
            // the name must be set first.
            ASSERT_EQ(BCryptGenerateKeyPair(algorithm.Handle, &ours.Handle, 0, 0), STATUS_SUCCESS);
            ASSERT_EQ(BCryptFinalizeKeyPair(ours.Handle, 0), STATUS_SUCCESS);
            ByteVector blob = Export(ours.Handle, BCRYPT_ECCPRIVATE_BLOB);
            // An 8-byte header (magic and length) is followed by X, Y and d at the curve's width:
            // 8 + 3 * 66 = 206 bytes for P-521. The three slices below rely on this layout.
            ASSERT_EQ(blob.size(), 8 + 3 * c.Length);
            EXPECT_EQ(MagicOf(blob), ecdh ? BCRYPT_ECDH_PRIVATE_GENERIC_MAGIC : BCRYPT_ECDSA_PRIVATE_GENERIC_MAGIC);
            ByteVector x(blob.begin() + 8, blob.begin() + 8 + c.Length);
            ByteVector y(blob.begin() + 8 + c.Length, blob.begin() + 8 + 2 * c.Length);
            ByteVector d(blob.begin() + 8 + 2 * c.Length, blob.end());
            // "there" is the provider's key rebuilt inside OpenSSL, while "theirs" below is a key
            // OpenSSL's side made. Each library therefore holds its own private key and the
            // other's public point.
            EVP_PKEY* there = OpensslEcKey(c.Group, x, y, &d);

            OpensslCurve group(c.Nid, c.Length);
            ByteVector theirD = group.RandomScalar();
            auto [theirX, theirY] = group.Times(theirD);
            EVP_PKEY* theirs = OpensslEcKey(c.Group, theirX, theirY, &theirD);
            KeyHandle peer;
            // The magic is copied from the provider's own public export, which gives the ECDH or
            // the ECDSA generic magic without a second case here.
            ASSERT_EQ(Import(algorithm.Handle, BCRYPT_ECCPUBLIC_BLOB, EccKeyBlob(MagicOf(Export(ours.Handle,
                                                                                 BCRYPT_ECCPUBLIC_BLOB)),
                                                                           c.Length, theirX, theirY),
                          &peer),
                STATUS_SUCCESS);
            if (ecdh) {
                EXPECT_EQ(SecretSha1(ours.Handle, peer.Handle), Sha1(OpensslDerive(theirs, there)));
            } else {
                // 48 bytes are more than P-256's order and fewer than P-521's. On P-256 ECDSA uses
                // just the leftmost 256 bits, so both libraries must shorten the hash alike.
                ByteVector hash(48, 0x5c);
                ByteVector signature(2 * c.Length);
                ULONG size = 0;
                ASSERT_EQ(BCryptSignHash(ours.Handle, nullptr, hash.data(), 48, signature.data(),
                              (ULONG)signature.size(), &size, 0),
                    STATUS_SUCCESS);
                EXPECT_TRUE(OpensslVerify(there, hash, ByteVector(signature.begin(), signature.begin() + c.Length),
                    ByteVector(signature.begin() + c.Length, signature.end())));
                // CNG takes a signature as r followed by s, both at the curve's full width.
                // OpenSSL's two numbers are joined into that form before the provider verifies
                // them.
                auto [r, s] = OpensslSign(theirs, hash, c.Length);
                r.insert(r.end(), s.begin(), s.end());
                EXPECT_EQ(BCryptVerifySignature(peer.Handle, nullptr, hash.data(), 48, r.data(), (ULONG)r.size(), 0),
                    STATUS_SUCCESS);
            }
            EVP_PKEY_free(there);
            EVP_PKEY_free(theirs);
        }
    }
}

// "TRUNCATE" gives X25519's result as RFC 7748 writes it.
TEST(CngNamedCurves, TruncateGivesX25519sResultOfRfc7748)
{
    AlgHandle ecdh(BCRYPT_ECDH_ALGORITHM);
    ASSERT_EQ(SetCurveName(ecdh.Handle, BCRYPT_ECC_CURVE_25519), STATUS_SUCCESS);
    ByteVector zero(32, 0);
    for (const X25519Vector& v : Rfc7748Vectors) {
        SCOPED_TRACE(v.K);
        ByteVector scalar = FromHex(v.Scalar);
        KeyHandle own, peer;
        // The vectors give a scalar and the peer's u, but no public value for the scalar. It is
        // computed first, because a private blob whose public value does not match its scalar is
        // refused.
        ASSERT_EQ(Import(ecdh.Handle, BCRYPT_ECCPRIVATE_BLOB,
                      EccKeyBlob(BCRYPT_ECDH_PRIVATE_GENERIC_MAGIC, 32, X25519PublicOf(scalar), zero, scalar), &own),
            STATUS_SUCCESS);
        ASSERT_EQ(Import(ecdh.Handle, BCRYPT_ECCPUBLIC_BLOB,
                      EccKeyBlob(BCRYPT_ECDH_PUBLIC_GENERIC_MAGIC, 32, FromHex(v.U), zero), &peer),
            STATUS_SUCCESS);
        // No reversal here: RFC 7748 already writes the result little-endian, unlike the NIST
        // curves' secrets in the next test.
        EXPECT_EQ(RawSecret(own.Handle, peer.Handle), FromHex(v.K));
    }
}

// NIST's CDH vectors and Wycheproof's shared point with x = 0, in plain blobs on the curve's
// name; "TRUNCATE" gives the x-coordinate little-endian.
TEST(CngNamedCurves, SharedSecretVectors)
{
    for (const CdhVector& v : CdhVectors) {
        const NamedCurve& c = NistCurves[v.Row];
        SCOPED_TRACE(v.Z);
        AlgHandle ecdh(BCRYPT_ECDH_ALGORITHM);
        ASSERT_EQ(SetCurveName(ecdh.Handle, c.Name), STATUS_SUCCESS);
        KeyHandle peer, own;
        ASSERT_EQ(Import(ecdh.Handle, BCRYPT_ECCPUBLIC_BLOB,
                      EccKeyBlob(BCRYPT_ECDH_PUBLIC_GENERIC_MAGIC, c.Length, FromHex(v.PeerX), FromHex(v.PeerY)), &peer),
            STATUS_SUCCESS);
        ASSERT_EQ(Import(ecdh.Handle, BCRYPT_ECCPRIVATE_BLOB,
                      EccKeyBlob(BCRYPT_ECDH_PRIVATE_GENERIC_MAGIC, c.Length, FromHex(v.X), FromHex(v.Y), FromHex(v.D)),
                      &own),
            STATUS_SUCCESS);
        ByteVector z = FromHex(v.Z);
        EXPECT_EQ(SecretSha1(own.Handle, peer.Handle), Sha1(z));
        // "HASH" digests the big-endian x-coordinate, while "TRUNCATE" returns it reversed.
        // P-521's Z starts 00 5f and ends c8 31, so the raw secret starts 31 c8 and ends 5f 00,
        // with the leading zero kept as a full 66th byte.
        EXPECT_EQ(RawSecret(own.Handle, peer.Handle), ByteVector(z.rbegin(), z.rend()));
    }
}

TEST(CngNamedCurves, CurvePropertiesAndFullBlobs)
{
    AlgHandle ecdsa(BCRYPT_ECDSA_ALGORITHM);
    ULONG size = 0;
    // No curve is named yet, so there are no parameters to read. The refused names that follow
    // must leave the handle in this state.
    EXPECT_EQ(BCryptGetProperty(ecdsa.Handle, BCRYPT_ECC_PARAMETERS, nullptr, 0, &size, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SetCurveName(ecdsa.Handle, BCRYPT_ECC_CURVE_25519), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(SetCurveName(ecdsa.Handle, u"secP256r1"), STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(SetCurveName(ecdsa.Handle, u"curve448"), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(BCryptSetProperty(ecdsa.Handle, BCRYPT_ECC_CURVE_NAME, (PUCHAR)u"nistP256", 16, 0),
        STATUS_INVALID_PARAMETER);
    KeyHandle unbound;
    // Generation accepts a handle without a curve; the missing curve is reported at finalization.
    // This also shows that none of the refused settings above took hold.
    ASSERT_EQ(BCryptGenerateKeyPair(ecdsa.Handle, &unbound.Handle, 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptFinalizeKeyPair(unbound.Handle, 0), STATUS_INVALID_PARAMETER);

    for (const NamedCurve& c : NistCurves) {
        SCOPED_TRACE(c.Group);
        AlgHandle named(BCRYPT_ECDH_ALGORITHM);
        ASSERT_EQ(SetCurveName(named.Handle, c.Name), STATUS_SUCCESS);
        ByteVector record(512);
        // The largest record is P-521's: a 28-byte header, six numbers of 66 bytes and a one-byte
        // cofactor, 425 in all, so 512 is enough. "size" keeps the record's length for the calls
        // and comparisons further down.
        ASSERT_EQ(BCryptGetProperty(named.Handle, BCRYPT_ECC_PARAMETERS, record.data(), 512, &size, 0), STATUS_SUCCESS);
        record.resize(size);
        OpensslCurve group(c.Nid, c.Length);
        // The record stores its numbers in the order P, A, B, Gx, Gy, N, starting right after its
        // 28-byte header.
        ByteVector numbers = group.P;
        for (const ByteVector* number : {&group.A, &group.B, &group.Gx, &group.Gy, &group.N}) {
            numbers.insert(numbers.end(), number->begin(), number->end());
        }
        EXPECT_EQ(ByteVector(record.begin() + 28, record.begin() + 28 + numbers.size()), numbers);

        // "ECCParameters" names the same curve on another handle; its keys' full blobs name it too.
        AlgHandle byNumbers(BCRYPT_ECDH_ALGORITHM);
        ASSERT_EQ(BCryptSetProperty(byNumbers.Handle, BCRYPT_ECC_PARAMETERS, record.data(), size, 0), STATUS_SUCCESS);
        KeyHandle key;
        ASSERT_EQ(BCryptGenerateKeyPair(byNumbers.Handle, &key.Handle, 0, 0), STATUS_SUCCESS);
        ASSERT_EQ(BCryptFinalizeKeyPair(key.Handle, 0), STATUS_SUCCESS);
        ByteVector full = Export(key.Handle, BCRYPT_ECCFULLPRIVATE_BLOB);
        ByteVector fullPublic = Export(key.Handle, BCRYPT_ECCFULLPUBLIC_BLOB);
        ASSERT_EQ(full.size(), c.FullPrivate);
        EXPECT_EQ(fullPublic.size(), c.FullPublic);
        EXPECT_EQ(MagicOf(full), BCRYPT_ECDH_PRIVATE_GENERIC_MAGIC);
        EXPECT_EQ(MagicOf(fullPublic), BCRYPT_ECDH_PUBLIC_GENERIC_MAGIC);
        // A full blob is the magic, then the curve's record unchanged, then the key's own numbers.
        EXPECT_EQ(ByteVector(full.begin() + 4, full.begin() + 4 + size), record);
        // This handle has no curve. A full blob brings its own and imports, while the plain blob
        // below gives just coordinates and is refused, even after the full import on the same
        // handle.
        AlgHandle plain(BCRYPT_ECDH_ALGORITHM);
        KeyHandle again;
        ASSERT_EQ(Import(plain.Handle, BCRYPT_ECCFULLPRIVATE_BLOB, full, &again), STATUS_SUCCESS);
        EXPECT_EQ(Export(again.Handle, BCRYPT_ECCFULLPRIVATE_BLOB), full);
        KeyHandle refused;
        EXPECT_EQ(Import(plain.Handle, BCRYPT_ECCPUBLIC_BLOB, Export(key.Handle, BCRYPT_ECCPUBLIC_BLOB), &refused),
            STATUS_INVALID_PARAMETER);
        ByteVector truncated(fullPublic.begin(), fullPublic.end() - 1);
        EXPECT_EQ(Import(plain.Handle, BCRYPT_ECCFULLPUBLIC_BLOB, truncated, &refused), STATUS_INVALID_PARAMETER);
        // Flips the lowest bit of the prime, whose last byte is at 28 + 32 - 1 = 59 for P-256. The
        // numbers then match no known curve.
        record[28 + c.Length - 1] ^= 1;
        EXPECT_EQ(BCryptSetProperty(byNumbers.Handle, BCRYPT_ECC_PARAMETERS, record.data(), size, 0), STATUS_NOT_FOUND);
        // A finalized key does not take a curve name, not even its own, which is what the P-256
        // round tries.
        EXPECT_EQ(SetCurveName(key.Handle, u"nistP256"), STATUS_INVALID_PARAMETER);
    }
    // Keys on two curves agree nothing.
    AlgHandle p256(BCRYPT_ECDH_ALGORITHM), p384(BCRYPT_ECDH_ALGORITHM);
    ASSERT_EQ(SetCurveName(p256.Handle, u"nistP256"), STATUS_SUCCESS);
    ASSERT_EQ(SetCurveName(p384.Handle, u"nistP384"), STATUS_SUCCESS);
    KeyHandle a, b;
    ASSERT_EQ(BCryptGenerateKeyPair(p256.Handle, &a.Handle, 256, 0), STATUS_SUCCESS);
    ASSERT_EQ(BCryptGenerateKeyPair(p384.Handle, &b.Handle, 384, 0), STATUS_SUCCESS);
    ASSERT_EQ(BCryptFinalizeKeyPair(a.Handle, 0), STATUS_SUCCESS);
    ASSERT_EQ(BCryptFinalizeKeyPair(b.Handle, 0), STATUS_SUCCESS);
    // Mismatched curves are an invalid parameter, unlike the neutral X25519 point, which gives
    // STATUS_UNSUCCESSFUL.
    SecretSha1(a.Handle, b.Handle, STATUS_INVALID_PARAMETER);
}

// Blobs of all four types with random bytes changed and random lengths: each is refused or makes
// a key that exports.
TEST(CngNamedCurves, MutatedBlobs)
{
    // The fixed seed repeats the same choices of type, position and length in each run, though the
    // key, and so the blob's contents, is new.
    std::mt19937 random(24);
    const PCWSTR types[] = {BCRYPT_ECCPUBLIC_BLOB, BCRYPT_ECCPRIVATE_BLOB, BCRYPT_ECCFULLPUBLIC_BLOB,
        BCRYPT_ECCFULLPRIVATE_BLOB};
    for (PCWSTR algorithmName : {BCRYPT_ECDH_ALGORITHM, BCRYPT_ECDSA_ALGORITHM}) {
        AlgHandle algorithm(algorithmName);
        ASSERT_EQ(SetCurveName(algorithm.Handle, u"nistP384"), STATUS_SUCCESS);
        KeyHandle source;
        ASSERT_EQ(BCryptGenerateKeyPair(algorithm.Handle, &source.Handle, 0, 0), STATUS_SUCCESS);
        ASSERT_EQ(BCryptFinalizeKeyPair(source.Handle, 0), STATUS_SUCCESS);
        for (int round = 0; round < 2000; round++) {
            size_t t = random() % 4;
            ByteVector blob = Export(source.Handle, types[t]);
            // Counting down to and including 0 makes one to four changes, so no blob goes in
            // without a write to it.
            for (int change = random() % 4; change >= 0; change--) {
                // About half the changes are aimed at the first 32 bytes: the whole header of a
                // full blob, or the 8-byte header and the start of X in a plain one. The shortest
                // blob here is 8 + 2 * 48 = 104 bytes, so the index stays inside.
                size_t at = random() % (random() % 2 == 0 ? 32 : blob.size());
                // A third of the writes are 0xff, which makes very large values likely in the
                // length fields.
                blob[at] = (UCHAR)(random() % 3 == 0 ? 0xff : random());
            }
            // One blob in eight gets a new length from 1 to its size plus 40, so it may be cut or
            // padded with zeros but is not empty.
            blob.resize(random() % 8 == 0 ? random() % (blob.size() + 40) + 1 : blob.size());
            BCRYPT_KEY_HANDLE key = nullptr;
            ULONG flags = random() % 2 == 0 ? BCRYPT_NO_KEY_VALIDATION : 0;
            // Refusal with any status passes. What an accepted blob must show is that its key can
            // still report an export size and be destroyed.
            if (NT_SUCCESS(BCryptImportKeyPair(algorithm.Handle, nullptr, types[t], &key, blob.data(),
                    (ULONG)blob.size(), flags))) {
                ULONG size = 0;
                EXPECT_EQ(BCryptExportKey(key, nullptr, types[t], nullptr, 0, &size, 0), STATUS_SUCCESS);
                EXPECT_EQ(BCryptDestroyKey(key), STATUS_SUCCESS);
            }
        }
    }
}

// A full blob is taken only when each length its header gives is what its curve's record gives
// and the blob is as long as their sum: a blob with any length changed is refused, with and
// without validation; the key's own full blobs come back as they went.
TEST(CngNamedCurves, FullBlobsOnlyOfTheirCurvesLengths)
{
    // curve25519 is paired with ECDH alone, since ECDSA refuses that name.
    const std::pair<PCWSTR, std::u16string> curves[] = {{BCRYPT_ECDH_ALGORITHM, u"nistP256"},
        {BCRYPT_ECDH_ALGORITHM, u"nistP384"}, {BCRYPT_ECDH_ALGORITHM, u"nistP521"},
        {BCRYPT_ECDH_ALGORITHM, u"curve25519"}, {BCRYPT_ECDSA_ALGORITHM, u"nistP256"},
        {BCRYPT_ECDSA_ALGORITHM, u"nistP384"}, {BCRYPT_ECDSA_ALGORITHM, u"nistP521"}};
    for (const auto& [algorithmName, curve] : curves) {
        SCOPED_TRACE(std::string(curve.begin(), curve.end()));
        AlgHandle algorithm(algorithmName);
        ASSERT_EQ(SetCurveName(algorithm.Handle, curve), STATUS_SUCCESS);
        KeyHandle source;
        ASSERT_EQ(BCryptGenerateKeyPair(algorithm.Handle, &source.Handle, 0, 0), STATUS_SUCCESS);
        ASSERT_EQ(BCryptFinalizeKeyPair(source.Handle, 0), STATUS_SUCCESS);
        for (PCWSTR type : {BCRYPT_ECCFULLPUBLIC_BLOB, BCRYPT_ECCFULLPRIVATE_BLOB}) {
            ByteVector blob = Export(source.Handle, type);
            KeyHandle again;
            ASSERT_EQ(Import(algorithm.Handle, type, blob, &again), STATUS_SUCCESS);
            EXPECT_EQ(Export(again.Handle, type), blob);
            // Thirteen variants, each tried with both flags. An empty seed's length less one wraps
            // to 0xFFFFFFFF, so the length check must also withstand sums that overflow 32 bits.
            for (const auto& [change, mutated] : MutatedFullEccBlobs(blob)) {
                SCOPED_TRACE(change);
                // Skipping key validation must not skip the length checks, so both flags expect
                // the same refusal.
                for (ULONG flags : {0u, (ULONG)BCRYPT_NO_KEY_VALIDATION}) {
                    BCRYPT_KEY_HANDLE key = nullptr;
                    EXPECT_EQ(BCryptImportKeyPair(algorithm.Handle, nullptr, type, &key, (PUCHAR)mutated.data(),
                                  (ULONG)mutated.size(), flags),
                        STATUS_INVALID_PARAMETER);
                    // A refused import must leave the caller's handle null, so there is nothing to
                    // destroy.
                    EXPECT_EQ(key, nullptr);
                }
            }
        }
    }
}

} // namespace
