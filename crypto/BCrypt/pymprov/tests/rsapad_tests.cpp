// The paddings through the family's slots on the accelerator: PKCS #1 v1.5, OAEP and PSS at
// their bounds, the encoded blocks as the public operation shows them, malformed blocks, and
// the order in which the slots check their arguments.
#include "rsatest.h"

namespace {

// Drives RsaEncrypt, RsaDecrypt, RsaSignHash and RsaVerifySignature directly instead of through
// the Pym fronts, so each expected status is the slot's own answer. The tests share one imported
// 2048-bit key and K-byte buffers. To look inside a padded result they undo it with the opposite
// unpadded operation. To present a malformed block they build it by hand, pass it through the
// unpadded public operation and give the result to the padded decryption. Bounds are tested in
// pairs, the last accepted value and the first refused one.
class RsaPadding : public RsaFamilyTest {
protected:
    void SetUp() override
    {
        // The base set-up has to come first, because FixedKey opens an algorithm and imports a
        // blob through it.
        RsaFamilyTest::SetUp();
        Key = (PPYM_KEY_OBJECT)FixedKey();
    }

    // Input is taken by value because the slot wants a mutable pointer. Output receives the whole
    // K-byte buffer whatever the status, so it means something only after success.
    NTSTATUS Encrypt(Bytes Input, PVOID Padding, ULONG Flags, Bytes* Output = nullptr)
    {
        Bytes output(K);
        ULONG size = 0;
        NTSTATUS status =
            RsaEncrypt(Key, Input.data(), (ULONG)Input.size(), Padding, nullptr, 0, output.data(), K, &size, Flags);
        if (Output != nullptr) {
            *Output = output;
        }
        return status;
    }

    NTSTATUS Decrypt(Bytes Input, PVOID Padding, ULONG Flags, Bytes* Output = nullptr)
    {
        Bytes output(K);
        ULONG size = 0;
        NTSTATUS status =
            RsaDecrypt(Key, Input.data(), (ULONG)Input.size(), Padding, nullptr, 0, output.data(), K, &size, Flags);
        // The result is cut to the reported size on success and to nothing on failure, so a caller
        // can compare both content and length.
        output.resize(NT_SUCCESS(status) ? size : 0);
        if (Output != nullptr) {
            *Output = output;
        }
        return status;
    }

    // The block a ciphertext or a signature carries, by the raw operation of the other half.
    Bytes Raw(Bytes Input, bool Private)
    {
        // Private true opens a ciphertext, and false opens a signature. False also turns a
        // handmade block into a ciphertext that decrypts to exactly that block. The input must be
        // K bytes long and, as a number, below the modulus.
        Bytes output;
        EXPECT_EQ(Private ? Decrypt(Input, nullptr, BCRYPT_PAD_NONE, &output) : Encrypt(Input, nullptr, BCRYPT_PAD_NONE, &output),
            STATUS_SUCCESS);
        return output;
    }

    NTSTATUS SignSlot(PVOID Padding, Bytes Hash, ULONG Flags, Bytes* Signature, ULONG Capacity = K)
    {
        // The buffer is zeroed before the call, so a signature from an earlier call is lost even
        // when this one fails. It is K bytes whatever Capacity says, so Capacity must not exceed
        // K.
        Signature->assign(K, 0);
        ULONG size = 0;
        return RsaSignHash(Key, Padding, Hash.data(), (ULONG)Hash.size(), Signature->data(), Capacity, &size, Flags);
    }

    NTSTATUS VerifySlot(PVOID Padding, Bytes Hash, Bytes Signature, ULONG Flags)
    {
        return RsaVerifySignature(Key, Padding, Hash.data(), (ULONG)Hash.size(), Signature.data(),
            (ULONG)Signature.size(), Flags);
    }

