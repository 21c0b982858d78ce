// Wycheproof's AES files and NIST's AES response files through PYMProv's cipher table: on the
// accelerator with fail-over on and off, and with the symmetric entries of the device failing
// every call, where the keys' software twins answer.
#include "aestest.h"

#include "cng_vectors_test.h"

namespace {

const CNG_VECTOR_CALLS CipherTableCalls = {Table.OpenAlgorithmProvider, Table.CloseAlgorithmProvider,
    Table.GetProperty, Table.SetProperty, Table.GenerateKey, nullptr, Table.DestroyKey, Table.Encrypt, Table.Decrypt,
    nullptr, nullptr, nullptr, nullptr};

class AesVectors : public SymmetricDeviceTest {
protected:
    // With fail-over on every NIST case is taken: CFB, which only the twins serve, among them.
    static void ExpectHeldAndNistTaken(const std::string& Route)
    {
        std::vector<CNG_VECTOR_COUNTS> tables = RunCngVectorTables(CipherTableCalls, CngVectorsSymmetric);
        ExpectVectorTablesHeld(tables, Route);
        for (const CNG_VECTOR_COUNTS& counts : tables) {
            if (counts.Table.rfind("ciphers/", 0) == 0) {
                EXPECT_TRUE(counts.Refused.empty()) << CngVectorSummary(counts, Route);
            }
        }
    }

    static constexpr ULONG SessionSizeEntry = 2;

    void TearDown() override
    {
        HylAccelSetFault(Device, SessionSizeEntry, ACCEL_STATUS_SUCCESS, 0);
        SymmetricDeviceTest::TearDown();
    }
};

TEST_F(AesVectors, EveryVectorGivesItsAnswerOnTheAccelerator)
{
    ExpectHeldAndNistTaken("accelerator");
    EXPECT_GT(Calls(PerformEntry), 0u);
}

// With fail-over off no twin hides what the accelerator path refuses or gets wrong: a CCM tag
// over an empty message among them. CFB, which the accelerator path never takes, is refused.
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
    ExpectHeldAndNistTaken("device failing");
}

} // namespace
