// What Duskpress says of a request CfHyl's device failed: every status and result word a failed
// request can end with, each with its message.
#include <duskpress.h>

#include <gtest/gtest.h>

#include <string>

namespace {

// Gives the message for one pair of status and result word. The two sizes are fixed, and come back
// as 65536 and 83968 in the text about memory that could not be locked, so they must change
// together with it.
std::string Described(DWORD Error, UINT32 Word)
{
    char text[DEVICE_FAILURE_TEXT];
    int length = describeDeviceFailure({Error, Word}, 65536, 83968, text, sizeof(text));
    EXPECT_GT(length, 0);
    // The length has to leave room for the terminating zero, because the buffer is returned as a C
    // string. A negative length becomes a huge size_t here and fails this check too.
    EXPECT_LT((size_t)length, sizeof(text));
    return text;
}

// Tail of both messages about locked memory. The test compares whole strings, so a changed word or
// space in the product's text has to be changed here as well.
const char* const Settings = "; NonPagedPoolQuota bounds each process and NonPagedPoolUserQuota all processes of one "
                             "user (REG_DWORDs in MiB under HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager"
                             "\\Memory Management, read when the kernel host starts)";

// The outcomes of a buffer request: CfHyl's words with the statuses they come with, the
// accelerator's statuses in the magnitude of class 4, and the statuses of requests that end with
// no word (refused before the engine ran, or failed by the I/O manager or the kernel host's
// connection).
TEST(DuskpressDeviceFailures, EveryWordAndStatusOfAFailedRequestIsNamed)
{
    // Neither value names the outcome alone. ERROR_INVALID_PARAMETER with word 0 is a length or
    // address of 0, but with 0x10000000 a session that is not open or a parameter out of range;
    // that second message also comes with ERROR_GEN_FAILURE.
    struct Case {
        DWORD error;
        // In the words that start with 4, the low digits hold the size of a negative accelerator
        // status. 0x40000009 has no sentence of its own here and is reported by number, as status
        // -9.
        UINT32 word;
        // The message without its closing bracket of status and word, which the loop adds to each
        // case.
        std::string message;
    } cases[] = {
        {ERROR_GEN_FAILURE, 0x40000000, "Error: Device \\\\.\\CfHyl's engine failed the request without a status "
                                        "of the accelerator's"},
        {ERROR_GEN_FAILURE, 0x40000001, "Error: The accelerator failed a chunk of the request, or the chunk's output "
                                        "did not match its size or checksum"},
        {ERROR_GEN_FAILURE, 0x40000002, "Error: The accelerator gave a chunk of the request back as busy"},
        {ERROR_GEN_FAILURE, 0x40000003, "Error: The accelerator had no memory for a chunk of the request"},
        {ERROR_GEN_FAILURE, 0x40000004, "Error: The accelerator refused a chunk of the request as a bad parameter"},
        {ERROR_GEN_FAILURE, 0x40000005, "Error: The accelerator timed a chunk of the request out"},
        {ERROR_GEN_FAILURE, 0x40000006, "Error: The accelerator was removed during the run, or failed: it gave the "
                                        "request up"},
        {ERROR_GEN_FAILURE, 0x40000007, "Error: The accelerator does not support what a chunk of the request asked "
                                        "of it"},
        {ERROR_GEN_FAILURE, 0x4000000A, "Error: The accelerator could not decode the data of a chunk of the request"},
        {ERROR_GEN_FAILURE, 0x4000000B, "Error: The output of a chunk of the request did not fit the room it was "
                                        "given"},
        {ERROR_GEN_FAILURE, 0x4000000C, "Error: The accelerator was removed during the run, or failed: it never took "
                                        "a chunk of the request"},
        {ERROR_NO_SYSTEM_RESOURCES, 0x4000000D, "Error: The accelerator was removed during the run: device "
                                                "\\\\.\\CfHyl has none left"},
        {ERROR_GEN_FAILURE, 0x4000000F, "Error: A header or length of the stream does not fit it"},
        {ERROR_GEN_FAILURE, 0x40000009, "Error: The accelerator failed a chunk of the request with its status -9"},
        {ERROR_INVALID_PARAMETER, 0x10000000, "Error: Device \\\\.\\CfHyl refused the request: its session is not "
                                              "open there, or a parameter of it is out of range"},
        {ERROR_GEN_FAILURE, 0x10000000, "Error: Device \\\\.\\CfHyl refused the request: its session is not open "
                                        "there, or a parameter of it is out of range"},
        {ERROR_GEN_FAILURE, 0x20000000, "Error: Device \\\\.\\CfHyl could not take the request: its input does not "
                                        "begin as the session's framing does"},
        {ERROR_INSUFFICIENT_BUFFER, 0x30000000, "Error: The request's output did not fit the room it was given"},
        {ERROR_SEM_TIMEOUT, 0x50000000, "Error: The request timed out: the accelerator did not complete it in the "
                                        "time CfHyl waits for it, or its ring stayed full"},
        {ERROR_GEN_FAILURE, 0xB0000000, "Error: The accelerator does not offer the session's algorithm"},
        {ERROR_GEN_FAILURE, 0xD0000000, "Error: Device \\\\.\\CfHyl had no accelerator for the request"},
        {ERROR_INVALID_PARAMETER, 0, "Error: Device \\\\.\\CfHyl refused the request: a length or address of it is 0"},
        {ERROR_MORE_DATA, 0, "Error: Device \\\\.\\CfHyl refused the request: a length of it is 0xFFFFFFFF"},
        {ERROR_GEN_FAILURE, 0, "Error: Device \\\\.\\CfHyl refused the request: a decompression of the whole input "
                               "in one request takes exactly one complete block"},
        {ERROR_NOACCESS, 0, "Error: A buffer of the request could not be read or written"},
        {ERROR_DEVICE_REMOVED, 0, "Error: Device \\\\.\\CfHyl went away during the run: its driver or the kernel "
                                  "host stopped"},
        {ERROR_INVALID_HANDLE, 0, "Error: Device \\\\.\\CfHyl went away during the run: the process's handle names "
                                  "no open device"},
        {ERROR_OPERATION_ABORTED, 0, "Error: Device \\\\.\\CfHyl failed the request before CfHyl answered it"},
    };
    for (const Case& c : cases) {
        // The longest tail, a status of 10 digits, takes 44 characters and a terminating zero, so
        // 64 bytes hold it.
        char tail[64];
        // For ERROR_GEN_FAILURE, which is 31, and 0x40000009 this gives " (status 31, result word
        // 0x40000009)". The word is padded to 8 digits, so a word of 0 appears as 0x00000000.
        snprintf(tail, sizeof(tail), " (status %lu, result word 0x%08X)", c.error, c.word);
        EXPECT_EQ(Described(c.error, c.word), c.message + tail);
    }
    // Memory the request could not lock, by the I/O manager's charge or CfHyl's lock or staging.
    const std::string request = "Error: The request of 65536 bytes, with 83968 bytes of room for its output, needed "
                                "more memory than the process, or the processes of its user, may lock: ";
    // This status comes with no result word, and the message names the I/O manager as the one that
    // refused, unlike the pair below.
    EXPECT_EQ(Described(ERROR_NOT_ENOUGH_QUOTA, 0),
        request + "the I/O manager refused it with status 1816 (ERROR_NOT_ENOUGH_QUOTA)" + Settings);
    // Both words must give the same text under this status. The word still counts: with 0x4000000D
    // the same status means that the accelerator was removed, and 0x20000000 under
    // ERROR_GEN_FAILURE means input that does not begin as the framing does. Code that looked at
    // the status or the word alone would mix these up.
    for (UINT32 word : {0U, 0x20000000U}) {
        EXPECT_EQ(Described(ERROR_NO_SYSTEM_RESOURCES, word),
            request + "CfHyl's lock or staging refused it with status 1450 (ERROR_NO_SYSTEM_RESOURCES)" + Settings);
    }
}

}
