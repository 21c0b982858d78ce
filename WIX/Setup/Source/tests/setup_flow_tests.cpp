// HylSetup run as a child program from a folder of the machine, beside a package the test builds
// and signs; what it did is read from outside: the recorders' lines, the message boxes, the
// registry record, the folder it leaves and its exit code.
#include "LmvRegKey.h"

#include <msi.h>

#include "signed_package.h"

#include <hyl/unicode.h>
#include <hyl/windows_path.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A regular expression, not plain text. It ends in a blank, and the cases append to it: " /i "
// gives two blanks before the option the program adds itself, "/x " or "/i " gives one blank
// before an option taken from the arguments.
constexpr char Msiexec[] = R"("C:\\Windows\\System32\\msiexec\.exe" )";
constexpr char Caption[] = "Setup\t";
constexpr char VerificationFailed[] = "NorvexHYL.msi verification failed. Aborting the installation.";

// A file that does not exist gives an empty list. The tests rely on this: a program that never ran
// and a run without message boxes both read as no lines.
std::vector<std::string> ReadLines(std::string const& Path)
{
    std::ifstream file(Path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Everything the child program touches lies under Root: its own folder, the system folder with the
// recorder in it, and the files where the recorders and message boxes leave their lines. The tests
// compare those files after the run and never look inside the process.
class SetupFlowTest : public SignedPackageTest {
protected:
    void SetUp() override
    {
        SignedPackageTest::SetUp();
        Program = Root + "/program";
        std::filesystem::create_directories(Program);
        std::filesystem::create_directories(Root + "/system32");
        std::filesystem::create_directories(Root + "/recorded");
        std::filesystem::copy_file(HYLSETUP_PATH, Program + "/HylSetup.exe");
        // The recorder plays both installers. Here it is msiexec.exe, and as the payload of
        // BuildPackage below it is also what HylSetup extracts as vcredist.exe. Each copy's lines
        // are kept under its own file name, so the two can be told apart.
        std::filesystem::copy_file(RECORDER_PATH, Root + "/system32/msiexec.exe");
        BuildPackage(RECORDER_PATH);
        TrustRoot();
    }

    void TearDown() override
    {
        unsetenv("HYL_WINDOWS_VERSION");
        SignedPackageTest::TearDown();
    }

    // Places the file Name of Work beside the program as its package.
    void PlacePackage(std::string const& Name)
    {
        // Overwriting is needed because some tests place one package after another in the same
        // folder.
        std::filesystem::copy_file(Work + "/" + Name, Program + "/NorvexHYL.msi",
            std::filesystem::copy_options::overwrite_existing);
    }

    // Runs HylSetup with Arguments to its end, or ends it after a minute: a run that hangs fails.
    // Its exit code.
    DWORD RunSetup(std::u16string const& Arguments)
    {
        // The path is quoted because CreateProcessW gets no separate program name and takes it
        // from the start of this line. Without arguments, nothing follows the closing quote.
        std::u16string line = u"\"" + hyl::WindowsPathOf(Program) + u"\\HylSetup.exe\"";
        if (!Arguments.empty()) {
            line += u" " + Arguments;
        }
        STARTUPINFOW startup = {sizeof(startup)};
        PROCESS_INFORMATION process = {};
        // CreateProcessW may write into the command line, so it gets the string's own buffer and
        // not a constant.
        EXPECT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
            &process));
        // After the kill it waits once more, so that the process has really ended before its exit
        // code is read and its folder is examined. The failure is already recorded; the function
        // still returns a code and closes both handles.
        if (WaitForSingleObject(process.hProcess, 60000) != WAIT_OBJECT_0) {
            ADD_FAILURE() << "HylSetup did not end";
            kill((pid_t)process.dwProcessId, SIGKILL);
            WaitForSingleObject(process.hProcess, INFINITE);
        }
        DWORD code = 0;
        EXPECT_TRUE(GetExitCodeProcess(process.hProcess, &code));
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        return code;
    }

    // One line for each run of that program, so the size of the list is the number of runs since
    // the recorded folder was last emptied.
    std::vector<std::string> Recorded(std::string const& Name) const
    {
        return ReadLines(Root + "/recorded/" + Name + ".txt");
    }

    std::vector<std::string> MessageBoxes() const { return ReadLines(Root + "/messageboxes.txt"); }

    // The folders the run left beside the program.
    std::vector<std::string> FoldersLeft() const
    {
        // Only directories count: the program and the package beside it are files and always stay.
        std::vector<std::string> folders;
        for (auto const& entry : std::filesystem::directory_iterator(Program)) {
            if (entry.is_directory()) {
                folders.push_back(entry.path().filename().string());
            }
        }
        return folders;
    }

    // Sets the exit code the recorder called Name will end with. The file lies in the recorded
    // folder, so it has to be written after that folder is emptied and created again.
    void ExitWith(std::string const& Name, int Code) const
    {
        std::ofstream(Root + "/recorded/" + Name + ".exit") << Code;
    }

    // The pattern of a path in the working folder: the program folder and a new GUID.
    std::string WorkingFile(std::string const& Name) const
    {
        // Puts a backslash before each character with a meaning in a regular expression, so a
        // folder C:\a.b becomes C:\\a\.b and matches only itself. Name is inserted as it is and
        // must already be a pattern, such as NorvexHYL\.msi.
        std::string program = std::regex_replace(hyl::Utf16ToUtf8(hyl::WindowsPathOf(Program)),
            std::regex(R"([\\.^$|()\[\]{}*+?])"), R"(\$&)");
        return program + R"(\\[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\)" + Name;
    }

    std::string Program;
};

