// Entries 15 and 16: raw RSA against OpenSSL's own raw operations on one key, both private-key
// representations, results right-aligned in the caller's buffer, argument checks and the plan;
// entry 14: the key's numbers derived from its primes as OpenSSL derived them.
#include "accel_fixture.h"

#include <hyl/kernel.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <random>

namespace {

typedef std::vector<UCHAR> Bytes;

// Points into the vector without copying, so the vector must outlive the buffer and must not be
// resized meanwhile.
ACCEL_FLAT_BUFFER Flat(Bytes& Data)
{
    return ACCEL_FLAT_BUFFER{(ULONG)Data.size(), Data.data()};
}

// One 2048-bit OpenSSL key for the suite and its numbers at the lengths the family keeps them.
struct TestKey {
    EVP_PKEY* Pkey = nullptr;
    Bytes N, E, D, P, Q, Dp, Dq, Qinv;

    // OpenSSL allocates the number because value starts out null. It is written big-endian with
    // zeros on the left, and a Length too small for it fails the expectation. The number may be
    // private, so it is wiped when freed.
    Bytes Number(const char* Name, size_t Length) const
    {
        BIGNUM* value = nullptr;
        EXPECT_EQ(EVP_PKEY_get_bn_param(Pkey, Name, &value), 1);
        Bytes bytes(Length);
        EXPECT_GE(BN_bn2binpad(value, bytes.data(), (int)Length), 0);
        BN_clear_free(value);
        return bytes;
    }
};

// OpenSSL's raw operation of the key on a k-byte block.
Bytes OpensslRaw(EVP_PKEY* Pkey, bool Private, const Bytes& Input)
{
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_from_pkey(nullptr, Pkey, nullptr);
    // Without padding, decryption is the bare power with d and encryption the bare power with e,
    // which is what entries 16 and 15 compute. OpenSSL wants the input exactly as long as the
    // modulus in this mode.
    EXPECT_EQ(Private ? EVP_PKEY_decrypt_init(context) : EVP_PKEY_encrypt_init(context), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(context, RSA_NO_PADDING), 1);
    Bytes output(Input.size());
    size_t length = output.size();
    int done = Private ? EVP_PKEY_decrypt(context, output.data(), &length, Input.data(), Input.size())
                       : EVP_PKEY_encrypt(context, output.data(), &length, Input.data(), Input.size());
    EXPECT_EQ(done, 1);
    EVP_PKEY_CTX_free(context);
    output.resize(length);
    return output;
}

// One key serves the suite, while the device and the two key records are set up for each test. The
// records point into the shared key's vectors, so a test may alter a record but should leave the
// vectors' bytes alone.
class AccelRsa : public AccelTest {
protected:
    // The modulus length in bytes, 2048 / 8; the primes and the CRT numbers take half of it.
    static constexpr size_t K = 256;

    static void SetUpTestSuite()
    {
        Key.Pkey = EVP_RSA_gen(2048);
        ASSERT_NE(Key.Pkey, nullptr);
        Key.N = Key.Number(OSSL_PKEY_PARAM_RSA_N, K);
        // EVP_RSA_gen uses the exponent 65537, which is 01 00 01 and fills three bytes.
        Key.E = Key.Number(OSSL_PKEY_PARAM_RSA_E, 3);
        Key.D = Key.Number(OSSL_PKEY_PARAM_RSA_D, K);
        Key.P = Key.Number(OSSL_PKEY_PARAM_RSA_FACTOR1, K / 2);
        Key.Q = Key.Number(OSSL_PKEY_PARAM_RSA_FACTOR2, K / 2);
        Key.Dp = Key.Number(OSSL_PKEY_PARAM_RSA_EXPONENT1, K / 2);
        Key.Dq = Key.Number(OSSL_PKEY_PARAM_RSA_EXPONENT2, K / 2);
        Key.Qinv = Key.Number(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, K / 2);
    }

    static void TearDownTestSuite() { EVP_PKEY_free(Key.Pkey); }

