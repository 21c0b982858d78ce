// Published vectors of the AES modes, shared by the tests of the cipher family and of the
// providers over it: FIPS-197 and AESAVS GFSbox known answers, SP 800-38A (CBC over four
// blocks, CFB8, CFB128), IEEE 1619 XTS-AES-128 (the IV its 8-byte sequence number), SP 800-38D
// test case 4 (GCM) and SP 800-38C examples 2 and 3 (CCM).
#pragma once

#include <bcrypt_provider.h>
#include <ntstatus.h>

#include <gtest/gtest.h>

#include "openssl_cli.h"

// Holds cipher test data as hex text, plus the code that turns an AEAD row into a CNG call and
// checks a length property. A test walks a table and decodes the strings with FromHex. For an
// AeadVector it builds an AeadCall, whose information structure points into that object's own
// buffers, so the object must outlive each call made with it. The block rows need no such
// structure, since they carry an IV and mode settings instead of a nonce, authenticated data and
// tag.
struct BlockVector {
    const char* Name;
    PCWSTR Algorithm;
    PCWSTR Mode; // none: the algorithm's own
    ULONG MessageBlockLength; // 0: the key's own
    // Hex text, two digits a byte; Iv is "" in the ECB rows, as that mode takes none.
    const char *Key, *Iv, *Plain, *Cipher;
};

// Plain and Cipher have equal length in each row, so no row expects padding. The CFB8 row is 18
// bytes, which a one-byte message block allows though it is no multiple of 16. The XTS keys are 32
// bytes, two AES-128 keys end to end, and their IV is little-endian: 3333333333000000 is sequence
// number 0x3333333333.
inline const BlockVector BlockVectors[] = {
    {"FIPS-197 AES-128", BCRYPT_AES_ALGORITHM, BCRYPT_CHAIN_MODE_ECB, 0, "000102030405060708090a0b0c0d0e0f", "",
        "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"FIPS-197 AES-192", BCRYPT_AES_ALGORITHM, BCRYPT_CHAIN_MODE_ECB, 0,
        "000102030405060708090a0b0c0d0e0f1011121314151617", "", "00112233445566778899aabbccddeeff",
        "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"FIPS-197 AES-256", BCRYPT_AES_ALGORITHM, BCRYPT_CHAIN_MODE_ECB, 0,
        "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "",
        "00112233445566778899aabbccddeeff", "8ea2b7ca516745bfeafc49904b496089"},
    {"GFSbox AES-128 ECB", BCRYPT_AES_ALGORITHM, BCRYPT_CHAIN_MODE_ECB, 0, "00000000000000000000000000000000", "",
        "f34481ec3cc627bacd5dc3fb08f273e6", "0336763e966d92595a567cc9ce537f5e"},
    {"GFSbox AES-128 CBC", BCRYPT_AES_ALGORITHM, nullptr, 0, "00000000000000000000000000000000",
        "00000000000000000000000000000000", "9798c4640bad75c7c3227db910174e72",
        "a9a1631bf4996954ebc093957b234589"},
    {"SP 800-38A CBC-AES128", BCRYPT_AES_ALGORITHM, BCRYPT_CHAIN_MODE_CBC, 0, "2b7e151628aed2a6abf7158809cf4f3c",
        "000102030405060708090a0b0c0d0e0f",
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52eff69f2445df4f9b17ad2b417be66c3710",
        "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e222295163ff1caa1681fac09120eca307586e1a7"},
    {"SP 800-38A CFB8-AES128", BCRYPT_AES_ALGORITHM, BCRYPT_CHAIN_MODE_CFB, 1, "2b7e151628aed2a6abf7158809cf4f3c",
        "000102030405060708090a0b0c0d0e0f", "6bc1bee22e409f96e93d7e117393172aae2d",
        "3b79424c9c0dd436bace9e0ed4586a4f32b9"},
    {"SP 800-38A CFB128-AES128", BCRYPT_AES_ALGORITHM, BCRYPT_CHAIN_MODE_CFB, 16,
        "2b7e151628aed2a6abf7158809cf4f3c", "000102030405060708090a0b0c0d0e0f",
        "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51",
        "3b3fd92eb72dad20333449f8e83cfb4ac8a64537a0b3a93fcde3cdad9f1ce58b"},
    {"IEEE 1619 vector 2", BCRYPT_XTS_AES_ALGORITHM, nullptr, 0,
        "1111111111111111111111111111111122222222222222222222222222222222", "3333333333000000",
        "4444444444444444444444444444444444444444444444444444444444444444",
        "c454185e6a16936e39334038acef838bfb186fff7480adc4289382ecd6d394f0"},
    {"IEEE 1619 vector 3", BCRYPT_XTS_AES_ALGORITHM, nullptr, 0,
        "fffefdfcfbfaf9f8f7f6f5f4f3f2f1f022222222222222222222222222222222", "3333333333000000",
        "4444444444444444444444444444444444444444444444444444444444444444",
        "af85336b597afc1a900b2eb21ec949d292df4c047e0b21532186a5971a227a89"},
};

