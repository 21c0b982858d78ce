// The kernel registry API against the Windows behaviour drivers rely on.
#include <wdm.h>
#include <windows.h>

#include "machine_folder.h"

#include <string>
#include <vector>

namespace {

// Checks the Zw registry calls for exact status codes, sizes and structure layouts, on a hive that
// the fixture first fills through the user-mode API. SetUp stores PreAllocatedMemorySessions = 5,
// and the tests reach it through Open and Query, which wrap plain strings in a UNICODE_STRING. The
// last test goes the other way, writing through Zw calls and reading through Reg calls, so both
// APIs have to work on the same stored values.
UNICODE_STRING Name(const char16_t* text)
{
    // UNICODE_STRING lengths count bytes without the terminator: u"New" gives 6. The result only
    // points at text, so text must outlive it.
    USHORT bytes = (USHORT)(std::char_traits<char16_t>::length(text) * sizeof(WCHAR));
    return UNICODE_STRING{bytes, bytes, (PWSTR)text};
}

class KernelRegistry : public MachineFolderTest {
protected:
    void SetUp() override
    {
        MachineFolderTest::SetUp();
        HKEY key;
        // This call creates missing parent keys too, so the path need not exist. A failed ASSERT
        // in SetUp makes gtest skip the test body.
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\hyltest\\Parameters", 0,
                      nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
        DWORD sessions = 5;
        ASSERT_EQ(RegSetValueExW(key, u"PreAllocatedMemorySessions", 0, REG_DWORD, (const BYTE*)&sessions, 4),
            ERROR_SUCCESS);
        RegCloseKey(key);
    }