    // Tests also call this halfway through to restore records they have altered. Such a call adds
    // another device and moves Table and Asymmetric to it, so handles fetched earlier belong to
    // the previous device.
    void SetUp() override
    {
        Device = Add(0, 1, 1);
        Table = Interface(Device);
        Asymmetric = Handle(Device, AccelServiceAsymmetric, 0);
        Public = {Flat(Key.N), Flat(Key.E)};
        Private = {ACCEL_RSA_KEY_VERSION_TWO_PRIME, ACCEL_RSA_REPRESENTATION_CRT, Flat(Key.N), Flat(Key.D),
            Flat(Key.P), Flat(Key.Q), Flat(Key.Dp), Flat(Key.Dq), Flat(Key.Qinv)};
    }

    ACCEL_STATUS PublicOp(Bytes Input, Bytes& Output)
    {
        // Takes the fixture's record as it stands at the time of the call, so a test alters Public
        // first and then calls. PrivateOp does the same with Private.
        ACCEL_RSA_ENCRYPT_OP data = {&Public, Flat(Input)};
        ACCEL_FLAT_BUFFER output = Flat(Output);
        return Table.RsaPublicOp(Asymmetric, nullptr, nullptr, &data, &output);
    }

    ACCEL_STATUS PrivateOp(Bytes Input, Bytes& Output)
    {
        ACCEL_RSA_DECRYPT_OP data = {&Private, Flat(Input)};
        ACCEL_FLAT_BUFFER output = Flat(Output);
        return Table.RsaPrivateOp(Asymmetric, nullptr, nullptr, &data, &output);
    }

    // A random block below the modulus.
    Bytes RandomBlock()
    {
        Bytes block(K);
        for (UCHAR& byte : block) {
            byte = (UCHAR)Random();
        }
        // The top bit of a 2048-bit modulus is set; clearing it in the block keeps the block below
        // 2^2047 and so below the modulus, without a comparison.
        block[0] &= 0x7F;
        return block;
    }

