// Start-up and shut-down of the process-wide resources: PYMProv's control device,
// bcryptprimitives.dll's ECDH table, the software provider handles and the curve table.
#include "upymprov.h"

#include <pymtrace.h>

#include "ecctable.h"
#include "swprov.h"

DEFINE_TRACE_MESSAGE_GUID(PymTraceProvider, 0x2f6c1a3d, 0x7be4, 0x4d59, 0x8a, 0x13, 0x5e, 0x9f, 0x02, 0xc4, 0x71, 0xb6);

// Trace messages of this file.
#define TRACE_DEVICE_OPEN_FAILED 1     // Win32 error
#define TRACE_PRIMITIVES_UNAVAILABLE 2 // Win32 error, status

#define PYM_PRIMITIVES_IMAGE "\\bcryptprimitives.dll"

// Non-NULL only after GetSecretAgreementInterface has succeeded. The table comes from
// PymPrimitivesModule, so users must test it for NULL and must not keep it past ProviderShutdown.
BCRYPT_SECRET_AGREEMENT_FUNCTION_TABLE* PymPrimitiveEcdhTable;

// INVALID_HANDLE_VALUE, not NULL, marks "not open", because that is what CreateFileW returns on
// failure.
static HANDLE PymDevice = INVALID_HANDLE_VALUE;
static HMODULE PymPrimitivesModule;

typedef NTSTATUS GET_SECRET_AGREEMENT_INTERFACE(LPCWSTR ProviderName, LPCWSTR AlgorithmName,
    BCRYPT_SECRET_AGREEMENT_FUNCTION_TABLE** Table, ULONG Flags);

HANDLE GetDeviceHandle(VOID)
{
    return PymDevice;
}

static VOID OpenDevice(VOID)
{
    // An open handle is kept, so a repeated start-up does not leak it.
    if (PymDevice != INVALID_HANDLE_VALUE) {
        return;
    }
    PymDevice = CreateFileW(u"\\\\.\\PYMPROVUSER", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
        NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, NULL);
    // A failed open is only traced. Start-up goes on, and GetDeviceHandle then returns
    // INVALID_HANDLE_VALUE.
    if (PymDevice == INVALID_HANDLE_VALUE) {
        TraceMessageId(TRACE_DEVICE_OPEN_FAILED, GetLastError());
    }
}

// Only agreements with foreign public keys need the table.
static VOID LoadPrimitives(VOID)
{
    CHAR path[MAX_PATH] = {};
    UINT length = GetSystemDirectoryA(path, MAX_PATH);
    // sizeof counts the terminator, so the name needs 22 bytes. With "C:\Windows\System32" (19
    // characters) the sum is 41, well below MAX_PATH. When the buffer is too small,
    // GetSystemDirectoryA returns the size it needs, which this test refuses too.
    if (length == 0 || length + sizeof(PYM_PRIMITIVES_IMAGE) > MAX_PATH) {
        TraceMessageId(TRACE_PRIMITIVES_UNAVAILABLE, GetLastError(), STATUS_BUFFER_TOO_SMALL);
        return;
    }
    // The copy brings its own terminator. The full path makes the loader take the system
    // directory's DLL instead of searching for one.
    RtlCopyMemory(path + length, PYM_PRIMITIVES_IMAGE, sizeof(PYM_PRIMITIVES_IMAGE));
    PymPrimitivesModule = LoadLibraryA(path);
    if (PymPrimitivesModule == NULL) {
        TraceMessageId(TRACE_PRIMITIVES_UNAVAILABLE, GetLastError(), STATUS_DLL_NOT_FOUND);
        return;
    }
    auto* getter = (GET_SECRET_AGREEMENT_INTERFACE*)GetProcAddress(PymPrimitivesModule, "GetSecretAgreementInterface");
    // Stays in place when the export is missing, so that case ends in the same failure branch as a
    // getter that fails.
    NTSTATUS status = STATUS_NOT_FOUND;
    if (getter != NULL) {
        status = getter(MS_PRIMITIVE_PROVIDER, BCRYPT_ECDH_ALGORITHM, &PymPrimitiveEcdhTable, 0);
    }
    if (!NT_SUCCESS(status)) {
        TraceMessageId(TRACE_PRIMITIVES_UNAVAILABLE, GetLastError(), status);
        PymPrimitiveEcdhTable = NULL;
    }
}

VOID ProviderStartup(VOID)
{
    OpenDevice();
    LoadPrimitives();
    OpenSoftwareProvidersOnce();
    BuildCurveTable();
}

VOID ProviderShutdown(VOID)
{
    if (PymDevice != INVALID_HANDLE_VALUE) {
        CloseHandle(PymDevice);
        PymDevice = INVALID_HANDLE_VALUE;
    }
    // Cleared before FreeLibrary, since the pointer would otherwise outlive the module it came
    // from.
    PymPrimitiveEcdhTable = NULL;
    if (PymPrimitivesModule != NULL) {
        FreeLibrary(PymPrimitivesModule);
        PymPrimitivesModule = NULL;
    }
    CloseSoftwareProviders();
    FreeCurveTable();
}
