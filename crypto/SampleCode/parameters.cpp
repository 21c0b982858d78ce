// Keyprobe's command line: options into the TestParameters record, the debug log and the
// parameter dump.
#include "keyprobe.h"

#include <bcrypt.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

// Turns the command line into a filled record and holds the switch that the debug log depends on.
// ParseArguments takes the arguments in order, ParseOption finds the handler by the argument's
// beginning, and the handler checks the value and writes its fields; where two options write the
// same field, the later one decides. The first error ends the parse, and checks that need several
// options wait until all are read. The caller has to pass a zeroed record, because zero stands for
// a setting not given, and to call ParseDebugFlag first if the parse is to be logged.
bool DebugEnabled = false;

// Named curves of CNG that "ecccurve=" accepts, compared exactly.
const WCHAR* const CurveNames[] = {u"curve25519", u"wtls7", u"wtls9", u"wtls12", u"nistP192", u"nistP224",
    u"nistP256", u"nistP384", u"nistP521", u"secP160k1", u"secP160r1", u"secP160r2", u"secP192k1", u"secP192r1",
    u"secP224k1", u"secP224r1", u"secP256k1", u"secP256r1", u"secP384r1", u"secP521r1", u"ec192wapi",
    u"numsP256t1", u"numsP384t1", u"numsP512t1", u"x962P192v1", u"x962P192v2", u"x962P192v3", u"x962P239v1",
    u"x962P239v2", u"x962P239v3", u"x962P256v1", u"brainpoolP160r1", u"brainpoolP160t1", u"brainpoolP192r1",
    u"brainpoolP192t1", u"brainpoolP224r1", u"brainpoolP224t1", u"brainpoolP256r1", u"brainpoolP256t1",
    u"brainpoolP320r1", u"brainpoolP320t1", u"brainpoolP384r1", u"brainpoolP384t1", u"brainpoolP512r1",
    u"brainpoolP512t1"};

// The labels an algorithm writes; NULL keeps the field's value.
typedef struct _TestLabels {
    // AlgorithmTable fills these fields by position, and those it leaves out at the end become
    // NULL, so the order here is part of the table's meaning.
    const char* enc;
    const char* dec;
    const char* sign;
    const char* verify;
    const char* genkey;
    const char* finakey;
    const char* secretAgreement;
    const char* derive;
    const char* finaSecret;
    const char* secDerive;
} TestLabels;

// Five texts for the last five fields, finakey to secDerive, so exactly five values have to come
// before it in a label list.
#define ECDH_LABELS "ECDH Stage 1", "ECDH Stage 2", "ECDH Derive key", "ECDH Stage1 + Stage2", "ECDH Stage2 + Derive Key"

// What an algorithm sets besides its names and labels.
enum AlgorithmSetting { NoSetting, Symmetric, UserSpaceOnly, NoKeyLength, DefaultKeyLength };

typedef struct _AlgorithmEntry {
    const char* value;
    const WCHAR* algorithm;
    const WCHAR* chainMode;
    AlgorithmSetting setting;
    // On an older Windows the row is passed over and its value counts as unknown.
    bool windows10Only;
    TestLabels labels;
} AlgorithmEntry;

