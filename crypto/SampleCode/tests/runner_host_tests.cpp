// Keyprobe run as a program from a folder of its own, as an administrator, against a real
// kernel host whose simulated accelerator devices set its thread limit: user-space runs through
// the sample library, kernel-space runs through the sample driver it installs and removes.
#include <windows.h>

#include <winsvc.h>

#include <gtest/gtest.h>

#include <hyl/windows_path.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "road_machine.h"

namespace {

const std::string Copy = "C:\\Windows\\System32\\Drivers\\PymBCryptSample.sys";

std::string Windows(const std::string& Path)
{
    std::u16string wide = hyl::WindowsPathOf(Path);
    return std::string(wide.begin(), wide.end());
}

// What follows the accelerator report, with the measured times, rates and loads replaced by
// T, R and P.
std::string Body(const std::string& Output)
{
    size_t enabled = Output.find("----- Number of enabled Devices: ");
    size_t end = enabled == std::string::npos ? std::string::npos : Output.find("\n\n", enabled);
    std::string body = end == std::string::npos ? "no report: " + Output : Output.substr(end + 2);
    body = std::regex_replace(body, std::regex(R"((Time \[ns\] +: )\d+)"), "$1T");
    body = std::regex_replace(body, std::regex(R"((Ops/s *: |Ops Gbps +: )\d+\.\d\d)"), "$1R");
    return std::regex_replace(body, std::regex(R"((percentage +: )\d+%)"), "$1P%");
}

// One test's lines; CPU lines in user space only.
std::string Step(const std::string& Label, int Iterations, bool UserSpace = true)
{
    size_t padding = Label.size() < 29 ? 29 - Label.size() : 0;
    std::string text = "    Time [ns]                          : T\n    Number of iterations               : " +
        std::to_string(Iterations) + "\n    " + Label + " Ops/s" + std::string(padding, ' ') + ": R\n";
    if (UserSpace) {
        text += "    CPU core utilization percentage    : P%\n    CPU overall utilization percentage : P%\n";
    }
    return text;
}

std::string Gbps(const std::string& Label, int Iterations)
{
    return "    Time [ns]                          : T\n    Number of iterations               : " +
        std::to_string(Iterations) + "\n    " + Label + " Ops Gbps           : R\n";
}

std::string Threads(int Count) { return "[RunTest] Running with " + std::to_string(Count) + " thread(s).\n"; }

struct RunCase {
    std::vector<std::string> Arguments;
    int ExitCode;
    std::string Expected;
};

const std::string User = "Running in user space...\n";
const std::string Kernel = "Running in kernel space...\n";

// The line that follows a test the HYL provider cannot run, in "user" or "kernel" mode.
std::string NotServed(const std::string& Algorithm, const std::string& Mode)
{
    return "Error: The HYL provider does not serve " + Algorithm + " in " + Mode + " mode: " +
        (Mode == "user" ? "it is not registered with CNG for it" : "kernel-mode CNG has the software provider only") +
        "; -provider=sw runs the test on the software provider\n";
}

class KeyprobeRun : public CryptoRoadMachine {
protected:
    void SetUp() override
    {
        KernelHostTest::SetUp();
        InstallUserImage(SAMPLE_USERDLL_IMAGE);
        App = Root + "/app";
        Place(App);
    }

    // Keyprobe and the driver file beside it in Folder.
    void Place(const std::string& Folder)
    {
        std::filesystem::create_directories(Folder);
        std::filesystem::copy_file(KEYPROBE_PATH, Folder + "/keyprobe");
        std::filesystem::copy_file(SAMPLE_DRIVER_IMAGE, Folder + "/PymBCryptSample.sys");
    }

    // The host with devices of these PCI ids ("vf:" before an id: a virtual function).
    void StartMachine(const std::vector<std::string>& Devices)
    {
        InstallAccelerator(HYLACCEL_IMAGE_PATH, 0);
        StartHost();
        for (const std::string& device : Devices) {
            std::vector<std::string> command = {ACCELCTL_PATH, "add", "--pci-device"};
            bool virtualFunction = device.rfind("vf:", 0) == 0;
            command.push_back(virtualFunction ? device.substr(3) : device);
            if (virtualFunction) {
                command.push_back("--vf");
            }
            ASSERT_EQ(RunProgram(command).ExitCode, 0);
        }
    }

    // Its output as it wrote it.
    ClientResult RunKeyprobe(const std::vector<std::string>& Arguments, const std::string& Folder = "")
    {
        std::vector<std::string> command = {(Folder.empty() ? App : Folder) + "/keyprobe"};
        command.insert(command.end(), Arguments.begin(), Arguments.end());
        return RunProgram(command);
    }

    // What follows the report, measurements replaced (Body).
    ClientResult Keyprobe(const std::vector<std::string>& Arguments, const std::string& Folder = "")
    {
        ClientResult result = RunKeyprobe(Arguments, Folder);
        result.Output = Body(result.Output + "\n");
        // The output's last line ends: what ends it is not told apart.
        while (!result.Output.empty() && result.Output.back() == '\n') {
            result.Output.pop_back();
        }
        return result;
    }

