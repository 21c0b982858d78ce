// The tables of Wycheproof's files over CNG's calls: one runner per kind of file, the keys of
// each group or vector imported as CNG's blobs carry them, every answer judged by the vector's
// expected result.
#include "cng_vectors.h"
#include "cng_vectors_parts.h"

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

using namespace cngvectors;
using json = nlohmann::json;

Bytes Field(const json& Object, const char* Name)
{
    return Hex(Object.at(Name).get<std::string>());
}

// "tcId N (comment)".
std::string TestLabel(const json& Test)
{
    std::string comment = Test.value("comment", "");
    return "tcId " + std::to_string(Test.at("tcId").get<int>()) + (comment.empty() ? "" : " (" + comment + ")");
}

void Fail(CNG_VECTOR_COUNTS* Counts, const json& Test, const std::string& What)
{
    cngvectors::Fail(Counts, TestLabel(Test), What);
}

void Judge(CNG_VECTOR_COUNTS* Counts, const json& Test, const Outcome& Answer, const std::string& NotTaken = "")
{
    cngvectors::Judge(Counts, TestLabel(Test), Test.at("result").get<std::string>(), Answer, NotTaken);
}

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
    if (!Opened(algorithm, Scheme.Name, Counts)) {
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

// DSA's group key.
Bytes DsaPublicBlob(const VectorScheme&, const json& Group, SignaturePadding* Padding)
{
    const json& numbers = Group.at("publicKey");
    Padding->Flags = 0;
    return DsaPublicKeyBlob(numbers.at("keySize").get<ULONG>(), Field(numbers, "p"), Field(numbers, "q"),
        Field(numbers, "g"), Field(numbers, "y"));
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
    if (!Opened(algorithm, Scheme.Name, Counts)) {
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
    if (!Opened(algorithm, Scheme.Name, Counts)) {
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
    if (!Opened(algorithm, Scheme.Name, Counts)) {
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
    if (!Opened(algorithm, Scheme.Name, Counts)) {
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
    if (!Opened(algorithm, Scheme.Name, Counts)) {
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
    RunCavpTables(Calls, Kinds, &tables);
    return tables;
}

std::string CngVectorSummary(const CNG_VECTOR_COUNTS& Counts, const std::string& Route)
{
    ULONG refused = 0;
    for (const auto& [reason, count] : Counts.Refused) {
        refused += count;
    }
    std::string line = Counts.Table + " [" + Route + "]: " + std::to_string(Counts.Vectors) + " vectors, " +
                       std::to_string(Counts.Run() - refused) + " taken, " + std::to_string(Counts.Passed) +
                       " passed";
    for (const auto& [title, reasons] : {std::pair{"not taken, refused", &Counts.Refused},
             std::pair{"not run, no call of the table carries them", &Counts.Skipped}}) {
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
