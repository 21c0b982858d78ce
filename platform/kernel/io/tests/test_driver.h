// A small driver of the I/O manager's own tests: one device per transfer method and a few
// behaviours, \Device\HylIoTest linked as \DosDevices\HylIoTest, and an exclusive
// \Device\HylIoExclusive linked as \DosDevices\HylIoExclusive.
#pragma once

#include <winnt.h>
#include <devioctl.h>

#define HYL_TEST_DEVICE_TYPE 0x8123U

// Buffered: the output is the input with every byte plus one; information = input length.
#define IOCTL_TEST_BUFFERED CTL_CODE(HYL_TEST_DEVICE_TYPE, 0x801, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Buffered: fails with STATUS_INVALID_PARAMETER, information 0x10000000, output written.
#define IOCTL_TEST_FAIL_WITH_INFO CTL_CODE(HYL_TEST_DEVICE_TYPE, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Out-direct: the output MDL's bytes become the input's first byte plus their offset.
#define IOCTL_TEST_OUT_DIRECT CTL_CODE(HYL_TEST_DEVICE_TYPE, 0x803, METHOD_OUT_DIRECT, FILE_ANY_ACCESS)
// In-direct: information = the sum of the bytes of the second buffer (read through the MDL),
// which the driver then overwrites with 0xEE through the MDL, as a careless driver might.
#define IOCTL_TEST_IN_DIRECT CTL_CODE(HYL_TEST_DEVICE_TYPE, 0x804, METHOD_IN_DIRECT, FILE_ANY_ACCESS)
// Neither: the input is a TEST_RECORD naming a user buffer, which the driver fills with
// Pattern through the user-mode accessors; a fault completes with the exception's status.
#define IOCTL_TEST_NEITHER_RECORD CTL_CODE(HYL_TEST_DEVICE_TYPE, 0x805, METHOD_NEITHER, FILE_ANY_ACCESS)
// Neither: the input is a request of TEST_OVERLAP_SIZE bytes; the driver locks it whole and
// its reply area (from TEST_OVERLAP_REPLY) separately, writes status word 0x5A5A5A5A at byte 4
// through the first MDL and the reply through the second, and unlocks the whole one first.
#define IOCTL_TEST_OVERLAP CTL_CODE(HYL_TEST_DEVICE_TYPE, 0x806, METHOD_NEITHER, FILE_ANY_ACCESS)
// Buffered: pends until TestDriverReleasePending; then output = input plus one as above.
#define IOCTL_TEST_PENDING CTL_CODE(HYL_TEST_DEVICE_TYPE, 0x807, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Out-direct: pends until TestDriverReleasePending; then the output MDL's bytes in its first and
// last pages become the input's first byte plus their offset, the others are left alone;
// information = the bytes written.
#define IOCTL_TEST_PENDING_DIRECT CTL_CODE(HYL_TEST_DEVICE_TYPE, 0x80D, METHOD_OUT_DIRECT, FILE_ANY_ACCESS)
// Out-direct: the input copied to the start of the output MDL; information = input length.
#define IOCTL_TEST_COPY_DIRECT CTL_CODE(HYL_TEST_DEVICE_TYPE, 0x80E, METHOD_OUT_DIRECT, FILE_ANY_ACCESS)
// Neither: completes the requests pended so far in the caller's thread, then adds one to the
// input's first byte in place and reads the whole input again into the output, all through the
// accessors; information = the input length.
#define IOCTL_TEST_REREAD CTL_CODE(HYL_TEST_DEVICE_TYPE, 0x80F, METHOD_NEITHER, FILE_ANY_ACCESS)
// Buffered: stays inside the dispatch routine, in the caller's thread, until
// TestDriverReleaseInside; then completes with no output.
#define IOCTL_TEST_INSIDE CTL_CODE(HYL_TEST_DEVICE_TYPE, 0x80C, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Buffered: the output is a TEST_IDENTITY of the caller.
#define IOCTL_TEST_IDENTITY CTL_CODE(HYL_TEST_DEVICE_TYPE, 0x808, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Answered on the fast I/O path when the input is 8 bytes (information = 8, output = the
// input's first byte repeated), else by the packet path as IOCTL_TEST_BUFFERED.
#define IOCTL_TEST_FAST CTL_CODE(HYL_TEST_DEVICE_TYPE, 0x809, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Neither: locks the input for read and writes three ULONG64 through the accessors into the
// output: the pages the range spans, 1 when the first page number is that of the kernel
// mapping, and the range's offset in its first page.
#define IOCTL_TEST_PAGES CTL_CODE(HYL_TEST_DEVICE_TYPE, 0x80B, METHOD_NEITHER, FILE_ANY_ACCESS)
// Needs write access to the handle.
#define IOCTL_TEST_WRITE_ACCESS CTL_CODE(HYL_TEST_DEVICE_TYPE, 0x80A, METHOD_BUFFERED, FILE_WRITE_ACCESS)

#pragma pack(push, 1)
typedef struct _TEST_RECORD {
    ULONG64 Address;
    ULONG Length;
    UCHAR Pattern;
} TEST_RECORD;
#pragma pack(pop)
static_assert(sizeof(TEST_RECORD) == 13);

#define TEST_OVERLAP_SIZE 561
#define TEST_OVERLAP_REPLY 32

typedef struct _TEST_IDENTITY {
    ULONG64 ProcessId;
    ULONG PreviousMode;
    ULONG RequestorMode;
} TEST_IDENTITY;

typedef struct _TEST_DRIVER_STATE {
    LONG Creates;
    LONG Cleanups;
    LONG Closes;
    LONG FastCalls;
    LONG Unloads;
    LONG Pending;
    LONG Inside; // requests in the dispatch routine of IOCTL_TEST_INSIDE
    WCHAR FileName[32]; // of the latest create, what followed the device's name
} TEST_DRIVER_STATE;

// The driver's entry, its counters, and the release of pended requests (completed in reverse
// order of arrival, from another thread at DISPATCH_LEVEL).
NTSTATUS TestDriverEntry(struct _DRIVER_OBJECT* DriverObject, PUNICODE_STRING RegistryPath);
const TEST_DRIVER_STATE* TestDriverState();
void TestDriverReleasePending();
void TestDriverReleaseInside();
