// Built-in tests of the control device: AES known answers through the AES provider, RSA round
// trips, key generation, signatures and throughput through the operation fronts.
#pragma once

#include <ntddk.h>

#include <pymprotocol.h>

// Operations of each loop of the throughput test.
#define PYM_SELF_TEST_RSA_OPERATIONS 100000

// A result that differs from the known answer or from the input it should give back.
#define PYM_SELF_TEST_MISMATCH STATUS_DATA_ERROR

// The built-in 2048-bit RSA test key pair (test data, not a secret) as an RSAPRIVATEBLOB.
extern const UCHAR PymSelfTestRsaKey[539];

_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS SelfTestAesCbc(VOID);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS SelfTestAesCcm(VOID);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS SelfTestAesGcm(VOID);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS SelfTestRsaEncryptDecrypt(_In_ ULONG PaddingFlag);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS SelfTestRsaKeyGen(VOID);
// Fills the record's counts and whole seconds with the operations actually run.
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS SelfTestRsaThroughput(_Inout_ PPYM_SELF_TEST_RESULT Result);
_IRQL_requires_(PASSIVE_LEVEL) NTSTATUS SelfTestRsaSignVerify(_In_ ULONG PaddingFlag);
VOID SelfTestHexDump(_In_reads_bytes_(Length) const UCHAR* Bytes, _In_ ULONG Length);

// The record of one of the six test codes, words not set left 0; one test at a time, a caller
// while another runs getting STATUS_DEVICE_BUSY in word 0.
_IRQL_requires_(PASSIVE_LEVEL) VOID SelfTestRun(_In_ ULONG IoControlCode, _Out_ PPYM_SELF_TEST_RESULT Result);
