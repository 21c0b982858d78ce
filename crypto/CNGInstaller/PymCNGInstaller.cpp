// PymCNGInstaller: registers the Norvex HYL provider with CNG for the chosen algorithms at top
// or bottom priority, unregisters it, and lists what CNG registers and resolves.
#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>
#include <initializer_list>

// The key by which the registration, each context entry, the removals and the unregistration find
// the provider. Changing it would leave entries made under the old name beyond the reach of
// -unregister.
#define HYL_PROVIDER_NAME u"Norvex HYL Provider"

// The installer's own codes for a priority. AddGroup turns PRIORITY_TOP into CRYPT_PRIORITY_TOP
// and any other value into CRYPT_PRIORITY_BOTTOM.
#define PRIORITY_TOP 1
#define PRIORITY_BOTTOM 2

// Set once at start; the only contents of its own writable data section.
__attribute__((section("mpxapp"))) int isWindows10OrLater = 0;

// One flag and one priority for each group of algorithms, filled by ParseOption and read by
// RegisterProvider and ShowSelection. A priority has meaning only while its flag is set.
typedef struct _AlgorithmSelection {
    int AesSelected, AesPriority;
    int XtsSelected, XtsPriority;
    int RsaSelected, RsaPriority;
    int RsaSignSelected, RsaSignPriority;
    int EcdhSelected, EcdhPriority;
    int EcdsaSelected, EcdsaPriority;
    int HashSelected, HashPriority;
} AlgorithmSelection;
// Fourteen ints without padding, with the hash priority last: wmain initializes the structure by
// position, so a field added or moved has to be matched there.
static_assert(sizeof(AlgorithmSelection) == 14 * sizeof(int));
static_assert(offsetof(AlgorithmSelection, HashPriority) == 13 * sizeof(int));

