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

TEST_F(UPymProvVectors, EveryAsymmetricVectorGivesItsAnswerOnTheAccelerator)
{
    ExpectCngVectorTablesHeld(UPymProvCalls, CngVectorsAsymmetric, "accelerator");
    for (ULONG entry : {15u, 16u, 27u, 31u, 33u, 37u}) {
        EXPECT_GT(Calls(entry), 0u) << "entry " << entry;
    }
}

// With fail-over off no software hides what the accelerator path refuses or gets wrong.
TEST_F(UPymProvVectors, EveryAsymmetricVectorGivesItsAnswerOnTheAcceleratorAlone)
{
    FailOver(false);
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
