/*
 * Checks how BCrypt lists, opens and describes its algorithms and how it hands out random bytes.
 * The tests steer the library through an environment variable for the Windows version and through
 * hooks that inject failures or choose the random bytes. These settings belong to the process and
 * not to a test, so the fixture puts them back after each one. Small helpers make a call, expect
 * it to succeed and return its result as a standard container, which leaves the tests to compare
 * values.
 */
#include "cng_test.h"

#include <hyl/cng_control.h>

#include <cstdlib>
#include <set>
#include <vector>

namespace {

struct CngProvider : testing::Test {
    // Runs after a failed assertion too, so a test that stops early does not leave its version,
    // failure or seed to the next one.
    void TearDown() override
    {
        unsetenv("HYL_WINDOWS_VERSION");
        HylCngSetEnumerationFailure(STATUS_SUCCESS);
        HylCngSetOpenFailure(nullptr, STATUS_SUCCESS);
        HylCngSetRandomSeed(nullptr, 0);
        HylCngSetRandomBytes(nullptr, 0);
    }
    // The last argument lets a second call replace the version set by the first, which the loop
    // over versions relies on.
    static void Emulate(const char* Version) { setenv("HYL_WINDOWS_VERSION", Version, 1); }
};

// Names of the algorithms listed for a mask of operations. They are copied into the set before the
// list is freed, and a name listed twice counts once.
std::set<std::u16string> Algorithms(ULONG Operations)
{
    ULONG count = 0;
    BCRYPT_ALGORITHM_IDENTIFIER* list = nullptr;
    EXPECT_EQ(BCryptEnumAlgorithms(Operations, &count, &list, 0), STATUS_SUCCESS);
    std::set<std::u16string> names;
    for (ULONG i = 0; i < count; ++i) {
        // A class is a number from 1 and an operation is a bit, so class n belongs to bit n - 1:
        // class 2, hashing, gives 1 << 1 = 2, which is BCRYPT_HASH_OPERATION. An entry outside the
        // requested mask fails here.
        EXPECT_EQ(Operations & (1u << (list[i].dwClass - 1)), 1u << (list[i].dwClass - 1));
        names.insert(list[i].pszName);
    }
    BCryptFreeBuffer(list);
    return names;
}

bool PrimitiveProviderOffers(PCWSTR Algorithm)
{
    ULONG count = 0;
    BCRYPT_PROVIDER_NAME* list = nullptr;
    EXPECT_EQ(BCryptEnumProviders(Algorithm, &count, &list, 0), STATUS_SUCCESS);
    // The count is tested first, so the first entry is not read when the list is empty. A second
    // provider for the algorithm would also make this false.
    bool offered = count == 1 && std::u16string(list[0].pszProviderName) == MS_PRIMITIVE_PROVIDER;
    BCryptFreeBuffer(list);
    return offered;
}

TEST_F(CngProvider, WindowsTenAddsGenericCurvesXtsAndTlsKdfs)
{
    // The same expectations run under both versions; the ones that depend on ten are what the
    // later version adds.
    for (const char* version : {"6.3", "10.0"}) {
        SCOPED_TRACE(version);
        Emulate(version);
        bool ten = std::string(version) == "10.0";
        auto ciphers = Algorithms(BCRYPT_CIPHER_OPERATION);
        EXPECT_EQ(ciphers.count(u"AES"), 1u);
        EXPECT_EQ(ciphers.count(u"XTS-AES"), ten ? 1u : 0u);
        // Two operations in one mask give the union of their algorithms: agreement brings
        // ECDH_P256, signature brings DSA, and the cipher AES stays out.
        auto agreementAndSignature = Algorithms(BCRYPT_SECRET_AGREEMENT_OPERATION | BCRYPT_SIGNATURE_OPERATION);
        EXPECT_EQ(agreementAndSignature.count(u"ECDH_P256"), 1u);
        EXPECT_EQ(agreementAndSignature.count(u"DSA"), 1u);
        EXPECT_EQ(agreementAndSignature.count(u"ECDH"), ten ? 1u : 0u);
        EXPECT_EQ(agreementAndSignature.count(u"ECDSA"), ten ? 1u : 0u);
        EXPECT_EQ(agreementAndSignature.count(u"AES"), 0u);
        EXPECT_EQ(Algorithms(BCRYPT_KEY_DERIVATION_OPERATION).count(u"TLS1_2_KDF"), ten ? 1u : 0u);
        // An exact count under both versions, so a hash algorithm added to or dropped from the
        // list has to be reflected here.
        EXPECT_EQ(Algorithms(BCRYPT_HASH_OPERATION).size(), 9u);
        EXPECT_TRUE(PrimitiveProviderOffers(u"RSA_SIGN"));
        EXPECT_EQ(PrimitiveProviderOffers(u"ECDH"), ten);
        EXPECT_EQ(PrimitiveProviderOffers(u"XTS-AES"), ten);
        // Names are matched with their case, so the lower-case form finds no provider.
        EXPECT_FALSE(PrimitiveProviderOffers(u"rsa"));
        BCRYPT_ALG_HANDLE handle = nullptr;
        EXPECT_EQ(BCryptOpenAlgorithmProvider(&handle, u"TLS1_1_KDF", nullptr, 0), ten ? STATUS_SUCCESS : STATUS_NOT_FOUND);
        if (handle != nullptr) {
            EXPECT_EQ(BCryptCloseAlgorithmProvider(handle, 0), STATUS_SUCCESS);
        }
    }
}

TEST_F(CngProvider, EnumerationArguments)
{
    ULONG count = 0;
    BCRYPT_ALGORITHM_IDENTIFIER* list = nullptr;
    // Refused in turn: a mask with no operation, a mask with an undefined bit, and flags other
    // than zero.
    EXPECT_EQ(BCryptEnumAlgorithms(0, &count, &list, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptEnumAlgorithms(0x80, &count, &list, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptEnumAlgorithms(BCRYPT_HASH_OPERATION, &count, &list, 1), STATUS_INVALID_PARAMETER);
    BCRYPT_PROVIDER_NAME* providers = nullptr;
    EXPECT_EQ(BCryptEnumProviders(nullptr, &count, &providers, 0), STATUS_INVALID_PARAMETER);
    // An unknown algorithm is no error for this call; it succeeds with a count of zero.
    EXPECT_EQ(BCryptEnumProviders(u"NOPE", &count, &providers, 0), STATUS_SUCCESS);
    EXPECT_EQ(count, 0u);
    BCryptFreeBuffer(providers);
}

TEST_F(CngProvider, InjectedEnumerationFailure)
{
    // The one setting fails both enumerations and holds over several calls, until STATUS_SUCCESS
    // clears it.
    HylCngSetEnumerationFailure(STATUS_NO_MEMORY);
    ULONG count = 0;
    BCRYPT_PROVIDER_NAME* providers = nullptr;
    BCRYPT_ALGORITHM_IDENTIFIER* algorithms = nullptr;
    EXPECT_EQ(BCryptEnumProviders(u"DSA", &count, &providers, 0), STATUS_NO_MEMORY);
    EXPECT_EQ(BCryptEnumAlgorithms(BCRYPT_SIGNATURE_OPERATION, &count, &algorithms, 0), STATUS_NO_MEMORY);
    HylCngSetEnumerationFailure(STATUS_SUCCESS);
    EXPECT_TRUE(PrimitiveProviderOffers(u"DSA"));
}

TEST_F(CngProvider, OpenStatuses)
{
    // The rows pair an accepted open with near misses. The HMAC flag suits SHA256 but not RNG,
    // 0x100 is refused as a flag, and a name in the wrong case or an unknown provider is not
    // found. DES is answered differently from an unknown name: STATUS_NOT_IMPLEMENTED, not
    // STATUS_NOT_FOUND.
    struct Case {
        PCWSTR Algorithm;
        PCWSTR Provider;
        ULONG Flags;
        NTSTATUS Status;
    } cases[] = {
        {u"SHA256", nullptr, 0, STATUS_SUCCESS},
        {u"SHA256", MS_PRIMITIVE_PROVIDER, BCRYPT_PROV_DISPATCH | BCRYPT_ALG_HANDLE_HMAC_FLAG, STATUS_SUCCESS},
        {u"RNG", MS_PRIMITIVE_PROVIDER, BCRYPT_PROV_DISPATCH, STATUS_SUCCESS},
        {u"SP800_56A_CONCAT", MS_PRIMITIVE_PROVIDER, 0, STATUS_SUCCESS},
        {u"TLS1_2_KDF", MS_PRIMITIVE_PROVIDER, 0, STATUS_SUCCESS},
        {u"sha256", MS_PRIMITIVE_PROVIDER, 0, STATUS_NOT_FOUND},
        {u"NO-SUCH-ALGORITHM", nullptr, 0, STATUS_NOT_FOUND},
        {u"SHA256", u"Some Other Provider", 0, STATUS_NOT_FOUND},
        {u"RNG", MS_PRIMITIVE_PROVIDER, BCRYPT_ALG_HANDLE_HMAC_FLAG, STATUS_INVALID_PARAMETER},
        {u"SHA1", MS_PRIMITIVE_PROVIDER, 0x100, STATUS_INVALID_PARAMETER},
        {u"DES", MS_PRIMITIVE_PROVIDER, 0, STATUS_NOT_IMPLEMENTED},
    };
    for (const Case& c : cases) {
        // The message needs narrow text, so each UTF-16 unit is cut to a char, which is enough for
        // these ASCII names.
        SCOPED_TRACE(testing::Message() << std::string(c.Algorithm, c.Algorithm + std::u16string(c.Algorithm).size()));
        BCRYPT_ALG_HANDLE handle = nullptr;
        EXPECT_EQ(BCryptOpenAlgorithmProvider(&handle, c.Algorithm, c.Provider, c.Flags), c.Status);
        // A failed open must leave the handle null; a successful one must set it.
        EXPECT_EQ(handle != nullptr, c.Status == STATUS_SUCCESS);
        if (handle != nullptr) {
            EXPECT_EQ(BCryptCloseAlgorithmProvider(handle, 0), STATUS_SUCCESS);
        }
    }
    EXPECT_EQ(BCryptCloseAlgorithmProvider(nullptr, 0), STATUS_INVALID_HANDLE);
}

TEST_F(CngProvider, InjectedOpenFailureHitsOnlyItsName)
{
    // The later counts are compared with this one, so handles already open elsewhere in the
    // process do not matter.
    LONG64 open = HylCngOpenAlgorithms();
    HylCngSetOpenFailure(u"MD2", STATUS_INSUFFICIENT_RESOURCES);
    BCRYPT_ALG_HANDLE handle = nullptr;
    EXPECT_EQ(BCryptOpenAlgorithmProvider(&handle, u"MD2", nullptr, 0), STATUS_INSUFFICIENT_RESOURCES);
    // An open that failed is not counted.
    EXPECT_EQ(HylCngOpenAlgorithms(), open);
    {
        // The block ends the life of this handle, and the count after it must be back at the start
        // value.
        AlgHandle md5(u"MD5");
        EXPECT_NE(md5.Handle, nullptr);
        EXPECT_EQ(HylCngOpenAlgorithms(), open + 1);
        // A refused close must not lower the count.
        EXPECT_EQ(BCryptCloseAlgorithmProvider(nullptr, 0), STATUS_INVALID_HANDLE);
        EXPECT_EQ(HylCngOpenAlgorithms(), open + 1);
    }
    EXPECT_EQ(HylCngOpenAlgorithms(), open);
}

TEST_F(CngProvider, PropertiesOfHashHandles)
{
    // Sizes are in bytes. The block does not follow from the digest: MD2 and MD4 both give 16
    // bytes but work on blocks of 16 and 64.
    struct Case {
        PCWSTR Algorithm;
        ULONG Digest;
        ULONG Block;
    } cases[] = {
        {u"MD2", 16, 16}, {u"MD4", 16, 64}, {u"MD5", 16, 64}, {u"SHA1", 20, 64},
        {u"SHA256", 32, 64}, {u"SHA384", 48, 128}, {u"SHA512", 64, 128},
    };
    for (const Case& c : cases) {
        AlgHandle algorithm(c.Algorithm, BCRYPT_ALG_HANDLE_HMAC_FLAG);
        EXPECT_EQ(DwordProperty(algorithm.Handle, BCRYPT_HASH_LENGTH), c.Digest);
        EXPECT_EQ(DwordProperty(algorithm.Handle, BCRYPT_HASH_BLOCK_LENGTH), c.Block);
        EXPECT_EQ(DwordProperty(algorithm.Handle, BCRYPT_IS_REUSABLE_HASH), 1u);
        EXPECT_GT(DwordProperty(algorithm.Handle, BCRYPT_OBJECT_LENGTH), 0u);
        BCRYPT_HASH_HANDLE hash = nullptr;
        // Null with length 0 is passed for both the object buffer and the secret, so the library
        // provides the memory and the handle opened for HMAC gets no key bytes. The checks below
        // need the hash, hence the assertion.
        ASSERT_EQ(BCryptCreateHash(algorithm.Handle, &hash, nullptr, 0, nullptr, 0, 0), STATUS_SUCCESS);
        EXPECT_EQ(DwordProperty(hash, BCRYPT_HASH_LENGTH), c.Digest);
        BCRYPT_ALG_HANDLE provider = nullptr;
        ULONG result = 0;
        // The value of this property is a handle, so the output buffer is the handle variable
        // itself. It must be the very handle the hash was created from.
        EXPECT_EQ(BCryptGetProperty(hash, BCRYPT_PROVIDER_HANDLE, (PUCHAR)&provider, sizeof(provider), &result, 0),
            STATUS_SUCCESS);
        EXPECT_EQ(provider, algorithm.Handle);
        EXPECT_EQ(BCryptDestroyHash(hash), STATUS_SUCCESS);
    }
}

TEST_F(CngProvider, PropertySizeRules)
{
    AlgHandle algorithm(BCRYPT_SHA256_ALGORITHM);
    ULONG result = 0;
    // A null buffer asks for the needed size alone and counts as success.
    EXPECT_EQ(BCryptGetProperty(algorithm.Handle, BCRYPT_ALGORITHM_NAME, nullptr, 0, &result, 0), STATUS_SUCCESS);
    // Six letters and the terminator, two bytes each, make 14.
    EXPECT_EQ(result, sizeof(u"SHA256"));
    // Filled with a known letter, so that a write by the failing call below would show.
    WCHAR name[8] = {u'x', u'x', u'x', u'x', u'x', u'x', u'x', u'x'};
    result = 0;
    // 13 bytes is one short of 14. The call fails, still reports 14 and leaves the buffer alone,
    // with no truncated name in it.
    EXPECT_EQ(BCryptGetProperty(algorithm.Handle, BCRYPT_ALGORITHM_NAME, (PUCHAR)name, 13, &result, 0),
        STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(result, sizeof(u"SHA256"));
    EXPECT_EQ(name[0], u'x');
    EXPECT_EQ(BCryptGetProperty(algorithm.Handle, BCRYPT_ALGORITHM_NAME, (PUCHAR)name, sizeof(name), &result, 0),
        STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(name), u"SHA256");
    ULONG value = 0;
    // The same rule for a number: 3 bytes cannot hold a ULONG, and the needed 4 is reported.
    EXPECT_EQ(BCryptGetProperty(algorithm.Handle, BCRYPT_HASH_LENGTH, (PUCHAR)&value, 3, &result, 0),
        STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(result, 4u);
    EXPECT_EQ(BCryptGetProperty(algorithm.Handle, u"KeyLength", (PUCHAR)&value, 4, &result, 0), STATUS_NOT_SUPPORTED);
    // The result pointer is required even when the buffer is large enough.
    EXPECT_EQ(BCryptGetProperty(algorithm.Handle, BCRYPT_HASH_LENGTH, (PUCHAR)&value, 4, nullptr, 0),
        STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptGetProperty(nullptr, BCRYPT_HASH_LENGTH, (PUCHAR)&value, 4, &result, 0), STATUS_INVALID_HANDLE);
    // The hash length can be read but not set. With a null handle the handle is what gets
    // reported.
    EXPECT_EQ(BCryptSetProperty(algorithm.Handle, BCRYPT_HASH_LENGTH, (PUCHAR)&value, 4, 0), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(BCryptSetProperty(nullptr, BCRYPT_HASH_LENGTH, (PUCHAR)&value, 4, 0), STATUS_INVALID_HANDLE);
    AlgHandle rng(BCRYPT_RNG_ALGORITHM);
    // An RNG handle has a name but no hash length.
    EXPECT_EQ(BCryptGetProperty(rng.Handle, BCRYPT_HASH_LENGTH, nullptr, 0, &result, 0), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(BCryptGetProperty(rng.Handle, BCRYPT_ALGORITHM_NAME, nullptr, 0, &result, 0), STATUS_SUCCESS);
    EXPECT_EQ(result, sizeof(u"RNG"));
}

// Length bytes from BCryptGenRandom. With a null handle the caller must pass
// BCRYPT_USE_SYSTEM_PREFERRED_RNG, since the default flags expect a handle.
std::vector<UCHAR> Random(BCRYPT_ALG_HANDLE Handle, ULONG Length, ULONG Flags = 0)
{
    std::vector<UCHAR> bytes(Length);
    EXPECT_EQ(BCryptGenRandom(Handle, bytes.data(), Length, Flags), STATUS_SUCCESS);
    return bytes;
}

TEST_F(CngProvider, RandomBytes)
{
    AlgHandle rng(BCRYPT_RNG_ALGORITHM, BCRYPT_PROV_DISPATCH);
    EXPECT_NE(Random(rng.Handle, 32), Random(rng.Handle, 32));
    // The vector starts as zeros, so a result that differs from zeros shows that the bytes were
    // written.
    EXPECT_NE(Random(nullptr, 32, BCRYPT_USE_SYSTEM_PREFERRED_RNG), std::vector<UCHAR>(32));
    UCHAR byte;
    // Either a handle or the system-preferred flag has to be given: neither fails on the handle,
    // both together fail as a parameter. A null buffer passes only with length 0.
    EXPECT_EQ(BCryptGenRandom(nullptr, &byte, 1, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptGenRandom(rng.Handle, &byte, 1, BCRYPT_USE_SYSTEM_PREFERRED_RNG), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptGenRandom(rng.Handle, nullptr, 1, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptGenRandom(rng.Handle, nullptr, 0, 0), STATUS_SUCCESS);
    AlgHandle sha(BCRYPT_SHA1_ALGORITHM);
    // An open handle of another algorithm is still the wrong handle for random bytes.
    EXPECT_EQ(BCryptGenRandom(sha.Handle, &byte, 1, 0), STATUS_INVALID_HANDLE);
}

TEST_F(CngProvider, SeededRandomStreamRepeats)
{
    AlgHandle rng(BCRYPT_RNG_ALGORITHM);
    const UCHAR seed[] = {1, 2, 3};
    HylCngSetRandomSeed(seed, sizeof(seed));
    std::vector<UCHAR> whole = Random(rng.Handle, 50);
    // Setting the same seed again starts the stream over, so the pieces can be compared with the
    // whole.
    HylCngSetRandomSeed(seed, sizeof(seed));
    std::vector<UCHAR> pieces = Random(rng.Handle, 20);
    // 20 bytes by handle and 30 by the system-preferred flag must equal the 50 drawn at once: both
    // ways draw on one stream, and where the calls are cut does not matter.
    std::vector<UCHAR> rest = Random(nullptr, 30, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    pieces.insert(pieces.end(), rest.begin(), rest.end());
    EXPECT_EQ(whole, pieces);
    const UCHAR other[] = {1, 2, 4};
    HylCngSetRandomSeed(other, sizeof(other));
    EXPECT_NE(Random(rng.Handle, 50), whole);
}

TEST_F(CngProvider, ChosenRandomBytesComeFirstAcrossCalls)
{
    AlgHandle rng(BCRYPT_RNG_ALGORITHM);
    const UCHAR seed[] = {7};
    HylCngSetRandomSeed(seed, sizeof(seed));
    // The first eight bytes of the seeded stream, kept to recognise them later.
    std::vector<UCHAR> stream = Random(rng.Handle, 8);

    const UCHAR chosen[] = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5};
    // Seeded again because the draw above moved the stream on; the chosen bytes are then put in
    // front of it.
    HylCngSetRandomSeed(seed, sizeof(seed));
    HylCngSetRandomBytes(chosen, sizeof(chosen));
    EXPECT_EQ(Random(rng.Handle, 3), std::vector<UCHAR>(chosen, chosen + 3));
    // The last two chosen bytes, then the seeded stream from its start.
    std::vector<UCHAR> expected = {0xC4, 0xC5};
    // Three of the five chosen bytes are gone, so six more are 0xC4, 0xC5 and stream bytes 0 to 3.
    expected.insert(expected.end(), stream.begin(), stream.begin() + 4);
    EXPECT_EQ(Random(rng.Handle, 6), expected);
    // Stream bytes 4 to 7 follow, so the chosen bytes used up no positions of the stream.
    EXPECT_EQ(Random(nullptr, 4, BCRYPT_USE_SYSTEM_PREFERRED_RNG), std::vector<UCHAR>(stream.begin() + 4, stream.end()));

    // Without a seed the system generator follows; a new choice replaces what is left.
    HylCngSetRandomSeed(nullptr, 0);
    HylCngSetRandomBytes(chosen, sizeof(chosen));
    // Replaces the five bytes with the single 0xC5. If the choices were added up, the first byte
    // below would be 0xC1.
    HylCngSetRandomBytes(chosen + 4, 1);
    std::vector<UCHAR> mixed = Random(rng.Handle, 33);
    EXPECT_EQ(mixed[0], 0xC5);
    // One chosen byte and 32 from the system generator make the 33; the 32 must not be left as
    // zeros.
    EXPECT_NE(std::vector<UCHAR>(mixed.begin() + 1, mixed.end()), std::vector<UCHAR>(32));
    HylCngSetRandomBytes(chosen, sizeof(chosen));
    // Null with length 0 drops the chosen bytes still waiting.
    HylCngSetRandomBytes(nullptr, 0);
    EXPECT_NE(Random(rng.Handle, 5), std::vector<UCHAR>(chosen, chosen + 5));
}


} // namespace
