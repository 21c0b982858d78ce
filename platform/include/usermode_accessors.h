// Kernel access to user memory: every routine reads or writes the requesting process's memory
// and raises STATUS_ACCESS_VIOLATION for an address it cannot reach or one in the kernel range
// (STATUS_PROCESS_IS_TERMINATING once the process has ended), so callers wrap them in
// __try/__except. They run at APC_LEVEL at most. The *Mode forms take KernelMode for kernel addresses,
// which are used as they stand, and UserMode for user addresses.
#pragma once

#include <ntioapi.h>

HYL_PLATFORM_API void CopyFromUser(PVOID Destination, const void* Source, SIZE_T Length);
HYL_PLATFORM_API void CopyToUser(PVOID Destination, const void* Source, SIZE_T Length);
HYL_PLATFORM_API void CopyFromMode(PVOID Destination, const void* Source, SIZE_T Length, KPROCESSOR_MODE Mode);
HYL_PLATFORM_API void CopyToMode(PVOID Destination, const void* Source, SIZE_T Length, KPROCESSOR_MODE Mode);

HYL_PLATFORM_API UCHAR ReadUCharFromUser(const UCHAR* Source);
HYL_PLATFORM_API USHORT ReadUShortFromUser(const USHORT* Source);
HYL_PLATFORM_API ULONG ReadULongFromUser(const ULONG* Source);
HYL_PLATFORM_API ULONG64 ReadULonglongFromUser(const ULONG64* Source);
HYL_PLATFORM_API void WriteUCharToUser(UCHAR* Destination, UCHAR Value);
HYL_PLATFORM_API void WriteUShortToUser(USHORT* Destination, USHORT Value);
HYL_PLATFORM_API void WriteULongToUser(ULONG* Destination, ULONG Value);
HYL_PLATFORM_API void WriteULonglongToUser(ULONG64* Destination, ULONG64 Value);

HYL_PLATFORM_API ULONG ReadULongFromMode(const ULONG* Source, KPROCESSOR_MODE Mode);
HYL_PLATFORM_API ULONG64 ReadULonglongFromMode(const ULONG64* Source, KPROCESSOR_MODE Mode);
HYL_PLATFORM_API void WriteULongToMode(ULONG* Destination, ULONG Value, KPROCESSOR_MODE Mode);
HYL_PLATFORM_API void WriteULonglongToMode(ULONG64* Destination, ULONG64 Value, KPROCESSOR_MODE Mode);
