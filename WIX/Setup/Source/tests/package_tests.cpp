// The package's signature verdicts and the extraction of its Binary rows into new files.
#include "Package.h"

#include "signed_package.h"

#include <hyl/windows_path.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

// Reads in binary so that the bytes compare exactly. A file that cannot be opened gives an empty
// string, which is why the test of the empty row also asks whether the file exists.
std::string Content(std::string const& Path)
{
    std::ifstream file(Path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

class PackageTest : public SignedPackageTest {
protected:
    void SetUp() override
    {
        // The base class creates the Work folder that BuildPackage fills, so it goes first.
        SignedPackageTest::SetUp();
        BuildPackage(RECORDER_PATH);
    }

    std::u16string PathOf(std::string const& Name) const { return hyl::WindowsPathOf(Work + "/" + Name); }
};

TEST_F(PackageTest, OnlyASignatureOfATrustedRootOverTheUnchangedPackagePasses)
{
    // The change is made to a copy, since the first two cases need signed.msi as it was signed.
    std::filesystem::copy_file(Work + "/signed.msi", Work + "/changed.msi");
    ChangePayload("changed.msi");
    struct {
        const char* Name;
        const char* Root;
        LONG Result;
    } const cases[] = {
        {"signed.msi", "ca.pem", 0},
        {"signed.msi", "other.pem", TRUST_E_SUBJECT_NOT_TRUSTED},
        {"changed.msi", "ca.pem", TRUST_E_BAD_DIGEST},
        {"unsigned.msi", "ca.pem", TRUST_E_NOSIGNATURE},
        {"absent.msi", "ca.pem", TRUST_E_NOSIGNATURE},
    };
    // The root is set anew for each case because TrustRoot replaces the one trusted certificate.
    // The same signed.msi gives 0 under ca.pem and TRUST_E_SUBJECT_NOT_TRUSTED under other.pem.
    // VerifyFileSignature must be true exactly where the detailed result is 0, so an absent file
    // is false as well.
    for (auto const& c : cases) {
        TrustRoot(c.Root);
        EXPECT_EQ(WinVerifyTrustFile(PathOf(c.Name).c_str()), c.Result) << c.Name << " " << c.Root;
        EXPECT_EQ(VerifyFileSignature(PathOf(c.Name).c_str()), c.Result == 0) << c.Name << " " << c.Root;
    }
}

TEST_F(PackageTest, ExtractsARowIntoANewFile)
{
    std::u16string package = PathOf("signed.msi");
    ASSERT_TRUE(ExtractBinary(package.c_str(), u"vcredist_x64", PathOf("out.exe").c_str()));
    EXPECT_EQ(Content(Work + "/out.exe"), Content(RECORDER_PATH));
    // A row without data is a success and must leave a file of length 0, unlike the failures
    // below, which leave none.
    ASSERT_TRUE(ExtractBinary(package.c_str(), u"empty", PathOf("empty.bin").c_str()));
    EXPECT_TRUE(std::filesystem::exists(Work + "/empty.bin"));
    EXPECT_EQ(std::filesystem::file_size(Work + "/empty.bin"), 0u);
}

TEST_F(PackageTest, FailedExtractionLeavesNoTarget)
{
    std::u16string package = PathOf("signed.msi");
    std::ofstream(Work + "/text.msi") << "no package";
    // Each case breaks one thing: the row is not in the package, the package does not exist, the
    // package is plain text, or the target's folder is missing. Each has its own target name, so a
    // file left by one case cannot be taken for another's.
    struct {
        const char* Package;
        const char16_t* Row;
        const char* Target;
    } const cases[] = {
        {"signed.msi", u"vcredist_x86", "row.exe"},
        {"absent.msi", u"vcredist_x64", "package.exe"},
        {"text.msi", u"vcredist_x64", "text.exe"},
        {"signed.msi", u"vcredist_x64", "missing/folder.exe"},
    };
    for (auto const& c : cases) {
        EXPECT_FALSE(ExtractBinary(PathOf(c.Package).c_str(), c.Row, PathOf(c.Target).c_str())) << c.Target;
        EXPECT_FALSE(std::filesystem::exists(Work + "/" + c.Target)) << c.Target;
    }
    // A file already at the target is never written through.
    std::ofstream(Work + "/planted.exe") << "planted";
    // The row and package are valid here, so the existing file is the only reason to fail, and its
    // content must survive.
    EXPECT_FALSE(ExtractBinary(package.c_str(), u"vcredist_x64", PathOf("planted.exe").c_str()));
    EXPECT_EQ(Content(Work + "/planted.exe"), "planted");
}

} // namespace