    // The service's image path, or "" when there is no such service.
    static std::string ServiceImage()
    {
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE service = OpenServiceA(manager, "PymBCryptSample", SERVICE_QUERY_CONFIG);
        std::string image;
        alignas(QUERY_SERVICE_CONFIGA) BYTE buffer[4096];
        DWORD needed;
        if (service != nullptr && QueryServiceConfigA(service, (QUERY_SERVICE_CONFIGA*)buffer, sizeof buffer, &needed)) {
            image = ((QUERY_SERVICE_CONFIGA*)buffer)->lpBinaryPathName;
        }
        if (service != nullptr) {
            CloseServiceHandle(service);
        }
        CloseServiceHandle(manager);
        return image;
    }

    static DWORD ServiceState()
    {
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
        SC_HANDLE service = OpenServiceA(manager, "PymBCryptSample", SERVICE_QUERY_STATUS);
        SERVICE_STATUS status = {};
        if (service != nullptr) {
            QueryServiceStatus(service, &status);
            CloseServiceHandle(service);
        }
        CloseServiceHandle(manager);
        return status.dwCurrentState;
    }

    // A service of the name left by someone else for the image path, started or not.
    static void CreateSampleService(const std::string& ImagePath, bool Start)
    {
        SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        SC_HANDLE service = CreateServiceA(manager, "PymBCryptSample", "PymBCryptSample", SERVICE_ALL_ACCESS,
            SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, ImagePath.c_str(), nullptr, nullptr,
            nullptr, nullptr, nullptr);
        ASSERT_NE(service, nullptr) << GetLastError();
        if (Start) {
            EXPECT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
        }
        CloseServiceHandle(service);
        CloseServiceHandle(manager);
    }

    bool CopyExists() const { return std::filesystem::exists(Root + "/system32/drivers/PymBCryptSample.sys"); }

    // A kernel run that went through leaves neither the service nor the copy of the driver.
    void ExpectNothingLeft()
    {
        EXPECT_EQ(ServiceImage(), "");
        EXPECT_FALSE(CopyExists());
    }

    void ExpectRuns(const std::vector<RunCase>& Cases)
    {
        for (const RunCase& c : Cases) {
            std::string name;
            for (const std::string& argument : c.Arguments) {
                name += argument + " ";
            }
            ClientResult result = Keyprobe(c.Arguments);
            std::string expected = c.Expected;
            while (!expected.empty() && expected.back() == '\n') {
                expected.pop_back();
            }
            EXPECT_EQ(result.Output, expected) << name;
            EXPECT_EQ(result.ExitCode, c.ExitCode) << name;
        }
    }

