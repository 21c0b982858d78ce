// The providers in client processes: the software check against installed ulx-l.dll images,
// and the hardware providers against CfHyl.sys and the simulated accelerator in a real host.
#include "broken_streams.h"
#include "stream_mutants.h"
#include "host_fixture.h"
#include "readme_command.h"

#include <winreg.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

class DuskpressProviders : public KernelHostTest {
protected:
    std::string File(const char* Name) const { return Root + "/" + Name; }
    ClientResult Client(const std::vector<std::string>& Arguments)
    {
        std::vector<std::string> command = {PROVIDER_CLIENT_PATH};
        command.insert(command.end(), Arguments.begin(), Arguments.end());
        return RunProgram(command);
    }
    int Shell(const std::string& Command) { return std::system(Command.c_str()); }
    ClientResult Duskpress(const std::vector<std::string>& Arguments)
    {
        std::vector<std::string> command = {DUSKPRESS_PATH};
        command.insert(command.end(), Arguments.begin(), Arguments.end());
        return RunProgram(command);
    }
    void StartAccelerator()
    {
        InstallDriver("HylAccel", HYLACCEL_IMAGE_PATH, SERVICE_SYSTEM_START);
        InstallDriver("cfHyl", CFHYL_IMAGE_PATH, SERVICE_AUTO_START); // after the accelerator, as on a machine
        InstallUserImage(ULXL_IMAGE_FOLDER "/ulx-l.dll");
        StartHost();
        RunClientUntil({"status"}, "  entry 70: 8 calls");
    }
    // Lines of text that the accelerator compresses, Length bytes of them.
    void WriteText(const std::string& Path, size_t Length)
    {
        std::string text;
        for (int i = 0; text.size() < Length; i++) {
            text += "line " + std::to_string(i) + " of the text Duskpress compresses through the accelerator\n";
        }
        std::ofstream(Path, std::ios::binary).write(text.data(), (std::streamsize)Length);
    }
    // The control requests CfHyl's device has had, as the kernel host counts them.
    unsigned long ControlRequests()
    {
        std::string status = RunProgram({HYLCTL_PATH, "status"}).Output;
        size_t at = status.find("  device \\Device\\CfHyl (");
        return at == std::string::npos ? ~0UL : std::strtoul(status.c_str() + at + 24, nullptr, 10);
    }
    static constexpr const char* ClientText = "(b'compressible text of the client '*7000)[:200000]";
    // Blocks of a u32 length, Skip bytes ("CK" of MS-ZIP) and a zlib (15) or raw deflate (-15)
    // stream that zlib reads back as the client's text, or as the file named after the stream.
    static std::string Blocks(int WindowBits, const std::string& Expected = ClientText, int Skip = 0)
    {
        return "python3 -c \"import sys,zlib,struct\n"
               "d=open(sys.argv[1],'rb').read(); o=b''; i=0\n"
               "while i<len(d):\n"
               " n=struct.unpack('<I',d[i:i+4])[0]; o+=zlib.decompress(d[i+4+" + std::to_string(Skip) + ":i+4+n],"
               + std::to_string(WindowBits) + "); i+=4+n\n"
               "sys.exit(o!=" + Expected + ")\" '%'";
    }
    // A standard tool that writes the client's text from the stream.
    static std::string Reads(const std::string& Tool)
    {
        return Tool + " < '%' | python3 -c \"import sys; sys.exit(sys.stdin.buffer.read()!=" + std::string(ClientText)
            + ")\"";
    }
    // Raw deflate streams back to back that zlib reads back as the client's text.
    static std::string Streams()
    {
        return "python3 -c \"import sys,zlib\n"
               "d=open(sys.argv[1],'rb').read(); o=b''\n"
               "while d:\n"
               " z=zlib.decompressobj(-15); o+=z.decompress(d); assert z.eof; d=z.unused_data\n"
               "sys.exit(o!=" + std::string(ClientText) + ")\" '%'";
    }
};

TEST_F(DuskpressProviders, OnlyASignedImageOfVersion226WithEveryEntryIsUsed)
{
    struct Case {
        const char* name;
        const char* folder;
        bool signedImage;
        const char* expected;
    } cases[] = {
        {"signed", ULXL_IMAGE_FOLDER, true, "open 0 check 0"},
        {"unlisted", ULXL_IMAGE_FOLDER, false, "open -2 check -105"},
        {"version 2.25", ULXL_OLD_IMAGE_FOLDER, true, "open -2 check -105"},
        {"an entry missing", ULXL_PARTIAL_IMAGE_FOLDER, true, "open -2 check -105"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(Root + "/signed.sha256");
        fs::remove(Root + "/system32/ulx-l.dll");
        fs::remove(Root + "/system32/ulx-l.dll.elf");
        InstallUserImage((std::string(c.folder) + "/ulx-l.dll").c_str(), c.signedImage);
        EXPECT_EQ(Client({"software"}).Output, c.expected);
    }
}

TEST_F(DuskpressProviders, ALocationWithoutTheImageTurnsSoftwareOff)
{
    InstallUserImage(ULXL_IMAGE_FOLDER "/ulx-l.dll");
    fs::create_directories(Root + "/empty");
    HKEY key = NULL;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Norvex\\HYL\\SWFallback", 0, NULL, 0, KEY_ALL_ACCESS,
                  NULL, &key, NULL), ERROR_SUCCESS);
    const WCHAR location[] = u"C:\\Windows\\empty";
    ASSERT_EQ(RegSetValueExW(key, u"Location", 0, REG_SZ, (const BYTE*)location, sizeof(location)), ERROR_SUCCESS);
    RegCloseKey(key);
    EXPECT_EQ(Client({"software"}).Output, "open -2 check -105");
}

