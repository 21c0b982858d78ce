// One table of derivations from ECDH and DH secrets, each run on every route an
// application's secret can take: agreed on the accelerator, with the device's asymmetric entries
// failing, with no accelerator, with the accelerator removed after the keys were made on it, and on
// the accelerator with fail-over off. Every row gives, status, size and bytes, what the primitive
// provider gives for the same keys, and, where it derives, what OpenSSL computes from the agreed
// value: no list is CNG's defaults however the secret was agreed.
#include "adapter_fixture.h"

#include "ecc_cdh_vectors.h"
#include "openssl_kdf.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

namespace {

struct Route {
    const char* Name;
    bool Accelerator; // a device when the keys are made
    bool Failing;     // its asymmetric entries failing every call
    bool Removed;     // pulled out once the keys are made
    bool FailOver;
};

const Route Routes[] = {
    {"accelerator", true, false, false, true},
    {"asymmetric entries failing", true, true, false, true},
    {"no accelerator", false, false, false, true},
    {"accelerator removed", true, false, true, true},
    {"fail-over off", true, false, false, false},
};

void PrintTo(const Route& R, std::ostream* Stream)
{
    *Stream << R.Name;
}

// The device's asymmetric entries: RSA, DH, DSA, the point multiplications, ECDSA and the
// modular arithmetic.
constexpr ULONG AsymmetricEntries[] = {14, 15, 16, 18, 19, 21, 22, 23, 26, 27, 28, 31, 33, 36, 37, 39, 40, 41};

const WCHAR Sha1[] = u"SHA1";
// A KDF neither provider derives secrets with.
const WCHAR Sp800108[] = u"SP800_108_CTR_HMAC";

// No list, an empty one, one naming SHA1, and SP 800-56A's parties and algorithm with SHA1.
enum class List { None, Empty, Sha1, Parties };
// Room for any answer, a size query, one byte short of the secret, an AES-128 key.
enum class Output { Room, None, Short, Key };
enum class Answer { Refused, Sha1, HmacSha1, Concat, Raw, Size };

struct Row {
    LPCWSTR Kdf;
    List Parameters;
    Output Out;
    ULONG Flags;
    NTSTATUS Status;
    Answer Expected;
    ULONG Size; // for Answer::Size; 0: the secret's length
};

const Row Rows[] = {
    {BCRYPT_KDF_HASH, List::None, Output::Room, 0, STATUS_SUCCESS, Answer::Sha1},
    {BCRYPT_KDF_HASH, List::Empty, Output::Room, 0, STATUS_SUCCESS, Answer::Sha1},
    {BCRYPT_KDF_HASH, List::None, Output::None, 0, STATUS_SUCCESS, Answer::Size, 20},
    {BCRYPT_KDF_HASH, List::Sha1, Output::Room, 0, STATUS_SUCCESS, Answer::Sha1},
    {BCRYPT_KDF_HASH, List::None, Output::Key, 0, STATUS_SUCCESS, Answer::Sha1},
    {BCRYPT_KDF_HMAC, List::None, Output::Room, 0, STATUS_INVALID_PARAMETER, Answer::Refused},
    {BCRYPT_KDF_HMAC, List::Empty, Output::Room, 0, STATUS_INVALID_PARAMETER, Answer::Refused},
    {BCRYPT_KDF_HMAC, List::None, Output::None, 0, STATUS_INVALID_PARAMETER, Answer::Refused},
    {BCRYPT_KDF_HMAC, List::Sha1, Output::Room, 0, STATUS_INVALID_PARAMETER, Answer::Refused},
    {BCRYPT_KDF_HMAC, List::None, Output::Room, KDF_USE_SECRET_AS_HMAC_KEY_FLAG, STATUS_SUCCESS, Answer::HmacSha1},
    {BCRYPT_KDF_HMAC, List::Empty, Output::None, KDF_USE_SECRET_AS_HMAC_KEY_FLAG, STATUS_SUCCESS, Answer::Size, 20},
    {BCRYPT_KDF_HMAC, List::Sha1, Output::Room, KDF_USE_SECRET_AS_HMAC_KEY_FLAG, STATUS_SUCCESS, Answer::HmacSha1},
    {BCRYPT_KDF_TLS_PRF, List::None, Output::Room, 0, STATUS_INVALID_PARAMETER, Answer::Refused},
    {BCRYPT_KDF_TLS_PRF, List::Empty, Output::Room, 0, STATUS_INVALID_PARAMETER, Answer::Refused},
    {BCRYPT_KDF_TLS_PRF, List::None, Output::None, 0, STATUS_SUCCESS, Answer::Size, 48},
    {BCRYPT_KDF_TLS_PRF, List::Sha1, Output::Room, 0, STATUS_INVALID_PARAMETER, Answer::Refused},
    {BCRYPT_KDF_SP80056A_CONCAT, List::None, Output::Room, 0, STATUS_INVALID_PARAMETER, Answer::Refused},
    {BCRYPT_KDF_SP80056A_CONCAT, List::Empty, Output::Room, 0, STATUS_INVALID_PARAMETER, Answer::Refused},
    {BCRYPT_KDF_SP80056A_CONCAT, List::None, Output::None, 0, STATUS_INVALID_PARAMETER, Answer::Refused},
    {BCRYPT_KDF_SP80056A_CONCAT, List::Sha1, Output::None, 0, STATUS_INVALID_PARAMETER, Answer::Refused},
    {BCRYPT_KDF_SP80056A_CONCAT, List::Parties, Output::Room, 0, STATUS_SUCCESS, Answer::Concat},
    {BCRYPT_KDF_SP80056A_CONCAT, List::Parties, Output::None, 0, STATUS_SUCCESS, Answer::Size, 20},
    {BCRYPT_KDF_SP80056A_CONCAT, List::Parties, Output::Key, 0, STATUS_SUCCESS, Answer::Concat},
    {BCRYPT_KDF_RAW_SECRET, List::None, Output::Room, 0, STATUS_SUCCESS, Answer::Raw},
    {BCRYPT_KDF_RAW_SECRET, List::Empty, Output::Room, 0, STATUS_SUCCESS, Answer::Raw},
    {BCRYPT_KDF_RAW_SECRET, List::None, Output::None, 0, STATUS_SUCCESS, Answer::Size},
    {BCRYPT_KDF_RAW_SECRET, List::Sha1, Output::Room, 0, STATUS_SUCCESS, Answer::Raw},
    {BCRYPT_KDF_RAW_SECRET, List::None, Output::Short, 0, STATUS_BUFFER_TOO_SMALL, Answer::Refused},
    {Sp800108, List::None, Output::Room, 0, STATUS_NOT_SUPPORTED, Answer::Refused},
};

std::string RowName(const Row& R)
{
    static const char* lists[] = {"no list", "an empty list", "a SHA1 list", "the parties and SHA1"};
    static const char* outputs[] = {"", ", size query", ", one byte short", ", a 16-byte key"};
    std::u16string kdf(R.Kdf);
    return std::string(kdf.begin(), kdf.end()) + " with " + lists[(int)R.Parameters] + outputs[(int)R.Out] +
           (R.Flags != 0 ? ", secret as HMAC key" : "");
}

constexpr ULONG Room = 160, KeyLength = 16;
constexpr UCHAR Pattern = 0xA5;
const Bytes AlgorithmId = Text("AES"), PartyU = Text("alice"), PartyV = Text("bob");

// What one call gave: status, the size it wrote and the whole output buffer.
struct Derived {
    NTSTATUS Status;
    ULONG Size;
    Bytes Buffer;

