// Checks of the process's own memory, made by reading it through the kernel, so a bad address
// is reported instead of faulting. What was read may be a key: the copy is wiped.
#include "private.h"

#include <sys/uio.h>
#include <unistd.h>

HYL_PLATFORM_API BOOL IsBadReadPtr(const VOID* lp, UINT_PTR ucb)
{
    if (ucb == 0) {
        return FALSE;
    }
    if (lp == NULL || (UINT_PTR)lp + ucb < (UINT_PTR)lp) {
        return TRUE;
    }
    char sink[4096];
    BOOL bad = FALSE;
    for (UINT_PTR done = 0; done < ucb && !bad;) {
        UINT_PTR take = ucb - done < sizeof(sink) ? ucb - done : sizeof(sink);
        iovec local = {sink, take};
        iovec remote = {(char*)lp + done, take};
        bad = process_vm_readv(getpid(), &local, 1, &remote, 1, 0) != (ssize_t)take;
        done += take;
    }
    RtlSecureZeroMemory(sink, sizeof(sink));
    return bad;
}
