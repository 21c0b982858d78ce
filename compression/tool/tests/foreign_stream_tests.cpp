// Streams that other encoders wrote, decompressed by every Duskpress provider that reads their
// framing, on the simulated accelerator and in software, each output compared with what the
// standard tool makes of the stream; a stream a provider refuses is refused with its reason.
#include "host_fixture.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The inputs: text, code, noise, a program's first bytes and sizes around the 64 KiB chunk, in the folder "in";
// "big" (300,000 bytes) and "huge" (1,200,000) for LZ4's larger blocks, and an empty file.
const char* const writeInputs = R"sh(set -e
mkdir in
in=$PWD/in
cp /usr/share/common-licenses/GPL-3 in/text
head -c 30000 ')sh" CODE_PATH R"sh(' > in/code
head -c 20000 /usr/bin/env > in/elf
/usr/bin/python3 -c "
import random
r = random.Random(71)
open('in/random', 'wb').write(r.randbytes(20000))
words = [b'frame', b'block', b'chunk', b'member', b'stream', b'window', b'accelerator', b'deflate\n']
text = b' '.join(r.choice(words) for _ in range(250000))
open('in/big', 'wb').write(text[:300000])
open('in/huge', 'wb').write(text[:1200000])"
for n in 65535 65536 65537; do cat in/text in/text | head -c $n > in/t$n; done
head -c 1 in/text > in/one
: > in/empty
small="text code random elf t65535 t65536 one"
all="$small t65537 big"
# Level sweeps, and the slow encoders of zopfli's kind.
sweep="text code elf one"
slow="text code random elf one"
# lz4 -B4 fails on 65,535 bytes (Error 41, ERROR_dstMaxSize_tooSmall).
frames="text code random elf t65536 t65537 one big"
# The paths of inputs.
paths() { for f in "$@"; do echo "$in/$f"; done; }
# Each input through a command, % standing for its path, into one stream.
each() { local out=$1 cmd=$2 f; shift 2; : > "$out"
  for f in "$@"; do eval "${cmd//%/$in/$f}" >> "$out" || return; done; }
# The same at each of a list of levels, @ standing for the level.
levels() { local out=$1 cmd=$2 list=$3 l; shift 3; : > "$out.l"
  for l in $list; do each "$out.1" "${cmd//@/$l}" "$@" && cat "$out.1" >> "$out.l" || return; done
  mv "$out.l" "$out"; rm "$out.1"; }
# Blocks of a u32 length, each holding an input through a command.
framed() { local out=$1 cmd=$2 f; shift 2
  for f in "$@"; do eval "${cmd//%/$in/$f}" > "$out.$f" || return; done
  blocks frame "$out" $(for f in "$@"; do echo "$out.$f"; done); }
blocks() { /usr/bin/python3 ')sh" ZLIB_BLOCKS_PATH R"sh(' "$@"; }
)sh";

// The order of the values matters: each one indexes standardReads, so a new framing needs its
// command at the same position there.
enum Framing { Gzip, DeflateBlocks, ZlibBlocks, Lz4 };

// What the standard tool writes of the stream "%" into "%.std".
const char* const standardReads[] = {
    "gzip -dc % > %.std",
    "blocks read %.std -15 %",
    "blocks read %.std 15 %",
    "lz4 -dc % > %.std",
};

// One way of decompressing with Duskpress. The test pairs each reader with the streams of its
// framing; hardware and bare set what its run must report and in which of the two phases it runs.
struct Reader {
    Framing framing;
    // Also the key under which a stream's outcomes are looked up. A name changed here but not
    // there falls back to the outcome under "", or to a plain read.
    const char* name;
    std::vector<std::string> options;
    bool hardware;  // the run says it was done only in hardware; else in software
    bool bare;      // on a machine without the software deflate library
    // Without this, hylgzipext would be run on the other gzip streams too and be expected to read
    // them, although it is listed with a refusal.
    bool named;     // run only for the streams that name it
};

