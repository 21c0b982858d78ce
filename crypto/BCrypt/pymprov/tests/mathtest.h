// Helpers of the big-number and crypto-utility tests: numbers from hexadecimal text (as the
// OpenSSL checks read them), flat buffers over byte vectors, their values as GMP integers, and a
// scratch list of the control device's kind whose fresh blocks are filled with a pattern.
#pragma once

#include <gmpxx.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include <hyl/hex.h>
#include <hyl/kernel.h>

#include "cryptoutil.h"
#include "openssl_cli.h"

typedef std::vector<UCHAR> Bytes;

inline std::string Hex(const Bytes& Data)
{
    return HylHex(Data.data(), Data.size());
}

inline PYM_FLAT_BUFFER Flat(Bytes& Data)
{
    return PYM_FLAT_BUFFER{(ULONG)Data.size(), Data.data()};
}

inline mpz_class ValueOf(const UCHAR* Data, size_t Length)
{
    mpz_class value;
    mpz_import(value.get_mpz_t(), Length, 1, 1, 1, 0, Data);
    return value;
}

inline mpz_class ValueOf(const PYM_FLAT_BUFFER& Number)
{
    return ValueOf(Number.Buffer, Number.Length);
}

inline mpz_class ValueOf(const Bytes& Data)
{
    return ValueOf(Data.data(), Data.size());
}

// Value as exactly Length big-endian bytes; false when it does not fit.
inline bool ToBytes(const mpz_class& Value, size_t Length, UCHAR* Out)
{
    size_t count = 0;
    std::vector<UCHAR> raw((mpz_sizeinbase(Value.get_mpz_t(), 2) + 7) / 8 + 1);
    mpz_export(raw.data(), &count, 1, 1, 1, 0, Value.get_mpz_t());
    if (count > Length) {
        return false;
    }
    std::fill(Out, Out + Length - count, 0);
    std::copy(raw.begin(), raw.begin() + count, Out + Length - count);
    return true;
}

inline HYL_POOL_TAG_USAGE ContiguousUsage()
{
    HYL_POOL_TAG_USAGE usage = {};
    HylPoolQueryTag(HYL_CONTIGUOUS_TAG, &usage);
    return usage;
}

// The control device's scratch list; fresh blocks hold a pattern so that unwiped bytes show. The
// list asks for fresh blocks from whichever threads allocate at once.
class ScratchListTest : public ::testing::Test {
protected:
    static constexpr UCHAR Pattern = 0x5A;
    static inline std::mutex FreshLock;
    static inline std::vector<PUCHAR> FreshBlocks;

    static PVOID AllocatePatterned(POOL_TYPE PoolType, SIZE_T Size, ULONG Tag, PLOOKASIDE_LIST_EX)
    {
        auto* block = (PUCHAR)ExAllocatePoolWithTag(PoolType, Size, Tag);
        if (block != nullptr) {
            std::fill(block, block + Size, Pattern);
            std::lock_guard lock(FreshLock);
            FreshBlocks.push_back(block);
        }
        return block;
    }

    void SetUp() override { StartScratchList(); }

    // A new list, with no block kept.
    void StartScratchList()
    {
        FreshBlocks.clear();
        ASSERT_EQ(ExInitializeLookasideListEx(&Extension.ScratchList, AllocatePatterned, nullptr, NonPagedPoolNx, 0,
                      PYM_SCRATCH_BLOCK_SIZE, PYM_SCRATCH_TAG, 0),
            STATUS_SUCCESS);
        PymDeviceExtension = &Extension;
    }

    void TearDown() override
    {
        HylPoolClearFailure();
        StopScratchList();
    }

    void StopScratchList()
    {
        PymDeviceExtension = nullptr;
        ExDeleteLookasideListEx(&Extension.ScratchList);
    }

    // Block bytes from Offset to End are zero and the rest of the block still holds the pattern.
    static void ExpectWiped(const UCHAR* Block, ULONG Offset, ULONG End)
    {
        for (ULONG i = Offset; i < PYM_SCRATCH_BLOCK_SIZE; i++) {
            ASSERT_EQ(Block[i], i < End ? 0 : Pattern) << "byte " << i;
        }
    }

    PYM_PROV_DEVEXT Extension = {};
};
