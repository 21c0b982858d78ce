// Windows paths on this machine, one rule for every program and the kernel host:
//   C:\Windows\...  the machine folder (HYL_ROOT), so C:\Windows\System32 is HYL_ROOT/system32;
//   Z:\...          the host's file system from its root, where programs and their current
//                   directories live.
// A path is taken apart at \ and /; . and .. are resolved by name, and .. stops at the drive's
// root as on Windows. A relative path starts from the current directory, \path from the root of
// its drive. Each name that exists is found regardless of case; a name that does not exist keeps
// its spelling, so it can be created. Any other drive, C:\ outside C:\Windows, and UNC or device
// names are covered by nothing.
#pragma once

#include <ntdef.h>

#include <string>
#include <string_view>

namespace hyl {

// The Linux path a Windows path names; ERROR_PATH_NOT_FOUND for a path the rule does not
// cover, ERROR_INVALID_NAME for a character Windows refuses in a name.
DWORD LinuxPathOf(std::u16string_view WindowsPath, std::string* LinuxPath);

// The Windows name of an absolute Linux path: C:\Windows\... inside the machine folder,
// Z:\... elsewhere.
std::u16string WindowsPathOf(const std::string& LinuxPath);

// The entry of Folder whose name is Name, exactly or else regardless of case.
bool FindFolderEntry(const std::string& Folder, const std::string& Name, std::string* Found);

} // namespace hyl
