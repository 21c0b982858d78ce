/*
 * Drives the Win32 file and folder calls against a host folder that stands for C:\Windows, and
 * checks both sides: the return value and last error a Windows program sees, and the files that
 * are then on the host. The fixture supplies the folder with a small known tree before each test.
 * Files are often prepared or inspected with the standard library, so that a fault in the emulated
 * calls cannot hide itself. The current directory belongs to the whole process, so the test that
 * changes it puts it back.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "machine_folder.h"

namespace {

namespace fs = std::filesystem;

class FileTest : public MachineFolderTest {
protected:
    void SetUp() override
    {
        MachineFolderTest::SetUp();
        // The folders are made in lower case while the tests ask for System32\Drivers in several
        // spellings, so a path is found only if its parts match without regard to case.
        fs::create_directories(Root + "/system32/drivers");
        std::ofstream(Root + "/exists.txt") << "kept";
    }

    // Reads the host file directly in binary, past the calls under test. A missing file also gives
    // an empty string, so comparing with "" does not prove that the file exists.
    std::string Content(const std::string& Relative) const
    {
        std::ifstream file(Root + "/" + Relative, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    }
};

TEST_F(FileTest, AWrittenFileReadsBackAtItsMappedPath)
{
    HANDLE file = CreateFileA("C:\\Windows\\System32\\Drivers\\new.bin", GENERIC_WRITE, 0, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    DWORD written = 0;
    EXPECT_TRUE(WriteFile(file, "hello ", 6, &written, nullptr));
    EXPECT_TRUE(WriteFile(file, "world", 5, &written, nullptr));
    // The count is that of the last call and not a running total: 5 here, though 6 + 5 = 11 bytes
    // are in the file.
    EXPECT_EQ(written, 5u);
    char buffer[32];
    DWORD read = 7;
    // The handle was opened for writing alone. It is valid, so the refusal is about access and not
    // about the handle.
    EXPECT_FALSE(ReadFile(file, buffer, sizeof(buffer), &read, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_TRUE(CloseHandle(file));
    EXPECT_EQ(Content("system32/drivers/new.bin"), "hello world");

    // The spelling differs from the one used at creation in the folders and in the name, yet it
    // must open the same file.
    file = CreateFileW(u"c:\\windows\\SYSTEM32\\drivers\\NEW.BIN", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
        nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << GetLastError();
    // Starts away from zero, so the check below shows that the call stored the upper half of the
    // size.
    DWORD high = 9;
    EXPECT_EQ(GetFileSize(file, &high), 11u);
    EXPECT_EQ(high, 0u);
    LARGE_INTEGER size;
    EXPECT_TRUE(GetFileSizeEx(file, &size));
    EXPECT_EQ(size.QuadPart, 11);
    // Each read goes on where the last one stopped: 4 of the 11 bytes, then the remaining 7
    // although 32 were asked for, then none. The end of the file is a success with a count of
    // zero, not an error.
    EXPECT_TRUE(ReadFile(file, buffer, 4, &read, nullptr));
    EXPECT_EQ(std::string(buffer, read), "hell");
    EXPECT_TRUE(ReadFile(file, buffer, sizeof(buffer), &read, nullptr));
    EXPECT_EQ(std::string(buffer, read), "o world");
    EXPECT_TRUE(ReadFile(file, buffer, sizeof(buffer), &read, nullptr));
    EXPECT_EQ(read, 0u); // the end of the file
    EXPECT_FALSE(WriteFile(file, "x", 1, &written, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_TRUE(CloseHandle(file));

    EXPECT_FALSE(ReadFile(file, buffer, 1, &read, nullptr));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_EQ(GetFileSize(file, nullptr), INVALID_FILE_SIZE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(ReadFile(event, buffer, 1, &read, nullptr)); // a handle of another kind
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    CloseHandle(event);
}

TEST_F(FileTest, DispositionsAndMissingFilesAndFoldersGiveWindowsErrors)
{
    // A missing last part gives ERROR_FILE_NOT_FOUND. A missing folder, a file used as a folder, a
    // step up with ".." and an unmapped drive give ERROR_PATH_NOT_FOUND. Truncating needs write
    // access, so asking for it with GENERIC_READ is an invalid parameter even though the file
    // exists.
    const struct {
        const char* Path;
        DWORD Access;
        DWORD Disposition;
        DWORD Error;
    } refused[] = {
        {"C:\\Windows\\exists.txt", GENERIC_WRITE, CREATE_NEW, ERROR_FILE_EXISTS},
        {"C:\\Windows\\missing.txt", GENERIC_READ, OPEN_EXISTING, ERROR_FILE_NOT_FOUND},
        {"C:\\Windows\\missing.txt", GENERIC_WRITE, TRUNCATE_EXISTING, ERROR_FILE_NOT_FOUND},
        {"C:\\Windows\\nofolder\\missing.txt", GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {"C:\\Windows\\nofolder\\new.txt", GENERIC_WRITE, CREATE_ALWAYS, ERROR_PATH_NOT_FOUND},
        {"C:\\Windows\\exists.txt\\below.txt", GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {"C:\\Windows\\System32", GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED},
        {"C:\\Windows\\..\\Windows2\\exists.txt", GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {"D:\\exists.txt", GENERIC_READ, OPEN_EXISTING, ERROR_PATH_NOT_FOUND},
        {"C:\\Windows\\exists.txt", GENERIC_READ, TRUNCATE_EXISTING, ERROR_INVALID_PARAMETER},
        {"C:\\Windows\\exists.txt", GENERIC_READ, 9, ERROR_INVALID_PARAMETER},
        {"C:\\Windows\\a*b", GENERIC_READ, OPEN_EXISTING, ERROR_INVALID_NAME},
    };
    for (const auto& c : refused) {
        // Cleared for each row, so an error left by the row before cannot pass for this one's.
        SetLastError(0);
        EXPECT_EQ(CreateFileA(c.Path, c.Access, 0, nullptr, c.Disposition, 0, nullptr), INVALID_HANDLE_VALUE) << c.Path;
        EXPECT_EQ(GetLastError(), c.Error) << c.Path;
    }
    // A refused call must leave no trace: CREATE_NEW has not emptied the existing file, and
    // CREATE_ALWAYS has not made the missing folder.
    EXPECT_EQ(Content("exists.txt"), "kept");
    EXPECT_FALSE(fs::exists(Root + "/nofolder"));

    // These opens succeed and still report through the last error: ERROR_ALREADY_EXISTS when the
    // file was there, ERROR_SUCCESS when it was made. OPEN_ALWAYS keeps the content, CREATE_ALWAYS
    // empties it.
    const struct {
        const char* Path;
        DWORD Disposition;
        DWORD LastError;
        const char* After;
    } opened[] = {
        {"C:\\Windows\\exists.txt", OPEN_ALWAYS, ERROR_ALREADY_EXISTS, "kept"},
        {"C:\\Windows\\fresh.txt", OPEN_ALWAYS, ERROR_SUCCESS, ""},
        {"C:\\Windows\\exists.txt", CREATE_ALWAYS, ERROR_ALREADY_EXISTS, ""},
        {"C:\\Windows\\fresh2.txt", CREATE_ALWAYS, ERROR_SUCCESS, ""},
    };
    for (const auto& c : opened) {
        // Written again for each row, because the CREATE_ALWAYS row empties it. The last pass
        // leaves "kept" in place for the TRUNCATE_EXISTING check after the loop.
        std::ofstream(Root + "/exists.txt") << "kept";
        // A value that no row expects, so ERROR_SUCCESS is seen only if the call itself stores it.
        SetLastError(12345);
        HANDLE file = CreateFileA(c.Path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, c.Disposition, 0, nullptr);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << c.Path;
        EXPECT_EQ(GetLastError(), c.LastError) << c.Path;
        EXPECT_EQ(GetFileSize(file, nullptr), std::string(c.After).size()) << c.Path;
        CloseHandle(file);
    }
    HANDLE file = CreateFileA("C:\\Windows\\exists.txt", GENERIC_WRITE, 0, nullptr, TRUNCATE_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    EXPECT_EQ(Content("exists.txt"), "");
}

TEST_F(FileTest, CopiesAndDeletionsFollowThePathRule)
{
    std::ofstream(Root + "/source.sys") << "first";
    EXPECT_TRUE(CopyFileA("C:\\Windows\\source.sys", "C:\\Windows\\System32\\Drivers\\copy.sys", TRUE));
    EXPECT_EQ(Content("system32/drivers/copy.sys"), "first");
    // The source now differs from the copy, so the content of the target tells whether a later
    // copy replaced it.
    std::ofstream(Root + "/source.sys") << "second";
    EXPECT_FALSE(CopyFileA("C:\\Windows\\source.sys", "C:\\Windows\\System32\\Drivers\\COPY.SYS", TRUE));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_EXISTS);
    EXPECT_EQ(Content("system32/drivers/copy.sys"), "first");
    EXPECT_TRUE(CopyFileA("C:\\Windows\\source.sys", "C:\\Windows\\System32\\Drivers\\COPY.SYS", FALSE));
    EXPECT_EQ(Content("system32/drivers/copy.sys"), "second");

    const struct {
        const char* From;
        const char* To;
        DWORD Error;
    } refused[] = {
        {"C:\\Windows\\missing.sys", "C:\\Windows\\x.sys", ERROR_FILE_NOT_FOUND},
        {"C:\\Windows\\nofolder\\x.sys", "C:\\Windows\\x.sys", ERROR_PATH_NOT_FOUND},
        {"C:\\Windows\\source.sys", "C:\\Windows\\nofolder\\x.sys", ERROR_PATH_NOT_FOUND},
        {"C:\\Windows\\System32", "C:\\Windows\\x.sys", ERROR_ACCESS_DENIED},
        {"C:\\Windows\\source.sys", "C:\\Windows\\System32", ERROR_ACCESS_DENIED},
        {"C:\\Windows\\source.sys", "E:\\x.sys", ERROR_PATH_NOT_FOUND},
    };
    // Overwriting is allowed here, so a refusal comes from the paths and not from a target that
    // exists.
    for (const auto& c : refused) {
        EXPECT_FALSE(CopyFileA(c.From, c.To, FALSE)) << c.From << " " << c.To;
        EXPECT_EQ(GetLastError(), c.Error) << c.From << " " << c.To;
    }
    std::vector<std::string> left;
    // Lists the whole tree to show that no refused copy left a partial or empty file. The copy to
    // COPY.SYS also reused copy.sys rather than adding a second file. The iterator promises no
    // order, hence the sort.
    for (const auto& entry : fs::recursive_directory_iterator(Root)) {
        left.push_back(entry.path().filename().string());
    }
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"copy.sys", "drivers", "exists.txt", "source.sys", "system32"}));

    EXPECT_TRUE(DeleteFileA("c:\\windows\\system32\\drivers\\Copy.sys"));
    EXPECT_FALSE(fs::exists(Root + "/system32/drivers/copy.sys"));
    EXPECT_FALSE(DeleteFileA("C:\\Windows\\System32\\Drivers\\copy.sys"));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(DeleteFileA("C:\\Windows\\nofolder\\copy.sys"));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
    EXPECT_FALSE(DeleteFileA("C:\\Windows\\System32\\Drivers"));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ACCESS_DENIED);
    EXPECT_FALSE(DeleteFileA("C:\\Windows\\..\\source.sys"));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_PATH_NOT_FOUND);
    EXPECT_TRUE(fs::exists(Root + "/source.sys"));
}

TEST_F(FileTest, FoldersAreNamedAsWindowsNamesThem)
{
    char text[64];
    EXPECT_EQ(GetWindowsDirectoryA(text, sizeof(text)), 10u);
    EXPECT_STREQ(text, "C:\\Windows");
    EXPECT_EQ(GetSystemDirectoryA(text, sizeof(text)), 19u);
    EXPECT_STREQ(text, "C:\\Windows\\System32");
    WCHAR wide[64];
    EXPECT_EQ(GetSystemDirectoryW(wide, 64), 19u);
    EXPECT_EQ(std::u16string(wide), u"C:\\Windows\\System32");
    std::strcpy(text, "unchanged");
    // The text has 19 characters. A fitting call returns 19, without the terminator; a buffer of
    // 19 is one short, so the call returns 20, with the terminator, and leaves the buffer as it
    // was.
    EXPECT_EQ(GetSystemDirectoryA(text, 19), 20u); // no room for the terminator: the size needed
    EXPECT_STREQ(text, "unchanged");
    EXPECT_EQ(GetTempPathW(16, wide), 17u);
    EXPECT_EQ(GetTempPathW(64, wide), 16u);
    EXPECT_EQ(std::u16string(wide), u"C:\\Windows\\Temp\\");
    EXPECT_TRUE(CreateDirectoryW(wide, nullptr)); // the temporary folder is made inside the machine folder
    EXPECT_TRUE(fs::is_directory(Root + "/Temp"));
    std::u16string target = std::u16string(wide) + u"vcredist.exe";
    HANDLE file = CreateFileW(target.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    CloseHandle(file);
    EXPECT_TRUE(fs::exists(Root + "/Temp/vcredist.exe"));

    // Kept so that the end of the test can return to it; otherwise later tests would run from a
    // folder that belonged to this one.
    std::string previous = fs::current_path().string();
    ASSERT_EQ(chdir((Root + "/system32").c_str()), 0);
    EXPECT_EQ(GetCurrentDirectoryA(sizeof(text), text), 19u);
    // The last part is spelled as on the host, in lower case, unlike the fixed "System32" that
    // GetSystemDirectoryA gives.
    EXPECT_STREQ(text, "C:\\Windows\\system32");
    EXPECT_EQ(GetCurrentDirectoryW(5, wide), 20u);
    EXPECT_EQ(GetCurrentDirectoryW(64, wide), 19u);
    EXPECT_EQ(std::u16string(wide), u"C:\\Windows\\system32");
    // Relative names start from the current directory, as Keyprobe's driver copy does.
    std::ofstream(Root + "/system32/here.sys") << "here";
    EXPECT_TRUE(CopyFileA("here.sys", "drivers\\here.sys", FALSE));
    EXPECT_EQ(Content("system32/drivers/here.sys"), "here");
    ASSERT_EQ(chdir(previous.c_str()), 0);
}

} // namespace
