// The key-derivation family: its algorithm handles open; derivations come with their users.
#include "cng.h"

const CNG_FAMILY CngKdfFamily = {0, nullptr, nullptr};
