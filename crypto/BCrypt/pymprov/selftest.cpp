// The self tests of the control device. Each test releases everything it made before it
// returns; its status is that of the first step that failed, a result that differs from what
// it should be included.
#include "selftest.h"

#include <bcrypt.h>

#include "aes.h"
#include "fronts.h"
#include "pymprov.h"

#include <pymtrace.h>

// Checks the provider's AES and RSA entry points from inside the driver and reports through trace
// messages and a result record. SelfTestRun admits one test at a time and picks it by control
// code. The AES tests share one course driven by a vector of known answers. The RSA tests on the
// built-in key share another, which opens the algorithm, imports both key halves, allocates
// buffers and calls a test body passed as a function. Setup leaves unused handles and buffers NULL
// so that the common cleanup can run after a failure at any step.
DEFINE_TRACE_MESSAGE_GUID(PymTraceProvider, 0x2b7c94e1, 0x6d05, 0x4f3a, 0x9e, 0x48, 0x71, 0xc3, 0x0a, 0x5f, 0xd2, 0x96);

// Trace messages of this file.
#define TRACE_HEX_EMPTY 1           // an empty buffer
#define TRACE_HEX_BYTE 2            // byte value
#define TRACE_HEX_SEPARATOR 3       // after a byte within a group of 8
#define TRACE_HEX_GROUP_SEPARATOR 4 // after the 8th, 16th, ... byte
#define TRACE_HEX_LINE_END 5
#define TRACE_AES_FAILED 6      // chaining mode, step, status
#define TRACE_AES_PASSED 7      // chaining mode
#define TRACE_RSA_FAILED 8      // test, step, status
#define TRACE_RSA_PASSED 9      // test
#define TRACE_RSA_THROUGHPUT 10 // step, operations run, whole seconds

// Used both for the allocation and as the size told to AesGenerateKey, so the two cannot drift
// apart.
#define SELF_TEST_AES_KEY_OBJECT 4096
// Room for one ciphertext, plaintext or tag. The longest vector has 60 bytes, and a longer one
// must stay within this size.
#define SELF_TEST_AES_BUFFER 200
// The built-in key must have this size: RsaOpen compares the block length with 2048 / 8 = 256.
#define SELF_TEST_RSA_BITS 2048
#define SELF_TEST_SHA1_LENGTH 20

// Sends one message per byte and one per separator. For 20 bytes there is a line end after the
// 16th and another after the 20th.
VOID SelfTestHexDump(const UCHAR* Bytes, ULONG Length)
{
    if (Length == 0) {
        TraceMessageId(TRACE_HEX_EMPTY);
        return;
    }
    for (ULONG i = 0; i < Length; i++) {
        TraceMessageId(TRACE_HEX_BYTE, Bytes[i]);
        TraceMessageId((i + 1) % 8 == 0 ? TRACE_HEX_GROUP_SEPARATOR : TRACE_HEX_SEPARATOR);
        if ((i + 1) % 16 == 0) {
            TraceMessageId(TRACE_HEX_LINE_END);
        }
    }
    // A length that is a multiple of 16 had its last line ended inside the loop, so a second line
    // end would leave an empty line.
    if (Length % 16 != 0) {
        TraceMessageId(TRACE_HEX_LINE_END);
    }
}

// Steps of the tests, as their failure traces name them.
enum SELF_TEST_STEP {
    // The numbers run on from 1 and appear in the failure traces, so a step inserted in the middle
    // would change the meaning of those after it.
    SelfTestStepMemory = 1,
    SelfTestStepOpen,
    SelfTestStepMode,
    SelfTestStepKey,
    SelfTestStepEncrypt,
    // Used by the AES known-answer comparison and by the RSA test that compares the results of
    // both key handles.
    SelfTestStepCiphertext,
    SelfTestStepTag,
    SelfTestStepDecrypt,
    SelfTestStepPlaintext,
    SelfTestStepImportPublic,
    SelfTestStepBlockLength,
    SelfTestStepImportPrivate,
    SelfTestStepPrivateEncrypt,
    SelfTestStepSign,
    SelfTestStepVerify,
    SelfTestStepGenerate,
    SelfTestStepFinalize,
    SelfTestStepDestroy,
    SelfTestStepClose,
};

// Known answers: NIST SP 800-38A F.2.1 (CBC), SP 800-38C example 2 (CCM) and test case 4 of the
// GCM specification. Test data, not secrets.
static const UCHAR AesCbcKey[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6, 0xab, 0xf7, 0x15, 0x88, 0x09,
    0xcf, 0x4f, 0x3c};
static const UCHAR AesCbcIv[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c,
    0x0d, 0x0e, 0x0f};
// Two full blocks, so the second one depends on chaining from the first, and no padding is needed.
static const UCHAR AesCbcPlaintext[32] = {0x6b, 0xc1, 0xbe, 0xe2, 0x2e, 0x40, 0x9f, 0x96, 0xe9, 0x3d, 0x7e, 0x11,
    0x73, 0x93, 0x17, 0x2a, 0xae, 0x2d, 0x8a, 0x57, 0x1e, 0x03, 0xac, 0x9c, 0x9e, 0xb7, 0x6f, 0xac, 0x45, 0xaf, 0x8e,
    0x51};
static const UCHAR AesCbcCiphertext[32] = {0x76, 0x49, 0xab, 0xac, 0x81, 0x19, 0xb2, 0x46, 0xce, 0xe9, 0x8e, 0x9b,
    0x12, 0xe9, 0x19, 0x7d, 0x50, 0x86, 0xcb, 0x9b, 0x50, 0x72, 0x19, 0xee, 0x95, 0xdb, 0x11, 0x3a, 0x91, 0x76, 0x78,
    0xb2};

static const UCHAR AesCcmKey[16] = {0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x4b, 0x4c,
    0x4d, 0x4e, 0x4f};
static const UCHAR AesCcmNonce[8] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0x16, 0x17};
static const UCHAR AesCcmAad[16] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c,
    0x0d, 0x0e, 0x0f};
static const UCHAR AesCcmPlaintext[16] = {0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x2b,
    0x2c, 0x2d, 0x2e, 0x2f};
// The ciphertext followed by the 6-byte tag.
static const UCHAR AesCcmCiphertext[22] = {0xd2, 0xa1, 0xf0, 0xe0, 0x51, 0xea, 0x5f, 0x62, 0x08, 0x1a, 0x77, 0x92,
    0x07, 0x3d, 0x59, 0x3d, 0x1f, 0xc6, 0x4f, 0xbf, 0xac, 0xcd};

