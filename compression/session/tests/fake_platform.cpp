#include "fake_platform.h"

#include <gtest/gtest.h>

#include <cstring>

#ifdef _KERNEL_MODE
#include <hyl/kernel.h>
#endif

FakeHooks fakeHooks;
FakeProviderState fakeProviderStates[FAKE_PROVIDER_COUNT];
FakeProviderState& fakeProviders = fakeProviderStates[FAKE_GENERIC];

void resetFakeHooks()
{
    fakeHooks.registerResult = HZ_OK;
    fakeHooks.softwareResult = HZ_OK;
    fakeHooks.registered = { FAKE_HYL };
    fakeHooks.ulxlResult = HZ_FAILED;
    fakeHooks.lz4Result = HZ_FAILED;
    fakeHooks.driverResult = HZ_UNAVAILABLE;
    fakeHooks.driverWritesInfo = false;
    fakeHooks.driverInfo = {};
    fakeHooks.registerCalls = 0;
    fakeHooks.unregisterCalls = 0;
}

void registerUserModeProviders()
{
    fakeHooks.registered = { FAKE_HYL, FAKE_HYLMS, FAKE_HYLZLIB, FAKE_HYLLZ4, FAKE_HYLLZ4S, FAKE_OGZIP, FAKE_SWLZ4 };
}

void registerKernelModeProviders()
{
    fakeHooks.registered = { FAKE_HYL, FAKE_HYLZLIB, FAKE_HYLLZ4, FAKE_HYLLZ4S };
}

void resetFakeProviders()
{
    for (FakeProviderState& state : fakeProviderStates) {
        state.openResult = HZ_OK;
        state.leavesNoContext = false;
        state.closeResult = HZ_OK;
        state.dataResult = HZ_OK;
        state.failureWord = 0;
        state.producedLength = 16;
        state.setupCode = 0;
        state.opens = 0;
        state.closes = 0;
        state.dataCalls = 0;
        state.crcCalls = 0;
        state.metaCalls = 0;
        std::memset(&state.lastMetadata, 0, sizeof(state.lastMetadata));
        state.lastDestinationLength = 0;
        std::memset(&state.lastParams, 0, sizeof(state.lastParams));
    }
}

// A provider context: the set-up record every context begins with, then the fake's state.
struct FakeContext {
    CfSetupBuffer setup;
    FakeProviderState* state;
};

static int fakeOpen(FakeProviderState* state, const HzInternalParams* params, void** context)
{
    state->opens++;
    state->lastParams = *params;
    if (state->openResult >= 0 && !state->leavesNoContext) {
        FakeContext* fake = (FakeContext*)osAlloc(sizeof(FakeContext));
        fake->setup.sessionIndex = 256;
        fake->setup.CfSetupCode = state->setupCode;
        fake->setup.params = *params;
        fake->state = state;
        *context = fake;
    }
    return state->openResult;
}

// The open is the one operation without a context: one instance per state.
template <int Id> static int fakeOpenOf(const HzInternalParams* params, void** context)
{
    return fakeOpen(&fakeProviderStates[Id], params, context);
}

static const CfProviderOpen fakeOpens[FAKE_PROVIDER_COUNT] = {
    fakeOpenOf<FAKE_GENERIC>, fakeOpenOf<FAKE_HYL>, fakeOpenOf<FAKE_HYLMS>, fakeOpenOf<FAKE_HYLZLIB>,
    fakeOpenOf<FAKE_HYLLZ4>, fakeOpenOf<FAKE_HYLLZ4S>, fakeOpenOf<FAKE_OGZIP>, fakeOpenOf<FAKE_SWLZ4>,
};

static int fakeClose(void* context)
{
    FakeProviderState* state = ((FakeContext*)context)->state;
    state->closes++;
    osFree(context);
    return state->closeResult;
}

static int fakeData(void* context, const void*, UINT32*, void*, UINT32* destinationLength)
{
    FakeProviderState* state = ((FakeContext*)context)->state;
    state->dataCalls++;
    state->lastDestinationLength = *destinationLength;
    *destinationLength = state->dataResult == HZ_OK ? state->producedLength : state->failureWord;
    return state->dataResult;
}

static int fakeDataCrc64(void* context, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength, UINT64* crc64)
{
    ((FakeContext*)context)->state->crcCalls++;
    *crc64 = 0xC0FFEE;
    return fakeData(context, source, sourceLength, destination, destinationLength);
}

