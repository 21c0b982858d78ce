// The RSA adapter through UPymProv's fronts on PYMProv with a simulated accelerator: sizes and
// refusals before sending, the padding records PYMProv reads, each padding checked against the
// primitive provider both ways, blobs refused before their key size is read, and key sizes
// that follow "KeyLength".
#include "adapter_fixture.h"
#include "rsa_fixed_key.h"

#include <hyl/heap.h>

#include <winerror.h>

#include <cstring>
#include <thread>

namespace {

// Runs RSA calls through UPymProv's fronts on one fixed 2048-bit key, which the fixture imports
// before each test body. A test reads the count of sent requests before and after a call, so the
// difference shows whether the adapter refused locally or went to PYMProv. The recorded request
// then gives the opcode and padding record, while the accelerator's entry counters show where the
// arithmetic ran. Most tests turn fail-over off first, because otherwise the software twin could
// answer a refused call and hide its status. Correctness is judged by the primitive provider,
// which holds the same key through exported or imported blobs.
constexpr ULONG PublicEntry = 15, PrivateEntry = 16;

// Signing takes a finished digest, so the byte values are arbitrary. The length is not: it has to
// be the 32 bytes of the SHA-256 that the padding structures below name.
const Bytes Hash32(32, 0x5A);

class RsaAdapterTest : public AdapterTest {
protected:
    // The base SetUp runs first because opening and importing already need the simulated machine.
    // A fatal assertion in SetUp makes GoogleTest skip the test body, so tests may use Key without
    // checking it for null.
    void SetUp() override
    {
        AdapterTest::SetUp();
        Algorithm = Open(BCRYPT_RSA_ALGORITHM);
        Key = Imported(Algorithm, BCRYPT_RSAFULLPRIVATE_BLOB, FromHex(FixedRsaFullPrivateBlobHex));
        ASSERT_NE(Key, nullptr);
    }

    // Exports the public half from the key under test and imports it into the primitive provider.
    // A signature that verifies there therefore vouches for the exported blob as well as for the
    // signing.
    BCRYPT_KEY_HANDLE SoftwarePublicKey()
    {
        return SoftwareKey(BCRYPT_RSA_ALGORITHM, BCRYPT_RSAPUBLIC_BLOB, Export(Key, BCRYPT_RSAPUBLIC_BLOB));
    }

