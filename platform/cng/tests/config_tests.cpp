// The provider configuration: registrations, context tables and their resolution, kept in the
// machine's registry and seen by every process of the machine.
#include "machine_folder.h"

#include <bcrypt.h>

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Checks provider registrations and context tables by writing them through the BCrypt
// configuration calls and reading them back as lists of narrow strings. A test usually registers
// Registration under the test name, puts it in a function's list with Add, and lets Resolve show
// the resulting order and images. Registered and ProvidersOf read registrations instead, so they
// don't depend on context entries. RunClient repeats a read or a write from a second process,
// optionally as another user. The expected lists assume that a test starts with nothing but the
// built-in provider.
#define TEST_PROVIDER u"Test Provider"

// Cuts each UTF-16 unit to one char, which is faithful only for ASCII names such as those used
// here. Text must be non-null and terminated, since the view finds its length by scanning for the
// zero.
std::string Narrow(PCWSTR Text)
{
    std::u16string_view text(Text);
    return std::string(text.begin(), text.end());
}

// The registration structures hold non-const pointers, so the literals' const is cast away;
// nothing may write through these pointers.
PWSTR RsaFunctions[] = {(PWSTR)u"RSA"};
PWSTR EcdhFunctions[] = {(PWSTR)u"ECDH_P256", (PWSTR)u"ECDH"};
// The third field counts the entries of the function array and has to be changed together with it.
CRYPT_INTERFACE_REG RsaInterface = {BCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE, CRYPT_LOCAL, 1, RsaFunctions};
CRYPT_INTERFACE_REG EcdhInterface = {BCRYPT_SECRET_AGREEMENT_INTERFACE, CRYPT_LOCAL, 2, EcdhFunctions};
// The user image offers RSA and ECDH, the kernel image RSA alone. That difference lets the tests
// show that a resolution looks at the image of the mode asked for.
PCRYPT_INTERFACE_REG UserInterfaces[] = {&RsaInterface, &EcdhInterface};
PCRYPT_INTERFACE_REG KernelInterfaces[] = {&RsaInterface};
CRYPT_IMAGE_REG UserImage = {(PWSTR)u"test.dll", 2, UserInterfaces};
CRYPT_IMAGE_REG KernelImage = {(PWSTR)u"Test.sys", 1, KernelInterfaces};
// Shared by the tests as a plain valid registration; the leading 0 and nullptr mean that it has no
// aliases.
CRYPT_PROVIDER_REG Registration = {0, nullptr, &UserImage, &KernelImage};

// Provider names of a resolution, with their images: "provider=image".
std::vector<std::string> Resolve(PCWSTR Function, ULONG Interface, ULONG Mode, ULONG Flags = CRYPT_ALL_PROVIDERS,
    PCWSTR Provider = nullptr, NTSTATUS Expected = STATUS_SUCCESS)
{
    std::vector<std::string> found;
    ULONG size = 0;
    // A null pointer asks the call to allocate the result itself, which is why it goes back
    // through BCryptFreeBuffer.
    CRYPT_PROVIDER_REFS* refs = nullptr;
    NTSTATUS status = BCryptResolveProviders(nullptr, Interface, Function, Provider, Mode, Flags, &size, &refs);
    EXPECT_EQ(status, Expected);
    // An expected failure ends here too, before refs is touched, so callers that pass a failing
    // Expected can ignore the empty list.
    if (status != STATUS_SUCCESS) {
        return found;
    }
    for (ULONG i = 0; i < refs->cProviders; ++i) {
        const CRYPT_PROVIDER_REF* ref = refs->rgpProviders[i];
        EXPECT_EQ(ref->dwInterface, Interface);
        EXPECT_EQ(Narrow(ref->pszFunction), Narrow(Function));
        const CRYPT_IMAGE_REF* image = Mode == CRYPT_UM ? ref->pUM : ref->pKM;
        // Only the image of the requested mode may be filled in; the other pointer has to stay
        // null.
        EXPECT_EQ(Mode == CRYPT_UM ? ref->pKM : ref->pUM, nullptr);
        found.push_back(Narrow(ref->pszProvider) + "=" + Narrow(image->pszImage));
    }
    // The names were copied into std::string above, because the strings refs points to are
    // released with it.
    BCryptFreeBuffer(refs);
    return found;
}

