// The cipher family: "AES" keys in ECB, CBC, CFB, CCM and GCM and "XTS-AES" keys, their key
// data blobs and properties, over OpenSSL.
#include "cng.h"

#include "kdf.h"

#include <winnt.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

#define AES_BLOCK 16
#define XTS_SEQUENCE_BYTES 8 // the IV of "XTS-AES": the data unit's sequence number

// Row indexes of the family's algorithms.
#define AES_INDEX 0
#define XTS_AES_INDEX 1

// "ChainingMode" values by CNG_CHAINING_MODE.
const PCWSTR ModeNames[] = {BCRYPT_CHAIN_MODE_CBC, BCRYPT_CHAIN_MODE_ECB, BCRYPT_CHAIN_MODE_CFB,
    BCRYPT_CHAIN_MODE_CCM, BCRYPT_CHAIN_MODE_GCM, BCRYPT_CHAIN_MODE_NA};

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* Context) const { EVP_CIPHER_CTX_free(Context); }
};
typedef std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> CIPHER_CTX_PTR;

// A buffer that is wiped when it goes.
struct SECRET_BYTES : std::vector<UCHAR> {
    using std::vector<UCHAR>::vector;
    ~SECRET_BYTES() { OPENSSL_cleanse(data(), size()); }
};

bool IsXts(const CNG_ALGORITHM* Algorithm)
{
    return Algorithm->Index == XTS_AES_INDEX;
}

ULONG AlgorithmMode(const CNG_ALG_OBJECT* Algorithm)
{
    return IsXts(Algorithm->Algorithm) ? CngChainingNone : Algorithm->ChainingMode;
}

NTSTATUS ModeProperty(ULONG Mode, CNG_PROPERTY* Value)
{
    Value->Data = ModeNames[Mode];
    Value->Size = (ULONG)CngNameBytes(ModeNames[Mode]);
    return STATUS_SUCCESS;
}

// The mode a "ChainingMode" input names, read within its size, terminator or not: "XTS-AES"
// takes only its own, "AES" every other. False for anything else.
bool ParseMode(const CNG_ALGORITHM* Algorithm, const UCHAR* Input, ULONG Length, ULONG* Mode)
{
    std::u16string value(Length / sizeof(WCHAR), u'\0');
    if (!value.empty()) {
        RtlCopyMemory(value.data(), Input, value.size() * sizeof(WCHAR));
    }
    while (!value.empty() && value.back() == u'\0') {
        value.pop_back();
    }
    for (ULONG mode = 0; mode < std::size(ModeNames); ++mode) {
        if (value == ModeNames[mode]) {
            *Mode = mode;
            return (mode == CngChainingNone) == IsXts(Algorithm);
        }
    }
    return false;
}

// The tag lengths in bytes CCM and GCM take; none for the other modes.
const BCRYPT_AUTH_TAG_LENGTHS_STRUCT* TagLengths(ULONG Mode)
{
    static const BCRYPT_AUTH_TAG_LENGTHS_STRUCT gcm = {12, 16, 1}, ccm = {4, 16, 2};
    return Mode == CngChainingGcm ? &gcm : Mode == CngChainingCcm ? &ccm : nullptr;
}

// "KeyLengths" of "AES" and "AuthTagLength" of its CCM and GCM, as CNG answers them on an
// algorithm handle and on a key alike.
NTSTATUS LengthsProperty(const CNG_ALGORITHM* Algorithm, ULONG Mode, PCWSTR Property, CNG_PROPERTY* Value)
{
    static const BCRYPT_KEY_LENGTHS_STRUCT aes = {128, 256, 64};
    const BCRYPT_KEY_LENGTHS_STRUCT* lengths = nullptr;
    if (CngNameEquals(Property, BCRYPT_KEY_LENGTHS) && !IsXts(Algorithm)) {
        lengths = &aes;
    } else if (CngNameEquals(Property, BCRYPT_AUTH_TAG_LENGTH)) {
        lengths = TagLengths(Mode);
    }
    if (lengths == nullptr) {
        return STATUS_NOT_SUPPORTED;
    }
    Value->Data = lengths;
    Value->Size = sizeof(*lengths);
    return STATUS_SUCCESS;
}

