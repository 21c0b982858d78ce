// Every opcode from a request to its front and back: handles handed out, outputs and byte
// counts, and the objects of a process destroyed once when it exits.
#include "testfamily.h"

#include "dispatch.h"
#include "requestsend.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace {

// Lays out the header and the UTF-16 hash name back to back, so the record can go with a request
// as one run of bytes and the reader finds the name right behind the header.
std::vector<UCHAR> Pkcs1Record(const char16_t* Hash)
{
    // The length counts the terminator: "SHA256" gives (6 + 1) * 2 = 14 bytes. The same number
    // sizes the record and goes into the header, so the two cannot disagree.
    ULONG cbName = (ULONG)(std::u16string(Hash).size() + 1) * 2;
    std::vector<UCHAR> record(sizeof(PYM_PADDING_INFO_BLOB) + cbName, 0);
    PYM_PADDING_INFO_BLOB head = {PYM_PADDING_INFO_MAGIC, (ULONG)record.size(), cbName, 0, 0};
    std::memcpy(record.data(), &head, sizeof(head));
    std::memcpy(&record[sizeof(head)], Hash, cbName);
    return record;
}

// Gives each test fresh handle tables on top of the test family, and wraps the request sequences
// that most tests start with.
class Requests : public TestFamilyFixture {
protected:
    // The base fixture comes first and the tables second; TearDown undoes them in reverse, so the
    // tables are shut down while the base fixture's state still stands. A failed ASSERT here keeps
    // the test body from running.
    void SetUp() override
    {
        TestFamilyFixture::SetUp();
        ASSERT_EQ(HandleTablesInitialize(), STATUS_SUCCESS);
    }
    void TearDown() override
    {
        HandleTablesShutdown();
        TestFamilyFixture::TearDown();
    }

    // Failures are recorded with EXPECT, since ASSERT cannot be used in a function that returns a
    // value; the caller then goes on with whatever handle the reply held.
    PYM_HANDLE OpenRequest(const char16_t* Name)
    {
        PYM_OP_OPEN_ALGORITHM_PROVIDER open = {};
        PutName(open.AlgorithmName, Name);
        Sent reply = Send(PYM_OPCODE_OPEN_ALGORITHM_PROVIDER, open, {}, 8);
        EXPECT_EQ(reply.Status, STATUS_SUCCESS);
        return HandleOf(reply);
    }

    // Sends two requests, because a generated key pair cannot be used until it is finalized. The
    // finalize request names the handle that the first reply returned. Length is in bits.
    PYM_HANDLE GenerateRequest(PYM_HANDLE Algorithm, ULONG Length)
    {
        // The header's first three fields stay zero and only the handle is set; the opcode is
        // given to Send as an argument.
        PYM_OP_GENERATE_KEY_PAIR generate = {{0, 0, 0, Algorithm}, Length, 0};
        Sent reply = Send(PYM_OPCODE_GENERATE_KEY_PAIR, generate, {}, 8);
        EXPECT_EQ(reply.Status, STATUS_SUCCESS);
        PYM_HANDLE key = HandleOf(reply);
        PYM_OP_FINALIZE_KEY_PAIR finalize = {{0, 0, 0, key}, 0};
        EXPECT_EQ(Send(PYM_OPCODE_FINALIZE_KEY_PAIR, finalize, {}, 0).Status, STATUS_SUCCESS);
        return key;
    }
};

