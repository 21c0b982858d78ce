// The DH family through the fronts on the simulated accelerator, its twin in the primitive
// provider: agreement with OpenSSL both ways on the RFC 3526 2048-bit group and the derivations
// over the secret, the built-in primes taken without a test, blobs to the byte, the order of
// "KeyLength" and "DHParameters", peers that give the secret away, and a busy or timed-out
// accelerator, and a 4096-bit secret through the request path.
#include "frontstest.h"
#include "openssl_dh.h"
#include "openssl_kdf.h"

#include "dh.h"
#include "handletable.h"
#include "requests.h"
#include "requestsend.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/dh.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace {

// Takes Diffie-Hellman keys through generation, parameters, finalizing, import, agreement and
// derivation at three levels: the Pym front functions, the operation table found in an object's
// header, and request packets in the last test. Calls through the table show the status of one
// implementation, while the fronts may pass the work on to software when SoftwareFailOver is set.
// Objects from the fronts are mostly recorded in the fixture's lists; those made through the table
// are destroyed and freed by the test itself. A generated key needs its parameters before it can
// be finalized, and must be finalized before it agrees.
constexpr ULONG Phase1Entry = 18, Phase2Entry = 19;
// Finalizing a key pair uses the first entry and the agreement the second; the test of the busy
// accelerator counts one call on each.
constexpr ULONG DhEntries[] = {Phase1Entry, Phase2Entry};
constexpr ULONG Bytes2048 = 256;

// BN_bn2binpad writes big-endian with zeros in front and returns -1 when the number does not fit,
// which the expectation reports.
Bytes Padded(const BIGNUM* Number, size_t Length)
{
    Bytes bytes(Length);
    EXPECT_EQ(BN_bn2binpad(Number, bytes.data(), (int)Length), (int)Length);
    return bytes;
}

// The MODP prime of the size as OpenSSL has it.
Bytes OpensslPrime(ULONG Bits)
{
    // A size that is not listed falls through to the 4096-bit prime, which then does not fit the
    // buffer in Padded and fails the test there.
    BIGNUM* (*prime)(BIGNUM*) = Bits == 768    ? BN_get_rfc2409_prime_768
                                : Bits == 1024 ? BN_get_rfc2409_prime_1024
                                : Bits == 1536 ? BN_get_rfc3526_prime_1536
                                : Bits == 2048 ? BN_get_rfc3526_prime_2048
                                : Bits == 3072 ? BN_get_rfc3526_prime_3072
                                               : BN_get_rfc3526_prime_4096;
    // Given null, OpenSSL allocates the number, so it is freed here once its bytes are copied.
    BIGNUM* p = prime(nullptr);
    Bytes bytes = Padded(p, Bits / 8);
    BN_free(p);
    return bytes;
}

// Length must be at least 1, since back() needs an element. A Value of 0 gives the number zero in
// full width.
Bytes Small(UCHAR Value, size_t Length)
{
    Bytes number(Length, 0);
    number.back() = Value;
    return number;
}

// The total length covers the header and both numbers, but the key length is taken from P alone,
// so G must be padded to the width of P. For 2048 bits that is 12 + 256 + 256 = 524 bytes.
Bytes Parameters(const Bytes& P, const Bytes& G)
{
    BCRYPT_DH_PARAMETER_HEADER header = {(ULONG)(sizeof(header) + P.size() + G.size()), BCRYPT_DH_PARAMETERS_MAGIC,
        (ULONG)P.size()};
    Bytes value((PUCHAR)&header, (PUCHAR)&header + sizeof(header));
    value.insert(value.end(), P.begin(), P.end());
    value.insert(value.end(), G.begin(), G.end());
    return value;
}

// The key length in the header is that of the first number, so all numbers must have one width.
// The order is P, G, y, and x at the end for a private blob.
Bytes Blob(ULONG Magic, std::initializer_list<Bytes> Numbers)
{
    BCRYPT_DH_KEY_BLOB header = {Magic, (ULONG)Numbers.begin()->size()};
    Bytes blob((PUCHAR)&header, (PUCHAR)&header + sizeof(header));
    for (const Bytes& number : Numbers) {
        blob.insert(blob.end(), number.begin(), number.end());
    }
    return blob;
}

// Each test gets a fresh fixture with the 2048-bit prime and g = 2 padded to 256 bytes, and a new
// algorithm handle for each Open.
class DhFamily : public FrontsTest {
protected:
    DhFamily() : FrontsTest(PYM_WINDOWS_8_VERSION_CODE, DhEntries) {}

    void RegisterFamilies() override { DhRegister(); }
    void UnregisterFamilies() override { DhUnregister(); }

    PVOID Open() { return FrontsTest::Open(BCRYPT_DH_ALGORITHM); }

    PVOID Import(PCWSTR Type, Bytes Blob, NTSTATUS Expected = STATUS_SUCCESS)
    {
        return FrontsTest::Import(Open(), Type, Blob, Expected);
    }

