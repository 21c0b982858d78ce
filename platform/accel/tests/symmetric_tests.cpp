// Entries 0, 1, 2, 12 and 13: sessions set up, sized and removed, cipher results against
// OpenSSL's own over lists of one piece, of page pieces and of scattered pieces, in place and
// not, CBC's next IV, CCM and GCM tags written on both directions (or left unwritten when
// told), and the argument checks.
#include "accel_fixture.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstring>
#include <thread>

namespace {

// Both the piece cuts and the message lengths are built from this, so the long messages below span
// more than one piece in the layouts with page cuts.
const ULONG Page = 4096;

// A buffer list of the pieces Cuts makes of Data (or of scattered copies of them), with its
// metadata of entry 13's size.
struct List {
    // Head()->Buffers points into this same allocation. Reassigning Block, or copying a List,
    // would leave that pointer aimed at the old storage, so a list is filled in place by MakeList
    // and passed by reference.
    std::vector<UCHAR> Block; // the head and the flat buffers
    Bytes Metadata;
    // The flat buffers point into the heap storage of these copies. Growing the outer vector moves
    // the inner ones without moving their bytes, so pieces taken earlier stay valid while MakeList
    // adds more.
    std::vector<Bytes> Scattered;

    PACCEL_BUFFER_LIST Head() { return (PACCEL_BUFFER_LIST)Block.data(); }
    PACCEL_FLAT_BUFFER Entries() { return (PACCEL_FLAT_BUFFER)(Block.data() + ACCEL_SYM_BUFFER_LIST_HEAD); }

    // Data's bytes as the pieces hold them.
    Bytes Read()
    {
        Bytes bytes;
        // Scattered pieces are never copied back into the caller's Data, so a result has to be
        // gathered through the list. Length leaves out the padding MakeList puts behind a
        // scattered piece.
        for (ULONG i = 0; i < Head()->NumBuffers; i++) {
            bytes.insert(bytes.end(), Entries()[i].Buffer, Entries()[i].Buffer + Entries()[i].Length);
        }
        return bytes;
    }
};

// Fixture with one device, its function table and one symmetric instance. Tests get sessions from
// Session(), describe data with MakeList() and call the table directly; TearDown gives the
// sessions back.
class AccelSymmetric : public AccelTest {
protected:
    void SetUp() override
    {
        Device = Add(0, 1, 2);
        Table = Interface(Device);
        Sym = Handle(Device, AccelServiceSymmetric, 0);
        // The size is asked once, with an all-zero setup, and then used for each session here,
        // whether cipher, authenticated cipher or hash.
        ASSERT_EQ(Table.SymGetSessionSize(Sym, &Zero, &SessionSize), ACCEL_STATUS_SUCCESS);
    }

    void TearDown() override
    {
        // The status is ignored on purpose: a test may have removed a session itself, and a second
        // removal answers ACCEL_STATUS_INVALID_PARAM. This comes before the base teardown so that
        // the table and the instance are still in use as SetUp left them.
        for (auto& memory : Sessions) {
            Table.SymRemoveSession(Sym, memory.data());
        }
        AccelTest::TearDown();
    }

    // Cuts are ascending end offsets of the pieces within Data; the end of Data is added as the
    // last one. Cuts 3996 and 8092 over 8704 bytes give pieces of 3996, 4096 and 612. Without
    // Scatter the entries point straight into Data, which must outlive the list and must not be
    // resized.
    void MakeList(List& Out, Bytes& Data, std::vector<ULONG> Cuts, bool Scatter)
    {
        Cuts.push_back((ULONG)Data.size());
        ULONG n = (ULONG)Cuts.size();
        // Zero filling matters beyond the fields set below: whatever else the head holds starts
        // out as zero.
        Out.Block.assign(ACCEL_SYM_BUFFER_LIST_HEAD + n * sizeof(ACCEL_FLAT_BUFFER), 0);
        ULONG meta = 0;
        ASSERT_EQ(Table.BufferListMetaSize(Sym, n, &meta), ACCEL_STATUS_SUCCESS);
        // The metadata starts as zeros, so anything a test finds there after an operation was put
        // there by the call.
        Out.Metadata.assign(meta, 0);
        Out.Head()->NumBuffers = n;
        Out.Head()->Buffers = Out.Entries();
        Out.Head()->PrivateMetadata = Out.Metadata.data();
        ULONG at = 0;
        for (ULONG i = 0; i < n; i++) {
            ULONG length = Cuts[i] - at;
            PUCHAR piece = Data.data() + at;
            if (Scatter) {
                Out.Scattered.emplace_back(piece, piece + length);
                Out.Scattered.back().resize(length + 7); // not behind the previous piece
                // Taken only after the resize, which may have moved the copy to new storage.
                piece = Out.Scattered.back().data();
            }
            Out.Entries()[i] = {length, piece};
            at = Cuts[i];
        }
    }

    // A session in memory of its own, set up by entry 1.
    PVOID Session(ULONG Mode, ULONG Direction, Bytes& Key, ULONG TagLength = 0, ULONG AadLength = 0)
    {
        ACCEL_SYM_SESSION_SETUP setup = Setup(Mode, Direction, Key, TagLength, AadLength);
        // The memory must keep its address, since a session's first 8 bytes hold the address of an
        // area inside it. When Sessions grows, the inner buffers move by handing over their
        // storage, so pointers returned earlier stay good.
        Sessions.emplace_back(SessionSize);
        EXPECT_EQ(Table.SymInitSession(Sym, nullptr, &setup, Sessions.back().data()), ACCEL_STATUS_SUCCESS);
        return Sessions.back().data();
    }

    // Fills a setup that the device accepts for the given mode, which the argument tests then
    // spoil one field at a time. The setup borrows Key's bytes, so Key must stay alive and
    // unchanged until SymInitSession has returned.
    static ACCEL_SYM_SESSION_SETUP Setup(ULONG Mode, ULONG Direction, Bytes& Key, ULONG TagLength, ULONG AadLength)
    {
        ACCEL_SYM_SESSION_SETUP setup{};
        bool ccm = Mode == AccelCipherCcm, aead = ccm || Mode == AccelCipherGcm;
        setup.One = 1;
        setup.Kind = aead ? ACCEL_SYM_KIND_AUTHENTICATED_CIPHER : ACCEL_SYM_KIND_CIPHER;
        setup.CipherMode = Mode;
        setup.KeyLength = (ULONG)Key.size();
        setup.Key = Key.data();
        setup.Direction = Direction;
        // Plain ciphers leave the authentication fields zero; TagLength and AadLength are then
        // ignored.
        if (aead) {
            setup.AuthId = ccm ? ACCEL_SYM_AUTH_CCM : ACCEL_SYM_AUTH_GCM;
            setup.AuthMode = 2;
            setup.TagLength = TagLength;
            setup.AadLength = AadLength;
            // The value flips with both mode and direction: CCM has 1 to encrypt and 2 to decrypt,
            // GCM has 2 to encrypt and 1 to decrypt. CCM authenticates the plaintext and GCM the
            // ciphertext, so the two cannot share one order. GCM encryption with 1 is refused, as
            // the "GCM order" case below checks.
            setup.Order = (Direction == ACCEL_SYM_ENCRYPT) == ccm ? 1 : 2;
        }
        return setup;
    }

