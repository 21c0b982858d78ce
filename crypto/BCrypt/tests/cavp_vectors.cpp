// NIST's CAVP response files, as Debian's python3-cryptography-vectors installs them, run as
// tables over CNG's calls: AES in ECB, CBC, CFB8 and CFB128 (every known-answer and multi-block
// file, whole, the multi-block ones also in two calls over one IV buffer), FIPS 186-3's ECDSA and
// DSA signature verification, and SP 800-56A's static ECC key agreement with the concatenation
// KDF. Every case of a file is counted; what no call of the table carries is not run, by reason.
#include "cng_vectors_parts.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace cngvectors {

namespace {

struct CavpScheme;
typedef void RUN_CAVP(const CNG_VECTOR_CALLS& Calls, const CavpScheme& Scheme, const std::vector<CAVP_RECORD>& Records,
    CNG_VECTOR_COUNTS* Counts);

// A file under the package's folder and the way it runs; AES files also name their chaining
// mode, CFB's message block length (0 in other modes) and whether a message goes in two calls.
struct CavpScheme {
    std::string File;
    std::string Name;
    ULONG Kind;
    RUN_CAVP* Run;
    LPCWSTR Mode = nullptr;
    ULONG Step = 0;
    bool Split = false;
};

// "line N [section]": where the case stands in its file.
std::string CaseLabel(const CAVP_RECORD& Record)
{
    return "line " + std::to_string(Record.Line) + (Record.Section.empty() ? "" : " [" + Record.Section + "]");
}

// CAVP's "P (...)" or "F (...)".
std::string CaseResult(const CAVP_RECORD& Record)
{
    return Record.Get("Result").rfind("P", 0) == 0 ? "valid" : "invalid";
}

Bytes Part(const Bytes& Whole, size_t From, size_t To)
{
    return Bytes(Whole.begin() + (ptrdiff_t)From, Whole.begin() + (ptrdiff_t)To);
}

// ---- AES ----

// The message in two calls, the first of about half its whole units, both with one IV buffer:
// the second starts from the chain value the first wrote back.
Outcome InTwoCalls(const CNG_VECTOR_CALLS& Calls, bool Encrypt, PVOID Key, const Bytes& Input, size_t First, Bytes Iv,
    const Bytes& Expected)
{
    Crypted head = CryptOver(Calls, Encrypt, Key, Part(Input, 0, First), nullptr, &Iv, 0);
    if (!NT_SUCCESS(head.Status)) {
        return {head.Status, false, Untouched(head.Output)};
    }
    Crypted tail = CryptOver(Calls, Encrypt, Key, Part(Input, First, Input.size()), nullptr, &Iv, 0);
    bool right = Gives(head.Output, head.Length, Part(Expected, 0, First)) &&
                 Gives(tail.Output, tail.Length, Part(Expected, First, Expected.size()));
    return {tail.Status, right, Untouched(tail.Output)};
}

// Why a CFB call may be refused: only the software twin serves the mode, so with fail-over off
// nothing does.
const char CfbNotTaken[] = "CFB, which only the software twin serves";

// Every case of [ENCRYPT] and [DECRYPT] with its own key; CFB's step set on the key.
void RunAes(const CNG_VECTOR_CALLS& Calls, const CavpScheme& Scheme, const std::vector<CAVP_RECORD>& Records,
    CNG_VECTOR_COUNTS* Counts)
{
    Algorithm algorithm(Calls, BCRYPT_AES_ALGORITHM, BCRYPT_CHAINING_MODE, Scheme.Mode);
    if (!Opened(algorithm, Scheme.Name, Counts)) {
        return;
    }
    bool ecb = std::u16string_view(Scheme.Mode) == BCRYPT_CHAIN_MODE_ECB;
    bool cfb = std::u16string_view(Scheme.Mode) == BCRYPT_CHAIN_MODE_CFB;
    size_t unit = Scheme.Step != 0 ? Scheme.Step : 16;
    for (const CAVP_RECORD& record : Records) {
        Counts->Vectors++;
        bool encrypt = record.Section == "ENCRYPT";
        Bytes input = Hex(record.Get(encrypt ? "PLAINTEXT" : "CIPHERTEXT"));
        Bytes expected = Hex(record.Get(encrypt ? "CIPHERTEXT" : "PLAINTEXT"));
        Bytes iv = ecb ? Bytes() : Hex(record.Get("IV"));
        size_t first = input.size() / unit / 2 * unit;
        if (Scheme.Split && first == 0) {
            Counts->Skipped["a message of one unit, nothing to split"]++;
            continue;
        }
        Key key(Calls);
        NTSTATUS status = key.Generate(algorithm.Handle, Hex(record.Get("KEY")));
        ULONG step = Scheme.Step;
        if (NT_SUCCESS(status) && step != 0) {
            status = Calls.SetProperty(key.Handle, BCRYPT_MESSAGE_BLOCK_LENGTH, (PUCHAR)&step, sizeof(step), 0);
        }
        if (!NT_SUCCESS(status)) {
            Judge(Counts, CaseLabel(record), "valid", Refused(status));
            continue;
        }
        Outcome answer;
        if (Scheme.Split) {
            answer = InTwoCalls(Calls, encrypt, key.Handle, input, first, iv, expected);
        } else {
            Crypted done = CryptOver(Calls, encrypt, key.Handle, input, nullptr, &iv, 0);
            answer = {done.Status, Gives(done.Output, done.Length, expected), Untouched(done.Output)};
        }
        Judge(Counts, CaseLabel(record), "valid", answer, cfb ? CfbNotTaken : "");
    }
}

// The AES files: each mode's five kinds at the three key lengths, the multi-block ones twice.
std::vector<CavpScheme> AesSchemes()
{
    const struct {
        const char* Folder;
        const char* Prefix;
        LPCWSTR Mode;
        ULONG Step;
    } modes[] = {{"ECB", "ECB", BCRYPT_CHAIN_MODE_ECB, 0}, {"CBC", "CBC", BCRYPT_CHAIN_MODE_CBC, 0},
        {"CFB", "CFB8", BCRYPT_CHAIN_MODE_CFB, 1}, {"CFB", "CFB128", BCRYPT_CHAIN_MODE_CFB, 16}};
    std::vector<CavpScheme> schemes;
    for (const auto& mode : modes) {
        for (const char* kind : {"GFSbox", "KeySbox", "VarKey", "VarTxt", "MMT"}) {
            for (const char* bits : {"128", "192", "256"}) {
                std::string file = std::string("ciphers/AES/") + mode.Folder + "/" + mode.Prefix + kind + bits + ".rsp";
                std::string name = std::string("AES ") + mode.Prefix;
                schemes.push_back({file, name, CngVectorsSymmetric, RunAes, mode.Mode, mode.Step, false});
                if (std::string_view(kind) == "MMT") {
                    schemes.push_back({file, name + ", in two calls over one IV buffer", CngVectorsSymmetric, RunAes,
                        mode.Mode, mode.Step, true});
                }
            }
        }
    }
    return schemes;
}

// ---- ECDSA and ECDH on the curves of CNG's fixed-curve algorithms ----

struct FixedCurve {
    const char* Name;
    ULONG Coordinate;
    LPCWSTR Ecdsa;
    ULONG EcdsaPublic;
    LPCWSTR Ecdh;
    ULONG EcdhPublic;
    ULONG EcdhPrivate;
};

const FixedCurve FixedCurves[] = {
    {"P-256", 32, BCRYPT_ECDSA_P256_ALGORITHM, BCRYPT_ECDSA_PUBLIC_P256_MAGIC, BCRYPT_ECDH_P256_ALGORITHM,
        BCRYPT_ECDH_PUBLIC_P256_MAGIC, BCRYPT_ECDH_PRIVATE_P256_MAGIC},
    {"P-384", 48, BCRYPT_ECDSA_P384_ALGORITHM, BCRYPT_ECDSA_PUBLIC_P384_MAGIC, BCRYPT_ECDH_P384_ALGORITHM,
        BCRYPT_ECDH_PUBLIC_P384_MAGIC, BCRYPT_ECDH_PRIVATE_P384_MAGIC},
    {"P-521", 66, BCRYPT_ECDSA_P521_ALGORITHM, BCRYPT_ECDSA_PUBLIC_P521_MAGIC, BCRYPT_ECDH_P521_ALGORITHM,
        BCRYPT_ECDH_PUBLIC_P521_MAGIC, BCRYPT_ECDH_PRIVATE_P521_MAGIC},
};

// The curve's row and its algorithm opened through the calls, one per curve of the table.
struct CurveAlgorithms {
    std::vector<std::unique_ptr<Algorithm>> Handles;

