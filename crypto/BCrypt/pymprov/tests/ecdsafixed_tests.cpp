// The fixed-curve ECDSA family through its operation table on the simulated accelerator:
// signatures OpenSSL verifies and OpenSSL's that verify here across curves and hash lengths,
// RFC 6979's known answers with chosen nonces, blobs, properties, the statuses of the edge
// cases, objects of another kind refused, and the accelerator's one-call and retry rules.
#include "eccfixedtest.h"
#include "ecdsafixed.h"
#include "fronts.h"
#include "frontstest.h"

#include <openssl/sha.h>

#include <cstring>

namespace {

// Bits is the length asked for at key generation, while Curve->Length counts bytes, so P-521 has
// 521 and 66, and 66 * 8 = 528 is not Bits. The order matters: BlobsAndProperties indexes its own
// arrays of magics and sizes by the same position, and the RFC cases and several tests pick
// entries 0, 1 and 2 directly.
const FamilyCurve FamilyCurves[] = {
    {BCRYPT_ECDSA_P256_ALGORITHM, &NistCurves[0], 256},
    {BCRYPT_ECDSA_P384_ALGORITHM, &NistCurves[1], 384},
    {BCRYPT_ECDSA_P521_ALGORITHM, &NistCurves[2], 521},
};

// Calls the family's table entries directly, without the Pym fronts, so a status seen here is the
// family's own and no software fail-over can hide it.
class EcdsaFixed : public EccFixedTest {
protected:
    // Ops is handed over as a function and not as a table, so the table is built by whichever call
    // comes first.
    EcdsaFixed() : EccFixedTest(Ops, EcdsaFixedCreateAlgorithmObject) {}

    void TearDown() override
    {
        // Withdraws the random bytes a test chose, even when an assertion ended that test early;
        // otherwise later tests could draw a nonce that was meant for one signature.
        HylCngSetRandomBytes(nullptr, 0);
        EccFixedTest::TearDown();
    }

    // Gets the operation table the way the registry gives it out: register the family, create an
    // object by name, copy the table from its header and undo the registration. If the object
    // can't be made, the table stays zeroed.
    static const PYM_ALG_OPS& Ops()
    {
        // A static local runs the lambda once per process, so later calls return the same table
        // and leave the registry alone. That matters because the lambda resets the registry.
        static PYM_ALG_OPS ops = [] {
            PPYM_ALG_OBJECT algorithm = EcdsaFixedCreateAlgorithmObject(0);
            PYM_ALG_OPS table = {};
            // The registry hands out the table with each object it makes.
            InitAlgorithmRegistry(nullptr);
            // Must come before the creation by name below, which finds the family through its
            // registration.
            EcdsaFixedRegister();
            PPYM_ALG_OBJECT registered = CreateAlgorithmObject(BCRYPT_ECDSA_P256_ALGORITHM, 0);
            if (registered != nullptr) {
                // Copied by value, so the table outlives the object freed a few lines down.
                table = registered->Header.Ops;
            }
            EcdsaFixedUnregister();
            PoolFree(registered);
            PoolFree(algorithm);
            return table;
        }();
        return ops;
    }

    // Signs into a buffer of exactly r and s, 64 bytes for P-256 and 132 for P-521. The 0xEE fill
    // lets a caller see whether a failed call wrote anything. Key must be an ECC key object whose
    // KeyLength is already set, since the buffer size is read from it before the call.
    NTSTATUS Sign(PPYM_KEY_OBJECT Key, Bytes Hash, Bytes* Signature)
    {
        Signature->assign(2 * ((PPYM_ECC_KEY_OBJECT)Key)->Ecc.KeyLength, 0xEE);
        ULONG size = 0;
        NTSTATUS status = Ops().SignHash(Key, nullptr, Hash.data(), (ULONG)Hash.size(), Signature->data(),
            (ULONG)Signature->size(), &size, 0);
        if (status == STATUS_SUCCESS) {
            // The size is checked on success alone, because tests also use this helper for calls
            // they expect to fail.
            EXPECT_EQ(size, Signature->size());
        }
        return status;
    }

    // Passes the signature with the length it has, so a test can hand in a truncated one and see
    // how the length check answers.
    NTSTATUS Verify(PPYM_KEY_OBJECT Key, Bytes Hash, Bytes Signature)
    {
        return Ops().VerifySignature(Key, nullptr, Hash.data(), (ULONG)Hash.size(), Signature.data(),
            (ULONG)Signature.size(), 0);
    }

