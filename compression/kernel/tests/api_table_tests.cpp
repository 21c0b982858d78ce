// Another kernel driver's view of CfHyl: the function table obtained with the internal code,
// round trips through it on a simulated accelerator, and the kernel providers beneath it.
#include <hyl/kernel.h>

#include "accel_fixture.h"
#include "api_client.h"
#include "driver_fixture.h"

#define LZ4F_STATIC_LINKING_ONLY
#include <lz4.h>
#include <lz4frame.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>

namespace {

// Repeatable test data: in every 60000 bytes the first 45000 are letters picked from the words and
// the last 15000 are random. So a 65536-byte chunk holds noise but is never all noise. The fixed
// seed gives equal lengths equal bytes.
std::vector<UCHAR> Text(size_t Length)
{
    std::vector<UCHAR> data(Length);
    std::mt19937 random(11);
    const char* words[] = {"table ", "client ", "provider ", "session ", "buffer\n"};
    for (size_t i = 0; i < Length; i++) {
        // The letter index stays below 6, the length of the shortest word, so no word is read past
        // its end. For i = 10 the word is number 1, "client ", and the letter is number 4, 'n'.
        data[i] = i % 60000 < 45000 ? (UCHAR)words[(i / 9) % 5][i % 6] : (UCHAR)random();
    }
    return data;
}

// Decodes one complete LZ4 frame with liblz4, independently of the driver. Failure gives an empty
// vector, which cannot equal the non-empty input it is compared with.
std::vector<UCHAR> Lz4FrameDecode(const std::vector<UCHAR>& Stream, size_t Expected)
{
    LZ4F_dctx* context = nullptr;
    if (LZ4F_isError(LZ4F_createDecompressionContext(&context, LZ4F_VERSION))) {
        return {};
    }
    // The spare byte lets a frame that decodes to one byte too many show up as a longer result
    // instead of being cut to the expected length.
    std::vector<UCHAR> out(Expected + 1);
    size_t written = out.size(), read = Stream.size();
    size_t hint = LZ4F_decompress(context, out.data(), &written, Stream.data(), &read, nullptr);
    LZ4F_freeDecompressionContext(context);
    // A hint of 0 means the frame ended, its end mark included. Comparing the bytes read refuses
    // anything that follows the frame.
    if (LZ4F_isError(hint) || hint != 0 || read != Stream.size()) {
        return {};
    }
    out.resize(written);
    return out;
}

// What `gzip -1` writes for the data: one member.
std::vector<UCHAR> Gzip1(const std::vector<UCHAR>& Data)
{
    char name[] = "/tmp/cfhyl-api-gzip-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) {
        return {};
    }
    // mkstemp has already created the file, so the descriptor can go; the stream on the next line
    // opens the file again by name.
    close(fd);
    // The stream is a temporary, destroyed at the end of this statement, which flushes and closes
    // the file before gzip reads it.
    std::ofstream(name, std::ios::binary).write((const char*)Data.data(), (std::streamsize)Data.size());
    std::string command = std::string("gzip -1 -c ") + name;
    std::vector<UCHAR> out;
    if (FILE* pipe = popen(command.c_str(), "r")) {
        UCHAR piece[65536];
        for (size_t read; (read = fread(piece, 1, sizeof(piece), pipe)) > 0;) {
            out.insert(out.end(), piece, piece + read);
        }
        // A nonzero exit status may follow partial output, so that output is dropped and the
        // caller sees the same empty result as for any other failure.
        if (pclose(pipe) != 0) {
            out.clear();
        }
    }
    std::filesystem::remove(name);
    return out;
}

// Counts the pool blocks now allocated under the session library's tag. The tests expect 0 once
// their sessions, lists and handles are closed, which is how a leak shows.
ULONG64 GtfcBlocks()
{
    HYL_POOL_TAG_USAGE usage = {};
    HylPoolQueryTag(HZ_POOL_TAG, &usage);
    return usage.BlocksInUse;
}

