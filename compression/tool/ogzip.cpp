// ogzip: deflate blocks with a length word, zlib streams or MS-ZIP blocks behind one, gzip
// members (with or without the HZ extra field) or raw deflate, written and checked here around
// bare deflate work of ulx-l.dll, which is loaded once per process from the software fallback
// folder. As the fallback of a zlib or MS-ZIP session it writes and reads that session's framing,
// so a stream is the same whichever path did each block.
#include "providers.h"

#include <cfprotocol.h>
#include <ulxl.h>

#include <cstring>
#include <mutex>

namespace {

const char ulxlKeyName[] = "SOFTWARE\\Norvex\\HYL\\SWFallback";
const char ulxlImageName[] = "\\ulx-l.dll";
const UINT32 ulxlPathSize = 260;
const UINT32 ulxlMinimumMajor = 2;
const UINT32 ulxlMinimumMinor = 26;

struct UlxlLibrary {
    HMODULE module;
    UlxlDeflateStatelessInit deflateStatelessInit;
    UlxlUpdateHistogram updateHistogram;
    UlxlDeflateStateless deflateStateless;
    UlxlDeflateReset deflateReset;
    UlxlInflateInit inflateInit;
    UlxlInflateStateless inflateStateless;
    UlxlCrc32GzipRefl crc32GzipRefl;
};
UlxlLibrary ulxl;
// Cleared for good when the one load of the process fails.
bool ulxlUsable = true;
std::once_flag ulxlOnce;
INT64 ulxlMajor = -1;
INT64 ulxlMinor = -1;

const UINT32 levelBufferSize[4] = {0, ULXL_LEVEL1_BUFFER_SIZE, ULXL_LEVEL2_BUFFER_SIZE, ULXL_LEVEL3_BUFFER_SIZE};

// Bytes of the framing before and after each piece's deflate data.
struct Framing {
    UINT32 header;
    UINT32 trailer;
};

Framing framingOf(INT32 code)
{
    switch (code) {
    case CF_SETUP_DEFLATE_BLOCKS: return {4, 0};
    case CF_SETUP_ZLIB: return {6, 4};
    case CF_SETUP_MSZIP: return {6, 0};
    case CF_SETUP_GZIP: return {10, 8};
    case CF_SETUP_GZIP_EXTRA: return {24, 8};
    default: return {0, 0};
    }
}

INT32 setupCodeOf(const HzInternalParams* params)
{
    if (params->algorithm == HZ_ALGORITHM_ZLIB) {
        return CF_SETUP_ZLIB;
    }
    if (params->algorithm == HZ_ALGORITHM_MSZIP) {
        return CF_SETUP_MSZIP;
    }
    switch (params->dataFormat) {
    case 1: return CF_SETUP_GZIP;
    case 2: return CF_SETUP_GZIP_EXTRA;
    case 3: return CF_SETUP_RAW_DEFLATE;
    default: return CF_SETUP_DEFLATE_BLOCKS;
    }
}

bool gzipCode(INT32 code)
{
    return code == CF_SETUP_GZIP || code == CF_SETUP_GZIP_EXTRA;
}

// Framings whose blocks start with a u32 length of the rest of the block.
bool lengthWordCode(INT32 code)
{
    return code == CF_SETUP_DEFLATE_BLOCKS || code == CF_SETUP_ZLIB || code == CF_SETUP_MSZIP;
}

// The zlib trailer's word order.
void putU32BigEndian(UINT8* at, UINT32 value)
{
    for (int i = 0; i < 4; i++) {
        at[i] = (UINT8)(value >> (24 - 8 * i));
    }
}

// The 2-byte zlib header: deflate with a 32 KiB window, the level hint, no dictionary.
void putZlibHeader(UINT8* at, UINT32 level)
{
    UINT32 hint = level <= 1 ? 0 : level <= 5 ? 1 : level == 6 ? 2 : 3;
    at[0] = 0x78;
    at[1] = (UINT8)(hint << 6);
    at[1] |= (UINT8)((31 - (at[0] * 256 + at[1]) % 31) % 31);
}

// The folder the Location value names, or the system directory.
void ulxlFolder(char* buffer, UINT32 size)
{
    std::memset(buffer, 0, size);
    HKEY key = NULL;
    bool found = false;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, ulxlKeyName, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        DWORD type = 0;
        DWORD length = size - 1;
        found = RegQueryValueExA(key, "Location", NULL, &type, (LPBYTE)buffer, &length) == ERROR_SUCCESS
            && type == REG_SZ;
        if (!found) {
            std::memset(buffer, 0, size);
        }
        RegCloseKey(key);
    }
    if (!found) {
        GetSystemDirectoryA(buffer, size);
    }
}