static const UCHAR AesGcmKey[16] = {0xfe, 0xff, 0xe9, 0x92, 0x86, 0x65, 0x73, 0x1c, 0x6d, 0x6a, 0x8f, 0x94, 0x67,
    0x30, 0x83, 0x08};
static const UCHAR AesGcmNonce[12] = {0xca, 0xfe, 0xba, 0xbe, 0xfa, 0xce, 0xdb, 0xad, 0xde, 0xca, 0xf8, 0x88};
static const UCHAR AesGcmAad[20] = {0xfe, 0xed, 0xfa, 0xce, 0xde, 0xad, 0xbe, 0xef, 0xfe, 0xed, 0xfa, 0xce, 0xde,
    0xad, 0xbe, 0xef, 0xab, 0xad, 0xda, 0xd2};
// Three full blocks and one of 12 bytes, so a partial last block is covered as well.
static const UCHAR AesGcmPlaintext[60] = {0xd9, 0x31, 0x32, 0x25, 0xf8, 0x84, 0x06, 0xe5, 0xa5, 0x59, 0x09, 0xc5,
    0xaf, 0xf5, 0x26, 0x9a, 0x86, 0xa7, 0xa9, 0x53, 0x15, 0x34, 0xf7, 0xda, 0x2e, 0x4c, 0x30, 0x3d, 0x8a, 0x31, 0x8a,
    0x72, 0x1c, 0x3c, 0x0c, 0x95, 0x95, 0x68, 0x09, 0x53, 0x2f, 0xcf, 0x0e, 0x24, 0x49, 0xa6, 0xb5, 0x25, 0xb1, 0x6a,
    0xed, 0xf5, 0xaa, 0x0d, 0xe6, 0x57, 0xba, 0x63, 0x7b, 0x39};
static const UCHAR AesGcmCiphertext[60] = {0x42, 0x83, 0x1e, 0xc2, 0x21, 0x77, 0x74, 0x24, 0x4b, 0x72, 0x21, 0xb7,
    0x84, 0xd0, 0xd4, 0x9c, 0xe3, 0xaa, 0x21, 0x2f, 0x2c, 0x02, 0xa4, 0xe0, 0x35, 0xc1, 0x7e, 0x23, 0x29, 0xac, 0xa1,
    0x2e, 0x21, 0xd5, 0x14, 0xb2, 0x54, 0x66, 0x93, 0x1c, 0x7d, 0x8f, 0x6a, 0x5a, 0xac, 0x84, 0xaa, 0x05, 0x1b, 0xa3,
    0x0b, 0x39, 0x6a, 0x0a, 0xac, 0x97, 0x3d, 0x58, 0xe0, 0x91};
static const UCHAR AesGcmTag[16] = {0x5b, 0xc9, 0x4f, 0xbc, 0x32, 0x21, 0xa5, 0xdb, 0x94, 0xfa, 0xe9, 0x5a, 0xe7,
    0x12, 0x1a, 0x47};

// Describes one known-answer test completely, so that CBC, CCM and GCM run through the same code.
// The pointers refer to static arrays and are not owned.
typedef struct _SELF_TEST_AES_VECTOR {
    LPCWSTR Mode;
    const UCHAR* Key; // 16 bytes
    const UCHAR* Iv;  // CBC: the IV; CCM, GCM: the nonce
    ULONG IvLength;
    const UCHAR* Aad;
    ULONG AadLength;
    const UCHAR* Plaintext;
    // Holds for plaintext and ciphertext alike, as the tests expect both to have the same length.
    ULONG Length;
    const UCHAR* Ciphertext;
    const UCHAR* Tag;
    ULONG TagLength; // 0: not an authenticated mode
} SELF_TEST_AES_VECTOR;

static const SELF_TEST_AES_VECTOR AesCbcVector = {BCRYPT_CHAIN_MODE_CBC, AesCbcKey, AesCbcIv, sizeof(AesCbcIv), NULL,
    0, AesCbcPlaintext, sizeof(AesCbcPlaintext), AesCbcCiphertext, NULL, 0};
// The tag is the tail of the ciphertext array: it starts at offset 16 and has 22 - 16 = 6 bytes.
static const SELF_TEST_AES_VECTOR AesCcmVector = {BCRYPT_CHAIN_MODE_CCM, AesCcmKey, AesCcmNonce, sizeof(AesCcmNonce),
    AesCcmAad, sizeof(AesCcmAad), AesCcmPlaintext, sizeof(AesCcmPlaintext), AesCcmCiphertext,
    AesCcmCiphertext + sizeof(AesCcmPlaintext), sizeof(AesCcmCiphertext) - sizeof(AesCcmPlaintext)};
static const SELF_TEST_AES_VECTOR AesGcmVector = {BCRYPT_CHAIN_MODE_GCM, AesGcmKey, AesGcmNonce, sizeof(AesGcmNonce),
    AesGcmAad, sizeof(AesGcmAad), AesGcmPlaintext, sizeof(AesGcmPlaintext), AesGcmCiphertext, AesGcmTag,
    sizeof(AesGcmTag)};

// The buffers of one AES test, each from PoolAllocateZeroed.
typedef struct _SELF_TEST_AES_BUFFERS {
    PUCHAR KeyObject;
    PUCHAR Ciphertext;
    PUCHAR Decrypted;
    // Allocated for authenticated modes alone and NULL for CBC. Encryption writes the tag here and
    // decryption gets the same buffer.
    PUCHAR Tag;
} SELF_TEST_AES_BUFFERS;

// Traces the failure and hands the status back, so a failing step can be reported and returned in
// one statement.
static NTSTATUS AesFailed(_In_ const SELF_TEST_AES_VECTOR* Vector, _In_ ULONG Step, _In_ NTSTATUS Status)
{
    TraceMessageId(TRACE_AES_FAILED, Vector->Mode, Step, Status);
    return Status;
}

