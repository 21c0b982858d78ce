// A user image for the loader tests, built under several names: each entry call is appended to
// the file HYL_LOADER_TEST_EVENTS names. LOADER_TEST_NESTED images load LoaderTestA.dll at attach
// and free it at detach; LOADER_TEST_REFUSE images fail their attach; LOADER_TEST_SELF images
// load and free themselves inside their attach.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

namespace {

void Record(const char* Event, LPVOID Reserved)
{
    if (const char* events = std::getenv("HYL_LOADER_TEST_EVENTS")) {
        FILE* file = std::fopen(events, "a");
        std::fprintf(file, "%s %s%s\n", LOADER_TEST_NAME, Event, Reserved != nullptr ? " exit" : "");
        std::fclose(file);
    }
}

#ifdef LOADER_TEST_NESTED
HMODULE Inner;
#endif

} // namespace

extern "C" __declspec(dllexport) int LoaderTestValue() { return LOADER_TEST_VALUE; }

BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved)
{
    if (fdwReason == DLL_PROCESS_ATTACH) {
        Record("attach", lpvReserved);
#ifdef LOADER_TEST_NESTED
        // Back into the loader from inside an attach: load, look up, name ourselves.
        WCHAR self[260];
        Inner = LoadLibraryW(u"LoaderTestA.dll");
        auto* value = Inner != nullptr ? (int (*)())GetProcAddress(Inner, "LoaderTestValue") : nullptr;
        if (value == nullptr || value() != 1 || GetModuleFileNameW(hinstDLL, self, 260) == 0
            || GetModuleHandleW(u"LoaderTestA") != Inner) {
            return FALSE;
        }
#endif
#ifdef LOADER_TEST_SELF
        HMODULE again = LoadLibraryW(u"" LOADER_TEST_NAME ".dll");
        if (again != (HMODULE)hinstDLL || !FreeLibrary(again)) {
            return FALSE;
        }
#endif
#ifdef LOADER_TEST_REFUSE
        return FALSE;
#endif
    } else if (fdwReason == DLL_PROCESS_DETACH) {
        Record("detach", lpvReserved);
#ifdef LOADER_TEST_NESTED
        FreeLibrary(Inner);
#endif
    }
    return TRUE;
}
