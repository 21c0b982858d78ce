// The running Windows system: its true version and native processor, classified into an
// operating-system type number, and the version record the installer package reads.
#pragma once

#include "LmvString.h"

#include <windows.h>

class COSType {
public:
    COSType(bool LoadRegistry, CLmvString KeyPath);

    virtual DWORD GetOSType();
    bool IsWin81Family();
    bool SaveToRegistry(CLmvString KeyPath);
    void LoadFromRegistry(CLmvString KeyPath);

private:
    typedef VOID(WINAPI* GetNativeSystemInfoRoutine)(LPSYSTEM_INFO SystemInfo);

    bool IsArchitecture(WORD Architecture) const;

    OSVERSIONINFOEXW m_VersionInfo;
    GetNativeSystemInfoRoutine m_GetNativeSystemInfo;
    SYSTEM_INFO m_SystemInfo;
    bool m_bValid;
};
