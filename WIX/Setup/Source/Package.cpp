/*
 * Checks a file's Authenticode signature and copies one stream out of an installer package.
 * VerifyFileSignature turns the result of WinVerifyTrustFile into a yes or no and a log line.
 * ExtractBinary opens the package database read-only, lets ReadBinaryRow load the stream into
 * memory and hands the buffer to WriteNewFile. The target is therefore created only after the
 * whole stream has been read. The two paths are independent: extraction does not check the
 * signature itself.
 */
#include "Package.h"

#include "LmvDebug.h"

#include <msiquery.h>
#include <shlwapi.h>
#include <softpub.h>

#include <memory>

LONG WinVerifyTrustFile(WCHAR const* FilePath)
{
    WINTRUST_FILE_INFO file = {};
    file.cbStruct = sizeof(file);
    file.pcwszFilePath = FilePath;
    WINTRUST_DATA data = {};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    LONG const result = WinVerifyTrust(nullptr, &action, &data);
    // The verify call left its state in data, so the closing call has to get the same structure;
    // the result was saved beforehand because this second call has a return value of its own.
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(nullptr, &action, &data);
    return result;
}

bool VerifyFileSignature(WCHAR const* FilePath)
{
    LONG const result = WinVerifyTrustFile(FilePath);
    DWORD const lastError = GetLastError();
    switch (result) {
    case ERROR_SUCCESS:
        gLmvDebug.Print(u"The file %s is signed and the signature was verified.", FilePath);
        return true;
    case TRUST_E_NOSIGNATURE:
        if (lastError == (DWORD)TRUST_E_NOSIGNATURE || lastError == (DWORD)TRUST_E_SUBJECT_FORM_UNKNOWN
            || lastError == (DWORD)TRUST_E_PROVIDER_UNKNOWN) {
            gLmvDebug.Print(u"The file %s is not signed.", FilePath);
        } else {
            gLmvDebug.Print(u"An unknown error occurred trying to verify the signature of the %s file.", FilePath);
        }
        return false;
    case TRUST_E_EXPLICIT_DISTRUST:
        gLmvDebug.Print(u"The signature is present, but specifically disallowed.");
        return false;
    case TRUST_E_SUBJECT_NOT_TRUSTED:
        gLmvDebug.Print(u"The signature is present, but not trusted.");
        return false;
    case CRYPT_E_SECURITY_SETTINGS:
        gLmvDebug.Print(u"CRYPT_E_SECURITY_SETTINGS - The hash representing the subject or the publisher wasn't "
                        u"explicitly trusted by the admin and admin policy has disabled user trust. No signature, "
                        u"publisher or timestamp errors.");
        return false;
    default:
        // Any other code also counts as unverified; a file changed after signing, for instance,
        // gives TRUST_E_BAD_DIGEST and is logged as 0x80096010.
        gLmvDebug.Print(u"Error is: 0x%x.", result);
        return false;
    }
}

namespace {

// Reads the whole stream of field 2 of the row RowName into Data.
bool ReadBinaryRow(MSIHANDLE Database, WCHAR const* RowName, std::unique_ptr<char[]>& Data, DWORD& Size)
{
    CLmvString query(u"SELECT `Binary`.`Name`, `Binary`.`Data` FROM `Binary` WHERE `Binary`.`Name`='");
    query += RowName;
    query += u"'";
    // Zero marks a handle that was never opened, so the cleanup at the end closes just what the
    // chain below reached before a step failed.
    MSIHANDLE view = 0;
    MSIHANDLE record = 0;
    bool result = false;
    if (MsiDatabaseOpenViewW(Database, query, &view) != ERROR_SUCCESS) {
        gLmvDebug.Print(u"MsiDatabaseOpenViewW failed");
    } else if (MsiViewExecute(view, 0) != ERROR_SUCCESS) {
        // A row name that isn't in the table shows up at the next step: the query itself succeeds,
        // but the fetch has no row to return.
        gLmvDebug.Print(u"MsiViewExecute failed");
    } else if (MsiViewFetch(view, &record) != ERROR_SUCCESS) {
        gLmvDebug.Print(u"MsiViewFetch failed");
    } else if (MsiRecordReadStream(record, 2, nullptr, &Size) != ERROR_SUCCESS) {
        gLmvDebug.Print(u"MsiRecordReadStream failed");
    } else {
        // An empty stream still gets one byte of storage, and Size stays 0 for the read.
        Data.reset(new char[Size == 0 ? 1 : Size]);
        result = MsiRecordReadStream(record, 2, Data.get(), &Size) == ERROR_SUCCESS;
        if (!result) {
            gLmvDebug.Print(u"MsiRecordReadStream failed");
        }
    }
    if (record != 0) {
        MsiCloseHandle(record);
    }
    if (view != 0) {
        MsiCloseHandle(view);
    }
    return result;
}

// Writes Size bytes into a new file; a file left half-written is removed.
bool WriteNewFile(WCHAR const* TargetPath, char const* Data, DWORD Size)
{
    // CREATE_NEW fails when the target exists, so the deletion further down can only hit a file
    // this call created.
    HANDLE file = CreateFileW(TargetPath, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        gLmvDebug.Print(u"Failed");
        return false;
    }
    DWORD written = 0;
    // Continues after a partial write from the first unwritten byte; a write that makes no
    // progress ends the loop instead of repeating forever. With Size 0 the loop is skipped and an
    // empty file counts as success.
    while (written < Size) {
        DWORD now = 0;
        if (!WriteFile(file, Data + written, Size - written, &now, nullptr) || now == 0) {
            break;
        }
        written += now;
    }
    // Has to precede the deletion: the handle was opened without FILE_SHARE_DELETE, so DeleteFileW
    // would fail while it is open.
    CloseHandle(file);
    if (written < Size) {
        DeleteFileW(TargetPath);
        return false;
    }
    return true;
}

} // namespace

bool ExtractBinary(WCHAR const* PackagePath, WCHAR const* RowName, WCHAR const* TargetPath)
{
    // Declared before trace, which holds its address, so that it outlives trace on each return
    // path.
    bool result = false;
    CLmvTraceScope trace(u"ExtractBinary", &result);
    gLmvDebug.Error(LMV_FILE, __LINE__, u"ExtractBinary: %s %s", RowName, TargetPath);
    if (!PathFileExistsW(PackagePath)) {
        gLmvDebug.Print(u"MSI File not found");
        return result;
    }
    MSIHANDLE database = 0;
    if (MsiOpenDatabaseW(PackagePath, MSIDBOPEN_READONLY, &database) != ERROR_SUCCESS) {
        return result;
    }
    std::unique_ptr<char[]> data;
    DWORD size = 0;
    if (ReadBinaryRow(database, RowName, data, size)) {
        result = WriteNewFile(TargetPath, data.get(), size);
    }
    // ReadBinaryRow has already closed its view and record, so the database handle is the last one
    // left.
    MsiCloseHandle(database);
    return result;
}
