// A client process of PYMProv's host tests: sends one crypto request, given as hexadecimal
// bytes, to \\.\PYMPROVUSER and prints the I/O's error and the status the driver wrote back
// into the request's header.
//   request HEX [OUTPUT-LENGTH]   error E status S
#include <windows.h>

#include <pymprotocol.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (argc < 3 || std::string(argv[1]) != "request") {
        return 2;
    }
    std::vector<UCHAR> request;
    for (const char* hex = argv[2]; hex[0] != '\0' && hex[1] != '\0'; hex += 2) {
        request.push_back((UCHAR)std::strtoul(std::string(hex, 2).c_str(), nullptr, 16));
    }
    std::vector<UCHAR> output(argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 0);

    HANDLE device = CreateFileW(u"\\\\.\\PYMPROVUSER", GENERIC_READ | GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (device == INVALID_HANDLE_VALUE) {
        std::printf("open error %u\n", (unsigned)GetLastError());
        return 1;
    }
    DWORD returned = 0;
    BOOL done = DeviceIoControl(device, IOCTL_PYM_CNG_REQUEST, request.data(), (DWORD)request.size(),
        output.empty() ? nullptr : output.data(), (DWORD)output.size(), &returned, nullptr);
    NTSTATUS status = 0;
    if (request.size() >= FIELD_OFFSET(PYM_REQUEST_HEADER, Size)) {
        std::memcpy(&status, request.data() + FIELD_OFFSET(PYM_REQUEST_HEADER, Status), sizeof(status));
    }
    std::printf("error %u status %08X\n", done ? 0u : (unsigned)GetLastError(), (unsigned)status);
    CloseHandle(device);
    return 0;
}
