// Authenticode checks of files (wintrust.dll): the primary signature's digest and chain checked by
// osslsigncode against the machine's trusted roots, its chain against the disallowed certificates.
#include <softpub.h>
#include <windows.h>

#include <hyl/machine.h>
#include <hyl/windows_path.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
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

// Runs osslsigncode with Arguments (never a shell) from the fixed place the build found it: a
// tool earlier on the caller's PATH would decide the verdict. Its exit status and what it printed.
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
    int error = posix_spawn(&pid, HYL_SIGNING_TOOL, &actions, nullptr, argv.data(), environ);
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

void FreeCertificates(std::vector<X509*>& Certificates)
{
    for (X509* certificate : Certificates) {
        X509_free(certificate);
    }
    Certificates.clear();
}

// A store larger than this is not read: a machine's roots and refusals take some kilobytes.
#define STORE_SIZE_LIMIT (16 << 20)

bool Unreadable(const char* Name, const char* Why)
{
    std::fprintf(stderr, "hyl: WinVerifyTrust: the store certificates/%s cannot be read whole: %s\n", Name, Why);
    return false;
}

bool Blank(char Character)
{
    return Character == ' ' || Character == '\t' || Character == '\r' || Character == '\n';
}

// One certificate block of a PEM text, which must start it; nothing but the block is taken.
X509* ReadCertificateBlock(BIO* Text)
{
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long length = 0;
    X509* certificate = nullptr;
    if (PEM_read_bio(Text, &name, &header, &data, &length) == 1 && std::strcmp(name, PEM_STRING_X509) == 0
        && header[0] == 0) {
        const unsigned char* at = data;
        certificate = d2i_X509(nullptr, &at, length);
        if (certificate != nullptr && at != data + length) {
            X509_free(certificate);
            certificate = nullptr;
        }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    return certificate;
}

// The certificates of one of the machine's stores, a PEM bundle: certificate blocks with blank
// space between them. A store that is absent holds nothing (*Absent). One that cannot be read
// whole (an error on the way, a block that does not parse, anything else in the file, no
// certificate at all) gives false: a check never decides on part of a store.
bool ReadStore(const char* Name, std::vector<X509*>* Certificates, bool* Absent)
{
    *Absent = false;
    int fd = open(hyl::MachinePath((std::string("certificates/") + Name).c_str()).c_str(), O_RDONLY | O_CLOEXEC
        | O_NONBLOCK);
    if (fd < 0) {
        *Absent = errno == ENOENT;
        return *Absent || Unreadable(Name, std::strerror(errno));
    }
    struct stat status;
    std::string text;
    int error = fstat(fd, &status) != 0 ? errno : !S_ISREG(status.st_mode) ? EINVAL : 0;
    for (char block[4096]; error == 0;) {
        ssize_t length = read(fd, block, sizeof(block));
        if (length < 0 && errno != EINTR) {
            error = errno;
        } else if (length == 0) {
            break;
        } else if (length > 0 && text.size() + (size_t)length > STORE_SIZE_LIMIT) {
            error = EFBIG;
        } else if (length > 0) {
            text.append(block, (size_t)length);
        }
    }
    close(fd);
    if (error != 0) {
        return Unreadable(Name, error == EINVAL ? "not a regular file" : std::strerror(error));
    }
    BIO* input = BIO_new_mem_buf(text.data(), (int)text.size());
    bool whole = input != nullptr;
    for (;;) {
        char* rest = nullptr;
        long left = whole ? BIO_get_mem_data(input, &rest) : 0;
        while (left > 0 && Blank(*rest)) {
            ++rest;
            --left;
        }
        if (left == 0) {
            break;
        }
        X509* certificate = std::string_view(rest, (size_t)left).starts_with("-----BEGIN ") ? ReadCertificateBlock(input)
                                                                                            : nullptr;
        if (certificate == nullptr) {
            whole = false;
            break;
        }
        Certificates->push_back(certificate);
    }
    BIO_free(input);
    ERR_clear_error();
    if (!whole || Certificates->empty()) {
        FreeCertificates(*Certificates);
        return Unreadable(Name, whole ? "it holds no certificate" : "a part of it is no PEM certificate");
    }
    return true;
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

// The certificates carried in the file's signature, with references of their own; false when
// they cannot be had.
bool CarriedCertificates(const std::string& Path, std::vector<X509*>* Carried)
{
    char folder[] = "/tmp/hyl-wintrust-XXXXXX";
    if (mkdtemp(folder) == nullptr) {
        return false;
    }
    std::string signature = std::string(folder) + "/signature.der";
    int status = -1;
    std::string output;
    bool read = false;
    if (RunSigningTool({"extract-signature", "-in", Path, "-out", signature}, &status, &output) && WIFEXITED(status)
        && WEXITSTATUS(status) == 0) {
        BIO* input = BIO_new_file(signature.c_str(), "rb");
        PKCS7* pkcs7 = input != nullptr ? d2i_PKCS7_bio(input, nullptr) : nullptr;
        STACK_OF(X509)* certificates = pkcs7 != nullptr && PKCS7_type_is_signed(pkcs7) ? pkcs7->d.sign->cert : nullptr;
        read = certificates != nullptr;
        for (int i = 0; read && i < sk_X509_num(certificates); ++i) {
            X509* certificate = sk_X509_value(certificates, i);
            read = X509_up_ref(certificate) == 1;
            if (read) {
                Carried->push_back(certificate);
            }
        }
        PKCS7_free(pkcs7);
        BIO_free(input);
    }
    unlink(signature.c_str());
    rmdir(folder);
    if (!read) {
        std::fprintf(stderr, "hyl: WinVerifyTrust: the certificates of the signature of %s cannot be read\n",
            Path.c_str());
        FreeCertificates(*Carried);
    }
    return read;
}

// Whether the signature's chain holds a disallowed certificate: one carried in the signature, one
// of the trusted store that issued a certificate of the chain (a root is rarely carried), or the
// issuer of one of them. TRUST_E_SYSTEM_ERROR when the refusals or the chain cannot be read.
LONG DisallowedVerdict(const std::string& Path, std::vector<X509*> Trusted)
{
    std::vector<X509*> disallowed;
    bool absent = false;
    if (!ReadStore("Disallowed.pem", &disallowed, &absent)) {
        return TRUST_E_SYSTEM_ERROR;
    }
    if (absent) {
        return ERROR_SUCCESS;
    }
    std::vector<X509*> chain;
    if (!CarriedCertificates(Path, &chain)) {
        FreeCertificates(disallowed);
        return TRUST_E_SYSTEM_ERROR;
    }
    // Each trusted certificate joins the chain at most once, so this ends after as many rounds.
    for (bool grown = true; grown;) {
        grown = false;
        for (X509*& candidate : Trusted) {
            bool issuesOne = false;
            for (size_t i = 0; i < chain.size() && !issuesOne; ++i) {
                issuesOne = X509_cmp(candidate, chain[i]) != 0 && Issued(candidate, chain[i]);
            }
            if (issuesOne && !Among(candidate, chain) && X509_up_ref(candidate) == 1) {
                chain.push_back(candidate);
                candidate = nullptr;
                grown = true;
            }
        }
        std::erase(Trusted, nullptr);
    }
    bool found = false;
    for (size_t i = 0; i < chain.size() && !found; ++i) {
        for (X509* refused : disallowed) {
            found = found || X509_cmp(chain[i], refused) == 0 || Issued(refused, chain[i]);
        }
    }
    FreeCertificates(chain);
    FreeCertificates(disallowed);
    return found ? TRUST_E_EXPLICIT_DISTRUST : ERROR_SUCCESS;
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
    std::vector<X509*> trusted;
    bool absent = false;
    if (!ReadStore("Root.pem", &trusted, &absent)) {
        return Fail(TRUST_E_SYSTEM_ERROR, (DWORD)TRUST_E_SYSTEM_ERROR);
    }
    std::string roots = absent ? "/dev/null" : hyl::MachinePath("certificates/Root.pem"); // no root: nothing chains
    int status = -1;
    std::string output;
    // The primary signature decides, as the default policy has it: the tool's overall verdict
    // passes a file whose nested signature chains although its primary one does not.
    LONG result = ERROR_SUCCESS;
    if (!RunSigningTool({"verify", "-index", "0", "-in", Path, "-CAfile", roots, "-TSA-CAfile", roots}, &status,
            &output)) {
        result = TRUST_E_SYSTEM_ERROR;
    } else if (output.find("has no signature") != std::string::npos
        || output.find("No signature found") != std::string::npos) {
        result = TRUST_E_NOSIGNATURE;
    } else if (output.find("MISMATCH") != std::string::npos) {
        result = TRUST_E_BAD_DIGEST;
    } else {
        result = DisallowedVerdict(Path, trusted);
    }
    FreeCertificates(trusted);
    if (result != ERROR_SUCCESS) {
        return Fail(result, (DWORD)result);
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
