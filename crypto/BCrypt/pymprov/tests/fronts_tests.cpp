// Operation fronts over a test family whose "accelerator" side is a second CNG key, with the
// accelerator's instance list made by hand: which path ran, what each front answers.
#include "fronts.h"

#include <accellib.h>
#include <hyl/kernel.h>
#include <ntstatus.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

#define TEST_ALG_MAGIC 'GLAT'
#define TEST_KEY_MAGIC 'YEKT'
#define TEST_SECRET_MAGIC 'CEST'

struct TEST_KEY {
    PYM_KEY_OBJECT Key;
    BCRYPT_KEY_HANDLE Hardware; // stands for the key on the accelerator
};

struct TEST_SECRET {
    PYM_SECRET_OBJECT Secret;
    BCRYPT_SECRET_HANDLE Hardware;
};

// What the test family's accelerator answers, and which of its slots ran.
NTSTATUS Answer;
NTSTATUS DestroyAnswer;
std::map<std::string, int> Calls;
std::map<std::u16string, BCRYPT_ALG_HANDLE> HardwareAlgorithms;

BOOLEAN HasMagic(PVOID Object, ULONG Magic)
{
    return Object != nullptr && ((PPYM_OBJECT_HEADER)Object)->Magic == Magic;
}

BCRYPT_ALG_HANDLE HardwareAlgorithm(PVOID Object)
{
    return HardwareAlgorithms[std::u16string(((PPYM_OBJECT_HEADER)Object)->AlgorithmName)];
}

BCRYPT_KEY_HANDLE* HardwareKey(PVOID Key)
{
    return &((TEST_KEY*)Key)->Hardware;
}

// Every accelerator slot counts its call and answers Answer when that is a failure.
#define ACCELERATOR_SLOT(name)          \
    Calls[name]++;                      \
    if (Answer != STATUS_SUCCESS) {     \
        return Answer;                  \
    }

BOOLEAN ValidateAlgorithm(PVOID Object) { return HasMagic(Object, TEST_ALG_MAGIC); }
BOOLEAN ValidateKey(PVOID Object) { return HasMagic(Object, TEST_KEY_MAGIC); }
BOOLEAN ValidateSecret(PVOID Object) { return HasMagic(Object, TEST_SECRET_MAGIC); }

NTSTATUS GetKeyBlobType(PVOID Key, ULONG Selector, PWSTR Buffer, ULONG BufferBytes, PULONG ResultLength)
{
    Calls["GetKeyBlobType"]++;
    bool rsa = std::u16string(((PPYM_OBJECT_HEADER)Key)->AlgorithmName) == BCRYPT_RSA_ALGORITHM;
    std::u16string type = Selector == PYM_PRIVATE_BLOB_SELECTOR ? (rsa ? BCRYPT_RSAFULLPRIVATE_BLOB : BCRYPT_ECCPRIVATE_BLOB)
                                                                 : (rsa ? BCRYPT_RSAPUBLIC_BLOB : BCRYPT_ECCPUBLIC_BLOB);
    *ResultLength = (ULONG)((type.size() + 1) * sizeof(WCHAR));
    EXPECT_LE(*ResultLength, BufferBytes);
    std::copy(type.begin(), type.end(), Buffer);
    return STATUS_SUCCESS;
}

NTSTATUS OpenAlgorithm(PPYM_ALG_OBJECT, LPCWSTR, ULONG) { return STATUS_SUCCESS; }
NTSTATUS CloseAlgorithm(PPYM_ALG_OBJECT, ULONG) { return STATUS_SUCCESS; }

PPYM_KEY_OBJECT CreateKeyObject(PPYM_ALG_OBJECT, ULONG)
{
    TEST_KEY* key = (TEST_KEY*)PoolAllocateZeroed(sizeof(TEST_KEY), NonPagedPoolNx);
    key->Key.Header.Magic = TEST_KEY_MAGIC;
    return &key->Key;
}

