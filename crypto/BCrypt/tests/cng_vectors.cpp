// The tables of Wycheproof's files over CNG's calls: one runner per kind of file, the keys of
// each group or vector imported as CNG's blobs carry them, every answer judged by the vector's
// expected result.
#include "cng_vectors.h"

#include <nlohmann/json.hpp>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string_view>

namespace {

using json = nlohmann::json;
typedef std::vector<UCHAR> Bytes;

// What fills every output buffer before a call: a refused call must leave it so.
constexpr UCHAR Pattern = 0xA5;

Bytes Hex(std::string Text)
{
    if (Text.size() % 2 != 0) {
        Text.insert(Text.begin(), '0');
    }
    Bytes bytes(Text.size() / 2);
    for (size_t i = 0; i < bytes.size(); i++) {
        bytes[i] = (UCHAR)std::stoul(Text.substr(2 * i, 2), nullptr, 16);
    }
    return bytes;
}

Bytes Field(const json& Object, const char* Name)
{
    return Hex(Object.at(Name).get<std::string>());
}

// A big-endian number as exactly Length bytes; empty when it does not fit.
Bytes Sized(Bytes Number, size_t Length)
{
    size_t zeros = 0;
    while (zeros < Number.size() && Number[zeros] == 0) {
        zeros++;
    }
    Number.erase(Number.begin(), Number.begin() + (ptrdiff_t)zeros);
    if (Number.size() > Length) {
        return {};
    }
    Number.insert(Number.begin(), Length - Number.size(), 0);
    return Number;
}

// A big-endian number without its leading zero bytes, as RSA blobs carry it.
Bytes Stripped(const Bytes& Number)
{
    size_t zeros = 0;
    while (zeros + 1 < Number.size() && Number[zeros] == 0) {
        zeros++;
    }
    return Bytes(Number.begin() + (ptrdiff_t)zeros, Number.end());
}

void Append(Bytes* To, const Bytes& Part)
{
    To->insert(To->end(), Part.begin(), Part.end());
}

template <typename Header> Bytes Blob(const Header& Head, std::initializer_list<Bytes> Parts)
{
    Bytes blob((const UCHAR*)&Head, (const UCHAR*)&Head + sizeof(Head));
    for (const Bytes& part : Parts) {
        Append(&blob, part);
    }
    return blob;
}

ULONG Size(const Bytes& Data)
{
    return (ULONG)Data.size();
}

// CNG takes an empty input as any pointer with length 0; a vector's empty buffer has none.
PUCHAR Data(Bytes& Data)
{
    static UCHAR none[1];
    return Data.empty() ? none : Data.data();
}

bool Untouched(const Bytes& Output)
{
    return std::all_of(Output.begin(), Output.end(), [](UCHAR b) { return b == Pattern; });
}

// The first Length bytes of Output are Expected.
bool Gives(const Bytes& Output, ULONG Length, const Bytes& Expected)
{
    return Length == Expected.size() && Length <= Output.size() &&
           std::equal(Expected.begin(), Expected.end(), Output.begin());
}

std::u16string Wide(std::string_view Text)
{
    return std::u16string(Text.begin(), Text.end());
}

std::string StatusText(NTSTATUS Status)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08x", (unsigned)Status);
    return text;
}

// "a nonce of 12 bytes".
std::string Length(size_t Count, const char* What)
{
    return std::string(What) + " of " + std::to_string(Count) + (Count == 1 ? " byte" : " bytes");
}

// "SHA-256" as OpenSSL fetches it and as CNG names it ("SHA256").
Bytes Digest(const std::string& Sha, const Bytes& Message)
{
    EVP_MD* md = EVP_MD_fetch(nullptr, Sha.c_str(), nullptr);
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned length = 0;
    if (md == nullptr || EVP_Digest(Message.data(), Message.size(), digest.data(), &length, md, nullptr) != 1) {
        length = 0;
    }
    EVP_MD_free(md);
    digest.resize(length);
    return digest;
}

std::u16string CngHashName(const std::string& Sha)
{
    std::string name = Sha;
    name.erase(std::remove(name.begin(), name.end(), '-'), name.end());
    return Wide(name);
}

// One vector's answer: its status, whether a success gave the expected output, and whether a
// refusal left every output buffer as it was.
struct Outcome {
    NTSTATUS Status;
    bool Right;
    bool Untouched;
};

Outcome Refused(NTSTATUS Status)
{
    return {Status, false, true};
}

void Fail(CNG_VECTOR_COUNTS* Counts, const json& Test, const std::string& What)
{
    std::string comment = Test.value("comment", "");
    Counts->Failures.push_back("tcId " + std::to_string(Test.at("tcId").get<int>()) +
                               (comment.empty() ? "" : " (" + comment + ")") + ": " + What);
}