NTSTATUS CipherGetProperty(const CNG_ALG_OBJECT* Algorithm, PCWSTR Property, CNG_PROPERTY* Value)
{
    if (CngNameEquals(Property, BCRYPT_OBJECT_LENGTH)) {
        return CngPropertyDword(Value, CngObjectLength<CNG_CIPHER_KEY_OBJECT>);
    }
    if (CngNameEquals(Property, BCRYPT_BLOCK_LENGTH)) {
        return CngPropertyDword(Value, AES_BLOCK);
    }
    if (CngNameEquals(Property, BCRYPT_CHAINING_MODE)) {
        return ModeProperty(AlgorithmMode(Algorithm), Value);
    }
    return LengthsProperty(Algorithm->Algorithm, AlgorithmMode(Algorithm), Property, Value);
}

// A "MessageBlockLength" input: CFB's step of 1 or 16 bytes; "XTS-AES" takes none.
NTSTATUS ParseMessageBlockLength(const CNG_ALGORITHM* Algorithm, const UCHAR* Input, ULONG Length, ULONG* Value)
{
    if (IsXts(Algorithm)) {
        CngTrace("XTS-AES data units of their own length are not built on this platform");
        return STATUS_NOT_IMPLEMENTED;
    }
    if (Length != sizeof(*Value)) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlCopyMemory(Value, Input, sizeof(*Value));
    return *Value == 1 || *Value == AES_BLOCK ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
}

// "ChainingMode" and "MessageBlockLength" of an algorithm handle: what its keys are made with
// from then on.
NTSTATUS CipherSetProperty(CNG_ALG_OBJECT* Algorithm, PCWSTR Property, const UCHAR* Input, ULONG Length)
{
    if (CngNameEquals(Property, BCRYPT_MESSAGE_BLOCK_LENGTH)) {
        ULONG value;
        NTSTATUS status = ParseMessageBlockLength(Algorithm->Algorithm, Input, Length, &value);
        if (NT_SUCCESS(status)) {
            Algorithm->MessageBlockLength = value;
        }
        return status;
    }
    if (!CngNameEquals(Property, BCRYPT_CHAINING_MODE)) {
        return STATUS_NOT_SUPPORTED;
    }
    ULONG mode;
    if (!ParseMode(Algorithm->Algorithm, Input, Length, &mode)) {
        return STATUS_INVALID_PARAMETER;
    }
    Algorithm->ChainingMode = mode;
    return STATUS_SUCCESS;
}

// "AES" keys of 128, 192 and 256 bits; "XTS-AES" keys of two 128- or 256-bit halves.
NTSTATUS CheckKeyBytes(const CNG_ALGORITHM* Algorithm, const UCHAR* Secret, ULONG Length)
{
    if (!IsXts(Algorithm)) {
        return Length == 16 || Length == 24 || Length == 32 ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    }
    if (Length != 32 && Length != 64) {
        return STATUS_INVALID_PARAMETER;
    }
    if (CRYPTO_memcmp(Secret, Secret + Length / 2, Length / 2) == 0) {
        CngTrace("XTS-AES keys whose two halves are equal are not built on this platform");
        return STATUS_NOT_IMPLEMENTED;
    }
    return STATUS_SUCCESS;
}

// A key of the algorithm handle's current mode, with a zero chain value.
NTSTATUS NewKey(const CNG_ALG_OBJECT* Algorithm, PUCHAR Object, ULONG ObjectLength, const UCHAR* Secret,
    ULONG SecretLength, BCRYPT_KEY_HANDLE* Handle)
{
    NTSTATUS status = CheckKeyBytes(Algorithm->Algorithm, Secret, SecretLength);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    CNG_CIPHER_KEY_OBJECT* key;
    status = CngPlaceObject(Object, ObjectLength, &key);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    key->Magic = CNG_CIPHER_KEY_MAGIC;
    key->OpenFlags = Algorithm->Flags;
    key->Algorithm = Algorithm->Algorithm;
    key->Mode = AlgorithmMode(Algorithm);
    key->Length = SecretLength;
    key->MessageBlockLength = Algorithm->MessageBlockLength;
    RtlCopyMemory(key->Key, Secret, SecretLength);
    *Handle = key;
    return STATUS_SUCCESS;
}

