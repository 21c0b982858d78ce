// UUIDs over libuuid: its 16 bytes are the UUID in network order, the GUID's fields in host order.
#include <rpc.h>

#include <cstdlib>
#include <uuid/uuid.h>

namespace {

// Assembles each field with shifts, most significant byte first, so the result doesn't depend on
// the host's byte order: bytes 00 AA C5 6B give Data1 0x00AAC56B.
void FieldsOf(const uuid_t Bytes, UUID* Uuid)
{
    // The cast comes before the shift because a plain byte promotes to signed int, where a top
    // byte of 0x80 or more would reach the sign bit.
    Uuid->Data1 = (uint32_t)Bytes[0] << 24 | (uint32_t)Bytes[1] << 16 | (uint32_t)Bytes[2] << 8 | Bytes[3];
    Uuid->Data2 = (uint16_t)(Bytes[4] << 8 | Bytes[5]);
    Uuid->Data3 = (uint16_t)(Bytes[6] << 8 | Bytes[7]);
    std::memcpy(Uuid->Data4, Bytes + 8, sizeof(Uuid->Data4));
}

// Exact inverse of FieldsOf; a change to one needs the same change in the other.
void BytesOf(const UUID* Uuid, uuid_t Bytes)
{
    const unsigned char fields[8] = {(unsigned char)(Uuid->Data1 >> 24), (unsigned char)(Uuid->Data1 >> 16),
        (unsigned char)(Uuid->Data1 >> 8), (unsigned char)Uuid->Data1, (unsigned char)(Uuid->Data2 >> 8),
        (unsigned char)Uuid->Data2, (unsigned char)(Uuid->Data3 >> 8), (unsigned char)Uuid->Data3};
    std::memcpy(Bytes, fields, sizeof(fields));
    std::memcpy(Bytes + 8, Uuid->Data4, sizeof(Uuid->Data4));
}

} // namespace

HYL_PLATFORM_API RPC_STATUS UuidCreate(UUID* Uuid)
{
    if (Uuid == nullptr) {
        return RPC_S_INVALID_ARG;
    }
    uuid_t bytes;
    uuid_generate_random(bytes);
    FieldsOf(bytes, Uuid);
    return RPC_S_OK;
}

HYL_PLATFORM_API RPC_STATUS UuidToStringA(const UUID* Uuid, RPC_CSTR* StringUuid)
{
    if (Uuid == nullptr || StringUuid == nullptr) {
        return RPC_S_INVALID_ARG;
    }
    // Allocated with malloc because RpcStringFreeA hands the text to free; the caller owns it
    // until then.
    char* text = (char*)std::malloc(UUID_STR_LEN);
    if (text == nullptr) {
        return RPC_S_OUT_OF_MEMORY;
    }
    uuid_t bytes;
    BytesOf(Uuid, bytes);
    uuid_unparse_lower(bytes, text);
    *StringUuid = (RPC_CSTR)text;
    return RPC_S_OK;
}

HYL_PLATFORM_API RPC_STATUS RpcStringFreeA(RPC_CSTR* String)
{
    if (String == nullptr) {
        return RPC_S_INVALID_ARG;
    }
    // free accepts null, and clearing the pointer afterwards makes a repeated call harmless.
    std::free(*String);
    *String = nullptr;
    return RPC_S_OK;
}
