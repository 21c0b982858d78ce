// Entries 0, 1, 2, 12 and 13: AES and hash sessions in the caller's memory and cipher and hash
// operations over buffer lists, over OpenSSL's EVP ciphers and its plain digest states. Like every crypto entry they complete before they
// return. A cipher session's EVP contexts stay keyed between operations, as a device keeps a
// session's key schedule. Flat-buffer addresses are the device's view of the memory, which on this platform is
// its kernel address.
#include "accelp.h"

// The plain digest states are what a hash session keeps between packets: flat records, so the
// session memory can be copied.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace {

#define ACCEL_SYM_SESSION_MAGIC 0x4D595353U
#define AES_BLOCK 16
// Entry 13: a list's metadata is a head and the device address of every flat buffer.
#define META_HEAD 64
#define META_PER_BUFFER 8
#define MAX_LIST_BUFFERS ((ULONG)(((ULONG64)MAXULONG + 1) / 4096 + 1)) // pages a u32 length can touch

// The working area of a session starts at the first address at or after byte 8 of its memory
// that is a multiple of this; the memory's first 8 bytes hold its address.
#define WORK_ALIGN 64
#define WORK_AT 8

union HashState {
    MD5_CTX Md5;
    SHA_CTX Sha1;
    SHA256_CTX Sha256;
    SHA512_CTX Sha512;
};

// A session's working area as entry 1 lays it out: its set-up with its own copy of the key,
// which the caller may release once the session is set up, and a hash's state. It holds no
// address.
struct AccelSymSession {
    ULONG Magic;
    ULONG Started; // a hash message has taken partial packets
    ACCEL_SYM_SESSION_SETUP Setup; // Key is not kept
    UCHAR Key[ACCEL_SYM_MAX_KEY];
    HashState Hash;
};

// What entry 2 reports: the working area wherever the memory starts.
#define SESSION_BYTES (WORK_AT + WORK_ALIGN - 1 + sizeof(AccelSymSession))

AccelSymSession* WorkingArea(PVOID Memory)
{
    ULONG_PTR start = (ULONG_PTR)Memory;
    return (AccelSymSession*)((start + WORK_AT + WORK_ALIGN - 1) & ~(ULONG_PTR)(WORK_ALIGN - 1));
}

// The working area the memory's first 8 bytes name, when that is where it belongs.
AccelSymSession* NamedArea(PVOID Memory)
{
    ULONG_PTR named;
    std::memcpy(&named, Memory, sizeof named);
    return named == (ULONG_PTR)WorkingArea(Memory) ? (AccelSymSession*)named : nullptr;
}

// A hash the device computes: its id, digest and block lengths, and its state's steps.
struct HashKind {
    ULONG Id;
    ULONG Digest;
    ULONG Block;
    void (*Init)(HashState* State);
    void (*Update)(HashState* State, const UCHAR* Data, SIZE_T Length);
    void (*Final)(HashState* State, PUCHAR Digest);
};

const HashKind HashKinds[] = {
    {ACCEL_SYM_HASH_MD5, 16, 64, [](HashState* S) { MD5_Init(&S->Md5); },
        [](HashState* S, const UCHAR* D, SIZE_T N) { MD5_Update(&S->Md5, D, N); },
        [](HashState* S, PUCHAR Out) { MD5_Final(Out, &S->Md5); }},
    {ACCEL_SYM_HASH_SHA1, 20, 64, [](HashState* S) { SHA1_Init(&S->Sha1); },
        [](HashState* S, const UCHAR* D, SIZE_T N) { SHA1_Update(&S->Sha1, D, N); },
        [](HashState* S, PUCHAR Out) { SHA1_Final(Out, &S->Sha1); }},
    {ACCEL_SYM_HASH_SHA256, 32, 64, [](HashState* S) { SHA256_Init(&S->Sha256); },
        [](HashState* S, const UCHAR* D, SIZE_T N) { SHA256_Update(&S->Sha256, D, N); },
        [](HashState* S, PUCHAR Out) { SHA256_Final(Out, &S->Sha256); }},
    {ACCEL_SYM_HASH_SHA384, 48, 128, [](HashState* S) { SHA384_Init(&S->Sha512); },
        [](HashState* S, const UCHAR* D, SIZE_T N) { SHA384_Update(&S->Sha512, D, N); },
        [](HashState* S, PUCHAR Out) { SHA384_Final(Out, &S->Sha512); }},
    {ACCEL_SYM_HASH_SHA512, 64, 128, [](HashState* S) { SHA512_Init(&S->Sha512); },
        [](HashState* S, const UCHAR* D, SIZE_T N) { SHA512_Update(&S->Sha512, D, N); },
        [](HashState* S, PUCHAR Out) { SHA512_Final(Out, &S->Sha512); }},
};

