// The machine of the crypto road, for tests whose applications reach the accelerator through
// UPymProv: HylAccel.sys and PymProv.sys (pymprovuser) in the kernel host, upymprov.dll and
// bcryptprimitives.dll in system32, UPymProv registered by its installer at the top of every list
// and for "DSA" and "DH" beside it. A test that includes it defines HYLACCEL_IMAGE_PATH,
// PYMPROV_IMAGE_PATH, UPYMPROV_IMAGE_PATH, PRIMITIVES_IMAGE_PATH and INSTALLER_PATH.
#pragma once

#include "host_fixture.h"

#include <bcrypt.h>

#include <string>

#define HYL_PROVIDER u"Norvex HYL Provider"

// The accelerator's entries each family's work reaches: RSA key generation, public and private
// operations; ECDSA signing and verification; DSA signing and verification; the point
// multiplications of ECDH on the NIST curves and on curve25519; the second phase of DH.
struct FamilyWork {
    const char* Family;
    int Entry;
    const char* Work;
};

inline const FamilyWork DeviceWork[] = {{"rsa", 14, "RSA key generation"}, {"rsa", 15, "RSA public operations"},
    {"rsa", 16, "RSA private operations"}, {"ecdsa", 36, "ECDSA signatures"}, {"ecdsa", 37, "ECDSA verifications"},
    {"dsa", 26, "DSA signatures"}, {"dsa", 27, "DSA verifications"}, {"ecdh", 31, "ECDH agreements"},
    {"ecdh", 33, "X25519 agreements"}, {"dh", 19, "DH agreements"}};

// How many calls accelctl's status counts for an entry (all devices).
inline size_t EntryCalls(const std::string& Status, int Entry)
{
    size_t calls = 0;
    std::string tag = "  entry " + std::to_string(Entry) + ": ";
    for (size_t at = Status.find(tag); at != std::string::npos; at = Status.find(tag, at + 1)) {
        calls += std::stoul(Status.substr(at + tag.size()));
    }
    return calls;
}

class CryptoRoadMachine : public KernelHostTest {
protected:
    // The drivers as services and the images in system32; the host is not started.
    void InstallRoad()
    {
        InstallDriver("HylAccel", HYLACCEL_IMAGE_PATH, SERVICE_SYSTEM_START);
        InstallDriver("pymprovuser", PYMPROV_IMAGE_PATH, SERVICE_AUTO_START);
        InstallUserImage(UPYMPROV_IMAGE_PATH);
        InstallUserImage(PRIMITIVES_IMAGE_PATH);
    }

    // UPymProv registered by its installer at the top of every list, and for DSA and DH too.
    void RegisterProvider()
    {
        ClientResult installed = RunProgram({INSTALLER_PATH, "-register", "-all:top"});
        ASSERT_EQ(installed.ExitCode, 0) << installed.Output;
        ASSERT_EQ(BCryptRegisterProvider(HYL_PROVIDER, CRYPT_OVERWRITE, &WithDsaAndDh), STATUS_SUCCESS);
        ASSERT_EQ(BCryptAddContextFunctionProvider(CRYPT_LOCAL, nullptr, BCRYPT_SIGNATURE_INTERFACE,
                      BCRYPT_DSA_ALGORITHM, HYL_PROVIDER, CRYPT_PRIORITY_TOP),
            STATUS_SUCCESS);
        ASSERT_EQ(BCryptAddContextFunctionProvider(CRYPT_LOCAL, nullptr, BCRYPT_SECRET_AGREEMENT_INTERFACE,
                      BCRYPT_DH_ALGORITHM, HYL_PROVIDER, CRYPT_PRIORITY_TOP),
            STATUS_SUCCESS);
    }

    // "SWFailOverDisabled" for UPymProv, read as a process attaches it, and for PymProv.sys, read
    // as the host next starts it: no call is handed to a software twin.
    void DisableSoftwareFailOver()
    {
        HKEY parameters;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\pymprovuser\\Parameters",
                      0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &parameters, nullptr),
            ERROR_SUCCESS);
        DWORD disabled = 1;
        EXPECT_EQ(RegSetValueExW(parameters, u"SWFailOverDisabled", 0, REG_DWORD, (const BYTE*)&disabled,
                      sizeof(disabled)),
            ERROR_SUCCESS);
        RegCloseKey(parameters);
    }

private:
    // The installer's registration, and "DSA" and "DH" beside it for the same image.
    static inline PWSTR AsymmetricFunctions[] = {(PWSTR)BCRYPT_RSA_ALGORITHM};
    static inline PWSTR AgreementFunctions[] = {(PWSTR)BCRYPT_ECDH_P256_ALGORITHM, (PWSTR)BCRYPT_ECDH_P384_ALGORITHM,
        (PWSTR)BCRYPT_ECDH_P521_ALGORITHM, (PWSTR)BCRYPT_ECDH_ALGORITHM, (PWSTR)BCRYPT_DH_ALGORITHM};
    static inline PWSTR SignatureFunctions[] = {(PWSTR)BCRYPT_RSA_SIGN_ALGORITHM, (PWSTR)BCRYPT_ECDSA_P256_ALGORITHM,
        (PWSTR)BCRYPT_ECDSA_P384_ALGORITHM, (PWSTR)BCRYPT_ECDSA_P521_ALGORITHM, (PWSTR)BCRYPT_ECDSA_ALGORITHM,
        (PWSTR)BCRYPT_DSA_ALGORITHM};
    static inline PWSTR CipherFunctions[] = {(PWSTR)BCRYPT_AES_ALGORITHM, (PWSTR)BCRYPT_XTS_AES_ALGORITHM};
    static inline CRYPT_INTERFACE_REG AsymmetricInterface = {
        BCRYPT_ASYMMETRIC_ENCRYPTION_INTERFACE, CRYPT_LOCAL, 1, AsymmetricFunctions};
    static inline CRYPT_INTERFACE_REG AgreementInterface = {
        BCRYPT_SECRET_AGREEMENT_INTERFACE, CRYPT_LOCAL, 5, AgreementFunctions};
    static inline CRYPT_INTERFACE_REG SignatureInterface = {
        BCRYPT_SIGNATURE_INTERFACE, CRYPT_LOCAL, 6, SignatureFunctions};
    static inline CRYPT_INTERFACE_REG CipherInterface = {BCRYPT_CIPHER_INTERFACE, CRYPT_LOCAL, 2, CipherFunctions};
    static inline PCRYPT_INTERFACE_REG UserInterfaces[] = {&AsymmetricInterface, &AgreementInterface,
        &SignatureInterface};
    static inline PCRYPT_INTERFACE_REG KernelInterfaces[] = {&CipherInterface};
    static inline CRYPT_IMAGE_REG UserImage = {(PWSTR)u"upymprov.dll", 3, UserInterfaces};
    static inline CRYPT_IMAGE_REG KernelImage = {(PWSTR)u"PymProv.sys", 1, KernelInterfaces};
    static inline CRYPT_PROVIDER_REG WithDsaAndDh = {0, nullptr, &UserImage, &KernelImage};
};
