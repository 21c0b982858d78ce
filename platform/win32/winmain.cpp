// The C entry of programs that start at wWinMain: the command line after the program name, once
// the manifest of the program lets this caller start it.
#include <windows.h>

#include <hyl/command_line.h>
#include <hyl/manifest.h>
#include <hyl/process_exit.h>

int main()
{
    if (DWORD refused = HylCheckOwnExecutionLevel(); refused != ERROR_SUCCESS) {
        HylReportExitCode(refused);
        return (int)refused;
    }
    LPWSTR line = GetCommandLineW();
    size_t start = hyl::CommandLineArgumentsStart(line);
    int code = wWinMain(GetModuleHandleW(nullptr), nullptr, line + start, SW_SHOWDEFAULT);
    HylReportExitCode((DWORD)code);
    return code;
}