const HashKind* FindHash(ULONG Id)
{
    for (const HashKind& kind : HashKinds) {
        if (kind.Id == Id) {
            return &kind;
        }
    }
    return nullptr;
}

// Key material that leaves no trace behind.
struct SecretBytes : std::vector<UCHAR> {
    using std::vector<UCHAR>::vector;
    ~SecretBytes() { OPENSSL_cleanse(data(), size()); }
};

struct ContextFree {
    void operator()(EVP_CIPHER_CTX* Context) const { EVP_CIPHER_CTX_free(Context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, ContextFree>;

// A context keyed for one cipher, direction and nonce length; each operation sets its own IV.
struct KeptCipher {
    CipherContext Context;
    const EVP_CIPHER* Kind;
    int Encrypt;
    ULONG IvLength;
};

// A symmetric instance of a live device, with no completion routine (never asked for by a
// crypto caller).
ACCEL_STATUS CheckCall(ULONG Entry, const AccelCall& Call, ACCEL_CALLBACK Callback)
{
    if (Call.Service()->Type != AccelServiceSymmetric) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    if (Callback != nullptr) {
        std::fprintf(stderr, "hyl: accelerator entry %u: a completion routine is not implemented\n", (unsigned)Entry);
        return ACCEL_STATUS_UNSUPPORTED;
    }
    return ACCEL_STATUS_SUCCESS;
}

bool Authenticated(const ACCEL_SYM_SESSION_SETUP& Setup)
{
    return Setup.CipherMode == AccelCipherCcm || Setup.CipherMode == AccelCipherGcm;
}

// What entry 1 takes: the modes the product offloads with their key and tag lengths, and the
// plain hashes with their digest lengths.
ACCEL_STATUS CheckSetup(const ACCEL_SYM_SESSION_SETUP& Setup)
{
    if (Setup.Kind == ACCEL_SYM_KIND_HASH) {
        const HashKind* kind = FindHash(Setup.AuthId);
        return Setup.One == 1 && kind != nullptr && Setup.AuthMode == ACCEL_SYM_AUTH_MODE_PLAIN &&
                       Setup.TagLength == kind->Digest && Setup.CipherMode == 0 && Setup.KeyLength == 0
                   ? ACCEL_STATUS_SUCCESS
                   : ACCEL_STATUS_INVALID_PARAM;
    }
    BOOLEAN encrypt = Setup.Direction == ACCEL_SYM_ENCRYPT;
    if (Setup.One != 1 || (!encrypt && Setup.Direction != ACCEL_SYM_DECRYPT) || Setup.Key == nullptr) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    ULONG keyLength = Setup.KeyLength;
    BOOLEAN aesKey = keyLength == 16 || keyLength == 24 || keyLength == 32;
    ULONG tag = Setup.TagLength;
    switch (Setup.CipherMode) {
    case AccelCipherEcb:
    case AccelCipherCbc:
        return Setup.Kind == ACCEL_SYM_KIND_CIPHER && Setup.AuthId == 0 && aesKey ? ACCEL_STATUS_SUCCESS
                                                                                  : ACCEL_STATUS_INVALID_PARAM;
    case AccelCipherXts:
        return Setup.Kind == ACCEL_SYM_KIND_CIPHER && Setup.AuthId == 0 && (keyLength == 32 || keyLength == 64)
                   ? ACCEL_STATUS_SUCCESS
                   : ACCEL_STATUS_INVALID_PARAM;
    case AccelCipherCcm:
        return Setup.Kind == ACCEL_SYM_KIND_AUTHENTICATED_CIPHER && Setup.AuthId == ACCEL_SYM_AUTH_CCM &&
                       Setup.AuthMode == 2 && aesKey && tag >= 4 && tag <= 16 && tag % 2 == 0 &&
                       Setup.Order == (encrypt ? 1U : 2U)
                   ? ACCEL_STATUS_SUCCESS
                   : ACCEL_STATUS_INVALID_PARAM;
    case AccelCipherGcm:
        return Setup.Kind == ACCEL_SYM_KIND_AUTHENTICATED_CIPHER && Setup.AuthId == ACCEL_SYM_AUTH_GCM &&
                       Setup.AuthMode == 2 && aesKey && tag >= 4 && tag <= 16 && Setup.Order == (encrypt ? 2U : 1U)
                   ? ACCEL_STATUS_SUCCESS
                   : ACCEL_STATUS_INVALID_PARAM;
    default:
        std::fprintf(stderr, "hyl: accelerator entry 1: cipher mode %u is not implemented\n", (unsigned)Setup.CipherMode);
        return ACCEL_STATUS_UNSUPPORTED;
    }
}

// The EVP cipher of a mode and key length; mode 0 is the counter stream under CCM.
const EVP_CIPHER* Cipher(ULONG Mode, ULONG KeyLength)
{
    bool k128 = KeyLength == 16, k192 = KeyLength == 24;
    switch (Mode) {
    case AccelCipherEcb:
        return k128 ? EVP_aes_128_ecb() : k192 ? EVP_aes_192_ecb() : EVP_aes_256_ecb();
    case AccelCipherCbc:
        return k128 ? EVP_aes_128_cbc() : k192 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
    case AccelCipherCcm:
        return k128 ? EVP_aes_128_ccm() : k192 ? EVP_aes_192_ccm() : EVP_aes_256_ccm();
    case AccelCipherGcm:
        return k128 ? EVP_aes_128_gcm() : k192 ? EVP_aes_192_gcm() : EVP_aes_256_gcm();
    case AccelCipherXts:
        return KeyLength == 32 ? EVP_aes_128_xts() : EVP_aes_256_xts();
    default:
        return k128 ? EVP_aes_128_ctr() : k192 ? EVP_aes_192_ctr() : EVP_aes_256_ctr();
    }
}

// One side of an operation: the bytes its list describes, in place when the flat buffers lie
// one behind the other, else gathered into a copy that is scattered back when written.
struct Side {
    const ACCEL_BUFFER_LIST* List;
    ULONG64 Total;
    PUCHAR Data;
    SecretBytes Copy;
};

// A list of no buffers (a hash's last part without data) is taken where Empty allows it.
ACCEL_STATUS OpenSide(const ACCEL_BUFFER_LIST* List, bool Empty, Side* Out)
{
    Out->List = List;
    Out->Total = 0;
    Out->Data = nullptr;
    if (List->PrivateMetadata == nullptr || (List->NumBuffers == 0 && (!Empty || List->Buffers != nullptr)) ||
        (List->NumBuffers != 0 && List->Buffers == nullptr)) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    if (List->NumBuffers == 0) {
        std::memset(List->PrivateMetadata, 0, META_HEAD);
        return ACCEL_STATUS_SUCCESS;
    }
    BOOLEAN contiguous = TRUE;
    for (ULONG i = 0; i < List->NumBuffers; i++) {
        const ACCEL_FLAT_BUFFER& buffer = List->Buffers[i];
        if (buffer.Buffer == nullptr && buffer.Length != 0) {
            return ACCEL_STATUS_INVALID_PARAM;
        }
        contiguous = contiguous && (i == 0 || List->Buffers[i - 1].Buffer + List->Buffers[i - 1].Length == buffer.Buffer);
        Out->Total += buffer.Length;
    }
    // What the device keeps of the list: its size and the address of each buffer.
    auto meta = (PUCHAR)List->PrivateMetadata;
    std::memset(meta, 0, META_HEAD);
    std::memcpy(meta, &List->NumBuffers, sizeof(ULONG));
    std::memcpy(meta + 8, &Out->Total, sizeof(ULONG64));
    for (ULONG i = 0; i < List->NumBuffers; i++) {
        ULONG64 address = (ULONG64)(ULONG_PTR)List->Buffers[i].Buffer;
        std::memcpy(meta + META_HEAD + (SIZE_T)i * META_PER_BUFFER, &address, sizeof address);
    }
    if (contiguous) {
        Out->Data = List->Buffers[0].Buffer;
        return ACCEL_STATUS_SUCCESS;
    }
    Out->Copy.resize(Out->Total);
    Out->Data = Out->Copy.data();
    SIZE_T at = 0;
    for (ULONG i = 0; i < List->NumBuffers; i++) {
        std::memcpy(Out->Data + at, List->Buffers[i].Buffer, List->Buffers[i].Length);
        at += List->Buffers[i].Length;
    }
    return ACCEL_STATUS_SUCCESS;
}

void CloseSide(const Side& Written)
{
    if (Written.Copy.empty()) {
        return;
    }
    SIZE_T at = 0;
    for (ULONG i = 0; i < Written.List->NumBuffers; i++) {
        std::memcpy(Written.List->Buffers[i].Buffer, Written.Data + at, Written.List->Buffers[i].Length);
        at += Written.List->Buffers[i].Length;
    }
}

} // namespace

// What a session keeps keyed: its own direction's pass, and the encryption a decryption
// computes its tag with.
struct AccelSymCiphers {
    KeptCipher Pass;
    KeptCipher Tag;
};

void AccelSymCiphersFree::operator()(AccelSymCiphers* Ciphers) const
{
    delete Ciphers;
}

namespace {

// Kept's context keyed for this cipher, direction and nonce length (a CCM context for its tag
// length too), keyed anew when it was keyed for others; nullptr when that fails.
EVP_CIPHER_CTX* Keyed(KeptCipher& Kept, const EVP_CIPHER* Kind, const UCHAR* Key, int Encrypt, ULONG IvLength,
    ULONG CcmTag)
{
    if (Kept.Context != nullptr && Kept.Kind == Kind && Kept.Encrypt == Encrypt && Kept.IvLength == IvLength) {
        return Kept.Context.get();
    }
    Kept.Kind = nullptr;
    if (Kept.Context == nullptr) {
        Kept.Context.reset(EVP_CIPHER_CTX_new());
    }
    EVP_CIPHER_CTX* c = Kept.Context.get();
    if (c == nullptr || EVP_CipherInit_ex(c, Kind, nullptr, nullptr, nullptr, Encrypt) != 1 ||
        (IvLength != 0 && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, (int)IvLength, nullptr) != 1) ||
        (CcmTag != 0 && EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, (int)CcmTag, nullptr) != 1) ||
        EVP_CipherInit_ex(c, nullptr, nullptr, Key, nullptr, Encrypt) != 1 || EVP_CIPHER_CTX_set_padding(c, 0) != 1) {
        return nullptr;
    }
    Kept.Kind = Kind;
    Kept.Encrypt = Encrypt;
    Kept.IvLength = IvLength;
    return c;
}

// One pass of a block or stream cipher over Length bytes.
bool RunCipher(KeptCipher& Kept, const EVP_CIPHER* Kind, const UCHAR* Key, const UCHAR* Iv, int Encrypt,
    const UCHAR* In, PUCHAR Out, ULONG Length)
{
    EVP_CIPHER_CTX* c = Keyed(Kept, Kind, Key, Encrypt, 0, 0);
    int written = 0;
    return c != nullptr && EVP_CipherInit_ex(c, nullptr, nullptr, nullptr, Iv, Encrypt) == 1 &&
           (Length == 0 || EVP_CipherUpdate(c, Out, &written, In, (int)Length) == 1) && (ULONG)written == Length;
}

// ECB, CBC and XTS; CBC leaves its next IV in the IV block.
ACCEL_STATUS BlockOperation(const AccelSymSession& Session, AccelSymCiphers& Ciphers, PACCEL_SYM_OP_DATA Op,
    const UCHAR* In, PUCHAR Out)
{
    const ACCEL_SYM_SESSION_SETUP& setup = Session.Setup;
    ULONG length = Op->Length;
    int encrypt = setup.Direction == ACCEL_SYM_ENCRYPT;
    UCHAR start[AES_BLOCK] = {};
    UCHAR next[AES_BLOCK];
    switch (setup.CipherMode) {
    case AccelCipherXts:
        if (length < AES_BLOCK || Op->Iv == nullptr || Op->IvLength > AES_BLOCK) {
            return ACCEL_STATUS_INVALID_PARAM;
        }
        std::memcpy(start, Op->Iv, Op->IvLength);
        break;
    case AccelCipherCbc:
        if (Op->Iv == nullptr || Op->IvLength != AES_BLOCK) {
            return ACCEL_STATUS_INVALID_PARAM;
        }
        std::memcpy(start, Op->Iv, AES_BLOCK);
        std::memcpy(next, length != 0 ? In + length - AES_BLOCK : start, AES_BLOCK);
        break;
    default:
        break;
    }
    if (setup.CipherMode != AccelCipherXts && length % AES_BLOCK != 0) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    if (!RunCipher(Ciphers.Pass, Cipher(setup.CipherMode, setup.KeyLength), Session.Key, start, encrypt, In, Out,
            length)) {
        return ACCEL_STATUS_FAIL;
    }
    if (setup.CipherMode == AccelCipherCbc) {
        std::memcpy(Op->Iv, encrypt && length != 0 ? Out + length - AES_BLOCK : next, AES_BLOCK);
    }
    return ACCEL_STATUS_SUCCESS;
}

// CCM or GCM encryption of Length bytes; the tag it computed goes to Tag. CCM makes its tag in
// the payload's pass, which an empty message takes too, over buffers OpenSSL wants all the same.
bool AeadEncrypt(const AccelSymSession& Session, KeptCipher& Kept, const UCHAR* Nonce, ULONG NonceLength,
    const UCHAR* Aad, const UCHAR* In, PUCHAR Out, ULONG Length, PUCHAR Tag)
{
    const ACCEL_SYM_SESSION_SETUP& setup = Session.Setup;
    BOOLEAN ccm = setup.CipherMode == AccelCipherCcm;
    EVP_CIPHER_CTX* c = Keyed(Kept, Cipher(setup.CipherMode, setup.KeyLength), Session.Key, 1, NonceLength,
        ccm ? setup.TagLength : 0);
    UCHAR empty = 0;
    int written = 0;
    return c != nullptr && EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, Nonce) == 1 &&
           (!ccm || EVP_EncryptUpdate(c, nullptr, &written, nullptr, (int)Length) == 1) &&
           (setup.AadLength == 0 || EVP_EncryptUpdate(c, nullptr, &written, Aad, (int)setup.AadLength) == 1) &&
           ((Length == 0 && !ccm) ||
               EVP_EncryptUpdate(c, Length != 0 ? Out : &empty, &written, Length != 0 ? In : &empty, (int)Length) ==
                   1) &&
           EVP_EncryptFinal_ex(c, Out + Length, &written) == 1 &&
           EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, (int)setup.TagLength, Tag) == 1;
}

