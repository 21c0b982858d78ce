// A stand-in for programs a tool starts (the installer service's msiexec.exe, a runtime
// installer): appends its command line to recorded/NAME.txt in the machine folder, NAME being
// its own file name, and exits with the number in recorded/NAME.exit (0 without one).
#include <windows.h>

#include <hyl/machine.h>
#include <hyl/unicode.h>

#include <fstream>
#include <string>

#include <sys/stat.h>

int wmain(int argc, WCHAR** argv)
{
    WCHAR program[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
    std::u16string path(program, length < MAX_PATH ? length : 0);
    std::string name = hyl::Utf16ToUtf8(path.substr(path.find_last_of(u'\\') + 1));
    std::string folder = hyl::MachinePath("recorded");
    mkdir(folder.c_str(), 0777);
    std::ofstream(folder + "/" + name + ".txt", std::ios::app) << hyl::Utf16ToUtf8(GetCommandLineW()) << "\n";
    long code = 0;
    std::ifstream(folder + "/" + name + ".exit") >> code;
    return (int)code;
}
