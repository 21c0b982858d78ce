// The three CNG provider function tables of the asymmetric fronts. The driver hands none of
// them to CNG: applications reach the fronts through the request protocol.
#include "tables.h"

#include "fronts.h"

const BCRYPT_SIGNATURE_FUNCTION_TABLE PymSignatureFunctionTable = {
    BCRYPT_MAKE_INTERFACE_VERSION(1, 0),
    PymOpenAlgorithmProvider,
    PymGetProperty,
    PymSetProperty,
    PymCloseAlgorithmProvider,
    PymGenerateKeyPair,
    PymFinalizeKeyPair,
    PymSignHash,
    PymVerifySignature,
    PymImportKeyPair,
    PymExportKey,
    PymDestroyKey,
};

const BCRYPT_ASYMMETRIC_ENCRYPTION_FUNCTION_TABLE PymAsymmetricEncryptionFunctionTable = {
    BCRYPT_MAKE_INTERFACE_VERSION(1, 0),
    PymOpenAlgorithmProvider,
    PymGetProperty,
    PymSetProperty,
    PymCloseAlgorithmProvider,
    PymGenerateKeyPair,
    PymFinalizeKeyPair,
    PymEncrypt,
    PymDecrypt,
    PymImportKeyPair,
    PymExportKey,
    PymDestroyKey,
    PymSignHash,
    PymVerifySignature,
};

const BCRYPT_SECRET_AGREEMENT_FUNCTION_TABLE PymSecretAgreementFunctionTable = {
    BCRYPT_MAKE_INTERFACE_VERSION(1, 0),
    PymOpenAlgorithmProvider,
    PymGetProperty,
    PymSetProperty,
    PymCloseAlgorithmProvider,
    PymSecretAgreement,
    PymDeriveKey,
    PymDestroySecret,
    PymGenerateKeyPair,
    PymFinalizeKeyPair,
    PymImportKeyPair,
    PymExportKey,
    PymDestroyKey,
};
