// The user-mode registry API against the Windows behaviour programs rely on.
#include <windows.h>

#include <hyl/registry.h>

#include "machine_folder.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

// Handed to posix_spawn, so the writer children get the same HYL_ROOT as the test.
extern char** environ;

namespace {

// Gives each test a new hive with SOFTWARE\HylTest open in Key with full access. Tests leave Key
// open, because TearDown expects its close to succeed.
class Registry : public MachineFolderTest {
protected:
    void SetUp() override
    {
        // The folder must be there first, as the create below opens the hive in it. Neither
        // SOFTWARE nor HylTest is a fixed key, so both levels are made here.
        MachineFolderTest::SetUp();
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\HylTest", 0, nullptr, REG_OPTION_NON_VOLATILE,
                      KEY_ALL_ACCESS, nullptr, &Key, nullptr),
            ERROR_SUCCESS);
    }
    void TearDown() override
    {
        EXPECT_EQ(RegCloseKey(Key), ERROR_SUCCESS);
        MachineFolderTest::TearDown();
    }

    // Returns the status instead of checking it, because several tests expect a refusal.
    LSTATUS SetDword(HKEY key, LPCWSTR name, DWORD value)
    {
        return RegSetValueExW(key, name, 0, REG_DWORD, (const BYTE*)&value, sizeof(value));
    }
    // For opens that must succeed; a failure is reported here and the handle comes back to the
    // caller as the call left it.
    HKEY Open(LPCWSTR path, REGSAM access)
    {
        HKEY key = nullptr;
        EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, access, &key), ERROR_SUCCESS);
        return key;
    }

    HKEY Key = nullptr;
};

std::vector<BYTE> Bytes(const void* data, size_t size)
{
    return std::vector<BYTE>((const BYTE*)data, (const BYTE*)data + size);
}

TEST_F(Registry, TypedValuesComeBackAsWrittenInOrder)
{
    const char16_t sz[] = u"C:\\Program Files";
    // Nine units, 18 bytes: two strings with their nulls and the closing null that the literal
    // adds.
    const char16_t multi[] = u"one\0two\0";
    DWORD dword = 0x12345678;
    ULONGLONG qword = 0x1122334455667788ULL;
    // The zeros inside would cut the data short if it were handled as text.
    const BYTE binary[] = {0, 1, 2, 0xFF, 0, 9, 8, 7};
    // The table ends with the edge cases: a value without data, and the empty name, whose 16 bytes
    // are the seven letters of "default" and a null.
    struct CASE {
        const char16_t* Name;
        DWORD Type;
        std::vector<BYTE> Data;
    } cases[] = {
        {u"Sz", REG_SZ, Bytes(sz, sizeof(sz))},
        {u"Expand", REG_EXPAND_SZ, Bytes(sz, sizeof(sz))},
        {u"Dword", REG_DWORD, Bytes(&dword, sizeof(dword))},
        {u"Qword", REG_QWORD, Bytes(&qword, sizeof(qword))},
        {u"Binary", REG_BINARY, Bytes(binary, sizeof(binary))},
        {u"Multi", REG_MULTI_SZ, Bytes(multi, sizeof(multi))},
        {u"None", REG_NONE, {}},
        {u"", REG_SZ, Bytes(u"default", 16)},
    };
    // Everything is set before anything is read, so that the enumeration below shows the order of
    // setting.
    for (const CASE& c : cases) {
        ASSERT_EQ(RegSetValueExW(Key, c.Name, 0, c.Type, c.Data.data(), (DWORD)c.Data.size()), ERROR_SUCCESS);
    }
    // One index serves both reads: entry i of the enumeration must be the value set by cases[i].
    for (DWORD i = 0; i < std::size(cases); ++i) {
        const CASE& c = cases[i];
        BYTE data[64] = {};
        DWORD type = 0, size = sizeof(data);
        ASSERT_EQ(RegQueryValueExW(Key, c.Name, nullptr, &type, data, &size), ERROR_SUCCESS);
        EXPECT_EQ(type, c.Type);
        EXPECT_EQ(Bytes(data, size), c.Data);

        WCHAR name[32];
        DWORD chars = 32;
        // The query replaced the buffer's capacity with the value's length, so it is set again
        // before the next call.
        size = sizeof(data);
        ASSERT_EQ(RegEnumValueW(Key, i, name, &chars, nullptr, &type, data, &size), ERROR_SUCCESS);
        EXPECT_EQ(std::u16string(name, chars), c.Name);
        EXPECT_EQ(Bytes(data, size), c.Data);
    }
    WCHAR name[32];
    DWORD chars = 32;
    // One past the last entry must end the enumeration.
    EXPECT_EQ(RegEnumValueW(Key, std::size(cases), name, &chars, nullptr, nullptr, nullptr, nullptr),
        ERROR_NO_MORE_ITEMS);
}

