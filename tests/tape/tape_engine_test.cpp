// The tape engine in process: its idle notice on the master channel and the
// device table's preparation rules.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <thread>

#include "PrimaryProtocol.pb.h"
#include "common/control_messages.h"
#include "common/logger.h"
#include "common/message_framing.h"
#include "common/socket_channel.h"
#include "message_fields.h"
#include "platform/net.h"
#include "primary_constants.h"
#include "tape/media_changer_handler.h"
#include "tape/tape_drive_handler.h"
#include "tape/tape_engine.h"
#include "tape/tape_status.h"
#include "tape_fixture.h"

using namespace tapetest;

namespace {

PrimaryProtocol::Request DriveRequest(uint32_t type, uint32_t blockSize,
                                      const char* drive = "\\\\.\\Tape0") {
  PrimaryProtocol::Request r;
  r.set_id("r1");
  r.set_type(type);
  PrimaryProtocol::Request_TapeEndpoint* t = r.mutable_target()->mutable_tape();
  t->set_endpoint_id("ep");
  SetTapeDevicePath(t, drive);
  t->set_block_size(blockSize);
  return r;
}

}  // namespace

TEST(TapeEngine, QuietPassesSendTheIdleNoticeAndTheEngineGoesOn) {
  std::atomic<uint8_t> running{1};
  TapeEngine engine("certificate.pem", "qm-logs/", nullptr, &running);
  ASSERT_TRUE(engine.Init());
  EXPECT_NE(engine.ProxyPort(), 0);
  engine.SetPollMillis(5);
  int lfd = -1;
  ASSERT_EQ(net::ListenTcp("127.0.0.1", 0, 1, &lfd), 0);
  int client = -1;
  ASSERT_EQ(net::ConnectTcp("127.0.0.1", net::LocalPort(lfd), 5000, &client), 0);
  int server = net::AcceptOne(lfd);
  net::CloseSocket(lfd);
  ASSERT_GE(server, 0);
  SocketChannel master(server);
  master.SetDrainLimit(0);
  int result = -1;
  std::thread loop([&] { result = engine.Run(&master); });
  SocketChannel peer(client);
  peer.SetDrainLimit(0);
  MessageReader reader(&peer);
  for (int notice = 0; notice < 2; ++notice) {
    PrimaryProtocol::Status status;
    uint32_t rc = 11;
    for (int i = 0; i < 100 && (rc == 11 || rc == 4); ++i) rc = ReceiveStatus(&reader, &status);
    reader.Reset();
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(status.id(), "fake-id");
    EXPECT_EQ(status.state(), PrimaryProtocol::STATE_IDLE);
  }
  peer.Close();
  loop.join();
  EXPECT_EQ(result, kTapeEngineDone);
}

TEST(TapeEngine, DrivePreparationRules) {
  LibraryFixture lib(
      "cartridge TAPE01 65536 0\ncartridge RO 65536 1\ndrive Tape0 TAPE01\ndrive Tape1 RO\n");
  std::atomic<uint8_t> running{1};
  TapeEngine engine("certificate.pem", "qm-logs/", nullptr, &running);
  TapeDeviceEntry* entry = nullptr;

  // Too big a block size fails before the drive is opened for it.
  EXPECT_EQ(engine.OpenDriveDevice(DriveRequest(kInitEndpointCommand, 0x100001), &entry),
            kTapeBadBlockSize);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->initialized, 0);

  // Block size 0 becomes 512 and is remembered as 512, so 0 prepares again.
  ASSERT_EQ(engine.OpenDriveDevice(DriveRequest(kInitEndpointCommand, 0), &entry), kTapeOk);
  EXPECT_EQ(entry->blockSize, 512u);
  ASSERT_EQ(engine.OpenDriveDevice(DriveRequest(kInitEndpointCommand, 512), &entry), kTapeOk);
  // Already prepared alike: the lock is not even tried.
  DeviceLockTry held(entry);
  ASSERT_TRUE(held.Held());
  EXPECT_EQ(engine.OpenDriveDevice(DriveRequest(kInitEndpointCommand, 512), &entry), kTapeOk);
  EXPECT_EQ(engine.OpenDriveDevice(DriveRequest(kInitEndpointCommand, 0), &entry), kTapeBusy);
  // An erase without a repository opens the drive but leaves it as it is.
  EXPECT_EQ(engine.OpenDriveDevice(DriveRequest(kDeleteRepositoryCommand, 4096), &entry), kTapeOk);
  EXPECT_EQ(entry->blockSize, 512u);

  // A write-protected cartridge is opened read-only and still prepared.
  TapeDeviceEntry* ro = nullptr;
  ASSERT_EQ(engine.OpenDriveDevice(DriveRequest(kInitEndpointCommand, 1024, "\\\\.\\Tape1"), &ro),
            kTapeOk);
  EXPECT_EQ(ro->readOnly, 1);
  EXPECT_EQ(ro->initialized, 1);
  // A path that is not registered leaves no entry.
  TapeDeviceEntry* none = nullptr;
  EXPECT_EQ(engine.OpenDriveDevice(DriveRequest(kInitEndpointCommand, 512, "/etc/passwd"), &none),
            kTapeNotFound);
  EXPECT_EQ(none, nullptr);
}

