/*
 * Makes real installer packages, with real certificates and signatures, for tests that verify,
 * extract or install them. SetUp prepares the folders under the emulated machine's Root, and
 * BuildPackage then fills Work with the unsigned and the signed package, two unrelated roots and
 * the signer's certificate. TrustRoot and ChangePayload work on what BuildPackage left there, so
 * they come after it. TrustRoot chooses which root the machine accepts, and ChangePayload damages
 * a package after signing.
 */
#include "signed_package.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

void SignedPackageTest::SetUp()
{
    MachineFolderTest::SetUp();
    Work = Root + "/work";
    std::filesystem::create_directories(Work + "/Binary");
    std::filesystem::create_directories(Root + "/certificates");
}

void SignedPackageTest::BuildPackage(std::string const& Payload)
{
    std::filesystem::copy_file(Payload, Work + "/Binary/vcredist_x64.ibd",
        std::filesystem::copy_options::overwrite_existing);
    std::ofstream(Work + "/Binary/empty.ibd");
    // Three header lines come first: the column names, their types, then the table with its key.
    // In the rows that follow, the Data column names a file in the Binary folder whose content
    // becomes the row's stream.
    std::ofstream(Work + "/Binary.idt") << "Name\tData\ns72\tv0\nBinary\tName\n"
                                           "vcredist_x64\tvcredist_x64.ibd\nempty\tempty.ibd\n";
    std::ofstream(Work + "/leaf.ext") << "extendedKeyUsage=codeSigning\nbasicConstraints=CA:FALSE\n";
    // The && chain stops at the first command that fails, so a missing tool fails the build as a
    // whole. Work goes into the command without quotes and must hold no blanks.
    std::string commands = "cd " + Work + " && rm -f unsigned.msi signed.msi && msibuild unsigned.msi -i Binary.idt"
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj /CN=HylSetupTestCA -days 2"
        "    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign"
        " && openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -subj /CN=OtherCA -days 2"
        "    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign"
        " && openssl req -newkey rsa:2048 -nodes -keyout leaf.key -out leaf.csr -subj /CN=HylSetupTestSigner"
        " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 2"
        "    -extfile leaf.ext"
        " && osslsigncode sign -certs leaf.pem -key leaf.key -in unsigned.msi -out signed.msi";
    // The parentheses make the redirection apply to all the commands, not just the last.
    ASSERT_EQ(std::system(("(" + commands + ") >/dev/null 2>&1").c_str()), 0);
}

void SignedPackageTest::TrustRoot(std::string const& Certificate)
{
    std::filesystem::copy_file(Work + "/" + Certificate, Root + "/certificates/Root.pem",
        std::filesystem::copy_options::overwrite_existing);
}

void SignedPackageTest::ChangePayload(std::string const& Name)
{
    std::string payload;
    {
        std::ifstream in(Work + "/Binary/vcredist_x64.ibd", std::ios::binary);
        payload.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::fstream file(Work + "/" + Name, std::ios::in | std::ios::out | std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The start of the payload, at most 256 bytes, is searched for in the package to find where
    // its stream lies.
    size_t at = all.find(payload.substr(0, 256));
    ASSERT_NE(at, std::string::npos);
    // A file stream needs a seek between reading and writing. Flipping the lowest bit of one byte,
    // 0x41 to 0x40 for example, keeps the package's size and structure, so only the signed digest
    // no longer fits.
    file.seekp((std::streamoff)at + 100);
    file.put((char)(all[at + 100] ^ 1));
}
