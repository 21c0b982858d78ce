// The elliptic-curve layer's surroundings for tests: the accelerated-math fixture with the
// configuration of Windows 10 and the curve table built, the NIST curves' numbers from OpenSSL,
// and keys given scalars in scratch blocks.
#pragma once

#include "accelmath.h"
#include "ecccurve.h"
#include "openssl_ec.h"

#include <openssl/obj_mac.h>

struct NistCurve {
    LPCWSTR Name;
    LPCWSTR LowerName;
    ULONG Length;
    int Nid;
    const char* Group;
    ULONG ParametersSize;
};

inline const NistCurve NistCurves[] = {
    {u"nistP256", u"nistp256", 32, NID_X9_62_prime256v1, "P-256", 221},
    {u"nistP384", u"nistp384", 48, NID_secp384r1, "P-384", 317},
    {u"nistP521", u"nistp521", 66, NID_secp521r1, "P-521", 425},
};

inline Bytes Value(const PYM_FLAT_BUFFER& Number)
{
    return Bytes(Number.Buffer, Number.Buffer + Number.Length);
}

class EccTest : public AcceleratedMathTest {
protected:
    static constexpr ULONG EcdsaMultiplyEntry = 28, EcMultiplyEntry = 31, MontgomeryEntry = 33, SignEntry = 36,
                           VerifyEntry = 37;
    static constexpr ULONG EccEntries[] = {EcdsaMultiplyEntry, EcMultiplyEntry, MontgomeryEntry, SignEntry, VerifyEntry};

    void SetUp() override
    {
        AcceleratedMathTest::SetUp();
        for (ULONG entry : EccEntries) {
            HylAccelSetFault(Device, entry, ACCEL_STATUS_SUCCESS, 0);
        }
        PYM_PROV_CONFIG configuration = {TRUE, PYM_WINDOWS_10_VERSION_CODE};
        InitAlgorithmRegistry(&configuration);
        BuildCurveTable();
    }

    void TearDown() override
    {
        FreeCurveTable();
        InitAlgorithmRegistry(nullptr);
        AcceleratedMathTest::TearDown();
    }

    // d in a scratch block, as the families keep it.
    static void GiveScalar(PPYM_ECC_KEY_OBJECT Key, const Bytes& Scalar)
    {
        Key->Ecc.D = PYM_FLAT_BUFFER{(ULONG)Scalar.size(), ScratchAllocate()};
        ASSERT_NE(Key->Ecc.D.Buffer, nullptr);
        std::copy(Scalar.begin(), Scalar.end(), Key->Ecc.D.Buffer);
    }

    PYM_ECC_KEY_OBJECT Key = {};
};