// hylgzip stands here twice with the same options: with the software deflate library installed its
// run must report software, without it hardware. The bare flag keeps the two apart.
const Reader readers[] = {
    {Gzip, "hylgzip", {"-p", "hylgzip"}, false, false, false},
    {Gzip, "hylgzip -SW", {"-p", "hylgzip", "-SW"}, false, false, false},
    {Gzip, "hylgzip in hardware", {"-p", "hylgzip"}, true, true, false},
    {Gzip, "hylgzipext", {"-p", "hylgzipext"}, false, false, true},
    {DeflateBlocks, "hyl", {"-p", "hyl"}, true, false, false},
    {DeflateBlocks, "hyl -SW", {"-p", "hyl", "-SW"}, false, false, false},
    {DeflateBlocks, "ogzip", {"-p", "ogzip"}, false, false, false},
    {ZlibBlocks, "hylzlib", {"-p", "hylzlib"}, true, false, false},
    {ZlibBlocks, "hylzlib -SW", {"-p", "hylzlib", "-SW"}, false, false, false},
    {Lz4, "hyllz4", {"-p", "hyllz4"}, true, false, false},
    {Lz4, "hyllz4 -SW", {"-p", "hyllz4", "-SW"}, false, false, false},
};

// What a reader does with a stream: reads it as the standard tool does on its own path, reads it
// with software taking over from the hardware, or refuses it with a line that begins with the
// reason.
const char* const reads = "";
// Compared by its text, as is the empty string of reads. Any other outcome is taken as the
// beginning of a refusal line, so no refusal may be given as just this word.
const char* const inSoftware = "software";

// Ends with a newline, so the whole line must match. Refusals listed without one are prefixes, and
// whatever follows on their line (a checksum, an offset) is left open.
const char* const noData = "Error: The stream holds no data: it decompresses to 0 bytes, and Duskpress writes no empty "
                           "output, as it reads no empty input\n";

// What hyllz4 says of a frame of blocks over 64 KB, in hardware and in software.
const std::map<std::string, std::string> blocksOver64KB = {
    {"hyllz4", "Error: The LZ4 frame's blocks hold up to 256 KB, the provider reads blocks of at most 64 KB, the chunk "
               "size (-c, at most 512)"},
    {"hyllz4 -SW", "Error: The LZ4 frame's blocks hold up to 256 KB, the provider reads blocks of at most 64 KB, the "
                   "chunk size (-c, at most 512)"}};

// A compressed file made by a shell command, and what the readers of its framing must do with it.
// The position in the table gives the stream its folder: the first is written as s0/s.
struct Stream {
    const char* name;
    Framing framing;
    // Runs in a folder of its own, so the helper files g, h, i and j of different streams do not
    // collide. Steps are joined by && so that the failure of one gets the stream listed as unread.
    const char* write; // writes the stream "s"
    // Added to the command of every reader of this stream, after the reader's own options.
    std::vector<std::string> options;
    // By reader, the others' under "", and those not named read it.
    std::map<std::string, std::string> outcomes;
    // Turns the check of the standard tool round: its command gets a "! " in front and must fail.
    // Such a stream needs an outcome for each of its readers, since there is no sound .std file to
    // compare with.
    bool damaged = false; // the standard tool refuses it too
};

