// The DSA family: keys of 1024 bits (FIPS 186-2: a 160-bit q and SHA-1 parameters) and of 2048
// and 3072 bits (FIPS 186-3: a 256-bit q and SHA-256 parameters), CNG's DSA blobs and
// "DSAParameters" in both versions, signatures r || s, over OpenSSL.
#include "ecc.h"
#include "ffc.h"

#include <winnt.h>

#include <openssl/core_names.h>
#include <openssl/dsa.h>

#include <cstring>

namespace {

#define DSA_V1_KEY_BYTES 128
#define DSA_V1_FIELD_BYTES 20
// The largest seed a version 2 blob may declare.
#define DSA_MAX_FIELD_BYTES 8192

// A key's numbers and the seed and counter that made its p and q; x is none for a public key,
// y and x are none for parameters alone.
struct DSA_NUMBERS {
    CNG_BN_PTR P, Q, G, Y, X;
    CNG_SECRET_BYTES Seed;
    ULONG Counter = 0;
};

ULONG KeyBytes(const CNG_KEY_OBJECT* Key)
{
    return (Key->Length + 7) / 8;
}

// The bytes of q a key length allows: 160 bits for a 1024-bit key, 256 for 2048 and 3072 bits;
// 0 for any other length.
ULONG GroupBytesOf(ULONG KeyBytes)
{
    return KeyBytes == DSA_V1_KEY_BYTES ? DSA_V1_FIELD_BYTES : KeyBytes == 256 || KeyBytes == 384 ? 32 : 0;
}

// The q a version 2 blob may hold: the key length's, or for a 2048-bit key also the 224 bits
// of the (2048, 224) pair that OpenSSL makes by default.
bool GroupBytesAllowed(ULONG KeyBytes, ULONG GroupBytes)
{
    return GroupBytes == GroupBytesOf(KeyBytes) || (KeyBytes == 256 && GroupBytes == 28);
}

// A version 2 seed: none, or one of at least N bits as the parameter generation makes them.
bool SeedLengthAllowed(ULONG SeedLength, ULONG GroupBytes)
{
    return SeedLength == 0 || (SeedLength >= GroupBytes && SeedLength <= DSA_MAX_FIELD_BYTES);
}

CNG_BN_PTR ReadNumber(const UCHAR* Bytes, ULONG Length)
{
    return CNG_BN_PTR(BN_bin2bn(Bytes, (int)Length, nullptr));
}

ULONG ReadCounter(const UCHAR* Count)
{
    return ((ULONG)Count[0] << 24) | ((ULONG)Count[1] << 16) | ((ULONG)Count[2] << 8) | Count[3];
}

void WriteCounter(ULONG Counter, UCHAR* Count)
{
    for (int i = 0; i < 4; i++) {
        Count[i] = (UCHAR)(Counter >> (24 - 8 * i));
    }
}

// Numbers of the sizes their record states: p of exactly L bits, q of exactly N bits, g and, for a
// key, y in 1 < v < p - 1; with Group also q dividing p - 1 and g of order q. Numbers that do
// not add up make keys whose signatures nobody verifies.
bool NumbersValid(const DSA_NUMBERS& Numbers, ULONG KeyBytes, ULONG GroupBytes, bool Group)
{
    const BIGNUM *p = Numbers.P.get(), *q = Numbers.Q.get(), *g = Numbers.G.get();
    if (BN_num_bits(p) != (int)(8 * KeyBytes) || BN_num_bits(q) != (int)(8 * GroupBytes) ||
        !CngFfcInGroupRange(g, p) || (Numbers.Y != nullptr && !CngFfcInGroupRange(Numbers.Y.get(), p))) {
        return false;
    }
    if (!Group) {
        return true;
    }
    BN_CTX* context = BN_CTX_new();
    CNG_BN_PTR pMinusOne(BN_dup(p)), remainder(BN_new()), power(BN_new());
    bool valid = context != nullptr && pMinusOne != nullptr && remainder != nullptr && power != nullptr &&
                 BN_sub_word(pMinusOne.get(), 1) == 1 && BN_mod(remainder.get(), pMinusOne.get(), q, context) == 1 &&
                 BN_is_zero(remainder.get()) && BN_mod_exp(power.get(), g, q, p, context) == 1 &&
                 BN_is_one(power.get());
    BN_CTX_free(context);
    return valid;
}

// The numbers as an OpenSSL key (or parameters); none when OpenSSL refuses them.
EVP_PKEY* BuildKey(const DSA_NUMBERS& Numbers)
{
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    if (builder == nullptr) {
        return nullptr;
    }
    bool built = OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_FFC_P, Numbers.P.get()) == 1 &&
                 OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_FFC_Q, Numbers.Q.get()) == 1 &&
                 OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_FFC_G, Numbers.G.get()) == 1;
    if (!Numbers.Seed.empty()) {
        built = built &&
                OSSL_PARAM_BLD_push_octet_string(builder, OSSL_PKEY_PARAM_FFC_SEED, Numbers.Seed.data(),
                    Numbers.Seed.size()) == 1 &&
                OSSL_PARAM_BLD_push_int(builder, OSSL_PKEY_PARAM_FFC_PCOUNTER, (int)Numbers.Counter) == 1;
    }
    EVP_PKEY* pkey = built ? CngFfcBuildKey("DSA", builder, Numbers.Y.get(), Numbers.X.get()) : nullptr;
    OSSL_PARAM_BLD_free(builder);
    return pkey;
}

