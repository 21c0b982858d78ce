// The machine folder: HYL_ROOT, never a guess.
#include <hyl/machine.h>

#include <winnt.h>
#include <winerror.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace hyl {

namespace {

// A program on no machine cannot go on: it says why once and ends as one whose path is not found
// (ERROR_PATH_NOT_FOUND), keeping what it printed before.
[[noreturn]] void NoMachine(const std::string& Why)
{
    std::fflush(stdout);
    std::fprintf(stderr, "hyl: %s\n", Why.c_str());
    _exit(ERROR_PATH_NOT_FOUND);
}

} // namespace

std::string MachineRoot()
{
    const char* root = std::getenv("HYL_ROOT");
    if (root == nullptr || *root == '\0') {
        NoMachine("HYL_ROOT is not set; it must name the machine folder");
    }
    std::string folder = std::string("the machine folder ") + root + " (HYL_ROOT)";
    struct stat status;
    if (stat(root, &status) != 0) {
        NoMachine(folder
            + (errno == ENOENT ? std::string(" does not exist") : std::string(" cannot be reached: ") + strerror(errno)));
    }
    if (!S_ISDIR(status.st_mode)) {
        NoMachine(folder + " is not a folder");
    }
    return root;
}

std::string MachinePath(const char* Relative)
{
    return MachineRoot() + "/" + Relative;
}

} // namespace hyl