// Follows one 512-bit key through its whole life with the accelerator absent. The call counts then
// show that signing and key generation stayed in software, and that the destructor slot ran once
// for each key.
TEST_F(Requests, RsaKeyFromOpenToCloseThroughTheSoftwareTwin)
{
    SetAccelerator(Absent);
    PYM_HANDLE rsa = OpenRequest(BCRYPT_RSA_ALGORITHM);
    PYM_HANDLE key = GenerateRequest(rsa, 512);

    std::vector<UCHAR> hash(32, 7);
    // The padding pointer is just 1 and its size 0; the record itself is handed to Send as the
    // last argument.
    PYM_OP_SIGN_HASH sign = {{0, 0, 0, key}, 1, 0, 32, BCRYPT_PAD_PKCS1};
    std::vector<UCHAR> padding = Pkcs1Record(BCRYPT_SHA256_ALGORITHM);
    Sent signature = Send(PYM_OPCODE_SIGN_HASH, sign, hash, 64, padding);
    ASSERT_EQ(signature.Status, STATUS_SUCCESS);
    // A signature is as long as the modulus: 512 / 8 = 64 bytes.
    EXPECT_EQ(signature.Bytes, 64u);

    // The verify request carries the hash and the signature in one data area, hash first; the
    // lengths 32 and 64 in the request tell where one ends and the other begins.
    std::vector<UCHAR> both = hash;
    both.insert(both.end(), signature.Output.begin(), signature.Output.end());
    PYM_OP_VERIFY_SIGNATURE verify = {{0, 0, 0, key}, 1, 0, 32, 64, BCRYPT_PAD_PKCS1};
    EXPECT_EQ(Send(PYM_OPCODE_VERIFY_SIGNATURE, verify, both, 0, padding).Status, STATUS_SUCCESS);
    // Flips one bit of the signature's last byte. The lengths stay right, so the refusal must come
    // from the signature check and not from the request's shape.
    both.back() ^= 1;
    EXPECT_EQ(Send(PYM_OPCODE_VERIFY_SIGNATURE, verify, both, 0, padding).Status, STATUS_INVALID_SIGNATURE);

    // Export: a size query reports the size, then the blob comes back and imports again.
    PYM_OP_EXPORT_KEY exportKey = {{0, 0, 0, key}, 0, {}, 0};
    PutName(exportKey.BlobType, BCRYPT_RSAPUBLIC_BLOB);
    Sent size = Send(PYM_OPCODE_EXPORT_KEY, exportKey, {}, 0);
    EXPECT_EQ(size.Status, STATUS_SUCCESS);
    // A public RSA blob is a 24-byte header, the 3-byte public exponent and the 64-byte modulus,
    // 91 bytes in all.
    EXPECT_EQ(size.Bytes, 24u + 3 + 64);
    Sent blob = Send(PYM_OPCODE_EXPORT_KEY, exportKey, {}, (ULONG)size.Bytes);
    ASSERT_EQ(blob.Status, STATUS_SUCCESS);
    // The import goes to the algorithm's handle, not to the exported key's, and yields a second,
    // independent key object with a handle of its own.
    PYM_OP_IMPORT_KEY_PAIR import = {{0, 0, 0, rsa}, {}, (ULONG)blob.Output.size(), 0, {}};
    PutName(import.BlobType, BCRYPT_RSAPUBLIC_BLOB);
    Sent imported = Send(PYM_OPCODE_IMPORT_KEY_PAIR, import, blob.Output, 8);
    ASSERT_EQ(imported.Status, STATUS_SUCCESS);
    PYM_HANDLE publicKey = HandleOf(imported);

    // Encrypt with the public key, decrypt with the private one.
    std::vector<UCHAR> plain = {'s', 'e', 'c', 'r', 'e', 't'};
    // No padding record goes along here: PKCS #1 encryption needs no hash name, unlike a PKCS #1
    // signature. The 6 bytes of plaintext are well below the 64 - 11 = 53 that a 512-bit key can
    // take.
    PYM_OP_ENCRYPT encrypt = {{0, 0, 0, publicKey}, 0, 0, (ULONG)plain.size(), 0, BCRYPT_PAD_PKCS1};
    Sent cipher = Send(PYM_OPCODE_ENCRYPT, encrypt, plain, 64);
    ASSERT_EQ(cipher.Status, STATUS_SUCCESS);
    PYM_OP_DECRYPT decrypt = {{0, 0, 0, key}, 0, 0, 64, 0, BCRYPT_PAD_PKCS1};
    Sent clear = Send(PYM_OPCODE_DECRYPT, decrypt, cipher.Output, 64);
    ASSERT_EQ(clear.Status, STATUS_SUCCESS);
    // The plaintext is shorter than the 64 bytes offered for it, so the comparison stops at the
    // reported count, which must be 6.
    EXPECT_EQ(std::vector<UCHAR>(clear.Output.begin(), clear.Output.begin() + (long)clear.Bytes), plain);

    PYM_OP_GET_PROPERTY get = {{0, 0, 0, key}, {}, 0};
    PutName(get.Property, BCRYPT_KEY_LENGTH);
    Sent length = Send(PYM_OPCODE_GET_PROPERTY, get, {}, 4);
    ASSERT_EQ(length.Status, STATUS_SUCCESS);
    EXPECT_EQ(length.Bytes, 4u);
    EXPECT_EQ(*(ULONG*)length.Output.data(), 512u);
    PYM_OP_SET_PROPERTY set = {{0, 0, 0, rsa}, {}, 4, 0, {}};
    PutName(set.Property, BCRYPT_KEY_LENGTH);
    // The value is a little-endian ULONG of 1, set on the algorithm handle. The request must be
    // refused as unsupported.
    EXPECT_EQ(Send(PYM_OPCODE_SET_PROPERTY, set, {1, 0, 0, 0}, 0).Status, STATUS_NOT_SUPPORTED);

    // Nothing reached the accelerator; closing destroys each object once.
    EXPECT_EQ(Calls["SignHash"] + Calls["GenerateKeyPair"] + Calls["FinalizeKeyPair"], 0);
    PYM_OP_DESTROY_KEY destroy = {{0, 0, 0, publicKey}};
    EXPECT_EQ(Send(PYM_OPCODE_DESTROY_KEY, destroy, {}, 0).Status, STATUS_SUCCESS);
    // Closing a handle that is already gone answers STATUS_NOT_FOUND, whereas using such a handle
    // in an operation answers STATUS_INVALID_HANDLE, as the last check of this test expects.
    EXPECT_EQ(Send(PYM_OPCODE_DESTROY_KEY, destroy, {}, 0).Status, STATUS_NOT_FOUND);
    EXPECT_EQ(Calls["DestroyKey"], 1);
    // The exit's clean-up thread has finished once the tables are shut down.
    ProcessNotifyRoutine(nullptr, (HANDLE)(ULONG_PTR)Process, FALSE);
    HandleTablesShutdown();
    // One call came from the explicit destroy of the imported public key above, the second from
    // the exit, which destroys the generated key that was still open.
    EXPECT_EQ(Calls["DestroyKey"], 2);
    // The tables must exist again for the next request, and for TearDown, which shuts them down
    // once more. The handle from before the exit must not resolve in the new tables.
    ASSERT_EQ(HandleTablesInitialize(), STATUS_SUCCESS);
    EXPECT_EQ(Send(PYM_OPCODE_SIGN_HASH, sign, hash, 64, padding).Status, STATUS_INVALID_HANDLE);
}

