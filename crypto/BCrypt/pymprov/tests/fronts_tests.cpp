// Operation fronts over a test family whose "accelerator" side is a second CNG key, with the
// accelerator's instance list made by hand: which path ran, what each front answers.
#include "testfamily.h"

#include "tables.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

BCRYPT_PKCS1_PADDING_INFO Pkcs1Sha256 = {BCRYPT_SHA256_ALGORITHM};

class Fronts : public TestFamilyFixture {};

// Which side made a front's result: the accelerator's slot, the software twin, both (a key
// made on each side), or neither.
enum Path { Accelerator, Software, Both, Neither };
const char* const PathNames[] = {"accelerator", "software", "both", "neither"};

struct Outcome {
    NTSTATUS Status;
    int SlotCalls;
    Path Taken;
};

bool operator==(const Outcome& A, const Outcome& B)
{
    return A.Status == B.Status && A.SlotCalls == B.SlotCalls && A.Taken == B.Taken;
}

std::ostream& operator<<(std::ostream& Stream, const Outcome& O)
{
    return Stream << "status 0x" << std::hex << (ULONG)O.Status << std::dec << ", " << O.SlotCalls << " slot calls, "
                  << PathNames[O.Taken];
}

// What a front gives in each state of the accelerator, fail-over on, then off.
struct Rows {
    Outcome Cells[4][2];
};

struct FrontRows {
    const char* Front;
    const char* Slot;
    std::function<Outcome()> Run; // with the state and fail-over set; counts nothing itself
    Rows Expected;
};

Path PathOf(bool Accelerated, bool Software)
{
    if (Accelerated) {
        return Software ? Both : Accelerator;
    }
    return Software ? Path::Software : Neither;
}

// The ready key's twin is a key of another size, so the answer itself shows which side gave it.
const ULONG HardwareBits = 512;
const ULONG TwinBits = 1024;

