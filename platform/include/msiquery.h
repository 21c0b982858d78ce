// Windows Installer databases: opening a package, views over its tables, records and streams.
#pragma once

#include <msi.h>

// Persistence modes of MsiOpenDatabaseW; only reading is built.
#define MSIDBOPEN_READONLY ((LPCWSTR)0)

// Opens the package at szDatabasePath read-only; ERROR_OPEN_FAILED for a file that is missing or
// not an installer database.
HYL_PLATFORM_API UINT MsiOpenDatabaseW(LPCWSTR szDatabasePath, LPCWSTR szPersist, MSIHANDLE* phDatabase);
// A view of the SQL query on the database; ERROR_BAD_QUERY_SYNTAX when it does not parse or names
// what the database lacks.
HYL_PLATFORM_API UINT MsiDatabaseOpenViewW(MSIHANDLE hDatabase, LPCWSTR szQuery, MSIHANDLE* phView);
// Runs the view's query (no parameter record is built: hRecord must be 0).
HYL_PLATFORM_API UINT MsiViewExecute(MSIHANDLE hView, MSIHANDLE hRecord);
// The next row of an executed view as a record; ERROR_NO_MORE_ITEMS past the last row.
HYL_PLATFORM_API UINT MsiViewFetch(MSIHANDLE hView, MSIHANDLE* phRecord);
// Reads the stream of field iField (1-based) from where the last read ended. With szDataBuf NULL
// *pcbDataBuf receives the bytes left; otherwise up to *pcbDataBuf bytes are read and *pcbDataBuf
// receives the count. ERROR_INVALID_DATATYPE for a field that holds no stream.
HYL_PLATFORM_API UINT MsiRecordReadStream(MSIHANDLE hRecord, UINT iField, char* szDataBuf, DWORD* pcbDataBuf);
