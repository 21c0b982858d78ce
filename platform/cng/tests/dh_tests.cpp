// The DH family against OpenSSL on the RFC 3526 2048-bit group: agreement both ways with
// leading zero bytes kept, the derivations over the secret, blobs, "DHParameters" and
// "KeyLength" before the key is made, and peers that give the secret away refused.
#include "cng_test.h"
#include "openssl_cli.h"
#include "openssl_kdf.h"

#include <ntstatus.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/pem.h>

#include <atomic>
#include <cstring>

#include <dlfcn.h>

namespace {

// Runs DH keys, agreements and derivations through the BCrypt calls and compares the results with
// OpenSSL's library and command line. Small helpers produce fixed-width big-endian numbers and
// join them into parameter records or key blobs; peers come in as imported blobs, and a secret is
// judged through what is derived from it. Before each test the fixture makes a fresh key on the
// group of P and G. This counter is raised by the BN_check_prime defined below; it runs on across
// tests, so only differences between two readings mean anything.
std::atomic<int> PrimeTests;

} // namespace

// OpenSSL's prime test, counted: the provider's calls reach this definition first.
extern "C" int BN_check_prime(const BIGNUM* P, BN_CTX* Context, BN_GENCB* Callback)
{
    // RTLD_NEXT finds the next definition after this one in the search order, which is OpenSSL's
    // own; calling the function by name here would recurse. The static keeps the lookup to one.
    static auto next = (int (*)(const BIGNUM*, BN_CTX*, BN_GENCB*))dlsym(RTLD_NEXT, "BN_check_prime");
    PrimeTests++;
    return next(P, Context, Callback);
}

namespace {

// 2048 bits / 8: the width of every number in a blob of this group.
constexpr ULONG Bytes2048 = 256;

// Destroys the secret at the end of its scope. A refused agreement leaves the handle null, and
// then there is nothing to destroy.
struct SecretHandle {
    BCRYPT_SECRET_HANDLE Handle = nullptr;
    ~SecretHandle()
    {
        if (Handle != nullptr) {
            EXPECT_EQ(BCryptDestroySecret(Handle), STATUS_SUCCESS);
        }
    }
};

// BN_bn2binpad fills the front with zeros and returns Length, or -1 if the number needs more
// bytes, which the expectation reports.
ByteVector Padded(const BIGNUM* Number, ULONG Length)
{
    ByteVector bytes(Length);
    EXPECT_EQ(BN_bn2binpad(Number, bytes.data(), (int)Length), (int)Length);
    return bytes;
}

// Given a null argument, OpenSSL allocates the number, so it is freed here once its bytes are
// copied.
ByteVector Rfc3526Prime2048()
{
    BIGNUM* p = BN_get_rfc3526_prime_2048(nullptr);
    ByteVector bytes = Padded(p, Bytes2048);
    BN_free(p);
    return bytes;
}

// Puts a one-byte value at the end of a zeroed field. Besides generators, the tests use it for
// small public values and for a private value of 1.
ByteVector Generator(UCHAR Value, ULONG Length = Bytes2048)
{
    ByteVector g(Length, 0);
    g.back() = Value;
    return g;
}

// The record's length field covers header and numbers: 12 + 256 + 256 = 524 for the 2048-bit
// group. The key length is taken from P, so G has to have the same width.
ByteVector Parameters(const ByteVector& P, const ByteVector& G)
{
    BCRYPT_DH_PARAMETER_HEADER header = {(ULONG)(sizeof(header) + P.size() + G.size()), BCRYPT_DH_PARAMETERS_MAGIC,
        (ULONG)P.size()};
    ByteVector value((PUCHAR)&header, (PUCHAR)&header + sizeof(header));
    value.insert(value.end(), P.begin(), P.end());
    value.insert(value.end(), G.begin(), G.end());
    return value;
}

// Numbers follow the 8-byte header in the order given: P, G, the public value and, for a private
// blob, the private value. The first one sets the key length, so the list can't be empty and the
// widths should agree.
ByteVector Blob(ULONG Magic, std::initializer_list<ByteVector> Numbers)
{
    BCRYPT_DH_KEY_BLOB header = {Magic, (ULONG)Numbers.begin()->size()};
    ByteVector blob((PUCHAR)&header, (PUCHAR)&header + sizeof(header));
    for (const ByteVector& number : Numbers) {
        blob.insert(blob.end(), number.begin(), number.end());
    }
    return blob;
}

// OpenSSL allocates the number because the pointer starts null. It is wiped when freed, since Name
// may select a private value.
ByteVector Number(const EVP_PKEY* Key, const char* Name)
{
    BIGNUM* number = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(Key, Name, &number), 1);
    ByteVector bytes = Padded(number, Bytes2048);
    BN_clear_free(number);
    return bytes;
}

