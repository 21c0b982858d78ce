// PYMProv's families on the simulated accelerator beside OpenSSL's own rate for the same key:
// ECDSA P-256 signatures of a SHA-256 hash, and AES-256-GCM encryption of 16 KiB through the
// AES data path.
#include <accellib.h>
#include <bcrypt.h>

#include <hyl/accel.h>
#include <hyl/kio.h>
#include <hyl/pnp.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "aes.h"
#include "ecdsafixed.h"
#include "pymprov.h"
#include "openssl_ec.h"
#include "swprov.h"

namespace {

// One simulated device with one asymmetric and one symmetric instance, the access library over
// it, the scratch lists, the RNG handle and the curve table: what a request finds in the driver.
struct Driver {
    // The order matters: the device is added before the library loads, and the wait lets plug and
    // play settle before anything uses the accelerator. The scratch lists are ready before
    // PymDeviceExtension makes them reachable.
    Driver()
    {
        HYL_ACCEL_CONFIG config = {0, 1, 1};
        ULONG device = 0;
        PDRIVER_OBJECT library = nullptr;
        Check(HylAccelAddDevice(&config, &device));
        Check(HylIoLoadDriver(u"PymProvBenchmark", LibraryEntry, &library));
        HylPnpWaitIdle();
        Check(ExInitializeLookasideListEx(&Extension.ScratchList, nullptr, nullptr, NonPagedPoolNx, 0,
            PYM_SCRATCH_BLOCK_SIZE, PYM_SCRATCH_TAG, 0));
        Check(ExInitializeLookasideListEx(&Extension.SmallList, nullptr, nullptr, NonPagedPoolNx, 0,
            PYM_SMALL_BLOCK_SIZE, PYM_SMALL_TAG, 0));
        PymDeviceExtension = &Extension;
        Check(BCryptOpenAlgorithmProvider(&PymSoftwareProviders.Rng, BCRYPT_RNG_ALGORITHM, MS_PRIMITIVE_PROVIDER,
            BCRYPT_PROV_DISPATCH));
        PYM_PROV_CONFIG configuration = {TRUE, PYM_WINDOWS_10_VERSION_CODE};
        InitAlgorithmRegistry(&configuration);
        BuildCurveTable();
    }

    static NTSTATUS LibraryEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING)
    {
        return AcceleratorLibraryInitialize(DriverObject);
    }

    // Ends the process at the first failed step, so no rate is ever reported from a half-built
    // driver or key.
    static void Check(NTSTATUS Status)
    {
        if (!NT_SUCCESS(Status)) {
            std::fprintf(stderr, "benchmark set-up failed: 0x%08x\n", (unsigned)Status);
            std::exit(1);
        }
    }

    // PymDeviceExtension points here, so the Driver must live as long as the benchmarks run;
    // TheDriver's static object does.
    PYM_PROV_DEVEXT Extension = {};
};

Driver& TheDriver()
{
    static Driver driver;
    return driver;
}

// A finalized P-256 key of the family and its private blob.
struct EcdsaKey {
    // Follows the CNG order for a key pair: open the algorithm, create the key, generate,
    // finalize, and only then export. TheDriver comes first because these calls need the registry,
    // the curve table and the accelerator.
    EcdsaKey()
    {
        TheDriver();
        EcdsaFixedRegister();
        PPYM_ALG_OBJECT algorithm = CreateAlgorithmObject(BCRYPT_ECDSA_P256_ALGORITHM, 0);
        Ops = algorithm->Header.Ops;
        CopyAlgorithmName(algorithm->Header.AlgorithmName, BCRYPT_ECDSA_P256_ALGORITHM);
        Driver::Check(Ops.OpenAlgorithm(algorithm, BCRYPT_ECDSA_P256_ALGORITHM, 0));
        Key = Ops.CreateKeyObject(algorithm, 256);
        Driver::Check(Ops.GenerateKeyPair(algorithm, Key, 256, 0));
        Driver::Check(Ops.FinalizeKeyPair(Key, 0));
        ULONG size = 0;
        // An 8-byte header, then X, Y and the private value of 32 bytes each, 104 bytes in all.
        // EcdsaP256SignWithOpenssl cuts the blob at these offsets.
        Blob.resize(8 + 3 * 32);
        Driver::Check(Ops.ExportKey(Key, nullptr, BCRYPT_ECCPRIVATE_BLOB, Blob.data(), (ULONG)Blob.size(), &size, 0));
    }

