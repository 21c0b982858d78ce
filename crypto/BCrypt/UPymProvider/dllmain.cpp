// The DLL entry of UPymProv and the three interface getters CNG asks for function tables.
#include "upymprov.h"

#include <pymtrace.h>

#include "adapter.h"
#include "algreg.h"
#include "tables.h"

// The adapters register in this order and unregister in the same order: DSA; ECDSA_P256,
// ECDSA_P384, ECDSA_P521; RSA and RSA_SIGN; ECDH_P256, ECDH_P384, ECDH_P521; ECDH; ECDSA; DH.
// A family the registry refuses is simply absent.
static VOID RegisterAdapters(VOID)
{
    DsaAdapterRegister();
    EcdsaFixedAdapterRegister();
    RsaAdapterRegister();
    EcdhFixedAdapterRegister();
    EcdhCurveAdapterRegister();
    EcdsaCurveAdapterRegister();
    DhAdapterRegister();
}

static VOID UnregisterAdapters(VOID)
{
    DsaAdapterUnregister();
    EcdsaFixedAdapterUnregister();
    RsaAdapterUnregister();
    EcdhFixedAdapterUnregister();
    EcdhCurveAdapterUnregister();
    EcdsaCurveAdapterUnregister();
    DhAdapterUnregister();
}

static VOID ProcessAttach(VOID)
{
    PYM_PROV_CONFIG configuration = {TRUE, PYM_WINDOWS_8_VERSION_CODE};
    ReadSwFailoverSetting(&configuration);
    InitAlgorithmRegistry(&configuration);
    RegisterAdapters();
    ProviderStartup();
    CreatePagePool();
}

static VOID ProcessDetach(VOID)
{
    UnregisterAdapters();
    ProviderShutdown();
    FreePagePool();
}

BOOL WINAPI DllMain(HINSTANCE Instance, DWORD Reason, LPVOID Reserved)
{
    switch (Reason) {
    case DLL_PROCESS_ATTACH:
        TraceProviderStart(&PymTraceProvider);
        ProcessAttach();
        break;
    case DLL_PROCESS_DETACH:
        ProcessDetach();
        TraceProviderStop(&PymTraceProvider);
        break;
    default:
        break;
    }
    return TRUE;
}

// Every registered name gets the getter's table; which interface CNG asks for a name is the
// registration's matter.
static NTSTATUS HandOutTable(_In_opt_ LPCWSTR AlgorithmName, _In_ const VOID* Table, _Out_opt_ VOID** FunctionTable)
{
    if (FunctionTable == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    if (FindAlgorithm(AlgorithmName) == NULL) {
        return STATUS_NOT_SUPPORTED;
    }
    *FunctionTable = (VOID*)Table;
    return STATUS_SUCCESS;
}

extern "C" __declspec(dllexport) NTSTATUS GetAsymmetricEncryptionInterface(LPCWSTR ProviderName,
    LPCWSTR AlgorithmName, BCRYPT_ASYMMETRIC_ENCRYPTION_FUNCTION_TABLE** FunctionTable, ULONG Flags)
{
    return HandOutTable(AlgorithmName, &PymAsymmetricEncryptionFunctionTable, (VOID**)FunctionTable);
}

extern "C" __declspec(dllexport) NTSTATUS GetSecretAgreementInterface(LPCWSTR ProviderName, LPCWSTR AlgorithmName,
    BCRYPT_SECRET_AGREEMENT_FUNCTION_TABLE** FunctionTable, ULONG Flags)
{
    return HandOutTable(AlgorithmName, &PymSecretAgreementFunctionTable, (VOID**)FunctionTable);
}

extern "C" __declspec(dllexport) NTSTATUS GetSignatureInterface(LPCWSTR ProviderName, LPCWSTR AlgorithmName,
    BCRYPT_SIGNATURE_FUNCTION_TABLE** FunctionTable, ULONG Flags)
{
    return HandOutTable(AlgorithmName, &PymSignatureFunctionTable, (VOID**)FunctionTable);
}