NTSTATUS DestroyKey(PPYM_KEY_OBJECT Key)
{
    Calls["DestroyKey"]++;
    if (*HardwareKey(Key) != nullptr) {
        BCryptDestroyKey(*HardwareKey(Key));
    }
    return DestroyAnswer;
}

NTSTATUS ImportKeyPair(PPYM_ALG_OBJECT Algorithm, LPCWSTR BlobType, PPYM_KEY_OBJECT Key, PUCHAR Blob, ULONG Length,
    ULONG Flags)
{
    ACCELERATOR_SLOT("ImportKeyPair");
    return BCryptImportKeyPair(HardwareAlgorithm(Algorithm), nullptr, BlobType, HardwareKey(Key), Blob, Length, Flags);
}

NTSTATUS ExportKey(PPYM_KEY_OBJECT Key, PPYM_KEY_OBJECT, LPCWSTR BlobType, PUCHAR Output, ULONG Length,
    PULONG Result, ULONG Flags)
{
    ACCELERATOR_SLOT("ExportKey");
    return BCryptExportKey(*HardwareKey(Key), nullptr, BlobType, Output, Length, Result, Flags);
}

NTSTATUS SignHash(PPYM_KEY_OBJECT Key, PVOID Padding, PUCHAR Hash, ULONG HashLength, PUCHAR Output, ULONG Length,
    PULONG Result, ULONG Flags)
{
    ACCELERATOR_SLOT("SignHash");
    return BCryptSignHash(*HardwareKey(Key), Padding, Hash, HashLength, Output, Length, Result, Flags);
}

NTSTATUS VerifySignature(PPYM_KEY_OBJECT Key, PVOID Padding, PUCHAR Hash, ULONG HashLength, PUCHAR Signature,
    ULONG SignatureLength, ULONG Flags)
{
    ACCELERATOR_SLOT("VerifySignature");
    return BCryptVerifySignature(*HardwareKey(Key), Padding, Hash, HashLength, Signature, SignatureLength, Flags);
}

NTSTATUS GenerateKeyPair(PPYM_ALG_OBJECT Algorithm, PPYM_KEY_OBJECT Key, ULONG Length, ULONG Flags)
{
    ACCELERATOR_SLOT("GenerateKeyPair");
    return BCryptGenerateKeyPair(HardwareAlgorithm(Algorithm), HardwareKey(Key), Length, Flags);
}

NTSTATUS FinalizeKeyPair(PPYM_KEY_OBJECT Key, ULONG Flags)
{
    ACCELERATOR_SLOT("FinalizeKeyPair");
    return BCryptFinalizeKeyPair(*HardwareKey(Key), Flags);
}

NTSTATUS GetProperty(PVOID Object, LPCWSTR Property, PUCHAR Output, ULONG Length, PULONG Result, ULONG Flags)
{
    ACCELERATOR_SLOT("GetProperty");
    BCRYPT_HANDLE handle = ValidateKey(Object) ? *HardwareKey(Object) : HardwareAlgorithm(Object);
    return BCryptGetProperty(handle, Property, Output, Length, Result, Flags);
}

NTSTATUS SetProperty(PVOID, LPCWSTR, PUCHAR, ULONG, ULONG)
{
    ACCELERATOR_SLOT("SetProperty");
    return STATUS_NOT_SUPPORTED;
}

NTSTATUS Encrypt(PPYM_KEY_OBJECT Key, PUCHAR Input, ULONG InputLength, PVOID Padding, PUCHAR Iv, ULONG IvLength,
    PUCHAR Output, ULONG Length, PULONG Result, ULONG Flags)
{
    ACCELERATOR_SLOT("Encrypt");
    return BCryptEncrypt(*HardwareKey(Key), Input, InputLength, Padding, Iv, IvLength, Output, Length, Result, Flags);
}

