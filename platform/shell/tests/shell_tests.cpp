// Tree deletion and path tests of the shell on the machine's paths.
#include <aclapi.h>
#include <shellapi.h>
#include <shlwapi.h>
#include <windows.h>

#include <hyl/windows_path.h>

#include "machine_folder.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using ShellTest = MachineFolderTest;

// The name list SHFileOperationW takes: the name and a second terminator.
std::u16string NameList(const std::u16string& Name) { return Name + std::u16string(1, u'\0'); }

// A silent deletion of Folder's tree, as a program deletes its working folder.
int DeleteTree(const std::u16string& Folder)
{
    // The operation holds only a pointer, so the list must live until the call returns.
    // SHFileOperationW steps over the first terminator, reads the second as an empty name and
    // stops there.
    std::u16string from = NameList(Folder);
    SHFILEOPSTRUCTW operation = {};
    operation.wFunc = FO_DELETE;
    operation.pFrom = from.c_str();
    // The value must contain all three quiet flags and leave out FOF_ALLOWUNDO, or
    // SHFileOperationW refuses before it deletes anything.
    operation.fFlags = 0x614;
    return SHFileOperationW(&operation);
}

// The tree mixes nested folders, files, an empty folder and links to a file and to a folder
// outside. It is named in capitals to show that the path is matched without regard to case.
TEST_F(ShellTest, DeleteRemovesTheWholeTreeAndNothingBeside)
{
    std::filesystem::create_directories(Root + "/work/a/b/c");
    std::ofstream(Root + "/work/a/b/c/file") << "x";
    std::ofstream(Root + "/work/top.msi") << "y";
    std::filesystem::create_directories(Root + "/work/empty");
    std::filesystem::create_symlink(Root + "/keep", Root + "/work/link");
    std::ofstream(Root + "/keep") << "kept";
    std::filesystem::create_directories(Root + "/outside/inner");
    std::ofstream(Root + "/outside/inner/file") << "kept";
    // The walk tries a plain unlink first, which removes this link itself, so the folder behind it
    // is never opened.
    std::filesystem::create_directory_symlink(Root + "/outside", Root + "/work/a/folderlink");
    EXPECT_EQ(DeleteTree(u"C:\\Windows\\WORK"), 0);
    EXPECT_FALSE(std::filesystem::exists(Root + "/work"));
    // A link is removed, not followed.
    EXPECT_TRUE(std::filesystem::exists(Root + "/keep"));
    EXPECT_TRUE(std::filesystem::exists(Root + "/outside/inner/file"));
    EXPECT_FALSE(PathFileExistsW(u"C:\\Windows\\work"));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_NE(DeleteTree(u"C:\\Windows\\WORK"), 0); // nothing left to delete
}

// Another user who can write in the tree swaps a subfolder for a link to an outside folder of
// the same names while the deletion walks it: the walk goes on in the folder it opened, so the
// outside folder stays whole.
TEST_F(ShellTest, ASubfolderSwappedForALinkDuringTheWalkLeavesTheOutsideWhole)
{
    // With this many entries the walk still has plenty left to remove when the swap comes after
    // the first one.
    const int files = 2000;
    std::filesystem::create_directories(Root + "/work/sub");
    std::filesystem::create_directories(Root + "/outside");
    for (int i = 0; i < files; ++i) {
        std::ofstream(Root + "/work/sub/" + std::to_string(i)) << "x";
        // The names match those in the subfolder, so a removal that went through the link would
        // hit a file here and lower the count at the end.
        std::ofstream(Root + "/outside/" + std::to_string(i)) << "kept";
    }
    // At the first removal in the subfolder it is moved away and a link takes its place.
    int watch = inotify_init1(IN_CLOEXEC);
    // Both checks stand before the thread starts: leaving the test with a thread not yet joined
    // would end the whole program.
    ASSERT_GE(watch, 0);
    // The watch is set before the deletion, and the kernel queues its events, so the first removal
    // is seen even if the thread gets to read late.
    ASSERT_GE(inotify_add_watch(watch, (Root + "/work/sub").c_str(), IN_DELETE), 0);
    std::thread attacker([&] {
        // Room for one event with the longest file name; a smaller buffer could make the read
        // fail.
        char event[sizeof(struct inotify_event) + NAME_MAX + 1];
        if (read(watch, event, sizeof(event)) > 0) {
            // The folder has to move away first, as the link can be made only once its name is
            // free.
            std::filesystem::rename(Root + "/work/sub", Root + "/moved");
            std::filesystem::create_directory_symlink(Root + "/outside", Root + "/work/sub");
        }
    });
    // The result is not checked because it depends on timing: the walk may find the link at the
    // old name and remove it, or find no entry there between the two steps of the swap.
    DeleteTree(u"C:\\Windows\\work");
    // The thread reads from the watch and makes the swap, so it must end before the watch is
    // closed and the files are counted.
    attacker.join();
    close(watch);
    size_t left = 0;
    for (const auto& entry : std::filesystem::directory_iterator(Root + "/outside")) {
        left += entry.is_regular_file() ? 1 : 0;
    }
    EXPECT_EQ(left, (size_t)files);
    EXPECT_TRUE(std::filesystem::exists(Root + "/moved")); // the swap happened
}

