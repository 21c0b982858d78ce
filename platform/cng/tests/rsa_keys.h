// RSA keys between CNG's blobs and OpenSSL's command line: the numbers of a key, the blob of
// each kind, and a PKCS #1 key file with its public half made from the numbers.
#pragma once

#include "openssl_cli.h"

#include <bcrypt.h>

#include <hyl/hex.h>

#include <algorithm>
#include <cstring>
#include <string>

// The numbers of an RSA key, big-endian without leading zeros.
struct RsaNumbers {
    ByteVector N, E, D, P, Q, Dp, Dq, Qinv;
};

inline ByteVector Padded(const ByteVector& Number, size_t Length)
{
    ByteVector bytes(Length - std::min(Length, Number.size()), 0);
    bytes.insert(bytes.end(), Number.end() - std::min(Length, Number.size()), Number.end());
    return bytes;
}

inline ByteVector Stripped(ByteVector Number)
{
    while (Number.size() > 1 && Number[0] == 0) {
        Number.erase(Number.begin());
    }
    return Number;
}

inline void Append(ByteVector* Blob, const ByteVector& Bytes)
{
    Blob->insert(Blob->end(), Bytes.begin(), Bytes.end());
}

// CNG's layout for blob kind 0 public, 1 private, 2 full private.
inline ByteVector MakeBlob(const RsaNumbers& Key, int Kind, ULONG Bits)
{
    const ULONG magics[] = {BCRYPT_RSAPUBLIC_MAGIC, BCRYPT_RSAPRIVATE_MAGIC, BCRYPT_RSAFULLPRIVATE_MAGIC};
    ULONG modulus = (Bits + 7) / 8;
    BCRYPT_RSAKEY_BLOB header = {magics[Kind], Bits, (ULONG)Key.E.size(), modulus,
        Kind > 0 ? (ULONG)Key.P.size() : 0, Kind > 0 ? (ULONG)Key.Q.size() : 0};
    ByteVector blob((PUCHAR)&header, (PUCHAR)&header + sizeof(header));
    Append(&blob, Key.E);
    Append(&blob, Padded(Key.N, modulus));
    if (Kind > 0) {
        Append(&blob, Key.P);
        Append(&blob, Key.Q);
    }
    if (Kind == 2) {
        Append(&blob, Padded(Key.Dp, header.cbPrime1));
        Append(&blob, Padded(Key.Dq, header.cbPrime2));
        Append(&blob, Padded(Key.Qinv, header.cbPrime1));
        Append(&blob, Padded(Key.D, modulus));
    }
    return blob;
}

inline RsaNumbers ParseFullBlob(const ByteVector& Blob)
{
    BCRYPT_RSAKEY_BLOB header;
    std::memcpy(&header, Blob.data(), sizeof(header));
    const UCHAR* cursor = Blob.data() + sizeof(header);
    auto take = [&](ULONG Length) {
        ByteVector field(cursor, cursor + Length);
        cursor += Length;
        return Stripped(field);
    };
    RsaNumbers key;
    key.E = take(header.cbPublicExp);
    key.N = take(header.cbModulus);
    key.P = take(header.cbPrime1);
    key.Q = take(header.cbPrime2);
    key.Dp = take(header.cbPrime1);
    key.Dq = take(header.cbPrime2);
    key.Qinv = take(header.cbPrime1);
    key.D = take(header.cbModulus);
    return key;
}

inline std::string AsnHex(const ByteVector& Number)
{
    return "INTEGER:0x" + HylHex(Number.data(), Number.size()) + "\n";
}

// A PKCS #1 RSAPrivateKey DER file made by OpenSSL's ASN.1 generator from the numbers.
inline void WriteOpensslKey(const OpensslCli& Cli, const RsaNumbers& Key, const std::string& Name)
{
    Cli.WriteText(Name + ".cnf", "asn1=SEQUENCE:key\n[key]\nversion=INTEGER:0\nn=" + AsnHex(Key.N) +
                                     "e=" + AsnHex(Key.E) + "d=" + AsnHex(Key.D) + "p=" + AsnHex(Key.P) +
                                     "q=" + AsnHex(Key.Q) + "dp=" + AsnHex(Key.Dp) + "dq=" + AsnHex(Key.Dq) +
                                     "qinv=" + AsnHex(Key.Qinv));
    ASSERT_TRUE(Cli.Run("asn1parse -genconf " + Name + ".cnf -out " + Name + ".der"));
    ASSERT_TRUE(Cli.Run("pkey -inform DER -in " + Name + ".der -pubout -out " + Name + ".pub"));
}

// A key OpenSSL generated, its numbers read back from its DER form.
inline RsaNumbers OpensslGeneratedKey(const OpensslCli& Cli, ULONG Bits, const std::string& Name)
{
    EXPECT_TRUE(Cli.Run("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:" + std::to_string(Bits) + " -out " + Name +
                        ".pem"));
    EXPECT_TRUE(Cli.Run("rsa -in " + Name + ".pem -traditional -outform DER -out " + Name + ".der"));
    EXPECT_TRUE(Cli.Run("pkey -in " + Name + ".pem -pubout -out " + Name + ".pub"));
    std::vector<ByteVector> integers = Cli.Integers(Name + ".der");
    EXPECT_EQ(integers.size(), 9u);
    integers.resize(9);
    return {integers[1], integers[2], integers[3], integers[4], integers[5], integers[6], integers[7], integers[8]};
}
