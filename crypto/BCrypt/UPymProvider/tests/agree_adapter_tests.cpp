// The ECDH_P*, "ECDH" and "DH" adapters through UPymProv's fronts on PYMProv: secrets agreed on
// the accelerator (answer word 0) and in PYMProv's software (answer word 1) with fail-over on
// and off, derivations in PYMProv and here from the raw secret checked against the primitive
// provider, "TRUNCATE", the curves refused to the kernel path, and foreign public keys.
#include "adapter_fixture.h"

#include <hyl/heap.h>
#include <wincrt.h>

#include "ecc_cdh_vectors.h"
#include "upymsecret.h"
#include "x25519_vectors.h"

#include <openssl/sha.h>

namespace {

constexpr ULONG EcMultiplyEntry = 31, DhPhase2Entry = 19;

const WCHAR Sha256[] = u"SHA256";

Bytes Sha256Of(const UCHAR* Data, size_t Length)
{
    Bytes digest(SHA256_DIGEST_LENGTH);
    SHA256(Data, Length, digest.data());
    return digest;
}

// The MODP group of 1024 bits (RFC 2409 group 2) as "DHParameters".
Bytes Modp1024Parameters()
{
    Bytes p = FromHex("FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404DD"
                      "EF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406B7ED"
                      "EE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF");
    Bytes g(p.size(), 0);
    g.back() = 2;
    BCRYPT_DH_PARAMETER_HEADER header = {(ULONG)(sizeof(header) + p.size() + g.size()), BCRYPT_DH_PARAMETERS_MAGIC,
        (ULONG)p.size()};
    Bytes value((PUCHAR)&header, (PUCHAR)&header + sizeof(header));
    value.insert(value.end(), p.begin(), p.end());
    value.insert(value.end(), g.begin(), g.end());
    return value;
}

struct HashList {
    BCryptBuffer Buffer = {sizeof(Sha256), KDF_HASH_ALGORITHM, (PVOID)Sha256};
    BCryptBufferDesc Desc = {BCRYPTBUFFER_VERSION, 1, &Buffer};
};

class AgreeAdapterTest : public AdapterTest {
protected:
    PVOID NamedAlgorithm(LPCWSTR Curve)
    {
        PVOID algorithm = Open(BCRYPT_ECDH_ALGORITHM);
        EXPECT_EQ(SetCurve(algorithm, Curve), STATUS_SUCCESS);
        return algorithm;
    }

    static NTSTATUS SetCurve(PVOID Object, LPCWSTR Curve)
    {
        return PymSetProperty(Object, BCRYPT_ECC_CURVE_NAME, (PUCHAR)Curve,
            (ULONG)(wcslen(Curve) + 1) * sizeof(WCHAR), 0);
    }

    Bytes Derive(PVOID Secret, LPCWSTR Kdf, BCryptBufferDesc* List, ULONG Length, NTSTATUS Expected = STATUS_SUCCESS)
    {
        Bytes output(Length);
        ULONG written = 0;
        EXPECT_EQ(PymDeriveKey(Secret, Kdf, List, output.data(), Length, &written, 0), Expected);
        output.resize(Expected == STATUS_SUCCESS ? written : 0);
        return output;
    }

    // The primitive provider's derivation of the same two keys' secret.
    Bytes SoftwareDerive(LPCWSTR Algorithm, LPCWSTR PrivateType, PVOID Private, LPCWSTR PublicType, PVOID Public,
        LPCWSTR Kdf, BCryptBufferDesc* List, ULONG Length)
    {
        // Unvalidated, as the fronts import twins: the primitive provider's key check here refuses
        // some of PYMProv's DH private values.
        BCRYPT_KEY_HANDLE privateKey =
            SoftwareKey(Algorithm, PrivateType, Export(Private, PrivateType), BCRYPT_NO_KEY_VALIDATION);
        BCRYPT_KEY_HANDLE publicKey = SoftwareKey(Algorithm, PublicType, Export(Public, PublicType));
        BCRYPT_SECRET_HANDLE secret = nullptr;
        EXPECT_EQ(BCryptSecretAgreement(privateKey, publicKey, &secret, 0), STATUS_SUCCESS);
        Bytes output(Length);
        ULONG written = 0;
        EXPECT_EQ(BCryptDeriveKey(secret, Kdf, List, output.data(), Length, &written, 0), STATUS_SUCCESS);
        output.resize(written);
        BCryptDestroySecret(secret);
        return output;
    }

