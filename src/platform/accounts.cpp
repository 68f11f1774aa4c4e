#include "platform/accounts.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace platform {

std::string CurrentAccountName() {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(hint > 0 ? static_cast<size_t>(hint) : 16384);
  passwd pw;
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return std::string();
  return found->pw_name ? std::string(found->pw_name) : std::string();
}

uid_t CurrentUserId() { return geteuid(); }

}  // namespace platform
