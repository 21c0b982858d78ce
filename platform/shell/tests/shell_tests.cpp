// Tree deletion and path tests of the shell on the machine's paths.
#include <shellapi.h>
#include <shlwapi.h>
#include <windows.h>

#include <hyl/windows_path.h>

#include "machine_folder.h"

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using ShellTest = MachineFolderTest;

// The name list SHFileOperationW takes: the name and a second terminator.
std::u16string NameList(const std::u16string& Name) { return Name + std::u16string(1, u'\0'); }

TEST_F(ShellTest, DeleteRemovesTheWholeTreeAndNothingBeside)
{
    std::filesystem::create_directories(Root + "/work/a/b/c");
    std::ofstream(Root + "/work/a/b/c/file") << "x";
    std::ofstream(Root + "/work/top.msi") << "y";
    std::filesystem::create_directories(Root + "/work/empty");
    std::filesystem::create_symlink(Root + "/keep", Root + "/work/link");
    std::ofstream(Root + "/keep") << "kept";
    std::u16string from = NameList(u"C:\\Windows\\WORK");
    SHFILEOPSTRUCTW operation = {};
    operation.wFunc = FO_DELETE;
    operation.pFrom = from.c_str();
    operation.fFlags = 0x614;
    EXPECT_EQ(SHFileOperationW(&operation), 0);
    EXPECT_FALSE(std::filesystem::exists(Root + "/work"));
    EXPECT_TRUE(std::filesystem::exists(Root + "/keep")); // a link is removed, not followed
    EXPECT_FALSE(PathFileExistsW(u"C:\\Windows\\work"));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_NE(SHFileOperationW(&operation), 0); // nothing left to delete
}

TEST_F(ShellTest, OnlyASilentDeleteIsBuilt)
{
    std::filesystem::create_directories(Root + "/work");
    std::u16string from = NameList(u"C:\\Windows\\work");
    SHFILEOPSTRUCTW operation = {};
    operation.pFrom = from.c_str();
    operation.wFunc = FO_DELETE;
    operation.fFlags = FOF_NOCONFIRMATION; // would ask or show errors
    EXPECT_EQ(SHFileOperationW(&operation), ERROR_INVALID_PARAMETER);
    operation.fFlags = 0x614 | FOF_ALLOWUNDO; // to a recycle bin
    EXPECT_EQ(SHFileOperationW(&operation), ERROR_INVALID_PARAMETER);
    operation.fFlags = 0x614;
    operation.wFunc = FO_COPY;
    EXPECT_EQ(SHFileOperationW(&operation), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(std::filesystem::exists(Root + "/work"));
}

TEST_F(ShellTest, PathFileExistsForFilesAndFolders)
{
    std::filesystem::create_directories(Root + "/folder");
    std::ofstream(Root + "/folder/NorvexHYL.msi") << "x";
    EXPECT_TRUE(PathFileExistsW(u"C:\\Windows\\folder"));
    EXPECT_TRUE(PathFileExistsW(u"C:\\Windows\\FOLDER\\norvexhyl.msi"));
    EXPECT_FALSE(PathFileExistsW(u"C:\\Windows\\folder\\other.msi"));
    EXPECT_FALSE(PathFileExistsW(u"D:\\x"));
    EXPECT_FALSE(PathFileExistsW(nullptr));
}

} // namespace

namespace {

TEST_F(ShellTest, MessageBoxesAreRecordedInTheMachineFolder)
{
    EXPECT_EQ(MessageBoxW(nullptr, u"Cannot find NorvexHYL.msi, unable to run installer.", u"Setup", MB_OK), IDOK);
    EXPECT_EQ(MessageBoxW(nullptr, u"\x00e9t\x00e9", u"Setup", MB_OK | MB_ICONERROR), IDOK);
    EXPECT_EQ(MessageBoxW(nullptr, u"asks", u"Setup", 1 /* OK and Cancel */), 0);
    std::ifstream file(Root + "/messageboxes.txt");
    std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_EQ(all, "Setup\tCannot find NorvexHYL.msi, unable to run installer.\t0x0\n"
                   "Setup\t\xc3\xa9t\xc3\xa9\t0x10\n");
}

} // namespace

namespace {

TEST_F(ShellTest, CurrentFolderMovesByTheMachinesPaths)
{
    std::filesystem::create_directories(Root + "/system32");
    std::ofstream(Root + "/file") << "x";
    std::filesystem::path before = std::filesystem::current_path();
    EXPECT_FALSE(SetCurrentDirectoryW(u"C:\\Windows\\file"));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_DIRECTORY);
    EXPECT_FALSE(SetCurrentDirectoryW(u"C:\\Windows\\absent"));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(std::filesystem::current_path(), before);
    ASSERT_TRUE(SetCurrentDirectoryW(u"C:\\Windows\\System32"));
    WCHAR current[MAX_PATH];
    DWORD length = GetCurrentDirectoryW(MAX_PATH, current);
    EXPECT_EQ(std::u16string(current, length), u"C:\\Windows\\system32");
    std::filesystem::current_path(before);
}

} // namespace