TEST_F(DuskpressProviders, WithoutTheServiceNothingIsSent)
{
    EXPECT_EQ(Client({"hyl", "1", "4096", File("none"), "info"}).Output,
        "init 11 open 11 compress -2 00002000 close 0 info -101 -1 -1");
}

TEST_F(DuskpressProviders, HardwareOutputPassesTheStandardTools)
{
    InstallDriver("HylAccel", HYLACCEL_IMAGE_PATH, SERVICE_SYSTEM_START);
    InstallDriver("cfHyl", CFHYL_IMAGE_PATH, SERVICE_SYSTEM_START);
    StartHost();
    RunClientUntil({"status"}, "  entry 70: 8 calls");
    struct Case {
        const char* provider;
        const char* format;
        std::string check;
        const char* length = "200000";
    } cases[] = {
        {"hyl", "1", "gzip -t '%' && " + Reads("gzip -dc")},
        {"hyl", "2", "gzip -t '%' && " + Reads("gzip -dc")},
        {"hyl", "0", Blocks(-15)},
        {"hyl", "3", Streams()},
        {"hylms", "0", Blocks(-15, "(b'compressible text of the client '*7000)[:196608]", 2), "196608"},
        {"hylzlib", "0", Blocks(15)},
        {"hyllz4", "0", "lz4 -q -t '%' && " + Reads("lz4 -dc")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.provider) + " " + c.format);
        std::string file = File("hw.out");
        ClientResult result = Client({c.provider, c.format, c.length, file});
        EXPECT_EQ(result.Output.substr(0, 26), "init 0 open 0 compress 0 0") << result.Output << HostLog();
        EXPECT_NE(result.Output.find(" close 0"), std::string::npos) << result.Output;
        std::string check = c.check;
        for (size_t at; (at = check.find('%')) != std::string::npos;) {
            check.replace(at, 1, file);
        }
        EXPECT_EQ(Shell(check), 0) << check;
    }

    // MS-ZIP takes whole blocks of 32 KB only: a compression of any other length sends nothing.
    unsigned long before = ControlRequests();
    EXPECT_EQ(Client({"hylms", "0", "40000", File("none")}).Output.substr(0, 34), "init 0 open 0 compress -2 0000AC40");
    EXPECT_EQ(ControlRequests(), before + 2) << "set-up and teardown only";
    // A dataFormat without a framing opens nothing.
    EXPECT_EQ(Client({"hyl", "4", "4096", File("none")}).Output, "init 0 open -1");
    EXPECT_EQ(ControlRequests(), before + 2);

    // Without an accelerator instance the set-up is refused: no hardware session, so its close
    // sends no teardown.
    EXPECT_EQ(RunClient({"remove", "0"}).ExitCode, 0) << HostLog();
    before = ControlRequests();
    EXPECT_EQ(Client({"hyl", "1", "4096", File("none")}).Output, "init 0 open 13 compress -2 00000000 close 0");
    EXPECT_EQ(ControlRequests(), before + 2) << "the set-up and the compression the service refuses, no teardown";
    ASSERT_EQ(StopHost(), 0) << HostLog();
}

TEST_F(DuskpressProviders, ThreadsOfOneClientShareAHandle)
{
    InstallDriver("HylAccel", HYLACCEL_IMAGE_PATH, SERVICE_SYSTEM_START);
    InstallDriver("cfHyl", CFHYL_IMAGE_PATH, SERVICE_SYSTEM_START);
    StartHost();
    RunClientUntil({"status"}, "  entry 70: 8 calls");
    for (const char* provider : {"hylzlib", "hyllz4"}) {
        SCOPED_TRACE(provider);
        EXPECT_EQ(Client({"threads", provider, "0", "8", "100000"}).Output,
            "init 0 open 0 threads 8 close 0") << HostLog();
    }
    ASSERT_EQ(StopHost(), 0) << HostLog();
}

