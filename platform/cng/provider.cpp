// "Microsoft Primitive Provider": its algorithm list by Windows version, enumeration,
// and algorithm handles.
#include "cng.h"

#include <hyl/cng_control.h>
#include <hyl/kio.h>
#include <hyl/winver.h>

#include <winnt.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Version codes compared as plain numbers with HylWindowsVersionCode, so a later version must have
// the larger value, as 0x0601 is above 0x0600.
#define V6 0x0600
#define V6_1 0x0601
#define V6_2 0x0602
#define V10 0x0A00

// In the order the provider lists them.
const CNG_ALGORITHM Algorithms[] = {
    {BCRYPT_RC2_ALGORITHM, BCRYPT_CIPHER_INTERFACE, V6, nullptr, 0},
    {BCRYPT_RC4_ALGORITHM, BCRYPT_CIPHER_INTERFACE, V6, nullptr, 0},
    {BCRYPT_AES_ALGORITHM, BCRYPT_CIPHER_INTERFACE, V6, &CngCipherFamily, 0},
    {BCRYPT_DES_ALGORITHM, BCRYPT_CIPHER_INTERFACE, V6, nullptr, 0},
    {BCRYPT_DESX_ALGORITHM, BCRYPT_CIPHER_INTERFACE, V6, nullptr, 0},
    {BCRYPT_3DES_ALGORITHM, BCRYPT_CIPHER_INTERFACE, V6, nullptr, 0},
    {BCRYPT_3DES_112_ALGORITHM, BCRYPT_CIPHER_INTERFACE, V6, nullptr, 0},
    {BCRYPT_XTS_AES_ALGORITHM, BCRYPT_CIPHER_INTERFACE, V10, &CngCipherFamily, 1},
    {BCRYPT_MD2_ALGORITHM, BCRYPT_HASH_INTERFACE, V6, &CngHashFamily, 0},
    {BCRYPT_MD4_ALGORITHM, BCRYPT_HASH_INTERFACE, V6, &CngHashFamily, 1},
    {BCRYPT_MD5_ALGORITHM, BCRYPT_HASH_INTERFACE, V6, &CngHashFamily, 2},
    {BCRYPT_SHA1_ALGORITHM, BCRYPT_HASH_INTERFACE, V6, &CngHashFamily, 3},
    {BCRYPT_SHA256_ALGORITHM, BCRYPT_HASH_INTERFACE, V6, &CngHashFamily, 4},
    {BCRYPT_SHA384_ALGORITHM, BCRYPT_HASH_INTERFACE, V6, &CngHashFamily, 5},
    {BCRYPT_SHA512_ALGORITHM, BCRYPT_HASH_INTERFACE, V6, &CngHashFamily, 6},
    {BCRYPT_AES_GMAC_ALGORITHM, BCRYPT_HASH_INTERFACE, V6_1, nullptr, 0},
    {BCRYPT_AES_CMAC_ALGORITHM, BCRYPT_HASH_INTERFACE, V6_2, nullptr, 0},
    {BCRYPT_RSA_ALGORITHM, BCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE, V6, &CngRsaFamily, 0},
    {BCRYPT_DH_ALGORITHM, BCRYPT_SECRET_AGREEMENT_INTERFACE, V6, &CngDhFamily, 0},
    {BCRYPT_ECDH_P256_ALGORITHM, BCRYPT_SECRET_AGREEMENT_INTERFACE, V6, &CngEcdhFamilies[0], 0},
    {BCRYPT_ECDH_P384_ALGORITHM, BCRYPT_SECRET_AGREEMENT_INTERFACE, V6, &CngEcdhFamilies[1], 4},
    {BCRYPT_ECDH_P521_ALGORITHM, BCRYPT_SECRET_AGREEMENT_INTERFACE, V6, &CngEcdhFamilies[2], 5},
    {BCRYPT_ECDH_ALGORITHM, BCRYPT_SECRET_AGREEMENT_INTERFACE, V10, &CngEcdhCurveFamily, 0},
    {BCRYPT_RSA_SIGN_ALGORITHM, BCRYPT_SIGNATURE_INTERFACE, V6, &CngRsaSignFamily, 0},
    {BCRYPT_DSA_ALGORITHM, BCRYPT_SIGNATURE_INTERFACE, V6, &CngDsaFamily, 0},
    {BCRYPT_ECDSA_P256_ALGORITHM, BCRYPT_SIGNATURE_INTERFACE, V6, &CngEcdsaFamilies[0], 1},
    {BCRYPT_ECDSA_P384_ALGORITHM, BCRYPT_SIGNATURE_INTERFACE, V6, &CngEcdsaFamilies[1], 2},
    {BCRYPT_ECDSA_P521_ALGORITHM, BCRYPT_SIGNATURE_INTERFACE, V6, &CngEcdsaFamilies[2], 3},
    {BCRYPT_ECDSA_ALGORITHM, BCRYPT_SIGNATURE_INTERFACE, V10, &CngEcdsaCurveFamily, 0},
    {BCRYPT_RNG_ALGORITHM, BCRYPT_RNG_INTERFACE, V6, &CngRngFamily, 0},
    {BCRYPT_RNG_FIPS186_DSA_ALGORITHM, BCRYPT_RNG_INTERFACE, V6, nullptr, 0},
    {BCRYPT_SP80056A_CONCAT_ALGORITHM, BCRYPT_KEY_DERIVATION_INTERFACE, V6_2, &CngKdfFamily, 0},
    {BCRYPT_SP800108_CTR_HMAC_ALGORITHM, BCRYPT_KEY_DERIVATION_INTERFACE, V6_2, nullptr, 0},
    {BCRYPT_PBKDF2_ALGORITHM, BCRYPT_KEY_DERIVATION_INTERFACE, V6_2, nullptr, 0},
    {BCRYPT_CAPI_KDF_ALGORITHM, BCRYPT_KEY_DERIVATION_INTERFACE, V6_2, nullptr, 0},
    {BCRYPT_TLS1_1_KDF_ALGORITHM, BCRYPT_KEY_DERIVATION_INTERFACE, V10, &CngKdfFamily, 0},
    {BCRYPT_TLS1_2_KDF_ALGORITHM, BCRYPT_KEY_DERIVATION_INTERFACE, V10, &CngKdfFamily, 0},
    {BCRYPT_HKDF_ALGORITHM, BCRYPT_KEY_DERIVATION_INTERFACE, V10, nullptr, 0},
};