// Asks both an algorithm and a key for the property, with the accelerator usable and absent. The
// output has room for a handle, so the refusal cannot be one of size, and no byte may come back.
TEST_F(Requests, AProcessIsNotToldTheKernelsProviderHandles)
{
    PYM_HANDLE rsa = OpenRequest(BCRYPT_RSA_ALGORITHM);
    PYM_HANDLE key = GenerateRequest(rsa, 512);
    for (AcceleratorState state : {Usable, Absent}) {
        SetAccelerator(state);
        for (PYM_HANDLE handle : {rsa, key}) {
            PYM_OP_GET_PROPERTY get = {{0, 0, 0, handle}, {}, 0};
            PutName(get.Property, BCRYPT_PROVIDER_HANDLE);
            Sent reply = Send(PYM_OPCODE_GET_PROPERTY, get, {}, sizeof(BCRYPT_ALG_HANDLE));
            EXPECT_EQ(reply.Status, STATUS_NOT_SUPPORTED) << StateNames[state];
            EXPECT_EQ(reply.Bytes, 0u) << StateNames[state];
        }
    }
}

// Agrees and derives with the same two keys in both accelerator states, then repeats the agreement
// with outputs too small for the raw secret.
TEST_F(Requests, AgreementReplyAndDerivation)
{
    PYM_HANDLE ecdh = OpenRequest(BCRYPT_ECDH_P256_ALGORITHM);
    PYM_HANDLE mine = GenerateRequest(ecdh, 256);
    PYM_HANDLE theirs = GenerateRequest(ecdh, 256);

    for (AcceleratorState state : {Usable, Absent}) {
        SetAccelerator(state);
        PYM_OP_SECRET_AGREEMENT agreement = {};
        agreement.Header.Handle = mine;
        agreement.PublicKey = theirs;
        agreement.Reply.Length = PYM_AGREEMENT_SECRET_CAPACITY;
        Sent reply = Send(PYM_OPCODE_SECRET_AGREEMENT, agreement, {}, sizeof(PYM_AGREEMENT_REPLY) + 512);
        ASSERT_EQ(reply.Status, STATUS_SUCCESS) << StateNames[state];
        PYM_AGREEMENT_REPLY answer;
        std::memcpy(&answer, reply.Output.data(), sizeof(answer));
        // An accelerator secret comes with its raw bytes; a software one only says where it lives.
        EXPECT_EQ(answer.SoftwareOnly, state == Absent ? 1u : 0u);
        // The software reply's length is not that of the secret but the room offered, here the 512
        // bytes behind the reply's header. P-256's raw secret is 32 bytes, so the byte counts are
        // 528 and 48.
        EXPECT_EQ(answer.Length, state == Absent ? 512u : 32u);
        EXPECT_EQ(reply.Bytes, answer.Length + 16u);

        // "HASH" with SHA256 through the request's own parameter area.
        std::u16string kdf = BCRYPT_KDF_HASH;
        std::u16string sha = BCRYPT_SHA256_ALGORITHM;
        ULONG shaBytes = (ULONG)(sha.size() + 1) * 2;
        // The variable area starts with the KDF's name and its terminator, (4 + 1) * 2 = 10 bytes
        // for "HASH". The buffer descriptor, its entries and then the buffers' data must follow in
        // this order.
        std::vector<UCHAR> variable((PUCHAR)kdf.c_str(), (PUCHAR)kdf.c_str() + (kdf.size() + 1) * 2);
        PYM_BUFFER_DESC_WIRE descriptor = {BCRYPTBUFFER_VERSION, 1, 0};
        PYM_BUFFER_WIRE entry = {shaBytes, KDF_HASH_ALGORITHM, 0};
        variable.insert(variable.end(), (PUCHAR)&descriptor, (PUCHAR)&descriptor + sizeof(descriptor));
        variable.insert(variable.end(), (PUCHAR)&entry, (PUCHAR)&entry + sizeof(entry));
        variable.insert(variable.end(), (PUCHAR)sha.c_str(), (PUCHAR)sha.c_str() + shaBytes);
        // The two lengths split the variable area: first the name's 10 bytes, then the parameters,
        // which are the descriptor, one entry and the 14 bytes of "SHA256".
        PYM_OP_DERIVE_KEY derive = {{0, 0, 0, answer.Secret}, (ULONG)(kdf.size() + 1) * 2,
            (ULONG)(sizeof(descriptor) + sizeof(entry) + shaBytes), 32, 0, {}};
        Sent derived = Send(PYM_OPCODE_DERIVE_KEY, derive, variable, 32);
        EXPECT_EQ(derived.Status, STATUS_SUCCESS) << StateNames[state];
        EXPECT_EQ(derived.Bytes, 32u);
        // With the accelerator usable, the derived bytes are expected to equal the raw secret
        // itself, not a hash of it. That ties the handle used for the derivation to the secret in
        // the reply. The software result is checked for status and length alone.
        if (state == Usable) {
            EXPECT_TRUE(std::equal(derived.Output.begin(), derived.Output.end(), reply.Output.begin() + 16));
        }
        PYM_OP_DESTROY_SECRET destroy = {{0, 0, 0, answer.Secret}};
        EXPECT_EQ(Send(PYM_OPCODE_DESTROY_SECRET, destroy, {}, 0).Status, STATUS_SUCCESS);
    }
    // One secret per accelerator state, so the software secret is destroyed through the same
    // counted slot.
    EXPECT_EQ(Calls["DestroySecret"], 2);

    // The raw bytes stay within the capacity the request names and within the output; a software
    // secret's reply gives back that bounded capacity.
    int destroyed = Calls["DestroySecret"];
    // Each pair is the capacity named in the request and the output's length. The bounds come to
    // min(8, 512) = 8, min(512, 8) = 8 and min(0, 512) = 0, each below the 32 bytes of a raw
    // secret.
    const ULONG shapes[][2] = {{8, 16 + 512}, {512, 16 + 8}, {0, 16 + 512}};
    for (AcceleratorState state : {Usable, Absent}) {
        SetAccelerator(state);
        for (const auto& shape : shapes) {
            PYM_OP_SECRET_AGREEMENT agreement = {};
            agreement.Header.Handle = mine;
            agreement.PublicKey = theirs;
            agreement.Reply.Length = shape[0];
            Sent reply = Send(PYM_OPCODE_SECRET_AGREEMENT, agreement, {}, shape[1]);
            ULONG bound = std::min(shape[0], shape[1] - 16);
            // Bytes behind the bound must still be zero, which shows that nothing was written
            // there. With a 24-byte output the bound ends at the output's end, so that range is
            // empty.
            EXPECT_TRUE(std::all_of(reply.Output.begin() + 16 + bound, reply.Output.end(),
                [](UCHAR byte) { return byte == 0; }))
                << shape[0] << " " << shape[1];
            if (state == Absent) {
                EXPECT_EQ(reply.Status, STATUS_SUCCESS);
                EXPECT_EQ(reply.Bytes, 16u + bound);
            } else {
                // A capacity below the raw secret's 32 bytes makes no secret and no handle.
                EXPECT_EQ(reply.Status, STATUS_BUFFER_TOO_SMALL);
                PYM_HANDLE none = 1;
                std::memcpy(&none, reply.Output.data() + offsetof(PYM_AGREEMENT_REPLY, Secret), sizeof(none));
                EXPECT_EQ(none, 0u);
                // A failed agreement reports the 16-byte reply plus one, 17 bytes. The cross-type
                // test below expects the same count.
                EXPECT_EQ(reply.Bytes, sizeof(PYM_AGREEMENT_REPLY) + 1);
            }
        }
    }
    // The three calls belong to the three refused agreements with the accelerator usable. The
    // software secrets made in this loop are not destroyed by a request here.
    EXPECT_EQ(Calls["DestroySecret"], destroyed + 3);
}

