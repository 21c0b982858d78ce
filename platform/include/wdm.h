// Kernel-mode declarations a driver sees.
#pragma once

#include <winnt.h>
#include <devioctl.h>
#include <ntrtl.h>
#include <ntkeapi.h>
#include <ntioapi.h>
#include <ntpnp.h>
#include <ntzwapi.h>