// Status that both enumeration calls return in place of a result; STATUS_SUCCESS means none is
// injected. Atomic because it is set and read without a lock.
std::atomic<NTSTATUS> EnumerationFailure{STATUS_SUCCESS};

// Guards the name and status below as a pair, so an open never matches a new name against an old
// status.
std::mutex OpenFailureLock;
std::u16string OpenFailureName;
NTSTATUS OpenFailureStatus = STATUS_SUCCESS;

// Algorithm handles opened here and not yet closed. Opens routed to another provider return before
// the count is raised.
std::atomic<LONG64> OpenAlgorithms;

// The status injected for this exact name, or STATUS_SUCCESS. One name at most is held at a time,
// and the status is returned by value so that the lock need not outlive the call.
NTSTATUS InjectedOpenFailure(PCWSTR Name)
{
    std::lock_guard<std::mutex> lock(OpenFailureLock);
    return OpenFailureStatus != STATUS_SUCCESS && OpenFailureName == Name ? OpenFailureStatus : STATUS_SUCCESS;
}

// For trace lines; algorithm names are ASCII.
std::string NarrowName(PCWSTR Name)
{
    // Each UTF-16 unit is cut down to one char, which only ASCII survives. The open path calls
    // this once the name has matched a table entry.
    std::u16string_view name(Name);
    return std::string(name.begin(), name.end());
}

} // namespace

// The algorithm of that exact name the provider offers on the emulated version, or none.
const CNG_ALGORITHM* CngFindAlgorithm(PCWSTR Name)
{
    ULONG version = HylWindowsVersionCode();
    for (const CNG_ALGORITHM& algorithm : Algorithms) {
        // An algorithm newer than the emulated version is skipped just like an unknown name: at
        // 0x0601, an entry marked V10 is not found. An entry with a null Family still matches, and
        // the caller has to handle it. Name must not be null.
        if (version >= algorithm.FirstVersion && CngNameEquals(algorithm.Name, Name)) {
            return &algorithm;
        }
    }
    return nullptr;
}

// Walks the whole table without regard to the emulated version, so a caller that cares must
// compare FirstVersion itself. A null result marks the end.
const CNG_ALGORITHM* CngAlgorithmAt(ULONG Index)
{
    return Index < ARRAYSIZE(Algorithms) ? &Algorithms[Index] : nullptr;
}

