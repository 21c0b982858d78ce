// Instance selection and call wrappers over hand-made device and instance records.
#include <accellib.h>

#include <hyl/kernel.h>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <sys/mman.h>

namespace {

// What the last entry call saw.
struct EntryCall {
    ULONG Calls;
    ACCEL_SERVICE_HANDLE Handle;
    PACCEL_DEVICE_RECORD Device;
    // Sampled inside the entry, so a test can see which counter a wrapper has raised before that
    // wrapper lowers it again. The order matches the fixture's Counters(), which lets the two be
    // compared directly.
    LONG Counters[4]; // total, asymmetric, symmetric, compression during the call
};
EntryCall LastCall;
// While this is null RecordCall leaves LastCall.Counters as they were, so a test that checks the
// counts during a call must set it first.
PACCEL_DEVICE_RECORD CallDevice;
// What each recorded entry returns. SetUp puts it back to success, and a test changes it to prove
// that a wrapper hands on the entry's own status.
ACCEL_STATUS Answer;

// Shared body of the recorded entries. It does no work beyond noting the handle and counters, so
// wrappers can be called with null arguments.
ACCEL_STATUS RecordCall(ACCEL_SERVICE_HANDLE Handle)
{
    LastCall.Calls++;
    LastCall.Handle = Handle;
    if (CallDevice != nullptr) {
        LastCall.Counters[0] = CallDevice->TotalInFlight;
        LastCall.Counters[1] = CallDevice->AsymmetricInFlight;
        LastCall.Counters[2] = CallDevice->SymmetricInFlight;
        LastCall.Counters[3] = CallDevice->CompressionInFlight;
    }
    return Answer;
}

// Declared without a body on purpose: a table slot whose type does not fit the specialization
// below fails to compile.
template <typename T>
struct Recorder;
// Matches a pointer to a function that takes the service handle first. The remaining parameter
// types are deduced into A, so Entry has exactly the slot's signature and is assigned without a
// cast.
template <typename... A>
struct Recorder<ACCEL_STATUS (*)(ACCEL_SERVICE_HANDLE, A...)> {
    static ACCEL_STATUS Entry(ACCEL_SERVICE_HANDLE Handle, A...) { return RecordCall(Handle); }
};
// decltype of a plain member access gives the slot's declared pointer type. With a further pair of
// parentheses it would give a reference, which Recorder does not match.
#define RECORD(table, slot) (table).slot = Recorder<decltype((table).slot)>::Entry

// Handles are addresses the accelerator's records have; any mapped address will do.
UCHAR HandleMemory[64];

// Bit flags for NewInstance, so they can be combined; All is 1 + 2 + 4.
enum HandleSet : ULONG { Asym = 1, Sym = 2, Comp = 4, All = 7 };

// The library state is one global shared by the tests, so the fixture resets it around each of
// them and owns the records that are linked into it.
class AccelLibSelect : public ::testing::Test {
protected:
    void SetUp() override
    {
        InitializeListHead(&AcceleratorLibrary.InstanceList);
        ExInitializeFastMutex(&AcceleratorLibrary.InstanceListMutex);
        AcceleratorLibrary.Draining = 0;
        LastCall = {};
        CallDevice = nullptr;
        Answer = ACCEL_STATUS_SUCCESS;
    }

    // Runs before the fixture's members are destroyed. The list entries live inside Instances, so
    // the global head must let go of them first or it would point into freed memory.
    void TearDown() override { InitializeListHead(&AcceleratorLibrary.InstanceList); }

    // Returns a device with all counters at zero and a recorder in each slot the wrappers use. A
    // wrapper for a new slot needs a RECORD line here, otherwise its slot stays null and the call
    // goes through a null pointer.
    PACCEL_DEVICE_RECORD NewDevice()
    {
        ACCEL_DEVICE_RECORD& device = Devices.emplace_back();
        RtlZeroMemory(&device, sizeof(device));
        ACCEL_INTERFACE& table = device.Interface;
        table.Size = ACCEL_INTERFACE_SIZE;
        table.Version = ACCEL_INTERFACE_VERSION;
        RECORD(table, SymPerformOp);
        RECORD(table, SymInitSession);
        RECORD(table, SymGetSessionSize);
        RECORD(table, SymRemoveSession);
        RECORD(table, BufferListMetaSize);
        RECORD(table, RsaGenerateKey);
        RECORD(table, RsaPublicOp);
        RECORD(table, RsaPrivateOp);
        RECORD(table, DhPhase1);
        RECORD(table, DhPhase2);
        RECORD(table, DsaGenerateP);
        RECORD(table, DsaGenerateG);
        RECORD(table, DsaGenerateY);
        RECORD(table, DsaSign);
        RECORD(table, DsaVerify);
        RECORD(table, EcdsaPointMultiply);
        RECORD(table, EcPointMultiply);
        RECORD(table, MontgomeryPointMultiply);
        RECORD(table, EcdsaSign);
        RECORD(table, EcdsaVerify);
        RECORD(table, ModExp);
        RECORD(table, ModInverse);
        RECORD(table, PrimeTest);
        RECORD(table, TlsPrf);
        RECORD(table, Tls12Prf);
        return &device;
    }