TEST_F(DuskpressProviders, HardwareDecompressesWhatItAndTheStandardToolsWrite)
{
    InstallDriver("HylAccel", HYLACCEL_IMAGE_PATH, SERVICE_SYSTEM_START);
    InstallDriver("cfHyl", CFHYL_IMAGE_PATH, SERVICE_SYSTEM_START);
    StartHost();
    RunClientUntil({"status"}, "  entry 70: 8 calls");
    // A megabyte of text and noise, and the client's own text.
    ASSERT_EQ(Shell("python3 -c \"import random; r=random.Random(3); open('" + File("text") + "','wb').write(b''.join("
                    "bytes(r.choice(b'abcdefgh \\n') for _ in range(20000)) + r.randbytes(3000) for _ in range(50))"
                    "[:1000000]); open('" + File("client") + "','wb').write((b'compressible text of the client '*7000)"
                    "[:200000])\""), 0);
    const std::string rawDeflate = "python3 -c \"import sys,zlib; c=zlib.compressobj(6,zlib.DEFLATED,-15); "
                                   "sys.stdout.buffer.write(c.compress(open(sys.argv[1],'rb').read())+c.flush())\" ";
    struct Case {
        const char* provider;
        const char* format;
        std::string write; // writes the stream of the file "text" to the file "in"
        const char* expected;
    } cases[] = {
        {"hyl", "1", "gzip -1 -c text > in", "decompress 0 000F4240"},
        {"hyl", "1", "head -c 300000 text | gzip -1 -c > in; tail -c +300001 text | gzip -9 -c >> in",
            "decompress 0 000F4240"},
        {"hyl", "3", rawDeflate + "text > in", "decompress 0 000F4240"},
        {"hyllz4", "0", "lz4 -q -B4 -c text > in", "decompress 0 000F4240"},
        {"hyllz4", "0", "lz4 -q -B4 -BX --no-frame-crc -c text > in", "decompress 0 000F4240"},
        // Blocks larger than the session's buffers, each decompressed into what is left.
        {"hyllz4", "0", "lz4 -q -B5 -c text > in", "decompress 0 000F4240"},
        {"hyllz4", "0", "lz4 -q -B6 -BX -c text > in", "decompress 0 000F4240"},
        {"hyllz4", "0", "lz4 -q -B7 --content-size -c text > in", "decompress 0 000F4240"},
        // Linked blocks need each other's output.
        {"hyllz4", "0", "lz4 -q -B4 -BD -c text > in", "decompress -2 40000001"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.write);
        fs::remove(File("out"));
        ASSERT_EQ(Shell("cd '" + Root + "' && " + c.write), 0);
        std::string output = Client({"decompress", c.provider, c.format, File("in"), File("out")}).Output;
        EXPECT_NE(output.find(std::string("open 0 ") + c.expected + " close 0"), std::string::npos) << output;
        if (std::strstr(c.expected, " 0 ") != nullptr) {
            EXPECT_EQ(Shell("cmp -s '" + File("text") + "' '" + File("out") + "'"), 0);
        }
    }

    // Its own plain gzip and raw deflate back through it; gzip reads the former.
    for (const char* format : {"1", "3"}) {
        SCOPED_TRACE(format);
        fs::remove(File("out"));
        EXPECT_EQ(Client({"hyl", format, "200000", File("in")}).Output.substr(0, 26), "init 0 open 0 compress 0 0");
        EXPECT_EQ(Client({"decompress", "hyl", format, File("in"), File("out")}).Output,
            "init 0 open 0 decompress 0 00030D40 close 0");
        EXPECT_EQ(Shell("cmp -s '" + File("client") + "' '" + File("out") + "'"), 0);
        if (std::strcmp(format, "1") == 0) {
            EXPECT_EQ(Shell("gzip -dc < '" + File("in") + "' | cmp -s '" + File("client") + "' -"), 0);
        }
    }
    ASSERT_EQ(StopHost(), 0) << HostLog();
}

TEST_F(DuskpressProviders, AnEngineThatNeverCompletesTimesOut)
{
    InstallDriver("HylAccel", HYLACCEL_IMAGE_PATH, SERVICE_SYSTEM_START);
    InstallDriver("cfHyl", CFHYL_IMAGE_PATH, SERVICE_SYSTEM_START);
    setenv("HYL_TIME_SCALE", "100", 1); // the service's 5-second wait passes in 50 ms
    StartHost();
    unsetenv("HYL_TIME_SCALE");
    RunClientUntil({"status"}, "  entry 70: 8 calls");
    ASSERT_EQ(RunClient({"completion", "0", "--knob", "never", "--always"}).ExitCode, 0) << HostLog();
    EXPECT_EQ(Client({"hyl", "1", "4096", File("none")}).Output, "init 0 open 0 compress -5 50000000 close 0")
        << HostLog();
    // The engine still holds the abandoned request: CfHyl withdraws it as it unloads, before
    // HylAccel, so the host stops with the device present.
    ASSERT_EQ(StopHost(), 0) << HostLog();
}