    // A finalized key of the size on the group.
    PVOID Generate(ULONG Bits, const Bytes& P, const Bytes& G, NTSTATUS Expected = STATUS_SUCCESS)
    {
        PVOID key = nullptr;
        EXPECT_EQ(PymGenerateKeyPair(Open(), &key, Bits, 0), STATUS_SUCCESS);
        // The key is recorded before its parameters are set, so it is in the list even when a
        // later step fails.
        Keys.insert(Keys.begin(), key);
        Bytes value = Parameters(P, G);
        EXPECT_EQ(PymSetProperty(key, BCRYPT_DH_PARAMETERS, value.data(), (ULONG)value.size(), 0), STATUS_SUCCESS);
        EXPECT_EQ(PymFinalizeKeyPair(key, 0), Expected);
        return key;
    }

    // Clears the caller's pointer first, so that a refused agreement is seen as null and not as an
    // earlier secret; only a secret that was made is recorded.
    NTSTATUS Agree(PVOID Private, PVOID Public, PVOID* Secret)
    {
        *Secret = nullptr;
        NTSTATUS status = PymSecretAgreement(Private, Public, Secret, 0);
        if (*Secret != nullptr) {
            Secrets.push_back(*Secret);
        }
        return status;
    }

    // y is the last number of a public blob: bytes 520 to 775 of the 776 that a 2048-bit key
    // gives. Other key sizes would be cut wrongly.
    static Bytes PublicValue(PVOID Key)
    {
        Bytes blob = Export(Key, BCRYPT_DH_PUBLIC_BLOB);
        return Bytes(blob.end() - Bytes2048, blob.end());
    }

    // With the hash name as the only parameter, this derivation is the plain SHA-256 of the
    // secret, so callers compare it with Sha256 of the expected bytes. The buffer length is the
    // sizeof of the literal and so includes the terminating null.
    static Bytes HashOf(PVOID Secret)
    {
        BCryptBuffer name = {sizeof(BCRYPT_SHA256_ALGORITHM), KDF_HASH_ALGORITHM, (PVOID)BCRYPT_SHA256_ALGORITHM};
        BCryptBufferDesc list = {BCRYPTBUFFER_VERSION, 1, &name};
        Bytes out(32);
        ULONG size = 0;
        EXPECT_EQ(PymDeriveKey(Secret, BCRYPT_KDF_HASH, &list, out.data(), 32, &size, 0), STATUS_SUCCESS);
        return out;
    }

    static Bytes Sha256(const Bytes& Data)
    {
        Bytes digest(SHA256_DIGEST_LENGTH);
        SHA256(Data.data(), Data.size(), digest.data());
        return digest;
    }

    static PPYM_DH_KEY_OBJECT AsDh(PVOID Key) { return (PPYM_DH_KEY_OBJECT)Key; }
    // Calls through this table go straight to the implementation the object belongs to, without
    // the fail-over of the fronts.
    static const PYM_ALG_OPS& Ops(PVOID Object) { return ((PPYM_OBJECT_HEADER)Object)->Ops; }

    Bytes P = OpensslPrime(2048), G = Small(2, Bytes2048);
};

TEST_F(DhFamily, AgreementMatchesOpensslBothWaysAndItsDerivations)
{
    PVOID ours = Generate(2048, P, G);
    EXPECT_TRUE(((PPYM_KEY_OBJECT)ours)->AcceleratorKeyMaterialPresent);
    EVP_PKEY* theirs = OpensslDhKey(nullptr);
    Bytes theirY = OpensslDhNumber(theirs, OSSL_PKEY_PARAM_PUB_KEY);
    Bytes theirX = OpensslDhNumber(theirs, OSSL_PKEY_PARAM_PRIV_KEY);
    PVOID theirPublic = Import(BCRYPT_DH_PUBLIC_BLOB, Blob(BCRYPT_DH_PUBLIC_MAGIC, {P, G, theirY}));
    PVOID secret = nullptr;
    ASSERT_EQ(Agree(ours, theirPublic, &secret), STATUS_SUCCESS);
    // Shows that the accelerator made the secret; an agreement that failed over would set this
    // flag.
    EXPECT_FALSE(((PPYM_OBJECT_HEADER)secret)->SoftwareOnly);
    Bytes expected = OpensslDhDerive(theirs, PublicValue(ours));
    Bytes raw(Bytes2048);
    ULONG size = 0;
    ASSERT_EQ(PymGetObjectProperty(secret, PymHandleTypeSecret, PYM_SECRET_DATA_PROPERTY, raw.data(), Bytes2048, &size,
                  0),
        STATUS_SUCCESS);
    EXPECT_EQ(raw, expected);
    EXPECT_EQ(HashOf(secret), Sha256(expected));
    // The three party fields are joined in this order into the other information "iduv" that
    // OpenSSL gets below.
    BCryptBuffer buffers[] = {{sizeof(BCRYPT_SHA512_ALGORITHM), KDF_HASH_ALGORITHM, (PVOID)BCRYPT_SHA512_ALGORITHM},
        {2, KDF_ALGORITHMID, (PVOID) "id"}, {1, KDF_PARTYUINFO, (PVOID) "u"}, {1, KDF_PARTYVINFO, (PVOID) "v"}};
    BCryptBufferDesc list = {BCRYPTBUFFER_VERSION, 4, buffers};
    // SHA-512 gives 64 bytes a round, so 100 bytes need a second round, of which 36 bytes are
    // used.
    Bytes concat(100);
    ASSERT_EQ(PymDeriveKey(secret, BCRYPT_KDF_SP80056A_CONCAT, &list, concat.data(), 100, &size, 0), STATUS_SUCCESS);
    EXPECT_EQ(concat, OpensslSskdf("SHA512", expected, Text("iduv"), 100));

    // Their private key imported here agrees the same value with our public key.
    PVOID theirPrivate = Import(BCRYPT_DH_PRIVATE_BLOB, Blob(BCRYPT_DH_PRIVATE_MAGIC, {P, G, theirY, theirX}));
    // The same two key pairs with the roles exchanged: their x with our y must give the secret
    // that our x gave with their y.
    PVOID ourPublic = Import(BCRYPT_DH_PUBLIC_BLOB, Export(ours, BCRYPT_DH_PUBLIC_BLOB));
    PVOID back = nullptr;
    ASSERT_EQ(Agree(theirPrivate, ourPublic, &back), STATUS_SUCCESS);
    EXPECT_EQ(HashOf(back), Sha256(expected));
    EVP_PKEY_free(theirs);
}

