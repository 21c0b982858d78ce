/*
 * Drives the compress and decompress entry points against fake providers to check which provider
 * does the work, what the caller gets back and what state the session is left in. Two tables of
 * routing cases cover size limits, failures, time-outs and retries; further tests cover argument
 * checks, callbacks, implicit set-up and concurrent calls. Fake hooks and provider states are
 * shared globals, so a test arranges them first, then initialises, sets up and calls. Results are
 * read from the return value, the flags word and the fakes' own counters.
 */
#include "session_fixture.h"

#include <functional>
#include <thread>
#include <vector>

namespace {

// Loaded into the flags before a call, so that a call which never wrote them can be told from one
// which wrote 0.
const UINT64 untouched = 0xDEADULL;
// One past the last provider, so it must be tested for before it is used as an index.
const FakeProviderId none = FAKE_PROVIDER_COUNT;

// Result words of the service: class in the top four bits, detail below.
const UINT32 bufferTooSmall = 0x30000000;
// This word and the next share class 4 and differ only in detail. The first is reported as a
// buffer error, the second counts as an ordinary failure and may be retried in software.
const UINT32 acceleratorBufferTooSmall = 0x4000000B;
const UINT32 noInstance = 0x4000000D;
const UINT32 otherClass = 0x20000001;
const UINT32 timeoutWord = 0x50000000;

struct CallResult {
    int result;
    UINT64 flags;
};

using SetupCall = std::function<int(HzSession*)>;

class DataPath : public SessionFixture {
protected:
    // The length and capacity are copies, so what the call writes back through their addresses is
    // lost here. Tests that care about the lengths call the entry points directly.
    CallResult compress(UINT32 length, UINT32 capacity = 65536)
    {
        std::vector<UINT8> source(length), destination(capacity);
        UINT64 flags = untouched;
        int result = hzCompressExt(&session, source.data(), &length, destination.data(), &capacity, 1, &flags);
        return { result, flags };
    }

    CallResult decompress(UINT32 length, UINT32 capacity)
    {
        std::vector<UINT8> source(length), destination(capacity);
        UINT64 flags = untouched;
        int result = hzDecompressExt(&session, source.data(), &length, destination.data(), &capacity, &flags);
        return { result, flags };
    }

    // The setting stays until the fakes are reset or it is overwritten, so it affects every later
    // data call of that provider, not just the next.
    static void fails(FakeProviderId id, int result, UINT32 word)
    {
        fakeProviderStates[id].dataResult = result;
        fakeProviderStates[id].failureWord = word;
    }

    // Returns the set-up step for later, because a case must first arrange the fakes and
    // initialise. Everything is captured by value, since the arguments are gone by then. In the
    // cases below, swFallback 0 means no retry, 1 allows one, and 2 makes software the main
    // provider.
    static SetupCall deflate(UINT8 swFallback, UINT8 algorithm = HZ_ALGORITHM_DEFLATE)
    {
        return [=](HzSession* session) {
            HzDeflateExtParams record = deflateRecord(swFallback, algorithm);
            return hzSetupDeflateExtSession(session, &record);
        };
    }