    ULONG Device = 0;
    ACCEL_INTERFACE Table{};
    ACCEL_SERVICE_HANDLE Sym = nullptr;
    // Stays all zero; it serves as the setup handed to SymGetSessionSize.
    ACCEL_SYM_SESSION_SETUP Zero{};
    ULONG SessionSize = 0;
    // Owns the memory of the sessions made by Session() and HashSession(), one buffer each, until
    // the test is over. TearDown walks it to remove them.
    std::vector<Bytes> Sessions;
};

Bytes Random(size_t Length)
{
    // A length of 0 gives an empty buffer, which is what ECB gets as its IV.
    Bytes bytes(Length);
    RAND_bytes(bytes.data(), (int)Length);
    return bytes;
}

// OpenSSL's own result of a whole pass, and the IV it ends with.
Bytes Reference(const EVP_CIPHER* Kind, const Bytes& Key, const UCHAR* Iv, int Encrypt, const Bytes& In, Bytes* Next)
{
    EVP_CIPHER_CTX* context = EVP_CIPHER_CTX_new();
    Bytes out(In.size());
    int written = 0;
    EXPECT_EQ(EVP_CipherInit_ex(context, Kind, nullptr, Key.data(), Iv, Encrypt), 1);
    // With padding on, decryption would hold back the last block until a final call, and there is
    // none here. With it off, the single update gives out all the bytes: ECB and CBC inputs are
    // whole blocks, and XTS handles its odd tail within one update.
    EVP_CIPHER_CTX_set_padding(context, 0);
    EXPECT_EQ(EVP_CipherUpdate(context, out.data(), &written, In.data(), (int)In.size()), 1);
    // For CBC the IV to go on with is the last ciphertext block, which is the end of the output
    // when encrypting and the end of the input when decrypting. Callers pass null for the modes
    // where it isn't compared.
    if (Next != nullptr) {
        Next->resize(16);
        EVP_CIPHER_CTX_get_updated_iv(context, Next->data(), 16);
    }
    EVP_CIPHER_CTX_free(context);
    return out;
}

// OpenSSL's CCM or GCM encryption: the ciphertext followed by the tag.
Bytes AeadReference(bool Ccm, const Bytes& Key, const Bytes& Nonce, const Bytes& Aad, const Bytes& Plain, ULONG TagLength)
{
    // Both ciphers are AES-256, so Key must hold 32 bytes. The order of the calls below is fixed
    // by OpenSSL: cipher, lengths, key and nonce, associated data, text, final, tag.
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    Bytes out(Plain.size() + TagLength);
    int written = 0;
    // Chooses the cipher alone. The nonce length has to be known before the nonce is given, so key
    // and nonce wait for the second init.
    EXPECT_EQ(EVP_EncryptInit_ex(c, Ccm ? EVP_aes_256_ccm() : EVP_aes_256_gcm(), nullptr, nullptr, nullptr), 1);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_IVLEN, (int)Nonce.size(), nullptr);
    if (Ccm) {
        // CCM mixes the tag length into its first block, so it must be set before the key and
        // nonce. The null pointer says that only the length is given, not a tag to check.
        EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, (int)TagLength, nullptr);
    }
    EXPECT_EQ(EVP_EncryptInit_ex(c, nullptr, nullptr, Key.data(), Nonce.data()), 1);
    if (Ccm) {
        // CCM also authenticates the total text length ahead of everything else, so it is
        // announced, with neither input nor output, before the associated data. GCM has no such
        // step.
        EVP_EncryptUpdate(c, nullptr, &written, nullptr, (int)Plain.size());
    }
    EVP_EncryptUpdate(c, nullptr, &written, Aad.data(), (int)Aad.size());
    // CCM takes its text in one update only, and the length must match the one announced above.
    EXPECT_EQ(EVP_EncryptUpdate(c, out.data(), &written, Plain.data(), (int)Plain.size()), 1);
    EXPECT_EQ(EVP_EncryptFinal_ex(c, out.data() + written, &written), 1);
    // The tag can be read only after the final call. It goes behind the ciphertext, where callers
    // split it off at the plaintext's length.
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, (int)TagLength, out.data() + Plain.size());
    EVP_CIPHER_CTX_free(c);
    return out;
}

// How a message is spread over memory: Offset sets how short the first piece is, Scatter puts the
// pieces into separate buffers, and InPlace uses the source list as the destination too.
struct Layout {
    const char* Name;
    ULONG Offset; // of the data in its first page
    bool Scatter;
    bool InPlace;
};
// An offset of 100 leaves 3996 bytes for the first piece and 4000 leaves just 96. Neither is a
// multiple of 16, so cipher blocks straddle the piece borders.
const Layout Layouts[] = {
    {"one piece", 0, false, false},
    {"page pieces", 100, false, false},
    {"scattered pieces", 4000, true, false},
    {"page pieces in place", 100, false, true},
    {"scattered pieces in place", 4000, true, true},
};

// Page cuts of a buffer that starts Offset bytes into a page.
std::vector<ULONG> PageCuts(ULONG Offset, ULONG Length)
{
    // The first cut falls where the first page ends, the others a page apart. Offset 4000 and
    // length 8197 give 96, 4192 and 8288 is past the end, so the pieces are 96, 4096 and 4005
    // bytes. A cut equal to Length is left out, since MakeList adds the end itself and would
    // otherwise make an empty last piece.
    std::vector<ULONG> cuts;
    for (ULONG at = Page - Offset; at < Length; at += Page) {
        cuts.push_back(at);
    }
    return cuts;
}

