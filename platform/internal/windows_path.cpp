// Windows paths mapped onto the machine folder and the host's file system.
#include <hyl/windows_path.h>

#include <hyl/machine.h>
#include <hyl/unicode.h>

#include <winerror.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include <dirent.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace hyl {

namespace {

// Paths are translated both ways between Windows spelling and the host's file system. LinuxPathOf
// has Parse reduce the text to a drive and a list of resolved names, picks the base folder from
// the drive, then walks the names through FindFolderEntry to get their spelling on disk.
// WindowsPathOf goes the other way by prefix, and Parse uses it to turn the current directory into
// the starting point of a relative path.
bool IsSeparator(char16_t c) { return c == u'\\' || c == u'/'; }

char16_t UpcaseAscii(char16_t c) { return c >= u'a' && c <= u'z' ? (char16_t)(c - u'a' + u'A') : c; }

bool SameNameIgnoringCase(std::u16string_view A, std::u16string_view B)
{
    if (A.size() != B.size()) {
        return false;
    }
    for (size_t i = 0; i < A.size(); i++) {
        if (UpcaseAscii(A[i]) != UpcaseAscii(B[i])) {
            return false;
        }
    }
    return true;
}

// Separators are not listed because AppendNames has already split the text at them.
bool IsRefusedInName(char16_t c)
{
    return c < 0x20 || c == u'<' || c == u'>' || c == u':' || c == u'"' || c == u'|' || c == u'?' || c == u'*';
}

// A path taken apart: its drive letter (upper case) and the names below the drive's root.
struct WindowsPath {
    char16_t Drive = 0;
    std::vector<std::u16string> Names;
};

// Adds the names of Text to Path, resolving . and .. (which stops at the root).
DWORD AppendNames(std::u16string_view Text, WindowsPath* Path)
{
    size_t start = 0;
    // The bound includes Text.size(), so empty text or a trailing separator gives one more, empty
    // name, which is skipped below.
    while (start <= Text.size()) {
        size_t end = start;
        while (end < Text.size() && !IsSeparator(Text[end])) {
            end++;
        }
        std::u16string_view name = Text.substr(start, end - start);
        // Names are checked before .. can remove them, so a?\..\b is refused although only b would
        // remain.
        for (char16_t c : name) {
            if (IsRefusedInName(c)) {
                return ERROR_INVALID_NAME;
            }
        }
        if (name == u"..") {
            if (!Path->Names.empty()) {
                Path->Names.pop_back();
            }
        } else if (!name.empty() && name != u".") {
            Path->Names.emplace_back(name);
        }
        start = end + 1;
    }
    return ERROR_SUCCESS;
}

DWORD ParseAbsolute(std::u16string_view Text, WindowsPath* Path)
{
    char16_t letter = UpcaseAscii(Text[0]);
    if (letter < u'A' || letter > u'Z') {
        return ERROR_INVALID_NAME;
    }
    if (Text.size() > 2 && !IsSeparator(Text[2])) {
        return ERROR_PATH_NOT_FOUND; // relative to a drive's own current directory: not kept here
    }
    Path->Drive = letter;
    // What follows the colon may be empty: C: alone gives the drive with no names, the same as
    // C:\.
    return AppendNames(Text.substr(2), Path);
}

DWORD Parse(std::u16string_view Text, WindowsPath* Path)
{
    if (Text.size() >= 2 && IsSeparator(Text[0]) && IsSeparator(Text[1])) {
        return ERROR_PATH_NOT_FOUND; // UNC and device names
    }
    if (Text.size() >= 2 && Text[1] == u':') {
        return ParseAbsolute(Text, Path);
    }
    char current[PATH_MAX];
    if (getcwd(current, sizeof(current)) == nullptr) {
        return ERROR_PATH_NOT_FOUND;
    }
    // The current directory passes the same name checks, so one with a refused character in its
    // name fails every relative path.
    DWORD error = ParseAbsolute(WindowsPathOf(current), Path);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    if (!Text.empty() && IsSeparator(Text[0])) {
        // Only the names go; the drive stays that of the current directory. From C:\Windows\Temp,
        // \x becomes C:\x.
        Path->Names.clear();
    }
    return AppendNames(Text, Path);
}

std::string Join(const std::string& Folder, const std::string& Name)
{
    return Folder == "/" ? "/" + Name : Folder + "/" + Name;
}

// The machine folder as the file system names it, so paths inside it are recognised.
std::string CanonicalMachineRoot()
{
    std::string root = MachineRoot();
    char canonical[PATH_MAX];
    // WindowsPathOf compares plain text, and getcwd returns a path without symbolic links, so a
    // root reached through a link would not match unless resolved.
    return realpath(root.c_str(), canonical) != nullptr ? std::string(canonical) : root;
}

} // namespace

bool FindFolderEntry(const std::string& Folder, const std::string& Name, std::string* Found)
{
    struct stat status;
    // The exact spelling is tried first, so it wins where names differ only by case. lstat looks
    // at the link itself, so a dangling link counts as existing.
    if (lstat(Join(Folder, Name).c_str(), &status) == 0) {
        *Found = Join(Folder, Name);
        return true;
    }
    DIR* dir = opendir(Folder.c_str());
    if (dir == nullptr) {
        return false;
    }
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        if (strcasecmp(entry->d_name, Name.c_str()) == 0) {
            *Found = Join(Folder, entry->d_name);
            found = true;
            break;
        }
    }
    closedir(dir);
    return found;
}

DWORD LinuxPathOf(std::u16string_view WindowsPathText, std::string* LinuxPath)
{
    WindowsPath path;
    DWORD error = Parse(WindowsPathText, &path);
    if (error != ERROR_SUCCESS) {
        return error;
    }
    std::string folder;
    size_t first = 0;
    // Windows stands for the machine folder itself, so its name is skipped and the walk starts at
    // the second one.
    if (path.Drive == u'C' && !path.Names.empty() && SameNameIgnoringCase(path.Names[0], u"Windows")) {
        folder = MachineRoot();
        first = 1;
    } else if (path.Drive == u'Z') {
        folder = "/";
    } else {
        return ERROR_PATH_NOT_FOUND;
    }
    for (size_t i = first; i < path.Names.size(); i++) {
        std::string name = Utf16ToUtf8(path.Names[i]);
        // folder is both input and output; Join builds the new path before it is assigned. Once a
        // name is missing, the later ones are not found either and are appended as spelled.
        if (!FindFolderEntry(folder, name, &folder)) {
            folder = Join(folder, name);
        }
    }
    *LinuxPath = folder;
    return ERROR_SUCCESS;
}

std::u16string WindowsPathOf(const std::string& LinuxPath)
{
    std::string root = CanonicalMachineRoot();
    std::u16string windows;
    std::string rest;
    // The character after the prefix must be a slash or the end, so with root /m/hyl the path
    // /m/hyl2 is not taken as inside it.
    if (LinuxPath.compare(0, root.size(), root) == 0
        && (LinuxPath.size() == root.size() || LinuxPath[root.size()] == '/')) {
        windows = u"C:\\Windows";
        rest = LinuxPath.substr(root.size());
    } else {
        windows = u"Z:";
        rest = LinuxPath == "/" ? "/" : LinuxPath;
    }
    for (char16_t c : Utf8ToUtf16(rest)) {
        windows += c == u'/' ? u'\\' : c;
    }
    return windows;
}

} // namespace hyl
