// The machine hive: keys and typed values in registry.db, shared by every process of the machine.
#pragma once

#include <winnt.h>

#include <string>
#include <string_view>
#include <vector>

namespace hyl::hive {

typedef LONGLONG KEYID;

// Fixed keys of every hive; 0 stands above \Registry so absolute paths resolve from it.
constexpr KEYID Top = 0;
constexpr KEYID Registry = 1;    // \Registry
constexpr KEYID Machine = 2;     // \Registry\Machine
constexpr KEYID Users = 3;       // \Registry\User
constexpr KEYID CurrentUser = 4; // \Registry\User\CurrentUser, the machine's one interactive user

// How OpenKey treats missing keys along the path.
enum class CREATE { None, Last, All };

struct VALUE {
    std::u16string Name;
    ULONG Type;
    std::vector<BYTE> Data;
};

struct KEY_INFO {
    ULONG SubKeys;
    ULONG MaxSubKeyLen; // characters
    ULONG Values;
    ULONG MaxValueNameLen; // characters
    ULONG MaxValueLen;     // bytes
};

// The UTF-16 text held in value data; an odd last byte is dropped.
std::u16string Utf16Of(const std::vector<BYTE>& Data);

// The rights a key handle grants when Desired is asked: generic rights mapped to key rights,
// MAXIMUM_ALLOWED as all of them; there is one registry view, so the WOW64 view bits drop.
ACCESS_MASK GrantedKeyAccess(ACCESS_MASK Desired);
// The rights an open asking for Desired gets in *Granted: STATUS_ACCESS_DENIED when it asks for a
// right to change keys and this process may not write the hive (a standard user on a root
// machine), as the key's security refuses such an open; MAXIMUM_ALLOWED there gives read rights.
NTSTATUS CheckKeyAccess(ACCESS_MASK Desired, ACCESS_MASK* Granted);

// Each call is one transaction: it happens whole or not at all, and is durable once it returns.
// Paths are backslash-separated, relative to Parent; names compare case-insensitively.
NTSTATUS OpenKey(KEYID Parent, std::u16string_view Path, CREATE Create, KEYID* Key, bool* Created);
NTSTATUS QueryValue(KEYID Key, std::u16string_view Name, VALUE* Value);
NTSTATUS SetValue(KEYID Key, std::u16string_view Name, ULONG Type, const BYTE* Data, ULONG Size);
NTSTATUS DeleteValue(KEYID Key, std::u16string_view Name);
NTSTATUS DeleteKey(KEYID Key);
NTSTATUS EnumKey(KEYID Key, ULONG Index, std::u16string* Name);
NTSTATUS EnumValue(KEYID Key, ULONG Index, VALUE* Value);
NTSTATUS QueryKey(KEYID Key, KEY_INFO* Info);

} // namespace hyl::hive
