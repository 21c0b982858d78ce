// Entries 44 and 45: TLS 1.2's published known answers, TLS 1.0 and 1.1 against OpenSSL's
// TLS1-PRF, the labels the device holds itself, its secret limits, argument checks and the
// fault plan.
#include "accel_fixture.h"
#include "openssl_kdf.h"

#include <string>

namespace {

// Drives the two TLS PRF entries through the device's interface table and compares their output
// with fixed vectors or with an OpenSSL derivation of the same inputs. The fixture opens one
// device with a symmetric service handle, Record builds the operation data, and Prf makes the call
// and watches the bytes behind the result. The last two tests cover refusals, then handle and
// pointer checks, call counts and injected faults. This array is indexed by label code minus 1, so
// its order must follow the codes.
const char* const HeldLabels[] = {"master secret", "key expansion", "client finished", "server finished"};

// Repeatable filler: byte i is i * 7 + 3 modulo 256, so it starts 3, 10, 17 and wraps at i = 37,
// where 262 becomes 6. A shorter pattern is a prefix of a longer one.
Bytes Pattern(size_t Length)
{
    Bytes bytes(Length);
    for (size_t i = 0; i < Length; i++) {
        bytes[i] = (UCHAR)(i * 7 + 3);
    }
    return bytes;
}

class AccelTls : public AccelTest {
protected:
    // The device must be added first, since both the table and the service handle are obtained
    // from it.
    void SetUp() override
    {
        Device = Add(0, 1, 1);
        Table = Interface(Device);
        Symmetric = Handle(Device, AccelServiceSymmetric, 0);
    }

    // The record points into the vectors passed in, which is why they are taken by non-const
    // reference: they must outlive the record and keep their size. The initializer is positional
    // and puts the seed before the label, unlike the parameters.
    static ACCEL_TLS_PRF_OP Record(ULONG Code, Bytes& Secret, Bytes& Label, Bytes& Seed, ULONG Length)
    {
        return ACCEL_TLS_PRF_OP{Code, 0, Flat(Secret), Flat(Seed), Length, 0, Flat(Label)};
    }

    // Entry 44 with HashId 0, else 45; Output as long as the result, behind which nothing is written.
    ACCEL_STATUS Prf(ULONG HashId, ACCEL_TLS_PRF_OP Data, Bytes* Output)
    {
        // The buffer is described at its full size, 16 bytes more than asked for, so an entry that
        // filled the whole output instead of ResultLength bytes would be caught. For a 48-byte
        // result, bytes 48 to 63 must still be 0xEE.
        Bytes room(Data.ResultLength + 16, 0xEE);
        ACCEL_FLAT_BUFFER result = Flat(room);
        ACCEL_STATUS status = HashId == AccelHashNone ? Table.TlsPrf(Symmetric, nullptr, nullptr, &Data, &result)
                                                      : Table.Tls12Prf(Symmetric, nullptr, nullptr, &Data, HashId, &result);
        // This runs for refused records too; with ResultLength 0 the whole room is guard bytes.
        EXPECT_EQ(Bytes(room.begin() + Data.ResultLength, room.end()), Bytes(16, 0xEE));
        room.resize(Data.ResultLength);
        *Output = room;
        return status;
    }

