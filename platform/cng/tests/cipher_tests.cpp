// The cipher family: "AES" and "XTS-AES" against published vectors and OpenSSL's command line,
// key objects, key data blobs, duplicates, properties, padding and tags.
#include "cng_test.h"
#include "cipher_vectors.h"

#include <ntstatus.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace {

// Drives the BCrypt symmetric key calls and checks the bytes, sizes and statuses they give against
// fixed vectors, tables of cases and OpenSSL. A test opens an algorithm, makes keys from it with
// MakeKey, and runs data through Crypt or the raw calls; KeyHandle owns a key and destroys it when
// the scope ends. Order matters in two places. A key takes the chaining mode its algorithm has
// when the key is made, so SetMode comes before MakeKey or is applied to the key itself. CBC and
// CFB advance the chain value with each call, so tests restore the IV before they start a message
// again.
struct KeyHandle {
    BCRYPT_KEY_HANDLE Handle = nullptr;
    ~KeyHandle()
    {
        // A handle that is still null belongs to a call that was refused, so tests can hand a
        // KeyHandle to a creation that must fail and need no cleanup of their own.
        if (Handle != nullptr) {
            EXPECT_EQ(BCryptDestroyKey(Handle), STATUS_SUCCESS);
        }
    }
};

NTSTATUS SetMode(BCRYPT_HANDLE Object, PCWSTR Mode)
{
    // The size is in bytes and counts the terminator: "ChainingModeCBC" has 15 characters, so (15
    // + 1) * 2 = 32. An empty name is sent as 2 bytes, the terminator alone.
    return BCryptSetProperty(Object, BCRYPT_CHAINING_MODE, (PUCHAR)Mode, (ULONG)((std::u16string_view(Mode).size() + 1) * 2), 0);
}

std::u16string Mode(BCRYPT_HANDLE Object)
{
    // Zeroed, so the returned string is terminated whatever the call writes, and is empty if it
    // writes nothing.
    WCHAR name[32] = {};
    ULONG size = 0;
    EXPECT_EQ(BCryptGetProperty(Object, BCRYPT_CHAINING_MODE, (PUCHAR)name, sizeof(name), &size, 0), STATUS_SUCCESS);
    // The mode names read by these tests have 15 characters, "ChainingModeN/A" included, which
    // makes 32 bytes with the terminator. A mode whose name has another length would fail here.
    EXPECT_EQ(size, 32u);
    return name;
}

// A key in provider memory of the algorithm's current mode.
void MakeKey(BCRYPT_ALG_HANDLE Algorithm, const ByteVector& Secret, KeyHandle* Key)
{
    // A null object with length 0 asks for provider memory. A failed ASSERT leaves only this
    // function, not the test that called it, which then goes on with a null handle.
    ASSERT_EQ(BCryptGenerateSymmetricKey(Algorithm, &Key->Handle, nullptr, 0, (PUCHAR)Secret.data(),
                  (ULONG)Secret.size(), 0),
        STATUS_SUCCESS);
}

// The whole output of one call; the status must be success.
ByteVector Crypt(bool Encrypt, BCRYPT_KEY_HANDLE Key, const ByteVector& Input, ByteVector* Iv, void* Info = nullptr,
    ULONG Flags = 0)
{
    auto call = Encrypt ? BCryptEncrypt : BCryptDecrypt;
    // Without an Iv the call gets null and 0, which makes a chained mode use and advance the key's
    // own chain value.
    PUCHAR iv = Iv != nullptr ? Iv->data() : nullptr;
    ULONG ivLength = Iv != nullptr ? (ULONG)Iv->size() : 0;
    ULONG size = 0;
    // The null output makes this a size query. It must leave the chain value alone, or the real
    // call below would start from the wrong one and the vectors would not match. An empty GCM
    // message is the exception: it is already processed here, as its own test shows.
    EXPECT_EQ(call(Key, (PUCHAR)Input.data(), (ULONG)Input.size(), Info, iv, ivLength, nullptr, 0, &size, Flags),
        STATUS_SUCCESS);
    ByteVector output(size);
    // size is both the capacity, passed by value, and the place for the result, so after the call
    // it holds what was really written.
    EXPECT_EQ(call(Key, (PUCHAR)Input.data(), (ULONG)Input.size(), Info, iv, ivLength, output.data(), size, &size,
                  Flags),
        STATUS_SUCCESS);
    // With padding, a decryption writes less than its input: 16 bytes of ciphertext can hold 5 of
    // plaintext. Cutting to the second call's size drops whatever the query asked for beyond that.
    output.resize(size);
    return output;
}

std::string HexOf(const ByteVector& Bytes)
{
    return Hex(Bytes.data(), Bytes.size());
}

TEST(CngCipher, BlockModeVectors)
{
    for (const BlockVector& v : BlockVectors) {
        SCOPED_TRACE(v.Name);
        AlgHandle algorithm(v.Algorithm);
        // A vector without a mode runs in the algorithm's default one.
        if (v.Mode != nullptr) {
            ASSERT_EQ(SetMode(algorithm.Handle, v.Mode), STATUS_SUCCESS);
        }
        KeyHandle key;
        MakeKey(algorithm.Handle, FromHex(v.Key), &key);
        // Zero in the vector means the key keeps its default message block length. The property is
        // set on the key, after it is made, and is a 4-byte ULONG.
        if (v.MessageBlockLength != 0) {
            ULONG length = v.MessageBlockLength;
            ASSERT_EQ(BCryptSetProperty(key.Handle, BCRYPT_MESSAGE_BLOCK_LENGTH, (PUCHAR)&length, 4, 0), STATUS_SUCCESS);
        }
        ByteVector iv = FromHex(v.Iv);
        // Points at the vector object, not at its bytes, so it stays valid when iv is assigned
        // again below. A vector with no IV passes none at all, since ECB refuses even an IV buffer
        // of no length.
        ByteVector* ivArgument = iv.empty() ? nullptr : &iv;
        EXPECT_EQ(HexOf(Crypt(true, key.Handle, FromHex(v.Plain), ivArgument)), v.Cipher);
        // The encryption may have written its last chain value into iv, so decryption needs the
        // starting IV again.
        iv = FromHex(v.Iv);
        EXPECT_EQ(HexOf(Crypt(false, key.Handle, FromHex(v.Cipher), ivArgument)), v.Plain);
        // In place, as CNG allows.
        ByteVector data = FromHex(v.Plain);
        iv = FromHex(v.Iv);
        ULONG size = 0;
        // Input and output are the same buffer of the same length, which works because no padding
        // is asked for and the output is as long as the input.
        EXPECT_EQ(BCryptEncrypt(key.Handle, data.data(), (ULONG)data.size(), nullptr, ivArgument ? iv.data() : nullptr,
                      (ULONG)iv.size(), data.data(), (ULONG)data.size(), &size, 0),
            STATUS_SUCCESS);
        EXPECT_EQ(HexOf(data), v.Cipher);
    }
}

