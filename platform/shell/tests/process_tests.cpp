// Programs started by CreateProcessW receive their arguments as Windows' rules split the line,
// as CommandLineToArgvW splits it too; waits, exit codes and the recorder.
#include <shellapi.h>
#include <windows.h>

#include <hyl/unicode.h>
#include <hyl/windows_path.h>

#include "machine_folder.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

// Blank lines stay in the list as empty strings, which is how an empty argument shows up in the
// child's output. A file that cannot be opened gives an empty list, so callers check the size
// before they index.
std::vector<std::string> ReadLines(const std::string& Path)
{
    std::ifstream file(Path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    return lines;
}

class ProcessTest : public MachineFolderTest {
protected:
    void SetUp() override
    {
        // The override replaces the base's SetUp, so the base's has to be called here or its
        // machine folder would not be set up.
        MachineFolderTest::SetUp();
        Child = hyl::WindowsPathOf(PROCESS_CHILD_PATH);
    }

    // Held without quotes: tests add them when they build a line, and compare the bare form with
    // the first argument of the split.
    std::u16string Child;

    // Runs Line to its end; the exit code, or ~0 when it did not start.
    DWORD Run(std::u16string Line, LPCWSTR Application = nullptr)
    {
        STARTUPINFOW startup = {sizeof(startup)};
        PROCESS_INFORMATION process = {};
        // CreateProcessW takes a writable command line, so Line is passed by value and its own
        // buffer is handed over.
        if (!CreateProcessW(Application, Line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process)) {
            return ~0u;
        }
        // These checks are EXPECT because an ASSERT returns without a value, which does not
        // compile in a function that returns a DWORD.
        EXPECT_EQ(WaitForSingleObject(process.hProcess, INFINITE), (DWORD)WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(process.hThread, INFINITE), (DWORD)WAIT_OBJECT_0);
        DWORD code = 0;
        // Read only after the wait: a process still running would report STILL_ACTIVE instead of
        // its code.
        EXPECT_TRUE(GetExitCodeProcess(process.hProcess, &code));
        EXPECT_TRUE(CloseHandle(process.hThread));
        EXPECT_TRUE(CloseHandle(process.hProcess));
        return code;
    }
};

// Each tail is split twice, by the start of a real child that writes down what it received and by
// CommandLineToArgvW, and both must give the same arguments.
TEST_F(ProcessTest, ChildReceivesTheArgumentsAsWindowsSplitsThem)
{
    struct {
        const char16_t* Tail;
        std::vector<std::u16string> Arguments;
    } cases[] = {
        {u"a b\tc", {u"a", u"b", u"c"}},
        {u"\"a b\" c", {u"a b", u"c"}},
        {u"  spaced   out  ", {u"spaced", u"out"}},
        {u"a\\b c\\\\d", {u"a\\b", u"c\\\\d"}},                 // backslashes alone stay
        {u"a\\\"b", {u"a\"b"}},                                 // \" is a quote
        {u"a\\\\\"b c\"", {u"a\\b c"}},                         // \\" is a backslash and a quote mark
        {u"a\\\\\\\"b", {u"a\\\"b"}},                           // \\\" is a backslash and a quote
        {u"\"C:\\Program Files\\\\\" x", {u"C:\\Program Files\\", u"x"}},
        {u"\"\" \"\"", {u"", u""}},                             // empty arguments
        {u"\"a\"\"b\" c", {u"a\"b", u"c"}},                     // "" inside quotes
        {u"ab\"cd ef\"gh", {u"abcd efgh"}},
        {u"\"unterminated quote", {u"unterminated quote"}},
        {u"\xe9t\xe9 \x4e2d\x6587", {u"\xe9t\xe9", u"\x4e2d\x6587"}},
    };
    // One file serves all the cases, since the child opens it anew and thereby drops the lines of
    // the case before.
    std::string out = Root + "/arguments.txt";
    for (const auto& c : cases) {
        // The output path goes in without quotes, so it must hold no blank. The program, this path
        // and the 7 make three arguments before the tail's.
        std::u16string line = u"\"" + Child + u"\" " + hyl::WindowsPathOf(out) + u" 7 " + c.Tail;
        // The child returns its second argument as its exit code, so 7 shows that the fixed part
        // was split rightly and that the file was written by this run.
        ASSERT_EQ(Run(line), 7u) << hyl::Utf16ToUtf8(c.Tail);
        std::vector<std::string> lines = ReadLines(out);
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[0], hyl::Utf16ToUtf8(line)); // GetCommandLineW: the line as given
        std::vector<std::string> wanted;
        for (const std::u16string& argument : c.Arguments) {
            wanted.push_back(hyl::Utf16ToUtf8(argument));
        }
        EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()), wanted) << hyl::Utf16ToUtf8(c.Tail);

        int count = 0;
        LPWSTR* split = CommandLineToArgvW(line.c_str(), &count);
        ASSERT_NE(split, nullptr);
        // Stops the test on a mismatch, because the loop below indexes both lists by count. The
        // tail with a quoted "a b" and a c gives 2 + 3 = 5.
        ASSERT_EQ(count, (int)c.Arguments.size() + 3);
        EXPECT_EQ(std::u16string(split[0]), Child);
        for (int i = 3; i < count; ++i) {
            EXPECT_EQ(std::u16string(split[i]), c.Arguments[i - 3]);
        }
        // The closing null pointer stands just past the arguments and is not counted.
        EXPECT_EQ(split[count], nullptr);
        // Pointers and characters share one block, so a single LocalFree releases them all; it
        // returns null when it succeeds.
        EXPECT_EQ(LocalFree(split), nullptr);
    }
}

