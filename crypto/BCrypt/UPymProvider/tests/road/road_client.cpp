// An application of the machine that calls bcrypt the way applications do, naming no provider
// unless told to:
//   road_client FOLDER ROUNDS [PROVIDER]
// FOLDER holds the peer's keys, signatures and ciphertexts (FOLDER/NAME). Each of ROUNDS rounds
// runs RSA, ECDSA, DSA, ECDH and DH once: what the application produces (its public keys,
// signatures, ciphertexts, decrypted texts and derived keys) goes to FOLDER/R.NAME, and every
// call's status to FOLDER/report as "R NAME STATUS".
// "round 0" is printed once the first round is done; nothing else is printed.
//   road_client --sign ALGORITHM TIMES
// generates a key of RSA (2048 bits, PKCS #1 with SHA-256) or ECDSA_P256 and signs a hash
// TIMES times; prints "signed TIMES in SECONDS", the time of the signatures alone, and
// reports nothing.
//   road_client --vectors PROVIDER
// runs the Wycheproof tables of the algorithms the installer registers on PROVIDER; prints each
// table's counts and what came back wrong, and exits with 1 when a table did not hold.
#include <bcrypt.h>

#include "cng_vectors.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

typedef std::vector<UCHAR> Bytes;

struct Road {
    std::string Folder;
    int Round;
    std::u16string Provider; // empty: none named
    std::ofstream Report;
};

Road TheRoad;

NTSTATUS Note(const std::string& Name, NTSTATUS Status)
{
    char line[32];
    std::snprintf(line, sizeof(line), " %08x\n", (unsigned)Status);
    TheRoad.Report << TheRoad.Round << ' ' << Name << line << std::flush;
    return Status;
}