class DhTest : public ::testing::Test {
protected:
    // A fatal failure here keeps the test body from running without a key.
    void SetUp() override { ASSERT_EQ(NewKey(&Ours, Parameters(P, G)), STATUS_SUCCESS); }

    // A 2048-bit key finalized on the given "DHParameters".
    NTSTATUS NewKey(KeyHandle* Key, ByteVector Value)
    {
        // The parameters must be set between generation and finalizing. Value is taken by copy
        // because BCryptSetProperty wants a non-const pointer.
        EXPECT_EQ(BCryptGenerateKeyPair(Dh.Handle, &Key->Handle, 2048, 0), STATUS_SUCCESS);
        NTSTATUS status =
            BCryptSetProperty(Key->Handle, BCRYPT_DH_PARAMETERS, Value.data(), (ULONG)Value.size(), 0);
        // A refused record returns its own status and leaves the key unfinalized.
        return NT_SUCCESS(status) ? BCryptFinalizeKeyPair(Key->Handle, 0) : status;
    }

    // SHA-256 of the secret by "HASH": the secret's bytes as they stand.
    ByteVector HashOf(BCRYPT_SECRET_HANDLE Secret)
    {
        // sizeof counts the terminating zero of the name too: 7 units of 2 bytes, 14 for "SHA256".
        BCryptBuffer name = {sizeof(BCRYPT_SHA256_ALGORITHM), KDF_HASH_ALGORITHM, (PVOID)BCRYPT_SHA256_ALGORITHM};
        BCryptBufferDesc list = {BCRYPTBUFFER_VERSION, 1, &name};
        ByteVector out(32);
        ULONG size = 0;
        EXPECT_EQ(BCryptDeriveKey(Secret, BCRYPT_KDF_HASH, &list, out.data(), 32, &size, 0), STATUS_SUCCESS);
        return out;
    }

    // Members are destroyed in reverse order, so Ours goes before the algorithm handle it was made
    // from.
    AlgHandle Dh{BCRYPT_DH_ALGORITHM};
    ByteVector P = Rfc3526Prime2048(), G = Generator(2);
    KeyHandle Ours;
};

