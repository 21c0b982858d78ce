// A second process on the test's machine: "resolve FUNCTION INTERFACE" prints the user-mode
// providers of a function in order; "register NAME" prints the status of a registration.
#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::u16string Wide(const char* Text)
{
    return std::u16string(Text, Text + std::strlen(Text));
}

void Print(PCWSTR Text)
{
    for (; *Text != 0; ++Text) {
        std::putchar(char(*Text));
    }
    std::putchar('\n');
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "resolve") == 0) {
        ULONG size = 0;
        CRYPT_PROVIDER_REFS* refs = nullptr;
        NTSTATUS status = BCryptResolveProviders(nullptr, ULONG(std::atoi(argv[3])), Wide(argv[2]).c_str(), nullptr,
            CRYPT_UM, CRYPT_ALL_PROVIDERS, &size, &refs);
        if (status != STATUS_SUCCESS) {
            std::printf("0x%08x\n", (unsigned)status);
            return 0;
        }
        for (ULONG i = 0; i < refs->cProviders; ++i) {
            Print(refs->rgpProviders[i]->pszProvider);
        }
        BCryptFreeBuffer(refs);
        return 0;
    }
    if (argc == 3 && std::strcmp(argv[1], "register") == 0) {
        CRYPT_PROVIDER_REG reg{};
        std::printf("0x%08x\n", (unsigned)BCryptRegisterProvider(Wide(argv[2]).c_str(), CRYPT_OVERWRITE, &reg));
        return 0;
    }
    return 2;
}
