// Folder jobs through the real service: a folder tree backed up by one worker and restored by
// a second one into a folder, incremental runs against the differential base, and a tar
// stream written into the named pipe of a job.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <thread>

#include "e2e_service.h"
#include "tape_road.h"
#include "worker/two_workers.h"

namespace {

using namespace e2e;

constexpr uint32_t kRestoreShift = 20;
constexpr uint32_t kPairStream = 0x20000, kPairTar = 0x40000;

class FolderRoadE2E : public JobRoadE2E {
 protected:
  Request FolderJob(const std::string& id, uint32_t source_type, const std::string& src,
                    const std::string& dst, uint32_t pair_flags) {
    mgmt::DiskJobOptions o;
    o.id = id;
    o.flags = 0;  // backup against the differential base
    o.selfProxyPort = port_;
    Request r = mgmt::MakeDiskJob(o, nullptr);
    r.clear_disks();
    r.mutable_source()->mutable_raw()->set_type(source_type);
    r.mutable_target()->mutable_raw()->set_type(kRawFolder);
    auto* pair = r.add_folders();
    pair->set_folder_id(1);
    pair->set_id("pair1");
    pair->set_src_path(src);
    pair->set_dst_path(dst);
    pair->set_flags(pair_flags);
    pair->set_block_sectors(8);  // 4 KiB blocks
    mgmt::SignRequest(*key_, &r);
    if (r.proxies_size()) r.mutable_proxies(0)->set_token(r.token());
    return r;
  }
  Status RunJob(const Request& job, const std::function<void()>& while_running = nullptr) {
    mgmt::Client client;
    EXPECT_TRUE(Open(&client));
    EXPECT_EQ(client.Send(job), 0u);
    if (while_running) while_running();
    std::vector<Timed> got = Statuses(&client, 120);
    EXPECT_FALSE(got.empty()) << Log();
    EXPECT_TRUE(WaitFor([&] { return Workers().empty(); }, 15000));
    return got.empty() ? Status() : got.back().status;
  }
  std::string WorkerLogs() const {
    std::string all;
    for (const auto& e : fs::directory_iterator(prog_ + "/qm-logs"))
      all += ReadFile(e.path().string());
    return all;
  }
  // Writes `bytes` into the job's pipe once a worker reads it (at most wait_ms); the bytes that
  // went in.
  size_t FeedPipe(const std::string& bytes, int wait_ms) {
    net::IgnoreSigpipe();  // a reader that goes away must fail the write, not the test
    int fd = -1;
    WaitFor(
        [&] {
          fd = open(Fifo().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          return fd >= 0;
        },
        wait_ms);
    if (fd < 0) return 0;
    fcntl(fd, F_SETFL, 0);
    const size_t done = testutil::WriteAll(fd, bytes);
    close(fd);
    return done;
  }
  std::string Fifo() const { return prog_ + "/qm-pipe/pair1-stream"; }
  // The job's code, else the first code of a pair.
  static uint32_t Code(const Status& s) {
    uint32_t code = s.code();
    for (int i = 0; code == 0 && i < s.execution_stats().disks_size(); ++i)
      code = s.execution_stats().disks(i).code();
    return code;
  }
  static bool HasCode(const Status& s, uint32_t code) {
    for (int i = 0; i < s.execution_stats().disks_size(); ++i)
      if (s.execution_stats().disks(i).code() == code) return true;
    return s.code() == code;
  }
  // The source worker has made the job's named pipe.
  static bool FifoMade(const std::string& fifo) {
    return WaitFor(
        [&] {
          struct stat st;
          return lstat(fifo.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
        },
        30000);
  }
  static ino_t Inode(const std::string& path) {
    struct stat s;
    return lstat(path.c_str(), &s) == 0 ? s.st_ino : 0;
  }
  static long long MTime(const std::string& path) {
    struct stat s;
    return lstat(path.c_str(), &s) == 0 ? static_cast<long long>(s.st_mtime) : -1;
  }
  std::string Diff(const std::string& a, const std::string& b) {
    SpawnedTool diff({"/usr/bin/diff", "-r", a, b}, true);
    return diff.Finish(30000) == 0 ? std::string() : diff.Output() + "#";
  }
  // `link`: with a symbolic link inside the tree (the tar-stream reader takes none).
  void MakeTree(const std::string& top, bool link = true) {
    fs::create_directories(top + "/a/b");
    fs::create_directories(top + "/empty dir");
    std::ofstream(top + "/a/b/empty").close();
    std::ofstream(top + "/two-blocks", std::ios::binary) << std::string(8192, 'x');
    std::ofstream(top + "/a/small", std::ios::binary) << "small file";
    std::ofstream(top + "/" + std::string(200, 'L'), std::ios::binary) << "long";
    std::ofstream(top + "/a/spaces and \xc3\xa9\xe6\x97\xa5", std::ios::binary) << "odd";
    std::ofstream(top + "/gone", std::ios::binary) << "to be deleted";
    if (link) {
      ASSERT_EQ(0, symlink("../two-blocks", (top + "/a/link").c_str()));
    }
    const int fd = open((top + "/sparse").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, ftruncate(fd, 1 << 20));
    ASSERT_EQ(5, pwrite(fd, "tail!", 5, (1 << 20) - 5));
    close(fd);
    struct timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
    utimensat(AT_FDCWD, (top + "/two-blocks").c_str(), times, 0);
  }
};

TEST_F(FolderRoadE2E, FolderTreeRestoredInEveryModeThenIncremental) {
  const std::string src = dir_ + "/src/top";
  MakeTree(src);
  for (uint32_t mode : {1u, 2u, 3u}) {
    SCOPED_TRACE(mode);
    const std::string dst = dir_ + "/dst" + std::to_string(mode);
    fs::create_directories(dst);
    // Mode 0x10: no differential base, every file goes.
    Request job = FolderJob("e2e-folder-" + std::to_string(mode), kRawFolder, src, dst,
                            mode << kRestoreShift);
    job.set_flags(0x10);
    mgmt::SignRequest(*key_, &job);
    job.mutable_proxies(0)->set_token(job.token());
    Status s = RunJob(job);
    ASSERT_EQ(s.state(), PrimaryProtocol::STATE_DONE) << s.code() << "\n" << Log() << WorkerLogs();
    EXPECT_EQ("", Diff(src, dst + "/top"));
    EXPECT_EQ("../two-blocks", fs::read_symlink(dst + "/top/a/link").string());
    EXPECT_EQ(1500000000, MTime(dst + "/top/two-blocks"));
    EXPECT_EQ(MTime(src + "/a"), MTime(dst + "/top/a"));
  }
  // Incremental runs into a replacing target.
  const std::string dst = dir_ + "/inc";
  fs::create_directories(dst);
  const Request job = FolderJob("e2e-folder-inc", kRawFolder, src, dst, 3u << kRestoreShift);
  Status s = RunJob(job);
  ASSERT_EQ(s.state(), PrimaryProtocol::STATE_DONE) << s.code() << "\n" << Log() << WorkerLogs();
  EXPECT_EQ("", Diff(src, dst + "/top"));
  const ino_t small = Inode(dst + "/top/a/small"), blocks = Inode(dst + "/top/two-blocks");
  // No change: no file arrives, so none is replaced.
  s = RunJob(job);
  ASSERT_EQ(s.state(), PrimaryProtocol::STATE_DONE) << s.code() << "\n" << Log() << WorkerLogs();
  EXPECT_EQ(small, Inode(dst + "/top/a/small"));
  EXPECT_EQ(blocks, Inode(dst + "/top/two-blocks"));
  // One file changes and one goes: only the changed one is sent, the other is reported.
  std::ofstream(src + "/a/small", std::ios::binary | std::ios::trunc) << "small file, changed";
  fs::remove(src + "/gone");
  s = RunJob(job);
  ASSERT_EQ(s.state(), PrimaryProtocol::STATE_DONE) << s.code() << "\n" << Log() << WorkerLogs();
  EXPECT_EQ("small file, changed", ReadFile(dst + "/top/a/small"));
  EXPECT_NE(small, Inode(dst + "/top/a/small"));
  EXPECT_EQ(blocks, Inode(dst + "/top/two-blocks"));
  EXPECT_NE(std::string::npos, WorkerLogs().find("deleted at the source \"top/gone\""))
      << WorkerLogs();
  // The walk's item cache does not outlive its run; the base does.
  EXPECT_FALSE(fs::exists(prog_ + "/qm-fbb/cache_pair1"));
  EXPECT_TRUE(fs::exists(prog_ + "/qm-base/pair1"));
}

// A cleanup request drops the pair's packed base with its unpacked tables at the source and the
// working folder at the target; the next run of the pair sends every file again.
TEST_F(FolderRoadE2E, CleanupDropsTheBaseAndTheNextRunIsFull) {
  const std::string src = dir_ + "/src/top";
  MakeTree(src);
  const std::string dst = dir_ + "/dst";
  fs::create_directories(dst);
  const Request job = FolderJob("e2e-folder-clean", kRawFolder, src, dst, 3u << kRestoreShift);
  Status s = RunJob(job);
  ASSERT_EQ(s.state(), PrimaryProtocol::STATE_DONE) << s.code() << "\n" << Log() << WorkerLogs();
  ASSERT_TRUE(fs::exists(prog_ + "/qm-base/pair1"));
  const ino_t small = Inode(dst + "/top/a/small");
  s = RunJob(job);
  ASSERT_EQ(s.state(), PrimaryProtocol::STATE_DONE) << s.code() << "\n" << Log() << WorkerLogs();
  ASSERT_EQ(small, Inode(dst + "/top/a/small"));  // incremental: nothing sent
  // What an interrupted run leaves: unpacked tables and the target's working folder.
  fs::create_directories(prog_ + "/qm-base/pair1_new");
  std::ofstream(prog_ + "/qm-base/pair1_new/000001.log") << "x";
  fs::create_directories(prog_ + "/qm-base/pair1_old");
  fs::create_directories(dst + "/1.pair1/top/a");
  std::ofstream(dst + "/1.pair1/top/a/half") << "half a file";
  std::ofstream(prog_ + "/qm-base/other") << "another pair's base";
  Request cleanup = job;
  cleanup.set_id("e2e-folder-cleanup");
  cleanup.set_flags(0x70);
  mgmt::SignRequest(*key_, &cleanup);
  cleanup.mutable_proxies(0)->set_token(cleanup.token());
  s = RunJob(cleanup);
  EXPECT_EQ(s.state(), PrimaryProtocol::STATE_DONE) << s.code() << "\n" << Log() << WorkerLogs();
  for (const char* gone : {"/qm-base/pair1", "/qm-base/pair1_new", "/qm-base/pair1_old"})
    EXPECT_FALSE(fs::exists(prog_ + gone)) << gone;
  EXPECT_FALSE(fs::exists(dst + "/1.pair1"));
  EXPECT_TRUE(fs::exists(prog_ + "/qm-base/other"));
  EXPECT_EQ("", Diff(src, dst + "/top"));  // restored data is left alone
  s = RunJob(job);
  ASSERT_EQ(s.state(), PrimaryProtocol::STATE_DONE) << s.code() << "\n" << Log() << WorkerLogs();
  EXPECT_NE(small, Inode(dst + "/top/a/small"));  // full: every file sent and replaced
  EXPECT_EQ("", Diff(src, dst + "/top"));
  EXPECT_TRUE(fs::exists(prog_ + "/qm-base/pair1"));
}

TEST_F(FolderRoadE2E, CompressedTreeArrivesAndEncryptedBlocksAreRefused) {
  const std::string src = dir_ + "/src/top";
  MakeTree(src);
  const std::string dst = dir_ + "/dst";
  fs::create_directories(dst);
  Request job = FolderJob("e2e-folder-z", kRawFolder, src, dst, 3u << kRestoreShift);
  job.set_flags(kFlagCompress | 0x200);  // deflate 6
  mgmt::SignRequest(*key_, &job);
  job.mutable_proxies(0)->set_token(job.token());
  Status s = RunJob(job);
  ASSERT_EQ(s.state(), PrimaryProtocol::STATE_DONE) << s.code() << "\n" << Log() << WorkerLogs();
  EXPECT_EQ("", Diff(src, dst + "/top"));
  // Encrypted at the source: the folder target has no decryptor and refuses the blocks.
  const std::string dst2 = dir_ + "/dst2";
  fs::create_directories(dst2);
  job = FolderJob("e2e-folder-enc", kRawFolder, src, dst2, 3u << kRestoreShift);
  job.set_flags(kFlagSourceEncryption | 0x10);
  auto* params = job.mutable_source()->mutable_cipher_params();
  params->set_master_key(std::string(48, 'k'));
  params->set_backup_token("backup-token");
  auto* token = params->add_disk_tokens();
  token->set_disk_id(1);
  token->set_token("folder-token");
  mgmt::SignRequest(*key_, &job);
  job.mutable_proxies(0)->set_token(job.token());
  s = RunJob(job);
  EXPECT_EQ(s.state(), PrimaryProtocol::STATE_FAILED) << Log();
  EXPECT_FALSE(fs::exists(dst2 + "/top/two-blocks"));
  EXPECT_NE(std::string::npos, WorkerLogs().find("Refused encrypted or compressed block"))
      << Log() << WorkerLogs();
}

TEST_F(FolderRoadE2E, TarStreamIntoTheNamedPipe) {
  const std::string src = dir_ + "/tree";
  MakeTree(src + "/t", false);
  ASSERT_EQ(0, SpawnedTool({"/usr/bin/tar", "--format=pax", "-cf", dir_ + "/t.tar", "-C", src, "t"})
                   .Finish(30000));
  const std::string dst = dir_ + "/out";
  fs::create_directories(dst);
  const Request job =
      FolderJob("e2e-tar", kRawPipe, "stream", dst, kPairStream | kPairTar | (3u << kRestoreShift));
  const std::string bytes = ReadFile(dir_ + "/t.tar");
  Status s = RunJob(job, [&] { EXPECT_EQ(bytes.size(), FeedPipe(bytes, 30000)) << Log(); });
  ASSERT_EQ(s.state(), PrimaryProtocol::STATE_DONE) << s.code() << "\n" << Log() << WorkerLogs();
  // Entries and contents as tar wrote them (times are not carried by the stream).
  SpawnedTool diff({"/usr/bin/diff", "-r", src + "/t", dst + "/t"}, true);
  EXPECT_EQ(0, diff.Finish(30000)) << diff.Output();
}

// One pipe name has one reader: a second pair of the job, or a second job of the folder, on a
// pipe in use is refused and its job fails with a code; the producer's bytes never split.
TEST_F(FolderRoadE2E, PipeNameInUseFailsTheJob) {
  const std::string dst = dir_ + "/out";
  fs::create_directories(dst);
  Request two = FolderJob("e2e-two", kRawPipe, "stream", dst, kPairStream | (3u << kRestoreShift));
  auto* second = two.add_folders();
  *second = two.folders(0);
  second->set_folder_id(2);
  second->set_dst_path(dir_ + "/out2");
  fs::create_directories(dir_ + "/out2");
  mgmt::SignRequest(*key_, &two);
  two.mutable_proxies(0)->set_token(two.token());
  const std::string stream(4 << 20, 's');
  Status s = RunJob(two, [&] { FeedPipe(stream, 10000); });
  EXPECT_EQ(s.state(), PrimaryProtocol::STATE_FAILED) << Code(s) << Log() << WorkerLogs();
  // The pair refused its pipe with 1; the other one stopped with the job.
  EXPECT_TRUE(HasCode(s, 1)) << Log() << WorkerLogs();
  EXPECT_NE(std::string::npos, WorkerLogs().find("Failed to create fifo channel")) << WorkerLogs();
  EXPECT_FALSE(fs::exists(Fifo()));

  // A job that holds the pipe, and a second job on the same name while it waits.
  const Request held =
      FolderJob("e2e-held", kRawPipe, "stream", dst, kPairStream | (3u << kRestoreShift));
  mgmt::Client holder;
  ASSERT_TRUE(Open(&holder));
  ASSERT_EQ(holder.Send(held), 0u);
  ASSERT_TRUE(WaitFor([&] { return fs::is_fifo(Fifo()); }, 30000)) << Log();
  mgmt::Client client;
  ASSERT_TRUE(Open(&client));
  ASSERT_EQ(client.Send(FolderJob("e2e-second", kRawPipe, "stream", dst,
                                  kPairStream | (3u << kRestoreShift))),
            0u);
  std::vector<Timed> got = Statuses(&client, 60);
  ASSERT_FALSE(got.empty()) << Log();
  EXPECT_EQ(got.back().status.state(), PrimaryProtocol::STATE_FAILED) << Log();
  EXPECT_EQ(1u, Code(got.back().status));
  // The first job still has its pipe and gets the whole stream.
  EXPECT_EQ(stream.size(), FeedPipe(stream, 10000));
  got = Statuses(&holder, 60);
  ASSERT_FALSE(got.empty()) << Log();
  EXPECT_EQ(got.back().status.state(), PrimaryProtocol::STATE_DONE) << Code(got.back().status);
  EXPECT_TRUE(ReadFile(dst + "/stream") == stream);
}

// A worker killed while it waits for the producer leaves its FIFO behind; the next job on the
// name takes it over and gets the whole stream.
TEST_F(FolderRoadE2E, PipeLeftByAKilledWorkerServesTheNextJob) {
  const std::string dst = dir_ + "/out";
  fs::create_directories(dst);
  const uint32_t flags = kPairStream | (3u << kRestoreShift);
  mgmt::Client holder;
  ASSERT_TRUE(Open(&holder));
  ASSERT_EQ(holder.Send(FolderJob("e2e-killed", kRawPipe, "stream", dst, flags)), 0u);
  ASSERT_TRUE(WaitFor([&] { return fs::is_fifo(Fifo()); }, 30000)) << Log();
  for (pid_t pid : Workers()) kill(pid, SIGKILL);
  ASSERT_FALSE(Statuses(&holder, 60).empty());
  ASSERT_TRUE(WaitFor([&] { return Workers().empty(); }, 15000));
  ASSERT_TRUE(fs::is_fifo(Fifo()));  // stale: nobody reads it

  std::string stream(1 << 20, '\0');
  for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<char>(i * 7 + i / 4096);
  size_t fed = 0;
  const Status s = RunJob(FolderJob("e2e-next", kRawPipe, "stream", dst, flags),
                          [&] { fed = FeedPipe(stream, 30000); });
  ASSERT_EQ(s.state(), PrimaryProtocol::STATE_DONE) << s.code() << Log() << WorkerLogs();
  EXPECT_EQ(stream.size(), fed);
  EXPECT_TRUE(ReadFile(dst + "/stream") == stream);
  EXPECT_FALSE(fs::exists(Fifo()));
}

// A job is done only when its worker ran it to its end: a source worker that dies while it waits
// for the producer has moved nothing, as a stream that ends at once has, but only the stream that
// ended is done. The producer opens the pipe only after the kill.
TEST_F(FolderRoadE2E, WorkerGoneBeforeTheStreamEndedFailsTheJob) {
  struct Case {
    const char* id;
    int signal;  // sent to the source worker; 0: none, the producer closes at once
    PrimaryProtocol::StatusState state;
  };
  for (const Case& c : {Case{"gone-kill", SIGKILL, PrimaryProtocol::STATE_FAILED},
                        Case{"gone-term", SIGTERM, PrimaryProtocol::STATE_FAILED},
                        Case{"gone-empty", 0, PrimaryProtocol::STATE_DONE}}) {
    SCOPED_TRACE(c.id);
    const std::string dst = dir_ + "/" + c.id;
    fs::create_directories(dst);
    Request job =
        FolderJob(c.id, kRawPipe, "stream", dst, kPairStream | kPairTar | (3u << kRestoreShift));
    job.mutable_folders(0)->set_id(c.id);
    mgmt::SignRequest(*key_, &job);
    job.mutable_proxies(0)->set_token(job.token());
    const std::string fifo = prog_ + "/qm-pipe/" + c.id + "-stream";
    Status s = RunJob(job, [&] {
      ASSERT_TRUE(FifoMade(fifo)) << Log();
      if (c.signal != 0) {
        // Time for its first records (total 0, done 0): the job fails whether they came or not.
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        pid_t source = 0;
        for (pid_t pid : Workers()) {
          std::string line = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
          std::replace(line.begin(), line.end(), '\0', ' ');
          if (line.find(" " + std::string(c.id) + " ") != std::string::npos) source = pid;
        }
        ASSERT_GT(source, 0);
        ASSERT_EQ(0, kill(source, c.signal));
        ASSERT_TRUE(WaitFor([&] { return Exited(source); }, 10000));
      }
      // A producer that has nothing to send.
      const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) close(fd);
    });
    EXPECT_EQ(s.state(), c.state) << s.code() << "\n" << Log() << WorkerLogs();
    if (c.state == PrimaryProtocol::STATE_FAILED) {
      // The code is the job's, or the disk's own where its chain recorded one.
      uint32_t code = s.code();
      for (const auto& disk : s.execution_stats().disks()) code = code != 0 ? code : disk.code();
      EXPECT_NE(code, 0u) << Log() << WorkerLogs();
    }
  }
}

// Not a test: bench/folder_road_bench.sh makes a tree, names it in BENCH_TREE and reads the lines
// this prints: a full backup through the service from one worker to another, then an unchanged
// incremental run, each with its speed and the peak resident memory of each worker.
TEST_F(FolderRoadE2E, DISABLED_Throughput) {
  const char* tree = getenv("BENCH_TREE");
  ASSERT_TRUE(tree != nullptr && fs::is_directory(tree)) << "BENCH_TREE names no folder";
  // Per-file debug lines would weigh on the workers' walk: workers log as a production set-up does.
  std::ofstream(prog_ + "/qm-cfg/qmsvc.cfg", std::ios::trunc) << "[logging]\ndebug=0\n";
  uint64_t bytes = 0, files = 0;
  for (const auto& e : fs::recursive_directory_iterator(tree))
    if (e.is_regular_file()) {
      bytes += e.file_size();
      ++files;
    }
  const std::string dst = dir_ + "/bench-dst";
  fs::create_directories(dst);
  Request job = FolderJob("bench-folder", kRawFolder, tree, dst, 3u << kRestoreShift);
  job.mutable_folders(0)->clear_block_sectors();  // the default block size
  if (getenv("BENCH_PROFILE"))
    job.set_flags(job.flags() | 0x20000);  // each stage's time in the logs
  mgmt::SignRequest(*key_, &job);
  job.mutable_proxies(0)->set_token(job.token());
  for (const char* name : {"folder_full", "folder_unchanged"}) {
    // Each worker's VmHWM, sampled while the job runs.
    std::map<pid_t, long> peak;
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done) {
        for (pid_t pid : Workers()) {
          std::istringstream status(ReadFile("/proc/" + std::to_string(pid) + "/status"));
          std::string line;
          while (std::getline(status, line))
            if (line.rfind("VmHWM:", 0) == 0)
              peak[pid] = std::max(peak[pid], atol(line.c_str() + 6));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    const auto t0 = Clock::now();
    mgmt::Client client;
    ASSERT_TRUE(Open(&client));
    ASSERT_EQ(client.Send(job), 0u);
    std::vector<Timed> got = Statuses(&client, 3600);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    WaitFor([&] { return Workers().empty(); }, 60000);
    done = true;
    sampler.join();
    ASSERT_FALSE(got.empty()) << Log();
    ASSERT_EQ(got.back().status.state(), PrimaryProtocol::STATE_DONE)
        << got.back().status.code() << WorkerLogs();
    std::string rss;
    for (const auto& p : peak)
      if (p.second > 0) rss += " " + std::to_string(p.second);
    printf("RESULT %-18s %9.1f MiB/s %9.0f files/s  %llu files %llu bytes  peak RSS KiB%s\n", name,
           double(bytes) / (1 << 20) / s, double(files) / s, (unsigned long long)files,
           (unsigned long long)bytes, rss.c_str());
    fflush(stdout);
  }
  if (getenv("BENCH_PROFILE")) printf("%s\n", WorkerLogs().c_str());
}

// A folder the source worker can list but not search (mode 0744, the worker runs as nobody
// through setpriv): the backup fails with status 10 and its target hears of no deleted item.
// A first run as root gives the differential base that knows the folder's files.
TEST(FolderWalkE2E, UnsearchableFolderFailsTheJobAndDeletesNothing) {
  const std::string dir = fakesvc::MakeTempDir("walk_e2e");
  ASSERT_FALSE(dir.empty());
  const std::string top = dir + "/src/top", dst = dir + "/dst";
  fs::create_directories(top + "/a");
  fs::create_directories(dst);
  for (const char* f : {"a/x", "a/y", "z"}) std::ofstream(top + "/" + f) << f;
  ASSERT_EQ(0, chmod(dir.c_str(), 0755));
  // One backup: the sender's last record and the target's log.
  auto run = [&](const std::string& id, const std::vector<std::string>& launcher,
                 fakesvc::Record* sent) {
    twoworkers::Worker a, c;
    a.dir = dir + "/a";
    c.dir = dir + "/c";
    for (const std::string& d : {a.dir, c.dir}) fs::create_directories(d + "/qm-logs");
    // The sender's own copy of the program: its base lies beside it.
    a.program = a.dir + "/qm";
    if (!fs::exists(a.program)) fs::copy_file(std::string(FERRO_BINARY_DIR) + "/src/qm", a.program);
    a.launcher = launcher;
    // The sender's folder is written by whoever it runs as.
    SpawnedTool open_up({"/bin/chmod", "-R", "a+rwX", a.dir});
    EXPECT_EQ(0, open_up.Finish(10000));
    EXPECT_TRUE(c.Start("c-" + id));
    Request target;
    target.set_id("c-" + id);
    target.set_type(kJobCommand16);
    target.set_token(taperoad::kDataToken);
    target.mutable_target()->mutable_raw()->set_type(kRawFolder);
    taperoad::Peer(&target);
    auto* in = target.add_folders();
    in->set_folder_id(1);
    in->set_id("pair1");
    in->set_src_path("folder-1");
    in->set_dst_path(dst);
    in->set_block_sectors(taperoad::kFolderSectors);
    in->set_flags(3u << kRestoreShift);
    EXPECT_EQ(c.service->Send(target), 0u);
    const uint16_t port = c.WaitPort();
    EXPECT_NE(port, 0);
    c.Collect();
    EXPECT_TRUE(a.Start("a-" + id));
    Request source = target;
    source.set_id("a-" + id);
    source.clear_target();
    source.mutable_source()->mutable_raw()->set_type(kRawFolder);
    source.mutable_folders(0)->set_src_path(top);
    source.mutable_folders(0)->clear_dst_path();
    source.mutable_folders(0)->set_flags(port);
    EXPECT_EQ(a.service->Send(source), 0u);
    a.Collect();
    a.Finish();
    c.Finish();
    *sent = a.records.empty() ? fakesvc::Record() : a.records.back();
    return c.Log("c-" + id);
  };
  fakesvc::Record sent;
  std::string target_log = run("w1", {}, &sent);
  ASSERT_EQ(0, sent.first_status) << target_log;
  ASSERT_EQ("a/x", ReadFile(dst + "/top/a/x"));
  ASSERT_EQ(0, chmod((top + "/a").c_str(), 0744));
  target_log =
      run("w2", {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, &sent);
  EXPECT_EQ(10, sent.first_status) << target_log;
  EXPECT_EQ(std::string::npos, target_log.find("deleted at the source")) << target_log;
  EXPECT_EQ("a/x", ReadFile(dst + "/top/a/x"));
  fs::remove_all(dir);
}

}  // namespace

namespace {

// A restore whose target folder is not there fails with 0x1000 and the storage status of the
// error (65, not found), and makes nothing.
TEST_F(FolderRoadE2E, RestoreIntoAMissingFolderFailsWithTheStatusOfItsError) {
  const std::string src = dir_ + "/src/top";
  MakeTree(src);
  const std::string dst = dir_ + "/no-such-folder";
  Request job = FolderJob("e2e-folder-missing", kRawFolder, src, dst, 3u << kRestoreShift);
  job.set_flags(0x10);
  mgmt::SignRequest(*key_, &job);
  job.mutable_proxies(0)->set_token(job.token());
  const Status s = RunJob(job);
  EXPECT_EQ(s.state(), PrimaryProtocol::STATE_FAILED) << Log() << WorkerLogs();
  std::vector<uint32_t> codes;
  for (const auto& disk : s.execution_stats().disks()) codes.push_back(disk.code());
  EXPECT_EQ(std::vector<uint32_t>{0x1000u | 65u}, codes) << Log() << WorkerLogs();
  EXPECT_FALSE(fs::exists(dst));
}

}  // namespace
