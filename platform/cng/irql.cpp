// IRQL rules of the BCrypt API in kernel mode: PASSIVE_LEVEL, or up to DISPATCH_LEVEL on
// handles opened with BCRYPT_PROV_DISPATCH.
#include "cng.h"

#include <ntkeapi.h>

// User threads never leave PASSIVE_LEVEL, so the rule holds in user processes by itself.
void CngCheckIrql(ULONG OpenFlags, const char* Function)
{
#ifndef NDEBUG
    HylAssertIrqlAtMost((OpenFlags & BCRYPT_PROV_DISPATCH) != 0 ? DISPATCH_LEVEL : PASSIVE_LEVEL, Function);
#endif
}
