// The kernel host on a temporary machine: drivers loaded from registered services, used by
// separate client processes.
#include "host_fixture.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

namespace {

using KernelHost = KernelHostTest;

std::string Text(DWORD Error) { return "error " + std::to_string(Error); }

// The host's log says First, and later Second.
testing::AssertionResult InOrder(const std::string& Log, const std::string& First, const std::string& Second)
{
    size_t first = Log.find(First);
    size_t second = Log.find(Second);
    if (first == std::string::npos || second == std::string::npos || first > second) {
        return testing::AssertionFailure() << "\"" << First << "\" and later \"" << Second << "\" in\n" << Log;
    }
    return testing::AssertionSuccess();
}

void Kill(pid_t Client)
{
    kill(Client, SIGKILL);
    int status;
    waitpid(Client, &status, 0);
}

TEST_F(KernelHost, ServesADeviceOfARegisteredServiceToClientProcesses)
{
    InstallDriver("HylHostTest", DRIVER_A_PATH, SERVICE_SYSTEM_START);
    StartHost();
    EXPECT_EQ(RunClient({"echo", "HylHostTest"}).Output, Text(ERROR_SUCCESS));
    EXPECT_EQ(RunClient({"echo", "hylhosttest"}).Output, Text(ERROR_SUCCESS)); // names ignore case
    // Completed before the host answers, the request was still pended, and the call says so.
    EXPECT_EQ(RunClient({"echo-pended", "HylHostTest"}).Output, Text(ERROR_SUCCESS) + " pended 1");
    // Requests answered as they are made need no thread in the client beside the caller's.
    EXPECT_EQ(RunClient({"threads", "HylHostTest"}).Output, "threads 0");
    ClientResult identity = RunClient({"identity", "HylHostTest"});
    unsigned long long seen = 0;
    int self = -1;
    ASSERT_EQ(std::sscanf(identity.Output.c_str(), "pid %llu self %d", &seen, &self), 2) << identity.Output;
    EXPECT_EQ(seen, (unsigned long long)self);
}

TEST_F(KernelHost, WithoutAHostOrADeviceAnOpenFindsNothing)
{
    EXPECT_EQ(RunClient({"open", "HylHostTest", "C0000000"}).Output, Text(ERROR_FILE_NOT_FOUND));
    InstallDriver("HylHostTest", DRIVER_A_PATH, SERVICE_AUTO_START);
    StartHost();
    EXPECT_EQ(RunClient({"open", "NoSuchDevice", "C0000000"}).Output, Text(ERROR_FILE_NOT_FOUND));
    // A host that died leaves its socket file behind; nothing answers there.
    kill(HostPid, SIGKILL);
    waitpid(HostPid, nullptr, 0);
    HostPid = 0;
    ASSERT_TRUE(std::filesystem::exists(Root + "/kernel.sock"));
    EXPECT_EQ(RunClient({"open", "HylHostTest", "C0000000"}).Output, Text(ERROR_FILE_NOT_FOUND));
}

TEST_F(KernelHost, LoadsInStartOrderAndUnloadsInReverse)
{
    InstallDriver("HylHostTestB", DRIVER_B_PATH, SERVICE_AUTO_START);
    InstallDriver("HylHostTestA", DRIVER_A_PATH, SERVICE_BOOT_START);
    InstallDriver("HylHostDemand", DRIVER_C_PATH, SERVICE_DEMAND_START);
    StartHost();
    EXPECT_EQ(RunClient({"open", "HylHostDemand", "C0000000"}).Output, Text(ERROR_FILE_NOT_FOUND));
    ASSERT_EQ(StopHost(), 0);
    std::string log = HostLog();
    EXPECT_TRUE(InOrder(log, "service HylHostTestA: loaded", "service HylHostTestB: loaded"));
    EXPECT_TRUE(InOrder(log, "service HylHostTestB: unloaded", "service HylHostTestA: unloaded"));
    EXPECT_EQ(log.find("HylHostDemand"), std::string::npos) << log;
}

TEST_F(KernelHost, ADriverWhoseDeviceAnEarlierOneHoldsOpenUnloadsAfterIt)
{
    InstallDriver("HylHostTestA", DRIVER_A_PATH, SERVICE_BOOT_START);
    InstallDriver("HylHostTestB", DRIVER_B_PATH, SERVICE_AUTO_START);
    StartHost();
    EXPECT_EQ(RunClient({"open-device", "HylHostTestA", "\\Device\\HylHostTestB"}).Output, Text(ERROR_SUCCESS));
    ASSERT_EQ(StopHost(), 0);
    EXPECT_TRUE(InOrder(HostLog(), "service HylHostTestA: unloaded", "service HylHostTestB: unloaded"));
}

TEST_F(KernelHost, EachDriverImageKeepsItsOwnCopyOfALibrary)
{
    InstallDriver("HylHostTestA", DRIVER_A_PATH, SERVICE_AUTO_START);
    InstallDriver("HylHostTestB", DRIVER_B_PATH, SERVICE_AUTO_START);
    StartHost();
    EXPECT_EQ(RunClient({"loads", "HylHostTestA"}).Output, "loads 1");
    EXPECT_EQ(RunClient({"loads", "HylHostTestB"}).Output, "loads 1");
}

TEST_F(KernelHost, LogsWhyALoadFailedAndServesTheRest)
{
    InstallDriver("HylHostTest", DRIVER_A_PATH, SERVICE_AUTO_START);
    InstallDriver("HylHostMissing", DRIVER_B_PATH, SERVICE_AUTO_START);
    std::filesystem::remove(Root + "/system32/drivers/" + std::filesystem::path(DRIVER_B_PATH).filename().string());
    InstallDriver("HylHostBroken", DRIVER_C_PATH, SERVICE_AUTO_START);
    std::ofstream(Root + "/system32/drivers/" + std::filesystem::path(DRIVER_C_PATH).filename().string())
        << "not an image";
    StartHost();
    EXPECT_EQ(RunClient({"echo", "HylHostTest"}).Output, Text(ERROR_SUCCESS));
    std::string log = HostLog();
    EXPECT_NE(log.find("service HylHostMissing: image"), std::string::npos) << log;
    EXPECT_NE(log.find("not found"), std::string::npos) << log;
    EXPECT_NE(log.find("service HylHostBroken: image"), std::string::npos) << log;
    EXPECT_NE(log.find("does not load"), std::string::npos) << log;
}

TEST_F(KernelHost, ProcessNotifyFiresOnceWhenAClientIsKilledWithRequestsPending)
{
    InstallDriver("HylHostTest", DRIVER_A_PATH, SERVICE_AUTO_START);
    StartHost();
    std::string line;
    pid_t client = StartClient({"pend", "HylHostTest", "3"}, &line);
    ASSERT_EQ(line, "pending");
    Kill(client);
    std::string pid = std::to_string(client);
    EXPECT_EQ(RunClient({"wait-exit", "HylHostTest", pid}).Output, "exits 1");
    EXPECT_EQ(RunClient({"exits", "HylHostTest", pid}).Output, "exits 1");
    EXPECT_EQ(RunClient({"echo", "HylHostTest"}).Output, Text(ERROR_SUCCESS));
}

TEST_F(KernelHost, AClientKilledMidRequestLeavesTheHostHealthy)
{
    InstallDriver("HylHostTest", DRIVER_A_PATH, SERVICE_AUTO_START);
    StartHost();
    for (int round = 0; round < 3; ++round) {
        std::string line;
        pid_t client = StartClient({"busy", "HylHostTest"}, &line);
        ASSERT_EQ(line, "busy");
        Kill(client);
        EXPECT_EQ(RunClient({"echo", "HylHostTest"}).Output, Text(ERROR_SUCCESS));
    }
}

TEST_F(KernelHost, TheDevicesSecurityDescriptorDecidesWhatAnOpenMayAskFor)
{
    InstallDriver("HylHostTest", DRIVER_A_PATH, SERVICE_AUTO_START);
    StartHost();
    const uid_t nobody = 65534;
    EXPECT_EQ(RunClient({"open", "HylHostTest", "C0000000"}, nobody).Output, Text(ERROR_ACCESS_DENIED));
    EXPECT_EQ(RunClient({"open", "HylHostTest", "80000000"}, nobody).Output, Text(ERROR_SUCCESS));
    EXPECT_EQ(RunClient({"echo", "HylHostTest"}).Output, Text(ERROR_SUCCESS)); // root is SYSTEM
    // A read-only handle is refused the control codes that need write access.
    EXPECT_EQ(RunClient({"write", "HylHostTest"}, nobody).Output, Text(ERROR_ACCESS_DENIED));
    EXPECT_EQ(RunClient({"write", "HylHostTest"}).Output, Text(ERROR_ACCESS_DENIED));
}

// Every message says who sent it: a process the host knew as root that has become another user
// is not served as root any more.
TEST_F(KernelHost, AProcessThatLeftRootIsNoLongerServedAsRoot)
{
    InstallDriver("HylHostTest", DRIVER_A_PATH, SERVICE_AUTO_START);
    StartHost();
    EXPECT_EQ(RunClient({"drop", "HylHostTest"}).Output, Text(ERROR_ACCESS_DENIED));
    EXPECT_EQ(RunClient({"echo", "HylHostTest"}).Output, Text(ERROR_SUCCESS));
}

TEST_F(KernelHost, AForkedChildSpeaksAsItselfAndNeverOnItsParentsHandles)
{
    InstallDriver("HylHostTest", DRIVER_A_PATH, SERVICE_AUTO_START);
    StartHost();
    // The child of a threaded client starts threads of its own, which the thread sanitizer
    // allows only when told.
    const char* sanitizer = std::getenv("TSAN_OPTIONS");
    std::string options = std::string(sanitizer != nullptr ? sanitizer : "") + " die_after_fork=0";
    setenv("TSAN_OPTIONS", options.c_str(), 1);
    ClientResult result = RunClient({"fork", "HylHostTest"});
    if (sanitizer != nullptr) {
        setenv("TSAN_OPTIONS", sanitizer, 1);
    } else {
        unsetenv("TSAN_OPTIONS");
    }
    EXPECT_EQ(result.ExitCode, 0) << result.Output;
    int child = 0;
    unsigned error = 0;
    unsigned long long seen = 0;
    ASSERT_EQ(std::sscanf(result.Output.c_str(), "child %d inherited %u fresh %llu", &child, &error, &seen), 3)
        << result.Output;
    EXPECT_EQ(error, (unsigned)ERROR_INVALID_HANDLE);
    EXPECT_EQ(seen, (unsigned long long)child);
}

TEST_F(KernelHost, ARequestThatOutlivesItsClientNeverReachesTheProcessThatTakesItsPid)
{
    InstallDriver("HylHostTest", DRIVER_A_PATH, SERVICE_AUTO_START);
    // The client runs its own host in a pid namespace, where it can hand the pid on at once.
    ClientResult result = RunClient({"reuse", "HylHostTest", HYLHOST_PATH});
    if (result.Output == "unsupported") {
        GTEST_SKIP() << "no pid namespace for the test";
    }
    ASSERT_EQ(result.ExitCode, 0) << result.Output;
    EXPECT_EQ(result.Output, "write C000010A memory untouched"); // STATUS_PROCESS_IS_TERMINATING
}

// The read (syscr:) or write (syscw:) calls the process has made, its reads and writes of
// clients' memory among them.
ULONG64 IoCalls(pid_t Process, const std::string& Calls)
{
    std::ifstream io("/proc/" + std::to_string(Process) + "/io");
    std::string name;
    ULONG64 value = 0;
    while (io >> name >> value && name != Calls) {
    }
    return value;
}

// Small buffers travel with their request, and a small buffered output that the request gives
// while it is served goes back with its answer, written by the client's own receive: the host
// neither reads nor writes the client's memory for them. A buffer the client itself cannot read,
// or a read-only output, is refused as before, also an output the client made read-only while its
// request was in the driver, which stays as it was.
TEST_F(KernelHost, SmallBuffersTravelWithTheirRequestAndAnswerAndUnreachableOnesAreStillRefused)
{
    InstallDriver("HylHostTest", DRIVER_A_PATH, SERVICE_SYSTEM_START);
    StartHost();
    const int requests = 200;
    ULONG64 reads = IoCalls(HostPid, "syscr:");
    ULONG64 writes = IoCalls(HostPid, "syscw:");
    EXPECT_EQ(RunClient({"echoes", "HylHostTest", std::to_string(requests)}).Output, Text(ERROR_SUCCESS));
    EXPECT_LT(IoCalls(HostPid, "syscr:") - reads, (ULONG64)requests / 4);
    EXPECT_LT(IoCalls(HostPid, "syscw:") - writes, (ULONG64)requests / 4);
    std::string refused = std::to_string(ERROR_NOACCESS);
    EXPECT_EQ(RunClient({"bad-buffers", "HylHostTest"}).Output,
        "unreadable " + refused + " ending " + refused + " read-only " + refused);
    EXPECT_EQ(RunClient({"read-only-answer", "HylHostTest"}).Output, "error " + refused + " untouched then 0");
}

// A figure of the process's status file: memory in KiB, or the number of threads.
long StatusField(pid_t Process, const std::string& Field)
{
    std::ifstream status("/proc/" + std::to_string(Process) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind(Field + ":", 0) == 0) {
            return std::stol(line.substr(Field.size() + 1));
        }
    }
    return -1;
}