// The answer judged by the vector's result; NotTaken names the length of the vector that the
// calls do not take (empty when they take it all), for which a refusal is counted apart.
void Judge(CNG_VECTOR_COUNTS* Counts, const json& Test, const Outcome& Answer, const std::string& NotTaken = "")
{
    std::string result = Test.at("result").get<std::string>();
    bool accepted = NT_SUCCESS(Answer.Status);
    if (accepted && result == "invalid") {
        Fail(Counts, Test, "an invalid vector accepted");
    } else if (accepted && !Answer.Right) {
        Fail(Counts, Test, "a wrong output");
    } else if (!accepted && !Answer.Untouched) {
        Fail(Counts, Test, "refused with " + StatusText(Answer.Status) + " and the output buffer written");
    } else if (!accepted && !NotTaken.empty()) {
        Counts->Refused[NotTaken]++;
    } else if (!accepted && result == "valid") {
        Fail(Counts, Test, "a valid vector refused with " + StatusText(Answer.Status));
    } else {
        Counts->Passed++;
    }
}

// A key, algorithm or secret of the calls, released at scope end.
struct Algorithm {
    const CNG_VECTOR_CALLS& Calls;
    PVOID Handle = nullptr;
    NTSTATUS Status;

    // The algorithm with its curve name or chaining mode (Property null: none).
    Algorithm(const CNG_VECTOR_CALLS& C, LPCWSTR Name, LPCWSTR Property, LPCWSTR Value) : Calls(C)
    {
        Status = Calls.OpenAlgorithmProvider(&Handle, Name, 0);
        if (NT_SUCCESS(Status) && Property != nullptr) {
            std::u16string value = Value;
            Status = Calls.SetProperty(Handle, Property, (PUCHAR)value.c_str(), Size(value), 0);
        }
    }
    ~Algorithm()
    {
        if (Handle != nullptr) {
            Calls.CloseAlgorithmProvider(Handle, 0);
        }
    }
    static ULONG Size(const std::u16string& Value) { return (ULONG)((Value.size() + 1) * sizeof(WCHAR)); }
};

struct Key {
    const CNG_VECTOR_CALLS& Calls;
    PVOID Handle = nullptr;
    std::vector<ULONG64> Object; // a symmetric key's object, aligned as pool memory is

    explicit Key(const CNG_VECTOR_CALLS& C) : Calls(C) {}
    ~Key()
    {
        if (Handle != nullptr) {
            Calls.DestroyKey(Handle);
        }
    }

    NTSTATUS Import(PVOID Algorithm, LPCWSTR Type, Bytes Blob)
    {
        return Calls.ImportKeyPair(Algorithm, nullptr, Type, &Handle, Blob.data(), Size(Blob), 0);
    }

    NTSTATUS Generate(PVOID Algorithm, Bytes Secret)
    {
        ULONG length = 0, size = 0;
        NTSTATUS status = Calls.GetProperty(Algorithm, BCRYPT_OBJECT_LENGTH, (PUCHAR)&length, sizeof(length), &size, 0);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        Object.assign(length / 8 + 1, 0);
        return Calls.GenerateSymmetricKey(Algorithm, &Handle, (PUCHAR)Object.data(), (ULONG)(Object.size() * 8),
            Data(Secret), Size(Secret), 0);
    }
};

struct Secret {
    const CNG_VECTOR_CALLS& Calls;
    PVOID Handle = nullptr;

    explicit Secret(const CNG_VECTOR_CALLS& C) : Calls(C) {}
    ~Secret()
    {
        if (Handle != nullptr) {
            Calls.DestroySecret(Handle);
        }
    }
};

struct VectorScheme;
typedef void RUN_TABLE(const CNG_VECTOR_CALLS& Calls, const VectorScheme& Scheme, const json& File,
    CNG_VECTOR_COUNTS* Counts);

// A file and the way it runs: the algorithm, its curve name or chaining mode, the blob magics
// of its keys, the derivation of an agreed secret.
struct VectorScheme {
    const char* File;
    const char* Name;
    ULONG Kind;
    RUN_TABLE* Run;
    LPCWSTR Algorithm;
    LPCWSTR Property;
    LPCWSTR Value;
    ULONG PublicMagic;
    ULONG PrivateMagic;
    LPCWSTR Kdf;
};

// Every vector of every group, with the group it belongs to.
template <typename RunOne> void EachTest(const json& File, RunOne Run)
{
    for (const json& group : File.at("testGroups")) {
        for (const json& test : group.at("tests")) {
            Run(group, test);
        }
    }
}

// The algorithm of a table, or one failure that says why it did not open.
bool Opened(const Algorithm& A, const VectorScheme& Scheme, CNG_VECTOR_COUNTS* Counts)
{
    if (!NT_SUCCESS(A.Status)) {
        Counts->Failures.push_back(std::string("opening ") + Scheme.Name + " refused with " + StatusText(A.Status));
    }
    return NT_SUCCESS(A.Status);
}

// What an ECCPUBLICBLOB of the curve cannot carry: all but an uncompressed point of its length.
std::string UncarriedPoint(const Bytes& Point, ULONG Coordinate)
{
    if (Point.size() == 1 + 2 * (size_t)Coordinate && Point[0] == 0x04) {
        return "";
    }
    if (Point.size() == 1 + (size_t)Coordinate && (Point[0] == 0x02 || Point[0] == 0x03)) {
        return "a compressed peer point";
    }
    return Length(Point.size(), "a peer point");
}