// The cipher algorithm handle, with its IRQL checked.
CNG_ALG_OBJECT* CipherAlgorithm(BCRYPT_ALG_HANDLE Handle, const char* Function)
{
    CNG_ALG_OBJECT* algorithm = CngAlgorithmFromHandle(Handle, &CngCipherFamily);
    if (algorithm != nullptr) {
        CngCheckIrql(algorithm->Flags, Function);
    }
    return algorithm;
}

// OpenSSL's cipher for the key's mode and length.
const EVP_CIPHER* KeyCipher(const CNG_CIPHER_KEY_OBJECT* Key)
{
    typedef const EVP_CIPHER* CIPHER_FN(void);
    // By mode, then 128-, 192- and 256-bit keys.
    static CIPHER_FN* const ciphers[][3] = {
        {EVP_aes_128_cbc, EVP_aes_192_cbc, EVP_aes_256_cbc},
        {EVP_aes_128_ecb, EVP_aes_192_ecb, EVP_aes_256_ecb},
        {EVP_aes_128_cfb8, EVP_aes_192_cfb8, EVP_aes_256_cfb8},
        {EVP_aes_128_ccm, EVP_aes_192_ccm, EVP_aes_256_ccm},
        {EVP_aes_128_gcm, EVP_aes_192_gcm, EVP_aes_256_gcm},
    };
    static CIPHER_FN* const cfb128[3] = {EVP_aes_128_cfb128, EVP_aes_192_cfb128, EVP_aes_256_cfb128};
    if (Key->Mode == CngChainingNone) {
        return Key->Length == 32 ? EVP_aes_128_xts() : EVP_aes_256_xts();
    }
    ULONG size = (Key->Length - 16) / 8;
    if (Key->Mode == CngChainingCfb && Key->MessageBlockLength == AES_BLOCK) {
        return cfb128[size]();
    }
    return ciphers[Key->Mode][size]();
}

// The IV a block-mode call starts from: none in ECB, which ignores an IV length but refuses an
// IV buffer; the caller's or the key's chain value in CBC and CFB; in XTS the 8-byte
// little-endian sequence number as OpenSSL's 16-byte tweak.
NTSTATUS StartValue(CNG_CIPHER_KEY_OBJECT* Key, PUCHAR Iv, ULONG IvLength, PUCHAR* Chain, UCHAR* Start)
{
    *Chain = nullptr;
    switch (Key->Mode) {
    case CngChainingEcb:
        return Iv == nullptr ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER;
    case CngChainingCbc:
    case CngChainingCfb:
        if (Iv == nullptr ? IvLength != 0 : IvLength != AES_BLOCK) {
            return STATUS_INVALID_PARAMETER;
        }
        *Chain = Iv != nullptr ? Iv : Key->Iv;
        RtlCopyMemory(Start, *Chain, AES_BLOCK);
        return STATUS_SUCCESS;
    default:
        if (Iv == nullptr || IvLength != XTS_SEQUENCE_BYTES) {
            return STATUS_INVALID_PARAMETER;
        }
        RtlZeroMemory(Start, AES_BLOCK);
        RtlCopyMemory(Start, Iv, XTS_SEQUENCE_BYTES);
        return STATUS_SUCCESS;
    }
}

