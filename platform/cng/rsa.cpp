// The RSA and RSA_SIGN families: key pairs of 512 to 16384 bits, CNG's three RSA blobs,
// PKCS #1 v1.5 and PSS signatures, and raw, PKCS #1 v1.5 and OAEP encryption, over OpenSSL.
#include "cng.h"

#include "digest.h"

#include <winerror.h>
#include <winnt.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Both bounds are used twice: RsaImport tests a blob's bit length against them, and RsaKeyOps
// carries them for the key lengths the family accepts.
#define RSA_MIN_BITS 512
#define RSA_MAX_BITS 16384
// The bytes a v1.5 block spends around its data: two leading bytes, at least eight of padding and
// a zero. A 2048-bit key has 256 bytes, so it carries at most 245 bytes of data.
#define RSA_PKCS1_OVERHEAD 11

// One mask for both algorithms and keys; RsaAlgorithmProperty and RsaGetProperty both return it.
const ULONG RsaPaddingSchemes =
    BCRYPT_SUPPORTED_PAD_PKCS1_ENC | BCRYPT_SUPPORTED_PAD_PKCS1_SIG | BCRYPT_SUPPORTED_PAD_OAEP | BCRYPT_SUPPORTED_PAD_PSS;

// DigestInfo prefixes of PKCS #1 v1.5 signatures, by digest index.
const UCHAR Md2Info[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x02, 0x05, 0x00, 0x04, 0x10};
const UCHAR Md4Info[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x04, 0x05, 0x00, 0x04, 0x10};
const UCHAR Md5Info[] = {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05, 0x00, 0x04, 0x10};
const UCHAR Sha1Info[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14};
const UCHAR Sha256Info[] = {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const UCHAR Sha384Info[] = {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
const UCHAR Sha512Info[] = {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// The prefixes differ in length, so each pointer travels with its size.
struct DIGEST_INFO_PREFIX {
    const UCHAR* Bytes;
    ULONG Length;
};
// Must stay in the order of the CNG digest indexes, because Pkcs1SignedData picks an entry with
// the index CngDigestFind returned. A wrong order would sign under another hash's identifier.
const DIGEST_INFO_PREFIX DigestInfoPrefixes[CNG_DIGEST_COUNT] = {
    {Md2Info, sizeof(Md2Info)},
    {Md4Info, sizeof(Md4Info)},
    {Md5Info, sizeof(Md5Info)},
    {Sha1Info, sizeof(Sha1Info)},
    {Sha256Info, sizeof(Sha256Info)},
    {Sha384Info, sizeof(Sha384Info)},
    {Sha512Info, sizeof(Sha512Info)},
};

// Wipes the number before freeing it. The same deleter serves public and private numbers, so no
// caller has to tell them apart.
struct BnFree {
    void operator()(BIGNUM* Number) const { BN_clear_free(Number); }
};
typedef std::unique_ptr<BIGNUM, BnFree> BN_PTR;

struct CtxFree {
    void operator()(EVP_PKEY_CTX* Context) const { EVP_PKEY_CTX_free(Context); }
};
typedef std::unique_ptr<EVP_PKEY_CTX, CtxFree> CTX_PTR;

struct BnCtxFree {
    void operator()(BN_CTX* Context) const { BN_CTX_free(Context); }
};

// A buffer that is wiped when it goes.
struct SECRET_BYTES : std::vector<UCHAR> {
    using std::vector<UCHAR>::vector;
    // Wipes only the bytes the vector holds at the end. A buffer that grew or shrank could leave
    // old bytes behind, so RsaExport and RsaDecrypt both give it its final size when they create
    // it.
    ~SECRET_BYTES() { OPENSSL_cleanse(data(), size()); }
};

// The eight numbers of an RSA key; the private ones are none for a public key.
struct RSA_NUMBERS {
    // The order matters: NumberSlots treats these members as an array that runs parallel to
    // NumberNames, with the two public numbers first.
    BN_PTR N, E, D, P, Q, Dp, Dq, Qinv;
};

// Entry i names slot i of RSA_NUMBERS. Loops that stop at 2 take just the modulus and the
// exponent; loops to 8 take the whole key.
const char* const NumberNames[] = {OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_D,
    OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
    OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};

BN_PTR* NumberSlots(RSA_NUMBERS* Numbers)
{
    // Stops the build if a member is added or a slot stops being the size of one BN_PTR, either of
    // which would break the indexing.
    static_assert(sizeof(RSA_NUMBERS) == 8 * sizeof(BN_PTR));
    return &Numbers->N;
}

ULONG ModulusBytes(const CNG_KEY_OBJECT* Key)
{
    // Rounds up to whole bytes: 2048 bits give 256, and 1025 bits give 129.
    return (Key->Length + 7) / 8;
}

// Fills the first two or all eight slots from the OpenSSL key. On failure some slots may already
// be filled; they belong to the caller's RSA_NUMBERS and go with it.
BOOLEAN ReadNumbers(const CNG_KEY_OBJECT* Key, BOOLEAN Private, RSA_NUMBERS* Numbers)
{
    BN_PTR* slots = NumberSlots(Numbers);
    for (ULONG i = 0; i < (Private ? 8u : 2u); ++i) {
        // Null asks OpenSSL to allocate the number, which the slot then owns.
        BIGNUM* number = nullptr;
        if (EVP_PKEY_get_bn_param(Key->Pkey, NumberNames[i], &number) != 1) {
            return FALSE;
        }
        slots[i].reset(number);
    }
    return TRUE;
}

// Borrows the numbers and returns a new key that the caller owns, or null when a step fails.
// Private decides both how many numbers go in and which kind of key is asked for.
EVP_PKEY* BuildKey(RSA_NUMBERS* Numbers, BOOLEAN Private)
{
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    if (builder == nullptr) {
        return nullptr;
    }
    BN_PTR* slots = NumberSlots(Numbers);
    BOOLEAN built = TRUE;
    for (ULONG i = 0; i < (Private ? 8u : 2u); ++i) {
        // Once a push fails the rest are skipped. The builder keeps pointers to the numbers until
        // the parameters are made, so the numbers must live at least that long.
        built = built && OSSL_PARAM_BLD_push_BN(builder, NumberNames[i], slots[i].get()) == 1;
    }
    OSSL_PARAM* parameters = built ? OSSL_PARAM_BLD_to_param(builder) : nullptr;
    // The parameter array holds its own copies, so the builder can go as soon as the array exists,
    // and also when building failed.
    OSSL_PARAM_BLD_free(builder);
    EVP_PKEY* pkey = nullptr;
    CTX_PTR context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (parameters != nullptr && context != nullptr && EVP_PKEY_fromdata_init(context.get()) == 1) {
        EVP_PKEY_fromdata(context.get(), &pkey, Private ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, parameters);
    }
    OSSL_PARAM_free(parameters);
    return pkey;
}

// Leaves Inverse null and returns FALSE when there is no inverse, that is, when the value and the
// modulus share a factor, and also when OpenSSL fails to compute it.
BOOLEAN ModInverse(const BIGNUM* Value, const BIGNUM* Modulus, BN_CTX* Context, BN_PTR* Inverse)
{
    Inverse->reset(BN_mod_inverse(nullptr, Value, Modulus, Context));
    return *Inverse != nullptr;
}

// d, the CRT exponents and the coefficient from p, q and e; d modulo lcm(p - 1, q - 1).
BOOLEAN DerivePrivateNumbers(RSA_NUMBERS* Numbers)
{
    // The secure context and numbers come from OpenSSL's secure heap when one is set up, because
    // each value here would give the private key away.
    std::unique_ptr<BN_CTX, BnCtxFree> context(BN_CTX_secure_new());
    BN_PTR p1(BN_secure_new()), q1(BN_secure_new()), phi(BN_secure_new()), gcd(BN_secure_new()),
        lambda(BN_secure_new());
    Numbers->D.reset(BN_secure_new());
    Numbers->Dp.reset(BN_secure_new());
    Numbers->Dq.reset(BN_secure_new());
    BN_CTX* bn = context.get();
    // One chain, so the first failure ends it, and the order follows the needs: p - 1 and q - 1,
    // lambda, d, then the rest. With p = 11, q = 3 and e = 3: the product is 20, the gcd 2, lambda
    // 10, d 7, the CRT exponents 7 and 1, and the coefficient 4, since 3 * 4 = 12 = 1 mod 11.
    return bn != nullptr && p1 && q1 && phi && gcd && lambda && Numbers->D && Numbers->Dp && Numbers->Dq &&
           BN_sub(p1.get(), Numbers->P.get(), BN_value_one()) && BN_sub(q1.get(), Numbers->Q.get(), BN_value_one()) &&
           BN_mul(phi.get(), p1.get(), q1.get(), bn) && BN_gcd(gcd.get(), p1.get(), q1.get(), bn) &&
           BN_div(lambda.get(), nullptr, phi.get(), gcd.get(), bn) &&
           BN_mod_inverse(Numbers->D.get(), Numbers->E.get(), lambda.get(), bn) != nullptr &&
           BN_mod(Numbers->Dp.get(), Numbers->D.get(), p1.get(), bn) &&
           BN_mod(Numbers->Dq.get(), Numbers->D.get(), q1.get(), bn) && ModInverse(Numbers->Q.get(), Numbers->P.get(), bn, &Numbers->Qinv);
}

// A public key needs an odd modulus and an odd exponent above 1.
BOOLEAN PublicNumbersValid(const RSA_NUMBERS* Numbers)
{
    // The exponent must also be smaller than the modulus.
    return BN_is_odd(Numbers->N.get()) && BN_is_odd(Numbers->E.get()) && !BN_is_one(Numbers->E.get()) &&
           BN_cmp(Numbers->E.get(), Numbers->N.get()) < 0;
}

// A private key must hang together: n = pq, de = 1 mod lcm(p - 1, q - 1), the CRT values.
BOOLEAN PrivateNumbersValid(const RSA_NUMBERS* Numbers)
{
    std::unique_ptr<BN_CTX, BnCtxFree> context(BN_CTX_secure_new());
    BN_PTR product(BN_secure_new()), p1(BN_secure_new()), q1(BN_secure_new()), gcd(BN_secure_new()),
        lambda(BN_secure_new()), check(BN_secure_new());
    BN_CTX* bn = context.get();
    // Product is used twice: first for pq, compared with the modulus, then for (p - 1)(q - 1),
    // from which lambda comes. A failed allocation or calculation also makes the key count as
    // invalid.
    if (bn == nullptr || !product || !p1 || !q1 || !gcd || !lambda || !check ||
        !BN_mul(product.get(), Numbers->P.get(), Numbers->Q.get(), bn) || BN_cmp(product.get(), Numbers->N.get()) != 0 ||
        !BN_sub(p1.get(), Numbers->P.get(), BN_value_one()) || !BN_sub(q1.get(), Numbers->Q.get(), BN_value_one()) ||
        !BN_mul(product.get(), p1.get(), q1.get(), bn) || !BN_gcd(gcd.get(), p1.get(), q1.get(), bn) ||
        !BN_div(lambda.get(), nullptr, product.get(), gcd.get(), bn)) {
        return FALSE;
    }
    // Captures check by reference, so each call compares whatever the step just before it stored
    // there.
    auto equals = [&](const BIGNUM* Expected) { return BN_cmp(check.get(), Expected) == 0; };
    // With p = 11, q = 3, e = 3 and d = 7: 7 * 3 = 21 = 1 mod 10, 7 mod 10 = 7, 7 mod 2 = 1 and 4
    // * 3 = 12 = 1 mod 11. A d of 17 passes as well, because only its value modulo lambda counts.
    return BN_mod_mul(check.get(), Numbers->D.get(), Numbers->E.get(), lambda.get(), bn) && BN_is_one(check.get()) &&
           BN_mod(check.get(), Numbers->D.get(), p1.get(), bn) && equals(Numbers->Dp.get()) &&
           BN_mod(check.get(), Numbers->D.get(), q1.get(), bn) && equals(Numbers->Dq.get()) &&
           BN_mod_mul(check.get(), Numbers->Qinv.get(), Numbers->Q.get(), Numbers->P.get(), bn) &&
           BN_is_one(check.get());
}

// The blob's kind: 0 public, 1 private, 2 full private; -1 for a type RSA does not know.
int BlobKind(PCWSTR BlobType)
{
    // The result also serves as the index into BlobMagics, and callers test for 1 or more to mean
    // that the primes are present.
    if (CngNameEquals(BlobType, BCRYPT_RSAPUBLIC_BLOB)) {
        return 0;
    }
    if (CngNameEquals(BlobType, BCRYPT_RSAPRIVATE_BLOB)) {
        return 1;
    }
    return CngNameEquals(BlobType, BCRYPT_RSAFULLPRIVATE_BLOB) ? 2 : -1;
}

// Indexed by the result of BlobKind, so the order is public, private, full private.
const ULONG BlobMagics[] = {BCRYPT_RSAPUBLIC_MAGIC, BCRYPT_RSAPRIVATE_MAGIC, BCRYPT_RSAFULLPRIVATE_MAGIC};

// Reads the next big-endian field of the blob.
BN_PTR ReadField(const UCHAR** Cursor, ULONG Length)
{
    // A null result means the number could not be allocated or read. The cursor moves on in any
    // case and no bounds are tested here, so the caller must have checked that the field fits in
    // the blob.
    BN_PTR number(BN_secure_new());
    if (number && BN_bin2bn(*Cursor, (int)Length, number.get()) == nullptr) {
        number.reset();
    }
    *Cursor += Length;
    return number;
}

// Makes the pair at the length stored in the key, which RsaSetProperty may have changed before.
// The public exponent is not set, so OpenSSL's default of 65537 applies.
NTSTATUS RsaFinalize(CNG_KEY_OBJECT* Key)
{
    CTX_PTR context(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
    if (context == nullptr || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_keygen_bits(context.get(), (int)Key->Length) != 1 ||
        EVP_PKEY_generate(context.get(), &Key->Pkey) != 1) {
        CngTrace("%s: generating a %u-bit key failed", __func__, Key->Length);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// The fields are the blob's own lengths, in blob order, and all must fit in the blob; an exponent
// that does not is NTE_BAD_DATA, any other field STATUS_INVALID_PARAMETER.
NTSTATUS RsaImport(CNG_KEY_OBJECT* Key, PCWSTR BlobType, const UCHAR* Blob, ULONG Length, ULONG Flags)
{
    int kind = BlobKind(BlobType);
    if (kind < 0) {
        return STATUS_NOT_SUPPORTED;
    }
    BCRYPT_RSAKEY_BLOB header;
    if (Length < sizeof(header)) {
        return STATUS_INVALID_PARAMETER;
    }
    // Copied out because the blob is a plain byte pointer that need not be aligned for the header.
    RtlCopyMemory(&header, Blob, sizeof(header));
    // Summed in 64 bits because the lengths come from the blob. In 32 bits, an exponent length of
    // 3 and a modulus length of 0xFFFFFFFF would wrap to 2 and look as if they fitted.
    ULONG64 needed = sizeof(header) + (ULONG64)header.cbPublicExp + header.cbModulus;
    if (kind >= 1) {
        needed += (ULONG64)header.cbPrime1 + header.cbPrime2;
    }
    if (kind == 2) {
        // Adds two CRT exponents, the coefficient and d. For 2048 bits with a 3-byte exponent and
        // 128-byte primes the fields come to 3 + 256 + 256 + 640 = 1155 bytes after the header.
        needed += 2 * (ULONG64)header.cbPrime1 + header.cbPrime2 + header.cbModulus;
    }
    if (header.Magic != BlobMagics[kind] || header.BitLength < RSA_MIN_BITS || header.BitLength > RSA_MAX_BITS) {
        return STATUS_INVALID_PARAMETER;
    }
    // CNG answers an exponent that runs past the blob as bad data.
    if (header.cbPublicExp > Length - sizeof(header)) {
        return NTE_BAD_DATA;
    }
    // Past this test each field read below is known to lie inside the blob, which ReadField relies
    // on.
    if (header.cbPublicExp == 0 || header.cbModulus == 0 || needed > Length ||
        (kind >= 1 && (header.cbPrime1 == 0 || header.cbPrime2 == 0))) {
        return STATUS_INVALID_PARAMETER;
    }
    // The blob puts the exponent before the modulus, the reverse of the order in RSA_NUMBERS, so
    // the fields are read by name and not through the slots.
    const UCHAR* cursor = Blob + sizeof(header);
    RSA_NUMBERS numbers;
    numbers.E = ReadField(&cursor, header.cbPublicExp);
    numbers.N = ReadField(&cursor, header.cbModulus);
    if (!numbers.E || !numbers.N) {
        return STATUS_NO_MEMORY;
    }
    // The stated length must be the true one: a modulus whose top bit is clear has 2047 bits and
    // is refused under a header that says 2048. Leading zero bytes in the field do not count.
    if ((ULONG)BN_num_bits(numbers.N.get()) != header.BitLength) {
        return STATUS_INVALID_PARAMETER;
    }
    if (kind >= 1) {
        numbers.P = ReadField(&cursor, header.cbPrime1);
        numbers.Q = ReadField(&cursor, header.cbPrime2);
        if (kind == 2) {
            numbers.Dp = ReadField(&cursor, header.cbPrime1);
            numbers.Dq = ReadField(&cursor, header.cbPrime2);
            numbers.Qinv = ReadField(&cursor, header.cbPrime1);
            numbers.D = ReadField(&cursor, header.cbModulus);
        } else if (numbers.P && numbers.Q && !DerivePrivateNumbers(&numbers)) {
            return STATUS_INVALID_PARAMETER;
        }
        if (!numbers.P || !numbers.Q || !numbers.Dp || !numbers.Dq || !numbers.Qinv || !numbers.D) {
            return STATUS_NO_MEMORY;
        }
    }
    // The flag skips only the arithmetic checks; sizes, magic and bit length are tested
    // regardless. The short private blob is checked too, since deriving d does not show that the
    // modulus is the product of the primes.
    if ((Flags & BCRYPT_NO_KEY_VALIDATION) == 0 &&
        (!PublicNumbersValid(&numbers) || (kind >= 1 && !PrivateNumbersValid(&numbers)))) {
        return STATUS_INVALID_PARAMETER;
    }
    // The key object is first changed here, after the blob has passed, and its length and private
    // mark are set only once the OpenSSL key exists.
    Key->Pkey = BuildKey(&numbers, kind >= 1);
    if (Key->Pkey == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    Key->Length = header.BitLength;
    Key->Private = kind >= 1;
    return STATUS_SUCCESS;
}

// CNG's layout: the exponent and the primes at their own lengths, the modulus and the private
// exponent at the modulus length, the CRT exponents and the coefficient at their prime's length.
NTSTATUS RsaExport(const CNG_KEY_OBJECT* Key, PCWSTR BlobType, PUCHAR Output, ULONG Length, ULONG* Result)
{
    int kind = BlobKind(BlobType);
    if (kind < 0) {
        return STATUS_NOT_SUPPORTED;
    }
    // A private key can still be exported as a public blob; only the opposite is refused.
    if (kind >= 1 && !Key->Private) {
        return STATUS_INVALID_PARAMETER;
    }
    RSA_NUMBERS numbers;
    if (!ReadNumbers(Key, kind >= 1, &numbers)) {
        return STATUS_UNSUCCESSFUL;
    }
    // The prime lengths stay 0 for a public blob. The private kinds fill them in below, before the
    // header is copied out.
    BCRYPT_RSAKEY_BLOB header = {BlobMagics[kind], Key->Length, (ULONG)BN_num_bytes(numbers.E.get()),
        ModulusBytes(Key), 0, 0};
    // One list drives both the size and the writing, so the two cannot disagree. The pointers are
    // borrowed from numbers, which must outlive the list.
    struct FIELD {
        const BIGNUM* Number;
        ULONG Length;
    } fields[8] = {{numbers.E.get(), header.cbPublicExp}, {numbers.N.get(), header.cbModulus}};
    ULONG count = 2;
    if (kind >= 1) {
        header.cbPrime1 = (ULONG)BN_num_bytes(numbers.P.get());
        header.cbPrime2 = (ULONG)BN_num_bytes(numbers.Q.get());
        fields[count++] = {numbers.P.get(), header.cbPrime1};
        fields[count++] = {numbers.Q.get(), header.cbPrime2};
    }
    if (kind == 2) {
        fields[count++] = {numbers.Dp.get(), header.cbPrime1};
        fields[count++] = {numbers.Dq.get(), header.cbPrime2};
        fields[count++] = {numbers.Qinv.get(), header.cbPrime1};
        fields[count++] = {numbers.D.get(), header.cbModulus};
    }
    // A full private 2048-bit key with exponent 65537 and 128-byte primes takes the header plus 3
    // + 256 + 5 * 128 + 256 = 1155 bytes.
    ULONG size = sizeof(header);
    for (ULONG i = 0; i < count; ++i) {
        size += fields[i].Length;
    }
    SECRET_BYTES blob(size);
    RtlCopyMemory(blob.data(), &header, sizeof(header));
    PUCHAR cursor = blob.data() + sizeof(header);
    for (ULONG i = 0; i < count; ++i) {
        // Pads with zeros on the left up to the field's length, so a CRT value that happens to be
        // short keeps its place. A number too big for its field gives -1.
        if (BN_bn2binpad(fields[i].Number, cursor, (int)fields[i].Length) < 0) {
            return STATUS_UNSUCCESSFUL;
        }
        cursor += fields[i].Length;
    }
    return CngCopyOut(blob.data(), size, Output, Length, Result);
}

NTSTATUS RsaGetProperty(const CNG_KEY_OBJECT* Key, PCWSTR Property, CNG_PROPERTY* Value)
{
    // The strength is the modulus length in bits, while the block and signature lengths are in
    // bytes: 2048 and 256 for the same key.
    if (CngNameEquals(Property, BCRYPT_KEY_STRENGTH)) {
        return CngPropertyDword(Value, Key->Length);
    }
    if (CngNameEquals(Property, BCRYPT_BLOCK_LENGTH) || CngNameEquals(Property, BCRYPT_SIGNATURE_LENGTH)) {
        return CngPropertyDword(Value, ModulusBytes(Key));
    }
    if (CngNameEquals(Property, BCRYPT_PADDING_SCHEMES)) {
        return CngPropertyDword(Value, RsaPaddingSchemes);
    }
    return STATUS_NOT_SUPPORTED;
}

// "KeyLength" before the pair is made: the modulus size finalizing makes, of a length generation
// takes. A made key takes it and stays as it is.
NTSTATUS RsaSetProperty(CNG_KEY_OBJECT* Key, PCWSTR Property, const UCHAR* Input, ULONG Length)
{
    if (!CngNameEquals(Property, BCRYPT_KEY_LENGTH)) {
        return STATUS_NOT_SUPPORTED;
    }
    // Tested before the value's size, so a made key answers success without looking at the value.
    if (Key->Finalized) {
        return STATUS_SUCCESS;
    }
    ULONG bits = 0;
    if (Length != sizeof(bits)) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlCopyMemory(&bits, Input, sizeof(bits));
    // The range comes from the family of the key's own algorithm, so RSA and RSA_SIGN keys each
    // follow their own table.
    if (!CngKeyLengthAccepted(Key->Algorithm->Family->Keys, bits)) {
        return STATUS_INVALID_PARAMETER;
    }
    Key->Length = bits;
    return STATUS_SUCCESS;
}

// A context on the key for one operation, with its padding mode set.
CTX_PTR OperationContext(const CNG_KEY_OBJECT* Key, int (*Init)(EVP_PKEY_CTX*), int Padding)
{
    CTX_PTR context(EVP_PKEY_CTX_new_from_pkey(nullptr, Key->Pkey, nullptr));
    // The operation has to be initialised before its padding can be set. If either step fails the
    // result is null, and callers must test for that.
    if (context != nullptr &&
        (Init(context.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(context.get(), Padding) != 1)) {
        context.reset();
    }
    return context;
}

// The hash of a padding record for PSS and OAEP: named, and one OpenSSL runs.
NTSTATUS PaddingHash(PCWSTR Name, ULONG* Index, const char* Function)
{
    // Three refusals with three answers: no name is an invalid parameter, an unknown name is not
    // supported, and a known hash without support here is not implemented. On success the index is
    // good for CngDigests and CngDigestMethod.
    if (Name == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (!CngDigestFind(Name, Index)) {
        return STATUS_NOT_SUPPORTED;
    }
    if (*Index == CNG_DIGEST_MD2 || *Index == CNG_DIGEST_MD4) {
        CngTrace("%s: MD2 and MD4 with PSS or OAEP are not built on this platform", Function);
        return STATUS_NOT_IMPLEMENTED;
    }
    return STATUS_SUCCESS;
}

// What a PKCS #1 v1.5 signature carries: the DigestInfo of the named hash, or with no name the
// input as it stands.
NTSTATUS Pkcs1SignedData(const BCRYPT_PKCS1_PADDING_INFO* Info, const UCHAR* Hash, ULONG HashLength,
    std::vector<UCHAR>* Data)
{
    Data->clear();
    if (Info->pszAlgId != nullptr) {
        ULONG index;
        if (!CngDigestFind(Info->pszAlgId, &index)) {
            return STATUS_NOT_SUPPORTED;
        }
        // A named hash must have exactly its digest's length. For SHA-256 that is 32 bytes, which
        // with the 19-byte prefix makes 51 bytes to sign.
        if (HashLength != CngDigests[index].DigestLength) {
            return STATUS_INVALID_PARAMETER;
        }
        const DIGEST_INFO_PREFIX& prefix = DigestInfoPrefixes[index];
        Data->assign(prefix.Bytes, prefix.Bytes + prefix.Length);
    }
    // Runs in both cases. Without a name nothing stands before it, and the input may have any
    // length that the key can hold.
    Data->insert(Data->end(), Hash, Hash + HashLength);
    return STATUS_SUCCESS;
}

BOOLEAN IsPkcs1Signature(ULONG Flags)
{
    // Compares the whole value, so these flags combined with any other bit are refused by the
    // callers.
    return Flags == BCRYPT_PAD_PKCS1 || Flags == BCRYPT_PAD_PKCS1_OPTIONAL_HASH_OID;
}

// A PSS context: the record's hash for the message and MGF1, its salt length.
NTSTATUS PssContext(const CNG_KEY_OBJECT* Key, int (*Init)(EVP_PKEY_CTX*), const BCRYPT_PSS_PADDING_INFO* Info,
    ULONG HashLength, CTX_PTR* Context, const char* Function)
{
    ULONG index;
    NTSTATUS status = PaddingHash(Info->pszAlgId, &index, Function);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // A PSS block covers one bit less than the modulus: (2048 + 6) / 8 = 256 bytes, but 128 at
    // 1025 bits, where the modulus takes 129. With SHA-256 and 2048 bits the salt may be up to 256
    // - 32 - 2 = 222 bytes. The 64-bit sum keeps a huge salt length from wrapping.
    if (HashLength != CngDigests[index].DigestLength ||
        (ULONG64)HashLength + Info->cbSalt + 2 > (Key->Length + 6) / 8) {
        return STATUS_INVALID_PARAMETER;
    }
    *Context = OperationContext(Key, Init, RSA_PKCS1_PSS_PADDING);
    EVP_MD* md = (EVP_MD*)CngDigestMethod(index);
    // The salt length is set outright, so verifying expects the length the record gives. The check
    // above bounds it, so the cast cannot turn it into one of OpenSSL's negative special values.
    if (*Context == nullptr || EVP_PKEY_CTX_set_signature_md(Context->get(), md) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(Context->get(), md) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(Context->get(), (int)Info->cbSalt) != 1) {
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// A public key answers the size query as a private one does, and refuses only to sign, leaving
// the caller's size as it was.
NTSTATUS RsaSignHash(const CNG_KEY_OBJECT* Key, const void* PaddingInfo, const UCHAR* Hash, ULONG HashLength,
    PUCHAR Output, ULONG OutputLength, ULONG* Result, ULONG Flags)
{
    if (PaddingInfo == nullptr || (!IsPkcs1Signature(Flags) && Flags != BCRYPT_PAD_PSS) ||
        (Output != nullptr && !Key->Private)) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG size = ModulusBytes(Key);
    *Result = size;
    // The size is answered before the padding record is read, so a size query does not report an
    // unknown hash or a wrong digest length.
    if (Output == nullptr) {
        return STATUS_SUCCESS;
    }
    if (OutputLength < size) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    CTX_PTR context;
    std::vector<UCHAR> data;
    NTSTATUS status;
    if (Flags == BCRYPT_PAD_PSS) {
        status = PssContext(Key, EVP_PKEY_sign_init, (const BCRYPT_PSS_PADDING_INFO*)PaddingInfo, HashLength,
            &context, __func__);
        data.assign(Hash, Hash + HashLength);
    } else {
        status = Pkcs1SignedData((const BCRYPT_PKCS1_PADDING_INFO*)PaddingInfo, Hash, HashLength, &data);
        // A 512-bit key has 64 bytes and so room for 53. The 51 bytes of a SHA-256 DigestInfo fit;
        // the 83 of SHA-512 do not.
        if (NT_SUCCESS(status) && data.size() + RSA_PKCS1_OVERHEAD > size) {
            status = STATUS_INVALID_PARAMETER;
        }
        if (NT_SUCCESS(status)) {
            // No digest is set on the context, so OpenSSL pads the data as given and adds no
            // DigestInfo of its own. That lets the table's prefixes and the bare input both work.
            context = OperationContext(Key, EVP_PKEY_sign_init, RSA_PKCS1_PADDING);
            status = context != nullptr ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
        }
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Goes in as the room in the caller's buffer and comes back as the bytes written.
    size_t written = OutputLength;
    if (EVP_PKEY_sign(context.get(), Output, &written, data.data(), data.size()) != 1) {
        return STATUS_UNSUCCESSFUL;
    }
    *Result = (ULONG)written;
    return STATUS_SUCCESS;
}

// Any mismatch, a signature of the wrong length included, is STATUS_INVALID_SIGNATURE.
NTSTATUS RsaVerifySignature(const CNG_KEY_OBJECT* Key, const void* PaddingInfo, const UCHAR* Hash, ULONG HashLength,
    const UCHAR* Signature, ULONG SignatureLength, ULONG Flags)
{
    if (PaddingInfo == nullptr || (!IsPkcs1Signature(Flags) && Flags != BCRYPT_PAD_PSS)) {
        return STATUS_INVALID_PARAMETER;
    }
    CTX_PTR context;
    if (Flags == BCRYPT_PAD_PSS) {
        NTSTATUS status = PssContext(Key, EVP_PKEY_verify_init, (const BCRYPT_PSS_PADDING_INFO*)PaddingInfo,
            HashLength, &context, __func__);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        // Tested after the padding record, so a bad record is reported as such even when the
        // signature's length is wrong too.
        if (SignatureLength != ModulusBytes(Key)) {
            return STATUS_INVALID_SIGNATURE;
        }
        return EVP_PKEY_verify(context.get(), Signature, SignatureLength, Hash, HashLength) == 1
                   ? STATUS_SUCCESS
                   : STATUS_INVALID_SIGNATURE;
    }
    const BCRYPT_PKCS1_PADDING_INFO* info = (const BCRYPT_PKCS1_PADDING_INFO*)PaddingInfo;
    std::vector<UCHAR> expected;
    NTSTATUS status = Pkcs1SignedData(info, Hash, HashLength, &expected);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (SignatureLength != ModulusBytes(Key)) {
        return STATUS_INVALID_SIGNATURE;
    }
    // The signed data is recovered and compared here, not left to OpenSSL, so that both a
    // DigestInfo and a bare hash can be matched.
    context = OperationContext(Key, EVP_PKEY_verify_recover_init, RSA_PKCS1_PADDING);
    std::vector<UCHAR> recovered(SignatureLength);
    size_t length = recovered.size();
    if (context == nullptr ||
        EVP_PKEY_verify_recover(context.get(), recovered.data(), &length, Signature, SignatureLength) != 1) {
        return STATUS_INVALID_SIGNATURE;
    }
    // Cut to what was recovered, so that the comparison with the expected data covers the length
    // as well as the bytes.
    recovered.resize(length);
    // With the optional-OID flag a signature of the bare hash is good too.
    BOOLEAN bare = Flags == BCRYPT_PAD_PKCS1_OPTIONAL_HASH_OID && length == HashLength &&
                   std::memcmp(recovered.data(), Hash, HashLength) == 0;
    // Without a hash name the expected data is already the bare input. The second test matters
    // when a name is given and the signer left the DigestInfo out.
    return recovered == expected || bare ? STATUS_SUCCESS : STATUS_INVALID_SIGNATURE;
}

// An OAEP context with the record's hash for the label and MGF1, and its label.
NTSTATUS OaepContext(const CNG_KEY_OBJECT* Key, int (*Init)(EVP_PKEY_CTX*), const void* PaddingInfo, ULONG* HashLength,
    CTX_PTR* Context, const char* Function)
{
    const BCRYPT_OAEP_PADDING_INFO* info = (const BCRYPT_OAEP_PADDING_INFO*)PaddingInfo;
    // The record is tested for null here because RsaEncrypt and RsaDecrypt pass it on unchecked. A
    // null label is fine as long as its length is 0.
    if (info == nullptr || (info->pbLabel == nullptr && info->cbLabel != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG index;
    NTSTATUS status = PaddingHash(info->pszAlgId, &index, Function);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *HashLength = CngDigests[index].DigestLength;
    *Context = OperationContext(Key, Init, RSA_PKCS1_OAEP_PADDING);
    EVP_MD* md = (EVP_MD*)CngDigestMethod(index);
    // The record names one hash, and it is set for both the label and MGF1 so that neither falls
    // back to a default.
    if (*Context == nullptr || EVP_PKEY_CTX_set_rsa_oaep_md(Context->get(), md) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(Context->get(), md) != 1) {
        return STATUS_UNSUCCESSFUL;
    }
    if (info->cbLabel != 0) {
        // OpenSSL takes over the label it is given and frees it later, so it gets a copy of the
        // caller's bytes. It takes the copy only on success, hence the free on the failure path.
        void* label = OPENSSL_memdup(info->pbLabel, info->cbLabel);
        if (label == nullptr) {
            return STATUS_NO_MEMORY;
        }
        if (EVP_PKEY_CTX_set0_rsa_oaep_label(Context->get(), label, (int)info->cbLabel) != 1) {
            OPENSSL_free(label);
            return STATUS_UNSUCCESSFUL;
        }
    }
    return STATUS_SUCCESS;
}

// No padding takes at most the modulus length, as a big-endian number below the modulus.
NTSTATUS RsaEncrypt(const CNG_KEY_OBJECT* Key, const UCHAR* Input, ULONG InputLength, const void* PaddingInfo,
    PUCHAR Output, ULONG OutputLength, ULONG* Result, ULONG Flags)
{
    ULONG size = ModulusBytes(Key);
    CTX_PTR context;
    std::vector<UCHAR> data(Input, Input + InputLength);
    NTSTATUS status = STATUS_SUCCESS;
    switch (Flags) {
    case BCRYPT_PAD_NONE:
        status = InputLength <= size ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
        // Raw RSA needs a full block, so zeros go in front, which leaves the number unchanged: 10
        // bytes under a 2048-bit key get 246 zeros. The minimum keeps the subtraction from
        // wrapping when the input is too long, a case already marked as failed.
        data.insert(data.begin(), size - std::min(size, InputLength), 0);
        context = OperationContext(Key, EVP_PKEY_encrypt_init, RSA_NO_PADDING);
        break;
    case BCRYPT_PAD_PKCS1:
        status = (ULONG64)InputLength + RSA_PKCS1_OVERHEAD <= size ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
        context = OperationContext(Key, EVP_PKEY_encrypt_init, RSA_PKCS1_PADDING);
        break;
    case BCRYPT_PAD_OAEP: {
        ULONG hashLength = 0;
        status = OaepContext(Key, EVP_PKEY_encrypt_init, PaddingInfo, &hashLength, &context, __func__);
        // OAEP spends two hashes and two bytes: with SHA-256 and 2048 bits the message may have at
        // most 256 - 64 - 2 = 190 bytes.
        if (NT_SUCCESS(status) && (ULONG64)InputLength + 2 * hashLength + 2 > size) {
            status = STATUS_INVALID_PARAMETER;
        }
        break;
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
    // Comes before the size answer, so an input too long for the padding fails even when only the
    // size is asked for.
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *Result = size;
    if (Output == nullptr) {
        return STATUS_SUCCESS;
    }
    if (OutputLength < size) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    size_t written = OutputLength;
    // Tested only now, because for raw and v1.5 padding the size can be answered without a
    // context.
    if (context == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    if (EVP_PKEY_encrypt(context.get(), Output, &written, data.data(), data.size()) != 1) {
        // The only input OpenSSL refuses here is a raw number not below the modulus.
        return Flags == BCRYPT_PAD_NONE ? STATUS_INVALID_PARAMETER : STATUS_UNSUCCESSFUL;
    }
    *Result = (ULONG)written;
    return STATUS_SUCCESS;
}

// The PKCS #1 v1.5 type-2 block 00 02 PS 00 M, with at least eight bytes of PS; its message.
BOOLEAN Pkcs1Unpad(const SECRET_BYTES& Block, ULONG* Start)
{
    // The length test comes first so that the two leading bytes can be read from a block of any
    // size.
    if (Block.size() < RSA_PKCS1_OVERHEAD || Block[0] != 0 || Block[1] != 2) {
        return FALSE;
    }
    for (ULONG i = 2; i < Block.size(); ++i) {
        if (Block[i] == 0) {
            *Start = i + 1;
            // The first zero ends the padding, which starts at index 2, so a zero at index 10
            // leaves exactly eight padding bytes and the message starts at 11. Start is written
            // even when the padding is too short, so it counts only with TRUE.
            return i >= 10;
        }
    }
    return FALSE;
}

// The message is recovered first, so a size query reports its exact length; a bad block is
// STATUS_INVALID_PARAMETER.
NTSTATUS RsaDecrypt(const CNG_KEY_OBJECT* Key, const UCHAR* Input, ULONG InputLength, const void* PaddingInfo,
    PUCHAR Output, ULONG OutputLength, ULONG* Result, ULONG Flags)
{
    ULONG size = ModulusBytes(Key);
    // The ciphertext must fill the modulus length exactly; leading zeros may not be left out.
    if (!Key->Private || InputLength != size) {
        return STATUS_INVALID_PARAMETER;
    }
    CTX_PTR context;
    switch (Flags) {
    case BCRYPT_PAD_NONE:
    case BCRYPT_PAD_PKCS1:
        // PKCS #1 v1.5 is unpadded here, so a bad block is reported, not replaced.
        context = OperationContext(Key, EVP_PKEY_decrypt_init, RSA_NO_PADDING);
        break;
    case BCRYPT_PAD_OAEP: {
        ULONG hashLength;
        NTSTATUS status = OaepContext(Key, EVP_PKEY_decrypt_init, PaddingInfo, &hashLength, &context, __func__);
        if (!NT_SUCCESS(status)) {
            return status;
        }
        break;
    }
    default:
        return STATUS_INVALID_PARAMETER;
    }
    if (context == nullptr) {
        return STATUS_UNSUCCESSFUL;
    }
    // Large enough for a whole raw block, and wiped on each way out because it holds the
    // plaintext.
    SECRET_BYTES block(size);
    size_t length = block.size();
    if (EVP_PKEY_decrypt(context.get(), block.data(), &length, Input, InputLength) != 1) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG start = 0;
    // For the other paddings start stays 0. A raw result is thus the whole block, leading zeros
    // included, and an OAEP result is the message OpenSSL already unpadded.
    if (Flags == BCRYPT_PAD_PKCS1 && !Pkcs1Unpad(block, &start)) {
        return STATUS_INVALID_PARAMETER;
    }
    // With a 256-byte block whose padding ends at index 100, start is 101 and the message has 155
    // bytes. An empty message gives a length of 0.
    return CngCopyOut(block.data() + start, (ULONG)length - start, Output, OutputLength, Result);
}

// Filled by position, so the order must follow the members of CNG_KEY_OPS.
const CNG_KEY_OPS RsaKeyOps = {
    RSA_MIN_BITS,
    RSA_MAX_BITS,
    64,
    RsaFinalize,
    RsaImport,
    RsaExport,
    RsaGetProperty,
    RsaSignHash,
    RsaVerifySignature,
    RsaEncrypt,
    RsaDecrypt,
    nullptr,
    RsaSetProperty,
};

// "RSA_SIGN" keys are RSA keys of the signature interface: they sign and verify, and encryption
// is not theirs.
const CNG_KEY_OPS RsaSignKeyOps = [] {
    // Starts from a copy, so a change to RsaKeyOps reaches signature keys too, apart from the two
    // entries cleared here. RsaKeyOps must stay defined above this.
    CNG_KEY_OPS ops = RsaKeyOps;
    ops.Encrypt = nullptr;
    ops.Decrypt = nullptr;
    return ops;
}();

NTSTATUS RsaAlgorithmProperty(const CNG_ALG_OBJECT* Algorithm, PCWSTR Property, CNG_PROPERTY* Value)
{
    if (CngNameEquals(Property, BCRYPT_PADDING_SCHEMES)) {
        return CngPropertyDword(Value, RsaPaddingSchemes);
    }
    return STATUS_NOT_SUPPORTED;
}

} // namespace

// The two families differ only in their key operations; the algorithm properties come from the
// same function.
const CNG_FAMILY CngRsaFamily = {0, nullptr, RsaAlgorithmProperty, &RsaKeyOps};
const CNG_FAMILY CngRsaSignFamily = {0, nullptr, RsaAlgorithmProperty, &RsaSignKeyOps};