// X and Y of d·G on the named curve, each Coordinate bytes; empty when d is no private key.
Bytes PublicPoint(int Nid, const Bytes& D, ULONG Coordinate)
{
    EC_GROUP* group = EC_GROUP_new_by_curve_name(Nid);
    EC_POINT* point = group != nullptr ? EC_POINT_new(group) : nullptr;
    BIGNUM* d = BN_bin2bn(D.data(), (int)D.size(), nullptr);
    Bytes encoded(1 + 2 * (size_t)Coordinate);
    bool done = point != nullptr && d != nullptr && EC_POINT_mul(group, point, d, nullptr, nullptr, nullptr) == 1 &&
                EC_POINT_point2oct(group, point, POINT_CONVERSION_UNCOMPRESSED, encoded.data(), encoded.size(),
                    nullptr) == encoded.size();
    BN_clear_free(d);
    EC_POINT_free(point);
    EC_GROUP_free(group);
    return done ? Bytes(encoded.begin() + 1, encoded.end()) : Bytes();
}

// X25519's public u of a private scalar, in RFC 7748's byte order.
Bytes X25519Public(const Bytes& D)
{
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, D.data(), D.size());
    Bytes u(32);
    size_t length = u.size();
    bool done = key != nullptr && EVP_PKEY_get_raw_public_key(key, u.data(), &length) == 1;
    EVP_PKEY_free(key);
    return done ? u : Bytes();
}

bool IsCurve25519(const VectorScheme& Scheme)
{
    return Scheme.Value != nullptr && std::u16string_view(Scheme.Value) == BCRYPT_ECC_CURVE_25519;
}

// The agreed secret as the scheme derives it from Shared: "TRUNCATE" little-endian (curve25519's
// bytes as RFC 7748 writes them), "HASH" its SHA-256.
Bytes Derived(const VectorScheme& Scheme, Bytes Shared)
{
    if (std::u16string_view(Scheme.Kdf) == BCRYPT_KDF_HASH) {
        return Digest("SHA-256", Shared);
    }
    if (!IsCurve25519(Scheme)) {
        std::reverse(Shared.begin(), Shared.end());
    }
    return Shared;
}

// The curves of the ECDH files, as the files and OpenSSL name them.
struct NamedCurve {
    const char* Name;
    int Nid;
    ULONG Coordinate;
};

const NamedCurve NamedCurves[] = {
    {"secp256r1", NID_X9_62_prime256v1, 32}, {"secp384r1", NID_secp384r1, 48}, {"secp521r1", NID_secp521r1, 66}};

const NamedCurve* CurveNamed(const std::string& Name)
{
    for (const NamedCurve& curve : NamedCurves) {
        if (Name == curve.Name) {
            return &curve;
        }
    }
    return nullptr;
}

// The vector's private key with the peer's point: the agreement and the scheme's derivation;
// none when the private key itself is refused, which is a failure of its own.
std::optional<Outcome> Agree(const CNG_VECTOR_CALLS& Calls, const VectorScheme& Scheme, PVOID Algorithm,
    const Bytes& PrivateBlob, const Bytes& PublicBlob, const Bytes& Expected, CNG_VECTOR_COUNTS* Counts,
    const json& Test)
{
    Key own(Calls), peer(Calls);
    NTSTATUS status = own.Import(Algorithm, BCRYPT_ECCPRIVATE_BLOB, PrivateBlob);
    if (!NT_SUCCESS(status)) {
        Fail(Counts, Test, "the vector's private key refused with " + StatusText(status));
        return std::nullopt;
    }
    status = peer.Import(Algorithm, BCRYPT_ECCPUBLIC_BLOB, PublicBlob);
    if (!NT_SUCCESS(status)) {
        return Refused(status);
    }
    Secret secret(Calls);
    status = Calls.SecretAgreement(own.Handle, peer.Handle, &secret.Handle, 0);
    if (!NT_SUCCESS(status)) {
        return Refused(status);
    }
    BCryptBuffer sha256 = {sizeof(BCRYPT_SHA256_ALGORITHM), KDF_HASH_ALGORITHM, (PVOID)BCRYPT_SHA256_ALGORITHM};
    BCryptBufferDesc parameters = {BCRYPTBUFFER_VERSION, 1, &sha256};
    bool hash = std::u16string_view(Scheme.Kdf) == BCRYPT_KDF_HASH;
    Bytes output(Expected.size(), Pattern);
    ULONG length = 0;
    status = Calls.DeriveKey(secret.Handle, Scheme.Kdf, hash ? &parameters : nullptr, output.data(), Size(output),
        &length, 0);
    return Outcome{status, Gives(output, length, Expected), Untouched(output)};
}

