// PymCNGInstaller as an administrator runs it: its command line, its messages and exit codes,
// what it leaves in the CNG configuration, and what an application opens afterwards.
#include "host_fixture.h"

#include <bcrypt.h>
#include <winreg.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <hyl/manifest.h>

namespace {

// Also spelled out in narrow text in the expected outputs and lists below, so a new name has to
// change in both places. It is part of the registry path in Registration as well.
#define HYL_PROVIDER u"Norvex HYL Provider"
// The user id for runs by a standard user; Install otherwise starts the program as 0.
#define NOBODY 65534

// Ends without a newline: the expectations add one themselves before whatever follows the banner.
const char Banner[] = "Norvex HYL CNG provider installer. Copyright (c) Norvex. All rights reserved.";

// Compared character by character, so tabs, blank lines and the missing final newline all count.
// The tests also pass -hash and -top, which this text does not list.
const char Usage[] = "PymCNGInstaller helps you manage the Norvex HYL CNG provider.\n"
                     "\n"
                     "Usage: PymCNGInstaller -enum |\n"
                     "                       -register -aes|-aes_xts|-rsa|-ecdh|-ecdsa|-rsasign|-all[:top] |\n"
                     "                       -unregister\n"
                     "\n"
                     "       Command-line options\n"
                     "       --------------------\n"
                     "\t-enum\t\tPrints the list of registered CNG providers.\n"
                     "\t-register [-aes|-aes_xts|-rsa|-ecdh|-ecdsa|-rsasign|-all[:top]]\n"
                     "\t\t\tRegisters the Norvex HYL CNG provider for specified\n"
                     "\t\t\talgorithms (or all supported algorithms).\n"
                     "\t\t\tWhen followed by :top, the provider will be registered\n"
                     "\t\t\twith TOP priority, otherwise LOW priority will be used.\n"
                     "\t-unregister\tUnregisters the Norvex HYL provider from the CNG\n"
                     "\t\t\tprovider list.";

// Ends with a newline because the algorithm lines follow directly: three spaces, the name padded
// to 11 columns, then the priority.
const char Registered[] = "Done registering HYL CNG providers.\nFollowing algorithm(s) registered:\n";

std::string Narrow(PCWSTR Text)
{
    // Cuts each UTF-16 unit down to one char, which keeps the text intact for ASCII names such as
    // those compared here.
    std::u16string_view text(Text);
    return std::string(text.begin(), text.end());
}

size_t Count(const std::string& Text, const std::string& Part)
{
    size_t count = 0;
    // The search resumes one character after the last hit, so overlapping hits count too: "aa" is
    // found twice in "aaa".
    for (size_t at = Text.find(Part); at != std::string::npos; at = Text.find(Part, at + 1)) {
        ++count;
    }
    return count;
}

class PymCNGInstallerTest : public KernelHostTest {
protected:
    void TearDown() override
    {
        // Runs even when a test stops at a failed ASSERT, so a Windows version set by one test
        // cannot reach the next one in the same process.
        unsetenv("HYL_WINDOWS_VERSION");
        KernelHostTest::TearDown();
    }

    // Runs the installer with any command line, -unregister and -enum included, and by default as
    // user 0.
    ClientResult Install(const std::vector<std::string>& Arguments, uid_t Uid = 0)
    {
        std::vector<std::string> command = {INSTALLER_PATH};
        command.insert(command.end(), Arguments.begin(), Arguments.end());
        return RunProgram(command, Uid);
    }

    // The providers of a function in the default context's order that have an image of the mode.
    static std::string Resolved(PCWSTR Function, ULONG Interface, ULONG Mode)
    {
        ULONG size = 0;
        // A null pointer on entry makes CNG allocate the buffer itself, which is why it goes back
        // through BCryptFreeBuffer.
        CRYPT_PROVIDER_REFS* refs = nullptr;
        if (BCryptResolveProviders(nullptr, Interface, Function, nullptr, Mode, CRYPT_ALL_PROVIDERS, &size, &refs) !=
            STATUS_SUCCESS) {
            // No expectation here is an empty string, so a failed resolution shows up as a
            // mismatch.
            return "";
        }
        std::string names;
        for (ULONG i = 0; i < refs->cProviders; ++i) {
            // The separator goes before every name but the first, so two providers read "A, B" and
            // the string shows their priority.
            names += (i == 0 ? "" : ", ") + Narrow(refs->rgpProviders[i]->pszProvider);
        }
        BCryptFreeBuffer(refs);
        return names;
    }

