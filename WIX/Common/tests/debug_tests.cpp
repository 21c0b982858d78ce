/*
 * Checks the log class through the files it writes: each test switches tracing on in the registry,
 * configures a log under C:\\Windows, writes to it and reads the result back below Root. The
 * helpers of the fixture split a file into lines and cut the message out of each, so that process
 * id, thread id and time do not matter to the comparison. Most tests use a CLmvDebug of their own;
 * those for the trace scopes and LmvSafeCopy configure the global gLmvDebug, which is reset after
 * each test.
 */
#include "LmvDebug.h"

#include "machine_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

namespace {

constexpr WCHAR SwitchKey[] = u"SOFTWARE\\Norvex\\LogTest";

class DebugLogTest : public MachineFolderTest {
protected:
    void TearDown() override
    {
        // gLmvDebug outlives the test, so its settings are replaced with level 0 before the base
        // class finishes; otherwise the next test would start with this one's log.
        gLmvDebug.Configure(u"", u"", 0, 0, 0, nullptr);
        MachineFolderTest::TearDown();
    }

    // Creates the switch key or opens the existing one, so a test may call it repeatedly. A failed
    // ASSERT leaves this helper alone, not the test that called it.
    static void SetTrace(DWORD Value)
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, SwitchKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), 0);
        ASSERT_EQ(RegSetValueExW(key, u"TRACE", 0, REG_DWORD, (BYTE const*)&Value, sizeof(Value)), 0);
        RegCloseKey(key);
    }

    bool Exists(std::string const& Name) const { return std::ifstream(Root + "/" + Name).good(); }

    std::string Content(std::string const& Name = "setup.log") const
    {
        // Binary mode keeps CR and LF as they are in the file, which the line checks depend on.
        std::ifstream file(Root + "/" + Name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    }

    // The file's lines without their CR LF; a line feed without its CR fails the test.
    std::vector<std::string> Lines(std::string const& Name = "setup.log") const
    {
        std::string content = Content(Name);
        std::vector<std::string> lines;
        for (size_t at = 0; at < content.size();) {
            size_t end = content.find("\r\n", at);
            // EXPECT and a break, because gtest's ASSERT cannot be used in a function that returns
            // a value.
            EXPECT_NE(end, std::string::npos) << "unterminated line";
            if (end == std::string::npos) {
                break;
            }
            lines.push_back(content.substr(at, end - at));
            EXPECT_EQ(lines.back().find('\n'), std::string::npos);
            at = end + 2;
        }
        return lines;
    }

    // The message of a line in the log's form of module Module.
    static std::string MessageOf(std::string const& Line, std::string const& Module = "setup")
    {
        char pid[16];
        std::snprintf(pid, sizeof(pid), "%X", (unsigned)GetCurrentProcessId());
        // The last group takes everything but a line feed, so a trailing CR stays part of the
        // message, as the system error texts need. Module goes into the pattern as it is and must
        // hold no characters special to a regular expression.
        std::regex form(Module + "\tPID:[0-9a-f]+\tTID:[0-9a-f]+\t[0-9]{2}:[0-9]{2}:[0-9]{2}\\.[0-9]{3}\t\\([0-9A-F]+\\)\t([^\n]*)");
        std::smatch match;
        if (!std::regex_match(Line, match, form)) {
            // Returning the line itself makes the failed comparison show what was really written.
            return "<not a log line: " + Line + ">";
        }
        return match[1];
    }

    int ConfigureGlobal(unsigned long MaximumSize = 0)
    {
        return gLmvDebug.Configure(u"setup", u"C:\\Windows\\setup.log", 1, 0, MaximumSize, SwitchKey);
    }
};