// CBC and CFB write the chain value back: into the caller's IV, or into the key's own "IV"
// when no IV is given; so two calls cover what one call over both halves does.
TEST(CngCipher, ChainValues)
{
    const ByteVector secret = FromHex("2b3f4c92420bce57e3989dce43c2c7c5");
    const ByteVector start = FromHex("009e604a6e419cd6a010ed980eea3d8a");
    const ByteVector plain = FromHex(
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710");
    const std::string cipher =
        "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7";
    // 32 bytes each, two whole blocks, so the cut falls on a block boundary and CBC can go on from
    // it without padding.
    const ByteVector firstHalf(plain.begin(), plain.begin() + 32), secondHalf(plain.begin() + 32, plain.end());
    AlgHandle aes(BCRYPT_AES_ALGORITHM);
    KeyHandle key;
    MakeKey(aes.Handle, secret, &key);

    ByteVector iv = start;
    std::string joined = HexOf(Crypt(true, key.Handle, firstHalf, &iv));
    // In CBC the chain value is the last ciphertext block. After two blocks that is bytes 16 to
    // 31, which are hex characters 32 to 63 of the expected text.
    EXPECT_EQ(HexOf(iv), cipher.substr(32, 32));
    // iv is deliberately not reset: it carries the chain value of the first half into the second.
    joined += HexOf(Crypt(true, key.Handle, secondHalf, &iv));
    EXPECT_EQ(joined, cipher);

    ASSERT_EQ(BCryptSetProperty(key.Handle, BCRYPT_INITIALIZATION_VECTOR, (PUCHAR)start.data(), 16, 0), STATUS_SUCCESS);
    // With no IV the key's own chain value is used. Crypt calls twice, once for the size, so a
    // match also shows that the size query does not advance the key.
    joined = HexOf(Crypt(true, key.Handle, firstHalf, nullptr));
    joined += HexOf(Crypt(true, key.Handle, secondHalf, nullptr));
    EXPECT_EQ(joined, cipher);
    UCHAR value[16];
    ULONG size = 0;
    EXPECT_EQ(BCryptGetProperty(key.Handle, BCRYPT_INITIALIZATION_VECTOR, value, sizeof(value), &size, 0),
        STATUS_SUCCESS);
    // The property reads back the current chain value, not the IV that was set: the last 16 bytes
    // of ciphertext, which are the last 32 hex characters.
    EXPECT_EQ(Hex(value, size), cipher.substr(cipher.size() - 32));

    // Decryption chains the same way.
    ASSERT_EQ(BCryptSetProperty(key.Handle, BCRYPT_INITIALIZATION_VECTOR, (PUCHAR)start.data(), 16, 0), STATUS_SUCCESS);
    ByteVector encrypted = FromHex(cipher);
    // An uneven cut of one block and three. When decrypting, the value carried over is the last
    // ciphertext block read, not the plaintext made from it.
    ByteVector a(encrypted.begin(), encrypted.begin() + 16), b(encrypted.begin() + 16, encrypted.end());
    joined = HexOf(Crypt(false, key.Handle, a, nullptr));
    joined += HexOf(Crypt(false, key.Handle, b, nullptr));
    EXPECT_EQ(joined, HexOf(plain));
}

// Padding is PKCS #7 as OpenSSL's enc writes it; a wrong pad is refused and writes nothing.
TEST(CngCipher, BlockPaddingMatchesOpensslEnc)
{
    const ByteVector secret = FromHex("009e604a6e419cd6a010ed980eea3d8a");
    const ByteVector start = FromHex("0f0e0d0c0b0a09080706050403020100");
    AlgHandle aes(BCRYPT_AES_ALGORITHM);
    KeyHandle key;
    MakeKey(aes.Handle, secret, &key);
    OpensslCli cli;
    // An empty message, part of a block, exactly one block, and two blocks with one byte more.
    for (ULONG length : {0u, 5u, 16u, 33u}) {
        SCOPED_TRACE(length);
        ByteVector plain(length);
        for (ULONG i = 0; i < length; ++i) {
            plain[i] = (UCHAR)(i * 7);
        }
        ByteVector iv = start;
        ByteVector encrypted = Crypt(true, key.Handle, plain, &iv, nullptr, BCRYPT_BLOCK_PADDING);
        // Padding adds 1 to 16 bytes and never none: 5 bytes become 16, 33 become 48, while 0 and
        // 16 gain a whole block and become 16 and 32.
        EXPECT_EQ(encrypted.size(), length + 16 - length % 16);
        cli.Write("plain", plain);
        // OpenSSL's enc pads by default, so the command needs no option for it. It gets the
        // untouched start value, because iv has moved on by now.
        ASSERT_TRUE(cli.Run("enc -aes-128-cbc -K " + HexOf(secret) + " -iv " + HexOf(start) + " -in plain -out cipher"));
        EXPECT_EQ(HexOf(encrypted), HexOf(cli.Read("cipher")));
        iv = start;
        EXPECT_EQ(HexOf(Crypt(false, key.Handle, encrypted, &iv, nullptr, BCRYPT_BLOCK_PADDING)), HexOf(plain));
    }

    // Plaintexts of one block whose pad is wrong, encrypted in ECB without padding.
    ASSERT_EQ(SetMode(key.Handle, BCRYPT_CHAIN_MODE_ECB), STATUS_SUCCESS);
    // Tail replaces the end of the block. The last byte gives the pad's length: 0 and 17 lie
    // outside 1 to 16 and are a data error. A 4 whose four bytes are not all 4 is an invalid
    // parameter instead. Four bytes of 4 leave 16 - 4 = 12 bytes of plaintext.
    const struct {
        const char* Tail;
        NTSTATUS Status;
        ULONG Length;
    } pads[] = {
        {"00", STATUS_DATA_ERROR, 0},
        {"11", STATUS_DATA_ERROR, 0},
        {"03040404", STATUS_INVALID_PARAMETER, 0},
        {"04040404", STATUS_SUCCESS, 12},
    };
    for (const auto& pad : pads) {
        SCOPED_TRACE(pad.Tail);
        ByteVector plain(16, 0xAB);
        ByteVector tail = FromHex(pad.Tail);
        std::copy(tail.begin(), tail.end(), plain.end() - tail.size());
        // No padding flag here, so the block keeps the handmade tail and the ciphertext stays at
        // 16 bytes. With the flag a correct pad would be added in a further block.
        ByteVector encrypted = Crypt(true, key.Handle, plain, nullptr);
        // The 0xEE filler shows any write: a refused call must leave all 16 bytes as they are.
        ByteVector output(16, 0xEE);
        ULONG size = 0;
        EXPECT_EQ(BCryptDecrypt(key.Handle, encrypted.data(), 16, nullptr, nullptr, 0, output.data(), 16, &size,
                      BCRYPT_BLOCK_PADDING),
            pad.Status);
        if (pad.Status == STATUS_SUCCESS) {
            EXPECT_EQ(size, pad.Length);
            // 24 hex characters are the 12 bytes of plaintext. What the call leaves in the last
            // four bytes is not checked.
            EXPECT_EQ(HexOf(output).substr(0, 24), HexOf(plain).substr(0, 24));
        } else {
            EXPECT_EQ(output, ByteVector(16, 0xEE));
        }
    }
}

// A padded decryption into a short output is sized as CNG sizes it: all but the last block must
// fit before it runs (else the result is the input's length), then the plaintext (else the
// plaintext's length). A refused call leaves the output and the chain value as they were.
TEST(CngCipher, PaddedDecryptionIntoAShortOutput)
{
    AlgHandle aes(BCRYPT_AES_ALGORITHM);
    KeyHandle key;
    MakeKey(aes.Handle, ByteVector(16, 3), &key);
    const ByteVector start = FromHex("009e604a6e419cd6a010ed980eea3d8a");
    // OutputLength is the capacity given and Result the size reported. 17 bytes are padded to 32,
    // so the first block needs 16: a capacity of 15 fails at once and reports 32, 16 gets as far
    // as the pad and reports 17, and 17 succeeds. 33 bytes are padded to 48, so 31 is short of the
    // first two blocks. Without padding, the whole 32 bytes must fit.
    const struct {
        ULONG PlainLength;
        ULONG Flags;
        ULONG OutputLength;
        NTSTATUS Status;
        ULONG Result;
    } cases[] = {
        {17, BCRYPT_BLOCK_PADDING, 15, STATUS_BUFFER_TOO_SMALL, 32},
        {17, BCRYPT_BLOCK_PADDING, 16, STATUS_BUFFER_TOO_SMALL, 17},
        {17, BCRYPT_BLOCK_PADDING, 17, STATUS_SUCCESS, 17},
        {33, BCRYPT_BLOCK_PADDING, 31, STATUS_BUFFER_TOO_SMALL, 48},
        {32, 0, 31, STATUS_BUFFER_TOO_SMALL, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.PlainLength << " bytes into " << c.OutputLength);
        ByteVector plain(c.PlainLength);
        for (ULONG i = 0; i < c.PlainLength; ++i) {
            plain[i] = (UCHAR)(i * 5 + 1);
        }
        ByteVector iv = start;
        ByteVector cipher = Crypt(true, key.Handle, plain, &iv, nullptr, c.Flags);
        // Crypt left the chain value of the encryption in iv. Decryption starts from the original,
        // and the check for refused calls compares against it.
        iv = start;
        // As long as the longest ciphertext in the table, though the call is told only
        // OutputLength. A refused call that wrote past its capacity would therefore show up as
        // changed filler.
        ByteVector output(48, 0xEE);
        ULONG size = 0;
        EXPECT_EQ(BCryptDecrypt(key.Handle, cipher.data(), (ULONG)cipher.size(), nullptr, iv.data(), 16,
                      output.data(), c.OutputLength, &size, c.Flags),
            c.Status);
        EXPECT_EQ(size, c.Result);
        if (c.Status == STATUS_SUCCESS) {
            EXPECT_EQ(HexOf(ByteVector(output.begin(), output.begin() + size)), HexOf(plain));
            // Success moves the caller's IV on to the last ciphertext block, also when that block
            // held padding.
            EXPECT_EQ(HexOf(iv), HexOf(ByteVector(cipher.end() - 16, cipher.end())));
        } else {
            EXPECT_EQ(output, ByteVector(48, 0xEE));
            EXPECT_EQ(iv, start);
        }
    }
}

// "KeyLengths" of AES and "AuthTagLength" of its CCM and GCM answer alike on the algorithm and
// on a key; a size query needs no buffer.
TEST(CngCipher, KeyAndTagLengths)
{
    // Two handles, because the mode belongs to the handle and the tag lengths follow the mode.
    AlgHandle gcmAlgorithm(BCRYPT_AES_ALGORITHM), ccmAlgorithm(BCRYPT_AES_ALGORITHM);
    ASSERT_EQ(SetMode(gcmAlgorithm.Handle, BCRYPT_CHAIN_MODE_GCM), STATUS_SUCCESS);
    ASSERT_EQ(SetMode(ccmAlgorithm.Handle, BCRYPT_CHAIN_MODE_CCM), STATUS_SUCCESS);
    KeyHandle gcm, ccm;
    MakeKey(gcmAlgorithm.Handle, ByteVector(16, 1), &gcm);
    MakeKey(ccmAlgorithm.Handle, ByteVector(32, 1), &ccm);
    // The algorithm and key rows for one property share an expected structure. The key lengths are
    // those the algorithm accepts, so a key of 16 bytes answers with the same range as the
    // algorithm.
    const struct {
        const char* Name;
        BCRYPT_HANDLE Object;
        PCWSTR Property;
        const BCRYPT_KEY_LENGTHS_STRUCT& Lengths;
    } cases[] = {
        {"AES algorithm", ccmAlgorithm.Handle, BCRYPT_KEY_LENGTHS, AesKeyLengths},
        {"AES key", gcm.Handle, BCRYPT_KEY_LENGTHS, AesKeyLengths},
        {"GCM algorithm", gcmAlgorithm.Handle, BCRYPT_AUTH_TAG_LENGTH, GcmTagLengths},
        {"GCM key", gcm.Handle, BCRYPT_AUTH_TAG_LENGTH, GcmTagLengths},
        {"CCM algorithm", ccmAlgorithm.Handle, BCRYPT_AUTH_TAG_LENGTH, CcmTagLengths},
        {"CCM key", ccm.Handle, BCRYPT_AUTH_TAG_LENGTH, CcmTagLengths},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ExpectLengthsProperty(BCryptGetProperty, c.Object, c.Property, c.Lengths);
    }
}

// OpenSSL's AES-128-GCM tag of an empty message.
ByteVector OpensslEmptyGcmTag(const ByteVector& Key, const ByteVector& Nonce, const ByteVector& AuthData,
    ULONG TagLength)
{
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    ByteVector tag(TagLength);
    UCHAR none[16];
    int written = 0;
    // The chain stops at the first step that fails, a null context included. Authenticated data
    // goes in through an update with no output buffer, and the tag can be read only after the
    // final step. No nonce length is set, so the nonce must have GCM's default of 12 bytes, and
    // the key 16. The final step has no ciphertext to write; none merely gives it a valid pointer.
    bool done = context != nullptr &&
                EVP_EncryptInit_ex(context, EVP_aes_128_gcm(), nullptr, Key.data(), Nonce.data()) == 1 &&
                (AuthData.empty() ||
                    EVP_EncryptUpdate(context, nullptr, &written, AuthData.data(), (int)AuthData.size()) == 1) &&
                EVP_EncryptFinal_ex(context, none, &written) == 1 &&
                EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_AEAD_GET_TAG, (int)TagLength, tag.data()) == 1;
    EVP_CIPHER_CTX_free(context);
    EXPECT_TRUE(done);
    return tag;
}

