/*
 * Wraps one registry key handle for reading, writing, enumeration and recursive deletion. Open and
 * Create close the previous key first and finish in Opened. The members that read or write values
 * test IsClosed and leave the registry's status in m_LastResult. The object owns its handle: Close
 * releases it and resets the state, and assignment from another object moves it. Changes to a
 * multi-string read it into a vector, edit that and write the whole list back.
 */
#include "LmvRegKey.h"

#include "LmvDebug.h"

#include <algorithm>
#include <memory>
#include <new>

namespace {

constexpr REGSAM ReadAccess = KEY_READ;
constexpr REGSAM WriteAccess = KEY_READ | KEY_WRITE;
// A string may take 256 characters with its terminator; a longer one fails with ERROR_MORE_DATA.
constexpr DWORD StringQueryBytes = 512;
constexpr size_t StringBufferBytes = 1024;
constexpr DWORD SubKeyNameCharacters = 256;
constexpr DWORD ValueNameCharacters = 512;

struct RootName {
    HKEY Root;
    WCHAR const* Name;
};

RootName const RootNames[] = {
    {HKEY_CLASSES_ROOT, u"HKEY_CLASSES_ROOT\\"},
    {HKEY_CURRENT_USER, u"HKEY_CURRENT_USER\\"},
    {HKEY_LOCAL_MACHINE, u"HKEY_LOCAL_MACHINE\\"},
    {HKEY_USERS, u"HKEY_USERS\\"},
    {HKEY_PERFORMANCE_DATA, u"HKEY_PERFORMANCE_DATA\\"},
    {HKEY_CURRENT_CONFIG, u"HKEY_CURRENT_CONFIG\\"},
    {HKEY_DYN_DATA, u"HKEY_DYN_DATA\\"},
};

bool EqualsIgnoringCase(CLmvString const& First, CLmvString const& Second)
{
    return _wcsicmp(First.c_str(), Second.c_str()) == 0;
}

} // namespace

CLmvRegKey::CLmvRegKey() { Init(); }

// Takes over the handle, so the destructor closes it; a null Key leaves the object closed.
CLmvRegKey::CLmvRegKey(HKEY Key)
{
    Init();
    m_hKey = Key;
    m_bIsOpened = Key != nullptr;
}

// A copy starts closed, since sharing the handle would make both destructors close it.
CLmvRegKey::CLmvRegKey(CLmvRegKey const&) { Init(); }

CLmvRegKey::~CLmvRegKey() { Close(); }

// Moves the handle and leaves Other closed, which is why Other is not const. Without the self
// test, Close would release the very key to be kept.
CLmvRegKey& CLmvRegKey::operator=(CLmvRegKey& Other)
{
    if (&Other != this) {
        Close();
        m_hKey = Other.m_hKey;
        m_bIsOpened = Other.m_bIsOpened;
        m_LastResult = Other.m_LastResult;
        m_EnumIndex = Other.m_EnumIndex;
        m_KeyName = Other.m_KeyName;
        Other.Init();
    }
    return *this;
}

CLmvRegKey& CLmvRegKey::operator=(HKEY Key)
{
    if (Key != m_hKey) {
        Close();
    }
    m_hKey = Key;
    m_bIsOpened = Key != nullptr;
    return *this;
}

// Forgets the handle without closing it, so on a used object it may run only after RegCloseKey or
// once another object holds the handle.
void CLmvRegKey::Init()
{
    m_hKey = nullptr;
    m_bIsOpened = false;
    m_LastResult = ERROR_SUCCESS;
    m_EnumIndex = 0;
    m_KeyName.ClearString();
}

// A member called on a closed key fails with ERROR_INVALID_HANDLE as its last result.
bool CLmvRegKey::IsClosed()
{
    if (!m_bIsOpened) {
        m_LastResult = ERROR_INVALID_HANDLE;
    }
    return !m_bIsOpened;
}

// A Root outside the table, such as the open key that SubKeyExists passes, leaves m_KeyName as it
// was.
void CLmvRegKey::SetKeyName(HKEY Root, CLmvString const& Path)
{
    for (RootName const& root : RootNames) {
        if (root.Root == Root) {
            m_KeyName = CLmvString(root.Name) + Path;
        }
    }
}

