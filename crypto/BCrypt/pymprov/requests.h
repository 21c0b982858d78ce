// The operations of the crypto request protocol: each reads its kernel copy, calls its front
// and hands new objects to the requesting process's handle table.
#pragma once

#include "dispatch.h"

#define PYM_SECRET_DATA_PROPERTY u"HylSecretData"

typedef NTSTATUS PYM_REQUEST_ROUTINE(_Inout_ PPYM_DISPATCH_CONTEXT Context);

PYM_REQUEST_ROUTINE RequestOpenAlgorithmProvider;
PYM_REQUEST_ROUTINE RequestExportKey;
PYM_REQUEST_ROUTINE RequestSignHash;
PYM_REQUEST_ROUTINE RequestVerifySignature;
PYM_REQUEST_ROUTINE RequestGenerateKeyPair;
PYM_REQUEST_ROUTINE RequestFinalizeKeyPair;
PYM_REQUEST_ROUTINE RequestImportKeyPair;
PYM_REQUEST_ROUTINE RequestGetProperty;
PYM_REQUEST_ROUTINE RequestSetProperty;
PYM_REQUEST_ROUTINE RequestEncrypt;
PYM_REQUEST_ROUTINE RequestDecrypt;
PYM_REQUEST_ROUTINE RequestSecretAgreement;
PYM_REQUEST_ROUTINE RequestDeriveKey;
