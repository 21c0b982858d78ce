// Entries 44 and 45: the TLS pseudo-random functions, P_hash over OpenSSL's HMACs. The device
// holds the four labels of the handshake itself and takes secrets no longer than its HMAC blocks.
#include "accelbn.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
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

// XORs Length bytes of P_hash(Key, Seed) into the output: A(0) = Seed, A(i) = HMAC(Key, A(i-1)),
// blocks HMAC(Key, A(i) || Seed).
bool XorPHash(const char* Digest, const UCHAR* Key, size_t KeyLength, const SeedBytes& Seed, PUCHAR Output,
    ULONG Length)
{
    SeedBytes chain, block;
    chain.assign(Seed.begin(), Seed.end());
    UCHAR mac[EVP_MAX_MD_SIZE];
    size_t macLength = 0;
    bool ok = true;
    for (ULONG done = 0; ok && done < Length; done += (ULONG)macLength) {
        ok = EVP_Q_mac(nullptr, "HMAC", nullptr, Digest, nullptr, Key, KeyLength, chain.data(), chain.size(), mac,
                 sizeof(mac), &macLength) != nullptr;
        if (ok) {
            chain.assign(mac, mac + macLength);
            block.assign(chain.begin(), chain.end());
            block.insert(block.end(), Seed.begin(), Seed.end());
            ok = EVP_Q_mac(nullptr, "HMAC", nullptr, Digest, nullptr, Key, KeyLength, block.data(), block.size(), mac,
                     sizeof(mac), &macLength) != nullptr;
        }
        for (size_t i = 0; ok && i < macLength && done + i < Length; i++) {
            Output[done + i] ^= mac[i];
        }
    }
    OPENSSL_cleanse(mac, sizeof(mac));
    return ok;
}

// PRF(secret, label, seed) under the digest, or with none TLS 1.0 and 1.1's P_MD5 over the
// secret's first half XOR P_SHA1 over its second (halves sharing an odd secret's middle byte).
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
    const UCHAR* secret = Data->Secret.Buffer;
    ULONG length = Data->Secret.Length, half = (length + 1) / 2;
    std::fill(Output->Buffer, Output->Buffer + Data->ResultLength, 0);
    bool ok = Digest != nullptr
                  ? XorPHash(Digest, secret, length, seed, Output->Buffer, Data->ResultLength)
                  : XorPHash("MD5", secret, half, seed, Output->Buffer, Data->ResultLength) &&
                        XorPHash("SHA1", secret + length - half, half, seed, Output->Buffer, Data->ResultLength);
    if (!ok) {
        OPENSSL_cleanse(Output->Buffer, Data->ResultLength);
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
    return status == ACCEL_STATUS_SUCCESS ? Derive(nullptr, data, output) : status;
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