    std::string App;
};

// The 1100's limit is 150 threads; ranges, steps and the lines each test form prints.
TEST_F(KeyprobeRun, UserSpaceRunsTheRangeAndStepsOfTheRecord)
{
    StartMachine({"0x0A01"});
    ExpectRuns({
        {{"-algo=dsa", "-generatekey", "-numIter=2"}, 0,
            User + Threads(2) + Step("DSA Sign Hash", 2) + Step("DSA Verify Signature", 2) + "\n"},
        {{"-algo=ecdsa", "-sign", "-minThreads=3", "-maxThreads=1", "-numIter=1"}, 0,
            User + Threads(1) + Step("ECDSA Sign Hash", 1) + "\n"},
        {{"-algo=ecdsa", "-verify", "-generatekey", "-minThreads=2", "-maxThreads=3", "-numIter=3"}, 0,
            User + Threads(2) + Step("ECDSA Verify Signature", 3) + Step("ECDSA Generate Key", 3) + "\n" + Threads(3) +
                Step("ECDSA Verify Signature", 3) + Step("ECDSA Generate Key", 3) + "\n"},
        {{"-algo=rsa", "-numIter=2", "-numThreads=1"}, 0,
            User + Threads(1) + Step("RSA Encrypt", 2) + Step("RSA Decrypt", 2) + "\n"},
        {{"-algo=aes-cbc", "-numIter=2", "-numThreads=1", "-bufSize=64"}, 0,
            User + Threads(1) + Gbps("AES-CBC Encrypt", 2) + Gbps("AES-CBC Decrypt", 2) + "\n"},
        // The combined tests: one step, agreement or agreement with derivation as the flags run.
        {{"-algo=ECDHE-P256-RSA-2K", "-numIter=2", "-numThreads=1"}, 0,
            User + Threads(1) + Step("RSA dec + ECDH sec", 2) + "\n"},
        {{"-algo=ECDHE-ECDSA-P256", "-finalizekey", "-secretderive", "-numIter=2", "-numThreads=1"}, 0,
            User + Threads(1) + Step("ECDSA Sign + ECDH Secret", 2) + "\n"},
        {{"-algo=ECDHE-ECDSA-P256", "-verify", "-numIter=2", "-numThreads=1"}, 0, User + Threads(1) + "\n"},
        // Thread counts all above the limit: nothing measured, which is no success.
        {{"-algo=rsa", "-encrypt", "-numThreads=151", "-numIter=1"}, 2,
            "\nWarning: Number of Threads selected > Max Number of Threads (151 > 150)\n\n" + User +
                "Error: No thread count ran: the 151 threads asked for are more than the accelerator's limit of 150 "
                "threads.\n"},
        {{"-algo=rsa", "-encrypt", "-minThreads=151", "-maxThreads=300", "-numIter=1"}, 2,
            User + "Error: No thread count ran: the 151 to 300 threads asked for are more than the accelerator's "
                   "limit of 150 threads.\n"},
        {{"-algo=rsa", "-encrypt", "-minThreads=150", "-maxThreads=151", "-numIter=1"}, 0,
            User + Threads(150) + Step("RSA Encrypt", 1) + "\n"},
        {{"-interop", "-derivekey", "-algo=rsa"}, 0, User + "Can't run interoperability test in user space.\n"},
        // A failed request says so, shows no rate, and the run goes on.
        {{"-algo=ecdsa", "-ecccurve=secP256k1", "-sign", "-numIter=1", "-minThreads=1", "-maxThreads=2"}, 2,
            User + Threads(1) + "Error in CNG multi-thread sample : Test failed: 0xC0000002\n\n" + Threads(2) +
                "Error in CNG multi-thread sample : Test failed: 0xC0000002\n\n"},
        {{"-algo=ecdsa", "-ecccurve=secP256k1", "-generatekey", "-sign", "-numIter=1", "-numThreads=1"}, 2,
            User + Threads(1) + "Error in CNG multi-thread sample : Test failed: 0xC0000002\n" +
                "Error in CNG multi-thread sample : Test failed: 0xC0000002\n"},
    });
}

TEST_F(KeyprobeRun, CommandLineErrorsAndTheUsageTextEndWithExitCodeOne)
{
    StartMachine({"0x0A01"});
    for (const std::vector<std::string>& arguments : std::vector<std::vector<std::string>>{
             {}, {"-algo=bogus"}, {"-numThreads=0", "-algo=rsa"}, {"-help", "-algo=rsa"}}) {
        ClientResult result = Keyprobe(arguments);
        EXPECT_EQ(result.ExitCode, 1) << result.Output;
        EXPECT_NE(result.Output.find("Usage: keyprobe [flags]"), std::string::npos);
        EXPECT_EQ(result.Output.find("Running in"), std::string::npos);
    }
    ClientResult xts = Keyprobe({"-algo=aes-xts", "-interop"});
    EXPECT_EQ(xts.ExitCode, 1);
    EXPECT_EQ(xts.Output.rfind("\nError: aes-xts interoperability test is not supported\n\n", 0), 0u) << xts.Output;
}

// A value out of its range is refused before any test runs, naming the parameter, its value and
// what it may be: the back ends would only fail each request with a bare status, or run another
// key length than asked.
TEST_F(KeyprobeRun, AParameterOutOfItsRangeIsRefusedWithItsRange)
{
    StartMachine({"0x0A01"});
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    std::string processors = std::to_string(system.dwNumberOfProcessors);
    char mask[32];
    std::snprintf(mask, sizeof mask, "affinityMask=0x%llX", 1ULL << (system.dwNumberOfProcessors % 64));
    const struct {
        std::vector<std::string> Arguments;
        std::string Message;
    } cases[] = {
        {{"-algo=aes-cbc", "-bufSize=536870912"},
            "Error. The bufSize=536870912 value should be a number from 1 to 268435456 with 2 threads."},
        {{"-algo=aes-gcm", "-bufSize=134217728", "-minThreads=1", "-maxThreads=8"},
            "Error. The bufSize=134217728 value should be a number from 1 to 107374182 with 8 threads."},
        {{"-algo=aes-cbc", "-keyLength=17"}, "Error. The keyLength=17 value should be 16, 24 or 32 for AES."},
        {{"-algo=dh", "-keyLength=1000"},
            "Error. The keyLength=1000 value should be 768, 1024, 1536, 2048, 3072 or 4096 for DH."},
        {{"-algo=rsa", "-numIter=99999999999"},
            "Error. The numIter=99999999999 value should be a number from 1 to 2147483647."},
        {{"-algo=rsa", "-numThreads=1025"}, "Error. The numThreads=1025 value should be a number from 1 to 1024."},
        {{"-algo=rsa", std::string("-") + mask},
            std::string("Error. The '") + mask + "' hex value names no processor of this machine: it should set at "
                "least one of bits 0 to " + std::to_string(system.dwNumberOfProcessors - 1) + ", the machine's " +
                processors + " processors."},
    };
    for (const auto& c : cases) {
        if (system.dwNumberOfProcessors == 64 && c.Message.find("hex value") != std::string::npos) {
            continue; // every bit names a processor
        }
        // Short, should it run.
        std::vector<std::string> arguments = c.Arguments;
        if (c.Message.find("numIter") == std::string::npos) {
            arguments.push_back("-numIter=1");
        }
        ClientResult result = Keyprobe(arguments);
        EXPECT_EQ(result.ExitCode, 1) << c.Message;
        EXPECT_EQ(result.Output.rfind(c.Message + "\n\n", 0), 0u) << result.Output;
        EXPECT_NE(result.Output.find("Usage: keyprobe [flags]"), std::string::npos) << c.Message;
        EXPECT_EQ(result.Output.find("Running in"), std::string::npos) << c.Message;
    }
}

// Without an accelerator any range is 1 to 2; with an enabled virtual function the device sets
// no upper bound.
TEST_F(KeyprobeRun, TheDevicesPresentBoundTheThreadCounts)
{
    StartMachine({});
    ExpectRuns({
        {{"-algo=rsa", "-encrypt", "-numThreads=5", "-numIter=2"}, 0,
            User + Threads(1) + Step("RSA Encrypt", 2) + "\n" + Threads(2) + Step("RSA Encrypt", 2) + "\n"},
        {{"-algo=ecdsa", "-sign", "-minThreads=7", "-maxThreads=9", "-numIter=2"}, 0,
            User + Threads(1) + Step("ECDSA Sign Hash", 2) + "\n" + Threads(2) + Step("ECDSA Sign Hash", 2) + "\n"},
    });
    ASSERT_EQ(RunProgram({ACCELCTL_PATH, "add", "--pci-device", "0x0A01"}).ExitCode, 0);
    ASSERT_EQ(RunProgram({ACCELCTL_PATH, "add", "--pci-device", "0x0A02", "--vf"}).ExitCode, 0);
    ExpectRuns({
        {{"-algo=rsa", "-encrypt", "-numThreads=300", "-numIter=1"}, 0,
            User + Threads(300) + Step("RSA Encrypt", 1) + "\n"},
    });
}

// In kernel space the software provider has no derive-key and secret-derive steps: reaching one
// ends that thread count's work. The accelerator-backed provider has no kernel side at all.
TEST_F(KeyprobeRun, KernelSpaceSkipsWhatTheSoftwareProviderCannotDoThere)
{
    StartMachine({"0x0A01"});
    const std::string stages = Step("ECDH Stage 1", 2, false) + Step("ECDH Stage 2", 2, false);
    const std::string notFound = "Error in CNG multi-thread sample : 1168\n" + NotServed("ECDH", "kernel");
    ExpectRuns({
        {{"-algo=ecdh", "-derivekey", "-kernel", "-numIter=2", "-minThreads=1", "-maxThreads=2"}, 0,
            Kernel + Threads(1) + stages + Threads(2) + stages},
        {{"-algo=ecdh", "-finalizesecret", "-secretderive", "-kernel", "-numIter=2", "-numThreads=1"}, 0,
            Kernel + Threads(1) + stages + Step("ECDH Stage1 + Stage2", 2, false)},
        {{"-algo=rsa", "-decrypt", "-kernel", "-numIter=2", "-numThreads=1"}, 0,
            Kernel + Threads(1) + Step("RSA Decrypt", 2, false) + "\n"},
        {{"-algo=ecdh", "-derivekey", "-kernel", "-provider=hy", "-numIter=2", "-numThreads=1"}, 2,
            Kernel + Threads(1) + notFound + notFound + notFound + "\n"},
    });
    ExpectNothingLeft();
}

TEST_F(KeyprobeRun, KernelSpaceNeedsTheDriverFileBesideTheProgram)
{
    StartMachine({"0x0A01"});
    std::filesystem::remove(App + "/PymBCryptSample.sys");
    ExpectRuns({
        {{"-algo=rsa", "-kernel"}, 2,
            Kernel + "Driver: PymBCryptSample.SYS is not in the " + Windows(App) + " directory. \n" +
                "Unable to load driver from .\n"},
    });
    // The current directory is not where the file is looked for.
    std::filesystem::copy_file(SAMPLE_DRIVER_IMAGE, Root + "/PymBCryptSample.sys");
    std::string previous = std::filesystem::current_path();
    std::filesystem::current_path(Root);
    ClientResult result = Keyprobe({"-algo=rsa", "-kernel"});
    std::filesystem::current_path(previous);
    EXPECT_EQ(result.ExitCode, 2);
    EXPECT_NE(result.Output.find("is not in the " + Windows(App) + " directory"), std::string::npos);
    EXPECT_EQ(ServiceImage(), "");

    // A folder whose name, or whose name with the driver file's, is longer than a path may be.
    for (size_t length : {250, 300}) {
        std::string folder = Root;
        while (Windows(folder).size() + 1 < length) {
            folder += "/" + std::string(std::min<size_t>(200, length - Windows(folder).size() - 1), 'd');
        }
        ASSERT_EQ(Windows(folder).size(), length);
        Place(folder);
        ClientResult result = Keyprobe({"-algo=rsa", "-kernel"}, folder);
        EXPECT_EQ(result.Output, Kernel + "Current driver location concat failed.\nUnable to load driver from .")
            << length;
        EXPECT_EQ(result.ExitCode, 2);
    }
    ExpectNothingLeft();
}

// A left service of this image is reused (also after a failed start kept it), one of another
// image is refused and left as it was.
TEST_F(KeyprobeRun, ALeftServiceIsReusedOnlyForThisRunsDriverFile)
{
    StartMachine({"0x0A01"});
    const std::string rsa = Kernel + Threads(1) + Step("RSA Encrypt", 1, false) + "\n";
    const std::vector<std::string> arguments = {"-algo=rsa", "-encrypt", "-kernel", "-numIter=1", "-numThreads=1"};

    // No driver in the file: the start fails, the removal cannot stop the service, keeps it and
    // deletes the file.
    std::ofstream(App + "/PymBCryptSample.sys", std::ios::trunc) << "not a driver";
    ExpectRuns({
        {arguments, 2,
            Kernel + "StartService failure! Error = 193\nUnable to install driver from " + Copy +
                ".\nControlService failed!  Error = 1062 \nUnable to load driver from " + Copy + ".\n"},
    });
    EXPECT_EQ(ServiceImage(), Copy);
    EXPECT_FALSE(CopyExists());

    std::filesystem::copy_file(SAMPLE_DRIVER_IMAGE, App + "/PymBCryptSample.sys",
        std::filesystem::copy_options::overwrite_existing);
    ExpectRuns({{arguments, 0, rsa}});
    ExpectNothingLeft();

    // The image path as the kernel reads it, from the Windows directory.
    CreateSampleService("\\SystemRoot\\System32\\DRIVERS\\PymBCryptSample.sys", false);
    ExpectRuns({{arguments, 0, rsa}});
    ExpectNothingLeft();

    const std::string foreign = "C:\\Windows\\System32\\Drivers\\Foreign.sys";
    std::filesystem::copy_file(SAMPLE_DRIVER_IMAGE, Root + "/system32/drivers/Foreign.sys");
    CreateSampleService(foreign, false);
    ExpectRuns({
        {arguments, 2,
            Kernel + "CreateService failed!  Service PymBCryptSample exists for another driver than " + Copy +
                ". \nUnable to install driver from " + Copy + ".\nUnable to load driver from " + Copy + ".\n"},
    });
    EXPECT_EQ(ServiceImage(), foreign);
    EXPECT_EQ(ServiceState(), (DWORD)SERVICE_STOPPED);
    EXPECT_FALSE(CopyExists());
    EXPECT_TRUE(std::filesystem::exists(Root + "/system32/drivers/Foreign.sys"));
}

// A running driver whose device opens is used and left running; one whose device someone else
// holds is reused by the installation, and the device's open then fails.
TEST_F(KeyprobeRun, ARunningServiceIsUsedAndLeftAsItWas)
{
    StartMachine({"0x0A01"});
    const std::vector<std::string> arguments = {"-algo=rsa", "-encrypt", "-kernel", "-numIter=1", "-numThreads=1"};
    InstallDriver("PymBCryptSample", SAMPLE_DRIVER_IMAGE, SERVICE_DEMAND_START);
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    SC_HANDLE service = OpenServiceA(manager, "PymBCryptSample", SERVICE_START);
    ASSERT_TRUE(StartServiceA(service, 0, nullptr)) << GetLastError();
    CloseServiceHandle(service);
    CloseServiceHandle(manager);

    ExpectRuns({{arguments, 0, Kernel + Threads(1) + Step("RSA Encrypt", 1, false) + "\n"}});
    EXPECT_EQ(ServiceState(), (DWORD)SERVICE_RUNNING);
    EXPECT_TRUE(CopyExists());

    HANDLE device = CreateFileA("\\\\.\\PymBCryptSample", GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
        FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE) << GetLastError();
    ExpectRuns({
        {arguments, 2, Kernel + "Error: CreatFile Failed : 5\nUnable to load driver from " + Copy + ".\n"},
    });
    CloseHandle(device);
    EXPECT_EQ(ServiceState(), (DWORD)SERVICE_RUNNING);
}

// Reads the terminal until Text has appeared (true) or the program has ended (false); an empty
// Text reads to the end.
bool ReadUntil(int Terminal, const std::string& Text, std::string* Output)
{
    char buffer[256];
    while (Text.empty() || Output->find(Text) == std::string::npos) {
        ssize_t length = read(Terminal, buffer, sizeof buffer);
        if (length <= 0) {
            return false;
        }
        Output->append(buffer, (size_t)length);
    }
    return true;
}

TEST_F(KeyprobeRun, ASecondInstanceLeavesTheFirstOneItsDevice)
{
    StartMachine({"0x0A01"});
    int terminal;
    pid_t first = StartOnTerminal({App + "/keyprobe", "-algo=rsa", "-decrypt", "-keyLength=4096", "-kernel",
                                      "-numIter=400", "-numThreads=1"},
        &terminal);
    ASSERT_GT(first, 0);
    std::string firstOutput;
    ASSERT_TRUE(ReadUntil(terminal, "[RunTest] Running with 1 thread(s).", &firstOutput)) << firstOutput;

    ExpectRuns({
        {{"-algo=rsa", "-kernel"}, 2,
            Kernel +
                "WARNING: KEYPROBE application is already running. Cannot start another instance of KEYPROBE!\n"
                "Unable to load driver from .\n"},
    });
    EXPECT_EQ(waitpid(first, nullptr, WNOHANG), 0) << "the first instance ended before the second one ran";
    EXPECT_EQ(ServiceState(), (DWORD)SERVICE_RUNNING);

    ReadUntil(terminal, "", &firstOutput);
    close(terminal);
    int status = 0;
    waitpid(first, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_NE(firstOutput.find("Number of iterations               : 400"), std::string::npos) << firstOutput;
    ExpectNothingLeft();
}

// ---- End to end: UPymProv registered, PymProv.sys and the simulated accelerator in the host ----

// Every rate a run printed, beside the rate its printed time and iterations give (2048-byte
// buffers for Gbps): a slow run prints small rates, a 0.00 Gbps among them.
std::vector<std::pair<std::string, std::string>> Rates(const std::string& Output)
{
    std::vector<std::pair<std::string, std::string>> rates;
    std::regex step(R"(Time \[ns\] +: (\d+)\n +Number of iterations +: (\d+)\n[^\n]*(Ops/s *|Ops Gbps +): (\d+\.\d\d))");
    for (auto it = std::sregex_iterator(Output.begin(), Output.end(), step); it != std::sregex_iterator(); ++it) {
        long long time = std::stoll((*it)[1]);
        long double rate = 1000000000.0L / (long double)time * std::stoi((*it)[2]);
        if ((*it)[3].str().find("Gbps") != std::string::npos) {
            rate = 2048 * rate * 8 / 1000000000;
        }
        char text[64];
        std::snprintf(text, sizeof text, "%.2Lf", rate);
        rates.emplace_back((*it)[4], text);
    }
    return rates;
}

class KeyprobeRoad : public KeyprobeRun {
protected:
    void SetUp() override
    {
        KeyprobeRun::SetUp();
        InstallRoad();
        ASSERT_NO_FATAL_FAILURE(RegisterProvider());
        StartHost();
    }

    // The calls of the accelerator's entries that the family's work reaches.
    size_t FamilyCalls(const std::string& Family)
    {
        std::string status = RunProgram({ACCELCTL_PATH, "status"}).Output;
        size_t calls = 0;
        for (const auto& work : DeviceWork) {
            calls += Family == work.Family ? EntryCalls(status, work.Entry) : 0;
        }
        return calls;
    }

    // A run whose lines are Expected, Count rates among them, each the one its time gives.
    void ExpectRates(const std::vector<std::string>& Arguments, const std::string& Expected, size_t Count)
    {
        ClientResult result = RunKeyprobe(Arguments);
        std::string body = Body(result.Output + "\n");
        EXPECT_EQ(body, Expected) << Arguments[0] << " " << Arguments[1];
        EXPECT_EQ(result.ExitCode, 0) << Arguments[0] << " " << Arguments[1];
        auto rates = Rates(result.Output);
        EXPECT_EQ(rates.size(), Count) << result.Output;
        for (const auto& [printed, measured] : rates) {
            EXPECT_EQ(printed, measured) << result.Output;
        }
    }
};

// The software provider leaves the device alone; the accelerator-backed one reaches it through
// UPymProv and PymProv.sys.
TEST_F(KeyprobeRoad, UserSpaceRunsEachFamilyWithBothProviders)
{
    const struct {
        const char* Family;
        const char* First;
        const char* Second;
    } families[] = {{"rsa", "RSA Encrypt", "RSA Decrypt"}, {"ecdsa", "ECDSA Sign Hash", "ECDSA Verify Signature"},
        {"ecdh", "ECDH Stage 1", "ECDH Stage 2"}, {"dsa", "DSA Sign Hash", "DSA Verify Signature"},
        {"dh", "DH Stage 1", "DH Stage 2"}};
    for (const auto& f : families) {
        for (const char* provider : {"sw", "hy"}) {
            size_t before = FamilyCalls(f.Family);
            ExpectRates({std::string("-algo=") + f.Family, std::string("-provider=") + provider, "-numIter=4",
                            "-numThreads=1"},
                User + Threads(1) + Step(f.First, 4) + Step(f.Second, 4), 2);
            size_t after = FamilyCalls(f.Family);
            if (std::string(provider) == "hy") {
                EXPECT_GT(after, before) << f.Family;
            } else {
                EXPECT_EQ(after, before) << f.Family;
            }
        }
    }
}

// After the README's set-up the installer lists the HYL provider last: a run that asks for it
// opens it by name and reaches the device, and fails when it is not registered or its service
// is stopped, instead of measuring the software provider under its name.
TEST_F(KeyprobeRoad, TheHylProviderIsOpenedByNameWhereverItIsListed)
{
    ASSERT_EQ(RunProgram({INSTALLER_PATH, "-unregister"}).ExitCode, 0);
    ASSERT_EQ(RunProgram({INSTALLER_PATH, "-register", "-all"}).ExitCode, 0);
    auto run = [&](const char* Family) {
        return RunKeyprobe({std::string("-algo=") + Family, "-provider=hy", "-numIter=4", "-numThreads=1"});
    };
    for (const char* family : {"rsa", "ecdsa", "ecdh"}) {
        size_t before = FamilyCalls(family);
        ClientResult result = run(family);
        EXPECT_EQ(result.ExitCode, 0) << result.Output;
        EXPECT_GT(FamilyCalls(family), before) << family;
    }

    ASSERT_EQ(RunProgram({INSTALLER_PATH, "-unregister"}).ExitCode, 0);
    ClientResult unregistered = run("ecdh");
    EXPECT_EQ(unregistered.ExitCode, 2);
    EXPECT_NE(unregistered.Output.find("Error in CNG multi-thread sample : Test failed: 0xC0000225\n" +
                  NotServed("ECDH", "user")),
        std::string::npos)
        << unregistered.Output;

    ASSERT_EQ(RunProgram({INSTALLER_PATH, "-register", "-all"}).ExitCode, 0);
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = OpenServiceA(manager, "pymprovuser", SERVICE_STOP);
    SERVICE_STATUS status;
    EXPECT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
    size_t before = FamilyCalls("rsa");
    ClientResult unreachable = run("rsa");
    EXPECT_EQ(unreachable.ExitCode, 2) << unreachable.Output;
    EXPECT_EQ(FamilyCalls("rsa"), before);
}

// Each agreement step runs the operation its label names, also when several step flags are
// given: what a run with two of them makes the accelerator do is what the two single-flag runs
// make it do, less the two stages each of those runs too.
TEST_F(KeyprobeRoad, EachStepOfSeveralRunsItsOwnOperation)
{
    for (const char* family : {"ecdh", "dh"}) {
        auto calls = [&](std::vector<std::string> Steps) {
            std::vector<std::string> arguments = {std::string("-algo=") + family, "-provider=hy", "-numIter=6",
                "-numThreads=1"};
            arguments.insert(arguments.end(), Steps.begin(), Steps.end());
            size_t before = FamilyCalls(family);
            ClientResult result = RunKeyprobe(arguments);
            EXPECT_EQ(result.ExitCode, 0) << result.Output;
            return FamilyCalls(family) - before;
        };
        size_t stages = calls({});
        size_t derive = calls({"-derivekey"});
        size_t combined = calls({"-finalizesecret"});
        size_t both = calls({"-derivekey", "-finalizesecret"});
        EXPECT_LT(derive, combined) << family; // the steps do tell apart
        EXPECT_EQ(both + stages, derive + combined) << family;
    }
}

// Every example of the usage text that names the Strovant provider runs on it.
TEST_F(KeyprobeRoad, TheUsageTextsExamplesOfTheHylProviderRun)
{
    ClientResult help = RunKeyprobe({"-help"});
    std::vector<std::vector<std::string>> examples;
    std::istringstream lines(help.Output);
    for (std::string line; std::getline(lines, line);) {
        bool first = line.rfind("  keyprobe ", 0) == 0;
        if (!first && !(line.rfind("           -", 0) == 0 && !examples.empty())) {
            continue;
        }
        if (first) {
            examples.emplace_back();
        }
        std::istringstream words(line.substr(first ? 11 : 0));
        for (std::string word; words >> word;) {
            examples.back().push_back(word);
        }
    }
    size_t hyl = 0;
    for (std::vector<std::string> example : examples) {
        if (std::find(example.begin(), example.end(), "-provider=hy") == example.end()) {
            continue;
        }
        hyl++;
        example.push_back("-numIter=2");
        ClientResult result = RunKeyprobe(example);
        EXPECT_EQ(result.ExitCode, 0) << result.Output;
        EXPECT_EQ(result.Output.find("Error"), std::string::npos) << result.Output;
    }
    EXPECT_GT(hyl, 0u) << help.Output;
}

// User-mode AES stays with the software provider: a run that asks the HYL provider for it says
// so, as one of an algorithm the HYL provider is not registered for does.
TEST_F(KeyprobeRoad, ARunOfAnAlgorithmTheHylProviderDoesNotServeSaysSo)
{
    const std::string notFound = "Error in CNG multi-thread sample : Test failed: 0xC0000225\n";
    ExpectRuns({
        {{"-algo=aes-gcm", "-provider=hy", "-numIter=2", "-numThreads=1"}, 2,
            User + Threads(1) + notFound + NotServed("AES", "user") + notFound + NotServed("AES", "user") + "\n"},
        {{"-algo=aes-xts", "-provider=hy", "-encrypt", "-numIter=2", "-numThreads=1"}, 2,
            User + Threads(1) + notFound + NotServed("XTS-AES", "user") + "\n"},
    });
}

// The kernel host killed under a run: the device the run went through went away, and the run
// says so after the request's own failure.
TEST_F(KeyprobeRoad, ARunWhoseKernelHostIsKilledSaysTheDeviceWentAway)
{
    const struct {
        std::vector<std::string> Arguments;
        std::string Failure;
    } runs[] = {
        {{"-algo=rsa", "-decrypt", "-kernel"},
            "Error in CNG multi-thread sample : 1617\nError: Device \\\\.\\PymBCryptSample went away during the "
            "run: its driver or the kernel host stopped (error 1617)\n"},
        {{"-algo=rsa", "-decrypt", "-provider=hy"},
            "Error in CNG multi-thread sample : Test failed: 0xC0000001\nError: Device \\\\.\\PYMPROVUSER of the "
            "HYL provider went away: its driver or the kernel host stopped (status 0xC0000001)\n"},
    };
    // With software fail-over on, a call that finds the device gone may go to the software twin and
    // the run go on for all its iterations: off, the run ends at the first call the device misses.
    ASSERT_NO_FATAL_FAILURE(DisableSoftwareFailOver());
    for (const auto& r : runs) {
        if (HostPid == 0) {
            StartHost();
        }
        std::vector<std::string> command = {App + "/keyprobe", "-numIter=100000000", "-numThreads=1"};
        command.insert(command.end(), r.Arguments.begin(), r.Arguments.end());
        int terminal;
        pid_t keyprobe = StartOnTerminal(command, &terminal);
        ASSERT_GT(keyprobe, 0);
        std::string output;
        ASSERT_TRUE(ReadUntil(terminal, "[RunTest] Running with 1 thread(s).", &output)) << output;
        kill(HostPid, SIGKILL);
        waitpid(HostPid, nullptr, 0);
        HostPid = 0;
        ReadUntil(terminal, "", &output);
        close(terminal);
        int status = 0;
        waitpid(keyprobe, &status, 0);
        EXPECT_EQ(WEXITSTATUS(status), 2) << output;
        // The terminal ends its lines with a carriage return too.
        output = std::regex_replace(output, std::regex("\r\n"), "\n");
        EXPECT_NE(output.find("[RunTest] Running with 1 thread(s).\n" + r.Failure), std::string::npos) << output;
    }
}

TEST_F(KeyprobeRoad, TheAesValuesRunInUserAndKernelSpace)
{
    const struct {
        const char* Value;
        const char* Label;
    } values[] = {{"aes-cbc", "AES-CBC"}, {"aes-gcm", "AES-GCM"}, {"aes-ccm", "AES-CCM"}, {"aes-xts", "AES-XTS"}};
    for (const auto& v : values) {
        for (bool kernel : {false, true}) {
            std::vector<std::string> arguments = {std::string("-algo=") + v.Value, "-numIter=4", "-numThreads=1"};
            if (kernel) {
                arguments.push_back("-kernel");
            }
            std::string label = v.Label;
            ExpectRates(arguments,
                (kernel ? Kernel : User) + Threads(1) + Gbps(label + " Encrypt", 4) + Gbps(label + " Decrypt", 4), 2);
            ExpectNothingLeft();
        }
    }
}

// Kernel CNG has the software provider only: the interoperability test cannot open the HYL
// provider, and the accelerator-backed benchmark fails its requests.
TEST_F(KeyprobeRoad, KernelSpaceRunsTheSoftwareProviderOnly)
{
    ExpectRates({"-algo=rsa", "-kernel", "-numIter=4", "-numThreads=1"},
        Kernel + Threads(1) + Step("RSA Encrypt", 4, false) + Step("RSA Decrypt", 4, false), 2);
    ExpectNothingLeft();
    ExpectRuns({
        {{"-algo=rsa", "-interop", "-kernel"}, 2,
            Kernel + "Interoperability test failed.\nInterop stage: Cannot open the HYL provider: 0xC0000225"},
        {{"-algo=rsa", "-provider=hy", "-kernel", "-numIter=4", "-numThreads=1"}, 2,
            Kernel + Threads(1) + "Error in CNG multi-thread sample : 1168\n" + NotServed("RSA", "kernel") +
                "Error in CNG multi-thread sample : 1168\n" + NotServed("RSA", "kernel")},
    });
    ExpectNothingLeft();
}

} // namespace
