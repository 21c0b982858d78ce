// The tests of the sample back ends. The benchmark: one operation of the record's algorithm, repeated
// numIter times over numSoftThreads threads, each result checked (a signature verifies, a
// decryption gives the plain text back, both sides of an agreement derive the same key). The interoperability test: RSA
// and AES keys shared by the software provider and the accelerator-backed one, each provider's
// output decrypted by the other.
#include "sample.h"

#include <openssl/bn.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<UCHAR>;

// What an iteration of a test does. ChooseOperation picks one value from the record's flags,
// Prepare readies the keys and data it needs, and Iterate switches on it. The last four are
// combined operations that run two steps in an iteration.
enum class Operation {
    Encrypt, Decrypt, Sign, Verify, NewKeyPair, Agree, Derive, NewKeyAndAgree, AgreeAndDerive, DecryptAndAgree,
    SignAndAgree,
};

// Exact, case-sensitive match. The view reads the algorithm field up to its terminating null, so
// the record has to pass SampleCheckParameters first.
bool Named(const TestParameters& P, const char16_t* Name)
{
    return std::u16string_view(P.algorithm) == Name;
}

// Linear search, used to test a key length against the sizes an algorithm accepts.
bool InList(UINT32 Value, std::initializer_list<UINT32> Values)
{
    for (UINT32 v : Values) {
        if (v == Value) {
            return true;
        }
    }
    return false;
}

// The defaults the tool's usage text gives for fields left 0 or empty.
void ApplyDefaults(TestParameters* P)
{
    // The provider decides the count: 100000 iterations when usePymProvider is set, 10000 for the
    // software provider.
    if (P->numIter == 0) {
        P->numIter = P->usePymProvider ? 100000 : 10000;
    }
    if (P->bufSize == 0) {
        P->bufSize = 2048;
    }
    // RunThread divides by the thread count, so it must not stay 0 past this point.
    if (P->numSoftThreads == 0) {
        P->numSoftThreads = 2;
    }
    // Runs before ChooseOperation and the RSA helpers read dwFlags, so an RSA test without flags
    // uses PKCS #1 padding.
    if (P->dwFlags == 0) {
        P->dwFlags = BCRYPT_PAD_PKCS1;
    }
    // The copy takes the terminating null along: nine characters of two bytes, 18 bytes in all.
    if (P->curveName[0] == 0) {
        std::memcpy(P->curveName, u"nistP256", sizeof u"nistP256");
    }
    // A length outside the list is replaced, not refused: RSA with 1000 becomes 2048. The unit
    // depends on the algorithm: bits for RSA, DSA and DH, bytes for the AES family, where 16 means
    // AES-128.
    if (Named(*P, u"RSA") && !InList(P->keyLength, {512, 1024, 1536, 2048, 3072, 4096})) {
        P->keyLength = 2048;
    } else if (Named(*P, u"DSA") && !InList(P->keyLength, {1024, 2048, 3072})) {
        P->keyLength = 2048;
    } else if (Named(*P, u"DH") && !InList(P->keyLength, {768, 1024, 1536, 2048, 3072, 4096})) {
        P->keyLength = 2048;
    } else if ((Named(*P, u"AES") || Named(*P, u"XTS-AES")) && !InList(P->keyLength, {16, 24, 32})) {
        P->keyLength = 16;
    }
}

// The operation the record's flags select; the agreement flags are taken in the order the tool
// runs its steps.
bool ChooseOperation(const TestParameters& P, Operation* Op)
{
    bool agreement = P.secretagreement || P.secretderive;
    if (Named(P, u"RSA") || Named(P, u"AES") || Named(P, u"XTS-AES")) {
        // PSS is a signature padding, so with it the encrypt flag selects signing and the decrypt
        // flag verifying. The test on RSA keeps an AES record with the same flag value on plain
        // encryption.
        bool pss = Named(P, u"RSA") && P.dwFlags == BCRYPT_PAD_PSS;
        // Encrypt wins when both flags are set. With neither set the function falls through to
        // false, and SampleRunTest refuses the record.
        if (P.encrypt || P.decrypt) {
            *Op = P.encrypt ? (pss ? Operation::Sign : Operation::Encrypt) : (pss ? Operation::Verify : Operation::Decrypt);
            return true;
        }
    } else if (Named(P, u"ECDSA") || Named(P, u"DSA")) {
        // Sign goes before verify, and verify before generatekey, when several flags are set.
        if (P.sign || P.verify || P.generatekey) {
            *Op = P.sign ? Operation::Sign : P.verify ? Operation::Verify : Operation::NewKeyPair;
            return true;
        }
    } else if (Named(P, u"ECDH") || Named(P, u"DH")) {
        // The first set flag in this order wins: a record with both derivekey and secretderive
        // runs Derive. Moving an entry changes which test such a record gets.
        const std::pair<UINT8, Operation> steps[] = {{P.finalizekey, Operation::NewKeyPair},
            {P.secretagreement, Operation::Agree}, {P.derivekey, Operation::Derive},
            {P.finalizesecret, Operation::NewKeyAndAgree}, {P.secretderive, Operation::AgreeAndDerive}};
        for (const auto& [flag, op] : steps) {
            if (flag) {
                *Op = op;
                return true;
            }
        }
    } else if (Named(P, u"ECDHE-P256-RSA-2K")) {
        // Decrypt and verify lead to the same RSA private-key decryption here. One of the
        // agreement flags must be set too, or the record is refused.
        if ((P.decrypt || P.verify) && agreement) {
            *Op = Operation::DecryptAndAgree;
            return true;
        }
    } else if (Named(P, u"ECDHE-ECDSA-P256")) {
        if (P.sign && agreement) {
            *Op = Operation::SignAndAgree;
            return true;
        }
    }
    return false;
}

// The CNG algorithm of a family on a named curve: the curve's own algorithm for the NIST
// curves, else the family's, whose keys take the curve.
std::u16string CurveAlgorithm(const char16_t* Family, const WCHAR* Curve, bool* Generic)
{
    // For example, family ECDSA on nistP384 gives ECDSA_P384 with Generic false. A curve outside
    // this table gives plain ECDSA with Generic true, and OpenCurve then has to set the curve by
    // name.
    const std::pair<const char16_t*, const char16_t*> nist[] = {{u"nistP256", u"_P256"}, {u"nistP384", u"_P384"},
        {u"nistP521", u"_P521"}};
    for (const auto& [curve, suffix] : nist) {
        if (std::u16string_view(Curve) == curve) {
            *Generic = false;
            return std::u16string(Family) + suffix;
        }
    }
    *Generic = true;
    return Family;
}

