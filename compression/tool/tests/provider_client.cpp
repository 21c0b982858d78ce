// A client process of Duskpress's providers: runs its commands in order and prints one result
// line for them, space-separated.
//   software             ogzip's open and the software check
//   info                 cfQueryDriverInfo: result and the first two version words
//   PROVIDER FORMAT LEN FILE
//                        cfInit, the provider's open with that dataFormat, a compression of LEN
//                        bytes of text written to FILE (its result and length word), and the close
//   decompress PROVIDER FORMAT IN OUT
//                        the provider's decompression of the file IN written to OUT (its result
//                        and length word)
//   each PROVIDER FORMAT COUNT IN...
//                        one handle decompressing each of the COUNT files IN to IN.out: the
//                        result of each, and the close
//   threads PROVIDER FORMAT COUNT LEN
//                        one handle, COUNT threads each round-tripping LEN bytes of its own text
//                        through it: how many got their text back, and the close
#include <providers.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string Software()
{
    HzInternalParams params = {};
    void* context = nullptr;
    int open = ogzipOpen(&params, &context);
    if (open == HZ_OK) {
        ogzipClose(context);
    }
    return "open " + std::to_string(open) + " check " + std::to_string(cfCheckSoftware());
}

std::string Info()
{
    CfDriverInfo info = {};
    int status = cfQueryDriverInfo(&info);
    return "info " + std::to_string(status) + " " + std::to_string((INT32)info.versionMajor) + " "
        + std::to_string((INT32)info.versionMinor);
}

std::string Word(UINT32 Value)
{
    char word[16];
    std::snprintf(word, sizeof(word), "%08X", Value);
    return word;
}

int Open(const char* Provider, UINT32 Format, CfProviderHandle** Handle)
{
    HzInternalParams params = {};
    params.level = 1;
    params.hwBufferSize = 65536;
    params.maxJobs = 8;
    params.dataFormat = Format;
    params.algorithm = std::strncmp(Provider, "hyllz4", 6) == 0 ? HZ_ALGORITHM_LZ4 : HZ_ALGORITHM_DEFLATE;
    return cfOpenProvider(Provider, &params, Handle);
}

// cfInit, the provider's open, one compression or decompression of Source into room of Room
// bytes written to Out (its result and length word), and the close.
std::string Run(const char* Provider, UINT32 Format, bool Compressing, std::vector<UINT8> Source, UINT32 Room,
    const char* Out)
{
    std::string line = "init " + std::to_string(cfInit());
    CfProviderHandle* handle = nullptr;
    line += " open " + std::to_string(Open(Provider, Format, &handle));
    if (handle != nullptr) {
        std::vector<UINT8> destination(Room);
        UINT32 sourceLength = (UINT32)Source.size();
        UINT32 destinationLength = Room;
        int status = (Compressing ? cfCompress : cfDecompress)(handle, Source.data(), &sourceLength,
            destination.data(), &destinationLength, nullptr);
        line += (Compressing ? " compress " : " decompress ") + std::to_string(status) + " " + Word(destinationLength);
        if (status == HZ_OK) {
            FILE* file = std::fopen(Out, "wb");
            std::fwrite(destination.data(), 1, destinationLength, file);
            std::fclose(file);
        }
        line += " close " + std::to_string(cfCloseProvider(handle));
    }
    cfShutdown();
    return line;
}

std::string Compress(const char* Provider, UINT32 Format, UINT32 Length, const char* File)
{
    std::vector<UINT8> source(Length);
    for (UINT32 i = 0; i < Length; i++) {
        source[i] = (UINT8)("compressible text of the client "[i % 32]);
    }
    return Run(Provider, Format, true, std::move(source), Length + 4096, File);
}

std::vector<UINT8> ReadFile(const char* In)
{
    std::vector<UINT8> source;
    if (FILE* file = std::fopen(In, "rb")) {
        UINT8 chunk[65536];
        for (size_t n; (n = std::fread(chunk, 1, sizeof(chunk), file)) > 0;) {
            source.insert(source.end(), chunk, chunk + n);
        }
        std::fclose(file);
    }
    return source;
}

std::string Decompress(const char* Provider, UINT32 Format, const char* In, const char* Out)
{
    return Run(Provider, Format, false, ReadFile(In), 4 << 20, Out);
}

