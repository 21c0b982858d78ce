// Sends one request to the sample driver, or runs one test through the sample library it
// imports, and prints its outcome: "ok ITERATIONS time" (or no-time), the interoperability
// test's "interop FAILED STAGE", "error N" with the Win32 error, or the library's "failed STAGE".
//   hylsample_client run|interop|user WORD...   (the words of sample_record.h)
#include <windows.h>

#include <cstdio>
#include <string>

#include "sample_record.h"

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: hylsample_client run|interop|user WORD...\n");
        return 2;
    }
    TestParameters parameters = SampleRecord(std::vector<std::string>(argv + 2, argv + argc));
    if (std::string(argv[1]) == "user") {
        alignas(8) static UCHAR scratch[SAMPLE_USER_SCRATCH_BYTES];
        TestResult* result = runUserTest(scratch, &parameters);
        if (result->interopFailed != 0) {
            std::printf("failed %s\n", result->stage);
        } else {
            std::printf("ok %u %s\n", (unsigned)result->iterations, result->time > 0 ? "time" : "no-time");
        }
        return 0;
    }
    HANDLE device = CreateFileA(PYMBCRYPTSAMPLE_PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        std::printf("open error %lu\n", (unsigned long)GetLastError());
        return 1;
    }
    bool interop = std::string(argv[1]) == "interop";
    TestResult result = {};
    DWORD returned = 0;
    if (!DeviceIoControl(device, interop ? IOCTL_SAMPLE_INTEROP_TEST : IOCTL_SAMPLE_RUN_TEST, &parameters,
            sizeof parameters, &result, sizeof result, &returned, nullptr)) {
        std::printf("error %lu\n", (unsigned long)GetLastError());
    } else if (interop) {
        std::printf("interop %d %s\n", (int)result.interopFailed, result.stage);
    } else {
        std::printf("ok %u %s\n", (unsigned)result.iterations, result.time > 0 ? "time" : "no-time");
    }
    CloseHandle(device);
    return 0;
}
