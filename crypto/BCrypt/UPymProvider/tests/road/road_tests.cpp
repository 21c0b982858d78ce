// The crypto road end to end: an application that names no provider reaches UPymProv through
// CNG's default context, and UPymProv reaches PymProv.sys in a real kernel host on the
// simulator's accelerator. Every key, signature, ciphertext and derived key is checked with
// OpenSSL's command line both ways, and accelctl shows the work reached the device.
#include "road_machine.h"
#include "rsa_keys.h"

#include <bcrypt.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <csignal>
#include <sys/wait.h>

namespace {

// An elliptic curve as OpenSSL names it and as CNG's blobs carry it.
struct Curve {
    const char* Scheme;
    const char* Openssl;
    ULONG Coordinate;
    ULONG PublicMagic;
};

const Curve SignatureCurves[] = {
    {"ecdsa-p256", "prime256v1", 32, BCRYPT_ECDSA_PUBLIC_P256_MAGIC},
    {"ecdsa-p384", "secp384r1", 48, BCRYPT_ECDSA_PUBLIC_P384_MAGIC},
    {"ecdsa-p521", "secp521r1", 66, BCRYPT_ECDSA_PUBLIC_P521_MAGIC},
    {"ecdsa-named", "secp384r1", 48, BCRYPT_ECDSA_PUBLIC_GENERIC_MAGIC},
};
const Curve AgreementCurves[] = {
    {"ecdh-p256", "prime256v1", 32, BCRYPT_ECDH_PUBLIC_P256_MAGIC},
    {"ecdh-p384", "secp384r1", 48, BCRYPT_ECDH_PUBLIC_P384_MAGIC},
    {"ecdh-p521", "secp521r1", 66, BCRYPT_ECDH_PUBLIC_P521_MAGIC},
    {"ecdh-named", "secp384r1", 48, BCRYPT_ECDH_PUBLIC_GENERIC_MAGIC},
    {"ecdh-x25519", "X25519", 32, BCRYPT_ECDH_PUBLIC_GENERIC_MAGIC},
};

// Curve25519's blobs carry the u-coordinate as X (in RFC 7748's byte order) and a zero Y.
bool IsX25519(const Curve& C)
{
    return std::strcmp(C.Openssl, "X25519") == 0;
}

const std::string RsaPss = " -pkeyopt rsa_padding_mode:pss -pkeyopt rsa_pss_saltlen:32 -pkeyopt digest:sha256";
const std::string RsaPkcs1 = " -pkeyopt digest:sha256";
const std::string RsaOaep =
    " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_oaep_label:726f6164";
const std::string RsaNone = " -pkeyopt rsa_padding_mode:none";

ByteVector Header(ULONG Magic, ULONG Length)
{
    ULONG words[2] = {Magic, Length};
    return ByteVector((PUCHAR)words, (PUCHAR)words + sizeof(words));
}

// The file's INTEGERs, each as Length big-endian bytes one after the other (a signature r || s).
ByteVector Concatenated(const std::vector<ByteVector>& Numbers, size_t Length)
{
    ByteVector bytes;
    for (const ByteVector& number : Numbers) {
        Append(&bytes, Padded(number, Length));
    }
    return bytes;
}

// The peer: OpenSSL's keys, signatures and ciphertexts in the application's folder, and the
// checks of what the application wrote there.
class Peer {
public:
    OpensslCli Cli;

    void Prepare()
    {
        ByteVector hash = FromHex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
        Cli.Write("hash", hash);
        Cli.WriteText("plain", "the crypto road");
        ByteVector raw(256);
        for (size_t i = 1; i < raw.size(); i++) {
            raw[i] = (UCHAR)(i * 7 + 3);
        }
        Cli.Write("raw", raw);
        PrepareRsa();
        for (const Curve& c : SignatureCurves) {
            PrepareEcc(c, true);
        }
        for (const Curve& c : AgreementCurves) {
            PrepareEcc(c, false);
        }
        PrepareDsa();
        PrepareDh();
    }

