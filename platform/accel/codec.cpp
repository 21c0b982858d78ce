// The data work of the compression service: each request one whole raw deflate stream or one
// LZ4 block, decoded back, with the checksums of the session's kind and the CRC-64 of the
// uncompressed data. Requests reach the memory through their flat buffers.
#include "accelp.h"

#include <libdeflate.h>
#include <lz4.h>
#include <xxhash.h>
#include <zlib.h>

#include <algorithm>
#include <span>

namespace {

constexpr int RawDeflateWindow = -15;
constexpr int ZlibMemoryLevel = 8;

// The request's input read in one piece: a single flat buffer in place, more than one copied
// together into Copy.
std::span<const UCHAR> Gather(const std::vector<ACCEL_FLAT_BUFFER>& Buffers, std::vector<UCHAR>& Copy)
{
    if (Buffers.size() == 1) {
        return {Buffers[0].Buffer, Buffers[0].Length};
    }
    for (const ACCEL_FLAT_BUFFER& buffer : Buffers) {
        Copy.insert(Copy.end(), buffer.Buffer, buffer.Buffer + buffer.Length);
    }
    return Copy;
}

// Writes Length bytes across the flat buffers, never past their lengths.
void Scatter(const std::vector<ACCEL_FLAT_BUFFER>& Buffers, const UCHAR* Data, SIZE_T Length)
{
    if (Length == 0) {
        return;
    }
    for (const ACCEL_FLAT_BUFFER& buffer : Buffers) {
        SIZE_T piece = std::min<SIZE_T>(buffer.Length, Length);
        std::memcpy(buffer.Buffer, Data, piece);
        Data += piece;
        Length -= piece;
        if (Length == 0) {
            return;
        }
    }
}

SIZE_T TotalLength(const std::vector<ACCEL_FLAT_BUFFER>& Buffers)
{
    SIZE_T total = 0;
    for (const ACCEL_FLAT_BUFFER& buffer : Buffers) {
        total += buffer.Length;
    }
    return total;
}

// Where a request's output is made before it is written across the destination's flat buffers,
// which get only the bytes produced; its bytes start undefined.
struct Scratch {
    explicit Scratch(SIZE_T Length) : Bytes(new UCHAR[Length]), Length(Length) {}
    std::span<UCHAR> Span() const { return {Bytes.get(), Length}; }
    std::unique_ptr<UCHAR[]> Bytes;
    SIZE_T Length;
};

// The completion thread's compressor, kept for its next request at the same level: a compressor
// keeps nothing from one stream to the next.
libdeflate_compressor* CompressorAt(int Level)
{
    struct Kept {
        ~Kept() { libdeflate_free_compressor(Compressor); }
        libdeflate_compressor* Compressor = nullptr;
        int Level = 0;
    };
    thread_local Kept kept;
    if (kept.Compressor == nullptr || kept.Level != Level) {
        libdeflate_free_compressor(kept.Compressor);
        kept.Compressor = libdeflate_alloc_compressor(Level);
        kept.Level = Level;
    }
    return kept.Compressor;
}

// The session's checksum: CRC-32 or Adler-32 over the uncompressed data, xxHash32 over the
// compressed data as stored.
ULONG Checksum(ULONG Kind, const UCHAR* Uncompressed, SIZE_T UncompressedLength, const UCHAR* Stored,
    SIZE_T StoredLength)
{
    switch (Kind) {
    case ACCEL_CHECKSUM_CRC32:
        return libdeflate_crc32(0, Uncompressed, UncompressedLength);
    case ACCEL_CHECKSUM_ADLER32:
        return libdeflate_adler32(1, Uncompressed, UncompressedLength);
    case ACCEL_CHECKSUM_XXHASH32:
        return XXH32(Stored, StoredLength, 0);
    default:
        return 0;
    }
}

ULONG64 Reflect(ULONG64 Value, int Bits)
{
    ULONG64 reflected = 0;
    for (int i = 0; i < Bits; i++) {
        reflected = (reflected << 1) | ((Value >> i) & 1);
    }
    return reflected;
}

ULONG LittleEndian32(const UCHAR* Bytes)
{
    return (ULONG)Bytes[0] | (ULONG)Bytes[1] << 8 | (ULONG)Bytes[2] << 16 | (ULONG)Bytes[3] << 24;
}

void PutLittleEndian32(UCHAR* Bytes, ULONG Value)
{
    for (int i = 0; i < 4; i++) {
        Bytes[i] = (UCHAR)(Value >> (8 * i));
    }
}

ACCEL_COMPRESSION_RESULTS Result(ACCEL_STATUS Status, SIZE_T Produced, SIZE_T Consumed)
{
    return {Status, (ULONG)Produced, (ULONG)Consumed, 0};
}

// One whole raw deflate stream of the first Length input bytes into Output, or 0 when it does
// not fit: dynamic Huffman codes from libdeflate, fixed ones from zlib, which can be told to use
// nothing else.
struct DeflateEncoder {
    const ACCEL_COMPRESSION_SETUP& Setup;
    libdeflate_compressor* Compressor;

