// The TLS PRF's accelerator half: the label codes and hash identifiers of entries 44 and 45 and
// the two PRFs on them. KdfTlsPrf (kdf.h) chooses between them and the software provider.
#pragma once

#include <ntddk.h>
#include <bcrypt.h>

#include "bignum.h"

// The ACCEL_TLS_LABEL of a label that is one the accelerator holds, whole, else the code of a
// label sent as it is: a longer label (a terminating NUL included) is given as it stands, so the
// accelerator derives what software derives from it.
ULONG TlsLabelToAcceleratorCode(_In_ const PYM_FLAT_BUFFER* Label);
// The ACCEL_HASH_ID of a wide hash name that ends within its bytes; AccelHashNone for others.
ULONG HashNameToAcceleratorId(_In_ const PYM_FLAT_BUFFER* HashName);

// TLS 1.0 and 1.1's PRF on entry 44 into the first 48 bytes of a result of at least 48.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS TlsPrfOnAccelerator(_In_ const PYM_FLAT_BUFFER* Secret,
    _In_ const PYM_FLAT_BUFFER* Seed, _In_ const PYM_FLAT_BUFFER* Label, _Inout_opt_ PPYM_FLAT_BUFFER Result);
// TLS 1.2's PRF on entry 45 with "MD5", "SHA256", "SHA384" or "SHA512".
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS Tls12PrfOnAccelerator(_In_ const PYM_FLAT_BUFFER* Secret,
    _In_ const PYM_FLAT_BUFFER* Seed, _In_ const PYM_FLAT_BUFFER* Label, _In_ const PYM_FLAT_BUFFER* HashName,
    _Inout_opt_ PPYM_FLAT_BUFFER Result);
