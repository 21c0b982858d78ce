// Packages made with msibuild read back through the installer's database calls; product states
// from the machine's registry.
#include <msiquery.h>
#include <windows.h>

#include <hyl/windows_path.h>

#include "machine_folder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Left open after the last quote: FetchRow appends the row's name and the closing quote. Name is
// field 1 and Data, the stream, field 2.
const char16_t BinaryQuery[] = u"SELECT `Binary`.`Name`, `Binary`.`Data` FROM `Binary` WHERE `Binary`.`Name`='";

// Each test gets a freshly built package with two Binary rows, one with a large stream and one
// with an empty one. Handles kept in Database and View are closed by TearDown; records are closed
// by the tests themselves.
class MsiTest : public MachineFolderTest {
protected:
    void SetUp() override
    {
        MachineFolderTest::SetUp();
        // More than three of the 65536-byte blocks that LoadStream reads, so loading has to join
        // several reads.
        Payload.resize(200000);
        for (size_t i = 0; i < Payload.size(); ++i) {
            // i * 7 alone repeats every 256 bytes, which would hide blocks of 65536 bytes that
            // were swapped or repeated. The i / 251 term shifts the pattern: 65536 bytes further
            // on it has grown by 261 or 262, so the byte differs.
            Payload[i] = (char)(i * 7 + i / 251);
        }
        std::string folder = Root + "/package";
        std::filesystem::create_directories(folder + "/Binary");
        // The three heading rows give the column names, the column types, and the table with its
        // key. In the data rows the v0 column names a file in the folder called after the table.
        std::ofstream(folder + "/Binary.idt") << "Name\tData\ns72\tv0\nBinary\tName\n"
                                                 "vcredist_x64\tvcredist_x64.ibd\nempty\tempty.ibd\n";
        // The temporary stream is closed at the end of the statement, so the bytes are on disk
        // before msibuild runs.
        std::ofstream(folder + "/Binary/vcredist_x64.ibd", std::ios::binary).write(Payload.data(), Payload.size());
        std::ofstream(folder + "/Binary/empty.ibd");
        // The import runs inside the folder because the names given to msibuild are relative. A
        // failure here skips the test's body.
        ASSERT_EQ(std::system(("cd " + folder + " && msibuild package.msi -i Binary.idt").c_str()), 0);
        Package = hyl::WindowsPathOf(folder + "/package.msi");
    }

    // Runs the Binary query for Row up to a fetched record; returns the failing call's result.
    UINT FetchRow(const std::u16string& Row, MSIHANDLE* Record)
    {
        // Database and View are the fixture's members, so TearDown closes whatever was opened even
        // when a later step fails.
        UINT result = MsiOpenDatabaseW(Package.c_str(), MSIDBOPEN_READONLY, &Database);
        if (result == ERROR_SUCCESS) {
            result = MsiDatabaseOpenViewW(Database, (BinaryQuery + Row + u"'").c_str(), &View);
        }
        if (result == ERROR_SUCCESS) {
            result = MsiViewExecute(View, 0);
        }
        return result == ERROR_SUCCESS ? MsiViewFetch(View, Record) : result;
    }

    // Handles still 0 close with ERROR_SUCCESS, so tests that open nothing pass. A test that
    // closes one of these itself must set it back to 0.
    void TearDown() override
    {
        EXPECT_EQ(MsiCloseHandle(View), (UINT)ERROR_SUCCESS);
        EXPECT_EQ(MsiCloseHandle(Database), (UINT)ERROR_SUCCESS);
        MachineFolderTest::TearDown();
    }

    std::vector<char> Payload;
    std::u16string Package;
    MSIHANDLE Database = 0;
    MSIHANDLE View = 0;
};

TEST_F(MsiTest, StreamReadsBackBySizeQueryThenRead)
{
    MSIHANDLE record = 0;
    ASSERT_EQ(FetchRow(u"vcredist_x64", &record), (UINT)ERROR_SUCCESS);
    DWORD size = 0;
    ASSERT_EQ(MsiRecordReadStream(record, 2, nullptr, &size), (UINT)ERROR_SUCCESS);
    ASSERT_EQ(size, Payload.size());
    // Ten bytes more than the stream holds, to show that the read reports the 200000 bytes copied
    // and not the size of the buffer.
    std::vector<char> data(size + 10);
    DWORD read = size + 10;
    ASSERT_EQ(MsiRecordReadStream(record, 2, data.data(), &read), (UINT)ERROR_SUCCESS);
    EXPECT_EQ(read, size);
    data.resize(read);
    EXPECT_EQ(data, Payload);
    // The stream is used up; the name field holds no stream; field 3 does not exist.
    ASSERT_EQ(MsiRecordReadStream(record, 2, nullptr, &size), (UINT)ERROR_SUCCESS);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(MsiRecordReadStream(record, 1, nullptr, &size), (UINT)ERROR_INVALID_DATATYPE);
    EXPECT_EQ(MsiRecordReadStream(record, 3, nullptr, &size), (UINT)ERROR_INVALID_PARAMETER);
    // The missing size pointer is refused before the handle is looked at.
    EXPECT_EQ(MsiRecordReadStream(record, 2, nullptr, nullptr), (UINT)ERROR_INVALID_PARAMETER);
    EXPECT_EQ(MsiCloseHandle(record), (UINT)ERROR_SUCCESS);
    // The first close removed the handle from the table, so the second finds nothing.
    EXPECT_EQ(MsiCloseHandle(record), (UINT)ERROR_INVALID_HANDLE);
}