// One pass of OpenSSL over Input into Output (both Length bytes); the IV it ends with goes to
// Chain when one is given.
NTSTATUS RunBlockCipher(const CNG_CIPHER_KEY_OBJECT* Key, BOOLEAN Encrypt, const UCHAR* Start, const UCHAR* Input,
    PUCHAR Output, ULONG Length, UCHAR* Chain)
{
    CIPHER_CTX_PTR context(EVP_CIPHER_CTX_new());
    int written = 0;
    bool done = context != nullptr &&
                EVP_CipherInit_ex(context.get(), KeyCipher(Key), nullptr, Key->Key, Start, Encrypt ? 1 : 0) == 1 &&
                EVP_CIPHER_CTX_set_padding(context.get(), 0) == 1 &&
                (Length == 0 || EVP_CipherUpdate(context.get(), Output, &written, Input, (int)Length) == 1) &&
                (ULONG)written == Length &&
                (Chain == nullptr || EVP_CIPHER_CTX_get_updated_iv(context.get(), Chain, AES_BLOCK) == 1);
    return done ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// ECB, CBC, CFB and XTS. Padding (ECB and CBC) is PKCS #7 to the block length; a padded
// plaintext whose last byte is no pad length gives STATUS_DATA_ERROR, one whose pad bytes
// differ STATUS_INVALID_PARAMETER. A refusal for the input's length, and ECB's for an IV, give
// the input's length as the result, as CNG does. A failed call leaves the output and the chain
// value as they were.
NTSTATUS BlockCrypt(CNG_CIPHER_KEY_OBJECT* Key, BOOLEAN Encrypt, const UCHAR* Input, ULONG InputLength, PUCHAR Iv,
    ULONG IvLength, PUCHAR Output, ULONG OutputLength, ULONG* Result, ULONG Flags)
{
    BOOLEAN padding = (Flags & BCRYPT_BLOCK_PADDING) != 0;
    PUCHAR chain;
    UCHAR start[AES_BLOCK];
    NTSTATUS status = StartValue(Key, Iv, IvLength, &chain, start);
    if (!NT_SUCCESS(status)) {
        if (Key->Mode == CngChainingEcb) {
            *Result = InputLength;
        }
        return status;
    }
    if (padding && Key->Mode != CngChainingEcb && Key->Mode != CngChainingCbc) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG unit = Key->Mode == CngChainingCfb ? Key->MessageBlockLength : AES_BLOCK;
    if (Key->Mode == CngChainingNone ? InputLength < AES_BLOCK : (!(Encrypt && padding) && InputLength % unit != 0)) {
        *Result = InputLength;
        return STATUS_INVALID_BUFFER_SIZE;
    }
    ULONG length = InputLength;
    if (Encrypt && padding) {
        length += AES_BLOCK - InputLength % AES_BLOCK;
        if (length < InputLength) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    *Result = length;
    if (Output == nullptr) {
        return STATUS_SUCCESS;
    }
    // A padded decryption needs room for all but the last block before it runs (else the
    // result is the input's length), then for the plaintext it gives (else the plaintext's).
    BOOLEAN unpads = padding && !Encrypt;
    if (OutputLength < (unpads ? length - std::min<ULONG>(length, AES_BLOCK) : length)) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    SECRET_BYTES source(length), result(length);
    if (InputLength != 0) {
        RtlCopyMemory(source.data(), Input, InputLength);
    }
    std::fill(source.begin() + InputLength, source.end(), (UCHAR)(length - InputLength));
    UCHAR next[AES_BLOCK];
    status = RunBlockCipher(Key, Encrypt, start, source.data(), result.data(), length, chain != nullptr ? next : nullptr);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    if (unpads) {
        ULONG pad = length != 0 ? result[length - 1] : 0;
        if (pad < 1 || pad > AES_BLOCK) {
            return STATUS_DATA_ERROR;
        }
        for (ULONG i = length - pad; i < length; ++i) {
            if (result[i] != pad) {
                return STATUS_INVALID_PARAMETER;
            }
        }
        length -= pad;
        *Result = length;
        if (OutputLength < length) {
            return STATUS_BUFFER_TOO_SMALL;
        }
    }
    RtlCopyMemory(Output, result.data(), length);
    if (chain != nullptr) {
        RtlCopyMemory(chain, next, AES_BLOCK);
    }
    return STATUS_SUCCESS;
}

// The information of a CCM or GCM call: CNG's nonce and tag lengths, no chained calls.
NTSTATUS CheckAuthenticatedInfo(const CNG_CIPHER_KEY_OBJECT* Key, const BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO* Info,
    ULONG Flags)
{
    if (Info == nullptr || Info->cbSize != sizeof(*Info) ||
        Info->dwInfoVersion != BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO_VERSION || Flags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((Info->dwFlags & (BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG | BCRYPT_AUTH_MODE_IN_PROGRESS_FLAG)) != 0) {
        CngTrace("chained authenticated-cipher calls are not built on this platform");
        return STATUS_NOT_IMPLEMENTED;
    }
    BOOLEAN nonceAccepted =
        Key->Mode == CngChainingGcm ? Info->cbNonce == 12 : Info->cbNonce >= 7 && Info->cbNonce <= 13;
    const BCRYPT_AUTH_TAG_LENGTHS_STRUCT* tags = TagLengths(Key->Mode);
    BOOLEAN tagAccepted = Info->cbTag >= tags->dwMinLength && Info->cbTag <= tags->dwMaxLength &&
                          (Info->cbTag - tags->dwMinLength) % tags->dwIncrement == 0;
    if (Info->pbNonce == nullptr || !nonceAccepted || Info->pbTag == nullptr || !tagAccepted ||
        (Info->pbAuthData == nullptr && Info->cbAuthData != 0)) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// OpenSSL's CCM or GCM over the whole message; false for a decryption whose tag differs.
bool RunAuthenticatedCipher(const CNG_CIPHER_KEY_OBJECT* Key, BOOLEAN Encrypt,
    const BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO* Info, const UCHAR* Input, PUCHAR Output, ULONG Length)
{
    BOOLEAN ccm = Key->Mode == CngChainingCcm;
    // OpenSSL wants buffers even for an empty message.
    UCHAR empty = 0;
    const UCHAR* in = Length != 0 ? Input : &empty;
    PUCHAR out = Length != 0 ? Output : &empty;
    CIPHER_CTX_PTR context(EVP_CIPHER_CTX_new());
    EVP_CIPHER_CTX* c = context.get();
    int written = 0;
    return c != nullptr && EVP_CipherInit_ex(c, KeyCipher(Key), nullptr, nullptr, nullptr, Encrypt ? 1 : 0) == 1 &&
           EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, (int)Info->cbNonce, nullptr) == 1 &&
           (ccm || Encrypt || EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, (int)Info->cbTag, Info->pbTag) == 1) &&
           (!ccm || EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, (int)Info->cbTag, Encrypt ? nullptr : Info->pbTag) == 1) &&
           EVP_CipherInit_ex(c, nullptr, nullptr, Key->Key, Info->pbNonce, -1) == 1 &&
           (!ccm || EVP_CipherUpdate(c, nullptr, &written, nullptr, (int)Length) == 1) &&
           (Info->cbAuthData == 0 ||
               EVP_CipherUpdate(c, nullptr, &written, Info->pbAuthData, (int)Info->cbAuthData) == 1) &&
           EVP_CipherUpdate(c, out, &written, in, (int)Length) == 1 &&
           (ccm || EVP_CipherFinal_ex(c, out + written, &written) == 1) &&
           (!Encrypt || EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, (int)Info->cbTag, Info->pbTag) == 1);
}