namespace {

// The CNG structures hold plain PWSTR pointers, hence the casts that drop const; the literals
// behind them must not be written.
PWSTR AsymmetricFunctions[] = {(PWSTR)BCRYPT_RSA_ALGORITHM};
PWSTR SecretAgreementFunctions[] = {(PWSTR)BCRYPT_ECDH_P256_ALGORITHM, (PWSTR)BCRYPT_ECDH_P384_ALGORITHM,
    (PWSTR)BCRYPT_ECDH_P521_ALGORITHM, (PWSTR)BCRYPT_ECDH_ALGORITHM};
PWSTR SignatureFunctions[] = {(PWSTR)BCRYPT_RSA_SIGN_ALGORITHM, (PWSTR)BCRYPT_ECDSA_P256_ALGORITHM,
    (PWSTR)BCRYPT_ECDSA_P384_ALGORITHM, (PWSTR)BCRYPT_ECDSA_P521_ALGORITHM, (PWSTR)BCRYPT_ECDSA_ALGORITHM};
// The two ciphers are the only functions registered through the kernel-mode image; the three
// tables above go to the user-mode image.
PWSTR CipherFunctions[] = {(PWSTR)BCRYPT_AES_ALGORITHM, (PWSTR)BCRYPT_XTS_AES_ALGORITHM};

// ARRAYSIZE ties the count to the table, so a name added to the table is registered without a
// second edit.
CRYPT_INTERFACE_REG AsymmetricInterface = {BCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE, CRYPT_LOCAL,
    ARRAYSIZE(AsymmetricFunctions), AsymmetricFunctions};
CRYPT_INTERFACE_REG SecretAgreementInterface = {BCRYPT_SECRET_AGREEMENT_INTERFACE, CRYPT_LOCAL,
    ARRAYSIZE(SecretAgreementFunctions), SecretAgreementFunctions};
CRYPT_INTERFACE_REG SignatureInterface = {BCRYPT_SIGNATURE_INTERFACE, CRYPT_LOCAL, ARRAYSIZE(SignatureFunctions),
    SignatureFunctions};
CRYPT_INTERFACE_REG CipherInterface = {BCRYPT_CIPHER_INTERFACE, CRYPT_LOCAL, ARRAYSIZE(CipherFunctions),
    CipherFunctions};

// Which list an interface stands in decides which image serves it: upymprov.dll for these three,
// PymProv.sys for the cipher interface.
PCRYPT_INTERFACE_REG UserModeInterfaces[] = {&AsymmetricInterface, &SecretAgreementInterface, &SignatureInterface};
PCRYPT_INTERFACE_REG KernelModeInterfaces[] = {&CipherInterface};

CRYPT_IMAGE_REG UserModeImage = {(PWSTR)u"upymprov.dll", ARRAYSIZE(UserModeInterfaces), UserModeInterfaces};
CRYPT_IMAGE_REG KernelModeImage = {(PWSTR)u"PymProv.sys", ARRAYSIZE(KernelModeInterfaces), KernelModeInterfaces};

// The provider's registration, passed unchanged.
const ::CRYPT_PROVIDER_REG CRYPT_PROVIDER_REG = {0, nullptr, &UserModeImage, &KernelModeImage};

// Set when a registration, an add, a removal or the unregistration fails: the exit code is 2.
bool CallFailed = false;

// A failure sticks: a later success does not clear the flag. With statuses of failure, then
// success, CallFailed is still true at the end and wmain returns 2.
void NoteFailure(NTSTATUS Status)
{
    CallFailed = CallFailed || !NT_SUCCESS(Status);
}

// Ends the process with exit code 1, which keeps a usage error apart from the 2 of a failed CNG
// call. Callers rely on its not returning: wmain reads argv[1] after the argument count check and
// has no return statement after its last call.
[[noreturn]] void ShowUsage()
{
    wcout << u"PymCNGInstaller helps you manage the Norvex HYL CNG provider." << endl << endl;
    wcout << u"Usage: PymCNGInstaller -enum |" << endl;
    wcout << u"                       -register -aes|-aes_xts|-rsa|-ecdh|-ecdsa|-rsasign|-all[:top] |" << endl;
    wcout << u"                       -unregister" << endl << endl;
    wcout << u"       Command-line options" << endl;
    wcout << u"       --------------------" << endl;
    wcout << u"\t-enum\t\tPrints the list of registered CNG providers." << endl;
    wcout << u"\t-register [-aes|-aes_xts|-rsa|-ecdh|-ecdsa|-rsasign|-all[:top]]" << endl;
    wcout << u"\t\t\tRegisters the Norvex HYL CNG provider for specified" << endl;
    wcout << u"\t\t\talgorithms (or all supported algorithms)." << endl;
    wcout << u"\t\t\tWhen followed by :top, the provider will be registered" << endl;
    wcout << u"\t\t\twith TOP priority, otherwise LOW priority will be used." << endl;
    wcout << u"\t-unregister\tUnregisters the Norvex HYL provider from the CNG" << endl;
    wcout << u"\t\t\tprovider list." << endl << endl;
    exit(1);
}

// Whether "Microsoft Primitive Provider" offers the algorithm.
bool PrimitiveOffers(PCWSTR Algorithm)
{
    ULONG count = 0;
    BCRYPT_PROVIDER_NAME* providers = nullptr;
    // A failed enumeration counts as "not offered", so the algorithm is left out of the selection
    // without a message.
    if (!NT_SUCCESS(BCryptEnumProviders(Algorithm, &count, &providers, 0))) {
        return false;
    }
    bool found = false;
    // The loop ends at the first match. The names lie in the buffer CNG allocated, so the
    // comparison has to be finished before the buffer is freed.
    for (ULONG i = 0; i < count && !found; ++i) {
        found = wcscmp(providers[i].pszProviderName, MS_PRIMITIVE_PROVIDER) == 0;
    }
    BCryptFreeBuffer(providers);
    return found;
}

// One hash found is enough, because the hashes are selected as a single group: HashRows then adds
// all five.
bool HashOffered()
{
    for (PCWSTR hash : {BCRYPT_SHA1_ALGORITHM, BCRYPT_SHA256_ALGORITHM, BCRYPT_SHA384_ALGORITHM,
             BCRYPT_SHA512_ALGORITHM, BCRYPT_MD5_ALGORITHM}) {
        if (PrimitiveOffers(hash)) {
            return true;
        }
    }
    return false;
}

// A prefix comparison, which lets "-rsa:top" match "-rsa": only the option's 4 characters are
// compared. For the same reason "-rsasign" matches "-rsa" too, so where one option begins another
// the caller must rule out the longer one. Case matters, unlike in wmain's test of the first
// argument.
bool Matches(PCWSTR Argument, PCWSTR Option)
{
    return wcsncmp(Argument, Option, wcslen(Option)) == 0;
}

// Without Top the priority is left alone, not reset to bottom, so the order of options does not
// matter: "-rsa:top -rsa" and "-rsa -rsa:top" both end with RSA at the top. The bottom default
// comes from wmain's initializer.
void Select(int* Selected, int* Priority, bool Top)
{
    *Selected = 1;
    if (Top) {
        *Priority = PRIORITY_TOP;
    }
}

// What "-all" checks and selects, in order; AES stays at the bottom.
struct ALL_CHOICE {
    // The name asked of PrimitiveOffers. It stands for the whole group: one name decides for ECDH,
    // although EcdhRows holds four entries.
    PCWSTR Algorithm;
    // Pointers to members, so that one loop can set the flag and priority of whichever group the
    // row names.
    int AlgorithmSelection::*Selected;
    int AlgorithmSelection::*Priority;
    bool TopAllowed;
};

// The hashes are not in this table because their check tries several names; ParseOption handles
// them after the loop.
const ALL_CHOICE AllChoices[] = {
    {BCRYPT_AES_ALGORITHM, &AlgorithmSelection::AesSelected, &AlgorithmSelection::AesPriority, false},
    {BCRYPT_XTS_AES_ALGORITHM, &AlgorithmSelection::XtsSelected, &AlgorithmSelection::XtsPriority, true},
    {BCRYPT_RSA_ALGORITHM, &AlgorithmSelection::RsaSelected, &AlgorithmSelection::RsaPriority, true},
    {BCRYPT_ECDH_ALGORITHM, &AlgorithmSelection::EcdhSelected, &AlgorithmSelection::EcdhPriority, true},
    {BCRYPT_ECDSA_ALGORITHM, &AlgorithmSelection::EcdsaSelected, &AlgorithmSelection::EcdsaPriority, true},
    {BCRYPT_RSA_SIGN_ALGORITHM, &AlgorithmSelection::RsaSignSelected, &AlgorithmSelection::RsaSignPriority, true},
};

// One argument of -register: the first option it matches whose check passes ("-all" and "-top"
// always do) adds to the selection.
void ParseOption(PCWSTR Argument, AlgorithmSelection* S)
{
    // The suffix is looked for anywhere in the argument and applies to this argument alone: in
    // "-rsa:top -ecdh" ECDH stays at the bottom.
    bool top = wcsstr(Argument, u":top") != nullptr;
    // "-aes_xts" also begins with "-aes" and is ruled out here, or it would select plain AES. When
    // the check for an offered algorithm fails, control runs on through the remaining branches,
    // none of which matches, and the argument adds nothing.
    if (Matches(Argument, u"-aes") && !Matches(Argument, u"-aes_xts") && PrimitiveOffers(BCRYPT_AES_ALGORITHM)) {
        // False whatever the suffix says: "-aes:top" selects AES at the bottom, in line with
        // RegisterProvider, which passes PRIORITY_BOTTOM for AES.
        Select(&S->AesSelected, &S->AesPriority, false);
    } else if (Matches(Argument, u"-aes_xts") && PrimitiveOffers(BCRYPT_XTS_AES_ALGORITHM)) {
        Select(&S->XtsSelected, &S->XtsPriority, top);
    } else if (Matches(Argument, u"-rsa") && !Matches(Argument, u"-rsasign") && PrimitiveOffers(BCRYPT_RSA_ALGORITHM)) {
        // "-rsa" covers RSA encryption only; signatures are a group of their own under "-rsasign".
        Select(&S->RsaSelected, &S->RsaPriority, top);
    } else if (Matches(Argument, u"-ecdh") && PrimitiveOffers(BCRYPT_ECDH_ALGORITHM)) {
        Select(&S->EcdhSelected, &S->EcdhPriority, top);
    } else if (Matches(Argument, u"-ecdsa") && PrimitiveOffers(BCRYPT_ECDSA_ALGORITHM)) {
        Select(&S->EcdsaSelected, &S->EcdsaPriority, top);
    } else if (Matches(Argument, u"-rsasign") && PrimitiveOffers(BCRYPT_RSA_SIGN_ALGORITHM)) {
        Select(&S->RsaSignSelected, &S->RsaSignPriority, top);
    } else if (Matches(Argument, u"-hash") && HashOffered()) {
        // The hashes stay at the bottom too, even with ":top".
        Select(&S->HashSelected, &S->HashPriority, false);
    } else if (Matches(Argument, u"-all")) {
        for (const ALL_CHOICE& choice : AllChoices) {
            // Each algorithm is checked apart, so one that is not offered drops out without
            // stopping the rest.
            if (PrimitiveOffers(choice.Algorithm)) {
                // For "-all:top" the AES row gives true && false and stays at the bottom, while
                // the XTS row gives true && true and goes to the top. The parentheses are needed
                // because & binds tighter than ->*.
                Select(&(S->*choice.Selected), &(S->*choice.Priority), top && choice.TopAllowed);
            }
        }
        if (HashOffered()) {
            Select(&S->HashSelected, &S->HashPriority, false);
        }
    } else if (Matches(Argument, u"-top")) {
        // This branch asks PrimitiveOffers nothing and selects its five groups at once. AES and
        // AES-XTS are not among them and need their own options.
        Select(&S->RsaSelected, &S->RsaPriority, true);
        Select(&S->RsaSignSelected, &S->RsaSignPriority, true);
        Select(&S->EcdhSelected, &S->EcdhPriority, true);
        Select(&S->EcdsaSelected, &S->EcdsaPriority, true);
        Select(&S->HashSelected, &S->HashPriority, false);
    }
}

// One context entry, used both to add and to remove. Interface and Algorithm together identify the
// entry, so a pair in a group's table needs the same pair in RemovalRows, or -unregister would
// leave it behind.
struct CONTEXT_ROW {
    PCWSTR Algorithm;
    ULONG Interface;
    // Such a row is skipped, in adding and in removal alike, while isWindows10OrLater is 0.
    bool Windows10Only;
    PCWSTR Name; // in the row's failure message
};

// The context entries of one selected group, in order; the last row's status is the group's.
NTSTATUS AddGroup(const CONTEXT_ROW* Rows, size_t Count, int Priority)
{
    // The result when no row makes a call, because the table's rows were all skipped.
    NTSTATUS last = STATUS_SUCCESS;
    for (size_t i = 0; i < Count; ++i) {
        if (Rows[i].Windows10Only && !isWindows10OrLater) {
            continue;
        }
        // The null context is the machine's default one. The provider must already be registered
        // under this name, which is why RegisterProvider makes that call first.
        last = BCryptAddContextFunctionProvider(CRYPT_LOCAL, nullptr, Rows[i].Interface, Rows[i].Algorithm,
            HYL_PROVIDER_NAME, Priority == PRIORITY_TOP ? CRYPT_PRIORITY_TOP : CRYPT_PRIORITY_BOTTOM);
        // A failed row does not end the loop. If SHA256 fails and the later rows succeed, the
        // function returns the success of MD5, and the failure lives on in CallFailed and in the
        // printed line.
        NoteFailure(last);
        if (!NT_SUCCESS(last)) {
            wprintf(u"BCryptAddContextFunctionProvider with %s failed with error code 0x%08x\n", Rows[i].Name, last);
        }
    }
    return last;
}

const CONTEXT_ROW AesRows[] = {{BCRYPT_AES_ALGORITHM, BCRYPT_CIPHER_INTERFACE, false, u"AES"}};
// The group's only row needs Windows 10, so before it AddGroup makes no call here;
// RegisterProvider's Called field covers that case.
const CONTEXT_ROW XtsRows[] = {{BCRYPT_XTS_AES_ALGORITHM, BCRYPT_CIPHER_INTERFACE, true, u"AES-XTS"}};
const CONTEXT_ROW RsaRows[] = {{BCRYPT_RSA_ALGORITHM, BCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE, false, u"RSA"}};
// The order is that of the calls, so the MD5 row gives the group's status.
const CONTEXT_ROW HashRows[] = {
    {BCRYPT_SHA256_ALGORITHM, BCRYPT_HASH_INTERFACE, false, u"SHA256"},
    {BCRYPT_SHA1_ALGORITHM, BCRYPT_HASH_INTERFACE, false, u"SHA1"},
    {BCRYPT_SHA384_ALGORITHM, BCRYPT_HASH_INTERFACE, false, u"SHA384"},
    {BCRYPT_SHA512_ALGORITHM, BCRYPT_HASH_INTERFACE, false, u"SHA512"},
    {BCRYPT_MD5_ALGORITHM, BCRYPT_HASH_INTERFACE, false, u"MD5"},
};
const CONTEXT_ROW RsaSignRows[] = {{BCRYPT_RSA_SIGN_ALGORITHM, BCRYPT_SIGNATURE_INTERFACE, false, u"COMMON"}};
// The curves by name come first and the generic ECDSA name last. Before Windows 10 that last row
// is skipped and the P-521 row gives the group's status.
const CONTEXT_ROW EcdsaRows[] = {
    {BCRYPT_ECDSA_P256_ALGORITHM, BCRYPT_SIGNATURE_INTERFACE, false, u"DSA"},
    {BCRYPT_ECDSA_P384_ALGORITHM, BCRYPT_SIGNATURE_INTERFACE, false, u"DSA"},
    {BCRYPT_ECDSA_P521_ALGORITHM, BCRYPT_SIGNATURE_INTERFACE, false, u"DSA"},
    {BCRYPT_ECDSA_ALGORITHM, BCRYPT_SIGNATURE_INTERFACE, true, u"ECDSA"},
};
// Laid out as EcdsaRows is: three named curves, then the generic name for Windows 10 and later.
const CONTEXT_ROW EcdhRows[] = {
    {BCRYPT_ECDH_P256_ALGORITHM, BCRYPT_SECRET_AGREEMENT_INTERFACE, false, u"DSA"},
    {BCRYPT_ECDH_P384_ALGORITHM, BCRYPT_SECRET_AGREEMENT_INTERFACE, false, u"DSA"},
    {BCRYPT_ECDH_P521_ALGORITHM, BCRYPT_SECRET_AGREEMENT_INTERFACE, false, u"DSA"},
    {BCRYPT_ECDH_ALGORITHM, BCRYPT_SECRET_AGREEMENT_INTERFACE, true, u"ECDH"},
};

// Every entry the provider may have, in the order of removal, with the names of the messages.
const CONTEXT_ROW RemovalRows[] = {
    {BCRYPT_AES_ALGORITHM, BCRYPT_CIPHER_INTERFACE, false, u"AES"},
    {BCRYPT_XTS_AES_ALGORITHM, BCRYPT_CIPHER_INTERFACE, true, u"AES-XTS"},
    {BCRYPT_RSA_SIGN_ALGORITHM, BCRYPT_SIGNATURE_INTERFACE, false, u"RSA_SIGN"},
    {BCRYPT_RSA_ALGORITHM, BCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE, false, u"RSA"},
    {BCRYPT_SHA1_ALGORITHM, BCRYPT_HASH_INTERFACE, false, BCRYPT_SHA1_ALGORITHM},
    {BCRYPT_SHA256_ALGORITHM, BCRYPT_HASH_INTERFACE, false, BCRYPT_SHA256_ALGORITHM},
    {BCRYPT_SHA384_ALGORITHM, BCRYPT_HASH_INTERFACE, false, BCRYPT_SHA384_ALGORITHM},
    {BCRYPT_SHA512_ALGORITHM, BCRYPT_HASH_INTERFACE, false, BCRYPT_SHA512_ALGORITHM},
    {BCRYPT_MD5_ALGORITHM, BCRYPT_HASH_INTERFACE, false, BCRYPT_MD5_ALGORITHM},
    {BCRYPT_ECDSA_P256_ALGORITHM, BCRYPT_SIGNATURE_INTERFACE, false, BCRYPT_ECDSA_P256_ALGORITHM},
    {BCRYPT_ECDSA_P384_ALGORITHM, BCRYPT_SIGNATURE_INTERFACE, false, BCRYPT_ECDSA_P384_ALGORITHM},
    {BCRYPT_ECDSA_P521_ALGORITHM, BCRYPT_SIGNATURE_INTERFACE, false, BCRYPT_ECDSA_P521_ALGORITHM},
    {BCRYPT_ECDH_P256_ALGORITHM, BCRYPT_SECRET_AGREEMENT_INTERFACE, false, BCRYPT_ECDH_P256_ALGORITHM},
    {BCRYPT_ECDH_P384_ALGORITHM, BCRYPT_SECRET_AGREEMENT_INTERFACE, false, BCRYPT_ECDH_P384_ALGORITHM},
    {BCRYPT_ECDH_P521_ALGORITHM, BCRYPT_SECRET_AGREEMENT_INTERFACE, false, BCRYPT_ECDH_P521_ALGORITHM},
    {BCRYPT_ECDSA_ALGORITHM, BCRYPT_SIGNATURE_INTERFACE, true, u"ECDSA"},
    {BCRYPT_ECDH_ALGORITHM, BCRYPT_SECRET_AGREEMENT_INTERFACE, true, u"ECDH"},
};

// Looks at the flags only, as the priorities are nonzero from the start. A new group has to be
// added here as well as in RegisterProvider's and ShowSelection's tables, or selecting it alone
// would count as selecting nothing.
bool AnySelected(const AlgorithmSelection* S)
{
    return S->AesSelected || S->XtsSelected || S->RsaSelected || S->EcdhSelected || S->EcdsaSelected ||
           S->RsaSignSelected || S->HashSelected;
}

// Registers the provider with both its images, then adds the context entries of each selected
// group. The images are registered whole whatever was chosen; the selection governs only the
// context entries.
NTSTATUS RegisterProvider(const AlgorithmSelection* S)
{
    // wmain has already turned an empty selection away, so this holds the rule for any other
    // caller. It leaves CallFailed as it is.
    if (!AnySelected(S)) {
        return STATUS_UNSUCCESSFUL;
    }
    // CRYPT_OVERWRITE replaces a registration already held under this name, so -register can be
    // run again without -unregister. The cast drops const only because the call takes a plain
    // pointer.
    NTSTATUS status =
        BCryptRegisterProvider(HYL_PROVIDER_NAME, CRYPT_OVERWRITE, (PCRYPT_PROVIDER_REG)&CRYPT_PROVIDER_REG);
    NoteFailure(status);
    // Without a registered provider the context entries would have nothing to refer to, so none is
    // tried.
    if (!NT_SUCCESS(status)) {
        wprintf(u"BCryptRegisterProvider failed with error code 0x%08x\n", status);
        return status;
    }
    // The groups in the order of their calls. AES and the hashes take PRIORITY_BOTTOM directly,
    // not from the selection.
    struct {
        int Selected, Priority;
        const CONTEXT_ROW* Rows;
        size_t Count;
        bool Called; // a group whose rows are all Windows-10-only makes no call before Windows 10
    } groups[] = {
        {S->AesSelected, PRIORITY_BOTTOM, AesRows, ARRAYSIZE(AesRows), true},
        {S->XtsSelected, S->XtsPriority, XtsRows, ARRAYSIZE(XtsRows), isWindows10OrLater != 0},
        {S->RsaSelected, S->RsaPriority, RsaRows, ARRAYSIZE(RsaRows), true},
        {S->HashSelected, PRIORITY_BOTTOM, HashRows, ARRAYSIZE(HashRows), true},
        {S->RsaSignSelected, S->RsaSignPriority, RsaSignRows, ARRAYSIZE(RsaSignRows), true},
        {S->EcdsaSelected, S->EcdsaPriority, EcdsaRows, ARRAYSIZE(EcdsaRows), true},
        {S->EcdhSelected, S->EcdhPriority, EcdhRows, ARRAYSIZE(EcdhRows), true},
    };
    for (const auto& group : groups) {
        if (group.Selected) {
            // Each group called replaces the status of the one before: if AES fails and RSA
            // succeeds, status ends as success. A group that makes no call leaves it alone, so
            // that AddGroup's initial STATUS_SUCCESS does not hide an earlier failure.
            NTSTATUS last = AddGroup(group.Rows, group.Count, group.Priority);
            status = group.Called ? last : status;
        }
    }
    // Rests on the last group that made a call. Failures of earlier groups have printed their own
    // lines and show in the exit code.
    if (NT_SUCCESS(status)) {
        wprintf(u"Done registering HYL CNG providers.\n");
    }
    return status;
}

// Prints the selection as it was requested, not as read back from CNG; wmain calls it only after
// RegisterProvider returned success.
void ShowSelection(const AlgorithmSelection* S)
{
    printf("Following algorithm(s) registered:\n");
    // Each Line is a format with one %S, which in the Microsoft runtime's narrow printf takes a
    // wide string.
    struct {
        int Selected, Priority;
        const char* Line;
    } lines[] = {
        {S->AesSelected, S->AesPriority, "   AES        as %S priority\n"},
        {S->XtsSelected, S->XtsPriority, "   AES-XTS    as %S priority\n"},
        {S->EcdhSelected, S->EcdhPriority, "   ECDH       as %S priority\n"},
        {S->EcdsaSelected, S->EcdsaPriority, "   ECDSA      as %S priority\n"},
        {S->RsaSelected, S->RsaPriority, "   RSA        as %S priority\n"},
        {S->RsaSignSelected, S->RsaSignPriority, "   RSA_SIGN   as %S priority\n"},
        {S->HashSelected, S->HashPriority, "   SHA        as %S priority\n"},
    };
    for (const auto& line : lines) {
        if (line.Selected) {
            printf(line.Line, line.Priority == PRIORITY_TOP ? u"Top" : u"Low");
        }
    }
}

// Takes no selection: it tries each entry the installer can add, whichever were chosen at
// registration, then removes the provider itself.
NTSTATUS UnregisterProvider()
{
    for (const CONTEXT_ROW& row : RemovalRows) {
        if (row.Windows10Only && !isWindows10OrLater) {
            continue;
        }
        NTSTATUS status =
            BCryptRemoveContextFunctionProvider(CRYPT_LOCAL, nullptr, row.Interface, row.Algorithm, HYL_PROVIDER_NAME);
        if (!NT_SUCCESS(status)) {
            wprintf(u"BCryptRemoveContextFunctionProvider with %s failed with error code 0x%08x\n", row.Name, status);
        }
        // Only the chosen algorithms were added, so missing entries are normal. After "-register
        // -rsa" the AES removal may return STATUS_NOT_FOUND: its line is printed, yet the exit
        // code stays 0.
        NoteFailure(status == STATUS_NOT_FOUND ? STATUS_SUCCESS : status); // it was never there
    }
    // Comes after the entries, so that no context still names a provider that is gone. It is tried
    // even when a removal failed.
    NTSTATUS status = BCryptUnregisterProvider(HYL_PROVIDER_NAME);
    NoteFailure(status == STATUS_NOT_FOUND ? STATUS_SUCCESS : status);
    // Tests the raw status, so an absent provider is reported as a failure here although the line
    // above does not count it as one.
    if (!NT_SUCCESS(status)) {
        wprintf(u"BCryptUnregisterProvider failed with error code 0x%08x\n", status);
    } else {
        wprintf(u"Done unregistering all HYL CNG providers.\n");
    }
    return status;
}

// Prints the providers CNG would choose for the algorithm in one mode, kernel or user. Heading is
// used as a format and must hold exactly one %s, for the algorithm's name.
void ListResolved(PCWSTR Algorithm, ULONG Interface, ULONG Mode, PCWSTR Heading)
{
    // A null buffer pointer makes CNG allocate the result, which must go back through
    // BCryptFreeBuffer.
    ULONG size = 0;
    PCRYPT_PROVIDER_REFS refs = nullptr;
    NTSTATUS status =
        BCryptResolveProviders(nullptr, Interface, Algorithm, nullptr, Mode, CRYPT_ALL_PROVIDERS, &size, &refs);
    // No provider in this mode is an ordinary answer, for instance for an algorithm that exists in
    // user mode only; it prints neither heading nor error.
    if (status == STATUS_NOT_FOUND) {
        return;
    }
    if (!NT_SUCCESS(status)) {
        wprintf(u"BCryptResolveProviders failed with error code 0x%08x\n", status);
        return;
    }
    wprintf(Heading, Algorithm);
    for (ULONG i = 0; i < refs->cProviders; ++i) {
        wprintf(u"\t    %s\n", refs->rgpProviders[i]->pszProvider);
    }
    BCryptFreeBuffer(refs);
}

// Shows first who is registered for the algorithm, then who is resolved for it, so that the effect
// of a top or bottom priority can be compared between the two.
void ListProvidersForAlgorithm(PCWSTR Algorithm, ULONG Interface)
{
    ULONG count = 0;
    BCRYPT_PROVIDER_NAME* providers = nullptr;
    NTSTATUS status = BCryptEnumProviders(Algorithm, &count, &providers, 0);
    // A failure here does not end the function: the resolved providers come from another call and
    // are still listed.
    if (!NT_SUCCESS(status)) {
        wprintf(u"BCryptEnumProviders failed with error code 0x%08x\n", status);
    } else {
        wprintf(u"\nRegistered Providers for %s:\n", Algorithm);
        for (ULONG i = 0; i < count; ++i) {
            wprintf(u"\t%s\n", providers[i].pszProviderName);
        }
        BCryptFreeBuffer(providers);
    }
    ListResolved(Algorithm, Interface, CRYPT_KM, u"\n\tResolved Kernel-mode Providers for %s:\n");
    ListResolved(Algorithm, Interface, CRYPT_UM, u"\n\tResolved User-mode Providers for %s:\n");
}

// Prints the algorithms that support the given operation. Heading is printed as an argument, not
// used as a format as in ListResolved.
void ListAlgorithmClass(ULONG Operations, PCWSTR Heading)
{
    ULONG count = 0;
    BCRYPT_ALGORITHM_IDENTIFIER* algorithms = nullptr;
    NTSTATUS status = BCryptEnumAlgorithms(Operations, &count, &algorithms, 0);
    if (!NT_SUCCESS(status)) {
        wprintf(u"BCryptEnumProviders failed with error code 0x%08x\n", status);
        return;
    }
    wprintf(u"\n%s\n", Heading);
    for (ULONG i = 0; i < count; ++i) {
        wprintf(u"\t%s\n", algorithms[i].pszName);
    }
    // The names printed above lie inside this buffer, so it is freed only after the loop.
    BCryptFreeBuffer(algorithms);
}

// Lists the registered providers, then the providers of each algorithm in the table, then the
// algorithms by class. A failure in one part is printed and the next part still runs.
void ListProviders()
{
    ULONG size = 0;
    PCRYPT_PROVIDERS registered = nullptr;
    NTSTATUS status = BCryptEnumRegisteredProviders(&size, &registered);
    if (!NT_SUCCESS(status)) {
        wprintf(u"BCryptEnumRegisteredProviders failed with error code 0x%08x\n", status);
    } else if (registered == nullptr) {
        // A success with no buffer is handled apart, since the loop below would read through the
        // null pointer.
        wprintf(u"BCryptEnumRegisteredProviders returned a NULL ptr\n");
    } else {
        for (ULONG i = 0; i < registered->cProviders; ++i) {
            wprintf(u"%s\n", registered->rgpszProviders[i]);
        }
        BCryptFreeBuffer(registered);
    }

    // Wider than what the installer registers: DSA, DH and the TLS key derivations are listed too,
    // whoever provides them.
    struct {
        PCWSTR Algorithm;
        ULONG Interface;
        bool Windows10Only;
    } algorithms[] = {
        {BCRYPT_AES_ALGORITHM, 1, false}, {BCRYPT_XTS_AES_ALGORITHM, 1, true}, {BCRYPT_SHA1_ALGORITHM, 2, false},
        {BCRYPT_SHA256_ALGORITHM, 2, false}, {BCRYPT_SHA384_ALGORITHM, 2, false}, {BCRYPT_SHA512_ALGORITHM, 2, false},
        {BCRYPT_RSA_ALGORITHM, 3, false}, {BCRYPT_DSA_ALGORITHM, 5, false}, {BCRYPT_ECDSA_P256_ALGORITHM, 5, false},
        {BCRYPT_ECDSA_P384_ALGORITHM, 5, false}, {BCRYPT_ECDSA_P521_ALGORITHM, 5, false},
        {BCRYPT_DH_ALGORITHM, 4, false}, {BCRYPT_ECDH_P256_ALGORITHM, 4, false},
        {BCRYPT_ECDH_P384_ALGORITHM, 4, false}, {BCRYPT_ECDH_P521_ALGORITHM, 4, false},
        {BCRYPT_ECDH_ALGORITHM, 4, true}, {BCRYPT_ECDSA_ALGORITHM, 5, true}, {BCRYPT_TLS1_1_KDF_ALGORITHM, 4, true},
        {BCRYPT_TLS1_2_KDF_ALGORITHM, 4, true},
    };
    // Names marked for Windows 10 are passed over on older systems instead of being queried.
    for (const auto& algorithm : algorithms) {
        if (!algorithm.Windows10Only || isWindows10OrLater) {
            ListProvidersForAlgorithm(algorithm.Algorithm, algorithm.Interface);
        }
    }

    ListAlgorithmClass(BCRYPT_CIPHER_OPERATION, u"Cipher Algorithms:");
    ListAlgorithmClass(BCRYPT_ASYMMETRIC_ENCRYPTION_OPERATION, u"Asymmetric Encryption Algorithms:");
    ListAlgorithmClass(BCRYPT_SECRET_AGREEMENT_OPERATION, u"Secret Agreement Algorithms:");
    ListAlgorithmClass(BCRYPT_SIGNATURE_OPERATION, u"Signature Algorithms:");
    if (isWindows10OrLater) {
        ListAlgorithmClass(BCRYPT_KEY_DERIVATION_OPERATION, u"Key Derivation Algorithms:");
    }
}

// Lists the functions of the "SSL" context under the Schannel interface, which are the TLS cipher
// suites enabled on the machine. wmain calls it on Windows 10 and later only.
void ListCipherSuites()
{
    ULONG size = 0;
    PCRYPT_CONTEXT_FUNCTIONS functions = nullptr;
    NTSTATUS status = BCryptEnumContextFunctions(CRYPT_LOCAL, u"SSL", NCRYPT_SCHANNEL_INTERFACE, &size, &functions);
    if (!NT_SUCCESS(status)) {
        printf("\n**** Error 0x%x returned by BCryptEnumContextFunctions\n", status);
        return;
    }
    // The status alone does not promise a buffer, so the pointer is tested before cFunctions is
    // read.
    if (functions == nullptr) {
        printf("\n**** Error pBuffer returned from BCryptEnumContextFunctions is null");
        return;
    }
    printf("\n\nListing Cipher Suites:\n");
    for (ULONG i = 0; i < functions->cFunctions; ++i) {
        printf("\t%S\n", functions->rgpszFunctions[i]);
    }
    BCryptFreeBuffer(functions);
}

// Windows compares the version the process is shown, and it shows Windows 10 only to a program
// whose manifest declares support for it. Without that declaration the answer is false even on
// Windows 10.
bool IsWindows10OrLater()
{
    // The structure's size comes first, as the call requires; the other fields start at zero.
    OSVERSIONINFOEXW wanted = {sizeof(wanted)};
    wanted.dwMajorVersion = 10;
    wanted.dwMinorVersion = 0;
    wanted.wServicePackMajor = 0;
    ULONGLONG mask = 0;
    // Each call adds one field's condition to the mask and returns the new mask, so the result has
    // to be passed on. The fields are weighed in order of rank: version 6.3 fails on 6 < 10,
    // although its minor number 3 is at least 0.
    mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    // The flags must name the same three fields as the conditions above.
    return VerifyVersionInfoW(&wanted, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask) != FALSE;
}

} // namespace

