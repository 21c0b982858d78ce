// Entries 44 and 45: the TLS pseudo-random functions, over OpenSSL's TLS1-PRF. The device holds
// the four labels of the handshake itself and takes secrets no longer than its HMAC blocks.
#include "accelbn.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <string_view>
#include <vector>

namespace {

// The labels of ACCEL_TLS_LABEL's codes 1 to 4.
const std::string_view HeldLabels[] = {"master secret", "key expansion", "client finished", "server finished"};

// The longest secret of entry 44: two halves of one MD5 and SHA-1 block each.
constexpr ULONG Tls10MaximumSecret = 128;

struct HashRow {
    ULONG Id;
    const char* Name;
};
const HashRow Hashes[] = {{AccelHashMd5, "MD5"}, {AccelHashSha1, "SHA1"}, {AccelHashSha256, "SHA256"},
    {AccelHashSha384, "SHA384"}, {AccelHashSha512, "SHA512"}};

struct KdfFree {
    void operator()(EVP_KDF_CTX* Context) const { EVP_KDF_CTX_free(Context); }
};

struct SeedBytes : std::vector<UCHAR> {
    ~SeedBytes() { OPENSSL_cleanse(data(), size()); }
};

bool Readable(const ACCEL_FLAT_BUFFER& Buffer)
{
    return Buffer.Buffer != nullptr || Buffer.Length == 0;
}

// The record's secret within MaximumSecret, its label by code, and a result that fits the output.
ACCEL_STATUS CheckRecord(const ACCEL_TLS_PRF_OP* Data, ULONG MaximumSecret, const ACCEL_FLAT_BUFFER* Output)
{
    if (Data->Secret.Buffer == nullptr || Data->Secret.Length == 0 || Data->Secret.Length > MaximumSecret ||
        !Readable(Data->Seed) || Data->LabelCode < AccelTlsLabelMasterSecret ||
        Data->LabelCode > AccelTlsLabelGiven || (Data->LabelCode == AccelTlsLabelGiven && !Readable(Data->Label)) ||
        Data->ResultLength == 0 || Output->Buffer == nullptr) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    return Output->Length < Data->ResultLength ? ACCEL_STATUS_BUFFER_TOO_SMALL : ACCEL_STATUS_SUCCESS;
}

// PRF(secret, label, seed) under the digest; MD5-SHA1 is TLS 1.0 and 1.1's pair of halves.
ACCEL_STATUS Derive(const char* Digest, const ACCEL_TLS_PRF_OP* Data, PACCEL_FLAT_BUFFER Output)
{
    SeedBytes seed;
    if (Data->LabelCode == AccelTlsLabelGiven) {
        seed.assign(Data->Label.Buffer, Data->Label.Buffer + Data->Label.Length);
    } else {
        std::string_view label = HeldLabels[Data->LabelCode - 1];
        seed.assign(label.begin(), label.end());
    }
    seed.insert(seed.end(), Data->Seed.Buffer, Data->Seed.Buffer + Data->Seed.Length);
    EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_TLS1_PRF, nullptr);
    std::unique_ptr<EVP_KDF_CTX, KdfFree> context(kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr);
    EVP_KDF_free(kdf);
    if (context == nullptr) {
        return AccelFailed(ACCEL_STATUS_NO_MEMORY);
    }
    OSSL_PARAM parameters[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, (char*)Digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, Data->Secret.Buffer, Data->Secret.Length),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed.data(), seed.size()),
        OSSL_PARAM_construct_end(),
    };
    if (EVP_KDF_derive(context.get(), Output->Buffer, Data->ResultLength, parameters) != 1) {
        return AccelFailed(ACCEL_STATUS_FAIL);
    }
    return ACCEL_STATUS_SUCCESS;
}

} // namespace

ACCEL_STATUS AccelTlsPrf(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    PVOID Output)
{
    ACCEL_STATUS status;
    if (!AccelAdmittedOn(44, AccelServiceSymmetric, Handle, Callback, OperationData, Output, &status)) {
        return status;
    }
    auto* data = (const ACCEL_TLS_PRF_OP*)OperationData;
    auto* output = (PACCEL_FLAT_BUFFER)Output;
    status = CheckRecord(data, Tls10MaximumSecret, output);
    return status == ACCEL_STATUS_SUCCESS ? Derive(OSSL_DIGEST_NAME_MD5_SHA1, data, output) : status;
}

ACCEL_STATUS AccelTls12Prf(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID Tag, PVOID OperationData,
    ULONG HashId, PVOID Output)
{
    ACCEL_STATUS status;
    if (!AccelAdmittedOn(45, AccelServiceSymmetric, Handle, Callback, OperationData, Output, &status)) {
        return status;
    }
    const char* digest = nullptr;
    for (const HashRow& row : Hashes) {
        if (row.Id == HashId) {
            digest = row.Name;
        }
    }
    EVP_MD* md = digest != nullptr ? EVP_MD_fetch(nullptr, digest, nullptr) : nullptr;
    if (md == nullptr) {
        return AccelFailed(ACCEL_STATUS_INVALID_PARAM);
    }
    ULONG block = (ULONG)EVP_MD_get_block_size(md);
    EVP_MD_free(md);
    auto* data = (const ACCEL_TLS_PRF_OP*)OperationData;
    auto* output = (PACCEL_FLAT_BUFFER)Output;
    status = CheckRecord(data, block, output);
    return status == ACCEL_STATUS_SUCCESS ? Derive(digest, data, output) : status;
}
