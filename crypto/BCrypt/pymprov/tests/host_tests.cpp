// PymProv.sys as the pymprovuser service of a real kernel host, opened by separate client
// processes whose malformed requests are answered in the request's header, and beside the
// simulator's HylAccel.sys signing and deriving TLS master secrets on its accelerator.
#include "host_fixture.h"
#include "openssl_kdf.h"
#include "rsa_fixed_key.h"
#include "rsa_keys.h"

#include <pymprotocol.h>

#include <hyl/hex.h>

namespace {

class PymProvService : public KernelHostTest {
protected:
    // The header of a request, Size as given, then Extra zero bytes.
    static std::string Request(ULONG Opcode, ULONG Size, PYM_HANDLE Handle, size_t Extra = 0)
    {
        std::vector<UCHAR> bytes(sizeof(PYM_REQUEST_HEADER) + Extra);
        PYM_REQUEST_HEADER header = {Opcode, (NTSTATUS)0x12345678, Size, Handle};
        std::memcpy(bytes.data(), &header, sizeof(header));
        return HylHex(bytes.data(), bytes.size());
    }

    std::string Send(const std::string& Hex, ULONG OutputLength = 0)
    {
        ClientResult result = RunProgram({PYMPROV_CLIENT_PATH, "request", Hex, std::to_string(OutputLength)});
        EXPECT_EQ(result.ExitCode, 0) << result.Output;
        return result.Output;
    }

