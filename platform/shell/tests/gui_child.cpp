// Writes the argument text wWinMain received and whether it got its instance into
// recorded-gui.txt of the machine folder, and exits with 70000 (wider than the host's 8 bits).
#include <windows.h>

#include <hyl/machine.h>
#include <hyl/unicode.h>

#include <fstream>

int wWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nShowCmd)
{
    std::ofstream(hyl::MachinePath("recorded-gui.txt"))
        << hyl::Utf16ToUtf8(lpCmdLine) << "\n"
        << (hInstance == GetModuleHandleW(nullptr) && hPrevInstance == nullptr && nShowCmd == SW_SHOWDEFAULT) << "\n";
    return 70000;
}
