// Many two-worker jobs at once through one service, all listening on one narrow data-port
// range: every job ends done with a target equal to its source. Listeners that shared a port
// before one of them listened failed jobs here now and then; listeners that kept their closed
// connections' ports in TIME_WAIT soon had no port left.
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "e2e_service.h"

namespace {

using namespace e2e;

// Counts of the run; DATA_PORT_LOAD_JOBS and DATA_PORT_LOAD_AT_ONCE change them.
constexpr int kJobs = 200;
constexpr int kAtOnce = 8;
constexpr size_t kMiB = 4;
// Every job starts its walk at the range's first port. Three ports for each job at once: far
// fewer than the jobs of a minute, so a port that a finished connection kept in TIME_WAIT
// would soon leave the range without a free port.
constexpr uint32_t kPortsPerJobAtOnce = 3;

int FromEnv(const char* name, int fallback) {
  const char* text = getenv(name);
  return text && atoi(text) > 0 ? atoi(text) : fallback;
}

// Below the system's ephemeral ports (32768 on), so that no outgoing connection sits in it.
uint32_t FreePortRange(uint32_t count) {
  for (uint32_t i = 0; i < 200; ++i) {
    const uint32_t first = 20000 + ((uint32_t(getpid()) + i * 131) % 40) * 256;
    if (first + count > 32768) continue;
    bool free = true;
    for (uint32_t p = first; free && p < first + count; ++p) {
      int fd = -1;
      free = net::ListenTcp("", uint16_t(p), 1, &fd) == 0;
      net::CloseSocket(fd);
    }
    if (free) return first;
  }
  return 0;
}

class DataPortLoadE2E : public JobRoadE2E {
 protected:
  // The logs of both workers of a job.
  std::string JobLogs(const std::string& id) const {
    std::string all;
    for (const std::string& name : {id, id + "-proxy"})
      all += name + ":\n" + ReadFile(prog_ + "/qm-logs/" + name + ".log");
    return all;
  }
};

TEST_F(DataPortLoadE2E, ManyJobsAtOnceOnOnePortRangeAllEndDone) {
  // Per-block debug lines of 2 x 8 workers would only slow the run.
  std::ofstream(prog_ + "/qm-cfg/qmsvc.cfg", std::ios::trunc) << "[logging]\ndebug=0\n";
  const int jobs = FromEnv("DATA_PORT_LOAD_JOBS", kJobs);
  const int at_once = FromEnv("DATA_PORT_LOAD_AT_ONCE", kAtOnce);
  const uint32_t range = kPortsPerJobAtOnce * uint32_t(at_once);
  const uint32_t first = FreePortRange(range);
  ASSERT_NE(first, 0u) << "no free range of ports";
  const std::string src = dir_ + "/src.img";
  MakeImage(src, kMiB, 7);
  const std::string source = ReadFile(src);

  std::atomic<int> next{0};
  std::mutex lock;
  std::vector<std::string> failures, failed_ids;
  int done = 0;
  auto slot = [&](int s) {
    const std::string dst = dir_ + "/dst" + std::to_string(s) + ".img";
    for (int n = next++; n < jobs; n = next++) {
      fs::resize_file(dst, 0);  // each job writes a zero target anew
      fs::resize_file(dst, kMiB << 20);
      mgmt::DiskJobOptions o;
      o.id = "load-" + std::to_string(n);
      o.source = src;
      o.target = dst;
      o.selfProxyPort = port_;
      o.firstDataPort = first;
      o.lastDataPort = first + range - 1;
      mgmt::Client client;
      std::string failure;
      if (!Open(&client) || client.Send(mgmt::MakeDiskJob(o, key_.get())) != 0) {
        failure = "not sent";
      } else {
        const std::vector<Timed> got = Statuses(&client, 120);
        const Status last = got.empty() ? Status() : got.back().status;
        uint32_t code = last.code();
        for (int i = 0; code == 0 && i < last.execution_stats().disks_size(); ++i)
          code = last.execution_stats().disks(i).code();
        if (last.state() != PrimaryProtocol::STATE_DONE)
          failure = "state " + std::to_string(last.state()) + " code " + std::to_string(code);
        else if (ReadFile(dst) != source)
          failure = "target differs";
      }
      std::lock_guard<std::mutex> g(lock);
      if (failure.empty())
        ++done;
      else {
        failures.push_back(o.id + ": " + failure);
        failed_ids.push_back(o.id);
      }
    }
  };
  for (int s = 0; s < at_once; ++s) std::ofstream(dir_ + "/dst" + std::to_string(s) + ".img");
  {
    std::vector<std::thread> threads;
    for (int s = 0; s < at_once; ++s) threads.emplace_back(slot, s);
    for (auto& t : threads) t.join();
  }
  std::string all;
  for (const auto& f : failures) all += f + "\n";
  EXPECT_EQ(done, jobs) << all << (failed_ids.empty() ? std::string() : JobLogs(failed_ids[0]));
  EXPECT_TRUE(WaitFor([&] { return Workers().empty(); }, 15000));
}

}  // namespace
