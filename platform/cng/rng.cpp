// The RNG family: random bytes from OpenSSL, or a fixed stream under the test seed, after any
// bytes a test chose.
#include "cng.h"

#include "digest.h"

#include <hyl/cng_control.h>

#include <winnt.h>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace {

#define RNG_SEED_MAX 64

// The fixed stream: SHA-256 (seed || 64-bit block counter, big-endian), block after block.
struct SEEDED_STREAM {
    std::mutex Lock;
    BOOLEAN Seeded;
    UCHAR Seed[RNG_SEED_MAX];
    ULONG SeedLength;
    ULONGLONG Counter;
    UCHAR Block[32];
    ULONG Used; // bytes of Block handed out
};
SEEDED_STREAM Stream;

// Bytes a test chose, handed out before anything else; guarded by the stream's lock.
std::vector<UCHAR> Chosen;
size_t ChosenUsed;

// Takes what is left of the chosen bytes, up to the buffer's length (Lock held).
ULONG TakeChosen(PUCHAR Buffer, ULONG Length)
{
    ULONG take = (ULONG)std::min<size_t>(Length, Chosen.size() - ChosenUsed);
    if (take == 0) {
        return 0;
    }
    RtlCopyMemory(Buffer, Chosen.data() + ChosenUsed, take);
    ChosenUsed += take;
    return take;
}

NTSTATUS NextStreamBlock()
{
    UCHAR input[RNG_SEED_MAX + 8];
    RtlCopyMemory(input, Stream.Seed, Stream.SeedLength);
    for (int i = 0; i < 8; ++i) {
        input[Stream.SeedLength + i] = (UCHAR)(Stream.Counter >> (56 - 8 * i));
    }
    CNG_DIGEST* digest = CngDigestNew(CNG_DIGEST_SHA256);
    BOOLEAN done = digest != nullptr && CngDigestUpdate(digest, input, Stream.SeedLength + 8) &&
                   CngDigestFinal(digest, Stream.Block);
    CngDigestFree(digest);
    if (!done) {
        return STATUS_NO_MEMORY;
    }
    ++Stream.Counter;
    Stream.Used = 0;
    return STATUS_SUCCESS;
}

// Fills the buffer from the chosen bytes, then the seeded stream; without a seed, false with
// Buffer and Length moved past the chosen bytes to what remains to be filled.
bool FillFromStream(PUCHAR& Buffer, ULONG& Length, NTSTATUS* Status)
{
    std::lock_guard<std::mutex> lock(Stream.Lock);
    ULONG taken = TakeChosen(Buffer, Length);
    Buffer += taken;
    Length -= taken;
    *Status = STATUS_SUCCESS;
    if (Length == 0) {
        return true;
    }
    if (!Stream.Seeded) {
        return false;
    }
    while (Length > 0 && NT_SUCCESS(*Status)) {
        if (Stream.Used == sizeof(Stream.Block)) {
            *Status = NextStreamBlock();
            continue;
        }
        ULONG take = std::min(Length, (ULONG)sizeof(Stream.Block) - Stream.Used);
        RtlCopyMemory(Buffer, Stream.Block + Stream.Used, take);
        Stream.Used += take;
        Buffer += take;
        Length -= take;
    }
    return true;
}

} // namespace

const CNG_FAMILY CngRngFamily = {0, nullptr, nullptr};

HYL_PLATFORM_API void HylCngSetRandomSeed(const UCHAR* Seed, ULONG SeedLength)
{
    std::lock_guard<std::mutex> lock(Stream.Lock);
    if (Seed != nullptr && SeedLength > RNG_SEED_MAX) {
        CngTrace("%s: a seed holds at most %u bytes", __func__, RNG_SEED_MAX);
        std::abort();
    }
    Stream.Seeded = Seed != nullptr;
    Stream.SeedLength = Seed != nullptr ? SeedLength : 0;
    if (Seed != nullptr) {
        RtlCopyMemory(Stream.Seed, Seed, SeedLength);
    }
    Stream.Counter = 0;
    Stream.Used = sizeof(Stream.Block);
}

HYL_PLATFORM_API void HylCngSetRandomBytes(const UCHAR* Bytes, ULONG Length)
{
    std::lock_guard<std::mutex> lock(Stream.Lock);
    std::vector<UCHAR> bytes;
    if (Bytes != nullptr) {
        bytes.assign(Bytes, Bytes + Length);
    }
    Chosen.swap(bytes);
    ChosenUsed = 0;
    OPENSSL_cleanse(bytes.data(), bytes.size());
}

// BCryptGenRandom: random bytes from an RNG handle, or from the system-preferred generator
// with BCRYPT_USE_SYSTEM_PREFERRED_RNG and no handle (PASSIVE_LEVEL only); the
// entropy-in-buffer flag is ignored, as from Windows 8 on.
HYL_PLATFORM_API NTSTATUS BCryptGenRandom(BCRYPT_ALG_HANDLE hAlgorithm, PUCHAR pbBuffer, ULONG cbBuffer,
    ULONG dwFlags)
{
    if ((dwFlags & ~(BCRYPT_RNG_USE_ENTROPY_IN_BUFFER | BCRYPT_USE_SYSTEM_PREFERRED_RNG)) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((dwFlags & BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
        if (hAlgorithm != nullptr) {
            return STATUS_INVALID_PARAMETER;
        }
        CngCheckIrql(0, __func__);
    } else {
        CNG_ALG_OBJECT* algorithm = CngAlgorithmFromHandle(hAlgorithm, &CngRngFamily);
        if (algorithm == nullptr) {
            return STATUS_INVALID_HANDLE;
        }
        CngCheckIrql(algorithm->Flags, __func__);
    }
    if (pbBuffer == nullptr && cbBuffer != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (cbBuffer == 0) {
        return STATUS_SUCCESS;
    }
    NTSTATUS status;
    if (FillFromStream(pbBuffer, cbBuffer, &status)) {
        return status;
    }
    return RAND_priv_bytes(pbBuffer, (int)cbBuffer) == 1 ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
