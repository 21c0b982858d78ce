// The key derivation functions of agreed secrets: "HASH" and "HMAC" on the driver's hash
// handles, "SP800_56A_CONCAT" through the software provider's derivation, "TLS_PRF".
#pragma once

#include "algreg.h"
#include "bignum.h"

#define PYM_TLS_RESULT_LENGTH 48
#define PYM_TLS1_1_PROTOCOL 0x0302
#define PYM_TLS1_2_PROTOCOL 0x0303

// The parameter blocks of one TLS PRF call, each kind joined in list order.
typedef struct _TLS_PRF_PARAMETERS {
    PYM_FLAT_BUFFER Hash; // a wide name, NUL-terminated when it is complete
    PYM_FLAT_BUFFER Label;
    PYM_FLAT_BUFFER Seed;
    BOOLEAN HashGiven;
    ULONG Protocol;
} TLS_PRF_PARAMETERS;

// The DeriveKey slot of the ECDH and DH families: the secret's bytes to KdfDispatch, or to
// KdfRawSecret for "TRUNCATE" on a fixed curve's or a DH secret.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS KdfDeriveKey(_In_ PPYM_SECRET_OBJECT Secret, _In_ LPCWSTR KdfName,
    _In_opt_ BCryptBufferDesc* ParameterList, _Out_writes_bytes_opt_(OutputLength) PUCHAR Output,
    _In_ ULONG OutputLength, _Out_ PULONG ResultLength, _In_ ULONG Flags);

// A derivation of the secret bytes by name; no output is a size query. ResultLength is what
// was written, or for a size query what would be.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS KdfDispatch(_In_ LPCWSTR AlgorithmName, _In_ LPCWSTR KdfName,
    _In_reads_bytes_(SecretLength) const UCHAR* Secret, _In_ ULONG SecretLength,
    _In_opt_ BCryptBufferDesc* ParameterList, _Out_writes_bytes_opt_(OutputLength) PUCHAR Output,
    _In_ ULONG OutputLength, _Out_ PULONG ResultLength, _In_ ULONG Flags);

// "TRUNCATE": the raw secret whole and little-endian, the bytes reversed unless they are so
// already; no output is a size query, a shorter one takes nothing.
NTSTATUS KdfRawSecret(_In_reads_bytes_(SecretLength) const UCHAR* Secret, _In_ ULONG SecretLength,
    _In_ BOOLEAN LittleEndian, _Out_writes_bytes_opt_(Capacity) PUCHAR Output, _In_ ULONG Capacity,
    _Out_ PULONG ResultLength);

// The buffers of one type joined in list order into one zeroed pool block; none when they hold
// no bytes. Present tells whether the list has a buffer of the type, even an empty one. A list
// from a request holds at most PYM_MAX_KDF_PARAMETER_BYTES of them.
NTSTATUS KdfJoinBuffers(_In_opt_ const BCryptBufferDesc* List, _In_ ULONG Type, _Out_ PUCHAR* Block,
    _Out_ PULONG Length, _Out_ PBOOLEAN Present);

// "TLS_PRF": the 48-byte TLS master secret of the label, seed and protocol in the list; on the
// accelerator before Windows 10, through the software provider's TLS KDFs from Windows 10 on.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS KdfTlsPrf(_In_reads_bytes_(SecretLength) const UCHAR* Secret,
    _In_ ULONG SecretLength, _In_opt_ BCryptBufferDesc* ParameterList,
    _Out_writes_bytes_opt_(OutputLength) PUCHAR Output, _In_ ULONG OutputLength, _Out_ PULONG ResultLength,
    _In_ ULONG Flags);

// The 48 bytes of the TLS PRF of the checked parameters into an output of at least 48.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS TlsPrfSoftwarePath(_In_ const PYM_FLAT_BUFFER* Secret,
    _In_ const TLS_PRF_PARAMETERS* Parameters, _In_ BCryptBufferDesc* List,
    _Out_writes_bytes_(Capacity) PUCHAR Output, _In_ ULONG Capacity, _Out_ PULONG ResultLength);

// Per build: where the TLS PRF runs.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS TlsPrfDerive(_In_ const PYM_FLAT_BUFFER* Secret,
    _In_ const TLS_PRF_PARAMETERS* Parameters, _In_ BCryptBufferDesc* List,
    _Out_writes_bytes_(Capacity) PUCHAR Output, _In_ ULONG Capacity, _Out_ PULONG ResultLength);
// Per build: the agreed secret's bytes as the build's ECDH and DH secret objects hold them;
// STATUS_INVALID_HANDLE for an object that is not a secret.
NTSTATUS KdfSecretValue(_In_ PPYM_SECRET_OBJECT Secret, _In_ BOOLEAN IsDh, _Out_ PPYM_FLAT_BUFFER Value);