std::string Each(const char* Provider, UINT32 Format, char** Files, int Count)
{
    std::string line = "init " + std::to_string(cfInit());
    CfProviderHandle* handle = nullptr;
    line += " open " + std::to_string(Open(Provider, Format, &handle));
    if (handle != nullptr) {
        line += " each";
        std::vector<UINT8> destination(1 << 20);
        for (int i = 0; i < Count; i++) {
            std::vector<UINT8> source = ReadFile(Files[i]);
            UINT32 sourceLength = (UINT32)source.size();
            UINT32 destinationLength = (UINT32)destination.size();
            int status = cfDecompress(handle, source.data(), &sourceLength, destination.data(), &destinationLength,
                nullptr);
            line += " " + std::to_string(status);
            if (status == HZ_OK) {
                FILE* file = std::fopen((std::string(Files[i]) + ".out").c_str(), "wb");
                std::fwrite(destination.data(), 1, destinationLength, file);
                std::fclose(file);
            }
        }
        line += " close " + std::to_string(cfCloseProvider(handle));
    }
    cfShutdown();
    return line;
}

// Text that differs per thread, so a reply that reaches the wrong thread does not match.
bool RoundTrip(CfProviderHandle* Handle, UINT32 Thread, UINT32 Length)
{
    std::string text = "text of thread " + std::to_string(Thread) + " of the client ";
    std::vector<UINT8> source(Length);
    for (UINT32 i = 0; i < Length; i++) {
        source[i] = (UINT8)text[(i + i / 97) % text.size()];
    }
    std::vector<UINT8> compressed(Length + 4096);
    std::vector<UINT8> back(Length);
    for (int round = 0; round < 8; round++) {
        UINT32 sourceLength = Length;
        UINT32 compressedLength = (UINT32)compressed.size();
        if (cfCompress(Handle, source.data(), &sourceLength, compressed.data(), &compressedLength, nullptr) != HZ_OK) {
            return false;
        }
        UINT32 backLength = Length;
        std::fill(back.begin(), back.end(), 0);
        if (cfDecompress(Handle, compressed.data(), &compressedLength, back.data(), &backLength, nullptr) != HZ_OK
            || backLength != Length || back != source) {
            return false;
        }
    }
    return true;
}

std::string Threads(const char* Provider, UINT32 Format, UINT32 Count, UINT32 Length)
{
    std::string line = "init " + std::to_string(cfInit());
    CfProviderHandle* handle = nullptr;
    line += " open " + std::to_string(Open(Provider, Format, &handle));
    if (handle != nullptr) {
        std::vector<char> good(Count, 0);
        std::vector<std::thread> threads;
        for (UINT32 t = 0; t < Count; t++) {
            threads.emplace_back([&, t] { good[t] = RoundTrip(handle, t, Length); });
        }
        for (std::thread& thread : threads) {
            thread.join();
        }
        line += " threads " + std::to_string(std::count(good.begin(), good.end(), 1));
        line += " close " + std::to_string(cfCloseProvider(handle));
    }
    cfShutdown();
    return line;
}

}

int main(int argc, char** argv)
{
    std::string output;
    for (int i = 1; i < argc;) {
        std::string command = argv[i];
        std::string result;
        if (command == "software") {
            result = Software();
            i++;
        } else if (command == "info") {
            result = Info();
            i++;
        } else if (command == "decompress" && i + 4 < argc) {
            result = Decompress(argv[i + 1], (UINT32)std::atoi(argv[i + 2]), argv[i + 3], argv[i + 4]);
            i += 5;
        } else if (command == "each" && i + 3 < argc && i + 4 + std::atoi(argv[i + 3]) <= argc) {
            int count = std::atoi(argv[i + 3]);
            result = Each(argv[i + 1], (UINT32)std::atoi(argv[i + 2]), argv + i + 4, count);
            i += 4 + count;
        } else if (command == "threads" && i + 4 < argc) {
            result = Threads(argv[i + 1], (UINT32)std::atoi(argv[i + 2]), (UINT32)std::atoi(argv[i + 3]),
                (UINT32)std::atoi(argv[i + 4]));
            i += 5;
        } else if (i + 3 < argc) {
            result = Compress(argv[i], (UINT32)std::atoi(argv[i + 1]), (UINT32)std::atoi(argv[i + 2]), argv[i + 3]);
            i += 4;
        } else {
            std::fprintf(stderr, "unknown command %s\n", argv[i]);
            return 2;
        }
        output += (output.empty() ? "" : " ") + result;
    }
    std::printf("%s", output.c_str());
    return 0;
}
