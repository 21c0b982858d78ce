// A fixture that gives each test its own machine folder in HYL_ROOT.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

class MachineFolderTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Runs Body in a child process as a standard user (nobody): the child's exit status.
    static int RunAsStandardUser(const std::function<int()>& Body);

    std::string Root;
};
