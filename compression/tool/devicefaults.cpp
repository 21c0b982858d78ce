// Why CfHyl's device failed a call: each result word and status a failed request ends with
// named, and what the device holds after it.
#include "duskpress.h"

#include <cfprotocol.h>

#include <cstdio>

namespace {

// What a failed request's result word says; Error is the status it comes with, 0 for any.
typedef struct FailureText {
    DWORD error;
    UINT32 word;
    const char* text;
} FailureText;

#define ACCELERATOR_STATUS(Magnitude) (CF_ERROR_ACCELERATOR | (Magnitude))

const char noneLeft[] = "Error: The accelerator was removed during the run: device \\\\.\\CfHyl has none left";
const char wentAway[] = "Error: Device \\\\.\\CfHyl went away during the run: its driver or the kernel host stopped";

const FailureText failureTexts[] = {
    // The accelerator's status, or CfHyl's for a chunk, in the magnitude of class 4.
    {0, ACCELERATOR_STATUS(0U), "Error: Device \\\\.\\CfHyl's engine failed the request without a status of "
                                "the accelerator's"},
    {0, ACCELERATOR_STATUS(1U), "Error: The accelerator failed a chunk of the request, or the chunk's output did not "
                                "match its size or checksum"},
    {0, ACCELERATOR_STATUS(2U), "Error: The accelerator gave a chunk of the request back as busy"},
    {0, ACCELERATOR_STATUS(3U), "Error: The accelerator had no memory for a chunk of the request"},
    {0, ACCELERATOR_STATUS(4U), "Error: The accelerator refused a chunk of the request as a bad parameter"},
    {0, ACCELERATOR_STATUS(5U), "Error: The accelerator timed a chunk of the request out"},
    {0, ACCELERATOR_STATUS(6U), "Error: The accelerator was removed during the run, or failed: it gave the request "
                                "up"},
    {0, ACCELERATOR_STATUS(7U), "Error: The accelerator does not support what a chunk of the request asked of it"},
    {0, ACCELERATOR_STATUS(10U), "Error: The accelerator could not decode the data of a chunk of the request"},
    {0, ACCELERATOR_STATUS(11U), "Error: The output of a chunk of the request did not fit the room it was given"},
    {0, ACCELERATOR_STATUS(12U), "Error: The accelerator was removed during the run, or failed: it never took a "
                                 "chunk of the request"},
    {0, CF_ERROR_NO_INSTANCE_AT_REQUEST, noneLeft},
    {0, ACCELERATOR_STATUS(15U), "Error: A header or length of the stream does not fit it"},
    // The other classes.
    {0, CF_ERROR_BAD_PARAMETER, "Error: Device \\\\.\\CfHyl refused the request: its session is not open there, or "
                                "a parameter of it is out of range"},
    {0, CF_ERROR_FAILED, "Error: Device \\\\.\\CfHyl could not take the request: its input does not begin as the "
                         "session's framing does"},
    {0, CF_ERROR_BUFFER_TOO_SMALL, "Error: The request's output did not fit the room it was given"},
    {0, CF_ERROR_TIMEOUT, "Error: The request timed out: the accelerator did not complete it in the time CfHyl "
                          "waits for it, or its ring stayed full"},
    {0, CF_ERROR_HW_ABSENT, "Error: The accelerator does not offer the session's algorithm"},
    {0, CF_ERROR_NO_INSTANCE, "Error: Device \\\\.\\CfHyl had no accelerator for the request"},
    // No word: the status says what refused the request.
    {ERROR_INVALID_PARAMETER, 0, "Error: Device \\\\.\\CfHyl refused the request: a length or address of it is 0"},
    {ERROR_MORE_DATA, 0, "Error: Device \\\\.\\CfHyl refused the request: a length of it is 0xFFFFFFFF"},
    {ERROR_GEN_FAILURE, 0, "Error: Device \\\\.\\CfHyl refused the request: a decompression of the whole input in "
                           "one request takes exactly one complete block"},
    {ERROR_NOACCESS, 0, "Error: A buffer of the request could not be read or written"},
    {ERROR_DEVICE_REMOVED, 0, wentAway},
    {ERROR_INVALID_HANDLE, 0, "Error: Device \\\\.\\CfHyl went away during the run: the process's handle names no "
                              "open device"},
};

// The settings that bound what a request may lock, for the messages of its refusal.
const char memorySettings[] = "NonPagedPoolQuota bounds each process and NonPagedPoolUserQuota all processes of "
                              "one user (REG_DWORDs in MiB under HKLM\\SYSTEM\\CurrentControlSet\\Control\\"
                              "Session Manager\\Memory Management, read when the kernel host starts)";

// A request refused for want of memory its caller may lock, with what refused it and the settings
// that bound it.
int describeMemoryRefusal(UINT32 input, UINT32 room, const char* refuser, DWORD error, const char* errorName,
    char* text, size_t size)
{
    return snprintf(text, size, "Error: The request of %u bytes, with %u bytes of room for its output, needed more "
                                "memory than the process, or the processes of its user, may lock: %s refused it "
                                "with status %lu (%s); %s",
        input, room, refuser, error, errorName, memorySettings);
}

// The text of a failure's word with its status; NULL for an accelerator status the table does not
// name, which the message gives as it stands.
const char* failureText(CfRequestFailure failure)
{
    for (const FailureText& entry : failureTexts) {
        if (entry.word == failure.word && (entry.error == 0 || entry.error == failure.error)) {
            return entry.text;
        }
    }
    if ((failure.word & ~CF_ERROR_DETAIL_MASK) == CF_ERROR_ACCELERATOR) {
        return nullptr;
    }
    return failure.word == 0 ? "Error: Device \\\\.\\CfHyl failed the request before CfHyl answered it"
                             : "Error: Device \\\\.\\CfHyl failed the request with a result word it does not answer";
}

} // namespace

