// Action 2: runs one program, or a script the request carries, with an
// argument vector (no shell re-splits anything), streams its output to the
// requester as in-progress statuses and answers with its exit code.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "worker/action_engine.h"

// Folder of the scripts, relative to the worker's folder, and their suffix.
constexpr char kScriptFolder[] = "scripts";
constexpr char kScriptSuffix[] = ".cmd";
// The interpreter a script runs under.
constexpr char kScriptInterpreter[] = "/bin/sh";
// Code: the script could not be written. A failed logon gives the logon's own
// codes (platform/account_logon.h).
constexpr uint32_t kCodeScriptFailed = 5;
// Exit code of a program still running after its output ended and the wait passed.
constexpr uint32_t kCodeStillActive = 259;
constexpr uint32_t kCodeCommandStopped = 4;

// Timings of a command action (tests shorten them).
struct CommandTimings {
  uint32_t idle_poll_ms = 200;      // one idle round while the program is silent
  uint32_t keepalive_rounds = 150;  // idle rounds before a keep-alive status
  uint32_t exit_wait_ms = 10000;    // wait for the exit after the output ended
  uint32_t open_retry_ms = 250;     // pause between attempts to create the script
  uint32_t open_attempts = 60;
};

// Starts argv[0] with the rest as its arguments, its output (stdout and
// stderr) on a pipe whose read end goes to *output, in the worker's folder and
// environment. With an account, that account is logged on with the password
// and the program runs as its user. Returns the pid, or -1 with *code (2 not
// found, 5 access denied, or the logon's code).
pid_t RunCommand(const std::vector<std::string>& argv, const std::string& account,
                 const std::string& password, int* output, uint32_t* code);

class CommandAction : public ActionHandler {
 public:
  using ActionHandler::ActionHandler;
  int Execute(const PrimaryProtocol::Request& request, PrimaryProtocol::Status* status,
              RunFlag* running) override;

  static std::string ScriptPath(const std::string& id);

  CommandTimings timings;

 private:
  // Writes the script exclusively, 0700, into a folder only the worker's user may
  // list; with an account the file becomes that account's alone. 0 or kCodeScriptFailed.
  uint32_t WriteScript(const std::string& id, const std::string& bytes, const std::string& account);
  uint32_t Run(const PrimaryProtocol::Request& request, RunFlag* running);
};
