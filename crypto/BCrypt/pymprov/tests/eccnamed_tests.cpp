// The named-curve "ECDH" and "ECDSA" families through their operation tables on the simulated
// accelerator: X25519 against RFC 7748, secrets and signatures against OpenSSL both ways, the
// curve properties and blobs of the edge cases, peers and objects refused, the accelerator's
// ten calls while busy, and mutated blobs.
#include "ecc_cdh_vectors.h"
#include "ecc_full_blobs.h"
#include "eccnamed.h"
#include "ecctest.h"
#include "ecdhcurve.h"
#include "ecdsacurve.h"
#include "frontstest.h"
#include "requests.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>
#include <random>

namespace {

const char* const Rfc7748AlicePrivate = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
const char* const Rfc7748AlicePublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
const char* const Rfc7748BobPrivate = "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
const char* const Rfc7748BobPublic = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
const char* const Rfc7748Shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

// Gives the text with its null as bytes, cut or zero-padded to Count. For an eight-character name
// 18 keeps the null and 16 cuts it off, which is how a test makes an unterminated name.
Bytes WideBytes(const std::u16string& Text, size_t Count)
{
    Bytes bytes((const UCHAR*)Text.c_str(), (const UCHAR*)Text.c_str() + (Text.size() + 1) * sizeof(WCHAR));
    bytes.resize(Count);
    return bytes;
}

// Drives both families through copies of their operation tables, without the fronts. The objects a
// test makes are listed here and freed when it ends, so tests may drop their pointers.
class EccNamed : public EccTest {
protected:
    // Secrets go first, then keys, then algorithms, the reverse of the order in which they are
    // made. Secrets belong to ECDH alone, but keys come from both families, so each is destroyed
    // through its own table.
    void TearDown() override
    {
        for (PPYM_SECRET_OBJECT secret : Secrets) {
            EXPECT_EQ(Ecdh().DestroySecret(secret), STATUS_SUCCESS);
            PoolFree(secret);
        }
        for (PPYM_KEY_OBJECT key : Keys) {
            EXPECT_EQ(key->Header.Ops.DestroyKey(key), STATUS_SUCCESS);
            PoolFree(key);
        }
        for (PPYM_ALG_OBJECT algorithm : Algorithms) {
            PoolFree(algorithm);
        }
        EccTest::TearDown();
    }

    // Registers both families just long enough to create one algorithm object, copies the
    // operation table out of it and unregisters them again. The copy outlives the object. If
    // creation fails, the table stays zeroed.
    static PYM_ALG_OPS Registered(LPCWSTR Name)
    {
        PYM_ALG_OPS table = {};
        InitAlgorithmRegistry(nullptr);
        EcdhCurveRegister();
        EcdsaCurveRegister();
        PPYM_ALG_OBJECT registered = CreateAlgorithmObject(Name, 0);
        if (registered != nullptr) {
            table = registered->Header.Ops;
        }
        EcdhCurveUnregister();
        EcdsaCurveUnregister();
        PoolFree(registered);
        return table;
    }

    static const PYM_ALG_OPS& Ecdh()
    {
        // Filled once, at the first call, and then kept. Open compares addresses to tell the
        // families apart, so callers must pass on this reference and not a copy of the table.
        static PYM_ALG_OPS ops = Registered(BCRYPT_ECDH_ALGORITHM);
        return ops;
    }

    static const PYM_ALG_OPS& Ecdsa()
    {
        static PYM_ALG_OPS ops = Registered(BCRYPT_ECDSA_ALGORITHM);
        return ops;
    }

    // Makes an algorithm object of the family whose table is given. Without a curve name the
    // object has no curve, which several tests rely on.
    PPYM_ALG_OBJECT Open(const PYM_ALG_OPS& Ops, LPCWSTR CurveName = nullptr)
    {
        LPCWSTR name = &Ops == &Ecdh() ? BCRYPT_ECDH_ALGORITHM : BCRYPT_ECDSA_ALGORITHM;
        PPYM_ALG_OBJECT algorithm =
            &Ops == &Ecdh() ? EcdhCurveCreateAlgorithmObject(0) : EcdsaCurveCreateAlgorithmObject(0);
        EXPECT_NE(algorithm, nullptr);
        Algorithms.push_back(algorithm);
        algorithm->Header.Ops = Ops;
        CopyAlgorithmName(algorithm->Header.AlgorithmName, name);
        EXPECT_EQ(Ops.OpenAlgorithm(algorithm, name, 0), STATUS_SUCCESS);
        if (CurveName != nullptr) {
            EXPECT_EQ(SetCurveName(algorithm, CurveName), STATUS_SUCCESS);
        }
        return algorithm;
    }

    // Works on algorithms and keys alike, since both begin with the common header whose table is
    // used. The size passed is in bytes and includes the null.
    static NTSTATUS SetCurveName(PVOID Object, std::u16string Name)
    {
        Bytes value = WideBytes(Name, (Name.size() + 1) * sizeof(WCHAR));
        return ((PPYM_OBJECT_HEADER)Object)->Ops.SetProperty(Object, BCRYPT_ECC_CURVE_NAME, value.data(),
            (ULONG)value.size(), 0);
    }

    PPYM_KEY_OBJECT NewKey(PPYM_ALG_OBJECT Algorithm, ULONG Bits = 0)
    {
        PPYM_KEY_OBJECT key = Algorithm->Header.Ops.CreateKeyObject(Algorithm, Bits);
        EXPECT_NE(key, nullptr);
        Keys.push_back(key);
        // The key carries its family's table because TearDown and Export call through the key and
        // do not know the family.
        key->Header.Ops = Algorithm->Header.Ops;
        CopyAlgorithmName(key->Header.AlgorithmName, Algorithm->Header.AlgorithmName);
        return key;
    }

    // Always asks for 256 bits; the curve bound to the algorithm decides the real size, so a key
    // on P-384 still gets 48-byte numbers. A missing or unsuitable curve shows at FinalizeKeyPair,
    // which is why Expected applies there and not to GenerateKeyPair.
    PPYM_KEY_OBJECT Generate(PPYM_ALG_OBJECT Algorithm, NTSTATUS Expected = STATUS_SUCCESS)
    {
        PPYM_KEY_OBJECT key = NewKey(Algorithm, 256);
        EXPECT_EQ(Algorithm->Header.Ops.GenerateKeyPair(Algorithm, key, 256, 0), STATUS_SUCCESS);
        EXPECT_EQ(Algorithm->Header.Ops.FinalizeKeyPair(key, 0), Expected);
        return key;
    }

    // Returns the key even when the import is expected to fail; such a key is still listed and
    // destroyed at the end.
    PPYM_KEY_OBJECT Import(PPYM_ALG_OBJECT Algorithm, LPCWSTR Type, Bytes Data, NTSTATUS Expected = STATUS_SUCCESS)
    {
        PPYM_KEY_OBJECT key = NewKey(Algorithm);
        EXPECT_EQ(Algorithm->Header.Ops.ImportKeyPair(Algorithm, Type, key, Data.data(), (ULONG)Data.size(), 0),
            Expected);
        return key;
    }

