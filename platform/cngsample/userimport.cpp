// The import of PymBCryptSampleUserDll.dll that a program links: the library is loaded and
// runUserTest bound before the program's entry point runs, and a program whose library is
// missing does not start, as the loader refuses a program whose import cannot be resolved.
#include <libloaderapi.h>

#include <pymbcryptsample.h>

#include <cstdio>

#include <unistd.h>

namespace {

typedef TestResult* RUN_USER_TEST(void* Scratch, TestParameters* Parameters);
RUN_USER_TEST* BoundRunUserTest;

__attribute__((constructor)) void BindSampleLibrary()
{
    HMODULE module = LoadLibraryW(u"PymBCryptSampleUserDll.dll");
    FARPROC routine = module != nullptr ? GetProcAddress(module, "runUserTest") : nullptr;
    if (routine == nullptr) {
        std::fprintf(stderr, "hyl: the program cannot start: %s PymBCryptSampleUserDll.dll\n",
            module == nullptr ? "it needs" : "runUserTest is missing from");
        _exit(127);
    }
    BoundRunUserTest = (RUN_USER_TEST*)routine;
}

} // namespace

extern "C" TestResult* runUserTest(void* Scratch, TestParameters* Parameters)
{
    return BoundRunUserTest(Scratch, Parameters);
}
