/*
 * Starts detached programs from a Windows-style command line. Create splits the line into
 * arguments, has ResolveProgram turn the first into the path of an executable file, and passes the
 * result to LaunchDetached, which fills in the options for Env's Spawn. Failures before the spawn
 * return -1 with errno set. The creator in use is one process-wide pointer that can be swapped.
 */
#include "platform/process_launcher.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>

#include "platform/env.h"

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
  // A bare ".exe" doesn't count, since cutting the suffix would leave no name.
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
  SpawnOptions opts;
  opts.program = child.program;
  opts.argv = child.argv;
  opts.working_dir = child.folder;
  opts.replace_env = true;
  if (child.inheritEnv)
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) opts.env.emplace_back(*e);
  opts.env.insert(opts.env.end(), child.env.begin(), child.env.end());
  opts.detached = true;
  opts.root_ids = true;
  return Env::Current()->Spawn(opts, nullptr, nullptr);
}

// Backslashes are special only before a quote: each pair gives one backslash, and an odd one left
// over makes the quote literal. So x\"y gives x"y, while "C:\a b" stays one argument, C:\a b. An
// empty pair of quotes gives an empty argument.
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
        // A blank outside quotes is left for the outer loop, where it ends the argument.
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t')))
          arg.push_back(line[i++]);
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

// Null brings back the built-in creator. The pointer is not owned, so the creator must outlive its
// time as the current one.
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
  // The exact name wins; only if it isn't executable does "/app/tool.exe" fall back to
  // "/app/tool".
  if (!IsExecutableFile(found) && EndsWithExe(path)) {
    const std::string bare = path.substr(0, path.size() - kExeSuffixLength);
    if (IsExecutableFile(bare)) found = bare;
  }
  struct stat st;
  // When neither name fits, found is still the requested path, so errno describes that one.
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
  // The child sees the resolved path as its first argument, not the text from the command line.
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
