// The RSA family's paddings, done on the host: PKCS #1 v1.5 encryption and signature blocks,
// OAEP and PSS with MGF1, each over an encoded message EM of the key's length k.
#include "rsa.h"

#include <wincrt.h>

#include "cryptoutil.h"
#include "swprov.h"

// Builds and takes apart the padded block EM around the RSA operation, so each encoder writes EM
// and its counterpart reads the EM that comes back. The PKCS #1 v1.5 routines work directly on the
// caller's buffers, while OAEP and PSS check their arguments, resolve the hash name to a length
// and an index, and hand the layout work to a helper with scratch blocks. The helpers share MGF1
// masking through MaskFrom and XorInto, and a decoder has to apply the masks in the reverse order
// of its encoder. Nothing is kept between calls, as the tables and constants here are read-only.
#define PYM_RSA_PKCS1_OVERHEAD 11
// Bytes of a PKCS #1 v1.5 encryption block before its padding string.
#define PYM_RSA_PKCS1_HEAD 2
// Together with the two head bytes and the zero separator this makes the overhead of 11, so the
// encoder's length limit and the decoder's separator test state the same rule.
#define PYM_RSA_PKCS1_MIN_PADDING 8
// Checked when encoding, where it also keeps the sum of hash length, salt length and 2 from
// wrapping. When verifying, the key length bounds the salt instead.
#define PYM_RSA_PSS_MAX_SALT 4096
#define PYM_RSA_PSS_ZEROS 8
// The last byte of a PSS block. It lies outside the masked part, so verification can test it
// before any unmasking.
#define PYM_RSA_PSS_TRAILER 0xBC

// One row of the table that DigestInfoPrefix searches. The prefix points at static data, so
// whoever receives it must not free it.
typedef struct _PYM_DIGEST_INFO {
    LPCWSTR Name;
    const UCHAR* Prefix;
    ULONG Length;
} PYM_DIGEST_INFO;

// The DER DigestInfo of each hash up to its digest's OCTET STRING header.
static const UCHAR Md2Prefix[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x02,
    0x05, 0x00, 0x04, 0x10};
static const UCHAR Md4Prefix[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x04,
    0x05, 0x00, 0x04, 0x10};
static const UCHAR Md5Prefix[] = {0x30, 0x20, 0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x02, 0x05,
    0x05, 0x00, 0x04, 0x10};
static const UCHAR Sha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04,
    0x14};
