#include "platform/process_launcher.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace platform {

namespace {

constexpr char kExeSuffix[] = ".exe";
constexpr size_t kExeSuffixLength = sizeof(kExeSuffix) - 1;

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool EndsWithExe(const std::string& path) {
  if (path.size() <= kExeSuffixLength) return false;
  return strcasecmp(path.c_str() + path.size() - kExeSuffixLength, kExeSuffix) == 0;
}

PosixProcessCreator& LinuxCreator() {
  static PosixProcessCreator creator;
  return creator;
}

std::atomic<ProcessCreator*> g_creator{nullptr};

}  // namespace

pid_t LaunchDetached(const DetachedChild& child) {
  if (child.argv.empty() || child.program.empty()) {
    errno = EINVAL;
    return -1;
  }
  // Everything the children touch is prepared here: after fork only
  // async-signal-safe calls are made.
  std::vector<char*> argv;
  for (const std::string& arg : child.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (child.inheritEnv)
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) envp.push_back(*e);
  for (const std::string& entry : child.env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  const char* folder = child.folder.empty() ? nullptr : child.folder.c_str();
  const char* program = child.program.c_str();

  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid > 0) {
    // The first child ends as soon as it has forked again.
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return pid;
  }

  setsid();
  pid_t grandchild = fork();
  if (grandchild != 0) _exit(grandchild < 0 ? 255 : 0);

  // Nothing of the caller's may leak into the child: not its sockets, not its
  // log, not its streams.
  if (close_range(0, ~0u, 0) != 0)
    for (int fd = getdtablesize() - 1; fd >= 0; --fd) close(fd);
  int null = open("/dev/null", O_RDWR);
  if (null != 0 || dup2(0, 1) != 1 || dup2(0, 2) != 2) _exit(255);
  // The caller ignores some signals; the child starts with defaults.
  const int defaults[] = {SIGINT, SIGTERM, SIGQUIT, SIGABRT, SIGCHLD, SIGPIPE, SIGHUP};
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig : defaults) sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (folder != nullptr && chdir(folder) != 0) _exit(255);
  if (seteuid(0) != 0 || setegid(0) != 0) _exit(255);
  execve(program, argv.data(), envp.data());
  _exit(255);
}

std::vector<std::string> SplitWindowsCommandLine(const std::string& line) {
  std::vector<std::string> args;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i == line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') ++slashes, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2) {
          arg.push_back('"');
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg.push_back(line[i++]);
      }
    }
    args.push_back(arg);
  }
  return args;
}

ProcessCreator* ProcessCreator::Current() {
  ProcessCreator* c = g_creator.load();
  return c != nullptr ? c : &LinuxCreator();
}

ProcessCreator* ProcessCreator::SetCurrent(ProcessCreator* creator) {
  ProcessCreator* previous = g_creator.exchange(creator);
  return previous != nullptr ? previous : &LinuxCreator();
}

bool PosixProcessCreator::ResolveProgram(const std::string& firstArgument, std::string* program) {
  if (firstArgument.empty()) {
    errno = EINVAL;
    return false;
  }
  std::string path = firstArgument;
  for (char& c : path)
    if (c == '\\') c = '/';
  if (path[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return false;
    path = std::string(cwd) + "/" + path;
  }
  path = std::filesystem::path(path).lexically_normal().string();
  std::string found = path;
  if (!IsExecutableFile(found) && EndsWithExe(path)) {
    const std::string bare = path.substr(0, path.size() - kExeSuffixLength);
    if (IsExecutableFile(bare)) found = bare;
  }
  struct stat st;
  if (stat(found.c_str(), &st) != 0) return false;  // errno from stat (ENOENT...)
  if (!S_ISREG(st.st_mode) || access(found.c_str(), X_OK) != 0) {
    errno = EACCES;
    return false;
  }
  *program = found;
  return true;
}

pid_t PosixProcessCreator::Create(const ProcessCreation& creation) {
  std::vector<std::string> args = SplitWindowsCommandLine(creation.commandLine);
  if (args.empty()) {
    errno = EINVAL;
    return -1;
  }
  DetachedChild child;
  // Found before the child exists, as the system finds it: a missing program fails here.
  if (!ResolveProgram(args[0], &child.program)) return -1;
  args[0] = child.program;
  child.argv = std::move(args);
  child.folder = creation.folder;
  for (char& c : child.folder)
    if (c == '\\') c = '/';
  child.env = creation.env;
  child.inheritEnv = true;
  return LaunchDetached(child);
}

}  // namespace platform