// Loads CfHyl and then the client driver, and gives the tests the client's exports and the table
// it obtained. The pointers into Image are valid until TearDown closes it.
class CfApiTable : public CfLoadedDriver {
protected:
    void TearDown() override
    {
        // The client goes first, and its image is closed last: the unload routine that runs here
        // is code inside that image. A test that failed before loading the client leaves Client
        // null.
        if (Client != nullptr) {
            EXPECT_EQ(HylIoUnloadDriver(Client), STATUS_SUCCESS);
        }
        CfLoadedDriver::TearDown();
        if (Image != nullptr) {
            dlclose(Image);
        }
    }

    void Load(bool Accelerator)
    {
        // CfHyl must be loaded before the client, whose DriverEntry opens CfHyl's device by name
        // and fails to load without it. The DriverEntry named here is CfHyl's own.
        ASSERT_EQ(HylIoLoadDriver(u"cfHyl", DriverEntry, &Driver), STATUS_SUCCESS);
        if (Accelerator) {
            AddAccelerator(1);
        }
        // The client's image, loaded as the host loads drivers.
        Image = dlopen(CFHYL_API_CLIENT_IMAGE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(Image, nullptr) << dlerror();
        // Looked up through the image's handle, this is the client's DriverEntry, not the one of
        // the same name passed above.
        auto entry = (PDRIVER_INITIALIZE)dlsym(Image, "DriverEntry");
        Table = (const HzApiEntry**)dlsym(Image, CF_API_CLIENT_TABLE);
        Request = (CF_API_CLIENT_REQUEST*)dlsym(Image, CF_API_CLIENT_REQUEST_NAME);
        ASSERT_TRUE(entry != nullptr && Table != nullptr && Request != nullptr);
        ASSERT_EQ(HylIoLoadDriver(u"CfHylApiClient", entry, &Client), STATUS_SUCCESS);
        // Read after the load, because the client's DriverEntry first clears the variable and then
        // has the request fill it.
        ClientTable = *Table;
        ASSERT_NE(ClientTable, nullptr);
    }

    // Slot N of the table the client obtained, as the function it holds.
    template <typename Function> Function Slot(int N)
    {
        // Nothing checks the cast: the caller must pair the slot number with the right signature.
        // The tests take the type from the library function's own declaration for that reason.
        return reinterpret_cast<Function>(ClientTable[N]);
    }

    void* Image = nullptr;
    const HzApiEntry** Table = nullptr;
    CF_API_CLIENT_REQUEST* Request = nullptr;
    PDRIVER_OBJECT Client = nullptr;
    const HzApiEntry* ClientTable = nullptr; // what the client obtained at its load
};

// Runs without an accelerator, since handing out the table does not depend on one. The client
// receives the address of hzApiTable itself, not a copy.
TEST_F(CfApiTable, TheInternalCodeHandsOutTheTableAndRefusesOtherRequests)
{
    Load(false);
    EXPECT_EQ(ClientTable, hzApiTable);
    EXPECT_EQ(ClientTable[0], reinterpret_cast<HzApiEntry>(hzInitSession));
    EXPECT_EQ(ClientTable[38], reinterpret_cast<HzApiEntry>(hzAllocBlockMetadata));
    EXPECT_EQ(ClientTable[42], reinterpret_cast<HzApiEntry>(hzCompressWithMetadata));
    // Slot 43 is called with no arguments and then with two, and fails both ways, so its result
    // does not depend on what is passed.
    EXPECT_EQ(Slot<int (*)(void)>(43)(), HZ_FAILED);
    EXPECT_EQ(Slot<int (*)(void*, int)>(43)(nullptr, 7), HZ_FAILED);
    // Reserved slots hold a callable function that reports failure, so a client calling one gets
    // an error rather than a jump through null.
    for (int reserved : {3, 13, 14, 15, 16, 32, 33}) {
        EXPECT_EQ(Slot<int (*)(void)>(reserved)(), HZ_FAILED) << reserved;
    }

    // No variable to store into, and a code the handler does not offer.
    EXPECT_EQ(Request(IOCTL_CF_HYL_GET_API_TABLE, nullptr), STATUS_UNSUCCESSFUL);
    // A recognizable value, so that a refused request that still wrote to the variable would be
    // noticed.
    PVOID variable = (PVOID)0x1234;
    // Subtracting 4 leaves the two low bits, the transfer method, unchanged, so the request
    // differs in its code but travels the same way.
    EXPECT_EQ(Request(IOCTL_CF_HYL_GET_API_TABLE - 4, &variable), STATUS_NOINTERFACE);
    EXPECT_EQ(variable, (PVOID)0x1234);
}

TEST_F(CfApiTable, KernelClientsCompressAndDecompressThroughTheTable)
{
    Load(true);
    auto init = Slot<decltype(&hzInitSession)>(0);
    auto end = Slot<decltype(&hzEndSession)>(5);
    auto release = Slot<decltype(&hzReleaseSession)>(6);
    auto getDeflate = Slot<decltype(&hzGetDefaultDeflateExtParams)>(25);
    auto setupDeflate = Slot<decltype(&hzSetupDeflateExtSession)>(19);
    auto getLz4 = Slot<decltype(&hzGetDefaultLz4Params)>(26);
    auto setupLz4 = Slot<decltype(&hzSetupLz4Session)>(20);
    auto compressExt = Slot<decltype(&hzCompressExt)>(28);
    auto decompressExt = Slot<decltype(&hzDecompressExt)>(29);
    auto compressCrc64 = Slot<decltype(&hzCompressCrc64)>(30);
    auto getCrc64 = Slot<decltype(&hzGetSessionCrc64Config)>(36);

    std::vector<UCHAR> input = Text(300000);
    // Compresses the input in one final call, decompresses it through the same session and returns
    // the stream, so that an outside decoder can check it too. The lengths are in-out: capacity or
    // input size going in, bytes produced or used coming out.
    auto roundTrip = [&](HzSession* Session) {
        std::vector<UCHAR> stream(400000);
        UINT32 length = (UINT32)input.size(), produced = (UINT32)stream.size();
        // Starts nonzero so that the check for 0 proves the call stored its result.
        UINT64 flags = 0xDEAD;
        EXPECT_EQ(compressExt(Session, input.data(), &length, stream.data(), &produced, 1, &flags), HZ_OK);
        EXPECT_EQ(flags, 0u);
        stream.resize(produced);
        // One byte more than needed, so that output longer than the input would fail the
        // comparison.
        std::vector<UCHAR> back(input.size() + 1);
        UINT32 streamLength = produced, backLength = (UINT32)back.size();
        EXPECT_EQ(decompressExt(Session, stream.data(), &streamLength, back.data(), &backLength, &flags), HZ_OK);
        back.resize(backLength);
        EXPECT_EQ(back, input);
        return stream;
    };

    // gzip members with their lengths in the extra field, read by zlib.
    HzSession session = {};
    ASSERT_EQ(init(&session, HZ_INIT_HARDWARE), HZ_OK);
    HzDeflateExtParams deflate;
    ASSERT_EQ(getDeflate(&deflate), HZ_OK);
    deflate.dataFormat = 2;
    // With software fallback off, a request the accelerator path cannot serve fails the test
    // instead of being completed some other way.
    deflate.common.swFallback = 0;
    ASSERT_EQ(setupDeflate(&session, &deflate), HZ_OK);
    std::vector<UCHAR> gzip = roundTrip(&session);
    std::vector<UCHAR> inflated;
    size_t offset = 0;
    // The stream is a run of gzip members, so the loop steps by the bytes each one consumed. A
    // return of 0 has to stop the test, as the offset would no longer advance. Window bits of 31
    // are zlib's 15 plus 16, which accepts gzip wrapping.
    while (offset < gzip.size()) {
        size_t read = Inflate(31, gzip.data() + offset, gzip.size() - offset, inflated);
        ASSERT_NE(read, 0u);
        offset += read;
    }
    EXPECT_EQ(inflated, input);
    EXPECT_EQ(end(&session), HZ_OK);

    // Plain gzip: the kernel has no software to send it to, so CfHyl reads what gzip wrote, one
    // member larger than a chunk, and one that inflates to several MiB.
    deflate.dataFormat = 1;
    // The session is set up again after its end without a new init; it is released once, after the
    // last use.
    ASSERT_EQ(setupDeflate(&session, &deflate), HZ_OK);
    for (const std::vector<UCHAR>& data : {input, Text(9 << 20)}) {
        SCOPED_TRACE(data.size());
        std::vector<UCHAR> member = Gzip1(data);
        ASSERT_FALSE(member.empty());
        std::vector<UCHAR> back(data.size());
        UINT32 memberLength = (UINT32)member.size(), backLength = (UINT32)back.size();
        UINT64 flags = 0xDEAD;
        ASSERT_EQ(decompressExt(&session, member.data(), &memberLength, back.data(), &backLength, &flags), HZ_OK);
        EXPECT_EQ(flags, 0u);
        back.resize(backLength);
        EXPECT_TRUE(back == data);
    }
    EXPECT_EQ(end(&session), HZ_OK);

    // An LZ4 frame read by liblz4; its CRC-64 is the input's under the session's model.
    HzLz4Params lz4;
    ASSERT_EQ(getLz4(&lz4), HZ_OK);
    lz4.common.swFallback = 0;
    ASSERT_EQ(setupLz4(&session, &lz4), HZ_OK);
    EXPECT_EQ(Lz4FrameDecode(roundTrip(&session), input.size()), input);
    HzCrc64Block model = {};
    ASSERT_EQ(getCrc64(&session, &model.config), HZ_OK);
    std::vector<UCHAR> stream(400000);
    UINT32 length = (UINT32)input.size(), produced = (UINT32)stream.size();
    UINT64 crc = 0;
    ASSERT_EQ(compressCrc64(&session, input.data(), &length, stream.data(), &produced, 1, &crc), HZ_OK);
    // The expected value is computed in software over the uncompressed input, using the
    // configuration the session reported.
    EXPECT_EQ(crc, crc64Update(0, input.data(), (UINT32)input.size(), &model));
    // Rules out a match in which neither side computed anything.
    EXPECT_NE(crc, 0u);

    // With a list: payloads only, the recorded sizes add up to the output.
    auto alloc = Slot<decltype(&hzAllocBlockMetadata)>(38);
    auto freeList = Slot<decltype(&hzFreeBlockMetadata)>(39);
    auto getEntry = Slot<decltype(&hzGetBlockMetadata)>(40);
    auto compressMeta = Slot<decltype(&hzCompressWithMetadata)>(42);
    // 200000 bytes make three full blocks of 65536 and a last one of 3392, hence the four entries
    // below.
    std::vector<UCHAR> blocksInput(input.begin(), input.begin() + 200000);
    HzBlockMetadata* list = nullptr;
    ASSERT_EQ(alloc(&list, blocksInput.size(), 65536), HZ_OK);
    // The second round reuses the list without resetting it: the recorded count grows from 4 to 8,
    // while entries 0 to 3 must describe the output again.
    for (UINT64 round = 1; round <= 2; round++) {
        length = (UINT32)blocksInput.size();
        produced = (UINT32)stream.size();
        UINT64 flags = 0xDEAD;
        ASSERT_EQ(compressMeta(&session, blocksInput.data(), &length, stream.data(), &produced, 1, &flags, list, 0, 0),
            HZ_OK);
        EXPECT_EQ(flags, 0u);
        EXPECT_EQ(list->blocksRecorded, 4 * round);
        EXPECT_EQ(list->blockSize, 65536u);
        std::vector<UCHAR> joined;
        UINT32 at = 0, previous = 0;
        for (UINT32 i = 0; i < 4; i++) {
            UINT32 previousSize = 0, size = 0, compressed = 0;
            ASSERT_EQ(getEntry(i, list, &previousSize, &size, &compressed, nullptr), HZ_OK);
            EXPECT_EQ(previousSize, previous);
            // The last block is short: for i = 3 it is 200000 - 196608 = 3392 bytes.
            size_t blockLength = std::min<size_t>(65536, blocksInput.size() - i * 65536);
            std::vector<UCHAR> block(blockLength);
            if (compressed) {
                ASSERT_EQ(LZ4_decompress_safe((const char*)stream.data() + at, (char*)block.data(), (int)size,
                              (int)blockLength), (int)blockLength) << i;
            } else {
                // A block not marked compressed is stored as it was, so its recorded size must
                // equal its input length.
                ASSERT_EQ(size, blockLength);
                block.assign(stream.begin() + at, stream.begin() + at + size);
            }
            joined.insert(joined.end(), block.begin(), block.end());
            at += size;
            previous = size;
        }
        // The sizes account for every byte produced, so no header, size word or end mark lies
        // between or after the payloads.
        EXPECT_EQ(at, produced);
        EXPECT_EQ(joined, blocksInput);
    }
    EXPECT_EQ(freeList(list), HZ_OK);
    EXPECT_EQ(end(&session), HZ_OK);
    EXPECT_EQ(release(&session), HZ_OK);
    EXPECT_EQ(GtfcBlocks(), 0u);
}

// Open parameters with 64 KiB chunks. MaxJobs can be overridden so that a test can pass 0, which
// the open refuses.
HzInternalParams ProviderParams(UINT32 DataFormat, ULONG MaxJobs = 8)
{
    HzInternalParams params = SetupRecord(0, 65536, MaxJobs).params;
    params.dataFormat = DataFormat;
    return params;
}

TEST_F(CfApiTable, KernelProvidersOpenTheirFramingsAndLeaveNothingOfAFailedOpen)
{
    Load(false);
    CfRegisterKernelProviders();
    // The driver is there, without instances.
    CfDriverInfo info = {};
    EXPECT_EQ(CfQueryDriverPresence(&info), HZ_NO_ACCEL_INSTANCES);
    EXPECT_EQ(CfQueryDriverPresence(nullptr), HZ_FAILED);

    // No instance: a context without a session, whose close destroys nothing.
    HzInternalParams params = ProviderParams(0);
    CfProviderHandle* handle = nullptr;
    // This failure still returns a handle, which the caller must close.
    ASSERT_EQ(cfOpenProvider("hyl", &params, &handle), HZ_NO_INSTANCE);
    ASSERT_NE(handle, nullptr);
    // CF_SESSION_COUNT is one past the last valid index and marks a context that has no session.
    EXPECT_EQ(((CfSetupBuffer*)handle->context)->sessionIndex, CF_SESSION_COUNT);
    // The close reports an error because there is no session to destroy, yet it frees the memory,
    // as the pool count then shows.
    EXPECT_EQ(cfCloseProvider(handle), HZ_BAD_PARAMETER);
    EXPECT_EQ(GtfcBlocks(), 0u);

    AddAccelerator(1);
    info = {};
    EXPECT_EQ(CfQueryDriverPresence(&info), HZ_OK);
    EXPECT_EQ(info.algorithms[0], HZ_ALGORITHM_DEFLATE);

    struct Case {
        const char* provider;
        UINT32 dataFormat;
        INT setupCode;
    } cases[] = {
        {"hyl", 0, CF_SETUP_DEFLATE_BLOCKS},
        {"hyl", 1, CF_SETUP_GZIP},
        {"hyl", 2, CF_SETUP_GZIP_EXTRA},
        {"hyl", 3, CF_SETUP_RAW_DEFLATE},
        {"hylzlib", 3, CF_SETUP_ZLIB},
        {"hyllz4", 0, CF_SETUP_LZ4_FRAME},
        {"hyllz4s", 0, CF_SETUP_LZ4S},
    };
    // The provider name and data format together choose the framing: format 3 is raw deflate under
    // "hyl" but zlib under "hylzlib". The code must reach both the provider's context and the
    // driver's session.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.provider << " " << c.dataFormat);
        params = ProviderParams(c.dataFormat);
        ASSERT_EQ(cfOpenProvider(c.provider, &params, &handle), HZ_OK);
        const CfSetupBuffer* setup = (const CfSetupBuffer*)handle->context;
        EXPECT_EQ(setup->CfSetupCode, c.setupCode);
        CfSession* session = CfSessionLookup(setup->sessionIndex);
        ASSERT_NE(session, nullptr);
        EXPECT_EQ(session->setup.CfSetupCode, c.setupCode);
        EXPECT_EQ(session->owner, nullptr);
        // Copied out first, because the context that setup points to belongs to the handle being
        // closed.
        INT index = setup->sessionIndex;
        EXPECT_EQ(cfCloseProvider(handle), HZ_OK);
        EXPECT_EQ(CfSessionLookup(index), nullptr);
    }