// The kinds of handle a cross-type request names; a foreign handle is another process's
// handle to this process's key.
enum HandleKind { AlgorithmHandle, KeyHandle, SecretHandle, ForeignHandle, HandleKinds };
// Indexed by HandleKind, so the names must keep the order of the enumerators.
const char* const KindNames[] = {"algorithm", "key", "secret", "another process's"};

// An object's address and a copy of its bytes, compared again after each refused request to show
// that the object was not written to.
struct Snapshot {
    PVOID Object;
    std::vector<UCHAR> Bytes;
};

// A handle names an object of the type the operation expects, or the request finds none: a
// secret is not a key (though the test family's secrets carry the key magic), a key not an
// algorithm, and nothing of the object is read or written.
TEST_F(Requests, HandlesResolveOnlyAsTheTypeTheOperationExpects)
{
    PYM_HANDLE rsa = OpenRequest(BCRYPT_RSA_ALGORITHM);
    PYM_HANDLE rsaKey = GenerateRequest(rsa, 512);
    PYM_HANDLE ecdh = OpenRequest(BCRYPT_ECDH_P256_ALGORITHM);
    PYM_HANDLE mine = GenerateRequest(ecdh, 256);
    PYM_HANDLE theirs = GenerateRequest(ecdh, 256);
    PYM_OP_SECRET_AGREEMENT agree = {};
    agree.Header.Handle = mine;
    agree.PublicKey = theirs;
    agree.Reply.Length = PYM_AGREEMENT_SECRET_CAPACITY;
    Sent agreed = Send(PYM_OPCODE_SECRET_AGREEMENT, agree, {}, sizeof(PYM_AGREEMENT_REPLY) + 512);
    ASSERT_EQ(agreed.Status, STATUS_SUCCESS);
    PYM_HANDLE secret;
    // The handle is the reply's first field, so it can be copied from the start of the output.
    std::memcpy(&secret, agreed.Output.data(), sizeof(secret));

    // The order follows HandleKind, because the snapshots made from this list are indexed with
    // KeyHandle below. The sizes are those of the concrete objects, as a handle does not tell how
    // large its object is.
    const std::pair<PYM_HANDLE, size_t> objects[] = {
        {rsa, sizeof(PYM_ALG_OBJECT)}, {rsaKey, sizeof(TEST_KEY)}, {secret, sizeof(TEST_SECRET)}};
    std::vector<Snapshot> snapshots;
    for (const auto& [handle, size] : objects) {
        // The lookup takes a reference that is given back once the bytes are copied. The address
        // stays usable afterwards because these handles are not closed until the last comparison
        // is done.
        PYM_HANDLE_REFERENCE reference;
        PUCHAR object = (PUCHAR)HandleLookup(Process, handle, &reference);
        ASSERT_NE(object, nullptr);
        snapshots.push_back({object, std::vector<UCHAR>(object, object + size)});
        HandleRelease(&reference);
    }
    // Registers the same key object for a second process. Its destructor does nothing, so the key
    // is not destroyed a second time when this entry goes.
    PYM_HANDLE foreign =
        HandleCreateKey(Process + 1, snapshots[KeyHandle].Object, [](PVOID) { return STATUS_SUCCESS; });
    const PYM_HANDLE handles[HandleKinds] = {rsa, rsaKey, secret, foreign};

    // Takes lists the kinds an operation accepts, which the loop skips. FailureBytes is the byte
    // count a refused request reports: 8 where the reply is a handle, 17 for an agreement and 0
    // otherwise.
    const struct {
        const char* Name;
        std::vector<HandleKind> Takes;
        std::function<Sent(PYM_HANDLE)> Request;
        ULONG FailureBytes;
    } operations[] = {
        {"export", {KeyHandle},
            [](PYM_HANDLE Handle) {
                PYM_OP_EXPORT_KEY exportKey = {{0, 0, 0, Handle}, 0, {}, 0};
                PutName(exportKey.BlobType, BCRYPT_RSAPUBLIC_BLOB);
                return Send(PYM_OPCODE_EXPORT_KEY, exportKey, {}, 256);
            },
            0},
        {"sign", {KeyHandle},
            [](PYM_HANDLE Handle) {
                PYM_OP_SIGN_HASH sign = {{0, 0, 0, Handle}, 0, 0, 32, 0};
                return Send(PYM_OPCODE_SIGN_HASH, sign, std::vector<UCHAR>(32, 1), 256);
            },
            0},
        {"verify", {KeyHandle},
            [](PYM_HANDLE Handle) {
                PYM_OP_VERIFY_SIGNATURE verify = {{0, 0, 0, Handle}, 0, 0, 32, 64, 0};
                return Send(PYM_OPCODE_VERIFY_SIGNATURE, verify, std::vector<UCHAR>(96, 1), 0);
            },
            0},
        {"generate", {AlgorithmHandle},
            [](PYM_HANDLE Handle) {
                PYM_OP_GENERATE_KEY_PAIR generate = {{0, 0, 0, Handle}, 512, 0};
                return Send(PYM_OPCODE_GENERATE_KEY_PAIR, generate, {}, 8);
            },
            8},
        {"finalize", {KeyHandle},
            [](PYM_HANDLE Handle) {
                PYM_OP_FINALIZE_KEY_PAIR finalize = {{0, 0, 0, Handle}, 0};
                return Send(PYM_OPCODE_FINALIZE_KEY_PAIR, finalize, {}, 0);
            },
            0},
        {"import", {AlgorithmHandle},
            [](PYM_HANDLE Handle) {
                // Three bytes are no valid key blob, yet the expected answer is the invalid
                // handle, so the handle must be judged before the blob.
                PYM_OP_IMPORT_KEY_PAIR import = {{0, 0, 0, Handle}, {}, 3, 0, {}};
                PutName(import.BlobType, BCRYPT_RSAPUBLIC_BLOB);
                return Send(PYM_OPCODE_IMPORT_KEY_PAIR, import, {1, 2, 3}, 8);
            },
            8},
        {"get property", {AlgorithmHandle, KeyHandle, SecretHandle},
            [](PYM_HANDLE Handle) {
                PYM_OP_GET_PROPERTY get = {{0, 0, 0, Handle}, {}, 0};
                PutName(get.Property, BCRYPT_KEY_LENGTH);
                return Send(PYM_OPCODE_GET_PROPERTY, get, {}, 4);
            },
            0},
        {"set property", {AlgorithmHandle, KeyHandle},
            [](PYM_HANDLE Handle) {
                PYM_OP_SET_PROPERTY set = {{0, 0, 0, Handle}, {}, 4, 0, {}};
                PutName(set.Property, BCRYPT_KEY_LENGTH);
                return Send(PYM_OPCODE_SET_PROPERTY, set, {0, 2, 0, 0}, 0);
            },
            0},
        {"encrypt", {KeyHandle},
            [](PYM_HANDLE Handle) {
                PYM_OP_ENCRYPT encrypt = {{0, 0, 0, Handle}, 0, 0, 8, 0, 0};
                return Send(PYM_OPCODE_ENCRYPT, encrypt, std::vector<UCHAR>(8, 1), 256);
            },
            0},
        {"decrypt", {KeyHandle},
            [](PYM_HANDLE Handle) {
                PYM_OP_DECRYPT decrypt = {{0, 0, 0, Handle}, 0, 0, 64, 0, 0};
                return Send(PYM_OPCODE_DECRYPT, decrypt, std::vector<UCHAR>(64, 1), 256);
            },
            0},
        {"agreement, private key", {KeyHandle},
            [theirs](PYM_HANDLE Handle) {
                // An agreement names two handles. This entry varies the private key's and the next
                // one the public key's, each with a good key in the other place, so that both
                // lookups are tested by themselves.
                PYM_OP_SECRET_AGREEMENT agreement = {};
                agreement.Header.Handle = Handle;
                agreement.PublicKey = theirs;
                agreement.Reply.Length = PYM_AGREEMENT_SECRET_CAPACITY;
                return Send(PYM_OPCODE_SECRET_AGREEMENT, agreement, {}, sizeof(PYM_AGREEMENT_REPLY) + 512);
            },
            17},
        {"agreement, public key", {KeyHandle},
            [mine](PYM_HANDLE Handle) {
                PYM_OP_SECRET_AGREEMENT agreement = {};
                agreement.Header.Handle = mine;
                agreement.PublicKey = Handle;
                agreement.Reply.Length = PYM_AGREEMENT_SECRET_CAPACITY;
                return Send(PYM_OPCODE_SECRET_AGREEMENT, agreement, {}, sizeof(PYM_AGREEMENT_REPLY) + 512);
            },
            17},
        {"derive", {SecretHandle},
            [](PYM_HANDLE Handle) {
                // "HASH" in UTF-16 with its terminator, 10 bytes. The resize appends a descriptor
                // of zeros, that is, one with no buffers.
                std::vector<UCHAR> variable = {'H', 0, 'A', 0, 'S', 0, 'H', 0, 0, 0};
                variable.resize(variable.size() + sizeof(PYM_BUFFER_DESC_WIRE));
                PYM_OP_DERIVE_KEY derive = {{0, 0, 0, Handle}, 10, sizeof(PYM_BUFFER_DESC_WIRE), 32, 0, {}};
                return Send(PYM_OPCODE_DERIVE_KEY, derive, variable, 32);
            },
            0},
    };
    for (const auto& operation : operations) {
        // The foreign handle stands in no Takes list, so each operation is tried with it. For "get
        // property", which accepts the three other kinds, it is the one case left.
        for (int kind = AlgorithmHandle; kind < HandleKinds; kind++) {
            bool fits = std::find(operation.Takes.begin(), operation.Takes.end(), kind) != operation.Takes.end();
            if (fits) {
                continue;
            }
            SCOPED_TRACE(std::string(operation.Name) + " on " + KindNames[kind] + " handle");
            // Cleared before each request so that the sum below counts this request's calls alone.
            // A single slot call would mean that the object had been handed on.
            Calls.clear();
            Sent sent = operation.Request(handles[kind]);
            EXPECT_EQ(sent.Status, STATUS_INVALID_HANDLE);
            EXPECT_EQ(sent.Bytes, operation.FailureBytes);
            int slots = 0;
            for (const auto& [slot, count] : Calls) {
                slots += count;
            }
            EXPECT_EQ(slots, 0);
            // Each of the three objects is compared, not just the one named by the handle, so a
            // write to a neighbour would show as well.
            for (const Snapshot& snapshot : snapshots) {
                EXPECT_EQ(std::memcmp(snapshot.Object, snapshot.Bytes.data(), snapshot.Bytes.size()), 0);
            }
        }
    }

    // A close of any kind closes any handle, through the entry's own destructor.
    const struct {
        ULONG Opcode;
        PYM_HANDLE Handle;
        const char* Destroyed;
    } closes[] = {
        {PYM_OPCODE_CLOSE_ALGORITHM_PROVIDER, secret, "DestroySecret"},
        {PYM_OPCODE_DESTROY_SECRET, rsaKey, "DestroyKey"},
    };
    for (const auto& close : closes) {
        Calls.clear();
        // The same request body serves both opcodes; it is the destroy-secret request, a bare
        // header, with one more field behind it.
        PYM_OP_CLOSE_ALGORITHM_PROVIDER destroy = {{0, 0, 0, close.Handle}, 0};
        // First another process tries the handle and must not find it. The owner's close then
        // succeeds, which shows that the foreign attempt left the entry in place, and the count of
        // 1 covers both attempts.
        EXPECT_EQ(Send(close.Opcode, destroy, {}, 0, {}, Process + 1).Status, STATUS_NOT_FOUND);
        EXPECT_EQ(Send(close.Opcode, destroy, {}, 0).Status, STATUS_SUCCESS);
        EXPECT_EQ(Calls[close.Destroyed], 1) << close.Opcode;
    }
    PYM_OP_DESTROY_KEY destroyAlgorithm = {{0, 0, 0, rsa}};
    EXPECT_EQ(Send(PYM_OPCODE_DESTROY_KEY, destroyAlgorithm, {}, 0).Status, STATUS_SUCCESS);
}