    // Asks for the size first and then exports into a buffer of exactly that size.
    static Bytes Export(PPYM_KEY_OBJECT Key, LPCWSTR Type)
    {
        ULONG size = 0;
        EXPECT_EQ(Key->Header.Ops.ExportKey(Key, nullptr, Type, nullptr, 0, &size, 0), STATUS_SUCCESS);
        Bytes blob(size);
        EXPECT_EQ(Key->Header.Ops.ExportKey(Key, nullptr, Type, blob.data(), size, &size, 0), STATUS_SUCCESS);
        return blob;
    }

    static Bytes Parameters(PVOID Object, NTSTATUS Expected = STATUS_SUCCESS)
    {
        // Large enough for the longest record, that of P-521: 28 + 6 * 66 + 1 = 425 bytes.
        Bytes record(512);
        ULONG needed = 0;
        EXPECT_EQ(((PPYM_OBJECT_HEADER)Object)->Ops.GetProperty(Object, BCRYPT_ECC_PARAMETERS, record.data(),
                      (ULONG)record.size(), &needed, 0),
            Expected);
        // When a failure is expected the result is empty, so that leftover buffer bytes cannot
        // pass for a record.
        record.resize(Expected == STATUS_SUCCESS ? needed : 0);
        return record;
    }

    static NTSTATUS SetParameters(PVOID Object, Bytes Record)
    {
        return ((PPYM_OBJECT_HEADER)Object)->Ops.SetProperty(Object, BCRYPT_ECC_PARAMETERS, Record.data(),
            (ULONG)Record.size(), 0);
    }

    // Public is untyped so that a test can pass a secret or a key of the other family as the peer.
    NTSTATUS Agree(PPYM_KEY_OBJECT Private, PVOID Public, PPYM_SECRET_OBJECT* Secret)
    {
        *Secret = Ecdh().CreateSecretObject(Private);
        EXPECT_NE(*Secret, nullptr);
        // Listed before the agreement is tried, so a secret whose agreement fails is freed too,
        // and a caller may reuse its variable for the next one.
        Secrets.push_back(*Secret);
        CopyAlgorithmName((*Secret)->Header.AlgorithmName, BCRYPT_ECDH_ALGORITHM);
        (*Secret)->Header.Ops = Ecdh();
        return Ecdh().SecretAgreement(Private, (PPYM_KEY_OBJECT)Public, *Secret, 0);
    }

    static Bytes SecretData(PPYM_SECRET_OBJECT Secret)
    {
        // 66 bytes hold the longest secret, an x-coordinate on P-521; the result is then cut to
        // the size reported.
        Bytes data(66);
        ULONG needed = 0;
        EXPECT_EQ(Ecdh().GetProperty(Secret, PYM_SECRET_DATA_PROPERTY, data.data(), 66, &needed, 0), STATUS_SUCCESS);
        data.resize(needed);
        return data;
    }

    static const PYM_ECC_KEY_PART& Ecc(PPYM_KEY_OBJECT Key) { return ((PPYM_ECC_KEY_OBJECT)Key)->Ecc; }

    std::vector<PPYM_ALG_OBJECT> Algorithms;
    std::vector<PPYM_KEY_OBJECT> Keys;
    std::vector<PPYM_SECRET_OBJECT> Secrets;
};

// Agrees in both directions with the RFC's two key pairs and expects the RFC's shared secret from
// each.
TEST_F(EccNamed, X25519OfRfc7748OnTheAccelerator)
{
    PPYM_ALG_OBJECT algorithm = Open(Ecdh(), u"curve25519");
    Bytes zero(32, 0);
    // The magic is 0 in these blobs: the blob type passed to the family's import already says what
    // the blob is. The y half is zero because X25519 works with the u-coordinate alone.
    PPYM_KEY_OBJECT alice = Import(algorithm, BCRYPT_ECCPRIVATE_BLOB,
        EccKeyBlob(0, 32, FromHex(Rfc7748AlicePublic), zero, FromHex(Rfc7748AlicePrivate)));
    PPYM_KEY_OBJECT bob = Import(algorithm, BCRYPT_ECCPRIVATE_BLOB,
        EccKeyBlob(0, 32, FromHex(Rfc7748BobPublic), zero, FromHex(Rfc7748BobPrivate)));
    PPYM_KEY_OBJECT bobPublic =
        Import(algorithm, BCRYPT_ECCPUBLIC_BLOB, EccKeyBlob(0, 32, FromHex(Rfc7748BobPublic), zero));
    ULONG64 before = Calls(MontgomeryEntry);
    PPYM_SECRET_OBJECT forward, reverse;
    ASSERT_EQ(Agree(alice, bobPublic, &forward), STATUS_SUCCESS);
    // Here the peer is the full key pair and not a public key; the agreement takes it just the
    // same.
    ASSERT_EQ(Agree(bob, alice, &reverse), STATUS_SUCCESS);
    EXPECT_EQ(Calls(MontgomeryEntry), before + 2);
    EXPECT_EQ(Hex(SecretData(forward)), Rfc7748Shared);
    EXPECT_EQ(Hex(SecretData(reverse)), Rfc7748Shared);
    EXPECT_EQ(Value(((PPYM_ECC_SECRET_OBJECT)forward)->SecondCoordinate), zero);
    // The scalars were used clamped and stay as imported.
    EXPECT_EQ(Hex(Export(alice, BCRYPT_ECCPRIVATE_BLOB)).substr(16 + 128), Rfc7748AlicePrivate);
}

// Compares generated curve25519 keys and their secrets with OpenSSL's, including a scalar that a
// caller supplies unclamped.
TEST_F(EccNamed, Curve25519KeysAgreeAsOpensslDoes)
{
    PPYM_ALG_OBJECT algorithm = Open(Ecdh(), u"curve25519");
    PPYM_KEY_OBJECT one = Generate(algorithm), two = Generate(algorithm);
    const PYM_ECC_KEY_PART& ecc = Ecc(one);
    // Unlike an imported scalar, a generated one is stored clamped: the low three bits are clear,
    // the top bit is clear and the bit below it is set.
    EXPECT_EQ(ecc.D.Buffer[0] & 7, 0);
    EXPECT_EQ(ecc.D.Buffer[31] & 0xC0, 0x40);
    EXPECT_EQ(Value(ecc.Y), Bytes(32, 0));
    EVP_PKEY* mine = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, ecc.D.Buffer, 32);
    Bytes u(32);
    size_t length = 32;
    ASSERT_EQ(EVP_PKEY_get_raw_public_key(mine, u.data(), &length), 1);
    EXPECT_EQ(Value(ecc.X), u);