// x = 1 makes y = g: the secret of a peer y = 5 keeps its 255 leading zero bytes.
TEST_F(DhFamily, SecretsKeepLeadingZeroBytes)
{
    PVOID small = Import(BCRYPT_DH_PRIVATE_BLOB, Blob(BCRYPT_DH_PRIVATE_MAGIC, {P, G, G, Small(1, Bytes2048)}));
    Bytes peerY = Small(5, Bytes2048);
    PVOID peer = Import(BCRYPT_DH_PUBLIC_BLOB, Blob(BCRYPT_DH_PUBLIC_MAGIC, {P, G, peerY}));
    PVOID secret = nullptr;
    ASSERT_EQ(Agree(small, peer, &secret), STATUS_SUCCESS);
    // The hash covers all 256 bytes; a secret cut down to its one significant byte would give
    // another digest.
    EXPECT_EQ(HashOf(secret), Sha256(peerY));
}

TEST_F(DhFamily, BuiltInPrimesNeedNoTestAndOthersAreTested)
{
    for (ULONG bits : {768u, 1024u, 1536u, 2048u, 3072u, 4096u}) {
        SCOPED_TRACE(bits);
        Bytes p = OpensslPrime(bits);
        LONG isPrime = 0;
        ULONG64 before = Calls(PrimeTestEntry);
        ASSERT_EQ(DhCheckPrime(bits, p.data(), &isPrime), STATUS_SUCCESS);
        EXPECT_EQ(isPrime, 1);
        // An unchanged call count proves that the prime was recognised by its bytes and not tested
        // on the accelerator.
        EXPECT_EQ(Calls(PrimeTestEntry), before);
        EXPECT_TRUE(std::equal(p.begin(), p.end(), DhBuiltInPrime(bits)));
    }
    // One bit changed: the test runs, three witnesses, and the parameters are refused.
    Bytes flipped = P;
    // The bit lies in the middle of the number, so the value keeps its size and stays odd, and
    // only the comparison with the built-in prime and the prime test can tell it apart.
    flipped[128] ^= 0x04;
    PPYM_ALG_OBJECT algorithm = (PPYM_ALG_OBJECT)Open();
    const PYM_ALG_OPS& ops = Ops(algorithm);
    PPYM_KEY_OBJECT key = ops.CreateKeyObject(algorithm, 2048);
    ASSERT_EQ(ops.GenerateKeyPair(algorithm, key, 2048, 0), STATUS_SUCCESS);
    Bytes value = Parameters(flipped, G);
    ULONG64 before = Calls(PrimeTestEntry);
    EXPECT_EQ(ops.SetProperty(key, BCRYPT_DH_PARAMETERS, value.data(), (ULONG)value.size(), 0), STATUS_INVALID_PARAMETER);
    EXPECT_GT(Calls(PrimeTestEntry), before);
    // Refused parameters leave no trace: P in the key is still all zeros.
    EXPECT_EQ(Bytes(AsDh(key)->P, AsDh(key)->P + Bytes2048), Bytes(Bytes2048, 0));
    // Through the front with fail-over the twin tests the prime too.
    PVOID front = nullptr;
    ASSERT_EQ(PymGenerateKeyPair(Open(), &front, 2048, 0), STATUS_SUCCESS);
    Keys.push_back(front);
    EXPECT_EQ(PymSetProperty(front, BCRYPT_DH_PARAMETERS, value.data(), (ULONG)value.size(), 0),
        STATUS_INVALID_PARAMETER);
    // The test made this key through the table, so it must destroy it and then free the memory
    // itself.
    EXPECT_EQ(ops.DestroyKey(key), STATUS_SUCCESS);
    PoolWipeAndFree(key);
}