    void Check(int Round)
    {
        std::string r = std::to_string(Round) + ".";
        SCOPED_TRACE("round " + std::to_string(Round));
        CheckRsa(r);
        for (const Curve& c : SignatureCurves) {
            CheckSignature(r + c.Scheme, EccPublicKey(c, r + c.Scheme + ".pub"), c.Coordinate);
        }
        CheckSignature(r + "dsa", DsaPublicKey(r + "dsa.pub"), DsaGroup);
        for (const Curve& c : AgreementCurves) {
            CheckAgreement(r + c.Scheme, c.Scheme, EccPublicKey(c, r + c.Scheme + ".pub"));
        }
        CheckAgreement(r + "dh", "dh", DhPublicKey(r + "dh.pub"));
    }

private:
    void PrepareRsa()
    {
        RsaNumbers key = OpensslGeneratedKey(Cli, 2048, "rsa");
        Cli.Write("rsa.blob", MakeBlob(key, 2, 2048));
        ASSERT_TRUE(Cli.Run("pkeyutl -sign -inkey rsa.pem -in hash -out rsa.pkcs1.sig" + RsaPkcs1));
        ASSERT_TRUE(Cli.Run("pkeyutl -sign -inkey rsa.pem -in hash -out rsa.pss.sig" + RsaPss));
        ASSERT_TRUE(Cli.Run("pkeyutl -encrypt -pubin -inkey rsa.pub -in plain -out rsa.pkcs1.enc"));
        ASSERT_TRUE(Cli.Run("pkeyutl -encrypt -pubin -inkey rsa.pub -in plain -out rsa.oaep.enc" + RsaOaep));
        ASSERT_TRUE(Cli.Run("pkeyutl -encrypt -pubin -inkey rsa.pub -in raw -out rsa.none.enc" + RsaNone));
    }

    // Signatures (Signing) or agreements: the peer's key NAME.pem and its public blob NAME.pub;
    // a signature of the hash as r || s in NAME.sig.
    void PrepareEcc(const Curve& C, bool Signing)
    {
        std::string name = C.Scheme;
        std::string generate =
            IsX25519(C) ? "genpkey -algorithm X25519" : "ecparam -genkey -noout -name " + std::string(C.Openssl);
        ASSERT_TRUE(Cli.Run(generate + " -out " + name + ".pem"));
        ASSERT_TRUE(Cli.Run("pkey -in " + name + ".pem -pubout -outform DER -out " + name + ".spki"));
        ByteVector spki = Cli.Read(name + ".spki");
        ByteVector blob = Header(C.PublicMagic, C.Coordinate);
        blob.insert(blob.end(), spki.end() - (IsX25519(C) ? 1 : 2) * C.Coordinate, spki.end());
        blob.resize(8 + 2 * C.Coordinate);
        Cli.Write(name + ".pub", blob);
        if (Signing) {
            ASSERT_TRUE(Cli.Run("pkeyutl -sign -inkey " + name + ".pem -in hash -out " + name + ".sig.der"));
            Cli.Write(name + ".sig", Concatenated(Cli.Integers(name + ".sig.der"), C.Coordinate));
        }
    }

    // A 2048-bit key with a 256-bit group; its public blob as version 2 with a zero seed.
    void PrepareDsa()
    {
        ASSERT_TRUE(Cli.Run("genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048 "
                            "-pkeyopt dsa_paramgen_q_bits:256 -out dsa.param"));
        ASSERT_TRUE(Cli.Run("genpkey -paramfile dsa.param -out dsa.pem"));
        ASSERT_TRUE(Cli.Run("dsa -in dsa.pem -outform DER -out dsa.der"));
        std::vector<ByteVector> n = Cli.Integers("dsa.der"); // version, p, q, g, y, x
        ASSERT_EQ(n.size(), 6u);
        BCRYPT_DSA_KEY_BLOB_V2 header = {BCRYPT_DSA_PUBLIC_MAGIC_V2, DsaKey, DSA_HASH_ALGORITHM_SHA256, DSA_FIPS186_3,
            DsaGroup, DsaGroup, {}};
        ByteVector blob((PUCHAR)&header, (PUCHAR)&header + sizeof(header));
        Append(&blob, ByteVector(DsaGroup, 0));
        Append(&blob, Padded(n[2], DsaGroup));
        Append(&blob, Concatenated({n[1], n[3], n[4]}, DsaKey));
        Cli.Write("dsa.pub", blob);
        ASSERT_TRUE(Cli.Run("pkeyutl -sign -inkey dsa.pem -in hash -out dsa.sig.der"));
        Cli.Write("dsa.sig", Concatenated(Cli.Integers("dsa.sig.der"), DsaGroup));
    }

