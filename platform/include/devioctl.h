// Control-code layout: device type, access, function, transfer method.
#pragma once

// Packs a control code into 32 bits and takes it apart again: device type from bit 16, access in
// bits 14-15, function in bits 2-13, method in bits 0-1. Fields are not masked, so a function
// above 0xfff spills into access. Device 0x22, function 0x800, buffered, any access gives
// 0x222000.
#define CTL_CODE(DeviceType, Function, Method, Access) \
    ((((ULONG)(DeviceType)) << 16) | (((ULONG)(Access)) << 14) | (((ULONG)(Function)) << 2) | ((ULONG)(Method)))
#define DEVICE_TYPE_FROM_CTL_CODE(ctrlCode) (((DWORD)(ctrlCode & 0xffff0000)) >> 16)
#define METHOD_FROM_CTL_CODE(ctrlCode) ((DWORD)(ctrlCode & 3))
#define FUNCTION_FROM_CTL_CODE(ctrlCode) (((DWORD)(ctrlCode & 0x3ffc)) >> 2)
#define ACCESS_FROM_CTL_CODE(ctrlCode) (((DWORD)(ctrlCode & 0xc000)) >> 14)

#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3

#define FILE_ANY_ACCESS 0
#define FILE_SPECIAL_ACCESS (FILE_ANY_ACCESS)
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002

#define FILE_DEVICE_UNKNOWN 0x00000022
#define FILE_DEVICE_NETWORK 0x00000012

// A characteristic given when a device is created, not a device type for CTL_CODE.
#define FILE_DEVICE_SECURE_OPEN 0x00000100