// The flipped bytes follow from the formats. ISIZE is the last four bytes of a gzip member, low
// byte first, so changing the last byte of 30000 (0x00007530) gives 0x01007530, the 16807216
// expected. The CRC-32 before it begins at -8. For the preset dictionary, the offset skips four
// length bytes and the first header byte, and 0x9C with bit 0x20 flipped is 0xBC. In an LZ4 frame
// with a content checksum, four checksum bytes and a four-byte end mark follow the last block, so
// -9 is the last byte of its block checksum.
const Stream streams[] = {
    {"gzip -1 to -9, and with file names and times", Gzip,
        "levels s 'gzip -n -@ -c < %' '1 2 3 4 5 6 7 8 9' $sweep && each g 'gzip -c %' $small && cat g >> s", {}, {}},
    {"pigz, -i, --rsyncable, -b 32 -i, and with file names", Gzip,
        "each s 'pigz -c < %' $all && each g 'pigz -i -c < %' $all && each h 'pigz --rsyncable -c < %' $all && "
        "each i 'pigz -b 32 -i -c < %' $all && each j 'pigz -c %' $small && cat g h i j >> s", {},
        {{"hylgzipext", "Error: No gzip member with the HZ extra field at offset 0: hylgzipext reads the members it "
                        "writes, a gzip file decompresses with hylgzip"}}},
    {"pigz -11 and zopfli", Gzip,
        "each s 'pigz -11 -I 1 -c < %' $slow t65537 && each g 'zopfli --i1 -c %' $slow t65537 && cat g >> s", {}, {}},
    {"libdeflate-gzip -1 to -12", Gzip,
        "levels s 'libdeflate-gzip -@ -c < %' '1 2 3 4 5 6 7 8 9 10 11 12' $sweep", {}, {}},
    {"gzip, an empty first member", Gzip, "each s 'gzip -n -c < %' empty text", {}, {}},
    {"gzip, empty last members", Gzip, "each s 'gzip -n -c < %' code empty empty", {}, {}},

    {"zopfli --deflate, and the deflate data of libdeflate-gzip -1, -6, -9, -12 and pigz -b 32 -i", DeflateBlocks,
        "framed s 'zopfli --i1 --deflate -c %' $slow && levels g 'libdeflate-gzip -@ -c < %' '1 6 9 12' $sweep && "
        "each h 'pigz -b 32 -i -c < %' $small && cat h >> g && blocks members i g && cat i >> s", {}, {}},
    {"zlib, windows of 9 to 15 bits and a flush halfway", DeflateBlocks,
        "blocks write s -9:6:default:8:none,-10:1:default:8:none,-11:9:default:8:none,-12:6:filtered:8:none,"
        "-13:6:rle:8:none,-14:6:fixed:1:none,-15:9:huffman:9:none,-15:6:default:8:sync,-15:6:default:8:full,"
        "-15:6:default:8:partial,-15:6:default:8:block $(paths $small)", {}, {}},

    {"zlib -0 to -9, each strategy and memory levels 1 to 9", ZlibBlocks,
        "blocks write s 15:0:default:8:none,15:1:default:8:none,15:2:default:8:none,15:3:default:8:none,"
        "15:4:default:8:none,15:5:default:8:none,15:6:default:8:none,15:7:default:8:none,15:8:default:8:none,"
        "15:9:default:8:none,15:6:filtered:8:none,15:6:huffman:8:none,15:6:rle:8:none,15:6:fixed:8:none,"
        "15:6:default:1:none,15:6:default:2:none,15:6:default:3:none,15:6:default:4:none,15:6:default:5:none,"
        "15:6:default:6:none,15:6:default:7:none,15:6:default:9:none $(paths $small)", {}, {}},
    {"zlib, windows of 9 to 15 bits and a flush halfway", ZlibBlocks,
        "blocks write s 9:6:default:8:none,10:6:default:8:none,11:6:default:8:none,12:6:default:8:none,"
        "13:6:default:8:none,14:6:default:8:none,9:9:rle:1:full,15:6:default:8:sync,15:6:default:8:full,"
        "15:6:default:8:partial,15:6:default:8:block,15:1:huffman:1:sync,15:9:fixed:9:block $(paths $small)", {}, {}},
    {"pigz -z and zopfli --zlib", ZlibBlocks,
        "framed g 'pigz -z -c < %' $small && framed h 'zopfli --i1 --zlib -c %' $slow && cat g h > s", {}, {}},

    {"lz4 -B4, with --content-size, --no-frame-crc and -BX", Lz4,
        "each s 'lz4 -q -B4 -c < %' $frames && each g 'lz4 -q -B4 --content-size -c < %' $frames && "
        "each h 'lz4 -q -B4 --no-frame-crc -c < %' $frames && each i 'lz4 -q -B4 -BX -c < %' $frames && "
        "cat g h i >> s", {}, {}},
    // Chunks of more than 64 KB are LZ4's in software.
    {"lz4 -B5 and -B6", Lz4, "each s 'lz4 -q -B5 -c < %' big $small && each g 'lz4 -q -B6 -c < %' big && cat g >> s",
        {"-c", "512"}, {{"hyllz4", inSoftware}}},
    {"lz4 -B5 at 64 KB chunks", Lz4, "each s 'lz4 -q -B5 -c < %' big", {}, blocksOver64KB},
    // Blocks that fill the destination as it is sized for 64 KB chunks, with one left over.
    {"lz4 -B5 at 64 KB chunks, four blocks", Lz4, "each s 'head -c 1000000 % | lz4 -q -B5 -c' huge", {},
        blocksOver64KB},
    {"lz4 -B7", Lz4, "each s 'lz4 -q -B7 -c < %' huge", {"-c", "512"},
        {{"hyllz4", "Error: The LZ4 frame's blocks hold up to 4096 KB, the provider reads blocks of at most 512 KB, "
                    "the chunk size (-c, at most 512)"},
            {"hyllz4 -SW", "Error: The LZ4 frame's blocks hold up to 4096 KB, the provider reads blocks of at most 512 "
                           "KB, the chunk size (-c, at most 512)"}}},
    {"lz4 -BD, linked blocks", Lz4, "each s 'lz4 -q -B4 -BD -c < %' big t65537", {}, {{"hyllz4", inSoftware}}},
    {"lz4 -1, -9, -12 and --fast=4", Lz4,
        "each s 'lz4 -q -1 -c < %' $small && each g 'lz4 -q -9 -c < %' $small && each h 'lz4 -q -12 -c < %' $small "
        "&& each i 'lz4 -q --fast=4 -c < %' $small && cat g h i >> s", {}, {}},
    {"lz4, an empty frame between frames", Lz4, "each s 'lz4 -q -B4 -c < %' one empty big", {}, {}},
    {"lz4 -l, legacy frames", Lz4, "each s 'lz4 -q -l -c < %' big", {},
        {{"hyllz4", "Error: LZ4 legacy frames (magic 0x184C2102, lz4 -l) are not read: hyllz4 reads LZ4 frames (magic "
                    "0x184D2204)"},
            {"hyllz4 -SW", "Error: LZ4 legacy frames (magic 0x184C2102, lz4 -l) are not read: hyllz4 reads LZ4 frames "
                           "(magic 0x184D2204)"}}},

    // What holds no data, and what the standard tools refuse.
    {"gzip, pigz, libdeflate-gzip and zopfli of an empty file", Gzip,
        "each s 'gzip -n -c < %' empty && each g 'pigz -c < %' empty && each h 'libdeflate-gzip -c < %' empty && "
        "each i 'zopfli -c %' empty && cat g h i >> s", {}, {{"", noData}}},
    {"lz4 of an empty file, twice", Lz4, "each s 'lz4 -q -c < %' empty && each g 'lz4 -q -BX --content-size -c < %' "
        "empty && cat g >> s", {}, {{"", noData}}},
    {"pigz, the CRC-32 of member 2 changed", Gzip, "each s 'pigz -c < %' text code && blocks flip s -8", {},
        {{"", "Error: CRC-32 of gzip member 2 does not match its data (the trailer holds 0x"}}, true},
    {"gzip, a reserved flag of member 2 set", Gzip,
        "each s 'pigz -c < %' text && each g 'gzip -n -c < %' code && cat g >> s && "
        "blocks flip s $(($(stat -c %s s) - $(stat -c %s g) + 3)) 0x80", {},
        {{"", "Error: gzip member 2 (at offset "}}, true},
    {"gzip, the ISIZE of member 1 changed", Gzip, "each s 'gzip -n -c < %' code && blocks flip s -1", {},
        {{"", "Error: ISIZE of gzip member 1 does not match its data (the trailer holds 16807216, the data is 30000 "}},
        true},
    {"gzip given as deflate blocks", DeflateBlocks, "each s 'gzip -n -c < %' text", {},
        {{"ogzip", "Error: ogzip reads deflate streams, each behind a u32 length word: where a block should begin "
                   "stands a gzip member, which hylgzip reads\n"},
            {"", "Error: hyl reads deflate streams, each behind a u32 length word: where a block should begin stands "
                 "a gzip member, which hylgzip reads\n"}},
        true},
    {"zlib, the Adler-32 of block 2 changed", ZlibBlocks,
        "blocks write s 15:6:default:8:none $(paths text code) && blocks flip s -1", {},
        {{"", "Error: Adler-32 of zlib block 2 does not match its data (the trailer holds 0x"}}, true},
    {"zlib, block 2 asks for a preset dictionary", ZlibBlocks,
        "blocks write s 15:6:default:8:none $(paths text code) && blocks flip s $(($(stat -c %s s) - "
        "$(blocks write g 15:6:default:8:none $in/code && stat -c %s g) + 5)) 0x20", {},
        {{"", "Error: The zlib header 0x78 0xBC of a block is refused: "}}, true},
    {"pigz -z, a plain zlib stream", ZlibBlocks, "each s 'pigz -z -c < %' text", {},
        {{"", "Error: hylzlib reads zlib streams, each behind a u32 length word: where a block should begin stands a "
              "zlib header (0x78 0x5E), as at the start of a plain zlib stream, which has no length words\n"}},
        true},
    {"lz4 -BX, a block checksum changed", Lz4, "each s 'lz4 -q -B4 -BX -c < %' text && blocks flip s -9", {},
        {{"", "Error: The block checksum of LZ4 block 1 of frame 1 does not match its data\n"}}, true},
    {"lz4, the content checksum of frame 2 changed", Lz4, "each s 'lz4 -q -c < %' code text && blocks flip s -1", {},
        {{"", "Error: The content checksum of LZ4 frame 2 does not match its data\n"}}, true},
};

