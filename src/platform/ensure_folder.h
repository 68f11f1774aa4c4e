// Making sure a program's data folder stands, with one rule for every build.
#pragma once

#include <sys/types.h>

namespace platform {

// Makes sure a folder stands at `path`. One that stands there (a link to a folder too) is
// accepted as it is, owner and mode unchanged; else it is made with exactly `mode`, whatever
// the umask, and *created (when given) is set. 0, or the errno of what failed: EEXIST when
// something other than a folder stands there.
int EnsureFolder(const char* path, mode_t mode, bool* created = nullptr);

}  // namespace platform
