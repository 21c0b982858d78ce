// The RSA family through the fronts on the simulated accelerator and on the software twins:
// OpenSSL decrypts and verifies what the family makes and the family what OpenSSL makes, the
// accelerator's answers reach the caller once, properties, key lengths and object kinds.
#include "rsatest.h"

#include <winerror.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// Tests the RSA provider by exchanging ciphertexts and signatures with the openssl command, and by
// checking statuses, sizes and object state directly. The fixture derived from RsaFamilyTest
// supplies keys, the command runner and the call counters. The software fail-over switch, injected
// faults and the dispatch open flag choose whether the accelerator or the software twin does the
// work, and the counters of the private and public entries show which one did. Some tests call the
// slots of the operation table instead of the fronts, to reach the checks each slot makes for
// itself.
struct HashName {
    PCWSTR Cng;
    const char* Openssl;
    ULONG Length;
};

// CrossCheckSignatures recognises MD5 by its length of 16, so another 16-byte hash added here
// would lose its PSS rounds as well.
const HashName Hashes[] = {
    {BCRYPT_SHA1_ALGORITHM, "sha1", 20},
    {BCRYPT_SHA256_ALGORITHM, "sha256", 32},
    {BCRYPT_SHA384_ALGORITHM, "sha384", 48},
    {BCRYPT_SHA512_ALGORITHM, "sha512", 64},
    {BCRYPT_MD5_ALGORITHM, "md5", 16},
};

// Used with sizeof on both sides, so the label is 8 bytes long, the terminating zero included.
const UCHAR Label[] = "a label";

class RsaFamily : public RsaFamilyTest {
protected:
    // What OpenSSL's pkeyutl needs for one padding.
    struct Scheme {
        // Only names the round in failure traces; Options is the text appended to the openssl
        // command and has to describe the same padding as Flags and Padding.
        const char* Name;
        ULONG Flags;
        PVOID Padding;
        std::string Options;
        size_t MessageLength;
    };

    std::vector<Scheme> EncryptionSchemes()
    {
        // The lengths sit at the limits of the paddings: no padding needs exactly 256 bytes, PKCS
        // #1 leaves 256 - 11 = 245, and OAEP with SHA-256 leaves 256 - 2 x 32 - 2 = 190. The
        // labelled SHA-1 row, whose limit would be 214, uses a short message of 20 instead.
        return {
            {"none", BCRYPT_PAD_NONE, nullptr, "-pkeyopt rsa_padding_mode:none", K},
            {"PKCS #1", BCRYPT_PAD_PKCS1, nullptr, "-pkeyopt rsa_padding_mode:pkcs1", K - 11},
            {"OAEP SHA-256", BCRYPT_PAD_OAEP, &OaepSha256,
                "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256", 190},
            {"OAEP SHA-1 with a label", BCRYPT_PAD_OAEP, &OaepSha1Label,
                "-pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha1 -pkeyopt rsa_mgf1_md:sha1 "
                "-pkeyopt rsa_oaep_label:" +
                    HylHex(Label, sizeof(Label)),
                20},
        };
    }

    // Encryption both ways on the key's present path.
    void CrossCheckEncryption(PVOID Key)
    {
        for (const Scheme& scheme : EncryptionSchemes()) {
            SCOPED_TRACE(scheme.Name);
            Bytes message = Pattern(scheme.MessageLength, 3);
            // Without padding the message is itself the number to encrypt and must be below the
            // modulus. A 2048-bit modulus has its top bit set, so clearing the message's top bit
            // is enough; the padded rounds are unaffected.
            message[0] &= 0x7F;
            Cli->Write("plain", message);
            // First direction: the family encrypts with the key and the command decrypts with the
            // private file. The second direction below swaps the roles and uses the public file.
            Cli->Write("ours", Crypt(PymEncrypt, Key, message, scheme.Padding, scheme.Flags));
            // The assertion leaves this helper when the command fails, so a "back" file from an
            // earlier round is never compared. It does not end the calling test.
            ASSERT_TRUE(Cli->Run("pkeyutl -decrypt -inkey fixed.der -keyform DER -in ours -out back " + scheme.Options));
            EXPECT_EQ(Cli->Read("back"), message);
            ASSERT_TRUE(Cli->Run("pkeyutl -encrypt -pubin -inkey fixed.pub -in plain -out theirs " + scheme.Options));
            EXPECT_EQ(Crypt(PymDecrypt, Key, Cli->Read("theirs"), scheme.Padding, scheme.Flags), message);
        }
    }

