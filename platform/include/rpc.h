// The remote procedure call run time of this machine (rpcrt4.dll): only UUIDs and their text.
#pragma once

#include <guiddef.h>
#include <winnt.h>

typedef long RPC_STATUS;
typedef unsigned char* RPC_CSTR;
typedef GUID UUID;

#define RPC_S_OK 0L
#define RPC_S_OUT_OF_MEMORY 14L
#define RPC_S_INVALID_ARG 87L
#define RPC_S_UUID_LOCAL_ONLY 1824L

// A new random UUID (version 4, as Windows makes them); RPC_S_OK.
HYL_PLATFORM_API RPC_STATUS UuidCreate(UUID* Uuid);
// The UUID's 36-character text, lower case with four hyphens and no braces, in a string that
// RpcStringFreeA frees.
HYL_PLATFORM_API RPC_STATUS UuidToStringA(const UUID* Uuid, RPC_CSTR* StringUuid);
// Frees a string of the run time and sets the pointer to NULL.
HYL_PLATFORM_API RPC_STATUS RpcStringFreeA(RPC_CSTR* String);