// An empty GCM message given as no input and no output is encrypted, not sized: its tag is made,
// and on decryption checked.
TEST(CngCipher, AnEmptyGcmMessageWithoutBuffersIsTagged)
{
    const ByteVector secret = FromHex("fe0dadcfc4cf3d2770a194efec452de2");
    ByteVector nonce = FromHex("cafebabefacedbaddecaf888");
    AlgHandle aes(BCRYPT_AES_ALGORITHM);
    ASSERT_EQ(SetMode(aes.Handle, BCRYPT_CHAIN_MODE_GCM), STATUS_SUCCESS);
    KeyHandle key;
    MakeKey(aes.Handle, secret, &key);
    for (const char* aad : {"", "feedfacedeadbeefabaddad2"}) {
        for (ULONG tagLength : {12u, 16u}) {
            SCOPED_TRACE(testing::Message() << "authenticated data " << aad << ", tag of " << tagLength);
            // The tag starts as filler, so a call that only reported a size and made no tag would
            // fail the comparison with OpenSSL.
            ByteVector authData = FromHex(aad), tag(tagLength, 0xEE);
            BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
            BCRYPT_INIT_AUTH_MODE_INFO(info);
            info.pbNonce = nonce.data();
            info.cbNonce = (ULONG)nonce.size();
            // Empty authenticated data goes in as null with length 0, since data() of an empty
            // vector need not be null.
            info.pbAuthData = authData.empty() ? nullptr : authData.data();
            info.cbAuthData = (ULONG)authData.size();
            info.pbTag = tag.data();
            info.cbTag = tagLength;
            // A value no call here should report, so the zero checked below must have been written
            // by the call.
            ULONG size = 99;
            EXPECT_EQ(BCryptEncrypt(key.Handle, nullptr, 0, &info, nullptr, 0, nullptr, 0, &size, 0), STATUS_SUCCESS);
            EXPECT_EQ(size, 0u);
            EXPECT_EQ(HexOf(tag), HexOf(OpensslEmptyGcmTag(secret, nonce, authData, tagLength)));
            size = 99;
            EXPECT_EQ(BCryptDecrypt(key.Handle, nullptr, 0, &info, nullptr, 0, nullptr, 0, &size, 0), STATUS_SUCCESS);
            EXPECT_EQ(size, 0u);
            // One changed bit must be refused even though there is no message to protect. The bit
            // is not put back, as each round makes its own tag.
            tag[0] ^= 1;
            EXPECT_EQ(BCryptDecrypt(key.Handle, nullptr, 0, &info, nullptr, 0, nullptr, 0, &size, 0),
                STATUS_AUTH_TAG_MISMATCH);
        }
    }
}

