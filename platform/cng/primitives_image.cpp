// bcryptprimitives.dll: the primitive provider as a user-mode provider image. Its secret-agreement
// getter hands out a table over the primitive's own BCrypt functions, which take any of its
// handles, so a provider can export another provider's ECDH key through it.
#include <bcrypt_provider.h>
#include <libloaderapi.h>

#include <string_view>

namespace {

NTSTATUS OpenPrimitive(BCRYPT_ALG_HANDLE* phAlgorithm, LPCWSTR pszAlgId, ULONG dwFlags)
{
    return BCryptOpenAlgorithmProvider(phAlgorithm, pszAlgId, MS_PRIMITIVE_PROVIDER, dwFlags);
}

BCRYPT_SECRET_AGREEMENT_FUNCTION_TABLE SecretAgreementTable = {BCRYPT_MAKE_INTERFACE_VERSION(1, 0), OpenPrimitive,
    BCryptGetProperty, BCryptSetProperty, BCryptCloseAlgorithmProvider, BCryptSecretAgreement, BCryptDeriveKey,
    BCryptDestroySecret, BCryptGenerateKeyPair, BCryptFinalizeKeyPair, BCryptImportKeyPair, BCryptExportKey,
    BCryptDestroyKey};

// Whether the primitive provider offers the algorithm as a secret agreement.
bool SecretAgreementAlgorithm(LPCWSTR Name)
{
    ULONG count = 0;
    BCRYPT_ALGORITHM_IDENTIFIER* algorithms = nullptr;
    if (Name == nullptr || !NT_SUCCESS(BCryptEnumAlgorithms(BCRYPT_SECRET_AGREEMENT_OPERATION, &count, &algorithms, 0))) {
        return false;
    }
    bool found = false;
    for (ULONG i = 0; i < count && !found; ++i) {
        found = std::u16string_view(algorithms[i].pszName) == Name;
    }
    BCryptFreeBuffer(algorithms);
    return found;
}

} // namespace

// The table for a secret-agreement algorithm of "Microsoft Primitive Provider"; anything else
// STATUS_NOT_SUPPORTED.
extern "C" __declspec(dllexport) NTSTATUS GetSecretAgreementInterface(LPCWSTR pszProviderName, LPCWSTR pszAlgId,
    BCRYPT_SECRET_AGREEMENT_FUNCTION_TABLE** ppFunctionTable, ULONG dwFlags)
{
    if (ppFunctionTable == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if (pszProviderName == nullptr || std::u16string_view(pszProviderName) != MS_PRIMITIVE_PROVIDER ||
        !SecretAgreementAlgorithm(pszAlgId)) {
        return STATUS_NOT_SUPPORTED;
    }
    *ppFunctionTable = &SecretAgreementTable;
    return STATUS_SUCCESS;
}