    // Whether the provider has an entry in the function's list (taking it off).
    static bool Listed(PCWSTR Function, ULONG Interface)
    {
        // The status of the removal is the answer, so asking twice about one entry gives true and
        // then false, and a later -unregister reports that entry as missing.
        return BCryptRemoveContextFunctionProvider(CRYPT_LOCAL, nullptr, Interface, Function, HYL_PROVIDER) ==
               STATUS_SUCCESS;
    }
};

// The keys and values under a key of HKLM, one line each, in the hive's order; empty when the key
// is absent.
std::string Tree(const std::u16string& Path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, Path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
        return "";
    }
    // A key that opens yields at least its path line, even with nothing under it, so it cannot be
    // mistaken for an absent one.
    std::string tree = Narrow(Path.c_str()) + "\n";
    for (DWORD index = 0;; ++index) {
        WCHAR name[256];
        // Set again on every pass, because the call replaces both the name length and the data
        // size with the lengths it found; a short value would otherwise shrink the room for the
        // next one.
        DWORD length = ARRAYSIZE(name);
        BYTE data[4096];
        DWORD size = sizeof(data), type = 0;
        if (RegEnumValueW(key, index, name, &length, nullptr, &type, data, &size) != ERROR_SUCCESS) {
            break;
        }
        // The data goes in as raw bytes with its exact size, nulls included. The text serves for
        // comparing two states rather than for reading.
        tree += "  " + Narrow(name) + " " + std::to_string(type) + " " + std::string((char*)data, size) + "\n";
    }
    for (DWORD index = 0;; ++index) {
        WCHAR name[256];
        DWORD length = ARRAYSIZE(name);
        if (RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
            break;
        }
        // Each subkey is opened again by its full path from HKLM, so its lines come after the
        // values of its parent.
        tree += Tree(Path + u"\\" + name);
    }
    RegCloseKey(key);
    return tree;
}

const std::u16string Cryptography = u"SYSTEM\\CurrentControlSet\\Control\\Cryptography";
// Built from Cryptography, so it has to stay below it: constants in one source file are
// initialized in the order they are defined. A Tree of Cryptography therefore covers this key too.
const std::u16string Registration = Cryptography + u"\\Providers\\" + HYL_PROVIDER;

// The command word is matched without regard to case and echoed as typed, but -AES selects
// nothing. AES and SHA stay at Low priority even with :top, "-rsa:top -rsa" stays at Top, and
// "-top" takes in neither AES nor AES-XTS. The summary has its own order: -ecdsa before -ecdh:top
// still prints ECDH first.
TEST_F(PymCNGInstallerTest, CommandLinesAnswerWithTheirMessagesAndExitCodes)
{
    // The cases share one machine and their order counts. The last one prints just its closing
    // line because the registrations before it left every entry in place; on an empty machine each
    // missing entry would add a line of its own.
    struct {
        std::vector<std::string> Arguments;
        int ExitCode;
        std::string Output; // after the banner line
    } cases[] = {
        {{}, 1, Usage},
        {{"-register"}, 1, "*** \"-register\" command-line option requires one or more parameters\n\n" + std::string(Usage)},
        {{"-REGISTER"}, 1, "*** \"-REGISTER\" command-line option requires one or more parameters\n\n" + std::string(Usage)},
        {{"-install", "-rsa"}, 1, "*** Unrecognized command-line option: \"-install\"\n\n" + std::string(Usage)},
        {{"-register", "-AES", "-none", "aes"}, 1,
            "*** \"-register\" command-line options select no algorithm\n\n" + std::string(Usage)},
        {{"-Register", "rsa"}, 1, "*** \"-Register\" command-line options select no algorithm\n\n" + std::string(Usage)},
        {{"-register", "-aes:top"}, 0, std::string(Registered) + "   AES        as Low priority"},
        {{"-register", "-aes_xts"}, 0, std::string(Registered) + "   AES-XTS    as Low priority"},
        {{"-register", "-rsasign"}, 0, std::string(Registered) + "   RSA_SIGN   as Low priority"},
        {{"-register", "-rsa:top", "-rsa"}, 0, std::string(Registered) + "   RSA        as Top priority"},
        {{"-register", "-ecdsa", "-ecdh:top"}, 0,
            std::string(Registered) + "   ECDH       as Top priority\n   ECDSA      as Low priority"},
        {{"-register", "-top"}, 0,
            std::string(Registered) + "   ECDH       as Top priority\n   ECDSA      as Top priority\n"
                                      "   RSA        as Top priority\n   RSA_SIGN   as Top priority\n"
                                      "   SHA        as Low priority"},
        {{"-register", "-all:top"}, 0,
            std::string(Registered) + "   AES        as Low priority\n   AES-XTS    as Top priority\n"
                                      "   ECDH       as Top priority\n   ECDSA      as Top priority\n"
                                      "   RSA        as Top priority\n   RSA_SIGN   as Top priority\n"
                                      "   SHA        as Low priority"},
        {{"-Unregister", "ignored"}, 0, "Done unregistering all HYL CNG providers."},
    };
    for (const auto& c : cases) {
        ClientResult result = Install(c.Arguments);
        // Names the failing command line in the message, since the checks let the loop go on to
        // the next case.
        std::string joined;
        for (const std::string& argument : c.Arguments) {
            joined += argument + " ";
        }
        EXPECT_EQ(result.ExitCode, c.ExitCode) << joined;
        EXPECT_EQ(result.Output, std::string(Banner) + (c.Output.empty() ? "" : "\n" + c.Output)) << joined;
    }
}

