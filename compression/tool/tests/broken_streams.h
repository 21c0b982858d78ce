// Small broken streams made from what gzip, lz4 and Python's zlib write, and what Duskpress says
// of each whatever path decompresses it: the reason, then the lines the run ends with as always.
// Each first unit is a stored one of 1,000 bytes, so the offset of the second is the same
// whatever the writers' versions.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

// A bash script that writes the streams into the current folder with gzip, lz4 and python3.
inline std::string BrokenStreamsCommand()
{
    // The bash script is one raw string, which ends at the first closing parenthesis directly
    // followed by a double quote, so no line of the script may hold that pair. The quoted EOF
    // keeps bash from expanding anything in the Python part, and backslashes such as those in
    // b'\x01' reach Python as they stand. The seed 11 gives the same text on each run with one
    // Python version.
    return R"(set -e
python3 -c 'import random; r = random.Random(11); open("text", "wb").write(b"".join(b"line %d of the broken streams\n" % r.randrange(9999) for _ in range(4000)))'
head -c 60000 text | gzip -n -c > member.gz
: | gzip -n -c > empty-gzip.gz
: | lz4 -q -c > empty.lz4
: | lz4 -q -BX -c > empty-checked.lz4
lz4 -q -B4 -BX -c text > checked.lz4
lz4 -q -B4 --no-frame-crc -c text > unchecked.lz4
python3 - <<'EOF'
import struct, zlib
text = open('text', 'rb').read()
first = text[:1000]
def flip(data, at):
    data = bytearray(data); data[at] ^= 1; return bytes(data)
def write(name, data):
    open(name, 'wb').write(data)
def gzip_member(deflate, data):
    return bytes([0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0xFF]) + deflate + struct.pack('<II', zlib.crc32(data), len(data))
def hz_member(deflate, data):
    head = bytes([0x1F, 0x8B, 8, 4, 0, 0, 0, 0, 0, 0xFF]) + struct.pack('<H2sHII', 12, b'HZ', 8, len(data), len(deflate))
    return head + deflate + struct.pack('<II', zlib.crc32(data), len(data))
def raw(data, level=6):
    c = zlib.compressobj(level, zlib.DEFLATED, -15); return c.compress(data) + c.flush()
def stored(data):
    return b'\x01' + struct.pack('<HH', len(data), len(data) ^ 0xFFFF) + data
def fixed_bits(bits):
    out = bytearray(); value = 0; count = 0
    for bit in bits:
        value |= bit << count; count += 1
        if count == 8: out.append(value); value = 0; count = 0
    return bytes(out + (bytes([value]) if count else b''))
def code(value, n): return [(value >> (n - 1 - i)) & 1 for i in range(n)]
# A last fixed block: the literal/length code 286, which no stream may use.
bad_code = fixed_bits([1, 1, 0] + code(0xC6, 8) + [0] * 8)
# A literal, then a match of 3 at distance 4, before the stream's start.
far = fixed_bits([1, 1, 0] + code(0x30 + 0x61, 8) + code(1, 7) + code(3, 5) + code(0, 7) + [0] * 8)
# A stored block whose NLEN is not the complement of its LEN.
bad_stored = b'\x01' + struct.pack('<HH', 5, 0x1234) + b'hello'
good = gzip_member(stored(first), first)
second = gzip_member(raw(text[1000:50000]), text[1000:50000])
write('crc.gz', good + flip(second, len(second) - 8))
write('isize.gz', good + flip(second, len(second) - 4))
write('code.gz', good + gzip_member(bad_code, b''))
write('distance.gz', good + gzip_member(far, b''))
write('stored.gz', good + gzip_member(bad_stored, b'hello'))
write('header-cut.gz', good + second[:5])
write('trailer-cut.gz', good + second[:-3])
write('empty-python.gz', gzip_member(raw(b''), b''))
hz_good = hz_member(stored(first), first)
hz_second = hz_member(raw(text[1000:50000]), text[1000:50000])
write('crc.hz', hz_good + flip(hz_second, len(hz_second) - 8))
write('code.hz', hz_good + hz_member(bad_code, b'x'))
write('cut.hz', hz_good + hz_second[:500])
def zlib_block(stream): return struct.pack('<I', len(stream)) + stream
z_good = zlib_block(zlib.compress(first, 0))
z_second = zlib.compress(text[1000:50000])
def z_crafted(deflate): return zlib_block(b'\x78\x9c' + deflate + struct.pack('>I', 1))
write('adler.zlib', z_good + zlib_block(flip(z_second, len(z_second) - 1)))
write('code.zlib', z_good + z_crafted(bad_code))
write('distance.zlib', z_good + z_crafted(far))
write('stored.zlib', z_good + z_crafted(bad_stored))
write('plain.zlib', zlib.compress(text))
def length_block(deflate): return struct.pack('<I', len(deflate)) + deflate
write('code.blocks', length_block(stored(first)) + length_block(bad_code))
# A length word of 0 behind the blocks, and a zlib block of a header and an empty block alone.
write('empty.blocks', length_block(stored(first)) + struct.pack('<I', 0))
write('short.zlib', z_good + zlib_block(b'\x78\x01\x03\x00'))
# Blocks whose deflate data ends before the block does, and blocks whose deflate data does not
# end: raw inflate refuses each, as it stops with input left or does not reach the end.
def raw_inflate_refuses(deflate):
    d = zlib.decompressobj(-15); d.decompress(deflate); assert not d.eof or d.unused_data
def open_stored(data):
    return b'\x00' + struct.pack('<HH', len(data), len(data) ^ 0xFFFF) + data
behind = stored(b'AAAA') + stored(b'BBBB')
cut = open_stored(b'AAAA')
for deflate in (behind, cut): raw_inflate_refuses(deflate)
write('behind.blocks', length_block(behind) + length_block(stored(b'CCCC')))
assert open('behind.blocks', 'rb').read() == b'\x12\0\0\0\x01\x04\0\xfb\xffAAAA\x01\x04\0\xfb\xffBBBB\x09\0\0\0\x01\x04\0\xfb\xffCCCC'
write('open.blocks', length_block(cut) + length_block(stored(b'CCCC')))
def z_checked(deflate, data): return zlib_block(b'\x78\x01' + deflate + struct.pack('>I', zlib.adler32(data)))
write('behind.zlib', z_checked(behind, b'AAAA') + z_checked(stored(b'CCCC'), b'CCCC'))
write('open.zlib', z_checked(cut, b'AAAA') + z_checked(stored(b'CCCC'), b'CCCC'))
write('behind.hz', hz_member(behind, b'AAAA') + hz_member(stored(b'CCCC'), b'CCCC'))
# A member whose final block was dropped, its deflate length mended.
write('open.hz', hz_member(cut, b'AAAABBBB') + hz_member(stored(b'CCCC'), b'CCCC'))
def lz4_blocks(frame, checksum):
    at = 7; blocks = []
    while True:
        word = struct.unpack('<I', frame[at:at + 4])[0]
        if word == 0: return blocks
        size = word & 0x7FFFFFFF; blocks.append((at, size)); at += 4 + size + checksum
checked = open('checked.lz4', 'rb').read()
blocks = lz4_blocks(checked, 4)
assert len(blocks) >= 2
write('block.lz4', flip(checked, blocks[1][0] + 4 + blocks[1][1]))
write('content.lz4', checked + flip(checked, len(checked) - 1))
write('cut.lz4', checked[:blocks[1][0] + 104])
# Block checksums no longer announced: the walk loses the blocks.
write('header.lz4', checked[:4] + bytes([checked[4] & ~0x10]) + checked[5:])
unchecked = open('unchecked.lz4', 'rb').read()
# A block of one sequence whose match offset is 0.
write('undecodable.lz4', unchecked[:7] + struct.pack('<I', 3) + b'\x00\x00\x00' + struct.pack('<I', 0))
EOF
)";
}

