// Keyprobe's command line: each argument list with the parse result, the text printed and every
// field of the record it leaves.
#include "keyprobe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace {

// Turns a wide field into plain text for std::string comparison and stops at the first zero, so
// the field must be terminated. Code units from 0x80 up become '?', so two names that differ only
// there look alike in this form.
std::string Narrow(const WCHAR* Text)
{
    std::string out;
    for (; *Text; Text++) {
        out += *Text < 0x80 ? (char)*Text : '?';
    }
    return out;
}

// Every field, named, so that a difference shows which.
std::string Fields(const TestParameters& P)
{
    // Each field is appended as name=value with a blank after it, so two records can be compared
    // as one string and a mismatch shows the name of the field that differs.
    std::string s;
    // Integers of different widths all go through unsigned long long. A negative value would
    // appear as a huge positive number, which still differs from the expected one.
    auto number = [&](const char* Name, unsigned long long Value) { s += std::string(Name) + "=" + std::to_string(Value) + " "; };
    // The quotes make an empty text or a trailing blank visible in a failure message.
    auto text = [&](const char* Name, const std::string& Value) { s += std::string(Name) + "='" + Value + "' "; };
    number("numIter", P.numIter), number("bufSize", P.bufSize), number("dwFlags", P.dwFlags);
    number("keyLength", P.keyLength), number("minThreads", P.minThreads), number("maxThreads", P.maxThreads);
    number("numSoftThreads", P.numSoftThreads), number("affinityMask", P.affinityMask), number("sign", P.sign);
    number("verify", P.verify), number("encrypt", P.encrypt), number("decrypt", P.decrypt);
    number("derivekey", P.derivekey), number("symmetric", P.symmetric), number("testInterop", P.testInterop);
    number("generatekey", P.generatekey), number("finalizekey", P.finalizekey);
    number("secretderive", P.secretderive), number("finalizesecret", P.finalizesecret);
    number("runInUserSpace", P.runInUserSpace), number("usePymProvider", P.usePymProvider);
    number("secretagreement", P.secretagreement);
    text("algorithm", Narrow(P.algorithm)), text("curveName", Narrow(P.curveName));
    text("chainMode", Narrow(P.chainMode)), text("Enc", P.testNameEnc), text("Dec", P.testNameDec);
    text("Sign", P.testNameSign), text("Verify", P.testNameVerify), text("Derive", P.testNameDerive);
    text("Genkey", P.testNameGenkey), text("Finakey", P.testNameFinakey), text("SecDerive", P.testNameSecDerive);
    text("FinaSecret", P.testNameFinaSecret), text("SecretAgreement", P.testNameSecretAgreement);
    return s;
}

// Fills a wide name field of an expected record from ASCII text. The array reference fixes the
// size at compile time, so sizeof covers the whole field in bytes. Text must be shorter than
// SAMPLE_NAME_CHARS, because nothing here checks its length and the terminator needs one element.
void SetText(WCHAR (&Field)[SAMPLE_NAME_CHARS], const char* Text)
{
    // Clearing comes first because the loop copies no terminator, and because the records are
    // later compared byte by byte, including what follows the text.
    std::memset(Field, 0, sizeof Field);
    for (size_t i = 0; Text[i]; i++) {
        Field[i] = (WCHAR)Text[i];
    }
}

// The narrow counterpart, used for the test labels, with the same limit on the length of Text.
void SetText(char (&Field)[SAMPLE_NAME_CHARS], const char* Text)
{
    // Without this, a shorter label would keep the tail of a longer one: "Sign Hash" (9
    // characters) written over "RSA Encrypt" (11) would read "Sign Hashpt".
    std::memset(Field, 0, sizeof Field);
    // Copies the characters without their terminator; the zeros just written supply it.
    std::memcpy(Field, Text, std::strlen(Text));
}

// The record as the runner hands it to the parse.
TestParameters Initial()
{
    // The memset also zeroes padding between the fields, which a memcmp of the whole record reads
    // along with them.
    TestParameters p;
    std::memset(&p, 0, sizeof p);
    // User space is the one setting that does not start at zero, so a case with -kernel or
    // -interop has to expect a change to 0.
    p.runInUserSpace = 1;
    return p;
}

// What -algo=rsa writes into a record. Refused command lines expect it too, since a parse that
// fails at a later argument leaves in place what earlier arguments wrote. Key length and user
// space are not touched by RSA.
void Rsa(TestParameters& P)
{
    SetText(P.algorithm, "RSA");
    SetText(P.chainMode, "ChainingModeN/A");
    SetText(P.testNameEnc, "RSA Encrypt");
    SetText(P.testNameDec, "RSA Decrypt");
}

// A parse that got to its end.
void Parsed(TestParameters& P)
{
    // The default of two software threads is filled in at the end of a successful parse, or when
    // no algorithm was named. A parse refused at an argument leaves the count at 0, so those cases
    // do not call this function. A count that is already set is kept.
    if (P.numSoftThreads == 0) {
        P.numSoftThreads = 2;
    }
}

// What one run of the parser leaves behind: its return code, what it printed to stdout, and the
// record it filled.
struct Parse {
    int Result;
    std::string Output;
    TestParameters Record;
};

