// Accounts of the host: which account this process runs as.
#pragma once

#include <string>

namespace platform {

// Name of the account of the effective user id; empty when it cannot be read.
std::string CurrentAccountName();

}  // namespace platform
