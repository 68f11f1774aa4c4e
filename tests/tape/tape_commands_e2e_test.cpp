// The library's robot and single files on tape through the real `qm` in tape
// mode: inventory, cartridge moves with their refusals, and file objects
// stored and fetched in chunks, one upload cancelled halfway.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "message_fields.h"
#include "tape/tape_status.h"
#include "tape_worker.h"

namespace {

using namespace tapeworker;

// These kinds go into the top four bits of an element word through Element(), so the values are
// part of the request format and not a free choice.
constexpr uint32_t kDrive = 1, kSlot = 2, kPort = 3;
// Values for the flags word of a kManageCartridgeCommand request: kMove needs a source and a
// target, while the eject below is sent with a source alone.
constexpr uint32_t kMove = 2, kEject = 1;

// Packs a library position into one word: kind from bit 28, number from bit 14, device in the low
// 14 bits. Element(kDrive, 1, 1) gives 0x10000000 | 0x4000 | 1 = 0x10004001, and Element(kSlot, 3)
// gives 0x2000C000. Nothing is masked, so a number or device of 16384 or more would spill into the
// field above it.
uint32_t Element(uint32_t kind, uint32_t number, uint32_t device = 0) {
  return (kind << 28) | (number << 14) | device;
}

// Fills the tape part of an endpoint in place and returns it. The changer path, both drives and
// the block size are the same for every request built here; the element word is what varies. A
// move calls this twice, once for the source and once for the target.
PrimaryProtocol::Request_TapeEndpoint* Library(PrimaryProtocol::Request_Endpoint* endpoint,
                                               uint32_t element) {
  PrimaryProtocol::Request_TapeEndpoint* tape = endpoint->mutable_tape();
  tape->set_endpoint_id("ep-lib");
  SetTapeDevicePath(tape, "\\\\.\\Changer0");
  tape->add_devices("\\\\.\\Tape0");
  tape->add_devices("\\\\.\\Tape1");
  tape->set_block_size(1024);
  tape->set_element(element);
  return tape;
}

// Element 0 asks for the whole library, any other word for that one position. No repository is
// set, so the robot answers; the format in the first test adds a repository to the same request.
PrimaryProtocol::Request Inventory(const char* id, uint32_t element) {
  PrimaryProtocol::Request r;
  r.set_id(id);
  r.set_type(kInitEndpointCommand);
  Library(r.mutable_target(), element);
  return r;
}

// The source endpoint carries the position to take from and the target the one to put into. The
// eject at the end of the first test starts from this request too, then swaps the flag and drops
// the target.
PrimaryProtocol::Request MoveRequest(const char* id, uint32_t from, uint32_t to) {
  PrimaryProtocol::Request r;
  r.set_id(id);
  r.set_type(kManageCartridgeCommand);
  r.set_flags(kMove);
  Library(r.mutable_source(), from);
  Library(r.mutable_target(), to);
  return r;
}

// Starting layout: TAPE01 in drive 0, TAPE02 in slot 1, TAPE03 in slot 2. Drive 1, slots 3 and 4
// and the port start empty, and the move table depends on that. The slow fault stretches the
// format on Tape0 long enough for another command to meet it.
constexpr char kLibrary[] =
    "cartridge TAPE01 8388608 0\n"
    "cartridge TAPE02 8388608 0\n"
    "cartridge TAPE03 8388608 0\n"
    "drive Tape0 TAPE01\n"
    "slot 1 TAPE02\n"
    "slot 2 TAPE03\n"
    "fault Tape0 slow 20\n";

}  // namespace

