// Entries 18 and 19: public values and agreed values OpenSSL computes too on the 2048-bit MODP
// group, both ways, leading zero bytes kept, operands out of range refused, and the fault plan.
#include "accel_fixture.h"
#include "openssl_dh.h"

namespace {

// Checks Diffie-Hellman entries 18 and 19 against OpenSSL, on a group whose prime and generator
// the fixture reads out of an OpenSSL key. Phase puts both entries behind one call, so the tests
// can loop over the entry number. The agreement test computes the shared value from both sides and
// compares it with OpenSSL's own derivation; the others probe the edges of the operand range, the
// argument checks and the fault plan kept by the device. Operands are 256 bytes long, which is
// 2048 / 8.
constexpr size_t GroupBytes = 256;

class AccelDh : public AccelTest {
protected:
    void SetUp() override
    {
        Device = Add(0, 1, 1);
        Table = Interface(Device);
        Asymmetric = Handle(Device, AccelServiceAsymmetric, 0);
        // This key is needed only for its group: p and g are copied into the fixture's members,
        // and the key is then freed.
        EVP_PKEY* group = OpensslDhKey(nullptr);
        P = OpensslDhNumber(group, OSSL_PKEY_PARAM_FFC_P);
        G = OpensslDhNumber(group, OSSL_PKEY_PARAM_FFC_G);
        EVP_PKEY_free(group);
    }

    // Runs entry 18, or entry 19 for any other number, on the fixture's asymmetric handle. Out is
    // made as long as the modulus and filled with 0xEE, so a caller can tell an untouched output
    // from a written one.
    ACCEL_STATUS Phase(ULONG Entry, Bytes Modulus, Bytes Base, Bytes X, Bytes* Out)
    {
        ACCEL_DH_PHASE1_OP one = {Flat(Modulus), Flat(Base), Flat(X)};
        ACCEL_DH_PHASE2_OP two = {Flat(Modulus), Flat(Base), Flat(X)};
        Out->assign(Modulus.size(), 0xEE);
        ACCEL_FLAT_BUFFER out = Flat(*Out);
        return Entry == 18 ? Table.DhPhase1(Asymmetric, nullptr, nullptr, &one, &out)
                           : Table.DhPhase2(Asymmetric, nullptr, nullptr, &two, &out);
    }

