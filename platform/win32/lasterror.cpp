// The calling thread's last-error code, one per thread for the whole process.
#include <winbase.h>

namespace {

thread_local DWORD LastError = ERROR_SUCCESS;

} // namespace

HYL_PLATFORM_API DWORD GetLastError(void) { return LastError; }

HYL_PLATFORM_API VOID SetLastError(DWORD dwErrCode) { LastError = dwErrCode; }