    CurveAlgorithms(const CNG_VECTOR_CALLS& Calls, bool Ecdsa)
    {
        for (const FixedCurve& curve : FixedCurves) {
            Handles.push_back(std::make_unique<Algorithm>(Calls, Ecdsa ? curve.Ecdsa : curve.Ecdh, nullptr, nullptr));
        }
    }

    // The row of a curve CNG has a fixed-curve algorithm for; null for others.
    static const FixedCurve* Row(const std::string& Name)
    {
        for (const FixedCurve& curve : FixedCurves) {
            if (Name == curve.Name) {
                return &curve;
            }
        }
        return nullptr;
    }

    const Algorithm& Of(const FixedCurve* Curve) const { return *Handles[(size_t)(Curve - FixedCurves)]; }

    bool AllOpened(const std::string& Table, CNG_VECTOR_COUNTS* Counts) const
    {
        bool all = true;
        for (size_t i = 0; i < Handles.size(); i++) {
            all = Opened(*Handles[i], Table + " " + FixedCurves[i].Name, Counts) && all;
        }
        return all;
    }
};

// The one hash length no verification of the product takes, counted apart when refused.
std::string HashNotTaken(const std::string& Sha, size_t GroupLength)
{
    return Sha == "SHA-224" && GroupLength != 28 ? "a SHA-224 hash" : "";
}

// Each case's Q as an ECCPUBLICBLOB, its R || S over the hash of its message; hashes longer
// than the curve's order are the verification's to cut.
void RunEcdsaSigVer(const CNG_VECTOR_CALLS& Calls, const CavpScheme& Scheme, const std::vector<CAVP_RECORD>& Records,
    CNG_VECTOR_COUNTS* Counts)
{
    CurveAlgorithms algorithms(Calls, true);
    if (!algorithms.AllOpened(Scheme.Name, Counts)) {
        return;
    }
    for (const CAVP_RECORD& record : Records) {
        Counts->Vectors++;
        size_t comma = record.Section.find(',');
        std::string curveName = record.Section.substr(0, comma), sha = record.Section.substr(comma + 1);
        const FixedCurve* curve = CurveAlgorithms::Row(curveName);
        if (curve == nullptr) {
            Counts->Skipped[curveName + ", no fixed-curve algorithm"]++;
            continue;
        }
        ULONG coordinate = curve->Coordinate;
        Bytes x = Sized(Hex(record.Get("Qx")), coordinate), y = Sized(Hex(record.Get("Qy")), coordinate);
        Bytes r = Sized(Hex(record.Get("R")), coordinate), s = Sized(Hex(record.Get("S")), coordinate);
        if (x.empty() || y.empty() || r.empty() || s.empty()) {
            Fail(Counts, CaseLabel(record), "a number longer than the curve's");
            continue;
        }
        Key key(Calls);
        NTSTATUS status =
            key.Import(algorithms.Of(curve).Handle, BCRYPT_ECCPUBLIC_BLOB, Blob(BCRYPT_ECCKEY_BLOB{curve->EcdsaPublic,
                                                                                  coordinate}, {x, y}));
        if (NT_SUCCESS(status)) {
            Bytes hash = Digest(sha, Hex(record.Get("Msg"))), signature = r;
            Append(&signature, s);
            status = Calls.VerifySignature(key.Handle, nullptr, hash.data(), Size(hash), signature.data(),
                Size(signature), 0);
        }
        Judge(Counts, CaseLabel(record), CaseResult(record), {status, true, true}, HashNotTaken(sha, coordinate));
    }
}

// ---- DSA ----

// "mod = L=2048, N=224, SHA-256": L and the hash.
void ModSection(const std::string& Section, ULONG* Bits, std::string* Sha)
{
    size_t l = Section.find("L="), comma = Section.rfind(',');
    if (l == std::string::npos || comma == std::string::npos) {
        throw std::runtime_error("a section of no L and hash: " + Section);
    }
    *Bits = (ULONG)std::stoul(Section.substr(l + 2));
    *Sha = Section.substr(Section.find_first_not_of(' ', comma + 1));
}

// Each section's P, Q and G, then each case's Y with its R || S over the hash of its message.
void RunDsaSigVer(const CNG_VECTOR_CALLS& Calls, const CavpScheme& Scheme, const std::vector<CAVP_RECORD>& Records,
    CNG_VECTOR_COUNTS* Counts)
{
    Algorithm algorithm(Calls, BCRYPT_DSA_ALGORITHM, nullptr, nullptr);
    if (!Opened(algorithm, Scheme.Name, Counts)) {
        return;
    }
    Bytes p, q, g;
    for (const CAVP_RECORD& record : Records) {
        if (record.Find("Msg") == nullptr) {
            p = Hex(record.Get("P")), q = Hex(record.Get("Q")), g = Hex(record.Get("G"));
            continue;
        }
        Counts->Vectors++;
        ULONG bits = 0;
        std::string sha;
        ModSection(record.Section, &bits, &sha);
        size_t group = Stripped(q).size();
        Key key(Calls);
        NTSTATUS status =
            key.Import(algorithm.Handle, BCRYPT_DSA_PUBLIC_BLOB, DsaPublicKeyBlob(bits, p, q, g, Hex(record.Get("Y"))));
        if (NT_SUCCESS(status)) {
            Bytes hash = Digest(sha, Hex(record.Get("Msg")));
            Bytes signature = Sized(Hex(record.Get("R")), group);
            Append(&signature, Sized(Hex(record.Get("S")), group));
            status = Calls.VerifySignature(key.Handle, nullptr, hash.data(), Size(hash), signature.data(),
                Size(signature), 0);
        }
        Judge(Counts, CaseLabel(record), CaseResult(record), {status, true, true}, HashNotTaken(sha, group));
    }
}

// ---- ECC key agreement with the concatenation KDF ----

// SP 800-56A's parameter sets of the file's sections.
const struct {
    const char* Set;
    const char* Curve;
} ParameterSets[] = {{"EB", "P-224"}, {"EC", "P-256"}, {"ED", "P-384"}, {"EE", "P-521"}};

std::string CurveOfSet(const std::string& Set)
{
    for (const auto& set : ParameterSets) {
        if (Set == set.Set) {
            return set.Curve;
        }
    }
    throw std::runtime_error("a parameter set of no curve: " + Set);
}

// What the responder MACs, as SP 800-56A's tests build it: "Standard Test Message" and the nonce
// (the file's own MacData may be a changed one).
Bytes MacData(const Bytes& Nonce)
{
    std::string_view text = "Standard Test Message";
    Bytes data(text.begin(), text.end());
    Append(&data, Nonce);
    return data;
}

// The MAC of the tests' key confirmation with the derived keying material: HMAC-SHA-512, cut to
// the tag.
Bytes Tag(const Bytes& Keying, const Bytes& MacData, size_t Length)
{
    Bytes mac(EVP_MAX_MD_SIZE);
    size_t size = 0;
    if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA512", nullptr, Keying.data(), Keying.size(), MacData.data(),
            MacData.size(), mac.data(), mac.size(), &size) == nullptr) {
        return {};
    }
    mac.resize(std::min(size, Length));
    return mac;
}

