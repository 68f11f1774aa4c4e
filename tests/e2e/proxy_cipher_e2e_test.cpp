// An encrypted disk restored from tape through the real service: the service splits the
// restore into its tape side and a "-proxy" side that writes the disk. Only the "-proxy" side
// decrypts, with the target's cipher parameters that a type-149 request left with the service.
#include <algorithm>

#include "e2e_service.h"
#include "tape_road.h"
#include "worker/two_workers.h"

namespace {

using namespace e2e;
using namespace taperoad;

constexpr uint32_t kOtherSideCode = 0x1000;  // added to a code received from the other side

constexpr uint32_t kDisk = 5;

class ProxyCipherE2E : public JobRoadE2E {
 protected:
  // The tape manager the service starts reads the virtual library beside the programs.
  void InstallWorker() override {
    JobRoadE2E::InstallWorker();
    fs::create_directories(prog_ + "/qm-tape/lib");
    std::ofstream(prog_ + "/qm-cfg/qm.cfg") << "[tape]\nlibrary = lib\nchanger = Changer0\ndrive0 "
                                               "= Tape0\ndrive1 = Tape1\nslots = 4\nports = 1\n";
  }

  // Backs `src` up encrypted as backup "b1" onto a fresh cartridge (a tape worker and a disk
  // worker, each driven by a stand-in service), then puts the cartridge into the library of
  // the service's programs.
  bool StoreEncrypted(const std::string& src, std::string* log) {
    tapeworker::TapeWorker tape(kTapeState);
    if (tape.port == 0) return false;
    Request init = tapeworker::Command(kInitEndpointCommand, "init-1");
    init.mutable_target()->mutable_repository()->set_number_2(tapeworker::kFormat);
    if (tape.Ask(init).state() != PrimaryProtocol::STATE_DONE) return false;
    if (tape.Ask(tapeworker::Store("b1", "rp-b1", 0)).state() != PrimaryProtocol::STATE_DONE)
      return false;
    twoworkers::Worker disk;
    disk.dir = dir_ + "/store";
    fs::create_directories(disk.dir + "/qm-logs");
    TapeJob store(tape.port, TapeSide("t-b1", "b1", false, true, true, 0));
    const uint16_t port = store.WaitPort();
    if (port == 0 || !disk.Start("a-b1")) return false;
    if (disk.service->Send(DiskWorkerJob("a-b1", true, 0, true, src, port)) != 0) return false;
    disk.Collect();
    disk.Finish();
    const Record stored = store.Finish();
    *log = disk.Log("a-b1") + ReadFile(tape.dir + "/qm-logs/t-b1.log");
    if (stored.first_status != 0 || disk.records.empty() || disk.records.back().first_status != 0)
      return false;
    fs::copy_file(tape.dir + "/qm-tape/lib/TAPE01.vtape", prog_ + "/qm-tape/lib/TAPE01.vtape");
    std::ofstream(prog_ + "/qm-tape/lib/library.state") << kTapeState;
    return true;
  }

  // The restore of backup "b1" onto `dst` as the management server sends it: no peer, so
  // the service runs the disk side itself under the id with "-proxy".
  Request Restore(const std::string& id, const std::string& dst) {
    Request job = TapeSide(id, "b1", false, true, false, 0);
    job.clear_proxies();
    job.clear_token();
    job.mutable_target()->mutable_raw()->set_type(0);
    job.mutable_disks(0)->set_target_device(dst);
    mgmt::SignRequest(*key_, &job);
    return job;
  }

  // The target's parameters, kept by the service for the job's other half (bit 2: target side).
  Status Keep(const std::string& id, const std::string& backupToken) {
    Request keep = mgmt::MakeRequest(id, kStoreCipherParamsCommand);
    keep.set_flags(kFlagSourceEncryption | kFlagReversed);
    Cipher(keep.mutable_target(), kDisk);
    keep.mutable_target()->mutable_cipher_params()->set_backup_token(backupToken);
    mgmt::SignRequest(*key_, &keep);
    mgmt::ClientOptions options;
    options.port = port_;
    Status status;
    EXPECT_EQ(mgmt::RoundTrip(options, keep, &status), 0u);
    return status;
  }

  // A job to its final status; its workers (not the tape manager) gone.
  Status Run(const Request& job) {
    mgmt::Client client;
    EXPECT_TRUE(Open(&client));
    EXPECT_EQ(client.Send(job), 0u);
    std::vector<Timed> got = Statuses(&client, 120);
    EXPECT_TRUE(WaitFor([&] { return JobWorkers(job.id()) == 0; }, 15000)) << Log();
    return got.empty() ? Status() : got.back().status;
  }
  size_t JobWorkers(const std::string& id) const {
    size_t n = 0;
    for (pid_t pid : Workers()) {
      std::string args = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
      std::replace(args.begin(), args.end(), '\0', ' ');
      n += args.find(" " + id) != std::string::npos ? 1 : 0;
    }
    return n;
  }
  std::string Logs() const {
    std::string all;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(prog_ + "/qm-logs", ec))
      all += e.path().string() + ":\n" + ReadFile(e.path().string());
    return all;
  }
};