    // Signatures both ways on the key's present path.
    void CrossCheckSignatures(PVOID Key)
    {
        for (const HashName& hash : Hashes) {
            SCOPED_TRACE(hash.Openssl);
            std::string digest = std::string(" -pkeyopt digest:") + hash.Openssl;
            // Not a real digest, just bytes of the right length: both sides sign a finished hash
            // and only its size has to suit the algorithm.
            Bytes value = Pattern(hash.Length, (UCHAR)hash.Length);
            Cli->Write("hash", value);
            BCRYPT_PKCS1_PADDING_INFO pkcs1 = {hash.Cng};
            Cli->Write("sig", Sign(Key, &pkcs1, value, BCRYPT_PAD_PKCS1));
            EXPECT_TRUE(Cli->Run("pkeyutl -verify -pubin -inkey fixed.pub -in hash -sigfile sig" + digest));
            ASSERT_TRUE(Cli->Run("pkeyutl -sign -inkey fixed.der -keyform DER -in hash -out theirsig" + digest));
            EXPECT_EQ(Verify(Key, &pkcs1, value, Cli->Read("theirsig"), BCRYPT_PAD_PKCS1), STATUS_SUCCESS);
            // No salt, a fixed 20 bytes, the hash's own length, and the longest that fits: with
            // SHA-256 that is 256 - 32 - 2 = 222 bytes, with SHA-512 190.
            for (ULONG salt : {0u, 20u, hash.Length, K - hash.Length - 2}) {
                if (hash.Length == 16) { // OpenSSL takes no PSS with MD5 here
                    break;
                }
                SCOPED_TRACE(salt);
                std::string pss = digest + " -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:" +
                                  std::to_string(salt);
                // The salt length is given to both sides explicitly, so a signature made with
                // another length fails verification instead of being detected automatically.
                BCRYPT_PSS_PADDING_INFO info = {hash.Cng, salt};
                Cli->Write("psssig", Sign(Key, &info, value, BCRYPT_PAD_PSS));
                EXPECT_TRUE(Cli->Run("pkeyutl -verify -pubin -inkey fixed.pub -in hash -sigfile psssig" + pss));
                ASSERT_TRUE(Cli->Run("pkeyutl -sign -inkey fixed.der -keyform DER -in hash -out theirpss" + pss));
                EXPECT_EQ(Verify(Key, &info, value, Cli->Read("theirpss"), BCRYPT_PAD_PSS), STATUS_SUCCESS);
            }
        }
    }

    // The schemes hold pointers to these two structures, so they are members of the fixture and
    // last as long as the test that uses them.
    BCRYPT_OAEP_PADDING_INFO OaepSha256 = {BCRYPT_SHA256_ALGORITHM, nullptr, 0};
    BCRYPT_OAEP_PADDING_INFO OaepSha1Label = {BCRYPT_SHA1_ALGORITHM, (PUCHAR)Label, sizeof(Label)};
};

TEST_F(RsaFamily, AcceleratorPathAgreesWithOpenssl)
{
    PVOID key = FixedKey();
    // Nothing may end in software unseen.
    PymDriverConfig.SoftwareFailOver = FALSE;
    // Read after the import, so that the comparison at the end counts only calls made by the
    // cross-checks.
    ULONG64 privateCalls = Calls(PrivateEntry), publicCalls = Calls(PublicEntry);
    CrossCheckEncryption(key);
    CrossCheckSignatures(key);
    // With fail-over off a result could come from nowhere else, and the risen counters confirm
    // that both entries took part.
    EXPECT_GT(Calls(PrivateEntry), privateCalls);
    EXPECT_GT(Calls(PublicEntry), publicCalls);
}

// The twin of an "RSA_SIGN" key is a key of the signature interface, which encrypts nothing.
TEST_F(RsaFamily, SoftwareTwinPathAgreesWithOpenssl)
{
    PVOID key = FixedKey();
    PVOID signKey = FixedKey(BCRYPT_RSA_SIGN_ALGORITHM);
    // Both keys are created while the entries still work; only the operations that follow have to
    // manage without the accelerator.
    FailEntries();
    CrossCheckEncryption(key);
    CrossCheckSignatures(key);
    CrossCheckSignatures(signKey);
    // The last argument is the expected status. The refusal belongs to the twin:
    // BothNamesRegisterOneFamily encrypts with such a key successfully.
    Crypt(PymEncrypt, signKey, Pattern(20, 1), nullptr, BCRYPT_PAD_PKCS1, STATUS_NOT_SUPPORTED);
}