// Each call breaks one of the conditions, and the refusal comes before any name in the list is
// handled, so the folder must still be there at the end.
TEST_F(ShellTest, OnlyASilentDeleteIsBuilt)
{
    std::filesystem::create_directories(Root + "/work");
    std::u16string from = NameList(u"C:\\Windows\\work");
    SHFILEOPSTRUCTW operation = {};
    // A valid list is given so that the refusals cannot come from a null pFrom, which returns the
    // same error.
    operation.pFrom = from.c_str();
    operation.wFunc = FO_DELETE;
    operation.fFlags = FOF_NOCONFIRMATION; // would ask or show errors
    EXPECT_EQ(SHFileOperationW(&operation), ERROR_INVALID_PARAMETER);
    operation.fFlags = 0x614 | FOF_ALLOWUNDO; // to a recycle bin
    EXPECT_EQ(SHFileOperationW(&operation), ERROR_INVALID_PARAMETER);
    // The accepted flags are put back so that the operation alone is what gets refused.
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
    // Folder and file name both differ in case from what is on disk.
    EXPECT_TRUE(PathFileExistsW(u"C:\\Windows\\FOLDER\\norvexhyl.msi"));
    EXPECT_FALSE(PathFileExistsW(u"C:\\Windows\\folder\\other.msi"));
    EXPECT_FALSE(PathFileExistsW(u"D:\\x"));
    // Null is answered with ERROR_INVALID_PARAMETER as the last error and never reaches stat.
    EXPECT_FALSE(PathFileExistsW(nullptr));
}

} // namespace

namespace {

// Each recorded box is one line of caption, text and type in hexadecimal, parted by tabs and
// written as UTF-8.
TEST_F(ShellTest, MessageBoxesAreRecordedInTheMachineFolder)
{
    EXPECT_EQ(MessageBoxW(nullptr, u"Cannot find NorvexHYL.msi, unable to run installer.", u"Setup", MB_OK), IDOK);
    EXPECT_EQ(MessageBoxW(nullptr, u"\x00e9t\x00e9", u"Setup", MB_OK | MB_ICONERROR), IDOK);
    // A box that offers a choice gets 0 instead of a button, and leaves no line in the record
    // checked below.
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
    // The current folder belongs to the whole process, so it is kept here and put back at the end
    // for the tests that follow.
    std::filesystem::path before = std::filesystem::current_path();
    EXPECT_FALSE(SetCurrentDirectoryW(u"C:\\Windows\\file"));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_DIRECTORY);
    EXPECT_FALSE(SetCurrentDirectoryW(u"C:\\Windows\\absent"));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    // The two refused changes must leave the folder as it was.
    EXPECT_EQ(std::filesystem::current_path(), before);
    ASSERT_TRUE(SetCurrentDirectoryW(u"C:\\Windows\\System32"));
    WCHAR current[MAX_PATH];
    DWORD length = GetCurrentDirectoryW(MAX_PATH, current);
    // The answer has the spelling on disk, system32, not the System32 that was asked for.
    EXPECT_EQ(std::u16string(current, length), u"C:\\Windows\\system32");
    std::filesystem::current_path(before);
}

