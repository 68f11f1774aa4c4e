// Accounts of the host: which account this process runs as.
#pragma once

#include <sys/types.h>

#include <string>

namespace platform {

// Name of the account of the effective user id; empty when it cannot be read.
std::string CurrentAccountName();
// The effective user id of this process.
uid_t CurrentUserId();

}  // namespace platform
