/*
 * Checks the BCrypt RSA calls against the OpenSSL command line, and checks the blob layouts, sizes
 * and status codes they give. Small helpers ask for a size, fill a buffer and check the statuses,
 * so the tests can mostly compare bytes. Tests on the fixture share one key from each side, made
 * on first use, and each test imports both again from bytes. Signatures, hashes and ciphertexts
 * pass between the sides as named files such as "ours.der" and "theirs.pem", which the shared
 * setup must write before a command names them. Tests without the fixture generate short-lived
 * keys of their own.
 */
#include "cng_test.h"
#include "openssl_cli.h"
#include "rsa_keys.h"

#include <ntstatus.h>
#include <winerror.h>

#include <cstring>

namespace {

// Owns one key handle and destroys it at the end of the scope, where the destroy must succeed. A
// handle still null, as after a refused import, is skipped. Pass it by pointer: a copy would
// destroy the same key twice.
struct KeyHandle {
    BCRYPT_KEY_HANDLE Handle = nullptr;
    ~KeyHandle()
    {
        if (Handle != nullptr) {
            EXPECT_EQ(BCryptDestroyKey(Handle), STATUS_SUCCESS);
        }
    }
};

// Returns the status unchecked, so tests of bad blobs can expect a failure. The blob comes by
// value because the call takes a pointer to non-const bytes.
NTSTATUS Import(BCRYPT_ALG_HANDLE Algorithm, PCWSTR Type, ByteVector Blob, KeyHandle* Key, ULONG Flags = 0)
{
    return BCryptImportKeyPair(Algorithm, nullptr, Type, &Key->Handle, Blob.data(), (ULONG)Blob.size(), Flags);
}

// Two calls: the one without a buffer gives the size, the second fills a buffer of that size. The
// checks are EXPECT because an ASSERT can't be used in a function that returns a value.
ByteVector Export(BCRYPT_KEY_HANDLE Key, PCWSTR Type)
{
    ULONG size = 0;
    EXPECT_EQ(BCryptExportKey(Key, nullptr, Type, nullptr, 0, &size, 0), STATUS_SUCCESS);
    ByteVector blob(size);
    EXPECT_EQ(BCryptExportKey(Key, nullptr, Type, blob.data(), size, &size, 0), STATUS_SUCCESS);
    // For an export the size asked for and the size written must agree; a smaller second size
    // would leave zeros at the end of the blob.
    EXPECT_EQ(size, blob.size());
    return blob;
}

// Sizes and then signs, with the same padding and flags in both calls. Padding must point to the
// structure that Flags names: PKCS #1 info for BCRYPT_PAD_PKCS1, PSS info for BCRYPT_PAD_PSS.
ByteVector Sign(BCRYPT_KEY_HANDLE Key, void* Padding, ByteVector Hash, ULONG Flags)
{
    ULONG size = 0;
    EXPECT_EQ(BCryptSignHash(Key, Padding, Hash.data(), (ULONG)Hash.size(), nullptr, 0, &size, Flags), STATUS_SUCCESS);
    ByteVector signature(size);
    EXPECT_EQ(BCryptSignHash(Key, Padding, Hash.data(), (ULONG)Hash.size(), signature.data(), size, &size, Flags),
        STATUS_SUCCESS);
    return signature;
}

// Hands back the status, since a rejected signature is the wanted result in many tests.
NTSTATUS Verify(BCRYPT_KEY_HANDLE Key, void* Padding, ByteVector Hash, ByteVector Signature, ULONG Flags)
{
    return BCryptVerifySignature(Key, Padding, Hash.data(), (ULONG)Hash.size(), Signature.data(),
        (ULONG)Signature.size(), Flags);
}

// Runs encryption or decryption, which share one signature, first for the size and then for the
// bytes. Expected is compared with the status of the last call made: a refusal while sizing ends
// the work there, and a refusal may equally come from the second call.
ByteVector Crypt(decltype(&BCryptEncrypt) Operation, BCRYPT_KEY_HANDLE Key, ByteVector Input, void* Padding, ULONG Flags,
    NTSTATUS Expected = STATUS_SUCCESS)
{
    ULONG size = 0;
    NTSTATUS status = Operation(Key, Input.data(), (ULONG)Input.size(), Padding, nullptr, 0, nullptr, 0, &size, Flags);
    ByteVector output(size);
    if (NT_SUCCESS(status)) {
        status = Operation(Key, Input.data(), (ULONG)Input.size(), Padding, nullptr, 0, output.data(), size, &size,
            Flags);
    }
    EXPECT_EQ(status, Expected);
    // The second call may report fewer bytes than the first, so the output is cut to what was
    // written. After a failure the result is empty.
    output.resize(NT_SUCCESS(status) ? size : 0);
    return output;
}

// The digest comes from the BCrypt side, while "dgst" commands hash the message file themselves,
// so a wrong digest here would make those signature checks fail.
ByteVector Sha256(const std::string& Data)
{
    AlgHandle sha(BCRYPT_SHA256_ALGORITHM);
    ByteVector digest(32);
    EXPECT_EQ(BCryptHash(sha.Handle, nullptr, 0, Bytes(Data), (ULONG)Data.size(), digest.data(), 32), STATUS_SUCCESS);
    return digest;
}

// Written to the "message" file and hashed by Sha256, so that both sides sign the same bytes.
const std::string Message = "The quick brown fox jumps over the lazy dog";

// One 1024-bit key from each side for the whole program: generation is slow. Made on first
// use, so a failure fails the test that met it.
struct SharedKeys {
    // Holds the files of both keys, so it has to live as long as the tests that name them.
    OpensslCli Cli;
    // Kept as numbers, from which MakeBlob can lay out any of the three blob kinds.
    RsaNumbers Theirs;
    // Kept as bytes and not as a handle, so that each test imports a key of its own.
    ByteVector OursFull;
};

SharedKeys* MakeSharedKeys()
{
    SharedKeys* shared = new SharedKeys;
    shared->Theirs = OpensslGeneratedKey(shared->Cli, 1024, "theirs");
    AlgHandle rsa(BCRYPT_RSA_ALGORITHM);
    BCRYPT_KEY_HANDLE key;
    EXPECT_EQ(BCryptGenerateKeyPair(rsa.Handle, &key, 1024, 0), STATUS_SUCCESS);
    // Has to come before the export, which refuses a key that isn't finalized.
    EXPECT_EQ(BCryptFinalizeKeyPair(key, 0), STATUS_SUCCESS);
    shared->OursFull = Export(key, BCRYPT_RSAFULLPRIVATE_BLOB);
    EXPECT_EQ(BCryptDestroyKey(key), STATUS_SUCCESS);
    // The exported blob is taken apart into numbers and written as DER, so OpenSSL works with the
    // very key generated here.
    WriteOpensslKey(shared->Cli, ParseFullBlob(shared->OursFull), "ours");
    shared->Cli.Write("message", ByteVector(Message.begin(), Message.end()));
    // The 32 raw digest bytes, for "pkeyutl", which signs its input as given, where "dgst" would
    // hash it first.
    shared->Cli.Write("hash", Sha256(Message));
    return shared;
}

// Gives each test the shared files and numbers, plus freshly imported handles for both keys. Ours
// was generated through BCrypt, TheirKey by OpenSSL.
class RsaTest : public ::testing::Test {
protected:
    static void TearDownTestSuite() { delete Shared; }