// Offset of the first byte where two files differ; npos when they are equal.
size_t FirstDifference(const std::string& a, const std::string& b) {
  const std::string x = ReadFile(a), y = ReadFile(b);
  const auto at = std::mismatch(x.begin(), x.end(), y.begin(), y.end());
  return at.first == x.end() && at.second == y.end() ? std::string::npos
                                                     : size_t(at.first - x.begin());
}

// The job's own code, else the first code of a disk.
uint32_t CodeOf(const Status& s) {
  uint32_t code = s.code();
  for (int i = 0; code == 0 && i < s.execution_stats().disks_size(); ++i)
    code = s.execution_stats().disks(i).code();
  return code;
}

TEST_F(ProxyCipherE2E, TheProxySideDecryptsWithTheKeptTargetParameters) {
  const std::string src = dir_ + "/src.img", dst = dir_ + "/dst.img";
  MakeDisk(src, 21);
  std::string log;
  ASSERT_TRUE(StoreEncrypted(src, &log)) << log;
  const std::string used(kChunks * kChunk, '\xFF');
  std::ofstream(dst + ".used", std::ios::binary) << used;
  struct Case {
    const char* name;
    const char* keep;  // backup token kept for the target; nullptr: none kept
    bool restores;
    const char* why;  // in the "-proxy" side's log
  };
  const Case cases[] = {
      {"the target's parameters kept", "backup-7", true, "Source-side encryption enabled"},
      {"parameters of other secrets kept", "backup-8", false, "fails its check (other secrets"},
      {"no parameters kept", nullptr, false, "does not contain a valid cipher-masterkey"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the first 36 characters name the kept parameters.
    const std::string uuid = "5b0c6a53-2f41-4c8e-9a57-1f0e6d3c2b1" + std::to_string(n++);
    // A failing restore must leave an old disk as it was. (The backup on tape holds no zero
    // chunk, so a restore that succeeds is checked on a zeroed disk.)
    std::ofstream(dst, std::ios::binary | std::ios::trunc)
        << (c.restores ? std::string(used.size(), '\0') : used);
    if (c.keep) {
      EXPECT_EQ(Keep(uuid + "-keys", c.keep).state(), PrimaryProtocol::STATE_DONE) << Log();
    }
    const Status s = Run(Restore(uuid + "-restore", dst));
    const std::string proxyLog = ReadFile(prog_ + "/qm-logs/" + uuid + "-restore-proxy.log");
    EXPECT_NE(proxyLog.find(c.why), std::string::npos) << proxyLog;
    if (c.restores) {
      ASSERT_EQ(s.state(), PrimaryProtocol::STATE_DONE) << CodeOf(s) << "\n" << Logs();
      EXPECT_EQ(FirstDifference(dst, src), std::string::npos) << Logs();
    } else {
      EXPECT_EQ(s.state(), PrimaryProtocol::STATE_FAILED) << Logs();
      EXPECT_NE(CodeOf(s), 0u);
      // Without parameters the "-proxy" side refuses its chain with code 4, which reaches the
      // job as a code of its other side.
      if (!c.keep) {
        EXPECT_EQ(CodeOf(s), kOtherSideCode | 4u);
      }
      EXPECT_EQ(FirstDifference(dst, dst + ".used"), std::string::npos) << "the target was written";
    }
  }
}

// A disk job through a peer carries no way to hand the target its parameters: the copy for the
// target side loses them and nothing kept is put back into it (not even parameters a type-149
// request kept for the job), so its chain is refused and nothing is written.
TEST_F(ProxyCipherE2E, ADiskJobThroughAPeerGivesTheTargetSideNoParameters) {
  const std::string src = dir_ + "/src.img", dst = dir_ + "/dst.img";
  MakeDisk(src, 22);
  const std::string used(kChunks * kChunk, '\xFF');
  std::ofstream(dst, std::ios::binary) << used;
  std::ofstream(dst + ".used", std::ios::binary) << used;
  const std::string uuid = "0e6f1d2c-7a9b-4c3d-8e5f-a1b2c3d4e5f6";
  EXPECT_EQ(Keep(uuid + "-keys", "backup-7").state(), PrimaryProtocol::STATE_DONE) << Log();
  Request job = DiskJob(uuid + "-disk", src, dst, true, 0);
  job.set_flags(kBackupModeCopy | kFlagSourceEncryption);
  job.mutable_disks(0)->set_disk_id(kDisk);
  Cipher(job.mutable_source(), kDisk);
  Cipher(job.mutable_target(), kDisk);
  const Status s = Run(job);
  EXPECT_EQ(s.state(), PrimaryProtocol::STATE_FAILED) << Logs();
  EXPECT_EQ(CodeOf(s), kOtherSideCode | 4u) << Logs();
  EXPECT_EQ(FirstDifference(dst, dst + ".used"), std::string::npos) << "the target was written";
  EXPECT_EQ(Log().find("Found and extracted stored CipherParams"), std::string::npos);
}

}  // namespace