    PYM_ALG_OPS Ops = {};
    PPYM_KEY_OBJECT Key = nullptr;
    std::vector<UCHAR> Blob;
};

// Built on the first call and then shared, so both ECDSA benchmarks sign with the same key.
EcdsaKey& TheKey()
{
    static EcdsaKey key;
    return key;
}

std::vector<UCHAR> Hash()
{
    return std::vector<UCHAR>(32, 0x5C);
}

// Key, hash and buffer are prepared outside the loop, so an iteration times one SignHash call. The
// signature is the raw pair of two 32-byte numbers, hence 64 bytes.
void EcdsaP256SignThroughTheFamily(benchmark::State& state)
{
    EcdsaKey& key = TheKey();
    std::vector<UCHAR> hash = Hash(), signature(64);
    for (auto _ : state) {
        ULONG size = 0;
        if (key.Ops.SignHash(key.Key, nullptr, hash.data(), 32, signature.data(), 64, &size, 0) != STATUS_SUCCESS) {
            state.SkipWithError("the family did not sign");
            break;
        }
        benchmark::DoNotOptimize(signature.data());
    }
    state.SetItemsProcessed(state.iterations());
}
// Rates use wall-clock time, which includes any time the thread spends waiting for the
// accelerator; CPU time would leave that out.
BENCHMARK(EcdsaP256SignThroughTheFamily)->Name("ecdsa_p256_sign/family_on_accelerator")->UseRealTime();