// Keeps the order the call returns, and the tests compare that order as well as the names.
std::vector<std::string> Registered()
{
    std::vector<std::string> names;
    ULONG size = 0;
    CRYPT_PROVIDERS* providers = nullptr;
    EXPECT_EQ(BCryptEnumRegisteredProviders(&size, &providers), STATUS_SUCCESS);
    for (ULONG i = 0; i < providers->cProviders; ++i) {
        names.push_back(Narrow(providers->rgpszProviders[i]));
    }
    BCryptFreeBuffer(providers);
    return names;
}

// Lists a provider as soon as its registration names the algorithm: after registration alone, with
// no Add, ECDH already shows the test provider.
std::vector<std::string> ProvidersOf(PCWSTR Algorithm)
{
    std::vector<std::string> names;
    ULONG count = 0;
    BCRYPT_PROVIDER_NAME* list = nullptr;
    EXPECT_EQ(BCryptEnumProviders(Algorithm, &count, &list, 0), STATUS_SUCCESS);
    for (ULONG i = 0; i < count; ++i) {
        names.push_back(Narrow(list[i].pszProviderName));
    }
    BCryptFreeBuffer(list);
    return names;
}

// The null context is the default one, read elsewhere as CRYPT_DEFAULT_CONTEXT. The status is
// returned unchecked so that tests can expect refusals.
NTSTATUS Add(PCWSTR Function, ULONG Interface, ULONG Position, PCWSTR Provider = TEST_PROVIDER)
{
    return BCryptAddContextFunctionProvider(CRYPT_LOCAL, nullptr, Interface, Function, Provider, Position);
}

// Takes off one context entry; the registration itself is ended separately with
// BCryptUnregisterProvider.
NTSTATUS Remove(PCWSTR Function, ULONG Interface, PCWSTR Provider = TEST_PROVIDER)
{
    return BCryptRemoveContextFunctionProvider(CRYPT_LOCAL, nullptr, Interface, Function, Provider);
}

// The config client's output, run as the given user.
std::string RunClient(std::vector<std::string> Arguments, uid_t Uid = 0)
{
    int pipeEnds[2];
    EXPECT_EQ(pipe(pipeEnds), 0);
    pid_t child = fork();
    if (child == 0) {
        // The client's standard output becomes the pipe's write end, so whatever it prints reaches
        // the parent's read loop.
        dup2(pipeEnds[1], 1);
        close(pipeEnds[0]);
        // The group has to change first, because after setuid to an ordinary user the process may
        // no longer change it. Uid 0 means keeping the test's own identity.
        if (Uid != 0 && (setgid(Uid) != 0 || setuid(Uid) != 0)) {
            _exit(3);
        }
        // The pointers lead into Arguments, which lives until execv replaces the process; execv
        // also needs the closing null entry.
        std::vector<char*> argv{(char*)CONFIG_CLIENT_PATH};
        for (std::string& argument : Arguments) {
            argv.push_back(argument.data());
        }
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only if execv fails. _exit leaves without running the exit handlers or flushing
        // the stdio buffers inherited from the test process.
        _exit(4);
    }
    // While the parent held its own copy of the write end, read would never report the end of the
    // output and the loop below would hang.
    close(pipeEnds[1]);
    std::string output;
    char buffer[256];
    // The output is drained before waitpid, so a client that fills the pipe can't block while the
    // parent waits for it.
    for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof(buffer))) > 0;) {
        output.append(buffer, size_t(n));
    }
    close(pipeEnds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // The client exits with 0 even when its BCrypt call fails, so a refusal is judged by the
    // printed status, not here. The raw wait status is shown on failure: exit code 4 appears as
    // 1024 on Linux.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    return output;
}

using CngConfigTest = MachineFolderTest;

TEST_F(CngConfigTest, ThePrimitiveProviderIsBuiltInAndHeadsItsAlgorithms)
{
    EXPECT_EQ(Registered(), std::vector<std::string>{"Microsoft Primitive Provider"});
    EXPECT_EQ(Resolve(u"RSA", BCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE, CRYPT_UM),
        std::vector<std::string>{"Microsoft Primitive Provider=bcryptprimitives.dll"});
    EXPECT_EQ(Resolve(u"RSA", BCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE, CRYPT_KM),
        std::vector<std::string>{"Microsoft Primitive Provider=cng.sys"});
    // Not under another interface, and names it lacks are nobody's.
    Resolve(u"RSA", BCRYPT_SIGNATURE_INTERFACE, CRYPT_UM, CRYPT_ALL_PROVIDERS, nullptr, STATUS_NOT_FOUND);
    Resolve(u"NOPE", BCRYPT_SIGNATURE_INTERFACE, CRYPT_UM, CRYPT_ALL_PROVIDERS, nullptr, STATUS_NOT_FOUND);
    // RSA does have a list, but the test provider isn't in it, and that alone gives
    // STATUS_NOT_FOUND.
    EXPECT_EQ(Remove(u"RSA", BCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE), STATUS_NOT_FOUND);
    EXPECT_EQ(BCryptUnregisterProvider(TEST_PROVIDER), STATUS_NOT_FOUND);
    // The built-in provider is told apart from an unknown name: removal is denied, and the next
    // line shows that not even CRYPT_OVERWRITE replaces it.
    EXPECT_EQ(BCryptUnregisterProvider(MS_PRIMITIVE_PROVIDER), STATUS_ACCESS_DENIED);
    EXPECT_EQ(BCryptRegisterProvider(MS_PRIMITIVE_PROVIDER, CRYPT_OVERWRITE, &Registration), STATUS_OBJECT_NAME_COLLISION);
}