    // The 2048-bit MODP group: its parameters for the application's key, the peer's public blob.
    void PrepareDh()
    {
        ASSERT_TRUE(Cli.Run("genpkey -algorithm DH -pkeyopt group:modp_2048 -out dh.pem"));
        ASSERT_TRUE(Cli.Run("pkey -in dh.pem -pubout -outform DER -out dh.spki"));
        std::vector<ByteVector> group = Cli.Integers("dh.spki", 3);
        std::vector<ByteVector> y = Cli.Integers("dh.spki", 0, "-strparse " + std::to_string(BitStringAt("dh.spki")));
        ASSERT_EQ(group.size(), 2u);
        ASSERT_EQ(y.size(), 1u);
        ByteVector parameters = Header(sizeof(BCRYPT_DH_PARAMETER_HEADER) + 2 * DhKey, BCRYPT_DH_PARAMETERS_MAGIC);
        ULONG length = DhKey;
        parameters.insert(parameters.end(), (PUCHAR)&length, (PUCHAR)&length + sizeof(length));
        Append(&parameters, Concatenated(group, DhKey));
        Cli.Write("dh.parameters", parameters);
        ByteVector blob = Header(BCRYPT_DH_PUBLIC_MAGIC, DhKey);
        Append(&blob, Concatenated({group[0], group[1], y[0]}, DhKey));
        Cli.Write("dh.pub", blob);
        DhGroup = group;
    }

    // Where a DER file's first BIT STRING begins, as asn1parse counts.
    size_t BitStringAt(const std::string& Name)
    {
        std::string listing = Cli.Output("asn1parse -inform DER -in " + Name);
        size_t line = listing.find("BIT STRING");
        size_t start = listing.rfind('\n', line);
        return std::stoul(listing.substr(start == std::string::npos ? 0 : start + 1));
    }

    // A DER file OpenSSL's ASN.1 generator makes from a configuration; its name.
    std::string Generated(const std::string& Name, const std::string& Configuration)
    {
        Cli.WriteText(Name + ".cnf", Configuration);
        EXPECT_TRUE(Cli.Run("asn1parse -genconf " + Name + ".cnf -out " + Name + ".der")) << Configuration;
        return Name + ".der";
    }

    static std::string Integer(const ByteVector& Number)
    {
        return "INTEGER:0x" + HylHex(Number.data(), Number.size());
    }

    ByteVector Blob(const std::string& Name, size_t Length)
    {
        ByteVector blob = Cli.Read(Name);
        EXPECT_EQ(blob.size(), Length) << Name;
        blob.resize(Length);
        return blob;
    }

    // The application's public ECC blob NAME as a DER public key file for OpenSSL.
    std::string EccPublicKey(const Curve& C, const std::string& Name)
    {
        ByteVector blob = Blob(Name, 8 + 2 * C.Coordinate);
        EXPECT_EQ(blob.size() >= 4 ? *(const ULONG*)blob.data() : 0, C.PublicMagic) << Name;
        ByteVector point(blob.begin() + 8, blob.end());
        if (IsX25519(C)) {
            EXPECT_EQ(ByteVector(point.begin() + C.Coordinate, point.end()), ByteVector(C.Coordinate, 0)) << Name;
            return Generated(Name, "asn1=SEQUENCE:spki\n[spki]\nalg=SEQUENCE:alg\nkey=FORMAT:HEX,BITSTRING:" +
                                       HylHex(point.data(), C.Coordinate) + "\n[alg]\noid=OID:X25519\n");
        }
        return Generated(Name, "asn1=SEQUENCE:spki\n[spki]\nalg=SEQUENCE:alg\nkey=FORMAT:HEX,BITSTRING:04" +
                                   HylHex(point.data(), point.size()) +
                                   "\n[alg]\noid=OID:id-ecPublicKey\ncurve=OID:" + C.Openssl + "\n");
    }

