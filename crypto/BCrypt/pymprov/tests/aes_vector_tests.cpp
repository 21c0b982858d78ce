// Wycheproof's AES files through PYMProv's cipher table: on the accelerator with fail-over on and
// off, and with the symmetric entries of the device failing every call, where the keys' software
// twins answer.
#include "aestest.h"

#include "cng_vectors_test.h"

namespace {

const CNG_VECTOR_CALLS CipherTableCalls = {Table.OpenAlgorithmProvider, Table.CloseAlgorithmProvider,
    Table.GetProperty, Table.SetProperty, Table.GenerateKey, nullptr, Table.DestroyKey, Table.Encrypt, Table.Decrypt,
    nullptr, nullptr, nullptr, nullptr};

class AesVectors : public SymmetricDeviceTest {
protected:
    static constexpr ULONG SessionSizeEntry = 2;

    void TearDown() override
    {
        HylAccelSetFault(Device, SessionSizeEntry, ACCEL_STATUS_SUCCESS, 0);
        SymmetricDeviceTest::TearDown();
    }
};

TEST_F(AesVectors, EveryVectorGivesItsAnswerOnTheAccelerator)
{
    ExpectCngVectorTablesHeld(CipherTableCalls, CngVectorsSymmetric, "accelerator");
    EXPECT_GT(Calls(PerformEntry), 0u);
}

// With fail-over off no twin hides what the accelerator path refuses or gets wrong: a CCM tag
// over an empty message among them.
TEST_F(AesVectors, EveryVectorGivesItsAnswerOnTheAcceleratorAlone)
{
    PymDriverConfig.SoftwareFailOver = FALSE;
    ExpectCngVectorTablesHeld(CipherTableCalls, CngVectorsSymmetric, "accelerator alone");
}

TEST_F(AesVectors, EveryVectorGivesItsAnswerWithTheDeviceFailingEveryCall)
{
    for (ULONG entry : {PerformEntry, InitEntry, SessionSizeEntry}) {
        ASSERT_EQ(HylAccelSetFault(Device, entry, ACCEL_STATUS_FAIL, HYL_ACCEL_ALWAYS), STATUS_SUCCESS);
    }
    ExpectCngVectorTablesHeld(CipherTableCalls, CngVectorsSymmetric, "device failing");
}

} // namespace
