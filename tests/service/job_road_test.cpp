// Job requests through the real listener: the worker that is started for them,
// and a server that comes back to a running job on a new connection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "attach_peer.h"
#include "primary_constants.h"
#include "service/build_flavour.h"

using attachpeer::AttachAs;
using enginetest::RunningEngine;
using enginetest::TempFolder;
using enginetest::WaitFor;
using peers::Peer;
using PrimaryProtocol::Request;
using PrimaryProtocol::Status;

namespace {

// A stand-in worker that only leaves "<its path>.ran" behind (shell built-ins only:
// a spawned worker gets no search path).
void WriteStub(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << "#!/bin/sh\n: > \"$0.ran\"\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

bool Ran(const std::string& stub) { return std::filesystem::exists(stub + ".ran"); }

// The SAN variant of the worker follows the source endpoint alone; the library
// variant follows whichever side is a VMware endpoint.
TEST(JobRoad, SanWorkerOnlyForASanSource) {
  TempFolder dir;
  const std::string plain = dir.Path() + "/vddk67/qm";
  const std::string san = plain + "-san";
  WriteStub(plain);
  WriteStub(san);
  struct Case {
    const char* name;
    bool sourceVmware;
    const std::string* expected;
  } cases[] = {
      {"SAN target", false, &plain},
      {"SAN source", true, &san},
  };
  RunningEngine svc(enginetest::FixedKey(41));
  ASSERT_EQ(svc.InitResult(), 0u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(plain + ".ran");
    std::filesystem::remove(san + ".ran");
    Request job = mgmt::MakeRequest(std::string("san-") + (c.sourceVmware ? "source" : "target"),
                                    kJobCommand16);
    auto* vmware = (c.sourceVmware ? job.mutable_source() : job.mutable_target())->mutable_vmware();
    vmware->set_text_1("127.0.0.1");
    vmware->set_vmware_flags(kVmwareLibrary67 | kVmwareSan);
    (c.sourceVmware ? job.mutable_target() : job.mutable_source())->mutable_raw()->set_type(1);
    mgmt::SignRequest(*svc.Key(), &job);
    Peer master;
    ASSERT_TRUE(master.Connect(svc.Port()));
    ASSERT_TRUE(master.Send(job));
    EXPECT_TRUE(WaitFor([&] { return Ran(*c.expected); }, 10000));
    EXPECT_EQ(Ran(plain), c.expected == &plain);
    EXPECT_EQ(Ran(san), c.expected == &san);
  }
}

// The build flavour that routes a request also names the program that serves it: the
// Windows one starts ".\\qm.exe" in the working folder from its command line.
TEST(JobRoad, DispatchAndSpawningFollowOneFlavour) {
  TempFolder dir;
  const std::string windowsWorker = dir.Path() + "/qm.exe";
  WriteStub(windowsWorker);
  WriteStub(dir.Path() + "/qm");
  RunningEngine svc(enginetest::FixedKey(42), false,
                    [](ServiceEngine& e) { e.SetFlavour(BuildFlavour::Windows()); });
  ASSERT_EQ(svc.InitResult(), 0u);
  // Type 10 is an action of the Windows build only.
  Peer master;
  ASSERT_TRUE(master.Connect(svc.Port()));
  ASSERT_TRUE(master.Send(mgmt::MakeRequest("index-1", 10, svc.Key())));
  EXPECT_TRUE(WaitFor([&] { return Ran(windowsWorker); }, 10000));
  EXPECT_FALSE(Ran(dir.Path() + "/qm"));
}

// A server that comes back to a running job sends the job request again, maybe with a
// cancel right behind it in the same write: the job's figures come back, the cancel
// reaches the worker, and the final status goes to the new connection.
TEST(JobRoad, ReturningServerKeepsWhatItSentBehindTheRequest) {
  TempFolder dir;
  RunningEngine svc(enginetest::FixedKey(43));
  ASSERT_EQ(svc.InitResult(), 0u);
  Request job = mgmt::MakeRequest("job-back", kJobCommand16);
  job.mutable_source()->mutable_raw()->set_type(1);
  job.mutable_target()->mutable_raw()->set_type(1);
  mgmt::SignRequest(*svc.Key(), &job);
  Peer first, worker;
  ASSERT_TRUE(first.Connect(svc.Port()));
  ASSERT_TRUE(first.Send(job));
  Status st;
  ASSERT_EQ(first.ReadStatus(&st, 5000), 0u);
  EXPECT_EQ(st.state(), PrimaryProtocol::STATE_ACCEPTED);
  ASSERT_TRUE(AttachAs(svc, "job-back", &worker));
  Request got;
  ASSERT_EQ(worker.ReadRequest(&got, 5000), 0u);
  EXPECT_EQ(got.id(), "job-back");

  Peer again;
  ASSERT_TRUE(again.Connect(svc.Port()));
  const std::string twoFrames =
      mgmt::Frame(job) + mgmt::Frame(mgmt::MakeRequest("job-back", kCancelCommand));
  ASSERT_TRUE(again.SendBytes(twoFrames.data(), twoFrames.size()));
  ASSERT_EQ(again.ReadStatus(&st, 5000), 0u);
  EXPECT_EQ(st.id(), "job-back");
  EXPECT_EQ(st.state(), PrimaryProtocol::STATE_FAILED) << "no progress yet";
  ASSERT_EQ(worker.ReadRequest(&got, 5000), 0u);
  EXPECT_EQ(got.type(), kCancelCommand);
  EXPECT_EQ(got.id(), "job-back");
  worker.Channel()->Close();
  ASSERT_EQ(again.ReadStatus(&st, 5000), 0u);
  EXPECT_EQ(st.state(), PrimaryProtocol::STATE_CANCELED);
  EXPECT_TRUE(first.ClosedWithin(5000)) << "the old connection is let go";
}

}  // namespace