// CCM or GCM decryption: the plaintext, and the tag of the ciphertext as encryption computes it.
bool AeadDecrypt(const AccelSymSession& Session, AccelSymCiphers& Ciphers, const UCHAR* Nonce, ULONG NonceLength,
    const UCHAR* Aad, const UCHAR* In, PUCHAR Out, ULONG Length, PUCHAR Tag)
{
    const ACCEL_SYM_SESSION_SETUP& setup = Session.Setup;
    bool decrypted;
    if (setup.CipherMode == AccelCipherCcm) {
        // The payload's counter blocks start at 1 behind the flags (L - 1) and the nonce.
        UCHAR counter[AES_BLOCK] = {};
        counter[0] = (UCHAR)(14 - NonceLength);
        std::memcpy(counter + 1, Nonce, NonceLength);
        counter[AES_BLOCK - 1] = 1;
        decrypted = RunCipher(Ciphers.Pass, Cipher(0, setup.KeyLength), Session.Key, counter, 1, In, Out, Length);
    } else {
        EVP_CIPHER_CTX* c =
            Keyed(Ciphers.Pass, Cipher(setup.CipherMode, setup.KeyLength), Session.Key, 0, NonceLength, 0);
        int written = 0;
        decrypted = c != nullptr && EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, Nonce) == 1 &&
                    (setup.AadLength == 0 || EVP_DecryptUpdate(c, nullptr, &written, Aad, (int)setup.AadLength) == 1) &&
                    (Length == 0 || EVP_DecryptUpdate(c, Out, &written, In, (int)Length) == 1);
    }
    SecretBytes again(Length + AES_BLOCK);
    return decrypted && AeadEncrypt(Session, Ciphers.Tag, Nonce, NonceLength, Aad, Out, again.data(), Length, Tag);
}