// CCM and GCM: the information carries nonce, authenticated data and tag; an IV is not used.
// A decryption whose tag differs gives STATUS_AUTH_TAG_MISMATCH and writes no output. An empty
// message needs no output, so none given is no size query: its tag is still made or checked.
NTSTATUS AuthenticatedCrypt(const CNG_CIPHER_KEY_OBJECT* Key, BOOLEAN Encrypt, const UCHAR* Input,
    ULONG InputLength, const void* PaddingInfo, PUCHAR Output, ULONG OutputLength, ULONG* Result, ULONG Flags)
{
    const auto* info = (const BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO*)PaddingInfo;
    NTSTATUS status = CheckAuthenticatedInfo(Key, info, Flags);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    *Result = InputLength;
    if (Output == nullptr && InputLength != 0) {
        return STATUS_SUCCESS;
    }
    if (OutputLength < InputLength) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    SECRET_BYTES result(InputLength);
    if (!RunAuthenticatedCipher(Key, Encrypt, info, Input, result.data(), InputLength)) {
        return Encrypt ? STATUS_UNSUCCESSFUL : STATUS_AUTH_TAG_MISMATCH;
    }
    if (InputLength != 0) {
        RtlCopyMemory(Output, result.data(), InputLength);
    }
    return STATUS_SUCCESS;
}

} // namespace

const CNG_FAMILY CngCipherFamily = {0, nullptr, CipherGetProperty, nullptr, CipherSetProperty};

CNG_CIPHER_KEY_OBJECT* CngCipherKeyFromHandle(BCRYPT_HANDLE Handle)
{
    CNG_CIPHER_KEY_OBJECT* key = (CNG_CIPHER_KEY_OBJECT*)Handle;
    return key != nullptr && key->Magic == CNG_CIPHER_KEY_MAGIC ? key : nullptr;
}

