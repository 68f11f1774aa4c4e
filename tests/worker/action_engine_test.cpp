// The action engine in-process over a loopback connection: its request
// checks, the byte pump and the path helper, the command action's script
// safety, and object indexing where a folder cannot be read.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <thread>

#include "FlrProtocol.pb.h"
#include "PrimaryProtocol.pb.h"
#include "common/buffered_stream.h"
#include "common/control_messages.h"
#include "common/message_framing.h"
#include "common/socket_channel.h"
#include "platform/env.h"
#include "platform/net.h"
#include "primary_constants.h"
#include "worker/action_engine.h"
#include "worker/command_action.h"
#include "worker/fake_service.h"

namespace {

namespace fs = std::filesystem;
using PrimaryProtocol::Request;
using PrimaryProtocol::Status;

Request mgmt_request(const std::string& id, uint32_t type) {
  Request r;
  r.set_id(id);
  r.set_type(type);
  return r;
}

// Runs one engine with id `worker_id` in its own folder; the test plays the service.
class EngineRun {
 public:
  explicit EngineRun(const std::string& folder) : folder_(folder) {
    int a = -1, b = -1;
    // EXPECT rather than ASSERT, because a fatal gtest assertion returns from its function and
    // cannot be used in a constructor.
    EXPECT_TRUE(fakesvc::LoopbackPair(&a, &b));
    worker_.reset(new SocketChannel(a));
    master_.reset(new SocketChannel(b));
    worker_->SetDrainLimit(0);
    master_->SetDrainLimit(0);
  }

  // Sends the request, runs the engine to its end and returns every status it sent.
  std::vector<Status> Run(const std::string& worker_id, const Request& request, int* result) {
    // Everything happens on one thread: the request waits in the socket until the engine reads it,
    // and the statuses wait there until the engine has returned. Both must therefore fit in the
    // loopback socket's buffers.
    EXPECT_EQ(SendRequest(master_.get(), request), 0u);
    std::vector<uint8_t> buffer(kActionBufferSize);
    RunFlag running{1};
    ActionEngine engine(worker_id, buffer.data(), static_cast<uint32_t>(buffer.size()), &running);
    engine.poll_ms = 200;
    std::string cwd = fs::current_path();
    // The engine makes its folders relative to the current one, which is how RequestChecks finds
    // the FIFO under dir_. The change affects the whole process, so it is undone before the
    // fixture deletes the folder.
    fs::current_path(folder_);
    *result = engine.Run(worker_.get());
    fs::current_path(cwd);
    EXPECT_EQ(running.load(), 0) << "every dispatch clears the running flag";
    // With the engine's end closed, the loop below meets the end of the stream after the last
    // status.
    worker_->Close();
    std::vector<Status> out;
    MessageReader reader(master_.get());
    // The cast is unchecked: it holds only while the reader builds this stream type for a socket
    // channel.
    static_cast<BufferBackedSocketStream*>(reader.Stream())->SetWaitLimits(100, 50);
    for (;;) {
      Status s;
      if (ReceiveStatus(&reader, &s) != 0) break;
      out.push_back(s);
    }
    return out;
  }

 private:
  std::string folder_;
  std::unique_ptr<SocketChannel> worker_;
  std::unique_ptr<SocketChannel> master_;
};

class ActionEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = fakesvc::MakeTempDir("action_engine"); }
  void TearDown() override { fs::remove_all(dir_); }
  std::string dir_;
};