// The IUT's static key pair with the CAVS's static public key, the secret derived with
// "SP800_56A_CONCAT" under the section's hash into the DKM's length, OtherInfo cut into the three
// buffers CNG concatenates; a case holds when it derives its DKM and the MAC over it is its tag.
void RunKas(const CNG_VECTOR_CALLS& Calls, const CavpScheme& Scheme, const std::vector<CAVP_RECORD>& Records,
    CNG_VECTOR_COUNTS* Counts)
{
    CurveAlgorithms algorithms(Calls, false);
    if (!algorithms.AllOpened(Scheme.Name, Counts)) {
        return;
    }
    for (const CAVP_RECORD& record : Records) {
        if (record.Find("COUNT") == nullptr) {
            continue;
        }
        Counts->Vectors++;
        size_t dash = record.Section.find(" - ");
        std::string curveName = CurveOfSet(record.Section.substr(0, dash)), sha = record.Section.substr(dash + 3);
        const FixedCurve* curve = CurveAlgorithms::Row(curveName);
        if (curve == nullptr) {
            Counts->Skipped[curveName + ", no fixed-curve algorithm"]++;
            continue;
        }
        ULONG coordinate = curve->Coordinate;
        auto number = [&](const char* Name) { return Sized(Hex(record.Get(Name)), coordinate); };
        Bytes ownX = number("QsIUTx"), ownY = number("QsIUTy"), d = number("dsIUT");
        Bytes peerX = number("QsCAVSx"), peerY = number("QsCAVSy");
        std::string label = CaseLabel(record), result = CaseResult(record);
        if (ownX.empty() || ownY.empty() || d.empty() || peerX.empty() || peerY.empty()) {
            Fail(Counts, label, "a number longer than the curve's");
            continue;
        }
        PVOID algorithm = algorithms.Of(curve).Handle;
        Key own(Calls), peer(Calls);
        Secret secret(Calls);
        NTSTATUS status = own.Import(algorithm, BCRYPT_ECCPRIVATE_BLOB,
            Blob(BCRYPT_ECCKEY_BLOB{curve->EcdhPrivate, coordinate}, {ownX, ownY, d}));
        if (NT_SUCCESS(status)) {
            status = peer.Import(algorithm, BCRYPT_ECCPUBLIC_BLOB,
                Blob(BCRYPT_ECCKEY_BLOB{curve->EcdhPublic, coordinate}, {peerX, peerY}));
        }
        if (NT_SUCCESS(status)) {
            status = Calls.SecretAgreement(own.Handle, peer.Handle, &secret.Handle, 0);
        }
        if (!NT_SUCCESS(status)) {
            Judge(Counts, label, result, Refused(status));
            continue;
        }
        std::u16string hash = CngHashName(sha);
        Bytes other = Hex(record.Get("OI")), keying = Hex(record.Get("DKM"));
        size_t third = other.size() / 3;
        Bytes algorithmId = Part(other, 0, third), partyU = Part(other, third, 2 * third);
        Bytes partyV = Part(other, 2 * third, other.size());
        BCryptBuffer list[] = {
            {(ULONG)((hash.size() + 1) * sizeof(WCHAR)), KDF_HASH_ALGORITHM, (PVOID)hash.c_str()},
            {Size(algorithmId), KDF_ALGORITHMID, algorithmId.data()},
            {Size(partyU), KDF_PARTYUINFO, partyU.data()},
            {Size(partyV), KDF_PARTYVINFO, partyV.data()},
        };
        BCryptBufferDesc parameters = {BCRYPTBUFFER_VERSION, 4, list};
        Bytes output(keying.size(), Pattern);
        ULONG length = 0;
        status = Calls.DeriveKey(secret.Handle, BCRYPT_KDF_SP80056A_CONCAT, &parameters, output.data(), Size(output),
            &length, 0);
        if (!NT_SUCCESS(status)) {
            Judge(Counts, label, result, {status, false, Untouched(output)});
            continue;
        }
        if (length != output.size()) {
            Fail(Counts, label, "derived " + std::to_string(length) + " bytes into " + std::to_string(output.size()));
            continue;
        }
        Bytes tag = Hex(record.Get("CAVSTag"));
        bool agreed = output == keying && Tag(output, MacData(Hex(record.Get("Nonce"))), tag.size()) == tag;
        if (agreed && result == "invalid") {
            Fail(Counts, label, "an invalid case's DKM and tag given");
        } else if (!agreed && result == "valid") {
            Fail(Counts, label, "another DKM than the case's");
        } else {
            Counts->Passed++;
        }
    }
}