    SIZE_T Encode(const UCHAR* Input, SIZE_T Length, std::span<UCHAR> Output) const
    {
        if (Compressor != nullptr) {
            return libdeflate_deflate_compress(Compressor, Input, Length, Output.data(), Output.size());
        }
        z_stream stream = {};
        int level = (int)std::min<ULONG>(Setup.Level, Z_BEST_COMPRESSION);
        if (deflateInit2(&stream, level, Z_DEFLATED, RawDeflateWindow, ZlibMemoryLevel, Z_FIXED) != Z_OK) {
            return 0;
        }
        stream.next_in = const_cast<UCHAR*>(Input);
        stream.avail_in = (uInt)Length;
        stream.next_out = Output.data();
        stream.avail_out = (uInt)Output.size();
        SIZE_T produced = deflate(&stream, Z_FINISH) == Z_STREAM_END ? stream.total_out : 0;
        deflateEnd(&stream);
        return produced;
    }
};

// The whole input as one stream; when that does not fit, the longest part of it whose stream
// does, with -11.
ACCEL_COMPRESSION_RESULTS Deflate(const ACCEL_COMPRESSION_SETUP& Setup, std::span<const UCHAR> Input,
    std::span<UCHAR> Output)
{
    libdeflate_compressor* compressor = nullptr;
    if (Setup.HuffmanKind != ACCEL_HUFFMAN_STATIC) {
        compressor = CompressorAt((int)std::min<ULONG>(Setup.Level, 12));
        if (compressor == nullptr) {
            return Result(ACCEL_STATUS_NO_MEMORY, 0, 0);
        }
    }
    DeflateEncoder encoder = {Setup, compressor};
    SIZE_T produced = encoder.Encode(Input.data(), Input.size(), Output);
    ACCEL_COMPRESSION_RESULTS results = Result(ACCEL_STATUS_SUCCESS, produced, Input.size());
    if (produced == 0) {
        SIZE_T fits = 0;
        SIZE_T fails = Input.size();
        while (fails - fits > 1) {
            SIZE_T middle = fits + (fails - fits) / 2;
            (encoder.Encode(Input.data(), middle, Output) != 0 ? fits : fails) = middle;
        }
        produced = encoder.Encode(Input.data(), fits, Output);
        results = Result(ACCEL_STATUS_BUFFER_TOO_SMALL, produced, produced != 0 ? fits : 0);
    }
    return results;
}

// One LZ4 block behind its size field; stored when it does not shrink. LZ4s is the block alone.
ACCEL_COMPRESSION_RESULTS Lz4(bool SizeField, std::span<const UCHAR> Input, std::span<UCHAR> Output)
{
    SIZE_T field = SizeField ? 4 : 0;
    if (Input.size() > LZ4_MAX_INPUT_SIZE) {
        return Result(ACCEL_STATUS_INVALID_PARAM, 0, 0);
    }
    if (Output.size() <= field) {
        return Result(ACCEL_STATUS_BUFFER_TOO_SMALL, 0, 0);
    }
    int room = (int)std::min<SIZE_T>(Output.size() - field, LZ4_MAX_INPUT_SIZE);
    char* block = (char*)Output.data() + field;
    int size = LZ4_compress_default((const char*)Input.data(), block, (int)Input.size(), room);
    if (SizeField && (size == 0 || (SIZE_T)size >= Input.size()) && Input.size() <= (SIZE_T)room) {
        std::memcpy(block, Input.data(), Input.size());
        PutLittleEndian32(Output.data(), (ULONG)Input.size() | ACCEL_LZ4_STORED_BLOCK);
        return Result(ACCEL_STATUS_SUCCESS, field + Input.size(), Input.size());
    }
    ACCEL_COMPRESSION_RESULTS results = Result(ACCEL_STATUS_SUCCESS, field + size, Input.size());
    if (size == 0) {
        int consumed = (int)Input.size();
        size = LZ4_compress_destSize((const char*)Input.data(), block, &consumed, room);
        results = Result(ACCEL_STATUS_BUFFER_TOO_SMALL, size > 0 ? field + size : 0, size > 0 ? consumed : 0);
    }
    if (SizeField && size > 0) {
        PutLittleEndian32(Output.data(), (ULONG)size);
    }
    return results;
}

// Raw deflate back through zlib's stream, which tells a short destination from bad data.
ACCEL_COMPRESSION_RESULTS Inflate(std::span<const UCHAR> Input, std::span<UCHAR> Output)
{
    z_stream stream = {};
    if (inflateInit2(&stream, RawDeflateWindow) != Z_OK) {
        return Result(ACCEL_STATUS_NO_MEMORY, 0, 0);
    }
    stream.next_in = const_cast<UCHAR*>(Input.data());
    stream.avail_in = (uInt)Input.size();
    stream.next_out = Output.data();
    stream.avail_out = (uInt)Output.size();
    int status = inflate(&stream, Z_FINISH);
    ACCEL_STATUS result = status == Z_STREAM_END  ? ACCEL_STATUS_SUCCESS
        : status != Z_DATA_ERROR && stream.avail_out == 0 ? ACCEL_STATUS_BUFFER_TOO_SMALL
                                                          : ACCEL_STATUS_DATA_ERROR;
    ACCEL_COMPRESSION_RESULTS results = Result(result, stream.total_out, stream.total_in);
    inflateEnd(&stream);
    return results;
}

// An LZ4 block with its size field, stored or compressed; LZ4s is a compressed block alone.
ACCEL_COMPRESSION_RESULTS Unlz4(bool SizeField, std::span<const UCHAR> Input, std::span<UCHAR> Output,
    SIZE_T* DataOffset)
{
    SIZE_T field = SizeField ? 4 : 0;
    *DataOffset = field;
    if (Input.size() < field || Input.size() > LZ4_MAX_INPUT_SIZE) {
        return Result(ACCEL_STATUS_DATA_ERROR, 0, 0);
    }
    ULONG size = (ULONG)(Input.size() - field);
    bool stored = false;
    if (SizeField) {
        ULONG sizeField = LittleEndian32(Input.data());
        stored = (sizeField & ACCEL_LZ4_STORED_BLOCK) != 0;
        if ((sizeField & ~ACCEL_LZ4_STORED_BLOCK) != size) {
            return Result(ACCEL_STATUS_DATA_ERROR, 0, 0);
        }
    }
    const char* block = (const char*)Input.data() + field;
    int room = (int)std::min<SIZE_T>(Output.size(), LZ4_MAX_INPUT_SIZE);
    if (stored) {
        if (size > (ULONG)room) {
            return Result(ACCEL_STATUS_BUFFER_TOO_SMALL, 0, 0);
        }
        std::memcpy(Output.data(), block, size);
        return Result(ACCEL_STATUS_SUCCESS, size, Input.size());
    }
    int produced = LZ4_decompress_safe(block, (char*)Output.data(), (int)size, room);
    if (produced >= 0) {
        return Result(ACCEL_STATUS_SUCCESS, produced, Input.size());
    }
    // A block that decodes as far as the destination goes wanted more room.
    int partial = LZ4_decompress_safe_partial(block, (char*)Output.data(), (int)size, room, room);
    return partial == room ? Result(ACCEL_STATUS_BUFFER_TOO_SMALL, 0, 0) : Result(ACCEL_STATUS_DATA_ERROR, 0, 0);
}

void ReportCrc64(const ACCEL_COMPRESSION_SETUP& Setup, PACCEL_COMPRESSION_OP_DATA Operation, bool Compress,
    const UCHAR* Uncompressed, SIZE_T Length)
{
    if (Operation->Crc64Request == 0) {
        return;
    }
    ULONG64 crc = AccelCrc64(Setup.Crc64, Uncompressed, Length);
    (Compress ? Operation->Crc64->CompressedInput : Operation->Crc64->DecompressedOutput) = crc;
}

} // namespace