TEST_F(MsiTest, ReadsInPiecesContinueWhereTheLastEnded)
{
    MSIHANDLE record = 0;
    ASSERT_EQ(FetchRow(u"vcredist_x64", &record), (UINT)ERROR_SUCCESS);
    std::vector<char> data;
    // 7777 does not divide 200000, so the last piece is a short one of 5575 bytes, and only the
    // read after it returns 0.
    char piece[7777];
    for (;;) {
        DWORD read = sizeof(piece);
        ASSERT_EQ(MsiRecordReadStream(record, 2, piece, &read), (UINT)ERROR_SUCCESS);
        if (read == 0) {
            break;
        }
        data.insert(data.end(), piece, piece + read);
    }
    EXPECT_EQ(data, Payload);
    MsiCloseHandle(record);
}

TEST_F(MsiTest, EmptyStreamHasSizeZero)
{
    MSIHANDLE record = 0;
    ASSERT_EQ(FetchRow(u"empty", &record), (UINT)ERROR_SUCCESS);
    // Starts at 1 so that the 0 expected below must have been written by the call.
    DWORD size = 1;
    ASSERT_EQ(MsiRecordReadStream(record, 2, nullptr, &size), (UINT)ERROR_SUCCESS);
    EXPECT_EQ(size, 0u);
    char byte;
    size = 1;
    ASSERT_EQ(MsiRecordReadStream(record, 2, &byte, &size), (UINT)ERROR_SUCCESS);
    EXPECT_EQ(size, 0u);
    MsiCloseHandle(record);
}

TEST_F(MsiTest, MissingRowFailsAtTheFetch)
{
    MSIHANDLE record = 0;
    // No row matches, yet opening, preparing and executing succeed; only the fetch returns
    // ERROR_NO_MORE_ITEMS, and it leaves the record handle untouched.
    EXPECT_EQ(FetchRow(u"vcredist_x86", &record), (UINT)ERROR_NO_MORE_ITEMS);
    EXPECT_EQ(record, 0u);
}

TEST_F(MsiTest, OneRowThenNoMore)
{
    MSIHANDLE record = 0;
    ASSERT_EQ(FetchRow(u"empty", &record), (UINT)ERROR_SUCCESS);
    MSIHANDLE second = 0;
    EXPECT_EQ(MsiViewFetch(View, &second), (UINT)ERROR_NO_MORE_ITEMS);
    MsiCloseHandle(record);
}

TEST_F(MsiTest, RefusesWhatIsNotADatabaseOrAQuery)
{
    std::ofstream(Root + "/package/not.msi") << "this is not a package";
    std::filesystem::copy_file(Root + "/package/package.msi", Root + "/package/cut.msi");
    // Keeps the true beginning of a package, so a check of the leading bytes alone would not be
    // enough to refuse it.
    std::filesystem::resize_file(Root + "/package/cut.msi", 1536);
    // In turn: plain text, a truncated package, a path that does not exist, and a directory.
    for (const char* name : {"/package/not.msi", "/package/cut.msi", "/package/absent.msi", "/package/Binary"}) {
        MSIHANDLE database = 0;
        EXPECT_EQ(MsiOpenDatabaseW(hyl::WindowsPathOf(Root + name).c_str(), MSIDBOPEN_READONLY, &database),
            (UINT)ERROR_OPEN_FAILED) << name;
        EXPECT_EQ(database, 0u);
    }
    ASSERT_EQ(MsiOpenDatabaseW(Package.c_str(), MSIDBOPEN_READONLY, &Database), (UINT)ERROR_SUCCESS);
    MSIHANDLE view = 0;
    EXPECT_EQ(MsiDatabaseOpenViewW(Database, u"SELECT FROM WHERE", &view), (UINT)ERROR_BAD_QUERY_SYNTAX);
    // A well-formed query on an unknown table already fails when the view is opened, with the same
    // code as bad syntax.
    EXPECT_EQ(MsiDatabaseOpenViewW(Database, u"SELECT * FROM `Missing`", &view), (UINT)ERROR_BAD_QUERY_SYNTAX);
    // Handles are of the kind each call expects.
    EXPECT_EQ(MsiDatabaseOpenViewW(Database + 1000, u"SELECT * FROM `Binary`", &view), (UINT)ERROR_INVALID_HANDLE);
    EXPECT_EQ(MsiViewExecute(Database, 0), (UINT)ERROR_INVALID_HANDLE);
    ASSERT_EQ(MsiDatabaseOpenViewW(Database, u"SELECT * FROM `Binary`", &View), (UINT)ERROR_SUCCESS);
    MSIHANDLE record = 0;
    EXPECT_EQ(MsiViewFetch(View, &record), (UINT)ERROR_FUNCTION_FAILED); // not executed yet
    DWORD size = 0;
    EXPECT_EQ(MsiRecordReadStream(View, 2, nullptr, &size), (UINT)ERROR_INVALID_HANDLE);
}

