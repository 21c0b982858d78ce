// A temporary machine folder for a benchmark: driver services registered, and a kernel host
// serving it for the whole run. The host reaches its callers' memory, so it runs as root.
#pragma once

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

// A kernel driver service: its name, its image and its start type.
struct BenchDriver {
    const char* Service;
    const char* Image;
    DWORD Start;
};

class BenchMachine {
public:
    BenchMachine(const char* Host, std::initializer_list<BenchDriver> Drivers)
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "hyl-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::exit(1);
        }
        Root = pattern;
        // The host gets this variable through fork and execl, so it has to be set before the fork.
        setenv("HYL_ROOT", Root.c_str(), 1);
        std::filesystem::create_directories(Root + "/system32/drivers");
        for (const BenchDriver& driver : Drivers) {
            Install(driver);
        }
        int ready[2];
        if (pipe2(ready, O_CLOEXEC) != 0) {
            std::exit(1);
        }
        HostPid = fork();
        if (HostPid == 0) {
            // The setting outlives execl, but it follows the thread that forked, so the machine
            // must be built on a thread that lasts for the whole run.
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(ready[1], STDOUT_FILENO);
            int log = open((Root + "/host.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
            // The copies dup2 makes don't carry close-on-exec, so standard output and error stay
            // open in the host while the original descriptors close at execl.
            dup2(log, STDERR_FILENO);
            execl(Host, Host, "--foreground", (char*)nullptr);
            _exit(127);
        }
        // With this copy of the write end still open, a host that died early would leave the read
        // below waiting forever instead of at end of file.
        close(ready[1]);
        char line[5];
        // Five bytes is the length of "ready"; they are counted, not compared. A failed execl
        // writes nothing, so the read returns 0.
        if (read(ready[0], line, sizeof(line)) != sizeof(line)) {
            std::fprintf(stderr, "the kernel host did not start (it runs as root)\n");
            std::exit(1);
        }
        close(ready[0]);
    }
    ~BenchMachine()
    {
        // The host is reaped before its folder is removed, so it can't still be writing there
        // while remove_all walks the tree.
        kill(HostPid, SIGTERM);
        waitpid(HostPid, nullptr, 0);
        std::filesystem::remove_all(Root);
    }
    BenchMachine(const BenchMachine&) = delete;
    BenchMachine& operator=(const BenchMachine&) = delete;

private:
    static void SetDword(HKEY Key, const char16_t* Name, DWORD Value)
    {
        RegSetValueExW(Key, Name, 0, REG_DWORD, (const BYTE*)&Value, sizeof(Value));
    }

    void Install(const BenchDriver& Driver)
    {
        std::string file = std::filesystem::path(Driver.Image).filename().string();
        std::filesystem::copy_file(Driver.Image, Root + "/system32/drivers/" + file);
        // Each char is widened on its own, which gives correct UTF-16 for ASCII service names
        // only.
        std::u16string key = u"SYSTEM\\CurrentControlSet\\Services\\" + std::u16string(Driver.Service,
            Driver.Service + std::char_traits<char>::length(Driver.Service));
        std::u16string image = u"\\SystemRoot\\System32\\Drivers\\" + std::u16string(file.begin(), file.end());
        HKEY service;
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &service,
                nullptr)
            != ERROR_SUCCESS) {
            std::fprintf(stderr, "cannot register the driver %s\n", Driver.Service);
            std::exit(1);
        }
        SetDword(service, u"Type", SERVICE_KERNEL_DRIVER);
        SetDword(service, u"Start", Driver.Start);
        SetDword(service, u"ErrorControl", SERVICE_ERROR_NORMAL);
        // The length is in bytes and includes the terminator: for x.sys the path has 29 + 5 = 34
        // characters, so (34 + 1) * 2 = 70 bytes.
        RegSetValueExW(service, u"ImagePath", 0, REG_EXPAND_SZ, (const BYTE*)image.c_str(),
            (DWORD)((image.size() + 1) * sizeof(WCHAR)));
        RegCloseKey(service);
    }

    std::string Root;
    pid_t HostPid = 0;
};