// Adds to the kernel host fixture a shell that works in the machine's folder, where the inputs,
// streams and outputs all lie.
class ForeignStreams : public KernelHostTest {
protected:
    std::string File(const std::string& Name) const { return Root + "/" + Name; }
    // Runs Script after writeInputs, so its functions and input lists are at hand. Meant for one
    // call per Root: the inputs begin with "mkdir in" under set -e, which stops a second run.
    // Returns the status from system(), 0 when the script ended well.
    int Bash(const std::string& Script)
    {
        // The stream is a temporary, destroyed at the end of this statement, so the script is
        // flushed and closed before bash opens it.
        std::ofstream(File("script")) << writeInputs << Script << "\n";
        // Relative names in the script (in, unread, s0) land in Root through this cd. The single
        // quotes mean that Root itself may hold none.
        return std::system(("cd '" + Root + "' && bash script").c_str());
    }
    // Puts Name in place of every %: "gzip -dc % > %.std" with "s" becomes "gzip -dc s > s.std".
    static std::string Replace(std::string Text, const std::string& Name)
    {
        // Each search starts again at the beginning of the text, so Name must not contain a %
        // itself, or the loop would not end.
        for (size_t at; (at = Text.find('%')) != std::string::npos;) {
            Text.replace(at, 1, Name);
        }
        return Text;
    }
};