const AlgorithmEntry AlgorithmTable[] = {
    {"aes-cbc", u"AES", u"ChainingModeCBC", Symmetric, false, {"AES-CBC Encrypt", "AES-CBC Decrypt"}},
    {"aes-gcm", u"AES", u"ChainingModeGCM", Symmetric, false, {"AES-GCM Encrypt", "AES-GCM Decrypt"}},
    {"aes-ccm", u"AES", u"ChainingModeCCM", Symmetric, false, {"AES-CCM Encrypt", "AES-CCM Decrypt"}},
    {"aes-xts", u"XTS-AES", u"ChainingModeN/A", Symmetric, false, {"AES-XTS Encrypt", "AES-XTS Decrypt"}},
    {"rsa", u"RSA", u"ChainingModeN/A", NoSetting, false, {"RSA Encrypt", "RSA Decrypt"}},
    {"dsa", u"DSA", u"ChainingModeN/A", UserSpaceOnly, false,
        {NULL, NULL, "DSA Sign Hash", "DSA Verify Signature"}},
    {"ecdsa", u"ECDSA", u"ChainingModeN/A", NoKeyLength, false,
        {NULL, NULL, "ECDSA Sign Hash", "ECDSA Verify Signature", "ECDSA Generate Key"}},
    {"ecdh", u"ECDH", u"ChainingModeN/A", NoKeyLength, true, {NULL, NULL, NULL, NULL, NULL, ECDH_LABELS}},
    {"dh", u"DH", u"ChainingModeN/A", DefaultKeyLength, false,
        {NULL, NULL, NULL, NULL, NULL, "DH Stage 1", "DH Stage 2", "DH Derive key", "DH Stage1 + Stage2",
            "DH Stage2 + Derive Key"}},
    {"ECDHE-P256-RSA-2K", u"ECDHE-P256-RSA-2K", u"ChainingModeN/A", NoSetting, false,
        {NULL, "RSA dec + ECDH sec", NULL, "RSA dec + ECDH sec", NULL, ECDH_LABELS}},
    {"ECDHE-ECDSA-P256", u"ECDHE-ECDSA-P256", u"ChainingModeN/A", NoSetting, false,
        {NULL, NULL, "ECDSA Sign + ECDH Secret", "ECDSA Verify Signature", "ECDSA Generate Key", ECDH_LABELS}},
};

// Labels are copied with a limit of their field's bytes; the rest of the field is zero.
void SetLabel(char (&field)[SAMPLE_NAME_CHARS], const char* text)
{
    if (text != NULL) {
        // The copy stops one short of the field, so a zero left by this memset ends a text that
        // was cut.
        std::memset(field, 0, sizeof field);
        std::strncpy(field, text, sizeof field - 1);
    }
}

void SetName(WCHAR (&field)[SAMPLE_NAME_CHARS], const WCHAR* name)
{
    std::memset(field, 0, sizeof field);
    // The copy takes its limit from the array's size and treats a longer name as an error instead
    // of cutting it, so the names in AlgorithmTable have to fit with their terminator.
    wcscpy_s(field, name);
}

void SetLabels(TestParameters* params, const TestLabels& labels)
{
    SetLabel(params->testNameEnc, labels.enc);
    SetLabel(params->testNameDec, labels.dec);
    SetLabel(params->testNameSign, labels.sign);
    SetLabel(params->testNameVerify, labels.verify);
    SetLabel(params->testNameGenkey, labels.genkey);
    SetLabel(params->testNameFinakey, labels.finakey);
    SetLabel(params->testNameSecretAgreement, labels.secretAgreement);
    SetLabel(params->testNameDerive, labels.derive);
    SetLabel(params->testNameFinaSecret, labels.finaSecret);
    SetLabel(params->testNameSecDerive, labels.secDerive);
}

// Asks Windows to compare instead of reading a version number. Windows confirms version 10 only to
// a program whose manifest declares support for it.
bool IsWindows10OrLater()
{
    OSVERSIONINFOEXW wanted = {sizeof(wanted)};
    wanted.dwMajorVersion = 10;
    wanted.dwMinorVersion = 0;
    wanted.wServicePackMajor = 0;
    ULONGLONG mask = 0;
    // Each call adds one field's condition to the mask, and the fields have to be the same ones
    // named in the final call. Together they are compared as one version: 6.3 fails, 10.0 passes.
    mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
    mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
    return VerifyVersionInfoW(&wanted, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR, mask) != FALSE;
}

// The key lengths an algorithm runs with; others the usage text rules out. RSA falls back to its
// default instead, and the curve decides the elliptic-curve algorithms' keys.
#define KEY_LENGTH_CHOICES 6

typedef struct _KeyLengths {
    const WCHAR* algorithm;
    UINT32 lengths[KEY_LENGTH_CHOICES]; // 0 ends the list
} KeyLengths;

