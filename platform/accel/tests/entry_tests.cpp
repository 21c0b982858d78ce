/*
 * Exercises the accelerator's interface table entry by entry, with devices added through the
 * shared fixture. A test typically adds devices with chosen instance counts, takes a table from
 * one of them, and compares what the entries return with those counts, handles and ids. Counts and
 * handle lists span all present devices, whichever device supplied the table, while instance ids
 * and the answer to the interface query are set per device. Handles come from the fixture and
 * belong to one device, so a test about removal must fetch them while that device is still there.
 */
#include "accel_fixture.h"

#include <set>

namespace {

using AccelEntries = AccelTest;

TEST_F(AccelEntries, InterfaceIsVersionTwoWithEveryEntrySet)
{
    ULONG device = Add(1, 1, 1);
    ACCEL_INTERFACE table = Interface(device);
    EXPECT_EQ(table.Size, 704);
    EXPECT_EQ(table.Version, 2);
    EXPECT_NE(table.Context, nullptr);
    ASSERT_NE(table.InterfaceReference, nullptr);
    // The pair is called with the table's own Context and in balance, so the test leaves no extra
    // reference behind.
    table.InterfaceReference(table.Context);
    table.InterfaceDereference(table.Context);
    // Reads the entries as a flat array of pointers that starts at the offset of entry 0, so an
    // empty slot is reported by its index. This holds as long as the entries lie next to each
    // other and are pointer sized.
    auto* entries = reinterpret_cast<PVOID*>(reinterpret_cast<PUCHAR>(&table) + ACCEL_ENTRY_OFFSET(0));
    for (ULONG entry = 0; entry < ACCEL_INTERFACE_ENTRIES; entry++) {
        EXPECT_NE(entries[entry], nullptr) << "entry " << entry;
    }
}

TEST_F(AccelEntries, InterfaceAnswerIsSettable)
{
    ULONG device = Add(1, 1, 1);
    ACCEL_INTERFACE table{};
    // The chosen 700 and 3 must come back unchanged in Size and Version, which shows that the
    // query reports the configured values and not the structure's real size.
    ASSERT_EQ(HylAccelSetInterfaceAnswer(device, STATUS_SUCCESS, 700, 3), STATUS_SUCCESS);
    EXPECT_EQ(HylAccelQueryInterface(device, &table), STATUS_SUCCESS);
    EXPECT_EQ(table.Size, 700);
    EXPECT_EQ(table.Version, 3);
    // A second, zeroed table is used because the first already holds 700; a Size of 0 afterwards
    // shows that the failing query left the field alone.
    ACCEL_INTERFACE untouched{};
    ASSERT_EQ(HylAccelSetInterfaceAnswer(device, STATUS_NOT_SUPPORTED, 704, 2), STATUS_SUCCESS);
    EXPECT_EQ(HylAccelQueryInterface(device, &untouched), STATUS_NOT_SUPPORTED);
    EXPECT_EQ(untouched.Size, 0);
    EXPECT_EQ(HylAccelSetInterfaceAnswer(999, STATUS_SUCCESS, 704, 2), STATUS_NO_SUCH_DEVICE);
}

// Counts and handles cover every device, in the order the devices were added.
TEST_F(AccelEntries, CountsAndHandlesCoverAllDevices)
{
    ULONG first = Add(4, 2, 2);
    ULONG second = Add(1, 5, 6);
    ACCEL_INTERFACE table = Interface(first);
    USHORT total = 0;
    ASSERT_EQ(table.GetNumInstances(&total), ACCEL_STATUS_SUCCESS);
    // The first device has 4 + 2 + 2 = 8 instances and the second 1 + 5 + 6 = 12, so a table taken
    // from the first device still counts 20.
    EXPECT_EQ(total, 20);

    struct Case {
        ACCEL_SERVICE_TYPE Type;
        USHORT First;
        USHORT Second;
    } cases[] = {
        {AccelServiceCompression, 4, 1},
        {AccelServiceAsymmetric, 2, 5},
        {AccelServiceSymmetric, 2, 6},
    };
    // Gathers the handles of all three types. A handle shared between types or devices would leave
    // fewer than 5 + 7 + 8 = 20 entries in the set.
    std::set<ACCEL_SERVICE_HANDLE> all;
    for (const Case& c : cases) {
        USHORT count = 0;
        ASSERT_EQ(table.GetNumInstancesOfType(c.Type, &count), ACCEL_STATUS_SUCCESS);
        ASSERT_EQ(count, c.First + c.Second);
        std::vector<ACCEL_SERVICE_HANDLE> handles(count);
        ASSERT_EQ(table.GetInstances(c.Type, count, handles.data()), ACCEL_STATUS_SUCCESS);
        for (USHORT i = 0; i < count; i++) {
            // The first device's handles fill the front of the list and the second's follow, each
            // with an index starting at 0. For the asymmetric row, i = 3 is past the first
            // device's 2 instances and so maps to index 1 of the second device.
            ACCEL_SERVICE_HANDLE expected =
                i < c.First ? Handle(first, c.Type, i) : Handle(second, c.Type, (USHORT)(i - c.First));
            EXPECT_EQ(handles[i], expected);
            EXPECT_TRUE(MmIsAddressValid(handles[i]));
            all.insert(handles[i]);
        }
        // Asking for fewer handles than exist is allowed and yields the front of the same list.
        std::vector<ACCEL_SERVICE_HANDLE> fewer(1);
        EXPECT_EQ(table.GetInstances(c.Type, 1, fewer.data()), ACCEL_STATUS_SUCCESS);
        EXPECT_EQ(fewer[0], handles[0]);
        // Asking for one more than exist is refused outright, not filled in part. The vector
        // starts out null, so a null first element shows that nothing was stored there.
        std::vector<ACCEL_SERVICE_HANDLE> more(count + 1);
        EXPECT_EQ(table.GetInstances(c.Type, (USHORT)(count + 1), more.data()), ACCEL_STATUS_INVALID_PARAM);
        EXPECT_EQ(more[0], nullptr);
    }
    EXPECT_EQ(all.size(), 20u);

    USHORT count;
    ACCEL_SERVICE_HANDLE handle;
    EXPECT_EQ(table.GetNumInstancesOfType((ACCEL_SERVICE_TYPE)2, &count), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(table.GetNumInstancesOfType(AccelServiceSymmetric, nullptr), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(table.GetInstances((ACCEL_SERVICE_TYPE)0, 1, &handle), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(table.GetInstances(AccelServiceSymmetric, 1, nullptr), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(table.GetNumInstances(nullptr), ACCEL_STATUS_INVALID_PARAM);
}

TEST_F(AccelEntries, RemovedDeviceLeavesCountsAndItsHandlesAreUnknown)
{
    ULONG kept = Add(1, 1, 1);
    ULONG removed = Add(2, 2, 2);
    // Taken before the removal, because the fixture looks the handle up on a device that must
    // still exist.
    ACCEL_SERVICE_HANDLE old = Handle(removed, AccelServiceSymmetric, 0);
    ACCEL_INTERFACE table = Interface(kept);
    ASSERT_EQ(HylAccelRemoveDevice(removed), STATUS_SUCCESS);
    EXPECT_EQ(HylAccelRemoveDevice(removed), STATUS_NO_SUCH_DEVICE);
    USHORT total = 0;
    ASSERT_EQ(table.GetNumInstances(&total), ACCEL_STATUS_SUCCESS);
    // Nine instances existed with both devices; the three of the kept one remain.
    EXPECT_EQ(total, 3);
    ACCEL_INSTANCE_INFO info;
    EXPECT_EQ(table.CryptoInstanceInfo(old, &info), ACCEL_STATUS_INVALID_PARAM);
    // There is room for four, so the count of 1 comes from the devices left and not from the size
    // of the array.
    ULONG devices[4];
    ULONG count = 0;
    ASSERT_EQ(HylAccelEnumerateDevices(devices, 4, &count), STATUS_SUCCESS);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(devices[0], kept);
}

TEST_F(AccelEntries, InstanceInformationCarriesItsId)
{
    ULONG device = Add(2, 2, 2);
    ASSERT_EQ(HylAccelSetInstanceId(device, AccelServiceCompression, 1, 7), STATUS_SUCCESS);
    ASSERT_EQ(HylAccelSetInstanceId(device, AccelServiceAsymmetric, 0, 9), STATUS_SUCCESS);
    // With two asymmetric instances the valid indexes are 0 and 1, so index 2 is just past the
    // end.
    EXPECT_EQ(HylAccelSetInstanceId(device, AccelServiceAsymmetric, 2, 9), STATUS_NOT_FOUND);
    ACCEL_INTERFACE table = Interface(device);

    // One call per row: Entry 46 selects the crypto query and 70 the compression query. The crypto
    // query accepts asymmetric and symmetric handles but refuses compression ones, and the
    // compression query does the reverse. Instances whose id was not set report 0.
    struct Case {
        ULONG Entry;
        ACCEL_SERVICE_TYPE Type;
        USHORT Index;
        ACCEL_STATUS Status;
        ULONG Id;
    } cases[] = {
        {70, AccelServiceCompression, 0, ACCEL_STATUS_SUCCESS, 0},
        {70, AccelServiceCompression, 1, ACCEL_STATUS_SUCCESS, 7},
        {46, AccelServiceAsymmetric, 0, ACCEL_STATUS_SUCCESS, 9},
        {46, AccelServiceSymmetric, 0, ACCEL_STATUS_SUCCESS, 0},
        {46, AccelServiceCompression, 1, ACCEL_STATUS_INVALID_PARAM, 0},
        {70, AccelServiceSymmetric, 0, ACCEL_STATUS_INVALID_PARAM, 0},
    };
    for (const Case& c : cases) {
        ACCEL_INSTANCE_INFO info;
        // Filling the structure with a nonzero pattern makes an expected 0 meaningful, since the
        // entry must have written it.
        std::memset(&info, 0xCC, sizeof info);
        PACCEL_GET_INSTANCE_INFO entry = c.Entry == 46 ? table.CryptoInstanceInfo : table.CompressionInstanceInfo;
        ASSERT_EQ(entry(Handle(device, c.Type, c.Index), &info), c.Status) << c.Entry << " " << c.Type;
        if (c.Status == ACCEL_STATUS_SUCCESS) {
            EXPECT_EQ(info.InstanceId, c.Id);
            EXPECT_EQ(info.Data[0], 0);
        }
    }
    EXPECT_EQ(table.CompressionInstanceInfo(Handle(device, AccelServiceCompression, 0), nullptr),
        ACCEL_STATUS_INVALID_PARAM);
}

// A null or unknown handle answers -4 on every entry that takes one; other entries fail until built.
TEST_F(AccelEntries, BadHandlesAnswerInvalidParameter)
{
    ULONG device = Add(1, 1, 1);
    ACCEL_INTERFACE table = Interface(device);
    // Its address serves as a handle that is not null but was not issued by a device.
    ULONG unknownRecord = 0;
    ACCEL_SERVICE_HANDLE good = Handle(device, AccelServiceAsymmetric, 0);
    ACCEL_INSTANCE_INFO info;
    PDEVICE_OBJECT object;
    // Both casts are needed so that the braced list has a single element type.
    for (ACCEL_SERVICE_HANDLE bad : {(ACCEL_SERVICE_HANDLE) nullptr, (ACCEL_SERVICE_HANDLE)&unknownRecord}) {
        EXPECT_EQ(table.CryptoInstanceInfo(bad, &info), ACCEL_STATUS_INVALID_PARAM);
        EXPECT_EQ(table.CompressionInstanceInfo(bad, &info), ACCEL_STATUS_INVALID_PARAM);
        EXPECT_EQ(table.InstanceDeviceObject(bad, &object), ACCEL_STATUS_INVALID_PARAM);
        EXPECT_EQ(table.RsaPublicOp(bad, nullptr, nullptr, nullptr, nullptr), ACCEL_STATUS_INVALID_PARAM);
        EXPECT_EQ(table.CompressSubmit(bad, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            ACCEL_STATUS_INVALID_PARAM);
    }
    // The handle is valid here, so the refusal comes from the null arguments that follow it.
    EXPECT_EQ(table.TlsPrf(good, nullptr, nullptr, nullptr, nullptr), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(table.GenerateHeader(nullptr, nullptr, nullptr), ACCEL_STATUS_INVALID_PARAM);
    // An unused slot holds a callable routine, and it answers with the general failure instead of
    // the invalid parameter status.
    EXPECT_EQ(table.Unused3[0](), ACCEL_STATUS_FAIL);
    EXPECT_EQ(table.InstanceDeviceObject(good, nullptr), ACCEL_STATUS_INVALID_PARAM);
}

} // namespace
