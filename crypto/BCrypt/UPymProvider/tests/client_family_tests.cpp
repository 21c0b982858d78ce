// The kernel request client against PYMProv with the test family in place of its RSA and
// ECDH_P256 families (PymProvTestFamily.sys) and one simulated accelerator, so that every
// request reaches one of the family's accelerator slots: each builder's bytes against the
// protocol's layout, written out field by field, and the slot that served the request.
#include <hyl/accel.h>
#include <hyl/pnp.h>

#include "kernel_fixture.h"

#include "client.h"
#include "upymprov.h"

#include <algorithm>
#include <functional>
#include <thread>

namespace {

using Bytes = std::vector<UCHAR>;

// A request as the protocol lays it out, little-endian and packed.
class Golden {
public:
    // The value goes in as its bytes lie in memory, so a little-endian host gives the protocol's
    // order. Nothing is aligned: the handle in Head is a U64 after three U32s and starts at offset
    // 12, which makes the head 20 bytes long.
    Golden& U32(ULONG Value) { return Raw(&Value, sizeof(Value)); }
    Golden& U64(ULONG64 Value) { return Raw(&Value, sizeof(Value)); }
    // Opcode, status 0, size, handle.
    Golden& Head(ULONG Opcode, ULONG Size, PYM_HANDLE Handle) { return U32(Opcode).U32(0).U32(Size).U64(Handle); }
    // A name field of Chars characters: the name, its terminator, zeros.
    Golden& Name(const std::u16string& Text, size_t Chars)
    {
        // The field has a fixed width whatever the name's length: 64 characters take 128 bytes,
        // 256 take 512. Text must be shorter than Chars, or the copy leaves no terminator or runs
        // past the field.
        Bytes field(Chars * sizeof(WCHAR), 0);
        std::memcpy(field.data(), Text.data(), Text.size() * sizeof(WCHAR));
        return Data(field);
    }
    Golden& Data(const Bytes& Value) { return Raw(Value.data(), Value.size()); }
    Golden& Zeros(size_t Count) { return Data(Bytes(Count, 0)); }
    // The other appenders end here. Returning the builder lets a request be written as one chain,
    // in the order its bytes lie.
    Golden& Raw(const void* Value, size_t Length)
    {
        const UCHAR* bytes = (const UCHAR*)Value;
        bytes_.insert(bytes_.end(), bytes, bytes + Length);
        return *this;
    }
    Bytes Done() const { return bytes_; }

private:
    Bytes bytes_;
};

// Some requests carry a caller's pointer as a 64-bit number. Going through the unsigned ULONG_PTR
// keeps a narrower pointer from being sign-extended.
ULONG64 Address(const void* Pointer)
{
    return (ULONG64)(ULONG_PTR)Pointer;
}

// PKCS #1 with SHA-256 as a flat padding record, as the adapters make it.
Bytes Pkcs1Sha256()
{
    // An array rather than a pointer, so that sizeof counts the terminator: six characters and the
    // zero make 14 bytes, which go into both the record's total size and its name length.
    const WCHAR name[] = BCRYPT_SHA256_ALGORITHM;
    return Golden()
        .U32(PYM_PADDING_INFO_MAGIC)
        .U32(sizeof(PYM_PADDING_INFO_BLOB) + sizeof(name))
        .U32(sizeof(name))
        .U32(0)
        .U32(0)
        .Raw(name, sizeof(name))
        .Done();
}

// Puts an accelerator under the driver before the client starts, and undoes the two in the
// opposite order. The tests read the driver's own call counts through two functions exported by
// the loaded image.
class ClientFamilyTest : public KernelRequestTest {
protected:
    // The image chosen here must export TestFamilyCallsOf and TestFamilyClearCalls, or SetUp
    // fails.
    LPCWSTR ImagePath() const override { return PYMPROV_TESTFAMILY_IMAGE_PATH; }

    void SetUp() override
    {
        HYL_ACCEL_CONFIG config = {0, 1, 0};
        // The accelerator is added before the base's set-up, and the wait after that set-up lets
        // plug and play settle, so that the first request already finds the device in place.
        ASSERT_EQ(HylAccelAddDevice(&config, &device_), STATUS_SUCCESS);
        KernelRequestTest::SetUp();
        HylPnpWaitIdle();
        callsOf_ = (int (*)(const char*))GetProcAddress(Image(), "TestFamilyCallsOf");
        clearCalls_ = (void (*)())GetProcAddress(Image(), "TestFamilyClearCalls");
        // A missing export would otherwise show up as a call through a null pointer in the middle
        // of a test.
        ASSERT_NE(callsOf_, nullptr);
        ASSERT_NE(clearCalls_, nullptr);
        ProviderStartup();
        // Without an open device the builders refuse with STATUS_INVALID_PARAMETER and send
        // nothing, so a failed open is reported here and not as sixteen wrong requests.
        ASSERT_NE(GetDeviceHandle(), INVALID_HANDLE_VALUE);
    }

