// CfHyl.sys as the cfHyl service of a real kernel host, opened by separate client processes.
#include "host_fixture.h"

namespace {

using CfHylService = KernelHostTest;

TEST_F(CfHylService, LoadsAndOpensForAnyUserToReadAndWrite)
{
    InstallDriver("cfHyl", CFHYL_IMAGE_PATH, SERVICE_SYSTEM_START);
    StartHost();
    EXPECT_EQ(RunClient({"open", "CfHyl", "C0000000"}).Output, "error 0");
    EXPECT_EQ(RunClient({"open", "cfhyl", "C0000000"}, 1000).Output, "error 0");
    // Everyone may read and write, no more.
    EXPECT_EQ(RunClient({"open", "CfHyl", "20000000"}, 1000).Output, "error " + std::to_string(ERROR_ACCESS_DENIED));
    ASSERT_EQ(StopHost(), 0) << HostLog();
    std::string log = HostLog();
    EXPECT_NE(log.find("service cfHyl: loaded"), std::string::npos) << log;
    EXPECT_NE(log.find("service cfHyl: unloaded"), std::string::npos) << log;
}

}  // namespace
