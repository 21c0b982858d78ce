// A program that loads images as the loader tests tell it, then ends without freeing what it
// still holds, so the exit detaches it:
//   restrict            SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)
//   load NAME           LoadLibraryW; prints "loaded PATH" or "error CODE"
//   signed NAME         the same with LOAD_LIBRARY_REQUIRE_SIGNED_TARGET
//   free NAME           FreeLibrary of the module loaded under NAME
#include <windows.h>

#include <hyl/unicode.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

void Report(HMODULE Module)
{
    if (Module == nullptr) {
        std::printf("error %u\n", (unsigned)GetLastError());
        return;
    }
    WCHAR path[260];
    GetModuleFileNameW(Module, path, 260);
    std::printf("loaded %s\n", hyl::Utf16ToUtf8(path).c_str());
}

} // namespace

int main(int argc, char** argv)
{
    for (int i = 1; i < argc; i++) {
        std::string command = argv[i];
        if (command == "restrict") {
            SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
            continue;
        }
        if (i + 1 == argc) {
            return 2;
        }
        std::u16string name = hyl::Utf8ToUtf16(argv[++i]);
        if (command == "load") {
            Report(LoadLibraryW(name.c_str()));
        } else if (command == "signed") {
            Report(LoadLibraryExW(name.c_str(), nullptr, LOAD_LIBRARY_REQUIRE_SIGNED_TARGET));
        } else if (command == "free") {
            std::printf("freed %d\n", FreeLibrary(GetModuleHandleW(name.c_str())));
        } else {
            return 2;
        }
        std::fflush(stdout);
    }
    return 0;
}