    // Refused before anything is allocated, and refused after a slot was claimed.
    params = ProviderParams(4);
    EXPECT_EQ(cfOpenProvider("hyl", &params, &handle), HZ_BAD_PARAMETER);
    // The variable still held the handle closed in the loop, so null here shows that a failed open
    // clears it.
    EXPECT_EQ(handle, nullptr);
    params = ProviderParams(0, 0);
    EXPECT_EQ(cfOpenProvider("hylzlib", &params, &handle), HZ_BAD_PARAMETER);
    EXPECT_EQ(handle, nullptr);
    // Looks through the whole session table, since a slot left claimed by the failed open could be
    // at any index.
    for (INT i = 0; i < CF_SESSION_COUNT; i++) {
        EXPECT_EQ(CfSessionLookup(i), nullptr) << i;
    }
    EXPECT_EQ(GtfcBlocks(), 0u);

    // A failed request leaves a class word, not the capacity it was given.
    params = ProviderParams(0);
    ASSERT_EQ(cfOpenProvider("hylzlib", &params, &handle), HZ_OK);
    std::vector<UCHAR> noise(100000);
    std::mt19937 random(5);
    for (UCHAR& byte : noise) {
        byte = (UCHAR)random();
    }
    std::vector<UCHAR> small(64);
    UINT32 length = (UINT32)noise.size(), capacity = (UINT32)small.size();
    // 100000 random bytes cannot be compressed into 64, so this request must fail.
    EXPECT_EQ(cfCompress(handle, noise.data(), &length, small.data(), &capacity, nullptr), HZ_FAILED);
    EXPECT_NE(capacity, 64u);
    // The class sits in the top four bits. An untouched capacity of 64 would give 0 here, and
    // after a failure the value must not be read as a byte count.
    EXPECT_NE(capacity >> 28, 0u);
    EXPECT_EQ(cfCloseProvider(handle), HZ_OK);

    // "hyllz4s" decompresses nothing.
    ASSERT_EQ(cfOpenProvider("hyllz4s", &params, &handle), HZ_OK);
    // Set again because the failed compression overwrote it.
    capacity = (UINT32)small.size();
    EXPECT_EQ(cfDecompress(handle, small.data(), &length, noise.data(), &capacity, nullptr), HZ_FAILED);
    EXPECT_EQ(cfCloseProvider(handle), HZ_OK);
    CfUnregisterKernelProviders();
    EXPECT_EQ(GtfcBlocks(), 0u);
}

} // namespace
