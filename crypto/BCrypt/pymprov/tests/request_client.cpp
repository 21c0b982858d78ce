// A client process of PYMProv's host tests: crypto requests on \\.\PYMPROVUSER, built as the
// user-mode provider builds them.
//   request HEX [OUTPUT-LENGTH]
//               sends one request given as hexadecimal bytes; prints the I/O's error and the
//               status the driver wrote into the request's header:  error E status S
//   sign HASH   opens "RSA", generates a 1024-bit key pair, finalizes it, signs the SHA-256 hash
//               (hex) with PKCS #1 padding into a 256 MiB output of which only the largest
//               reply's room is mapped, verifies the signature, exports the public blob,
//               destroys the key and closes the algorithm; prints
//                 signature HEX
//                 public HEX
//   hold HASH   the same up to the signature; prints "holding" and waits to be killed
//   import-sign HASH
//               opens "RSA", imports the fixed 2048-bit key as a full private blob, signs the
//               SHA-256 hash with PKCS #1 padding, verifies, destroys the key and closes the
//               algorithm; prints
//                 signature HEX
// A failing step prints "STEP 0xSTATUS" and ends the program with 1.
#include <windows.h>
#include <bcrypt.h>
#include <ntstatus.h>

#include <pymprotocol.h>

#include <hyl/hex.h>

#include "rsa_fixed_key.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