TEST_F(PymCNGInstallerTest, AllAtTheTopOrdersTheContextAndAnApplicationReachesTheImage)
{
    // Puts a user-mode image in place before anything is registered. The first open below still
    // gets the primitive provider, which shows that the image alone is not enough.
    InstallUserImage(ROUTE_PROVIDER_PATH);
    // Each call starts a new process, so it opens the algorithm under the configuration of that
    // moment. The word after the status tells which provider answered.
    auto application = [&](const char* Algorithm) {
        return RunProgram({ROUTE_CLIENT_PATH, "open", Algorithm}).Output;
    };
    EXPECT_EQ(application("RSA"), "0x00000000 primitive");
    ASSERT_EQ(Install({"-register", "-all:top"}).ExitCode, 0);

    EXPECT_EQ(Resolved(u"RSA", BCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE, CRYPT_UM),
        "Norvex HYL Provider, Microsoft Primitive Provider");
    EXPECT_EQ(Resolved(u"RSA_SIGN", BCRYPT_SIGNATURE_INTERFACE, CRYPT_UM),
        "Norvex HYL Provider, Microsoft Primitive Provider");
    EXPECT_EQ(Resolved(u"ECDH", BCRYPT_SECRET_AGREEMENT_INTERFACE, CRYPT_UM),
        "Norvex HYL Provider, Microsoft Primitive Provider");
    EXPECT_EQ(Resolved(u"ECDSA_P384", BCRYPT_SIGNATURE_INTERFACE, CRYPT_UM),
        "Norvex HYL Provider, Microsoft Primitive Provider");
    // CNG knows this algorithm as XTS-AES, while the installer's messages call it AES-XTS.
    EXPECT_EQ(Resolved(u"XTS-AES", BCRYPT_CIPHER_INTERFACE, CRYPT_KM),
        "Norvex HYL Provider, Microsoft Primitive Provider");
    // AES is the exception to :top: the provider goes below Microsoft's in kernel mode, and in
    // user mode it does not resolve at all.
    EXPECT_EQ(Resolved(u"AES", BCRYPT_CIPHER_INTERFACE, CRYPT_KM), "Microsoft Primitive Provider, Norvex HYL Provider");
    EXPECT_EQ(Resolved(u"AES", BCRYPT_CIPHER_INTERFACE, CRYPT_UM), "Microsoft Primitive Provider");

    EXPECT_EQ(application("RSA"), "0x00000000 image");
    EXPECT_EQ(application("ECDSA_P256"), "0x00000000 image");
    EXPECT_EQ(application("XTS-AES"), "0x00000000 primitive"); // its image is kernel-mode only
    EXPECT_EQ(application("SHA256"), "0x00000000 primitive");

    ClientResult removed = Install({"-unregister"});
    EXPECT_EQ(removed.ExitCode, 0);
    // An exact match, so no removal reported a missing entry: -all:top had added everything that
    // -unregister tries to take off.
    EXPECT_EQ(removed.Output, std::string(Banner) + "\nDone unregistering all HYL CNG providers.");
    EXPECT_EQ(application("RSA"), "0x00000000 primitive");
    EXPECT_EQ(Resolved(u"XTS-AES", BCRYPT_CIPHER_INTERFACE, CRYPT_KM), "Microsoft Primitive Provider");
}