// The anchor: OpenSSL signing the same hash with the same key.
void EcdsaP256SignWithOpenssl(benchmark::State& state)
{
    EcdsaKey& key = TheKey();
    // X is at bytes 8 to 39, Y at 40 to 71 and the private value from 72 to the end.
    std::vector<UCHAR> x(key.Blob.begin() + 8, key.Blob.begin() + 40), y(key.Blob.begin() + 40, key.Blob.begin() + 72),
        d(key.Blob.begin() + 72, key.Blob.end());
    EVP_PKEY* pkey = OpensslEcKey("P-256", x, y, &d);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
    EVP_PKEY_sign_init(context);
    // A DER signature for P-256 takes at most 72 bytes: a 2-byte sequence header and two integers
    // of up to 35 bytes each.
    std::vector<UCHAR> hash = Hash(), der(80);
    for (auto _ : state) {
        // The call replaces size with the length written, so it is set back to the full capacity
        // each time; otherwise a short signature would shrink the room for the next.
        size_t size = der.size();
        if (EVP_PKEY_sign(context, der.data(), &size, hash.data(), hash.size()) != 1) {
            state.SkipWithError("OpenSSL did not sign");
            break;
        }
        benchmark::DoNotOptimize(der.data());
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("anchor");
    EVP_PKEY_CTX_free(context);
    EVP_PKEY_free(pkey);
}
BENCHMARK(EcdsaP256SignWithOpenssl)->Name("ecdsa_p256_sign/openssl")->UseRealTime();

// A 256-bit GCM key of the AES provider, and one message's nonce and tag.
struct GcmKey {
    // The chaining mode is set on the algorithm before the key is generated, because the key takes
    // its mode from there.
    GcmKey()
    {
        TheDriver();
        PymDriverConfig.SoftwareFailOver = TRUE;
        Driver::Check(AesOpenAlgorithmProvider(&Algorithm, BCRYPT_AES_ALGORITHM, 0));
        // The mode name is a wide string, and sizeof gives its length in bytes with the
        // terminator.
        Driver::Check(AesSetProperty(Algorithm, BCRYPT_CHAINING_MODE, (PUCHAR)BCRYPT_CHAIN_MODE_GCM,
            sizeof(BCRYPT_CHAIN_MODE_GCM), 0));
        ULONG objectLength = 0, size = 0;
        Driver::Check(AesGetProperty(Algorithm, BCRYPT_OBJECT_LENGTH, (PUCHAR)&objectLength, 4, &size, 0));
        // Rounds the byte length up to whole 8-byte elements, which also aligns the key object:
        // 650 bytes give 82 elements, or 656 bytes. An exact multiple gets one element more than
        // it needs.
        Object.resize(objectLength / 8 + 1);
        Driver::Check(AesGenerateKey(Algorithm, &Handle, (PUCHAR)Object.data(), (ULONG)Object.size() * 8,
            Secret.data(), (ULONG)Secret.size(), 0));
        // The macro clears the structure and sets its size and version, so it has to run before
        // the fields are filled.
        BCRYPT_INIT_AUTH_MODE_INFO(Info);
        Info.pbNonce = Nonce.data();
        Info.cbNonce = (ULONG)Nonce.size();
        Info.pbTag = Tag.data();
        Info.cbTag = (ULONG)Tag.size();
    }

    BCRYPT_ALG_HANDLE Algorithm = nullptr;
    BCRYPT_KEY_HANDLE Handle = nullptr;
    std::vector<ULONG64> Object;
    // These initializers run before the constructor's body, so the secret is ready for
    // AesGenerateKey. Info keeps pointers into Nonce and Tag, which therefore must not be resized.
    std::vector<UCHAR> Secret = std::vector<UCHAR>(32, 0x2B), Nonce = std::vector<UCHAR>(12, 0x07),
                       Tag = std::vector<UCHAR>(16);
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO Info;
};

GcmKey& TheGcmKey()
{
    static GcmKey key;
    return key;
}

constexpr ULONG GcmMessage = 16 * 1024;

// Every iteration encrypts the same message under the same nonce and overwrites the tag that Info
// points to.
void Aes256GcmEncryptThroughTheDataPath(benchmark::State& state)
{
    GcmKey& key = TheGcmKey();
    std::vector<UCHAR> plain(GcmMessage, 0x61), cipher(GcmMessage);
    for (auto _ : state) {
        ULONG size = 0;
        if (AesEncrypt(key.Handle, plain.data(), GcmMessage, &key.Info, nullptr, 0, cipher.data(), GcmMessage, &size,
                0) != STATUS_SUCCESS) {
            state.SkipWithError("the data path did not encrypt");
            break;
        }
        benchmark::DoNotOptimize(cipher.data());
    }
    state.SetBytesProcessed(state.iterations() * GcmMessage);
    state.SetLabel("goal 0.8");
}
BENCHMARK(Aes256GcmEncryptThroughTheDataPath)->Name("aes256_gcm_encrypt_16k/data_path_on_accelerator")->UseRealTime();

// The anchor: EVP encrypting the same message with the same key and nonce.
void Aes256GcmEncryptWithEvp(benchmark::State& state)
{
    GcmKey& key = TheGcmKey();
    std::vector<UCHAR> plain(GcmMessage, 0x61), cipher(GcmMessage + 16), tag(16);
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    for (auto _ : state) {
        int written = 0;
        // Each message starts the context anew. As the key is passed again, its set-up is part of
        // the time measured here, while the data path benchmark uses a key generated once.
        if (EVP_EncryptInit_ex(context, EVP_aes_256_gcm(), nullptr, key.Secret.data(), key.Nonce.data()) != 1 ||
            EVP_EncryptUpdate(context, cipher.data(), &written, plain.data(), (int)GcmMessage) != 1 ||
            EVP_EncryptFinal_ex(context, cipher.data() + written, &written) != 1 ||
            EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, 16, tag.data()) != 1) {
            state.SkipWithError("EVP did not encrypt");
            break;
        }
        benchmark::DoNotOptimize(cipher.data());
    }
    state.SetBytesProcessed(state.iterations() * GcmMessage);
    state.SetLabel("anchor");
    EVP_CIPHER_CTX_free(context);
}
BENCHMARK(Aes256GcmEncryptWithEvp)->Name("aes256_gcm_encrypt_16k/evp")->UseRealTime();

} // namespace

BENCHMARK_MAIN();
