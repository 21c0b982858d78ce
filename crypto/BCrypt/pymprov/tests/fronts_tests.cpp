// Operation fronts over a test family whose "accelerator" side is a second CNG key, with the
// accelerator's instance list made by hand: which path ran, what each front answers.
#include "testfamily.h"

#include "tables.h"

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

BCRYPT_PKCS1_PADDING_INFO Pkcs1Sha256 = {BCRYPT_SHA256_ALGORITHM};

class Fronts : public TestFamilyFixture {};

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

// The entries after the version, in table order.
template <typename Table>
std::vector<PVOID> Entries(const Table& FunctionTable)
{
    const PVOID* first = (const PVOID*)((const UCHAR*)&FunctionTable + sizeof(PVOID));
    return std::vector<PVOID>(first, first + (sizeof(Table) - sizeof(PVOID)) / sizeof(PVOID));
}

TEST(FunctionTables, ListTheFrontsInInterfaceOrder)
{
    const std::vector<PVOID> head = {(PVOID)PymOpenAlgorithmProvider, (PVOID)PymGetProperty, (PVOID)PymSetProperty,
        (PVOID)PymCloseAlgorithmProvider};
    auto with = [&](std::vector<PVOID> Tail) {
        std::vector<PVOID> all = head;
        all.insert(all.end(), Tail.begin(), Tail.end());
        return all;
    };
    EXPECT_EQ(Entries(PymSignatureFunctionTable),
        with({(PVOID)PymGenerateKeyPair, (PVOID)PymFinalizeKeyPair, (PVOID)PymSignHash, (PVOID)PymVerifySignature,
            (PVOID)PymImportKeyPair, (PVOID)PymExportKey, (PVOID)PymDestroyKey}));
    EXPECT_EQ(Entries(PymAsymmetricEncryptionFunctionTable),
        with({(PVOID)PymGenerateKeyPair, (PVOID)PymFinalizeKeyPair, (PVOID)PymEncrypt, (PVOID)PymDecrypt,
            (PVOID)PymImportKeyPair, (PVOID)PymExportKey, (PVOID)PymDestroyKey, (PVOID)PymSignHash,
            (PVOID)PymVerifySignature}));
    EXPECT_EQ(Entries(PymSecretAgreementFunctionTable),
        with({(PVOID)PymSecretAgreement, (PVOID)PymDeriveKey, (PVOID)PymDestroySecret, (PVOID)PymGenerateKeyPair,
            (PVOID)PymFinalizeKeyPair, (PVOID)PymImportKeyPair, (PVOID)PymExportKey, (PVOID)PymDestroyKey}));
    for (BCRYPT_INTERFACE_VERSION version : {PymSignatureFunctionTable.Version,
             PymAsymmetricEncryptionFunctionTable.Version, PymSecretAgreementFunctionTable.Version}) {
        EXPECT_EQ(version.MajorVersion, 1);
        EXPECT_EQ(version.MinorVersion, 0);
    }
}

} // namespace