// One run of Duskpress: a stream read by one reader. The pointers lead into the constant tables,
// which outlive the jobs.
struct Job {
    const Stream* stream;
    const Reader* reader;
    std::string name; // of the stream's file
    // Different for each job, because several readers of the same stream may run at once.
    std::string out;
    // Written by the one worker that drew the job, and read only after the workers have been
    // joined.
    ClientResult result;
};

// Runs Duskpress on each job, a few at a time.
void runAll(std::vector<Job*>& Jobs, const std::function<ClientResult(Job*)>& Run)
{
    // Shared by the workers: the increment is atomic, so each index is handed out once and no job
    // runs twice.
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 3; w++) {
        workers.emplace_back([&] {
            // A worker stops at its first index past the end. With 5 jobs, 0 to 4 are run and the
            // three workers end on 5, 6 and 7.
            for (size_t at; (at = next++) < Jobs.size();) {
                // Needs no lock, as each worker writes to a different job. Run itself is called
                // from several threads at once and must bear that.
                Jobs[at]->result = Run(Jobs[at]);
            }
        });
    }
    // The workers hold references to next and to the parameters, so they must end before this
    // function returns. It also lets the caller change the machine between two calls.
    for (std::thread& worker : workers) {
        worker.join();
    }
}

// Writes all streams in one shell script, has the standard tools read them, then runs every
// fitting reader in two phases and judges the results only at the end, on the test's own thread.
TEST_F(ForeignStreams, EveryProviderReadsWhatTheStandardToolsReadOrSaysWhyNot)
{
    InstallDriver("HylAccel", HYLACCEL_IMAGE_PATH, SERVICE_SYSTEM_START);
    InstallDriver("cfHyl", CFHYL_IMAGE_PATH, SERVICE_AUTO_START);
    StartHost();
    RunClientUntil({"status"}, "  entry 70: 8 calls");

    // Every stream, and what the standard tool reads of it.
    std::string script = "set +e\n";
    // Each stream becomes a background job of the script, so they are written side by side. The
    // functions of writeInputs are known in the subshells too.
    for (size_t s = 0; s < std::size(streams); s++) {
        std::string name = "s" + std::to_string(s);
        // For stream 0 this gives "(mkdir s0 && cd s0 && ... && gzip -dc s > s.std 2>/dev/null) ||
        // echo '...' >> unread &". The echo stands outside the parentheses, so unread lies in Root
        // and not in the stream's folder. The stream's name is put in single quotes and must
        // contain none.
        script += "(mkdir " + name + " && cd " + name + " && " + streams[s].write + " && "
            + (streams[s].damaged ? "! " : "") + Replace(standardReads[streams[s].framing], "s") + " 2>/dev/null) || "
            "echo '" + streams[s].name + "' >> unread &\n";
    }
    // Without it the script could end while streams are still being written. A wait without
    // arguments returns 0, so the status checked next speaks for the inputs, and a stream that
    // failed shows only in unread.
    script += "wait\n";
    ASSERT_EQ(Bash(script), 0);
    // When no stream failed, the file does not exist; reading from the unopened stream then gives
    // the empty string expected below.
    std::ifstream unread(File("unread"));
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(unread)), {}), "")
        << "streams not written, or not read by the standard tool as they should";

    // Filled completely before the phases take pointers to its elements, since a push_back may
    // move them.
    std::vector<Job> jobs;
    for (size_t s = 0; s < std::size(streams); s++) {
        for (const Reader& reader : readers) {
            // A stream that names hylgzipext gets four gzip readers, the other gzip streams three.
            if (reader.framing == streams[s].framing && (!reader.named || streams[s].outcomes.count(reader.name))) {
                // Must build the same folder name as the script did above.
                std::string name = File("s" + std::to_string(s) + "/s");
                // The number of jobs so far makes the output unique: stream 0 gets s.0 to s.2 in
                // its folder, stream 1 gets s.3 to s.6. None of these can meet s.std.
                jobs.push_back({&streams[s], &reader, name, name + "." + std::to_string(jobs.size()), {}});
            }
        }
    }
    // Called by the workers concurrently; it only reads the job and builds a command of its own.
    auto run = [&](Job* job) {
        std::vector<std::string> command = {DUSKPRESS_PATH, "-d", "-x", "1"};
        command.insert(command.end(), job->reader->options.begin(), job->reader->options.end());
        command.insert(command.end(), job->stream->options.begin(), job->stream->options.end());
        command.insert(command.end(), {"-i", job->name, "-o", job->out});
        return RunProgram(command);
    };
    // The gzip path of CfHyl runs where no software deflate library takes gzip over.
    for (bool bare : {true, false}) {
        // The library stays once installed, hence the bare phase comes first. No run is under way
        // at this point, as runAll has joined its workers.
        if (!bare) {
            InstallUserImage(ULXL_IMAGE_FOLDER "/ulx-l.dll");
        }
        std::vector<Job*> phase;
        for (Job& job : jobs) {
            if (job.reader->bare == bare) {
                phase.push_back(&job);
            }
        }
        runAll(phase, run);
    }

    for (const Job& job : jobs) {
        // Adds the stream, the reader and the run's whole output to any failure reported in this
        // round of the loop.
        SCOPED_TRACE(std::string(job.stream->name) + " by " + job.reader->name + ": " + job.result.Output);
        const std::map<std::string, std::string>& outcomes = job.stream->outcomes;
        // The reader's own entry comes first, then the one under "", then a plain read. For gzip
        // given as deflate blocks, ogzip finds its own text while hyl and hyl -SW share the other.
        auto outcome = outcomes.find(job.reader->name);
        if (outcome == outcomes.end()) {
            outcome = outcomes.find("");
        }
        std::string expected = outcome == outcomes.end() ? reads : outcome->second;
        // Stands before the branch for refusals, so it holds for refused streams as well.
        EXPECT_EQ(job.result.Output.find("was removed during the run"), std::string::npos);
        // Both comparisons are of text, not of pointers, because expected is a std::string.
        if (expected != reads && expected != inSoftware) {
            EXPECT_NE(job.result.ExitCode, 0);
            // The newline in front demands that the reason begin a line, so the same words in the
            // middle of another message do not count.
            EXPECT_NE(job.result.Output.find("\n" + expected), std::string::npos);
            // A refusal must leave no output file behind, not even one with the data decoded
            // before the fault was met.
            EXPECT_FALSE(fs::exists(job.out));
            continue;
        }
        EXPECT_EQ(job.result.ExitCode, 0);
        // The stream can overrule the reader: hyllz4 normally has to report hardware, but for
        // linked blocks it must report the software fallback.
        bool hardware = job.reader->hardware && expected != inSoftware;
        EXPECT_NE(job.result.Output.find(hardware ? "This operation was completed only using hardware\n"
                                                  : "This operation was completed partially or wholly using software "
                                                    "fallback\n"), std::string::npos);
        // cmp fails when either file is missing, so this also shows that the output was written.
        EXPECT_EQ(std::system(("cmp -s '" + job.name + ".std' '" + job.out + "'").c_str()), 0);
    }
    // Stopped only after all runs, and its exit status is part of the test; the host's log is
    // printed if it is not 0.
    ASSERT_EQ(StopHost(), 0) << HostLog();
}

}
