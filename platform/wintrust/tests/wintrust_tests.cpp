// A package signed with osslsigncode by a test CA made with openssl, checked against the
// machine's trusted and disallowed certificates.
#include <softpub.h>
#include <windows.h>

#include <hyl/windows_path.h>

#include "machine_folder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Signs an installer package with real tools, then changes certificate stores or files and checks
// what WinVerifyTrust answers. SetUp leaves keys, certificates, unsigned.msi and signed.msi in
// Work; Trust puts a certificate in a store under Root; Verify makes the call pair on a file of
// Work. The stores are read anew on each verification, so a test can change one between two calls
// and expect another verdict. Tests that need other packages or stores make them from the files
// SetUp left.
class TrustTest : public MachineFolderTest {
protected:
    void SetUp() override
    {
        MachineFolderTest::SetUp();
        Work = Root + "/work";
        std::filesystem::create_directories(Work + "/Binary");
        std::filesystem::create_directories(Root + "/certificates");
        // Column names, column types, then the table with its key column; the one row names a file
        // that the import takes from the folder called after the table.
        std::ofstream(Work + "/Binary.idt") << "Name\tData\ns72\tv0\nBinary\tName\nvcredist_x64\tvcredist_x64.ibd\n";
        // Long enough to pass the 4096-byte limit below which a compound file packs streams into
        // small sectors, so the digest test finds a long run of one byte.
        std::ofstream(Work + "/Binary/vcredist_x64.ibd") << std::string(5000, 'r');
        std::ofstream(Work + "/leaf.ext") << "extendedKeyUsage=codeSigning\nbasicConstraints=CA:FALSE\n";
        // The steps are joined by &&, so the first failure ends them. ca.pem and other.pem share a
        // subject but not a key, and only ca.key signs leaf.pem. The package is signed with
        // leaf.pem alone, so its root has to come from a store.
        std::string commands = "cd " + Work + " && msibuild unsigned.msi -i Binary.idt"
            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj /CN=HylTestCA -days 2"
            "    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign"
            " && openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -subj /CN=HylTestCA -days 2"
            " && openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj /CN=HylTestSigner"
            " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 2"
            "    -extfile leaf.ext"
            " && osslsigncode sign -certs leaf.pem -key leaf.key -in unsigned.msi -out signed.msi";
        // The parentheses make the redirection cover every command, not just the last. A fatal
        // failure here also keeps the test body from running.
        ASSERT_EQ(std::system(("(" + commands + ") >/dev/null 2>&1").c_str()), 0);
    }

    // Replaces the whole store file rather than adding to it, and serves the disallowed store as
    // well as the roots.
    void Trust(const char* Store, const char* Certificate)
    {
        std::filesystem::copy_file(Work + "/" + Certificate, Root + "/certificates/" + Store,
            std::filesystem::copy_options::overwrite_existing);
    }

    // VERIFY then CLOSE on the same structures, as a setup program asks.
    LONG Verify(const std::string& Name, DWORD* LastError = nullptr)
    {
        // Must outlive both calls below: the file structure holds a pointer to its characters.
        std::u16string path = hyl::WindowsPathOf(Work + "/" + Name);
        WINTRUST_FILE_INFO file = {sizeof(file), path.c_str(), nullptr, nullptr};
        WINTRUST_DATA data = {};
        data.cbStruct = sizeof(data);
        data.dwUIChoice = WTD_UI_NONE;
        data.fdwRevocationChecks = WTD_REVOKE_NONE;
        data.dwUnionChoice = WTD_CHOICE_FILE;
        data.pFile = &file;
        data.dwStateAction = WTD_STATEACTION_VERIFY;
        GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
        LONG result = WinVerifyTrust(nullptr, &action, &data);
        // Read before anything else runs, since the CLOSE call sets the last error to success.
        if (LastError != nullptr) {
            *LastError = GetLastError();
        }
        // VERIFY leaves a state even when the verdict is a refusal, so CLOSE is due after every
        // result.
        EXPECT_NE(data.hWVTStateData, nullptr);
        data.dwStateAction = WTD_STATEACTION_CLOSE;
        EXPECT_EQ(WinVerifyTrust(nullptr, &action, &data), 0);
        EXPECT_EQ(data.hWVTStateData, nullptr);
        return result;
    }

    std::string Work;
};