TEST_F(ActionEngineTest, RequestChecks) {
  // A complete pipe request. The non-fifo variant is copied from it and changes only the source
  // type, so a different outcome can come only from that type.
  Request pipe = mgmt_request("job1", kPipeNameCommand);
  pipe.mutable_source()->mutable_raw()->set_type(0x80);
  auto* pair = pipe.add_folders();
  pair->set_folder_id(1);
  pair->set_id("job1");
  pair->set_src_path("db");
  Request not_fifo = pipe;
  not_fifo.mutable_source()->mutable_raw()->set_type(0x40);
  // This proxy has a host but no port; the other relay case sends no proxy at all. Both must be
  // refused the same way.
  Request port0 = mgmt_request("job1", kProxyConnectCommand);
  port0.add_proxies()->set_host("127.0.0.1");
  Request index_disk = mgmt_request("job1", kIndexObjectsCommand);
  index_disk.add_folders()->set_id("p");
  index_disk.mutable_source()->mutable_raw()->set_type(0x40);

  // result is what the engine returns, the rest is what it sends. State and code are compared only
  // when a status arrived, so in the row with 0 statuses they are mere filler.
  struct Case {
    const char* name;
    Request request;
    int result;
    int statuses;  // 0: none sent
    PrimaryProtocol::StatusState state;
    uint32_t code;
  };
  // The engine's result and the status are separate answers. A request with a foreign id yields
  // kActionRan although its status is FAILED with code 4, while a relay without an endpoint sends
  // the same status but yields kActionBadRequest.
  const std::vector<Case> cases = {
      {"id differs", mgmt_request("other", kExecuteCommand), kActionRan, 1,
       PrimaryProtocol::STATE_FAILED, 4},
      {"relay without endpoint", mgmt_request("job1", kProxyConnectCommand), kActionBadRequest, 1,
       PrimaryProtocol::STATE_FAILED, 4},
      {"relay to port 0", port0, kActionBadRequest, 1, PrimaryProtocol::STATE_FAILED, 4},
      {"snapshot without hints", mgmt_request("job1", kCreateSnapshotCommand), kActionBadRequest, 1,
       PrimaryProtocol::STATE_FAILED, 4},
      {"indexing a non-disk source", index_disk, kActionBadRequest, 1,
       PrimaryProtocol::STATE_FAILED, 4},
      {"unexpected type", mgmt_request("job1", 3), kActionUnexpected, 1,
       PrimaryProtocol::STATE_FAILED, 4},
      {"linux action without a part", mgmt_request("job1", kLinuxActionCommand), kActionUnexpected,
       1, PrimaryProtocol::STATE_FAILED, 4},
      {"pipe of a non-fifo source", not_fifo, kActionRan, 0, PrimaryProtocol::STATE_FAILED, 0},
      {"pipe name", pipe, kActionRan, 1, PrimaryProtocol::STATE_DONE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Run() closes the engine's end of the connection, so an EngineRun serves one request only.
    EngineRun run(dir_);
    int result = -1;
    std::vector<Status> got = run.Run("job1", c.request, &result);
    EXPECT_EQ(result, c.result);
    // Fatal, so that got[0] is not read when the count is wrong; the next line covers the row that
    // expects none.
    ASSERT_EQ(static_cast<int>(got.size()), c.statuses);
    if (got.empty()) continue;
    EXPECT_EQ(got[0].state(), c.state);
    EXPECT_EQ(got[0].code(), c.code);
    // The status carries the request's id, not the engine's: the first row gets "other" back from
    // an engine named "job1".
    EXPECT_EQ(got[0].id(), c.request.id());
  }
  // The table does not check the address, so the pipe request runs once more. Its last row already
  // used this folder, so the request must also succeed if the FIFO is still there.
  EngineRun run(dir_);
  int result = -1;
  std::vector<Status> got = run.Run("job1", pipe, &result);
  ASSERT_EQ(got.size(), 1u);
  // The FIFO that the folder chain of a worker in this folder makes for the pair.
  EXPECT_EQ(got[0].address(), dir_ + "/qm-pipe/job1-db");
  // code() reads 0 both when unset and when set to 0; only has_code() shows that a success leaves
  // the field out.
  EXPECT_FALSE(got[0].has_code());
}

TEST_F(ActionEngineTest, ScriptNeverLandsOutsideItsFolder) {
  fs::create_directories(dir_ + "/elsewhere");
  // The id goes to both the engine and the request, so the id check passes and the run gets as far
  // as the script.
  struct Case {
    const char* name;
    std::string id;
    bool scripts_is_link;
  };
  const std::vector<Case> cases = {
      {"id with a separator", "a\\b", false},
      {"id with a slash", "../x", false},
      {"scripts folder is a link", "plain", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The link cannot be created while something has its name. On a link, remove_all deletes the
    // link itself and leaves its target alone.
    fs::remove_all(dir_ + "/scripts");
    if (c.scripts_is_link) fs::create_directory_symlink(dir_ + "/elsewhere", dir_ + "/scripts");
    Request r = mgmt_request(c.id, kExecuteCommand);
    // If the script ran in the engine's folder it would leave the file "ran" there, which the last
    // check looks for.
    r.mutable_execute_request()->set_script("touch ran\n");
    EngineRun run(dir_);
    int result = -1;
    std::vector<Status> got = run.Run(c.id, r, &result);
    // The command is accepted before its script is found unusable, so the refusal arrives as a
    // second status.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].state(), PrimaryProtocol::STATE_ACCEPTED);
    EXPECT_EQ(got[1].state(), PrimaryProtocol::STATE_FAILED);
    EXPECT_EQ(got[1].code(), kCodeScriptFailed);
    // In the link case, a script written through the link would end up here.
    EXPECT_TRUE(fs::is_empty(dir_ + "/elsewhere"));
    EXPECT_FALSE(fs::exists(dir_ + "/ran"));
  }
}

// Runs one command action directly with short timings; its statuses.
std::vector<Status> RunCommandAction(const std::vector<std::string>& argv,
                                     const CommandTimings& timings, RunFlag* running,
                                     int stop_after_ms = -1) {
  int a = -1, b = -1;
  EXPECT_TRUE(fakesvc::LoopbackPair(&a, &b));
  SocketChannel worker(a), master(b);
  worker.SetDrainLimit(0);
  master.SetDrainLimit(0);
  Request r = mgmt_request("c1", kExecuteCommand);
  r.mutable_execute_request()->set_command(argv[0]);
  // argv[0] has become the command and the rest follow as arguments, so argv must not be empty.
  for (size_t i = 1; i < argv.size(); ++i) r.mutable_execute_request()->add_arguments(argv[i]);
  // The status goes in as a failure with code 1, so a DONE seen by a test was set by the action
  // itself.
  Status status;
  status.set_id("c1");
  status.set_state(PrimaryProtocol::STATE_FAILED);
  status.set_code(1);
  std::vector<uint8_t> buffer(kActionBufferSize);
  // The thread starts in every run, which lets the join below be unconditional; with a negative
  // delay it leaves the flag alone.
  std::thread stopper([&] {
    if (stop_after_ms >= 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(stop_after_ms));
      running->store(0);
    }
  });
  {
    // The inner block destroys the action while the channel and buffer it was given still exist.
    CommandAction action(&worker, buffer.data(), static_cast<uint32_t>(buffer.size()));
    action.timings = timings;
    action.Execute(r, &status, running);
  }
  stopper.join();
  worker.Close();
  std::vector<Status> out;
  MessageReader reader(&master);
  static_cast<BufferBackedSocketStream*>(reader.Stream())->SetWaitLimits(100, 50);
  for (Status s; ReceiveStatus(&reader, &s) == 0; s.Clear()) out.push_back(s);
  return out;
}

TEST(CommandActions, KeepAlivesStopAndLingeringPrograms) {
  // Ten idle rounds of 20 ms put keep-alives about 200 ms apart, so a one-second sleep has room
  // for at least the two required below. The 300 ms exit wait is shorter than that sleep, which
  // the second block depends on.
  CommandTimings quick;
  quick.idle_poll_ms = 20;
  quick.keepalive_rounds = 10;
  quick.exit_wait_ms = 300;
  {
    SCOPED_TRACE("a silent program gets keep-alives");
    RunFlag running{1};
    std::vector<Status> got = RunCommandAction({"/bin/sleep", "1"}, quick, &running);
    ASSERT_GE(got.size(), 4u);
    size_t keepalives = 0;
    // An IN_PROGRESS status without a payload counts as a keep-alive; one with a payload does not.
    for (const Status& s : got)
      if (s.state() == PrimaryProtocol::STATE_IN_PROGRESS && !s.has_payload()) ++keepalives;
    EXPECT_GE(keepalives, 2u);
    EXPECT_EQ(got.back().state(), PrimaryProtocol::STATE_DONE);
  }
  {
    // The shell closes both outputs and lives on for a second, so the exit wait of 300 ms runs out
    // first and the action reports the program as still active.
    SCOPED_TRACE("output closed but still running");
    RunFlag running{1};
    std::vector<Status> got =
        RunCommandAction({"/bin/sh", "-c", "exec >&- 2>&-; sleep 1"}, quick, &running);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().state(), PrimaryProtocol::STATE_FAILED);
    EXPECT_EQ(got.back().code(), kCodeStillActive);
  }
  {
    // The flag drops after 200 ms, well before the sleep would end by itself, so the stop decides
    // the final status.
    SCOPED_TRACE("stopped while running");
    RunFlag running{1};
    std::vector<Status> got = RunCommandAction({"/bin/sleep", "1"}, quick, &running, 200);
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().state(), PrimaryProtocol::STATE_FAILED);
    EXPECT_EQ(got.back().code(), kCodeCommandStopped);
  }
}

