// The RSA key blobs through the family's slots: the import table, the CRT values a private
// blob derives on the accelerator, export sizes and layouts, blob type names, and a few
// thousand mutated blobs that must all be answered without harm.
#include "rsatest.h"

#include <winerror.h>

#include <functional>
#include <random>

namespace {

// Fixture that calls the RSA code through the operation table of an opened algorithm object, so
// each test reaches import, export and naming as slots. Every ImportSlot call builds and tears
// down its own key object, so a blob that fails to import leaves no state behind for the next one.
class RsaBlobs : public RsaFamilyTest {
protected:
    void SetUp() override
    {
        RsaFamilyTest::SetUp();
        Algorithm = (PPYM_ALG_OBJECT)Open();
        // Ops points into the algorithm object's own header, so it is usable only while Algorithm
        // lives.
        Ops = &Algorithm->Header.Ops;
    }

    // A fresh key object imported from the blob by the slot; destroyed and freed after Check.
    NTSTATUS ImportSlot(PCWSTR Type, Bytes Blob, const std::function<void(PPYM_RSA_KEY_OBJECT)>& Check = nullptr)
    {
        PPYM_KEY_OBJECT key = Ops->CreateKeyObject(Algorithm, 0);
        EXPECT_NE(key, nullptr);
        NTSTATUS status = Ops->ImportKeyPair(Algorithm, Type, key, Blob.data(), (ULONG)Blob.size(), 0);
        // Check runs whatever the import returned and before the key is destroyed, so a callback
        // has to cope with a key that a refused blob left unfilled. The status reaches only the
        // caller, not the callback.
        if (Check != nullptr) {
            Check(AsRsa(key));
        }
        // Teardown takes two steps even after a failed import: DestroyKey ends the key and must
        // succeed, then PoolFree gives back the object's memory.
        EXPECT_EQ(Ops->DestroyKey(key), STATUS_SUCCESS);
        PoolFree(key);
        return status;
    }

    // Exports in two calls: a null buffer with capacity 0 asks for the size, then a buffer of just
    // that size is filled. When Expected is a failure only the first call is made, and the
    // returned bytes are zeros that carry no key.
    Bytes ExportSlot(PVOID Key, PCWSTR Type, NTSTATUS Expected = STATUS_SUCCESS)
    {
        ULONG size = 0;
        EXPECT_EQ(Ops->ExportKey((PPYM_KEY_OBJECT)Key, nullptr, Type, nullptr, 0, &size, 0), Expected);
        Bytes blob(size);
        if (NT_SUCCESS(Expected)) {
            EXPECT_EQ(Ops->ExportKey((PPYM_KEY_OBJECT)Key, nullptr, Type, blob.data(), size, &size, 0), STATUS_SUCCESS);
        }
        return blob;
    }

    // The pointer looks into the vector's storage, so it goes stale once the blob is resized; the
    // cases below write their header fields first and change the length afterwards.
    static BCRYPT_RSAKEY_BLOB* Header(Bytes& Blob) { return (BCRYPT_RSAKEY_BLOB*)Blob.data(); }