// The README's main job: Duskpress compresses a file through the accelerator and back, in every
// hardware framing, on one thread and on four.
TEST_F(DuskpressProviders, DuskpressCompressesThroughTheAcceleratorAndBack)
{
    StartAccelerator();
    std::string input = File("input");
    WriteText(input, 400000);
    // The text, a program that an installed package put on the machine, and a text of its own.
    std::vector<std::string> corpus = {input, File("elf"), File("license")};
    ASSERT_EQ(Shell("head -c 40000 /usr/bin/env > '" + corpus[1] + "' && head -c 30000 /usr/share/common-licenses/GPL-3 > '"
                  + corpus[2] + "'"), 0);
    auto duskpress = [&](const std::vector<std::string>& Arguments) { return Duskpress(Arguments); };
    struct Case {
        const char* provider;
        std::string check;
    } cases[] = {
        {"hyl", Blocks(-15, "open(sys.argv[2],'rb').read()") + " '@'"},
        {"hylzlib", Blocks(15, "open(sys.argv[2],'rb').read()") + " '@'"},
        {"hylgzip", "gzip -dc '%' | cmp -s - '@'"},
        {"hylgzipext", "gzip -dc '%' | cmp -s - '@'"},
        {"hyllz4", "lz4 -dc '%' | cmp -s - '@'"},
    };
    for (const std::string& file : corpus) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.provider) + " " + file);
            ClientResult packed = duskpress({"-p", c.provider, "-x", "1", "-i", file, "-o", File("packed")});
            ASSERT_EQ(packed.ExitCode, 0) << packed.Output << HostLog();
            EXPECT_NE(packed.Output.find("This operation was completed only using hardware"), std::string::npos)
                << packed.Output;
            std::string check = c.check;
            check.replace(check.find('%'), 1, File("packed"));
            check.replace(check.find('@'), 1, file);
            EXPECT_EQ(Shell(check), 0) << check;
            ClientResult back = duskpress({"-d", "-p", c.provider, "-i", File("packed"), "-o", File("back")});
            ASSERT_EQ(back.ExitCode, 0) << back.Output << HostLog();
            EXPECT_EQ(Shell("cmp -s '" + file + "' '" + File("back") + "'"), 0) << back.Output;
        }
    }

    // What lz4 writes in 64 KiB blocks the accelerator reads back; gzip's goes to software.
    ASSERT_EQ(Shell("lz4 -1 -B4 -q -c '" + input + "' > '" + File("tool.lz4") + "'"), 0);
    ClientResult lz4 = duskpress({"-d", "-p", "hyllz4", "-x", "1", "-i", File("tool.lz4"), "-o", File("lz4.back")});
    EXPECT_EQ(lz4.ExitCode, 0) << lz4.Output;
    EXPECT_NE(lz4.Output.find("This operation was completed only using hardware"), std::string::npos) << lz4.Output;
    EXPECT_EQ(Shell("cmp -s '" + input + "' '" + File("lz4.back") + "'"), 0);
    ASSERT_EQ(Shell("gzip -1 -c '" + input + "' > '" + File("tool.gz") + "'"), 0);
    ClientResult gzip = duskpress({"-d", "-p", "hylgzip", "-x", "1", "-i", File("tool.gz"), "-o", File("gz.back")});
    EXPECT_EQ(gzip.ExitCode, 0) << gzip.Output;
    EXPECT_NE(gzip.Output.find("using software fallback"), std::string::npos) << gzip.Output;
    EXPECT_EQ(Shell("cmp -s '" + input + "' '" + File("gz.back") + "'"), 0);

    // The README's command line.
    std::string readme = ReadmeCommand("hyl", Root);
    ASSERT_NE(readme, "");
    ClientResult command = RunProgram({"/bin/sh", "-c", readme});
    EXPECT_EQ(command.ExitCode, 0) << readme << "\n" << command.Output;

    ClientResult threads = duskpress({"-p", "hyl", "-t", "4", "-Q", "-TI", "-k", "64", "-i", input, "-o", File("t")});
    ASSERT_EQ(threads.ExitCode, 0) << threads.Output << HostLog();
    EXPECT_NE(threads.Output.find("All threads completed as Expected."), std::string::npos);
    for (int t = 0; t < 4; t++) {
        std::string name = File("t") + std::to_string(t);
        ClientResult back = duskpress({"-d", "-p", "hyl", "-i", name, "-o", name + ".back"});
        EXPECT_EQ(back.ExitCode, 0) << back.Output;
        EXPECT_EQ(Shell("cmp -s '" + input + "' '" + name + ".back'"), 0) << name;
    }
    // A call the accelerator fails ends the threaded run as a failed pass ends a single one; the
    // message names the thread and its block.
    ASSERT_EQ(RunClient({"completion", "0", "--knob", "status", "--value", "-4", "--count", "1"}).ExitCode, 0);
    ClientResult failed = duskpress({"-p", "hyl", "-k", "64", "-n", "2", "-i", input, "-o", File("f")});
    EXPECT_EQ(failed.ExitCode, 254) << failed.Output;
    EXPECT_NE(failed.Output.find("Error occurred on thread 0. Error occured on block 0 of iteration 0.\n"
                                 "One or more threads exited unexpectedly."), std::string::npos) << failed.Output;
    ASSERT_EQ(StopHost(), 0) << HostLog();
}

// The whole input in one call and one request, as at Duskpress's bound but of a few MB: the one
// block the accelerator writes of text, and of noise that does not shrink, reads back through it.
TEST_F(DuskpressProviders, AWholeInputInOneCallGoesThroughTheAcceleratorAndBack)
{
    StartAccelerator();
    const std::vector<std::string> inputs = {File("text"), File("noise")};
    WriteText(inputs[0], 3000000);
    ASSERT_EQ(Shell("head -c 3000000 /dev/urandom > '" + inputs[1] + "'"), 0);
    for (const char* provider : {"hyl", "hyllz4"}) {
        for (const std::string& input : inputs) {
            SCOPED_TRACE(std::string(provider) + " " + input);
            ClientResult packed = Duskpress({"-p", provider, "-c", "0", "-k", "4096", "-i", input, "-o", File("packed")});
            ASSERT_EQ(packed.ExitCode, 0) << packed.Output << HostLog();
            ClientResult back =
                Duskpress({"-d", "-p", provider, "-c", "0", "-k", "4096", "-i", File("packed0"), "-o", File("back")});
            ASSERT_EQ(back.ExitCode, 0) << back.Output << HostLog();
            EXPECT_EQ(Shell("cmp -s '" + input + "' '" + File("back0") + "'"), 0) << back.Output;
        }
    }
    ASSERT_EQ(StopHost(), 0) << HostLog();
}