TEST_F(AccelSymmetric, BlockModesMatchOpenSslOverEveryLayout)
{
    // The key lengths pick AES-128 for ECB, AES-192 for CBC and, as XTS takes two keys, AES-256
    // for XTS. ECB and CBC lengths are whole blocks (CBC: 8704 bytes), while the XTS length of
    // 8197 leaves 5 bytes over and so exercises ciphertext stealing.
    struct Mode {
        ULONG Id;
        size_t KeyLength;
        ULONG IvLength;
        ULONG Length;
    } modes[] = {{AccelCipherEcb, 16, 0, 3 * Page}, {AccelCipherCbc, 24, 16, 2 * Page + 512},
        {AccelCipherXts, 64, 8, 2 * Page + 5}};
    for (const Mode& mode : modes) {
        for (const Layout& layout : Layouts) {
            for (ULONG direction : {ACCEL_SYM_ENCRYPT, ACCEL_SYM_DECRYPT}) {
                SCOPED_TRACE(std::string(layout.Name) + " mode " + std::to_string(mode.Id) + " direction " +
                             std::to_string(direction));
                // The same random bytes serve as plaintext or as ciphertext. Without padding or a
                // tag, any input of a fitting length can be decrypted.
                Bytes key = Random(mode.KeyLength), data = Random(mode.Length), iv = Random(mode.IvLength);
                // OpenSSL's XTS reads a 16-byte tweak, while the device is given 8 bytes; the rest
                // is zero. For CBC this is a plain copy of the IV, which matters because the
                // operation overwrites iv itself.
                Bytes tweak(16, 0);
                std::copy(iv.begin(), iv.end(), tweak.begin());
                const EVP_CIPHER* kind = mode.Id == AccelCipherEcb   ? EVP_aes_128_ecb()
                                         : mode.Id == AccelCipherCbc ? EVP_aes_192_cbc()
                                                                     : EVP_aes_256_xts();
                Bytes next;
                Bytes expected = Reference(kind, key, tweak.data(), direction == ACCEL_SYM_ENCRYPT, data,
                    mode.Id == AccelCipherCbc ? &next : nullptr);

                Bytes source(layout.Offset + data.size()), target(source.size());
                std::copy(data.begin(), data.end(), source.begin() + layout.Offset);
                Bytes sourceData(source.begin() + layout.Offset, source.end()), targetData(data.size());
                List in, out;
                // With offset 0 there are no cuts at all, and MakeList turns that into one piece
                // covering the whole message.
                std::vector<ULONG> cuts = layout.Offset == 0 ? std::vector<ULONG>{} : PageCuts(layout.Offset, mode.Length);
                MakeList(in, sourceData, cuts, layout.Scatter);
                MakeList(out, targetData, cuts, layout.Scatter);
                ACCEL_SYM_OP_DATA op{};
                op.Session = Session(mode.Id, direction, key);
                op.PacketType = ACCEL_SYM_PACKET_WHOLE;
                op.Iv = iv.data();
                op.IvLength = (ULONG)iv.size();
                op.Length = mode.Length;
                // In place, the very same list is passed twice, and out is built but not handed to
                // the device.
                PACCEL_BUFFER_LIST destination = layout.InPlace ? in.Head() : out.Head();
                ASSERT_EQ(Table.SymPerformOp(Sym, nullptr, &op, in.Head(), destination, nullptr), ACCEL_STATUS_SUCCESS);
                EXPECT_EQ(layout.InPlace ? in.Read() : out.Read(), expected);
                if (mode.Id == AccelCipherCbc) {
                    EXPECT_EQ(iv, next); // the next call's IV is left in the IV block
                }
                ULONG64 total = 0;
                // The 64-bit value 8 bytes into the source list's metadata is the number of bytes
                // its pieces hold. The list here covers exactly the message, so it equals the
                // operation's length.
                std::memcpy(&total, in.Metadata.data() + 8, sizeof total);
                EXPECT_EQ(total, mode.Length);
            }
        }
    }
}

TEST_F(AccelSymmetric, AuthenticatedModesWriteTheTagTheyComputedBothWays)
{
    for (bool ccm : {false, true}) {
        for (const Layout& layout : Layouts) {
            SCOPED_TRACE(std::string(layout.Name) + (ccm ? " CCM" : " GCM"));
            // 8195 bytes is not a whole number of 16-byte blocks, so the last, partial block is
            // covered as well.
            ULONG tagLength = ccm ? 8 : 16, length = 2 * Page + 3;
            Bytes key = Random(32), nonce = Random(ccm ? 11 : 12), aad = Random(40), plain = Random(length);
            // One reference serves both directions: its first part is what encryption must produce
            // and what decryption starts from, and the tag must come out the same either way.
            Bytes expected = AeadReference(ccm, key, nonce, aad, plain, tagLength);
            Bytes cipher(expected.begin(), expected.begin() + length), tag(expected.begin() + length, expected.end());
            for (ULONG direction : {ACCEL_SYM_ENCRYPT, ACCEL_SYM_DECRYPT}) {
                bool encrypt = direction == ACCEL_SYM_ENCRYPT;
                Bytes ivBlock(256, 0), aadBlock(8192, 0), tagBuffer(tagLength, 0xEE);
                // For CCM the nonce and the associated data do not start at the front of their
                // blocks but at fixed offsets; GCM has both at the front. IvLength below still
                // counts the nonce alone.
                std::copy(nonce.begin(), nonce.end(), ivBlock.begin() + (ccm ? ACCEL_SYM_CCM_NONCE_OFFSET : 0));
                std::copy(aad.begin(), aad.end(), aadBlock.begin() + (ccm ? ACCEL_SYM_CCM_AAD_OFFSET : 0));
                // CCM's destination holds the tag behind the result; an altered tag sits there on
                // decryption, so the tag read back is the one the device computed.
                Bytes input = encrypt ? plain : cipher;
                if (ccm) {
                    // The CCM lists hold 8203 bytes while op.Length stays at 8195; the 8 bytes
                    // more are the tag's room. The source is extended too, so that it can double
                    // as the destination in place.
                    input.resize(length + tagLength, 0xEE);
                }
                Bytes output(input.size(), 0);
                List in, out;
                std::vector<ULONG> cuts = PageCuts(layout.Offset == 0 ? Page : layout.Offset, (ULONG)input.size());
                MakeList(in, input, cuts, layout.Scatter);
                MakeList(out, output, cuts, layout.Scatter);
                ACCEL_SYM_OP_DATA op{};
                op.Session = Session(ccm ? AccelCipherCcm : AccelCipherGcm, direction, key, tagLength, (ULONG)aad.size());
                op.PacketType = ACCEL_SYM_PACKET_WHOLE;
                op.Iv = ivBlock.data();
                op.IvLength = (ULONG)nonce.size();
                op.Length = length;
                // GCM returns its tag through this pointer. CCM gets null here because its tag
                // lands in the destination list.
                op.Tag = ccm ? nullptr : tagBuffer.data();
                op.AssociatedData = aadBlock.data();
                PACCEL_BUFFER_LIST destination = layout.InPlace ? in.Head() : out.Head();
                // Success is expected on decryption too, although the tag handed in is 0xEE
                // filler: the device reports the tag it computed and leaves the comparison to its
                // caller.
                ASSERT_EQ(Table.SymPerformOp(Sym, nullptr, &op, in.Head(), destination, nullptr), ACCEL_STATUS_SUCCESS);
                Bytes result = layout.InPlace ? in.Read() : out.Read();
                Bytes data(result.begin(), result.begin() + length);
                EXPECT_EQ(data, encrypt ? cipher : plain);
                EXPECT_EQ(ccm ? Bytes(result.begin() + length, result.end()) : tagBuffer, tag);
            }
        }
    }
}

