// OpenSSL's KDF test stanzas through the product's KDF by name: the TLS 1.0/1.1 PRF (MD5 and
// SHA-1 halves) and TLS 1.2's as "TLS_PRF" with CNG's label, seed, protocol and hash buffers,
// and X9.63 as "HASH" block by block, each block the hash of the secret, the 32-bit counter and
// the shared info. A stanza that holds a "Result" expects a refusal.
#include "cng_vectors_parts.h"

#include <stdexcept>

namespace cngvectors {

namespace {

// What a TLS PRF gives: the 48 bytes of a master secret.
constexpr size_t TlsPrfLength = 48;

// A "Ctrl." value: "hexseed:0102" as its bytes, "seed:master secret" as its text.
Bytes Control(const std::string& Value)
{
    size_t colon = Value.find(':');
    std::string kind = Value.substr(0, colon), text = Value.substr(colon + 1);
    return kind.rfind("hex", 0) == 0 ? Hex(text) : Bytes(text.begin(), text.end());
}

// The stanza's digest, "SHA256" of "digest:SHA256"; empty without one.
std::string DigestName(const CAVP_RECORD& Stanza)
{
    const std::string* digest = Stanza.Find("Ctrl.digest");
    return digest == nullptr ? "" : digest->substr(digest->find(':') + 1);
}

// The secret of "Ctrl.Secret" or "Ctrl.hexsecret"; empty without one.
Bytes SecretOf(const CAVP_RECORD& Stanza)
{
    for (const char* name : {"Ctrl.Secret", "Ctrl.hexsecret"}) {
        if (const std::string* secret = Stanza.Find(name)) {
            return Control(*secret);
        }
    }
    return {};
}

std::string StanzaLabel(const CAVP_RECORD& Stanza)
{
    return "stanza of line " + std::to_string(Stanza.Line);
}

std::string StanzaResult(const CAVP_RECORD& Stanza)
{
    return Stanza.Find("Result") != nullptr ? "invalid" : "valid";
}

BCryptBuffer Buffer(ULONG Type, Bytes& Bytes)
{
    return {Size(Bytes), Type, Data(Bytes)};
}

struct KdfScheme;
typedef void RUN_STANZA(KDF_DISPATCH_FN* Dispatch, const KdfScheme& Scheme, const CAVP_RECORD& Stanza,
    CNG_VECTOR_COUNTS* Counts);

struct KdfScheme {
    const char* File;
    const char* Name;
    RUN_STANZA* Run;
    ULONG Protocol; // the TLS PRF's protocol version, 0 for X9.63
};

// The label, the seeds in the stanza's order, the protocol and, for TLS 1.2, the hash. The PRF
// gives 48 bytes; a longer expected output is counted apart once those 48 are its first.
void RunTlsPrf(KDF_DISPATCH_FN* Dispatch, const KdfScheme& Scheme, const CAVP_RECORD& Stanza, CNG_VECTOR_COUNTS* Counts)
{
    std::vector<Bytes> data;
    std::vector<ULONG> types;
    for (const auto& [name, value] : Stanza.Fields) {
        bool label = name == "Ctrl.label";
        if (label || value.find("seed:") != std::string::npos) {
            data.push_back(Control(value));
            types.push_back(label ? KDF_TLS_PRF_LABEL : KDF_TLS_PRF_SEED);
        }
    }
    ULONG protocol = Scheme.Protocol;
    std::u16string hash = Wide(DigestName(Stanza));
    data.emplace_back((const UCHAR*)&protocol, (const UCHAR*)&protocol + sizeof(protocol));
    types.push_back(KDF_TLS_PRF_PROTOCOL);
    std::vector<BCryptBuffer> buffers;
    for (size_t i = 0; i < data.size(); i++) {
        buffers.push_back(Buffer(types[i], data[i]));
    }
    if (protocol == 0x0303 && !hash.empty()) {
        buffers.push_back({(ULONG)((hash.size() + 1) * sizeof(WCHAR)), KDF_HASH_ALGORITHM, (PVOID)hash.c_str()});
    }
    BCryptBufferDesc list = {BCRYPTBUFFER_VERSION, (ULONG)buffers.size(), buffers.data()};
    // A refusal's stanza names a placeholder output: it is asked as long as the PRF gives.
    std::string result = StanzaResult(Stanza);
    Bytes secret = SecretOf(Stanza), expected = Hex(Stanza.Get("Output"));
    Bytes output(result == "invalid" ? std::max(expected.size(), TlsPrfLength) : expected.size(), Pattern);
    ULONG length = 0;
    NTSTATUS status = Dispatch(BCRYPT_ECDH_P256_ALGORITHM, BCRYPT_KDF_TLS_PRF, Data(secret), Size(secret),
        &list, output.data(), Size(output), &length, 0);
    std::string notTaken = output.size() != TlsPrfLength ? Length(expected.size(), "an output") : "";
    if (NT_SUCCESS(status) && !notTaken.empty() && expected.size() > TlsPrfLength && length == TlsPrfLength &&
        std::equal(output.begin(), output.begin() + TlsPrfLength, expected.begin())) {
        Counts->Refused[notTaken + ", the first 48 given"]++;
        return;
    }
    Judge(Counts, StanzaLabel(Stanza), result, {status, Gives(output, length, expected), Untouched(output)}, notTaken);
}

// Block i of X9.63: "HASH" of the secret with the counter i and the shared info appended.
void RunX963(KDF_DISPATCH_FN* Dispatch, const KdfScheme&, const CAVP_RECORD& Stanza, CNG_VECTOR_COUNTS* Counts)
{
    std::string digest = DigestName(Stanza);
    if (digest == "SHA224") {
        Counts->Skipped["SHA-224, which \"HASH\" does not name"]++;
        return;
    }
    std::u16string hash = Wide(digest);
    Bytes secret = SecretOf(Stanza), expected = Hex(Stanza.Get("Output")), info;
    if (const std::string* shared = Stanza.Find("Ctrl.hexinfo")) {
        info = Control(*shared);
    }
    size_t block = Digest(digest, {}).size();
    Bytes derived;
    NTSTATUS status = STATUS_SUCCESS;
    for (ULONG counter = 1; derived.size() < expected.size() && NT_SUCCESS(status); counter++) {
        Bytes big = {(UCHAR)(counter >> 24), (UCHAR)(counter >> 16), (UCHAR)(counter >> 8), (UCHAR)counter};
        BCryptBuffer buffers[] = {
            {(ULONG)((hash.size() + 1) * sizeof(WCHAR)), KDF_HASH_ALGORITHM, (PVOID)hash.c_str()},
            Buffer(KDF_SECRET_APPEND, big),
            Buffer(KDF_SECRET_APPEND, info),
        };
        BCryptBufferDesc list = {BCRYPTBUFFER_VERSION, 3, buffers};
        Bytes output(block, Pattern);
        ULONG length = 0;
        status = Dispatch(BCRYPT_ECDH_P256_ALGORITHM, BCRYPT_KDF_HASH, Data(secret), Size(secret), &list,
            output.data(), Size(output), &length, 0);
        if (NT_SUCCESS(status) && length != block) {
            Fail(Counts, StanzaLabel(Stanza), "a block of " + std::to_string(length) + " bytes");
            return;
        }
        Append(&derived, output);
    }
    derived.resize(std::min(derived.size(), expected.size()));
    Judge(Counts, StanzaLabel(Stanza), StanzaResult(Stanza), {status, derived == expected, true});
}

const KdfScheme KdfSchemes[] = {
    {"evpkdf_tls11_prf.txt", "TLS_PRF, TLS 1.1", RunTlsPrf, 0x0302},
    {"evpkdf_tls12_prf.txt", "TLS_PRF, TLS 1.2", RunTlsPrf, 0x0303},
    {"evpkdf_x963.txt", "HASH block by block, X9.63", RunX963, 0},
};

} // namespace

} // namespace cngvectors

std::vector<CNG_VECTOR_COUNTS> RunKdfStanzaTables(KDF_DISPATCH_FN* Dispatch)
{
    using namespace cngvectors;
    std::vector<CNG_VECTOR_COUNTS> tables;
    for (const KdfScheme& scheme : KdfSchemes) {
        CNG_VECTOR_COUNTS counts;
        counts.Table = std::string(scheme.File) + " (" + scheme.Name + ", whole file)";
        try {
            for (const CAVP_RECORD& stanza : ReadCavpRecords(std::string(CNG_KDF_STANZAS_FOLDER) + "/" + scheme.File)) {
                if (stanza.Find("KDF") != nullptr) {
                    counts.Vectors++;
                    scheme.Run(Dispatch, scheme, stanza, &counts);
                }
            }
        } catch (const std::exception& e) {
            counts.Failures.push_back(std::string("the file could not be read: ") + e.what());
        }
        tables.push_back(std::move(counts));
    }
    return tables;
}
