// The C entry of programs that start at wWinMain: the command line after the program name.
#include <windows.h>

#include <hyl/command_line.h>
#include <hyl/process_exit.h>

int main()
{
    LPWSTR line = GetCommandLineW();
    size_t start = hyl::CommandLineArgumentsStart(line);
    int code = wWinMain(GetModuleHandleW(nullptr), nullptr, line + start, SW_SHOWDEFAULT);
    HylReportExitCode((DWORD)code);
    return code;
}