// One call, no retry inside the family: with fail-over off the caller gets the accelerator's
// answer mapped, with it on the operation ends in software.
TEST_F(RsaFamily, AcceleratorAnswersReachTheCallerAfterOneCall)
{
    PVOID key = FixedKey();
    Bytes hash = Pattern(32, 1), block = Pattern(K, 2);
    // The unpadded encryption below needs a number smaller than the modulus, which a leading zero
    // byte ensures.
    block[0] = 0;
    BCRYPT_PKCS1_PADDING_INFO pkcs1 = {BCRYPT_SHA256_ALGORITHM};
    // Entry also selects the operation, a signature for the private entry and a raw encryption for
    // the public one. Fault is what the device answers, and Status what the caller must see when
    // nothing steps in.
    struct Row {
        ULONG Entry;
        ACCEL_STATUS Fault;
        NTSTATUS Status;
    } rows[] = {
        {PrivateEntry, ACCEL_STATUS_RETRY, STATUS_RETRY},
        {PublicEntry, ACCEL_STATUS_RETRY, STATUS_RETRY},
        {PrivateEntry, ACCEL_STATUS_TIMEOUT, STATUS_IO_TIMEOUT},
        {PublicEntry, ACCEL_STATUS_TIMEOUT, STATUS_IO_TIMEOUT},
        {PublicEntry, ACCEL_STATUS_NO_MEMORY, STATUS_NO_MEMORY},
        {PrivateEntry, ACCEL_STATUS_FATAL, STATUS_UNSUCCESSFUL},
    };
    for (const Row& row : rows) {
        for (BOOLEAN failOver : {FALSE, TRUE}) {
            SCOPED_TRACE(testing::Message() << "entry " << row.Entry << " fault " << row.Fault << " fail-over "
                                            << (int)failOver);
            PymDriverConfig.SoftwareFailOver = failOver;
            ASSERT_EQ(HylAccelSetFault(Device, row.Entry, row.Fault, 1), STATUS_SUCCESS);
            // Taken afresh for each round, so the check for exactly one more call would expose a
            // retry as well as an operation that went to software without asking the device.
            ULONG64 before = Calls(row.Entry);
            // The 0xEE fill shows whether output was written, and the odd starting size of 7 shows
            // that a successful call really set it to 256.
            Bytes output(K, 0xEE);
            ULONG size = 7;
            NTSTATUS status = row.Entry == PrivateEntry
                                  ? PymSignHash(key, &pkcs1, hash.data(), 32, output.data(), K, &size, BCRYPT_PAD_PKCS1)
                                  : PymEncrypt(key, block.data(), K, nullptr, nullptr, 0, output.data(), K, &size,
                                        BCRYPT_PAD_NONE);
            EXPECT_EQ(Calls(row.Entry), before + 1);
            if (failOver) {
                EXPECT_EQ(status, STATUS_SUCCESS);
                EXPECT_EQ(size, K);
            } else {
                EXPECT_EQ(status, row.Status);
                EXPECT_EQ(output, Bytes(K, 0xEE)) << "nothing of a failed operation is handed out";
            }
        }
    }
}

