/*
 * Checks the CNG hashes and HMACs against published vectors, and the life of a hash object.
 * CheckVector sends a vector down two paths, one BCryptHash call and a create, feed, finish,
 * destroy sequence with small pieces, which must give the same hex digest. HMAC is also rebuilt
 * from the plain hashes, which reaches the algorithms without vectors. The later tests cover
 * reuse, spent objects, duplicates, objects in caller memory and handles of the wrong kind.
 */
#include "cng_test.h"

#include <algorithm>
#include <vector>

namespace {

// One expected result. Digest is compared as text with the output of Hex, so new entries must use
// lowercase digits like the rest.
struct HashVector {
    PCWSTR Algorithm;
    std::string Key; // HMAC when not empty
    std::string Data;
    const char* Digest;
};

const std::string Alphabet = "abcdefghijklmnopqrstuvwxyz";
const std::string Alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
// 80 characters, more than one 64-byte block of MD4 and MD5.
const std::string Digits = "12345678901234567890123456789012345678901234567890123456789012345678901234567890";
// 56 bytes, or 448 bits. The padding byte and the 8-byte length make 65, one more than a 64-byte
// block, so padding must spill into a second block.
const std::string Sha448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// The same edge for the 128-byte blocks of SHA384 and SHA512: 112 + 1 + 16 = 129.
const std::string Sha896 = "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

// RFC 1319, 1320, 1321 test suites and FIPS 180 examples.
const HashVector DigestVectors[] = {
    {u"MD2", "", "", "8350e5a3e24c153df2275c9f80692773"},
    {u"MD2", "", "a", "32ec01ec4a6dac72c0ab96fb34c0b5d1"},
    {u"MD2", "", "abc", "da853b0d3f88d99b30283a69e6ded6bb"},
    {u"MD2", "", "message digest", "ab4f496bfb2a530b219ff33031fe06b0"},
    {u"MD2", "", Alphabet, "4e8ddff3650292ab5a4108c3aa47940b"},
    {u"MD2", "", Alnum, "da33def2a42df13975352846c30338cd"},
    {u"MD2", "", Digits, "d5976f79d83d3a0dc9806c3c66f3efd8"},
    {u"MD4", "", "", "31d6cfe0d16ae931b73c59d7e0c089c0"},
    {u"MD4", "", "a", "bde52cb31de33e46245e05fbdbd6fb24"},
    {u"MD4", "", "abc", "a448017aaf21d8525fc10ae87aa6729d"},
    {u"MD4", "", "message digest", "d9130a8164549fe818874806e1c7014b"},
    {u"MD4", "", Alphabet, "d79e1c308aa5bbcdeea8ed63df412da9"},
    {u"MD4", "", Alnum, "043f8582f241db351ce627e153e7f0e4"},
    {u"MD4", "", Digits, "e33b4ddc9c38f2199c3e7b164fcc0536"},
    {u"MD5", "", "", "d41d8cd98f00b204e9800998ecf8427e"},
    {u"MD5", "", "a", "0cc175b9c0f1b6a831c399e269772661"},
    {u"MD5", "", "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {u"MD5", "", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {u"MD5", "", Alphabet, "c3fcd3d76192e4007dfb496cca67e13b"},
    {u"MD5", "", Alnum, "d174ab98d277d9f5a5611c2c9f419d9f"},
    {u"MD5", "", Digits, "57edf4a22be3c955ac49da2e2107b67a"},
    {u"SHA1", "", "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {u"SHA1", "", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {u"SHA1", "", Sha448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {u"SHA256", "", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {u"SHA256", "", Sha448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {u"SHA384", "", "abc",
        "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {u"SHA384", "", Sha896,
        "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
    {u"SHA512", "", "abc",
        "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
        "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {u"SHA512", "", Sha896,
        "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
        "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
};

// The bytes 01 to 19 in hex, 25 in all. Building the string from a literal stops at a zero byte,
// so such a key could not be written this way.
const std::string Key25 = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19";
// 54 bytes, so the data itself fits in a block and only the key is oversized. The keys used with
// it are 80 bytes for 64-byte blocks and 131 for SHA256 and SHA512, longer than even a 128-byte
// block.
const std::string LargeKeyData = "Test Using Larger Than Block-Size Key - Hash Key First";
// 73 bytes, just over the 64-byte block of MD5 and SHA1.
const std::string LargeBoth2202 = "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data";
// 152 bytes, over the 128-byte block of SHA384 and SHA512 too.
const std::string LargeBoth4231 = "This is a test using a larger than block-size key and a larger than block-size data. "
                                  "The key needs to be hashed before being used by the HMAC algorithm.";

// RFC 2202 (HMAC-MD5, HMAC-SHA1) and RFC 4231 (HMAC-SHA256/384/512), untruncated cases.
const HashVector HmacVectors[] = {
    {u"MD5", std::string(16, '\x0b'), "Hi There", "9294727a3638bb1c13f48ef8158bfc9d"},
    {u"MD5", "Jefe", "what do ya want for nothing?", "750c783e6ab0b503eaa86e310a5db738"},
    {u"MD5", std::string(16, '\xaa'), std::string(50, '\xdd'), "56be34521d144c88dbb8c733f0e8b3f6"},
    {u"MD5", Key25, std::string(50, '\xcd'), "697eaf0aca3a3aea3a75164746ffaa79"},
    {u"MD5", std::string(80, '\xaa'), LargeKeyData, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
    {u"MD5", std::string(80, '\xaa'), LargeBoth2202, "6f630fad67cda0ee1fb1f562db3aa53e"},
    {u"SHA1", std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
    {u"SHA1", "Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
    {u"SHA1", std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
    {u"SHA1", Key25, std::string(50, '\xcd'), "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
    {u"SHA1", std::string(80, '\xaa'), LargeKeyData, "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    {u"SHA1", std::string(80, '\xaa'), LargeBoth2202, "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    {u"SHA256", std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {u"SHA256", "Jefe", "what do ya want for nothing?",
        "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {u"SHA256", std::string(20, '\xaa'), std::string(50, '\xdd'),
        "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {u"SHA256", Key25, std::string(50, '\xcd'), "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
    {u"SHA256", std::string(131, '\xaa'), LargeKeyData,
        "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    {u"SHA256", std::string(131, '\xaa'), LargeBoth4231,
        "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    {u"SHA384", std::string(20, '\x0b'), "Hi There",
        "afd03944d84895626b0825f4ab46907f15f9dadbe4101ec682aa034c7cebc59cfaea9ea9076ede7f4af152e8b2fa9cb6"},
    {u"SHA384", "Jefe", "what do ya want for nothing?",
        "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
    {u"SHA384", std::string(131, '\xaa'), LargeBoth4231,
        "6617178e941f020d351e2f254e8fd32c602420feb0b8fb9adccebb82461e99c5a678cc31e799176d3860e6110c46523e"},
    {u"SHA512", std::string(20, '\x0b'), "Hi There",
        "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
        "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
    {u"SHA512", Key25, std::string(50, '\xcd'),
        "b0ba465637458c6990e5a8c5f61d4af7e576d97ff94b872de76f8050361ee3db"
        "a91ca5c11aa25eb4d679275cc5788063a5f19741120c4f2de2adebeb10a298dd"},
    {u"SHA512", std::string(131, '\xaa'), LargeKeyData,
        "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
        "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
};

// The digest of Data fed in pieces of Chunk bytes.
std::string HashInChunks(BCRYPT_ALG_HANDLE Algorithm, const std::string& Key, const std::string& Data, size_t Chunk)
{
    BCRYPT_HASH_HANDLE hash = nullptr;
    // An empty key passes length 0, which is how a plain hash is created. A key of any length
    // needs an algorithm opened for HMAC.
    EXPECT_EQ(BCryptCreateHash(Algorithm, &hash, nullptr, 0, Bytes(Key), (ULONG)Key.size(), 0), STATUS_SUCCESS);
    // Empty data skips the loop, so the digest comes from finishing an object that was never fed.
    // Chunk must not be 0, or the offset would stand still.
    for (size_t offset = 0; offset < Data.size(); offset += Chunk) {
        // The last piece is what remains: the 14 bytes of "message digest" in pieces of 13 go in
        // as 13 and 1.
        ULONG take = (ULONG)std::min(Chunk, Data.size() - offset);
        EXPECT_EQ(BCryptHashData(hash, Bytes(Data) + offset, take, 0), STATUS_SUCCESS);
    }
    // The length is read from the hash object here, and from the algorithm in HashInOnePiece, so
    // both handles have to answer this property.
    ULONG length = DwordProperty(hash, BCRYPT_HASH_LENGTH);
    std::vector<UCHAR> digest(length);
    EXPECT_EQ(BCryptFinishHash(hash, digest.data(), length, 0), STATUS_SUCCESS);
    // Finishing does not release the object. It has to be destroyed as well.
    EXPECT_EQ(BCryptDestroyHash(hash), STATUS_SUCCESS);
    return Hex(digest.data(), length);
}

// The short path: one call creates, feeds and finishes. The buffer has exactly the length the
// algorithm reports.
std::string HashInOnePiece(BCRYPT_ALG_HANDLE Algorithm, const std::string& Key, const std::string& Data)
{
    ULONG length = DwordProperty(Algorithm, BCRYPT_HASH_LENGTH);
    std::vector<UCHAR> digest(length);
    EXPECT_EQ(BCryptHash(Algorithm, Bytes(Key), (ULONG)Key.size(), Bytes(Data), (ULONG)Data.size(), digest.data(),
                  length),
        STATUS_SUCCESS);
    return Hex(digest.data(), length);
}

void CheckVector(const HashVector& Vector)
{
    // HMAC is chosen when the algorithm is opened, not by passing a key later. As an empty key
    // means a plain hash here, the tables cannot express an HMAC with an empty key.
    AlgHandle algorithm(Vector.Algorithm, Vector.Key.empty() ? 0 : BCRYPT_ALG_HANDLE_HMAC_FLAG);
    EXPECT_EQ(HashInOnePiece(algorithm.Handle, Vector.Key, Vector.Data), Vector.Digest);
    // Single bytes fill the internal block buffer step by step, reaching each of its fill levels
    // when the data is long enough.
    EXPECT_EQ(HashInChunks(algorithm.Handle, Vector.Key, Vector.Data, 1), Vector.Digest);
    // 13 divides no block size used here, so pieces cross block ends: of 80 bytes, the fifth piece
    // covers 52 to 64 and reaches into the second 64-byte block.
    EXPECT_EQ(HashInChunks(algorithm.Handle, Vector.Key, Vector.Data, 13), Vector.Digest);
}

TEST(CngHash, KnownDigests)
{
    for (const HashVector& vector : DigestVectors) {
        // The digest identifies the failing vector in the output, since the vectors have no names.
        SCOPED_TRACE(vector.Digest);
        CheckVector(vector);
    }
}

TEST(CngHash, KnownHmacs)
{
    for (const HashVector& vector : HmacVectors) {
        SCOPED_TRACE(vector.Digest);
        CheckVector(vector);
    }
}

// Returns the digest as bytes, not hex, because the HMAC construction below hashes it again.
std::string RawHash(BCRYPT_ALG_HANDLE Algorithm, const std::string& Data)
{
    std::string digest(DwordProperty(Algorithm, BCRYPT_HASH_LENGTH), '\0');
    EXPECT_EQ(BCryptHash(Algorithm, nullptr, 0, Bytes(Data), (ULONG)Data.size(), (PUCHAR)&digest[0],
                  (ULONG)digest.size()),
        STATUS_SUCCESS);
    return digest;
}

// HMAC of MD2 and MD4 has no published vectors; check every HMAC against RFC 2104 built from
// the plain hash, with a short key and with one longer than a block.
TEST(CngHash, HmacOfEveryHashFollowsItsDefinition)
{
    const PCWSTR names[] = {u"MD2", u"MD4", u"MD5", u"SHA1", u"SHA256", u"SHA384", u"SHA512"};
    const std::string data = "what do ya want for nothing?";
    for (PCWSTR name : names) {
        AlgHandle plain(name);
        AlgHandle keyed(name, BCRYPT_ALG_HANDLE_HMAC_FLAG);
        // The key is padded to the block size, which differs: 16 for MD2, 128 for SHA384 and
        // SHA512, 64 for the others.
        ULONG block = DwordProperty(plain.Handle, BCRYPT_HASH_BLOCK_LENGTH);
        // 5 bytes need padding. One byte over the block, 65 for SHA256, is the shortest key that
        // must be hashed first.
        for (std::string key : {std::string(5, '\x5a'), std::string(block + 1, '\x5a')}) {
            // A key that fills the block exactly would still be used as it is. The longer one is
            // replaced by its digest, which is shorter than the block and gets padded in turn.
            std::string inner = key.size() > block ? RawHash(plain.Handle, key) : key;
            inner.resize(block, '\0');
            // Copied after the padding and before the loop, so both pads start from the same block
            // of key and zeros.
            std::string outer = inner;
            for (ULONG i = 0; i < block; ++i) {
                inner[i] ^= 0x36;
                outer[i] ^= 0x5c;
            }
            // The inner hash covers the inner pad and the data, and the outer hash covers the
            // outer pad and the inner digest. The digest goes in as raw bytes.
            std::string expected = RawHash(plain.Handle, outer + RawHash(plain.Handle, inner + data));
            EXPECT_EQ(HashInOnePiece(keyed.Handle, key, data), Hex(Bytes(expected), expected.size()));
        }
    }
}

TEST(CngHash, ReusableHashStartsOverAfterFinish)
{
    AlgHandle algorithm(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
    BCRYPT_HASH_HANDLE hash = nullptr;
    std::string key = "Jefe", data = "what do ya want for nothing?";
    // The key is given once, here. The reusable flag lets finishing reset the object to its keyed
    // start instead of ending it.
    ASSERT_EQ(BCryptCreateHash(algorithm.Handle, &hash, nullptr, 0, Bytes(key), 4, BCRYPT_HASH_REUSABLE_FLAG),
        STATUS_SUCCESS);
    UCHAR digest[32];
    // The second round sets nothing up again. Data left from the first round, or a lost key, would
    // change the digest, which is the RFC 4231 value for this key and data.
    for (int round = 0; round < 2; ++round) {
        ASSERT_EQ(BCryptHashData(hash, Bytes(data), (ULONG)data.size(), 0), STATUS_SUCCESS);
        ASSERT_EQ(BCryptFinishHash(hash, digest, sizeof(digest), 0), STATUS_SUCCESS);
        EXPECT_EQ(Hex(digest, sizeof(digest)), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    }
    EXPECT_EQ(BCryptDestroyHash(hash), STATUS_SUCCESS);
}

TEST(CngHash, SpentHashTakesNothingMore)
{
    AlgHandle algorithm(BCRYPT_SHA1_ALGORITHM);
    BCRYPT_HASH_HANDLE hash = nullptr;
    ASSERT_EQ(BCryptCreateHash(algorithm.Handle, &hash, nullptr, 0, nullptr, 0, 0), STATUS_SUCCESS);
    UCHAR digest[20];
    // The output length must match the digest exactly, one less and one more are both refused.
    // Neither refusal spends the object, since the right length then succeeds.
    EXPECT_EQ(BCryptFinishHash(hash, digest, 19, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptFinishHash(hash, digest, 21, 0), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(BCryptFinishHash(hash, digest, sizeof(digest), 0), STATUS_SUCCESS);
    // SHA1 of the empty message, as no data was fed.
    EXPECT_EQ(Hex(digest, sizeof(digest)), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    // Without the reusable flag a finished object takes neither data nor another finish.
    EXPECT_EQ(BCryptHashData(hash, digest, 1, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptFinishHash(hash, digest, sizeof(digest), 0), STATUS_INVALID_HANDLE);
    // Destroying is the one call still accepted here, and it is still needed.
    EXPECT_EQ(BCryptDestroyHash(hash), STATUS_SUCCESS);
}

TEST(CngHash, DuplicateContinuesIndependently)
{
    AlgHandle algorithm(BCRYPT_MD2_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
    std::string key = "key", data = "message digest";
    BCRYPT_HASH_HANDLE hash = nullptr, copy = nullptr;
    ASSERT_EQ(BCryptCreateHash(algorithm.Handle, &hash, nullptr, 0, Bytes(key), 3, 0), STATUS_SUCCESS);
    // 7 bytes do not fill a 16-byte MD2 block, so the duplicate has to take over buffered data as
    // well as the keyed state.
    ASSERT_EQ(BCryptHashData(hash, Bytes(data), 7, 0), STATUS_SUCCESS);
    ULONG objectLength = DwordProperty(algorithm.Handle, BCRYPT_OBJECT_LENGTH);
    // One spare byte lets the object start at offset 1 and still have its full length.
    std::vector<UCHAR> object(objectLength + 1);
    // An unaligned caller buffer is fine.
    EXPECT_EQ(BCryptDuplicateHash(hash, &copy, object.data() + 1, objectLength - 1, 0), STATUS_BUFFER_TOO_SMALL);
    ASSERT_EQ(BCryptDuplicateHash(hash, &copy, object.data() + 1, objectLength, 0), STATUS_SUCCESS);
    // Both objects get the remaining 7 bytes in turn. If they shared state, that text would be
    // counted twice and the digest would differ from the one-piece result.
    ASSERT_EQ(BCryptHashData(copy, Bytes(data) + 7, (ULONG)data.size() - 7, 0), STATUS_SUCCESS);
    ASSERT_EQ(BCryptHashData(hash, Bytes(data) + 7, (ULONG)data.size() - 7, 0), STATUS_SUCCESS);
    UCHAR first[16], second[16];
    ASSERT_EQ(BCryptFinishHash(hash, first, 16, 0), STATUS_SUCCESS);
    ASSERT_EQ(BCryptFinishHash(copy, second, 16, 0), STATUS_SUCCESS);
    EXPECT_EQ(Hex(first, 16), Hex(second, 16));
    EXPECT_EQ(Hex(first, 16), HashInOnePiece(algorithm.Handle, key, data));
    // The copy lives in the vector, so it must be destroyed while that memory exists.
    EXPECT_EQ(BCryptDestroyHash(copy), STATUS_SUCCESS);
    EXPECT_EQ(BCryptDestroyHash(hash), STATUS_SUCCESS);
}

TEST(CngHash, CallerObjectBufferRules)
{
    AlgHandle algorithm(BCRYPT_SHA512_ALGORITHM);
    ULONG objectLength = DwordProperty(algorithm.Handle, BCRYPT_OBJECT_LENGTH);
    std::vector<UCHAR> object(objectLength);
    BCRYPT_HASH_HANDLE hash = nullptr;
    // The reported object length is the minimum for a caller buffer; one byte less fails.
    EXPECT_EQ(BCryptCreateHash(algorithm.Handle, &hash, object.data(), objectLength - 1, nullptr, 0, 0),
        STATUS_BUFFER_TOO_SMALL);
    // A null buffer is accepted only with length 0, which leaves the memory to the library. A null
    // with a length contradicts itself.
    EXPECT_EQ(BCryptCreateHash(algorithm.Handle, &hash, nullptr, objectLength, nullptr, 0, 0),
        STATUS_INVALID_PARAMETER);
    // An unknown flag is refused, not ignored.
    EXPECT_EQ(BCryptCreateHash(algorithm.Handle, &hash, nullptr, 0, nullptr, 0, 0x40), STATUS_INVALID_PARAMETER);
    std::string key = "k";
    // The algorithm was opened without the HMAC flag, so a key is an error and does not quietly
    // turn the hash into an HMAC.
    EXPECT_EQ(BCryptCreateHash(algorithm.Handle, &hash, nullptr, 0, Bytes(key), 1, 0), STATUS_INVALID_PARAMETER);
    ASSERT_EQ(BCryptCreateHash(algorithm.Handle, &hash, object.data(), objectLength, nullptr, 0, 0), STATUS_SUCCESS);
    // The handle points into the caller's buffer, so the object was built there and not elsewhere.
    // The test does not demand that it begin at the first byte.
    EXPECT_GE((PUCHAR)hash, object.data());
    EXPECT_LT((PUCHAR)hash, object.data() + objectLength);
    std::string data = "abc";
    UCHAR digest[64];
    ASSERT_EQ(BCryptHashData(hash, Bytes(data), 3, 0), STATUS_SUCCESS);
    ASSERT_EQ(BCryptFinishHash(hash, digest, sizeof(digest), 0), STATUS_SUCCESS);
    // The first 8 of 64 bytes are enough here, since DigestVectors checks the full SHA512 of
    // "abc".
    EXPECT_EQ(Hex(digest, 8), "ddaf35a193617aba");
    EXPECT_EQ(BCryptDestroyHash(hash), STATUS_SUCCESS);
    // Destroying clears the caller's buffer from end to end, so no hash state stays behind. The
    // memory remains the caller's, which is why it can still be read.
    EXPECT_EQ(std::count(object.begin(), object.end(), 0), (long)objectLength);
}

TEST(CngHash, HashCallsRefuseOtherHandles)
{
    // A live handle of the wrong kind: the calls must look at what a handle is, not just whether
    // it is null.
    AlgHandle rng(BCRYPT_RNG_ALGORITHM);
    BCRYPT_HASH_HANDLE hash = nullptr;
    UCHAR byte = 0;
    EXPECT_EQ(BCryptCreateHash(rng.Handle, &hash, nullptr, 0, nullptr, 0, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptCreateHash(nullptr, &hash, nullptr, 0, nullptr, 0, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptHashData(rng.Handle, &byte, 1, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptFinishHash(nullptr, &byte, 1, 0), STATUS_INVALID_HANDLE);
    // A refused destroy must leave the object alone, as the AlgHandle still closes it at the end
    // of the test.
    EXPECT_EQ(BCryptDestroyHash(rng.Handle), STATUS_INVALID_HANDLE);
}

} // namespace
