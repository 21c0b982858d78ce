// "TLS_PRF" over chosen secrets: TLS 1.2's published answers and TLS 1.0 and 1.1 against
// OpenSSL's TLS1-PRF on the accelerator (before Windows 10) and through the software provider
// (from Windows 10 on), the label codes and hash identifiers, protocol choice, the size and
// parameter rules, and fail-over from the accelerator to the secret's twin.
#include "ecdhfixed.h"
#include "fronts.h"
#include "kdf.h"
#include "swprov.h"
#include "tlsprf.h"

#include "cng_vectors_test.h"
#include "frontstest.h"
#include "openssl_kdf.h"

#include <algorithm>
#include <string>

namespace {

constexpr ULONG Tls10Entry = 44, Tls12Entry = 45;
// Named constants rather than literals, because Protocol stores the address of the version it is
// given and the buffer list is read later.
const ULONG Ssl3 = 0x0300, Tls10 = 0x0301, Tls11 = 0x0302, Tls12 = 0x0303, AboveTls12 = 0x0304, Zero = 0;

// Byte i is i * Step + 1 modulo 256: step 7 gives 1, 8, 15 and step 11 gives 1, 12, 23. With an
// odd step no value repeats within 256 bytes, and different steps keep secrets, seeds and results
// from being mistaken for one another.
Bytes Filled(size_t Length, UCHAR Step = 7)
{
    Bytes bytes(Length);
    for (size_t i = 0; i < Length; i++) {
        bytes[i] = (UCHAR)(i * Step + 1);
    }
    return bytes;
}

// Borrows the bytes instead of copying them, so Data has to outlive the derivation; a temporary
// would leave a dangling pointer. The structure takes the size first and the type second, the
// other way round from the arguments here.
BCryptBuffer Buffer(ULONG Type, const Bytes& Data)
{
    return BCryptBuffer{(ULONG)Data.size(), Type, (PVOID)Data.data()};
}

// Size 0 means the whole name with its terminator: "SHA256" is 7 characters of 2 bytes, so 14. A
// test passes a size of its own to cut the name short, as with 12, which leaves the terminator
// out.
BCryptBuffer HashName(PCWSTR Name, ULONG Size = 0)
{
    return BCryptBuffer{Size != 0 ? Size : (ULONG)((std::u16string(Name).size() + 1) * sizeof(WCHAR)),
        KDF_HASH_ALGORITHM, (PVOID)Name};
}

// Version is a reference because its address goes into the buffer, so it must name an object that
// lives as long as the list does. A Size other than 4 makes a malformed protocol buffer.
BCryptBuffer Protocol(const ULONG& Version, ULONG Size = sizeof(ULONG))
{
    return BCryptBuffer{Size, KDF_TLS_PRF_PROTOCOL, (PVOID)&Version};
}

// TLS 1.2's PRF test vectors, label "test label".
struct Tls12Vector {
    PCWSTR Hash;
    // Names the digest in the failure trace; the derivation itself takes Hash.
    const char* Digest;
    const char* Secret;
    const char* Seed;
    const char* Expected; // its first 48 bytes
};
const Tls12Vector Tls12Vectors[] = {
    {BCRYPT_SHA256_ALGORITHM, "SHA256", "9bbe436ba940f017b17652849a71db35", "a0ba9f936cda311827a6f796ffd5198c",
        "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b4e14baf9af"},
    {BCRYPT_SHA384_ALGORITHM, "SHA384", "b80b733d6ceefcdc71566ea48e5567df", "cd665cf6a8447dd6ff8b27555edb7465",
        "7b0c18e9ced410ed1804f2cfa34a336a1c14dffb4900bb5fd7942107e81c83cde9ca0faa60be9fe34f82b1233c9146a0"},
};

// The driver's software handles and the accelerator's symmetric instance, at the Windows
// version the configuration names.
class TlsPrf : public AcceleratedMathTest {
protected:
    // Runs once for a whole suite, and once more for the derived fixture, which inherits it. The
    // device is thus shared by the tests of a suite, which is why SetUp clears faults and tests
    // compare call counts with a count taken before.
    static void SetUpTestSuite() { StartDevice(HYL_ACCEL_CONFIG{0, 1, 1}); }

