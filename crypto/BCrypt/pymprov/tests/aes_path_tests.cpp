// AES encryption and decryption on the simulated accelerator: the published vectors against
// the twin, tags, padding, routing to the twin, cached sessions and their instances, and the
// buffer lists the accelerator is given.
#include <accellib.h>

#include <hyl/accel.h>
#include <hyl/kio.h>
#include <hyl/pnp.h>

#include <sys/mman.h>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "aestest.h"
#include "parameters_key.h"
#include "symoffload.h"

namespace {

// The entry whose call count stands for sessions taken down on the device. The two session tests
// read it before and after their calls and compare the difference, so earlier traffic on the same
// device does not matter.
constexpr ULONG RemoveEntry = 12;

// Blocks of the tag allocated right now, not a running total. The structure starts zeroed, so a
// query that writes nothing reads as no blocks.
ULONG64 InUse(ULONG Tag)
{
    HYL_POOL_TAG_USAGE usage = {};
    HylPoolQueryTag(Tag, &usage);
    return usage.BlocksInUse;
}

// What entry 0 was given, as the accelerator saw it during the call.
struct SeenList {
    // A copy of the pieces, because the list itself lies in a block that ReleaseSide wipes and
    // gives back before the caller gets its answer.
    std::vector<ACCEL_FLAT_BUFFER> Entries;
    // Just the address; what it pointed at is wiped and released with its block, so it must not be
    // read after the call.
    PVOID Metadata;
};
struct SeenCall {
    SeenList Source, Destination;
    bool InPlace;
    ULONG64 ListBlocks; // "KRPT" blocks in use during the call
};
// Holds the last recorded call alone, without a lock: a test reads it right after the call it made
// and must not submit from several threads while recording.
SeenCall Seen;
// The entry that Recorder passes calls on to. Recording fills it before it installs Recorder,
// since Recorder calls through it without checking for null.
PACCEL_SYM_PERFORM_OP Forward;

SeenList Read(const ACCEL_BUFFER_LIST* List)
{
    return {std::vector<ACCEL_FLAT_BUFFER>(List->Buffers, List->Buffers + List->NumBuffers), List->PrivateMetadata};
}

ACCEL_STATUS Recorder(ACCEL_SERVICE_HANDLE Handle, PVOID Tag, PVOID Operation, PVOID Source, PVOID Destination,
    PVOID Verify)
{
    // Recorded before forwarding, while both lists still exist and their blocks still count as in
    // use. In place is judged by the list heads, not by the buffers: SymmetricOffloadPerform hands
    // over source.Head twice when the destination is the source.
    Seen = {Read((PACCEL_BUFFER_LIST)Source), Read((PACCEL_BUFFER_LIST)Destination), Source == Destination,
        InUse(PYM_SYM_LIST_TAG)};
    return Forward(Handle, Tag, Operation, Source, Destination, Verify);
}

// A block vector's algorithm in its mode and a key of its bytes; CFB, never offloaded, gets no
// key.
struct VectorKey {
    // Declared before Made because Made is constructed from Owner.Handle; members are built in
    // this order and destroyed in reverse, so the key goes before its algorithm does.
    Algorithm Owner;
    Key Made;
    bool Offloaded;

    explicit VectorKey(const BlockVector& V) : Owner(V.Algorithm), Made(Owner.Handle)
    {
        // The mode is set before the key is generated, so that the key is made from an algorithm
        // already in the vector's mode. A vector without a mode leaves the algorithm in the one it
        // opened with.
        if (V.Mode != nullptr) {
            EXPECT_EQ(SetMode(Owner.Handle, V.Mode), STATUS_SUCCESS);
        }
        // Read from the algorithm object rather than from the vector, so that it also holds for a
        // vector that names no mode. Callers must test it before using Made, which has no key
        // behind it when this is false.
        Offloaded = Owner.Object()->Mode != AccelCipherCfb;
        if (Offloaded) {
            EXPECT_EQ(Made.Generate(Owner.Handle, FromHex(V.Key)), STATUS_SUCCESS);
        }
    }
};

// Each test is also a leak check. The blocks in use under three tags, for the driver's pool, the
// long buffer lists and contiguous memory, must be the same after the test as before it, whichever
// routes and failures its calls went through.
class AesPath : public SymmetricDeviceTest {
protected:
    void SetUp() override
    {
        SymmetricDeviceTest::SetUp();
        // Counted once the base fixture is up, so what it took is part of the baseline. TearDown
        // must walk the same tags in the same order, since the two vectors are compared position
        // by position.
        for (ULONG tag : {(ULONG)PYM_POOL_TAG, (ULONG)PYM_SYM_LIST_TAG, (ULONG)HYL_CONTIGUOUS_TAG}) {
            Before.push_back(InUse(tag));
        }
    }

    void TearDown() override
    {
        // The base fixture is taken down before counting. A key or session still held by the test
        // body is gone by then too, because the body's locals are destroyed before TearDown runs.
        SymmetricDeviceTest::TearDown();
        std::vector<ULONG64> after;
        for (ULONG tag : {(ULONG)PYM_POOL_TAG, (ULONG)PYM_SYM_LIST_TAG, (ULONG)HYL_CONTIGUOUS_TAG}) {
            after.push_back(InUse(tag));
        }
        EXPECT_EQ(after, Before);
    }

    // The twin's own answer to the same call.
    static ByteVector TwinCrypt(bool Encrypt, PPYM_AES_KEY_OBJECT Key, ByteVector Input, ByteVector Iv,
        BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO* Information = nullptr, ULONG Flags = 0)
    {
        // Input and Iv are parameters by value: the CNG call advances the IV buffer as it chains,
        // and a caller that reuses its IV for the accelerator's call must find it unchanged.
        auto call = Encrypt ? BCryptEncrypt : BCryptDecrypt;
        // The twin is handed an XTS IV of exactly this length; resize fills a shorter one with
        // zeros at its end.
        if (Key->Mode == AccelCipherXts) {
            Iv.resize(PYM_XTS_IV_LENGTH);
        }
        ULONG size = 0;
        // Room for a whole pad block on top of the input: with block padding, 16 bytes become 32.
        // The output is cut to the reported size afterwards, so comparisons also cover the length.
        ByteVector output(Input.size() + 16);
        EXPECT_EQ(call(Key->TwinKey, Input.data(), (ULONG)Input.size(), Information, Iv.empty() ? nullptr : Iv.data(),
                      (ULONG)Iv.size(), output.data(), (ULONG)output.size(), &size, Flags),
            STATUS_SUCCESS);
        output.resize(size);
        return output;
    }

    // Entry 0 seen through the recorder while the scope lasts.
    struct Recording {
        // The record is kept so that the destructor restores the very table it changed, even if
        // another instance would be selected by then.
        PACCEL_DEVICE_RECORD Record;
        explicit Recording()
        {
            // An instance is picked merely to reach its device's record. The function table
            // belongs to the device, so calls on its other instances are recorded as well.
            PACCEL_INSTANCE_RECORD instance = AcceleratorSelectSymInstance();
            Record = instance->Device;
            // Saved before the table is changed. Two Recordings must not overlap on one device:
            // the second would save Recorder itself as Forward, and Recorder would then call
            // itself without end.
            Forward = Record->Interface.SymPerformOp;
            Record->Interface.SymPerformOp = Recorder;
        }
        ~Recording() { Record->Interface.SymPerformOp = Forward; }
    };