    // The application's version-2 DSA public blob NAME as a DER public key file.
    std::string DsaPublicKey(const std::string& Name)
    {
        ByteVector blob = Blob(Name, sizeof(BCRYPT_DSA_KEY_BLOB_V2) + 2 * DsaGroup + 3 * DsaKey);
        const UCHAR* q = blob.data() + sizeof(BCRYPT_DSA_KEY_BLOB_V2) + DsaGroup;
        const UCHAR* p = q + DsaGroup;
        auto number = [](const UCHAR* At, size_t Length) { return Stripped(ByteVector(At, At + Length)); };
        return Generated(Name, "asn1=SEQUENCE:spki\n[spki]\nalg=SEQUENCE:alg\nkey=BITWRAP," +
                                   Integer(number(p + 2 * DsaKey, DsaKey)) +
                                   "\n[alg]\noid=OID:dsaEncryption\nparameters=SEQUENCE:pqg\n[pqg]\np=" +
                                   Integer(number(p, DsaKey)) + "\nq=" + Integer(number(q, DsaGroup)) +
                                   "\ng=" + Integer(number(p + DsaKey, DsaKey)) + "\n");
    }

    // The application's DH public blob NAME as a DER public key file of the peer's group.
    std::string DhPublicKey(const std::string& Name)
    {
        ByteVector blob = Blob(Name, 8 + 3 * DhKey);
        EXPECT_EQ(ByteVector(blob.begin() + 8, blob.begin() + 8 + 2 * DhKey), Concatenated(DhGroup, DhKey)) << Name;
        ByteVector y = Stripped(ByteVector(blob.begin() + 8 + 2 * DhKey, blob.end()));
        return Generated(Name, "asn1=SEQUENCE:spki\n[spki]\nalg=SEQUENCE:alg\nkey=BITWRAP," + Integer(y) +
                                   "\n[alg]\noid=OID:dhKeyAgreement\nparameters=SEQUENCE:pg\n[pg]\np=" +
                                   Integer(DhGroup[0]) + "\ng=" + Integer(DhGroup[1]) + "\n");
    }

    // The application's signature R.NAME.sig of the hash, r || s, verified by OpenSSL with its
    // public key, and refused once a byte is changed.
    void CheckSignature(const std::string& Name, const std::string& PublicKey, size_t Half)
    {
        ByteVector signature = Blob(Name + ".sig", 2 * Half);
        for (int changed = 0; changed < 2; changed++) {
            ByteVector r(signature.begin(), signature.begin() + Half), s(signature.begin() + Half, signature.end());
            std::string der = Generated(Name + ".sig", "asn1=SEQUENCE:sig\n[sig]\nr=" + Integer(Stripped(r)) +
                                                           "\ns=" + Integer(Stripped(s)) + "\n");
            EXPECT_EQ(Cli.Run("pkeyutl -verify -pubin -keyform DER -inkey " + PublicKey + " -in hash -sigfile " + der),
                changed == 0)
                << Name;
            signature[Half / 2] ^= 1;
        }
    }

    // OpenSSL agrees the secret of the peer's key with the application's public key (a DH secret
    // as long as the group's prime, as CNG keeps it); the application's R.NAME.z is its SHA-256,
    // R.NAME.sha1 its SHA-1 and R.NAME.raw the secret little-endian (X25519's is so already).
    void CheckAgreement(const std::string& Name, const std::string& PeerKey, const std::string& PublicKey)
    {
        std::string padded = PeerKey == "dh" ? " -pkeyopt dh_pad:1" : "";
        ASSERT_TRUE(Cli.Run("pkeyutl -derive -inkey " + PeerKey + ".pem -peerkey " + PublicKey +
                            " -peerform DER -out " + Name + ".secret" + padded))
            << Name;
        ASSERT_TRUE(Cli.Run("dgst -sha256 -binary -out " + Name + ".expected " + Name + ".secret"));
        EXPECT_EQ(Cli.Read(Name + ".z"), Cli.Read(Name + ".expected")) << Name;
        ASSERT_TRUE(Cli.Run("dgst -sha1 -binary -out " + Name + ".sha1.expected " + Name + ".secret"));
        EXPECT_EQ(Cli.Read(Name + ".sha1"), Cli.Read(Name + ".sha1.expected")) << Name;
        ByteVector secret = Cli.Read(Name + ".secret");
        ByteVector raw = PeerKey == "ecdh-x25519" ? secret : ByteVector(secret.rbegin(), secret.rend());
        EXPECT_EQ(Cli.Read(Name + ".raw"), raw) << Name;
    }