// Encrypts the known plaintext, compares ciphertext and tag with the known answers, decrypts
// and compares the result with the plaintext.
static NTSTATUS AesRoundTrip(_In_ const SELF_TEST_AES_VECTOR* Vector, _In_ BCRYPT_KEY_HANDLE Key,
    _In_ const SELF_TEST_AES_BUFFERS* Buffers)
{
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO information;
    // The macro clears the structure and sets its size and version, so it has to come before the
    // fields are filled in.
    BCRYPT_INIT_AUTH_MODE_INFO(information);
    information.pbNonce = (PUCHAR)Vector->Iv;
    information.cbNonce = Vector->IvLength;
    information.pbAuthData = (PUCHAR)Vector->Aad;
    information.cbAuthData = Vector->AadLength;
    // The same structure serves both directions: the tag that encryption leaves in this buffer is
    // the one decryption is given to check.
    information.pbTag = Buffers->Tag;
    information.cbTag = Vector->TagLength;
    BOOLEAN authenticated = Vector->TagLength != 0;
    // CBC gets no mode information and an IV instead. The authenticated modes take their nonce
    // from the structure and get no IV.
    PVOID info = authenticated ? &information : NULL;
    // CBC chains the IV in place: one copy per direction.
    UCHAR iv[2][PYM_AES_BLOCK_LENGTH] = {};
    ULONG ivLength = authenticated ? 0 : PYM_AES_BLOCK_LENGTH;
    if (!authenticated) {
        // Encryption changes its copy, so decryption needs one that still holds the starting IV.
        RtlCopyMemory(iv[0], Vector->Iv, PYM_AES_BLOCK_LENGTH);
        RtlCopyMemory(iv[1], Vector->Iv, PYM_AES_BLOCK_LENGTH);
    }

    ULONG encrypted = 0;
    NTSTATUS status = AesEncrypt(Key, (PUCHAR)Vector->Plaintext, Vector->Length, info,
        authenticated ? NULL : iv[0], ivLength, Buffers->Ciphertext, SELF_TEST_AES_BUFFER, &encrypted, 0);
    if (!NT_SUCCESS(status)) {
        return AesFailed(Vector, SelfTestStepEncrypt, status);
    }
    // Dumped before the comparison as plaintext, result and expected ciphertext, so the trace
    // shows all three on a mismatch too.
    SelfTestHexDump(Vector->Plaintext, Vector->Length);
    SelfTestHexDump(Buffers->Ciphertext, encrypted);
    SelfTestHexDump(Vector->Ciphertext, Vector->Length);
    // The length is compared first, so a short result counts as a mismatch even if its bytes
    // agree.
    if (encrypted != Vector->Length || !RtlEqualMemory(Buffers->Ciphertext, Vector->Ciphertext, Vector->Length)) {
        return AesFailed(Vector, SelfTestStepCiphertext, PYM_SELF_TEST_MISMATCH);
    }
    if (authenticated) {
        SelfTestHexDump(Buffers->Tag, Vector->TagLength);
        SelfTestHexDump(Vector->Tag, Vector->TagLength);
        if (!RtlEqualMemory(Buffers->Tag, Vector->Tag, Vector->TagLength)) {
            return AesFailed(Vector, SelfTestStepTag, PYM_SELF_TEST_MISMATCH);
        }
    }

    ULONG decrypted = 0;
    // Decrypts the ciphertext just produced, which by now is known to equal the expected one. A
    // failure from here on therefore concerns decryption.
    status = AesDecrypt(Key, Buffers->Ciphertext, encrypted, info, authenticated ? NULL : iv[1], ivLength,
        Buffers->Decrypted, SELF_TEST_AES_BUFFER, &decrypted, 0);
    if (!NT_SUCCESS(status)) {
        return AesFailed(Vector, SelfTestStepDecrypt, status);
    }
    SelfTestHexDump(Buffers->Decrypted, decrypted);
    if (decrypted != Vector->Length || !RtlEqualMemory(Buffers->Decrypted, Vector->Plaintext, Vector->Length)) {
        return AesFailed(Vector, SelfTestStepPlaintext, PYM_SELF_TEST_MISMATCH);
    }
    TraceMessageId(TRACE_AES_PASSED, Vector->Mode);
    return status;
}

// CBC sets the mode on its key, CCM and GCM on the algorithm before the key is made.
static NTSTATUS AesMakeKey(_In_ const SELF_TEST_AES_VECTOR* Vector, _In_ BCRYPT_ALG_HANDLE Algorithm,
    _Out_ BCRYPT_KEY_HANDLE* Key, _In_ PUCHAR KeyObject)
{
    BOOLEAN authenticated = Vector->TagLength != 0;
    NTSTATUS status;
    if (authenticated) {
        // The 32 is the size in bytes of a mode name such as ChainingModeCBC: 15 wide characters
        // and the terminator, 16 * 2. A mode name of another length would need another value.
        status = AesSetProperty(Algorithm, BCRYPT_CHAINING_MODE, (PUCHAR)Vector->Mode, 32, 0);
        if (!NT_SUCCESS(status)) {
            return AesFailed(Vector, SelfTestStepMode, status);
        }
    }
    // The key lives in KeyObject, so that buffer must outlast the key handle.
    status = AesGenerateKey(Algorithm, Key, KeyObject, SELF_TEST_AES_KEY_OBJECT, (PUCHAR)Vector->Key, 16, 0);
    if (!NT_SUCCESS(status)) {
        *Key = NULL;
        return AesFailed(Vector, SelfTestStepKey, status);
    }
    if (!authenticated) {
        // If this fails the key already exists. Its handle stays in Key, and SelfTestAes destroys
        // it.
        status = AesSetProperty(*Key, BCRYPT_CHAINING_MODE, (PUCHAR)Vector->Mode, 32, 0);
        if (!NT_SUCCESS(status)) {
            return AesFailed(Vector, SelfTestStepMode, status);
        }
    }
    return status;
}

// Runs one vector from allocation to cleanup. Each step starts only if the status is still good,
// and the cleanup at the end runs in every case.
static NTSTATUS SelfTestAes(_In_ const SELF_TEST_AES_VECTOR* Vector)
{
    PAGED_CODE();
    // Starts with all pointers NULL, so a buffer that was not requested, such as CBC's tag, can be
    // told from one that was.
    SELF_TEST_AES_BUFFERS buffers = {};
    buffers.KeyObject = (PUCHAR)PoolAllocateZeroed(SELF_TEST_AES_KEY_OBJECT, NonPagedPoolNx);
    buffers.Ciphertext = (PUCHAR)PoolAllocateZeroed(SELF_TEST_AES_BUFFER, NonPagedPoolNx);
    buffers.Decrypted = (PUCHAR)PoolAllocateZeroed(SELF_TEST_AES_BUFFER, NonPagedPoolNx);
    if (Vector->TagLength != 0) {
        buffers.Tag = (PUCHAR)PoolAllocateZeroed(SELF_TEST_AES_BUFFER, NonPagedPoolNx);
    }
    NTSTATUS status = STATUS_SUCCESS;
    if (buffers.KeyObject == NULL || buffers.Ciphertext == NULL || buffers.Decrypted == NULL ||
        (Vector->TagLength != 0 && buffers.Tag == NULL)) {
        status = AesFailed(Vector, SelfTestStepMemory, STATUS_NO_MEMORY);
    }
    BCRYPT_ALG_HANDLE algorithm = NULL;
    if (NT_SUCCESS(status)) {
        status = AesOpenAlgorithmProvider(&algorithm, BCRYPT_AES_ALGORITHM, 0);
        if (!NT_SUCCESS(status)) {
            // Cleared so that the cleanup does not close a handle that was not opened.
            algorithm = NULL;
            AesFailed(Vector, SelfTestStepOpen, status);
        }
    }
    BCRYPT_KEY_HANDLE key = NULL;
    if (NT_SUCCESS(status)) {
        status = AesMakeKey(Vector, algorithm, &key, buffers.KeyObject);
    }
    if (NT_SUCCESS(status)) {
        status = AesRoundTrip(Vector, key, &buffers);
    }
    // The order matters: the key goes before the algorithm it was made from, and both go before
    // the key object's memory is freed.
    if (key != NULL) {
        AesDestroyKey(key);
    }
    if (algorithm != NULL) {
        AesCloseAlgorithmProvider(algorithm, 0);
    }
    PoolFree(buffers.KeyObject);
    PoolFree(buffers.Ciphertext);
    PoolFree(buffers.Decrypted);
    PoolFree(buffers.Tag);
    return status;
}

