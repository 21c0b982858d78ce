// The vector tables of some kinds run through a route's calls in a test: each table's counts
// printed for the reader, and every table held (vectors run, none wrong) with its failures shown.
#pragma once

#include "cng_vectors.h"

#include <gtest/gtest.h>

#include <iostream>

inline void ExpectCngVectorTablesHeld(const CNG_VECTOR_CALLS& Calls, ULONG Kinds, const std::string& Route)
{
    for (const CNG_VECTOR_COUNTS& counts : RunCngVectorTables(Calls, Kinds)) {
        std::cout << CngVectorSummary(counts, Route) << std::endl;
        std::string failures;
        for (const std::string& failure : counts.Failures) {
            failures += "\n  " + failure;
        }
        EXPECT_TRUE(CngVectorTableHeld(counts)) << counts.Table << " [" << Route << "], " << counts.Run()
                                                << " vectors run:" << failures;
    }
}
