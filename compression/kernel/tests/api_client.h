// CfHylApiClient.sys, the test's kernel client of CfHyl's function table: what the tests find
// in the image beside its DriverEntry, which obtains the table into CfApiClientTable.
#pragma once

#include <ntddk.h>

#include <hzsession.h>

extern "C" {
typedef NTSTATUS CF_API_CLIENT_REQUEST(ULONG Code, PVOID Variable);
}

// The names the tests look up in the loaded image.
#define CF_API_CLIENT_TABLE "CfApiClientTable"
#define CF_API_CLIENT_REQUEST_NAME "CfApiClientRequest"