    // A live instance at the head of the instance list, with the handles named.
    PACCEL_INSTANCE_RECORD NewInstance(PACCEL_DEVICE_RECORD Device, ULONG Handles, ULONG Exclusive = 0)
    {
        // The address must stay fixed from here on, because the list links point into the record
        // and the tests keep the pointer.
        ACCEL_INSTANCE_RECORD& instance = Instances.emplace_back();
        RtlZeroMemory(&instance, sizeof(instance));
        // The size already includes the new record, so the first instance gets n = 1 and the
        // handles at offsets 3, 4 and 5. The highest n is 15, which reaches offset 47 of the 64
        // bytes. Handles repeat from the seventeenth instance of a test on.
        ULONG n = (ULONG)Instances.size() % 16;
        instance.AsymmetricHandle = (Handles & Asym) ? &HandleMemory[n * 3] : nullptr;
        instance.SymmetricHandle = (Handles & Sym) ? &HandleMemory[n * 3 + 1] : nullptr;
        instance.CompressionHandle = (Handles & Comp) ? &HandleMemory[n * 3 + 2] : nullptr;
        instance.Exclusive = Exclusive;
        instance.Device = Device;
        // Marks the record as live. Tests set it to 0 to stand for a suspended instance.
        instance.Magic = ACCEL_INSTANCE_MAGIC;
        // The newest instance comes first in a walk of the list, so tests that depend on position
        // create their records in reverse order.
        InsertHeadList(&AcceleratorLibrary.InstanceList, &instance.ListEntry);
        return &instance;
    }

    static std::vector<LONG> Counters(PACCEL_DEVICE_RECORD Device)
    {
        return {Device->TotalInFlight, Device->AsymmetricInFlight, Device->SymmetricInFlight,
            Device->CompressionInFlight};
    }