// Relies on Close having run: m_bIsOpened is then false, so a failed call returns false. The name
// is recorded even then.
bool CLmvRegKey::Opened(HKEY Root, CLmvString const& Path, HKEY Key)
{
    if (m_LastResult == ERROR_SUCCESS) {
        m_hKey = Key;
        m_bIsOpened = true;
    }
    SetKeyName(Root, Path);
    return m_bIsOpened;
}

bool CLmvRegKey::Open(HKEY Root, CLmvString const& Path, bool Writable)
{
    Close();
    HKEY key = nullptr;
    m_LastResult = RegOpenKeyExW(Root, Path.c_str(), 0, Writable ? WriteAccess : ReadAccess, &key);
    return Opened(Root, Path, key);
}

// An existing key is opened, not replaced, and Volatile then changes nothing. A new volatile key
// does not survive a restart.
bool CLmvRegKey::Create(HKEY Root, CLmvString const& Path, bool Writable, bool Volatile)
{
    Close();
    HKEY key = nullptr;
    m_LastResult = RegCreateKeyExW(Root, Path.c_str(), 0, nullptr,
        Volatile ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE, Writable ? WriteAccess : ReadAccess, nullptr,
        &key, nullptr);
    return Opened(Root, Path, key);
}

// Does nothing on a closed object, so the code of a failed Open stays in m_LastResult. Closing an
// open key resets that code, the name and the enumeration index.
void CLmvRegKey::Close()
{
    if (m_bIsOpened) {
        RegCloseKey(m_hKey);
        Init();
    }
}

// REG_NONE stands for a failure as well as for a value of that type; m_LastResult tells them
// apart.
DWORD CLmvRegKey::GetRegType(CLmvString const& Name)
{
    m_LastResult = ERROR_SUCCESS;
    if (IsClosed()) {
        return REG_NONE;
    }
    DWORD type = REG_NONE;
    m_LastResult = RegQueryValueExW(m_hKey, Name.c_str(), nullptr, &type, nullptr, nullptr);
    return m_LastResult == ERROR_SUCCESS ? type : REG_NONE;
}

bool CLmvRegKey::GetValue(CLmvString const& Name, DWORD& Value)
{
    bool result = false;
    CLmvTraceScope trace(u"CLmvRegKey::GetValue", &result);
    if (IsClosed()) {
        return result;
    }
    gLmvDebug.Print(u"CLmvRegKey::GetValue m_bIsOpened = true");
    DWORD type = REG_NONE;
    DWORD value = 0;
    DWORD size = sizeof(value);
    m_LastResult = RegQueryValueExW(m_hKey, Name.c_str(), nullptr, &type, (LPBYTE)&value, &size);
    gLmvDebug.Print(u"CLmvRegKey::GetValue :%d", m_LastResult);
    // A value of another type gives false while m_LastResult stays ERROR_SUCCESS.
    if (m_LastResult == ERROR_SUCCESS && type != REG_DWORD) {
        gLmvDebug.Print(u"CLmvRegKey::GetValue dwRegType != REG_DWORD ");
        return result;
    }
    if (m_LastResult == ERROR_SUCCESS && size == sizeof(value)) {
        Value = value;
        result = true;
    }
    return result;
}

bool CLmvRegKey::GetValue(CLmvString const& Name, CLmvString& Value)
{
    bool result = false;
    CLmvTraceScope trace(u"CLmvRegKey::GetValue", &result);
    Value.ClearString();
    if (IsClosed()) {
        return result;
    }
    WCHAR text[StringBufferBytes / sizeof(WCHAR)] = {};
    DWORD size = StringQueryBytes;
    m_LastResult = RegQueryValueExW(m_hKey, Name.c_str(), nullptr, nullptr, (LPBYTE)text, &size);
    if (m_LastResult == ERROR_SUCCESS) {
        // The size is in bytes and stored text may lack a terminator, so the scan is bounded: 10
        // bytes make 5 units, of which "ABCD" fills 4. The value's type is not tested.
        Value.assign(text, wcsnlen(text, size / sizeof(WCHAR)));
        result = true;
    }
    return result;
}

