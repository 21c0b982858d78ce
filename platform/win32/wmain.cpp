// The C entry of programs that start at wmain: the arguments as WCHAR strings, once the manifest
// of the program lets this caller start it.
#include <windows.h>

#include <hyl/manifest.h>
#include <hyl/process_exit.h>
#include <hyl/unicode.h>

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    if (DWORD refused = HylCheckOwnExecutionLevel(); refused != ERROR_SUCCESS) {
        HylReportExitCode(refused);
        return (int)refused;
    }
    std::vector<std::u16string> arguments(argc);
    for (int i = 0; i < argc; ++i) {
        arguments[i] = hyl::Utf8ToUtf16(argv[i]);
    }
    std::vector<WCHAR*> pointers;
    for (std::u16string& argument : arguments) {
        pointers.push_back(argument.data());
    }
    pointers.push_back(nullptr);
    int code = wmain(argc, pointers.data());
    HylReportExitCode((DWORD)code);
    return code;
}
