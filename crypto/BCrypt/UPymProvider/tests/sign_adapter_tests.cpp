// The ECDSA_P*, "ECDSA" and "DSA" adapters through UPymProv's fronts on PYMProv with a
// simulated accelerator: what each refuses before sending, closes without a kernel handle, blob
// types, and signatures checked against the primitive provider both ways.
#include "adapter_fixture.h"

#include <wincrt.h>

namespace {

// Signs and verifies through UPymProv's fronts with ECDSA and DSA keys, and compares the results
// with the primitive provider. Keys are either generated on the kernel path or made in software
// and imported as blobs; exporting them again gives both sides the same key. Counts of sent
// requests separate the adapters' own refusals from PYMProv's answers, and the accelerator's entry
// counters show that signing reached the device. Fail-over is turned off wherever a refusal or a
// device call is checked, so the software twin cannot stand in.
constexpr ULONG EcdsaSignEntry = 36, DsaSignEntry = 26;

class SignAdapterTest : public AdapterTest {
protected:
    // A key of the primitive provider, generated there, and the blobs it exports.
    Bytes SoftwareBlob(LPCWSTR Algorithm, ULONG Bits, LPCWSTR Type, LPCWSTR Curve = nullptr)
    {
        BCRYPT_ALG_HANDLE algorithm = nullptr;
        EXPECT_EQ(BCryptOpenAlgorithmProvider(&algorithm, Algorithm, MS_PRIMITIVE_PROVIDER, 0), STATUS_SUCCESS);
        BCRYPT_KEY_HANDLE key = nullptr;
        EXPECT_EQ(BCryptGenerateKeyPair(algorithm, &key, Bits, 0), STATUS_SUCCESS);
        // The curve has to be set between generating and finalizing, since a finalized CNG key no
        // longer takes such a change.
        if (Curve != nullptr) {
            EXPECT_EQ(BCryptSetProperty(key, BCRYPT_ECC_CURVE_NAME, (PUCHAR)Curve,
                          (ULONG)(wcslen(Curve) + 1) * sizeof(WCHAR), 0),
                STATUS_SUCCESS);
        }
        EXPECT_EQ(BCryptFinalizeKeyPair(key, 0), STATUS_SUCCESS);
        ULONG size = 0;
        // The first export has no buffer and only reports the size; the second fills a buffer of
        // exactly that size.
        EXPECT_EQ(BCryptExportKey(key, nullptr, Type, nullptr, 0, &size, 0), STATUS_SUCCESS);
        Bytes blob(size);
        EXPECT_EQ(BCryptExportKey(key, nullptr, Type, blob.data(), size, &size, 0), STATUS_SUCCESS);
        // The software key and its provider are released here, so the blob is all that remains for
        // the caller.
        BCryptDestroyKey(key);
        BCryptCloseAlgorithmProvider(algorithm, 0);
        return blob;
    }

