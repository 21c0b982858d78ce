// The test family of the front and request tests: an algorithm family whose accelerator side
// is a second CNG object, with the accelerator's instance list made by hand.
#pragma once

#include "fronts.h"
#include "pymprov.h"
#include "swprov.h"

#include <accellib.h>
#include <hyl/kernel.h>
#include <ntstatus.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#define TEST_ALG_MAGIC 'GLAT'
#define TEST_KEY_MAGIC 'YEKT'
#define TEST_SECRET_MAGIC 'CEST'
#define TEST_ACCELERATOR_SETTING u"AcceleratorSetting"

struct TEST_KEY {
    PYM_KEY_OBJECT Key;
    BCRYPT_KEY_HANDLE Hardware; // stands for the key on the accelerator
};

struct TEST_SECRET {
    PYM_SECRET_OBJECT Secret;
    BCRYPT_SECRET_HANDLE Hardware;
};

// What the test family's accelerator answers, and which of its slots ran.
extern NTSTATUS Answer;
extern NTSTATUS DestroyAnswer;
extern std::map<std::string, int> Calls;
extern std::map<std::u16string, BCRYPT_ALG_HANDLE> HardwareAlgorithms;
extern const PYM_ALG_OPS TestOps;

BCRYPT_KEY_HANDLE* HardwareKey(PVOID Key);
PPYM_ALG_OBJECT TestFactory(ULONG OpenFlags);
ULONG64 ProviderBlocksInUse();

// Informational: listed, every slot answers an informational status and makes nothing.
enum AcceleratorState { Usable, Absent, Failing, Informational };
const NTSTATUS InformationalAnswer = (NTSTATUS)0x40000015L;
extern const char* const StateNames[];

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

