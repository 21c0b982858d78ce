// The test family of the front and request tests, with the accelerator's instance list made
// by hand.
#pragma once

#include "testfamilyops.h"

#include <accellib.h>
#include <hyl/kernel.h>

#include <gtest/gtest.h>

inline ULONG64 ProviderBlocksInUse()
{
    HYL_POOL_TAG_USAGE usage = {};
    HylPoolQueryTag(PYM_POOL_TAG, &usage);
    return usage.BlocksInUse;
}

// Registers the test family for "RSA" and "ECDH_P256" with its accelerator usable; checks
// that every provider block is given back.
class TestFamilyFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        ExInitializeFastMutex(&PymSoftwareHandleMutex);
        ExInitializeFastMutex(&PymTwinMutex);
        PYM_PROV_CONFIG config = {TRUE, PYM_WINDOWS_10_VERSION_CODE};
        InitAlgorithmRegistry(&config);
        InitializeListHead(&AcceleratorLibrary.InstanceList);
        Answer = STATUS_SUCCESS;
        DestroyAnswer = STATUS_SUCCESS;
        Calls.clear();
        for (PCWSTR name : {BCRYPT_RSA_ALGORITHM, BCRYPT_ECDH_P256_ALGORITHM}) {
            ASSERT_TRUE(PymRegisterAlgorithm(name, TestFactory, &TestOps));
            ASSERT_EQ(BCryptOpenAlgorithmProvider(&HardwareAlgorithms[name], name, MS_PRIMITIVE_PROVIDER, 0),
                STATUS_SUCCESS);
        }
        // The software handles and the curve table the first open makes live as long as the driver.
        OpenSoftwareProvidersOnce();
        blocksBefore = ProviderBlocksInUse();
        SetAccelerator(Usable);
    }

    void TearDown() override
    {
        for (PVOID key : keys) {
            DestroyAnswer = STATUS_SUCCESS;
            EXPECT_EQ(PymDestroyKey(key), STATUS_SUCCESS);
        }
        for (PVOID algorithm : algorithms) {
            EXPECT_EQ(PymCloseAlgorithmProvider(algorithm, 0), STATUS_SUCCESS);
        }
        EXPECT_EQ(ProviderBlocksInUse(), blocksBefore);
        for (auto& [name, handle] : HardwareAlgorithms) {
            PymUnregisterAlgorithm((LPCWSTR)name.c_str());
            BCryptCloseAlgorithmProvider(handle, 0);
        }
        HardwareAlgorithms.clear();
        InitializeListHead(&AcceleratorLibrary.InstanceList);
    }

    // Usable: one live instance listed; absent: none; failing: listed, every slot fails.
    void SetAccelerator(AcceleratorState State, NTSTATUS Failure = STATUS_UNSUCCESSFUL)
    {
        InitializeListHead(&AcceleratorLibrary.InstanceList);
        RtlZeroMemory(&instance, sizeof(instance));
        instance.Magic = ACCEL_INSTANCE_MAGIC;
        if (State != Absent) {
            InsertHeadList(&AcceleratorLibrary.InstanceList, &instance.ListEntry);
        }
        Answer = State == Failing ? Failure : State == Informational ? InformationalAnswer : STATUS_SUCCESS;
    }

    PVOID Open(PCWSTR Name, ULONG Flags = 0)
    {
        PVOID algorithm = nullptr;
        EXPECT_EQ(PymOpenAlgorithmProvider(&algorithm, Name, Flags), STATUS_SUCCESS);
        algorithms.insert(algorithms.begin(), algorithm);
        return algorithm;
    }

    PVOID Keep(PVOID Key)
    {
        keys.push_back(Key);
        return Key;
    }

    PVOID GeneratedKey(PVOID Algorithm, ULONG Length)
    {
        PVOID key = nullptr;
        EXPECT_EQ(PymGenerateKeyPair(Algorithm, &key, Length, 0), STATUS_SUCCESS);
        EXPECT_EQ(PymFinalizeKeyPair(key, 0), STATUS_SUCCESS);
        return Keep(key);
    }

    // An RSA key imported while the accelerator works, so both sides hold it.
    PVOID ImportedRsaKey()
    {
        PVOID rsa = Open(BCRYPT_RSA_ALGORITHM);
        BCRYPT_KEY_HANDLE source;
        EXPECT_EQ(BCryptGenerateKeyPair(HardwareAlgorithms[BCRYPT_RSA_ALGORITHM], &source, 512, 0), STATUS_SUCCESS);
        EXPECT_EQ(BCryptFinalizeKeyPair(source, 0), STATUS_SUCCESS);
        UCHAR blob[1024];
        ULONG size = 0;
        EXPECT_EQ(BCryptExportKey(source, nullptr, BCRYPT_RSAFULLPRIVATE_BLOB, blob, sizeof(blob), &size, 0),
            STATUS_SUCCESS);
        BCryptDestroyKey(source);
        PVOID key = nullptr;
        EXPECT_EQ(PymImportKeyPair(rsa, nullptr, BCRYPT_RSAFULLPRIVATE_BLOB, &key, blob, size, 0), STATUS_SUCCESS);
        return Keep(key);
    }

    ACCEL_INSTANCE_RECORD instance;
    std::vector<PVOID> algorithms, keys;
    ULONG64 blocksBefore = 0;
};

