#include "machine_folder.h"

#include <cstdlib>
#include <filesystem>

void MachineFolderTest::SetUp()
{
    std::string pattern = (std::filesystem::temp_directory_path() / "hyl-machine-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    Root = pattern;
    setenv("HYL_ROOT", Root.c_str(), 1);
}

void MachineFolderTest::TearDown()
{
    unsetenv("HYL_ROOT");
    std::filesystem::remove_all(Root);
}