// CCM and GCM: the tag goes behind the result (CCM) or to the record's tag buffer (GCM), unless
// the device is told to leave it unwritten.
ACCEL_STATUS AeadOperation(const AccelSymSession& Session, AccelSymCiphers& Ciphers, PACCEL_SYM_OP_DATA Op,
    const UCHAR* In, PUCHAR Out, bool WriteTag)
{
    const ACCEL_SYM_SESSION_SETUP& setup = Session.Setup;
    BOOLEAN ccm = setup.CipherMode == AccelCipherCcm;
    const UCHAR* nonce = Op->Iv != nullptr ? Op->Iv + (ccm ? ACCEL_SYM_CCM_NONCE_OFFSET : 0) : nullptr;
    const UCHAR* aad =
        Op->AssociatedData != nullptr ? Op->AssociatedData + (ccm ? ACCEL_SYM_CCM_AAD_OFFSET : 0) : nullptr;
    BOOLEAN nonceFits = ccm ? Op->IvLength >= 7 && Op->IvLength <= 13 : Op->IvLength >= 1 && Op->IvLength <= 256;
    if (Op->Iv == nullptr || !nonceFits || (aad == nullptr && setup.AadLength != 0) || (!ccm && Op->Tag == nullptr) ||
        Op->Length > INT_MAX - AES_BLOCK) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    UCHAR tag[AES_BLOCK];
    bool done = setup.Direction == ACCEL_SYM_ENCRYPT
                    ? AeadEncrypt(Session, Ciphers.Pass, nonce, Op->IvLength, aad, In, Out, Op->Length, tag)
                    : AeadDecrypt(Session, Ciphers, nonce, Op->IvLength, aad, In, Out, Op->Length, tag);
    if (!done) {
        return ACCEL_STATUS_FAIL;
    }
    if (WriteTag) {
        std::memcpy(ccm ? Out + Op->Length : Op->Tag, tag, setup.TagLength);
    }
    return ACCEL_STATUS_SUCCESS;
}