// One operation over one-piece lists: the destination's bytes, or nothing when it failed.
Bytes OneOp(const ACCEL_INTERFACE& Table, ACCEL_SERVICE_HANDLE Sym, ACCEL_SYM_OP_DATA Op, Bytes Input)
{
    // Op is a copy, but its Iv and Tag still point to the caller's buffers, so a tag or a next IV
    // written by the call reaches the caller.
    Bytes output(Input.size());
    ULONG meta = 0;
    EXPECT_EQ(Table.BufferListMetaSize(Sym, 1, &meta), ACCEL_STATUS_SUCCESS);
    Bytes inMeta(meta), outMeta(meta);
    ACCEL_FLAT_BUFFER inBuffer = Flat(Input), outBuffer = Flat(output);
    ACCEL_BUFFER_LIST in{}, out{};
    in.NumBuffers = out.NumBuffers = 1;
    in.Buffers = &inBuffer;
    out.Buffers = &outBuffer;
    in.PrivateMetadata = inMeta.data();
    out.PrivateMetadata = outMeta.data();
    bool done = Table.SymPerformOp(Sym, nullptr, &Op, &in, &out, nullptr) == ACCEL_STATUS_SUCCESS;
    // An empty result marks failure, so it can't match the reference of a message that has bytes.
    // Callers pass non-empty input, which keeps the two cases apart.
    return done ? output : Bytes();
}

// A session keeps its key between operations: each message under its own IV or nonce, nonces
// of other lengths too, comes out as a fresh OpenSSL context makes it, both ways; a session set
// up again in the same memory works with its own key.
TEST_F(AccelSymmetric, EachOperationOfASessionTakesItsOwnIvOrNonce)
{
    // The three ciphers all take 32 key bytes, XTS as two AES-128 keys, so one Random(32) fits
    // each.
    struct Block {
        ULONG Id;
        const EVP_CIPHER* Kind;
        ULONG IvLength;
    } blocks[] = {{AccelCipherEcb, EVP_aes_256_ecb(), 0}, {AccelCipherCbc, EVP_aes_256_cbc(), 16},
        {AccelCipherXts, EVP_aes_128_xts(), 8}};
    for (const Block& mode : blocks) {
        for (ULONG direction : {ACCEL_SYM_ENCRYPT, ACCEL_SYM_DECRYPT}) {
            SCOPED_TRACE("mode " + std::to_string(mode.Id) + " direction " + std::to_string(direction));
            Bytes key = Random(32);
            PVOID session = Session(mode.Id, direction, key);
            // Rounds 0 to 2 share one key with messages of 4128, 48 and 4128 bytes, so state left
            // over from a longer or shorter message would show. Round 3 changes the key.
            for (int round = 0; round < 4; round++) {
                if (round == 3) { // set up again, another key
                    // The removal has to come first, because setting up over a live session is
                    // refused. Session() isn't used here since it would take new memory, and the
                    // point is to reuse the old.
                    ASSERT_EQ(Table.SymRemoveSession(Sym, session), ACCEL_STATUS_SUCCESS);
                    key = Random(32);
                    ACCEL_SYM_SESSION_SETUP setup = Setup(mode.Id, direction, key, 0, 0);
                    ASSERT_EQ(Table.SymInitSession(Sym, nullptr, &setup, session), ACCEL_STATUS_SUCCESS);
                }
                Bytes data = Random(round == 1 ? 48 : Page + 32), iv = Random(mode.IvLength), tweak(16, 0);
                std::copy(iv.begin(), iv.end(), tweak.begin());
                ACCEL_SYM_OP_DATA op{};
                op.Session = session;
                op.PacketType = ACCEL_SYM_PACKET_WHOLE;
                op.Iv = iv.data();
                op.IvLength = (ULONG)iv.size();
                op.Length = (ULONG)data.size();
                // The reference reads tweak and not iv, which a CBC operation overwrites, so it
                // doesn't matter which of the two arguments is evaluated first.
                EXPECT_EQ(OneOp(Table, Sym, op, data),
                    Reference(mode.Kind, key, tweak.data(), direction == ACCEL_SYM_ENCRYPT, data, nullptr));
            }
        }
    }
    for (bool ccm : {false, true}) {
        for (ULONG direction : {ACCEL_SYM_ENCRYPT, ACCEL_SYM_DECRYPT}) {
            SCOPED_TRACE(std::string(ccm ? "CCM" : "GCM") + " direction " + std::to_string(direction));
            bool encrypt = direction == ACCEL_SYM_ENCRYPT;
            ULONG tagLength = ccm ? 10 : 16;
            Bytes key = Random(32), aad = Random(24), aadBlock(256, 0);
            std::copy(aad.begin(), aad.end(), aadBlock.begin() + (ccm ? ACCEL_SYM_CCM_AAD_OFFSET : 0));
            PVOID session = Session(ccm ? AccelCipherCcm : AccelCipherGcm, direction, key, tagLength, 24);
            // The nonce length belongs to each operation, not to the session. Two nonces of equal
            // length come first, then other lengths: 7 and 13 are the limits CCM allows, and GCM
            // derives its starting counter differently when the nonce isn't 12 bytes long.
            for (size_t nonceLength : ccm ? std::vector<size_t>{11, 11, 7, 13} : std::vector<size_t>{12, 12, 16, 1}) {
                // Only CCM's two 11-byte nonces go with the short message; the other operations
                // take 4101 bytes.
                ULONG length = nonceLength == 11 ? 100 : Page + 5;
                Bytes nonce = Random(nonceLength), plain = Random(length), ivBlock(256, 0), tag(tagLength, 0xEE);
                std::copy(nonce.begin(), nonce.end(), ivBlock.begin() + (ccm ? ACCEL_SYM_CCM_NONCE_OFFSET : 0));
                Bytes expected = AeadReference(ccm, key, nonce, aad, plain, tagLength);
                Bytes input = encrypt ? plain : Bytes(expected.begin(), expected.begin() + length);
                // CCM input grows by the tag's 10 bytes, to 110 or 4111, because OneOp makes its
                // output as long as its input and the tag has to fit there. For GCM the size stays
                // as it is.
                input.resize(ccm ? length + tagLength : length, 0xEE);
                ACCEL_SYM_OP_DATA op{};
                op.Session = session;
                op.PacketType = ACCEL_SYM_PACKET_WHOLE;
                op.Iv = ivBlock.data();
                op.IvLength = (ULONG)nonceLength;
                op.Length = length;
                op.Tag = ccm ? nullptr : tag.data();
                op.AssociatedData = aadBlock.data();
                Bytes result = OneOp(Table, Sym, op, input);
                // Must stop the test here: a failed operation gives an empty result, and the
                // slices below would reach past its end.
                ASSERT_EQ(result.size(), input.size());
                EXPECT_EQ(Bytes(result.begin(), result.begin() + length),
                    encrypt ? Bytes(expected.begin(), expected.begin() + length) : plain);
                EXPECT_EQ(ccm ? Bytes(result.begin() + length, result.end()) : tag,
                    Bytes(expected.begin() + length, expected.end()));
            }
        }
    }
}

