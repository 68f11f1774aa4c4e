// The real `qm` program against a stand-in service on 127.0.0.1: command
// line, exit codes, attach request and token sources, stop signals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "fake_service.h"
#include "primary_constants.h"
#include "worker/worker_entry.h"

using namespace fakesvc;

namespace {

// Tests that create a Child run this built binary as a separate process, so qm has to be built
// under FERRO_BINARY_DIR before they can pass.
const std::string kQm = std::string(FERRO_BINARY_DIR) + "/src/qm";

// The worker's log paths are relative, such as qm-logs/u1.log, so a fresh directory per child
// keeps one run's log from satisfying another run's check.
std::string WorkDir() {
  std::string dir = MakeTempDir("qm_entry");
  mkdir((dir + "/qm-logs").c_str(), 0755);
  return dir;
}

// A file that can't be opened yields an empty string rather than an error, so a missing log shows
// up as a failed search for the expected message.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A port nobody listens on.
uint16_t ClosedPort() {
  int fd = -1;
  // Port 0 lets the system pick a free port. The number has to be read before the socket is
  // closed, and after the close a connection attempt finds no listener.
  net::ListenTcp("127.0.0.1", 0, 1, &fd);
  uint16_t port = net::LocalPort(fd);
  net::CloseSocket(fd);
  return port;
}

}  // namespace

// The exit code tells how far the worker got. Usage and bad-argument codes mean the command line
// was refused; the startup code means it was accepted and only the connection to the closed port
// failed. Rows expecting kWorkerExitStartup are therefore the positive cases for the parser.
TEST(WorkerEntry, CommandLineChecksAndTheirExitCodes) {
  const std::string closed = std::to_string(ClosedPort());
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* err;  // expected on standard error
  };
  // Near misses sit beside accepted forms: "-fx" is a usage error while "-FX" passes, and "abc" is
  // refused as a token while "ab:" passes. Port 70000 is above the 16-bit limit of 65535. The id
  // becomes part of a log file name, so "../u1" would lead out of qm-logs.
  std::vector<Case> cases = {
      {{}, kWorkerExitUsage, "-[rtafp] ADDRESS PORT UUID [TOKEN]\n"},
      {{"-r", "127.0.0.1", closed}, kWorkerExitUsage, "Usage: "},
      {{"-x", "127.0.0.1", closed, "u1"}, kWorkerExitUsage, "Usage: "},
      {{"-rr", "127.0.0.1", closed, "u1"}, kWorkerExitUsage, "Usage: "},
      {{"-fx", "127.0.0.1", closed, "u1"}, kWorkerExitUsage, "Usage: "},
      {{"-r", "127.0.0-1", closed, "u1"},
       kWorkerExitBadArgument,
       "Invalid character \"-\" in host address argument..."},
      {{"-r", "127.0.0.1", "12a", "u1"},
       kWorkerExitBadArgument,
       "Invalid character \"a\" in port argument..."},
      {{"-r", "127.0.0.1", "", "u1"}, kWorkerExitBadArgument, ""},
      {{"-r", "127.0.0.1", "70000", "u1"}, kWorkerExitBadArgument, ""},
      {{"-r", "127.0.0.1", closed, "u1", "abc"}, kWorkerExitBadArgument, "Invalid token argument"},
      {{"-r", "127.0.0.1", closed, "u1", "zz"}, kWorkerExitBadArgument, "Invalid token argument"},
      {{"-r", "127.0.0.1", closed, "../u1"}, kWorkerExitBadArgument, "Invalid id argument"},
      {{"-r", "127.0.0.1", closed, "u1", "ab:"}, kWorkerExitStartup, ""},
      {{"-FX", "127.0.0.1", closed, "u1"}, kWorkerExitStartup, ""},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += "[" + a + "] ";
    SCOPED_TRACE(line);
    std::string dir = WorkDir();
    Child child(kQm, c.args, dir);
    EXPECT_EQ(child.Wait(10000), c.code);
    std::string err = child.Stderr();
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
    // By this stage the log is already in use, so the connection failure is looked for there. The
    // file name is fixed, so a new row with the startup code must also use the id u1.
    if (c.code == kWorkerExitStartup) {
      EXPECT_NE(ReadFile(dir + "/qm-logs/u1.log").find("Failed to connect to master service..."),
                std::string::npos);
    }
  }
  // 64 bytes of token pass, 65 do not.
  std::string t64, t65;
  // Each round adds one byte written as three characters, giving 64 bytes in 192 characters. The
  // text ends in a colon, so appending "0b" makes a well-formed 65th byte and only the length can
  // be at fault.
  for (int i = 0; i < 64; ++i) t64 += "0a:";
  t65 = t64 + "0b";
  EXPECT_EQ(Child(kQm, {"-r", "127.0.0.1", closed, "u2", t64}, WorkDir()).Wait(10000),
            kWorkerExitStartup);
  Child too_long(kQm, {"-r", "127.0.0.1", closed, "u2", t65}, WorkDir());
  EXPECT_EQ(too_long.Wait(10000), kWorkerExitBadArgument);
  // The rejected text is not echoed.
  EXPECT_EQ(too_long.Stderr().find("0a:0a"), std::string::npos);
}