NTSTATUS Decrypt(PPYM_KEY_OBJECT Key, PUCHAR Input, ULONG InputLength, PVOID Padding, PUCHAR Iv, ULONG IvLength,
    PUCHAR Output, ULONG Length, PULONG Result, ULONG Flags)
{
    ACCELERATOR_SLOT("Decrypt");
    return BCryptDecrypt(*HardwareKey(Key), Input, InputLength, Padding, Iv, IvLength, Output, Length, Result, Flags);
}

NTSTATUS SecretAgreement(PPYM_KEY_OBJECT Private, PPYM_KEY_OBJECT Public, PPYM_SECRET_OBJECT Secret, ULONG Flags)
{
    ACCELERATOR_SLOT("SecretAgreement");
    return BCryptSecretAgreement(*HardwareKey(Private), *HardwareKey(Public), &((TEST_SECRET*)Secret)->Hardware, Flags);
}

NTSTATUS DeriveKey(PPYM_SECRET_OBJECT Secret, LPCWSTR Kdf, BCryptBufferDesc* Parameters, PUCHAR Output, ULONG Length,
    PULONG Result, ULONG Flags)
{
    ACCELERATOR_SLOT("DeriveKey");
    return BCryptDeriveKey(((TEST_SECRET*)Secret)->Hardware, Kdf, Parameters, Output, Length, Result, Flags);
}

NTSTATUS DestroySecret(PPYM_SECRET_OBJECT Secret)
{
    Calls["DestroySecret"]++;
    if (((TEST_SECRET*)Secret)->Hardware != nullptr) {
        BCryptDestroySecret(((TEST_SECRET*)Secret)->Hardware);
    }
    return DestroyAnswer;
}

PPYM_SECRET_OBJECT CreateSecretObject(PPYM_KEY_OBJECT Private)
{
    TEST_SECRET* secret = (TEST_SECRET*)PoolAllocateZeroed(sizeof(TEST_SECRET), NonPagedPoolNx);
    secret->Secret.Header.Magic = TEST_SECRET_MAGIC;
    secret->Secret.Header.SoftwareOnly = Private->Header.SoftwareOnly;
    secret->Secret.Header.NoAccelerator = Private->Header.NoAccelerator;
    return &secret->Secret;
}

PPYM_ALG_OBJECT Factory(ULONG)
{
    PPYM_ALG_OBJECT object = (PPYM_ALG_OBJECT)PoolAllocateZeroed(sizeof(PYM_ALG_OBJECT), NonPagedPoolNx);
    object->Header.Magic = TEST_ALG_MAGIC;
    return object;
}

const PYM_ALG_OPS TestOps = {ValidateAlgorithm, ValidateKey, GetKeyBlobType, OpenAlgorithm, CloseAlgorithm,
    CreateKeyObject, DestroyKey, ImportKeyPair, ExportKey, SignHash, VerifySignature, GenerateKeyPair, FinalizeKeyPair,
    GetProperty, SetProperty, Encrypt, Decrypt, SecretAgreement, DeriveKey, DestroySecret, ValidateSecret,
    CreateSecretObject};

ULONG64 ProviderBlocksInUse()
{
    HYL_POOL_TAG_USAGE usage = {};
    HylPoolQueryTag(PYM_POOL_TAG, &usage);
    return usage.BlocksInUse;
}

enum AcceleratorState { Usable, Absent, Failing };
const char* const StateNames[] = {"usable", "absent", "failing"};

BCRYPT_PKCS1_PADDING_INFO Pkcs1Sha256 = {BCRYPT_SHA256_ALGORITHM};

class Fronts : public ::testing::Test {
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
            ASSERT_TRUE(PymRegisterAlgorithm(name, Factory, &TestOps));
            ASSERT_EQ(BCryptOpenAlgorithmProvider(&HardwareAlgorithms[name], name, MS_PRIMITIVE_PROVIDER, 0),
                STATUS_SUCCESS);
        }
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
        Answer = State == Failing ? Failure : STATUS_SUCCESS;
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