Bytes Input(const std::string& Name)
{
    std::ifstream file(TheRoad.Folder + "/" + Name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

void Output(const std::string& Name, const Bytes& Data)
{
    std::ofstream file(TheRoad.Folder + "/" + std::to_string(TheRoad.Round) + "." + Name, std::ios::binary);
    file.write((const char*)Data.data(), (std::streamsize)Data.size());
}

std::u16string Wide(const char* Text)
{
    return std::u16string(Text, Text + std::strlen(Text));
}

// The handles of one family's round, released at its end whatever happened.
struct Handles {
    BCRYPT_ALG_HANDLE Algorithm = nullptr;
    std::vector<BCRYPT_KEY_HANDLE> Keys;
    std::vector<BCRYPT_SECRET_HANDLE> Secrets;
    std::string Family;

    ~Handles()
    {
        for (BCRYPT_SECRET_HANDLE secret : Secrets) {
            Note(Family + ".destroy-secret", BCryptDestroySecret(secret));
        }
        for (BCRYPT_KEY_HANDLE key : Keys) {
            Note(Family + ".destroy-key", BCryptDestroyKey(key));
        }
        if (Algorithm != nullptr) {
            Note(Family + ".close", BCryptCloseAlgorithmProvider(Algorithm, 0));
        }
    }

    bool Open(PCWSTR Name, const std::string& As)
    {
        Family = As;
        PCWSTR provider = TheRoad.Provider.empty() ? nullptr : TheRoad.Provider.c_str();
        return NT_SUCCESS(Note(Family + ".open", BCryptOpenAlgorithmProvider(&Algorithm, Name, provider, 0)));
    }

    BCRYPT_KEY_HANDLE Generate(ULONG Bits, const std::string& Name)
    {
        BCRYPT_KEY_HANDLE key = nullptr;
        if (!NT_SUCCESS(Note(Name + ".generate", BCryptGenerateKeyPair(Algorithm, &key, Bits, 0)))) {
            return nullptr;
        }
        Keys.push_back(key);
        return key;
    }

    BCRYPT_KEY_HANDLE Finalize(BCRYPT_KEY_HANDLE Key, const std::string& Name)
    {
        return NT_SUCCESS(Note(Name + ".finalize", BCryptFinalizeKeyPair(Key, 0))) ? Key : nullptr;
    }

    BCRYPT_KEY_HANDLE Import(PCWSTR Type, const std::string& File)
    {
        Bytes blob = Input(File);
        BCRYPT_KEY_HANDLE key = nullptr;
        if (!NT_SUCCESS(Note(File + ".import", BCryptImportKeyPair(Algorithm, nullptr, Type, &key, blob.data(),
                                                   (ULONG)blob.size(), 0)))) {
            return nullptr;
        }
        Keys.push_back(key);
        return key;
    }
};

void Export(BCRYPT_KEY_HANDLE Key, PCWSTR Type, const std::string& Name)
{
    ULONG size = 0;
    if (!NT_SUCCESS(Note(Name + ".export-size", BCryptExportKey(Key, nullptr, Type, nullptr, 0, &size, 0)))) {
        return;
    }
    Bytes blob(size);
    if (NT_SUCCESS(Note(Name + ".export", BCryptExportKey(Key, nullptr, Type, blob.data(), size, &size, 0)))) {
        blob.resize(size);
        Output(Name, blob);
    }
}

// Signs the hash into R.NAME and verifies the signature with the same key.
void SignAndVerify(BCRYPT_KEY_HANDLE Key, VOID* Padding, ULONG Flags, const Bytes& Hash, const std::string& Name)
{
    ULONG size = 0;
    if (!NT_SUCCESS(Note(Name + ".sign-size", BCryptSignHash(Key, Padding, (PUCHAR)Hash.data(), (ULONG)Hash.size(),
                                                  nullptr, 0, &size, Flags)))) {
        return;
    }
    Bytes signature(size);
    if (!NT_SUCCESS(Note(Name + ".sign", BCryptSignHash(Key, Padding, (PUCHAR)Hash.data(), (ULONG)Hash.size(),
                                             signature.data(), size, &size, Flags)))) {
        return;
    }
    signature.resize(size);
    Output(Name, signature);
    Note(Name + ".verify", BCryptVerifySignature(Key, Padding, (PUCHAR)Hash.data(), (ULONG)Hash.size(),
                               signature.data(), (ULONG)signature.size(), Flags));
}

// Verifies the peer's signature FOLDER/FILE.
void VerifyPeer(BCRYPT_KEY_HANDLE Key, VOID* Padding, ULONG Flags, const Bytes& Hash, const std::string& File)
{
    Bytes signature = Input(File);
    Note(File + ".verify-peer", BCryptVerifySignature(Key, Padding, (PUCHAR)Hash.data(), (ULONG)Hash.size(),
                               signature.data(), (ULONG)signature.size(), Flags));
}

Bytes Crypt(bool Encrypting, BCRYPT_KEY_HANDLE Key, const Bytes& Input, VOID* Padding, ULONG Flags,
    const std::string& Name)
{
    auto call = Encrypting ? BCryptEncrypt : BCryptDecrypt;
    ULONG size = 0;
    if (!NT_SUCCESS(Note(Name + ".size", call(Key, (PUCHAR)Input.data(), (ULONG)Input.size(), Padding, nullptr, 0,
                                             nullptr, 0, &size, Flags)))) {
        return {};
    }
    Bytes output(size);
    if (!NT_SUCCESS(Note(Name, call(Key, (PUCHAR)Input.data(), (ULONG)Input.size(), Padding, nullptr, 0,
                                   output.data(), size, &size, Flags)))) {
        return {};
    }
    output.resize(size);
    return output;
}

// The paddings of RSA encryption: none, PKCS #1 and OAEP with SHA-256 and a label.
struct RsaPadding {
    const char* Name;
    ULONG Flags;
    VOID* Info;
};

BCRYPT_OAEP_PADDING_INFO Oaep = {(LPCWSTR)BCRYPT_SHA256_ALGORITHM, (PUCHAR) "road", 4};
BCRYPT_PKCS1_PADDING_INFO Pkcs1 = {(LPCWSTR)BCRYPT_SHA256_ALGORITHM};
BCRYPT_PSS_PADDING_INFO Pss = {(LPCWSTR)BCRYPT_SHA256_ALGORITHM, 32};
const RsaPadding EncryptionPaddings[] = {
    {"none", BCRYPT_PAD_NONE, nullptr}, {"pkcs1", BCRYPT_PAD_PKCS1, nullptr}, {"oaep", BCRYPT_PAD_OAEP, &Oaep}};
const RsaPadding SignaturePaddings[] = {{"pkcs1", BCRYPT_PAD_PKCS1, &Pkcs1}, {"pss", BCRYPT_PAD_PSS, &Pss}};

// The message of each padding: a whole modulus for none, the text otherwise.
Bytes Message(const RsaPadding& Padding)
{
    return Input(std::strcmp(Padding.Name, "none") == 0 ? "raw" : "plain");
}

// RSA: the peer's key imported (FOLDER/rsa.blob) signs, verifies the peer's signatures, decrypts
// the peer's ciphertexts and encrypts for the peer; a generated key does each once more with
// itself, and RSA_SIGN signs with a generated key. The keys go out as R.rsa-gen.pub,
// R.rsa-gen.blob (full private) and R.rsa-sign.pub.
void RunRsa(const Bytes& Hash)
{
    {
        Handles rsa;
        BCRYPT_KEY_HANDLE peer = nullptr, ours = nullptr;
        if (!rsa.Open(BCRYPT_RSA_ALGORITHM, "rsa") ||
            (peer = rsa.Import(BCRYPT_RSAFULLPRIVATE_BLOB, "rsa.blob")) == nullptr) {
            return;
        }
        for (const RsaPadding& p : SignaturePaddings) {
            SignAndVerify(peer, p.Info, p.Flags, Hash, std::string("rsa.") + p.Name + ".sig");
            VerifyPeer(peer, p.Info, p.Flags, Hash, std::string("rsa.") + p.Name + ".sig");
        }
        for (const RsaPadding& p : EncryptionPaddings) {
            std::string name = std::string("rsa.") + p.Name;
            Output(name + ".enc", Crypt(true, peer, Message(p), p.Info, p.Flags, name + ".encrypt"));
            Output(name + ".dec", Crypt(false, peer, Input(name + ".enc"), p.Info, p.Flags, name + ".decrypt"));
        }
        if ((ours = rsa.Finalize(rsa.Generate(2048, "rsa-gen"), "rsa-gen")) == nullptr) {
            return;
        }
        Export(ours, BCRYPT_RSAPUBLIC_BLOB, "rsa-gen.pub");
        Export(ours, BCRYPT_RSAFULLPRIVATE_BLOB, "rsa-gen.blob");
        for (const RsaPadding& p : EncryptionPaddings) {
            std::string name = std::string("rsa-gen.") + p.Name;
            Bytes message = Message(p);
            Bytes cipher = Crypt(true, ours, message, p.Info, p.Flags, name + ".encrypt");
            Output(name + ".enc", cipher);
            Note(name + ".same", Crypt(false, ours, cipher, p.Info, p.Flags, name + ".decrypt") == message
                                     ? STATUS_SUCCESS
                                     : STATUS_DATA_ERROR);
        }
        SignAndVerify(ours, &Pss, BCRYPT_PAD_PSS, Hash, "rsa-gen.pss.sig");
    }
    Handles sign;
    BCRYPT_KEY_HANDLE key = nullptr;
    if (!sign.Open(BCRYPT_RSA_SIGN_ALGORITHM, "rsa-sign") ||
        (key = sign.Finalize(sign.Generate(2048, "rsa-sign"), "rsa-sign")) == nullptr) {
        return;
    }
    Export(key, BCRYPT_RSAPUBLIC_BLOB, "rsa-sign.pub");
    for (const RsaPadding& p : SignaturePaddings) {
        SignAndVerify(key, p.Info, p.Flags, Hash, std::string("rsa-sign.") + p.Name + ".sig");
    }
}

// A curve or group of a signature or agreement family: the algorithm, the curve name to set on
// it (null: none), the key length and the blob types of its keys.
struct Scheme {
    const char* Name;
    PCWSTR Algorithm;
    PCWSTR Curve;
    ULONG Bits;
    PCWSTR PublicBlob;
};

const Scheme EcdsaSchemes[] = {
    {"ecdsa-p256", BCRYPT_ECDSA_P256_ALGORITHM, nullptr, 256, BCRYPT_ECCPUBLIC_BLOB},
    {"ecdsa-p384", BCRYPT_ECDSA_P384_ALGORITHM, nullptr, 384, BCRYPT_ECCPUBLIC_BLOB},
    {"ecdsa-p521", BCRYPT_ECDSA_P521_ALGORITHM, nullptr, 521, BCRYPT_ECCPUBLIC_BLOB},
    {"ecdsa-named", BCRYPT_ECDSA_ALGORITHM, u"nistP384", 0, BCRYPT_ECCPUBLIC_BLOB},
};
const Scheme DsaSchemes[] = {{"dsa", BCRYPT_DSA_ALGORITHM, nullptr, 2048, BCRYPT_DSA_PUBLIC_BLOB}};
const Scheme EcdhSchemes[] = {
    {"ecdh-p256", BCRYPT_ECDH_P256_ALGORITHM, nullptr, 256, BCRYPT_ECCPUBLIC_BLOB},
    {"ecdh-p384", BCRYPT_ECDH_P384_ALGORITHM, nullptr, 384, BCRYPT_ECCPUBLIC_BLOB},
    {"ecdh-p521", BCRYPT_ECDH_P521_ALGORITHM, nullptr, 521, BCRYPT_ECCPUBLIC_BLOB},
    {"ecdh-named", BCRYPT_ECDH_ALGORITHM, u"nistP384", 0, BCRYPT_ECCPUBLIC_BLOB},
    {"ecdh-x25519", BCRYPT_ECDH_ALGORITHM, BCRYPT_ECC_CURVE_25519, 0, BCRYPT_ECCPUBLIC_BLOB},
};
const Scheme DhSchemes[] = {{"dh", BCRYPT_DH_ALGORITHM, nullptr, 2048, BCRYPT_DH_PUBLIC_BLOB}};

// Opens the scheme's algorithm with its curve and generates and finalizes a key; a DH key takes
// the group of FOLDER/dh.parameters.
BCRYPT_KEY_HANDLE OwnKey(const Scheme& S, Handles* H)
{
    if (!H->Open(S.Algorithm, S.Name)) {
        return nullptr;
    }
    std::string name = S.Name;
    if (S.Curve != nullptr) {
        ULONG size = (ULONG)((std::char_traits<char16_t>::length(S.Curve) + 1) * sizeof(WCHAR));
        if (!NT_SUCCESS(Note(name + ".curve", BCryptSetProperty(H->Algorithm, BCRYPT_ECC_CURVE_NAME,
                                                  (PUCHAR)S.Curve, size, 0)))) {
            return nullptr;
        }
    }
    BCRYPT_KEY_HANDLE key = H->Generate(S.Bits, name);
    if (key != nullptr && S.Algorithm == std::u16string_view(BCRYPT_DH_ALGORITHM)) {
        Bytes group = Input("dh.parameters");
        if (!NT_SUCCESS(Note(name + ".group", BCryptSetProperty(key, BCRYPT_DH_PARAMETERS, group.data(),
                                                  (ULONG)group.size(), 0)))) {
            return nullptr;
        }
    }
    return key != nullptr ? H->Finalize(key, name) : nullptr;
}

// ECDSA and DSA: a generated key signs R.NAME.sig and goes out as R.NAME.pub; the peer's
// public key FOLDER/NAME.pub verifies the peer's signature FOLDER/NAME.sig.
void RunSignatures(const Scheme* Schemes, size_t Count, const Bytes& Hash)
{
    for (size_t i = 0; i < Count; i++) {
        const Scheme& s = Schemes[i];
        std::string name = s.Name;
        Handles h;
        BCRYPT_KEY_HANDLE ours = OwnKey(s, &h);
        if (ours == nullptr) {
            continue;
        }
        Export(ours, s.PublicBlob, name + ".pub");
        SignAndVerify(ours, nullptr, 0, Hash, name + ".sig");
        BCRYPT_KEY_HANDLE peer = h.Import(s.PublicBlob, name + ".pub");
        if (peer != nullptr) {
            VerifyPeer(peer, nullptr, 0, Hash, name + ".sig");
        }
    }
}

// A derivation of at most Length bytes into R.NAME, as long as it says.
void Derive(BCRYPT_SECRET_HANDLE Secret, const std::string& Name, LPCWSTR Kdf, BCryptBufferDesc* Parameters,
    ULONG Length)
{
    Bytes derived(Length);
    ULONG size = 0;
    NTSTATUS status = BCryptDeriveKey(Secret, Kdf, Parameters, derived.data(), Length, &size, 0);
    if (NT_SUCCESS(Note(Name + ".derive", status))) {
        derived.resize(size);
        Output(Name, derived);
    }
}

// ECDH and DH: a generated key agrees a secret with the peer's public key FOLDER/NAME.pub and
// derives SHA-256 of it with "HASH" into R.NAME.z; with no list, CNG's defaults, SHA1 of it with
// "HASH" into R.NAME.sha1 and the raw secret with "TRUNCATE", its size asked first, into
// R.NAME.raw; the key goes out as R.NAME.pub.
void RunAgreements(const Scheme* Schemes, size_t Count)
{
    BCryptBuffer sha256 = {sizeof(BCRYPT_SHA256_ALGORITHM), KDF_HASH_ALGORITHM, (PVOID)BCRYPT_SHA256_ALGORITHM};
    BCryptBufferDesc parameters = {BCRYPTBUFFER_VERSION, 1, &sha256};
    for (size_t i = 0; i < Count; i++) {
        const Scheme& s = Schemes[i];
        std::string name = s.Name;
        Handles h;
        BCRYPT_KEY_HANDLE ours = OwnKey(s, &h), peer = nullptr;
        if (ours == nullptr) {
            continue;
        }
        Export(ours, s.PublicBlob, name + ".pub");
        BCRYPT_SECRET_HANDLE secret = nullptr;
        if ((peer = h.Import(s.PublicBlob, name + ".pub")) == nullptr ||
            !NT_SUCCESS(Note(name + ".agree", BCryptSecretAgreement(ours, peer, &secret, 0)))) {
            continue;
        }
        h.Secrets.push_back(secret);
        Derive(secret, name + ".z", BCRYPT_KDF_HASH, &parameters, 32);
        Derive(secret, name + ".sha1", BCRYPT_KDF_HASH, nullptr, 20);
        ULONG raw = 0;
        if (NT_SUCCESS(Note(name + ".raw.size", BCryptDeriveKey(secret, BCRYPT_KDF_RAW_SECRET, nullptr, nullptr, 0,
                                                    &raw, 0)))) {
            Derive(secret, name + ".raw", BCRYPT_KDF_RAW_SECRET, nullptr, raw);
        }
    }
}

#define COUNT(a) (sizeof(a) / sizeof((a)[0]))

void RunRound(const Bytes& Hash)
{
    RunRsa(Hash);
    RunSignatures(EcdsaSchemes, COUNT(EcdsaSchemes), Hash);
    RunSignatures(DsaSchemes, COUNT(DsaSchemes), Hash);
    RunAgreements(EcdhSchemes, COUNT(EcdhSchemes));
    RunAgreements(DhSchemes, COUNT(DhSchemes));
}

// The signing loop of --sign; the exit code.
int SignTimes(const char* Algorithm, int Times)
{
    bool rsa = std::strcmp(Algorithm, "RSA") == 0;
    Handles h;
    std::u16string name = Wide(Algorithm);
    BCRYPT_KEY_HANDLE key = nullptr;
    if (!h.Open(name.c_str(), Algorithm) ||
        (key = h.Finalize(h.Generate(rsa ? 2048 : 256, Algorithm), Algorithm)) == nullptr) {
        return 1;
    }
    Bytes hash(32, 0x5a), signature(256);
    VOID* padding = rsa ? &Pkcs1 : nullptr;
    ULONG flags = rsa ? BCRYPT_PAD_PKCS1 : 0, size = 0;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < Times; i++) {
        if (!NT_SUCCESS(BCryptSignHash(key, padding, hash.data(), (ULONG)hash.size(), signature.data(),
                (ULONG)signature.size(), &size, flags))) {
            return 1;
        }
    }
    std::printf("signed %d in %.6f\n", Times,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return 0;
}

// The tables of --vectors; the exit code.
int RunVectors(const char* Provider)
{
    std::u16string provider = Wide(Provider);
    int held = 0;
    CNG_VECTOR_CALLS calls = BCryptVectorCalls(provider.c_str());
    for (const CNG_VECTOR_COUNTS& counts : RunCngVectorTables(calls, CngVectorsRegistered)) {
        std::printf("%s\n", CngVectorSummary(counts, "road").c_str());
        for (const std::string& failure : counts.Failures) {
            std::printf("  %s\n", failure.c_str());
        }
        held |= !CngVectorTableHeld(counts);
    }
    return held;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--sign") == 0) {
        return SignTimes(argv[2], std::atoi(argv[3]));
    }
    if (argc == 3 && std::strcmp(argv[1], "--vectors") == 0) {
        return RunVectors(argv[2]);
    }
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr,
            "usage: road_client FOLDER ROUNDS [PROVIDER] | --sign ALGORITHM TIMES | --vectors PROVIDER\n");
        return 2;
    }
    TheRoad.Folder = argv[1];
    TheRoad.Provider = argc == 4 ? Wide(argv[3]) : u"";
    TheRoad.Report.open(TheRoad.Folder + "/report", std::ios::app);
    Bytes hash = Input("hash");
    int rounds = std::atoi(argv[2]);
    for (TheRoad.Round = 0; TheRoad.Round < rounds; TheRoad.Round++) {
        RunRound(hash);
        if (TheRoad.Round == 0) {
            std::printf("round 0\n");
            std::fflush(stdout);
        }
    }
    return 0;
}