// Runs the two parsing steps on one argument list. Arguments is taken by value because the parser
// wants writable char pointers; they point into these strings, so the vector must stay unchanged
// until the parse is over.
Parse RunParse(std::vector<std::string> Arguments)
{
    // Element 0 stands for the program's name, which the parsers skip. The list has no closing
    // null pointer, so the count passed along is its only bound.
    std::vector<char*> argv = {(char*)"keyprobe"};
    for (std::string& a : Arguments) {
        argv.push_back(a.data());
    }
    Parse parse = {0, "", Initial()};
    // The debug switch outlives the call and decides whether debug lines appear during the parse,
    // so it is set first. Every run sets it anew, which keeps one case's -debug out of the next.
    ParseDebugFlag((int)argv.size(), argv.data());
    // GoogleTest allows one stdout capture at a time, so this function must not be called while a
    // test has its own capture open.
    testing::internal::CaptureStdout();
    parse.Result = ParseArguments((int)argv.size(), argv.data(), &parse.Record);
    parse.Output = testing::internal::GetCapturedStdout();
    return parse;
}

// Rebuilds the command line as text for SCOPED_TRACE, so that a failure inside a table loop shows
// which row it came from.
std::string CommandOf(const std::vector<std::string>& Arguments)
{
    std::string command = "keyprobe";
    for (const std::string& a : Arguments) {
        command += " " + a;
    }
    return command;
}

// The expected message for a number that is zero, negative or not a number. Text is the whole
// argument without its leading character, such as "numThreads=0".
const std::string NotGreater(const char* Text)
{
    return std::string("Error. The ") + Text + " value should be a number greater than 0.\n\n";
}

// The expected message for a number above its bound, again with the argument as typed:
// Range("numThreads=1025", 1024) ends in "from 1 to 1024."
const std::string Range(const char* Text, unsigned long Most)
{
    return std::string("Error. The ") + Text + " value should be a number from 1 to " + std::to_string(Most) + ".\n\n";
}

// Restores the process-wide state these tests change. GoogleTest runs TearDown after a failed
// assertion as well, so a test that stops early does not affect the next one.
struct ParametersTest : ::testing::Test {
    void TearDown() override
    {
        unsetenv("HYL_WINDOWS_VERSION");
        // An argument list with nothing but the program's name turns the debug switch off.
        char* none[] = {(char*)"keyprobe"};
        ParseDebugFlag(1, none);
    }
};