bool CLmvRegKey::GetValue(CLmvString const& Name, std::vector<CLmvString>& Values)
{
    m_LastResult = ERROR_SUCCESS;
    Values.clear();
    if (IsClosed()) {
        return false;
    }
    DWORD size = 0;
    m_LastResult = RegQueryValueExW(m_hKey, Name.c_str(), nullptr, nullptr, nullptr, &size);
    if (m_LastResult != ERROR_SUCCESS) {
        return false;
    }
    // Zeroed room past the data ends a list whose last entry is not terminated.
    std::unique_ptr<unsigned char[]> data(new (std::nothrow) unsigned char[(size_t)size + 5]());
    if (!data) {
        m_LastResult = ERROR_NOT_ENOUGH_MEMORY;
        return false;
    }
    m_LastResult = RegQueryValueExW(m_hKey, Name.c_str(), nullptr, nullptr, data.get(), &size);
    if (m_LastResult != ERROR_SUCCESS) {
        return false;
    }
    WCHAR const* units = (WCHAR const*)data.get();
    // Rounds an odd size up, the added byte being one of the zeros. "A" and "BC" take 12 bytes, so
    // 6 units: the entries start at 0 and 2, and the closing terminator at 5 is skipped as empty.
    size_t count = (size + 1) / sizeof(WCHAR);
    for (size_t at = 0; at < count;) {
        size_t length = wcsnlen(units + at, count - at);
        if (length > 0) {
            Values.emplace_back();
            Values.back().assign(units + at, length);
        }
        at += length + 1;
    }
    return true;
}

// Size is the capacity in bytes on entry and the value's size on return. A null Data asks for the
// size alone; a buffer too small fails with ERROR_MORE_DATA but still sets Size.
bool CLmvRegKey::GetValue(CLmvString const& Name, unsigned char* Data, DWORD& Size)
{
    if (IsClosed()) {
        return false;
    }
    m_LastResult = RegQueryValueExW(m_hKey, Name.c_str(), nullptr, nullptr, Data, &Size);
    return m_LastResult == ERROR_SUCCESS;
}

bool CLmvRegKey::SetValue(CLmvString const& Name, CLmvString& Value, bool Expand)
{
    m_LastResult = ERROR_SUCCESS;
    if (IsClosed()) {
        return false;
    }
    // The byte count includes the terminator: "abc" takes (3 + 1) * 2 = 8 bytes.
    m_LastResult = RegSetValueExW(m_hKey, Name.c_str(), 0, Expand ? REG_EXPAND_SZ : REG_SZ,
        (BYTE const*)Value.c_str(), (DWORD)((Value.Length() + 1) * sizeof(WCHAR)));
    return m_LastResult == ERROR_SUCCESS;
}

bool CLmvRegKey::SetValue(CLmvString const& Name, DWORD Value)
{
    if (IsClosed()) {
        return false;
    }
    m_LastResult = RegSetValueExW(m_hKey, Name.c_str(), 0, REG_DWORD, (BYTE const*)&Value, sizeof(Value));
    return m_LastResult == ERROR_SUCCESS;
}

bool CLmvRegKey::SetValue(CLmvString const& Name, unsigned char* Data, DWORD Length)
{
    m_LastResult = ERROR_SUCCESS;
    if (IsClosed()) {
        return false;
    }
    m_LastResult = RegSetValueExW(m_hKey, Name.c_str(), 0, REG_BINARY, Data, Length);
    return m_LastResult == ERROR_SUCCESS;
}

