// Actions end to end: the real qmsvc relays requests of the test client (the
// management server) to real qm workers in action mode: commands and
// scripts, the TCP relay, snapshots on the file-backed stand-in and object
// indexing of a real tree.
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "FlrProtocol.pb.h"
#include "e2e_service.h"
#include "support/test_account.h"

namespace e2e {
namespace {

// Commands, scripts, snapshots and indexing all go out under this one command; the part the test
// fills in, an execute request, volumes or folders, sets what kind of action runs. The relay test
// uses a command of its own.
constexpr uint32_t kLinuxAction = kLinuxActionCommand;

// Base of the suites below. A test builds a request with a helper, passes it to Run, and checks
// the returned statuses together with the files left in the program folder. Tests that must act
// while an action is still running open a client themselves, and then have to sign the request
// themselves too.
class ActionE2E : public JobRoadE2E {
 protected:
  // Sends a signed request and collects statuses until a final one or the close.
  std::vector<Status> Run(Request request, int seconds = 30) {
    // The request came in by value, so the signature goes on a copy. A caller may change the id or
    // script of its own request and pass it to Run again.
    mgmt::SignRequest(*key_, &request);
    mgmt::Client client;
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed connect or
    // send is recorded and Run goes on. Callers therefore check that the result is not empty
    // before they call front() or back().
    EXPECT_TRUE(Open(&client));
    EXPECT_EQ(client.Send(request), 0u);
    std::vector<Status> out;
    for (const Timed& t : Statuses(&client, seconds)) out.push_back(t.status);
    return out;
  }

  // Arguments stay separate list entries and are never joined into one line, which is what lets
  // the tests check that blanks and quotes survive.
  Request Command(const std::string& id, const std::string& program,
                  const std::vector<std::string>& args) {
    Request r = mgmt::MakeRequest(id, kLinuxAction);
    r.mutable_execute_request()->set_command(program);
    for (const std::string& a : args) r.mutable_execute_request()->add_arguments(a);
    return r;
  }

  // Joins the payloads of progress statuses in order of arrival. A payload on an accepted or final
  // status is left out, so text there would not show up in the comparison.
  static std::string Output(const std::vector<Status>& statuses) {
    std::string out;
    for (const Status& s : statuses)
      if (s.state() == PrimaryProtocol::STATE_IN_PROGRESS) out += s.payload();
    return out;
  }

  std::string Prog(const std::string& rel) const { return prog_ + "/" + rel; }

  // A fresh action id: the service takes an id again only once its last action has closed.
  std::string NewId(const std::string& prefix) { return prefix + "-" + std::to_string(++ids_); }

