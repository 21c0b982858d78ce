// A library every test driver image carries, as both product drivers carry one: each image must
// keep its own copy and state.
#pragma once

#include <winnt.h>

// Counts one more load of this copy; returns the count.
LONG HostTestLibraryLoad();
