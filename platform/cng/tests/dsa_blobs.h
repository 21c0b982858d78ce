// CNG's DSA key blobs and "DSAParameters" records built from numbers given as hexadecimal
// text, as a caller lays them out: version 1 for 1024-bit keys, version 2 for longer ones.
#pragma once

#include <bcrypt.h>

#include <cstring>
#include <string>
#include <vector>

#include "dsa_vectors.h"
#include "openssl_cli.h"

// Turns hexadecimal DSA numbers into the byte layouts that CNG imports. Both builders choose the
// layout by key length: at 128 bytes seed and q sit inside a fixed header, otherwise they follow a
// version 2 header. P and G come next, and a key blob adds Y and, if X isn't empty, X. Domain is
// only borrowed and must stay valid while a blob is built.
struct DsaBlobNumbers {
    const DsaDomainVector* Domain;
    std::string Y, X; // X empty for a public blob
    ByteVector Seed;  // empty: all zero
    unsigned Counter = 0;
};

// Text as exactly Length bytes, zeros to the left.
inline ByteVector DsaField(const std::string& Hex, size_t Length)
{
    // An odd number of digits gets a leading zero so that they pair up: "abc" becomes 0a bc.
    ByteVector bytes = FromHex(Hex.size() % 2 != 0 ? "0" + Hex : Hex);
    if (bytes.size() < Length) {
        bytes.insert(bytes.begin(), Length - bytes.size(), 0);
    }
    return bytes;
}

inline void DsaAppend(ByteVector* Blob, const ByteVector& Field)
{
    Blob->insert(Blob->end(), Field.begin(), Field.end());
}

// Writes the counter big-endian: 105 becomes 00 00 00 69.
inline void DsaPutCounter(unsigned Counter, UCHAR* Count)
{
    for (int i = 0; i < 4; i++) {
        Count[i] = (UCHAR)(Counter >> (24 - 8 * i));
    }
}

inline ByteVector DsaKeyBlob(const DsaBlobNumbers& N)
{
    const DsaDomainVector& d = *N.Domain;
    bool isPrivate = !N.X.empty();
    ULONG key = d.L / 8, group = d.N / 8;
    ByteVector seed = N.Seed.empty() ? ByteVector(group, 0) : N.Seed;
    ByteVector blob;
    if (key == 128) {
        BCRYPT_DSA_KEY_BLOB header = {isPrivate ? BCRYPT_DSA_PRIVATE_MAGIC : BCRYPT_DSA_PUBLIC_MAGIC, key};
        DsaPutCounter(N.Counter, header.Count);
        // Copies the field's fixed 20 bytes, so a seed given for this layout must hold at least
        // that many.
        std::memcpy(header.Seed, seed.data(), sizeof(header.Seed));
        ByteVector q = DsaField(d.Q, sizeof(header.q));
        std::memcpy(header.q, q.data(), sizeof(header.q));
        blob.assign((PUCHAR)&header, (PUCHAR)&header + sizeof(header));
    } else {
        // The seed's length is recorded apart from q's, so the two may differ. SHA-256 is named
        // for every version 2 key.
        BCRYPT_DSA_KEY_BLOB_V2 header = {isPrivate ? BCRYPT_DSA_PRIVATE_MAGIC_V2 : BCRYPT_DSA_PUBLIC_MAGIC_V2, key,
            DSA_HASH_ALGORITHM_SHA256, DSA_FIPS186_3, (ULONG)seed.size(), group, {}};
        DsaPutCounter(N.Counter, header.Count);
        blob.assign((PUCHAR)&header, (PUCHAR)&header + sizeof(header));
        DsaAppend(&blob, seed);
        DsaAppend(&blob, DsaField(d.Q, group));
    }
    for (const char* number : {d.P, d.G}) {
        DsaAppend(&blob, DsaField(number, key));
    }
    DsaAppend(&blob, DsaField(N.Y, key));
    if (isPrivate) {
        DsaAppend(&blob, DsaField(N.X, group));
    }
    return blob;
}

// "DSAParameters" of the domain, its cbLength the record's own length.
inline ByteVector DsaParametersRecord(const DsaDomainVector& D, const ByteVector& Seed, unsigned Counter)
{
    ULONG key = D.L / 8, group = D.N / 8;
    ByteVector seed = Seed.empty() ? ByteVector(group, 0) : Seed;
    ByteVector record;
    if (key == 128) {
        // Seed and q are already part of this header, so only P and G are added: 56 + 2 * 128 =
        // 312.
        BCRYPT_DSA_PARAMETER_HEADER header = {(ULONG)(sizeof(header) + 2 * key), BCRYPT_DSA_PARAMETERS_MAGIC, key};
        DsaPutCounter(Counter, header.Count);
        std::memcpy(header.Seed, seed.data(), sizeof(header.Seed));
        ByteVector q = DsaField(D.Q, sizeof(header.q));
        std::memcpy(header.q, q.data(), sizeof(header.q));
        record.assign((PUCHAR)&header, (PUCHAR)&header + sizeof(header));
    } else {
        // Here seed and q count separately: 32 + 32 + 32 + 512 = 608 for a 2048-bit key with a
        // 256-bit q and no seed given.
        BCRYPT_DSA_PARAMETER_HEADER_V2 header = {(ULONG)(sizeof(header) + seed.size() + group + 2 * key),
            BCRYPT_DSA_PARAMETERS_MAGIC_V2, key, DSA_HASH_ALGORITHM_SHA256, DSA_FIPS186_3, (ULONG)seed.size(), group,
            {}};
        DsaPutCounter(Counter, header.Count);
        record.assign((PUCHAR)&header, (PUCHAR)&header + sizeof(header));
        DsaAppend(&record, seed);
        DsaAppend(&record, DsaField(D.Q, group));
    }
    DsaAppend(&record, DsaField(D.P, key));
    DsaAppend(&record, DsaField(D.G, key));
    return record;
}