    void SetUp() override
    {
        if (Shared == nullptr) {
            Shared = MakeSharedKeys();
        }
        // Ends the test here if making the keys failed, since the failures recorded in
        // MakeSharedKeys don't stop anything themselves. Without it the body would run on missing
        // files or broken numbers.
        ASSERT_FALSE(HasFailure());
        Cli = &Shared->Cli;
        Theirs = &Shared->Theirs;
        ASSERT_EQ(Import(Rsa.Handle, BCRYPT_RSAFULLPRIVATE_BLOB, Shared->OursFull, &Ours), STATUS_SUCCESS);
        // Kind 2 is the full private blob, laid out by MakeBlob from OpenSSL's numbers, so this
        // import also checks that layout.
        ASSERT_EQ(Import(Rsa.Handle, BCRYPT_RSAFULLPRIVATE_BLOB, MakeBlob(*Theirs, 2, 1024), &TheirKey), STATUS_SUCCESS);
    }

    static SharedKeys* Shared;
    const OpensslCli* Cli = nullptr;
    const RsaNumbers* Theirs = nullptr;
    AlgHandle Rsa{BCRYPT_RSA_ALGORITHM};
    // Declared after Rsa, so both keys are destroyed before the algorithm handle they were
    // imported with.
    KeyHandle Ours, TheirKey;
};

// Static storage starts as null, which is how SetUp knows that the keys are still to be made.
SharedKeys* RsaTest::Shared;

// Not const, because the calls take the padding as a plain void pointer.
BCRYPT_PKCS1_PADDING_INFO Pkcs1Sha256 = {BCRYPT_SHA256_ALGORITHM};
// The salt of 32 bytes has to match the "rsa_pss_saltlen:32" given to OpenSSL.
BCRYPT_PSS_PADDING_INFO PssSha256 = {BCRYPT_SHA256_ALGORITHM, 32};

// Lengths run from 512 to 16384 bits in steps of 64. So 448 is one step too short, 16448 one step
// too long, and 520 lies in range but between the steps 512 and 576.
TEST(RsaKeys, GenerationTakesCngKeyLengths)
{
    AlgHandle rsa(BCRYPT_RSA_ALGORITHM);
    for (ULONG length : {0u, 448u, 520u, 16448u}) {
        BCRYPT_KEY_HANDLE key = nullptr;
        EXPECT_EQ(BCryptGenerateKeyPair(rsa.Handle, &key, length, 0), STATUS_INVALID_PARAMETER) << length;
    }
    // These keys are never finalized, so destroying them in that state must succeed too, and no
    // 16384-bit pair has to be made.
    for (ULONG length : {512u, 576u, 16384u}) {
        KeyHandle key;
        EXPECT_EQ(BCryptGenerateKeyPair(rsa.Handle, &key.Handle, length, 0), STATUS_SUCCESS) << length;
    }
    BCRYPT_KEY_HANDLE key = nullptr;
    EXPECT_EQ(BCryptGenerateKeyPair(rsa.Handle, &key, 1024, 1), STATUS_INVALID_PARAMETER);
    AlgHandle sha(BCRYPT_SHA256_ALGORITHM);
    // A valid handle of the wrong kind of algorithm counts as an invalid handle, not as a bad
    // parameter.
    EXPECT_EQ(BCryptGenerateKeyPair(sha.Handle, &key, 1024, 0), STATUS_INVALID_HANDLE);
}

// Until it is finalized a key refuses even to report the size of an export or a signature, and it
// does so with the status of an invalid handle.
TEST(RsaKeys, UnfinalizedKeyIsNoKeyYet)
{
    AlgHandle rsa(BCRYPT_RSA_ALGORITHM);
    KeyHandle key;
    ASSERT_EQ(BCryptGenerateKeyPair(rsa.Handle, &key.Handle, 512, 0), STATUS_SUCCESS);
    ULONG size;
    EXPECT_EQ(BCryptExportKey(key.Handle, nullptr, BCRYPT_RSAPUBLIC_BLOB, nullptr, 0, &size, 0), STATUS_INVALID_HANDLE);
    UCHAR hash[32] = {};
    EXPECT_EQ(BCryptSignHash(key.Handle, &Pkcs1Sha256, hash, 32, nullptr, 0, &size, BCRYPT_PAD_PKCS1),
        STATUS_INVALID_HANDLE);
    // The refused flag must leave the key as it was, because the next call has to finalize it.
    EXPECT_EQ(BCryptFinalizeKeyPair(key.Handle, 1), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(BCryptFinalizeKeyPair(key.Handle, 0), STATUS_SUCCESS);
    // Finalizing works once; a second call gets the handle status, not a parameter one.
    EXPECT_EQ(BCryptFinalizeKeyPair(key.Handle, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(DwordProperty(key.Handle, BCRYPT_KEY_LENGTH), 512u);
}

// "KeyLength" before finalizing sets the modulus size the pair is made with.
TEST(RsaKeys, KeyLengthBeforeFinalizingSetsTheModulus)
{
    AlgHandle rsa(BCRYPT_RSA_ALGORITHM);
    KeyHandle key;
    ASSERT_EQ(BCryptGenerateKeyPair(rsa.Handle, &key.Handle, 512, 0), STATUS_SUCCESS);
    // The rows run in order on one key. The first has a good length in a value of 2 bytes instead
    // of 4, the second is no multiple of 64, and the last (12 * 64) is taken and decides the
    // modulus.
    const struct {
        ULONG Value;
        ULONG Length;
        NTSTATUS Status;
    } cases[] = {
        {1024, 2, STATUS_INVALID_PARAMETER},
        {520, 4, STATUS_INVALID_PARAMETER},
        {768, 4, STATUS_SUCCESS},
    };
    for (const auto& c : cases) {
        ULONG value = c.Value;
        EXPECT_EQ(BCryptSetProperty(key.Handle, BCRYPT_KEY_LENGTH, (PUCHAR)&value, c.Length, 0), c.Status)
            << c.Value << " in " << c.Length << " bytes";
    }
    ASSERT_EQ(BCryptFinalizeKeyPair(key.Handle, 0), STATUS_SUCCESS);
    EXPECT_EQ(DwordProperty(key.Handle, BCRYPT_KEY_LENGTH), 768u);
    // 768 bits / 8 = 96 bytes.
    EXPECT_EQ(DwordProperty(key.Handle, BCRYPT_SIGNATURE_LENGTH), 96u);
    // Once the key is finalized the call still reports success, but the length stays 768.
    ULONG value = 1024;
    EXPECT_EQ(BCryptSetProperty(key.Handle, BCRYPT_KEY_LENGTH, (PUCHAR)&value, 4, 0), STATUS_SUCCESS);
    EXPECT_EQ(DwordProperty(key.Handle, BCRYPT_KEY_LENGTH), 768u);
}

TEST_F(RsaTest, KeyProperties)
{
    EXPECT_EQ(DwordProperty(Ours.Handle, BCRYPT_KEY_LENGTH), 1024u);
    // The strength is the modulus length itself, not an estimate of symmetric strength.
    EXPECT_EQ(DwordProperty(Ours.Handle, BCRYPT_KEY_STRENGTH), 1024u);
    // For a 1024-bit key the block and the signature are both as long as the modulus: 1024 / 8 =
    // 128 bytes.
    EXPECT_EQ(DwordProperty(Ours.Handle, BCRYPT_BLOCK_LENGTH), 128u);
    EXPECT_EQ(DwordProperty(Ours.Handle, BCRYPT_SIGNATURE_LENGTH), 128u);
    const ULONG schemes = BCRYPT_SUPPORTED_PAD_PKCS1_ENC | BCRYPT_SUPPORTED_PAD_PKCS1_SIG | BCRYPT_SUPPORTED_PAD_OAEP |
                          BCRYPT_SUPPORTED_PAD_PSS;
    // The key and its algorithm handle must report the same set of schemes.
    EXPECT_EQ(DwordProperty(Ours.Handle, BCRYPT_PADDING_SCHEMES), schemes);
    EXPECT_EQ(DwordProperty(Rsa.Handle, BCRYPT_PADDING_SCHEMES), schemes);
    WCHAR name[8];
    ULONG size;
    ASSERT_EQ(BCryptGetProperty(Ours.Handle, BCRYPT_ALGORITHM_NAME, (PUCHAR)name, sizeof(name), &size, 0),
        STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"RSA");
    // Two bytes can't hold the 4-byte length. The name buffer only serves as scratch space here.
    EXPECT_EQ(BCryptGetProperty(Ours.Handle, BCRYPT_KEY_LENGTH, (PUCHAR)name, 2, &size, 0), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(BCryptGetProperty(Ours.Handle, u"Unknown", (PUCHAR)name, sizeof(name), &size, 0), STATUS_NOT_SUPPORTED);
    // A made key takes "KeyLength" and stays as it is.
    ULONG value = 2048;
    EXPECT_EQ(BCryptSetProperty(Ours.Handle, BCRYPT_KEY_LENGTH, (PUCHAR)&value, 4, 0), STATUS_SUCCESS);
    EXPECT_EQ(DwordProperty(Ours.Handle, BCRYPT_KEY_LENGTH), 1024u);
    EXPECT_EQ(BCryptSetProperty(Ours.Handle, u"Unknown", (PUCHAR)&value, 4, 0), STATUS_NOT_SUPPORTED);
}

// The header is six ULONGs, 24 bytes, followed by a 3-byte exponent, a 128-byte modulus and
// 64-byte primes. That gives 155 bytes for the public blob and 283 for the private one. The full
// one has five 64-byte fields (P, Q, Dp, Dq, Qinv) and then D in 128 bytes, 603 in all.
TEST_F(RsaTest, BlobsHaveCngLayoutAndSizes)
{
    // Keep the rows in the order of MakeBlob's kinds: the index of a row is passed to it as the
    // kind.
    const struct {
        PCWSTR Type;
        ULONG Magic;
        ULONG Size;
    } cases[] = {
        {BCRYPT_RSAPUBLIC_BLOB, BCRYPT_RSAPUBLIC_MAGIC, 24 + 3 + 128},
        {BCRYPT_RSAPRIVATE_BLOB, BCRYPT_RSAPRIVATE_MAGIC, 24 + 3 + 128 + 64 + 64},
        {BCRYPT_RSAFULLPRIVATE_BLOB, BCRYPT_RSAFULLPRIVATE_MAGIC, 24 + 3 + 128 + 64 * 5 + 128},
    };
    for (const auto& c : cases) {
        ULONG size = 0;
        ASSERT_EQ(BCryptExportKey(TheirKey.Handle, nullptr, c.Type, nullptr, 0, &size, 0), STATUS_SUCCESS);
        EXPECT_EQ(size, c.Size);
        ByteVector blob(size);
        ULONG result = 0;
        // One byte short must fail and still report the full size needed.
        EXPECT_EQ(BCryptExportKey(TheirKey.Handle, nullptr, c.Type, blob.data(), size - 1, &result, 0),
            STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(result, size);
        blob = Export(TheirKey.Handle, c.Type);
        BCRYPT_RSAKEY_BLOB header;
        std::memcpy(&header, blob.data(), sizeof(header));
        EXPECT_EQ(header.Magic, c.Magic);
        EXPECT_EQ(header.BitLength, 1024u);
        EXPECT_EQ(header.cbPublicExp, 3u);
        EXPECT_EQ(header.cbModulus, 128u);
        // The exact bytes of the numbers OpenSSL made.
        int kind = (int)(&c - cases);
        EXPECT_EQ(Hex(blob.data(), blob.size()), Hex(MakeBlob(*Theirs, kind, 1024).data(), blob.size()));
    }
    ULONG size;
    EXPECT_EQ(BCryptExportKey(TheirKey.Handle, nullptr, u"LEGACY_RSAPRIVATE_BLOB", nullptr, 0, &size, 0),
        STATUS_NOT_SUPPORTED);
}

TEST_F(RsaTest, BlobsRoundTripByteForByte)
{
    for (PCWSTR type : {BCRYPT_RSAPUBLIC_BLOB, BCRYPT_RSAPRIVATE_BLOB, BCRYPT_RSAFULLPRIVATE_BLOB}) {
        ByteVector blob = Export(Ours.Handle, type);
        KeyHandle copy;
        ASSERT_EQ(Import(Rsa.Handle, type, blob, &copy), STATUS_SUCCESS);
        EXPECT_EQ(Export(copy.Handle, type), blob);
    }
    // From the private blob alone the full blob comes back whole.
    KeyHandle fromPrivate;
    // This blob carries only E, N, P and Q, so the import has to work out the private values
    // before the key can sign. Ours then verifies the signature, which shows that they belong to
    // the same key.
    ASSERT_EQ(Import(Rsa.Handle, BCRYPT_RSAPRIVATE_BLOB, Export(Ours.Handle, BCRYPT_RSAPRIVATE_BLOB), &fromPrivate),
        STATUS_SUCCESS);
    ByteVector hash = Sha256(Message);
    EXPECT_EQ(Verify(Ours.Handle, &Pkcs1Sha256, hash, Sign(fromPrivate.Handle, &Pkcs1Sha256, hash, BCRYPT_PAD_PKCS1),
                  BCRYPT_PAD_PKCS1),
        STATUS_SUCCESS);
}

// Each case spoils one thing in a good blob, or in how it is passed, and expects the status for
// just that fault. The two damaged private keys are also imported with BCRYPT_NO_KEY_VALIDATION,
// which must let them through.
TEST_F(RsaTest, ImportChecksBlobs)
{
    ByteVector full = MakeBlob(*Theirs, 2, 1024);
    ByteVector wrongMagic = full;
    wrongMagic[0] ^= 1;
    ByteVector wrongBits = full;
    // BitLength starts at offset 4, low byte first: F8 03 reads as 0x03F8 = 1016. That calls for a
    // modulus of 127 bytes while cbModulus still says 128.
    wrongBits[4] = 0xF8; // 1016 bits
    wrongBits[5] = 0x03;
    ByteVector badD = full;
    // D is the last field, so this changes its low byte. Flipping bit 1 keeps D odd, so a test for
    // oddness alone would not notice.
    badD.back() ^= 2;
    ByteVector badPrime = MakeBlob(*Theirs, 1, 1024);
    // Q ends the private blob. It stays odd, but P * Q no longer gives N.
    badPrime.back() ^= 2;
    // Public blobs whose exponent or modulus runs past the blob.
    ByteVector publicBlob = MakeBlob(*Theirs, 0, 1024);
    // Changes only the two lengths in the header; the bytes behind it stay the same.
    auto withLengths = [&](ULONG Exponent, ULONG Modulus) {
        ByteVector blob = publicBlob;
        std::memcpy(blob.data() + offsetof(BCRYPT_RSAKEY_BLOB, cbPublicExp), &Exponent, 4);
        std::memcpy(blob.data() + offsetof(BCRYPT_RSAKEY_BLOB, cbModulus), &Modulus, 4);
        return blob;
    };
    // The bytes after the header: 3 + 128 = 131.
    ULONG fields = (ULONG)publicBlob.size() - sizeof(BCRYPT_RSAKEY_BLOB);
    // An exponent longer than the 131 bytes present gives NTE_BAD_DATA; one that fits but leaves
    // too little for the modulus gives STATUS_INVALID_PARAMETER. The length 0xFFFFFFFF catches
    // sums in 32 bits: adding 128 wraps to 127, which would seem to fit. The 23-byte blob is one
    // byte short of a header.
    const struct {
        PCWSTR Type;
        ByteVector Blob;
        ULONG Flags;
        NTSTATUS Expected;
    } cases[] = {
        {BCRYPT_RSAFULLPRIVATE_BLOB, ByteVector(full.begin(), full.end() - 1), 0, STATUS_INVALID_PARAMETER},
        {BCRYPT_RSAFULLPRIVATE_BLOB, ByteVector(full.begin(), full.begin() + 23), 0, STATUS_INVALID_PARAMETER},
        {BCRYPT_RSAFULLPRIVATE_BLOB, wrongMagic, 0, STATUS_INVALID_PARAMETER},
        {BCRYPT_RSAPRIVATE_BLOB, full, 0, STATUS_INVALID_PARAMETER},
        {BCRYPT_RSAFULLPRIVATE_BLOB, wrongBits, 0, STATUS_INVALID_PARAMETER},
        {BCRYPT_RSAFULLPRIVATE_BLOB, badD, 0, STATUS_INVALID_PARAMETER},
        {BCRYPT_RSAFULLPRIVATE_BLOB, badD, BCRYPT_NO_KEY_VALIDATION, STATUS_SUCCESS},
        {BCRYPT_RSAPRIVATE_BLOB, badPrime, 0, STATUS_INVALID_PARAMETER},
        {BCRYPT_RSAPRIVATE_BLOB, badPrime, BCRYPT_NO_KEY_VALIDATION, STATUS_SUCCESS},
        {BCRYPT_RSAPUBLIC_BLOB, withLengths(fields + 1, 128), 0, NTE_BAD_DATA},
        {BCRYPT_RSAPUBLIC_BLOB, withLengths(0xFFFFFFFF, 128), 0, NTE_BAD_DATA},
        {BCRYPT_RSAPUBLIC_BLOB, withLengths(fields, 128), 0, STATUS_INVALID_PARAMETER},
        {BCRYPT_RSAPUBLIC_BLOB, withLengths(3, 129), 0, STATUS_INVALID_PARAMETER},
        {u"CAPIPRIVATEBLOB", full, 0, STATUS_NOT_SUPPORTED},
        {BCRYPT_RSAFULLPRIVATE_BLOB, full, 1, STATUS_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        KeyHandle key;
        // Streams the index of the row, so a failure tells which case it was.
        EXPECT_EQ(Import(Rsa.Handle, c.Type, c.Blob, &key, c.Flags), c.Expected) << (&c - cases);
    }
    BCRYPT_KEY_HANDLE key;
    EXPECT_EQ(BCryptImportKeyPair(Rsa.Handle, nullptr, BCRYPT_RSAPUBLIC_BLOB, &key, nullptr, 0, 0),
        STATUS_INVALID_PARAMETER);
}

// OpenSSL checks signatures made here, using the "ours" files built from the exported key.
TEST_F(RsaTest, OursSignaturesVerifyWithOpenssl)
{
    ByteVector hash = Sha256(Message);
    Cli->Write("sig", Sign(Ours.Handle, &Pkcs1Sha256, hash, BCRYPT_PAD_PKCS1));
    EXPECT_TRUE(Cli->Run("dgst -sha256 -verify ours.pub -signature sig message"));
    // PKCS #1 v1.5 is deterministic: OpenSSL's signature is the same bytes.
    ASSERT_TRUE(Cli->Run("pkeyutl -sign -inkey ours.der -keyform DER -pkeyopt digest:sha256 -in hash -out theirsig"));
    EXPECT_EQ(Cli->Read("theirsig"), Cli->Read("sig"));
    // No hash name: the input is signed as it stands, without DigestInfo.
    BCRYPT_PKCS1_PADDING_INFO raw = {nullptr};
    Cli->Write("rawsig", Sign(Ours.Handle, &raw, hash, BCRYPT_PAD_PKCS1));
    ASSERT_TRUE(Cli->Run("pkeyutl -sign -inkey ours.der -keyform DER -in hash -out theirrawsig"));
    EXPECT_EQ(Cli->Read("theirrawsig"), Cli->Read("rawsig"));

    // PSS puts a random salt into each signature, so the bytes can't be compared as they are for
    // PKCS #1 v1.5; OpenSSL verifies it instead.
    Cli->Write("psssig", Sign(Ours.Handle, &PssSha256, hash, BCRYPT_PAD_PSS));
    EXPECT_TRUE(Cli->Run("dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -verify ours.pub "
                         "-signature psssig message"));
    // Verification with a salt of 20 must fail, which shows that the requested 32 bytes were
    // really used.
    EXPECT_FALSE(Cli->Run("dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:20 -verify ours.pub "
                          "-signature psssig message"));
}

// The other direction: OpenSSL signs with its own key and the imported copy verifies.
TEST_F(RsaTest, OpensslSignaturesVerifyHere)
{
    ByteVector hash = Sha256(Message);
    ASSERT_TRUE(Cli->Run("dgst -sha256 -sign theirs.pem -out sig message"));
    ByteVector signature = Cli->Read("sig");
    EXPECT_EQ(Verify(TheirKey.Handle, &Pkcs1Sha256, hash, signature, BCRYPT_PAD_PKCS1), STATUS_SUCCESS);
    // The flag makes the hash OID optional, not forbidden, so an ordinary signature still passes.
    EXPECT_EQ(Verify(TheirKey.Handle, &Pkcs1Sha256, hash, signature, BCRYPT_PAD_PKCS1_OPTIONAL_HASH_OID),
        STATUS_SUCCESS);
    ByteVector bad = signature;
    bad[5] ^= 0x10;
    EXPECT_EQ(Verify(TheirKey.Handle, &Pkcs1Sha256, hash, bad, BCRYPT_PAD_PKCS1), STATUS_INVALID_SIGNATURE);
    // A signature of 127 bytes counts as an invalid signature, not as a bad parameter.
    EXPECT_EQ(Verify(TheirKey.Handle, &Pkcs1Sha256, hash, ByteVector(signature.begin() + 1, signature.end()),
                  BCRYPT_PAD_PKCS1),
        STATUS_INVALID_SIGNATURE);
    EXPECT_EQ(Verify(Ours.Handle, &Pkcs1Sha256, hash, signature, BCRYPT_PAD_PKCS1), STATUS_INVALID_SIGNATURE);

    // A bare-hash signature passes only with the optional-OID flag.
    ASSERT_TRUE(Cli->Run("pkeyutl -sign -inkey theirs.pem -in hash -out rawsig"));
    ByteVector rawSignature = Cli->Read("rawsig");
    EXPECT_EQ(Verify(TheirKey.Handle, &Pkcs1Sha256, hash, rawSignature, BCRYPT_PAD_PKCS1), STATUS_INVALID_SIGNATURE);
    EXPECT_EQ(Verify(TheirKey.Handle, &Pkcs1Sha256, hash, rawSignature, BCRYPT_PAD_PKCS1_OPTIONAL_HASH_OID),
        STATUS_SUCCESS);

    ASSERT_TRUE(Cli->Run("dgst -sha256 -sigopt rsa_padding_mode:pss -sigopt rsa_pss_saltlen:32 -sign theirs.pem "
                         "-out psssig message"));
    EXPECT_EQ(Verify(TheirKey.Handle, &PssSha256, hash, Cli->Read("psssig"), BCRYPT_PAD_PSS), STATUS_SUCCESS);
    BCRYPT_PSS_PADDING_INFO otherSalt = {BCRYPT_SHA256_ALGORITHM, 20};
    // The signature was made with a salt of 32 bytes, so asking for 20 must reject it.
    EXPECT_EQ(Verify(TheirKey.Handle, &otherSalt, hash, Cli->Read("psssig"), BCRYPT_PAD_PSS), STATUS_INVALID_SIGNATURE);
}

TEST_F(RsaTest, SignatureArgumentStatuses)
{
    ByteVector hash = Sha256(Message);
    ULONG size = 0;
    UCHAR output[128];
    // SHA-1 digests have 20 bytes, so the 32-byte hash below doesn't fit this name.
    BCRYPT_PKCS1_PADDING_INFO sha1 = {BCRYPT_SHA1_ALGORITHM};
    BCRYPT_PKCS1_PADDING_INFO unknown = {u"SHA3"};
    BCRYPT_PSS_PADDING_INFO noHash = {nullptr, 20};
    // A 128-byte PSS block has room for 128 - 32 - 2 = 94 bytes of salt beside a SHA-256 hash, so
    // 100 is too many.
    BCRYPT_PSS_PADDING_INFO hugeSalt = {BCRYPT_SHA256_ALGORITHM, 100};
    const struct {
        void* Padding;
        ULONG Flags;
        ULONG OutputLength;
        NTSTATUS Expected;
    } cases[] = {
        {&Pkcs1Sha256, 0, 128, STATUS_INVALID_PARAMETER},
        {nullptr, BCRYPT_PAD_PKCS1, 128, STATUS_INVALID_PARAMETER},
        {&Pkcs1Sha256, BCRYPT_PAD_OAEP, 128, STATUS_INVALID_PARAMETER},
        {&sha1, BCRYPT_PAD_PKCS1, 128, STATUS_INVALID_PARAMETER},
        {&unknown, BCRYPT_PAD_PKCS1, 128, STATUS_NOT_SUPPORTED},
        {&noHash, BCRYPT_PAD_PSS, 128, STATUS_INVALID_PARAMETER},
        {&hugeSalt, BCRYPT_PAD_PSS, 128, STATUS_INVALID_PARAMETER},
        {&Pkcs1Sha256, BCRYPT_PAD_PKCS1, 127, STATUS_BUFFER_TOO_SMALL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(BCryptSignHash(Ours.Handle, c.Padding, hash.data(), 32, output, c.OutputLength, &size, c.Flags),
            c.Expected)
            << (&c - cases);
    }
    // No call in the loop succeeded and size began at 0, so a refused call has reported the length
    // needed.
    EXPECT_EQ(size, 128u);
    KeyHandle publicKey;
    ASSERT_EQ(Import(Rsa.Handle, BCRYPT_RSAPUBLIC_BLOB, Export(Ours.Handle, BCRYPT_RSAPUBLIC_BLOB), &publicKey),
        STATUS_SUCCESS);
    // A public key sizes a signature, with a hash or none, and refuses only to make it.
    for (ULONG hashLength : {32u, 0u}) {
        size = 0;
        EXPECT_EQ(BCryptSignHash(publicKey.Handle, &Pkcs1Sha256, hashLength != 0 ? hash.data() : nullptr, hashLength,
                      nullptr, 0, &size, BCRYPT_PAD_PKCS1),
            STATUS_SUCCESS);
        EXPECT_EQ(size, 128u);
    }
    // Refused, it leaves the caller's size as it was, short output or not.
    for (ULONG outputLength : {128u, 127u}) {
        // A marker value that no real size would match, so any write to it shows.
        size = 0xEEEEEEEE;
        EXPECT_EQ(BCryptSignHash(publicKey.Handle, &Pkcs1Sha256, hash.data(), 32, output, outputLength, &size,
                      BCRYPT_PAD_PKCS1),
            STATUS_INVALID_PARAMETER);
        EXPECT_EQ(size, 0xEEEEEEEEu) << outputLength;
    }
    ULONG bytes;
    // A public key has no primes to export, and even asking for the size is refused.
    EXPECT_EQ(BCryptExportKey(publicKey.Handle, nullptr, BCRYPT_RSAPRIVATE_BLOB, nullptr, 0, &bytes, 0),
        STATUS_INVALID_PARAMETER);
    // The public half verifies what the private half signed.
    EXPECT_EQ(Verify(publicKey.Handle, &Pkcs1Sha256, hash, Sign(Ours.Handle, &Pkcs1Sha256, hash, BCRYPT_PAD_PKCS1),
                  BCRYPT_PAD_PKCS1),
        STATUS_SUCCESS);
}

// Both paddings are random, so ciphertexts can't be compared; each side decrypts what the other
// encrypted.
TEST_F(RsaTest, EncryptionAgreesWithOpenssl)
{
    const std::string secret = "sixteen byte key";
    ByteVector plain(secret.begin(), secret.end());
    UCHAR labelBytes[] = {'l', 'a', 'b', 'e', 'l'};
    BCRYPT_OAEP_PADDING_INFO oaep = {BCRYPT_SHA256_ALGORITHM, labelBytes, sizeof(labelBytes)};
    // BCrypt's OAEP structure names a single hash, which serves the label and the mask alike, so
    // both are set to SHA-256 for OpenSSL. The label in hex is the five bytes of labelBytes.
    const std::string oaepOptions =
        " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256"
        " -pkeyopt rsa_oaep_label:6c6162656c";
    // Ours to OpenSSL.
    Cli->Write("pkcs1", Crypt(BCryptEncrypt, Ours.Handle, plain, nullptr, BCRYPT_PAD_PKCS1));
    ASSERT_TRUE(Cli->Run("pkeyutl -decrypt -inkey ours.der -keyform DER -in pkcs1 -out pkcs1.out"));
    EXPECT_EQ(Cli->Read("pkcs1.out"), plain);
    Cli->Write("oaep", Crypt(BCryptEncrypt, Ours.Handle, plain, &oaep, BCRYPT_PAD_OAEP));
    ASSERT_TRUE(Cli->Run("pkeyutl -decrypt -inkey ours.der -keyform DER -in oaep -out oaep.out" + oaepOptions));
    EXPECT_EQ(Cli->Read("oaep.out"), plain);
    // OpenSSL to ours.
    Cli->Write("plain", plain);
    ASSERT_TRUE(Cli->Run("pkeyutl -encrypt -pubin -inkey theirs.pub -in plain -out tpkcs1"));
    EXPECT_EQ(Crypt(BCryptDecrypt, TheirKey.Handle, Cli->Read("tpkcs1"), nullptr, BCRYPT_PAD_PKCS1), plain);
    ASSERT_TRUE(Cli->Run("pkeyutl -encrypt -pubin -inkey theirs.pub -in plain -out toaep" + oaepOptions));
    EXPECT_EQ(Crypt(BCryptDecrypt, TheirKey.Handle, Cli->Read("toaep"), &oaep, BCRYPT_PAD_OAEP), plain);
    // The same label cut to four bytes: its hash differs, so decryption must fail.
    BCRYPT_OAEP_PADDING_INFO otherLabel = {BCRYPT_SHA256_ALGORITHM, labelBytes, 4};
    Crypt(BCryptDecrypt, TheirKey.Handle, Cli->Read("toaep"), &otherLabel, BCRYPT_PAD_OAEP, STATUS_INVALID_PARAMETER);
    // Without padding the block is the number itself, both ways.
    ByteVector raw(128, 0);
    raw[127] = 5;
    // A single byte is filled up with zeros on the left, giving the number 5 in 128 bytes as held
    // in "raw". Decryption returns all 128 bytes, zeros included.
    ByteVector block = Crypt(BCryptEncrypt, TheirKey.Handle, ByteVector{5}, nullptr, BCRYPT_PAD_NONE);
    Cli->Write("raw", block);
    ASSERT_TRUE(Cli->Run("pkeyutl -decrypt -inkey theirs.pem -pkeyopt rsa_padding_mode:none -in raw -out raw.out"));
    EXPECT_EQ(Cli->Read("raw.out"), raw);
    EXPECT_EQ(Crypt(BCryptDecrypt, TheirKey.Handle, block, nullptr, BCRYPT_PAD_NONE), raw);
}

// Tries the longest input each padding takes and the one just past it, then short buffers and
// damaged blocks, all on a 128-byte modulus.
TEST_F(RsaTest, EncryptionArgumentStatuses)
{
    // As long as the block but equal to N itself, so it is the value that is refused and not the
    // length: a raw input must be below the modulus.
    ByteVector modulus(Theirs->N);
    UCHAR iv[16] = {};
    ULONG size = 0;
    ByteVector input(16, 1);
    // RSA takes no IV, so passing one is an error and isn't ignored.
    EXPECT_EQ(BCryptEncrypt(TheirKey.Handle, input.data(), 16, nullptr, iv, 16, nullptr, 0, &size, BCRYPT_PAD_PKCS1),
        STATUS_INVALID_PARAMETER);
    Crypt(BCryptEncrypt, TheirKey.Handle, input, nullptr, 0, STATUS_INVALID_PARAMETER);
    // PKCS #1 v1.5 needs at least 11 bytes of the block: 128 - 11 = 117 fits and 118 doesn't.
    Crypt(BCryptEncrypt, TheirKey.Handle, ByteVector(117, 1), nullptr, BCRYPT_PAD_PKCS1);
    Crypt(BCryptEncrypt, TheirKey.Handle, ByteVector(118, 1), nullptr, BCRYPT_PAD_PKCS1, STATUS_INVALID_PARAMETER);
    Crypt(BCryptEncrypt, TheirKey.Handle, ByteVector(129, 1), nullptr, BCRYPT_PAD_NONE, STATUS_INVALID_PARAMETER);
    Crypt(BCryptEncrypt, TheirKey.Handle, modulus, nullptr, BCRYPT_PAD_NONE, STATUS_INVALID_PARAMETER);
    BCRYPT_OAEP_PADDING_INFO oaep = {BCRYPT_SHA256_ALGORITHM, nullptr, 0};
    // OAEP needs two hashes and two bytes more: 128 - 2 * 32 - 2 = 62 fits and 63 doesn't.
    Crypt(BCryptEncrypt, TheirKey.Handle, ByteVector(62, 1), &oaep, BCRYPT_PAD_OAEP);
    Crypt(BCryptEncrypt, TheirKey.Handle, ByteVector(63, 1), &oaep, BCRYPT_PAD_OAEP, STATUS_INVALID_PARAMETER);
    Crypt(BCryptEncrypt, TheirKey.Handle, input, nullptr, BCRYPT_PAD_OAEP, STATUS_INVALID_PARAMETER);

    ByteVector cipher = Crypt(BCryptEncrypt, TheirKey.Handle, input, nullptr, BCRYPT_PAD_PKCS1);
    ULONG exact = 0;
    ASSERT_EQ(BCryptDecrypt(TheirKey.Handle, cipher.data(), 128, nullptr, nullptr, 0, nullptr, 0, &exact,
                  BCRYPT_PAD_PKCS1),
        STATUS_SUCCESS);
    // Sizing a decryption gives the true length of the plaintext, not the 128 bytes of the block.
    // That length is known only after the padding has been taken off.
    EXPECT_EQ(exact, 16u);
    UCHAR small[15];
    EXPECT_EQ(BCryptDecrypt(TheirKey.Handle, cipher.data(), 128, nullptr, nullptr, 0, small, 15, &exact,
                  BCRYPT_PAD_PKCS1),
        STATUS_BUFFER_TOO_SMALL);
    // A raw block that is no PKCS #1 block.
    ByteVector notPadded = Crypt(BCryptEncrypt, TheirKey.Handle, input, nullptr, BCRYPT_PAD_NONE);
    Crypt(BCryptDecrypt, TheirKey.Handle, notPadded, nullptr, BCRYPT_PAD_PKCS1, STATUS_INVALID_PARAMETER);
    // Decryption wants exactly one block, unlike raw encryption, which fills up a shorter input.
    Crypt(BCryptDecrypt, TheirKey.Handle, ByteVector(127, 1), nullptr, BCRYPT_PAD_NONE, STATUS_INVALID_PARAMETER);
    ULONG encryptSize = 0;
    EXPECT_EQ(BCryptEncrypt(TheirKey.Handle, input.data(), 16, nullptr, nullptr, 0, small, 15, &encryptSize,
                  BCRYPT_PAD_PKCS1),
        STATUS_BUFFER_TOO_SMALL);
    // A short output for encryption still reports the full block length.
    EXPECT_EQ(encryptSize, 128u);
}

// An "RSA_SIGN" key is the same RSA key of the signature interface: it signs and verifies as
// "RSA" does, and encrypts and decrypts nothing.
TEST_F(RsaTest, RsaSignKeysSignAndRefuseEncryption)
{
    AlgHandle rsaSign(BCRYPT_RSA_SIGN_ALGORITHM);
    KeyHandle key;
    ASSERT_EQ(Import(rsaSign.Handle, BCRYPT_RSAFULLPRIVATE_BLOB, Shared->OursFull, &key), STATUS_SUCCESS);
    EXPECT_EQ(Export(key.Handle, BCRYPT_RSAFULLPRIVATE_BLOB), Shared->OursFull);
    ByteVector hash = Sha256(Message);
    ByteVector signature = Sign(key.Handle, &Pkcs1Sha256, hash, BCRYPT_PAD_PKCS1);
    // PKCS #1 v1.5 has no random part, so the same key under either algorithm must give equal
    // bytes.
    EXPECT_EQ(signature, Sign(Ours.Handle, &Pkcs1Sha256, hash, BCRYPT_PAD_PKCS1));
    Cli->Write("signsig", signature);
    EXPECT_TRUE(Cli->Run("dgst -sha256 -verify ours.pub -signature signsig message"));
    EXPECT_EQ(Verify(key.Handle, &PssSha256, hash, Sign(Ours.Handle, &PssSha256, hash, BCRYPT_PAD_PSS), BCRYPT_PAD_PSS),
        STATUS_SUCCESS);

    // The leading byte 1 keeps this number below a 1024-bit modulus, and input and output both
    // have the right size. So the refusals below come from the kind of key and not from the
    // arguments.
    ByteVector block(128, 1), output(128);
    ULONG size = 0;
    for (auto operation : {&BCryptEncrypt, &BCryptDecrypt}) {
        EXPECT_EQ(operation(key.Handle, block.data(), (ULONG)block.size(), nullptr, nullptr, 0, output.data(),
                      (ULONG)output.size(), &size, BCRYPT_PAD_NONE),
            STATUS_NOT_SUPPORTED);
    }
}

// Null and an algorithm handle are both refused as keys, while a key that was never finalized can
// be destroyed. The key is a bare handle here, since KeyHandle would destroy it a second time.
TEST(RsaKeys, DestroyedHandleIsGone)
{
    AlgHandle rsa(BCRYPT_RSA_ALGORITHM);
    BCRYPT_KEY_HANDLE key;
    ASSERT_EQ(BCryptGenerateKeyPair(rsa.Handle, &key, 512, 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptDestroyKey(nullptr), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptDestroyKey(rsa.Handle), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptDestroyKey(key), STATUS_SUCCESS);
}

} // namespace