// The program name ends at the next quote even after a backslash, so x begins a new argument
// without a blank before it. Under the rules for later arguments the backslash would make that
// quote a character, and the whole line would be one argument.
TEST_F(ProcessTest, ProgramNameEndsAtItsQuoteWithoutEscapes)
{
    int count = 0;
    LPWSTR* split = CommandLineToArgvW(u"\"C:\\a b\\\"x y", &count);
    ASSERT_EQ(count, 3);
    EXPECT_EQ(std::u16string(split[0]), u"C:\\a b\\");
    EXPECT_EQ(std::u16string(split[1]), u"x");
    EXPECT_EQ(std::u16string(split[2]), u"y");
    LocalFree(split);
    // An empty line names the program itself.
    split = CommandLineToArgvW(u"", &count);
    ASSERT_EQ(count, 1);
    WCHAR program[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, program, MAX_PATH);
    EXPECT_EQ(std::u16string(split[0]), std::u16string(program, length));
    LocalFree(split);
}

// The word hold keeps the child waiting for the .go file, so the checks made before that file
// exists cannot race with its end.
TEST_F(ProcessTest, WaitsSeeTheProcessRunThenEndWithItsWholeExitCode)
{
    std::string out = Root + "/held.txt";
    // 1603 is 0x643, so a code cut to 8 bits would come back as 67.
    std::u16string line = u"\"" + Child + u"\" " + hyl::WindowsPathOf(out) + u" 1603 hold";
    STARTUPINFOW startup = {sizeof(startup)};
    PROCESS_INFORMATION process = {};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process));
    EXPECT_NE(process.dwProcessId, 0u);
    // A timeout of 0 asks for the state without waiting.
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 0), (DWORD)WAIT_TIMEOUT);
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(process.hProcess, &code));
    EXPECT_EQ(code, (DWORD)STILL_ACTIVE);
    // The child tests only that the file exists, so an empty one releases it at its next look, at
    // most about 10 ms later.
    std::ofstream(out + ".go").close();
    EXPECT_EQ(WaitForSingleObject(process.hProcess, INFINITE), (DWORD)WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(process.hProcess, 0), (DWORD)WAIT_OBJECT_0); // stays signalled
    ASSERT_TRUE(GetExitCodeProcess(process.hProcess, &code));
    EXPECT_EQ(code, 1603u); // wider than the host's 8-bit status
    EXPECT_FALSE(GetExitCodeProcess(process.hThread, &code)); // a thread is not a process
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
}

