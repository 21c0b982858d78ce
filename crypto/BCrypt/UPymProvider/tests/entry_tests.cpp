// UPymProv's attach and detach: the fail-over switch from the service's parameters, the
// process-wide resources with and without the device and bcryptprimitives.dll, and the
// interface getters, in-process and through upymprov.dll loaded by name.
#include "machine_folder.h"

#include "algreg.h"
#include "ecctable.h"
#include "fronts.h"
#include "swprov.h"
#include "upymprov.h"

#include <hyl/cng_control.h>
#include <hyl/heap.h>
#include <libloaderapi.h>
#include <winreg.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <vector>

// Drives provider start-up and shut-down in-process and checks the globals they fill and clear:
// the device handle, the software algorithm handles, the primitive ECDH table and the curve table.
// The fixture puts an empty system32 under Root, so an image is absent unless a test copies it
// there before the start-up or load that needs it. Because those globals belong to the whole
// process, a test that starts the provider, registers an algorithm or creates the page pool also
// undoes it before it ends. Injected open and heap failures are likewise cleared right after the
// call they are aimed at.
extern "C" NTSTATUS GetAsymmetricEncryptionInterface(LPCWSTR, LPCWSTR, BCRYPT_ASYMMETRIC_ENCRYPTION_FUNCTION_TABLE**,
    ULONG);
extern "C" NTSTATUS GetSecretAgreementInterface(LPCWSTR, LPCWSTR, BCRYPT_SECRET_AGREEMENT_FUNCTION_TABLE**, ULONG);
extern "C" NTSTATUS GetSignatureInterface(LPCWSTR, LPCWSTR, BCRYPT_SIGNATURE_FUNCTION_TABLE**, ULONG);

namespace {

const WCHAR ParametersKey[] = u"System\\CurrentControlSet\\services\\pymprovuser\\Parameters";

// One shape for the three getters, which differ only in the type of table they hand out, so a
// single loop can call each export through the same cast.
typedef NTSTATUS GETTER(LPCWSTR, LPCWSTR, VOID**, ULONG);

class UPymProvEntryTest : public MachineFolderTest {
protected:
    void SetUp() override
    {
        // The base set-up comes first because the directory is made below Root; InstallImage needs
        // that directory to exist.
        MachineFolderTest::SetUp();
        std::filesystem::create_directories(std::filesystem::path(Root) / "system32");
    }

    // Type and data are independent, so a case can store a value too short for a DWORD. Creating a
    // key that already exists opens it, which lets a loop overwrite the value. A failed ASSERT
    // here leaves only this helper, not the calling test.
    static void SetParameter(DWORD Type, const std::vector<UCHAR>& Data)
    {
        HKEY key = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, ParametersKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, u"SWFailOverDisabled", 0, Type, Data.data(), (DWORD)Data.size()), ERROR_SUCCESS);
        RegCloseKey(key);
    }

    void InstallImage(const char* Path)
    {
        std::filesystem::path source(Path);
        // The file name is kept because the image is later looked up by it. copy_file throws if
        // the target exists, so an image can be installed once per folder.
        std::filesystem::copy_file(source, std::filesystem::path(Root) / "system32" / source.filename());
    }
};

PPYM_ALG_OBJECT NoObject(ULONG)
{
    return nullptr;
}

BOOLEAN Accept(PVOID)
{
    return TRUE;
}

