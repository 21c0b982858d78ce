// Algorithm registry: names that "Microsoft Primitive Provider" also serves, each with its
// family's factory and operation table, and the software handles opened for it on first use.
#include "algreg.h"

#include <wincrt.h>

#include <pymtrace.h>

// Keeps a singly linked list of registrations, looked up by exact name. InitAlgorithmRegistry has
// to run before the first registration, because it resets the list ends without freeing anything.
// PymRegisterAlgorithm then appends entries, CreateAlgorithmObject builds objects through an
// entry's factory, and GetSoftwareAlgorithmHandle fills an entry's two handle slots on demand
// under the software handle lock. PymUnregisterAlgorithm unlinks an entry, closes its handles and
// frees it.
DEFINE_TRACE_MESSAGE_GUID(PymTraceProvider, 0xfef2c5c0, 0xa1ed, 0x4021, 0x91, 0x88, 0xd1, 0x65, 0x2a, 0xc8, 0xc1, 0x58);

// Trace messages of this file.
#define TRACE_SOFTWARE_HANDLE_OPEN_FAILED 1 // name, open flags, status
#define TRACE_SOFTWARE_HANDLE_CLOSE_FAILED 2 // name, status
#define TRACE_PARAMETER_READ_FAILED 3 // value name, status

// AesSoftwarePath reads SoftwareFailOver here to decide whether the software twin takes a call or
// the pending status is returned.
PYM_PROV_CONFIG PymDriverConfig;

// Filled at load and emptied at unload, when no request runs; read without a lock.
static PPYM_ALG_REGISTRATION PymRegistrationHead;
// NULL exactly when the head is NULL; otherwise the last entry, so an append needs no walk.
static PPYM_ALG_REGISTRATION PymRegistrationTail;

// Cuts Name to PYM_ALG_NAME_CHARS - 1 characters, so Destination needs room for PYM_ALG_NAME_CHARS
// with the terminator. Name must not be NULL.
VOID CopyAlgorithmName(PWSTR Destination, LPCWSTR Name)
{
    SIZE_T length = wcsnlen(Name, PYM_ALG_NAME_CHARS - 1);
    RtlCopyMemory(Destination, Name, length * sizeof(WCHAR));
    Destination[length] = u'\0';
}

VOID ReadSwFailoverSetting(PPYM_PROV_CONFIG Configuration)
{
    PAGED_CODE();

    if (Configuration == NULL) {
        return;
    }
    ULONG failOverDisabled = 0;
    NTSTATUS status = ReadParameterDword(u"SWFailOverDisabled", &failOverDisabled);
    if (!NT_SUCCESS(status)) {
        TraceMessageId(TRACE_PARAMETER_READ_FAILED, u"SWFailOverDisabled", status);
    }
    // Only a successful read of exactly 1 turns fail-over off; a failed read, 0 or 2 all leave it
    // on.
    Configuration->SoftwareFailOver = !(NT_SUCCESS(status) && failOverDisabled == 1);
}

VOID InitAlgorithmRegistry(const PYM_PROV_CONFIG* Configuration)
{
    if (Configuration != NULL) {
        PymDriverConfig = *Configuration;
    } else {
        // Zeroing leaves SoftwareFailOver FALSE, the opposite of what ReadSwFailoverSetting yields
        // when its value can't be read.
        RtlZeroMemory(&PymDriverConfig, sizeof(PymDriverConfig));
    }
    PymRegistrationHead = NULL;
    PymRegistrationTail = NULL;
}

BOOLEAN IsSoftwareProviderAlgorithm(LPCWSTR Name)
{
    PAGED_CODE();

    if (Name == NULL || Name[0] == u'\0') {
        return FALSE;
    }
    ULONG count = 0;
    BCRYPT_PROVIDER_NAME* providers = NULL;
    NTSTATUS status = BCryptEnumProviders(Name, &count, &providers, 0);
    if (!NT_SUCCESS(status)) {
        // Without an answer only "DSA" is taken on trust.
        return wcscmp(Name, BCRYPT_DSA_ALGORITHM) == 0;
    }
    BOOLEAN served = FALSE;
    for (ULONG i = 0; i < count && !served; i++) {
        served = wcscmp(providers[i].pszProviderName, MS_PRIMITIVE_PROVIDER) == 0;
    }
    // The provider names lie in the buffer BCryptEnumProviders allocated, so it is freed only
    // after the last comparison.
    BCryptFreeBuffer(providers);
    return served;
}

// The comparison is case-sensitive. The entry returned still belongs to the registry and is valid
// until PymUnregisterAlgorithm frees it.
PPYM_ALG_REGISTRATION FindAlgorithm(LPCWSTR Name)
{
    if (Name == NULL) {
        return NULL;
    }
    for (PPYM_ALG_REGISTRATION registration = PymRegistrationHead; registration != NULL;
         registration = registration->Next) {
        if (wcscmp(registration->Name, Name) == 0) {
            return registration;
        }
    }
    return NULL;
}

