// User-mode basics: locks, heap, last error, time, waits.
#pragma once

#include <winnt.h>