    static SetupCall lz4(UINT8 swFallback, UINT32 hwBufferSize = 65536)
    {
        return [=](HzSession* session) {
            HzLz4Params record = lz4Record(swFallback);
            // Overrides the record's buffer size, on which the routing of LZ4 compression depends.
            record.common.hwBufferSize = hwBufferSize;
            return hzSetupLz4Session(session, &record);
        };
    }
};

// One routed call: the arrangement before initialisation, the set-up, the call, and how
// often the main and the software provider worked.
struct RouteCase {
    const char* what;
    std::function<void()> arrange;
    SetupCall setup;
    UINT32 length, capacity;
    int result;
    UINT64 flags;
    // When software is itself the main provider it is counted here and the software field is none,
    // so its calls are not checked twice.
    FakeProviderId main;
    int mainCalls;
    FakeProviderId software;
    int softwareCalls;
};

void noArrangement() {}

// Has to run before initialisation, because the compression test picks its initialisation mode
// from this hook.
void softwareAbsent()
{
    fakeHooks.softwareResult = HZ_SOFTWARE_ABSENT;
}

TEST_F(DataPath, CompressRouting)
{
    const int ok = HZ_OK;
    const UINT64 sw = HZ_RESULT_SOFTWARE, timeout = HZ_RESULT_HW_TIMEOUT;
    // Size decides first: 1023 bytes go to software and 1024 to hardware, provided software can be
    // opened. After a hardware failure, buffer errors go straight back to the caller even with a
    // fallback, since they win over the retry. A time-out flag survives both a retry and a buffer
    // error. The zlib rows show neither the small-input rule nor a retry.
    const RouteCase cases[] = {
        { "small input in software", noArrangement, deflate(0), 100, 65536, ok, sw, FAKE_HYL, 0, FAKE_OGZIP, 1 },
        { "just below the threshold", noArrangement, deflate(0), 1023, 65536, ok, sw, FAKE_HYL, 0, FAKE_OGZIP, 1 },
        { "at the threshold", noArrangement, deflate(0), 1024, 65536, ok, 0, FAKE_HYL, 1, FAKE_OGZIP, 0 },
        { "small input without software", softwareAbsent, deflate(0), 100, 65536, ok, 0, FAKE_HYL, 1, FAKE_OGZIP, 0 },
        { "small input, fallback cannot open", [] { fakeProviderStates[FAKE_OGZIP].openResult = HZ_FAILED; },
            deflate(0), 100, 65536, ok, 0, FAKE_HYL, 1, FAKE_OGZIP, 0 },
        { "time-out, no fallback", [] { fails(FAKE_HYL, HZ_TIMEOUT, timeoutWord); }, deflate(0), 4096, 65536,
            HZ_FAILED, timeout, FAKE_HYL, 1, FAKE_OGZIP, 0 },
        { "failure, no fallback", [] { fails(FAKE_HYL, HZ_FAILED, otherClass); }, deflate(0), 4096, 65536,
            HZ_FAILED, 0, FAKE_HYL, 1, FAKE_OGZIP, 0 },
        { "buffer too small", [] { fails(FAKE_HYL, HZ_FAILED, bufferTooSmall); }, deflate(1), 4096, 65536,
            HZ_BUFFER_ERROR, 0, FAKE_HYL, 1, FAKE_OGZIP, 0 },
        { "accelerator buffer too small", [] { fails(FAKE_HYL, HZ_FAILED, acceleratorBufferTooSmall); },
            deflate(1), 4096, 65536, HZ_BUFFER_ERROR, 0, FAKE_HYL, 1, FAKE_OGZIP, 0 },
        { "timed-out buffer error", [] { fails(FAKE_HYL, HZ_TIMEOUT, bufferTooSmall); }, deflate(1), 4096, 65536,
            HZ_BUFFER_ERROR, timeout, FAKE_HYL, 1, FAKE_OGZIP, 0 },
        { "other failure retried", [] { fails(FAKE_HYL, HZ_FAILED, otherClass); }, deflate(1), 4096, 65536, ok, sw,
            FAKE_HYL, 1, FAKE_OGZIP, 1 },
        { "no instance retried", [] { fails(FAKE_HYL, HZ_FAILED, noInstance); }, deflate(1), 4096, 65536, ok, sw,
            FAKE_HYL, 1, FAKE_OGZIP, 1 },
        { "time-out retried", [] { fails(FAKE_HYL, HZ_TIMEOUT, timeoutWord); }, deflate(1), 4096, 65536, ok,
            sw | timeout, FAKE_HYL, 1, FAKE_OGZIP, 1 },
        { "retry fails in software", [] { fails(FAKE_HYL, HZ_FAILED, otherClass); fails(FAKE_OGZIP, HZ_DATA_ERROR, 0); },
            deflate(1), 4096, 65536, HZ_DATA_ERROR, sw, FAKE_HYL, 1, FAKE_OGZIP, 1 },
        { "retry cannot open software",
            [] { fails(FAKE_HYL, HZ_FAILED, otherClass); fakeProviderStates[FAKE_OGZIP].openResult = HZ_FAILED; },
            deflate(1), 4096, 65536, HZ_FAILED, 0, FAKE_HYL, 1, FAKE_OGZIP, 0 },
        { "large LZ4 buffers in software", noArrangement, lz4(0, 131072), 4096, 65536, ok, sw, FAKE_HYLLZ4, 0,
            FAKE_SWLZ4, 1 },
        { "large LZ4 buffers without software", [] { fakeProviderStates[FAKE_SWLZ4].openResult = HZ_FAILED; },
            lz4(0, 131072), 4096, 65536, HZ_FAILED, 0, FAKE_HYLLZ4, 0, FAKE_SWLZ4, 0 },
        { "64 KiB LZ4 buffers on hardware", noArrangement, lz4(0, 65536), 4096, 65536, ok, 0, FAKE_HYLLZ4, 1,
            FAKE_SWLZ4, 0 },
        { "whole-input LZ4 buffer on hardware", noArrangement, lz4(0, 0x80000000U), 4096, 65536, ok, 0,
            FAKE_HYLLZ4, 1, FAKE_SWLZ4, 0 },
        { "hardware absent at set-up", [] { fakeProviderStates[FAKE_HYL].openResult = HZ_HW_ABSENT; }, deflate(1),
            4096, 65536, ok, sw, FAKE_HYL, 0, FAKE_OGZIP, 1 },
        { "hardware absent, software not allowed", [] { fakeProviderStates[FAKE_HYL].openResult = HZ_HW_ABSENT; },
            deflate(0), 4096, 65536, HZ_FAILED, 0, FAKE_HYL, 0, FAKE_OGZIP, 0 },
        { "software main provider", noArrangement, deflate(2), 4096, 65536, ok, sw, FAKE_OGZIP, 1, none, 0 },
        { "software main provider fails", [] { fails(FAKE_OGZIP, HZ_DATA_ERROR, 0); }, deflate(2), 4096, 65536,
            HZ_DATA_ERROR, sw, FAKE_OGZIP, 1, none, 0 },
        { "zlib keeps small inputs", noArrangement, deflate(1, HZ_ALGORITHM_ZLIB), 100, 65536, ok, 0, FAKE_HYLZLIB,
            1, FAKE_OGZIP, 0 },
        { "zlib failure not retried", [] { fails(FAKE_HYLZLIB, HZ_FAILED, otherClass); },
            deflate(1, HZ_ALGORITHM_ZLIB), 4096, 65536, HZ_FAILED, 0, FAKE_HYLZLIB, 1, FAKE_OGZIP, 0 },
        { "zlib time-out", [] { fails(FAKE_HYLZLIB, HZ_TIMEOUT, timeoutWord); }, deflate(1, HZ_ALGORITHM_ZLIB),
            4096, 65536, HZ_FAILED, timeout, FAKE_HYLZLIB, 1, FAKE_OGZIP, 0 },
    };
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The resets come before the case's own arrangement, which they would otherwise wipe out.
        // Initialisation follows, because hook results and open results take effect from there on.
        resetFakeHooks();
        registerUserModeProviders();
        resetFakeProviders();
        c.arrange();
        // Without software the backup mode is not requested, so that these rows get past
        // initialisation and reach the routing under test.
        init(fakeHooks.softwareResult == HZ_OK ? HZ_INIT_HARDWARE_SOFTWARE_BACKUP : HZ_INIT_HARDWARE);
        ASSERT_EQ(c.setup(&session), HZ_OK);
        CallResult call = compress(c.length, c.capacity);
        EXPECT_EQ(call.result, c.result);
        EXPECT_EQ(call.flags, c.flags);
        EXPECT_EQ(state(c.main).dataCalls, c.mainCalls);
        if (c.software != none) {
            EXPECT_EQ(state(c.software).dataCalls, c.softwareCalls);
            if (c.softwareCalls != 0) {
                // A retry must offer the software provider the caller's full capacity, not a
                // length left behind by the failed hardware attempt.
                EXPECT_EQ(state(c.software).lastDestinationLength, c.capacity) << "the capacity, restored";
            }
        }
        // Holds for every row, failed or not: each path gives back its in-flight count and leaves
        // the session active.
        EXPECT_EQ(session.internal->inFlight, 0);
        EXPECT_EQ(session.internal->state, HZ_STATE_ACTIVE);
        closeSession();
    }
}

