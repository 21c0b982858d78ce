// The installed products of the machine: one registry key a product code,
//   HKLM\SOFTWARE\Classes\Installer\Products\{product code}, REG_DWORD "InstallState",
// which machine set-up and tests write.
#include <msi.h>

#include <windows.h>

#include <string>

namespace {

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with hexadecimal digits of either case.
bool IsProductCode(const WCHAR* Text)
{
    static const char pattern[] = "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}";
    for (size_t i = 0; i + 1 < sizeof(pattern); ++i) {
        WCHAR c = Text[i];
        bool hex = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
        if (pattern[i] == 'x' ? !hex : c != (WCHAR)pattern[i]) {
            return false;
        }
    }
    return Text[sizeof(pattern) - 1] == 0;
}

} // namespace

HYL_PLATFORM_API INSTALLSTATE MsiQueryProductStateW(LPCWSTR szProduct)
{
    if (szProduct == nullptr || !IsProductCode(szProduct)) {
        return INSTALLSTATE_INVALIDARG;
    }
    std::u16string path = std::u16string(u"SOFTWARE\\Classes\\Installer\\Products\\") + szProduct;
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        return INSTALLSTATE_UNKNOWN;
    }
    DWORD type = 0, state = 0, size = sizeof(state);
    LSTATUS status = RegQueryValueExW(key, u"InstallState", nullptr, &type, (LPBYTE)&state, &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_DWORD || size != sizeof(state)) {
        return INSTALLSTATE_UNKNOWN;
    }
    return (INSTALLSTATE)(LONG)state;
}
