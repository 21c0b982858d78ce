// The RSA family on the simulated accelerator beside OpenSSL in one run: RSA-2048 signatures with
// the same key, and key-pair generations of 2048, 4096 and 8192 bits, each key checked with
// OpenSSL (and primes of 4096- and 8192-bit keys with their auxiliary primes); the closing lines
// give the family's figures over OpenSSL's. The throughput self test runs its 2 x 100,000
// operations on the driver's built-in key beside OpenSSL's rate for that key.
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

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fronts.h"
#include "pymprov.h"
#include "rsa.h"
#include "rsa_fixed_key.h"
#include "selftest.h"
#include "swprov.h"

namespace {

// Measures RSA work done through the provider against the same work done by OpenSSL and prints the
// ratios. main first brings up the simulated device, the library driver, the scratch list and the
// fixed key, because the family's benchmarks use the global Algorithm and Key without checking
// them. Benchmarks are registered during static initialisation, partly by macro and partly by
// RegisterGenerations, and run through a RateReporter that stores rates and times under their full
// run names. main then looks these names up again, so a changed benchmark name, argument or time
// setting must be changed there too.
typedef std::vector<UCHAR> Bytes;

// Reads two hex digits per byte and stops at the terminator, so a last unpaired digit is dropped:
// "01020" gives 01 02. Text that does not start a pair with a hex digit makes std::stoul throw,
// which during static initialisation ends the program before main.
Bytes FromHexText(const char* Text)
{
    Bytes bytes;
    for (const char* c = Text; c[0] != 0 && c[1] != 0; c += 2) {
        bytes.push_back((UCHAR)std::stoul(std::string(c, 2), nullptr, 16));
    }
    return bytes;
}

// OpensslKey and KeyFault have a parameter of the same name that hides this one, so inside them
// Blob is the caller's key and not necessarily the fixed one.
const Bytes Blob = FromHexText(FixedRsaFullPrivateBlobHex);
// A stand-alone digest of SHA-256's length, the 24 bytes not listed being zero. Both signers get
// it as a finished hash, so no hashing time enters the comparison.
const UCHAR Hash[32] = {1, 2, 3, 4, 5, 6, 7, 8};
// Bytes of a 2048-bit modulus, 2048 / 8, and so the size of a signature and of a raw block.
constexpr ULONG K = 256;

// Has to outlive StartFamily, since PymDeviceExtension keeps pointing to it while the benchmarks
// run.
PYM_PROV_DEVEXT Extension;
ULONG Device;
PVOID Algorithm;
PVOID Key;

NTSTATUS LibraryEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING)
{
    // The unload routine is set before the library is initialised; the lambda captures nothing, so
    // it converts to the plain function pointer the driver object takes.
    DriverObject->DriverUnload = [](PDRIVER_OBJECT Driver) { AcceleratorLibraryShutdown(Driver); };
    return AcceleratorLibraryInitialize(DriverObject);
}

// One simulated device with one asymmetric instance, the family registered and the fixed key
// imported with fail-over off, so every signature is the accelerator's.
bool StartFamily()
{
    HYL_ACCEL_CONFIG config = {0, 1, 0};
    PDRIVER_OBJECT library = nullptr;
    // The second call runs only if the device was added, so the library driver always loads with a
    // device already there.
    if (HylAccelAddDevice(&config, &Device) != STATUS_SUCCESS ||
        HylIoLoadDriver(u"PymRsaBenchmark", LibraryEntry, &library) != STATUS_SUCCESS) {
        return false;
    }
    HylPnpWaitIdle();
    // The list, the extension pointer and both mutexes are made ready before the registry and the
    // first open below, since the family's code may take them from then on.
    ExInitializeLookasideListEx(&Extension.ScratchList, nullptr, nullptr, NonPagedPoolNx, 0,
        PYM_SCRATCH_BLOCK_SIZE, PYM_SCRATCH_TAG, 0);
    PymDeviceExtension = &Extension;
    ExInitializeFastMutex(&PymSoftwareHandleMutex);
    ExInitializeFastMutex(&PymTwinMutex);
    PYM_PROV_CONFIG configuration = {FALSE, PYM_WINDOWS_8_VERSION_CODE};
    InitAlgorithmRegistry(&configuration);
    RsaRegister();
    // The import needs the Algorithm that the open fills in; && keeps it from running after a
    // failed open.
    return PymOpenAlgorithmProvider(&Algorithm, BCRYPT_RSA_ALGORITHM, 0) == STATUS_SUCCESS &&
           PymImportKeyPair(Algorithm, nullptr, BCRYPT_RSAFULLPRIVATE_BLOB, &Key, (PUCHAR)Blob.data(),
               (ULONG)Blob.size(), 0) == STATUS_SUCCESS;
}