TEST_F(DebugLogTest, ConfigureResults)
{
    // 11 characters of folder and 232 of name make 243, the longest path accepted here; one more
    // character gives result 31.
    std::u16string longPath = u"C:\\Windows\\" + std::u16string(232, u'x');
    std::u16string tooLong = longPath + u"x";
    struct Case {
        int Trace; // -1: no switch key
        WCHAR const* Path;
        unsigned long Level;
        int Result;
        bool Configured;
    };
    // The order matters: the first row needs a machine without the switch key, and SetTrace leaves
    // the key in place for the rows after it.
    Case cases[] = {
        {-1, u"C:\\Windows\\setup.log", 1, 0, false},
        {1, nullptr, 1, 31, false},
        {1, tooLong.c_str(), 1, 31, false},
        {0, u"C:\\Windows\\setup.log", 1, 0, false},
        {1, u"C:\\Windows\\setup.log", 0, 0, false},
        {1, u"C:\\Windows\\missing\\setup.log", 1, 1006, false},
        {1, longPath.c_str(), 3, 0, true},
    };
    for (Case const& c : cases) {
        if (c.Trace >= 0) {
            SetTrace((DWORD)c.Trace);
        }
        // A new object for each row, so that no earlier configuration shows through.
        CLmvDebug log;
        EXPECT_EQ(log.Configure(u"setup", c.Path, c.Level, 0, 0, SwitchKey), c.Result) << c.Trace;
        EXPECT_EQ(log.IsConfigured(), c.Configured) << c.Trace;
        log.Print(u"hello");
        // The one row that ends up configured asks for level 3.
        EXPECT_EQ(log.GetCurrentLogLevel(), c.Configured ? 3u : 0u);
        EXPECT_FALSE(Exists("setup.log")) << "written while silent";
    }
    // The last row's "hello" is the only line expected in its file.
    EXPECT_EQ(Lines(std::string(232, 'x')).size(), 1u);
}

TEST_F(DebugLogTest, LinesInTheLogForm)
{
    SetTrace(1);
    CLmvDebug log;
    ASSERT_EQ(log.Configure(u"setup", u"C:\\Windows\\setup.log", 1, 0, 0, SwitchKey), 0);
    log.Print(u"hello %d %s", 5, u"caf\u00E9");
    log.Error(u"source.cpp", 12, u"failed %d", 7);
    log.PrintLastError(ERROR_ACCESS_DENIED);
    // Code 0 makes PrintLastError take the thread's last error, so nothing may come between these
    // two calls.
    SetLastError(ERROR_FILE_NOT_FOUND);
    log.PrintLastError(0);
    // No system text exists for this code, and no line is expected from it.
    log.PrintLastError(0x7FFF);
    std::u16string longMessage(2000, u'y');
    log.Print(u"%s", longMessage.c_str());
    std::vector<std::string> lines = Lines();
    // One line each for Print and Error, two for each of the two system texts, none for the
    // unknown code and one for the long message: 1 + 1 + 2 + 2 + 0 + 1 = 7.
    ASSERT_EQ(lines.size(), 7u);
    // The log is UTF-8, so U+00E9 appears as the two bytes C3 A9.
    EXPECT_EQ(MessageOf(lines[0]), "hello 5 caf\xC3\xA9");
    EXPECT_EQ(MessageOf(lines[1]), "source.cpp (12): failed 7");
    // The system's texts end in their own CR LF, which text mode writes as CR CR LF; the log's
    // line end follows as an empty line.
    EXPECT_EQ(MessageOf(lines[2]), "Access is denied.\r");
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(MessageOf(lines[4]), "The system cannot find the file specified.\r");
    EXPECT_EQ(lines[5], "");
    // 2000 characters were passed and 1023 are kept.
    EXPECT_EQ(MessageOf(lines[6]), std::string(1023, 'y'));

    // A module name that fills the line cuts it to 1150 characters.
    ASSERT_EQ(log.Configure(std::u16string(300, u'm').c_str(), u"C:\\Windows\\second.log", 1, 0, 0, SwitchKey), 0);
    log.Print(u"%s", longMessage.c_str());
    lines = Lines("second.log");
    ASSERT_EQ(lines.size(), 1u);
    // Lines() has removed the CR LF, so the 1150 do not include it.
    EXPECT_EQ(lines[0].size(), 1150u);
    EXPECT_EQ(lines[0].substr(0, 301), std::string(300, 'm') + "\t");

    // A later configuration with level 0 silences the log without closing it.
    ASSERT_EQ(log.Configure(u"setup", u"C:\\Windows\\second.log", 0, 0, 0, SwitchKey), 0);
    log.Print(u"after");
    EXPECT_EQ(Lines("second.log").size(), 1u);
}