// Holds no state of its own: the parameter is the vector, and each one in AeadVectors runs as a
// separate test.
class CngAead : public ::testing::TestWithParam<AeadVector> {};

TEST_P(CngAead, VectorsAndTamperedTags)
{
    const AeadVector& v = GetParam();
    AlgHandle aes(BCRYPT_AES_ALGORITHM);
    ASSERT_EQ(SetMode(aes.Handle, v.Mode), STATUS_SUCCESS);
    KeyHandle key;
    MakeKey(aes.Handle, FromHex(v.Key), &key);
    AeadCall call(v);
    // References, not copies. The changes made below through tag and authData must reach the
    // buffers that info hands to the calls.
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO& info = call.Info;
    ByteVector& tag = call.Tag;
    ByteVector& authData = call.AuthData;
    EXPECT_EQ(HexOf(Crypt(true, key.Handle, FromHex(v.Plain), nullptr, &info)), v.Cipher);
    EXPECT_EQ(HexOf(tag), v.Tag);
    // Decryption checks the tag that the encryption above left in call.Tag, so the order of these
    // calls matters.
    EXPECT_EQ(HexOf(Crypt(false, key.Handle, FromHex(v.Cipher), nullptr, &info)), v.Plain);

    // One changed bit of the tag, the data or the authenticated data: refused, nothing written.
    ByteVector encrypted = FromHex(v.Cipher);
    // Each buffer has its first bit changed, is tried, and is changed back, so just one input is
    // wrong at a time. Every vector therefore needs a nonempty ciphertext and nonempty
    // authenticated data; an empty one would be indexed out of range.
    for (ByteVector* altered : {&tag, &encrypted, &authData}) {
        (*altered)[0] ^= 1;
        ByteVector output(encrypted.size(), 0xEE);
        ULONG size = 0;
        EXPECT_EQ(BCryptDecrypt(key.Handle, encrypted.data(), (ULONG)encrypted.size(), &info, nullptr, 0,
                      output.data(), (ULONG)output.size(), &size, 0),
            STATUS_AUTH_TAG_MISMATCH);
        EXPECT_EQ(output, ByteVector(encrypted.size(), 0xEE));
        (*altered)[0] ^= 1;
    }

    // An empty message still carries a tag.
    ByteVector empty;
    // Replaces the vector's tag with that of an empty message under the same nonce and
    // authenticated data. The decryption on the next line checks that new tag.
    Crypt(true, key.Handle, empty, nullptr, &info);
    EXPECT_EQ(Crypt(false, key.Handle, empty, nullptr, &info), empty);
    tag[0] ^= 1;
    ULONG size = 0;
    UCHAR none = 0;
    // The output is a real pointer with capacity 0, so this cannot be taken for a size query, in
    // CCM or in GCM.
    EXPECT_EQ(BCryptDecrypt(key.Handle, nullptr, 0, &info, nullptr, 0, &none, 0, &size, 0), STATUS_AUTH_TAG_MISMATCH);
}

// GoogleTest allows only letters, digits and underscores in these names, so spaces are replaced.
// Vector names must hold no other special characters and must stay distinct after the replacement.
INSTANTIATE_TEST_SUITE_P(Vectors, CngAead, ::testing::ValuesIn(AeadVectors), [](const auto& Info) {
    std::string name = Info.param.Name;
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
});

