// Writes <count> REG_DWORD values named <prefix><i> = i under HKLM\SOFTWARE\HylTest\Shared\Group<i % 4>,
// each in its own call, and prints i on its own line once the write has returned.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

// Creates or opens a group key, sets one value and closes the handle on each pass, so a printed
// number means that RegSetValueExW reported success. The first failing call ends the run with exit
// code 1, and a wrong argument count gives 2.
int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: hylregistry_writer PREFIX COUNT\n");
        return 2;
    }
    std::u16string prefix(argv[1], argv[1] + std::char_traits<char>::length(argv[1]));
    DWORD count = (DWORD)std::strtoul(argv[2], nullptr, 10);
    for (DWORD i = 0; i < count; ++i) {
        // i % 4 stays within 0 to 3, so one digit character is enough: i = 6 goes to Group2.
        std::u16string group = u"SOFTWARE\\HylTest\\Shared\\Group" + std::u16string(1, (char16_t)(u'0' + i % 4));
        HKEY key;
        LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, group.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
            KEY_WRITE, nullptr, &key, nullptr);
        if (status != ERROR_SUCCESS) {
            std::fprintf(stderr, "RegCreateKeyExW: %d\n", status);
            return 1;
        }
        std::string digits = std::to_string(i);
        std::u16string name = prefix + std::u16string(digits.begin(), digits.end());
        status = RegSetValueExW(key, name.c_str(), 0, REG_DWORD, (const BYTE*)&i, sizeof(i));
        RegCloseKey(key);
        if (status != ERROR_SUCCESS) {
            std::fprintf(stderr, "RegSetValueExW: %d\n", status);
            return 1;
        }
        std::printf("%u\n", i);
        // Without the flush, numbers could sit in the stdio buffer and be lost if the process were
        // killed.
        std::fflush(stdout);
    }
    return 0;
}
