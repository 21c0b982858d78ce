// Wycheproof's asymmetric files through UPymProv's fronts over PYMProv in this process: on the
// accelerator with fail-over on and off, and with every crypto entry of the device failing, where
// PYMProv's software twins and UPymProv's own software mirror give the answers.
#include "adapter_fixture.h"

#include "cng_vectors_test.h"

namespace {

const CNG_VECTOR_CALLS UPymProvCalls = {PymOpenAlgorithmProvider, PymCloseAlgorithmProvider, PymGetProperty,
    PymSetProperty, nullptr, PymImportKeyPair, PymDestroyKey, PymEncrypt, PymDecrypt, PymVerifySignature,
    PymSecretAgreement, PymDeriveKey, PymDestroySecret};

// The device's crypto entries: RSA, DH, DSA, the point multiplications, ECDSA, the modular
// arithmetic and the TLS PRFs.
constexpr ULONG CryptoEntries[] = {14, 15, 16, 18, 19, 21, 22, 23, 26, 27, 28, 31, 33, 36, 37, 39, 40, 41, 44, 45};

class UPymProvVectors : public AdapterTest {};

// "SWFailOverDisabled" read by PYMProv at its start and by UPymProv at its attach: neither hands
// a call to software.
class UPymProvVectorsWithoutFailOver : public UPymProvVectors {
protected:
    void PrepareMachine() override
    {
        HKEY key = nullptr;
        DWORD disabled = 1;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"System\\CurrentControlSet\\services\\pymprovuser\\Parameters",
                      0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
        ASSERT_EQ(RegSetValueExW(key, u"SWFailOverDisabled", 0, REG_DWORD, (const BYTE*)&disabled, sizeof(disabled)),
            ERROR_SUCCESS);
        RegCloseKey(key);
    }
};

TEST_F(UPymProvVectors, EveryAsymmetricVectorGivesItsAnswerOnTheAccelerator)
{
    ExpectCngVectorTablesHeld(UPymProvCalls, CngVectorsAsymmetric, "accelerator");
    for (ULONG entry : {15u, 16u, 27u, 31u, 33u, 37u}) {
        EXPECT_GT(Calls(entry), 0u) << "entry " << entry;
    }
}

// With fail-over off no software hides what the accelerator path refuses or gets wrong.
TEST_F(UPymProvVectorsWithoutFailOver, EveryAsymmetricVectorGivesItsAnswerOnTheAcceleratorAlone)
{
    ASSERT_FALSE(PymDriverConfig.SoftwareFailOver);
    ExpectCngVectorTablesHeld(UPymProvCalls, CngVectorsAsymmetric, "accelerator alone");
}

TEST_F(UPymProvVectors, EveryAsymmetricVectorGivesItsAnswerWithTheDeviceFailingEveryCall)
{
    for (ULONG entry : CryptoEntries) {
        ASSERT_EQ(HylAccelSetFault(device_, entry, ACCEL_STATUS_FAIL, HYL_ACCEL_ALWAYS), STATUS_SUCCESS);
    }
    ExpectCngVectorTablesHeld(UPymProvCalls, CngVectorsAsymmetric, "device failing");
    for (ULONG entry : CryptoEntries) {
        HylAccelSetFault(device_, entry, ACCEL_STATUS_SUCCESS, 0);
    }
}

} // namespace