// The numbers the key holds: p, q and g, then y and x by Count.
BOOLEAN ReadNumbers(const EVP_PKEY* Pkey, ULONG Count, DSA_NUMBERS* Numbers)
{
    const CNG_FFC_FIELD fields[] = {{OSSL_PKEY_PARAM_FFC_P, &Numbers->P}, {OSSL_PKEY_PARAM_FFC_Q, &Numbers->Q},
        {OSSL_PKEY_PARAM_FFC_G, &Numbers->G}, {OSSL_PKEY_PARAM_PUB_KEY, &Numbers->Y},
        {OSSL_PKEY_PARAM_PRIV_KEY, &Numbers->X}};
    if (!CngFfcReadNumbers(Pkey, fields, Count)) {
        return FALSE;
    }
    // Keys whose parameters came without a seed carry none.
    size_t seedLength = 0;
    int counter = 0;
    if (EVP_PKEY_get_octet_string_param(Pkey, OSSL_PKEY_PARAM_FFC_SEED, nullptr, 0, &seedLength) == 1 &&
        seedLength != 0) {
        Numbers->Seed.resize(seedLength);
        if (EVP_PKEY_get_octet_string_param(Pkey, OSSL_PKEY_PARAM_FFC_SEED, Numbers->Seed.data(), seedLength,
                &seedLength) != 1 ||
            EVP_PKEY_get_int_param(Pkey, OSSL_PKEY_PARAM_FFC_PCOUNTER, &counter) != 1) {
            return FALSE;
        }
        Numbers->Counter = (ULONG)counter;
    }
    return TRUE;
}

// New parameters by FIPS 186-4's probable primes, L and N and the digest by the key's length.
// They are handed on as their numbers, seed and counter: the key generation refuses OpenSSL's
// generated parameter object itself.
EVP_PKEY* GenerateParameters(ULONG Bits)
{
    CNG_CTX_PTR context(EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr));
    EVP_PKEY* parameters = nullptr;
    bool small = Bits == 8 * DSA_V1_KEY_BYTES;
    if (context == nullptr || EVP_PKEY_paramgen_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_dsa_paramgen_bits(context.get(), (int)Bits) != 1 ||
        EVP_PKEY_CTX_set_dsa_paramgen_q_bits(context.get(), small ? 160 : 256) != 1 ||
        EVP_PKEY_CTX_set_dsa_paramgen_md_props(context.get(), small ? "SHA1" : "SHA256", nullptr) != 1 ||
        EVP_PKEY_paramgen(context.get(), &parameters) != 1) {
        return nullptr;
    }
    DSA_NUMBERS numbers;
    BOOLEAN read = ReadNumbers(parameters, 3, &numbers);
    EVP_PKEY_free(parameters);
    return read ? BuildKey(numbers) : nullptr;
}