// Registrations and removals started at once: each registration, context addition and removal
// is whole or absent, so the machine holds the registration of one run or none, and a run that
// succeeded left its own.
TEST_F(PymCNGInstallerTest, RunsStartedAtOnceLeaveOneWholeRegistrationOrNone)
{
    ASSERT_EQ(Install({"-register", "-all:top"}).ExitCode, 0);
    // Taken after one run on its own, as the measure for the runs at once. The first is the
    // provider's key, the second the whole Cryptography branch around it.
    const std::string whole = Tree(Registration), configuration = Tree(Cryptography);
    // Without this, an unreadable key would make both texts empty and the comparisons below would
    // pass without proving anything.
    ASSERT_NE(whole, "");
    auto atOnce = [&](size_t Removals) {
        std::vector<std::future<ClientResult>> runs;
        for (size_t i = 0; i < 6; ++i) {
            // The first runs are the removals: with Removals at 2, runs 0 and 1 unregister and
            // runs 2 to 5 register.
            std::vector<std::string> arguments = i < Removals ? std::vector<std::string>{"-unregister"}
                                                              : std::vector<std::string>{"-register", "-all:top"};
            // The async policy gives each run its own thread; a deferred one would wait for get()
            // and run them one after another. The arguments are captured by copy because the local
            // vector ends with this pass of the loop.
            runs.push_back(std::async(std::launch::async, [this, arguments] { return Install(arguments); }));
        }
        std::vector<ClientResult> results;
        // Waits for all six, so the registry is read after the last run has ended.
        for (auto& run : runs) {
            results.push_back(run.get());
        }
        return results;
    };
    for (int round = 0; round < 2; ++round) {
        // Six equal registrations over an existing one: each has to succeed, and together they
        // must leave exactly what a single run leaves, without duplicate entries.
        for (const ClientResult& result : atOnce(0)) {
            EXPECT_EQ(result.ExitCode, 0) << result.Output;
            EXPECT_NE(result.Output.find("Following algorithm(s) registered"), std::string::npos) << result.Output;
        }
        EXPECT_EQ(Tree(Cryptography), configuration) << "round " << round;
    }
    for (int round = 0; round < 2; ++round) {
        // The results are dropped: with removals in between, the exit codes depend on timing. What
        // is checked is the provider's key, which must be complete or gone.
        atOnce(2);
        std::string left = Tree(Registration);
        EXPECT_TRUE(left == whole || left.empty()) << left;
    }
}

TEST_F(PymCNGInstallerTest, HashesGoToTheBottomWithoutAnyImage)
{
    ASSERT_EQ(Install({"-register", "-hash"}).Output, std::string(Banner) + "\n" + Registered + "   SHA        as Low priority");
    for (PCWSTR hash : {u"SHA1", u"SHA256", u"SHA384", u"SHA512", u"MD5"}) {
        // Has to come before Listed, which takes the entry off. The two checks together show a
        // provider that is in the list but does not resolve, because it has no user-mode image for
        // the hash.
        EXPECT_EQ(Resolved(hash, BCRYPT_HASH_INTERFACE, CRYPT_UM), "Microsoft Primitive Provider");
        EXPECT_TRUE(Listed(hash, BCRYPT_HASH_INTERFACE)) << Narrow(hash);
    }
}

TEST_F(PymCNGInstallerTest, UnregisteringAnEmptyMachineReportsEachRemovalAndSucceeds)
{
    ClientResult result = Install({"-unregister"});
    // A missing entry is reported but is not a failure: the exit code stays 0, unlike the 2 for a
    // refused call.
    EXPECT_EQ(result.ExitCode, 0);
    EXPECT_EQ(Count(result.Output, "BCryptRemoveContextFunctionProvider with "), 17u);
    // The newline in the pattern leaves out the closing BCryptUnregisterProvider line, which has
    // the same code but ends the output. Without it the count would be 18.
    EXPECT_EQ(Count(result.Output, "failed with error code 0xc0000225\n"), 17u);
    EXPECT_NE(result.Output.find("BCryptRemoveContextFunctionProvider with ECDSA_P256 failed"), std::string::npos);
    EXPECT_NE(result.Output.find("BCryptRemoveContextFunctionProvider with AES-XTS failed"), std::string::npos);
    EXPECT_TRUE(result.Output.ends_with("\nBCryptUnregisterProvider failed with error code 0xc0000225"));
}

