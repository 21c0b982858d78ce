// Transactions of the machine hive, for the platform's writers of several keys at once.
#pragma once

#include <winnt.h>

#include <functional>

namespace hyl {

// Runs Body as one write transaction of the machine hive: every registry call the thread makes
// in it lands with the others when Body returns success and none lands when it fails. Writers of
// other processes wait for it, and every reader sees the hive before it or after it.
NTSTATUS RegistryTransaction(const std::function<NTSTATUS()>& Body);

} // namespace hyl