    void TearDown() override
    {
        // The client lets go of its device handle while the driver behind it is still there; the
        // accelerator goes last, as it came first.
        ProviderShutdown();
        KernelRequestTest::TearDown();
        EXPECT_EQ(HylAccelRemoveDevice(device_), STATUS_SUCCESS);
        HylPnpWaitIdle();
    }

    // Gives the number of times the named slot has run since the last clearCalls_. Both pointers
    // lead into the driver's image, so they are good only while it stays loaded.
    int (*callsOf_)(const char*) = nullptr;
    void (*clearCalls_)() = nullptr;

private:
    ULONG device_ = 0;
};

// Each builder in the order a client uses them; every request goes through whole and the
// family's slot for it runs once. Handles from earlier rows are the kernel's own.
TEST_F(ClientFamilyTest, EveryBuilderSendsTheProtocolsBytesAndTheKernelServesIt)
{
    const std::u16string setting = u"AcceleratorSetting"; // a setting of the family's accelerator side
    const std::u16string sha256 = BCRYPT_SHA256_ALGORITHM;
    PYM_HANDLE rsa = 0, key = 0, imported = 0, ecdh = 0, mine = 0, theirs = 0, secret = 0;
    ULONG result = 0;
    ULONG length = 0;
    // Starts at a value the test does not expect back, so the check for 0 at the end proves that
    // the agreement wrote it.
    ULONG answer = 7;
    Bytes value = {0x10, 0x20, 0x30, 0x40};
    // A 1024-bit RSA key signs and encrypts into 128 bytes, hence those sizes. The blob only needs
    // to be large enough here; the export row cuts it to its real length.
    Bytes keyLength(4), blob(1024), signature(128), ciphertext(128), decrypted(128), derived(32);
    Bytes raw(PYM_AGREEMENT_SECRET_CAPACITY);
    Bytes hash(32, 0x5C);
    Bytes plain = {'a', 'c', 'c', 'e', 'p', 't', 'e', 'd', ' ', 'w', 'h', 'o', 'l', 'e', '!', '\n'};

    // The sign and verify requests carry this buffer's address, not its bytes, so it must neither
    // move nor be resized while the rows run.
    Bytes padding = Pkcs1Sha256();
    BCryptBuffer hashName = {(ULONG)((sha256.size() + 1) * sizeof(WCHAR)), KDF_HASH_ALGORITHM, (PVOID)sha256.c_str()};
    BCryptBufferDesc list = {BCRYPTBUFFER_VERSION, 1, &hashName};
    const ULONG kdfNameBytes = sizeof(BCRYPT_KDF_HASH);
    // The flattened parameter list: 16 bytes for version, count and array address, 16 for the
    // single buffer's record, then the buffer's data. With the 14-byte hash name that makes 46.
    const ULONG parameterBytes = 16 + 16 + hashName.cbBuffer;

    // Encryption and decryption with PKCS #1 padding: no padding record, no IV.
    auto Crypt = [](ULONG Opcode, PYM_HANDLE Key, const Bytes& Input) {
        // 44 is the 20-byte head and the 24 bytes of fields after it. Unlike the other variable
        // requests this one has no extra byte at the end: 16 bytes of input make a request of 60.
        ULONG size = (ULONG)Input.size();
        Golden request;
        request.Head(Opcode, 44 + size, Key).U64(0).U32(0).U32(size).U32(0).U32(BCRYPT_PAD_PKCS1);
        return request.Data(Input).Done();
    };

    // Call sends the request and Request builds the bytes it should have had. Both are deferred,
    // because they use handles and buffers that are filled only as the table runs.
    struct Row {
        const char* Builder;
        std::function<NTSTATUS()> Call;
        std::function<Bytes()> Request;
        const char* Slot; // none for the two that only the registry answers
    };
    // The lambdas capture by reference and depend on the rows above them: import needs the
    // exported blob, verify the signature, decrypt the ciphertext. Moving a row can break those
    // after it.
    const Row rows[] = {
        {"open algorithm provider", [&] { return DeviceOpenAlgorithmProvider(&rsa, BCRYPT_RSA_ALGORITHM, 0); },
            [&] { return Golden().U32(0).U32(0).U32(144).Name(BCRYPT_RSA_ALGORITHM, 64).U32(0).Done(); }, nullptr},
        {"generate key pair", [&] { return DeviceGenerateKeyPair(rsa, &key, 1024, 0); },
            [&] { return Golden().Head(6, 28, rsa).U32(1024).U32(0).Done(); }, "GenerateKeyPair"},
        {"finalize key pair", [&] { return DeviceFinalizeKeyPair(key, 0); },
            [&] { return Golden().Head(7, 24, key).U32(0).Done(); }, "FinalizeKeyPair"},
        {"set property",
            [&] { return DeviceSetProperty(rsa, setting.c_str(), value.data(), (ULONG)value.size(), 0); },
            [&] {
                // 541 is the 20-byte head, the 512-byte name, two ULONGs and one zero byte after
                // the value; with the four value bytes the request is 545 long.
                return Golden().Head(10, 541 + 4, rsa).Name(setting, 256).U32(4).U32(0).Data(value).Zeros(1).Done();
            },
            "SetProperty"},
        {"get property",
            [&] { return DeviceGetProperty(key, BCRYPT_KEY_LENGTH, keyLength.data(), 4, &result, 0); },
            [&] { return Golden().Head(9, 536, key).Name(BCRYPT_KEY_LENGTH, 256).U32(0).Done(); }, "GetProperty"},
        {"export key",
            [&] {
                NTSTATUS status = DeviceExportKey(key, 0, BCRYPT_RSAPUBLIC_BLOB, blob.data(), (ULONG)blob.size(),
                    &result, 0);
                // The import row sends blob.size() bytes and expects that same count in its
                // request, so the unused room must be cut off here.
                blob.resize(result);
                return status;
            },
            [&] { return Golden().Head(2, 160, key).U64(0).Name(BCRYPT_RSAPUBLIC_BLOB, 64).U32(0).Done(); },
            "ExportKey"},
        {"import key pair",
            [&] {
                return DeviceImportKeyPair(rsa, 0, BCRYPT_RSAPUBLIC_BLOB, &imported, blob.data(), (ULONG)blob.size(),
                    0);
            },
            [&] {
                return Golden()
                    .Head(8, 157 + (ULONG)blob.size(), rsa)
                    .Name(BCRYPT_RSAPUBLIC_BLOB, 64)
                    .U32((ULONG)blob.size())
                    .U32(0)
                    .Data(blob)
                    .Zeros(1)
                    .Done();
            },
            "ImportKeyPair"},
        {"sign hash",
            [&] {
                // The private key signs here and the imported public key verifies in the next row,
                // so the pair also shows that export and import carried the right key.
                return DeviceSignHash(key, padding.data(), hash.data(), 32, signature.data(), 128, &result,
                    BCRYPT_PAD_PKCS1);
            },
            [&] {
                return Golden()
                    .Head(4, 41 + 32, key)
                    .U64(Address(padding.data()))
                    .U32((ULONG)padding.size())
                    .U32(32)
                    .U32(BCRYPT_PAD_PKCS1)
                    .Data(hash)
                    .Zeros(1)
                    .Done();
            },
            "SignHash"},
        {"verify signature",
            [&] {
                return DeviceVerifySignature(imported, padding.data(), hash.data(), 32, signature.data(), 128,
                    BCRYPT_PAD_PKCS1);
            },
            [&] {
                return Golden()
                    .Head(5, 45 + 32 + 128, imported)
                    .U64(Address(padding.data()))
                    .U32((ULONG)padding.size())
                    .U32(32)
                    .U32(128)
                    .U32(BCRYPT_PAD_PKCS1)
                    .Data(hash)
                    .Data(signature)
                    .Zeros(1)
                    .Done();
            },
            "VerifySignature"},
        {"encrypt",
            [&] {
                return DeviceEncrypt(imported, plain.data(), (ULONG)plain.size(), nullptr, nullptr, 0,
                    ciphertext.data(), 128, &result, BCRYPT_PAD_PKCS1);
            },
            [&] { return Crypt(11, imported, plain); },
            "Encrypt"},
        {"decrypt",
            [&] {
                NTSTATUS status = DeviceDecrypt(key, ciphertext.data(), 128, nullptr, nullptr, 0, decrypted.data(), 128,
                    &result, BCRYPT_PAD_PKCS1);
                // The plaintext is shorter than the 128 bytes of room; cutting to the returned
                // length allows a plain comparison with the 16 bytes that were encrypted.
                decrypted.resize(result);
                return status;
            },
            [&] { return Crypt(12, key, ciphertext); },
            "Decrypt"},
        {"destroy key", [&] { return DeviceDestroyKey(imported); },
            [&] { return Golden().Head(3, 20, imported).Done(); }, "DestroyKey"},
        {"close algorithm provider",
            [&] {
                // The key goes before its provider. This adds a request to the row, but the close
                // is still the last one recorded, and that is the one compared.
                DeviceDestroyKey(key);
                return DeviceCloseAlgorithmProvider(rsa, 0);
            },
            [&] { return Golden().Head(1, 24, rsa).U32(0).Done(); }, nullptr},
        {"secret agreement",
            [&] {
                // The RSA provider is closed by now, so this row makes its own ECDH provider and
                // two finished keys. The agreement comes last, which makes it the record that is
                // compared.
                DeviceOpenAlgorithmProvider(&ecdh, BCRYPT_ECDH_P256_ALGORITHM, 0);
                for (PYM_HANDLE* made : {&mine, &theirs}) {
                    DeviceGenerateKeyPair(ecdh, made, 256, 0);
                    DeviceFinalizeKeyPair(*made, 0);
                }
                // Drops the slot calls made by the key set-up above, so the counts read after this
                // row belong to the agreement alone.
                clearCalls_();
                return DeviceSecretAgreement(mine, theirs, &secret, raw.data(), &length, &answer, 0);
            },
            [&] {
                // Head and fields take 48 bytes; the rest is zeroed room for a secret of 512 bytes
                // and one byte more, 561 in all.
                return Golden()
                    .Head(13, 561, mine)
                    .U64(theirs)
                    .U32(0)
                    .U64(0)
                    .U32(PYM_AGREEMENT_SECRET_CAPACITY)
                    .U32(0)
                    .Zeros(PYM_AGREEMENT_SECRET_CAPACITY + 1)
                    .Done();
            },
            "SecretAgreement"},
        {"derive key",
            [&] { return DeviceDeriveKey(secret, BCRYPT_KDF_HASH, &list, derived.data(), 32, &result, 0); },
            [&] {
                // The list travels with the caller's own addresses in it, and the buffer's bytes
                // follow the records. The size is 40 bytes of fields, 10 of name, 46 of parameters
                // and one zero: 97.
                return Golden()
                    .Head(14, 41 + kdfNameBytes + parameterBytes, secret)
                    .U32(kdfNameBytes)
                    .U32(parameterBytes)
                    .U64(32)
                    .U32(0)
                    .Raw(BCRYPT_KDF_HASH, kdfNameBytes)
                    .U32(BCRYPTBUFFER_VERSION)
                    .U32(1)
                    .U64(Address(&hashName))
                    .U32(hashName.cbBuffer)
                    .U32(KDF_HASH_ALGORITHM)
                    .U64(Address(hashName.pvBuffer))
                    .Raw(hashName.pvBuffer, hashName.cbBuffer)
                    .Zeros(1)
                    .Done();
            },
            "DeriveKey"},
        {"destroy secret", [&] { return DeviceDestroySecret(secret); },
            [&] { return Golden().Head(15, 20, secret).Done(); }, "DestroySecret"},
    };
    std::vector<ULONG> opcodes;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.Builder);
        clearCalls_();
        size_t before = Sent();
        // Fatal, because later rows would go on with handles and data that this one failed to
        // make.
        ASSERT_EQ(row.Call(), STATUS_SUCCESS);
        Recorded sent = LastRecord();
        // Not an exact count: the close and agreement rows send more than one request.
        EXPECT_GT(Sent(), before);
        EXPECT_EQ(sent.Code, (ULONG)IOCTL_PYM_CNG_REQUEST);
        // The expected bytes are built after the call, since the agreement row makes the two
        // handles it expects within the call itself.
        EXPECT_EQ(sent.Input, row.Request());
        if (row.Slot != nullptr) {
            EXPECT_EQ(callsOf_(row.Slot), 1);
        }
        opcodes.push_back(Word(sent.Input, 0));
    }
    // std::unique drops only neighbouring duplicates, so the opcodes must be sorted first. The
    // distinct ones must then number PYM_OP_COUNT: an opcode added to the protocol without a row
    // fails here.
    std::sort(opcodes.begin(), opcodes.end());
    EXPECT_EQ(std::unique(opcodes.begin(), opcodes.end()) - opcodes.begin(), PYM_OP_COUNT);

    // What came back is the family's work: the length, a signature the public key verified, the
    // plaintext again, and the accelerator secret's raw bytes, which the derivation repeats.
    EXPECT_EQ(*(ULONG*)keyLength.data(), 1024u);
    EXPECT_EQ(decrypted, plain);
    // 0 is the answer when the accelerator held the secret; the software agreement answers 1.
    EXPECT_EQ(answer, 0u);
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(derived, Bytes(raw.begin(), raw.begin() + 32));
    // Both buffers start as zeros, so the comparison above would also pass if neither had been
    // written.
    EXPECT_NE(derived, Bytes(32, 0));
}