// AES lengths are in bytes, DSA and DH lengths in bits. The DH row uses all six places and so has
// no closing 0.
const KeyLengths KeyLengthTable[] = {
    {u"AES", {16, 24, 32}},
    {u"XTS-AES", {16, 24, 32}},
    {u"DSA", {1024, 2048, 3072}},
    {u"DH", {768, 1024, 1536, 2048, 3072, 4096}},
};

bool HasLength(const KeyLengths& entry, UINT32 length)
{
    for (UINT32 allowed : entry.lengths) {
        // The unused places of a row hold 0, which must not count as an allowed length.
        if (allowed != 0 && allowed == length) {
            return true;
        }
    }
    return false;
}

// A key length that is not 0 (the back end's default) has to be one of its algorithm's.
int CheckKeyLength(const TestParameters* params)
{
    // An algorithm without a row, such as RSA, goes through the loop unmatched, and any length is
    // accepted here.
    for (const KeyLengths& entry : KeyLengthTable) {
        if (params->keyLength == 0 || wcscmp(params->algorithm, entry.algorithm) != 0
            || HasLength(entry, params->keyLength)) {
            continue;
        }
        printf("Error. The keyLength=%lu value should be %lu", params->keyLength, entry.lengths[0]);
        for (size_t i = 1; i < KEY_LENGTH_CHOICES && entry.lengths[i] != 0; i++) {
            // The place count is tested first so that a full row is not read past its end. For AES
            // with keyLength=20 the message lists "16, 24 or 32": 24 has another length after it
            // and gets a comma, 32 is followed by 0 and gets "or".
            bool last = i + 1 == KEY_LENGTH_CHOICES || entry.lengths[i + 1] == 0;
            printf("%s%lu", last ? " or " : ", ", entry.lengths[i]);
        }
        printf(" for %ls.\n\n", entry.algorithm);
        return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

// One argument: its text after the leading character, and where its value starts.
typedef struct _Argument {
    // Both pointers lead into the program's own argument; nothing is copied. For "-numThreads=8",
    // text is "numThreads=8" and value is "8"; a plain "-kernel" has an empty value.
    const char* text;
    const char* value;
} Argument;

// A decimal number from 1 to most; the digits may be followed by other characters.
int ReadNumberUpTo(const Argument& arg, UINT32* field, UINT32 most)
{
    // strtoll sets errno on overflow but does not clear it, so an old ERANGE would otherwise
    // reject a good number.
    errno = 0;
    char* end = NULL;
    long long number = std::strtoll(arg.value, &end, 10);
    // An end that has not moved means that no digits were found. So "abc", an empty value, "0" and
    // "-5" all stop here, while "12abc" is read as 12.
    if (end == arg.value || number <= 0) {
        printf("Error. The %s value should be a number greater than 0.\n\n", arg.text);
        return ERROR_INVALID_PARAMETER;
    }
    if (errno == ERANGE || number > most) {
        printf("Error. The %s value should be a number from 1 to %lu.\n\n", arg.text, most);
        return ERROR_INVALID_PARAMETER;
    }
    *field = (UINT32)number;
    return ERROR_SUCCESS;
}

// A number that fits a signed 32-bit field.
int ReadNumber(const Argument& arg, UINT32* field) { return ReadNumberUpTo(arg, field, INT_MAX); }

// A thread count the back ends can start.
int ReadThreads(const Argument& arg, UINT32* field) { return ReadNumberUpTo(arg, field, SAMPLE_MAX_THREADS); }

// An empty text passes; ReadHexNumber relies on that to tell "0x" alone from a malformed value.
bool IsHexDigits(const char* text)
{
    for (; *text; text++) {
        bool digit = (*text >= '0' && *text <= '9') || (*text >= 'a' && *text <= 'f') || (*text >= 'A' && *text <= 'F');
        if (!digit) {
            return false;
        }
    }
    return true;
}

// "0x" and hexadecimal digits that fit 64 bits, greater than 0.
int ReadHexNumber(const Argument& arg, UINT64* field)
{
    const char* v = arg.value;
    // The length test comes first and protects the reads after it. Checking the digits here also
    // refuses signs and spaces, which strtoull would accept.
    bool valid = std::strlen(v) >= 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X') && IsHexDigits(v + 2);
    errno = 0;
    // "0x" alone gives 0 and so gets the message about a value greater than 0; "0xF" gives 15; a
    // number of more than 64 bits sets ERANGE.
    unsigned long long number = valid && v[2] != 0 ? std::strtoull(v + 2, NULL, 16) : 0;
    if (!valid || errno == ERANGE) {
        printf("Error. Invalid hex value at '%s'.\n\n", arg.text);
        return ERROR_INVALID_PARAMETER;
    }
    if (number == 0) {
        printf("Error. The '%s' hex value should be greater than 0.\n\n", arg.text);
        return ERROR_INVALID_PARAMETER;
    }
    *field = number;
    return ERROR_SUCCESS;
}

int OptionProvider(const Argument& arg, TestParameters* params)
{
    if (_stricmp(arg.value, "sw") == 0) {
        params->usePymProvider = 0;
    } else if (_stricmp(arg.value, "hy") == 0) {
        params->usePymProvider = 1;
    } else {
        printf("Invalid provider.\n\n");
        return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

// ParseAlgorithm prints nothing for an unknown value, so the error code is the only sign of it.
int OptionAlgorithm(const Argument& arg, TestParameters* params) { return ParseAlgorithm(arg.value, params); }

// A value that does not fit the field (with its terminator) is no curve name either.
int OptionCurve(const Argument& arg, TestParameters* params)
{
    DebugPrint("Before mbstowcs\n");
    size_t converted = mbstowcs(params->curveName, arg.value, SAMPLE_NAME_CHARS);
    DebugPrint("After mbstowcs\n");
    // Two failures meet here: a result equal to the field's size means there was no room for a
    // terminator, and text that cannot be converted gives the largest size_t. The field is cleared
    // so that it does not stay unterminated.
    if (converted >= SAMPLE_NAME_CHARS) {
        std::memset(params->curveName, 0, sizeof params->curveName);
    } else {
        for (const WCHAR* name : CurveNames) {
            if (wcscmp(params->curveName, name) == 0) {
                return ERROR_SUCCESS;
            }
        }
    }
    printf("Invalid ecccurve.\n\n");
    return ERROR_INVALID_PARAMETER;
}

int OptionKernel(const Argument&, TestParameters* params)
{
    params->runInUserSpace = 0;
    return ERROR_SUCCESS;
}

// Zero is refused here, so a 0 left in the field tells ParseArguments that the option was not
// given.
int OptionThreads(const Argument& arg, TestParameters* params) { return ReadThreads(arg, &params->numSoftThreads); }
int OptionIterations(const Argument& arg, TestParameters* params) { return ReadNumber(arg, &params->numIter); }

// The mask has to name a processor of this machine for a thread to run anywhere.
int OptionAffinity(const Argument& arg, TestParameters* params)
{
    int result = ReadHexNumber(arg, &params->affinityMask);
    if (result != ERROR_SUCCESS) {
        return result;
    }
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    // One shared bit is enough. With eight active processors the active mask is 0xFF: 0x100 has no
    // bit in common with it and is refused, while 0x101 passes because of bit 0.
    if ((params->affinityMask & system.dwActiveProcessorMask) == 0) {
        printf("Error. The '%s' hex value names no processor of this machine: it should set at least one of bits 0 "
               "to %lu, the machine's %lu processors.\n\n", arg.text, system.dwNumberOfProcessors - 1,
            system.dwNumberOfProcessors);
        return ERROR_INVALID_PARAMETER;
    }
    return ERROR_SUCCESS;
}

int OptionKeyLength(const Argument& arg, TestParameters* params) { return ReadNumber(arg, &params->keyLength); }
// Whether the size suits the run is decided later by CheckBufferSize, which main calls after the
// parse.
int OptionBufferSize(const Argument& arg, TestParameters* params) { return ReadNumber(arg, &params->bufSize); }
int OptionMinThreads(const Argument& arg, TestParameters* params) { return ReadThreads(arg, &params->minThreads); }
int OptionMaxThreads(const Argument& arg, TestParameters* params) { return ReadThreads(arg, &params->maxThreads); }

int OptionEncrypt(const Argument&, TestParameters* params)
{
    // The two flags are written as a pair, so "-encrypt -decrypt" ends up as decryption alone.
    params->encrypt = 1;
    params->decrypt = 0;
    return ERROR_SUCCESS;
}

int OptionDecrypt(const Argument&, TestParameters* params)
{
    params->encrypt = 0;
    params->decrypt = 1;
    return ERROR_SUCCESS;
}

// The XTS-AES interoperability test does not exist; the caller reports it.
int OptionInterop(const Argument&, TestParameters* params)
{
    // Set before the result is decided, because main reads this flag after a failed parse to pick
    // its message.
    params->testInterop = 1;
    params->runInUserSpace = 0;
    return _wcsicmp(params->algorithm, u"XTS-AES") == 0 ? ERROR_INVALID_PARAMETER : ERROR_SUCCESS;
}

// The error ends the parse, and main answers it with the usage text and exit code 1.
int OptionHelp(const Argument&, TestParameters*) { return ERROR_INVALID_PARAMETER; }

int OptionGenerateKey(const Argument&, TestParameters* params)
{
    params->generatekey = 1;
    return ERROR_SUCCESS;
}

int OptionFinalizeSecret(const Argument&, TestParameters* params)
{
    // Leaves the other stage flags as they are, unlike finalizekey and secretagreement, which
    // clear each other.
    params->finalizesecret = 1;
    return ERROR_SUCCESS;
}

// Key derivation runs in the sample library only.
int OptionDeriveKey(const Argument&, TestParameters* params)
{
    params->derivekey = 1;
    params->runInUserSpace = 1;
    return ERROR_SUCCESS;
}

int OptionSecretDerive(const Argument&, TestParameters* params)
{
    params->secretderive = 1;
    params->runInUserSpace = 1;
    return ERROR_SUCCESS;
}

int OptionFinalizeKey(const Argument&, TestParameters* params)
{
    params->finalizekey = 1;
    params->secretagreement = 0;
    return ERROR_SUCCESS;
}

int OptionSecretAgreement(const Argument&, TestParameters* params)
{
    params->finalizekey = 0;
    params->secretagreement = 1;
    return ERROR_SUCCESS;
}

int OptionSign(const Argument&, TestParameters* params)
{
    params->sign = 1;
    params->verify = 0;
    return ERROR_SUCCESS;
}

int OptionVerify(const Argument&, TestParameters* params)
{
    params->sign = 0;
    params->verify = 1;
    return ERROR_SUCCESS;
}

int OptionPadding(const Argument& arg, TestParameters* params)
{
    if (_stricmp(arg.value, "pkcs1") == 0) {
        params->dwFlags = BCRYPT_PAD_PKCS1;
    } else if (_stricmp(arg.value, "oaep") == 0) {
        params->dwFlags = BCRYPT_PAD_OAEP;
    } else if (_stricmp(arg.value, "pss") == 0) {
        params->dwFlags = BCRYPT_PAD_PSS;
    } else {
        // Any other text, an empty one included, selects no padding and is not an error.
        params->dwFlags = BCRYPT_PAD_NONE;
    }
    return ERROR_SUCCESS;
}

// Read before the parse, by ParseDebugFlag.
int OptionDebug(const Argument&, TestParameters*) { return ERROR_SUCCESS; }

typedef struct _OptionEntry {
    // An option that takes a value has its "=" in the name, so "-algo" without one is an invalid
    // argument.
    const char* name;
    int (*apply)(const Argument& arg, TestParameters* params);
} OptionEntry;

// Matched in this order by the beginning of the argument: the first option that fits decides.
const OptionEntry OptionTable[] = {
    {"provider=", OptionProvider},
    {"algo=", OptionAlgorithm},
    {"ecccurve=", OptionCurve},
    {"kernel", OptionKernel},
    {"numThreads=", OptionThreads},
    {"numIter=", OptionIterations},
    {"affinityMask=", OptionAffinity},
    {"keyLength=", OptionKeyLength},
    {"bufSize=", OptionBufferSize},
    {"minThreads=", OptionMinThreads},
    {"maxThreads=", OptionMaxThreads},
    {"encrypt", OptionEncrypt},
    {"decrypt", OptionDecrypt},
    {"interop", OptionInterop},
    {"help", OptionHelp},
    {"generatekey", OptionGenerateKey},
    {"finalizesecret", OptionFinalizeSecret},
    {"derivekey", OptionDeriveKey},
    {"secretderive", OptionSecretDerive},
    {"finalizekey", OptionFinalizeKey},
    {"secretagreement", OptionSecretAgreement},
    {"sign", OptionSign},
    {"verify", OptionVerify},
    {"padding=", OptionPadding},
    {"debug", OptionDebug},
};

bool StartsOption(const char* arg) { return arg[0] == '-' || arg[0] == '/' || arg[0] == '\\'; }

int ParseOption(const char* text, TestParameters* params)
{
    for (const OptionEntry& option : OptionTable) {
        size_t length = std::strlen(option.name);
        // Comparing the beginning in any case of letters means that "-KERNEL" and "-kernelmode"
        // both select kernel. No name in the table begins another one; a new name that does would
        // have to stand after the longer one.
        if (_strnicmp(text, option.name, length) == 0) {
            return option.apply(Argument{text, text + length}, params);
        }
    }
    printf("Invalid argument '%s'.\n\n", text);
    return ERROR_INVALID_PARAMETER;
}

const char* Boolean(UINT8 flag) { return flag ? "true" : "false"; }

void PrintRule() { printf("%s\n", "==============================================================="); }

} // namespace

void ParseDebugFlag(int argc, char* argv[])
{
    DebugEnabled = false;
    for (int i = 1; i < argc; i++) {
        // Looks through all arguments before the parse, so "-debug" works at any position, even
        // the last.
        if (StartsOption(argv[i]) && _strnicmp(argv[i] + 1, "debug", 5) == 0) {
            DebugEnabled = true;
        }
    }
}

int ParseAlgorithm(const char* value, TestParameters* params)
{
    for (const AlgorithmEntry& entry : AlgorithmTable) {
        if (_stricmp(value, entry.value) != 0 || (entry.windows10Only && !IsWindows10OrLater())) {
            continue;
        }
        SetName(params->algorithm, entry.algorithm);
        SetName(params->chainMode, entry.chainMode);
        // Each case writes one field at most and leaves the rest alone. For DH that is a 2048-bit
        // key, which a keyLength= further on in the command line replaces.
        switch (entry.setting) {
        case Symmetric: params->symmetric = 1; break;
        case UserSpaceOnly: params->runInUserSpace = 1; break;
        case NoKeyLength: params->keyLength = 0; break;
        case DefaultKeyLength: params->keyLength = 2048; break;
        case NoSetting: break;
        }
        SetLabels(params, entry.labels);
        return ERROR_SUCCESS;
    }
    return ERROR_INVALID_PARAMETER;
}

int ParseArguments(int argc, char* argv[], TestParameters* params)
{
    if (params == NULL) {
        return ERROR_INVALID_PARAMETER;
    }
    for (int i = 1; i < argc; i++) {
        if (!StartsOption(argv[i])) {
            continue;
        }
        int result = ParseOption(argv[i] + 1, params);
        // The record may be half filled at this point; main still reads testInterop and algorithm
        // from it.
        if (result != ERROR_SUCCESS) {
            return result;
        }
    }
    // Done after the loop because padding= and algo= may come in either order, and a later algo=
    // could otherwise write its own labels over these.
    if (params->dwFlags == BCRYPT_PAD_PSS) {
        SetLabel(params->testNameEnc, "Sign Hash");
        SetLabel(params->testNameDec, "Verify Signature");
    }
    if (params->numSoftThreads == 0) {
        params->numSoftThreads = 2;
    }
    // An empty name means that no algo= was read, given that the record came in zeroed.
    if (params->algorithm[0] == 0) {
        printf("Algorithm was not specified.\n\n");
        return ERROR_INVALID_PARAMETER;
    }
    // Waits for the whole command line, since the check needs both the algorithm and the key
    // length. CheckKeyLength has already printed the message when it fails.
    if (CheckKeyLength(params) != ERROR_SUCCESS) {
        return ERROR_INVALID_PARAMETER;
    }
    PrintInputParameters(params);
    return ERROR_SUCCESS;
}

void DebugPrint(const char* format, ...)
{
    if (!DebugEnabled) {
        return;
    }
    // At most 28 characters; a time that does not convert or fit stays empty.
    char stamp[29] = "";
    std::time_t now = std::time(NULL);
    const std::tm* local = std::localtime(&now);
    // strftime returns 0 when the text does not fit and leaves the buffer's contents undefined,
    // hence the reset. The ".000" is fixed text, so the stamp is exact only to the second.
    if (local == NULL || std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S.000%z", local) == 0) {
        stamp[0] = 0;
    }
    // Prefix and message are two separate prints, and nothing here ends the line, so the format
    // has to bring its own newline.
    printf("[DEBUG][%s] ", stamp);
    va_list args;
    va_start(args, format);
    vprintf(format, args);
    va_end(args);
}

void PrintInputParameters(const TestParameters* params)
{
    // Needed in spite of DebugPrint's own test, because the lines below use printf directly.
    if (!DebugEnabled) {
        return;
    }
    DebugPrint("Input Parameters\n");
    PrintRule();
    printf("runInUserSpace: %s\n", Boolean(params->runInUserSpace));
    printf("usePymProvider: %s\n", Boolean(params->usePymProvider));
    printf("numSoftThreads: %lu\n", params->numSoftThreads);
    printf("algorithm: %ls\n", params->algorithm);
    printf("chainMode: %ls\n", params->chainMode);
    // Shown in decimal although it is entered in hexadecimal: 0xF appears as 15.
    printf("affinityMask: %lld\n", params->affinityMask);
    printf("keyLength: %lu\n", params->keyLength);
    printf("bufSize: %lu\n", params->bufSize);
    printf("numIter: %lu\n", params->numIter);
    printf("minThreads: %lu\n", params->minThreads);
    printf("maxThreads: %lu\n", params->maxThreads);
    printf("testInterop: %s\n", Boolean(params->testInterop));
    printf("encrypt: %s\n", Boolean(params->encrypt));
    printf("decrypt: %s\n", Boolean(params->decrypt));
    printf("sign: %s\n", Boolean(params->sign));
    printf("verify: %s\n", Boolean(params->verify));
    printf("derivekey: %s\n", Boolean(params->derivekey));
    printf("secretagreement: %s\n", Boolean(params->secretagreement));
    printf("generatekey: %s\n", Boolean(params->generatekey));
    printf("finalizekey: %s\n", Boolean(params->finalizekey));
    printf("secretderive: %s\n", Boolean(params->secretderive));
    printf("finalizesecret: %s\n", Boolean(params->finalizesecret));
    printf("symmetric: %s\n", Boolean(params->symmetric));
    printf("testNameEnc: %s\n", params->testNameEnc);
    printf("testNameDec: %s\n", params->testNameDec);
    printf("testNameSign: %s\n", params->testNameSign);
    printf("testNameVerify: %s\n", params->testNameVerify);
    printf("testNameSecretAgreement: %s\n", params->testNameSecretAgreement);
    printf("testNameDerive: %s\n", params->testNameDerive);
    printf("testNameGenkey: %s\n", params->testNameGenkey);
    printf("testNameFinakey: %s\n", params->testNameFinakey);
    printf("testNameSecDerive: %s\n", params->testNameSecDerive);
    printf("testNameFinaSecret: %s\n", params->testNameFinaSecret);
    printf("dwFlags: %lu\n", params->dwFlags);
    printf("curveName: %ls\n", params->curveName);
    PrintRule();
}
