/*
 * Checks how CHelper takes library names apart, chooses the folder a library is loaded from and
 * answers the feature queries, and how CLmvString reads its messages from the resource library.
 * Each test writes registry values, installs copies of one prebuilt library below Root, which the
 * code under test sees as C:\\Windows, and compares the path a module was loaded from. Error lines
 * are looked up in the log of gLmvDebug, which SetUp must therefore configure before a test runs.
 * Several tests add values step by step, so the order of their checks matters.
 */
#include "LmvHelper.h"

#include "LmvDebug.h"
#include "LmvRegKey.h"
#include "machine_folder.h"
#include "ulvatext_strings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

constexpr WCHAR Lmv2[] = u"SOFTWARE\\NORVEX\\Network_Services\\LMV2";
constexpr WCHAR Vard[] = u"SOFTWARE\\NORVEX\\Network_Services\\VARD";
constexpr WCHAR SwitchKey[] = u"SOFTWARE\\Norvex\\HelperTest";

class HelperTest : public MachineFolderTest {
protected:
    void SetUp() override
    {
        MachineFolderTest::SetUp();
        fs::create_directories(Root + "/system32");
        CLmvRegKey trace;
        ASSERT_TRUE(trace.Create(HKEY_LOCAL_MACHINE, SwitchKey, true, false));
        // The switch has to be on before Configure is called, or the log stays silent and the
        // searches in Log() find nothing.
        ASSERT_TRUE(trace.SetValue(u"TRACE", (DWORD)1));
        ASSERT_EQ(gLmvDebug.Configure(u"helper", u"C:\\Windows\\helper.log", 1, 0, 0, SwitchKey), 0);
    }

    void TearDown() override
    {
        gLmvDebug.Configure(u"", u"", 0, 0, 0, nullptr);
        MachineFolderTest::TearDown();
    }

    static void SetText(CLmvString const& Key, WCHAR const* Name, WCHAR const* Text)
    {
        CLmvRegKey key;
        ASSERT_TRUE(key.Create(HKEY_LOCAL_MACHINE, Key, true, false));
        // SetValue takes its text by non-const reference, so a variable is needed.
        CLmvString text(Text);
        ASSERT_TRUE(key.SetValue(Name, text, false));
    }

    // Installs the resource library as Relative (below the machine folder).
    void Install(std::string const& Relative) const
    {
        fs::path target = Root + "/" + Relative;
        fs::create_directories(target.parent_path());
        // The same image is used under every name, so a test can tell the modules apart only by
        // the path they were loaded from.
        fs::copy_file(ULVATEXT_IMAGE, target, fs::copy_options::overwrite_existing);
    }