// Runs as one story on one worker: a move against a busy drive, inventories, a table of moves,
// then ejects. Each part relies on the cartridge positions the previous one left, so steps can't
// be reordered or dropped without recomputing the later expectations.
TEST(TapeCommandsE2E, TheRobotListsAndMovesCartridgesAndRefusesImpossibleMoves) {
  TapeWorker w(kLibrary);
  ASSERT_NE(w.port, 0);
  // A slow format holds drive 0: moving its cartridge meanwhile is refused at once, while
  // the format still runs.
  PrimaryProtocol::Status formatted;
  // Atomic because the polling loop reads it while the format thread may be writing. The status
  // itself is a plain object and is read only after join().
  std::atomic<bool> formatEnded{false};
  std::thread format([&] {
    PrimaryProtocol::Request r = Inventory("format-0", Element(kDrive, 0, 0));
    PrimaryProtocol::Request_BackupRepository* repo = r.mutable_target()->mutable_repository();
    repo->set_repository_id("repo-1");
    SetRepositoryFormatWord(repo, kFormat);
    formatted = w.Ask(r);
    formatEnded = true;
  });
  // The drive handler names its command once it holds the drive.
  bool held = false;
  // Waits up to 1500 pauses of 20 ms, about 30 seconds, for the command name to reach the log. A
  // format that ends early stops the wait, so a failure there shows quickly instead of using up
  // the whole time.
  for (int i = 0; i < 1500 && !held && !formatEnded; ++i) {
    held = tapetest::ReadText(w.dir + "/qm-logs/tape-w1.log").find("kInitEndpointCommand") !=
           std::string::npos;
    if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Slot 3 is empty and drive 0 is full, so the move itself is possible; the same move succeeds
  // later in the table. The running format is thus the one reason left for a refusal.
  PrimaryProtocol::Status busy =
      w.Ask(MoveRequest("move-busy", Element(kDrive, 0, 0), Element(kSlot, 3)));
  // Answered before the erase ended: the format has not yet written its repository.
  const std::string logAtAnswer = tapetest::ReadText(w.dir + "/qm-logs/tape-w1.log");
  // Joined before the first ASSERT after the thread starts: a failed ASSERT returns from the test,
  // and destroying a thread that is still joinable terminates the process. The join also makes it
  // valid to read formatted.
  format.join();
  ASSERT_TRUE(held) << "the format never held the drive";
  // Looks at the log text saved before the join. Reading the log here instead would find the
  // finished format and prove nothing about when the move was answered.
  EXPECT_EQ(logAtAnswer.find("Tape created repo-1"), std::string::npos) << logAtAnswer;
  EXPECT_EQ(busy.code(), kTapeBusy);
  EXPECT_EQ(formatted.state(), PrimaryProtocol::STATE_DONE) << formatted.code();
  PrimaryProtocol::Status all = w.Ask(Inventory("inv-all", 0));
  ASSERT_EQ(all.state(), PrimaryProtocol::STATE_DONE) << all.code();
  ASSERT_EQ(all.tape_results().changers_size(), 1);
  const auto& changer = all.tape_results().changers(0);
  EXPECT_EQ(changer.device().path(), "\\\\.\\Changer0");
  ASSERT_EQ(changer.drives_size(), 2);
  EXPECT_TRUE(changer.drives(0).cartridge().full());
  EXPECT_EQ(changer.drives(0).cartridge().barcode(), "TAPE01");
  EXPECT_FALSE(changer.drives(1).cartridge().full());
  // Slots are numbered from 1 but listed from index 0: slots(1) is slot 2 with TAPE03, and
  // slots(2) is the empty slot 3.
  ASSERT_EQ(changer.slots_size(), 4);
  EXPECT_EQ(changer.slots(1).barcode(), "TAPE03");
  EXPECT_FALSE(changer.slots(2).full());
  EXPECT_EQ(changer.ie_ports_size(), 1);

  PrimaryProtocol::Status one = w.Ask(Inventory("inv-slot", Element(kSlot, 2)));
  ASSERT_EQ(one.state(), PrimaryProtocol::STATE_DONE) << one.code();
  // With one position selected, the list holds just that position, so slot 2 is now at index 0 and
  // no drives are reported.
  ASSERT_EQ(one.tape_results().changers(0).slots_size(), 1);
  EXPECT_EQ(one.tape_results().changers(0).slots(0).barcode(), "TAPE03");
  EXPECT_EQ(one.tape_results().changers(0).drives_size(), 0);
  PrimaryProtocol::Status drive = w.Ask(Inventory("inv-drive", Element(kDrive, 0, 0)));
  ASSERT_EQ(drive.state(), PrimaryProtocol::STATE_DONE) << drive.code();
  EXPECT_EQ(drive.tape_results().changers(0).drives(0).device().path(), "\\\\.\\Tape0");
  EXPECT_EQ(drive.tape_results().changers(0).drives(0).cartridge().barcode(), "TAPE01");

  // Each move the robot knows names itself in the log, refused or not.
  struct Case {
    const char* id;
    uint32_t from, to;
    // The status code expected, where 0 means that the move is carried out and any other value
    // that it is refused.
    uint32_t code;
    const char* line;  // null: no such move
  } cases[] = {
      {"slot-to-itself-full", Element(kSlot, 1), Element(kSlot, 1), 216,
       "Move from Slot=1 to Slot=1"},
      {"empty-slot-to-itself", Element(kSlot, 3), Element(kSlot, 3), 215,
       "Move from Slot=3 to Slot=3"},
      {"slot-to-full-drive", Element(kSlot, 1), Element(kDrive, 0, 0), 212,
       "Move from Slot=1 to Drive=0"},
      {"drive-to-drive", Element(kDrive, 0, 0), Element(kDrive, 1, 1), 5, nullptr},
      {"drive-to-full-slot", Element(kDrive, 0, 0), Element(kSlot, 2), 216,
       "Move from Drive=0 to Slot=2"},
      {"drive-to-slot", Element(kDrive, 0, 0), Element(kSlot, 3), 0, "Move from Drive=0 to Slot=3"},
      {"slot-to-drive", Element(kSlot, 1), Element(kDrive, 1, 1), 0, "Move from Slot=1 to Drive=1"},
      {"slot-to-port", Element(kSlot, 2), Element(kPort, 1), 0, "Move from Slot=2 to IE port=1"},
      {"slot-to-full-port", Element(kSlot, 3), Element(kPort, 1), 216,
       "Move from Slot=3 to IE port=1"},
      {"port-to-empty-drive", Element(kPort, 1), Element(kDrive, 0, 0), 0,
       "Move from IE port=1 to Drive=0"},
      {"empty-port-to-slot", Element(kPort, 1), Element(kSlot, 4), 215,
       "Move from IE port=1 to Slot=4"},
  };
  // The rows share one robot, so order matters. The refused moves change nothing; the others take
  // TAPE01 from drive 0 to slot 3, TAPE02 from slot 1 to drive 1, and TAPE03 from slot 2 through
  // the port to drive 0. That is why slot 3 can be the source of the move to the full port, and
  // why the port is empty again in the last row.
  for (const Case& c : cases) {
    PrimaryProtocol::Status s = w.Ask(MoveRequest(c.id, c.from, c.to));
    EXPECT_EQ(s.code(), c.code) << c.id;
    EXPECT_EQ(s.state(), c.code ? PrimaryProtocol::STATE_FAILED : PrimaryProtocol::STATE_DONE)
        << c.id;
    // A drive-to-drive move fails with code 5 and has no line to look for, so its row checks the
    // status alone.
    if (c.line) {
      EXPECT_NE(tapetest::ReadText(w.dir + "/qm-logs/tape-w1.log").find(c.line), std::string::npos)
          << c.id;
    }
  }
  // The library's own state file confirms the end positions, independent of what the worker
  // reported for each move.
  const std::string state = tapetest::ReadText(w.dir + "/qm-tape/lib/library.state");
  EXPECT_NE(state.find("drive Tape0 TAPE03"), std::string::npos) << state;
  EXPECT_NE(state.find("drive Tape1 TAPE02"), std::string::npos) << state;
  EXPECT_NE(state.find("slot 3 TAPE01"), std::string::npos) << state;

  // A drive's cartridge leaves through the port; a slot without one cannot.
  PrimaryProtocol::Request eject = MoveRequest("eject-drive", Element(kDrive, 1, 1), 0);
  eject.set_flags(kEject);
  // MoveRequest always fills a target, so the one made from element 0 is removed: an eject names
  // just the place the cartridge leaves.
  eject.clear_target();
  EXPECT_EQ(w.Ask(eject).state(), PrimaryProtocol::STATE_DONE);
  eject.set_id("eject-slot");
  // Slot 4 was never filled, since the one move towards it came from an empty port, so the eject
  // finds no cartridge and gets the same 215 as a move from an empty slot.
  eject.mutable_source()->mutable_tape()->set_element(Element(kSlot, 4));
  EXPECT_EQ(w.Ask(eject).code(), 215u);
}

namespace {

// One command on its own connection whose statuses the test reads itself.
class Exchange {
 public:
  // When the connection fails, ok stays false and channel_ and reader_ stay null. Send and Next
  // use them without a check, so ok must be true before either is called.
  Exchange(uint16_t port, const PrimaryProtocol::Request& first) {
    int fd = -1;
    if (net::ConnectTcp("127.0.0.1", port, kWaitMs, &fd) != 0) return;
    channel_.reset(new SocketChannel(fd));
    channel_->SetDrainLimit(0);
    reader_.reset(new MessageReader(channel_.get()));
    ok = SendRequest(channel_.get(), first) == 0;
  }
  bool Send(const PrimaryProtocol::Request& r) { return SendRequest(channel_.get(), r) == 0; }
  // Results 11 and 4 are tried again until kWaitMs has passed, without resetting the reader. Any
  // other result resets it, so that the next call starts on a new message, and counts as success
  // only if it is 0. The status is cleared before each try so that no field of an earlier one
  // remains.
  bool Next(PrimaryProtocol::Status* s) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    while (std::chrono::steady_clock::now() < until) {
      s->Clear();
      uint32_t rc = ReceiveStatus(reader_.get(), s);
      if (rc == 11 || rc == 4) continue;
      reader_->Reset();
      return rc == 0;
    }
    return false;
  }
  // Statuses up to the final one; keep-alives without progress are skipped.
  PrimaryProtocol::Status Final(std::vector<PrimaryProtocol::Status>* progress = nullptr) {
    // Ends at the first status that is not in progress, or when Next fails. In the second case the
    // result is whatever the last try left in s, so the caller has to check state or code.
    PrimaryProtocol::Status s;
    while (Next(&s) && s.state() == PrimaryProtocol::STATE_IN_PROGRESS) {
      if (progress && (s.has_payload() || s.files_size() > 0 || s.progress() > 0))
        progress->push_back(s);
    }
    return s;
  }
  bool ok = false;

 private:
  std::unique_ptr<SocketChannel> channel_;
  // Holds a raw pointer to channel_. Being declared after it, the reader is destroyed first.
  std::unique_ptr<MessageReader> reader_;
};

// A follow-up message of a running upload. Its id differs from that of the request that opened the
// upload, and the test for cancelling reuses it with another type.
PrimaryProtocol::Request Chunk(const std::string& bytes) {
  PrimaryProtocol::Request r;
  r.set_id("chunk");
  r.set_type(kUploadObjectFileCommand);
  r.set_chunk(bytes);
  return r;
}

}  // namespace

