// The test family itself, without a test framework, so that a driver image can carry it: an
// algorithm family whose accelerator side is a second CNG object, its answers and the calls
// of its slots under the test's control.
#pragma once

#include "fronts.h"
#include "pymprov.h"
#include "swprov.h"

#include <ntstatus.h>

#include <map>
#include <string>
#include <vector>

#define TEST_ALG_MAGIC 'GLAT'
#define TEST_KEY_MAGIC 'YEKT'
#define TEST_SECRET_MAGIC 'CEST'
#define TEST_ACCELERATOR_SETTING u"AcceleratorSetting"

struct TEST_KEY {
    PYM_KEY_OBJECT Key;
    BCRYPT_KEY_HANDLE Hardware; // stands for the key on the accelerator
};

struct TEST_SECRET {
    PYM_SECRET_OBJECT Secret;
    BCRYPT_SECRET_HANDLE Hardware;
};

// What the test family's accelerator answers, and which of its slots ran; slots count their
// calls under a lock of their own, as requests may run them side by side.
extern NTSTATUS Answer;
extern NTSTATUS DestroyAnswer;
extern std::map<std::string, int> Calls;
extern std::map<std::u16string, BCRYPT_ALG_HANDLE> HardwareAlgorithms;
extern const PYM_ALG_OPS TestOps;

int CallsOf(const char* Slot);
void ClearCalls();
BCRYPT_KEY_HANDLE* HardwareKey(PVOID Key);
PPYM_ALG_OBJECT TestFactory(ULONG OpenFlags);

// Informational: listed, every slot answers an informational status and makes nothing.
enum AcceleratorState { Usable, Absent, Failing, Informational };
const NTSTATUS InformationalAnswer = (NTSTATUS)0x40000015L;
extern const char* const StateNames[];
