// The real qmsvc program in a temporary program folder: options, start-up
// files, foreground and daemon runs, stop on SIGTERM with the hooks.
#include <gtest/gtest.h>

#include <regex>

#include "linux/service_program.h"

namespace {

using namespace qmsvc_test;

TEST_F(QmsvcProgram, VersionAndFullPath) {
  std::string out;
  EXPECT_EQ(Run({"-v"}, &out), 0);
  EXPECT_EQ(out, "Ostrel Backup & Replication Ferrovan (version 1.0.0)\n");

  // A program name without a folder is refused before anything is made.
  EXPECT_EQ(Run({"-r", "-d"}, &out, "qmsvc"), 255);
  // The third argument of Run takes the place of the program path. The refusal has to come before
  // the data folders are made, as the missing qm-base shows.
  EXPECT_NE(out.find("Full path required: \"qmsvc\""), std::string::npos) << out;
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/qm-base"));
}

// An unknown or help option, wherever it stands, prints the usage and starts nothing.
TEST_F(QmsvcProgram, UnknownOptionPrintsTheUsage) {
  // In the later rows valid options stand before the bad one, so the whole command line has to be
  // read before any option takes effect.
  const std::vector<std::vector<std::string>> cases = {
      {"-h"}, {"--help"}, {"-r", "-h"}, {"-r", "--help"}, {"-r", "9000", "--help"}, {"-r", "-x"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back() + " after " + std::to_string(args.size() - 1));
    std::string out;
    EXPECT_EQ(Run(args, &out), 1);
    EXPECT_EQ(out.find("Usage: " + program_ + " -v | -c"), 0u) << out;
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/qm-base"));
    EXPECT_TRUE(ServicesHere().empty());
  }
}

TEST_F(QmsvcProgram, CertificateCheckExitCodes) {
  std::string a = dir_ + "/a.pem", b = dir_ + "/b.pem";
  // Two unrelated key pairs are needed, so that b's key with a's certificate forms a mismatch in
  // which each part is valid by itself.
  for (const std::string& p : {a, b}) {
    SpawnedTool gen({kOpenssl, "req", "-x509", "-newkey", "ec", "-pkeyopt",
                     "ec_paramgen_curve:prime256v1", "-nodes", "-subj", "/CN=t", "-days", "1",
                     "-keyout", p + ".key", "-out", p + ".crt"});
    ASSERT_EQ(gen.Finish(30000), 0);
  }
  std::ofstream(dir_ + "/good.pem") << ReadFile(a + ".key") << ReadFile(a + ".crt");
  std::ofstream(dir_ + "/mismatch.pem") << ReadFile(b + ".key") << ReadFile(a + ".crt");
  std::ofstream(dir_ + "/nokey.pem") << ReadFile(a + ".crt");
  std::ofstream(dir_ + "/junk.pem") << "not a certificate\n";
  std::ofstream(dir_ + "/certificate.pem") << ReadFile(a + ".key") << ReadFile(a + ".crt");

  struct Case {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"-c", dir_ + "/missing.pem"}, 2},
      {{"-c", dir_ + "/good.pem"}, 0},
      {{"-c"}, 0},  // certificate.pem of the current folder
      {{"-c", dir_ + "/mismatch.pem"}, 252},
      {{"-c", dir_ + "/nokey.pem"}, 251},
      {{"-c", dir_ + "/junk.pem"}, 250},
  };
  for (const Case& c : cases) {
    // The shell takes dir_ as $0, changes to it and replaces itself with the program given in
    // "$@", so the exit code is the program's own and a bare -c finds certificate.pem there.
    std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir_, program_};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    SpawnedTool tool(argv);
    EXPECT_EQ(tool.Finish(30000), c.code) << c.args.back();
  }
}