    bool operator==(const Derived&) const = default;
};

std::ostream& operator<<(std::ostream& Stream, const Derived& D)
{
    return Stream << std::hex << "status 0x" << D.Status << std::dec << ", size " << D.Size << ", "
                  << D.Buffer.size() << " bytes";
}

// The row's output buffer before the call, and the size a call that writes none leaves.
Derived Untouched(NTSTATUS Status, const Row& R, ULONG SecretLength)
{
    const ULONG capacities[] = {Room, 0, SecretLength - 1, KeyLength};
    return Derived{Status, 0xFFFFFFFF, Bytes(capacities[(int)R.Out], Pattern)};
}

template <typename Call> Derived Derive(const Row& R, ULONG SecretLength, Call DeriveKey)
{
    BCryptBuffer buffers[] = {{sizeof(Sha1), KDF_HASH_ALGORITHM, (PVOID)Sha1},
        {(ULONG)AlgorithmId.size(), KDF_ALGORITHMID, (PVOID)AlgorithmId.data()},
        {(ULONG)PartyU.size(), KDF_PARTYUINFO, (PVOID)PartyU.data()},
        {(ULONG)PartyV.size(), KDF_PARTYVINFO, (PVOID)PartyV.data()}};
    BCryptBufferDesc lists[] = {{}, {BCRYPTBUFFER_VERSION, 0, nullptr}, {BCRYPTBUFFER_VERSION, 1, buffers},
        {BCRYPTBUFFER_VERSION, 4, buffers}};
    BCryptBufferDesc* list = R.Parameters == List::None ? nullptr : &lists[(int)R.Parameters];
    Derived derived = Untouched(STATUS_SUCCESS, R, SecretLength);
    ULONG capacity = (ULONG)derived.Buffer.size();
    derived.Status = DeriveKey(R.Kdf, list, capacity != 0 ? derived.Buffer.data() : nullptr, capacity, &derived.Size,
        R.Flags);
    return derived;
}

// The row's answer from the agreed value alone.
Derived Independent(const Row& R, const Bytes& Z)
{
    Derived expected = Untouched(R.Status, R, (ULONG)Z.size());
    Bytes value;
    if (R.Expected == Answer::Sha1) {
        value.resize(SHA_DIGEST_LENGTH);
        SHA1(Z.data(), Z.size(), value.data());
    } else if (R.Expected == Answer::HmacSha1) {
        value.resize(SHA_DIGEST_LENGTH);
        unsigned int length = 0;
        HMAC(EVP_sha1(), Z.data(), (int)Z.size(), Z.data(), Z.size(), value.data(), &length);
    } else if (R.Expected == Answer::Concat) {
        value = OpensslSskdf("SHA1", Z, Join({AlgorithmId, PartyU, PartyV}), expected.Buffer.size());
    } else if (R.Expected == Answer::Raw) {
        value.assign(Z.rbegin(), Z.rend());
    }
    if (!value.empty()) {
        // A digest is cut to the output.
        value.resize(std::min(value.size(), expected.Buffer.size()));
        expected.Size = (ULONG)value.size();
        std::copy(value.begin(), value.end(), expected.Buffer.begin());
    } else if (R.Expected == Answer::Size) {
        expected.Size = R.Size != 0 ? R.Size : (ULONG)Z.size();
    } else if (R.Status == STATUS_BUFFER_TOO_SMALL) {
        expected.Size = (ULONG)Z.size();
    }
    return expected;
}

// The MODP group of 1024 bits (RFC 2409 group 2) as "DHParameters".
Bytes Modp1024Parameters(Bytes* Prime)
{
    *Prime = FromHex("FFFFFFFFFFFFFFFFC90FDAA22168C234C4C6628B80DC1CD129024E088A67CC74020BBEA63B139B22514A08798E3404"
                     "DDEF9519B3CD3A431B302B0A6DF25F14374FE1356D6D51C245E485B576625E7EC6F44C42E9A637ED6B0BFF5CB6F406"
                     "B7EDEE386BFB5A899FA5AE9F24117C4B1FE649286651ECE65381FFFFFFFFFFFFFFFF");
    Bytes g(Prime->size(), 0);
    g.back() = 2;
    BCRYPT_DH_PARAMETER_HEADER header = {(ULONG)(sizeof(header) + 2 * Prime->size()), BCRYPT_DH_PARAMETERS_MAGIC,
        (ULONG)Prime->size()};
    Bytes value((PUCHAR)&header, (PUCHAR)&header + sizeof(header));
    value.insert(value.end(), Prime->begin(), Prime->end());
    value.insert(value.end(), g.begin(), g.end());
    return value;
}

// y^x mod p at the prime's length, as CNG keeps a DH secret.
Bytes OpensslDhSecret(const Bytes& Prime, const UCHAR* X, const UCHAR* Y)
{
    BN_CTX* context = BN_CTX_new();
    BIGNUM* p = BN_bin2bn(Prime.data(), (int)Prime.size(), nullptr);
    BIGNUM* x = BN_bin2bn(X, (int)Prime.size(), nullptr);
    BIGNUM* y = BN_bin2bn(Y, (int)Prime.size(), nullptr);
    BIGNUM* z = BN_new();
    Bytes secret(Prime.size());
    EXPECT_EQ(BN_mod_exp(z, y, x, p, context), 1);
    EXPECT_EQ(BN_bn2binpad(z, secret.data(), (int)secret.size()), (int)secret.size());
    BN_clear_free(z);
    BN_free(y);
    BN_clear_free(x);
    BN_free(p);
    BN_CTX_free(context);
    return secret;
}

// One agreement of the table: the keys, their blobs for the primitive provider, the value.
struct Agreement {
    const char* Name;
    LPCWSTR Algorithm;
    LPCWSTR PrivateType, PublicType;
    PVOID Private = nullptr, Public = nullptr;
    Bytes PrivateBlob, PublicBlob, Z;
};

class DeriveRouteTest : public AdapterTest, public ::testing::WithParamInterface<Route> {
protected:
    bool WithAccelerator() const override { return GetParam().Accelerator; }