TEST_F(UPymProvEntryTest, FailOverIsOffOnlyWhenTheSettingReadsOne)
{
    struct Case {
        const char* Name;
        DWORD Type;
        std::vector<UCHAR> Data;
        BOOLEAN FailOver;
    };
    // The bytes are little-endian, so {1, 0, 0, 0} reads as 1 and turns fail-over off under either
    // type. Three bytes cannot fill a DWORD and count as no setting, although the first one is 1.
    const Case cases[] = {
        {"dword 1", REG_DWORD, {1, 0, 0, 0}, FALSE},
        {"binary 1, type not looked at", REG_BINARY, {1, 0, 0, 0}, FALSE},
        {"dword 0", REG_DWORD, {0, 0, 0, 0}, TRUE},
        {"dword 2", REG_DWORD, {2, 0, 0, 0}, TRUE},
        {"three bytes", REG_BINARY, {1, 0, 0}, TRUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        SetParameter(c.Type, c.Data);
        // Starting from TRUE, a FALSE result can only come from the read. The version is set so
        // that the check below shows the read leaves it alone.
        PYM_PROV_CONFIG configuration = {TRUE, PYM_WINDOWS_8_VERSION_CODE};
        ReadSwFailoverSetting(&configuration);
        EXPECT_EQ(configuration.SoftwareFailOver, c.FailOver);
        EXPECT_EQ(configuration.WindowsVersion, PYM_WINDOWS_8_VERSION_CODE);
    }
}

TEST_F(UPymProvEntryTest, FailOverStaysOnWithoutTheKeyOrTheValue)
{
    PYM_PROV_CONFIG configuration = {TRUE, 0};
    ReadSwFailoverSetting(&configuration);
    EXPECT_TRUE(configuration.SoftwareFailOver);

    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, ParametersKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
        ERROR_SUCCESS);
    RegCloseKey(key);
    // Starting from FALSE shows that the read itself sets the default when the value is missing,
    // rather than leaving the field as it was.
    configuration.SoftwareFailOver = FALSE;
    ReadSwFailoverSetting(&configuration);
    EXPECT_TRUE(configuration.SoftwareFailOver);
    // A null configuration must simply be tolerated; returning is the whole check.
    ReadSwFailoverSetting(nullptr);
}

