// Keyprobe's result lines: the rate of a benchmark step, and the outcome of the
// interoperability test with the texts it compared.
#include "keyprobe.h"

#include <cstring>

namespace {

// Labels shorter than this are padded up to it, so the rates line up.
#define LABEL_COLUMN 29

typedef struct _InteropDump {
    const char* stage;
    // The buffers shown for that stage, by title; NULL ends the list.
    struct {
        const char* title;
        size_t offset;
    } buffers[4];
} InteropDump;

#define DUMP(title, field) {title, offsetof(TestResult, field)}

// What a failed comparison shows, by the stage text the back end reports.
const InteropDump FailureDumps[] = {
    {"msEncryptedText and pymEncryptedText differ",
        {DUMP("inputPlainText", inputPlainText), DUMP("msEncryptedText", msEncryptedText),
            DUMP("pymEncryptedText", pymEncryptedText)}},
    {"pymDecryptedTextInterop and inputPlainText differ",
        {DUMP("inputPlainText", inputPlainText), DUMP("pymDecryptedTextInterop", pymDecryptedText)}},
    {"pymDecryptedTextNative and inputPlainText differ",
        {DUMP("inputPlainText", inputPlainText), DUMP("pymDecryptedTextNative", pymDecryptedTextNative)}},
};

const InteropDump PassDump = {"All interoperability tests passed",
    {DUMP("inputPlainText", inputPlainText), DUMP("pymDecryptedText", pymDecryptedText)}};

void PrintDumps(const InteropDump& dump, const TestResult* result)
{
    for (const auto& buffer : dump.buffers) {
        if (buffer.title == NULL) {
            return;
        }
        printf("%s:\n", buffer.title);
        PrintHexDump(reinterpret_cast<const UINT8*>(result) + buffer.offset);
    }
}

} // namespace

void PrintResult(const TestParameters* params, const TestResult* result, UINT32 bufSize, long double rate,
    const char* label)
{
    if (params->symmetric) {
        printf("    %s Ops Gbps           : %.2Lf\n", label, bufSize * rate * 8 / 1000000000);
        return;
    }
    size_t length = std::strlen(label);
    int padding = length < LABEL_COLUMN ? (int)(LABEL_COLUMN - length) : 0;
    printf("    %s Ops/s%*s: %.2Lf\n", label, padding, "", rate);
    if (params->runInUserSpace) {
        printf("    CPU core utilization percentage    : %d%%\n", (int)result->coreLoad);
        printf("    CPU overall utilization percentage : %d%%\n", (int)result->overallLoad);
    }
}

void PrintHexDump(const UINT8 buffer[SAMPLE_TEXT_BYTES])
{
    for (int line = 0; line < 16; line++) {
        for (int column = 0; column < 32; column++) {
            printf(column < 31 ? "%02x, " : "%02x", buffer[line * 32 + column]);
        }
        printf("\n");
    }
    printf("\n");
}

bool PrintInteropResult(const TestResult* result)
{
    // The stage comes from the back end: read no further than its field.
    char stage[SAMPLE_NAME_CHARS + 1] = {};
    std::memcpy(stage, result->stage, SAMPLE_NAME_CHARS);
    if (result->interopFailed != 0) {
        printf("Interoperability test failed.\n");
        printf("Interop stage: %s\n", stage);
        for (const InteropDump& dump : FailureDumps) {
            if (_stricmp(stage, dump.stage) == 0) {
                PrintDumps(dump, result);
            }
        }
        return false;
    }
    printf("Interoperability test passed!\n");
    if (_stricmp(stage, PassDump.stage) == 0) {
        PrintDumps(PassDump, result);
    }
    return true;
}