    // Deques, because emplace_back on a deque leaves references to existing elements valid. A
    // vector could move the records and break both the list links and the pointers already
    // returned.
    std::deque<ACCEL_DEVICE_RECORD> Devices;
    std::deque<ACCEL_INSTANCE_RECORD> Instances;
};

TEST_F(AccelLibSelect, PickTakesTheDeviceWithFewestRequestsAndItsFirstRecord)
{
    PACCEL_DEVICE_RECORD older = NewDevice();
    PACCEL_INSTANCE_RECORD olderInstance = NewInstance(older, All);
    PACCEL_DEVICE_RECORD newer = NewDevice();
    NewInstance(newer, All);
    PACCEL_INSTANCE_RECORD newerFirst = NewInstance(newer, All);

    // With equal loads the position in the list decides. The newer device's second instance was
    // inserted last and so stands at the head.
    older->AsymmetricInFlight = 3;
    newer->AsymmetricInFlight = 3;
    EXPECT_EQ(AcceleratorPickLeastLoaded(AccelLoadAsymmetric), newerFirst); // nearer the head
    EXPECT_EQ(newer->AsymmetricInFlight, 4);

    // The pick above raised this count to 4. It goes back to 3 so that the older device, now at 2,
    // wins by load although its only record is at the tail.
    newer->AsymmetricInFlight = 3;
    older->AsymmetricInFlight = 2;
    EXPECT_EQ(AcceleratorPickLeastLoaded(AccelLoadAsymmetric), olderInstance);
    EXPECT_EQ(older->AsymmetricInFlight, 3);
    EXPECT_EQ(newer->AsymmetricInFlight, 3);
}

TEST_F(AccelLibSelect, PickSkipsExcludedDeadAndOverloadedRecords)
{
    PACCEL_DEVICE_RECORD device = NewDevice();
    PACCEL_INSTANCE_RECORD live = NewInstance(device, All);
    // Created with 1 and then set to 7, to show that other non-zero values exclude a record as
    // well. This record and the dead one stand ahead of the live one, so a pick that merely took
    // the head would fail.
    NewInstance(device, All, 1)->Exclusive = 7;
    NewInstance(device, All)->Magic = 0;
    EXPECT_EQ(AcceleratorPickLeastLoaded(AccelLoadSymmetric), live);
    EXPECT_EQ(device->SymmetricInFlight, 1);

    // At this count the only device is passed over, and the refused pick must leave the count
    // unchanged.
    device->SymmetricInFlight = 99999;
    EXPECT_EQ(AcceleratorPickLeastLoaded(AccelLoadSymmetric), nullptr);
    EXPECT_EQ(device->SymmetricInFlight, 99999);
}

TEST_F(AccelLibSelect, PickTakesOnlyRecordsWithTheClassHandle)
{
    // Compression-only records at the head of the list, as the last indices of a device are.
    PACCEL_DEVICE_RECORD device = NewDevice();
    PACCEL_INSTANCE_RECORD crypto = NewInstance(device, All);
    NewInstance(device, Comp);
    NewInstance(device, Comp);
    EXPECT_EQ(AcceleratorPickLeastLoaded(AccelLoadAsymmetric), crypto);
    EXPECT_EQ(AcceleratorPickLeastLoaded(AccelLoadSymmetric), crypto);
    // This selection does not count a request: the symmetric counter below is 1 from the pick
    // before it, not 2.
    EXPECT_EQ(AcceleratorSelectSymInstance(), crypto);
    EXPECT_EQ(Counters(device), (std::vector<LONG>{0, 1, 1, 0}));

    PACCEL_DEVICE_RECORD other = NewDevice();
    NewInstance(other, Comp);
    // Class 3 finds nothing even though both devices have records with a compression handle.
    EXPECT_EQ(AcceleratorPickLeastLoaded((ACCEL_LOAD_CLASS)3), nullptr);
}

TEST_F(AccelLibSelect, NamedInstanceIsUsedEvenWhenExcluded)
{
    PACCEL_DEVICE_RECORD device = NewDevice();
    PACCEL_INSTANCE_RECORD excluded = NewInstance(device, All, 1);
    // An excluded record is left out only when the library chooses. Naming it, as the next line
    // does, still obtains and counts it.
    EXPECT_EQ(AcceleratorPickLeastLoaded(AccelLoadAsymmetric), nullptr);
    EXPECT_EQ(AcceleratorAcquireInstance(excluded, AccelLoadAsymmetric), excluded);
    EXPECT_EQ(device->AsymmetricInFlight, 1);
    AcceleratorReleaseInstance(excluded, AccelLoadAsymmetric);
    PACCEL_INSTANCE_RECORD listed[1];
    // Listing does not filter on Exclusive either; result 0 means that the one requested slot was
    // filled.
    EXPECT_EQ(AcceleratorListInstances(1, listed), 0);
    EXPECT_EQ(listed[0], excluded);
}

TEST_F(AccelLibSelect, SuspendedOrUnknownInstanceIsRefused)
{
    PACCEL_DEVICE_RECORD device = NewDevice();
    PACCEL_INSTANCE_RECORD suspended = NewInstance(device, All);
    suspended->Magic = 0;
    EXPECT_EQ(AcceleratorAcquireInstance(suspended, AccelLoadAsymmetric), nullptr);
    EXPECT_EQ(AcceleratorValidateInstance(suspended), nullptr);
    // The wrapper turns the refusal into -1 before any entry is reached, which the call count of 0
    // confirms.
    EXPECT_EQ(AcceleratorRsaEncrypt(suspended, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(LastCall.Calls, 0u);
    EXPECT_EQ(Counters(device), (std::vector<LONG>{0, 0, 0, 0}));

    // A record kept after its instance was freed is recognised without reading it: its memory
    // is no longer readable.
    void* page = mmap(nullptr, sizeof(ACCEL_INSTANCE_RECORD), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // An assertion that ends the test, since the calls below need a real mapping rather than the
    // failure value.
    ASSERT_NE(page, MAP_FAILED);
    auto freed = static_cast<PACCEL_INSTANCE_RECORD>(page);
    // Reading any field of this page would fault and end the process, so these calls pass only if
    // the pointer is checked against the list before it is followed.
    EXPECT_EQ(AcceleratorAcquireInstance(freed, AccelLoadSymmetric), nullptr);
    EXPECT_EQ(AcceleratorValidateInstance(freed), nullptr);
    EXPECT_EQ(AcceleratorSymRemoveSession(freed, nullptr), -1);
    munmap(page, sizeof(ACCEL_INSTANCE_RECORD));
}

TEST_F(AccelLibSelect, InvalidServiceHandleGivesTheCountBack)
{
    PACCEL_DEVICE_RECORD device = NewDevice();
    PACCEL_INSTANCE_RECORD instance = NewInstance(device, All);
    // Only the compression handle is bad, yet the requests below for the other classes are refused
    // too: one invalid handle rules out the whole record.
    instance->CompressionHandle = (PVOID)0x10; // not a kernel address
    EXPECT_EQ(AcceleratorAcquireInstance(nullptr, AccelLoadAsymmetric), nullptr);
    EXPECT_EQ(AcceleratorAcquireInstance(instance, AccelLoadSymmetric), nullptr);
    EXPECT_EQ(AcceleratorValidateInstance(instance), nullptr);
    // Unnamed, named and validated uses all failed above, and none of them may leave a request
    // counted.
    EXPECT_EQ(Counters(device), (std::vector<LONG>{0, 0, 0, 0}));
}

TEST_F(AccelLibSelect, ValidateTakesTheFirstListedRecord)
{
    EXPECT_EQ(AcceleratorValidateInstance(nullptr), nullptr);
    PACCEL_DEVICE_RECORD device = NewDevice();
    NewInstance(device, All);
    // Has no symmetric handle but is still taken below, because validation goes by list position
    // and not by class or load.
    PACCEL_INSTANCE_RECORD first = NewInstance(device, Comp);
    EXPECT_EQ(AcceleratorValidateInstance(nullptr), first);
    EXPECT_EQ(device->TotalInFlight, 1);
    // Pairs with the successful validation above and brings the total back from 1 to 0.
    AcceleratorEndInstanceUse(first);
    first->Magic = 0;
    // The head is now dead and the live record behind it is not tried, so the result is null and
    // nothing is counted.
    EXPECT_EQ(AcceleratorValidateInstance(nullptr), nullptr);
    EXPECT_EQ(device->TotalInFlight, 0);
}

TEST_F(AccelLibSelect, ListStoresAtMostCountLiveRecords)
{
    PACCEL_INSTANCE_RECORD listed[64];
    // Filled with a non-null pointer so that the check below proves the call cleared all 64 slots,
    // even though it found no instance and returned -3.
    std::fill(std::begin(listed), std::end(listed), (PACCEL_INSTANCE_RECORD)&HandleMemory);
    EXPECT_EQ(AcceleratorEnumerateInstances(64, listed), -3);
    for (PACCEL_INSTANCE_RECORD record : listed) {
        EXPECT_EQ(record, nullptr);
    }

    PACCEL_DEVICE_RECORD device = NewDevice();
    NewInstance(device, All);
    NewInstance(device, All)->Magic = 0;
    NewInstance(device, All);
    PACCEL_INSTANCE_RECORD head = NewInstance(device, All);
    // Three of the four records are live. Asking for one succeeds and writes one slot; listed[1]
    // is still null from the earlier call.
    EXPECT_EQ(AcceleratorEnumerateInstances(1, listed), 0);
    EXPECT_EQ(listed[0], head);
    EXPECT_EQ(listed[1], nullptr);
    // Asking for 4 with 3 live records gives -3, while asking for exactly 3 gives 0.
    EXPECT_EQ(AcceleratorListInstances(4, listed), -3);
    EXPECT_EQ(AcceleratorListInstances(3, listed), 0);
    // Gives null even with live instances in the list.
    EXPECT_EQ(GetAcceleratorInstance(), nullptr);
}

TEST_F(AccelLibSelect, NothingFoundWhileDrainingPausesFirst)
{
    // Kept so that the later tests run with the time scale found here.
    ULONG scale = HylKernelGetTimeScale();
    HylKernelSetTimeScale(1000);
    AcceleratorLibrary.Draining = 1;
    ULONGLONG before = KeQueryInterruptTime();
    EXPECT_EQ(AcceleratorAcquireInstance(nullptr, AccelLoadAsymmetric), nullptr);
    // Interrupt time counts in units of 100 ns, so 2 * 10000 is 2 ms. The list is empty and
    // Draining is set, and the acquire must have waited at least that long before giving null.
    EXPECT_GE(KeQueryInterruptTime() - before, 2 * 10000ULL);
    AcceleratorLibrary.Draining = 0;
    HylKernelSetTimeScale(scale);
}

// ---- Wrappers ----

enum Selection { Acquired0, Acquired1, Validated };

// One row per wrapper. Use says how the wrapper obtains its instance, and from that the test
// derives the expected handle and counter: Acquired0 is the symmetric class, Acquired1 the
// asymmetric class, and Validated the device total with the symmetric handle.
struct WrapperCase {
    const char* Name;
    Selection Use;
    std::function<INT(PACCEL_INSTANCE_RECORD)> Call;
};

// The arguments after the instance are mostly zeros because the recorders ignore them. A wrapper
// added to the library needs a row here to be covered by the tests below.
const WrapperCase WrapperCases[] = {
    {"SymPerformOp", Acquired0, [](auto i) { return AcceleratorSymPerformOp(i, 0, 0, 0, 0, 0); }},
    {"SymInitSession", Validated, [](auto i) { return AcceleratorSymInitSession(i, 0, 0, 0); }},
    {"SymGetSessionSize", Validated, [](auto i) { return AcceleratorSymGetSessionSize(i, 0, 0); }},
    {"SymRemoveSession", Validated, [](auto i) { return AcceleratorSymRemoveSession(i, 0); }},
    {"SymBufferListMetaSize", Validated, [](auto i) { return AcceleratorSymBufferListMetaSize(i, 1, 0); }},
    {"RsaGenerateKey", Acquired1, [](auto i) { return AcceleratorRsaGenerateKey(i, 0, 0, 0, 0, 0); }},
    {"RsaEncrypt", Acquired1, [](auto i) { return AcceleratorRsaEncrypt(i, 0, 0, 0, 0); }},
    {"RsaDecrypt", Acquired1, [](auto i) { return AcceleratorRsaDecrypt(i, 0, 0, 0, 0); }},
    {"DhPhase1", Acquired1, [](auto i) { return AcceleratorDhPhase1(i, 0, 0, 0, 0); }},
    {"DhPhase2", Acquired1, [](auto i) { return AcceleratorDhPhase2(i, 0, 0, 0, 0); }},
    {"DsaGenerateP", Acquired1, [](auto i) { return AcceleratorDsaGenerateP(i, 0, 0, 0, 0, 0); }},
    {"DsaGenerateG", Acquired1, [](auto i) { return AcceleratorDsaGenerateG(i, 0, 0, 0, 0, 0); }},
    {"DsaGenerateY", Acquired1, [](auto i) { return AcceleratorDsaGenerateY(i, 0, 0, 0, 0, 0); }},
    {"DsaSign", Acquired1, [](auto i) { return AcceleratorDsaSign(i, 0, 0, 0, 0, 0, 0); }},
    {"DsaVerify", Acquired1, [](auto i) { return AcceleratorDsaVerify(i, 0, 0, 0, 0); }},
    {"EcdsaPointMultiply", Acquired1, [](auto i) { return AcceleratorEcdsaPointMultiply(i, 0, 0, 0, 0, 0, 0); }},
    {"EcPointMultiply", Acquired1, [](auto i) { return AcceleratorEcPointMultiply(i, 0, 0, 0, 0, 0, 0); }},
    {"MontgomeryMultiply", Acquired1, [](auto i) { return AcceleratorMontgomeryMultiply(i, 0, 0, 0, 0, 0, 0); }},
    {"EcdsaSign", Acquired1, [](auto i) { return AcceleratorEcdsaSign(i, 0, 0, 0, 0, 0, 0); }},
    {"EcdsaVerify", Acquired1, [](auto i) { return AcceleratorEcdsaVerify(i, 0, 0, 0, 0); }},
    {"ModExp", Acquired1, [](auto i) { return AcceleratorModExp(i, 0, 0, 0, 0); }},
    {"ModInverse", Acquired1, [](auto i) { return AcceleratorModInverse(i, 0, 0, 0, 0); }},
    {"PrimeTest", Acquired1, [](auto i) { return AcceleratorPrimeTest(i, 0, 0, 0, 0); }},
    {"TlsPrf", Acquired0, [](auto i) { return AcceleratorTlsPrf(i, 0, 0, 0, 0); }},
    {"Tls12Prf", Acquired0, [](auto i) { return AcceleratorTls12Prf(i, 0, 0, 0, 4, 0); }},
};

TEST_F(AccelLibSelect, WrappersCountDuringTheCallAndLeaveCountersAsFound)
{
    PACCEL_DEVICE_RECORD device = NewDevice();
    PACCEL_INSTANCE_RECORD instance = NewInstance(device, All);
    CallDevice = device;
    // Four different starting values, so that a wrapper which raises or lowers the wrong counter
    // cannot go unnoticed.
    device->TotalInFlight = 5;
    device->AsymmetricInFlight = 6;
    device->SymmetricInFlight = 7;
    device->CompressionInFlight = 8;
    const std::vector<LONG> found = Counters(device);
    for (const WrapperCase& c : WrapperCases) {
        // With a single instance in the list, an unnamed call must end at the same record as a
        // named one, so both share the same expectations.
        for (PACCEL_INSTANCE_RECORD named : {instance, (PACCEL_INSTANCE_RECORD)nullptr}) {
            SCOPED_TRACE(std::string(c.Name) + (named ? " named" : " unnamed"));
            // Cleared for each call so that the count of 1 below belongs to this call alone.
            LastCall = {};
            Answer = ACCEL_STATUS_INVALID_PARAM;
            EXPECT_EQ(c.Call(named), ACCEL_STATUS_INVALID_PARAM);
            EXPECT_EQ(LastCall.Calls, 1u);
            EXPECT_EQ(LastCall.Handle, c.Use == Acquired1 ? instance->AsymmetricHandle : instance->SymmetricHandle);
            std::vector<LONG> during = found;
            // From 5, 6, 7, 8 the entry sees 5, 7, 7, 8 for RsaEncrypt, 5, 6, 8, 8 for
            // SymPerformOp and 6, 6, 7, 8 for SymInitSession. A class request does not raise the
            // total.
            during[c.Use == Validated ? 0 : c.Use == Acquired1 ? 1 : 2]++;
            EXPECT_EQ(std::vector<LONG>(LastCall.Counters, LastCall.Counters + 4), during);
            EXPECT_EQ(Counters(device), found);
        }
    }
}

TEST_F(AccelLibSelect, WrappersWithoutAUsableInstanceGiveMinusOne)
{
    PACCEL_DEVICE_RECORD device = NewDevice();
    PACCEL_INSTANCE_RECORD compression = NewInstance(device, Comp);
    for (const WrapperCase& c : WrapperCases) {
        SCOPED_TRACE(c.Name);
        // Unnamed, the acquiring wrappers find no record of their class. The validating ones do
        // take this record, as it is first in the list, and then fail for lack of a symmetric
        // handle.
        EXPECT_EQ(c.Call(nullptr), -1);
        // Named, the instance is obtained but lacks the handle.
        EXPECT_EQ(c.Call(compression), -1);
    }
    EXPECT_EQ(LastCall.Calls, 0u);
    // The named calls were counted before the missing handle was noticed, so zeros here show that
    // the failure path gives the count back.
    EXPECT_EQ(Counters(device), (std::vector<LONG>{0, 0, 0, 0}));

    // Repeats the unnamed calls with no records at all, where the selection itself fails for both
    // kinds of wrapper.
    InitializeListHead(&AcceleratorLibrary.InstanceList);
    for (const WrapperCase& c : WrapperCases) {
        EXPECT_EQ(c.Call(nullptr), -1) << c.Name;
    }
    EXPECT_EQ(LastCall.Calls, 0u);
}

TEST(AccelLibStatusMap, EveryStatusHasItsNtStatus)
{
    const std::pair<INT, NTSTATUS> cases[] = {
        {0, STATUS_SUCCESS},
        {-1, STATUS_UNSUCCESSFUL},
        {-2, STATUS_RETRY},
        {-3, STATUS_NO_MEMORY},
        {-4, STATUS_INVALID_PARAMETER},
        {-5, STATUS_IO_TIMEOUT},
        {-6, STATUS_UNSUCCESSFUL},
        {-7, STATUS_UNSUCCESSFUL},
        {-11, STATUS_BUFFER_TOO_SMALL},
        {1, STATUS_UNSUCCESSFUL},
    };
    // The last row covers a positive status, which maps to failure and not to success.
    for (auto [status, expected] : cases) {
        EXPECT_EQ(AcceleratorStatusToNtStatus(status), expected) << status;
    }
    // STATUS_IO_TIMEOUT is an error code, whereas the similarly named STATUS_TIMEOUT would pass
    // NT_SUCCESS and make a timed-out request look complete.
    EXPECT_FALSE(NT_SUCCESS(AcceleratorStatusToNtStatus(ACCEL_STATUS_TIMEOUT)));
}

} // namespace
