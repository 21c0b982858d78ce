// UPymProv attached as DllMain attaches it, over PYMProv in this process's kernel with the
// families its DriverEntry registers and, unless a suite says otherwise, one simulated
// accelerator with an asymmetric instance. Objects are made through the provider's fronts
// and released before the detach; every request is counted at the transport.
#pragma once

#include <hyl/accel.h>
#include <hyl/pnp.h>

#include "kernel_fixture.h"

#include "fronts.h"
#include "upymprov.h"

#include <bcrypt.h>

#include <string>
#include <vector>

BOOL WINAPI DllMain(HINSTANCE Instance, DWORD Reason, LPVOID Reserved);

using Bytes = std::vector<UCHAR>;

// Turns each pair of digits into one byte, so "0A1" gives the single byte 0x0A and the odd last
// digit is dropped. A pair that does not start like a number makes std::stoi throw.
inline Bytes FromHex(const char* Hex)
{
    Bytes bytes;
    for (const char* p = Hex; p[0] != '\0' && p[1] != '\0'; p += 2) {
        bytes.push_back((UCHAR)std::stoi(std::string(p, 2), nullptr, 16));
    }
    return bytes;
}

// Open, Generate, Import, Agree and SoftwareKey record what they make in the vectors below, and
// TearDown releases it. A test must therefore not destroy these objects itself. Anything made by
// calling the fronts or an object's Ops directly is not recorded and stays the test's own to free.
class AdapterTest : public KernelRequestTest {
protected:
    // Suites without the accelerator override this.
    virtual bool WithAccelerator() const { return true; }

    void SetUp() override
    {
        // The accelerator is added before the kernel fixture starts, and the wait for idle lets
        // the device work settle before the provider attaches. The attach comes last because
        // ProviderStartup opens PYMProv's device, which the assertion after it checks.
        if (WithAccelerator()) {
            HYL_ACCEL_CONFIG config = {0, 1, 0};
            ASSERT_EQ(HylAccelAddDevice(&config, &device_), STATUS_SUCCESS);
            // Set only once the add has succeeded, so TearDown never removes a device that was not
            // added.
            deviceAdded_ = true;
        }
        KernelRequestTest::SetUp();
        HylPnpWaitIdle();
        DllMain(nullptr, DLL_PROCESS_ATTACH, nullptr);
        ASSERT_NE(GetDeviceHandle(), INVALID_HANDLE_VALUE);
    }

    void TearDown() override
    {
        // The setting belongs to the process, not to the fixture. Without this a test that called
        // FailOver(false) would change the one that runs after it.
        PymDriverConfig.SoftwareFailOver = TRUE;
        // Dependents go first: secrets, then keys, then algorithms, each list from the newest to
        // the oldest. All of it comes before the detach, while the provider and the kernel behind
        // it are still up.
        for (auto it = secrets_.rbegin(); it != secrets_.rend(); ++it) {
            PymDestroySecret(*it);
        }
        for (auto it = keys_.rbegin(); it != keys_.rend(); ++it) {
            PymDestroyKey(*it);
        }
        for (auto it = algorithms_.rbegin(); it != algorithms_.rend(); ++it) {
            PymCloseAlgorithmProvider(*it, 0);
        }
        // These belong to the primitive provider, not to UPymProv. Keys still go before the
        // algorithm handles they were imported under.
        for (BCRYPT_KEY_HANDLE key : softwareKeys_) {
            BCryptDestroyKey(key);
        }
        for (BCRYPT_ALG_HANDLE algorithm : softwareAlgorithms_) {
            BCryptCloseAlgorithmProvider(algorithm, 0);
        }
        DllMain(nullptr, DLL_PROCESS_DETACH, nullptr);
        KernelRequestTest::TearDown();
        // False after RemoveDevice and in suites without an accelerator, so the device is removed
        // at most once.
        if (deviceAdded_) {
            EXPECT_EQ(HylAccelRemoveDevice(device_), STATUS_SUCCESS);
            HylPnpWaitIdle();
        }
    }

    static void FailOver(bool On) { PymDriverConfig.SoftwareFailOver = On; }

    // Pulls the device out; the kernel sees no accelerator from then on.
    void RemoveDevice()
    {
        ASSERT_TRUE(deviceAdded_);
        ASSERT_EQ(HylAccelRemoveDevice(device_), STATUS_SUCCESS);
        HylPnpWaitIdle();
        // Tells TearDown that the device is already gone. device_ keeps its old value but no
        // longer names a present device.
        deviceAdded_ = false;
    }

    PVOID Open(LPCWSTR Name, ULONG Flags = 0)
    {
        PVOID algorithm = nullptr;
        EXPECT_EQ(PymOpenAlgorithmProvider(&algorithm, Name, Flags), STATUS_SUCCESS);
        // Recorded whatever the status was, so an object handed out by a call that failed its
        // expectation is still closed.
        if (algorithm != nullptr) {
            algorithms_.push_back(algorithm);
        }
        return algorithm;
    }