TEST_F(DebugLogTest, AppendKeepsTheFileAndTheSizeLimitStopsIt)
{
    SetTrace(1);
    std::ofstream(Root + "/setup.log", std::ios::binary) << "earlier\r\n";
    {
        CLmvDebug log;
        ASSERT_EQ(log.Configure(u"setup", u"C:\\Windows\\setup.log", 1, 1, 1000, SwitchKey), 0);
        // Forty lines are more than enough to pass the limit: the messages alone have at least 47
        // characters each, 1880 together.
        for (int i = 0; i < 40; i++) {
            log.Print(u"line %d %s", i, std::u16string(40, u'z').c_str());
        }
    }
    std::vector<std::string> lines = Lines();
    ASSERT_GT(lines.size(), 2u);
    EXPECT_EQ(lines[0], "earlier");
    EXPECT_EQ(MessageOf(lines[1]), "line 0 " + std::string(40, 'z'));
    size_t size = Content().size();
    size_t lastLine = lines.back().size() + 2;
    EXPECT_GE(size, 1000u);
    // The size without the last line is below 1000 and the size with it is not: the line that
    // crosses the limit is written whole, and nothing follows it.
    EXPECT_LT(size - lastLine, 1000u) << "a line written after the limit was reached";
    EXPECT_EQ(MessageOf(lines.back()), "line " + std::to_string(lines.size() - 2) + " " + std::string(40, 'z'));

    // Without append the file starts empty.
    CLmvDebug log;
    // The value 2 does not append, unlike the 1 used above.
    ASSERT_EQ(log.Configure(u"setup", u"C:\\Windows\\setup.log", 1, 2, 0, SwitchKey), 0);
    log.Print(u"fresh");
    lines = Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(MessageOf(lines[0]), "fresh");
}

TEST_F(DebugLogTest, TracersWriteEntryAndExitWithTheirResult)
{
    SetTrace(1);
    ASSERT_EQ(ConfigureGlobal(), 0);
    {
        bool result = false;
        CLmvTraceScope trace(u"Outer", &result);
        {
            int number = 3;
            CLmvTraceScope inner(u"Inner", &number);
            // Changed after the scope was built: the expected -5 shows that the value is read
            // through the pointer on exit and not copied on entry.
            number = -5;
        }
        {
            CLmvTraceScope plain(u"Plain");
        }
        result = true;
    }
    std::vector<std::string> messages;
    for (std::string const& line : Lines()) {
        messages.push_back(MessageOf(line));
    }
    // The pointer's type picks the label, bReturn for bool and nReturn for int; a scope without a
    // pointer writes the bare name.
    EXPECT_EQ(messages, (std::vector<std::string>{"ENTRY:  Outer", "ENTRY:  Inner", "EXIT:  Inner, nReturn=-5",
                            "ENTRY:  Plain", "EXIT:  Plain", "EXIT:  Outer, bReturn=true"}));
}