// A changer command that names a drive closes that drive, refused or not; the
// next command on the drive prepares it again instead of writing in the
// reopened device's default block size.
TEST(TapeEngine, AChangerCommandThatClosesADriveLeavesItToBePreparedAgain) {
  LibraryFixture lib(
      "cartridge TAPE01 65536 0\ncartridge TAPE02 65536 0\ndrive Tape0 TAPE01\nslot 1 TAPE02\n");
  std::atomic<uint8_t> running{1};
  TapeEngine engine("certificate.pem", "qm-logs/", nullptr, &running);
  Logger log((lib.dir + "/changer.log").c_str(), true, 1);
  constexpr uint32_t kDriveElement = 1u << 28, kSlotElement = 2u << 28;
  auto library = [](PrimaryProtocol::Request_Endpoint* e, uint32_t element) {
    PrimaryProtocol::Request_TapeEndpoint* t = e->mutable_tape();
    t->set_endpoint_id("ep");
    SetTapeDevicePath(t, "\\\\.\\Changer0");
    t->add_devices("\\\\.\\Tape0");
    t->set_block_size(4096);
    t->set_element(element);
  };
  auto request = [&](uint32_t flags, uint32_t from, uint32_t to, bool withTarget) {
    PrimaryProtocol::Request r;
    r.set_id("c1");
    r.set_type(kManageCartridgeCommand);
    r.set_flags(flags);
    library(r.mutable_source(), from);
    if (withTarget) library(r.mutable_target(), to);
    return r;
  };
  const struct Case {
    const char* name;
    PrimaryProtocol::Request request;
  } cases[] = {
      {"unknown operation", request(7, kDriveElement, kSlotElement | (2u << 14), true)},
      {"move without a target", request(2, kDriveElement, 0, false)},
      {"move onto a full slot", request(2, kDriveElement, kSlotElement | (1u << 14), true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TapeDeviceEntry* drive = nullptr;
    ASSERT_EQ(engine.OpenDriveDevice(c.request, &drive), kTapeOk);
    ASSERT_EQ(GetMediaBlockSize(drive->device), 4096);
    TapeDeviceEntry* changer = nullptr;
    ASSERT_EQ(engine.OpenChangerDevice(c.request, &changer), kTapeOk);
    {
      MediaChangerHandler handler(&log, changer, drive);
      ASSERT_EQ(handler.Start(nullptr, c.request), 0u);
      handler.Stop(false);
    }
    EXPECT_EQ(drive->device, nullptr);
    EXPECT_EQ(drive->initialized, 0);
    TapeDeviceEntry* again = nullptr;
    ASSERT_EQ(engine.OpenDriveDevice(c.request, &again), kTapeOk);
    EXPECT_EQ(again, drive);
    EXPECT_EQ(GetMediaBlockSize(again->device), 4096);
  }
}

namespace {

// A real connection that looks, whenever the handler writes to it, whether
// another thread could take the entries' device locks at that moment.
class LockProbeChannel : public SocketChannel {
 public:
  // `seen` (the test's: the handler deletes its channel) gets one answer per write.
  LockProbeChannel(int socket, std::vector<TapeDeviceEntry*> entries, std::vector<bool>* seen)
      : SocketChannel(socket), entries_(std::move(entries)), seen_(seen) {}
  int64_t Write(const void* buffer, size_t length) override {
    bool free = true;
    std::thread([&] {
      for (TapeDeviceEntry* e : entries_) {
        if (e->lock.TryLock())
          e->lock.Unlock();
        else
          free = false;
      }
    }).join();
    seen_->push_back(free);
    return SocketChannel::Write(buffer, length);
  }

 private:
  std::vector<TapeDeviceEntry*> entries_;
  std::vector<bool>* seen_;
};

}  // namespace

// The final reply goes out only after the handler gave its devices up, so a
// client that sends its next command the moment it hears never meets its own
// drive or changer busy.
TEST(TapeEngine, TheReplyFollowsTheReleaseOfTheDevice) {
  LibraryFixture lib("cartridge TAPE01 65536 0\ndrive Tape0 TAPE01\n");
  std::atomic<uint8_t> running{1};
  TapeEngine engine("certificate.pem", "qm-logs/", nullptr, &running);
  Logger log((lib.dir + "/release.log").c_str(), true, 1);
  PrimaryProtocol::Request inventory;
  inventory.set_id("c1");
  inventory.set_type(kInitEndpointCommand);
  PrimaryProtocol::Request_TapeEndpoint* t = inventory.mutable_target()->mutable_tape();
  t->set_endpoint_id("ep");
  SetTapeDevicePath(t, "\\\\.\\Changer0");
  const struct Case {
    const char* name;
    bool changer;
  } cases[] = {{"drive command", false}, {"changer command", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TapeDeviceEntry* entry = nullptr;
    std::unique_ptr<ThreadedHandler> handler;
    if (c.changer) {
      ASSERT_EQ(engine.OpenChangerDevice(inventory, &entry), kTapeOk);
      handler.reset(new MediaChangerHandler(&log, entry, nullptr));
    } else {
      ASSERT_EQ(engine.OpenDriveDevice(DriveRequest(kInitEndpointCommand, 1024), &entry), kTapeOk);
      handler.reset(new TapeDriveHandler(&log, entry));
    }
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    std::vector<bool> writesFoundFree;
    auto* channel = new LockProbeChannel(fds[0], {entry}, &writesFoundFree);
    channel->SetDrainLimit(0);
    ASSERT_EQ(
        handler->Start(channel, c.changer ? inventory : DriveRequest(kInitEndpointCommand, 1024)),
        0u);
    SocketChannel client(fds[1]);
    client.SetDrainLimit(0);
    MessageReader reader(&client);
    PrimaryProtocol::Status status;
    uint32_t rc = kChannelWouldBlock;
    for (int i = 0; i < 400 && rc == kChannelWouldBlock; ++i) {
      rc = ReceiveStatus(&reader, &status);
      if (rc == kChannelWouldBlock) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(status.state(), PrimaryProtocol::STATE_DONE);
    handler->Stop(false);
    ASSERT_FALSE(writesFoundFree.empty());
    EXPECT_TRUE(writesFoundFree.back());
  }
}