    // The application's RSA public blob NAME as a PEM public key file.
    std::string RsaPublicKey(const std::string& Name)
    {
        ByteVector blob = Cli.Read(Name);
        BCRYPT_RSAKEY_BLOB header = {};
        EXPECT_GE(blob.size(), sizeof(header)) << Name;
        blob.resize(std::max(blob.size(), sizeof(header)));
        std::memcpy(&header, blob.data(), sizeof(header));
        EXPECT_EQ(header.Magic, BCRYPT_RSAPUBLIC_MAGIC);
        EXPECT_EQ(blob.size(), sizeof(header) + header.cbPublicExp + header.cbModulus) << Name;
        blob.resize(sizeof(header) + header.cbPublicExp + header.cbModulus);
        const UCHAR* e = blob.data() + sizeof(header);
        std::string der = Generated(Name, "asn1=SEQUENCE:key\n[key]\nn=" +
                                              Integer(Stripped(ByteVector(e + header.cbPublicExp,
                                                  e + header.cbPublicExp + header.cbModulus))) +
                                              "\ne=" + Integer(Stripped(ByteVector(e, e + header.cbPublicExp))) + "\n");
        EXPECT_TRUE(Cli.Run("rsa -RSAPublicKey_in -inform DER -in " + der + " -pubout -out " + Name + ".pem"));
        return Name + ".pem";
    }

    bool Verifies(const std::string& PublicKey, const std::string& Signature, const std::string& Options)
    {
        return Cli.Run("pkeyutl -verify -pubin -inkey " + PublicKey + " -in hash -sigfile " + Signature + Options);
    }

    // The peer's key signed, decrypted and encrypted as OpenSSL does; the generated keys' public
    // halves verify their signatures.
    void CheckRsa(const std::string& R)
    {
        EXPECT_TRUE(Verifies("rsa.pub", R + "rsa.pkcs1.sig", RsaPkcs1));
        EXPECT_TRUE(Verifies("rsa.pub", R + "rsa.pss.sig", RsaPss));
        const struct {
            const char* Padding;
            const char* Message;
            const std::string& Options;
        } paddings[] = {{"pkcs1", "plain", ""}, {"oaep", "plain", RsaOaep}, {"none", "raw", RsaNone}};
        for (const auto& p : paddings) {
            std::string name = R + "rsa." + p.Padding;
            EXPECT_EQ(Cli.Read(name + ".dec"), Cli.Read(p.Message)) << name;
            ASSERT_TRUE(Cli.Run("pkeyutl -decrypt -inkey rsa.pem -in " + name + ".enc -out " + name + ".opened" +
                                p.Options))
                << name;
            EXPECT_EQ(Cli.Read(name + ".opened"), Cli.Read(p.Message)) << name;
        }
        std::string generated = RsaPublicKey(R + "rsa-gen.pub");
        EXPECT_TRUE(Verifies(generated, R + "rsa-gen.pss.sig", RsaPss));
        // The generated key's private half, exported, opens what the key encrypted.
        ASSERT_NO_FATAL_FAILURE(WriteOpensslKey(Cli, ParseFullBlob(Cli.Read(R + "rsa-gen.blob")), R + "rsa-gen.key"));
        for (const auto& p : paddings) {
            std::string name = R + "rsa-gen." + p.Padding;
            ASSERT_TRUE(Cli.Run("pkeyutl -decrypt -inkey " + R + "rsa-gen.key.der -keyform DER -in " + name +
                                ".enc -out " + name + ".opened" + p.Options))
                << name;
            EXPECT_EQ(Cli.Read(name + ".opened"), Cli.Read(p.Message)) << name;
        }
        std::string signing = RsaPublicKey(R + "rsa-sign.pub");
        EXPECT_TRUE(Verifies(signing, R + "rsa-sign.pkcs1.sig", RsaPkcs1));
        EXPECT_TRUE(Verifies(signing, R + "rsa-sign.pss.sig", RsaPss));
        EXPECT_FALSE(Verifies(signing, R + "rsa-gen.pss.sig", RsaPss));
    }

    static constexpr ULONG DsaKey = 256, DsaGroup = 32, DhKey = 256;
    std::vector<ByteVector> DhGroup;
};

// The application's report: "R NAME STATUS" per call.
struct Report {
    std::map<std::string, NTSTATUS> Calls;
    std::vector<std::string> Lines;

