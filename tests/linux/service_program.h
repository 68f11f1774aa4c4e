// The real qmsvc program in a temporary program folder, for tests: runs it,
// finds the services it left, and stops every one of them by pid.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/spawned_tool.h"
#include "support/test_util.h"

namespace qmsvc_test {

inline const std::string kQmsvc = std::string(FERRO_BINARY_DIR) + "/src/qmsvc";
inline const std::string kOpenssl = "/usr/bin/openssl";

using testutil::FreePort;
using testutil::ReadFile;
using testutil::WaitFor;

inline bool Listening(uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

// A process that is gone or only waits to be reaped.
inline bool Gone(pid_t pid) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] == 'Z';
}

// A stub child program. Writes what it was started with to <report>, one "key=value" line per item
// (argv as arg=..., environment as env=..., descriptors as fd=N:target), then
// renames the file into place so readers never see half of it.
inline const char kStubScript[] = R"(#!/usr/bin/python3 -I
import os, sys
out = sys.argv[0] + ".report"
lines = ["arg=" + a for a in sys.argv]
lines.append("cwd=" + os.getcwd())
with open("/proc/self/environ", "rb") as f:
    for e in f.read().split(b"\0"):
        if e:
            lines.append("env=" + e.decode())
lines.append("sid=%d" % os.getsid(0))
lines.append("euid=%d" % os.geteuid())
d = "/proc/self/fd"
for fd in sorted(os.listdir(d), key=int):
    try:
        lines.append("fd=%s:%s" % (fd, os.readlink(d + "/" + fd)))
    except OSError:
        pass
with open(out + ".tmp", "w") as f:
    f.write("\n".join(lines) + "\n")
os.rename(out + ".tmp", out)
)";

struct Report {
  std::vector<std::string> argv, env, fds;
  std::string cwd;
  long sid = -1;
  long euid = -1;
};

// Writes the stub at `path` (folders made as needed), executable.
inline std::string WriteStub(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << kStubScript;
  chmod(path.c_str(), 0755);
  return path;
}

// Waits (bounded) for the report of the stub at `program`.
inline bool ReadReport(const std::string& program, Report* r) {
  std::string path = program + ".report";
  if (!WaitFor([&] { return access(path.c_str(), F_OK) == 0; }, 15000)) return false;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t eq = line.find('=');
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "arg") r->argv.push_back(v);
    if (k == "env") r->env.push_back(v);
    if (k == "fd") r->fds.push_back(v);
    if (k == "cwd") r->cwd = v;
    if (k == "sid") r->sid = std::stol(v);
    if (k == "euid") r->euid = std::stol(v);
  }
  return true;
}

class QmsvcProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qmsvcprog.XXXXXX";
    dir_ = mkdtemp(tmpl);
    program_ = dir_ + "/qmsvc";
    ASSERT_EQ(symlink(kQmsvc.c_str(), program_.c_str()), 0);
  }
  void TearDown() override {
    // Never leave a service behind.
    for (pid_t pid : ServicesHere()) {
      kill(pid, SIGKILL);
      WaitFor([&] { return Gone(pid); }, 5000);
    }
    std::filesystem::remove_all(dir_);
  }

  // Every live qmsvc whose working folder is this program folder.
  std::vector<pid_t> ServicesHere() const {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    while (dirent* e = proc ? readdir(proc) : nullptr) {
      pid_t pid = atoi(e->d_name);
      if (pid <= 0 || Gone(pid)) continue;
      std::string base = "/proc/" + std::string(e->d_name);
      std::error_code ec;
      auto cwd = std::filesystem::read_symlink(base + "/cwd", ec);
      if (ec || cwd != dir_) continue;
      auto exe = std::filesystem::read_symlink(base + "/exe", ec);
      if (!ec && exe == std::filesystem::canonical(kQmsvc)) found.push_back(pid);
    }
    if (proc) closedir(proc);
    return found;
  }

  // Runs qmsvc to its end; exit code, output (stdout and stderr) in *out.
  int Run(const std::vector<std::string>& args, std::string* out = nullptr,
          const std::string& argv0 = "") {
    std::vector<std::string> argv = {"/bin/bash", "-c", "exec -a \"$0\" \"$@\" 2>&1",
                                     argv0.empty() ? program_ : argv0, program_};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnedTool tool(argv);
    int code = tool.Finish(60000);
    if (out) *out = tool.Output();
    return code;
  }

  // A hook that records its argument count and the moment it ran.
  std::string Hook(const std::string& name) {
    std::string path = dir_ + "/" + name + ".sh";
    std::ofstream(path) << "#!/bin/sh\necho \"$#\" > \"" << dir_ << "/" << name << ".ran\"\n"
                        << "test -e \"" << dir_ << "/qm-logs/qmsvc.log\" && echo log >> \"" << dir_
                        << "/" << name << ".ran\"\n";
    chmod(path.c_str(), 0700);
    return path;
  }

  std::string dir_;
  std::string program_;
};

}  // namespace qmsvc_test