    ULONG Device = 0;
    ACCEL_INTERFACE Table{};
    ACCEL_SERVICE_HANDLE Asymmetric = nullptr;
    Bytes P, G;
};

TEST_F(AccelDh, PhasesAgreeWithOpensslBothWays)
{
    EVP_PKEY* theirs = OpensslDhKey(nullptr);
    Bytes theirX = OpensslDhNumber(theirs, OSSL_PKEY_PARAM_PRIV_KEY);
    Bytes theirY = OpensslDhNumber(theirs, OSSL_PKEY_PARAM_PUB_KEY);
    Bytes y, ourX(GroupBytes), ourY, ours, theirsHere;
    ASSERT_EQ(Phase(18, P, G, theirX, &y), ACCEL_STATUS_SUCCESS);
    EXPECT_EQ(y, theirY);
    for (size_t i = 0; i < ourX.size(); i++) {
        // A fixed pattern keeps the run repeatable; the cast wraps it at 256, so i = 7 gives 270
        // and stores 14.
        ourX[i] = (UCHAR)(i * 37 + 11);
    }
    // A top byte of 0x3F keeps the private value below 2^2046 and so under the 2048-bit prime.
    ourX[0] = 0x3F;
    ASSERT_EQ(Phase(18, P, G, ourX, &ourY), ACCEL_STATUS_SUCCESS);
    // Each side raises the other's public value to its own private value. Both results are g^(x *
    // x') mod p, so they must be equal, and OpenSSL must derive the same bytes.
    ASSERT_EQ(Phase(19, P, theirY, ourX, &ours), ACCEL_STATUS_SUCCESS);
    ASSERT_EQ(Phase(19, P, ourY, theirX, &theirsHere), ACCEL_STATUS_SUCCESS);
    EXPECT_EQ(ours, theirsHere);
    EXPECT_EQ(ours, OpensslDhDerive(theirs, ourY));
    EVP_PKEY_free(theirs);
}

// x = 1 gives the base itself, right-aligned over the whole output.
TEST_F(AccelDh, ValuesKeepTheirLeadingZeroBytes)
{
    Bytes one(GroupBytes, 0), out;
    one.back() = 1;
    for (ULONG entry : {18u, 19u}) {
        ASSERT_EQ(Phase(entry, P, G, one, &out), ACCEL_STATUS_SUCCESS);
        EXPECT_EQ(out, G);
        // The generator is 2, so the output is 255 zero bytes followed by a 2. An entry that
        // trimmed or left-aligned its result would fail here.
        EXPECT_EQ(out[0], 0);
        EXPECT_EQ(out.back(), 2);
    }
}

TEST_F(AccelDh, OperandsOutOfRangeAreRefused)
{
    Bytes x(GroupBytes, 0x55), zero(GroupBytes, 0), even = P, out;
    // p is odd, so flipping its lowest bit clears it and gives the even number p - 1.
    even.back() ^= 1;
    Bytes one(GroupBytes, 0);
    one.back() = 1;
    for (ULONG entry : {18u, 19u}) {
        SCOPED_TRACE(entry);
        // A base of 0 and a base equal to p lie just outside 1 to p - 1 on either side. The
        // exponent 0 is refused as well.
        EXPECT_EQ(Phase(entry, P, zero, x, &out), ACCEL_STATUS_INVALID_PARAM);
        EXPECT_EQ(Phase(entry, P, P, x, &out), ACCEL_STATUS_INVALID_PARAM);
        EXPECT_EQ(Phase(entry, P, G, zero, &out), ACCEL_STATUS_INVALID_PARAM);
        EXPECT_EQ(Phase(entry, even, G, x, &out), ACCEL_STATUS_INVALID_PARAM);
        // The modulus 1 is odd, so this case is separate from the even modulus above; the empty
        // modulus below is a third.
        EXPECT_EQ(Phase(entry, one, one, x, &out), ACCEL_STATUS_INVALID_PARAM);
        EXPECT_EQ(Phase(entry, Bytes(), G, x, &out), ACCEL_STATUS_INVALID_PARAM);
    }
    // An output too short for the value.
    ACCEL_DH_PHASE1_OP data = {Flat(P), Flat(G), Flat(x)};
    // Eight bytes cannot hold a 256-byte value, and the status for this differs from the one for a
    // bad operand.
    Bytes shortOut(8);
    ACCEL_FLAT_BUFFER output = Flat(shortOut);
    EXPECT_EQ(Table.DhPhase1(Asymmetric, nullptr, nullptr, &data, &output), ACCEL_STATUS_BUFFER_TOO_SMALL);
}

// Both entries: the handle and argument checks, then the fault plan before any work.
TEST_F(AccelDh, EntriesCheckTheirCallAndFollowThePlan)
{
    Bytes x(GroupBytes, 0x55), out(GroupBytes);
    ACCEL_DH_PHASE1_OP data = {Flat(P), Flat(G), Flat(x)};
    ACCEL_FLAT_BUFFER y = Flat(out);
    // Only the address matters: a callback that is not null is answered with
    // ACCEL_STATUS_UNSUPPORTED, so the int is never called.
    int callback = 0;
    ACCEL_SERVICE_HANDLE symmetric = Handle(Device, AccelServiceSymmetric, 0);
    EXPECT_EQ(Table.DhPhase1(nullptr, nullptr, nullptr, &data, &y), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(Table.DhPhase1(symmetric, nullptr, nullptr, &data, &y), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(Table.DhPhase2(Asymmetric, nullptr, nullptr, nullptr, &y), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(Table.DhPhase2(Asymmetric, nullptr, nullptr, &data, nullptr), ACCEL_STATUS_INVALID_PARAM);
    EXPECT_EQ(Table.DhPhase1(Asymmetric, &callback, nullptr, &data, &y), ACCEL_STATUS_UNSUPPORTED);
    for (ULONG entry : {18u, 19u}) {
        SCOPED_TRACE(entry);
        // The fault covers one call, so the first Phase below meets it and the second does the
        // real work. Both add to the call count.
        ASSERT_EQ(HylAccelSetFault(Device, entry, ACCEL_STATUS_TIMEOUT, 1), STATUS_SUCCESS);
        ULONG64 before = Calls(Device, entry);
        Bytes first, second;
        EXPECT_EQ(Phase(entry, P, G, x, &first), ACCEL_STATUS_TIMEOUT);
        // The planned answer comes before any work: nothing is written.
        EXPECT_EQ(first, Bytes(GroupBytes, 0xEE));
        EXPECT_EQ(Phase(entry, P, G, x, &second), ACCEL_STATUS_SUCCESS);
        EXPECT_EQ(Calls(Device, entry), before + 2);
    }
}

} // namespace