// Destructor for the filler handles below. Their objects are elements of a local vector, so there
// is nothing to free.
NTSTATUS KeepFiller(PVOID)
{
    return STATUS_SUCCESS;
}

// Runs each operation that returns a new handle with its memory allocations failing one after
// another, and checks that a failed request leaves neither a block in use nor a handle in its
// reply.
TEST_F(Requests, ObjectsWhoseHandleCannotBeMadeAreDestroyed)
{
    PYM_HANDLE rsa = OpenRequest(BCRYPT_RSA_ALGORITHM);
    PYM_HANDLE ecdh = OpenRequest(BCRYPT_ECDH_P256_ALGORITHM);
    PYM_HANDLE mine = GenerateRequest(ecdh, 256);
    PYM_HANDLE theirs = GenerateRequest(ecdh, 256);
    PYM_OP_EXPORT_KEY exportKey = {{0, 0, 0, GenerateRequest(rsa, 512)}, 0, {}, 0};
    PutName(exportKey.BlobType, BCRYPT_RSAPUBLIC_BLOB);
    Sent blob = Send(PYM_OPCODE_EXPORT_KEY, exportKey, {}, 24 + 3 + 64);
    ASSERT_EQ(blob.Status, STATUS_SUCCESS);

    const struct {
        const char* Name;
        std::function<Sent()> Run;
    } operations[] = {
        {"open",
            [] {
                PYM_OP_OPEN_ALGORITHM_PROVIDER open = {};
                PutName(open.AlgorithmName, BCRYPT_RSA_ALGORITHM);
                return Send(PYM_OPCODE_OPEN_ALGORITHM_PROVIDER, open, {}, 8);
            }},
        {"generate",
            [&] {
                PYM_OP_GENERATE_KEY_PAIR generate = {{0, 0, 0, rsa}, 512, 0};
                return Send(PYM_OPCODE_GENERATE_KEY_PAIR, generate, {}, 8);
            }},
        {"import",
            [&] {
                PYM_OP_IMPORT_KEY_PAIR import = {{0, 0, 0, rsa}, {}, (ULONG)blob.Output.size(), 0, {}};
                PutName(import.BlobType, BCRYPT_RSAPUBLIC_BLOB);
                return Send(PYM_OPCODE_IMPORT_KEY_PAIR, import, blob.Output, 8);
            }},
        {"agreement",
            [&] {
                PYM_OP_SECRET_AGREEMENT agreement = {};
                agreement.Header.Handle = mine;
                agreement.PublicKey = theirs;
                agreement.Reply.Length = PYM_AGREEMENT_SECRET_CAPACITY;
                return Send(PYM_OPCODE_SECRET_AGREEMENT, agreement, {}, sizeof(PYM_AGREEMENT_REPLY) + 512);
            }},
    };
    // The elements serve as objects for the filler handles, only by their addresses. The index
    // wraps, so an element may stand behind more than one handle.
    std::vector<int> fillers(600);
    size_t filled = 0;
    for (const auto& operation : operations) {
        SCOPED_TRACE(operation.Name);
        // Every allocation of the request fails in turn, the last one the handle table's new page.
        NTSTATUS lastFailure = STATUS_SUCCESS;
        // The first skip allocations succeed and the later ones fail. For an operation that makes
        // three, skips 0, 1 and 2 fail at the first, second and third, and skip 3 succeeds and
        // ends the loop.
        for (ULONG skip = 0;; skip++) {
            // Fill the table until its next handle needs a new page.
            for (;;) {
                // With each pool allocation failing, a handle can be made only while an existing
                // page has a free entry. The first invalid handle therefore means the table is
                // full.
                HylPoolInjectFailure(PYM_POOL_TAG, 0, MAXULONG);
                PYM_HANDLE filler = HandleCreateKey(Process, &fillers.at(filled), KeepFiller);
                HylPoolClearFailure();
                if (filler == PYM_INVALID_HANDLE) {
                    break;
                }
                filled = (filled + 1) % fillers.size();
            }
            // Taken after the filling, so that what the fillers changed is not counted against the
            // request.
            ULONG64 blocks = ProviderBlocksInUse();
            int destroyed = Calls["DestroyKey"] + Calls["DestroySecret"];
            HylPoolInjectFailure(PYM_POOL_TAG, skip, MAXULONG);
            Sent sent = operation.Run();
            // Ends the injection before the results are examined, so that it touches nothing but
            // the request.
            HylPoolClearFailure();
            if (NT_SUCCESS(sent.Status)) {
                // A successful agreement returns its 16-byte reply and the 32-byte raw secret, 48
                // bytes; the other operations return just the handle.
                EXPECT_EQ(sent.Bytes, operation.Name == std::string("agreement") ? 16u + 32 : sizeof(PYM_HANDLE));
                break;
            }
            // Overwritten in each failing round, so after the loop it holds the failure with the
            // most allocations let through, the one at the handle table's new page.
            lastFailure = sent.Status;
            // The reply names no object.
            bool agreement = operation.Name == std::string("agreement");
            EXPECT_EQ(sent.Bytes, agreement ? 17u : sizeof(PYM_HANDLE)) << skip;
            // In both kinds of reply the handle is the first 8 bytes.
            EXPECT_TRUE(std::all_of(sent.Output.begin(), sent.Output.begin() + 8, [](UCHAR b) { return b == 0; }));
            // Nothing of the new object is left behind; a key or secret went through its slot.
            EXPECT_EQ(ProviderBlocksInUse(), blocks) << skip;
            // At most one call: none if the allocation failed before there was a key or secret,
            // one if it had to be taken down again. Opening an algorithm makes neither.
            EXPECT_LE(Calls["DestroyKey"] + Calls["DestroySecret"] - destroyed, 1) << skip;
            // Stops the test if an operation keeps failing however many allocations succeed; the
            // loop has no other limit.
            ASSERT_LT(skip, 20u);
        }
        // The handle's own failure, never a success with a handle that names nothing.
        EXPECT_EQ(lastFailure, STATUS_INSUFFICIENT_RESOURCES);
    }
}

} // namespace
