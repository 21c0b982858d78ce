// PymProvTest.sys as the pymprovuser service of a real kernel host: client processes open "RSA",
// generate a key and sign through the software twin; the objects of a client are destroyed once,
// whether it closes them or is killed holding them.
#include "host_fixture.h"
#include "openssl_cli.h"

#include <bcrypt.h>

#include <hyl/hex.h>

#include <csignal>
#include <cstring>

#include <sys/wait.h>
#include <unistd.h>

namespace {

// The message and its SHA-256, which the client signs.
const char Message[] = "abc";
const char MessageHash[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

class PymProvFailover : public KernelHostTest {
protected:
    void SetUp() override
    {
        KernelHostTest::SetUp();
        ASSERT_NO_FATAL_FAILURE(InstallDriver("pymprovuser", PYMPROV_TEST_IMAGE_PATH, SERVICE_AUTO_START));
        ASSERT_NO_FATAL_FAILURE(StartHost());
    }

    // What the test family's destroy slots counted so far (0 before their first count).
    DWORD Count(const char16_t* Name)
    {
        HKEY key;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Services\\pymprovuser", 0, KEY_READ, &key)
            != ERROR_SUCCESS) {
            ADD_FAILURE() << "no service key";
            return 0;
        }
        DWORD value = 0;
        DWORD size = sizeof(value);
        DWORD type = 0;
        if (RegQueryValueExW(key, Name, nullptr, &type, (BYTE*)&value, &size) != ERROR_SUCCESS) {
            value = 0;
        }
        RegCloseKey(key);
        return value;
    }

    // The count once it reached Expected, or where it stood after a generous wait.
    DWORD CountReaching(const char16_t* Name, DWORD Expected)
    {
        DWORD count = Count(Name);
        for (int i = 0; i < 3000 && count < Expected; ++i) {
            usleep(10000);
            count = Count(Name);
        }
        return count;
    }

    void ExpectEachObjectDestroyedOnce()
    {
        EXPECT_EQ(Count(u"KeysCreated"), 1u);
        EXPECT_EQ(Count(u"KeysDestroyed"), 1u);
        EXPECT_EQ(Count(u"AlgorithmsClosed"), 1u);
    }

    // Stopping the host unloads the driver, which destroys whatever objects are left.
    void StopAndExpectNoSecondDestroy()
    {
        ASSERT_EQ(StopHost(), 0) << HostLog();
        std::string log = HostLog();
        EXPECT_NE(log.find("service pymprovuser: loaded"), std::string::npos) << log;
        EXPECT_NE(log.find("service pymprovuser: unloaded"), std::string::npos) << log;
        ExpectEachObjectDestroyedOnce();
    }
};

// The value of "NAME HEX" among the client's lines.
ByteVector Field(const std::string& Output, const std::string& Name)
{
    size_t at = Output.find(Name + " ");
    if (at == std::string::npos) {
        return {};
    }
    size_t start = at + Name.size() + 1;
    return FromHex(Output.substr(start, Output.find('\n', start) - start));
}

// The public key of an RSAPUBLICBLOB, as OpenSSL's PEM file Name.
void WritePublicKey(const OpensslCli& Cli, const ByteVector& Blob, const std::string& Name)
{
    BCRYPT_RSAKEY_BLOB header;
    ASSERT_GE(Blob.size(), sizeof(header));
    std::memcpy(&header, Blob.data(), sizeof(header));
    ASSERT_EQ(header.Magic, (ULONG)BCRYPT_RSAPUBLIC_MAGIC);
    ASSERT_EQ(Blob.size(), sizeof(header) + header.cbPublicExp + header.cbModulus);
    auto integer = [&](size_t Offset, ULONG Length) { return "INTEGER:0x" + HylHex(&Blob[Offset], Length) + "\n"; };
    Cli.WriteText(Name + ".cnf", "asn1=SEQUENCE:key\n[key]\nn=" +
                                     integer(sizeof(header) + header.cbPublicExp, header.cbModulus) +
                                     "e=" + integer(sizeof(header), header.cbPublicExp));
    ASSERT_TRUE(Cli.Run("asn1parse -genconf " + Name + ".cnf -out " + Name + ".der"));
    ASSERT_TRUE(Cli.Run("rsa -RSAPublicKey_in -inform DER -in " + Name + ".der -pubout -out " + Name));
}

TEST_F(PymProvFailover, SignsThroughTheSoftwareTwinWithASignatureOpensslVerifies)
{
    ClientResult client = RunClient({"sign", MessageHash});
    ASSERT_EQ(client.ExitCode, 0) << client.Output << HostLog();
    ByteVector signature = Field(client.Output, "signature");
    ASSERT_EQ(signature.size(), 128u) << client.Output;

    OpensslCli cli;
    ASSERT_NO_FATAL_FAILURE(WritePublicKey(cli, Field(client.Output, "public"), "key.pem"));
    cli.WriteText("message", Message);
    cli.Write("signature", signature);
    EXPECT_TRUE(cli.Run("dgst -sha256 -verify key.pem -signature signature message"));
    signature[64] ^= 1;
    cli.Write("signature", signature);
    EXPECT_FALSE(cli.Run("dgst -sha256 -verify key.pem -signature signature message"));

    // The client closed both objects itself; its exit finds nothing left to destroy.
    ExpectEachObjectDestroyedOnce();
    StopAndExpectNoSecondDestroy();
}

TEST_F(PymProvFailover, ObjectsOfAKilledClientAreDestroyedOnce)
{
    std::string line;
    pid_t client = StartClient({"hold", MessageHash}, &line);
    ASSERT_EQ(line, "holding") << HostLog();
    EXPECT_EQ(Count(u"KeysDestroyed"), 0u);
    EXPECT_EQ(Count(u"AlgorithmsClosed"), 0u);

    kill(client, SIGKILL);
    waitpid(client, nullptr, 0);
    EXPECT_EQ(CountReaching(u"KeysDestroyed", 1), 1u);
    EXPECT_EQ(CountReaching(u"AlgorithmsClosed", 1), 1u);
    StopAndExpectNoSecondDestroy();
}

}  // namespace