// The most memory the process has held at once, in KiB.
long PeakKiB(pid_t Process) { return StatusField(Process, "VmHWM"); }

struct Holdings {
    long Threads;
    long Descriptors;
    long ResidentKiB;
};

Holdings HoldingsOf(pid_t Process)
{
    auto descriptors = std::filesystem::directory_iterator("/proc/" + std::to_string(Process) + "/fd");
    return {StatusField(Process, "Threads"), (long)std::distance(descriptors, {}), StatusField(Process, "VmRSS")};
}

// Memory a host may keep after a burst. The sanitizers' runtimes keep their own for every thread
// there was; ThreadSanitizer's grows with how many overlapped (160 to 390 MiB after a flood of 128
// on a loaded machine), so no bound holds there and the plain build's is the check.
#if defined(__SANITIZE_THREAD__)
constexpr long KeptKiB = std::numeric_limits<long>::max();
#elif defined(__SANITIZE_ADDRESS__)
constexpr long KeptKiB = 128L * 1024;
#else
constexpr long KeptKiB = 16L * 1024;
#endif

// Waits, within bounds, for the threads and descriptors of the connections that went to end.
void ExpectBackToBaseline(pid_t Process, const Holdings& Baseline)
{
    Holdings now = HoldingsOf(Process);
    for (int i = 0; i < 1000 && (now.Threads > Baseline.Threads || now.Descriptors > Baseline.Descriptors); ++i) {
        Sleep(10);
        now = HoldingsOf(Process);
    }
    EXPECT_LE(now.Threads, Baseline.Threads);
    EXPECT_LE(now.Descriptors, Baseline.Descriptors);
    EXPECT_LT(now.ResidentKiB - Baseline.ResidentKiB, KeptKiB) << Baseline.ResidentKiB << " KiB before";
}