TEST_F(QmsvcProgram, KeyBindOption) {
  std::string out;
  ASSERT_EQ(Run({"-r", "-d", "-b", "secret"}, &out), 0);
  std::smatch m;
  ASSERT_TRUE(std::regex_match(out, m, std::regex("([0-9A-F-]{36})\n([0-9a-f]{128})\n"))) << out;
  std::string uuid = m[1], hex = m[2];

  std::string ids = ReadFile(dir_ + "/qmsvc.id");
  // 36 characters of UUID, one newline and 64 raw key bytes make 101.
  ASSERT_EQ(ids.size(), 101u);
  EXPECT_EQ(ids.substr(0, 36), uuid);
  EXPECT_EQ(ids[36], '\n');
  std::string fromFile;
  char pair[3];
  for (size_t i = 37; i < 101; ++i) {
    // Where char is signed, a byte such as 0x9f would without the cast print as ffffff9f, cut to
    // "ff" by the three-byte buffer.
    snprintf(pair, sizeof pair, "%02x", static_cast<unsigned char>(ids[i]));
    fromFile += pair;
  }
  EXPECT_EQ(fromFile, hex);
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/qmsvc.id").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The same password gives the same key for this installation; none gives a random one.
  ASSERT_EQ(Run({"-b", "secret"}, &out), 0);
  EXPECT_EQ(out, uuid + "\n" + hex + "\n");
  // "-b -" reads it from standard input instead of the command line.
  {
    SpawnedTool tool({"/bin/bash", "-c", "exec \"$0\" \"$@\" 2>&1", program_, "-r", "-b", "-"});
    // The key must equal the one for "secret", so the newline that ends the input is not part of
    // the password.
    tool.WriteStdin("secret\n");
    tool.CloseStdin();
    EXPECT_EQ(tool.Finish(60000), 0);
    EXPECT_EQ(tool.Output(), uuid + "\n" + hex + "\n");
  }
  // Without a password the key is a new one, but the UUID stays and the file keeps its 101 bytes,
  // so the key is replaced and not appended.
  ASSERT_EQ(Run({"-r", "-b"}, &out), 0);
  ASSERT_TRUE(std::regex_match(out, m, std::regex("([0-9A-F-]{36})\n([0-9a-f]{128})\n"))) << out;
  EXPECT_EQ(m[1].str(), uuid);
  EXPECT_NE(m[2].str(), hex);
  EXPECT_EQ(ReadFile(dir_ + "/qmsvc.id").size(), 101u);
}

TEST_F(QmsvcProgram, ForegroundRunMakesItsFilesAndStopsOnSigterm) {
  // An existing vddk60 folder decides where the disk library files go; the check further down
  // makes sure that nothing was put in vddk.
  std::filesystem::create_directories(dir_ + "/vddk60");
  std::string start = Hook("start"), stop = Hook("stop");
  uint16_t port = FreePort();
  // LANG is set through env so that the country in the certificate does not depend on the machine.
  // The arguments after the port are the start hook and the stop hook.
  std::vector<std::string> argv = {"/usr/bin/env", "LANG=de_DE.UTF-8",   program_, "-r",
                                   "-d",           std::to_string(port), start,    stop};
  SpawnedTool service(argv, true);
  ASSERT_TRUE(service.Started());
  // The open port is the sign that start-up is done; the files are looked at only after it.
  ASSERT_TRUE(WaitFor([&] { return Listening(port); }, 20000)) << service.Output();

  // Folders for the account and its group only.
  for (const char* folder : {"qm-base", "qm-logs", "qm-mount", "qm-meta", "vddk60/qm-vddk"}) {
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/" + folder).c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0770u) << folder;
  }
  std::string vddk = ReadFile(dir_ + "/vddk60/qm-vddk/vddk.cfg");
  EXPECT_EQ(vddk.rfind("tmpDirectory=\"" + dir_ + "/vddk60/qm-vddk\"\n", 0), 0u) << vddk;
  EXPECT_NE(vddk.find("vixDiskLib.transport.LogLevel=2\n"), std::string::npos);
  EXPECT_NE(ReadFile(dir_ + "/vddk60/qm-vddk/debug.cfg").find("vixDiskLib.transport.LogLevel=6\n"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/vddk/qm-vddk"));

  // A new certificate with the country of LANG, for the owner only.
  struct stat st;
  ASSERT_EQ(stat((dir_ + "/certificate.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  SpawnedTool x509({kOpenssl, "x509", "-in", dir_ + "/certificate.pem", "-noout", "-text"});
  ASSERT_EQ(x509.Finish(20000), 0);
  EXPECT_NE(x509.Output().find("C = DE, CN = Ostrel Backup & Replication Ferrovan"),
            std::string::npos)
      << x509.Output();
  EXPECT_NE(x509.Output().find("Public-Key: (2048 bit)"), std::string::npos);
  EXPECT_EQ(ReadFile(dir_ + "/qmsvc.id").size(), 36u);

  // The start hook ran with no arguments, before the log existed.
  EXPECT_EQ(ReadFile(dir_ + "/start.ran"), "0\n");
  std::string log = ReadFile(dir_ + "/qm-logs/qmsvc.log");
  EXPECT_NE(log.find("Version 1.0.0"), std::string::npos) << log;
  EXPECT_NE(log.find("Linux"), std::string::npos) << log;

  kill(service.Pid(), SIGTERM);
  EXPECT_EQ(service.Finish(20000), 0) << service.Output();
  // The first line is the number of arguments, the second appears only if the log is there: unlike
  // the start hook, the stop hook runs while the log exists.
  EXPECT_EQ(ReadFile(dir_ + "/stop.ran"), "0\nlog\n");
  EXPECT_FALSE(Listening(port));
}

TEST_F(QmsvcProgram, DaemonDetachesAndStopsOnSigterm) {
  // Hooks are told apart by position, so /bin/true fills the place of the start hook below.
  std::string stop = Hook("stop");
  uint16_t port = FreePort();
  std::string out;
  // The caller gets 0 as soon as the daemon is on its own.
  ASSERT_EQ(Run({"-r", std::to_string(port), "/bin/true", stop}, &out), 0) << out;
  std::vector<pid_t> daemons;
  ASSERT_TRUE(WaitFor([&] { return !(daemons = ServicesHere()).empty(); }, 10000));
  ASSERT_EQ(daemons.size(), 1u);
  pid_t pid = daemons[0];
  ASSERT_TRUE(WaitFor([&] { return Listening(port); }, 20000));

  // New session, not its leader; streams on /dev/null; nothing else inherited but its own files.
  EXPECT_NE(getsid(pid), getsid(0));
  // A process that is not a session leader cannot pick up a controlling terminal by opening one.
  EXPECT_NE(getsid(pid), pid);
  for (int fd = 0; fd <= 2; ++fd)
    EXPECT_EQ(
        std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)),
        "/dev/null");

  kill(pid, SIGTERM);
  // The daemon is not a child of the test and cannot be waited for, so its end is polled. The stop
  // hook gets some more time, as its file may appear after the daemon has gone.
  EXPECT_TRUE(WaitFor([&] { return Gone(pid); }, 20000));
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(dir_ + "/stop.ran"); }, 5000));
  EXPECT_EQ(ReadFile(dir_ + "/stop.ran"), "0\nlog\n");
}

