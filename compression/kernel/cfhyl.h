// CfHyl driver-wide declarations: pool tags, settings and the routines shared between
// its files.
#pragma once

#include <ntddk.h>

#include <cfprotocol.h>

// Pool tags, written as the characters appear in a pool dump.
#define CF_REGISTRY_TAG 0x5245474BUL // "KGER" registry reads

// "PreAllocatedMemorySessions": above 0 lets sessions borrow pre-allocated bounce buffers.
extern LONG CfPreAllocatedMemorySessions;

// Reads the service's Parameters key; a missing key or value keeps the default.
_IRQL_requires_(PASSIVE_LEVEL) VOID CfReadRegistryParameters(VOID);