// Each vector's own private key, its blob's point the one its scalar gives, with the peer's point.
void RunEcdh(const CNG_VECTOR_CALLS& Calls, const VectorScheme& Scheme, const json& File, CNG_VECTOR_COUNTS* Counts)
{
    Algorithm algorithm(Calls, Scheme.Algorithm, Scheme.Property, Scheme.Value);
    if (!Opened(algorithm, Scheme, Counts)) {
        return;
    }
    EachTest(File, [&](const json& Group, const json& Test) {
        bool montgomery = IsCurve25519(Scheme);
        const NamedCurve* curve = montgomery ? nullptr : CurveNamed(Group.at("curve").get<std::string>());
        if (!montgomery && curve == nullptr) {
            Fail(Counts, Test, "a curve of no table");
            return;
        }
        ULONG coordinate = montgomery ? 32 : curve->Coordinate;
        Bytes point = Field(Test, "public"), d = Field(Test, "private");
        Bytes peerXy, ownXy;
        if (montgomery) {
            peerXy = point;
            Append(&peerXy, Bytes(32, 0));
            ownXy = X25519Public(d);
            Append(&ownXy, Bytes(32, 0));
        } else {
            std::string uncarried = UncarriedPoint(point, coordinate);
            if (!uncarried.empty()) {
                Counts->Skipped[uncarried]++;
                return;
            }
            peerXy.assign(point.begin() + 1, point.end());
            d = Sized(d, coordinate);
            ownXy = PublicPoint(curve->Nid, d, coordinate);
        }
        if (peerXy.size() != 2 * (size_t)coordinate || ownXy.size() != 2 * (size_t)coordinate ||
            d.size() != coordinate) {
            Fail(Counts, Test, "the vector's keys have no blob of the curve");
            return;
        }
        std::optional<Outcome> answer = Agree(Calls, Scheme, algorithm.Handle,
            Blob(BCRYPT_ECCKEY_BLOB{Scheme.PrivateMagic, coordinate}, {ownXy, d}),
            Blob(BCRYPT_ECCKEY_BLOB{Scheme.PublicMagic, coordinate}, {peerXy}), Derived(Scheme, Field(Test, "shared")),
            Counts, Test);
        if (answer) {
            Judge(Counts, Test, *answer);
        }
    });
}

// The padding of a group's signatures: PKCS #1 v1.5 or PSS for RSA, none for ECDSA and DSA.
struct SignaturePadding {
    std::u16string Hash;
    BCRYPT_PKCS1_PADDING_INFO Pkcs1;
    BCRYPT_PSS_PADDING_INFO Pss;
    ULONG Flags;

    PVOID Info()
    {
        return Flags == BCRYPT_PAD_PSS ? (PVOID)&Pss : Flags == BCRYPT_PAD_PKCS1 ? (PVOID)&Pkcs1 : nullptr;
    }
};

// ECDSA's group key as an ECCPUBLICBLOB of the scheme's magic.
Bytes EcdsaPublicBlob(const VectorScheme& Scheme, const json& Group, SignaturePadding* Padding)
{
    Bytes point = Field(Group.at("publicKey"), "uncompressed");
    Padding->Flags = 0;
    return Blob(BCRYPT_ECCKEY_BLOB{Scheme.PublicMagic, (Size(point) - 1) / 2}, {Bytes(point.begin() + 1, point.end())});
}

Bytes RsaPublicBlob(const json& Key, ULONG Bits)
{
    Bytes e = Stripped(Field(Key, "publicExponent")), n = Stripped(Field(Key, "modulus"));
    return Blob(BCRYPT_RSAKEY_BLOB{BCRYPT_RSAPUBLIC_MAGIC, Bits, Size(e), Size(n), 0, 0}, {e, n});
}

// RSA's group key, its signatures PSS when the group gives a salt length, else PKCS #1 v1.5.
Bytes RsaVerifyBlob(const VectorScheme&, const json& Group, SignaturePadding* Padding)
{
    Padding->Hash = CngHashName(Group.at("sha"));
    Padding->Pkcs1 = {Padding->Hash.c_str()};
    Padding->Pss = {Padding->Hash.c_str(), Group.value("sLen", 0u)};
    Padding->Flags = Group.contains("sLen") ? BCRYPT_PAD_PSS : BCRYPT_PAD_PKCS1;
    return RsaPublicBlob(Group.at("publicKey"), Group.at("keySize"));
}

// DSA's group key as a version 2 public blob without seed.
Bytes DsaPublicBlob(const VectorScheme&, const json& Group, SignaturePadding* Padding)
{
    const json& numbers = Group.at("publicKey");
    ULONG length = numbers.at("keySize").get<ULONG>() / 8;
    Bytes q = Stripped(Field(numbers, "q"));
    BCRYPT_DSA_KEY_BLOB_V2 header = {BCRYPT_DSA_PUBLIC_MAGIC_V2, length, DSA_HASH_ALGORITHM_SHA256, DSA_FIPS186_3,
        Size(q), Size(q), {}};
    Padding->Flags = 0;
    return Blob(header, {Bytes(q.size(), 0), q, Sized(Field(numbers, "p"), length), Sized(Field(numbers, "g"), length),
                            Sized(Field(numbers, "y"), length)});
}

// What CNG's RSA paddings cannot say: an MGF1 hash other than the message's.
std::string UnsaidPadding(const json& Group)
{
    if (Group.contains("mgfSha") && Group.at("mgfSha") != Group.at("sha")) {
        return "MGF1 over another hash than the message's";
    }
    return "";
}

