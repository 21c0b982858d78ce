// A client process of the kernel host tests: one request per run, its result on standard output.
//   open NAME ACCESS     error E          (CreateFileW with that access, in hex)
//   echo NAME            error E          (a buffered request, its output checked)
//   write NAME           error E          (a write-access request on a read-only handle)
//   identity NAME        pid P self S     (the process id the driver sees, and ours)
//   exits NAME PID       exits N          (process-notify exits the driver saw for PID)
//   loads NAME           loads N
//   wait-exit NAME PID   exits N          (once the driver saw PID exit at least once)
//   pend NAME COUNT      pending          (then waits to be killed with COUNT requests pending)
//   busy NAME            busy             (then sends requests from four threads until killed)
//   fork NAME            child C inherited E fresh P   (a forked child's requests)
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "host_test_driver.h"

namespace {

std::u16string DevicePath(const char* Name)
{
    std::u16string path = u"\\\\.\\";
    for (const char* c = Name; *c != '\0'; ++c) {
        path += (char16_t)*c;
    }
    return path;
}

HANDLE Open(const char* Name, DWORD Access = GENERIC_READ | GENERIC_WRITE, DWORD Flags = 0)
{
    return CreateFileW(DevicePath(Name).c_str(), Access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
        Flags, nullptr);
}

template <typename T> bool Query(HANDLE Device, DWORD Code, const void* Input, DWORD InputLength, T* Value)
{
    DWORD returned = 0;
    return DeviceIoControl(Device, Code, (LPVOID)Input, InputLength, Value, sizeof(T), &returned, nullptr)
        && returned == sizeof(T);
}

DWORD Echo(HANDLE Device, DWORD Code)
{
    UCHAR input[16];
    UCHAR output[16] = {};
    for (int i = 0; i < 16; ++i) {
        input[i] = (UCHAR)(i * 7);
    }
    DWORD returned = 0;
    if (!DeviceIoControl(Device, Code, input, sizeof(input), output, sizeof(output), &returned, nullptr)) {
        return GetLastError();
    }
    for (int i = 0; i < 16; ++i) {
        if (output[i] != (UCHAR)(input[i] + 1)) {
            return ERROR_INVALID_DATA;
        }
    }
    return returned == sizeof(input) ? ERROR_SUCCESS : ERROR_INVALID_DATA;
}

ULONG64 Identity(HANDLE Device)
{
    ULONG64 pid = 0;
    return Query(Device, IOCTL_HOST_TEST_IDENTITY, nullptr, 0, &pid) ? pid : 0;
}

int Pend(const char* Name, int Count)
{
    HANDLE device = Open(Name, GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OVERLAPPED);
    if (device == INVALID_HANDLE_VALUE) {
        std::printf("error %u\n", (unsigned)GetLastError());
        return 1;
    }
    std::vector<OVERLAPPED> requests(Count);
    for (OVERLAPPED& request : requests) {
        request = {};
        request.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (DeviceIoControl(device, IOCTL_HOST_TEST_PEND, nullptr, 0, nullptr, 0, nullptr, &request)
            || GetLastError() != ERROR_IO_PENDING) {
            std::printf("error %u\n", (unsigned)GetLastError());
            return 1;
        }
    }
    std::printf("pending\n");
    std::fflush(stdout);
    for (;;) {
        pause();
    }
}

int Busy(const char* Name)
{
    HANDLE device = Open(Name);
    if (device == INVALID_HANDLE_VALUE) {
        std::printf("error %u\n", (unsigned)GetLastError());
        return 1;
    }
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([device] {
            for (;;) {
                Echo(device, IOCTL_HOST_TEST_ECHO);
            }
        });
    }
    std::printf("busy\n");
    std::fflush(stdout);
    for (;;) {
        pause();
    }
}

int Fork(const char* Name)
{
    HANDLE inherited = Open(Name);
    if (inherited == INVALID_HANDLE_VALUE) {
        std::printf("error %u\n", (unsigned)GetLastError());
        return 1;
    }
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) {
        UCHAR byte = 0;
        DWORD inheritedError = DeviceIoControl(inherited, IOCTL_HOST_TEST_ECHO, &byte, 1, &byte, 1, nullptr, nullptr)
            ? ERROR_SUCCESS
            : GetLastError();
        HANDLE fresh = Open(Name);
        std::printf("child %d inherited %u fresh %llu\n", (int)getpid(), (unsigned)inheritedError,
            fresh == INVALID_HANDLE_VALUE ? 0ULL : (unsigned long long)Identity(fresh));
        std::fflush(stdout);
        _exit(0);
    }
    int status;
    waitpid(child, &status, 0);
    // The parent's handle still works after its child came and went.
    return Echo(inherited, IOCTL_HOST_TEST_ECHO) == ERROR_SUCCESS ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        return 2;
    }
    std::string command = argv[1];
    const char* name = argv[2];
    if (command == "pend" && argc == 4) {
        return Pend(name, std::atoi(argv[3]));
    }
    if (command == "fork") {
        return Fork(name);
    }
    if (command == "busy") {
        return Busy(name);
    }
    DWORD access = command == "open" && argc == 4 ? (DWORD)std::strtoul(argv[3], nullptr, 16)
        : command == "write"                     ? GENERIC_READ
                                                 : GENERIC_READ | GENERIC_WRITE;
    HANDLE device = Open(name, access);
    if (device == INVALID_HANDLE_VALUE) {
        std::printf("error %u\n", (unsigned)GetLastError());
        return 0;
    }
    if (command == "open") {
        std::printf("error 0\n");
    } else if (command == "echo") {
        std::printf("error %u\n", (unsigned)Echo(device, IOCTL_HOST_TEST_ECHO));
    } else if (command == "write") {
        std::printf("error %u\n", (unsigned)Echo(device, IOCTL_HOST_TEST_WRITE));
    } else if (command == "identity") {
        std::printf("pid %llu self %d\n", (unsigned long long)Identity(device), (int)getpid());
    } else if (command == "exits" && argc == 4) {
        ULONG64 pid = std::strtoull(argv[3], nullptr, 10);
        LONG exits = -1;
        Query(device, IOCTL_HOST_TEST_EXITS, &pid, sizeof(pid), &exits);
        std::printf("exits %ld\n", (long)exits);
    } else if (command == "wait-exit" && argc == 4) {
        ULONG64 pid = std::strtoull(argv[3], nullptr, 10);
        LONG exits = 0;
        for (int i = 0; i < 3000 && exits == 0; ++i) {
            Sleep(10);
            Query(device, IOCTL_HOST_TEST_EXITS, &pid, sizeof(pid), &exits);
        }
        std::printf("exits %ld\n", (long)exits);
    } else if (command == "loads") {
        LONG loads = -1;
        Query(device, IOCTL_HOST_TEST_LOADS, nullptr, 0, &loads);
        std::printf("loads %ld\n", (long)loads);
    } else {
        return 2;
    }
    CloseHandle(device);
    return 0;
}