TEST_F(CngConfigTest, RegistrationIsListedAndReplacedOnlyWhenAsked)
{
    ASSERT_EQ(BCryptRegisterProvider(TEST_PROVIDER, 0, &Registration), STATUS_SUCCESS);
    EXPECT_EQ(Registered(), (std::vector<std::string>{"Microsoft Primitive Provider", "Test Provider"}));
    EXPECT_EQ(ProvidersOf(u"ECDH"), (std::vector<std::string>{"Microsoft Primitive Provider", "Test Provider"}));
    EXPECT_EQ(ProvidersOf(u"SHA1"), std::vector<std::string>{"Microsoft Primitive Provider"});
    EXPECT_EQ(BCryptRegisterProvider(TEST_PROVIDER, 0, &Registration), STATUS_OBJECT_NAME_COLLISION);

    // An overwrite replaces the images whole: ECDH is no longer offered.
    PCRYPT_INTERFACE_REG rsaOnly[] = {&RsaInterface};
    CRYPT_IMAGE_REG image = {(PWSTR)u"other.dll", 1, rsaOnly};
    CRYPT_PROVIDER_REG replacement = {0, nullptr, &image, nullptr};
    ASSERT_EQ(BCryptRegisterProvider(TEST_PROVIDER, CRYPT_OVERWRITE, &replacement), STATUS_SUCCESS);
    EXPECT_EQ(ProvidersOf(u"ECDH"), std::vector<std::string>{"Microsoft Primitive Provider"});
    // The overwrite touched only the registration; RSA resolves to the test provider only once it
    // has a context entry.
    ASSERT_EQ(Add(u"RSA", BCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE, CRYPT_PRIORITY_TOP), STATUS_SUCCESS);
    // With flags 0 instead of CRYPT_ALL_PROVIDERS just the first match comes back, so the
    // primitive provider is absent.
    EXPECT_EQ(Resolve(u"RSA", BCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE, CRYPT_UM, 0),
        std::vector<std::string>{"Test Provider=other.dll"});
    // The replacement has no kernel image, so the Test.sys of the first registration must be gone.
    Resolve(u"RSA", BCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE, CRYPT_KM, 0, TEST_PROVIDER, STATUS_NOT_FOUND);

    ASSERT_EQ(BCryptUnregisterProvider(TEST_PROVIDER), STATUS_SUCCESS);
    EXPECT_EQ(Registered(), std::vector<std::string>{"Microsoft Primitive Provider"});
    EXPECT_EQ(BCryptUnregisterProvider(TEST_PROVIDER), STATUS_NOT_FOUND);
    // The context entry outlives the registration but resolves to nothing.
    EXPECT_EQ(Resolve(u"RSA", BCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE, CRYPT_UM),
        std::vector<std::string>{"Microsoft Primitive Provider=bcryptprimitives.dll"});
}