    // With a root handle the path is relative to that key; without one it must be a full path from
    // \Registry. Letter case is ignored in both forms.
    NTSTATUS Open(const char16_t* path, ACCESS_MASK access, PHANDLE handle, HANDLE root = nullptr)
    {
        UNICODE_STRING name = Name(path);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
        return ZwOpenKey(handle, access, &attributes);
    }
    // Buffer and length are passed on untouched, so a test can probe with a null buffer and length
    // 0.
    NTSTATUS Query(HANDLE key, const char16_t* value, KEY_VALUE_INFORMATION_CLASS type, PVOID buffer, ULONG length,
        PULONG result)
    {
        UNICODE_STRING name = Name(value);
        return ZwQueryValueKey(key, &name, type, buffer, length, result);
    }
};

const char16_t Parameters[] = u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\hyltest\\Parameters";

TEST_F(KernelRegistry, SizeProbesAnswerAsWindowsDoes)
{
    HANDLE key;
    // The path differs in case from the one SetUp created, so success also shows that key lookup
    // ignores case.
    ASSERT_EQ(Open(u"\\REGISTRY\\MACHINE\\system\\currentcontrolset\\services\\HYLTEST\\parameters", KEY_READ, &key),
        STATUS_SUCCESS);
    // "PreAllocatedMemorySessions" is 52 bytes of name; its REG_DWORD is 4 bytes of data.
    struct CASE {
        KEY_VALUE_INFORMATION_CLASS Class;
        ULONG Length;
        // A length below the fixed part gives STATUS_BUFFER_TOO_SMALL; one that holds the fixed
        // part but not the rest gives STATUS_BUFFER_OVERFLOW. The cases sit on both sides of each
        // limit.
        NTSTATUS Status;
        // The full size needed, whatever length was passed: partial is 12 fixed + 4 data = 16,
        // full is 20 fixed + 52 name + 4 data = 76, basic is 12 fixed + 52 name = 64.
        ULONG ResultLength;
    } cases[] = {
        {KeyValuePartialInformation, 0, STATUS_BUFFER_TOO_SMALL, 16},
        {KeyValuePartialInformation, 11, STATUS_BUFFER_TOO_SMALL, 16},
        {KeyValuePartialInformation, 12, STATUS_BUFFER_OVERFLOW, 16},
        {KeyValuePartialInformation, 15, STATUS_BUFFER_OVERFLOW, 16},
        {KeyValuePartialInformation, 16, STATUS_SUCCESS, 16},
        {KeyValuePartialInformation, 100, STATUS_SUCCESS, 16},
        {KeyValueFullInformation, 0, STATUS_BUFFER_TOO_SMALL, 76},
        {KeyValueFullInformation, 19, STATUS_BUFFER_TOO_SMALL, 76},
        {KeyValueFullInformation, 20, STATUS_BUFFER_OVERFLOW, 76},
        {KeyValueFullInformation, 75, STATUS_BUFFER_OVERFLOW, 76},
        {KeyValueFullInformation, 76, STATUS_SUCCESS, 76},
        {KeyValueBasicInformation, 11, STATUS_BUFFER_TOO_SMALL, 64},
        {KeyValueBasicInformation, 12, STATUS_BUFFER_OVERFLOW, 64},
        {KeyValueBasicInformation, 64, STATUS_SUCCESS, 64},
    };
    for (const CASE& c : cases) {
        SCOPED_TRACE(testing::Message() << "class " << c.Class << " length " << c.Length);
        // The extra byte is a guard that must keep its 0xCC, and it also keeps buffer[0] valid
        // when Length is 0.
        std::vector<UCHAR> buffer(c.Length + 1, 0xCC);
        ULONG result = 0;
        EXPECT_EQ(Query(key, u"PreAllocatedMemorySessions", c.Class, c.Length ? buffer.data() : nullptr, c.Length,
                      &result),
            c.Status);
        EXPECT_EQ(result, c.ResultLength);
        EXPECT_EQ(buffer[c.Length], 0xCC) << "wrote past the buffer";
        if (c.Status == STATUS_BUFFER_TOO_SMALL) {
            EXPECT_EQ(buffer[0], 0xCC) << "wrote into a buffer too small for the fixed part";
        } else if (c.Class == KeyValuePartialInformation) {
            // Overflow cases get here as well: Type and DataLength lie within the first 12 bytes,
            // so they must be filled even when the data does not fit.
            auto* info = (PKEY_VALUE_PARTIAL_INFORMATION)buffer.data();
            EXPECT_EQ(info->Type, (ULONG)REG_DWORD);
            EXPECT_EQ(info->DataLength, 4u);
        }
    }
    ULONG result = 0;
    // The name is looked up before the length is judged; otherwise this empty buffer would give
    // STATUS_BUFFER_TOO_SMALL.
    EXPECT_EQ(Query(key, u"Missing", KeyValuePartialInformation, nullptr, 0, &result), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
}

TEST_F(KernelRegistry, FullInformationLaysOutNameAndData)
{
    HANDLE key;
    ASSERT_EQ(Open(Parameters, KEY_QUERY_VALUE, &key), STATUS_SUCCESS);
    ULONG size = 0;
    ASSERT_EQ(Query(key, u"preallocatedmemorysessions", KeyValueFullInformation, nullptr, 0, &size),
        STATUS_BUFFER_TOO_SMALL);
    // ULONG_PTR elements align the storage for the structure, and the + 1 covers the remainder of
    // the division: with 8-byte elements, 76 / 8 + 1 = 10 elements, or 80 bytes.
    std::vector<ULONG_PTR> storage(size / sizeof(ULONG_PTR) + 1);
    auto* info = (PKEY_VALUE_FULL_INFORMATION)storage.data();
    ULONG again = 0;
    ASSERT_EQ(Query(key, u"preallocatedmemorysessions", KeyValueFullInformation, info, size, &again), STATUS_SUCCESS);
    EXPECT_EQ(again, size);
    EXPECT_EQ(info->Type, (ULONG)REG_DWORD);
    EXPECT_EQ(info->DataLength, 4u);
    // The data follows the 20 fixed bytes and the 52 bytes of name.
    EXPECT_EQ(info->DataOffset, 72u);
    // NameLength is in bytes, hence the halving to 26 characters. The query used lower case, so
    // this also checks that the stored spelling comes back.
    EXPECT_EQ(std::u16string(info->Name, info->NameLength / 2), u"PreAllocatedMemorySessions");
    EXPECT_EQ(*(ULONG*)((PUCHAR)info + info->DataOffset), 5u);
    ZwClose(key);
}

TEST_F(KernelRegistry, OpenAndCreateFollowTheHive)
{
    // Starting from a non-null value lets the check below prove that a failed open clears the
    // handle.
    HANDLE key = (HANDLE)1;
    EXPECT_EQ(Open(u"\\Registry\\Machine\\SYSTEM\\Nowhere", KEY_READ, &key), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(Open(u"Registry\\Machine", KEY_READ, &key), STATUS_OBJECT_NAME_INVALID);

    HANDLE services;
    ASSERT_EQ(Open(u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services", KEY_ALL_ACCESS, &services),
        STATUS_SUCCESS);
    HANDLE relative;
    ASSERT_EQ(Open(u"HylTest\\Parameters", KEY_READ, &relative, services), STATUS_SUCCESS);
    ULONG result;
    EXPECT_EQ(Query(relative, u"PreAllocatedMemorySessions", KeyValuePartialInformation, nullptr, 0, &result),
        STATUS_BUFFER_TOO_SMALL);
    ZwClose(relative);

    UNICODE_STRING name = Name(u"New\\Deeper");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, services, nullptr);
    HANDLE created;
    ULONG disposition = 0;
    // ZwCreateKey creates only the last part of a path, so the missing New above Deeper is an
    // error, unlike in RegCreateKeyExW.
    EXPECT_EQ(ZwCreateKey(&created, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition),
        STATUS_OBJECT_NAME_NOT_FOUND);
    // attributes holds a pointer to name, so assigning name is enough to change the key it refers
    // to.
    name = Name(u"New");
    ASSERT_EQ(ZwCreateKey(&created, KEY_ALL_ACCESS, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition),
        STATUS_SUCCESS);
    EXPECT_EQ(disposition, (ULONG)REG_CREATED_NEW_KEY);
    ZwClose(created);
    ASSERT_EQ(ZwCreateKey(&created, KEY_READ, &attributes, 0, nullptr, REG_OPTION_NON_VOLATILE, &disposition),
        STATUS_SUCCESS);
    EXPECT_EQ(disposition, (ULONG)REG_OPENED_EXISTING_KEY);
    ZwClose(created);
    ZwClose(services);
}

TEST_F(KernelRegistry, ValuesWrittenInTheKernelReadInUserMode)
{
    HANDLE key;
    ASSERT_EQ(Open(Parameters, KEY_READ, &key), STATUS_SUCCESS);
    UNICODE_STRING name = Name(u"HardwareMinSize");
    ULONG size = 4096;
    // KEY_READ does not include KEY_SET_VALUE, so the write is refused on this handle.
    EXPECT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &size, sizeof(size)), STATUS_ACCESS_DENIED);
    ZwClose(key);

    ASSERT_EQ(Open(Parameters, KEY_READ | KEY_WRITE, &key), STATUS_SUCCESS);
    ASSERT_EQ(ZwSetValueKey(key, &name, 0, REG_DWORD, &size, sizeof(size)), STATUS_SUCCESS);
    HKEY user;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\hyltest\\Parameters", 0,
                  KEY_READ, &user),
        ERROR_SUCCESS);
    DWORD value = 0, bytes = sizeof(value);
    EXPECT_EQ(RegQueryValueExW(user, u"HardwareMinSize", nullptr, nullptr, (LPBYTE)&value, &bytes), ERROR_SUCCESS);
    EXPECT_EQ(value, 4096u);

    EXPECT_EQ(ZwDeleteValueKey(key, &name), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteValueKey(key, &name), STATUS_OBJECT_NAME_NOT_FOUND);
    // The user-mode handle was opened before the deletion and must still see it. With no output
    // pointers, the call only asks whether the value exists.
    EXPECT_EQ(RegQueryValueExW(user, u"HardwareMinSize", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
    RegCloseKey(user);

    EXPECT_EQ(ZwClose(key), STATUS_SUCCESS);
    ULONG result;
    // The closed handle is used on purpose: it must be rejected before any value lookup.
    EXPECT_EQ(Query(key, u"HardwareMinSize", KeyValuePartialInformation, nullptr, 0, &result), STATUS_INVALID_HANDLE);
}

} // namespace
