// Wycheproof's vector files (wycheproof/ beside this file) and NIST's CAVP response files run as
// tables through CNG's calls, as an application makes them: every vector of a file, a valid one
// giving its expected output, an invalid one refused with the caller's output buffer as it was,
// an acceptable one either way. What a vector asks that the calls do not take (a GCM nonce other
// than 12 bytes, a 64-byte XTS key, ...) is counted apart by its reason, what no CNG blob can
// carry is skipped by its reason.
#pragma once

#include <bcrypt_provider.h>

#include <map>
#include <string>
#include <vector>

// The calls a table makes, in the shape of CNG's provider functions: BCrypt* through the
// router, UPymProv's fronts, or PYMProv's cipher table. A table of a kind uses only its calls.
struct CNG_VECTOR_CALLS {
    BCryptOpenAlgorithmProviderFn OpenAlgorithmProvider;
    BCryptCloseAlgorithmProviderFn CloseAlgorithmProvider;
    BCryptGetPropertyFn GetProperty;
    BCryptSetPropertyFn SetProperty;
    BCryptGenerateSymmetricKeyFn GenerateSymmetricKey;
    BCryptImportKeyPairFn ImportKeyPair;
    BCryptDestroyKeyFn DestroyKey;
    BCryptEncryptFn Encrypt;
    BCryptDecryptFn Decrypt;
    BCryptVerifySignatureFn VerifySignature;
    BCryptSecretAgreementFn SecretAgreement;
    BCryptDeriveKeyFn DeriveKey;
    BCryptDestroySecretFn DestroySecret;
};

// BCrypt* on the provider CNG picks for each algorithm (Provider null) or on the one named.
CNG_VECTOR_CALLS BCryptVectorCalls(LPCWSTR Provider);

// What a table needs of the calls: AES keys, or the asymmetric algorithms that the installer
// registers (ECDSA, ECDH, RSA), or DSA.
enum CNG_VECTOR_KIND : ULONG {
    CngVectorsSymmetric = 1,
    CngVectorsRegistered = 2,
    CngVectorsDsa = 4,
    CngVectorsAsymmetric = CngVectorsRegistered | CngVectorsDsa,
};

struct CNG_VECTOR_COUNTS {
    std::string Table; // the file and the scheme that ran it
    ULONG Vectors = 0;
    ULONG Passed = 0;
    std::map<std::string, ULONG> Refused; // refused for a length the calls do not take, by reason
    std::map<std::string, ULONG> Skipped; // not run, by reason
    std::vector<std::string> Failures;    // "tcId N (comment): what came back"

    ULONG Run() const;
};

// Every table of the kinds given, in order; a file that cannot be read is one failure.
std::vector<CNG_VECTOR_COUNTS> RunCngVectorTables(const CNG_VECTOR_CALLS& Calls, ULONG Kinds);

// One line for a reader: "TABLE [ROUTE]: N vectors, T taken, P passed; not taken ...; not run ...".
std::string CngVectorSummary(const CNG_VECTOR_COUNTS& Counts, const std::string& Route);

// A table holds when it ran vectors and none came back wrong.
inline bool CngVectorTableHeld(const CNG_VECTOR_COUNTS& Counts)
{
    return Counts.Run() > 0 && Counts.Failures.empty();
}

// A KDF of the product by name over secret bytes, in the shape of PYMProv's KdfDispatch.
typedef NTSTATUS KDF_DISPATCH_FN(LPCWSTR AlgorithmName, LPCWSTR KdfName, const UCHAR* Secret, ULONG SecretLength,
    BCryptBufferDesc* ParameterList, PUCHAR Output, ULONG OutputLength, PULONG ResultLength, ULONG Flags);

// OpenSSL's KDF stanzas (openssl-kdf/ beside this file) through Dispatch: the TLS 1.0/1.1 and
// 1.2 PRFs as "TLS_PRF", X9.63 as "HASH" block by block.
std::vector<CNG_VECTOR_COUNTS> RunKdfStanzaTables(KDF_DISPATCH_FN* Dispatch);