// Whole messages, partials of whole blocks and last parts; the state stays in Session.
ACCEL_STATUS HashOperation(AccelSymSession& Session, const ACCEL_SYM_OP_DATA* Op, const UCHAR* In)
{
    const HashKind* kind = FindHash(Session.Setup.AuthId);
    LONG type = Op->PacketType;
    BOOLEAN partial = type == ACCEL_SYM_PACKET_PARTIAL;
    if (kind == nullptr || (!partial && type != ACCEL_SYM_PACKET_WHOLE && type != ACCEL_SYM_PACKET_LAST) ||
        (partial && Op->HashLength % kind->Block != 0) || (!partial && Op->Tag == nullptr)) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    if (type == ACCEL_SYM_PACKET_WHOLE || !Session.Started) {
        kind->Init(&Session.Hash);
    }
    kind->Update(&Session.Hash, In, Op->HashLength);
    Session.Started = partial;
    if (!partial) {
        kind->Final(&Session.Hash, Op->Tag);
    }
    return ACCEL_STATUS_SUCCESS;
}

// A hash session's copy that no packet has met on a live instance: its memory has no record,
// or only the one a session of a gone instance left there.
bool UnmetHashCopy(const AccelSymSession* Area, decltype(Accel.SymSessions)::const_iterator Found)
{
    return Area != nullptr && Area->Magic == ACCEL_SYM_SESSION_MAGIC && Area->Setup.Kind == ACCEL_SYM_KIND_HASH &&
           (Found == Accel.SymSessions.cend() ||
               AccelLookupService((ACCEL_SERVICE_HANDLE)Found->second.Service) == nullptr);
}