// One thread's timed nanoseconds or other backend clock units, and its count of successful
// iterations. Each thread writes to its own element, so no lock is needed; SampleRunTest reads
// them after the threads are done.
struct ThreadTotals {
    LONGLONG Time;
    ULONG Done;
};

// The state of one test. The prepare functions fill it on a single thread; afterwards the worker
// threads share its keys, secret and data and read them without a lock, writing just to their own
// Threads element and to Failure. The interoperability test uses two of these, one for each
// provider.
struct Test {
    TestParameters P;
    const SAMPLE_BACKEND* Backend;
    Operation Op;
    bool Derives; // the combined operations: agreement plus derivation
    PCWSTR Provider;
    // The family's algorithm and key pair (for RSA, DSA, ECDSA; the cipher for AES).
    BCRYPT_ALG_HANDLE Alg = nullptr;
    BCRYPT_KEY_HANDLE Key = nullptr;
    // Also sizes the RSA buffers, so it must match Key whether the key was generated or imported.
    ULONG KeyBits = 0;
    // The agreement's algorithm, our pair, the peer's, their secret and its derived key.
    BCRYPT_ALG_HANDLE AgreeAlg = nullptr;
    ULONG AgreeBits = 0;
    BCRYPT_KEY_HANDLE Mine = nullptr;
    BCRYPT_KEY_HANDLE Peer = nullptr;
    BCRYPT_SECRET_HANDLE Secret = nullptr;
    // The derived key as computed from the peer's side; iterations on our side are compared with
    // it.
    Bytes Expected;
    Bytes DhGroup; // "DHParameters" of the agreement's DH keys; empty for ECDH
    // Data of the operations.
    Bytes Plain, Cipher, Hash, Signature, Iv, SymmetricKey, Tag;
    BCRYPT_OAEP_PADDING_INFO Oaep = {BCRYPT_SHA256_ALGORITHM, nullptr, 0};
    // A salt of 32 bytes, as long as the SHA-256 digest. Signing and verifying pass this same
    // structure, so they agree on the salt length.
    BCRYPT_PSS_PADDING_INFO Pss = {BCRYPT_SHA256_ALGORITHM, 32};
    bool Authenticated = false; // GCM, CCM
    std::vector<ThreadTotals> Threads;
    // The first error a thread meets. The other threads read it before starting another iteration,
    // and SampleRunTest returns it.
    std::atomic<NTSTATUS> Failure{STATUS_SUCCESS};

    // Releases whatever was set up, skipping null handles, so a prepare function can return in the
    // middle on an error without cleaning up the handles it stored here. Keys and the secret go
    // before the algorithm providers they came from.
    ~Test()
    {
        for (BCRYPT_KEY_HANDLE key : {Key, Mine, Peer}) {
            if (key != nullptr) {
                BCryptDestroyKey(key);
            }
        }
        if (Secret != nullptr) {
            BCryptDestroySecret(Secret);
        }
        for (BCRYPT_ALG_HANDLE alg : {Alg, AgreeAlg}) {
            if (alg != nullptr) {
                BCryptCloseAlgorithmProvider(alg, 0);
            }
        }
    }
};