// One operation on a ready key: its accelerator slot, its status.
struct KeyOperation {
    const char* Slot;
    std::function<NTSTATUS(PVOID Key)> Run;
};

TEST_F(Fronts, KeyOperationsFollowTheAcceleratorAndFailOver)
{
    static UCHAR hash[32] = {1, 2, 3};
    static UCHAR output[512];
    static UCHAR signature[64];
    static UCHAR cipher[64];
    const KeyOperation operations[] = {
        {"SignHash",
            [](PVOID Key) {
                ULONG size;
                return PymSignHash(Key, &Pkcs1Sha256, hash, 32, output, sizeof(output), &size, BCRYPT_PAD_PKCS1);
            }},
        {"VerifySignature",
            [](PVOID Key) {
                return PymVerifySignature(Key, &Pkcs1Sha256, hash, 32, signature, 64, BCRYPT_PAD_PKCS1);
            }},
        {"Encrypt",
            [](PVOID Key) {
                ULONG size;
                return PymEncrypt(Key, hash, 32, nullptr, nullptr, 0, output, sizeof(output), &size, BCRYPT_PAD_PKCS1);
            }},
        {"Decrypt",
            [](PVOID Key) {
                ULONG size;
                return PymDecrypt(Key, cipher, 64, nullptr, nullptr, 0, output, sizeof(output), &size, BCRYPT_PAD_PKCS1);
            }},
        {"ExportKey",
            [](PVOID Key) {
                ULONG size;
                return PymExportKey(Key, nullptr, BCRYPT_RSAPUBLIC_BLOB, output, sizeof(output), &size, 0);
            }},
        {"GetProperty",
            [](PVOID Key) {
                ULONG value, size;
                return PymGetProperty(Key, BCRYPT_KEY_LENGTH, (PUCHAR)&value, sizeof(value), &size, 0);
            }},
    };
    PVOID key = ImportedRsaKey();
    ULONG size;
    ASSERT_EQ(BCryptSignHash(*HardwareKey(key), &Pkcs1Sha256, hash, 32, signature, 64, &size, BCRYPT_PAD_PKCS1),
        STATUS_SUCCESS);
    ASSERT_EQ(BCryptEncrypt(*HardwareKey(key), hash, 32, nullptr, nullptr, 0, cipher, 64, &size, BCRYPT_PAD_PKCS1),
        STATUS_SUCCESS);
    for (const KeyOperation& operation : operations) {
        for (AcceleratorState state : {Usable, Absent, Failing}) {
            for (BOOLEAN failOver : {TRUE, FALSE}) {
                SetAccelerator(state, STATUS_IO_TIMEOUT);
                PymDriverConfig.SoftwareFailOver = failOver;
                Calls.clear();
                NTSTATUS expected = STATUS_SUCCESS;
                if (!failOver && state == Absent) {
                    expected = STATUS_NOT_SUPPORTED;
                } else if (!failOver && state == Failing) {
                    expected = STATUS_IO_TIMEOUT;
                }
                EXPECT_EQ(operation.Run(key), expected)
                    << operation.Slot << ", " << StateNames[state] << ", fail-over " << (int)failOver;
                EXPECT_EQ(Calls[operation.Slot], state == Absent ? 0 : 1)
                    << operation.Slot << ", " << StateNames[state] << ", fail-over " << (int)failOver;
            }
        }
    }
    PymDriverConfig.SoftwareFailOver = TRUE;
}