// The session a call names on its own instance, copied out under the lock (false: none), with
// a cipher session's kept contexts, which stay the call's until it gives them back. A hash
// session's copy that no entry 1 set up continues on the instance that first uses it.
bool TakeSession(const AccelCall& Call, PVOID SessionMemory, AccelSymSession* Session, bool* WriteTag,
    AccelKeptCiphers* Ciphers, ULONG64* SetUp)
{
    std::lock_guard lock(Accel.Lock);
    auto found = Accel.SymSessions.find(SessionMemory);
    AccelSymSession* area = NamedArea(SessionMemory);
    if (area == nullptr || area->Magic != ACCEL_SYM_SESSION_MAGIC) {
        return false;
    }
    if (UnmetHashCopy(area, found)) {
        found = Accel.SymSessions
                    .insert_or_assign(SessionMemory, AccelSymRecord{Call.Service(), ++Accel.SymSetUps, nullptr})
                    .first;
    }
    if (found == Accel.SymSessions.end() || found->second.Service != Call.Service()) {
        return false;
    }
    std::memcpy(Session, area, sizeof *Session);
    *Ciphers = std::move(found->second.Ciphers);
    *SetUp = found->second.SetUp;
    ULONG& unwritten = Call.Service()->Device->TagsUnwritten;
    *WriteTag = !Authenticated(Session->Setup) || unwritten == 0;
    if (!*WriteTag && unwritten != HYL_ACCEL_ALWAYS) {
        unwritten--;
    }
    return true;
}

// The hash state goes back to the session's memory, while the session is still there.
void StoreHashState(const AccelCall& Call, PVOID SessionMemory, const AccelSymSession& Session)
{
    std::lock_guard lock(Accel.Lock);
    auto found = Accel.SymSessions.find(SessionMemory);
    AccelSymSession* area = NamedArea(SessionMemory);
    if (found != Accel.SymSessions.end() && found->second.Service == Call.Service() && area != nullptr &&
        area->Magic == ACCEL_SYM_SESSION_MAGIC) {
        area->Started = Session.Started;
        area->Hash = Session.Hash;
    }
}

// The contexts go back to the session they were taken from, unless it ended or another call
// gave its own back first.
void KeepCiphers(const AccelCall& Call, PVOID SessionMemory, ULONG64 SetUp, AccelKeptCiphers Ciphers)
{
    std::lock_guard lock(Accel.Lock);
    auto found = Accel.SymSessions.find(SessionMemory);
    if (found != Accel.SymSessions.end() && found->second.SetUp == SetUp && found->second.Ciphers == nullptr &&
        AccelLookupService((ACCEL_SERVICE_HANDLE)Call.Service()) != nullptr) {
        found->second.Ciphers = std::move(Ciphers);
    }
}

