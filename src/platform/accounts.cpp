/*
 * Answers with the effective user id, not the real one.
 */
#include "platform/accounts.h"

#include <unistd.h>

namespace platform {

uid_t CurrentUserId() { return geteuid(); }

}  // namespace platform