// Its manifest requires an administrator: a standard user's start is refused before it runs,
// with ERROR_ELEVATION_REQUIRED (the low 8 bits of it here).
TEST_F(PymCNGInstallerTest, AStandardUsersStartIsRefusedBeforeItRuns)
{
    // Gives the refused runs something to change: a removal that got through would lose this
    // entry, and a registration would add ECDH_P256.
    ASSERT_EQ(Install({"-register", "-rsa"}).ExitCode, 0);
    for (const std::vector<std::string>& arguments :
        std::vector<std::vector<std::string>>{{"-register", "-all"}, {"-unregister"}, {"-enum"}}) {
        ClientResult refused = Install(arguments, NOBODY);
        // An exit status keeps 8 bits: 740 is 0x2E4, so 0xE4, or 228, arrives here.
        EXPECT_EQ(refused.ExitCode, ERROR_ELEVATION_REQUIRED & 0xFF) << arguments[0];
        // Not even the banner appears, so the program itself never started.
        EXPECT_EQ(refused.Output, "") << arguments[0];
    }
    EXPECT_EQ(Resolved(u"RSA", BCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE, CRYPT_UM),
        "Microsoft Primitive Provider, Norvex HYL Provider");
    EXPECT_EQ(Resolved(u"ECDH_P256", BCRYPT_SECRET_AGREEMENT_INTERFACE, CRYPT_UM), "Microsoft Primitive Provider");
}

// The program without its manifest, run by a standard user, meets CNG's refusals.
TEST_F(PymCNGInstallerTest, ACallThatFailsEndsWithExitCodeTwo)
{
    std::string const unmarked = Root + "/PymCNGInstaller";
    // Writes the result to a new file under Root and leaves the installed program as it is for the
    // other tests.
    ASSERT_EQ(RunProgram({"/usr/bin/objcopy", "--remove-section", HYL_MANIFEST_SECTION, INSTALLER_PATH, unmarked})
                  .ExitCode,
        0);
    // Unlike Install, this starts the copy without the manifest, and as a standard user.
    auto install = [&](const std::vector<std::string>& Arguments) {
        std::vector<std::string> command = {unmarked};
        command.insert(command.end(), Arguments.begin(), Arguments.end());
        return RunProgram(command, NOBODY);
    };
    ClientResult refused = install({"-register", "-rsa"});
    EXPECT_EQ(refused.ExitCode, 2);
    // One line after the banner: the run stops at the first refused call and does not go on to the
    // context lists.
    EXPECT_EQ(refused.Output, std::string(Banner) + "\nBCryptRegisterProvider failed with error code 0xc0000022");

    // A real registration by the administrator, so that the refused removal below has an entry to
    // leave alone.
    ASSERT_EQ(Install({"-register", "-rsa"}).ExitCode, 0);
    ClientResult removal = install({"-unregister"});
    EXPECT_EQ(removal.ExitCode, 2);
    // The removal does go on after a refusal and tries all 17 entries. Just RSA is registered, yet
    // every line has the same code, so the refusal comes ahead of any report of a missing entry.
    EXPECT_EQ(Count(removal.Output, "failed with error code 0xc0000022\n"), 17u);
    EXPECT_EQ(Resolved(u"RSA", BCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE, CRYPT_UM),
        "Microsoft Primitive Provider, Norvex HYL Provider");
}

TEST_F(PymCNGInstallerTest, EnumListsRegistrationsResolutionsClassesAndCipherSuites)
{
    ASSERT_EQ(Install({"-register", "-rsa:top"}).ExitCode, 0);
    // The command word is accepted in capitals, and the extra argument has no effect.
    ClientResult result = Install({"-ENUM", "ignored"});
    EXPECT_EQ(result.ExitCode, 0);
    const std::string& out = result.Output;
    EXPECT_NE(out.find(std::string(Banner) + "\nMicrosoft Primitive Provider\nNorvex HYL Provider\n"), std::string::npos);
    // The registered list does not follow priority: Microsoft comes first there although RSA was
    // registered at the top. The order shows in the user-mode list, and the kernel-mode list
    // leaves the provider out.
    EXPECT_NE(out.find("\nRegistered Providers for RSA:\n\tMicrosoft Primitive Provider\n\tNorvex HYL Provider\n"
                       "\n\tResolved Kernel-mode Providers for RSA:\n\t    Microsoft Primitive Provider\n"
                       "\n\tResolved User-mode Providers for RSA:\n\t    Norvex HYL Provider\n"
                       "\t    Microsoft Primitive Provider\n"),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("\nRegistered Providers for DH:\n\tMicrosoft Primitive Provider\n"), std::string::npos);
    EXPECT_NE(out.find("\nRegistered Providers for XTS-AES:\n"), std::string::npos);
    EXPECT_NE(out.find("\nRegistered Providers for TLS1_2_KDF:\n"), std::string::npos);
    EXPECT_NE(out.find("\nCipher Algorithms:\n\tRC2\n"), std::string::npos);
    EXPECT_NE(out.find("\nSignature Algorithms:\n\tRSA_SIGN\n"), std::string::npos);
    EXPECT_NE(out.find("\nKey Derivation Algorithms:\n"), std::string::npos);
    // Stops at the common prefix, so the test does not depend on which suite comes first.
    EXPECT_NE(out.find("\n\nListing Cipher Suites:\n\tTLS_"), std::string::npos);
}