std::vector<CavpScheme> Schemes()
{
    std::vector<CavpScheme> schemes = AesSchemes();
    schemes.push_back({"asymmetric/ECDSA/FIPS_186-3/SigVer.rsp", "ECDSA_P*", CngVectorsRegistered, RunEcdsaSigVer});
    schemes.push_back({"asymmetric/DSA/FIPS_186-3/SigVer.rsp", "DSA", CngVectorsDsa, RunDsaSigVer});
    schemes.push_back({"asymmetric/ECDH/KASValidityTest_ECCStaticUnified_KDFConcat_NOKC_resp.fax",
        "ECDH_P*, SP800_56A_CONCAT", CngVectorsRegistered, RunKas});
    return schemes;
}

} // namespace

void RunCavpTables(const CNG_VECTOR_CALLS& Calls, ULONG Kinds, std::vector<CNG_VECTOR_COUNTS>* Tables)
{
    for (const CavpScheme& scheme : Schemes()) {
        if ((scheme.Kind & Kinds) == 0) {
            continue;
        }
        CNG_VECTOR_COUNTS counts;
        counts.Table = scheme.File + " (" + scheme.Name + ", whole file)";
        try {
            scheme.Run(Calls, scheme, ReadCavpRecords(std::string(CNG_CAVP_FOLDER) + "/" + scheme.File), &counts);
        } catch (const std::exception& e) {
            counts.Failures.push_back(std::string("the file could not be read: ") + e.what());
        }
        Tables->push_back(std::move(counts));
    }
}

} // namespace cngvectors