bool ulxlPath(char* path)
{
    ulxlFolder(path, ulxlPathSize);
    size_t length = std::strlen(path);
    if (length + sizeof(ulxlImageName) > ulxlPathSize) {
        return false;
    }
    std::memcpy(path + length, ulxlImageName, sizeof(ulxlImageName));
    return true;
}

bool resolveEntries(HMODULE module)
{
    ulxl.deflateStatelessInit = (UlxlDeflateStatelessInit)GetProcAddress(module, "ulxl_deflate_stateless_init");
    ulxl.updateHistogram = (UlxlUpdateHistogram)GetProcAddress(module, "ulxl_update_histogram");
    ulxl.deflateStateless = (UlxlDeflateStateless)GetProcAddress(module, "ulxl_deflate_stateless");
    ulxl.deflateReset = (UlxlDeflateReset)GetProcAddress(module, "ulxl_deflate_reset");
    ulxl.inflateInit = (UlxlInflateInit)GetProcAddress(module, "ulxl_inflate_init");
    ulxl.inflateStateless = (UlxlInflateStateless)GetProcAddress(module, "ulxl_inflate_stateless");
    ulxl.crc32GzipRefl = (UlxlCrc32GzipRefl)GetProcAddress(module, "crc32_gzip_refl");
    return ulxl.deflateStatelessInit != NULL && ulxl.updateHistogram != NULL && ulxl.deflateStateless != NULL
        && ulxl.deflateReset != NULL && ulxl.inflateInit != NULL && ulxl.inflateStateless != NULL
        && ulxl.crc32GzipRefl != NULL;
}

// Only a signed image of version 2.26 or later with all seven entry points is used.
void ulxlLoad()
{
    char path[ulxlPathSize];
    HMODULE module = ulxlPath(path) ? LoadLibraryExA(path, NULL, LOAD_LIBRARY_REQUIRE_SIGNED_TARGET) : NULL;
    UINT32 major = 0;
    UINT32 minor = 0;
    bool usable = module != NULL && ulxlImageVersion(&major, &minor) == HZ_OK
        && (major > ulxlMinimumMajor || (major == ulxlMinimumMajor && minor >= ulxlMinimumMinor))
        && resolveEntries(module);
    if (!usable) {
        ulxlUsable = false;
        if (module != NULL) {
            FreeLibrary(module);
        }
        ulxl = UlxlLibrary{};
        return;
    }
    ulxl.module = module;
}

bool validCall(const void* context, const void* source, const UINT32* sourceLength, const void* destination,
    const UINT32* destinationLength)
{
    return context != NULL && source != NULL && sourceLength != NULL && destination != NULL
        && destinationLength != NULL && *sourceLength != 0 && *destinationLength != 0;
}

