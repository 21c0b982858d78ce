// The AES cipher provider through its function table, on the software twin: algorithm and key
// objects, their sizes and handle checks, properties and modes per key, imports, duplicates,
// and the published vectors of every mode.
#include <gtest/gtest.h>

#include <hyl/cng_control.h>
#include <hyl/hex.h>
#include <hyl/kernel.h>

#include <cstring>

#include "aestest.h"

namespace {

// Drives the provider through its function table while data calls may fall back to the software
// twin. A test body opens algorithm objects, builds keys in buffers it supplies, then checks both
// the returned status and the fields behind the handle. The global driver configuration and the
// tagged pool are shared between tests, so the fixture saves and restores the first and compares
// the second. Locals of a test body are gone before TearDown runs, so a block still in use at that
// point was leaked by the test or by a failed call inside it.
class AesProvider : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The whole structure is copied, so a test may change further switches, as the fail-over
        // test does, without restoring them itself.
        Saved = PymDriverConfig;
        PymDriverConfig.SoftwareFailOver = TRUE;
        // A baseline is taken instead of expecting zero, so blocks that were in use before the
        // test do not count against it.
        Before = PoolUsage();
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even after a fatal assertion in the body, so a changed switch
        // cannot reach the next test.
        PymDriverConfig = Saved;
        EXPECT_EQ(PoolUsage().BlocksInUse, Before.BlocksInUse);
    }
    PYM_PROV_CONFIG Saved = {};
    HYL_POOL_TAG_USAGE Before = {};
};