static const UCHAR Sha256Prefix[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04,
    0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
static const UCHAR Sha384Prefix[] = {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04,
    0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
static const UCHAR Sha512Prefix[] = {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04,
    0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// Signing or verifying under a named hash needs a row here, and a name without one ends in
// STATUS_NOT_SUPPORTED. The names are distinct, so the order of the rows has no effect on the
// result.
static const PYM_DIGEST_INFO PymDigestInfos[] = {
    {BCRYPT_SHA1_ALGORITHM, Sha1Prefix, sizeof(Sha1Prefix)},
    {BCRYPT_SHA256_ALGORITHM, Sha256Prefix, sizeof(Sha256Prefix)},
    {BCRYPT_SHA384_ALGORITHM, Sha384Prefix, sizeof(Sha384Prefix)},
    {BCRYPT_SHA512_ALGORITHM, Sha512Prefix, sizeof(Sha512Prefix)},
    {BCRYPT_MD5_ALGORITHM, Md5Prefix, sizeof(Md5Prefix)},
    {BCRYPT_MD4_ALGORITHM, Md4Prefix, sizeof(Md4Prefix)},
    {BCRYPT_MD2_ALGORITHM, Md2Prefix, sizeof(Md2Prefix)},
};

// No name: no prefix, the bare hash; a name outside the table: STATUS_NOT_SUPPORTED.
static NTSTATUS DigestInfoPrefix(_In_opt_ LPCWSTR Name, _Out_ const UCHAR** Prefix, _Out_ PULONG Length)
{
    *Prefix = NULL;
    *Length = 0;
    if (Name == NULL) {
        return STATUS_SUCCESS;
    }
    for (ULONG i = 0; i < ARRAYSIZE(PymDigestInfos); i++) {
        // The comparison is case-sensitive, so a name must be spelled exactly as in the BCRYPT
        // constants.
        if (wcscmp(Name, PymDigestInfos[i].Name) == 0) {
            *Prefix = PymDigestInfos[i].Prefix;
            *Length = PymDigestInfos[i].Length;
            return STATUS_SUCCESS;
        }
    }
    return STATUS_NOT_SUPPORTED;
}

// XOR with the same mask twice gives back the original bytes, which is why encoding and decoding
// both use this routine.
static VOID XorInto(_Inout_updates_bytes_(Length) PUCHAR Target, _In_reads_bytes_(Length) const UCHAR* Mask,
    _In_ ULONG Length)
{
    for (ULONG i = 0; i < Length; i++) {
        Target[i] ^= Mask[i];
    }
}

// 1 when the two byte strings are equal, looking at every byte.
static ULONG EqualBytes(_In_reads_bytes_(Length) const UCHAR* A, _In_reads_bytes_(Length) const UCHAR* B,
    _In_ ULONG Length)
{
    UCHAR difference = 0;
    for (ULONG i = 0; i < Length; i++) {
        // Differences are gathered rather than returned at once, so the number of steps does not
        // tell where the first unequal byte stands.
        difference |= (UCHAR)(A[i] ^ B[i]);
    }
    // The result is exactly 0 or 1, so OaepDecodeInto can combine it with its other conditions by
    // a bitwise and.
    return difference == 0;
}

// Mask = MGF1(Seed) of the mask's length; any failure is STATUS_UNSUCCESSFUL.
static NTSTATUS MaskFrom(_In_reads_bytes_(SeedLength) PUCHAR Seed, _In_ ULONG SeedLength,
    _Out_writes_bytes_(MaskLength) PUCHAR Mask, _In_ ULONG MaskLength, _In_ ULONG Index)
{
    PYM_FLAT_BUFFER seed = {SeedLength, Seed};
    PYM_FLAT_BUFFER mask = {MaskLength, Mask};
    return NT_SUCCESS(Mgf1(&seed, &mask, Index)) ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}

// The digest of the OAEP label; an empty label hashes the empty string.
static NTSTATUS LabelHash(_In_ const BCRYPT_OAEP_PADDING_INFO* PaddingInfo, _In_ ULONG Index, _In_ ULONG HashLength,
    _Out_writes_bytes_(HashLength) PUCHAR Digest)
{
    static const UCHAR empty = 0;
    // A record may carry a NULL label when its length is 0, and this byte gives the hash a valid
    // pointer to go with that length.
    const UCHAR* label = PaddingInfo->cbLabel != 0 ? PaddingInfo->pbLabel : &empty;
    ULONG length;
    return HashBuffer(label, PaddingInfo->cbLabel, Digest, HashLength, &length, Index);
}

// Writes 00 02, nonzero random padding, 00 and the message. With k = 256 and a 236-byte message
// the padding is 256 - 236 - 3 = 17 bytes, the separator stands at index 19 and the message starts
// at index 20.
NTSTATUS RsaPkcs1EncryptEncode(ULONG KeyBytes, const UCHAR* Message, ULONG MessageLength, PUCHAR Em)
{
    PAGED_CODE();
    // The longest message, k - 11 bytes, leaves exactly eight bytes of padding. The subtraction is
    // unsigned, so the key must have at least 11 bytes.
    if (MessageLength > KeyBytes - PYM_RSA_PKCS1_OVERHEAD) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG paddingLength = KeyBytes - MessageLength - 3;
    if (!RandomBytesTopBitSet(Em + PYM_RSA_PKCS1_HEAD, (LONG)paddingLength)) {
        return STATUS_NOT_SUPPORTED;
    }
    // The padding string holds no zero byte: a zero becomes its index's low byte, or the next.
    for (ULONG i = PYM_RSA_PKCS1_HEAD; i < paddingLength + PYM_RSA_PKCS1_HEAD; i++) {
        // RsaPkcs1EncryptDecode takes the first zero after the head as the separator, so a zero
        // left in the padding would move the start of the message.
        if (Em[i] == 0) {
            // At index 2 the replacement is 2. At index 256 the low byte would itself be zero, so
            // 257 is used, whose low byte is 1.
            Em[i] = (UCHAR)i != 0 ? (UCHAR)i : (UCHAR)(i + 1);
        }
    }
    Em[0] = 0x00;
    Em[1] = 0x02;
    Em[paddingLength + PYM_RSA_PKCS1_HEAD] = 0x00;
    // An empty message is allowed, and Message is then not touched.
    if (MessageLength != 0) {
        RtlCopyMemory(Em + paddingLength + 3, Message, MessageLength);
    }
    return STATUS_SUCCESS;
}

// Every byte is looked at whatever the block holds, and every malformed block answers alike.
NTSTATUS RsaPkcs1EncryptDecode(const UCHAR* Em, ULONG KeyBytes, PUCHAR Output, ULONG OutputLength,
    PULONG ResultLength)
{
    // The bitwise and evaluates both comparisons, so a wrong first byte does not skip the second
    // one.
    ULONG good = (Em[0] == 0x00) & (Em[1] == 0x02);
    ULONG found = 0;
    ULONG separator = 0;
    for (ULONG i = PYM_RSA_PKCS1_HEAD; i < KeyBytes; i++) {
        ULONG zero = Em[i] == 0;
        // The product is nonzero only at the first zero byte. If zeros stand at 19 and 40, index
        // 19 is stored while found is 0, and at 40 the factor found ^ 1 is 0, so the separator
        // stays 19.
        separator |= (zero & (found ^ 1)) * i;
        found |= zero;
    }
    // The separator must be at index 10 or later, which means at least eight padding bytes after
    // the two head bytes. A block without a separator fails through found.
    good &= found & (separator >= PYM_RSA_PKCS1_HEAD + PYM_RSA_PKCS1_MIN_PADDING);
    if (!good) {
        return STATUS_UNSUCCESSFUL;
    }
    // The rest of the block is the message: for k = 256 and a separator at 19 that is 236 bytes. A
    // separator in the last byte gives an empty message.
    return RsaCopyOut(Em + separator + 1, KeyBytes - separator - 1, Output, OutputLength, ResultLength);
}

// Writes 00 01, FF bytes, 00, the prefix and the hash. For k = 256, a 20-byte hash and the 15-byte
// SHA-1 prefix the separator is at 220, the prefix starts at 221 and the hash at 236. Nothing
// random goes in, so the same input gives the same block.
NTSTATUS RsaPkcs1SignEncode(ULONG KeyBytes, const BCRYPT_PKCS1_PADDING_INFO* PaddingInfo, const UCHAR* Hash,
    ULONG HashLength, PUCHAR Em)
{
    const UCHAR* prefix;
    ULONG prefixLength;
    NTSTATUS status = DigestInfoPrefix(PaddingInfo != NULL ? PaddingInfo->pszAlgId : NULL, &prefix, &prefixLength);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // Summed in 64 bits so that a huge HashLength cannot wrap past the check. It also guarantees
    // that the FF run below has at least eight bytes.
    if ((ULONG64)KeyBytes < (ULONG64)HashLength + prefixLength + PYM_RSA_PKCS1_OVERHEAD) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG separator = KeyBytes - HashLength - prefixLength - 1;
    Em[0] = 0x00;
    Em[1] = 0x01;
    RtlFillMemory(Em + 2, separator - 2, 0xFF);
    Em[separator] = 0x00;
    if (prefixLength != 0) {
        RtlCopyMemory(Em + separator + 1, prefix, prefixLength);
    }
    RtlCopyMemory(Em + KeyBytes - HashLength, Hash, HashLength);
    return STATUS_SUCCESS;
}

// 00 01 FF ... FF 00, the prefix, the hash.
static BOOLEAN Pkcs1LayoutHolds(_In_reads_bytes_(KeyBytes) const UCHAR* Em, _In_ ULONG KeyBytes,
    _In_reads_bytes_opt_(PrefixLength) const UCHAR* Prefix, _In_ ULONG PrefixLength,
    _In_reads_bytes_(HashLength) const UCHAR* Hash, _In_ ULONG HashLength)
{
    // The separator's place is computed from the known lengths, not searched for, so the hash has
    // to end with the last byte of EM. The caller has already checked that the key is long enough
    // for this subtraction.
    ULONG separator = KeyBytes - HashLength - PrefixLength - 1;
    // Starts at 2 because RsaPkcs1SignVerify has checked the first two bytes.
    for (ULONG i = 2; i < separator; i++) {
        if (Em[i] != 0xFF) {
            return FALSE;
        }
    }
    return Em[separator] == 0x00 && (PrefixLength == 0 || RtlEqualMemory(Em + separator + 1, Prefix, PrefixLength)) &&
           RtlEqualMemory(Em + KeyBytes - HashLength, Hash, HashLength);
}

// With a hash name the DigestInfo layout is checked, and only under
// BCRYPT_PAD_PKCS1_OPTIONAL_HASH_OID a block that has none is checked as a bare hash.
NTSTATUS RsaPkcs1SignVerify(ULONG KeyBytes, const BCRYPT_PKCS1_PADDING_INFO* PaddingInfo, const UCHAR* Hash,
    ULONG HashLength, const UCHAR* Em, ULONG Flags)
{
    const UCHAR* prefix;
    ULONG prefixLength;
    NTSTATUS status = DigestInfoPrefix(PaddingInfo != NULL ? PaddingInfo->pszAlgId : NULL, &prefix, &prefixLength);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // With a hash name the key must have room for the prefix even if the block turns out to hold a
    // bare hash.
    if ((ULONG64)KeyBytes < (ULONG64)HashLength + prefixLength + PYM_RSA_PKCS1_OVERHEAD) {
        return STATUS_INVALID_PARAMETER;
    }
    if (Em[0] != 0x00 || Em[1] != 0x01) {
        return STATUS_INVALID_SIGNATURE;
    }
    BOOLEAN holds;
    // This one byte tells the two layouts apart. For k = 256 and SHA-1, index 220 is 00 in a block
    // with the prefix, while in a bare-hash block the separator is at 235 and index 220 is still
    // FF.
    if (prefixLength != 0 && Em[KeyBytes - HashLength - prefixLength - 1] == 0x00) {
        holds = Pkcs1LayoutHolds(Em, KeyBytes, prefix, prefixLength, Hash, HashLength);
    } else if (prefixLength == 0 || Flags == BCRYPT_PAD_PKCS1_OPTIONAL_HASH_OID) {
        holds = Pkcs1LayoutHolds(Em, KeyBytes, NULL, 0, Hash, HashLength);
    } else {
        holds = FALSE;
    }
    return holds ? STATUS_SUCCESS : STATUS_INVALID_SIGNATURE;
}

// What OAEP and PSS encoding start with: the result length is k, no EM asks for the size only,
// a short EM is refused, then the hash is resolved.
static NTSTATUS BeginEncoding(_In_ ULONG KeyBytes, _In_opt_ PUCHAR Em, _In_ ULONG EmCapacity, _Out_ PULONG ResultLength,
    _In_opt_ LPCWSTR HashName, _Out_ PULONG HashLength, _Out_ PULONG Index)
{
    *ResultLength = KeyBytes;
    // A size query ends before the hash is resolved, leaving HashLength and Index unset. Callers
    // must therefore return on a NULL Em before they read either.
    if (Em == NULL) {
        return STATUS_SUCCESS;
    }
    if (EmCapacity < KeyBytes) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    return HashNameToDigestLength(HashName, HashLength, Index);
}

// OAEP's data, its result length and its padding record, whose label is there when it has a length.
static BOOLEAN OaepArgumentsGiven(_In_opt_ const UCHAR* Data, _In_opt_ PULONG ResultLength,
    _In_opt_ const BCRYPT_OAEP_PADDING_INFO* PaddingInfo)
{
    return Data != NULL && ResultLength != NULL && PaddingInfo != NULL &&
           (PaddingInfo->pbLabel != NULL || PaddingInfo->cbLabel == 0);
}

// DB = lHash, zeros, 01, M and seed in the first block, the two masks in the second.
static NTSTATUS OaepEncodeInto(_In_ ULONG KeyBytes, _In_ const BCRYPT_OAEP_PADDING_INFO* PaddingInfo, _In_ ULONG Index,
    _In_ ULONG HashLength, _In_reads_bytes_(MessageLength) const UCHAR* Message, _In_ ULONG MessageLength,
    _Out_writes_bytes_(KeyBytes) PUCHAR Em, _Out_ PUCHAR Work, _Out_ PUCHAR Masks)
{
    // For k = 256 and a 20-byte hash DB has 235 bytes. A message of the maximum 214 bytes leaves
    // no zeros between the label hash and the 01.
    ULONG dbLength = KeyBytes - HashLength - 1;
    PUCHAR db = Work;
    PUCHAR seed = Work + dbLength;
    NTSTATUS status = LabelHash(PaddingInfo, Index, HashLength, db);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    RtlZeroMemory(db + HashLength, dbLength - HashLength - MessageLength - 1);
    // The decoder takes the first 01 after the label hash as the end of the zeros, so this byte is
    // needed even when there are no zeros or no message.
    db[dbLength - MessageLength - 1] = 0x01;
    RtlCopyMemory(db + dbLength - MessageLength, Message, MessageLength);
    if (!RandomBytesTopBitSet(seed, (LONG)HashLength)) {
        return STATUS_UNSUCCESSFUL;
    }
    PUCHAR dbMask = Masks;
    PUCHAR seedMask = Masks + dbLength;
    // The clear seed masks DB first, and the seed's own mask is then made from the masked DB. The
    // decoder has just the masked DB to start from, so swapping these steps would make the block
    // undecodable.
    status = MaskFrom(seed, HashLength, dbMask, dbLength, Index);
    if (NT_SUCCESS(status)) {
        XorInto(db, dbMask, dbLength);
        status = MaskFrom(db, dbLength, seedMask, HashLength, Index);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    XorInto(seed, seedMask, HashLength);
    // EM is written only after every step that can fail. The leading zero keeps the block, read as
    // a big-endian number, below a modulus of k bytes.
    Em[0] = 0x00;
    RtlCopyMemory(Em + 1, seed, HashLength);
    RtlCopyMemory(Em + 1 + HashLength, db, dbLength);
    return STATUS_SUCCESS;
}

// Em may be NULL to ask for the size, but message, padding record and ResultLength are required
// even then.
NTSTATUS RsaOaepEncode(PPYM_RSA_KEY_OBJECT Key, const BCRYPT_OAEP_PADDING_INFO* PaddingInfo, const UCHAR* Message,
    ULONG MessageLength, PUCHAR Em, ULONG EmCapacity, PULONG ResultLength)
{
    PAGED_CODE();
    if (!OaepArgumentsGiven(Message, ResultLength, PaddingInfo)) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG k = Key->KeyBytes;
    ULONG hashLength, index;
    NTSTATUS status = BeginEncoding(k, Em, EmCapacity, ResultLength, PaddingInfo->pszAlgId, &hashLength, &index);
    if (!NT_SUCCESS(status) || Em == NULL) {
        return status;
    }
    // The block needs a zero byte, the seed, the label hash and the 01 besides the message. With k
    // = 256 and a 20-byte hash, 214 bytes fit and 215 are refused.
    if ((ULONG64)MessageLength + 2 * hashLength + 2 > k) {
        return STATUS_INVALID_PARAMETER;
    }
    PUCHAR work = ScratchAllocate();
    PUCHAR masks = ScratchAllocate();
    // This status stands if either scratch block could not be had.
    status = STATUS_UNSUCCESSFUL;
    if (work != NULL && masks != NULL) {
        status = OaepEncodeInto(k, PaddingInfo, index, hashLength, Message, MessageLength, Em, work, masks);
    }
    ScratchFree(work, k);
    ScratchFree(masks, k);
    return status;
}

// Unmasks seed and DB into the first block, the masks in the second; true when the block is
// well formed, with the message's offset in DB. Every byte of DB is looked at either way.
static NTSTATUS OaepDecodeInto(_In_ ULONG KeyBytes, _In_ const BCRYPT_OAEP_PADDING_INFO* PaddingInfo,
    _In_ ULONG Index, _In_ ULONG HashLength, _In_reads_bytes_(KeyBytes) const UCHAR* Em, _Out_ PUCHAR Work,
    _Out_ PUCHAR Masks, _Out_ PULONG Good, _Out_ PULONG MessageOffset)
{
    ULONG dbLength = KeyBytes - HashLength - 1;
    // The seed comes before DB here, the reverse of OaepEncodeInto. RsaOaepDecode finds DB at the
    // same offset, so the two must change together.
    PUCHAR seed = Work;
    PUCHAR db = Work + HashLength;
    // Placed behind the DB mask so that making either mask leaves it alone. Both masks are built
    // at the start of the block, one after the other.
    PUCHAR lHash = Masks + dbLength;
    *Good = 0;
    *MessageOffset = 0;
    RtlCopyMemory(seed, Em + 1, HashLength);
    RtlCopyMemory(db, Em + 1 + HashLength, dbLength);
    // Undoes the encoder backwards: the masked DB gives the seed's mask, and the recovered seed
    // gives DB's mask.
    NTSTATUS status = MaskFrom(db, dbLength, Masks, HashLength, Index);
    if (NT_SUCCESS(status)) {
        XorInto(seed, Masks, HashLength);
        status = MaskFrom(seed, HashLength, Masks, dbLength, Index);
    }
    if (!NT_SUCCESS(status)) {
        return status;
    }
    XorInto(db, Masks, dbLength);
    status = LabelHash(PaddingInfo, Index, HashLength, lHash);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG good = (Em[0] == 0x00) & EqualBytes(db, lHash, HashLength);
    ULONG found = 0;
    ULONG separator = 0;
    for (ULONG i = HashLength; i < dbLength; i++) {
        ULONG one = db[i] == 0x01;
        ULONG zero = db[i] == 0x00;
        // With the first 01 at index 30, separator becomes 30 and the message offset 31. An 01
        // inside the message finds found already set and adds nothing.
        separator |= (one & (found ^ 1)) * i;
        // Before the 01 only zeros may stand.
        good &= found | zero | one;
        // Set after the tests above, which need to know whether an 01 was seen before this byte.
        found |= one;
    }
    *Good = good & found;
    *MessageOffset = separator + 1;
    // Success means that the hashing worked. Whether the block is well formed is reported in Good
    // alone.
    return STATUS_SUCCESS;
}

// The hash is resolved before the block is looked at, and every malformed block answers
// STATUS_UNSUCCESSFUL.
NTSTATUS RsaOaepDecode(PPYM_RSA_KEY_OBJECT Key, const BCRYPT_OAEP_PADDING_INFO* PaddingInfo, const UCHAR* Em,
    ULONG EmLength, PUCHAR Output, ULONG OutputLength, PULONG ResultLength)
{
    PAGED_CODE();
    if (!OaepArgumentsGiven(Em, ResultLength, PaddingInfo)) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG hashLength, index;
    NTSTATUS status = HashNameToDigestLength(PaddingInfo->pszAlgId, &hashLength, &index);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    ULONG k = Key->KeyBytes;
    // The lower bound leaves room in DB for the label hash and the 01. A SHA-512 label needs 2 *
    // 64 + 2 = 130 bytes, so a 128-byte key is refused.
    if (EmLength != k || k < 2 * hashLength + 2) {
        return STATUS_INVALID_PARAMETER;
    }
    PUCHAR work = ScratchAllocate();
    PUCHAR masks = ScratchAllocate();
    status = STATUS_UNSUCCESSFUL;
    if (work != NULL && masks != NULL) {
        ULONG good, offset;
        status = OaepDecodeInto(k, PaddingInfo, index, hashLength, Em, work, masks, &good, &offset);
        if (NT_SUCCESS(status) && !good) {
            status = STATUS_UNSUCCESSFUL;
        } else if (NT_SUCCESS(status)) {
            PUCHAR db = work + hashLength;
            ULONG dbLength = k - hashLength - 1;
            // When the 01 is DB's last byte the offset equals dbLength and the message is empty.
            status = RsaCopyOut(db + offset, dbLength - offset, Output, OutputLength, ResultLength);
        }
    }
    ScratchFree(work, k);
    ScratchFree(masks, k);
    return status;
}

// H = hash(eight zeros, mHash, salt).
static NTSTATUS PssHash(_In_ LPCWSTR HashName, _In_reads_bytes_(HashLength) const UCHAR* Hash, _In_ ULONG HashLength,
    _In_reads_bytes_opt_(SaltLength) const UCHAR* Salt, _In_ ULONG SaltLength,
    _Out_writes_bytes_(PYM_MAX_DIGEST_LENGTH) PUCHAR Digest)
{
    static const UCHAR zeros[PYM_RSA_PSS_ZEROS] = {};
    const UCHAR* buffers[] = {zeros, Hash, Salt};
    ULONG lengths[] = {PYM_RSA_PSS_ZEROS, HashLength, SaltLength};
    ULONG digestLength;
    // Without a salt the third entry, whose pointer may be NULL, is left out of the count.
    return HashBuffers(HashName, NULL, 0, buffers, lengths, SaltLength != 0 ? 3 : 2, Digest, PYM_MAX_DIGEST_LENGTH,
        &digestLength);
}

// EM = maskedDB, H, BC with DB = zeros, 01, salt built in place and dbMask in the work block.
static NTSTATUS PssEncodeInto(_In_ ULONG KeyBytes, _In_ LPCWSTR HashName, _In_ ULONG Index,
    _In_reads_bytes_(HashLength) const UCHAR* Hash, _In_ ULONG HashLength,
    _In_reads_bytes_opt_(SaltLength) const UCHAR* Salt, _In_ ULONG SaltLength, _Out_writes_bytes_(KeyBytes) PUCHAR Em,
    _Out_ PUCHAR Work)
{
    // For k = 256 with a 32-byte hash and salt, DB has 223 bytes: zeros up to index 189, 01 at 190
    // and the salt from 191. H fills 223 to 254 and the trailer is at 255.
    ULONG dbLength = KeyBytes - HashLength - 1;
    PUCHAR h = Em + dbLength;
    NTSTATUS status = PssHash(HashName, Hash, HashLength, Salt, SaltLength, h);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    RtlZeroMemory(Em, dbLength - SaltLength - 1);
    Em[dbLength - SaltLength - 1] = 0x01;
    if (SaltLength != 0) {
        RtlCopyMemory(Em + dbLength - SaltLength, Salt, SaltLength);
    }
    // The mask derives from H, so H must already be in its place in EM.
    status = MaskFrom(h, HashLength, Work, dbLength, Index);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    XorInto(Em, Work, dbLength);
    // Keeps EM, read as a number, below a modulus whose top bit is set. PssVerifyInto has to clear
    // the same bit after unmasking.
    Em[0] &= 0x7F;
    Em[KeyBytes - 1] = PYM_RSA_PSS_TRAILER;
    return STATUS_SUCCESS;
}

// Em may be NULL to ask for the size, which ends before the hash length is compared or anything is
// allocated. Otherwise a fresh random salt of cbSalt bytes is made, so signing one hash twice
// normally gives different blocks.
NTSTATUS RsaPssEncode(PPYM_RSA_KEY_OBJECT Key, const BCRYPT_PSS_PADDING_INFO* PaddingInfo, const UCHAR* Hash,
    ULONG HashLength, PUCHAR Em, ULONG EmCapacity, PULONG ResultLength)
{
    PAGED_CODE();
    if (Hash == NULL || ResultLength == NULL || PaddingInfo == NULL || PaddingInfo->pszAlgId == NULL ||
        PaddingInfo->cbSalt > PYM_RSA_PSS_MAX_SALT) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG k = Key->KeyBytes;
    ULONG hashLength, index;
    NTSTATUS status = BeginEncoding(k, Em, EmCapacity, ResultLength, PaddingInfo->pszAlgId, &hashLength, &index);
    if (!NT_SUCCESS(status) || Em == NULL) {
        return status;
    }
    if (HashLength != hashLength) {
        return STATUS_INVALID_PARAMETER;
    }
    PUCHAR work = ScratchAllocate();
    if (work == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    ULONG saltLength = PaddingInfo->cbSalt;
    PUCHAR salt = NULL;
    status = STATUS_SUCCESS;
    // H, the 01 and the trailer have to fit besides the salt. A 128-byte key with SHA-512 takes up
    // to 62 bytes of salt.
    if (k < hashLength + saltLength + 2) {
        status = STATUS_UNSUCCESSFUL;
    } else if (saltLength != 0) {
        salt = (PUCHAR)PoolAllocateZeroed(saltLength, NonPagedPoolNx);
        if (salt == NULL || !RandomBytesTopBitSet(salt, (LONG)saltLength)) {
            status = STATUS_UNSUCCESSFUL;
        }
    }
    if (NT_SUCCESS(status)) {
        status = PssEncodeInto(k, PaddingInfo->pszAlgId, index, Hash, HashLength, salt, saltLength, Em, work);
    }
    PoolFree(salt);
    ScratchFree(work, k);
    return status;
}

// DB unmasked into the work block; true when it is zeros, 01, the salt and H' equals H.
static NTSTATUS PssVerifyInto(_In_ ULONG KeyBytes, _In_ LPCWSTR HashName, _In_ ULONG Index,
    _In_reads_bytes_(HashLength) const UCHAR* Hash, _In_ ULONG HashLength, _In_ ULONG SaltLength,
    _In_reads_bytes_(KeyBytes) const UCHAR* Em, _Out_ PUCHAR Work, _Out_ PBOOLEAN Good)
{
    *Good = FALSE;
    ULONG dbLength = KeyBytes - HashLength - 1;
    // A malformed block is not an error of this routine: it returns success with Good still FALSE,
    // here and at the tests below.
    if (Em[KeyBytes - 1] != PYM_RSA_PSS_TRAILER || (Em[0] & 0x80) != 0) {
        return STATUS_SUCCESS;
    }
    PUCHAR h = (PUCHAR)Em + dbLength;
    PUCHAR db = Work;
    NTSTATUS status = MaskFrom(h, HashLength, db, dbLength, Index);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    // DB is rebuilt in the work block, which holds the mask, so the caller's EM stays unchanged.
    XorInto(db, Em, dbLength);
    // The encoder cleared this bit after masking, so what the XOR leaves there is just a bit of
    // the mask.
    db[0] &= 0x7F;
    ULONG separator = dbLength - SaltLength - 1;
    for (ULONG i = 0; i < separator; i++) {
        if (db[i] != 0) {
            return STATUS_SUCCESS;
        }
    }
    if (db[separator] != 0x01) {
        return STATUS_SUCCESS;
    }
    // H' goes behind DB in the work block, because the salt inside DB is still an input of that
    // hash.
    PUCHAR computed = Work + dbLength;
    status = PssHash(HashName, Hash, HashLength, db + separator + 1, SaltLength, computed);
    if (NT_SUCCESS(status)) {
        *Good = RtlEqualMemory(computed, h, HashLength);
    }
    return status;
}

// The salt length is the caller's, as given; a bad signature is STATUS_UNSUCCESSFUL.
NTSTATUS RsaPssVerify(PPYM_RSA_KEY_OBJECT Key, const BCRYPT_PSS_PADDING_INFO* PaddingInfo, const UCHAR* Hash,
    ULONG HashLength, const UCHAR* Em, ULONG EmLength)
{
    PAGED_CODE();
    ULONG k = Key->KeyBytes;
    if (Hash == NULL || Em == NULL || PaddingInfo == NULL || EmLength != k) {
        return STATUS_INVALID_PARAMETER;
    }
    ULONG hashLength, index;
    if (!NT_SUCCESS(HashNameToDigestLength(PaddingInfo->pszAlgId, &hashLength, &index))) {
        return STATUS_NOT_SUPPORTED;
    }
    // The longest salt leaves just the 01 in front of it: with k = 256 and a 32-byte hash, 222
    // bytes put the separator at index 0.
    if (HashLength != hashLength || PaddingInfo->cbSalt > k - hashLength - 2) {
        return STATUS_INVALID_PARAMETER;
    }
    PUCHAR work = ScratchAllocate();
    if (work == NULL) {
        return STATUS_UNSUCCESSFUL;
    }
    BOOLEAN good;
    NTSTATUS status = PssVerifyInto(k, PaddingInfo->pszAlgId, index, Hash, HashLength, PaddingInfo->cbSalt, Em, work,
        &good);
    ScratchFree(work, k + hashLength);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    return good ? STATUS_SUCCESS : STATUS_UNSUCCESSFUL;
}