// The accelerator's road, the twin's, and the accelerator alone give one answer: a signature is
// sized without a hash and by a public key, which refuses only to make it; the generic blob types
// import by their magic; an exponent running past its blob is bad data.
TEST_F(RsaFamily, SignatureSizesAndBlobsAnswerAlikeOnEveryRoute)
{
    Bytes hash = Pattern(32, 1), publicBlob = MakeBlob(FixedNumbers(), 0, 2048), wrapped = publicBlob;
    // The largest 32-bit length makes a careless sum wrap: 24 bytes of header + 0xFFFFFFFF + 256
    // of modulus comes to 279 in 32 bits and would pass for a length that fits the blob. The
    // import has to refuse it as bad data.
    ULONG wrap = 0xFFFFFFFF;
    std::memcpy(wrapped.data() + offsetof(BCRYPT_RSAKEY_BLOB, cbPublicExp), &wrap, sizeof(wrap));
    BCRYPT_PKCS1_PADDING_INFO pkcs1 = {BCRYPT_SHA256_ALGORITHM};
    for (int route = 0; route < 3; route++) {
        const char* names[] = {"accelerator alone", "accelerator", "twin"};
        SCOPED_TRACE(names[route]);
        // Route 0 runs with fail-over off, routes 1 and 2 with it on; route 2 differs from 1 by
        // the dispatch flag at the open.
        PymDriverConfig.SoftwareFailOver = route != 0;
        // A dispatch algorithm's keys never reach the accelerator.
        PVOID algorithm = Open(BCRYPT_RSA_ALGORITHM, route == 2 ? BCRYPT_PROV_DISPATCH : 0);
        PVOID privateKey = Import(algorithm, BCRYPT_PRIVATE_KEY_BLOB, FixedBlob());
        PVOID publicKey = Import(algorithm, BCRYPT_PUBLIC_KEY_BLOB, publicBlob);
        ASSERT_NE(privateKey, nullptr);
        ASSERT_NE(publicKey, nullptr);
        // The key was imported under the generic type and is exported under the RSA one, and still
        // has to give the same bytes.
        EXPECT_EQ(Export(publicKey, BCRYPT_RSAPUBLIC_BLOB), publicBlob);
        // A full private blob offered as a public key: its magic does not match the requested
        // type.
        Import(algorithm, BCRYPT_PUBLIC_KEY_BLOB, FixedBlob(), STATUS_INVALID_PARAMETER);
        Import(algorithm, BCRYPT_RSAPUBLIC_BLOB, wrapped, NTE_BAD_DATA);
        for (PVOID key : {privateKey, publicKey}) {
            for (bool withHash : {true, false}) {
                ULONG size = 0;
                // A null output buffer asks only for the size, which needs neither a hash nor a
                // private key.
                EXPECT_EQ(PymSignHash(key, &pkcs1, withHash ? hash.data() : nullptr, withHash ? 32 : 0, nullptr, 0,
                              &size, BCRYPT_PAD_PKCS1),
                    STATUS_SUCCESS);
                EXPECT_EQ(size, K);
            }
        }
        // One buffer fits and one is a byte short, yet both get the same status. The wrong kind of
        // key is thus reported ahead of a short buffer.
        for (ULONG length : {K, K - 1}) {
            Bytes output(K, 0xEE);
            ULONG size = 0;
            EXPECT_EQ(PymSignHash(publicKey, &pkcs1, hash.data(), 32, output.data(), length, &size, BCRYPT_PAD_PKCS1),
                STATUS_INVALID_PARAMETER);
            EXPECT_EQ(output, Bytes(K, 0xEE));
        }
    }
}

// Each operation on the accelerator leaves nothing in a scratch block once the key is gone.
TEST_F(RsaFamily, OperationsWipeEveryBlockTheyUse)
{
    Bytes hash = Pattern(32, 5), message = Pattern(40, 6);
    // Static, so that the lambdas in the table can use them without a capture and still convert to
    // plain function pointers.
    static BCRYPT_PKCS1_PADDING_INFO pkcs1 = {BCRYPT_SHA256_ALGORITHM};
    static BCRYPT_PSS_PADDING_INFO pss = {BCRYPT_SHA256_ALGORITHM, 20};
    const struct {
        const char* Name;
        void (*Run)(PVOID Key, const Bytes& Hash, const Bytes& Message);
    } operations[] = {
        {"PKCS #1 signature", [](PVOID Key, const Bytes& Hash, const Bytes&) { Sign(Key, &pkcs1, Hash, BCRYPT_PAD_PKCS1); }},
        {"PSS signature", [](PVOID Key, const Bytes& Hash, const Bytes&) { Sign(Key, &pss, Hash, BCRYPT_PAD_PSS); }},
        {"encryption and decryption",
            [](PVOID Key, const Bytes&, const Bytes& Message) {
                // The decryption takes the fresh ciphertext, so this single entry covers blocks
                // used by the public and by the private operation.
                Bytes ciphertext = Crypt(PymEncrypt, Key, Message, nullptr, BCRYPT_PAD_PKCS1);
                EXPECT_EQ(Crypt(PymDecrypt, Key, ciphertext, nullptr, BCRYPT_PAD_PKCS1), Message);
            }},
    };
    for (const auto& operation : operations) {
        SCOPED_TRACE(operation.Name);
        // A fresh list for each operation, so that the final check concerns this round's blocks
        // alone. The key is created after the restart and destroyed before the check, which puts
        // its own use of scratch blocks under test too.
        StopScratchList();
        StartScratchList();
        PVOID key = FixedKey();
        operation.Run(key, hash, message);
        ASSERT_EQ(PymDestroyKey(key), STATUS_SUCCESS);
        // The key has just been destroyed here, so it must not stay in the list of keys the
        // fixture keeps.
        Keys.erase(std::find(Keys.begin(), Keys.end(), key));
        ExpectEveryBlockWiped();
    }
}

