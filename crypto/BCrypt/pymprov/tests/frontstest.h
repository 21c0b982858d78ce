// The operation fronts over the simulated accelerator with fail-over on and the driver's software
// set open, on the Windows version a test names: a test registers its families, their entries
// start and end each test without faults, and every object it makes through the fronts is
// released at its end, secrets first.
#pragma once

#include "accelmath.h"
#include "fronts.h"

#include <span>
#include <vector>

// What a test made through the fronts, released: secrets first, then keys, then algorithms.
inline void ReleaseFrontObjects(const std::vector<PVOID>& Secrets, const std::vector<PVOID>& Keys,
    const std::vector<PVOID>& Algorithms)
{
    for (PVOID secret : Secrets) {
        EXPECT_EQ(PymDestroySecret(secret), STATUS_SUCCESS);
    }
    for (PVOID key : Keys) {
        EXPECT_EQ(PymDestroyKey(key), STATUS_SUCCESS);
    }
    for (PVOID algorithm : Algorithms) {
        EXPECT_EQ(PymCloseAlgorithmProvider(algorithm, 0), STATUS_SUCCESS);
    }
}

// A blob the import front refuses with fail-over on and off alike, making no key; fail-over is
// left on.
inline void ExpectImportRefused(PVOID Algorithm, PCWSTR Type, Bytes Blob, NTSTATUS Expected)
{
    for (BOOLEAN failOver : {TRUE, FALSE}) {
        SCOPED_TRACE(failOver);
        PymDriverConfig.SoftwareFailOver = failOver;
        PVOID key = nullptr;
        EXPECT_EQ(PymImportKeyPair(Algorithm, nullptr, Type, &key, Blob.data(), (ULONG)Blob.size(), 0), Expected);
        EXPECT_EQ(key, nullptr);
    }
    PymDriverConfig.SoftwareFailOver = TRUE;
}

class FrontsTest : public AcceleratedMathTest {
protected:
    // The entries of the elliptic-curve families.
    static constexpr ULONG EccEntries[] = {28, 31, 33, 36, 37};

    FrontsTest(ULONG WindowsVersion, std::span<const ULONG> FamilyEntries)
        : WindowsVersion(WindowsVersion), FamilyEntries(FamilyEntries)
    {
    }

    void SetUp() override
    {
        AcceleratedMathTest::SetUp();
        // The families draw their random bytes through the driver's whole software set.
        BCryptCloseAlgorithmProvider(PymSoftwareProviders.Rng, 0);
        PymSoftwareProviders.Rng = nullptr;
        ClearFaults();
        ExInitializeFastMutex(&PymSoftwareHandleMutex);
        ExInitializeFastMutex(&PymTwinMutex);
        PYM_PROV_CONFIG configuration = {TRUE, WindowsVersion};
        InitAlgorithmRegistry(&configuration);
        RegisterFamilies();
        OpenSoftwareProvidersOnce();
    }

    void TearDown() override
    {
        PymDriverConfig.SoftwareFailOver = TRUE;
        ReleaseFrontObjects(Secrets, Keys, Algorithms);
        ClearFaults();
        UnregisterFamilies();
        CloseSoftwareProviders();
        InitAlgorithmRegistry(nullptr);
        AcceleratedMathTest::TearDown();
    }

    virtual void RegisterFamilies() = 0;
    virtual void UnregisterFamilies() = 0;

    void ClearFaults()
    {
        for (ULONG entry : FamilyEntries) {
            HylAccelSetFault(Device, entry, ACCEL_STATUS_SUCCESS, 0);
        }
    }

    PVOID Open(LPCWSTR Name, ULONG Flags = 0)
    {
        PVOID algorithm = nullptr;
        EXPECT_EQ(PymOpenAlgorithmProvider(&algorithm, Name, Flags), STATUS_SUCCESS);
        if (algorithm != nullptr) {
            Algorithms.push_back(algorithm);
        }
        return algorithm;
    }

    PVOID Generate(PVOID Algorithm, ULONG Bits)
    {
        PVOID key = nullptr;
        EXPECT_EQ(PymGenerateKeyPair(Algorithm, &key, Bits, 0), STATUS_SUCCESS);
        EXPECT_EQ(PymFinalizeKeyPair(key, 0), STATUS_SUCCESS);
        Keys.push_back(key);
        return key;
    }

    // A key imported through the front, destroyed before those made earlier.
    PVOID Import(PVOID Algorithm, PCWSTR Type, Bytes Blob, NTSTATUS Expected = STATUS_SUCCESS)
    {
        PVOID key = nullptr;
        EXPECT_EQ(PymImportKeyPair(Algorithm, nullptr, Type, &key, Blob.data(), (ULONG)Blob.size(), 0), Expected);
        if (key != nullptr) {
            Keys.insert(Keys.begin(), key);
        }
        return key;
    }

    static Bytes Export(PVOID Key, PCWSTR Type)
    {
        ULONG size = 0;
        EXPECT_EQ(PymExportKey(Key, nullptr, Type, nullptr, 0, &size, 0), STATUS_SUCCESS);
        Bytes blob(size);
        EXPECT_EQ(PymExportKey(Key, nullptr, Type, blob.data(), size, &size, 0), STATUS_SUCCESS);
        return blob;
    }

    // A secret is kept exactly when the agreement succeeds.
    NTSTATUS Agree(PVOID Private, PVOID Public)
    {
        PVOID secret = nullptr;
        NTSTATUS status = PymSecretAgreement(Private, Public, &secret, 0);
        if (secret != nullptr) {
            Secrets.push_back(secret);
        }
        EXPECT_EQ(secret != nullptr, NT_SUCCESS(status));
        return status;
    }

    static Bytes DeriveSha256(PVOID Secret)
    {
        BCryptBuffer hash = {sizeof(BCRYPT_SHA256_ALGORITHM), KDF_HASH_ALGORITHM, (PVOID)BCRYPT_SHA256_ALGORITHM};
        BCryptBufferDesc list = {BCRYPTBUFFER_VERSION, 1, &hash};
        Bytes key(32);
        ULONG size = 0;
        EXPECT_EQ(PymDeriveKey(Secret, BCRYPT_KDF_HASH, &list, key.data(), 32, &size, 0), STATUS_SUCCESS);
        EXPECT_EQ(size, 32u);
        return key;
    }

    const ULONG WindowsVersion;
    const std::span<const ULONG> FamilyEntries;
    std::vector<PVOID> Algorithms, Keys, Secrets;
};
