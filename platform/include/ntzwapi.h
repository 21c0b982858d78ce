// Kernel registry access over the machine hive (Zw*).
#pragma once

#include <winnt.h>