// Threads encrypting on one GCM session at once each get their own message's result.
TEST_F(AccelSymmetric, ASessionUsedFromSeveralThreadsAtOnce)
{
    Bytes key = Random(32);
    PVOID session = Session(AccelCipherGcm, ACCEL_SYM_ENCRYPT, key, 16, 0);
    std::vector<std::thread> threads;
    // The threads only count mismatches, and the main thread checks the sum once. The lambdas
    // capture this, the key and the session by reference, so the joins below must come before the
    // function returns.
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&] {
            for (int i = 0; i < 50; i++) {
                // IV block, tag and data belong to one message; the session is what the 4 threads
                // share over their 200 messages.
                Bytes nonce = Random(12), plain = Random(1000), ivBlock(256, 0), tag(16);
                std::copy(nonce.begin(), nonce.end(), ivBlock.begin());
                ACCEL_SYM_OP_DATA op{};
                op.Session = session;
                op.PacketType = ACCEL_SYM_PACKET_WHOLE;
                op.Iv = ivBlock.data();
                op.IvLength = 12;
                op.Length = 1000;
                op.Tag = tag.data();
                Bytes result = OneOp(Table, Sym, op, plain);
                // Joining the tag to the ciphertext lets one comparison cover both. After a failed
                // operation only the 16 tag bytes are left, which counts as wrong.
                result.insert(result.end(), tag.begin(), tag.end());
                wrong += result != AeadReference(false, key, nonce, {}, plain, 16);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong, 0);
}

TEST_F(AccelSymmetric, TagsLeftUnwrittenWhenTold)
{
    // There is no associated data: the session is set up with a length of 0, so op.AssociatedData
    // stays null.
    Bytes key = Random(32), nonce = Random(12), plain = Random(64), tag(16, 0xEE), out(64), ivBlock(256, 0);
    std::copy(nonce.begin(), nonce.end(), ivBlock.begin());
    List in, target;
    MakeList(in, plain, {}, false);
    MakeList(target, out, {}, false);
    ACCEL_SYM_OP_DATA op{};
    op.Session = Session(AccelCipherGcm, ACCEL_SYM_ENCRYPT, key, 16, 0);
    op.PacketType = ACCEL_SYM_PACKET_WHOLE;
    op.Iv = ivBlock.data();
    op.IvLength = 12;
    op.Length = 64;
    op.Tag = tag.data();
    // The order lasts for one call. The first operation below succeeds yet leaves the 0xEE filler,
    // and the second, otherwise identical, writes the real tag.
    ASSERT_EQ(HylAccelLeaveTagsUnwritten(Device, 1), STATUS_SUCCESS);
    ASSERT_EQ(Table.SymPerformOp(Sym, nullptr, &op, in.Head(), target.Head(), nullptr), ACCEL_STATUS_SUCCESS);
    EXPECT_EQ(tag, Bytes(16, 0xEE));
    ASSERT_EQ(Table.SymPerformOp(Sym, nullptr, &op, in.Head(), target.Head(), nullptr), ACCEL_STATUS_SUCCESS);
    Bytes expected = AeadReference(false, key, nonce, {}, plain, 16);
    EXPECT_EQ(tag, Bytes(expected.begin() + 64, expected.end()));
}

// A fault that starts after calls let through, and one answered after the call wrote its
// output: the ECB ciphertext is there all the same; entries other than 0 refuse the latter.
TEST_F(AccelSymmetric, FaultsAfterSkippedCallsAndAfterTheWork)
{
    Bytes key = Random(16), plain = Random(64), out(64, 0xEE);
    List in, target;
    // The lists are not scattered, so their entries point straight into plain and out, and out can
    // be compared without Read().
    MakeList(in, plain, {}, false);
    MakeList(target, out, {}, false);
    ACCEL_SYM_OP_DATA op{};
    op.Session = Session(AccelCipherEcb, ACCEL_SYM_ENCRYPT, key);
    op.PacketType = ACCEL_SYM_PACKET_WHOLE;
    op.Length = 64;
    Bytes expected = Reference(EVP_aes_128_ecb(), key, nullptr, 1, plain, nullptr);
    // Answers RETRY once after letting two calls through, and before any work is done. The four
    // calls below therefore get success, success, RETRY, success.
    HYL_ACCEL_FAULT afterTwo = {ACCEL_STATUS_RETRY, 1, 2, FALSE};
    ASSERT_EQ(HylAccelSetFaultPlan(Device, 0, &afterTwo), STATUS_SUCCESS);
    for (ACCEL_STATUS answer : {ACCEL_STATUS_SUCCESS, ACCEL_STATUS_SUCCESS, ACCEL_STATUS_RETRY, ACCEL_STATUS_SUCCESS}) {
        EXPECT_EQ(Table.SymPerformOp(Sym, nullptr, &op, in.Head(), target.Head(), nullptr), answer);
    }
    for (ACCEL_STATUS failure : {ACCEL_STATUS_FAIL, ACCEL_STATUS_TIMEOUT}) {
        SCOPED_TRACE(failure);
        // Wipes the previous ciphertext, so a match below proves that this failing call wrote its
        // output. Filling keeps the storage, so the list still points at it.
        std::fill(out.begin(), out.end(), 0xEE);
        HYL_ACCEL_FAULT written = {failure, 1, 0, TRUE};
        ASSERT_EQ(HylAccelSetFaultPlan(Device, 0, &written), STATUS_SUCCESS);
        EXPECT_EQ(Table.SymPerformOp(Sym, nullptr, &op, in.Head(), target.Head(), nullptr), failure);
        EXPECT_EQ(out, expected);
    }
    // Each plan covers a single call, so the device is back to normal here.
    EXPECT_EQ(Table.SymPerformOp(Sym, nullptr, &op, in.Head(), target.Head(), nullptr), ACCEL_STATUS_SUCCESS);
    HYL_ACCEL_FAULT elsewhere = {ACCEL_STATUS_FAIL, 1, 0, TRUE};
    EXPECT_EQ(HylAccelSetFaultPlan(Device, 15, &elsewhere), STATUS_NOT_SUPPORTED);
}