// Public blobs are exactly 8 + 3 k bytes, private ones 8 + 4 k; an export capacity of 8192 is
// refused even for a size query.
TEST_F(DhFamily, BlobLengthBoundaries)
{
    PVOID ours = Generate(2048, P, G);
    Bytes publicBlob = Export(ours, BCRYPT_DH_PUBLIC_BLOB), privateBlob = Export(ours, BCRYPT_DH_PRIVATE_BLOB);
    ASSERT_EQ(publicBlob.size(), 8u + 3 * Bytes2048);
    ASSERT_EQ(privateBlob.size(), 8u + 4 * Bytes2048);
    const PYM_ALG_OPS& ops = Ops(ours);
    PPYM_ALG_OBJECT algorithm = (PPYM_ALG_OBJECT)Open();
    Bytes longer = publicBlob, huge = publicBlob;
    longer.push_back(0);
    // Bytes 4 to 7 hold the key length in little-endian order, here 0x7FFFFFFF. The expected size
    // 8 + 3 k is then 6442450949, which does not fit 32 bits, so a sum that wrapped could not be
    // trusted to refuse it.
    huge[4] = 0xFF, huge[5] = 0xFF, huge[6] = 0xFF, huge[7] = 0x7F;
    // Each row breaks one rule about type, magic or length. The blob of three empty numbers is
    // different: its 8 bytes agree with a key length of 0, and it ends in STATUS_NO_MEMORY instead
    // of STATUS_INVALID_PARAMETER.
    const struct {
        PCWSTR Type;
        Bytes Blob;
        NTSTATUS Expected;
    } cases[] = {
        {BCRYPT_DH_PUBLIC_BLOB, publicBlob, STATUS_SUCCESS},
        {BCRYPT_DH_PRIVATE_BLOB, privateBlob, STATUS_SUCCESS},
        {BCRYPT_DH_PUBLIC_BLOB, longer, STATUS_INVALID_PARAMETER},
        {BCRYPT_DH_PUBLIC_BLOB, Bytes(publicBlob.begin(), publicBlob.end() - 1), STATUS_INVALID_PARAMETER},
        {BCRYPT_DH_PRIVATE_BLOB, publicBlob, STATUS_INVALID_PARAMETER},
        {BCRYPT_DH_PUBLIC_BLOB, privateBlob, STATUS_INVALID_PARAMETER},
        {BCRYPT_DH_PUBLIC_BLOB, huge, STATUS_INVALID_PARAMETER},
        {BCRYPT_DH_PUBLIC_BLOB, Bytes(publicBlob.begin(), publicBlob.begin() + 7), STATUS_INVALID_PARAMETER},
        {BCRYPT_DH_PUBLIC_BLOB, Blob(BCRYPT_DH_PUBLIC_MAGIC, {Bytes(), Bytes(), Bytes()}), STATUS_NO_MEMORY},
        {BCRYPT_ECCPUBLIC_BLOB, publicBlob, STATUS_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        // Every row imports into a new key object, so that no row sees what an earlier one left
        // behind.
        PPYM_KEY_OBJECT key = ops.CreateKeyObject(algorithm, 0);
        Bytes blob = c.Blob;
        EXPECT_EQ(ops.ImportKeyPair(algorithm, c.Type, key, blob.data(), (ULONG)blob.size(), 0), c.Expected)
            << (&c - cases);
        ops.DestroyKey(key);
        PoolWipeAndFree(key);
    }
    ULONG size = 0;
    PPYM_KEY_OBJECT k = (PPYM_KEY_OBJECT)ours;
    Bytes out(8192);
    EXPECT_EQ(ops.ExportKey(k, nullptr, BCRYPT_DH_PUBLIC_BLOB, nullptr, 8192, &size, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ops.ExportKey(k, nullptr, BCRYPT_DH_PUBLIC_BLOB, out.data(), 8191, &size, 0), STATUS_SUCCESS);
    // One byte short of the 776 needed; the size reported must still be the full one, so that a
    // caller can try again.
    EXPECT_EQ(ops.ExportKey(k, nullptr, BCRYPT_DH_PUBLIC_BLOB, out.data(), 8 + 3 * Bytes2048 - 1, &size, 0),
        STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 8 + 3 * Bytes2048);
    PVOID publicOnly = Import(BCRYPT_DH_PUBLIC_BLOB, publicBlob);
    // A key imported from a public blob has no x to export, and even the size query is refused.
    EXPECT_EQ(PymExportKey(publicOnly, nullptr, BCRYPT_DH_PRIVATE_BLOB, nullptr, 0, &size, 0), STATUS_INVALID_PARAMETER);

    // A 1000-byte key imports and exports, but agrees with nothing.
    Bytes big = Blob(BCRYPT_DH_PRIVATE_MAGIC, {Bytes(1000, 0xFF), Small(2, 1000), Small(4, 1000), Small(2, 1000)});
    // From here on no software path can take over, so the refusal below is that of the first
    // implementation.
    PymDriverConfig.SoftwareFailOver = FALSE;
    PVOID odd = Import(BCRYPT_DH_PRIVATE_BLOB, big);
    ASSERT_NE(odd, nullptr);
    EXPECT_EQ(Export(odd, BCRYPT_DH_PRIVATE_BLOB), big);
    PVOID secret = nullptr;
    EXPECT_EQ(Agree(odd, odd, &secret), STATUS_INVALID_PARAMETER);
}

TEST_F(DhFamily, KeyLengthAndParametersInTheirOrder)
{
    PPYM_ALG_OBJECT algorithm = (PPYM_ALG_OBJECT)Open();
    const PYM_ALG_OPS& ops = Ops(algorithm);
    PPYM_KEY_OBJECT key = ops.CreateKeyObject(algorithm, 1023);
    EXPECT_EQ(ops.GenerateKeyPair(algorithm, key, 1000, 0), STATUS_NOT_SUPPORTED);
    // 1023 bits round up to 128 whole bytes, while 1000 bits were refused just above.
    ASSERT_EQ(ops.GenerateKeyPair(algorithm, key, 1023, 0), STATUS_SUCCESS);
    EXPECT_EQ(AsDh(key)->KeyLength, 128u);
    ULONG bits = 2048, size = 0, read = 0;
    // "KeyLength" first, then parameters of that length.
    ASSERT_EQ(ops.SetProperty(key, BCRYPT_KEY_LENGTH, (PUCHAR)&bits, sizeof(bits), 0), STATUS_SUCCESS);
    Bytes good = Parameters(P, G);
    ASSERT_EQ(ops.SetProperty(key, BCRYPT_DH_PARAMETERS, good.data(), (ULONG)good.size(), 0), STATUS_SUCCESS);
    ASSERT_EQ(ops.GetProperty(key, BCRYPT_KEY_LENGTH, (PUCHAR)&read, sizeof(read), &size, 0), STATUS_SUCCESS);
    EXPECT_EQ(read, 2048u);
    // Shrinking after the parameters drops them: no cut prime is left to finalize on.
    bits = 1024;
    ASSERT_EQ(ops.SetProperty(key, BCRYPT_KEY_LENGTH, (PUCHAR)&bits, sizeof(bits), 0), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(AsDh(key)->P, AsDh(key)->P + 128), Bytes(128, 0));
    // Without parameters there is no group to make a key on, so finalizing fails until a matching
    // set is accepted.
    EXPECT_EQ(ops.FinalizeKeyPair(key, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(ops.SetProperty(key, BCRYPT_DH_PARAMETERS, good.data(), (ULONG)good.size(), 0), STATUS_INVALID_PARAMETER);

    // p is odd, so clearing its lowest bit gives p - 1.
    Bytes p1024 = OpensslPrime(1024), pMinusOne = p1024, wrongLength = Parameters(p1024, Small(2, 128)),
          wrongMagic = wrongLength;
    pMinusOne.back() ^= 1;
    // The total is 12 + 128 + 128 = 268, or 0x010C; adding 1 to the low byte gives 269 without a
    // carry. Byte 4 is the low byte of the magic.
    wrongLength[0] += 1;
    wrongMagic[4] ^= 1;
    // The good row has to stay last: it gives the key the parameters that the finalizing at the
    // end of the test needs.
    const struct {
        const char* Name;
        Bytes Value;
        NTSTATUS Expected;
    } cases[] = {
        {"g 1", Parameters(p1024, Small(1, 128)), STATUS_INVALID_PARAMETER},
        {"g 0", Parameters(p1024, Small(0, 128)), STATUS_INVALID_PARAMETER},
        {"g p - 1", Parameters(p1024, pMinusOne), STATUS_INVALID_PARAMETER},
        {"cbLength", wrongLength, STATUS_INVALID_PARAMETER},
        {"magic", wrongMagic, STATUS_INVALID_PARAMETER},
        {"cbKeyLength", Parameters(OpensslPrime(768), Small(2, 96)), STATUS_INVALID_PARAMETER},
        {"good", Parameters(p1024, Small(2, 128)), STATUS_SUCCESS},
    };
    for (const auto& c : cases) {
        Bytes value = c.Value;
        EXPECT_EQ(ops.SetProperty(key, BCRYPT_DH_PARAMETERS, value.data(), (ULONG)value.size(), 0), c.Expected)
            << c.Name;
    }
    // As little-endian these bytes read 2048, a valid size, so the refusal is due to the value
    // having 2 bytes instead of the 4 of a ULONG.
    UCHAR shortValue[2] = {0, 8};
    EXPECT_EQ(ops.SetProperty(key, BCRYPT_KEY_LENGTH, shortValue, 2, 0), STATUS_INVALID_PARAMETER);
    bits = 2000;
    EXPECT_EQ(ops.SetProperty(key, BCRYPT_KEY_LENGTH, (PUCHAR)&bits, sizeof(bits), 0), STATUS_INVALID_PARAMETER);
    bits = 2048;
    EXPECT_EQ(ops.SetProperty(algorithm, BCRYPT_KEY_LENGTH, (PUCHAR)&bits, sizeof(bits), 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ops.SetProperty(algorithm, BCRYPT_DH_PARAMETERS, good.data(), (ULONG)good.size(), 0),
        STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ops.GetProperty(algorithm, BCRYPT_KEY_LENGTH, (PUCHAR)&read, sizeof(read), &size, 0),
        STATUS_NOT_SUPPORTED);
    // Succeeds only if the refused lengths of 2 bytes and of 2000 bits did not drop the parameters
    // accepted before.
    ASSERT_EQ(ops.FinalizeKeyPair(key, 0), STATUS_SUCCESS);
    ops.DestroyKey(key);
    PoolWipeAndFree(key);
}

// y = 0, 1 and p - 1, or a peer of another group, agree nothing, with fail-over on and off.
TEST_F(DhFamily, PeersThatGiveTheSecretAwayAreRefused)
{
    PVOID ours = Generate(2048, P, G);
    // For y = 0 and y = 1 the secret is y itself, and for p - 1 it is 1 or p - 1, whatever x is.
    // Anyone could name it without knowing a private key.
    Bytes pMinusOne = P;
    pMinusOne.back() ^= 1;
    // The prime is the same and only g differs, so a comparison of the primes alone would let this
    // peer through.
    PVOID otherGroup = Generate(2048, P, Small(5, Bytes2048));
    // FALSE comes first because a refusal with fail-over on leaves the key to software; in the
    // other order the accelerator's own refusal would not be seen.
    for (BOOLEAN failOver : {FALSE, TRUE}) {
        SCOPED_TRACE(failOver);
        PymDriverConfig.SoftwareFailOver = failOver;
        for (const Bytes& y : {Small(0, Bytes2048), Small(1, Bytes2048), pMinusOne}) {
            PVOID peer = Import(BCRYPT_DH_PUBLIC_BLOB, Blob(BCRYPT_DH_PUBLIC_MAGIC, {P, G, y}));
            PVOID secret = nullptr;
            EXPECT_EQ(Agree(ours, peer, &secret), STATUS_INVALID_PARAMETER);
            EXPECT_EQ(secret, nullptr);
        }
        PVOID secret = nullptr;
        EXPECT_EQ(Agree(ours, otherGroup, &secret), STATUS_INVALID_PARAMETER);
    }
    // The slot refuses a secret or another family's key as the peer. A refused agreement with
    // fail-over on left the key to software: a new one agrees on the accelerator.
    ours = Generate(2048, P, G);
    PVOID peer = Import(BCRYPT_DH_PUBLIC_BLOB, Export(ours, BCRYPT_DH_PUBLIC_BLOB));
    PVOID secret = nullptr;
    ASSERT_EQ(Agree(ours, peer, &secret), STATUS_SUCCESS);
    const PYM_ALG_OPS& ops = Ops(ours);
    PPYM_SECRET_OBJECT slotSecret = ops.CreateSecretObject((PPYM_KEY_OBJECT)ours);
    // A copy on the stack with a changed magic: the peer's numbers are all valid, so only the
    // check of the magic can refuse it. The copy is never destroyed or freed, as the original owns
    // its contents.
    PYM_DH_KEY_OBJECT other = *AsDh(peer);
    other.Key.Header.Magic = 0x4453414B;
    EXPECT_EQ(ops.SecretAgreement((PPYM_KEY_OBJECT)ours, (PPYM_KEY_OBJECT)secret, slotSecret, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ops.SecretAgreement((PPYM_KEY_OBJECT)ours, &other.Key, slotSecret, 0), STATUS_INVALID_HANDLE);
    // Keys and secrets are crossed here on purpose: each operation must recognise the wrong kind
    // of object by its header before it reads any field.
    EXPECT_EQ(ops.DestroyKey((PPYM_KEY_OBJECT)secret), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ops.DestroySecret((PPYM_SECRET_OBJECT)ours), STATUS_INVALID_HANDLE);
    ULONG size = 0;
    EXPECT_EQ(ops.DeriveKey((PPYM_SECRET_OBJECT)ours, BCRYPT_KDF_HASH, nullptr, nullptr, 0, &size, 0),
        STATUS_INVALID_HANDLE);
    EXPECT_EQ(ops.GetProperty(ours, PYM_SECRET_DATA_PROPERTY, nullptr, 0, &size, 0), STATUS_INVALID_HANDLE);
    // This object is of the right kind, but no agreement has filled it, so there is no secret to
    // read.
    EXPECT_EQ(ops.GetProperty(slotSecret, PYM_SECRET_DATA_PROPERTY, nullptr, 0, &size, 0), STATUS_INVALID_HANDLE);
    // A short buffer gets nothing and the size it needs.
    Bytes raw(Bytes2048 - 1, 0xEE);
    EXPECT_EQ(ops.GetProperty(secret, PYM_SECRET_DATA_PROPERTY, raw.data(), (ULONG)raw.size(), &size, 0),
        STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, Bytes2048);
    // The filler is intact, so not even a part of the secret was copied.
    EXPECT_EQ(raw, Bytes(Bytes2048 - 1, 0xEE));
    EXPECT_EQ(ops.DestroySecret(slotSecret), STATUS_SUCCESS);
    PoolWipeAndFree(slotSecret);
}

// -2 from entry 18 or 19 is STATUS_RETRY after one call; the front then agrees in software.
TEST_F(DhFamily, BusyOrTimedOutPhasesFailOver)
{
    // Both keys are finalized before any fault is set, so the second phase starts from good keys
    // and only the agreement meets the fault.
    PVOID ours = Generate(2048, P, G);
    PVOID peer = Import(BCRYPT_DH_PUBLIC_BLOB, Export(Generate(2048, P, G), BCRYPT_DH_PUBLIC_BLOB));
    const PYM_ALG_OPS& ops = Ops(ours);
    PPYM_ALG_OBJECT algorithm = (PPYM_ALG_OBJECT)Open();
    Bytes value = Parameters(P, G);
    for (ULONG entry : {Phase1Entry, Phase2Entry}) {
        SCOPED_TRACE(entry);
        ASSERT_EQ(HylAccelSetFault(Device, entry, ACCEL_STATUS_RETRY, HYL_ACCEL_ALWAYS), STATUS_SUCCESS);
        ULONG64 before = Calls(entry);
        PPYM_KEY_OBJECT key = ops.CreateKeyObject(algorithm, 2048);
        PPYM_SECRET_OBJECT secret = ops.CreateSecretObject((PPYM_KEY_OBJECT)ours);
        ASSERT_EQ(ops.GenerateKeyPair(algorithm, key, 2048, 0), STATUS_SUCCESS);
        ASSERT_EQ(ops.SetProperty(key, BCRYPT_DH_PARAMETERS, value.data(), (ULONG)value.size(), 0), STATUS_SUCCESS);
        // Each pass runs just the operation that uses the faulty entry; the other object stays as
        // it was created.
        NTSTATUS status = entry == Phase1Entry ? ops.FinalizeKeyPair(key, 0)
                                               : ops.SecretAgreement((PPYM_KEY_OBJECT)ours, (PPYM_KEY_OBJECT)peer, secret, 0);
        EXPECT_EQ(status, STATUS_RETRY);
        // Exactly one more call: the table operation does not retry by itself but hands
        // STATUS_RETRY to its caller.
        EXPECT_EQ(Calls(entry), before + 1);
        // A failed operation leaves neither a partial private number in the key nor a value in the
        // secret.
        EXPECT_EQ(Bytes(AsDh(key)->X, AsDh(key)->X + Bytes2048), Bytes(Bytes2048, 0));
        EXPECT_EQ(((PPYM_DH_SECRET_OBJECT)secret)->Value, nullptr);
        ops.DestroyKey(key);
        PoolWipeAndFree(key);
        ops.DestroySecret(secret);
        PoolWipeAndFree(secret);

        // Through the fronts, a busy or timed-out accelerator leaves the work to the twin.
        for (ACCEL_STATUS fault : {ACCEL_STATUS_RETRY, ACCEL_STATUS_TIMEOUT}) {
            ASSERT_EQ(HylAccelSetFault(Device, entry, fault, HYL_ACCEL_ALWAYS), STATUS_SUCCESS);
            // The first phase runs when a key is finalized, so a new key must be generated under
            // the fault; for the second phase the existing key will do.
            PVOID mine = entry == Phase1Entry ? Generate(2048, P, G) : ours;
            PVOID agreed = nullptr;
            ASSERT_EQ(Agree(mine, peer, &agreed), STATUS_SUCCESS);
            EXPECT_TRUE(((PPYM_OBJECT_HEADER)agreed)->SoftwareOnly);
            Bytes derived(32);
            ULONG size = 0;
            BCryptBuffer name = {sizeof(BCRYPT_SHA256_ALGORITHM), KDF_HASH_ALGORITHM, (PVOID)BCRYPT_SHA256_ALGORITHM};
            BCryptBufferDesc list = {BCRYPTBUFFER_VERSION, 1, &name};
            EXPECT_EQ(PymDeriveKey(agreed, BCRYPT_KDF_HASH, &list, derived.data(), 32, &size, 0), STATUS_SUCCESS);
            EXPECT_EQ(size, 32u);
        }
        // Removes the fault, so the next pass meets only the one it sets itself.
        HylAccelSetFault(Device, entry, ACCEL_STATUS_SUCCESS, 0);
    }
}

// A 4096-bit secret is 512 bytes: exactly the reply capacity the user-mode provider sends. One
// byte less makes no secret and hands out no handle.
TEST_F(DhFamily, RequestPathAgreesA4096BitSecretIntoTheReplyCapacity)
{
    // Without fail-over every step must succeed on the accelerator, which SoftwareOnly = 0 in the
    // replies confirms.
    PymDriverConfig.SoftwareFailOver = FALSE;
    ASSERT_EQ(HandleTablesInitialize(), STATUS_SUCCESS);
    PYM_OP_OPEN_ALGORITHM_PROVIDER open = {};
    PutName(open.AlgorithmName, BCRYPT_DH_ALGORITHM);
    Sent opened = Send(PYM_OPCODE_OPEN_ALGORITHM_PROVIDER, open, {}, 8);
    ASSERT_EQ(opened.Status, STATUS_SUCCESS);
    Bytes parameters = Parameters(OpensslPrime(4096), Small(2, 512));
    PYM_HANDLE keys[2] = {};
    // Both keys get the same parameters, since keys of different groups would be refused at the
    // agreement.
    for (PYM_HANDLE& key : keys) {
        PYM_OP_GENERATE_KEY_PAIR generate = {{0, 0, 0, HandleOf(opened)}, 4096, 0};
        Sent generated = Send(PYM_OPCODE_GENERATE_KEY_PAIR, generate, {}, 8);
        ASSERT_EQ(generated.Status, STATUS_SUCCESS);
        key = HandleOf(generated);
        PYM_OP_SET_PROPERTY set = {{0, 0, 0, key}, {}, (ULONG)parameters.size(), 0, {}};
        PutName(set.Property, BCRYPT_DH_PARAMETERS);
        ASSERT_EQ(Send(PYM_OPCODE_SET_PROPERTY, set, parameters, 0).Status, STATUS_SUCCESS);
        PYM_OP_FINALIZE_KEY_PAIR finalize = {{0, 0, 0, key}, 0};
        ASSERT_EQ(Send(PYM_OPCODE_FINALIZE_KEY_PAIR, finalize, {}, 0).Status, STATUS_SUCCESS);
    }
    Bytes raw[2];
    for (int i = 0; i < 2; i++) {
        PYM_OP_SECRET_AGREEMENT agreement = {};
        // The first round uses key 0 as the private side and key 1 as the public one, the second
        // round the reverse, so the two secrets must be equal.
        agreement.Header.Handle = keys[i];
        agreement.PublicKey = keys[1 - i];
        agreement.Reply.Length = PYM_AGREEMENT_SECRET_CAPACITY;
        Sent reply = Send(PYM_OPCODE_SECRET_AGREEMENT, agreement, {}, sizeof(PYM_AGREEMENT_REPLY) + 512);
        ASSERT_EQ(reply.Status, STATUS_SUCCESS);
        PYM_AGREEMENT_REPLY answer;
        std::memcpy(&answer, reply.Output.data(), sizeof(answer));
        EXPECT_EQ(answer.Length, 512u);
        EXPECT_EQ(answer.SoftwareOnly, 0u);
        EXPECT_NE(answer.Secret, 0u);
        EXPECT_EQ(reply.Bytes, sizeof(PYM_AGREEMENT_REPLY) + 512);
        raw[i].assign(reply.Output.begin() + sizeof(PYM_AGREEMENT_REPLY), reply.Output.end());
    }
    EXPECT_EQ(raw[0], raw[1]);
    // Two outputs that were never written would be equal too, so equality alone would prove
    // nothing.
    EXPECT_NE(raw[0], Bytes(512, 0));

    PYM_OP_SECRET_AGREEMENT agreement = {};
    agreement.Header.Handle = keys[0];
    agreement.PublicKey = keys[1];
    // The output buffer below keeps its full size and only the capacity named in the request is
    // 511, so the refusal must come from that field.
    agreement.Reply.Length = PYM_AGREEMENT_SECRET_CAPACITY - 1;
    Sent reply = Send(PYM_OPCODE_SECRET_AGREEMENT, agreement, {}, sizeof(PYM_AGREEMENT_REPLY) + 512);
    EXPECT_EQ(reply.Status, STATUS_BUFFER_TOO_SMALL);
    // Starts at 1, so the 0 compared below can only come from the reply.
    PYM_HANDLE none = 1;
    std::memcpy(&none, reply.Output.data() + offsetof(PYM_AGREEMENT_REPLY, Secret), sizeof(none));
    EXPECT_EQ(none, 0u);
    EXPECT_TRUE(std::all_of(reply.Output.begin() + sizeof(PYM_AGREEMENT_REPLY), reply.Output.end(),
        [](UCHAR byte) { return byte == 0; }));
    // The test closes none of its handles. It reports its process as ended, which is what FALSE
    // tells a process notify routine, and only then shuts the tables down.
    ProcessNotifyRoutine(nullptr, (HANDLE)(ULONG_PTR)Process, FALSE);
    HandleTablesShutdown();
}

} // namespace