    // Joins the header and the fields as they come and checks nothing, so tests can build
    // malformed blobs. An empty D gives a public blob. The tests pass magic 0 even for blobs they
    // expect to be accepted, so import must not depend on the magic.
    static Bytes PrivateBlob(ULONG Magic, ULONG Length, const Bytes& X, const Bytes& Y, const Bytes& D)
    {
        BCRYPT_ECCKEY_BLOB header = {Magic, Length};
        Bytes blob((PUCHAR)&header, (PUCHAR)&header + sizeof(header));
        for (const Bytes* field : {&X, &Y, &D}) {
            blob.insert(blob.end(), field->begin(), field->end());
        }
        return blob;
    }
};

// Byte i is Seed + 13 * i modulo 256, so seed 1 gives 1, 14, 27 and so on. The result is
// repeatable, two different seeds differ in each byte, and a shorter hash is the prefix of a
// longer one with the same seed.
Bytes TestHash(size_t Length, UCHAR Seed)
{
    Bytes hash(Length);
    for (size_t i = 0; i < Length; i++) {
        hash[i] = (UCHAR)(Seed + 13 * i);
    }
    return hash;
}

TEST_F(EcdsaFixed, SignaturesAgreeWithOpensslAcrossCurvesAndHashLengths)
{
    for (const FamilyCurve& c : FamilyCurves) {
        PPYM_KEY_OBJECT key = Generate(c);
        ULONG length = c.Curve->Length;
        Bytes blob = Export(key, BCRYPT_ECCPRIVATE_BLOB);
        // An ASSERT, because the slices below rely on this size: 8 header bytes, then X, Y and d
        // of length bytes each.
        ASSERT_EQ(blob.size(), 8 + 3 * length);
        Bytes x(blob.begin() + 8, blob.begin() + 8 + length), y(blob.begin() + 8 + length, blob.begin() + 8 + 2 * length),
            d(blob.begin() + 8 + 2 * length, blob.end());
        // The derived point is OpenSSL's d G.
        OpensslCurve group(c.Curve->Nid, c.Curve->Length);
        EXPECT_EQ(std::pair(x, y), group.Times(d));
        // Given d as well as the point, so the same OpenSSL key can verify our signatures and make
        // its own.
        EVP_PKEY* theirs = OpensslEcKey(c.Curve->Group, x, y, &d);
        // The lengths lie on both sides of the curve sizes: 16 and 20 are shorter than each
        // curve's length, 48 is cut for P-256, and 64 is cut for P-256 and P-384 but fits P-521
        // whole.
        for (size_t hashLength : {16, 20, 32, 48, 64}) {
            SCOPED_TRACE(testing::Message() << c.Bits << " bits, hash " << hashLength);
            Bytes hash = TestHash(hashLength, (UCHAR)length), signature;
            ASSERT_EQ(Sign(key, hash, &signature), STATUS_SUCCESS);
            EXPECT_TRUE(OpensslVerify(theirs, hash, Bytes(signature.begin(), signature.begin() + length),
                Bytes(signature.begin() + length, signature.end())));

            // OpenSSL's r and s are requested at the curve's full length, since the signature
            // format here is r then s at fixed width, without DER. A value with leading zeros must
            // keep them.
            auto [r, s] = OpensslSign(theirs, hash, length);
            Bytes theirSignature = r;
            theirSignature.insert(theirSignature.end(), s.begin(), s.end());
            EXPECT_EQ(Verify(key, hash, theirSignature), STATUS_SUCCESS);
            // The first byte is the one to change: truncation keeps the leftmost bits, so a change
            // at the end of a long hash could go unnoticed.
            hash[0] ^= 1;
            EXPECT_EQ(Verify(key, hash, theirSignature), STATUS_INVALID_SIGNATURE);
        }
        EVP_PKEY_free(theirs);
    }
}

// The strings are hex at the curve's full byte length, leading zeros included, because the private
// key goes into a blob field of that width. Signature holds r followed by s.
struct Rfc6979Case {
    const FamilyCurve* Curve;
    const char* PrivateKey;
    const char* K;
    const char* Signature;
};

// RFC 6979, A.2.5, A.2.6 and A.2.7: message "sample" with SHA-256, SHA-384 and SHA-512.
const Rfc6979Case Rfc6979Cases[] = {
    {&FamilyCurves[0], "C9AFA9D845BA75166B5C215767B1D6934E50C3DB36E89B127B8A622B120F6721",
        "A6E3C57DD01ABE90086538398355DD4C3B17AA873382B0F24D6129493D8AAD60",
        "EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716"
        "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8"},
    {&FamilyCurves[1], "6B9D3DAD2E1B8C1C05B19875B6659F4DE23C3B667BF297BA9AA47740787137D896D5724E4C70A825F872C9EA60D2EDF5",
        "94ED910D1A099DAD3254E9242AE85ABDE4BA15168EAF0CA87A555FD56D10FBCA2907E3E83BA95368623B8C4686915CF9",
        "94EDBB92A5ECB8AAD4736E56C691916B3F88140666CE9FA73D64C4EA95AD133C81A648152E44ACF96E36DD1E80FABE46"
        "99EF4AEB15F178CEA1FE40DB2603138F130E740A19624526203B6351D0A3A94FA329C145786E679E7B82C71A38628AC8"},
    {&FamilyCurves[2],
        "00FAD06DAA62BA3B25D2FB40133DA757205DE67F5BB0018FEE8C86E1B68C7E75CAA896EB32F1F47C70855836A6D16FCC1466F6D8FBEC67DB89EC0C08B0E996B83538",
        "01DAE2EA071F8110DC26882D4D5EAE0621A3256FC8847FB9022E2B7D28E6F10198B1574FDD03A9053C08A1854A168AA5A57470EC97DD5CE090124EF52A2F7ECBFFD3",
        "00C328FAFCBD79DD77850370C46325D987CB525569FB63C5D3BC53950E6D4C5F174E25A1EE9017B5D450606ADD152B534931D7D4E8455CC91F9B15BF05EC36E377FA"
        "00617CCE7CF5064806C467F678D3B4080D6F1CC50AF26CA209417308281B68AF282623EAA63E5B5C0723D8B8C37FF0777B1A20F8CCB1DCCC43997F1EE0E44DA4A67A"},
};

// Picks the digest by key length: 32 bytes take SHA-256, 48 take SHA-384 and 66 take SHA-512.
Bytes SampleHash(ULONG KeyLength)
{
    // Spelled as single characters so that sizeof is 6; a string literal would hash its
    // terminating zero too and miss the published answers.
    const UCHAR sample[] = {'s', 'a', 'm', 'p', 'l', 'e'};
    // SHA-512 gives 64 bytes, two fewer than a P-521 key, so the key length can't serve as the
    // digest length there.
    Bytes hash(KeyLength == 66 ? 64 : KeyLength);
    (KeyLength == 32 ? SHA256 : KeyLength == 48 ? SHA384 : SHA512)(sample, sizeof(sample), hash.data());
    return hash;
}

// The nonce comes from RandomBelow: (c mod (n - 1)) + 1 for c of the key length and 8 bytes
// more, so the bytes of k - 1 make it k.
TEST_F(EcdsaFixed, ChosenNoncesGiveRfc6979Signatures)
{
    for (const Rfc6979Case& t : Rfc6979Cases) {
        const FamilyCurve& c = *t.Curve;
        SCOPED_TRACE(c.Bits);
        ULONG length = c.Curve->Length;
        OpensslCurve group(c.Curve->Nid, c.Curve->Length);
        Bytes d = FromHex(t.PrivateKey);
        auto [x, y] = group.Times(d);
        PPYM_KEY_OBJECT key = Import(c, BCRYPT_ECCPRIVATE_BLOB, PrivateBlob(0, length, x, y, d));
        Bytes k = FromHex(t.K), draw(length + PYM_RANDOM_EXTRA_BYTES, 0);
        // In small numbers, with n = 11 and k = 7 the draw holds 6, and (6 mod 10) + 1 gives 7
        // back. Since k is below n, k - 1 is below n - 1 and the reduction leaves it unchanged.
        mpz_class before = ValueOf(k) - 1;
        ASSERT_TRUE(ToBytes(before, draw.size(), draw.data()));
        // Set after the import and right before signing, so that nothing earlier in the loop can
        // use up the chosen bytes.
        HylCngSetRandomBytes(draw.data(), (ULONG)draw.size());
        Bytes signature;
        ASSERT_EQ(Sign(key, SampleHash(length), &signature), STATUS_SUCCESS);
        // Compared as hex so that a failure prints readable values; decoding the expected string
        // and encoding it again removes differences of letter case.
        EXPECT_EQ(Hex(signature), Hex(FromHex(t.Signature)));
        EXPECT_EQ(Verify(key, SampleHash(length), signature), STATUS_SUCCESS);
    }
}

TEST_F(EcdsaFixed, BlobsAndProperties)
{
    const ULONG publicMagics[] = {BCRYPT_ECDSA_PUBLIC_P256_MAGIC, BCRYPT_ECDSA_PUBLIC_P384_MAGIC,
        BCRYPT_ECDSA_PUBLIC_P521_MAGIC};
    const ULONG privateMagics[] = {BCRYPT_ECDSA_PRIVATE_P256_MAGIC, BCRYPT_ECDSA_PRIVATE_P384_MAGIC,
        BCRYPT_ECDSA_PRIVATE_P521_MAGIC};
    // The public size is 8 + 2 * length and the private size 8 + 3 * length: 72 and 104 for 32
    // bytes, 104 and 152 for 48, 140 and 206 for 66.
    const ULONG sizes[][2] = {{72, 104}, {104, 152}, {140, 206}};
    for (size_t i = 0; i < 3; i++) {
        const FamilyCurve& c = FamilyCurves[i];
        SCOPED_TRACE(c.Bits);
        PPYM_KEY_OBJECT key = Generate(c);
        Bytes publicBlob = Export(key, BCRYPT_ECCPUBLIC_BLOB), privateBlob = Export(key, BCRYPT_ECCPRIVATE_BLOB);
        EXPECT_EQ(publicBlob.size(), sizes[i][0]);
        EXPECT_EQ(privateBlob.size(), sizes[i][1]);
        ULONG magic;
        std::memcpy(&magic, publicBlob.data(), 4);
        EXPECT_EQ(magic, publicMagics[i]);
        std::memcpy(&magic, privateBlob.data(), 4);
        EXPECT_EQ(magic, privateMagics[i]);
        // A public key exports no private blob and signs nothing.
        PPYM_KEY_OBJECT publicKey = Import(c, BCRYPT_ECCPUBLIC_BLOB, publicBlob);
        EXPECT_EQ(Export(publicKey, BCRYPT_ECCPUBLIC_BLOB), publicBlob);
        ULONG size;
        // With no buffer this merely asks for the size, and even that is refused for a key without
        // d.
        EXPECT_EQ(Ops().ExportKey(publicKey, nullptr, BCRYPT_ECCPRIVATE_BLOB, nullptr, 0, &size, 0),
            STATUS_INVALID_PARAMETER);
        Bytes signature;
        EXPECT_EQ(Sign(publicKey, Bytes(32, 1), &signature), STATUS_INVALID_PARAMETER);

        ULONG value = 0, needed = 0;
        // The key reports whole bytes, so P-521 answers 528 here, while the algorithm's key
        // lengths further down say 521.
        const ULONG keyBits = c.Curve->Length * 8;
        for (auto [property, expected] : {std::pair{BCRYPT_KEY_LENGTH, keyBits}, {BCRYPT_KEY_STRENGTH, keyBits},
                 {BCRYPT_SIGNATURE_LENGTH, 2 * c.Curve->Length}}) {
            ASSERT_EQ(Ops().GetProperty(key, property, (PUCHAR)&value, 4, &needed, 0), STATUS_SUCCESS);
            EXPECT_EQ(value, expected);
            // These properties belong to keys; the algorithm object behind the key answers that it
            // doesn't implement them.
            EXPECT_EQ(Ops().GetProperty(Algorithms.back(), property, (PUCHAR)&value, 4, &needed, 0),
                STATUS_NOT_IMPLEMENTED);
        }
        BCRYPT_KEY_LENGTHS_STRUCT lengths = {};
        // The reverse case: the length range belongs to the algorithm, and the key refuses it
        // below. Minimum equals maximum and the increment is 0, because the curve is fixed by the
        // algorithm's name.
        ASSERT_EQ(Ops().GetProperty(Algorithms.back(), BCRYPT_KEY_LENGTHS, (PUCHAR)&lengths, sizeof(lengths), &needed, 0),
            STATUS_SUCCESS);
        EXPECT_EQ(needed, 12u);
        EXPECT_EQ(lengths.dwMinLength, c.Bits);
        EXPECT_EQ(lengths.dwMaxLength, c.Bits);
        EXPECT_EQ(lengths.dwIncrement, 0u);
        EXPECT_EQ(Ops().GetProperty(key, BCRYPT_KEY_LENGTHS, (PUCHAR)&lengths, sizeof(lengths), &needed, 0),
            STATUS_NOT_IMPLEMENTED);
        // Each name has 10 characters, so with its terminator it takes 11 WCHARs or 22 bytes. A
        // buffer of 21 is one byte short and must still report the 22 needed.
        WCHAR name[11];
        EXPECT_EQ(Ops().GetProperty(key, BCRYPT_ALGORITHM_NAME, (PUCHAR)name, 21, &needed, 0), STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(needed, 22u);
        ASSERT_EQ(Ops().GetProperty(key, BCRYPT_ALGORITHM_NAME, (PUCHAR)name, 22, &needed, 0), STATUS_SUCCESS);
        EXPECT_EQ(std::u16string(name), std::u16string(c.Algorithm));
    }
}

TEST_F(EcdsaFixed, KeyLengthsAndImportsOfTheEdgeCases)
{
    PPYM_ALG_OBJECT p384 = Open(BCRYPT_ECDSA_P384_ALGORITHM);
    // The requested length doesn't choose the curve: 256 and 0 both succeed on the P-384 algorithm
    // and give a 48-byte key. 255 and 529 fall outside what is accepted.
    for (auto [bits, expected] : {std::pair{256u, STATUS_SUCCESS}, {0u, STATUS_SUCCESS}, {255u, STATUS_NOT_SUPPORTED},
             {529u, STATUS_NOT_SUPPORTED}}) {
        PPYM_KEY_OBJECT key = NewKey(p384, bits);
        EXPECT_EQ(Ops().GenerateKeyPair(p384, key, bits, 0), expected) << bits;
        if (expected == STATUS_SUCCESS) {
            EXPECT_EQ(((PPYM_ECC_KEY_OBJECT)key)->Ecc.KeyLength, 48u);
        }
    }
    PPYM_KEY_OBJECT key = NewKey(p384, 384);
    // 521 bits take 66 bytes, which is a curve's length; 520 would be 65 bytes, which is none.
    for (auto [bits, expected] : {std::pair{521u, STATUS_SUCCESS}, {520u, STATUS_INVALID_PARAMETER}}) {
        EXPECT_EQ(Ops().SetProperty(key, BCRYPT_KEY_LENGTH, (PUCHAR)&bits, 4, 0), expected) << bits;
    }
    // Read after 520 was refused, so it also shows that a refused length leaves the earlier one in
    // place.
    EXPECT_EQ(((PPYM_ECC_KEY_OBJECT)key)->Ecc.KeyLength, 66u);
    ULONG bits = 256;
    // The length can be set on a key object but not on an algorithm object, which counts as the
    // wrong kind of handle.
    EXPECT_EQ(Ops().SetProperty(p384, BCRYPT_KEY_LENGTH, (PUCHAR)&bits, 4, 0), STATUS_INVALID_HANDLE);

    // cbKey 40 has no curve; 31 is below every curve; a 7-byte blob has no header.
    Bytes forty = PrivateBlob(0, 40, Bytes(40, 1), Bytes(40, 2), {});
    PPYM_KEY_OBJECT unbound = Import(FamilyCurves[0], BCRYPT_ECCPUBLIC_BLOB, forty, STATUS_INVALID_PARAMETER);
    // A refused import must leave no point buffer behind in the key object.
    EXPECT_EQ(((PPYM_ECC_KEY_OBJECT)unbound)->Ecc.X.Buffer, nullptr);
    Import(FamilyCurves[0], BCRYPT_ECCPUBLIC_BLOB, PrivateBlob(0, 31, Bytes(31, 1), Bytes(31, 2), {}),
        STATUS_NOT_SUPPORTED);
    Import(FamilyCurves[0], BCRYPT_ECCPUBLIC_BLOB, Bytes(7, 0), STATUS_INVALID_PARAMETER);

    // The curve follows cbKey: a P-384 blob through ECDSA_P256 gives a P-384 key.
    OpensslCurve group(NistCurves[1].Nid, NistCurves[1].Length);
    Bytes d = group.RandomScalar();
    auto [x, y] = group.Times(d);
    PPYM_KEY_OBJECT p384Key = Import(FamilyCurves[0], BCRYPT_ECCPRIVATE_BLOB, PrivateBlob(0, 48, x, y, d));
    EXPECT_EQ(((PPYM_ECC_KEY_OBJECT)p384Key)->Ecc.Curve->KeyLength, 48);

    // Caller keys are outside input: a point off the curve, d of 0 or n.
    Bytes offCurve = y;
    // For one x the curve has just two values, y and p - y, so flipping the last bit of y leaves
    // the curve except in a negligibly rare case.
    offCurve.back() ^= 1;
    Import(FamilyCurves[1], BCRYPT_ECCPUBLIC_BLOB, PrivateBlob(0, 48, x, offCurve, {}), STATUS_INVALID_PARAMETER);
    PPYM_KEY_OBJECT zero =
        Import(FamilyCurves[1], BCRYPT_ECCPRIVATE_BLOB, PrivateBlob(0, 48, x, y, Bytes(48, 0)), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(((PPYM_ECC_KEY_OBJECT)zero)->Ecc.D.Buffer, nullptr);
    // Valid scalars run from 1 to n - 1, so 0 and n are the nearest values outside on either side.
    Import(FamilyCurves[1], BCRYPT_ECCPRIVATE_BLOB, PrivateBlob(0, 48, x, y, group.N), STATUS_INVALID_PARAMETER);
}

TEST_F(EcdsaFixed, SignAndVerifyStatuses)
{
    PPYM_KEY_OBJECT key = Generate(FamilyCurves[0]);
    Bytes hash = TestHash(32, 1), first, second;
    ULONG size = 0;
    EXPECT_EQ(Ops().SignHash(key, nullptr, hash.data(), 32, nullptr, 4097, &size, 0), STATUS_INVALID_PARAMETER);
    // A null buffer of length 0 asks for the size, 2 * 32 = 64 for P-256.
    EXPECT_EQ(Ops().SignHash(key, nullptr, hash.data(), 32, nullptr, 0, &size, 0), STATUS_SUCCESS);
    EXPECT_EQ(size, 64u);
    // 28 lies between 20 and 32, which the earlier test signs with, so accepted hash lengths form
    // a set and not a range. The check applies to a size query too.
    EXPECT_EQ(Ops().SignHash(key, nullptr, hash.data(), 28, nullptr, 0, &size, 0), STATUS_INVALID_PARAMETER);
    Bytes small(63);
    EXPECT_EQ(Ops().SignHash(key, nullptr, hash.data(), 32, small.data(), 63, &size, 0), STATUS_BUFFER_TOO_SMALL);
    // A fresh k for every signature.
    ASSERT_EQ(Sign(key, hash, &first), STATUS_SUCCESS);
    ASSERT_EQ(Sign(key, hash, &second), STATUS_SUCCESS);
    EXPECT_NE(first, second);
    EXPECT_EQ(Verify(key, hash, first), STATUS_SUCCESS);
    EXPECT_EQ(Verify(key, hash, second), STATUS_SUCCESS);
    EXPECT_EQ(Verify(key, TestHash(32, 2), first), STATUS_INVALID_SIGNATURE);
    // A signature of the wrong length is a bad parameter, not an invalid signature; callers can
    // tell the two apart.
    EXPECT_EQ(Verify(key, hash, Bytes(first.begin(), first.end() - 1)), STATUS_INVALID_PARAMETER);
    // A 64-byte hash signs its first 32 bytes.
    Bytes longHash = TestHash(64, 1);
    std::copy(hash.begin(), hash.end(), longHash.begin());
    EXPECT_EQ(Verify(key, longHash, first), STATUS_SUCCESS);
}

TEST_F(EcdsaFixed, ObjectsOfAnotherKindAreRefused)
{
    PPYM_ALG_OBJECT algorithm = Open(BCRYPT_ECDSA_P256_ALGORITHM);
    PPYM_KEY_OBJECT key = Generate(FamilyCurves[0]);
    // A key of another family with the same layout, and a secret.
    PYM_ECC_KEY_OBJECT other = *(PPYM_ECC_KEY_OBJECT)key;
    other.Key.Header.Magic = 0x4544324B;
    PYM_SECRET_OBJECT secret = {};
    secret.Header.Magic = 0x53434553;
    Bytes hash(32, 1), signature(64);
    ULONG size;
    for (PVOID object : {(PVOID)algorithm, (PVOID)&other, (PVOID)&secret}) {
        auto asKey = (PPYM_KEY_OBJECT)object;
        EXPECT_EQ(Ops().SignHash(asKey, nullptr, hash.data(), 32, signature.data(), 64, &size, 0), STATUS_INVALID_HANDLE);
        EXPECT_EQ(Ops().VerifySignature(asKey, nullptr, hash.data(), 32, signature.data(), 64, 0), STATUS_INVALID_HANDLE);
        EXPECT_EQ(Ops().ExportKey(asKey, nullptr, BCRYPT_ECCPUBLIC_BLOB, nullptr, 0, &size, 0), STATUS_INVALID_HANDLE);
        EXPECT_EQ(Ops().FinalizeKeyPair(asKey, 0), STATUS_INVALID_HANDLE);
        EXPECT_EQ(Ops().DestroyKey(asKey), STATUS_INVALID_HANDLE);
        // The algorithm object is swapped for the foreign key here because GetProperty accepts
        // algorithm objects and would answer with another status.
        EXPECT_EQ(Ops().GetProperty(object == algorithm ? (PVOID)&other : object, BCRYPT_KEY_LENGTH, nullptr, 0, &size, 0),
            STATUS_INVALID_HANDLE);
    }
    // The same check the other way round: a key in place of the algorithm. CreateKeyObject returns
    // a pointer and no status, so its refusal is a null.
    EXPECT_EQ(Ops().GenerateKeyPair((PPYM_ALG_OBJECT)key, key, 256, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(Ops().CreateKeyObject((PPYM_ALG_OBJECT)key, 256), nullptr);
}

TEST_F(EcdsaFixed, OneAcceleratorCallPerSignatureAndTenPerBusyKey)
{
    PPYM_KEY_OBJECT key = Generate(FamilyCurves[0]);
    Bytes hash(32, 7), signature;
    // Made before any fault is set, so the verify pass below has a valid signature and its
    // failures come from the accelerator alone.
    ASSERT_EQ(Sign(key, hash, &signature), STATUS_SUCCESS);
    for (ULONG entry : {SignEntry, VerifyEntry}) {
        SCOPED_TRACE(entry);
        ULONG64 before = Calls(entry);
        // Two busy answers are prepared although one call is expected. A hidden second attempt
        // would show in the call count.
        ASSERT_EQ(HylAccelSetFault(Device, entry, ACCEL_STATUS_RETRY, 2), STATUS_SUCCESS);
        Bytes out;
        EXPECT_EQ(entry == SignEntry ? Sign(key, hash, &out) : Verify(key, hash, signature), STATUS_RETRY);
        EXPECT_EQ(Calls(entry), before + 1);
        ASSERT_EQ(HylAccelSetFault(Device, entry, ACCEL_STATUS_TIMEOUT, 1), STATUS_SUCCESS);
        NTSTATUS timedOut = entry == SignEntry ? Sign(key, hash, &out) : Verify(key, hash, signature);
        // Any failure will do for a timeout; the exact status is left open.
        EXPECT_FALSE(NT_SUCCESS(timedOut)) << std::hex << timedOut;
        // Clears whatever fault is left over, such as an unused second answer, before the next
        // entry is tried.
        HylAccelSetFault(Device, entry, ACCEL_STATUS_SUCCESS, 0);
    }
    // An answer of 0 without a signature: nothing but the size is written.
    ASSERT_EQ(HylAccelSetFault(Device, SignEntry, ACCEL_STATUS_SUCCESS, 1), STATUS_SUCCESS);
    Bytes untouched;
    // Sign filled the buffer with 0xEE, so the comparison below shows that the failed call left
    // the output alone.
    EXPECT_EQ(Sign(key, hash, &untouched), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(untouched, Bytes(64, 0xEE));

    // Finalization asks entry 28 up to ten times; a key whose finalization failed holds no d.
    PPYM_ALG_OBJECT algorithm = Open(BCRYPT_ECDSA_P256_ALGORITHM);
    for (ULONG busy : {10u, 9u}) {
        SCOPED_TRACE(busy);
        PPYM_KEY_OBJECT fresh = NewKey(algorithm, 256);
        ASSERT_EQ(Ops().GenerateKeyPair(algorithm, fresh, 256, 0), STATUS_SUCCESS);
        ASSERT_EQ(HylAccelSetFault(Device, EcdsaMultiplyEntry, ACCEL_STATUS_RETRY, busy), STATUS_SUCCESS);
        ULONG64 before = Calls(EcdsaMultiplyEntry);
        // With ten busy answers all tries are used up and the caller is told to retry; with nine
        // the tenth try succeeds. Both cases therefore make exactly ten calls.
        EXPECT_EQ(Ops().FinalizeKeyPair(fresh, 0), busy == 10 ? STATUS_RETRY : STATUS_SUCCESS);
        EXPECT_EQ(Calls(EcdsaMultiplyEntry), before + 10);
        EXPECT_EQ(((PPYM_ECC_KEY_OBJECT)fresh)->Ecc.D.Buffer == nullptr, busy == 10);
        HylAccelSetFault(Device, EcdsaMultiplyEntry, ACCEL_STATUS_SUCCESS, 0);
    }
}

} // namespace

namespace {

// The family registered as the driver registers it, reached through the operation fronts, which
// open the software providers and the curve table at the first algorithm open.
class EcdsaFixedFronts : public AcceleratedMathTest {
protected:
    // Prepares the state the fronts rely on. The mutexes have to be initialized before the first
    // front call, and the registry before the family is added to it.
    void SetUp() override
    {
        AcceleratedMathTest::SetUp();
        // Closes the random provider already open and clears its handle, so that the fronts start
        // without one and open the software providers themselves.
        BCryptCloseAlgorithmProvider(PymSoftwareProviders.Rng, 0);
        PymSoftwareProviders.Rng = nullptr;
        // Entry 28 multiplies for finalization, 36 signs and 37 verifies; each test starts with no
        // fault pending on them.
        for (ULONG entry : {28u, 36u, 37u}) {
            HylAccelSetFault(Device, entry, ACCEL_STATUS_SUCCESS, 0);
        }
        ExInitializeFastMutex(&PymSoftwareHandleMutex);
        ExInitializeFastMutex(&PymTwinMutex);
        PYM_PROV_CONFIG configuration = {TRUE, PYM_WINDOWS_10_VERSION_CODE};
        InitAlgorithmRegistry(&configuration);
        EcdsaFixedRegister();
    }

    // Undoes SetUp in reverse: the family leaves the registry, the providers opened by the fronts
    // are closed, and the base cleans up last.
    void TearDown() override
    {
        EcdsaFixedUnregister();
        CloseSoftwareProviders();
        InitAlgorithmRegistry(nullptr);
        AcceleratedMathTest::TearDown();
    }

    // For P-256 keys, as the 64 bytes are fixed. A failure is recorded but doesn't stop the test,
    // so the caller then gets a buffer that may hold no signature.
    static Bytes SignThroughFront(PVOID Key, const Bytes& Hash)
    {
        Bytes signature(64);
        ULONG size = 0;
        EXPECT_EQ(PymSignHash(Key, nullptr, (PUCHAR)Hash.data(), (ULONG)Hash.size(), signature.data(), 64, &size, 0),
            STATUS_SUCCESS);
        EXPECT_EQ(size, 64u);
        return signature;
    }
};

TEST_F(EcdsaFixedFronts, SignaturesOnTheAcceleratorAndInSoftwareVerifyWithOpenssl)
{
    PVOID algorithm = nullptr, key = nullptr;
    ASSERT_EQ(PymOpenAlgorithmProvider(&algorithm, BCRYPT_ECDSA_P256_ALGORITHM, 0), STATUS_SUCCESS);
    ASSERT_EQ(PymGenerateKeyPair(algorithm, &key, 256, 0), STATUS_SUCCESS);
    // Counted after generation, so the one added call is charged to finalization.
    ULONG64 multiplied = Calls(28);
    ASSERT_EQ(PymFinalizeKeyPair(key, 0), STATUS_SUCCESS);
    EXPECT_EQ(Calls(28), multiplied + 1);
    Bytes blob(72);
    ULONG size = 0;
    ASSERT_EQ(PymExportKey(key, nullptr, BCRYPT_ECCPUBLIC_BLOB, blob.data(), 72, &size, 0), STATUS_SUCCESS);
    // In the 72-byte blob X occupies bytes 8 to 39 and Y bytes 40 to 71.
    EVP_PKEY* theirs = OpensslEcKey("P-256", Bytes(blob.begin() + 8, blob.begin() + 40), Bytes(blob.begin() + 40, blob.end()));
    Bytes hash(32, 0x3D);

    // On the accelerator: one call of entry 36.
    ULONG64 signs = Calls(36);
    Bytes accelerated = SignThroughFront(key, hash);
    EXPECT_EQ(Calls(36), signs + 1);
    EXPECT_TRUE(OpensslVerify(theirs, hash, Bytes(accelerated.begin(), accelerated.begin() + 32),
        Bytes(accelerated.begin() + 32, accelerated.end())));

    // A busy or timed-out accelerator fails over: the software twin signs and verifies.
    for (ACCEL_STATUS failure : {ACCEL_STATUS_RETRY, ACCEL_STATUS_TIMEOUT}) {
        SCOPED_TRACE(failure);
        ASSERT_EQ(HylAccelSetFault(Device, 36, failure, 1), STATUS_SUCCESS);
        Bytes software = SignThroughFront(key, hash);
        // The first signature brought the count to signs + 1. The busy pass adds one call and
        // reaches signs + 2, the timeout pass adds another and reaches signs + 3, so a failed call
        // isn't repeated on the accelerator.
        EXPECT_EQ(Calls(36), signs + 2 + (failure == ACCEL_STATUS_TIMEOUT));
        EXPECT_TRUE(OpensslVerify(theirs, hash, Bytes(software.begin(), software.begin() + 32),
            Bytes(software.begin() + 32, software.end())));
        // This single fault meets the first verification, which the software twin has to answer;
        // the second verification runs with no fault pending.
        ASSERT_EQ(HylAccelSetFault(Device, 37, failure, 1), STATUS_SUCCESS);
        EXPECT_EQ(PymVerifySignature(key, nullptr, hash.data(), 32, software.data(), 64, 0), STATUS_SUCCESS);
        EXPECT_EQ(PymVerifySignature(key, nullptr, hash.data(), 32, accelerated.data(), 64, 0), STATUS_SUCCESS);
    }
    // OpenSSL's signature with the same key verifies on the accelerator path.
    Bytes privateBlob(104);
    ASSERT_EQ(PymExportKey(key, nullptr, BCRYPT_ECCPRIVATE_BLOB, privateBlob.data(), 104, &size, 0), STATUS_SUCCESS);
    // d follows the 8 header bytes and the 64 bytes of the point, so it starts at 72.
    Bytes d(privateBlob.begin() + 72, privateBlob.end());
    EVP_PKEY* signer = OpensslEcKey("P-256", Bytes(blob.begin() + 8, blob.begin() + 40), Bytes(blob.begin() + 40, blob.end()), &d);
    auto [r, s] = OpensslSign(signer, hash, 32);
    EVP_PKEY_free(signer);
    Bytes theirSignature = r;
    theirSignature.insert(theirSignature.end(), s.begin(), s.end());
    ULONG64 verifies = Calls(37);
    EXPECT_EQ(PymVerifySignature(key, nullptr, hash.data(), 32, theirSignature.data(), 64, 0), STATUS_SUCCESS);
    EXPECT_EQ(Calls(37), verifies + 1);
    EVP_PKEY_free(theirs);
    EXPECT_EQ(PymDestroyKey(key), STATUS_SUCCESS);
    EXPECT_EQ(PymCloseAlgorithmProvider(algorithm, 0), STATUS_SUCCESS);
}

// A private blob whose point is another key's, not d·G, would sign what its public half
// refuses: it is refused with fail-over on and off. The key's own blob is taken, and its
// signature OpenSSL verifies under the blob's point.
TEST_F(EcdsaFixedFronts, APrivateBlobWhosePointIsNotItsScalarsIsRefused)
{
    PVOID algorithm = nullptr;
    ASSERT_EQ(PymOpenAlgorithmProvider(&algorithm, BCRYPT_ECDSA_P256_ALGORITHM, 0), STATUS_SUCCESS);
    std::vector<PVOID> keys;
    Bytes blobs[2];
    ULONG size = 0;
    for (Bytes& blob : blobs) {
        PVOID key = nullptr;
        ASSERT_EQ(PymGenerateKeyPair(algorithm, &key, 256, 0), STATUS_SUCCESS);
        keys.push_back(key);
        ASSERT_EQ(PymFinalizeKeyPair(key, 0), STATUS_SUCCESS);
        blob.resize(104);
        ASSERT_EQ(PymExportKey(key, nullptr, BCRYPT_ECCPRIVATE_BLOB, blob.data(), 104, &size, 0), STATUS_SUCCESS);
    }
    Bytes mixed = blobs[0];
    // Replaces X and Y and keeps the first key's d. The point lies on the curve and d is in range,
    // so a check of each by itself would pass; comparing the point with d·G is what refuses the
    // blob.
    std::copy(blobs[1].begin() + 8, blobs[1].begin() + 72, mixed.begin() + 8);
    ExpectImportRefused(algorithm, BCRYPT_ECCPRIVATE_BLOB, mixed, STATUS_INVALID_PARAMETER);
    PVOID copy = nullptr;
    ASSERT_EQ(PymImportKeyPair(algorithm, nullptr, BCRYPT_ECCPRIVATE_BLOB, &copy, blobs[0].data(), 104, 0),
        STATUS_SUCCESS);
    keys.push_back(copy);
    Bytes hash(32, 0x5E), signature = SignThroughFront(copy, hash);
    EVP_PKEY* theirs = OpensslEcKey("P-256", Bytes(blobs[0].begin() + 8, blobs[0].begin() + 40),
        Bytes(blobs[0].begin() + 40, blobs[0].begin() + 72));
    EXPECT_TRUE(OpensslVerify(theirs, hash, Bytes(signature.begin(), signature.begin() + 32),
        Bytes(signature.begin() + 32, signature.end())));
    EVP_PKEY_free(theirs);
    for (PVOID key : keys) {
        EXPECT_EQ(PymDestroyKey(key), STATUS_SUCCESS);
    }
    EXPECT_EQ(PymCloseAlgorithmProvider(algorithm, 0), STATUS_SUCCESS);
}

// Whatever keeps the device from checking a private blob's point (entry 28 failing, busy or
// timing out, or a device that may not be used), a key is taken only where a check found its
// point to be d·G: a mixed blob nowhere, with fail-over on and off; the key's own blob by the
// twin when fail-over is on, whose signature OpenSSL verifies under the blob's point.
TEST_F(EcdsaFixedFronts, APrivateBlobIsTakenOnlyWhereACheckFoundItsPoint)
{
    for (const FamilyCurve& c : FamilyCurves) {
        SCOPED_TRACE(c.Curve->Group);
        ULONG length = c.Curve->Length, size = 0;
        PVOID algorithm = nullptr;
        ASSERT_EQ(PymOpenAlgorithmProvider(&algorithm, c.Algorithm, 0), STATUS_SUCCESS);
        Bytes blobs[2];
        for (Bytes& blob : blobs) {
            PVOID key = nullptr;
            ASSERT_EQ(PymGenerateKeyPair(algorithm, &key, c.Bits, 0), STATUS_SUCCESS);
            ASSERT_EQ(PymFinalizeKeyPair(key, 0), STATUS_SUCCESS);
            blob.resize(8 + 3 * length);
            ASSERT_EQ(PymExportKey(key, nullptr, BCRYPT_ECCPRIVATE_BLOB, blob.data(), (ULONG)blob.size(), &size, 0),
                STATUS_SUCCESS);
            // The blobs are all that is needed from here on, so each key is destroyed at once and
            // the imports below stand alone.
            EXPECT_EQ(PymDestroyKey(key), STATUS_SUCCESS);
        }
        Bytes mixed = blobs[0];
        std::copy(blobs[1].begin() + 8, blobs[1].begin() + 8 + 2 * length, mixed.begin() + 8);
        EVP_PKEY* theirs = OpensslEcKey(c.Curve->Group, Bytes(blobs[0].begin() + 8, blobs[0].begin() + 8 + length),
            Bytes(blobs[0].begin() + 8 + length, blobs[0].begin() + 8 + 2 * length));
        Bytes hash(32, 0x6B);
        // The lambda receives each key that was taken, proves it by a signature OpenSSL verifies
        // under the blob's point, and destroys it. It captures theirs by reference, so that key
        // must stay alive until this call returns.
        ExpectOnlyCheckedKeysTaken(Device, 28, algorithm, mixed, blobs[0], [&](PVOID Key) {
            Bytes signature(2 * length);
            EXPECT_EQ(PymSignHash(Key, nullptr, hash.data(), 32, signature.data(), 2 * length, &size, 0),
                STATUS_SUCCESS);
            EXPECT_TRUE(OpensslVerify(theirs, hash, Bytes(signature.begin(), signature.begin() + length),
                Bytes(signature.begin() + length, signature.end())));
            EXPECT_EQ(PymDestroyKey(Key), STATUS_SUCCESS);
        });
        EVP_PKEY_free(theirs);
        EXPECT_EQ(PymCloseAlgorithmProvider(algorithm, 0), STATUS_SUCCESS);
    }
}

} // namespace
