// Finds and loads the modules of the maker's earlier network software through its registry
// keys, reads the language it was installed in and which of its optional features it has.
#pragma once

#include "LmvString.h"

#include <windows.h>

class CHelper {
public:
    CHelper() = default;
    virtual bool IsDcbInstalled();
    virtual bool IsFcoeInstalled();
    virtual bool IsIscsiInstalled();
    virtual ~CHelper() = default;

    HMODULE BrqLoadLibrary(CLmvString Name);
    bool StripLibraryName(CLmvString Name, CLmvString& ModuleName, CLmvString& BaseName);
    bool GetPathFromRegistry(CLmvString KeyPath, CLmvString ValueName, CLmvString& Result);
    bool GetAgentInstalledDir(CLmvString ModuleName, CLmvString& Result);
    int GetInstalledLanguage(CLmvString& Result);
    static int GetLocalLanguage(CLmvString& Result);
};