    void SetUp() override
    {
        AcceleratedMathTest::SetUp();
        // The slot is emptied before Configure opens the driver's software handles, so the closed
        // handle does not stay behind in the shared table.
        BCryptCloseAlgorithmProvider(PymSoftwareProviders.Rng, 0);
        PymSoftwareProviders.Rng = nullptr;
        // Clears faults an earlier test may have left armed on the two TLS entries and on 31, the
        // entry the fail-over test times out to get a secret agreed in software.
        for (ULONG entry : {Tls10Entry, Tls12Entry, 31u}) {
            HylAccelSetFault(Device, entry, ACCEL_STATUS_SUCCESS, 0);
        }
        ExInitializeFastMutex(&PymSoftwareHandleMutex);
        // Tests start at Windows 8, on the accelerator path; those of the software path close the
        // handles and call Configure again.
        Configure(PYM_WINDOWS_8_VERSION_CODE);
    }

    // Undoes SetUp in reverse: software handles first, then the registry's configuration, and the
    // base fixture last.
    void TearDown() override
    {
        CloseSoftwareProviders();
        InitAlgorithmRegistry(nullptr);
        AcceleratedMathTest::TearDown();
    }

    // The Windows version given here decides whether TLS_PRF runs on the accelerator or in
    // software. A test that switches versions calls CloseSoftwareProviders first, so that the open
    // below starts afresh under the new version.
    static void Configure(ULONG WindowsVersion)
    {
        PYM_PROV_CONFIG configuration = {TRUE, WindowsVersion};
        InitAlgorithmRegistry(&configuration);
        OpenSoftwareProvidersOnce();
    }

    // A derivation of Capacity bytes; Output as long as reported, what lies behind untouched.
    static NTSTATUS Derive(const Bytes& Secret, std::vector<BCryptBuffer> Buffers, ULONG Capacity, Bytes* Output,
        ULONG Flags = 0)
    {
        // The descriptor points into Buffers, which is passed by value and so stays alive until
        // the call is over.
        BCryptBufferDesc list = {BCRYPTBUFFER_VERSION, (ULONG)Buffers.size(), Buffers.data()};
        // 0xEE marks every output byte, so that a write beyond the reported size shows up.
        Output->assign(Capacity, 0xEE);
        ULONG size = 0;
        // A capacity of 0 turns the call into a size query by passing a null output.
        NTSTATUS status = KdfDispatch(BCRYPT_ECDH_P256_ALGORITHM, BCRYPT_KDF_TLS_PRF, Secret.data(),
            (ULONG)Secret.size(), &list, Capacity != 0 ? Output->data() : nullptr, Capacity, &size, Flags);
        // When a refused call reports size 0, this covers the whole buffer: with a capacity of 48,
        // all 48 bytes must still be 0xEE.
        if (size < Output->size()) {
            EXPECT_EQ(Bytes(Output->begin() + size, Output->end()), Bytes(Output->size() - size, 0xEE));
        }
        // The reported size can exceed the capacity: a size query reports 48 with room for 0, and
        // Output then ends up empty.
        Output->resize(std::min<size_t>(size, Capacity));
        return status;
    }