// Replaces the contents with Length random bytes. Length 0 leaves an empty buffer and succeeds
// without calling the generator, which is what the ECB mode's empty IV relies on.
NTSTATUS Random(Bytes* Data, ULONG Length)
{
    Data->assign(Length, 0);
    return Length == 0 ? STATUS_SUCCESS
                       : BCryptGenRandom(nullptr, Data->data(), Length, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
}

// Opens the algorithm for the record's curve and gives the key size for NewPair. If setting the
// curve fails, the opened handle stays in *Alg for the destructor of Test to close.
NTSTATUS OpenCurve(Test* T, const char16_t* Family, BCRYPT_ALG_HANDLE* Alg, ULONG* Bits)
{
    bool generic;
    std::u16string name = CurveAlgorithm(Family, T->P.curveName, &generic);
    NTSTATUS status = BCryptOpenAlgorithmProvider(Alg, name.c_str(), T->Provider, 0);
    if (NT_SUCCESS(status) && generic) {
        // The property's size is in bytes and includes the terminating null: secP256k1 has nine
        // characters, so 20 bytes are passed.
        status = BCryptSetProperty(*Alg, BCRYPT_ECC_CURVE_NAME, (PUCHAR)T->P.curveName,
            (ULONG)((std::u16string_view(T->P.curveName).size() + 1) * sizeof(WCHAR)), 0);
    }
    *Bits = name.ends_with(u"P384") ? 384 : name.ends_with(u"P521") ? 521 : 256;
    return status;
}

// The well-known group of a DH key length, generator 2: RFC 2409's for 768 and 1024 bits,
// RFC 3526's for the others.
NTSTATUS DhGroup(ULONG Bits, Bytes* Group)
{
    // ApplyDefaults lets six DH lengths through, so the final branch stands for 4096 bits. A
    // length added to its list needs a branch here as well.
    BIGNUM* (*prime)(BIGNUM*) = Bits == 768 ? BN_get_rfc2409_prime_768
        : Bits == 1024                       ? BN_get_rfc2409_prime_1024
        : Bits == 1536                       ? BN_get_rfc3526_prime_1536
        : Bits == 2048                       ? BN_get_rfc3526_prime_2048
        : Bits == 3072                       ? BN_get_rfc3526_prime_3072
                                             : BN_get_rfc3526_prime_4096;
    BIGNUM* p = prime(nullptr);
    if (p == nullptr) {
        return STATUS_NO_MEMORY;
    }
    ULONG length = (ULONG)BN_num_bytes(p);
    // The layout is the header, then the prime, then the generator, both numbers big-endian and of
    // the prime's length. For 2048 bits that is 12 + 256 + 256 = 524 bytes.
    BCRYPT_DH_PARAMETER_HEADER header = {(ULONG)sizeof header + 2 * length, BCRYPT_DH_PARAMETERS_MAGIC, length};
    Group->assign(header.cbLength, 0);
    std::memcpy(Group->data(), &header, sizeof header);
    BN_bn2binpad(p, Group->data() + sizeof header, (int)length);
    // The generator's field is already zero, so setting its last, least significant byte makes it
    // the number 2.
    Group->back() = 2;
    BN_free(p);
    return STATUS_SUCCESS;
}

// A finalized pair; DH keys take the group first.
NTSTATUS NewPair(BCRYPT_ALG_HANDLE Alg, ULONG Bits, BCRYPT_KEY_HANDLE* Key, const Bytes& DhGroup = {})
{
    // The new key is not usable until it is finalized, and finalizing fixes its parameters, so the
    // DH group has to be set between the two calls. On a later failure the key is destroyed and
    // *Key set to null, so a caller has nothing to free.
    NTSTATUS status = BCryptGenerateKeyPair(Alg, Key, Bits, 0);
    if (NT_SUCCESS(status) && !DhGroup.empty()) {
        status = BCryptSetProperty(*Key, BCRYPT_DH_PARAMETERS, (PUCHAR)DhGroup.data(), (ULONG)DhGroup.size(), 0);
        if (!NT_SUCCESS(status)) {
            BCryptDestroyKey(*Key);
            *Key = nullptr;
        }
    }
    if (NT_SUCCESS(status)) {
        status = BCryptFinalizeKeyPair(*Key, 0);
        if (!NT_SUCCESS(status)) {
            BCryptDestroyKey(*Key);
            *Key = nullptr;
        }
    }
    return status;
}

// SHA-256 of the agreed secret, the derivation every agreement test checks.
NTSTATUS DeriveSha256(BCRYPT_SECRET_HANDLE Secret, Bytes* Key)
{
    // sizeof works on the string literal here and counts its terminating null: seven characters,
    // 14 bytes. Passing a pointer instead would give the pointer's size.
    BCryptBuffer hash = {(ULONG)sizeof BCRYPT_SHA256_ALGORITHM, KDF_HASH_ALGORITHM, (PVOID)BCRYPT_SHA256_ALGORITHM};
    BCryptBufferDesc parameters = {BCRYPTBUFFER_VERSION, 1, &hash};
    Key->assign(32, 0);
    ULONG length = 0;
    NTSTATUS status = BCryptDeriveKey(Secret, BCRYPT_KDF_HASH, &parameters, Key->data(), 32, &length, 0);
    // A success that wrote fewer than 32 bytes is turned into a failure, so that the zeros left in
    // the buffer are not compared as key bytes.
    return NT_SUCCESS(status) && length != 32 ? STATUS_UNSUCCESSFUL : status;
}

// The key Private and Public agree on, derived.
NTSTATUS AgreedKey(BCRYPT_KEY_HANDLE Private, BCRYPT_KEY_HANDLE Public, Bytes* Key)
{
    BCRYPT_SECRET_HANDLE secret;
    NTSTATUS status = BCryptSecretAgreement(Private, Public, &secret, 0);
    if (NT_SUCCESS(status)) {
        status = DeriveSha256(secret, Key);
        BCryptDestroySecret(secret);
    }
    return status;
}

// Sets up both parties of an agreement. A null Family means ECDH on the record's curve, with the
// size coming from OpenCurve and Bits ignored; otherwise Family names the CNG algorithm and Bits
// is its key size.
NTSTATUS PrepareAgreement(Test* T, const char16_t* Family, ULONG Bits)
{
    NTSTATUS status = Family != nullptr ? BCryptOpenAlgorithmProvider(&T->AgreeAlg, Family, T->Provider, 0)
                                        : OpenCurve(T, u"ECDH", &T->AgreeAlg, &T->AgreeBits);
    if (Family != nullptr) {
        T->AgreeBits = Bits;
    }
    if (NT_SUCCESS(status) && Family != nullptr && std::u16string_view(Family) == BCRYPT_DH_ALGORITHM) {
        status = DhGroup(Bits, &T->DhGroup);
    }
    if (NT_SUCCESS(status)) {
        // Both pairs must be built on the same group, or they could not agree. For ECDH DhGroup is
        // empty and NewPair skips it.
        status = NewPair(T->AgreeAlg, T->AgreeBits, &T->Mine, T->DhGroup);
    }
    if (NT_SUCCESS(status)) {
        status = NewPair(T->AgreeAlg, T->AgreeBits, &T->Peer, T->DhGroup);
    }
    if (NT_SUCCESS(status)) {
        // Computed from the peer's private key, whereas the iterations use ours, so a match shows
        // that both sides reached the same secret.
        status = AgreedKey(T->Peer, T->Mine, &T->Expected);
    }
    if (NT_SUCCESS(status)) {
        // Kept for the Derive operation, which times the derivation alone and shares this secret
        // among the threads.
        status = BCryptSecretAgreement(T->Mine, T->Peer, &T->Secret, 0);
    }
    return status;
}

// Plain text that the key's padding can carry: raw RSA takes a whole block below the modulus;
// 0 when the padding takes the whole block or more (OAEP over SHA-256 on a 512-bit key).
ULONG RsaPlainLength(const Test* T)
{
    // For a 2048-bit key the block is 256 bytes: OAEP leaves 256 - 66 = 190, PKCS #1 leaves 245
    // and raw RSA 256. A 512-bit key has 64 bytes, fewer than OAEP's 66, hence 0. PSS counts as
    // PKCS #1, which is what RsaEncrypt puts in its place.
    ULONG block = T->KeyBits / 8;
    ULONG padding = T->P.dwFlags == BCRYPT_PAD_OAEP ? 2 * 32 + 2 : T->P.dwFlags == BCRYPT_PAD_NONE ? 0 : 11;
    return block > padding ? block - padding : 0;
}

NTSTATUS RsaEncrypt(Test* T, const Bytes& Plain, Bytes* Cipher)
{
    Cipher->assign(T->KeyBits / 8, 0);
    ULONG length = 0;
    // PSS cannot encrypt, yet PrepareRsa makes a cipher text for signature tests too, so PKCS #1
    // is used instead. RsaDecrypt must make the same substitution.
    ULONG flags = T->P.dwFlags == BCRYPT_PAD_PSS ? BCRYPT_PAD_PKCS1 : T->P.dwFlags;
    return BCryptEncrypt(T->Key, (PUCHAR)Plain.data(), (ULONG)Plain.size(), flags == BCRYPT_PAD_OAEP ? &T->Oaep : nullptr,
        nullptr, 0, Cipher->data(), (ULONG)Cipher->size(), &length, flags);
}

NTSTATUS RsaDecrypt(Test* T, const Bytes& Cipher, Bytes* Plain)
{
    // The buffer has the size of a whole block, because the length of the plain text is not known
    // until the padding is removed; it is then cut to the length reported.
    Plain->assign(T->KeyBits / 8, 0);
    ULONG length = 0;
    ULONG flags = T->P.dwFlags == BCRYPT_PAD_PSS ? BCRYPT_PAD_PKCS1 : T->P.dwFlags;
    NTSTATUS status = BCryptDecrypt(T->Key, (PUCHAR)Cipher.data(), (ULONG)Cipher.size(),
        flags == BCRYPT_PAD_OAEP ? &T->Oaep : nullptr, nullptr, 0, Plain->data(), (ULONG)Plain->size(), &length, flags);
    Plain->resize(length);
    return status;
}

// A signature of the hash by the key: PSS for RSA (the record asks for it), plain for DSA and ECDSA.
NTSTATUS SignHash(Test* T, BCRYPT_KEY_HANDLE Key, Bytes* Signature)
{
    bool rsa = Named(T->P, u"RSA");
    // Room for the largest signature here: a 4096-bit RSA key gives 512 bytes. The vector is then
    // cut to the real length, since VerifyHash passes its size on.
    Signature->assign(1024, 0);
    ULONG length = 0;
    NTSTATUS status = BCryptSignHash(Key, rsa ? &T->Pss : nullptr, T->Hash.data(), (ULONG)T->Hash.size(),
        Signature->data(), (ULONG)Signature->size(), &length, rsa ? BCRYPT_PAD_PSS : 0);
    Signature->resize(length);
    return status;
}

// The padding must mirror SignHash: PSS with the same hash and salt for RSA, none for the others.
NTSTATUS VerifyHash(Test* T, BCRYPT_KEY_HANDLE Key, const Bytes& Signature)
{
    bool rsa = Named(T->P, u"RSA");
    return BCryptVerifySignature(Key, rsa ? &T->Pss : nullptr, T->Hash.data(), (ULONG)T->Hash.size(),
        (PUCHAR)Signature.data(), (ULONG)Signature.size(), rsa ? BCRYPT_PAD_PSS : 0);
}

// A symmetric key of the thread, from the test's key material.
NTSTATUS SymmetricKey(Test* T, BCRYPT_KEY_HANDLE* Key)
{
    return BCryptGenerateSymmetricKey(T->Alg, Key, nullptr, 0, T->SymmetricKey.data(), (ULONG)T->SymmetricKey.size(), 0);
}

// One encryption or decryption with the test's IV and mode. Tag is written when encrypting and
// read when decrypting, and is left alone outside GCM and CCM.
NTSTATUS Symmetric(Test* T, BCRYPT_KEY_HANDLE Key, bool Encrypt, const Bytes& Input, Bytes* Output, Bytes* Tag)
{
    // 16 bytes more than the input leave room for a padding block; the output is cut to the
    // reported length below.
    Output->assign(Input.size() + 16, 0);
    // CNG updates the IV buffer while it chains, so it works on a copy. With T->Iv itself, the
    // next iteration would start from another IV and its cipher text would no longer match, and
    // the threads would write to shared data.
    Bytes iv = T->Iv;
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    BCRYPT_INIT_AUTH_MODE_INFO(info);
    PVOID padding = nullptr;
    PUCHAR ivData = iv.empty() ? nullptr : iv.data();
    ULONG ivLength = (ULONG)iv.size();
    // The authenticated modes take the nonce and tag through the padding-info structure, so the
    // ordinary IV arguments are cleared.
    if (T->Authenticated) {
        Tag->resize(16);
        info.pbNonce = iv.data();
        info.cbNonce = (ULONG)iv.size();
        info.pbTag = Tag->data();
        info.cbTag = (ULONG)Tag->size();
        padding = &info;
        ivData = nullptr;
        ivLength = 0;
    }
    // The choice rests on the plain text's length, not on Input's. A 100-byte plain text is padded
    // to 112 bytes, and by that length a decryption would take the cipher text for unpadded and
    // leave the padding in its result.
    ULONG flags = !T->Authenticated && T->Plain.size() % 16 != 0 ? BCRYPT_BLOCK_PADDING : 0;
    ULONG length = 0;
    NTSTATUS status = Encrypt
        ? BCryptEncrypt(Key, (PUCHAR)Input.data(), (ULONG)Input.size(), padding, ivData, ivLength, Output->data(),
              (ULONG)Output->size(), &length, flags)
        : BCryptDecrypt(Key, (PUCHAR)Input.data(), (ULONG)Input.size(), padding, ivData, ivLength, Output->data(),
              (ULONG)Output->size(), &length, flags);
    Output->resize(length);
    return status;
}

NTSTATUS PrepareSymmetric(Test* T)
{
    // Bounds the data buffers before anything is allocated: about one output for each thread plus
    // the shared plain and cipher text. The defaults give 2048 * (2 + 2) = 8192 bytes. The cast
    // makes the product 64 bits wide, so a large bufSize cannot wrap below the limit.
    if ((ULONG64)T->P.bufSize * (T->P.numSoftThreads + 2) > SAMPLE_MAX_DATA_BYTES) {
        return STATUS_INVALID_PARAMETER;
    }
    bool xts = Named(T->P, u"XTS-AES");
    NTSTATUS status = BCryptOpenAlgorithmProvider(&T->Alg, xts ? BCRYPT_XTS_AES_ALGORITHM : BCRYPT_AES_ALGORITHM,
        T->Provider, 0);
    if (NT_SUCCESS(status) && !xts) {
        // Set on the algorithm before a key is made from it, because a key takes over the chaining
        // mode at its creation.
        status = BCryptSetProperty(T->Alg, BCRYPT_CHAINING_MODE, (PUCHAR)T->P.chainMode,
            (ULONG)((std::u16string_view(T->P.chainMode).size() + 1) * sizeof(WCHAR)), 0);
    }
    std::u16string_view mode(T->P.chainMode);
    T->Authenticated = !xts && (mode == BCRYPT_CHAIN_MODE_GCM || mode == BCRYPT_CHAIN_MODE_CCM);
    // XTS takes an 8-byte data unit number, GCM and CCM a 12-byte nonce, ECB nothing, and the
    // other modes a whole 16-byte block.
    ULONG ivLength = xts ? 8 : T->Authenticated ? 12 : mode == BCRYPT_CHAIN_MODE_ECB ? 0 : 16;
    if (NT_SUCCESS(status)) {
        // XTS uses two AES keys, one for the data and one for the tweak, so keyLength 16 asks for
        // 32 bytes.
        status = Random(&T->SymmetricKey, xts ? 2 * T->P.keyLength : T->P.keyLength);
    }
    if (NT_SUCCESS(status)) {
        status = Random(&T->Iv, ivLength);
    }
    if (NT_SUCCESS(status)) {
        status = Random(&T->Plain, T->P.bufSize);
    }
    BCRYPT_KEY_HANDLE key = nullptr;
    if (NT_SUCCESS(status)) {
        status = SymmetricKey(T, &key);
    }
    if (NT_SUCCESS(status)) {
        // The reference cipher text and tag: encrypting iterations compare their output with the
        // first, decrypting ones take both as input. The key handle is temporary, as each thread
        // makes its own from the bytes in SymmetricKey.
        status = Symmetric(T, key, true, T->Plain, &T->Cipher, &T->Tag);
        BCryptDestroyKey(key);
    }
    return status;
}

NTSTATUS PrepareRsa(Test* T, ULONG Bits)
{
    NTSTATUS status = BCryptOpenAlgorithmProvider(&T->Alg, BCRYPT_RSA_ALGORITHM, T->Provider, 0);
    // Set before RsaPlainLength and RsaEncrypt, which both calculate from it.
    T->KeyBits = Bits;
    if (NT_SUCCESS(status)) {
        status = NewPair(T->Alg, Bits, &T->Key);
    }
    // Refuses a key too short for its padding, such as 512 bits with OAEP, before an empty plain
    // text is made and indexed below.
    if (NT_SUCCESS(status) && RsaPlainLength(T) == 0) {
        status = STATUS_INVALID_PARAMETER;
    }
    if (NT_SUCCESS(status)) {
        status = Random(&T->Plain, RsaPlainLength(T));
    }
    if (NT_SUCCESS(status) && T->P.dwFlags == BCRYPT_PAD_NONE) {
        // The number is big-endian and the modulus has its top bit set, so a zero first byte makes
        // the plain text smaller than the modulus, as raw RSA requires.
        T->Plain[0] = 0; // below the modulus
    }
    if (NT_SUCCESS(status)) {
        status = RsaEncrypt(T, T->Plain, &T->Cipher);
    }
    return status;
}

// For DSA the key size comes from the record, for ECDSA from the curve through OpenCurve.
NTSTATUS PrepareSignature(Test* T, bool Dsa)
{
    NTSTATUS status = Dsa ? BCryptOpenAlgorithmProvider(&T->Alg, BCRYPT_DSA_ALGORITHM, T->Provider, 0)
                          : OpenCurve(T, u"ECDSA", &T->Alg, &T->KeyBits);
    if (Dsa) {
        T->KeyBits = T->P.keyLength;
    }
    if (NT_SUCCESS(status)) {
        status = NewPair(T->Alg, T->KeyBits, &T->Key);
    }
    return status;
}

// Builds what the operation needs before the threads start. SampleRunTest calls it after
// ChooseOperation has accepted the algorithm, so the last branch sees just DH and ECDH.
NTSTATUS Prepare(Test* T)
{
    // 32 random bytes stand in for a SHA-256 digest, as signing takes a finished hash and does not
    // look at what was hashed.
    NTSTATUS status = Random(&T->Hash, 32);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    const TestParameters& p = T->P;
    if (Named(p, u"AES") || Named(p, u"XTS-AES")) {
        return PrepareSymmetric(T);
    }
    if (Named(p, u"RSA") || Named(p, u"ECDHE-P256-RSA-2K")) {
        // The combined tests fix their sizes, a 2048-bit RSA key and P-256, and do not use the
        // record's keyLength or curveName for them.
        bool combined = Named(p, u"ECDHE-P256-RSA-2K");
        status = PrepareRsa(T, combined ? 2048 : p.keyLength);
        if (NT_SUCCESS(status) && combined) {
            status = PrepareAgreement(T, BCRYPT_ECDH_P256_ALGORITHM, 256);
        }
    } else if (Named(p, u"ECDSA") || Named(p, u"DSA") || Named(p, u"ECDHE-ECDSA-P256")) {
        bool combined = Named(p, u"ECDHE-ECDSA-P256");
        if (combined) {
            status = BCryptOpenAlgorithmProvider(&T->Alg, BCRYPT_ECDSA_P256_ALGORITHM, T->Provider, 0);
            T->KeyBits = 256;
            if (NT_SUCCESS(status)) {
                status = NewPair(T->Alg, 256, &T->Key);
            }
            if (NT_SUCCESS(status)) {
                status = PrepareAgreement(T, BCRYPT_ECDH_P256_ALGORITHM, 256);
            }
        } else {
            status = PrepareSignature(T, Named(p, u"DSA"));
        }
    } else {
        status = Named(p, u"DH") ? PrepareAgreement(T, BCRYPT_DH_ALGORITHM, p.keyLength) : PrepareAgreement(T, nullptr, 0);
    }
    // Verifying iterations reuse one signature made here, so the cost of signing stays out of
    // their time.
    if (NT_SUCCESS(status) && T->Op == Operation::Verify) {
        status = SignHash(T, T->Key, &T->Signature);
    }
    return status;
}

// Runs Work and adds its time to the thread's.
template <typename WORK>
NTSTATUS Timed(Test* T, ThreadTotals* Totals, WORK Work)
{
    // The clock covers Work alone, so callers keep checks and clean-up outside the lambda. Several
    // calls in one iteration add up, as in the combined operations.
    LONGLONG start = T->Backend->Now();
    NTSTATUS status = Work();
    Totals->Time += T->Backend->Now() - start;
    return status;
}

NTSTATUS Same(const Bytes& A, const Bytes& B)
{
    return A == B ? STATUS_SUCCESS : STATUS_DATA_ERROR;
}

// An agreement with the peer, derived when the test derives, checked against the peer's side.
NTSTATUS AgreeOnce(Test* T, ThreadTotals* Totals, bool Derive)
{
    BCRYPT_SECRET_HANDLE secret = nullptr;
    Bytes key;
    // With Derive the derivation belongs to the measured work. Without it the key is still derived
    // below, off the clock, because the secret can be checked just through its derived key.
    NTSTATUS status = Timed(T, Totals, [&] {
        NTSTATUS s = BCryptSecretAgreement(T->Mine, T->Peer, &secret, 0);
        return NT_SUCCESS(s) && Derive ? DeriveSha256(secret, &key) : s;
    });
    if (NT_SUCCESS(status) && !Derive) {
        status = DeriveSha256(secret, &key);
    }
    // Covers the case where the agreement worked but the derivation failed.
    if (secret != nullptr) {
        BCryptDestroySecret(secret);
    }
    return NT_SUCCESS(status) ? Same(key, T->Expected) : status;
}

// Runs one operation, with its checks off the clock except where verifying is itself the work, and
// returns the first failure. Symmetric is the thread's AES key, or null for the other algorithms,
// and selects between AES and RSA in the Encrypt and Decrypt cases.
NTSTATUS Iterate(Test* T, ThreadTotals* Totals, BCRYPT_KEY_HANDLE Symmetric)
{
    Bytes out, check, tag;
    BCRYPT_KEY_HANDLE created = nullptr;
    NTSTATUS status;
    switch (T->Op) {
    case Operation::Encrypt:
        if (Symmetric != nullptr) {
            // The parameter hides the function of the same name, hence the :: in front. Key, IV
            // and plain text are fixed, so the output must equal the cipher text from
            // PrepareSymmetric.
            status = Timed(T, Totals, [&] { return ::Symmetric(T, Symmetric, true, T->Plain, &out, &tag); });
            return NT_SUCCESS(status) ? Same(out, T->Cipher) : status;
        }
        // Padded RSA gives a different cipher text on each run, so the result is checked by
        // decrypting it, off the clock.
        status = Timed(T, Totals, [&] { return RsaEncrypt(T, T->Plain, &out); });
        if (NT_SUCCESS(status)) {
            status = RsaDecrypt(T, out, &check);
        }
        return NT_SUCCESS(status) ? Same(check, T->Plain) : status;
    case Operation::Decrypt:
        if (Symmetric != nullptr) {
            // A copy for this call, since Symmetric takes a writable tag and T->Tag is shared by
            // the threads.
            tag = T->Tag;
            status = Timed(T, Totals, [&] { return ::Symmetric(T, Symmetric, false, T->Cipher, &out, &tag); });
        } else {
            status = Timed(T, Totals, [&] { return RsaDecrypt(T, T->Cipher, &out); });
        }
        return NT_SUCCESS(status) ? Same(out, T->Plain) : status;
    case Operation::Sign:
        status = Timed(T, Totals, [&] { return SignHash(T, T->Key, &out); });
        return NT_SUCCESS(status) ? VerifyHash(T, T->Key, out) : status;
    case Operation::Verify:
        return Timed(T, Totals, [&] { return VerifyHash(T, T->Key, T->Signature); });
    case Operation::NewKeyPair: {
        // AgreeAlg is set for DH and ECDH tests; for DSA and ECDSA it is null and the signature
        // algorithm is used.
        BCRYPT_ALG_HANDLE alg = T->AgreeAlg != nullptr ? T->AgreeAlg : T->Alg;
        ULONG bits = T->AgreeAlg != nullptr ? T->AgreeBits : T->KeyBits;
        status = Timed(T, Totals, [&] { return NewPair(alg, bits, &created, T->DhGroup); });
        if (NT_SUCCESS(status)) {
            // The new pair works: it agrees with the peer, or its signature verifies.
            if (T->AgreeAlg != nullptr) {
                // Both directions are derived, because the new pair has its own secret with the
                // peer and T->Expected does not apply to it.
                status = AgreedKey(created, T->Peer, &out);
                if (NT_SUCCESS(status)) {
                    status = AgreedKey(T->Peer, created, &check);
                }
                status = NT_SUCCESS(status) ? Same(out, check) : status;
            } else {
                status = SignHash(T, created, &out);
                status = NT_SUCCESS(status) ? VerifyHash(T, created, out) : status;
            }
            BCryptDestroyKey(created);
        }
        return status;
    }
    case Operation::Agree:
        return AgreeOnce(T, Totals, false);
    case Operation::Derive:
        status = Timed(T, Totals, [&] { return DeriveSha256(T->Secret, &out); });
        return NT_SUCCESS(status) ? Same(out, T->Expected) : status;
    case Operation::NewKeyAndAgree: {
        // The measured work is the key pair, the agreement and the derivation, as AgreedKey
        // includes the last.
        status = Timed(T, Totals, [&] {
            NTSTATUS s = NewPair(T->AgreeAlg, T->AgreeBits, &created, T->DhGroup);
            return NT_SUCCESS(s) ? AgreedKey(created, T->Peer, &out) : s;
        });
        if (NT_SUCCESS(status)) {
            status = AgreedKey(T->Peer, created, &check);
            status = NT_SUCCESS(status) ? Same(out, check) : status;
        }
        // Here the pair can exist although status is a failure, when the agreement after it
        // failed, so the handle is tested and not the status.
        if (created != nullptr) {
            BCryptDestroyKey(created);
        }
        return status;
    }
    case Operation::AgreeAndDerive:
        return AgreeOnce(T, Totals, true);
    case Operation::DecryptAndAgree:
        status = Timed(T, Totals, [&] { return RsaDecrypt(T, T->Cipher, &out); });
        status = NT_SUCCESS(status) ? Same(out, T->Plain) : status;
        // The second step adds to the same thread time. The derivation is timed just when
        // secretderive is set without secretagreement; with both set, the agreement alone is
        // timed.
        return NT_SUCCESS(status) ? AgreeOnce(T, Totals, T->P.secretderive && !T->P.secretagreement) : status;
    case Operation::SignAndAgree:
        status = Timed(T, Totals, [&] { return SignHash(T, T->Key, &out); });
        status = NT_SUCCESS(status) ? VerifyHash(T, T->Key, out) : status;
        return NT_SUCCESS(status) ? AgreeOnce(T, Totals, T->P.secretderive && !T->P.secretagreement) : status;
    }
    return STATUS_NOT_SUPPORTED;
}

// The body of a worker thread, started by the backend with its index. It runs its share of the
// iterations and stops early when it or another thread fails.
VOID RunThread(PVOID Context, ULONG Index)
{
    auto* t = static_cast<Test*>(Context);
    ULONG threads = t->P.numSoftThreads;
    // The remainder goes to the lowest indexes: 10 iterations over 4 threads give 3, 3, 2 and 2,
    // so the shares add up to numIter exactly. With more threads than iterations some get 0.
    ULONG share = t->P.numIter / threads + (Index < t->P.numIter % threads ? 1 : 0);
    ThreadTotals& totals = t->Threads[Index];
    BCRYPT_KEY_HANDLE symmetric = nullptr;
    NTSTATUS status = STATUS_SUCCESS;
    if (!t->SymmetricKey.empty()) {
        // A key handle for each thread, made before the loop and so outside the measured time.
        status = SymmetricKey(t, &symmetric);
    }
    for (ULONG i = 0; i < share && NT_SUCCESS(status) && NT_SUCCESS(t->Failure.load()); i++) {
        status = Iterate(t, &totals, symmetric);
        if (NT_SUCCESS(status)) {
            totals.Done++;
        }
    }
    if (!NT_SUCCESS(status)) {
        NTSTATUS none = STATUS_SUCCESS;
        // Stores the status just when none is stored yet, so the first failure is kept and those
        // that follow do not overwrite it.
        t->Failure.compare_exchange_strong(none, status);
    }
    if (symmetric != nullptr) {
        BCryptDestroyKey(symmetric);
    }
}

// Whether a name field has a null within its SAMPLE_NAME_CHARS characters. The loop counts
// characters, as a byte search would stop at the zero high byte of ordinary letters.
bool Terminated(const WCHAR* Text)
{
    for (ULONG i = 0; i < SAMPLE_NAME_CHARS; i++) {
        if (Text[i] == 0) {
            return true;
        }
    }
    return false;
}

bool Terminated(const char* Text)
{
    return std::memchr(Text, 0, SAMPLE_NAME_CHARS) != nullptr;
}

// The interoperability test's key in both providers: made in the software provider and
// carried over as a blob (RSA) or as the same key bytes (AES).
NTSTATUS ShareKey(Test* Ms, Test* Pym)
{
    if (Named(Ms->P, u"AES")) {
        Pym->SymmetricKey = Ms->SymmetricKey;
        Pym->Iv = Ms->Iv;
        Pym->Authenticated = Ms->Authenticated;
        // Must precede the first key made from Pym->Alg, which takes the mode over.
        // PrepareSymmetric did the same for the software provider.
        return BCryptSetProperty(Pym->Alg, BCRYPT_CHAINING_MODE, (PUCHAR)Pym->P.chainMode,
            (ULONG)((std::u16string_view(Pym->P.chainMode).size() + 1) * sizeof(WCHAR)), 0);
    }
    // Enough for the longest key ApplyDefaults accepts: at 4096 bits with a 3-byte exponent, the
    // header, modulus, primes, CRT values and private exponent take 2331 bytes.
    Bytes blob(4096);
    ULONG length = 0;
    NTSTATUS status = BCryptExportKey(Ms->Key, nullptr, BCRYPT_RSAFULLPRIVATE_BLOB, blob.data(), (ULONG)blob.size(),
        &length, 0);
    if (NT_SUCCESS(status)) {
        status = BCryptImportKeyPair(Pym->Alg, nullptr, BCRYPT_RSAFULLPRIVATE_BLOB, &Pym->Key, blob.data(), length, 0);
    }
    // RsaEncrypt and RsaDecrypt size their buffers from it, and an import does not set it.
    Pym->KeyBits = Ms->KeyBits;
    // The blob holds the private key in the clear, so it is wiped on success and failure alike,
    // with a call the compiler may not drop.
    RtlSecureZeroMemory(blob.data(), blob.size());
    return status;
}

// Encrypts with either kind of key. An empty SymmetricKey marks an RSA test; for AES a key handle
// is made for this one call. Tag stays empty for RSA and the modes without one.
NTSTATUS Encrypt(Test* T, const Bytes& Plain, Bytes* Cipher, Bytes* Tag)
{
    if (T->SymmetricKey.empty()) {
        return RsaEncrypt(T, Plain, Cipher);
    }
    BCRYPT_KEY_HANDLE key;
    NTSTATUS status = SymmetricKey(T, &key);
    if (NT_SUCCESS(status)) {
        status = Symmetric(T, key, true, Plain, Cipher, Tag);
        BCryptDestroyKey(key);
    }
    return status;
}

// The counterpart of Encrypt. Tag is taken by value because Symmetric wants it writable, and the
// caller uses the same tag for decryptions in both providers.
NTSTATUS Decrypt(Test* T, const Bytes& Cipher, Bytes* Plain, Bytes Tag)
{
    if (T->SymmetricKey.empty()) {
        return RsaDecrypt(T, Cipher, Plain);
    }
    BCRYPT_KEY_HANDLE key;
    NTSTATUS status = SymmetricKey(T, &key);
    if (NT_SUCCESS(status)) {
        status = Symmetric(T, key, false, Cipher, Plain, &Tag);
        BCryptDestroyKey(key);
    }
    return status;
}

// Copies what fits in the field. Shorter data leaves the remaining bytes as they were, which is
// zero after SampleRunInterop has cleared the result.
void Keep(UINT8 (&Field)[SAMPLE_TEXT_BYTES], const Bytes& Data)
{
    std::memcpy(Field, Data.data(), std::min(Data.size(), sizeof Field));
}

// The interoperability test's outcome: the failed comparison or step, or the success text.
void Stage(TestResult* Result, bool Failed, const char* Text, NTSTATUS Status = STATUS_SUCCESS)
{
    Result->interopFailed = Failed ? 1 : 0;
    if (Status != STATUS_SUCCESS) {
        std::snprintf(Result->stage, sizeof Result->stage, "%s: 0x%08lX", Text, (unsigned long)(ULONG)Status);
    } else {
        std::snprintf(Result->stage, sizeof Result->stage, "%s", Text);
    }
}

// Makes the key and plain text in the software provider, shares the key, encrypts in both and
// decrypts across. The first step that fails writes its stage and ends the test; the fields filled
// until then stay for the caller to look at.
void Interoperate(const SAMPLE_BACKEND* Backend, const TestParameters* Parameters, TestResult* Result)
{
    Test ms, pym;
    ms.P = *Parameters;
    ApplyDefaults(&ms.P);
    if (Named(ms.P, u"RSA")) {
        // A signature padding has nothing to encrypt, so PSS is replaced by PKCS #1 in the record
        // itself.
        ms.P.dwFlags = ms.P.dwFlags == BCRYPT_PAD_PSS ? BCRYPT_PAD_PKCS1 : ms.P.dwFlags;
        // An RSA cipher text is as long as the modulus, so this limit lets it fit whole into the
        // result's text fields.
        ms.P.keyLength = std::min<UINT32>(ms.P.keyLength, SAMPLE_TEXT_BYTES * 8);
    } else if (!Named(ms.P, u"AES")) {
        return Stage(Result, true, "The interoperability test covers RSA and AES only");
    }
    ms.P.bufSize = SAMPLE_TEXT_BYTES;
    ms.Backend = pym.Backend = Backend;
    ms.Provider = MS_PRIMITIVE_PROVIDER;
    // Copied after the changes to ms.P, so both providers work with the same padding, sizes and
    // mode.
    pym.P = ms.P;
    pym.Provider = Backend->PymProvider;
    NTSTATUS status = Named(ms.P, u"AES") ? PrepareSymmetric(&ms) : PrepareRsa(&ms, ms.P.keyLength);
    if (!NT_SUCCESS(status)) {
        return Stage(Result, true, "Software provider key set-up failed", status);
    }
    status = BCryptOpenAlgorithmProvider(&pym.Alg, Named(ms.P, u"AES") ? BCRYPT_AES_ALGORITHM : BCRYPT_RSA_ALGORITHM,
        pym.Provider, 0);
    if (!NT_SUCCESS(status)) {
        return Stage(Result, true, "Cannot open the HYL provider", status);
    }
    status = ShareKey(&ms, &pym);
    if (!NT_SUCCESS(status)) {
        return Stage(Result, true, "HYL provider refused the key", status);
    }
    Bytes plain = ms.Plain, msCipher, msTag, pymCipher, pymTag, interop, native, back;
    Keep(Result->inputPlainText, plain);
    status = Encrypt(&ms, plain, &msCipher, &msTag);
    if (!NT_SUCCESS(status)) {
        return Stage(Result, true, "Software provider encryption failed", status);
    }
    Keep(Result->msEncryptedText, msCipher);
    status = Encrypt(&pym, plain, &pymCipher, &pymTag);
    if (!NT_SUCCESS(status)) {
        return Stage(Result, true, "HYL provider encryption failed", status);
    }
    Keep(Result->pymEncryptedText, pymCipher);
    // Padded RSA encryptions are randomised: only raw RSA and AES give the same cipher text.
    bool deterministic = !Named(ms.P, u"RSA") || ms.P.dwFlags == BCRYPT_PAD_NONE;
    // Outside GCM and CCM both tags are empty and compare equal.
    if (deterministic && (msCipher != pymCipher || msTag != pymTag)) {
        return Stage(Result, true, "msEncryptedText and pymEncryptedText differ");
    }
    // Software to HYL: the first crossing. The decrypted text is stored before the check, so on a
    // mismatch the caller can see what came out.
    status = Decrypt(&pym, msCipher, &interop, msTag);
    Keep(Result->pymDecryptedText, interop);
    if (!NT_SUCCESS(status) || interop != plain) {
        return Stage(Result, true, "pymDecryptedTextInterop and inputPlainText differ");
    }
    // The HYL provider reads its own output, which tells a fault within it from a disagreement
    // between the two.
    status = Decrypt(&pym, pymCipher, &native, pymTag);
    Keep(Result->pymDecryptedTextNative, native);
    if (!NT_SUCCESS(status) || native != plain) {
        return Stage(Result, true, "pymDecryptedTextNative and inputPlainText differ");
    }
    // HYL to software: the opposite crossing, with the tag the HYL provider produced.
    status = Decrypt(&ms, pymCipher, &back, pymTag);
    Keep(Result->msDecryptedText, back);
    if (!NT_SUCCESS(status) || back != plain) {
        return Stage(Result, true, "msDecryptedText and inputPlainText differ");
    }
    Stage(Result, false, "All interoperability tests passed");
}

} // namespace

