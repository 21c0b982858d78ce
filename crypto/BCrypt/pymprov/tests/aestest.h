// Helpers of the AES provider's tests: algorithms and keys through the cipher table, closed
// and destroyed at scope end, whole encryptions and decryptions, and the simulated device that
// the symmetric data path's tests share.
#pragma once

#include <gtest/gtest.h>

#include <accellib.h>

#include <hyl/accel.h>
#include <hyl/hex.h>
#include <hyl/kernel.h>
#include <hyl/kio.h>
#include <hyl/pnp.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "aes.h"
#include "cipher_vectors.h"
#include "parameters_key.h"
#include "pymprov.h"

// A reference rather than a copy, so the helpers below call the provider through the same function
// table it exposes.
inline const BCRYPT_CIPHER_FUNCTION_TABLE& Table = PymCipherFunctionTable;

inline std::string Hex(const ByteVector& Bytes)
{
    return HylHex(Bytes.data(), Bytes.size());
}

// Snapshot of the pool blocks counted under the provider's tag. Two snapshots taken around an
// operation show whether it left memory behind.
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
        // EXPECT rather than ASSERT, because a constructor cannot use the fatal form. A failed
        // open is recorded and the test goes on, so the destructor has to cope with a null Handle.
        EXPECT_EQ(Table.OpenAlgorithmProvider(&Handle, Name, Flags), STATUS_SUCCESS);
    }
    ~Algorithm()
    {
        if (Handle != nullptr) {
            EXPECT_EQ(Table.CloseAlgorithmProvider(Handle, 0), STATUS_SUCCESS);
        }
    }
    // A copy would hold the same handle and close it a second time.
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
    // 32 is the byte count of a mode name such as ChainingModeCBC: 15 characters and a terminator,
    // two bytes each. The length is fixed, so Mode must point to at least 32 readable bytes even
    // when a test passes a wrong name.
    return Table.SetProperty(Object, BCRYPT_CHAINING_MODE, (PUCHAR)Mode, 32, 0);
}

inline std::u16string ModeOf(BCRYPT_HANDLE Object)
{
    WCHAR name[16] = {};
    ULONG size = 0;
    EXPECT_EQ(Table.GetProperty(Object, BCRYPT_CHAINING_MODE, (PUCHAR)name, sizeof(name), &size, 0), STATUS_SUCCESS);
    EXPECT_EQ(size, 32u);
    // Of the 16 characters returned, the last is the terminator; it is dropped so that the result
    // compares equal to a plain string.
    return std::u16string(name, 15);
}

// A key in a key-object buffer of "ObjectLength" bytes, destroyed at scope end.
struct Key {
    std::vector<ULONG64> Object; // aligned, as pool memory is
    BCRYPT_KEY_HANDLE Handle = nullptr;

    // Dividing and adding one rounds up and leaves at least one spare byte: a length of 100 gives
    // 13 elements or 104 bytes, and 96 also gives 104.
    explicit Key(BCRYPT_ALG_HANDLE Algorithm) : Object(DwordOf(Algorithm, BCRYPT_OBJECT_LENGTH) / 8 + 1) {}
    ~Key()
    {
        if (Handle != nullptr) {
            // The destructor body runs before the members are destroyed, so the key is torn down
            // while its buffer still exists.
            EXPECT_EQ(Table.DestroyKey(Handle), STATUS_SUCCESS);
        }
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;

    PUCHAR Buffer() { return (PUCHAR)Object.data(); }
    ULONG Size() const { return (ULONG)(Object.size() * 8); }
    // Returns the status unchecked, so tests can also expect a refusal. Secret is taken by value
    // because the table wants a writable pointer. Use it once per Key: a second success would
    // reuse the buffer and overwrite the only handle kept for destruction.
    NTSTATUS Generate(BCRYPT_ALG_HANDLE Algorithm, ByteVector Secret)
    {
        return Table.GenerateKey(Algorithm, &Handle, Buffer(), Size(), Secret.data(), (ULONG)Secret.size(), 0);
    }
    PPYM_AES_KEY_OBJECT Fields() const { return AesCheckKey(Handle); }
};

// Builds an importable key blob: the header with magic, version and secret length, then the secret
// itself. A 16-byte secret gives 12 + 16 = 28 bytes.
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
    // An empty vector stands for no IV and is passed as null with length zero. Iv is a local copy,
    // so a chaining value written back into it never reaches the caller.
    PUCHAR iv = Iv.empty() ? nullptr : Iv.data();
    ULONG size = 0;
    // The null output makes this a size query; the second call then does the work with a buffer of
    // that size.
    EXPECT_EQ(call(Key, Input.data(), (ULONG)Input.size(), Information, iv, (ULONG)Iv.size(), nullptr, 0, &size, Flags),
        STATUS_SUCCESS);
    ByteVector output(size);
    EXPECT_EQ(call(Key, Input.data(), (ULONG)Input.size(), Information, iv, (ULONG)Iv.size(), output.data(), size,
                  &size, Flags),
        STATUS_SUCCESS);
    // With padding, a decryption can yield fewer bytes than the query announced, so the output is
    // cut to the size the second call reports.
    output.resize(size);
    return output;
}

