// Request checks of the dispatcher on captured requests: sizes, opcodes, required outputs,
// variable-field bounds, key-derivation parameter areas and padding records.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dispatch.h"
#include "pymprov.h"

namespace {

// A captured request: the kernel copy, the caller's lengths and an output area.
struct Captured {
    // Value-initialised to zeros, so a request names handle 0 and has zero variable lengths until
    // a test sets them. It holds at least 12 bytes, which leaves room for the constructor's header
    // writes even when Size is smaller.
    std::vector<UCHAR> Copy;
    // Filled with 0xEE so that bytes the dispatcher leaves alone can be told from zeros it wrote.
    std::vector<UCHAR> Output;
    std::vector<UCHAR> Padding;
    PYM_CAPTURED_REQUEST Request = {};

    Captured(ULONG Opcode, ULONG Size, ULONG OutputLength = 0)
        : Copy(Size < 12 ? 12 : Size), Output(OutputLength, 0xEE)
    {
        auto* header = (PYM_REQUEST_HEADER*)Copy.data();
        header->Opcode = Opcode;
        header->Size = Size;
        // Set here and not in Dispatch(), so a test can change the input length or the process id
        // after construction and have the change kept.
        Request.InputLength = Size;
        Request.ProcessId = 0x1234;
    }

    // An unchecked view into Copy: the request must be built large enough for the fields of Record
    // that the test touches.
    template <typename Record>
    Record* As()
    {
        return (Record*)Copy.data();
    }