typedef Bytes PUBLIC_BLOB(const VectorScheme& Scheme, const json& Group, SignaturePadding* Padding);

// Each group's public key of Type, every vector's signature of its message verified with it.
void VerifyGroups(const CNG_VECTOR_CALLS& Calls, const VectorScheme& Scheme, const json& File,
    CNG_VECTOR_COUNTS* Counts, LPCWSTR Type, PUBLIC_BLOB* BlobOf)
{
    Algorithm algorithm(Calls, Scheme.Algorithm, Scheme.Property, Scheme.Value);
    if (!Opened(algorithm, Scheme, Counts)) {
        return;
    }
    for (const json& group : File.at("testGroups")) {
        SignaturePadding padding;
        Key key(Calls);
        NTSTATUS imported = key.Import(algorithm.Handle, Type, BlobOf(Scheme, group, &padding));
        std::string sha = group.at("sha").get<std::string>(), unsaid = UnsaidPadding(group);
        for (const json& test : group.at("tests")) {
            if (!unsaid.empty()) {
                Counts->Skipped[unsaid]++;
            } else if (!NT_SUCCESS(imported)) {
                Fail(Counts, test, "the group's public key refused with " + StatusText(imported));
            } else {
                Bytes hash = Digest(sha, Field(test, "msg")), signature = Field(test, "sig");
                NTSTATUS status = Calls.VerifySignature(key.Handle, padding.Info(), hash.data(), Size(hash),
                    Data(signature), Size(signature), padding.Flags);
                Judge(Counts, test, {status, true, true});
            }
        }
    }
}

// ECDSA's r || s.
void RunEcdsa(const CNG_VECTOR_CALLS& Calls, const VectorScheme& Scheme, const json& File, CNG_VECTOR_COUNTS* Counts)
{
    VerifyGroups(Calls, Scheme, File, Counts, BCRYPT_ECCPUBLIC_BLOB, EcdsaPublicBlob);
}

void RunRsaVerify(const CNG_VECTOR_CALLS& Calls, const VectorScheme& Scheme, const json& File,
    CNG_VECTOR_COUNTS* Counts)
{
    VerifyGroups(Calls, Scheme, File, Counts, BCRYPT_RSAPUBLIC_BLOB, RsaVerifyBlob);
}

// DSA's r || s.
void RunDsa(const CNG_VECTOR_CALLS& Calls, const VectorScheme& Scheme, const json& File, CNG_VECTOR_COUNTS* Counts)
{
    VerifyGroups(Calls, Scheme, File, Counts, BCRYPT_DSA_PUBLIC_BLOB, DsaPublicBlob);
}

Bytes RsaPrivateBlob(const json& Key, ULONG Bits)
{
    Bytes e = Stripped(Field(Key, "publicExponent")), n = Stripped(Field(Key, "modulus"));
    Bytes p = Stripped(Field(Key, "prime1")), q = Stripped(Field(Key, "prime2"));
    return Blob(BCRYPT_RSAKEY_BLOB{BCRYPT_RSAPRIVATE_MAGIC, Bits, Size(e), Size(n), Size(p), Size(q)}, {e, n, p, q});
}

// OAEP (the group names an MGF) or PKCS #1 v1.5 decryption with the group's private key; an
// empty label is given as none, the usual call.
void RunRsaDecrypt(const CNG_VECTOR_CALLS& Calls, const VectorScheme& Scheme, const json& File,
    CNG_VECTOR_COUNTS* Counts)
{
    Algorithm algorithm(Calls, Scheme.Algorithm, nullptr, nullptr);
    if (!Opened(algorithm, Scheme, Counts)) {
        return;
    }
    for (const json& group : File.at("testGroups")) {
        ULONG bits = group.at("keySize");
        Key key(Calls);
        NTSTATUS imported =
            key.Import(algorithm.Handle, BCRYPT_RSAPRIVATE_BLOB, RsaPrivateBlob(group.at("privateKey"), bits));
        bool oaep = group.contains("mgf");
        std::u16string hashName = oaep ? CngHashName(group.at("sha")) : u"";
        std::string unsaid = UnsaidPadding(group);
        for (const json& test : group.at("tests")) {
            if (!unsaid.empty()) {
                Counts->Skipped[unsaid]++;
                continue;
            }
            if (!NT_SUCCESS(imported)) {
                Fail(Counts, test, "the group's private key refused with " + StatusText(imported));
                continue;
            }
            Bytes ciphertext = Field(test, "ct"), label = oaep ? Field(test, "label") : Bytes();
            BCRYPT_OAEP_PADDING_INFO padding = {hashName.c_str(), label.empty() ? nullptr : label.data(), Size(label)};
            Bytes output(bits / 8, Pattern);
            ULONG length = 0;
            NTSTATUS status = Calls.Decrypt(key.Handle, Data(ciphertext), Size(ciphertext), oaep ? &padding : nullptr,
                nullptr, 0, output.data(), Size(output), &length, oaep ? BCRYPT_PAD_OAEP : BCRYPT_PAD_PKCS1);
            Judge(Counts, test, {status, Gives(output, length, Field(test, "msg")), Untouched(output)});
        }
    }
}

