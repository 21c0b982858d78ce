// The kernel hash provider on the simulated accelerator: known answers and OpenSSL's digests in
// every chunking, messages over several calls, duplicates at another alignment, properties,
// handle kinds, and the software objects it hands out when the accelerator may not be used.
#include <accellib.h>

#include <gtest/gtest.h>

#include <hyl/accel.h>
#include <hyl/hex.h>
#include <hyl/kernel.h>
#include <hyl/kio.h>
#include <hyl/pnp.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "aestest.h"
#include "hash.h"
#include "pymprov.h"
#include "symoffload.h"

namespace {

using Bytes = std::vector<UCHAR>;
// The tests reach the provider through this function table, so an entry wired to the wrong
// function shows up here as well.
const BCRYPT_HASH_FUNCTION_TABLE& Table = PymHashFunctionTable;

// Digest and Block are in bytes. Md is called when a digest is needed, which keeps OpenSSL calls
// out of static initialisation.
struct Kind {
    PCWSTR Name;
    const EVP_MD* (*Md)();
    ULONG Digest;
    ULONG Block;
};

// SHA256 has to stay first: KindOf falls back to the first entry, and SeveralCallsAreOneMessage
// takes Kinds[0] as SHA256.
const Kind Kinds[] = {
    {u"SHA256", EVP_sha256, 32, 64},
    {u"SHA1", EVP_sha1, 20, 64},
    {u"SHA384", EVP_sha384, 48, 128},
    {u"SHA512", EVP_sha512, 64, 128},
    {u"MD5", EVP_md5, 16, 64},
};

// Compares the characters and not the pointers, so an equal name from another literal matches. A
// name that isn't listed gives the first entry and no failure, so a new algorithm needs its row in
// Kinds before a vector uses it.
const Kind& KindOf(PCWSTR Name)
{
    for (const Kind& kind : Kinds) {
        if (std::u16string(kind.Name) == Name) {
            return kind;
        }
    }
    return Kinds[0];
}

// The reference digest, taken over the whole message in one call and returned as hex in the form
// the Vectors table uses. It checks with EXPECT because ASSERT can't be used in a function that
// returns a value.
std::string Evp(const Kind& Hash, const Bytes& Data)
{
    Bytes out(Hash.Digest);
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(Data.data(), Data.size(), out.data(), &length, Hash.Md(), nullptr), 1);
    return HylHex(out.data(), out.size());
}

Bytes Of(const std::string& Text)
{
    return Bytes(Text.begin(), Text.end());
}

// These strings stand ahead of Vectors because its rows copy them during static initialisation,
// which runs in order of definition within the file.
const std::string Million(1000000, 'a');
// 56 bytes, which leaves no room in a 64-byte block for the padding: 56 + 1 marker byte + 8 length
// bytes = 65, so the finish has to produce a second block.
const std::string Sha448 = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
// The same case for 128-byte blocks: 112 bytes + 1 marker byte + 16 length bytes = 129, one more
// than a block holds.
const std::string Sha896 = "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";

// Name must be one of those in Kinds, as the test takes the digest size from there. Digest is
// lower-case hex and is compared as text.
struct Vector {
    PCWSTR Name;
    std::string Message;
    const char* Digest;
};