TEST_F(PymCNGInstallerTest, BeforeWindows10TheNewerAlgorithmsAreLeftOut)
{
    // Set in the test process so that the installer runs started from it inherit it; TearDown
    // clears it again.
    setenv("HYL_WINDOWS_VERSION", "6.3", 1);
    EXPECT_EQ(Install({"-register", "-all:top"}).Output,
        std::string(Banner) + "\n" + Registered +
            "   AES        as Low priority\n   RSA        as Top priority\n   RSA_SIGN   as Top priority\n"
            "   SHA        as Low priority");
    // All three options are valid but are dropped for this version, which ends in the same message
    // as a command line that names no algorithm.
    ClientResult none = Install({"-register", "-aes_xts", "-ecdh", "-ecdsa"}); // no check passes
    EXPECT_EQ(none.ExitCode, 1);
    EXPECT_TRUE(none.Output.starts_with(std::string(Banner) + "\n*** \"-register\" command-line options select no "
                                                               "algorithm\n"))
        << none.Output;

    // "-top" checks nothing: ECDSA and ECDH get their named-curve entries only.
    ASSERT_EQ(Install({"-register", "-top"}).ExitCode, 0);
    // Listed also removes these two entries, and the count at the end of the test relies on that.
    EXPECT_TRUE(Listed(u"ECDSA_P521", BCRYPT_SIGNATURE_INTERFACE));
    EXPECT_TRUE(Listed(u"ECDH_P256", BCRYPT_SECRET_AGREEMENT_INTERFACE));
    EXPECT_FALSE(Listed(u"ECDSA", BCRYPT_SIGNATURE_INTERFACE));
    EXPECT_FALSE(Listed(u"ECDH", BCRYPT_SECRET_AGREEMENT_INTERFACE));

    ClientResult listing = Install({"-enum"});
    EXPECT_EQ(listing.Output.find("for XTS-AES:"), std::string::npos);
    // The colon matters: the names with a curve, such as ECDH_P256, may still be listed and must
    // not match.
    EXPECT_EQ(listing.Output.find("for ECDH:"), std::string::npos);
    EXPECT_EQ(listing.Output.find("for ECDSA:"), std::string::npos);
    EXPECT_EQ(listing.Output.find("TLS1_1_KDF:"), std::string::npos);
    EXPECT_EQ(listing.Output.find("Key Derivation Algorithms:"), std::string::npos);
    EXPECT_EQ(listing.Output.find("Cipher Suites"), std::string::npos);
    // Shows that the listing did reach the algorithm classes, so the missing sections above were
    // left out and not cut off.
    EXPECT_NE(listing.Output.find("\nSignature Algorithms:\n"), std::string::npos);

    ClientResult removal = Install({"-unregister"});
    EXPECT_EQ(removal.ExitCode, 0);
    // The two entries taken off above are missing; XTS-AES and the generic names are not tried.
    EXPECT_EQ(Count(removal.Output, "BCryptRemoveContextFunctionProvider with "), 2u);
    EXPECT_NE(removal.Output.find("with ECDSA_P521 failed"), std::string::npos);
    EXPECT_NE(removal.Output.find("with ECDH_P256 failed"), std::string::npos);
    EXPECT_EQ(removal.Output.find("with AES-XTS"), std::string::npos);
    // The space before "failed" keeps the ECDSA_P521 line from matching.
    EXPECT_EQ(removal.Output.find("with ECDSA failed"), std::string::npos);
}

} // namespace