// One encryption or decryption into a patterned buffer room bytes longer than the input; the IV
// is a copy, as CNG writes the chain value back into it.
struct Crypted {
    NTSTATUS Status;
    Bytes Output;
    ULONG Length;
};

Crypted Crypt(const CNG_VECTOR_CALLS& Calls, bool Encrypt, PVOID Key, Bytes Input, PVOID Information, Bytes Iv,
    ULONG Flags)
{
    Crypted done = {STATUS_SUCCESS, Bytes(Input.size() + 16, Pattern), 0};
    done.Status = (Encrypt ? Calls.Encrypt : Calls.Decrypt)(Key, Data(Input), Size(Input), Information,
        Iv.empty() ? nullptr : Iv.data(), Size(Iv), done.Output.data(), Size(done.Output), &done.Length, Flags);
    return done;
}

// The answer of a valid vector's encryption and then decryption; the first refusal stands.
Outcome BothWays(const Crypted& Encrypted, const Bytes& Ciphertext, bool Extra, const Crypted& Decrypted,
    const Bytes& Message)
{
    if (!NT_SUCCESS(Encrypted.Status)) {
        return {Encrypted.Status, false, Untouched(Encrypted.Output)};
    }
    bool right = Gives(Encrypted.Output, Encrypted.Length, Ciphertext) && Extra &&
                 Gives(Decrypted.Output, Decrypted.Length, Message);
    return {Decrypted.Status, right, Untouched(Decrypted.Output)};
}

// CBC with PKCS #7 padding: a valid vector both ways, an invalid one's padding refused.
void RunCbc(const CNG_VECTOR_CALLS& Calls, const VectorScheme& Scheme, const json& File, CNG_VECTOR_COUNTS* Counts)
{
    Algorithm algorithm(Calls, Scheme.Algorithm, Scheme.Property, Scheme.Value);
    if (!Opened(algorithm, Scheme, Counts)) {
        return;
    }
    EachTest(File, [&](const json&, const json& Test) {
        Key key(Calls);
        NTSTATUS status = key.Generate(algorithm.Handle, Field(Test, "key"));
        if (!NT_SUCCESS(status)) {
            Judge(Counts, Test, Refused(status));
            return;
        }
        Bytes iv = Field(Test, "iv"), message = Field(Test, "msg"), ciphertext = Field(Test, "ct");
        Crypted decrypted = Crypt(Calls, false, key.Handle, ciphertext, nullptr, iv, BCRYPT_BLOCK_PADDING);
        if (Test.at("result") == "invalid") {
            Judge(Counts, Test, {decrypted.Status, false, Untouched(decrypted.Output)});
            return;
        }
        Crypted encrypted = Crypt(Calls, true, key.Handle, message, nullptr, iv, BCRYPT_BLOCK_PADDING);
        Judge(Counts, Test, BothWays(encrypted, ciphertext, true, decrypted, message));
    });
}

// The nonce and tag lengths CNG takes: GCM 12-byte nonces and 12- to 16-byte tags, CCM 7- to
// 13-byte nonces and even tags of 4 to 16 bytes.
std::string AeadNotTaken(bool Gcm, size_t Nonce, size_t Tag)
{
    bool nonce = Gcm ? Nonce == 12 : Nonce >= 7 && Nonce <= 13;
    bool tag = Gcm ? Tag >= 12 && Tag <= 16 : Tag >= 4 && Tag <= 16 && Tag % 2 == 0;
    return !nonce ? Length(Nonce, "a nonce") : !tag ? Length(Tag, "a tag") : "";
}

// GCM and CCM: a valid vector both ways, an invalid one's tag refused on decryption.
void RunAead(const CNG_VECTOR_CALLS& Calls, const VectorScheme& Scheme, const json& File, CNG_VECTOR_COUNTS* Counts)
{
    Algorithm algorithm(Calls, Scheme.Algorithm, Scheme.Property, Scheme.Value);
    if (!Opened(algorithm, Scheme, Counts)) {
        return;
    }
    bool gcm = std::u16string_view(Scheme.Value) == BCRYPT_CHAIN_MODE_GCM;
    EachTest(File, [&](const json&, const json& Test) {
        Bytes nonce = Field(Test, "iv"), aad = Field(Test, "aad"), tag = Field(Test, "tag");
        Bytes message = Field(Test, "msg"), ciphertext = Field(Test, "ct");
        std::string notTaken = AeadNotTaken(gcm, nonce.size(), tag.size());
        Key key(Calls);
        NTSTATUS status = key.Generate(algorithm.Handle, Field(Test, "key"));
        if (!NT_SUCCESS(status)) {
            Judge(Counts, Test, Refused(status), notTaken);
            return;
        }
        auto information = [&](Bytes* Tag) {
            BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
            BCRYPT_INIT_AUTH_MODE_INFO(info);
            info.pbNonce = Data(nonce);
            info.cbNonce = Size(nonce);
            info.pbAuthData = aad.empty() ? nullptr : aad.data();
            info.cbAuthData = Size(aad);
            info.pbTag = Data(*Tag);
            info.cbTag = Size(*Tag);
            return info;
        };
        Bytes given = tag;
        BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO decryption = information(&given);
        Crypted decrypted = Crypt(Calls, false, key.Handle, ciphertext, &decryption, {}, 0);
        if (Test.at("result") == "invalid") {
            Judge(Counts, Test, {decrypted.Status, false, Untouched(decrypted.Output) && given == tag}, notTaken);
            return;
        }
        Bytes made(tag.size(), Pattern);
        BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO encryption = information(&made);
        Crypted encrypted = Crypt(Calls, true, key.Handle, message, &encryption, {}, 0);
        Judge(Counts, Test, BothWays(encrypted, ciphertext, made == tag, decrypted, message), notTaken);
    });
}

