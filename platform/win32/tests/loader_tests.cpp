/*
 * Exercises the library loader, in the test process and in a separate client program. The fixture
 * makes a machine folder and a work folder, names them in environment variables that the loader,
 * the test images and the client read, and copies prebuilt images in. Results come from handles,
 * last errors, the client's output and the event file the images append to. The client serves for
 * what lasts as long as a process, such as a restricted search, and for what happens at its exit.
 * The built-in module tests need no fixture, but they unset the settings they make.
 */
#include <windows.h>

#include <hyl/unicode.h>
#include <hyl/windows_path.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

std::string TemporaryFolder(const char* Stem)
{
    // mkdtemp replaces the six X characters in place, so the string is both its input and the name
    // of the new folder. An empty result means that no folder was made.
    std::string pattern = (fs::temp_directory_path() / Stem).string() + "-XXXXXX";
    return mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
}

// A machine folder with an empty system32, a work folder outside it (Z:\...) and an event file
// the test images write their entry calls into.
class LoaderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Root = TemporaryFolder("hyl-loader");
        Work = TemporaryFolder("hyl-loader-work");
        // Stops here if a folder is missing: with an empty Root the next line would name /system32
        // on the host itself.
        ASSERT_FALSE(Root.empty() || Work.empty());
        fs::create_directories(Root + "/system32");
        // Set in this process, where the in-process loads see them, and inherited by the client
        // through fork and execv.
        setenv("HYL_ROOT", Root.c_str(), 1);
        setenv("HYL_LOADER_TEST_EVENTS", (Work + "/events").c_str(), 1);
    }

    void TearDown() override
    {
        unsetenv("HYL_LOADER_TEST_EVENTS");
        unsetenv("HYL_ROOT");
        fs::remove_all(Root);
        fs::remove_all(Work);
    }

    // Copies a test image (with its code file when it has a header) into Folder.
    static void Install(const std::string& Name, const std::string& Folder)
    {
        // copy_file throws when the target exists, so an image can be installed once in a folder
        // unless the earlier file is removed.
        fs::copy_file(std::string(LOADER_IMAGE_FOLDER) + "/" + Name, Folder + "/" + Name);
        if (fs::exists(std::string(LOADER_IMAGE_FOLDER) + "/" + Name + ".elf")) {
            fs::copy_file(std::string(LOADER_IMAGE_FOLDER) + "/" + Name + ".elf", Folder + "/" + Name + ".elf");
        }
    }

    // The entry calls in the order they were made, by this process and by clients alike. A missing
    // file gives an empty list, which therefore means that no image was entered.
    std::vector<std::string> Events() const
    {
        std::ifstream file(Work + "/events");
        std::vector<std::string> events;
        for (std::string line; std::getline(file, line);) {
            events.push_back(line);
        }
        return events;
    }

    // Runs the loader client in the work folder; its standard output.
    std::string RunClient(const std::vector<std::string>& Arguments) const
    {
        int pipes[2];
        EXPECT_EQ(pipe(pipes), 0);
        pid_t child = fork();
        if (child == 0) {
            // The child's output goes into the pipe, while its error output still goes to that of
            // the tests.
            dup2(pipes[1], STDOUT_FILENO);
            if (chdir(Work.c_str()) != 0) {
                // _exit rather than exit, so that the forked copy of the test program runs none of
                // its exit handlers and flushes none of its buffers a second time.
                _exit(126);
            }
            std::vector<char*> argv = {const_cast<char*>(LOADER_CLIENT_PATH)};
            for (const std::string& argument : Arguments) {
                argv.push_back(const_cast<char*>(argument.c_str()));
            }
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        // The parent's copy of the write end must be closed, or the read loop would never see the
        // end of the output.
        close(pipes[1]);
        std::string output;
        char buffer[256];
        // Reads to the end before waiting for the child. A child that fills the pipe would block,
        // and waiting for it first would never end.
        for (ssize_t length; (length = read(pipes[0], buffer, sizeof(buffer))) > 0;) {
            output.append(buffer, length);
        }
        close(pipes[0]);
        int status = 0;
        waitpid(child, &status, 0);
        // Catches a failed chdir (126), a failed execv (127), a command the client does not know
        // (2) and an end by a signal.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
        return output;
    }

    std::string Windows(const std::string& LinuxPath) const { return hyl::Utf16ToUtf8(hyl::WindowsPathOf(LinuxPath)); }

    // Lists files as signed, as machine set-up does.
    void ListSigned(const std::vector<std::string>& Files) const
    {
        // The names are relative to Root, because the shell changes there first. Each call writes
        // the list anew, so it holds just the files of the last call.
        std::string command = "cd '" + Root + "' && sha256sum";
        for (const std::string& file : Files) {
            command += " '" + file + "'";
        }
        ASSERT_EQ(std::system((command + " > signed.sha256").c_str()), 0);
    }

    // The host folder that the loader shows as C:\Windows.
    std::string Root;
    // The client's current directory, outside the machine folder; it also holds the event file.
    std::string Work;
};

