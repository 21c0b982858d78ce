// Small helpers shared by the CNG stand-in tests.
#pragma once

#include <bcrypt.h>
#include <hyl/hex.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Wraps CNG calls so that tests can work with strings, vectors and scoped handles. A test opens an
// AlgHandle, imports a blob into a KeyHandle and passes that handle to Export, Sign or Verify.
// Calls that are expected to succeed are checked inside the helpers, while Import and Verify
// return their status so that a test can expect a failure too.
inline std::string Hex(const UCHAR* Data, size_t Length)
{
    return HylHex(Data, Length);
}

inline PUCHAR Bytes(const std::string& Text)
{
    // The cast only fits the API's non-const parameters: the callee must not write, and the
    // pointer lasts no longer than the string.
    return (PUCHAR)Text.data();
}

// An algorithm handle closed at scope end.
struct AlgHandle {
    BCRYPT_ALG_HANDLE Handle = nullptr;
    AlgHandle(PCWSTR Name, ULONG Flags = 0)
    {
        // EXPECT, because ASSERT returns from its function and cannot be used in a constructor; a
        // failed open is recorded and the test goes on.
        EXPECT_EQ(BCryptOpenAlgorithmProvider(&Handle, Name, MS_PRIMITIVE_PROVIDER, Flags), STATUS_SUCCESS);
    }
    ~AlgHandle()
    {
        if (Handle != nullptr) {
            EXPECT_EQ(BCryptCloseAlgorithmProvider(Handle, 0), STATUS_SUCCESS);
        }
    }
    AlgHandle(const AlgHandle&) = delete;
    AlgHandle& operator=(const AlgHandle&) = delete;
};

inline ULONG DwordProperty(BCRYPT_HANDLE Object, PCWSTR Name)
{
    ULONG value = 0, result = 0;
    EXPECT_EQ(BCryptGetProperty(Object, Name, (PUCHAR)&value, sizeof(value), &result, 0), STATUS_SUCCESS);
    // Catches a property that is not exactly four bytes wide.
    EXPECT_EQ(result, sizeof(value));
    return value;
}

// A key handle destroyed at scope end.
struct KeyHandle {
    BCRYPT_KEY_HANDLE Handle = nullptr;
    ~KeyHandle()
    {
        if (Handle != nullptr) {
            EXPECT_EQ(BCryptDestroyKey(Handle), STATUS_SUCCESS);
        }
    }
};

// The blob is taken by value because the API wants a non-const pointer; the caller's vector stays
// as it was.
inline NTSTATUS Import(BCRYPT_ALG_HANDLE Algorithm, PCWSTR Type, std::vector<UCHAR> Blob, KeyHandle* Key,
    ULONG Flags = 0)
{
    return BCryptImportKeyPair(Algorithm, nullptr, Type, &Key->Handle, Blob.data(), (ULONG)Blob.size(), Flags);
}

inline std::vector<UCHAR> Export(BCRYPT_KEY_HANDLE Key, PCWSTR Type)
{
    // The first call, without a buffer, yields the size that the second one fills.
    ULONG size = 0;
    EXPECT_EQ(BCryptExportKey(Key, nullptr, Type, nullptr, 0, &size, 0), STATUS_SUCCESS);
    std::vector<UCHAR> blob(size);
    EXPECT_EQ(BCryptExportKey(Key, nullptr, Type, blob.data(), size, &size, 0), STATUS_SUCCESS);
    return blob;
}

// A signature of the hash as the DSA and ECDSA families give it: no padding information, the size
// asked first.
inline std::vector<UCHAR> Sign(BCRYPT_KEY_HANDLE Key, std::vector<UCHAR> Hash)
{
    ULONG size = 0;
    EXPECT_EQ(BCryptSignHash(Key, nullptr, Hash.data(), (ULONG)Hash.size(), nullptr, 0, &size, 0), STATUS_SUCCESS);
    std::vector<UCHAR> signature(size);
    EXPECT_EQ(BCryptSignHash(Key, nullptr, Hash.data(), (ULONG)Hash.size(), signature.data(), size, &size, 0),
        STATUS_SUCCESS);
    return signature;
}

// Returns the status unchecked, so a test can also expect STATUS_INVALID_SIGNATURE for an altered
// hash or signature.
inline NTSTATUS Verify(BCRYPT_KEY_HANDLE Key, std::vector<UCHAR> Hash, std::vector<UCHAR> Signature)
{
    return BCryptVerifySignature(Key, nullptr, Hash.data(), (ULONG)Hash.size(), Signature.data(),
        (ULONG)Signature.size(), 0);
}