// The framing of one piece around its deflate data at Out + the header's length.
void putFraming(const CfSetupBuffer* setup, UINT8* out, const UINT8* input, UINT32 consumed, UINT32 produced)
{
    INT32 code = setup->CfSetupCode;
    Framing framing = framingOf(code);
    if (lengthWordCode(code)) {
        putU32(out, framing.header - 4 + produced + framing.trailer);
    }
    if (code == CF_SETUP_ZLIB) {
        putZlibHeader(out + 4, setup->params.level);
        putU32BigEndian(out + framing.header + produced, adler32Of(input, consumed));
        return;
    }
    if (code == CF_SETUP_MSZIP) {
        out[4] = 'C';
        out[5] = 'K';
        return;
    }
    if (!gzipCode(code)) {
        return;
    }
    const UINT8 header[10] = {0x1F, 0x8B, 8, (UINT8)(code == CF_SETUP_GZIP_EXTRA ? 4 : 0), 0, 0, 0, 0, 0, 0xFF};
    std::memcpy(out, header, sizeof(header));
    if (code == CF_SETUP_GZIP_EXTRA) {
        putU16(out + 10, 12);
        out[12] = 'H';
        out[13] = 'Z';
        putU16(out + 14, 8);
        putU32(out + 16, consumed);
        putU32(out + 20, produced);
    }
    UINT8* trailer = out + framing.header + produced;
    putU32(trailer, ulxl.crc32GzipRefl(0, input, consumed));
    putU32(trailer + 4, consumed);
}

// Compresses piece after piece, each a complete deflate stream in its framing; the library is
// handed only the room left after the framing.
int deflatePieces(const CfSetupBuffer* setup, UlxlDeflateState* state, const UINT8* in, UINT32* left, UINT8* out,
    UINT32 room, UINT32* total)
{
    INT32 signedSize = (INT32)setup->params.hwBufferSize;
    UINT32 piece = signedSize <= 0 || (UINT32)signedSize > *left ? *left : (UINT32)signedSize;
    Framing framing = framingOf(setup->CfSetupCode);
    while (*left > 0) {
        UINT32 take = *left < piece ? *left : piece;
        if (room < framing.header + framing.trailer) {
            return HZ_FAILED;
        }
        state->nextIn = in;
        state->availIn = take;
        state->nextOut = out + framing.header;
        state->availOut = room - framing.header - framing.trailer;
        if (ulxl.deflateStateless(state) != ULXL_COMP_OK || state->totalIn == 0 || state->totalIn > take
            || state->totalOut > room - framing.header - framing.trailer) {
            return HZ_FAILED;
        }
        UINT32 consumed = state->totalIn;
        UINT32 produced = state->totalOut;
        putFraming(setup, out, in, consumed, produced);
        UINT32 written = framing.header + produced + framing.trailer;
        out += written;
        room -= written;
        *total += written;
        in += consumed;
        *left -= consumed;
        ulxl.deflateReset(state);
    }
    return HZ_OK;
}

// Where the deflate data of the member or block at In lies: Skip bytes on, Deflate bytes long,
// Bounded when a length word or an HZ extra field gives that length, which the data must then
// fill; plain gzip and raw deflate give none, and their data is the rest of the input.
struct UnitData {
    UINT32 skip;
    UINT32 deflate;
    bool bounded;
};

int unitData(INT32 code, const UINT8* in, UINT32 left, UnitData* unit)
{
    static const UINT8 hzField[] = {12, 0, 'H', 'Z', 8, 0};
    *unit = {framingOf(code).header, 0, false};
    if (lengthWordCode(code)) {
        if (left < unit->skip) {
            return HZ_BUFFER_ERROR;
        }
        UINT32 word = getU32(in);
        UINT32 framing = unit->skip - 4 + framingOf(code).trailer;
        if (word > left - 4) {
            return HZ_BUFFER_ERROR;
        }
        if (word <= framing || (code == CF_SETUP_ZLIB && zlibHeaderFault(in + 4) != NULL)
            || (code == CF_SETUP_MSZIP && (in[4] != 'C' || in[5] != 'K'))) {
            return HZ_FAILED;
        }
        *unit = {unit->skip, word - framing, true};
        return HZ_OK;
    }
    if (!gzipCode(code)) {
        *unit = {0, left, false};
        return HZ_OK;
    }
    int header = gzipHeaderLength(in, left, &unit->skip);
    if (header != HZ_OK) {
        return header;
    }
    if (code == CF_SETUP_GZIP) {
        unit->deflate = left - unit->skip;
        return HZ_OK;
    }
    if (unit->skip != framingOf(code).header || in[3] != 4 || std::memcmp(in + 10, hzField, sizeof(hzField)) != 0) {
        return HZ_FAILED;
    }
    UINT32 deflate = getU32(in + 20);
    if ((UINT64)deflate + framingOf(code).trailer > left - unit->skip) {
        return HZ_BUFFER_ERROR;
    }
    *unit = {unit->skip, deflate, true};
    return HZ_OK;
}

