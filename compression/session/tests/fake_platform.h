// Fake platform hooks and providers for the session library tests.
#pragma once

#include "hzinternal.h"

#include <atomic>
#include <vector>

// The fake providers: a generic one for records the tests make themselves, and the seven
// names the user-mode build registers, each answering on its own.
enum FakeProviderId {
    FAKE_GENERIC,
    FAKE_HYL,
    FAKE_HYLMS,
    FAKE_HYLZLIB,
    FAKE_HYLLZ4,
    FAKE_HYLLZ4S,
    FAKE_OGZIP,
    FAKE_SWLZ4,
    FAKE_PROVIDER_COUNT
};

// What the fake hooks answer and how often they were called.
struct FakeHooks {
    int registerResult = HZ_OK;
    int softwareResult = HZ_OK;
    std::vector<FakeProviderId> registered{ FAKE_HYL };
    int ulxlResult = HZ_FAILED;
    UINT32 ulxlVersion[2] = {};
    int lz4Result = HZ_FAILED;
    UINT32 lz4Version[3] = {};
    int driverResult = HZ_UNAVAILABLE;
    bool driverWritesInfo = false; // the query writes driverInfo whatever its result
    CfDriverInfo driverInfo = {};
    std::atomic<int> registerCalls{0};
    std::atomic<int> unregisterCalls{0};
};
extern FakeHooks fakeHooks;
void resetFakeHooks();

// The providers the user-mode and the kernel-mode hooks register.
void registerUserModeProviders();
void registerKernelModeProviders();

// What one fake provider answers, and what it saw. A failing data operation leaves
// failureWord in the destination length, a successful one producedLength.
struct FakeProviderState {
    int openResult = HZ_OK;
    bool leavesNoContext = false; // a successful open that makes no context
    int closeResult = HZ_OK;
    int dataResult = HZ_OK;
    UINT32 failureWord = 0;
    UINT32 producedLength = 16;
    INT32 setupCode = 0;
    std::atomic<int> opens{0};
    std::atomic<int> closes{0};
    std::atomic<int> dataCalls{0};
    std::atomic<int> crcCalls{0};
    std::atomic<int> metaCalls{0};
    HzBlockMetadata lastMetadata = {}; // the list's header as the metadata operation saw it
    std::atomic<UINT32> lastDestinationLength{0};
    HzInternalParams lastParams = {};
};
extern FakeProviderState fakeProviderStates[FAKE_PROVIDER_COUNT];
extern FakeProviderState& fakeProviders; // the generic provider's state
void resetFakeProviders();

// A provider record over the fake operations of one state; decompress and the CRC and
// metadata operations are present only when asked for.
CfProvider makeFakeProvider(const char* name, bool decompress = true, bool crc64 = true,
    bool meta = true, FakeProviderId state = FAKE_GENERIC);

// The named fake records ("hyllz4s" has no decompress operations).
CfProvider* fakeProvider(FakeProviderId id);
extern CfProvider& fakeHylProvider;

// The name of the provider a handle was opened on, or NULL.
const char* providerName(const CfProviderHandle* handle);

void unregisterAllProviders();

// The kernel build counts its pool blocks: none of the library's may be left.
void expectNoLibraryBlocksInUse();