    PPYM_ALG_OBJECT Algorithm = nullptr;
    const PYM_ALG_OPS* Ops = nullptr;
};

// Each row makes a valid 2048-bit blob, changes one thing and names the exact status the slot must
// give. With the 24-byte header and 3-byte exponent, the modulus starts at offset 27, so b[27] is
// its top byte: 0x80 keeps the full 2048 bits, while 0x7F leaves a shorter number and is refused.
TEST_F(RsaBlobs, ImportTable)
{
    RsaNumbers numbers = FixedNumbers();
    struct Case {
        const char* Name;
        PCWSTR Type;
        // 0 makes a public blob, 1 a private one with the two primes, 2 a full private one that
        // also carries the CRT values and d.
        int Kind; // of the blob made
        std::function<void(Bytes&)> Change;
        NTSTATUS Status;
        // Read only in rows that expect success; in the others the value is a filler.
        ULONG KeyKind;
    } cases[] = {
        {"public", BCRYPT_RSAPUBLIC_BLOB, 0, [](Bytes&) {}, STATUS_SUCCESS, PymRsaKeyPublic},
        {"modulus from 0x80", BCRYPT_RSAPUBLIC_BLOB, 0, [](Bytes& b) { b[27] = 0x80; }, STATUS_SUCCESS, 1},
        {"modulus from 0x7F", BCRYPT_RSAPUBLIC_BLOB, 0, [](Bytes& b) { b[27] = 0x7F; }, STATUS_INVALID_PARAMETER, 1},
        {"magic 0x34415352", BCRYPT_RSAPUBLIC_BLOB, 0, [](Bytes& b) { Header(b)->Magic = 0x34415352; },
            STATUS_INVALID_PARAMETER, 0},
        {"1024 bits", BCRYPT_RSAPUBLIC_BLOB, 0, [](Bytes& b) { Header(b)->BitLength = 1024; }, STATUS_NOT_SUPPORTED, 0},
        {"modulus shorter than its bits", BCRYPT_RSAFULLPRIVATE_BLOB, 2,
            [](Bytes& b) { Header(b)->cbModulus = 255; }, STATUS_INVALID_PARAMETER, 0},
        {"public modulus longer than its bits", BCRYPT_RSAPUBLIC_BLOB, 0,
            [](Bytes& b) {
                // The extra byte keeps the blob as long as its header claims, so the refusal must
                // come from 257 bytes not matching 2048 bits and not from missing data.
                Header(b)->cbModulus = 257;
                b.push_back(0);
            },
            STATUS_INVALID_PARAMETER, 0},
        {"full private", BCRYPT_RSAFULLPRIVATE_BLOB, 2, [](Bytes&) {}, STATUS_SUCCESS, PymRsaKeyPrivateCrt},
        {"full private under the public magic", BCRYPT_RSAFULLPRIVATE_BLOB, 2,
            [](Bytes& b) { Header(b)->Magic = BCRYPT_RSAPUBLIC_MAGIC; }, STATUS_SUCCESS, PymRsaKeyPrivateCrt},
        {"full private read as public", BCRYPT_RSAPUBLIC_BLOB, 2, [](Bytes&) {}, STATUS_SUCCESS, PymRsaKeyPublic},
        {"full private one byte short", BCRYPT_RSAFULLPRIVATE_BLOB, 2, [](Bytes& b) { b.pop_back(); },
            STATUS_INVALID_PARAMETER, 0},
        {"private one byte short", BCRYPT_RSAPRIVATE_BLOB, 1, [](Bytes& b) { b.pop_back(); }, STATUS_INVALID_PARAMETER,
            0},
        {"prime past one block", BCRYPT_RSAPRIVATE_BLOB, 1,
            [](Bytes& b) {
                // The blob grows by as much as the claimed prime, so it isn't short of data and
                // the size of the prime itself has to be what is refused.
                Header(b)->cbPrime2 = PYM_SCRATCH_BLOCK_SIZE + 1;
                b.resize(b.size() + PYM_SCRATCH_BLOCK_SIZE + 1);
            },
            STATUS_INVALID_PARAMETER, 0},
        {"prime longer than the modulus", BCRYPT_RSAPRIVATE_BLOB, 1,
            [](Bytes& b) {
                // One byte more than the 256-byte modulus, again with enough bytes appended that
                // length is not the reason.
                Header(b)->cbPrime1 = 257;
                b.resize(b.size() + 257);
            },
            STATUS_INVALID_PARAMETER, 0},
        {"exponent length wrapping", BCRYPT_RSAPUBLIC_BLOB, 0, [](Bytes& b) { Header(b)->cbPublicExp = 0xFFFFFFFF; },
            NTE_BAD_DATA, 0},
        {"header only", BCRYPT_RSAPUBLIC_BLOB, 0, [](Bytes& b) { b.resize(sizeof(BCRYPT_RSAKEY_BLOB)); }, NTE_BAD_DATA,
            0},
        {"header and exponent only", BCRYPT_RSAPUBLIC_BLOB, 0,
            [](Bytes& b) { b.resize(sizeof(BCRYPT_RSAKEY_BLOB) + 3); }, STATUS_INVALID_PARAMETER, 0},
        {"shorter than a header", BCRYPT_RSAPUBLIC_BLOB, 0, [](Bytes& b) { b.resize(23); }, STATUS_INVALID_PARAMETER,
            0},
        // The fronts read the generic names; the slot takes only its own.
        {"PUBLICBLOB", BCRYPT_PUBLIC_KEY_BLOB, 0, [](Bytes&) {}, STATUS_INVALID_PARAMETER, 0},
        {"ECCPUBLICBLOB", BCRYPT_ECCPUBLIC_BLOB, 0, [](Bytes&) {}, STATUS_INVALID_PARAMETER, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Bytes blob = MakeBlob(numbers, c.Kind, 2048);
        c.Change(blob);
        EXPECT_EQ(ImportSlot(c.Type, blob,
                      [&](PPYM_RSA_KEY_OBJECT Key) {
                          if (c.Status == STATUS_SUCCESS) {
                              EXPECT_EQ(Key->Kind, c.KeyKind);
                              EXPECT_EQ(Key->KeyBytes, K);
                          }
                      }),
            c.Status);
    }
    Bytes blob = MakeBlob(numbers, 0, 2048);
    PPYM_KEY_OBJECT key = Ops->CreateKeyObject(Algorithm, 0);
    // One key object serves all four calls, as each must be refused: no type, no length, no blob,
    // no key.
    EXPECT_EQ(Ops->ImportKeyPair(Algorithm, nullptr, key, blob.data(), (ULONG)blob.size(), 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Ops->ImportKeyPair(Algorithm, BCRYPT_RSAPUBLIC_BLOB, key, blob.data(), 0, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Ops->ImportKeyPair(Algorithm, BCRYPT_RSAPUBLIC_BLOB, key, nullptr, 10, 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Ops->ImportKeyPair(Algorithm, BCRYPT_RSAPUBLIC_BLOB, nullptr, blob.data(), 10, 0), STATUS_INVALID_PARAMETER);
    Ops->DestroyKey(key);
    PoolFree(key);
}

// A private blob gets d = e^-1 mod (p-1)(q-1) and the CRT values of that d.
TEST_F(RsaBlobs, PrivateBlobDerivesCrtValues)
{
    RsaNumbers numbers = FixedNumbers();
    PVOID key = Import(Algorithm, BCRYPT_RSAPRIVATE_BLOB, MakeBlob(numbers, 1, 2048));
    ASSERT_NE(key, nullptr);
    EXPECT_FALSE(AsRsa(key)->Key.Header.SoftwareOnly);
    Bytes full = ExportSlot(key, BCRYPT_RSAFULLPRIVATE_BLOB);
    // 24 header + 3 exponent + 256 modulus + 5 × 128 for p, q, dp, dq and qInv + 256 for d = 1179.
    ASSERT_EQ(full.size(), 1179u);
    RsaNumbers derived = ParseFullBlob(full);
    mpz_class e = ValueOf(numbers.E), p = ValueOf(numbers.P), q = ValueOf(numbers.Q), phi = (p - 1) * (q - 1), d, qInv;
    // The inverse is taken modulo (p-1)(q-1). One taken modulo their least common multiple would
    // also decrypt, but could be a different number and fail the comparison below.
    mpz_invert(d.get_mpz_t(), e.get_mpz_t(), phi.get_mpz_t());
    mpz_invert(qInv.get_mpz_t(), q.get_mpz_t(), p.get_mpz_t());
    EXPECT_EQ(ValueOf(derived.D), d);
    // The mpz_class wrapper turns GMP's lazy expression into a plain value that EXPECT_EQ can
    // compare and print.
    EXPECT_EQ(ValueOf(derived.Dp), mpz_class(d % (p - 1)));
    EXPECT_EQ(ValueOf(derived.Dq), mpz_class(d % (q - 1)));
    EXPECT_EQ(ValueOf(derived.Qinv), qInv);
    BCRYPT_PKCS1_PADDING_INFO pkcs1 = {BCRYPT_SHA256_ALGORITHM};
    Bytes hash = Pattern(32, 6);
    Cli->Write("hash", hash);
    Cli->Write("derivedsig", Sign(key, &pkcs1, hash, BCRYPT_PAD_PKCS1));
    // OpenSSL checks the signature against the fixed public key, so the derived values are proved
    // in use as well as by arithmetic.
    EXPECT_TRUE(Cli->Run("pkeyutl -verify -pubin -inkey fixed.pub -in hash -sigfile derivedsig -pkeyopt digest:sha256"));
}

TEST_F(RsaBlobs, ExportSizesAndLayouts)
{
    PVOID key = FixedKey();
    EXPECT_EQ(ExportSlot(key, BCRYPT_RSAFULLPRIVATE_BLOB), FixedBlob());
    Bytes privateBlob = ExportSlot(key, BCRYPT_RSAPRIVATE_BLOB);
    EXPECT_EQ(privateBlob, MakeBlob(FixedNumbers(), 1, 2048));
    EXPECT_EQ(privateBlob.size(), 24u + 3 + 256 + 128 + 128);
    Bytes publicBlob = ExportSlot(key, BCRYPT_RSAPUBLIC_BLOB);
    EXPECT_EQ(publicBlob, MakeBlob(FixedNumbers(), 0, 2048));
    // Export takes the generic public name, though import through the slot refuses it.
    EXPECT_EQ(ExportSlot(key, BCRYPT_PUBLIC_KEY_BLOB), publicBlob);
    EXPECT_EQ(Header(publicBlob)->Magic, BCRYPT_RSAPUBLIC_MAGIC);

    ULONG size = 0;
    // The 0xEE fill lets the comparison after the failing calls show that none of them touched the
    // buffer.
    Bytes output(8192, 0xEE);
    auto exportTo = [&](PVOID Key, PCWSTR Type, ULONG Capacity, ULONG Flags = 0) {
        return Ops->ExportKey((PPYM_KEY_OBJECT)Key, nullptr, Type, output.data(), Capacity, &size, Flags);
    };
    // A capacity of 8192 is refused although 1179 bytes would fit. The later calls pass 8191, so
    // their refusals come from the flag, the name or the kind of key.
    EXPECT_EQ(exportTo(key, BCRYPT_RSAFULLPRIVATE_BLOB, 8192), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Ops->ExportKey((PPYM_KEY_OBJECT)key, nullptr, BCRYPT_RSAPUBLIC_BLOB, nullptr, 8192, &size, 0),
        STATUS_INVALID_PARAMETER);
    EXPECT_EQ(exportTo(key, BCRYPT_RSAFULLPRIVATE_BLOB, 1178), STATUS_BUFFER_TOO_SMALL);
    // A buffer one byte too small still reports the size needed, so a caller can retry.
    EXPECT_EQ(size, 1179u);
    EXPECT_EQ(exportTo(key, BCRYPT_RSAPUBLIC_BLOB, 8191, 1), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(exportTo(key, u"RSAPUBLIC", 8191), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(output, Bytes(8192, 0xEE)) << "a failed export writes nothing";

    PVOID publicKey = Import(Algorithm, BCRYPT_RSAPUBLIC_BLOB, publicBlob);
    EXPECT_EQ(exportTo(publicKey, BCRYPT_RSAPRIVATE_BLOB, 8191), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(exportTo(publicKey, BCRYPT_RSAFULLPRIVATE_BLOB, 8191), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(ExportSlot(publicKey, BCRYPT_RSAPUBLIC_BLOB), publicBlob);
}

TEST_F(RsaBlobs, BlobTypeNames)
{
    PVOID key = FixedKey();
    WCHAR name[32];
    // The filler shows where the slot stopped writing: the fourteenth character must still be #
    // after a 13-character name.
    std::fill(std::begin(name), std::end(name), u'#');
    ULONG size = 0;
    auto type = [&](PVOID Object, ULONG Selector, PWSTR Buffer, ULONG Capacity) {
        return Ops->GetKeyBlobType(Object, Selector, Buffer, Capacity, &size);
    };
    EXPECT_EQ(type(key, PYM_PUBLIC_BLOB_SELECTOR, nullptr, 0), STATUS_SUCCESS);
    // Sizes count bytes, not characters: 13 × 2 = 26 here, and 18 × 2 = 36 for the private name.
    EXPECT_EQ(size, 26u);
    EXPECT_EQ(type(key, PYM_PUBLIC_BLOB_SELECTOR, name, 25), STATUS_BUFFER_TOO_SMALL);
    // Only a null buffer makes this a size query; a real buffer with capacity 0 is simply too
    // small.
    EXPECT_EQ(type(key, PYM_PUBLIC_BLOB_SELECTOR, name, 0), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(type(key, PYM_PUBLIC_BLOB_SELECTOR, name, sizeof(name)), STATUS_SUCCESS);
    EXPECT_EQ(std::u16string(name, 14), u"RSAPUBLICBLOB#") << "no terminating zero";
    EXPECT_EQ(type(key, PYM_PRIVATE_BLOB_SELECTOR, name, sizeof(name)), STATUS_SUCCESS);
    EXPECT_EQ(size, 36u);
    EXPECT_EQ(std::u16string(name, 18), u"RSAFULLPRIVATEBLOB");
    EXPECT_EQ(type(key, 3, name, sizeof(name)), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(type(nullptr, 1, name, sizeof(name)), STATUS_INVALID_PARAMETER);
}

// Primes whose product is not the blob's modulus would sign and decrypt under another key than
// the public half says; OpenSSL refuses such a key too, and accepts the fixed one.
TEST_F(RsaBlobs, PrivateBlobsWhosePrimesMakeAnotherModulusAreRefused)
{
    RsaNumbers skewed = FixedNumbers();
    // Flipping bit 1 of the last byte shifts the modulus by 2, leaving it odd and 2048 bits long,
    // so nothing but the product of the primes gives it away.
    skewed.N.back() ^= 0x02;
    WriteOpensslKey(*Cli, skewed, "skewed");
    EXPECT_FALSE(Cli->Run("pkey -inform DER -in skewed.der -check -noout"));
    EXPECT_TRUE(Cli->Run("pkey -inform DER -in fixed.der -check -noout"));
    for (int kind : {1, 2}) {
        PCWSTR type = kind == 1 ? BCRYPT_RSAPRIVATE_BLOB : BCRYPT_RSAFULLPRIVATE_BLOB;
        SCOPED_TRACE(kind);
        EXPECT_EQ(ImportSlot(type, MakeBlob(skewed, kind, 2048)), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(ImportSlot(type, MakeBlob(FixedNumbers(), kind, 2048)), STATUS_SUCCESS);
    }
    // A public blob holds no primes to contradict the modulus, so the same altered number is
    // accepted.
    EXPECT_EQ(ImportSlot(BCRYPT_RSAPUBLIC_BLOB, MakeBlob(skewed, 0, 2048)), STATUS_SUCCESS);
}

// A full private blob's CRT values are the ones its primes and exponent give: with one of them
// wrong every signature would be wrong modulo one prime and give the other away to its verifier.
// OpenSSL refuses each such key too.
TEST_F(RsaBlobs, FullPrivateBlobsWithAnotherCrtValueAreRefused)
{
    const struct {
        const char* Name;
        ByteVector RsaNumbers::* Field;
    } cases[] = {{"dp", &RsaNumbers::Dp}, {"dq", &RsaNumbers::Dq}, {"qInv", &RsaNumbers::Qinv}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // A fresh copy each time keeps exactly one CRT value wrong per case.
        RsaNumbers skewed = FixedNumbers();
        (skewed.*c.Field).back() ^= 0x04;
        WriteOpensslKey(*Cli, skewed, "skewed");
        EXPECT_FALSE(Cli->Run("pkey -inform DER -in skewed.der -check -noout"));
        EXPECT_EQ(ImportSlot(BCRYPT_RSAFULLPRIVATE_BLOB, MakeBlob(skewed, 2, 2048)), STATUS_INVALID_PARAMETER);
        // This blob type carries only the primes, so the altered value never reaches the slot and
        // the import succeeds.
        EXPECT_EQ(ImportSlot(BCRYPT_RSAPRIVATE_BLOB, MakeBlob(skewed, 1, 2048)), STATUS_SUCCESS);
    }
}

// 3000 blobs of every kind with header fields, bytes and lengths changed at random (fixed seed):
// each is refused or gives a key that exports and runs without harm.
TEST_F(RsaBlobs, MutatedBlobsAreAnsweredSafely)
{
    RsaNumbers numbers = FixedNumbers();
    const PCWSTR types[] = {BCRYPT_RSAPUBLIC_BLOB, BCRYPT_RSAPRIVATE_BLOB, BCRYPT_RSAFULLPRIVATE_BLOB};
    // Values on and beside the real lengths 128 and 256, key sizes, and numbers that overflow
    // sums: 0xFFFFFFE8 + 24 wraps to 0 in 32 bits.
    const ULONG edges[] = {0, 1, 2, 3, 127, 128, 129, 255, 256, 257, 2048, 3072, 4096, 8192, 8193, 0x7FFFFFFF,
        0xFFFFFFFF, 0xFFFFFFE8};
    // Any added or removed draw shifts every later round, so the set of blobs tested changes with
    // it.
    std::mt19937 random(2026);
    ULONG imported = 0;
    for (int round = 0; round < 3000; round++) {
        int kind = (int)(random() % 3);
        Bytes blob = MakeBlob(numbers, kind, 2048);
        ULONG* fields = (ULONG*)blob.data();
        // Zero, one or two changes, so some blobs stay whole and still import.
        for (ULONG changes = random() % 3; changes-- > 0;) {
            switch (random() % 4) {
            case 0:
                fields[random() % 6] = edges[random() % ARRAYSIZE(edges)];
                break;
            case 1:
                blob[random() % blob.size()] ^= (UCHAR)(1 + random() % 255);
                break;
            case 2:
                blob.resize(random() % (blob.size() + 1));
                break;
            default:
                blob.resize(blob.size() + random() % 600, (UCHAR)random());
                fields = (ULONG*)blob.data();
                break;
            }
            // A resize may move the storage, so the header view is taken again after each change.
            fields = (ULONG*)blob.data();
        }
        if (blob.empty()) {
            continue;
        }
        // A private blob read whole derives its CRT values, the slow part; its reading is the
        // same as the full blob's.
        PCWSTR type = round % 16 == 0 ? BCRYPT_RSAPRIVATE_BLOB : types[random() % 2 == 0 ? 0 : 2];
        NTSTATUS status = ImportSlot(type, blob, [&](PPYM_RSA_KEY_OBJECT Key) {
            if (Key->Kind == PymRsaKeyEmpty) {
                return;
            }
            ULONG size = 0;
            Bytes output(8191);
            for (PCWSTR exported : types) {
                // The status is ignored on purpose: a public key rightly refuses the private
                // types, and only surviving the call matters here.
                Ops->ExportKey(&Key->Key, nullptr, exported, output.data(), (ULONG)output.size(), &size, 0);
            }
            if (round % 16 == 0) {
                // A block of 0x11 bytes is smaller than any K-byte modulus whose top bit is set,
                // so it is a valid input for the raw operation.
                Bytes block(K, 0x11);
                RsaEncrypt(&Key->Key, block.data(), K, nullptr, nullptr, 0, output.data(), K, &size, 0);
                RsaDecrypt(&Key->Key, block.data(), K, nullptr, nullptr, 0, output.data(), K, &size, 0);
            }
        });
        imported += NT_SUCCESS(status);
    }
    // Without this floor, a slot that refused every blob would pass the test and the exports above
    // would never run.
    EXPECT_GT(imported, 100u) << "the mutations leave many blobs whole enough to import";
}

} // namespace