// Compares the text, not the pointers, and is case-sensitive. Both strings must be non-null and
// terminated, since their lengths are measured here.
bool CngNameEquals(PCWSTR a, PCWSTR b)
{
    return std::u16string_view(a) == std::u16string_view(b);
}

bool CngNameEqualsNoCase(std::u16string_view a, std::u16string_view b)
{
    // Folds only A to Z, by adding 32 (u'A' is 65, u'a' is 97); other characters must match
    // exactly, whatever the locale.
    auto fold = [](WCHAR c) { return c >= u'A' && c <= u'Z' ? WCHAR(c + 32) : c; };
    // Unequal lengths end the comparison here, which also keeps b[i] in range in the loop.
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) {
            return false;
        }
    }
    return true;
}

// Size in bytes with the terminating null, as the enumeration buffers and the algorithm name
// property need it: a three-letter name takes (3 + 1) * 2 = 8.
SIZE_T CngNameBytes(PCWSTR Name)
{
    return (std::u16string_view(Name).size() + 1) * sizeof(WCHAR);
}

// Takes a printf format and adds the prefix and the newline itself, so formats should not end in
// one.
void CngTrace(const char* Format, ...)
{
    va_list arguments;
    va_start(arguments, Format);
    std::fputs("hyl: cng: ", stderr);
    std::vfprintf(stderr, Format, arguments);
    std::fputc('\n', stderr);
    va_end(arguments);
}

// Turns a handle back into its object, or null when the handle is null, the magic differs or the
// family is not the one asked for. A null Family accepts any algorithm. The magic is read through
// the pointer, so a non-null handle must point to readable memory.
CNG_ALG_OBJECT* CngAlgorithmFromHandle(BCRYPT_HANDLE Handle, const CNG_FAMILY* Family)
{
    CNG_ALG_OBJECT* object = (CNG_ALG_OBJECT*)Handle;
    if (object == nullptr || object->Magic != CNG_ALG_MAGIC) {
        return nullptr;
    }
    // Families are told apart by address, so the caller must pass the very object the table refers
    // to, as BCryptGenRandom does with CngRngFamily.
    if (Family != nullptr && object->Algorithm->Family != Family) {
        return nullptr;
    }
    return object;
}

// The status stays in force for both enumeration calls until STATUS_SUCCESS is set again.
HYL_PLATFORM_API void HylCngSetEnumerationFailure(NTSTATUS Status)
{
    EnumerationFailure = Status;
}

// Replaces any earlier injection; a null name clears it, whatever Status says.
HYL_PLATFORM_API void HylCngSetOpenFailure(PCWSTR AlgorithmName, NTSTATUS Status)
{
    std::lock_guard<std::mutex> lock(OpenFailureLock);
    // A string cannot be assigned from a null pointer, hence the empty literal.
    OpenFailureName = AlgorithmName != nullptr ? AlgorithmName : u"";
    OpenFailureStatus = AlgorithmName != nullptr ? Status : STATUS_SUCCESS;
}

HYL_PLATFORM_API LONG64 HylCngOpenAlgorithms(void)
{
    return OpenAlgorithms.load();
}