// The stream is first read after both handles are closed, so the record's own hold on the database
// has to be enough to load it.
TEST_F(MsiTest, RecordOutlivesItsViewAndDatabase)
{
    MSIHANDLE record = 0;
    ASSERT_EQ(FetchRow(u"vcredist_x64", &record), (UINT)ERROR_SUCCESS);
    ASSERT_EQ(MsiCloseHandle(View), (UINT)ERROR_SUCCESS);
    ASSERT_EQ(MsiCloseHandle(Database), (UINT)ERROR_SUCCESS);
    // Otherwise TearDown would close the same handles again and get ERROR_INVALID_HANDLE.
    View = Database = 0;
    DWORD size = 0;
    ASSERT_EQ(MsiRecordReadStream(record, 2, nullptr, &size), (UINT)ERROR_SUCCESS);
    EXPECT_EQ(size, Payload.size());
    MsiCloseHandle(record);
}

// Writes State's four bytes under whatever Type is given, so a test can store a value of the right
// size but the wrong type. A second call for the same code reopens the key and overwrites the
// value. A failed ASSERT leaves this helper only, not the calling test.
void SetProductState(const char16_t* Code, DWORD Type, DWORD State)
{
    HKEY key;
    std::u16string path = std::u16string(u"SOFTWARE\\Classes\\Installer\\Products\\") + Code;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExW(key, u"InstallState", 0, Type, (const BYTE*)&State, sizeof(State)), ERROR_SUCCESS);
    RegCloseKey(key);
}

using ProductStateTest = MachineFolderTest;

TEST_F(ProductStateTest, StatesSetAndRead)
{
    const char16_t* local = u"{7B50D081-E670-3B43-A460-0E2CDB5CE984}";
    const char16_t* absent = u"{DFFEB619-5455-3697-B145-243D936DB95B}";
    EXPECT_EQ(MsiQueryProductStateW(local), INSTALLSTATE_UNKNOWN);
    SetProductState(local, REG_DWORD, INSTALLSTATE_LOCAL);
    SetProductState(absent, REG_DWORD, INSTALLSTATE_ABSENT);
    EXPECT_EQ(MsiQueryProductStateW(local), INSTALLSTATE_LOCAL);
    // Registry key names ignore case, so the lower-case code finds the key written in upper case.
    EXPECT_EQ(MsiQueryProductStateW(u"{7b50d081-e670-3b43-a460-0e2cdb5ce984}"), INSTALLSTATE_LOCAL);
    EXPECT_EQ(MsiQueryProductStateW(absent), INSTALLSTATE_ABSENT);
    // A record of the wrong type names no state.
    SetProductState(absent, REG_BINARY, INSTALLSTATE_LOCAL);
    EXPECT_EQ(MsiQueryProductStateW(absent), INSTALLSTATE_UNKNOWN);
    // In turn: empty, without braces, one digit short, one character too long, '+' in place of a
    // hyphen, and 'G' as a digit. Each is refused by its form before the registry is opened.
    for (const char16_t* code : {u"", u"7B50D081-E670-3B43-A460-0E2CDB5CE984", u"{7B50D081-E670-3B43-A460-0E2CDB5CE98}",
             u"{7B50D081-E670-3B43-A460-0E2CDB5CE984}x", u"{7B50D081+E670-3B43-A460-0E2CDB5CE984}",
             u"{7B50D081-E670-3B43-A460-0E2CDB5CE98G}"}) {
        EXPECT_EQ(MsiQueryProductStateW(code), INSTALLSTATE_INVALIDARG);
    }
    EXPECT_EQ(MsiQueryProductStateW(nullptr), INSTALLSTATE_INVALIDARG);
}

} // namespace