// The device keeps a key's prime contexts from its first private operation on, and nothing of
// the key once it is destroyed.
TEST_F(RsaFamily, ADestroyedKeyLeavesNothingInTheDevice)
{
    // With software ruled out, both signatures have to come from the device, whose kept memory is
    // being counted.
    PymDriverConfig.SoftwareFailOver = FALSE;
    HYL_POOL_TAG_USAGE before, signing, after;
    // The usage under the tag is compared with this starting point and not with zero, so blocks
    // from elsewhere do not disturb the test.
    HylPoolQueryTag(HYL_ACCEL_RSA_KEPT_TAG, &before);
    PVOID key = FixedKey();
    BCRYPT_PKCS1_PADDING_INFO pkcs1 = {BCRYPT_SHA256_ALGORITHM};
    Sign(key, &pkcs1, Pattern(32, 7), BCRYPT_PAD_PKCS1);
    Sign(key, &pkcs1, Pattern(32, 8), BCRYPT_PAD_PKCS1);
    HylPoolQueryTag(HYL_ACCEL_RSA_KEPT_TAG, &signing);
    // BlocksInUse shows that one block is still held after signing; Allocations shows that the
    // second signature reused it instead of freeing and allocating again, which would leave the
    // first figure the same.
    EXPECT_EQ(signing.BlocksInUse, before.BlocksInUse + 1);
    EXPECT_EQ(signing.Allocations, before.Allocations + 1) << "kept for the second signature";
    ASSERT_EQ(PymDestroyKey(key), STATUS_SUCCESS);
    Keys.erase(std::find(Keys.begin(), Keys.end(), key));
    HylPoolQueryTag(HYL_ACCEL_RSA_KEPT_TAG, &after);
    // Back at the starting figure, so the kept block went with the key.
    EXPECT_EQ(after.BlocksInUse, before.BlocksInUse);
}

TEST_F(RsaFamily, BothNamesRegisterOneFamily)
{
    PVOID rsa = Open(BCRYPT_RSA_ALGORITHM);
    PVOID sign = Open(BCRYPT_RSA_SIGN_ALGORITHM);
    EXPECT_EQ(((PPYM_OBJECT_HEADER)rsa)->Magic, PYM_RSA_ALG_MAGIC);
    EXPECT_EQ(((PPYM_OBJECT_HEADER)sign)->Magic, PYM_RSA_ALG_MAGIC);
    // Compares the two operation tables byte for byte, so each slot must hold the same function
    // under both names.
    EXPECT_EQ(std::memcmp(&((PPYM_OBJECT_HEADER)rsa)->Ops, &((PPYM_OBJECT_HEADER)sign)->Ops, sizeof(PYM_ALG_OPS)), 0);
    // An "RSA_SIGN" key encrypts and an "RSA" key signs, alike.
    PVOID key = FixedKey(BCRYPT_RSA_SIGN_ALGORITHM);
    Bytes message = Pattern(100, 9);
    // The inner call encrypts and the outer one decrypts its result with the same key.
    EXPECT_EQ(Crypt(PymDecrypt, key, Crypt(PymEncrypt, key, message, nullptr, BCRYPT_PAD_PKCS1), nullptr,
                  BCRYPT_PAD_PKCS1),
        message);
    EXPECT_FALSE(
        PymRegisterAlgorithm(BCRYPT_RSA_ALGORITHM, FindAlgorithm(BCRYPT_RSA_ALGORITHM)->Factory, &AsRsa(key)->Key.Header.Ops))
        << "a name registers once";
    // One call removes both names, and the family is registered again at the end so that whatever
    // runs afterwards still finds it.
    RsaUnregister();
    EXPECT_EQ(FindAlgorithm(BCRYPT_RSA_ALGORITHM), nullptr);
    EXPECT_EQ(FindAlgorithm(BCRYPT_RSA_SIGN_ALGORITHM), nullptr);
    RsaRegister();
}