// RFC 1321's test suite, the FIPS 180 examples and the long million-'a' messages.
const Vector Vectors[] = {
    {u"MD5", "", "d41d8cd98f00b204e9800998ecf8427e"},
    {u"MD5", "a", "0cc175b9c0f1b6a831c399e269772661"},
    {u"MD5", "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {u"MD5", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {u"MD5", "abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {u"MD5", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {u"MD5", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
        "57edf4a22be3c955ac49da2e2107b67a"},
    {u"MD5", Million, "7707d6ae4e027c70eea2a935c2296f21"},
    {u"SHA1", "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {u"SHA1", Sha448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {u"SHA1", Million, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {u"SHA256", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {u"SHA256", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {u"SHA256", Sha448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {u"SHA256", Million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    {u"SHA384", "abc",
        "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {u"SHA384", Sha896,
        "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
    {u"SHA384", Million,
        "9d0e1809716474cb086e834e310a4a1ced149e9c00f248527972cec5704c2a5b07b8b3dc38ecc4ebae97ddd87f3d8985"},
    {u"SHA512", "abc",
        "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
        "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
    {u"SHA512", Sha896,
        "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
        "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
    {u"SHA512", Million,
        "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973eb"
        "de0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
};

class HashProvider : public SymmetricDeviceTest {
protected:
    // Runs after the test body has returned, so its Hash and Algorithm objects are already gone.
    // The base class tears down first, and what is still counted in use after that is a block that
    // was not given back.
    void TearDown() override
    {
        SymmetricDeviceTest::TearDown();
        for (ULONG tag : {(ULONG)PYM_SCRATCH_TAG, (ULONG)PYM_SMALL_TAG}) {
            HYL_POOL_TAG_USAGE usage = {};
            HylPoolQueryTag(tag, &usage);
            EXPECT_EQ(usage.BlocksInUse, 0u) << "blocks of a lookaside list left behind";
        }
    }
};

// An algorithm of the provider, closed at scope end.
struct Algorithm {
    BCRYPT_ALG_HANDLE Handle = nullptr;
    // A failed open is recorded with EXPECT, since ASSERT can't return from a constructor; the
    // test goes on with whatever handle the call left.
    explicit Algorithm(PCWSTR Name, ULONG Flags = 0)
    {
        EXPECT_EQ(Table.OpenAlgorithmProvider(&Handle, Name, Flags), STATUS_SUCCESS);
    }
    // Locals are destroyed in reverse order, so a test declares its Algorithm ahead of the hashes
    // made from it; they are then destroyed before the algorithm is closed.
    ~Algorithm()
    {
        if (Handle != nullptr) {
            EXPECT_EQ(Table.CloseAlgorithmProvider(Handle, 0), STATUS_SUCCESS);
        }
    }
};

// A hash object at Offset bytes into a buffer of its own, destroyed at scope end.
struct Hash {
    // Holds the object's memory, so it must outlive the handle. It does: the destructor's body
    // calls DestroyHash before the members are released.
    Bytes Buffer;
    ULONG Offset;
    BCRYPT_HASH_HANDLE Handle = nullptr;

    // Makes room without an object, as a target for DuplicateHash or for a create that should be
    // refused. The 16 spare bytes let Offset go up to 16 with the full object length still inside
    // the buffer. The vector starts out zeroed, which the check for a half-made object relies on.
    explicit Hash(ULONG Offset = 0) : Buffer(PYM_HASH_OBJECT_LENGTH + 16), Offset(Offset) {}
    // Creates the object in the buffer. No secret is passed, as the provider refuses to open HMAC
    // algorithms.
    Hash(BCRYPT_ALG_HANDLE Algorithm, ULONG Offset = 0, ULONG Flags = 0) : Hash(Offset)
    {
        EXPECT_EQ(Table.CreateHash(Algorithm, &Handle, Object(), PYM_HASH_OBJECT_LENGTH, nullptr, 0, Flags),
            STATUS_SUCCESS);
    }
    // A test that destroys the object itself, or whose create or duplicate was refused, sets
    // Handle to null so that nothing is destroyed here.
    ~Hash()
    {
        if (Handle != nullptr) {
            EXPECT_EQ(Table.DestroyHash(Handle), STATUS_SUCCESS);
        }
    }
    PUCHAR Object() { return Buffer.data() + Offset; }
    // Tells an accelerator object from a software one by the magic behind the handle. It reads
    // through Handle, so the object must exist. Without this check a silent fall back to software
    // would still give the right digests and the test would pass.
    bool Ours() const { return ((PPYM_HASH_OBJECT)Handle)->Magic == PYM_HASH_OBJ_MAGIC; }

    // The table's function takes a non-const pointer, hence the cast; the result is returned for
    // the caller to judge, as some tests expect a failure.
    NTSTATUS Data(const UCHAR* Bytes, size_t Length) { return Table.HashData(Handle, (PUCHAR)Bytes, (ULONG)Length, 0); }
    // Digest must be the exact size for the algorithm: asking a SHA256 object for 20 bytes is
    // refused with STATUS_INVALID_PARAMETER.
    std::string Finish(ULONG Digest)
    {
        ::Bytes out(Digest);
        EXPECT_EQ(Table.FinishHash(Handle, out.data(), Digest, 0), STATUS_SUCCESS);
        return HylHex(out.data(), out.size());
    }
};

// Data fed in pieces of Chunk bytes (0: of random sizes up to 300).
void Feed(Hash& Object, const Bytes& Data, ULONG Chunk, std::mt19937& Random)
{
    size_t at = 0;
    // An empty message makes no HashData call at all, so the finish is then the first call the
    // object sees.
    while (at < Data.size()) {
        // The random size runs from 0 to 300, so empty pieces occur. Such a call passes a valid
        // pointer with length 0 and must succeed; it doesn't move the position, and the loop draws
        // again.
        size_t piece = Chunk != 0 ? Chunk : Random() % 301;
        // Cuts the last piece to what is left: with 5 bytes to go and a chunk of 64, the piece is
        // 5.
        piece = std::min(piece, Data.size() - at);
        // ASSERT leaves only Feed, not the test that called it, so the caller still finishes the
        // hash and reports a wrong digest too.
        ASSERT_EQ(Object.Data(Data.data() + at, piece), STATUS_SUCCESS);
        at += piece;
    }
}

TEST_F(HashProvider, KnownAnswersInEveryChunkingOnTheAccelerator)
{
    // The fixed seed makes the piece sizes the same in each run, so a failure can be repeated.
    std::mt19937 random(7);
    // Compared with the count at the end, to show that the work went to the accelerator.
    ULONG64 before = Calls(PerformEntry);
    for (const Vector& v : Vectors) {
        const Kind& kind = KindOf(v.Name);
        Algorithm algorithm(v.Name);
        Bytes message = Of(v.Message);
        // Checks the table against OpenSSL first, so a mistyped digest isn't taken for an error of
        // the provider.
        ASSERT_EQ(Evp(kind, message), v.Digest);
        // 63, 64 and 65 fall just under, on and just over a 64-byte block, so the pending part of
        // a block shifts from call to call; for the 128-byte algorithms 64 fills a block in two
        // calls. 0 asks Feed for random sizes.
        for (ULONG chunk : {1u, 63u, 64u, 65u, 0u}) {
            if (chunk == 1 && message.size() > 10000) {
                continue; // a million calls prove no more than the short messages do
            }
            SCOPED_TRACE(testing::Message() << std::string(v.Message, 0, 20) << " in pieces of " << chunk);
            Hash hash(algorithm.Handle);
            ASSERT_TRUE(hash.Ours());
            Feed(hash, message, chunk, random);
            EXPECT_EQ(hash.Finish(kind.Digest), v.Digest);
        }
    }
    EXPECT_GT(Calls(PerformEntry), before);
}

// Short and long messages of every length up to three blocks and beyond, in random pieces, as
// OpenSSL hashes them; a reusable object hashes message after message.
TEST_F(HashProvider, EveryLengthAsOpenSslHashesIt)
{
    // Fixes the piece sizes only; the message bytes come from RAND_bytes and differ from run to
    // run.
    std::mt19937 random(11);
    for (const Kind& kind : Kinds) {
        // Three characters is all that the shortest name, MD5, has.
        SCOPED_TRACE(std::string(kind.Name, kind.Name + 3));
        Algorithm algorithm(kind.Name);
        // Lives across the whole length loop, while a fresh object is made for each message beside
        // it. If only this one gives a wrong digest, something of the previous message survived
        // its finish.
        Hash reused(algorithm.Handle, 0, BCRYPT_HASH_REUSABLE_FLAG);
        // The step grows with the length: 0 to 16 are all tried, then 18, 20 and so on to 32, then
        // 35. The limit is 193 bytes for 64-byte blocks and 385 for 128-byte ones.
        for (ULONG length = 0; length <= 3 * kind.Block + 1; length += 1 + length / 16) {
            Bytes message(length);
            RAND_bytes(message.data(), (int)length);
            Hash hash(algorithm.Handle);
            Feed(hash, message, 0, random);
            EXPECT_EQ(hash.Finish(kind.Digest), Evp(kind, message)) << length;
            // Fed straight after the previous finish, with no call between to reset it.
            Feed(reused, message, 0, random);
            EXPECT_EQ(reused.Finish(kind.Digest), Evp(kind, message)) << length;
        }
        Bytes big(100000);
        RAND_bytes(big.data(), (int)big.size());
        Hash hash(algorithm.Handle);
        Feed(hash, big, 0, random);
        EXPECT_EQ(hash.Finish(kind.Digest), Evp(kind, big));
    }
}

TEST_F(HashProvider, SeveralCallsAreOneMessage)
{
    Algorithm algorithm(u"SHA256");
    Hash hash(algorithm.Handle);
    ASSERT_EQ(hash.Data((const UCHAR*)"abc", 3), STATUS_SUCCESS);
    ASSERT_EQ(hash.Data((const UCHAR*)"def", 3), STATUS_SUCCESS);
    // Kinds[0] is the SHA256 row. The two calls together give 6 bytes, far from a full block, so
    // the digest depends on the first piece being kept until the finish.
    EXPECT_EQ(hash.Finish(32), Evp(Kinds[0], Of("abcdef")));
}

// A copy made mid-message into a buffer of another alignment goes on from there, as does the
// original, each with its own rest of the message.
TEST_F(HashProvider, DuplicateContinuesAtAnyAlignment)
{
    std::mt19937 random(3);
    for (const Kind& kind : Kinds) {
        Algorithm algorithm(kind.Name);
        // The original sits at offset 0 of its buffer, so these offsets put the copy at a
        // different alignment, odd addresses included. The largest, 13, fits in the 16 spare
        // bytes.
        for (ULONG offset : {1u, 3u, 8u, 13u}) {
            SCOPED_TRACE(offset);
            // The head ends 5 bytes into a block, 133 bytes for SHA256, so the copy has to take
            // over both the hashed state and a partly filled block. The tails differ in content
            // and length, which makes the two digests differ.
            Bytes head(2 * kind.Block + 5), tail1(77), tail2(kind.Block * 3);
            RAND_bytes(head.data(), (int)head.size());
            RAND_bytes(tail1.data(), (int)tail1.size());
            RAND_bytes(tail2.data(), (int)tail2.size());
            Hash original(algorithm.Handle);
            Feed(original, head, 0, random);
            Hash copy(offset);
            ASSERT_EQ(Table.DuplicateHash(original.Handle, &copy.Handle, copy.Object(), PYM_HASH_OBJECT_LENGTH, 0),
                STATUS_SUCCESS);
            // The copy goes first and the original after it, before either is finished. State
            // shared between them would spoil at least one digest.
            Feed(copy, tail2, 0, random);
            Feed(original, tail1, 0, random);
            Bytes one = head, two = head;
            one.insert(one.end(), tail1.begin(), tail1.end());
            two.insert(two.end(), tail2.begin(), tail2.end());
            EXPECT_EQ(original.Finish(kind.Digest), Evp(kind, one));
            EXPECT_EQ(copy.Finish(kind.Digest), Evp(kind, two));
        }
    }
    // A copy destroyed before it hashed anything ends like any other.
    Algorithm algorithm(u"SHA1");
    {
        Hash original(algorithm.Handle), unused;
        ASSERT_EQ(original.Data((const UCHAR*)"abc", 3), STATUS_SUCCESS);
        ASSERT_EQ(Table.DuplicateHash(original.Handle, &unused.Handle, unused.Object(), PYM_HASH_OBJECT_LENGTH, 0),
            STATUS_SUCCESS);
        EXPECT_EQ(Table.DestroyHash(unused.Handle), STATUS_SUCCESS);
        // Already destroyed by hand, so the destructor must not do it again.
        unused.Handle = nullptr;
        // Destroying the copy must not take anything from the original, which still holds its
        // three bytes.
        EXPECT_EQ(original.Finish(20), "a9993e364706816aba3e25717850c26c9cd0d89d");
    }
    Hash original(algorithm.Handle), small;
    EXPECT_EQ(Table.DuplicateHash(original.Handle, &small.Handle, small.Object(), PYM_HASH_OBJECT_LENGTH - 1, 0),
        STATUS_BUFFER_TOO_SMALL);
    // The call was refused, so there is no object for the destructor to destroy, whatever the call
    // did to the handle.
    small.Handle = nullptr;
}

TEST_F(HashProvider, PropertiesAndRefusals)
{
    BCRYPT_ALG_HANDLE refused = nullptr;
    EXPECT_EQ(Table.OpenAlgorithmProvider(&refused, u"SHA256", BCRYPT_ALG_HANDLE_HMAC_FLAG), STATUS_NOT_SUPPORTED);
    // Names are matched with regard to case, so the lower-case form is unknown.
    EXPECT_EQ(Table.OpenAlgorithmProvider(&refused, u"sha256", 0), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Table.OpenAlgorithmProvider(&refused, u"MD4", 0), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Table.OpenAlgorithmProvider(nullptr, u"SHA1", 0), STATUS_INVALID_PARAMETER);

    // The reusable flag is given to the algorithm here, and the BCRYPT_IS_REUSABLE_HASH row reads
    // it back as 1.
    Algorithm reusable(u"SHA384", BCRYPT_HASH_REUSABLE_FLAG);
    Hash hash(reusable.Handle);
    // Value holds the raw bytes expected, numbers being little-endian: {0x28, 1, 0, 0} is 0x128,
    // or 296. The name is UTF-16 with its terminator, (6 + 1) * 2 = 14 bytes. OfHash picks the
    // hash handle instead of the algorithm's; several properties are answered for the algorithm
    // alone.
    struct Row {
        PCWSTR Property;
        bool OfHash;
        NTSTATUS Status;
        Bytes Value;
    } rows[] = {
        {BCRYPT_ALGORITHM_NAME, false, STATUS_SUCCESS, {'S', 0, 'H', 0, 'A', 0, '3', 0, '8', 0, '4', 0, 0, 0}},
        {BCRYPT_ALGORITHM_NAME, true, STATUS_SUCCESS, {'S', 0, 'H', 0, 'A', 0, '3', 0, '8', 0, '4', 0, 0, 0}},
        {BCRYPT_HASH_LENGTH, false, STATUS_SUCCESS, {48, 0, 0, 0}},
        {BCRYPT_HASH_LENGTH, true, STATUS_SUCCESS, {48, 0, 0, 0}},
        {BCRYPT_OBJECT_LENGTH, false, STATUS_SUCCESS, {0x28, 1, 0, 0}},
        {BCRYPT_OBJECT_LENGTH, true, STATUS_NOT_SUPPORTED, {}},
        {BCRYPT_HASH_BLOCK_LENGTH, false, STATUS_SUCCESS, {128, 0, 0, 0}},
        {BCRYPT_HASH_BLOCK_LENGTH, true, STATUS_NOT_SUPPORTED, {}},
        {BCRYPT_IS_REUSABLE_HASH, false, STATUS_SUCCESS, {1, 0, 0, 0}},
        {BCRYPT_IS_REUSABLE_HASH, true, STATUS_NOT_SUPPORTED, {}},
        {BCRYPT_BLOCK_LENGTH, false, STATUS_NOT_SUPPORTED, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(testing::Message() << std::string(row.Property, row.Property + 6) << " of hash " << row.OfHash);
        BCRYPT_HANDLE object = row.OfHash ? hash.Handle : reusable.Handle;
        // Larger than any value in the table, so the first query can't fail for lack of room.
        Bytes out(64, 0xEE);
        ULONG size = 0;
        ASSERT_EQ(Table.GetProperty(object, row.Property, out.data(), (ULONG)out.size(), &size, 0), row.Status);
        if (row.Status != STATUS_SUCCESS) {
            continue;
        }
        EXPECT_EQ(Bytes(out.begin(), out.begin() + size), row.Value);
        size = 0;
        // A null output with length 0 asks for the size only and succeeds; one byte too few with a
        // real buffer, just below, is an error.
        EXPECT_EQ(Table.GetProperty(object, row.Property, nullptr, 0, &size, 0), STATUS_SUCCESS);
        EXPECT_EQ(size, row.Value.size());
        EXPECT_EQ(Table.GetProperty(object, row.Property, out.data(), size - 1, &size, 0), STATUS_BUFFER_TOO_SMALL);
    }
    ULONG size = 0;
    // The result size pointer is required even when only the size is asked for.
    EXPECT_EQ(Table.GetProperty(hash.Handle, BCRYPT_HASH_LENGTH, nullptr, 0, nullptr, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Table.GetProperty(nullptr, BCRYPT_HASH_LENGTH, nullptr, 0, &size, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(Table.SetProperty(reusable.Handle, BCRYPT_HASH_LENGTH, nullptr, 0, 0), STATUS_NOT_IMPLEMENTED);

    Algorithm sha256(u"SHA256");
    Hash h(sha256.Handle);
    Bytes out(32);
    EXPECT_EQ(Table.FinishHash(h.Handle, out.data(), 20, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Table.FinishHash(h.Handle, nullptr, 32, 0), STATUS_INVALID_PARAMETER);
    // A null pointer is refused even for no data, unlike the empty pieces from Feed, which come
    // with a valid pointer.
    EXPECT_EQ(Table.HashData(h.Handle, nullptr, 0, 0), STATUS_INVALID_PARAMETER);
    Hash tiny;
    EXPECT_EQ(Table.CreateHash(sha256.Handle, &tiny.Handle, tiny.Object(), PYM_HASH_OBJECT_LENGTH - 1, nullptr, 0, 0),
        STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Table.CreateHash(sha256.Handle, &tiny.Handle, nullptr, PYM_HASH_OBJECT_LENGTH, nullptr, 0, 0),
        STATUS_INVALID_PARAMETER);
    // Both creates were refused, so the destructor has nothing to destroy.
    tiny.Handle = nullptr;
}

// An algorithm object where a hash object is expected, and a hash object given to close or to
// create, are refused and left as they were.
TEST_F(HashProvider, EachFunctionTakesItsOwnKindOfObject)
{
    Algorithm algorithm(u"SHA1");
    Hash hash(algorithm.Handle);
    // Only receives the handle of calls that must be refused, so nothing is destroyed through it.
    BCRYPT_HASH_HANDLE other = nullptr;
    Bytes room(PYM_HASH_OBJECT_LENGTH), out(20);
    PUCHAR a = (PUCHAR)algorithm.Handle;
    EXPECT_EQ(Table.HashData(a, out.data(), 20, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(Table.FinishHash(a, out.data(), 20, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(Table.DuplicateHash(a, &other, room.data(), (ULONG)room.size(), 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(Table.DestroyHash(a), STATUS_INVALID_HANDLE);
    EXPECT_EQ(Table.CloseAlgorithmProvider(hash.Handle, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(Table.CreateHash(hash.Handle, &other, room.data(), (ULONG)room.size(), nullptr, 0, 0),
        STATUS_INVALID_HANDLE);
    // Null is reported differently by the two functions: as an invalid handle here, but as an
    // invalid parameter when closing an algorithm.
    EXPECT_EQ(Table.HashData(nullptr, out.data(), 20, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(Table.CloseAlgorithmProvider(nullptr, 0), STATUS_INVALID_PARAMETER);
    // Both still work.
    ASSERT_EQ(hash.Data((const UCHAR*)"abc", 3), STATUS_SUCCESS);
    EXPECT_EQ(hash.Finish(20), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // The algorithm was offered to DestroyHash above; making another accelerator object from it
    // shows that it wasn't torn down.
    Hash again(algorithm.Handle);
    EXPECT_TRUE(again.Ours());
}

// A copy whose memory last held the session of a device that has gone hashes on, and ends, on
// the instance of its original.
TEST_F(HashProvider, CopyInTheMemoryOfAGoneDevicesSessionContinues)
{
    Algorithm algorithm(u"SHA1");
    // In an optional so that it can be destroyed in the middle of the test, at the point where its
    // memory is wanted back.
    std::optional<Hash> gone(std::in_place, algorithm.Handle);
    ASSERT_EQ(gone->Data((const UCHAR*)"abc", 3), STATUS_SUCCESS);
    // Kept as a plain address to compare later; it isn't read through.
    PVOID goneMemory = ((PPYM_HASH_OBJECT)gone->Handle)->Request->Session;
    HylAccelRemoveDevice(Device);
    // Lets the removal finish before the next device is added, and the wait after the add does the
    // same for the arrival. The new device replaces the fixture's Device.
    HylPnpWaitIdle();
    HYL_ACCEL_CONFIG config = {0, 0, 2};
    ASSERT_EQ(HylAccelAddDevice(&config, &Device), STATUS_SUCCESS);
    HylPnpWaitIdle();
    // Created while the old object still holds its session memory. Were the old one released
    // first, the original could take that memory and the copy would get another block.
    Hash original(algorithm.Handle);
    ASSERT_TRUE(original.Ours());
    ASSERT_EQ(original.Data((const UCHAR*)"abc", 3), STATUS_SUCCESS);
    gone.reset(); // its memory goes back to the lookaside list, and the copy takes it
    Hash copy;
    ASSERT_EQ(Table.DuplicateHash(original.Handle, &copy.Handle, copy.Object(), PYM_HASH_OBJECT_LENGTH, 0),
        STATUS_SUCCESS);
    // Confirms that the copy did get the old block; with any other memory the rest would pass
    // without testing the case.
    ASSERT_EQ(((PPYM_HASH_OBJECT)copy.Handle)->Request->Session, goneMemory) << "the case needs the memory again";
    ASSERT_EQ(copy.Data((const UCHAR*)"def", 3), STATUS_SUCCESS);
    EXPECT_EQ(copy.Finish(20), Evp(KindOf(u"SHA1"), Of("abcdef")));
}

// A hash object with its session's memory, where the device keeps the message's state.
Bytes StateOf(const Hash& Object)
{
    auto hash = (PPYM_HASH_OBJECT)Object.Handle;
    PUCHAR session = (PUCHAR)hash->Request->Session;
    // Takes the bytes from the handle, where the structure starts, and not from the caller's
    // buffer. The session is a separate allocation and is appended, so a change in either part
    // shows. The object must be an accelerator one.
    Bytes state((PUCHAR)hash, (PUCHAR)hash + sizeof(*hash));
    state.insert(state.end(), session, session + SymmetricSessionSize());
    return state;
}

// A message in HashData calls of these lengths (in blocks and bytes), then a finish; one
// submission of the calls fails, busy, failed or timed out, before or after the device wrote.
// The failed call leaves the object and the output as they were, so the same call again goes
// on, and the digest is OpenSSL's of the message, each byte hashed once.
TEST_F(HashProvider, AFailedCallLeavesTheObjectAsItWasAndItsRetryGivesTheDigest)
{
    // Length as whole blocks plus bytes, so one shape serves both block sizes: {2, 5} is 133 bytes
    // for SHA256 and 261 for SHA512.
    struct Piece {
        ULONG Blocks, Bytes;
    };
    struct Shape {
        const char* Name;
        std::vector<Piece> Pieces;
        // How many times the whole message, finish included, goes to the device. For {0, 7}, {3,
        // 5} with 64-byte blocks, the 7 bytes are only held; of the next 197, 57 complete the
        // pending block (one submission), 128 go as whole blocks (a second) and 12 wait for the
        // finish (a third). Each position below this number is made to fail, so a count set too
        // high leaves a run without a failure.
        ULONG Submissions;
    };
    const Shape shapes[] = {
        {"whole blocks and a tail, then the finish", {{2, 5}}, 2},
        {"the pending block and whole blocks in one call", {{0, 7}, {3, 5}}, 3},
        {"whole blocks, then the pending block alone", {{2, 3}, {1, 1}}, 3},
        {"no data", {}, 1},
    };
    // What the device answers and what the caller must see. A retry answer is passed up too, so
    // trying again is left to the caller.
    const std::pair<ACCEL_STATUS, NTSTATUS> statuses[] = {
        {ACCEL_STATUS_FAIL, STATUS_UNSUCCESSFUL}, {ACCEL_STATUS_RETRY, STATUS_RETRY},
        {ACCEL_STATUS_TIMEOUT, STATUS_IO_TIMEOUT}};
    for (const Kind& kind : Kinds) {
        Algorithm algorithm(kind.Name);
        for (const Shape& shape : shapes) {
            std::vector<Bytes> pieces;
            Bytes message;
            for (const Piece& piece : shape.Pieces) {
                pieces.emplace_back(piece.Blocks * kind.Block + piece.Bytes);
                for (UCHAR& byte : pieces.back()) {
                    // The value follows from the position in the message: 1, 8, 15 and on,
                    // repeating only after 256 bytes. Neighbouring blocks therefore differ, and
                    // one that is dropped or taken out of order changes the digest.
                    byte = (UCHAR)(message.size() * 7 + 1);
                    message.push_back(byte);
                }
            }
            for (ULONG position = 0; position < shape.Submissions; position++) {
                for (auto [accel, expected] : statuses) {
                    for (BOOLEAN writes : {FALSE, TRUE}) {
                        SCOPED_TRACE(testing::Message() << kind.Digest << "-byte digest, " << shape.Name
                                                        << ", submission " << position << " answers " << accel
                                                        << (writes ? " after it wrote" : ""));
                        Hash hash(algorithm.Handle);
                        ASSERT_TRUE(hash.Ours());
                        // One failure after position submissions have gone through. It is set once
                        // the hash exists, so the count starts with the message's own submissions.
                        HYL_ACCEL_FAULT fault = {accel, 1, position, writes};
                        ASSERT_EQ(HylAccelSetFaultPlan(Device, PerformEntry, &fault), STATUS_SUCCESS);
                        ULONG failed = 0;
                        // Each call until it succeeds, at most twice.
                        auto call = [&](auto Once) {
                            for (int attempt = 0; attempt < 2; attempt++) {
                                // Taken anew before each attempt, since calls that succeeded
                                // earlier have rightly changed the state.
                                Bytes before = StateOf(hash);
                                NTSTATUS status = Once();
                                if (status == STATUS_SUCCESS) {
                                    return;
                                }
                                failed++;
                                EXPECT_EQ(status, expected);
                                // Compared inside EXPECT_TRUE so that a mismatch prints the
                                // message and not two long byte dumps.
                                EXPECT_TRUE(StateOf(hash) == before) << "the failed call changed the object";
                            }
                            ADD_FAILURE() << "the call failed twice";
                        };
                        for (const Bytes& piece : pieces) {
                            call([&] { return hash.Data(piece.data(), piece.size()); });
                        }
                        // Filled with a pattern so that any byte written by a failed finish is
                        // seen.
                        Bytes digest(kind.Digest, 0xEE);
                        call([&] {
                            NTSTATUS status = Table.FinishHash(hash.Handle, digest.data(), kind.Digest, 0);
                            if (status != STATUS_SUCCESS) {
                                EXPECT_EQ(digest, Bytes(kind.Digest, 0xEE)) << "a failed finish wrote the output";
                            }
                            return status;
                        });
                        // Exactly one call failed: none would mean the planned submission was
                        // never reached, and the test would have shown nothing.
                        EXPECT_EQ(failed, 1u);
                        EXPECT_EQ(HylHex(digest.data(), digest.size()), Evp(kind, message));
                    }
                }
            }
        }
    }
}

// The dispatch flag, DISPATCH_LEVEL, or a session the accelerator refuses with fail-over on:
// objects of "Microsoft Primitive Provider", passed on whole; with fail-over off the refusal.
TEST_F(HashProvider, SoftwareWhenTheAcceleratorMayNotBeUsed)
{
    Bytes message = Of("message digest");
    std::string md5 = "f96b697d7cb7938d525a2f31aaf161d0";
    {
        Algorithm dispatch(u"MD5", BCRYPT_PROV_DISPATCH);
        Hash hash(dispatch.Handle);
        EXPECT_FALSE(hash.Ours());
        ASSERT_EQ(hash.Data(message.data(), message.size()), STATUS_SUCCESS);
        // The software object is duplicated through the same table and into the same size of
        // buffer, so a caller need not know which kind it holds.
        Hash copy;
        ASSERT_EQ(Table.DuplicateHash(hash.Handle, &copy.Handle, copy.Object(), PYM_HASH_OBJECT_LENGTH, 0),
            STATUS_SUCCESS);
        EXPECT_EQ(hash.Finish(16), md5);
        EXPECT_EQ(copy.Finish(16), md5);
        ULONG length = 0, size = 0;
        EXPECT_EQ(Table.GetProperty(dispatch.Handle, BCRYPT_HASH_LENGTH, (PUCHAR)&length, 4, &size, 0),
            STATUS_SUCCESS);
        EXPECT_EQ(length, 16u);
    }
    Algorithm algorithm(u"MD5");
    {
        KIRQL old;
        // Raised only around the create; the checks and the destructor run at the old level.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        Hash hash(algorithm.Handle);
        KeLowerIrql(old);
        EXPECT_FALSE(hash.Ours());
    }
    // Refuses one session only, so objects created after this one can use the accelerator again.
    ASSERT_EQ(HylAccelSetFault(Device, InitEntry, ACCEL_STATUS_FAIL, 1), STATUS_SUCCESS);
    {
        Hash hash(algorithm.Handle);
        EXPECT_FALSE(hash.Ours());
        ASSERT_EQ(hash.Data(message.data(), message.size()), STATUS_SUCCESS);
        EXPECT_EQ(hash.Finish(16), md5);
    }
    // From here on a refused session has to reach the caller as an error and not become a software
    // object.
    PymDriverConfig.SoftwareFailOver = FALSE;
    ASSERT_EQ(HylAccelSetFault(Device, InitEntry, ACCEL_STATUS_FAIL, 1), STATUS_SUCCESS);
    Hash refused;
    EXPECT_EQ(Table.CreateHash(algorithm.Handle, &refused.Handle, refused.Object(), PYM_HASH_OBJECT_LENGTH, nullptr,
                  0, 0),
        STATUS_UNSUCCESSFUL);
    EXPECT_EQ(refused.Handle, nullptr);
    // The buffer began zeroed, so a magic of 0 means the failed create left no mark by which the
    // memory could pass for a live object.
    EXPECT_EQ(((PPYM_HASH_OBJECT)refused.Object())->Magic, 0u) << "no half-made object is left";

    // A failing submission leaves the output untouched.
    Hash hash(algorithm.Handle);
    // The single planned refusal was used up by the create above, so this one gets its session
    // even with fail-over off.
    ASSERT_TRUE(hash.Ours());
    ASSERT_EQ(HylAccelSetFault(Device, PerformEntry, ACCEL_STATUS_FAIL, 1), STATUS_SUCCESS);
    Bytes out(16, 0xEE);
    // No data was given, so the finish itself makes the submission that fails.
    EXPECT_EQ(Table.FinishHash(hash.Handle, out.data(), 16, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(out, Bytes(16, 0xEE));
}

} // namespace

