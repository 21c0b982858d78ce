// A client process of CfHyl's host tests: one request per run, its result on standard output.
//   info                 status S driver D algorithms A   (the driver-information query: the
//                        reply's NTSTATUS in hex, driverStatus, the algorithm codes in hex)
//   roundtrip N [FILE]   session S compressed C restored R same 1 teardown 0   (SETUP of a zlib
//                        session, N bytes of the text below compressed and decompressed on the
//                        fast path, TEARDOWN; the compressed stream written to FILE)
//   setup                session S   (SETUP of that session, then the process ends without
//                        TEARDOWN)
//   late FILE N MS [whole] [compress]
//                        error E word W unchanged U   (the zlib stream of FILE decompressed on
//                        the fast path into N bytes, or FILE compressed, on a session of 64 KiB
//                        chunks or of whole buffers; the Win32 error and Information word of the
//                        answer, then after MS milliseconds whether the destination still holds
//                        what it held at the answer)
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <cfprotocol.h>

namespace {

// The chunk size of a session that takes every buffer whole.
const ULONG WholeBuffers = 0x80000000;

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

HANDLE OpenDevice()
{
    return CreateFileW(CF_HYL_USER_DEVICE_PATH, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
        nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
}

// One request waited for: the Win32 error, 0 for success.
DWORD Control(HANDLE Device, ULONG Code, void* Input, ULONG InputLength, void* Output, ULONG OutputLength,
    DWORD* Bytes)
{
    OVERLAPPED overlapped = {};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD error = 0;
    if (!DeviceIoControl(Device, Code, Input, InputLength, Output, OutputLength, Bytes, &overlapped)) {
        error = GetLastError();
        if (error == ERROR_IO_PENDING) {
            error = GetOverlappedResult(Device, &overlapped, Bytes, TRUE) ? 0 : GetLastError();
        }
    }
    CloseHandle(overlapped.hEvent);
    return error;
}

// A fast-path data call into Output; the produced length, or 0 after an error.
DWORD Data(HANDLE Device, ULONG Code, std::vector<UCHAR>& Input, std::vector<UCHAR>& Output)
{
    ULONG capacity = (ULONG)Output.size();
    CfBufferDescriptor descriptor = {(UINT64)Output.data(), (UINT64)&capacity, 0};
    DWORD bytes = 0;
    DWORD error = Control(Device, Code, Input.data(), (ULONG)Input.size(), &descriptor, sizeof(descriptor), &bytes);
    return error == 0 ? bytes : 0;
}

// The device with a new zlib session of 64 KiB chunks or of whole buffers; INVALID_HANDLE_VALUE
// after a printed error.
HANDLE OpenWithSession(CfSetupBuffer* Setup, ULONG* Index, ULONG ChunkSize = 65536)
{
    HANDLE device = OpenDevice();
    if (device == INVALID_HANDLE_VALUE) {
        std::printf("error %lu", (unsigned long)GetLastError());
        return device;
    }
    std::memset(Setup, 0, sizeof(*Setup));
    Setup->CfSetupCode = CF_SETUP_ZLIB;
    Setup->params.level = 1;
    Setup->params.hwBufferSize = ChunkSize;
    Setup->params.maxJobs = 8;
    Setup->params.crc64.config.polynomial = 0x42F0E1EBA9EA3693ULL;
    DWORD bytes = 0;
    DWORD error = Control(device, IOCTL_CF_HYL_SETUP, Setup, sizeof(*Setup), Index, sizeof(*Index), &bytes);
    if (error != 0) {
        std::printf("setup error %lu word %08lX", (unsigned long)error, (unsigned long)*Index);
        CloseHandle(device);
        return INVALID_HANDLE_VALUE;
    }
    return device;
}

int SetUpOnly()
{
    CfSetupBuffer setup;
    ULONG index = 0;
    if (OpenWithSession(&setup, &index) == INVALID_HANDLE_VALUE) {
        return 1;
    }
    std::printf("session %lu", (unsigned long)index);
    return 0;
}

int RoundTrip(size_t Length, const char* StreamPath)
{
    CfSetupBuffer setup;
    ULONG index = 0;
    HANDLE device = OpenWithSession(&setup, &index);
    if (device == INVALID_HANDLE_VALUE) {
        return 1;
    }
    DWORD bytes = 0;
    std::vector<UCHAR> input(Length);
    const char* words = "client process round trip ";
    for (size_t i = 0; i < Length; i++) {
        input[i] = (UCHAR)words[i % 26];
    }
    std::vector<UCHAR> stream(Length + 65536);
    stream.resize(Data(device, CfHylCodeForSession(IOCTL_CF_HYL_COMPRESS_BUFFER, index), input, stream));
    std::vector<UCHAR> restored(Length + 1);
    restored.resize(Data(device, CfHylCodeForSession(IOCTL_CF_HYL_DECOMPRESS_BUFFER, index), stream, restored));
    if (StreamPath != nullptr) {
        FILE* file = std::fopen(StreamPath, "wb");
        if (file != nullptr) {
            std::fwrite(stream.data(), 1, stream.size(), file);
            std::fclose(file);
        }
    }
    setup.sessionIndex = (INT32)index;
    DWORD error = Control(device, CfHylCodeForSession(IOCTL_CF_HYL_TEARDOWN, index), &setup, sizeof(setup), nullptr, 0,
        &bytes);
    CloseHandle(device);
    std::printf("session %lu compressed %zu restored %zu same %d teardown %lu", (unsigned long)index, stream.size(),
        restored.size(), restored == input ? 1 : 0, (unsigned long)error);
    return 0;
}

// A request whose answer is taken as it comes: the destination is looked at again once the
// accelerator has had time to complete what it still held.
int LateLook(const char* StreamPath, size_t Capacity, DWORD WaitMs, ULONG ChunkSize, ULONG Code)
{
    std::vector<UCHAR> stream;
    if (FILE* file = std::fopen(StreamPath, "rb")) {
        UCHAR piece[65536];
        for (size_t read; (read = std::fread(piece, 1, sizeof(piece), file)) > 0;) {
            stream.insert(stream.end(), piece, piece + read);
        }
        std::fclose(file);
    }
    CfSetupBuffer setup;
    ULONG index = 0;
    HANDLE device = OpenWithSession(&setup, &index, ChunkSize);
    if (device == INVALID_HANDLE_VALUE) {
        return 1;
    }
    std::vector<UCHAR> destination(Capacity, 0xA5);
    ULONG capacity = (ULONG)Capacity;
    CfBufferDescriptor descriptor = {(UINT64)destination.data(), (UINT64)&capacity, 0};
    DWORD bytes = 0;
    DWORD error = Control(device, CfHylCodeForSession(Code, index), stream.data(),
        (ULONG)stream.size(), &descriptor, sizeof(descriptor), &bytes);
    const std::vector<UCHAR> answered = destination;
    Sleep(WaitMs);
    std::printf("error %lu word %08lX unchanged %d", (unsigned long)error, (unsigned long)bytes,
        destination == answered ? 1 : 0);
    CloseHandle(device);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "info") == 0) {
        return DriverInformation();
    }
    if (argc == 2 && std::strcmp(argv[1], "setup") == 0) {
        return SetUpOnly();
    }
    if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "roundtrip") == 0) {
        return RoundTrip(std::strtoul(argv[2], nullptr, 10), argc == 4 ? argv[3] : nullptr);
    }
    if (argc >= 5 && argc <= 7 && std::strcmp(argv[1], "late") == 0) {
        bool whole = false;
        bool compress = false;
        for (int i = 5; i < argc; i++) {
            whole = whole || std::strcmp(argv[i], "whole") == 0;
            compress = compress || std::strcmp(argv[i], "compress") == 0;
        }
        return LateLook(argv[2], std::strtoul(argv[3], nullptr, 10), (DWORD)std::strtoul(argv[4], nullptr, 10),
            whole ? WholeBuffers : 65536, compress ? IOCTL_CF_HYL_COMPRESS_BUFFER : IOCTL_CF_HYL_DECOMPRESS_BUFFER);
    }
    std::fprintf(stderr,
        "usage: cfhyl_test_client info | setup | roundtrip LENGTH [FILE] | late FILE LENGTH MS [whole] [compress]\n");
    return 2;
}