TEST(TapeCommandsE2E, FilesGoToTapeInChunksAndComeBackAndACancelKeepsWhatArrived) {
  TapeWorker w("cartridge TAPE01 8388608 0\ndrive Tape0 TAPE01\n");
  ASSERT_NE(w.port, 0);
  PrimaryProtocol::Request init = Command(kInitEndpointCommand, "init-1");
  SetRepositoryFormatWord(init.mutable_target()->mutable_repository(), kFormat);
  ASSERT_EQ(w.Ask(init).state(), PrimaryProtocol::STATE_DONE);

  std::string file(10000, '\0');
  // The pattern repeats every 23 bytes, which divides neither the 4000-byte chunks nor the
  // 1024-byte tape blocks, so swapped or shifted pieces would not compare equal.
  for (size_t i = 0; i < file.size(); ++i) file[i] = char('a' + i % 23);
  PrimaryProtocol::Request upload = Command(kUploadObjectFileCommand, "up-1");
  upload.add_files()->set_path("notes.txt");
  // The declared size is what progress is measured against, and an upload without one is refused,
  // as the end of this test shows.
  upload.mutable_files(0)->set_size(file.size());
  {
    Exchange x(w.port, upload);
    ASSERT_TRUE(x.ok);
    std::vector<PrimaryProtocol::Status> progress;
    // substr shortens the last piece, so 10000 bytes go out as 4000, 4000 and 2000, with progress
    // 40, 80 and 100. Each chunk's status is awaited before the next is sent.
    for (size_t at = 0; at < file.size(); at += 4000) {
      ASSERT_TRUE(x.Send(Chunk(file.substr(at, 4000))));
      PrimaryProtocol::Status s;
      ASSERT_TRUE(x.Next(&s));
      // A status in progress with value 0 is a keep-alive and would otherwise be counted as the
      // answer to this chunk.
      while (s.state() == PrimaryProtocol::STATE_IN_PROGRESS && s.progress() == 0)
        ASSERT_TRUE(x.Next(&s));
      progress.push_back(s);
    }
    ASSERT_EQ(progress.size(), 3u);
    EXPECT_EQ(progress[0].progress(), 40u);
    EXPECT_EQ(progress[2].progress(), 100u);
    PrimaryProtocol::Status done = x.Final();
    EXPECT_EQ(done.state(), PrimaryProtocol::STATE_DONE) << done.code();
  }

  // A second upload stops after two chunks: those stay on tape, padded and closed.
  PrimaryProtocol::Request second = Command(kUploadObjectFileCommand, "up-2");
  second.add_files()->set_path("partial.bin");
  // Declares 3000 bytes but sends 1000, so the upload is still waiting for data when the cancel
  // arrives.
  second.mutable_files(0)->set_size(3000);
  {
    Exchange x(w.port, second);
    ASSERT_TRUE(x.Send(Chunk(std::string(500, 'P'))));
    ASSERT_TRUE(x.Send(Chunk(std::string(500, 'Q'))));
    PrimaryProtocol::Request cancel = Chunk("");
    cancel.set_type(kCancelCommand);
    ASSERT_TRUE(x.Send(cancel));
    PrimaryProtocol::Status done = x.Final();
    EXPECT_EQ(done.state(), PrimaryProtocol::STATE_FAILED);
    EXPECT_EQ(done.code(), 3u);
  }
  const std::string tape = tapetest::ReadText(w.dir + "/qm-tape/lib/TAPE01.vtape");
  // The two chunks lie next to each other and 24 zero bytes follow: 500 + 500 + 24 = 1024, one
  // full tape block.
  EXPECT_NE(tape.find(std::string(500, 'P') + std::string(500, 'Q') + std::string(24, '\0')),
            std::string::npos);

  // The first file object comes back whole in chunks of eight tape blocks, to a
  // worker that starts at the tape's beginning.
  EXPECT_EQ(w.Finish(), 14);
  // The second worker gets the first one's cartridge image as its TAPE01, which is why the first
  // has to be finished before this line.
  TapeWorker again("cartridge TAPE01 8388608 0\ndrive Tape0 TAPE01\n",
                   w.dir + "/qm-tape/lib/TAPE01.vtape");
  ASSERT_NE(again.port, 0);
  {
    Exchange x(again.port, Command(kDownloadObjectFileCommand, "down-1"));
    std::vector<PrimaryProtocol::Status> chunks;
    PrimaryProtocol::Status done = x.Final(&chunks);
    EXPECT_EQ(done.state(), PrimaryProtocol::STATE_DONE) << done.code();
    // 10000 bytes come back as 8 * 1024 = 8192 and the remaining 1808, without the padding of the
    // last block.
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].files(0).path(), "notes.txt");
    EXPECT_EQ(chunks[0].payload().size(), 8192u);
    EXPECT_EQ(chunks[1].payload().size(), file.size() - 8192);
    EXPECT_EQ(chunks[1].progress(), 100u);
    EXPECT_EQ(chunks[0].payload() + chunks[1].payload(), file);
  }
  // An upload without a size stores nothing.
  PrimaryProtocol::Request empty = Command(kUploadObjectFileCommand, "up-3");
  empty.add_files()->set_path("none");
  Exchange x(again.port, empty);
  EXPECT_EQ(x.Final().code(), kTapeInvalidRequest);
}