// The tag stands apart from Cipher because CNG passes it through the information structure, not at
// the end of the output; Cipher is therefore as long as Plain.
struct AeadVector {
const char* Name;
PCWSTR Mode;
const char *Key, *Nonce, *AuthData, *Plain, *Cipher, *Tag;
};

// The rows differ in nonce and tag size: 12 and 16 bytes for GCM, 8 and 6 for CCM example 2, 12
// and 8 for CCM example 3. The GCM text is 60 bytes, so its last block is a partial one.
inline const AeadVector AeadVectors[] = {
{"GCM test case 4", BCRYPT_CHAIN_MODE_GCM, "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
    "feedfacedeadbeeffeedfacedeadbeefabaddad2",
    "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39",
    "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac973d58e091",
    "5bc94fbc3221a5db94fae95ae7121a47"},
{"CCM example 2", BCRYPT_CHAIN_MODE_CCM, "404142434445464748494a4b4c4d4e4f", "1011121314151617",
    "000102030405060708090a0b0c0d0e0f", "202122232425262728292a2b2c2d2e2f", "d2a1f0e051ea5f62081a7792073d593d",
    "1fc64fbfaccd"},
{"CCM example 3", BCRYPT_CHAIN_MODE_CCM, "404142434445464748494a4b4c4d4e4f", "101112131415161718191a1b",
    "000102030405060708090a0b0c0d0e0f10111213", "202122232425262728292a2b2c2d2e2f3031323334353637",
    "e3b201a9f5b71a7a9b1ceaeccd97e70b6176aad9a4428aa5", "484392fbc1b09951"},
};

// The information of a vector's call, over buffers of its own; the tag buffer is empty.
struct AeadCall {
    // Info points into these three, so they must not be resized once the constructor has run; a
    // reallocation would leave the pointers dangling.
    ByteVector Nonce, AuthData, Tag;
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO Info;

    // Only the length of the expected tag is taken: 1fc64fbfaccd gives a 6-byte buffer and cbTag
    // 6. Encryption writes its tag there for comparison, while a decryption needs the expected tag
    // copied in first.
    explicit AeadCall(const AeadVector& Vector)
        : Nonce(FromHex(Vector.Nonce)), AuthData(FromHex(Vector.AuthData)), Tag(FromHex(Vector.Tag).size())
    {
        // Clears the structure and sets its size and version, so it has to come before the
        // assignments below. The fields not set here stay zero, which means one complete call
        // without chaining.
        BCRYPT_INIT_AUTH_MODE_INFO(Info);
        Info.pbNonce = Nonce.data();
        Info.cbNonce = (ULONG)Nonce.size();
        Info.pbAuthData = AuthData.data();
        Info.cbAuthData = (ULONG)AuthData.size();
        Info.pbTag = Tag.data();
        Info.cbTag = (ULONG)Tag.size();
    }
    // A copy's Info would still point into the buffers of the source, so copying is ruled out.
    AeadCall(const AeadCall&) = delete;
    AeadCall& operator=(const AeadCall&) = delete;
};

// "KeyLengths" of AES and "AuthTagLength" of its GCM and CCM, as CNG answers them.
inline const BCRYPT_KEY_LENGTHS_STRUCT AesKeyLengths = {128, 256, 64};
// Minimum, maximum and step in bytes: GCM allows 12, 13, 14, 15 and 16, CCM the even lengths from
// 4 to 16. The tag structure is another name for the key lengths one, so ExpectLengthsProperty
// takes these too.
inline const BCRYPT_AUTH_TAG_LENGTHS_STRUCT GcmTagLengths = {12, 16, 1}, CcmTagLengths = {4, 16, 2};

// The lengths a provider's GetProperty answers on the handle; its size query needs no buffer.
inline void ExpectLengthsProperty(BCryptGetPropertyFn GetProperty, BCRYPT_HANDLE Object, PCWSTR Property,
    const BCRYPT_KEY_LENGTHS_STRUCT& Expected)
{
    ULONG size = 0;
    EXPECT_EQ(GetProperty(Object, Property, nullptr, 0, &size, 0), STATUS_SUCCESS);
    EXPECT_EQ(size, sizeof(Expected));
    BCRYPT_KEY_LENGTHS_STRUCT lengths = {};
    // ASSERT leaves this function on failure, so the fields below are not compared against the
    // zeroed structure; the calling test itself carries on.
    ASSERT_EQ(GetProperty(Object, Property, (PUCHAR)&lengths, sizeof(lengths), &size, 0), STATUS_SUCCESS);
    EXPECT_EQ(lengths.dwMinLength, Expected.dwMinLength);
    EXPECT_EQ(lengths.dwMaxLength, Expected.dwMaxLength);
    EXPECT_EQ(lengths.dwIncrement, Expected.dwIncrement);
}