// The host's threads that come and go with its connections and work ("hyl reader", "hyl writer",
// "hyl worker"), exiting ones among them.
size_t PassingThreads(pid_t Process)
{
    size_t count = 0;
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(Process) + "/task", error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        count += name.rfind("hyl ", 0) == 0;
    }
    return count;
}

// The count of passing threads once Reached holds of it, or after a bounded wait: a thread is
// counted once it runs and has named itself.
size_t PassingThreadsOnce(pid_t Process, bool (*Reached)(size_t))
{
    size_t passing = PassingThreads(Process);
    for (int i = 0; i < 6000 && !Reached(passing); ++i) {
        Sleep(10);
        passing = PassingThreads(Process);
    }
    return passing;
}

// Waits, within bounds, until the host is at rest (its idle workers leave after a second): only
// then does a limit on its threads leave it a known room.
void WaitAtRest(pid_t Process)
{
    ASSERT_EQ(PassingThreadsOnce(Process, [](size_t Count) { return Count == 0; }), 0u);
}

// A process that sends from one thread is read by one reader, which answers each request itself:
// its requests start no thread of the host beside the connection's reader and writer.
TEST_F(KernelHost, AOneThreadedClientIsServedByItsConnectionsReaderAlone)
{
    InstallDriver("HylHostTest", DRIVER_A_PATH, SERVICE_AUTO_START);
    StartHost();
    ASSERT_NO_FATAL_FAILURE(WaitAtRest(HostPid));
    std::string line;
    pid_t client = StartClient({"steady", "HylHostTest", "200"}, &line);
    EXPECT_EQ(line, "steady 0");
    EXPECT_EQ(PassingThreadsOnce(HostPid, [](size_t Count) { return Count >= 2; }), 2u);
    Kill(client);
}

// Threads of one process share its connection: a request one of them has held in the driver
// leaves the connection read, so another's request beside it is answered, and can release it.
TEST_F(KernelHost, ARequestHeldInTheDriverLeavesItsConnectionServingTheOthers)
{
    InstallDriver("HylHostTest", DRIVER_A_PATH, SERVICE_AUTO_START);
    StartHost();
    EXPECT_EQ(RunClient({"beside", "HylHostTest"}).Output, "holding 1 released 0");
}

TEST_F(KernelHost, AClientsBuffersAreChargedToItsQuotaBeforeTheHostAllocatesThem)
{
    InstallDriver("HylHostTest", DRIVER_A_PATH, SERVICE_AUTO_START);
    ASSERT_NO_FATAL_FAILURE(SetMemoryManagementValue(u"NonPagedPoolQuota", 16)); // MiB
    StartHost();
    const uid_t nobody = 65534;
    ASSERT_EQ(RunClient({"quota", "HylHostTest"}, nobody).ExitCode, 0); // the host's threads are made
    long before = PeakKiB(HostPid);
    // 2 GiB at once is refused; of 4 MiB requests the quota holds four system buffers, or four
    // locks (each charged its pages once).
    EXPECT_EQ(RunClient({"quota", "HylHostTest"}, nobody).Output,
        "buffered 1816 4 direct 1816 4 neither 1816 4"); // ERROR_NOT_ENOUGH_QUOTA
    long after = PeakKiB(HostPid);
    EXPECT_LT(after - before, 64L * 1024) << before << " KiB before, " << after << " KiB after";
    // Every charge was returned: the same requests fare the same.
    EXPECT_EQ(RunClient({"quota", "HylHostTest"}, nobody).Output, "buffered 1816 4 direct 1816 4 neither 1816 4");
}

// The memory a user's processes hold together is bounded too: another of its processes gets only
// what the first leaves of it, while another user's process is served in full.
TEST_F(KernelHost, AUsersProcessesShareItsQuotaWhileOtherUsersAreServed)
{
    InstallDriver("HylHostTest", DRIVER_A_PATH, SERVICE_AUTO_START);
    ASSERT_NO_FATAL_FAILURE(SetMemoryManagementValue(u"NonPagedPoolQuota", 16)); // MiB, each process
    ASSERT_NO_FATAL_FAILURE(SetMemoryManagementValue(u"NonPagedPoolUserQuota", 24)); // MiB, all of a user's
    StartHost();
    const uid_t nobody = 65534;
    const uid_t other = 65533;
    std::string line;
    pid_t holder = StartClient({"pend", "HylHostTest", "4", std::to_string(4 << 20)}, &line, nobody);
    ASSERT_EQ(line, "pending");
    EXPECT_EQ(RunClient({"quota", "HylHostTest"}, nobody).Output, "buffered 1816 2 direct 1816 2 neither 1816 2");
    EXPECT_EQ(RunClient({"quota", "HylHostTest"}, other).Output, "buffered 1816 4 direct 1816 4 neither 1816 4");
    Kill(holder);
    std::string pid = std::to_string(holder);
    EXPECT_EQ(RunClient({"wait-exit", "HylHostTest", pid}).Output, "exits 1");
    EXPECT_EQ(RunClient({"quota", "HylHostTest"}, nobody).Output, "buffered 1816 4 direct 1816 4 neither 1816 4");
}

// What a host may hold over its callers' charges: the sanitizers' runtimes keep state for the
// memory the host allocates (ThreadSanitizer's as large as the memory itself, so no bound holds
// there and the plain build's is the check).
#if defined(__SANITIZE_THREAD__)
constexpr long ChargeOverheadKiB = std::numeric_limits<long>::max() / 2;
#elif defined(__SANITIZE_ADDRESS__)
constexpr long ChargeOverheadKiB = 32L * 1024;
#else
constexpr long ChargeOverheadKiB = 16L * 1024;
#endif