// A key pair on the parameters that "DSAParameters" set, or on new ones.
NTSTATUS DsaFinalize(CNG_KEY_OBJECT* Key)
{
    EVP_PKEY* parameters = Key->Pkey != nullptr ? Key->Pkey : GenerateParameters(Key->Length);
    Key->Pkey = nullptr;
    CNG_CTX_PTR context(parameters != nullptr ? EVP_PKEY_CTX_new_from_pkey(nullptr, parameters, nullptr) : nullptr);
    if (context == nullptr || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_generate(context.get(), &Key->Pkey) != 1) {
        CngTrace("%s: generating a %u-bit key failed", __func__, Key->Length);
        EVP_PKEY_free(parameters);
        return STATUS_UNSUCCESSFUL;
    }
    EVP_PKEY_free(parameters);
    return STATUS_SUCCESS;
}

// The blob's kind: 0 public, 1 private, -1 for a type DSA does not know.
int BlobKind(PCWSTR BlobType)
{
    if (CngNameEquals(BlobType, BCRYPT_DSA_PUBLIC_BLOB)) {
        return 0;
    }
    return CngNameEquals(BlobType, BCRYPT_DSA_PRIVATE_BLOB) ? 1 : -1;
}

// Reads Count fields of the given lengths one after another from Cursor.
void ReadFields(const UCHAR* Cursor, std::initializer_list<std::pair<CNG_BN_PTR*, ULONG>> Fields)
{
    for (const auto& [number, length] : Fields) {
        *number = ReadNumber(Cursor, length);
        Cursor += length;
    }
}

// The numbers of a version 1 or 2 blob whose magic is the kind's; STATUS_INVALID_PARAMETER for
// one that is not exactly as long as its header declares or whose sizes its key length does not
// allow.
NTSTATUS ParseKeyBlob(
    const UCHAR* Blob, ULONG Length, int Kind, DSA_NUMBERS* Numbers, ULONG* KeyLength, ULONG* GroupLength)
{
    ULONG magic = 0;
    if (Length < sizeof(BCRYPT_DSA_KEY_BLOB_V2)) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlCopyMemory(&magic, Blob, sizeof(magic));
    if (magic == (Kind == 1 ? BCRYPT_DSA_PRIVATE_MAGIC : BCRYPT_DSA_PUBLIC_MAGIC)) {
        BCRYPT_DSA_KEY_BLOB header;
        if (Length < sizeof(header)) {
            return STATUS_INVALID_PARAMETER;
        }
        RtlCopyMemory(&header, Blob, sizeof(header));
        ULONG64 needed = sizeof(header) + 3 * (ULONG64)header.cbKey + (Kind == 1 ? DSA_V1_FIELD_BYTES : 0);
        if (header.cbKey != DSA_V1_KEY_BYTES || needed != Length) {
            return STATUS_INVALID_PARAMETER;
        }
        Numbers->Seed.assign(header.Seed, header.Seed + sizeof(header.Seed));
        Numbers->Counter = ReadCounter(header.Count);
        Numbers->Q = ReadNumber(header.q, sizeof(header.q));
        const UCHAR* cursor = Blob + sizeof(header);
        ReadFields(cursor, {{&Numbers->P, header.cbKey}, {&Numbers->G, header.cbKey}, {&Numbers->Y, header.cbKey}});
        if (Kind == 1) {
            Numbers->X = ReadNumber(cursor + 3 * header.cbKey, DSA_V1_FIELD_BYTES);
        }
        *KeyLength = header.cbKey;
        *GroupLength = DSA_V1_FIELD_BYTES;
        return STATUS_SUCCESS;
    }
    if (magic != (Kind == 1 ? BCRYPT_DSA_PRIVATE_MAGIC_V2 : BCRYPT_DSA_PUBLIC_MAGIC_V2)) {
        return STATUS_INVALID_PARAMETER;
    }
    BCRYPT_DSA_KEY_BLOB_V2 header;
    RtlCopyMemory(&header, Blob, sizeof(header));
    ULONG64 needed = sizeof(header) + (ULONG64)header.cbSeedLength + header.cbGroupSize + 3 * (ULONG64)header.cbKey +
                     (Kind == 1 ? header.cbGroupSize : 0);
    ULONG group = header.cbGroupSize;
    if (header.cbKey == DSA_V1_KEY_BYTES || group == 0 || !GroupBytesAllowed(header.cbKey, group) ||
        !SeedLengthAllowed(header.cbSeedLength, group) || needed != Length) {
        return STATUS_INVALID_PARAMETER;
    }
    const UCHAR* cursor = Blob + sizeof(header);
    Numbers->Seed.assign(cursor, cursor + header.cbSeedLength);
    Numbers->Counter = ReadCounter(header.Count);
    cursor += header.cbSeedLength;
    ReadFields(cursor, {{&Numbers->Q, header.cbGroupSize}, {&Numbers->P, header.cbKey}, {&Numbers->G, header.cbKey},
                           {&Numbers->Y, header.cbKey}});
    if (Kind == 1) {
        Numbers->X = ReadNumber(cursor + header.cbGroupSize + 3 * header.cbKey, header.cbGroupSize);
    }
    *KeyLength = header.cbKey;
    *GroupLength = group;
    return STATUS_SUCCESS;
}

