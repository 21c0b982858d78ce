#include "fake_platform.h"

#include <gtest/gtest.h>

#include <cstring>

#ifdef _KERNEL_MODE
#include <hyl/kernel.h>
#endif

FakeHooks fakeHooks;
FakeProviderState fakeProviders;
CfProvider fakeHylProvider = makeFakeProvider("hyl");

void resetFakeHooks()
{
    fakeHooks.registerResult = HZ_OK;
    fakeHooks.softwareResult = HZ_OK;
    fakeHooks.registerCalls = 0;
    fakeHooks.unregisterCalls = 0;
}

static int fakeOpen(const HzInternalParams* params, void** context)
{
    fakeProviders.opens++;
    fakeProviders.lastLz4sMinMatch = params->lz4sMinMatch;
    if (fakeProviders.openResult >= 0) {
        CfSetupBuffer* setup = (CfSetupBuffer*)osAlloc(sizeof(CfSetupBuffer));
        setup->sessionIndex = 256;
        setup->params = *params;
        *context = setup;
    }
    return fakeProviders.openResult;
}

static int fakeClose(void* context)
{
    fakeProviders.closes++;
    osFree(context);
    return fakeProviders.closeResult;
}

static int fakeData(void*, const void*, UINT32*, void*, UINT32*)
{
    return HZ_OK;
}

static int fakeDataCrc64(void*, const void*, UINT32*, void*, UINT32*, UINT64* crc64)
{
    *crc64 = 0xC0FFEE;
    return HZ_OK;
}

static int fakeMeta(void*, const void*, UINT32*, void*, UINT32*, HzBlockMetadata*)
{
    return HZ_DATA_ERROR;
}

CfProvider makeFakeProvider(const char* name, bool decompress, bool crc64, bool meta)
{
    return { name, fakeOpen, fakeClose, fakeData, decompress ? fakeData : NULL,
        crc64 ? fakeDataCrc64 : NULL, crc64 && decompress ? fakeDataCrc64 : NULL,
        meta ? fakeMeta : NULL };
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
    cfRegisterProvider(&fakeHylProvider);
    return fakeHooks.registerResult;
}

static int fakeUnregister()
{
    fakeHooks.unregisterCalls++;
    cfUnregisterProvider(&fakeHylProvider);
    return HZ_OK;
}

static int fakeCheckSoftware()
{
    return fakeHooks.softwareResult;
}

static int fakeVersion2(UINT32*, UINT32*)
{
    return HZ_FAILED;
}

static int fakeVersion3(UINT32*, UINT32*, UINT32*)
{
    return HZ_FAILED;
}

static int fakeDriverInfo(CfDriverInfo*)
{
    return HZ_UNAVAILABLE;
}

#ifdef _KERNEL_MODE
int CfRegisterKernelProviders() { return fakeRegister(); }
int CfUnregisterKernelProviders() { return fakeUnregister(); }
int CfKernelCheckSoftware() { return fakeCheckSoftware(); }
int CfKernelUlxlVersion(UINT32* major, UINT32* minor) { return fakeVersion2(major, minor); }
int CfKernelLz4Version(UINT32* major, UINT32* minor, UINT32* patch) { return fakeVersion3(major, minor, patch); }
int CfQueryDriverPresence(CfDriverInfo* info) { return fakeDriverInfo(info); }
#else
int cfInit() { return fakeRegister(); }
int cfShutdown() { return fakeUnregister(); }
int cfCheckSoftware() { return fakeCheckSoftware(); }
int cfGetUlxlVersion(UINT32* major, UINT32* minor) { return fakeVersion2(major, minor); }
int cfGetLz4Version(UINT32* major, UINT32* minor, UINT32* patch) { return fakeVersion3(major, minor, patch); }
int cfQueryDriverInfo(CfDriverInfo* info) { return fakeDriverInfo(info); }
#endif
