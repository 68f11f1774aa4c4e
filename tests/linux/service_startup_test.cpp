// Start-up steps of the Linux service, run in this process (or a forked child
// where they change process-wide state).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "linux/linux_service.h"
#include "support/test_util.h"

namespace {

// Calls the service's start-up helpers directly and checks command-line parsing, folder creation,
// entering the program folder, dropping privileges, key hex and account lookup. Tests that touch
// the disk build their paths inside a TempFolder, which makes a unique folder and deletes it with
// its contents when the test ends. Steps that change the working folder or the effective ids go
// through InChild, so the test process keeps its own, and each child reports through its exit
// code. The ownership and privilege checks need root.
class TempFolder {
 public:
  TempFolder() {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/svcstart.XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  // Only joins the path and creates nothing; At("") gives the folder with a trailing slash.
  std::string At(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Runs `body` in a forked child; its result is the child's exit code.
int InChild(const std::function<int()>& body) {
  pid_t pid = fork();
  // _exit skips destructors and exit handlers, so the child neither deletes the parent's
  // TempFolder nor carries on with the remaining tests.
  if (pid == 0) _exit(body());
  int status = 0;
  if (!testutil::WaitChild(pid, &status, 30000)) return -1;
  // Exit codes span 0 to 255, so -1 stands apart: the child was ended by a signal or, above, the
  // wait failed.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ServiceStartup, CommandLine) {
  struct Case {
    std::vector<const char*> args;
    ServiceOptions::Action action;
    // Both are true by default; a leading -r clears account and -d clears daemon. Usage rows
    // expect the defaults back even after -r -d.
    bool account, daemon;
    // An unusable port still takes up its position: with "70000 /h/start" the port stays 9446,
    // since 70000 exceeds 65535, and /h/start is still the start hook.
    uint16_t port;
    std::string start, stop, extra;  // extra: certificate or password
  } cases[] = {
      {{"/p/qmsvc"}, ServiceOptions::kRun, true, true, 9446, "", "", ""},
      {{"/p/qmsvc", "-r"}, ServiceOptions::kRun, false, true, 9446, "", "", ""},
      {{"/p/qmsvc", "-r", "-d", "9000"}, ServiceOptions::kRun, false, false, 9000, "", "", ""},
      {{"/p/qmsvc", "-d"}, ServiceOptions::kRun, true, false, 9446, "", "", ""},
      {{"/p/qmsvc", "9446x", "/h/start", "/h/stop"},
       ServiceOptions::kRun,
       true,
       true,
       9446,
       "/h/start",
       "/h/stop",
       ""},
      {{"/p/qmsvc", "70000", "/h/start"},
       ServiceOptions::kRun,
       true,
       true,
       9446,
       "/h/start",
       "",
       ""},
      {{"/p/qmsvc", "-d", "9001", "/h/start", "/h/stop"},
       ServiceOptions::kRun,
       true,
       false,
       9001,
       "/h/start",
       "/h/stop",
       ""},
      {{"/p/qmsvc", "-d", "-r"}, ServiceOptions::kRun, true, false, 9446, "", "", ""},  // -r only
                                                                                        // first
      {{"/p/qmsvc", "-v", "-d"}, ServiceOptions::kVersion, true, true, 9446, "", "", ""},
      {{"/p/qmsvc", "-c"},
       ServiceOptions::kCheckCertificate,
       true,
       true,
       9446,
       "",
       "",
       "certificate.pem"},
      {{"/p/qmsvc", "-c", "/x.pem"},
       ServiceOptions::kCheckCertificate,
       true,
       true,
       9446,
       "",
       "",
       "/x.pem"},
      {{"/p/qmsvc", "-r", "-d", "-b", "pw"},
       ServiceOptions::kKeyBind,
       false,
       false,
       9446,
       "",
       "",
       "pw"},
      {{"/p/qmsvc", "-b"}, ServiceOptions::kKeyBind, true, true, 9446, "", "", ""},
      {{"/p/qmsvc", "-h"}, ServiceOptions::kUsage, true, true, 9446, "", "", ""},
      {{"/p/qmsvc", "--help", "9000"}, ServiceOptions::kUsage, true, true, 9446, "", "", ""},
      {{"/p/qmsvc", "-D"}, ServiceOptions::kUsage, true, true, 9446, "", "", ""},
      // Help and unknown options count wherever they stand; a password may look like anything.
      {{"/p/qmsvc", "-r", "-d", "-h"}, ServiceOptions::kUsage, true, true, 9446, "", "", ""},
      {{"/p/qmsvc", "-r", "--help"}, ServiceOptions::kUsage, true, true, 9446, "", "", ""},
      {{"/p/qmsvc", "-d", "9000", "/h/start", "-x"},
       ServiceOptions::kUsage,
       true,
       true,
       9446,
       "",
       "",
       ""},
      {{"/p/qmsvc", "9000", "--port"}, ServiceOptions::kUsage, true, true, 9446, "", "", ""},
      {{"/p/qmsvc", "-v", "-h"}, ServiceOptions::kUsage, true, true, 9446, "", "", ""},
      {{"/p/qmsvc", "-c", "--help"}, ServiceOptions::kUsage, true, true, 9446, "", "", ""},
      {{"/p/qmsvc", "-b", "-h"}, ServiceOptions::kKeyBind, true, true, 9446, "", "", "-h"},
      {{"/p/qmsvc", "-b", "-"}, ServiceOptions::kKeyBind, true, true, 9446, "", "", "-"},
  };
  for (const Case& c : cases) {
    // The vector has no null pointer after its last element, so the parser must stop at the count.
    ServiceOptions o = ParseServiceOptions(static_cast<int>(c.args.size()), c.args.data());
    std::string what;
    for (size_t i = 1; i < c.args.size(); ++i) what += std::string(" ") + c.args[i];
    EXPECT_EQ(o.action, c.action) << what;
    EXPECT_EQ(o.serviceAccount, c.account) << what;
    EXPECT_EQ(o.daemon, c.daemon) << what;
    EXPECT_EQ(o.port, c.port) << what;
    EXPECT_EQ(o.startHook, c.start) << what;
    EXPECT_EQ(o.stopHook, c.stop) << what;
    // Rows with any other action compare the password, so their empty extra also proves that none
    // was picked up.
    EXPECT_EQ(c.action == ServiceOptions::kCheckCertificate ? o.certificate : o.password, c.extra)
        << what;
  }
  ServiceOptions bare =
      ParseServiceOptions(3, std::vector<const char*>{"/p/qmsvc", "-d", "-b"}.data());
  // An empty password string alone could not tell a bare -b from -b with an empty argument; this
  // flag does.
  EXPECT_FALSE(bare.hasPassword);
}

TEST(ServiceStartup, EnsureFolder) {
  TempFolder t;
  // An existing folder with foreign owner and mode stays as it is.
  std::string foreign = t.At("qm-base");
  ASSERT_EQ(mkdir(foreign.c_str(), 0700), 0);
  // Giving a folder to another user needs root.
  ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
  EXPECT_TRUE(EnsureFolder(foreign.c_str(), 0, 0));
  struct stat st;
  ASSERT_EQ(stat(foreign.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  // The mask drops the file type bits and keeps the permissions.
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A new one is made for the account and its group only.
  std::string fresh = t.At("qm-logs");
  // Owner and group differ so that swapped arguments would show.
  EXPECT_TRUE(EnsureFolder(fresh.c_str(), 65534, 65533));
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // The full 0770 must arrive whatever the umask: under 022, a plain mkdir with 0770 would leave
  // 0750.
  EXPECT_EQ(st.st_mode & 07777, 0770u);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65533u);

  // A file in the way, or a missing parent, fails.
  std::ofstream(t.At("qm-meta")) << "x";
  EXPECT_FALSE(EnsureFolder(t.At("qm-meta").c_str(), 0, 0));
  // Only the last path level is created, never its parents.
  EXPECT_FALSE(EnsureFolder(t.At("none/qm-mount").c_str(), 0, 0));
}

TEST(ServiceStartup, ProgramFolderAndPrivileges) {
  TempFolder t;
  std::string program = t.At("qmsvc");
  // The program file itself does not exist; its folder is enough. Exit code 1 means entering
  // failed, 2 a wrong working folder.
  EXPECT_EQ(InChild([&] {
              if (!EnterProgramFolder(program.c_str())) return 1;
              char cwd[4096];
              return getcwd(cwd, sizeof cwd) != nullptr && t.At("") == std::string(cwd) + "/" ? 0
                                                                                              : 2;
            }),
            0);
  // A program path without a slash names no folder and is refused.
  EXPECT_EQ(InChild([] { return EnterProgramFolder("qmsvc") ? 1 : 0; }), 0);
  EXPECT_EQ(InChild([&] { return EnterProgramFolder(t.At("none/qmsvc").c_str()) ? 1 : 0; }), 0);

  // The effective ids change, the real ones stay root so children can take root back.
  EXPECT_EQ(InChild([] {
              if (!DropPrivileges(65534, 65534)) return 1;
              if (geteuid() != 65534 || getegid() != 65534 || getuid() != 0 || getgid() != 0)
                return 2;
              // The kernel allows this because the real user id is still 0.
              return seteuid(0) == 0 ? 0 : 3;
            }),
            0);
  EXPECT_EQ(InChild([] { return DropPrivileges(0, 0) && geteuid() == 0 ? 0 : 1; }), 0);
}

TEST(ServiceStartup, KeyHexAndAccount) {
  uint8_t key[64];
  // Gives the bytes ab, 01, 02 up to 3f (63), so the checks below cover lowercase digits, leading
  // zeros and the last byte.
  for (size_t i = 0; i < sizeof key; ++i) key[i] = static_cast<uint8_t>(i == 0 ? 0xAB : i);
  std::string hex = KeyBindHex(key, sizeof key);
  ASSERT_EQ(hex.size(), 128u);
  EXPECT_EQ(hex.substr(0, 6), "ab0102");
  EXPECT_EQ(hex.substr(126), "3f");

  // Starting from 1 shows that the lookup itself writes the zeros.
  uid_t uid = 1;
  gid_t gid = 1;
  // An unknown account is no failure: the call succeeds and yields root's ids.
  EXPECT_TRUE(LookupServiceAccount("no-such-account-here", &uid, &gid));
  EXPECT_EQ(uid, 0u);
  EXPECT_EQ(gid, 0u);
  EXPECT_TRUE(LookupServiceAccount("nobody", &uid, &gid));
  EXPECT_EQ(uid, 65534u);
}

}  // namespace
