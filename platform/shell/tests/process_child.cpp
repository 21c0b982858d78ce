// Writes its command line and then each argument it received, one a line (UTF-8), into the file
// its first argument names (a Windows path), and exits with the number its second argument gives; with "hold"
// as its third it first waits until a file of the first one's name with ".go" added exists.
#include <windows.h>

#include <hyl/unicode.h>
#include <hyl/windows_path.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <unistd.h>

int wmain(int argc, WCHAR** argv)
{
    if (argc < 3) {
        return 2;
    }
    std::string path;
    if (hyl::LinuxPathOf(argv[1], &path) != ERROR_SUCCESS) {
        return 3;
    }
    std::ofstream out(path);
    out << hyl::Utf16ToUtf8(GetCommandLineW()) << "\n";
    for (int i = 1; i < argc; ++i) {
        out << hyl::Utf16ToUtf8(argv[i]) << "\n";
    }
    out.close();
    if (argc > 3 && std::u16string(argv[3]) == u"hold") {
        while (access((path + ".go").c_str(), F_OK) != 0) {
            usleep(10000);
        }
    }
    return std::atoi(hyl::Utf16ToUtf8(argv[2]).c_str());
}