    static std::string Answer(DWORD Error, NTSTATUS Status)
    {
        char text[64];
        std::snprintf(text, sizeof(text), "error %u status %08X", (unsigned)Error, (unsigned)Status);
        return text;
    }
};

TEST_F(PymProvService, LoadsAndAnswersMalformedRequestsInTheirHeader)
{
    InstallDriver("pymprovuser", PYMPROV_IMAGE_PATH, SERVICE_AUTO_START);
    StartHost();
    EXPECT_EQ(RunClient({"open", "PYMPROVUSER", "C0000000"}).Output, "error 0");
    EXPECT_EQ(RunClient({"open", "pymprovuser", "C0000000"}, 1000).Output, "error 0");

    const ULONG header = sizeof(PYM_REQUEST_HEADER);
    // The I/O succeeds and the header carries the request's own status.
    EXPECT_EQ(Send(Request(99, header, 0)), Answer(0, STATUS_NOT_SUPPORTED));
    EXPECT_EQ(Send(Request(PYM_OPCODE_DESTROY_KEY, header + 1, 0)), Answer(0, STATUS_INVALID_PARAMETER));
    EXPECT_EQ(Send(Request(PYM_OPCODE_SIGN_HASH, header, 0)), Answer(0, STATUS_INVALID_PARAMETER));
    // A handle this process does not hold.
    EXPECT_EQ(Send(Request(PYM_OPCODE_DESTROY_KEY, header, 0x1234)), Answer(0, STATUS_NOT_FOUND));
    // Too short to carry a size: the I/O itself fails and the header is left alone.
    EXPECT_EQ(Send(Request(99, header, 0).substr(0, 16)), Answer(ERROR_INVALID_PARAMETER, 0x12345678));

    ASSERT_EQ(StopHost(), 0) << HostLog();
    std::string log = HostLog();
    EXPECT_NE(log.find("service pymprovuser: loaded"), std::string::npos) << log;
    EXPECT_NE(log.find("service pymprovuser: unloaded"), std::string::npos) << log;
}

TEST_F(PymProvService, SignsWithAnImportedKeyOnTheAcceleratorForAClientProcess)
{
    InstallDriver("HylAccel", HYLACCEL_IMAGE_PATH, SERVICE_SYSTEM_START);
    InstallDriver("pymprovuser", PYMPROV_IMAGE_PATH, SERVICE_AUTO_START);
    StartHost();
    // SHA-256 of "abc".
    ClientResult client = RunProgram(
        {PYMPROV_CLIENT_PATH, "import-sign", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"});
    ASSERT_EQ(client.ExitCode, 0) << client.Output << HostLog();
    ASSERT_EQ(client.Output.rfind("signature ", 0), 0u) << client.Output;
    ByteVector signature = FromHex(client.Output.substr(sizeof("signature ") - 1));
    ASSERT_EQ(signature.size(), 256u) << client.Output;

    OpensslCli cli;
    ASSERT_NO_FATAL_FAILURE(WriteOpensslKey(cli, ParseFullBlob(FromHex(FixedRsaFullPrivateBlobHex)), "fixed"));
    cli.WriteText("message", "abc");
    cli.Write("signature", signature);
    EXPECT_TRUE(cli.Run("dgst -sha256 -verify fixed.pub -signature signature message"));
    signature[100] ^= 1;
    cli.Write("signature", signature);
    EXPECT_FALSE(cli.Run("dgst -sha256 -verify fixed.pub -signature signature message"));

    // The private operation was the accelerator's, once; the client's verification its public one.
    ClientResult status = RunProgram({ACCELCTL_PATH, "status"});
    EXPECT_NE(status.Output.find("  entry 16: 1 call\n"), std::string::npos) << status.Output;
    EXPECT_NE(status.Output.find("  entry 15: 1 call\n"), std::string::npos) << status.Output;

    ASSERT_EQ(StopHost(), 0) << HostLog();
}

TEST_F(PymProvService, DerivesTlsMasterSecretsOnTheAcceleratorForAClientProcess)
{
    // Before Windows 10 the PRF runs on the accelerator.
    setenv("HYL_WINDOWS_VERSION", "6.3", 1);
    InstallDriver("HylAccel", HYLACCEL_IMAGE_PATH, SERVICE_SYSTEM_START);
    InstallDriver("pymprovuser", PYMPROV_IMAGE_PATH, SERVICE_AUTO_START);
    StartHost();
    unsetenv("HYL_WINDOWS_VERSION");
    // NIST's first P-256 shared secret, which the client's key pair agrees.
    ByteVector z = FromHex("46fc62106420ff012e54a434fbdd2d25ccc5852060561e68040dd7778997bd7b");
    ByteVector seed(64);
    for (size_t i = 0; i < seed.size(); i++) {
        seed[i] = (UCHAR)(i * 5 + 1);
    }
    const struct {
        const char* Protocol;
        const char* Digest;
    } protocols[] = {{"769", "MD5-SHA1"}, {"771", "SHA256"}};
    for (const auto& p : protocols) {
        ClientResult client =
            RunProgram({PYMPROV_CLIENT_PATH, "tls-prf", p.Protocol, "master secret", HylHex(seed.data(), seed.size())});
        ASSERT_EQ(client.ExitCode, 0) << client.Output << HostLog();
        ByteVector expected = OpensslTlsPrf(p.Digest, z, Text("master secret"), seed, 48);
        EXPECT_EQ(client.Output, "derived " + HylHex(expected.data(), expected.size())) << p.Protocol;
    }
    ClientResult status = RunProgram({ACCELCTL_PATH, "status"});
    EXPECT_NE(status.Output.find("  entry 44: 1 call\n"), std::string::npos) << status.Output;
    EXPECT_NE(status.Output.find("  entry 45: 1 call\n"), std::string::npos) << status.Output;

    ASSERT_EQ(StopHost(), 0) << HostLog();
}

// RFC 7748's X25519 for a client process on the named-curve family: the secret comes back in the
// agreement's reply, from the accelerator's Montgomery entry.
TEST_F(PymProvService, AgreesX25519OnTheAcceleratorForAClientProcess)
{
    InstallDriver("HylAccel", HYLACCEL_IMAGE_PATH, SERVICE_SYSTEM_START);
    InstallDriver("pymprovuser", PYMPROV_IMAGE_PATH, SERVICE_AUTO_START);
    StartHost();
    ClientResult client = RunProgram({PYMPROV_CLIENT_PATH, "x25519",
        "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
        "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
        "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"});
    ASSERT_EQ(client.ExitCode, 0) << client.Output << HostLog();
    EXPECT_EQ(client.Output, "secret 4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742 software 0");
    ClientResult status = RunProgram({ACCELCTL_PATH, "status"});
    EXPECT_NE(status.Output.find("  entry 33: 1 call\n"), std::string::npos) << status.Output;
    ASSERT_EQ(StopHost(), 0) << HostLog();
}

// The AES self test from a client process runs on the simulator's accelerator and reports
// success in the first word of its record.
TEST_F(PymProvService, RunsTheAesSelfTestOnTheAcceleratorForAClientProcess)
{
    InstallDriver("HylAccel", HYLACCEL_IMAGE_PATH, SERVICE_SYSTEM_START);
    InstallDriver("pymprovuser", PYMPROV_IMAGE_PATH, SERVICE_AUTO_START);
    StartHost();
    char code[16];
    std::snprintf(code, sizeof(code), "%08X", (unsigned)IOCTL_PYM_SELF_TEST_AES);
    ClientResult client = RunProgram({PYMPROV_CLIENT_PATH, "control", code, "64"});
    ASSERT_EQ(client.ExitCode, 0) << client.Output << HostLog();
    EXPECT_EQ(client.Output, "error 0 output " + std::string(2 * sizeof(PYM_SELF_TEST_RESULT), '0'));
    EXPECT_EQ(RunProgram({PYMPROV_CLIENT_PATH, "control", code, "16"}).Output, "error 122 output ");

    // Each of the three tests encrypted and decrypted on the accelerator.
    ClientResult status = RunProgram({ACCELCTL_PATH, "status"});
    EXPECT_NE(status.Output.find("  entry 0: 6 calls\n"), std::string::npos) << status.Output;

    ASSERT_EQ(StopHost(), 0) << HostLog();
}

}  // namespace
