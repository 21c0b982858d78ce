// The published interface of the CNG sample back ends: the sample driver PymBCryptSample
// (\\.\PymBCryptSample and its two control codes) and the sample library
// PymBCryptSampleUserDll.dll (runUserTest). One test is described by a TestParameters record and
// answered by a TestResult record; both are wire formats, little-endian.
#pragma once

#include <devioctl.h>
#include <winnt.h>

#include <cstddef>

#define PYMBCRYPTSAMPLE_DEVICE u"\\Device\\PymBCryptSample"
#define PYMBCRYPTSAMPLE_LINK u"\\DosDevices\\PymBCryptSample"
#define PYMBCRYPTSAMPLE_PATH "\\\\.\\PymBCryptSample"

#define PYMBCRYPTSAMPLE_DEVICE_TYPE 0x9C41
// Input TestParameters, output TestResult: one benchmark test.
#define IOCTL_SAMPLE_RUN_TEST CTL_CODE(PYMBCRYPTSAMPLE_DEVICE_TYPE, 0x900, METHOD_BUFFERED, FILE_ANY_ACCESS)
// Input TestParameters, output TestResult: the interoperability test.
#define IOCTL_SAMPLE_INTEROP_TEST CTL_CODE(PYMBCRYPTSAMPLE_DEVICE_TYPE, 0x901, METHOD_BUFFERED, FILE_ANY_ACCESS)
static_assert(IOCTL_SAMPLE_RUN_TEST == 0x9C412400 && IOCTL_SAMPLE_INTEROP_TEST == 0x9C412404);

#define SAMPLE_NAME_CHARS 80
// Threads one test may ask for.
#define SAMPLE_MAX_THREADS 1024
// The data one symmetric test may hold: bufSize bytes for its plain text, its cipher text and
// each thread's output.
#define SAMPLE_MAX_DATA_BYTES (1ULL << 30)

#pragma pack(push, 1)
typedef struct _TestParameters {
    UINT32 numIter;
    UINT32 bufSize;
    UINT32 dwFlags; // BCRYPT_PAD_*
    UINT32 keyLength;
    UINT32 minThreads;
    UINT32 maxThreads;
    UINT32 numSoftThreads;
    UINT32 reserved1;
    UINT64 affinityMask;
    UINT8 sign;
    UINT8 verify;
    UINT8 encrypt;
    UINT8 decrypt;
    UINT8 derivekey;
    UINT8 symmetric;
    UINT8 testInterop;
    UINT8 generatekey;
    UINT8 finalizekey;
    UINT8 secretderive;
    UINT8 finalizesecret;
    UINT8 runInUserSpace;
    UINT8 usePymProvider;
    UINT8 secretagreement;
    WCHAR algorithm[SAMPLE_NAME_CHARS];
    WCHAR curveName[SAMPLE_NAME_CHARS];
    WCHAR chainMode[SAMPLE_NAME_CHARS];
    char testNameEnc[SAMPLE_NAME_CHARS];
    char testNameDec[SAMPLE_NAME_CHARS];
    char testNameSign[SAMPLE_NAME_CHARS];
    char testNameVerify[SAMPLE_NAME_CHARS];
    char testNameDerive[SAMPLE_NAME_CHARS];
    char testNameGenkey[SAMPLE_NAME_CHARS];
    char testNameFinakey[SAMPLE_NAME_CHARS];
    char testNameSecDerive[SAMPLE_NAME_CHARS];
    char testNameFinaSecret[SAMPLE_NAME_CHARS];
    char testNameSecretAgreement[SAMPLE_NAME_CHARS];
    UINT8 reserved2[2];
} TestParameters;

#define SAMPLE_TEXT_BYTES 512

typedef struct _TestResult {
    INT64 time; // nanoseconds
    UINT32 iterations;
    UINT32 coreLoad;    // percent
    UINT32 overallLoad; // percent
    UINT8 inputPlainText[SAMPLE_TEXT_BYTES];
    UINT8 pymEncryptedText[SAMPLE_TEXT_BYTES];
    UINT8 pymDecryptedText[SAMPLE_TEXT_BYTES]; // the cross-provider decryption
    UINT8 pymDecryptedTextNative[SAMPLE_TEXT_BYTES];
    UINT8 msEncryptedText[SAMPLE_TEXT_BYTES];
    UINT8 msDecryptedText[SAMPLE_TEXT_BYTES];
    INT32 interopFailed;
    char stage[SAMPLE_NAME_CHARS];
} TestResult;
#pragma pack(pop)

static_assert(sizeof(TestParameters) == 1336);
static_assert(offsetof(TestParameters, affinityMask) == 32 && offsetof(TestParameters, sign) == 40 &&
    offsetof(TestParameters, secretagreement) == 53 && offsetof(TestParameters, algorithm) == 54 &&
    offsetof(TestParameters, curveName) == 214 && offsetof(TestParameters, chainMode) == 374 &&
    offsetof(TestParameters, testNameEnc) == 534 && offsetof(TestParameters, testNameSecretAgreement) == 1254 &&
    offsetof(TestParameters, reserved2) == 1334);
static_assert(sizeof(TestResult) == 3176);
static_assert(offsetof(TestResult, iterations) == 8 && offsetof(TestResult, overallLoad) == 16 &&
    offsetof(TestResult, inputPlainText) == 20 && offsetof(TestResult, pymEncryptedText) == 532 &&
    offsetof(TestResult, pymDecryptedText) == 1044 && offsetof(TestResult, pymDecryptedTextNative) == 1556 &&
    offsetof(TestResult, msEncryptedText) == 2068 && offsetof(TestResult, interopFailed) == 3092 &&
    offsetof(TestResult, stage) == 3096);

// The scratch buffer a caller of runUserTest owns.
#define SAMPLE_USER_SCRATCH_BYTES 3184

// Runs one test of the record in the calling process and returns its result, which lies in
// Scratch (SAMPLE_USER_SCRATCH_BYTES bytes). Exported by PymBCryptSampleUserDll.dll.
extern "C" TestResult* runUserTest(void* Scratch, TestParameters* Parameters);
