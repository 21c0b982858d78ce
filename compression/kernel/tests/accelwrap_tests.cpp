// The compression wrappers over the simulated accelerator: instances taken and given back,
// session memory owned by the accelerator session record, cookies of submissions.
#include "accel_fixture.h"

#include <chrono>
#include <thread>

namespace {

using CfWrappers = CfAccelTest;

// Tests change their own copy of this record where they need to: ADLER32 when the stream gets a
// zlib frame, or compression type 9 to provoke a refusal.
ACCEL_COMPRESSION_SETUP DeflateSetup()
{
    ACCEL_COMPRESSION_SETUP setup = {};
    setup.Level = 1;
    setup.CompressionType = ACCEL_COMPRESSION_DEFLATE;
    setup.ChecksumKind = ACCEL_CHECKSUM_CRC32;
    return setup;
}

// Holds what the latest completion brought and how many have come. It is shared by all the tests
// here, so one that waits for or counts completions zeroes it first.
struct Completion {
    ULONG Calls;
    PVOID Tag;
    ACCEL_STATUS Status;
    LONG InFlight; // compression requests of the device during the callback
};
Completion Completed;
// Must be set before a completion can arrive, because RecordCompletion reads the device's counter
// through it without a check.
PACCEL_DEVICE_RECORD CompletedDevice;

// Runs inside the wrappers' callback, so the in-flight count it samples shows whether the instance
// is still held then. The tests expect 1 here and 0 after the trampoline has returned.
VOID RecordCompletion(PVOID Tag, ACCEL_STATUS Status, PVOID OperationData, PVOID Results)
{
    Completed.Tag = Tag;
    Completed.Status = Status;
    Completed.InFlight = CompletedDevice->CompressionInFlight;
    // Counted last: a test thread that sees the count sees the rest.
    InterlockedIncrement((LONG volatile*)&Completed.Calls);
}

// The fixture leaves the library's instance list empty, so a NULL instance has no first listed one
// to fall back on.
TEST_F(CfWrappers, EveryWrapperWithoutAnInstanceGivesMinusOne)
{
    ACCEL_COMPRESSION_CAPABILITIES capabilities = {};
    ACCEL_INSTANCE_INFO info = {};
    ACCEL_COMPRESSION_SETUP setup = DeflateSetup();
    CfAccelSession session = {};
    ULONG size = 7;
    ULONG second = 0;
    UCHAR results[16] = {};
    EXPECT_EQ(AcceleratorCompressionCapabilities(NULL, &capabilities), -1);
    EXPECT_EQ(AcceleratorCompressionInstanceInfo(NULL, &info), -1);
    EXPECT_EQ(AcceleratorCompressionQuery(NULL, 1, &size), -1);
    EXPECT_EQ(AcceleratorCompressionInitSession(NULL, &session, &setup, RecordCompletion), -1);
    // The refused set-up must leave no pointer behind, since removal decides by it whether there
    // is memory to free.
    EXPECT_EQ(session.sessionMemory, nullptr);
    EXPECT_EQ(AcceleratorCompressSubmit(NULL, &session, NULL, NULL, NULL, results, NULL), -1);
    EXPECT_EQ(AcceleratorGenerateHeader(&session, NULL, results), -1);
    EXPECT_EQ(AcceleratorCompressionReleaseRequest(NULL, NULL), -1);
    // The size output is the caller's record size, also without an instance.
    EXPECT_EQ(AcceleratorCompressionSessionSize(NULL, &setup, &size, &second), -1);
    EXPECT_EQ(size, (ULONG)CF_ACCEL_SESSION_SIZE);
}

// Two instances of one device are told apart by their ids. NewInstance inserts at the head, so the
// one on index 1 is listed first and "older" second.
TEST_F(CfWrappers, ValidatedCallsReachTheGivenOrFirstListedInstance)
{
    ULONG simulator = 0;
    PACCEL_DEVICE_RECORD device = NewDevice(2, &simulator);
    PACCEL_INSTANCE_RECORD older = NewInstance(device, 0);
    NewInstance(device, 1);
    // Only index 0 gets an id. An answer of 0x55 therefore came from "older", and an answer of 0
    // from the instance at the head of the list.
    ASSERT_EQ(HylAccelSetInstanceId(simulator, AccelServiceCompression, 0, 0x55), STATUS_SUCCESS);

    ACCEL_INSTANCE_INFO info = {};
    ASSERT_EQ(AcceleratorCompressionInstanceInfo(older, &info), 0);
    EXPECT_EQ(info.InstanceId, 0x55u);
    // NULL picks the head of the list, which is the instance on index 1 with its id still 0.
    ASSERT_EQ(AcceleratorCompressionInstanceInfo(NULL, &info), 0);
    EXPECT_EQ(info.InstanceId, 0u);

    ULONG answer = 0;
    EXPECT_EQ(AcceleratorCompressionQuery(older, 256, &answer), 0);
    EXPECT_GT(answer, 0u);
    ACCEL_COMPRESSION_SETUP setup = DeflateSetup();
    ULONG size = 0;
    ULONG second = 0;
    EXPECT_EQ(AcceleratorCompressionSessionSize(older, &setup, &size, &second), 0);
    EXPECT_EQ(size, (ULONG)CF_ACCEL_SESSION_SIZE);
    // The accelerator's own refusal comes back as its status, not as -1, and the size output still
    // holds the record size afterwards.
    setup.CompressionType = 9;
    EXPECT_EQ(AcceleratorCompressionSessionSize(older, &setup, &size, &second), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(size, (ULONG)CF_ACCEL_SESSION_SIZE);
    // Every call so far, the refused one included, has given its use of the instance back.
    EXPECT_EQ(device->TotalInFlight, 0);

    // A cleared magic is refused.
    older->Magic = 0;
    EXPECT_EQ(AcceleratorCompressionInstanceInfo(older, &info), -1);
}

TEST_F(CfWrappers, SessionMemoryLivesFromSetUpToRemoval)
{
    ULONG simulator = 0;
    PACCEL_DEVICE_RECORD device = NewDevice(1, &simulator);
    PACCEL_INSTANCE_RECORD instance = NewInstance(device);
    // Block counts are compared with this starting value, so contiguous blocks held by anything
    // else do not matter.
    ULONG64 contiguous = Usage(HYL_CONTIGUOUS_TAG).BlocksInUse;

    ACCEL_COMPRESSION_SETUP setup = DeflateSetup();
    CfAccelSession session = {};
    ASSERT_EQ(AcceleratorCompressionInitSession(instance, &session, &setup, RecordCompletion), 0);
    EXPECT_NE(session.sessionMemory, nullptr);
    EXPECT_EQ(session.completion, RecordCompletion);
    EXPECT_EQ(session.loadClass, (ULONG)AccelLoadCompression);
    // One session costs exactly one contiguous block, which the removal below has to return.
    EXPECT_EQ(Usage(HYL_CONTIGUOUS_TAG).BlocksInUse, contiguous + 1);

    ACCEL_CRC64_CONTROL model = {0x42F0E1EBA9EA3693ULL, 0, 0, 0, 0};
    EXPECT_EQ(AcceleratorCompressionResetSession(instance, &session, &model), 0);
    EXPECT_EQ(AcceleratorCompressionRemoveSession(instance, &session), 0);
    EXPECT_EQ(session.sessionMemory, nullptr);
    EXPECT_EQ(Usage(HYL_CONTIGUOUS_TAG).BlocksInUse, contiguous);
    // With sessionMemory already NULL, a second removal and a reset are turned down by the
    // wrapper. The count of 1 for entry 56 below shows that the second removal never reached the
    // accelerator.
    EXPECT_EQ(AcceleratorCompressionRemoveSession(instance, &session), -1);
    EXPECT_EQ(AcceleratorCompressionResetSession(instance, &session, &model), -1);
    EXPECT_EQ(AcceleratorCompressionRemoveSession(instance, NULL), -1);
    EXPECT_EQ(Calls(simulator, 56), 1u);
    EXPECT_EQ(device->TotalInFlight, 0);
}

// Set-up is made to fail at three points: at entry 55, at entry 72 and at the allocation of the
// session memory. Each time the status must reach the caller and the block count must return to
// where it began.
TEST_F(CfWrappers, FailedSetUpKeepsNoMemory)
{
    ULONG simulator = 0;
    PACCEL_INSTANCE_RECORD instance = NewInstance(NewDevice(1, &simulator));
    ULONG64 contiguous = Usage(HYL_CONTIGUOUS_TAG).BlocksInUse;
    ACCEL_COMPRESSION_SETUP setup = DeflateSetup();
    CfAccelSession session = {};
    ASSERT_EQ(HylAccelSetFault(simulator, 55, ACCEL_STATUS_FATAL, 1), STATUS_SUCCESS);
    EXPECT_EQ(AcceleratorCompressionInitSession(instance, &session, &setup, RecordCompletion), ACCEL_STATUS_FATAL);
    EXPECT_EQ(session.sessionMemory, nullptr);
    ASSERT_EQ(HylAccelSetFault(simulator, 72, ACCEL_STATUS_NO_MEMORY, 1), STATUS_SUCCESS);
    EXPECT_EQ(AcceleratorCompressionInitSession(instance, &session, &setup, RecordCompletion), ACCEL_STATUS_NO_MEMORY);
    HylPoolInjectFailure(HYL_CONTIGUOUS_TAG, 0, 1);
    EXPECT_EQ(AcceleratorCompressionInitSession(instance, &session, &setup, RecordCompletion), ACCEL_STATUS_NO_MEMORY);
    // The fixture's teardown does not clear injected pool failures, so the test does it itself.
    HylPoolClearFailure();
    EXPECT_EQ(session.sessionMemory, nullptr);
    EXPECT_EQ(Usage(HYL_CONTIGUOUS_TAG).BlocksInUse, contiguous);
    // Only the first attempt got as far as entry 55. The other two failed before it, so both the
    // call to entry 72 and the allocation come earlier in a set-up.
    EXPECT_EQ(Calls(simulator, 55), 1u);
}

// Two sessions are opened so that removal can be tried in two states: the first while the instance
// is suspended but listed, the second after it has left the list.
TEST_F(CfWrappers, RemovalOnASuspendedDeviceStillEndsTheSessionAndFreesItsMemory)
{
    ULONG simulator = 0;
    PACCEL_DEVICE_RECORD device = NewDevice(1, &simulator);
    PACCEL_INSTANCE_RECORD instance = NewInstance(device);
    ULONG64 contiguous = Usage(HYL_CONTIGUOUS_TAG).BlocksInUse;
    ACCEL_COMPRESSION_SETUP setup = DeflateSetup();
    CfAccelSession first = {};
    CfAccelSession second = {};
    ASSERT_EQ(AcceleratorCompressionInitSession(instance, &first, &setup, NULL), 0);
    ASSERT_EQ(AcceleratorCompressionInitSession(instance, &second, &setup, NULL), 0);

    Suspend(instance);
    // The magic is already cleared here, so it is the device's suspended state that lets the
    // instance be taken. This take counts as a use and needs the matching end below, or the final
    // in-flight check would fail.
    EXPECT_EQ(AcceleratorGetCompressionInstance(instance), instance);
    AcceleratorEndInstanceUse(instance);
    EXPECT_EQ(AcceleratorCompressionRemoveSession(instance, &first), 0);
    EXPECT_EQ(Calls(simulator, 56), 1u);

    // Once the instance is no longer listed, the memory still goes.
    RemoveEntryList(&instance->ListEntry);
    InitializeListHead(&instance->ListEntry);
    EXPECT_EQ(AcceleratorGetCompressionInstance(instance), nullptr);
    // A result of -1 says only that the accelerator was not told. The memory is freed all the
    // same, so a caller must not try to remove the session again.
    EXPECT_EQ(AcceleratorCompressionRemoveSession(instance, &second), -1);
    EXPECT_EQ(second.sessionMemory, nullptr);
    EXPECT_EQ(Calls(simulator, 56), 1u);
    EXPECT_EQ(Usage(HYL_CONTIGUOUS_TAG).BlocksInUse, contiguous);
    EXPECT_EQ(device->TotalInFlight, 0);
}

TEST_F(CfWrappers, StoppingInstanceIsNotTakenEvenOnASuspendedCheck)
{
    PACCEL_DEVICE_RECORD device = NewDevice(1);
    PACCEL_INSTANCE_RECORD instance = NewInstance(device);
    // Clearing the magic while the device's availability stays normal is what separates a stopping
    // instance from a suspended one. The instance is still listed, so being listed is not enough
    // to be taken.
    instance->Magic = 0;
    EXPECT_EQ(AcceleratorGetCompressionInstance(instance), nullptr);
    EXPECT_EQ(AcceleratorCompressionReleaseRequest(instance, NULL), -1);
    EXPECT_EQ(device->TotalInFlight, 0);
}

TEST_F(CfWrappers, MappingReleaseAcceptsLiveAndSuspendedInstances)
{
    PACCEL_DEVICE_RECORD device = NewDevice(1);
    PACCEL_INSTANCE_RECORD instance = NewInstance(device);
    // Entry 78 is counted for the whole machine and not per device, so the check uses the
    // difference from this value.
    ULONG64 before = Calls(HYL_ACCEL_MACHINE, 78);
    // A handle the simulator never gave out: the entry's refusal comes back unchanged.
    EXPECT_EQ(AcceleratorCompressionReleaseRequest(instance, (PVOID)0x1234), ACCEL_STATUS_INVALID_PARAM);
    Suspend(instance);
    EXPECT_EQ(AcceleratorCompressionReleaseRequest(instance, (PVOID)0x1234), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(Calls(HYL_ACCEL_MACHINE, 78), before + 2);
    EXPECT_EQ(device->TotalInFlight, 0);
}

TEST_F(CfWrappers, RefusedSubmissionGivesCookieAndInstanceBack)
{
    ULONG simulator = 0;
    PACCEL_DEVICE_RECORD device = NewDevice(1, &simulator);
    PACCEL_INSTANCE_RECORD instance = NewInstance(device);
    // Filled by hand without a set-up: the entries' answers are dictated by the faults below, so
    // no accelerator session is needed.
    CfAccelSession session = {};
    session.completion = RecordCompletion;
    session.loadClass = AccelLoadCompression;
    UCHAR results[16] = {};
    ULONG allocates = AcceleratorLibrary.CookieList.L.TotalAllocates;
    ULONG frees = AcceleratorLibrary.CookieList.L.TotalFrees;

    ASSERT_EQ(HylAccelSetFault(simulator, 59, ACCEL_STATUS_RETRY, 1), STATUS_SUCCESS);
    EXPECT_EQ(AcceleratorCompressSubmit(instance, &session, NULL, NULL, NULL, results, NULL), ACCEL_STATUS_RETRY);
    ASSERT_EQ(HylAccelSetFault(simulator, 61, ACCEL_STATUS_NO_MEMORY, 1), STATUS_SUCCESS);
    EXPECT_EQ(AcceleratorDecompressSubmit(instance, &session, NULL, NULL, NULL, results, NULL), ACCEL_STATUS_NO_MEMORY);
    // Each of the two refused submissions took one cookie and gave it back. No completion will
    // come for a refused request, so the wrapper has to do this itself.
    EXPECT_EQ(AcceleratorLibrary.CookieList.L.TotalAllocates, allocates + 2);
    EXPECT_EQ(AcceleratorLibrary.CookieList.L.TotalFrees, frees + 2);
    EXPECT_EQ(device->CompressionInFlight, 0);

    // No cookie list for an instance that is stopping, and none without a callback.
    instance->Magic = 0;
    EXPECT_EQ(AcceleratorCompressSubmit(instance, &session, NULL, NULL, NULL, results, NULL), -1);
    instance->Magic = ACCEL_INSTANCE_MAGIC;
    session.completion = NULL;
    // The forced success makes the entry accept the request without a real one behind it. With no
    // callback in the session the wrapper takes no cookie, and it gives the instance back before
    // it returns.
    ASSERT_EQ(HylAccelSetFault(simulator, 59, ACCEL_STATUS_SUCCESS, 1), STATUS_SUCCESS);
    EXPECT_EQ(AcceleratorCompressSubmit(instance, &session, NULL, NULL, NULL, results, NULL), 0);
    EXPECT_EQ(AcceleratorLibrary.CookieList.L.TotalAllocates, allocates + 2);
    EXPECT_EQ(device->CompressionInFlight, 0);
    // The two calls are the one answered with RETRY and the one answered with success. The
    // submission made while the magic was cleared never reached the entry.
    EXPECT_EQ(Calls(simulator, 59), 2u);
}

// The session of a completion; one whose completion let the stop of its instance go on is
// zeroed and freed as the stop closes the instance's sessions.
CfAccelSession* CompletedSession;

// After this callback the session is gone, so whatever the trampoline still needs from it, such as
// the load class for giving the instance back, has to be read before the callback is called.
VOID CompleteAndFreeTheSession(PVOID Tag, ACCEL_STATUS Status, PVOID OperationData, PVOID Results)
{
    RecordCompletion(Tag, Status, OperationData, Results);
    *CompletedSession = {};
    delete CompletedSession;
    CompletedSession = NULL;
}

TEST_F(CfWrappers, TrampolineCompletesIntoTheSessionAndGivesTheCookieBack)
{
    PACCEL_DEVICE_RECORD device = NewDevice(1);
    PACCEL_INSTANCE_RECORD instance = NewInstance(device);
    UCHAR results[16] = {};
    // The second round repeats the first with a callback that destroys the session, and the same
    // counts must come out.
    for (PCF_COMPLETION_CALLBACK completion : {RecordCompletion, CompleteAndFreeTheSession}) {
        CompletedSession = new CfAccelSession{};
        CompletedSession->completion = completion;
        CompletedSession->loadClass = AccelLoadCompression;
        // The completion an accelerator would deliver for a cookie of the list.
        CfRequestCookie* cookie = (CfRequestCookie*)ExAllocateFromLookasideListEx(&AcceleratorLibrary.CookieList);
        ASSERT_NE(cookie, nullptr);
        // Stands for the use that a submission holds until its request completes. The trampoline
        // gives it back, which the in-flight checks below confirm.
        ASSERT_EQ(AcceleratorAcquireInstance(instance, AccelLoadCompression), instance);
        *cookie = {instance, CompletedSession, (PVOID)0x77};
        Completed = {};
        CompletedDevice = device;
        ULONG frees = AcceleratorLibrary.CookieList.L.TotalFrees;
        AcceleratorCompressionCallback(cookie, ACCEL_STATUS_BUFFER_TOO_SMALL, NULL, results);
        EXPECT_EQ(Completed.Calls, 1u);
        EXPECT_EQ(Completed.Tag, (PVOID)0x77);
        EXPECT_EQ(Completed.Status, ACCEL_STATUS_BUFFER_TOO_SMALL);
        EXPECT_EQ(Completed.InFlight, 1);
        EXPECT_EQ(device->CompressionInFlight, 0);
        // A load class read from the zeroed session could lower the wrong counter, so a second
        // class is checked as well.
        EXPECT_EQ(device->SymmetricInFlight, 0);
        EXPECT_EQ(AcceleratorLibrary.CookieList.L.TotalFrees, frees + 1);
        // Frees the session after the first round. In the second the callback has already freed it
        // and set the pointer to NULL, which makes this a no-op.
        delete CompletedSession;
    }
}

// A list of one flat buffer over the memory.
ACCEL_BUFFER_LIST OneBuffer(ACCEL_FLAT_BUFFER* Flat, std::vector<UCHAR>& Memory)
{
    *Flat = {(ULONG)Memory.size(), Memory.data()};
    return {1, Flat, nullptr, nullptr, Memory.data(), (ULONG)Memory.size()};
}

// Polls about once a millisecond, up to 5000 times. The loop stops at Calls or more but the result
// demands equality, so waiting for 1 when 2 have arrived gives false.
bool CompletedWithin5Seconds(ULONG Calls)
{
    for (int i = 0; i < 5000 && ReadAcquire((LONG const volatile*)&Completed.Calls) < (LONG)Calls; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return Completed.Calls == Calls;
}

TEST_F(CfWrappers, AcceptedSubmissionsCompleteThroughTheTrampolineAndFramesAreWritten)
{
    PACCEL_DEVICE_RECORD device = NewDevice(1);
    PACCEL_INSTANCE_RECORD instance = NewInstance(device);
    ACCEL_COMPRESSION_SETUP setup = DeflateSetup();
    // A zlib trailer carries an Adler-32, so the session has to compute that instead of the
    // default CRC32.
    setup.ChecksumKind = ACCEL_CHECKSUM_ADLER32;
    CfAccelSession session = {};
    ASSERT_EQ(AcceleratorCompressionInitSession(instance, &session, &setup, RecordCompletion), 0);
    Completed = {};
    CompletedDevice = device;
    ULONG frees = AcceleratorLibrary.CookieList.L.TotalFrees;

    std::vector<UCHAR> text(3000, 'a');
    std::vector<UCHAR> packed(4096);
    std::vector<UCHAR> unpacked(4096);
    ACCEL_FLAT_BUFFER flats[3];
    ACCEL_BUFFER_LIST source = OneBuffer(&flats[0], text);
    ACCEL_BUFFER_LIST destination = OneBuffer(&flats[1], packed);
    ACCEL_COMPRESSION_OP_DATA operation = {1, 1, 1};
    ACCEL_COMPRESSION_RESULTS results = {};
    ASSERT_EQ(AcceleratorCompressSubmit(instance, &session, &source, &destination, &operation, &results, (PVOID)0x59), 0);
    ASSERT_TRUE(CompletedWithin5Seconds(1));
    EXPECT_EQ(Completed.Tag, (PVOID)0x59);
    EXPECT_EQ(Completed.Status, 0);
    EXPECT_EQ(Completed.InFlight, 1);
    ASSERT_GT(results.Produced, 0u);
    // Kept now because results is reset before the decompression.
    ULONG adler = results.Checksum;

    // The zlib header and trailer around the stream.
    UCHAR frame[16] = {};
    ACCEL_FLAT_BUFFER flat = {sizeof(frame), frame};
    // The header's results go to a record of their own, so that results keeps the stream's length
    // and checksum for the footer.
    ACCEL_COMPRESSION_RESULTS scratch = {};
    EXPECT_EQ(AcceleratorGenerateHeader(&session, &flat, &scratch), 0);
    // A zlib header read as a big-endian 16-bit number is a multiple of 31. For example, 0x78 0x01
    // gives 120 * 256 + 1 = 30721 = 31 * 991.
    EXPECT_EQ((frame[0] * 256 + frame[1]) % 31, 0);
    // Saved before the footer adds its 4 bytes to results.Produced, because the decompression
    // below needs the length of the bare stream.
    ULONG produced = results.Produced;
    EXPECT_EQ(AcceleratorGenerateFooter(&session, &flat, &results), 0);
    EXPECT_EQ(results.Produced, produced + 4);
    // The footer is written to the start of frame, over the header, with the checksum's high byte
    // first: 0x11223344 would be stored as 11 22 33 44.
    EXPECT_EQ((ULONG)frame[0] << 24 | (ULONG)frame[1] << 16 | (ULONG)frame[2] << 8 | frame[3], adler);

    packed.resize(produced);
    ACCEL_BUFFER_LIST input = OneBuffer(&flats[1], packed);
    ACCEL_BUFFER_LIST output = OneBuffer(&flats[2], unpacked);
    results = {};
    ASSERT_EQ(AcceleratorDecompressSubmit(instance, &session, &input, &output, &operation, &results, (PVOID)0x61), 0);
    // Completed is not zeroed between the two requests, so the second completion brings the count
    // to 2. The in-flight sample is not checked this time, as the first trampoline may still have
    // held its use when the second request completed.
    ASSERT_TRUE(CompletedWithin5Seconds(2));
    EXPECT_EQ(Completed.Tag, (PVOID)0x61);
    EXPECT_EQ(results.Produced, text.size());
    EXPECT_EQ(std::vector<UCHAR>(unpacked.begin(), unpacked.begin() + text.size()), text);
    // Removal waits for the completion that runs, trampoline included.
    EXPECT_EQ(AcceleratorCompressionRemoveSession(instance, &session), 0);
    // The completion count rises inside the callback, before the trampoline returns the cookie.
    // The frees and the in-flight counts are therefore settled only after the removal has waited.
    EXPECT_EQ(AcceleratorLibrary.CookieList.L.TotalFrees, frees + 2);
    EXPECT_EQ(device->CompressionInFlight, 0);
    EXPECT_EQ(device->TotalInFlight, 0);
}

// An instance is listed, so the -1 can come only from the missing session.
TEST_F(CfWrappers, FramesUseTheFirstListedInstanceAndNeedASession)
{
    PACCEL_DEVICE_RECORD device = NewDevice(1);
    NewInstance(device);
    UCHAR results[16] = {};
    EXPECT_EQ(AcceleratorGenerateHeader(NULL, NULL, results), -1);
    EXPECT_EQ(AcceleratorGenerateFooter(NULL, NULL, results), -1);
    EXPECT_EQ(device->TotalInFlight, 0);
}

// Never called here: the tests only compare its address.
VOID NoEvent(PACCEL_INSTANCE_RECORD Instance, PVOID Context, ACCEL_INSTANCE_EVENT Event) {}

TEST_F(CfWrappers, InstanceCallbacksAreSetOnTheHookOrTheInstance)
{
    int context = 0;
    // With a NULL instance the callback goes to the added-instance hook, replacing the one the
    // fixture installed. NewInstance does not raise that hook, and teardown clears it.
    EXPECT_EQ(AcceleratorSetInstanceCallback(NULL, NoEvent, &context), 0);
    EXPECT_EQ(AcceleratorInstanceAddedHook.Callback, NoEvent);
    EXPECT_EQ(AcceleratorInstanceAddedHook.Context, &context);

    PACCEL_INSTANCE_RECORD instance = NewInstance(NewDevice(1));
    EXPECT_EQ(AcceleratorSetInstanceCallback(instance, NoEvent, &context), 0);
    EXPECT_EQ(instance->AcceleratorInstanceCallback, NoEvent);
    EXPECT_EQ(instance->AcceleratorInstanceContext, &context);
    EXPECT_EQ(AcceleratorSetInstanceCallback(instance, NULL, NULL), 0);
    EXPECT_EQ(instance->AcceleratorInstanceCallback, nullptr);
    instance->Magic = 0;
    // A refused call must leave the instance's callback as it was, here still NULL from the call
    // that cleared it.
    EXPECT_EQ(AcceleratorSetInstanceCallback(instance, NoEvent, &context), -1);
    EXPECT_EQ(instance->AcceleratorInstanceCallback, nullptr);
    EXPECT_EQ(instance->Device->TotalInFlight, 0);
}

}  // namespace