// The blanks between the program name and the text are dropped, while the inner double blank, the
// quotes and the blank at the end stay.
TEST_F(ProcessTest, WinMainGetsTheTextAfterTheProgramName)
{
    std::u16string program = hyl::WindowsPathOf(GUI_CHILD_PATH);
    EXPECT_EQ(Run(u"\"" + program + u"\"   /i \"a b\"  /qn "), 70000u);
    std::vector<std::string> lines = ReadLines(Root + "/recorded-gui.txt");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "/i \"a b\"  /qn ");
    // The 1 means that the instance, the null previous instance and the show command were all as
    // wWinMain should get them.
    EXPECT_EQ(lines[1], "1");
}

// A manifest that requires an administrator lets only one start the program: a standard user's
// CreateProcessW fails with ERROR_ELEVATION_REQUIRED before it runs, and a start from a shell
// ends with that code (its low 8 bits there). A program run as its invoker starts for anyone.
TEST_F(ProcessTest, AManifestThatRequiresAnAdministratorStartsOnlyForOne)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "a standard user's start needs root to become one";
    }
    // Without this a missing marker could mean only that the standard user was not allowed to
    // write it, not that the program never ran.
    std::filesystem::permissions(Root, std::filesystem::perms::all); // anyone's program could write
    std::string const marker = Root + "/recorded-gui.txt";
    std::u16string line = u"\"" + hyl::WindowsPathOf(ADMIN_CHILD_PATH) + u"\" /x";
    EXPECT_EQ(Run(line), 70000u);
    // The removal proves that the administrator's run wrote the marker, and clears it for the
    // check that the refused starts wrote none.
    EXPECT_TRUE(std::filesystem::remove(marker));

    EXPECT_EQ(RunAsStandardUser([&] {
        STARTUPINFOW startup = {sizeof(startup)};
        PROCESS_INFORMATION process = {};
        BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
            &process);
        // The three conditions are folded into one number, as only the function's result comes
        // back to the test.
        return !started && GetLastError() == ERROR_ELEVATION_REQUIRED && process.hProcess == nullptr ? 0 : 1;
    }), 0);
    // execl returns only when it fails, so 127 marks a failed start. The expected code is 740 cut
    // to its low byte, 740 - 512 = 228.
    EXPECT_EQ(RunAsStandardUser([] {
        execl(ADMIN_CHILD_PATH, ADMIN_CHILD_PATH, "/x", (char*)nullptr);
        return 127;
    }), ERROR_ELEVATION_REQUIRED & 0xFF);
    EXPECT_FALSE(std::filesystem::exists(marker));

    // execl takes narrow strings, and the child translates its first argument from a Windows path,
    // hence a Windows path in UTF-8.
    std::string const out = hyl::Utf16ToUtf8(hyl::WindowsPathOf(Root + "/invoker.txt"));
    EXPECT_EQ(RunAsStandardUser([&] {
        execl(INVOKER_CHILD_PATH, INVOKER_CHILD_PATH, out.c_str(), "5", (char*)nullptr);
        return 127;
    }), 5);
    EXPECT_TRUE(std::filesystem::exists(Root + "/invoker.txt"));
}

