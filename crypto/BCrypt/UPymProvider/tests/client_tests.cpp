// The kernel request client against PYMProv (PymProv.sys) loaded into this process's kernel,
// through a transport that records every request: the bytes of each builder, the limits
// applied before sending, answers and outputs, and the paths where nothing may be sent.
#include <hyl/heap.h>
#include <hyl/win32_handle.h>

#include "kernel_fixture.h"

#include "client.h"
#include "upymprov.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>

namespace {

// Starts the client once the base has the driver and the recording transport ready, and stops it
// before they go. The helpers send requests of their own, so a test must take Last() before
// calling another one.
class ClientTest : public KernelRequestTest {
protected:
    void SetUp() override
    {
        KernelRequestTest::SetUp();
        ProviderStartup();
        // An unopened device would make the builders refuse without sending, and there would be no
        // record to look at.
        ASSERT_NE(GetDeviceHandle(), INVALID_HANDLE_VALUE);
    }

    void TearDown() override
    {
        ProviderShutdown();
        KernelRequestTest::TearDown();
    }

    // The helpers use EXPECT because googletest's ASSERT macros work only in functions returning
    // void. After a failure the test therefore goes on, with whatever handle came back.
    PYM_HANDLE OpenAlgorithm(LPCWSTR Name)
    {
        PYM_HANDLE algorithm = 0;
        EXPECT_EQ(DeviceOpenAlgorithmProvider(&algorithm, Name, 0), STATUS_SUCCESS);
        EXPECT_NE(algorithm, 0u);
        return algorithm;
    }

    // Sends two requests, generate and then finalize, so the last record after this call is the
    // finalize.
    PYM_HANDLE NewKey(PYM_HANDLE Algorithm, ULONG Length)
    {
        PYM_HANDLE key = 0;
        EXPECT_EQ(DeviceGenerateKeyPair(Algorithm, &key, Length, 0), STATUS_SUCCESS);
        EXPECT_EQ(DeviceFinalizeKeyPair(key, 0), STATUS_SUCCESS);
        return key;
    }

