// The ECDSA families on P-256, P-384 and P-521, and "ECDSA" on any of them: keys and blobs as
// ECDH's under the ECDSA magics; and the signatures r || s of ECDSA and DSA, each half
// zero-padded to its length.
#include "ecc.h"

#include <winnt.h>

#include <openssl/bn.h>
#include <openssl/ecdsa.h>

namespace {

// Lets SIG_PTR free a signature on every return path, together with the r and s it owns.
struct SigFree {
    void operator()(ECDSA_SIG* Signature) const { ECDSA_SIG_free(Signature); }
};
typedef std::unique_ptr<ECDSA_SIG, SigFree> SIG_PTR;

// The DER signature OpenSSL made, as CNG's r || s.
BOOLEAN FromDer(const UCHAR* Der, size_t DerLength, ULONG Half, PUCHAR Output)
{
    // d2i_ECDSA_SIG advances the pointer it is given, so it works on a copy of Der.
    const UCHAR* cursor = Der;
    SIG_PTR signature(d2i_ECDSA_SIG(nullptr, &cursor, (long)DerLength));
    if (signature == nullptr) {
        return FALSE;
    }
    // r and s still belong to the signature and must not be freed here.
    const BIGNUM* r = ECDSA_SIG_get0_r(signature.get());
    const BIGNUM* s = ECDSA_SIG_get0_s(signature.get());
    // DER drops leading zeros and CNG's halves keep them: with Half 32, an r of 31 bytes gets one
    // zero byte in front. A number wider than Half gives a negative result and so FALSE.
    return BN_bn2binpad(r, Output, (int)Half) >= 0 && BN_bn2binpad(s, Output + Half, (int)Half) >= 0;
}

// CNG's r || s as DER; empty when OpenSSL fails.
std::vector<UCHAR> ToDer(const UCHAR* Signature, ULONG Half)
{
    SIG_PTR signature(ECDSA_SIG_new());
    BIGNUM* r = BN_bin2bn(Signature, (int)Half, nullptr);
    BIGNUM* s = BN_bin2bn(Signature + Half, (int)Half, nullptr);
    // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds. On any failure before that
    // they are still ours, hence the two frees, which accept null.
    if (signature == nullptr || r == nullptr || s == nullptr || ECDSA_SIG_set0(signature.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return {};
    }
    UCHAR* der = nullptr;
    // With der null, OpenSSL allocates the buffer itself, so it has to go back through
    // OPENSSL_free once the bytes are copied.
    int length = i2d_ECDSA_SIG(signature.get(), &der);
    std::vector<UCHAR> bytes;
    if (length > 0) {
        bytes.assign(der, der + length);
    }
    OPENSSL_free(der);
    return bytes;
}

} // namespace

NTSTATUS CngSignRs(const CNG_KEY_OBJECT* Key, ULONG Half, const void* PaddingInfo, const UCHAR* Hash,
    ULONG HashLength, PUCHAR Output, ULONG OutputLength, ULONG* Result, ULONG Flags)
{
    // These checks precede the size query, so even a query needs a private key and a nonempty
    // hash.
    if (PaddingInfo != nullptr || Flags != 0 || HashLength == 0 || !Key->Private) {
        return STATUS_INVALID_PARAMETER;
    }
    *Result = 2 * Half;
    // The size is already stored at this point, so a caller whose buffer is too small also learns
    // what it needs: 64 bytes when Half is 32.
    if (Output == nullptr) {
        return STATUS_SUCCESS;
    }
    if (OutputLength < 2 * Half) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    CNG_CTX_PTR context(EVP_PKEY_CTX_new_from_pkey(nullptr, Key->Pkey, nullptr));
    size_t derLength = 0;
    // The call without an output buffer asks only for the largest DER length. The real signature
    // may be shorter, as its length varies with r and s.
    if (context == nullptr || EVP_PKEY_sign_init(context.get()) != 1 ||
        EVP_PKEY_sign(context.get(), nullptr, &derLength, Hash, HashLength) != 1) {
        return STATUS_UNSUCCESSFUL;
    }
    std::vector<UCHAR> der(derLength);
    // derLength now becomes the length actually written, and FromDer must parse that many bytes
    // rather than the whole vector.
    if (EVP_PKEY_sign(context.get(), der.data(), &derLength, Hash, HashLength) != 1 ||
        !FromDer(der.data(), derLength, Half, Output)) {
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

NTSTATUS CngVerifyRs(const CNG_KEY_OBJECT* Key, ULONG Half, const void* PaddingInfo, const UCHAR* Hash,
    ULONG HashLength, const UCHAR* Signature, ULONG SignatureLength, ULONG Flags)
{
    if (PaddingInfo != nullptr || Flags != 0 || HashLength == 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // Checked before ToDer, which reads exactly 2 * Half bytes from Signature.
    if (SignatureLength != 2 * Half) {
        return STATUS_INVALID_SIGNATURE;
    }
    std::vector<UCHAR> der = ToDer(Signature, Half);
    CNG_CTX_PTR context(EVP_PKEY_CTX_new_from_pkey(nullptr, Key->Pkey, nullptr));
    if (der.empty() || context == nullptr || EVP_PKEY_verify_init(context.get()) != 1) {
        return STATUS_NO_MEMORY;
    }
    // Only a result of 1 means verified; 0 and negative error results both end as
    // STATUS_INVALID_SIGNATURE.
    return EVP_PKEY_verify(context.get(), der.data(), der.size(), Hash, HashLength) == 1 ? STATUS_SUCCESS
                                                                                        : STATUS_INVALID_SIGNATURE;
}

namespace {

NTSTATUS EcdsaSignHash(const CNG_KEY_OBJECT* Key, const void* PaddingInfo, const UCHAR* Hash, ULONG HashLength,
    PUCHAR Output, ULONG OutputLength, ULONG* Result, ULONG Flags)
{
    // Half is the curve's coordinate length, found anew from the key on each call, so one function
    // serves the fixed curves and "ECDSA". P-521 uses 66 bytes a half, 132 in all.
    return CngSignRs(Key, CngEccCoordinateBytes(CngEccCurveOf(Key)), PaddingInfo, Hash, HashLength, Output,
        OutputLength, Result, Flags);
}

NTSTATUS EcdsaVerifySignature(const CNG_KEY_OBJECT* Key, const void* PaddingInfo, const UCHAR* Hash,
    ULONG HashLength, const UCHAR* Signature, ULONG SignatureLength, ULONG Flags)
{
    return CngVerifyRs(Key, CngEccCoordinateBytes(CngEccCurveOf(Key)), PaddingInfo, Hash, HashLength, Signature,
        SignatureLength, Flags);
}

constexpr CNG_KEY_OPS EcdsaKeyOps(ULONG Bits)
{
    // The members after the verify function are left out and so are null, among them the secret
    // agreement that the ECDH table fills. Minimum and maximum length are both Bits.
    return {Bits, Bits, 0, CngEccFinalize, CngEccImport, CngEccExport, nullptr, EcdsaSignHash, EcdsaVerifySignature};
}

const CNG_KEY_OPS EcdsaP256KeyOps = EcdsaKeyOps(256);
const CNG_KEY_OPS EcdsaP384KeyOps = EcdsaKeyOps(384);
const CNG_KEY_OPS EcdsaP521KeyOps = EcdsaKeyOps(521);

// "ECDSA": keys of length 0 (their curve set on the key later), or on the curve the handle chose.
const CNG_KEY_OPS EcdsaCurveKeyOps = {0, 0, 0, CngEccNamedFinalize, CngEccNamedImport, CngEccNamedExport,
    CngEccNamedKeyGetProperty, EcdsaSignHash, EcdsaVerifySignature, nullptr, nullptr, nullptr, CngEccNamedKeySetProperty};

} // namespace

// One family per curve, as each takes only its curve's key length.
const CNG_FAMILY CngEcdsaFamilies[3] = {
    {0, nullptr, nullptr, &EcdsaP256KeyOps},
    {0, nullptr, nullptr, &EcdsaP384KeyOps},
    {0, nullptr, nullptr, &EcdsaP521KeyOps},
};
// The two property functions let a handle carry a curve; the fixed-curve families above have none,
// as their curve comes with the algorithm.
const CNG_FAMILY CngEcdsaCurveFamily = {0, nullptr, CngEccNamedAlgorithmGetProperty, &EcdsaCurveKeyOps,
    CngEccNamedAlgorithmSetProperty};