TEST_F(RsaFamily, Properties)
{
    PVOID algorithm = Open(BCRYPT_RSA_SIGN_ALGORITHM);
    PVOID key = FixedKey();
    // The calls go straight to the slots, which shows the checks they make themselves, apart from
    // those of the fronts.
    const PYM_ALG_OPS& ops = AsRsa(key)->Key.Header.Ops;
    // Reads a 4-byte property, checks the status and returns the value, which remains 0 if the
    // slot wrote nothing.
    auto dword = [&](PVOID Object, PCWSTR Name, NTSTATUS Expected = STATUS_SUCCESS) {
        ULONG value = 0, size = 0;
        EXPECT_EQ(ops.GetProperty(Object, Name, (PUCHAR)&value, sizeof(value), &size, 0), Expected);
        return value;
    };
    EXPECT_EQ(dword(key, BCRYPT_KEY_STRENGTH), 2048u);
    EXPECT_EQ(dword(key, BCRYPT_BLOCK_LENGTH), K);
    EXPECT_EQ(dword(key, BCRYPT_SIGNATURE_LENGTH), K);
    EXPECT_EQ(dword(key, BCRYPT_PADDING_SCHEMES), 0x1Eu);
    EXPECT_EQ(dword(algorithm, BCRYPT_PADDING_SCHEMES), 0x1Eu);
    // Some properties exist on one kind of object only: the algorithm has no block length, and
    // "KeyLength" cannot be read from a key although it can be set further down.
    dword(algorithm, BCRYPT_BLOCK_LENGTH, STATUS_NOT_SUPPORTED);
    dword(key, BCRYPT_KEY_LENGTH, STATUS_NOT_SUPPORTED);
    WCHAR name[8] = {};
    ULONG size = 0;
    // The size query gives 8 bytes: three characters and the terminator at 2 bytes each. A buffer
    // of 6 would hold the letters but not the terminator, so it is too small.
    EXPECT_EQ(ops.GetProperty(algorithm, BCRYPT_ALGORITHM_NAME, nullptr, 0, &size, 0), STATUS_SUCCESS);
    EXPECT_EQ(size, 8u);
    EXPECT_EQ(ops.GetProperty(algorithm, BCRYPT_ALGORITHM_NAME, (PUCHAR)name, 6, &size, 0), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(ops.GetProperty(algorithm, BCRYPT_ALGORITHM_NAME, (PUCHAR)name, 8, &size, 0), STATUS_SUCCESS);
    // The algorithm was opened as "RSA_SIGN" and still reports the family's common name.
    EXPECT_EQ(std::u16string(name), u"RSA");
    UCHAR big[4097];
    // The buffer really has 4097 bytes, so the refusal is for the length itself. The next two
    // lines do the same for a nonzero flag and for a missing result pointer.
    EXPECT_EQ(ops.GetProperty(key, BCRYPT_KEY_STRENGTH, big, 4097, &size, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ops.GetProperty(key, BCRYPT_KEY_STRENGTH, big, 4, &size, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ops.GetProperty(key, BCRYPT_KEY_STRENGTH, big, 4, nullptr, 0), STATUS_INVALID_PARAMETER);

    // "KeyLength" on the algorithm object sets what it reports; a key's length only between
    // generation and finalization.
    ULONG bits = 3072;
    EXPECT_EQ(ops.SetProperty(algorithm, BCRYPT_KEY_LENGTH, (PUCHAR)&bits, 4, 0), STATUS_SUCCESS);
    // The new length shows in the derived properties as well: 3072 bits give signatures of 3072 /
    // 8 = 384 bytes.
    EXPECT_EQ(dword(algorithm, BCRYPT_KEY_STRENGTH), 3072u);
    EXPECT_EQ(dword(algorithm, BCRYPT_SIGNATURE_LENGTH), 384u);
    // The strength can be set on a key but not on the algorithm, which accepts only "KeyLength".
    EXPECT_EQ(ops.SetProperty(algorithm, BCRYPT_KEY_STRENGTH, (PUCHAR)&bits, 4, 0), STATUS_NOT_SUPPORTED);
    // Called directly, the slot accepts a length even for this imported key, and the block length
    // follows to 384 bytes.
    EXPECT_EQ(ops.SetProperty(key, BCRYPT_KEY_STRENGTH, (PUCHAR)&bits, 4, 0), STATUS_SUCCESS);
    EXPECT_EQ(dword(key, BCRYPT_BLOCK_LENGTH), 384u);
    bits = 1024;
    EXPECT_EQ(ops.SetProperty(algorithm, BCRYPT_KEY_LENGTH, (PUCHAR)&bits, 4, 0), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(ops.SetProperty(key, BCRYPT_KEY_LENGTH, (PUCHAR)&bits, 4, 0), STATUS_NOT_SUPPORTED);
    bits = 2048;
    // A value that is not 4 bytes long is refused. In the next line the stated 4097 bytes go far
    // beyond the variable, so the slot has to judge by the length before it reads.
    EXPECT_EQ(ops.SetProperty(key, BCRYPT_KEY_LENGTH, (PUCHAR)&bits, 3, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ops.SetProperty(key, BCRYPT_KEY_LENGTH, (PUCHAR)&bits, 4097, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ops.SetProperty(key, u"Other", (PUCHAR)&bits, 4, 0), STATUS_NOT_SUPPORTED);
    // Returns the key to 2048 bits, the length of the numbers it really holds, after 3072 was set
    // above.
    EXPECT_EQ(ops.SetProperty(key, BCRYPT_KEY_LENGTH, (PUCHAR)&bits, 4, 0), STATUS_SUCCESS);
}

TEST_F(RsaFamily, GenerationAndOpenFlags)
{
    PVOID algorithm = Open();
    const PYM_ALG_OPS& ops = ((PPYM_OBJECT_HEADER)algorithm)->Ops;
    // Made through the slot and not through a front, so this test has to destroy and free the
    // object itself.
    PPYM_KEY_OBJECT scratch = ops.CreateKeyObject((PPYM_ALG_OBJECT)algorithm, 2048);
    ASSERT_NE(scratch, nullptr);
    EXPECT_EQ(AsRsa(scratch)->KeyBytes, K);
    // A size the family does not offer and a size of zero get different answers: not supported,
    // and invalid.
    EXPECT_EQ(ops.GenerateKeyPair((PPYM_ALG_OBJECT)algorithm, scratch, 1024, 0), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(ops.GenerateKeyPair((PPYM_ALG_OBJECT)algorithm, scratch, 0, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ops.GenerateKeyPair((PPYM_ALG_OBJECT)algorithm, scratch, 2048, 1), STATUS_INVALID_PARAMETER)
        << "flags before \"KeyLength\" was set";
    // The requested length replaces the 2048 bits the object was created with, and KeyBytes grows
    // from 256 to 384.
    EXPECT_EQ(ops.GenerateKeyPair((PPYM_ALG_OBJECT)algorithm, scratch, 3072, 0), STATUS_SUCCESS);
    EXPECT_EQ(AsRsa(scratch)->KeyBytes, 384u);
    EXPECT_EQ(ops.FinalizeKeyPair(scratch, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ops.FinalizeKeyPair(scratch, 0), STATUS_SUCCESS);
    EXPECT_EQ(AsRsa(scratch)->Kind, (ULONG)PymRsaKeyPrivateCrt);
    // A key with numbers is never generated over.
    EXPECT_EQ(ops.FinalizeKeyPair(scratch, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ops.DestroyKey(scratch), STATUS_SUCCESS);
    // The DestroyKey slot leaves the object's own memory in place, so it is released separately.
    PoolFree(scratch);
    EXPECT_EQ(ops.OpenAlgorithm((PPYM_ALG_OBJECT)algorithm, BCRYPT_RSA_ALGORITHM, 2), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ops.OpenAlgorithm(nullptr, BCRYPT_RSA_ALGORITHM, 0), STATUS_INVALID_PARAMETER);

    PVOID key = nullptr;
    // From here the key comes from the fronts and is entered in Keys, unlike the scratch object
    // above.
    ASSERT_EQ(PymGenerateKeyPair(algorithm, &key, 2048, 0), STATUS_SUCCESS);
    Keys.push_back(key);
    ASSERT_EQ(PymFinalizeKeyPair(key, 0), STATUS_SUCCESS);
    EXPECT_FALSE(AsRsa(key)->Key.Header.SoftwareOnly);
    BCRYPT_PKCS1_PADDING_INFO pkcs1 = {BCRYPT_SHA256_ALGORITHM};
    Bytes hash = Pattern(32, 4);
    ULONG64 signatures = Calls(PrivateEntry);
    EXPECT_EQ(Verify(key, &pkcs1, hash, Sign(key, &pkcs1, hash, BCRYPT_PAD_PKCS1), BCRYPT_PAD_PKCS1), STATUS_SUCCESS);
    // Exactly one more private call: the signature went to the accelerator once, and the
    // verification needs only the public operation.
    EXPECT_EQ(Calls(PrivateEntry), signatures + 1);

    // Keys of an algorithm opened for dispatch level never see the accelerator.
    PVOID dispatch = Open(BCRYPT_RSA_ALGORITHM, BCRYPT_PROV_DISPATCH);
    // The same key numbers as in the other tests; only the dispatch flag of its algorithm marks it
    // as software only, and the unchanged counter below confirms that its signature stayed there.
    PVOID softwareKey = Import(dispatch, BCRYPT_RSAFULLPRIVATE_BLOB, FixedBlob());
    EXPECT_TRUE(AsRsa(softwareKey)->Key.Header.SoftwareOnly);
    ULONG64 before = Calls(PrivateEntry);
    Sign(softwareKey, &pkcs1, hash, BCRYPT_PAD_PKCS1);
    EXPECT_EQ(Calls(PrivateEntry), before);
}

// Every slot refuses an object that is not what it expects: an algorithm where a key is
// expected, another family's key, a key where an algorithm is expected.
TEST_F(RsaFamily, SlotsRefuseOtherObjects)
{
    PVOID algorithm = Open();
    PVOID key = FixedKey();
    const PYM_ALG_OPS& ops = AsRsa(key)->Key.Header.Ops;
    PYM_RSA_KEY_OBJECT other = {};
    // Any magic other than that of an RSA key will do. The rest of the object is zero, so the
    // slots have to refuse it by its magic before using another field.
    other.Key.Header.Magic = 'YEKT';
    UCHAR buffer[K] = {};
    ULONG size;
    BCRYPT_PKCS1_PADDING_INFO pkcs1 = {BCRYPT_SHA256_ALGORITHM};
    Bytes blob = FixedBlob();
    // One object of the wrong kind and one key of a foreign family, each passed where an RSA key
    // belongs. The other arguments are plausible, so that the object is what gets refused.
    for (PVOID object : {algorithm, (PVOID)&other}) {
        auto asKey = (PPYM_KEY_OBJECT)object;
        EXPECT_EQ(ops.SignHash(asKey, &pkcs1, buffer, 32, buffer, K, &size, BCRYPT_PAD_PKCS1), STATUS_INVALID_HANDLE);
        EXPECT_EQ(ops.VerifySignature(asKey, &pkcs1, buffer, 32, buffer, K, BCRYPT_PAD_PKCS1), STATUS_INVALID_HANDLE);
        EXPECT_EQ(ops.Encrypt(asKey, buffer, K, nullptr, nullptr, 0, buffer, K, &size, 0), STATUS_INVALID_HANDLE);
        EXPECT_EQ(ops.Decrypt(asKey, buffer, K, nullptr, nullptr, 0, buffer, K, &size, 0), STATUS_INVALID_HANDLE);
        EXPECT_EQ(ops.FinalizeKeyPair(asKey, 0), STATUS_INVALID_HANDLE);
        EXPECT_EQ(ops.ExportKey(asKey, nullptr, BCRYPT_RSAPUBLIC_BLOB, nullptr, 0, &size, 0), STATUS_INVALID_HANDLE);
        EXPECT_EQ(ops.GenerateKeyPair((PPYM_ALG_OBJECT)algorithm, asKey, 2048, 0), STATUS_INVALID_HANDLE);
        EXPECT_EQ(ops.ImportKeyPair((PPYM_ALG_OBJECT)algorithm, BCRYPT_RSAPUBLIC_BLOB, asKey, blob.data(),
                      (ULONG)blob.size(), 0),
            STATUS_INVALID_HANDLE);
        // DestroyKey reports a wrong object as an invalid parameter, where the other slots say
        // invalid handle.
        EXPECT_EQ(ops.DestroyKey(asKey), STATUS_INVALID_PARAMETER);
    }
    // Now the key argument is a real one and the algorithm is wrong, so the refusal must come from
    // the check of the algorithm.
    for (PVOID object : {key, (PVOID)&other}) {
        EXPECT_EQ(ops.ImportKeyPair((PPYM_ALG_OBJECT)object, BCRYPT_RSAPUBLIC_BLOB, (PPYM_KEY_OBJECT)key, blob.data(),
                      (ULONG)blob.size(), 0),
            STATUS_INVALID_HANDLE);
        EXPECT_EQ(ops.GenerateKeyPair((PPYM_ALG_OBJECT)object, (PPYM_KEY_OBJECT)key, 2048, 0), STATUS_INVALID_HANDLE);
    }
    ULONG value;
    // The property slots serve algorithms as well as keys, so the foreign object is the only wrong
    // one to try here.
    EXPECT_EQ(ops.GetProperty(&other, BCRYPT_KEY_STRENGTH, (PUCHAR)&value, 4, &size, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ops.SetProperty(&other, BCRYPT_KEY_LENGTH, (PUCHAR)&value, 4, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(ops.GetKeyBlobType(&other, PYM_PUBLIC_BLOB_SELECTOR, (PWSTR)buffer, K, &size), STATUS_INVALID_HANDLE);
}

} // namespace
