// The BCrypt IRQL rules where the kernel is present (debug builds check them).
#include "cng_test.h"

#include <ntkeapi.h>

namespace {

#ifndef NDEBUG
TEST(CngIrqlDeathTest, OnlyDispatchHandlesWorkAbovePassive)
{
    // The threadsafe style runs each death statement in a child process that starts the test over,
    // so the child raises the IRQL itself before reaching its statement.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    AlgHandle passive(BCRYPT_SHA256_ALGORITHM);
    AlgHandle dispatch(BCRYPT_SHA256_ALGORITHM, BCRYPT_PROV_DISPATCH);
    AlgHandle rng(BCRYPT_RNG_ALGORITHM, BCRYPT_PROV_DISPATCH);
    UCHAR digest[32];
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    EXPECT_EQ(BCryptHash(dispatch.Handle, nullptr, 0, digest, 1, digest, sizeof(digest)), STATUS_SUCCESS);
    EXPECT_EQ(BCryptGenRandom(rng.Handle, digest, 1, 0), STATUS_SUCCESS);
    // The bound in the message is the highest IRQL the handle permits: 0 is PASSIVE_LEVEL, 2 is
    // DISPATCH_LEVEL.
    EXPECT_DEATH(BCryptHash(passive.Handle, nullptr, 0, digest, 1, digest, sizeof(digest)), "allowed up to 0");
    EXPECT_DEATH(BCryptGenRandom(nullptr, digest, 1, BCRYPT_USE_SYSTEM_PREFERRED_RNG), "allowed up to 0");
    KIRQL dispatchIrql;
    KeRaiseIrql(HIGH_LEVEL, &dispatchIrql);
    EXPECT_DEATH(BCryptHash(dispatch.Handle, nullptr, 0, digest, 1, digest, sizeof(digest)), "allowed up to 2");
    // Undone in reverse order: dispatchIrql holds DISPATCH_LEVEL, old the level the test began at.
    KeLowerIrql(dispatchIrql);
    KeLowerIrql(old);
}
#endif

} // namespace
