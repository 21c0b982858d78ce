/*
 * Runs a real kernel host and its client programs as child processes and turns their output and
 * exit states into values a test can compare. SetUp makes the folder and exports HYL_ROOT, which
 * later children inherit; memory settings belong before StartHost, because the host reads them as
 * it starts. Spawn connects a child's standard output to a pipe, which is read for one line or to
 * its end. HostPid is the shared state: 0 means there is no host to stop.
 */
#include "host_fixture.h"

#include <hyl/unicode.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <pty.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The argument vector of a command, made before the fork: the child of a process with threads
// may not allocate, since another thread can hold the allocator's lock as it forks.
std::vector<char*> ArgumentVector(const std::vector<std::string>& Command)
{
    // The pointers lead into Command's own strings, so Command must stay alive and unchanged until
    // the exec.
    std::vector<char*> argv;
    for (const std::string& argument : Command) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    return argv;
}

[[noreturn]] void Exec(const std::vector<char*>& Argv)
{
    // No PATH search is made, so Argv[0] must be a path. execv returns only on failure, and _exit
    // then skips the exit handlers and buffered output copied from the parent.
    execv(Argv[0], Argv.data());
    _exit(127);
}

// Forks a child that runs Program with standard output on a pipe (returned in *Output) and dies
// with this process.
pid_t Spawn(const std::vector<std::string>& Command, uid_t Uid, int* Output, const std::string& ErrorFile)
{
    int pipes[2];
    // Close-on-exec keeps the pipe out of programs started at the same time; one holding the write
    // end would delay end of file for the reader.
    if (pipe2(pipes, O_CLOEXEC) != 0) {
        return -1;
    }
    std::vector<char*> argv = ArgumentVector(Command);
    pid_t parent = getpid();
    pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // If the parent died before the prctl call, no signal would ever come; a changed parent id
        // reveals that case.
        if (getppid() != parent) {
            _exit(127);
        }
        dup2(pipes[1], STDOUT_FILENO);
        if (!ErrorFile.empty()) {
            int error = open(ErrorFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            dup2(error, STDERR_FILENO);
        }
        // The group changes first, since a process that has given up root may no longer change it.
        // Uid serves as the group id too, and 0 keeps the current identity.
        if (Uid != 0 && (setgid(Uid) != 0 || setuid(Uid) != 0)) {
            _exit(126);
        }
        Exec(argv);
    }
    close(pipes[1]);
    *Output = pipes[0];
    return child;
}

std::string ReadLine(int Fd)
{
    // Reading byte by byte takes nothing past the newline. End of file or an error also ends the
    // line, so a child that dies silently yields an empty string.
    std::string line;
    char c;
    while (read(Fd, &c, 1) == 1 && c != '\n') {
        line += c;
    }
    return line;
}

std::string ReadAll(int Fd)
{
    std::string text;
    char buffer[512];
    ssize_t length;
    while ((length = read(Fd, buffer, sizeof(buffer))) > 0) {
        text.append(buffer, length);
    }
    return text;
}

void SetDword(HKEY Key, const char16_t* Name, DWORD Value)
{
    // A failed assertion returns from this helper only: the test is marked as failed, but the
    // caller carries on.
    ASSERT_EQ(RegSetValueExW(Key, Name, 0, REG_DWORD, (const BYTE*)&Value, sizeof(Value)), ERROR_SUCCESS);
}

} // namespace

void KernelHostTest::SetUp()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "hyl-host-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    Root = pattern;
    chmod(Root.c_str(), 0755); // clients of other users reach the socket
    setenv("HYL_ROOT", Root.c_str(), 1);
    std::filesystem::create_directories(Root + "/system32/drivers");
}

void KernelHostTest::TearDown()
{
    // A test that stopped the host itself skips this. EXPECT rather than ASSERT lets the clean-up
    // below run after a bad exit, and the log is read while the folder still exists.
    if (HostPid != 0) {
        EXPECT_EQ(StopHost(), 0) << HostLog();
    }
    unsetenv("HYL_ROOT");
    std::filesystem::remove_all(Root);
}

void KernelHostTest::InstallDriver(const char* Service, const char* Image, DWORD Start)
{
    std::string file = std::filesystem::path(Image).filename().string();
    // copy_file throws if the target exists, so two drivers with the same file name can't share a
    // folder.
    std::filesystem::copy_file(Image, Root + "/system32/drivers/" + file);
    std::u16string key = u"SYSTEM\\CurrentControlSet\\Services\\" + hyl::Utf8ToUtf16(Service);
    std::u16string imagePath = u"\\SystemRoot\\System32\\Drivers\\" + hyl::Utf8ToUtf16(file);
    HKEY service;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &service, nullptr),
        ERROR_SUCCESS);
    SetDword(service, u"Type", SERVICE_KERNEL_DRIVER);
    SetDword(service, u"Start", Start);
    SetDword(service, u"ErrorControl", SERVICE_ERROR_NORMAL);
    ASSERT_EQ(RegSetValueExW(service, u"ImagePath", 0, REG_EXPAND_SZ, (const BYTE*)imagePath.c_str(),
                  (DWORD)((imagePath.size() + 1) * sizeof(WCHAR))),
        ERROR_SUCCESS);
    RegCloseKey(service);
}