TEST(CngCipher, AuthenticatedInformationIsChecked)
{
    AlgHandle aes(BCRYPT_AES_ALGORITHM);
    ASSERT_EQ(SetMode(aes.Handle, BCRYPT_CHAIN_MODE_GCM), STATUS_SUCCESS);
    KeyHandle gcm, ccm;
    MakeKey(aes.Handle, ByteVector(16, 1), &gcm);
    // Made in GCM mode like the other key, then switched on the key itself, so the algorithm
    // handle keeps GCM.
    MakeKey(aes.Handle, ByteVector(16, 1), &ccm);
    ASSERT_EQ(SetMode(ccm.Handle, BCRYPT_CHAIN_MODE_CCM), STATUS_SUCCESS);
    UCHAR nonce[16] = {}, tag[16] = {}, data[16] = {}, output[16];
    // Each row changes one aspect of a valid call with a 12-byte nonce and a 16-byte tag. Lambdas
    // without captures convert to the plain function pointer in Change. The rows mark the edges:
    // GCM takes a nonce of 12 but not 16 and no tag of 11, while CCM takes nonces of 7 and 13 but
    // not 6, and a tag of 4 but not the odd 5.
    const struct {
        const char* Name;
        BCRYPT_KEY_HANDLE* Key;
        void (*Change)(BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO*);
        ULONG Flags;
        NTSTATUS Status;
    } cases[] = {
        {"GCM as given", &gcm.Handle, [](auto*) {}, 0, STATUS_SUCCESS},
        {"CCM as given", &ccm.Handle, [](auto* i) { i->cbNonce = 13; }, 0, STATUS_SUCCESS},
        {"wrong size", &gcm.Handle, [](auto* i) { i->cbSize = 80; }, 0, STATUS_INVALID_PARAMETER},
        {"wrong version", &gcm.Handle, [](auto* i) { i->dwInfoVersion = 2; }, 0, STATUS_INVALID_PARAMETER},
        {"GCM nonce of 16", &gcm.Handle, [](auto* i) { i->cbNonce = 16; }, 0, STATUS_INVALID_PARAMETER},
        {"CCM nonce of 6", &ccm.Handle, [](auto* i) { i->cbNonce = 6; }, 0, STATUS_INVALID_PARAMETER},
        {"GCM tag of 11", &gcm.Handle, [](auto* i) { i->cbTag = 11; }, 0, STATUS_INVALID_PARAMETER},
        {"CCM tag of 4", &ccm.Handle, [](auto* i) { i->cbNonce = 7, i->cbTag = 4; }, 0, STATUS_SUCCESS},
        {"CCM tag of 5", &ccm.Handle, [](auto* i) { i->cbNonce = 7, i->cbTag = 5; }, 0, STATUS_INVALID_PARAMETER},
        {"no tag", &gcm.Handle, [](auto* i) { i->pbTag = nullptr; }, 0, STATUS_INVALID_PARAMETER},
        {"no nonce", &gcm.Handle, [](auto* i) { i->pbNonce = nullptr; }, 0, STATUS_INVALID_PARAMETER},
        {"data length without data", &gcm.Handle, [](auto* i) { i->cbAuthData = 4; }, 0, STATUS_INVALID_PARAMETER},
        {"padding", &gcm.Handle, [](auto*) {}, BCRYPT_BLOCK_PADDING, STATUS_INVALID_PARAMETER},
        {"chained calls", &gcm.Handle, [](auto* i) { i->dwFlags = BCRYPT_AUTH_MODE_CHAIN_CALLS_FLAG; }, 0,
            STATUS_NOT_IMPLEMENTED},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
        BCRYPT_INIT_AUTH_MODE_INFO(info);
        info.pbNonce = nonce;
        info.cbNonce = 12;
        info.pbTag = tag;
        info.cbTag = 16;
        // Runs after the valid values are filled in, so that it can override any of them. The
        // nonce and tag arrays have 16 bytes, enough for the longest length a row sets.
        c.Change(&info);
        ULONG size = 0;
        EXPECT_EQ(BCryptEncrypt(*c.Key, data, 16, &info, nullptr, 0, output, 16, &size, c.Flags), c.Status);
    }
    ULONG size = 0;
    // An authenticated mode cannot run without the information structure, even when the buffers
    // are right.
    EXPECT_EQ(BCryptEncrypt(gcm.Handle, data, 16, nullptr, nullptr, 0, output, 16, &size, 0), STATUS_INVALID_PARAMETER);
}

