// User-mode declarations a program sees.
#pragma once

#include <winnt.h>
#include <devioctl.h>
#include <ntrtl.h>
#include <winbase.h>
#include <synchapi.h>
#include <fileapi.h>
#include <securitybaseapi.h>
#include <processenv.h>
#include <processthreadsapi.h>
#include <sysinfoapi.h>
#include <libloaderapi.h>
#include <winuser.h>
#include <stringapiset.h>
#include <winnls.h>
#include <winreg.h>
#include <winsvc.h>
#include <wincrt.h>
