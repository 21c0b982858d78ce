// What the vector tables share: byte strings and CNG's blobs, the calls' objects released at
// scope end, and the judgement of one answer against the published result.
#pragma once

#include "cavp_reader.h"
#include "cng_vectors.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace cngvectors {

typedef std::vector<UCHAR> Bytes;

// What fills every output buffer before a call: a refused call must leave it so.
inline constexpr UCHAR Pattern = 0xA5;

inline Bytes Hex(std::string Text)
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

// A big-endian number as exactly Length bytes; empty when it does not fit.
inline Bytes Sized(Bytes Number, size_t Length)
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
inline Bytes Stripped(const Bytes& Number)
{
    size_t zeros = 0;
    while (zeros + 1 < Number.size() && Number[zeros] == 0) {
        zeros++;
    }
    return Bytes(Number.begin() + (ptrdiff_t)zeros, Number.end());
}

inline void Append(Bytes* To, const Bytes& Part)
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

inline ULONG Size(const Bytes& Data)
{
    return (ULONG)Data.size();
}

// CNG takes an empty input as any pointer with length 0; a vector's empty buffer has none.
inline PUCHAR Data(Bytes& Data)
{
    static UCHAR none[1];
    return Data.empty() ? none : Data.data();
}

inline bool Untouched(const Bytes& Output)
{
    return std::all_of(Output.begin(), Output.end(), [](UCHAR b) { return b == Pattern; });
}

// The first Length bytes of Output are Expected.
inline bool Gives(const Bytes& Output, ULONG Length, const Bytes& Expected)
{
    return Length == Expected.size() && Length <= Output.size() &&
           std::equal(Expected.begin(), Expected.end(), Output.begin());
}

inline std::u16string Wide(std::string_view Text)
{
    return std::u16string(Text.begin(), Text.end());
}

inline std::string StatusText(NTSTATUS Status)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08x", (unsigned)Status);
    return text;
}

// "a nonce of 12 bytes".
inline std::string Length(size_t Count, const char* What)
{
    return std::string(What) + " of " + std::to_string(Count) + (Count == 1 ? " byte" : " bytes");
}

// "SHA-256" as OpenSSL fetches it and as CNG names it ("SHA256").
inline Bytes Digest(const std::string& Sha, const Bytes& Message)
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

inline std::u16string CngHashName(const std::string& Sha)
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

inline Outcome Refused(NTSTATUS Status)
{
    return {Status, false, true};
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

// A DSA public key of L bits: up to 1024 bits a version 1 blob without count and seed, above a
// version 2 blob without seed.
inline Bytes DsaPublicKeyBlob(ULONG Bits, const Bytes& P, const Bytes& Q, const Bytes& G, const Bytes& Y)
{
    ULONG length = Bits / 8;
    Bytes q = Stripped(Q), p = Sized(P, length), g = Sized(G, length), y = Sized(Y, length);
    if (length <= 128) {
        BCRYPT_DSA_KEY_BLOB header = {BCRYPT_DSA_PUBLIC_MAGIC, length, {}, {}, {}};
        q = Sized(q, sizeof(header.q));
        std::copy(q.begin(), q.end(), header.q);
        return Blob(header, {p, g, y});
    }
    BCRYPT_DSA_KEY_BLOB_V2 header = {BCRYPT_DSA_PUBLIC_MAGIC_V2, length, DSA_HASH_ALGORITHM_SHA256, DSA_FIPS186_3,
        Size(q), Size(q), {}};
    return Blob(header, {Bytes(q.size(), 0), q, p, g, y});
}

// One encryption or decryption into a patterned buffer room bytes longer than the input, with
// the caller's IV buffer, into which CNG writes the chain value back.
struct Crypted {
    NTSTATUS Status;
    Bytes Output;
    ULONG Length;
};

inline Crypted CryptOver(const CNG_VECTOR_CALLS& Calls, bool Encrypt, PVOID Key, Bytes Input, PVOID Information,
    Bytes* Iv, ULONG Flags)
{
    Crypted done = {STATUS_SUCCESS, Bytes(Input.size() + 16, Pattern), 0};
    done.Status = (Encrypt ? Calls.Encrypt : Calls.Decrypt)(Key, Data(Input), Size(Input), Information,
        Iv->empty() ? nullptr : Iv->data(), Size(*Iv), done.Output.data(), Size(done.Output), &done.Length, Flags);
    return done;
}

// The same with a copy of the IV.
inline Crypted Crypt(const CNG_VECTOR_CALLS& Calls, bool Encrypt, PVOID Key, Bytes Input, PVOID Information, Bytes Iv,
    ULONG Flags)
{
    return CryptOver(Calls, Encrypt, Key, std::move(Input), Information, &Iv, Flags);
}

// The published result of a vector: "valid", "invalid" or "acceptable" (either answer holds).
inline void Fail(CNG_VECTOR_COUNTS* Counts, const std::string& Label, const std::string& What)
{
    Counts->Failures.push_back(Label + ": " + What);
}

// The answer judged by the vector's result; NotTaken names the length of the vector that the
// calls do not take (empty when they take it all), for which a refusal is counted apart.
inline void Judge(CNG_VECTOR_COUNTS* Counts, const std::string& Label, const std::string& Result,
    const Outcome& Answer, const std::string& NotTaken = "")
{
    bool accepted = NT_SUCCESS(Answer.Status);
    if (accepted && Result == "invalid") {
        Fail(Counts, Label, "an invalid vector accepted");
    } else if (accepted && !Answer.Right) {
        Fail(Counts, Label, "a wrong output");
    } else if (!accepted && !Answer.Untouched) {
        Fail(Counts, Label, "refused with " + StatusText(Answer.Status) + " and the output buffer written");
    } else if (!accepted && !NotTaken.empty()) {
        Counts->Refused[NotTaken]++;
    } else if (!accepted && Result == "valid") {
        Fail(Counts, Label, "a valid vector refused with " + StatusText(Answer.Status));
    } else {
        Counts->Passed++;
    }
}

// The algorithm of a table, or one failure that says why it did not open.
inline bool Opened(const Algorithm& A, const std::string& Name, CNG_VECTOR_COUNTS* Counts)
{
    if (!NT_SUCCESS(A.Status)) {
        Counts->Failures.push_back("opening " + Name + " refused with " + StatusText(A.Status));
    }
    return NT_SUCCESS(A.Status);
}

// The tables of NIST's CAVP files of the kinds given, appended in order.
void RunCavpTables(const CNG_VECTOR_CALLS& Calls, ULONG Kinds, std::vector<CNG_VECTOR_COUNTS>* Tables);

} // namespace cngvectors