// The line one message box leaves: caption, text and flags, separated by tabs.
std::string Box(std::string const& Text)
{
    return Caption + Text + "\t0x0";
}

TEST_F(SetupFlowTest, InstallsFromTheVerifiedCopyAndRecordsTheOperatingSystem)
{
    PlacePackage("signed.msi");
    setenv("HYL_WINDOWS_VERSION", "10.0.22631", 1);
    std::string const package = "\"" + WorkingFile("NorvexHYL\\.msi") + "\"";
    std::string const runtime = "\"" + WorkingFile("vcredist\\.exe") + "\" /install /norestart /quiet";
    // "/x /QN" shows the rules: /x takes the place of the default /i and goes before the package,
    // /QN keeps its spelling and goes after it, and because it is quiet the runtime is installed
    // too. /passive does not bring the runtime, nor does /qn followed by MsiPath, while MsiPath
    // followed by /quiet does.
    struct {
        const char16_t* Arguments;
        std::string Msiexec;
        bool Runtime;
    } const cases[] = {
        {u"", Msiexec + std::string(" /i ") + package + " ", false},
        {u"/qn", Msiexec + std::string(" /i ") + package + " /qn", true},
        {u"/x /QN", Msiexec + std::string("/x ") + package + " /QN", true},
        {u"/qn MsiPath=C:\\pkg", Msiexec + std::string(" /i ") + package + R"( /qn MsiPath=C:\\pkg)", false},
        {u"MsiPath=C:\\pkg /quiet", Msiexec + std::string(" /i ") + package + R"( MsiPath=C:\\pkg /quiet)", true},
        // An argument with blanks stays one argument; no text of it becomes an option of its own.
        {u"\"TARGETDIR=C:\\a b /x\" /i /passive", Msiexec + std::string("/i ") + package
                + R"( "TARGETDIR=C:\\a b /x" /passive)", false},
    };
    for (auto const& c : cases) {
        std::string const arguments = hyl::Utf16ToUtf8(c.Arguments);
        // Emptied for each case, so that the counts below belong to this run alone.
        std::filesystem::remove_all(Root + "/recorded");
        std::filesystem::create_directories(Root + "/recorded");
        // 1 is the exit code of a successful run of HylSetup, not 0.
        EXPECT_EQ(RunSetup(c.Arguments), 1u) << arguments;
        std::vector<std::string> msiexec = Recorded("msiexec.exe");
        // A fatal check, because the next line reads the first element.
        ASSERT_EQ(msiexec.size(), 1u) << arguments;
        EXPECT_TRUE(std::regex_match(msiexec[0], std::regex(c.Msiexec))) << msiexec[0];
        std::vector<std::string> vcredist = Recorded("vcredist.exe");
        ASSERT_EQ(vcredist.size(), c.Runtime ? 1u : 0u) << arguments;
        if (c.Runtime) {
            EXPECT_TRUE(std::regex_match(vcredist[0], std::regex(runtime))) << vcredist[0];
            // The runtime installer came out of the same working folder as the package copy.
            std::smatch fromRuntime, fromMsiexec;
            // Both patterns capture the folder in front of the file name. Its GUID is new for each
            // run, so equal captures mean one shared working folder. The matches point into the
            // two recorded strings, which outlive them.
            ASSERT_TRUE(std::regex_search(vcredist[0], fromRuntime, std::regex(R"(^"(.*)\\vcredist\.exe")")));
            ASSERT_TRUE(std::regex_search(msiexec[0], fromMsiexec, std::regex(R"( "(.*)\\NorvexHYL\.msi")")));
            EXPECT_EQ(fromRuntime[1], fromMsiexec[1]);
        }
        EXPECT_EQ(FoldersLeft(), std::vector<std::string>{}) << arguments;
    }
    // The message box file is not cleared between the cases, so this covers all the runs at once.
    EXPECT_EQ(MessageBoxes(), std::vector<std::string>{});

    CLmvRegKey key;
    // The record was written by the child and is read here by the test's own process. The last
    // run's version, 10.0.22631, must appear in it as the texts 10, 0 and 22631.
    ASSERT_TRUE(key.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\NORVEX\\HYL", false));
    std::vector<CLmvString> record;
    for (WCHAR const* name : {u"OSMajorVersion", u"OSMinorVersion", u"OSBuildNumber", u"OSPlatformID",
             u"OSServicePackMajor", u"OSServicePackMinor", u"OSProductType", u"OSCSDVersion"}) {
        CLmvString text;
        EXPECT_TRUE(key.GetValue(name, text));
        record.push_back(text);
    }
    EXPECT_EQ(record, (std::vector<CLmvString>{u"10", u"0", u"22631", u"2", u"0", u"0", u"1", u""}));
}

TEST_F(SetupFlowTest, AnInstalledRuntimeIsNotInstalledAgain)
{
    PlacePackage("signed.msi");
    CLmvRegKey key;
    ASSERT_TRUE(key.Create(HKEY_LOCAL_MACHINE,
        u"SOFTWARE\\Classes\\Installer\\Products\\{DFFEB619-5455-3697-B145-243D936DB95B}", true, false));
    // This state under the product's key is the only difference from the /qn case above, where the
    // runtime was installed. msiexec must still run once.
    ASSERT_TRUE(key.SetValue(u"InstallState", (DWORD)INSTALLSTATE_LOCAL));
    EXPECT_EQ(RunSetup(u"/qn"), 1u);
    EXPECT_EQ(Recorded("msiexec.exe").size(), 1u);
    EXPECT_EQ(Recorded("vcredist.exe"), std::vector<std::string>{});
}

TEST_F(SetupFlowTest, APackageThatFailsVerificationIsNotInstalled)
{
    std::filesystem::copy_file(Work + "/signed.msi", Work + "/changed.msi");
    ChangePayload("changed.msi");
    // The certificate that signed signed.msi. In the last case it stands behind a block that has
    // the PEM frame but holds no certificate, while the root is trusted and the package unchanged:
    // only the list of refused signers can stop that run.
    std::ifstream leaf(Work + "/leaf.pem");
    std::string const signer((std::istreambuf_iterator<char>(leaf)), std::istreambuf_iterator<char>());
    std::string const malformed = "-----BEGIN CERTIFICATE-----\nMIIBAAAA\n-----END CERTIFICATE-----\n";
    struct {
        const char* Package;
        const char* Root;
        std::string Disallowed; // none when empty
    } const cases[] = {
        {"changed.msi", "ca.pem", ""},
        {"unsigned.msi", "ca.pem", ""},
        {"signed.msi", "other.pem", ""},
        // Refused signers that cannot all be read refuse every signer.
        {"signed.msi", "ca.pem", malformed + signer},
    };
    for (auto const& c : cases) {
        // Cleared for each case so that exactly one box is expected. Disallowed.pem is removed as
        // well, or a list from one case would decide the next.
        std::filesystem::remove(Root + "/messageboxes.txt");
        PlacePackage(c.Package);
        TrustRoot(c.Root);
        std::filesystem::remove(Root + "/certificates/Disallowed.pem");
        if (!c.Disallowed.empty()) {
            std::ofstream(Root + "/certificates/Disallowed.pem") << c.Disallowed;
        }
        EXPECT_EQ(RunSetup(u"/qn"), 1603u) << c.Package;
        EXPECT_EQ(MessageBoxes(), std::vector<std::string>{Box(VerificationFailed)}) << c.Package;
        EXPECT_EQ(FoldersLeft(), std::vector<std::string>{}) << c.Package;
    }
    // The recorded folder is never emptied in this test, so these two checks hold for all four
    // runs: neither installer was started, not even the runtime that /qn asks for.
    EXPECT_EQ(Recorded("msiexec.exe"), std::vector<std::string>{});
    EXPECT_EQ(Recorded("vcredist.exe"), std::vector<std::string>{});
}

// The check's signing tool is the one the build found: one planted earlier on PATH, which
// passes every package and swaps the package beside the program for a signed one, never runs.
TEST_F(SetupFlowTest, ASigningToolEarlierOnThePathChangesNothing)
{
    std::filesystem::copy_file(Work + "/signed.msi", Work + "/good.msi");
    PlacePackage("unsigned.msi");
    std::string const tools = Root + "/tools";
    std::filesystem::create_directories(tools);
    // If this script ran it would leave a marker file, put a validly signed package in place and
    // report success. The marker tells a tool that never ran from one whose answer was ignored.
    std::ofstream(tools + "/osslsigncode") << "#!/bin/sh\n"
                                              "touch \"" + Root + "/planted-tool-ran\"\n"
                                              "cp \"" + Work + "/good.msi\" \"" + Program + "/NorvexHYL.msi\"\n"
                                              "echo Succeeded\n";
    // It must be executable, or a search along PATH would pass over it and the test would prove
    // nothing.
    std::filesystem::permissions(tools + "/osslsigncode", std::filesystem::perms::owner_all);
    // Copied into a string, because the pointer from getenv need not stay valid after setenv.
    std::string const path = std::getenv("PATH");
    setenv("PATH", (tools + ":" + path).c_str(), 1);
    DWORD const code = RunSetup(u"/qn");
    // Restored before anything is checked: later tests find msibuild, openssl and osslsigncode
    // through PATH.
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(code, 1603u);
    EXPECT_EQ(MessageBoxes(), std::vector<std::string>{Box(VerificationFailed)});
    EXPECT_EQ(Recorded("vcredist.exe"), std::vector<std::string>{});
    EXPECT_EQ(Recorded("msiexec.exe"), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(Root + "/planted-tool-ran"));
    EXPECT_EQ(FoldersLeft(), std::vector<std::string>{});
}

// A package that is no regular file is refused at once: a FIFO that no one writes is not waited
// for, and the working folder goes.
TEST_F(SetupFlowTest, APackageThatIsNoRegularFileIsRefusedAtOnce)
{
    // Opening a FIFO to read normally blocks until someone opens it to write, and here no one
    // does. A program that simply opened the package would hang until RunSetup ends it after a
    // minute and reports the failure.
    ASSERT_EQ(mkfifo((Program + "/NorvexHYL.msi").c_str(), 0644), 0);
    EXPECT_EQ(RunSetup(u"/qn"), 1603u);
    EXPECT_EQ(MessageBoxes(), std::vector<std::string>{Box(VerificationFailed)});
    EXPECT_EQ(Recorded("vcredist.exe"), std::vector<std::string>{});
    EXPECT_EQ(Recorded("msiexec.exe"), std::vector<std::string>{});
    EXPECT_EQ(FoldersLeft(), std::vector<std::string>{});
}

// Its manifest requires an administrator: a standard user's run, started by CreateProcessW or
// from a shell, is refused with ERROR_ELEVATION_REQUIRED before it does anything.
TEST_F(SetupFlowTest, AStandardUsersRunIsRefusedBeforeItDoesAnything)
{
    // Only root can change to another user, so without it the test is skipped and does not fail.
    if (geteuid() != 0) {
        GTEST_SKIP() << "a standard user's run needs root to become one";
    }
    PlacePackage("signed.msi");
    // With the folder open to everyone, missing file permissions cannot be what stops the run; the
    // manifest is left as the reason.
    std::filesystem::permissions(Root, std::filesystem::perms::all); // anyone's program could write
    std::string const program = Program + "/HylSetup.exe";
    std::u16string line = u"\"" + hyl::WindowsPathOf(program) + u"\" /qn";
    // The function's result comes back as a number, so 0 stands for the one expected outcome: no
    // process, and the elevation error as the last error. GetLastError is read directly after the
    // call, before another call can change it.
    EXPECT_EQ(RunAsStandardUser([&] {
        STARTUPINFOW startup = {sizeof(startup)};
        PROCESS_INFORMATION process = {};
        BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
            &process);
        return !started && GetLastError() == ERROR_ELEVATION_REQUIRED ? 0 : 1;
    }), 0);
    // execl returns only when it fails, which 127 then marks. ERROR_ELEVATION_REQUIRED is 740, or
    // 0x2E4, and its low 8 bits are 0xE4, so the expected status is 228.
    EXPECT_EQ(RunAsStandardUser([&] {
        execl(program.c_str(), program.c_str(), "/qn", (char*)nullptr);
        return 127;
    }), ERROR_ELEVATION_REQUIRED & 0xFF); // a shell sees the low 8 bits of the code
    EXPECT_EQ(FoldersLeft(), std::vector<std::string>{});
    EXPECT_EQ(MessageBoxes(), std::vector<std::string>{});
    EXPECT_EQ(Recorded("msiexec.exe"), std::vector<std::string>{});
    CLmvRegKey key;
    // The operating system record has not been written either: its key does not exist.
    EXPECT_FALSE(key.Open(HKEY_LOCAL_MACHINE, u"SOFTWARE\\NORVEX\\HYL", false));
}

