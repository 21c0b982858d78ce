// The operation fronts over the simulated accelerator on Windows 10 with fail-over on: a test
// registers its families, and every object it makes through the fronts is released at its end,
// secrets first.
#pragma once

#include "accelmath.h"
#include "fronts.h"

#include <vector>

class FrontsTest : public AcceleratedMathTest {
protected:
    static constexpr ULONG EccEntries[] = {28, 31, 33, 36, 37};

    void SetUp() override
    {
        AcceleratedMathTest::SetUp();
        BCryptCloseAlgorithmProvider(PymSoftwareProviders.Rng, 0);
        PymSoftwareProviders.Rng = nullptr;
        ClearFaults();
        ExInitializeFastMutex(&PymSoftwareHandleMutex);
        ExInitializeFastMutex(&PymTwinMutex);
        PYM_PROV_CONFIG configuration = {TRUE, PYM_WINDOWS_10_VERSION_CODE};
        InitAlgorithmRegistry(&configuration);
        RegisterFamilies();
    }

    void TearDown() override
    {
        PymDriverConfig.SoftwareFailOver = TRUE;
        for (PVOID secret : Secrets) {
            EXPECT_EQ(PymDestroySecret(secret), STATUS_SUCCESS);
        }
        for (PVOID key : Keys) {
            EXPECT_EQ(PymDestroyKey(key), STATUS_SUCCESS);
        }
        for (PVOID algorithm : Algorithms) {
            EXPECT_EQ(PymCloseAlgorithmProvider(algorithm, 0), STATUS_SUCCESS);
        }
        ClearFaults();
        UnregisterFamilies();
        CloseSoftwareProviders();
        InitAlgorithmRegistry(nullptr);
        AcceleratedMathTest::TearDown();
    }

    virtual void RegisterFamilies() = 0;
    virtual void UnregisterFamilies() = 0;

    static void ClearFaults()
    {
        for (ULONG entry : EccEntries) {
            HylAccelSetFault(Device, entry, ACCEL_STATUS_SUCCESS, 0);
        }
    }

    PVOID Open(LPCWSTR Name)
    {
        PVOID algorithm = nullptr;
        EXPECT_EQ(PymOpenAlgorithmProvider(&algorithm, Name, 0), STATUS_SUCCESS);
        Algorithms.push_back(algorithm);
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

    std::vector<PVOID> Algorithms, Keys, Secrets;
};