TEST_F(DhTest, AgreementMatchesOpensslBothWaysAndItsDerivations)
{
    OpensslCli cli;
    ASSERT_TRUE(cli.Run("genpkey -algorithm DH -pkeyopt group:modp_2048 -out theirs.pem"));
    ByteVector pem = cli.Read("theirs.pem");
    BIO* bio = BIO_new_mem_buf(pem.data(), (int)pem.size());
    EVP_PKEY* theirs = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(theirs, nullptr);
    // Both sides must be on the same prime; OpenSSL's named group is checked against P before any
    // agreement is tried.
    ASSERT_EQ(Number(theirs, OSSL_PKEY_PARAM_FFC_P), P);
    KeyHandle theirPublic;
    ASSERT_EQ(Import(Dh.Handle, BCRYPT_DH_PUBLIC_BLOB,
                  Blob(BCRYPT_DH_PUBLIC_MAGIC, {P, G, Number(theirs, OSSL_PKEY_PARAM_PUB_KEY)}), &theirPublic),
        STATUS_SUCCESS);
    SecretHandle secret;
    ASSERT_EQ(BCryptSecretAgreement(Ours.Handle, theirPublic.Handle, &secret.Handle, 0), STATUS_SUCCESS);

    // OpenSSL's side: their private key with our public value, written out for pkeyutl.
    ByteVector ourBlob = Export(Ours.Handle, BCRYPT_DH_PUBLIC_BLOB);
    ASSERT_EQ(ourBlob.size(), 8u + 3 * Bytes2048);
    // The public value is the last of the three numbers, so it is the final 256 bytes of the blob.
    ByteVector ourY(ourBlob.end() - Bytes2048, ourBlob.end());
    // OSSL_PARAM_construct_BN takes the number's bytes in native order.
    ByteVector native(ourY.rbegin(), ourY.rend());
    OSSL_PARAM fields[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, (char*)"modp_2048", 0),
        OSSL_PARAM_construct_BN(OSSL_PKEY_PARAM_PUB_KEY, native.data(), native.size()), OSSL_PARAM_construct_end()};
    EVP_PKEY_CTX* build = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY* peer = nullptr;
    ASSERT_EQ(EVP_PKEY_fromdata_init(build), 1);
    ASSERT_EQ(EVP_PKEY_fromdata(build, &peer, EVP_PKEY_PUBLIC_KEY, fields), 1);
    EVP_PKEY_CTX_free(build);
    bio = BIO_new(BIO_s_mem());
    ASSERT_EQ(PEM_write_bio_PUBKEY(bio, peer), 1);
    char* text = nullptr;
    long length = BIO_get_mem_data(bio, &text);
    // The text pointer leads into the BIO's own memory, so the bytes have to be copied before
    // BIO_free.
    cli.Write("ours.pem", ByteVector(text, text + length));
    BIO_free(bio);
    EVP_PKEY_free(peer);
    EVP_PKEY_free(theirs);
    // dh_pad keeps leading zero bytes in z.bin. Without it roughly one run in 256 would give a
    // shorter secret and fail the size check.
    ASSERT_TRUE(cli.Run("pkeyutl -derive -inkey theirs.pem -peerkey ours.pem -pkeyopt dh_pad:1 -out z.bin"));
    ByteVector z = cli.Read("z.bin");
    ASSERT_EQ(z.size(), Bytes2048);
    EXPECT_EQ(HashOf(secret.Handle), OpensslDigest("SHA256", z));
    // "TRUNCATE" gives the value little-endian, at the prime's length.
    ULONG raw = 0;
    // A null output buffer only asks for the length.
    EXPECT_EQ(BCryptDeriveKey(secret.Handle, BCRYPT_KDF_RAW_SECRET, nullptr, nullptr, 0, &raw, 0), STATUS_SUCCESS);
    EXPECT_EQ(raw, Bytes2048);
    ByteVector truncated(Bytes2048);
    ASSERT_EQ(BCryptDeriveKey(secret.Handle, BCRYPT_KDF_RAW_SECRET, nullptr, truncated.data(), Bytes2048, &raw, 0),
        STATUS_SUCCESS);
    EXPECT_EQ(truncated, ByteVector(z.rbegin(), z.rend()));

    // The hash name is counted with its terminator, the party data without: "id", "u" and "v" are
    // 2, 1 and 1 bytes and join to the "iduv" given to OpenSSL below.
    BCryptBuffer buffers[] = {{sizeof(BCRYPT_SHA512_ALGORITHM), KDF_HASH_ALGORITHM, (PVOID)BCRYPT_SHA512_ALGORITHM},
        {2, KDF_ALGORITHMID, (PVOID) "id"}, {1, KDF_PARTYUINFO, (PVOID) "u"}, {1, KDF_PARTYVINFO, (PVOID) "v"}};
    BCryptBufferDesc list = {BCRYPTBUFFER_VERSION, 4, buffers};
    // 100 bytes is more than one 64-byte SHA-512 digest, so the derivation needs a second round,
    // of which 36 bytes are used.
    ByteVector out(100);
    ULONG size = 0;
    ASSERT_EQ(BCryptDeriveKey(secret.Handle, BCRYPT_KDF_SP80056A_CONCAT, &list, out.data(), 100, &size, 0),
        STATUS_SUCCESS);
    EXPECT_EQ(out, OpensslSskdf("SHA512", z, Text("iduv"), 100));
}

