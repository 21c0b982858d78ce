// User-mode declarations a program sees.
#pragma once

#include <winnt.h>
#include <devioctl.h>
#include <ntrtl.h>
#include <winbase.h>
#include <winreg.h>
#include <wincrt.h>