// Call this before SampleRunTest or SampleRunInterop, which read the name fields up to their null.
// A thread count of 0 passes, as ApplyDefaults replaces it later.
NTSTATUS SampleCheckParameters(const TestParameters* P)
{
    const char* labels[] = {P->testNameEnc, P->testNameDec, P->testNameSign, P->testNameVerify, P->testNameDerive,
        P->testNameGenkey, P->testNameFinakey, P->testNameSecDerive, P->testNameFinaSecret,
        P->testNameSecretAgreement};
    for (const char* label : labels) {
        if (!Terminated(label)) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    if (!Terminated(P->algorithm) || !Terminated(P->curveName) || !Terminated(P->chainMode)
        || P->numSoftThreads > SAMPLE_MAX_THREADS) {
        return STATUS_INVALID_PARAMETER;
    }
    return STATUS_SUCCESS;
}

// Runs one benchmark in the chosen provider. On failure it returns the status and leaves Result
// zeroed; the Test object releases its handles on each way out.
NTSTATUS SampleRunTest(const SAMPLE_BACKEND* Backend, const TestParameters* Parameters, TestResult* Result)
{
    auto test = std::make_unique<Test>();
    test->P = *Parameters;
    test->Backend = Backend;
    // Before ChooseOperation, which reads dwFlags, and before the thread count is used below.
    ApplyDefaults(&test->P);
    test->Provider = test->P.usePymProvider ? Backend->PymProvider : MS_PRIMITIVE_PROVIDER;
    std::memset(Result, 0, sizeof *Result);
    if (!ChooseOperation(test->P, &test->Op)) {
        return STATUS_INVALID_PARAMETER;
    }
    NTSTATUS status = Prepare(test.get());
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Sized before the threads start, because RunThread keeps a reference to its element and a
    // later resize would move it.
    test->Threads.assign(test->P.numSoftThreads, ThreadTotals{});
    // The backend has to return after its threads have ended, as they use test and the totals are
    // read next.
    status = Backend->RunThreads(test->P.numSoftThreads, test->P.affinityMask, RunThread, test.get());
    if (NT_SUCCESS(status)) {
        // RunThreads reports whether the threads ran; an error inside an iteration comes through
        // Failure.
        status = test->Failure.load();
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    for (const ThreadTotals& totals : test->Threads) {
        // The threads run side by side, so the slowest one's time counts while iterations are
        // summed: times 5 and 7 with 3 and 2 iterations give 7 and 5.
        Result->time = std::max<INT64>(Result->time, totals.Time);
        Result->iterations += totals.Done;
    }
    // A clock too coarse to see the work could leave 0, so a finished test reports at least 1.
    Result->time = std::max<INT64>(Result->time, 1);
    return STATUS_SUCCESS;
}

// Returns success even when a comparison fails; the outcome is in interopFailed and stage. The
// result is cleared first because Keep may fill a field just in part.
NTSTATUS SampleRunInterop(const SAMPLE_BACKEND* Backend, const TestParameters* Parameters, TestResult* Result)
{
    std::memset(Result, 0, sizeof *Result);
    Interoperate(Backend, Parameters, Result);
    return STATUS_SUCCESS;
}
