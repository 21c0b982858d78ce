// User-mode registry access over the machine hive (Reg*).
#pragma once

#include <winnt.h>