    void TearDown() override
    {
        for (BCRYPT_SECRET_HANDLE secret : softwareSecrets_) {
            BCryptDestroySecret(secret);
        }
        if (GetParam().Failing) {
            for (ULONG entry : AsymmetricEntries) {
                HylAccelSetFault(device_, entry, ACCEL_STATUS_SUCCESS, 0);
            }
        }
        AdapterTest::TearDown();
    }

    // The CAVS vector's keys of a NIST curve, whose value is known.
    Agreement Ecdh(const char* Name, LPCWSTR Algorithm, ULONG PrivateMagic, ULONG PublicMagic, ULONG Row)
    {
        const CdhVector* v = std::find_if(std::begin(CdhVectors), std::end(CdhVectors),
            [Row](const CdhVector& V) { return V.Row == Row; });
        ULONG length = (ULONG)FromHex(v->X).size();
        Agreement a = {Name, Algorithm, BCRYPT_ECCPRIVATE_BLOB, BCRYPT_ECCPUBLIC_BLOB};
        a.PrivateBlob = EccKeyBlob(PrivateMagic, length, FromHex(v->X), FromHex(v->Y), FromHex(v->D));
        a.PublicBlob = EccKeyBlob(PublicMagic, length, FromHex(v->PeerX), FromHex(v->PeerY));
        PVOID algorithm = Open(Algorithm);
        if (PrivateMagic == BCRYPT_ECDH_PRIVATE_GENERIC_MAGIC) {
            EXPECT_EQ(PymSetProperty(algorithm, BCRYPT_ECC_CURVE_NAME, (PUCHAR)u"nistP256", sizeof(u"nistP256"), 0),
                STATUS_SUCCESS);
        }
        a.Private = Imported(algorithm, a.PrivateType, a.PrivateBlob);
        a.Public = Imported(algorithm, a.PublicType, a.PublicBlob);
        if (PrivateMagic == BCRYPT_ECDH_PRIVATE_GENERIC_MAGIC) {
            // The primitive provider's named-curve keys take the curve from a full blob.
            a.PrivateType = BCRYPT_ECCFULLPRIVATE_BLOB;
            a.PublicType = BCRYPT_ECCFULLPUBLIC_BLOB;
            a.PrivateBlob = Export(a.Private, a.PrivateType);
            a.PublicBlob = Export(a.Public, a.PublicType);
        }
        a.Z = FromHex(v->Z);
        return a;
    }