// A starter that blocks SIGTERM or ignores SIGHUP hands that on to the daemon unless the
// detach resets it: the daemon must still stop on SIGTERM.
TEST_F(QmsvcProgram, DaemonDropsTheStartersSignalState) {
  uint16_t port = FreePort();
  std::string portText = std::to_string(port);
  // Built before the fork, so that the child only sets signals and calls execv. The pointers lead
  // into program_ and portText, which must not change until then.
  std::vector<char*> argv = {&program_[0], const_cast<char*>("-r"), &portText[0], nullptr};
  pid_t starter = fork();
  ASSERT_GE(starter, 0);
  if (starter == 0) {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    // The blocked mask and ignored signals both survive execv, so the program starts with them.
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    signal(SIGHUP, SIG_IGN);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  ASSERT_TRUE(testutil::WaitChild(starter, &status, 30000));
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<pid_t> daemons;
  ASSERT_TRUE(WaitFor([&] { return !(daemons = ServicesHere()).empty(); }, 10000));
  pid_t pid = daemons[0];
  ASSERT_TRUE(WaitFor([&] { return Listening(port); }, 20000));

  std::string status_text = ReadFile("/proc/" + std::to_string(pid) + "/status");
  std::smatch blk, ign;
  ASSERT_TRUE(std::regex_search(status_text, blk, std::regex("SigBlk:\\s*([0-9a-f]+)")));
  ASSERT_TRUE(std::regex_search(status_text, ign, std::regex("SigIgn:\\s*([0-9a-f]+)")));
  // Signal n is bit n - 1 of the mask: SIGTERM, 15, is 0x4000 and SIGHUP, 1, is 0x1.
  EXPECT_EQ(std::stoull(blk[1].str(), nullptr, 16) & (1ull << (SIGTERM - 1)), 0u) << status_text;
  EXPECT_EQ(std::stoull(ign[1].str(), nullptr, 16) & (1ull << (SIGHUP - 1)), 0u) << status_text;
  kill(pid, SIGTERM);
  EXPECT_TRUE(WaitFor([&] { return Gone(pid); }, 20000));
}

TEST_F(QmsvcProgram, StartFailures) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
  } cases[] = {
      {"certificate without key",
       [&] { std::ofstream(dir_ + "/certificate.pem") << "-----BEGIN CERTIFICATE-----\n"; }},
      {"short IDs file", [&] { std::ofstream(dir_ + "/qmsvc.id") << "0123"; }},
      {"file in place of a data folder", [&] { std::ofstream(dir_ + "/qm-mount") << "x"; }},
  };
  for (const Case& c : cases) {
    // Clears what the previous round prepared and what its run may have created, so that each
    // failure has just one cause.
    std::filesystem::remove_all(dir_ + "/certificate.pem");
    std::filesystem::remove_all(dir_ + "/qmsvc.id");
    std::filesystem::remove_all(dir_ + "/qm-mount");
    c.prepare();
    // Taken after prepare: only the first case supplies a certificate, so only there must the text
    // stay the same.
    bool hadCertificate = std::filesystem::exists(dir_ + "/certificate.pem");
    std::string before = ReadFile(dir_ + "/certificate.pem");
    std::string out;
    // With -d the program stays in the foreground, so this is the exit code of the start itself
    // and not that of a parent that has let its daemon go.
    EXPECT_EQ(Run({"-r", "-d", std::to_string(FreePort())}, &out), 255) << c.name << ": " << out;
    // A certificate that is there is never replaced.
    if (hadCertificate) {
      EXPECT_EQ(ReadFile(dir_ + "/certificate.pem"), before) << c.name;
    }
    EXPECT_TRUE(ServicesHere().empty());
  }
}

}  // namespace