// Whether a process of another user (nobody) can list Folder or read File in it.
bool AnotherUserCanEnter(const std::string& Folder, const std::string& File)
{
    // The change of user is made in a child because a process that gives up root this way cannot
    // take it back, and the tests go on as root.
    pid_t child = fork();
    if (child == 0) {
        // The group goes first: after setuid the process would no longer have the right to change
        // it.
        DIR* listing = setgid(65534) == 0 && setuid(65534) == 0 ? opendir(Folder.c_str()) : nullptr;
        // _exit leaves without running the exit handlers or flushing the buffers copied from the
        // test program. Either way in, listing or reading, gives 0.
        _exit(listing != nullptr || open(File.c_str(), O_RDONLY) >= 0 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // The exit status has a meaning only if the child ended normally, so that is tested first.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(ShellTest, AnAdministratorsOnlyWorkingFolderIsClosedToOthersAndDeletesWhole)
{
    if (geteuid() != 0) {
        GTEST_SKIP() << "another user's view needs root";
    }
    SECURITY_DESCRIPTOR descriptor;
    ASSERT_TRUE(InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION));
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    // Two of the eight numbers are in use, the built-in domain and its administrators group; the
    // remaining zeros only fill the parameter list.
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0,
        0, &administrators));
    EXPLICIT_ACCESS_W entry = {};
    entry.grfAccessPermissions = FILE_ALL_ACCESS;
    entry.grfAccessMode = SET_ACCESS;
    entry.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    entry.Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entry.Trustee.TrusteeType = TRUSTEE_IS_GROUP;
    // With TRUSTEE_IS_SID this field carries the SID's pointer instead of a name, hence the cast.
    entry.Trustee.ptstrName = (LPWSTR)administrators;
    PACL dacl = nullptr;
    ASSERT_EQ(SetEntriesInAclW(1, &entry, nullptr, &dacl), (DWORD)ERROR_SUCCESS);
    ASSERT_TRUE(SetSecurityDescriptorDacl(&descriptor, TRUE, dacl, FALSE));
    SECURITY_ATTRIBUTES attributes = {sizeof(attributes), &descriptor, FALSE};
    // The descriptor only points at the access list, so the SID and the list are released after
    // the folder has been created from them.
    ASSERT_TRUE(CreateDirectoryW(u"C:\\Windows\\work", &attributes));
    FreeSid(administrators);
    LocalFree(dacl);

    std::ofstream(Root + "/package.msi") << "package";
    ASSERT_TRUE(CopyFileW(u"C:\\Windows\\package.msi", u"C:\\Windows\\work\\package.msi", FALSE));
    std::filesystem::create_directories(Root + "/work/sub");
    // The file itself is now readable by everyone, so only the folder's own permissions can keep
    // another user out.
    chmod((Root + "/work/package.msi").c_str(), 0644);
    // The other user must be able to pass through the machine folder, or the check below would
    // succeed because of it and say nothing about work.
    std::filesystem::permissions(Root, std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    EXPECT_FALSE(AnotherUserCanEnter(Root + "/work", Root + "/work/package.msi"));
    // Passing through is enough to open a file by its known name, though the folder still cannot
    // be listed.
    std::filesystem::permissions(Root + "/work", std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    EXPECT_TRUE(AnotherUserCanEnter(Root + "/work", Root + "/work/package.msi")); // the check sees a way in

    EXPECT_EQ(DeleteTree(u"C:\\Windows\\work"), 0);
    EXPECT_FALSE(std::filesystem::exists(Root + "/work"));
    // The file the copy was made from lies outside the deleted tree and must survive.
    EXPECT_TRUE(std::filesystem::exists(Root + "/package.msi"));
}

} // namespace