    // Two keys made on the route in one group; the value computed from their blobs.
    Agreement Dh()
    {
        Agreement a = {"DH", BCRYPT_DH_ALGORITHM, BCRYPT_DH_PRIVATE_BLOB, BCRYPT_DH_PUBLIC_BLOB};
        PVOID algorithm = Open(BCRYPT_DH_ALGORITHM);
        Bytes prime;
        Bytes parameters = Modp1024Parameters(&prime);
        for (PVOID* key : {&a.Private, &a.Public}) {
            *key = Generate(algorithm, 1024, false);
            EXPECT_EQ(PymSetProperty(*key, BCRYPT_DH_PARAMETERS, parameters.data(), (ULONG)parameters.size(), 0),
                STATUS_SUCCESS);
            EXPECT_EQ(PymFinalizeKeyPair(*key, 0), STATUS_SUCCESS);
        }
        a.PrivateBlob = Export(a.Private, a.PrivateType);
        a.PublicBlob = Export(a.Public, a.PublicType);
        // A blob holds p, g, y (and x), each as long as the prime, after its 8-byte header.
        size_t k = prime.size();
        EXPECT_EQ(a.PrivateBlob.size(), 8 + 4 * k);
        EXPECT_EQ(a.PublicBlob.size(), 8 + 3 * k);
        if (a.PrivateBlob.size() == 8 + 4 * k && a.PublicBlob.size() == 8 + 3 * k) {
            a.Z = OpensslDhSecret(prime, a.PrivateBlob.data() + 8 + 3 * k, a.PublicBlob.data() + 8 + 2 * k);
        }
        return a;
    }

