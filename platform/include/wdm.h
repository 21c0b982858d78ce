// Kernel-mode declarations a driver sees.
#pragma once

#include <winnt.h>
#include <devioctl.h>
#include <ntrtl.h>
#include <ntkeapi.h>
#include <ntioapi.h>
#include <ntpnp.h>
#include <ntzwapi.h>

// The entry every driver image exports; the kernel host finds it by this name.
extern "C" __attribute__((visibility("default"))) DRIVER_INITIALIZE DriverEntry;