static int fakeMeta(void* context, const void* source, UINT32* sourceLength, void* destination,
    UINT32* destinationLength, HzBlockMetadata* metadata)
{
    FakeProviderState* state = ((FakeContext*)context)->state;
    state->metaCalls++;
    state->lastMetadata = *metadata;
    return fakeData(context, source, sourceLength, destination, destinationLength);
}

CfProvider makeFakeProvider(const char* name, bool decompress, bool crc64, bool meta, FakeProviderId state)
{
    return { name, fakeOpens[state], fakeClose, fakeData, decompress ? fakeData : NULL,
        crc64 ? fakeDataCrc64 : NULL, crc64 && decompress ? fakeDataCrc64 : NULL,
        meta ? fakeMeta : NULL };
}

static CfProvider fakeRecords[FAKE_PROVIDER_COUNT] = {
    makeFakeProvider("generic"),
    makeFakeProvider("hyl", true, true, true, FAKE_HYL),
    makeFakeProvider("hylms", true, true, true, FAKE_HYLMS),
    makeFakeProvider("hylzlib", true, true, true, FAKE_HYLZLIB),
    makeFakeProvider("hyllz4", true, true, true, FAKE_HYLLZ4),
    makeFakeProvider("hyllz4s", false, true, true, FAKE_HYLLZ4S),
    makeFakeProvider("ogzip", true, true, false, FAKE_OGZIP),
    makeFakeProvider("swlz4", true, true, false, FAKE_SWLZ4),
};
CfProvider& fakeHylProvider = fakeRecords[FAKE_HYL];

CfProvider* fakeProvider(FakeProviderId id)
{
    return &fakeRecords[id];
}

const char* providerName(const CfProviderHandle* handle)
{
    return handle != NULL ? handle->provider->name : NULL;
}

void unregisterAllProviders()
{
    while (cfProviderCount > 0) {
        cfUnregisterProvider(cfProviders[0]);
    }
}

void expectNoLibraryBlocksInUse()
{
#ifdef _KERNEL_MODE
    HYL_POOL_TAG_USAGE usage = {};
    HylPoolQueryTag(HZ_POOL_TAG, &usage);
    EXPECT_EQ(usage.BlocksInUse, 0u);
#endif
}

static int fakeRegister()
{
    fakeHooks.registerCalls++;
    for (FakeProviderId id : fakeHooks.registered) {
        cfRegisterProvider(fakeProvider(id));
    }
    return fakeHooks.registerResult;
}

static int fakeUnregister()
{
    fakeHooks.unregisterCalls++;
    for (FakeProviderId id : fakeHooks.registered) {
        cfUnregisterProvider(fakeProvider(id));
    }
    return HZ_OK;
}

static int fakeCheckSoftware()
{
    return fakeHooks.softwareResult;
}

static int fakeUlxlVersion(UINT32* major, UINT32* minor)
{
    *major = fakeHooks.ulxlVersion[0];
    *minor = fakeHooks.ulxlVersion[1];
    return fakeHooks.ulxlResult;
}

static int fakeLz4Version(UINT32* major, UINT32* minor, UINT32* patch)
{
    *major = fakeHooks.lz4Version[0];
    *minor = fakeHooks.lz4Version[1];
    *patch = fakeHooks.lz4Version[2];
    return fakeHooks.lz4Result;
}

static int fakeDriverInfo(CfDriverInfo* info)
{
    if (fakeHooks.driverWritesInfo) {
        *info = fakeHooks.driverInfo;
    }
    return fakeHooks.driverResult;
}

#ifdef _KERNEL_MODE
int CfRegisterKernelProviders() { return fakeRegister(); }
int CfUnregisterKernelProviders() { return fakeUnregister(); }
int CfKernelCheckSoftware() { return fakeCheckSoftware(); }
int CfKernelUlxlVersion(UINT32* major, UINT32* minor) { return fakeUlxlVersion(major, minor); }
int CfKernelLz4Version(UINT32* major, UINT32* minor, UINT32* patch) { return fakeLz4Version(major, minor, patch); }
int CfQueryDriverPresence(CfDriverInfo* info) { return fakeDriverInfo(info); }
#else
int cfInit() { return fakeRegister(); }
int cfShutdown() { return fakeUnregister(); }
int cfCheckSoftware() { return fakeCheckSoftware(); }
int cfGetUlxlVersion(UINT32* major, UINT32* minor) { return fakeUlxlVersion(major, minor); }
int cfGetLz4Version(UINT32* major, UINT32* minor, UINT32* patch) { return fakeLz4Version(major, minor, patch); }
int cfQueryDriverInfo(CfDriverInfo* info) { return fakeDriverInfo(info); }
#endif