// Sixteen threads sign hashes of their own with keys of their own at once, every request through
// the family's slots: each signature is its own hash's under its own key, and no other's.
TEST_F(ClientFamilyTest, ThreadsWithDistinctDataGetTheirOwnSignatures)
{
    constexpr int Threads = 16;
    constexpr int Rounds = 8;
    PYM_HANDLE rsa = 0;
    ASSERT_EQ(DeviceOpenAlgorithmProvider(&rsa, BCRYPT_RSA_ALGORITHM, 0), STATUS_SUCCESS);
    PYM_HANDLE keys[Threads] = {};
    for (PYM_HANDLE& key : keys) {
        // 512 bits give 64-byte signatures, just enough for PKCS #1 with SHA-256, which needs 62:
        // 11 of padding, 19 of prefix and the 32-byte hash.
        ASSERT_EQ(DeviceGenerateKeyPair(rsa, &key, 512, 0), STATUS_SUCCESS);
        ASSERT_EQ(DeviceFinalizeKeyPair(key, 0), STATUS_SUCCESS);
    }
    // Thread 3 in round 5 gets 32 bytes of 29. The values run from 0 to 127, so no two signatures
    // share a hash and none wraps in a UCHAR.
    auto HashOf = [](int Thread, int Round) { return Bytes(32, (UCHAR)(Thread * Rounds + Round)); };
    Bytes padding = Pkcs1Sha256();
    auto Verify = [&](PYM_HANDLE Key, Bytes Hash, Bytes& Signature) {
        return DeviceVerifySignature(Key, padding.data(), Hash.data(), 32, Signature.data(), (ULONG)Signature.size(),
            BCRYPT_PAD_PKCS1);
    };
    // Sized before the threads start and not resized while they run, so each thread writes its own
    // elements without a lock. The initial failure status makes a round that never ran fail the
    // check.
    std::vector<Bytes> signatures(Threads * Rounds);
    std::vector<NTSTATUS> statuses(Threads * Rounds, STATUS_UNSUCCESSFUL);
    // Cleared before the threads start, so that the count read after the joins covers exactly
    // their 128 signatures.
    clearCalls_();
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; t++) {
        // The thread's number is captured by value because the loop goes on changing t; the rest
        // is shared by reference and outlives the threads through the joins below.
        threads.emplace_back([&, t] {
            for (int round = 0; round < Rounds; round++) {
                Bytes hash = HashOf(t, round);
                Bytes& signature = signatures[t * Rounds + round];
                signature.resize(64);
                ULONG written = 0;
                statuses[t * Rounds + round] = DeviceSignHash(keys[t], padding.data(), hash.data(), 32,
                    signature.data(), 64, &written, BCRYPT_PAD_PKCS1);
                signature.resize(written);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(callsOf_("SignHash"), Threads * Rounds);
    for (int t = 0; t < Threads; t++) {
        for (int round = 0; round < Rounds; round++) {
            SCOPED_TRACE(t * Rounds + round);
            Bytes& signature = signatures[t * Rounds + round];
            ASSERT_EQ(statuses[t * Rounds + round], STATUS_SUCCESS);
            EXPECT_EQ(Verify(keys[t], HashOf(t, round), signature), STATUS_SUCCESS);
            // The neighbour's hash from the same round, with thread 15 wrapping to thread 0. If
            // two threads' data had been swapped on the way, this check or the one before it would
            // fail.
            EXPECT_NE(Verify(keys[t], HashOf((t + 1) % Threads, round), signature), STATUS_SUCCESS);
            // The right hash under the neighbour's key must fail too, which rules out a signature
            // made with another thread's key.
            EXPECT_NE(Verify(keys[(t + 1) % Threads], HashOf(t, round), signature), STATUS_SUCCESS);
        }
    }
}

} // namespace