NTSTATUS DsaImport(CNG_KEY_OBJECT* Key, PCWSTR BlobType, const UCHAR* Blob, ULONG Length, ULONG Flags)
{
    int kind = BlobKind(BlobType);
    if (kind < 0) {
        return STATUS_NOT_SUPPORTED;
    }
    DSA_NUMBERS numbers;
    ULONG keyLength = 0, groupLength = 0;
    NTSTATUS status = ParseKeyBlob(Blob, Length, kind, &numbers, &keyLength, &groupLength);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (!numbers.P || !numbers.Q || !numbers.G || !numbers.Y || (kind == 1 && !numbers.X)) {
        return STATUS_NO_MEMORY;
    }
    BOOLEAN validate = (Flags & BCRYPT_NO_KEY_VALIDATION) == 0;
    if (!NumbersValid(numbers, keyLength, groupLength, validate)) {
        return STATUS_INVALID_PARAMETER;
    }
    Key->Pkey = BuildKey(numbers);
    if (Key->Pkey == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (validate) {
        CNG_CTX_PTR context(EVP_PKEY_CTX_new_from_pkey(nullptr, Key->Pkey, nullptr));
        if (context == nullptr || EVP_PKEY_public_check(context.get()) != 1 ||
            (kind == 1 && EVP_PKEY_pairwise_check(context.get()) != 1)) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    Key->Length = 8 * keyLength;
    Key->Private = kind == 1;
    return STATUS_SUCCESS;
}

// Version 1 for keys of up to 1024 bits, with the seed and q in their 20-byte fields; version 2
// (SHA-256, FIPS 186-3) for longer ones.
NTSTATUS DsaExport(const CNG_KEY_OBJECT* Key, PCWSTR BlobType, PUCHAR Output, ULONG Length, ULONG* Result)
{
    int kind = BlobKind(BlobType);
    if (kind < 0) {
        return STATUS_NOT_SUPPORTED;
    }
    if (kind == 1 && !Key->Private) {
        return STATUS_INVALID_PARAMETER;
    }
    DSA_NUMBERS numbers;
    if (!ReadNumbers(Key->Pkey, kind == 1 ? 5 : 4, &numbers)) {
        return STATUS_UNSUCCESSFUL;
    }
    ULONG keyBytes = KeyBytes(Key), groupBytes = (ULONG)BN_num_bytes(numbers.Q.get());
    bool versionOne = keyBytes <= DSA_V1_KEY_BYTES;
    ULONG seedBytes = versionOne ? DSA_V1_FIELD_BYTES : (ULONG)numbers.Seed.size();
    ULONG fieldBytes = versionOne ? DSA_V1_FIELD_BYTES : groupBytes;
    ULONG headerBytes = versionOne ? sizeof(BCRYPT_DSA_KEY_BLOB) : sizeof(BCRYPT_DSA_KEY_BLOB_V2);
    ULONG size = headerBytes + 3 * keyBytes + (kind == 1 ? fieldBytes : 0) + (versionOne ? 0 : seedBytes + groupBytes);
    CNG_SECRET_BYTES blob(size);
    PUCHAR cursor = blob.data() + headerBytes;
    if (versionOne) {
        BCRYPT_DSA_KEY_BLOB header = {kind == 1 ? BCRYPT_DSA_PRIVATE_MAGIC : BCRYPT_DSA_PUBLIC_MAGIC, keyBytes};
        WriteCounter(numbers.Counter, header.Count);
        RtlCopyMemory(header.Seed, numbers.Seed.data(), std::min<size_t>(numbers.Seed.size(), sizeof(header.Seed)));
        if (BN_bn2binpad(numbers.Q.get(), header.q, sizeof(header.q)) < 0) {
            return STATUS_UNSUCCESSFUL;
        }
        RtlCopyMemory(blob.data(), &header, sizeof(header));
    } else {
        BCRYPT_DSA_KEY_BLOB_V2 header = {kind == 1 ? BCRYPT_DSA_PRIVATE_MAGIC_V2 : BCRYPT_DSA_PUBLIC_MAGIC_V2, keyBytes,
            DSA_HASH_ALGORITHM_SHA256, DSA_FIPS186_3, seedBytes, groupBytes, {}};
        WriteCounter(numbers.Counter, header.Count);
        RtlCopyMemory(blob.data(), &header, sizeof(header));
        RtlCopyMemory(cursor, numbers.Seed.data(), seedBytes);
        cursor += seedBytes;
        BN_bn2binpad(numbers.Q.get(), cursor, (int)groupBytes);
        cursor += groupBytes;
    }
    const BIGNUM* fields[] = {numbers.P.get(), numbers.G.get(), numbers.Y.get(), numbers.X.get()};
    for (ULONG i = 0; i < (kind == 1 ? 4u : 3u); i++) {
        ULONG length = i < 3 ? keyBytes : fieldBytes;
        if (BN_bn2binpad(fields[i], cursor, (int)length) < 0) {
            return STATUS_UNSUCCESSFUL;
        }
        cursor += length;
    }
    return CngCopyOut(blob.data(), size, Output, Length, Result);
}

ULONG GroupBytes(const CNG_KEY_OBJECT* Key)
{
    BIGNUM* q = nullptr;
    ULONG bytes = EVP_PKEY_get_bn_param(Key->Pkey, OSSL_PKEY_PARAM_FFC_Q, &q) == 1 ? (ULONG)BN_num_bytes(q) : 0;
    BN_free(q);
    return bytes;
}

NTSTATUS DsaGetProperty(const CNG_KEY_OBJECT* Key, PCWSTR Property, CNG_PROPERTY* Value)
{
    if (CngNameEquals(Property, BCRYPT_KEY_STRENGTH)) {
        return CngPropertyDword(Value, Key->Length);
    }
    if (CngNameEquals(Property, BCRYPT_SIGNATURE_LENGTH) && Key->Pkey != nullptr) {
        return CngPropertyDword(Value, 2 * GroupBytes(Key));
    }
    return STATUS_NOT_SUPPORTED;
}

// "DSAParameters" of the key's length, before the key is made: version 1 for 1024-bit keys,
// version 2 for longer ones, by the magic.
NTSTATUS DsaSetProperty(CNG_KEY_OBJECT* Key, PCWSTR Property, const UCHAR* Input, ULONG Length)
{
    if (!CngNameEquals(Property, BCRYPT_DSA_PARAMETERS)) {
        return STATUS_NOT_SUPPORTED;
    }
    if (Key->Finalized) {
        return STATUS_INVALID_HANDLE;
    }
    BCRYPT_DSA_PARAMETER_HEADER_V2 v2;
    if (Length < sizeof(v2)) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlCopyMemory(&v2, Input, sizeof(v2));
    DSA_NUMBERS numbers;
    if (v2.dwMagic == BCRYPT_DSA_PARAMETERS_MAGIC) {
        BCRYPT_DSA_PARAMETER_HEADER header;
        if (Length < sizeof(header)) {
            return STATUS_INVALID_PARAMETER;
        }
        RtlCopyMemory(&header, Input, sizeof(header));
        if (header.cbKeyLength != KeyBytes(Key) || header.cbKeyLength != DSA_V1_KEY_BYTES ||
            header.cbLength != Length || Length != sizeof(header) + 2 * (ULONG64)header.cbKeyLength) {
            return STATUS_INVALID_PARAMETER;
        }
        numbers.Seed.assign(header.Seed, header.Seed + sizeof(header.Seed));
        numbers.Counter = ReadCounter(header.Count);
        numbers.Q = ReadNumber(header.q, sizeof(header.q));
        ReadFields(Input + sizeof(header), {{&numbers.P, header.cbKeyLength}, {&numbers.G, header.cbKeyLength}});
    } else if (v2.dwMagic == BCRYPT_DSA_PARAMETERS_MAGIC_V2) {
        ULONG64 needed = sizeof(v2) + (ULONG64)v2.cbSeedLength + v2.cbGroupSize + 2 * (ULONG64)v2.cbKeyLength;
        ULONG group = GroupBytesOf(v2.cbKeyLength);
        if (v2.cbKeyLength != KeyBytes(Key) || v2.cbKeyLength == DSA_V1_KEY_BYTES || group == 0 ||
            v2.cbGroupSize != group || !SeedLengthAllowed(v2.cbSeedLength, group) || v2.cbLength != Length ||
            Length != needed) {
            return STATUS_INVALID_PARAMETER;
        }
        const UCHAR* cursor = Input + sizeof(v2);
        numbers.Seed.assign(cursor, cursor + v2.cbSeedLength);
        numbers.Counter = ReadCounter(v2.Count);
        ReadFields(cursor + v2.cbSeedLength,
            {{&numbers.Q, v2.cbGroupSize}, {&numbers.P, v2.cbKeyLength}, {&numbers.G, v2.cbKeyLength}});
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    if (!numbers.P || !numbers.Q || !numbers.G) {
        return STATUS_NO_MEMORY;
    }
    if (!NumbersValid(numbers, KeyBytes(Key), GroupBytesOf(KeyBytes(Key)), true)) {
        return STATUS_INVALID_PARAMETER;
    }
    EVP_PKEY* parameters = BuildKey(numbers);
    if (parameters == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    EVP_PKEY_free(Key->Pkey);
    Key->Pkey = parameters;
    return STATUS_SUCCESS;
}

NTSTATUS DsaSignHash(const CNG_KEY_OBJECT* Key, const void* PaddingInfo, const UCHAR* Hash, ULONG HashLength,
    PUCHAR Output, ULONG OutputLength, ULONG* Result, ULONG Flags)
{
    return CngSignRs(Key, GroupBytes(Key), PaddingInfo, Hash, HashLength, Output, OutputLength, Result, Flags);
}

NTSTATUS DsaVerifySignature(const CNG_KEY_OBJECT* Key, const void* PaddingInfo, const UCHAR* Hash, ULONG HashLength,
    const UCHAR* Signature, ULONG SignatureLength, ULONG Flags)
{
    return CngVerifyRs(Key, GroupBytes(Key), PaddingInfo, Hash, HashLength, Signature, SignatureLength, Flags);
}

const CNG_KEY_OPS DsaKeyOps = {
    1024,
    3072,
    1024,
    DsaFinalize,
    DsaImport,
    DsaExport,
    DsaGetProperty,
    DsaSignHash,
    DsaVerifySignature,
    nullptr,
    nullptr,
    nullptr,
    DsaSetProperty,
};

} // namespace

const CNG_FAMILY CngDsaFamily = {0, nullptr, nullptr, &DsaKeyOps};
