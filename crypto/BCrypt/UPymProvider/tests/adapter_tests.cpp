// What every adapter shares: the names DllMain registers and their order, the magics of the
// objects each family makes and accepts, the blob types slot 2 answers, and the property slots
// that take only their own family's algorithms and keys.
#include "adapter_fixture.h"

#include <wincrt.h>

#include <string>

namespace {

// What one registered algorithm must look like from outside. A null blob name, or NamesItself
// being false, means that the type is answered with STATUS_NOT_SUPPORTED.
struct Family {
    LPCWSTR Name;
    ULONG AlgorithmMagic;
    ULONG KeyMagic;
    ULONG SecretMagic; // 0: no secrets
    LPCWSTR PublicBlob;
    LPCWSTR PrivateBlob;
    LPCWSTR ParametersBlob; // type 3
    bool NamesItself;       // type 0
};

// The rows stand in registration order, which the attach test walks, so a new adapter needs its
// row at the matching place. Rows may share magics: the three ECDSA_P* rows do, as do the ECDH_P*
// rows and the two RSA rows.
const Family Families[] = {
    {BCRYPT_DSA_ALGORITHM, 0x41445341, 0x4B445341, 0, u"DSAPUBLICBLOB", u"DSAPRIVATEBLOB", u"DSAParameters", true},
    {BCRYPT_ECDSA_P256_ALGORITHM, 0x41455341, 0x4B455341, 0, u"ECCPUBLICBLOB", u"ECCPRIVATEBLOB", nullptr, false},
    {BCRYPT_ECDSA_P384_ALGORITHM, 0x41455341, 0x4B455341, 0, u"ECCPUBLICBLOB", u"ECCPRIVATEBLOB", nullptr, false},
    {BCRYPT_ECDSA_P521_ALGORITHM, 0x41455341, 0x4B455341, 0, u"ECCPUBLICBLOB", u"ECCPRIVATEBLOB", nullptr, false},
    {BCRYPT_RSA_ALGORITHM, 0x52534141, 0x5253414B, 0, u"RSAPUBLICBLOB", u"RSAFULLPRIVATEBLOB", nullptr, true},
    {BCRYPT_RSA_SIGN_ALGORITHM, 0x52534141, 0x5253414B, 0, u"RSAPUBLICBLOB", u"RSAFULLPRIVATEBLOB", nullptr, true},
    {BCRYPT_ECDH_P256_ALGORITHM, 0x41454448, 0x4B454448, 0x53454448, u"ECCPUBLICBLOB", u"ECCPRIVATEBLOB", nullptr,
        false},
    {BCRYPT_ECDH_P384_ALGORITHM, 0x41454448, 0x4B454448, 0x53454448, u"ECCPUBLICBLOB", u"ECCPRIVATEBLOB", nullptr,
        false},
    {BCRYPT_ECDH_P521_ALGORITHM, 0x41454448, 0x4B454448, 0x53454448, u"ECCPUBLICBLOB", u"ECCPRIVATEBLOB", nullptr,
        false},
    {BCRYPT_ECDH_ALGORITHM, 0x41454832, 0x4B454832, 0x53454832, u"ECCFULLPUBLICBLOB", u"ECCFULLPRIVATEBLOB", nullptr,
        false},
    {BCRYPT_ECDSA_ALGORITHM, 0x45443241, 0x4544324B, 0, u"ECCFULLPUBLICBLOB", u"ECCFULLPRIVATEBLOB", nullptr, false},
    {BCRYPT_DH_ALGORITHM, 0x41444855, 0x4B444855, 0x53444855, u"DHPUBLICBLOB", u"DHPRIVATEBLOB", nullptr, false},
};

// Lets EXPECT_EQ compare names by content rather than by pointer. Null becomes an empty string
// instead of being read.
std::u16string Text(LPCWSTR Name)
{
    return Name != nullptr ? std::u16string(Name) : std::u16string();
}

// Cuts each unit to a char, which is enough for the ASCII algorithm names shown in traces.
std::string Narrow(LPCWSTR Name)
{
    std::u16string text = Text(Name);
    return std::string(text.begin(), text.end());
}

using AdapterObjectTest = AdapterTest;

TEST_F(AdapterObjectTest, AttachRegistersTheAdaptersInTheirOrderAndDetachRemovesThem)
{
    // Looks up only the first name and follows Next from there, so both the set of adapters and
    // their order are checked.
    PPYM_ALG_REGISTRATION registration = FindAlgorithm(Families[0].Name);
    for (const Family& f : Families) {
        ASSERT_NE(registration, nullptr);
        EXPECT_EQ(Text(registration->Name), Text(f.Name));
        registration = registration->Next;
    }
    // The list must end with the table: an adapter registered without a row here fails the test.
    EXPECT_EQ(registration, nullptr);

    DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
    for (const Family& f : Families) {
        EXPECT_EQ(FindAlgorithm(f.Name), nullptr);
    }
    // Attached again because TearDown closes with a detach of its own.
    DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
}

TEST_F(AdapterObjectTest, EachFamilyMakesAndAcceptsObjectsOfItsOwnMagics)
{
    for (const Family& f : Families) {
        SCOPED_TRACE(Narrow(f.Name));
        // Made directly instead of through Open, so nothing here is recorded by the fixture and
        // the test frees it all itself. ops refers into this object, which is why the algorithm is
        // freed last.
        PPYM_ALG_OBJECT algorithm = CreateAlgorithmObject(f.Name, 0);
        ASSERT_NE(algorithm, nullptr);
        const PYM_ALG_OPS& ops = algorithm->Header.Ops;
        EXPECT_EQ(algorithm->Header.Magic, f.AlgorithmMagic);
        // Set by hand to see it handed down: the key must take it from the algorithm, and the
        // secret further down from the key.
        algorithm->Header.SoftwareOnly = 1;
        PPYM_KEY_OBJECT key = ops.CreateKeyObject(algorithm, 0);
        ASSERT_NE(key, nullptr);
        EXPECT_EQ(key->Header.Magic, f.KeyMagic);
        EXPECT_EQ(key->Header.SoftwareOnly, 1u);
        EXPECT_EQ(key->Header.KernelHandle, 0u);
        EXPECT_EQ(ops.CreateKeyObject(nullptr, 0), nullptr);

        EXPECT_TRUE(ops.ValidateAlgorithm(algorithm));
        EXPECT_FALSE(ops.ValidateAlgorithm(key));
        EXPECT_TRUE(ops.ValidateKey(key));
        EXPECT_FALSE(ops.ValidateKey(algorithm));
        EXPECT_FALSE(ops.ValidateKey(nullptr));
        EXPECT_FALSE(ops.ValidateAlgorithm(nullptr));
        for (const Family& other : Families) {
            // Families are told apart by magic, so rows with the same one are skipped. ECDSA_P256
            // and ECDSA_P384 both carry 0x41455341, and neither could refuse the other's algorithm
            // on that ground.
            if (other.AlgorithmMagic != f.AlgorithmMagic) {
                PPYM_ALG_OBJECT foreign = CreateAlgorithmObject(other.Name, 0);
                EXPECT_FALSE(ops.ValidateAlgorithm(foreign));
                EXPECT_FALSE(ops.ValidateKey(foreign));
                FreeAlgorithmObject(foreign);
            }
        }
        // Families without secrets leave these slots null, so callers must test a slot before they
        // call it.
        if (f.SecretMagic == 0) {
            EXPECT_EQ(ops.CreateSecretObject, nullptr);
            EXPECT_EQ(ops.ValidateSecret, nullptr);
        } else {
            PPYM_SECRET_OBJECT secret = ops.CreateSecretObject(key);
            ASSERT_NE(secret, nullptr);
            EXPECT_EQ(secret->Header.Magic, f.SecretMagic);
            EXPECT_EQ(secret->Header.SoftwareOnly, 1u);
            EXPECT_TRUE(ops.ValidateSecret(secret));
            EXPECT_FALSE(ops.ValidateSecret(key));
            EXPECT_FALSE(ops.ValidateKey(secret));
            EXPECT_EQ(ops.CreateSecretObject(nullptr), nullptr);
            // DestroySecret does not free the object's memory. PymWipeAndFree has to follow it,
            // and the same holds for DestroyKey below.
            EXPECT_EQ(ops.DestroySecret(secret), STATUS_SUCCESS);
            PymWipeAndFree(secret);
        }
        EXPECT_EQ(ops.DestroyKey(key), STATUS_SUCCESS);
        PymWipeAndFree(key);
        FreeAlgorithmObject(algorithm);
    }
}

TEST_F(AdapterObjectTest, BlobTypesAreTheFamilysAndAnOtherTypeIsNotSupported)
{
    for (const Family& f : Families) {
        SCOPED_TRACE(Narrow(f.Name));
        PPYM_ALG_OBJECT algorithm = CreateAlgorithmObject(f.Name, 0);
        ASSERT_NE(algorithm, nullptr);
        // The name is filled in by hand on both objects, as they were made without the front.
        // Selector 0 is expected to give this name back for the families that name themselves.
        CopyAlgorithmName(algorithm->Header.AlgorithmName, f.Name);
        PPYM_KEY_OBJECT key = algorithm->Header.Ops.CreateKeyObject(algorithm, 0);
        CopyAlgorithmName(key->Header.AlgorithmName, f.Name);
        PYM_GET_KEY_BLOB_TYPE* blobType = algorithm->Header.Ops.GetKeyBlobType;
        struct Case {
            ULONG Selector;
            LPCWSTR Expected; // none: STATUS_NOT_SUPPORTED
        };
        // Selector 3 has an answer only for DSA, and 0 only for DSA and the two RSA rows. 4 lies
        // past the known types and is refused for every family.
        const Case cases[] = {
            {1, f.PublicBlob},
            {2, f.PrivateBlob},
            {3, f.ParametersBlob},
            {0, f.NamesItself ? f.Name : nullptr},
            {4, nullptr},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.Selector);
            WCHAR buffer[32] = {};
            ULONG size = 0;
            if (c.Expected == nullptr) {
                EXPECT_EQ(blobType(key, c.Selector, buffer, sizeof(buffer), &size), STATUS_NOT_SUPPORTED);
                continue;
            }
            // Sizes are in bytes and include the terminator: "DSAPUBLICBLOB" has 13 characters, so
            // (13 + 1) * 2 = 28. A null buffer asks for that size, 27 bytes are too few, and
            // exactly 28 must do.
            ULONG bytes = (ULONG)(wcslen(c.Expected) + 1) * sizeof(WCHAR);
            EXPECT_EQ(blobType(key, c.Selector, nullptr, 0, &size), STATUS_SUCCESS);
            EXPECT_EQ(size, bytes);
            EXPECT_EQ(blobType(key, c.Selector, buffer, bytes - 1, &size), STATUS_BUFFER_TOO_SMALL);
            ASSERT_EQ(blobType(key, c.Selector, buffer, bytes, &size), STATUS_SUCCESS);
            EXPECT_EQ(Text(buffer), Text(c.Expected));
        }
        ULONG size = 0;
        // Selector 1 is valid for every family, so the refusal can only come from the null key.
        EXPECT_EQ(blobType(nullptr, 1, nullptr, 0, &size), STATUS_INVALID_PARAMETER);
        PymWipeAndFree(key);
        FreeAlgorithmObject(algorithm);
    }
}

