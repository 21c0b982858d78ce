// Trust verification of signed files: WinVerifyTrust with the file subject.
#pragma once

#include <guiddef.h>
#include <winnt.h>
#include <winuser.h>

typedef struct WINTRUST_FILE_INFO_ {
    DWORD cbStruct;
    LPCWSTR pcwszFilePath;
    HANDLE hFile;
    GUID* pgKnownSubject;
} WINTRUST_FILE_INFO, *PWINTRUST_FILE_INFO;
static_assert(sizeof(WINTRUST_FILE_INFO) == 32);

#define WTD_UI_ALL 1
#define WTD_UI_NONE 2
#define WTD_REVOKE_NONE 0x00000000
#define WTD_REVOKE_WHOLECHAIN 0x00000001
#define WTD_CHOICE_FILE 1
#define WTD_STATEACTION_IGNORE 0x00000000
#define WTD_STATEACTION_VERIFY 0x00000001
#define WTD_STATEACTION_CLOSE 0x00000002

typedef struct _WINTRUST_DATA {
    DWORD cbStruct;
    LPVOID pPolicyCallbackData;
    LPVOID pSIPClientData;
    DWORD dwUIChoice;
    DWORD fdwRevocationChecks;
    DWORD dwUnionChoice;
    union {
        WINTRUST_FILE_INFO* pFile;
        LPVOID pOther;
    };
    DWORD dwStateAction;
    HANDLE hWVTStateData;
    LPWSTR pwszURLReference;
    DWORD dwProvFlags;
    DWORD dwUIContext;
    LPVOID pSignatureSettings;
} WINTRUST_DATA, *PWINTRUST_DATA;
static_assert(sizeof(WINTRUST_DATA) == 88 && offsetof(WINTRUST_DATA, pFile) == 40
    && offsetof(WINTRUST_DATA, hWVTStateData) == 56 && offsetof(WINTRUST_DATA, dwUIContext) == 76);

// The Authenticode check of a file (installer package or image) against the machine's trusted
// roots (certificates/Root.pem in the machine folder) and disallowed certificates
// (certificates/Disallowed.pem). VERIFY gives 0 for a file whose signature matches its content
// and chains to a trusted root; TRUST_E_NOSIGNATURE for no signature (last error
// TRUST_E_NOSIGNATURE, or TRUST_E_SUBJECT_FORM_UNKNOWN for a file of no signable form, or the
// file's error when it cannot be read); TRUST_E_BAD_DIGEST for a file changed after signing;
// TRUST_E_EXPLICIT_DISTRUST when a certificate of the signature is disallowed;
// TRUST_E_SYSTEM_ERROR when a store that is there cannot be read whole or the signature's
// certificates cannot be read; TRUST_E_SUBJECT_NOT_TRUSTED otherwise. CLOSE releases the state VERIFY left. Only the generic
// verify action on a file, without user interface or revocation checks, is built.
HYL_PLATFORM_API LONG WinVerifyTrust(HWND hwnd, GUID* pgActionID, LPVOID pWVTData);
