// Process and thread identity: the Linux process and thread ids.
#include <winbase.h>

#include <unistd.h>

HYL_PLATFORM_API DWORD GetCurrentProcessId(void) { return (DWORD)getpid(); }

HYL_PLATFORM_API DWORD GetCurrentThreadId(void) { return (DWORD)gettid(); }