    // DH keys take their group on the key, before it is finalized.
    PVOID DhKey(PVOID Algorithm)
    {
        PVOID key = Generate(Algorithm, 1024, false);
        Bytes parameters = Modp1024Parameters();
        EXPECT_EQ(PymSetProperty(key, BCRYPT_DH_PARAMETERS, parameters.data(), (ULONG)parameters.size(), 0),
            STATUS_SUCCESS);
        EXPECT_EQ(PymFinalizeKeyPair(key, 0), STATUS_SUCCESS);
        return key;
    }

    static const UPYM_ECDH_SECRET_OBJECT* EcdhSecret(PVOID Secret) { return (const UPYM_ECDH_SECRET_OBJECT*)Secret; }

    // The raw secret of a plain private blob's key with a plain public blob's through "TRUNCATE",
    // on the named curve, from a secret with the answer word given.
    Bytes Truncated(LPCWSTR Curve, const Bytes& Private, const Bytes& Public, ULONG AnswerWord)
    {
        PVOID algorithm = NamedAlgorithm(Curve);
        PVOID secret = nullptr;
        EXPECT_EQ(Agree(Imported(algorithm, BCRYPT_ECCPRIVATE_BLOB, Private),
                      Imported(algorithm, BCRYPT_ECCPUBLIC_BLOB, Public), &secret),
            STATUS_SUCCESS);
        if (secret == nullptr) {
            return {};
        }
        EXPECT_EQ(EcdhSecret(secret)->AnswerWord, AnswerWord);
        return Derive(secret, BCRYPT_KDF_RAW_SECRET, nullptr, 66);
    }

