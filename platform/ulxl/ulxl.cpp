// The software deflate library's image: stateless deflate of whole pieces and inflate of one
// stream at a time over the two call records, and the gzip CRC-32. Deflate runs on libdeflate;
// inflate on zlib, which refuses what the format rules out (libdeflate takes some such code
// lengths), tells input or output running out from bad data and reports how far it got.
#include <ulxl.h>

#include <libdeflate.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// A call borrows a set of coders and gives it back: allocating them is most of a small call. The
// sets belong to the image, not to threads, so none outlives it and thread exits free nothing.
struct Coders {
    libdeflate_compressor* compressors[4] = {};
    ~Coders()
    {
        for (libdeflate_compressor* compressor : compressors) {
            libdeflate_free_compressor(compressor);
        }
    }
};

std::mutex IdleLock;
std::vector<std::unique_ptr<Coders>> Idle;

struct BorrowedCoders {
    std::unique_ptr<Coders> Set;
    BorrowedCoders()
    {
        std::lock_guard lock(IdleLock);
        if (Idle.empty()) {
            Set = std::make_unique<Coders>();
        } else {
            Set = std::move(Idle.back());
            Idle.pop_back();
        }
    }
    ~BorrowedCoders()
    {
        std::lock_guard lock(IdleLock);
        Idle.push_back(std::move(Set));
    }
};

// The library's levels 1..3 as libdeflate levels.
const int libdeflateLevel[4] = {0, 1, 4, 6};

libdeflate_compressor* CompressorFor(Coders& Set, UINT32 Level)
{
    if (Set.compressors[Level] == nullptr) {
        Set.compressors[Level] = libdeflate_alloc_compressor(libdeflateLevel[Level]);
    }
    return Set.compressors[Level];
}

// zlib's reading of one stream: how far it got and why it stopped.
int Inflate(UlxlInflateState* State)
{
    z_stream stream = {};
    if (inflateInit2(&stream, -15) != Z_OK) {
        return ULXL_INVALID_BLOCK;
    }
    stream.next_in = const_cast<Bytef*>(State->nextIn);
    stream.avail_in = State->availIn;
    stream.next_out = State->nextOut;
    stream.avail_out = State->availOut;
    int status = inflate(&stream, Z_FINISH);
    UINT32 produced = State->availOut - stream.avail_out;
    State->nextIn = stream.next_in;
    State->availIn = stream.avail_in;
    State->nextOut = stream.next_out;
    State->availOut = stream.avail_out;
    State->totalOut = produced;
    inflateEnd(&stream);
    if (status == Z_STREAM_END) {
        return ULXL_DECOMP_OK;
    }
    if (status != Z_BUF_ERROR && status != Z_OK) {
        return ULXL_INVALID_BLOCK;
    }
    return stream.avail_out == 0 ? ULXL_OUT_OVERFLOW : ULXL_END_INPUT;
}

}

extern "C" {

// Clears the record; the caller sets the fields of the call afterwards.
__declspec(dllexport) void ulxl_deflate_stateless_init(UlxlDeflateState* State)
{
    std::memset(State, 0, sizeof(*State));
}

// Counts the bytes of the data into 286 literal/length and 30 distance slots (unused here).
__declspec(dllexport) void ulxl_update_histogram(const UINT8* Data, UINT32 Length, void* Histogram)
{
    (void)Data;
    (void)Length;
    (void)Histogram;
    std::fprintf(stderr, "ulx-l: ulxl_update_histogram is not implemented\n");
}

// One whole piece into one complete deflate stream; only end of stream with a full flush.
__declspec(dllexport) int ulxl_deflate_stateless(UlxlDeflateState* State)
{
    State->totalIn = 0;
    State->totalOut = 0;
    if (State->level < 1 || State->level > 3 || State->endOfStream != 1 || State->flush != 2) {
        std::fprintf(stderr, "ulx-l: deflate level %u, end %u, flush %u not implemented\n", State->level,
            State->endOfStream, State->flush);
        return ULXL_COMP_FAILED;
    }
    BorrowedCoders coders;
    libdeflate_compressor* compressor = CompressorFor(*coders.Set, State->level);
    if (compressor == nullptr) {
        return ULXL_COMP_FAILED;
    }
    size_t produced = libdeflate_deflate_compress(compressor, State->nextIn, State->availIn, State->nextOut,
        State->availOut);
    if (produced == 0) {
        return ULXL_COMP_FAILED;
    }
    State->totalIn = State->availIn;
    State->nextIn += State->availIn;
    State->availIn = 0;
    State->totalOut = (UINT32)produced;
    State->nextOut += produced;
    State->availOut -= (UINT32)produced;
    return ULXL_COMP_OK;
}

// Readies the record for the next piece: the counts of the last call are cleared. An image
// built without it is one a loader must refuse.
#ifndef ULXL_WITHOUT_RESET
__declspec(dllexport) void ulxl_deflate_reset(UlxlDeflateState* State)
{
    State->totalIn = 0;
    State->totalOut = 0;
}
#endif

__declspec(dllexport) void ulxl_inflate_init(UlxlInflateState* State)
{
    std::memset(State, 0, sizeof(*State));
}

// One deflate stream from the start of the input; the input after its end is left over.
__declspec(dllexport) int ulxl_inflate_stateless(UlxlInflateState* State)
{
    State->totalOut = 0;
    if (State->crcFlag != 0) {
        std::fprintf(stderr, "ulx-l: inflate with framing %u not implemented\n", State->crcFlag);
        return ULXL_INVALID_BLOCK;
    }
    return Inflate(State);
}

// The CRC-32 of gzip members, continued from Initial (0 to start).
__declspec(dllexport) UINT32 crc32_gzip_refl(UINT32 Initial, const UINT8* Data, UINT64 Length)
{
    return libdeflate_crc32(Initial, Data, (size_t)Length);
}

}