// A write lock holds its copy and the snapshot of what it read, and is charged both: however
// many of its processes a user runs, the host holds no more for them than the user's quota,
// while another user is served in full.
TEST_F(KernelHost, AUsersWriteLocksHoldNoMoreOfTheHostThanItsQuota)
{
    InstallDriver("HylHostTest", DRIVER_A_PATH, SERVICE_AUTO_START);
    ASSERT_NO_FATAL_FAILURE(SetMemoryManagementValue(u"NonPagedPoolQuota", 32)); // MiB, each process
    ASSERT_NO_FATAL_FAILURE(SetMemoryManagementValue(u"NonPagedPoolUserQuota", 64)); // MiB, all of a user's
    StartHost();
    const uid_t nobody = 65534;
    const uid_t other = 65533;
    ASSERT_EQ(RunClient({"open", "HylHostTest", "80000000"}, nobody).Output, Text(ERROR_SUCCESS)); // the host's threads are made
    long before = PeakKiB(HostPid);
    std::vector<pid_t> holders;
    int pended = 0;
    for (int i = 0; i < 4; ++i) {
        std::string line;
        holders.push_back(StartClient({"pend-write-locks", "HylHostTest", "4", std::to_string(8 << 20)}, &line, nobody));
        int count = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "pending %d", &count), 1) << line;
        pended += count;
    }
    // Each 8 MiB lock holds 16 MiB: two fit a process, four the user.
    EXPECT_EQ(pended, 4);
    long after = PeakKiB(HostPid);
    EXPECT_LT(after - before, 64L * 1024 + ChargeOverheadKiB) << before << " KiB before, " << after << " KiB after";
    EXPECT_EQ(RunClient({"quota", "HylHostTest"}, other).Output, "buffered 1816 8 direct 1816 8 neither 1816 8");
    for (pid_t holder : holders) {
        Kill(holder);
    }
}

// What one user makes the host log is counted, not written line by line: a flood of completions
// whose outputs are out of reach adds a few lines, not one for each.
TEST_F(KernelHost, AFloodOfRefusedCompletionsGrowsTheLogByAFewLines)
{
    InstallDriver("HylHostTest", DRIVER_A_PATH, SERVICE_AUTO_START);
    StartHost();
    size_t before = HostLog().size();
    EXPECT_EQ(RunClient({"unreachable-outputs", "HylHostTest", "512"}, 65534).Output, "sent 512");
    std::string log = HostLog().substr(before);
    EXPECT_NE(log.find("is out of reach"), std::string::npos) << log;
    EXPECT_LT(log.size(), 1024u) << log;
}

bool WriteFile(const std::string& Path, const std::string& Text)
{
    std::ofstream file(Path);
    file << Text;
    file.flush();
    return file.good();
}

// A pids cgroup of its own for a process, allowing it Extra threads more than it has; empty where
// the machine gives the test no pids controller. The process goes back where it was at the end.
class PidsLimit {
public:
    PidsLimit(pid_t Process, long Extra) : Process(std::to_string(Process))
    {
        std::ifstream own("/proc/self/cgroup");
        std::string line;
        while (std::getline(own, line)) {
            size_t v1 = line.find(":pids:");
            std::string base = v1 != std::string::npos ? "/sys/fs/cgroup/pids" : "/sys/fs/cgroup";
            if (v1 == std::string::npos && line.rfind("0::", 0) != 0) {
                continue;
            }
            std::string home = base + line.substr(v1 != std::string::npos ? v1 + 6 : 3);
            std::string dir = home + "/hyl-host-test-" + std::to_string(getpid());
            if (mkdir(dir.c_str(), 0755) != 0) {
                continue;
            }
            if (!std::filesystem::exists(dir + "/pids.max") || !WriteFile(dir + "/cgroup.procs", this->Process)) {
                rmdir(dir.c_str());
                continue;
            }
            long current = 0;
            std::ifstream(dir + "/pids.current") >> current;
            if (WriteFile(dir + "/pids.max", std::to_string(current + Extra))) {
                Home = home;
                Dir = dir;
                return;
            }
            WriteFile(home + "/cgroup.procs", this->Process);
            rmdir(dir.c_str());
        }
    }
    ~PidsLimit()
    {
        if (!Dir.empty()) {
            WriteFile(Home + "/cgroup.procs", Process);
            rmdir(Dir.c_str());
        }
    }
    explicit operator bool() const { return !Dir.empty(); }

private:
    std::string Process;
    std::string Home;
    std::string Dir;
};

TEST_F(KernelHost, AFloodOfIdleConnectionsAndAPidsLimitLeaveTheHostServingOthers)
{
    InstallDriver("HylHostTest", DRIVER_A_PATH, SERVICE_AUTO_START);
    StartHost();
    ASSERT_EQ(RunClient({"echo", "HylHostTest"}).Output, Text(ERROR_SUCCESS));
    Holdings baseline = HoldingsOf(HostPid);
    const uid_t nobody = 65534;
    std::string line;
    pid_t flood = StartClient({"connect", "HylHostTest", "200"}, &line, nobody);
    EXPECT_EQ(line, "connected 128"); // the most one user may hold
    EXPECT_EQ(RunClient({"echo", "HylHostTest"}).Output, Text(ERROR_SUCCESS));
    EXPECT_NE(HostLog().find("refusing a connection of user 65534: the user has as many connections as one may"),
        std::string::npos)
        << HostLog();
    Kill(flood);
    ExpectBackToBaseline(HostPid, baseline);

    {
        // Room for one connection's reader and writer and a thread more: the next connections get no
        // thread for their requests or replies.
        ASSERT_NO_FATAL_FAILURE(WaitAtRest(HostPid));
        PidsLimit limit(HostPid, 3);
        if (!limit) {
            GTEST_SKIP() << "no pids cgroup for the test";
        }
        flood = StartClient({"connect", "HylHostTest", "8"}, &line, nobody);
        EXPECT_EQ(line, "connected 1");
        EXPECT_NE(HostLog().find("refusing a connection of user 65534: no thread for its"), std::string::npos)
            << HostLog();
        Kill(flood);
        ExpectBackToBaseline(HostPid, baseline);
        ASSERT_NO_FATAL_FAILURE(WaitAtRest(HostPid)); // the flood's room is free again
        EXPECT_EQ(RunClient({"echo", "HylHostTest"}).Output, Text(ERROR_SUCCESS)) << HostLog();
    }
    ExpectBackToBaseline(HostPid, baseline);
}

// Descriptors that come with a message are closed unused, whatever the message: an empty one
// ends its connection like a malformed one, and must not leave them open in the host either.
TEST_F(KernelHost, DescriptorsSentToTheHostAreClosedWhateverTheMessage)
{
    InstallDriver("HylHostTest", DRIVER_A_PATH, SERVICE_AUTO_START);
    StartHost();
    EXPECT_EQ(RunClient({"pass-descriptors", "HylHostTest"}, 65534).Output, "empty closed query closed");
    EXPECT_EQ(RunClient({"echo", "HylHostTest"}).Output, Text(ERROR_SUCCESS));
}