TEST_F(Fronts, AcceleratorKeyGetsItsTwinOnceWhenTheAcceleratorGoes)
{
    PVOID key = GeneratedKey(Open(BCRYPT_RSA_ALGORITHM), 512);
    PPYM_KEY_OBJECT object = (PPYM_KEY_OBJECT)key;
    EXPECT_TRUE(object->AcceleratorKeyCreated && object->AcceleratorKeyMaterialPresent && object->Ready);
    EXPECT_FALSE(object->SoftwareTwinExists);
    // Finalized on the accelerator: no second finalize.
    EXPECT_EQ(PymFinalizeKeyPair(key, 0), STATUS_INVALID_HANDLE);

    SetAccelerator(Absent);
    UCHAR hash[32] = {9};
    UCHAR signature[64];
    ULONG size = 0;
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(PymSignHash(key, &Pkcs1Sha256, hash, 32, signature, sizeof(signature), &size, BCRYPT_PAD_PKCS1),
            STATUS_SUCCESS);
        EXPECT_EQ(Calls["ExportKey"], 2); // size, then blob; once
        EXPECT_TRUE(object->SoftwareTwinExists);
    }
    // The twin holds the accelerator's key: the accelerator's copy verifies its signature.
    EXPECT_EQ(BCryptVerifySignature(*HardwareKey(key), &Pkcs1Sha256, hash, 32, signature, size, BCRYPT_PAD_PKCS1),
        STATUS_SUCCESS);
}

TEST_F(Fronts, GenerationAndFinalizationPaths)
{
    PVOID rsa = Open(BCRYPT_RSA_ALGORITHM);
    const struct {
        AcceleratorState State;
        BOOLEAN FailOver;
        NTSTATUS Generate;
        NTSTATUS Finalize;
        BOOLEAN Created, Material, Twin;
    } cases[] = {
        {Usable, TRUE, STATUS_SUCCESS, STATUS_SUCCESS, TRUE, TRUE, FALSE},
        {Usable, FALSE, STATUS_SUCCESS, STATUS_SUCCESS, TRUE, TRUE, FALSE},
        {Absent, TRUE, STATUS_SUCCESS, STATUS_SUCCESS, FALSE, FALSE, TRUE},
        {Absent, FALSE, STATUS_NOT_SUPPORTED, 0, FALSE, FALSE, FALSE},
        {Failing, TRUE, STATUS_SUCCESS, STATUS_SUCCESS, FALSE, FALSE, TRUE},
        {Failing, FALSE, STATUS_UNSUCCESSFUL, 0, FALSE, FALSE, FALSE},
    };
    for (const auto& c : cases) {
        SetAccelerator(c.State);
        PymDriverConfig.SoftwareFailOver = c.FailOver;
        PVOID key = nullptr;
        ASSERT_EQ(PymGenerateKeyPair(rsa, &key, 512, 0), c.Generate) << (&c - cases);
        if (!NT_SUCCESS(c.Generate)) {
            EXPECT_EQ(key, nullptr);
            continue;
        }
        Keep(key);
        // Not finalized yet: nothing to export.
        ULONG size;
        EXPECT_EQ(PymExportKey(key, nullptr, BCRYPT_RSAPUBLIC_BLOB, nullptr, 0, &size, 0), STATUS_INVALID_HANDLE);
        EXPECT_EQ(PymFinalizeKeyPair(key, 0), c.Finalize) << (&c - cases);
        PPYM_KEY_OBJECT object = (PPYM_KEY_OBJECT)key;
        EXPECT_EQ(object->AcceleratorKeyCreated, c.Created) << (&c - cases);
        EXPECT_EQ(object->AcceleratorKeyMaterialPresent, c.Material) << (&c - cases);
        EXPECT_EQ(object->SoftwareTwinExists, c.Twin) << (&c - cases);
        EXPECT_EQ(PymExportKey(key, nullptr, BCRYPT_RSAPUBLIC_BLOB, nullptr, 0, &size, 0), STATUS_SUCCESS);
        EXPECT_EQ(size, 24u + 3 + 64);
    }
    PymDriverConfig.SoftwareFailOver = TRUE;
}