TEST(CngCipher, CallArguments)
{
    AlgHandle aes(BCRYPT_AES_ALGORITHM), xts(BCRYPT_XTS_AES_ALGORITHM);
    KeyHandle cbc, ecb, cfb, tweaked;
    MakeKey(aes.Handle, ByteVector(16, 1), &cbc);
    MakeKey(aes.Handle, ByteVector(16, 1), &ecb);
    MakeKey(aes.Handle, ByteVector(16, 1), &cfb);
    ASSERT_EQ(SetMode(ecb.Handle, BCRYPT_CHAIN_MODE_ECB), STATUS_SUCCESS);
    ASSERT_EQ(SetMode(cfb.Handle, BCRYPT_CHAIN_MODE_CFB), STATUS_SUCCESS);
    // The bytes rise from 0 to 31 so that the two halves differ: XTS-AES keys with equal halves
    // are refused.
    ByteVector secret(32);
    for (ULONG i = 0; i < 32; ++i) {
        secret[i] = (UCHAR)i;
    }
    MakeKey(xts.Handle, secret, &tweaked);
    UCHAR input[48] = {}, iv[16] = {}, output[64];
    // Result is the size reported even on failure: 0 where the arguments are refused before a size
    // is set, otherwise the length worked out. CBC of 16 padded bytes needs 32, so a capacity of
    // 16 reports 32. ECB refuses an IV pointer of any length yet ignores a length without a
    // pointer. XTS takes an 8-byte IV and any length from one block up, so 17 bytes pass and 15 do
    // not.
    const struct {
        const char* Name;
        BCRYPT_KEY_HANDLE Key;
        ULONG InputLength;
        PUCHAR Iv;
        ULONG IvLength;
        ULONG OutputLength;
        ULONG Flags;
        NTSTATUS Status;
        ULONG Result;
    } cases[] = {
        {"CBC", cbc.Handle, 32, iv, 16, 32, 0, STATUS_SUCCESS, 32},
        {"CBC IV of 12", cbc.Handle, 32, iv, 12, 32, 0, STATUS_INVALID_PARAMETER, 0},
        {"CBC IV length without IV", cbc.Handle, 32, nullptr, 16, 32, 0, STATUS_INVALID_PARAMETER, 0},
        {"CBC of 20 bytes", cbc.Handle, 20, iv, 16, 32, 0, STATUS_INVALID_BUFFER_SIZE, 20},
        {"CBC of 17 bytes", cbc.Handle, 17, iv, 16, 32, 0, STATUS_INVALID_BUFFER_SIZE, 17},
        {"CBC padded output short", cbc.Handle, 16, iv, 16, 16, BCRYPT_BLOCK_PADDING, STATUS_BUFFER_TOO_SMALL, 32},
        {"CBC output short", cbc.Handle, 32, iv, 16, 31, 0, STATUS_BUFFER_TOO_SMALL, 32},
        {"unknown flag", cbc.Handle, 32, iv, 16, 32, 2, STATUS_INVALID_PARAMETER, 0},
        {"ECB", ecb.Handle, 48, nullptr, 0, 48, 0, STATUS_SUCCESS, 48},
        {"ECB with an IV", ecb.Handle, 16, iv, 16, 16, 0, STATUS_INVALID_PARAMETER, 16},
        {"ECB with an IV buffer of no length", ecb.Handle, 16, iv, 0, 16, 0, STATUS_INVALID_PARAMETER, 16},
        {"ECB with an IV length alone", ecb.Handle, 16, nullptr, 16, 16, 0, STATUS_SUCCESS, 16},
        {"ECB of 17 bytes", ecb.Handle, 17, nullptr, 0, 32, 0, STATUS_INVALID_BUFFER_SIZE, 17},
        {"CFB8 of 5 bytes", cfb.Handle, 5, iv, 16, 5, 0, STATUS_SUCCESS, 5},
        {"CFB padded", cfb.Handle, 5, iv, 16, 16, BCRYPT_BLOCK_PADDING, STATUS_INVALID_PARAMETER, 0},
        {"XTS of 17 bytes", tweaked.Handle, 17, iv, 8, 17, 0, STATUS_SUCCESS, 17},
        {"XTS of 15 bytes", tweaked.Handle, 15, iv, 8, 17, 0, STATUS_INVALID_BUFFER_SIZE, 15},
        {"XTS IV of 16", tweaked.Handle, 32, iv, 16, 32, 0, STATUS_INVALID_PARAMETER, 0},
        {"XTS without IV", tweaked.Handle, 32, nullptr, 0, 32, 0, STATUS_INVALID_PARAMETER, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The rows hold for both directions, since the checks concern arguments and sizes. The
        // shared iv may change from call to call, which does no harm because the output bytes are
        // not compared.
        for (auto call : {BCryptEncrypt, BCryptDecrypt}) {
            ULONG size = 0;
            NTSTATUS status = call(c.Key, input, c.InputLength, nullptr, c.Iv, c.IvLength, output, c.OutputLength,
                &size, c.Flags);
            if (call == BCryptDecrypt && c.Flags == BCRYPT_BLOCK_PADDING) {
                continue; // decryption has its own rules for padded input
            }
            EXPECT_EQ(status, c.Status);
            EXPECT_EQ(size, c.Result);
        }
    }
    // ECB ignores an IV length given without an IV.
    ByteVector block(input, input + 16);
    ByteVector withLength(16);
    ULONG size = 0;
    ASSERT_EQ(BCryptEncrypt(ecb.Handle, input, 16, nullptr, nullptr, 16, withLength.data(), 16, &size, 0),
        STATUS_SUCCESS);
    // Equal ciphertext shows that the stray length had no influence on the result, beyond merely
    // being accepted.
    EXPECT_EQ(HexOf(withLength), HexOf(Crypt(true, ecb.Handle, block, nullptr)));
    // No output: the size the call needs.
    EXPECT_EQ(BCryptEncrypt(cbc.Handle, input, 17, nullptr, iv, 16, nullptr, 0, &size, BCRYPT_BLOCK_PADDING),
        STATUS_SUCCESS);
    // 17 bytes fill one block and start a second, which padding completes: 32.
    EXPECT_EQ(size, 32u);
    // The pointer for the result size is required, even when the output is large enough.
    EXPECT_EQ(BCryptEncrypt(cbc.Handle, input, 16, nullptr, iv, 16, output, 16, nullptr, 0), STATUS_INVALID_PARAMETER);
}

// Key objects: "ObjectLength" bytes of the caller's or provider memory; the key lengths each
// algorithm takes; a copy independent of its source.
TEST(CngCipher, KeyObjectsAndLengths)
{
    AlgHandle aes(BCRYPT_AES_ALGORITHM), xts(BCRYPT_XTS_AES_ALGORITHM);
    ULONG objectLength = DwordProperty(aes.Handle, BCRYPT_OBJECT_LENGTH);
    EXPECT_EQ(DwordProperty(aes.Handle, BCRYPT_BLOCK_LENGTH), 16u);
    // One byte more than needed, so that the key object can also be placed at an odd offset.
    std::vector<UCHAR> object(objectLength + 1);
    ByteVector secret(16, 7);
    BCRYPT_KEY_HANDLE key = nullptr;
    EXPECT_EQ(BCryptGenerateSymmetricKey(aes.Handle, &key, object.data(), objectLength - 1, secret.data(), 16, 0),
        STATUS_BUFFER_TOO_SMALL);
    // A length without a buffer is refused and not taken as a request for provider memory, which
    // needs null and 0 together.
    EXPECT_EQ(BCryptGenerateSymmetricKey(aes.Handle, &key, nullptr, 8, secret.data(), 16, 0),
        STATUS_INVALID_PARAMETER);
    // An unaligned buffer of the length is enough.
    ASSERT_EQ(BCryptGenerateSymmetricKey(aes.Handle, &key, object.data() + 1, objectLength, secret.data(), 16, 0),
        STATUS_SUCCESS);
    EXPECT_EQ(DwordProperty(key, BCRYPT_KEY_LENGTH), 128u);
    EXPECT_EQ(BCryptDestroyKey(key), STATUS_SUCCESS);
    // Destroying a key wipes the whole object, all objectLength bytes, but leaves the memory to
    // the caller.
    EXPECT_EQ(std::vector<UCHAR>(object.begin() + 1, object.end()), std::vector<UCHAR>(objectLength, 0));
    // The handle refers to memory the test still owns, now zeroed, so it can be looked at and
    // refused. The same call on a destroyed key in provider memory would touch freed memory.
    // objectLength serves only as the result slot here and is not needed again.
    EXPECT_EQ(BCryptEncrypt(key, secret.data(), 16, nullptr, nullptr, 0, nullptr, 0, &objectLength, 0),
        STATUS_INVALID_HANDLE);

    // Lengths in bytes. An XTS-AES key is two AES keys in one, so it takes 32 or 64; 48 would be
    // two halves of 24 and is refused.
    const struct {
        BCRYPT_ALG_HANDLE Algorithm;
        ULONG Length;
        NTSTATUS Status;
    } lengths[] = {{aes.Handle, 16, STATUS_SUCCESS}, {aes.Handle, 24, STATUS_SUCCESS}, {aes.Handle, 32, STATUS_SUCCESS},
        {aes.Handle, 20, STATUS_INVALID_PARAMETER}, {aes.Handle, 64, STATUS_INVALID_PARAMETER},
        {xts.Handle, 32, STATUS_SUCCESS}, {xts.Handle, 64, STATUS_SUCCESS}, {xts.Handle, 16, STATUS_INVALID_PARAMETER},
        {xts.Handle, 48, STATUS_INVALID_PARAMETER}};
    for (const auto& l : lengths) {
        SCOPED_TRACE(l.Length);
        ByteVector bytes(l.Length);
        // Rising bytes keep the two halves of the XTS keys different, so a refusal in this table
        // comes from the length alone.
        for (ULONG i = 0; i < l.Length; ++i) {
            bytes[i] = (UCHAR)i;
        }
        KeyHandle made;
        EXPECT_EQ(BCryptGenerateSymmetricKey(l.Algorithm, &made.Handle, nullptr, 0, bytes.data(), l.Length, 0), l.Status);
    }
    KeyHandle equalHalves;
    // A valid length, but both halves are the same. This has its own status, apart from the one
    // for a wrong length.
    ByteVector halves(32, 5);
    EXPECT_EQ(BCryptGenerateSymmetricKey(xts.Handle, &equalHalves.Handle, nullptr, 0, halves.data(), 32, 0),
        STATUS_NOT_IMPLEMENTED);
    AlgHandle sha(BCRYPT_SHA256_ALGORITHM);
    // A hash algorithm's handle is a valid object of the wrong kind, which is reported as an
    // invalid handle.
    EXPECT_EQ(BCryptGenerateSymmetricKey(sha.Handle, &key, nullptr, 0, secret.data(), 16, 0), STATUS_INVALID_HANDLE);
}

TEST(CngCipher, DuplicatesAreIndependent)
{
    AlgHandle aes(BCRYPT_AES_ALGORITHM);
    KeyHandle source;
    MakeKey(aes.Handle, FromHex("2b3f4c92420bce57e3989dce43c2c7c5"), &source);
    ByteVector iv = FromHex("009e604a6e419cd6a010ed980eea3d8a");
    // Sets the chain value before the copy is made, so that the copy has something to inherit.
    ASSERT_EQ(BCryptSetProperty(source.Handle, BCRYPT_INITIALIZATION_VECTOR, iv.data(), 16, 0), STATUS_SUCCESS);
    ULONG objectLength = DwordProperty(aes.Handle, BCRYPT_OBJECT_LENGTH);
    std::vector<UCHAR> object(objectLength);
    BCRYPT_KEY_HANDLE copy = nullptr;
    EXPECT_EQ(BCryptDuplicateKey(source.Handle, &copy, object.data(), objectLength - 1, 0), STATUS_BUFFER_TOO_SMALL);
    ASSERT_EQ(BCryptDuplicateKey(source.Handle, &copy, object.data(), objectLength, 0), STATUS_SUCCESS);
    // The copy starts from the source's chain value, then each goes its own way.
    ByteVector block = FromHex("6bc1bee22e409f96e93d7e117393172a");
    EXPECT_EQ(HexOf(Crypt(true, copy, block, nullptr)), "7649abac8119b246cee98e9b12e9197d");
    ASSERT_EQ(SetMode(copy, BCRYPT_CHAIN_MODE_ECB), STATUS_SUCCESS);
    EXPECT_EQ(Mode(source.Handle), BCRYPT_CHAIN_MODE_CBC);
    // The same ciphertext the copy gave for its first block. The source is still at its starting
    // chain value, so neither the copy's encryption nor its change of mode reached it.
    EXPECT_EQ(HexOf(Crypt(true, source.Handle, block, nullptr)), "7649abac8119b246cee98e9b12e9197d");
    EXPECT_EQ(HexOf(Crypt(true, copy, block, nullptr)), "3ad77bb40d7a3660a89ecaf32466ef97");
    // The copy lives in the object vector and has no KeyHandle, so it is destroyed by hand while
    // that memory still exists.
    EXPECT_EQ(BCryptDestroyKey(copy), STATUS_SUCCESS);
    KeyHandle fresh;
    EXPECT_EQ(BCryptDuplicateKey(source.Handle, &fresh.Handle, nullptr, 0, 0), STATUS_SUCCESS);
    AlgHandle ecdh(BCRYPT_ECDH_P256_ALGORITHM);
    KeyHandle pair;
    ASSERT_EQ(BCryptGenerateKeyPair(ecdh.Handle, &pair.Handle, 256, 0), STATUS_SUCCESS);
    // Only symmetric keys can be duplicated; a key pair is refused as an invalid handle.
    EXPECT_EQ(BCryptDuplicateKey(pair.Handle, &copy, nullptr, 0, 0), STATUS_INVALID_HANDLE);
}

TEST(CngCipher, KeyDataBlobs)
{
    AlgHandle aes(BCRYPT_AES_ALGORITHM);
    ByteVector secret = FromHex("00409c63d0243109bd5b24f2db8e7218a2f4230f377e400e");
    // The blob is this 12-byte header of three ULONGs, with the magic at offset 0, the version at
    // 4 and the key length at 8, followed by the key: 12 + 24 = 36 bytes.
    BCRYPT_KEY_DATA_BLOB_HEADER header = {BCRYPT_KEY_DATA_BLOB_MAGIC, BCRYPT_KEY_DATA_BLOB_VERSION1, 24};
    ByteVector blob((PUCHAR)&header, (PUCHAR)&header + sizeof(header));
    blob.insert(blob.end(), secret.begin(), secret.end());
    KeyHandle key;
    ASSERT_EQ(BCryptImportKey(aes.Handle, nullptr, BCRYPT_KEY_DATA_BLOB, &key.Handle, nullptr, 0, blob.data(),
                  (ULONG)blob.size(), 0),
        STATUS_SUCCESS);
    // The property is in bits: 24 * 8 = 192.
    EXPECT_EQ(DwordProperty(key.Handle, BCRYPT_KEY_LENGTH), 192u);
    ULONG size = 0;
    EXPECT_EQ(BCryptExportKey(key.Handle, nullptr, BCRYPT_KEY_DATA_BLOB, nullptr, 0, &size, 0), STATUS_SUCCESS);
    EXPECT_EQ(size, blob.size());
    ByteVector exported(size);
    // The capacity goes in by value, one byte short. size is used again right after, so the
    // refused call must leave the full length in it.
    EXPECT_EQ(BCryptExportKey(key.Handle, nullptr, BCRYPT_KEY_DATA_BLOB, exported.data(), size - 1, &size, 0),
        STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(BCryptExportKey(key.Handle, nullptr, BCRYPT_KEY_DATA_BLOB, exported.data(), size, &size, 0),
        STATUS_SUCCESS);
    EXPECT_EQ(exported, blob);
    EXPECT_EQ(BCryptExportKey(key.Handle, nullptr, BCRYPT_RSAPUBLIC_BLOB, nullptr, 0, &size, 0),
        STATUS_INVALID_PARAMETER);

    // Each change spoils one thing, at the header's offsets. A length of 25 claims one byte more
    // than the 24 that follow. 20 fits inside the blob but is no AES key length. 11 bytes cannot
    // hold the 12-byte header.
    const struct {
        const char* Name;
        void (*Change)(ByteVector*);
    } broken[] = {
        {"magic", [](ByteVector* b) { (*b)[0] ^= 1; }},
        {"version", [](ByteVector* b) { (*b)[4] = 2; }},
        {"key longer than the blob", [](ByteVector* b) { (*b)[8] = 25; }},
        {"key of 20 bytes", [](ByteVector* b) { (*b)[8] = 20; }},
        {"header cut", [](ByteVector* b) { b->resize(11); }},
    };
    for (const auto& b : broken) {
        SCOPED_TRACE(b.Name);
        // A fresh copy for each row, so the changes do not add up.
        ByteVector changed = blob;
        b.Change(&changed);
        KeyHandle refused;
        EXPECT_EQ(BCryptImportKey(aes.Handle, nullptr, BCRYPT_KEY_DATA_BLOB, &refused.Handle, nullptr, 0,
                      changed.data(), (ULONG)changed.size(), 0),
            STATUS_INVALID_PARAMETER);
    }
    KeyHandle refused;
    EXPECT_EQ(BCryptImportKey(aes.Handle, nullptr, u"OpaqueKeyBlob", &refused.Handle, nullptr, 0, blob.data(),
                  (ULONG)blob.size(), 0),
        STATUS_INVALID_PARAMETER);
    // A key given to unwrap the blob is not supported, even for a blob that imports well without
    // one.
    EXPECT_EQ(BCryptImportKey(aes.Handle, key.Handle, BCRYPT_KEY_DATA_BLOB, &refused.Handle, nullptr, 0, blob.data(),
                  (ULONG)blob.size(), 0),
        STATUS_NOT_IMPLEMENTED);
}

// "ChainingMode" of an algorithm handle sets the mode of the keys made after it; of a key,
// that key's alone. "XTS-AES" has only its own mode.
TEST(CngCipher, ChainingModes)
{
    AlgHandle aes(BCRYPT_AES_ALGORITHM), xts(BCRYPT_XTS_AES_ALGORITHM);
    EXPECT_EQ(Mode(aes.Handle), BCRYPT_CHAIN_MODE_CBC);
    EXPECT_EQ(Mode(xts.Handle), BCRYPT_CHAIN_MODE_NA);
    KeyHandle before, after, second;
    // Made while the algorithm is still in CBC. Later changes to the algorithm must not reach this
    // key.
    MakeKey(aes.Handle, ByteVector(16, 1), &before);
    ASSERT_EQ(SetMode(aes.Handle, BCRYPT_CHAIN_MODE_GCM), STATUS_SUCCESS);
    MakeKey(aes.Handle, ByteVector(16, 1), &after);
    MakeKey(aes.Handle, ByteVector(16, 1), &second);
    EXPECT_EQ(Mode(before.Handle), BCRYPT_CHAIN_MODE_CBC);
    EXPECT_EQ(Mode(after.Handle), BCRYPT_CHAIN_MODE_GCM);
    // Changes one of two keys made alike: the second key and the algorithm must both stay in GCM.
    ASSERT_EQ(SetMode(after.Handle, BCRYPT_CHAIN_MODE_ECB), STATUS_SUCCESS);
    EXPECT_EQ(Mode(after.Handle), BCRYPT_CHAIN_MODE_ECB);
    EXPECT_EQ(Mode(second.Handle), BCRYPT_CHAIN_MODE_GCM);
    EXPECT_EQ(Mode(aes.Handle), BCRYPT_CHAIN_MODE_GCM);

    // Without a terminator the name is read within the input's size; other names are refused.
    EXPECT_EQ(BCryptSetProperty(aes.Handle, BCRYPT_CHAINING_MODE, (PUCHAR)BCRYPT_CHAIN_MODE_CFB, 30, 0), STATUS_SUCCESS);
    EXPECT_EQ(Mode(aes.Handle), BCRYPT_CHAIN_MODE_CFB);
    // An unknown name, the right name in the wrong case, the mode of the other algorithm, and an
    // empty name: the comparison is exact and depends on the algorithm.
    for (PCWSTR refused : {u"ChainingModeXYZ", u"chainingmodecbc", BCRYPT_CHAIN_MODE_NA, u""}) {
        EXPECT_EQ(SetMode(aes.Handle, refused), STATUS_INVALID_PARAMETER);
    }
    // 28 bytes hold 14 characters, which cuts the name to "ChainingModeCB". Reading on to the
    // terminator would wrongly accept it.
    EXPECT_EQ(BCryptSetProperty(aes.Handle, BCRYPT_CHAINING_MODE, (PUCHAR)BCRYPT_CHAIN_MODE_CBC, 28, 0),
        STATUS_INVALID_PARAMETER);
    // A refused change leaves the mode that was set before.
    EXPECT_EQ(Mode(aes.Handle), BCRYPT_CHAIN_MODE_CFB);
    EXPECT_EQ(SetMode(xts.Handle, BCRYPT_CHAIN_MODE_CBC), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SetMode(xts.Handle, BCRYPT_CHAIN_MODE_NA), STATUS_SUCCESS);

    // What else the handles take.
    ULONG one = 1, two = 2;
    // An algorithm handle has no chain value; only a key does.
    EXPECT_EQ(BCryptSetProperty(aes.Handle, BCRYPT_INITIALIZATION_VECTOR, (PUCHAR)&one, 4, 0), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(BCryptSetProperty(before.Handle, BCRYPT_MESSAGE_BLOCK_LENGTH, (PUCHAR)&two, 4, 0),
        STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptSetProperty(before.Handle, BCRYPT_INITIALIZATION_VECTOR, (PUCHAR)&one, 4, 0),
        STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptSetProperty(before.Handle, BCRYPT_KEY_LENGTH, (PUCHAR)&one, 4, 0), STATUS_NOT_SUPPORTED);
    // Still the default, so the refused value of 2 above changed nothing.
    EXPECT_EQ(DwordProperty(before.Handle, BCRYPT_MESSAGE_BLOCK_LENGTH), 1u);
    ULONG sixteen = 16;
    EXPECT_EQ(BCryptSetProperty(aes.Handle, BCRYPT_MESSAGE_BLOCK_LENGTH, (PUCHAR)&two, 4, 0), STATUS_INVALID_PARAMETER);
    // The algorithm is in CFB by now. Of the values tried, 16 is taken and 2 is not.
    EXPECT_EQ(BCryptSetProperty(aes.Handle, BCRYPT_MESSAGE_BLOCK_LENGTH, (PUCHAR)&sixteen, 4, 0), STATUS_SUCCESS);
    KeyHandle cfb;
    MakeKey(aes.Handle, ByteVector(16, 1), &cfb);
    // Like the mode, the message block length passes from the algorithm to keys made afterwards,
    // while the key made earlier keeps 1.
    EXPECT_EQ(DwordProperty(cfb.Handle, BCRYPT_MESSAGE_BLOCK_LENGTH), 16u);
    EXPECT_EQ(DwordProperty(before.Handle, BCRYPT_MESSAGE_BLOCK_LENGTH), 1u);
    EXPECT_EQ(BCryptSetProperty(xts.Handle, BCRYPT_MESSAGE_BLOCK_LENGTH, (PUCHAR)&sixteen, 4, 0),
        STATUS_NOT_IMPLEMENTED);
}

} // namespace
