/*
 * Gives a test a fresh temporary folder as HYL_ROOT and removes it afterwards, and runs a function
 * in a forked child as user 65534, returning its exit code or -1 if it did not exit normally.
 */
#include "machine_folder.h"

#include <cstdlib>
#include <filesystem>

#include <sys/wait.h>
#include <unistd.h>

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

int MachineFolderTest::RunAsStandardUser(const std::function<int()>& Body)
{
    pid_t child = fork();
    if (child == 0) {
        // The group changes first, since after setuid the child may no longer change it.
        _exit(setgid(65534) == 0 && setuid(65534) == 0 ? Body() : 126);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