// A hash packet reads the source list only.
ACCEL_STATUS HashOp(const AccelCall& Call, PACCEL_SYM_OP_DATA Op, AccelSymSession& Session,
    const ACCEL_BUFFER_LIST* SourceList)
{
    Side source;
    ACCEL_STATUS status = OpenSide(SourceList, true, &source);
    if (status == ACCEL_STATUS_SUCCESS && (ULONG64)Op->HashOffset + Op->HashLength > source.Total) {
        status = ACCEL_STATUS_INVALID_PARAM;
    }
    if (status == ACCEL_STATUS_SUCCESS) {
        status = HashOperation(Session, Op, source.Data != nullptr ? source.Data + Op->HashOffset : nullptr);
    }
    if (status == ACCEL_STATUS_SUCCESS) {
        StoreHashState(Call, Op->Session, Session);
    }
    return status;
}

ACCEL_STATUS PerformOp(const AccelCall& Call, PACCEL_SYM_OP_DATA Op, const ACCEL_BUFFER_LIST* SourceList,
    const ACCEL_BUFFER_LIST* DestinationList)
{
    AccelSymSession session;
    bool writeTag;
    AccelKeptCiphers ciphers;
    ULONG64 setUp;
    if (!TakeSession(Call, Op->Session, &session, &writeTag, &ciphers, &setUp)) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    if (session.Setup.Kind == ACCEL_SYM_KIND_HASH) {
        ACCEL_STATUS status = HashOp(Call, Op, session, SourceList);
        OPENSSL_cleanse(&session, sizeof session);
        return status;
    }
    Side source, destination;
    ACCEL_STATUS status = Op->PacketType == ACCEL_SYM_PACKET_WHOLE ? OpenSide(SourceList, false, &source)
                                                                   : ACCEL_STATUS_INVALID_PARAM;
    if (status == ACCEL_STATUS_SUCCESS && DestinationList != SourceList) {
        status = OpenSide(DestinationList, false, &destination);
    }
    Side& out = DestinationList != SourceList ? destination : source;
    ULONG64 end = (ULONG64)Op->Offset + Op->Length;
    ULONG tagBehind = session.Setup.CipherMode == AccelCipherCcm ? session.Setup.TagLength : 0;
    if (status == ACCEL_STATUS_SUCCESS && (end > source.Total || end + tagBehind > out.Total || end > INT_MAX)) {
        status = ACCEL_STATUS_INVALID_PARAM;
    }
    if (status == ACCEL_STATUS_SUCCESS) {
        const UCHAR* in = source.Data + Op->Offset;
        PUCHAR result = out.Data + Op->Offset;
        if (ciphers == nullptr) {
            ciphers.reset(new AccelSymCiphers());
        }
        status = Authenticated(session.Setup) ? AeadOperation(session, *ciphers, Op, in, result, writeTag)
                                              : BlockOperation(session, *ciphers, Op, in, result);
    }
    if (status == ACCEL_STATUS_SUCCESS) {
        CloseSide(out);
        KeepCiphers(Call, Op->Session, setUp, std::move(ciphers));
    }
    OPENSSL_cleanse(&session, sizeof session);
    // No OpenSSL error stays queued in the caller's thread; looking costs less than clearing.
    if (ERR_peek_error() != 0) {
        ERR_clear_error();
    }
    return status;
}

} // namespace

// Entry 0: the session's cipher over the source list into the destination list (the same list
// in place), or one packet of the session's hash.
ACCEL_STATUS AccelSymPerformOp(ACCEL_SERVICE_HANDLE Handle, PVOID Tag, PVOID OperationData, PVOID SourceList,
    PVOID DestinationList, PVOID Verify)
{
    (void)Tag;
    (void)Verify;
    AccelCall call(0, Handle, true);
    if (call.Answered()) {
        return call.Status();
    }
    ACCEL_STATUS status = CheckCall(0, call, nullptr);
    if (status != ACCEL_STATUS_SUCCESS || OperationData == nullptr || SourceList == nullptr ||
        DestinationList == nullptr) {
        return status != ACCEL_STATUS_SUCCESS ? status : ACCEL_STATUS_INVALID_PARAM;
    }
    return call.Finish(PerformOp(call, (PACCEL_SYM_OP_DATA)OperationData, (const ACCEL_BUFFER_LIST*)SourceList,
        (const ACCEL_BUFFER_LIST*)DestinationList));
}

