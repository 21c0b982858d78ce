// Compression control protocol of the CfHyl control device, shared by the service and its
// user-mode hardware providers: names, control codes with the session index in the device
// type, the buffer descriptor, the result words and the status maps.
#pragma once

#include <devioctl.h>
#include <hzsession.h>

#define CF_HYL_DEVICE_NAME u"\\Device\\CfHyl"
#define CF_HYL_LINK_NAME u"\\DosDevices\\CfHyl"
#define CF_HYL_USER_DEVICE_PATH u"\\\\.\\CfHyl"
#define CF_HYL_DEVICE_SDDL u"D:P(A;;GA;;;SY)(A;;GRGWGX;;;BA)(A;;GRGW;;;WD)(A;;GR;;;RC)"

// Session slots; sessionIndex 256 in a set-up record means no hardware session.
#define CF_SESSION_COUNT 256
#define CF_NO_SESSION 256

// Data and session codes carry the session index in the device type: 0x9000 + index.
#define CF_HYL_DEVICE_TYPE_BASE 0x9000U
#define CF_HYL_CODE(Index, Function) \
    CTL_CODE(CF_HYL_DEVICE_TYPE_BASE + (Index), Function, METHOD_OUT_DIRECT, FILE_ANY_ACCESS)

#define IOCTL_CF_HYL_COMPRESS_BUFFER CF_HYL_CODE(0U, 0x901)
#define IOCTL_CF_HYL_DECOMPRESS_BUFFER CF_HYL_CODE(0U, 0x902)
#define IOCTL_CF_HYL_SETUP CF_HYL_CODE(0U, 0x904)
#define IOCTL_CF_HYL_TEARDOWN CF_HYL_CODE(0U, 0x905)
#define IOCTL_CF_HYL_COMPRESS_CRC64_BUFFER CF_HYL_CODE(0U, 0x907)
#define IOCTL_CF_HYL_DECOMPRESS_CRC64_BUFFER CF_HYL_CODE(0U, 0x908)
#define IOCTL_CF_HYL_COMPRESS_META_BUFFER CF_HYL_CODE(0U, 0x909)

static_assert(IOCTL_CF_HYL_COMPRESS_BUFFER == 0x90002406);
static_assert(IOCTL_CF_HYL_DECOMPRESS_BUFFER == 0x9000240A);
static_assert(IOCTL_CF_HYL_SETUP == 0x90002412);
static_assert(IOCTL_CF_HYL_TEARDOWN == 0x90002416);
static_assert(IOCTL_CF_HYL_COMPRESS_CRC64_BUFFER == 0x9000241E);
static_assert(IOCTL_CF_HYL_DECOMPRESS_CRC64_BUFFER == 0x90002422);
static_assert(IOCTL_CF_HYL_COMPRESS_META_BUFFER == 0x90002426);

// Internal device control from kernel clients: the session library's function table.
#define IOCTL_CF_HYL_GET_API_TABLE CTL_CODE(FILE_DEVICE_UNKNOWN, 0x906, METHOD_BUFFERED, FILE_ANY_ACCESS)
static_assert(IOCTL_CF_HYL_GET_API_TABLE == 0x00222418);

// The code a client sends for a session: the index-0 code moved up by the index.
inline ULONG CfHylCodeForSession(ULONG Code, ULONG Index) { return Code + (Index << 16); }

// The session index a code carries; 256 or more (a device type below the base wraps
// around) addresses no session.
inline ULONG CfHylCodeIndex(ULONG Code) { return (Code >> 16) - CF_HYL_DEVICE_TYPE_BASE; }

// The index-0 code of a function, whatever index the code carries.
inline ULONG CfHylCodeFunction(ULONG Code) { return Code & 0xF000FFFF; }

// Request groups split the 511 request slots of a session: maxJobs is 1 to 511.
#define CF_MAX_JOBS 511