TEST_F(AesProvider, OpenAndClose)
{
    EXPECT_EQ(Table.Version.MajorVersion, 1);
    EXPECT_EQ(Table.Version.MinorVersion, 0);
    // Starts out non-null, so the null check further down proves that a refused open wrote the
    // handle.
    BCRYPT_ALG_HANDLE handle = (BCRYPT_ALG_HANDLE)1;
    const struct {
        PCWSTR Name;
        ULONG Flags;
        NTSTATUS Status;
    } refused[] = {
        {u"aes", 0, STATUS_NOT_SUPPORTED},
        {u"AES ", 0, STATUS_NOT_SUPPORTED},
        {u"RSA", 0, STATUS_NOT_SUPPORTED},
        {u"AES", BCRYPT_ALG_HANDLE_HMAC_FLAG, STATUS_NOT_SUPPORTED},
        {nullptr, 0, STATUS_INVALID_PARAMETER},
    };
    // Names match exactly: lower case and a trailing blank are refused just like a foreign
    // algorithm. The HMAC flag is refused even with a good name, and a null name counts as a bad
    // parameter, not as an unknown algorithm.
    for (const auto& r : refused) {
        EXPECT_EQ(Table.OpenAlgorithmProvider(&handle, r.Name, r.Flags), r.Status);
    }
    EXPECT_EQ(Table.OpenAlgorithmProvider(nullptr, u"AES", 0), STATUS_INVALID_PARAMETER);
    // Makes the open of the twin fail; its status must come back unchanged and the handle must be
    // null.
    HylCngSetOpenFailure(u"AES", STATUS_NO_MEMORY);
    EXPECT_EQ(Table.OpenAlgorithmProvider(&handle, u"AES", 0), STATUS_NO_MEMORY);
    EXPECT_EQ(handle, nullptr);
    // Takes the injected failure away again, otherwise the opens below would fail for the wrong
    // reason.
    HylCngSetOpenFailure(nullptr, STATUS_SUCCESS);
    // Same status by another route: this time an allocation under the provider's pool tag fails.
    // The block count in TearDown shows whether the failed open left anything behind.
    HylPoolInjectFailure(PYM_POOL_TAG, 0, 1);
    EXPECT_EQ(Table.OpenAlgorithmProvider(&handle, u"AES", 0), STATUS_NO_MEMORY);
    HylPoolClearFailure();

    // A plain open starts in CBC with a 16-byte key length and a paged object. The dispatch flag
    // turns Paged off and Dispatch on, and the XTS name selects the XTS mode from the start.
    Algorithm aes(u"AES"), xts(u"XTS-AES"), dispatch(u"AES", BCRYPT_PROV_DISPATCH);
    EXPECT_EQ(aes.Object()->Mode, (ULONG)AccelCipherCbc);
    EXPECT_EQ(aes.Object()->KeyLength, 16u);
    EXPECT_EQ(aes.Object()->Paged, 1u);
    EXPECT_EQ(dispatch.Object()->Paged, 0u);
    EXPECT_EQ(dispatch.Object()->Dispatch, 1);
    EXPECT_EQ(xts.Object()->Mode, (ULONG)AccelCipherXts);
    WCHAR name[8] = {};
    ULONG size = 0;
    EXPECT_EQ(Table.GetProperty(xts.Handle, BCRYPT_ALGORITHM_NAME, (PUCHAR)name, sizeof(name), &size, 0),
        STATUS_SUCCESS);
    // The name is "AES" even for the XTS algorithm: three UTF-16 characters and the terminator, 4
    // * 2 = 8 bytes. The buffer has 16 bytes, so a longer answer such as "XTS-AES" would fit and
    // be noticed.
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(std::u16string(name), u"AES");
    EXPECT_EQ(DwordOf(xts.Handle, BCRYPT_BLOCK_LENGTH), 16u);
    EXPECT_EQ(ModeOf(aes.Handle), BCRYPT_CHAIN_MODE_CBC);
    // In XTS and CFB the twin names the mode.
    EXPECT_EQ(ModeOf(xts.Handle), BCRYPT_CHAIN_MODE_NA);

    // Closing checks what it is given: a key or a foreign object is left alone.
    EXPECT_EQ(Table.CloseAlgorithmProvider(nullptr, 0), STATUS_INVALID_PARAMETER);
    Key key(aes.Handle);
    ASSERT_EQ(key.Generate(aes.Handle, ByteVector(16, 3)), STATUS_SUCCESS);
    // A live key is a valid object of the wrong kind, so it gets the handle error, whereas null
    // gets the parameter error.
    EXPECT_EQ(Table.CloseAlgorithmProvider(key.Handle, 0), STATUS_INVALID_HANDLE);
    // Sixteen words give the check real memory to read; the first word is compared afterwards to
    // show that the refused close did not write there.
    ULONG foreign[16] = {0x12345678};
    EXPECT_EQ(Table.CloseAlgorithmProvider(foreign, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(foreign[0], 0x12345678u);
    EXPECT_NE(key.Fields(), nullptr);
    // The key must still encrypt after the refused close, which shows that its twin was not torn
    // down either.
    EXPECT_EQ(Crypt(true, key.Handle, ByteVector(16), ByteVector(16)).size(), 16u);
}

TEST_F(AesProvider, KeyLengthsAndKeyObjectSizes)
{
    Algorithm aes(u"AES"), xts(u"XTS-AES");
    ULONG twinLength = 0, result = 0;
    ASSERT_EQ(BCryptGetProperty(aes.Object()->Twin, BCRYPT_OBJECT_LENGTH, (PUCHAR)&twinLength, 4, &result, 0),
        STATUS_SUCCESS);
    // The provider reports the twin's own object length plus 88, so callers must ask for the size
    // instead of assuming the twin's.
    EXPECT_EQ(DwordOf(aes.Handle, BCRYPT_OBJECT_LENGTH), 88 + twinLength);

    const struct {
        BCRYPT_ALG_HANDLE Algorithm;
        ULONG Length;
        NTSTATUS Status;
    } lengths[] = {{aes.Handle, 16, STATUS_SUCCESS}, {aes.Handle, 24, STATUS_SUCCESS}, {aes.Handle, 32, STATUS_SUCCESS},
        {aes.Handle, 20, STATUS_INVALID_PARAMETER}, {xts.Handle, 32, STATUS_SUCCESS},
        {xts.Handle, 64, STATUS_INVALID_PARAMETER}};
    // Generation checks the length per algorithm: 20 bytes is no AES key size, and XTS takes 32
    // bytes here but not 64, although import accepts 64.
    for (const auto& l : lengths) {
        SCOPED_TRACE(l.Length);
        ByteVector secret(l.Length);
        for (ULONG i = 0; i < l.Length; ++i) {
            // Ascending bytes make a shifted or shortened copy of the key visible, which a
            // constant fill would hide.
            secret[i] = (UCHAR)i;
        }
        Key key(l.Algorithm);
        EXPECT_EQ(key.Generate(l.Algorithm, secret), l.Status);
        if (l.Status != STATUS_SUCCESS) {
            EXPECT_EQ(key.Handle, nullptr);
            continue;
        }
        EXPECT_EQ(key.Fields()->KeyLength, l.Length);
        // Generating a key also stores its length in the algorithm object: that starts at 16 and
        // reads 24 after the second row.
        EXPECT_EQ(AesCheckAlgorithm(l.Algorithm)->KeyLength, l.Length);
        EXPECT_EQ(std::memcmp(key.Fields()->Key, secret.data(), l.Length), 0);
        // A key handle answers for its algorithm.
        EXPECT_EQ(DwordOf(key.Handle, BCRYPT_OBJECT_LENGTH), 88 + twinLength);
    }

    // Key-object buffers: L + 87 bytes are enough, L + 86 and anything below the head are not.
    std::vector<ULONG64> object(twinLength / 8 + 12);
    ByteVector secret(16, 9);
    BCRYPT_KEY_HANDLE handle = nullptr;
    for (ULONG size : {twinLength + 86, 87u, 0u}) {
        EXPECT_EQ(Table.GenerateKey(aes.Handle, &handle, (PUCHAR)object.data(), size, secret.data(), 16, 0),
            STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(handle, nullptr);
    }
    EXPECT_EQ(Table.GenerateKey(aes.Handle, &handle, nullptr, 200, secret.data(), 16, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Table.GenerateKey(aes.Handle, &handle, (PUCHAR)object.data(), 200, nullptr, 16, 0),
        STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Table.GenerateKey(nullptr, &handle, (PUCHAR)object.data(), 200, secret.data(), 16, 0),
        STATUS_INVALID_HANDLE);
    // The vector is large enough for this size: dividing by 8 loses at most 7 bytes and the 12
    // extra elements add 96, so it holds at least L + 89 bytes.
    ASSERT_EQ(Table.GenerateKey(aes.Handle, &handle, (PUCHAR)object.data(), twinLength + 87, secret.data(), 16, 0),
        STATUS_SUCCESS);
    // The key lives in the caller's buffer and the handle is that buffer's address, so the buffer
    // must stay in place until the key is destroyed.
    EXPECT_EQ(handle, (BCRYPT_KEY_HANDLE)object.data());
    // A new key has no cached session in either direction.
    EXPECT_EQ(AesCheckKey(handle)->EncryptSession, nullptr);
    EXPECT_EQ(AesCheckKey(handle)->DecryptSession, nullptr);
    EXPECT_EQ(Table.DestroyKey(handle), STATUS_SUCCESS);
    // Destruction wipes the key's bytes; the handle is no key any more.
    EXPECT_EQ(ByteVector((PUCHAR)object.data(), (PUCHAR)object.data() + 64), ByteVector(64, 0));
    // The buffer is still allocated, so the second call can read it; it finds wiped bytes and
    // refuses, instead of destroying the key twice.
    EXPECT_EQ(Table.DestroyKey(handle), STATUS_INVALID_HANDLE);
    EXPECT_EQ(Table.DestroyKey(aes.Handle), STATUS_INVALID_HANDLE);
}

// Each key keeps its own mode: one key set to ECB leaves a second key of the algorithm in
// CBC, for its twin and its own fields alike. The algorithm's mode is what new keys take.
TEST_F(AesProvider, ChainingModeOfOneKeyLeavesTheOthers)
{
    Algorithm aes(u"AES");
    const ByteVector secret = FromHex("2b3f4c92420bce57e3989dce43c2c7c5");
    const ByteVector block = FromHex("6bc1bee22e409f96e93d7e117393172a");
    const ByteVector iv = FromHex("000102030405060708090a0b0c0d0e0f");
    // Both keys share one secret, so their different ciphertexts below can only come from the mode
    // and its IV.
    Key first(aes.Handle), second(aes.Handle);
    ASSERT_EQ(first.Generate(aes.Handle, secret), STATUS_SUCCESS);
    ASSERT_EQ(second.Generate(aes.Handle, secret), STATUS_SUCCESS);
    ASSERT_EQ(SetMode(first.Handle, BCRYPT_CHAIN_MODE_ECB), STATUS_SUCCESS);
    EXPECT_EQ(first.Fields()->Mode, (ULONG)AccelCipherEcb);
    EXPECT_EQ(second.Fields()->Mode, (ULONG)AccelCipherCbc);
    EXPECT_EQ(aes.Object()->Mode, (ULONG)AccelCipherCbc);
    EXPECT_EQ(ModeOf(first.Handle), BCRYPT_CHAIN_MODE_ECB);
    EXPECT_EQ(ModeOf(second.Handle), BCRYPT_CHAIN_MODE_CBC);
    // ECB takes no IV, so an empty one is passed; the CBC key gets the real one.
    EXPECT_EQ(Hex(Crypt(true, first.Handle, block, {})), "3ad77bb40d7a3660a89ecaf32466ef97");
    EXPECT_EQ(Hex(Crypt(true, second.Handle, block, iv)), "7649abac8119b246cee98e9b12e9197d");

    // Set on the algorithm first, as the self tests do: keys made after take it.
    ASSERT_EQ(SetMode(aes.Handle, BCRYPT_CHAIN_MODE_ECB), STATUS_SUCCESS);
    Key third(aes.Handle);
    ASSERT_EQ(third.Generate(aes.Handle, secret), STATUS_SUCCESS);
    EXPECT_EQ(third.Fields()->Mode, (ULONG)AccelCipherEcb);
    EXPECT_EQ(Hex(Crypt(true, third.Handle, block, {})), "3ad77bb40d7a3660a89ecaf32466ef97");
    // This key was made before the algorithm changed, so it stays in CBC: the mode is taken when
    // the key is made, not looked up later.
    EXPECT_EQ(second.Fields()->Mode, (ULONG)AccelCipherCbc);

    // Refused names change nothing; CFB is named by the twin.
    for (PCWSTR refused : {u"ChainingModeXYZ", u"chainingmodecbc"}) {
        // Mode names are compared with case, so the lower-case spelling is refused like an unknown
        // name.
        EXPECT_EQ(SetMode(aes.Handle, refused), STATUS_INVALID_PARAMETER);
    }
    // A good name with a size of zero is refused too: the size counts, not just the string.
    EXPECT_EQ(Table.SetProperty(aes.Handle, BCRYPT_CHAINING_MODE, (PUCHAR)BCRYPT_CHAIN_MODE_CBC, 0, 0),
        STATUS_INVALID_PARAMETER);
    // The twin refuses XTS's mode for "AES": the provider keeps the mode the twin has.
    EXPECT_EQ(SetMode(aes.Handle, BCRYPT_CHAIN_MODE_NA), STATUS_INVALID_PARAMETER);
    // Still ECB from the change above; a mode the twin refuses must not end up in the provider's
    // field, or the two would disagree.
    EXPECT_EQ(aes.Object()->Mode, (ULONG)AccelCipherEcb);
    ASSERT_EQ(SetMode(second.Handle, BCRYPT_CHAIN_MODE_CFB), STATUS_SUCCESS);
    EXPECT_EQ(second.Fields()->Mode, (ULONG)AccelCipherCfb);
    EXPECT_EQ(ModeOf(second.Handle), BCRYPT_CHAIN_MODE_CFB);

    // A 31-byte output is too small for a mode's name.
    UCHAR name[31];
    ULONG size = 0;
    EXPECT_EQ(Table.GetProperty(first.Handle, BCRYPT_CHAINING_MODE, name, sizeof(name), &size, 0),
        STATUS_BUFFER_TOO_SMALL);
    // The needed size is reported with the failure: "ChainingModeECB" has 15 characters, with the
    // terminator 16, and 16 * 2 = 32 bytes. One byte less is refused.
    EXPECT_EQ(size, 32u);
}

// "KeyLengths", "AuthTagLength" and a key's "KeyLength" are the twin's answers, a key's of its
// own mode: a GCM key of a CBC algorithm answers GCM's tag lengths.
TEST_F(AesProvider, KeyAndTagLengthsAreTheTwinsOfTheHandle)
{
    Algorithm aes(u"AES");
    Key gcm(aes.Handle), ccm(aes.Handle);
    // Both keys are made while the algorithm is in CBC and switched one by one afterwards, so the
    // answers below cannot come from the algorithm's mode.
    ASSERT_EQ(gcm.Generate(aes.Handle, ByteVector(16, 5)), STATUS_SUCCESS);
    ASSERT_EQ(ccm.Generate(aes.Handle, ByteVector(32, 5)), STATUS_SUCCESS);
    ASSERT_EQ(SetMode(gcm.Handle, BCRYPT_CHAIN_MODE_GCM), STATUS_SUCCESS);
    ASSERT_EQ(SetMode(ccm.Handle, BCRYPT_CHAIN_MODE_CCM), STATUS_SUCCESS);
    const struct {
        const char* Name;
        BCRYPT_HANDLE Object;
        PCWSTR Property;
        const BCRYPT_KEY_LENGTHS_STRUCT& Lengths;
    } cases[] = {
        {"algorithm key lengths", aes.Handle, BCRYPT_KEY_LENGTHS, AesKeyLengths},
        {"key lengths of a key", ccm.Handle, BCRYPT_KEY_LENGTHS, AesKeyLengths},
        {"GCM key", gcm.Handle, BCRYPT_AUTH_TAG_LENGTH, GcmTagLengths},
        {"CCM key", ccm.Handle, BCRYPT_AUTH_TAG_LENGTH, CcmTagLengths},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ExpectLengthsProperty(Table.GetProperty, c.Object, c.Property, c.Lengths);
    }
    // The property counts in bits while the KeyLength fields count in bytes: the 32-byte key
    // answers 32 * 8 = 256.
    EXPECT_EQ(DwordOf(ccm.Handle, BCRYPT_KEY_LENGTH), 256u);
}

TEST_F(AesProvider, PropertiesTheTwinTakes)
{
    Algorithm aes(u"AES");
    Key key(aes.Handle);
    ASSERT_EQ(key.Generate(aes.Handle, ByteVector(16, 5)), STATUS_SUCCESS);
    ULONG sixteen = 16, bits = 256;
    // "IV" and "MessageBlockLength" of a key go to the key's twin.
    ByteVector iv(16, 0x42);
    EXPECT_EQ(Table.SetProperty(key.Handle, BCRYPT_INITIALIZATION_VECTOR, iv.data(), 16, 0), STATUS_SUCCESS);
    UCHAR value[16];
    ULONG size = 0;
    // Reads the IV from the twin key directly, past the provider, to prove that the value arrived
    // there.
    EXPECT_EQ(BCryptGetProperty(key.Fields()->TwinKey, BCRYPT_INITIALIZATION_VECTOR, value, 16, &size, 0),
        STATUS_SUCCESS);
    EXPECT_EQ(ByteVector(value, value + 16), iv);
    EXPECT_EQ(Table.SetProperty(key.Handle, BCRYPT_MESSAGE_BLOCK_LENGTH, (PUCHAR)&sixteen, 4, 0), STATUS_SUCCESS);
    // Setting the block length on a key leaves the algorithm's SoftwareOnly flag clear; the same
    // property set on the algorithm further down raises it.
    EXPECT_EQ(aes.Object()->SoftwareOnly, 0u);

    // "KeyLength" is read as bits, and only from four bytes or more.
    EXPECT_EQ(Table.SetProperty(aes.Handle, BCRYPT_KEY_LENGTH, (PUCHAR)&bits, 3, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(aes.Object()->KeyLength, 16u);
    // The length is stored as 256 / 8 = 32 bytes even though the call answers "not supported", so
    // that status does not mean that nothing changed.
    EXPECT_EQ(Table.SetProperty(aes.Handle, BCRYPT_KEY_LENGTH, (PUCHAR)&bits, 4, 0), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(aes.Object()->KeyLength, 32u);
    EXPECT_EQ(aes.Object()->SoftwareOnly, 0u);

    // A property only the twin algorithm takes puts the algorithm in software for good.
    EXPECT_EQ(Table.SetProperty(aes.Handle, BCRYPT_MESSAGE_BLOCK_LENGTH, (PUCHAR)&sixteen, 4, 0), STATUS_SUCCESS);
    EXPECT_EQ(aes.Object()->SoftwareOnly, 1u);

    EXPECT_EQ(Table.SetProperty(aes.Handle, BCRYPT_INITIALIZATION_VECTOR, nullptr, 0, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Table.SetProperty(nullptr, BCRYPT_INITIALIZATION_VECTOR, iv.data(), 16, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(Table.GetProperty(nullptr, BCRYPT_BLOCK_LENGTH, value, 4, &size, 0), STATUS_INVALID_HANDLE);
    // The result size pointer is required, even where the caller already knows the size.
    EXPECT_EQ(Table.GetProperty(aes.Handle, BCRYPT_BLOCK_LENGTH, value, 4, nullptr, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Table.GetProperty(aes.Handle, u"NoSuchProperty", value, 4, &size, 0), STATUS_NOT_SUPPORTED);
}

TEST_F(AesProvider, ImportExportAndDuplicate)
{
    Algorithm aes(u"AES"), xts(u"XTS-AES");
    const ByteVector secret = FromHex("00409c63d0243109bd5b24f2db8e7218a2f4230f377e400e");
    ByteVector blob = Blob(secret);
    Key imported(aes.Handle);
    ASSERT_EQ(Table.ImportKey(aes.Handle, nullptr, BCRYPT_KEY_DATA_BLOB, &imported.Handle, imported.Buffer(),
                  imported.Size(), blob.data(), (ULONG)blob.size(), 0),
        STATUS_SUCCESS);
    EXPECT_EQ(imported.Fields()->KeyLength, 24u);
    EXPECT_EQ(std::memcmp(imported.Fields()->Key, secret.data(), 24), 0);
    EXPECT_EQ(imported.Fields()->Mode, (ULONG)AccelCipherCbc);
    ULONG size = 0;
    // The blob is a 12-byte header followed by the 24 key bytes, 36 in total, which is the size
    // given to the export calls below.
    ByteVector exported(blob.size());
    EXPECT_EQ(Table.ExportKey(imported.Handle, nullptr, BCRYPT_KEY_DATA_BLOB, exported.data(), (ULONG)exported.size(),
                  &size, 0),
        STATUS_SUCCESS);
    EXPECT_EQ(exported, blob);
    // Only a key can be exported; the next call shows that a wrapping key is refused as well, so
    // the second argument has to be null.
    EXPECT_EQ(Table.ExportKey(aes.Handle, nullptr, BCRYPT_KEY_DATA_BLOB, exported.data(), 36, &size, 0),
        STATUS_INVALID_HANDLE);
    EXPECT_EQ(Table.ExportKey(imported.Handle, aes.Handle, BCRYPT_KEY_DATA_BLOB, exported.data(), 36, &size, 0),
        STATUS_INVALID_HANDLE);

    // The key-object buffer and its size are checked also when the size is 0.
    Key refused(aes.Handle);
    EXPECT_EQ(Table.ImportKey(aes.Handle, nullptr, BCRYPT_KEY_DATA_BLOB, &refused.Handle, refused.Buffer(), 0,
                  blob.data(), (ULONG)blob.size(), 0),
        STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Table.ImportKey(aes.Handle, nullptr, BCRYPT_KEY_DATA_BLOB, &refused.Handle, nullptr, 0, blob.data(),
                  (ULONG)blob.size(), 0),
        STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Table.ImportKey(aes.Handle, aes.Handle, BCRYPT_KEY_DATA_BLOB, &refused.Handle, refused.Buffer(),
                  refused.Size(), blob.data(), (ULONG)blob.size(), 0),
        STATUS_INVALID_HANDLE);
    ByteVector broken = blob;
    // Flips one bit in the blob's header; the key bytes are intact, so the refusal comes from the
    // header check.
    broken[0] ^= 1;
    EXPECT_EQ(Table.ImportKey(aes.Handle, nullptr, BCRYPT_KEY_DATA_BLOB, &refused.Handle, refused.Buffer(),
                  refused.Size(), broken.data(), (ULONG)broken.size(), 0),
        STATUS_INVALID_PARAMETER);
    // No memory for the key bytes: the new twin key goes again.
    HylPoolInjectFailure(PYM_POOL_TAG, 0, 1);
    EXPECT_EQ(Table.ImportKey(aes.Handle, nullptr, BCRYPT_KEY_DATA_BLOB, &refused.Handle, refused.Buffer(),
                  refused.Size(), blob.data(), (ULONG)blob.size(), 0),
        STATUS_NO_MEMORY);
    HylPoolClearFailure();
    EXPECT_EQ(refused.Handle, nullptr);
    // Starts at 1, so the zero expected below must have been read from the buffer. The twin's key
    // object begins 80 bytes in, and a cleared first word shows that it was destroyed.
    ULONG twinMagic = 1;
    std::memcpy(&twinMagic, refused.Buffer() + 80, sizeof(twinMagic));
    EXPECT_EQ(twinMagic, 0u);

    // A 64-byte XTS key comes in through import, which checks no length; 32 bytes are kept.
    ByteVector longKey(64);
    for (ULONG i = 0; i < 64; ++i) {
        longKey[i] = (UCHAR)i;
    }
    blob = Blob(longKey);
    Key wide(xts.Handle);
    ASSERT_EQ(Table.ImportKey(xts.Handle, nullptr, BCRYPT_KEY_DATA_BLOB, &wide.Handle, wide.Buffer(), wide.Size(),
                  blob.data(), (ULONG)blob.size(), 0),
        STATUS_SUCCESS);
    EXPECT_EQ(wide.Fields()->KeyLength, 64u);
    EXPECT_EQ(std::memcmp(wide.Fields()->Key, longKey.data(), 32), 0);
    // KeyLength says 64, but only 32 bytes were copied: the last four bytes of the field stay
    // zero, where a longer copy would have left 32 to 35. Code that reads Key must not run up to
    // KeyLength.
    EXPECT_EQ(ByteVector(wide.Fields()->Key + 32, wide.Fields()->Key + PYM_AES_KEY_ROOM), ByteVector(4, 0));

    // A duplicate keeps the source's bytes and mode but none of its cached sessions.
    ASSERT_EQ(SetMode(imported.Handle, BCRYPT_CHAIN_MODE_ECB), STATUS_SUCCESS);
    PPYM_AES_SESSION session = (PPYM_AES_SESSION)&size;
    imported.Fields()->EncryptSession = session;
    imported.Fields()->DecryptSession = session;
    Key copy(aes.Handle);
    EXPECT_EQ(Table.DuplicateKey(imported.Handle, &copy.Handle, copy.Buffer(), 87, 0), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Table.DuplicateKey(aes.Handle, &copy.Handle, copy.Buffer(), copy.Size(), 0), STATUS_INVALID_HANDLE);
    ASSERT_EQ(Table.DuplicateKey(imported.Handle, &copy.Handle, copy.Buffer(), copy.Size(), 0), STATUS_SUCCESS);
    EXPECT_EQ(copy.Fields()->EncryptSession, nullptr);
    EXPECT_EQ(copy.Fields()->DecryptSession, nullptr);
    EXPECT_EQ(imported.Fields()->EncryptSession, session);
    EXPECT_EQ(copy.Fields()->Mode, (ULONG)AccelCipherEcb);
    EXPECT_EQ(copy.Fields()->KeyLength, 24u);
    // The copy has a twin key of its own, so destroying one key cannot pull the twin from under
    // the other.
    EXPECT_NE(copy.Fields()->TwinKey, imported.Fields()->TwinKey);
    const ByteVector block = FromHex("00112233445566778899aabbccddeeff");
    EXPECT_EQ(Hex(Crypt(true, copy.Handle, block, {})), "dda97ca4864cdfe06eaf70a0ec0d7191");
    ASSERT_EQ(Table.DestroyKey(copy.Handle), STATUS_SUCCESS);
    // The key is already destroyed, so the helper must not keep its handle.
    copy.Handle = nullptr;
    EXPECT_EQ(imported.Fields()->EncryptSession, session);
    // Both fake sessions go before the source key encrypts; that call then shows that the source
    // outlived its duplicate.
    imported.Fields()->EncryptSession = nullptr;
    imported.Fields()->DecryptSession = nullptr;
    EXPECT_EQ(Hex(Crypt(true, imported.Handle, block, {})), "dda97ca4864cdfe06eaf70a0ec0d7191");
}

// Every block-mode vector through the table; in XTS the provider hands the twin the 8-byte
// sequence number of the IV it is given.
TEST_F(AesProvider, BlockModeVectorsOnTheTwin)
{
    for (const BlockVector& v : BlockVectors) {
        SCOPED_TRACE(v.Name);
        Algorithm algorithm(v.Algorithm);
        // The mode is set before the key is made, so the key inherits it. A row without a mode
        // keeps the one the algorithm opens with.
        if (v.Mode != nullptr) {
            ASSERT_EQ(SetMode(algorithm.Handle, v.Mode), STATUS_SUCCESS);
        }
        Key key(algorithm.Handle);
        ASSERT_EQ(key.Generate(algorithm.Handle, FromHex(v.Key)), STATUS_SUCCESS);
        // Zero means the vector leaves the twin's default. The length is set on the key, so the
        // algorithm is not switched to software.
        if (v.MessageBlockLength != 0) {
            ULONG length = v.MessageBlockLength;
            ASSERT_EQ(Table.SetProperty(key.Handle, BCRYPT_MESSAGE_BLOCK_LENGTH, (PUCHAR)&length, 4, 0),
                STATUS_SUCCESS);
        }
        ByteVector iv = FromHex(v.Iv);
        if (algorithm.Object()->Mode == AccelCipherXts) {
            // Brings the IV to a full 16-byte block; bytes that resize adds are zero.
            iv.resize(16);
        }
        EXPECT_EQ(Hex(Crypt(true, key.Handle, FromHex(v.Plain), iv)), v.Cipher);
        EXPECT_EQ(Hex(Crypt(false, key.Handle, FromHex(v.Cipher), iv)), v.Plain);
    }
}

TEST_F(AesProvider, PaddingOnTheTwin)
{
    Algorithm aes(u"AES");
    Key key(aes.Handle);
    ASSERT_EQ(key.Generate(aes.Handle, FromHex("000102030405060708090a0b0c0d0e0f")), STATUS_SUCCESS);
    ByteVector iv(16, 0);
    ByteVector encrypted = Crypt(true, key.Handle, ByteVector(16, 0x61), iv, nullptr, BCRYPT_BLOCK_PADDING);
    // Padding is added even to input that already fills its block: 16 bytes become 32.
    ASSERT_EQ(encrypted.size(), 32u);
    // The second block is the padding: sixteen bytes of 16.
    EXPECT_EQ(Crypt(false, key.Handle, encrypted, iv), [] {
        ByteVector plain(16, 0x61);
        plain.insert(plain.end(), 16, 16);
        return plain;
    }());
    EXPECT_EQ(Crypt(false, key.Handle, encrypted, iv, nullptr, BCRYPT_BLOCK_PADDING), ByteVector(16, 0x61));
    UCHAR output[16];
    ULONG size = 0;
    // Sixteen padded input bytes need 32 bytes of output, so 16 are refused and the needed size is
    // reported.
    EXPECT_EQ(Table.Encrypt(key.Handle, encrypted.data(), 16, nullptr, iv.data(), 16, output, 16, &size,
                  BCRYPT_BLOCK_PADDING),
        STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 32u);
}

TEST_F(AesProvider, AuthenticatedModesOnTheTwin)
{
    for (const AeadVector& v : AeadVectors) {
        SCOPED_TRACE(v.Name);
        Algorithm aes(u"AES");
        ASSERT_EQ(SetMode(aes.Handle, v.Mode), STATUS_SUCCESS);
        Key key(aes.Handle);
        ASSERT_EQ(key.Generate(aes.Handle, FromHex(v.Key)), STATUS_SUCCESS);
        AeadCall call(v);
        // Encryption has to come first: it writes the tag through the call's info, and the
        // decryption below checks against that same tag.
        EXPECT_EQ(Hex(Crypt(true, key.Handle, FromHex(v.Plain), {}, &call.Info)), v.Cipher);
        EXPECT_EQ(Hex(call.Tag), v.Tag);
        EXPECT_EQ(Hex(Crypt(false, key.Handle, FromHex(v.Cipher), {}, &call.Info)), v.Plain);
        // One flipped bit in the tag must be enough for a refusal, with ciphertext and key
        // unchanged.
        call.Tag[3] ^= 0x80;
        ByteVector encrypted = FromHex(v.Cipher), output(encrypted.size());
        ULONG size = 0;
        // Goes through the table directly because the status is what matters here, not the output.
        EXPECT_EQ(Table.Decrypt(key.Handle, encrypted.data(), (ULONG)encrypted.size(), &call.Info, nullptr, 0,
                      output.data(), (ULONG)output.size(), &size, 0),
            STATUS_AUTH_TAG_MISMATCH);
    }
}

TEST_F(AesProvider, DataCallsCheckTheKeyAndTheFailOverSwitch)
{
    Algorithm aes(u"AES");
    Key key(aes.Handle);
    ASSERT_EQ(key.Generate(aes.Handle, ByteVector(16, 1)), STATUS_SUCCESS);
    UCHAR data[16] = {}, iv[16] = {};
    ULONG size = 0;
    // Given an algorithm where a key belongs, the two directions answer differently: Encrypt with
    // a parameter error, Decrypt with a handle error.
    EXPECT_EQ(Table.Encrypt(aes.Handle, data, 16, nullptr, iv, 16, data, 16, &size, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Table.Decrypt(aes.Handle, data, 16, nullptr, iv, 16, data, 16, &size, 0), STATUS_INVALID_HANDLE);
    // The key was made with fail-over on; with it off, data calls have no twin to turn to and
    // fail, even though the key itself is valid.
    PymDriverConfig.SoftwareFailOver = FALSE;
    EXPECT_EQ(Table.Encrypt(key.Handle, data, 16, nullptr, iv, 16, data, 16, &size, 0), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(Table.Decrypt(key.Handle, data, 16, nullptr, iv, 16, data, 16, &size, 0), STATUS_UNSUCCESSFUL);

    // In XTS the twin reads no more than the 8 bytes of its IV, and no more than it is given.
    PymDriverConfig.SoftwareFailOver = TRUE;
    Algorithm xts(u"XTS-AES");
    Key tweaked(xts.Handle);
    ByteVector secret(32);
    for (ULONG i = 0; i < 32; ++i) {
        secret[i] = (UCHAR)i;
    }
    ASSERT_EQ(tweaked.Generate(xts.Handle, secret), STATUS_SUCCESS);
    UCHAR output[16];
    // The buffer holds 16 bytes but the call claims 300; success shows that the claimed length is
    // not used as the amount to read. Four bytes, below the 8 that are needed, are refused in the
    // next call.
    EXPECT_EQ(Table.Encrypt(tweaked.Handle, data, 16, nullptr, iv, 300, output, 16, &size, 0), STATUS_SUCCESS);
    EXPECT_EQ(Table.Encrypt(tweaked.Handle, data, 16, nullptr, iv, 4, output, 16, &size, 0), STATUS_INVALID_PARAMETER);
}

} // namespace
