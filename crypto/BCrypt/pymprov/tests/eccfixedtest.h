// The fixed-curve families' tests: a family driven through its operation table, which the
// fixture's Ops gives, on algorithm objects its Create makes; every algorithm and key a test
// makes is freed when it ends.
#pragma once

#include "ecctest.h"

#include <vector>

// One row of a family's curve list: the algorithm name to open, the curve's test data, and the key
// length in bits for generation.
struct FamilyCurve {
    LPCWSTR Algorithm;
    const NistCurve* Curve;
    ULONG Bits;
};

class EccFixedTest : public EccTest {
protected:
    // These are function types, so a family's test class passes plain functions and the fixture
    // keeps pointers to them.
    typedef const PYM_ALG_OPS& FAMILY_OPS();
    typedef PPYM_ALG_OBJECT FAMILY_CREATE(ULONG OpenFlags);

    EccFixedTest(FAMILY_OPS* Ops, FAMILY_CREATE* Create) : FamilyOps(Ops), Create(Create) {}

    // Keys go before the algorithms they were made from. DestroyKey releases what a key holds and
    // PoolFree the object itself, so both are needed, in this order.
    void TearDown() override
    {
        for (PPYM_KEY_OBJECT key : Keys) {
            EXPECT_EQ(FamilyOps().DestroyKey(key), STATUS_SUCCESS);
            PoolFree(key);
        }
        for (PPYM_ALG_OBJECT algorithm : Algorithms) {
            PoolFree(algorithm);
        }
        EccTest::TearDown();
    }

    PPYM_ALG_OBJECT Open(LPCWSTR Name, ULONG Flags = 0)
    {
        PPYM_ALG_OBJECT algorithm = Create(Flags);
        EXPECT_NE(algorithm, nullptr);
        // Listed before OpenAlgorithm is called, so the object is freed at the end even if opening
        // fails.
        Algorithms.push_back(algorithm);
        // The family is driven directly, so the table and the name have to be put into the header
        // by hand.
        algorithm->Header.Ops = FamilyOps();
        CopyAlgorithmName(algorithm->Header.AlgorithmName, Name);
        EXPECT_EQ(FamilyOps().OpenAlgorithm(algorithm, Name, Flags), STATUS_SUCCESS);
        return algorithm;
    }

    PPYM_KEY_OBJECT NewKey(PPYM_ALG_OBJECT Algorithm, ULONG Bits)
    {
        PPYM_KEY_OBJECT key = FamilyOps().CreateKeyObject(Algorithm, Bits);
        EXPECT_NE(key, nullptr);
        Keys.push_back(key);
        CopyAlgorithmName(key->Header.AlgorithmName, Algorithm->Header.AlgorithmName);
        return key;
    }

    // Each key gets an algorithm object of its own, so keys from two calls share none.
    PPYM_KEY_OBJECT Generate(const FamilyCurve& C)
    {
        PPYM_ALG_OBJECT algorithm = Open(C.Algorithm);
        PPYM_KEY_OBJECT key = NewKey(algorithm, C.Bits);
        EXPECT_EQ(FamilyOps().GenerateKeyPair(algorithm, key, C.Bits, 0), STATUS_SUCCESS);
        EXPECT_EQ(FamilyOps().FinalizeKeyPair(key, 0), STATUS_SUCCESS);
        return key;
    }

    PPYM_KEY_OBJECT Import(const FamilyCurve& C, LPCWSTR Type, Bytes Blob, NTSTATUS Expected = STATUS_SUCCESS)
    {
        PPYM_ALG_OBJECT algorithm = Open(C.Algorithm);
        // No length is asked for here; it has to come from the blob.
        PPYM_KEY_OBJECT key = NewKey(algorithm, 0);
        EXPECT_EQ(FamilyOps().ImportKeyPair(algorithm, Type, key, Blob.data(), (ULONG)Blob.size(), 0), Expected);
        return key;
    }

    Bytes Export(PPYM_KEY_OBJECT Key, LPCWSTR Type)
    {
        ULONG size = 0;
        EXPECT_EQ(FamilyOps().ExportKey(Key, nullptr, Type, nullptr, 0, &size, 0), STATUS_SUCCESS);
        Bytes blob(size);
        EXPECT_EQ(FamilyOps().ExportKey(Key, nullptr, Type, blob.data(), size, &size, 0), STATUS_SUCCESS);
        return blob;
    }

    FAMILY_OPS* const FamilyOps;
    FAMILY_CREATE* const Create;
    std::vector<PPYM_ALG_OBJECT> Algorithms;
    std::vector<PPYM_KEY_OBJECT> Keys;
};