    // Pointers and lengths are taken from the vectors afresh on each call. A Captured can
    // therefore be returned by value, have its Padding replaced, or be dispatched again without
    // keeping stale addresses.
    NTSTATUS Dispatch(ULONG_PTR* BytesReturned = nullptr)
    {
        Request.Size = ((PYM_REQUEST_HEADER*)Copy.data())->Size;
        Request.Copy = Copy.data();
        Request.CopyLength = (ULONG)Copy.size();
        // An empty vector's data() need not be null, so a missing output area or padding record is
        // passed explicitly as a null pointer with length 0.
        Request.Output = Output.empty() ? nullptr : Output.data();
        Request.OutputLength = (ULONG)Output.size();
        Request.Padding = Padding.empty() ? nullptr : Padding.data();
        Request.PaddingLength = (ULONG)Padding.size();
        // Starts at a value no test expects, so a count the dispatcher failed to write does not
        // pass for 0.
        ULONG_PTR bytes = 0xFF;
        NTSTATUS status = DispatchCngRequest(&Request, &bytes);
        if (BytesReturned != nullptr) {
            *BytesReturned = bytes;
        }
        return status;
    }
};

class Dispatch : public ::testing::Test {
protected:
    // Each test gets its own handle tables; a failed ASSERT here keeps the test body from running
    // without them.
    void SetUp() override { ASSERT_EQ(HandleTablesInitialize(), STATUS_SUCCESS); }
    void TearDown() override { HandleTablesShutdown(); }
};

struct Minimum {
    ULONG Opcode;
    ULONG Size;
    // Smallest accepted output length; 0 means that none is needed and skips the short-output
    // checks.
    ULONG Output;
    NTSTATUS Accepted; // what a well-formed request of that size answers: no object has handle 0
    ULONG Bytes;       // what its failure reply counts
};

// An operation that makes an object still replies when it made none: a 0 handle in the
// first 8 bytes (8 bytes returned; 17 for an agreement, whose reply head is left as it was).
TEST_F(Dispatch, EveryOpcodeRefusesARequestBelowItsMinimum)
{
    const Minimum minimums[] = {
        {0, 144, 8, STATUS_NOT_SUPPORTED, 8}, {1, 24, 0, STATUS_NOT_FOUND, 0}, {2, 160, 0, STATUS_INVALID_HANDLE, 0},
        {3, 20, 0, STATUS_NOT_FOUND, 0}, {4, 41, 0, STATUS_INVALID_HANDLE, 0}, {5, 45, 0, STATUS_INVALID_HANDLE, 0},
        {6, 28, 8, STATUS_INVALID_HANDLE, 8}, {7, 24, 0, STATUS_INVALID_HANDLE, 0},
        {8, 157, 8, STATUS_INVALID_HANDLE, 8}, {9, 536, 0, STATUS_INVALID_HANDLE, 0},
        {10, 541, 0, STATUS_INVALID_HANDLE, 0}, {11, 44, 0, STATUS_INVALID_HANDLE, 0},
        {12, 44, 0, STATUS_INVALID_HANDLE, 0}, {13, 49, 16, STATUS_INVALID_HANDLE, 17},
        {14, 41, 0, STATUS_INVALID_HANDLE, 0}, {15, 20, 0, STATUS_NOT_FOUND, 0},
    };
    for (const Minimum& minimum : minimums) {
        bool derive = minimum.Opcode == PYM_OPCODE_DERIVE_KEY;
        // The smallest well-formed derivation holds an empty name and an empty descriptor.
        Captured accepted(minimum.Opcode, derive ? minimum.Size + 2 + 16 : minimum.Size, minimum.Output);
        if (derive) {
            accepted.As<PYM_OP_DERIVE_KEY>()->cbKdfName = 2;
            accepted.As<PYM_OP_DERIVE_KEY>()->cbParameters = 16;
        }
        ULONG_PTR bytes;
        EXPECT_EQ(accepted.Dispatch(&bytes), minimum.Accepted) << minimum.Opcode;
        EXPECT_EQ(bytes, minimum.Bytes) << minimum.Opcode;
        // For the agreement's 16 output bytes, bytes 0 to 7 must be zero and bytes 8 to 15 must
        // still be 0xEE.
        for (ULONG i = 0; i < minimum.Output; i++) {
            EXPECT_EQ(accepted.Output[i], i < sizeof(PYM_HANDLE) ? 0 : 0xEE) << minimum.Opcode << " byte " << i;
        }

        // One byte less must fail in the size check, which counts no returned bytes, unlike an
        // operation that ran and failed.
        Captured below(minimum.Opcode, minimum.Size - 1, minimum.Output);
        EXPECT_EQ(below.Dispatch(&bytes), STATUS_INVALID_PARAMETER) << minimum.Opcode;
        EXPECT_EQ(bytes, 0u);

        if (minimum.Output > 0) {
            Captured shortOutput(minimum.Opcode, minimum.Size, minimum.Output - 1);
            EXPECT_EQ(shortOutput.Dispatch(), STATUS_INVALID_PARAMETER) << minimum.Opcode;
            Captured noOutput(minimum.Opcode, minimum.Size, 0);
            EXPECT_EQ(noOutput.Dispatch(), STATUS_INVALID_PARAMETER) << minimum.Opcode;
        }
    }
}

TEST_F(Dispatch, SizeAndOpcodeChecksComeFirst)
{
    // 12 bytes is below the minimum of every opcode in the table above, so STATUS_NOT_SUPPORTED
    // shows that the opcode is judged before any minimum size.
    Captured unknown(99, 12);
    EXPECT_EQ(unknown.Dispatch(), STATUS_NOT_SUPPORTED);
    // As a signed number this opcode is -1, which would slip under a check of the upper bound
    // alone.
    Captured negative(0xFFFFFFFF, 12);
    EXPECT_EQ(negative.Dispatch(), STATUS_NOT_SUPPORTED);

    // Size 160 and the 8 output bytes both suffice for this opcode, and so would 150 bytes of
    // input. The only fault is that Size claims more than the caller passed.
    Captured beyondInput(PYM_OPCODE_OPEN_ALGORITHM_PROVIDER, 160, 8);
    beyondInput.Request.InputLength = 150;
    EXPECT_EQ(beyondInput.Dispatch(), STATUS_INVALID_PARAMETER);

    // The limit is inclusive: one byte more is refused, while a request of exactly the limit gets
    // as far as the handle lookup.
    Captured tooLarge(PYM_OPCODE_SET_PROPERTY, PYM_MAX_REQUEST_BYTES + 1);
    EXPECT_EQ(tooLarge.Dispatch(), STATUS_INVALID_PARAMETER);
    Captured largest(PYM_OPCODE_SET_PROPERTY, PYM_MAX_REQUEST_BYTES);
    EXPECT_EQ(largest.Dispatch(), STATUS_INVALID_HANDLE);
}

TEST_F(Dispatch, VariableFieldsMustEndInsideTheRequest)
{
    struct Case {
        const char* Name;
        ULONG Opcode;
        ULONG Size;
        void (*Set)(Captured&);
        // Handle 0 never resolves, so STATUS_INVALID_HANDLE means that the request passed its
        // bounds checks, and STATUS_INVALID_PARAMETER that one of them stopped it.
        NTSTATUS Expected;
    };
    // A signed hash starts at offset 40, one byte before the minimum size of 41. With Size 73, a
    // length of 33 ends exactly at 73 and 34 passes it. A verify hash of 65 would fit in 200
    // bytes, so its refusal comes from a limit of 64. The wrapping signature gives 44 + 0xFFFFFFF0
    // = 28 in 32 bits, which looks in range unless the sum is checked. Filling 510 bytes of a
    // property name leaves its last character zero as the terminator; filling 512 leaves none.
    const Case cases[] = {
        {"hash reaching the spare byte", 4, 41 + 32, [](Captured& c) { c.As<PYM_OP_SIGN_HASH>()->cbHash = 33; },
            STATUS_INVALID_HANDLE},
        {"hash past Size", 4, 41 + 32, [](Captured& c) { c.As<PYM_OP_SIGN_HASH>()->cbHash = 34; },
            STATUS_INVALID_PARAMETER},
        {"hash of 0xFFFFFFFF", 4, 41, [](Captured& c) { c.As<PYM_OP_SIGN_HASH>()->cbHash = 0xFFFFFFFF; },
            STATUS_INVALID_PARAMETER},
        {"verify hash of 64", 5, 200, [](Captured& c) { c.As<PYM_OP_VERIFY_SIGNATURE>()->cbHash = 64; },
            STATUS_INVALID_HANDLE},
        {"verify hash of 65", 5, 200, [](Captured& c) { c.As<PYM_OP_VERIFY_SIGNATURE>()->cbHash = 65; },
            STATUS_INVALID_PARAMETER},
        {"verify signature past Size", 5, 200,
            [](Captured& c) {
                c.As<PYM_OP_VERIFY_SIGNATURE>()->cbHash = 32;
                // Gives 125, where 200 - 44 - 32 = 124 bytes are left after the hash.
                c.As<PYM_OP_VERIFY_SIGNATURE>()->cbSignature = 200 - 44 - 32 + 1;
            },
            STATUS_INVALID_PARAMETER},
        {"signature wrapping around", 5, 200,
            [](Captured& c) { c.As<PYM_OP_VERIFY_SIGNATURE>()->cbSignature = 0xFFFFFFF0; }, STATUS_INVALID_PARAMETER},
        {"blob past Size", 8, 157 + 10, [](Captured& c) { c.As<PYM_OP_IMPORT_KEY_PAIR>()->cbInput = 12; },
            STATUS_INVALID_PARAMETER},
        {"value past Size", 10, 541 + 10, [](Captured& c) { c.As<PYM_OP_SET_PROPERTY>()->cbValue = 12; },
            STATUS_INVALID_PARAMETER},
        {"input and IV filling Size", 11, 44 + 20,
            [](Captured& c) {
                // 44 + 16 + 4 = 64, exactly Size; the fixed part has no spare byte here, so the
                // next case fails with an IV one byte longer.
                c.As<PYM_OP_ENCRYPT>()->cbInput = 16;
                c.As<PYM_OP_ENCRYPT>()->cbIV = 4;
            },
            STATUS_INVALID_HANDLE},
        {"IV past Size", 12, 44 + 20,
            [](Captured& c) {
                c.As<PYM_OP_DECRYPT>()->cbInput = 16;
                c.As<PYM_OP_DECRYPT>()->cbIV = 5;
            },
            STATUS_INVALID_PARAMETER},
        {"export key given", 2, 160, [](Captured& c) { c.As<PYM_OP_EXPORT_KEY>()->ExportKey = 1; },
            STATUS_INVALID_PARAMETER},
        {"algorithm name unterminated", 0, 144,
            [](Captured& c) {
                // Sets the low byte of each UTF-16 character, so no character in the field is zero
                // and the name has no end.
                for (ULONG i = 0; i < PYM_ALGORITHM_NAME_CHARS; i++) {
                    c.Copy[12 + 2 * i] = 'A';
                }
            },
            STATUS_INVALID_PARAMETER},
        {"blob type unterminated", 2, 160,
            [](Captured& c) {
                for (ULONG i = 0; i < PYM_BLOB_TYPE_CHARS; i++) {
                    c.Copy[28 + 2 * i] = 'B';
                }
            },
            STATUS_INVALID_PARAMETER},
        {"property name ending in the last character", 9, 536, [](Captured& c) { std::memset(&c.Copy[20], 'P', 510); },
            STATUS_INVALID_HANDLE},
        {"property name unterminated", 10, 541, [](Captured& c) { std::memset(&c.Copy[20], 'P', 512); },
            STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        // These two opcodes need 8 output bytes. Without them the request would be refused for its
        // output, and the case would no longer test its field.
        ULONG output = c.Opcode == PYM_OPCODE_OPEN_ALGORITHM_PROVIDER || c.Opcode == PYM_OPCODE_IMPORT_KEY_PAIR ? 8 : 0;
        Captured request(c.Opcode, c.Size, output);
        c.Set(request);
        EXPECT_EQ(request.Dispatch(), c.Expected) << c.Name;
    }
}

// A derivation request: the name "HASH", then a descriptor with the given buffers.
struct Derivation {
    // Counts bytes with the NUL: four characters and the terminator take 10.
    ULONG cbKdfName = 10;
    // 0 stands for the number of Lengths; another value makes the descriptor claim a count that
    // its table does not have.
    ULONG cBuffers = 0;
    std::vector<ULONG> Lengths;
    ULONG cbParameters = 0; // 0: what the buffers take
};

// Builds the request from the lengths alone, letting the claimed sizes disagree with the real
// layout while its own writes stay inside Copy.
Captured MakeDerivation(const Derivation& d)
{
    ULONG data = 0;
    for (ULONG length : d.Lengths) {
        data += length;
    }
    // 16 bytes of descriptor, 16 for each table entry, then the data: lengths 16 and 32 give 16 +
    // 32 + 48 = 96.
    ULONG cbParameters = d.cbParameters != 0 ? d.cbParameters : 16 + 16 * (ULONG)d.Lengths.size() + data;
    // The space reserved covers the descriptor and the table even when cbParameters claims less,
    // as in the case that claims 8 bytes, so the writes below cannot run past the vector.
    ULONG area = cbParameters < 16 + 16 * (ULONG)d.Lengths.size() ? 16 + 16 * (ULONG)d.Lengths.size() : cbParameters;
    Captured request(PYM_OPCODE_DERIVE_KEY, 41 + d.cbKdfName + area);
    auto* derive = request.As<PYM_OP_DERIVE_KEY>();
    derive->cbKdfName = d.cbKdfName;
    derive->cbParameters = cbParameters;
    // Copies the four characters without a NUL, which comes from the zeroed Copy. With cbKdfName 8
    // the descriptor follows at once and the name stays unterminated.
    std::memcpy(derive->Data, u"HASH", 8);
    UCHAR* parameters = derive->Data + d.cbKdfName;
    auto* descriptor = (PYM_BUFFER_DESC_WIRE*)parameters;
    descriptor->cBuffers = d.cBuffers != 0 ? d.cBuffers : (ULONG)d.Lengths.size();
    // Loops over Lengths and not over cBuffers, so an inflated count never makes the helper write
    // entries that have no room.
    for (size_t i = 0; i < d.Lengths.size(); i++) {
        ((PYM_BUFFER_WIRE*)(parameters + 16))[i].cbBuffer = d.Lengths[i];
    }
    return request;
}

TEST_F(Dispatch, DerivationParameterAreaRules)
{
    struct Case {
        const char* Name;
        Derivation Request;
        NTSTATUS Expected;
    };
    // The limits are 80 bytes of name and 4096 of parameters. "Buffers beyond the area" claims 88
    // bytes: descriptor and two entries take 48, leaving 40 for 48 bytes of data. Three entries
    // need 16 + 48 = 64 bytes where the area has 48. A count of 0x0FFFFFFF makes a table of
    // 0xFFFFFFF0 bytes, and adding the 16-byte descriptor overflows 32 bits, which has its own
    // status.
    const Case cases[] = {
        {"two buffers", {10, 0, {16, 32}}, STATUS_INVALID_HANDLE},
        {"name of 80 bytes", {80, 0, {16}}, STATUS_INVALID_HANDLE},
        {"name of 82 bytes", {82, 0, {16}}, STATUS_INVALID_PARAMETER},
        {"parameters of 4097 bytes", {10, 0, {4097 - 32}}, STATUS_INVALID_PARAMETER},
        {"parameters of 4096 bytes", {10, 0, {4096 - 32}}, STATUS_INVALID_HANDLE},
        {"buffer of 4097 bytes", {10, 0, {4097}, 4096}, STATUS_INVALID_PARAMETER},
        {"buffers beyond the area", {10, 0, {16, 32}, 16 + 32 + 40}, STATUS_INVALID_PARAMETER},
        {"entries beyond the area", {10, 3, {16}}, STATUS_INVALID_PARAMETER},
        {"count overflowing the table size", {10, 0x0FFFFFFF, {16}}, STATUS_INTEGER_OVERFLOW},
        {"count 0xFFFFFFFF", {10, 0xFFFFFFFF, {16}}, STATUS_INTEGER_OVERFLOW},
        {"area without its descriptor", {10, 0, {}, 8}, STATUS_INVALID_PARAMETER},
        {"name without its NUL", {8, 0, {16}}, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        Captured request = MakeDerivation(c.Request);
        EXPECT_EQ(request.Dispatch(), c.Expected) << c.Name;
    }

    Captured pastSize = MakeDerivation({10, 0, {16}});
    // Adds 2 because 1 would still fit: the area ends one byte before Size, as 40 + 10 + 48 = 98
    // against 99.
    pastSize.As<PYM_OP_DERIVE_KEY>()->cbParameters += 2;
    EXPECT_EQ(pastSize.Dispatch(), STATUS_INVALID_PARAMETER);
}

// A padding record as the user-mode provider builds it.
std::vector<UCHAR> PaddingRecord(const char16_t* Name, ULONG cbLabel, ULONG cbSalt)
{
    // Byte length including the NUL, so "SHA1" gives 10; a null name gives 0 and takes no space in
    // the record.
    ULONG cbName = Name != nullptr ? (ULONG)(std::char_traits<char16_t>::length(Name) + 1) * 2 : 0;
    // The 20-byte head is followed by the name and then the label, whose bytes stay 0xAB. cbSalt
    // is only a number in the head and adds no bytes.
    std::vector<UCHAR> record(20 + cbName + cbLabel, 0xAB);
    PYM_PADDING_INFO_BLOB head = {PYM_PADDING_INFO_MAGIC, (ULONG)record.size(), cbName, cbLabel, cbSalt};
    std::memcpy(record.data(), &head, sizeof(head));
    if (Name != nullptr) {
        std::memcpy(&record[20], Name, cbName);
    }
    return record;
}

TEST(MapUserBuffer, FlagsChooseTheStructure)
{
    PYM_PADDING_INFO storage;
    PVOID info;

    std::vector<UCHAR> pkcs1 = PaddingRecord(u"SHA256", 0, 0);
    for (ULONG flags : {BCRYPT_PAD_PKCS1, BCRYPT_PAD_PKCS1_OPTIONAL_HASH_OID}) {
        ASSERT_EQ(MapUserBuffer(pkcs1.data(), (ULONG)pkcs1.size(), flags, &storage, &info), STATUS_SUCCESS);
        // The result is the caller's own storage, so it must live as long as info is used.
        ASSERT_EQ(info, &storage);
        EXPECT_EQ(std::u16string(storage.Pkcs1.pszAlgId), u"SHA256");
    }

    std::vector<UCHAR> oaep = PaddingRecord(u"SHA1", 8192, 0);
    ASSERT_EQ(MapUserBuffer(oaep.data(), (ULONG)oaep.size(), BCRYPT_PAD_OAEP, &storage, &info), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(storage.Oaep.pszAlgId), u"SHA1");
    // The label is not copied: it points into the record, after the 20-byte head and 10 bytes of
    // name, so the record must outlive the mapped structure.
    EXPECT_EQ(storage.Oaep.pbLabel, oaep.data() + 20 + 10);
    EXPECT_EQ(storage.Oaep.cbLabel, 8192u);

    std::vector<UCHAR> pss = PaddingRecord(u"SHA384", 0, 48);
    ASSERT_EQ(MapUserBuffer(pss.data(), (ULONG)pss.size(), BCRYPT_PAD_PSS, &storage, &info), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(storage.Pss.pszAlgId), u"SHA384");
    EXPECT_EQ(storage.Pss.cbSalt, 48u);

    // Flags must match one padding mode exactly. 6 combines the PKCS1 and OAEP bits and, like no
    // padding, succeeds with a null info.
    for (ULONG flags : {0u, 1u, 6u, 0x20u}) {
        ASSERT_EQ(MapUserBuffer(pss.data(), (ULONG)pss.size(), flags, &storage, &info), STATUS_SUCCESS);
        EXPECT_EQ(info, nullptr) << flags;
    }
    // With no record at all, even a padding flag gives success and a null info.
    ASSERT_EQ(MapUserBuffer(nullptr, 0, BCRYPT_PAD_PSS, &storage, &info), STATUS_SUCCESS);
    EXPECT_EQ(info, nullptr);
}

TEST(MapUserBuffer, NameIsUsedOnlyWhenTheRecordHasOne)
{
    PYM_PADDING_INFO storage;
    PVOID info;
    // With cbName 0 the label follows the head directly, so a name pointer set regardless would
    // read label bytes as text. It must be null instead.
    std::vector<UCHAR> labelOnly = PaddingRecord(nullptr, 16, 0);
    ASSERT_EQ(MapUserBuffer(labelOnly.data(), (ULONG)labelOnly.size(), BCRYPT_PAD_PKCS1, &storage, &info),
        STATUS_SUCCESS);
    EXPECT_EQ(storage.Pkcs1.pszAlgId, nullptr);
    ASSERT_EQ(MapUserBuffer(labelOnly.data(), (ULONG)labelOnly.size(), BCRYPT_PAD_OAEP, &storage, &info),
        STATUS_SUCCESS);
    EXPECT_EQ(storage.Oaep.pszAlgId, nullptr);
    EXPECT_EQ(storage.Oaep.cbLabel, 16u);
}

TEST(MapUserBuffer, MalformedRecordsAreRefused)
{
    struct Case {
        const char* Name;
        void (*Break)(std::vector<UCHAR>&);
    };
    // The intact record is 20 + 10 + 4 = 34 bytes, and each case breaks one rule. The huge cbName
    // makes 20 + 0xFFFFFFF0 + 4 wrap to 8, which would pass a plain 32-bit comparison with 34.
    // Index 28 is the low byte of the name's terminator.
    const Case cases[] = {
        {"shorter than its head", [](std::vector<UCHAR>& r) { r.resize(19); }},
        {"total above the locked size", [](std::vector<UCHAR>& r) { ((PYM_PADDING_INFO_BLOB*)r.data())->TotalSize += 1; }},
        {"label past the total", [](std::vector<UCHAR>& r) { ((PYM_PADDING_INFO_BLOB*)r.data())->cbLabel += 1; }},
        {"name length wrapping", [](std::vector<UCHAR>& r) { ((PYM_PADDING_INFO_BLOB*)r.data())->cbName = 0xFFFFFFF0; }},
        {"name without its NUL", [](std::vector<UCHAR>& r) { r[20 + 8] = 'X'; }},
    };
    for (const Case& c : cases) {
        std::vector<UCHAR> record = PaddingRecord(u"SHA1", 4, 0);
        c.Break(record);
        PYM_PADDING_INFO storage;
        PVOID info;
        EXPECT_EQ(MapUserBuffer(record.data(), (ULONG)record.size(), BCRYPT_PAD_OAEP, &storage, &info),
            STATUS_INVALID_PARAMETER)
            << c.Name;
    }
}

TEST_F(Dispatch, PaddingRecordIsCheckedBeforeTheOperation)
{
    // A failed PaddingStatus must come back unchanged. The request's handle is 0, so
    // STATUS_INVALID_HANDLE here would mean that the operation had been tried first.
    for (NTSTATUS missing : {STATUS_INVALID_PARAMETER, STATUS_INSUFFICIENT_RESOURCES}) {
        Captured request(PYM_OPCODE_SIGN_HASH, 41);
        request.Request.PaddingStatus = missing;
        EXPECT_EQ(request.Dispatch(), missing);
    }

    Captured broken(PYM_OPCODE_ENCRYPT, 44);
    broken.As<PYM_OP_ENCRYPT>()->Flags = BCRYPT_PAD_OAEP;
    broken.Padding = PaddingRecord(u"SHA1", 0, 0);
    // The intact record passes, leaving only the handle to fail; the same request is then
    // dispatched again with its name damaged.
    EXPECT_EQ(broken.Dispatch(), STATUS_INVALID_HANDLE);
    std::memset(&broken.Padding[20], 'X', 10); // the name loses its NUL
    EXPECT_EQ(broken.Dispatch(), STATUS_INVALID_PARAMETER);
    // A broken record is refused whatever the flags.
    broken.As<PYM_OP_ENCRYPT>()->Flags = 6;
    // Flags of 6 select no structure, yet the record is still validated.
    EXPECT_EQ(broken.Dispatch(), STATUS_INVALID_PARAMETER);
}

// Destroy callback that treats the object as an int and counts how often it is called.
NTSTATUS CountDestroy(PVOID Object)
{
    (*(int*)Object)++;
    return STATUS_SUCCESS;
}

TEST_F(Dispatch, CloseOperationsCloseOnlyTheRequestingProcessesHandles)
{
    int destroyed = 0;
    // Owned by 0x1234, the process id Captured uses by default. The counter itself is the object,
    // so it must outlive the handle.
    PYM_HANDLE handle = HandleCreateKey(0x1234, &destroyed, CountDestroy);
    for (ULONG opcode : {PYM_OPCODE_CLOSE_ALGORITHM_PROVIDER, PYM_OPCODE_DESTROY_KEY, PYM_OPCODE_DESTROY_SECRET}) {
        Captured other(opcode, 24);
        other.As<PYM_REQUEST_HEADER>()->Handle = handle;
        other.Request.ProcessId = 0x5678;
        // A handle of another process is answered like one that does not exist, and its destroy
        // callback must not run.
        EXPECT_EQ(other.Dispatch(), STATUS_NOT_FOUND) << opcode;
    }
    EXPECT_EQ(destroyed, 0);

    Captured close(PYM_OPCODE_DESTROY_SECRET, 20);
    close.As<PYM_REQUEST_HEADER>()->Handle = handle;
    EXPECT_EQ(close.Dispatch(), STATUS_SUCCESS);
    EXPECT_EQ(destroyed, 1);
    // The first close removed the handle, so repeating the same request finds nothing.
    EXPECT_EQ(close.Dispatch(), STATUS_NOT_FOUND);
}

}  // namespace
