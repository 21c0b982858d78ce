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
//   tls-prf PROTOCOL LABEL SEED
//               opens "ECDH_P256", imports NIST's first P-256 shared-secret pair (our private key,
//               their public key), agrees the secret and derives "TLS_PRF" with the label (text),
//               the seed (hex) and the protocol version (decimal); destroys what it made and prints
//                 derived HEX
//   x25519 PRIVATE PUBLIC PEER
//               opens "ECDH", names the curve "curve25519", imports the private scalar with its
//               u-coordinate and the peer's u-coordinate (all hex), agrees and prints the raw secret
//               of the reply and whether software agreed it:  secret HEX software N
//   control CODE OUTPUT-LENGTH
//               sends the buffered control code (hex) with no input and an output of the given
//               length; prints the I/O's error and the bytes returned:  error E output HEX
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

PYM_HANDLE OpenAlgorithm(const std::u16string& Name)
{
    PYM_OP_OPEN_ALGORITHM_PROVIDER request = {};
    request.Opcode = PYM_OPCODE_OPEN_ALGORITHM_PROVIDER;
    request.Size = sizeof(request);
    std::memcpy(request.AlgorithmName, Name.c_str(), (Name.size() + 1) * sizeof(WCHAR));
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

PYM_HANDLE ImportKey(PYM_HANDLE Algorithm, const std::u16string& Type, const Bytes& Blob)
{
    Bytes request(sizeof(PYM_OP_IMPORT_KEY_PAIR) + Blob.size());
    PYM_OP_IMPORT_KEY_PAIR* import = (PYM_OP_IMPORT_KEY_PAIR*)request.data();
    *import = {{PYM_OPCODE_IMPORT_KEY_PAIR, 0, (ULONG)request.size(), Algorithm}, {}, (ULONG)Blob.size(), 0, {}};
    std::memcpy(import->BlobType, Type.c_str(), (Type.size() + 1) * sizeof(WCHAR));
    std::memcpy(import->Data, Blob.data(), Blob.size());
    PYM_HANDLE key = 0;
    Check("import", Send(request.data(), (ULONG)request.size(), &key, sizeof(key), nullptr));
    return key;
}

// The signature, written into Output's OutputLength bytes.
Bytes SignHashInto(PYM_HANDLE Key, const Bytes& Hash, const Bytes& Padding, PUCHAR Output, ULONG OutputLength)
{
    Bytes request(sizeof(PYM_OP_SIGN_HASH) + Hash.size());
    PYM_OP_SIGN_HASH* sign = (PYM_OP_SIGN_HASH*)request.data();
    *sign = {{PYM_OPCODE_SIGN_HASH, 0, (ULONG)request.size(), Key}, (ULONG64)(ULONG_PTR)Padding.data(),
        (ULONG)Padding.size(), (ULONG)Hash.size(), BCRYPT_PAD_PKCS1, {}};
    std::memcpy(sign->Data, Hash.data(), Hash.size());
    ULONG returned = 0;
    Check("sign", Send(request.data(), (ULONG)request.size(), Output, OutputLength, &returned));
    return Bytes(Output, Output + returned);
}

// The signature into a buffer of OutputLength bytes of which only the largest reply's room can
// be written: the kernel uses no more of a caller's buffer than that.
Bytes SignHash(PYM_HANDLE Key, const Bytes& Hash, const Bytes& Padding, ULONG OutputLength)
{
    PUCHAR output = (PUCHAR)mmap(nullptr, OutputLength, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (output == MAP_FAILED ||
        mprotect(output, std::min<ULONG>(OutputLength, PYM_MAX_REPLY_BYTES), PROT_READ | PROT_WRITE) != 0) {
        Check("output", STATUS_NO_MEMORY);
    }
    Bytes signature = SignHashInto(Key, Hash, Padding, output, OutputLength);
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

// An ECC key blob of P-256: the header, then X, Y and, for a private key, d.
Bytes EccBlob(ULONG Magic, const char* X, const char* Y, const char* D)
{
    BCRYPT_ECCKEY_BLOB header = {Magic, 32};
    Bytes blob((PUCHAR)&header, (PUCHAR)&header + sizeof(header));
    for (const char* part : {X, Y, D}) {
        Bytes bytes = FromHex(part);
        blob.insert(blob.end(), bytes.begin(), bytes.end());
    }
    return blob;
}

// The secret's handle; the reply's raw secret and its software flag go to Raw and Software.
PYM_HANDLE AgreeSecret(PYM_HANDLE Private, PYM_HANDLE Public, Bytes* Raw = nullptr, ULONG* Software = nullptr)
{
    PYM_OP_SECRET_AGREEMENT request = {};
    request.Header = {PYM_OPCODE_SECRET_AGREEMENT, 0, sizeof(request), Private};
    request.PublicKey = Public;
    request.Reply.Length = PYM_AGREEMENT_SECRET_CAPACITY;
    Bytes reply(sizeof(PYM_AGREEMENT_REPLY) + PYM_AGREEMENT_SECRET_CAPACITY);
    Check("agree", Send(&request, sizeof(request), reply.data(), (ULONG)reply.size(), nullptr));
    PYM_AGREEMENT_REPLY answer;
    std::memcpy(&answer, reply.data(), sizeof(answer));
    if (Raw != nullptr) {
        Raw->assign(reply.begin() + sizeof(answer), reply.begin() + sizeof(answer) + answer.Length);
        *Software = answer.SoftwareOnly;
    }
    return answer.Secret;
}

// "TLS_PRF" through the request's parameter area: label, seed and protocol buffers.
Bytes DeriveTlsPrf(PYM_HANDLE Secret, const std::string& Label, const Bytes& Seed, ULONG Protocol)
{
    std::u16string kdf = BCRYPT_KDF_TLS_PRF;
    Bytes variable((PUCHAR)kdf.c_str(), (PUCHAR)kdf.c_str() + (kdf.size() + 1) * sizeof(WCHAR));
    const Bytes parts[] = {Bytes(Label.begin(), Label.end()), Seed, Bytes((PUCHAR)&Protocol, (PUCHAR)(&Protocol + 1))};
    const ULONG types[] = {KDF_TLS_PRF_LABEL, KDF_TLS_PRF_SEED, KDF_TLS_PRF_PROTOCOL};
    PYM_BUFFER_DESC_WIRE descriptor = {BCRYPTBUFFER_VERSION, 3, 0};
    variable.insert(variable.end(), (PUCHAR)&descriptor, (PUCHAR)(&descriptor + 1));
    for (int i = 0; i < 3; i++) {
        PYM_BUFFER_WIRE entry = {(ULONG)parts[i].size(), types[i], 0};
        variable.insert(variable.end(), (PUCHAR)&entry, (PUCHAR)(&entry + 1));
    }
    for (const Bytes& part : parts) {
        variable.insert(variable.end(), part.begin(), part.end());
    }
    ULONG parameters = (ULONG)(variable.size() - (kdf.size() + 1) * sizeof(WCHAR));
    Bytes request(offsetof(PYM_OP_DERIVE_KEY, Data) + variable.size());
    PYM_OP_DERIVE_KEY head = {{PYM_OPCODE_DERIVE_KEY, 0, (ULONG)request.size(), Secret},
        (ULONG)((kdf.size() + 1) * sizeof(WCHAR)), parameters, 48, 0, {}};
    std::memcpy(request.data(), &head, offsetof(PYM_OP_DERIVE_KEY, Data));
    std::memcpy(request.data() + offsetof(PYM_OP_DERIVE_KEY, Data), variable.data(), variable.size());
    Bytes derived(48);
    ULONG returned = 0;
    Check("derive", Send(request.data(), (ULONG)request.size(), derived.data(), (ULONG)derived.size(), &returned));
    derived.resize(returned);
    return derived;
}

void DestroySecret(PYM_HANDLE Secret)
{
    PYM_OP_DESTROY_SECRET request = {{PYM_OPCODE_DESTROY_SECRET, 0, sizeof(request), Secret}};
    Check("destroy secret", Send(&request, sizeof(request), nullptr, 0, nullptr));
}

void CloseAlgorithm(PYM_HANDLE Algorithm)
{
    PYM_OP_CLOSE_ALGORITHM_PROVIDER request = {{PYM_OPCODE_CLOSE_ALGORITHM_PROVIDER, 0, sizeof(request), Algorithm}, 0};
    Check("close", Send(&request, sizeof(request), nullptr, 0, nullptr));
}

// NIST CAVS ECC CDH, P-256, COUNT = 0: our private key and their public key.
int DeriveFromNistPair(const char* Protocol, const char* Label, const char* SeedHex)
{
    PYM_HANDLE algorithm = OpenAlgorithm(BCRYPT_ECDH_P256_ALGORITHM);
    PYM_HANDLE ours = ImportKey(algorithm, BCRYPT_ECCPRIVATE_BLOB,
        EccBlob(BCRYPT_ECDH_PRIVATE_P256_MAGIC, "ead218590119e8876b29146ff89ca61770c4edbbf97d38ce385ed281d8a6b230",
            "28af61281fd35e2fa7002523acc85a429cb06ee6648325389f59edfce1405141",
            "7d7dc5f71eb29ddaf80d6214632eeae03d9058af1fb6d22ed80badb62bc1a534"));
    PYM_HANDLE theirs = ImportKey(algorithm, BCRYPT_ECCPUBLIC_BLOB,
        EccBlob(BCRYPT_ECDH_PUBLIC_P256_MAGIC, "700c48f77f56584c5cc632ca65640db91b6bacce3a4df6b42ce7cc838833d287",
            "db71e509e3fd9b060ddb20ba5c51dcc5948d46fbf640dfe0441782cab85fa4ac", ""));
    PYM_HANDLE secret = AgreeSecret(ours, theirs);
    Bytes derived = DeriveTlsPrf(secret, Label, FromHex(SeedHex), (ULONG)std::strtoul(Protocol, nullptr, 10));
    DestroySecret(secret);
    DestroyKey(theirs);
    DestroyKey(ours);
    CloseAlgorithm(algorithm);
    std::printf("derived %s\n", Hex(derived).c_str());
    return 0;
}

void SetProperty(PYM_HANDLE Object, const std::u16string& Property, const Bytes& Value)
{
    Bytes request(offsetof(PYM_OP_SET_PROPERTY, Data) + Value.size());
    PYM_OP_SET_PROPERTY head = {{PYM_OPCODE_SET_PROPERTY, 0, (ULONG)request.size(), Object}, {}, (ULONG)Value.size(), 0, {}};
    std::memcpy(head.Property, Property.c_str(), (Property.size() + 1) * sizeof(WCHAR));
    std::memcpy(request.data(), &head, offsetof(PYM_OP_SET_PROPERTY, Data));
    std::memcpy(request.data() + offsetof(PYM_OP_SET_PROPERTY, Data), Value.data(), Value.size());
    Check("set property", Send(request.data(), (ULONG)request.size(), nullptr, 0, nullptr));
}

// X25519 on the named-curve family: both keys imported in plain blobs, Y all zero.
int AgreeX25519(const char* PrivateHex, const char* PublicHex, const char* PeerHex)
{
    PYM_HANDLE algorithm = OpenAlgorithm(BCRYPT_ECDH_ALGORITHM);
    std::u16string curve = BCRYPT_ECC_CURVE_25519;
    SetProperty(algorithm, BCRYPT_ECC_CURVE_NAME,
        Bytes((PUCHAR)curve.c_str(), (PUCHAR)curve.c_str() + (curve.size() + 1) * sizeof(WCHAR)));
    std::string zero(64, '0');
    PYM_HANDLE ours = ImportKey(algorithm, BCRYPT_ECCPRIVATE_BLOB,
        EccBlob(BCRYPT_ECDH_PRIVATE_GENERIC_MAGIC, PublicHex, zero.c_str(), PrivateHex));
    PYM_HANDLE theirs =
        ImportKey(algorithm, BCRYPT_ECCPUBLIC_BLOB, EccBlob(BCRYPT_ECDH_PUBLIC_GENERIC_MAGIC, PeerHex, zero.c_str(), ""));
    Bytes secret;
    ULONG software = 0;
    PYM_HANDLE agreed = AgreeSecret(ours, theirs, &secret, &software);
    DestroySecret(agreed);
    DestroyKey(theirs);
    DestroyKey(ours);
    CloseAlgorithm(algorithm);
    std::printf("secret %s software %u\n", Hex(secret).c_str(), (unsigned)software);
    return 0;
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

// A buffered control code with no input; whatever comes back is printed.
int SendControl(ULONG Code, ULONG OutputLength)
{
    Bytes output(OutputLength);
    DWORD returned = 0;
    BOOL done = DeviceIoControl(Device, Code, nullptr, 0, output.empty() ? nullptr : output.data(), OutputLength,
        &returned, nullptr);
    output.resize(std::min<DWORD>(returned, OutputLength));
    std::printf("error %u output %s\n", done ? 0u : (unsigned)GetLastError(), Hex(output).c_str());
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    std::string command = argc >= 3 ? argv[1] : "";
    bool raw = command == "request" && argc <= 4;
    bool tls = command == "tls-prf" && argc == 5;
    bool control = command == "control" && argc == 4;
    bool x25519 = command == "x25519" && argc == 5;
    bool repeated = command == "import-sign-times" && argc == 4;
    if (!raw && !tls && !control && !x25519 && !repeated &&
        (argc != 3 || (command != "sign" && command != "hold" && command != "import-sign"))) {
        std::fprintf(stderr,
            "usage: %s sign|hold|import-sign SHA256-HEX | request HEX [OUTPUT-LENGTH] | tls-prf PROTOCOL LABEL SEED"
            " | x25519 PRIVATE PUBLIC PEER | control CODE OUTPUT-LENGTH | import-sign-times SHA256-HEX COUNT\n",
            argv[0]);
        return 2;
    }
    Device = CreateFileW(PYM_USER_DEVICE_PATH, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
        nullptr, OPEN_EXISTING, 0, nullptr);
    if (Device == INVALID_HANDLE_VALUE) {
        std::printf("device %u\n", (unsigned)GetLastError());
        return 1;
    }
    if (control) {
        return SendControl((ULONG)std::strtoul(argv[2], nullptr, 16), (ULONG)std::strtoul(argv[3], nullptr, 10));
    }
    if (raw) {
        return SendRaw(argv[2], argc == 4 ? (ULONG)std::strtoul(argv[3], nullptr, 10) : 0);
    }
    if (x25519) {
        int code = AgreeX25519(argv[2], argv[3], argv[4]);
        CloseHandle(Device);
        return code;
    }
    if (tls) {
        int code = DeriveFromNistPair(argv[2], argv[3], argv[4]);
        CloseHandle(Device);
        return code;
    }
    Bytes hash = FromHex(argv[2]);
    Bytes padding = Pkcs1Padding();
    PYM_HANDLE algorithm = OpenAlgorithm(BCRYPT_RSA_ALGORITHM);
    if (repeated) {
        // Signatures one after another with the imported key, for the rate of a client process.
        PYM_HANDLE key = ImportKey(algorithm, BCRYPT_RSAFULLPRIVATE_BLOB, FromHex(FixedRsaFullPrivateBlobHex));
        long count = std::strtol(argv[3], nullptr, 10);
        Bytes output(SignatureBytes);
        for (long i = 0; i < count; ++i) {
            SignHashInto(key, hash, padding, output.data(), SignatureBytes);
        }
        DestroyKey(key);
        CloseAlgorithm(algorithm);
        CloseHandle(Device);
        std::printf("signed %ld\n", count);
        return 0;
    }
    PYM_HANDLE key = command == "import-sign"
                         ? ImportKey(algorithm, BCRYPT_RSAFULLPRIVATE_BLOB, FromHex(FixedRsaFullPrivateBlobHex))
                         : GenerateKeyPair(algorithm);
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
