// Keyprobe's result lines on crafted records: the rate forms, the hexadecimal dump and the
// interoperability outcome with the texts each stage shows.
#include "keyprobe.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

// Each test fills a TestResult by hand, runs one of keyprobe's printing functions and compares
// everything it wrote, byte for byte, with the expected text. Printed supplies that text: it
// redirects standard output, calls the function it is given and returns what was captured. Fill
// and Dump are a pair, one writing a seeded byte pattern into a buffer and the other building the
// text expected for it. A different seed for each buffer makes printing the wrong one show up as a
// mismatch.
std::string Printed(const std::function<void()>& Print)
{
    testing::internal::CaptureStdout();
    Print();
    // Text still in the stdio buffer has to reach the redirected output before the capture ends.
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// The dump of a buffer whose byte i is i + Seed.
std::string Dump(int Seed)
{
    std::string text;
    char byte[8];
    for (int i = 0; i < SAMPLE_TEXT_BYTES; i++) {
        // The last byte of each 32 ends its line instead of taking a separator. With Seed 1, byte
        // 31 is printed as "20" and a newline, and byte 255 wraps from 256 to "00".
        std::snprintf(byte, sizeof byte, (i % 32) < 31 ? "%02x, " : "%02x\n", (unsigned)((i + Seed) & 0xFF));
        text += byte;
    }
    return text + "\n";
}

// The reference to a full-size array lets only buffers of exactly SAMPLE_TEXT_BYTES compile. The
// cast wraps at 256, as the mask in Dump does.
void Fill(UINT8 (&Buffer)[SAMPLE_TEXT_BYTES], int Seed)
{
    for (int i = 0; i < SAMPLE_TEXT_BYTES; i++) {
        Buffer[i] = (UINT8)(i + Seed);
    }
}

TEST(KeyprobeResults, RateLinesTakeTheFormOfTheTestAndTheSpace)
{
    TestResult result = {};
    // The two loads differ, so swapped CPU lines would fail the comparison.
    result.coreLoad = 57;
    result.overallLoad = 7;
    const std::string cpu = "    CPU core utilization percentage    : 57%\n"
                            "    CPU overall utilization percentage : 7%\n";
    // The first row gives 2048 x 1000000 x 8 / 10^9 = 16.384, printed as 16.38. Symmetric rows
    // expect no CPU lines even in user space. Ops/s labels are padded to 29 characters: one of 28
    // leaves a space before the colon, one of 29 none, and a longer one pushes the colon right
    // without being cut.
    struct Case {
        UINT8 symmetric, userSpace;
        UINT32 bufSize;
        long double rate;
        const char* label;
        std::string expected;
    } cases[] = {
        // bytes x rate x 8 / 10^9
        {1, 1, 2048, 1000000.0L, "AES-CBC Encrypt", "    AES-CBC Encrypt Ops Gbps           : 16.38\n"},
        {1, 0, 4096, 12345.678L, "AES-XTS Decrypt", "    AES-XTS Decrypt Ops Gbps           : 0.40\n"},
        {0, 1, 0, 9255.4749L, "RSA Encrypt", "    RSA Encrypt Ops/s                  : 9255.47\n" + cpu},
        {0, 0, 0, 28089.8876L, "RSA Encrypt", "    RSA Encrypt Ops/s                  : 28089.89\n"},
        {0, 0, 0, 1.0L, "0123456789012345678901234567", "    0123456789012345678901234567 Ops/s : 1.00\n"},
        {0, 0, 0, 1.0L, "01234567890123456789012345678", "    01234567890123456789012345678 Ops/s: 1.00\n"},
        {0, 1, 0, 2.5L, "ECDSA Sign + ECDH Secret, and a label past the column",
            "    ECDSA Sign + ECDH Secret, and a label past the column Ops/s: 2.50\n" + cpu},
    };
    for (const Case& c : cases) {
        TestParameters params = {};
        params.symmetric = c.symmetric;
        params.runInUserSpace = c.userSpace;
        EXPECT_EQ(Printed([&] { PrintResult(&params, &result, c.bufSize, c.rate, c.label); }), c.expected) << c.label;
    }
}

TEST(KeyprobeResults, TheHexDumpIsSixteenLinesOfThirtyTwoBytes)
{
    TestResult result = {};
    Fill(result.inputPlainText, 0);
    std::string dump = Printed([&] { PrintHexDump(result.inputPlainText); });
    EXPECT_EQ(dump, Dump(0));
    // Literal ends check the format independently of Dump, which could share a mistake with the
    // printer.
    EXPECT_EQ(dump.substr(0, 16), "00, 01, 02, 03, ");
    EXPECT_EQ(dump.substr(dump.size() - 16), "fc, fd, fe, ff\n\n");
}

// Each stage shows the buffers it compared, by their titles.
TEST(KeyprobeResults, EachInteroperabilityStageShowsItsTexts)
{
    TestResult result = {};
    // Seeds 0 to 5 give every buffer its own dump; no row expects seed 5, so printing
    // msDecryptedText would fail.
    Fill(result.inputPlainText, 0);
    Fill(result.pymEncryptedText, 1);
    Fill(result.pymDecryptedText, 2);
    Fill(result.pymDecryptedTextNative, 3);
    Fill(result.msEncryptedText, 4);
    Fill(result.msDecryptedText, 5);
    const std::string plain = "inputPlainText:\n" + Dump(0);
    const std::string failed = "Interoperability test failed.\nInterop stage: ";
    // Any nonzero failed value, -1 as well as 1, must give the failure text and a false return.
    // The row in mixed capitals requires the stage to be matched without regard to case.
    struct Case {
        INT32 failed;
        const char* stage;
        bool passed;
        std::string expected;
    } cases[] = {
        {1, "msEncryptedText and pymEncryptedText differ", false,
            failed + "msEncryptedText and pymEncryptedText differ\n" + plain + "msEncryptedText:\n" + Dump(4) +
                "pymEncryptedText:\n" + Dump(1)},
        {1, "PYMDECRYPTEDTEXTINTEROP and inputplaintext DIFFER", false,
            failed + "PYMDECRYPTEDTEXTINTEROP and inputplaintext DIFFER\n" + plain + "pymDecryptedTextInterop:\n" +
                Dump(2)},
        {1, "pymDecryptedTextNative and inputPlainText differ", false,
            failed + "pymDecryptedTextNative and inputPlainText differ\n" + plain + "pymDecryptedTextNative:\n" +
                Dump(3)},
        {-1, "msDecryptedText and inputPlainText differ", false,
            failed + "msDecryptedText and inputPlainText differ\n"},
        {1, "Cannot open the HYL provider: 0xC0000225", false, failed + "Cannot open the HYL provider: 0xC0000225\n"},
        {0, "All interoperability tests passed", true,
            "Interoperability test passed!\n" + plain + "pymDecryptedText:\n" + Dump(2)},
        {0, "", true, "Interoperability test passed!\n"},
    };
    for (const Case& c : cases) {
        result.interopFailed = c.failed;
        // The copy below stops one byte short of the field, so this zero is what terminates a
        // stage that fills it.
        std::memset(result.stage, 0, sizeof result.stage);
        std::strncpy(result.stage, c.stage, sizeof result.stage - 1);
        // Starting from the opposite of the expected value makes the check fail unless the call
        // really assigns its result.
        bool passed = !c.passed;
        EXPECT_EQ(Printed([&] { passed = PrintInteropResult(&result); }), c.expected) << c.stage;
        EXPECT_EQ(passed, c.passed) << c.stage;
    }
}

// A stage that fills its field without a terminator is read no further than the field.
TEST(KeyprobeResults, AStageWithoutTerminatorEndsAtItsField)
{
    TestResult result[2] = {};
    result[0].interopFailed = 1;
    std::memset(result[0].stage, 'x', sizeof result[0].stage);
    // The neighbouring record holds no zero byte, so a read past the stage field and on into it
    // would add 'y' characters to the output.
    std::memset(&result[1], 'y', sizeof result[1]);
    EXPECT_EQ(Printed([&] { PrintInteropResult(&result[0]); }),
        "Interoperability test failed.\nInterop stage: " + std::string(SAMPLE_NAME_CHARS, 'x') + "\n");
}

} // namespace
