/*
 * Checks the C runtime's streams against the bytes that reach the host's disk, and also the system
 * message texts and the local time. The stream tests open a file by its Windows path with _wfsopen
 * and look at the same file below Root with the host's own streams, so the translation of line
 * ends shows from both sides. The other tests need no machine folder and compare results with
 * fixed texts or the host's clock.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>

#include "machine_folder.h"

namespace {

// Content reads the raw host bytes, so a stream under test has to be flushed or closed first.
class StreamTest : public MachineFolderTest {
protected:
    std::string Content() const
    {
        std::ifstream file(Root + "/setup.log", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    }
};

TEST_F(StreamTest, TextModeWritesCrLfAndReadsLineFeeds)
{
    FILE* log = _wfsopen(u"C:\\Windows\\setup.log", u"w", _SH_DENYNO);
    ASSERT_NE(log, nullptr) << errno;
    fwprintf(log, u"%s\n", u"caf\u00E9");
    fwprintf(log, u"two\nlines\n");
    fflush(log);
    ASSERT_EQ(fseek(log, 0, SEEK_END), 0);
    // The lines take 7 + 5 + 7 bytes: the accented letter needs two in UTF-8, and each line ends
    // in CR LF.
    EXPECT_EQ(ftell(log), 19); // the file's length, CRs included
    EXPECT_EQ(Content(), "caf\xC3\xA9\r\ntwo\r\nlines\r\n");

    // A second opener shares the file while the first still holds it; a lone CR stays.
    std::ofstream(Root + "/setup.log", std::ios::app | std::ios::binary) << "x\ry\r";
    FILE* reader = _wfsopen(u"c:\\windows\\SETUP.LOG", u"a+", _SH_DENYNO);
    ASSERT_NE(reader, nullptr);
    char line[64] = {};
    ASSERT_EQ(fseek(reader, 0, SEEK_SET), 0);
    size_t got = fread(line, 1, sizeof(line) - 1, reader);
    EXPECT_EQ(std::string(line, got), "caf\xC3\xA9\ntwo\nlines\nx\ry\r");
    // The read met the end of the file, after which C allows a write with no seek between; a+ puts
    // it at the end.
    fputs("end\n", reader);
    fclose(reader);
    fclose(log);
    EXPECT_EQ(Content(), "caf\xC3\xA9\r\ntwo\r\nlines\r\nx\ry\rend\r\n");

    // "w" empties the file; binary mode keeps line feeds as they are.
    FILE* binary = _wfsopen(u"C:\\Windows\\Setup.log", u"wb", _SH_DENYNO);
    ASSERT_NE(binary, nullptr);
    fputs("a\nb", binary);
    fclose(binary);
    EXPECT_EQ(Content(), "a\nb");
}

TEST_F(StreamTest, TextReadsJoinCrLfAcrossBufferEnds)
{
    // These lengths put the CR on the last byte of a 4096-byte block, on the last of an 8192-byte
    // block and on the first byte after it, so a pair can fall apart between two buffer fills.
    for (size_t before : {4095u, 8191u, 8192u}) {
        for (std::string tail : {"\r\nend", "\rend", "\r"}) {
            std::string filler(before, 'x');
            std::ofstream(Root + "/setup.log", std::ios::binary | std::ios::trunc) << filler << tail;
            FILE* stream = _wfsopen(u"C:\\Windows\\setup.log", u"r", _SH_DENYNO);
            ASSERT_NE(stream, nullptr);
            std::string read;
            for (int c; (c = fgetc(stream)) != EOF;) {
                read += (char)c;
            }
            fclose(stream);
            // Just the pair becomes a line feed; a CR before another character or at the end of
            // the file is kept.
            EXPECT_EQ(read, filler + (tail == "\r\nend" ? "\nend" : tail)) << before << " " << tail.size();
        }
    }
}

TEST_F(StreamTest, RefusedOpens)
{
    EXPECT_EQ(_wfsopen(u"C:\\Windows\\missing\\x.log", u"w", _SH_DENYNO), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(_wfsopen(u"C:\\Windows\\none.log", u"r", _SH_DENYNO), nullptr);
    EXPECT_EQ(_wfsopen(u"Q:\\x.log", u"w", _SH_DENYNO), nullptr);
    EXPECT_EQ(_wfsopen(u"C:\\Windows\\x.log", u"w", _SH_DENYWR), nullptr);
    EXPECT_EQ(errno, EINVAL);
    // A bad mode goes to the invalid parameter handler, which by default ends the process; an
    // empty handler lets the call return so that the null result can be checked.
    _invalid_parameter_handler previous = _set_invalid_parameter_handler(
        [](const WCHAR*, const WCHAR*, const WCHAR*, unsigned int, uintptr_t) {});
    EXPECT_EQ(_wfsopen(u"C:\\Windows\\x.log", u"wx", _SH_DENYNO), nullptr);
    EXPECT_EQ(_wfsopen(u"C:\\Windows\\x.log", u"", _SH_DENYNO), nullptr);
    _set_invalid_parameter_handler(previous);
}

TEST(SystemMessages, FormatMessageGivesSystemTexts)
{
    const DWORD flags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS;
    LPWSTR text = nullptr;
    // The result is 42 characters and CR LF. With FORMAT_MESSAGE_ALLOCATE_BUFFER the argument is
    // the address of a pointer, hence the cast, and the text is released with LocalFree.
    EXPECT_EQ(FormatMessageW(flags, nullptr, ERROR_FILE_NOT_FOUND, 0x0400, (LPWSTR)&text, 0, nullptr), 44u);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::u16string(text), u"The system cannot find the file specified.\r\n");
    EXPECT_EQ(LocalFree(text), nullptr);

    WCHAR buffer[64];
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, buffer, 64, nullptr), 19u);
    EXPECT_EQ(std::u16string(buffer), u"Access is denied.\r\n");
    // The text has 19 characters, so a buffer of 19 lacks room for the terminator.
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, ERROR_ACCESS_DENIED, 0, buffer, 19, nullptr), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);

    text = nullptr;
    EXPECT_EQ(FormatMessageW(flags, nullptr, 0x7FFF, 0, (LPWSTR)&text, 0, nullptr), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MR_MID_NOT_FOUND);
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(FormatMessageW(flags, nullptr, ERROR_SUCCESS, 0x0407, (LPWSTR)&text, 0, nullptr), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_RESOURCE_LANG_NOT_FOUND);
    EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_STRING, u"x", 0, 0, buffer, 64, nullptr), 0u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(LocalFree(nullptr), nullptr);
}

TEST(LocalTime, MatchesTheHostClock)
{
    // The clock GetLocalTime reads: time() reads a coarser one, a tick behind at a second's turn.
    auto seconds = [] {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        return now.tv_sec;
    };
    SYSTEMTIME now;
    time_t before = seconds();
    GetLocalTime(&now);
    time_t after = seconds();
    struct tm local;
    localtime_r(&before, &local);
    // If the second turned between the two readings, GetLocalTime may lie on either side, so the
    // fields are compared just when both agree.
    if (before == after) {
        EXPECT_EQ(now.wYear, local.tm_year + 1900);
        EXPECT_EQ(now.wMonth, local.tm_mon + 1);
        EXPECT_EQ(now.wDay, local.tm_mday);
        EXPECT_EQ(now.wDayOfWeek, local.tm_wday);
        EXPECT_EQ(now.wHour, local.tm_hour);
        EXPECT_EQ(now.wMinute, local.tm_min);
        EXPECT_EQ(now.wSecond, local.tm_sec);
    }
    EXPECT_LT(now.wMilliseconds, 1000);
}

} // namespace
