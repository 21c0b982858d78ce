// Shared inside the COM and management stand-in only.
#pragma once

#include <wbemcli.h>

// What the stand-in does not reproduce, on standard error.
void ComTrace(const char* Function, const char* What);

// A new management locator holding one reference.
IUnknown* ComNewLocator();