NTSTATUS CngCipherExportKey(const CNG_CIPHER_KEY_OBJECT* Key, PCWSTR BlobType, PUCHAR Output, ULONG Length,
    ULONG* Result)
{
    if (!CngNameEquals(BlobType, BCRYPT_KEY_DATA_BLOB)) {
        return STATUS_INVALID_PARAMETER;
    }
    BCRYPT_KEY_DATA_BLOB_HEADER header = {BCRYPT_KEY_DATA_BLOB_MAGIC, BCRYPT_KEY_DATA_BLOB_VERSION1, Key->Length};
    SECRET_BYTES blob(sizeof(header) + Key->Length);
    RtlCopyMemory(blob.data(), &header, sizeof(header));
    RtlCopyMemory(blob.data() + sizeof(header), Key->Key, Key->Length);
    return CngCopyOut(blob.data(), (ULONG)blob.size(), Output, Length, Result);
}

void CngCipherDestroyKey(CNG_CIPHER_KEY_OBJECT* Key)
{
    BOOLEAN callerMemory = Key->CallerMemory;
    RtlSecureZeroMemory(Key, sizeof(*Key));
    if (!callerMemory) {
        std::free(Key);
    }
}

NTSTATUS CngCipherCrypt(CNG_CIPHER_KEY_OBJECT* Key, BOOLEAN Encrypt, const UCHAR* Input, ULONG InputLength,
    const void* PaddingInfo, PUCHAR Iv, ULONG IvLength, PUCHAR Output, ULONG OutputLength, ULONG* Result, ULONG Flags)
{
    if ((Flags & ~BCRYPT_BLOCK_PADDING) != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Key->Mode == CngChainingCcm || Key->Mode == CngChainingGcm) {
        return AuthenticatedCrypt(Key, Encrypt, Input, InputLength, PaddingInfo, Output, OutputLength, Result, Flags);
    }
    if (PaddingInfo != nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    return BlockCrypt(Key, Encrypt, Input, InputLength, Iv, IvLength, Output, OutputLength, Result, Flags);
}

NTSTATUS CngCipherKeyGetProperty(const CNG_CIPHER_KEY_OBJECT* Key, PCWSTR Property, CNG_PROPERTY* Value)
{
    BOOLEAN xts = IsXts(Key->Algorithm);
    if (CngNameEquals(Property, BCRYPT_ALGORITHM_NAME)) {
        Value->Data = Key->Algorithm->Name;
        Value->Size = (ULONG)CngNameBytes(Key->Algorithm->Name);
        return STATUS_SUCCESS;
    }
    if (CngNameEquals(Property, BCRYPT_KEY_LENGTH)) {
        return CngPropertyDword(Value, Key->Length * 8);
    }
    if (CngNameEquals(Property, BCRYPT_BLOCK_LENGTH)) {
        return CngPropertyDword(Value, AES_BLOCK);
    }
    if (CngNameEquals(Property, BCRYPT_CHAINING_MODE)) {
        return ModeProperty(Key->Mode, Value);
    }
    if (CngNameEquals(Property, BCRYPT_INITIALIZATION_VECTOR) && !xts) {
        Value->Data = Key->Iv;
        Value->Size = AES_BLOCK;
        return STATUS_SUCCESS;
    }
    if (CngNameEquals(Property, BCRYPT_MESSAGE_BLOCK_LENGTH) && !xts) {
        return CngPropertyDword(Value, Key->MessageBlockLength);
    }
    return LengthsProperty(Key->Algorithm, Key->Mode, Property, Value);
}

// "ChainingMode" and "MessageBlockLength" of this key alone, and "IV" (the chain value of
// calls given none).
NTSTATUS CngCipherKeySetProperty(CNG_CIPHER_KEY_OBJECT* Key, PCWSTR Property, const UCHAR* Input, ULONG Length)
{
    BOOLEAN xts = IsXts(Key->Algorithm);
    if (CngNameEquals(Property, BCRYPT_CHAINING_MODE)) {
        ULONG mode;
        if (!ParseMode(Key->Algorithm, Input, Length, &mode)) {
            return STATUS_INVALID_PARAMETER;
        }
        Key->Mode = mode;
        return STATUS_SUCCESS;
    }
    if (CngNameEquals(Property, BCRYPT_INITIALIZATION_VECTOR) && !xts) {
        if (Length != AES_BLOCK) {
            return STATUS_INVALID_PARAMETER;
        }
        RtlCopyMemory(Key->Iv, Input, AES_BLOCK);
        return STATUS_SUCCESS;
    }
    if (CngNameEquals(Property, BCRYPT_MESSAGE_BLOCK_LENGTH)) {
        ULONG value;
        NTSTATUS status = ParseMessageBlockLength(Key->Algorithm, Input, Length, &value);
        if (NT_SUCCESS(status)) {
            Key->MessageBlockLength = value;
        }
        return status;
    }
    return STATUS_NOT_SUPPORTED;
}

// BCryptGenerateSymmetricKey: a key from the secret's bytes, in the algorithm handle's mode;
// the key object is the caller's buffer of at least "ObjectLength" bytes, or provider memory
// when none is given. A key-derivation handle makes a key of its derivation.
HYL_PLATFORM_API NTSTATUS BCryptGenerateSymmetricKey(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE* phKey,
    PUCHAR pbKeyObject, ULONG cbKeyObject, PUCHAR pbSecret, ULONG cbSecret, ULONG dwFlags)
{
    const CNG_ALG_OBJECT* derivation = CngAlgorithmFromHandle(hAlgorithm, &CngKdfFamily);
    if (derivation != nullptr) {
        return CngKdfGenerateKey(derivation, phKey, pbKeyObject, cbKeyObject, pbSecret, cbSecret, dwFlags);
    }
    CNG_ALG_OBJECT* algorithm = CipherAlgorithm(hAlgorithm, __func__);
    if (algorithm == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (phKey == nullptr || pbSecret == nullptr || dwFlags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    return NewKey(algorithm, pbKeyObject, cbKeyObject, pbSecret, cbSecret, phKey);
}

// BCryptImportKey: a key from a "KeyDataBlob", placed as BCryptGenerateSymmetricKey places
// it. No import key is known here.
HYL_PLATFORM_API NTSTATUS BCryptImportKey(BCRYPT_ALG_HANDLE hAlgorithm, BCRYPT_KEY_HANDLE hImportKey,
    LPCWSTR pszBlobType, BCRYPT_KEY_HANDLE* phKey, PUCHAR pbKeyObject, ULONG cbKeyObject, PUCHAR pbInput,
    ULONG cbInput, ULONG dwFlags)
{
    CNG_ALG_OBJECT* algorithm = CipherAlgorithm(hAlgorithm, __func__);
    if (algorithm == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    if (hImportKey != nullptr) {
        CngTrace("%s: import keys are not built on this platform", __func__);
        return STATUS_NOT_IMPLEMENTED;
    }
    if (pszBlobType == nullptr || phKey == nullptr || pbInput == nullptr || dwFlags != 0 ||
        !CngNameEquals(pszBlobType, BCRYPT_KEY_DATA_BLOB)) {
        return STATUS_INVALID_PARAMETER;
    }
    BCRYPT_KEY_DATA_BLOB_HEADER header;
    if (cbInput < sizeof(header)) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlCopyMemory(&header, pbInput, sizeof(header));
    if (header.dwMagic != BCRYPT_KEY_DATA_BLOB_MAGIC || header.dwVersion != BCRYPT_KEY_DATA_BLOB_VERSION1 ||
        header.cbKeyData > cbInput - sizeof(header)) {
        return STATUS_INVALID_PARAMETER;
    }
    return NewKey(algorithm, pbKeyObject, cbKeyObject, pbInput + sizeof(header), header.cbKeyData, phKey);
}

// BCryptDuplicateKey: an independent copy of a symmetric key: its bytes, mode, chain value
// and properties.
HYL_PLATFORM_API NTSTATUS BCryptDuplicateKey(BCRYPT_KEY_HANDLE hKey, BCRYPT_KEY_HANDLE* phNewKey, PUCHAR pbKeyObject,
    ULONG cbKeyObject, ULONG dwFlags)
{
    CNG_CIPHER_KEY_OBJECT* key = CngCipherKeyFromHandle(hKey);
    if (key == nullptr) {
        return STATUS_INVALID_HANDLE;
    }
    CngCheckIrql(key->OpenFlags, __func__);
    if (phNewKey == nullptr || dwFlags != 0) {
        return STATUS_INVALID_PARAMETER;
    }
    CNG_CIPHER_KEY_OBJECT* copy;
    NTSTATUS status = CngPlaceObject(pbKeyObject, cbKeyObject, &copy);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    BOOLEAN callerMemory = copy->CallerMemory;
    *copy = *key;
    copy->CallerMemory = callerMemory;
    *phNewKey = copy;
    return STATUS_SUCCESS;
}