TEST_F(Fronts, ImportPaths)
{
    PymDriverConfig.SoftwareFailOver = FALSE;
    SetAccelerator(Absent);
    PVOID rsa = Open(BCRYPT_RSA_ALGORITHM);
    UCHAR blob[] = {1, 2, 3};
    PVOID key = (PVOID)1;
    EXPECT_EQ(PymImportKeyPair(rsa, nullptr, BCRYPT_RSAPUBLIC_BLOB, &key, blob, sizeof(blob), 0), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(key, nullptr);
    EXPECT_EQ(PymImportKeyPair(rsa, nullptr, BCRYPT_RSAPUBLIC_BLOB, &key, blob, 0, 0), STATUS_INVALID_PARAMETER);
    PymDriverConfig.SoftwareFailOver = TRUE;
    // Fail-over on: the software import decides, and a bad blob fails with its status.
    EXPECT_EQ(PymImportKeyPair(rsa, nullptr, BCRYPT_RSAPUBLIC_BLOB, &key, blob, sizeof(blob), 0),
        STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Calls["DestroyKey"], 2);
}

TEST_F(Fronts, OpenAndIrqlRules)
{
    PVOID algorithm = nullptr;
    EXPECT_EQ(PymOpenAlgorithmProvider(&algorithm, BCRYPT_RSA_ALGORITHM, 2), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PymOpenAlgorithmProvider(&algorithm, BCRYPT_MD5_ALGORITHM, 0), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(PymOpenAlgorithmProvider(nullptr, BCRYPT_RSA_ALGORITHM, 0), STATUS_INVALID_PARAMETER);

    PVOID rsa = Open(BCRYPT_RSA_ALGORITHM);
    EXPECT_TRUE(IsHardwareUsable(rsa));
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_FALSE(IsHardwareUsable(rsa));
    KeLowerIrql(old);
    SetAccelerator(Absent);
    EXPECT_FALSE(IsHardwareUsable(rsa));
    SetAccelerator(Usable);

    // A dispatch-level open is software-only: its keys never reach the accelerator.
    PVOID dispatch = Open(BCRYPT_RSA_ALGORITHM, BCRYPT_PROV_DISPATCH);
    EXPECT_TRUE(((PPYM_OBJECT_HEADER)dispatch)->SoftwareOnly);
    EXPECT_FALSE(IsHardwareUsable(dispatch));
    GeneratedKey(dispatch, 512);
    EXPECT_EQ(Calls["GenerateKeyPair"], 0);
    EXPECT_EQ(Calls["FinalizeKeyPair"], 0);
}

TEST_F(Fronts, Properties)
{
    PVOID rsa = Open(BCRYPT_RSA_ALGORITHM);
    PVOID key = GeneratedKey(rsa, 512);
    ULONG value = 0;
    EXPECT_EQ(PymSetProperty(key, BCRYPT_KEY_LENGTH, (PUCHAR)&value, 4, 0), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(PymSetProperty(rsa, BCRYPT_KEY_LENGTH, nullptr, 4, 0), STATUS_INVALID_PARAMETER);
    // Neither side takes it: the accelerator's answer stands and nothing turns software-only.
    EXPECT_EQ(PymSetProperty(rsa, BCRYPT_KEY_LENGTH, (PUCHAR)&value, 4, 0), STATUS_NOT_SUPPORTED);
    EXPECT_FALSE(((PPYM_OBJECT_HEADER)rsa)->SoftwareOnly);
    SetAccelerator(Failing);
    ULONG size;
    EXPECT_EQ(PymGetProperty(rsa, BCRYPT_PADDING_SCHEMES, (PUCHAR)&value, 4, &size, 0), STATUS_SUCCESS);
    EXPECT_EQ(value, 0x1Eu);
    UCHAR notAnObject[sizeof(PYM_KEY_OBJECT)] = {};
    ((PPYM_OBJECT_HEADER)notAnObject)->Ops = TestOps;
    EXPECT_EQ(PymGetProperty(notAnObject, BCRYPT_KEY_LENGTH, (PUCHAR)&value, 4, &size, 0), STATUS_INVALID_HANDLE);
}

TEST_F(Fronts, AgreementDerivationAndSecretDestruction)
{
    PVOID ecdh = Open(BCRYPT_ECDH_P256_ALGORITHM);
    PVOID mine = GeneratedKey(ecdh, 256);
    PVOID theirs = GeneratedKey(ecdh, 256);
    PVOID secret = nullptr;
    EXPECT_EQ(PymSecretAgreement(mine, theirs, &secret, 1), STATUS_INVALID_PARAMETER);

    // On the accelerator: the secret is not software-only.
    ASSERT_EQ(PymSecretAgreement(mine, theirs, &secret, 0), STATUS_SUCCESS);
    EXPECT_FALSE(((PPYM_OBJECT_HEADER)secret)->SoftwareOnly);
    UCHAR derived[32], again[32];
    ULONG size = 0;
    EXPECT_EQ(PymDeriveKey(secret, BCRYPT_KDF_HASH, nullptr, derived, sizeof(derived), &size, 0), STATUS_SUCCESS);
    EXPECT_EQ(size, 20u);
    // No software secret: an unusable accelerator cannot derive.
    SetAccelerator(Absent);
    EXPECT_EQ(PymDeriveKey(secret, BCRYPT_KDF_HASH, nullptr, again, sizeof(again), &size, 0), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(PymDestroySecret(secret), STATUS_SUCCESS);

    // With no accelerator the secret is agreed in software, from the keys' twins.
    ASSERT_EQ(PymSecretAgreement(mine, theirs, &secret, 0), STATUS_SUCCESS);
    EXPECT_TRUE(((PPYM_OBJECT_HEADER)secret)->SoftwareOnly);
    EXPECT_EQ(PymDeriveKey(secret, BCRYPT_KDF_HASH, nullptr, again, sizeof(again), &size, 0), STATUS_SUCCESS);
    EXPECT_EQ(std::vector<UCHAR>(derived, derived + 20), std::vector<UCHAR>(again, again + 20));
    // A software-only secret reports the software destroy, whatever the slot says.
    DestroyAnswer = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(PymDestroySecret(secret), STATUS_SUCCESS);

    // Accelerator usable but the public key lives only in software: no software attempt.
    SetAccelerator(Usable);
    UCHAR blob[128];
    ASSERT_EQ(PymExportKey(theirs, nullptr, BCRYPT_ECCPUBLIC_BLOB, blob, sizeof(blob), &size, 0), STATUS_SUCCESS);
    SetAccelerator(Failing);
    PVOID softwarePublic = nullptr;
    ASSERT_EQ(PymImportKeyPair(ecdh, nullptr, BCRYPT_ECCPUBLIC_BLOB, &softwarePublic, blob, size, 0), STATUS_SUCCESS);
    Keep(softwarePublic);
    SetAccelerator(Usable);
    Calls.clear();
    EXPECT_EQ(PymSecretAgreement(mine, softwarePublic, &secret, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(secret, nullptr);
    EXPECT_EQ(Calls["SecretAgreement"], 0);
    EXPECT_EQ(Calls["DestroySecret"], 1);

    // An accelerator failure with fail-over on makes the private key software-only.
    SetAccelerator(Failing);
    ASSERT_EQ(PymSecretAgreement(mine, theirs, &secret, 0), STATUS_SUCCESS);
    EXPECT_TRUE(((PPYM_OBJECT_HEADER)mine)->SoftwareOnly);
    EXPECT_EQ(PymDestroySecret(secret), STATUS_SUCCESS);
}

TEST_F(Fronts, FailedDestroyStillWipesAndFrees)
{
    PVOID rsa = Open(BCRYPT_RSA_ALGORITHM);
    PVOID key = nullptr;
    ASSERT_EQ(PymGenerateKeyPair(rsa, &key, 512, 0), STATUS_SUCCESS);
    ASSERT_EQ(PymFinalizeKeyPair(key, 0), STATUS_SUCCESS);
    DestroyAnswer = STATUS_UNSUCCESSFUL;
    EXPECT_EQ(PymDestroyKey(key), STATUS_UNSUCCESSFUL);
    // TearDown finds every provider block given back.
}

} // namespace