// XTS: the key's two halves of 16 bytes (AES-128), the whole message one data unit whose number
// is the 8-byte IV; a vector's tweak of another length has no CNG form.
void RunXts(const CNG_VECTOR_CALLS& Calls, const VectorScheme& Scheme, const json& File, CNG_VECTOR_COUNTS* Counts)
{
    Algorithm algorithm(Calls, Scheme.Algorithm, nullptr, nullptr);
    if (!Opened(algorithm, Scheme, Counts)) {
        return;
    }
    EachTest(File, [&](const json&, const json& Test) {
        Bytes secret = Field(Test, "key"), tweak = Field(Test, "iv");
        if (tweak.size() != 8) {
            Counts->Skipped[Length(tweak.size(), "a tweak")]++;
            return;
        }
        std::string notTaken = secret.size() != 32 ? Length(secret.size(), "a key") : "";
        Key key(Calls);
        NTSTATUS status = key.Generate(algorithm.Handle, secret);
        if (!NT_SUCCESS(status)) {
            Judge(Counts, Test, Refused(status), notTaken);
            return;
        }
        Bytes message = Field(Test, "msg"), ciphertext = Field(Test, "ct");
        Crypted encrypted = Crypt(Calls, true, key.Handle, message, nullptr, tweak, 0);
        Crypted decrypted = Crypt(Calls, false, key.Handle, ciphertext, nullptr, tweak, 0);
        Judge(Counts, Test, BothWays(encrypted, ciphertext, true, decrypted, message), notTaken);
    });
}

const VectorScheme Schemes[] = {
    {"ecdsa_secp256r1_sha256_p1363_test.json", "ECDSA_P256", CngVectorsRegistered, RunEcdsa,
        BCRYPT_ECDSA_P256_ALGORITHM, nullptr, nullptr, BCRYPT_ECDSA_PUBLIC_P256_MAGIC, 0, nullptr},
    {"ecdsa_secp256r1_sha256_p1363_test.json", "ECDSA nistP256", CngVectorsRegistered, RunEcdsa,
        BCRYPT_ECDSA_ALGORITHM, BCRYPT_ECC_CURVE_NAME, u"nistP256", BCRYPT_ECDSA_PUBLIC_GENERIC_MAGIC, 0, nullptr},
    {"ecdsa_secp384r1_sha384_p1363_test.json", "ECDSA_P384", CngVectorsRegistered, RunEcdsa,
        BCRYPT_ECDSA_P384_ALGORITHM, nullptr, nullptr, BCRYPT_ECDSA_PUBLIC_P384_MAGIC, 0, nullptr},
    {"ecdh_secp256r1_ecpoint_test.json", "ECDH_P256, HASH", CngVectorsRegistered, RunEcdh,
        BCRYPT_ECDH_P256_ALGORITHM, nullptr, nullptr, BCRYPT_ECDH_PUBLIC_P256_MAGIC, BCRYPT_ECDH_PRIVATE_P256_MAGIC,
        BCRYPT_KDF_HASH},
    {"ecdh_secp256r1_ecpoint_test.json", "ECDH nistP256, TRUNCATE", CngVectorsRegistered, RunEcdh,
        BCRYPT_ECDH_ALGORITHM, BCRYPT_ECC_CURVE_NAME, u"nistP256", BCRYPT_ECDH_PUBLIC_GENERIC_MAGIC,
        BCRYPT_ECDH_PRIVATE_GENERIC_MAGIC, BCRYPT_KDF_RAW_SECRET},
    {"x25519_test.json", "ECDH curve25519, TRUNCATE", CngVectorsRegistered, RunEcdh, BCRYPT_ECDH_ALGORITHM,
        BCRYPT_ECC_CURVE_NAME, BCRYPT_ECC_CURVE_25519, BCRYPT_ECDH_PUBLIC_GENERIC_MAGIC,
        BCRYPT_ECDH_PRIVATE_GENERIC_MAGIC, BCRYPT_KDF_RAW_SECRET},
    {"rsa_signature_2048_sha256_test.json", "RSA_SIGN, PKCS #1 v1.5", CngVectorsRegistered, RunRsaVerify,
        BCRYPT_RSA_SIGN_ALGORITHM, nullptr, nullptr, 0, 0, nullptr},
    {"rsa_pss_2048_sha256_mgf1_32_test.json", "RSA_SIGN, PSS", CngVectorsRegistered, RunRsaVerify,
        BCRYPT_RSA_SIGN_ALGORITHM, nullptr, nullptr, 0, 0, nullptr},
    {"rsa_oaep_2048_sha256_mgf1sha256_test.json", "RSA, OAEP", CngVectorsRegistered, RunRsaDecrypt,
        BCRYPT_RSA_ALGORITHM, nullptr, nullptr, 0, 0, nullptr},
    {"rsa_pkcs1_2048_test.json", "RSA, PKCS #1 v1.5", CngVectorsRegistered, RunRsaDecrypt, BCRYPT_RSA_ALGORITHM,
        nullptr, nullptr, 0, 0, nullptr},
    {"dsa_2048_256_sha256_p1363_test.json", "DSA", CngVectorsDsa, RunDsa, BCRYPT_DSA_ALGORITHM, nullptr, nullptr, 0,
        0, nullptr},
    {"aes_gcm_test.json", "AES GCM", CngVectorsSymmetric, RunAead, BCRYPT_AES_ALGORITHM, BCRYPT_CHAINING_MODE,
        BCRYPT_CHAIN_MODE_GCM, 0, 0, nullptr},
    {"aes_ccm_test.json", "AES CCM", CngVectorsSymmetric, RunAead, BCRYPT_AES_ALGORITHM, BCRYPT_CHAINING_MODE,
        BCRYPT_CHAIN_MODE_CCM, 0, 0, nullptr},
    {"aes_cbc_pkcs5_test.json", "AES CBC, padding", CngVectorsSymmetric, RunCbc, BCRYPT_AES_ALGORITHM,
        BCRYPT_CHAINING_MODE, BCRYPT_CHAIN_MODE_CBC, 0, 0, nullptr},
    {"aes_xts_test.json", "XTS-AES", CngVectorsSymmetric, RunXts, BCRYPT_XTS_AES_ALGORITHM, nullptr, nullptr, 0, 0,
        nullptr},
};

} // namespace