// BCryptEnumProviders: the providers of one algorithm, the primitive provider first.
HYL_PLATFORM_API NTSTATUS BCryptEnumProviders(LPCWSTR pszAlgId, ULONG* pImplCount,
    BCRYPT_PROVIDER_NAME** ppImplList, ULONG dwFlags)
{
    CngCheckIrql(0, __func__);
    if (pszAlgId == nullptr || pImplCount == nullptr || ppImplList == nullptr || dwFlags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // Checked before the outputs are written, so an injected failure leaves the caller's variables
    // as they were.
    if (EnumerationFailure != STATUS_SUCCESS) {
        return EnumerationFailure;
    }
    *pImplCount = 0;
    *ppImplList = nullptr;
    std::vector<std::u16string> providers = CngAlgorithmProviders(pszAlgId);
    // An algorithm without providers is not an error: the caller gets success, a count of 0 and a
    // null list.
    if (providers.empty()) {
        return STATUS_SUCCESS;
    }
    SIZE_T nameBytes = 0;
    for (const std::u16string& provider : providers) {
        nameBytes += CngNameBytes(provider.c_str());
    }
    // One block holds the array and, right behind it, the name strings, so that a single
    // BCryptFreeBuffer releases everything. The names stay valid only as long as the list does.
    BCRYPT_PROVIDER_NAME* list =
        (BCRYPT_PROVIDER_NAME*)std::malloc(providers.size() * sizeof(BCRYPT_PROVIDER_NAME) + nameBytes);
    if (list == nullptr) {
        return STATUS_NO_MEMORY;
    }
    // Write position for the names, starting just past the last array element and moving on by
    // each name's full size, terminator included.
    PUCHAR names = (PUCHAR)(list + providers.size());
    for (size_t i = 0; i < providers.size(); ++i) {
        SIZE_T bytes = CngNameBytes(providers[i].c_str());
        RtlCopyMemory(names, providers[i].c_str(), bytes);
        list[i].pszProviderName = (LPWSTR)names;
        names += bytes;
    }
    *pImplCount = ULONG(providers.size());
    *ppImplList = list;
    return STATUS_SUCCESS;
}

// BCryptEnumAlgorithms: the algorithms of the given operation classes, in provider order.
HYL_PLATFORM_API NTSTATUS BCryptEnumAlgorithms(ULONG dwAlgOperations, ULONG* pAlgCount,
    BCRYPT_ALGORITHM_IDENTIFIER** ppAlgList, ULONG dwFlags)
{
    CngCheckIrql(0, __func__);
    // One bit for each interface number from 1 up to key derivation, which is 7: (1 << 7) - 1 =
    // 0x7F. Any bit outside that mask is refused, and so is an empty mask.
    const ULONG allOperations = (1u << BCRYPT_KEY_DERIVATION_INTERFACE) - 1;
    if (pAlgCount == nullptr || ppAlgList == nullptr || dwFlags != 0 || dwAlgOperations == 0 ||
        (dwAlgOperations & ~allOperations) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (EnumerationFailure != STATUS_SUCCESS) {
        return EnumerationFailure;
    }
    // Read once, so that the counting pass and the filling pass below apply the same version.
    ULONG version = HylWindowsVersionCode();
    auto listed = [&](const CNG_ALGORITHM& algorithm) {
        // Interface number n answers to operation bit n - 1: the hash interface, 2, is selected by
        // 1 << 1 = 2.
        return version >= algorithm.FirstVersion && (dwAlgOperations & (1u << (algorithm.Interface - 1))) != 0;
    };
    ULONG count = 0;
    SIZE_T nameBytes = 0;
    // The first pass only measures. The second must select exactly the same entries, or it would
    // write past the allocation, which is why both go through the lambda.
    for (const CNG_ALGORITHM& algorithm : Algorithms) {
        if (listed(algorithm)) {
            ++count;
            nameBytes += CngNameBytes(algorithm.Name);
        }
    }
    BCRYPT_ALGORITHM_IDENTIFIER* list =
        (BCRYPT_ALGORITHM_IDENTIFIER*)std::malloc(count * sizeof(BCRYPT_ALGORITHM_IDENTIFIER) + nameBytes);
    if (list == nullptr) {
        return STATUS_NO_MEMORY;
    }
    // As in BCryptEnumProviders, the strings sit behind the array in the same block. They are
    // copies, so the caller never holds pointers into the static table.
    PUCHAR names = (PUCHAR)(list + count);
    ULONG i = 0;
    for (const CNG_ALGORITHM& algorithm : Algorithms) {
        if (listed(algorithm)) {
            SIZE_T bytes = CngNameBytes(algorithm.Name);
            RtlCopyMemory(names, algorithm.Name, bytes);
            list[i++] = {(LPWSTR)names, algorithm.Interface, 0};
            names += bytes;
        }
    }
    *pAlgCount = count;
    *ppAlgList = list;
    return STATUS_SUCCESS;
}

// BCryptFreeBuffer: releases an enumeration's buffer; a null buffer is ignored.
HYL_PLATFORM_API VOID BCryptFreeBuffer(PVOID pvBuffer)
{
    // Pairs with the malloc in both enumeration calls; the names inside a list must not be freed
    // one by one.
    std::free(pvBuffer);
}

// BCryptOpenAlgorithmProvider: an algorithm handle of the provider named, or in user mode of
// the default context's first provider for the algorithm; names match exactly. A registered
// provider's user-mode image serves it (kernel-mode opens reach the primitive provider alone);
// unknown names and providers give STATUS_NOT_FOUND.
HYL_PLATFORM_API NTSTATUS BCryptOpenAlgorithmProvider(BCRYPT_ALG_HANDLE* phAlgorithm, LPCWSTR pszAlgId,
    LPCWSTR pszImplementation, ULONG dwFlags)
{
    CngCheckIrql(0, __func__);
    if (phAlgorithm == nullptr || pszAlgId == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    *phAlgorithm = nullptr;
    // Naming the primitive provider outright skips the search for other providers.
    bool primitiveNamed = pszImplementation != nullptr && CngNameEquals(pszImplementation, MS_PRIMITIVE_PROVIDER);
    CNG_PROVIDER_CHOICE choice;
    // The order of the tests matters: choice is read only after CngUserModeProvider has returned
    // true. A choice of the primitive provider falls through to the code below.
    if (!primitiveNamed && !HylIsKernelProcess() && CngUserModeProvider(pszAlgId, pszImplementation, &choice) &&
        !choice.Primitive) {
        return CngRouteOpen(&choice, pszAlgId, dwFlags, phAlgorithm);
    }
    // A named provider that was not routed above ends here, while a null name goes on to the
    // primitive provider's own table.
    if (pszImplementation != nullptr && !primitiveNamed) {
        return STATUS_NOT_FOUND;
    }
    const CNG_ALGORITHM* algorithm = CngFindAlgorithm(pszAlgId);
    if (algorithm == nullptr) {
        return STATUS_NOT_FOUND;
    }
    // Asked only after the lookup, so an unknown name still gives STATUS_NOT_FOUND and routed
    // opens are unaffected. An injected status of the success class does not stop the open.
    NTSTATUS status = InjectedOpenFailure(pszAlgId);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // The enumeration lists such an algorithm, but no code stands behind it, so the open is
    // refused with a trace line.
    if (algorithm->Family == nullptr) {
        CngTrace("%s: %s is not built on this platform", __func__, NarrowName(pszAlgId).c_str());
        return STATUS_NOT_IMPLEMENTED;
    }
    // Tested ahead of the general flag check, so that this flag gives STATUS_NOT_IMPLEMENTED and a
    // trace line instead of STATUS_INVALID_PARAMETER.
    if ((dwFlags & BCRYPT_HASH_REUSABLE_FLAG) != 0) {
        CngTrace("%s: reusable-hash flag at open is not built on this platform", __func__);
        return STATUS_NOT_IMPLEMENTED;
    }
    // The dispatch flag is accepted for every family; other flags must be listed in the family's
    // OpenFlags.
    if ((dwFlags & ~(BCRYPT_PROV_DISPATCH | algorithm->Family->OpenFlags)) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    // The family can refuse the open, and it is asked before the allocation so that a refusal
    // leaves nothing to free.
    if (algorithm->Family->Open != nullptr) {
        status = algorithm->Family->Open(algorithm);
        if (!NT_SUCCESS(status)) {
            return status;
        }
    }
    // The object's address becomes the handle. It keeps dwFlags, which BCryptGenRandom and the
    // property calls later pass to their IRQL check, and it starts with CBC chaining.
    CNG_ALG_OBJECT* object = (CNG_ALG_OBJECT*)std::calloc(1, sizeof(CNG_ALG_OBJECT));
    if (object == nullptr) {
        return STATUS_NO_MEMORY;
    }
    *object = {CNG_ALG_MAGIC, dwFlags, algorithm, CngChainingCbc, 1};
    *phAlgorithm = object;
    // Raised only once the handle has been handed out, so failed opens do not count.
    OpenAlgorithms++;
    return STATUS_SUCCESS;
}

// BCryptCloseAlgorithmProvider: releases an algorithm handle; its hashes must be gone.
HYL_PLATFORM_API NTSTATUS BCryptCloseAlgorithmProvider(BCRYPT_ALG_HANDLE hAlgorithm, ULONG dwFlags)
{
    // Handles of other providers are sorted out first; closing them leaves OpenAlgorithms alone,
    // just as opening them did.
    if (CNG_ROUTED_OBJECT* routed = CngRoutedFromHandle(hAlgorithm, CngRoutedAlgorithm)) {
        return CngRoutedCloseAlgorithmProvider(routed, dwFlags);
    }
    CNG_ALG_OBJECT* object = CngAlgorithmFromHandle(hAlgorithm, nullptr);
    if (object == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    CngCheckIrql(0, __func__);
    // Nonzero flags are refused before anything is released, so the handle stays open and must
    // still be closed.
    if (dwFlags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    object->Magic = 0;
    std::free(object);
    OpenAlgorithms--;
    return STATUS_SUCCESS;
}