    ULONG Device = 0;
    ACCEL_INTERFACE Table{};
    ACCEL_SERVICE_HANDLE Symmetric = nullptr;
};

TEST_F(AccelTls, Tls12PrfGivesThePublishedAnswers)
{
    const struct {
        ULONG HashId;
        const char* Secret;
        const char* Seed;
        const char* Expected;
    } vectors[] = {
        {AccelHashSha256, "9bbe436ba940f017b17652849a71db35", "a0ba9f936cda311827a6f796ffd5198c",
            "e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9a46b4e14baf9af0fa022f7077d"
            "ef17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa48082d122ee42c5a72e5a5110fff70187347b66"},
        {AccelHashSha384, "b80b733d6ceefcdc71566ea48e5567df", "cd665cf6a8447dd6ff8b27555edb7465",
            "7b0c18e9ced410ed1804f2cfa34a336a1c14dffb4900bb5fd7942107e81c83cde9ca0faa60be9fe34f82b1233c9146a0e534cb400f"
            "ed2700884f9dc236f80edd8bfa961144c9e8d792eca722a7b32fc3d416d473ebc2c5fd4abfdad05d9184259b5bf8cd4d90fa0d31e2"
            "dec479e4f1a26066f2eea9a69236a3e52655c9e9aee691c8f3a26854308d5eaa3be85e0990703d73e56f"},
    };
    for (const auto& v : vectors) {
        SCOPED_TRACE(v.HashId);
        Bytes secret = FromHex(v.Secret), seed = FromHex(v.Seed), label = Text("test label");
        Bytes expected = FromHex(v.Expected), out;
        // The vector's own length sets ResultLength. The SHA256 answer has 100 bytes, three
        // 32-byte blocks and 4 bytes of a fourth, so cutting the last block is covered as well.
        ASSERT_EQ(Prf(v.HashId, Record(AccelTlsLabelGiven, secret, label, seed, (ULONG)expected.size()), &out),
            ACCEL_STATUS_SUCCESS);
        EXPECT_EQ(out, expected);
    }
}

TEST_F(AccelTls, PrfsEqualOpensslAndHeldLabelsAreTheirText)
{
    // The empty label goes with the held codes, which take their text from the device and not from
    // the record.
    Bytes seed = Pattern(64), none;
    // Odd lengths make the MD5 and SHA-1 halves overlap: 47 gives two halves of 24 sharing byte
    // 23, and 1 uses the same byte for both. 128 is the longest secret entry 44 takes.
    for (size_t length : {1, 47, 48, 127, 128}) {
        SCOPED_TRACE(length);
        Bytes secret = Pattern(length), out;
        for (ULONG code = AccelTlsLabelMasterSecret; code <= AccelTlsLabelServerFinished; code++) {
            Bytes text = Text(HeldLabels[code - 1]);
            ASSERT_EQ(Prf(AccelHashNone, Record(code, secret, none, seed, 48), &out), ACCEL_STATUS_SUCCESS);
            EXPECT_EQ(out, OpensslTlsPrf("MD5-SHA1", secret, text, seed, 48)) << code;
        }
        Bytes label = Text("any label");
        // 104 bytes is a multiple of neither digest: MD5 ends 8 bytes into its seventh block,
        // SHA-1 4 bytes into its sixth.
        ASSERT_EQ(Prf(AccelHashNone, Record(AccelTlsLabelGiven, secret, label, seed, 104), &out), ACCEL_STATUS_SUCCESS);
        EXPECT_EQ(out, OpensslTlsPrf("MD5-SHA1", secret, label, seed, 104));
    }
    const struct {
        ULONG HashId;
        const char* Digest;
        // The hash's HMAC block size in bytes, also the longest secret entry 45 accepts for it, so
        // each row tests a secret exactly at the limit.
        size_t Block;
    } hashes[] = {{AccelHashMd5, "MD5", 64}, {AccelHashSha1, "SHA1", 64}, {AccelHashSha256, "SHA256", 64},
        {AccelHashSha384, "SHA384", 128}, {AccelHashSha512, "SHA512", 128}};
    for (const auto& h : hashes) {
        SCOPED_TRACE(h.Digest);
        Bytes secret = Pattern(h.Block), out, none2;
        ASSERT_EQ(Prf(h.HashId, Record(AccelTlsLabelKeyExpansion, secret, none2, seed, 72), &out), ACCEL_STATUS_SUCCESS);
        EXPECT_EQ(out, OpensslTlsPrf(h.Digest, secret, Text("key expansion"), seed, 72));
    }
}

// Each row spoils one field of an otherwise valid record, so a wrong status points to one check.
TEST_F(AccelTls, RecordsBeyondTheDeviceAreRefused)
{
    Bytes seed = Pattern(32), label = Text("label"), none, out;
    // The long secrets are one byte over their limits: 128 for entry 44, 64 for SHA256 and 128 for
    // SHA384.
    Bytes longSecret = Pattern(129), sha256Long = Pattern(65), sha384Long = Pattern(129), secret = Pattern(48);
    const struct {
        const char* Name;
        ULONG HashId;
        ACCEL_TLS_PRF_OP Data;
    } refused[] = {
        {"a TLS 1.0 secret over 128 bytes", AccelHashNone, Record(AccelTlsLabelGiven, longSecret, label, seed, 48)},
        {"a SHA256 secret over its block", AccelHashSha256, Record(AccelTlsLabelGiven, sha256Long, label, seed, 48)},
        {"a SHA384 secret over its block", AccelHashSha384, Record(AccelTlsLabelGiven, sha384Long, label, seed, 48)},
        {"no secret", AccelHashNone, Record(AccelTlsLabelGiven, none, label, seed, 48)},
        {"label code 0", AccelHashNone, Record(0, secret, label, seed, 48)},
        {"label code 6", AccelHashSha256, Record(6, secret, label, seed, 48)},
        {"hash id 3", 3, Record(AccelTlsLabelGiven, secret, label, seed, 48)},
        {"no result", AccelHashSha256, Record(AccelTlsLabelGiven, secret, label, seed, 0)},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(Prf(r.HashId, r.Data, &out), ACCEL_STATUS_INVALID_PARAM) << r.Name;
    }
    ACCEL_TLS_PRF_OP data = Record(AccelTlsLabelGiven, secret, label, seed, 48);
    // One byte short of the 48 requested. The record itself is valid, so the size check is what
    // answers, with its own status.
    Bytes room(47);
    ACCEL_FLAT_BUFFER small = Flat(room);
    EXPECT_EQ(Table.TlsPrf(Symmetric, nullptr, nullptr, &data, &small), ACCEL_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(Table.Tls12Prf(Symmetric, nullptr, nullptr, &data, AccelHashSha256, &small), ACCEL_STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(room, Bytes(47, 0));
}

TEST_F(AccelTls, EntriesCheckTheirCallAndFollowThePlan)
{
    Bytes secret = Pattern(48), seed = Pattern(64), none, room(48);
    ACCEL_TLS_PRF_OP data = Record(AccelTlsLabelMasterSecret, secret, none, seed, 48);
    ACCEL_FLAT_BUFFER result = Flat(room);
    // The two lambdas give both entries one signature, fixing entry 45's hash to SHA256, so the
    // loop can put the same checks to each.
    auto tls10 = [&](ACCEL_SERVICE_HANDLE Handle, PVOID Callback, PVOID Data, PVOID Output) {
        return Table.TlsPrf(Handle, Callback, nullptr, Data, Output);
    };
    auto tls12 = [&](ACCEL_SERVICE_HANDLE Handle, PVOID Callback, PVOID Data, PVOID Output) {
        return Table.Tls12Prf(Handle, Callback, nullptr, Data, AccelHashSha256, Output);
    };
    ACCEL_SERVICE_HANDLE asymmetric = Handle(Device, AccelServiceAsymmetric, 0);
    // Its address only serves as a non-null callback; the call must be refused without using it.
    int callback = 0;
    for (ULONG entry : {44u, 45u}) {
        SCOPED_TRACE(entry);
        auto call = [&](ACCEL_SERVICE_HANDLE Handle, PVOID Callback, PVOID Data, PVOID Output) {
            return entry == 44 ? tls10(Handle, Callback, Data, Output) : tls12(Handle, Callback, Data, Output);
        };
        EXPECT_EQ(call(nullptr, nullptr, &data, &result), ACCEL_STATUS_INVALID_PARAM);
        EXPECT_EQ(call(asymmetric, nullptr, &data, &result), ACCEL_STATUS_INVALID_PARAM);
        EXPECT_EQ(call(Symmetric, nullptr, nullptr, &result), ACCEL_STATUS_INVALID_PARAM);
        EXPECT_EQ(call(Symmetric, nullptr, &data, nullptr), ACCEL_STATUS_INVALID_PARAM);
        EXPECT_EQ(call(Symmetric, &callback, &data, &result), ACCEL_STATUS_UNSUPPORTED);

        // Read after the refused calls above, so the difference covers just the three calls that
        // follow.
        ULONG64 before = Calls(Device, entry);
        // The plan makes the next two calls return RETRY; the third must run normally.
        ASSERT_EQ(HylAccelSetFault(Device, entry, ACCEL_STATUS_RETRY, 2), STATUS_SUCCESS);
        EXPECT_EQ(call(Symmetric, nullptr, &data, &result), ACCEL_STATUS_RETRY);
        EXPECT_EQ(call(Symmetric, nullptr, &data, &result), ACCEL_STATUS_RETRY);
        // A faulted call must leave the output alone.
        EXPECT_EQ(room, Bytes(48, 0));
        EXPECT_EQ(call(Symmetric, nullptr, &data, &result), ACCEL_STATUS_SUCCESS);
        // Calls answered by the fault plan count as well: two faults and one success.
        EXPECT_EQ(Calls(Device, entry), before + 3);
        EXPECT_EQ(room, OpensslTlsPrf(entry == 44 ? "MD5-SHA1" : "SHA256", secret, Text("master secret"), seed, 48));
        // Clears entry 44's result, or the untouched-output check would fail for entry 45. The
        // size stays the same, so result still points at valid storage.
        room.assign(48, 0);
    }
}

} // namespace
