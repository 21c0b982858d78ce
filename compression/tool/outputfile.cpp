// Duskpress's output files: a run writes a new file beside the one it replaces and renames it
// into place only once it has succeeded, so that a failed run - also one whose output is its own
// input - leaves every file as it was.
#include "duskpress.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

// New files tried beside an output before its opening fails: names a killed run left behind are
// passed over.
#define NEW_FILE_ATTEMPTS 100

bool copyName(char* destination, size_t size, const char* name)
{
    int length = snprintf(destination, size, "%s", name);
    if (length < 0 || (size_t)length >= size) {
        errno = ENAMETOOLONG;
        return false;
    }
    return true;
}

// The file a name stands for: the output of a symbolic link to a file goes to that file, and the
// link stays; a link to nothing is replaced as a name not yet taken.
bool resolveName(OutputFile* output, const char* name, const fs::file_status& status)
{
    std::error_code error;
    if (!fs::is_regular_file(status) || !fs::is_symlink(fs::symlink_status(name, error))) {
        return copyName(output->name, sizeof(output->name), name);
    }
    fs::path target = fs::canonical(name, error);
    return !error && copyName(output->name, sizeof(output->name), target.string().c_str());
}

// The longest name of one entry of a folder, in bytes.
#define ENTRY_NAME_MAX 255U

// Numbers the new files of the process, so that no two outputs of its threads share one.
std::atomic<unsigned> newFileNumber{0};

// The new file's name beside the output: the output's name with the process id, a number and
// ".tmp", the name shortened, where it must be, to fit one entry of the folder (never inside
// one character).
bool newFileName(OutputFile* output, unsigned number)
{
    char suffix[32];
    size_t suffixLength = (size_t)snprintf(suffix, sizeof(suffix), ".%lu.%u.tmp",
        (unsigned long)GetCurrentProcessId(), number);
    const char* slash = std::strrchr(output->name, '/');
    const char* entry = slash != nullptr ? slash + 1 : output->name;
    size_t keep = std::min(std::strlen(entry), ENTRY_NAME_MAX - suffixLength);
    while (keep > 0 && ((UINT8)entry[keep] & 0xC0) == 0x80) {
        keep--;
    }
    size_t head = (size_t)(entry - output->name) + keep;
    if (head + suffixLength >= sizeof(output->temporary)) {
        errno = ENAMETOOLONG;
        return false;
    }
    std::memcpy(output->temporary, output->name, head);
    std::memcpy(output->temporary + head, suffix, suffixLength + 1);
    return true;
}

// A file of its own beside the output, created only when no file has its name.
FILE* openNewFile(OutputFile* output)
{
    for (unsigned attempt = 0; attempt < NEW_FILE_ATTEMPTS; attempt++) {
        if (!newFileName(output, newFileNumber++)) {
            break;
        }
        errno = 0;
        FILE* file = std::fopen(output->temporary, "wbx");
        if (file != nullptr || errno != EEXIST) {
            return file;
        }
    }
    return nullptr;
}

} // namespace

bool openOutput(OutputFile* output, const char* name)
{
    *output = {};
    if (name[0] == 0) {
        errno = ENOENT;
        return false;
    }
    std::error_code error;
    fs::file_status status = fs::status(name, error);
    bool replaceable = fs::is_regular_file(status) || status.type() == fs::file_type::not_found;
    if (!replaceable) {
        // A device, a pipe or a folder is written as it stands: there is nothing to rename over it.
        output->file = std::fopen(name, "wb");
        return output->file != nullptr;
    }
    if (!resolveName(output, name, status)) {
        return false;
    }
    output->file = openNewFile(output);
    if (output->file == nullptr) {
        output->temporary[0] = 0;
        return false;
    }
    // The file it replaces keeps who may read and write it.
    if (fs::is_regular_file(status)) {
        fs::permissions(output->temporary, status.permissions(), error);
    }
    return true;
}

bool writeOutputFile(OutputFile* output, const UINT8* data, UINT32 length)
{
    bool written = std::fwrite(data, 1, length, output->file) == length;
    int error = errno;
    // What stdio still holds reaches the file at its close, which can fail too.
    bool closed = std::fclose(output->file) == 0;
    output->file = nullptr;
    if (!written) {
        errno = error;
    }
    return written && closed;
}

bool placeOutput(OutputFile* output)
{
    if (output->temporary[0] == 0) {
        return true;
    }
    std::error_code error;
    fs::rename(output->temporary, output->name, error);
    if (error) {
        return false;
    }
    output->temporary[0] = 0;
    return true;
}

void discardOutput(OutputFile* output)
{
    if (output->file != nullptr) {
        std::fclose(output->file);
        output->file = nullptr;
    }
    if (output->temporary[0] != 0) {
        std::remove(output->temporary);
        output->temporary[0] = 0;
    }
}
