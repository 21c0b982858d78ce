// The emulated machine: one folder (HYL_ROOT) holding everything a machine would hold.
#pragma once

#include <string>

namespace hyl {

// The machine folder from HYL_ROOT; ends the process with a clear message when it is not set or
// names no folder.
std::string MachineRoot();

// A path inside the machine folder, e.g. MachinePath("registry.db").
std::string MachinePath(const char* Relative);

} // namespace hyl