    // "TRUNCATE" gives X25519's result as RFC 7748 writes it on curve25519, and the x-coordinate
    // little-endian on the NIST curves.
    void ExpectTruncatedKnownAnswers(ULONG AnswerWord)
    {
        Bytes zero(32, 0);
        for (const X25519Vector& v : Rfc7748Vectors) {
            SCOPED_TRACE(v.K);
            Bytes scalar = FromHex(v.Scalar);
            EXPECT_EQ(Truncated(BCRYPT_ECC_CURVE_25519, EccKeyBlob(BCRYPT_ECDH_PRIVATE_GENERIC_MAGIC, 32,
                                    X25519PublicOf(scalar), zero, scalar),
                          EccKeyBlob(BCRYPT_ECDH_PUBLIC_GENERIC_MAGIC, 32, FromHex(v.U), zero), AnswerWord),
                FromHex(v.K));
        }
        const LPCWSTR curves[] = {u"nistP256", u"nistP384", u"nistP521"};
        for (const CdhVector& v : CdhVectors) {
            SCOPED_TRACE(v.Z);
            Bytes x = FromHex(v.X);
            ULONG length = (ULONG)x.size();
            Bytes z = FromHex(v.Z);
            EXPECT_EQ(Truncated(curves[v.Row],
                          EccKeyBlob(BCRYPT_ECDH_PRIVATE_GENERIC_MAGIC, length, x, FromHex(v.Y), FromHex(v.D)),
                          EccKeyBlob(BCRYPT_ECDH_PUBLIC_GENERIC_MAGIC, length, FromHex(v.PeerX), FromHex(v.PeerY)),
                          AnswerWord),
                Bytes(z.rbegin(), z.rend()));
        }
    }
};

struct Curve {
    const char* Name;
    LPCWSTR Algorithm;
    ULONG Bits;
    ULONG Bytes;
};

const Curve FixedCurves[] = {
    {"P-256", BCRYPT_ECDH_P256_ALGORITHM, 256, 32},
    {"P-384", BCRYPT_ECDH_P384_ALGORITHM, 384, 48},
    {"P-521", BCRYPT_ECDH_P521_ALGORITHM, 521, 66},
};

// With fail-over on as well: a secret PYMProv agreed on the accelerator has no software twin, so
// PYMProv's answer reaches the caller.
TEST_F(AgreeAdapterTest, FixedCurveSecretsAgreedOnTheAcceleratorDeriveInPymprovAsThePrimitiveProviderDoes)
{
    for (int run = 0; run < 6; run++) {
        const Curve& c = FixedCurves[run % 3];
        bool failOver = run >= 3;
        SCOPED_TRACE(std::string(c.Name) + (failOver ? ", fail-over on" : ", fail-over off"));
        FailOver(failOver);
        PVOID algorithm = Open(c.Algorithm);
        PVOID a = Generate(algorithm, c.Bits);
        PVOID b = Generate(algorithm, c.Bits);
        ULONG64 multiplies = Calls(EcMultiplyEntry);
        PVOID secret = nullptr;
        ASSERT_EQ(Agree(a, b, &secret), STATUS_SUCCESS);
        EXPECT_GT(Calls(EcMultiplyEntry), multiplies);
        EXPECT_EQ(EcdhSecret(secret)->AnswerWord, 0u);
        EXPECT_EQ(Head(secret)->SoftwareOnly, 0u);
        EXPECT_EQ(Head(secret)->SoftwareHandle, nullptr);
        EXPECT_NE(Head(secret)->KernelHandle, 0u);
        EXPECT_EQ(EcdhSecret(secret)->Length, c.Bytes);

        HashList list;
        size_t derives = SentOf(PYM_OPCODE_DERIVE_KEY);
        Bytes derived = Derive(secret, BCRYPT_KDF_HASH, &list.Desc, 32);
        EXPECT_EQ(SentOf(PYM_OPCODE_DERIVE_KEY), derives + 1);
        EXPECT_EQ(derived, SoftwareDerive(c.Algorithm, BCRYPT_ECCPRIVATE_BLOB, a, BCRYPT_ECCPUBLIC_BLOB, b,
                               BCRYPT_KDF_HASH, &list.Desc, 32));
        // The raw secret kept here is the agreed value the primitive provider hashes.
        EXPECT_EQ(Sha256Of(EcdhSecret(secret)->Value, c.Bytes), derived);

        // Without a parameter list PYMProv derives CNG's defaults: SHA1 of the secret.
        EXPECT_EQ(Derive(secret, BCRYPT_KDF_HASH, nullptr, 32),
            SoftwareDerive(c.Algorithm, BCRYPT_ECCPRIVATE_BLOB, a, BCRYPT_ECCPUBLIC_BLOB, b, BCRYPT_KDF_HASH, nullptr,
                32));
        EXPECT_EQ(SentOf(PYM_OPCODE_DERIVE_KEY), derives + 2);
    }
}

TEST_F(AgreeAdapterTest, TruncateOnAFixedCurveSecretIsAnOrdinaryRequest)
{
    PVOID algorithm = Open(BCRYPT_ECDH_P256_ALGORITHM);
    PVOID secret = nullptr;
    ASSERT_EQ(Agree(Generate(algorithm, 256), Generate(algorithm, 256), &secret), STATUS_SUCCESS);
    BCryptBufferDesc empty = {BCRYPTBUFFER_VERSION, 0, nullptr};
    Bytes output(32);
    ULONG written = 0;
    size_t derives = SentOf(PYM_OPCODE_DERIVE_KEY);
    PymDeriveKey(secret, BCRYPT_KDF_RAW_SECRET, &empty, output.data(), 32, &written, 0);
    ASSERT_EQ(SentOf(PYM_OPCODE_DERIVE_KEY), derives + 1);
    Bytes name = Wide(BCRYPT_KDF_RAW_SECRET);
    Bytes request = Last();
    EXPECT_TRUE(std::equal(name.begin(), name.end(), request.begin() + offsetof(PYM_OP_DERIVE_KEY, Data)));
}

// Named-curve secrets derive here from the raw secret PYMProv returned; nothing is sent.
TEST_F(AgreeAdapterTest, NamedCurveSecretsTruncateAndDeriveFromTheRawSecretUnsent)
{
    FailOver(false);
    PVOID algorithm = NamedAlgorithm(u"nistP256");
    PVOID a = Generate(algorithm, 0);
    PVOID b = Generate(algorithm, 0);
    PVOID secret = nullptr;
    ASSERT_EQ(Agree(a, b, &secret), STATUS_SUCCESS);
    ASSERT_EQ(EcdhSecret(secret)->AnswerWord, 0u);
    ASSERT_EQ(EcdhSecret(secret)->Length, 32u);
    const UCHAR* raw = EcdhSecret(secret)->Value;
    Bytes truncated(std::reverse_iterator<const UCHAR*>(raw + 32), std::reverse_iterator<const UCHAR*>(raw));
    size_t sent = Sent();

    struct Case {
        const char* Name;
        ULONG OutputLength; // 0: no output buffer
        NTSTATUS Status;
    };
    for (const Case& c : {Case{"32 bytes", 32, STATUS_SUCCESS}, Case{"31 bytes", 31, STATUS_BUFFER_TOO_SMALL},
             Case{"no output: the size", 0, STATUS_SUCCESS}}) {
        SCOPED_TRACE(c.Name);
        Bytes output(c.OutputLength);
        ULONG written = 0;
        EXPECT_EQ(PymDeriveKey(secret, BCRYPT_KDF_RAW_SECRET, nullptr, c.OutputLength ? output.data() : nullptr,
                      c.OutputLength, &written, 0),
            c.Status);
        EXPECT_EQ(written, 32u);
        if (c.OutputLength == 32) {
            EXPECT_EQ(output, truncated);
        }
    }

    // "HASH" without a list is SHA1 of the secret.
    Bytes hashed = Derive(secret, BCRYPT_KDF_HASH, nullptr, 20);
    HashList list;
    Bytes withList = Derive(secret, BCRYPT_KDF_HASH, &list.Desc, 32);
    EXPECT_EQ(Sent(), sent);
    Bytes software = SoftwareDerive(BCRYPT_ECDH_ALGORITHM, BCRYPT_ECCFULLPRIVATE_BLOB, a, BCRYPT_ECCFULLPUBLIC_BLOB, b,
        BCRYPT_KDF_HASH, &list.Desc, 32);
    EXPECT_EQ(withList, software);
    EXPECT_EQ(Sha256Of(raw, 32), software);
    EXPECT_EQ(hashed, SoftwareDerive(BCRYPT_ECDH_ALGORITHM, BCRYPT_ECCFULLPRIVATE_BLOB, a, BCRYPT_ECCFULLPUBLIC_BLOB, b,
                          BCRYPT_KDF_HASH, nullptr, 20));
}

TEST_F(AgreeAdapterTest, TruncateGivesKnownAnswersLittleEndianOnTheAccelerator)
{
    FailOver(false);
    ExpectTruncatedKnownAnswers(0);
}

TEST_F(AgreeAdapterTest, DhSecretsAgreedOnTheAcceleratorDeriveInPymprov)
{
    FailOver(false);
    PVOID algorithm = Open(BCRYPT_DH_ALGORITHM);
    PVOID a = DhKey(algorithm);
    PVOID b = DhKey(algorithm);
    ULONG64 phases = Calls(DhPhase2Entry);
    PVOID secret = nullptr;
    ASSERT_EQ(Agree(a, b, &secret), STATUS_SUCCESS);
    EXPECT_GT(Calls(DhPhase2Entry), phases);
    const UPYM_DH_SECRET_OBJECT* dh = (const UPYM_DH_SECRET_OBJECT*)secret;
    EXPECT_EQ(dh->AnswerWord, 0u);
    EXPECT_EQ(dh->Length, 128u);
    HashList list;
    EXPECT_EQ(Derive(secret, BCRYPT_KDF_HASH, &list.Desc, 32),
        SoftwareDerive(BCRYPT_DH_ALGORITHM, BCRYPT_DH_PRIVATE_BLOB, a, BCRYPT_DH_PUBLIC_BLOB, b, BCRYPT_KDF_HASH,
            &list.Desc, 32));
    size_t derives = SentOf(PYM_OPCODE_DERIVE_KEY);
    EXPECT_EQ(Derive(secret, BCRYPT_KDF_HASH, nullptr, 32),
        SoftwareDerive(BCRYPT_DH_ALGORITHM, BCRYPT_DH_PRIVATE_BLOB, a, BCRYPT_DH_PUBLIC_BLOB, b, BCRYPT_KDF_HASH,
            nullptr, 32));
    EXPECT_EQ(SentOf(PYM_OPCODE_DERIVE_KEY), derives + 1);
}

// The software provider of this platform builds no "nums" curve, so with fail-over on as well
// the refused curves end as STATUS_NOT_SUPPORTED; what matters here is that none is sent.
TEST_F(AgreeAdapterTest, RefusedCurvesAreNotSentAndOthersAre)
{
    PVOID algorithm = Open(BCRYPT_ECDH_ALGORITHM);
    size_t sets = SentOf(PYM_OPCODE_SET_PROPERTY);
    for (bool failOver : {false, true}) {
        FailOver(failOver);
        for (LPCWSTR curve : {u"numsP256t1", u"numsP384t1", u"numsP512t1"}) {
            EXPECT_EQ(SetCurve(algorithm, curve), STATUS_NOT_SUPPORTED);
        }
    }
    EXPECT_EQ(SentOf(PYM_OPCODE_SET_PROPERTY), sets);
    EXPECT_EQ(Head(algorithm)->SoftwareOnly, 0u);

    EXPECT_EQ(SetCurve(algorithm, u"nistP256"), STATUS_SUCCESS);
    EXPECT_EQ(SentOf(PYM_OPCODE_SET_PROPERTY), sets + 1);
    // Only the whole name is refused.
    EXPECT_NE(SetCurve(algorithm, u"numsP256t1x"), STATUS_SUCCESS);
    EXPECT_EQ(SentOf(PYM_OPCODE_SET_PROPERTY), sets + 2);
    PVOID key = Generate(algorithm, 0);
    ASSERT_NE(key, nullptr);
    EXPECT_EQ(Head(key)->SoftwareOnly, 0u);
    EXPECT_NE(Head(key)->KernelHandle, 0u);
}

// A key of the software provider's ECDH interface, as the router hands it over.
class ForeignKeyTest : public AgreeAdapterTest {
protected:
    BCRYPT_KEY_HANDLE ForeignKey()
    {
        EXPECT_EQ(BCryptOpenAlgorithmProvider(&foreignAlgorithm_, BCRYPT_ECDH_ALGORITHM, MS_PRIMITIVE_PROVIDER, 0),
            STATUS_SUCCESS);
        EXPECT_EQ(BCryptSetProperty(foreignAlgorithm_, BCRYPT_ECC_CURVE_NAME, (PUCHAR)u"nistP256",
                      sizeof(u"nistP256"), 0),
            STATUS_SUCCESS);
        EXPECT_EQ(BCryptGenerateKeyPair(foreignAlgorithm_, &foreign_, 0, 0), STATUS_SUCCESS);
        EXPECT_EQ(BCryptFinalizeKeyPair(foreign_, 0), STATUS_SUCCESS);
        EXPECT_EQ(((PPYM_OBJECT_HEADER)foreign_)->Reserved, PYM_FOREIGN_KEY_MARK);
        return foreign_;
    }