// A property slot takes its family's algorithms and keys only, and sends nothing otherwise.
TEST_F(AdapterObjectTest, PropertySlotsRefuseObjectsOfAnotherFamilyUnsent)
{
    PVOID rsa = Open(BCRYPT_RSA_ALGORITHM);
    PVOID ecdsa = Open(BCRYPT_ECDSA_P256_ALGORITHM);
    ASSERT_TRUE(rsa != nullptr && ecdsa != nullptr);
    const PYM_ALG_OPS& rsaOps = Head(rsa)->Ops;
    // 2048 as a little-endian ULONG. It is an ordinary key length, so a refusal points to the
    // object and not to the value.
    UCHAR value[4] = {0, 8, 0, 0};
    // A value no call here would give, so the zero expected later shows that a refused get clears
    // the result.
    ULONG result = 99;
    size_t before = Sent();
    // The slots are called directly, past the fronts, so it is the adapter's own check that has to
    // refuse the object.
    EXPECT_EQ(rsaOps.GetProperty(ecdsa, BCRYPT_KEY_LENGTH, value, sizeof(value), &result, 0),
        STATUS_INVALID_PARAMETER);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(rsaOps.SetProperty(ecdsa, BCRYPT_KEY_LENGTH, value, sizeof(value), 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Head(ecdsa)->Ops.SetProperty(rsa, BCRYPT_KEY_LENGTH, value, sizeof(value), 0),
        STATUS_INVALID_PARAMETER);
    EXPECT_EQ(rsaOps.GetProperty(nullptr, BCRYPT_KEY_LENGTH, value, sizeof(value), &result, 0),
        STATUS_INVALID_PARAMETER);
    // A secret is neither an algorithm nor a key of its family.
    PVOID ecdh = Open(BCRYPT_ECDH_P256_ALGORITHM);
    PVOID secret = nullptr;
    ASSERT_EQ(Agree(Generate(ecdh, 256), Generate(ecdh, 256), &secret), STATUS_SUCCESS);
    // Counted afresh, because the agreement just above sends requests of its own.
    before = Sent();
    result = 99;
    // The secret is passed to the slot in its own header, so even its own family's GetProperty has
    // to turn it away.
    EXPECT_EQ(Head(secret)->Ops.GetProperty(secret, BCRYPT_KEY_LENGTH, value, sizeof(value), &result, 0),
        STATUS_INVALID_PARAMETER);
    EXPECT_EQ(result, 0u);
    EXPECT_EQ(Sent(), before);

    // The counterpart to the refusals: an RSA algorithm in the RSA slot is accepted and costs
    // exactly one request. With no buffer the call gives the size, 4 characters of 2 bytes, so 8
    // for "RSA" and its terminator.
    ASSERT_EQ(rsaOps.GetProperty(rsa, BCRYPT_ALGORITHM_NAME, nullptr, 0, &result, 0), STATUS_SUCCESS);
    EXPECT_EQ(result, sizeof(u"RSA"));
    EXPECT_EQ(Sent(), before + 1);
}

// "ProviderHandle" is an address in the process that made the handle: PYMProv's answer would
// name an object of the kernel's process. None is asked for; with fail-over on the caller gets
// the software handle of its own process that the object's twins come from.
TEST_F(AdapterObjectTest, AProviderHandleComesFromThisProcessNeverFromTheKernel)
{
    for (bool failOver : {false, true}) {
        SCOPED_TRACE(failOver ? "fail-over on" : "fail-over off");
        FailOver(failOver);
        for (LPCWSTR name : {BCRYPT_RSA_ALGORITHM, BCRYPT_ECDSA_P256_ALGORITHM, BCRYPT_ECDH_ALGORITHM}) {
            SCOPED_TRACE(Narrow(name));
            PVOID algorithm = Open(name);
            ASSERT_NE(algorithm, nullptr);
            BCRYPT_ALG_HANDLE handle = nullptr;
            ULONG result = 0;
            // Counts property requests only, so whatever opening the algorithm sends does not
            // matter.
            size_t before = SentOf(PYM_OPCODE_GET_PROPERTY);
            NTSTATUS status =
                PymGetProperty(algorithm, BCRYPT_PROVIDER_HANDLE, (PUCHAR)&handle, sizeof(handle), &result, 0);
            EXPECT_EQ(SentOf(PYM_OPCODE_GET_PROPERTY), before);
            // With fail-over off there is no software handle to offer, so the call fails instead
            // of passing on an address from the kernel's process.
            if (!failOver) {
                EXPECT_EQ(status, STATUS_NOT_SUPPORTED);
                continue;
            }
            ASSERT_EQ(status, STATUS_SUCCESS);
            ASSERT_EQ(result, sizeof(handle));
            // The very handle the object holds, not a new one. It remains the object's, so the
            // test does not close it.
            EXPECT_EQ(handle, Head(algorithm)->SoftwareHandle);
            WCHAR served[16] = {};
            // Using the handle shows that it works in this process and belongs to the same
            // algorithm, which a comparison of pointers alone would not.
            EXPECT_EQ(BCryptGetProperty(handle, BCRYPT_ALGORITHM_NAME, (PUCHAR)served, sizeof(served), &result, 0),
                STATUS_SUCCESS);
            EXPECT_EQ(Text(served), Text(name));
        }
    }
}

} // namespace