// What a run on Stream of each of Providers says: its exit code, the reason, and the lines the
// run ends with behind it.
struct BrokenStream {
    // Name of a file the script writes, appended to the folder to make the input path and used in
    // the trace of a failed check.
    const char* stream;
    // Values for the -p option; the stream is run once for each name here, and once more with -k
    // 64 where the exit code is 254.
    std::vector<const char*> providers;
    // 254 is the low byte of -2 and 255 the low byte of -1, the codes the expected lines print.
    // The value also selects the runs: a row with 254 gets the second run in blocks, a row with
    // 255 does not.
    int exitCode;
    // Searched for as a substring, so it may stop early where the rest depends on the data or on a
    // writer's version: crc.gz stops at "0x" before the checksum, and cut.lz4 stops before the
    // offset of block 2, which moves with the compressed size of block 1.
    std::string reason;
    // Searched for from where the reason starts, so it has to come after it. It must not be empty,
    // as its last character is removed before the search; each row ends it with a line end.
    std::string kept;
};

// Builds the table anew on each call from shared pieces of text. A row with 254 ends with the line
// of a failed operation, and a row with 255 ends with the line of a destination size of 0. The
// same bad code gives 255 in code.gz, where the size calculation fails, and 254 in code.hz, whose
// extra field states the lengths.
inline std::vector<BrokenStream> BrokenStreams()
{
    // For well-formed streams of no data: the gzip and Python members of empty input, and the lz4
    // frames with and without block checksums.
    const std::string noData = "Error: The stream holds no data: it decompresses to 0 bytes, and Duskpress writes no "
                               "empty output, as it reads no empty input\n";
    // The last line of each row with exit code 255, alone or behind the lines of a failed size
    // calculation.
    const std::string noSize = "Error: wrong destination buffer size, 0\n";
    const std::string failed = "error during operation, error code -2\n";
    // Three lines that must stand directly behind one another in the output, since the whole
    // string is searched for at once.
    const std::string unsized = "Invalid gzip format\ncalcDecompSize failed, ret=-1\n" + noSize;
    const std::string unsizedLz4 = "Invalid lz4 format\ncalcDecompSize failed, ret=-1\n" + noSize;
    // Member 1 takes 10 header bytes, 5 bytes of stored block head, 1,000 data bytes and 8 trailer
    // bytes, so member 2 begins at 1023. A change to the script's first unit moves this offset and
    // the others below.
    const std::string member2 = "Error: The deflate data of gzip member 2 (at offset 1023) does not decode: ";
    // Block 1 is a length word of 4 bytes, a zlib header of 2, a stored block of 1,005 and an
    // Adler-32 of 4, together 1015. Without the zlib header and the Adler-32 the plain blocks give
    // 1009, and the HZ member with its header of 24 bytes gives 1037.
    const std::string block2 = "Error: The deflate data of zlib block 2 (at offset 1015) does not decode: ";
    // The fixed codes of 8 bits for 280 to 287 start at 0xC0, so the script's 0xC6 is 0xC0 + 6,
    // symbol 286. The three bits before it mark a final block with fixed codes, which makes it
    // deflate block 1.
    const std::string badCode = "an invalid literal/length code, in its deflate block 1\n";
    // The script's block puts out one literal and then copies from distance 4, which is 3 bytes
    // before the start of the data. The good unit in front does not help, as each member or zlib
    // block starts with no earlier data.
    const std::string farDistance = "a distance too far back, before the start of its data, in its deflate block 1\n";
    // The script writes LEN 5, whose complement is 0xFFFA, with 0x1234 in the place of NLEN.
    const std::string badStored = "a stored block whose LEN is not the complement of its NLEN, in its deflate block 1\n";
    // The 9 bytes are the second stored block of the script's "behind" data: 1 byte of block
    // header, 2 of LEN, 2 of NLEN and the 4 bytes BBBB. The first block is already marked final,
    // so decoding stops there. Unit names the container's piece and End what its deflate data
    // should have reached.
    auto behind = [](const std::string& Unit, const std::string& End) {
        return "Error: The deflate data of " + Unit + " 1 (at offset 0) ends before " + End + ": 9 bytes stand behind "
               "its final deflate block (its deflate block 1), which a decoder leaves unread\n";
    };
    // Here the 9 bytes are the whole deflate data: one stored block of AAAA whose final bit is 0,
    // so the data runs out with no final block seen.
    auto open = [](const std::string& Unit, const std::string& End) {
        return "Error: The deflate data of " + Unit + " 1 (at offset 0) does not end before " + End + ": its 9 bytes "
               "end inside its deflate block 1, and no final deflate block ends before that\n";
    };
    const std::string blockEnd = "the end of the block";
    // A zlib block closes with its checksum, so its deflate data has to reach the last 4 bytes and
    // not the end of the block, as it does for plain blocks.
    const std::string adler = "the Adler-32 in the block's last 4 bytes";
    // Length is 18 for the two stored blocks of behind.hz and 9 for the single one of open.hz.
    // Offset 20 is where the script packs that length: 10 fixed header bytes, 2 for the extra
    // field's size, 2 for "HZ", 2 for the subfield's size and 4 for the data length.
    auto hzEnd = [](int Length) {
        return "the member's trailer, where the deflate length in its HZ extra field (" + std::to_string(Length)
            + " bytes, at member offset 20) puts it";
    };
    // Lists shared by the rows of one format; rows for hylgzipext and hyl spell theirs out in
    // place.
    const std::vector<const char*> gzip = {"hylgzip"};
    const std::vector<const char*> zlib = {"hylzlib"};
    const std::vector<const char*> lz4 = {"hyllz4"};
    // The numbers in the rows follow from the script. Flipping the lowest bit of ISIZE turns 49000
    // (0xBF68) into 49001. Keeping 5 bytes of member 2 leaves 5 of its 10 header bytes, and
    // dropping its last 3 leaves 5 of 8 trailer bytes. In content.lz4 an intact copy comes first,
    // so the flipped checksum belongs to frame 2. A stream added to the script is tested only once
    // it has a row here.
    return {
        {"crc.gz", gzip, 254, "Error: CRC-32 of gzip member 2 does not match its data (the trailer holds 0x", failed},
        {"isize.gz", gzip, 254, "Error: ISIZE of gzip member 2 does not match its data (the trailer holds 49001, the "
                                "data is 49000 bytes)\n", failed},
        {"code.gz", gzip, 255, member2 + badCode, unsized},
        {"distance.gz", gzip, 255, member2 + farDistance, unsized},
        {"stored.gz", gzip, 255, member2 + badStored, unsized},
        {"header-cut.gz", gzip, 255, "Error: gzip member 2 (at offset 1023) is cut in its header: the input holds 5 of "
                                     "its first 10 bytes\n", unsized},
        {"trailer-cut.gz", gzip, 255, "Error: gzip member 2 (at offset 1023) is cut in its trailer: the input holds 5 "
                                      "of its 8 bytes (CRC-32 and ISIZE), 3 bytes short\n", unsized},
        {"empty-gzip.gz", gzip, 255, noData, noSize},
        {"empty-python.gz", gzip, 255, noData, noSize},
        {"crc.hz", {"hylgzipext"}, 254, "Error: CRC-32 of gzip member 2 does not match its data (the trailer holds 0x",
            failed},
        {"code.hz", {"hylgzipext"}, 254, "Error: The deflate data of gzip member 2 (at offset 1037) does not decode: "
                                         + badCode, failed},
        {"cut.hz", {"hylgzipext"}, 255, "Error: gzip member 2 (at offset 1037) is cut short, or the deflate length in its "
                                        "HZ extra field is wrong: ",
            "Broken GzipExt compressed data\ncalcDecompSize failed, ret=-1\n" + noSize},
        {"code.blocks", {"hyl"}, 254, "Error: The deflate data of block 2 (at offset 1009) does not decode: " + badCode,
            failed},
        {"empty.blocks", {"hyl"}, 254, "Error: The block 2 (at offset 1009) holds 0 bytes behind its length word, too "
                                       "few for deflate data\n", failed},
        {"short.zlib", zlib, 254, "Error: The zlib block 2 (at offset 1015) holds 4 bytes behind its length word, too "
                                  "few for a zlib header, deflate data and the Adler-32\n", failed},
        {"behind.blocks", {"hyl"}, 254, behind("block", blockEnd), failed},
        {"open.blocks", {"hyl"}, 254, open("block", blockEnd), failed},
        {"behind.zlib", zlib, 254, behind("zlib block", adler), failed},
        {"open.zlib", zlib, 254, open("zlib block", adler), failed},
        {"behind.hz", {"hylgzipext"}, 254, behind("gzip member", hzEnd(18)), failed},
        {"open.hz", {"hylgzipext"}, 254, open("gzip member", hzEnd(9)), failed},
        {"adler.zlib", zlib, 254, "Error: Adler-32 of zlib block 2 does not match its data (the trailer holds 0x",
            failed},
        {"code.zlib", zlib, 254, block2 + badCode, failed},
        {"distance.zlib", zlib, 254, block2 + farDistance, failed},
        {"stored.zlib", zlib, 254, block2 + badStored, failed},
        {"plain.zlib", zlib, 255, "Error: hylzlib reads zlib streams, each behind a u32 length word: where a block "
                                  "should begin stands a zlib header (0x78 0x9C), as at the start of a plain zlib "
                                  "stream, which has no length words\n", "Broken Deflate 4B data\ncalcDecompSize "
                                  "failed, ret=-1\n" + noSize},
        {"block.lz4", lz4, 254, "Error: The block checksum of LZ4 block 2 of frame 1 does not match its data\n", failed},
        {"content.lz4", lz4, 254, "Error: The content checksum of LZ4 frame 2 does not match its data\n", failed},
        {"undecodable.lz4", lz4, 254, "Error: LZ4 block 1 of frame 1 does not decode\n", failed},
        {"cut.lz4", lz4, 255, "Error: LZ4 block 2 of frame 1 (at offset ", unsizedLz4},
        {"header.lz4", lz4, 255, "Error: The header checksum of LZ4 frame 1 (at offset 0) does not match its header\n",
            unsizedLz4},
        {"empty.lz4", lz4, 255, noData, noSize},
        {"empty-checked.lz4", lz4, 255, noData, noSize},
    };
}

