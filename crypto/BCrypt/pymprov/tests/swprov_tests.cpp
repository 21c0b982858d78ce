// Shared software provider handles and the hashing utilities: known answers, size rules,
// handles that failed to open, and the once-only open under concurrent first opens.
#include "algreg.h"
#include "lock_contention.h"
#include "pymprov.h"
#include "swprov.h"

#include <hyl/cng_control.h>
#include <hyl/hex.h>
#include <hyl/kernel.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Gives a literal's characters as bytes without copying them. The length is not carried along, so
// callers pass it themselves: 3 for "abc", which keeps the terminating zero out of the hash.
const UCHAR* Bytes(const char* Text)
{
    return (const UCHAR*)Text;
}

// Each test starts with the whole set open under a Windows 10 configuration. A test that needs
// another first open closes the set, changes what the open will meet, and opens again.
class SoftwareProviders : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The fixture starts no driver, so the mutex and the algorithm registry are prepared here,
        // before the first open of the set.
        ExInitializeFastMutex(&PymSoftwareHandleMutex);
        PYM_PROV_CONFIG config = {TRUE, PYM_WINDOWS_10_VERSION_CODE};
        InitAlgorithmRegistry(&config);
        OpenSoftwareProvidersOnce();
    }

    void TearDown() override
    {
        // Several tests have closed the set themselves by now, so closing must also work on a set
        // that is already closed.
        CloseSoftwareProviders();
        // Injected failures live outside the fixture and would carry over into the next test. They
        // are cleared here because a failed ASSERT leaves a test body early, and because
        // Mgf1FailureRules ends with its open failure still set.
        HylCngSetOpenFailure(nullptr, STATUS_SUCCESS);
        HylPoolClearFailure();
    }
};

// Every handle of the set, in the order it is opened.
std::vector<BCRYPT_ALG_HANDLE> HandleSet()
{
    // The set is read through a reference at the time of the call, while the vector holds copies
    // of the handles. A result kept from earlier can therefore be compared with the set after a
    // later open or close.
    const PYM_SOFTWARE_PROVIDERS& set = PymSoftwareProviders;
    std::vector<BCRYPT_ALG_HANDLE> handles = {set.Rng};
    handles.insert(handles.end(), std::begin(set.Hash), std::end(set.Hash));
    handles.insert(handles.end(), std::begin(set.Hmac), std::end(set.Hmac));
    handles.insert(handles.end(), {set.Sp80056aConcat, set.Tls12Kdf, set.Tls11Kdf});
    return handles;
}

TEST_F(SoftwareProviders, OpenEveryHandleAndCloseClearsThem)
{
    // This holds for the key derivation handles too only because SetUp configures Windows 10;
    // under the older version two of them stay null.
    for (BCRYPT_ALG_HANDLE handle : HandleSet()) {
        EXPECT_NE(handle, nullptr);
    }
    ULONG value = 0, result = 0;
    // SHA-384 gives 384 / 8 = 48 bytes, a length no other hash of the set has, so the answer shows
    // that this slot holds the right algorithm and not merely some open handle.
    ASSERT_EQ(BCryptGetProperty(PymSoftwareProviders.Hmac[PymHashSha384], BCRYPT_HASH_LENGTH, (PUCHAR)&value,
                  sizeof(value), &result, 0),
        STATUS_SUCCESS);
    EXPECT_EQ(value, 48u);
    CloseSoftwareProviders();
    for (BCRYPT_ALG_HANDLE handle : HandleSet()) {
        EXPECT_EQ(handle, nullptr);
    }
}

