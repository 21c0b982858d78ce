// The requested execution level of a program's manifest, read from its image file before it
// starts: a standard user's start of a program that requires an administrator is refused with
// ERROR_ELEVATION_REQUIRED, as Windows refuses it for a caller that cannot elevate.
#include <windows.h>

#include <hyl/manifest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Bounds of what is read from a file: section tables and names of ordinary images, manifests.
constexpr size_t MaximumSections = 4096;
constexpr size_t MaximumNames = 1 << 20;
constexpr size_t MaximumManifest = 64 * 1024;

bool ReadAt(int Fd, off_t Offset, void* Buffer, size_t Length)
{
    auto* bytes = static_cast<unsigned char*>(Buffer);
    while (Length > 0) {
        ssize_t done = pread(Fd, bytes, Length, Offset);
        if (done <= 0) {
            return false;
        }
        bytes += done;
        Offset += done;
        Length -= (size_t)done;
    }
    return true;
}

// The manifest section's text; empty when the file is no 64-bit ELF image or carries none.
std::string ManifestOf(int Fd)
{
    Elf64_Ehdr header;
    if (!ReadAt(Fd, 0, &header, sizeof(header)) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0
        || header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_shentsize != sizeof(Elf64_Shdr)
        || header.e_shnum == 0 || header.e_shnum > MaximumSections || header.e_shstrndx >= header.e_shnum) {
        return "";
    }
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    if (!ReadAt(Fd, (off_t)header.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr))) {
        return "";
    }
    const Elf64_Shdr& names = sections[header.e_shstrndx];
    if (names.sh_size == 0 || names.sh_size > MaximumNames) {
        return "";
    }
    std::string table(names.sh_size, '\0');
    if (!ReadAt(Fd, (off_t)names.sh_offset, table.data(), table.size())) {
        return "";
    }
    for (const Elf64_Shdr& section : sections) {
        if (section.sh_name >= table.size() || std::strcmp(table.c_str() + section.sh_name, HYL_MANIFEST_SECTION) != 0
            || section.sh_type == SHT_NOBITS || section.sh_size > MaximumManifest) {
            continue;
        }
        std::string text(section.sh_size, '\0');
        if (!ReadAt(Fd, (off_t)section.sh_offset, text.data(), text.size())) {
            return "";
        }
        return std::string(text.c_str()); // up to its terminator
    }
    return "";
}

// The level attribute of the manifest's requestedExecutionLevel element; empty without one.
std::string RequestedLevel(const std::string& Manifest)
{
    size_t element = Manifest.find("<requestedExecutionLevel");
    if (element == std::string::npos) {
        return "";
    }
    std::string tag = Manifest.substr(element, Manifest.find('>', element) - element);
    for (size_t at = tag.find("level"); at != std::string::npos; at = tag.find("level", at + 1)) {
        size_t value = tag.find_first_not_of(" \t\r\n", at + 5);
        bool attribute = at > 0 && std::strchr(" \t\r\n", tag[at - 1]) != nullptr;
        if (!attribute || value == std::string::npos || tag[value] != '=') {
            continue;
        }
        value = tag.find_first_not_of(" \t\r\n", value + 1);
        if (value == std::string::npos || (tag[value] != '"' && tag[value] != '\'')) {
            return "";
        }
        size_t end = tag.find(tag[value], value + 1);
        return end == std::string::npos ? "" : tag.substr(value + 1, end - value - 1);
    }
    return "";
}

} // namespace

HYL_PLATFORM_API DWORD HylCheckRequestedExecutionLevel(const char* Path)
{
    int fd = open(Path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return ERROR_SUCCESS; // the start itself reports what keeps the file from it
    }
    std::string manifest = ManifestOf(fd);
    close(fd);
    bool administrator = geteuid() == 0;
    return RequestedLevel(manifest) == "requireAdministrator" && !administrator ? ERROR_ELEVATION_REQUIRED
                                                                                : ERROR_SUCCESS;
}

HYL_PLATFORM_API DWORD HylCheckOwnExecutionLevel(void)
{
    DWORD error = HylCheckRequestedExecutionLevel("/proc/self/exe");
    if (error != ERROR_SUCCESS) {
        std::fputs("The requested operation requires elevation.\n", stderr);
    }
    return error;
}
