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

// ---- Test runner and results ----

// The thread counts a run goes through, low to high (none when low is above high): the record's
// range bounded by the accelerator present; asked is the record's own upper bound and limit the
// accelerator's thread limit (0 without one).
typedef struct _ThreadRange {
    UINT32 low, high, asked, limit;
} ThreadRange;

ThreadRange ThreadRangeOf(const TestParameters* params);
// False, after its message, when a symmetric benchmark's data at the run's largest thread count
// is more than the back ends hold.
bool CheckBufferSize(const TestParameters* params);

// Runs every test of the record through the sample driver's device, or with no device through
// the sample library: false when a test request failed.
bool RunTest(HANDLE device, TestParameters* params);
// One test: its time and iteration lines, and its rate in operations per second; false, after
// the failure's line, when the request failed.
bool TriggerTest(HANDLE device, TestParameters* params, TestResult* result, long double* rate);
// The rate line of a test (Gbps for symmetric tests, else operations per second and, in user
// space, the CPU loads).
void PrintResult(const TestParameters* params, const TestResult* result, UINT32 bufSize, long double rate,
    const char* label);
// 512 bytes in hexadecimal, 32 a line.
void PrintHexDump(const UINT8 buffer[SAMPLE_TEXT_BYTES]);
// The outcome of an interoperability test with the texts its stage names: true when it passed.
bool PrintInteropResult(const TestResult* result);

// What a failed test request's error (kernel space) or stage text (user space) tells of why it
// failed, as a line after the failure's own; nothing when it tells nothing more.
void ExplainKernelFailure(const TestParameters* params, DWORD error);
void ExplainUserFailure(const TestParameters* params, const char* stage);

// ---- Sample driver installation and removal ----

#define SAMPLE_DRIVER_NAME "PymBCryptSample"
#define DRIVER_INSTALL 1 // create (or reuse) and start the service
#define DRIVER_REMOVE 2  // stop and delete the service, delete the driver file

// Copies the driver file from the program's folder into the drivers folder: true with the
// copy's path in driverPath (size bytes).
bool SetupDriverFile(char* driverPath, DWORD size);
// Installs and starts, or stops and removes, the service of the driver file at driverPath.
bool ManageDriver(const char* serviceName, const char* driverPath, int function);
// 0 when the driver's information file name fits a path beside the program, else an error.
DWORD GetPathToInf(void);