TEST_F(ProcessTest, RecorderFoundInSystem32RecordsItsLineAndExitsWithTheChosenCode)
{
    std::filesystem::create_directories(Root + "/system32");
    std::filesystem::copy_file(RECORDER_PATH, Root + "/system32/msiexec.exe");
    std::filesystem::create_directories(Root + "/recorded");
    // The temporary stream is closed at the end of this statement, so the code is complete on disk
    // before the first start.
    std::ofstream(Root + "/recorded/msiexec.exe.exit") << 1618;
    EXPECT_EQ(Run(u"msiexec  /i \"C:\\Windows\\Temp\\a b\\NorvexHYL.msi\" /qn"), 1618u);
    EXPECT_EQ(Run(u"\"C:\\Windows\\System32\\msiexec.exe\" /x"), 1618u);
    // The second run adds its line after the first one's, and each line is kept as given, with its
    // quotes and double blank.
    EXPECT_EQ(ReadLines(Root + "/recorded/msiexec.exe.txt"),
        (std::vector<std::string>{"msiexec  /i \"C:\\Windows\\Temp\\a b\\NorvexHYL.msi\" /qn",
            "\"C:\\Windows\\System32\\msiexec.exe\" /x"}));
}

TEST_F(ProcessTest, WrittenFileRunsAsAProgram)
{
    // As a tool extracts an installer from a package and runs it.
    std::ifstream source(RECORDER_PATH, std::ios::binary);
    std::vector<char> image((std::istreambuf_iterator<char>(source)), std::istreambuf_iterator<char>());
    std::u16string target = hyl::WindowsPathOf(Root) + u"\\vcredist.exe";
    // Nothing here marks the file as executable, yet Run must be able to start it.
    HANDLE file = CreateFileW(target.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(file, image.data(), (DWORD)image.size(), &written, nullptr));
    // Linux refuses to execute a file that is still open for writing, so the handle is closed
    // before the start.
    CloseHandle(file);
    // No exit file was written for this name, and the recorder then ends with 0.
    EXPECT_EQ(Run(target + u" /install /norestart /quiet"), 0u);
    EXPECT_EQ(ReadLines(Root + "/recorded/vcredist.exe.txt"),
        (std::vector<std::string>{hyl::Utf16ToUtf8(target) + " /install /norestart /quiet"}));
}

TEST_F(ProcessTest, RefusalsStartNothing)
{
    std::ofstream(Root + "/text.exe") << "not a program\n";
    // With the execute permission given, the refusal can come only from the file's content.
    std::filesystem::permissions(Root + "/text.exe", std::filesystem::perms::owner_all);
    struct {
        std::u16string Line;
        DWORD Error;
    } cases[] = {
        {u"C:\\Windows\\absent.exe", ERROR_FILE_NOT_FOUND},
        {u"no-such-program /x", ERROR_FILE_NOT_FOUND},
        {u"\"" + hyl::WindowsPathOf(Root) + u"\\text.exe\"", ERROR_BAD_EXE_FORMAT},
        {u"", ERROR_FILE_NOT_FOUND},
        {u"D:\\program.exe", ERROR_PATH_NOT_FOUND},
    };
    for (const auto& c : cases) {
        STARTUPINFOW startup = {sizeof(startup)};
        PROCESS_INFORMATION process = {};
        // The cases are const, so the writable buffer CreateProcessW wants is a copy.
        std::u16string line = c.Line;
        EXPECT_FALSE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &process));
        EXPECT_EQ(GetLastError(), c.Error) << hyl::Utf16ToUtf8(c.Line);
        EXPECT_EQ(process.hProcess, nullptr);
    }
    // A shell would run the second command; the argument vector hands it over as text.
    std::string out = Root + "/shell.txt";
    // The child gets the path, 0, a semicolon, touch and the last path as five plain arguments,
    // and returns the 0.
    EXPECT_EQ(Run(u"\"" + Child + u"\" " + hyl::WindowsPathOf(out) + u" 0 ; touch " + hyl::WindowsPathOf(Root) + u"/x"), 0u);
    EXPECT_FALSE(std::filesystem::exists(Root + "/x"));
    EXPECT_EQ(ReadLines(out).back(), hyl::Utf16ToUtf8(hyl::WindowsPathOf(Root) + u"/x"));
}

} // namespace
