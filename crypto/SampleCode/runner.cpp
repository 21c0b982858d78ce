// Keyprobe's test runner: the record's operations over a range of thread counts, each one test
// of the sample driver (kernel space) or of the sample library (user space), whose result gives
// the rate that is printed.
#include "keyprobe.h"

#include <cstring>

namespace {

// The operations a run does: those the options chose, or both of a pair when neither was chosen.
typedef struct _Operations {
    bool encrypt, decrypt, sign, verify, finalizekey, secretagreement;
    bool generatekey, derivekey, finalizesecret, secretderive;
} Operations;

// Must run before the first step, because the steps overwrite these same flags in the record;
// RunTest keeps the returned copy for every thread count.
Operations OperationsOf(const TestParameters* params)
{
    Operations ops = {};
    bool noCipher = !params->encrypt && !params->decrypt;
    bool noSignature = !params->sign && !params->verify;
    bool noAgreement = !params->finalizekey && !params->secretagreement;
    // With neither flag of the pair set, both run; with encrypt alone, noCipher is false, so
    // encrypt becomes true and decrypt stays false. The two pairs below follow the same rule.
    ops.encrypt = noCipher || params->encrypt;
    ops.decrypt = noCipher || params->decrypt;
    ops.sign = noSignature || params->sign;
    ops.verify = noSignature || params->verify;
    ops.finalizekey = noAgreement || params->finalizekey;
    ops.secretagreement = noAgreement || params->secretagreement;
    // These four are copied as they stand and do not count towards noAgreement, so they add to the
    // default pair instead of replacing it: with derivekey as the only agreement flag set,
    // finalizekey and secretagreement run too.
    ops.generatekey = params->generatekey;
    ops.derivekey = params->derivekey;
    ops.finalizesecret = params->finalizesecret;
    ops.secretderive = params->secretderive;
    return ops;
}

// One pass's state: the device, the rate's buffer size and whether every request succeeded.
typedef struct _Run {
    HANDLE device;
    // The caller's record, changed in place: each step rewrites its operation flags and RunTest
    // its thread count, so it does not come back as it was passed in.
    TestParameters* params;
    UINT32 bufSize;
    // Starts true and only ever turns false. One Run serves all thread counts, so a failure at any
    // of them decides what RunTest returns.
    bool succeeded;
} Run;

// Runs the operation whose flags the caller has just set in the record. A failure is noted and the
// remaining steps still run; no result line is printed for the failed one.
void Step(Run* run, const char* label)
{
    TestResult result = {};
    long double rate = 0;
    if (!TriggerTest(run->device, run->params, &result, &rate)) {
        run->succeeded = false;
        return;
    }
    PrintResult(run->params, &result, run->bufSize, rate, label);
}

void SetSignature(TestParameters* params, UINT8 sign, UINT8 verify, UINT8 generatekey)
{
    params->sign = sign;
    params->verify = verify;
    params->generatekey = generatekey;
}

// An agreement step's record names that step alone: the back end runs the first step flag it
// finds, so flags the options set for other steps would run another operation under its label.
void SetAgreement(TestParameters* params, UINT8 TestParameters::*step)
{
    params->finalizekey = 0;
    params->secretagreement = 0;
    params->derivekey = 0;
    params->finalizesecret = 0;
    params->secretderive = 0;
    // Set after the clearing above, so the chosen flag is the only one of the five left on.
    params->*step = 1;
}

// The combined tests' agreement half: secret agreement when it runs, else agreement and derivation.
void SetCombinedAgreement(TestParameters* params, const Operations& ops)
{
    params->secretagreement = ops.secretagreement ? 1 : 0;
    params->secretderive = ops.secretagreement ? 0 : 1;
}

void RunCipher(Run* run, const Operations& ops)
{
    TestParameters* params = run->params;
    DebugPrint("[RunTest] Testing RSA, AES or XTS AES algorithm.\n");
    if (ops.encrypt) {
        DebugPrint("[RunTest] Starting encryption...\n");
        params->encrypt = 1;
        // The other flag is cleared as well, since the options or the previous step may have left
        // it set.
        params->decrypt = 0;
        Step(run, params->testNameEnc);
    }
    if (ops.decrypt) {
        DebugPrint("[RunTest] Starting decryption...\n");
        params->encrypt = 0;
        params->decrypt = 1;
        Step(run, params->testNameDec);
    }
}

void RunSignature(Run* run, const Operations& ops, bool dsa)
{
    TestParameters* params = run->params;
    if (ops.sign) {
        SetSignature(params, 1, 0, 0);
        Step(run, params->testNameSign);
    }
    if (ops.verify) {
        SetSignature(params, 0, 1, 0);
        Step(run, params->testNameVerify);
    }
    // Key generation has no default: it runs only when asked for, and for DSA not even then.
    if (ops.generatekey && !dsa) {
        SetSignature(params, 0, 0, 1);
        Step(run, params->testNameGenkey);
    }
}

// False when a step the software provider cannot do in kernel space ends the pass.
bool RunAgreement(Run* run, const Operations& ops)
{
    TestParameters* params = run->params;
    // True only when the test goes to the driver without usePymProvider; the two derivation steps
    // below are the ones refused then.
    bool kernelSoftware = !params->runInUserSpace && !params->usePymProvider;
    if (ops.finalizekey) {
        SetAgreement(params, &TestParameters::finalizekey);
        Step(run, params->testNameFinakey);
    }
    if (ops.secretagreement) {
        SetAgreement(params, &TestParameters::secretagreement);
        Step(run, params->testNameSecretAgreement);
    }
    if (ops.derivekey) {
        if (kernelSoftware) {
            // Leaving here also drops the steps that follow: with derivekey and finalizesecret
            // both chosen, finalizesecret is not reached.
            return false;
        }
        SetAgreement(params, &TestParameters::derivekey);
        Step(run, params->testNameDerive);
    }
    if (ops.finalizesecret) {
        SetAgreement(params, &TestParameters::finalizesecret);
        Step(run, params->testNameFinaSecret);
    }
    if (ops.secretderive) {
        if (kernelSoftware) {
            return false;
        }
        SetAgreement(params, &TestParameters::secretderive);
        Step(run, params->testNameSecDerive);
    }
    return true;
}

// Compares the whole name and its case, so "rsa" does not select the "RSA" branch.
bool IsAlgorithm(const TestParameters* params, const WCHAR* name) { return wcscmp(params->algorithm, name) == 0; }

// The steps of one thread count; false when the pass ended early.
bool RunSteps(Run* run, const Operations& ops)
{
    TestParameters* params = run->params;
    // False when finalizekey was chosen alone, without secretagreement or secretderive; the
    // combined tests below then have no agreement half and run nothing.
    bool agrees = ops.secretagreement || ops.secretderive;
    if (IsAlgorithm(params, u"RSA") || IsAlgorithm(params, u"AES") || IsAlgorithm(params, u"XTS-AES")) {
        RunCipher(run, ops);
    } else if (IsAlgorithm(params, u"ECDSA") || IsAlgorithm(params, u"DSA")) {
        RunSignature(run, ops, IsAlgorithm(params, u"DSA"));
    } else if (IsAlgorithm(params, u"ECDH") || IsAlgorithm(params, u"DH")) {
        return RunAgreement(run, ops);
    } else if (IsAlgorithm(params, u"ECDHE-P256-RSA-2K")) {
        DebugPrint("[RunTest] Testing RSA 2K decryption and ECDH P256 secretagreement.\n");
        // One step covers both halves, so it needs an operation from each. Either decrypt or
        // verify selects the RSA half, which always runs as a decryption and is printed under the
        // verify label.
        if ((ops.decrypt || ops.verify) && agrees) {
            DebugPrint("[RunTest] Starting decryption and doing secretagreement...\n");
            params->encrypt = 0;
            params->decrypt = 1;
            SetCombinedAgreement(params, ops);
            Step(run, params->testNameVerify);
        }
    } else if (IsAlgorithm(params, u"ECDHE-ECDSA-P256")) {
        DebugPrint("[RunTest] Testing ECDSA Sign and ECDH Secretagreement for P256.\n");
        if (ops.sign && agrees) {
            DebugPrint("[RunTest] Starting ECDSA and ECDH...\n");
            SetSignature(params, 1, 0, 0);
            SetCombinedAgreement(params, ops);
            Step(run, params->testNameSign);
        }
    } else {
        DebugPrint("[RunTest] Not valid algorithm type provided.\n");
    }
    return true;
}

// Every count asked for lies above the accelerator's limit.
void PrintNoThreadCount(const ThreadRange& range)
{
    // ThreadRangeOf may already have lowered high to the limit, so the messages quote asked, the
    // upper end as requested.
    if (range.low == range.asked) {
        printf("Error: No thread count ran: the %lu threads asked for are more than the accelerator's limit of %u "
               "threads.\n", range.low, range.limit);
    } else {
        printf("Error: No thread count ran: the %lu to %lu threads asked for are more than the accelerator's limit "
               "of %u threads.\n", range.low, range.asked, range.limit);
    }
}

bool RunInterop(HANDLE device, TestParameters* params)
{
    // A NULL device means user space. The test is skipped there and does not count as a failure.
    if (device == NULL) {
        printf("Can't run interoperability test in user space.\n");
        return true;
    }
    TestResult result = {};
    DWORD returned = 0;
    BOOL sent = DeviceIoControl(device, IOCTL_SAMPLE_INTEROP_TEST, params, sizeof *params, &result, sizeof result,
        &returned, NULL);
    DebugPrint("[TriggerTest] Done.\n");
    if (!sent) {
        DWORD error = GetLastError();
        printf("Interoperability test failed: %d.\n", (int)error);
        ExplainKernelFailure(params, error);
        return false;
    }
    return PrintInteropResult(&result);
}

} // namespace

