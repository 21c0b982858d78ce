// The RSA family's tests: the family registered over the simulated accelerator of
// AcceleratedMathTest with the driver's software set open, keys made through the fronts, and
// the fixed key written for OpenSSL's command line once per suite.
#pragma once

#include "accelmath.h"
#include "rsa_fixed_key.h"
#include "rsa_keys.h"

#include "fronts.h"
#include "rsa.h"

#include <memory>

class RsaFamilyTest : public AcceleratedMathTest {
protected:
    static constexpr ULONG PublicEntry = 15, PrivateEntry = 16;
    static constexpr ULONG K = 256;

    static void SetUpTestSuite()
    {
        AcceleratedMathTest::SetUpTestSuite();
        Cli = std::make_unique<OpensslCli>();
        Bytes blob = FixedBlob();
        WriteOpensslKey(*Cli, ParseFullBlob(blob), "fixed");
    }

    static void TearDownTestSuite()
    {
        Cli.reset();
        AcceleratedMathTest::TearDownTestSuite();
    }

    void SetUp() override
    {
        AcceleratedMathTest::SetUp();
        // The family hashes and draws its random bytes through the driver's whole set.
        BCryptCloseAlgorithmProvider(PymSoftwareProviders.Rng, 0);
        PymSoftwareProviders.Rng = nullptr;
        for (ULONG entry : {PublicEntry, PrivateEntry}) {
            HylAccelSetFault(Device, entry, ACCEL_STATUS_SUCCESS, 0);
        }
        ExInitializeFastMutex(&PymSoftwareHandleMutex);
        ExInitializeFastMutex(&PymTwinMutex);
        PYM_PROV_CONFIG config = {TRUE, PYM_WINDOWS_8_VERSION_CODE};
        InitAlgorithmRegistry(&config);
        RsaRegister();
        OpenSoftwareProvidersOnce();
    }

    void TearDown() override
    {
        for (PVOID key : Keys) {
            EXPECT_EQ(PymDestroyKey(key), STATUS_SUCCESS);
        }
        for (PVOID algorithm : Algorithms) {
            EXPECT_EQ(PymCloseAlgorithmProvider(algorithm, 0), STATUS_SUCCESS);
        }
        RsaUnregister();
        CloseSoftwareProviders();
        AcceleratedMathTest::TearDown();
    }

    static Bytes FixedBlob() { return FromHex(FixedRsaFullPrivateBlobHex); }
    static RsaNumbers FixedNumbers() { return ParseFullBlob(FixedBlob()); }

    PVOID Open(PCWSTR Name = BCRYPT_RSA_ALGORITHM, ULONG Flags = 0)
    {
        PVOID algorithm = nullptr;
        EXPECT_EQ(PymOpenAlgorithmProvider(&algorithm, Name, Flags), STATUS_SUCCESS);
        if (algorithm != nullptr) {
            Algorithms.push_back(algorithm);
        }
        return algorithm;
    }

    // A key imported through the front, destroyed when the test ends.
    PVOID Import(PVOID Algorithm, PCWSTR Type, Bytes Blob, NTSTATUS Expected = STATUS_SUCCESS)
    {
        PVOID key = nullptr;
        EXPECT_EQ(PymImportKeyPair(Algorithm, nullptr, Type, &key, Blob.data(), (ULONG)Blob.size(), 0), Expected);
        if (key != nullptr) {
            Keys.insert(Keys.begin(), key);
        }
        return key;
    }

    PVOID FixedKey(PCWSTR Name = BCRYPT_RSA_ALGORITHM)
    {
        return Import(Open(Name), BCRYPT_RSAFULLPRIVATE_BLOB, FixedBlob());
    }

    // Both entries fail every call from now on, so the fronts fail over to the twins.
    void FailEntries()
    {
        for (ULONG entry : {PublicEntry, PrivateEntry}) {
            HylAccelSetFault(Device, entry, ACCEL_STATUS_FAIL, HYL_ACCEL_ALWAYS);
        }
    }

    static Bytes Sign(PVOID Key, PVOID Padding, Bytes Hash, ULONG Flags, NTSTATUS Expected = STATUS_SUCCESS)
    {
        Bytes signature(K);
        ULONG size = 0;
        EXPECT_EQ(PymSignHash(Key, Padding, Hash.data(), (ULONG)Hash.size(), signature.data(), K, &size, Flags),
            Expected);
        signature.resize(NT_SUCCESS(Expected) ? size : 0);
        return signature;
    }

    static NTSTATUS Verify(PVOID Key, PVOID Padding, Bytes Hash, Bytes Signature, ULONG Flags)
    {
        return PymVerifySignature(Key, Padding, Hash.data(), (ULONG)Hash.size(), Signature.data(),
            (ULONG)Signature.size(), Flags);
    }

    // Encrypt or decrypt through the front, with a size query first.
    static Bytes Crypt(decltype(&PymEncrypt) Operation, PVOID Key, Bytes Input, PVOID Padding, ULONG Flags,
        NTSTATUS Expected = STATUS_SUCCESS)
    {
        ULONG size = 0;
        NTSTATUS status =
            Operation(Key, Input.data(), (ULONG)Input.size(), Padding, nullptr, 0, nullptr, 0, &size, Flags);
        Bytes output(size);
        if (NT_SUCCESS(status)) {
            status = Operation(Key, Input.data(), (ULONG)Input.size(), Padding, nullptr, 0, output.data(), size,
                &size, Flags);
        }
        EXPECT_EQ(status, Expected);
        output.resize(NT_SUCCESS(status) ? size : 0);
        return output;
    }

    static Bytes Pattern(size_t Length, UCHAR Seed)
    {
        Bytes bytes(Length);
        for (size_t i = 0; i < Length; i++) {
            bytes[i] = (UCHAR)(Seed + 37 * i);
        }
        return bytes;
    }

    static PPYM_RSA_KEY_OBJECT AsRsa(PVOID Key) { return (PPYM_RSA_KEY_OBJECT)Key; }

    // Every block the scratch list took, none held any more, is zero up to where it was used
    // and untouched after.
    static void ExpectEveryBlockWiped()
    {
        for (PUCHAR block : FreshBlocks) {
            ULONG end = sizeof(PVOID);
            while (end < PYM_SCRATCH_BLOCK_SIZE && block[end] == 0) {
                end++;
            }
            ASSERT_NO_FATAL_FAILURE(ExpectWiped(block, sizeof(PVOID), end));
        }
    }

    static inline std::unique_ptr<OpensslCli> Cli;
    std::vector<PVOID> Algorithms, Keys;
};