// Calls the parsing helpers in-process, which allows checks on the decoded values that an exit
// code can't show.
TEST(WorkerEntry, TokenParsingAndOptions) {
  struct TokenCase {
    const char* text;
    bool ok;
    std::string bytes;
  };
  // A byte is exactly two hex digits in either case, with one colon between bytes and one allowed
  // at the end. "01:fE:7f" gives the three bytes 01, fe and 7f; "0102" fails for want of a colon
  // and "ab::cd" for having two.
  for (const TokenCase& c :
       std::vector<TokenCase>{{"ab", true, "\xab"},
                              {"AB:", true, "\xab"},
                              {"01:fE:7f", true, std::string("\x01\xfe\x7f", 3)},
                              {"0102", false, ""},
                              {"abc", false, ""},
                              {"a", false, ""},
                              {"ab::cd", false, ""},
                              {"0x12", false, ""}}) {
    std::string out;
    EXPECT_EQ(ParseHandlerToken(c.text, &out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.bytes) << c.text;
    }
  }
  // Both start uninitialised and are filled in by ParseWorkerOption, so the calls whose results
  // are read use ASSERT_TRUE to stop the test before an unset value is compared.
  WorkerMode mode;
  bool debug;
  ASSERT_TRUE(ParseWorkerOption("-FX", &mode, &debug));
  EXPECT_EQ(mode, kModeFlrCleanup);
  EXPECT_TRUE(debug);
  ASSERT_TRUE(ParseWorkerOption("-R", &mode, &debug));
  EXPECT_EQ(mode, kModeDirect);
  EXPECT_TRUE(debug);
  // Capital letters switch debug on. The flag is still true from "-R", so this also proves that a
  // lower-case option writes false instead of leaving the old value.
  ASSERT_TRUE(ParseWorkerOption("-d", &mode, &debug));
  EXPECT_EQ(mode, kModeActive);
  EXPECT_FALSE(debug);
  // The two-letter option is taken only with both letters capital; mixed case is refused.
  EXPECT_FALSE(ParseWorkerOption("-Fx", &mode, &debug));
  EXPECT_FALSE(ParseWorkerOption("-fX", &mode, &debug));
  // Zero means that the address is acceptable; otherwise the offending character itself comes
  // back, ready for the error message. Colons pass, so IPv6 forms such as "::1" are allowed.
  EXPECT_EQ(BadAddressChar("LOCALHOST"), 0);
  EXPECT_EQ(BadAddressChar("::1"), 0);
  EXPECT_EQ(BadAddressChar("a_b"), '_');
  // The flr and proxy modes use a fixed log name whatever the id, while direct mode names the log
  // after the id.
  EXPECT_EQ(WorkerLogPath(kModeFlr, "x"), "qm-logs/flr.log");
  EXPECT_EQ(WorkerLogPath(kModeProxy, "x"), "qm-logs/proxy.log");
  EXPECT_EQ(WorkerLogPath(kModeDirect, "x"), "qm-logs/x.log");
}

