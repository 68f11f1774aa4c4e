// A local user account made for one test with the system's own tools (useradd,
// chpasswd) and removed with its home folder (userdel -r) when the test ends.
// Tests run as root; where the tools are missing the account is not made.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace testutil {

// Runs a system tool with `input` on its standard input, output to /dev/null; its exit code.
inline int RunTool(const std::vector<std::string>& argv, const std::string& input = std::string()) {
  int in[2];
  if (pipe2(in, O_CLOEXEC) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in[0]);
  if (pid > 0) (void)!write(in[1], input.data(), input.size());
  close(in[1]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class TestAccount {
 public:
  // `tag` makes the name (with this process's id) unique; an empty password sets none.
  // `options` go to useradd (e.g. {"-e", "1970-01-02"}).
  TestAccount(const std::string& tag, const std::string& password,
              const std::vector<std::string>& options = {})
      : name_("fv" + tag + std::to_string(getpid())) {
    std::vector<std::string> add = {"/usr/sbin/useradd", "-m", "-s", "/bin/sh"};
    add.insert(add.end(), options.begin(), options.end());
    add.push_back(name_);
    // Another test may hold the account files' lock for a moment.
    for (int attempt = 0; attempt < 20 && !made_; ++attempt) {
      made_ = RunTool(add) == 0;
      if (!made_) usleep(100000);
    }
    if (made_ && !password.empty())
      ok_ = RunTool({"/usr/sbin/chpasswd"}, name_ + ":" + password + "\n") == 0;
    else
      ok_ = made_;
    passwd* pw = made_ ? getpwnam(name_.c_str()) : nullptr;
    if (pw != nullptr) {
      uid_ = pw->pw_uid;
      gid_ = pw->pw_gid;
    } else {
      ok_ = false;
    }
  }
  ~TestAccount() {
    if (!made_) return;
    for (int attempt = 0; attempt < 20 && RunTool({"/usr/sbin/userdel", "-r", name_}) != 0;
         ++attempt)
      usleep(100000);
  }
  TestAccount(const TestAccount&) = delete;
  TestAccount& operator=(const TestAccount&) = delete;

  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  // A system tool on this account (e.g. {"/usr/sbin/usermod", "-L"}); its exit code.
  int Apply(std::vector<std::string> argv) const {
    argv.push_back(name_);
    return RunTool(argv);
  }

 private:
  std::string name_;
  bool made_ = false;
  bool ok_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
};

}  // namespace testutil