// Decodes one member (or block) at *In into *Out and moves both past it. Every header, length
// word and trailer is checked against the input left; deflate data that a length bounds must end
// exactly there, or what stands behind its end would go unread.
int inflatePiece(const CfSetupBuffer* setup, UlxlInflateState* state, const UINT8** in, UINT32* left, UINT8** out,
    UINT32* room, UINT32* produced)
{
    INT32 code = setup->CfSetupCode;
    UnitData unit = {};
    int framed = unitData(code, *in, *left, &unit);
    if (framed != HZ_OK) {
        return framed;
    }
    *in += unit.skip;
    *left -= unit.skip;
    ulxl.inflateInit(state);
    state->nextIn = *in;
    state->availIn = unit.deflate;
    state->nextOut = *out;
    state->availOut = *room;
    int result = ulxl.inflateStateless(state);
    UINT32 member = state->totalOut;
    if (state->availIn > unit.deflate || member > *room) {
        return HZ_FAILED;
    }
    UINT32 consumed = unit.deflate - state->availIn;
    *in += consumed;
    *left -= consumed;
    *produced += member;
    if (unit.bounded && (result == ULXL_END_INPUT || (result == ULXL_DECOMP_OK && consumed != unit.deflate))) {
        return HZ_FAILED;
    }
    if (result != ULXL_DECOMP_OK) {
        return result > 0 ? HZ_BUFFER_ERROR : HZ_FAILED;
    }
    if (gzipCode(code)) {
        if (*left < 8) {
            return HZ_BUFFER_ERROR;
        }
        if (getU32(*in) != ulxl.crc32GzipRefl(0, *out, member) || getU32(*in + 4) != member) {
            return HZ_FAILED;
        }
        *in += 8;
        *left -= 8;
    } else if (code == CF_SETUP_ZLIB) {
        if (getU32BigEndian(*in) != adler32Of(*out, member)) {
            return HZ_FAILED;
        }
        *in += 4;
        *left -= 4;
    } else if (code == CF_SETUP_MSZIP && *left == 4) {
        // A size behind the last block stands for its output, which it may only shorten.
        UINT32 size = getU32(*in);
        if (size > member) {
            return HZ_FAILED;
        }
        *produced -= member - size;
        *left = 0;
    }
    *out += member;
    *room -= member;
    return HZ_OK;
}

// Decodes member after member (or block after block) while each ends and input is left. Once
// the room is used up only an empty member can follow (a gzip file may end with one); any other
// piece is left to the caller as input over, where the room ran out at a member's end.
int inflatePieces(const CfSetupBuffer* setup, UlxlInflateState* state, const UINT8* in, UINT32* left, UINT8* out,
    UINT32 room, UINT32* produced)
{
    do {
        UINT32 leftBefore = *left;
        bool roomLeft = room > 0;
        int status = inflatePiece(setup, state, &in, left, &out, &room, produced);
        if (status != HZ_OK) {
            if (!roomLeft) {
                *left = leftBefore;
                return HZ_OK;
            }
            return status;
        }
    } while (*left > 0);
    return HZ_OK;
}

}