// Two threads share each log, which tests the locking within an instance, while the two instances
// run side by side and must not mix their files.
TEST_F(DebugLogTest, ThreadsWriteWholeLinesIntoEachInstance)
{
    SetTrace(1);
    CLmvDebug first;
    CLmvDebug second;
    ASSERT_EQ(first.Configure(u"first", u"C:\\Windows\\first.log", 1, 0, 0, SwitchKey), 0);
    ASSERT_EQ(second.Configure(u"second", u"C:\\Windows\\second.log", 1, 0, 0, SwitchKey), 0);
    constexpr int Count = 200;
    auto writer = [](CLmvDebug* Log, WCHAR Letter) {
        std::u16string text(300, Letter);
        for (int i = 0; i < Count; i++) {
            Log->Print(u"%d %s", i, text.c_str());
        }
    };
    std::vector<std::thread> threads;
    threads.emplace_back(writer, &first, u'a');
    threads.emplace_back(writer, &first, u'b');
    threads.emplace_back(writer, &second, u'c');
    threads.emplace_back(writer, &second, u'd');
    // The files are read only after all writers have ended.
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (auto [name, letters] : {std::pair<std::string, std::string>{"first", "ab"}, {"second", "cd"}}) {
        std::vector<std::string> lines = Lines(name + ".log");
        ASSERT_EQ(lines.size(), 2u * Count);
        // The next number expected from each of the file's two threads. Their lines may interleave
        // freely, but each thread's own must come in order and without gaps.
        int next[2] = {0, 0};
        for (std::string const& line : lines) {
            std::string message = MessageOf(line, name);
            size_t blank = message.find(' ');
            ASSERT_NE(blank, std::string::npos) << message;
            // A message looks like "17 aaa...": the letter behind the blank tells which thread
            // wrote it. The comparison below then covers all 300 letters, so a line mixed from two
            // threads fails.
            int writer = message[blank + 1] == letters[0] ? 0 : 1;
            EXPECT_EQ(message, std::to_string(next[writer]++) + " " + std::string(300, letters[writer]));
        }
    }
}

TEST_F(DebugLogTest, SafeCopyReportsInsteadOfEndingTheProcess)
{
    SetTrace(1);
    ASSERT_EQ(ConfigureGlobal(), 0);
    WCHAR small[5] = u"old";
    WCHAR large[16];
    EXPECT_EQ(_get_invalid_parameter_handler(), nullptr); // the runtime's: the process would end
    // Ten characters and the terminator need 11 places and there are 5: the copy is refused and
    // the target emptied, not filled with a cut text.
    EXPECT_EQ(LmvSafeCopy(u"caller.cpp", 40, small, 5, u"0123456789"), ERANGE);
    EXPECT_EQ(small[0], 0);
    EXPECT_EQ(LmvSafeCopy(u"caller.cpp", 41, large, 16, nullptr), EINVAL);
    EXPECT_EQ(LmvSafeCopy(u"caller.cpp", 42, nullptr, 16, u"x"), EINVAL);
    EXPECT_EQ(LmvSafeCopy(u"caller.cpp", 43, large, 16, u"0123456789"), 0);
    EXPECT_EQ(std::u16string(large), u"0123456789");
    EXPECT_EQ(_get_invalid_parameter_handler(), nullptr) << "the previous handler was not restored";

    std::vector<std::string> messages;
    for (std::string const& line : Lines()) {
        std::string message = MessageOf(line);
        // Lines about setting the handler are left out, so the list below holds the errors alone.
        if (message.find("Setting invalid parameter handler") == std::string::npos) {
            // The folder and line number of Debug.cpp depend on the build and on edits to that
            // file, so both are replaced by a fixed text.
            messages.push_back(std::regex_replace(message, std::regex(".*Debug\\.cpp \\([0-9]+\\)"), "Debug.cpp (n)"));
        }
    }
    // Each of the three refused copies gives two lines, the handler's and the report. The first
    // two reports name the caller's file and line, the one for a null destination names Debug.cpp;
    // the successful copy adds nothing.
    EXPECT_EQ(messages, (std::vector<std::string>{"LmvSecureInvalidParameterHandler : ERROR",
                            "caller.cpp (40): LmvSafeCopy ERROR: strDestination size 0, or too small",
                            "LmvSecureInvalidParameterHandler : ERROR",
                            "caller.cpp (41): LmvSafeCopy ERROR: NULL == strSource",
                            "LmvSecureInvalidParameterHandler : ERROR",
                            "Debug.cpp (n): LmvSafeCopy ERROR: NULL == strDestination"}));
}

} // namespace