bool CLmvRegKey::SetValue(CLmvString const& Name, std::vector<CLmvString> Values)
{
    m_LastResult = ERROR_SUCCESS;
    if (IsClosed()) {
        return false;
    }
    // Starts at 1 for the terminator that ends the list: "A" and "BC" need 1 + 2 + 3 = 6 units.
    // The block is zeroed, so that last unit needs no writing.
    size_t units = 1;
    for (CLmvString const& value : Values) {
        units += value.Length() + 1;
    }
    std::unique_ptr<WCHAR[]> block(new (std::nothrow) WCHAR[units]());
    if (!block) {
        gLmvDebug.Error(LMV_FILE, __LINE__, u"ERROR:  Unable to allocate memory");
        return false;
    }
    size_t at = 0;
    for (CLmvString const& value : Values) {
        LmvSafeCopy(LMV_FILE, __LINE__, block.get() + at, units - at, value.c_str());
        at += value.Length() + 1;
    }
    m_LastResult = RegSetValueExW(m_hKey, Name.c_str(), 0, REG_MULTI_SZ, (BYTE const*)block.get(),
        (DWORD)(units * sizeof(WCHAR)));
    return m_LastResult == ERROR_SUCCESS;
}

// Asks for neither type nor data, so the value's size and type do not matter. A failure of another
// kind than a missing value also gives false.
bool CLmvRegKey::ValueExists(CLmvString const& Name)
{
    bool result = false;
    CLmvTraceScope trace(u"CLmvRegKey::ValueExists", &result);
    if (!IsClosed()) {
        m_LastResult = RegQueryValueExW(m_hKey, Name.c_str(), nullptr, nullptr, nullptr, nullptr);
        result = m_LastResult == ERROR_SUCCESS;
    }
    return result;
}

bool CLmvRegKey::DeleteValue(CLmvString const& Name)
{
    m_LastResult = ERROR_SUCCESS;
    if (IsClosed()) {
        return false;
    }
    m_LastResult = RegDeleteValueW(m_hKey, Name.c_str());
    return m_LastResult == ERROR_SUCCESS;
}

// The flush status is returned but not stored in m_LastResult.
long CLmvRegKey::FlushKey()
{
    CLmvTraceScope trace(u"CLmvRegKey::FlushKey");
    if (IsClosed()) {
        return m_LastResult;
    }
    long status = RegFlushKey(m_hKey);
    if (status == ERROR_SUCCESS) {
        gLmvDebug.Print(u"CLmvRegKey::RegFlushKey Success");
    } else {
        gLmvDebug.Print(u"CLmvRegKey::RegFlushKey Failure %d", (int)status);
    }
    return status;
}

bool CLmvRegKey::IsValueInMultiString(CLmvString const& Name, CLmvString const& Value)
{
    std::vector<CLmvString> values;
    // A failed read leaves the list empty, so the answer is then false.
    GetValue(Name, values);
    return std::any_of(values.begin(), values.end(),
        [&Value](CLmvString const& Entry) { return EqualsIgnoringCase(Entry, Value); });
}

// Compares lower-case copies but returns the first matching entry in its stored case; without a
// match Found is untouched.
bool CLmvRegKey::IsSubStringValueInMultiString(CLmvString const& Name, CLmvString const& Part, CLmvString& Found)
{
    std::vector<CLmvString> values;
    GetValue(Name, values);
    CLmvString part(Part);
    part.MakeLower();
    for (CLmvString const& value : values) {
        CLmvString lower(value);
        lower.MakeLower();
        if (lower.find(part) != CLmvString::npos) {
            Found = value;
            return true;
        }
    }
    return false;
}

// An entry already there in another letter case counts as present, and nothing is written.
// Otherwise the list is stored as REG_MULTI_SZ, without the empty entries that the read dropped.
bool CLmvRegKey::AddValueToMultiString(CLmvString const& Name, CLmvString const& Value)
{
    std::vector<CLmvString> values;
    // A list that exists but does not read is left as it is; only a missing one starts empty.
    if (!GetValue(Name, values) && m_LastResult != ERROR_FILE_NOT_FOUND) {
        return false;
    }
    if (std::any_of(values.begin(), values.end(),
            [&Value](CLmvString const& Entry) { return EqualsIgnoringCase(Entry, Value); })) {
        return true;
    }
    values.push_back(Value);
    return SetValue(Name, values);
}

