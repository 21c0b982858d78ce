// The operation fronts over the simulated accelerator with fail-over on and the driver's software
// set open, on the Windows version a test names: a test registers its families, their entries
// start and end each test without faults, and every object it makes through the fronts is
// released at its end, secrets first.
#pragma once

#include "accelmath.h"
#include "fronts.h"

#include <openssl/sha.h>

#include <functional>
#include <string>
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

// Each way the device fails to check what it is given: Entry answering -1, -2, -5 or -6 at every
// call, or a device that may not be used at all (suspended); Run under each with fail-over on
// and off, the device whole again and fail-over on after each.
inline void ForEachFailedCheck(ULONG Device, ULONG Entry, const std::function<void(BOOLEAN FailOver)>& Run)
{
    static constexpr ACCEL_STATUS Unusable = ACCEL_STATUS_SUCCESS;
    for (ACCEL_STATUS failure :
        {ACCEL_STATUS_FAIL, ACCEL_STATUS_RETRY, ACCEL_STATUS_TIMEOUT, ACCEL_STATUS_FATAL, Unusable}) {
        for (BOOLEAN failOver : {TRUE, FALSE}) {
            SCOPED_TRACE(
                failure == Unusable ? std::string("device unusable") : "entry answers " + std::to_string(failure));
            SCOPED_TRACE(failOver ? "fail-over on" : "fail-over off");
            if (failure == Unusable) {
                ASSERT_EQ(HylAccelSuspendDevice(Device), STATUS_SUCCESS);
            } else {
                ASSERT_EQ(HylAccelSetFault(Device, Entry, failure, HYL_ACCEL_ALWAYS), STATUS_SUCCESS);
            }
            PymDriverConfig.SoftwareFailOver = failOver;
            Run(failOver);
            PymDriverConfig.SoftwareFailOver = TRUE;
            if (failure == Unusable) {
                ASSERT_EQ(HylAccelRestartDevice(Device), STATUS_SUCCESS);
                HylPnpWaitIdle();
            } else {
                ASSERT_EQ(HylAccelSetFault(Device, Entry, ACCEL_STATUS_SUCCESS, 0), STATUS_SUCCESS);
            }
        }
    }
}

// Under each failed check of the private blob's point by Entry: the blob whose point is not d·G
// is refused with fail-over on and off, the key's own blob taken (by the twin) exactly when
// fail-over is on; Use gets each key taken and owns it.
inline void ExpectOnlyCheckedKeysTaken(ULONG Device, ULONG Entry, PVOID Algorithm, const Bytes& Mixed, const Bytes& Own,
    const std::function<void(PVOID Key)>& Use)
{
    ForEachFailedCheck(Device, Entry, [&](BOOLEAN FailOver) {
        PVOID key = nullptr;
        NTSTATUS status = PymImportKeyPair(Algorithm, nullptr, BCRYPT_ECCPRIVATE_BLOB, &key, (PUCHAR)Mixed.data(),
            (ULONG)Mixed.size(), 0);
        EXPECT_FALSE(NT_SUCCESS(status));
        EXPECT_EQ(key, nullptr);
        if (FailOver) {
            EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
        }
        status = PymImportKeyPair(Algorithm, nullptr, BCRYPT_ECCPRIVATE_BLOB, &key, (PUCHAR)Own.data(),
            (ULONG)Own.size(), 0);
        EXPECT_EQ(NT_SUCCESS(status), FailOver);
        EXPECT_EQ(key != nullptr, FailOver);
        if (key != nullptr) {
            Use(key);
        }
    });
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

    // The two keys agree Raw, read through SHA-256, on the accelerator and, with Entry failing
    // once, on their twins.
    void ExpectAgreedOnBothRoutes(PVOID Private, PVOID Public, ULONG Entry, const Bytes& Raw)
    {
        Bytes expected(SHA256_DIGEST_LENGTH);
        SHA256(Raw.data(), Raw.size(), expected.data());
        for (bool failing : {false, true}) {
            SCOPED_TRACE(failing ? "the entry failing" : "on the accelerator");
            ASSERT_EQ(HylAccelSetFault(Device, Entry, ACCEL_STATUS_FAIL, failing ? 1 : 0), STATUS_SUCCESS);
            ASSERT_EQ(Agree(Private, Public), STATUS_SUCCESS);
            EXPECT_EQ(((PPYM_OBJECT_HEADER)Secrets.back())->SoftwareOnly, failing ? 1u : 0u);
            EXPECT_EQ(DeriveSha256(Secrets.back()), expected);
        }
    }

    const ULONG WindowsVersion;
    const std::span<const ULONG> FamilyEntries;
    std::vector<PVOID> Algorithms, Keys, Secrets;
};
