// The DH family: keys of 512 to 4096 bits in steps of 64 on the group "DHParameters" gives,
// CNG's DH blobs, "KeyLength" before the key is made, and agreement on the whole modulus
// length with leading zero bytes kept, over OpenSSL.
#include "ecc.h"
#include "ffc.h"

#include <winnt.h>

#include <openssl/core_names.h>
#include <openssl/dh.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <vector>

namespace {

#define DH_MIN_BITS 512
#define DH_MAX_BITS 4096
#define DH_STEP_BITS 64
// The groups whose prime passed lately: one prime test of 2048 bits costs a hundred key pairs.
#define DH_CHECKED_GROUPS 16

// A key's numbers; y and x are none for parameters alone, x for a public key.
struct DH_NUMBERS {
    CNG_BN_PTR P, G, Y, X;
};

bool IsDhLength(ULONG Bits)
{
    return Bits >= DH_MIN_BITS && Bits <= DH_MAX_BITS && Bits % DH_STEP_BITS == 0;
}

ULONG KeyBytes(const CNG_KEY_OBJECT* Key)
{
    return Key->Length / 8;
}

EVP_PKEY* BuildKey(const DH_NUMBERS& Numbers)
{
    OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
    if (builder == nullptr) {
        return nullptr;
    }
    bool built = OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_FFC_P, Numbers.P.get()) == 1 &&
                 OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_FFC_G, Numbers.G.get()) == 1;
    EVP_PKEY* pkey = built ? CngFfcBuildKey("DH", builder, Numbers.Y.get(), Numbers.X.get()) : nullptr;
    OSSL_PARAM_BLD_free(builder);
    return pkey;
}

// p and g, then y and x by Count.
BOOLEAN ReadNumbers(const EVP_PKEY* Pkey, ULONG Count, DH_NUMBERS* Numbers)
{
    const CNG_FFC_FIELD fields[] = {{OSSL_PKEY_PARAM_FFC_P, &Numbers->P}, {OSSL_PKEY_PARAM_FFC_G, &Numbers->G},
        {OSSL_PKEY_PARAM_PUB_KEY, &Numbers->Y}, {OSSL_PKEY_PARAM_PRIV_KEY, &Numbers->X}};
    return CngFfcReadNumbers(Pkey, fields, Count);
}

// A key pair on the group "DHParameters" set; no group of its own is made here.
NTSTATUS DhFinalize(CNG_KEY_OBJECT* Key)
{
    if (Key->Pkey == nullptr) {
        CngTrace("%s: DH keys without \"DHParameters\" are not built on this platform", __func__);
        return STATUS_NOT_IMPLEMENTED;
    }
    EVP_PKEY* pair = nullptr;
    CNG_CTX_PTR context(EVP_PKEY_CTX_new_from_pkey(nullptr, Key->Pkey, nullptr));
    if (context == nullptr || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_generate(context.get(), &pair) != 1) {
        CngTrace("%s: generating a %u-bit key failed", __func__, Key->Length);
        return STATUS_UNSUCCESSFUL;
    }
    EVP_PKEY_free(Key->Pkey);
    Key->Pkey = pair;
    return STATUS_SUCCESS;
}

// 1 private, 0 public, -1 for a type DH does not know.
int BlobKind(PCWSTR BlobType)
{
    if (CngNameEquals(BlobType, BCRYPT_DH_PUBLIC_BLOB)) {
        return 0;
    }
    return CngNameEquals(BlobType, BCRYPT_DH_PRIVATE_BLOB) ? 1 : -1;
}