    // Asks for the size with no buffer, then fetches the blob, so it sends two requests and Last()
    // shows the second. The final resize keeps to the length the kernel reported.
    std::vector<UCHAR> Export(PYM_HANDLE Key, LPCWSTR BlobType)
    {
        ULONG size = 0;
        EXPECT_EQ(DeviceExportKey(Key, 0, BlobType, nullptr, 0, &size, 0), STATUS_SUCCESS);
        std::vector<UCHAR> blob(size);
        EXPECT_EQ(DeviceExportKey(Key, 0, BlobType, blob.data(), size, &size, 0), STATUS_SUCCESS);
        blob.resize(size);
        return blob;
    }
};

TEST_F(ClientTest, FixedRequestsCarryTheirFieldsAtTheProtocolsOffsets)
{
    PYM_HANDLE algorithm = OpenAlgorithm(BCRYPT_ECDH_P256_ALGORITHM);
    // Copied straight away, since the next builder call replaces what Last() returns.
    std::vector<UCHAR> open = Last();
    ASSERT_EQ(open.size(), 144u);
    EXPECT_EQ(Word(open, 0), 0u);
    EXPECT_EQ(Word(open, 4), 0u);
    EXPECT_EQ(Word(open, 8), 144u);
    std::vector<UCHAR> name = Wide(BCRYPT_ECDH_P256_ALGORITHM);
    // The open request has no handle, so its name starts at 12 instead of 20. The 64-character
    // field ends at 140, where the last ULONG makes the size 144.
    EXPECT_TRUE(std::equal(name.begin(), name.end(), open.begin() + 12));
    EXPECT_EQ(Word(open, 140), 0u);

    PYM_HANDLE key = 0;
    ASSERT_EQ(DeviceGenerateKeyPair(algorithm, &key, 256, 0), STATUS_SUCCESS);
    std::vector<UCHAR> generate = Last();
    ASSERT_EQ(generate.size(), 28u);
    EXPECT_EQ(Word(generate, 0), 6u);
    // The protocol is packed: the 8-byte handle sits at 12, right after three ULONGs, with no gap
    // to align it.
    EXPECT_EQ(Quad(generate, 12), algorithm);
    EXPECT_EQ(Word(generate, 20), 256u);
    EXPECT_NE(key, 0u);

    ASSERT_EQ(DeviceFinalizeKeyPair(key, 0), STATUS_SUCCESS);
    EXPECT_EQ(Last().size(), 24u);
    ULONG length = 0;
    ASSERT_EQ(DeviceGetProperty(key, BCRYPT_KEY_LENGTH, (PUCHAR)&length, sizeof(length), &length, 0), STATUS_SUCCESS);
    std::vector<UCHAR> property = Last();
    // 20 bytes of head, 512 for the 256-character name field and 4 for the closing ULONG.
    ASSERT_EQ(property.size(), 536u);
    EXPECT_EQ(Word(property, 0), 9u);
    EXPECT_EQ(Quad(property, 12), key);
    std::vector<UCHAR> propertyName = Wide(BCRYPT_KEY_LENGTH);
    EXPECT_TRUE(std::equal(propertyName.begin(), propertyName.end(), property.begin() + 20));

    std::vector<UCHAR> blob = Export(key, BCRYPT_ECCPUBLIC_BLOB);
    // A P-256 public key is the blob's header followed by X and Y, 32 bytes each.
    EXPECT_EQ(blob.size(), sizeof(BCRYPT_ECCKEY_BLOB) + 64);
    // The size does not depend on the blob, because the output buffer is no part of the request's
    // bytes.
    EXPECT_EQ(Last().size(), 160u);

    ASSERT_EQ(DeviceDestroyKey(key), STATUS_SUCCESS);
    // The head alone: a destroy request needs nothing beyond the opcode and the handle.
    EXPECT_EQ(Last().size(), 20u);
    EXPECT_EQ(Word(Last(), 0), 3u);
    ASSERT_EQ(DeviceCloseAlgorithmProvider(algorithm, 0), STATUS_SUCCESS);
    EXPECT_EQ(Last().size(), 24u);
    EXPECT_EQ(Word(Last(), 0), 1u);
}

// The variable requests: sizes from their data, fields at their offsets, data in order, the
// padding record's own address only when it carries the magic.
TEST_F(ClientTest, VariableRequestsCarryTheirDataAfterTheirFields)
{
    PYM_HANDLE algorithm = OpenAlgorithm(BCRYPT_ECDSA_P256_ALGORITHM);
    PYM_HANDLE key = NewKey(algorithm, 256);
    std::vector<UCHAR> hash(32, 0x11);
    std::vector<UCHAR> signature(64, 0);
    ULONG written = 0;
    UCHAR padding[sizeof(PYM_PADDING_INFO_BLOB) + 16] = {};
    // The second field is the record's whole size, trailing 16 bytes included. The client has to
    // take its length from there, as the caller passes nothing but a pointer.
    PYM_PADDING_INFO_BLOB head = {PYM_PADDING_INFO_MAGIC, sizeof(padding), 0, 0, 0};
    std::memcpy(padding, &head, sizeof(head));

    ASSERT_EQ(DeviceSignHash(key, nullptr, hash.data(), 32, signature.data(), 64, &written, 0), STATUS_SUCCESS);
    EXPECT_EQ(written, 64u);
    std::vector<UCHAR> sign = Last();
    // 40 bytes of fields, the 32-byte hash and one byte more: 73, which the size word at offset 8
    // must repeat.
    ASSERT_EQ(sign.size(), 41u + 32);
    EXPECT_EQ(Word(sign, 0), 4u);
    EXPECT_EQ(Word(sign, 8), 73u);
    EXPECT_EQ(Quad(sign, 12), key);
    // With no padding record the address field is zero.
    EXPECT_EQ(Quad(sign, 20), 0u);
    EXPECT_EQ(Word(sign, 32), 32u);
    EXPECT_TRUE(std::equal(hash.begin(), hash.end(), sign.begin() + 40));

    // The signature was made without a padding record and still verifies with one, as the flags
    // are 0; the record is passed here for what it puts into the request.
    EXPECT_EQ(DeviceVerifySignature(key, padding, hash.data(), 32, signature.data(), 64, 0), STATUS_SUCCESS);
    std::vector<UCHAR> verify = Last();
    ASSERT_EQ(verify.size(), 45u + 32 + 64);
    EXPECT_EQ(Word(verify, 0), 5u);
    // The caller's own address and not that of a copy, with the size from the record's second
    // field at 28.
    EXPECT_EQ(Quad(verify, 20), (ULONG64)(ULONG_PTR)padding);
    EXPECT_EQ(Word(verify, 28), (ULONG)sizeof(padding));
    EXPECT_EQ(Word(verify, 32), 32u);
    EXPECT_EQ(Word(verify, 36), 64u);
    EXPECT_TRUE(std::equal(hash.begin(), hash.end(), verify.begin() + 44));
    // Data follows in argument order: the hash at 44 and, 32 bytes on, the signature at 76.
    EXPECT_TRUE(std::equal(signature.begin(), signature.end(), verify.begin() + 76));

    std::vector<UCHAR> blob = Export(key, BCRYPT_ECCPUBLIC_BLOB);
    PYM_HANDLE imported = 0;
    ASSERT_EQ(DeviceImportKeyPair(algorithm, 0, BCRYPT_ECCPUBLIC_BLOB, &imported, blob.data(), (ULONG)blob.size(), 0),
        STATUS_SUCCESS);
    EXPECT_NE(imported, 0u);
    std::vector<UCHAR> import = Last();
    ASSERT_EQ(import.size(), 157u + blob.size());
    EXPECT_EQ(Word(import, 0), 8u);
    EXPECT_EQ(Quad(import, 12), algorithm);
    std::vector<UCHAR> type = Wide(BCRYPT_ECCPUBLIC_BLOB);
    EXPECT_TRUE(std::equal(type.begin(), type.end(), import.begin() + 20));
    // The blob's length comes after the 20-byte head and the 128-byte type field, and the blob
    // itself at 156 after one more ULONG.
    EXPECT_EQ(Word(import, 148), (ULONG)blob.size());
    EXPECT_TRUE(std::equal(blob.begin(), blob.end(), import.begin() + 156));
    // Verifying with the new handle shows that the kernel took in the same public key, beyond the
    // request having the right shape.
    EXPECT_EQ(DeviceVerifySignature(imported, nullptr, hash.data(), 32, signature.data(), 64, 0), STATUS_SUCCESS);

    UCHAR value[4] = {1, 2, 3, 4};
    // The status is left unchecked on purpose of this test: whether the kernel accepts the value
    // does not matter, only how the request was laid out.
    DeviceSetProperty(algorithm, BCRYPT_KEY_LENGTH, value, sizeof(value), 0);
    std::vector<UCHAR> set = Last();
    ASSERT_EQ(set.size(), 541u + sizeof(value));
    EXPECT_EQ(Word(set, 0), 10u);
    EXPECT_EQ(Word(set, 532), (ULONG)sizeof(value));
    EXPECT_TRUE(std::equal(value, value + 4, set.begin() + 540));

    UCHAR input[16] = {9};
    UCHAR iv[8] = {7, 7, 7, 7, 7, 7, 7, 7};
    UCHAR output[16];
    for (ULONG opcode : {11u, 12u}) {
        SCOPED_TRACE(opcode);
        auto crypt = opcode == 11 ? DeviceEncrypt : DeviceDecrypt;
        // Again only the bytes count, not the outcome. Both directions share one layout, with the
        // input at 44 and the IV right behind it at 44 + 16 = 60.
        crypt(key, input, sizeof(input), nullptr, iv, sizeof(iv), output, sizeof(output), &written, 0);
        std::vector<UCHAR> request = Last();
        ASSERT_EQ(request.size(), 44u + 16 + 8);
        EXPECT_EQ(Word(request, 0), opcode);
        EXPECT_EQ(Word(request, 32), 16u);
        EXPECT_EQ(Word(request, 36), 8u);
        EXPECT_TRUE(std::equal(input, input + 16, request.begin() + 44));
        EXPECT_TRUE(std::equal(iv, iv + 8, request.begin() + 60));
    }
}

TEST_F(ClientTest, ArgumentLimitsAreAppliedBeforeSending)
{
    PYM_HANDLE algorithm = OpenAlgorithm(BCRYPT_ECDH_P256_ALGORITHM);
    PYM_HANDLE key = NewKey(algorithm, 256);
    // One byte longer than the data limit, so that a length just past it still names memory the
    // test owns.
    std::vector<UCHAR> data(PYM_MAX_DATA_BYTES + 1, 0x5A);
    // The longest blob type import takes is 31 characters, although the field in the request has
    // room for 64.
    std::u16string type32(32, u'A');
    // 256 characters leave no place for the terminator in the 256-character field. The case that
    // starts one character later has 255 and fits exactly.
    std::u16string name256(256, u'p');
    // Not zero at the start, so the check after the loop shows that a refused import clears the
    // caller's handle.
    PYM_HANDLE imported = 7;
    ULONG result = 0;
    // Sends tells whether the call must reach the transport. A case that must not has to return
    // STATUS_INVALID_PARAMETER as well.
    struct Case {
        const char* Name;
        std::function<NTSTATUS()> Call;
        bool Sends;
    };
    const Case cases[] = {
        {"import, 32-character blob type",
            [&] { return DeviceImportKeyPair(algorithm, 0, type32.c_str(), &imported, data.data(), 64, 0); }, false},
        {"import, 8193-byte blob",
            [&] { return DeviceImportKeyPair(algorithm, 0, BCRYPT_ECCPUBLIC_BLOB, &imported, data.data(), 8193, 0); },
            false},
        {"import, no blob type",
            [&] { return DeviceImportKeyPair(algorithm, 0, nullptr, &imported, data.data(), 64, 0); }, false},
        {"export, 32-character blob type",
            [&] { return DeviceExportKey(key, 0, type32.c_str(), nullptr, 0, &result, 0); }, true},
        {"get property, 256-character name",
            [&] { return DeviceGetProperty(key, name256.c_str(), data.data(), 4, &result, 0); }, false},
        {"get property, 255-character name",
            [&] { return DeviceGetProperty(key, name256.c_str() + 1, data.data(), 4, &result, 0); }, true},
        {"set property, 8193-byte value",
            [&] { return DeviceSetProperty(key, BCRYPT_KEY_LENGTH, data.data(), 8193, 0); }, false},
        {"sign, 8193-byte hash",
            [&] { return DeviceSignHash(key, nullptr, data.data(), 8193, data.data(), 64, &result, 0); }, false},
        {"sign, 8192-byte hash",
            [&] { return DeviceSignHash(key, nullptr, data.data(), 8192, data.data(), 64, &result, 0); }, true},
        {"verify, 8193-byte signature",
            [&] { return DeviceVerifySignature(key, nullptr, data.data(), 32, data.data(), 8193, 0); }, false},
        {"encrypt, 8193-byte input",
            [&] {
                return DeviceEncrypt(key, data.data(), 8193, nullptr, nullptr, 0, data.data(), 64, &result, 0);
            },
            false},
        {"encrypt, request past the kernel's limit",
            [&] {
                // The 16-byte input is within the data limit; it is the IV's length that takes the
                // whole request past the maximum.
                return DeviceEncrypt(key, data.data(), 16, nullptr, data.data(), PYM_MAX_REQUEST_BYTES, data.data(), 64,
                    &result, 0);
            },
            false},
        {"generate, no key output", [&] { return DeviceGenerateKeyPair(algorithm, nullptr, 256, 0); }, false},
        {"derive, no parameter list",
            [&] { return DeviceDeriveKey(key, BCRYPT_KDF_HASH, nullptr, data.data(), 32, &result, 0); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        size_t before = Sent();
        NTSTATUS status = c.Call();
        // An exact count: a refused call adds no record and an accepted one adds one. The status
        // of a call that was sent is the kernel's affair and is not compared.
        EXPECT_EQ(Sent(), before + (c.Sends ? 1 : 0));
        if (!c.Sends) {
            EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
        }
    }
    EXPECT_EQ(imported, 0u);

    // The export sends the first 31 characters of the longer blob type.
    DeviceExportKey(key, 0, type32.c_str(), nullptr, 0, &result, 0);
    std::vector<UCHAR> exported = Last();
    ASSERT_EQ(exported.size(), 160u);
    // Export shortens the name where import refuses it. The type field starts at 28 here, because
    // an 8-byte field comes between the head and it.
    std::vector<UCHAR> cut = Wide(type32.substr(0, 31));
    EXPECT_TRUE(std::equal(cut.begin(), cut.end(), exported.begin() + 28));
}

// The kernel agrees in software without an accelerator: answer word 1, length 512, no bytes.
// Derivations go through the kernel and equal the primitive provider's over the same keys.
TEST_F(ClientTest, AgreesAndDerivesAsThePrimitiveProviderDoes)
{
    PYM_HANDLE algorithm = OpenAlgorithm(BCRYPT_ECDH_P256_ALGORITHM);
    PYM_HANDLE mine = NewKey(algorithm, 256);
    PYM_HANDLE theirs = NewKey(algorithm, 256);

    PYM_HANDLE secret = 0;
    // Filled with a pattern so that the zeros expected later must have been written by the call.
    std::vector<UCHAR> raw(PYM_AGREEMENT_SECRET_CAPACITY, 0xEE);
    ULONG length = 0;
    ULONG answer = 7;
    ASSERT_EQ(DeviceSecretAgreement(mine, theirs, &secret, raw.data(), &length, &answer, 0), STATUS_SUCCESS);
    std::vector<UCHAR> agreement = Last();
    ASSERT_EQ(agreement.size(), 561u);
    EXPECT_EQ(Word(agreement, 0), 13u);
    EXPECT_EQ(Quad(agreement, 12), mine);
    EXPECT_EQ(Quad(agreement, 20), theirs);
    // The capacity of the secret's room is announced at 40; the room itself takes 512 of the
    // request's 561 bytes.
    EXPECT_EQ(Word(agreement, 40), (ULONG)PYM_AGREEMENT_SECRET_CAPACITY);
    EXPECT_NE(secret, 0u);
    EXPECT_EQ(answer, 1u);
    EXPECT_EQ(length, 512u);
    // The reported length is the full 512 bytes, but they are all zero: a caller must look at the
    // answer word before taking them for a secret.
    EXPECT_EQ(raw, std::vector<UCHAR>(PYM_AGREEMENT_SECRET_CAPACITY, 0));

    WCHAR sha256[] = BCRYPT_SHA256_ALGORITHM;
    UCHAR prepend[] = {1, 2, 3};
    // Three cases in one list: a string with its terminator, an empty buffer with a null pointer,
    // and plain bytes. The empty one has to keep its record though it adds no data.
    BCryptBuffer buffers[] = {
        {sizeof(sha256), KDF_HASH_ALGORITHM, sha256},
        {0, KDF_SECRET_APPEND, nullptr},
        {sizeof(prepend), KDF_SECRET_PREPEND, prepend},
    };
    BCryptBufferDesc list = {BCRYPTBUFFER_VERSION, 3, buffers};
    UCHAR derived[32] = {};
    ULONG written = 0;
    ASSERT_EQ(DeviceDeriveKey(secret, BCRYPT_KDF_HASH, &list, derived, sizeof(derived), &written, 0), STATUS_SUCCESS);
    EXPECT_EQ(written, 32u);
    std::vector<UCHAR> derive = Last();
    ULONG nameBytes = sizeof(BCRYPT_KDF_HASH);
    // The list's 16-byte head, three 16-byte records, then 14 bytes of hash name and 3 of prefix:
    // 81 in all, and 132 for the request with its 10-byte KDF name.
    ULONG parameterBytes = 16 + 3 * 16 + sizeof(sha256) + sizeof(prepend);
    ASSERT_EQ(derive.size(), 41u + nameBytes + parameterBytes);
    EXPECT_EQ(Word(derive, 0), 14u);
    EXPECT_EQ(Word(derive, 20), nameBytes);
    EXPECT_EQ(Word(derive, 24), parameterBytes);
    EXPECT_EQ(Word(derive, 28), 32u);
    EXPECT_EQ(Quad(derive, 40 + nameBytes + 8), (ULONG64)(ULONG_PTR)buffers);
    // The third record, past the 16-byte head and two records of 16. It holds the length at 0, the
    // type at 4 and the caller's pointer at 8, which is the offset of 40 checked next.
    EXPECT_EQ(Word(derive, 40 + nameBytes + 16 + 32), (ULONG)sizeof(prepend));
    EXPECT_EQ(Quad(derive, 40 + nameBytes + 16 + 40), (ULONG64)(ULONG_PTR)prepend);
    // The data begins at 64, after the head and three records, and keeps the order of the list.
    // The empty buffer takes no room, so the prefix follows the hash name directly.
    EXPECT_EQ(0, std::memcmp(derive.data() + 40 + nameBytes + 64, sha256, sizeof(sha256)));
    EXPECT_EQ(0, std::memcmp(derive.data() + 40 + nameBytes + 64 + sizeof(sha256), prepend, sizeof(prepend)));

    // The same agreement and derivation in the primitive provider, from the exported keys.
    BCRYPT_ALG_HANDLE primitive = nullptr;
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&primitive, BCRYPT_ECDH_P256_ALGORITHM, MS_PRIMITIVE_PROVIDER, 0),
        STATUS_SUCCESS);
    // Agreement needs one private key and the other side's public key. Exporting them gives the
    // primitive provider the same pair the kernel used, so equal output means an equal secret.
    std::vector<UCHAR> myBlob = Export(mine, BCRYPT_ECCPRIVATE_BLOB);
    std::vector<UCHAR> theirBlob = Export(theirs, BCRYPT_ECCPUBLIC_BLOB);
    BCRYPT_KEY_HANDLE myKey = nullptr;
    BCRYPT_KEY_HANDLE theirKey = nullptr;
    ASSERT_EQ(BCryptImportKeyPair(primitive, nullptr, BCRYPT_ECCPRIVATE_BLOB, &myKey, myBlob.data(),
                  (ULONG)myBlob.size(), 0),
        STATUS_SUCCESS);
    ASSERT_EQ(BCryptImportKeyPair(primitive, nullptr, BCRYPT_ECCPUBLIC_BLOB, &theirKey, theirBlob.data(),
                  (ULONG)theirBlob.size(), 0),
        STATUS_SUCCESS);
    BCRYPT_SECRET_HANDLE expectedSecret = nullptr;
    ASSERT_EQ(BCryptSecretAgreement(myKey, theirKey, &expectedSecret, 0), STATUS_SUCCESS);
    UCHAR expected[32] = {};
    ULONG expectedLength = 0;
    // The same list goes in again, which puts the hash name and the prefix through both
    // derivations alike.
    ASSERT_EQ(BCryptDeriveKey(expectedSecret, BCRYPT_KDF_HASH, &list, expected, sizeof(expected), &expectedLength, 0),
        STATUS_SUCCESS);
    EXPECT_EQ(0, std::memcmp(derived, expected, sizeof(expected)));
    // The secret and the keys are released before the provider they were made from.
    BCryptDestroySecret(expectedSecret);
    BCryptDestroyKey(myKey);
    BCryptDestroyKey(theirKey);
    BCryptCloseAlgorithmProvider(primitive, 0);

    EXPECT_EQ(DeviceDestroySecret(secret), STATUS_SUCCESS);
    EXPECT_EQ(Word(Last(), 0), 15u);
    EXPECT_EQ(Last().size(), 20u);
}

TEST_F(ClientTest, AnUnreadableParameterBufferFailsTheDerivationUnsentAndUnchanged)
{
    PYM_HANDLE algorithm = OpenAlgorithm(BCRYPT_ECDH_P256_ALGORITHM);
    PYM_HANDLE mine = NewKey(algorithm, 256);
    PYM_HANDLE secret = 0;
    UCHAR raw[PYM_AGREEMENT_SECRET_CAPACITY];
    ULONG length = 0;
    ULONG answer = 0;
    // The key agrees with itself; any valid secret will do, as the derivation is meant to stop
    // before it is sent.
    ASSERT_EQ(DeviceSecretAgreement(mine, mine, &secret, raw, &length, &answer, 0), STATUS_SUCCESS);

    // A mapped page with no access: the pointer is not null and looks ordinary, but reading from
    // it faults, which the client must turn into a status.
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    BCryptBuffer buffers[] = {{16, KDF_SECRET_PREPEND, page}};
    BCryptBufferDesc list = {BCRYPTBUFFER_VERSION, 1, buffers};
    UCHAR derived[32];
    ULONG written = 0;
    size_t before = Sent();
    EXPECT_EQ(DeviceDeriveKey(secret, BCRYPT_KDF_HASH, &list, derived, sizeof(derived), &written, 0),
        STATUS_INVALID_PARAMETER);
    // The parameter data is copied while the request is being built, so the failure comes before
    // anything goes out.
    EXPECT_EQ(Sent(), before);
    // The caller's list must read the same after the failure as before it, length and pointer
    // alike.
    EXPECT_EQ(buffers[0].cbBuffer, 16u);
    EXPECT_EQ(buffers[0].pvBuffer, page);
    munmap(page, 4096);
}

TEST_F(ClientTest, AKernelRefusalLeavesTheNewHandleZero)
{
    PYM_HANDLE algorithm = OpenAlgorithm(BCRYPT_ECDH_P256_ALGORITHM);
    // Starts as a nonzero value, so a zero afterwards means the call cleared it.
    PYM_HANDLE key = 99;
    // P-256 has one key length, 256. The client does not judge the number itself: the opcode check
    // below shows that the request went out and the kernel refused it.
    NTSTATUS status = DeviceGenerateKeyPair(algorithm, &key, 123, 0);
    EXPECT_FALSE(NT_SUCCESS(status));
    EXPECT_EQ(key, 0u);
    EXPECT_EQ(Word(Last(), 0), 6u);
    PYM_HANDLE opened = 99;
    EXPECT_EQ(DeviceOpenAlgorithmProvider(&opened, u"NOT_AN_ALGORITHM", 0), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(opened, 0u);
}

// The start-up opened the device once; the shut-down closes it once, and a second finds it closed.
TEST_F(ClientTest, ShutDownClosesTheDeviceTheStartUpOpened)
{
    EXPECT_EQ(recorder_.Opened, 1);
    EXPECT_EQ(recorder_.Closed, 0);
    ProviderShutdown();
    EXPECT_EQ(GetDeviceHandle(), INVALID_HANDLE_VALUE);
    EXPECT_EQ(recorder_.Closed, 1);
    // The fixture's TearDown shuts down once more after this test, so a repeated shut-down has to
    // leave the closed count alone.
    ProviderShutdown();
    EXPECT_EQ(recorder_.Closed, 1);
    // After the shut-down a builder behaves as if the device had never been opened.
    EXPECT_EQ(DeviceCloseAlgorithmProvider(1, 0), STATUS_INVALID_PARAMETER);
}

TEST_F(ClientTest, AllocationOrEventFailureSendsNothingAndAFailedCallLeavesNoBlock)
{
    PYM_HANDLE algorithm = OpenAlgorithm(BCRYPT_ECDH_P256_ALGORITHM);
    PYM_HANDLE key = NewKey(algorithm, 256);
    UCHAR hash[32] = {};
    UCHAR signature[64];
    ULONG written = 5;
    PYM_HANDLE made = 5;
    size_t before = Sent();
    // While the failure is set, the client cannot get memory for its request, so signing must end
    // in STATUS_NO_MEMORY before the transport is reached.
    HylHeapInjectFailure(0, 1);
    EXPECT_EQ(DeviceSignHash(key, nullptr, hash, sizeof(hash), signature, sizeof(signature), &written, 0),
        STATUS_NO_MEMORY);
    // Cleared before anything else runs, so that the failure cannot hit a later allocation.
    HylHeapClearFailure();
    EXPECT_EQ(Sent(), before);

    // An output the kernel cannot write into fails the control call itself.
    LONG64 blocks = HylHeapLiveBlocks();
    // The request itself is valid here and only the output address is bad, so this exercises the
    // clean-up after a control call that failed.
    EXPECT_EQ(DeviceSignHash(key, nullptr, hash, sizeof(hash), (PUCHAR)(ULONG_PTR)0x10, sizeof(signature), &written,
                  0),
        STATUS_UNSUCCESSFUL);
    EXPECT_EQ(HylHeapLiveBlocks(), blocks);

    // The request's own event cannot be made (the handle table is full): the request fails
    // unsent, without waiting on the shared device handle, and leaves no block or new handle.
    const std::function<NTSTATUS()> calls[] = {
        [&] { return DeviceSignHash(key, nullptr, hash, sizeof(hash), signature, sizeof(signature), &written, 0); },
        [&] { return DeviceGenerateKeyPair(algorithm, &made, 256, 0); },
    };
    for (const auto& call : calls) {
        before = Sent();
        // Set anew for each call and cleared right after it, so that both builders meet the
        // failure for themselves.
        HylWin32InjectHandleFailure(0, 1);
        EXPECT_EQ(call(), STATUS_INSUFFICIENT_RESOURCES);
        HylWin32ClearHandleFailure();
        EXPECT_EQ(Sent(), before);
        EXPECT_EQ(HylHeapLiveBlocks(), blocks);
    }
    // Both outputs were set to 5 at the top; a failed call must not leave a caller with a stale
    // length or handle.
    EXPECT_EQ(written, 0u);
    EXPECT_EQ(made, 0u);
    // The call that has just failed succeeds once handles can be made again, so the failure left
    // nothing behind that blocks the client.
    EXPECT_EQ(DeviceGenerateKeyPair(algorithm, &made, 256, 0), STATUS_SUCCESS);
}

TEST_F(ClientTest, ThreadsWithDistinctKeysGetTheirOwnAnswers)
{
    PYM_HANDLE algorithm = OpenAlgorithm(BCRYPT_ECDH_P256_ALGORITHM);
    constexpr int Threads = 16;
    std::vector<PYM_HANDLE> keys;
    std::vector<std::vector<UCHAR>> blobs;
    for (int i = 0; i < Threads; i++) {
        keys.push_back(NewKey(algorithm, 256));
        // The expected blobs are taken on one thread, before there is any concurrency, and serve
        // as the reference for the threads.
        blobs.push_back(Export(keys.back(), BCRYPT_ECCPUBLIC_BLOB));
    }
    // An entry stays empty until its thread has got through all its rounds, so an empty one at the
    // end marks a thread that failed.
    std::vector<std::vector<UCHAR>> seen(Threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; t++) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; round++) {
                // A new buffer in each round, so an answer left over from the round before cannot
                // pass for a fresh one.
                std::vector<UCHAR> blob(blobs[t].size());
                ULONG size = 0;
                if (DeviceExportKey(keys[t], 0, BCRYPT_ECCPUBLIC_BLOB, blob.data(), (ULONG)blob.size(), &size, 0) !=
                        STATUS_SUCCESS ||
                    blob != blobs[t]) {
                    // Leaving early records nothing. The main thread then finds an empty entry and
                    // reports it, so no check has to be made inside a thread.
                    return;
                }
            }
            seen[t] = blobs[t];
        });
    }
    for (std::thread& thread : threads) {
        // All threads must be done before seen is read; they fill it without a lock, each in its
        // own element.
        thread.join();
    }
    for (int t = 0; t < Threads; t++) {
        EXPECT_EQ(seen[t], blobs[t]) << t;
    }
}