NTSTATUS SelfTestAesCbc(VOID)
{
    return SelfTestAes(&AesCbcVector);
}

NTSTATUS SelfTestAesCcm(VOID)
{
    return SelfTestAes(&AesCcmVector);
}

NTSTATUS SelfTestAesGcm(VOID)
{
    return SelfTestAes(&AesGcmVector);
}

// An RSAPRIVATEBLOB (header, exponent, modulus, primes) made once with OpenSSL; its public half
// is the header and the first two numbers.
const UCHAR PymSelfTestRsaKey[539] = {
    0x52, 0x53, 0x41, 0x32, 0x00, 0x08, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
    0x80, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0xd6, 0x28, 0x14, 0x26, 0x3a,
    0x6a, 0x76, 0xc4, 0xe1, 0x93, 0xa2, 0x17, 0x8a, 0xea, 0xd3, 0x48, 0x84, 0x3f, 0x57, 0x25, 0x17,
    0xd2, 0x5c, 0xd8, 0xc8, 0x80, 0x3f, 0x8c, 0x04, 0x33, 0xa7, 0x0c, 0x57, 0x96, 0xef, 0xaf, 0x2d,
    0x52, 0x4a, 0xfb, 0x14, 0xe7, 0xbd, 0x96, 0xdb, 0x17, 0x19, 0x3d, 0x0a, 0x9e, 0x63, 0xa2, 0x69,
    0xa9, 0xf3, 0x07, 0xad, 0x92, 0x38, 0x9b, 0xbf, 0xb0, 0x1c, 0x76, 0x39, 0x92, 0xf2, 0x69, 0xdc,
    0xaa, 0xf7, 0x75, 0x88, 0xab, 0x6b, 0x31, 0x95, 0xcb, 0xa4, 0x17, 0x51, 0x66, 0xf4, 0x6d, 0xbb,
    0xdf, 0x7b, 0x36, 0x01, 0xf2, 0x1d, 0x5b, 0x24, 0xc8, 0x8b, 0xb6, 0x75, 0x3a, 0xf3, 0x2c, 0x6a,
    0xcc, 0x81, 0xf0, 0x09, 0x8f, 0xed, 0x7d, 0x33, 0xb0, 0x43, 0x23, 0x56, 0xb0, 0x37, 0x43, 0x9c,
    0x2b, 0x34, 0xb1, 0xa1, 0xe5, 0x6f, 0xef, 0x24, 0xa1, 0x06, 0x3c, 0xd9, 0x23, 0xa3, 0xe8, 0xb3,
    0x99, 0x68, 0xcc, 0xb0, 0x8b, 0xf2, 0xc3, 0x42, 0xef, 0x1e, 0x90, 0x60, 0xca, 0x55, 0x93, 0x5e,
    0x04, 0x04, 0xe3, 0xb3, 0xb8, 0x45, 0xa2, 0x7b, 0x66, 0x74, 0x64, 0x32, 0x75, 0x51, 0x16, 0xd9,
    0x6b, 0x0e, 0x47, 0x1c, 0xf3, 0x49, 0x53, 0x7f, 0x42, 0x0c, 0xa9, 0x1d, 0xc6, 0x55, 0x9f, 0x44,
    0x8d, 0x2d, 0xa2, 0xb0, 0x2e, 0x49, 0xdd, 0x6f, 0x1f, 0x93, 0xc6, 0x77, 0x7a, 0x01, 0xeb, 0x55,
    0x39, 0x0a, 0xc0, 0xd1, 0x25, 0x12, 0x97, 0x59, 0x47, 0x52, 0x4f, 0xdf, 0x0c, 0x6e, 0xed, 0x7c,
    0x53, 0x50, 0xd0, 0x04, 0xea, 0xde, 0x54, 0x9a, 0x55, 0x68, 0x34, 0x70, 0x29, 0xcc, 0xae, 0x7e,
    0x25, 0x5c, 0xd4, 0xb5, 0xe7, 0x23, 0xd6, 0xd9, 0xed, 0x48, 0x3d, 0xe5, 0x63, 0xf7, 0x83, 0xe7,
    0x88, 0xc2, 0x92, 0x68, 0xd5, 0xab, 0x72, 0x5f, 0x59, 0x46, 0x25, 0xfb, 0x75, 0x10, 0xba, 0xfd,
    0xdd, 0x4c, 0x37, 0x00, 0xd5, 0x25, 0xff, 0x1c, 0x40, 0xad, 0xb5, 0x3b, 0xeb, 0x86, 0x3a, 0x92,
    0xd8, 0x55, 0xcb, 0xcb, 0x65, 0xd9, 0x79, 0x60, 0xb6, 0xb4, 0xf1, 0xe1, 0xde, 0x4c, 0xd4, 0xf5,
    0xa7, 0x30, 0x8e, 0xd9, 0xe2, 0xf1, 0x87, 0x39, 0x0b, 0x1b, 0xa7, 0xd2, 0xc5, 0xcd, 0x56, 0xd1,
    0x4a, 0x5d, 0x00, 0xb4, 0xa2, 0x1d, 0xb9, 0x36, 0xdf, 0x82, 0xb9, 0x6d, 0x33, 0x09, 0x2d, 0x47,
    0x01, 0xab, 0x12, 0xe7, 0xc7, 0xf9, 0xea, 0xab, 0x66, 0xe5, 0xb8, 0x8d, 0x27, 0xf8, 0xeb, 0x83,
    0x05, 0x94, 0xe1, 0x40, 0x3c, 0x94, 0xbd, 0x36, 0x32, 0xb7, 0x17, 0xfa, 0x2e, 0xf1, 0x63, 0x88,
    0x07, 0xd8, 0x3e, 0xc1, 0xcb, 0xe3, 0xcf, 0x71, 0x9a, 0x6d, 0xbf, 0x8e, 0x5d, 0xca, 0x87, 0x3b,
    0x96, 0x24, 0x58, 0xd9, 0xe7, 0x7a, 0x33, 0x9b, 0xaa, 0x02, 0x8d, 0xda, 0x06, 0x81, 0x74, 0xae,
    0x78, 0xd5, 0x91, 0xf5, 0xd5, 0x20, 0xe5, 0x27, 0x64, 0xb8, 0x59, 0x4f, 0xef, 0xa5, 0x8d, 0xef,
    0x38, 0x93, 0x1e, 0x00, 0xfe, 0xda, 0x36, 0x67, 0xa8, 0xad, 0xf2, 0x97, 0xbb, 0xe0, 0x19, 0x59,
    0xec, 0x87, 0x52, 0xae, 0x96, 0x3b, 0xe1, 0x60, 0xf4, 0xd9, 0x76, 0xac, 0x86, 0x1f, 0x67, 0x82,
    0x73, 0xfc, 0x36, 0xf2, 0x5f, 0x27, 0x77, 0x89, 0x22, 0x0f, 0xcc, 0x5d, 0xaf, 0x3a, 0x55, 0x93,
    0x6f, 0x9a, 0xe3, 0x6a, 0x62, 0xae, 0xa1, 0xab, 0x82, 0x66, 0x0d, 0x48, 0xcc, 0x94, 0xfd, 0x08,
    0xa4, 0x94, 0x6c, 0x8b, 0x24, 0x14, 0xa5, 0xeb, 0x04, 0x08, 0xc0, 0x7f, 0x36, 0x26, 0xef, 0xc1,
    0xb4, 0xeb, 0x2c, 0x49, 0xf8, 0xa3, 0xc5, 0xe8, 0x60, 0xa0, 0x7b, 0x87, 0xf6, 0x0d, 0x08, 0x8c,
    0xcd, 0x96, 0x91, 0x7b, 0xa8, 0xd6, 0x9e, 0x96, 0x52, 0xb7, 0xf9,
};

