// The CNG provider function tables that list the asymmetric fronts.
#pragma once

#include <bcrypt_provider.h>

extern const BCRYPT_SIGNATURE_FUNCTION_TABLE PymSignatureFunctionTable;
extern const BCRYPT_ASYMMETRIC_ENCRYPTION_FUNCTION_TABLE PymAsymmetricEncryptionFunctionTable;
extern const BCRYPT_SECRET_AGREEMENT_FUNCTION_TABLE PymSecretAgreementFunctionTable;
