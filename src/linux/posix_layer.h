// What the Linux service build adds to the shared file layer (common/file_ops.h):
// child programs with pipes, the 10-microsecond tick clock, random service
// ids and the configuration files of the VDDK library builds.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/file_ops.h"

// Starts args[0] (a path, no PATH search) with args as its argument list and
// the inherited environment. stdout goes to a pipe whose read end lands in
// *outPipe when outPipe is given; *inPipe receives the write end of a pipe on
// the child's stdin when inPipe is given; other streams are /dev/null. With
// root the child takes effective gid and uid 0 back. The child's pid, or -1
// (errno set) when it could not be started.
pid_t SpawnWithPipe(const std::vector<std::string>& args, bool root, int* outPipe, int* inPipe);

// Monotonic clock stamp.
struct ClockStamp {
  uint64_t nanos = 0;
};
constexpr uint32_t kTickMicroseconds = 10;
inline uint32_t TickMicroseconds() { return kTickMicroseconds; }
void StartClock(ClockStamp* stamp);
void ReleaseClock(ClockStamp* stamp);
// Ticks of 10 microseconds since `stamp`.
uint64_t ElapsedTicks(const ClockStamp& stamp);

// 16 bytes from /dev/urandom as 8-4-4-4-12 hexadecimal text; false (and *out
// unchanged) when they cannot be read.
bool GenerateUuid(std::string* out, bool upperCase);

// Permission bits of a VDDK configuration file: the service group may
// rewrite it, everyone may read it, nobody else may change it.
constexpr mode_t kVddkConfigMode = 0664;

// The text of a VDDK configuration file.
std::string VddkConfigText(const std::string& tmpDirectory, bool debug);
// Writes the VDDK configuration file `path` unless it exists already; the
// work folder is <cwd>/<folderName>/qm-vddk (no name: <cwd>/qm-vddk). The file
// goes to uid 0 and `serviceGid`. No link is followed: neither a folder `path`
// lies in that is a link nor a link at `path` itself (an entry there is left
// as it is). Failures are reported on stderr; false.
bool WriteVddkConfig(const char* path, const char* folderName, bool debug, gid_t serviceGid);
