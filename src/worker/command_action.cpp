/*
 * Runs one program, or a script the request carries, and streams its output back over the master
 * channel. Execute acknowledges the request, then presets the status to failed, so only a zero
 * result of Run turns it into done. A script is written before the run and unlinked after it. Run
 * starts the process through RunCommand, which hands back the pid and the read end of the output
 * pipe, forwards each chunk as an in-progress status until the output ends, and then collects the
 * exit code.
 */
#include "worker/command_action.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>

#include "PrimaryProtocol.pb.h"
#include "common/data_channel.h"
#include "common/logger.h"
#include "name_rules.h"
#include "platform/account_logon.h"
#include "platform/accounts.h"
#include "platform/env.h"
#include "platform/net.h"

namespace {

constexpr mode_t kPrivateMode = 0700;
// A scripts folder that other accounts may pass through but not list: a script
// run under another account is that account's file inside it.
constexpr mode_t kPassThroughMode = 0711;

// Errors outside the two groups become 1 and not 0, so a failed start cannot be taken for a
// successful run.
uint32_t CodeOfErrno(int err) {
  if (err == ENOENT || err == ENOTDIR) return 2;
  if (err == EACCES || err == EPERM) return 5;
  return 1;
}

// The scripts folder exists, is a real folder of this user and only this user
// may list it; only for a run under another account may others pass through it.
// A folder that already lets them pass stays so: a run under another account may
// be using it.
bool PrepareScriptFolder(Env* env, bool other_account) {
  // An existing entry is accepted here; the checks below decide whether it can be used.
  if (env->Mkdir(kScriptFolder, kPrivateMode) != 0 && env->LastErrno() != EEXIST) return false;
  // The checks and the mode change go through this one descriptor, so they hold for the same
  // folder even if the path is renamed meanwhile. O_NOFOLLOW refuses a symbolic link in its place.
  int fd = env->Open(kScriptFolder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0);
  if (fd < 0) return false;
  struct stat st;
  bool ok =
      env->Fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == platform::CurrentUserId();
  if (ok) {
    const mode_t mode = st.st_mode & 07777;
    const mode_t wanted = other_account ? kPassThroughMode : kPrivateMode;
    // Without an account a folder of mode 0755 becomes 0700, while 0711 is left alone; with an
    // account 0700 becomes 0711.
    if (mode != wanted && mode != kPassThroughMode) ok = env->Fchmod(fd, wanted) == 0;
  }
  env->Close(fd);
  return ok;
}

bool Retryable(int err) { return err == EINTR || err == EACCES || err == EBUSY; }

// Gives the script to the account alone (owner, mode 0700); a failure leaves it the
// worker's. An account that is no user of this host leaves it so with a warning.
void RestrictScript(Env* env, int fd, const std::string& account) {
  platform::AccountIdentity user;
  if (!platform::AccountLogon::Current()->Lookup(account, &user)) {
    LOG_WARN(LogSource::Script,
             "User \"%s\" did not resolve to a user account, script keeps inherited permissions...",
             account.c_str());
    return;
  }
  env->Fchown(fd, user.uid, user.gid);
}

}  // namespace

pid_t RunCommand(const std::vector<std::string>& argv, const std::string& account,
                 const std::string& password, int* output, uint32_t* code) {
  SpawnOptions opts;
  opts.argv = argv;
  opts.want_stdout_pipe = true;
  opts.merge_stderr = true;
  if (!account.empty()) {
    platform::AccountIdentity user;
    uint32_t rc = platform::AccountLogon::Current()->LogOn(account, password, &user);
    if (rc != 0) {
      *code = rc;
      return -1;
    }
    opts.switch_user = true;
    opts.uid = user.uid;
    opts.gid = user.gid;
    opts.groups = user.groups;
  }
  Env* env = Env::Current();
  pid_t pid = env->Spawn(opts, output, nullptr);
  if (pid < 0) *code = CodeOfErrno(env->LastErrno());
  return pid;
}

std::string CommandAction::ScriptPath(const std::string& id) {
  return std::string(kScriptFolder) + "/" + id + kScriptSuffix;
}

uint32_t CommandAction::WriteScript(const std::string& id, const std::string& bytes,
                                    const std::string& account) {
  // The id becomes part of a path, so it must pass this check before the path is built.
  if (!IsPlainName(id)) {
    LOG_ERROR(LogSource::Script, "Invalid script name...");
    return kCodeScriptFailed;
  }
  Env* env = Env::Current();
  if (!PrepareScriptFolder(env, !account.empty())) {
    LOG_ERROR(LogSource::Script, "Failed to prepare the script folder (%s)...",
              ErrnoName(env->LastErrno()));
    return kCodeScriptFailed;
  }
  const std::string path = ScriptPath(id);
  int fd = -1;
  bool replaced = false;
  // With the default timings a busy or refused path is tried 60 times, 250 ms apart, about 15
  // seconds. An existing file is unlinked once; a second EEXIST is not retryable and ends the
  // loop.
  for (uint32_t attempt = 0; attempt < timings.open_attempts; ++attempt) {
    fd = env->Open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, kPrivateMode);
    if (fd >= 0) break;
    int err = env->LastErrno();
    if (err == EEXIST && !replaced) {
      // A file left by an earlier run of the same id: it goes, and a fresh one is made.
      replaced = true;
      env->Unlink(path.c_str());
      continue;
    }
    if (!Retryable(err)) break;
    env->SleepMillis(timings.open_retry_ms);
  }
  if (fd < 0) {
    LOG_ERROR(LogSource::Script, "Failed to create script file (%s)...",
              ErrnoName(env->LastErrno()));
    return kCodeScriptFailed;
  }
  size_t done = 0;
  // The mode given to open is reduced by the umask, so it is set again on the descriptor.
  bool ok = env->Fchmod(fd, kPrivateMode) == 0;
  while (ok && done < bytes.size()) {
    // A write may take only part of the bytes, so the loop goes on from the count done so far.
    ssize_t n = env->Write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && env->LastErrno() == EINTR) continue;
    if (n <= 0)
      ok = false;
    else
      done += static_cast<size_t>(n);
  }
  if (ok && !account.empty()) RestrictScript(env, fd, account);
  if (env->Close(fd) != 0) ok = false;
  if (!ok) {
    LOG_ERROR(LogSource::Script, "Failed to write script file (%s)...",
              ErrnoName(env->LastErrno()));
    env->Unlink(path.c_str());
    return kCodeScriptFailed;
  }
  return 0;
}