// Which RSA test traces a failure.
enum SELF_TEST_RSA_KIND {
    // Traced in place of a test name, so existing values should keep their meaning.
    SelfTestRsaRoundTrip = 1,
    SelfTestRsaSignature,
    SelfTestRsaKeyGeneration,
    SelfTestRsaRate,
};

// The algorithm and the two imported halves of the test key.
typedef struct _SELF_TEST_RSA {
    ULONG Kind;
    PVOID Algorithm;
    PVOID PublicKey;
    // The key generation test keeps its generated pair here, so RsaClose must not assume that this
    // is the built-in key.
    PVOID PrivateKey;
    // RsaOpen sets this to 256 or fails, so every test body can use it as the size of its buffers.
    ULONG BlockLength; // k
} SELF_TEST_RSA;

// The RSA counterpart of AesFailed, naming the test by its kind instead of a chaining mode.
static NTSTATUS RsaFailed(_In_ const SELF_TEST_RSA* Test, _In_ ULONG Step, _In_ NTSTATUS Status)
{
    TraceMessageId(TRACE_RSA_FAILED, Test->Kind, Step, Status);
    return Status;
}

// Makes a public blob out of the built-in private one, so that a single key array serves both
// imports.
static NTSTATUS RsaImportPublicKey(_Inout_ SELF_TEST_RSA* Test)
{
    BCRYPT_RSAKEY_BLOB header;
    // Copied into a local structure because the array is constant and the header is about to be
    // changed.
    RtlCopyMemory(&header, PymSelfTestRsaKey, sizeof(header));
    // Exponent and modulus follow the header directly in both kinds of blob, so this many bytes
    // can be taken over unchanged and the primes are left behind.
    ULONG numbers = header.cbPublicExp + header.cbModulus;
    PUCHAR blob = (PUCHAR)PoolAllocateZeroed(sizeof(header) + numbers, NonPagedPoolNx);
    if (blob == NULL) {
        return RsaFailed(Test, SelfTestStepMemory, STATUS_NO_MEMORY);
    }
    // The magic and the two prime lengths must describe a public blob, or the header would
    // announce primes that the blob does not contain.
    header.Magic = BCRYPT_RSAPUBLIC_MAGIC;
    header.cbPrime1 = 0;
    header.cbPrime2 = 0;
    RtlCopyMemory(blob, &header, sizeof(header));
    RtlCopyMemory(blob + sizeof(header), PymSelfTestRsaKey + sizeof(header), numbers);
    NTSTATUS status = PymImportKeyPair(Test->Algorithm, NULL, BCRYPT_RSAPUBLIC_BLOB, &Test->PublicKey, blob,
        (ULONG)sizeof(header) + numbers, 0);
    // Released before the status is looked at, so that success and failure both give the blob
    // back.
    PoolFree(blob);
    if (!NT_SUCCESS(status)) {
        // RsaClose destroys whatever handle is not NULL, so a failed import must not leave a value
        // behind.
        Test->PublicKey = NULL;
        return RsaFailed(Test, SelfTestStepImportPublic, status);
    }
    return status;
}

