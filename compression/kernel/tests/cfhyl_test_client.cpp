// A client process of CfHyl's host tests: one request per run, its result on standard output.
//   info                 status S driver D algorithms A   (the driver-information query: the
//                        reply's NTSTATUS in hex, driverStatus, the algorithm codes in hex)
#include <windows.h>

#include <cstdio>
#include <cstring>

#include <cfprotocol.h>

namespace {

int DriverInformation()
{
    HANDLE device = CreateFileW(CF_HYL_USER_DEVICE_PATH, GENERIC_READ | GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        std::printf("error %lu", (unsigned long)GetLastError());
        return 1;
    }
    // As the hardware providers ask: a u16 holding 1.
    USHORT query = 1;
    CfDriverInfo info;
    std::memset(&info, 0, sizeof(info));
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD bytes = 0;
    BOOL done = DeviceIoControl(device, IOCTL_CF_HYL_SETUP, &query, sizeof(query), &info, sizeof(info), &bytes,
        &overlapped);
    if (!done && GetLastError() == ERROR_IO_PENDING) {
        done = GetOverlappedResult(device, &overlapped, &bytes, TRUE);
    }
    CloseHandle(overlapped.hEvent);
    CloseHandle(device);
    if (!done) {
        std::printf("error %lu", (unsigned long)GetLastError());
        return 1;
    }
    std::printf("status %08lX driver %d algorithms ", (unsigned long)(ULONG)overlapped.Internal, info.driverStatus);
    for (UCHAR code : info.algorithms) {
        if (code == 0) {
            break;
        }
        std::printf("%02X", code);
    }
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "info") == 0) {
        return DriverInformation();
    }
    std::fprintf(stderr, "usage: cfhyl_test_client info\n");
    return 2;
}