// Each row gives arguments, return code, exact output and a function that builds the expected
// record from the initial one. Rows that differ only in the order of their arguments pin down
// which option wins: with -encrypt and -decrypt, for instance, the later one stands and the
// earlier is cleared.
TEST_F(ParametersTest, EachArgumentListGivesItsResultMessageAndRecord)
{
    // These two lengths mark the edge of the curve field. Both names are refused as unknown
    // curves, but the one with 79 characters is stored in the record first, while the one with 80
    // leaves the field empty.
    const std::string longCurve(80, 'a');
    const std::string almostLongCurve(79, 'a');
    // A null Expect means that the record must come back exactly as it went in. The lambda that
    // captures by reference uses almostLongCurve, which therefore has to outlive the table.
    struct {
        std::vector<std::string> Arguments;
        int Result;
        std::string Output;
        std::function<void(TestParameters&)> Expect;
    } cases[] = {
        {{"-debug"}, 87, "Algorithm was not specified.\n\n", Parsed},
        {{}, 87, "Algorithm was not specified.\n\n", Parsed},
        {{"algo=rsa"}, 87, "Algorithm was not specified.\n\n", Parsed}, // no leading character: skipped
        {{"-algo=rsa"}, 0, "", [](TestParameters& p) { Rsa(p), Parsed(p); }},
        {{"/ALGO=RSA"}, 0, "", [](TestParameters& p) { Rsa(p), Parsed(p); }},
        {{"\\Algo=Rsa"}, 0, "", [](TestParameters& p) { Rsa(p), Parsed(p); }},
        {{"-algo=bogus", "-bogus"}, 87, "", nullptr},
        {{"-algo=rsa", "-help", "-bogus"}, 87, "", Rsa},
        {{"-algo=rsa", "-bogus"}, 87, "Invalid argument 'bogus'.\n\n", Rsa},
        {{"-algo=rsa", "-numThreads"}, 87, "Invalid argument 'numThreads'.\n\n", Rsa},
        // numbers
        {{"-algo=rsa", "-numThreads=0"}, 87, NotGreater("numThreads=0"), Rsa},
        {{"-algo=rsa", "-numThreads=-4"}, 87, NotGreater("numThreads=-4"), Rsa},
        {{"-algo=rsa", "-numThreads=abc", "-bogus"}, 87, NotGreater("numThreads=abc"), Rsa},
        {{"-algo=rsa", "-numThreads=8x"}, 0, "", [](TestParameters& p) { Rsa(p), p.numSoftThreads = 8; }},
        {{"-algo=rsa", "-numIter=2147483647"}, 0, "", [](TestParameters& p) { Rsa(p), Parsed(p), p.numIter = INT32_MAX; }},
        {{"-algo=rsa", "-keyLength=-99999999999999999999"}, 87, NotGreater("keyLength=-99999999999999999999"), Rsa},
        // numbers above their bound, named with their value and range
        {{"-algo=rsa", "-numIter=2147483648"}, 87, Range("numIter=2147483648", 2147483647), Rsa},
        {{"-algo=rsa", "-numIter=99999999999"}, 87, Range("numIter=99999999999", 2147483647), Rsa},
        {{"-algo=rsa", "-keyLength=99999999999999999999"}, 87, Range("keyLength=99999999999999999999", 2147483647),
            Rsa},
        {{"-algo=rsa", "-bufSize=4294967297"}, 87, Range("bufSize=4294967297", 2147483647), Rsa},
        {{"-algo=rsa", "-numThreads=1024"}, 0, "", [](TestParameters& p) { Rsa(p), p.numSoftThreads = 1024; }},
        {{"-algo=rsa", "-numThreads=1025"}, 87, Range("numThreads=1025", 1024), Rsa},
        {{"-algo=rsa", "-minThreads=2147483647"}, 87, Range("minThreads=2147483647", 1024), Rsa},
        {{"-algo=rsa", "-maxThreads=4096x"}, 87, Range("maxThreads=4096x", 1024), Rsa},
        {{"-numIter=5", "-bufSize=7", "-keyLength=3072", "-minThreads=1", "-MAXTHREADS=4", "-algo=rsa"}, 0, "",
            [](TestParameters& p) {
                // The thread bounds do not replace the software thread count: with minThreads 1
                // and maxThreads 4 given, the default of 2 is still filled in.
                Rsa(p), Parsed(p);
                // These options stand before -algo=rsa and survive it, key length included,
                // because RSA does not set one.
                p.numIter = 5, p.bufSize = 7, p.keyLength = 3072, p.minThreads = 1, p.maxThreads = 4;
            }},
        {{"-algo=rsa", "-bufSize=0"}, 87, NotGreater("bufSize=0"), Rsa},
        {{"-algo=rsa", "-minThreads=0"}, 87, NotGreater("minThreads=0"), Rsa},
        // hexadecimal
        {{"-algo=rsa", "-affinityMask=0x0D"}, 0, "", [](TestParameters& p) { Rsa(p), Parsed(p), p.affinityMask = 13; }},
        {{"-algo=rsa", "-affinityMask=0XfFfFfFfFfFfFfFfF"}, 0, "",
            [](TestParameters& p) { Rsa(p), Parsed(p), p.affinityMask = ~0ULL; }},
        {{"-algo=rsa", "-affinityMask=0x00000000000000000001"}, 0, "",
            [](TestParameters& p) { Rsa(p), Parsed(p), p.affinityMask = 1; }},
        {{"-algo=rsa", "-affinityMask=0x0"}, 87, "Error. The 'affinityMask=0x0' hex value should be greater than 0.\n\n", Rsa},
        {{"-algo=rsa", "-affinityMask=0x"}, 87, "Error. The 'affinityMask=0x' hex value should be greater than 0.\n\n", Rsa},
        {{"-algo=rsa", "-affinityMask=12"}, 87, "Error. Invalid hex value at 'affinityMask=12'.\n\n", Rsa},
        {{"-algo=rsa", "-affinityMask=0xG1"}, 87, "Error. Invalid hex value at 'affinityMask=0xG1'.\n\n", Rsa},
        {{"-algo=rsa", "-affinityMask=0x1 "}, 87, "Error. Invalid hex value at 'affinityMask=0x1 '.\n\n", Rsa},
        {{"-algo=rsa", "-affinityMask=0"}, 87, "Error. Invalid hex value at 'affinityMask=0'.\n\n", Rsa},
        {{"-algo=rsa", "-affinityMask=0x10000000000000000"}, 87,
            "Error. Invalid hex value at 'affinityMask=0x10000000000000000'.\n\n", Rsa},
        // curves
        {{"-algo=rsa", "-ECCCURVE=nistP256"}, 0, "", [](TestParameters& p) { Rsa(p), Parsed(p), SetText(p.curveName, "nistP256"); }},
        {{"-algo=rsa", "-ecccurve=brainpoolP512t1"}, 0, "",
            [](TestParameters& p) { Rsa(p), Parsed(p), SetText(p.curveName, "brainpoolP512t1"); }},
        {{"-algo=rsa", "-ecccurve=NISTP256"}, 87, "Invalid ecccurve.\n\n", [](TestParameters& p) { Rsa(p), SetText(p.curveName, "NISTP256"); }},
        {{"-algo=rsa", "-ecccurve=nistP256x"}, 87, "Invalid ecccurve.\n\n", [](TestParameters& p) { Rsa(p), SetText(p.curveName, "nistP256x"); }},
        {{"-algo=rsa", "-ecccurve="}, 87, "Invalid ecccurve.\n\n", Rsa},
        {{"-algo=rsa", "-ecccurve=" + almostLongCurve}, 87, "Invalid ecccurve.\n\n",
            [&](TestParameters& p) { Rsa(p), SetText(p.curveName, almostLongCurve.c_str()); }},
        {{"-algo=rsa", "-ecccurve=" + longCurve}, 87, "Invalid ecccurve.\n\n", Rsa},
        {{"-algo=rsa", "-ecccurve=nistP25\xff"}, 87, "Invalid ecccurve.\n\n", Rsa},
        // providers
        {{"-algo=rsa", "-provider=HY"}, 0, "", [](TestParameters& p) { Rsa(p), Parsed(p), p.usePymProvider = 1; }},
        {{"-algo=rsa", "-provider=hy", "-provider=Sw"}, 0, "", [](TestParameters& p) { Rsa(p), Parsed(p); }},
        {{"-algo=rsa", "-provider=hyl"}, 87, "Invalid provider.\n\n", Rsa},
        // pairs and flags
        {{"-algo=rsa", "-encrypt", "-decrypt"}, 0, "", [](TestParameters& p) { Rsa(p), Parsed(p), p.decrypt = 1; }},
        {{"-algo=rsa", "-decrypt", "-encrypt"}, 0, "", [](TestParameters& p) { Rsa(p), Parsed(p), p.encrypt = 1; }},
        {{"-algo=rsa", "-sign", "-verify"}, 0, "", [](TestParameters& p) { Rsa(p), Parsed(p), p.verify = 1; }},
        {{"-algo=rsa", "-verify", "-signature"}, 0, "", [](TestParameters& p) { Rsa(p), Parsed(p), p.sign = 1; }},
        {{"-algo=rsa", "-finalizekey", "-secretagreement"}, 0, "",
            [](TestParameters& p) { Rsa(p), Parsed(p), p.secretagreement = 1; }},
        {{"-algo=rsa", "-secretagreement", "-finalizekey"}, 0, "",
            [](TestParameters& p) { Rsa(p), Parsed(p), p.finalizekey = 1; }},
        {{"-algo=rsa", "-generatekey", "-finalizesecret"}, 0, "",
            [](TestParameters& p) { Rsa(p), Parsed(p), p.generatekey = 1, p.finalizesecret = 1; }},
        {{"-algo=rsa", "-derivekey", "-kernel"}, 0, "",
            [](TestParameters& p) { Rsa(p), Parsed(p), p.derivekey = 1, p.runInUserSpace = 0; }},
        {{"-algo=rsa", "-kernel", "-derivekey"}, 0, "", [](TestParameters& p) { Rsa(p), Parsed(p), p.derivekey = 1; }},
        {{"-algo=rsa", "-kernelmode", "-secretderive"}, 0, "",
            [](TestParameters& p) { Rsa(p), Parsed(p), p.secretderive = 1; }},
        // padding and its labels
        {{"-algo=rsa", "-padding=pss"}, 0, "",
            [](TestParameters& p) {
                // The padding modes each set one value in dwFlags; pss is the one that also
                // renames labels.
                Rsa(p), Parsed(p), p.dwFlags = 8;
                // This has to follow Rsa, whose encrypt and decrypt labels it replaces, just as
                // -padding=pss comes after -algo=rsa on the command line.
                SetText(p.testNameEnc, "Sign Hash"), SetText(p.testNameDec, "Verify Signature");
            }},
        {{"-padding=PSS", "-algo=ecdsa"}, 0, "",
            [](TestParameters& p) {
                // Here the padding comes before the algorithm. ECDSA leaves dwFlags and the
                // encrypt and decrypt labels alone, so what pss wrote is still there beside
                // ECDSA's own labels.
                Parsed(p), p.dwFlags = 8, SetText(p.algorithm, "ECDSA"), SetText(p.chainMode, "ChainingModeN/A");
                SetText(p.testNameEnc, "Sign Hash"), SetText(p.testNameDec, "Verify Signature");
                SetText(p.testNameSign, "ECDSA Sign Hash"), SetText(p.testNameVerify, "ECDSA Verify Signature");
                SetText(p.testNameGenkey, "ECDSA Generate Key");
            }},
        {{"-algo=rsa", "-padding=OAEP"}, 0, "", [](TestParameters& p) { Rsa(p), Parsed(p), p.dwFlags = 4; }},
        {{"-algo=rsa", "-padding=pkcs1"}, 0, "", [](TestParameters& p) { Rsa(p), Parsed(p), p.dwFlags = 2; }},
        {{"-algo=rsa", "-padding=raw"}, 0, "", [](TestParameters& p) { Rsa(p), Parsed(p), p.dwFlags = 1; }},
        // interoperability and XTS-AES
        {{"-algo=aes-xts", "-interop", "-bogus"}, 87, "",
            [](TestParameters& p) {
                // When -interop follows XTS-AES, the parse ends there with 87 and prints nothing.
                // The -bogus after it is never reported, and Parsed is not applied because the
                // thread count stays 0.
                SetText(p.algorithm, "XTS-AES"), SetText(p.chainMode, "ChainingModeN/A"), p.symmetric = 1;
                SetText(p.testNameEnc, "AES-XTS Encrypt"), SetText(p.testNameDec, "AES-XTS Decrypt");
                // Interoperability also turns user space off, although -kernel was not given.
                p.testInterop = 1, p.runInUserSpace = 0;
            }},
        {{"-interop", "-algo=AES-XTS"}, 0, "",
            [](TestParameters& p) {
                // In the opposite order the same two options parse to the end and succeed, so the
                // thread default is filled in.
                Parsed(p), SetText(p.algorithm, "XTS-AES"), SetText(p.chainMode, "ChainingModeN/A"), p.symmetric = 1;
                SetText(p.testNameEnc, "AES-XTS Encrypt"), SetText(p.testNameDec, "AES-XTS Decrypt");
                p.testInterop = 1, p.runInUserSpace = 0;
            }},
        {{"-algo=aes-xts", "-bogus"}, 87, "Invalid argument 'bogus'.\n\n",
            [](TestParameters& p) {
                // Without -interop the unknown argument is reached and named, and user space keeps
                // its initial 1.
                SetText(p.algorithm, "XTS-AES"), SetText(p.chainMode, "ChainingModeN/A"), p.symmetric = 1;
                SetText(p.testNameEnc, "AES-XTS Encrypt"), SetText(p.testNameDec, "AES-XTS Decrypt");
            }},
        {{"-algo=rsa", "-interop"}, 0, "", [](TestParameters& p) { Rsa(p), Parsed(p), p.testInterop = 1, p.runInUserSpace = 0; }},
        // settings of the algorithms, over earlier options
        {{"-keyLength=1024", "-algo=dh", "-kernel"}, 0, "",
            [](TestParameters& p) {
                // DH writes its own key length of 2048 over the earlier 1024, so a -keyLength
                // meant for DH has to come after -algo=dh. The later -kernel takes effect as
                // usual.
                Parsed(p), p.keyLength = 2048, p.runInUserSpace = 0;
                SetText(p.algorithm, "DH"), SetText(p.chainMode, "ChainingModeN/A");
                SetText(p.testNameFinakey, "DH Stage 1"), SetText(p.testNameSecretAgreement, "DH Stage 2");
                SetText(p.testNameDerive, "DH Derive key"), SetText(p.testNameFinaSecret, "DH Stage1 + Stage2");
                SetText(p.testNameSecDerive, "DH Stage2 + Derive Key");
            }},
        {{"-kernel", "-algo=dsa"}, 0, "",
            [](TestParameters& p) {
                // DSA sets user space back to 1, which cancels the earlier -kernel; that is why
                // runInUserSpace keeps its initial value here.
                Parsed(p), SetText(p.algorithm, "DSA"), SetText(p.chainMode, "ChainingModeN/A");
                SetText(p.testNameSign, "DSA Sign Hash"), SetText(p.testNameVerify, "DSA Verify Signature");
            }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(CommandOf(c.Arguments));
        Parse parse = RunParse(c.Arguments);
        EXPECT_EQ(parse.Result, c.Result);
        EXPECT_EQ(parse.Output, c.Output);
        // Starts from the same record that RunParse hands to the parser, so Expect has to state
        // only the differences.
        TestParameters expected = Initial();
        if (c.Expect) {
            c.Expect(expected);
        }
        // This comparison comes first for its readable message, which shows the fields by name.
        EXPECT_EQ(Fields(parse.Record), Fields(expected));
        // Catches what the text form hides: characters left behind a terminator, wide characters
        // shown as '?', and fields missing from Fields.
        EXPECT_EQ(std::memcmp(&parse.Record, &expected, sizeof expected), 0);
    }
}

// What the parse refuses only for this machine or this algorithm names the value and what it may be.
TEST_F(ParametersTest, AMaskOfNoProcessorAndAKeyLengthTheAlgorithmLacksAreRefused)
{
    // The mask check depends on the machine, so the expected texts are built from its real
    // processor count instead of a fixed one.
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    DWORD processors = system.dwNumberOfProcessors;
    // With 8 processors the message speaks of "bits 0 to 7, the machine's 8 processors".
    auto noProcessor = [&](const std::string& Text) {
        return "Error. The '" + Text + "' hex value names no processor of this machine: it should set at least one "
            "of bits 0 to " + std::to_string(processors - 1) + ", the machine's " + std::to_string(processors) +
            " processors.\n\n";
    };
    auto hex = [](unsigned long long Mask) {
        // Large enough for the longest mask: 13 characters of "affinityMask=", 2 of "0x", 16
        // digits and the terminator make exactly 32.
        char text[32];
        std::snprintf(text, sizeof text, "affinityMask=0x%llX", Mask);
        return std::string(text);
    };
    // The expected refusal lists the lengths the algorithm accepts. It is the same whether
    // -keyLength comes before or after -algo, as the two AES rows show.
    auto keyLength = [](const char* Value, const char* Lengths, const char* Algorithm) {
        return std::string("Error. The keyLength=") + Value + " value should be " + Lengths + " for " + Algorithm +
            ".\n\n";
    };
    struct Case {
        std::vector<std::string> Arguments;
        int Result;
        std::string Output;
    };
    // A vector, because rows that depend on the processor count are added below. These rows check
    // the return code and the output, not the record.
    std::vector<Case> cases = {
        {{"-algo=aes-cbc", "-keyLength=17"}, 87, keyLength("17", "16, 24 or 32", "AES")},
        {{"-keyLength=8", "-algo=aes-gcm"}, 87, keyLength("8", "16, 24 or 32", "AES")},
        {{"-algo=aes-xts", "-keyLength=64"}, 87, keyLength("64", "16, 24 or 32", "XTS-AES")},
        {{"-algo=dsa", "-keyLength=4096"}, 87, keyLength("4096", "1024, 2048 or 3072", "DSA")},
        {{"-algo=dh", "-keyLength=512"}, 87, keyLength("512", "768, 1024, 1536, 2048, 3072 or 4096", "DH")},
        {{"-algo=aes-ccm", "-keyLength=32"}, 0, ""},
        {{"-algo=dsa", "-keyLength=3072"}, 0, ""},
        {{"-algo=dh", "-keyLength=768"}, 0, ""},
        {{"-algo=rsa", "-keyLength=17"}, 0, ""}, // falls back to the default, as the usage text says
        {{"-algo=ecdsa", "-keyLength=17"}, 0, ""}, // the curve decides
        {{"-algo=rsa", "-" + hex(1)}, 0, ""},
    };
    // Shifting a 64-bit value by 64 is undefined, and with 64 processors every mask bit names one,
    // so there would be no mask to refuse.
    if (processors < 64) {
        // The lowest bit that names no processor: with 4 processors it is bit 4, the mask 0x10.
        unsigned long long beyond = 1ULL << processors;
        cases.push_back({{"-algo=rsa", "-" + hex(beyond)}, 87, noProcessor(hex(beyond))});
        // Sets that bit and all above it. With 4 processors, beyond - 1 is 0xF and its complement
        // is 0xFFFFFFFFFFFFFFF0, which still names no processor.
        cases.push_back({{"-" + hex(~(beyond - 1)), "-algo=rsa"}, 87, noProcessor(hex(~(beyond - 1)))});
        // One valid bit is enough: 0x11 on 4 processors is accepted because bit 0 names a
        // processor, even though bit 4 does not.
        cases.push_back({{"-algo=rsa", "-" + hex(beyond | 1)}, 0, ""});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(CommandOf(c.Arguments));
        Parse parse = RunParse(c.Arguments);
        EXPECT_EQ(parse.Result, c.Result);
        EXPECT_EQ(parse.Output, c.Output);
    }
}

// Calls ParseAlgorithm directly on a record filled with marker values, so that a field an
// algorithm writes can be told from one it leaves alone. Comparing against zeros would not show an
// unwanted write of zero or of an empty label.
TEST_F(ParametersTest, EachAlgorithmWritesItsNamesSettingsAndOnlyItsLabels)
{
    // The labels of the ECDH steps, shared by the plain ECDH row and both ECDHE rows.
    const char* E = "ECDH Stage 1";
    const char* S = "ECDH Stage 2";
    const char* D = "ECDH Derive key";
    const char* F = "ECDH Stage1 + Stage2";
    const char* X = "ECDH Stage2 + Derive Key";
    const char* _ = "kept"; // the label the record had
    struct {
        const char* Value;
        const char* Algorithm;
        const char* ChainMode;
        // A KeyLength of 77 means the algorithm left the marker in place, while 0 and 2048 are
        // values it wrote. UserSpace is 1 just for DSA, which turns it on.
        int Symmetric, UserSpace, KeyLength;
        // Enc, Dec, Sign, Verify, Genkey, Finakey, SecretAgreement, Derive, FinaSecret, SecDerive
        const char* Labels[10];
    } cases[] = {
        {"aes-cbc", "AES", "ChainingModeCBC", 1, 0, 77, {"AES-CBC Encrypt", "AES-CBC Decrypt", _, _, _, _, _, _, _, _}},
        {"AES-GCM", "AES", "ChainingModeGCM", 1, 0, 77, {"AES-GCM Encrypt", "AES-GCM Decrypt", _, _, _, _, _, _, _, _}},
        {"aes-ccm", "AES", "ChainingModeCCM", 1, 0, 77, {"AES-CCM Encrypt", "AES-CCM Decrypt", _, _, _, _, _, _, _, _}},
        {"aes-xts", "XTS-AES", "ChainingModeN/A", 1, 0, 77, {"AES-XTS Encrypt", "AES-XTS Decrypt", _, _, _, _, _, _, _, _}},
        {"RSA", "RSA", "ChainingModeN/A", 0, 0, 77, {"RSA Encrypt", "RSA Decrypt", _, _, _, _, _, _, _, _}},
        {"dsa", "DSA", "ChainingModeN/A", 0, 1, 77, {_, _, "DSA Sign Hash", "DSA Verify Signature", _, _, _, _, _, _}},
        {"ecdsa", "ECDSA", "ChainingModeN/A", 0, 0, 0,
            {_, _, "ECDSA Sign Hash", "ECDSA Verify Signature", "ECDSA Generate Key", _, _, _, _, _}},
        {"ECDH", "ECDH", "ChainingModeN/A", 0, 0, 0, {_, _, _, _, _, E, S, D, F, X}},
        {"dh", "DH", "ChainingModeN/A", 0, 0, 2048,
            {_, _, _, _, _, "DH Stage 1", "DH Stage 2", "DH Derive key", "DH Stage1 + Stage2", "DH Stage2 + Derive Key"}},
        {"ecdhe-p256-rsa-2k", "ECDHE-P256-RSA-2K", "ChainingModeN/A", 0, 0, 77,
            {_, "RSA dec + ECDH sec", _, "RSA dec + ECDH sec", _, E, S, D, F, X}},
        {"ECDHE-ECDSA-P256", "ECDHE-ECDSA-P256", "ChainingModeN/A", 0, 0, 77,
            {_, _, "ECDSA Sign + ECDH Secret", "ECDSA Verify Signature", "ECDSA Generate Key", E, S, D, F, X}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Value);
        TestParameters p = Initial();
        // The opposite of the initial value, so that DSA's change to 1 becomes visible.
        p.runInUserSpace = 0;
        p.keyLength = 77;
        // The order must match the Labels column, since both are walked with one index. A pointer
        // out of place would compare one label with the text expected for another.
        char* labels[10] = {p.testNameEnc, p.testNameDec, p.testNameSign, p.testNameVerify, p.testNameGenkey,
            p.testNameFinakey, p.testNameSecretAgreement, p.testNameDerive, p.testNameFinaSecret, p.testNameSecDerive};
        for (char* label : labels) {
            std::strcpy(label, _);
        }
        // If a name is not recognised, the whole test stops here, since the checks below would
        // only compare marker values.
        ASSERT_EQ(ParseAlgorithm(c.Value, &p), 0);
        EXPECT_EQ(Narrow(p.algorithm), c.Algorithm);
        EXPECT_EQ(Narrow(p.chainMode), c.ChainMode);
        EXPECT_EQ(p.symmetric, c.Symmetric);
        EXPECT_EQ(p.runInUserSpace, c.UserSpace);
        EXPECT_EQ(p.keyLength, (UINT32)c.KeyLength);
        for (int i = 0; i < 10; i++) {
            EXPECT_STREQ(labels[i], c.Labels[i]) << "label " << i;
        }
    }
    // Names must match in full, apart from case: "aes" without a chaining mode and "rsa " with a
    // trailing blank are both refused, and a refused name changes nothing in the record.
    TestParameters p = Initial();
    EXPECT_EQ(ParseAlgorithm("aes", &p), 87);
    EXPECT_EQ(ParseAlgorithm("rsa ", &p), 87);
    EXPECT_EQ(Fields(p), Fields(Initial()));
}

// The Windows version is taken from an environment variable, so a test can move the process to
// another version and back.
TEST_F(ParametersTest, EcdhIsUnknownBeforeWindows10)
{
    setenv("HYL_WINDOWS_VERSION", "6.3", 1);
    TestParameters p = Initial();
    EXPECT_EQ(ParseAlgorithm("ecdh", &p), 87);
    EXPECT_EQ(Fields(p), Fields(Initial()));
    // Through the full parser the refusal is silent: the return code is 87 and nothing is printed,
    // as for an algorithm name that does not exist.
    Parse parse = RunParse({"-algo=ecdh"});
    EXPECT_EQ(parse.Result, 87);
    EXPECT_EQ(parse.Output, "");
    // ECDSA still parses under the same version, so the limit concerns ECDH and not elliptic
    // curves in general.
    EXPECT_EQ(RunParse({"-algo=ecdsa"}).Result, 0);
    // The new value takes effect within the same process, so the version must not be remembered
    // from an earlier parse.
    setenv("HYL_WINDOWS_VERSION", "10.0", 1);
    EXPECT_EQ(RunParse({"-algo=ecdh"}).Result, 0);
}

// The arguments are valid here, so the refusal can come only from the null record, which must be
// checked before anything is written through it.
TEST_F(ParametersTest, ANullRecordIsRefused)
{
    char* argv[] = {(char*)"keyprobe", (char*)"-algo=rsa"};
    EXPECT_EQ(ParseArguments(2, argv, nullptr), 87);
}

// One leading character is skipped and the rest has to begin with "debug" in any case. So
// "\Debugging" counts, while "--debug", where a second dash remains, does not.
TEST_F(ParametersTest, TheDebugSwitchIsAnyLeadingCharacterAndAnyCaseOfDebug)
{
    struct {
        std::vector<std::string> Arguments;
        bool On;
    } cases[] = {
        {{"-debug"}, true},
        {{"-algo=rsa", "/DEBUG"}, true},
        {{"\\Debugging"}, true},
        {{"debug"}, false},
        {{"-nodebug", "--debug"}, false},
        {{"-debu"}, false},
        {{}, false},
    };
    for (auto& c : cases) {
        // Because element 0 reads "-debug" in every row, the rows that expect the switch to be off
        // also prove that the scan starts at element 1.
        std::vector<char*> argv = {(char*)"-debug"}; // the program's name is not an argument
        for (std::string& a : c.Arguments) {
            argv.push_back(a.data());
        }
        // Rows that expect "off" follow rows that turned the switch on, so each call has to decide
        // afresh and not merely add to the earlier state.
        ParseDebugFlag((int)argv.size(), argv.data());
        testing::internal::CaptureStdout();
        // Whether anything is printed is enough here; the line's timestamp makes its exact text
        // vary.
        DebugPrint("%s %d\n", "x", 5);
        EXPECT_EQ(testing::internal::GetCapturedStdout().empty(), !c.On) << (argv.size() > 1 ? argv[1] : "(none)");
    }
}

TEST_F(ParametersTest, TheDebugLineBeginsWithTheLocalTime)
{
    const char* zone = std::getenv("TZ");
    // The value is copied because the setenv below may invalidate the pointer getenv returned.
    // Afterwards zone serves just to tell whether the variable had been set.
    std::string saved = zone != nullptr ? zone : "";
    // POSIX counts zone offsets westward, so -5:30 means five and a half hours east of UTC. The
    // debug line must therefore show +0530.
    setenv("TZ", "<+0530>-5:30", 1);
    char* argv[] = {(char*)"keyprobe", (char*)"-debug"};
    ParseDebugFlag(2, argv);
    testing::internal::CaptureStdout();
    DebugPrint("Starting %s %lu.\n", "pass", 3UL);
    std::string line = testing::internal::GetCapturedStdout();
    // Restored before the assertions, because a failing ASSERT_TRUE leaves the test at once and
    // would keep the changed zone. A variable that was unset is removed again, not set to an empty
    // text.
    zone != nullptr ? setenv("TZ", saved.c_str(), 1) : unsetenv("TZ");
    std::smatch parts;
    // regex_match has to cover the whole line, newline included. The milliseconds are expected as
    // a fixed .000, and the first group captures the year.
    ASSERT_TRUE(std::regex_match(line, parts,
        std::regex(R"(\[DEBUG\]\[(\d{4})-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.000\+0530\] Starting pass 3\.\n)")))
        << line;
    // A recent year shows that the current time was printed, not a zeroed time structure.
    EXPECT_GE(std::stoi(parts[1]), 2024);
}

TEST_F(ParametersTest, TheParameterDumpShowsEveryFieldOnlyWithTheDebugSwitch)
{
    // The options are chosen so that many fields differ from their initial values. -debug stands
    // first because it is removed by position further down.
    std::vector<std::string> arguments = {"-debug", "-algo=ECDHE-ECDSA-P256", "-ecccurve=nistP384", "-provider=hy",
        "-numThreads=3", "-affinityMask=0x8000000000000001", "-verify", "-padding=oaep", "-kernel", "-numIter=9"};
    Parse parse = RunParse(arguments);
    EXPECT_EQ(parse.Result, 0);
    const std::string rule(63, '=');
    const std::string before = "Before mbstowcs\n";
    const std::string after = "After mbstowcs\n";
    // Matches the variable start of a debug line. Its timestamp is 28 characters long: 10 for the
    // date, 1 for the T, 8 for the time, 4 for the milliseconds and 5 for the zone.
    std::regex prefix(R"(\[DEBUG\]\[[0-9T:.+-]{28}\] )");
    // Three lines carry the debug prefix, and the fields follow without it. The mask is printed as
    // a signed number: 0x8000000000000001 is -2^63 + 1, shown as -9223372036854775807. Adding,
    // renaming or moving a field in the dump means changing this text.
    EXPECT_EQ(std::regex_replace(parse.Output, prefix, "[DEBUG] "),
        "[DEBUG] " + before + "[DEBUG] " + after + "[DEBUG] Input Parameters\n" + rule + "\n" +
            "runInUserSpace: false\n"
            "usePymProvider: true\n"
            "numSoftThreads: 3\n"
            "algorithm: ECDHE-ECDSA-P256\n"
            "chainMode: ChainingModeN/A\n"
            "affinityMask: -9223372036854775807\n"
            "keyLength: 0\n"
            "bufSize: 0\n"
            "numIter: 9\n"
            "minThreads: 0\n"
            "maxThreads: 0\n"
            "testInterop: false\n"
            "encrypt: false\n"
            "decrypt: false\n"
            "sign: false\n"
            "verify: true\n"
            "derivekey: false\n"
            "secretagreement: false\n"
            "generatekey: false\n"
            "finalizekey: false\n"
            "secretderive: false\n"
            "finalizesecret: false\n"
            "symmetric: false\n"
            "testNameEnc: \n"
            "testNameDec: \n"
            "testNameSign: ECDSA Sign + ECDH Secret\n"
            "testNameVerify: ECDSA Verify Signature\n"
            "testNameSecretAgreement: ECDH Stage 2\n"
            "testNameDerive: ECDH Derive key\n"
            "testNameGenkey: ECDSA Generate Key\n"
            "testNameFinakey: ECDH Stage 1\n"
            "testNameSecDerive: ECDH Stage2 + Derive Key\n"
            "testNameFinaSecret: ECDH Stage1 + Stage2\n"
            "dwFlags: 4\n"
            "curveName: nistP384\n" +
            rule + "\n");

    // Drops -debug and parses the same options again; RunParse then turns the switch off, and
    // neither the debug lines nor the dump may appear.
    arguments.erase(arguments.begin());
    parse = RunParse(arguments);
    EXPECT_EQ(parse.Result, 0);
    EXPECT_EQ(parse.Output, "");
    // Calls the dump directly as well, to show that it checks the switch itself and does not rely
    // on its caller.
    testing::internal::CaptureStdout();
    PrintInputParameters(&parse.Record);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(ParametersTest, TheUsageTextDescribesEveryOptionInOrder)
{
    testing::internal::CaptureStdout();
    PrintUsage();
    std::string usage = testing::internal::GetCapturedStdout();
    size_t lines = 0;
    // Walks the text line by line; the body moves start past each newline while the loop header
    // counts the lines.
    for (size_t start = 0; start < usage.size(); lines++) {
        size_t end = usage.find('\n', start);
        // This must stop the test: with no newline found, end + 1 would wrap to 0 and the loop
        // would start over without end.
        ASSERT_NE(end, std::string::npos);
        // Every line is padded to the same 78 characters, not counting the newline, so an edited
        // line has to keep that width.
        EXPECT_EQ(end - start, 78u) << usage.substr(start, end - start);
        start = end + 1;
    }
    // Adding or removing a line of the usage text means updating this count.
    EXPECT_EQ(lines, 191u);
    // Fragments in the order they have to appear. Repeated ones, such as "2048" or "16, 24 or 32",
    // belong to different options and each need an occurrence of their own.
    const char* items[] = {"keyprobe", "microbenchmark", "ops/second", "encrypt and decrypt", "CNG framework",
        "default", "software provider", "Norvex(R) Strovant", "Technology provider", "hardware accelerator",
        "Usage: keyprobe [flags]", "The flags are as follows:", "-provider={sw|hy}", "sw", "hy",
        "defaults that depend on the provider", "-algo=<algo>", "rsa", "RSA decrypt (with CRT) and encrypt",
        "-keyLength=<num>", "2048", "512, 1024, 1536, 3072 and 4096", "falls back to 2048", "ecdsa",
        "-ecccurve=<curvename>", "nistP256", "ecdh", "-ecccurve=<curvename>", "nistP256", "dsa",
        "Not supported in kernel mode", "user-mode test", "2048", "1024 and 3072", "dh", "2048",
        "768, 1024, 1536, 3072 and 4096", "aes-cbc", "16, 24 or 32", "aes-ccm", "16, 24 or 32", "aes-gcm",
        "16, 24 or 32", "aes-xts", "16, 24 or 32", "ECDHE-P256-RSA-2K", "RSA decrypt", "ECDH P-256 secret",
        "ECDHE-ECDSA-P256", "ECDSA sign together with an ECDH secret agreement", "-padding=<paddingmode>",
        "RSA only", "pkcs1", "oaep", "pss", "-numThreads=<num>", "default", "is 2", "150", "saturate the hardware",
        "numThreads=n is the same as minThreads=n and maxThreads=n", "-numIter=<numIterations>", "10000", "100000",
        "-affinityMask=<mask>", "hexadecimal", "bit 2^c", "\"0x\"", "0x0C", "cores 2 and 3", "round-robin",
        "lowest", "-minThreads=<num>", "-maxThreads=<num>", "numThreads is ignored", "both become 1",
        "limit is 150", "-interop", "exactly once", "compares", "All other parameters", "-encrypt", "-decrypt",
        "-derivekey", "-secretderive", "software provider in kernel", "-finalizesecret", "-finalizekey",
        "-secretagreement", "-sign", "ECDSA or DSA", "-verify", "-generatekey", "Ignored for algo=DSA", "-debug",
        "debug messages"};
    size_t at = 0;
    for (const char* item : items) {
        size_t found = usage.find(item, at);
        ASSERT_NE(found, std::string::npos) << "'" << item << "' after " << usage.substr(at, 80);
        // Searching goes on behind the last match, which enforces the order and stops one
        // occurrence from serving two entries. The match is on substrings, so a short entry such
        // as "sw" can also be found inside a longer word.
        at = found + std::strlen(item);
    }
    // The parser knows these options, but the usage text must not mention them. The leading dash
    // matters, because the word "kernel" does occur in the descriptions.
    for (const char* hidden : {"-kernel", "-bufSize", "-help"}) {
        EXPECT_EQ(usage.find(hidden), std::string::npos) << hidden;
    }
}

} // namespace