int CommandAction::Execute(const PrimaryProtocol::Request& request, PrimaryProtocol::Status* status,
                           RunFlag* running) {
  status->set_state(PrimaryProtocol::STATE_ACCEPTED);
  if (Send(*status) != 0) {
    LOG_ERROR(LogSource::Script, "Failed to send status...");
    return 0;
  }
  // From here on an early exit reports a failure unless the result says otherwise.
  status->set_state(PrimaryProtocol::STATE_FAILED);
  const auto& exec = request.execute_request();
  const bool script = exec.has_script();
  if (script) {
    uint32_t rc = WriteScript(request.id(), exec.script(), exec.user());
    if (rc != 0) {
      status->set_code(rc);
      Send(*status);
      return 0;
    }
  }
  uint32_t result = Run(request, running);
  if (script) Env::Current()->Unlink(ScriptPath(request.id()).c_str());
  if (!master_->IsOpen()) return 0;
  if (result == 0)
    status->set_state(PrimaryProtocol::STATE_DONE);
  else
    status->set_code(result);
  uint32_t rc = Send(*status);
  if (rc != 0) LOG_ERROR(LogSource::Script, "Failed to send status (%d)...", static_cast<int>(rc));
  return 0;
}

uint32_t CommandAction::Run(const PrimaryProtocol::Request& request, RunFlag* running) {
  PrimaryProtocol::Status progress;
  progress.set_id(request.id());
  progress.set_state(PrimaryProtocol::STATE_IN_PROGRESS);
  const auto& exec = request.execute_request();
  std::vector<std::string> argv;
  if (exec.has_script()) {
    argv = {kScriptInterpreter, ScriptPath(request.id())};
  } else {
    argv.push_back(exec.command());
  }
  for (const std::string& arg : exec.arguments()) argv.push_back(arg);

  int out = -1;
  uint32_t code = 0;
  pid_t pid = RunCommand(argv, exec.user(), exec.password(), &out, &code);
  if (pid < 0) {
    if (!exec.user().empty())
      LOG_ERROR(LogSource::Script, "Failed to run command as user \"%s\" (%u)...",
                exec.user().c_str(), code);
    return code;
  }
  Env* env = Env::Current();
  // A failed send closes the channel and turns later calls into no-ops, but the read loop goes on,
  // so the program does not block on a full pipe.
  auto send = [&](bool with_payload, size_t n) {
    if (!master_->IsOpen()) return;
    if (with_payload)
      progress.set_payload(buffer_, n);
    else
      progress.clear_payload();
    if (Send(progress) != 0) {
      LOG_ERROR(LogSource::Script, "Failed to send status...");
      master_->Close();
    }
  };
  uint32_t idle = 0;
  while (running->load() != 0) {
    short revents = 0;
    int n = net::PollOne(out, POLLIN, static_cast<int>(timings.idle_poll_ms), &revents);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) {
      // The counter must exceed the limit: with 150 rounds of 200 ms the keep-alive goes out in
      // round 151, after about 30 seconds of silence. Output resets the count.
      if (++idle > timings.keepalive_rounds) {
        send(false, 0);
        idle = 0;
      }
      continue;
    }
    ssize_t got = env->Read(out, buffer_, size_);
    if (got < 0 && (env->LastErrno() == EINTR || env->LastErrno() == EAGAIN)) continue;
    // Zero means that every write end of the pipe is closed, which can happen before the process
    // itself has exited.
    if (got <= 0) break;
    idle = 0;
    send(true, static_cast<size_t>(got));
  }
  env->Close(out);
  if (running->load() == 0) return kCodeCommandStopped;
  uint64_t waited = 0;
  int wstatus = 0;
  // Polls for the exit in steps of 50 ms instead of blocking: with the default 10000 ms it sleeps
  // up to 200 times, then answers that the program is still active.
  for (;;) {
    pid_t r = env->WaitPid(pid, &wstatus, WNOHANG);
    if (r == pid) break;
    if (r < 0) return CodeOfErrno(env->LastErrno());
    if (waited >= timings.exit_wait_ms) return kCodeStillActive;
    env->SleepMillis(50);
    waited += 50;
  }
  if (WIFEXITED(wstatus)) return static_cast<uint32_t>(WEXITSTATUS(wstatus));
  // Follows the shell convention for a program ended by a signal: SIGKILL, number 9, gives 137.
  return 128u + static_cast<uint32_t>(WTERMSIG(wstatus));
}