int describeDeviceFailure(CfRequestFailure failure, UINT32 input, UINT32 room, char* text, size_t size)
{
    if (failure.error == ERROR_NOT_ENOUGH_QUOTA) {
        return describeMemoryRefusal(input, room, "the I/O manager", failure.error, "ERROR_NOT_ENOUGH_QUOTA", text,
            size);
    }
    // A window of the caller's buffers, or their staging, that could not be had.
    if (failure.error == ERROR_NO_SYSTEM_RESOURCES && (failure.word == 0 || failure.word == CF_ERROR_FAILED)) {
        return describeMemoryRefusal(input, room, "CfHyl's lock or staging", failure.error,
            "ERROR_NO_SYSTEM_RESOURCES", text, size);
    }
    const char* named = failureText(failure);
    if (named == nullptr) {
        return snprintf(text, size, "Error: The accelerator failed a chunk of the request with its status -%u "
                                    "(status %lu, result word 0x%08X)",
            failure.word & CF_ERROR_DETAIL_MASK, failure.error, failure.word);
    }
    return snprintf(text, size, "%s (status %lu, result word 0x%08X)", named, failure.error, failure.word);
}

void explainDeviceFailure(CfRequestFailure failure, UINT32 input, UINT32 room)
{
    if (failure.error == 0) {
        return;
    }
    // What the device holds now says more than the request could: that it went, or lost its
    // last accelerator.
    if (failure.error != ERROR_NOT_ENOUGH_QUOTA) {
        CfDriverInfo info = {};
        int device = cfQueryDriverInfo(&info);
        if (device == HZ_UNAVAILABLE) {
            printf("%s (status %lu)\n", wentAway, failure.error);
            return;
        }
        if (device == HZ_NO_ACCEL_INSTANCES) {
            printf("%s (status %lu, result word 0x%08X)\n", noneLeft, failure.error, failure.word);
            return;
        }
    }
    char text[DEVICE_FAILURE_TEXT];
    describeDeviceFailure(failure, input, room, text, sizeof(text));
    printf("%s\n", text);
}