    // The primitive provider's secret of the same keys, unvalidated as the fronts import twins.
    BCRYPT_SECRET_HANDLE SoftwareSecret(const Agreement& A)
    {
        BCRYPT_KEY_HANDLE privateKey = SoftwareKey(A.Algorithm, A.PrivateType, A.PrivateBlob, BCRYPT_NO_KEY_VALIDATION);
        BCRYPT_KEY_HANDLE publicKey = SoftwareKey(A.Algorithm, A.PublicType, A.PublicBlob);
        BCRYPT_SECRET_HANDLE secret = nullptr;
        EXPECT_EQ(BCryptSecretAgreement(privateKey, publicKey, &secret, 0), STATUS_SUCCESS);
        if (secret != nullptr) {
            softwareSecrets_.push_back(secret);
        }
        return secret;
    }

private:
    std::vector<BCRYPT_SECRET_HANDLE> softwareSecrets_;
};

TEST_P(DeriveRouteTest, EveryDerivationGivesThePrimitiveProvidersAnswer)
{
    const Route& route = GetParam();
    FailOver(route.FailOver);
    if (route.Failing) {
        for (ULONG entry : AsymmetricEntries) {
            ASSERT_EQ(HylAccelSetFault(device_, entry, ACCEL_STATUS_FAIL, HYL_ACCEL_ALWAYS), STATUS_SUCCESS);
        }
    }
    std::vector<Agreement> agreements = {
        Ecdh("ECDH_P256", BCRYPT_ECDH_P256_ALGORITHM, BCRYPT_ECDH_PRIVATE_P256_MAGIC, BCRYPT_ECDH_PUBLIC_P256_MAGIC, 0),
        Ecdh("ECDH_P384", BCRYPT_ECDH_P384_ALGORITHM, BCRYPT_ECDH_PRIVATE_P384_MAGIC, BCRYPT_ECDH_PUBLIC_P384_MAGIC, 1),
        Ecdh("ECDH_P521", BCRYPT_ECDH_P521_ALGORITHM, BCRYPT_ECDH_PRIVATE_P521_MAGIC, BCRYPT_ECDH_PUBLIC_P521_MAGIC, 2),
        Ecdh("ECDH on nistP256", BCRYPT_ECDH_ALGORITHM, BCRYPT_ECDH_PRIVATE_GENERIC_MAGIC,
            BCRYPT_ECDH_PUBLIC_GENERIC_MAGIC, 0),
        Dh(),
    };
    if (route.Removed) {
        ASSERT_NO_FATAL_FAILURE(RemoveDevice());
    }
    for (const Agreement& a : agreements) {
        SCOPED_TRACE(a.Name);
        ASSERT_FALSE(a.Z.empty());
        PVOID secret = nullptr;
        ASSERT_EQ(Agree(a.Private, a.Public, &secret), STATUS_SUCCESS);
        // The route decides where the secret lives.
        EXPECT_EQ(Head(secret)->SoftwareOnly, route.Failing || !route.Accelerator || route.Removed ? 1u : 0u);
        BCRYPT_SECRET_HANDLE software = SoftwareSecret(a);
        ASSERT_NE(software, nullptr);
        for (const Row& r : Rows) {
            SCOPED_TRACE(RowName(r));
            ULONG length = (ULONG)a.Z.size();
            Derived answer = Derive(r, length, [&](auto... Arguments) { return PymDeriveKey(secret, Arguments...); });
            EXPECT_EQ(answer,
                Derive(r, length, [&](auto... Arguments) { return BCryptDeriveKey(software, Arguments...); }));
            EXPECT_EQ(answer, Independent(r, a.Z));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Routes, DeriveRouteTest, ::testing::ValuesIn(Routes),
    [](const ::testing::TestParamInfo<Route>& Info) {
        std::string name = Info.param.Name;
        std::replace_if(name.begin(), name.end(), [](char C) { return !std::isalnum((unsigned char)C); }, '_');
        return name;
    });

} // namespace
