// The real `qm` in tape mode (-T) over the virtual library, driven by a
// loopback client the way the service forwards tape commands to it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "PrimaryProtocol.pb.h"
#include "common/control_messages.h"
#include "message_fields.h"
#include "primary_constants.h"
#include "tape/tape_status.h"
#include "tape_fixture.h"
#include "tape_worker.h"
#include "worker/fake_service.h"

using namespace fakesvc;

namespace {

using namespace tapeworker;

// Tape0 holds a blank cartridge of 64 MiB and Tape1 none. The slow fault makes a format last long
// enough for a second command to find the drive busy.
constexpr char kState[] =
    "cartridge TAPE01 67108864 0\n"
    "cartridge TAPE02 67108864 0\n"
    "drive Tape0 TAPE01\n"
    "slot 1 TAPE02\n"
    "fault Tape0 slow 30\n";

}  // namespace

// Takes one tape through its whole life on a single worker: format, store, list, read, erase,
// eject. Each step needs the tape as the one before left it, and the checks for kTapeNoData hold
// only because the erase came first.
TEST(TapeEngineE2E, InitFormatStoreListReadEraseEject) {
  TapeWorker w(kState);
  ASSERT_NE(w.port, 0);

  // A formatting initialisation takes a while; a second command on the busy drive answers at once.
  std::atomic<bool> formatted{false};
  // Written by the formatter thread and read after the join; the atomic flag is what the test may
  // look at in between.
  PrimaryProtocol::Status init;
  std::thread formatter([&] {
    PrimaryProtocol::Request r = Command(kInitEndpointCommand, "init-1");
    // The low bits added to the format word must come back unchanged in the tape's header value,
    // checked below.
    SetRepositoryFormatWord(r.mutable_target()->mutable_repository(), kFormat | 0x5);
    init = w.Ask(r);
    formatted = true;
  });
  // The format holds the drive once its command has started.
  for (int i = 0; i < 200; ++i) {
    // Polls for up to 200 pauses of 50 ms, 10 seconds. If the name never appears the test goes on,
    // and the busy checks then decide.
    if (tapetest::ReadText(w.dir + "/qm-logs/tape-w1.log").find("kInitEndpointCommand") !=
        std::string::npos)
      break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  PrimaryProtocol::Status busy = w.Ask(Command(kListRepositoryCommand, "list-busy"));
  // Read after the answer has arrived: a false value proves that the second command did not wait
  // for the format. These checks are EXPECTs because a failed ASSERT would return before the join
  // and destroy a running thread, which terminates the process.
  EXPECT_FALSE(formatted.load());
  EXPECT_EQ(busy.state(), PrimaryProtocol::STATE_FAILED);
  EXPECT_EQ(busy.code(), kTapeBusy);
  formatter.join();
  ASSERT_EQ(init.state(), PrimaryProtocol::STATE_DONE) << init.code();
  EXPECT_EQ(init.repository_content().repository_id(), "repo-1");
  EXPECT_EQ(init.repository_content().header_value(), kFormat | 0x5);
  EXPECT_EQ(init.repository_content().media_name(), "MEDIA-1");
  // 67108864 / 1048576 = 64.
  EXPECT_EQ(TapeCapacityMaximum(init.repository_content()), 64u);  // MiB
  ASSERT_EQ(init.tape_results().drives_size(), 1);
  EXPECT_EQ(init.tape_results().drives(0).device().path(), "\\\\.\\Tape0");
  EXPECT_EQ(init.tape_results().drives(0).cartridge().density(), 0x5Au);

  // Three objects go to tape for two backups. The list below must fold both objects of b1 into one
  // entry and keep the order in which the backups were first written.
  for (const auto& r : {Store("b1", "rp1", 0), Store("b1", "rp1", 2), Store("b2", "rp2", 1)}) {
    PrimaryProtocol::Status s = w.Ask(r);
    EXPECT_EQ(s.state(), PrimaryProtocol::STATE_DONE) << s.code();
  }
  PrimaryProtocol::Status list = w.Ask(Command(kListRepositoryCommand, "list-1"));
  ASSERT_EQ(list.state(), PrimaryProtocol::STATE_DONE) << list.code();
  ASSERT_EQ(list.repository_content().backups_size(), 2);
  EXPECT_EQ(list.repository_content().backups(0).backup_id(), "b1");
  EXPECT_EQ(list.repository_content().backups(1).backup_id(), "b2");
  EXPECT_EQ(list.repository_content().backups(1).recovery_points(0).state(),
            BackupProtocol::STATE_INCOMPLETE);

  // Store() already fills in the backup and recovery point to look for, so the read reuses its
  // request with another type, id and flags.
  PrimaryProtocol::Request read = Store("b1", "rp1", 0);
  read.set_type(kReadObjectCommand);
  read.set_id("read-1");
  read.set_flags(0);
  PrimaryProtocol::Status found = w.Ask(read);
  ASSERT_EQ(found.state(), PrimaryProtocol::STATE_DONE) << found.code();
  EXPECT_TRUE(found.has_vm_state());
  EXPECT_EQ(found.repository_content().backups(0).backup_id(), "b1");
  // Everything but the backup id stays as in the read that succeeded, so the failure can come from
  // the search alone.
  read.mutable_target()->mutable_backup_info()->set_backup_id("nope");
  PrimaryProtocol::Status missing = w.Ask(read);
  EXPECT_EQ(missing.state(), PrimaryProtocol::STATE_FAILED);
  EXPECT_EQ(missing.code(), kTapeBackupNotFound);

  // Another repository's id is not erased; this one's is.
  PrimaryProtocol::Request erase = Command(kDeleteRepositoryCommand, "erase-1");
  // The erase compares this id with the one in the tape's header. The next erase succeeds, which
  // shows that the refusal left the header in place.
  erase.mutable_target()->mutable_repository()->set_repository_id("repo-2");
  EXPECT_EQ(w.Ask(erase).code(), kTapeOtherRepository);
  erase.mutable_target()->mutable_repository()->set_repository_id("repo-1");
  EXPECT_EQ(w.Ask(erase).state(), PrimaryProtocol::STATE_DONE);
  PrimaryProtocol::Status blank = w.Ask(Command(kListRepositoryCommand, "list-2"));
  EXPECT_EQ(blank.state(), PrimaryProtocol::STATE_FAILED);
  // After the erase there is no header left to list from, and the tape answers like one that was
  // never formatted.
  EXPECT_EQ(blank.code(), kTapeNoData);
  // A repository id longer than the header holds is refused before the tape is touched.
  PrimaryProtocol::Request tooLong = Command(kInitEndpointCommand, "init-long");
  SetRepositoryFormatWord(tooLong.mutable_target()->mutable_repository(), kFormat);
  tooLong.mutable_target()->mutable_repository()->set_repository_id(std::string(37, 'r'));
  EXPECT_EQ(w.Ask(tooLong).code(), kTapeInvalidRequest);
  // Had the refused format written a header, this list would succeed; it still finds no data.
  EXPECT_EQ(w.Ask(Command(kListRepositoryCommand, "list-3")).code(), kTapeNoData);

  // On a drive without a robot an eject unloads the cartridge but does not move it: the state file
  // still names TAPE01 in Tape0, now marked unloaded.
  PrimaryProtocol::Status eject = w.Ask(Command(kManageCartridgeCommand, "eject-1", 1));
  EXPECT_EQ(eject.state(), PrimaryProtocol::STATE_DONE) << eject.code();
  EXPECT_NE(
      tapetest::ReadText(w.dir + "/qm-tape/lib/library.state").find("drive Tape0 TAPE01 unloaded"),
      std::string::npos);
  PrimaryProtocol::Request after = Command(kInitEndpointCommand, "init-2");
  // Without a repository the request asks about the drive alone, so kTapeNoMedia comes from the
  // unloaded cartridge and not from the erased header.
  after.mutable_target()->clear_repository();
  PrimaryProtocol::Status empty = w.Ask(after);
  EXPECT_EQ(empty.state(), PrimaryProtocol::STATE_FAILED);
  EXPECT_EQ(empty.code(), kTapeNoMedia);
}

// The first request fixes the worker's endpoint, and later ones are compared with it. Each variant
// is made from a copy of that first request, so a refusal can be traced to the fields changed
// since the copy.
TEST(TapeEngineE2E, RequestsMustMatchTheFirstEndpointAndNameSafely) {
  TapeWorker w(kState);
  ASSERT_NE(w.port, 0);
  PrimaryProtocol::Request plain = Command(kInitEndpointCommand, "init-1");
  plain.mutable_target()->clear_repository();
  PrimaryProtocol::Status first = w.Ask(plain);
  ASSERT_EQ(first.state(), PrimaryProtocol::STATE_DONE) << first.code();
  // No repository was asked for, so the answer describes the drive and carries no header content.
  EXPECT_FALSE(first.has_repository_content());
  ASSERT_EQ(first.tape_results().drives_size(), 1);
  EXPECT_EQ(first.tape_results().drives(0).cartridge().flags(), 0u);

  // Only the selection word may differ.
  PrimaryProtocol::Request other = plain;
  other.set_id("init-2");
  other.mutable_target()->mutable_tape()->set_element(5);
  EXPECT_EQ(w.Ask(other).state(), PrimaryProtocol::STATE_DONE);
  // Keeps the element 5 that was accepted a moment ago, so the refusal is due to the block size.
  other.mutable_target()->mutable_tape()->set_block_size(512);
  EXPECT_EQ(w.Ask(other).code(), kTapeInvalidRequest);
  other = plain;
  other.mutable_target()->mutable_tape()->set_endpoint_id("ep-2");
  EXPECT_EQ(w.Ask(other).code(), kTapeInvalidRequest);

  // A request id is never a path.
  other = plain;
  other.set_id("../../escaped");
  EXPECT_EQ(w.Ask(other).code(), kTapeInvalidRequest);
  struct stat st;
  // The place two directories up that the id would lead to if it were used as a file name. The
  // file must not exist, whatever code the command returned.
  EXPECT_NE(stat((w.dir + "/escaped.log").c_str(), &st), 0);

  // A job of type 19 without a disk gets its 57-byte record, not a status.
  other = plain;
  other.set_type(kJobCommand19);
  other.set_id("job-19");
  // Uses a bare connection, since Ask expects status messages and this reply is a fixed binary
  // record.
  int fd = -1;
  ASSERT_EQ(net::ConnectTcp("127.0.0.1", w.port, kWaitMs, &fd), 0);
  {
    SocketChannel channel(fd);
    channel.SetDrainLimit(0);
    ASSERT_EQ(SendRequest(&channel, other), 0u);
    // Asks for 64 bytes, more than the record has, so that surplus bytes would show up in the size
    // check.
    std::vector<uint8_t> record = ReadBytes(fd, 64, kWaitMs);
    ASSERT_EQ(record.size(), 57u);
    // Bytes 54 and 55 hold the status, low byte first.
    EXPECT_EQ(record[54] | (record[55] << 8), kTapeInvalidRequest);
  }

  // The detach command must name the same endpoint.
  PrimaryProtocol::Request detach = plain;
  detach.set_type(kDetachEndpointCommand);
  detach.set_id("detach-1");
  SetTapeDevicePath(detach.mutable_target()->mutable_tape(), "\\\\.\\Tape1");
  // Detach goes over the worker's service connection and not over a new one to its port, and its
  // status comes back the same way.
  ASSERT_EQ(w.svc.Send(detach), 0u);
  PrimaryProtocol::Status s;
  ASSERT_EQ(w.svc.ReadStatus(&s), 0u);
  EXPECT_EQ(s.state(), PrimaryProtocol::STATE_FAILED);
  EXPECT_EQ(s.code(), kTapeInvalidRequest);
  // Starts again from the first request to get rid of the Tape1 path. That this second attempt is
  // answered shows that a refused detach leaves the worker running.
  detach = plain;
  detach.set_type(kDetachEndpointCommand);
  detach.set_id("detach-2");
  ASSERT_EQ(w.svc.Send(detach), 0u);
  ASSERT_EQ(w.svc.ReadStatus(&s), 0u);
  EXPECT_EQ(s.id(), "detach-2");
  EXPECT_EQ(s.state(), PrimaryProtocol::STATE_DONE);
  // The engine ends by itself: the worker closes its side first.
  EXPECT_TRUE(w.svc.ReadRecordsUntilClosed(kWaitMs).empty());
  // Finish() gives 14 after a proper detach and also after a failed first request, so this value
  // does not tell the two apart; the status read before it does.
  EXPECT_EQ(w.Finish(), 14);
}

// A first request whose device cannot be found leaves the worker without an endpoint: it answers
// with the failure and then closes by itself, with no detach.
TEST(TapeEngineE2E, AFirstRequestNamingAnUnregisteredDeviceEndsTheWorker) {
  TapeWorker w(kState);
  ASSERT_NE(w.port, 0);
  // A file that really exists, so the refusal rests on the name not being registered and not on a
  // missing path.
  const std::string cartridge = w.dir + "/qm-tape/lib/TAPE01.vtape";
  PrimaryProtocol::Request r = Command(kInitEndpointCommand, "init-1");
  SetTapeDevicePath(r.mutable_target()->mutable_tape(), cartridge);
  PrimaryProtocol::Status s = w.Ask(r);
  EXPECT_EQ(s.state(), PrimaryProtocol::STATE_FAILED);
  EXPECT_EQ(s.code(), kTapeNotFound);
  EXPECT_TRUE(w.svc.ReadRecordsUntilClosed(kWaitMs).empty());
  EXPECT_EQ(w.Finish(), 14);
  struct stat st;
  ASSERT_EQ(stat(cartridge.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 24);  // still blank
}

// Through a changer, the element word picks the drive. The first request here fails for lack of a
// cartridge, yet the worker goes on to serve the next two, unlike after an unregistered device.
TEST(TapeEngineE2E, DrivesOfALibraryAreCheckedForACartridge) {
  TapeWorker w(kState);
  ASSERT_NE(w.port, 0);
  // Builds a command for one drive of the library. With repository false the robot answers; with
  // true the request needs the tape's header.
  auto libraryCommand = [](uint32_t type, const char* id, uint32_t drive, bool repository) {
    PrimaryProtocol::Request r = Command(type, id);
    PrimaryProtocol::Request_TapeEndpoint* tape = r.mutable_target()->mutable_tape();
    SetTapeDevicePath(tape, "\\\\.\\Changer0");
    tape->add_devices("\\\\.\\Tape0");
    tape->add_devices("\\\\.\\Tape1");
    // Kind 1 in the top bits means a drive, and the same number is used for its place in the
    // library and its index in the device list. Drive 1 gives 0x10004001, which selects Tape1, the
    // second device added above.
    tape->set_element((1u << 28) | (drive << 14) | drive);
    if (!repository) r.mutable_target()->clear_repository();
    return r;
  };
  // Tape1 holds no cartridge.
  EXPECT_EQ(w.Ask(libraryCommand(kInitEndpointCommand, "lib-1", 1, true)).code(), kTapeNoMedia);
  // Tape0 does; its tape is blank, so there is no header to identify.
  EXPECT_EQ(w.Ask(libraryCommand(kInitEndpointCommand, "lib-2", 0, true)).code(), kTapeNoData);
  // Without a repository the robot answers for the drive's element.
  PrimaryProtocol::Status robot = w.Ask(libraryCommand(kInitEndpointCommand, "lib-3", 0, false));
  EXPECT_EQ(robot.state(), PrimaryProtocol::STATE_DONE) << robot.code();
  ASSERT_EQ(robot.tape_results().changers_size(), 1);
  // The list is limited to the chosen element, so index 0 is drive 0, which holds TAPE01. The
  // blank tape is no obstacle, as no header is read.
  EXPECT_TRUE(robot.tape_results().changers(0).drives(0).cartridge().full());
}
