// The PE-style header file of a user image whose callers read the image's own header (its
// version): the DOS header's e_lfanew, the PE signature, the file header and the PE32+
// optional header up to the subsystem version. The image's ELF code lies beside it as NAME.elf.
#pragma once

#include <ntdef.h>

#include <cstddef>

#define HYL_IMAGE_DOS_MAGIC 0x5A4D        // "MZ"
#define HYL_IMAGE_PE_SIGNATURE 0x00004550 // "PE\0\0"
#define HYL_IMAGE_PE32PLUS_MAGIC 0x020B
#define HYL_IMAGE_MACHINE_AMD64 0x8664
#define HYL_IMAGE_CODE_SUFFIX ".elf"

#pragma pack(push, 1)
struct HYL_IMAGE_HEADER_FILE {
    WORD DosMagic;
    BYTE DosRest[58];
    DWORD PeOffset; // e_lfanew: where the PE signature starts
    DWORD PeSignature;
    WORD Machine;
    WORD NumberOfSections;
    DWORD TimeDateStamp;
    DWORD PointerToSymbolTable;
    DWORD NumberOfSymbols;
    WORD SizeOfOptionalHeader;
    WORD Characteristics;
    WORD Magic;
    BYTE MajorLinkerVersion;
    BYTE MinorLinkerVersion;
    DWORD SizeOfCode;
    DWORD SizeOfInitializedData;
    DWORD SizeOfUninitializedData;
    DWORD AddressOfEntryPoint;
    DWORD BaseOfCode;
    ULONGLONG ImageBase;
    DWORD SectionAlignment;
    DWORD FileAlignment;
    WORD MajorOperatingSystemVersion;
    WORD MinorOperatingSystemVersion;
    WORD MajorImageVersion; // PE signature + 68
    WORD MinorImageVersion; // PE signature + 70
    WORD MajorSubsystemVersion;
    WORD MinorSubsystemVersion;
};
#pragma pack(pop)
static_assert(offsetof(HYL_IMAGE_HEADER_FILE, PeOffset) == 60 && offsetof(HYL_IMAGE_HEADER_FILE, PeSignature) == 64);
static_assert(offsetof(HYL_IMAGE_HEADER_FILE, Magic) == 64 + 24);
static_assert(offsetof(HYL_IMAGE_HEADER_FILE, MajorImageVersion) == 64 + 68
    && offsetof(HYL_IMAGE_HEADER_FILE, MinorImageVersion) == 64 + 70);
static_assert(sizeof(HYL_IMAGE_HEADER_FILE) == 140);

// Bytes a header file must hold from its PE signature on: through the image version.
#define HYL_IMAGE_HEADER_NEEDED (offsetof(HYL_IMAGE_HEADER_FILE, MinorImageVersion) + sizeof(WORD) - 64)