// Opens "RSA" and imports both halves of the test key; the block length is the public key's.
static NTSTATUS RsaOpen(_Out_ SELF_TEST_RSA* Test, _In_ ULONG Kind)
{
    *Test = {};
    Test->Kind = Kind;
    NTSTATUS status = PymOpenAlgorithmProvider(&Test->Algorithm, BCRYPT_RSA_ALGORITHM, 0);
    // A success that brings no handle counts as a failure, and the return below gives it
    // STATUS_UNSUCCESSFUL so that callers do not go on.
    if (!NT_SUCCESS(status) || Test->Algorithm == NULL) {
        Test->Algorithm = NULL;
        return RsaFailed(Test, SelfTestStepOpen, NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status);
    }
    // A failure was already traced inside this call, so its status is just passed on.
    status = RsaImportPublicKey(Test);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG size = 0;
    status = PymGetProperty(Test->PublicKey, BCRYPT_BLOCK_LENGTH, (PUCHAR)&Test->BlockLength,
        sizeof(Test->BlockLength), &size, 0);
    // The property must have the size of a ULONG and the value 256. A wrong value arrives with a
    // good status, so it is reported as a mismatch instead.
    if (!NT_SUCCESS(status) || size != sizeof(Test->BlockLength) || Test->BlockLength != SELF_TEST_RSA_BITS / 8) {
        Test->BlockLength = 0;
        return RsaFailed(Test, SelfTestStepBlockLength, NT_SUCCESS(status) ? PYM_SELF_TEST_MISMATCH : status);
    }
    // The private import takes the built-in blob as it stands, with the primes.
    status = PymImportKeyPair(Test->Algorithm, NULL, BCRYPT_RSAPRIVATE_BLOB, &Test->PrivateKey,
        (PUCHAR)PymSelfTestRsaKey, sizeof(PymSelfTestRsaKey), 0);
    if (!NT_SUCCESS(status)) {
        Test->PrivateKey = NULL;
        return RsaFailed(Test, SelfTestStepImportPrivate, status);
    }
    return status;
}

// Destroys the keys and closes the algorithm; the test's status when it failed before.
static NTSTATUS RsaClose(_Inout_ SELF_TEST_RSA* Test, _In_ NTSTATUS Status)
{
    // Works on a test that RsaOpen left half finished, since handles that were not reached are
    // still NULL.
    for (PVOID key : {Test->PublicKey, Test->PrivateKey}) {
        if (key != NULL) {
            NTSTATUS destroyed = PymDestroyKey(key);
            // Only the first failure counts. An error while destroying does not replace the status
            // of a step that failed earlier, and it is then not traced.
            if (!NT_SUCCESS(destroyed) && NT_SUCCESS(Status)) {
                Status = RsaFailed(Test, SelfTestStepDestroy, destroyed);
            }
        }
    }
    // Closed after both keys, which were created from this handle.
    if (Test->Algorithm != NULL) {
        NTSTATUS closed = PymCloseAlgorithmProvider(Test->Algorithm, 0);
        if (!NT_SUCCESS(closed) && NT_SUCCESS(Status)) {
            Status = RsaFailed(Test, SelfTestStepClose, closed);
        }
    }
    *Test = {};
    return Status;
}

// Random bytes, whole words while the offset is below Length, none past its end; the top bit
// cleared so that the number is below any full-length modulus.
static VOID RsaFillRandom(_Out_writes_bytes_(Length) PUCHAR Buffer, _In_ ULONG Length)
{
    LARGE_INTEGER ticks;
    KeQueryTickCount(&ticks);
    // The tick count gives varying test messages. This generator is not a cryptographic one and
    // serves for test data alone.
    ULONG seed = ticks.LowPart;
    for (ULONG offset = 0; offset < Length; offset += sizeof(ULONG)) {
        ULONG word = RtlRandomEx(&seed);
        // The last copy is cut to what is left: for a length of 6 the second word supplies 2
        // bytes.
        RtlCopyMemory(Buffer + offset, &word, Length - offset < sizeof(word) ? Length - offset : sizeof(word));
    }
    if (Length != 0) {
        // The first byte is the most significant one, since RSA blocks are read as big-endian
        // numbers.
        Buffer[0] &= 0x7F;
    }
}

// Three k-byte buffers of an RSA test, each from PoolAllocateZeroed.
typedef struct _SELF_TEST_RSA_BUFFERS {
    PUCHAR Input;
    PUCHAR Output;
    PUCHAR Check;
} SELF_TEST_RSA_BUFFERS;

// On failure the buffers that were obtained stay in the structure, and RsaRunOnTestKey frees them
// through RsaFree.
static NTSTATUS RsaAllocate(_In_ const SELF_TEST_RSA* Test, _Out_ SELF_TEST_RSA_BUFFERS* Buffers)
{
    Buffers->Input = (PUCHAR)PoolAllocateZeroed(Test->BlockLength, NonPagedPoolNx);
    Buffers->Output = (PUCHAR)PoolAllocateZeroed(Test->BlockLength, NonPagedPoolNx);
    Buffers->Check = (PUCHAR)PoolAllocateZeroed(Test->BlockLength, NonPagedPoolNx);
    if (Buffers->Input == NULL || Buffers->Output == NULL || Buffers->Check == NULL) {
        return RsaFailed(Test, SelfTestStepMemory, STATUS_NO_MEMORY);
    }
    return STATUS_SUCCESS;
}

static VOID RsaFree(_In_ const SELF_TEST_RSA_BUFFERS* Buffers)
{
    PoolFree(Buffers->Input);
    PoolFree(Buffers->Output);
    PoolFree(Buffers->Check);
}

// Encrypts a random message with the public key (without padding also with the private key,
// which must agree) and decrypts it with the private key.
static NTSTATUS RsaRoundTrip(_In_ const SELF_TEST_RSA* Test, _In_ const SELF_TEST_RSA_BUFFERS* Buffers,
    _In_ ULONG PaddingFlag, _Inout_opt_ PPYM_SELF_TEST_RESULT Result)
{
    // Present because all bodies share the type SELF_TEST_RSA_BODY. The callers of this test pass
    // NULL.
    UNREFERENCED_PARAMETER(Result);
    ULONG k = Test->BlockLength;
    // PKCS #1 v1.5 takes at most k - 11 bytes. For k = 256 the test uses 236, which leaves 17
    // bytes of random padding, while without padding the message must fill the whole block.
    ULONG m = PaddingFlag == BCRYPT_PAD_PKCS1 ? k - 20 : k;
    RsaFillRandom(Buffers->Input, m);
    ULONG encrypted = 0;
    NTSTATUS status = PymEncrypt(Test->PublicKey, Buffers->Input, m, NULL, NULL, 0, Buffers->Output, k, &encrypted,
        PaddingFlag);
    if (!NT_SUCCESS(status)) {
        return RsaFailed(Test, SelfTestStepEncrypt, status);
    }
    // Unpadded RSA gives the same result for the same input, so both handles have to agree. With
    // PKCS #1 padding the random bytes would make two ciphertexts differ.
    if (PaddingFlag == BCRYPT_PAD_NONE) {
        ULONG again = 0;
        status = PymEncrypt(Test->PrivateKey, Buffers->Input, m, NULL, NULL, 0, Buffers->Check, k, &again, PaddingFlag);
        if (!NT_SUCCESS(status)) {
            return RsaFailed(Test, SelfTestStepPrivateEncrypt, status);
        }
        // The dumps happen on a mismatch alone, in the order public result, private result,
        // message.
        if (again != encrypted || !RtlEqualMemory(Buffers->Output, Buffers->Check, encrypted)) {
            SelfTestHexDump(Buffers->Output, encrypted);
            SelfTestHexDump(Buffers->Check, again);
            SelfTestHexDump(Buffers->Input, m);
            return RsaFailed(Test, SelfTestStepCiphertext, PYM_SELF_TEST_MISMATCH);
        }
    }
    ULONG decrypted = 0;
    // Check is used again here, overwriting the second ciphertext, which has been compared by now.
    status = PymDecrypt(Test->PrivateKey, Buffers->Output, encrypted, NULL, NULL, 0, Buffers->Check, k, &decrypted,
        PaddingFlag);
    if (!NT_SUCCESS(status)) {
        return RsaFailed(Test, SelfTestStepDecrypt, status);
    }
    // With padding this also shows that decryption removed it, because the length must be back at
    // m and not k.
    if (decrypted != m || !RtlEqualMemory(Buffers->Check, Buffers->Input, m)) {
        SelfTestHexDump(Buffers->Check, decrypted);
        SelfTestHexDump(Buffers->Input, m);
        return RsaFailed(Test, SelfTestStepPlaintext, PYM_SELF_TEST_MISMATCH);
    }
    TraceMessageId(TRACE_RSA_PASSED, Test->Kind);
    return status;
}

