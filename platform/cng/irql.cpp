// IRQL rules of the BCrypt API in kernel mode: PASSIVE_LEVEL, or up to DISPATCH_LEVEL on
// handles opened with BCRYPT_PROV_DISPATCH.
#include "cng.h"

#include <ntkeapi.h>

// Present only in processes that carry the kernel; user programs have no IRQL.
#pragma weak HylAssertIrqlAtMost

void CngCheckIrql(ULONG OpenFlags, const char* Function)
{
#ifndef NDEBUG
    if (HylAssertIrqlAtMost != nullptr) {
        HylAssertIrqlAtMost((OpenFlags & BCRYPT_PROV_DISPATCH) != 0 ? DISPATCH_LEVEL : PASSIVE_LEVEL, Function);
    }
#endif
}