    static inline TestKey Key;
    std::mt19937 Random{20};
    ULONG Device = 0;
    ACCEL_INTERFACE Table{};
    ACCEL_SERVICE_HANDLE Asymmetric = nullptr;
    ACCEL_RSA_PUBLIC_KEY Public{};
    ACCEL_RSA_PRIVATE_KEY Private{};
};

TEST_F(AccelRsa, OperationsAgreeWithOpenssl)
{
    for (int round = 0; round < 4; round++) {
        Bytes block = RandomBlock(), encrypted(K), decrypted(K), byExponent(K);
        ASSERT_EQ(PublicOp(block, encrypted), ACCEL_STATUS_SUCCESS);
        // Comparing with OpenSSL matters as much as the round trip: two entries wrong in the same
        // way could still undo each other.
        EXPECT_EQ(encrypted, OpensslRaw(Key.Pkey, false, block));
        ASSERT_EQ(PrivateOp(encrypted, decrypted), ACCEL_STATUS_SUCCESS);
        EXPECT_EQ(decrypted, block);
        Bytes signature(K);
        ASSERT_EQ(PrivateOp(block, signature), ACCEL_STATUS_SUCCESS);
        EXPECT_EQ(signature, OpensslRaw(Key.Pkey, true, block));
        // The same private operation by d alone. Prime1 is emptied, so the entry must succeed
        // without the CRT numbers being complete.
        Private.Representation = ACCEL_RSA_REPRESENTATION_EXPONENT;
        Private.Prime1 = {};
        ASSERT_EQ(PrivateOp(encrypted, byExponent), ACCEL_STATUS_SUCCESS);
        EXPECT_EQ(byExponent, block);
        // Puts back the CRT form and the first prime for the next round.
        SetUp();
    }
}

TEST_F(AccelRsa, SmallResultsAreRightAligned)
{
    // 1 to any power is 1, so both operations have a known answer: zeros and a final 01. The 0xEE
    // filling shows whether the leading zeros are really written, and the wide buffer adds four
    // more of them.
    Bytes one(K), out(K, 0xEE), wide(K + 4, 0xEE);
    one[K - 1] = 1;
    ASSERT_EQ(PublicOp(one, out), ACCEL_STATUS_SUCCESS);
    EXPECT_EQ(out, one);
    ASSERT_EQ(PrivateOp(one, wide), ACCEL_STATUS_SUCCESS);
    Bytes expected(K + 4);
    expected.back() = 1;
    EXPECT_EQ(wide, expected);
}

TEST_F(AccelRsa, ArgumentsAreChecked)
{
    Bytes block = RandomBlock(), out(K), shortOut(K - 1);
    // The modulus itself is the smallest value that is too large. The short input is one byte
    // under the modulus length.
    Bytes huge = Key.N, shortInput(block.begin() + 1, block.end());
    Bytes longInput(K + 1);
    // The same value as block behind a leading zero, so the length is the one thing wrong with it.
    std::copy(block.begin(), block.end(), longInput.begin() + 1);
    EXPECT_EQ(PublicOp(huge, out), ACCEL_STATUS_INVALID_PARAM) << "input equal to the modulus";
    EXPECT_EQ(PrivateOp(huge, out), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(PublicOp(shortInput, out), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(PrivateOp(longInput, out), ACCEL_STATUS_INVALID_PARAM);
    ACCEL_FLAT_BUFFER small = Flat(shortOut);
    ACCEL_RSA_DECRYPT_OP privateData = {&Private, Flat(block)};
    EXPECT_EQ(Table.RsaPrivateOp(Asymmetric, nullptr, nullptr, &privateData, &small), ACCEL_STATUS_BUFFER_TOO_SMALL);
    // Also a result whose top byte is 0, which would fit one byte less.
    Bytes zeroTop = RandomBlock(), encrypted(K), signature(K);
    // Still a valid input, but it comes back as a result that would fit in 255 bytes. Refusing the
    // short buffer even so shows that the room needed follows from the modulus and not from the
    // value.
    zeroTop[0] = 0;
    ASSERT_EQ(PublicOp(zeroTop, encrypted), ACCEL_STATUS_SUCCESS);
    EXPECT_EQ(PrivateOp(encrypted, shortOut), ACCEL_STATUS_BUFFER_TOO_SMALL);
    // Applies the private operation first, so that the public one on signature gives zeroTop
    // again, which tests the same rule in the other direction.
    ASSERT_EQ(PrivateOp(zeroTop, signature), ACCEL_STATUS_SUCCESS);
    EXPECT_EQ(PublicOp(signature, shortOut), ACCEL_STATUS_BUFFER_TOO_SMALL);

    // The lambdas capture nothing and so convert to plain function pointers; each spoils one thing
    // in the record it is given.
    struct Broken {
        const char* Name;
        void (*Break)(ACCEL_RSA_PRIVATE_KEY*);
    } broken[] = {
        {"version 2", [](ACCEL_RSA_PRIVATE_KEY* Key) { Key->Version = 2; }},
        {"representation 3", [](ACCEL_RSA_PRIVATE_KEY* Key) { Key->Representation = 3; }},
        {"no prime", [](ACCEL_RSA_PRIVATE_KEY* Key) { Key->Prime2 = {}; }},
        {"no coefficient", [](ACCEL_RSA_PRIVATE_KEY* Key) { Key->Coefficient = {}; }},
        {"unreadable exponent", [](ACCEL_RSA_PRIVATE_KEY* Key) { Key->Exponent1.Buffer = nullptr; }},
        {"no modulus", [](ACCEL_RSA_PRIVATE_KEY* Key) { Key->Modulus = {}; }},
        {"no exponent by exponent",
            [](ACCEL_RSA_PRIVATE_KEY* Key) {
                Key->Representation = ACCEL_RSA_REPRESENTATION_EXPONENT;
                Key->PrivateExponent = {};
            }},
    };
    for (const Broken& b : broken) {
        SCOPED_TRACE(b.Name);
        // Undoes the previous row's damage, so that the row's own change is the sole cause of the
        // refusal.
        SetUp();
        b.Break(&Private);
        EXPECT_EQ(PrivateOp(block, out), ACCEL_STATUS_INVALID_PARAM);
    }
    SetUp();
    Bytes even = Key.N;
    // An RSA modulus is odd, so this makes N - 1. The block stays below it, which leaves evenness
    // as the reason for the refusal.
    even[K - 1] &= 0xFE;
    Public.Modulus = Flat(even);
    EXPECT_EQ(PublicOp(block, out), ACCEL_STATUS_INVALID_PARAM) << "even modulus";
    Public = {Flat(Key.N), {}};
    EXPECT_EQ(PublicOp(block, out), ACCEL_STATUS_INVALID_PARAM) << "no exponent";
    // The operation record is present but names no key, unlike the missing record tried in the
    // next test.
    ACCEL_RSA_ENCRYPT_OP noKey = {nullptr, Flat(block)};
    ACCEL_RSA_DECRYPT_OP noPrivateKey = {nullptr, Flat(block)};
    ACCEL_FLAT_BUFFER output = Flat(out);
    EXPECT_EQ(Table.RsaPublicOp(Asymmetric, nullptr, nullptr, &noKey, &output), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(Table.RsaPrivateOp(Asymmetric, nullptr, nullptr, &noPrivateKey, &output), ACCEL_STATUS_INVALID_PARAM);
}

// Both entries: the call checks of every crypto entry, then the fault plan before any work.
TEST_F(AccelRsa, EntriesCheckTheirCallAndFollowThePlan)
{
    Bytes block = RandomBlock(), out(K);
    ACCEL_RSA_ENCRYPT_OP publicData = {&Public, Flat(block)};
    ACCEL_RSA_DECRYPT_OP privateData = {&Private, Flat(block)};
    ACCEL_FLAT_BUFFER output = Flat(out);
    // Both entries write to the same output buffer, so it is not part of the row.
    struct Entry {
        ULONG Number;
        PACCEL_CRYPTO_OP Call;
        PVOID Data;
    } entries[] = {{15, Table.RsaPublicOp, &publicData}, {16, Table.RsaPrivateOp, &privateData}};
    ACCEL_SERVICE_HANDLE symmetric = Handle(Device, AccelServiceSymmetric, 0);
    int callback = 0;
    for (const Entry& e : entries) {
        SCOPED_TRACE(e.Number);
        EXPECT_EQ(e.Call(nullptr, nullptr, nullptr, e.Data, &output), ACCEL_STATUS_INVALID_PARAM);
        EXPECT_EQ(e.Call(symmetric, nullptr, nullptr, e.Data, &output), ACCEL_STATUS_INVALID_PARAM);
        EXPECT_EQ(e.Call(Asymmetric, nullptr, nullptr, nullptr, &output), ACCEL_STATUS_INVALID_PARAM);
        EXPECT_EQ(e.Call(Asymmetric, nullptr, nullptr, e.Data, nullptr), ACCEL_STATUS_INVALID_PARAM);
        EXPECT_EQ(e.Call(Asymmetric, &callback, nullptr, e.Data, &output), ACCEL_STATUS_UNSUPPORTED);

        // Read after the refused calls above, so the final count of 3 is two planned faults and
        // one real operation.
        ULONG64 before = Calls(Device, e.Number);
        ASSERT_EQ(HylAccelSetFault(Device, e.Number, ACCEL_STATUS_TIMEOUT, 2), STATUS_SUCCESS);
        // Refilled for both entries, since the first one's successful call leaves its result in
        // the buffer.
        std::fill(out.begin(), out.end(), 0xEE);
        for (int call = 0; call < 2; call++) {
            ASSERT_EQ(e.Call(Asymmetric, nullptr, nullptr, e.Data, &output), ACCEL_STATUS_TIMEOUT);
        }
        EXPECT_EQ(out, Bytes(K, 0xEE)) << "a planned fault does no work";
        EXPECT_EQ(e.Call(Asymmetric, nullptr, nullptr, e.Data, &output), ACCEL_STATUS_SUCCESS);
        EXPECT_EQ(Calls(Device, e.Number), before + 3);
    }
}

// A number of the key in a pool block of its own, as the family keeps its numbers.
struct PoolNumber {
    // Copies the value into nonpaged pool, so its memory has a lifetime the test can end by hand
    // while the rest of the key stays.
    explicit PoolNumber(const Bytes& Value) : Length((ULONG)Value.size())
    {
        Block = (PUCHAR)ExAllocatePoolWithTag(NonPagedPoolNx, Length, 'nRsT');
        std::copy(Value.begin(), Value.end(), Block);
    }
    ~PoolNumber() { Release(); }
    // May be called before the destructor does: Block becomes null after the free, so the second
    // call does nothing. The tag must be the one used in the allocation.
    void Release()
    {
        if (Block != nullptr) {
            ExFreePoolWithTag(Block, 'nRsT');
            Block = nullptr;
        }
    }
    // A view of the block without a copy; after Release its address is null while Length stays.
    ACCEL_FLAT_BUFFER Flat() const { return ACCEL_FLAT_BUFFER{Length, Block}; }
    ULONG Length;
    PUCHAR Block;
};

// A snapshot of the pool usage under the tag of the kept contexts. The test compares differences
// between snapshots, so blocks that were there before do not disturb it.
HYL_POOL_TAG_USAGE Kept()
{
    HYL_POOL_TAG_USAGE usage;
    HylPoolQueryTag(HYL_ACCEL_RSA_KEPT_TAG, &usage);
    return usage;
}

// The primes' contexts are made once per key and kept with it: a second operation makes none, a
// key set up again in the same memory gets its own, and once the key's memory is let go (a pool
// block freed, a lookaside block given back) nothing of it stays in the device.
TEST_F(AccelRsa, KeptContextsLastAsLongAsTheKeysMemory)
{
    PoolNumber p(Key.P);
    // The second prime lives in a lookaside block. Such a block can go back to its list without
    // being freed to the pool, so it is a separate way for a key's memory to be let go.
    PLOOKASIDE_LIST_EX list = new LOOKASIDE_LIST_EX;
    ASSERT_EQ(ExInitializeLookasideListEx(list, nullptr, nullptr, NonPagedPoolNx, 0, K / 2, 'lRsT', 0), STATUS_SUCCESS);
    auto* q = (PUCHAR)ExAllocateFromLookasideListEx(list);
    ASSERT_NE(q, nullptr);
    std::copy(Key.Q.begin(), Key.Q.end(), q);
    Private.Prime1 = p.Flat();
    Private.Prime2 = {(ULONG)K / 2, q};
    // Taken before the first private operation, as the base for the counts below.
    HYL_POOL_TAG_USAGE before = Kept();
    Bytes block = RandomBlock();
    // The first round makes the contexts, the second must find them. Both primes together account
    // for one block, and Allocations shows that the second round did not free it and make it anew.
    for (int round = 0; round < 2; round++) {
        Bytes signature(K);
        ASSERT_EQ(PrivateOp(block, signature), ACCEL_STATUS_SUCCESS);
        EXPECT_EQ(signature, OpensslRaw(Key.Pkey, true, block));
        EXPECT_EQ(Kept().BlocksInUse, before.BlocksInUse + 1);
        EXPECT_EQ(Kept().Allocations, before.Allocations + 1) << "made once, in round " << round;
    }

    // Another key in the same memory.
    TestKey other;
    other.Pkey = EVP_RSA_gen(2048);
    ASSERT_NE(other.Pkey, nullptr);
    Bytes otherP = other.Number(OSSL_PKEY_PARAM_RSA_FACTOR1, K / 2), otherQ = other.Number(OSSL_PKEY_PARAM_RSA_FACTOR2, K / 2);
    other.N = other.Number(OSSL_PKEY_PARAM_RSA_N, K);
    other.Dp = other.Number(OSSL_PKEY_PARAM_RSA_EXPONENT1, K / 2);
    other.Dq = other.Number(OSSL_PKEY_PARAM_RSA_EXPONENT2, K / 2);
    other.Qinv = other.Number(OSSL_PKEY_PARAM_RSA_COEFFICIENT1, K / 2);
    // The new primes overwrite the old ones at the same addresses and lengths, so an address alone
    // cannot tell the keys apart. Contexts kept from the first key would give a wrong signature
    // here.
    std::copy(otherP.begin(), otherP.end(), p.Block);
    std::copy(otherQ.begin(), otherQ.end(), q);
    // The private exponent in the record is still the first key's. The expected answer is the
    // other key's, so it has to come from the CRT numbers.
    Private.Modulus = Flat(other.N);
    Private.Exponent1 = Flat(other.Dp);
    Private.Exponent2 = Flat(other.Dq);
    Private.Coefficient = Flat(other.Qinv);
    Bytes signature(K);
    ASSERT_EQ(PrivateOp(block, signature), ACCEL_STATUS_SUCCESS);
    EXPECT_EQ(signature, OpensslRaw(other.Pkey, true, block));
    // One block in use but two allocations: the second key's contexts have taken the place of the
    // first's instead of joining them.
    EXPECT_EQ(Kept().BlocksInUse, before.BlocksInUse + 1);
    EXPECT_EQ(Kept().Allocations, before.Allocations + 2);
    // TestKey does not free its key itself; the vectors of numbers are copies and stay usable.
    EVP_PKEY_free(other.Pkey);

    // Just one of the two primes is let go while the other's pool block is still there, and that
    // is enough to drop the contexts.
    ExFreeToLookasideListEx(list, q);
    EXPECT_EQ(Kept().BlocksInUse, before.BlocksInUse) << "a prime's block given back to its list";
    ExDeleteLookasideListEx(list);
    delete list;

    // Made again for a key whose block is then freed.
    Private = {ACCEL_RSA_KEY_VERSION_TWO_PRIME, ACCEL_RSA_REPRESENTATION_CRT, Flat(Key.N), Flat(Key.D), {}, Flat(Key.Q),
        Flat(Key.Dp), Flat(Key.Dq), Flat(Key.Qinv)};
    // Puts the first key's prime back in the pool block, while the second prime now sits in the
    // suite's ordinary vector. The drop checked below therefore follows from freeing this one
    // block.
    std::copy(Key.P.begin(), Key.P.end(), p.Block);
    Private.Prime1 = p.Flat();
    ASSERT_EQ(PrivateOp(block, signature), ACCEL_STATUS_SUCCESS);
    EXPECT_EQ(signature, OpensslRaw(Key.Pkey, true, block));
    EXPECT_EQ(Kept().BlocksInUse, before.BlocksInUse + 1);
    p.Release();
    EXPECT_EQ(Kept().BlocksInUse, before.BlocksInUse) << "a prime's pool block freed";
}

// Entry 14 fills n into both records and d, dP, dQ and qInv into the private one, as OpenSSL's
// own key has them; anything it cannot derive a key from it refuses, after the plan.
TEST_F(AccelRsa, KeyDerivationFromThePrimes)
{
    // Local copies, so the entry's inputs are separate from the suite's key that the results are
    // compared with.
    Bytes p = Key.P, q = Key.Q, e = Key.E;
    // The outputs have the exact lengths of the key's numbers. The modulus has two buffers,
    // because both the public and the private record receive it.
    Bytes n(K), d(K), privateN(K), dp(K / 2), dq(K / 2), qInv(K / 2);
    ACCEL_RSA_PRIVATE_KEY derived = {ACCEL_RSA_KEY_VERSION_TWO_PRIME, ACCEL_RSA_REPRESENTATION_CRT, Flat(privateN),
        Flat(d), Flat(p), Flat(q), Flat(dp), Flat(dq), Flat(qInv)};
    ACCEL_RSA_PUBLIC_KEY derivedPublic = {Flat(n), Flat(e)};
    ACCEL_RSA_KEYGEN_OP data = {Flat(p), Flat(q), (ULONG)K, ACCEL_RSA_KEY_VERSION_TWO_PRIME,
        ACCEL_RSA_REPRESENTATION_CRT, 0, Flat(e)};
    ASSERT_EQ(Table.RsaGenerateKey(Asymmetric, nullptr, nullptr, &data, &derived, &derivedPublic), ACCEL_STATUS_SUCCESS);
    EXPECT_EQ(n, Key.N);
    EXPECT_EQ(privateN, Key.N);
    // Several exponents work for one key, as adding a multiple of lcm(p - 1, q - 1) gives another.
    // Equality therefore requires the same choice of d as OpenSSL makes, not just one that
    // decrypts.
    EXPECT_EQ(d, Key.D);
    EXPECT_EQ(dp, Key.Dp);
    EXPECT_EQ(dq, Key.Dq);
    EXPECT_EQ(qInv, Key.Qinv);

    // The short buffer is one byte under the modulus length; the even number is the first prime
    // with its lowest bit cleared, which makes p - 1.
    Bytes even = p, shortN(K - 1);
    even[K / 2 - 1] &= 0xFE;
    struct Broken {
        const char* Name;
        // The last two arguments hand over the even number and the short buffer, because lambdas
        // that become function pointers cannot capture them.
        void (*Break)(ACCEL_RSA_KEYGEN_OP*, ACCEL_RSA_PRIVATE_KEY*, Bytes*, Bytes*);
        ACCEL_STATUS Answer;
    } broken[] = {
        {"version 2", [](ACCEL_RSA_KEYGEN_OP* Op, ACCEL_RSA_PRIVATE_KEY*, Bytes*, Bytes*) { Op->Version = 2; },
            ACCEL_STATUS_INVALID_PARAM},
        {"exponent representation",
            [](ACCEL_RSA_KEYGEN_OP* Op, ACCEL_RSA_PRIVATE_KEY*, Bytes*, Bytes*) {
                Op->Representation = ACCEL_RSA_REPRESENTATION_EXPONENT;
            },
            ACCEL_STATUS_INVALID_PARAM},
        {"even prime", [](ACCEL_RSA_KEYGEN_OP* Op, ACCEL_RSA_PRIVATE_KEY*, Bytes* Even, Bytes*) { Op->Prime1 = Flat(*Even); },
            ACCEL_STATUS_INVALID_PARAM},
        {"equal primes", [](ACCEL_RSA_KEYGEN_OP* Op, ACCEL_RSA_PRIVATE_KEY*, Bytes*, Bytes*) { Op->Prime2 = Op->Prime1; },
            ACCEL_STATUS_INVALID_PARAM},
        {"no exponent", [](ACCEL_RSA_KEYGEN_OP* Op, ACCEL_RSA_PRIVATE_KEY*, Bytes*, Bytes*) { Op->PublicExponent = {}; },
            ACCEL_STATUS_INVALID_PARAM},
        {"modulus length short of n",
            [](ACCEL_RSA_KEYGEN_OP* Op, ACCEL_RSA_PRIVATE_KEY*, Bytes*, Bytes*) { Op->ModulusLength = K - 1; },
            ACCEL_STATUS_BUFFER_TOO_SMALL},
        {"modulus buffer short of n",
            [](ACCEL_RSA_KEYGEN_OP*, ACCEL_RSA_PRIVATE_KEY* Private, Bytes*, Bytes* Short) {
                Private->Modulus = Flat(*Short);
            },
            ACCEL_STATUS_BUFFER_TOO_SMALL},
    };
    for (const Broken& b : broken) {
        SCOPED_TRACE(b.Name);
        // Row by row, fresh copies of the two records are spoiled. The copies still point to the
        // same buffers, so a row replaces a pointer, length or field and leaves the originals
        // whole for the next.
        ACCEL_RSA_KEYGEN_OP op = data;
        ACCEL_RSA_PRIVATE_KEY target = derived;
        b.Break(&op, &target, &even, &shortN);
        EXPECT_EQ(Table.RsaGenerateKey(Asymmetric, nullptr, nullptr, &op, &target, &derivedPublic), b.Answer);
    }
    // Everything else in this call is as in the successful one, so the missing public record is
    // what gets refused.
    EXPECT_EQ(Table.RsaGenerateKey(Asymmetric, nullptr, nullptr, &data, &derived, nullptr), ACCEL_STATUS_INVALID_PARAM);

    ULONG64 before = Calls(Device, 14);
    ASSERT_EQ(HylAccelSetFault(Device, 14, ACCEL_STATUS_RETRY, 1), STATUS_SUCCESS);
    // The derivation above left the modulus here, so the buffer is refilled to show that the
    // faulted call writes nothing to it.
    std::fill(n.begin(), n.end(), 0xEE);
    EXPECT_EQ(Table.RsaGenerateKey(Asymmetric, nullptr, nullptr, &data, &derived, &derivedPublic), ACCEL_STATUS_RETRY);
    EXPECT_EQ(n, Bytes(K, 0xEE)) << "a planned fault does no work";
    EXPECT_EQ(Calls(Device, 14), before + 1);
}

} // namespace