    // Signs on the kernel path and checks the signature with the primitive provider, then
    // verifies the primitive provider's signature of the same key on the kernel path.
    void SignBothWays(PVOID Key, LPCWSTR Algorithm, LPCWSTR PublicType, LPCWSTR PrivateType, const Bytes& Hash)
    {
        // The size query comes first because the signature length depends on the key: 64 bytes for
        // P-256, 132 for P-521. ECDSA and DSA take no padding, hence the null information and zero
        // flags.
        ULONG size = 0;
        ASSERT_EQ(PymSignHash(Key, nullptr, (PUCHAR)Hash.data(), (ULONG)Hash.size(), nullptr, 0, &size, 0),
            STATUS_SUCCESS);
        Bytes signature(size);
        ASSERT_EQ(PymSignHash(Key, nullptr, (PUCHAR)Hash.data(), (ULONG)Hash.size(), signature.data(), size, &size, 0),
            STATUS_SUCCESS);
        BCRYPT_KEY_HANDLE software = SoftwareKey(Algorithm, PublicType, Export(Key, PublicType));
        EXPECT_EQ(BCryptVerifySignature(software, nullptr, (PUCHAR)Hash.data(), (ULONG)Hash.size(), signature.data(),
                      size, 0),
            STATUS_SUCCESS);
        // Flips the top bit of r, the first half of the signature. The check comes after the
        // software verification, which needs the signature intact.
        signature[0] ^= 0x80;
        EXPECT_NE(PymVerifySignature(Key, nullptr, (PUCHAR)Hash.data(), (ULONG)Hash.size(), signature.data(), size, 0),
            STATUS_SUCCESS);

        BCRYPT_KEY_HANDLE softwarePrivate = SoftwareKey(Algorithm, PrivateType, Export(Key, PrivateType));
        // Writes over the altered signature, so the last verification judges the software
        // provider's work alone.
        ASSERT_EQ(BCryptSignHash(softwarePrivate, nullptr, (PUCHAR)Hash.data(), (ULONG)Hash.size(), signature.data(),
                      size, &size, 0),
            STATUS_SUCCESS);
        EXPECT_EQ(PymVerifySignature(Key, nullptr, (PUCHAR)Hash.data(), (ULONG)Hash.size(), signature.data(), size, 0),
            STATUS_SUCCESS);
    }
};

TEST_F(SignAdapterTest, EcdsaOnEveryCurveSignsOnTheAcceleratorAsThePrimitiveProviderChecks)
{
    FailOver(false);
    struct Case {
        const char* Name;
        LPCWSTR Algorithm;
        ULONG Bits;
        LPCWSTR Curve; // "ECDSA" only
        ULONG HashLength;
    };
    // Hash lengths follow the customary pairing of curve and SHA-2 size, with 64 bytes for P-521.
    // The named curve is generated with 0 bits, because its size comes from the curve property.
    const Case cases[] = {
        {"P-256", BCRYPT_ECDSA_P256_ALGORITHM, 256, nullptr, 32},
        {"P-384", BCRYPT_ECDSA_P384_ALGORITHM, 384, nullptr, 48},
        {"P-521", BCRYPT_ECDSA_P521_ALGORITHM, 521, nullptr, 64},
        {"named nistP384", BCRYPT_ECDSA_ALGORITHM, 0, u"nistP384", 48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        PVOID algorithm = Open(c.Algorithm);
        ASSERT_NE(algorithm, nullptr);
        // Set on the algorithm before the key is generated, so that the key takes its curve from
        // there. The length is in bytes with the terminator: for nistP384, (8 + 1) * 2 = 18.
        if (c.Curve != nullptr) {
            ASSERT_EQ(PymSetProperty(algorithm, BCRYPT_ECC_CURVE_NAME, (PUCHAR)c.Curve,
                          (ULONG)(wcslen(c.Curve) + 1) * sizeof(WCHAR), 0),
                STATUS_SUCCESS);
        }
        PVOID key = Generate(algorithm, c.Bits);
        ASSERT_NE(key, nullptr);
        ULONG64 signs = Calls(EcdsaSignEntry);
        bool named = c.Curve != nullptr;
        // The full blob types carry the curve's parameters with the key, which generic "ECDSA"
        // needs as its name does not fix a curve.
        SignBothWays(key, c.Algorithm, named ? BCRYPT_ECCFULLPUBLIC_BLOB : BCRYPT_ECCPUBLIC_BLOB,
            named ? BCRYPT_ECCFULLPRIVATE_BLOB : BCRYPT_ECCPRIVATE_BLOB, Bytes(c.HashLength, 0x3C));
        EXPECT_GT(Calls(EcdsaSignEntry), signs);
    }
}

TEST_F(SignAdapterTest, DsaSignsOnTheAcceleratorAsThePrimitiveProviderChecks)
{
    FailOver(false);
    PVOID algorithm = Open(BCRYPT_DSA_ALGORITHM);
    // The key pair is made in software and brought in as a private blob, so the test also covers
    // the import of DSA keys.
    PVOID key = Imported(algorithm, BCRYPT_DSA_PRIVATE_BLOB, SoftwareBlob(BCRYPT_DSA_ALGORITHM, 1024,
                                                                 BCRYPT_DSA_PRIVATE_BLOB));
    ASSERT_NE(key, nullptr);
    ULONG64 signs = Calls(DsaSignEntry);
    // A 1024-bit DSA key has a 160-bit q, which a 20-byte hash fills exactly.
    SignBothWays(key, BCRYPT_DSA_ALGORITHM, BCRYPT_DSA_PUBLIC_BLOB, BCRYPT_DSA_PRIVATE_BLOB, Bytes(20, 0x21));
    EXPECT_GT(Calls(DsaSignEntry), signs);
}

// With fail-over off each slot's own refusal reaches the caller and nothing is sent.
TEST_F(SignAdapterTest, EachFamilyRefusesItsOwnHashesUnsent)
{
    FailOver(false);
    PVOID fixed = Generate(Open(BCRYPT_ECDSA_P256_ALGORITHM), 256);
    PVOID curveAlgorithm = Open(BCRYPT_ECDSA_ALGORITHM);
    ASSERT_EQ(PymSetProperty(curveAlgorithm, BCRYPT_ECC_CURVE_NAME, (PUCHAR)u"nistP256", sizeof(u"nistP256"), 0),
        STATUS_SUCCESS);
    PVOID curve = Generate(curveAlgorithm, 0);
    PVOID dsa = Imported(Open(BCRYPT_DSA_ALGORITHM), BCRYPT_DSA_PRIVATE_BLOB,
        SoftwareBlob(BCRYPT_DSA_ALGORITHM, 1024, BCRYPT_DSA_PRIVATE_BLOB));
    ASSERT_TRUE(fixed != nullptr && curve != nullptr && dsa != nullptr);
    Bytes big(4097, 7);
    Bytes signature(256);
    struct Case {
        const char* Name;
        PVOID Key;
        const UCHAR* Hash;
        ULONG HashLength;
        bool Sent;
        ULONG SentHashLength;
    };
    // The same input is treated differently by family. ECDSA_P256 and DSA stop at 4096 bytes,
    // while "ECDSA" forwards 4097 and leaves the judgement to PYMProv. A null hash declared as 32
    // bytes is refused by ECDSA_P256 but sent by "ECDSA" with its length replaced by 0.
    const Case cases[] = {
        {"ECDSA_P256 without a hash", fixed, nullptr, 32, false, 0},
        {"ECDSA_P256, 4097-byte hash", fixed, big.data(), 4097, false, 0},
        {"ECDSA_P256, 4096-byte hash", fixed, big.data(), 4096, true, 4096},
        {"ECDSA without a hash: sent with size 0", curve, nullptr, 32, true, 0},
        {"ECDSA, 4097-byte hash", curve, big.data(), 4097, true, 4097},
        {"DSA, 4097-byte hash", dsa, big.data(), 4097, false, 0},
        {"DSA, 4096-byte hash", dsa, big.data(), 4096, true, 4096},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ULONG written = 0;
        size_t before = SentOf(PYM_OPCODE_SIGN_HASH);
        NTSTATUS status =
            PymSignHash(c.Key, nullptr, (PUCHAR)c.Hash, c.HashLength, signature.data(), 256, &written, 0);
        ASSERT_EQ(SentOf(PYM_OPCODE_SIGN_HASH) - before, c.Sent ? 1u : 0u);
        // For a sent request the length inside it is checked and the status is not, since that
        // answer is PYMProv's and not the adapter's.
        if (c.Sent) {
            EXPECT_EQ(Word(Last(), offsetof(PYM_OP_SIGN_HASH, cbHash)), c.SentHashLength);
        } else {
            EXPECT_EQ(status, STATUS_INVALID_PARAMETER);
        }
    }
}

TEST_F(SignAdapterTest, AnEcdsaP384BlobOver4096BytesIsRefusedUnsent)
{
    FailOver(false);
    PVOID algorithm = Open(BCRYPT_ECDSA_P384_ALGORITHM);
    Bytes blob = SoftwareBlob(BCRYPT_ECDSA_P384_ALGORITHM, 384, BCRYPT_ECCPRIVATE_BLOB);
    Bytes padded = blob;
    // The added zeros leave the valid blob intact at the front, so the total of 4097 bytes is the
    // only thing to refuse. The unpadded blob is imported below as the counterpart.
    padded.resize(4097);
    PVOID key = nullptr;
    EXPECT_EQ(Import(algorithm, BCRYPT_ECCPRIVATE_BLOB, padded, &key), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(key, nullptr);
    // Zero can be expected outright, because the key was made by the primitive provider and no
    // import went through the adapter before.
    EXPECT_EQ(SentOf(PYM_OPCODE_IMPORT_KEY_PAIR), 0u);
    EXPECT_EQ(Import(algorithm, BCRYPT_ECCPRIVATE_BLOB, blob, &key), STATUS_SUCCESS);
    EXPECT_EQ(SentOf(PYM_OPCODE_IMPORT_KEY_PAIR), 1u);
}

TEST_F(SignAdapterTest, ADsaAlgorithmWithoutAKernelHandleClosesUnsentAndAnEcdsaOneSends)
{
    struct Case {
        LPCWSTR Name;
        size_t Sent;
    };
    for (const Case& c : {Case{BCRYPT_DSA_ALGORITHM, 0}, Case{BCRYPT_ECDSA_P256_ALGORITHM, 1}}) {
        // Created without being opened, so there is no kernel handle to close. DSA's slot notices
        // that and succeeds quietly; the ECDSA slot sends its request regardless.
        PPYM_ALG_OBJECT object = CreateAlgorithmObject(c.Name, 0);
        ASSERT_NE(object, nullptr);
        size_t before = SentOf(PYM_OPCODE_CLOSE_ALGORITHM_PROVIDER);
        NTSTATUS status = object->Header.Ops.CloseAlgorithm(object, 0);
        EXPECT_EQ(SentOf(PYM_OPCODE_CLOSE_ALGORITHM_PROVIDER) - before, c.Sent);
        // The status is checked only where the adapter decides it; for ECDSA it depends on how
        // PYMProv answers a close without a handle.
        if (c.Sent == 0) {
            EXPECT_EQ(status, STATUS_SUCCESS);
        }
        FreeAlgorithmObject(object);
    }
    // An opened DSA algorithm closes its kernel handle.
    PVOID algorithm = nullptr;
    // The counterpart to the loop: once opened through the front, a DSA algorithm has a handle,
    // and closing it must send exactly one request.
    ASSERT_EQ(PymOpenAlgorithmProvider(&algorithm, BCRYPT_DSA_ALGORITHM, 0), STATUS_SUCCESS);
    size_t before = SentOf(PYM_OPCODE_CLOSE_ALGORITHM_PROVIDER);
    EXPECT_EQ(PymCloseAlgorithmProvider(algorithm, 0), STATUS_SUCCESS);
    EXPECT_EQ(SentOf(PYM_OPCODE_CLOSE_ALGORITHM_PROVIDER), before + 1);
}

} // namespace
