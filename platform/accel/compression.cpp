// The compression entries that move no data: capabilities, session set-up in the caller's
// memory, removal, the CRC-64 model, the session size and the metadata-size queries.
#include "accelp.h"

namespace {

// Private metadata of a buffer list: a head and one word per flat buffer.
constexpr ULONG MetadataHead = 32;
constexpr ULONG MetadataPerBuffer = 8;

constexpr ACCEL_COMPRESSION_CAPABILITIES FullCapabilities()
{
    ACCEL_COMPRESSION_CAPABILITIES capabilities{};
    for (ULONG& kind : capabilities.Deflate) {
        kind = 1;
    }
    for (ULONG& kind : capabilities.Lz4) {
        kind = 1;
    }
    capabilities.Lz4s = 1;
    return capabilities;
}

bool AnyOffered(const ULONG* Flags, ULONG Count)
{
    for (ULONG i = 0; i < Count; i++) {
        if (Flags[i] == 1) {
            return true;
        }
    }
    return false;
}

// A set-up the service of the call can open: a known type that its device offers.
ACCEL_STATUS CheckSetup(const AccelService* Service, const ACCEL_COMPRESSION_SETUP* Setup)
{
    if (Setup == nullptr) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    std::lock_guard lock(Accel.Lock);
    const ACCEL_COMPRESSION_CAPABILITIES& offered = Service->Device->Capabilities;
    switch (Setup->CompressionType) {
    case ACCEL_COMPRESSION_DEFLATE:
        if (Setup->HuffmanKind != ACCEL_HUFFMAN_STATIC && Setup->HuffmanKind != ACCEL_HUFFMAN_DYNAMIC) {
            return ACCEL_STATUS_INVALID_PARAM;
        }
        return AnyOffered(offered.Deflate, 4) ? ACCEL_STATUS_SUCCESS : ACCEL_STATUS_UNSUPPORTED;
    case ACCEL_COMPRESSION_LZ4:
        return AnyOffered(offered.Lz4, 3) ? ACCEL_STATUS_SUCCESS : ACCEL_STATUS_UNSUPPORTED;
    case ACCEL_COMPRESSION_LZ4S:
        return offered.Lz4s == 1 ? ACCEL_STATUS_SUCCESS : ACCEL_STATUS_UNSUPPORTED;
    default:
        return ACCEL_STATUS_INVALID_PARAM;
    }
}

} // namespace

const ACCEL_COMPRESSION_CAPABILITIES AccelFullCapabilities = FullCapabilities();

// Entry 54: the kinds the instance's device offers.
ACCEL_STATUS AccelCompressionCapabilities(ACCEL_SERVICE_HANDLE Handle, PVOID Capabilities)
{
    AccelCall call(54, Handle, true);
    if (call.Answered()) {
        return call.Status();
    }
    if (Capabilities == nullptr || call.Service()->Type != AccelServiceCompression) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    std::lock_guard lock(Accel.Lock);
    *static_cast<PACCEL_COMPRESSION_CAPABILITIES>(Capabilities) = call.Service()->Device->Capabilities;
    return ACCEL_STATUS_SUCCESS;
}

// Entry 72: the session memory a set-up needs; nothing else is needed beside it.
ACCEL_STATUS AccelCompressionSessionSize(ACCEL_SERVICE_HANDLE Handle, PVOID Setup, PULONG SessionSize,
    PULONG SecondSize)
{
    AccelCall call(72, Handle, true);
    if (call.Answered()) {
        return call.Status();
    }
    if (SessionSize == nullptr || call.Service()->Type != AccelServiceCompression) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    ACCEL_STATUS status = CheckSetup(call.Service(), static_cast<PACCEL_COMPRESSION_SETUP>(Setup));
    if (status != ACCEL_STATUS_SUCCESS) {
        return status;
    }
    *SessionSize = sizeof(AccelCompressionSession);
    if (SecondSize != nullptr) {
        *SecondSize = 0;
    }
    return ACCEL_STATUS_SUCCESS;
}

// Entry 55: sets a session up in the caller's memory of the size entry 72 reported; its
// requests complete into Callback.
ACCEL_STATUS AccelCompressionInitSession(ACCEL_SERVICE_HANDLE Handle, PVOID SessionMemory, PVOID Setup,
    PVOID CallbackContext, ACCEL_CALLBACK Callback)
{
    AccelCall call(55, Handle, true);
    if (call.Answered()) {
        return call.Status();
    }
    if (SessionMemory == nullptr || call.Service()->Type != AccelServiceCompression) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    auto* setup = static_cast<PACCEL_COMPRESSION_SETUP>(Setup);
    ACCEL_STATUS status = CheckSetup(call.Service(), setup);
    if (status != ACCEL_STATUS_SUCCESS) {
        return status;
    }
    std::lock_guard lock(Accel.Lock);
    // A service retired meanwhile starts no completion thread.
    if (AccelLookupService(call.Service()) == nullptr || Accel.Sessions.count(SessionMemory) != 0) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    auto* session = static_cast<AccelCompressionSession*>(SessionMemory);
    *session = {ACCEL_SESSION_MAGIC, call.Service()};
    AccelOpenRing(call.Service(), SessionMemory, *setup, (PACCEL_COMPRESSION_CALLBACK)Callback);
    return ACCEL_STATUS_SUCCESS;
}