TEST_F(SoftwareProviders, ConcurrentFirstOpensOpenTheSetOnce)
{
    // SetUp has already opened the set, so it is closed again to let the threads meet a first
    // open.
    CloseSoftwareProviders();
    const int threadCount = 8;
    // Sized before the threads start, so each thread writes only its own element and the vector
    // needs no lock.
    std::vector<std::vector<BCRYPT_ALG_HANDLE>> seen(threadCount);
    RunBehindSoftwareHandleLock(threadCount, [&](int t) {
        OpenSoftwareProvidersOnce();
        // The copy is taken as soon as this thread's own call returns. A thread let through while
        // another was still filling the set would record handles that differ from the final ones.
        seen[t] = HandleSet();
    });
    // Each thread saw the set complete on return; a second open would have replaced handles.
    std::vector<BCRYPT_ALG_HANDLE> final = HandleSet();
    for (int t = 0; t < threadCount; t++) {
        EXPECT_EQ(seen[t], final);
    }
    // A later call, with the set already open, must leave the handles as they are.
    OpenSoftwareProvidersOnce();
    EXPECT_EQ(HandleSet(), final);
}

TEST_F(SoftwareProviders, AFailedMd2OpenAffectsOnlyItsHandles)
{
    CloseSoftwareProviders();
    // The failure is chosen by algorithm name, so it hits both the plain and the HMAC handle of
    // MD2. It is set while the set is closed and lifted right after the open, so that one open
    // alone meets it.
    HylCngSetOpenFailure(u"MD2", STATUS_NO_MEMORY);
    OpenSoftwareProvidersOnce();
    HylCngSetOpenFailure(nullptr, STATUS_SUCCESS);
    EXPECT_EQ(PymSoftwareProviders.Hash[PymHashMd2], nullptr);
    EXPECT_EQ(PymSoftwareProviders.Hmac[PymHashMd2], nullptr);

    UCHAR digest[PYM_MAX_DIGEST_LENGTH];
    ULONG digestLength = 0;
    // A handle that failed to open is reported when it is used. The output of 16 bytes is the
    // right size for MD2, so the status can only come from the missing handle.
    EXPECT_EQ(HashBuffer(Bytes("abc"), 3, digest, 16, &digestLength, PymHashMd2), STATUS_INVALID_HANDLE);
    // MD2 has index 0 and MD4 index 1, so the loop covers the remaining hashes.
    for (ULONG index = PymHashMd4; index < PYM_HASH_COUNT; index++) {
        EXPECT_NE(PymSoftwareProviders.Hash[index], nullptr);
        EXPECT_NE(PymSoftwareProviders.Hmac[index], nullptr);
        // With a null output the call only reports the digest length, which the next call then
        // passes as its exact output size.
        ASSERT_EQ(HashBuffer(Bytes("abc"), 3, nullptr, 0, &digestLength, index), STATUS_SUCCESS);
        EXPECT_EQ(HashBuffer(Bytes("abc"), 3, digest, digestLength, &digestLength, index), STATUS_SUCCESS) << index;
    }
    const UCHAR* buffers[] = {Bytes("abc")};
    const ULONG lengths[] = {3};
    // With a secret the call needs the HMAC handle of MD2, which is missing as well; MD4 with the
    // same arguments succeeds.
    EXPECT_EQ(HashBuffers(u"MD2", Bytes("key"), 3, buffers, lengths, 1, digest, sizeof(digest), &digestLength),
        STATUS_INVALID_HANDLE);
    EXPECT_EQ(HashBuffers(u"MD4", Bytes("key"), 3, buffers, lengths, 1, digest, sizeof(digest), &digestLength),
        STATUS_SUCCESS);
    EXPECT_NE(PymSoftwareProviders.Rng, nullptr);
}

