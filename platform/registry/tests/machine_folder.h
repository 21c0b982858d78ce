// A fixture that gives each test its own machine folder in HYL_ROOT.
#pragma once

#include <gtest/gtest.h>

#include <string>

class MachineFolderTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string Root;
};