// Each stream in Folder through Duskpress on each provider that reads it, in one call and, once
// more, in calls of 64 KiB blocks (-k 64, which runs a thread; ogzip's for hyl's blocks in
// software), with -SW when Software: Run(arguments) gives the exit code and the output.
template <typename RunDuskpress>
void ExpectBrokenStreamsRefused(const std::string& Folder, bool Software, RunDuskpress Run)
{
    // The temporary stream is closed at the end of this statement, so the script is completely on
    // disk before bash reads it.
    std::ofstream(Folder + "/streams.sh") << BrokenStreamsCommand();
    // Without the streams no run below means anything, so a failed script ends this function at
    // once; ASSERT_EQ returns from it, which needs the function to return void. The path stands in
    // single quotes for the shell, so Folder may hold spaces but no single quote.
    ASSERT_EQ(std::system(("cd '" + Folder + "' && bash streams.sh").c_str()), 0);
    // One output path serves all runs. Nothing here removes it, so a file left by one run would
    // also fail the check of those after it.
    std::string output = Folder + "/o";
    for (const BrokenStream& c : BrokenStreams()) {
        // Copied into a std::string so that the comparisons with "hyl" and "hylgzip" below compare
        // text and not pointers.
        for (std::string provider : c.providers) {
            for (bool blocks : {false, true}) {
                // Calls in blocks only where a call fails: the walk that refuses the others is the same.
                if (blocks && c.exitCode != 254) {
                    continue;
                }
                // With Software, code.blocks runs first as "-p hyl -SW" and then as "-p ogzip -SW
                // -k 64". The name must stay at index 1, where the trace below reads it.
                std::vector<std::string> options = {"-p", Software && blocks && provider == "hyl" ? "ogzip" : provider};
                if (Software) {
                    options.push_back("-SW");
                }
                if (blocks) {
                    options.insert(options.end(), {"-k", "64"});
                }
                SCOPED_TRACE(std::string(c.stream) + " " + options[1] + (blocks ? " -k 64" : ""));
                // A threaded pass ends with its failed call's line; hylgzip runs it single. The
                // last line end of the output is left out, as a client may take it.
                bool threaded = blocks && provider != "hylgzip";
                // Threaded passes replace the row's last line, so crc.hz expects the decompression
                // line with -k 64, while crc.gz on hylgzip keeps its own. The test uses the row's
                // provider, so hyl run as ogzip counts as threaded too.
                std::string kept = threaded && c.exitCode == 254 ? "error during decompression, ret = -2\n" : c.kept;
                kept.pop_back();
                options.insert(options.end(), {"-d", "-i", Folder + "/" + c.stream, "-o", output});
                // Run has to give the exit code first and the output second, with the error text
                // in it, as the checks below search that string.
                std::pair<int, std::string> run = Run(options);
                EXPECT_EQ(run.first, c.exitCode) << run.second;
                size_t reason = run.second.find(c.reason);
                EXPECT_NE(reason, std::string::npos) << run.second;
                // Starting at the reason's position enforces the order but lets other text stand
                // between the two. If the reason was not found, the position is npos and this
                // check fails as well.
                EXPECT_NE(run.second.find(kept, reason), std::string::npos) << run.second;
                // The device's bare word says nothing the reason does not.
                EXPECT_EQ(run.second.find("failed the request"), std::string::npos) << run.second;
                // A refused stream must leave no output file, even where its first unit of 1,000
                // bytes is intact and only the second is broken.
                EXPECT_FALSE(std::filesystem::exists(output));
            }
        }
    }
}