const char* zlibHeaderFault(const UINT8* at)
{
    const UINT8 presetDictionary = 0x20;
    if ((at[0] & 0x0F) != 8) {
        return "its method (CM, the low 4 bits of the first byte) is not 8, deflate";
    }
    if ((at[0] >> 4) > 7) {
        return "its window (CINFO, the high 4 bits of the first byte) is over 32 KiB";
    }
    if ((at[0] * 256 + at[1]) % 31 != 0) {
        return "its check bits do not hold: the two bytes as a number are not a multiple of 31";
    }
    if ((at[1] & presetDictionary) != 0) {
        return "it needs a preset dictionary (FDICT), which the stream does not carry";
    }
    return NULL;
}

bool gzipMemberBegins(const UINT8* in, UINT32 left)
{
    return left >= 3 && in[0] == 0x1F && in[1] == 0x8B && in[2] == 8;
}

UINT8 gzipReservedFlags(const UINT8* in, UINT32 left)
{
    const UINT8 reserved = 0xE0;
    return left >= 4 && gzipMemberBegins(in, left) ? (UINT8)(in[3] & reserved) : 0;
}

namespace {

// The member header's length, and whether its CRC-16 (FHCRC), where it carries one, is the low
// half of the CRC-32 of the header bytes before it.
int gzipHeaderFields(const UINT8* in, UINT32 left, UINT32* length, bool* crcHolds)
{
    const UINT8 ftext_hcrc = 2;
    const UINT8 fextra = 4;
    const UINT8 fname = 8;
    const UINT8 fcomment = 16;
    const UINT32 crcSize = 2;
    if (left < 10) {
        return HZ_BUFFER_ERROR;
    }
    if (!gzipMemberBegins(in, left) || gzipReservedFlags(in, left) != 0) {
        return HZ_FAILED;
    }
    UINT8 flags = in[3];
    UINT64 at = 10;
    if (flags & fextra) {
        if (left < 12) {
            return HZ_BUFFER_ERROR;
        }
        at += 2 + ((UINT32)in[10] | (UINT32)in[11] << 8);
    }
    for (UINT8 text : {fname, fcomment}) {
        if (flags & text) {
            while (at < left && in[at] != 0) {
                at++;
            }
            at++;
        }
    }
    *crcHolds = true;
    if (flags & ftext_hcrc) {
        if (at + crcSize > left) {
            return HZ_BUFFER_ERROR;
        }
        UINT32 stored = (UINT32)in[at] | (UINT32)in[at + 1] << 8;
        *crcHolds = (crc32Update(0, in, (UINT32)at) & 0xFFFF) == stored;
        at += crcSize;
    }
    if (at > left) {
        return HZ_BUFFER_ERROR;
    }
    *length = (UINT32)at;
    return HZ_OK;
}

}

int gzipHeaderLength(const UINT8* in, UINT32 left, UINT32* length)
{
    bool crcHolds = true;
    int status = gzipHeaderFields(in, left, length, &crcHolds);
    return status == HZ_OK && !crcHolds ? HZ_FAILED : status;
}

bool gzipHeaderCrcFails(const UINT8* in, UINT32 left)
{
    UINT32 length = 0;
    bool crcHolds = true;
    return gzipHeaderFields(in, left, &length, &crcHolds) == HZ_OK && !crcHolds;
}

int ulxlImageVersion(UINT32* major, UINT32* minor)
{
    const UINT32 peOffsetAt = 60;
    const UINT32 imageVersionAt = 68;
    if (ulxlMajor >= 0 && ulxlMinor >= 0) {
        *major = (UINT32)ulxlMajor;
        *minor = (UINT32)ulxlMinor;
        return HZ_OK;
    }
    char path[ulxlPathSize];
    if (!ulxlPath(path)) {
        return HZ_FAILED;
    }
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
        FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        return HZ_FAILED;
    }
    int status = HZ_FAILED;
    DWORD size = GetFileSize(file, NULL);
    UINT8* image = size == 0 || size == INVALID_FILE_SIZE ? NULL : (UINT8*)osAlloc(size);
    DWORD read = 0;
    if (image != NULL && ReadFile(file, image, size, &read, NULL) && read == size && size >= peOffsetAt + 4) {
        UINT64 at = (UINT64)getU32(image + peOffsetAt) + imageVersionAt;
        if (at + 4 <= size) {
            ulxlMajor = (UINT32)image[at] | (UINT32)image[at + 1] << 8;
            ulxlMinor = (UINT32)image[at + 2] | (UINT32)image[at + 3] << 8;
            *major = (UINT32)ulxlMajor;
            *minor = (UINT32)ulxlMinor;
            status = HZ_OK;
        }
    }
    osFree(image);
    CloseHandle(file);
    return status;
}

