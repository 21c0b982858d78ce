// Entries 77 and 78: a range of an MDL mapped for the device into a buffer list, one flat
// buffer per physically contiguous run of its pages, until the mapping is released.
#include "accelp.h"

namespace {

// The flat buffers of Length bytes at Offset into the locked MDL, from its page array.
std::vector<ACCEL_FLAT_BUFFER> Runs(PMDL Mdl, ULONG64 Offset, ULONG Length)
{
    std::vector<ACCEL_FLAT_BUFFER> runs;
    PPFN_NUMBER pages = MmGetMdlPfnArray(Mdl);
    ULONG64 position = Mdl->ByteOffset + Offset;
    while (Length > 0) {
        ULONG within = (ULONG)(position & (PAGE_SIZE - 1));
        ULONG piece = std::min<ULONG>(Length, PAGE_SIZE - within);
        auto* address = reinterpret_cast<PUCHAR>((pages[position >> PAGE_SHIFT] << PAGE_SHIFT) + within);
        if (!runs.empty() && runs.back().Buffer + runs.back().Length == address) {
            runs.back().Length += piece;
        } else {
            runs.push_back({piece, address});
        }
        position += piece;
        Length -= piece;
    }
    return runs;
}

} // namespace

// Entry 77: maps the range and reports it through the callback before returning; a refusal
// reports nothing.
ACCEL_STATUS AccelMapBuffer(ACCEL_SERVICE_HANDLE Handle, PMDL Mdl, ULONG64 Offset, ULONG Length, UCHAR Flag,
    PVOID BufferList, ACCEL_CALLBACK Callback, PVOID CallbackContext, PVOID* MappingHandle)
{
    AccelCall call(77, Handle, true);
    if (call.Answered()) {
        return call.Status();
    }
    auto* list = static_cast<PACCEL_BUFFER_LIST>(BufferList);
    if (call.Service()->Type != AccelServiceCompression || Mdl == nullptr || list == nullptr || Callback == nullptr
        || MappingHandle == nullptr || Flag != ACCEL_MAP_FOR_DEVICE || Length == 0
        || (Mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL)) == 0 || Offset > Mdl->ByteCount
        || Length > Mdl->ByteCount - Offset || list->NumBuffers > ACCEL_MAX_FLAT_BUFFERS || list->Buffers == nullptr) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    std::vector<ACCEL_FLAT_BUFFER> runs = Runs(Mdl, Offset, Length);
    if (runs.size() > list->NumBuffers) {
        return ACCEL_STATUS_BUFFER_TOO_SMALL;
    }
    std::copy(runs.begin(), runs.end(), list->Buffers);
    list->NumBuffers = (ULONG)runs.size();
    list->DataAddress = runs[0].Buffer;
    list->TotalLength = Length;
    auto mapping = std::make_unique<AccelMapping>(AccelMapping{call.Service()});
    PVOID handle = mapping.get();
    {
        std::lock_guard lock(Accel.Lock);
        Accel.Mappings[handle] = std::move(mapping);
    }
    *MappingHandle = handle;
    ((PACCEL_MAP_CALLBACK)Callback)(list, handle, ACCEL_STATUS_SUCCESS, CallbackContext);
    return ACCEL_STATUS_SUCCESS;
}

// Entry 78: the mapping is given back; its handle names nothing from now on.
ACCEL_STATUS AccelReleaseMapping(PVOID MappingHandle)
{
    AccelCall call(78, nullptr, false);
    if (call.Answered()) {
        return call.Status();
    }
    std::lock_guard lock(Accel.Lock);
    return Accel.Mappings.erase(MappingHandle) != 0 ? ACCEL_STATUS_SUCCESS : ACCEL_STATUS_INVALID_PARAM;
}

void AccelForgetMappings(const AccelService* Service)
{
    std::erase_if(Accel.Mappings, [Service](const auto& entry) { return entry.second->Service == Service; });
}