TEST(WorkerEntry, AttachRequestCarriesIdTypeAndTokenFromArgumentOrEnvironment) {
  struct Case {
    const char* name;
    std::vector<std::string> extra_args;
    std::vector<std::string> env;
    bool has_token;
    std::string token;
  };
  std::vector<Case> cases = {
      {"argument", {"0a:Bc:ff"}, {}, true, "\x0a\xbc\xff"},
      {"environment", {}, {"QM_HANDLER_TOKEN=01:02"}, true, "\x01\x02"},
      {"argument wins", {"aa"}, {"QM_HANDLER_TOKEN=01:02"}, true, "\xaa"},
      {"none", {}, {}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The service has to be listening before the child starts, because its port goes on the
    // child's command line.
    FakeService svc;
    ASSERT_TRUE(svc.Listening());
    std::string dir = WorkDir();
    std::vector<std::string> args = {"-r", "127.0.0.1", std::to_string(svc.Port()), "job-42"};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    Child child(kQm, args, dir, c.env);
    ASSERT_TRUE(svc.Accept(10000));
    PrimaryProtocol::Request attach;
    ASSERT_EQ(svc.ReadRequest(&attach), 0u);
    EXPECT_EQ(attach.id(), "job-42");
    EXPECT_EQ(attach.type(), kAttachCommand);
    EXPECT_FALSE(attach.has_flags());  // mode r has no engine port
    // Presence is checked apart from content, since reading an unset protobuf string returns its
    // default and would not reveal a missing token.
    EXPECT_EQ(attach.has_token(), c.has_token);
    EXPECT_EQ(attach.token(), c.token);
    // A job without pairs fails to start; the worker still ends with 14.
    PrimaryProtocol::Request job;
    job.set_id("job-42");
    job.set_type(kJobCommand16);
    // Calling the mutable accessor marks the source as present while leaving it empty, which gives
    // a job that has a source but no pairs.
    job.mutable_source();
    ASSERT_EQ(svc.Send(job), 0u);
    std::vector<Record> records = svc.ReadRecordsUntilClosed(10000);
    EXPECT_TRUE(records.empty());
    EXPECT_TRUE(svc.ended);  // the job ended by itself, if as a failure
    svc.CloseChannel();
    EXPECT_EQ(child.Wait(10000), 14);
    std::string log = ReadFile(dir + "/qm-logs/job-42.log");
    EXPECT_NE(log.find("Request without disk/folder endpoint..."), std::string::npos) << log;
    EXPECT_NE(log.find("Failed to start job..."), std::string::npos);
    EXPECT_NE(log.find("LOG: Version "), std::string::npos);
  }
}

// These modes connect first and fail afterwards: the service accepts a connection, yet the worker
// closes it without sending an attach request. The reason is found only in the exit code and the
// log.
TEST(WorkerEntry, ModesWithoutAnAttach) {
  struct Case {
    const char* option;
    int code;
    const char* log_name;
    const char* message;
    const char* settings_file;  // under qm-cfg, or none
    const char* settings;
  };
  for (const Case& c : std::vector<Case>{
           {"-v", kWorkerExitNotAttached, "u7.log", "Vmware VDDK is not supported...", nullptr,
            nullptr},
           {"-B", kWorkerExitNotAttached, "u7.log", "Backup repository is not supported...",
            nullptr, nullptr},
           // A tape library the settings describe wrongly leaves the tape engine without devices.
           {"-t", kWorkerExitEngineInit, "u7.log", "Failed to initialize tape engine...", "qm.cfg",
            "[tape]\nlibrary = lib\nslots = many\n"},
           // The proxy engine starts unless its portal settings are unusable.
           {"-p", kWorkerExitEngineInit, "proxy.log", "Failed to initialize proxy engine...",
            "iscsi.conf", "portal_port=70000\n"},
       }) {
    SCOPED_TRACE(c.option);
    FakeService svc;
    std::string dir = WorkDir();
    if (c.settings_file) {
      mkdir((dir + "/qm-cfg").c_str(), 0755);
      // The temporary stream is destroyed at the end of this statement, which flushes and closes
      // the file before the child starts and reads it.
      std::ofstream(dir + "/qm-cfg/" + c.settings_file) << c.settings;
    }
    Child child(kQm, {c.option, "127.0.0.1", std::to_string(svc.Port()), "u7"}, dir);
    ASSERT_TRUE(svc.Accept(10000));
    // Nothing reaches the service before the worker closes.
    EXPECT_TRUE(svc.ReadRecordsUntilClosed(10000).empty());
    EXPECT_EQ(svc.trailing, 0u);
    svc.CloseChannel();
    EXPECT_EQ(child.Wait(10000), c.code);
    std::string log = ReadFile(dir + "/qm-logs/" + c.log_name);
    EXPECT_NE(log.find(c.message), std::string::npos) << log;
  }
}

TEST(WorkerEntry, JournalReplayModeAttachesAndReportsItsCode) {
  FakeService svc;
  std::string dir = WorkDir();
  Child child(kQm, {"-FX", "127.0.0.1", std::to_string(svc.Port()), "journal-1.flr"}, dir);
  ASSERT_TRUE(svc.Accept(10000));
  PrimaryProtocol::Request attach;
  ASSERT_EQ(svc.ReadRequest(&attach), 0u);
  EXPECT_EQ(attach.id(), "journal-1.flr");
  EXPECT_EQ(attach.type(), kAttachCommand);
  PrimaryProtocol::Status status;
  // No job is sent in between: after attaching, this mode reports a status on its own, with the id
  // from the command line.
  ASSERT_EQ(svc.ReadStatus(&status), 0u);
  EXPECT_EQ(status.id(), "journal-1.flr");
  // There is no such journal: nothing readable to replay.
  EXPECT_EQ(status.state(), PrimaryProtocol::STATE_FAILED);
  EXPECT_EQ(status.code(), 5u);
  svc.CloseChannel();
  // The process exit code repeats the code in the status message, so the two expectations must
  // change together.
  EXPECT_EQ(child.Wait(10000), 5);
}

TEST(WorkerEntry, StopSignalEndsTheEngine) {
  // A signal ends the worker, so each one needs its own child and service.
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    FakeService svc;
    std::string dir = WorkDir();
    Child child(kQm, {"-R", "127.0.0.1", std::to_string(svc.Port()), "u9"}, dir);
    ASSERT_TRUE(svc.Accept(10000));
    PrimaryProtocol::Request attach;
    // Having the attach request in hand shows that the worker is past connecting, so the signal
    // tests a running engine and not an early startup step.
    ASSERT_EQ(svc.ReadRequest(&attach), 0u);
    // Without the signal the engine would wait for its job forever.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_EQ(kill(child.Pid(), sig), 0);
    EXPECT_TRUE(svc.ReadRecordsUntilClosed(10000).empty());
    svc.CloseChannel();
    // A job that fails to start also ends with 14, so this code alone doesn't identify a stop by
    // signal.
    EXPECT_EQ(child.Wait(10000), 14);
  }
}
