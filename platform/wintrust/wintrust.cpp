// Authenticode checks of files (wintrust.dll): the primary signature's digest and chain checked by
// osslsigncode against the machine's trusted roots, its chain against the disallowed certificates.
#include <softpub.h>
#include <windows.h>

#include <hyl/machine.h>
#include <hyl/windows_path.h>

#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

const GUID GenericVerifyV2 = WINTRUST_ACTION_GENERIC_VERIFY_V2;

// The output of a tool's run is bounded; its verdicts come first and last.
#define TOOL_OUTPUT_LIMIT (1 << 20)

LONG Fail(LONG Result, DWORD LastError)
{
    SetLastError(LastError);
    return Result;
}

// Runs osslsigncode with Arguments (never a shell); its exit status and what it printed.
bool RunSigningTool(std::vector<std::string> Arguments, int* Status, std::string* Output)
{
    int pipes[2];
    if (pipe2(pipes, O_CLOEXEC) != 0) {
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipes[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipes[1], 2);
    Arguments.insert(Arguments.begin(), "osslsigncode");
    std::vector<char*> argv;
    for (std::string& argument : Arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    pid_t pid;
    int error = posix_spawnp(&pid, "osslsigncode", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipes[1]);
    if (error != 0) {
        close(pipes[0]);
        return false;
    }
    char block[4096];
    for (ssize_t length; (length = read(pipes[0], block, sizeof(block))) != 0;) {
        if (length < 0 && errno == EINTR) {
            continue;
        }
        if (length < 0) {
            break;
        }
        if (Output->size() < TOOL_OUTPUT_LIMIT) {
            Output->append(block, (size_t)length);
        }
    }
    close(pipes[0]);
    while (waitpid(pid, Status, 0) < 0 && errno == EINTR) {
    }
    return true;
}

// Installer packages (compound files) and images are the forms that carry a signature.
DWORD SubjectForm(const std::string& Path, bool* Signable)
{
    int fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT ? ERROR_FILE_NOT_FOUND : errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : ERROR_ACCESS_DENIED;
    }
    unsigned char head[8] = {};
    ssize_t length = read(fd, head, sizeof(head));
    close(fd);
    static const unsigned char compound[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    *Signable = (length == 8 && std::memcmp(head, compound, 8) == 0) || (length >= 2 && head[0] == 'M' && head[1] == 'Z');
    return ERROR_SUCCESS;
}

// The certificates of one of the machine's stores (a PEM bundle); none when it cannot be read.
std::vector<X509*> ReadStore(const char* Name)
{
    std::vector<X509*> certificates;
    FILE* file = std::fopen(hyl::MachinePath((std::string("certificates/") + Name).c_str()).c_str(), "r");
    if (file == nullptr) {
        return certificates;
    }
    while (X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr)) {
        certificates.push_back(certificate);
    }
    std::fclose(file);
    return certificates;
}

void FreeCertificates(std::vector<X509*>& Certificates)
{
    for (X509* certificate : Certificates) {
        X509_free(certificate);
    }
    Certificates.clear();
}

// Whether Issuer signed Subject: its name and key identifier fit, and its key verifies the signature.
bool Issued(X509* Issuer, X509* Subject)
{
    return X509_check_issued(Issuer, Subject) == X509_V_OK && X509_verify(Subject, X509_get0_pubkey(Issuer)) == 1;
}

bool Among(X509* Certificate, const std::vector<X509*>& Certificates)
{
    for (X509* other : Certificates) {
        if (X509_cmp(Certificate, other) == 0) {
            return true;
        }
    }
    return false;
}

// The certificates carried in the file's signature, with references of their own.
std::vector<X509*> CarriedCertificates(const std::string& Path)
{
    std::vector<X509*> carried;
    char folder[] = "/tmp/hyl-wintrust-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        return carried;
    }
    std::string signature = std::string(folder) + "/signature.der";
    int status = -1;
    std::string output;
    if (RunSigningTool({"extract-signature", "-in", Path, "-out", signature}, &status, &output) && status == 0) {
        BIO* input = BIO_new_file(signature.c_str(), "rb");
        PKCS7* pkcs7 = input != nullptr ? d2i_PKCS7_bio(input, nullptr) : nullptr;
        STACK_OF(X509)* certificates = pkcs7 != nullptr && PKCS7_type_is_signed(pkcs7) ? pkcs7->d.sign->cert : nullptr;
        for (int i = 0; certificates != nullptr && i < sk_X509_num(certificates); ++i) {
            X509* certificate = sk_X509_value(certificates, i);
            if (X509_up_ref(certificate) == 1) {
                carried.push_back(certificate);
            }
        }
        PKCS7_free(pkcs7);
        BIO_free(input);
    }
    unlink(signature.c_str());
    rmdir(folder);
    return carried;
}