// Sets the code the main deflate provider reports at set-up. The rows below use 3 for gzip, 5 for
// raw deflate and 4 for gzip with an extra field.
void setupCode(INT32 code)
{
    fakeProviderStates[FAKE_HYL].setupCode = code;
}

TEST_F(DataPath, DecompressRouting)
{
    const int ok = HZ_OK;
    const UINT64 sw = HZ_RESULT_SOFTWARE, timeout = HZ_RESULT_HW_TIMEOUT;
    // Here the destination capacity is what counts, not the source length: 4096 bytes into 100 go
    // to software, 100 bytes into 4096 to hardware. Gzip and raw deflate prefer software at any
    // size but stay on hardware if it cannot be opened. LZ4 failures are retried even when no
    // fallback was configured.
    const RouteCase cases[] = {
        { "small capacity in software", noArrangement, deflate(0), 4096, 100, ok, sw, FAKE_HYL, 0, FAKE_OGZIP, 1 },
        { "large capacity on hardware", noArrangement, deflate(0), 100, 4096, ok, 0, FAKE_HYL, 1, FAKE_OGZIP, 0 },
        { "gzip in software", [] { setupCode(3); }, deflate(0), 4096, 4096, ok, sw, FAKE_HYL, 0, FAKE_OGZIP, 1 },
        { "raw deflate in software", [] { setupCode(5); }, deflate(0), 4096, 4096, ok, sw, FAKE_HYL, 0, FAKE_OGZIP,
            1 },
        { "gzip with extra field on hardware", [] { setupCode(4); }, deflate(0), 4096, 4096, ok, 0, FAKE_HYL, 1,
            FAKE_OGZIP, 0 },
        { "gzip without software", [] { setupCode(3); fakeProviderStates[FAKE_OGZIP].openResult = HZ_FAILED; },
            deflate(0), 4096, 4096, ok, 0, FAKE_HYL, 1, FAKE_OGZIP, 0 },
        { "time-out", [] { fails(FAKE_HYL, HZ_TIMEOUT, timeoutWord); }, deflate(0), 4096, 4096, HZ_FAILED, timeout,
            FAKE_HYL, 1, FAKE_OGZIP, 0 },
        { "failure retried", [] { fails(FAKE_HYL, HZ_FAILED, otherClass); }, deflate(1), 4096, 4096, ok, sw,
            FAKE_HYL, 1, FAKE_OGZIP, 1 },
        { "buffer error not retried", [] { fails(FAKE_HYL, HZ_FAILED, bufferTooSmall); }, deflate(1), 4096, 4096,
            HZ_BUFFER_ERROR, 0, FAKE_HYL, 1, FAKE_OGZIP, 0 },
        { "LZ4 failure retried without fallback", [] { fails(FAKE_HYLLZ4, HZ_FAILED, otherClass); }, lz4(0), 4096,
            4096, ok, sw, FAKE_HYLLZ4, 1, FAKE_SWLZ4, 1 },
        { "LZ4 buffer error not retried", [] { fails(FAKE_HYLLZ4, HZ_FAILED, bufferTooSmall); }, lz4(0), 4096, 4096,
            HZ_BUFFER_ERROR, 0, FAKE_HYLLZ4, 1, FAKE_SWLZ4, 0 },
        { "LZ4s has no decompression", noArrangement, [](HzSession* s) { return hzSetupLz4sSession(s, NULL); },
            4096, 4096, HZ_FAILED, 0, FAKE_HYLLZ4S, 0, none, 0 },
        { "software main provider", noArrangement, deflate(2), 4096, 4096, ok, sw, FAKE_OGZIP, 1, none, 0 },
    };
    for (const RouteCase& c : cases) {
        SCOPED_TRACE(c.what);
        resetFakeHooks();
        registerUserModeProviders();
        resetFakeProviders();
        c.arrange();
        // Every row here uses the default mode, as none of them removes the software hook; they
        // make the provider's open fail instead.
        init();
        ASSERT_EQ(c.setup(&session), HZ_OK);
        CallResult call = decompress(c.length, c.capacity);
        EXPECT_EQ(call.result, c.result);
        EXPECT_EQ(call.flags, c.flags);
        EXPECT_EQ(state(c.main).dataCalls, c.mainCalls);
        if (c.software != none) {
            EXPECT_EQ(state(c.software).dataCalls, c.softwareCalls);
        }
        closeSession();
    }
}