    PVOID Algorithm = nullptr;
    PVOID Key = nullptr;
};

// The structures are not const because the fronts take padding as a plain PVOID.
BCRYPT_PKCS1_PADDING_INFO Pkcs1Sha256 = {BCRYPT_SHA256_ALGORITHM};
BCRYPT_PKCS1_PADDING_INFO Pkcs1NoName = {nullptr};
// A 32-byte salt equals the digest length and fits a 2048-bit key easily: PSS with SHA-256 leaves
// room for 256 - 32 - 2 = 222 bytes.
BCRYPT_PSS_PADDING_INFO PssSha256 = {BCRYPT_SHA256_ALGORITHM, 32};

// Each row changes one thing from a signature that works, so the status can be traced to that one
// argument. A size query is answered from the key size the adapter keeps, even with no hash, while
// the same missing hash is refused once there is an output to fill.
TEST_F(RsaAdapterTest, SignAnswersSizesLocallyAndRefusesBeforeSending)
{
    FailOver(false);
    // One buffer serves both sides of the limit: passed with length 4096 it is sent, with 4097 it
    // is refused by the adapter.
    Bytes big(4097, 1);
    struct Case {
        const char* Name;
        PVOID Padding;
        const UCHAR* Hash;
        ULONG HashLength;
        ULONG OutputLength; // 0: no output buffer
        ULONG Flags;
        NTSTATUS Status;
        // Zero means the reported size is not checked for the row. The 255-byte output row does
        // expect 256, since a caller that gets STATUS_BUFFER_TOO_SMALL needs the size to retry
        // with.
        ULONG Result;
        // Separates the two sources of one status: 4096 and 4097 bytes both end in
        // STATUS_INVALID_PARAMETER, but with 1 and 0 requests sent.
        size_t Sent;
    };
    const Case cases[] = {
        {"no output: the size", &Pkcs1Sha256, Hash32.data(), 32, 0, BCRYPT_PAD_PKCS1, STATUS_SUCCESS, 256, 0},
        {"no output and no hash: the size", &Pkcs1Sha256, nullptr, 0, 0, BCRYPT_PAD_PKCS1, STATUS_SUCCESS, 256, 0},
        {"no hash into an output", &Pkcs1Sha256, nullptr, 0, 256, BCRYPT_PAD_PKCS1, STATUS_INVALID_PARAMETER, 0, 0},
        {"255-byte output", &Pkcs1Sha256, Hash32.data(), 32, 255, BCRYPT_PAD_PKCS1, STATUS_BUFFER_TOO_SMALL, 256, 0},
        {"256-byte output", &Pkcs1Sha256, Hash32.data(), 32, 256, BCRYPT_PAD_PKCS1, STATUS_SUCCESS, 256, 1},
        {"PSS", &PssSha256, Hash32.data(), 32, 256, BCRYPT_PAD_PSS, STATUS_SUCCESS, 256, 1},
        {"PKCS #1 with an optional OID", &Pkcs1Sha256, Hash32.data(), 32, 256, BCRYPT_PAD_PKCS1_OPTIONAL_HASH_OID,
            STATUS_SUCCESS, 256, 1},
        {"4097-byte hash", &Pkcs1NoName, big.data(), 4097, 256, BCRYPT_PAD_PKCS1, STATUS_INVALID_PARAMETER, 0, 0},
        // PYMProv itself refuses a hash of no hash's length.
        {"4096-byte hash is sent", &Pkcs1NoName, big.data(), 4096, 256, BCRYPT_PAD_PKCS1, STATUS_INVALID_PARAMETER,
            0, 1},
        {"no hash", &Pkcs1Sha256, nullptr, 32, 256, BCRYPT_PAD_PKCS1, STATUS_INVALID_PARAMETER, 0, 0},
        {"empty hash", &Pkcs1Sha256, Hash32.data(), 0, 256, BCRYPT_PAD_PKCS1, STATUS_INVALID_PARAMETER, 0, 0},
        {"no padding information", nullptr, Hash32.data(), 32, 256, BCRYPT_PAD_PKCS1, STATUS_INVALID_PARAMETER, 0, 0},
        {"flags 0", &Pkcs1Sha256, Hash32.data(), 32, 256, 0, STATUS_INVALID_PARAMETER, 0, 0},
        {"OAEP flags", &Pkcs1Sha256, Hash32.data(), 32, 256, BCRYPT_PAD_OAEP, STATUS_INVALID_PARAMETER, 0, 0},
        {"PSS without a hash name", &Pkcs1NoName, Hash32.data(), 32, 256, BCRYPT_PAD_PSS, STATUS_INVALID_PARAMETER, 0,
            0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Bytes output(c.OutputLength);
        ULONG result = 0;
        // Taken anew for each row, as the counter keeps growing over the test.
        size_t before = SentOf(PYM_OPCODE_SIGN_HASH);
        // A null output has to be passed explicitly, because data() of an empty vector need not be
        // null, and a null output is what marks a size query.
        EXPECT_EQ(PymSignHash(Key, c.Padding, (PUCHAR)c.Hash, c.HashLength, c.OutputLength ? output.data() : nullptr,
                      c.OutputLength, &result, c.Flags),
            c.Status);
        EXPECT_EQ(SentOf(PYM_OPCODE_SIGN_HASH) - before, c.Sent);
        if (c.Result != 0) {
            EXPECT_EQ(result, c.Result);
        }
    }
}

// What the adapter refuses goes to the key's software twin when fail-over is on, and fails with
// the slot's status when it is off; nothing of it is sent.
TEST_F(RsaAdapterTest, RefusalsRunOnTheTwinWithFailOverOnly)
{
    // One byte over the longest label the adapter puts in a padding record, which is 8192 bytes.
    Bytes label(8193, 0x4C);
    BCRYPT_OAEP_PADDING_INFO longLabel = {BCRYPT_SHA256_ALGORITHM, label.data(), 8193};
    // The whole array is the message, trailing zeros included, so 16 bytes have to come back. OAEP
    // with SHA-256 takes up to 256 - 2 * 32 - 2 = 190 bytes on this key; the label does not reduce
    // that, since only its hash enters the padding.
    UCHAR message[16] = "fifteen bytes!";
    Bytes cipher(256);
    ULONG written = 0;

    FailOver(false);
    EXPECT_EQ(PymEncrypt(Key, message, sizeof(message), &longLabel, nullptr, 0, cipher.data(), 256, &written,
                  BCRYPT_PAD_OAEP),
        STATUS_INVALID_PARAMETER);

    // The arguments stay exactly as in the refused call, so fail-over alone accounts for the
    // different outcome.
    FailOver(true);
    ASSERT_EQ(PymEncrypt(Key, message, sizeof(message), &longLabel, nullptr, 0, cipher.data(), 256, &written,
                  BCRYPT_PAD_OAEP),
        STATUS_SUCCESS);
    ASSERT_EQ(written, 256u);
    Bytes plain(256);
    // Decryption needs the same over-long label, so it is refused by the adapter and handed to the
    // twin too. It succeeds only if the twin holds the same private key that the encryption was
    // made for.
    ASSERT_EQ(PymDecrypt(Key, cipher.data(), 256, &longLabel, nullptr, 0, plain.data(), 256, &written,
                  BCRYPT_PAD_OAEP),
        STATUS_SUCCESS);
    // The second call has overwritten written, which now holds the plaintext length of 16 instead
    // of 256.
    EXPECT_EQ(Bytes(plain.begin(), plain.begin() + written), Bytes(message, message + sizeof(message)));
    // Comparing with zero rather than with an earlier count works because neither SetUp nor the
    // test has any other encryption or decryption.
    EXPECT_EQ(SentOf(PYM_OPCODE_ENCRYPT), 0u);
    EXPECT_EQ(SentOf(PYM_OPCODE_DECRYPT), 0u);
}

// Builds the expected record by hand: head, then name, then label, with no gap between them. For
// u"SHA256" the name takes 14 bytes, six two-byte characters and a two-byte terminator, so with an
// 8192-byte label the total in the head is sizeof(head) + 14 + 8192. The lengths are passed
// separately from the contents, so the tables state the numbers they expect.
Bytes Record(ULONG NameBytes, ULONG LabelBytes, ULONG Salt, const std::u16string& Name, const Bytes& Label)
{
    Bytes record(sizeof(PYM_PADDING_INFO_BLOB));
    PYM_PADDING_INFO_BLOB head = {PYM_PADDING_INFO_MAGIC, (ULONG)sizeof(head) + NameBytes + LabelBytes, NameBytes,
        LabelBytes, Salt};
    std::memcpy(record.data(), &head, sizeof(head));
    // A record without a name has no name bytes at all, not even a terminator, so a label would
    // follow the head directly.
    if (NameBytes != 0) {
        Bytes name = Wide(Name);
        record.insert(record.end(), name.begin(), name.end());
    }
    record.insert(record.end(), Label.begin(), Label.end());
    return record;
}

TEST_F(RsaAdapterTest, PaddingRecordsCarryNameLabelAndSaltAsPymprovReadsThem)
{
    FailOver(false);
    Bytes label(8192, 0x4C);
    BCRYPT_OAEP_PADDING_INFO oaep = {BCRYPT_SHA256_ALGORITHM, label.data(), 8192};
    // The length declares one byte more than the buffer holds, so the adapter has to refuse on the
    // length alone, before it copies the label.
    BCRYPT_OAEP_PADDING_INFO longLabel = {BCRYPT_SHA256_ALGORITHM, label.data(), 8193};
    BCRYPT_OAEP_PADDING_INFO noName = {nullptr, label.data(), 16};
    BCRYPT_OAEP_PADDING_INFO noLabel = {BCRYPT_SHA256_ALGORITHM, nullptr, 0};
    // A length without an address has to be refused, whereas noLabel, null with length 0, is a
    // valid empty label.
    BCRYPT_OAEP_PADDING_INFO missingLabel = {BCRYPT_SHA256_ALGORITHM, nullptr, 5};
    UCHAR message[32] = "the message";
    Bytes cipher(256);
    ULONG written = 0;

    struct Case {
        const char* Name;
        ULONG Opcode;
        PVOID Padding;
        ULONG Flags;
        NTSTATUS Status;
        bool Sent;
        Bytes Record; // empty: no record
    };
    // The raw encryption row passes OAEP information on purpose: the flags decide whether a record
    // is built, and a padding pointer given with BCRYPT_PAD_NONE is ignored. The PSS row differs
    // from the PKCS #1 row only in its salt of 32.
    const Case cases[] = {
        {"PKCS #1 signature without a name", PYM_OPCODE_SIGN_HASH, &Pkcs1NoName, BCRYPT_PAD_PKCS1, STATUS_SUCCESS,
            true, Record(0, 0, 0, u"", {})},
        {"PKCS #1 signature", PYM_OPCODE_SIGN_HASH, &Pkcs1Sha256, BCRYPT_PAD_PKCS1, STATUS_SUCCESS, true,
            Record(14, 0, 0, u"SHA256", {})},
        {"PSS signature: the salt, no label", PYM_OPCODE_SIGN_HASH, &PssSha256, BCRYPT_PAD_PSS, STATUS_SUCCESS, true,
            Record(14, 0, 32, u"SHA256", {})},
        {"OAEP encryption with an 8192-byte label", PYM_OPCODE_ENCRYPT, &oaep, BCRYPT_PAD_OAEP, STATUS_SUCCESS, true,
            Record(14, 8192, 0, u"SHA256", label)},
        {"OAEP encryption without a label", PYM_OPCODE_ENCRYPT, &noLabel, BCRYPT_PAD_OAEP, STATUS_SUCCESS, true,
            Record(14, 0, 0, u"SHA256", {})},
        {"OAEP label of 8193 bytes", PYM_OPCODE_ENCRYPT, &longLabel, BCRYPT_PAD_OAEP, STATUS_INVALID_PARAMETER, false,
            {}},
        {"OAEP label of 5 bytes at no address", PYM_OPCODE_ENCRYPT, &missingLabel, BCRYPT_PAD_OAEP,
            STATUS_INVALID_PARAMETER, false, {}},
        {"OAEP without a name", PYM_OPCODE_ENCRYPT, &noName, BCRYPT_PAD_OAEP, STATUS_INVALID_PARAMETER, false, {}},
        {"raw encryption", PYM_OPCODE_ENCRYPT, &oaep, BCRYPT_PAD_NONE, STATUS_SUCCESS, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Counts requests of every opcode, so a refused call may not send anything else either.
        size_t before = Sent();
        // Signatures share the cipher buffer, since both results are 256 bytes for this key and
        // their contents are not examined here.
        NTSTATUS status = c.Opcode == PYM_OPCODE_SIGN_HASH
                              ? PymSignHash(Key, c.Padding, (PUCHAR)Hash32.data(), 32, cipher.data(), 256, &written,
                                    c.Flags)
                              : PymEncrypt(Key, message, sizeof(message), c.Padding, nullptr, 0, cipher.data(), 256,
                                    &written, c.Flags);
        EXPECT_EQ(status, c.Status);
        // Fatal, because if nothing was sent, LastRecord would return an earlier request and the
        // comparisons below would be about the wrong call.
        ASSERT_EQ(Sent() - before, c.Sent ? 1u : 0u);
        if (c.Sent) {
            Recorded request = LastRecord();
            EXPECT_EQ(Word(request.Input, 0), c.Opcode);
            // Compares the complete record byte for byte; for raw encryption both sides are empty.
            EXPECT_EQ(request.Padding, c.Record);
        }
    }
}

// Watches only what is sent. A record is needed for OAEP, whose hash name and label PYMProv cannot
// know otherwise; for the other two paddings the caller's information is dropped.
TEST_F(RsaAdapterTest, DecryptionsOfPkcs1AndRawSendNoRecordAndOaepDoes)
{
    FailOver(false);
    BCRYPT_OAEP_PADDING_INFO oaep = {BCRYPT_SHA1_ALGORITHM, (PUCHAR)"label", 5};
    BCRYPT_OAEP_PADDING_INFO noLabel = {BCRYPT_SHA1_ALGORITHM, nullptr, 0};
    // Not made by any encryption, so unpadding may well fail; that is why the status of a sent row
    // is not checked. As a number it stays below a full 2048-bit modulus, whose top byte is at
    // least 0x80.
    Bytes cipher(256, 0x01);
    Bytes plain(256);
    ULONG written = 0;
    struct Case {
        const char* Name;
        PVOID Padding;
        ULONG Flags;
        bool Sent;
        bool Record;
    };
    const Case cases[] = {
        {"raw with padding information", &oaep, BCRYPT_PAD_NONE, true, false},
        {"PKCS #1 with padding information", &oaep, BCRYPT_PAD_PKCS1, true, false},
        {"OAEP", &oaep, BCRYPT_PAD_OAEP, true, true},
        {"OAEP without a label", &noLabel, BCRYPT_PAD_OAEP, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        size_t before = SentOf(PYM_OPCODE_DECRYPT);
        NTSTATUS status =
            PymDecrypt(Key, cipher.data(), 256, c.Padding, nullptr, 0, plain.data(), 256, &written, c.Flags);
        ASSERT_EQ(SentOf(PYM_OPCODE_DECRYPT) - before, c.Sent ? 1u : 0u);
        if (c.Sent) {
            EXPECT_EQ(LastRecord().Padding.empty(), !c.Record);
        } else {
            EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
        }
    }
    // An empty ciphertext and a missing one are both stopped in the adapter. Raw decryption needs
    // no padding information, so the null padding cannot be the reason for the refusal.
    size_t before = SentOf(PYM_OPCODE_DECRYPT);
    EXPECT_EQ(PymDecrypt(Key, cipher.data(), 0, nullptr, nullptr, 0, plain.data(), 256, &written, BCRYPT_PAD_NONE),
        STATUS_INVALID_PARAMETER);
    EXPECT_EQ(PymDecrypt(Key, nullptr, 256, nullptr, nullptr, 0, plain.data(), 256, &written, BCRYPT_PAD_NONE),
        STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SentOf(PYM_OPCODE_DECRYPT), before);
}

// Signatures of the kernel path verify in the primitive provider and the other way round;
// ciphertexts of either decrypt in the other. The accelerator did the private-key work.
TEST_F(RsaAdapterTest, EveryPaddingAgreesWithThePrimitiveProviderBothWays)
{
    FailOver(false);
    BCRYPT_KEY_HANDLE software = SoftwarePublicKey();
    BCRYPT_KEY_HANDLE softwarePrivate =
        SoftwareKey(BCRYPT_RSA_ALGORITHM, BCRYPT_RSAFULLPRIVATE_BLOB, FromHex(FixedRsaFullPrivateBlobHex));
    // Read after the software keys are made, so that exporting and importing do not count towards
    // the growth checked at the end.
    ULONG64 privateCalls = Calls(PrivateEntry);
    ULONG64 publicCalls = Calls(PublicEntry);

    struct Signature {
        const char* Name;
        PVOID Padding;
        ULONG Flags;
    };
    const Signature signatures[] = {
        {"PKCS #1", &Pkcs1Sha256, BCRYPT_PAD_PKCS1},
        {"PSS", &PssSha256, BCRYPT_PAD_PSS},
    };
    // One buffer goes through three stages: the kernel path's signature checked in software, the
    // software signature written over it and checked on the kernel path, and that same signature
    // with one bit flipped. The last stage keeps a verification that accepts everything from
    // passing.
    for (const Signature& s : signatures) {
        SCOPED_TRACE(s.Name);
        Bytes signature(256);
        ULONG written = 0;
        ASSERT_EQ(PymSignHash(Key, s.Padding, (PUCHAR)Hash32.data(), 32, signature.data(), 256, &written, s.Flags),
            STATUS_SUCCESS);
        EXPECT_EQ(BCryptVerifySignature(software, s.Padding, (PUCHAR)Hash32.data(), 32, signature.data(), 256, s.Flags),
            STATUS_SUCCESS);
        ASSERT_EQ(BCryptSignHash(softwarePrivate, s.Padding, (PUCHAR)Hash32.data(), 32, signature.data(), 256,
                      &written, s.Flags),
            STATUS_SUCCESS);
        EXPECT_EQ(PymVerifySignature(Key, s.Padding, (PUCHAR)Hash32.data(), 32, signature.data(), 256, s.Flags),
            STATUS_SUCCESS);
        signature[10] ^= 1;
        EXPECT_NE(PymVerifySignature(Key, s.Padding, (PUCHAR)Hash32.data(), 32, signature.data(), 256, s.Flags),
            STATUS_SUCCESS);
    }

    BCRYPT_OAEP_PADDING_INFO oaep = {BCRYPT_SHA256_ALGORITHM, (PUCHAR)"label", 5};
    // An empty label is still hashed into OAEP, so both sides have to treat null with length 0
    // alike or decryption fails.
    BCRYPT_OAEP_PADDING_INFO noLabel = {BCRYPT_SHA256_ALGORITHM, nullptr, 0};
    struct Encryption {
        const char* Name;
        PVOID Padding;
        ULONG Flags;
    };
    const Encryption encryptions[] = {
        {"PKCS #1", nullptr, BCRYPT_PAD_PKCS1},
        {"OAEP", &oaep, BCRYPT_PAD_OAEP},
        {"OAEP without a label", &noLabel, BCRYPT_PAD_OAEP},
    };
    // 41 characters and the terminator make the 42 bytes. That is within both limits for a
    // 256-byte modulus: 245 for PKCS #1 (256 - 11) and 190 for OAEP with SHA-256.
    const UCHAR message[] = "forty-two bytes of a message to be hidden";
    for (const Encryption& e : encryptions) {
        SCOPED_TRACE(e.Name);
        Bytes cipher(256);
        Bytes plain(256);
        ULONG written = 0;
        ASSERT_EQ(PymEncrypt(Key, (PUCHAR)message, sizeof(message), e.Padding, nullptr, 0, cipher.data(), 256, &written,
                      e.Flags),
            STATUS_SUCCESS);
        ASSERT_EQ(BCryptDecrypt(softwarePrivate, cipher.data(), 256, e.Padding, nullptr, 0, plain.data(), 256,
                      &written, e.Flags),
            STATUS_SUCCESS);
        EXPECT_EQ(Bytes(plain.begin(), plain.begin() + written), Bytes(message, message + sizeof(message)));
        ASSERT_EQ(BCryptEncrypt(software, (PUCHAR)message, sizeof(message), e.Padding, nullptr, 0, cipher.data(), 256,
                      &written, e.Flags),
            STATUS_SUCCESS);
        // Both directions recover the same message, so without clearing the buffer a decryption
        // that wrote nothing would pass on the first one's result.
        std::fill(plain.begin(), plain.end(), 0);
        ASSERT_EQ(PymDecrypt(Key, cipher.data(), 256, e.Padding, nullptr, 0, plain.data(), 256, &written, e.Flags),
            STATUS_SUCCESS);
        EXPECT_EQ(Bytes(plain.begin(), plain.begin() + written), Bytes(message, message + sizeof(message)));
    }
    // Checks for growth rather than an exact number, leaving open how many device calls one
    // operation takes.
    EXPECT_GT(Calls(PrivateEntry), privateCalls);
    EXPECT_GT(Calls(PublicEntry), publicCalls);
}

// A blob is measured before its head is read: shorter than the head or than the lengths it
// declares, it is refused unsent, an exponent running past it as bad data. The generic types are
// PYMProv's to read by the blob's magic.
TEST_F(RsaAdapterTest, BlobsShorterThanTheyDeclareAreRefusedUnsent)
{
    FailOver(false);
    Bytes full = FromHex(FixedRsaFullPrivateBlobHex);
    Bytes publicBlob = Export(Key, BCRYPT_RSAPUBLIC_BLOB);
    Bytes privateBlob = Export(Key, BCRYPT_RSAPRIVATE_BLOB);
    Bytes wrapped = publicBlob;
    // The largest exponent length makes a 32-bit sum wrap: the 24-byte head plus 0xFFFFFFFF gives
    // 23, which would seem to fit in the blob. The row passes only if the length check does not
    // fall for that.
    ULONG wrap = 0xFFFFFFFF;
    std::memcpy(wrapped.data() + offsetof(BCRYPT_RSAKEY_BLOB, cbPublicExp), &wrap, sizeof(wrap));
    struct Case {
        const char* Name;
        LPCWSTR Type;
        Bytes Blob;
        NTSTATUS Status;
    };
    // Public blobs show the order of the checks. With 23 bytes the head is incomplete, giving
    // STATUS_INVALID_PARAMETER; with 24 the head can be read but its exponent lies past the end,
    // giving NTE_BAD_DATA; one byte short of the whole, the exponent fits and the modulus does
    // not, giving STATUS_INVALID_PARAMETER again.
    const Case cases[] = {
        {"an exponent past the blob", BCRYPT_RSAPUBLIC_BLOB, wrapped, NTE_BAD_DATA},
        {"a head alone", BCRYPT_RSAPUBLIC_BLOB,
            Bytes(publicBlob.begin(), publicBlob.begin() + sizeof(BCRYPT_RSAKEY_BLOB)), NTE_BAD_DATA},
        {"four bytes", BCRYPT_RSAPUBLIC_BLOB, Bytes(publicBlob.begin(), publicBlob.begin() + 4),
            STATUS_INVALID_PARAMETER},
        {"one byte short of the head", BCRYPT_RSAPUBLIC_BLOB,
            Bytes(publicBlob.begin(), publicBlob.begin() + sizeof(BCRYPT_RSAKEY_BLOB) - 1), STATUS_INVALID_PARAMETER},
        {"public, one byte short", BCRYPT_RSAPUBLIC_BLOB, Bytes(publicBlob.begin(), publicBlob.end() - 1),
            STATUS_INVALID_PARAMETER},
        {"private, one byte short", BCRYPT_RSAPRIVATE_BLOB, Bytes(privateBlob.begin(), privateBlob.end() - 1),
            STATUS_INVALID_PARAMETER},
        {"full private, one byte short", BCRYPT_RSAFULLPRIVATE_BLOB, Bytes(full.begin(), full.end() - 1),
            STATUS_INVALID_PARAMETER},
        {"public", BCRYPT_RSAPUBLIC_BLOB, publicBlob, STATUS_SUCCESS},
        {"private", BCRYPT_RSAPRIVATE_BLOB, privateBlob, STATUS_SUCCESS},
        {"full private", BCRYPT_RSAFULLPRIVATE_BLOB, full, STATUS_SUCCESS},
        {"PUBLICBLOB", BCRYPT_PUBLIC_KEY_BLOB, publicBlob, STATUS_SUCCESS},
        {"PRIVATEBLOB", BCRYPT_PRIVATE_KEY_BLOB, privateBlob, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        size_t before = SentOf(PYM_OPCODE_IMPORT_KEY_PAIR);
        PVOID key = nullptr;
        EXPECT_EQ(Import(Algorithm, c.Type, c.Blob, &key), c.Status);
        EXPECT_EQ(SentOf(PYM_OPCODE_IMPORT_KEY_PAIR) - before, c.Status == STATUS_SUCCESS ? 1u : 0u);
        if (c.Status == STATUS_SUCCESS) {
            ULONG size = 0;
            // A size query shows that the import also stored the key size in the adapter: 2048
            // bits give 256 bytes, whichever blob type carried the key.
            EXPECT_EQ(PymSignHash(key, &Pkcs1Sha256, (PUCHAR)Hash32.data(), 32, nullptr, 0, &size, BCRYPT_PAD_PKCS1),
                STATUS_SUCCESS);
            EXPECT_EQ(size, 256u);
            // A public key sizes a signature but makes none, short output or not, as the software
            // provider and PYMProv refuse it: unsent, the caller's size as it was.
            ULONG magic;
            // The magic is the first word of the blob and tells public from private. The type
            // string would not do, as PUBLICBLOB and PRIVATEBLOB do not name the algorithm's
            // format.
            std::memcpy(&magic, c.Blob.data(), sizeof(magic));
            Bytes output(256, 0xEE);
            EXPECT_EQ(PymSignHash(key, &Pkcs1Sha256, (PUCHAR)Hash32.data(), 32, output.data(), 256, &size,
                          BCRYPT_PAD_PKCS1),
                magic == BCRYPT_RSAPUBLIC_MAGIC ? STATUS_INVALID_PARAMETER : STATUS_SUCCESS);
            if (magic == BCRYPT_RSAPUBLIC_MAGIC) {
                // The 255-byte output matters because with a private key it gives
                // STATUS_BUFFER_TOO_SMALL; with a public key the refusal has to come before that
                // size check.
                for (ULONG length : {256u, 255u}) {
                    size_t sent = SentOf(PYM_OPCODE_SIGN_HASH);
                    // A marker that no real size matches, so a write to the caller's variable
                    // would show.
                    size = 0xEEEEEEEE;
                    EXPECT_EQ(PymSignHash(key, &Pkcs1Sha256, (PUCHAR)Hash32.data(), 32, output.data(), length, &size,
                                  BCRYPT_PAD_PKCS1),
                        STATUS_INVALID_PARAMETER)
                        << length;
                    EXPECT_EQ(size, 0xEEEEEEEEu) << length;
                    EXPECT_EQ(SentOf(PYM_OPCODE_SIGN_HASH), sent) << length;
                }
            }
        }
    }
}

// The adapter answers size queries from its own copy of the key size, which therefore has to
// follow a length set on the key. A length set on the algorithm must not leak into keys generated
// with an explicit size.
TEST_F(RsaAdapterTest, KeyLengthOnAKeySetsTheSizeSignaturesExpectAndOnTheAlgorithmNothingLocal)
{
    FailOver(false);
    ULONG bits = 3072;
    ASSERT_EQ(PymSetProperty(Algorithm, BCRYPT_KEY_LENGTH, (PUCHAR)&bits, sizeof(bits), 0), STATUS_SUCCESS);
    // Asks for 2048 bits although the algorithm was just given 3072, so the 256 expected below can
    // only come from the key's own length.
    PVOID key = Generate(Algorithm, 2048, false);
    ASSERT_NE(key, nullptr);
    ULONG size = 0;
    EXPECT_EQ(PymSignHash(key, &Pkcs1Sha256, (PUCHAR)Hash32.data(), 32, nullptr, 0, &size, BCRYPT_PAD_PKCS1),
        STATUS_SUCCESS);
    EXPECT_EQ(size, 256u);

    size_t before = SentOf(PYM_OPCODE_SET_PROPERTY);
    ASSERT_EQ(PymSetProperty(key, BCRYPT_KEY_LENGTH, (PUCHAR)&bits, sizeof(bits), 0), STATUS_SUCCESS);
    EXPECT_EQ(SentOf(PYM_OPCODE_SET_PROPERTY), before + 1);
    EXPECT_EQ(PymSignHash(key, &Pkcs1Sha256, (PUCHAR)Hash32.data(), 32, nullptr, 0, &size, BCRYPT_PAD_PKCS1),
        STATUS_SUCCESS);
    // 3072 / 8 = 384 bytes.
    EXPECT_EQ(size, 384u);
    // One byte short of the new size. Had the adapter kept the old 256, this buffer would have
    // been accepted as large enough.
    Bytes signature(383);
    EXPECT_EQ(PymSignHash(key, &Pkcs1Sha256, (PUCHAR)Hash32.data(), 32, signature.data(), 383, &size, BCRYPT_PAD_PKCS1),
        STATUS_BUFFER_TOO_SMALL);

    // A refused value leaves the size alone.
    ULONG odd = 1000;
    EXPECT_NE(PymSetProperty(key, BCRYPT_KEY_LENGTH, (PUCHAR)&odd, sizeof(odd), 0), STATUS_SUCCESS);
    EXPECT_EQ(PymSignHash(key, &Pkcs1Sha256, (PUCHAR)Hash32.data(), 32, nullptr, 0, &size, BCRYPT_PAD_PKCS1),
        STATUS_SUCCESS);
    // Still 384, not the 125 bytes that 1000 bits would give: the stored size may change only once
    // the property has been accepted.
    EXPECT_EQ(size, 384u);
}

TEST_F(RsaAdapterTest, VerificationsOfAnotherSizeAreRefusedUnsent)
{
    FailOver(false);
    // Sized for the longer of the two wrong lengths; one byte either side of 256 is enough to show
    // that the length has to match exactly.
    Bytes signature(257, 0);
    size_t before = SentOf(PYM_OPCODE_VERIFY_SIGNATURE);
    for (ULONG length : {255u, 257u}) {
        EXPECT_EQ(PymVerifySignature(Key, &Pkcs1Sha256, (PUCHAR)Hash32.data(), 32, signature.data(), length,
                      BCRYPT_PAD_PKCS1),
            STATUS_INVALID_PARAMETER);
    }
    // Uses the correct length of 256, so the missing padding information is the only cause left
    // for the refusal.
    EXPECT_EQ(PymVerifySignature(Key, nullptr, (PUCHAR)Hash32.data(), 32, signature.data(), 256, BCRYPT_PAD_PKCS1),
        STATUS_INVALID_PARAMETER);
    EXPECT_EQ(SentOf(PYM_OPCODE_VERIFY_SIGNATURE), before);
}

TEST_F(RsaAdapterTest, OpenFlagsWithoutTheDispatchBitAreRefusedBySlot)
{
    // The slot is called directly from the algorithm table, because the front stops these flags
    // itself and the slot's own check would never run.
    const PYM_ALG_OPS& ops = FindAlgorithm(BCRYPT_RSA_ALGORITHM)->Ops;
    struct Case {
        ULONG Flags;
        NTSTATUS Status;
    };
    for (const Case& c : {Case{0, STATUS_SUCCESS}, Case{BCRYPT_PROV_DISPATCH, STATUS_SUCCESS},
             Case{2, STATUS_INVALID_PARAMETER}, Case{4, STATUS_INVALID_PARAMETER}}) {
        SCOPED_TRACE(c.Flags);
        // Made without the front, so the object has no kernel handle until OpenAlgorithm stores
        // one; a refused open must leave it at zero.
        PPYM_ALG_OBJECT object = CreateAlgorithmObject(BCRYPT_RSA_ALGORITHM, 0);
        ASSERT_NE(object, nullptr);
        size_t before = SentOf(PYM_OPCODE_OPEN_ALGORITHM_PROVIDER);
        EXPECT_EQ(ops.OpenAlgorithm(object, BCRYPT_RSA_ALGORITHM, c.Flags), c.Status);
        EXPECT_EQ(SentOf(PYM_OPCODE_OPEN_ALGORITHM_PROVIDER) - before, c.Status == STATUS_SUCCESS ? 1u : 0u);
        EXPECT_EQ(object->Header.KernelHandle != 0, c.Status == STATUS_SUCCESS);
        // The kernel handle is closed before the object is freed, as the object holds the value
        // needed to close it.
        if (object->Header.KernelHandle != 0) {
            EXPECT_EQ(ops.CloseAlgorithm(object, 0), STATUS_SUCCESS);
        }
        FreeAlgorithmObject(object);
    }
    // Through the front, flags 2 never reach the slot.
    PVOID algorithm = nullptr;
    EXPECT_EQ(PymOpenAlgorithmProvider(&algorithm, BCRYPT_RSA_SIGN_ALGORITHM, 2), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(algorithm, nullptr);
}

// Each request carries its own padding record: threads signing with one key under different
// salts and hashes at once each get signatures of their own padding.
TEST_F(RsaAdapterTest, ThreadsSigningOneKeyWithTheirOwnPaddingEachGetTheirOwnSignatures)
{
    FailOver(false);
    BCRYPT_KEY_HANDLE software = SoftwarePublicKey();
    constexpr int Threads = 8;
    // Each thread writes only its own element. Separate ints may be written at once without a
    // lock, which would not hold for the packed bits of std::vector<bool>.
    std::vector<int> verified(Threads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; t++) {
        // t is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            // Thread 3 signs a 32-byte hash under SHA-256 with a 12-byte salt, thread 4 a 48-byte
            // hash under SHA-384 with a 16-byte salt. No two threads share a salt length, and
            // thread 0 covers the empty salt.
            BCRYPT_PSS_PADDING_INFO pss = {t % 2 ? BCRYPT_SHA256_ALGORITHM : BCRYPT_SHA384_ALGORITHM, (ULONG)t * 4};
            Bytes hash(t % 2 ? 32 : 48, (UCHAR)t);
            for (int round = 0; round < 5; round++) {
                Bytes signature(256);
                ULONG written = 0;
                if (PymSignHash(Key, &pss, hash.data(), (ULONG)hash.size(), signature.data(), 256, &written,
                        BCRYPT_PAD_PSS) == STATUS_SUCCESS &&
                    BCryptVerifySignature(software, &pss, hash.data(), (ULONG)hash.size(), signature.data(), written,
                        BCRYPT_PAD_PSS) == STATUS_SUCCESS) {
                    verified[t]++;
                }
            }
        });
    }
    // Joining comes before the counts are read, and it also keeps the locals captured by reference
    // alive until the last thread is done.
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(verified, std::vector<int>(Threads, 5));
}

// PYMProv exports plain blobs only: an export wrapped by another key is never answered with the
// key in the clear, and the kernel path is not asked for it.
TEST_F(RsaAdapterTest, AnExportUnderAnExportKeyNeverHandsOutThePlainBlob)
{
    PVOID wrapping = Imported(Algorithm, BCRYPT_RSAFULLPRIVATE_BLOB, FromHex(FixedRsaFullPrivateBlobHex));
    ASSERT_NE(wrapping, nullptr);
    // Both settings matter: with fail-over on, the software twin holds the same private key and
    // could otherwise answer with it.
    for (bool failOver : {false, true}) {
        SCOPED_TRACE(failOver ? "fail-over on" : "fail-over off");
        FailOver(failOver);
        // Larger than the plain blob, which is 1176 bytes plus the exponent for a 2048-bit key, so
        // a short buffer cannot explain the failure. The fill shows whether even part of a key was
        // written.
        Bytes blob(2048, 0xEE);
        ULONG size = 0;
        size_t before = SentOf(PYM_OPCODE_EXPORT_KEY);
        EXPECT_FALSE(NT_SUCCESS(PymExportKey(Key, wrapping, BCRYPT_RSAFULLPRIVATE_BLOB, blob.data(),
            (ULONG)blob.size(), &size, 0)));
        EXPECT_EQ(SentOf(PYM_OPCODE_EXPORT_KEY), before);
        EXPECT_EQ(blob, Bytes(2048, 0xEE));
    }
}

// Builds on the machine folder alone, without AdapterTest's set-up, so that the library can be
// attached with no transport in place.
class RsaWithoutDeviceTest : public MachineFolderTest {};

TEST_F(RsaWithoutDeviceTest, OpeningFailsUnsuccessfulAndLeavesNothing)
{
    // The transport has to be gone before the attach call, after which the device handle is
    // expected to be invalid.
    HylWin32SetKernelTransport(nullptr);
    DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
    ASSERT_EQ(GetDeviceHandle(), INVALID_HANDLE_VALUE);
    // Read after the attach, so what the library allocates for itself does not count and only
    // blocks left behind by the failed opens would show.
    LONG64 blocks = HylHeapLiveBlocks();
    for (LPCWSTR name : {BCRYPT_RSA_ALGORITHM, BCRYPT_RSA_SIGN_ALGORITHM}) {
        // A non-null start value proves that the front itself clears the caller's handle on
        // failure.
        PVOID algorithm = (PVOID)1;
        EXPECT_EQ(PymOpenAlgorithmProvider(&algorithm, name, 0), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(algorithm, nullptr);
    }
    EXPECT_EQ(HylHeapLiveBlocks(), blocks);
    DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
}

} // namespace
