// The whole machine under the load its users and an operator give it at once: Duskpress runs of
// every hardware provider, on one thread and on four, and Keyprobe agreements and signatures on
// one key shared by four threads, while the operator stops and starts both drivers' services
// and adds and pulls an accelerator. Each output is checked (decompressed and compared, the
// signatures verified by Keyprobe itself) or its run failed, and no process, the host above all,
// reports a sanitizer finding.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "road_machine.h"

namespace fs = std::filesystem;

namespace {

// What a sanitizer writes at the head of each of its reports.
const char* const SanitizerMarks[] = {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "runtime error:",
    "ERROR: LeakSanitizer"};

std::string ReadFile(const std::string& Path)
{
    std::ifstream file(Path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string Quoted(const std::string& Word) { return "'" + Word + "'"; }

class MachineUnderLoad : public CryptoRoadMachine {
protected:
    void SetUp() override
    {
        CryptoRoadMachine::SetUp();
        InstallRoad();
        InstallDriver("cfHyl", CFHYL_IMAGE_PATH, SERVICE_AUTO_START);
        InstallUserImage(SAMPLE_USERDLL_IMAGE);
        ASSERT_NO_FATAL_FAILURE(RegisterProvider());
        StartHost();
        // Both drivers have started the default device's instances and CfHyl has taken its four
        // compression instances.
        RunClientUntil({"status"}, "  entry 70: 12 calls");
        std::string text;
        for (int i = 0; text.size() < 300000; i++) {
            text += "line " + std::to_string(i) + " of what the machine compresses while it changes\n";
        }
        Input = Root + "/input";
        std::ofstream(Input, std::ios::binary) << text;
    }

    // Runs a program to its end with its standard error appended to a file of its own, which the
    // test reads for sanitizer reports at the end.
    ClientResult Run(const std::vector<std::string>& Command)
    {
        std::string line = "exec";
        for (const std::string& word : Command) {
            line += " " + Quoted(word);
        }
        std::string errors = Root + "/stderr." + std::to_string(Runs++);
        return RunProgram({"/bin/sh", "-c", line + " 2>" + Quoted(errors)});
    }

    ClientResult Duskpress(std::vector<std::string> Arguments)
    {
        Arguments.insert(Arguments.begin(), DUSKPRESS_PATH);
        return Run(Arguments);
    }

    // The outputs of a compression run: the output file, or each thread's.
    static std::vector<std::string> Outputs(const std::string& Output, int Threads)
    {
        if (Threads == 1) {
            return {Output};
        }
        std::vector<std::string> outputs;
        for (int t = 0; t < Threads; t++) {
            outputs.push_back(Output + std::to_string(t));
        }
        return outputs;
    }

    // Every sanitizer report the host and the clients wrote.
    std::string SanitizerReports() const
    {
        std::vector<std::string> files = {Root + "/host.err", Root + "/host.log"};
        for (const fs::directory_entry& entry : fs::directory_iterator(Root)) {
            if (entry.path().filename().string().rfind("stderr.", 0) == 0) {
                files.push_back(entry.path().string());
            }
        }
        std::string reports;
        for (const std::string& file : files) {
            std::string text = ReadFile(file);
            for (const char* mark : SanitizerMarks) {
                if (text.find(mark) != std::string::npos) {
                    reports += file + ":\n" + text + "\n";
                    break;
                }
            }
        }
        return reports;
    }

    // Tries Done until it holds, for up to a minute: for a state the machine reaches a while
    // after a change.
    template <typename Condition> static bool Until(Condition Done)
    {
        for (int i = 0; i < 600; i++) {
            if (Done()) {
                return true;
            }
            Sleep(100);
        }
        return false;
    }

    std::string Input;
    std::atomic<int> Runs = 0;
};

TEST_F(MachineUnderLoad, EveryOutputIsRightOrItsRunFailedAndNothingReportsARace)
{
    std::atomic<bool> done = false;

    // Compressions of every hardware provider, each output kept to be read back.
    struct Compressed {
        std::string Provider;
        std::vector<std::string> Outputs; // each thread's, of the same input
    };
    std::vector<Compressed> compressed;
    std::thread compressions([&] {
        const char* providers[] = {"hyl", "hylzlib", "hylgzip", "hylgzipext", "hyllz4"};
        // Each provider once at least, and one output at least, the last runs on a whole machine.
        for (int run = 0; !done || run < 5 || compressed.empty(); run++) {
            const char* provider = providers[run % 5];
            int threads = run % 2 == 0 ? 4 : 1;
            std::string output = Root + "/out." + std::to_string(run);
            std::vector<std::string> arguments = {"-p", provider, "-i", Input, "-o", output};
            if (threads > 1) {
                arguments.insert(arguments.end(), {"-t", "4", "-Q"});
            }
            if (Duskpress(arguments).ExitCode == 0) {
                compressed.push_back({provider, Outputs(output, threads)});
            }
        }
    });
    // Agreements and signatures, four threads on one key; Keyprobe checks every result, and a
    // run that meets a stopped service fails.
    std::thread crypto([&] {
        for (int run = 0; !done || run < 2; run++) {
            Run({KEYPROBE_PATH, run % 2 == 0 ? "-algo=ecdh" : "-algo=ecdsa", "-provider=hy", "-numThreads=4",
                "-numIter=8"});
        }
    });

    // The operator: each driver's service stopped and started again, a device added and
    // pulled out.
    for (const char* service : {"cfHyl", "pymprovuser"}) {
        EXPECT_EQ(Run({HYLCTL_PATH, "service-stop", service}).ExitCode, 0) << service;
        // The driver unloads once its clients have let go: until then it cannot start.
        EXPECT_TRUE(Until([&] { return Run({HYLCTL_PATH, "service-start", service}).ExitCode == 0; })) << service;
    }
    ClientResult added = Run({ACCELCTL_PATH, "add"});
    EXPECT_EQ(added.Output.rfind("device ", 0), 0u) << added.Output;
    EXPECT_EQ(Run({ACCELCTL_PATH, "surprise", added.Output.substr(7)}).ExitCode, 0);
    done = true;
    compressions.join();
    crypto.join();

    // With the machine whole again every output reads back as the input, and the crypto road
    // runs: the first read waits for CfHyl to have taken the device's instances again.
    std::string input = ReadFile(Input);
    EXPECT_FALSE(compressed.empty());
    for (const Compressed& c : compressed) {
        // The threads of a run compressed the same input alike: one reading back covers all.
        const std::string& first = c.Outputs.front();
        for (const std::string& output : c.Outputs) {
            EXPECT_TRUE(ReadFile(output) == ReadFile(first)) << output;
        }
        std::string back = first + ".back";
        auto decompress = [&] { return Duskpress({"-d", "-p", c.Provider, "-i", first, "-o", back}).ExitCode == 0; };
        EXPECT_TRUE(&c == &compressed.front() ? Until(decompress) : decompress()) << first;
        EXPECT_TRUE(ReadFile(back) == input) << c.Provider << " " << first;
    }
    EXPECT_EQ(Run({KEYPROBE_PATH, "-algo=ecdh", "-provider=hy", "-numThreads=4", "-numIter=8"}).ExitCode, 0);
    EXPECT_EQ(StopHost(), 0) << HostLog();
    EXPECT_EQ(SanitizerReports(), "");
}

} // namespace