    explicit Report(const std::string& Path)
    {
        std::ifstream file(Path);
        std::string round, name, status;
        while (file >> round >> name >> status) {
            Calls[round + " " + name] = (NTSTATUS)std::stoul(status, nullptr, 16);
            Lines.push_back(round + " " + name + " " + status);
        }
    }

    // The calls of the round whose status is not success.
    std::string Failures(int Round) const
    {
        std::string failures, prefix = std::to_string(Round) + " ";
        for (const std::string& line : Lines) {
            if (line.rfind(prefix, 0) == 0 && line.substr(line.size() - 8) != "00000000") {
                failures += line + "\n";
            }
        }
        return failures;
    }

    size_t Count(int Round, const std::string& Suffix, NTSTATUS Status) const
    {
        size_t count = 0;
        for (const auto& [call, status] : Calls) {
            if (call.rfind(std::to_string(Round) + " ", 0) == 0 && call.ends_with(Suffix) && status == Status) {
                count++;
            }
        }
        return count;
    }
};

class UPymProvRoad : public CryptoRoadMachine {
protected:
    void SetUp() override
    {
        KernelHostTest::SetUp();
        InstallRoad();
        ASSERT_NO_FATAL_FAILURE(ThePeer.Prepare());
    }

    ClientResult Application(int Rounds, const char* Provider = nullptr)
    {
        std::vector<std::string> command = {HOST_TEST_CLIENT_PATH, ThePeer.Cli.Folder, std::to_string(Rounds)};
        if (Provider != nullptr) {
            command.push_back(Provider);
        }
        return RunProgram(command);
    }