TEST_F(TrustTest, SignedPackageIsTrustedOnlyWithItsRoot)
{
    EXPECT_EQ(Verify("signed.msi"), TRUST_E_SUBJECT_NOT_TRUSTED);
    Trust("Root.pem", "leaf.pem"); // the signer alone is no root
    EXPECT_EQ(Verify("signed.msi"), TRUST_E_SUBJECT_NOT_TRUSTED);
    Trust("Root.pem", "ca.pem");
    EXPECT_EQ(Verify("signed.msi"), 0);
    // The signature carries leaf.pem itself, so it is matched directly, although its root is still
    // trusted.
    Trust("Disallowed.pem", "leaf.pem");
    EXPECT_EQ(Verify("signed.msi"), TRUST_E_EXPLICIT_DISTRUST);
    // A matching name is not enough: this key does not verify the signature on leaf.pem.
    Trust("Disallowed.pem", "other.pem"); // the root's name on another key
    EXPECT_EQ(Verify("signed.msi"), 0);
    Trust("Disallowed.pem", "ca.pem"); // the root, which the signature does not carry
    EXPECT_EQ(Verify("signed.msi"), TRUST_E_EXPLICIT_DISTRUST);
}

// The primary signature decides: a trusted signature nested in it neither makes an untrusted
// primary trusted nor an untrusted nested one a trusted primary untrusted.
std::string Contents(const std::string& Path)
{
    std::ifstream file(Path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

// A store that is there decides only when it is read whole: one of which any part cannot be read
// refuses every package, whatever the part that reads holds; blank space between blocks is read.
TEST_F(TrustTest, AStoreThatCannotBeReadWholeRefuses)
{
    ASSERT_EQ(std::system(("cd " + Work + " && openssl x509 -in leaf.pem -outform DER -out leaf.der"
                              " && openssl x509 -in ca.pem -outform DER -out ca.der").c_str()), 0);
    // Properly framed as PEM, but the body does not parse as a certificate.
    const std::string bad = "-----BEGIN CERTIFICATE-----\nMIIBAAAA\n-----END CERTIFICATE-----\n";
    const std::string leaf = Contents(Work + "/leaf.pem"), ca = Contents(Work + "/ca.pem");
    // The bad block stands both before and after a good one, since a reader that stops at the
    // first error would still act on what it had. The last row of each store is sound, with the
    // deciding certificate second, which shows that reading goes past the first block.
    struct {
        const char* Store;
        std::string Text;
        LONG Result;
    } cases[] = {
        {"Disallowed.pem", bad + leaf, TRUST_E_SYSTEM_ERROR},
        {"Disallowed.pem", leaf + bad, TRUST_E_SYSTEM_ERROR},
        {"Disallowed.pem", bad, TRUST_E_SYSTEM_ERROR},
        {"Disallowed.pem", Contents(Work + "/leaf.der"), TRUST_E_SYSTEM_ERROR},
        {"Disallowed.pem", "", TRUST_E_SYSTEM_ERROR},
        {"Disallowed.pem", leaf + "not a certificate\n", TRUST_E_SYSTEM_ERROR},
        {"Disallowed.pem", Contents(Work + "/other.pem") + "\r\n\n" + leaf + "\n", TRUST_E_EXPLICIT_DISTRUST},
        {"Root.pem", bad + ca, TRUST_E_SYSTEM_ERROR},
        {"Root.pem", ca + bad, TRUST_E_SYSTEM_ERROR},
        {"Root.pem", Contents(Work + "/ca.der"), TRUST_E_SYSTEM_ERROR},
        {"Root.pem", "", TRUST_E_SYSTEM_ERROR},
        {"Root.pem", Contents(Work + "/other.pem") + "\n" + ca, 0},
    };
    const std::string certificates = Root + "/certificates/";
    for (const auto& c : cases) {
        // Each case starts with no refusals and a good root, so the one store written next decides
        // the result.
        std::filesystem::remove(certificates + "Disallowed.pem");
        Trust("Root.pem", "ca.pem");
        std::ofstream(certificates + c.Store, std::ios::binary) << c.Text;
        // The case number is a pointer difference, which holds only while c is a reference into
        // the array.
        EXPECT_EQ(Verify("signed.msi"), c.Result) << c.Store << ", case " << &c - cases;
    }
    // A store that cannot be read at all.
    for (const char* store : {"Disallowed.pem", "Root.pem"}) {
        std::filesystem::remove(certificates + "Disallowed.pem");
        Trust("Root.pem", "ca.pem");
        std::filesystem::remove(certificates + store);
        // A directory can be opened for reading but is not a regular file, so the store counts as
        // unreadable, not as absent.
        std::filesystem::create_directory(certificates + store);
        EXPECT_EQ(Verify("signed.msi"), TRUST_E_SYSTEM_ERROR) << store;
        // The directory has to go before the next round, where Trust could not copy a file over
        // it.
        std::filesystem::remove(certificates + store);
    }
    std::filesystem::remove(certificates + "Root.pem"); // no root at all: nothing is trusted
    // An absent root store is no error: the check runs with no roots and the chain fails.
    EXPECT_EQ(Verify("signed.msi"), TRUST_E_SUBJECT_NOT_TRUSTED);
}

TEST_F(TrustTest, ThePrimarySignatureDecidesWhateverIsNested)
{
    // Makes a second CA that no store holds, then two packages with opposite orders: stranger
    // first with the trusted signature nested, and trusted first with the stranger's nested.
    std::string commands = "cd " + Work +
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout stranger.key -out stranger.pem -subj /CN=Stranger"
        "    -days 2 -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign"
        " && openssl req -newkey rsa:2048 -nodes -keyout strangerleaf.key -out strangerleaf.csr -subj /CN=Unknown"
        " && openssl x509 -req -in strangerleaf.csr -CA stranger.pem -CAkey stranger.key -CAcreateserial"
        "    -out strangerleaf.pem -days 2 -extfile leaf.ext"
        " && osslsigncode sign -certs strangerleaf.pem -key strangerleaf.key -in unsigned.msi -out stranger.msi"
        " && osslsigncode sign -nest -certs leaf.pem -key leaf.key -in stranger.msi -out trustednested.msi"
        " && osslsigncode sign -nest -certs strangerleaf.pem -key strangerleaf.key -in signed.msi"
        "    -out strangernested.msi";
    ASSERT_EQ(std::system(("(" + commands + ") >/dev/null 2>&1").c_str()), 0);
    Trust("Root.pem", "ca.pem");
    EXPECT_EQ(Verify("stranger.msi"), TRUST_E_SUBJECT_NOT_TRUSTED);
    EXPECT_EQ(Verify("trustednested.msi"), TRUST_E_SUBJECT_NOT_TRUSTED);
    EXPECT_EQ(Verify("strangernested.msi"), 0);
}

TEST_F(TrustTest, OneByteChangedAfterSigningFailsTheDigest)
{
    // With the root trusted, the digest is the one thing left to fail.
    Trust("Root.pem", "ca.pem");
    std::filesystem::copy_file(Work + "/signed.msi", Work + "/changed.msi");
    std::fstream file(Work + "/changed.msi", std::ios::in | std::ios::out | std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    size_t at = all.find(std::string(64, 'r'));
    ASSERT_NE(at, std::string::npos);
    // The match is the start of the run, so 100 bytes on is still package content. The seek is
    // also needed to switch the stream from reading to writing.
    file.seekp((std::streamoff)at + 100);
    file.put('s');
    // Writes the changed byte out before the check opens the file by its path.
    file.close();
    EXPECT_EQ(Verify("changed.msi"), TRUST_E_BAD_DIGEST);
}

// All three files give the same result, so only the last error tells an unsigned package from a
// file of another form or a missing one.
TEST_F(TrustTest, MissingSignatureTellsItsReasonInTheLastError)
{
    std::ofstream(Work + "/text.msi") << "no package at all";
    struct {
        const char* Name;
        DWORD LastError;
    } cases[] = {
        {"unsigned.msi", (DWORD)TRUST_E_NOSIGNATURE},
        {"text.msi", (DWORD)TRUST_E_SUBJECT_FORM_UNKNOWN},
        {"absent.msi", ERROR_FILE_NOT_FOUND},
    };
    Trust("Root.pem", "ca.pem");
    for (const auto& c : cases) {
        DWORD lastError = 0;
        EXPECT_EQ(Verify(c.Name, &lastError), TRUST_E_NOSIGNATURE) << c.Name;
        EXPECT_EQ(lastError, c.LastError) << c.Name;
    }
}

TEST_F(TrustTest, StructuresOfAnotherSizeOrActionAreRefused)
{
    std::u16string path = hyl::WindowsPathOf(Work + "/signed.msi");
    WINTRUST_FILE_INFO file = {sizeof(file), path.c_str(), nullptr, nullptr};
    // Sets the size and zeroes the rest, so the state handle starts null for the last check.
    WINTRUST_DATA data = {sizeof(data)};
    data.dwUIChoice = WTD_UI_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    data.cbStruct = 80;
    EXPECT_EQ(WinVerifyTrust(nullptr, &action, &data), (LONG)ERROR_INVALID_PARAMETER);
    data.cbStruct = sizeof(data);
    file.cbStruct = 24;
    EXPECT_EQ(WinVerifyTrust(nullptr, &action, &data), (LONG)ERROR_INVALID_PARAMETER);
    // Put back so that the action alone is wrong in the next call; each step breaks one thing.
    file.cbStruct = sizeof(file);
    GUID other = action;
    other.Data1 ^= 1;
    EXPECT_EQ(WinVerifyTrust(nullptr, &other, &data), TRUST_E_ACTION_UNKNOWN);
    data.dwUIChoice = WTD_UI_ALL;
    EXPECT_EQ(WinVerifyTrust(nullptr, &action, &data), (LONG)ERROR_INVALID_PARAMETER);
    // Refused calls return before a state is made, so none of them needs a CLOSE.
    EXPECT_EQ(data.hWVTStateData, nullptr);
}

} // namespace