TEST_F(SoftwareProviders, HashBufferKnownAnswers)
{
    // RFC 1319, 1320, 1321 and FIPS 180 values for "abc".
    const char* expected[PYM_HASH_COUNT] = {
        "da853b0d3f88d99b30283a69e6ded6bb",
        "a448017aaf21d8525fc10ae87aa6729d",
        "900150983cd24fb0d6963f7d28e17f72",
        "a9993e364706816aba3e25717850c26c9cd0d89d",
        "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
        "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7",
        "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f",
    };
    // The position in the table is the hash index, so the expected values must stay in the order
    // of the PymHash constants.
    for (ULONG index = 0; index < PYM_HASH_COUNT; index++) {
        UCHAR digest[PYM_MAX_DIGEST_LENGTH] = {};
        ULONG digestLength = 0;
        // Two hex digits stand for one byte: the 40 digits of SHA-1 give 20. The output passed is
        // exactly that long, so a buffer without a spare byte must be accepted.
        ULONG size = (ULONG)std::strlen(expected[index]) / 2;
        ASSERT_EQ(HashBuffer(Bytes("abc"), 3, digest, size, &digestLength, index), STATUS_SUCCESS) << index;
        EXPECT_EQ(digestLength, size);
        EXPECT_EQ(HylHex(digest, digestLength), expected[index]);
    }
    UCHAR digest[20];
    ULONG digestLength = 0;
    // A null pointer with length 0 is a valid empty message, and the expected value is the SHA-1
    // of no data.
    ASSERT_EQ(HashBuffer(nullptr, 0, digest, sizeof(digest), &digestLength, PymHashSha1), STATUS_SUCCESS);
    EXPECT_EQ(HylHex(digest, sizeof(digest)), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
}

// A null output asks for the length, and a short one is refused but still told the length. The
// oversized input at the end has length 0x100000003, which cut to 32 bits would be 3, the true
// length of "abc"; a truncating version would succeed, so only a refusal passes.
TEST_F(SoftwareProviders, HashBufferSizeRules)
{
    UCHAR digest[PYM_MAX_DIGEST_LENGTH];
    ULONG digestLength = 0;
    EXPECT_EQ(HashBuffer(Bytes("abc"), 3, nullptr, 0, &digestLength, PymHashSha384), STATUS_SUCCESS);
    EXPECT_EQ(digestLength, 48u);
    // One byte short of SHA-1's 20. The variable still holds 48 from the query before, so reading
    // 20 afterwards shows that the length is written on this failure too.
    EXPECT_EQ(HashBuffer(Bytes("abc"), 3, digest, 19, &digestLength, PymHashSha1), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(digestLength, 20u);
    EXPECT_EQ(HashBuffer(Bytes("abc"), 3, digest, sizeof(digest), nullptr, PymHashSha1), STATUS_INVALID_PARAMETER);
    // PYM_HASH_COUNT is the first index past the tables and must be refused before it is used to
    // pick a handle.
    EXPECT_EQ(HashBuffer(Bytes("abc"), 3, digest, sizeof(digest), &digestLength, PYM_HASH_COUNT),
        STATUS_INVALID_PARAMETER);
    // CNG takes at most a ULONG of data at once; a longer input is refused, not cut.
    EXPECT_EQ(HashBuffer(Bytes("abc"), 0x100000003ULL, digest, 20, &digestLength, PymHashSha1),
        STATUS_INVALID_PARAMETER);
}

// Names must match exactly: other case, a name cut short and a name with a character added are all
// unsupported. A null argument is a different error, STATUS_INVALID_PARAMETER.
TEST_F(SoftwareProviders, HashNameToDigestLength)
{
    // The indexes are written as plain numbers, so a change in the order of the hash constants
    // fails here.
    struct {
        LPCWSTR Name;
        NTSTATUS Status;
        ULONG DigestLength;
        ULONG Index;
    } cases[] = {
        {u"MD2", STATUS_SUCCESS, 16, 0},
        {u"MD4", STATUS_SUCCESS, 16, 1},
        {u"MD5", STATUS_SUCCESS, 16, 2},
        {u"SHA1", STATUS_SUCCESS, 20, 3},
        {u"SHA256", STATUS_SUCCESS, 32, 4},
        {u"SHA384", STATUS_SUCCESS, 48, 5},
        {u"SHA512", STATUS_SUCCESS, 64, 6},
        {u"sha1", STATUS_NOT_SUPPORTED, 0, 0},
        {u"SHA", STATUS_NOT_SUPPORTED, 0, 0},
        {u"SHA2566", STATUS_NOT_SUPPORTED, 0, 0},
        {u"", STATUS_NOT_SUPPORTED, 0, 0},
    };
    for (const auto& c : cases) {
        // Both start at zero, so the rows with an unsupported name accept outputs that are zeroed
        // or left alone, but no other value.
        ULONG digestLength = 0, index = 0;
        EXPECT_EQ(HashNameToDigestLength(c.Name, &digestLength, &index), c.Status);
        EXPECT_EQ(digestLength, c.DigestLength);
        EXPECT_EQ(index, c.Index);
    }
    ULONG value = 0;
    EXPECT_EQ(HashNameToDigestLength(nullptr, &value, &value), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(HashNameToDigestLength(u"SHA1", nullptr, &value), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(HashNameToDigestLength(u"SHA1", &value, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(SoftwareProviders, HashBuffersKnownAnswers)
{
    const std::string key20(20, '\x0b'), key16(16, '\x0b');
    // Key is a pointer so that null can mean "no secret", which selects the plain hash; with a key
    // the same call computes an HMAC.
    struct {
        LPCWSTR Name;
        const std::string* Key;
        const char* Expected;
    } cases[] = {
        // No name and no secret: SHA-1.
        {nullptr, nullptr, "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {u"SHA512", nullptr,
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        // Without a secret the MD hashes are plain hashes too.
        {u"MD5", nullptr, "900150983cd24fb0d6963f7d28e17f72"},
        // RFC 4231 test case 1 and RFC 2202 test case 1, with "Hi There" in three pieces.
        {u"SHA256", &key20, "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {u"MD5", &key16, "9294727a3638bb1c13f48ef8158bfc9d"},
    };
    for (const auto& c : cases) {
        std::vector<const UCHAR*> buffers;
        std::vector<ULONG> lengths;
        // The pieces join to "abc", so the digests equal those of HashBuffer for the same text.
        // The empty piece in the middle must add nothing and must not end the walk over the
        // buffers.
        if (c.Key == nullptr) {
            buffers = {Bytes("a"), Bytes(""), Bytes("bc")};
            lengths = {1, 0, 2};
        } else {
            buffers = {Bytes("Hi "), Bytes("The"), Bytes("re")};
            lengths = {3, 3, 2};
        }
        UCHAR digest[PYM_MAX_DIGEST_LENGTH] = {};
        ULONG digestLength = 0;
        const UCHAR* secret = c.Key != nullptr ? (const UCHAR*)c.Key->data() : nullptr;
        ULONG secretLength = c.Key != nullptr ? (ULONG)c.Key->size() : 0;
        ASSERT_EQ(HashBuffers(c.Name, secret, secretLength, buffers.data(), lengths.data(), (ULONG)buffers.size(),
                      digest, sizeof(digest), &digestLength),
            STATUS_SUCCESS)
            << c.Expected;
        EXPECT_EQ(HylHex(digest, digestLength), c.Expected);
    }
}

// Each of the first calls spoils one argument and keeps the others valid, so the status belongs to
// that argument.
TEST_F(SoftwareProviders, HashBuffersArgumentRules)
{
    const UCHAR* buffers[] = {Bytes("abc")};
    const ULONG lengths[] = {3};
    UCHAR digest[PYM_MAX_DIGEST_LENGTH];
    ULONG digestLength = 0;
    EXPECT_EQ(HashBuffers(u"SHA1", nullptr, 0, nullptr, lengths, 1, digest, 20, &digestLength),
        STATUS_INVALID_PARAMETER);
    EXPECT_EQ(HashBuffers(u"SHA1", nullptr, 0, buffers, nullptr, 1, digest, 20, &digestLength),
        STATUS_INVALID_PARAMETER);
    EXPECT_EQ(HashBuffers(u"SHA1", nullptr, 0, buffers, lengths, 0, digest, 20, &digestLength),
        STATUS_INVALID_PARAMETER);
    EXPECT_EQ(HashBuffers(u"SHA1", nullptr, 0, buffers, lengths, 1, nullptr, 20, &digestLength),
        STATUS_INVALID_PARAMETER);
    EXPECT_EQ(HashBuffers(u"SHA1", nullptr, 0, buffers, lengths, 1, digest, 20, nullptr), STATUS_INVALID_PARAMETER);
    // An unknown name is STATUS_INVALID_PARAMETER here, although HashNameToDigestLength answers
    // STATUS_NOT_SUPPORTED for the same name.
    EXPECT_EQ(HashBuffers(u"sha1", nullptr, 0, buffers, lengths, 1, digest, 20, &digestLength),
        STATUS_INVALID_PARAMETER);
    // Cut to 32 bits this secret length would become 0; it must be refused, not shortened.
    EXPECT_EQ(HashBuffers(u"SHA1", Bytes("k"), 0x100000000ULL, buffers, lengths, 1, digest, 20, &digestLength),
        STATUS_INVALID_PARAMETER);
    // A short output is refused once the digest length is known.
    EXPECT_EQ(HashBuffers(u"SHA256", Bytes("k"), 1, buffers, lengths, 1, digest, 31, &digestLength),
        STATUS_UNSUCCESSFUL);
    // The output was 31 bytes, one too few for SHA-256. Unlike HashBuffer, this function answers
    // STATUS_UNSUCCESSFUL for a short output, but the needed length is still delivered.
    EXPECT_EQ(digestLength, 32u);
}

TEST_F(SoftwareProviders, Mgf1KnownAnswers)
{
    // Computed from the definition of MGF1 (RFC 8017 appendix B.2.1) with an independent
    // hash implementation.
    UCHAR seed20[20];
    for (UCHAR i = 0; i < sizeof(seed20); i++) {
        seed20[i] = i;
    }
    // The mask lengths are chosen around the digest size. 3 is part of one SHA-1 digest, 50 is two
    // SHA-1 digests and 10 bytes or one SHA-256 digest and 18, 130 is two SHA-512 digests and 2
    // bytes, and 17 is one MD5 digest and 1 byte.
    struct {
        const UCHAR* Seed;
        ULONG SeedLength;
        ULONG MaskLength;
        ULONG Index;
        const char* Expected;
    } cases[] = {
        {Bytes("foo"), 3, 3, PymHashSha1, "1ac907"},
        {Bytes("bar"), 3, 50, PymHashSha1,
            "bc0c655e016bc2931d85a2e675181adcef7f581f76df2739da74faac41627be2f7f415c89e983fd0ce80ced9878641cb4876"},
        {Bytes("bar"), 3, 50, PymHashSha256,
            "382576a7841021cc28fc4c0948753fb8312090cea942ea4c4e735d10dc724b155f9f6069f289d61daca0cb814502ef04eae1"},
        // Four digests, four bytes of the last.
        {seed20, 20, 100, PymHashSha256,
            "4e28bae1afb369dc4acfeea5e8568cdffd25cca5975eedad2f362dda26afcd0db67b9cbd115437869c4b1fe5f7329c8ab3cad8ec5b"
            "d482eda6f804621544db4a31c0671cb4716ca44e178848e46755898a286fd932cc0c2b7b489b16c46802688ce7498c"},
        {seed20, 20, 130, PymHashSha512,
            "0663db5cd797d240017eefd01da9b7fb96f5811776304bee82804a670e8391f19df3f05a88f33285e4d540dedf091a935613ab0b8c"
            "a439806bee334bb90d22117b450e31ce5106d512f27b543f9afd55f09c0d0fc56c9425984492de884f3e4045e3648713ba77aedb1b"
            "d6c321ded12f9ef8a96d7fe20e0107a062feb51669663787"},
        {Bytes(""), 0, 17, PymHashMd5, "f1d3ff8443297732862df21dc4e57262f1"},
    };
    for (const auto& c : cases) {
        // The extra byte is a guard. Since the last digest is used only in part, copying it whole
        // would run past the mask and change the 0xEE.
        std::vector<UCHAR> mask(c.MaskLength + 1, 0xEE);
        PYM_FLAT_BUFFER seed = {c.SeedLength, (PUCHAR)c.Seed};
        PYM_FLAT_BUFFER out = {c.MaskLength, mask.data()};
        ASSERT_EQ(Mgf1(&seed, &out, c.Index), STATUS_SUCCESS) << c.Expected;
        EXPECT_EQ(HylHex(mask.data(), c.MaskLength), c.Expected);
        EXPECT_EQ(mask[c.MaskLength], 0xEE) << "wrote past the mask";
    }
}

TEST_F(SoftwareProviders, Mgf1OfAnEmptyMaskWritesNothing)
{
    UCHAR byte = 0xEE;
    PYM_FLAT_BUFFER seed = {3, (PUCHAR)"foo"};
    // The mask points at a real byte although its length is 0, so a stray write would show.
    PYM_FLAT_BUFFER mask = {0, &byte};
    EXPECT_EQ(Mgf1(&seed, &mask, PymHashSha256), STATUS_SUCCESS);
    EXPECT_EQ(byte, 0xEE);
}

TEST_F(SoftwareProviders, Mgf1FailureRules)
{
    UCHAR bytes[32];
    PYM_FLAT_BUFFER seed = {3, (PUCHAR)"foo"};
    // Claims 3 bytes but has no pointer; it serves as a bad seed and as a bad mask.
    PYM_FLAT_BUFFER noBytes = {3, nullptr};
    PYM_FLAT_BUFFER mask = {sizeof(bytes), bytes};
    EXPECT_EQ(Mgf1(nullptr, &mask, PymHashSha1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Mgf1(&noBytes, &mask, PymHashSha1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Mgf1(&seed, nullptr, PymHashSha1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Mgf1(&seed, &noBytes, PymHashSha1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Mgf1(&seed, &mask, PYM_HASH_COUNT), STATUS_INVALID_PARAMETER);

    // A failed allocation reaches the caller as STATUS_UNSUCCESSFUL, not as a memory status.
    HylPoolInjectFailure(PYM_POOL_TAG, 0, 1);
    EXPECT_EQ(Mgf1(&seed, &mask, PymHashSha1), STATUS_UNSUCCESSFUL);
    HylPoolClearFailure();

    // The set is reopened with SHA-1 failing. Only masks made with SHA-1 are affected; the same
    // seed and mask still work with SHA-256.
    CloseSoftwareProviders();
    HylCngSetOpenFailure(u"SHA1", STATUS_NO_MEMORY);
    OpenSoftwareProvidersOnce();
    EXPECT_EQ(Mgf1(&seed, &mask, PymHashSha1), STATUS_INVALID_HANDLE);
    EXPECT_EQ(Mgf1(&seed, &mask, PymHashSha256), STATUS_SUCCESS);
}

TEST_F(SoftwareProviders, KdfHandlesOfWindows10AreMissingBefore)
{
    // The set opened by SetUp has the Windows 10 handles, so it is closed, and the registry is set
    // up anew for the older version before the next open.
    CloseSoftwareProviders();
    setenv("HYL_WINDOWS_VERSION", "6.3", 1);
    PYM_PROV_CONFIG config = {TRUE, PYM_WINDOWS_8_VERSION_CODE};
    InitAlgorithmRegistry(&config);
    OpenSoftwareProvidersOnce();
    // The environment belongs to the whole process, so the variable is removed as soon as the open
    // has used it.
    unsetenv("HYL_WINDOWS_VERSION");
    EXPECT_NE(PymSoftwareProviders.Sp80056aConcat, nullptr);
    // An algorithm the version lacks leaves its handle null and does not stop the rest of the set
    // from opening.
    EXPECT_EQ(PymSoftwareProviders.Tls12Kdf, nullptr);
    EXPECT_EQ(PymSoftwareProviders.Tls11Kdf, nullptr);
    EXPECT_NE(PymSoftwareProviders.Rng, nullptr);
}

} // namespace
