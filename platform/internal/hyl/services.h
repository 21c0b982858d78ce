// The service database in the machine's registry (SYSTEM\CurrentControlSet\Services), shared by
// the service control manager and the kernel host.
#pragma once

#include <windows.h>
#include <winreg.h>

#include <string>
#include <string_view>
#include <vector>

namespace hyl {

#define HYL_SERVICES_KEY u"SYSTEM\\CurrentControlSet\\Services"

struct ServiceConfig {
    DWORD Type;
    DWORD Start;
    DWORD ErrorControl;
    std::u16string ImagePath; // as stored, or the default for a kernel driver
    bool DeleteFlag; // deleted while running: the key goes when the service stops
    std::u16string DisplayName; // the service's name when none was given
};

// A service's configuration; ERROR_SERVICE_DOES_NOT_EXIST when it has no key.
LSTATUS ReadService(std::u16string_view Name, ServiceConfig* Config);
// Every service's name, as its key is named.
std::vector<std::u16string> ServiceNames();
// Removes the service's key with everything beneath it.
LSTATUS DeleteServiceKey(std::u16string_view Name);

} // namespace hyl
