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

// A copy of sleep under Name in a new folder, started; its pid.
pid_t StartSleeper(const std::filesystem::path& Folder, const char* Name)
{
    std::filesystem::create_directories(Folder);
    std::filesystem::copy_file("/bin/sleep", Folder / Name, std::filesystem::copy_options::overwrite_existing);
    pid_t child = fork();
    if (child == 0) {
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
