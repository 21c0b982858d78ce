// The Compression API over our own XPRESS codec: raw streams in the plain LZ77 format of the public
// XPRESS description. A stream is 32-bit flag words (most significant bit first, 1 for a match),
// each followed by the literals and matches it flags; a match is a 16-bit word of (offset - 1) << 3
// and min(length - 3, 7), with longer lengths continued in a half-byte shared by two matches, then
// a byte, then 16 or 32 bits. The flag bits after the last item are all 1: a match flag where the
// input ends closes the stream.
#include <compressapi.h>

#include <winbase.h>
#include <winerror.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

// Both handle kinds share this type. A decompressor leaves the two tables empty because Decode
// keeps its state in locals; a compressor reuses its tables in each Compress call without a lock,
// so calls on one compressor must not overlap.
struct CompressApiObject {
    bool compressor;
    std::vector<SIZE_T> head;  // per hash of 3 bytes: the latest position + 1, 0 for none
    std::vector<SIZE_T> chain; // per window slot: the position before it with the same hash + 1
};

namespace {

const DWORD xpressRaw = COMPRESS_ALGORITHM_XPRESS | COMPRESS_RAW;
// The match word leaves 13 bits for offset - 1, so 8192 is the farthest offset it can hold. The
// chain table has one slot per window position.
const SIZE_T windowSize = 8192;
const SIZE_T minimumMatch = 3;
const SIZE_T longestMatch = 0xFFFFFFFFULL;
const unsigned hashBits = 15;
// Caps the candidates tried per position. It bounds the time spent on repetitive data, at the
// price of sometimes missing a longer match.
const int chainDepth = 24;
// Marks that no half-byte is waiting for a partner. Zero would not do, since it is a valid index.
const SIZE_T noNibble = ~(SIZE_T)0;

// Guards the set below, not the objects in it.
std::mutex liveLock;
std::unordered_set<CompressApiObject*> live;

BOOL Fail(DWORD Error)
{
    SetLastError(Error);
    return FALSE;
}

// The handle as a live object of the kind the call expects.
CompressApiObject* Resolve(COMPRESSOR_HANDLE Handle, bool Compressor)
{
    // The set is searched by address before anything is dereferenced, so a null or closed handle
    // is refused without being read. The lock ends on return, so the caller must not close the
    // handle while the pointer is in use.
    std::lock_guard<std::mutex> hold(liveLock);
    auto found = live.find(Handle);
    return found != live.end() && (*found)->compressor == Compressor ? *found : nullptr;
}

BOOL Create(DWORD Algorithm, PCOMPRESS_ALLOCATION_ROUTINES AllocationRoutines, COMPRESSOR_HANDLE* Handle,
    bool Compressor)
{
    if (Handle == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    *Handle = nullptr;
    // The handle was already set to null above, so this and the later error returns leave the
    // caller with null.
    if (Algorithm != xpressRaw || AllocationRoutines != nullptr) {
        std::fprintf(stderr, "hyl: Create%s: algorithm 0x%X%s is not supported\n",
            Compressor ? "Compressor" : "Decompressor", Algorithm,
            AllocationRoutines != nullptr ? " with allocation routines" : "");
        return Fail(ERROR_NOT_SUPPORTED);
    }
    CompressApiObject* object = new (std::nothrow) CompressApiObject{Compressor, {}, {}};
    if (object == nullptr) {
        return Fail(ERROR_OUTOFMEMORY);
    }
    if (Compressor) {
        // Only the compressor searches for matches. If a table cannot be allocated, the object is
        // still unknown to the live set and can simply be deleted.
        try {
            object->head.assign((SIZE_T)1 << hashBits, 0);
            object->chain.assign(windowSize, 0);
        } catch (const std::bad_alloc&) {
            delete object;
            return Fail(ERROR_OUTOFMEMORY);
        }
    }
    std::lock_guard<std::mutex> hold(liveLock);
    live.insert(object);
    *Handle = object;
    return TRUE;
}

BOOL Close(COMPRESSOR_HANDLE Handle, bool Compressor)
{
    CompressApiObject* object = nullptr;
    {
        std::lock_guard<std::mutex> hold(liveLock);
        auto found = live.find(Handle);
        // A handle of the other kind stays in the set and remains usable. A second close of the
        // same handle finds nothing and fails here too.
        if (found == live.end() || (*found)->compressor != Compressor) {
            return Fail(ERROR_INVALID_HANDLE);
        }
        object = *found;
        live.erase(found);
    }
    // The object has left the set, so no new call can resolve it, and freeing its tables does not
    // hold up other threads waiting for the lock.
    delete object;
    return TRUE;
}

// Writes the lowest byte first whatever the host's byte order: 0x0126 in two bytes becomes 26 01.
void PutLittle(UINT8* At, UINT64 Value, int Bytes)
{
    for (int i = 0; i < Bytes; i++) {
        At[i] = (UINT8)(Value >> (8 * i));
    }
}

UINT64 GetLittle(const UINT8* At, int Bytes)
{
    UINT64 value = 0;
    for (int i = Bytes - 1; i >= 0; i--) {
        value = value << 8 | At[i];
    }
    return value;
}

// The writer of one stream; every byte is checked against the room before it is written.
struct Encoder {
    UINT8* out;
    SIZE_T room;
    SIZE_T at;
    // Once false it stays false, so a small write cannot succeed after a larger one failed and
    // leave a gap in the stream.
    bool fits;
    // Where the current flag word will go. It is filled in only when its 32 items are known or the
    // input ends.
    SIZE_T flagAt;
    UINT32 flags;
    int flagCount;
    // The byte whose high half is still free for the next long match, or noNibble.
    SIZE_T nibbleAt;

    UINT8* Take(SIZE_T Count)
    {
        // The position does not pass the room, so the subtraction cannot wrap.
        if (!fits || room - at < Count) {
            fits = false;
            return nullptr;
        }
        UINT8* taken = out + at;
        at += Count;
        return taken;
    }

    void Put(UINT64 Value, int Bytes)
    {
        UINT8* taken = Take((SIZE_T)Bytes);
        if (taken != nullptr) {
            PutLittle(taken, Value, Bytes);
        }
    }

    void ReserveFlags()
    {
        flagAt = at;
        Take(4);
        flags = 0;
        flagCount = 0;
    }

    // The flag of the item just written; a full word is stored and the next one reserved.
    void Flag(bool Match)
    {
        flags = flags << 1 | (Match ? 1 : 0);
        // The next word is reserved at once, even if no item follows. Input that ends exactly on
        // 32 items therefore gets one more word of ones, which the decoder needs to find its
        // closing match flag.
        if (++flagCount == 32 && fits) {
            PutLittle(out + flagAt, flags, 4);
            ReserveFlags();
        }
    }

    void Literal(UINT8 Byte)
    {
        Put(Byte, 1);
        Flag(false);
    }

    void Match(SIZE_T Length, SIZE_T Offset)
    {
        // Example: length 297 at offset 3 gives rest 294 and the word 2 << 3 | 7 = 0x17. 287
        // remain, so the half-byte is 15; 272 remain, so the byte is 255; then 294 itself follows
        // as 26 01.
        SIZE_T rest = Length - minimumMatch;
        Put((Offset - 1) << 3 | (rest < 7 ? rest : 7), 2);
        // The value 7 means that more follows, so a length of exactly 10 still needs a half-byte,
        // of value 0.
        if (rest >= 7) {
            rest -= 7;
            UINT8 half = (UINT8)(rest < 15 ? rest : 15);
            if (nibbleAt == noNibble) {
                nibbleAt = at;
                Put(half, 1);
            } else {
                // No room check is needed: an earlier match wrote this byte, and Encode stops
                // after the first item that does not fit. That match left the high half zero, so
                // OR is enough.
                out[nibbleAt] |= (UINT8)(half << 4);
                nibbleAt = noNibble;
            }
            if (rest >= 15) {
                rest -= 15;
                if (rest < 255) {
                    Put(rest, 1);
                } else {
                    Put(255, 1);
                    // The wide forms store the full length - 3 and not the remainder. It is at
                    // least 277 here, so a 16-bit zero is free to announce the 32-bit form.
                    SIZE_T whole = Length - minimumMatch;
                    if (whole < 0x10000) {
                        Put(whole, 2);
                    } else {
                        Put(0, 2);
                        Put(whole, 4);
                    }
                }
            }
        }
        // The flag must come after the item's bytes, because it may reserve the next flag word at
        // the current position.
        Flag(true);
    }

    // The unused flag bits of the last word are 1.
    void Finish()
    {
        if (fits) {
            // A full word has already been replaced, so 1 to 32 bits are unused, and shifting by
            // 32 needs the 64-bit type. After 26 literals, 6 bits are unused and the word is 0x3F.
            int unused = 32 - flagCount;
            UINT64 last = (UINT64)flags << unused | (((UINT64)1 << unused) - 1);
            PutLittle(out + flagAt, last, 4);
        }
    }
};

SIZE_T HashAt(const UINT8* At)
{
    // Reads exactly three bytes, so callers check that they exist. The top 15 bits of the product
    // index the head table; collisions do no harm because Longest compares the actual bytes.
    UINT32 value = (UINT32)At[0] | (UINT32)At[1] << 8 | (UINT32)At[2] << 16;
    return (value * 2654435761U) >> (32 - hashBits);
}

// Greedy matching over hash chains of the last 8 KiB.
struct MatchFinder {
    CompressApiObject* tables;
    const UINT8* data;
    SIZE_T length;

    void Insert(SIZE_T Position)
    {
        if (length - Position >= minimumMatch) {
            SIZE_T& head = tables->head[HashAt(data + Position)];
            // The old head must be saved before it is replaced. The slot written over belonged to
            // the position 8192 earlier.
            tables->chain[Position % windowSize] = head;
            head = Position + 1;
        }
    }

    SIZE_T Longest(SIZE_T Position, SIZE_T* Offset)
    {
        SIZE_T best = 0;
        SIZE_T limit = length - Position < longestMatch ? length - Position : longestMatch;
        if (limit < minimumMatch) {
            return 0;
        }
        SIZE_T candidate = tables->head[HashAt(data + Position)];
        for (int depth = 0; candidate != 0 && depth < chainDepth && best < limit; depth++) {
            SIZE_T from = candidate - 1;
            // Chains run from newer to older positions, so the remaining candidates are farther
            // still. This check also keeps the walk off slots that newer positions have reused.
            if (Position - from > windowSize) {
                break;
            }
            SIZE_T matched = 0;
            // The match may run past Position into the bytes it is itself describing. A run of one
            // byte thus becomes one literal and one match at offset 1.
            while (matched < limit && data[from + matched] == data[Position + matched]) {
                matched++;
            }
            // Only a strictly longer match replaces the best, so among equal lengths the nearest
            // offset wins.
            if (matched > best) {
                best = matched;
                *Offset = Position - from;
            }
            candidate = tables->chain[from % windowSize];
        }
        return best >= minimumMatch ? best : 0;
    }
};

bool Encode(CompressApiObject* Tables, const UINT8* Data, SIZE_T Length, UINT8* Out, SIZE_T Room, SIZE_T* Written)
{
    // Clearing the heads makes the output independent of earlier calls. The chain needs no
    // clearing, since its slots are reached only through positions inserted in this call.
    std::fill(Tables->head.begin(), Tables->head.end(), 0);
    Encoder encoder = {Out, Room, 0, true, 0, 0, 0, noNibble};
    encoder.ReserveFlags();
    MatchFinder finder = {Tables, Data, Length};
    for (SIZE_T position = 0; position < Length && encoder.fits;) {
        SIZE_T offset = 0;
        SIZE_T matched = finder.Longest(position, &offset);
        if (matched == 0) {
            encoder.Literal(Data[position]);
            // A position is inserted only after its own search; otherwise it would find itself at
            // offset 0.
            finder.Insert(position++);
            continue;
        }
        encoder.Match(matched, offset);
        // Every position a match covers is inserted too, so later matches can start inside it.
        for (SIZE_T end = position + matched; position < end; position++) {
            finder.Insert(position);
        }
    }
    encoder.Finish();
    *Written = encoder.fits ? encoder.at : 0;
    return encoder.fits;
}

// The most a stream of Length bytes takes: every byte a literal, and a flag word for every 32
// items and one more.
SIZE_T EncodedBound(SIZE_T Length)
{
    // A match takes fewer bytes than the literals it replaces, so literals are the worst case. For
    // 32 bytes this gives 32 + 4 * 2 = 40.
    return Length + 4 * (Length / 32 + 1);
}

// Every read is checked against the input, every offset against the output written so far and
// every length against the room left.
DWORD Decode(const UINT8* In, SIZE_T Length, UINT8* Out, SIZE_T Room, SIZE_T* Produced)
{
    SIZE_T in = 0;
    SIZE_T out = 0;
    UINT32 flags = 0;
    int flagCount = 0;
    SIZE_T nibbleAt = noNibble;
    for (;;) {
        if (flagCount == 0) {
            if (Length - in < 4) {
                return ERROR_BAD_COMPRESSION_BUFFER;
            }
            flags = (UINT32)GetLittle(In + in, 4);
            in += 4;
            flagCount = 32;
        }
        flagCount--;
        if ((flags >> flagCount & 1) == 0) {
            if (in == Length) {
                return ERROR_BAD_COMPRESSION_BUFFER;
            }
            if (out == Room) {
                return ERROR_INSUFFICIENT_BUFFER;
            }
            Out[out++] = In[in++];
            continue;
        }
        // The stream may end only where a match flag finds no input left. The output size is set
        // here alone, so the other exits leave it untouched.
        if (in == Length) {
            *Produced = out;
            return ERROR_SUCCESS;
        }
        if (Length - in < 2) {
            return ERROR_BAD_COMPRESSION_BUFFER;
        }
        SIZE_T word = (SIZE_T)GetLittle(In + in, 2);
        in += 2;
        SIZE_T offset = (word >> 3) + 1;
        SIZE_T length = word & 7;
        if (length == 7) {
            if (nibbleAt == noNibble) {
                if (in == Length) {
                    return ERROR_BAD_COMPRESSION_BUFFER;
                }
                nibbleAt = in++;
                length = In[nibbleAt] & 15;
            } else {
                // The high half comes from a byte already read for an earlier match, so no input
                // is consumed.
                length = In[nibbleAt] >> 4;
                nibbleAt = noNibble;
            }
            if (length == 15) {
                if (in == Length) {
                    return ERROR_BAD_COMPRESSION_BUFFER;
                }
                length = In[in++];
                if (length == 255) {
                    if (Length - in < 2) {
                        return ERROR_BAD_COMPRESSION_BUFFER;
                    }
                    length = (SIZE_T)GetLittle(In + in, 2);
                    in += 2;
                    if (length == 0) {
                        if (Length - in < 4) {
                            return ERROR_BAD_COMPRESSION_BUFFER;
                        }
                        length = (SIZE_T)GetLittle(In + in, 4);
                        in += 4;
                    }
                    // The wide forms hold the full length - 3, of which 22 is already implied by
                    // the 7 and the 15. A smaller value contradicts them and would wrap the
                    // subtraction. 294 becomes 272, and the additions below restore it to 294,
                    // then 297.
                    if (length < 15 + 7) {
                        return ERROR_BAD_COMPRESSION_BUFFER;
                    }
                    length -= 15 + 7;
                }
                length += 15;
            }
            length += 7;
        }
        length += minimumMatch;
        if (offset > out) {
            return ERROR_BAD_COMPRESSION_BUFFER;
        }
        // Compared with the room left rather than as a sum, which cannot wrap, and before the
        // first byte of the match is copied.
        if (length > Room - out) {
            return ERROR_INSUFFICIENT_BUFFER;
        }
        // Must copy forward one byte at a time: when the offset is below the length, the source
        // includes bytes this loop has just written. Offset 3 and length 297 repeat the last three
        // bytes 99 times.
        for (SIZE_T i = 0; i < length; i++, out++) {
            Out[out] = Out[out - offset];
        }
    }
}

} // namespace

HYL_PLATFORM_API BOOL CreateCompressor(DWORD Algorithm, PCOMPRESS_ALLOCATION_ROUTINES AllocationRoutines,
    PCOMPRESSOR_HANDLE CompressorHandle)
{
    return Create(Algorithm, AllocationRoutines, CompressorHandle, true);
}

HYL_PLATFORM_API BOOL CreateDecompressor(DWORD Algorithm, PCOMPRESS_ALLOCATION_ROUTINES AllocationRoutines,
    PDECOMPRESSOR_HANDLE DecompressorHandle)
{
    return Create(Algorithm, AllocationRoutines, DecompressorHandle, false);
}

HYL_PLATFORM_API BOOL Compress(COMPRESSOR_HANDLE CompressorHandle, LPCVOID UncompressedData,
    SIZE_T UncompressedDataSize, PVOID CompressedBuffer, SIZE_T CompressedBufferSize, PSIZE_T CompressedDataSize)
{
    CompressApiObject* compressor = Resolve(CompressorHandle, true);
    if (compressor == nullptr) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (CompressedDataSize == nullptr || (UncompressedData == nullptr && UncompressedDataSize != 0)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // No buffer and no room is the size query. It fails by design and reports the worst case,
    // whereas a real buffer that is too small reports 0.
    if (CompressedBuffer == nullptr && CompressedBufferSize == 0) {
        *CompressedDataSize = EncodedBound(UncompressedDataSize);
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    if (CompressedBuffer == nullptr) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    if (!Encode(compressor, (const UINT8*)UncompressedData, UncompressedDataSize, (UINT8*)CompressedBuffer,
            CompressedBufferSize, CompressedDataSize)) {
        return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    return TRUE;
}

HYL_PLATFORM_API BOOL Decompress(DECOMPRESSOR_HANDLE DecompressorHandle, LPCVOID CompressedData,
    SIZE_T CompressedDataSize, PVOID UncompressedBuffer, SIZE_T UncompressedBufferSize,
    PSIZE_T UncompressedDataSize)
{
    if (Resolve(DecompressorHandle, false) == nullptr) {
        return Fail(ERROR_INVALID_HANDLE);
    }
    if (UncompressedDataSize == nullptr || CompressedData == nullptr
        || (UncompressedBuffer == nullptr && UncompressedBufferSize != 0)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    *UncompressedDataSize = 0;
    // There is no size query here: with no room, a stream that holds any data fails with size 0.
    // After a failure the buffer may still contain the bytes decoded before the error.
    DWORD error = Decode((const UINT8*)CompressedData, CompressedDataSize, (UINT8*)UncompressedBuffer,
        UncompressedBufferSize, UncompressedDataSize);
    if (error != ERROR_SUCCESS) {
        *UncompressedDataSize = 0;
        return Fail(error);
    }
    return TRUE;
}

HYL_PLATFORM_API BOOL ResetCompressor(COMPRESSOR_HANDLE CompressorHandle)
{
    // Nothing has to be cleared, since Encode resets the heads at the start of each call. Only the
    // handle is checked.
    return Resolve(CompressorHandle, true) != nullptr ? TRUE : Fail(ERROR_INVALID_HANDLE);
}

HYL_PLATFORM_API BOOL ResetDecompressor(DECOMPRESSOR_HANDLE DecompressorHandle)
{
    return Resolve(DecompressorHandle, false) != nullptr ? TRUE : Fail(ERROR_INVALID_HANDLE);
}

HYL_PLATFORM_API BOOL CloseCompressor(COMPRESSOR_HANDLE CompressorHandle)
{
    return Close(CompressorHandle, true);
}

HYL_PLATFORM_API BOOL CloseDecompressor(DECOMPRESSOR_HANDLE DecompressorHandle)
{
    return Close(DecompressorHandle, false);
}
