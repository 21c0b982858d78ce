// A machine folder with an installer package of its own: a Binary table built with msibuild,
// signed with osslsigncode by a test CA made with openssl.
#pragma once

#include "machine_folder.h"

#include <string>

class SignedPackageTest : public MachineFolderTest {
protected:
    void SetUp() override;

    // Builds Work/unsigned.msi with the rows "vcredist_x64" (the file Payload) and "empty",
    // and Work/signed.msi, its copy signed by the test CA's signer.
    void BuildPackage(std::string const& Payload);

    // Puts the test CA (or another certificate of Work) into the machine's trusted roots.
    void TrustRoot(std::string const& Certificate = "ca.pem");

    // Flips one byte of the payload inside the file Name of Work.
    void ChangePayload(std::string const& Name);

    std::string Work;
};
