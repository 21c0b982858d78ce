// The RSA family's tests: the family registered through FrontsTest before Windows 10, keys made
// through the fronts, and the fixed key written for OpenSSL's command line once per suite.
#pragma once

#include "frontstest.h"
#include "rsa_fixed_key.h"
#include "rsa_keys.h"

#include "rsa.h"

#include <memory>

class RsaFamilyTest : public FrontsTest {
protected:
    static constexpr ULONG PublicEntry = 15, PrivateEntry = 16;
    static constexpr ULONG RsaEntries[] = {PublicEntry, PrivateEntry};
    static constexpr ULONG K = 256;

    RsaFamilyTest() : FrontsTest(PYM_WINDOWS_8_VERSION_CODE, RsaEntries) {}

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

    void RegisterFamilies() override { RsaRegister(); }
    void UnregisterFamilies() override { RsaUnregister(); }

    static Bytes FixedBlob() { return FromHex(FixedRsaFullPrivateBlobHex); }
    static RsaNumbers FixedNumbers() { return ParseFullBlob(FixedBlob()); }

    PVOID Open(PCWSTR Name = BCRYPT_RSA_ALGORITHM, ULONG Flags = 0) { return FrontsTest::Open(Name, Flags); }

    PVOID FixedKey(PCWSTR Name = BCRYPT_RSA_ALGORITHM)
    {
        return Import(Open(Name), BCRYPT_RSAFULLPRIVATE_BLOB, FixedBlob());
    }

    // Both entries fail every call from now on, so the fronts fail over to the twins.
    void FailEntries()
    {
        for (ULONG entry : RsaEntries) {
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
};