// The copies a device control carries are exactly what its lengths and flags say, or the message
// is malformed and its connection ends: the host never reads a copy past the message.
TEST_F(KernelHost, CopiesThatDoNotMatchTheirRequestEndItsConnection)
{
    InstallDriver("HylHostTest", DRIVER_A_PATH, SERVICE_AUTO_START);
    StartHost();
    EXPECT_EQ(RunClient({"carried-lengths", "HylHostTest"}).Output, "matching answered longer closed unknown closed");
    EXPECT_EQ(RunClient({"echo", "HylHostTest"}).Output, Text(ERROR_SUCCESS));
}

// A signal that interrupts a client's thread while it waits to send its request does not end
// the connection with every request on it: the request is sent when the host reads again.
TEST_F(KernelHost, ASignalWhileAClientWaitsToSendEndsNoRequest)
{
    InstallDriver("HylHostTest", DRIVER_A_PATH, SERVICE_AUTO_START);
    StartHost();
    EXPECT_EQ(RunClient({"interrupted", "HylHostTest"}).Output, "failed 0");
    EXPECT_EQ(RunClient({"echo", "HylHostTest"}).Output, Text(ERROR_SUCCESS));
}

// The sockets a process holds.
long SocketsOf(pid_t Process)
{
    long count = 0;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(Process) + "/fd")) {
        std::error_code error;
        count += std::filesystem::read_symlink(fd.path(), error).string().rfind("socket:", 0) == 0;
    }
    return count;
}

// A connection whose watcher cannot be started ends as if the host went away: the request that
// waits on it fails instead of waiting for ever, and the process goes on on a new connection.
TEST_F(KernelHost, AConnectionThatCannotHaveAWatcherFailsWhatItOwesAndThenReconnects)
{
    InstallDriver("HylHostTest", DRIVER_A_PATH, SERVICE_AUTO_START);
    StartHost();
    ClientResult result = RunClient({"pend-without-threads", "HylHostTest"});
    EXPECT_EQ(result.ExitCode, 0);
    EXPECT_EQ(result.Output, "pended " + std::to_string(ERROR_IO_PENDING) + " ended "
        + std::to_string(ERROR_DEVICE_REMOVED) + " then 0");
}

// This test's process is the client: each open after a restart reaches the new host on a new
// connection, and the connection of the host that went away is closed, not kept.
TEST_F(KernelHost, AClientClosesTheConnectionOfAHostThatWentAway)
{
    InstallDriver("HylHostTest", DRIVER_A_PATH, SERVICE_AUTO_START);
    StartHost();
    auto open = [] {
        HANDLE device = CreateFileW(u"\\\\.\\HylHostTest", GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        return device != INVALID_HANDLE_VALUE && CloseHandle(device);
    };
    ASSERT_TRUE(open());
    long sockets = SocketsOf(getpid());
    for (int restart = 0; restart < 3; ++restart) {
        ASSERT_EQ(StopHost(), 0);
        StartHost();
        ASSERT_TRUE(open());
    }
    long now = SocketsOf(getpid());
    for (int i = 0; i < 500 && now > sockets; ++i) {
        Sleep(10);
        now = SocketsOf(getpid());
    }
    EXPECT_EQ(now, sockets);
}

// A process that shares its connection with a child is told apart from it at every request: the
// child speaking on it has none of its parent's files, and the parent is itself again after.
TEST_F(KernelHost, EachProcessSpeakingOnOneConnectionIsItself)
{
    InstallDriver("HylHostTest", DRIVER_A_PATH, SERVICE_AUTO_START);
    StartHost();
    ClientResult result = RunClient({"shared-identity", "HylHostTest"});
    ASSERT_EQ(result.ExitCode, 0) << result.Output;
    unsigned long long seen = 0;
    unsigned long status = 1;
    int self = 0;
    ASSERT_EQ(std::sscanf(result.Output.c_str(), "child refused parent %llu %lx self %d", &seen, &status, &self), 3)
        << result.Output;
    EXPECT_EQ(status, 0UL);
    EXPECT_EQ(seen, (unsigned long long)self);
}

// A connection that short-lived processes share keeps nothing of those that have ended: each
// kernel process holds descriptors of its Linux process, so keeping them grew the host's
// descriptors with every child.
TEST_F(KernelHost, AConnectionKeepsNothingOfTheProcessesThatSpokeOnItAndEnded)
{
    InstallDriver("HylHostTest", DRIVER_A_PATH, SERVICE_AUTO_START);
    StartHost();
    ASSERT_EQ(RunClient({"echo", "HylHostTest"}).Output, Text(ERROR_SUCCESS));
    Holdings baseline = HoldingsOf(HostPid);
    std::string line;
    pid_t client = StartClient({"children", "HylHostTest", "200"}, &line, 65534);
    EXPECT_EQ(line, "children 200");
    // The connection and the process that is left, once the children's exits have been handled
    // (on a loaded machine the host hears of 200 exits seconds after the last one).
    Holdings now = HoldingsOf(HostPid);
    for (int i = 0; i < 3000 && now.Descriptors - baseline.Descriptors >= 16; ++i) {
        Sleep(10);
        now = HoldingsOf(HostPid);
    }
    EXPECT_LT(now.Descriptors - baseline.Descriptors, 16);
    Kill(client);
    ExpectBackToBaseline(HostPid, baseline);
}

// The host's bounds (1024 connections, 128 for one user) hold whatever descriptor limit it was
// started with: it takes all the system allows it, not the usual 1024 of a login.
TEST_F(KernelHost, TheHostServesMoreConnectionsThanTheDescriptorLimitItWasStartedWith)
{
    InstallDriver("HylHostTest", DRIVER_A_PATH, SERVICE_AUTO_START);
    rlimit own;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &own), 0);
    if (own.rlim_max < 256) {
        GTEST_SKIP() << "a descriptor limit of " << own.rlim_max;
    }
    rlimit low = {64, own.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    StartHost();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &own), 0);
    std::string line;
    pid_t flood = StartClient({"connect", "HylHostTest", "64"}, &line, 65534);
    EXPECT_EQ(line, "connected 64");
    Kill(flood);
    EXPECT_EQ(RunClient({"echo", "HylHostTest"}).Output, Text(ERROR_SUCCESS));
}

// The fields of a process's or a thread's stat file that follow its name, its state first; empty
// once it is gone.
std::string StatFields(const std::filesystem::path& Stat)
{
    std::ifstream stat(Stat);
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t name = text.rfind(')');
    return name == std::string::npos || name + 2 > text.size() ? std::string() : text.substr(name + 2);
}

// Processor time the process has had, in clock ticks.
long TicksOf(pid_t Process)
{
    std::istringstream fields(StatFields("/proc/" + std::to_string(Process) + "/stat"));
    std::string field;
    long user = 0;
    long system = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        user = i == 14 ? std::stol(field) : user;
        system = i == 15 ? std::stol(field) : system;
    }
    return user + system;
}

