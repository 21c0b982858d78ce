// The machine folder: HYL_ROOT, never a guess.
#include <hyl/machine.h>

#include <cstdio>
#include <cstdlib>

namespace hyl {

std::string MachineRoot()
{
    const char* root = std::getenv("HYL_ROOT");
    if (root == nullptr || *root == '\0') {
        std::fprintf(stderr, "hyl: HYL_ROOT is not set; it must name the machine folder\n");
        std::abort();
    }
    return root;
}

std::string MachinePath(const char* Relative)
{
    return MachineRoot() + "/" + Relative;
}

} // namespace hyl