TEST_F(AccelSymmetric, SessionsAndArgumentsAreChecked)
{
    Bytes key = Random(16);
    // Each case starts from a valid ECB setup, and Change turns it into one the device must refuse
    // with Status. The CCM and GCM cases first fill in the authenticated fields, so that the tag
    // length or the order is what is left to object to.
    struct Bad {
        const char* Name;
        void (*Change)(ACCEL_SYM_SESSION_SETUP&);
        ACCEL_STATUS Status;
    } bad[] = {
        {"first word", [](ACCEL_SYM_SESSION_SETUP& s) { s.One = 0; }, ACCEL_STATUS_INVALID_PARAM},
        {"direction", [](ACCEL_SYM_SESSION_SETUP& s) { s.Direction = 3; }, ACCEL_STATUS_INVALID_PARAM},
        {"key length", [](ACCEL_SYM_SESSION_SETUP& s) { s.KeyLength = 20; }, ACCEL_STATUS_INVALID_PARAM},
        {"no key", [](ACCEL_SYM_SESSION_SETUP& s) { s.Key = nullptr; }, ACCEL_STATUS_INVALID_PARAM},
        {"odd CCM tag", [](ACCEL_SYM_SESSION_SETUP& s) { s.CipherMode = AccelCipherCcm, s.Kind = 3, s.AuthId = 8,
                                                             s.AuthMode = 2, s.TagLength = 7, s.Order = 1; },
            ACCEL_STATUS_INVALID_PARAM},
        {"GCM order", [](ACCEL_SYM_SESSION_SETUP& s) { s.CipherMode = AccelCipherGcm, s.Kind = 3, s.AuthId = 9,
                                                           s.AuthMode = 2, s.TagLength = 16, s.Order = 1; },
            ACCEL_STATUS_INVALID_PARAM},
        {"CFB", [](ACCEL_SYM_SESSION_SETUP& s) { s.CipherMode = AccelCipherCfb; }, ACCEL_STATUS_UNSUPPORTED},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.Name);
        ACCEL_SYM_SESSION_SETUP setup = Setup(AccelCipherEcb, ACCEL_SYM_ENCRYPT, key, 0, 0);
        b.Change(setup);
        // The memory is local and never joins Sessions, since no session comes to live in it.
        Bytes memory(SessionSize);
        EXPECT_EQ(Table.SymInitSession(Sym, nullptr, &setup, memory.data()), b.Status);
    }

    // A session answers on its own instance only, once removed on none, and keeps no key behind.
    ACCEL_SERVICE_HANDLE other = Handle(Device, AccelServiceSymmetric, 1);
    ACCEL_SERVICE_HANDLE asym = Handle(Device, AccelServiceAsymmetric, 0);
    PVOID session = Session(AccelCipherEcb, ACCEL_SYM_ENCRYPT, key);
    ACCEL_SYM_SESSION_SETUP setup = Setup(AccelCipherEcb, ACCEL_SYM_ENCRYPT, key, 0, 0);
    // Setting up over a live session is refused and leaves that session as it was: its removal
    // further down still succeeds.
    EXPECT_EQ(Table.SymInitSession(Sym, nullptr, &setup, session), ACCEL_STATUS_INVALID_PARAM);
    Bytes data = Random(16), out(16);
    List in, target;
    MakeList(in, data, {}, false);
    MakeList(target, out, {}, false);
    ACCEL_SYM_OP_DATA op{};
    op.Session = session;
    op.PacketType = ACCEL_SYM_PACKET_WHOLE;
    op.Length = 16;
    EXPECT_EQ(Table.SymPerformOp(other, nullptr, &op, in.Head(), target.Head(), nullptr), ACCEL_STATUS_INVALID_PARAM);
    op.Length = 32; // more than the lists hold
    EXPECT_EQ(Table.SymPerformOp(Sym, nullptr, &op, in.Head(), target.Head(), nullptr), ACCEL_STATUS_INVALID_PARAM);
    op.Length = 8; // not whole blocks
    EXPECT_EQ(Table.SymPerformOp(Sym, nullptr, &op, in.Head(), target.Head(), nullptr), ACCEL_STATUS_INVALID_PARAM);
    // Removal through another instance is refused and changes nothing, so the removal on the right
    // instance can succeed next.
    EXPECT_EQ(Table.SymRemoveSession(other, session), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(Table.SymRemoveSession(Sym, session), ACCEL_STATUS_SUCCESS);
    // The whole memory must be zero after removal, including the address in the first 8 bytes, and
    // not just the part with the key.
    EXPECT_EQ(Bytes((PUCHAR)session, (PUCHAR)session + SessionSize), Bytes(SessionSize, 0));
    EXPECT_EQ(Table.SymRemoveSession(Sym, session), ACCEL_STATUS_INVALID_PARAM);
    // Back to a length that fits, so that the removed session is the only reason left for the
    // refusal.
    op.Length = 16;
    EXPECT_EQ(Table.SymPerformOp(Sym, nullptr, &op, in.Head(), target.Head(), nullptr), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(Table.SymGetSessionSize(asym, &Zero, &SessionSize), ACCEL_STATUS_INVALID_PARAM);

    // Entry 13: a head and eight bytes per flat buffer.
    ULONG size = 0;
    EXPECT_EQ(Table.BufferListMetaSize(Sym, 0, &size), ACCEL_STATUS_SUCCESS); // a hash's last part, no data
    EXPECT_EQ(size, 64U);
    EXPECT_EQ(Table.BufferListMetaSize(Sym, 1, &size), ACCEL_STATUS_SUCCESS);
    EXPECT_EQ(size, 72U);
    // 64 + 600 * 8 = 4864.
    EXPECT_EQ(Table.BufferListMetaSize(Sym, 600, &size), ACCEL_STATUS_SUCCESS);
    EXPECT_EQ(size, 4864U);

    // The fault plan answers before the entry looks at anything.
    ASSERT_EQ(HylAccelSetFault(Device, 0, ACCEL_STATUS_TIMEOUT, 1), STATUS_SUCCESS);
    EXPECT_EQ(Table.SymPerformOp(Sym, nullptr, nullptr, nullptr, nullptr, nullptr), ACCEL_STATUS_TIMEOUT);
}

} // namespace