TEST_F(CngConfigTest, ContextEntriesGoToTheTopOrTheBottomAndComeOff)
{
    ASSERT_EQ(BCryptRegisterProvider(TEST_PROVIDER, 0, &Registration), STATUS_SUCCESS);
    const std::vector<std::string> testFirst{"Test Provider=test.dll", "Microsoft Primitive Provider=bcryptprimitives.dll"};
    const std::vector<std::string> primitiveFirst{testFirst[1], testFirst[0]};

    ASSERT_EQ(Add(u"ECDH", BCRYPT_SECRET_AGREEMENT_INTERFACE, CRYPT_PRIORITY_TOP), STATUS_SUCCESS);
    EXPECT_EQ(Resolve(u"ECDH", BCRYPT_SECRET_AGREEMENT_INTERFACE, CRYPT_UM), testFirst);
    EXPECT_EQ(Resolve(u"ECDH", BCRYPT_SECRET_AGREEMENT_INTERFACE, CRYPT_UM, 0),
        std::vector<std::string>{testFirst[0]});
    // Named: only that provider; the kernel image does not serve ECDH.
    EXPECT_EQ(Resolve(u"ECDH", BCRYPT_SECRET_AGREEMENT_INTERFACE, CRYPT_UM, CRYPT_ALL_PROVIDERS, MS_PRIMITIVE_PROVIDER),
        std::vector<std::string>{testFirst[1]});
    EXPECT_EQ(Resolve(u"ECDH", BCRYPT_SECRET_AGREEMENT_INTERFACE, CRYPT_KM),
        std::vector<std::string>{"Microsoft Primitive Provider=cng.sys"});

    // Added again at the bottom, it moves there.
    ASSERT_EQ(Add(u"ECDH", BCRYPT_SECRET_AGREEMENT_INTERFACE, CRYPT_PRIORITY_BOTTOM), STATUS_SUCCESS);
    EXPECT_EQ(Resolve(u"ECDH", BCRYPT_SECRET_AGREEMENT_INTERFACE, CRYPT_UM), primitiveFirst);
    ASSERT_EQ(Add(u"RSA", BCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE, CRYPT_PRIORITY_TOP), STATUS_SUCCESS);
    EXPECT_EQ(Resolve(u"RSA", BCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE, CRYPT_KM),
        (std::vector<std::string>{"Test Provider=Test.sys", "Microsoft Primitive Provider=cng.sys"}));

    // ECDH was added twice, yet one removal is enough and the second finds nothing: the repeated
    // Add moved the entry instead of duplicating it.
    ASSERT_EQ(Remove(u"ECDH", BCRYPT_SECRET_AGREEMENT_INTERFACE), STATUS_SUCCESS);
    EXPECT_EQ(Remove(u"ECDH", BCRYPT_SECRET_AGREEMENT_INTERFACE), STATUS_NOT_FOUND);
    EXPECT_EQ(Resolve(u"ECDH", BCRYPT_SECRET_AGREEMENT_INTERFACE, CRYPT_UM), std::vector<std::string>{testFirst[1]});
    // Taking the primitive provider off leaves the list empty.
    ASSERT_EQ(Remove(u"ECDH", BCRYPT_SECRET_AGREEMENT_INTERFACE, MS_PRIMITIVE_PROVIDER), STATUS_SUCCESS);
    // The primitive provider is still registered and offers ECDH, but resolution follows the
    // context list, and that is now empty.
    Resolve(u"ECDH", BCRYPT_SECRET_AGREEMENT_INTERFACE, CRYPT_UM, CRYPT_ALL_PROVIDERS, nullptr, STATUS_NOT_FOUND);
}