    // A generated key, finalized unless asked not to.
    PVOID Generate(PVOID Algorithm, ULONG Bits, bool Finalize = true)
    {
        PVOID key = nullptr;
        EXPECT_EQ(PymGenerateKeyPair(Algorithm, &key, Bits, 0), STATUS_SUCCESS);
        if (key == nullptr) {
            return nullptr;
        }
        // Recorded before the finalize, so the key is released even when finalizing fails. A
        // caller that passes Finalize = false can still set properties on the key and must
        // finalize it itself.
        keys_.push_back(key);
        if (Finalize) {
            EXPECT_EQ(PymFinalizeKeyPair(key, 0), STATUS_SUCCESS);
        }
        return key;
    }

    NTSTATUS Import(PVOID Algorithm, LPCWSTR Type, const Bytes& Blob, PVOID* Key)
    {
        *Key = nullptr;
        // The status goes back unchecked, so tests can use this for blobs that should be refused.
        // Imported is the variant that expects success, and it returns null if the import gives no
        // key.
        NTSTATUS status =
            PymImportKeyPair(Algorithm, nullptr, Type, Key, (PUCHAR)Blob.data(), (ULONG)Blob.size(), 0);
        if (*Key != nullptr) {
            keys_.push_back(*Key);
        }
        return status;
    }

    PVOID Imported(PVOID Algorithm, LPCWSTR Type, const Bytes& Blob)
    {
        PVOID key = nullptr;
        EXPECT_EQ(Import(Algorithm, Type, Blob, &key), STATUS_SUCCESS);
        return key;
    }

    Bytes Export(PVOID Key, LPCWSTR Type)
    {
        // The first call has no buffer and only asks for the size. The second may write less than
        // that, hence the final resize.
        ULONG size = 0;
        EXPECT_EQ(PymExportKey(Key, nullptr, Type, nullptr, 0, &size, 0), STATUS_SUCCESS);
        Bytes blob(size);
        EXPECT_EQ(PymExportKey(Key, nullptr, Type, blob.data(), size, &size, 0), STATUS_SUCCESS);
        blob.resize(size);
        return blob;
    }

    NTSTATUS Agree(PVOID PrivateKey, PVOID PublicKey, PVOID* Secret)
    {
        *Secret = nullptr;
        // Like Import, it leaves the status to the caller and records a secret only if one was
        // made.
        NTSTATUS status = PymSecretAgreement(PrivateKey, PublicKey, Secret, 0);
        if (*Secret != nullptr) {
            secrets_.push_back(*Secret);
        }
        return status;
    }

    // Relies on PYM_OBJECT_HEADER lying at the start of algorithms, keys and secrets alike. It
    // checks nothing.
    static PPYM_OBJECT_HEADER Head(PVOID Object) { return (PPYM_OBJECT_HEADER)Object; }

    // The device's calls of one accelerator entry so far.
    ULONG64 Calls(ULONG Entry)
    {
        HYL_ACCEL_DEVICE_STATUS status = {};
        EXPECT_EQ(HylAccelQueryDevice(device_, &status), STATUS_SUCCESS);
        // A running total, so tests read it before and after an operation and compare the two. It
        // needs the device to be present.
        return status.Calls[Entry];
    }

    // A software key of the primitive provider from a blob, for answers no path of ours made.
    BCRYPT_KEY_HANDLE SoftwareKey(LPCWSTR Algorithm, LPCWSTR Type, const Bytes& Blob, ULONG Flags = 0)
    {
        BCRYPT_ALG_HANDLE algorithm = nullptr;
        EXPECT_EQ(BCryptOpenAlgorithmProvider(&algorithm, Algorithm, MS_PRIMITIVE_PROVIDER, 0), STATUS_SUCCESS);
        // Each call opens an algorithm handle of its own and keeps it until TearDown, so the key
        // never outlives it. Flags reach only the import, not the open.
        softwareAlgorithms_.push_back(algorithm);
        BCRYPT_KEY_HANDLE key = nullptr;
        EXPECT_EQ(
            BCryptImportKeyPair(algorithm, nullptr, Type, &key, (PUCHAR)Blob.data(), (ULONG)Blob.size(), Flags),
            STATUS_SUCCESS);
        softwareKeys_.push_back(key);
        return key;
    }

    ULONG device_ = 0;

private:
    bool deviceAdded_ = false;
    std::vector<PVOID> algorithms_;
    std::vector<PVOID> keys_;
    std::vector<PVOID> secrets_;
    std::vector<BCRYPT_ALG_HANDLE> softwareAlgorithms_;
    std::vector<BCRYPT_KEY_HANDLE> softwareKeys_;
};
