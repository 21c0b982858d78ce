// The entry of PymProvTestFamily.sys: the driver's own entry, then the test family for "RSA"
// and "ECDH_P256" in place of the driver's families, its accelerator side the primitive
// provider. The process that loads the image reads through its exports which slots ran.
#include <ntddk.h>

#include "algreg.h"
#include "testfamilyops.h"

#define TEST_FAMILY_EXPORT extern "C" __attribute__((visibility("default")))

// The driver's own entry, renamed in this image.
extern "C" DRIVER_INITIALIZE PymProvDriverEntry;
static DRIVER_UNLOAD FamilyDriverUnload;

static PDRIVER_UNLOAD ProductUnload;
static const PCWSTR FamilyNames[] = {BCRYPT_RSA_ALGORITHM, BCRYPT_ECDH_P256_ALGORITHM};

// The driver's unload removes the family's registrations with its own; the accelerator side's
// algorithms go after it.
static VOID FamilyDriverUnload(PDRIVER_OBJECT DriverObject)
{
    PAGED_CODE();
    ProductUnload(DriverObject);
    for (auto& [name, algorithm] : HardwareAlgorithms) {
        BCryptCloseAlgorithmProvider(algorithm, 0);
    }
    HardwareAlgorithms.clear();
}

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath)
{
    NTSTATUS status = PymProvDriverEntry(DriverObject, RegistryPath);
    if (!NT_SUCCESS(status)) {
        return status;
    }
    for (PCWSTR name : FamilyNames) {
        PymUnregisterAlgorithm(name);
        PymRegisterAlgorithm(name, TestFactory, &TestOps);
        BCryptOpenAlgorithmProvider(&HardwareAlgorithms[name], name, MS_PRIMITIVE_PROVIDER, 0);
    }
    ProductUnload = DriverObject->DriverUnload;
    DriverObject->DriverUnload = FamilyDriverUnload;
    return STATUS_SUCCESS;
}

TEST_FAMILY_EXPORT int TestFamilyCallsOf(const char* Slot)
{
    return CallsOf(Slot);
}

TEST_FAMILY_EXPORT void TestFamilyClearCalls(void)
{
    ClearCalls();
}