// A private value of 1 makes y = g: the secret keeps g's leading zero bytes.
TEST_F(DhTest, SecretsKeepLeadingZeroBytes)
{
    KeyHandle small, peer;
    ByteVector one = Generator(1);
    // With x = 1 the public value equals g, so G stands in both places. The secret is then 5^1 =
    // 5, that is 255 zero bytes and a 5; dropping the zeros would change the hash.
    ASSERT_EQ(Import(Dh.Handle, BCRYPT_DH_PRIVATE_BLOB, Blob(BCRYPT_DH_PRIVATE_MAGIC, {P, G, G, one}), &small),
        STATUS_SUCCESS);
    ByteVector peerY = Generator(5);
    ASSERT_EQ(Import(Dh.Handle, BCRYPT_DH_PUBLIC_BLOB, Blob(BCRYPT_DH_PUBLIC_MAGIC, {P, G, peerY}), &peer),
        STATUS_SUCCESS);
    SecretHandle secret;
    ASSERT_EQ(BCryptSecretAgreement(small.Handle, peer.Handle, &secret.Handle, 0), STATUS_SUCCESS);
    EXPECT_EQ(HashOf(secret.Handle), OpensslDigest("SHA256", peerY));
}

TEST_F(DhTest, BlobsRoundTripAndAreCheckedExactly)
{
    ByteVector publicBlob = Export(Ours.Handle, BCRYPT_DH_PUBLIC_BLOB);
    ByteVector privateBlob = Export(Ours.Handle, BCRYPT_DH_PRIVATE_BLOB);
    ASSERT_EQ(privateBlob.size(), 8u + 4 * Bytes2048);
    // The first 8 bytes are skipped because the magics differ; P, G and the public value must be
    // the same in both blobs.
    EXPECT_TRUE(std::equal(publicBlob.begin() + 8, publicBlob.end(), privateBlob.begin() + 8));
    KeyHandle copy, publicCopy;
    ASSERT_EQ(Import(Dh.Handle, BCRYPT_DH_PRIVATE_BLOB, privateBlob, &copy), STATUS_SUCCESS);
    EXPECT_EQ(Export(copy.Handle, BCRYPT_DH_PRIVATE_BLOB), privateBlob);
    ASSERT_EQ(Import(Dh.Handle, BCRYPT_DH_PUBLIC_BLOB, publicBlob, &publicCopy), STATUS_SUCCESS);
    ULONG size = 0;
    // Even the size query is refused, since an imported public key has no private value to export.
    EXPECT_EQ(BCryptExportKey(publicCopy.Handle, nullptr, BCRYPT_DH_PRIVATE_BLOB, nullptr, 0, &size, 0),
        STATUS_INVALID_PARAMETER);
    EXPECT_EQ(DwordProperty(publicCopy.Handle, BCRYPT_KEY_LENGTH), 2048u);

    ByteVector longer = publicBlob, badMagic = publicBlob, otherX = privateBlob;
    longer.push_back(0);
    badMagic[0] ^= 1;
    // The altered private value no longer belongs to the public value. Validation catches that,
    // and BCRYPT_NO_KEY_VALIDATION lets the same blob in.
    otherX.back() ^= 1;
    // The last entry holds a valid DH blob under a foreign type, so it is the type that is
    // refused. The entry before it uses 125-byte numbers, a key length of 1000 bits.
    const struct {
        PCWSTR Type;
        ByteVector Blob;
        ULONG Flags;
        NTSTATUS Expected;
    } cases[] = {
        {BCRYPT_DH_PUBLIC_BLOB, longer, 0, STATUS_INVALID_PARAMETER},
        {BCRYPT_DH_PUBLIC_BLOB, ByteVector(publicBlob.begin(), publicBlob.end() - 1), 0, STATUS_INVALID_PARAMETER},
        {BCRYPT_DH_PUBLIC_BLOB, badMagic, 0, STATUS_INVALID_PARAMETER},
        {BCRYPT_DH_PUBLIC_BLOB, privateBlob, 0, STATUS_INVALID_PARAMETER},
        {BCRYPT_DH_PRIVATE_BLOB, otherX, 0, STATUS_INVALID_PARAMETER},
        {BCRYPT_DH_PRIVATE_BLOB, otherX, BCRYPT_NO_KEY_VALIDATION, STATUS_SUCCESS},
        {BCRYPT_DH_PUBLIC_BLOB, Blob(BCRYPT_DH_PUBLIC_MAGIC, {P, G, Generator(1)}), 0, STATUS_INVALID_PARAMETER},
        {BCRYPT_DH_PUBLIC_BLOB, Blob(BCRYPT_DH_PUBLIC_MAGIC, {Generator(0xFF, 125), Generator(2, 125),
                                    Generator(3, 125)}), 0, STATUS_INVALID_PARAMETER},
        {BCRYPT_ECCPUBLIC_BLOB, publicBlob, 0, STATUS_NOT_SUPPORTED},
    };
    for (const auto& c : cases) {
        KeyHandle key;
        // The streamed value is the case's index from zero, which names the failing entry.
        EXPECT_EQ(Import(Dh.Handle, c.Type, c.Blob, &key, c.Flags), c.Expected) << (&c - cases);
    }
}

