#include <windows.h>

#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Every process of a new snapshot: its name by id, and its parent.
std::map<DWORD, std::pair<std::u16string, DWORD>> Snapshot()
{
    std::map<DWORD, std::pair<std::u16string, DWORD>> processes;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    EXPECT_NE(snapshot, INVALID_HANDLE_VALUE);
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        processes[entry.th32ProcessID] = {entry.szExeFile, entry.th32ParentProcessID};
    }
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NO_MORE_FILES);
    CloseHandle(snapshot);
    return processes;
}

// A copy of sleep under Name in a new folder, started (on the machine Root, "" for none, when
// given); its pid.
pid_t StartSleeper(const std::filesystem::path& Folder, const char* Name, const char* Root = nullptr)
{
    std::filesystem::create_directories(Folder);
    std::filesystem::copy_file("/bin/sleep", Folder / Name, std::filesystem::copy_options::overwrite_existing);
    pid_t child = fork();
    if (child == 0) {
        if (Root != nullptr && *Root != '\0') {
            setenv("HYL_ROOT", Root, 1);
        } else if (Root != nullptr) {
            unsetenv("HYL_ROOT");
        }
        execl((Folder / Name).c_str(), Name, "30", (char*)nullptr);
        _exit(127);
    }
    return child;
}

TEST(Toolhelp, NamesEveryProcessByItsImageWithExeAddedWhereItHasNoExtension)
{
    std::filesystem::path folder = std::filesystem::temp_directory_path() / ("toolhelp." + std::to_string(getpid()));
    pid_t plain = StartSleeper(folder, "keyprobe");
    pid_t dotted = StartSleeper(folder, "probe.bin");
    usleep(200000); // both have exec'd their images
    auto processes = Snapshot();
    EXPECT_EQ(processes[plain].first, u"keyprobe.exe");
    EXPECT_EQ(processes[plain].second, (DWORD)getpid());
    EXPECT_EQ(processes[dotted].first, u"probe.bin");
    ASSERT_EQ(processes.count(GetCurrentProcessId()), 1u); // the caller is listed too
    EXPECT_EQ(processes[GetCurrentProcessId()].first, u"hylwin32_tests.exe");

    // The narrow records carry the same names; First starts the walk again.
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32 entry = {};
    entry.dwSize = sizeof entry;
    bool seen = false;
    for (int pass = 0; pass < 2; pass++) {
        seen = false;
        for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry)) {
            seen |= entry.th32ProcessID == (DWORD)plain && std::string(entry.szExeFile) == "keyprobe.exe";
        }
        EXPECT_TRUE(seen);
    }
    CloseHandle(snapshot);

    for (pid_t child : {plain, dotted}) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    std::filesystem::remove_all(folder);
    // A snapshot holds the processes of its moment: the child is gone from a new one.
    EXPECT_EQ(Snapshot().count(plain), 0u);
}

// Each machine folder is a machine of its own: its snapshots list its processes only.
TEST(Toolhelp, ListsTheProcessesOfTheCallersMachine)
{
    std::filesystem::path folder = std::filesystem::temp_directory_path() / ("toolhelp." + std::to_string(getpid()));
    const char* previous = std::getenv("HYL_ROOT");
    std::string saved = previous != nullptr ? previous : "";
    setenv("HYL_ROOT", "/tmp/toolhelp-machine-a", 1);
    pid_t same = StartSleeper(folder, "same");
    pid_t other = StartSleeper(folder, "other", "/tmp/toolhelp-machine-b");
    pid_t none = StartSleeper(folder, "none", "");
    usleep(200000);
    auto processes = Snapshot();
    EXPECT_EQ(processes[same].first, u"same.exe");
    EXPECT_EQ(processes.count(other), 0u);
    EXPECT_EQ(processes.count(none), 0u);
    EXPECT_EQ(processes.count(GetCurrentProcessId()), 1u); // changed its own machine since it started
    unsetenv("HYL_ROOT");
    processes = Snapshot();
    EXPECT_EQ(processes.count(same), 0u);
    EXPECT_EQ(processes[none].first, u"none.exe");
    // An ended process its parent has not reaped has no environment left: it is on no machine.
    kill(none, SIGKILL);
    siginfo_t ended = {};
    ASSERT_EQ(waitid(P_PID, none, &ended, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(Snapshot().count(none), 0u);
    if (previous != nullptr) {
        setenv("HYL_ROOT", saved.c_str(), 1);
    }
    for (pid_t child : {same, other, none}) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    std::filesystem::remove_all(folder);
}

TEST(Toolhelp, RefusesOtherSnapshotsWrongRecordSizesAndOtherHandles)
{
    EXPECT_EQ(CreateToolhelp32Snapshot(0x8 /* modules */, 0), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_SUPPORTED);
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry - 1;
    EXPECT_FALSE(Process32FirstW(snapshot, &entry));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_BAD_LENGTH);
    CloseHandle(snapshot);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    entry.dwSize = sizeof entry;
    EXPECT_FALSE(Process32FirstW(event, &entry));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    CloseHandle(event);
}

} // namespace
