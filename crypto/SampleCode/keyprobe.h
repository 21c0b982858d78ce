// Keyprobe: benchmark and interoperability tester of the crypto provider. The command line
// fills one TestParameters record for the test back ends; discovery reports the accelerator
// the machine carries, from the Plug and Play entities the management services list.
#pragma once

#include <windows.h>
#include <pymbcryptsample.h>

// ---- Command line and test parameters ----

// Switches the debug log on when an argument after the program name is -debug (or /, \; any
// case, longer words too), and off otherwise.
void ParseDebugFlag(int argc, char* argv[]);
// Fills the record from the arguments after the program name: 0, or ERROR_INVALID_PARAMETER
// after the failing argument's message.
int ParseArguments(int argc, char* argv[], TestParameters* params);
// The algorithm, chaining mode, labels and settings of an "algo=" value; ERROR_INVALID_PARAMETER
// for a value not known here.
int ParseAlgorithm(const char* value, TestParameters* params);
// printf to standard output behind a time-stamped prefix, only with the debug log on.
void DebugPrint(const char* format, ...);
// Every field of the record, with the debug log on.
void PrintInputParameters(const TestParameters* params);
void PrintUsage(void);

// ---- Accelerator discovery ----

// One accelerator family and function type: its PCI device part ("DEV_xxxx"), name and the
// thread count worth running against it.
typedef struct _DeviceIdEntry {
    const WCHAR* deviceId;
    const WCHAR* displayName;
    UINT32 maxThreads;
} DeviceIdEntry;

#define DEVICE_ID_ROWS 8
// Physical function, then its virtual function, for each family.
extern const DeviceIdEntry DeviceIdTable[DEVICE_ID_ROWS];

// Case-sensitive: the identifier anywhere in the DeviceID.
bool DeviceIdContains(const WCHAR* deviceId, const WCHAR* id);
// Entities whose DeviceID contains the identifier; -1 when none (also after a failure).
int CountDevicesWithId(const WCHAR* id);
// Of those, the ones whose Status begins with "OK"; 0 when none.
int CountEnabledDevicesWithId(const WCHAR* id);
// The last table row with a device, or "Unidentified" / 0.
const WCHAR* GetDeviceName(void);
UINT32 GetMaxThreads(void);
// The first table row with a device: its functions, or its enabled ones.
int GetNumberOfDevices(void);
int GetNumberOfEnabledDevices(void);
bool IsVirtualFunctionPresent(void);
// The accelerator report the program opens with.
void PrintAcceleratorReport(void);