// A NULL device selects the library, any other the driver. Both paths leave the measurements in
// the caller's result; on false, rate is left unset and the cause has already been printed.
bool TriggerTest(HANDLE device, TestParameters* params, TestResult* result, long double* rate)
{
    if (device == NULL) {
        DebugPrint("[TriggerTest] Running in user space.\n");
        alignas(TestResult) UINT8 scratch[SAMPLE_USER_SCRATCH_BYTES];
        const TestResult* returned = runUserTest(scratch, params);
        DebugPrint("[TriggerTest] Done.\n");
        // The library names a test that failed in the record's stage.
        if (returned == NULL || returned->interopFailed != 0) {
            // The stage comes from the back end: read no further than its field.
            char stage[SAMPLE_NAME_CHARS + 1] = "no result";
            if (returned != NULL) {
                // Overwrites the whole default text. The array has one element more than is
                // copied, and that last zero ends the string even when the field is full.
                std::memcpy(stage, returned->stage, SAMPLE_NAME_CHARS);
            }
            printf("Error in CNG multi-thread sample : %s\n", stage);
            ExplainUserFailure(params, stage);
            return false;
        }
        // The caller gets its own copy, so what it reads later does not depend on scratch, which
        // ends with this block.
        std::memcpy(result, returned, sizeof *result);
    } else {
        DebugPrint("[TriggerTest] Running in kernel space.\n");
        DWORD returned = 0;
        BOOL sent = DeviceIoControl(device, IOCTL_SAMPLE_RUN_TEST, params, sizeof *params, result, sizeof *result,
            &returned, NULL);
        DebugPrint("[TriggerTest] Done.\n");
        if (!sent) {
            DWORD error = GetLastError();
            printf("Error in CNG multi-thread sample : %d\n", (int)error);
            ExplainKernelFailure(params, error);
            return false;
        }
    }
    *rate = 1000000000.0L / (long double)result->time * (INT32)result->iterations;
    printf("    Time [ns]                          : %lld\n", (long long)result->time);
    printf("    Number of iterations               : %d\n", (int)result->iterations);
    return true;
}

