// Fake platform hooks and providers for the session library tests.
#pragma once

#include "hzinternal.h"

#include <atomic>

// What the fake hooks answer and how often they were called.
struct FakeHooks {
    int registerResult = HZ_OK;
    int softwareResult = HZ_OK;
    std::atomic<int> registerCalls{0};
    std::atomic<int> unregisterCalls{0};
};
extern FakeHooks fakeHooks;
void resetFakeHooks();

// What the fake providers' operations answer, and what they saw.
struct FakeProviderState {
    int openResult = HZ_OK;
    int closeResult = HZ_OK;
    std::atomic<int> opens{0};
    std::atomic<int> closes{0};
    UINT32 lastLz4sMinMatch = 0;
};
extern FakeProviderState fakeProviders;

// A provider record over the fake operations; decompress and the CRC and metadata
// operations are present only when asked for.
CfProvider makeFakeProvider(const char* name, bool decompress = true, bool crc64 = true,
    bool meta = true);

// The record the fake registration hook registers.
extern CfProvider fakeHylProvider;

void unregisterAllProviders();

// The kernel build counts its pool blocks: none of the library's may be left.
void expectNoLibraryBlocksInUse();