// Signs a random SHA-1 sized hash with the private key and verifies it with the public key.
static NTSTATUS RsaSignature(_In_ const SELF_TEST_RSA* Test, _In_ const SELF_TEST_RSA_BUFFERS* Buffers,
    _In_ ULONG PaddingFlag, _Inout_opt_ PPYM_SELF_TEST_RESULT Result)
{
    UNREFERENCED_PARAMETER(Result);
    // Naming the hash makes both sides use the DigestInfo form of the signature block.
    BCRYPT_PKCS1_PADDING_INFO padding = {BCRYPT_SHA1_ALGORITHM};
    // The random bytes stand in for a digest. Nothing is hashed, as signing takes a finished hash
    // of 20 bytes.
    RsaFillRandom(Buffers->Input, SELF_TEST_SHA1_LENGTH);
    ULONG signatureLength = 0;
    NTSTATUS status = PymSignHash(Test->PrivateKey, &padding, Buffers->Input, SELF_TEST_SHA1_LENGTH, Buffers->Output,
        Test->BlockLength, &signatureLength, PaddingFlag);
    if (!NT_SUCCESS(status)) {
        return RsaFailed(Test, SelfTestStepSign, status);
    }
    // Uses the length that signing returned, so a wrong length shows up as a failed verification.
    status = PymVerifySignature(Test->PublicKey, &padding, Buffers->Input, SELF_TEST_SHA1_LENGTH, Buffers->Output,
        signatureLength, PaddingFlag);
    if (!NT_SUCCESS(status)) {
        SelfTestHexDump(Buffers->Input, SELF_TEST_SHA1_LENGTH);
        return RsaFailed(Test, SelfTestStepVerify, status);
    }
    TraceMessageId(TRACE_RSA_PASSED, Test->Kind);
    return status;
}

// Needs no built-in key or buffers, so it opens the algorithm itself instead of going through
// RsaRunOnTestKey. The pair is generated, finalized and destroyed, but no message is run through
// it.
NTSTATUS SelfTestRsaKeyGen(VOID)
{
    PAGED_CODE();
    SELF_TEST_RSA test = {};
    test.Kind = SelfTestRsaKeyGeneration;
    NTSTATUS status = PymOpenAlgorithmProvider(&test.Algorithm, BCRYPT_RSA_ALGORITHM, 0);
    if (!NT_SUCCESS(status) || test.Algorithm == NULL) {
        test.Algorithm = NULL;
        // Nothing has been opened at this point, so returning without RsaClose leaves nothing
        // behind.
        return RsaFailed(&test, SelfTestStepOpen, NT_SUCCESS(status) ? STATUS_UNSUCCESSFUL : status);
    }
    // The generated key is kept as the private half, so that closing destroys it.
    status = PymGenerateKeyPair(test.Algorithm, &test.PrivateKey, SELF_TEST_RSA_BITS, 0);
    if (!NT_SUCCESS(status)) {
        test.PrivateKey = NULL;
        RsaFailed(&test, SelfTestStepGenerate, status);
    } else {
        // A generated pair cannot be used until it is finalized, so this step is part of the test.
        status = PymFinalizeKeyPair(test.PrivateKey, 0);
        if (!NT_SUCCESS(status)) {
            // The handle stays set after this failure, and RsaClose below still destroys the key.
            RsaFailed(&test, SelfTestStepFinalize, status);
        }
    }
    return RsaClose(&test, status);
}

// Whole seconds between two readings of the system time.
static ULONG SecondsSince(_In_ const LARGE_INTEGER* Start)
{
    LARGE_INTEGER now;
    KeQuerySystemTimePrecise(&now);
    // System time counts units of 100 nanoseconds, 10000000 to the second. A difference of
    // 25000000 gives 2, and a run shorter than a second gives 0.
    return (ULONG)((now.QuadPart - Start->QuadPart) / 10000000);
}

// The signature that PymEncrypt and PymDecrypt have in common, which lets RsaRepeat time either of
// them.
typedef NTSTATUS SELF_TEST_RSA_OPERATION(PVOID Key, PUCHAR Input, ULONG InputLength, PVOID PaddingInfo, PUCHAR Iv,
    ULONG IvLength, PUCHAR Output, ULONG OutputLength, PULONG ResultLength, ULONG Flags);

// Runs the operation up to PYM_SELF_TEST_RSA_OPERATIONS times, stopping at the first failure;
// the operations that succeeded and their whole seconds.
static NTSTATUS RsaRepeat(_In_ const SELF_TEST_RSA* Test, _In_ ULONG Step, _In_ SELF_TEST_RSA_OPERATION* Operation,
    _In_ PVOID Key, _In_ PUCHAR Input, _In_ PUCHAR Output, _Out_ PULONG Operations, _Out_ PULONG Seconds)
{
    LARGE_INTEGER start;
    KeQuerySystemTimePrecise(&start);
    NTSTATUS status = STATUS_SUCCESS;
    ULONG run = 0;
    // A failure leaves the loop before the increment, so run counts successes: if the fourth call
    // fails, 3 is reported.
    for (; run < PYM_SELF_TEST_RSA_OPERATIONS; run++) {
        ULONG length = 0;
        // Every pass uses the same input and overwrites the same output, so the loop needs no
        // further memory.
        status = Operation(Key, Input, Test->BlockLength, NULL, NULL, 0, Output, Test->BlockLength, &length,
            BCRYPT_PAD_NONE);
        if (!NT_SUCCESS(status)) {
            RsaFailed(Test, Step, status);
            break;
        }
    }
    *Operations = run;
    *Seconds = SecondsSince(&start);
    // Sent after a failed loop too, with the operations that were completed until then.
    TraceMessageId(TRACE_RSA_THROUGHPUT, Step, run, *Seconds);
    return status;
}

