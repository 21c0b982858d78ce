// The router of user-mode opens: a registered provider's image serves its algorithms through
// the tables of its interface getters; its answer is final; kernel-mode opens are not routed.
#include "host_fixture.h"

#include <bcrypt_provider.h>
#include <libloaderapi.h>
#include <sysinfoapi.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

#define TEST_PROVIDER u"Test Provider"
#define ABSENT_PROVIDER u"Absent Provider"

// The registration structures take pointers to writable strings, hence the casts on the literals.
PWSTR RsaFunctions[] = {(PWSTR)u"RSA"};
PWSTR EcdhFunctions[] = {(PWSTR)u"ECDH_P256"};
// ECDSA_P384 is registered although the image's getter refuses it; the test of refusals depends on
// that.
PWSTR SignatureFunctions[] = {(PWSTR)u"RSA_SIGN", (PWSTR)u"ECDSA_P384"};
CRYPT_INTERFACE_REG RsaInterface = {BCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE, CRYPT_LOCAL, 1, RsaFunctions};
CRYPT_INTERFACE_REG EcdhInterface = {BCRYPT_SECRET_AGREEMENT_INTERFACE, CRYPT_LOCAL, 1, EcdhFunctions};
// The count must match the array of names: two here, one in the other interfaces.
CRYPT_INTERFACE_REG SignatureInterface = {BCRYPT_SIGNATURE_INTERFACE, CRYPT_LOCAL, 2, SignatureFunctions};
PCRYPT_INTERFACE_REG Interfaces[] = {&RsaInterface, &EcdhInterface, &SignatureInterface};
CRYPT_IMAGE_REG Image = {(PWSTR)u"upymprov.dll", 3, Interfaces};
// The third field is the user-mode image and the fourth the kernel-mode one, which this provider
// does not have.
CRYPT_PROVIDER_REG Registration = {0, nullptr, &Image, nullptr};
// Registers the same interfaces for an image that is not installed, so that loading it fails.
CRYPT_IMAGE_REG AbsentImage = {(PWSTR)u"absent.dll", 3, Interfaces};
CRYPT_PROVIDER_REG AbsentRegistration = {0, nullptr, &AbsentImage, nullptr};

// Gives each test a machine on which the test provider is installed and registered but not yet in
// any default list. Opens that name it are routed at once; unnamed opens reach it after a test
// calls Top. The tests then compare what the image logged with the calls they made.
class CngRouterTest : public KernelHostTest {
protected:
    void SetUp() override
    {
        // The base fixture comes first, since the image and the registration are put on the
        // machine it prepares.
        KernelHostTest::SetUp();
        InstallUserImage(ROUTE_PROVIDER_PATH);
        ASSERT_EQ(BCryptRegisterProvider(TEST_PROVIDER, 0, &Registration), STATUS_SUCCESS);
    }

    // Puts a provider at the head of the default context's list for one function, so that opens
    // without a provider name take it.
    static NTSTATUS Top(PCWSTR Function, ULONG Interface, PCWSTR Provider = TEST_PROVIDER)
    {
        return BCryptAddContextFunctionProvider(CRYPT_LOCAL, nullptr, Interface, Function, Provider,
            CRYPT_PRIORITY_TOP);
    }

    // What the image logged since the last call; empty while it is not loaded.
    static std::string Taken()
    {
        // Looks the image up without loading it, so that asking for the log does not itself cause
        // an attach.
        HMODULE image = GetModuleHandleW(u"upymprov.dll");
        if (image == nullptr) {
            return "";
        }
        // The pointer leads to a buffer that the next call overwrites, so the text is copied here.
        std::string log = ((const char* (*)())GetProcAddress(image, "RouteTestLog"))();
        // The log holds everything since the image was loaded. With Seen at 40 and a log of 65
        // characters, the last 25 are returned and Seen becomes 65.
        std::string taken = log.substr(Seen);
        Seen = log.size();
        return taken;
    }