ULONG CNG_VECTOR_COUNTS::Run() const
{
    ULONG skipped = 0;
    for (const auto& [reason, count] : Skipped) {
        skipped += count;
    }
    return Vectors - skipped;
}

std::vector<CNG_VECTOR_COUNTS> RunCngVectorTables(const CNG_VECTOR_CALLS& Calls, ULONG Kinds)
{
    std::vector<CNG_VECTOR_COUNTS> tables;
    for (const VectorScheme& scheme : Schemes) {
        if ((scheme.Kind & Kinds) == 0) {
            continue;
        }
        CNG_VECTOR_COUNTS counts;
        counts.Table = std::string(scheme.File) + " (" + scheme.Name + ")";
        try {
            std::ifstream stream(std::string(CNG_VECTORS_FOLDER) + "/" + scheme.File);
            json file = json::parse(stream);
            EachTest(file, [&](const json&, const json&) { counts.Vectors++; });
            scheme.Run(Calls, scheme, file, &counts);
        } catch (const json::exception& e) {
            counts.Failures.push_back(std::string("the file could not be read: ") + e.what());
        }
        tables.push_back(std::move(counts));
    }
    return tables;
}

std::string CngVectorSummary(const CNG_VECTOR_COUNTS& Counts, const std::string& Route)
{
    std::string line = Counts.Table + " [" + Route + "]: " + std::to_string(Counts.Vectors) + " vectors, " +
                       std::to_string(Counts.Passed) + " passed";
    for (const auto& [title, reasons] : {std::pair{"refused as not taken", &Counts.Refused},
             std::pair{"skipped, no CNG call carries them", &Counts.Skipped}}) {
        if (!reasons->empty()) {
            line += std::string("; ") + title + ":";
            const char* separator = " ";
            for (const auto& [reason, count] : *reasons) {
                line += separator + std::to_string(count) + " " + reason;
                separator = ", ";
            }
        }
    }
    if (!Counts.Failures.empty()) {
        line += "; " + std::to_string(Counts.Failures.size()) + " wrong";
    }
    return line;
}

namespace {

LPCWSTR TheProvider;

NTSTATUS OpenOnProvider(BCRYPT_ALG_HANDLE* Algorithm, LPCWSTR Name, ULONG Flags)
{
    return BCryptOpenAlgorithmProvider(Algorithm, Name, TheProvider, Flags);
}

} // namespace

CNG_VECTOR_CALLS BCryptVectorCalls(LPCWSTR Provider)
{
    TheProvider = Provider;
    return {OpenOnProvider, BCryptCloseAlgorithmProvider, BCryptGetProperty, BCryptSetProperty,
        BCryptGenerateSymmetricKey, BCryptImportKeyPair, BCryptDestroyKey, BCryptEncrypt, BCryptDecrypt,
        BCryptVerifySignature, BCryptSecretAgreement, BCryptDeriveKey, BCryptDestroySecret};
}