// Fills the k-byte message and runs each loop; the decryptions only once every encryption ran.
static NTSTATUS RsaThroughput(_In_ const SELF_TEST_RSA* Test, _In_ const SELF_TEST_RSA_BUFFERS* Buffers,
    _In_ ULONG PaddingFlag, _Inout_opt_ PPYM_SELF_TEST_RESULT Result)
{
    // The loops run without padding whatever the caller passes, so each operation handles a full
    // block of k bytes.
    UNREFERENCED_PARAMETER(PaddingFlag);
    RsaFillRandom(Buffers->Input, Test->BlockLength);
    // Result must not be NULL for this body, since the addresses of its fields are handed on as
    // outputs.
    NTSTATUS status = RsaRepeat(Test, SelfTestStepEncrypt, PymEncrypt, Test->PublicKey, Buffers->Input,
        Buffers->Output, &Result->Encryptions, &Result->EncryptionSeconds);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Decrypts the ciphertext that the last encryption left in Output. The plaintext is not
    // compared, as correctness is the round-trip test's task.
    return RsaRepeat(Test, SelfTestStepDecrypt, PymDecrypt, Test->PrivateKey, Buffers->Output, Buffers->Check,
        &Result->Decryptions, &Result->DecryptionSeconds);
}

// The shape of a test's own steps. A body gets an opened test and allocated buffers, and must
// leave releasing them to RsaRunOnTestKey.
typedef NTSTATUS SELF_TEST_RSA_BODY(const SELF_TEST_RSA* Test, const SELF_TEST_RSA_BUFFERS* Buffers, ULONG PaddingFlag,
    PPYM_SELF_TEST_RESULT Result);

// The course every test on the built-in key takes: open and import, three k-byte buffers, the
// test's own steps, then everything given back.
static NTSTATUS RsaRunOnTestKey(_In_ ULONG Kind, _In_ SELF_TEST_RSA_BODY* Body, _In_ ULONG PaddingFlag,
    _Inout_opt_ PPYM_SELF_TEST_RESULT Result)
{
    PAGED_CODE();
    SELF_TEST_RSA test;
    NTSTATUS status = RsaOpen(&test, Kind);
    // Cleared before the first test of the status, because RsaFree below reads all three pointers
    // even if RsaOpen failed.
    SELF_TEST_RSA_BUFFERS buffers = {};
    if (NT_SUCCESS(status)) {
        status = RsaAllocate(&test, &buffers);
    }
    if (NT_SUCCESS(status)) {
        status = Body(&test, &buffers, PaddingFlag, Result);
    }
    // Cleanup runs on every path. RsaClose comes last because it can still turn a good status into
    // a failure.
    RsaFree(&buffers);
    return RsaClose(&test, status);
}

NTSTATUS SelfTestRsaEncryptDecrypt(ULONG PaddingFlag)
{
    return RsaRunOnTestKey(SelfTestRsaRoundTrip, RsaRoundTrip, PaddingFlag, NULL);
}

NTSTATUS SelfTestRsaSignVerify(ULONG PaddingFlag)
{
    return RsaRunOnTestKey(SelfTestRsaSignature, RsaSignature, PaddingFlag, NULL);
}

NTSTATUS SelfTestRsaThroughput(PPYM_SELF_TEST_RESULT Result)
{
    // The flag passed here just fills the common parameter, as RsaThroughput ignores it.
    return RsaRunOnTestKey(SelfTestRsaRate, RsaThroughput, BCRYPT_PAD_NONE, Result);
}

// Set while a test runs: any caller may start one, and the throughput run alone holds the
// accelerator for 200000 operations, so a second caller is turned away at once.
static LONG PymSelfTestRunning;

// The outcome goes into Result, as there is no return value. The record is cleared first, so the
// counts are zero for every test but the throughput run.
VOID SelfTestRun(ULONG IoControlCode, PPYM_SELF_TEST_RESULT Result)
{
    PAGED_CODE();
    *Result = {};
    // The exchange returns the old value, so of several callers arriving together exactly one sees
    // 0 and goes on.
    if (InterlockedCompareExchange(&PymSelfTestRunning, 1, 0) != 0) {
        // Returns without touching the flag, which belongs to the test still running. Clearing it
        // here would let a third caller in beside that test.
        Result->Status = STATUS_DEVICE_BUSY;
        return;
    }
    switch (IoControlCode) {
    case IOCTL_PYM_SELF_TEST_AES:
        Result->Status = SelfTestAesCbc();
        // The three modes run in turn and stop at the first failure, so the status is that of the
        // failing mode.
        if (NT_SUCCESS(Result->Status)) {
            Result->Status = SelfTestAesCcm();
        }
        if (NT_SUCCESS(Result->Status)) {
            Result->Status = SelfTestAesGcm();
        }
        break;
    case IOCTL_PYM_SELF_TEST_RSA_1:
        Result->Status = SelfTestRsaEncryptDecrypt(BCRYPT_PAD_NONE);
        break;
    case IOCTL_PYM_SELF_TEST_RSA_2:
        Result->Status = SelfTestRsaEncryptDecrypt(BCRYPT_PAD_PKCS1);
        break;
    case IOCTL_PYM_SELF_TEST_RSA_KEYGEN:
        Result->Status = SelfTestRsaKeyGen();
        break;
    case IOCTL_PYM_BENCHMARK_RSA:
        // The counts and seconds are written into Result during the call, and the status is added
        // when it returns.
        Result->Status = SelfTestRsaThroughput(Result);
        break;
    case IOCTL_PYM_SELF_TEST_RSA_SIGN:
        Result->Status = SelfTestRsaSignVerify(BCRYPT_PAD_PKCS1);
        break;
    default:
        // An unknown code has taken the flag like any other, so it leaves by break to reach the
        // release below.
        Result->Status = STATUS_INVALID_DEVICE_REQUEST;
        break;
    }
    // Every case must come through here. A return inside the switch would leave the flag set and
    // all later tests would be answered with STATUS_DEVICE_BUSY.
    InterlockedExchange(&PymSelfTestRunning, 0);
}
