// RSA-2048 signatures through the family on the simulated accelerator beside OpenSSL's own
// signatures with the same key, in one run; the last line gives the family's rate over OpenSSL's.
#include <accellib.h>
#include <bcrypt.h>

#include <hyl/accel.h>
#include <hyl/kio.h>
#include <hyl/pnp.h>

#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "fronts.h"
#include "rsa.h"
#include "rsa_fixed_key.h"
#include "swprov.h"

namespace {

typedef std::vector<UCHAR> Bytes;

Bytes FromHexText(const char* Text)
{
    Bytes bytes;
    for (const char* c = Text; c[0] != 0 && c[1] != 0; c += 2) {
        bytes.push_back((UCHAR)std::stoul(std::string(c, 2), nullptr, 16));
    }
    return bytes;
}

const Bytes Blob = FromHexText(FixedRsaFullPrivateBlobHex);
const UCHAR Hash[32] = {1, 2, 3, 4, 5, 6, 7, 8};
constexpr ULONG K = 256;

PYM_PROV_DEVEXT Extension;
PVOID Algorithm;
PVOID Key;

NTSTATUS LibraryEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING)
{
    DriverObject->DriverUnload = [](PDRIVER_OBJECT Driver) { AcceleratorLibraryShutdown(Driver); };
    return AcceleratorLibraryInitialize(DriverObject);
}

// One simulated device with one asymmetric instance, the family registered and the fixed key
// imported with fail-over off, so every signature is the accelerator's.
bool StartFamily()
{
    HYL_ACCEL_CONFIG config = {0, 1, 0};
    ULONG device = 0;
    PDRIVER_OBJECT library = nullptr;
    if (HylAccelAddDevice(&config, &device) != STATUS_SUCCESS ||
        HylIoLoadDriver(u"PymRsaBenchmark", LibraryEntry, &library) != STATUS_SUCCESS) {
        return false;
    }
    HylPnpWaitIdle();
    ExInitializeLookasideListEx(&Extension.ScratchList, nullptr, nullptr, NonPagedPoolNx, 0, PYM_SCRATCH_BLOCK_SIZE,
        PYM_SCRATCH_TAG, 0);
    PymDeviceExtension = &Extension;
    ExInitializeFastMutex(&PymSoftwareHandleMutex);
    ExInitializeFastMutex(&PymTwinMutex);
    PYM_PROV_CONFIG configuration = {FALSE, PYM_WINDOWS_8_VERSION_CODE};
    InitAlgorithmRegistry(&configuration);
    RsaRegister();
    return PymOpenAlgorithmProvider(&Algorithm, BCRYPT_RSA_ALGORITHM, 0) == STATUS_SUCCESS &&
           PymImportKeyPair(Algorithm, nullptr, BCRYPT_RSAFULLPRIVATE_BLOB, &Key, (PUCHAR)Blob.data(),
               (ULONG)Blob.size(), 0) == STATUS_SUCCESS;
}

// The same key as OpenSSL's own, from the blob's numbers.
EVP_PKEY* OpensslKey()
{
    BCRYPT_RSAKEY_BLOB header;
    std::memcpy(&header, Blob.data(), sizeof(header));
    const UCHAR* cursor = Blob.data() + sizeof(header);
    const ULONG lengths[] = {header.cbPublicExp, header.cbModulus, header.cbPrime1, header.cbPrime2, header.cbPrime1,
        header.cbPrime2, header.cbPrime1, header.cbModulus};
    const char* names[] = {OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_FACTOR1,
        OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
        OSSL_PKEY_PARAM_RSA_COEFFICIENT1, OSSL_PKEY_PARAM_RSA_D};
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    std::vector<BIGNUM*> numbers;
    for (size_t i = 0; i < 8; i++) {
        numbers.push_back(BN_bin2bn(cursor, (int)lengths[i], nullptr));
        OSSL_PARAM_BLD_push_BN(builder, names[i], numbers.back());
        cursor += lengths[i];
    }
    OSSL_PARAM* parameters = OSSL_PARAM_BLD_to_param(builder);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY* pkey = nullptr;
    EVP_PKEY_fromdata_init(context);
    EVP_PKEY_fromdata(context, &pkey, EVP_PKEY_KEYPAIR, parameters);
    EVP_PKEY_CTX_free(context);
    OSSL_PARAM_free(parameters);
    OSSL_PARAM_BLD_free(builder);
    for (BIGNUM* number : numbers) {
        BN_clear_free(number);
    }
    return pkey;
}

void FamilySign(benchmark::State& State)
{
    BCRYPT_PKCS1_PADDING_INFO padding = {BCRYPT_SHA256_ALGORITHM};
    UCHAR signature[K];
    for (auto _ : State) {
        ULONG size = 0;
        if (PymSignHash(Key, &padding, (PUCHAR)Hash, sizeof(Hash), signature, K, &size, BCRYPT_PAD_PKCS1) !=
            STATUS_SUCCESS) {
            State.SkipWithError("the family's signature failed");
            break;
        }
    }
    State.SetItemsProcessed(State.iterations());
}
BENCHMARK(FamilySign)->Name("rsa2048_private/family_on_accelerator")->UseRealTime();

void OpensslSign(benchmark::State& State)
{
    EVP_PKEY* pkey = OpensslKey();
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
    if (pkey == nullptr || context == nullptr || EVP_PKEY_sign_init(context) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(context, EVP_sha256()) != 1) {
        State.SkipWithError("OpenSSL's key did not load");
    }
    UCHAR signature[K];
    for (auto _ : State) {
        size_t size = sizeof(signature);
        if (EVP_PKEY_sign(context, signature, &size, Hash, sizeof(Hash)) != 1) {
            State.SkipWithError("OpenSSL's signature failed");
            break;
        }
    }
    State.SetItemsProcessed(State.iterations());
    EVP_PKEY_CTX_free(context);
    EVP_PKEY_free(pkey);
}
BENCHMARK(OpensslSign)->Name("rsa2048_private/openssl")->UseRealTime();

// Keeps each benchmark's rate for the closing line.
class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& Runs) override
    {
        for (const Run& run : Runs) {
            auto rate = run.counters.find("items_per_second");
            if (rate != run.counters.end()) {
                Rates[run.benchmark_name()] = rate->second.value;
            }
        }
        ConsoleReporter::ReportRuns(Runs);
    }
    std::map<std::string, double> Rates;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (!StartFamily()) {
        std::fprintf(stderr, "rsa_benchmark: the family did not start over the simulated accelerator\n");
        return 1;
    }
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    double family = reporter.Rates["rsa2048_private/family_on_accelerator/real_time"];
    double openssl = reporter.Rates["rsa2048_private/openssl/real_time"];
    if (openssl > 0) {
        std::printf("family / OpenSSL, RSA-2048 private operations: %.2f\n", family / openssl);
    }
    return 0;
}
