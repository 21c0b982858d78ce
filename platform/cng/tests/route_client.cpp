// An application of the test's machine: "open ALGORITHM [PROVIDER]" opens the algorithm and
// prints the status and who served it ("image" when a provider image was loaded into the
// process, else "primitive"); "kernel-open ALGORITHM" does the same as the machine's kernel.
#include <bcrypt.h>
#include <libloaderapi.h>

#include <hyl/kio.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::u16string Wide(const char* Text)
{
    return std::u16string(Text, Text + std::strlen(Text));
}

} // namespace

int main(int argc, char** argv)
{
    bool kernel = argc == 3 && std::strcmp(argv[1], "kernel-open") == 0;
    if (!kernel && !((argc == 3 || argc == 4) && std::strcmp(argv[1], "open") == 0)) {
        return 2;
    }
    if (kernel) {
        HylSetKernelProcess();
    }
    std::u16string provider = argc == 4 ? Wide(argv[3]) : u"";
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    NTSTATUS status = BCryptOpenAlgorithmProvider(&algorithm, Wide(argv[2]).c_str(),
        argc == 4 ? provider.c_str() : nullptr, 0);
    std::printf("0x%08x %s\n", (unsigned)status, GetModuleHandleW(u"upymprov.dll") != nullptr ? "image" : "primitive");
    if (NT_SUCCESS(status)) {
        BCryptCloseAlgorithmProvider(algorithm, 0);
    }
    return 0;
}