    PPYM_KEY_OBJECT Key = nullptr;
};

TEST_F(RsaPadding, Pkcs1EncryptionBlocks)
{
    Bytes block;
    // PKCS #1 v1.5 spends 11 bytes: 00 02, at least eight padding bytes and a 00 separator. With K
    // = 256 the longest message is 245 bytes, and 246 is refused.
    EXPECT_EQ(Encrypt(Pattern(K - 11, 5), nullptr, BCRYPT_PAD_PKCS1, &block), STATUS_SUCCESS);
    EXPECT_EQ(Encrypt(Pattern(K - 10, 5), nullptr, BCRYPT_PAD_PKCS1), STATUS_INVALID_PARAMETER);
    // The padding is random, so one block proves little. If the first padding byte were merely
    // nonzero, it would reach 0x80 about half the time, and eight rounds would all pass by chance
    // only about once in 250 runs.
    for (int round = 0; round < 8; round++) {
        Bytes message = Pattern(16, (UCHAR)round);
        ASSERT_EQ(Encrypt(message, nullptr, BCRYPT_PAD_PKCS1, &block), STATUS_SUCCESS);
        Bytes em = Raw(block, true);
        ASSERT_EQ(em.size(), K);
        EXPECT_EQ(em[0], 0x00);
        EXPECT_EQ(em[1], 0x02);
        EXPECT_GE(em[2], 0x80);
        // For a 16-byte message the separator sits at 256 - 16 - 1 = 239, so bytes 2 to 238 are
        // padding. A zero among them would be taken for the separator, and decryption would return
        // too long a message.
        size_t separator = K - message.size() - 1;
        for (size_t i = 2; i < separator; i++) {
            ASSERT_NE(em[i], 0) << "padding byte " << i;
        }
        EXPECT_EQ(em[separator], 0x00);
        EXPECT_EQ(Bytes(em.begin() + separator + 1, em.end()), message);
    }
}

TEST_F(RsaPadding, Pkcs1DecryptionOfCraftedBlocks)
{
    // The separator index fixes both lengths: at 10, bytes 2 to 9 are the eight padding bytes and
    // 11 to 255 the 245-byte message. At 9 only seven padding bytes remain, one below the minimum.
    struct Case {
        const char* Name;
        size_t Separator; // index of the first zero after 00 02; 0 for none
        UCHAR Second;
        NTSTATUS Status;
        size_t Length;
    } cases[] = {
        {"eight padding bytes", 10, 0x02, STATUS_SUCCESS, K - 11},
        {"seven padding bytes", 9, 0x02, STATUS_UNSUCCESSFUL, 0},
        {"empty message", K - 1, 0x02, STATUS_SUCCESS, 0},
        {"no separator", 0, 0x02, STATUS_UNSUCCESSFUL, 0},
        {"block type 1", 10, 0x01, STATUS_UNSUCCESSFUL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The filler is nonzero, so the only zeros are the ones placed below. It serves as padding
        // before the separator and as message after it.
        Bytes em(K, 0x33);
        em[0] = 0x00;
        em[1] = c.Second;
        if (c.Separator != 0) {
            em[c.Separator] = 0x00;
        }
        Bytes message;
        EXPECT_EQ(Decrypt(Raw(em, false), nullptr, BCRYPT_PAD_PKCS1, &message), c.Status);
        EXPECT_EQ(message.size(), c.Length);
        if (c.Status == STATUS_SUCCESS) {
            // Decryption also takes the optional-OID flag as PKCS #1 padding, although encryption
            // refuses it.
            EXPECT_EQ(Decrypt(Raw(em, false), nullptr, BCRYPT_PAD_PKCS1_OPTIONAL_HASH_OID), STATUS_SUCCESS);
        }
    }
}

// An input longer than the block is refused, never cut to k bytes.
TEST_F(RsaPadding, InputLengthsAndFlags)
{
    // The leading zero makes the 257-byte input a number that would fit in K bytes, so it can only
    // be refused for its length. Without that zero, the remaining 256 bytes start below 0x80 and
    // stay under a 2048-bit modulus.
    Bytes block = Pattern(K + 1, 7);
    block[0] = 0;
    block[1] &= 0x7F;
    EXPECT_EQ(Encrypt(block, nullptr, BCRYPT_PAD_NONE), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Encrypt(block, nullptr, BCRYPT_PAD_PKCS1), STATUS_INVALID_PARAMETER);
    // This leaves 255 bytes: a short unpadded input is refused too, not filled up with zeros.
    EXPECT_EQ(Encrypt(Bytes(block.begin(), block.end() - 2), nullptr, BCRYPT_PAD_NONE), STATUS_INVALID_PARAMETER);
    Bytes exact(block.begin() + 1, block.end());
    EXPECT_EQ(Encrypt(exact, nullptr, 0), STATUS_SUCCESS);
    // 3 and 5 combine the no-padding flag with PKCS #1 and with OAEP; 8 and 16 are PSS and the
    // optional-OID flag. Flags 0, just above, means no padding.
    for (ULONG flags : {3u, 5u, 8u, 16u}) {
        EXPECT_EQ(Encrypt(exact, nullptr, flags), STATUS_INVALID_PARAMETER) << flags;
    }
    // Decryption notices its flags only once the private-key operation has run.
    ULONG64 before = Calls(PrivateEntry);
    EXPECT_EQ(Decrypt(exact, nullptr, BCRYPT_PAD_PSS), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Calls(PrivateEntry), before + 1);
    // OAEP without its padding info is refused before the private-key operation, so the call count
    // stays where the PSS attempt left it.
    EXPECT_EQ(Decrypt(exact, nullptr, BCRYPT_PAD_OAEP), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Calls(PrivateEntry), before + 1);
}

TEST_F(RsaPadding, OaepBoundsLabelsAndNames)
{
    BCRYPT_OAEP_PADDING_INFO sha256 = {BCRYPT_SHA256_ALGORITHM, nullptr, 0};
    UCHAR label[] = {1, 2, 3};
    BCRYPT_OAEP_PADDING_INFO labelled = {BCRYPT_SHA256_ALGORITHM, label, sizeof(label)};
    BCRYPT_OAEP_PADDING_INFO lowerCase = {u"sha256", nullptr, 0};
    BCRYPT_OAEP_PADDING_INFO noName = {nullptr, nullptr, 0};
    Bytes cipher, message;
    // OAEP takes two hashes and two bytes from the block: 256 - 2 * 32 - 2 = 190 bytes of message
    // at most with SHA-256.
    EXPECT_EQ(Encrypt(Pattern(190, 1), &sha256, BCRYPT_PAD_OAEP, &cipher), STATUS_SUCCESS);
    EXPECT_EQ(Decrypt(cipher, &sha256, BCRYPT_PAD_OAEP, &message), STATUS_SUCCESS);
    EXPECT_EQ(message, Pattern(190, 1));
    EXPECT_EQ(Encrypt(Pattern(191, 1), &sha256, BCRYPT_PAD_OAEP), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Encrypt(Pattern(10, 1), &lowerCase, BCRYPT_PAD_OAEP), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Encrypt(Pattern(10, 1), &noName, BCRYPT_PAD_OAEP), STATUS_INVALID_PARAMETER);

    // A real array gives the empty message a non-null pointer; the data pointer of an empty vector
    // may be null.
    UCHAR empty[1] = {};
    ULONG size = 0;
    cipher.assign(K, 0);
    ASSERT_EQ(RsaEncrypt(Key, empty, 0, &labelled, nullptr, 0, cipher.data(), K, &size, BCRYPT_PAD_OAEP), STATUS_SUCCESS);
    EXPECT_EQ(Decrypt(cipher, &labelled, BCRYPT_PAD_OAEP, &message), STATUS_SUCCESS);
    EXPECT_TRUE(message.empty());
    EXPECT_EQ(Decrypt(cipher, &sha256, BCRYPT_PAD_OAEP), STATUS_UNSUCCESSFUL) << "another label";

    // A block whose first byte is not zero fails like any other bad block; the hash name is
    // looked at first.
    Bytes em = Raw(cipher, true);
    em[0] = 0x01;
    Bytes bad = Raw(em, false);
    EXPECT_EQ(Decrypt(bad, &labelled, BCRYPT_PAD_OAEP), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Decrypt(bad, &lowerCase, BCRYPT_PAD_OAEP), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Decrypt(bad, &noName, BCRYPT_PAD_OAEP), STATUS_INVALID_PARAMETER);
    em[0] = 0x00;
    // The last byte belongs to the masked data block, from which the seed is recovered. One
    // flipped bit therefore changes the seed, its mask and the whole unmasked block, label hash
    // included. The first byte is restored beforehand so that this is the only fault.
    em[K - 1] ^= 0x01;
    EXPECT_EQ(Decrypt(Raw(em, false), &labelled, BCRYPT_PAD_OAEP), STATUS_UNSUCCESSFUL) << "a changed DB";
}

TEST_F(RsaPadding, PssSaltLimits)
{
    Bytes hash = Pattern(64, 8), signature;
    // The longest salt is the block less the hash and two bytes: 256 - 64 - 2 = 190.
    BCRYPT_PSS_PADDING_INFO info = {BCRYPT_SHA512_ALGORITHM, 190};
    ASSERT_EQ(SignSlot(&info, hash, BCRYPT_PAD_PSS, &signature), STATUS_SUCCESS);
    EXPECT_EQ(VerifySlot(&info, hash, signature, BCRYPT_PAD_PSS), STATUS_SUCCESS);
    Bytes em = Raw(signature, false);
    EXPECT_EQ(em[K - 1], 0xBC);
    // The top bit is cleared so that the encoded block stays below the modulus.
    EXPECT_EQ(em[0] & 0x80, 0);
    BCRYPT_PSS_PADDING_INFO other = {BCRYPT_SHA512_ALGORITHM, 64};
    EXPECT_EQ(VerifySlot(&other, hash, signature, BCRYPT_PAD_PSS), STATUS_UNSUCCESSFUL) << "another salt length";
    Bytes changed = hash;
    changed[0] ^= 1;
    EXPECT_EQ(VerifySlot(&info, changed, signature, BCRYPT_PAD_PSS), STATUS_UNSUCCESSFUL);

    // One byte too many gives different statuses: signing fails as unsuccessful, verifying as an
    // invalid parameter. SignSlot has also cleared the good signature, so the verifications from
    // here on concern the argument checks.
    info.cbSalt = 191;
    EXPECT_EQ(SignSlot(&info, hash, BCRYPT_PAD_PSS, &signature), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(VerifySlot(&info, hash, signature, BCRYPT_PAD_PSS), STATUS_INVALID_PARAMETER);
    info.cbSalt = 4097;
    EXPECT_EQ(SignSlot(&info, hash, BCRYPT_PAD_PSS, &signature), STATUS_INVALID_PARAMETER);
    // In 32 bits, 64 + 2 + 0xFFFFFFFF wraps to 65, which would seem to fit in 256 bytes. The bound
    // must hold without such a sum.
    info.cbSalt = 0xFFFFFFFF;
    EXPECT_EQ(VerifySlot(&info, hash, signature, BCRYPT_PAD_PSS), STATUS_INVALID_PARAMETER);
    BCRYPT_PSS_PADDING_INFO wrongHash = {BCRYPT_SHA256_ALGORITHM, 32};
    EXPECT_EQ(SignSlot(&wrongHash, hash, BCRYPT_PAD_PSS, &signature), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(VerifySlot(&wrongHash, hash, signature, BCRYPT_PAD_PSS), STATUS_INVALID_PARAMETER);
    BCRYPT_PSS_PADDING_INFO unknown = {u"SHA-512", 32};
    EXPECT_EQ(SignSlot(&unknown, hash, BCRYPT_PAD_PSS, &signature), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(VerifySlot(&unknown, hash, signature, BCRYPT_PAD_PSS), STATUS_NOT_SUPPORTED);
}

TEST_F(RsaPadding, Pkcs1SignatureLayouts)
{
    // The DER DigestInfo header for SHA-256; its last byte, 0x20, announces a 32-byte hash.
    const UCHAR sha256Prefix[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02,
        0x01, 0x05, 0x00, 0x04, 0x20};
    Bytes signature;
    // The prefix follows the name, the hash is taken as given.
    BCRYPT_PKCS1_PADDING_INFO sha256 = {BCRYPT_SHA256_ALGORITHM};
    Bytes short20 = Pattern(20, 2);
    ASSERT_EQ(SignSlot(&sha256, short20, BCRYPT_PAD_PKCS1, &signature), STATUS_SUCCESS);
    Bytes em = Raw(signature, false);
    // The tail is 19 + 20 = 39 bytes, so the separator is at 216. The header still announces 32
    // bytes although only 20 follow.
    Bytes tail(sizeof(sha256Prefix) + short20.size());
    std::copy(short20.begin(), short20.end(), std::copy(std::begin(sha256Prefix), std::end(sha256Prefix), tail.begin()));
    EXPECT_EQ(Bytes(em.end() - (long)tail.size(), em.end()), tail);
    EXPECT_EQ(em[K - tail.size() - 1], 0x00);

    // No name: the bare 36 bytes of TLS 1.0 and 1.1.
    BCRYPT_PKCS1_PADDING_INFO bare = {nullptr};
    Bytes pair = Pattern(36, 3);
    ASSERT_EQ(SignSlot(&bare, pair, BCRYPT_PAD_PKCS1, &signature), STATUS_SUCCESS);
    em = Raw(signature, false);
    // The complete block is 00 01, then FF up to the separator at 256 - 37 = 219, then the 36
    // bytes with no header.
    Bytes expected(K, 0xFF);
    expected[0] = 0x00;
    expected[1] = 0x01;
    expected[K - 37] = 0x00;
    std::copy(pair.begin(), pair.end(), expected.end() - 36);
    EXPECT_EQ(em, expected);
    EXPECT_EQ(VerifySlot(&bare, pair, signature, BCRYPT_PAD_PKCS1), STATUS_SUCCESS);

    // A signature without DigestInfo verifies with a name only under the optional-OID flag.
    Bytes hash = Pattern(32, 4);
    ASSERT_EQ(SignSlot(&bare, hash, BCRYPT_PAD_PKCS1, &signature), STATUS_SUCCESS);
    EXPECT_EQ(VerifySlot(&sha256, hash, signature, BCRYPT_PAD_PKCS1_OPTIONAL_HASH_OID), STATUS_SUCCESS);
    EXPECT_EQ(VerifySlot(&sha256, hash, signature, BCRYPT_PAD_PKCS1), STATUS_INVALID_SIGNATURE);
    // The optional flag does not drop the header when signing: the strict verification that
    // follows accepts the result.
    ASSERT_EQ(SignSlot(&sha256, hash, BCRYPT_PAD_PKCS1_OPTIONAL_HASH_OID, &signature), STATUS_SUCCESS);
    EXPECT_EQ(VerifySlot(&sha256, hash, signature, BCRYPT_PAD_PKCS1), STATUS_SUCCESS);
    Bytes other = hash;
    other[31] ^= 1;
    EXPECT_EQ(VerifySlot(&sha256, other, signature, BCRYPT_PAD_PKCS1), STATUS_INVALID_SIGNATURE);
    BCRYPT_PKCS1_PADDING_INFO lowerCase = {u"sha256"};
    EXPECT_EQ(SignSlot(&lowerCase, hash, BCRYPT_PAD_PKCS1, &signature), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(VerifySlot(&lowerCase, hash, signature, BCRYPT_PAD_PKCS1), STATUS_NOT_SUPPORTED);
}

// The order of the checks is part of the answer: a short output before a bad hash length when
// signing, a bad key length before missing arguments when encrypting and after them when
// decrypting.
TEST_F(RsaPadding, CheckOrder)
{
    BCRYPT_PKCS1_PADDING_INFO pkcs1 = {BCRYPT_SHA256_ALGORITHM};
    UCHAR hash[64] = {}, output[4097] = {};
    ULONG size = 0;
    // Size is cleared on each call, so a value found afterwards was written by that call.
    auto sign = [&](PVOID Padding, ULONG HashLength, PUCHAR Output, ULONG Capacity, ULONG Flags) {
        size = 0;
        return RsaSignHash(Key, Padding, hash, HashLength, Output, Capacity, &size, Flags);
    };
    EXPECT_EQ(sign(&pkcs1, 32, nullptr, 0, BCRYPT_PAD_PKCS1), STATUS_SUCCESS);
    EXPECT_EQ(size, K);
    // Both the capacity and the 24-byte hash are wrong here. The capacity is reported, along with
    // the needed size; the next call, with enough room, brings out the hash length.
    EXPECT_EQ(sign(&pkcs1, 24, output, K - 1, BCRYPT_PAD_PKCS1), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, K);
    EXPECT_EQ(sign(&pkcs1, 24, output, K, BCRYPT_PAD_PKCS1), STATUS_INVALID_PARAMETER);
    // The array really holds 4097 bytes, so it is the stated capacity itself that is refused.
    EXPECT_EQ(sign(&pkcs1, 32, output, 4097, BCRYPT_PAD_PKCS1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(sign(nullptr, 32, output, K, BCRYPT_PAD_PKCS1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(sign(&pkcs1, 0, output, K, BCRYPT_PAD_PKCS1), STATUS_INVALID_PARAMETER);
    // Unusable flags are refused even in a size query.
    for (ULONG flags : {0u, 1u, 4u, 32u}) {
        EXPECT_EQ(sign(&pkcs1, 32, nullptr, 0, flags), STATUS_INVALID_PARAMETER) << flags;
    }
    for (ULONG length : {16u, 20u, 32u, 36u, 48u, 64u}) {
        EXPECT_EQ(sign(&pkcs1, length, output, K, BCRYPT_PAD_PKCS1), STATUS_SUCCESS) << length;
        EXPECT_EQ(size, K);
    }
    EXPECT_EQ(RsaVerifySignature(Key, &pkcs1, hash, 32, output, K - 1, BCRYPT_PAD_PKCS1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RsaVerifySignature(Key, &pkcs1, hash, 24, output, K, BCRYPT_PAD_PKCS1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(RsaVerifySignature(Key, &pkcs1, hash, 32, output, K, BCRYPT_PAD_NONE), STATUS_INVALID_PARAMETER);

    // A key whose length the family does not take.
    PYM_RSA_KEY_OBJECT small = *AsRsa(Key);
    small.KeyBytes = 128;
    EXPECT_EQ(RsaEncrypt(&small.Key, nullptr, 0, nullptr, nullptr, 0, nullptr, 0, nullptr, 0), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(RsaDecrypt(&small.Key, nullptr, 0, nullptr, nullptr, 0, nullptr, 0, nullptr, 0), STATUS_INVALID_PARAMETER);
    // With every argument present, decryption gets as far as the key length and gives the status
    // that encryption gave at once.
    EXPECT_EQ(RsaDecrypt(&small.Key, output, 128, nullptr, nullptr, 0, output, K, &size, 0), STATUS_NOT_SUPPORTED);
    // Encryption: the size, then the capacity.
    Bytes block(K, 1);
    EXPECT_EQ(RsaEncrypt(Key, block.data(), K, nullptr, nullptr, 0, nullptr, 0, &size, 0), STATUS_SUCCESS);
    EXPECT_EQ(size, K);
    EXPECT_EQ(RsaEncrypt(Key, block.data(), K, nullptr, nullptr, 0, output, K - 1, &size, 0), STATUS_BUFFER_TOO_SMALL);
    // A public key decrypts and signs nothing.
    PVOID publicKey = Import(Open(), BCRYPT_RSAPUBLIC_BLOB, MakeBlob(FixedNumbers(), 0, 2048));
    EXPECT_EQ(RsaDecrypt((PPYM_KEY_OBJECT)publicKey, block.data(), K, nullptr, nullptr, 0, output, K, &size, 0),
        STATUS_INVALID_PARAMETER);
}

} // namespace
