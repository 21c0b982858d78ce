// CfHyl.sys beside the simulator's HylAccel.sys in a real kernel host, its accelerator changed
// with accelctl.
#include "host_fixture.h"

#include <zlib.h>

#include <fstream>
#include <iterator>
#include <vector>

namespace {

// The zlib streams of a file, each behind its little-endian length field, inflated one after
// the other (zlib checks each one's Adler-32); empty when one does not decode to its length.
std::vector<unsigned char> InflateStreams(const std::string& Path)
{
    std::ifstream file(Path, std::ios::binary);
    std::vector<unsigned char> in((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<unsigned char> out, piece(1 << 16);
    for (size_t offset = 0; offset < in.size();) {
        if (in.size() - offset < 4) {
            return {};
        }
        size_t length = in[offset] | in[offset + 1] << 8 | in[offset + 2] << 16 | (size_t)in[offset + 3] << 24;
        offset += 4;
        if (length > in.size() - offset) {
            return {};
        }
        z_stream stream = {};
        inflateInit(&stream);
        stream.next_in = in.data() + offset;
        stream.avail_in = (uInt)length;
        int status = Z_OK;
        while (status == Z_OK) {
            stream.next_out = piece.data();
            stream.avail_out = (uInt)piece.size();
            status = inflate(&stream, Z_NO_FLUSH);
            out.insert(out.end(), piece.data(), piece.data() + (piece.size() - stream.avail_out));
        }
        bool whole = status == Z_STREAM_END && stream.total_in == length;
        inflateEnd(&stream);
        if (!whole) {
            return {};
        }
        offset += length;
    }
    return out;
}

// accelctl's status is asked until it shows the adoptions: the first instance's adoption fills
// the pool, so the others are adopted a while after the host has started.
class CfHylAccelerators : public KernelHostTest {};

TEST_F(CfHylAccelerators, AdoptsArrivingDevicesAndLetsRemovedOnesGo)
{
    InstallDriver("HylAccel", HYLACCEL_IMAGE_PATH, SERVICE_SYSTEM_START);
    InstallDriver("cfHyl", CFHYL_IMAGE_PATH, SERVICE_SYSTEM_START);
    StartHost();
    ClientResult status = RunClientUntil({"status"}, "  entry 70: 8 calls");
    ASSERT_EQ(status.ExitCode, 0) << HostLog();
    // Each compression instance of the default device was asked for its information twice:
    // by the access library as it started it, and by CfHyl as it adopted it.
    EXPECT_NE(status.Output.find("device 0: running, compression 4"), std::string::npos) << status.Output;
    EXPECT_NE(status.Output.find("  entry 70: 8 calls"), std::string::npos) << status.Output;

    // Nothing of CfHyl holds the device back from its removal.
    EXPECT_EQ(RunClient({"remove", "0"}).ExitCode, 0) << HostLog();
    ClientResult added = RunClient({"add", "--comp", "2"});
    EXPECT_EQ(added.Output, "device 1");
    status = RunClientUntil({"status"}, "  entry 70: 4 calls");
    EXPECT_EQ(status.Output.find("device 0"), std::string::npos) << status.Output;
    EXPECT_NE(status.Output.find("  entry 70: 4 calls"), std::string::npos) << status.Output;
    EXPECT_EQ(RunClient({"surprise", "1"}).ExitCode, 0);

    ASSERT_EQ(StopHost(), 0) << HostLog();
    std::string log = HostLog();
    EXPECT_NE(log.find("service cfHyl: unloaded"), std::string::npos) << log;
}

TEST_F(CfHylAccelerators, LoadsBesidePymProvAndBothLetARemovedDeviceGo)
{
    InstallDriver("HylAccel", HYLACCEL_IMAGE_PATH, SERVICE_SYSTEM_START);
    InstallDriver("pymprovuser", PYMPROV_IMAGE_PATH, SERVICE_AUTO_START);
    InstallDriver("cfHyl", CFHYL_IMAGE_PATH, SERVICE_AUTO_START);
    StartHost();
    for (const char* device : {"CfHyl", "PYMPROVUSER"}) {
        EXPECT_EQ(RunProgram({DEVICE_CLIENT_PATH, "open", device, "C0000000"}).Output, "error 0") << device;
    }
    EXPECT_EQ(RunClient({"remove", "0"}).ExitCode, 0) << HostLog();
    ClientResult status = RunClient({"status"});
    EXPECT_EQ(status.Output.find("device 0"), std::string::npos) << status.Output;

    ASSERT_EQ(StopHost(), 0) << HostLog();
    std::string log = HostLog();
    for (const char* service : {"pymprovuser", "cfHyl"}) {
        EXPECT_NE(log.find(std::string("service ") + service + ": loaded"), std::string::npos) << log;
        EXPECT_NE(log.find(std::string("service ") + service + ": unloaded"), std::string::npos) << log;
    }
}

TEST_F(CfHylAccelerators, TheDriverInformationFollowsTheDevices)
{
    InstallDriver("HylAccel", HYLACCEL_IMAGE_PATH, SERVICE_SYSTEM_START);
    InstallDriver("cfHyl", CFHYL_IMAGE_PATH, SERVICE_SYSTEM_START);
    StartHost();
    RunClientUntil({"status"}, "  entry 70: 8 calls");
    const std::string offered = "status 00000000 driver 0 algorithms 083473";
    EXPECT_EQ(RunProgram({CFHYL_CLIENT_PATH, "info"}).Output, offered) << HostLog();

    // The removed device's instances are let go: no instance is left to ask.
    EXPECT_EQ(RunClient({"remove", "0"}).ExitCode, 0) << HostLog();
    EXPECT_EQ(RunProgram({CFHYL_CLIENT_PATH, "info"}).Output, "status 40000015 driver -103 algorithms ")
        << HostLog();

    EXPECT_EQ(RunClient({"add"}).Output, "device 1");
    RunClientUntil({"status"}, "  entry 70: 8 calls");
    EXPECT_EQ(RunProgram({CFHYL_CLIENT_PATH, "info"}).Output, offered) << HostLog();
    EXPECT_EQ(RunClient({"surprise", "1"}).ExitCode, 0);
    ASSERT_EQ(StopHost(), 0) << HostLog();
}

TEST_F(CfHylAccelerators, AClientProcessGetsItsInputBackThroughItsOwnSession)
{
    InstallDriver("HylAccel", HYLACCEL_IMAGE_PATH, SERVICE_SYSTEM_START);
    InstallDriver("cfHyl", CFHYL_IMAGE_PATH, SERVICE_SYSTEM_START);
    StartHost();
    RunClientUntil({"status"}, "  entry 70: 8 calls");
    const std::string streamPath = Root + "/stream.bin";
    std::string output = RunProgram({CFHYL_CLIENT_PATH, "roundtrip", "300000", streamPath}).Output;
    EXPECT_EQ(output.find("session 0 compressed "), 0u) << output << HostLog();
    EXPECT_NE(output.find(" restored 300000 same 1 teardown 0"), std::string::npos) << output << HostLog();
    // What the client received: one zlib stream per 64 KiB block.
    std::string text;
    while (text.size() < 300000) {
        text += "client process round trip ";
    }
    text.resize(300000);
    EXPECT_EQ(InflateStreams(streamPath), std::vector<unsigned char>(text.begin(), text.end()));
    // The session went with its TEARDOWN: the next client gets slot 0 again.
    output = RunProgram({CFHYL_CLIENT_PATH, "roundtrip", "1000"}).Output;
    EXPECT_EQ(output.find("session 0 compressed "), 0u) << output << HostLog();
    EXPECT_NE(output.find(" restored 1000 same 1 teardown 0"), std::string::npos) << output;
    // A client that ends without TEARDOWN takes its session with it once the host has seen it
    // end: a later one gets slot 0 again. Kept sessions would push every later one up a slot.
    EXPECT_EQ(RunProgram({CFHYL_CLIENT_PATH, "setup"}).Output, "session 0") << HostLog();
    output = RunProgram({CFHYL_CLIENT_PATH, "setup"}).Output;
    for (int i = 0; i < 100 && output != "session 0"; i++) {
        Sleep(50);
        output = RunProgram({CFHYL_CLIENT_PATH, "setup"}).Output;
    }
    EXPECT_EQ(output, "session 0") << HostLog();
    EXPECT_EQ(RunClient({"remove", "0"}).ExitCode, 0) << HostLog();
    ASSERT_EQ(StopHost(), 0) << HostLog();
}

// A request that timed out leaves the client's destination alone also after its late
// completion has landed: the completion is held past the 5-second wait, and the client looks at
// its buffer again once it has come. Chunked requests write the driver's lists; a whole-buffer
// request, which the accelerator writes at once, writes the driver's staging list.
TEST_F(CfHylAccelerators, ALateCompletionNeverReachesTheClientsBufferAfterATimeOut)
{
    InstallDriver("HylAccel", HYLACCEL_IMAGE_PATH, SERVICE_SYSTEM_START);
    InstallDriver("cfHyl", CFHYL_IMAGE_PATH, SERVICE_SYSTEM_START);
    StartHost();
    RunClientUntil({"status"}, "  entry 70: 8 calls");
    const std::string streamPath = Root + "/stream.bin";
    std::string output = RunProgram({CFHYL_CLIENT_PATH, "roundtrip", "60000", streamPath}).Output;
    ASSERT_NE(output.find(" restored 60000 same 1 teardown 0"), std::string::npos) << output << HostLog();
    const std::vector<std::vector<std::string>> requests = {{}, {"whole"}, {"compress"}, {"whole", "compress"}};
    for (const auto& request : requests) {
        std::vector<std::string> late = {CFHYL_CLIENT_PATH, "late", streamPath, "60000", "4000"};
        late.insert(late.end(), request.begin(), request.end());
        std::string words;
        for (const std::string& word : request) {
            words += " " + word;
        }
        SCOPED_TRACE("late" + words);
        ASSERT_EQ(RunClient({"completion", "0", "--knob", "delay", "--value", "7000", "--count", "1"}).ExitCode, 0)
            << HostLog();
        EXPECT_EQ(RunProgram(late).Output, "error 121 word 50000000 unchanged 1") << HostLog();
    }
    ASSERT_EQ(StopHost(), 0) << HostLog();
}

}  // namespace