// Whether the signature's chain holds a disallowed certificate: one carried in the signature, one
// of the trusted store that issued a certificate of the chain (a root is rarely carried), or the
// issuer of one of them.
bool SignatureDisallowed(const std::string& Path)
{
    std::vector<X509*> disallowed = ReadStore("Disallowed.pem");
    if (disallowed.empty()) {
        return false;
    }
    std::vector<X509*> chain = CarriedCertificates(Path);
    std::vector<X509*> trusted = ReadStore("Root.pem");
    // Each trusted certificate joins the chain at most once, so this ends after as many rounds.
    for (bool grown = true; grown;) {
        grown = false;
        for (X509*& candidate : trusted) {
            bool issuesOne = false;
            for (size_t i = 0; i < chain.size() && !issuesOne; ++i) {
                issuesOne = X509_cmp(candidate, chain[i]) != 0 && Issued(candidate, chain[i]);
            }
            if (issuesOne && !Among(candidate, chain)) {
                chain.push_back(candidate);
                candidate = nullptr;
                grown = true;
            }
        }
        std::erase(trusted, nullptr);
    }
    bool found = false;
    for (size_t i = 0; i < chain.size() && !found; ++i) {
        for (X509* refused : disallowed) {
            found = found || X509_cmp(chain[i], refused) == 0 || Issued(refused, chain[i]);
        }
    }
    FreeCertificates(trusted);
    FreeCertificates(chain);
    FreeCertificates(disallowed);
    return found;
}

LONG VerifyFile(const std::string& Path)
{
    bool signable = false;
    if (DWORD error = SubjectForm(Path, &signable); error != ERROR_SUCCESS) {
        return Fail(TRUST_E_NOSIGNATURE, error);
    }
    if (!signable) {
        return Fail(TRUST_E_NOSIGNATURE, (DWORD)TRUST_E_SUBJECT_FORM_UNKNOWN);
    }
    std::string roots = hyl::MachinePath("certificates/Root.pem");
    if (access(roots.c_str(), R_OK) != 0) {
        roots = "/dev/null"; // no trusted root: nothing chains
    }
    int status = -1;
    std::string output;
    // The primary signature decides, as the default policy has it: the tool's overall verdict
    // passes a file whose nested signature chains although its primary one does not.
    if (!RunSigningTool({"verify", "-index", "0", "-in", Path, "-CAfile", roots, "-TSA-CAfile", roots}, &status,
            &output)) {
        return Fail(TRUST_E_SYSTEM_ERROR, ERROR_FILE_NOT_FOUND);
    }
    if (output.find("has no signature") != std::string::npos || output.find("No signature found") != std::string::npos) {
        return Fail(TRUST_E_NOSIGNATURE, (DWORD)TRUST_E_NOSIGNATURE);
    }
    if (output.find("MISMATCH") != std::string::npos) {
        return Fail(TRUST_E_BAD_DIGEST, (DWORD)TRUST_E_BAD_DIGEST);
    }
    if (SignatureDisallowed(Path)) {
        return Fail(TRUST_E_EXPLICIT_DISTRUST, (DWORD)TRUST_E_EXPLICIT_DISTRUST);
    }
    bool verified = WIFEXITED(status) && WEXITSTATUS(status) == 0 && output.find("Succeeded") != std::string::npos;
    return verified ? Fail(ERROR_SUCCESS, ERROR_SUCCESS) : Fail(TRUST_E_SUBJECT_NOT_TRUSTED, (DWORD)TRUST_E_SUBJECT_NOT_TRUSTED);
}

// What VERIFY leaves for CLOSE to release.
struct VerificationState {
    LONG Result;
};

} // namespace

HYL_PLATFORM_API LONG WinVerifyTrust(HWND hwnd, GUID* pgActionID, LPVOID pWVTData)
{
    auto* data = (WINTRUST_DATA*)pWVTData;
    if (pgActionID == nullptr || !IsEqualGUID(*pgActionID, GenericVerifyV2)) {
        return Fail(TRUST_E_ACTION_UNKNOWN, (DWORD)TRUST_E_ACTION_UNKNOWN);
    }
    if (data == nullptr || data->cbStruct != sizeof(WINTRUST_DATA) || data->dwUnionChoice != WTD_CHOICE_FILE
        || data->pFile == nullptr || data->pFile->cbStruct != sizeof(WINTRUST_FILE_INFO)) {
        return Fail(ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER);
    }
    if (data->dwStateAction == WTD_STATEACTION_CLOSE) {
        delete (VerificationState*)data->hWVTStateData;
        data->hWVTStateData = nullptr;
        return Fail(ERROR_SUCCESS, ERROR_SUCCESS);
    }
    if (data->dwUIChoice != WTD_UI_NONE || data->fdwRevocationChecks != WTD_REVOKE_NONE || data->pFile->hFile != nullptr
        || (data->dwStateAction != WTD_STATEACTION_VERIFY && data->dwStateAction != WTD_STATEACTION_IGNORE)) {
        std::fprintf(stderr, "hyl: WinVerifyTrust: a user interface, revocation checks or a file handle are not supported\n");
        return Fail(ERROR_INVALID_PARAMETER, ERROR_INVALID_PARAMETER);
    }
    std::string path;
    DWORD error = data->pFile->pcwszFilePath != nullptr ? hyl::LinuxPathOf(data->pFile->pcwszFilePath, &path)
                                                        : ERROR_INVALID_PARAMETER;
    LONG result = error == ERROR_SUCCESS ? VerifyFile(path) : Fail(TRUST_E_NOSIGNATURE, error);
    DWORD lastError = GetLastError();
    if (data->dwStateAction == WTD_STATEACTION_VERIFY) {
        delete (VerificationState*)data->hWVTStateData;
        data->hWVTStateData = (HANDLE) new VerificationState{result};
    }
    SetLastError(lastError);
    return result;
}