    void TearDown() override
    {
        if (foreign_ != nullptr) {
            BCryptDestroyKey(foreign_);
        }
        if (foreignAlgorithm_ != nullptr) {
            BCryptCloseAlgorithmProvider(foreignAlgorithm_, 0);
        }
        AgreeAdapterTest::TearDown();
    }

private:
    BCRYPT_ALG_HANDLE foreignAlgorithm_ = nullptr;
    BCRYPT_KEY_HANDLE foreign_ = nullptr;
};

TEST_F(ForeignKeyTest, AgreementFailsWithAStatusAndLeavesNoSecretOrKernelHandle)
{
    BCRYPT_KEY_HANDLE foreign = ForeignKey();
    for (bool failOver : {false, true}) {
        SCOPED_TRACE(failOver ? "fail-over on" : "fail-over off");
        FailOver(failOver);
        PVOID key = Generate(NamedAlgorithm(u"nistP256"), 0);
        ASSERT_NE(key, nullptr);
        LONG64 blocks = HylHeapLiveBlocks();
        size_t sent = Sent();
        PVOID secret = (PVOID)1;
        EXPECT_EQ(PymSecretAgreement(key, foreign, &secret, 0), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(secret, nullptr);
        EXPECT_EQ(Sent(), sent);
        EXPECT_EQ(HylHeapLiveBlocks(), blocks);
        // With fail-over on the key is software-only from now on, and no software attempt is made
        // with a key from outside.
        EXPECT_EQ(Head(key)->SoftwareOnly, failOver ? 1u : 0u);
        if (failOver) {
            EXPECT_EQ(PymSecretAgreement(key, foreign, &secret, 0), STATUS_NOT_SUPPORTED);
            EXPECT_EQ(secret, nullptr);
            EXPECT_EQ(HylHeapLiveBlocks(), blocks);
        }
    }
    // The fixed-curve adapter takes no key from outside.
    PVOID fixed = Generate(Open(BCRYPT_ECDH_P256_ALGORITHM), 256);
    PVOID secret = nullptr;
    EXPECT_EQ(PymSecretAgreement(fixed, foreign, &secret, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(secret, nullptr);
}

// Without an accelerator PYMProv agrees in software and answers with word 1: the secret is
// software-only, agreed again on the twins with fail-over on, and underivable with it off.
class AgreeWithoutAcceleratorTest : public AgreeAdapterTest {
protected:
    bool WithAccelerator() const override { return false; }
};

TEST_F(AgreeWithoutAcceleratorTest, AnswerWordOneLeavesASoftwareOnlySecret)
{
    struct Case {
        const char* Name;
        LPCWSTR Algorithm;
        ULONG Bits;
        LPCWSTR PrivateType;
        LPCWSTR PublicType;
        bool FailOver;
    };
    const Case cases[] = {
        {"ECDH_P256, fail-over on", BCRYPT_ECDH_P256_ALGORITHM, 256, BCRYPT_ECCPRIVATE_BLOB, BCRYPT_ECCPUBLIC_BLOB,
            true},
        {"ECDH_P256, fail-over off", BCRYPT_ECDH_P256_ALGORITHM, 256, BCRYPT_ECCPRIVATE_BLOB, BCRYPT_ECCPUBLIC_BLOB,
            false},
        {"DH, fail-over on", BCRYPT_DH_ALGORITHM, 1024, BCRYPT_DH_PRIVATE_BLOB, BCRYPT_DH_PUBLIC_BLOB, true},
        {"DH, fail-over off", BCRYPT_DH_ALGORITHM, 1024, BCRYPT_DH_PRIVATE_BLOB, BCRYPT_DH_PUBLIC_BLOB, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        FailOver(c.FailOver);
        PVOID algorithm = Open(c.Algorithm);
        bool dh = wcscmp(c.Algorithm, BCRYPT_DH_ALGORITHM) == 0;
        PVOID a = dh ? DhKey(algorithm) : Generate(algorithm, c.Bits);
        PVOID b = dh ? DhKey(algorithm) : Generate(algorithm, c.Bits);
        size_t agreements = SentOf(PYM_OPCODE_SECRET_AGREEMENT);
        PVOID secret = nullptr;
        ASSERT_EQ(Agree(a, b, &secret), STATUS_SUCCESS);
        EXPECT_EQ(SentOf(PYM_OPCODE_SECRET_AGREEMENT), agreements + 1);
        ULONG answer = dh ? ((const UPYM_DH_SECRET_OBJECT*)secret)->AnswerWord
                                                          : EcdhSecret(secret)->AnswerWord;
        EXPECT_EQ(answer, 1u);
        EXPECT_EQ(Head(secret)->SoftwareOnly, 1u);
        EXPECT_EQ(Head(secret)->SoftwareHandle != nullptr, c.FailOver);

        HashList list;
        size_t derives = SentOf(PYM_OPCODE_DERIVE_KEY);
        if (c.FailOver) {
            EXPECT_EQ(Derive(secret, BCRYPT_KDF_HASH, &list.Desc, 32),
                SoftwareDerive(c.Algorithm, c.PrivateType, a, c.PublicType, b, BCRYPT_KDF_HASH, &list.Desc, 32));
        } else {
            Derive(secret, BCRYPT_KDF_HASH, &list.Desc, 32, STATUS_NOT_SUPPORTED);
        }
        EXPECT_EQ(SentOf(PYM_OPCODE_DERIVE_KEY), derives);
    }
}

// With fail-over on, the twins agree the secret PYMProv agreed in software, and the software
// provider gives the same bytes.
TEST_F(AgreeWithoutAcceleratorTest, TruncateGivesKnownAnswersLittleEndianInSoftware)
{
    FailOver(true);
    ExpectTruncatedKnownAnswers(1);
}

} // namespace