    // An unclamped scalar of a caller, and OpenSSL's own secret with it.
    Bytes unclamped = FromHex("ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff");
    // The public half in this blob is that of the first key and does not belong to the scalar. The
    // import accepts it, and the agreement below depends on the caller's scalar and the peer's u
    // alone.
    PPYM_KEY_OBJECT caller = Import(algorithm, BCRYPT_ECCPRIVATE_BLOB, EccKeyBlob(0, 32, u, Bytes(32, 0), unclamped));
    EVP_PKEY* theirs = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, unclamped.data(), 32);
    // OpenSSL clamps its copy of the scalar while deriving, so it gets the unclamped bytes and the
    // two secrets must still be equal.
    Bytes expected = OpensslDerive(theirs, mine);
    PPYM_SECRET_OBJECT a, b, c;
    ASSERT_EQ(Agree(caller, one, &a), STATUS_SUCCESS);
    EXPECT_EQ(SecretData(a), expected);
    ASSERT_EQ(Agree(one, two, &b), STATUS_SUCCESS);
    ASSERT_EQ(Agree(two, one, &c), STATUS_SUCCESS);
    EXPECT_EQ(SecretData(b), SecretData(c));
    EXPECT_EQ(Value(Ecc(caller).D), unclamped);
    EVP_PKEY_free(mine);
    EVP_PKEY_free(theirs);
}

