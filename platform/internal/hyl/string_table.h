// The string table of a user image or program, as the resource compiler (hylrc) writes it from
// the STRINGTABLE blocks of a resource script and LoadStringW reads it: entries sorted by id,
// each text terminated in one block of UTF-16.
#pragma once

#include <ntdef.h>

struct HYL_STRING_RESOURCE {
    USHORT Id;
    USHORT Length; // characters, without the terminator
    ULONG Offset;  // into Text
};
static_assert(sizeof(HYL_STRING_RESOURCE) == 8);

struct HYL_STRING_TABLE {
    ULONG Count;
    const HYL_STRING_RESOURCE* Strings;
    const WCHAR* Text;
};

// The exported symbol a module's table is found by.
#define HYL_STRING_TABLE_SYMBOL "HylStringTable"