TEST_F(Registry, QueryAnswersTypeSizeAndMoreData)
{
    // Three letters and a null make 4 units, the 8 bytes expected below.
    const char16_t text[] = u"abc";
    ASSERT_EQ(RegSetValueExW(Key, u"Text", 0, REG_SZ, (const BYTE*)text, sizeof(text)), ERROR_SUCCESS);
    // The Want flags say which pointers are passed; the others go as null. Type and Size are the
    // values expected afterwards, so an output that must stay untouched is listed with the value
    // it started from.
    struct CASE {
        const char16_t* Name;
        bool WantType, WantSize, WantData;
        DWORD BufferSize;
        LSTATUS Status;
        DWORD Type, Size;
    } cases[] = {
        {u"Text", true, false, false, 0, ERROR_SUCCESS, REG_SZ, 0},      // type only
        {u"Text", true, true, false, 0, ERROR_SUCCESS, REG_SZ, 8},       // size only
        {u"Text", true, true, true, 7, ERROR_MORE_DATA, REG_SZ, 8},      // short buffer
        {u"Text", true, true, true, 8, ERROR_SUCCESS, REG_SZ, 8},        // exact
        {u"Text", false, false, false, 0, ERROR_SUCCESS, 0, 0},          // existence
        {u"Missing", true, true, true, 8, ERROR_FILE_NOT_FOUND, 0, 8},   // untouched
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(testing::Message() << "buffer " << c.BufferSize << " data " << c.WantData);
        BYTE data[16] = {};
        DWORD type = 0, size = c.BufferSize;
        EXPECT_EQ(RegQueryValueExW(Key, c.Name, nullptr, c.WantType ? &type : nullptr, c.WantData ? data : nullptr,
                      c.WantSize ? &size : nullptr),
            c.Status);
        EXPECT_EQ(type, c.Type);
        // Without a size pointer, size just keeps its starting value and tells nothing.
        if (c.WantSize) {
            EXPECT_EQ(size, c.Size);
        }
    }
    DWORD size = 0;
    // A buffer whose capacity is not given must be refused; size merely lends its address as the
    // buffer.
    EXPECT_EQ(RegQueryValueExW(Key, u"Text", nullptr, nullptr, (LPBYTE)&size, nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(Registry, AnsiCallsConvertNamesAndStrings)
{
    // The 7 counts the six characters of the path and the terminator.
    ASSERT_EQ(RegSetValueExA(Key, "Location", 0, REG_SZ, (const BYTE*)"C:\\ulx", 7), ERROR_SUCCESS);
    WCHAR wide[16];
    DWORD size = sizeof(wide);
    ASSERT_EQ(RegQueryValueExW(Key, u"LOCATION", nullptr, nullptr, (LPBYTE)wide, &size), ERROR_SUCCESS);
    // Built with an explicit length, so the terminator is compared too.
    EXPECT_EQ(std::u16string(wide, size / 2), std::u16string(u"C:\\ulx", 7));

    HKEY key;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "software\\hyltest", 0, KEY_READ, &key), ERROR_SUCCESS);
    char narrow[16];
    DWORD type = 0;
    // Too short on purpose. The size reported must be the 7 bytes of the narrow text, not the 14
    // that the wide form takes.
    size = 3;
    EXPECT_EQ(RegQueryValueExA(key, "Location", nullptr, &type, (LPBYTE)narrow, &size), ERROR_MORE_DATA);
    EXPECT_EQ(size, 7u);
    size = sizeof(narrow);
    ASSERT_EQ(RegQueryValueExA(key, "Location", nullptr, &type, (LPBYTE)narrow, &size), ERROR_SUCCESS);
    EXPECT_EQ(type, (DWORD)REG_SZ);
    EXPECT_EQ(std::string(narrow, size), std::string("C:\\ulx", 7));
    RegCloseKey(key);
}

TEST_F(Registry, NamesAreCaseInsensitiveAndKeepTheirCase)
{
    HKEY sub;
    DWORD disposition = 0;
    // Makes two levels in one call; the disposition speaks of the last one, Inner.
    ASSERT_EQ(RegCreateKeyExW(Key, u"MixedCase\\Inner", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &sub, &disposition),
        ERROR_SUCCESS);
    EXPECT_EQ(disposition, (DWORD)REG_CREATED_NEW_KEY);
    EXPECT_EQ(SetDword(sub, u"ValueName", 1), ERROR_SUCCESS);
    // Differs from the name above only in case, so it must overwrite that value and not add a
    // second.
    EXPECT_EQ(SetDword(sub, u"VALUENAME", 2), ERROR_SUCCESS);
    RegCloseKey(sub);

    // Different case throughout and a trailing backslash, yet it must find the existing key.
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"software\\HYLTEST\\mixedcase\\INNER\\", 0, nullptr, 0, KEY_READ,
                  nullptr, &sub, &disposition),
        ERROR_SUCCESS);
    EXPECT_EQ(disposition, (DWORD)REG_OPENED_EXISTING_KEY);
    DWORD value = 0, size = sizeof(value);
    EXPECT_EQ(RegQueryValueExW(sub, u"valuename", nullptr, nullptr, (LPBYTE)&value, &size), ERROR_SUCCESS);
    EXPECT_EQ(value, 2u);
    WCHAR name[32];
    DWORD chars = 32;
    ASSERT_EQ(RegEnumValueW(sub, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    // The data is from the second write, the spelling from the first.
    EXPECT_EQ(std::u16string(name, chars), u"ValueName");
    chars = 32;
    // No entry at index 1 proves that both writes went to a single value.
    EXPECT_EQ(RegEnumValueW(sub, 1, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_NO_MORE_ITEMS);
    RegCloseKey(sub);

    chars = 32;
    ASSERT_EQ(RegEnumKeyExW(Key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(std::u16string(name, chars), u"MixedCase");
}

// The calls of a transaction land together when it succeeds and none lands when it fails; a call
// that fails inside it takes back only its own part.
TEST_F(Registry, ATransactionLandsWholeOrNotAtAll)
{
    // End is what the body returns, so the same calls run once in a transaction that fails and
    // once in one that succeeds.
    auto write = [&](NTSTATUS End) {
        return hyl::RegistryTransaction([&] {
            HKEY key = nullptr;
            EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\HylTest\\Whole\\Deep", 0, nullptr,
                          REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key, nullptr),
                ERROR_SUCCESS);
            EXPECT_EQ(SetDword(key, u"Value", 7), ERROR_SUCCESS);
            EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
            // Whole still has the sub-key Deep, so the delete is refused. Its savepoint rolls back
            // alone, and the key and value written before it must survive.
            EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\HylTest\\Whole"), ERROR_ACCESS_DENIED);
            return End;
        });
    };
    HKEY key = nullptr;
    EXPECT_EQ(write(STATUS_UNSUCCESSFUL), STATUS_UNSUCCESSFUL);
    // Whole was made inside the failed transaction, so the parent key must be gone as well and not
    // just the value.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\HylTest\\Whole", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(write(STATUS_SUCCESS), STATUS_SUCCESS);
    key = Open(u"SOFTWARE\\HylTest\\Whole\\Deep", KEY_READ);
    DWORD value = 0, size = sizeof(value);
    EXPECT_EQ(RegQueryValueExW(key, u"Value", nullptr, nullptr, (LPBYTE)&value, &size), ERROR_SUCCESS);
    EXPECT_EQ(value, 7u);
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
}

// A hive that cannot be opened is named in the trace of the failure.
TEST_F(Registry, AHiveThatCannotBeOpenedIsNamed)
{
    std::string const other = Root + "/other";
    std::filesystem::create_directories(other + "/registry.db"); // a folder in the file's place
    // The hive's path changes with HYL_ROOT, so the open below leaves the connection to the first
    // hive and tries the new path.
    setenv("HYL_ROOT", other.c_str(), 1);
    HKEY key = nullptr;
    // Transact prints its trace to stderr; the capture ends before the checks so that their own
    // output is not swallowed.
    testing::internal::CaptureStderr();
    LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &key);
    std::string const trace = testing::internal::GetCapturedStderr();
    // Set back at once, so the rest of the test and TearDown work with the fixture's folder again.
    setenv("HYL_ROOT", Root.c_str(), 1);
    EXPECT_EQ(status, ERROR_REGISTRY_IO_FAILED);
    EXPECT_NE(trace.find("hyl: registry " + other + "/registry.db: "), std::string::npos) << trace;
}

TEST_F(Registry, SubKeysEnumerateInNameOrder)
{
    // Made out of order and in mixed case: plain code unit order would give Alpha, GAMMA, beta,
    // while the folded order puts beta in the middle.
    for (const char16_t* name : {u"beta", u"Alpha", u"GAMMA"}) {
        HKEY sub;
        ASSERT_EQ(RegCreateKeyExW(Key, name, 0, nullptr, 0, KEY_READ, nullptr, &sub, nullptr), ERROR_SUCCESS);
        RegCloseKey(sub);
    }
    std::vector<std::u16string> names;
    WCHAR name[8];
    DWORD chars = 8;
    for (DWORD i = 0; RegEnumKeyExW(Key, i, name, &chars, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS; ++i) {
        names.emplace_back(name, chars);
        // The call replaced the capacity with the name's length, so the next round needs it set
        // again.
        chars = 8;
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Alpha", u"beta", u"GAMMA"}));
    chars = 5; // "Alpha" needs six with its terminator
    EXPECT_EQ(RegEnumKeyExW(Key, 0, name, &chars, nullptr, nullptr, nullptr, nullptr), ERROR_MORE_DATA);

    // values starts at 9 so that the 0 expected below must have been written by the call.
    DWORD subKeys = 0, maxSubKey = 0, values = 9;
    ASSERT_EQ(RegQueryInfoKeyW(Key, nullptr, nullptr, nullptr, &subKeys, &maxSubKey, nullptr, &values, nullptr,
                  nullptr, nullptr, nullptr),
        ERROR_SUCCESS);
    EXPECT_EQ(subKeys, 3u);
    // Alpha and GAMMA have five characters; the terminator is not counted.
    EXPECT_EQ(maxSubKey, 5u);
    EXPECT_EQ(values, 0u);
}

TEST_F(Registry, DeleteKeyRefusesKeysWithSubKeys)
{
    HKEY inner, outer;
    ASSERT_EQ(RegCreateKeyExW(Key, u"Outer\\Inner", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &inner, nullptr),
        ERROR_SUCCESS);
    ASSERT_EQ(SetDword(inner, u"v", 1), ERROR_SUCCESS);
    // Opened before the deletions, so the test later holds handles to keys that are gone.
    outer = Open(u"SOFTWARE\\HylTest\\Outer", KEY_READ);

    // Refused because Inner is still there; once it is deleted, Outer can go too.
    EXPECT_EQ(RegDeleteKeyW(Key, u"Outer"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyW(Key, u"Outer\\Missing"), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegDeleteKeyW(Key, u"outer\\inner"), ERROR_SUCCESS);
    // The handle outlives its key, so calls through it must report the deletion and not a missing
    // value.
    EXPECT_EQ(RegQueryValueExW(inner, u"v", nullptr, nullptr, nullptr, nullptr), ERROR_KEY_DELETED);
    EXPECT_EQ(SetDword(inner, u"v", 2), ERROR_KEY_DELETED);
    // An empty name means the key behind the handle itself; read rights on that handle are enough
    // here.
    EXPECT_EQ(RegDeleteKeyW(outer, u""), ERROR_SUCCESS);
    HKEY gone;
    EXPECT_EQ(RegOpenKeyExW(Key, u"Outer", 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
    // gone was not initialised, so the failed open must have set it to null.
    EXPECT_EQ(gone, nullptr);
    // The root of the machine hive is a fixed key, which DeleteKey refuses.
    EXPECT_EQ(RegDeleteKeyW(HKEY_LOCAL_MACHINE, u""), ERROR_ACCESS_DENIED);
    RegCloseKey(inner);
    RegCloseKey(outer);
}

TEST_F(Registry, HandleRightsGateValueAccess)
{
    ASSERT_EQ(SetDword(Key, u"Setting", 7), ERROR_SUCCESS);
    HKEY reader = Open(u"SOFTWARE\\HylTest", KEY_READ);
    // The rights fixed when the handle was opened decide, although this process may write the hive
    // and Key could make the same change.
    EXPECT_EQ(SetDword(reader, u"Setting", 8), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueW(reader, u"Setting"), ERROR_ACCESS_DENIED);
    DWORD value = 0, size = sizeof(value);
    EXPECT_EQ(RegQueryValueExW(reader, u"Setting", nullptr, nullptr, (LPBYTE)&value, &size), ERROR_SUCCESS);
    EXPECT_EQ(value, 7u);

    HKEY writer = Open(u"SOFTWARE\\HylTest", KEY_WRITE);
    // KEY_WRITE does not include the right to query values.
    EXPECT_EQ(RegQueryValueExW(writer, u"Setting", nullptr, nullptr, (LPBYTE)&value, &size), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueW(writer, u"Setting"), ERROR_SUCCESS);
    // The value went with the call before, so the same handle now finds nothing.
    EXPECT_EQ(RegDeleteValueW(writer, u"Setting"), ERROR_FILE_NOT_FOUND);

    // Generic rights must be mapped to key rights, or the write below would be refused.
    HKEY generic = Open(u"SOFTWARE\\HylTest", GENERIC_READ | GENERIC_WRITE);
    EXPECT_EQ(SetDword(generic, u"Setting", 9), ERROR_SUCCESS);
    EXPECT_EQ(RegFlushKey(generic), ERROR_SUCCESS);
    for (HKEY key : {reader, writer, generic}) {
        EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
        // The second close must see that the handle is already gone.
        EXPECT_EQ(RegCloseKey(key), ERROR_INVALID_HANDLE);
    }
    EXPECT_EQ(SetDword(reader, u"Setting", 8), ERROR_INVALID_HANDLE);
}

TEST_F(Registry, MissingKeysAndBadNames)
{
    // Starts as something other than null, so the check below proves that a failed open clears it.
    HKEY key = (HKEY)1;
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Nowhere", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(key, nullptr);
    // The doubled backslash leaves an empty name in the middle, a bad name and not a missing key.
    EXPECT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\\\HylTest", 0, KEY_READ, &key), ERROR_INVALID_NAME);
    // With no sub-key name, the call opens the root key itself.
    ASSERT_EQ(RegOpenKeyExW(HKEY_CURRENT_USER, nullptr, 0, KEY_READ, &key), ERROR_SUCCESS);
    RegCloseKey(key);
    // This root is expected to be refused as not implemented.
    EXPECT_EQ(RegOpenKeyExW(HKEY_CLASSES_ROOT, u"x", 0, KEY_READ, &key), ERROR_CALL_NOT_IMPLEMENTED);
}

// What a standard user's process finds in the hive root made: 0 when it read the value, every
// open asking to change the key was refused, and every write too. MAXIMUM_ALLOWED opens the key
// with the rights the user has, reading, unless it names a right to change it too.
int AsStandardUser()
{
    // Group before user, since setuid takes away the right to change the group. 100 marks a failed
    // setup, apart from the codes below that name the check which failed.
    if (setgid(65534) != 0 || setuid(65534) != 0) {
        return 100;
    }
    HKEY key;
    // Each mask holds at least one right that changes a key. The last one shows that
    // MAXIMUM_ALLOWED does not soften a right asked for by name.
    for (REGSAM access : {(REGSAM)KEY_WRITE, (REGSAM)KEY_ALL_ACCESS, (REGSAM)(KEY_READ | KEY_SET_VALUE),
             (REGSAM)GENERIC_WRITE, (REGSAM)DELETE, (REGSAM)(MAXIMUM_ALLOWED | KEY_SET_VALUE)}) {
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\HylTest", 0, access, &key) != ERROR_ACCESS_DENIED
            || key != nullptr) {
            return 10;
        }
    }
    for (REGSAM access : {(REGSAM)KEY_READ, (REGSAM)MAXIMUM_ALLOWED}) {
        DWORD value = 0;
        DWORD size = sizeof(value);
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\HylTest", 0, access, &key) != ERROR_SUCCESS) {
            return 1;
        }
        LSTATUS read = RegQueryValueExW(key, u"Shared", nullptr, nullptr, (LPBYTE)&value, &size);
        // size is used only as some DWORD to write; the write must be refused through either
        // handle.
        LSTATUS write = RegSetValueExW(key, u"Shared", 0, REG_DWORD, (const BYTE*)&size, sizeof(size));
        RegCloseKey(key);
        if (read != ERROR_SUCCESS || value != 7) {
            return 2;
        }
        if (write != ERROR_ACCESS_DENIED) {
            return 3;
        }
    }
    HKEY created;
    // Creating a key must be refused as well, not just opening one to write.
    return RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\HylTest\\Other", 0, nullptr, 0, KEY_WRITE, nullptr, &created,
               nullptr)
            == ERROR_ACCESS_DENIED
        ? 0
        : 4;
}

TEST_F(Registry, StandardUsersReadTheMachineHiveAndCannotWriteIt)
{
    ASSERT_EQ(SetDword(Key, u"Shared", 7), ERROR_SUCCESS);
    // mkdtemp makes a folder that only its owner can enter; this lets the child in to read, still
    // without the right to write. Changing user takes root, so under another account the child
    // ends with 100 and the test fails.
    chmod(Root.c_str(), 0755);
    pid_t child = fork();
    if (child == 0) {
        // Connect sees a new process id and opens a connection of the child's own, under its own
        // user. _exit ends the child without running the fixture's TearDown, which would delete
        // the folder under the parent.
        _exit(AsStandardUser());
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    DWORD value = 0;
    DWORD size = sizeof(value);
    EXPECT_EQ(RegQueryValueExW(Key, u"Shared", nullptr, nullptr, (LPBYTE)&value, &size), ERROR_SUCCESS);
    // Still 7: none of the child's refused writes reached the hive.
    EXPECT_EQ(value, 7u);
    // The machine's owner opens it to write.
    HKEY key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\HylTest", 0, KEY_WRITE, &key), ERROR_SUCCESS);
    EXPECT_EQ(RegSetValueExW(key, u"Shared", 0, REG_DWORD, (const BYTE*)&size, sizeof(size)), ERROR_SUCCESS);
    RegCloseKey(key);
}

// A program on no machine says why and ends with a code of its own, not by a signal.
TEST(RegistryDeathTest, NoMachineFolderFailsLoudly)
{
    // A plain TEST, because the fixture would set HYL_ROOT. EXPECT_EXIT runs the call in a child
    // process, so the exit it expects does not end the test program.
    HKEY key;
    unsetenv("HYL_ROOT");
    EXPECT_EXIT(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &key),
        testing::ExitedWithCode(ERROR_PATH_NOT_FOUND), "HYL_ROOT is not set");
    setenv("HYL_ROOT", "/nonexistent/hyl-machine", 1);
    EXPECT_EXIT(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE", 0, KEY_READ, &key),
        testing::ExitedWithCode(ERROR_PATH_NOT_FOUND),
        "the machine folder /nonexistent/hyl-machine \\(HYL_ROOT\\) does not exist");
    unsetenv("HYL_ROOT");
}

// Starts the writer child with its standard output on a pipe.
pid_t StartWriter(const char* prefix, int count, int* output)
{
    // fds[0] is the end to read and goes to the caller, which passes it to ReadAcks to be closed;
    // fds[1] becomes the child's standard output.
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // The child has no use for the reading end.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    std::string countText = std::to_string(count);
    char* argv[] = {(char*)HYL_REGISTRY_WRITER, (char*)prefix, countText.data(), nullptr};
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, HYL_REGISTRY_WRITER, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the writing end must be closed, or ReadAcks would not see the end of
    // the output when the writer exits.
    close(fds[1]);
    *output = fds[0];
    return pid;
}

// Reads acknowledged indexes from the writer until it closes its output or `stop` are read.
std::vector<DWORD> ReadAcks(int output, size_t stop)
{
    std::vector<DWORD> acks;
    // The stream takes over the descriptor, so the fclose below closes the pipe too.
    FILE* stream = fdopen(output, "r");
    unsigned index;
    // The count is tested first, so the loop does not wait for a further number once it has
    // enough. Numbers already buffered beyond that are dropped.
    while (acks.size() < stop && std::fscanf(stream, "%u", &index) == 1) {
        acks.push_back(index);
    }
    std::fclose(stream);
    return acks;
}

// Returns the raw wait status: 0 means a normal exit with code 0, and a caller looking for a
// signal applies WIFSIGNALED.
int Wait(pid_t pid)
{
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return status;
}

// Expects every value <prefix><i> for i in `indexes` to hold i.
void ExpectValues(const char* prefix, const std::vector<DWORD>& indexes)
{
    for (DWORD i : indexes) {
        // The values are spread over four keys by index: with the prefix K, index 6 is the value
        // K6 in Group2.
        std::u16string path = u"SOFTWARE\\HylTest\\Shared\\Group" + std::u16string(1, (char16_t)(u'0' + i % 4));
        std::string text = prefix + std::to_string(i);
        std::u16string name(text.begin(), text.end());
        HKEY key;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS);
        // Starts at a number no index here reaches, so a value the call did not write cannot pass
        // as correct.
        DWORD value = ~0u, size = sizeof(value), type = 0;
        EXPECT_EQ(RegQueryValueExW(key, name.c_str(), nullptr, &type, (LPBYTE)&value, &size), ERROR_SUCCESS) << text;
        EXPECT_EQ(type, (DWORD)REG_DWORD);
        EXPECT_EQ(value, i);
        RegCloseKey(key);
    }
}

TEST_F(Registry, TwoProcessesWritingAtOnceLoseNothing)
{
    constexpr int Count = 100;
    int outputA, outputB;
    pid_t a = StartWriter("A", Count, &outputA);
    pid_t b = StartWriter("B", Count, &outputB);
    // The two writers run side by side; while A is read to its end, B's numbers wait in its own
    // pipe.
    std::vector<DWORD> acksA = ReadAcks(outputA, Count);
    std::vector<DWORD> acksB = ReadAcks(outputB, Count);
    EXPECT_EQ(Wait(a), 0);
    EXPECT_EQ(Wait(b), 0);
    // Checked before the values, since ExpectValues looks only at the indexes it is given and a
    // short list would pass.
    ASSERT_EQ(acksA.size(), (size_t)Count);
    ASSERT_EQ(acksB.size(), (size_t)Count);
    ExpectValues("A", acksA);
    ExpectValues("B", acksB);

    HKEY group = Open(u"SOFTWARE\\HylTest\\Shared\\Group0", KEY_READ);
    DWORD values = 0;
    ASSERT_EQ(RegQueryInfoKeyW(group, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                  nullptr, nullptr),
        ERROR_SUCCESS);
    // Of 100 indexes in a row, 25 are divisible by 4. The prefixes keep the two sets of names
    // apart, so Group0 holds 2 * 100 / 4 = 50 values.
    EXPECT_EQ(values, (DWORD)(2 * Count / 4));
    RegCloseKey(group);
}

TEST_F(Registry, WriterKilledMidWayKeepsEveryAcknowledgedValue)
{
    int output;
    // Far more values than the 20 read below, so that the writer is still busy when it is killed.
    pid_t writer = StartWriter("K", 100000, &output);
    std::vector<DWORD> acks = ReadAcks(output, 20);
    kill(writer, SIGKILL);
    int status = Wait(writer);
    // Shows that the writer was stopped by a signal and did not finish by itself.
    EXPECT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(acks.size(), 20u);
    // Looks only at the acknowledged values; what the writer did after the twentieth may be there
    // or not.
    ExpectValues("K", acks);
}

} // namespace