// A session's stream is one format whichever path did each block: a zlib stream of blocks from
// the hardware and from the software path reads back through both, and so do the streams of
// "hyl" and "hyllz4" sessions whose hardware failed a block that software then did.
TEST_F(DuskpressProviders, EveryPathWritesAndReadsTheSessionsFraming)
{
    StartAccelerator();
    std::string input = File("input");
    WriteText(input, 300000);
    ASSERT_EQ(Shell("cd '" + Root + "' && head -c 131072 input > p0 && tail -c +131073 input | head -c 131072 > p1"
                  " && tail -c +262145 input > p2"), 0);
    const char* modes[] = {"", "-SW", ""};
    for (int part = 0; part < 3; part++) {
        std::vector<std::string> arguments = {"-p", "hylzlib", "-x", "1", "-i", File(("p" + std::to_string(part)).c_str()),
            "-o", File(("z" + std::to_string(part)).c_str())};
        if (*modes[part] != 0) {
            arguments.push_back(modes[part]);
        }
        ClientResult packed = Duskpress(arguments);
        ASSERT_EQ(packed.ExitCode, 0) << packed.Output << HostLog();
        EXPECT_NE(packed.Output.find(*modes[part] != 0 ? "using software fallback" : "only using hardware"),
            std::string::npos) << packed.Output;
    }
    ASSERT_EQ(Shell("cd '" + Root + "' && cat z0 z1 z2 > mixed"), 0);
    std::string zlibBlocks = Blocks(15, "open(sys.argv[2],'rb').read()") + " '@'";
    zlibBlocks.replace(zlibBlocks.find('%'), 1, File("mixed"));
    zlibBlocks.replace(zlibBlocks.find('@'), 1, input);
    EXPECT_EQ(Shell(zlibBlocks), 0);

    struct Case {
        std::vector<std::string> compress;
        const char* stream;
    } cases[] = {
        {{"-p", "hylzlib"}, "mixed"},
        {{"-p", "hyl", "-FB", "-k", "64"}, "fell0"},
        {{"-p", "hyllz4", "-FB", "-k", "64"}, "fell0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.compress[1]);
        if (c.compress.size() > 2) {
            // The accelerator fails one block, which the session does again in software.
            ASSERT_EQ(RunClient({"completion", "0", "--knob", "status", "--value", "-4", "--count", "1"}).ExitCode, 0);
            std::vector<std::string> arguments = c.compress;
            arguments.insert(arguments.end(), {"-x", "1", "-i", input, "-o", File("fell")});
            ClientResult packed = Duskpress(arguments);
            ASSERT_EQ(packed.ExitCode, 0) << packed.Output << HostLog();
            EXPECT_NE(packed.Output.find("using software fallback"), std::string::npos) << packed.Output;
        }
        for (const char* mode : {"", "-SW"}) {
            SCOPED_TRACE(mode);
            fs::remove(File("back"));
            std::vector<std::string> arguments = {"-d", c.compress[0], c.compress[1], "-x", "1", "-i", File(c.stream),
                "-o", File("back")};
            if (*mode != 0) {
                arguments.push_back(mode);
            }
            ClientResult back = Duskpress(arguments);
            ASSERT_EQ(back.ExitCode, 0) << back.Output << HostLog();
            EXPECT_NE(back.Output.find(*mode != 0 ? "using software fallback" : "only using hardware"),
                std::string::npos) << back.Output;
            EXPECT_EQ(Shell("cmp -s '" + input + "' '" + File("back") + "'"), 0) << back.Output;
        }
    }
    ASSERT_EQ(StopHost(), 0) << HostLog();
}

// LZ4 frames cut into 32-byte blocks, as writers that flush often cut them, in a frame whose
// blocks may hold 64 KB: a megabyte of noise (stored blocks) and one of text with the content
// size, which no destination of every block at 64 KB holds, and text without it. Each reads as
// lz4 -dc reads it, in hardware and in software, in one call and in calls of 64 KiB blocks.
TEST_F(DuskpressProviders, Lz4FramesOfSmallBlocksReadOnEveryPath)
{
    StartAccelerator();
    ASSERT_EQ(Shell("cd '" + Root + "' && python3 -c \"import random; r=random.Random(5); open('noise','wb').write("
                    "r.randbytes(1000000)); open('text','wb').write(b''.join(b'line %d of flushed text\\n' % "
                    "r.randrange(99999) for _ in range(50000))[:1000000])\" && lz4 -q -B32 -c noise > noise.lz4 && "
                    "lz4 -q -B32 --content-size -c text > sized.lz4 && head -c 200000 text | lz4 -q -B32 -c > text.lz4"),
        0);
    for (const char* stream : {"noise.lz4", "sized.lz4", "text.lz4"}) {
        ASSERT_EQ(Shell("cd '" + Root + "' && lz4 -q -dc " + stream + " > " + stream + ".std"), 0);
        for (std::vector<std::string> mode : {std::vector<std::string>{}, {"-SW"}, {"-k", "64"}, {"-k", "64", "-SW"}}) {
            bool software = !mode.empty() && mode.back() == "-SW";
            bool blocks = mode.size() >= 2;
            std::string back = File("back");
            SCOPED_TRACE(std::string(stream) + (blocks ? " -k 64" : "") + (software ? " -SW" : ""));
            std::vector<std::string> arguments = {"-d", "-p", "hyllz4", "-x", "1", "-i", File(stream), "-o", back};
            arguments.insert(arguments.end(), mode.begin(), mode.end());
            // Calls in blocks run a thread, whose output file is named after it.
            std::string written = blocks ? back + "0" : back;
            fs::remove(written);
            ClientResult run = Duskpress(arguments);
            ASSERT_EQ(run.ExitCode, 0) << run.Output << HostLog();
            EXPECT_NE(run.Output.find(software ? "using software fallback" : "only using hardware"), std::string::npos)
                << run.Output;
            EXPECT_EQ(Shell("cmp -s '" + File(stream) + ".std' '" + written + "'"), 0) << run.Output;
        }
    }
    ASSERT_EQ(StopHost(), 0) << HostLog();
}

// Every single-byte change of a small stream whose framing carries checksums, read on the
// hardware path, is refused or reads as the original data (a byte no checksum covers, such as a
// gzip member's MTIME): never as other data with success. A change of a checksum itself is
// refused.
TEST_F(DuskpressProviders, ChangedBytesOfChecksummedStreamsNeverReadAsOtherDataInHardware)
{
    StartAccelerator();
    ASSERT_EQ(Shell("python3 -c \"import random; r=random.Random(5); open('" + File("text") + "','wb').write(b' '.join("
                    "r.choice([b'block', b'stream', b'member', b'frame', b'chunk']) for _ in range(300)))\""), 0);
    struct Case {
        const char* provider;
        const char* format;
        const char* write; // the stream of the file "text" into the file "stream", or the client's own
        std::vector<int> refused; // bytes whose change must be refused, negative ones from the end
    } cases[] = {
        {"hylzlib", "0", nullptr, {-1, -2, -3, -4}},
        {"hyl", "1", nullptr, {-1, -2, -3, -4, -5, -6, -7, -8}},
        {"hyl", "2", nullptr, {-1, -2, -3, -4, -5, -6, -7, -8}},
        // The frame's header checksum, and its content checksum behind the end mark.
        {"hyllz4", "0", "lz4 -q -f -BX -B4 text stream", {6, -1, -2, -3, -4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.provider) + " " + c.format);
        if (c.write != nullptr) {
            ASSERT_EQ(Shell("cd '" + Root + "' && " + c.write), 0);
        } else {
            ASSERT_EQ(Client({c.provider, c.format, "3000", File("stream")}).Output.substr(0, 26),
                "init 0 open 0 compress 0 0");
        }
        ASSERT_NE(Client({"decompress", c.provider, c.format, File("stream"), File("original")}).Output.find(
                      "decompress 0 "), std::string::npos);
        std::ifstream in(File("stream"), std::ios::binary);
        std::string stream((std::istreambuf_iterator<char>(in)), {});
        std::vector<std::string> arguments = {"each", c.provider, c.format, std::to_string(stream.size())};
        for (size_t at = 0; at < stream.size(); at++) {
            std::string changed = stream;
            changed[at] ^= 0x01;
            std::string name = File("m") + std::to_string(at);
            std::ofstream(name, std::ios::binary).write(changed.data(), (std::streamsize)changed.size());
            arguments.push_back(name);
        }
        std::string output = Client(arguments).Output;
        ASSERT_NE(output.find(" each "), std::string::npos) << output;
        std::istringstream results(output.substr(output.find(" each ") + 6));
        std::set<size_t> refused;
        for (int at : c.refused) {
            refused.insert(at < 0 ? stream.size() + at : (size_t)at);
        }
        size_t at = 0;
        for (int status; at < stream.size() && results >> status; at++) {
            std::string out = File("m") + std::to_string(at) + ".out";
            if (status == 0) {
                EXPECT_EQ(refused.count(at), 0u) << "byte " << at;
                EXPECT_EQ(Shell("cmp -s '" + File("original") + "' '" + out + "'"), 0) << "byte " << at;
            }
        }
        EXPECT_EQ(at, stream.size());
    }
    ASSERT_EQ(StopHost(), 0) << HostLog();
}

// Broken streams other writers made, on the accelerator, on a machine without software deflate
// (so that gzip members decompress in hardware too): the same reasons as in software, before the
// lines the run ends with, and no output left behind.
TEST_F(DuskpressProviders, BrokenStreamsAreRefusedInHardwareWithWhatIsWrongWithThem)
{
    InstallDriver("HylAccel", HYLACCEL_IMAGE_PATH, SERVICE_SYSTEM_START);
    InstallDriver("cfHyl", CFHYL_IMAGE_PATH, SERVICE_AUTO_START);
    StartHost();
    RunClientUntil({"status"}, "  entry 70: 8 calls");
    ExpectBrokenStreamsRefused(Root, false, [&](const std::vector<std::string>& Arguments) {
        ClientResult run = Duskpress(Arguments);
        return std::make_pair(run.ExitCode, run.Output);
    });
    ASSERT_EQ(StopHost(), 0) << HostLog();
}

// Blocks and HZ members written with 128 KiB chunks do not fit the chunk's room of 64 KiB each
// is given on the accelerator: the failure names the first such unit and the -c that reads the
// stream, in one call and in blocks, and leaves no output; -c 128 reads it.
TEST_F(DuskpressProviders, UnitsLargerThanTheChunkSizeFailWithTheChunkSizeThatReadsThem)
{
    StartAccelerator();
    std::string input = File("input");
    WriteText(input, 300000);
    const char* const providers[] = {"hyl", "hylzlib", "hylgzipext"};
    const char* const units[] = {"block", "zlib block", "gzip member"};
    for (int i = 0; i < 3; i++) {
        std::string packed = File("packed");
        ClientResult run = Duskpress({"-p", providers[i], "-c", "128", "-i", input, "-o", packed});
        ASSERT_EQ(run.ExitCode, 0) << run.Output;
        for (std::vector<std::string> options : {std::vector<std::string>{}, {"-k", "64"}}) {
            SCOPED_TRACE(std::string(providers[i]) + (options.empty() ? "" : " -k 64"));
            std::vector<std::string> arguments = {"-d", "-p", providers[i], "-c", "64", "-i", packed, "-o", File("o")};
            arguments.insert(arguments.end(), options.begin(), options.end());
            run = Duskpress(arguments);
            EXPECT_EQ(run.ExitCode, 254) << run.Output;
            EXPECT_NE(run.Output.find("Error: The stream was written with a larger chunk size: " + std::string(units[i])
                          + " 1 (at offset 0) decompresses to 131072 bytes, the provider reads blocks of at most 64 "
                            "KB, the chunk size (-c, at most 512); -c 128 reads it\n"), std::string::npos)
                << run.Output;
            EXPECT_EQ(run.Output.find("failed the request"), std::string::npos) << run.Output;
            EXPECT_FALSE(fs::exists(File("o")));
            EXPECT_FALSE(fs::exists(File("o0")));
        }
        run = Duskpress({"-d", "-p", providers[i], "-c", "128", "-i", packed, "-o", File("back")});
        ASSERT_EQ(run.ExitCode, 0) << run.Output;
        EXPECT_EQ(Shell("cmp -s '" + input + "' '" + File("back") + "'"), 0);
    }
    ASSERT_EQ(StopHost(), 0) << HostLog();
}

// A sample of the mutants on the accelerator, on a machine without software deflate (so that gzip
// members decompress in hardware too), in one call and in blocks: judged as in software.
TEST_F(DuskpressProviders, MutatedStreamsAreJudgedInHardwareAsTheStandardDecoderJudgesThem)
{
    InstallDriver("HylAccel", HYLACCEL_IMAGE_PATH, SERVICE_SYSTEM_START);
    InstallDriver("cfHyl", CFHYL_IMAGE_PATH, SERVICE_AUTO_START);
    StartHost();
    RunClientUntil({"status"}, "  entry 70: 8 calls");
    std::vector<MutantReader> readers;
    for (const auto& [framing, provider] : mutantWriters) {
        readers.push_back({framing, {"-p", provider}, 10});
        readers.push_back({framing, {"-p", provider, "-k", "64"}, 10});
    }
    ExpectMutantsJudgedAsTheStandardDecoderJudgesThem(Root, readers, false,
        [&](const std::vector<std::string>& Arguments) {
            ClientResult run = Duskpress(Arguments);
            return std::make_pair(run.ExitCode, run.Output);
        });
    ASSERT_EQ(StopHost(), 0) << HostLog();
}

// Members of the gzip framing with the extra field need not be as long as the first: -k 100 with
// 64 KiB chunks writes members of 64 and 36 KiB in turn, which the hardware path reads whole.
TEST_F(DuskpressProviders, GzipExtraMembersOfAnyLengthDecompressInHardware)
{
    StartAccelerator();
    std::string input = File("input");
    WriteText(input, 204800);
    ClientResult packed = Duskpress({"-p", "hylgzipext", "-k", "100", "-i", input, "-o", File("members")});
    ASSERT_EQ(packed.ExitCode, 0) << packed.Output << HostLog();
    EXPECT_EQ(Shell("gzip -dc < '" + File("members0") + "' | cmp -s - '" + input + "'"), 0);
    for (std::vector<std::string> options : {std::vector<std::string>{}, {"-k", "100"}}) {
        std::vector<std::string> arguments = {"-d", "-p", "hylgzipext", "-x", "1", "-i", File("members0"), "-o",
            File("back")};
        arguments.insert(arguments.end(), options.begin(), options.end());
        ClientResult back = Duskpress(arguments);
        ASSERT_EQ(back.ExitCode, 0) << back.Output << HostLog();
        EXPECT_NE(back.Output.find("only using hardware"), std::string::npos) << back.Output;
        std::string name = File(options.empty() ? "back" : "back0");
        EXPECT_EQ(Shell("cmp -s '" + input + "' '" + name + "'"), 0) << back.Output;
    }

    // A hardware run that cannot succeed is refused before it reads its input: without an
    // accelerator (zlib's set-up itself fails), and without CfHyl.
    EXPECT_EQ(RunClient({"remove", "0"}).ExitCode, 0) << HostLog();
    ClientResult refused = Duskpress({"-p", "hyl", "-i", input, "-o", File("never")});
    EXPECT_EQ(refused.ExitCode, 254) << refused.Output;
    EXPECT_NE(refused.Output.find("Error: Device \\\\.\\CfHyl has no accelerator: provider hyl needs one"),
        std::string::npos) << refused.Output;
    refused = Duskpress({"-p", "hylzlib", "-i", input, "-o", File("never")});
    EXPECT_EQ(refused.ExitCode, 155) << refused.Output;
    EXPECT_NE(refused.Output.find("Error: Device \\\\.\\CfHyl has no accelerator: provider hylzlib needs one"),
        std::string::npos) << refused.Output;
    ASSERT_EQ(RunProgram({HYLCTL_PATH, "service-stop", "cfHyl"}).ExitCode, 0) << HostLog();
    refused = Duskpress({"-p", "hyllz4", "-k", "64", "-i", input, "-o", File("never")});
    EXPECT_EQ(refused.ExitCode, 254) << refused.Output;
    EXPECT_NE(refused.Output.find("Error: Device \\\\.\\CfHyl is not there: provider hyllz4 needs"),
        std::string::npos) << refused.Output;
    EXPECT_EQ(refused.Output.find("Reading input file"), std::string::npos) << refused.Output;
    EXPECT_FALSE(fs::exists(File("never")));
    EXPECT_FALSE(fs::exists(File("never0")));
    ASSERT_EQ(StopHost(), 0) << HostLog();
}

// A request that needs more memory than its process may lock fails saying so, with the status
// and the settings that bound it, and leaves no output: CfHyl's lock refuses a block over the
// quota, its staging the output of one that fits alone. A low quota stands in for the default
// one and blocks of 300 MB and more.
TEST_F(DuskpressProviders, ARequestPastWhatItsProcessMayLockNamesTheSettings)
{
    ASSERT_NO_FATAL_FAILURE(SetMemoryManagementValue(u"NonPagedPoolQuota", 8)); // MiB
    StartAccelerator();
    std::string input = File("input");
    WriteText(input, 10 << 20);
    const std::string settings = "; NonPagedPoolQuota bounds each process and NonPagedPoolUserQuota all processes of "
                                 "one user (REG_DWORDs in MiB under HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session "
                                 "Manager\\Memory Management, read when the kernel host starts)\n";
    const std::string refused = " needed more memory than the process, or the processes of its user, may lock: "
                                "CfHyl's lock or staging refused it with status 1450 (ERROR_NO_SYSTEM_RESOURCES)";
    struct Case {
        const char* block; // KiB
        std::string refusal;
    } cases[] = {
        // The source is more than the quota; the source fits, and its output beside it does not.
        {"10240", "Error: The request of 10485760 bytes, with 10504192 bytes of room for its output," + refused},
        {"6144", "Error: The request of 6291456 bytes, with 6309888 bytes of room for its output," + refused},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.block);
        ClientResult run = Duskpress({"-p", "hyl", "-c", "0", "-k", c.block, "-i", input, "-o", File("never")});
        EXPECT_EQ(run.ExitCode, 254) << run.Output << HostLog();
        EXPECT_NE(run.Output.find(c.refusal + settings + "error during compression, ret = -2\n"), std::string::npos)
            << run.Output;
        EXPECT_FALSE(fs::exists(File("never0")));
    }
    ASSERT_EQ(StopHost(), 0) << HostLog();
}