TEST_F(UPymProvEntryTest, StartsWithoutDeviceOrPrimitivesImageAndReleasesWhatItOpened)
{
    ProviderStartup();
    EXPECT_EQ(GetDeviceHandle(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(PymPrimitiveEcdhTable, nullptr);
    EXPECT_NE(PymSoftwareProviders.Rng, nullptr);
    EXPECT_NE(PymSoftwareProviders.Hmac[PymHashSha256], nullptr);
    EXPECT_NE(PymSoftwareProviders.Tls11Kdf, nullptr);
    EXPECT_NE(EccCurveTable, nullptr);
    EXPECT_EQ(EccCurveCount, 4u);

    ProviderShutdown();
    EXPECT_EQ(GetDeviceHandle(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(PymSoftwareProviders.Rng, nullptr);
    EXPECT_EQ(PymSoftwareProviders.Tls12Kdf, nullptr);
    EXPECT_EQ(EccCurveTable, nullptr);
    EXPECT_EQ(EccCurveCount, 0u);
    // A second shut-down finds nothing left to release.
    ProviderShutdown();
}

// Start-up without the device or the primitives image and with one algorithm the software
// provider cannot open: the handles of that name stay null, every other one is open, and the
// shut-down closes exactly those, whether the curve table was built or not.
TEST_F(UPymProvEntryTest, ShutDownAfterAPartlyFailedStartUpClosesOnlyWhatWasOpened)
{
    // Views the structure as a flat array, which holds only while its members are all algorithm
    // handles or arrays of them. A field of another type would upset the count and the null
    // checks.
    constexpr size_t Handles = sizeof(PymSoftwareProviders) / sizeof(BCRYPT_ALG_HANDLE);
    auto* handles = (BCRYPT_ALG_HANDLE*)&PymSoftwareProviders;
    struct Case {
        LPCWSTR Refused;
        std::vector<BCRYPT_ALG_HANDLE*> Missing;
    };
    // A refused name can cost more than one slot: SHA256 serves both the hash and the HMAC handle,
    // so Handles - 2 are expected open. Refusing ECDH costs none.
    const Case cases[] = {
        {BCRYPT_SHA256_ALGORITHM,
            {&PymSoftwareProviders.Hash[PymHashSha256], &PymSoftwareProviders.Hmac[PymHashSha256]}},
        {BCRYPT_TLS1_2_KDF_ALGORITHM, {&PymSoftwareProviders.Tls12Kdf}},
        {BCRYPT_RNG_ALGORITHM, {&PymSoftwareProviders.Rng}},
        {BCRYPT_ECDH_ALGORITHM, {}}, // the curve table's own handle
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.Refused, c.Refused + std::char_traits<char16_t>::length(c.Refused)));
        // The count is taken afresh for each case, so the checks compare differences and do not
        // depend on handles opened elsewhere.
        LONG64 open = HylCngOpenAlgorithms();
        HylCngSetOpenFailure(c.Refused, STATUS_NO_MEMORY);
        ProviderStartup();
        HylCngSetOpenFailure(nullptr, STATUS_SUCCESS);
        EXPECT_EQ(GetDeviceHandle(), INVALID_HANDLE_VALUE);
        EXPECT_EQ(PymPrimitiveEcdhTable, nullptr);
        size_t opened = 0;
        for (size_t i = 0; i < Handles; i++) {
            bool missing = std::find(c.Missing.begin(), c.Missing.end(), &handles[i]) != c.Missing.end();
            EXPECT_EQ(handles[i] == nullptr, missing) << i;
            opened += handles[i] != nullptr;
        }
        EXPECT_EQ(opened, Handles - c.Missing.size());
        // Only the structure's slots are allowed for, so a handle opened to build the curve table
        // must be closed again by the time start-up returns.
        EXPECT_EQ(HylCngOpenAlgorithms(), open + (LONG64)opened);

        ProviderShutdown();
        EXPECT_EQ(HylCngOpenAlgorithms(), open);
        for (size_t i = 0; i < Handles; i++) {
            EXPECT_EQ(handles[i], nullptr) << i;
        }
        EXPECT_EQ(EccCurveTable, nullptr);
    }
}

TEST_F(UPymProvEntryTest, TakesTheEcdhTableOfTheSystemsPrimitivesImage)
{
    InstallImage(PRIMITIVES_IMAGE_PATH);
    ProviderStartup();
    ASSERT_NE(PymPrimitiveEcdhTable, nullptr);
    EXPECT_NE(PymPrimitiveEcdhTable->SecretAgreement, nullptr);
    EXPECT_NE(GetModuleHandleW(u"bcryptprimitives.dll"), nullptr);
    ProviderShutdown();
    EXPECT_EQ(PymPrimitiveEcdhTable, nullptr);
    // GetModuleHandleW takes no reference, so null here means that shut-down gave back the last
    // one. The table pointer has to be cleared along with it.
    EXPECT_EQ(GetModuleHandleW(u"bcryptprimitives.dll"), nullptr);
}

TEST_F(UPymProvEntryTest, GettersHandTheirTablesForRegisteredNamesOnly)
{
    PYM_PROV_CONFIG configuration = {TRUE, PYM_WINDOWS_8_VERSION_CODE};
    InitAlgorithmRegistry(&configuration);
    PYM_ALG_OPS ops = {};
    // The remaining operations stay null; this test looks up names and tables and calls no
    // algorithm operation.
    ops.ValidateAlgorithm = Accept;
    ASSERT_TRUE(PymRegisterAlgorithm(BCRYPT_RSA_ALGORITHM, NoObject, &ops));
    // The plain software handle is open from the registration on; none is made for dispatch.
    PPYM_ALG_REGISTRATION registration = FindAlgorithm(BCRYPT_RSA_ALGORITHM);
    ASSERT_NE(registration, nullptr);
    EXPECT_NE(registration->PlainHandle, nullptr);
    EXPECT_EQ(GetSoftwareAlgorithmHandle(BCRYPT_RSA_ALGORITHM, 0), registration->PlainHandle);
    EXPECT_EQ(GetSoftwareAlgorithmHandle(BCRYPT_RSA_ALGORITHM, BCRYPT_PROV_DISPATCH), nullptr);

    BCRYPT_SIGNATURE_FUNCTION_TABLE* signature = nullptr;
    BCRYPT_ASYMMETRIC_ENCRYPTION_FUNCTION_TABLE* encryption = nullptr;
    BCRYPT_SECRET_AGREEMENT_FUNCTION_TABLE* agreement = nullptr;
    EXPECT_EQ(GetSignatureInterface(nullptr, BCRYPT_RSA_ALGORITHM, &signature, 0), STATUS_SUCCESS);
    EXPECT_EQ(GetAsymmetricEncryptionInterface(nullptr, BCRYPT_RSA_ALGORITHM, &encryption, 0), STATUS_SUCCESS);
    // RSA gets a secret agreement table as well: the getters ask whether the name is registered,
    // not whether the algorithm suits the interface.
    EXPECT_EQ(GetSecretAgreementInterface(nullptr, BCRYPT_RSA_ALGORITHM, &agreement, 0), STATUS_SUCCESS);
    ASSERT_NE(signature, nullptr);
    ASSERT_NE(encryption, nullptr);
    ASSERT_NE(agreement, nullptr);
    EXPECT_EQ(signature->SignHash, PymSignHash);
    EXPECT_EQ(encryption->Decrypt, PymDecrypt);
    EXPECT_EQ(agreement->DeriveKey, PymDeriveKey);

    for (LPCWSTR name : {BCRYPT_AES_ALGORITHM, BCRYPT_DSA_ALGORITHM, (LPCWSTR)u"", (LPCWSTR)nullptr}) {
        // A non-null marker that is compared but never dereferenced. It shows that a refused call
        // leaves the caller's pointer unwritten, which a null start could not tell from being
        // cleared.
        BCRYPT_SIGNATURE_FUNCTION_TABLE* untouched = (BCRYPT_SIGNATURE_FUNCTION_TABLE*)&ops;
        EXPECT_EQ(GetSignatureInterface(nullptr, name, &untouched, 0), STATUS_NOT_SUPPORTED);
        EXPECT_EQ(untouched, (BCRYPT_SIGNATURE_FUNCTION_TABLE*)&ops);
    }
    // The name is a registered one, so the missing output pointer is what gets refused.
    EXPECT_EQ(GetSignatureInterface(nullptr, BCRYPT_RSA_ALGORITHM, nullptr, 0), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(PymUnregisterAlgorithm(BCRYPT_RSA_ALGORITHM));
}

TEST_F(UPymProvEntryTest, ImageLoadedByNameAttachesAndExportsItsGetters)
{
    InstallImage(UPYMPROV_IMAGE_PATH);
    HMODULE image = LoadLibraryW(u"upymprov.dll");
    ASSERT_NE(image, nullptr);
    for (const char* name : {"GetAsymmetricEncryptionInterface", "GetSecretAgreementInterface", "GetSignatureInterface"}) {
        SCOPED_TRACE(name);
        // The lookup by plain name relies on the getters having C linkage; a C++ mangled export
        // would not be found.
        auto* getter = (GETTER*)GetProcAddress(image, name);
        ASSERT_NE(getter, nullptr);
        VOID* table = nullptr;
        EXPECT_EQ(getter(nullptr, BCRYPT_AES_ALGORITHM, &table, 0), STATUS_NOT_SUPPORTED);
        EXPECT_EQ(table, nullptr);
    }
    // This drops the reference taken by LoadLibraryW. The null module handle afterwards shows that
    // the image really unloaded and nothing else kept it.
    EXPECT_TRUE(FreeLibrary(image));
    EXPECT_EQ(GetModuleHandleW(u"upymprov.dll"), nullptr);
}

TEST_F(UPymProvEntryTest, PagePoolCutsAlignedPagesAndIsEmptyWithoutMemory)
{
    ASSERT_TRUE(CreatePagePool());
    EXPECT_EQ(PymPageSlots[0].Page % 64, 0u);
    for (ULONG i = 0; i < PYM_POOL_PAGES; i++) {
        EXPECT_EQ(PymPageSlots[i].InUse, 0u);
        // Pages are contiguous: slot 3 starts exactly three page sizes after slot 0. The cast
        // widens the product to 64 bits before it is added to the address.
        EXPECT_EQ(PymPageSlots[i].Page, PymPageSlots[0].Page + (ULONG64)i * PYM_POOL_PAGE_BYTES);
    }
    // The last page lies wholly inside the block.
    std::memset((PUCHAR)(ULONG_PTR)PymPageSlots[PYM_POOL_PAGES - 1].Page, 0xA5, PYM_POOL_PAGE_BYTES);
    FreePagePool();
    EXPECT_EQ(PymPageSlots[0].Page, 0u);

    HylHeapInjectFailure(0, 1);
    EXPECT_FALSE(CreatePagePool());
    HylHeapClearFailure();
    // A failed creation must leave even the last slot without a page, and the free that follows
    // must cope with a pool that was never made.
    EXPECT_EQ(PymPageSlots[PYM_POOL_PAGES - 1].Page, 0u);
    FreePagePool();
}

} // namespace