// Waits, within five seconds, until every thread of the process sleeps: a process that keeps
// working is left to what is measured next.
void WaitAsleep(pid_t Process)
{
    auto asleep = [Process] {
        std::error_code error;
        for (const auto& task :
            std::filesystem::directory_iterator("/proc/" + std::to_string(Process) + "/task", error)) {
            if (StatFields(task.path() / "stat").rfind('S', 0) != 0) {
                return false;
            }
        }
        return true;
    };
    for (int i = 0, quiet = 0; i < 500 && quiet < 2; ++i) {
        quiet = asleep() ? quiet + 1 : 0;
        Sleep(10);
    }
}

// With no descriptor left for a connection, the host leaves it waiting and waits itself, rather
// than trying it again and again; it takes it once descriptors are free again.
TEST_F(KernelHost, AHostOutOfDescriptorsWaitsForThemInsteadOfTryingAgainAtOnce)
{
    InstallDriver("HylHostTest", DRIVER_A_PATH, SERVICE_AUTO_START);
    StartHost();
    ASSERT_EQ(RunClient({"echo", "HylHostTest"}).Output, Text(ERROR_SUCCESS));
    // The client's threads end first: their exit is work of the host's own, which a loaded
    // machine draws out into the second measured below.
    ASSERT_NO_FATAL_FAILURE(WaitAtRest(HostPid));
    rlimit own;
    ASSERT_EQ(prlimit(HostPid, RLIMIT_NOFILE, nullptr, &own), 0);
    rlimit low = {(rlim_t)HoldingsOf(HostPid).Descriptors + 4, own.rlim_max};
    ASSERT_EQ(prlimit(HostPid, RLIMIT_NOFILE, &low, nullptr), 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s/kernel.sock", Root.c_str());
    std::vector<int> connections;
    for (int i = 0; i < 16; ++i) {
        int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        connections.push_back(fd);
    }
    // The threads of the connections it could take start first, for the same reason.
    WaitAsleep(HostPid);
    long before = TicksOf(HostPid);
    Sleep(1000);
    long spent = TicksOf(HostPid) - before;
    EXPECT_LT(spent, sysconf(_SC_CLK_TCK) / 4) << "ticks in a second while out of descriptors";
    for (int fd : connections) {
        close(fd);
    }
    ASSERT_EQ(prlimit(HostPid, RLIMIT_NOFILE, &own, nullptr), 0);
    EXPECT_EQ(RunClient({"echo", "HylHostTest"}).Output, Text(ERROR_SUCCESS));
}

// A client that sees its connection end lets go of its buffers: a request the driver answers
// after the host began to stop writes nothing into them.
TEST_F(KernelHost, ARequestAnsweredAfterTheHostBeganToStopWritesNothingIntoTheClient)
{
    InstallDriver("HylHostTest", DRIVER_A_PATH, SERVICE_AUTO_START);
    StartHost();
    std::string output = RunClient({"hold-past-stop", "HylHostTest", std::to_string(HostPid)}).Output;
    EXPECT_EQ(output.rfind("ended ", 0), 0u) << output;
    EXPECT_EQ(output.find("ended 0 "), std::string::npos) << output;
    EXPECT_NE(output.find(" untouched"), std::string::npos) << output << HostLog();
    EXPECT_EQ(StopHost(), 0) << HostLog();
}

TEST_F(KernelHost, AClientThatNeverReadsIsDisconnectedAndEndedAsAtItsExit)
{
    InstallDriver("HylHostTest", DRIVER_A_PATH, SERVICE_AUTO_START);
    StartHost();
    ASSERT_EQ(RunClient({"echo", "HylHostTest"}).Output, Text(ERROR_SUCCESS));
    Holdings baseline = HoldingsOf(HostPid);
    long peak = PeakKiB(HostPid);
    std::string line;
    pid_t client = StartClient({"unread", "HylHostTest"}, &line);
    EXPECT_EQ(line, "disconnected");
    EXPECT_NE(HostLog().find("bytes of replies unread; disconnecting it"), std::string::npos) << HostLog();
    // The process runs on, yet the driver saw it end, its pending request with it.
    std::string pid = std::to_string(client);
    EXPECT_EQ(RunClient({"wait-exit", "HylHostTest", pid}).Output, "exits 1");
    EXPECT_EQ(kill(client, 0), 0);
    EXPECT_EQ(RunClient({"echo", "HylHostTest"}).Output, Text(ERROR_SUCCESS));
    EXPECT_LT(PeakKiB(HostPid) - peak, 64L * 1024);
    Kill(client);
    ExpectBackToBaseline(HostPid, baseline);
}

std::string Slurp(const std::string& Path)
{
    std::ifstream file(Path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Whether the process has File open.
bool HoldsFile(pid_t Process, const std::string& File)
{
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(Process) + "/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(fd.path(), error) == File) {
            return true;
        }
    }
    return false;
}

TEST_F(KernelHost, MachineStopSignalsOnlyTheHostOfItsMachineFolder)
{
    const std::vector<std::string> stop = {"/bin/bash", HYL_SCRIPT_PATH, "machine", "stop"};
    const std::string stopped = "hyl: the kernel host of " + Root + " stopped";
    const std::string none = "hyl: no kernel host runs on " + Root;

    // A host.pid naming another live process is stale: that process is left alone.
    pid_t other = fork();
    if (other == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        pause();
        _exit(0);
    }
    ASSERT_TRUE(WriteFile(Root + "/host.pid", std::to_string(other) + "\n"));
    EXPECT_EQ(RunProgram(stop).Output, none);
    EXPECT_EQ(kill(other, 0), 0);
    EXPECT_FALSE(std::filesystem::exists(Root + "/host.pid"));
    Kill(other);

    // The detached host keeps none of its starter's descriptors, and is the one stopped.
    std::string inherited = Root + "/inherited";
    int descriptor = open(inherited.c_str(), O_WRONLY | O_CREAT, 0644); // inherited by what the test runs
    ASSERT_EQ(RunProgram({HYLHOST_PATH}).ExitCode, 0);
    close(descriptor);
    pid_t host = std::atoi(Slurp(Root + "/host.pid").c_str());
    ASSERT_GT(host, 0);
    EXPECT_FALSE(HoldsFile(host, inherited));
    EXPECT_TRUE(HoldsFile(host, Root + "/host.log"));
    EXPECT_EQ(RunProgram(stop).Output, stopped);
    EXPECT_FALSE(std::filesystem::exists(Root + "/kernel.sock"));

    // A host that died leaves its files, which stop clears.
    ASSERT_EQ(RunProgram({HYLHOST_PATH}).ExitCode, 0);
    host = std::atoi(Slurp(Root + "/host.pid").c_str());
    ASSERT_EQ(kill(host, SIGKILL), 0);
    for (int i = 0; i < 500 && std::filesystem::exists("/proc/" + std::to_string(host) + "/exe"); ++i) {
        Sleep(10);
    }
    ASSERT_TRUE(std::filesystem::exists(Root + "/kernel.sock"));
    EXPECT_EQ(RunProgram(stop).Output, none);
    EXPECT_FALSE(std::filesystem::exists(Root + "/kernel.sock"));
    EXPECT_FALSE(std::filesystem::exists(Root + "/host.pid"));
}

SERVICE_STATUS Status(SC_HANDLE Service)
{
    SERVICE_STATUS status = {};
    EXPECT_TRUE(QueryServiceStatus(Service, &status)) << GetLastError();
    return status;
}

// Waits, within bounds, for a stop-pending service to stop.
DWORD StateOnceStopped(SC_HANDLE Service)
{
    DWORD state = Status(Service).dwCurrentState;
    for (int i = 0; i < 3000 && state == SERVICE_STOP_PENDING; ++i) {
        Sleep(10);
        state = Status(Service).dwCurrentState;
    }
    return state;
}

TEST_F(KernelHost, StartsAndStopsADriverThroughTheServiceControlManager)
{
    std::filesystem::copy_file(DRIVER_A_PATH, Root + "/system32/drivers/HylHostTestA.sys");
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr) << GetLastError();
    SC_HANDLE service = CreateServiceW(manager, u"HylHostScm", u"Host test driver", SERVICE_ALL_ACCESS,
        SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"System32\\drivers\\HylHostTestA.sys",
        nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(service, nullptr) << GetLastError();
    EXPECT_EQ(CreateServiceA(manager, "HylHostScm", nullptr, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                  SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "System32\\drivers\\HylHostTestA.sys", nullptr, nullptr,
                  nullptr, nullptr, nullptr),
        nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_EXISTS);
    EXPECT_FALSE(StartServiceW(service, 0, nullptr)); // no kernel to load it into
    EXPECT_EQ(GetLastError(), (DWORD)RPC_S_SERVER_UNAVAILABLE);
    EXPECT_EQ(Status(service).dwCurrentState, (DWORD)SERVICE_STOPPED);

    StartHost(); // a demand-start service waits to be started
    EXPECT_EQ(RunClient({"echo", "HylHostScm"}).Output, Text(ERROR_FILE_NOT_FOUND));
    ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    EXPECT_FALSE(StartServiceA(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_ALREADY_RUNNING);
    EXPECT_EQ(Status(service).dwCurrentState, (DWORD)SERVICE_RUNNING);
    EXPECT_EQ(RunClient({"echo", "HylHostScm"}).Output, Text(ERROR_SUCCESS));

    SERVICE_STATUS status = {};
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    EXPECT_EQ(status.dwCurrentState, (DWORD)SERVICE_STOPPED);
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_NOT_ACTIVE);
    EXPECT_EQ(RunClient({"echo", "HylHostScm"}).Output, Text(ERROR_FILE_NOT_FOUND));

    // An open handle keeps the driver: stop-pending until it is closed.
    ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    std::string line;
    pid_t client = StartClient({"pend", "HylHostScm", "1"}, &line);
    ASSERT_EQ(line, "pending");
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    EXPECT_EQ(status.dwCurrentState, (DWORD)SERVICE_STOP_PENDING);
    EXPECT_FALSE(ControlService(service, SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_ALREADY_RUNNING);
    // Its devices go away as the last handle closes, without the host's lock: not listed.
    std::string listed = RunProgram({HYLCTL_PATH, "status"}).Output;
    EXPECT_NE(listed.find("driver HylHostScm (stop pending) "), std::string::npos) << listed;
    EXPECT_EQ(listed.find("  device \\Device\\HylHostScm"), std::string::npos) << listed;
    Kill(client);
    EXPECT_EQ(StateOnceStopped(service), (DWORD)SERVICE_STOPPED);

    // Deleted while running: marked, and gone once stopped.
    ASSERT_TRUE(StartServiceW(service, 0, nullptr)) << GetLastError();
    ASSERT_TRUE(DeleteService(service)) << GetLastError();
    EXPECT_FALSE(DeleteService(service));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_EQ(CreateServiceW(manager, u"HylHostScm", nullptr, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                  SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"x.sys", nullptr, nullptr, nullptr, nullptr, nullptr),
        nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_MARKED_FOR_DELETE);
    ASSERT_TRUE(ControlService(service, SERVICE_CONTROL_STOP, &status)) << GetLastError();
    EXPECT_TRUE(CloseServiceHandle(service));
    EXPECT_EQ(OpenServiceA(manager, "HylHostScm", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_TRUE(CloseServiceHandle(manager));
    EXPECT_FALSE(CloseServiceHandle(manager));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
}

TEST_F(KernelHost, TheServiceControlManagerRefusesWhatItCannotDo)
{
    SC_HANDLE manager = OpenSCManagerA(nullptr, "ServicesActive", SC_MANAGER_CONNECT);
    ASSERT_NE(manager, nullptr) << GetLastError();
    EXPECT_EQ(CreateServiceW(manager, u"HylHostScm", nullptr, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                  SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"x.sys", nullptr, nullptr, nullptr, nullptr, nullptr),
        nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED); // a connect-only handle
    EXPECT_EQ(OpenServiceW(manager, u"NoSuchService", SERVICE_QUERY_STATUS), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_DOES_NOT_EXIST);
    EXPECT_TRUE(CloseServiceHandle(manager));
    EXPECT_EQ(OpenSCManagerW(nullptr, u"ServicesFailed", SC_MANAGER_CONNECT), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_NAME);
    manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr);
    EXPECT_EQ(CreateServiceW(manager, u"HylHostScm", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                  SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"x.exe", nullptr, nullptr, nullptr, nullptr, nullptr),
        nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_CALL_NOT_IMPLEMENTED);
    EXPECT_EQ(CreateServiceW(manager, u"Bad\\Name", nullptr, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                  SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"x.sys", nullptr, nullptr, nullptr, nullptr, nullptr),
        nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_NAME);
    SC_HANDLE service = CreateServiceW(manager, u"HylHostScm", nullptr, SERVICE_QUERY_STATUS, SERVICE_KERNEL_DRIVER,
        SERVICE_DISABLED, SERVICE_ERROR_NORMAL, u"x.sys", nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(service, nullptr) << GetLastError();
    EXPECT_FALSE(StartServiceW(service, 0, nullptr)); // the handle lacks the right
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_TRUE(CloseServiceHandle(service));
    service = OpenServiceW(manager, u"hylhostscm", SERVICE_START | DELETE);
    ASSERT_NE(service, nullptr) << GetLastError();
    StartHost();
    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_DISABLED);
    EXPECT_TRUE(DeleteService(service)); // stopped: gone at once
    EXPECT_FALSE(StartServiceW(service, 0, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_MARKED_FOR_DELETE);
    EXPECT_TRUE(CloseServiceHandle(service));
    EXPECT_TRUE(CloseServiceHandle(manager));
}

// The configuration as CreateService stored it, the texts after the record; a buffer too small
// for them gets the size needed.
TEST_F(KernelHost, TheServiceControlManagerReportsAServicesConfiguration)
{
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr) << GetLastError();
    SC_HANDLE service = CreateServiceA(manager, "HylHostScm", "Host test driver", SERVICE_ALL_ACCESS,
        SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, "C:\\Windows\\System32\\drivers\\A.sys",
        nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(service, nullptr) << GetLastError();
    DWORD needed = 0;
    EXPECT_FALSE(QueryServiceConfigA(service, nullptr, 0, &needed));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    // image path, group, dependencies (double-terminated), account, display name
    const DWORD size = sizeof(QUERY_SERVICE_CONFIGA) + 34 + 1 + 2 + 1 + 17;
    EXPECT_EQ(needed, size);
    std::vector<BYTE> buffer(size + 8, 0xCC);
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
    EXPECT_FALSE(QueryServiceConfigA(service, config, size - 1, &needed));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(buffer[0], 0xCC);
    ASSERT_TRUE(QueryServiceConfigA(service, config, size, &needed)) << GetLastError();
    EXPECT_EQ(config->dwServiceType, (DWORD)SERVICE_KERNEL_DRIVER);
    EXPECT_EQ(config->dwStartType, (DWORD)SERVICE_DEMAND_START);
    EXPECT_EQ(config->dwErrorControl, (DWORD)SERVICE_ERROR_IGNORE);
    EXPECT_STREQ(config->lpBinaryPathName, "C:\\Windows\\System32\\drivers\\A.sys");
    EXPECT_STREQ(config->lpLoadOrderGroup, "");
    EXPECT_EQ(std::string(config->lpDependencies, 2), std::string(2, '\0'));
    EXPECT_STREQ(config->lpServiceStartName, "");
    EXPECT_STREQ(config->lpDisplayName, "Host test driver");
    EXPECT_EQ(config->lpDisplayName + 17, (char*)buffer.data() + size);
    EXPECT_EQ(buffer[size], 0xCC);

    // A handle without the right; a service deleted while the handle stays open.
    SC_HANDLE status = OpenServiceA(manager, "HylHostScm", SERVICE_QUERY_STATUS);
    EXPECT_FALSE(QueryServiceConfigA(status, config, size, &needed));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_TRUE(DeleteService(service));
    EXPECT_FALSE(QueryServiceConfigA(service, config, size, &needed));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SERVICE_MARKED_FOR_DELETE);
    CloseServiceHandle(status);
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

// Service values of sizes their types do not fit read within what is stored: an image path with
// an odd byte count and no terminator as its whole characters, a short number as none.
TEST_F(KernelHost, ServiceValuesOfAnOddSizeReadWithinWhatIsStored)
{
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager, nullptr) << GetLastError();
    SC_HANDLE service = CreateServiceW(manager, u"HylHostOdd", nullptr, SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
        SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, u"x.sys", nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(service, nullptr) << GetLastError();
    HKEY key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\HylHostOdd", 0, KEY_SET_VALUE,
                  &key),
        ERROR_SUCCESS);
    const std::u16string image = u"C:\\Windows\\System32\\drivers\\Odd.sys";
    std::vector<BYTE> data(image.size() * sizeof(WCHAR) + 1, 'Z');
    std::memcpy(data.data(), image.data(), image.size() * sizeof(WCHAR));
    ASSERT_EQ(RegSetValueExW(key, u"ImagePath", 0, REG_EXPAND_SZ, data.data(), (DWORD)data.size()), ERROR_SUCCESS);
    RegCloseKey(key);
    std::vector<BYTE> buffer(1024);
    DWORD needed;
    ASSERT_TRUE(QueryServiceConfigA(service, (QUERY_SERVICE_CONFIGA*)buffer.data(), (DWORD)buffer.size(), &needed))
        << GetLastError();
    auto* config = (QUERY_SERVICE_CONFIGA*)buffer.data();
    EXPECT_STREQ(config->lpBinaryPathName, "C:\\Windows\\System32\\drivers\\Odd.sys");
    EXPECT_EQ(config->lpLoadOrderGroup, config->lpBinaryPathName + image.size() + 1); // nothing more was read

    // A REG_DWORD shorter than a DWORD is no number: the default stands, not its bytes and
    // whatever lay beside them.
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\HylHostOdd", 0, KEY_SET_VALUE,
                  &key),
        ERROR_SUCCESS);
    const DWORD ones = 0xFFFFFFFF;
    const BYTE shortStart[2] = {SERVICE_DISABLED, 0};
    ASSERT_EQ(RegSetValueExW(key, u"Type", 0, REG_DWORD, (const BYTE*)&ones, sizeof(ones)), ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, u"Start", 0, REG_DWORD, shortStart, sizeof(shortStart)), ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_TRUE(QueryServiceConfigA(service, config, (DWORD)buffer.size(), &needed)) << GetLastError();
    EXPECT_EQ(config->dwStartType, (DWORD)SERVICE_DEMAND_START);
    EXPECT_TRUE(DeleteService(service));
    CloseServiceHandle(service);
    CloseServiceHandle(manager);
}