ThreadRange ThreadRangeOf(const TestParameters* params)
{
    ThreadRange range = {params->numSoftThreads, params->numSoftThreads, 0, 0};
    // Either bound being nonzero replaces numSoftThreads. A minimum of 8 with no maximum gives low
    // 8 above high 0, which falls back to a single thread.
    if (params->minThreads != 0 || params->maxThreads != 0) {
        range.low = params->minThreads;
        range.high = params->maxThreads;
        if (range.low > range.high) {
            range.low = range.high = 1;
        }
    }
    range.low = range.low == 0 ? 1 : range.low;
    range.asked = range.high;
    range.limit = GetMaxThreads();
    // Without a known limit the request is set aside and the counts 1 and 2 are run.
    if (range.limit == 0) {
        range.low = 1;
        range.high = 2;
    } else if (range.high > range.limit && !IsVirtualFunctionPresent()) {
        // Only the upper end is lowered. A request for 100 to 200 threads with a limit of 64
        // becomes low 100 and high 64, an empty range that callers must test for. With a virtual
        // function present the request is kept.
        range.high = range.limit;
    }
    return range;
}

bool CheckBufferSize(const TestParameters* params)
{
    if (!params->symmetric || params->testInterop || params->bufSize == 0) {
        return true;
    }
    // The highest count needs the most memory, so it sets the bound for the whole run: with 8
    // threads the total is shared by 10 buffers.
    ThreadRange range = ThreadRangeOf(params);
    // The plain text, the cipher text and each thread's output.
    UINT64 most = SAMPLE_MAX_DATA_BYTES / ((UINT64)range.high + 2);
    // An empty range passes here because RunTest reports it with its own message.
    if (range.low > range.high || params->bufSize <= most) {
        return true;
    }
    printf("Error. The bufSize=%lu value should be a number from 1 to %llu with %lu threads.\n\n", params->bufSize,
        (unsigned long long)most, range.high);
    return false;
}

bool RunTest(HANDLE device, TestParameters* params)
{
    Operations ops = OperationsOf(params);
    if (params->testInterop == 1) {
        return RunInterop(device, params);
    }
    // Worked out once before the loop, which overwrites numSoftThreads, one of the inputs.
    ThreadRange range = ThreadRangeOf(params);
    DebugPrint("[RunTest] minThreads: %lu maxThreads: %lu\n", range.low, range.high);
    // A benchmark that measured nothing has not succeeded.
    if (range.low > range.high) {
        PrintNoThreadCount(range);
        return false;
    }
    // The 2048 only serves the Gbps figure; the record's own bufSize stays 0. At 1,000,000
    // operations per second it gives 2048 * 8 * 1,000,000 / 1,000,000,000, printed as 16.38.
    Run run = {device, params, params->bufSize != 0 ? params->bufSize : 2048, true};
    // The counter is 64 bits wide so that it can pass a high of 4294967295; a 32-bit one would
    // wrap to 0 and never end the loop.
    for (UINT64 count = range.low; count <= range.high; count++) {
        printf("[RunTest] Running with %lu thread(s).\n", (UINT32)count);
        params->numSoftThreads = (UINT32)count;
        // A pass that ended early only loses its blank line; the next count still runs and
        // succeeded is not touched.
        if (RunSteps(&run, ops)) {
            printf("\n");
        }
    }
    return run.succeeded;
}