TEST_F(CngConfigTest, ContextFunctionsListTheDefaultTableAndTheCipherSuites)
{
    // The test provider isn't registered in this test; a context entry is accepted all the same.
    ASSERT_EQ(Add(u"SHA256", BCRYPT_HASH_INTERFACE, CRYPT_PRIORITY_BOTTOM), STATUS_SUCCESS);
    ASSERT_EQ(Add(u"NEWHASH", BCRYPT_HASH_INTERFACE, CRYPT_PRIORITY_BOTTOM), STATUS_SUCCESS);
    ULONG size = 0;
    CRYPT_CONTEXT_FUNCTIONS* functions = nullptr;
    ASSERT_EQ(BCryptEnumContextFunctions(CRYPT_LOCAL, CRYPT_DEFAULT_CONTEXT, BCRYPT_HASH_INTERFACE, &size, &functions),
        STATUS_SUCCESS);
    std::vector<std::string> names;
    for (ULONG i = 0; i < functions->cFunctions; ++i) {
        names.push_back(Narrow(functions->rgpszFunctions[i]));
    }
    BCryptFreeBuffer(functions);
    // A new function name goes to the end, while adding a provider to the known SHA256 must not
    // list that name twice.
    EXPECT_EQ(names.front(), "MD2");
    EXPECT_EQ(names.back(), "NEWHASH");
    EXPECT_EQ(std::count(names.begin(), names.end(), "SHA256"), 1);

    // The cipher suites into a caller's buffer: too small first, then whole.
    functions = nullptr;
    ASSERT_EQ(BCryptEnumContextFunctions(CRYPT_LOCAL, u"SSL", NCRYPT_SCHANNEL_INTERFACE, &size, &functions),
        STATUS_SUCCESS);
    EXPECT_GT(functions->cFunctions, 0u);
    // rfind with position 0 can match only at the start, so a result of 0 means the name begins
    // with the prefix.
    EXPECT_EQ(Narrow(functions->rgpszFunctions[0]).rfind("TLS_", 0), 0u);
    BCryptFreeBuffer(functions);
    std::vector<UCHAR> buffer(size);
    // One byte short: the call has to fail and store the needed size in small, which the following
    // call then uses unchanged.
    ULONG small = size - 1;
    functions = (CRYPT_CONTEXT_FUNCTIONS*)buffer.data();
    EXPECT_EQ(BCryptEnumContextFunctions(CRYPT_LOCAL, u"SSL", NCRYPT_SCHANNEL_INTERFACE, &small, &functions),
        STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(small, size);
    EXPECT_EQ(BCryptEnumContextFunctions(CRYPT_LOCAL, u"SSL", NCRYPT_SCHANNEL_INTERFACE, &small, &functions),
        STATUS_SUCCESS);
    // The result must lie in the caller's buffer. The vector owns it, so this result is never
    // passed to BCryptFreeBuffer.
    EXPECT_EQ((PUCHAR)functions, buffer.data());
    EXPECT_EQ(Narrow(functions->rgpszFunctions[0]).rfind("TLS_", 0), 0u);

    EXPECT_EQ(BCryptEnumContextFunctions(CRYPT_LOCAL, u"SSL", BCRYPT_HASH_INTERFACE, &size, &functions), STATUS_NOT_FOUND);
}

TEST_F(CngConfigTest, NamesThatWouldReachAnotherKeyAreRefused)
{
    // A backslash separates registry keys, so a name holding one would lead to a different key.
    EXPECT_EQ(BCryptRegisterProvider(u"..\\Configuration", 0, &Registration), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(BCryptRegisterProvider(u"", 0, &Registration), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Add(u"RSA\\x", BCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE, CRYPT_PRIORITY_TOP), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(Add(u"RSA", BCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE, CRYPT_PRIORITY_TOP, u"a\\b"), STATUS_INVALID_PARAMETER);
    // CRYPT_LOCAL is 1, so this asks for table 8, which is neither the local nor the domain table.
    EXPECT_EQ(BCryptAddContextFunctionProvider(CRYPT_LOCAL + 7, nullptr, BCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE,
                  u"RSA", TEST_PROVIDER, CRYPT_PRIORITY_TOP),
        STATUS_INVALID_PARAMETER);
    // Here the provider name is valid and the bad name sits three levels down: image, interface,
    // function.
    PWSTR badFunctions[] = {(PWSTR)u"A\\B"};
    CRYPT_INTERFACE_REG badInterface = {BCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE, CRYPT_LOCAL, 1, badFunctions};
    PCRYPT_INTERFACE_REG badList[] = {&badInterface};
    CRYPT_IMAGE_REG badImage = {(PWSTR)u"test.dll", 1, badList};
    CRYPT_PROVIDER_REG bad = {0, nullptr, &badImage, nullptr};
    EXPECT_EQ(BCryptRegisterProvider(TEST_PROVIDER, 0, &bad), STATUS_INVALID_PARAMETER);
    // The refused registrations left nothing behind, not even under the valid provider name.
    EXPECT_EQ(Registered(), std::vector<std::string>{"Microsoft Primitive Provider"});
}

TEST_F(CngConfigTest, AnotherProcessSeesTheStateAndOnlyAdministratorsWrite)
{
    ASSERT_EQ(BCryptRegisterProvider(TEST_PROVIDER, 0, &Registration), STATUS_SUCCESS);
    ASSERT_EQ(Add(u"RSA", BCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE, CRYPT_PRIORITY_TOP), STATUS_SUCCESS);
    // The client turns "3" into a number; it is the value of
    // BCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE.
    EXPECT_EQ(RunClient({"resolve", "RSA", "3"}), "Test Provider\nMicrosoft Primitive Provider\n");
    // 0xc0000022 is STATUS_ACCESS_DENIED. The next line sends the same request under the test's
    // own user, which therefore needs administrator rights.
    EXPECT_EQ(RunClient({"register", "Other"}, 65534), "0xc0000022\n");
    EXPECT_EQ(RunClient({"register", "Other"}), "0x00000000\n");
    // "Other" was registered last but is listed before "Test Provider", so the order isn't that of
    // registration.
    EXPECT_EQ(Registered(), (std::vector<std::string>{"Microsoft Primitive Provider", "Other", "Test Provider"}));
}

} // namespace
