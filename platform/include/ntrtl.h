// Run-time library routines shared by kernel and user code: strings, version, formatting.
#pragma once

#include <winnt.h>
