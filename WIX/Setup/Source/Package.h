// The installer package's Authenticode check and the extraction of one stream of its Binary table.
#pragma once

#include <windows.h>

// The WinVerifyTrust result for the file (0: signed and trusted); the verification state is
// released before returning.
LONG WinVerifyTrustFile(WCHAR const* FilePath);

// True only when the file's signature was verified; the outcome is logged.
bool VerifyFileSignature(WCHAR const* FilePath);

// Writes the stream of the Binary row RowName of the package into a new file TargetPath; a
// target that already exists is never written through, and a partial target is removed.
bool ExtractBinary(WCHAR const* PackagePath, WCHAR const* RowName, WCHAR const* TargetPath);
