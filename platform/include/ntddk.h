// Kernel-mode declarations a driver sees.
#pragma once

#include <wdm.h>