// The CRC-64 of the model: bytes (reflected when asked) into a register shifted to the left,
// the register reflected on output when asked, then the final xor.
ULONG64 AccelCrc64(const ACCEL_CRC64_CONTROL& Model, const UCHAR* Data, SIZE_T Length)
{
    ULONG64 table[256];
    for (ULONG64 byte = 0; byte < 256; byte++) {
        ULONG64 value = byte << 56;
        for (int bit = 0; bit < 8; bit++) {
            value = (value & (1ULL << 63)) != 0 ? (value << 1) ^ Model.Polynomial : value << 1;
        }
        table[byte] = value;
    }
    ULONG64 crc = Model.Initial;
    for (SIZE_T i = 0; i < Length; i++) {
        UCHAR byte = Model.ReflectIn != 0 ? (UCHAR)Reflect(Data[i], 8) : Data[i];
        crc = (crc << 8) ^ table[(crc >> 56) ^ byte];
    }
    if (Model.ReflectOut != 0) {
        crc = Reflect(crc, 64);
    }
    return crc ^ Model.XorOut;
}

ACCEL_COMPRESSION_RESULTS AccelCompressChunk(const ACCEL_COMPRESSION_SETUP& Setup, const AccelChunk& Chunk)
{
    std::vector<UCHAR> copy;
    std::span<const UCHAR> input = Gather(Chunk.Source, copy);
    Scratch scratch(TotalLength(Chunk.Destination));
    std::span<UCHAR> output = scratch.Span();
    ACCEL_COMPRESSION_RESULTS results = Setup.CompressionType == ACCEL_COMPRESSION_DEFLATE
        ? Deflate(Setup, input, output)
        : Lz4(Setup.CompressionType == ACCEL_COMPRESSION_LZ4, input, output);
    SIZE_T field = Setup.CompressionType == ACCEL_COMPRESSION_LZ4 ? 4 : 0;
    if (results.Status == ACCEL_STATUS_SUCCESS) {
        results.Checksum = Checksum(Setup.ChecksumKind, input.data(), input.size(), output.data() + field,
            results.Produced - field);
        ReportCrc64(Setup, Chunk.Operation, true, input.data(), input.size());
    }
    Scatter(Chunk.Destination, output.data(), results.Produced);
    return results;
}