// A list that cannot be read counts as having nothing to remove. Duplicates go together: taking
// "B" from "A", "b", "B" leaves "A". Removing the last entry stores an empty list and does not
// delete the value.
bool CLmvRegKey::RemoveValueFromMultiString(CLmvString const& Name, CLmvString const& Value)
{
    std::vector<CLmvString> values;
    if (!GetValue(Name, values)) {
        return true;
    }
    auto kept = std::remove_if(values.begin(), values.end(),
        [&Value](CLmvString const& Entry) { return EqualsIgnoringCase(Entry, Value); });
    if (kept == values.end()) {
        return true;
    }
    values.erase(kept, values.end());
    return SetValue(Name, values);
}

template <typename Enumerate>
bool CLmvRegKey::EnumNext(CLmvString& Name, DWORD Capacity, Enumerate Call)
{
    if (IsClosed()) {
        return false;
    }
    std::unique_ptr<WCHAR[]> name(new (std::nothrow) WCHAR[Capacity]());
    if (!name) {
        m_LastResult = ERROR_NOT_ENOUGH_MEMORY;
        return false;
    }
    DWORD length = Capacity;
    // The index moves on even when the call fails, and returns to 0 at the end: with two items the
    // calls use 0, 1 and 2, the third gives false and a fourth starts over. Subkeys and values
    // share the index, so one listing must end or be reset before the other begins.
    m_LastResult = Call(m_EnumIndex++, name.get(), &length);
    if (m_LastResult == ERROR_NO_MORE_ITEMS) {
        m_EnumIndex = 0;
    }
    if (m_LastResult != ERROR_SUCCESS) {
        return false;
    }
    Name.assign(name.get(), length);
    return true;
}

bool CLmvRegKey::EnumSubKey(CLmvString& Name)
{
    return EnumNext(Name, SubKeyNameCharacters, [this](DWORD Index, WCHAR* Buffer, DWORD* Length) {
        return RegEnumKeyExW(m_hKey, Index, Buffer, Length, nullptr, nullptr, nullptr, nullptr);
    });
}

bool CLmvRegKey::EnumValue(CLmvString& Name)
{
    return EnumNext(Name, ValueNameCharacters, [this](DWORD Index, WCHAR* Buffer, DWORD* Length) {
        return RegEnumValueW(m_hKey, Index, Buffer, Length, nullptr, nullptr, nullptr, nullptr);
    });
}

// A subkey that exists but cannot be opened for reading counts as absent.
bool CLmvRegKey::SubKeyExists(CLmvString const& Path)
{
    if (IsClosed()) {
        return false;
    }
    CLmvRegKey subKey;
    return subKey.Open(m_hKey, Path, false);
}

// Removes a subkey with its whole tree, deepest keys first, since RegDeleteKeyW refuses a key that
// still has subkeys. A failure on the way does not restore what is already deleted.
bool CLmvRegKey::DeleteSubKey(WCHAR const* Name)
{
    // An empty name would open this key itself, and the loop would delete its children.
    if (IsClosed() || Name == nullptr || *Name == 0) {
        return false;
    }
    CLmvRegKey subKey;
    if (!subKey.Open(m_hKey, Name, false)) {
        m_LastResult = subKey.LastResult();
        return false;
    }
    for (;;) {
        // Deleting a child shifts the remaining ones down, so each round reads index 0 again.
        subKey.ResetEnumeration();
        CLmvString child;
        if (!subKey.EnumSubKey(child)) {
            break;
        }
        if (!subKey.DeleteSubKey(child.c_str())) {
            m_LastResult = subKey.LastResult();
            return false;
        }
    }
    // A deleted key lingers until its last handle is closed, so this handle goes first.
    subKey.Close();
    m_LastResult = (LONG)RemoveSubKey(Name);
    return m_LastResult == ERROR_SUCCESS;
}

// Returns the status without storing it; DeleteSubKey records it in m_LastResult.
DWORD CLmvRegKey::RemoveSubKey(WCHAR const* Name)
{
    return m_hKey != nullptr ? (DWORD)RegDeleteKeyW(m_hKey, Name) : (DWORD)ERROR_INVALID_HANDLE;
}
