// Provider registry: up to 32 named back ends, opened by name for each session.
#include "hzinternal.h"

#include <cstring>

// Keeps a table of provider pointers and forwards each session's calls to the provider that its
// handle names. cfOpenProvider finds a provider by name, allocates a handle and lets the provider
// create its context; the data calls then need that complete handle until cfCloseProvider ends it.
// The table stays packed from slot 0, with NULL in the unused slots, and the open and search code
// depends on that. The table has no lock of its own.
CfProvider* cfProviders[CF_MAX_PROVIDERS];
INT16 cfProviderCount;

// Stores the pointer without copying, so the provider and its name must outlive the registration.
// open, close and compress are later called without a test and must be supplied; the other
// operations may be NULL.
int cfRegisterProvider(CfProvider* provider)
{
    if (provider == NULL || provider->name == NULL) {
        return HZ_BAD_PARAMETER;
    }
    // The capacity test comes first, so a name already present gets HZ_FAILED rather than
    // HZ_ALREADY when the table is full.
    if (cfProviderCount >= CF_MAX_PROVIDERS) {
        return HZ_FAILED;
    }
    for (INT16 i = 0; i < cfProviderCount; i++) {
        if (std::strcmp(cfProviders[i]->name, provider->name) == 0) {
            return HZ_ALREADY;
        }
    }
    cfProviders[cfProviderCount++] = provider;
    return HZ_OK;
}

// Removes by identity of the name pointer, so an equally named stranger removes nothing.
int cfUnregisterProvider(CfProvider* provider)
{
    if (provider == NULL) {
        return HZ_OK;
    }
    for (INT16 i = 0; i < cfProviderCount; i++) {
        if (cfProviders[i]->name == provider->name) {
            // Closes the gap to keep the table packed. With 4 providers and i = 1, two pointers
            // move from slots 2 and 3 to 1 and 2, the count becomes 3 and slot 3 is set to NULL.
            // For the last entry the move has length 0.
            std::memmove(&cfProviders[i], &cfProviders[i + 1],
                (cfProviderCount - i - 1) * sizeof(cfProviders[0]));
            cfProviderCount--;
            cfProviders[cfProviderCount] = NULL;
            break;
        }
    }
    // A provider that was not found also gives HZ_OK, so unregistering twice is harmless to the
    // caller.
    return HZ_OK;
}

static CfProvider* findProvider(const char* name)
{
    for (INT16 i = 0; i < cfProviderCount && cfProviders[i] != NULL; i++) {
        if (std::strcmp(cfProviders[i]->name, name) == 0) {
            return cfProviders[i];
        }
    }
    return NULL;
}

// A result of 0 or above keeps the handle for the caller; a negative one frees it.
int cfOpenProvider(const char* name, const HzInternalParams* params, CfProviderHandle** handle)
{
    if (name == NULL || params == NULL || handle == NULL) {
        return HZ_BAD_PARAMETER;
    }
    *handle = NULL;
    // In a packed table an empty first slot means that no provider is registered.
    if (cfProviders[0] == NULL) {
        return HZ_FAILED;
    }
    // The zeroed handle starts with a NULL context, which lets cfHandleComplete recognise an open
    // that left none.
    CfProviderHandle* opened = (CfProviderHandle*)osAlloc(sizeof(CfProviderHandle));
    if (opened == NULL) {
        return HZ_FAILED;
    }
    opened->provider = findProvider(name);
    if (opened->provider == NULL) {
        osFree(opened);
        return HZ_FAILED;
    }
    *handle = opened;
    // A positive status can come back together with a kept handle, so callers must look at both;
    // setupSessionCommon uses such a handle when it turns to the software fallback.
    int status = opened->provider->open(params, &opened->context);
    if (status < 0) {
        osFree(opened);
        *handle = NULL;
    }
    return status;
}

bool cfHandleComplete(const CfProviderHandle* handle)
{
    return handle != NULL && handle->provider != NULL && handle->context != NULL;
}

// The handle is gone whatever the provider's close reports.
int cfCloseProvider(CfProviderHandle* handle)
{
    if (!cfHandleComplete(handle)) {
        return HZ_FAILED;
    }
    // The context is read from the handle before the handle is freed, and the status is held back
    // until afterwards. The caller must drop its pointer even when this status is an error.
    int status = handle->provider->close(handle->context);
    osFree(handle);
    return status;
}

// Tests pointers only; a length of 0 is left for the provider to judge.
static bool dataArgsComplete(const CfProviderHandle* handle, const void* source,
    const UINT32* sourceLength, const void* destination, const UINT32* destinationLength)
{
    return cfHandleComplete(handle) && source != NULL && sourceLength != NULL && destination != NULL
        && destinationLength != NULL;
}

int cfCompress(CfProviderHandle* handle, const void* source, UINT32* sourceLength,
    void* destination, UINT32* destinationLength, UINT64* crc64)
{
    if (!dataArgsComplete(handle, source, sourceLength, destination, destinationLength)) {
        return HZ_FAILED;
    }
    CfProvider* provider = handle->provider;
    // A NULL crc64 selects the plain operation.
    if (crc64 == NULL) {
        return provider->compress(handle->context, source, sourceLength, destination, destinationLength);
    }
    // There is no retreat to plain compression, which would return success with the caller's
    // checksum never written.
    if (provider->compressCrc64 == NULL) {
        return HZ_FAILED;
    }
    return provider->compressCrc64(handle->context, source, sourceLength, destination,
        destinationLength, crc64);
}

int cfDecompress(CfProviderHandle* handle, const void* source, UINT32* sourceLength,
    void* destination, UINT32* destinationLength, UINT64* crc64)
{
    if (!dataArgsComplete(handle, source, sourceLength, destination, destinationLength)) {
        return HZ_FAILED;
    }
    CfProvider* provider = handle->provider;
    if (crc64 == NULL) {
        // Unlike compress, decompress is optional, so a provider may support compression alone.
        if (provider->decompress == NULL) {
            return HZ_FAILED;
        }
        return provider->decompress(handle->context, source, sourceLength, destination, destinationLength);
    }
    if (provider->decompressCrc64 == NULL) {
        return HZ_FAILED;
    }
    return provider->decompressCrc64(handle->context, source, sourceLength, destination,
        destinationLength, crc64);
}

int cfCompressMeta(CfProviderHandle* handle, const void* source, UINT32* sourceLength,
    void* destination, UINT32* destinationLength, HzBlockMetadata* metadata)
{
    // dataArgsComplete must come first, because the last operand reads through handle->provider.
    if (!dataArgsComplete(handle, source, sourceLength, destination, destinationLength)
        || metadata == NULL || handle->provider->compressMeta == NULL) {
        return HZ_FAILED;
    }
    return handle->provider->compressMeta(handle->context, source, sourceLength, destination,
        destinationLength, metadata);
}