ACCEL_COMPRESSION_RESULTS AccelDecompressChunk(const ACCEL_COMPRESSION_SETUP& Setup, const AccelChunk& Chunk)
{
    std::vector<UCHAR> copy;
    std::span<const UCHAR> input = Gather(Chunk.Source, copy);
    Scratch scratch(TotalLength(Chunk.Destination));
    std::span<UCHAR> output = scratch.Span();
    SIZE_T field = 0;
    ACCEL_COMPRESSION_RESULTS results = Setup.CompressionType == ACCEL_COMPRESSION_DEFLATE
        ? Inflate(input, output)
        : Unlz4(Setup.CompressionType == ACCEL_COMPRESSION_LZ4, input, output, &field);
    if (results.Status == ACCEL_STATUS_SUCCESS) {
        results.Checksum = Checksum(Setup.ChecksumKind, output.data(), results.Produced, input.data() + field,
            input.size() - field);
        ReportCrc64(Setup, Chunk.Operation, false, output.data(), results.Produced);
    }
    Scatter(Chunk.Destination, output.data(), results.Produced);
    return results;
}

// The 2-byte zlib header of a deflate stream with a 32 KiB window, its level hint from the
// session's level as zlib gives it.
void AccelZlibHeader(ULONG Level, UCHAR Header[2])
{
    UCHAR hint = Level <= 1 ? 0 : Level <= 5 ? 1 : Level == 6 ? 2 : 3;
    Header[0] = 0x78;
    Header[1] = (UCHAR)(hint << 6);
    Header[1] |= (UCHAR)((31 - (Header[0] * 256 + Header[1]) % 31) % 31);
}