    // The TLS 1.0 and 1.1 derivations of the fixed cases and the TLS 1.2 vectors, each checked
    // against its known answer; Entry counts one call per derivation on the accelerator path.
    static void DeriveKnownAnswers(ULONG64 CallsPerDerivation)
    {
        Bytes seed = Filled(64, 11), master = Text("master secret"), other = Text("a label of its own"), out;
        // 128 bytes is the most the device takes for TLS 1.0, so 48 and 128 can go to it whole,
        // while 200 and 256 have to be shortened first.
        for (size_t length : {48, 128, 200, 256}) {
            SCOPED_TRACE(length);
            Bytes secret = Filled(length);
            // "master secret" has a label code of its own on the device; the other label has to be
            // passed as bytes.
            for (const Bytes* label : {&master, &other}) {
                ULONG64 before = Calls(Tls10Entry);
                // With neither a protocol nor a hash buffer the derivation is that of TLS 1.0 and
                // 1.1, which OpenSSL names by the digest "MD5-SHA1".
                ASSERT_EQ(Derive(secret, {Buffer(KDF_TLS_PRF_LABEL, *label), Buffer(KDF_TLS_PRF_SEED, seed)}, 48, &out),
                    STATUS_SUCCESS);
                EXPECT_EQ(out, OpensslTlsPrf("MD5-SHA1", secret, *label, seed, 48));
                EXPECT_EQ(Calls(Tls10Entry), before + CallsPerDerivation);
            }
        }
        Bytes test = Text("test label");
        for (const Tls12Vector& v : Tls12Vectors) {
            SCOPED_TRACE(v.Digest);
            Bytes secret = FromHex(v.Secret), vectorSeed = FromHex(v.Seed);
            ULONG64 before = Calls(Tls12Entry);
            ASSERT_EQ(Derive(secret,
                          {Buffer(KDF_TLS_PRF_LABEL, test), Buffer(KDF_TLS_PRF_SEED, vectorSeed), HashName(v.Hash),
                              Protocol(Tls12)},
                          48, &out),
                STATUS_SUCCESS);
            EXPECT_EQ(Hex(out), v.Expected);
            EXPECT_EQ(Calls(Tls12Entry), before + CallsPerDerivation);
        }
    }
};

TEST_F(TlsPrf, LabelCodesAndHashIdentifiers)
{
    // A label gets its own code on an exact match alone: a prefix such as "master", a longer text
    // that starts with "master secret" and a different case all count as given labels. So does the
    // empty label, which the derivation itself refuses.
    const struct {
        const char* Label;
        ULONG Code;
    } labels[] = {
        {"master secret", AccelTlsLabelMasterSecret},
        {"master secret and more", AccelTlsLabelGiven},
        {"key expansion", AccelTlsLabelKeyExpansion},
        {"client finished", AccelTlsLabelClientFinished},
        {"server finished", AccelTlsLabelServerFinished},
        {"master", AccelTlsLabelGiven},
        {"client finishe", AccelTlsLabelGiven},
        {"Master secret", AccelTlsLabelGiven},
        {"", AccelTlsLabelGiven},
    };
    for (const auto& l : labels) {
        Bytes label = Text(l.Label);
        PYM_FLAT_BUFFER flat = Flat(label);
        EXPECT_EQ(TlsLabelToAcceleratorCode(&flat), l.Code) << l.Label;
    }
    // Bytes includes the terminator: "MD5" is 4 characters, so 8 bytes. "SHA3" and MD2 are
    // complete, terminated names, yet the accelerator has no identifier for them.
    const struct {
        PCWSTR Name;
        ULONG Bytes;
        ULONG Id;
    } hashes[] = {
        {BCRYPT_MD5_ALGORITHM, 8, AccelHashMd5},
        {BCRYPT_SHA1_ALGORITHM, 10, AccelHashSha1},
        {BCRYPT_SHA256_ALGORITHM, 14, AccelHashSha256},
        {BCRYPT_SHA384_ALGORITHM, 20, AccelHashSha384},
        {BCRYPT_SHA512_ALGORITHM, 14, AccelHashSha512},
        {BCRYPT_SHA256_ALGORITHM, 12, AccelHashNone}, // no terminator within the bytes
        {u"SHA3", 10, AccelHashNone},
        {BCRYPT_MD2_ALGORITHM, 8, AccelHashNone},
    };
    for (const auto& h : hashes) {
        PYM_FLAT_BUFFER name = {h.Bytes, (PUCHAR)h.Name};
        EXPECT_EQ(HashNameToAcceleratorId(&name), h.Id) << std::string(h.Name, h.Name + h.Bytes / 2 - 1);
    }
}

TEST_F(TlsPrf, KnownAnswersOnTheAccelerator)
{
    // SetUp left the configuration at Windows 8, so each derivation must make exactly one device
    // call.
    DeriveKnownAnswers(1);
}

TEST_F(TlsPrf, KnownAnswersInSoftwareFromWindows10On)
{
    CloseSoftwareProviders();
    Configure(PYM_WINDOWS_10_VERSION_CODE);
    // The same answers are expected, but with no call to either TLS entry.
    DeriveKnownAnswers(0);
}

// OpenSSL's stanzas of the TLS PRFs and of X9.63 through KdfDispatch, on the accelerator's TLS
// entries and through the software provider.
TEST_F(TlsPrf, OpensslStanzasOnTheAccelerator)
{
    ULONG64 before = Calls(Tls10Entry) + Calls(Tls12Entry);
    ExpectVectorTablesHeld(RunKdfStanzaTables(KdfDispatch), "accelerator entries");
    EXPECT_GT(Calls(Tls10Entry), 0u);
    // The counters may hold calls of earlier tests, so it is the growth of the sum that shows this
    // run reached the device.
    EXPECT_GT(Calls(Tls12Entry) + Calls(Tls10Entry), before);
}

TEST_F(TlsPrf, OpensslStanzasInSoftwareFromWindows10On)
{
    CloseSoftwareProviders();
    Configure(PYM_WINDOWS_10_VERSION_CODE);
    ULONG64 before = Calls(Tls10Entry) + Calls(Tls12Entry);
    ExpectVectorTablesHeld(RunKdfStanzaTables(KdfDispatch), "software");
    EXPECT_EQ(Calls(Tls10Entry) + Calls(Tls12Entry), before);
}

TEST_F(TlsPrf, ProtocolChoosesThePrfOnEachPath)
{
    Bytes secret = Filled(48), seed = Filled(64, 3), label = Text("key expansion"), out;
    Bytes tls10 = OpensslTlsPrf("MD5-SHA1", secret, label, seed, 48);
    Bytes sha256 = OpensslTlsPrf("SHA256", secret, label, seed, 48);
    // No row passes a hash, so TLS 1.2 falls back to SHA-256. The paths differ in one row: for
    // 0x0304 the accelerator path derives as for TLS 1.2, while the software path gives the TLS
    // 1.0 value. Versions below SSL 3.0 count as TLS 1.0 on both.
    const struct {
        const char* Name;
        const ULONG* Version;
        // The entry that must be called once on the accelerator path and stay untouched in
        // software.
        ULONG Entry;
        const Bytes* Expected;
        const Bytes* Software;
    } protocols[] = {
        {"SSL 3.0", &Ssl3, Tls10Entry, &tls10, &tls10},
        {"TLS 1.0", &Tls10, Tls10Entry, &tls10, &tls10},
        {"TLS 1.1", &Tls11, Tls10Entry, &tls10, &tls10},
        {"TLS 1.2", &Tls12, Tls12Entry, &sha256, &sha256},
        {"above TLS 1.2", &AboveTls12, Tls12Entry, &sha256, &tls10},
        {"below SSL 3.0", &Zero, Tls10Entry, &tls10, &tls10},
    };
    for (ULONG version : {PYM_WINDOWS_8_VERSION_CODE, PYM_WINDOWS_10_VERSION_CODE}) {
        CloseSoftwareProviders();
        Configure(version);
        BOOLEAN accelerated = version == PYM_WINDOWS_8_VERSION_CODE;
        for (const auto& p : protocols) {
            SCOPED_TRACE(std::string(p.Name) + (accelerated ? " on the accelerator" : " in software"));
            ULONG64 before = Calls(p.Entry);
            ASSERT_EQ(Derive(secret, {Buffer(KDF_TLS_PRF_LABEL, label), Buffer(KDF_TLS_PRF_SEED, seed), Protocol(*p.Version)},
                          48, &out),
                STATUS_SUCCESS);
            EXPECT_EQ(out, accelerated ? *p.Expected : *p.Software);
            EXPECT_EQ(Calls(p.Entry), before + (accelerated ? 1 : 0));
        }
    }
}

TEST_F(TlsPrf, TheAcceleratorTakesOverLongSecretsAsHmacWould)
{
    // The device takes 128 bytes for TLS 1.0 and one HMAC block for TLS 1.2: longer secrets are
    // given to it as HMAC would key with them, so the value is that of the whole secret.
    Bytes seed = Filled(64, 5), label = Text("master secret"), out;
    // The TLS 1.0 PRF keys MD5 and SHA-1 with one half of the secret each, the halves sharing the
    // middle byte when the length is odd. 129 bytes give two halves of 65, one more than the
    // 64-byte HMAC block, so this is the shortest secret whose halves must be hashed first; 513
    // gives halves of 257.
    for (size_t length : {129, 200, 256, 513}) {
        Bytes secret = Filled(length, 13);
        ASSERT_EQ(Derive(secret, {Buffer(KDF_TLS_PRF_LABEL, label), Buffer(KDF_TLS_PRF_SEED, seed)}, 48, &out),
            STATUS_SUCCESS);
        EXPECT_EQ(out, OpensslTlsPrf("MD5-SHA1", secret, label, seed, 48)) << length;
        // The same secret object twice gives the same value.
        Bytes again;
        ASSERT_EQ(Derive(secret, {Buffer(KDF_TLS_PRF_LABEL, label), Buffer(KDF_TLS_PRF_SEED, seed)}, 48, &again),
            STATUS_SUCCESS);
        // Shortening the secret in the caller's own buffer would make the second derivation start
        // from changed bytes and fail here.
        EXPECT_EQ(again, out);
    }
    // The HMAC block is 64 bytes for MD5 and SHA-256 and 128 for SHA-384 and SHA-512. The 64-byte
    // secret just fits and is used as it is; 65 and 129 are one byte too long, 200 and 256 well
    // beyond.
    const struct {
        PCWSTR Hash;
        const char* Digest;
        size_t Length;
    } tls12[] = {{BCRYPT_SHA256_ALGORITHM, "SHA256", 200}, {BCRYPT_SHA256_ALGORITHM, "SHA256", 64},
        {BCRYPT_SHA384_ALGORITHM, "SHA384", 129}, {BCRYPT_SHA512_ALGORITHM, "SHA512", 256},
        {BCRYPT_MD5_ALGORITHM, "MD5", 65}};
    for (const auto& t : tls12) {
        Bytes secret = Filled(t.Length, 17);
        ASSERT_EQ(Derive(secret,
                      {Buffer(KDF_TLS_PRF_LABEL, label), Buffer(KDF_TLS_PRF_SEED, seed), HashName(t.Hash), Protocol(Tls12)},
                      48, &out),
            STATUS_SUCCESS);
        EXPECT_EQ(out, OpensslTlsPrf(t.Digest, secret, label, seed, 48)) << t.Digest << " " << t.Length;
    }
}

TEST_F(TlsPrf, SizesAndParametersOnBothPaths)
{
    Bytes secret = Filled(48), seed = Filled(64, 3), label = Text("client finished"), empty, out;
    // The seed stands before the label here, unlike in the other tests: the order of the buffers
    // must not matter.
    std::vector<BCryptBuffer> good = {Buffer(KDF_TLS_PRF_SEED, seed), Buffer(KDF_TLS_PRF_LABEL, label)};
    Bytes expected = OpensslTlsPrf("MD5-SHA1", secret, label, seed, 48);
    for (ULONG version : {PYM_WINDOWS_8_VERSION_CODE, PYM_WINDOWS_10_VERSION_CODE}) {
        SCOPED_TRACE(version);
        CloseSoftwareProviders();
        Configure(version);
        // A size query, also without a list, and an output larger than the result: out size 48
        // either way.
        ASSERT_EQ(Derive(secret, good, 0, &out), STATUS_SUCCESS);
        ULONG size = 0;
        // A size query succeeds without a label, although a derivation without one is refused
        // below.
        EXPECT_EQ(KdfDispatch(BCRYPT_ECDH_P256_ALGORITHM, BCRYPT_KDF_TLS_PRF, secret.data(), 48, nullptr, nullptr, 0,
                      &size, 0),
            STATUS_SUCCESS);
        EXPECT_EQ(size, 48u);
        Bytes room(100, 0xEE);
        BCryptBufferDesc list = {BCRYPTBUFFER_VERSION, (ULONG)good.size(), good.data()};
        ASSERT_EQ(KdfDispatch(BCRYPT_ECDH_P256_ALGORITHM, BCRYPT_KDF_TLS_PRF, secret.data(), 48, &list, room.data(),
                      100, &size, 0),
            STATUS_SUCCESS);
        EXPECT_EQ(size, 48u);
        EXPECT_EQ(Bytes(room.begin(), room.begin() + 48), expected);
        // The 52 bytes behind the result are checked on the accelerator path; for the software
        // path this test makes no demand on them.
        if (version == PYM_WINDOWS_8_VERSION_CODE) {
            EXPECT_EQ(Bytes(room.begin() + 48, room.end()), Bytes(52, 0xEE));
        }
        // Reset so that the 48 expected below must come from the refused call and not from the one
        // before. A buffer one byte too short is refused, yet the needed size is still reported.
        size = 0;
        EXPECT_EQ(KdfDispatch(BCRYPT_ECDH_P256_ALGORITHM, BCRYPT_KDF_TLS_PRF, secret.data(), 48, &list, room.data(),
                      47, &size, 0),
            STATUS_INVALID_PARAMETER);
        EXPECT_EQ(size, 48u);

        // Each row breaks one rule of the good list: the protocol must be a full ULONG, the labels
        // together must not be empty, flags must be 0, and a label with a size needs a pointer.
        const struct {
            const char* Name;
            std::vector<BCryptBuffer> Buffers;
            ULONG Flags;
            NTSTATUS Expected;
        } refused[] = {
            {"a 2-byte protocol buffer", {good[0], good[1], Protocol(Tls12, 2)}, 0, STATUS_INVALID_PARAMETER},
            {"no label", {good[0]}, 0, STATUS_INVALID_PARAMETER},
            {"only empty labels", {good[0], Buffer(KDF_TLS_PRF_LABEL, empty), Buffer(KDF_TLS_PRF_LABEL, empty)}, 0,
                STATUS_INVALID_PARAMETER},
            {"a flag", good, 1, STATUS_INVALID_PARAMETER},
            {"a label without its bytes", {good[0], BCryptBuffer{4, KDF_TLS_PRF_LABEL, nullptr}}, 0,
                STATUS_INVALID_PARAMETER},
        };
        for (const auto& r : refused) {
            EXPECT_EQ(Derive(secret, r.Buffers, 48, &out, r.Flags), r.Expected) << r.Name;
        }
    }
    // From Windows 10 on, a TLS KDF handle that did not open.
    BCRYPT_ALG_HANDLE opened = PymSoftwareProviders.Tls11Kdf;
    // The loop ended at Windows 10, so this derivation goes through the software handle, and
    // without a protocol buffer it needs this one. The handle is put back afterwards so that
    // TearDown finds it.
    PymSoftwareProviders.Tls11Kdf = nullptr;
    EXPECT_EQ(Derive(secret, good, 48, &out), STATUS_UNSUCCESSFUL);
    PymSoftwareProviders.Tls11Kdf = opened;
}

TEST_F(TlsPrf, RefusalsOfTheAcceleratorPath)
{
    Bytes secret = Filled(48), seed = Filled(64, 3), label = Text("master secret"), empty, out;
    // SHA-1 has an accelerator identifier but is refused for the TLS 1.2 PRF, whereas MD5 is
    // accepted.
    EXPECT_EQ(Derive(secret,
                  {Buffer(KDF_TLS_PRF_LABEL, label), Buffer(KDF_TLS_PRF_SEED, seed), HashName(BCRYPT_SHA1_ALGORITHM),
                      Protocol(Tls12)},
                  48, &out),
        STATUS_NOT_SUPPORTED);
    // 12 bytes cut off the terminator of "SHA256", so the name maps to no hash identifier.
    EXPECT_EQ(Derive(secret,
                  {Buffer(KDF_TLS_PRF_LABEL, label), Buffer(KDF_TLS_PRF_SEED, seed),
                      HashName(BCRYPT_SHA256_ALGORITHM, 12), Protocol(Tls12)},
                  48, &out),
        STATUS_NOT_SUPPORTED);
    // An empty seed must be turned down before the device is called, hence the unchanged count.
    ULONG64 before = Calls(Tls10Entry);
    EXPECT_EQ(Derive(secret, {Buffer(KDF_TLS_PRF_LABEL, label), Buffer(KDF_TLS_PRF_SEED, empty)}, 48, &out),
        STATUS_NO_MEMORY);
    EXPECT_EQ(Calls(Tls10Entry), before);

    // A result buffer shorter than the result.
    Bytes room(47);
    PYM_FLAT_BUFFER flatSecret = Flat(secret), flatSeed = Flat(seed), flatLabel = Flat(label), result = Flat(room);
    // An array rather than a pointer, so that sizeof gives the 14 bytes of the name with its
    // terminator.
    static const WCHAR sha256[] = BCRYPT_SHA256_ALGORITHM;
    PYM_FLAT_BUFFER hash = {sizeof(sha256), (PUCHAR)sha256};
    // Called directly with 47 bytes of room for a 48-byte result, so that the refusal is these
    // functions' own and not KdfDispatch's.
    EXPECT_EQ(TlsPrfOnAccelerator(&flatSecret, &flatSeed, &flatLabel, &result), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Tls12PrfOnAccelerator(&flatSecret, &flatSeed, &flatLabel, &hash, &result), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(TlsPrfOnAccelerator(&flatSecret, &flatSeed, &flatLabel, nullptr), STATUS_INVALID_PARAMETER);
}

TEST_F(TlsPrf, NoBlockKeepsTheSecretOrTheResult)
{
    Bytes secret = Filled(48, 29), seed = Filled(64), label = Text("my label"), out;
    ASSERT_EQ(Derive(secret,
                  {Buffer(KDF_TLS_PRF_LABEL, label), Buffer(KDF_TLS_PRF_SEED, seed), Protocol(Tls12)}, 48, &out),
        STATUS_SUCCESS);
    // Without this check an empty list would let the loop below pass having searched nothing.
    ASSERT_FALSE(FreshBlocks.empty());
    for (PUCHAR block : FreshBlocks) {
        const UCHAR* start = block;
        const UCHAR* end = block + PYM_SCRATCH_BLOCK_SIZE;
        // std::search returns end when nothing matches. Looking for the first 16 bytes also finds
        // a partial copy, and the secret's step of 29 against the seed's 7 means a hit cannot be
        // the seed.
        EXPECT_EQ(std::search(start, end, secret.begin(), secret.begin() + 16), end);
        EXPECT_EQ(std::search(start, end, out.begin(), out.begin() + 16), end);
    }
}

TEST_F(TlsPrf, OperandsBeyondAScratchBlockInContiguousMemory)
{
    // A seed above 4096 bytes goes to the accelerator from contiguous memory, given back after.
    Bytes secret = Filled(48, 29), longSeed = Filled(5000, 3), label = Text("my label"), accelerated, software;
    std::vector<BCryptBuffer> buffers = {Buffer(KDF_TLS_PRF_LABEL, label), Buffer(KDF_TLS_PRF_SEED, longSeed)};
    HYL_POOL_TAG_USAGE contiguous = ContiguousUsage();
    ASSERT_EQ(Derive(secret, buffers, 48, &accelerated), STATUS_SUCCESS);
    // The grown allocation count shows that contiguous memory was used, and the unchanged number
    // of blocks in use shows that it was given back.
    EXPECT_GT(ContiguousUsage().Allocations, contiguous.Allocations);
    EXPECT_EQ(ContiguousUsage().BlocksInUse, contiguous.BlocksInUse);
    // The software path serves as the reference for the same buffers.
    CloseSoftwareProviders();
    Configure(PYM_WINDOWS_10_VERSION_CODE);
    ASSERT_EQ(Derive(secret, buffers, 48, &software), STATUS_SUCCESS);
    EXPECT_EQ(accelerated, software);
}

// The families over the accelerator before Windows 10, as the DeriveKey front reaches them.
class TlsPrfFronts : public TlsPrf {
protected:
    // The family is registered after the base SetUp, which initialises the registry it goes into.
    void SetUp() override
    {
        TlsPrf::SetUp();
        ExInitializeFastMutex(&PymTwinMutex);
        EcdhFixedRegister();
    }

    // Secrets, keys and the algorithm are released while their family is still registered, and the
    // family goes before the base closes the software handles and resets the registry.
    void TearDown() override
    {
        ReleaseFrontObjects(Secrets, Keys, {Algorithm});
        EcdhFixedUnregister();
        TlsPrf::TearDown();
    }

    // Uses EXPECT because gtest's ASSERT macros need a function returning void. The key is
    // recorded for TearDown to release.
    PVOID Generate()
    {
        PVOID key = nullptr;
        EXPECT_EQ(PymGenerateKeyPair(Algorithm, &key, 256, 0), STATUS_SUCCESS);
        EXPECT_EQ(PymFinalizeKeyPair(key, 0), STATUS_SUCCESS);
        Keys.push_back(key);
        return key;
    }

    // The object is returned by its own type so that the test can read SoftwareOnly and set
    // SoftwareHandle in its header; TearDown releases it.
    PPYM_SECRET_OBJECT Agree(PVOID Private, PVOID Public)
    {
        PVOID secret = nullptr;
        EXPECT_EQ(PymSecretAgreement(Private, Public, &secret, 0), STATUS_SUCCESS);
        Secrets.push_back(secret);
        return (PPYM_SECRET_OBJECT)secret;
    }

    NTSTATUS DeriveThroughFront(PVOID Secret, const ULONG& Version, Bytes* Output)
    {
        std::vector<BCryptBuffer> buffers = {Buffer(KDF_TLS_PRF_LABEL, Label), Buffer(KDF_TLS_PRF_SEED, Seed),
            Protocol(Version)};
        BCryptBufferDesc list = {BCRYPTBUFFER_VERSION, (ULONG)buffers.size(), buffers.data()};
        Output->assign(48, 0);
        ULONG size = 0;
        NTSTATUS status = PymDeriveKey(Secret, BCRYPT_KDF_TLS_PRF, &list, Output->data(), 48, &size, 0);
        // A failed derivation must report size 0, not the size it would have needed.
        EXPECT_EQ(size, NT_SUCCESS(status) ? 48u : 0u);
        return status;
    }

    PVOID Algorithm = nullptr;
    std::vector<PVOID> Keys, Secrets;
    // Fixed for all derivations of the fixture, so that results from the same shared secret can be
    // compared directly.
    Bytes Label = Text("master secret"), Seed = Filled(64, 9);
};

TEST_F(TlsPrfFronts, AFailingAcceleratorFailsOverToTheTwin)
{
    ASSERT_EQ(PymOpenAlgorithmProvider(&Algorithm, BCRYPT_ECDH_P256_ALGORITHM, 0), STATUS_SUCCESS);
    PVOID mine = Generate(), theirs = Generate();
    PPYM_SECRET_OBJECT accelerated = Agree(mine, theirs);
    // 0 means the agreement ran on the accelerator; the faults below would otherwise have nothing
    // to hit.
    ASSERT_EQ(accelerated->Header.SoftwareOnly, 0u);
    // Reference values derived with no fault set; later derivations are compared with them.
    Bytes tls10, tls12, out;
    ASSERT_EQ(DeriveThroughFront(accelerated, Tls10, &tls10), STATUS_SUCCESS);
    ASSERT_EQ(DeriveThroughFront(accelerated, Tls12, &tls12), STATUS_SUCCESS);

    // Busy once: the slot answers STATUS_RETRY after one call and does not ask again.
    for (ULONG entry : {Tls10Entry, Tls12Entry}) {
        SCOPED_TRACE(entry);
        ULONG64 before = Calls(entry);
        ASSERT_EQ(HylAccelSetFault(Device, entry, ACCEL_STATUS_RETRY, 1), STATUS_SUCCESS);
        // Both arms of the conditional are named constants of the same type, so Protocol gets the
        // address of the constant itself and not of a temporary.
        std::vector<BCryptBuffer> buffers = {Buffer(KDF_TLS_PRF_LABEL, Label), Buffer(KDF_TLS_PRF_SEED, Seed),
            Protocol(entry == Tls10Entry ? Tls10 : Tls12)};
        BCryptBufferDesc list = {BCRYPTBUFFER_VERSION, (ULONG)buffers.size(), buffers.data()};
        out.assign(48, 0);
        ULONG size = 0;
        // KdfDeriveKey is called without the front, so nothing fails over and the device's busy
        // status comes back as STATUS_RETRY, with the output still zero.
        EXPECT_EQ(KdfDeriveKey(accelerated, BCRYPT_KDF_TLS_PRF, &list, out.data(), 48, &size, 0), STATUS_RETRY);
        EXPECT_EQ(out, Bytes(48, 0));
        EXPECT_EQ(Calls(entry), before + 1);
    }

    // With a twin, busy and timed-out accelerators fail over to it with the same value.
    ASSERT_EQ(BCryptSecretAgreement(GetSoftwareKey((PPYM_KEY_OBJECT)mine), GetSoftwareKey((PPYM_KEY_OBJECT)theirs),
                  &accelerated->Header.SoftwareHandle, 0),
        STATUS_SUCCESS);
    for (ACCEL_STATUS fault : {ACCEL_STATUS_RETRY, ACCEL_STATUS_TIMEOUT}) {
        SCOPED_TRACE(fault);
        ULONG64 before = Calls(Tls10Entry) + Calls(Tls12Entry);
        // Both entries are armed for one call, as the loop body derives once through each.
        ASSERT_EQ(HylAccelSetFault(Device, Tls10Entry, fault, 1), STATUS_SUCCESS);
        ASSERT_EQ(HylAccelSetFault(Device, Tls12Entry, fault, 1), STATUS_SUCCESS);
        ASSERT_EQ(DeriveThroughFront(accelerated, Tls10, &out), STATUS_SUCCESS);
        EXPECT_EQ(out, tls10);
        ASSERT_EQ(DeriveThroughFront(accelerated, Tls12, &out), STATUS_SUCCESS);
        EXPECT_EQ(out, tls12);
        // Two derivations, two device calls: each reached its faulted entry once and then went to
        // the twin without asking the device again.
        EXPECT_EQ(Calls(Tls10Entry) + Calls(Tls12Entry), before + 2);
    }

    // A secret agreed in software derives in software alone.
    ASSERT_EQ(HylAccelSetFault(Device, 31, ACCEL_STATUS_TIMEOUT, 1), STATUS_SUCCESS);
    // The roles are swapped, but ECDH gives both sides the same shared secret, so the result must
    // still equal tls10. With entry 31 timing out, the agreement itself falls back to software.
    PPYM_SECRET_OBJECT software = Agree(theirs, mine);
    ASSERT_EQ(software->Header.SoftwareOnly, 1u);
    ULONG64 before = Calls(Tls10Entry);
    ASSERT_EQ(DeriveThroughFront(software, Tls10, &out), STATUS_SUCCESS);
    EXPECT_EQ(out, tls10);
    // The unchanged count shows that a software-only secret does not try the device first, even
    // though no fault is set on the TLS entry now.
    EXPECT_EQ(Calls(Tls10Entry), before);
}

} // namespace