TEST_F(LoaderTest, BareNameSearchesTheCurrentDirectoryUntilTheSearchIsRestrictedToSystem32)
{
    Install("LoaderTestA.dll", Work);
    EXPECT_EQ(RunClient({"load", "LoaderTestA.dll"}), "loaded " + Windows(Work + "/LoaderTestA.dll") + "\n");
    // The image is still in the work folder, but the restricted search no longer looks there; 126
    // is ERROR_MOD_NOT_FOUND.
    EXPECT_EQ(RunClient({"restrict", "load", "LoaderTestA.dll"}), "error 126\n");

    Install("LoaderTestA.dll", Root + "/system32");
    // The image is now in both folders and system32 wins over the current directory. The name also
    // shows that case is ignored and that ".dll" is added when there is no extension.
    EXPECT_EQ(RunClient({"load", "loadertesta"}), "loaded C:\\Windows\\system32\\LoaderTestA.dll\n");
    EXPECT_EQ(RunClient({"restrict", "load", "LOADERTESTA.DLL"}), "loaded C:\\Windows\\system32\\LoaderTestA.dll\n");
}

TEST_F(LoaderTest, FullPathLoadsOnceAndUnloadsAtTheLastFree)
{
    Install("LoaderTestA.dll", Work);
    std::u16string path = hyl::WindowsPathOf(Work) + u"\\loadertesta.DLL";
    HMODULE module = LoadLibraryW(path.c_str());
    ASSERT_NE(module, nullptr) << GetLastError();
    // The second load gives the same handle and adds a reference, so two frees are needed below.
    // The GetModuleHandleW calls in between add none.
    EXPECT_EQ(LoadLibraryA(hyl::Utf16ToUtf8(path).c_str()), module);
    EXPECT_EQ(GetModuleHandleW(u"LoaderTestA"), module);
    EXPECT_EQ(GetModuleHandleW(path.c_str()), module);
    auto* value = (int (*)())GetProcAddress(module, "LoaderTestValue");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value(), 1);
    EXPECT_EQ(GetProcAddress(module, "NoSuchRoutine"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PROC_NOT_FOUND);

    WCHAR name[260];
    DWORD length = GetModuleFileNameW(module, name, 260);
    EXPECT_EQ(hyl::Utf16ToUtf8(std::u16string(name, length)), Windows(Work + "/LoaderTestA.dll"));
    // Room for five means four characters and the terminator. The call returns the capacity, 5,
    // and sets an error, which is how a cut name differs from a name that fits.
    EXPECT_EQ(GetModuleFileNameW(module, name, 5), 5u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(hyl::Utf16ToUtf8(name), Windows(Work).substr(0, 4));
    CHAR narrow[260];
    EXPECT_EQ(GetModuleFileNameA(module, narrow, 260), length);
    EXPECT_EQ(std::string(narrow), Windows(Work + "/LoaderTestA.dll"));
    EXPECT_EQ(GetModuleFileNameA(module, narrow, 5), 5u);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(std::string(narrow), Windows(Work).substr(0, 4));

    EXPECT_TRUE(FreeLibrary(module));
    // The first free takes the count from two to one, so no detach is recorded yet; the second one
    // unloads the image.
    EXPECT_EQ(Events(), std::vector<std::string>{"LoaderTestA attach"});
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(Events(), (std::vector<std::string>{"LoaderTestA attach", "LoaderTestA detach"}));
    EXPECT_EQ(GetModuleHandleW(u"LoaderTestA.dll"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
    EXPECT_FALSE(FreeLibrary(module));
}

TEST_F(LoaderTest, ImagesStillLoadedAreDetachedAtExitInTheReverseOrderOfAttaching)
{
    Install("LoaderTestA.dll", Root + "/system32");
    Install("LoaderTestNested.dll", Root + "/system32");
    // The nested image loads A inside its attach and frees it inside its detach.
    RunClient({"load", "LoaderTestNested.dll", "load", "LoaderTestA.dll"});
    // The nested image frees A in its own detach, but the client's second load still holds a
    // reference, so A stays until the exit reaches it. The word "exit" marks a detach with a
    // non-null reserved argument, and both have it here.
    EXPECT_EQ(Events(), (std::vector<std::string>{"LoaderTestNested attach", "LoaderTestA attach",
                            "LoaderTestNested detach exit", "LoaderTestA detach exit"}));
    // The images append to this file, so it is removed before the next run; otherwise the old
    // lines would come first.
    std::filesystem::remove(Work + "/events");

    // Here the nested image's free at exit is A's last: A goes as a free unloads it.
    RunClient({"load", "LoaderTestNested.dll"});
    EXPECT_EQ(Events(), (std::vector<std::string>{"LoaderTestNested attach", "LoaderTestA attach",
                            "LoaderTestNested detach exit", "LoaderTestA detach"}));
    std::filesystem::remove(Work + "/events");

    // An explicit free instead of the exit: both detaches get a null reserved argument, and A goes
    // when the nested image drops the last reference.
    RunClient({"load", "LoaderTestNested.dll", "free", "LoaderTestNested.dll"});
    EXPECT_EQ(Events(), (std::vector<std::string>{"LoaderTestNested attach", "LoaderTestA attach",
                            "LoaderTestNested detach", "LoaderTestA detach"}));
}

// The load under way holds the image: its own load and free inside its attach leave it mapped.
TEST_F(LoaderTest, AnImageThatLoadsAndFreesItselfInItsAttachStaysLoaded)
{
    Install("LoaderTestSelf.dll", Root + "/system32");
    HMODULE module = LoadLibraryW(u"LoaderTestSelf.dll");
    ASSERT_NE(module, nullptr) << GetLastError();
    EXPECT_EQ(GetModuleHandleW(u"LoaderTestSelf.dll"), module);
    auto value = (int (*)())GetProcAddress(module, "LoaderTestValue");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value(), 5);
    // A single attach: the load inside the attach found the image already there and did not enter
    // it again.
    EXPECT_EQ(Events(), std::vector<std::string>{"LoaderTestSelf attach"});
    EXPECT_TRUE(FreeLibrary(module));
    EXPECT_EQ(Events(), (std::vector<std::string>{"LoaderTestSelf attach", "LoaderTestSelf detach"}));
    EXPECT_EQ(GetModuleHandleW(u"LoaderTestSelf.dll"), nullptr);
}

TEST_F(LoaderTest, AnAttachThatFailsFailsTheLoadAfterItsDetach)
{
    Install("LoaderTestRefuses.dll", Root + "/system32");
    EXPECT_EQ(LoadLibraryW(u"LoaderTestRefuses.dll"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_DLL_INIT_FAILED);
    // The image is told to detach although its attach failed, and it is gone before the call
    // returns, so a later lookup by name finds nothing.
    EXPECT_EQ(Events(), (std::vector<std::string>{"LoaderTestRefuses attach", "LoaderTestRefuses detach"}));
    EXPECT_EQ(GetModuleHandleW(u"LoaderTestRefuses.dll"), nullptr);
}

TEST_F(LoaderTest, SignedOnlyLoadsRefuseImagesTheMachineDoesNotList)
{
    Install("LoaderTestVersioned.dll", Root + "/system32");
    // There is no list yet, and 577 is ERROR_INVALID_IMAGE_HASH. The three steps show that the
    // list must name both the header file and the code file beside it.
    EXPECT_EQ(RunClient({"signed", "LoaderTestVersioned.dll"}), "error 577\n");
    ListSigned({"system32/LoaderTestVersioned.dll"}); // the header, not its code
    EXPECT_EQ(RunClient({"signed", "LoaderTestVersioned.dll"}), "error 577\n");
    ListSigned({"system32/LoaderTestVersioned.dll", "system32/LoaderTestVersioned.dll.elf"});
    EXPECT_EQ(RunClient({"signed", "LoaderTestVersioned.dll"}),
        "loaded C:\\Windows\\system32\\LoaderTestVersioned.dll\n");
    // Loaded without the check first, the image is checked when a signed-only load asks for it.
    EXPECT_EQ(RunClient({"load", "LoaderTestVersioned.dll", "signed", "LoaderTestVersioned.dll"}),
        "loaded C:\\Windows\\system32\\LoaderTestVersioned.dll\nloaded C:\\Windows\\system32\\LoaderTestVersioned.dll\n");

    // A listed file put in the place of an image loaded unchecked is not the code that runs.
    Install("LoaderTestA.dll", Root + "/system32");
    HMODULE unchecked = LoadLibraryW(u"LoaderTestA.dll");
    ASSERT_NE(unchecked, nullptr) << GetLastError();
    fs::copy_file(std::string(LOADER_IMAGE_FOLDER) + "/LoaderTestSelf.dll", Root + "/system32/Replacement.dll");
    // The rename puts another file under the name and leaves the loaded one untouched. Copying
    // over the old file would instead change the bytes that are mapped.
    fs::rename(Root + "/system32/Replacement.dll", Root + "/system32/LoaderTestA.dll");
    ListSigned({"system32/LoaderTestA.dll"});
    // The file on disk now matches the list, but the module in memory came from the earlier file.
    // A signed-only load must judge what is loaded, so it fails.
    EXPECT_EQ(LoadLibraryExW(u"LoaderTestA.dll", nullptr, LOAD_LIBRARY_REQUIRE_SIGNED_TARGET), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_IMAGE_HASH);
    EXPECT_TRUE(FreeLibrary(unchecked));

    // A listed file changed afterwards is no longer the file that was signed.
    std::ofstream(Root + "/system32/LoaderTestVersioned.dll", std::ios::app) << "x";
    EXPECT_EQ(RunClient({"signed", "LoaderTestVersioned.dll", "load", "LoaderTestVersioned.dll"}),
        "error 577\nloaded C:\\Windows\\system32\\LoaderTestVersioned.dll\n");
}

TEST_F(LoaderTest, HeaderFileCarriesTheImageVersionAndItsCodeLiesBeside)
{
    Install("LoaderTestVersioned.dll", Root + "/system32");
    std::ifstream header(Root + "/system32/LoaderTestVersioned.dll", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(header)), std::istreambuf_iterator<char>());
    ASSERT_GE(bytes.size(), 64u);
    EXPECT_EQ(bytes.substr(0, 2), "MZ");
    // Bytes 60 to 63 of the DOS header hold the offset of the PE signature.
    DWORD pe;
    std::memcpy(&pe, &bytes[60], 4);
    // The version fields end at pe + 72: 4 bytes of signature, 20 of file header, then two words
    // at 44 and 46 in the optional header, so at pe + 68 and pe + 70.
    ASSERT_LE(pe + 72, bytes.size());
    // The length is given because the signature contains two zero bytes, at which a plain literal
    // would end.
    EXPECT_EQ(bytes.substr(pe, 4), std::string("PE\0\0", 4));
    WORD major, minor;
    std::memcpy(&major, &bytes[pe + 68], 2);
    std::memcpy(&minor, &bytes[pe + 70], 2);
    EXPECT_EQ(major, 2);
    EXPECT_EQ(minor, 26);

    HMODULE module = LoadLibraryW(u"C:\\WINDOWS\\System32\\LoaderTestVersioned.dll");
    ASSERT_NE(module, nullptr) << GetLastError();
    // Calling the routine shows that the load reached the code in the file beside the header, not
    // just the header.
    EXPECT_EQ(((int (*)())GetProcAddress(module, "LoaderTestValue"))(), 4);
    FreeLibrary(module);
}

TEST_F(LoaderTest, FilesThatAreNoImageAreRefused)
{
    std::string header;
    {
        std::ifstream file(std::string(LOADER_IMAGE_FOLDER) + "/LoaderTestVersioned.dll", std::ios::binary);
        header.assign((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    }
    std::string badOffset = header;
    // Changes the lowest byte of the PE offset, so it no longer leads to the signature.
    badOffset[60] = (char)0xF0;
    std::string badSignature = header;
    badSignature[64] = 'X';
    // A row breaks one thing at a time. The damaged headers get a good code file beside them, so
    // that the header must be the reason for the refusal; "nocode" and "foreigncode" have a good
    // header and a missing or unreadable code file.
    const struct {
        const char* Name;
        std::string Content;
        bool WithCode;
    } cases[] = {
        {"empty", "", false},
        {"short", "MZ", false},
        {"text", "this is no image at all, only text of some length", false},
        {"truncated", header.substr(0, 100), true},
        {"offset", badOffset, true},
        {"signature", badSignature, true},
        {"nocode", header, false},
        {"foreigncode", header, false},
    };
    for (const auto& c : cases) {
        std::string file = Root + "/system32/" + c.Name + ".dll";
        std::ofstream(file, std::ios::binary) << c.Content;
        if (c.WithCode) {
            fs::copy_file(std::string(LOADER_IMAGE_FOLDER) + "/LoaderTestVersioned.dll.elf", file + ".elf");
        }
        if (std::string(c.Name) == "foreigncode") {
            std::ofstream(file + ".elf") << "not ELF";
        }
        SetLastError(0);
        EXPECT_EQ(LoadLibraryA(c.Name), nullptr) << c.Name;
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_BAD_EXE_FORMAT) << c.Name;
    }
    // A file that is not there gives ERROR_MOD_NOT_FOUND, apart from the bad format of the rows
    // above, and so does a drive that is not mapped.
    EXPECT_EQ(LoadLibraryW(u"Missing.dll"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
    EXPECT_EQ(LoadLibraryW(u"D:\\LoaderTestA.dll"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
    // The image is not installed in this test, yet the answer is about the parameter: the flags
    // are judged before the name is searched.
    EXPECT_EQ(LoadLibraryExW(u"LoaderTestA.dll", nullptr, 0x8), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_PARAMETER);
    // No image was entered, so the refusals came before any entry call.
    EXPECT_TRUE(Events().empty());
}

TEST(LoaderBuiltins, Kernel32AndNtdllAnswerForSystemInfoAndTheEmulatedVersion)
{
    HMODULE kernel32 = GetModuleHandleW(u"kernel32.dll");
    ASSERT_NE(kernel32, nullptr);
    EXPECT_EQ(GetModuleHandleA("KERNEL32"), kernel32);
    auto* systemInfo = (void (*)(LPSYSTEM_INFO))GetProcAddress(kernel32, "GetNativeSystemInfo");
    ASSERT_NE(systemInfo, nullptr);
    SYSTEM_INFO info;
    systemInfo(&info);
    EXPECT_EQ(info.wProcessorArchitecture, PROCESSOR_ARCHITECTURE_AMD64);
    EXPECT_GE(info.dwNumberOfProcessors, 1u);
    // Freeing a built-in module succeeds without unloading it, as the next load gives the same
    // handle.
    EXPECT_TRUE(FreeLibrary(kernel32));
    EXPECT_EQ(LoadLibraryW(u"kernel32.dll"), kernel32);

    HMODULE ntdll = GetModuleHandleW(u"ntdll.dll");
    ASSERT_NE(ntdll, nullptr);
    auto* getVersion = (NTSTATUS(*)(PRTL_OSVERSIONINFOW))GetProcAddress(ntdll, "RtlGetVersion");
    ASSERT_NE(getVersion, nullptr);
    // Each built-in module answers for its own routines: the one kernel32 has is not found through
    // ntdll.
    EXPECT_EQ(GetProcAddress(ntdll, "GetNativeSystemInfo"), nullptr);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PROC_NOT_FOUND);
    setenv("HYL_WINDOWS_VERSION", "6.3", 1);
    OSVERSIONINFOEXW version = {};
    // The caller states the size of its structure before the call. The extended one has 284 bytes
    // and gets the product type too; a size of 100 fits no known structure and is refused.
    version.dwOSVersionInfoSize = sizeof(version);
    EXPECT_EQ(getVersion((PRTL_OSVERSIONINFOW)&version), STATUS_SUCCESS);
    unsetenv("HYL_WINDOWS_VERSION");
    EXPECT_EQ(sizeof(version), 284u);
    EXPECT_EQ(version.dwMajorVersion, 6u);
    EXPECT_EQ(version.dwMinorVersion, 3u);
    // The setting names just 6.3, and the build number that goes with it is filled in.
    EXPECT_EQ(version.dwBuildNumber, 9600u);
    EXPECT_EQ(version.wProductType, VER_NT_WORKSTATION);
    version.dwOSVersionInfoSize = 100;
    EXPECT_EQ(getVersion((PRTL_OSVERSIONINFOW)&version), STATUS_INVALID_PARAMETER);

    EXPECT_EQ(GetModuleHandleW(nullptr), GetModuleHandleW(nullptr));
    EXPECT_EQ(GetProcAddress(nullptr, "main"), nullptr); // the program exports nothing
}

} // namespace

namespace {

TEST_F(LoaderTest, StringTablesLoadWithWindowsLengthAndTruncationRules)
{
    Install("LoaderTestA.dll", Root + "/system32");
    HMODULE module = LoadLibraryW(u"LoaderTestA.dll");
    ASSERT_NE(module, nullptr);
    WCHAR text[64];
    // The capacity counts the terminator and the result does not. "Setup" has 5 characters: a
    // capacity of 6 holds it all, 5 gives "Setu" and 4, and 1 gives an empty string and 0.
    const struct {
        UINT Id;
        int Capacity;
        int Length;
        const char16_t* Text;
    } cases[] = {
        {101, 64, 5, u"Setup"},
        {101, 6, 5, u"Setup"},
        {101, 5, 4, u"Setu"},
        {101, 1, 0, u""},
        {102, 64, 48, u"Required Windows Update KB2919355 was not found."},
        {7, 64, 24, u"Tab\there \"quoted\" caf\u00e9 \u20ac"},
        {0x2000, 64, 4, u"last"},
    };
    for (const auto& c : cases) {
        // Filled with a visible character, so text left by the row before cannot make this one
        // pass.
        std::fill(std::begin(text), std::end(text), u'#');
        EXPECT_EQ(LoadStringW((HINSTANCE)module, c.Id, text, c.Capacity), c.Length) << c.Id;
        EXPECT_EQ(std::u16string(text), c.Text) << c.Id;
    }
    const WCHAR* resource = nullptr;
    // A capacity of zero changes the meaning of the buffer argument: it receives a pointer to the
    // string inside the module. That text need not be terminated, so 8 characters are taken by
    // count, and it is read while the module is still loaded.
    EXPECT_EQ(LoadStringW((HINSTANCE)module, 102, (LPWSTR)&resource, 0), 48);
    EXPECT_EQ(std::u16string(resource, 8), u"Required");

    // An id that is not in the table also returns 0, as a capacity of one does; the last error
    // tells them apart.
    EXPECT_EQ(LoadStringW((HINSTANCE)module, 103, text, 64), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_RESOURCE_NAME_NOT_FOUND);
    // A module's table is its own: kernel32.dll has none, and the program has its own.
    EXPECT_EQ(LoadStringW((HINSTANCE)GetModuleHandleW(u"kernel32.dll"), 101, text, 64), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_RESOURCE_NAME_NOT_FOUND);
    // A null module stands for the program, whose own table has id 1. Id 101 belongs to the loaded
    // image and is not found through the program's handle.
    EXPECT_EQ(LoadStringW(nullptr, 1, text, 64), 7);
    EXPECT_EQ(std::u16string(text), u"program");
    EXPECT_EQ(LoadStringW((HINSTANCE)GetModuleHandleW(nullptr), 101, text, 64), 0);
    FreeLibrary(module);
    // The handle is stale after the free, and the answer is an unknown module rather than an
    // unknown string.
    EXPECT_EQ(LoadStringW((HINSTANCE)module, 101, text, 64), 0);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_MOD_NOT_FOUND);
}

TEST_F(LoaderTest, TheResourceCompilerRefusesWhatItCannotCarry)
{
    // In order: an id used twice, an id above 65535, a name without a definition, a string and a
    // table that do not end, a resource of another kind, and an include file that is missing.
    const char* scripts[] = {
        "STRINGTABLE BEGIN 1 \"a\" 1 \"b\" END",
        "STRINGTABLE BEGIN 70000 \"too large\" END",
        "STRINGTABLE BEGIN UNDEFINED \"name\" END",
        "STRINGTABLE BEGIN 1 \"unterminated END",
        "STRINGTABLE BEGIN 1 \"no end\"",
        "1 DIALOG 0, 0, 10, 10 BEGIN END",
        "#include \"missing.h\"\nSTRINGTABLE BEGIN 1 \"a\" END",
    };
    for (const char* script : scripts) {
        std::ofstream(Work + "/bad.rc") << script;
        // A nonzero exit status is the refusal. The messages are expected here, so they are kept
        // out of the test output.
        std::string command = std::string(HYLRC_PATH) + " " + Work + "/bad.rc " + Work + "/bad.cpp 2>/dev/null";
        EXPECT_NE(std::system(command.c_str()), 0) << script;
    }
    std::ofstream(Work + "/good.rc") << "#define IDS_ONE 1\nSTRINGTABLE BEGIN IDS_ONE \"a\" END";
    // A correct script must pass, which shows that the failures above come from the scripts and
    // not from a compiler that cannot run at all.
    EXPECT_EQ(std::system((std::string(HYLRC_PATH) + " " + Work + "/good.rc " + Work + "/good.cpp").c_str()), 0);
}

} // namespace

// The product type and processor architecture settings reach both answers, one setting at a time.
TEST(LoaderBuiltins, ProductTypeAndArchitectureFollowTheMachineSettings)
{
    auto* systemInfo = (void (*)(LPSYSTEM_INFO))GetProcAddress(GetModuleHandleW(u"kernel32.dll"), "GetNativeSystemInfo");
    auto* getVersion = (NTSTATUS(*)(PRTL_OSVERSIONINFOW))GetProcAddress(GetModuleHandleW(u"ntdll.dll"), "RtlGetVersion");
    ASSERT_NE(systemInfo, nullptr);
    ASSERT_NE(getVersion, nullptr);
    // Null leaves a setting unset. Numbers within range pass through even without a named
    // constant, such as 7 and 12. The last row is one above what a UCHAR and a WORD hold, so it
    // gives the defaults and not a value wrapped to 0.
    struct {
        const char* ProductType;
        const char* Architecture;
        UCHAR WantedType;
        WORD WantedArchitecture;
    } cases[] = {
        {nullptr, nullptr, VER_NT_WORKSTATION, PROCESSOR_ARCHITECTURE_AMD64},
        {"3", "6", 3, PROCESSOR_ARCHITECTURE_IA64},
        {"2", "0", 2, 0},
        {"7", "12", 7, 12},
        {"server", "-1", VER_NT_WORKSTATION, PROCESSOR_ARCHITECTURE_AMD64}, // malformed: the defaults
        {"256", "65536", VER_NT_WORKSTATION, PROCESSOR_ARCHITECTURE_AMD64},
    };
    for (const auto& c : cases) {
        // A null row unsets the variable. The values change between calls to the same two
        // routines, so each call must read the settings afresh rather than keep the first answer.
        c.ProductType != nullptr ? setenv("HYL_WINDOWS_PRODUCT_TYPE", c.ProductType, 1)
                                 : unsetenv("HYL_WINDOWS_PRODUCT_TYPE");
        c.Architecture != nullptr ? setenv("HYL_PROCESSOR_ARCHITECTURE", c.Architecture, 1)
                                  : unsetenv("HYL_PROCESSOR_ARCHITECTURE");
        OSVERSIONINFOEXW version = {};
        version.dwOSVersionInfoSize = sizeof(version);
        EXPECT_EQ(getVersion((PRTL_OSVERSIONINFOW)&version), STATUS_SUCCESS);
        EXPECT_EQ(version.wProductType, c.WantedType) << c.ProductType;
        SYSTEM_INFO info;
        systemInfo(&info);
        EXPECT_EQ(info.wProcessorArchitecture, c.WantedArchitecture) << c.Architecture;
    }
    unsetenv("HYL_WINDOWS_PRODUCT_TYPE");
    unsetenv("HYL_PROCESSOR_ARCHITECTURE");
}