namespace {

// Digest and Block are lengths in bytes. Digest is what a setup must give as its tag length, and
// Block is the unit in which partial packets are measured.
struct HashCase {
    const char* Name;
    ULONG Id;
    ULONG Digest;
    ULONG Block;
    const EVP_MD* (*Md)();
};

// PacketsAndSetUpsAreChecked takes SHA256 by its index 2, so a new row belongs at the end.
const HashCase Hashes[] = {
    {"MD5", ACCEL_SYM_HASH_MD5, 16, 64, EVP_md5},
    {"SHA1", ACCEL_SYM_HASH_SHA1, 20, 64, EVP_sha1},
    {"SHA256", ACCEL_SYM_HASH_SHA256, 32, 64, EVP_sha256},
    {"SHA384", ACCEL_SYM_HASH_SHA384, 48, 128, EVP_sha384},
    {"SHA512", ACCEL_SYM_HASH_SHA512, 64, 128, EVP_sha512},
};

Bytes Digest(const EVP_MD* Md, const Bytes& Data)
{
    Bytes out(EVP_MD_get_size(Md));
    unsigned int length = 0;
    EXPECT_EQ(EVP_Digest(Data.data(), Data.size(), out.data(), &length, Md, nullptr), 1);
    return out;
}

} // namespace

// Adds hash sessions to the cipher fixture. They live in the same Sessions list, so the inherited
// TearDown removes them as well.
class AccelHash : public AccelSymmetric {
protected:
    PVOID HashSession(const HashCase& Kind)
    {
        ACCEL_SYM_SESSION_SETUP setup{};
        setup.One = 1;
        setup.Kind = ACCEL_SYM_KIND_HASH;
        setup.AuthId = Kind.Id;
        setup.AuthMode = ACCEL_SYM_AUTH_MODE_PLAIN;
        // Must be the hash's full digest length; SHA256 with 20 is refused, as checked below.
        setup.TagLength = Kind.Digest;
        Sessions.emplace_back(SessionSize);
        EXPECT_EQ(Table.SymInitSession(Sym, nullptr, &setup, Sessions.back().data()), ACCEL_STATUS_SUCCESS);
        return Sessions.back().data();
    }

    // One packet of Data's bytes from Offset (none: a list of no buffers).
    ACCEL_STATUS Packet(PVOID Session, LONG Type, Bytes* Data, ULONG Offset, ULONG Length, PUCHAR Digest)
    {
        ACCEL_SYM_OP_DATA op{};
        op.Session = Session;
        op.PacketType = Type;
        op.HashOffset = Offset;
        op.HashLength = Length;
        // The digest comes back through the tag pointer. Partial packets produce none, so their
        // callers pass null.
        op.Tag = Digest;
        List list;
        if (Data != nullptr) {
            MakeList(list, *Data, {}, false);
        } else {
            // Only a zeroed head: no buffers and a null Buffers pointer. 64 bytes of metadata is
            // what entry 13 answers for a count of 0.
            list.Block.assign(ACCEL_SYM_BUFFER_LIST_HEAD, 0);
            list.Metadata.assign(64, 0);
            list.Head()->PrivateMetadata = list.Metadata.data();
        }
        // The list is passed as source and destination alike, as a hash has no output other than
        // the digest.
        return Table.SymPerformOp(Sym, nullptr, &op, list.Head(), list.Head(), nullptr);
    }
};

// Whole messages, partials followed by a last part with and without data, the empty message,
// and a copy of the session memory at another alignment that goes on from where it was copied.
TEST_F(AccelHash, PacketsMakeOpenSslsDigests)
{
    for (const HashCase& kind : Hashes) {
        SCOPED_TRACE(kind.Name);
        // Five blocks and 17 bytes let the message be split on block borders and still end in an
        // unfinished block. The digest buffer has room for the longest, SHA512's 64 bytes.
        Bytes data = Random(5 * kind.Block + 17), digest(64, 0);
        PVOID session = HashSession(kind);
        ASSERT_EQ(Packet(session, ACCEL_SYM_PACKET_WHOLE, &data, 3, 100, digest.data()), ACCEL_STATUS_SUCCESS);
        EXPECT_EQ(Bytes(digest.begin(), digest.begin() + kind.Digest),
            Digest(kind.Md(), Bytes(data.begin() + 3, data.begin() + 103)));

        // Partial packets must be whole blocks. These two take in 2 + 1 blocks, which leaves 2
        // blocks and 17 bytes for the last packet.
        ASSERT_EQ(Packet(session, ACCEL_SYM_PACKET_PARTIAL, &data, 0, 2 * kind.Block, nullptr), ACCEL_STATUS_SUCCESS);
        ASSERT_EQ(Packet(session, ACCEL_SYM_PACKET_PARTIAL, &data, 2 * kind.Block, kind.Block, nullptr),
            ACCEL_STATUS_SUCCESS);
        // The copy lies 8 bytes off the original's alignment; its first 8 bytes name its own area.
        std::vector<UCHAR> room(SessionSize + 128);
        // Rounds room up to a 64-byte border, 1 to 64 bytes on, then adds up to 63 more; 127 at
        // most, hence the 128 spare bytes. With session and room both at 16 past a border, the
        // copy starts 48 + 24 = 72 bytes into room and lies 24 past one.
        PUCHAR copy = room.data() + (64 - (ULONG_PTR)room.data() % 64) + ((ULONG_PTR)session + 8) % 64;
        std::memcpy(copy, session, SessionSize);
        // The working area starts at the first 64-byte border at least 8 bytes into the memory.
        // For a session 16 past a border that is offset 48, for its copy 24 past one it is offset
        // 40, so a plain copy of the memory would leave the area in the wrong place.
        ULONG_PTR area = ((ULONG_PTR)copy + 8 + 63) & ~(ULONG_PTR)63;
        ULONG_PTR oldArea = ((ULONG_PTR)session + 8 + 63) & ~(ULONG_PTR)63;
        // The area's offset is between 8 and 71, so SessionSize - 71 bytes from it stay inside
        // both memories. The source is the original, not the copy made above.
        std::memmove((PUCHAR)area, (PUCHAR)session + (oldArea - (ULONG_PTR)session),
            SessionSize - 71); // the working area, from where the original keeps it
        // Comes after the full copy, which brought along the original's address. With it left in
        // place the copy would be refused.
        std::memcpy(copy, &area, sizeof area);

        // The original is finished before the copy, so the copy's correct digest further down
        // shows that the two share no state.
        ASSERT_EQ(Packet(session, ACCEL_SYM_PACKET_LAST, &data, 3 * kind.Block, 2 * kind.Block + 17, digest.data()),
            ACCEL_STATUS_SUCCESS);
        EXPECT_EQ(Bytes(digest.begin(), digest.begin() + kind.Digest), Digest(kind.Md(), data));

        Bytes tail(data.begin() + 3 * kind.Block, data.end());
        ASSERT_EQ(Packet(copy, ACCEL_SYM_PACKET_LAST, &tail, 0, (ULONG)tail.size(), digest.data()),
            ACCEL_STATUS_SUCCESS);
        EXPECT_EQ(Bytes(digest.begin(), digest.begin() + kind.Digest), Digest(kind.Md(), data));
        // The copy lies in room, which TearDown knows nothing of, so it has to be removed here.
        EXPECT_EQ(Table.SymRemoveSession(Sym, copy), ACCEL_STATUS_SUCCESS);

        // A finished session starts over: an empty partial followed by a last packet without
        // buffers gives the digest of the empty message, with nothing left of the previous one.
        ASSERT_EQ(Packet(session, ACCEL_SYM_PACKET_PARTIAL, &data, 0, 0, nullptr), ACCEL_STATUS_SUCCESS);
        ASSERT_EQ(Packet(session, ACCEL_SYM_PACKET_LAST, nullptr, 0, 0, digest.data()), ACCEL_STATUS_SUCCESS);
        EXPECT_EQ(Bytes(digest.begin(), digest.begin() + kind.Digest), Digest(kind.Md(), {}));
    }
}