    // Zero while the image is not loaded in this process.
    static ULONG Attaches()
    {
        HMODULE image = GetModuleHandleW(u"upymprov.dll");
        return image != nullptr ? ((ULONG(*)())GetProcAddress(image, "RouteTestAttaches"))() : 0;
    }

    // Runs the client as a process of its own, with its own loaded images, and returns what it
    // printed. The client exits with 2 on arguments it does not know, which fails the check here.
    std::string Application(const std::vector<std::string>& Arguments)
    {
        std::vector<std::string> command = {ROUTE_CLIENT_PATH};
        command.insert(command.end(), Arguments.begin(), Arguments.end());
        ClientResult result = RunProgram(command);
        EXPECT_EQ(result.ExitCode, 0);
        return result.Output;
    }

    // Static, because the image and its log can stay loaded from one test to the next. An offset
    // that restarted with each test would return old entries again.
    static inline size_t Seen = 0;
};

TEST_F(CngRouterTest, UnnamedOpensTakeTheDefaultListsFirstProviderAndNamedOpensTheNamedOne)
{
    // Taken is what the open itself logs; an attach entry in front of it is removed before the
    // comparison.
    struct {
        PCWSTR Algorithm;
        PCWSTR Provider;
        const char* Taken;
    } cases[] = {
        {u"RSA", nullptr, ""}, // the provider is registered but not in the list
        {u"RSA", TEST_PROVIDER,
            "GetAsymmetricEncryptionInterface Test Provider RSA;OpenAlgorithmProvider RSA 0;"},
        {u"RSA_SIGN", TEST_PROVIDER, "GetSignatureInterface Test Provider RSA_SIGN;OpenAlgorithmProvider RSA_SIGN 0;"},
        {u"ECDH_P256", TEST_PROVIDER,
            "GetSecretAgreementInterface Test Provider ECDH_P256;OpenAlgorithmProvider ECDH_P256 0;"},
    };
    for (const auto& c : cases) {
        BCRYPT_ALG_HANDLE algorithm = nullptr;
        ASSERT_EQ(BCryptOpenAlgorithmProvider(&algorithm, c.Algorithm, c.Provider, 0), STATUS_SUCCESS);
        std::string taken = Taken();
        // The attach entry comes with the open that loads the image, so which row has it depends
        // on whether the image was already loaded.
        if (taken.starts_with("attach")) {
            EXPECT_EQ(taken.substr(0, taken.find(';') + 1), "attach 0 0;"); // its own BCrypt calls worked
            taken = taken.substr(taken.find(';') + 1);
        }
        EXPECT_EQ(taken, c.Taken);
        EXPECT_EQ(BCryptCloseAlgorithmProvider(algorithm, 0), STATUS_SUCCESS);
        // Discards the entry of the close, so that the next row starts with nothing pending.
        Taken();
    }

    // From here the provider heads the list for RSA, so the unnamed open that went to the
    // primitive provider in the first row is now routed.
    ASSERT_EQ(Top(u"RSA", BCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE), STATUS_SUCCESS);
    BCRYPT_ALG_HANDLE routed = nullptr, primitive = nullptr;
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&routed, u"RSA", nullptr, BCRYPT_PROV_DISPATCH), STATUS_SUCCESS);
    // The trailing 1 is BCRYPT_PROV_DISPATCH: the caller's flags reach the provider.
    EXPECT_EQ(Taken(), "GetAsymmetricEncryptionInterface Test Provider RSA;OpenAlgorithmProvider RSA 1;");
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&primitive, u"RSA", MS_PRIMITIVE_PROVIDER, 0), STATUS_SUCCESS);
    BCRYPT_KEY_HANDLE key = nullptr;
    // A real key is made through the primitive handle while a routed handle is open. The empty log
    // below shows that none of these calls reached the image.
    EXPECT_EQ(BCryptGenerateKeyPair(primitive, &key, 512, 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptFinalizeKeyPair(key, 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptDestroyKey(key), STATUS_SUCCESS);
    EXPECT_EQ(Taken(), "");
    EXPECT_EQ(BCryptCloseAlgorithmProvider(primitive, 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(routed, 0), STATUS_SUCCESS);
    EXPECT_EQ(Taken(), "CloseAlgorithmProvider own;");

    // What the provider does not serve, and providers that are not registered.
    BCRYPT_ALG_HANDLE none = nullptr;
    // The provider exists but has not registered SHA256. The open fails without trying another
    // provider, and the empty log shows that the getter was not asked.
    EXPECT_EQ(BCryptOpenAlgorithmProvider(&none, u"SHA256", TEST_PROVIDER, 0), STATUS_NOT_FOUND);
    EXPECT_EQ(BCryptOpenAlgorithmProvider(&none, u"RSA", u"Nobody", 0), STATUS_NOT_FOUND);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(Taken(), "");
}

TEST_F(CngRouterTest, EveryTableEntryIsCarriedWithTheProvidersOwnObjects)
{
    UCHAR data[16] = {};
    ULONG result = 0;
    BCRYPT_ALG_HANDLE rsa = nullptr;
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&rsa, u"RSA", TEST_PROVIDER, 0), STATUS_SUCCESS);
    // Drops the entries of the open, so that the comparison below starts with the first property
    // call.
    Taken();
    BCRYPT_KEY_HANDLE key = nullptr, imported = nullptr;
    EXPECT_EQ(BCryptGetProperty(rsa, BCRYPT_KEY_LENGTHS, data, sizeof(data), &result, 0), STATUS_SUCCESS);
    // The test provider's fixed answer, which shows that its result came back to the caller.
    EXPECT_EQ(result, 7u);
    EXPECT_EQ(BCryptSetProperty(rsa, BCRYPT_PADDING_SCHEMES, data, 4, 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptGenerateKeyPair(rsa, &key, 2048, 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptFinalizeKeyPair(key, 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptGetProperty(key, BCRYPT_KEY_LENGTH, data, 4, &result, 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptSetProperty(key, BCRYPT_KEY_LENGTH, data, 4, 0), STATUS_SUCCESS);
    // The calls from here on use lengths of 3, 4, 5, 6 and 9, so that an entry carrying the wrong
    // length would show in the log.
    EXPECT_EQ(BCryptEncrypt(key, data, 3, nullptr, nullptr, 0, data, sizeof(data), &result, BCRYPT_PAD_PKCS1),
        STATUS_SUCCESS);
    EXPECT_EQ(BCryptDecrypt(key, data, 4, nullptr, nullptr, 0, data, sizeof(data), &result, BCRYPT_PAD_PKCS1),
        STATUS_SUCCESS);
    EXPECT_EQ(BCryptSignHash(key, nullptr, data, 5, data, sizeof(data), &result, 0), STATUS_SUCCESS);
    // The provider refuses each signature, and its status must come back unchanged.
    EXPECT_EQ(BCryptVerifySignature(key, nullptr, data, 6, data, 8, 0), STATUS_INVALID_SIGNATURE);
    EXPECT_EQ(BCryptExportKey(key, nullptr, BCRYPT_RSAPUBLIC_BLOB, data, sizeof(data), &result, 0), STATUS_SUCCESS);
    EXPECT_EQ(result, 5u);
    // The import key is a routed handle as well and must reach the provider as its own object.
    EXPECT_EQ(BCryptImportKeyPair(rsa, key, BCRYPT_RSAPUBLIC_BLOB, &imported, data, 9, 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptDestroyKey(imported), STATUS_SUCCESS);
    EXPECT_EQ(BCryptDestroyKey(key), STATUS_SUCCESS);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(rsa, 0), STATUS_SUCCESS);
    // "own" in each entry means that the provider was given the object it had made, not the
    // router's handle. The export key was null and stays "none", and the two DestroyKey entries
    // are for imported and key.
    EXPECT_EQ(Taken(), "GetProperty own KeyLengths;SetProperty own PaddingSchemes 4;GenerateKeyPair own 2048;"
                       "FinalizeKeyPair own;GetProperty own KeyLength;SetProperty own KeyLength 4;Encrypt own 3;"
                       "Decrypt own 4;SignHash own 5;VerifySignature own 6;ExportKey own none RSAPUBLICBLOB;"
                       "ImportKeyPair own own RSAPUBLICBLOB 9;DestroyKey own;DestroyKey own;"
                       "CloseAlgorithmProvider own;");

    // Secrets, with a public key of the provider and one of the primitive provider.
    BCRYPT_ALG_HANDLE ecdh = nullptr, primitive = nullptr;
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&ecdh, u"ECDH_P256", TEST_PROVIDER, 0), STATUS_SUCCESS);
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&primitive, u"ECDH_P256", MS_PRIMITIVE_PROVIDER, 0), STATUS_SUCCESS);
    BCRYPT_KEY_HANDLE own = nullptr, other = nullptr;
    BCRYPT_SECRET_HANDLE secret = nullptr, foreign = nullptr;
    ASSERT_EQ(BCryptGenerateKeyPair(ecdh, &own, 256, 0), STATUS_SUCCESS);
    // The primitive key must be finalized before it can be used. The test provider keeps no such
    // state, so its own key is not finalized.
    ASSERT_EQ(BCryptGenerateKeyPair(primitive, &other, 256, 0), STATUS_SUCCESS);
    ASSERT_EQ(BCryptFinalizeKeyPair(other, 0), STATUS_SUCCESS);
    Taken();
    EXPECT_EQ(BCryptSecretAgreement(own, own, &secret, 0), STATUS_SUCCESS);
    // The provider receives the primitive provider's key object itself and finds the mark in it,
    // which logs "foreign".
    EXPECT_EQ(BCryptSecretAgreement(own, other, &foreign, 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptDeriveKey(secret, BCRYPT_KDF_HASH, nullptr, data, sizeof(data), &result, 0), STATUS_SUCCESS);
    EXPECT_EQ(result, 32u);
    // A secret is queried through the same table entry as algorithms and keys.
    EXPECT_EQ(BCryptGetProperty(secret, BCRYPT_ALGORITHM_NAME, data, sizeof(data), &result, 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptDestroySecret(secret), STATUS_SUCCESS);
    EXPECT_EQ(BCryptDestroySecret(foreign), STATUS_SUCCESS);
    EXPECT_EQ(Taken(), "SecretAgreement own own;SecretAgreement own foreign;DeriveKey own HASH;"
                       "GetProperty own AlgorithmName;DestroySecret own;DestroySecret own;");

    // A routed handle is no handle of the primitive provider's, and a freed one is gone.
    BCRYPT_SECRET_HANDLE mixed = nullptr;
    // The other way round is refused: the primitive provider cannot work with a routed public key.
    EXPECT_EQ(BCryptSecretAgreement(other, own, &mixed, 0), STATUS_INVALID_HANDLE);
    // A routed key is not accepted as a secret or as an algorithm. Both calls stop before the
    // provider, as the log below shows, and leave the key alive for the real destroy after them.
    EXPECT_EQ(BCryptDestroySecret(own), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(own, 0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(BCryptDestroyKey(own), STATUS_SUCCESS);
    EXPECT_EQ(BCryptDestroyKey(other), STATUS_SUCCESS);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(primitive, 0), STATUS_SUCCESS);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(ecdh, 0), STATUS_SUCCESS);
    EXPECT_EQ(Taken(), "DestroyKey own;CloseAlgorithmProvider own;");
}

TEST_F(CngRouterTest, ARefusingGetterOrAMissingImageFailsTheOpenWithoutFallingThrough)
{
    // This test alone registers the absent provider; the fixture registers the other one.
    ASSERT_EQ(BCryptRegisterProvider(ABSENT_PROVIDER, 0, &AbsentRegistration), STATUS_SUCCESS);
    ASSERT_EQ(Top(u"ECDSA_P384", BCRYPT_SIGNATURE_INTERFACE), STATUS_SUCCESS);
    ASSERT_EQ(Top(u"RSA_SIGN", BCRYPT_SIGNATURE_INTERFACE, ABSENT_PROVIDER), STATUS_SUCCESS);
    // Each algorithm is opened with the provider named and then by the default list. Both give the
    // same status, although the primitive provider can serve RSA_SIGN: the first provider's
    // failure ends the open.
    struct {
        PCWSTR Algorithm;
        PCWSTR Provider;
        NTSTATUS Status;
    } cases[] = {
        {u"ECDSA_P384", TEST_PROVIDER, STATUS_NOT_SUPPORTED},
        {u"ECDSA_P384", nullptr, STATUS_NOT_SUPPORTED},
        {u"RSA_SIGN", ABSENT_PROVIDER, STATUS_NOT_FOUND},
        {u"RSA_SIGN", nullptr, STATUS_NOT_FOUND},
    };
    for (const auto& c : cases) {
        BCRYPT_ALG_HANDLE algorithm = nullptr;
        EXPECT_EQ(BCryptOpenAlgorithmProvider(&algorithm, c.Algorithm, c.Provider, 0), c.Status);
        EXPECT_EQ(algorithm, nullptr);
    }
    // Searched for and not compared whole, since an attach entry may come first. Two getter
    // entries side by side mean that no algorithm was opened after the first refusal.
    EXPECT_NE(Taken().find("GetSignatureInterface Test Provider ECDSA_P384;GetSignatureInterface"), std::string::npos);
}

TEST_F(CngRouterTest, TheImageIsAttachedOncePerProcess)
{
    // Three interfaces of one image, with RSA again at the end. The count must stay at 1 after
    // each close, so closing the last handle must not lead to a second attach.
    for (PCWSTR algorithm : {u"RSA", u"RSA_SIGN", u"ECDH_P256", u"RSA"}) {
        BCRYPT_ALG_HANDLE handle = nullptr;
        ASSERT_EQ(BCryptOpenAlgorithmProvider(&handle, algorithm, TEST_PROVIDER, 0), STATUS_SUCCESS);
        ASSERT_EQ(BCryptCloseAlgorithmProvider(handle, 0), STATUS_SUCCESS);
        EXPECT_EQ(Attaches(), 1u);
    }
}

TEST_F(CngRouterTest, ApplicationsAreRoutedAndTheKernelIsNot)
{
    // Must come before Top: the provider is registered but not listed, so the primitive provider
    // answers.
    EXPECT_EQ(Application({"open", "RSA"}), "0x00000000 primitive");
    ASSERT_EQ(Top(u"RSA", BCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE), STATUS_SUCCESS);
    EXPECT_EQ(Application({"open", "RSA"}), "0x00000000 image");
    // A named open ignores the list, so the change made above has no effect on it.
    EXPECT_EQ(Application({"open", "RSA", "Microsoft Primitive Provider"}), "0x00000000 primitive");
    // The list was changed for RSA alone, so other algorithms stay where they were.
    EXPECT_EQ(Application({"open", "SHA256"}), "0x00000000 primitive");
    // The same machine and the same list as the routed open above; what differs is that the client
    // declares itself the kernel first.
    EXPECT_EQ(Application({"kernel-open", "RSA"}), "0x00000000 primitive");
}

TEST_F(CngRouterTest, ThePrimitiveImagesTableExportsThePrimitivesEcdhKeys)
{
    // Puts the primitive provider's image on the machine, so that it can be loaded like another
    // provider's and its table called without the router.
    InstallUserImage(PRIMITIVES_IMAGE_PATH);
    WCHAR folder[MAX_PATH];
    UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    // The returned length leaves out the terminator, so the file name follows the folder directly.
    HMODULE image = LoadLibraryW((std::u16string(folder, length) + u"\\bcryptprimitives.dll").c_str());
    ASSERT_NE(image, nullptr);
    auto getter = (GetSecretAgreementInterfaceFn)GetProcAddress(image, "GetSecretAgreementInterface");
    ASSERT_NE(getter, nullptr);
    BCRYPT_SECRET_AGREEMENT_FUNCTION_TABLE* table = nullptr;
    // The getter checks both names: RSA is no secret agreement algorithm, and the second call
    // names another provider. The table pointer must still be null after both.
    EXPECT_EQ(getter(MS_PRIMITIVE_PROVIDER, u"RSA", &table, 0), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(getter(TEST_PROVIDER, u"ECDH", &table, 0), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(table, nullptr);
    ASSERT_EQ(getter(MS_PRIMITIVE_PROVIDER, u"ECDH", &table, 0), STATUS_SUCCESS);
    BCRYPT_ALG_HANDLE ecdh = nullptr;
    // Called through the table itself, so the open and the close are the image's own functions.
    ASSERT_EQ(table->OpenAlgorithmProvider(&ecdh, u"ECDH", 0), STATUS_SUCCESS);
    EXPECT_EQ(table->CloseAlgorithmProvider(ecdh, 0), STATUS_SUCCESS);

    // A key an application made with the primitive provider, as another provider is handed it.
    BCRYPT_ALG_HANDLE p256 = nullptr;
    BCRYPT_KEY_HANDLE key = nullptr;
    ASSERT_EQ(BCryptOpenAlgorithmProvider(&p256, u"ECDH_P256", MS_PRIMITIVE_PROVIDER, 0), STATUS_SUCCESS);
    ASSERT_EQ(BCryptGenerateKeyPair(p256, &key, 256, 0), STATUS_SUCCESS);
    ASSERT_EQ(BCryptFinalizeKeyPair(key, 0), STATUS_SUCCESS);
    ULONG mark = 0;
    // Bytes 4 to 7 of the key object must hold the mark by which another provider recognises the
    // key. The test provider's Kind reads the same place, so the object's layout cannot change
    // freely.
    std::memcpy(&mark, (const UCHAR*)key + 4, sizeof(mark));
    EXPECT_EQ(mark, 0x4D534B59u);
    UCHAR exported[128] = {}, expected[128] = {};
    ULONG size = 0, expectedSize = 0;
    // The table must accept a key that came from BCryptGenerateKeyPair, and its export must match
    // the public call's byte for byte.
    ASSERT_EQ(table->ExportKey(key, nullptr, BCRYPT_ECCPUBLIC_BLOB, exported, sizeof(exported), &size, 0),
        STATUS_SUCCESS);
    ASSERT_EQ(BCryptExportKey(key, nullptr, BCRYPT_ECCPUBLIC_BLOB, expected, sizeof(expected), &expectedSize, 0),
        STATUS_SUCCESS);
    // An 8-byte header, then X and Y of 32 bytes each for P-256: 72 bytes.
    ASSERT_EQ(size, 8u + 2 * 32);
    EXPECT_EQ(std::memcmp(exported, expected, size), 0);
    BCRYPT_ECCKEY_BLOB header;
    std::memcpy(&header, exported, sizeof(header));
    // The magic must name the curve, P256, although the table was asked for under the generic name
    // ECDH.
    EXPECT_EQ(header.dwMagic, (ULONG)BCRYPT_ECDH_PUBLIC_P256_MAGIC);
    // The table also frees the key, so no BCryptDestroyKey may follow.
    EXPECT_EQ(table->DestroyKey(key), STATUS_SUCCESS);
    EXPECT_EQ(BCryptCloseAlgorithmProvider(p256, 0), STATUS_SUCCESS);
}

} // namespace
