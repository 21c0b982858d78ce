/*
 * Checks that the interrupt level is raised and lowered in balance, and that breaking the level
 * rules stops the process with the expected message. Each death statement runs in a child process,
 * so a level raised inside one never reaches the test's own thread.
 */
#include <wdm.h>

#include <gtest/gtest.h>

namespace {

void PagedRoutine() { PAGED_CODE(); }

TEST(Irql, RaiseAndLowerPerThread)
{
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeRaiseIrqlToDpcLevel(), APC_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    // One call goes from DISPATCH_LEVEL straight to PASSIVE_LEVEL; the steps of raising need not
    // be undone one by one.
    KeLowerIrql(old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

struct IrqlDeathTest : ::testing::Test {
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(IrqlDeathTest, PagedCodeAboveApcLevelStops)
{
#ifdef NDEBUG
    GTEST_SKIP() << "level checks are in debug builds";
#endif
    KIRQL old;
    KeRaiseIrql(APC_LEVEL, &old);
    PagedRoutine(); // allowed at APC_LEVEL
    KeLowerIrql(old);
    EXPECT_DEATH(
        {
            KeRaiseIrqlToDpcLevel();
            PagedRoutine();
        },
        "IRQL_NOT_LESS_OR_EQUAL: PagedRoutine called at IRQL 2");
}

TEST_F(IrqlDeathTest, LoweringAboveCurrentLevelStops)
{
    EXPECT_DEATH(KeLowerIrql(DISPATCH_LEVEL), "IRQL_NOT_LESS_OR_EQUAL");
}

TEST_F(IrqlDeathTest, UnbalancedCriticalRegionStops)
{
    KeEnterCriticalRegion();
    KeLeaveCriticalRegion();
    // The pair above is balanced, so this extra leave has no matching enter.
    EXPECT_DEATH(KeLeaveCriticalRegion(), "APC_INDEX_MISMATCH");
}

} // namespace