TEST_F(AccelHash, PacketsAndSetUpsAreChecked)
{
    const HashCase& sha256 = Hashes[2];
    Bytes data = Random(200), digest(64);
    PVOID session = HashSession(sha256);
    // 100 is not a multiple of SHA256's 64-byte block, so it can't be a partial packet.
    EXPECT_EQ(Packet(session, ACCEL_SYM_PACKET_PARTIAL, &data, 0, 100, nullptr), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(Packet(session, ACCEL_SYM_PACKET_NONE, &data, 0, 64, digest.data()), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(Packet(session, ACCEL_SYM_PACKET_WHOLE, &data, 0, 64, nullptr), ACCEL_STATUS_INVALID_PARAM);
    // 150 + 64 = 214 runs past the 200 bytes of the list.
    EXPECT_EQ(Packet(session, ACCEL_SYM_PACKET_WHOLE, &data, 150, 64, digest.data()), ACCEL_STATUS_INVALID_PARAM);
    // An empty message is allowed, even over a list without buffers.
    EXPECT_EQ(Packet(session, ACCEL_SYM_PACKET_WHOLE, nullptr, 0, 0, digest.data()), ACCEL_STATUS_SUCCESS);

    // A copy whose first 8 bytes still name the original's area is no session.
    std::vector<UCHAR> copy(SessionSize + 8);
    std::memcpy(copy.data() + 8, session, SessionSize);
    EXPECT_EQ(Packet(copy.data() + 8, ACCEL_SYM_PACKET_WHOLE, &data, 0, 64, digest.data()),
        ACCEL_STATUS_INVALID_PARAM);
    // Nor is a removed session, nor a cipher session's copy; a cipher session takes whole messages.
    EXPECT_EQ(Table.SymRemoveSession(Sym, session), ACCEL_STATUS_SUCCESS);
    EXPECT_EQ(Packet(session, ACCEL_SYM_PACKET_WHOLE, &data, 0, 64, digest.data()), ACCEL_STATUS_INVALID_PARAM);
    Bytes key = Random(16);
    PVOID cipher = Session(AccelCipherEcb, ACCEL_SYM_ENCRYPT, key);
    EXPECT_EQ(Packet(cipher, ACCEL_SYM_PACKET_PARTIAL, &data, 0, 64, nullptr), ACCEL_STATUS_INVALID_PARAM);
    std::vector<UCHAR> cipherCopy(SessionSize);
    std::memcpy(cipherCopy.data(), cipher, SessionSize);
    ULONG_PTR area = ((ULONG_PTR)cipherCopy.data() + 8 + 63) & ~(ULONG_PTR)63;
    // The address is put right, as for the hash copy above that was accepted, but a cipher session
    // is refused all the same when it is copied.
    std::memcpy(cipherCopy.data(), &area, sizeof area);
    ACCEL_SYM_OP_DATA op{};
    op.Session = cipherCopy.data();
    op.PacketType = ACCEL_SYM_PACKET_WHOLE;
    // One whole ECB block, well within the 200 bytes, so the length gives no cause for refusal.
    op.Length = 16;
    List in;
    MakeList(in, data, {}, false);
    EXPECT_EQ(Table.SymPerformOp(Sym, nullptr, &op, in.Head(), in.Head(), nullptr), ACCEL_STATUS_INVALID_PARAM);

    // As in the cipher checks, each case spoils one field of a valid setup, here SHA256's with its
    // 32-byte digest. A length of 20 would be right for SHA1, so the length is checked against the
    // chosen hash.
    struct Bad {
        const char* Name;
        void (*Change)(ACCEL_SYM_SESSION_SETUP&);
    } bad[] = {
        {"hash id", [](ACCEL_SYM_SESSION_SETUP& s) { s.AuthId = 3; }},
        {"digest length", [](ACCEL_SYM_SESSION_SETUP& s) { s.TagLength = 20; }},
        {"mode", [](ACCEL_SYM_SESSION_SETUP& s) { s.AuthMode = 2; }},
        {"first word", [](ACCEL_SYM_SESSION_SETUP& s) { s.One = 0; }},
    };
    for (const Bad& b : bad) {
        SCOPED_TRACE(b.Name);
        ACCEL_SYM_SESSION_SETUP setup{};
        setup.One = 1;
        setup.Kind = ACCEL_SYM_KIND_HASH;
        setup.AuthId = ACCEL_SYM_HASH_SHA256;
        setup.AuthMode = ACCEL_SYM_AUTH_MODE_PLAIN;
        setup.TagLength = 32;
        b.Change(setup);
        Bytes memory(SessionSize);
        EXPECT_EQ(Table.SymInitSession(Sym, nullptr, &setup, memory.data()), ACCEL_STATUS_INVALID_PARAM);
    }
}