void KernelHostTest::InstallAccelerator(const char* Image, DWORD Devices)
{
    InstallDriver("HylAccel", Image, SERVICE_SYSTEM_START);
    // Only MAXULONG leaves the value unwritten; 0 is stored as a real count.
    if (Devices == MAXULONG) {
        return;
    }
    HKEY parameters;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\HylAccel\\Parameters", 0,
                  nullptr, 0, KEY_ALL_ACCESS, nullptr, &parameters, nullptr),
        ERROR_SUCCESS);
    SetDword(parameters, u"Devices", Devices);
    RegCloseKey(parameters);
}

void KernelHostTest::SetMemoryManagementValue(const char16_t* Name, DWORD Value)
{
    HKEY key;
    // An existing key is opened as it is, so successive calls can set several values.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Memory Management",
                  0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    SetDword(key, Name, Value);
    RegCloseKey(key);
}

void KernelHostTest::InstallUserImage(const char* Image, bool Signed)
{
    std::string file = std::filesystem::path(Image).filename().string();
    std::vector<std::string> installed = {"system32/" + file};
    std::filesystem::copy_file(Image, Root + "/system32/" + file);
    if (std::filesystem::exists(std::string(Image) + ".elf")) {
        std::filesystem::copy_file(std::string(Image) + ".elf", Root + "/system32/" + file + ".elf");
        installed.push_back("system32/" + file + ".elf");
    }
    for (const std::string& listed : installed) {
        if (Signed) {
            // Running from Root makes the listed paths relative, such as system32/app.exe, and the
            // cd affects only the shell. Appending keeps the entries of images installed earlier.
            std::string command = "cd '" + Root + "' && sha256sum '" + listed + "' >> signed.sha256";
            ASSERT_EQ(std::system(command.c_str()), 0);
        }
    }
}

void KernelHostTest::StartHost()
{
    int output;
    HostPid = Spawn({HYLHOST_PATH, "--foreground"}, 0, &output, Root + "/host.err");
    ASSERT_GT(HostPid, 0);
    // This blocks until the host prints a line or exits; in the second case the comparison fails
    // and shows the log.
    std::string line = ReadLine(output);
    close(output);
    ASSERT_EQ(line, "ready") << HostLog();
}

int KernelHostTest::StopHost()
{
    kill(HostPid, SIGTERM);
    int status = 0;
    waitpid(HostPid, &status, 0);
    // Cleared so that TearDown doesn't signal or wait for a process already reaped.
    HostPid = 0;
    // Death by a signal maps to 128 plus its number, so SIGKILL (9) gives 137 and can't pass for a
    // clean 0.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string KernelHostTest::HostLog() const
{
    std::ifstream log(Root + "/host.err");
    std::stringstream text;
    text << log.rdbuf();
    return text.str();
}

ClientResult KernelHostTest::RunClient(const std::vector<std::string>& Arguments, uid_t Uid)
{
    std::vector<std::string> command = {HOST_TEST_CLIENT_PATH};
    command.insert(command.end(), Arguments.begin(), Arguments.end());
    return RunProgram(command, Uid);
}

ClientResult KernelHostTest::RunClientUntil(const std::vector<std::string>& Arguments, const std::string& Line)
{
    ClientResult result = RunClient(Arguments);
    // Line matches anywhere in the output, so "exits 1" is also found in "exits 10". The 600
    // pauses of 100 ms make up the minute; the clients' own run time comes on top.
    for (int i = 0; i < 600 && result.Output.find(Line) == std::string::npos; i++) {
        Sleep(100);
        result = RunClient(Arguments);
    }
    return result;
}

ClientResult KernelHostTest::RunProgram(const std::vector<std::string>& Command, uid_t Uid)
{
    int output;
    pid_t client = Spawn(Command, Uid, &output, "");
    // The output is drained before the wait: a client that filled the pipe would otherwise block
    // in its write and never exit.
    std::string text = ReadAll(output);
    close(output);
    int status = 0;
    waitpid(client, &status, 0);
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text};
}

pid_t KernelHostTest::StartClient(const std::vector<std::string>& Arguments, std::string* FirstLine, uid_t Uid)
{
    std::vector<std::string> command = {HOST_TEST_CLIENT_PATH};
    command.insert(command.end(), Arguments.begin(), Arguments.end());
    int output;
    pid_t client = Spawn(command, Uid, &output, "");
    *FirstLine = ReadLine(output);
    // Nobody reads the pipe after this, so the client should print nothing more: a later write
    // would raise SIGPIPE. The caller has to end and reap the process.
    close(output);
    return client;
}

pid_t KernelHostTest::StartOnTerminal(const std::vector<std::string>& Command, int* Terminal)
{
    std::vector<char*> argv = ArgumentVector(Command);
    // forkpty makes the terminal the child's standard input, output and error in a new session.
    // The caller owns both the controlling descriptor and the process.
    pid_t child = forkpty(Terminal, nullptr, nullptr, nullptr);
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        Exec(argv);
    }
    return child;
}
