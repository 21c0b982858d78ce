// Helpers of the AES provider's tests: algorithms and keys through the cipher table, closed
// and destroyed at scope end, and whole encryptions and decryptions.
#pragma once

#include <gtest/gtest.h>

#include <hyl/hex.h>
#include <hyl/kernel.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "aes.h"
#include "cipher_vectors.h"
#include "pymprov.h"

inline const BCRYPT_CIPHER_FUNCTION_TABLE& Table = PymCipherFunctionTable;

inline std::string Hex(const ByteVector& Bytes)
{
    return HylHex(Bytes.data(), Bytes.size());
}

inline HYL_POOL_TAG_USAGE PoolUsage()
{
    HYL_POOL_TAG_USAGE usage = {};
    HylPoolQueryTag(PYM_POOL_TAG, &usage);
    return usage;
}

// An AES provider algorithm closed at scope end.
struct Algorithm {
    BCRYPT_ALG_HANDLE Handle = nullptr;
    explicit Algorithm(PCWSTR Name, ULONG Flags = 0)
    {
        EXPECT_EQ(Table.OpenAlgorithmProvider(&Handle, Name, Flags), STATUS_SUCCESS);
    }
    ~Algorithm()
    {
        if (Handle != nullptr) {
            EXPECT_EQ(Table.CloseAlgorithmProvider(Handle, 0), STATUS_SUCCESS);
        }
    }
    Algorithm(const Algorithm&) = delete;
    Algorithm& operator=(const Algorithm&) = delete;
    PPYM_AES_ALG_OBJECT Object() const { return AesCheckAlgorithm(Handle); }
};

inline ULONG DwordOf(BCRYPT_HANDLE Object, PCWSTR Name)
{
    ULONG value = 0, size = 0;
    EXPECT_EQ(Table.GetProperty(Object, Name, (PUCHAR)&value, sizeof(value), &size, 0), STATUS_SUCCESS);
    EXPECT_EQ(size, sizeof(value));
    return value;
}

inline NTSTATUS SetMode(BCRYPT_HANDLE Object, PCWSTR Mode)
{
    return Table.SetProperty(Object, BCRYPT_CHAINING_MODE, (PUCHAR)Mode, 32, 0);
}

inline std::u16string ModeOf(BCRYPT_HANDLE Object)
{
    WCHAR name[16] = {};
    ULONG size = 0;
    EXPECT_EQ(Table.GetProperty(Object, BCRYPT_CHAINING_MODE, (PUCHAR)name, sizeof(name), &size, 0), STATUS_SUCCESS);
    EXPECT_EQ(size, 32u);
    return std::u16string(name, 15);
}

// A key in a key-object buffer of "ObjectLength" bytes, destroyed at scope end.
struct Key {
    std::vector<ULONG64> Object; // aligned, as pool memory is
    BCRYPT_KEY_HANDLE Handle = nullptr;

    explicit Key(BCRYPT_ALG_HANDLE Algorithm) : Object(DwordOf(Algorithm, BCRYPT_OBJECT_LENGTH) / 8 + 1) {}
    ~Key()
    {
        if (Handle != nullptr) {
            EXPECT_EQ(Table.DestroyKey(Handle), STATUS_SUCCESS);
        }
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    PUCHAR Buffer() { return (PUCHAR)Object.data(); }
    ULONG Size() const { return (ULONG)(Object.size() * 8); }
    NTSTATUS Generate(BCRYPT_ALG_HANDLE Algorithm, ByteVector Secret)
    {
        return Table.GenerateKey(Algorithm, &Handle, Buffer(), Size(), Secret.data(), (ULONG)Secret.size(), 0);
    }
    PPYM_AES_KEY_OBJECT Fields() const { return AesCheckKey(Handle); }
};

inline ByteVector Blob(const ByteVector& Secret)
{
    BCRYPT_KEY_DATA_BLOB_HEADER header = {BCRYPT_KEY_DATA_BLOB_MAGIC, BCRYPT_KEY_DATA_BLOB_VERSION1,
        (ULONG)Secret.size()};
    ByteVector blob(sizeof(header) + Secret.size());
    std::memcpy(blob.data(), &header, sizeof(header));
    std::copy(Secret.begin(), Secret.end(), blob.begin() + sizeof(header));
    return blob;
}

// The whole output of one encryption or decryption through the table; success expected.
inline ByteVector Crypt(bool Encrypt, BCRYPT_KEY_HANDLE Key, ByteVector Input, ByteVector Iv, void* Information = nullptr,
    ULONG Flags = 0)
{
    auto call = Encrypt ? Table.Encrypt : Table.Decrypt;
    PUCHAR iv = Iv.empty() ? nullptr : Iv.data();
    ULONG size = 0;
    EXPECT_EQ(call(Key, Input.data(), (ULONG)Input.size(), Information, iv, (ULONG)Iv.size(), nullptr, 0, &size, Flags),
        STATUS_SUCCESS);
    ByteVector output(size);
    EXPECT_EQ(call(Key, Input.data(), (ULONG)Input.size(), Information, iv, (ULONG)Iv.size(), output.data(), size,
                  &size, Flags),
        STATUS_SUCCESS);
    output.resize(size);
    return output;
}