int ogzipOpen(const HzInternalParams* params, void** context)
{
    if (params == NULL || context == NULL) {
        return HZ_BAD_PARAMETER;
    }
    CfSetupBuffer* setup = (CfSetupBuffer*)osAlloc(sizeof(CfSetupBuffer));
    if (setup == NULL) {
        return HZ_FAILED;
    }
    setup->CfSetupCode = setupCodeOf(params);
    setup->params = *params;
    std::call_once(ulxlOnce, ulxlLoad);
    if (!ulxlUsable) {
        osFree(setup);
        return HZ_FAILED;
    }
    *context = setup;
    return HZ_OK;
}

int ogzipClose(void* context)
{
    osFree(context);
    return HZ_OK;
}

int ogzipCompressCrc64(void* context, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength, UINT64* crc64)
{
    if (!validCall(context, source, sourceLength, destination, destinationLength)) {
        return HZ_BAD_PARAMETER;
    }
    CfSetupBuffer* setup = (CfSetupBuffer*)context;
    UINT64 crc = crc64 != NULL ? crc64Update(0, (const UINT8*)source, *sourceLength, &setup->params.crc64) : 0;
    UlxlDeflateState* state = (UlxlDeflateState*)osAlloc(sizeof(UlxlDeflateState));
    if (state == NULL) {
        return HZ_FAILED;
    }
    ulxl.deflateStatelessInit(state);
    UINT32 level = setup->params.level == 1 || setup->params.level == 2 ? setup->params.level : 3;
    UINT8* levelBuffer = (UINT8*)osAlloc(levelBufferSize[level]);
    if (levelBuffer == NULL) {
        osFree(state);
        return HZ_FAILED;
    }
    state->level = level;
    state->levelBufferSize = levelBufferSize[level];
    state->levelBuffer = levelBuffer;
    state->endOfStream = 1;
    state->flush = 2;
    UINT32 left = *sourceLength;
    UINT32 total = 0;
    int status = deflatePieces(setup, state, (const UINT8*)source, &left, (UINT8*)destination,
        *destinationLength, &total);
    *destinationLength = total;
    *sourceLength -= left;
    osFree(levelBuffer);
    osFree(state);
    if (status == HZ_OK && crc64 != NULL) {
        *crc64 = crc;
    }
    return status;
}

int ogzipCompress(void* context, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength)
{
    return ogzipCompressCrc64(context, source, sourceLength, destination, destinationLength, NULL);
}

int ogzipDecompressCrc64(void* context, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength, UINT64* crc64)
{
    if (!validCall(context, source, sourceLength, destination, destinationLength)) {
        return HZ_BAD_PARAMETER;
    }
    UlxlInflateState* state = (UlxlInflateState*)osAlloc(sizeof(UlxlInflateState));
    if (state == NULL) {
        return HZ_FAILED;
    }
    CfSetupBuffer* setup = (CfSetupBuffer*)context;
    UINT32 left = *sourceLength;
    UINT32 produced = 0;
    int status = inflatePieces(setup, state, (const UINT8*)source, &left, (UINT8*)destination, *destinationLength,
        &produced);
    *destinationLength = produced;
    *sourceLength -= left;
    osFree(state);
    if (status == HZ_OK && crc64 != NULL) {
        *crc64 = crc64Update(0, (const UINT8*)destination, produced, &setup->params.crc64);
    }
    return status;
}

int ogzipDecompress(void* context, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength)
{
    return ogzipDecompressCrc64(context, source, sourceLength, destination, destinationLength, NULL);
}
