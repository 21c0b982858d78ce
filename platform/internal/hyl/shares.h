// State kept in shares by address, each share under its own lock, so that threads working on
// different objects at once seldom wait for one another.
#pragma once

#include <cstdint>

// The share of 2^Bits that Address falls into; neighbouring allocations fall into different ones.
inline unsigned HylShareOf(const void* Address, unsigned Bits)
{
    return (unsigned)(((uint64_t)(uintptr_t)Address >> 4) * 0x9E3779B97F4A7C15ULL >> (64 - Bits));
}