TEST_F(SetupFlowTest, RefusalsEndTheRunBeforeMsiexec)
{
    // A missing package is named as such without arguments, but with /q it ends in the
    // verification message. /U is refused with the same text as /f, in capitals and although the
    // list does not name it. The last row has a valid package and lacks only the required update.
    struct {
        const char16_t* Arguments;
        bool Package;
        const char* HotFixes;
        std::string Message;
    } const cases[] = {
        {u"", false, nullptr, "Cannot find NorvexHYL.msi, unable to run installer."},
        {u"/q", false, nullptr, VerificationFailed},
        {u"/f", true, nullptr, "The following options are not supported : /f /a /c /j /update /p"},
        {u"/U", true, nullptr, "The following options are not supported : /f /a /c /j /update /p"},
        {u"/qn", true, "KB5001234\n",
            "Required Windows Update KB2919355 was not found. Unable to run installer without this update."},
    };
    for (auto const& c : cases) {
        std::string const arguments = hyl::Utf16ToUtf8(c.Arguments);
        // Traces of the previous case go first: its message would add a second line, and its
        // package would be found by a row that expects none.
        std::filesystem::remove(Root + "/messageboxes.txt");
        std::filesystem::remove(Program + "/NorvexHYL.msi");
        if (c.Package) {
            PlacePackage("signed.msi");
        }
        // The version stays set for the rest of the test, so a row added after this one would also
        // run on 6.3 with this update list.
        if (c.HotFixes != nullptr) {
            setenv("HYL_WINDOWS_VERSION", "6.3", 1);
            std::ofstream(Root + "/hotfixes.txt") << c.HotFixes;
        }
        EXPECT_EQ(RunSetup(c.Arguments), 1603u) << arguments;
        EXPECT_EQ(MessageBoxes(), std::vector<std::string>{Box(c.Message)}) << arguments;
        EXPECT_EQ(FoldersLeft(), std::vector<std::string>{}) << arguments;
    }
    EXPECT_EQ(Recorded("msiexec.exe"), std::vector<std::string>{});
    EXPECT_EQ(Recorded("vcredist.exe"), std::vector<std::string>{});
}