TEST_F(KernelHost, TheMachineToolRegistersDriversAndListsWhatTheHostLoaded)
{
    EXPECT_EQ(RunProgram({HYLCTL_PATH, "status"}).ExitCode, 3);
    std::filesystem::copy_file(DRIVER_A_PATH, Root + "/system32/drivers/HylHostTestA.sys");
    ClientResult created = RunProgram({HYLCTL_PATH, "service-create", "HylHostTest", "HylHostTestA.sys", "auto"});
    EXPECT_EQ(created.Output, "service HylHostTest created for HylHostTestA.sys");
    EXPECT_EQ(RunProgram({HYLCTL_PATH, "service-create", "HylHostTest", "HylHostTestA.sys", "auto"}).Output,
        "service HylHostTest exists");
    StartHost();
    ClientResult status = RunProgram({HYLCTL_PATH, "status"});
    EXPECT_EQ(status.ExitCode, 0);
    EXPECT_NE(status.Output.find("driver HylHostTest " + Root + "/system32/drivers/HylHostTestA.sys\n"
                                 "  device \\Device\\HylHostTest (0 control requests)"),
        std::string::npos)
        << status.Output;
    // Each control request of a client that reaches the driver is counted.
    EXPECT_EQ(RunClient({"echo", "HylHostTest"}).Output, Text(ERROR_SUCCESS));
    EXPECT_NE(RunProgram({HYLCTL_PATH, "status"}).Output.find("  device \\Device\\HylHostTest (1 control requests)"),
        std::string::npos);
    EXPECT_EQ(RunProgram({HYLCTL_PATH, "service-stop", "HylHostTest"}).Output, "service HylHostTest stopped");
    EXPECT_EQ(RunProgram({HYLCTL_PATH, "status"}).Output, "kernel host running");
}

} // namespace
