// Crypto request dispatcher: checks a captured IOCTL_PYM_CNG_REQUEST and runs its operation.
#pragma once

#include <ntddk.h>
#include <bcrypt.h>

#include <pymprotocol.h>

#include "handletable.h"

// What the capture took from the caller: every check reads only these kernel copies.
typedef struct _PYM_CAPTURED_REQUEST {
    ULONG ProcessId;
    ULONG InputLength;
    ULONG Size;              // read once from the caller; the copy's header carries it too
    PUCHAR Copy;             // kernel copy of the request, CopyLength bytes (at least 12)
    ULONG CopyLength;
    PUCHAR Output;           // system mapping of the caller's output, or none
    ULONG OutputLength;
    PUCHAR Padding;          // kernel copy of the padding record, or none
    ULONG PaddingLength;
    NTSTATUS PaddingStatus;  // why a named record is missing: too large, or no memory for its copy
} PYM_CAPTURED_REQUEST, *PPYM_CAPTURED_REQUEST;

typedef union _PYM_PADDING_INFO {
    BCRYPT_PKCS1_PADDING_INFO Pkcs1;
    BCRYPT_OAEP_PADDING_INFO Oaep;
    BCRYPT_PSS_PADDING_INFO Pss;
} PYM_PADDING_INFO;

// One operation's view of its request: the objects its handles named (held until it returns),
// each only when its entry is of a type the operation takes, its padding structure, and what
// it reports.
typedef struct _PYM_DISPATCH_CONTEXT {
    PPYM_CAPTURED_REQUEST Request;
    PVOID Object;
    PYM_HANDLE_TYPE ObjectType; // the type of Object's entry
    PVOID PublicKey;
    PVOID PaddingInfo;
    PYM_PADDING_INFO PaddingStorage;
    ULONG_PTR BytesReturned;
} PYM_DISPATCH_CONTEXT, *PPYM_DISPATCH_CONTEXT;

// Checks the request, resolves its handles and runs its operation; returns the Status that
// goes into the request's header and sets the bytes returned.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS DispatchCngRequest(_In_ PPYM_CAPTURED_REQUEST Request,
    _Out_ PULONG_PTR BytesReturned);

// Builds the CNG padding structure from a copied padding record; *PaddingInfo is none when the
// flags name no structure or there is no record.
NTSTATUS MapUserBuffer(_In_reads_bytes_opt_(Length) PUCHAR Record, _In_ ULONG Length, _In_ ULONG Flags,
    _Out_ PYM_PADDING_INFO* Storage, _Out_ PVOID* PaddingInfo);

// The padding record a copied request points to, when its operation carries one.
BOOLEAN DispatchPaddingRecord(_In_reads_bytes_(CopyLength) const UCHAR* Copy, _In_ ULONG CopyLength,
    _Out_ PULONG64 Address, _Out_ PULONG Length);
