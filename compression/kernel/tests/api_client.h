// The test's kernel client of CfHyl's function table.
#pragma once

#include <ntddk.h>

#include <hzsession.h>

// Loaded with HylIoLoadDriver: obtains the table into CfApiClientTable.
NTSTATUS CfApiClientDriverEntry(_In_ PDRIVER_OBJECT DriverObject, _In_ PUNICODE_STRING RegistryPath);
extern const HzApiEntry* CfApiClientTable;
// One internal device-control request to \Device\CfHyl whose user buffer is Variable.
NTSTATUS CfApiClientRequest(ULONG Code, PVOID Variable);