// Agrees one of our keys with one of OpenSSL's on each NIST curve and lets OpenSSL compute the
// same secret from the other side.
TEST_F(EccNamed, NistSecretsEqualOpensslDeriveAndPeersAreChecked)
{
    for (const NistCurve& curve : NistCurves) {
        SCOPED_TRACE(curve.Group);
        ULONG length = curve.Length;
        PPYM_ALG_OBJECT algorithm = Open(Ecdh(), curve.Name);
        PPYM_KEY_OBJECT ours = Generate(algorithm);
        Bytes blob = Export(ours, BCRYPT_ECCPRIVATE_BLOB);
        // A private blob is an 8-byte header followed by x, y and d, each of the curve's length.
        // For P-256 they start at bytes 8, 40 and 72.
        Bytes x(blob.begin() + 8, blob.begin() + 8 + length), y(blob.begin() + 8 + length, blob.begin() + 8 + 2 * length),
            d(blob.begin() + 8 + 2 * length, blob.end());
        OpensslCurve group(curve.Nid, length);
        Bytes theirD = group.RandomScalar();
        auto [theirX, theirY] = group.Times(theirD);
        EVP_PKEY* theirs = OpensslEcKey(curve.Group, theirX, theirY, &theirD);
        // Our key exists on OpenSSL's side as well, because OpenSSL derives with its own private
        // key and ours as the peer.
        EVP_PKEY* oursThere = OpensslEcKey(curve.Group, x, y, &d);
        PPYM_KEY_OBJECT peer = Import(algorithm, BCRYPT_ECCPUBLIC_BLOB, EccKeyBlob(0, length, theirX, theirY));
        PPYM_SECRET_OBJECT secret;
        ASSERT_EQ(Agree(ours, peer, &secret), STATUS_SUCCESS);
        EXPECT_EQ(SecretData(secret), OpensslDerive(theirs, oursThere));
        // A point off the curve agrees nothing.
        theirY.back() ^= 1;
        // The import of this changed point succeeds; the point is checked when it is used as a
        // peer.
        PPYM_KEY_OBJECT offCurve = Import(algorithm, BCRYPT_ECCPUBLIC_BLOB, EccKeyBlob(0, length, theirX, theirY));
        EXPECT_EQ(Agree(ours, offCurve, &secret), STATUS_INVALID_PARAMETER);
        EVP_PKEY_free(theirs);
        EVP_PKEY_free(oursThere);
    }
    // A peer on another curve, and a peer whose product is the neutral point (u = 0).
    PPYM_KEY_OBJECT p256 = Generate(Open(Ecdh(), u"nistP256"));
    PPYM_KEY_OBJECT p384 = Generate(Open(Ecdh(), u"nistP384"));
    PPYM_SECRET_OBJECT secret;
    EXPECT_EQ(Agree(p256, p384, &secret), STATUS_INVALID_PARAMETER);
    PPYM_ALG_OBJECT x25519 = Open(Ecdh(), u"curve25519");
    // Zero times any scalar is zero again, so this peer would give the same secret to every key.
    // It imports, but the agreement fails and leaves the secret without a value.
    PPYM_KEY_OBJECT small = Import(x25519, BCRYPT_ECCPUBLIC_BLOB, EccKeyBlob(0, 32, Bytes(32, 0), Bytes(32, 0)));
    EXPECT_EQ(Agree(Generate(x25519), small, &secret), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(((PPYM_ECC_SECRET_OBJECT)secret)->Value.Buffer, nullptr);
}

// NIST's CDH vectors and Wycheproof's shared point with x = 0, in plain blobs on the curve's name.
TEST_F(EccNamed, SharedSecretVectors)
{
    for (const CdhVector& v : CdhVectors) {
        // Row is an index into NistCurves, so the order of that table matters to the vectors.
        const NistCurve& curve = NistCurves[v.Row];
        SCOPED_TRACE(v.Z);
        PPYM_ALG_OBJECT algorithm = Open(Ecdh(), curve.Name);
        PPYM_KEY_OBJECT peer =
            Import(algorithm, BCRYPT_ECCPUBLIC_BLOB, EccKeyBlob(0, curve.Length, FromHex(v.PeerX), FromHex(v.PeerY)));
        PPYM_KEY_OBJECT own = Import(algorithm, BCRYPT_ECCPRIVATE_BLOB,
            EccKeyBlob(0, curve.Length, FromHex(v.X), FromHex(v.Y), FromHex(v.D)));
        PPYM_SECRET_OBJECT secret;
        ASSERT_EQ(Agree(own, peer, &secret), STATUS_SUCCESS);
        // Comparing hex text makes leading zeros count: a secret must keep the curve's full
        // length, even when it is all zeros.
        EXPECT_EQ(Hex(SecretData(secret)), v.Z);
    }
}

// Passes objects of the wrong kind or family to each operation. The refusal must come from looking
// at the object itself, since the casts hide the mismatch from the compiler.
TEST_F(EccNamed, KeysSecretsAndFamiliesAreToldApart)
{
    PPYM_ALG_OBJECT algorithm = Open(Ecdh(), u"nistP256");
    PPYM_KEY_OBJECT own = Generate(algorithm), peer = Generate(algorithm);
    PPYM_KEY_OBJECT signer = Generate(Open(Ecdsa(), u"nistP256"));
    PPYM_SECRET_OBJECT secret;
    ASSERT_EQ(Agree(own, peer, &secret), STATUS_SUCCESS);
    PPYM_SECRET_OBJECT other;
    EXPECT_EQ(Agree(own, secret, &other), STATUS_INVALID_HANDLE);
    // The signer is on the same curve as our key, so the family alone is the reason for this
    // refusal.
    EXPECT_EQ(Agree(own, signer, &other), STATUS_INVALID_HANDLE);
    ULONG size = 0;
    EXPECT_EQ(Ecdh().ExportKey((PPYM_KEY_OBJECT)secret, nullptr, BCRYPT_ECCPUBLIC_BLOB, nullptr, 0, &size, 0),
        STATUS_INVALID_HANDLE);
    // The refused call must leave the key whole: it is used again below and destroyed properly at
    // the end.
    EXPECT_EQ(Ecdh().DestroySecret((PPYM_SECRET_OBJECT)own), STATUS_INVALID_HANDLE);
    Bytes data(32);
    // The secret's data can be read from a secret alone. ECDH refuses its own keys and algorithms
    // as the wrong kind, while ECDSA, which has no secrets, does not know the property.
    EXPECT_EQ(Ecdh().GetProperty(own, PYM_SECRET_DATA_PROPERTY, data.data(), 32, &size, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(Ecdh().GetProperty(algorithm, PYM_SECRET_DATA_PROPERTY, data.data(), 32, &size, 0),
        STATUS_INVALID_HANDLE);
    EXPECT_EQ(Ecdsa().GetProperty(signer, PYM_SECRET_DATA_PROPERTY, data.data(), 32, &size, 0),
        STATUS_NOT_IMPLEMENTED);
    // A key of the other named family is not imported into.
    PPYM_KEY_OBJECT foreign = NewKey(Open(Ecdsa()));
    // The blob is a good one from an ECDH key, so nothing but the foreign key object can cause the
    // refusal.
    Bytes blob = Export(own, BCRYPT_ECCFULLPUBLIC_BLOB);
    EXPECT_EQ(Ecdh().ImportKeyPair(algorithm, BCRYPT_ECCFULLPUBLIC_BLOB, foreign, blob.data(), (ULONG)blob.size(), 0),
        STATUS_INVALID_HANDLE);
}

// Runs the same checks on both families: how a curve is set by name and by numbers, on algorithms
// and on keys, and which blobs may then be imported.
TEST_F(EccNamed, CurveNamesAndParameters)
{
    for (const PYM_ALG_OPS* ops : {&Ecdh(), &Ecdsa()}) {
        PPYM_ALG_OBJECT algorithm = Open(*ops);
        // Count is the size in bytes. 16 cuts the null off NISTP384, which makes the value invalid
        // and not merely unknown. The long name takes (8 + 40 + 1) * 2 = 98 bytes.
        struct {
            std::u16string Name;
            size_t Count;
            NTSTATUS Expected;
        } const cases[] = {
            {u"NISTP384", 16, STATUS_INVALID_PARAMETER},
            {u"secP256r1", 20, STATUS_NOT_SUPPORTED},
            {u"x962P256v1", 22, STATUS_NOT_SUPPORTED},
            {u"nistP256" + std::u16string(40, u'x'), 98, STATUS_NOT_SUPPORTED},
            {u"NISTP384", 18, STATUS_SUCCESS},
        };
        for (const auto& c : cases) {
            Bytes value = WideBytes(c.Name, c.Count);
            EXPECT_EQ(ops->SetProperty(algorithm, BCRYPT_ECC_CURVE_NAME, value.data(), (ULONG)value.size(), 0),
                c.Expected);
        }
        // The name is kept in the caller's spelling; compare the lower-case name that setting by
        // numbers gives below.
        EXPECT_EQ(std::u16string(((PPYM_ECC_NAMED_ALG_OBJECT)algorithm)->CurveName), u"NISTP384");
        PPYM_KEY_OBJECT key = Generate(algorithm);
        // The key was asked for with 256 bits, yet has 48-byte numbers: the curve's name decides.
        EXPECT_EQ(Ecc(key).KeyLength, 48u);
        EXPECT_EQ(Parameters(key), Parameters(algorithm));
        // A finished key keeps its curve. Another name is refused, and so are the parameters of
        // the very curve it already has.
        EXPECT_EQ(SetCurveName(key, u"nistP256"), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(SetParameters(key, Parameters(algorithm)), STATUS_INVALID_PARAMETER);
        ULONG needed;
        Bytes out(64);
        for (LPCWSTR name : {BCRYPT_ALGORITHM_NAME, BCRYPT_KEY_LENGTH, BCRYPT_ECC_CURVE_NAME}) {
            // These properties are not answered by the family's own table for a key, not even the
            // curve's name.
            EXPECT_EQ(ops->GetProperty(key, name, out.data(), 64, &needed, 0), STATUS_NOT_IMPLEMENTED);
        }

        // "ECCParameters" names the curve without the flag that plain blobs need.
        PPYM_ALG_OBJECT byNumbers = Open(*ops);
        // An algorithm without a curve has no parameters to give.
        Parameters(byNumbers, STATUS_INVALID_PARAMETER);
        PPYM_KEY_OBJECT p256 = Generate(Open(*ops, u"nistP256"));
        Bytes record = Parameters(p256);
        ASSERT_EQ(record.size(), 221u);
        EXPECT_EQ(SetParameters(byNumbers, record), STATUS_SUCCESS);
        EXPECT_EQ(Parameters(byNumbers), record);
        EXPECT_EQ(std::u16string(((PPYM_ECC_NAMED_ALG_OBJECT)byNumbers)->CurveName), u"nistp256");
        // The two imports carry the same key. The plain blob has no curve data and needs a curve
        // set by name, while the full blob brings its own numbers and is accepted.
        Import(byNumbers, BCRYPT_ECCPUBLIC_BLOB, Export(p256, BCRYPT_ECCPUBLIC_BLOB), STATUS_INVALID_PARAMETER);
        Import(byNumbers, BCRYPT_ECCFULLPUBLIC_BLOB, Export(p256, BCRYPT_ECCFULLPUBLIC_BLOB));
        // Two bytes short, the record no longer holds what its header promises, so it is invalid
        // and not just unknown.
        EXPECT_EQ(SetParameters(byNumbers, Bytes(record.begin(), record.end() - 2)), STATUS_INVALID_PARAMETER);
        Bytes unknown = record;
        // p starts after the 28-byte header and is big-endian, so this flips its lowest bit. The
        // record stays well formed, but matches no curve in the table.
        unknown[28 + 31] ^= 1; // p
        EXPECT_EQ(SetParameters(byNumbers, unknown), STATUS_NOT_FOUND);
        EXPECT_EQ(SetParameters(NewKey(byNumbers), unknown), STATUS_NOT_FOUND);
        // A key that is not finished yet still takes parameters, unlike the finished one above,
        // and can then be finalized on that curve.
        PPYM_KEY_OBJECT bound = NewKey(byNumbers);
        EXPECT_EQ(SetParameters(bound, record), STATUS_SUCCESS);
        EXPECT_EQ(ops->FinalizeKeyPair(bound, 0), STATUS_SUCCESS);
        // Without any curve a key gets no key pair.
        Generate(Open(*ops), STATUS_NOT_SUPPORTED);
    }
}

// Checks the layout of plain and full blobs on each curve for both families, then blobs that
// differ from a good one in a single respect.
TEST_F(EccNamed, BlobSizesHeadersAndMagics)
{
    // Full public and full private sizes: a 4-byte magic, the parameter record and two or three
    // numbers. For P-256 that is 4 + 221 + 64 = 289, and 32 more with d, 321.
    const ULONG sizes[][2] = {{289, 321}, {417, 465}, {561, 627}};
    for (const PYM_ALG_OPS* ops : {&Ecdh(), &Ecdsa()}) {
        ULONG publicMagic = ops == &Ecdh() ? BCRYPT_ECDH_PUBLIC_GENERIC_MAGIC : BCRYPT_ECDSA_PUBLIC_GENERIC_MAGIC;
        ULONG privateMagic = ops == &Ecdh() ? BCRYPT_ECDH_PRIVATE_GENERIC_MAGIC : BCRYPT_ECDSA_PRIVATE_GENERIC_MAGIC;
        for (size_t i = 0; i < 3; i++) {
            const NistCurve& curve = NistCurves[i];
            SCOPED_TRACE(curve.Group);
            PPYM_ALG_OBJECT algorithm = Open(*ops, curve.Name);
            PPYM_KEY_OBJECT key = Generate(algorithm);
            Bytes full = Export(key, BCRYPT_ECCFULLPRIVATE_BLOB), fullPublic = Export(key, BCRYPT_ECCFULLPUBLIC_BLOB);
            EXPECT_EQ(fullPublic.size(), sizes[i][0]);
            ASSERT_EQ(full.size(), sizes[i][1]);
            ULONG header[8];
            std::memcpy(header, full.data(), sizeof(header));
            // In order: magic, version, curve type, generation algorithm, field length, order
            // length, cofactor length and seed length.
            const ULONG expected[8] = {privateMagic, 1, 1, 0, curve.Length, curve.Length, 1, 0};
            EXPECT_TRUE(std::equal(header, header + 8, expected));
            // Behind the magic a full blob begins with the very bytes that the parameters property
            // returns, so the two must change together.
            EXPECT_EQ(Bytes(full.begin() + 4, full.begin() + 4 + curve.ParametersSize), Parameters(key));
            ULONG magic;
            std::memcpy(&magic, fullPublic.data(), 4);
            EXPECT_EQ(magic, publicMagic);
            Bytes plain = Export(key, BCRYPT_ECCPUBLIC_BLOB);
            EXPECT_EQ(plain.size(), 8 + 2 * curve.Length);
            std::memcpy(&magic, plain.data(), 4);
            EXPECT_EQ(magic, publicMagic);
            std::memcpy(&magic, Export(key, BCRYPT_ECCPRIVATE_BLOB).data(), 4);
            EXPECT_EQ(magic, privateMagic);

            // The full blob comes back as the same key; the public one has no private part.
            EXPECT_EQ(Export(Import(algorithm, BCRYPT_ECCFULLPRIVATE_BLOB, full), BCRYPT_ECCFULLPRIVATE_BLOB), full);
            PPYM_KEY_OBJECT publicOnly = Import(algorithm, BCRYPT_ECCFULLPUBLIC_BLOB, fullPublic);
            ULONG size = 0;
            // Even the size query is refused, so a caller learns before allocating that there is
            // no private part.
            for (LPCWSTR type : {BCRYPT_ECCPRIVATE_BLOB, BCRYPT_ECCFULLPRIVATE_BLOB}) {
                EXPECT_EQ(ops->ExportKey(publicOnly, nullptr, type, nullptr, 0, &size, 0), STATUS_INVALID_PARAMETER);
            }
            EXPECT_EQ(ops->ExportKey(key, nullptr, BCRYPT_RSAPUBLIC_BLOB, nullptr, 0, &size, 0), STATUS_NOT_SUPPORTED);
            // One byte below the full public size of this curve.
            Bytes small(sizes[i][0] - 1);
            EXPECT_EQ(ops->ExportKey(key, nullptr, BCRYPT_ECCFULLPUBLIC_BLOB, small.data(), (ULONG)small.size(), &size,
                          0),
                STATUS_BUFFER_TOO_SMALL);
        }
        // A seed, which no table curve keeps, is refused; an unknown prime binds nothing; a plain
        // cbKey must be the curve's.
        PPYM_ALG_OBJECT algorithm = Open(*ops, u"nistP256");
        Bytes full = Export(Generate(algorithm), BCRYPT_ECCFULLPUBLIC_BLOB);
        Bytes seeded = full;
        ULONG seed = 20;
        // With the magic in front, the seed length is the eighth ULONG, at byte 28.
        std::memcpy(seeded.data() + 28, &seed, 4);
        // The seed goes between the parameters and the point: 32 header bytes, five numbers, the
        // order and one cofactor byte make 225. The length stays consistent with the header, so
        // the seed itself is what gets refused.
        seeded.insert(seeded.begin() + 32 + 5 * 32 + 32 + 1, 20, 0x5a);
        Import(algorithm, BCRYPT_ECCFULLPUBLIC_BLOB, seeded, STATUS_INVALID_PARAMETER);
        // The last byte of p, right behind the 32-byte header. The seeded copy was taken earlier
        // and does not have this change.
        full[32 + 31] ^= 1;
        Import(algorithm, BCRYPT_ECCFULLPUBLIC_BLOB, full, STATUS_NOT_FOUND);
        OpensslCurve p384(NID_secp384r1, 48);
        // A genuine P-384 point, so the refusal is due to its length and not to a bad point.
        auto [x, y] = p384.Times(p384.RandomScalar());
        Import(algorithm, BCRYPT_ECCPUBLIC_BLOB, EccKeyBlob(0, 48, x, y), STATUS_INVALID_PARAMETER);
        Import(algorithm, BCRYPT_RSAPUBLIC_BLOB, Bytes(64), STATUS_INVALID_PARAMETER);
    }
}

// Signs here and verifies with OpenSSL, then the other way round, on each NIST curve. After that
// it checks that ECDSA turns curve25519 away before any accelerator call.
TEST_F(EccNamed, SignaturesVerifyWithOpensslBothWaysAndCurve25519IsRefused)
{
    for (const NistCurve& curve : NistCurves) {
        SCOPED_TRACE(curve.Group);
        ULONG length = curve.Length;
        PPYM_ALG_OBJECT algorithm = Open(Ecdsa(), curve.Name);
        PPYM_KEY_OBJECT key = Generate(algorithm);
        Bytes blob = Export(key, BCRYPT_ECCPRIVATE_BLOB);
        Bytes x(blob.begin() + 8, blob.begin() + 8 + length), y(blob.begin() + 8 + length, blob.begin() + 8 + 2 * length),
            d(blob.begin() + 8 + 2 * length, blob.end());
        EVP_PKEY* there = OpensslEcKey(curve.Group, x, y, &d);
        Bytes hash(32, 0x3c);
        // A signature is r followed by s, each of the curve's length, without any further
        // encoding; OpenSSL's pair is joined in the same way below.
        Bytes signature(2 * length);
        ULONG size = 0;
        ASSERT_EQ(Ecdsa().SignHash(key, nullptr, hash.data(), 32, signature.data(), (ULONG)signature.size(), &size, 0),
            STATUS_SUCCESS);
        ASSERT_EQ(size, 2 * length);
        EXPECT_TRUE(OpensslVerify(there, hash, Bytes(signature.begin(), signature.begin() + length),
            Bytes(signature.begin() + length, signature.end())));
        auto [r, s] = OpensslSign(there, hash, length);
        Bytes theirs = r;
        theirs.insert(theirs.end(), s.begin(), s.end());
        // This key has the public point alone, which must be enough for verifying.
        PPYM_KEY_OBJECT verifier = Import(algorithm, BCRYPT_ECCPUBLIC_BLOB, EccKeyBlob(0, length, x, y));
        EXPECT_EQ(Ecdsa().VerifySignature(verifier, nullptr, hash.data(), 32, theirs.data(), (ULONG)theirs.size(), 0),
            STATUS_SUCCESS);
        // Changes one bit inside r. The signature keeps its length, so it is refused as wrong and
        // not as malformed.
        theirs[3] ^= 1;
        EXPECT_EQ(Ecdsa().VerifySignature(verifier, nullptr, hash.data(), 32, theirs.data(), (ULONG)theirs.size(), 0),
            STATUS_INVALID_SIGNATURE);
        EVP_PKEY_free(there);
    }
    // curve25519's numbers never reach the Weierstrass entries.
    PPYM_ALG_OBJECT algorithm = Open(Ecdsa(), u"curve25519");
    // Counts taken now are compared at the end. A call to one of these entries would show there
    // even if its result had been refused afterwards.
    ULONG64 before[] = {Calls(EcdsaMultiplyEntry), Calls(SignEntry), Calls(VerifyEntry)};
    Generate(algorithm, STATUS_NOT_SUPPORTED);
    // ECDSA makes no curve25519 key itself, so an ECDH key's full blob is imported to get one.
    // That import succeeds, and the refusal has to come from signing and verifying.
    Bytes full = Export(Generate(Open(Ecdh(), u"curve25519")), BCRYPT_ECCFULLPRIVATE_BLOB);
    PPYM_KEY_OBJECT key = Import(algorithm, BCRYPT_ECCFULLPRIVATE_BLOB, full);
    Bytes hash(32, 1), signature(64);
    ULONG size;
    EXPECT_EQ(Ecdsa().SignHash(key, nullptr, hash.data(), 32, signature.data(), 64, &size, 0), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Ecdsa().VerifySignature(key, nullptr, hash.data(), 32, signature.data(), 64, 0), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(Calls(EcdsaMultiplyEntry), before[0]);
    EXPECT_EQ(Calls(SignEntry), before[1]);
    EXPECT_EQ(Calls(VerifyEntry), before[2]);
}

// Repeats the retry check for agreements, on the entry for the NIST curves and on the one for
// curve25519.
TEST_F(EccNamed, TenCallsWhileTheAcceleratorIsBusy)
{
    // The two entries report exhausted retries differently: the NIST route ends in a general
    // failure, curve25519 in STATUS_RETRY.
    struct {
        LPCWSTR Curve;
        ULONG Entry;
        NTSTATUS Busy;
    } const cases[] = {
        {u"nistP256", EcMultiplyEntry, STATUS_UNSUCCESSFUL},
        {u"curve25519", MontgomeryEntry, STATUS_RETRY},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Entry);
        PPYM_ALG_OBJECT algorithm = Open(Ecdh(), c.Curve);
        // Both keys are made before a fault is set, so that the busy answers and the counted calls
        // belong to the agreement alone.
        PPYM_KEY_OBJECT own = Generate(algorithm), peer = Generate(algorithm);
        // Ten busy answers use up all the calls and leave no value in the secret; after nine the
        // tenth call succeeds. Either way there are ten calls.
        for (ULONG busy : {10u, 9u}) {
            ASSERT_EQ(HylAccelSetFault(Device, c.Entry, ACCEL_STATUS_RETRY, busy), STATUS_SUCCESS);
            ULONG64 before = Calls(c.Entry);
            PPYM_SECRET_OBJECT secret;
            EXPECT_EQ(Agree(own, peer, &secret), busy == 10 ? c.Busy : STATUS_SUCCESS);
            EXPECT_EQ(Calls(c.Entry), before + 10);
            EXPECT_EQ(((PPYM_ECC_SECRET_OBJECT)secret)->Value.Buffer == nullptr, busy == 10);
            HylAccelSetFault(Device, c.Entry, ACCEL_STATUS_SUCCESS, 0);
        }
    }
}

// Blobs of both kinds with random bytes changed and random lengths: each is refused or makes a
// key that exports.
TEST_F(EccNamed, MutatedBlobs)
{
    // The fixed seed gives the same sequence of blobs in every run, so a failure can be repeated.
    std::mt19937 random(24);
    for (const PYM_ALG_OPS* ops : {&Ecdh(), &Ecdsa()}) {
        PPYM_ALG_OBJECT algorithm = Open(*ops, u"nistP256");
        PPYM_KEY_OBJECT source = Generate(algorithm);
        const LPCWSTR types[] = {BCRYPT_ECCPUBLIC_BLOB, BCRYPT_ECCPRIVATE_BLOB, BCRYPT_ECCFULLPUBLIC_BLOB,
            BCRYPT_ECCFULLPRIVATE_BLOB};
        Bytes blobs[4];
        for (size_t t = 0; t < 4; t++) {
            blobs[t] = Export(source, types[t]);
        }
        for (int round = 0; round < 2000; round++) {
            size_t t = random() % 4;
            Bytes blob = blobs[t];
            // Makes one to four changes, as the loop runs down to and including 0.
            for (int change = random() % 4; change >= 0; change--) {
                // About half the changes fall in the first 32 bytes, where magics and lengths lie
                // and a change can mislead the parser most. The shortest blob has 8 + 64 = 72
                // bytes, so the index stays inside.
                size_t at = random() % (random() % 2 == 0 ? 32 : blob.size());
                // A third of the values are 0xff, which makes very large length fields likely.
                blob[at] = (UCHAR)(random() % 3 == 0 ? 0xff : random());
            }
            // About one blob in eight gets a new length, from empty to 39 bytes longer than
            // before; added bytes are zero.
            blob.resize(random() % 8 == 0 ? random() % (blob.size() + 40) : blob.size());
            // Made directly and not through NewKey, because each key is destroyed within its round
            // and must not be in the list that TearDown frees.
            PPYM_KEY_OBJECT key = ops->CreateKeyObject(algorithm, 0);
            ASSERT_NE(key, nullptr);
            key->Header.Ops = *ops;
            NTSTATUS status = ops->ImportKeyPair(algorithm, types[t], key, blob.empty() ? nullptr : blob.data(),
                (ULONG)blob.size(), 0);
            if (NT_SUCCESS(status)) {
                ULONG size = 0;
                EXPECT_EQ(ops->ExportKey(key, nullptr, types[t], nullptr, 0, &size, 0), STATUS_SUCCESS);
                // An accepted blob must have held everything the key exports; a larger export
                // would mean that bytes had come from beyond the input.
                EXPECT_LE(size, blob.size());
            } else {
                // A refused import must leave nothing half done: neither a public buffer nor a
                // bound curve.
                EXPECT_EQ(Ecc(key).X.Buffer, nullptr);
                EXPECT_EQ(Ecc(key).Curve, nullptr);
            }
            EXPECT_EQ(ops->DestroyKey(key), STATUS_SUCCESS);
            PoolFree(key);
        }
    }
}

} // namespace

namespace {

// Both families registered as the driver registers them, reached through the operation fronts,
// with fail-over to the software provider's twins.
class EccNamedFronts : public FrontsTest {
protected:
    // The fronts are set up as on Windows 10, because on older versions curve names do not bind
    // and Open could not set one.
    EccNamedFronts() : FrontsTest(PYM_WINDOWS_10_VERSION_CODE, EccEntries) {}

    void RegisterFamilies() override
    {
        EcdhCurveRegister();
        EcdsaCurveRegister();
    }

    void UnregisterFamilies() override
    {
        EcdhCurveUnregister();
        EcdsaCurveUnregister();
    }

    // Sets the curve through the front and not the family table. The size is in bytes and counts
    // the null.
    PVOID Open(LPCWSTR Name, const std::u16string& Curve)
    {
        PVOID algorithm = FrontsTest::Open(Name);
        EXPECT_EQ(PymSetProperty(algorithm, BCRYPT_ECC_CURVE_NAME, (PUCHAR)Curve.c_str(),
                      (ULONG)((Curve.size() + 1) * sizeof(WCHAR)), 0),
            STATUS_SUCCESS);
        return algorithm;
    }

    // Here the front creates the key object itself, unlike in the family tests above, where the
    // test makes it first.
    PVOID Import(PVOID Algorithm, LPCWSTR Type, Bytes Blob)
    {
        PVOID key = nullptr;
        EXPECT_EQ(PymImportKeyPair(Algorithm, nullptr, Type, &key, Blob.data(), (ULONG)Blob.size(), 0), STATUS_SUCCESS);
        Keys.push_back(key);
        return key;
    }

    // Agree leaves its secret at the end of Secrets, which is how this gets hold of it; the list
    // still owns it.
    PVOID AgreeKept(PVOID Private, PVOID Public)
    {
        EXPECT_EQ(Agree(Private, Public), STATUS_SUCCESS);
        return Secrets.back();
    }
};

// A generic magic's blob imports as "PUBLICBLOB" with fail-over on and off.
TEST_F(EccNamedFronts, GenericBlobTypesImportByTheirMagic)
{
    // The magic is a real one this time: the generic blob type names no format, so the magic has
    // to say what the blob is.
    Bytes blob = EccKeyBlob(BCRYPT_ECDH_PUBLIC_GENERIC_MAGIC, 32, FromHex(Rfc7748BobPublic), Bytes(32, 0));
    for (BOOLEAN failOver : {FALSE, TRUE}) {
        SCOPED_TRACE(failOver ? "fail-over on" : "fail-over off");
        // This setting is global and outlives the loop, so it is put back to TRUE at the end of
        // the test.
        PymDriverConfig.SoftwareFailOver = failOver;
        PVOID ecdh = Open(BCRYPT_ECDH_ALGORITHM, BCRYPT_ECC_CURVE_25519);
        EXPECT_EQ(Export(Import(ecdh, BCRYPT_PUBLIC_KEY_BLOB, blob), BCRYPT_ECCPUBLIC_BLOB), blob);
    }
    PymDriverConfig.SoftwareFailOver = TRUE;
}

// Runs the same agreement twice, once on the accelerator and once with a failing entry, and
// expects the same hash from both.
TEST_F(EccNamedFronts, X25519OfRfc7748OnTheAcceleratorAndInSoftware)
{
    PVOID ecdh = Open(BCRYPT_ECDH_ALGORITHM, BCRYPT_ECC_CURVE_25519);
    Bytes zero(32, 0);
    PVOID alice = Import(ecdh, BCRYPT_ECCPRIVATE_BLOB, EccKeyBlob(BCRYPT_ECDH_PRIVATE_GENERIC_MAGIC, 32,
        FromHex(Rfc7748AlicePublic), zero, FromHex(Rfc7748AlicePrivate)));
    PVOID bob = Import(ecdh, BCRYPT_ECCPUBLIC_BLOB,
        EccKeyBlob(BCRYPT_ECDH_PUBLIC_GENERIC_MAGIC, 32, FromHex(Rfc7748BobPublic), zero));
    Bytes expected(32);
    Bytes shared = FromHex(Rfc7748Shared);
    // The secret is compared through its SHA-256 hash, which can be derived from either kind of
    // secret, so the expected value is the hash of the RFC's shared secret.
    SHA256(shared.data(), shared.size(), expected.data());

    ULONG64 multiplied = Calls(33);
    PVOID accelerated = AgreeKept(alice, bob);
    EXPECT_EQ(Calls(33), multiplied + 1);
    // The call count and this flag together show that the accelerator made the secret and that the
    // software did not step in.
    EXPECT_EQ(((PPYM_OBJECT_HEADER)accelerated)->SoftwareOnly, 0u);
    EXPECT_EQ(DeriveSha256(accelerated), expected);

    // A single timeout is enough: it is not retried like a busy answer but sends the agreement to
    // the software provider.
    ASSERT_EQ(HylAccelSetFault(Device, 33, ACCEL_STATUS_TIMEOUT, 1), STATUS_SUCCESS);
    PVOID software = AgreeKept(alice, bob);
    EXPECT_EQ(((PPYM_OBJECT_HEADER)software)->SoftwareOnly, 1u);
    EXPECT_EQ(DeriveSha256(software), expected);
}

// Wycheproof's shared point with x = 0 is a secret on the accelerator and, with entry 31
// failing, on the twins.
TEST_F(EccNamedFronts, ZeroXIsASecretOnTheAcceleratorAndInSoftware)
{
    // The index picks one entry of CdhVectors, so the order of that table matters here.
    const CdhVector& v = CdhVectors[3];
    PVOID ecdh = Open(BCRYPT_ECDH_ALGORITHM, u"nistP256");
    PVOID peer = Import(ecdh, BCRYPT_ECCPUBLIC_BLOB,
        EccKeyBlob(BCRYPT_ECDH_PUBLIC_GENERIC_MAGIC, 32, FromHex(v.PeerX), FromHex(v.PeerY)));
    PVOID own = Import(ecdh, BCRYPT_ECCPRIVATE_BLOB,
        EccKeyBlob(BCRYPT_ECDH_PRIVATE_GENERIC_MAGIC, 32, FromHex(v.X), FromHex(v.Y), FromHex(v.D)));
    // The expected value is all zeros, so neither route may take a zero x-coordinate for a
    // failure.
    ExpectAgreedOnBothRoutes(own, peer, 31, FromHex(v.Z));
}

// Keys made on the accelerator get twins from their full blobs when the accelerator fails.
TEST_F(EccNamedFronts, TwinsOfAcceleratorKeysComeFromFullBlobs)
{
    for (const NistCurve& curve : NistCurves) {
        SCOPED_TRACE(curve.Group);
        PVOID ecdh = Open(BCRYPT_ECDH_ALGORITHM, curve.Name);
        PVOID mine = Generate(ecdh, 0), theirs = Generate(ecdh, 0);
        // Agreed before the fault is set, so this hash comes from the accelerator and is the
        // reference for the software's.
        Bytes onAccelerator = DeriveSha256(AgreeKept(mine, theirs));
        ASSERT_EQ(HylAccelSetFault(Device, 31, ACCEL_STATUS_TIMEOUT, 1), STATUS_SUCCESS);
        // The roles are swapped as well, so both keys need twins that work: one gives its private
        // part, the other its public part.
        PVOID software = AgreeKept(theirs, mine);
        EXPECT_EQ(((PPYM_OBJECT_HEADER)software)->SoftwareOnly, 1u);
        EXPECT_EQ(DeriveSha256(software), onAccelerator);

        PVOID ecdsa = Open(BCRYPT_ECDSA_ALGORITHM, curve.Name);
        PVOID signer = Generate(ecdsa, 0);
        Bytes hash(32, 0x42), signature(2 * curve.Length);
        ULONG size = 0;
        // Signing fails once on the accelerator, so this signature comes from the software twin.
        ASSERT_EQ(HylAccelSetFault(Device, 36, ACCEL_STATUS_TIMEOUT, 1), STATUS_SUCCESS);
        ASSERT_EQ(PymSignHash(signer, nullptr, hash.data(), 32, signature.data(), (ULONG)signature.size(), &size, 0),
            STATUS_SUCCESS);
        ULONG64 verified = Calls(37);
        EXPECT_EQ(PymVerifySignature(signer, nullptr, hash.data(), 32, signature.data(), size, 0), STATUS_SUCCESS);
        // The verification ran on the accelerator, so a signature by the twin is accepted there:
        // both hold the same key.
        EXPECT_EQ(Calls(37), verified + 1);
    }
    // curve25519's keys keep little-endian numbers on both sides.
    PVOID x25519 = Open(BCRYPT_ECDH_ALGORITHM, BCRYPT_ECC_CURVE_25519);
    PVOID mine = Generate(x25519, 0), theirs = Generate(x25519, 0);
    Bytes onAccelerator = DeriveSha256(AgreeKept(mine, theirs));
    // curve25519 has an entry of its own, 33, so that one has to fail here and not 31.
    ASSERT_EQ(HylAccelSetFault(Device, 33, ACCEL_STATUS_TIMEOUT, 1), STATUS_SUCCESS);
    PVOID software = AgreeKept(theirs, mine);
    EXPECT_EQ(((PPYM_OBJECT_HEADER)software)->SoftwareOnly, 1u);
    EXPECT_EQ(DeriveSha256(software), onAccelerator);
}

// A full blob with any of its lengths changed is refused by the family and by the twin alike,
// with fail-over on and off; the provider's own full private blobs are taken and used: they
// agree the secrets and make the signatures of the keys they came from.
TEST_F(EccNamedFronts, FullBlobsOnlyOfTheirCurvesLengthsOnBothRoutes)
{
    for (const NistCurve& curve : NistCurves) {
        SCOPED_TRACE(curve.Group);
        PVOID ecdh = Open(BCRYPT_ECDH_ALGORITHM, curve.Name), ecdsa = Open(BCRYPT_ECDSA_ALGORITHM, curve.Name);
        PVOID mine = Generate(ecdh, 0), peer = Generate(ecdh, 0), signer = Generate(ecdsa, 0);
        for (auto [algorithm, key] : {std::pair{ecdh, mine}, std::pair{ecdsa, signer}}) {
            for (LPCWSTR type : {BCRYPT_ECCFULLPUBLIC_BLOB, BCRYPT_ECCFULLPRIVATE_BLOB}) {
                // Each mutation starts from a fresh, good export, and its name goes into the trace
                // so that a failure tells which length was changed.
                for (const auto& [change, mutated] : MutatedFullEccBlobs(Export(key, type))) {
                    SCOPED_TRACE(change);
                    ExpectImportRefused(algorithm, type, mutated, STATUS_INVALID_PARAMETER);
                }
            }
        }
        Bytes agreed = DeriveSha256(AgreeKept(mine, peer));
        // A second key made from the exported blob must agree the same secret with the same peer,
        // so the private part came through unchanged.
        PVOID again = Import(ecdh, BCRYPT_ECCFULLPRIVATE_BLOB, Export(mine, BCRYPT_ECCFULLPRIVATE_BLOB));
        EXPECT_EQ(DeriveSha256(AgreeKept(again, peer)), agreed);
        Bytes full = Export(signer, BCRYPT_ECCFULLPRIVATE_BLOB);
        PVOID copy = Import(ecdsa, BCRYPT_ECCFULLPRIVATE_BLOB, full);
        Bytes hash(32, 0x24), signature(2 * curve.Length);
        ULONG size = 0;
        ASSERT_EQ(PymSignHash(copy, nullptr, hash.data(), 32, signature.data(), (ULONG)signature.size(), &size, 0),
            STATUS_SUCCESS);
        // A full private blob ends with x, y and d, so the point starts three lengths before the
        // end. For P-256 that is 321 - 96 = 225.
        size_t point = full.size() - 3 * curve.Length;
        // OpenSSL gets the public point from the blob and no private part. The signature by the
        // imported copy must therefore match the point of the original key.
        EVP_PKEY* theirs = OpensslEcKey(curve.Group, Bytes(full.begin() + point, full.begin() + point + curve.Length),
            Bytes(full.begin() + point + curve.Length, full.begin() + point + 2 * curve.Length));
        EXPECT_TRUE(OpensslVerify(theirs, hash, Bytes(signature.begin(), signature.begin() + curve.Length),
            Bytes(signature.begin() + curve.Length, signature.end())));
        EVP_PKEY_free(theirs);
    }
}

} // namespace