// Exit codes: 0 for success, 1 for a usage error through ShowUsage, 2 when a registering or
// removing call failed.
int wmain(int argc, WCHAR** argv)
{
    wcout << u"Norvex HYL CNG provider installer. Copyright (c) Norvex. All rights reserved." << endl;
    // Has to come before any command runs, as the adding, removing and listing functions all read
    // this flag.
    isWindows10OrLater = IsWindows10OrLater() ? 1 : 0;

    if (argc < 2) {
        ShowUsage();
    }
    // A bare "-register" fails the count test and falls through to its own message at the end.
    if (argc >= 3 && _wcsicmp(argv[1], u"-register") == 0) {
        // Seven pairs of "not selected, bottom priority" in the order of the structure's fields.
        // Select writes a priority only for top, so this is where bottom comes from.
        AlgorithmSelection selection = {0, PRIORITY_BOTTOM, 0, PRIORITY_BOTTOM, 0, PRIORITY_BOTTOM, 0,
            PRIORITY_BOTTOM, 0, PRIORITY_BOTTOM, 0, PRIORITY_BOTTOM, 0, PRIORITY_BOTTOM};
        // The options add up: "-rsa -ecdh:top" selects RSA at the bottom and ECDH at the top.
        for (int i = 2; i < argc; ++i) {
            ParseOption(argv[i], &selection);
        }
        // Options that select nothing would register nothing and say nothing.
        if (!AnySelected(&selection)) {
            wprintf(u"*** \"%s\" command-line options select no algorithm\n\n", argv[1]);
            ShowUsage();
        }
        if (NT_SUCCESS(RegisterProvider(&selection))) {
            ShowSelection(&selection);
        }
        // CallFailed and not the returned status decides, so a failed entry gives 2 even when the
        // selection was printed.
        return CallFailed ? 2 : 0;
    }
    if (_wcsicmp(argv[1], u"-unregister") == 0) {
        UnregisterProvider();
        return CallFailed ? 2 : 0;
    }
    if (_wcsicmp(argv[1], u"-enum") == 0) {
        ListProviders();
        if (isWindows10OrLater) {
            ListCipherSuites();
        }
        // The listing functions print their errors but do not call NoteFailure, so -enum ends with
        // 0 even if a query failed.
        return 0;
    }
    // Tells an option that lacks its parameters from one that is unknown; both end in the usage
    // text and exit code 1.
    if (argc == 2 && _wcsicmp(argv[1], u"-register") == 0) {
        wprintf(u"*** \"%s\" command-line option requires one or more parameters\n\n", argv[1]);
    } else {
        wprintf(u"*** Unrecognized command-line option: \"%s\"\n\n", argv[1]);
    }
    ShowUsage();
}
