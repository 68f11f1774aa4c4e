// Starting detached child processes. LaunchDetached is the POSIX start (double
// fork, new session, descriptors 0-2 on /dev/null, effective ids 0). ProcessCreator
// stands in for the Windows process creation that takes one command line: its
// Linux form splits the line as a Windows program's C runtime would, finds the
// program relative to the working folder and starts it detached.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace platform {

// A child started by LaunchDetached: it changes into `folder` (empty: stays) and
// executes `program` with exactly `argv` and the environment (the caller's when
// inheritEnv, then `env`).
struct DetachedChild {
  std::string program;
  std::vector<std::string> argv;
  std::string folder;
  std::vector<std::string> env;
  bool inheritEnv = false;
};

// Starts the child fully detached and never waits for it. The pid of the first
// child, or -1 (errno set) when the first fork failed; a later failure only ends
// the detached child with 255.
pid_t LaunchDetached(const DetachedChild& child);

// The arguments a Windows program's C runtime makes of its command line:
// blanks separate, double quotes group, a backslash escapes a quote only, and
// 2n backslashes before a quote give n.
std::vector<std::string> SplitWindowsCommandLine(const std::string& line);

// One process creation as the Windows build asks for it: no inherited handles,
// detached from the console, the service's environment with `env` added.
struct ProcessCreation {
  std::string commandLine;
  std::string folder;  // the child's working folder; empty: the caller's
  std::vector<std::string> env;
};

class ProcessCreator {
 public:
  virtual ~ProcessCreator() = default;
  // The process id, or -1 with errno set (ENOENT: no such program, EACCES: not
  // executable, EINVAL: an empty command line).
  virtual pid_t Create(const ProcessCreation& creation) = 0;

  // The creator of this process (the Linux one unless a test set another).
  static ProcessCreator* Current();
  // Returns the previous one; null restores the Linux one.
  static ProcessCreator* SetCurrent(ProcessCreator* creator);
};

// The Linux form. The program is the first argument with '\' read as '/', taken
// relative to the caller's working folder when it is not absolute; Linux programs
// carry no ".exe", so "X.exe" that does not exist runs "X". The child's argv[0] is
// the program as found; the other arguments are the line's.
class PosixProcessCreator : public ProcessCreator {
 public:
  pid_t Create(const ProcessCreation& creation) override;
  // The program a command line names, as Create finds it; false (errno set) when none.
  static bool ResolveProgram(const std::string& firstArgument, std::string* program);
};

}  // namespace platform
