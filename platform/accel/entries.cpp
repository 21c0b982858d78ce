// The entries of the direct-call interface. The management entries (8, 10, 11, 46, 70, 79)
// are implemented here, the symmetric entries (0, 1, 2, 12, 13) in symmetric.cpp, the RSA
// entries (14, 15, 16) in rsa.cpp, the DH entries (18, 19) in dh.cpp, the DSA entries (21, 22,
// 23, 26, 27) in dsa.cpp, the modular arithmetic (39, 40, 41) in modmath.cpp, the
// elliptic-curve entries (28, 31, 33, 36, 37) in ec.cpp, the TLS PRFs (44, 45) in tls.cpp, the
// compression entries that move no data (54 to 57, 72, 73) and the zlib framing (62, 63) in
// compression.cpp, the submissions (59, 61) in rings.cpp and the mappings (77, 78) in
// mapping.cpp; every other slot answers ACCEL_STATUS_FAIL after the fault plan.
#include "accelp.h"

#include <algorithm>
#include <utility>

namespace {

// An entry not implemented yet whose first argument is something else, or a slot no caller uses.
template <ULONG Entry, typename... Args> ACCEL_STATUS NotYetWithoutHandle(Args...)
{
    AccelCall call(Entry, nullptr, false);
    return call.Answered() ? call.Status() : ACCEL_STATUS_FAIL;
}

// Entry 8: service instances of every type on every running device.
ACCEL_STATUS GetNumInstances(PUSHORT Count)
{
    AccelCall call(8, nullptr, false);
    if (call.Answered()) {
        return call.Status();
    }
    if (Count == nullptr) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    std::lock_guard lock(Accel.Lock);
    ULONG total = 0;
    for (auto& device : Accel.Devices) {
        if (AccelOffers(device.get())) {
            total += device->Config.Compression + device->Config.Asymmetric + device->Config.Symmetric;
        }
    }
    *Count = (USHORT)std::min<ULONG>(total, MAXUSHORT);
    return ACCEL_STATUS_SUCCESS;
}

// The handles of one type over the running devices, in the order they were added (Lock held).
std::vector<ACCEL_SERVICE_HANDLE> OfferedHandles(AccelTypeSlot Slot)
{
    std::vector<ACCEL_SERVICE_HANDLE> handles;
    for (auto& device : Accel.Devices) {
        if (AccelOffers(device.get())) {
            for (auto& service : device->Services[Slot]) {
                handles.push_back(service.get());
            }
        }
    }
    return handles;
}

// Entry 10: the number of instances of a type over all running devices.
ACCEL_STATUS GetNumInstancesOfType(ACCEL_SERVICE_TYPE Type, PUSHORT Count)
{
    AccelCall call(10, nullptr, false);
    if (call.Answered()) {
        return call.Status();
    }
    AccelTypeSlot slot;
    if (Count == nullptr || !AccelTypeSlotOf(Type, &slot)) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    std::lock_guard lock(Accel.Lock);
    *Count = (USHORT)std::min<SIZE_T>(OfferedHandles(slot).size(), MAXUSHORT);
    return ACCEL_STATUS_SUCCESS;
}

// Entry 11: the first Count handles of a type; asking for more than there are is refused.
ACCEL_STATUS GetInstances(ACCEL_SERVICE_TYPE Type, USHORT Count, PACCEL_SERVICE_HANDLE Handles)
{
    AccelCall call(11, nullptr, false);
    if (call.Answered()) {
        return call.Status();
    }
    AccelTypeSlot slot;
    if ((Handles == nullptr && Count > 0) || !AccelTypeSlotOf(Type, &slot)) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    std::lock_guard lock(Accel.Lock);
    std::vector<ACCEL_SERVICE_HANDLE> handles = OfferedHandles(slot);
    if (Count > handles.size()) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    std::copy_n(handles.begin(), Count, Handles);
    return ACCEL_STATUS_SUCCESS;
}

// Entries 46 and 70: the information of a crypto or compression instance.
ACCEL_STATUS InstanceInfo(ULONG Entry, ACCEL_SERVICE_HANDLE Handle, PACCEL_INSTANCE_INFO Info)
{
    AccelCall call(Entry, Handle, true);
    if (call.Answered()) {
        return call.Status();
    }
    AccelService* service = call.Service();
    bool compression = service->Type == AccelServiceCompression;
    if (Info == nullptr || compression != (Entry == 70)) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    AccelTypeSlot slot;
    AccelTypeSlotOf(service->Type, &slot);
    std::lock_guard lock(Accel.Lock);
    *Info = {};
    Info->InstanceId = service->Device->InstanceIds[slot][service->Index];
    return ACCEL_STATUS_SUCCESS;
}

ACCEL_STATUS CryptoInstanceInfo(ACCEL_SERVICE_HANDLE Handle, PACCEL_INSTANCE_INFO Info)
{
    return InstanceInfo(46, Handle, Info);
}

ACCEL_STATUS CompressionInstanceInfo(ACCEL_SERVICE_HANDLE Handle, PACCEL_INSTANCE_INFO Info)
{
    return InstanceInfo(70, Handle, Info);
}

// Entry 79: the device object the instance belongs to.
ACCEL_STATUS InstanceDeviceObject(ACCEL_SERVICE_HANDLE Handle, PDEVICE_OBJECT* DeviceObject)
{
    AccelCall call(79, Handle, true);
    if (call.Answered()) {
        return call.Status();
    }
    if (DeviceObject == nullptr) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    std::lock_guard lock(Accel.Lock);
    *DeviceObject = call.Service()->Device->DeviceObject;
    return ACCEL_STATUS_SUCCESS;
}

template <size_t... Entry> void FillUnused(ACCEL_INTERFACE& Table, std::index_sequence<Entry...>)
{
    PACCEL_UNUSED_ENTRY entries[] = {NotYetWithoutHandle<Entry>...};
    static_assert(sizeof entries == ACCEL_INTERFACE_SIZE - ACCEL_ENTRY_OFFSET(0));
    std::memcpy(&Table.SymPerformOp, entries, sizeof entries);
}

ACCEL_INTERFACE BuildEntryTable()
{
    ACCEL_INTERFACE t{};
    FillUnused(t, std::make_index_sequence<ACCEL_INTERFACE_ENTRIES>());
    t.SymPerformOp = AccelSymPerformOp;
    t.SymInitSession = AccelSymInitSession;
    t.SymGetSessionSize = AccelSymGetSessionSize;
    t.GetNumInstances = GetNumInstances;
    t.GetNumInstancesOfType = GetNumInstancesOfType;
    t.GetInstances = GetInstances;
    t.SymRemoveSession = AccelSymRemoveSession;
    t.BufferListMetaSize = AccelSymBufferListMetaSize;
    t.RsaGenerateKey = AccelRsaGenerateKey;
    t.RsaPublicOp = AccelRsaPublicOp;
    t.RsaPrivateOp = AccelRsaPrivateOp;
    t.DhPhase1 = AccelDhPhase1;
    t.DhPhase2 = AccelDhPhase2;
    t.DsaGenerateP = AccelDsaGenerateP;
    t.DsaGenerateG = AccelDsaGenerateG;
    t.DsaGenerateY = AccelDsaGenerateY;
    t.DsaSign = AccelDsaSign;
    t.DsaVerify = AccelDsaVerify;
    t.EcdsaPointMultiply = AccelEcdsaPointMultiply;
    t.EcPointMultiply = AccelEcPointMultiply;
    t.MontgomeryPointMultiply = AccelMontgomeryPointMultiply;
    t.EcdsaSign = AccelEcdsaSign;
    t.EcdsaVerify = AccelEcdsaVerify;
    t.ModExp = AccelModExp;
    t.ModInverse = AccelModInverse;
    t.PrimeTest = AccelPrimeTest;
    t.TlsPrf = AccelTlsPrf;
    t.Tls12Prf = AccelTls12Prf;
    t.CryptoInstanceInfo = CryptoInstanceInfo;
    t.CompressionCapabilities = AccelCompressionCapabilities;
    t.CompressionInitSession = AccelCompressionInitSession;
    t.CompressionRemoveSession = AccelCompressionRemoveSession;
    t.CompressionResetSession = AccelCompressionResetSession;
    t.CompressSubmit = AccelCompressSubmit;
    t.DecompressSubmit = AccelDecompressSubmit;
    t.GenerateHeader = AccelGenerateHeader;
    t.GenerateFooter = AccelGenerateFooter;
    t.CompressionInstanceInfo = CompressionInstanceInfo;
    t.CompressionSessionSize = AccelCompressionSessionSize;
    t.CompressionQuery = AccelCompressionQuery;
    t.CompressionMapBuffer = AccelMapBuffer;
    t.CompressionReleaseMapping = AccelReleaseMapping;
    t.InstanceDeviceObject = InstanceDeviceObject;
    return t;
}

} // namespace

const ACCEL_INTERFACE AccelEntryTable = BuildEntryTable();
