#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/env.h"
#include "support/test_util.h"

namespace {

const std::string kDetacher = std::string(FERRO_BINARY_DIR) + "/tools/detacher/detacher";

// Runs detacher with `args` by a plain fork and exec, so it inherits every
// descriptor of the test; its exit code, or -1 when it did not exit normally.
int RunDetacher(const std::vector<std::string>& args) {
  std::vector<std::string> all = {kDetacher};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (!testutil::WaitChild(pid, &status, 30000) || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string ReadWhenComplete(const std::string& path) {
  Env* env = Env::Default();
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    if (s.find("END\n") != std::string::npos) return s;
    env->SleepMillis(10);
  }
  return "";
}

TEST(Detacher, NoArgumentsExitsOne) { EXPECT_EQ(1, RunDetacher({})); }

TEST(Detacher, MissingProgramStillReturnsZero) {
  // No PATH search: a bare name is not found, which the caller never learns.
  EXPECT_EQ(0, RunDetacher({"sleep", "5"}));
  EXPECT_EQ(0, RunDetacher({"/nonexistent/program"}));
}

TEST(Detacher, StartedProgramRunsDetached) {
  char tmpl[] = "/tmp/detacher.XXXXXX";
  ASSERT_NE(nullptr, mkdtemp(tmpl));
  std::string dir = tmpl;
  std::string report = dir + "/report";
  // A descriptor without close-on-exec that the program must not inherit.
  int leak[2];
  ASSERT_EQ(0, pipe(leak));

  // The program writes what it sees about itself, then lingers.
  std::string script =
      "exec 9>" + report +
      ".tmp; "
      "read -r stat < /proc/$$/stat; set -- ${stat##*) }; "
      "echo \"pid $$ ppid $2 pgrp $3 sid $4 tty $5\" >&9; "
      // Listed from a child shell: a pipeline or redirection here would show its own descriptors.
      "/bin/sh -c \"ls -l /proc/$$/fd > " +
      report +
      ".fds\"; "
      "while read -r a b c d e f g h n arrow t; do "
      "[ -n \"$n\" ] && [ \"$n\" != 9 ] && echo \"fd $n $t\" >&9; done < " +
      report +
      ".fds; "
      "echo END >&9; exec 9>&-; mv " +
      report + ".tmp " + report + "; exec /bin/sleep 30";
  Env* env = Env::Default();
  uint64_t start = env->MonotonicMillis();
  int rc = RunDetacher({"/bin/sh", "-c", script});
  uint64_t took = env->MonotonicMillis() - start;
  close(leak[0]);
  close(leak[1]);
  EXPECT_EQ(0, rc);
  // The program lingers 30 s: a launcher that waited for it would take that long.
  EXPECT_LT(took, 15000u) << "the launcher must not wait for the program";

  std::string text = ReadWhenComplete(report);
  ASSERT_FALSE(text.empty()) << "the program never reported";
  std::istringstream in(text);
  std::string word;
  long pid = 0, ppid = 0, pgrp = 0, sid = 0, tty = -1;
  in >> word >> pid >> word >> ppid >> word >> pgrp >> word >> sid >> word >> tty;
  ASSERT_GT(pid, 1);
  testutil::ChildGuard stopper(
      static_cast<pid_t>(pid));  // stopped by its pid even when a check fails
  EXPECT_NE(getpid(), ppid);
  EXPECT_NE(getsid(0), sid) << "a new session";
  EXPECT_NE(pid, sid) << "not a session leader";
  EXPECT_EQ(0, tty) << "no controlling terminal";

  std::vector<std::string> fds;
  std::string line;
  std::getline(in, line);
  while (std::getline(in, line) && line != "END") fds.push_back(line);
  std::vector<std::string> want = {"fd 0 /dev/null", "fd 1 /dev/null", "fd 2 /dev/null"};
  EXPECT_EQ(want, fds);

  std::string cmd = "rm -rf '" + dir + "'";
  EXPECT_EQ(0, system(cmd.c_str()));
}

}  // namespace
