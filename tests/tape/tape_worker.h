// The real `qm` in tape mode (-T) over a virtual library in its own folder,
// attached to a stand-in service, and the requests the service forwards to it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>

#include "PrimaryProtocol.pb.h"
#include "common/control_messages.h"
#include "message_fields.h"
#include "primary_constants.h"
#include "tape_fixture.h"
#include "worker/fake_service.h"

namespace tapeworker {

using namespace fakesvc;

const std::string kQm = std::string(FERRO_BINARY_DIR) + "/src/qm";
constexpr int kWaitMs = 20000;
constexpr uint32_t kFormat = 0x1000;

// A tape worker attached to a stand-in service, its library in its folder.
class TapeWorker {
 public:
  // `cartridge`: a cartridge file of an earlier worker to start with; `tapeSettings`: more
  // lines of the section "tape".
  explicit TapeWorker(const std::string& state, const std::string& cartridge = "",
                      const std::string& tapeSettings = "") {
    dir = MakeTempDir("qm_tape");
    mkdir((dir + "/qm-logs").c_str(), 0755);
    mkdir((dir + "/qm-cfg").c_str(), 0755);
    mkdir((dir + "/qm-tape").c_str(), 0755);
    mkdir((dir + "/qm-tape/lib").c_str(), 0755);
    tapetest::WriteText(dir + "/qm-cfg/qm.cfg",
                        "[tape]\nlibrary = lib\nchanger = Changer0\ndrive0 = Tape0\ndrive1 = "
                        "Tape1\nslots = 4\nports = 1\n" +
                            tapeSettings);
    tapetest::WriteText(dir + "/qm-tape/lib/library.state", state);
    if (!cartridge.empty()) {
      const size_t slash = cartridge.rfind('/');
      Child copy("/bin/cp", {cartridge, dir + "/qm-tape/lib/" + cartridge.substr(slash + 1)}, "/");
      copy.Wait(kWaitMs);
    }
    child.reset(new Child(kQm, {"-T", "127.0.0.1", std::to_string(svc.Port()), "tape-w1"}, dir));
    if (!svc.Accept(kWaitMs)) return;
    PrimaryProtocol::Request attach;
    if (svc.ReadRequest(&attach) == 0 && attach.type() == kAttachCommand)
      port = static_cast<uint16_t>(attach.flags());
  }
  ~TapeWorker() {
    Finish();
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << dir << "\n" << tapetest::ReadText(dir + "/qm-logs/tape-w1.log");
      return;
    }
    EXPECT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
  }

  // Closes the master channel and waits for the worker's exit code (once).
  int Finish() {
    if (!finished_) {
      svc.CloseChannel();
      exit_code_ = child->Wait(kWaitMs);
      finished_ = true;
    }
    return exit_code_;
  }

  // One request on its own connection; the final status (keep-alives skipped).
  PrimaryProtocol::Status Ask(const PrimaryProtocol::Request& request) {
    PrimaryProtocol::Status status;
    int fd = -1;
    if (net::ConnectTcp("127.0.0.1", port, kWaitMs, &fd) != 0) return status;
    SocketChannel channel(fd);
    channel.SetDrainLimit(0);
    if (SendRequest(&channel, request) != 0) return status;
    MessageReader reader(&channel);
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < until) {
      status.Clear();
      uint32_t rc = ReceiveStatus(&reader, &status);
      if (rc == 11 || rc == 4) continue;
      reader.Reset();
      if (rc != 0 || status.state() != PrimaryProtocol::STATE_IN_PROGRESS) break;
    }
    return status;
  }

  std::string dir;
  FakeService svc;
  std::unique_ptr<Child> child;
  uint16_t port = 0;

 private:
  bool finished_ = false;
  int exit_code_ = -1;
};

inline PrimaryProtocol::Request Command(uint32_t type, const std::string& id, uint32_t flags = 0) {
  PrimaryProtocol::Request r;
  r.set_id(id);
  r.set_type(type);
  r.set_flags(flags);
  PrimaryProtocol::Request_TapeEndpoint* tape = r.mutable_target()->mutable_tape();
  tape->set_endpoint_id("ep-1");
  SetTapeDevicePath(tape, "\\\\.\\Tape0");
  tape->set_block_size(1024);
  PrimaryProtocol::Request_BackupRepository* repo = r.mutable_target()->mutable_repository();
  repo->set_repository_id("repo-1");
  SetRepositoryFormatWord(repo, 0x5);
  SetRepositoryMediaId(repo, "MEDIA-1");
  return r;
}

inline PrimaryProtocol::Request Store(const char* backup, const char* rp, uint32_t marker) {
  PrimaryProtocol::Request r =
      Command(kStoreObjectCommand, std::string("store-") + backup, 0x10 | marker);
  PrimaryProtocol::Request_BackupInfo* info = r.mutable_target()->mutable_backup_info();
  info->set_backup_id(backup);
  info->add_recovery_point_ids(rp);
  info->mutable_recovery_point()->set_id(rp);
  info->mutable_recovery_point()->set_state(BackupProtocol::RECOVERY_POINT_STATE_1);
  return r;
}

}  // namespace tapeworker