TEST_F(SetupFlowTest, OnWindows81TheListedUpdateLetsTheRunGoOn)
{
    PlacePackage("signed.msi");
    setenv("HYL_WINDOWS_VERSION", "6.3", 1);
    // Differs from the refused case above only in the second line: with KB2919355 listed, the same
    // 6.3 machine and /qn run both installers.
    std::ofstream(Root + "/hotfixes.txt") << "KB5001234\nKB2919355\n";
    EXPECT_EQ(RunSetup(u"/qn"), 1u);
    EXPECT_EQ(Recorded("msiexec.exe").size(), 1u);
    EXPECT_EQ(Recorded("vcredist.exe").size(), 1u);
    EXPECT_EQ(MessageBoxes(), std::vector<std::string>{});
}

TEST_F(SetupFlowTest, ExitCodesOfTheInstallers)
{
    PlacePackage("signed.msi");
    // 3010 and 1641 are Windows Installer's codes for success with a restart, so the run still
    // ends with 1. Other failures of msiexec all become 1603: 1618 does not come through. A
    // runtime installer that ends with 3010 lets the run go on, while 1 or 1603 ends it with 15609
    // before msiexec.
    struct {
        int Msiexec, Runtime;
        DWORD Exit;
        size_t MsiexecRuns, FoldersLeft;
    } const cases[] = {
        {3010, 0, 1, 1, 0},
        {1641, 3010, 1, 1, 0},
        {1603, 0, 1603, 1, 0},
        {1618, 0, 1603, 1, 0},
        // The run ends before msiexec; its working folder goes all the same.
        {0, 1, 15609, 0, 0},
        {0, 1603, 15609, 0, 0},
    };
    for (auto const& c : cases) {
        std::filesystem::remove_all(Root + "/recorded");
        std::filesystem::create_directories(Root + "/recorded");
        // Written after the folder was created anew, since emptying it also removes the exit codes
        // of the previous case.
        ExitWith("msiexec.exe", c.Msiexec);
        ExitWith("vcredist.exe", c.Runtime);
        EXPECT_EQ(RunSetup(u"/qn"), c.Exit) << c.Msiexec << " " << c.Runtime;
        EXPECT_EQ(Recorded("vcredist.exe").size(), 1u);
        EXPECT_EQ(Recorded("msiexec.exe").size(), c.MsiexecRuns) << c.Msiexec << " " << c.Runtime;
        std::vector<std::string> const left = FoldersLeft();
        EXPECT_EQ(left.size(), c.FoldersLeft) << c.Msiexec << " " << c.Runtime;
        for (std::string const& folder : left) {
            // Only Administrators (here: the owner) can reach the package copy it holds.
            EXPECT_EQ(std::filesystem::status(Program + "/" + folder).permissions(),
                std::filesystem::perms::owner_all);
            // A folder left by one case would be counted again in the next, so it is removed and
            // one failure does not spread.
            std::filesystem::remove_all(Program + "/" + folder);
        }
    }
    // msiexec that cannot be started, then no system folder at all to go to after the run.
    std::filesystem::remove(Root + "/system32/msiexec.exe");
    // Without arguments no runtime is installed, so the msiexec that cannot be started alone
    // decides the code.
    EXPECT_EQ(RunSetup(u""), 1603u);
    EXPECT_EQ(FoldersLeft(), std::vector<std::string>{});
    std::filesystem::remove_all(Root + "/system32"); // the runtime's installer cannot run either
    EXPECT_EQ(RunSetup(u"/qn"), 15609u);
    EXPECT_EQ(FoldersLeft(), std::vector<std::string>{});
    // None of the failures in this test shows a message box; they are told by the exit code alone.
    EXPECT_EQ(MessageBoxes(), std::vector<std::string>{});
}

} // namespace