    std::string Log() const
    {
        std::ifstream file(Root + "/helper.log", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    }

    // The Windows path the module was loaded from, lower-cased; the module is freed.
    static std::u16string LoadedFrom(HMODULE Module)
    {
        if (Module == nullptr) {
            return u"<not loaded>";
        }
        WCHAR path[MAX_PATH] = {};
        // The path has to be read before the module is freed, because the handle is invalid
        // afterwards.
        GetModuleFileNameW(Module, path, MAX_PATH);
        FreeLibrary(Module);
        CLmvString lower(path);
        // File names ignore case and the path may repeat the caller's spelling, so the expected
        // paths are all in lower case.
        lower.MakeLower();
        return lower;
    }

    CHelper Helper;
};

TEST_F(HelperTest, StripLibraryName)
{
    struct Case {
        WCHAR const* Name;
        WCHAR const* Module;
        WCHAR const* Base;
    };
    auto check = [this](std::initializer_list<Case> Cases) {
        for (Case const& c : Cases) {
            // Old contents in both results show that they are replaced even where the new value is
            // empty.
            CLmvString module(u"stale");
            CLmvString base(u"stale");
            EXPECT_TRUE(Helper.StripLibraryName(c.Name, module, base));
            // The length identifies the failing row, since gtest does not print a WCHAR pointer as
            // readable text.
            EXPECT_TRUE(module == c.Module) << CLmvString(c.Name).size();
            EXPECT_TRUE(base == c.Base) << CLmvString(c.Name).size();
        }
    };
    // No language is registered yet, so "ENU" counts as part of the name.
    check({{u"Z:\\Program Files\\UlvatextENU.dll", u"UlvatextENU", u"UlvatextENU"}});
    SetText(Vard, u"LocalLanguage", u"DEU");
    check({{u"UlvatextDEU", u"UlvatextDEU", u"Ulvatext"}, {u"UlvatextENU", u"UlvatextENU", u"UlvatextENU"}});
    SetText(Lmv2, u"InstalledLangShortString", u"ENU"); // the installed language comes first
    // Extension and language suffix match in either case, and both kinds of slash end the folder
    // part. One extension is removed, so "UlvatextDEU.dll.dll" keeps the other. DEU no longer
    // counts, although it is still registered as the local language, and "ENU" alone leaves an
    // empty base.
    check({
        {u"Z:\\Program Files\\UlvatextENU.dll", u"UlvatextENU", u"Ulvatext"},
        {u"ulvatextenu.DLL", u"ulvatextenu", u"ulvatext"},
        {u"C:\\a/b\\..\\NvxCoreAgent", u"NvxCoreAgent", u"NvxCoreAgent"},
        {u"../UlvatextDEU.dll.dll", u"UlvatextDEU.dll", u"UlvatextDEU.dll"},
        {u"ENU", u"ENU", u""},
    });
    // A language that is not letters and digits is no suffix.
    SetText(Lmv2, u"InstalledLangShortString", u"..\\x");
    SetText(Vard, u"LocalLanguage", u"E U");
    // The backslash in the first name acts as a folder separator, which leaves "x".
    check({{u"Ulvatext..\\x", u"x", u"x"}, {u"UlvatextE U", u"UlvatextE U", u"UlvatextE U"}});
}

TEST_F(HelperTest, EachGroupLoadsFromItsFolder)
{
    Install("Own/Core.dll");
    Install("LMV2/Agent/NvxCoreAgent.dll");
    Install("LMV2/Agent/NvxEventAgent.dll");
    Install("Norvex/VARD/NvxVardSvc.dll");
    Install("Res/UlvahelpENU.dll");
    Install("system32/version.dll");
    Install("system32/NvxUnknown.dll");
    Install("system32/NvxTimeAgent.dll");
    // Put here on purpose, to show below that a resource library is not taken from the system
    // folder.
    Install("system32/UlvadiagENU.dll");
    SetText(Lmv2, u"InstalledLangShortString", u"ENU");
    SetText(Lmv2, u"ResourcePath", u"C:\\Windows\\Res");
    // Ends in a backslash while the LMV2 folder set further down does not; the expected paths hold
    // for both forms.
    SetText(Vard, u"InstallDir", u"C:\\Windows\\Norvex\\");

    // Groups whose registry value is missing fall back to the system folder, with the error line.
    EXPECT_EQ(LoadedFrom(Helper.BrqLoadLibrary(u"NvxTimeAgent")), u"c:\\windows\\system32\\nvxtimeagent.dll");
    EXPECT_NE(Log().find("ERROR:  Unable to find path to library!  Defaulting to no path NvxTimeAgent"),
        std::string::npos);
    EXPECT_EQ(LoadedFrom(Helper.BrqLoadLibrary(u"NvxCoreAgent")), u"<not loaded>"); // not in the system folder

    SetText(Lmv2, u"InstalledDir", u"C:\\Windows\\LMV2");
    struct Case {
        WCHAR const* Name;
        WCHAR const* From;
    };
    auto check = [this](std::initializer_list<Case> Cases) {
        for (Case const& c : Cases) {
            EXPECT_EQ(LoadedFrom(Helper.BrqLoadLibrary(c.Name)), c.From) << CLmvString(c.Name).size();
        }
    };
    // A folder given with the name is dropped: "Z:\\elsewhere\\" and "..\\..\\" have no influence
    // on where the file is looked for. Names in no known group come from the system folder.
    check({
        {u"NvxCoreAgent", u"c:\\windows\\lmv2\\agent\\nvxcoreagent.dll"},
        {u"nvxeventagent.dll", u"c:\\windows\\lmv2\\agent\\nvxeventagent.dll"},
        {u"NvxVardSvc", u"c:\\windows\\norvex\\vard\\nvxvardsvc.dll"},
        {u"Z:\\elsewhere\\UlvahelpENU.dll", u"c:\\windows\\res\\ulvahelpenu.dll"},
        {u"UlvadiagENU", u"<not loaded>"}, // a resource library lives in the resource folder only
        {u"VERSION", u"c:\\windows\\system32\\version.dll"},
        {u"NvxUnknown", u"c:\\windows\\system32\\nvxunknown.dll"},
        {u"..\\..\\NvxUnknown.dll", u"c:\\windows\\system32\\nvxunknown.dll"},
        {u"..", u"<not loaded>"},
    });
    // The log quotes the name as the caller gave it, folders included.
    EXPECT_NE(Log().find("Defaulting to no path ..\\..\\NvxUnknown.dll"), std::string::npos);

    // An agent with its own key loads from the full path the key names.
    SetText(CLmvString(u"SOFTWARE\\NORVEX\\Network_Services\\LMV2\\Agents\\NvxCoreAgent"), u"InstalledDir",
        u"C:\\Windows\\Own\\Core.dll");
    check({{u"NvxCoreAgent", u"c:\\windows\\own\\core.dll"}});
}

// A module is loaded by its full path only: a file of its name planted in another folder of the
// loader's search (the machine folder, the current folder) is never taken.
TEST_F(HelperTest, APlantedModuleOfTheSameNameIsNotLoaded)
{
    SetText(Lmv2, u"InstalledDir", u"C:\\Windows\\LMV2"); // whose Agent folder lacks the module
    fs::create_directories(Root + "/current");
    // The empty string stands for the machine folder itself, so each name is planted in two
    // places.
    for (std::string const& folder : {std::string(""), std::string("current/")}) {
        for (char const* name : {"NvxUnknown.dll", "NvxTimeAgent.dll", "NvxCoreAgent.dll"}) {
            Install(folder + name);
        }
    }
    // The current folder belongs to the whole process, so it is saved here and put back at the end
    // for the tests that follow.
    WCHAR previous[MAX_PATH] = {};
    ASSERT_NE(GetCurrentDirectoryW(MAX_PATH, previous), 0u);
    ASSERT_TRUE(SetCurrentDirectoryW(u"C:\\Windows\\current"));
    for (WCHAR const* name : {u"NvxUnknown", u"NvxTimeAgent", u"NvxCoreAgent"}) {
        EXPECT_EQ(LoadedFrom(Helper.BrqLoadLibrary(name)), u"<not loaded>") << CLmvString(name).size();
    }
    // The same name loads once a copy is in the right folder, so the refusals above were not
    // caused by an unusable image.
    Install("system32/NvxUnknown.dll");
    EXPECT_EQ(LoadedFrom(Helper.BrqLoadLibrary(u"NvxUnknown")), u"c:\\windows\\system32\\nvxunknown.dll");
    EXPECT_TRUE(SetCurrentDirectoryW(previous));
}

TEST_F(HelperTest, MessagesFromTheResourceLibrary)
{
    CLmvString message(u"stale");
    // No library is installed yet: the result is -1 and the text stays.
    EXPECT_EQ(message.LoadUlvatextString(IDS_PLAIN), -1);
    EXPECT_TRUE(message == u"stale");

    // The library's file carries the local language; its strings are read from the module as loaded.
    Install("Res/UlvatextENU.dll");
    SetText(Lmv2, u"ResourcePath", u"C:\\Windows\\Res\\");
    SetText(Vard, u"LocalLanguage", u"ENU");
    EXPECT_EQ(message.LoadUlvatextString(IDS_PLAIN), 22);
    EXPECT_TRUE(message == u"Setup cannot continue.");
    EXPECT_EQ(GetModuleHandleW(u"UlvatextENU.dll"), nullptr) << "the library was not freed";
    // An id the library lacks gives 0 and empties the text, unlike the missing library above.
    EXPECT_EQ(message.LoadUlvatextString(99), 0);
    EXPECT_TRUE(message.empty());

    // The top byte 0x5A is masked off before the lookup. 15 is the length of "File %s missing";
    // the first argument fills the placeholder and the second, left over, goes on a new line.
    EXPECT_EQ(message.LoadWarningMessage(0x5A000000 | IDS_FILE_MISSING, {u"a.txt", u"b.txt"}), 15);
    EXPECT_TRUE(message == u"File a.txt missing\nb.txt");
    EXPECT_NE(Log().find("EXIT:  CLmvString::LoadWarningMessage, nReturn=15"), std::string::npos);
}

TEST_F(HelperTest, FeatureQueries)
{
    // Asked before the loop creates the key, which gives the log line for a key that cannot be
    // opened.
    EXPECT_FALSE(Helper.IsDcbInstalled());
    EXPECT_NE(Log().find("IsDcbInstalled() - Unable to open the VARD registry key - exiting"), std::string::npos);
    struct Case {
        WCHAR const* Text; // null: no value
        bool Installed;
    };
    // Only the text "1" counts as installed. The row without a value comes last and deletes what
    // the earlier rows wrote.
    for (Case c : {Case{u"1", true}, {u"0", false}, {u"yes", false}, {u"", false}, {nullptr, false}}) {
        CLmvRegKey key;
        ASSERT_TRUE(key.Create(HKEY_LOCAL_MACHINE, Vard, true, false));
        for (WCHAR const* name : {u"InstalledVARD_DCB", u"InstalledVARD_FCOE", u"InstalledVARD_ISCSI"}) {
            CLmvString text(c.Text != nullptr ? c.Text : u"");
            if (c.Text != nullptr) {
                ASSERT_TRUE(key.SetValue(name, text, false));
            } else {
                key.DeleteValue(name);
            }
        }
        EXPECT_EQ(Helper.IsDcbInstalled(), c.Installed) << (c.Text ? c.Text[0] : 0);
        EXPECT_EQ(Helper.IsFcoeInstalled(), c.Installed);
        EXPECT_EQ(Helper.IsIscsiInstalled(), c.Installed);
    }
    std::string log = Log();
    EXPECT_NE(log.find("IsDcbInstalled() - DCB was not installed - exiting"), std::string::npos);
    EXPECT_NE(log.find("IsFcoeInstalled() - fcoe was not installed - exiting"), std::string::npos);
    EXPECT_NE(log.find("IsFcoeInstalled() - Unable to open the Fcoe installation status registry value - exiting"),
        std::string::npos);
    EXPECT_NE(log.find("EXIT:  CHelper::IsIscsiInstalled, bReturn=true"), std::string::npos);
}

} // namespace