// One failed LZ4 decompression lets every later failure of the session retry in software.
TEST_F(DataPath, FailedLz4DecompressionTurnsTheFallbackOn)
{
    init();
    ASSERT_EQ(hzSetupLz4Session(&session, NULL), HZ_OK);
    fails(FAKE_HYLLZ4, HZ_FAILED, otherClass);
    // The default LZ4 set-up has no fallback, so the first compression simply fails, with no
    // software flag.
    CallResult first = compress(4096);
    EXPECT_EQ(first.result, HZ_FAILED);
    EXPECT_EQ(first.flags, 0u);
    // This call succeeds only through the software retry, and doing so switches swFallback on in
    // the session's own parameters.
    EXPECT_EQ(decompress(4096, 4096).result, HZ_OK);
    EXPECT_EQ(session.internal->params->swFallback, 1);
    // The hardware is still set to fail, so success now shows that compression has picked up the
    // changed setting.
    CallResult later = compress(4096);
    EXPECT_EQ(later.result, HZ_OK);
    EXPECT_EQ(later.flags, HZ_RESULT_SOFTWARE);
    EXPECT_EQ(state(FAKE_SWLZ4).opens, 1) << "the fallback is opened once per session";
}

// The kernel's hooks: no software provider and a software check that always fails.
TEST_F(DataPath, WithoutSoftwareNothingIsRetried)
{
    registerKernelModeProviders();
    // Set after the providers are registered and before initialisation, which is then asked for
    // hardware only.
    fakeHooks.softwareResult = HZ_SOFTWARE_ABSENT;
    init(HZ_INIT_HARDWARE);
    ASSERT_EQ(hzSetupLz4Session(&session, NULL), HZ_OK);
    // 100 bytes would normally go to software; with none to open, the hardware takes them and no
    // flag is set.
    CallResult small = compress(100);
    EXPECT_EQ(small.result, HZ_OK);
    EXPECT_EQ(small.flags, 0u);
    fails(FAKE_HYLLZ4, HZ_FAILED, otherClass);
    EXPECT_EQ(compress(4096).result, HZ_FAILED);
    EXPECT_EQ(decompress(4096, 4096).result, HZ_FAILED) << "the software open fails";
    fails(FAKE_HYLLZ4, HZ_FAILED, bufferTooSmall);
    EXPECT_EQ(decompress(4096, 4096).result, HZ_BUFFER_ERROR);
    closeSession();

    // A second session in the same test. The provider counters are not reset, which the final
    // count relies on.
    init(HZ_INIT_HARDWARE);
    HzLz4Params record = lz4Record(0);
    record.common.hwBufferSize = 131072;
    ASSERT_EQ(hzSetupLz4Session(&session, &record), HZ_OK);
    EXPECT_EQ(compress(4096).result, HZ_FAILED);
    // The four calls are the small compression, the failed one and the two failed decompressions
    // of the first session. The compression with 131072-byte buffers adds none.
    EXPECT_EQ(state(FAKE_HYLLZ4).dataCalls, 4) << "the large-buffer rule never reaches the hardware";
}

