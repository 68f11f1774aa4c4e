// Runs real tools (openssl, python, unzip) as child processes for tests:
// argv only, stdout captured, every child waited for or killed by its pid.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/env.h"

class SpawnedTool {
 public:
  // Starts argv[0] (a full path) with pipes to its stdin and from its stdout.
  explicit SpawnedTool(std::vector<std::string> argv, bool mergeStderr = false) {
    SpawnOptions opts;
    if (mergeStderr) {
      // Env sends stderr to /dev/null: go through a tiny wrapper that merges it.
      opts.argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
      opts.argv.insert(opts.argv.end(), argv.begin(), argv.end());
    } else {
      opts.argv = std::move(argv);
    }
    opts.want_stdout_pipe = true;
    opts.want_stdin_pipe = true;
    pid_ = Env::Default()->Spawn(opts, &out_, &in_);
  }
  ~SpawnedTool() {
    CloseStdin();
    Stop(std::chrono::steady_clock::now());
    if (out_ >= 0) close(out_);
  }
  SpawnedTool(const SpawnedTool&) = delete;
  SpawnedTool& operator=(const SpawnedTool&) = delete;

  bool Started() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  void WriteStdin(const std::string& text) {
    size_t done = 0;
    while (in_ >= 0 && done < text.size()) {
      ssize_t n = write(in_, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
  }
  void CloseStdin() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  // Reads stdout until `marker` shows up (true) or the time runs out / EOF (false).
  bool WaitForOutput(const std::string& marker, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (output_.find(marker) == std::string::npos) {
      if (!ReadSome(deadline)) return false;
    }
    return true;
  }

  // Reads stdout to EOF and reaps the child; kills it when the time runs out.
  // Returns the exit status (-1 when killed or not started).
  int Finish(int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (ReadSome(deadline)) {
    }
    return Stop(deadline);
  }

  const std::string& Output() const { return output_; }

 private:
  bool ReadSome(std::chrono::steady_clock::time_point deadline) {
    if (out_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = read(out_, buf, sizeof(buf));
    if (n <= 0) {
      close(out_);
      out_ = -1;
      return false;
    }
    output_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int Stop(std::chrono::steady_clock::time_point deadline) {
    if (pid_ <= 0) return status_;
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    while (r == 0 && std::chrono::steady_clock::now() < deadline) {
      usleep(5000);
      r = waitpid(pid_, &st, WNOHANG);
    }
    if (r == 0) {
      // Still running after its output ended or the time ran out.
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      status_ = -1;
    } else {
      status_ = (r == pid_ && WIFEXITED(st)) ? WEXITSTATUS(st) : -1;
    }
    pid_ = -1;
    return status_;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
  int status_ = -1;
  std::string output_;
};

// Whole-file helpers for the fixtures the tools read and write.
inline std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteWholeFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}
