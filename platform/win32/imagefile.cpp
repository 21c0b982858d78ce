// Image files as the loader finds them: an ELF shared object, or a PE-style header file with its
// ELF code beside it; and the machine's list of signed files.
#include "private.h"

#include <hyl/image_header.h>
#include <hyl/machine.h>

// The plain digest: a program's first signed load then costs no start of OpenSSL's provider
// machinery (its configuration file, provider and name tables, about a millisecond).
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <cstring>
#include <fstream>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

// Header files are small; anything larger is no header of ours.
constexpr off_t MaximumHeaderFile = 64 * 1024;

class FileDescriptor {
public:
    explicit FileDescriptor(const std::string& Path) : Fd(open(Path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~FileDescriptor()
    {
        if (Fd >= 0) {
            close(Fd);
        }
    }
    int Fd;
};

// Reads exactly Length bytes at Offset; false on a short read or an error.
bool ReadAt(int Fd, off_t Offset, void* Buffer, size_t Length)
{
    auto* bytes = static_cast<unsigned char*>(Buffer);
    while (Length > 0) {
        ssize_t done = pread(Fd, bytes, Length, Offset);
        if (done <= 0) {
            if (done < 0 && errno == EINTR) {
                continue;
            }
            return false;
        }
        bytes += done, Length -= done, Offset += done;
    }
    return true;
}

const unsigned char ElfMagic[4] = {0x7F, 'E', 'L', 'F'};

bool IsElfFile(const std::string& Path)
{
    FileDescriptor file(Path);
    unsigned char magic[4];
    return file.Fd >= 0 && ReadAt(file.Fd, 0, magic, sizeof(magic)) && std::memcmp(magic, ElfMagic, 4) == 0;
}

// A header file whose PE signature, file header and optional header hold what a caller reads.
bool IsImageHeader(int Fd, off_t Size)
{
    if (Size < (off_t)offsetof(HYL_IMAGE_HEADER_FILE, PeSignature) || Size > MaximumHeaderFile) {
        return false;
    }
    DWORD peOffset;
    if (!ReadAt(Fd, offsetof(HYL_IMAGE_HEADER_FILE, PeOffset), &peOffset, sizeof(peOffset))
        || (off_t)peOffset > Size || Size - (off_t)peOffset < (off_t)HYL_IMAGE_HEADER_NEEDED) {
        return false;
    }
    DWORD signature;
    WORD machine, magic;
    const off_t pe = offsetof(HYL_IMAGE_HEADER_FILE, PeSignature);
    return ReadAt(Fd, peOffset, &signature, sizeof(signature)) && signature == HYL_IMAGE_PE_SIGNATURE
        && ReadAt(Fd, peOffset + offsetof(HYL_IMAGE_HEADER_FILE, Machine) - pe, &machine, sizeof(machine))
        && machine == HYL_IMAGE_MACHINE_AMD64
        && ReadAt(Fd, peOffset + offsetof(HYL_IMAGE_HEADER_FILE, Magic) - pe, &magic, sizeof(magic))
        && magic == HYL_IMAGE_PE32PLUS_MAGIC;
}

bool Sha256OfFile(const std::string& Path, std::string* Hex)
{
    FileDescriptor file(Path);
    if (file.Fd < 0) {
        return false;
    }
    SHA256_CTX context;
    SHA256_Init(&context);
    unsigned char buffer[65536];
    ssize_t length;
    while ((length = read(file.Fd, buffer, sizeof(buffer))) != 0) {
        if (length < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        SHA256_Update(&context, buffer, length);
    }
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256_Final(digest, &context);
    static const char digits[] = "0123456789abcdef";
    Hex->clear();
    for (unsigned char byte : digest) {
        *Hex += digits[byte >> 4];
        *Hex += digits[byte & 15];
    }
    return true;
}

// The digests the machine counts as signed: the first word of each line of its list.
std::set<std::string> SignedDigests()
{
    std::set<std::string> digests;
    std::ifstream list(hyl::MachinePath(WIN32_SIGNED_LIST));
    std::string line;
    while (std::getline(list, line)) {
        digests.insert(line.substr(0, line.find_first_of(" \t")));
    }
    return digests;
}

} // namespace

DWORD Win32ReadImageFiles(const std::string& Path, Win32ImageFiles* Image)
{
    FileDescriptor file(Path);
    struct stat status;
    if (file.Fd < 0 || fstat(file.Fd, &status) != 0) {
        return errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_MOD_NOT_FOUND;
    }
    unsigned char magic[4];
    if (!S_ISREG(status.st_mode) || !ReadAt(file.Fd, 0, magic, sizeof(magic))) {
        return ERROR_BAD_EXE_FORMAT;
    }
    if (std::memcmp(magic, ElfMagic, 4) == 0) {
        *Image = {Path, {Path}};
        return ERROR_SUCCESS;
    }
    std::string code = Path + HYL_IMAGE_CODE_SUFFIX;
    if ((WORD)(magic[0] | magic[1] << 8) != HYL_IMAGE_DOS_MAGIC || !IsImageHeader(file.Fd, status.st_size)
        || !IsElfFile(code)) {
        return ERROR_BAD_EXE_FORMAT;
    }
    *Image = {code, {Path, code}};
    return ERROR_SUCCESS;
}

bool Win32ImageSigned(const Win32ImageFiles& Image)
{
    std::set<std::string> digests = SignedDigests();
    for (const std::string& file : Image.Files) {
        std::string digest;
        if (!Sha256OfFile(file, &digest) || digests.count(digest) == 0) {
            return false;
        }
    }
    return true;
}
