#include "platform/ensure_folder.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "platform/env.h"

namespace platform {

int EnsureFolder(const char* path, mode_t mode, bool* created) {
  Env* env = Env::Current();
  if (created != nullptr) *created = false;
  struct stat st;
  if (env->Stat(path, &st, true) == 0) return S_ISDIR(st.st_mode) ? 0 : EEXIST;
  if (env->Mkdir(path, mode) != 0) return env->LastErrno();
  if (created != nullptr) *created = true;
  // The umask may have taken bits of `mode`; the process-wide umask itself is left alone
  // (other threads create files under it). Set on the folder just made, never through a link.
  int fd = env->Open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  if (fd < 0) return env->LastErrno();
  int result = env->Fchmod(fd, mode) == 0 ? 0 : env->LastErrno();
  env->Close(fd);
  return result;
}

}  // namespace platform
