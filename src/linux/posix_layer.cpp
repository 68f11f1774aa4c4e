#include "linux/posix_layer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>

#include "platform/env.h"
#include "platform/guid.h"

pid_t SpawnWithPipe(const std::vector<std::string>& args, bool root, int* outPipe, int* inPipe) {
  SpawnOptions opts;
  opts.argv = args;
  opts.root_ids = root;
  opts.want_stdout_pipe = outPipe != nullptr;
  opts.want_stdin_pipe = inPipe != nullptr;
  return Env::Current()->Spawn(opts, outPipe, inPipe);
}

void StartClock(ClockStamp* stamp) { stamp->nanos = Env::Current()->MonotonicNanos(); }

void ReleaseClock(ClockStamp*) {}

uint64_t ElapsedTicks(const ClockStamp& stamp) {
  uint64_t now = Env::Current()->MonotonicNanos();
  return now > stamp.nanos ? (now - stamp.nanos) / (kTickMicroseconds * 1000u) : 0;
}

bool GenerateUuid(std::string* out, bool upperCase) {
  int fd = OpenRetry("/dev/urandom", kOpenRead, false, kFileRetryAttempts);
  if (fd < 0) return false;
  uint8_t bytes[16];
  int64_t got = ReadRetry(fd, bytes, sizeof bytes);
  CloseFile(fd);
  if (got != static_cast<int64_t>(sizeof bytes)) return false;
  std::string text = FormatGuidText(bytes, false);
  if (upperCase)
    for (char& c : text) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  *out = text;
  return true;
}

std::string VddkConfigText(const std::string& tmpDirectory, bool debug) {
  std::string text = "tmpDirectory=\"" + tmpDirectory + "\"\n";
  text +=
      "vixDiskLib.nfc.AcceptTimeoutMs=300000\n"
      "vixDiskLib.nfc.RequestTimeoutMs=300000\n"
      "vixDiskLib.nfc.ReadTimeoutMs=300000\n"
      "vixDiskLib.nfc.WriteTimeoutMs=300000\n"
      "vixDiskLib.nfcFssrvr.TimeoutMs=600000\n"
      "vixDiskLib.nfcFssrvrWrite.TimeoutMs=600000\n"
      "vixDiskLib.transport.hotadd.NoNfcSession=1\n";
  text += debug ? "vixDiskLib.transport.LogLevel=6\nvixDiskLib.nfc.LogLevel=4\n"
                : "vixDiskLib.transport.LogLevel=2\nvixDiskLib.nfc.LogLevel=2\n";
  return text;
}

namespace {

bool Transient(int err) { return err == EINTR || err == EBUSY || err == EACCES; }

// Creates `name` inside the open folder; never follows a link, never takes an
// entry that exists already (EEXIST). Transient errors are retried.
int CreateInFolder(Env* env, int dirFd, const char* name, mode_t mode) {
  for (int attempt = 1;; ++attempt) {
    int fd = env->OpenAt(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || !Transient(env->LastErrno()) || attempt >= kFileRetryAttempts) return fd;
    env->SleepMillis(kFileRetryPauseMs);
  }
}

}  // namespace

bool WriteVddkConfig(const char* path, const char* folderName, bool debug, gid_t serviceGid) {
  Env* env = Env::Current();
  struct stat st;
  // An entry of that name, a link included, is left as it is.
  if (StatRetry(path, &st, false, false) == 0) return true;

  std::string tmp;
  std::string cwd;
  if (env->GetCwd(&cwd) == 0) {
    tmp = cwd + "/";
    if (folderName != nullptr && *folderName != '\0') tmp += std::string(folderName) + "/";
  }
  tmp += "qm-vddk";
  std::string text = VddkConfigText(tmp, debug);

  // This runs as root in a folder the service account owns: the folder itself
  // must not be a link, and the file is made only where no entry exists, so a
  // planted link never makes root create or truncate a file elsewhere.
  std::string full(path);
  size_t slash = full.rfind('/');
  std::string folder =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : full.substr(0, slash));
  std::string name = slash == std::string::npos ? full : full.substr(slash + 1);
  int dirFd = env->Open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  int fd = dirFd < 0 ? -1 : CreateInFolder(env, dirFd, name.c_str(), kVddkConfigMode);
  if (fd < 0) {
    int err = env->LastErrno();
    if (dirFd >= 0) env->Close(dirFd);
    // One made meanwhile by someone else is left as it is, like one found above.
    if (dirFd >= 0 && err == EEXIST) return true;
    fprintf(stderr, "Failed to create VDDK config file \"%s\" (%d)...\n", path, err);
    return false;
  }
  if (WriteRetry(fd, text.data(), text.size()) != static_cast<int64_t>(text.size())) {
    fprintf(stderr, "Failed to write VDDK config file \"%s\"...\n", path);
    CloseFile(fd);
    env->UnlinkAt(dirFd, name.c_str());
    env->Close(dirFd);
    return false;
  }
  // Ownership and mode are best effort, as before the file existed.
  env->Fchown(fd, 0, serviceGid);
  env->Fchmod(fd, kVddkConfigMode);
  CloseFile(fd);
  env->Close(dirFd);
  return true;
}