    // Waits for a client started with StartClient: its exit code, or -1 when it did not end in
    // time (it is killed then).
    static int Finished(pid_t Client)
    {
        for (int i = 0; i < 1200; i++) {
            int status = 0;
            if (waitpid(Client, &status, WNOHANG) == Client) {
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        kill(Client, SIGKILL);
        waitpid(Client, nullptr, 0);
        return -1;
    }

    Report TheReport() const { return Report(ThePeer.Cli.Path("report")); }

    // Waits until the application has reported a call of the round.
    void WaitForRound(int Round) const
    {
        for (int i = 0; i < 600 && TheReport().Count(Round, "", STATUS_SUCCESS) == 0; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    Peer ThePeer;
};

// With no kernel host, UPymProv has no device: no algorithm of it opens, while the software
// provider named by the application still serves every family.
TEST_F(UPymProvRoad, WithoutAMachineUPymProvOpensNothingAndThePrimitiveProviderStillServes)
{
    ASSERT_NO_FATAL_FAILURE(RegisterProvider());
    ClientResult primitive = Application(1, "Microsoft Primitive Provider");
    ASSERT_EQ(primitive.ExitCode, 0) << primitive.Output;
    EXPECT_EQ(TheReport().Failures(0), "");
    ThePeer.Check(0);

    ClientResult unnamed = Application(2);
    ASSERT_EQ(unnamed.ExitCode, 0) << unnamed.Output;
    // Every open of the round went to UPymProv and failed as a provider without its device does.
    Report report = TheReport();
    std::string failures = report.Failures(1);
    EXPECT_EQ(report.Count(1, ".open", STATUS_UNSUCCESSFUL), 12u) << failures;
    EXPECT_EQ(std::count(failures.begin(), failures.end(), '\n'), 12) << failures;
}

TEST_F(UPymProvRoad, EveryFamilyReachesTheAcceleratorForAnApplicationThatNamesNoProvider)
{
    ASSERT_NO_FATAL_FAILURE(RegisterProvider());
    StartHost();
    // The software provider named: nothing reaches the device.
    ClientResult primitive = Application(1, "Microsoft Primitive Provider");
    ASSERT_EQ(primitive.ExitCode, 0) << primitive.Output;
    std::string status = RunProgram({ACCELCTL_PATH, "status"}).Output;
    for (const auto& work : DeviceWork) {
        EXPECT_EQ(EntryCalls(status, work.Entry), 0u) << work.Work << "\n" << status;
    }

    ClientResult application = Application(2);
    ASSERT_EQ(application.ExitCode, 0) << application.Output << HostLog();
    for (int round = 0; round < 2; round++) {
        EXPECT_EQ(TheReport().Failures(round), "");
        ThePeer.Check(round);
    }
    status = RunProgram({ACCELCTL_PATH, "status"}).Output;
    for (const auto& work : DeviceWork) {
        EXPECT_GT(EntryCalls(status, work.Entry), 0u) << work.Work << "\n" << status;
    }
    ASSERT_EQ(StopHost(), 0) << HostLog();
}

// The device goes while the application works on: the kernel fails over and every result of
// every round stays right.
TEST_F(UPymProvRoad, AnAcceleratorRemovedMidRunLeavesEveryResultRight)
{
    ASSERT_NO_FATAL_FAILURE(RegisterProvider());
    StartHost();
    std::string first;
    pid_t application = StartClient({ThePeer.Cli.Folder, "3"}, &first);
    EXPECT_EQ(first, "round 0");
    WaitForRound(1);
    // The device has done the first round's private operations when it goes.
    EXPECT_GT(EntryCalls(RunProgram({ACCELCTL_PATH, "status"}).Output, 16), 0u);
    EXPECT_EQ(RunProgram({ACCELCTL_PATH, "remove", "0"}).ExitCode, 0) << HostLog();
    ASSERT_EQ(Finished(application), 0) << HostLog();
    Report report = TheReport();
    for (int round = 0; round < 3; round++) {
        EXPECT_EQ(report.Failures(round), "") << round;
        ThePeer.Check(round);
    }
    std::string status = RunProgram({ACCELCTL_PATH, "status"}).Output;
    EXPECT_EQ(status.find("device 0"), std::string::npos) << status;
    ASSERT_EQ(StopHost(), 0) << HostLog();
}

// The host goes while the application works on: every call returns a status, the application
// ends by itself, and the rounds after the host has gone open nothing of UPymProv.
TEST_F(UPymProvRoad, AHostStoppedMidRunEndsEveryCallWithAStatus)
{
    ASSERT_NO_FATAL_FAILURE(RegisterProvider());
    StartHost();
    std::string first;
    pid_t application = StartClient({ThePeer.Cli.Folder, "4"}, &first);
    EXPECT_EQ(first, "round 0");
    WaitForRound(1);
    EXPECT_EQ(StopHost(), 0);
    ASSERT_EQ(Finished(application), 0);
    Report report = TheReport();
    EXPECT_EQ(report.Failures(0), "");
    // The last round began with no host: each of its families failed to open, with the status
    // of a provider without its device.
    std::string last = report.Failures(3);
    EXPECT_EQ(report.Count(3, ".open", STATUS_UNSUCCESSFUL), (size_t)std::count(last.begin(), last.end(), '\n'))
        << last;
    EXPECT_GT(report.Count(3, ".open", STATUS_UNSUCCESSFUL), 0u);
    EXPECT_EQ(report.Count(3, "", STATUS_SUCCESS), 0u) << last;
}


// With software fail-over off, in UPymProv and in PymProv.sys alike, nothing has a software
// twin: every call of the round succeeds and checks out all the same, so the accelerator served
// each one; once the device is gone, each scheme's first key is refused.
TEST_F(UPymProvRoad, WithSoftwareFailOverOffTheAcceleratorServesEveryCall)
{
    ASSERT_NO_FATAL_FAILURE(RegisterProvider());
    ASSERT_NO_FATAL_FAILURE(DisableSoftwareFailOver());
    StartHost();
    ClientResult application = Application(1);
    ASSERT_EQ(application.ExitCode, 0) << application.Output << HostLog();
    EXPECT_EQ(TheReport().Failures(0), "");
    ThePeer.Check(0);

    EXPECT_EQ(RunProgram({ACCELCTL_PATH, "remove", "0"}).ExitCode, 0) << HostLog();
    application = Application(2);
    ASSERT_EQ(application.ExitCode, 0) << application.Output;
    Report report = TheReport();
    std::string failures = report.Failures(1);
    EXPECT_EQ(report.Count(1, "", STATUS_NOT_SUPPORTED), 12u) << failures;
    EXPECT_EQ(std::count(failures.begin(), failures.end(), '\n'), 12) << failures;
    ASSERT_EQ(StopHost(), 0) << HostLog();
}
} // namespace