// Entry 56: ends a session once its requests are completed; its memory is the caller's again.
ACCEL_STATUS AccelCompressionRemoveSession(ACCEL_SERVICE_HANDLE Handle, PVOID SessionMemory)
{
    AccelCall call(56, Handle, true);
    if (call.Answered()) {
        return call.Status();
    }
    if (!AccelCloseRing(call.Service(), SessionMemory)) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    *static_cast<AccelCompressionSession*>(SessionMemory) = {};
    return ACCEL_STATUS_SUCCESS;
}

// Entry 57: the CRC-64 model the session's later requests compute over their input.
ACCEL_STATUS AccelCompressionResetSession(ACCEL_SERVICE_HANDLE Handle, PVOID SessionMemory, PVOID Crc64Control)
{
    AccelCall call(57, Handle, true);
    if (call.Answered()) {
        return call.Status();
    }
    std::lock_guard lock(Accel.Lock);
    AccelRing* ring = AccelLookupRing(call.Service(), SessionMemory);
    if (ring == nullptr || Crc64Control == nullptr) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    ring->Setup.Crc64 = *static_cast<PACCEL_CRC64_CONTROL>(Crc64Control);
    return ACCEL_STATUS_SUCCESS;
}

// Entry 73: codes 1 to 256 give the private metadata size of a list of that many buffers.
ACCEL_STATUS AccelCompressionQuery(ACCEL_SERVICE_HANDLE Handle, ULONG Code, PULONG Answer)
{
    AccelCall call(73, Handle, true);
    if (call.Answered()) {
        return call.Status();
    }
    if (Answer == nullptr || Code == 0 || Code > ACCEL_QUERY_MAX_BUFFER_LIST ||
        call.Service()->Type != AccelServiceCompression) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    *Answer = MetadataHead + MetadataPerBuffer * Code;
    return ACCEL_STATUS_SUCCESS;
}

HYL_PLATFORM_API NTSTATUS HylAccelSetCompressionCapabilities(ULONG Device,
    const ACCEL_COMPRESSION_CAPABILITIES* Capabilities)
{
    if (Capabilities == nullptr) {
        return STATUS_INVALID_PARAMETER;
    }
    std::lock_guard lock(Accel.Lock);
    AccelDevice* device = AccelLookupDevice(Device);
    if (device == nullptr) {
        return STATUS_NO_SUCH_DEVICE;
    }
    device->Capabilities = *Capabilities;
    return STATUS_SUCCESS;
}

namespace {

// The service of the session in this memory, for the fault plan; NULL for no session.
AccelService* SessionService(PVOID SessionMemory)
{
    std::lock_guard lock(Accel.Lock);
    auto found = Accel.Sessions.find(SessionMemory);
    return found != Accel.Sessions.end() && !found->second.Removing ? found->second.Service : nullptr;
}

// Entries 62 and 63 over a deflate session and a flat buffer of at least Room bytes; Write puts
// the framing there.
template <typename Writer>
ACCEL_STATUS Frame(ULONG Entry, PVOID SessionMemory, PVOID FlatBuffer, ULONG Room, Writer Write)
{
    AccelService* service = SessionService(SessionMemory);
    AccelCall call(Entry, service, service != nullptr);
    if (call.Answered()) {
        return call.Status();
    }
    ACCEL_COMPRESSION_SETUP setup;
    {
        std::lock_guard lock(Accel.Lock);
        AccelRing* ring = AccelLookupRing(service, SessionMemory);
        if (ring == nullptr) {
            return ACCEL_STATUS_INVALID_PARAM;
        }
        setup = ring->Setup;
    }
    auto* buffer = static_cast<PACCEL_FLAT_BUFFER>(FlatBuffer);
    if (setup.CompressionType != ACCEL_COMPRESSION_DEFLATE || buffer == nullptr || buffer->Buffer == nullptr) {
        return ACCEL_STATUS_INVALID_PARAM;
    }
    if (buffer->Length < Room) {
        return ACCEL_STATUS_BUFFER_TOO_SMALL;
    }
    return Write(setup, buffer->Buffer);
}

} // namespace

// Entry 62: the 2-byte zlib header of the session's streams.
ACCEL_STATUS AccelGenerateHeader(PVOID SessionMemory, PVOID FlatBuffer, PVOID Results)
{
    return Frame(62, SessionMemory, FlatBuffer, 2, [](const ACCEL_COMPRESSION_SETUP& Setup, PUCHAR Buffer) {
        AccelZlibHeader(Setup.Level, Buffer);
        return ACCEL_STATUS_SUCCESS;
    });
}

// Entry 63: the zlib trailer, the Adler-32 of the results record big-endian, at the buffer
// behind the data; its length joins the produced count.
ACCEL_STATUS AccelGenerateFooter(PVOID SessionMemory, PVOID FlatBuffer, PVOID Results)
{
    auto* results = static_cast<PACCEL_COMPRESSION_RESULTS>(Results);
    return Frame(63, SessionMemory, FlatBuffer, 4, [results](const ACCEL_COMPRESSION_SETUP& Setup, PUCHAR Buffer) {
        if (results == nullptr || Setup.ChecksumKind != ACCEL_CHECKSUM_ADLER32) {
            return ACCEL_STATUS_INVALID_PARAM;
        }
        for (int i = 0; i < 4; i++) {
            Buffer[i] = (UCHAR)(results->Checksum >> (24 - 8 * i));
        }
        results->Produced += 4;
        return ACCEL_STATUS_SUCCESS;
    });
}