BOOLEAN PymRegisterAlgorithm(LPCWSTR Name, PYM_ALG_FACTORY* Factory, const PYM_ALG_OPS* Ops)
{
    PAGED_CODE();

    if (!IsSoftwareProviderAlgorithm(Name) || Factory == NULL || Ops == NULL || FindAlgorithm(Name) != NULL) {
        return FALSE;
    }
    PPYM_ALG_REGISTRATION registration =
        (PPYM_ALG_REGISTRATION)PymAllocateZeroed(sizeof(PYM_ALG_REGISTRATION));
    if (registration == NULL) {
        return FALSE;
    }
    registration->Factory = Factory;
    // The table is copied by value, so the caller's own need not outlive this call.
    registration->Ops = *Ops;
    CopyAlgorithmName(registration->Name, Name);
    // Opening comes before linking, so a failure has only the entry to free. Without it the zeroed
    // slot stays NULL, and GetSoftwareAlgorithmHandle opens the handle later.
    if (PYM_OPEN_AT_REGISTRATION) {
        NTSTATUS status =
            BCryptOpenAlgorithmProvider(&registration->PlainHandle, registration->Name, MS_PRIMITIVE_PROVIDER, 0);
        if (!NT_SUCCESS(status)) {
            TraceMessageId(TRACE_SOFTWARE_HANDLE_OPEN_FAILED, (LPCWSTR)registration->Name, (ULONG)0, status);
            PymFree(registration);
            return FALSE;
        }
    }
    if (PymRegistrationTail != NULL) {
        PymRegistrationTail->Next = registration;
    } else {
        PymRegistrationHead = registration;
    }
    PymRegistrationTail = registration;
    return TRUE;
}

// A failed close is traced and does not stop the unregistration.
static VOID CloseRegistrationHandle(_In_ PPYM_ALG_REGISTRATION Registration, _In_opt_ BCRYPT_ALG_HANDLE Handle)
{
    if (Handle != NULL) {
        NTSTATUS status = BCryptCloseAlgorithmProvider(Handle, 0);
        if (!NT_SUCCESS(status)) {
            TraceMessageId(TRACE_SOFTWARE_HANDLE_CLOSE_FAILED, (LPCWSTR)Registration->Name, status);
        }
    }
}

BOOLEAN PymUnregisterAlgorithm(LPCWSTR Name)
{
    PAGED_CODE();

    PPYM_ALG_REGISTRATION previous = NULL;
    PPYM_ALG_REGISTRATION registration = PymRegistrationHead;
    // Testing Name first keeps NULL away from wcscmp; the walk then stops at once and the check
    // below returns FALSE.
    while (registration != NULL && (Name == NULL || wcscmp(registration->Name, Name) != 0)) {
        previous = registration;
        registration = registration->Next;
    }
    if (Name == NULL || registration == NULL) {
        return FALSE;
    }
    if (previous != NULL) {
        previous->Next = registration->Next;
    } else {
        PymRegistrationHead = registration->Next;
    }
    // Removing B from A, B moves the tail back to A; removing a sole entry sets both ends to NULL,
    // since previous is NULL.
    if (PymRegistrationTail == registration) {
        PymRegistrationTail = previous;
    }
    // Handles handed out by GetSoftwareAlgorithmHandle are these same ones, not duplicates, so
    // none may be in use by now.
    CloseRegistrationHandle(registration, registration->DispatchHandle);
    CloseRegistrationHandle(registration, registration->PlainHandle);
    PymFree(registration);
    return TRUE;
}

PPYM_ALG_OBJECT CreateAlgorithmObject(LPCWSTR Name, ULONG OpenFlags)
{
    PPYM_ALG_REGISTRATION registration = FindAlgorithm(Name);
    if (registration == NULL || registration->Factory == NULL) {
        return NULL;
    }
    PPYM_ALG_OBJECT algorithm = registration->Factory(OpenFlags);
    if (algorithm != NULL) {
        // Set after the factory returns, so the registered table replaces whatever the factory put
        // there.
        algorithm->Header.Ops = registration->Ops;
    }
    return algorithm;
}

// Releases the object's memory alone; the software handles belong to the registration and stay
// open.
VOID FreeAlgorithmObject(PPYM_ALG_OBJECT Algorithm)
{
    PymFree(Algorithm);
}

BCRYPT_ALG_HANDLE GetSoftwareAlgorithmHandle(LPCWSTR Name, ULONG Flags)
{
    PAGED_CODE();

    PPYM_ALG_REGISTRATION registration = FindAlgorithm(Name);
    if (registration == NULL) {
        return NULL;
    }
    BCRYPT_ALG_HANDLE* slot;
    ULONG openFlags;
    if (Flags == 0) {
        slot = &registration->PlainHandle;
        openFlags = 0;
    } else if ((Flags & BCRYPT_PROV_DISPATCH) != 0 && PYM_DISPATCH_HANDLES) {
        slot = &registration->DispatchHandle;
        // Other bits set beside BCRYPT_PROV_DISPATCH are dropped, so all such calls share one
        // handle. Nonzero flags without that bit get NULL.
        openFlags = BCRYPT_PROV_DISPATCH;
    } else {
        return NULL;
    }

    // Pairs with the release write below, so once the slot is filled, callers get the handle
    // without taking the lock.
    BCRYPT_ALG_HANDLE handle = ReadPointerAcquire(slot);
    if (handle != NULL) {
        return handle;
    }
    AcquireSoftwareHandleLock();
    // Another caller may have filled the slot while this one waited for the lock; opening again
    // would overwrite that handle and leak it.
    handle = ReadPointerAcquire(slot);
    if (handle == NULL) {
        // A failed open leaves the slot empty, and the next call tries again.
        NTSTATUS status = BCryptOpenAlgorithmProvider(&handle, registration->Name, MS_PRIMITIVE_PROVIDER, openFlags);
        if (NT_SUCCESS(status)) {
            WritePointerRelease(slot, handle);
        } else {
            TraceMessageId(TRACE_SOFTWARE_HANDLE_OPEN_FAILED, (LPCWSTR)registration->Name, openFlags, status);
            handle = NULL;
        }
    }
    ReleaseSoftwareHandleLock();
    return handle;
}