// A run whose device goes while it works says so, with the status, and leaves no output: the
// accelerator pulled out with a request on it, one of a single instance removed between two
// requests (the one it holds finishes first), and the kernel host stopped.
TEST_F(DuskpressProviders, ADeviceLostDuringARunSaysSo)
{
    StartAccelerator();
    std::string input = File("input");
    WriteText(input, 1 << 20);
    struct Case {
        std::vector<std::string> add;        // the device the run uses, beside the first one
        std::vector<std::string> completion; // how its accelerator answers
        std::vector<std::string> loss;       // an accelctl command, or none: the host stops
        std::string message;
    } cases[] = {
        {{}, {"--knob", "never", "--always"}, {"surprise", "0"}, "Error: The accelerator was removed during the run"},
        {{"add", "--comp", "1"}, {"--knob", "delay", "--value", "1000", "--always"}, {"remove", "1"},
            "Error: The accelerator was removed during the run: device \\\\.\\CfHyl has none left (status 1450, "
            "result word 0x4000000D)\n"},
        {{"add"}, {"--knob", "never", "--always"}, {}, "Error: Device \\\\.\\CfHyl went away during the run: its "
                                                      "driver or the kernel host stopped (status "},
    };
    for (size_t device = 0; device < std::size(cases); device++) {
        const Case& c = cases[device];
        SCOPED_TRACE(c.message);
        if (!c.add.empty()) {
            ASSERT_EQ(RunClient(c.add).Output, "device " + std::to_string(device)) << HostLog();
            // CfHyl asks each instance twice, once as it adopts it.
            std::string adopted = c.add.size() > 1 ? "  entry 70: 2 calls" : "  entry 70: 8 calls";
            ASSERT_NE(RunClientUntil({"status"}, adopted).Output.find(adopted), std::string::npos) << HostLog();
        }
        std::vector<std::string> completion = {"completion", std::to_string(device)};
        completion.insert(completion.end(), c.completion.begin(), c.completion.end());
        ASSERT_EQ(RunClient(completion).ExitCode, 0) << HostLog();
        ClientResult run;
        std::thread runner([&] { run = Duskpress({"-p", "hyl", "-k", "64", "-i", input, "-o", File("never")}); });
        // A block is on the accelerator (the devices before this one are gone).
        EXPECT_NE(RunClientUntil({"status"}, "  entry 59: ").Output.find("  entry 59: "), std::string::npos)
            << HostLog();
        if (c.loss.empty()) {
            EXPECT_EQ(StopHost(), 0) << HostLog();
        } else {
            EXPECT_EQ(RunClient(c.loss).ExitCode, 0) << HostLog();
        }
        runner.join();
        EXPECT_EQ(run.ExitCode, 254) << run.Output;
        EXPECT_NE(run.Output.find(c.message), std::string::npos) << run.Output;
        EXPECT_NE(run.Output.find("error during compression, ret = -2\n"), std::string::npos) << run.Output;
        EXPECT_FALSE(fs::exists(File("never0")));
    }
}


