// Which account this process runs as.
#pragma once

#include <sys/types.h>

namespace platform {

// The effective user id of this process.
uid_t CurrentUserId();

}  // namespace platform