// The key of a full private blob as OpenSSL's own, from the blob's numbers.
EVP_PKEY* OpensslKey(const Bytes& Blob)
{
    // Copied out rather than cast, so the byte vector's alignment does not matter.
    BCRYPT_RSAKEY_BLOB header;
    std::memcpy(&header, Blob.data(), sizeof(header));
    const UCHAR* cursor = Blob.data() + sizeof(header);
    // The numbers lie back to back behind the header in this order, and the last four have no
    // length field of their own: both CRT exponents and the coefficient are as long as a prime,
    // the private exponent as long as the modulus. For 2048 bits and a 3-byte exponent that is 3 +
    // 256 + 5 x 128 + 256 = 1155 bytes.
    const ULONG lengths[] = {header.cbPublicExp, header.cbModulus, header.cbPrime1, header.cbPrime2, header.cbPrime1,
        header.cbPrime2, header.cbPrime1, header.cbModulus};
    // Runs parallel to lengths: entry i names the number whose size is lengths[i], so the two
    // tables must be reordered together.
    const char* names[] = {OSSL_PKEY_PARAM_RSA_E, OSSL_PKEY_PARAM_RSA_N, OSSL_PKEY_PARAM_RSA_FACTOR1,
        OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
        OSSL_PKEY_PARAM_RSA_COEFFICIENT1, OSSL_PKEY_PARAM_RSA_D};
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    std::vector<BIGNUM*> numbers;
    for (size_t i = 0; i < 8; i++) {
        numbers.push_back(BN_bin2bn(cursor, (int)lengths[i], nullptr));
        // The builder only refers to the BIGNUM until OSSL_PARAM_BLD_to_param copies it, which is
        // why the numbers are collected and freed at the end instead of here.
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
    // The clearing free is used because most of these numbers are private. The returned key holds
    // its own copies and belongs to the caller, who releases it with EVP_PKEY_free.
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
    // Makes the library compute items_per_second, the counter RateReporter looks for; without it
    // main would find a rate of 0 and print no ratio.
    State.SetItemsProcessed(State.iterations());
}
// UseRealTime bases the rate on wall-clock time, which also covers waiting for the device, and
// appends "/real_time" to the run name that main asks for.
BENCHMARK(FamilySign)->Name("rsa2048_private/family_on_accelerator")->UseRealTime();

void OpensslSign(benchmark::State& State)
{
    EVP_PKEY* pkey = OpensslKey(Blob);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
    // Key loading, padding and digest choice are done once before the loop, so that only
    // EVP_PKEY_sign is timed.
    if (pkey == nullptr || context == nullptr || EVP_PKEY_sign_init(context) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(context, EVP_sha256()) != 1) {
        // No return is needed: after an error reported ahead of the loop the range-for makes no
        // pass, and control falls through to the frees, which accept null.
        State.SkipWithError("OpenSSL's key did not load");
    }
    UCHAR signature[K];
    for (auto _ : State) {
        // EVP_PKEY_sign reads the buffer size from this variable and writes the signature's length
        // back, so it is set anew for each call.
        size_t size = sizeof(signature);
        if (EVP_PKEY_sign(context, signature, &size, Hash, sizeof(Hash)) != 1) {
            State.SkipWithError("OpenSSL's signature failed");
            break;
        }
    }
    State.SetItemsProcessed(State.iterations());
    State.SetLabel("anchor");
    EVP_PKEY_CTX_free(context);
    EVP_PKEY_free(pkey);
}
BENCHMARK(OpensslSign)->Name("rsa2048_private/openssl")->UseRealTime();

// The throughput self test once: its own figures, whole seconds of each loop, set beside OpenSSL's
// in the closing lines (a counter of this run alone would break the CSV report of the others).
PYM_SELF_TEST_RESULT ThroughputRecord;

void SelfTestThroughput(benchmark::State& State)
{
    for (auto _ : State) {
        // Cleared first, so that the counts checked below can only come from this run. main reads
        // the record after all benchmarks are done and finds it zero if this one was filtered out.
        ThroughputRecord = {};
        if (SelfTestRsaThroughput(&ThroughputRecord) != STATUS_SUCCESS ||
            ThroughputRecord.Encryptions != PYM_SELF_TEST_RSA_OPERATIONS ||
            ThroughputRecord.Decryptions != PYM_SELF_TEST_RSA_OPERATIONS) {
            State.SkipWithError("the throughput self test failed");
            break;
        }
    }
}
// A single iteration, because one call already performs the full number of operations in both
// directions.
BENCHMARK(SelfTestThroughput)->Name("rsa2048_self_test_throughput/family_on_accelerator")->Iterations(1)
    ->UseRealTime()->Unit(benchmark::kSecond);

// The anchor: OpenSSL's raw public or private operation with the self test's key.
void OpensslRaw(benchmark::State& State)
{
    // The argument picks the direction, 1 for the public operation and 0 for the private one, and
    // shows in the run name as "encrypt:1" or "encrypt:0".
    bool encrypt = State.range(0) == 1;
    EVP_PKEY* pkey = OpensslKey(Blob);
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
    if (pkey == nullptr || context == nullptr ||
        (encrypt ? EVP_PKEY_encrypt_init(context) : EVP_PKEY_decrypt_init(context)) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(context, RSA_NO_PADDING) != 1) {
        State.SkipWithError("OpenSSL's key did not load");
    }
    // Raw RSA takes a block exactly as long as the modulus whose number is below it. A 2048-bit
    // modulus starts with a byte of at least 0x80, so a first byte of 0x3C fits, for either
    // direction.
    UCHAR input[K] = {0x3C}, output[K];
    for (auto _ : State) {
        size_t size = sizeof(output);
        if ((encrypt ? EVP_PKEY_encrypt(context, output, &size, input, K)
                     : EVP_PKEY_decrypt(context, output, &size, input, K)) != 1) {
            State.SkipWithError("OpenSSL's operation failed");
            break;
        }
    }
    State.SetItemsProcessed(State.iterations());
    State.SetLabel("anchor");
    EVP_PKEY_CTX_free(context);
    EVP_PKEY_free(pkey);
}
BENCHMARK(OpensslRaw)->Name("rsa2048_raw/openssl")->ArgName("encrypt")->Arg(1)->Arg(0)->UseRealTime();

// Lets a unique_ptr own a BIGNUM and wipe it on release, so the checks below can return early
// without leaking.
struct BnFree {
    void operator()(BIGNUM* Number) const { BN_clear_free(Number); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Reads big-endian bytes, the order used in the key blobs. The result is null if the allocation
// fails.
Bn Number(const UCHAR* Bytes, ULONG Length)
{
    return Bn(BN_bin2bn(Bytes, (int)Length, nullptr));
}

Bn Number(const PYM_FLAT_BUFFER& Flat)
{
    return Number(Flat.Buffer, Flat.Length);
}

// A prime of exactly Bits bits that OpenSSL's prime check passes, with gcd(p - 1, 65537) = 1.
bool GoodPrime(const BIGNUM* P, int Bits, BN_CTX* Context)
{
    // P is const and still needed by the caller, so p - 1 is computed on a copy.
    Bn less(BN_dup(P)), gcd(BN_new()), e(BN_new());
    // The order matters: the subtraction and the setting of e prepare what BN_gcd reads.
    // BN_check_prime can also return -1 for an error, hence the comparison with 1. A gcd of 1
    // means that 65537 has an inverse modulo p - 1, without which there is no private exponent.
    return less != nullptr && gcd != nullptr && e != nullptr && BN_num_bits(P) == Bits &&
           BN_check_prime(P, Context, nullptr) == 1 && BN_sub_word(less.get(), 1) && BN_set_word(e.get(), 65537) &&
           BN_gcd(gcd.get(), less.get(), e.get(), Context) && BN_is_one(gcd.get());
}

// What the tests check of a generated key: a modulus of full length, primes of half of it that
// OpenSSL calls prime with gcd(p - 1, e) = 1, the distance rule and OpenSSL's private-key check.
const char* KeyFault(const Bytes& Blob, ULONG Bits)
{
    // The answer is null for a good key, otherwise a string literal that nobody frees. The blob
    // must hold at least a whole header.
    BCRYPT_RSAKEY_BLOB header;
    std::memcpy(&header, Blob.data(), sizeof(header));
    const UCHAR* numbers = Blob.data() + sizeof(header);
    Bn n = Number(numbers + header.cbPublicExp, header.cbModulus);
    Bn p = Number(numbers + header.cbPublicExp + header.cbModulus, header.cbPrime1);
    Bn q = Number(numbers + header.cbPublicExp + header.cbModulus + header.cbPrime1, header.cbPrime2);
    Bn distance(BN_new());
    BN_CTX* context = BN_CTX_new();
    const char* fault = nullptr;
    // Two primes of the right length do not settle this: the product of two 1024-bit primes can
    // have 2047 bits.
    if (BN_num_bits(n.get()) != (int)Bits) {
        fault = "a modulus short of its length";
    } else if (!GoodPrime(p.get(), (int)Bits / 2, context) || !GoodPrime(q.get(), (int)Bits / 2, context)) {
        fault = "a prime that fails a check";
    } else if (!BN_sub(distance.get(), p.get(), q.get()) || BN_num_bits(distance.get()) <= (int)Bits / 2 - 100) {
        fault = "primes too close";
    } else {
        EVP_PKEY* pkey = OpensslKey(Blob);
        EVP_PKEY_CTX* check = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
        if (check == nullptr || EVP_PKEY_private_check(check) != 1 || EVP_PKEY_pairwise_check(check) != 1) {
            fault = "a key OpenSSL's check refuses";
        }
        EVP_PKEY_CTX_free(check);
        EVP_PKEY_free(pkey);
    }
    BN_CTX_free(context);
    return fault;
}

Bytes ExportFullBlob(PVOID GeneratedKey)
{
    // The first call has no buffer and only fetches the size, the second fills a buffer of that
    // size. A failure of either gives an empty vector.
    ULONG size = 0;
    if (PymExportKey(GeneratedKey, nullptr, BCRYPT_RSAFULLPRIVATE_BLOB, nullptr, 0, &size, 0) != STATUS_SUCCESS) {
        return {};
    }
    Bytes blob(size);
    if (PymExportKey(GeneratedKey, nullptr, BCRYPT_RSAFULLPRIVATE_BLOB, blob.data(), size, &size, 0) != STATUS_SUCCESS) {
        return {};
    }
    return blob;
}

void FamilyGenerate(benchmark::State& State)
{
    ULONG bits = (ULONG)State.range(0);
    for (auto _ : State) {
        PVOID generated = nullptr;
        NTSTATUS status = PymGenerateKeyPair(Algorithm, &generated, bits, 0);
        if (status == STATUS_SUCCESS) {
            // A key gets its numbers only on finalization, so both calls belong inside the timed
            // part.
            status = PymFinalizeKeyPair(generated, 0);
        }
        // The export, the prime checks and the key's destruction stay out of the measured time.
        State.PauseTiming();
        const char* fault = status != STATUS_SUCCESS ? "the generation failed" : KeyFault(ExportFullBlob(generated), bits);
        // Tested apart from the status, because a key whose finalization failed still exists and
        // has to be destroyed.
        if (generated != nullptr) {
            PymDestroyKey(generated);
        }
        State.ResumeTiming();
        // The error is raised only once the timer runs again, so that each pause keeps its resume.
        if (fault != nullptr) {
            State.SkipWithError(fault);
            break;
        }
    }
}

void OpensslGenerate(benchmark::State& State)
{
    for (auto _ : State) {
        EVP_PKEY* pkey = EVP_RSA_gen((unsigned int)State.range(0));
        if (pkey == nullptr) {
            State.SkipWithError("OpenSSL's generation failed");
            break;
        }
        // Releasing the key falls inside the timed part here, since this loop never pauses.
        EVP_PKEY_free(pkey);
    }
}

// Both generations at each size, with as many keys as the size allows in a run of minutes.
int RegisterGenerations()
{
    // Each pair is the modulus size in bits and the number of keys to generate, which becomes the
    // fixed iteration count.
    const std::pair<int, int> sizes[] = {{2048, 8}, {4096, 2}, {8192, 1}};
    typedef void (*Generation)(benchmark::State&);
    const std::pair<const char*, Generation> generations[] = {
        {"rsa_keygen/family_on_accelerator", FamilyGenerate}, {"rsa_keygen/openssl", OpensslGenerate}};
    for (const auto& [name, generate] : generations) {
        for (const auto& [bits, keys] : sizes) {
            // The iteration count becomes part of the run name, as in
            // "rsa_keygen/openssl/4096/iterations:2/real_time". That is why main finds these runs
            // by prefix and not by full name.
            benchmark::RegisterBenchmark(name, generate)->Arg(bits)->Iterations(keys)->UseRealTime()->Unit(
                benchmark::kMillisecond);
        }
    }
    return 0;
}
// Exists for its initialiser, which registers the benchmarks before main runs them; the value
// itself is not read.
const int GenerationsRegistered = RegisterGenerations();

// One prime of a 4096- or 8192-bit key: r1 | p - 1 and r2 | p + 1 besides the key's checks.
void GeneratePrime(benchmark::State& State)
{
    // bits is the size of the key and not of the prime: 4096 gives k = 512 and a prime of k / 2 =
    // 256 bytes, or 2048 bits. e holds 65537 as the big-endian bytes 1, 0, 1.
    ULONG bits = (ULONG)State.range(0), k = bits / 8;
    Bytes x(k), r1(k), r2(k), prime(k / 2), e = {1, 0, 1};
    PYM_FLAT_BUFFER flatX = {k, x.data()}, flatR1 = {k, r1.data()}, flatR2 = {k, r2.data()},
                    flatPrime = {k / 2, prime.data()}, flatE = {3, e.data()};
    for (auto _ : State) {
        if (RsaKeyGenGeneratePrime(&flatX, &flatR1, &flatR2, &flatPrime, &flatE, bits) != 0) {
            State.SkipWithError("the prime's generation failed");
            break;
        }
        State.PauseTiming();
        Bn p = Number(flatPrime), a1 = Number(flatR1), a2 = Number(flatR2), rest(BN_new());
        BN_CTX* context = BN_CTX_new();
        // The steps change p in place, so GoodPrime has to come first. Subtracting 1 gives p - 1
        // for the test with r1, and adding 2 to that gives p + 1 for r2. With p = 29, r1 = 7 and
        // r2 = 5 the remainders are 28 mod 7 and 30 mod 5, both 0. An auxiliary prime of zero
        // makes BN_mod fail and so counts as bad.
        bool good = GoodPrime(p.get(), (int)bits / 2, context) && BN_sub_word(p.get(), 1) &&
                    BN_mod(rest.get(), p.get(), a1.get(), context) && BN_is_zero(rest.get()) &&
                    BN_add_word(p.get(), 2) && BN_mod(rest.get(), p.get(), a2.get(), context) && BN_is_zero(rest.get());
        BN_CTX_free(context);
        State.ResumeTiming();
        if (!good) {
            State.SkipWithError("a prime without its auxiliary primes");
            break;
        }
    }
}
BENCHMARK(GeneratePrime)->Name("rsa_keygen/prime_with_auxiliaries")->Arg(4096)->Arg(8192)->Iterations(1)
    ->UseRealTime()->Unit(benchmark::kMillisecond);

// Keeps each benchmark's rate and time for the closing lines.
class RateReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& Runs) override
    {
        for (const Run& run : Runs) {
            // Only benchmarks that set their processed items carry this counter; the generations
            // are kept by time alone.
            auto rate = run.counters.find("items_per_second");
            if (rate != run.counters.end()) {
                Rates[run.benchmark_name()] = rate->second.value;
            }
            // The mean time of one iteration in the benchmark's own unit. The ratio in main holds
            // because both generations are registered in milliseconds.
            Times[run.benchmark_name()] = run.GetAdjustedRealTime();
        }
        // The base class still prints the usual table.
        ConsoleReporter::ReportRuns(Runs);
    }
    std::map<std::string, double> Rates, Times;
};

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (!StartFamily()) {
        std::fprintf(stderr, "rsa_benchmark: the family did not start over the simulated accelerator\n");
        return 1;
    }
    // The self test's built-in key is the fixed key OpenSSL is given.
    if (std::memcmp(PymSelfTestRsaKey + 4, Blob.data() + 4, sizeof(BCRYPT_RSAKEY_BLOB) - 4 + 3 + K + K) != 0) {
        std::fprintf(stderr, "rsa_benchmark: the self test's key is not the fixed key\n");
        return 1;
    }
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Index 0 is the private direction and index 1 the public one in all three arrays, matching
    // the encrypt argument of OpensslRaw.
    const char* directions[] = {"decryptions", "encryptions"};
    ULONG seconds[] = {ThroughputRecord.DecryptionSeconds, ThroughputRecord.EncryptionSeconds};
    ULONG operations[] = {ThroughputRecord.Decryptions, ThroughputRecord.Encryptions};
    for (int encrypt = 0; encrypt < 2; encrypt++) {
        // operator[] yields 0 for a run that did not take place, for instance under a filter, and
        // the tests of theirs below rely on that.
        double theirs = reporter.Rates[std::string("rsa2048_raw/openssl/encrypt:") + (encrypt ? "1" : "0") + "/real_time"];
        // The self test counts whole seconds, so a fast loop can report 0 and must not be divided
        // by. As an example, 100,000 operations in 4 seconds are 25,000 per second, which beside
        // 50,000 from OpenSSL prints 0.50.
        if (seconds[encrypt] > 0 && theirs > 0) {
            std::printf("self test / OpenSSL, RSA-2048 %s per second: %.2f\n", directions[encrypt],
                operations[encrypt] / (double)seconds[encrypt] / theirs);
        } else if (operations[encrypt] > 0) {
            std::printf("self test, RSA-2048 %s: %u in under a second\n", directions[encrypt],
                (unsigned)operations[encrypt]);
        }
    }
    double family = reporter.Rates["rsa2048_private/family_on_accelerator/real_time"];
    double openssl = reporter.Rates["rsa2048_private/openssl/real_time"];
    if (openssl > 0) {
        std::printf("family / OpenSSL, RSA-2048 private operations: %.2f\n", family / openssl);
    }
    // The mean generation time of a benchmark and size, whatever its iterations.
    auto time = [&](const std::string& Prefix) {
        for (const auto& [name, value] : reporter.Times) {
            // rfind with position 0 matches only at the start of the name. The callers end the
            // prefix with a slash, so the size has to match in full.
            if (name.rfind(Prefix, 0) == 0) {
                return value;
            }
        }
        return 0.0;
    };
    for (const char* bits : {"2048", "4096", "8192"}) {
        // This ratio compares times, not rates: below 1 the family is the faster one, whereas in
        // the lines above that is the case over 1.
        double ours = time(std::string("rsa_keygen/family_on_accelerator/") + bits + "/");
        double theirs = time(std::string("rsa_keygen/openssl/") + bits + "/");
        if (ours > 0 && theirs > 0) {
            std::printf("family / OpenSSL, RSA-%s key-pair generation time: %.2f\n", bits, ours / theirs);
        }
    }
    return 0;
}