// Output of the data codes, or input of the metadata code: caller addresses.
typedef struct CfBufferDescriptor {
    UINT64 dataAddress;
    UINT64 lengthAddress;
    UINT64 extraAddress;
} CfBufferDescriptor;
static_assert(sizeof(CfBufferDescriptor) == 24);
static_assert(offsetof(CfBufferDescriptor, lengthAddress) == 8
    && offsetof(CfBufferDescriptor, extraAddress) == 16);

// The information query is a SETUP whose input is 2 to 2183 bytes.
#define CF_DRIVER_INFO_QUERY_MIN_INPUT 2

// Version of the hardware driver stack, answered in every driver-information reply.
#define CF_DRIVER_VERSION_MAJOR 3
#define CF_DRIVER_VERSION_MINOR 2
#define CF_DRIVER_VERSION_PATCH 0
#define CF_DRIVER_VERSION_BUILD 23

// Result words: the class in the top four bits; the low 28 bits are 0 except for class 4,
// where they hold the magnitude of the accelerator's status.
typedef enum CfErrorClass : UINT32 {
    CF_ERROR_BAD_PARAMETER = 0x10000000,
    CF_ERROR_FAILED = 0x20000000,
    CF_ERROR_BUFFER_TOO_SMALL = 0x30000000,
    CF_ERROR_ACCELERATOR = 0x40000000,
    CF_ERROR_TIMEOUT = 0x50000000,
    CF_ERROR_HW_ABSENT = 0xB0000000,
    CF_ERROR_NO_INSTANCE = 0xD0000000,
} CfErrorClass;
#define CF_ERROR_DETAIL_MASK 0x0FFFFFFFU
// No accelerator instance when a data request was built: class 4, magnitude 13.
#define CF_ERROR_NO_INSTANCE_AT_REQUEST (CF_ERROR_ACCELERATOR | 13U)

// The accelerator's time-out as CfHyl reports it: an informational status, not an error.
#define CF_STATUS_ACCELERATOR_TIMEOUT ((NTSTATUS)0x40000015L)

// An accelerator status as a kernel driver maps it directly.
inline NTSTATUS CfAccelStatusToNtStatus(int Status)
{
    switch (Status) {
    case 0: return STATUS_SUCCESS;
    case -2: return STATUS_RETRY;
    case -3: return STATUS_NO_MEMORY;
    case -4: return STATUS_INVALID_PARAMETER;
    case -5: return CF_STATUS_ACCELERATOR_TIMEOUT;
    case -11: return STATUS_BUFFER_TOO_SMALL;
    default: return STATUS_UNSUCCESSFUL;
    }
}

// A session-library result as the reply's status.
inline NTSTATUS CfResultToNtStatus(int Result)
{
    switch (Result) {
    case HZ_OK: return STATUS_SUCCESS;
    case HZ_BAD_PARAMETER: return STATUS_INVALID_PARAMETER;
    case HZ_BUFFER_ERROR: return STATUS_BUFFER_TOO_SMALL;
    case HZ_TIMEOUT: return STATUS_IO_TIMEOUT;
    default: return STATUS_UNSUCCESSFUL;
    }
}

// The result word of a failed session or engine result; ErrorWord is the request's first
// accelerator status, whose magnitude class 4 carries.
inline UINT32 CfResultToErrorClass(int Result, int ErrorWord)
{
    switch (Result) {
    case HZ_FAILED: return CF_ERROR_FAILED;
    case HZ_BUFFER_ERROR: return CF_ERROR_BUFFER_TOO_SMALL;
    case HZ_DATA_ERROR:
        return CF_ERROR_ACCELERATOR | ((ErrorWord < 0 ? 0U - (UINT32)ErrorWord : (UINT32)ErrorWord)
            & CF_ERROR_DETAIL_MASK);
    case HZ_TIMEOUT: return CF_ERROR_TIMEOUT;
    case HZ_HW_ABSENT: return CF_ERROR_HW_ABSENT;
    case HZ_NO_INSTANCE: return CF_ERROR_NO_INSTANCE;
    default: return CF_ERROR_BAD_PARAMETER;
    }
}