// Entry 1: a session set up in the caller's memory of entry 2's size.
ACCEL_STATUS AccelSymInitSession(ACCEL_SERVICE_HANDLE Handle, ACCEL_CALLBACK Callback, PVOID SetupData,
    PVOID SessionMemory)
{
    AccelCall call(1, Handle, true);
    if (call.Answered()) {
        return call.Status();
    }
    ACCEL_STATUS status = CheckCall(1, call, Callback);
    if (status != ACCEL_STATUS_SUCCESS || SetupData == nullptr || SessionMemory == nullptr) {
        return status != ACCEL_STATUS_SUCCESS ? status : ACCEL_STATUS_INVALID_PARAM;
    }
    const auto& setup = *(const ACCEL_SYM_SESSION_SETUP*)SetupData;
    status = CheckSetup(setup);
    if (status != ACCEL_STATUS_SUCCESS) {
        return status;
    }
    std::lock_guard lock(Accel.Lock);
    auto found = Accel.SymSessions.find(SessionMemory);
    if (found != Accel.SymSessions.end() && AccelLookupService((ACCEL_SERVICE_HANDLE)found->second.Service) != nullptr) {
        return ACCEL_STATUS_INVALID_PARAM; // a live session is there
    }
    std::memset(SessionMemory, 0, SESSION_BYTES);
    AccelSymSession* session = WorkingArea(SessionMemory);
    ULONG_PTR named = (ULONG_PTR)session;
    std::memcpy(SessionMemory, &named, sizeof named);
    session->Magic = ACCEL_SYM_SESSION_MAGIC;
    session->Setup = setup;
    session->Setup.Key = nullptr;
    if (setup.KeyLength != 0) {
        std::memcpy(session->Key, setup.Key, setup.KeyLength);
    }
    Accel.SymSessions[SessionMemory] = AccelSymRecord{call.Service(), ++Accel.SymSetUps, nullptr};
    return ACCEL_STATUS_SUCCESS;
}

// Entry 2: the memory one session takes, whatever its set-up.
ACCEL_STATUS AccelSymGetSessionSize(ACCEL_SERVICE_HANDLE Handle, PVOID SetupData, PULONG Size)
{
    AccelCall call(2, Handle, true);
    if (call.Answered()) {
        return call.Status();
    }
    ACCEL_STATUS status = CheckCall(2, call, nullptr);
    if (status != ACCEL_STATUS_SUCCESS || SetupData == nullptr || Size == nullptr) {
        return status != ACCEL_STATUS_SUCCESS ? status : ACCEL_STATUS_INVALID_PARAM;
    }
    *Size = (ULONG)SESSION_BYTES;
    return ACCEL_STATUS_SUCCESS;
}

// Entry 12: the session ends and its key or hash state is wiped; the memory is the caller's again.
ACCEL_STATUS AccelSymRemoveSession(ACCEL_SERVICE_HANDLE Handle, PVOID SessionMemory)
{
    AccelCall call(12, Handle, true);
    if (call.Answered()) {
        return call.Status();
    }
    ACCEL_STATUS status = CheckCall(12, call, nullptr);
    if (status != ACCEL_STATUS_SUCCESS) {
        return status;
    }
    std::lock_guard lock(Accel.Lock);
    auto found = Accel.SymSessions.find(SessionMemory);
    bool recorded = found != Accel.SymSessions.end();
    // A hash session's copy that no packet has met ends here all the same.
    bool unmetCopy = SessionMemory != nullptr && UnmetHashCopy(NamedArea(SessionMemory), found);
    if (!unmetCopy && (!recorded || found->second.Service != call.Service())) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    if (recorded) {
        Accel.SymSessions.erase(found);
    }
    OPENSSL_cleanse(SessionMemory, SESSION_BYTES);
    return ACCEL_STATUS_SUCCESS;
}

// Entry 13: the metadata a symmetric buffer list of this many flat buffers needs (none: a
// hash's last part without data).
ACCEL_STATUS AccelSymBufferListMetaSize(ACCEL_SERVICE_HANDLE Handle, ULONG NumberOfBuffers, PULONG Size)
{
    AccelCall call(13, Handle, true);
    if (call.Answered()) {
        return call.Status();
    }
    ACCEL_STATUS status = CheckCall(13, call, nullptr);
    if (status != ACCEL_STATUS_SUCCESS || Size == nullptr || NumberOfBuffers > MAX_LIST_BUFFERS) {
        return status != ACCEL_STATUS_SUCCESS ? status : ACCEL_STATUS_INVALID_PARAM;
    }
    *Size = META_HEAD + NumberOfBuffers * META_PER_BUFFER;
    return ACCEL_STATUS_SUCCESS;
}

HYL_PLATFORM_API NTSTATUS HylAccelLeaveTagsUnwritten(ULONG Device, ULONG Count)
{
    std::lock_guard lock(Accel.Lock);
    AccelDevice* device = AccelLookupDevice(Device);
    if (device == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    device->TagsUnwritten = Count;
    return STATUS_SUCCESS;
}