 private:
  // The framework builds a new fixture object for each test, so the count starts again at 0 and
  // the first id of a test ends in -1.
  int ids_ = 0;
};

TEST_F(ActionE2E, CommandRunsArgumentVectorAndReturnsExitCode) {
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string output;
    PrimaryProtocol::StatusState state;
    uint32_t code;
  };
  // printf applies its format again until the arguments run out, so "%s|" with four arguments
  // prints four pieces, each ended by a bar. Success is expected as DONE with code 1, not 0; a
  // program that ends with 7 gives FAILED with code 7.
  const std::vector<Case> cases = {
      // Blanks, quotes and shell syntax reach the program as they are.
      {"no shell",
       "/usr/bin/printf",
       {"%s|", "a b", "c;d", "$(id)", "'q'"},
       "a b|c;d|$(id)|'q'|",
       PrimaryProtocol::STATE_DONE,
       1},
      {"exit code",
       "/bin/sh",
       {"-c", "echo out; echo err >&2; exit 7"},
       "out\nerr\n",
       PrimaryProtocol::STATE_FAILED,
       7},
      {"missing program", "/nonexistent/prog", {}, "", PrimaryProtocol::STATE_FAILED, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Status> got = Run(Command(NewId("cmd"), c.program, c.args));
    // The first status must be the acceptance and the last the result, so a single status could
    // not satisfy both checks.
    ASSERT_GE(got.size(), 2u) << Log();
    EXPECT_EQ(got.front().state(), PrimaryProtocol::STATE_ACCEPTED);
    EXPECT_EQ(got.back().state(), c.state);
    EXPECT_EQ(got.back().code(), c.code);
    EXPECT_EQ(Output(got), c.output);
  }
}

TEST_F(ActionE2E, LongOutputArrivesInOrderInBufferSizedPieces) {
  std::vector<Status> got = Run(Command("seq-1", "/usr/bin/seq", {"1", "30000"}));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().state(), PrimaryProtocol::STATE_DONE);
  std::string expected;
  // Builds 168894 bytes: 9 numbers of 2 bytes with the newline, 90 of 3, 900 of 4, 9000 of 5 and
  // 20001 of 6. At 16384 bytes a piece that takes at least 11 statuses, so a lost, doubled or
  // swapped piece shows in the comparison.
  for (int i = 1; i <= 30000; ++i) expected += std::to_string(i) + "\n";
  EXPECT_EQ(Output(got), expected);
  size_t pieces = 0;
  for (const Status& s : got) {
    EXPECT_LE(s.payload().size(), 16384u);
    if (s.has_payload()) ++pieces;
  }
  EXPECT_GT(pieces, 1u);
}

TEST_F(ActionE2E, ScriptIsPrivateWhileItRunsAndRemovedAfter) {
  Request r = mgmt::MakeRequest("script-1", kLinuxAction);
  // The script examines its own file while it runs. Its paths are relative, so it must be started
  // in the program folder, and -O holds only if the file belongs to the user running it.
  r.mutable_execute_request()->set_script(
      "echo \"ran $1\"\nstat -c %a scripts scripts/script-1.cmd\n[ -O scripts/script-1.cmd ] && "
      "echo mine\nexit 3\n");
  // One argument with a blank in it: it must arrive whole as $1, giving "ran x y".
  r.mutable_execute_request()->add_arguments("x y");
  std::vector<Status> got = Run(r);
  ASSERT_FALSE(got.empty()) << Log();
  EXPECT_EQ(Output(got), "ran x y\n700\n700\nmine\n");
  EXPECT_EQ(got.back().state(), PrimaryProtocol::STATE_FAILED);
  EXPECT_EQ(got.back().code(), 3u);
  // Checked as soon as Run returns, so the file has to be gone by the time the final status is
  // out, also when the script itself failed.
  EXPECT_FALSE(fs::exists(Prog("scripts/script-1.cmd")));
  // A file already at the script's name is replaced, never written into:
  // here it is another name of a file outside, which keeps its bytes.
  std::ofstream(dir_ + "/outside") << "keep\n";
  // Opens the folder to everyone, so that the last check of this test proves the worker sets the
  // mode back to 0700 on a folder that already exists.
  chmod(Prog("scripts").c_str(), 0777);
  fs::create_hard_link(dir_ + "/outside", Prog("scripts/script-2.cmd"));
  // The rest of the request is kept, including the argument "x y", which the new script does not
  // use.
  r.set_id("script-2");
  r.mutable_execute_request()->set_script("echo fresh\n");
  got = Run(r);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(Output(got), "fresh\n");
  EXPECT_EQ(got.back().state(), PrimaryProtocol::STATE_DONE);
  EXPECT_FALSE(fs::exists(Prog("scripts/script-2.cmd")));
  EXPECT_EQ(ReadFile(dir_ + "/outside"), "keep\n");
  // The mask keeps the nine permission bits, so a set-id or sticky bit would not make this fail.
  EXPECT_EQ(fs::status(Prog("scripts")).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(ActionE2E, CommandsAndScriptsRunUnderAnotherAccount) {
  const std::string password = "Cmd-pass-7";
  // The extra group is there to show that the worker sets up supplementary groups too, not just
  // the user and primary group.
  testutil::TestAccount account("cmd", password, {"-G", "users"});
  ASSERT_TRUE(account.ok());
  const group* users = getgrnam("users");
  ASSERT_NE(users, nullptr);
  // The account reaches the worker's folder, as a user that runs its programs must.
  chmod(dir_.c_str(), 0711);
  const std::string uid = std::to_string(account.uid());
  // What id -u, id -g and id -G print, the last with the primary group first. For user 1001, group
  // 1001 and users as 100 that is "1001\n1001\n1001 100\n".
  const std::string ids = uid + "\n" + std::to_string(account.gid()) + "\n" +
                          std::to_string(account.gid()) + " " + std::to_string(users->gr_gid) +
                          "\n";
  char host[256] = {};
  // The buffer starts zeroed and its last byte is never offered, so the name stays terminated even
  // if it is cut short.
  gethostname(host, sizeof host - 1);

  struct Case {
    const char* name;
    std::string user;
    std::string password;
    bool script;
    PrimaryProtocol::StatusState state;
    uint32_t code;
    std::string output;
    const char* log_line;  // in the worker's log, or none
  };
  const std::string id_script = "id -u; id -g; id -G\n";
  const char* kLogonLine = "Failed to run command as user";
  // A wrong password, an empty one and an unknown account all give code 1326, so the status alone
  // does not tell them apart. For a script with an unknown account the log line expected is the
  // one about the script's permissions, written because there is no account to give the file to.
  const std::vector<Case> cases = {
      {"right password", account.name(), password, false, PrimaryProtocol::STATE_DONE, 1, ids,
       nullptr},
      {"host as domain", std::string(host) + "\\" + account.name(), password, false,
       PrimaryProtocol::STATE_DONE, 1, ids, nullptr},
      {"wrong password", account.name(), "Cmd-pass-8", false, PrimaryProtocol::STATE_FAILED, 1326,
       "", kLogonLine},
      {"empty password", account.name(), "", false, PrimaryProtocol::STATE_FAILED, 1326, "",
       kLogonLine},
      {"unknown account", "fvnosuchuser", password, false, PrimaryProtocol::STATE_FAILED, 1326, "",
       kLogonLine},
      {"script, right password", account.name(), password, true, PrimaryProtocol::STATE_DONE, 1,
       uid + "\n" + uid + " 700\nreadable\n711\n", nullptr},
      {"script, wrong password", account.name(), "Cmd-pass-8", true, PrimaryProtocol::STATE_FAILED,
       1326, "", kLogonLine},
      {"script, unknown account", "fvnosuchuser", password, true, PrimaryProtocol::STATE_FAILED,
       1326, "",
       "User \"fvnosuchuser\" did not resolve to a user account, script keeps inherited "
       "permissions..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept in a variable because the script text, the script's file and the worker's log are all
    // named after it.
    const std::string id = NewId("acct");
    Request r = mgmt::MakeRequest(id, kLinuxAction);
    // The expected output shows a file owned by the account with mode 700, in a folder of mode
    // 711. The execute bit lets the account pass through the folder to its script without being
    // able to list it; with no user given, the earlier test expects 700 on the folder.
    if (c.script) {
      // Run as the account, the script reads who owns its own file and who may read it.
      r.mutable_execute_request()->set_script(
          "id -u\nstat -c '%u %a' scripts/" + id + ".cmd\ncat scripts/" + id +
          ".cmd >/dev/null && echo readable\n" + "stat -c %a scripts\n");
    } else {
      r.mutable_execute_request()->set_command("/bin/sh");
      r.mutable_execute_request()->add_arguments("-c");
      r.mutable_execute_request()->add_arguments(id_script);
    }
    r.mutable_execute_request()->set_user(c.user);
    r.mutable_execute_request()->set_password(c.password);
    std::vector<Status> got = Run(r);
    ASSERT_FALSE(got.empty()) << Log();
    EXPECT_EQ(got.front().state(), PrimaryProtocol::STATE_ACCEPTED);
    EXPECT_EQ(got.back().state(), c.state) << Output(got);
    EXPECT_EQ(got.back().code(), c.code);
    EXPECT_EQ(Output(got), c.output);
    // Holds for the refused logons as well: a script written before the logon failed must not be
    // left behind.
    EXPECT_FALSE(fs::exists(Prog("scripts/" + id + ".cmd")));
    const std::string log = ReadFile(Prog("qm-logs/" + id + ".log"));
    if (c.log_line != nullptr)
      EXPECT_NE(log.find(c.log_line), std::string::npos) << log;
    else
      EXPECT_EQ(log.find(kLogonLine), std::string::npos) << log;
  }
  // No password given appears in a log, the service's or a worker's.
  for (const auto& e : fs::directory_iterator(Prog("qm-logs"))) {
    const std::string log = ReadFile(e.path().string());
    // Both passwords used here, the right one and the wrong one, begin with these characters, so
    // one search covers the two.
    EXPECT_EQ(log.find("Cmd-pass"), std::string::npos) << e.path();
  }
}

TEST_F(ActionE2E, SecondRequestForARunningIdIsRefusedAndLeavesTheActionAlone) {
  const std::string go = dir_ + "/go";
  // The command prints a line, then waits for the go file, so the test decides when it ends. It
  // gives up after 200 turns of 0.05 s, about 10 s, and so does not linger if the test stops
  // early.
  Request r = Command("busy-1", "/bin/sh",
                      {"-c", "echo started; for i in $(seq 200); do [ -e '" + go +
                                 "' ] && break; sleep 0.05; done; echo finished"});
  mgmt::SignRequest(*key_, &r);
  mgmt::Client first;
  ASSERT_TRUE(Open(&first));
  ASSERT_EQ(first.Send(r), 0u);
  // Once the command's first line is back the action runs.
  std::string output;
  Status s;
  // An accepted status without a payload leaves output empty and the loop goes on; a read with no
  // answer yet also uses up one of the 40 tries.
  for (int reads = 0; reads < 40 && output.empty(); ++reads) {
    uint32_t rc = first.ReadStatus(&s);
    if (rc == mgmt::kNoAnswerYet) continue;
    ASSERT_EQ(rc, 0u) << Log();
    // Accepted and in progress are numbered below DONE, so this stops the test if the command
    // ended before the second request was made.
    ASSERT_LT(s.state(), PrimaryProtocol::STATE_DONE);
    output += s.payload();
  }
  ASSERT_EQ(output, "started\n") << Log();
  std::vector<Status> again = Run(r, 10);
  // The refusal is the only status, with no acceptance before it. Its code 1 is also the code of a
  // successful command, so the state has to be checked as well.
  ASSERT_EQ(again.size(), 1u) << Log();
  EXPECT_EQ(again.back().state(), PrimaryProtocol::STATE_FAILED);
  EXPECT_EQ(again.back().code(), 1u);
  // The running action still delivers its own output and final status.
  std::ofstream(go).close();
  std::vector<Timed> rest = Statuses(&first, 15);
  ASSERT_FALSE(rest.empty()) << Log();
  // Added to the text read before the refusal, so the final comparison covers the whole output and
  // would show a line lost or sent to the other client.
  for (const Timed& t : rest) output += t.status.payload();
  EXPECT_EQ(rest.back().status.state(), PrimaryProtocol::STATE_DONE);
  EXPECT_EQ(output, "started\nfinished\n");
}

// Raw connection to the service: a request frame out, status frames in, then raw bytes.
class RawMaster {
 public:
  explicit RawMaster(uint16_t port) { net::ConnectTcp("127.0.0.1", port, 5000, &fd_); }
  ~RawMaster() {
    if (fd_ >= 0) close(fd_);
  }
  bool Send(const std::string& bytes) {
    // A short count is treated as failure. MSG_NOSIGNAL turns a closed connection into an error
    // return; without it SIGPIPE would end the test process.
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == ssize_t(bytes.size());
  }
  // Reads the length, seven bits a byte with the lowest first, then the message. Bytes AC 02 give
  // 0x2C + (2 << 7) = 300. The length is taken one byte at a time because relayed bytes may follow
  // directly, and reading ahead would swallow them.
  bool ReadStatus(Status* s) {
    uint64_t len = 0;
    for (int shift = 0; shift < 35; shift += 7) {
      uint8_t b;
      if (testutil::ReadWithin(fd_, &b, 1, 10000) != 1) return false;
      len |= uint64_t(b & 0x7F) << shift;
      if (!(b & 0x80)) break;
    }
    std::string body = ReadBytes(len);
    return body.size() == len && s->ParsePartialFromString(body);
  }
  // Returns fewer than n bytes when the peer closes or a read times out, so callers compare the
  // size. No read asks for more than is still missing, which leaves later bytes in the socket.
  std::string ReadBytes(size_t n) {
    std::string out;
    while (out.size() < n) {
      char buf[4096];
      ssize_t got = testutil::ReadWithin(fd_, buf, std::min(sizeof buf, n - out.size()), 10000);
      if (got <= 0) break;
      out.append(buf, static_cast<size_t>(got));
    }
    return out;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A loopback peer that echoes every byte back, upper-cased so the direction shows.
class EchoPeer {
 public:
  EchoPeer() {
    // Port 0 lets the system pick a free port. Listening starts before the thread does, so port()
    // is valid and a connect can succeed once the constructor returns.
    net::ListenTcp("127.0.0.1", 0, 4, &lfd_);
    port_ = net::LocalPort(lfd_);
    thread_ = std::thread([this] {
      // Serves a single connection and then ends; a second connection would not be echoed.
      int fd = testutil::AcceptWithin(lfd_, 20000);
      if (fd < 0) return;
      char buf[4096];
      ssize_t n;
      while ((n = testutil::ReadWithin(fd, buf, sizeof buf, 10000)) > 0) {
        for (ssize_t i = 0; i < n; ++i) buf[i] = static_cast<char>(toupper(buf[i]));
        if (::send(fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      close(fd);
    });
  }
  ~EchoPeer() {
    // The shutdown wakes the thread if nobody ever connected. The descriptor is closed after the
    // join, so its number cannot be reused while the thread still holds it.
    shutdown(lfd_, SHUT_RDWR);
    thread_.join();
    close(lfd_);
  }
  uint16_t port() const { return port_; }

 private:
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

TEST_F(ActionE2E, RelayCarriesBytesBothWaysAndHonoursAllowList) {
  EchoPeer peer;
  Request r = mgmt::MakeRequest("relay-1", kProxyConnectCommand);
  auto* p = r.add_proxies();
  p->set_host("127.0.0.1");
  p->set_port(peer.port());
  mgmt::SignRequest(*key_, &r);
  {
    // Lives in a block of its own, so this connection is closed before the second relay is asked
    // for.
    RawMaster master(port_);
    ASSERT_TRUE(master.Send(mgmt::Frame(r)));
    Status s;
    ASSERT_TRUE(master.ReadStatus(&s)) << Log();
    ASSERT_EQ(s.state(), PrimaryProtocol::STATE_DONE);
    std::string payload;
    for (int i = 0; i < 5000; ++i) payload += "bytes through the relay " + std::to_string(i) + "\n";
    // Sending runs beside reading. The payload is 143890 bytes, and if all of it were sent before
    // anything was read, the echoed bytes could fill the buffers on the way back, stop the peer
    // reading and leave every side waiting.
    std::thread writer([&] { master.Send(payload); });
    std::string back = master.ReadBytes(payload.size());
    writer.join();
    std::string upper = payload;
    for (char& c : upper) c = static_cast<char>(toupper(c));
    // Compared inside EXPECT_TRUE so that a mismatch prints two sizes and not both texts.
    EXPECT_TRUE(back == upper) << back.size() << " of " << upper.size();
  }
  // Polls, since the worker's log may be written a little after the bytes have passed.
  EXPECT_TRUE(WaitFor(
      [&] {
        return ReadFile(Prog("qm-logs/relay-1.log"))
                   .find("127.0.0.1:" + std::to_string(peer.port())) != std::string::npos;
      },
      5000));

  // With an allow-list that does not name the target the relay is refused.
  std::ofstream(Prog("qm-cfg/relay_allow.cfg")) << "# relay targets\n127.0.0.1:1\nlocalhost\n";
  r.set_id("relay-2");
  mgmt::SignRequest(*key_, &r);
  RawMaster master(port_);
  ASSERT_TRUE(master.Send(mgmt::Frame(r)));
  Status s;
  ASSERT_TRUE(master.ReadStatus(&s)) << Log();
  EXPECT_EQ(s.state(), PrimaryProtocol::STATE_FAILED);
  EXPECT_EQ(s.code(), 15u);
}

// ---------------------------------------------------------------- snapshots

class SnapshotE2E : public ActionE2E {
 protected:
  // The base runs first because it provides the folder. The two images differ in size and content,
  // so a snapshot of the wrong volume fails the comparison.
  void SetUp() override {
    ActionE2E::SetUp();
    std::ofstream(dir_ + "/vol1.img") << std::string(70000, 'a');
    std::ofstream(dir_ + "/vol2.img") << std::string(5000, 'b');
  }
  // Writes the whole file anew, so Fixture("") also clears earlier faults. The second volume is
  // listed as "/vol2/" while the tests ask for "/vol2", so the final slash must not matter.
  void Fixture(const std::string& faults) {
    std::ofstream(Prog("qm-cfg/snapshots.cfg"))
        << "volume /vol1 " << dir_ << "/vol1.img\nvolume /vol2/ " << dir_ << "/vol2.img\n"
        << faults;
  }
  // Entries without a snapshot id ask for snapshots to be made; the delete tests send entries that
  // carry one. Volume ids follow the position: v0, v1.
  Request Hints(const std::string& id, const std::vector<std::string>& paths) {
    Request r = mgmt::MakeRequest(id, kLinuxAction);
    for (size_t i = 0; i < paths.size(); ++i) {
      auto* h = r.add_volumes();
      h->set_volume_id("v" + std::to_string(i));
      h->set_volume_path(paths[i]);
    }
    return r;
  }
  // A folder that does not exist yet counts as no snapshots.
  size_t Snapshots() {
    size_t n = 0;
    if (fs::exists(Prog("qm-snapshots")))
      for (const auto& e : fs::directory_iterator(Prog("qm-snapshots")))
        n += e.path().extension() == ".snap";
    return n;
  }
};

TEST_F(SnapshotE2E, CreateListAndDelete) {
  Fixture("");
  std::vector<Status> got = Run(Hints("snap-1", {"/vol1", "/vol2"}));
  ASSERT_FALSE(got.empty()) << Log();
  // A copy, because got is overwritten by the delete run while the snapshot ids and paths are
  // still needed.
  const Status done = got.back();
  ASSERT_EQ(done.state(), PrimaryProtocol::STATE_DONE) << Log();
  // Snapshots finish without a code, unlike commands, which finish with 1.
  EXPECT_FALSE(done.has_code());
  std::vector<uint32_t> progress;
  for (const Status& s : got)
    if (s.state() == PrimaryProtocol::STATE_IN_PROGRESS) progress.push_back(s.progress());
  EXPECT_EQ(progress, (std::vector<uint32_t>{1000, 9000}));
  ASSERT_EQ(done.volumes_size(), 2);
  EXPECT_EQ(Snapshots(), 2u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(done.volumes(i).volume_id(), "v" + std::to_string(i));
    EXPECT_EQ(done.volumes(i).snapshot_id().size(), 36u);
    EXPECT_EQ(ReadFile(done.volumes(i).snapshot_device()),
              ReadFile(dir_ + (i ? "/vol2.img" : "/vol1.img")));
  }
  // The snapshot is a point-in-time copy: later writes to the volume do not reach it.
  std::ofstream(dir_ + "/vol1.img") << "changed";
  EXPECT_EQ(ReadFile(done.volumes(0).snapshot_device()), std::string(70000, 'a'));

  // The finished status's volume entries go back unchanged as the delete request; the snapshot ids
  // in them are what make it a delete.
  Request del = mgmt::MakeRequest("snap-2", kLinuxAction);
  for (const auto& h : done.volumes()) *del.add_volumes() = h;
  got = Run(del);
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().state(), PrimaryProtocol::STATE_DONE);
  // A delete answers with the entries it could not remove, so an empty list means that both are
  // gone.
  EXPECT_EQ(got.back().volumes_size(), 0);
  EXPECT_EQ(Snapshots(), 0u);
  EXPECT_FALSE(fs::exists(done.volumes(0).snapshot_device()));
}

TEST_F(SnapshotE2E, InjectedFailuresGiveTheirCodes) {
  struct Case {
    const char* name;
    std::string faults;
    std::vector<std::string> volumes;
    uint32_t code;
  };
  // Code 21 covers three different causes. Where two volumes are asked for and one fails, the
  // whole request must fail and leave nothing of the other.
  const std::vector<Case> cases = {
      {"service unavailable", "fail init\n", {"/vol1"}, 38},
      {"set not created", "fail create\n", {"/vol1", "/vol2"}, 21},
      {"unknown volume", "", {"/vol1", "/nowhere"}, 21},
      {"second not identified", "fail identify /vol2\n", {"/vol1", "/vol2"}, 21},
      {"path too long", "", {std::string(40000, 'p')}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture(c.faults);
    std::vector<Status> got = Run(Hints(NewId("snap-f"), c.volumes));
    ASSERT_FALSE(got.empty()) << Log();
    EXPECT_EQ(got.back().state(), PrimaryProtocol::STATE_FAILED);
    EXPECT_EQ(got.back().code(), c.code);
    EXPECT_EQ(got.back().volumes_size(), 0);
    EXPECT_EQ(Snapshots(), 0u) << "what was made is deleted again";
  }
}

TEST_F(SnapshotE2E, UndeletedSnapshotsAreReported) {
  Fixture("");
  std::vector<Status> got = Run(Hints("snap-3", {"/vol1"}));
  ASSERT_FALSE(got.empty());
  ASSERT_EQ(got.back().volumes_size(), 1);
  Request del = mgmt::MakeRequest("snap-4", kLinuxAction);
  *del.add_volumes() = got.back().volumes(0);
  // An entry whose snapshot id does not parse, sent along with a real one.
  auto* bad = del.add_volumes();
  bad->set_volume_id("short");
  bad->set_snapshot_id("1234");
  Fixture("fail delete *\n");
  got = Run(del);
  ASSERT_FALSE(got.empty());
  // A delete ends as DONE even though nothing was removed; what remains is told by the volume
  // list, here both entries, and not by the state.
  EXPECT_EQ(got.back().state(), PrimaryProtocol::STATE_DONE);
  ASSERT_EQ(got.back().volumes_size(), 2);
  EXPECT_EQ(got.back().volumes(1).snapshot_id(), "1234");
  EXPECT_EQ(Snapshots(), 1u);
  Fixture("");
  // With the fault cleared the same list is sent again. The real snapshot goes, and only the
  // malformed entry comes back.
  del.set_id("snap-5");
  got = Run(del);
  ASSERT_FALSE(got.empty());
  ASSERT_EQ(got.back().volumes_size(), 1) << "an id that does not parse is never deleted";
  EXPECT_EQ(got.back().volumes(0).volume_id(), "short");
  EXPECT_EQ(Snapshots(), 0u);
}

// ---------------------------------------------------------------- indexing

class IndexE2E : public ActionE2E {
 protected:
  // The pair id names the table kept in qm-base. As used in these tests, flags 0 reports changes
  // and stages a table, 0x60 commits it, 0x70 discards it, and 0x10 lists the tree without leaving
  // a table.
  Request Index(const std::string& id, const std::string& pair, const std::string& root,
                uint32_t flags = 0) {
    Request r = mgmt::MakeRequest(id, kLinuxAction);
    r.set_flags(flags);
    r.mutable_source()->mutable_raw()->set_type(1);
    auto* f = r.add_folders();
    f->set_folder_id(1);
    f->set_id(pair);
    f->set_src_path(root);
    return r;
  }
  // Objects of every progress status, by path; batch sizes in order.
  static std::map<std::string, FlrProtocol::FsObject> Objects(const std::vector<Status>& got,
                                                              std::vector<int>* batches = nullptr) {
    std::map<std::string, FlrProtocol::FsObject> out;
    for (const Status& s : got) {
      if (s.state() != PrimaryProtocol::STATE_IN_PROGRESS) continue;
      if (batches) batches->push_back(s.flr_results().objects_size());
      // A path reported twice takes one entry, so the map's size counts distinct paths; the batch
      // sizes count everything sent.
      for (const auto& o : s.flr_results().objects()) out[o.path()] = o;
    }
    return out;
  }
  void Commit(const std::string& pair, const std::string& root) {
    std::vector<Status> got = Run(Index(NewId("commit"), pair, root, 0x60));
    ASSERT_FALSE(got.empty());
    ASSERT_EQ(got.back().state(), PrimaryProtocol::STATE_DONE);
  }
};

TEST_F(IndexE2E, ReportsChangesBetweenRuns) {
  const std::string tree = dir_ + "/tree";
  fs::create_directories(tree + "/sub/deeper");
  std::ofstream(tree + "/a.txt") << "alpha";
  std::ofstream(tree + "/sub/b.txt") << "bravo!";
  std::ofstream(tree + "/sub/deeper/gone.bin") << std::string(1234, 'g');
  fs::create_symlink("a.txt", tree + "/link");
  {
    // Gives the file a known time, so its mtime can be checked now and again after the file is
    // deleted.
    SpawnedTool t(
        {"/usr/bin/touch", "-d", "2020-02-02 02:02:02 UTC", tree + "/sub/deeper/gone.bin"});
    t.Finish(5000);
  }

  std::vector<Status> got = Run(Index("idx-1", "tree1", tree));
  ASSERT_FALSE(got.empty()) << Log();
  ASSERT_EQ(got.back().state(), PrimaryProtocol::STATE_DONE) << Log();
  auto first = Objects(got);
  std::set<std::string> paths;
  for (const auto& o : first) paths.insert(o.first);
  // Paths are relative to the root, and the root itself is not reported.
  EXPECT_EQ(paths, (std::set<std::string>{"a.txt", "link", "sub", "sub/b.txt", "sub/deeper",
                                          "sub/deeper/gone.bin"}));
  // Type 0 is a file, 1 a folder and 2 a symbolic link, which is reported as itself and not as the
  // file it points to. The later run adds 256 for an object that is gone.
  EXPECT_EQ(first["a.txt"].type(), 0u);
  EXPECT_EQ(first["sub"].type(), 1u);
  EXPECT_EQ(first["link"].type(), 2u);
  EXPECT_EQ(first["sub/b.txt"].size(), 6u);
  EXPECT_EQ(first["sub/deeper/gone.bin"].mtime(), 1580608922u);
  // A run writes its table under the pair id with an underscore at the end; the commit puts it
  // under the plain name, which later runs compare against.
  EXPECT_TRUE(fs::exists(Prog("qm-base/tree1_")));
  EXPECT_FALSE(fs::exists(Prog("qm-base/tree1")));
  Commit("tree1", tree);
  EXPECT_TRUE(fs::exists(Prog("qm-base/tree1")));
  EXPECT_FALSE(fs::exists(Prog("qm-base/tree1_")));

  got = Run(Index("idx-2", "tree1", tree));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().state(), PrimaryProtocol::STATE_DONE);
  EXPECT_TRUE(Objects(got).empty()) << "nothing changed";
  // A commit with nothing new staged since keeps the index.
  Commit("tree1", tree);
  // The commit before this one has taken up what was staged, so this one finds nothing new and
  // must not lose the committed table.
  Commit("tree1", tree);
  EXPECT_TRUE(fs::exists(Prog("qm-base/tree1")));

  {
    // Moves the time backwards and leaves the content alone: a different mtime has to count as a
    // change, not just a newer one.
    SpawnedTool t({"/usr/bin/touch", "-d", "2001-01-01 00:00:00 UTC", tree + "/a.txt"});
    t.Finish(5000);
  }
  // Removing an entry also updates the mtime of its folder, which is why sub/deeper is the third
  // object reported.
  fs::remove(tree + "/sub/deeper/gone.bin");
  got = Run(Index("idx-3", "tree1", tree));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().state(), PrimaryProtocol::STATE_DONE);
  auto third = Objects(got);
  ASSERT_EQ(third.size(), 3u) << "the touched file, the gone file and its folder";
  EXPECT_EQ(third["a.txt"].mtime(), 978307200u);
  EXPECT_EQ(third["a.txt"].type(), 0u);
  EXPECT_EQ(third["sub/deeper/gone.bin"].type(), 256u);
  // The file no longer exists, so its size and time can only come from the committed table.
  EXPECT_EQ(third["sub/deeper/gone.bin"].size(), 1234u);
  EXPECT_EQ(third["sub/deeper/gone.bin"].mtime(), 1580608922u);
  EXPECT_EQ(third.count("sub/deeper"), 1u);

  // A discard drops the staged index and keeps the committed one.
  got = Run(Index("idx-4", "tree1", tree, 0x70));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().state(), PrimaryProtocol::STATE_DONE);
  EXPECT_FALSE(fs::exists(Prog("qm-base/tree1_")));
  EXPECT_TRUE(fs::exists(Prog("qm-base/tree1")));
}

TEST_F(IndexE2E, HundredTwentyObjectsComeInBatchesOfFifty) {
  const std::string tree = dir_ + "/many";
  fs::create_directories(tree);
  for (int i = 0; i < 120; ++i) std::ofstream(tree + "/f" + std::to_string(i));
  for (uint32_t flags : {0u, 0x10u}) {
    SCOPED_TRACE(flags);
    std::vector<int> batches;
    std::vector<Status> got = Run(Index(NewId("many"), "many", tree, flags));
    ASSERT_FALSE(got.empty()) << Log();
    EXPECT_EQ(got.back().state(), PrimaryProtocol::STATE_DONE);
    EXPECT_EQ(Objects(got, &batches).size(), 120u);
    // 120 objects give two full batches and a rest of 20. Every progress status adds an entry
    // here, so an empty one would show up as a 0.
    EXPECT_EQ(batches, (std::vector<int>{50, 50, 20}));
    for (const Status& s : got) {
      if (s.state() == PrimaryProtocol::STATE_IN_PROGRESS) {
        EXPECT_EQ(s.source_id(), "many");
      }
    }
  }
  // The discard drops the first run's staged table; listing mode leaves no table of its own.
  // Each run has an id of its own: one the listing run above used is refused while that action
  // closes.
  for (uint32_t flags : {0x70u, 0x10u}) {
    SCOPED_TRACE(flags);
    std::vector<Status> got = Run(Index(NewId("many"), "many", tree, flags));
    ASSERT_FALSE(got.empty()) << Log();
    EXPECT_EQ(got.back().state(), PrimaryProtocol::STATE_DONE) << got.back().code();
    EXPECT_FALSE(fs::exists(Prog("qm-base/many_")));
  }
}

TEST_F(IndexE2E, CancelStopsTheChainsAndLeavesNoStagedTable) {
  const std::string tree = dir_ + "/big";
  // Makes 40 folders of 500 files, 20040 objects in all, so that the run is still going when the
  // cancel arrives.
  for (int d = 0; d < 40; ++d) {
    const std::string folder = tree + "/d" + std::to_string(d);
    fs::create_directories(folder);
    for (int i = 0; i < 500; ++i)
      std::ofstream(folder + "/file-with-a-longer-name-" + std::to_string(i));
  }
  Request r = Index("cancel-1", "big", tree);
  mgmt::SignRequest(*key_, &r);
  mgmt::Client client;
  ASSERT_TRUE(Open(&client));
  ASSERT_EQ(client.Send(r), 0u);
  Status s;
  uint32_t rc;
  do {
    rc = client.ReadStatus(&s);
  } while (rc == mgmt::kNoAnswerYet);
  ASSERT_EQ(rc, 0u) << Log();
  // Objects must already be coming in, so the cancel meets a run that is under way and not one
  // still waiting to start.
  ASSERT_EQ(s.state(), PrimaryProtocol::STATE_IN_PROGRESS);
  // The relay hands the master's next message to the worker: any data there cancels.
  ASSERT_EQ(client.Send(mgmt::MakeRequest("cancel-1", kCancelCommand, key_.get())), 0u);
  // This status was read before the loop below, so its objects have to be counted here.
  size_t objects = static_cast<size_t>(s.flr_results().objects_size());
  for (const Timed& t : Statuses(&client, 60)) {
    s = t.status;
    objects += static_cast<size_t>(s.flr_results().objects_size());
  }
  // Any end but DONE is accepted, and so is a connection that closes without a final status, since
  // s then keeps the last progress status.
  EXPECT_NE(s.state(), PrimaryProtocol::STATE_DONE);
  EXPECT_LT(objects, 20040u);
  // The table files are looked for after the last worker has gone, because a worker still shutting
  // down might not have removed its own yet.
  EXPECT_TRUE(WaitFor([&] { return Workers().empty(); }, 10000));
  EXPECT_FALSE(fs::exists(Prog("qm-base/big_")));
  EXPECT_FALSE(fs::exists(Prog("qm-base/big")));
}

TEST_F(IndexE2E, PairIdsMustBePlainNames) {
  std::vector<Status> got = Run(Index("idx-bad", "../escape", dir_));
  ASSERT_FALSE(got.empty()) << Log();
  EXPECT_EQ(got.back().state(), PrimaryProtocol::STATE_FAILED);
  EXPECT_EQ(got.back().code(), 4u);
  // With the pair id used as a file name, "../escape" would put the staged table one level above
  // qm-base, in the program folder itself.
  EXPECT_FALSE(fs::exists(prog_ + "/escape_"));
  EXPECT_FALSE(fs::exists(Prog("qm-base/../escape_")));
}

}  // namespace
}  // namespace e2e
