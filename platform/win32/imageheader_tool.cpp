// hylimageheader FILE MAJOR.MINOR: writes the PE-style header file of a user image, carrying
// the image version its callers read from the file.
#include <hyl/image_header.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv)
{
    unsigned major, minor;
    int used = 0;
    if (argc != 3 || std::sscanf(argv[2], "%u.%u%n", &major, &minor, &used) != 2 || argv[2][used] != '\0'
        || major > 0xFFFF || minor > 0xFFFF) {
        std::fprintf(stderr, "usage: hylimageheader FILE MAJOR.MINOR\n");
        return 2;
    }
    HYL_IMAGE_HEADER_FILE header;
    std::memset(&header, 0, sizeof(header));
    header.DosMagic = HYL_IMAGE_DOS_MAGIC;
    header.PeOffset = offsetof(HYL_IMAGE_HEADER_FILE, PeSignature);
    header.PeSignature = HYL_IMAGE_PE_SIGNATURE;
    header.Machine = HYL_IMAGE_MACHINE_AMD64;
    header.SizeOfOptionalHeader = sizeof(header) - offsetof(HYL_IMAGE_HEADER_FILE, Magic);
    header.Characteristics = 0x2022; // executable, large-address aware, a DLL
    header.Magic = HYL_IMAGE_PE32PLUS_MAGIC;
    header.MajorOperatingSystemVersion = 6;
    header.MajorImageVersion = (WORD)major;
    header.MinorImageVersion = (WORD)minor;
    header.MajorSubsystemVersion = 6;
    FILE* file = std::fopen(argv[1], "wb");
    if (file == nullptr || std::fwrite(&header, sizeof(header), 1, file) != 1 || std::fclose(file) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    return 0;
}