// Both kinds of slash separate, and trailing ones are dropped: "/a/b/c/" gives "c". When nothing
// remains, the name is "root".
TEST(ActionHelpers, LeafNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/b/c/", "c"}, {"a\\b\\c", "c"}, {"", "root"}, {"//\\", "root"}, {"plain", "plain"}};
  for (const auto& c : cases) {
    std::string name;
    GetLeafName(c.first, &name);
    EXPECT_EQ(name, c.second) << c.first;
  }
  std::string kept = "given";
  // A name that is already filled in is kept, so a caller wanting the leaf must pass an empty
  // string.
  GetLeafName("/x/y", &kept);
  EXPECT_EQ(kept, "given");
}

// Bytes travel from a to b, through the forwarder to c, and come out at d.
TEST(ActionHelpers, ForwardMovesAtMostEightBufferFulls) {
  int a = -1, b = -1, c = -1, d = -1;
  ASSERT_TRUE(fakesvc::LoopbackPair(&a, &b));
  ASSERT_TRUE(fakesvc::LoopbackPair(&c, &d));
  SocketChannel from(b), to(c);
  from.SetDrainLimit(0);
  to.SetDrainLimit(0);
  const size_t size = 1024;
  // Ten buffers, 10240 bytes: the first call may move 8 * 1024 = 8192 of them, and the second
  // moves the other 2048.
  std::string data(10 * size, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  ASSERT_EQ(net::Send(a, data.data(), data.size()), static_cast<int64_t>(data.size()));
  // Let every byte arrive so each read fills the buffer.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<uint8_t> buffer(size);
  EXPECT_EQ(ForwardChannelData(&from, &to, buffer.data(), size), 0u);
  // Asks for all 10240 bytes on purpose, so that anything moved beyond the limit would be noticed.
  std::vector<uint8_t> moved = fakesvc::ReadBytes(d, data.size(), 1000);
  EXPECT_EQ(moved.size(), 8 * size);
  EXPECT_EQ(ForwardChannelData(&from, &to, buffer.data(), size), 0u);
  std::vector<uint8_t> rest = fakesvc::ReadBytes(d, 2 * size, 1000);
  moved.insert(moved.end(), rest.begin(), rest.end());
  EXPECT_TRUE(std::string(moved.begin(), moved.end()) == data);
  net::CloseSocket(a);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The second call ran out of data with the peer still open and returned 0. A closed peer gives a
  // nonzero result, so a caller can tell a quiet connection from an ended one.
  EXPECT_EQ(ForwardChannelData(&from, &to, buffer.data(), size), 32u) << "the peer closed";
  net::CloseSocket(d);
}

}  // namespace
