// The class library's registry key: one open key, its typed values, multi-string edits,
// enumeration and tree deletion, with the status of its last registry call.
#pragma once

#include "LmvString.h"

#include <windows.h>

#include <vector>

class CLmvRegKey {
public:
    CLmvRegKey();
    explicit CLmvRegKey(HKEY Key);
    // Other is const here, so this constructor has no means to empty it as the assignment below
    // does when it takes the handle over. A key passed or returned by value can come through here;
    // a reference avoids the second object.
    CLmvRegKey(CLmvRegKey const& Other);
    virtual ~CLmvRegKey();
    // Takes the other object's handle over: the handle has one owner, which closes it.
    CLmvRegKey& operator=(CLmvRegKey& Other);
    // A raw handle enters through this overload. The assignment above binds to a non-const named
    // key, so assigning from a temporary CLmvRegKey does not compile.
    CLmvRegKey& operator=(HKEY Key);

    bool Open(HKEY Root, CLmvString const& Path, bool Writable);
    bool Create(HKEY Root, CLmvString const& Path, bool Writable, bool Volatile);
    void Close();
    // The object stays the owner: a caller that closes the returned handle leaves m_hKey naming a
    // closed key.
    HKEY GetHKey() const { return m_hKey; }
    LONG LastResult() const { return m_LastResult; }
    // The object has a single position for EnumSubKey and EnumValue, so set it back before
    // changing from one to the other or starting over.
    void ResetEnumeration() { m_EnumIndex = 0; }

    DWORD GetRegType(CLmvString const& Name);
    bool GetValue(CLmvString const& Name, DWORD& Value);
    bool GetValue(CLmvString const& Name, CLmvString& Value);
    bool GetValue(CLmvString const& Name, std::vector<CLmvString>& Values);
    bool GetValue(CLmvString const& Name, unsigned char* Data, DWORD& Size);
    // Value is a non-const reference, so a literal does not compile here; the caller needs a
    // CLmvString variable.
    bool SetValue(CLmvString const& Name, CLmvString& Value, bool Expand);
    bool SetValue(CLmvString const& Name, DWORD Value);
    bool SetValue(CLmvString const& Name, unsigned char* Data, DWORD Length);
    bool SetValue(CLmvString const& Name, std::vector<CLmvString> Values);
    bool ValueExists(CLmvString const& Name);
    bool DeleteValue(CLmvString const& Name);
    long FlushKey();

    bool IsValueInMultiString(CLmvString const& Name, CLmvString const& Value);
    bool IsSubStringValueInMultiString(CLmvString const& Name, CLmvString const& Part, CLmvString& Found);
    bool AddValueToMultiString(CLmvString const& Name, CLmvString const& Value);
    bool RemoveValueFromMultiString(CLmvString const& Name, CLmvString const& Value);

    bool EnumSubKey(CLmvString& Name);
    bool EnumValue(CLmvString& Name);
    bool SubKeyExists(CLmvString const& Path);
    bool DeleteSubKey(WCHAR const* Name);

private:
    void Init();
    bool IsClosed();
    void SetKeyName(HKEY Root, CLmvString const& Path);
    bool Opened(HKEY Root, CLmvString const& Path, HKEY Key);
    // Has no body in this header, so code that calls it must be compiled together with its
    // definition.
    template <typename Enumerate>
    bool EnumNext(CLmvString& Name, DWORD Capacity, Enumerate Call);
    DWORD RemoveSubKey(WCHAR const* Name);

    HKEY m_hKey;
    bool m_bIsOpened;
    LONG m_LastResult;
    DWORD m_EnumIndex;
    CLmvString m_KeyName;
};