// Takes only the machine folder and not the kernel fixture, so no driver is loaded and the test
// must install its transport itself.
class ClientWithoutDeviceTest : public MachineFolderTest {};

// A kernel without PYMProv: the start-up's open fails, and no builder sends anything.
TEST_F(ClientWithoutDeviceTest, EveryBuilderRefusesAtOnce)
{
    RecordingTransport recorder;
    recorder.Table = {RecordingTransport::Open, RecordingTransport::Control, RecordingTransport::Close};
    recorder.Inner = HylInProcessTransportCreate((HANDLE)(ULONG_PTR)ClientProcess);
    // Installed before the start-up, so that the attempt to open the device already goes through
    // the recorder.
    HylWin32SetKernelTransport(&recorder.Table);
    ProviderStartup();
    ASSERT_EQ(GetDeviceHandle(), INVALID_HANDLE_VALUE);
    PYM_HANDLE handle = 5;
    UCHAR data[64] = {};
    ULONG result = 0;
    ULONG length = 0;
    ULONG answer = 0;
    // An empty list but not a null one: a missing list is refused with the same status, which
    // would hide what this test is after.
    BCryptBufferDesc list = {BCRYPTBUFFER_VERSION, 0, nullptr};
    LONG64 blocks = HylHeapLiveBlocks();
    // The handles are made-up numbers, which is fine because no call may get as far as using them.
    // The calls run in the order written, so the index in a failure message counts from the first
    // line.
    const NTSTATUS statuses[] = {
        DeviceOpenAlgorithmProvider(&handle, BCRYPT_RSA_ALGORITHM, 0),
        DeviceCloseAlgorithmProvider(1, 0),
        DeviceExportKey(1, 0, BCRYPT_RSAPUBLIC_BLOB, data, sizeof(data), &result, 0),
        DeviceDestroyKey(1),
        DeviceSignHash(1, nullptr, data, 32, data, sizeof(data), &result, 0),
        DeviceVerifySignature(1, nullptr, data, 32, data, 32, 0),
        DeviceGenerateKeyPair(1, &handle, 2048, 0),
        DeviceFinalizeKeyPair(1, 0),
        DeviceImportKeyPair(1, 0, BCRYPT_RSAPUBLIC_BLOB, &handle, data, sizeof(data), 0),
        DeviceGetProperty(1, BCRYPT_KEY_LENGTH, data, 4, &result, 0),
        DeviceSetProperty(1, BCRYPT_KEY_LENGTH, data, 4, 0),
        DeviceEncrypt(1, data, 16, nullptr, nullptr, 0, data, sizeof(data), &result, 0),
        DeviceDecrypt(1, data, 16, nullptr, nullptr, 0, data, sizeof(data), &result, 0),
        DeviceSecretAgreement(1, 2, &handle, (PUCHAR)data, &length, &answer, 0),
        DeviceDeriveKey(1, BCRYPT_KDF_HASH, &list, data, 32, &result, 0),
        DeviceDestroySecret(1),
    };
    for (size_t i = 0; i < sizeof(statuses) / sizeof(statuses[0]); i++) {
        EXPECT_EQ(statuses[i], STATUS_INVALID_PARAMETER) << "builder " << i;
    }
    // A refusal must not leave a half-built request on the heap.
    EXPECT_EQ(HylHeapLiveBlocks(), blocks);
    EXPECT_TRUE(recorder.Requests.empty());
    ProviderShutdown();
    // The recorder lives on this function's stack, so the client's platform layer must drop its
    // pointer before the function returns, and before the inner transport is deleted.
    HylWin32SetKernelTransport(nullptr);
    HylInProcessTransportDelete(recorder.Inner);
}

} // namespace