namespace {

typedef std::vector<UCHAR> Bytes;

const ULONG KeyBits = 1024;
// Output lengths of a signature: sign and hold offer 256 MiB; import-sign a signature's room, as
// the RSA family, whose key is on the accelerator, takes no more than 4096 bytes.
const ULONG LargeOutputBytes = 256 << 20;
const ULONG SignatureBytes = 256;
const WCHAR HashName[] = u"SHA256";

HANDLE Device;

Bytes FromHex(const char* Text)
{
    Bytes bytes;
    for (size_t i = 0; Text[i] != '\0' && Text[i + 1] != '\0'; i += 2) {
        bytes.push_back((UCHAR)std::strtoul(std::string(Text + i, 2).c_str(), nullptr, 16));
    }
    return bytes;
}

std::string Hex(const Bytes& Data)
{
    return HylHex(Data.data(), Data.size());
}

// Sends one request; its operation's status, or a failure of the transport.
NTSTATUS Send(PVOID Request, ULONG Size, PVOID Output, ULONG OutputLength, PULONG Returned)
{
    DWORD returned = 0;
    if (!DeviceIoControl(Device, IOCTL_PYM_CNG_REQUEST, Request, Size, Output, OutputLength, &returned, nullptr)) {
        std::fprintf(stderr, "DeviceIoControl failed with %u\n", (unsigned)GetLastError());
        return STATUS_UNSUCCESSFUL;
    }
    if (Returned != nullptr) {
        *Returned = returned;
    }
    return ((PPYM_REQUEST_HEADER)Request)->Status;
}

void Check(const char* Step, NTSTATUS Status)
{
    if (Status != STATUS_SUCCESS) {
        std::printf("%s 0x%08X\n", Step, (unsigned)Status);
        std::exit(1);
    }
}

PYM_HANDLE OpenAlgorithm()
{
    PYM_OP_OPEN_ALGORITHM_PROVIDER request = {};
    request.Opcode = PYM_OPCODE_OPEN_ALGORITHM_PROVIDER;
    request.Size = sizeof(request);
    std::memcpy(request.AlgorithmName, BCRYPT_RSA_ALGORITHM, sizeof(BCRYPT_RSA_ALGORITHM));
    PYM_HANDLE algorithm = 0;
    Check("open", Send(&request, sizeof(request), &algorithm, sizeof(algorithm), nullptr));
    return algorithm;
}

PYM_HANDLE GenerateKeyPair(PYM_HANDLE Algorithm)
{
    PYM_OP_GENERATE_KEY_PAIR request = {{PYM_OPCODE_GENERATE_KEY_PAIR, 0, sizeof(request), Algorithm}, KeyBits, 0};
    PYM_HANDLE key = 0;
    Check("generate", Send(&request, sizeof(request), &key, sizeof(key), nullptr));
    PYM_OP_FINALIZE_KEY_PAIR finalize = {{PYM_OPCODE_FINALIZE_KEY_PAIR, 0, sizeof(finalize), key}, 0};
    Check("finalize", Send(&finalize, sizeof(finalize), nullptr, 0, nullptr));
    return key;
}

// The flat PKCS #1 padding record naming the hash.
Bytes Pkcs1Padding()
{
    PYM_PADDING_INFO_BLOB head = {PYM_PADDING_INFO_MAGIC, sizeof(head) + sizeof(HashName), sizeof(HashName), 0, 0};
    Bytes record(head.TotalSize);
    std::memcpy(record.data(), &head, sizeof(head));
    std::memcpy(record.data() + sizeof(head), HashName, sizeof(HashName));
    return record;
}

PYM_HANDLE ImportFixedKey(PYM_HANDLE Algorithm)
{
    Bytes blob = FromHex(FixedRsaFullPrivateBlobHex);
    Bytes request(sizeof(PYM_OP_IMPORT_KEY_PAIR) + blob.size());
    PYM_OP_IMPORT_KEY_PAIR* import = (PYM_OP_IMPORT_KEY_PAIR*)request.data();
    *import = {{PYM_OPCODE_IMPORT_KEY_PAIR, 0, (ULONG)request.size(), Algorithm}, {}, (ULONG)blob.size(), 0, {}};
    std::memcpy(import->BlobType, BCRYPT_RSAFULLPRIVATE_BLOB, sizeof(BCRYPT_RSAFULLPRIVATE_BLOB));
    std::memcpy(import->Data, blob.data(), blob.size());
    PYM_HANDLE key = 0;
    Check("import", Send(request.data(), (ULONG)request.size(), &key, sizeof(key), nullptr));
    return key;
}

// The signature into a buffer of OutputLength bytes of which only the largest reply's room can
// be written: the kernel uses no more of a caller's buffer than that.
Bytes SignHash(PYM_HANDLE Key, const Bytes& Hash, const Bytes& Padding, ULONG OutputLength)
{
    Bytes request(sizeof(PYM_OP_SIGN_HASH) + Hash.size());
    PYM_OP_SIGN_HASH* sign = (PYM_OP_SIGN_HASH*)request.data();
    *sign = {{PYM_OPCODE_SIGN_HASH, 0, (ULONG)request.size(), Key}, (ULONG64)(ULONG_PTR)Padding.data(),
        (ULONG)Padding.size(), (ULONG)Hash.size(), BCRYPT_PAD_PKCS1, {}};
    std::memcpy(sign->Data, Hash.data(), Hash.size());
    PUCHAR output = (PUCHAR)mmap(nullptr, OutputLength, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (output == MAP_FAILED ||
        mprotect(output, std::min<ULONG>(OutputLength, PYM_MAX_REPLY_BYTES), PROT_READ | PROT_WRITE) != 0) {
        Check("output", STATUS_NO_MEMORY);
    }
    ULONG returned = 0;
    Check("sign", Send(request.data(), (ULONG)request.size(), output, OutputLength, &returned));
    Bytes signature(output, output + returned);
    munmap(output, OutputLength);
    return signature;
}

void VerifySignature(PYM_HANDLE Key, const Bytes& Hash, const Bytes& Signature, const Bytes& Padding)
{
    Bytes request(sizeof(PYM_OP_VERIFY_SIGNATURE) + Hash.size() + Signature.size());
    PYM_OP_VERIFY_SIGNATURE* verify = (PYM_OP_VERIFY_SIGNATURE*)request.data();
    *verify = {{PYM_OPCODE_VERIFY_SIGNATURE, 0, (ULONG)request.size(), Key}, (ULONG64)(ULONG_PTR)Padding.data(),
        (ULONG)Padding.size(), (ULONG)Hash.size(), (ULONG)Signature.size(), BCRYPT_PAD_PKCS1, {}};
    std::memcpy(verify->Data, Hash.data(), Hash.size());
    std::memcpy(verify->Data + Hash.size(), Signature.data(), Signature.size());
    Check("verify", Send(request.data(), (ULONG)request.size(), nullptr, 0, nullptr));
}

Bytes ExportPublicKey(PYM_HANDLE Key)
{
    PYM_OP_EXPORT_KEY request = {{PYM_OPCODE_EXPORT_KEY, 0, sizeof(request), Key}, 0, {}, 0};
    std::memcpy(request.BlobType, BCRYPT_RSAPUBLIC_BLOB, sizeof(BCRYPT_RSAPUBLIC_BLOB));
    Bytes blob(1024);
    ULONG returned = 0;
    Check("export", Send(&request, sizeof(request), blob.data(), (ULONG)blob.size(), &returned));
    blob.resize(returned);
    return blob;
}

void DestroyKey(PYM_HANDLE Key)
{
    PYM_OP_DESTROY_KEY request = {{PYM_OPCODE_DESTROY_KEY, 0, sizeof(request), Key}};
    Check("destroy", Send(&request, sizeof(request), nullptr, 0, nullptr));
}

void CloseAlgorithm(PYM_HANDLE Algorithm)
{
    PYM_OP_CLOSE_ALGORITHM_PROVIDER request = {{PYM_OPCODE_CLOSE_ALGORITHM_PROVIDER, 0, sizeof(request), Algorithm}, 0};
    Check("close", Send(&request, sizeof(request), nullptr, 0, nullptr));
}

// The request as given, its header's status read back whether the I/O succeeded or not.
int SendRaw(const char* Hex, ULONG OutputLength)
{
    Bytes request = FromHex(Hex);
    Bytes output(OutputLength);
    DWORD returned = 0;
    BOOL done = DeviceIoControl(Device, IOCTL_PYM_CNG_REQUEST, request.data(), (DWORD)request.size(),
        output.empty() ? nullptr : output.data(), (DWORD)output.size(), &returned, nullptr);
    NTSTATUS status = 0;
    if (request.size() >= FIELD_OFFSET(PYM_REQUEST_HEADER, Size)) {
        std::memcpy(&status, request.data() + FIELD_OFFSET(PYM_REQUEST_HEADER, Status), sizeof(status));
    }
    std::printf("error %u status %08X\n", done ? 0u : (unsigned)GetLastError(), (unsigned)status);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string command = argc >= 3 ? argv[1] : "";
    bool raw = command == "request" && argc <= 4;
    if (!raw && (argc != 3 || (command != "sign" && command != "hold" && command != "import-sign"))) {
        std::fprintf(stderr, "usage: %s sign|hold|import-sign SHA256-HEX | request HEX [OUTPUT-LENGTH]\n", argv[0]);
        return 2;
    }
    Device = CreateFileW(PYM_USER_DEVICE_PATH, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
        nullptr, OPEN_EXISTING, 0, nullptr);
    if (Device == INVALID_HANDLE_VALUE) {
        std::printf("device %u\n", (unsigned)GetLastError());
        return 1;
    }
    if (raw) {
        return SendRaw(argv[2], argc == 4 ? (ULONG)std::strtoul(argv[3], nullptr, 10) : 0);
    }
    Bytes hash = FromHex(argv[2]);
    Bytes padding = Pkcs1Padding();
    PYM_HANDLE algorithm = OpenAlgorithm();
    PYM_HANDLE key = command == "import-sign" ? ImportFixedKey(algorithm) : GenerateKeyPair(algorithm);
    Bytes signature = SignHash(key, hash, padding, command == "import-sign" ? SignatureBytes : LargeOutputBytes);
    if (command == "hold") {
        std::printf("holding\n");
        std::fflush(stdout);
        for (;;) {
            pause();
        }
    }
    VerifySignature(key, hash, signature, padding);
    Bytes publicBlob = ExportPublicKey(key);
    DestroyKey(key);
    CloseAlgorithm(algorithm);
    std::printf("signature %s\n", Hex(signature).c_str());
    if (command == "sign") {
        std::printf("public %s\n", Hex(publicBlob).c_str());
    }
    CloseHandle(Device);
    return 0;
}