    std::vector<ULONG64> Before;
};

TEST_F(AesPath, VectorsOnTheAcceleratorAgreeWithTheTwin)
{
    for (const BlockVector& v : BlockVectors) {
        SCOPED_TRACE(v.Name);
        VectorKey vector(v);
        if (!vector.Offloaded) {
            continue;
        }
        Key& key = vector.Made;
        ByteVector iv = FromHex(v.Iv);
        // The count is what proves the route. With fail-over on, a call the accelerator failed
        // would still return the published answer, so the vectors alone could not tell who
        // computed it.
        ULONG64 performed = Calls(PerformEntry);
        EXPECT_EQ(Hex(Crypt(true, key.Handle, FromHex(v.Plain), iv)), v.Cipher);
        EXPECT_EQ(Hex(Crypt(false, key.Handle, FromHex(v.Cipher), iv)), v.Plain);
        EXPECT_EQ(Calls(PerformEntry), performed + 2);
        // Asked after the count was checked, and through the twin's key directly, so that the
        // published vector also vouches for the twin that other tests take as their reference.
        EXPECT_EQ(Hex(TwinCrypt(true, key.Fields(), FromHex(v.Plain), iv)), v.Cipher);
    }
    for (const AeadVector& v : AeadVectors) {
        SCOPED_TRACE(v.Name);
        Algorithm aes(u"AES");
        ASSERT_EQ(SetMode(aes.Handle, v.Mode), STATUS_SUCCESS);
        Key key(aes.Handle);
        ASSERT_EQ(key.Generate(aes.Handle, FromHex(v.Key)), STATUS_SUCCESS);
        AeadCall call(v);
        ULONG64 performed = Calls(PerformEntry);
        EXPECT_EQ(Hex(Crypt(true, key.Handle, FromHex(v.Plain), {}, &call.Info)), v.Cipher);
        EXPECT_EQ(Hex(call.Tag), v.Tag);
        // Uses the same information as the encryption, so the tag checked here is the one the
        // accelerator has just written into call.Tag.
        EXPECT_EQ(Hex(Crypt(false, key.Handle, FromHex(v.Cipher), {}, &call.Info)), v.Plain);
        EXPECT_EQ(Calls(PerformEntry), performed + 2);
        // A second call structure with a tag buffer of its own. Sharing the first would let the
        // accelerator's tag pass for the twin's.
        AeadCall twin(v);
        EXPECT_EQ(Hex(TwinCrypt(true, key.Fields(), FromHex(v.Plain), {}, &twin.Info)), v.Cipher);
        EXPECT_EQ(Hex(twin.Tag), v.Tag);

        // An altered tag, and a tag the accelerator left unwritten, fail with nothing written.
        ByteVector cipher = FromHex(v.Cipher), output(cipher.size(), 0xEE);
        ULONG size = 0;
        for (bool unwritten : {false, true}) {
            SCOPED_TRACE(unwritten ? "unwritten" : "altered");
            ByteVector tag = FromHex(v.Tag);
            // The right tag is put back on each pass, because the altered pass leaves its first
            // byte wrong. In the unwritten pass the caller's tag is therefore correct, and the
            // mismatch can come from nothing but the device's missing tag.
            std::copy(tag.begin(), tag.end(), call.Tag.begin()); // the call's info points into it
            if (unwritten) {
                ASSERT_EQ(HylAccelLeaveTagsUnwritten(Device, 1), STATUS_SUCCESS);
            } else {
                // One flipped bit is enough: a comparison that skipped the first byte would accept
                // it.
                call.Tag[0] ^= 1;
            }
            EXPECT_EQ(Table.Decrypt(key.Handle, cipher.data(), (ULONG)cipher.size(), &call.Info, nullptr, 0,
                          output.data(), (ULONG)output.size(), &size, 0),
                STATUS_AUTH_TAG_MISMATCH);
            EXPECT_EQ(output, ByteVector(cipher.size(), 0xEE)) << "the output is left as it was, as in the twin";
        }
    }
}

TEST_F(AesPath, GcmCallsOnOneKeyWithDifferentAssociatedData)
{
    Algorithm aes(u"AES");
    ASSERT_EQ(SetMode(aes.Handle, BCRYPT_CHAIN_MODE_GCM), STATUS_SUCCESS);
    Key key(aes.Handle);
    ASSERT_EQ(key.Generate(aes.Handle, ByteVector(32, 7)), STATUS_SUCCESS);
    ByteVector plain(100, 0x42), nonce(12, 9);
    // The lengths grow, shrink and grow again on one key. PrepareNonce rounds associated data up
    // to whole cipher blocks, so 13 bytes are sent as 16 and 20 as 32. Bytes left from the longer
    // call before, or a length remembered in the cached session, would change the tag.
    for (size_t aadLength : {0, 20, 13, 20}) {
        SCOPED_TRACE(aadLength);
        ByteVector aad(aadLength, 0x33), tag(16), twinTag(16);
        BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info, twin;
        BCRYPT_INIT_AUTH_MODE_INFO(info);
        info.pbNonce = nonce.data();
        info.cbNonce = 12;
        // No associated data is given as a null pointer with length 0, the case in which
        // PrepareNonce skips its copy.
        info.pbAuthData = aad.empty() ? nullptr : aad.data();
        info.cbAuthData = (ULONG)aad.size();
        info.pbTag = tag.data();
        info.cbTag = 16;
        // Copied once the other fields are filled, so that both calls differ in nothing but the
        // tag buffer.
        twin = info;
        twin.pbTag = twinTag.data();
        ByteVector cipher = Crypt(true, key.Handle, plain, {}, &info);
        EXPECT_EQ(cipher, TwinCrypt(true, key.Fields(), plain, {}, &twin));
        EXPECT_EQ(tag, twinTag);
        // Decrypts with the accelerator's own tag still in place, so this checks the verification
        // as well as the plaintext.
        EXPECT_EQ(Crypt(false, key.Handle, cipher, {}, &info), plain);
    }
    // A key now in another mode does not use the GCM session it cached.
    ASSERT_EQ(SetMode(key.Handle, BCRYPT_CHAIN_MODE_ECB), STATUS_SUCCESS);
    // If the cached GCM session were used here, the answer would not be the plain ECB block the
    // twin gives for the same key.
    EXPECT_EQ(Crypt(true, key.Handle, ByteVector(16, 1), {}), TwinCrypt(true, key.Fields(), ByteVector(16, 1), {}));
}

// A device that writes its output and then fails (or times out) in place has already turned
// the input over: the call fails over from a copy taken before, and ECB, CBC, XTS and GCM give
// the published answers both ways.
TEST_F(AesPath, InPlaceCallsFailOverFromTheInputAsItWas)
{
    auto inPlace = [&](bool Encrypt, BCRYPT_KEY_HANDLE Key, const char* From, const char* Iv, void* Information) {
        // One buffer is both input and output. An empty IV string becomes a null pointer below,
        // which is how ECB and the authenticated calls pass no IV.
        ByteVector data = FromHex(From), iv = FromHex(Iv);
        ULONG size = 0;
        EXPECT_EQ((Encrypt ? Table.Encrypt : Table.Decrypt)(Key, data.data(), (ULONG)data.size(), Information,
                      iv.empty() ? nullptr : iv.data(), (ULONG)iv.size(), data.data(), (ULONG)data.size(), &size, 0),
            STATUS_SUCCESS);
        EXPECT_EQ(size, data.size());
        return Hex(data);
    };
    for (ACCEL_STATUS failure : {ACCEL_STATUS_FAIL, ACCEL_STATUS_TIMEOUT}) {
        SCOPED_TRACE(failure);
        HYL_ACCEL_FAULT written = {failure, 1, 0, TRUE};
        for (const BlockVector& v : BlockVectors) {
            SCOPED_TRACE(v.Name);
            VectorKey vector(v);
            if (!vector.Offloaded) {
                continue;
            }
            for (bool encrypt : {true, false}) {
                // Armed again before each call, since the loop expects each one to fail. The
                // answer must still be the published one: if the twin were given the buffer as the
                // device left it, an encryption would encrypt ciphertext a second time.
                ASSERT_EQ(HylAccelSetFaultPlan(Device, PerformEntry, &written), STATUS_SUCCESS);
                ULONG64 performed = Calls(PerformEntry);
                EXPECT_EQ(inPlace(encrypt, vector.Made.Handle, encrypt ? v.Plain : v.Cipher, v.Iv, nullptr),
                    encrypt ? v.Cipher : v.Plain);
                // Exactly one submission: the call did reach the device, and the failed operation
                // was not tried there again.
                EXPECT_EQ(Calls(PerformEntry), performed + 1);
            }
        }
        const AeadVector& v = AeadVectors[0];
        // The test relies on the first vector being GCM; this stops it if the table is reordered.
        ASSERT_EQ(std::u16string(v.Mode), std::u16string(BCRYPT_CHAIN_MODE_GCM));
        Algorithm aes(u"AES");
        ASSERT_EQ(SetMode(aes.Handle, v.Mode), STATUS_SUCCESS);
        Key key(aes.Handle);
        ASSERT_EQ(key.Generate(aes.Handle, FromHex(v.Key)), STATUS_SUCCESS);
        AeadCall call(v);
        ASSERT_EQ(HylAccelSetFaultPlan(Device, PerformEntry, &written), STATUS_SUCCESS);
        EXPECT_EQ(inPlace(true, key.Handle, v.Plain, "", &call.Info), v.Cipher);
        EXPECT_EQ(Hex(call.Tag), v.Tag);
        ASSERT_EQ(HylAccelSetFaultPlan(Device, PerformEntry, &written), STATUS_SUCCESS);
        // The tag in call.Info is the one the failed-over encryption produced, so the decryption
        // also shows that tag to be valid.
        EXPECT_EQ(inPlace(false, key.Handle, v.Cipher, "", &call.Info), v.Plain);
    }
}

// GCM takes the twin's lengths whichever way a call goes: a nonce of 12 bytes and a tag of 12 to
// 16, on the accelerator and in the twin (below the hardware minimum) alike, both directions.
TEST_F(AesPath, GcmNonceAndTagLengthsAreTheTwinsOnBothPaths)
{
    Algorithm aes(u"AES");
    ASSERT_EQ(SetMode(aes.Handle, BCRYPT_CHAIN_MODE_GCM), STATUS_SUCCESS);
    Key key(aes.Handle);
    ASSERT_EQ(key.Generate(aes.Handle, ByteVector(16, 7)), STATUS_SUCCESS);
    const struct {
        ULONG Nonce, Tag;
        NTSTATUS Expected;
    } cases[] = {
        {12, 16, STATUS_SUCCESS},
        {12, 12, STATUS_SUCCESS},
        {12, 8, STATUS_INVALID_PARAMETER},
        {12, 4, STATUS_INVALID_PARAMETER},
        {13, 16, STATUS_INVALID_PARAMETER},
        {16, 16, STATUS_INVALID_PARAMETER},
        {60, 16, STATUS_INVALID_PARAMETER},
    };
    ByteVector plain(64, 0x42), cipher(64), out(64);
    for (const auto& c : cases) {
        // The same 64-byte calls on both routes: with a minimum of 0 they go to the accelerator,
        // with 4096 they are too short and go to the twin. The expected status does not depend on
        // which.
        for (ULONG minimum : {0u, 4096u}) {
            SCOPED_TRACE(testing::Message() << c.Nonce << " " << c.Tag << " " << minimum);
            PymHardwareMinSize = minimum;
            ByteVector nonce(c.Nonce, 9), tag(c.Tag);
            BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
            BCRYPT_INIT_AUTH_MODE_INFO(info);
            info.pbNonce = nonce.data();
            info.cbNonce = c.Nonce;
            info.pbTag = tag.data();
            info.cbTag = c.Tag;
            ULONG64 performed = Calls(PerformEntry);
            ULONG size = 0;
            EXPECT_EQ(Table.Encrypt(key.Handle, plain.data(), 64, &info, nullptr, 0, cipher.data(), 64, &size, 0),
                c.Expected);
            // In the accepted cases this opens the ciphertext and tag just made. In the refused
            // ones the buffers hold nothing meaningful, and what counts is that the lengths are
            // turned down before that matters.
            EXPECT_EQ(Table.Decrypt(key.Handle, cipher.data(), 64, &info, nullptr, 0, out.data(), 64, &size, 0),
                c.Expected);
            if (c.Expected == STATUS_SUCCESS) {
                EXPECT_EQ(out, plain);
            }
            // One encryption and one decryption make two submissions. A refused length must make
            // none, even where the size alone would have sent it to the accelerator.
            EXPECT_EQ(Calls(PerformEntry) - performed, minimum == 0 && c.Expected == STATUS_SUCCESS ? 2u : 0u);
        }
    }
    // A global of the driver, so it is put back for whatever runs after this test.
    PymHardwareMinSize = 0;
}

// What the path wrote into its scratch blocks (lists, metadata, nonce, associated data, the
// cached sessions) is wiped before the blocks go back to the lookaside list.
TEST_F(AesPath, ScratchBlocksAreWipedOfWhatTheCallsWrote)
{
    Algorithm aes(u"AES");
    ULONG64 calls = Calls(PerformEntry);
    for (PCWSTR mode : {BCRYPT_CHAIN_MODE_GCM, BCRYPT_CHAIN_MODE_CCM}) {
        ASSERT_EQ(SetMode(aes.Handle, mode), STATUS_SUCCESS);
        Key key(aes.Handle);
        ASSERT_EQ(key.Generate(aes.Handle, ByteVector(32, 7)), STATUS_SUCCESS);
        // Key, nonce and associated data each repeat one byte of their own (7, 9 and 0x33), which
        // lets the search below name what was left behind. The payload byte 0x42 is not searched
        // for, as payload is described by address and not copied into these blocks.
        ByteVector plain(5000, 0x42), nonce(12, 9), aad(300, 0x33), tag(16);
        BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
        BCRYPT_INIT_AUTH_MODE_INFO(info);
        info.pbNonce = nonce.data();
        info.cbNonce = 12;
        info.pbAuthData = aad.data();
        info.cbAuthData = (ULONG)aad.size();
        info.pbTag = tag.data();
        info.cbTag = 16;
        // The inner encryption runs first and writes the tag that the outer decryption then
        // checks.
        EXPECT_EQ(Crypt(false, key.Handle, Crypt(true, key.Handle, plain, {}, &info), {}, &info), plain);
    }
    // Two modes with two calls each. Without four submissions the twin would have done the work,
    // and the scratch blocks would prove nothing.
    EXPECT_EQ(Calls(PerformEntry), calls + 4);
    // Static because the observer below is a lambda without captures, and so can reach no local
    // variable of the test. Cleared in case the test is repeated in one process.
    static std::vector<ByteVector> freed;
    freed.clear();
    HylPoolObserveFrees(
        PYM_SCRATCH_TAG,
        [](const void* Block, SIZE_T Size, void*) { freed.emplace_back((const UCHAR*)Block, (const UCHAR*)Block + Size); },
        nullptr);
    // Deleting the list is what hands its cached blocks back to the pool, where the observer can
    // see their contents. The keys, and with them their sessions, were destroyed at the end of
    // each loop pass, so their blocks are on the list by now.
    ExDeleteLookasideListEx(&Extension.ScratchList);
    HylPoolObserveFrees(PYM_SCRATCH_TAG, nullptr, nullptr);
    // The list is set up again at once with the same block size and tag, since the extension's
    // scratch list must be usable for what follows this test.
    ASSERT_EQ(ExInitializeLookasideListEx(&Extension.ScratchList, nullptr, nullptr, NonPagedPoolNx, 0,
                  PYM_SCRATCH_BLOCK_SIZE, PYM_SCRATCH_TAG, 0),
        STATUS_SUCCESS);
    // With no block seen, the loop below would pass without checking anything.
    ASSERT_FALSE(freed.empty());
    // What a block held before the calls took it is not theirs to wipe (fresh pool is not zeroed).
    for (const ByteVector& block : freed) {
        for (UCHAR secret : {0x09, 0x33, 0x07}) {
            // Twelve bytes is the length of the nonce, the shortest of the three, so a run this
            // long is found if any of them survived whole, while a few equal bytes in a row do not
            // raise a false alarm.
            ByteVector run(12, secret);
            EXPECT_EQ(std::search(block.begin(), block.end(), run.begin(), run.end()), block.end()) << (int)secret;
        }
    }
}

TEST_F(AesPath, PaddingOnTheAccelerator)
{
    Algorithm aes(u"AES");
    ASSERT_EQ(SetMode(aes.Handle, BCRYPT_CHAIN_MODE_ECB), STATUS_SUCCESS);
    Key key(aes.Handle);
    ASSERT_EQ(key.Generate(aes.Handle, ByteVector(16, 3)), STATUS_SUCCESS);
    // An input that already ends on a block boundary gets a whole block of padding, hence 32 bytes
    // for 16.
    ByteVector padded = Crypt(true, key.Handle, ByteVector(16, 0x61), {}, nullptr, BCRYPT_BLOCK_PADDING);
    ASSERT_EQ(padded.size(), 32u);
    // Decrypted without the padding flag, so the pad stays in the output and can be looked at:
    // sixteen bytes of value 16.
    ByteVector plain = Crypt(false, key.Handle, padded, {});
    EXPECT_EQ(ByteVector(plain.begin() + 16, plain.end()), ByteVector(16, 16));
    UCHAR small[16];
    ULONG size = 0;
    ByteVector input(16, 0x61);
    // Too small by the pad block. The call fails but still reports the 32 bytes it needs, so that
    // a caller can retry.
    EXPECT_EQ(Table.Encrypt(key.Handle, input.data(), 16, nullptr, nullptr, 0, small, 16, &size, BCRYPT_BLOCK_PADDING),
        STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 32u);

    // The last block of the plaintext, and what removing its pad gives.
    struct Case {
        // Written over the end of a 32-byte plaintext, whose final byte is the pad length. 0x00
        // and 0x11 lie outside 1 to 16 and give a data error. A final 4 with a 3 among the last
        // four bytes is a length in range with a wrong pad, and gives an invalid parameter. Four
        // 4s leave 32 - 4 = 28 bytes, and sixteen 0x10 leave 16.
        ByteVector Tail;
        NTSTATUS Status;
        ULONG Length;
    } cases[] = {
        {{0x00}, STATUS_DATA_ERROR, 0},
        {{0x11}, STATUS_DATA_ERROR, 0},
        {{0x03, 0x04, 0x04, 0x04}, STATUS_INVALID_PARAMETER, 0},
        {{0x04, 0x04, 0x04, 0x04}, STATUS_SUCCESS, 28},
        {ByteVector(16, 0x10), STATUS_SUCCESS, 16},
    };
    // On the accelerator and in the twin alike, the output gets the unpadded plaintext, and
    // nothing of a refused one: it stays as it was.
    for (bool cbc : {false, true}) {
        ASSERT_EQ(SetMode(key.Handle, cbc ? BCRYPT_CHAIN_MODE_CBC : BCRYPT_CHAIN_MODE_ECB), STATUS_SUCCESS);
        ByteVector iv = cbc ? ByteVector(16, 9) : ByteVector();
        for (const Case& c : cases) {
            // The filler 0x20 is 32, not a valid pad length, so it cannot extend or complete a pad
            // by accident.
            ByteVector block(32, 0x20);
            std::copy(c.Tail.begin(), c.Tail.end(), block.end() - c.Tail.size());
            // Encrypted without the padding flag, which puts the chosen tail into the ciphertext
            // as it is, broken pads included.
            ByteVector cipher = Crypt(true, key.Handle, block, iv);
            for (bool accelerator : {true, false}) {
                SCOPED_TRACE(testing::Message() << (cbc ? "CBC, " : "ECB, ") << Hex(c.Tail)
                                                << (accelerator ? " on the accelerator" : " in the twin"));
                PymHardwareMinSize = accelerator ? 0 : 4096;
                // The IV is copied for each call, because a CBC decryption changes the buffer it
                // is given and the other route needs the original one.
                ByteVector output(32, 0xEE), chain = iv;
                ULONG64 performed = Calls(PerformEntry);
                EXPECT_EQ(Table.Decrypt(key.Handle, cipher.data(), 32, nullptr, chain.empty() ? nullptr : chain.data(),
                              (ULONG)chain.size(), output.data(), 32, &size, BCRYPT_BLOCK_PADDING),
                    c.Status);
                EXPECT_EQ(Calls(PerformEntry), performed + (accelerator ? 1 : 0));
                // Starts as the untouched pattern and takes in just the unpadded bytes. With the
                // tail of four 4s, bytes 0 to 27 are plaintext and 28 to 31 must still be 0xEE:
                // the pad itself may not reach the caller's buffer.
                ByteVector expected(32, 0xEE);
                if (c.Status == STATUS_SUCCESS) {
                    EXPECT_EQ(size, c.Length);
                    std::copy(block.begin(), block.begin() + c.Length, expected.begin());
                }
                EXPECT_EQ(Hex(output), Hex(expected));
            }
        }
    }
    PymHardwareMinSize = 0;
    // An empty input has no pad to read.
    UCHAR none[1] = {}, out[16];
    // With no input there is no last byte to take a pad length from, so a length of 0 must be
    // caught before the last block is looked up.
    EXPECT_EQ(Table.Decrypt(key.Handle, none, 0, nullptr, nullptr, 0, out, 16, &size, BCRYPT_BLOCK_PADDING),
        STATUS_DATA_ERROR);
}

// What one call left behind: its status, result length, output and IV.
struct CallAnswer {
    NTSTATUS Status;
    ULONG Result;
    ByteVector Output, Iv;
    // Compares the four fields together, so one EXPECT_EQ against the twin's answer covers the
    // side effects of a refusal as well as its status.
    bool operator==(const CallAnswer&) const = default;
};

// Lets the test framework print both answers in full when they differ.
std::ostream& operator<<(std::ostream& Stream, const CallAnswer& Answer)
{
    return Stream << std::hex << Answer.Status << std::dec << ", result " << Answer.Result << ", output "
                  << Hex(Answer.Output) << ", IV " << Hex(Answer.Iv);
}

CallAnswer Answer(BCryptEncryptFn Call, BCRYPT_KEY_HANDLE Key, ByteVector Input, ByteVector Iv, bool IvBuffer,
    ULONG IvLength, ULONG OutputLength, ULONG Flags)
{
    // Start values that an untouched field keeps: a result of 0xFFFFFFFF and an output of 0xEE.
    // The output buffer is 64 bytes whatever OutputLength the call is told, so a write past the
    // stated length shows as a difference instead of damaging memory.
    CallAnswer answer = {STATUS_SUCCESS, 0xFFFFFFFF, ByteVector(64, 0xEE), Iv};
    // Pointer and length of the IV are passed independently, since an IV buffer with length 0 is
    // one of the cases. One function type serves encryption and decryption.
    answer.Status = Call(Key, Input.data(), (ULONG)Input.size(), nullptr, IvBuffer ? answer.Iv.data() : nullptr,
        IvLength, answer.Output.data(), OutputLength, &answer.Result, Flags);
    return answer;
}

// Calls the accelerator path refuses, or sizes, itself answer as the twin does, with fail-over on
// and off: ECB's IV buffer and misaligned inputs give the input's length as the result, and a
// padded decryption into a short output is sized by all but its last block, then by its plaintext,
// the output and the IV left as they were.
TEST_F(AesPath, RefusalsAndShortOutputsAnswerAsTheTwin)
{
    Algorithm aes(u"AES");
    Key ecb(aes.Handle), cbc(aes.Handle);
    // The key for CBC is made while the algorithm is still in its opening mode, the other after
    // the switch to ECB; line by line the order matters, and the CBC key's own mode is then set
    // explicitly.
    ASSERT_EQ(cbc.Generate(aes.Handle, ByteVector(16, 5)), STATUS_SUCCESS);
    ASSERT_EQ(SetMode(aes.Handle, BCRYPT_CHAIN_MODE_ECB), STATUS_SUCCESS);
    ASSERT_EQ(ecb.Generate(aes.Handle, ByteVector(16, 5)), STATUS_SUCCESS);
    ASSERT_EQ(SetMode(cbc.Handle, BCRYPT_CHAIN_MODE_CBC), STATUS_SUCCESS);
    const struct {
        const char* Name;
        Key* Subject;
        bool Encrypt;
        ULONG PlainLength; // a decryption's input is the twin's encryption of this many bytes
        // False passes a null IV pointer; true passes the 16-byte buffer whatever IvLength says.
        bool IvBuffer;
        ULONG IvLength;
        ULONG OutputLength;
        ULONG Flags;
    } cases[] = {
        {"ECB encryption with an IV", &ecb, true, 16, true, 16, 16, 0},
        {"ECB decryption with an IV buffer of no length", &ecb, false, 16, true, 0, 16, 0},
        {"ECB decryption of 17 bytes", &ecb, false, 17, false, 0, 32, 0},
        {"CBC decryption of 17 bytes", &cbc, false, 17, true, 16, 32, 0},
        {"padded 32 bytes into 15", &cbc, false, 17, true, 16, 15, BCRYPT_BLOCK_PADDING},
        {"padded 32 bytes into 16", &cbc, false, 17, true, 16, 16, BCRYPT_BLOCK_PADDING},
        {"padded 32 bytes into 17", &cbc, false, 17, true, 16, 17, BCRYPT_BLOCK_PADDING},
        {"padded 48 bytes into 31", &cbc, false, 33, true, 16, 31, BCRYPT_BLOCK_PADDING},
        {"ECB padded 32 bytes into 16", &ecb, false, 17, false, 0, 16, BCRYPT_BLOCK_PADDING},
        {"unpadded 32 bytes into 31", &cbc, false, 32, true, 16, 31, 0},
    };
    for (const auto& c : cases) {
        ByteVector iv(16, 7), plain(c.PlainLength);
        for (ULONG i = 0; i < c.PlainLength; i++) {
            plain[i] = (UCHAR)(i * 3 + 1);
        }
        ByteVector input = plain;
        bool aligned = c.PlainLength % 16 == 0;
        // Decryption input is made by the twin where it can be: 17 padded bytes give 32 and 33
        // give 48. An unpadded 17-byte plaintext cannot be encrypted, so those two cases feed the
        // 17 raw bytes in, and the misaligned length is what is under test.
        if (!c.Encrypt && (aligned || c.Flags != 0)) {
            ByteVector chain = c.Subject == &cbc ? iv : ByteVector();
            input = TwinCrypt(true, c.Subject->Fields(), plain, chain, nullptr, c.Flags);
        }
        auto twin = c.Encrypt ? BCryptEncrypt : BCryptDecrypt;
        auto call = c.Encrypt ? Table.Encrypt : Table.Decrypt;
        // The reference is taken once, from the twin's key directly, because the fail-over setting
        // does not reach it.
        CallAnswer expected = Answer(twin, c.Subject->Fields()->TwinKey, input, iv, c.IvBuffer, c.IvLength,
            c.OutputLength, c.Flags);
        // With fail-over off, the status a caller sees must be right without a second attempt by
        // the twin to correct it.
        for (BOOLEAN failOver : {TRUE, FALSE}) {
            SCOPED_TRACE(testing::Message() << c.Name << (failOver ? "" : ", fail-over off"));
            PymDriverConfig.SoftwareFailOver = failOver;
            EXPECT_EQ(Answer(call, c.Subject->Handle, input, iv, c.IvBuffer, c.IvLength, c.OutputLength, c.Flags),
                expected);
        }
        PymDriverConfig.SoftwareFailOver = TRUE;
    }
}

// An empty CCM or GCM message given as no input and no output is encrypted on the accelerator,
// not sized: the tag is the twin's, and a decryption checks it, also with fail-over off.
TEST_F(AesPath, AnEmptyAuthenticatedMessageWithoutBuffersIsTagged)
{
    ByteVector nonce(12, 0x3A), authData(20, 0x5B);
    for (PCWSTR mode : {BCRYPT_CHAIN_MODE_GCM, BCRYPT_CHAIN_MODE_CCM}) {
        Algorithm aes(u"AES");
        ASSERT_EQ(SetMode(aes.Handle, mode), STATUS_SUCCESS);
        Key key(aes.Handle);
        ASSERT_EQ(key.Generate(aes.Handle, ByteVector(16, 9)), STATUS_SUCCESS);
        // The structure points into the vector passed in, so each call names its own tag and that
        // vector must outlive the structure.
        auto information = [&](ByteVector* Tag) {
            BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
            BCRYPT_INIT_AUTH_MODE_INFO(info);
            info.pbNonce = nonce.data();
            info.cbNonce = (ULONG)nonce.size();
            info.pbAuthData = authData.data();
            info.cbAuthData = (ULONG)authData.size();
            info.pbTag = Tag->data();
            info.cbTag = (ULONG)Tag->size();
            return info;
        };
        ByteVector expected(16, 0xEE);
        BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO twinInfo = information(&expected);
        // A value no correct answer gives, so that a size of 0 afterwards must have been written
        // by the call.
        ULONG size = 99;
        ASSERT_EQ(BCryptEncrypt(key.Fields()->TwinKey, nullptr, 0, &twinInfo, nullptr, 0, nullptr, 0, &size, 0),
            STATUS_SUCCESS);
        for (BOOLEAN failOver : {TRUE, FALSE}) {
            // The first 15 characters of the mode name, the whole of "ChainingModeGCM", narrowed
            // for the trace.
            SCOPED_TRACE(testing::Message() << std::string(mode, mode + 15) << (failOver ? "" : ", fail-over off"));
            PymDriverConfig.SoftwareFailOver = failOver;
            ByteVector tag(16, 0xEE);
            BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info = information(&tag);
            ULONG64 performed = Calls(PerformEntry);
            size = 99;
            EXPECT_EQ(Table.Encrypt(key.Handle, nullptr, 0, &info, nullptr, 0, nullptr, 0, &size, 0), STATUS_SUCCESS);
            EXPECT_EQ(size, 0u);
            EXPECT_EQ(Hex(tag), Hex(expected));
            // A null output usually asks for the size. The submission shows that the call was
            // carried out, which matters because an unwritten tag would otherwise go out with a
            // success status.
            EXPECT_EQ(Calls(PerformEntry), performed + 1);
            size = 99;
            EXPECT_EQ(Table.Decrypt(key.Handle, nullptr, 0, &info, nullptr, 0, nullptr, 0, &size, 0), STATUS_SUCCESS);
            EXPECT_EQ(size, 0u);
            // Shows that the success just above came from a real check: the same call with one bit
            // of the tag changed is refused.
            tag[0] ^= 1;
            EXPECT_EQ(Table.Decrypt(key.Handle, nullptr, 0, &info, nullptr, 0, nullptr, 0, &size, 0),
                STATUS_AUTH_TAG_MISMATCH);
        }
        PymDriverConfig.SoftwareFailOver = TRUE;
    }
}

// A padded length beyond 32 bits is the twin's to refuse: neither the size query nor the call
// answers for a wrapped length. Nothing reads the input of a refused call, so the mapping is
// only reserved.
TEST_F(AesPath, PaddedLengthsBeyondThirtyTwoBitsAreRefused)
{
    Algorithm aes(u"AES");
    Key key(aes.Handle);
    ASSERT_EQ(key.Generate(aes.Handle, ByteVector(16, 5)), STATUS_SUCCESS);
    // 4 GiB, enough to lie behind any 32-bit length the calls below name.
    const size_t reserved = 0x100000000ull;
    void* input = mmap(nullptr, reserved, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(input, MAP_FAILED);
    ByteVector iv(16, 1), out(4096);
    ULONG size = 0;
    // The largest length whose padded size still fits: 0xFFFFFFEF takes one pad byte and becomes
    // 0xFFFFFFF0. The null output makes this a size query.
    EXPECT_EQ(Table.Encrypt(key.Handle, (PUCHAR)input, 0xFFFFFFEF, nullptr, iv.data(), 16, nullptr, 0, &size,
                  BCRYPT_BLOCK_PADDING),
        STATUS_SUCCESS);
    EXPECT_EQ(size, 0xFFFFFFF0u);
    // Each of these pads up to exactly 2^32, which is 0 in 32 bits: 0xFFFFFFF0 takes 16 bytes,
    // 0xFFFFFFF7 takes 9 and 0xFFFFFFFF takes 1. A wrapped size of 0 would make any output buffer
    // look large enough.
    for (ULONG length : {0xFFFFFFF0u, 0xFFFFFFF7u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(length);
        for (PUCHAR output : {(PUCHAR)nullptr, out.data()}) {
            EXPECT_EQ(Table.Encrypt(key.Handle, (PUCHAR)input, length, nullptr, iv.data(), 16, output,
                          (ULONG)out.size(), &size, BCRYPT_BLOCK_PADDING),
                STATUS_INVALID_PARAMETER);
        }
    }
    munmap(input, reserved);
}

TEST_F(AesPath, CbcCallsChainedOverOneIvBufferAgreeWithOneCall)
{
    Algorithm aes(u"AES");
    ASSERT_EQ(SetMode(aes.Handle, BCRYPT_CHAIN_MODE_CBC), STATUS_SUCCESS);
    Key key(aes.Handle);
    ASSERT_EQ(key.Generate(aes.Handle, ByteVector(16, 5)), STATUS_SUCCESS);
    ByteVector plain(64), start(16, 0x24);
    for (size_t i = 0; i < plain.size(); i++) {
        plain[i] = (UCHAR)i;
    }
    // TwinCrypt works on a copy of the IV, so start keeps its value for the chained calls.
    ByteVector whole = TwinCrypt(true, key.Fields(), plain, start);
    // The last ciphertext block is the chain value after CBC in either direction, so one expected
    // IV serves both halves of the test.
    ByteVector last(whole.end() - 16, whole.end());
    // Two 32-byte calls in place over one IV buffer; decryption must keep its chain value before
    // the block is overwritten.
    auto inTwoCalls = [&](bool Encrypt, ByteVector Data, ByteVector& Iv) {
        auto call = Encrypt ? Table.Encrypt : Table.Decrypt;
        ULONG size = 0;
        for (size_t at : {0, 32}) {
            // The second call starts from the IV the first one left. When decrypting, that is
            // ciphertext bytes 16 to 31, which the first call has replaced with plaintext in the
            // same buffer.
            EXPECT_EQ(call(key.Handle, Data.data() + at, 32, nullptr, Iv.data(), 16, Data.data() + at, 32, &size, 0),
                STATUS_SUCCESS);
        }
        return Data;
    };
    ULONG64 performed = Calls(PerformEntry);
    ByteVector iv = start;
    EXPECT_EQ(inTwoCalls(true, plain, iv), whole);
    EXPECT_EQ(iv, last);
    iv = start;
    EXPECT_EQ(inTwoCalls(false, whole, iv), plain);
    EXPECT_EQ(iv, last);
    // Two calls in each direction, all four on the accelerator.
    EXPECT_EQ(Calls(PerformEntry), performed + 4);
}

// OpenSSL's AES-CBC of Input from Iv, without padding; Iv ends as the chain value.
ByteVector OpenSslCbc(bool Encrypt, const ByteVector& Secret, ByteVector& Iv, const ByteVector& Input)
{
    // Update alone is enough: without padding, whole blocks come out at once and no final step is
    // left. The input must therefore be a multiple of 16 bytes, and the key 16 bytes for this
    // cipher.
    ByteVector output(Input.size());
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    int written = 0;
    // The steps are joined so that the first failure stops the rest. The chain value is fetched at
    // the end and written back over Iv, the way the CNG calls update theirs.
    EXPECT_TRUE(context != nullptr &&
                EVP_CipherInit_ex(context, EVP_aes_128_cbc(), nullptr, Secret.data(), Iv.data(), Encrypt) == 1 &&
                EVP_CIPHER_CTX_set_padding(context, 0) == 1 &&
                EVP_CipherUpdate(context, output.data(), &written, Input.data(), (int)Input.size()) == 1 &&
                EVP_CIPHER_CTX_get_updated_iv(context, Iv.data(), 16) == 1);
    EVP_CIPHER_CTX_free(context);
    return output;
}

// An output that lies across the input a block later or earlier, not in place: the accelerator
// (with fail-over on and off) and the twin give OpenSSL's answer and chain value alike.
TEST_F(AesPath, CbcWithTheOutputAcrossTheInputGivesOpenSslsAnswerOnBothRoutes)
{
    Algorithm aes(u"AES");
    Key key(aes.Handle);
    ByteVector secret(16, 5), start(16, 0x24), plain(64);
    ASSERT_EQ(key.Generate(aes.Handle, secret), STATUS_SUCCESS);
    for (size_t i = 0; i < plain.size(); i++) {
        plain[i] = (UCHAR)(i * 3);
    }
    // The chain copy takes the update, so start stays the common IV of the calls below.
    ByteVector chain = start, cipher = OpenSslCbc(true, secret, chain, plain);
    for (bool encrypt : {true, false}) {
        for (int shift : {16, -16}) {
            // Route 0 is the accelerator with fail-over, route 1 the accelerator without it, and
            // route 2 the twin, chosen by a minimum size above the 64 bytes sent.
            for (int route = 0; route < 3; route++) {
                bool accelerator = route != 2;
                SCOPED_TRACE(testing::Message() << (encrypt ? "encryption" : "decryption") << ", output at "
                                                << shift << (accelerator ? " on the accelerator" : " in the twin")
                                                << (route == 1 ? ", fail-over off" : ""));
                PymHardwareMinSize = accelerator ? 0 : 4096;
                PymDriverConfig.SoftwareFailOver = route != 1;
                const ByteVector& input = encrypt ? plain : cipher;
                // 16 spare bytes on each side of the 64. The input starts at 16, so an output
                // shifted by -16 covers 0 to 63 and one shifted by 16 covers 32 to 95, the last
                // byte of the 96.
                ByteVector buffer(input.size() + 32), iv = start, expectedIv = start;
                PUCHAR in = buffer.data() + 16, out = in + shift;
                std::copy(input.begin(), input.end(), in);
                ULONG size = 0;
                ULONG64 performed = Calls(PerformEntry);
                EXPECT_EQ((encrypt ? Table.Encrypt : Table.Decrypt)(key.Handle, in, (ULONG)input.size(), nullptr,
                              iv.data(), 16, out, (ULONG)input.size(), &size, 0),
                    STATUS_SUCCESS);
                EXPECT_EQ(Calls(PerformEntry), performed + (accelerator ? 1 : 0));
                // The reference is computed from the separate input vector, not from the buffer,
                // part of which the call has overwritten. It also advances expectedIv, so it must
                // come before the IV is compared.
                EXPECT_EQ(Hex(ByteVector(out, out + size)), Hex(OpenSslCbc(encrypt, secret, expectedIv, input)));
                EXPECT_EQ(Hex(iv), Hex(expectedIv));
            }
        }
    }
}

// An IV length without an IV is refused in CBC, as the twin refuses it, before any IV block is
// sized by it; ECB ignores it on both paths and sizes no IV block by it either.
TEST_F(AesPath, AnIvLengthWithoutAnIvIsRefusedInCbcAndIgnoredInEcb)
{
    Algorithm aes(u"AES");
    ByteVector data(64, 0x5C);
    for (PCWSTR mode : {BCRYPT_CHAIN_MODE_ECB, BCRYPT_CHAIN_MODE_CBC}) {
        std::u16string name(mode);
        bool ecb = name == BCRYPT_CHAIN_MODE_ECB;
        ASSERT_EQ(SetMode(aes.Handle, mode), STATUS_SUCCESS);
        Key key(aes.Handle);
        ASSERT_EQ(key.Generate(aes.Handle, ByteVector(16, 5)), STATUS_SUCCESS);
        // An ordinary length and one of 1 MiB. PrepareIv sizes the IV block by IvLength once it
        // exceeds 256 bytes, and a size beyond the small list is taken from contiguous memory, so
        // an unchecked 1 MiB would show up there.
        for (ULONG ivLength : {16u, 0x100000u}) {
            for (bool encrypt : {true, false}) {
                // The mode name without its first 12 characters, "ChainingMode", which leaves
                // "ECB" or "CBC".
                SCOPED_TRACE(testing::Message() << std::string(name.begin() + 12, name.end()) << " " << ivLength
                                                << (encrypt ? " encryption" : " decryption"));
                auto twin = encrypt ? BCryptEncrypt : BCryptDecrypt;
                auto call = encrypt ? Table.Encrypt : Table.Decrypt;
                ByteVector expected(64), out(64);
                ULONG size = 0;
                ASSERT_EQ(twin(key.Fields()->TwinKey, data.data(), 64, nullptr, nullptr, ivLength, expected.data(),
                              64, &size, 0),
                    ecb ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
                ULONG64 performed = Calls(PerformEntry);
                HYL_POOL_TAG_USAGE contiguous = {};
                HylPoolQueryTag(HYL_CONTIGUOUS_TAG, &contiguous);
                EXPECT_EQ(call(key.Handle, data.data(), 64, nullptr, nullptr, ivLength, out.data(), 64, &size, 0),
                    ecb ? STATUS_SUCCESS : STATUS_INVALID_PARAMETER);
                EXPECT_EQ(Calls(PerformEntry), performed + (ecb ? 1 : 0));
                HYL_POOL_TAG_USAGE after = {};
                HylPoolQueryTag(HYL_CONTIGUOUS_TAG, &after);
                // Allocations are compared, not blocks in use: an IV block taken by mistake would
                // have been released before the call returned, and the blocks in use would look
                // unchanged.
                EXPECT_EQ(after.Allocations, contiguous.Allocations);
                if (ecb) {
                    EXPECT_EQ(Hex(out), Hex(expected));
                }
            }
        }
    }
}

TEST_F(AesPath, RoutingToTheTwin)
{
    Algorithm aes(u"AES");
    Key key(aes.Handle);
    ASSERT_EQ(key.Generate(aes.Handle, ByteVector(16, 5)), STATUS_SUCCESS);
    ByteVector iv(16, 1), data(4096, 0x5C);
    // Tells whether the call reached the accelerator, and checks on the way that the answer is the
    // twin's, so a change of route never goes with a change of result.
    auto offloaded = [&](ByteVector Input, ULONG Flags = 0) {
        ULONG64 performed = Calls(PerformEntry);
        EXPECT_EQ(Crypt(true, key.Handle, Input, iv, nullptr, Flags), TwinCrypt(true, key.Fields(), Input, iv, nullptr, Flags));
        return Calls(PerformEntry) != performed;
    };
    EXPECT_TRUE(offloaded(data));
    // Unaligned without padding: the twin's answer.
    ULONG64 performed = Calls(PerformEntry);
    ULONG size = 0;
    ByteVector out(32);
    EXPECT_EQ(Table.Encrypt(key.Handle, data.data(), 20, nullptr, iv.data(), 16, out.data(), 32, &size, 0),
        STATUS_INVALID_BUFFER_SIZE);
    EXPECT_EQ(Calls(PerformEntry), performed);
    EXPECT_EQ(Table.Decrypt(key.Handle, data.data(), 20, nullptr, iv.data(), 16, out.data(), 32, &size, 0),
        STATUS_INVALID_BUFFER_SIZE);
    PymHardwareMinSize = 4096;
    EXPECT_FALSE(offloaded(ByteVector(100, 2), BCRYPT_BLOCK_PADDING));
    // 4096 bytes at a minimum of 4096 still go to the accelerator: the bound shuts out shorter
    // inputs, not equal ones.
    EXPECT_TRUE(offloaded(data));
    PymHardwareMinSize = 0;
    // The same padded call as before, now offloaded, so it was its size and not its padding that
    // kept it with the twin.
    EXPECT_TRUE(offloaded(ByteVector(100, 2), BCRYPT_BLOCK_PADDING));
    // The load-balancing query sets the bound from the registry.
    SetValue(u"HardwareMinSize", REG_DWORD, Dword(65536));
    PYM_CHAT_CONFIGURATION table;
    // The query is made for its side effect. It takes over the registry's 65536, after which the
    // 4096 bytes that were offloaded a moment ago are too few.
    ASSERT_EQ(Table.GetProperty(aes.Handle, u"CngChatConfiguration", (PUCHAR)&table, sizeof(table), &size, 0),
        STATUS_SUCCESS);
    EXPECT_FALSE(offloaded(data));
    PymHardwareMinSize = 0;

    // Padding with a dispatch-level algorithm, CFB and the software-only flag stay with the twin.
    Algorithm dispatch(u"AES", BCRYPT_PROV_DISPATCH);
    Key fast(dispatch.Handle);
    ASSERT_EQ(fast.Generate(dispatch.Handle, ByteVector(16, 5)), STATUS_SUCCESS);
    performed = Calls(PerformEntry);
    // Both keys have the same 16 bytes, so the first key's twin can provide the answer expected of
    // the dispatch-level one. Unpadded, this key is still offloaded, which makes padding the
    // deciding factor in the next call.
    EXPECT_EQ(Crypt(true, fast.Handle, data, iv), TwinCrypt(true, key.Fields(), data, iv));
    EXPECT_EQ(Calls(PerformEntry), performed + 1);
    EXPECT_EQ(Crypt(true, fast.Handle, data, iv, nullptr, BCRYPT_BLOCK_PADDING).size(), data.size() + 16);
    EXPECT_EQ(Calls(PerformEntry), performed + 1);
    {
        KIRQL irql;
        // At DISPATCH_LEVEL the offload path may not be entered, as it is limited to APC_LEVEL, so
        // the call must succeed without a submission. The checks in this block do not leave the
        // function on failure, so the IRQL is lowered again in either case.
        KeRaiseIrql(DISPATCH_LEVEL, &irql);
        EXPECT_EQ(Table.Encrypt(fast.Handle, data.data(), 16, nullptr, iv.data(), 16, out.data(), 16, &size, 0),
            STATUS_SUCCESS);
        KeLowerIrql(irql);
        EXPECT_EQ(Calls(PerformEntry), performed + 1);
    }
    ASSERT_EQ(SetMode(key.Handle, BCRYPT_CHAIN_MODE_CFB), STATUS_SUCCESS);
    EXPECT_FALSE(offloaded(data));
    ASSERT_EQ(SetMode(key.Handle, BCRYPT_CHAIN_MODE_CBC), STATUS_SUCCESS);
    // Set after the mode is back to CBC, so that the flag is the one thing left to keep the call
    // off the accelerator.
    key.Fields()->Algorithm->SoftwareOnly = 1;
    EXPECT_FALSE(offloaded(data));
}

TEST_F(AesPath, FailuresFailOverOrAnswerWithFailOverOff)
{
    Algorithm aes(u"AES");
    Key key(aes.Handle);
    ASSERT_EQ(key.Generate(aes.Handle, ByteVector(16, 5)), STATUS_SUCCESS);
    ByteVector iv(16, 1), data(64, 0x5C), out(80);
    ULONG size = 0;
    for (ACCEL_STATUS failure : {ACCEL_STATUS_TIMEOUT, ACCEL_STATUS_FAIL, ACCEL_STATUS_RETRY}) {
        SCOPED_TRACE(failure);
        // Set for a single call, and therefore set again before the second one. The first call
        // must hide the failure behind the twin's answer, the second must report the device's
        // status translated.
        ASSERT_EQ(HylAccelSetFault(Device, PerformEntry, failure, 1), STATUS_SUCCESS);
        EXPECT_EQ(Crypt(true, key.Handle, data, iv), TwinCrypt(true, key.Fields(), data, iv));
        PymDriverConfig.SoftwareFailOver = FALSE;
        ASSERT_EQ(HylAccelSetFault(Device, PerformEntry, failure, 1), STATUS_SUCCESS);
        EXPECT_EQ(Table.Encrypt(key.Handle, data.data(), 64, nullptr, iv.data(), 16, out.data(), 64, &size, 0),
            AcceleratorStatusToNtStatus(failure));
        PymDriverConfig.SoftwareFailOver = TRUE;
    }
    // A set-up the accelerator refuses leaves the call to the twin, or unanswered.
    ASSERT_EQ(HylAccelSetFault(Device, InitEntry, ACCEL_STATUS_FAIL, HYL_ACCEL_ALWAYS), STATUS_SUCCESS);
    PymDriverConfig.SoftwareFailOver = FALSE;
    // Without fail-over there is nobody else to answer when no session can be set up, so the
    // caller gets the error. The output has room for 64 bytes and their 16-byte pad, which rules
    // out a short buffer as the cause.
    EXPECT_EQ(Table.Encrypt(key.Handle, data.data(), 64, nullptr, iv.data(), 16, out.data(), 80, &size,
                  BCRYPT_BLOCK_PADDING),
        STATUS_UNSUCCESSFUL);
}

TEST_F(AesPath, ConcurrentFirstEcbEncryptionsLeaveOneCachedSession)
{
    Algorithm aes(u"AES");
    ASSERT_EQ(SetMode(aes.Handle, BCRYPT_CHAIN_MODE_ECB), STATUS_SUCCESS);
    Key key(aes.Handle);
    ASSERT_EQ(key.Generate(aes.Handle, ByteVector(16, 8)), STATUS_SUCCESS);
    ULONG64 made = Calls(InitEntry), removed = Calls(RemoveEntry);
    // Holds callers inside the session set-up. Both threads get there before either has a session
    // to cache, so the race happens on each run and not by chance.
    ASSERT_EQ(HylAccelBlockEntry(Device, InitEntry), STATUS_SUCCESS);
    ByteVector data(32, 0x77), expected = TwinCrypt(true, key.Fields(), data, {});
    std::vector<std::thread> callers;
    for (int i = 0; i < 2; i++) {
        callers.emplace_back([&] { EXPECT_EQ(Crypt(true, key.Handle, data, {}), expected); });
    }
    // Waits until both set-ups are held. Releasing earlier could let one thread finish and the
    // other find its cached session, and the counts below would be different.
    ASSERT_EQ(HylAccelWaitHeldCalls(Device, InitEntry, 2), STATUS_SUCCESS);
    ASSERT_EQ(HylAccelReleaseEntry(Device, InitEntry), STATUS_SUCCESS);
    for (std::thread& caller : callers) {
        caller.join();
    }
    // Both callers made a session, but the key can cache one: the other is removed once, neither
    // leaked nor removed twice.
    EXPECT_EQ(Calls(InitEntry) - made, 2u);
    EXPECT_EQ(Calls(RemoveEntry) - removed, 1u);
    ASSERT_NE(key.Fields()->EncryptSession, nullptr);
    // The calls have given back their references, so the one left is the key's own.
    EXPECT_EQ(key.Fields()->EncryptSession->References, 1);
    // The cached session serves the next call without a new set-up.
    EXPECT_EQ(Crypt(true, key.Handle, data, {}), expected);
    EXPECT_EQ(Calls(InitEntry) - made, 2u);
}

TEST_F(AesPath, SessionOfAGoneInstanceIsMadeAnewOnTheNextDevice)
{
    Algorithm aes(u"AES");
    ASSERT_EQ(SetMode(aes.Handle, BCRYPT_CHAIN_MODE_ECB), STATUS_SUCCESS);
    Key key(aes.Handle);
    ASSERT_EQ(key.Generate(aes.Handle, ByteVector(16, 8)), STATUS_SUCCESS);
    ByteVector data(32, 0x77), expected = TwinCrypt(true, key.Fields(), data, {});
    EXPECT_EQ(Crypt(true, key.Handle, data, {}), expected);
    PPYM_AES_SESSION old = key.Fields()->EncryptSession;
    ASSERT_NE(old, nullptr);
    // Copied now, because the old session may be freed when it is replaced. The pointer itself is
    // not used again after this.
    ULONG generation = old->Generation;

    // The device goes and another comes, its record wherever the pool puts it.
    HylAccelRemoveDevice(Device);
    HylPnpWaitIdle();
    HYL_ACCEL_CONFIG config = {0, 0, 2};
    ASSERT_EQ(HylAccelAddDevice(&config, &Device), STATUS_SUCCESS);
    HylPnpWaitIdle();
    // Counted from here, after the device was exchanged, so that the differences cover the next
    // call alone.
    ULONG64 made = Calls(InitEntry), removed = Calls(RemoveEntry);
    EXPECT_EQ(Crypt(true, key.Handle, data, {}), expected);
    EXPECT_EQ(Calls(InitEntry) - made, 1u);
    EXPECT_EQ(Calls(RemoveEntry) - removed, 0u); // the old session went with its device
    PPYM_AES_SESSION now = key.Fields()->EncryptSession;
    ASSERT_NE(now, nullptr);
    // Generations are compared rather than addresses: the new record may lie where the old one
    // did, and an equal address would then say nothing.
    EXPECT_NE(now->Generation, generation);
    // A successful validation leaves the instance counted in use, so it has to be given back
    // below.
    PACCEL_INSTANCE_RECORD live = AcceleratorValidateInstanceGeneration(now->Instance, now->Generation);
    EXPECT_NE(live, nullptr);
    AcceleratorEndInstanceUse(live);
}

TEST_F(AesPath, BufferListsDescribeTheCallersPages)
{
    Algorithm aes(u"AES");
    ASSERT_EQ(SetMode(aes.Handle, BCRYPT_CHAIN_MODE_ECB), STATUS_SUCCESS);
    Key key(aes.Handle);
    ASSERT_EQ(key.Generate(aes.Handle, ByteVector(16, 4)), STATUS_SUCCESS);
    // Two pages more than the largest case needs. The mappings start on a page boundary, so the
    // offset of a case alone decides where its pieces are split.
    const SIZE_T pages = 602;
    auto* memory = (PUCHAR)mmap(nullptr, pages * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(memory, MAP_FAILED);
    auto* output = (PUCHAR)mmap(nullptr, pages * PAGE_SIZE, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(output, MAP_FAILED);
    // Lasts to the end of the test; each call below overwrites what the one before left in Seen.
    Recording recording;
    struct Case {
        ULONG Offset, Length;
        // Expected piece lengths, one for each page touched. At offset 100 the first page has 4096
        // - 100 = 3996 bytes left; of the remaining 6004, one full page takes 4096 and the last
        // piece 1908. At offset 1, a buffer of one page's length touches two pages and gives 4095
        // and 1.
        std::vector<ULONG> Pieces;
    } cases[] = {
        {48, 16, {16}},
        {100, 10000, {3996, 4096, 1908}},
        {0, 4096, {4096}},
        {1, 4096, {4095, 1}},
    };
    ULONG size = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Length);
        PUCHAR in = memory + c.Offset;
        PUCHAR out = output + c.Offset;
        ByteVector plain(c.Length, 0x3A);
        std::memcpy(in, plain.data(), c.Length);
        ASSERT_EQ(Table.Encrypt(key.Handle, in, c.Length, nullptr, nullptr, 0, out, c.Length, &size, 0),
            STATUS_SUCCESS);
        // Stops the test on a wrong count, since the loop below indexes the entries by the
        // expected pieces.
        ASSERT_EQ(Seen.Source.Entries.size(), c.Pieces.size());
        ULONG at = 0;
        for (size_t i = 0; i < c.Pieces.size(); i++) {
            EXPECT_EQ(Seen.Source.Entries[i].Length, c.Pieces[i]);
            EXPECT_EQ(Seen.Source.Entries[i].Buffer, in + at);
            // The output has the same offset within its page as the input, so both sides are split
            // at the same places.
            EXPECT_EQ(Seen.Destination.Entries[i].Buffer, out + at);
            at += c.Pieces[i];
        }
        EXPECT_FALSE(Seen.InPlace);
        EXPECT_EQ(ByteVector(out, out + c.Length), TwinCrypt(true, key.Fields(), plain, {}));
    }
    // In place: one list serves both sides.
    ByteVector plain(4096, 0x11);
    // The plaintext is kept in its own vector, because the call overwrites it in memory and the
    // twin needs it for the comparison.
    std::memcpy(memory + 1, plain.data(), plain.size());
    ASSERT_EQ(Table.Encrypt(key.Handle, memory + 1, 4096, nullptr, nullptr, 0, memory + 1, 4096, &size, 0),
        STATUS_SUCCESS);
    EXPECT_TRUE(Seen.InPlace);
    EXPECT_EQ(ByteVector(memory + 1, memory + 4097), TwinCrypt(true, key.Fields(), plain, {}));

    // 600 pages: the list comes from the pool, its metadata still from a scratch block.
    ULONG length = 600 * PAGE_SIZE;
    // A list of 600 entries no longer fits an 8192-byte scratch block, neither behind its own
    // metadata nor, for the destination, in the source's block. BuildSide then takes one pool
    // block for each side.
    ASSERT_EQ(Table.Encrypt(key.Handle, memory, length, nullptr, nullptr, 0, output, length, &size, 0),
        STATUS_SUCCESS);
    EXPECT_EQ(Seen.Source.Entries.size(), 600u);
    EXPECT_EQ(Seen.ListBlocks, 2u); // source and destination lists
    EXPECT_EQ(InUse(PYM_SYM_LIST_TAG), 0u);

    // Pages that cannot be locked: -3 from the path, nothing submitted, nothing left taken.
    munmap(output + PAGE_SIZE, PAGE_SIZE);
    ULONG64 performed = Calls(PerformEntry);
    ACCEL_SYM_OP_DATA operation = {};
    PACCEL_INSTANCE_RECORD instance = AcceleratorSelectSymInstance();
    // Called directly to see the path's own status before the front translates it or fails over.
    // An operation of zeros is enough, as the call ends before anything is submitted.
    EXPECT_EQ(SymmetricOffloadPerform(instance, &operation, nullptr, memory, 8192, output, 8192, key.Fields(), nullptr,
                  AccelCipherEcb, 0),
        ACCEL_STATUS_NO_MEMORY);
    EXPECT_EQ(Calls(PerformEntry), performed);
    // With fail-over on, the call would go on to the twin instead of returning the path's error,
    // and the twin would have to write to the page that is gone.
    PymDriverConfig.SoftwareFailOver = FALSE;
    EXPECT_EQ(Table.Encrypt(key.Handle, memory, 8192, nullptr, nullptr, 0, output, 8192, &size, 0), STATUS_NO_MEMORY);
    munmap(memory, pages * PAGE_SIZE);
    // The range includes the page already unmapped, which munmap accepts.
    munmap(output, pages * PAGE_SIZE);
}

} // namespace