TEST_F(DataPath, ArgumentChecks)
{
    init();
    ASSERT_EQ(hzSetupSession(&session, NULL), HZ_OK);
    UINT8 source[16] = {}, destination[16] = {};
    struct Case {
        const char* what;
        HzSession* session;
        const void* source;
        // When false, a null pointer is passed instead, and the local variable keeps its value
        // because the call cannot reach it.
        bool sourceLengthGiven;
        UINT32 sourceLength;
        void* destination;
        bool destinationLengthGiven;
        UINT32 destinationLength;
        // A length that is out of range comes back as 0 while the other is kept. A missing pointer
        // leaves both lengths as they were.
        UINT32 sourceLengthAfter, destinationLengthAfter;
    } cases[] = {
        { "no session", NULL, source, true, 16, destination, true, 16, 16, 16 },
        { "no source", &session, NULL, true, 16, destination, true, 16, 16, 16 },
        { "no source length", &session, source, false, 16, destination, true, 16, 16, 16 },
        { "no destination", &session, source, true, 16, NULL, true, 16, 16, 16 },
        { "no destination length", &session, source, true, 16, destination, false, 16, 16, 16 },
        { "empty source", &session, source, true, 0, destination, true, 16, 0, 16 },
        { "source above the largest compressed one", &session, source, true, 1396395221, destination, true, 16, 0,
            16 },
        { "negative source", &session, source, true, 0x80000000, destination, true, 16, 0, 16 },
        { "empty destination", &session, source, true, 16, destination, true, 0, 16, 0 },
        { "destination above the limit", &session, source, true, 16, destination, true, 1396395221, 16, 0 },
        { "negative destination", &session, source, true, 16, destination, true, 0xFFFFFFFF, 16, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both directions share the same checks and limits for these cases, so each row runs twice
        // with fresh lengths.
        for (int decompressing = 0; decompressing < 2; decompressing++) {
            UINT32 sourceLength = c.sourceLength, destinationLength = c.destinationLength;
            UINT32* sourceLengthArg = c.sourceLengthGiven ? &sourceLength : NULL;
            UINT32* destinationLengthArg = c.destinationLengthGiven ? &destinationLength : NULL;
            UINT64 flags = untouched;
            int result = decompressing
                ? hzDecompressExt(c.session, c.source, sourceLengthArg, c.destination, destinationLengthArg, &flags)
                : hzCompressExt(c.session, c.source, sourceLengthArg, c.destination, destinationLengthArg, 1, &flags);
            EXPECT_EQ(result, HZ_BAD_PARAMETER);
            EXPECT_EQ(sourceLength, c.sourceLengthAfter);
            EXPECT_EQ(destinationLength, c.destinationLengthAfter);
            // Refused arguments return before the flags are written, unlike a failure in the data
            // path itself.
            EXPECT_EQ(flags, untouched);
        }
    }
    EXPECT_EQ(session.internal->state, HZ_STATE_SETUP) << "the session is not touched";
    EXPECT_EQ(state(FAKE_HYL).dataCalls, 0);

    // A compression reads less than 1 GiB; a decompression as much as a compression may write.
    UINT32 tooLarge = 0x40000000, room = 16;
    EXPECT_EQ(hzCompress(&session, source, &tooLarge, destination, &room, 1), HZ_BAD_PARAMETER);
    EXPECT_EQ(tooLarge, 0u);
    EXPECT_EQ(state(FAKE_HYL).dataCalls, 0);
    // The lengths from here on far exceed the 16-byte arrays. This works only as long as the fake
    // provider neither reads nor fills the buffers to the stated lengths.
    UINT32 largest = 0x3FFFFFFF, capacity = 1396395220;
    EXPECT_EQ(hzCompress(&session, source, &largest, destination, &capacity, 1), HZ_OK);
    EXPECT_EQ(state(FAKE_HYL).lastDestinationLength, 1396395220u);
    UINT32 compressed = 1396395220;
    room = 16;
    EXPECT_EQ(hzDecompress(&session, source, &compressed, destination, &room), HZ_OK);
}

// Every entry point reaches its core with the CRC and flag pointers it has.
TEST_F(DataPath, EntryPoints)
{
    init();
    ASSERT_EQ(hzSetupSession(&session, NULL), HZ_OK);
    UINT8 source[4096] = {}, destination[64];
    // The lambdas capture these by reference, so every row sees the values that the loop resets
    // just before its call.
    UINT32 sourceLength = 0, destinationLength = 0;
    UINT64 crc = 0, flags = 0;
    using Entry = std::function<int()>;
    struct Case {
        const char* what;
        Entry call;
        // States which outputs the entry point can deliver, and so which variables must change and
        // which must keep their preset values.
        bool crcGiven, flagsGiven;
    } cases[] = {
        { "hzCompress", [&] { return hzCompress(&session, source, &sourceLength, destination, &destinationLength, 0); },
            false, false },
        { "hzCompressExt",
            [&] { return hzCompressExt(&session, source, &sourceLength, destination, &destinationLength, 0, &flags); },
            false, true },
        { "hzCompressCrc64",
            [&] { return hzCompressCrc64(&session, source, &sourceLength, destination, &destinationLength, 1, &crc); },
            true, false },
        { "hzCompressCrc64Ext",
            [&] {
                return hzCompressCrc64Ext(&session, source, &sourceLength, destination, &destinationLength, 1, &crc,
                    &flags);
            },
            true, true },
        { "hzDecompress", [&] { return hzDecompress(&session, source, &sourceLength, destination, &destinationLength); },
            false, false },
        { "hzDecompressExt",
            [&] { return hzDecompressExt(&session, source, &sourceLength, destination, &destinationLength, &flags); },
            false, true },
        { "hzDecompressCrc64",
            [&] { return hzDecompressCrc64(&session, source, &sourceLength, destination, &destinationLength, &crc); },
            true, false },
        { "hzDecompressCrc64Ext",
            [&] {
                return hzDecompressCrc64Ext(&session, source, &sourceLength, destination, &destinationLength, &crc,
                    &flags);
            },
            true, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both lengths are set again for each row because a call overwrites them. 4096 and 8192
        // keep compression and decompression alike on the hardware provider.
        sourceLength = sizeof(source);
        destinationLength = 8192;
        crc = 0;
        flags = untouched;
        int crcCalls = state(FAKE_HYL).crcCalls;
        int dataCalls = state(FAKE_HYL).dataCalls;
        EXPECT_EQ(c.call(), HZ_OK);
        EXPECT_EQ(state(FAKE_HYL).dataCalls, dataCalls + 1);
        // The bool adds 0 or 1, so an entry point without a CRC pointer must not cause a CRC call
        // in the provider.
        EXPECT_EQ(state(FAKE_HYL).crcCalls, crcCalls + c.crcGiven);
        EXPECT_EQ(crc, c.crcGiven ? 0xC0FFEEu : 0u);
        // A plain hardware success writes 0, while an entry point without a flags pointer leaves
        // the preset value standing.
        EXPECT_EQ(flags, c.flagsGiven ? 0u : untouched);
        EXPECT_EQ(destinationLength, 16u) << "the produced length";
    }
}

// These take no arguments and fail without any session having been initialised.
TEST_F(DataPath, ReservedEntryPoints)
{
    EXPECT_EQ(hzUnsupported3(), HZ_FAILED);
    EXPECT_EQ(hzUnsupported13(), HZ_FAILED);
    EXPECT_EQ(hzUnsupported14(), HZ_FAILED);
    EXPECT_EQ(hzUnsupported15(), HZ_FAILED);
    EXPECT_EQ(hzUnsupported16(), HZ_FAILED);
    EXPECT_EQ(hzUnsupported32(), HZ_FAILED);
    EXPECT_EQ(hzUnsupported33(), HZ_FAILED);
}

struct CallbackSeen {
    int calls = 0;
    int answer = 0;
    UINT32 destinationLength = 0;
    // Starts at -1 so that a recorded 0 proves the callback ran and was handed that value.
    int detail = -1;
};

// Copies the values during the call, as the pointers are only examined here, and returns whatever
// answer the test has chosen.
int recordingCallback(void* context, const void*, UINT32*, void*, UINT32* destinationLength, int* detail)
{
    CallbackSeen* seen = (CallbackSeen*)context;
    seen->calls++;
    seen->destinationLength = *destinationLength;
    seen->detail = *detail;
    return seen->answer;
}

TEST_F(DataPath, Lz4sCallbackAfterEachCompression)
{
    init();
    CallbackSeen seen;
    HzLz4sParams record = lz4sRecord(0);
    // The callback and its context go into the record before set-up. The context points at a local
    // variable, which has to outlive every compression of this session.
    record.lz4sCallback = recordingCallback;
    record.lz4sCallbackContext = &seen;
    ASSERT_EQ(hzSetupLz4sSession(&session, &record), HZ_OK);
    EXPECT_EQ(compress(4096).result, HZ_OK);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.destinationLength, 16u) << "the provider's produced length";
    EXPECT_EQ(seen.detail, 0);
    // A nonzero answer turns a compression that succeeded in the provider into HZ_FAILED for the
    // caller.
    seen.answer = 1;
    EXPECT_EQ(compress(4096).result, HZ_FAILED);
    fails(FAKE_HYLLZ4S, HZ_DATA_ERROR, 0);
    EXPECT_EQ(compress(4096).result, HZ_DATA_ERROR);
    // The count stays at 2 after three compressions: the provider's own error is returned as it is
    // and the callback is skipped.
    EXPECT_EQ(seen.calls, 2) << "no callback after a failure";
}

TEST_F(DataPath, ImplicitInitialisationAndSetUpAreUndone)
{
    // Nothing has been initialised, so the call initialises and sets up by itself, then undoes
    // both. One open matches one close, one registration one unregistration, and the session count
    // returns to 0.
    CallResult call = compress(4096);
    EXPECT_EQ(call.result, HZ_OK);
    EXPECT_EQ(call.flags, 0u);
    EXPECT_EQ(session.internal, nullptr);
    EXPECT_EQ(sessionCount, 0);
    EXPECT_EQ(state(FAKE_HYL).opens, 1);
    EXPECT_EQ(state(FAKE_HYL).closes, 1);
    EXPECT_EQ(fakeHooks.registerCalls, 1);
    EXPECT_EQ(fakeHooks.unregisterCalls, 1);

    // An initialised session is only set up, and ended again.
    init();
    // The call undoes only what it did itself: the internal part remains because the caller
    // initialised it, while the set-up made for this call is ended and leaves the state at
    // closing.
    EXPECT_EQ(decompress(4096, 4096).result, HZ_OK);
    EXPECT_NE(session.internal, nullptr);
    EXPECT_EQ(session.internal->setUp, 0);
    EXPECT_EQ(session.internal->state, HZ_STATE_CLOSING);
}

TEST_F(DataPath, PrologueFailures)
{
    // Neither hardware nor software: the implicit initialisation fails.
    fakeHooks.registerResult = HZ_HW_ABSENT;
    fakeHooks.softwareResult = HZ_SOFTWARE_ABSENT;
    CallResult call = compress(4096);
    EXPECT_EQ(call.result, HZ_FAILED);
    // The call never got past its preparation, so the flags were not written. The same check
    // separates early failures from later ones throughout this test.
    EXPECT_EQ(call.flags, untouched);
    EXPECT_EQ(session.internal, nullptr);

    // Hardware without software: the default set-up asks for a fallback and fails.
    fakeHooks.registerResult = HZ_OK;
    init(HZ_INIT_HARDWARE);
    call = compress(4096);
    EXPECT_EQ(call.result, HZ_FAILED);
    EXPECT_EQ(call.flags, untouched);
    EXPECT_EQ(session.internal->setUp, 0);
    closeSession();
    fakeHooks.softwareResult = HZ_OK;

    // A session whose set-up failed is not set up again.
    init();
    fakeProviderStates[FAKE_HYL].openResult = HZ_FAILED;
    EXPECT_EQ(hzSetupSession(&session, NULL), HZ_UNAVAILABLE);
    fakeProviderStates[FAKE_HYL].openResult = HZ_OK;
    // Remembered to show that the next call makes no new attempt to open the provider, even though
    // opening would now succeed.
    int opens = state(FAKE_HYL).opens;
    EXPECT_EQ(compress(4096).result, HZ_FAILED);
    EXPECT_EQ(state(FAKE_HYL).opens, opens);
    closeSession();

    // A refused state change and a full in-flight counter.
    init();
    ASSERT_EQ(hzSetupSession(&session, NULL), HZ_OK);
    // Forces a state from which a data call may not start. It is put back before the next check,
    // so that only the counter can cause the failure there.
    session.internal->state = HZ_STATE_UPDATING;
    call = compress(4096);
    EXPECT_EQ(call.result, HZ_FAILED);
    EXPECT_EQ(call.flags, untouched);
    session.internal->state = HZ_STATE_SETUP;
    // The largest value of a signed 16-bit counter. The call must fail instead of counting past
    // it, and must leave the counter as it found it.
    session.internal->inFlight = 0x7FFF;
    EXPECT_EQ(compress(4096).result, HZ_FAILED);
    EXPECT_EQ(session.internal->inFlight, 0x7FFF);
    session.internal->inFlight = 0;
    EXPECT_EQ(state(FAKE_HYL).dataCalls, 0);
    closeSession();

    // A session that is not ready counts itself and writes its flags.
    fakeProviderStates[FAKE_HYL].openResult = HZ_HW_ABSENT;
    init();
    HzDeflateExtParams record = deflateRecord(0);
    ASSERT_EQ(hzSetupDeflateExtSession(&session, &record), HZ_OK);
    call = compress(4096);
    EXPECT_EQ(call.result, HZ_FAILED);
    EXPECT_EQ(call.flags, 0u);
    EXPECT_EQ(session.internal->inFlight, 0);
}

// Many threads on one session: no lock is held while providers work, and the software
// fallback is opened once.
TEST_F(DataPath, ConcurrentCallsOnOneSession)
{
    init();
    ASSERT_EQ(hzSetupSession(&session, NULL), HZ_OK);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([this, t, &failures] {
            UINT8 source[2048] = {}, destination[256];
            for (int i = 0; i < 200; i++) {
                // Odd threads compress 100 bytes, which is below the limit and goes to software,
                // while even ones compress 2048 on hardware. Both providers are therefore busy on
                // the one session at the same time.
                UINT32 sourceLength = (t % 2) ? 100 : 2048, destinationLength = sizeof(destination);
                UINT64 flags = 0;
                int result = (i % 2)
                    ? hzDecompressExt(&session, source, &sourceLength, destination, &destinationLength, &flags)
                    : hzCompressExt(&session, source, &sourceLength, destination, &destinationLength, 1, &flags);
                if (result != HZ_OK) {
                    failures++;
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(session.internal->inFlight, 0);
    // Several threads may need the fallback first at the same moment, yet it must be opened only
    // once.
    EXPECT_EQ(state(FAKE_OGZIP).opens, 1);
    // Four threads with 200 calls each make 800. The split between the providers is not checked,
    // only that each call was served exactly once.
    EXPECT_EQ(state(FAKE_HYL).dataCalls + state(FAKE_OGZIP).dataCalls, 800);
}

} // namespace