// A blob of exactly the header and its numbers, of a length the family takes.
NTSTATUS DhImport(CNG_KEY_OBJECT* Key, PCWSTR BlobType, const UCHAR* Blob, ULONG Length, ULONG Flags)
{
    int kind = BlobKind(BlobType);
    if (kind < 0) {
        return STATUS_NOT_SUPPORTED;
    }
    BCRYPT_DH_KEY_BLOB header;
    if (Length < sizeof(header)) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlCopyMemory(&header, Blob, sizeof(header));
    ULONG fields = kind == 1 ? 4 : 3;
    if (header.dwMagic != (kind == 1 ? BCRYPT_DH_PRIVATE_MAGIC : BCRYPT_DH_PUBLIC_MAGIC) ||
        header.cbKey > DH_MAX_BITS / 8 || !IsDhLength(8 * header.cbKey) ||
        Length != sizeof(header) + fields * (ULONG64)header.cbKey) {
        return STATUS_INVALID_PARAMETER;
    }
    const UCHAR* cursor = Blob + sizeof(header);
    DH_NUMBERS numbers;
    CNG_BN_PTR* targets[] = {&numbers.P, &numbers.G, &numbers.Y, &numbers.X};
    for (ULONG i = 0; i < fields; i++) {
        targets[i]->reset(BN_bin2bn(cursor + i * header.cbKey, (int)header.cbKey, nullptr));
        if (*targets[i] == nullptr) {
            return STATUS_NO_MEMORY;
        }
    }
    if ((Flags & BCRYPT_NO_KEY_VALIDATION) == 0 && (!CngFfcInGroupRange(numbers.G.get(), numbers.P.get()) ||
                                                       !CngFfcInGroupRange(numbers.Y.get(), numbers.P.get()))) {
        return STATUS_INVALID_PARAMETER;
    }
    Key->Pkey = BuildKey(numbers);
    if (Key->Pkey == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    if ((Flags & BCRYPT_NO_KEY_VALIDATION) == 0 && kind == 1) {
        CNG_CTX_PTR context(EVP_PKEY_CTX_new_from_pkey(nullptr, Key->Pkey, nullptr));
        if (context == nullptr || EVP_PKEY_pairwise_check(context.get()) != 1) {
            return STATUS_INVALID_PARAMETER;
        }
    }
    Key->Length = 8 * header.cbKey;
    Key->Private = kind == 1;
    return STATUS_SUCCESS;
}

NTSTATUS DhExport(const CNG_KEY_OBJECT* Key, PCWSTR BlobType, PUCHAR Output, ULONG Length, ULONG* Result)
{
    int kind = BlobKind(BlobType);
    if (kind < 0) {
        return STATUS_NOT_SUPPORTED;
    }
    if (kind == 1 && !Key->Private) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG fields = kind == 1 ? 4 : 3, bytes = KeyBytes(Key);
    DH_NUMBERS numbers;
    if (!ReadNumbers(Key->Pkey, fields, &numbers)) {
        return STATUS_UNSUCCESSFUL;
    }
    BCRYPT_DH_KEY_BLOB header = {kind == 1 ? BCRYPT_DH_PRIVATE_MAGIC : BCRYPT_DH_PUBLIC_MAGIC, bytes};
    CNG_SECRET_BYTES blob(sizeof(header) + fields * bytes);
    RtlCopyMemory(blob.data(), &header, sizeof(header));
    const BIGNUM* values[] = {numbers.P.get(), numbers.G.get(), numbers.Y.get(), numbers.X.get()};
    for (ULONG i = 0; i < fields; i++) {
        if (BN_bn2binpad(values[i], blob.data() + sizeof(header) + i * bytes, (int)bytes) < 0) {
            return STATUS_UNSUCCESSFUL;
        }
    }
    return CngCopyOut(blob.data(), (ULONG)blob.size(), Output, Length, Result);
}

// The p and g (as the parameters give them) of groups whose p passed the prime test.
struct CHECKED_GROUPS {
    std::mutex Lock;
    std::deque<std::vector<UCHAR>> Groups;
};

CHECKED_GROUPS& CheckedGroups()
{
    static CHECKED_GROUPS* groups = new CHECKED_GROUPS; // outlives the images that make keys at exit
    return *groups;
}

bool IsCheckedGroup(const std::vector<UCHAR>& Group)
{
    CHECKED_GROUPS& checked = CheckedGroups();
    std::lock_guard<std::mutex> guard(checked.Lock);
    return std::find(checked.Groups.begin(), checked.Groups.end(), Group) != checked.Groups.end();
}

void RememberCheckedGroup(std::vector<UCHAR> Group)
{
    CHECKED_GROUPS& checked = CheckedGroups();
    std::lock_guard<std::mutex> guard(checked.Lock);
    if (std::find(checked.Groups.begin(), checked.Groups.end(), Group) != checked.Groups.end()) {
        return;
    }
    if (checked.Groups.size() == DH_CHECKED_GROUPS) {
        checked.Groups.pop_front();
    }
    checked.Groups.push_back(std::move(Group));
}

// p is an odd prime (OpenSSL's test, once per group) and g in 2 ... p - 2; Group is p and g as
// the parameters give them.
NTSTATUS CheckGroup(const DH_NUMBERS& Numbers, const UCHAR* Group, ULONG Length)
{
    if (!CngFfcInGroupRange(Numbers.G.get(), Numbers.P.get())) {
        return STATUS_INVALID_PARAMETER;
    }
    std::vector<UCHAR> group(Group, Group + Length);
    if (IsCheckedGroup(group)) {
        return STATUS_SUCCESS;
    }
    BN_CTX* context = BN_CTX_new();
    if (context == nullptr) {
        return STATUS_NO_MEMORY;
    }
    bool prime = BN_check_prime(Numbers.P.get(), context, nullptr) == 1;
    BN_CTX_free(context);
    if (!prime) {
        return STATUS_INVALID_PARAMETER;
    }
    RememberCheckedGroup(std::move(group));
    return STATUS_SUCCESS;
}

// "DHParameters" of the key's length on a group CheckGroup takes.
NTSTATUS SetParameters(CNG_KEY_OBJECT* Key, const UCHAR* Input, ULONG Length)
{
    BCRYPT_DH_PARAMETER_HEADER header;
    if (Length < sizeof(header)) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlCopyMemory(&header, Input, sizeof(header));
    if (header.dwMagic != BCRYPT_DH_PARAMETERS_MAGIC || header.cbLength != Length ||
        header.cbKeyLength != KeyBytes(Key) || Length != sizeof(header) + 2 * (ULONG64)header.cbKeyLength) {
        return STATUS_INVALID_PARAMETER;
    }
    DH_NUMBERS numbers;
    numbers.P.reset(BN_bin2bn(Input + sizeof(header), (int)header.cbKeyLength, nullptr));
    numbers.G.reset(BN_bin2bn(Input + sizeof(header) + header.cbKeyLength, (int)header.cbKeyLength, nullptr));
    if (numbers.P == nullptr || numbers.G == nullptr) {
        return STATUS_NO_MEMORY;
    }
    NTSTATUS status = CheckGroup(numbers, Input + sizeof(header), 2 * header.cbKeyLength);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    EVP_PKEY* parameters = BuildKey(numbers);
    if (parameters == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    EVP_PKEY_free(Key->Pkey);
    Key->Pkey = parameters;
    return STATUS_SUCCESS;
}

// Before the key is made: "DHParameters", and "KeyLength", which drops a group of another length.
NTSTATUS DhSetProperty(CNG_KEY_OBJECT* Key, PCWSTR Property, const UCHAR* Input, ULONG Length)
{
    bool parameters = CngNameEquals(Property, BCRYPT_DH_PARAMETERS);
    if (!parameters && !CngNameEquals(Property, BCRYPT_KEY_LENGTH)) {
        return STATUS_NOT_SUPPORTED;
    }
    if (Key->Finalized) {
        return STATUS_INVALID_HANDLE;
    }
    if (parameters) {
        return SetParameters(Key, Input, Length);
    }
    ULONG bits = 0;
    if (Length != sizeof(bits)) {
        return STATUS_INVALID_PARAMETER;
    }
    RtlCopyMemory(&bits, Input, sizeof(bits));
    if (!IsDhLength(bits)) {
        return STATUS_INVALID_PARAMETER;
    }
    if (bits != Key->Length) {
        EVP_PKEY_free(Key->Pkey);
        Key->Pkey = nullptr;
        Key->Length = bits;
    }
    return STATUS_SUCCESS;
}

// Peers of the private key's group whose y is neither 0, 1 nor p - 1; the value at the
// modulus length, leading zero bytes kept.
NTSTATUS DhSecretAgreement(const CNG_KEY_OBJECT* Private, const CNG_KEY_OBJECT* Public, CNG_SECRET_OBJECT* Secret)
{
    DH_NUMBERS mine, peer;
    if (!ReadNumbers(Private->Pkey, 2, &mine) || !ReadNumbers(Public->Pkey, 3, &peer)) {
        return STATUS_UNSUCCESSFUL;
    }
    if (Public->Length != Private->Length || BN_cmp(mine.P.get(), peer.P.get()) != 0 ||
        BN_cmp(mine.G.get(), peer.G.get()) != 0 || !CngFfcInGroupRange(peer.Y.get(), mine.P.get())) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG bytes = KeyBytes(Private);
    CNG_CTX_PTR context(EVP_PKEY_CTX_new_from_pkey(nullptr, Private->Pkey, nullptr));
    Secret->Value = (UCHAR*)std::calloc(1, bytes);
    if (context == nullptr || Secret->Value == nullptr) {
        return STATUS_NO_MEMORY;
    }
    Secret->Length = bytes;
    Secret->RawOrder = CngRawSecretBigEndian;
    size_t length = bytes;
    if (EVP_PKEY_derive_init(context.get()) != 1 || EVP_PKEY_CTX_set_dh_pad(context.get(), 1) != 1 ||
        EVP_PKEY_derive_set_peer_ex(context.get(), Public->Pkey, 0) != 1 ||
        EVP_PKEY_derive(context.get(), Secret->Value, &length) != 1 || length != bytes) {
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

const CNG_KEY_OPS DhKeyOps = {
    DH_MIN_BITS,
    DH_MAX_BITS,
    DH_STEP_BITS,
    DhFinalize,
    DhImport,
    DhExport,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    DhSecretAgreement,
    DhSetProperty,
};

} // namespace

const CNG_FAMILY CngDhFamily = {0, nullptr, nullptr, &DhKeyOps};