TEST_F(DhTest, ParametersAndKeyLengthComeBeforeTheKey)
{
    ByteVector good = Parameters(P, G), flipped = P, pMinusOne = P;
    flipped[100] ^= 0x10;
    // P is odd, so clearing its lowest bit gives P - 1, whose powers are only 1 and P - 1.
    pMinusOne.back() ^= 1;
    ByteVector shortLength = good, wrongMagic = good;
    // The length field is little-endian: 524 is 0x20C, so its first byte drops from 0x0C to 0x0B
    // and the record claims 523 bytes. The magic starts at offset 4.
    shortLength[0] -= 1;
    wrongMagic[4] ^= 1;
    const struct {
        ByteVector Value;
        NTSTATUS Expected;
    } cases[] = {
        {Parameters(flipped, G), STATUS_INVALID_PARAMETER},
        {Parameters(P, Generator(1)), STATUS_INVALID_PARAMETER},
        {Parameters(P, pMinusOne), STATUS_INVALID_PARAMETER},
        {Parameters(P, Generator(0)), STATUS_INVALID_PARAMETER},
        {shortLength, STATUS_INVALID_PARAMETER},
        {wrongMagic, STATUS_INVALID_PARAMETER},
        {ByteVector(good.begin(), good.end() - 1), STATUS_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        KeyHandle key;
        EXPECT_EQ(NewKey(&key, c.Value), c.Expected) << (&c - cases);
    }
    // Ours is already finalized, so even a valid record comes too late.
    EXPECT_EQ(BCryptSetProperty(Ours.Handle, BCRYPT_DH_PARAMETERS, good.data(), (ULONG)good.size(), 0),
        STATUS_INVALID_HANDLE);

    // A new length drops parameters of the old one; the same length keeps them.
    KeyHandle key;
    // Starting at 1024 bits, the 2048-bit record doesn't fit; it is accepted once the length is
    // raised.
    ASSERT_EQ(BCryptGenerateKeyPair(Dh.Handle, &key.Handle, 1024, 0), STATUS_SUCCESS);
    ULONG bits = 2048;
    EXPECT_EQ(BCryptSetProperty(key.Handle, BCRYPT_DH_PARAMETERS, good.data(), (ULONG)good.size(), 0),
        STATUS_INVALID_PARAMETER);
    ASSERT_EQ(BCryptSetProperty(key.Handle, BCRYPT_KEY_LENGTH, (PUCHAR)&bits, sizeof(bits), 0), STATUS_SUCCESS);
    ASSERT_EQ(BCryptSetProperty(key.Handle, BCRYPT_DH_PARAMETERS, good.data(), (ULONG)good.size(), 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptSetProperty(key.Handle, BCRYPT_KEY_LENGTH, (PUCHAR)&bits, sizeof(bits), 0), STATUS_SUCCESS);
    // Refused although it lies between the accepted lengths 1024 and 2048.
    bits = 2000;
    EXPECT_EQ(BCryptSetProperty(key.Handle, BCRYPT_KEY_LENGTH, (PUCHAR)&bits, sizeof(bits), 0),
        STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptSetProperty(key.Handle, BCRYPT_KEY_LENGTH, (PUCHAR)&bits, 2, 0), STATUS_INVALID_PARAMETER);
    bits = 1024;
    ASSERT_EQ(BCryptSetProperty(key.Handle, BCRYPT_KEY_LENGTH, (PUCHAR)&bits, sizeof(bits), 0), STATUS_SUCCESS);
    // The return to 1024 dropped the 2048-bit parameters, and finalizing a key that has none gives
    // STATUS_NOT_IMPLEMENTED.
    EXPECT_EQ(BCryptFinalizeKeyPair(key.Handle, 0), STATUS_NOT_IMPLEMENTED);
}

// The prime test runs once per group, not per key; a group it refused is tested again.
TEST_F(DhTest, AGroupsPrimeIsTestedOnceForAllItsKeys)
{
    // Read after SetUp, so the work for the fixture's own key isn't counted.
    int before = PrimeTests;
    for (int i = 0; i < 3; i++) {
        KeyHandle key;
        EXPECT_EQ(NewKey(&key, Parameters(P, G)), STATUS_SUCCESS);
    }
    EXPECT_EQ(PrimeTests - before, 0); // SetUp's key checked it
    // Same prime but another generator counts as a new group: the first of these keys tests the
    // prime and the other two reuse the result.
    for (int i = 0; i < 3; i++) {
        KeyHandle key;
        EXPECT_EQ(NewKey(&key, Parameters(P, Generator(5))), STATUS_SUCCESS);
    }
    EXPECT_EQ(PrimeTests - before, 1);
    ByteVector composite = P;
    composite[100] ^= 0x10;
    for (int i = 0; i < 2; i++) {
        KeyHandle key;
        EXPECT_EQ(NewKey(&key, Parameters(composite, G)), STATUS_INVALID_PARAMETER);
    }
    // 1 from the group with generator 5, plus one for each of the two refusals.
    EXPECT_EQ(PrimeTests - before, 3);
}

TEST_F(DhTest, PeersThatGiveTheSecretAwayOrAnotherGroupAreRefused)
{
    ByteVector pMinusOne = P;
    pMinusOne.back() ^= 1;
    KeyHandle otherGroup;
    ASSERT_EQ(NewKey(&otherGroup, Parameters(P, Generator(5))), STATUS_SUCCESS);
    // These values fix the secret whatever our private value is: 0 gives 0, 1 gives 1, and P - 1
    // gives 1 or P - 1. They are imported without validation so that the agreement itself has to
    // refuse them.
    for (const ByteVector& y : {Generator(0), Generator(1), pMinusOne}) {
        KeyHandle peer;
        ASSERT_EQ(Import(Dh.Handle, BCRYPT_DH_PUBLIC_BLOB, Blob(BCRYPT_DH_PUBLIC_MAGIC, {P, G, y}), &peer,
                      BCRYPT_NO_KEY_VALIDATION),
            STATUS_SUCCESS);
        SecretHandle secret;
        EXPECT_EQ(BCryptSecretAgreement(Ours.Handle, peer.Handle, &secret.Handle, 0), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(secret.Handle, nullptr);
    }
    SecretHandle secret;
    // The prime is the same and only the generator differs, so comparing primes alone wouldn't be
    // enough.
    EXPECT_EQ(BCryptSecretAgreement(Ours.Handle, otherGroup.Handle, &secret.Handle, 0), STATUS_INVALID_PARAMETER);
}

} // namespace