TEST_F(Fronts, EveryFrontFollowsTheAcceleratorAndFailsOver)
{
    static UCHAR hash[32] = {1, 2, 3};
    static UCHAR signature[HardwareBits / 8];
    static UCHAR cipher[HardwareBits / 8];
    static UCHAR output[1024];
    PVOID rsa = Open(BCRYPT_RSA_ALGORITHM);
    PVOID ecdh = Open(BCRYPT_ECDH_P256_ALGORITHM);
    PVOID ready = ImportedRsaKey();
    ULONG size;
    ASSERT_EQ(BCryptSignHash(*HardwareKey(ready), &Pkcs1Sha256, hash, 32, signature, sizeof(signature), &size,
                  BCRYPT_PAD_PKCS1),
        STATUS_SUCCESS);
    ASSERT_EQ(BCryptEncrypt(*HardwareKey(ready), hash, 32, nullptr, nullptr, 0, cipher, sizeof(cipher), &size,
                  BCRYPT_PAD_PKCS1),
        STATUS_SUCCESS);
    PPYM_KEY_OBJECT readyKey = (PPYM_KEY_OBJECT)ready;
    ASSERT_EQ(BCryptDestroyKey(readyKey->Header.SoftwareHandle), STATUS_SUCCESS);
    ASSERT_EQ(BCryptGenerateKeyPair(HardwareAlgorithms[BCRYPT_RSA_ALGORITHM],
                  (BCRYPT_KEY_HANDLE*)&readyKey->Header.SoftwareHandle, TwinBits, 0),
        STATUS_SUCCESS);
    ASSERT_EQ(BCryptFinalizeKeyPair(readyKey->Header.SoftwareHandle, 0), STATUS_SUCCESS);
    UCHAR blob[1024];
    ASSERT_EQ(BCryptExportKey(*HardwareKey(ready), nullptr, BCRYPT_RSAFULLPRIVATE_BLOB, blob, sizeof(blob), &size, 0),
        STATUS_SUCCESS);
    const ULONG blobSize = size;

    // Only the answerer of a key operation is told by its result: a hardware-sized result is the
    // accelerator's, a twin-sized one the software's.
    auto bySize = [](NTSTATUS Status, ULONG Length, ULONG Hardware, ULONG Twin) {
        return Outcome{Status, 0, !NT_SUCCESS(Status) ? Neither : Length == Hardware ? Accelerator
                                                           : Length == Twin          ? Software
                                                                                     : Both};
    };
    // A verification or decryption fits the accelerator's key only; the twin refuses it.
    auto byAnswer = [](NTSTATUS Status, NTSTATUS TwinRefusal) {
        return Outcome{Status, 0, NT_SUCCESS(Status) ? Accelerator : Status == TwinRefusal ? Software : Neither};
    };
    // Keys and secrets a row needs are made while the accelerator works, then its state returns.
    AcceleratorState current = Usable;
    auto acceleratorKey = [&](PVOID Algorithm, ULONG Bits) {
        SetAccelerator(Usable);
        PVOID key = GeneratedKey(Algorithm, Bits);
        SetAccelerator(current, STATUS_IO_TIMEOUT);
        return key;
    };
    // An accelerator key with its twin made while the accelerator could still export it.
    auto twinnedKey = [&](PVOID Algorithm, ULONG Bits) {
        PVOID key = acceleratorKey(Algorithm, Bits);
        SetAccelerator(Usable);
        GetSoftwareKey((PPYM_KEY_OBJECT)key);
        SetAccelerator(current, STATUS_IO_TIMEOUT);
        return key;
    };
    auto agreedSecret = [&]() {
        PVOID mine = acceleratorKey(ecdh, 256);
        PVOID theirs = acceleratorKey(ecdh, 256);
        SetAccelerator(Usable);
        PVOID secret = nullptr;
        EXPECT_EQ(PymSecretAgreement(mine, theirs, &secret, 0), STATUS_SUCCESS);
        SetAccelerator(current, STATUS_IO_TIMEOUT);
        return secret;
    };

    // The data operations: the accelerator answers when usable; fail-over sends the rest to
    // the twin, and with it off nothing that is not a plain success succeeds.
    const Rows dataRows = {{
        {{STATUS_SUCCESS, 1, Accelerator}, {STATUS_SUCCESS, 1, Accelerator}},
        {{STATUS_SUCCESS, 0, Software}, {STATUS_NOT_SUPPORTED, 0, Neither}},
        {{STATUS_SUCCESS, 1, Software}, {STATUS_IO_TIMEOUT, 1, Neither}},
        {{STATUS_SUCCESS, 1, Software}, {STATUS_UNSUCCESSFUL, 1, Neither}},
    }};
    // Verification and decryption in software are refused by the twin.
    const Rows refusedRows = {{
        {{STATUS_SUCCESS, 1, Accelerator}, {STATUS_SUCCESS, 1, Accelerator}},
        {{STATUS_INVALID_SIGNATURE, 0, Software}, {STATUS_NOT_SUPPORTED, 0, Neither}},
        {{STATUS_INVALID_SIGNATURE, 1, Software}, {STATUS_IO_TIMEOUT, 1, Neither}},
        {{STATUS_INVALID_SIGNATURE, 1, Software}, {STATUS_UNSUCCESSFUL, 1, Neither}},
    }};
    // Keys made on both sides at once while the accelerator works and fail-over is on.
    const Rows makingRows = {{
        {{STATUS_SUCCESS, 1, Both}, {STATUS_SUCCESS, 1, Accelerator}},
        {{STATUS_SUCCESS, 0, Software}, {STATUS_NOT_SUPPORTED, 0, Neither}},
        {{STATUS_SUCCESS, 1, Software}, {STATUS_IO_TIMEOUT, 1, Neither}},
        {{STATUS_SUCCESS, 1, Software}, {STATUS_UNSUCCESSFUL, 1, Neither}},
    }};
    // A destroy releases the family's side whatever the accelerator's state; the side's answer
    // is the object's.
    const Rows destroyRows = {{
        {{STATUS_SUCCESS, 1, Accelerator}, {STATUS_SUCCESS, 1, Accelerator}},
        {{STATUS_SUCCESS, 1, Accelerator}, {STATUS_SUCCESS, 1, Accelerator}},
        {{STATUS_IO_TIMEOUT, 1, Neither}, {STATUS_IO_TIMEOUT, 1, Neither}},
        {{STATUS_UNSUCCESSFUL, 1, Neither}, {STATUS_UNSUCCESSFUL, 1, Neither}},
    }};
    auto destroyed = [&](std::function<NTSTATUS()> Destroy) {
        DestroyAnswer = Answer;
        Calls.clear();
        NTSTATUS status = Destroy();
        DestroyAnswer = STATUS_SUCCESS;
        return Outcome{status, 0, NT_SUCCESS(status) ? Accelerator : Neither};
    };
    const FrontRows fronts[] = {
        {"sign", "SignHash",
            [&] {
                NTSTATUS status = PymSignHash(ready, &Pkcs1Sha256, hash, 32, output, sizeof(output), &size,
                    BCRYPT_PAD_PKCS1);
                return bySize(status, size, HardwareBits / 8, TwinBits / 8);
            },
            dataRows},
        {"verify", "VerifySignature",
            [&] {
                return byAnswer(PymVerifySignature(ready, &Pkcs1Sha256, hash, 32, signature, sizeof(signature),
                                    BCRYPT_PAD_PKCS1),
                    STATUS_INVALID_SIGNATURE);
            },
            refusedRows},
        {"encrypt", "Encrypt",
            [&] {
                NTSTATUS status =
                    PymEncrypt(ready, hash, 32, nullptr, nullptr, 0, output, sizeof(output), &size, BCRYPT_PAD_PKCS1);
                return bySize(status, size, HardwareBits / 8, TwinBits / 8);
            },
            dataRows},
        {"decrypt", "Decrypt",
            [&] {
                return byAnswer(PymDecrypt(ready, cipher, sizeof(cipher), nullptr, nullptr, 0, output, sizeof(output),
                                    &size, BCRYPT_PAD_PKCS1),
                    STATUS_INVALID_PARAMETER);
            },
            Rows{{{{STATUS_SUCCESS, 1, Accelerator}, {STATUS_SUCCESS, 1, Accelerator}},
                {{STATUS_INVALID_PARAMETER, 0, Software}, {STATUS_NOT_SUPPORTED, 0, Neither}},
                {{STATUS_INVALID_PARAMETER, 1, Software}, {STATUS_IO_TIMEOUT, 1, Neither}},
                {{STATUS_INVALID_PARAMETER, 1, Software}, {STATUS_UNSUCCESSFUL, 1, Neither}}}}},
        {"export", "ExportKey",
            [&] {
                NTSTATUS status = PymExportKey(ready, nullptr, BCRYPT_RSAPUBLIC_BLOB, output, sizeof(output), &size, 0);
                return bySize(status, size, 24 + 3 + HardwareBits / 8, 24 + 3 + TwinBits / 8);
            },
            dataRows},
        {"get property", "GetProperty",
            [&] {
                ULONG bits = 0;
                NTSTATUS status = PymGetProperty(ready, BCRYPT_KEY_LENGTH, (PUCHAR)&bits, sizeof(bits), &size, 0);
                return bySize(status, bits, HardwareBits, TwinBits);
            },
            dataRows},
        {"set property", "SetProperty",
            [&] {
                // The software provider takes no setting: its refusal in place of the accelerator's
                // failure shows it answered.
                ULONG value = 1;
                NTSTATUS status = PymSetProperty(Open(BCRYPT_RSA_ALGORITHM), TEST_ACCELERATOR_SETTING,
                    (PUCHAR)&value, sizeof(value), 0);
                return Outcome{status, 0, NT_SUCCESS(status) ? Accelerator : Neither};
            },
            Rows{{{{STATUS_SUCCESS, 1, Accelerator}, {STATUS_SUCCESS, 1, Accelerator}},
                {{STATUS_NOT_SUPPORTED, 0, Neither}, {STATUS_NOT_SUPPORTED, 0, Neither}},
                {{STATUS_NOT_SUPPORTED, 1, Neither}, {STATUS_IO_TIMEOUT, 1, Neither}},
                {{STATUS_NOT_SUPPORTED, 1, Neither}, {STATUS_UNSUCCESSFUL, 1, Neither}}}}},
        {"generate", "GenerateKeyPair",
            [&] {
                PVOID key = nullptr;
                NTSTATUS status = PymGenerateKeyPair(rsa, &key, HardwareBits, 0);
                if (key == nullptr) {
                    return Outcome{status, 0, Neither};
                }
                Keep(key);
                PPYM_KEY_OBJECT object = (PPYM_KEY_OBJECT)key;
                return Outcome{status, 0, PathOf(object->AcceleratorKeyCreated, object->Header.SoftwareHandle != nullptr)};
            },
            makingRows},
        {"finalize", "FinalizeKeyPair",
            [&] {
                SetAccelerator(Usable);
                PVOID key = nullptr;
                EXPECT_EQ(PymGenerateKeyPair(rsa, &key, HardwareBits, 0), STATUS_SUCCESS);
                Keep(key);
                SetAccelerator(current, STATUS_IO_TIMEOUT);
                Calls.clear();
                NTSTATUS status = PymFinalizeKeyPair(key, 0);
                PPYM_KEY_OBJECT object = (PPYM_KEY_OBJECT)key;
                return Outcome{status, 0, PathOf(object->AcceleratorKeyMaterialPresent, object->SoftwareTwinExists)};
            },
            dataRows},
        {"import", "ImportKeyPair",
            [&] {
                PVOID key = nullptr;
                NTSTATUS status =
                    PymImportKeyPair(rsa, nullptr, BCRYPT_RSAFULLPRIVATE_BLOB, &key, blob, blobSize, 0);
                if (key == nullptr) {
                    return Outcome{status, 0, Neither};
                }
                Keep(key);
                PPYM_KEY_OBJECT object = (PPYM_KEY_OBJECT)key;
                return Outcome{status, 0, PathOf(object->AcceleratorKeyMaterialPresent, object->SoftwareTwinExists)};
            },
            makingRows},
        {"agreement", "SecretAgreement",
            [&] {
                PVOID mine = twinnedKey(ecdh, 256);
                PVOID theirs = twinnedKey(ecdh, 256);
                Calls.clear();
                PVOID secret = nullptr;
                NTSTATUS status = PymSecretAgreement(mine, theirs, &secret, 0);
                if (secret == nullptr) {
                    return Outcome{status, 0, Neither};
                }
                Path taken = ((PPYM_OBJECT_HEADER)secret)->SoftwareOnly ? Software : Accelerator;
                EXPECT_EQ(PymDestroySecret(secret), STATUS_SUCCESS);
                return Outcome{status, 0, taken};
            },
            dataRows},
        {"derive", "DeriveKey",
            [&] {
                // A secret agreed on the accelerator has no software twin to derive from.
                PVOID secret = agreedSecret();
                Calls.clear();
                NTSTATUS status = PymDeriveKey(secret, BCRYPT_KDF_HASH, nullptr, output, 32, &size, 0);
                EXPECT_EQ(PymDestroySecret(secret), STATUS_SUCCESS);
                return Outcome{status, 0, NT_SUCCESS(status) ? Accelerator : Neither};
            },
            Rows{{{{STATUS_SUCCESS, 1, Accelerator}, {STATUS_SUCCESS, 1, Accelerator}},
                {{STATUS_NOT_SUPPORTED, 0, Neither}, {STATUS_NOT_SUPPORTED, 0, Neither}},
                {{STATUS_IO_TIMEOUT, 1, Neither}, {STATUS_IO_TIMEOUT, 1, Neither}},
                {{STATUS_UNSUCCESSFUL, 1, Neither}, {STATUS_UNSUCCESSFUL, 1, Neither}}}}},
        {"destroy key", "DestroyKey",
            [&] {
                PVOID key = acceleratorKey(rsa, HardwareBits);
                keys.pop_back();
                return destroyed([key] { return PymDestroyKey(key); });
            },
            destroyRows},
        {"destroy secret", "DestroySecret",
            [&] {
                PVOID secret = agreedSecret();
                return destroyed([secret] { return PymDestroySecret(secret); });
            },
            destroyRows},
    };
    for (const FrontRows& front : fronts) {
        for (AcceleratorState state : {Usable, Absent, Failing, Informational}) {
            for (BOOLEAN failOver : {TRUE, FALSE}) {
                PymDriverConfig.SoftwareFailOver = failOver;
                current = state;
                SetAccelerator(state, STATUS_IO_TIMEOUT);
                Calls.clear();
                Outcome outcome = front.Run();
                outcome.SlotCalls = Calls[front.Slot];
                EXPECT_EQ(outcome, front.Expected.Cells[state][failOver ? 0 : 1])
                    << front.Front << ", " << StateNames[state] << ", fail-over " << (failOver ? "on" : "off");
            }
        }
    }
    PymDriverConfig.SoftwareFailOver = TRUE;
    SetAccelerator(Usable);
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
        // A finalized key stays the key it became, wherever it lives: an accelerator that is
        // usable now makes no second key pair beside its twin.
        SetAccelerator(Usable);
        Calls.clear();
        EXPECT_EQ(PymFinalizeKeyPair(key, 0), STATUS_INVALID_HANDLE) << (&c - cases);
        EXPECT_EQ(Calls["FinalizeKeyPair"], 0) << (&c - cases);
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

// The provider blocks freed while it watches, as the pool still held them.
struct FreedBlocks {
    std::vector<std::vector<UCHAR>> Blocks;
    std::vector<const UCHAR*> Starts;

    static void Observe(const void* Block, SIZE_T Size, void* Context)
    {
        auto* freed = static_cast<FreedBlocks*>(Context);
        freed->Starts.push_back((const UCHAR*)Block);
        freed->Blocks.emplace_back((const UCHAR*)Block, (const UCHAR*)Block + Size);
    }

    // The freed block that held Object, or none.
    const std::vector<UCHAR>* Holding(PVOID Object) const
    {
        for (size_t i = 0; i < Blocks.size(); i++) {
            if ((const UCHAR*)Object >= Starts[i] && (const UCHAR*)Object < Starts[i] + Blocks[i].size()) {
                return &Blocks[i];
            }
        }
        return nullptr;
    }
};

// A destroyed key or secret leaves nothing in its block, family data included, whether its
// family's destroy slot succeeded or not; the handle is gone, so the block is freed either way.
TEST_F(Fronts, DestroyedKeysAndSecretsLeaveOnlyZerosInTheirBlocks)
{
    PVOID ecdh = Open(BCRYPT_ECDH_P256_ALGORITHM);
    PVOID theirs = GeneratedKey(ecdh, 256);
    for (NTSTATUS answer : {STATUS_SUCCESS, STATUS_UNSUCCESSFUL}) {
        PVOID mine = nullptr;
        ASSERT_EQ(PymGenerateKeyPair(ecdh, &mine, 256, 0), STATUS_SUCCESS);
        ASSERT_EQ(PymFinalizeKeyPair(mine, 0), STATUS_SUCCESS);
        PVOID secret = nullptr;
        ASSERT_EQ(PymSecretAgreement(mine, theirs, &secret, 0), STATUS_SUCCESS);
        // The family's own fields hold its accelerator objects until the end.
        ASSERT_NE(*HardwareKey(mine), nullptr);
        ASSERT_NE(((TEST_SECRET*)secret)->Hardware, nullptr);

        FreedBlocks freed;
        HylPoolObserveFrees(PYM_POOL_TAG, FreedBlocks::Observe, &freed);
        DestroyAnswer = answer;
        EXPECT_EQ(PymDestroySecret(secret), answer);
        EXPECT_EQ(PymDestroyKey(mine), answer);
        DestroyAnswer = STATUS_SUCCESS;
        HylPoolObserveFrees(PYM_POOL_TAG, nullptr, nullptr);
        for (PVOID object : {mine, secret}) {
            const std::vector<UCHAR>* block = freed.Holding(object);
            ASSERT_NE(block, nullptr) << std::hex << answer;
            EXPECT_TRUE(std::all_of(block->begin(), block->end(), [](UCHAR b) { return b == 0; })) << std::hex << answer;
        }
    }
    // TearDown finds every provider block given back.
}

// The entries after the version, in table order.
template <typename Table>
std::vector<PVOID> Entries(const Table& FunctionTable)
{
    const PVOID* first = (const PVOID*)((const UCHAR*)&FunctionTable + sizeof(PVOID));
    return std::vector<PVOID>(first, first + (sizeof(Table) - sizeof(PVOID)) / sizeof(PVOID));
}

// Before a key is ready its software side is the key pair generated beside it, which the key's
// finalize finalizes, or destroys when that fails. Property requests on the key while another
// request finalizes it never reach a destroyed pair (CNG would answer STATUS_INVALID_HANDLE
// there); the race is short, so it is run many times. The data operations get no software side
// before the key is ready.
TEST_F(Fronts, RequestsDuringAFinalizeNeverReachADestroyedSoftwarePair)
{
    SetAccelerator(Absent);
    PVOID rsa = Open(BCRYPT_RSA_ALGORITHM);
    std::map<NTSTATUS, int> seen;
    for (int i = 0; i < 3000; i++) {
        PVOID key = nullptr;
        ASSERT_EQ(PymGenerateKeyPair(rsa, &key, 512, 0), STATUS_SUCCESS);
        std::atomic<bool> started = false, finalized = false;
        std::thread requests([&] {
            started = true;
            while (!finalized) {
                ULONG value = 0, size = 0;
                seen[PymGetObjectProperty(key, PymHandleTypeKey, BCRYPT_KEY_LENGTH, (PUCHAR)&value, sizeof(value),
                    &size, 0)]++;
            }
        });
        while (!started) {
        }
        // Flags the software finalize refuses: the pair is destroyed.
        EXPECT_EQ(PymFinalizeKeyPair(key, 1), STATUS_NOT_SUPPORTED);
        finalized = true;
        requests.join();
        EXPECT_EQ(PymDestroyKey(key), STATUS_SUCCESS);
    }
    EXPECT_EQ(seen[STATUS_INVALID_HANDLE], 0);

    PVOID key = nullptr;
    ASSERT_EQ(PymGenerateKeyPair(rsa, &key, 512, 0), STATUS_SUCCESS);
    Keep(key);
    UCHAR hash[32] = {}, signature[64];
    ULONG size = 0;
    EXPECT_EQ(PymSignHash(key, &Pkcs1Sha256, hash, 32, signature, sizeof(signature), &size, BCRYPT_PAD_PKCS1),
        STATUS_NOT_SUPPORTED);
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