// A run the machine failed says what happened, on one thread and on eight, and leaves no output:
// the accelerator refuses the chunks it is handed, as one going away does, and it never completes
// them, as when the kernel host was stopped for a while (CfHyl's wait of 5 s passes in 50 ms).
TEST_F(DuskpressProviders, ARunTheMachineFailedSaysWhatHappened)
{
    setenv("HYL_TIME_SCALE", "100", 1);
    StartAccelerator();
    unsetenv("HYL_TIME_SCALE");
    std::string input = File("input");
    WriteText(input, 1 << 20);
    struct Case {
        std::vector<std::string> fault; // accelctl's words for device 0, which --clear ends
        std::string message;
    } cases[] = {
        {{"fault", "0", "--entry", "59", "--status", "-6"}, "Error: The accelerator was removed during the run, or "
                                                            "failed: it never took a chunk of the request (status 31, "
                                                            "result word 0x4000000C)\n"},
        {{"completion", "0", "--knob", "never"}, "Error: The request timed out: the accelerator did not complete it in "
                                                 "the time CfHyl waits for it, or its ring stayed full (status 121, "
                                                 "result word 0x50000000)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault[0]);
        std::vector<std::string> fault = c.fault;
        fault.push_back("--always");
        ASSERT_EQ(RunClient(fault).ExitCode, 0) << HostLog();
        for (std::vector<std::string> threads : {std::vector<std::string>{}, {"-t", "8", "-Q"}}) {
            std::vector<std::string> arguments = {"-p", "hyl", "-k", "64", "-i", input, "-o", File("never")};
            arguments.insert(arguments.end(), threads.begin(), threads.end());
            ClientResult run = Duskpress(arguments);
            EXPECT_EQ(run.ExitCode, 254) << run.Output;
            EXPECT_NE(run.Output.find(c.message), std::string::npos) << run.Output;
            EXPECT_EQ(run.Output.find("failed the request: status"), std::string::npos) << run.Output;
            EXPECT_FALSE(fs::exists(File("never0")));
        }
        fault.back() = "--clear";
        ASSERT_EQ(RunClient(fault).ExitCode, 0) << HostLog();
    }
    ASSERT_EQ(StopHost(), 0) << HostLog();
}

}
