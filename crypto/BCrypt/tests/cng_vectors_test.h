// The vector tables of some kinds run through a route's calls in a test: each table's counts
// printed for the reader, every table held (vectors run, none wrong) with its failures shown, and
// some vector passed.
#pragma once

#include "cng_vectors.h"

#include <gtest/gtest.h>

#include <iostream>

inline void ExpectVectorTablesHeld(const std::vector<CNG_VECTOR_COUNTS>& Tables, const std::string& Route)
{
    ULONG passed = 0;
    for (const CNG_VECTOR_COUNTS& counts : Tables) {
        passed += counts.Passed;
        std::cout << CngVectorSummary(counts, Route) << std::endl;
        std::string failures;
        for (const std::string& failure : counts.Failures) {
            failures += "\n  " + failure;
        }
        EXPECT_TRUE(CngVectorTableHeld(counts)) << counts.Table << " [" << Route << "], " << counts.Run()
                                                << " vectors run, " << counts.Passed << " passed:" << failures;
    }
    EXPECT_GT(passed, 0u) << Route << ": no table passed a vector";
}

inline void ExpectCngVectorTablesHeld(const CNG_VECTOR_CALLS& Calls, ULONG Kinds, const std::string& Route)
{
    ExpectVectorTablesHeld(RunCngVectorTables(Calls, Kinds), Route);
}