// One simulated device with two symmetric instances and the access library over it for the
// suite; for each test the driver's lookaside lists, fail-over on and no hardware minimum, and
// the device's faults and knobs cleared afterwards.
class SymmetricDeviceTest : public ParametersKeyTest {
protected:
    static constexpr ULONG PerformEntry = 0, InitEntry = 1;

    static void SetUpTestSuite()
    {
        HYL_ACCEL_CONFIG config = {0, 0, 2};
        ASSERT_EQ(HylAccelAddDevice(&config, &Device), STATUS_SUCCESS);
        ASSERT_EQ(HylIoLoadDriver(u"PymSymmetricTest", LibraryEntry, &Library), STATUS_SUCCESS);
        // Device start-up runs asynchronously; waiting here keeps the first test from racing it.
        HylPnpWaitIdle();
    }

    static void TearDownTestSuite()
    {
        // Reverse of the set-up order: the library goes before the device it drives.
        EXPECT_EQ(HylIoUnloadDriver(Library), STATUS_SUCCESS);
        HylAccelRemoveDevice(Device);
        HylPnpWaitIdle();
    }

    void SetUp() override
    {
        ParametersKeyTest::SetUp();
        // The configuration is global, so it is saved before the changes below and put back by
        // TearDown.
        Saved = PymDriverConfig;
        PymDriverConfig.SoftwareFailOver = TRUE;
        PymHardwareMinSize = 0;
        ASSERT_EQ(ExInitializeLookasideListEx(&Extension.ScratchList, nullptr, nullptr, NonPagedPoolNx, 0,
                      PYM_SCRATCH_BLOCK_SIZE, PYM_SCRATCH_TAG, 0),
            STATUS_SUCCESS);
        ASSERT_EQ(ExInitializeLookasideListEx(&Extension.SmallList, nullptr, nullptr, NonPagedPoolNx, 0,
                      PYM_SMALL_BLOCK_SIZE, PYM_SMALL_TAG, 0),
            STATUS_SUCCESS);
        // Published only once both lists are ready, so code that follows the pointer never meets
        // an uninitialised list.
        PymDeviceExtension = &Extension;
    }

    void TearDown() override
    {
        // A success status with a count of zero clears a fault. The device is shared by the suite,
        // so a fault left armed would hit the next test.
        HylAccelSetFault(Device, PerformEntry, ACCEL_STATUS_SUCCESS, 0);
        HylAccelSetFault(Device, InitEntry, ACCEL_STATUS_SUCCESS, 0);
        HylAccelLeaveTagsUnwritten(Device, 0);
        // Withdrawn before the lists are deleted, and before the fixture that holds the extension
        // goes away.
        PymDeviceExtension = nullptr;
        ExDeleteLookasideListEx(&Extension.ScratchList);
        ExDeleteLookasideListEx(&Extension.SmallList);
        PymDriverConfig = Saved;
        PymHardwareMinSize = 0;
        ParametersKeyTest::TearDown();
    }

    static ULONG64 Calls(ULONG Entry)
    {
        HYL_ACCEL_DEVICE_STATUS status = {};
        EXPECT_EQ(HylAccelQueryDevice(Device, &status), STATUS_SUCCESS);
        return status.Calls[Entry];
    }

    // Static because the suite-level functions create and remove them. Extension below belongs to
    // one test's fixture object and so starts zeroed each time.
    static inline ULONG Device = 0;
    static inline PDRIVER_OBJECT Library = nullptr;
    PYM_PROV_DEVEXT Extension = {};

private:
    // Driver entry for the access library. It installs the unload routine that shuts the library
    // down when TearDownTestSuite unloads the driver.
    static NTSTATUS LibraryEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING)
    {
        DriverObject->DriverUnload = [](PDRIVER_OBJECT Driver) { AcceleratorLibraryShutdown(Driver); };
        return AcceleratorLibraryInitialize(DriverObject);
    }

    PYM_PROV_CONFIG Saved = {};
};
