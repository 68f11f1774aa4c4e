// The real qmsvc in a temporary program folder with an install key, its
// workers, and the test client as the management server.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <thread>

#include "common/spawned_tool.h"
#include "platform/net.h"
#include "primary_constants.h"
#include "support/mgmt_client.h"
#include "support/test_util.h"

namespace e2e {

namespace fs = std::filesystem;
using PrimaryProtocol::Request;
using PrimaryProtocol::Status;
using Clock = std::chrono::steady_clock;

inline const std::string kBin = FERRO_BINARY_DIR;

using testutil::FreePort;
using testutil::ReadFile;
using testutil::WaitFor;

// A disk image with random, text and zero regions and an unaligned tail.
inline void MakeImage(const std::string& path, size_t mib, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::string data(mib << 20, '\0');
  size_t third = data.size() / 3;
  for (size_t i = 0; i + 8 <= third; i += 8) {
    uint64_t v = rng();
    memcpy(&data[i], &v, 8);
  }
  std::string line = "a line of text on the sample disk\n";
  for (size_t i = third; i + line.size() <= 2 * third - (1 << 20); i += line.size())
    memcpy(&data[i], line.data(), line.size());
  for (size_t i = data.size() - 7 * 512; i < data.size(); ++i) data[i] = static_cast<char>(rng());
  std::ofstream(path, std::ios::binary)
      .write(data.data(), static_cast<std::streamsize>(data.size()));
}

struct Timed {
  double at;
  Status status;
};

class JobRoadE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/jobroad-e2e.XXXXXX";
    dir_ = mkdtemp(tmpl);
    prog_ = dir_ + "/program";
    fs::create_directories(prog_ + "/qm-cfg");
    fs::copy_file(kBin + "/src/qmsvc", prog_ + "/qmsvc");
    InstallWorker();
    std::ofstream(prog_ + "/qm-cfg/qmsvc.cfg") << "[logging]\ndebug=1\n";
    {
      SpawnedTool keygen({prog_ + "/qmsvc", "-r", "-d", "-b", "e2e-password"}, true);
      ASSERT_EQ(keygen.Finish(30000), 0) << keygen.Output();
    }
    key_ = mgmt::KeyFromIdsFile(prog_ + "/qmsvc.id");
    ASSERT_TRUE(key_);
    // A free port can be taken by a parallel test before the service binds it:
    // the service is ready when it answers a ping signed with this folder's key,
    // and it starts again on another port when it has quit.
    bool ready = false;
    for (int attempt = 0; attempt < 3 && !ready; ++attempt) {
      port_ = FreePort();
      service_.reset(new SpawnedTool({prog_ + "/qmsvc", "-r", "-d", std::to_string(port_)}, true));
      ready = WaitFor([&] { return Answers() || Exited(service_->Pid()); }, 20000) && Answers();
    }
    ASSERT_TRUE(ready) << Log();
  }

  // True when the service on port_ answers this folder's signed ping.
  bool Answers() const {
    mgmt::ClientOptions options;
    options.port = port_;
    options.timeoutMs = 2000;
    Status status;
    return mgmt::RoundTrip(options, mgmt::MakeRequest("e2e-ready", kPingCommand, key_.get()),
                           &status) == 0 &&
           status.id() == "e2e-ready";
  }

  // A process that is gone or only waits to be reaped.
  static bool Exited(pid_t pid) {
    std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return stat.empty() ||
           (paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] == 'Z');
  }

  // The worker program of the folder: the real qm.
  virtual void InstallWorker() { fs::copy_file(kBin + "/src/qm", prog_ + "/qm"); }
  // Program the live workers run (their /proc exe).
  virtual std::string WorkerExe() const { return prog_ + "/qm"; }

  void TearDown() override {
    service_.reset();  // stops the service by its pid
    for (pid_t pid : Workers()) kill(pid, SIGKILL);
    WaitFor([&] { return Workers().empty(); }, 5000);
    fs::remove_all(dir_);
  }

  // Live workers started from this program folder.
  std::vector<pid_t> Workers() const {
    std::vector<pid_t> found;
    DIR* proc = opendir("/proc");
    while (dirent* e = proc ? readdir(proc) : nullptr) {
      pid_t pid = atoi(e->d_name);
      if (pid <= 0) continue;
      std::error_code ec;
      auto exe = fs::read_symlink("/proc/" + std::string(e->d_name) + "/exe", ec);
      std::string stat = ReadFile("/proc/" + std::string(e->d_name) + "/stat");
      size_t paren = stat.rfind(')');
      bool zombie = paren != std::string::npos && stat.size() > paren + 2 && stat[paren + 2] == 'Z';
      if (!ec && !zombie && exe == fs::path(WorkerExe())) found.push_back(pid);
    }
    if (proc) closedir(proc);
    return found;
  }

  Request DiskJob(const std::string& id, const std::string& src, const std::string& dst,
                  bool twoWorkers, uint64_t limit) {
    mgmt::DiskJobOptions o;
    o.id = id;
    o.source = src;
    o.target = dst;
    o.rateLimit = limit;
    o.selfProxyPort = twoWorkers ? port_ : 0;
    return mgmt::MakeDiskJob(o, key_.get());
  }

  // A sample source image and an empty (zero) target of the same size in the test folder.
  void MakeImages(size_t mib, uint32_t seed, std::string* src, std::string* dst) {
    *src = dir_ + "/src.img";
    *dst = dir_ + "/dst.img";
    MakeImage(*src, mib, seed);
    std::ofstream(*dst).close();
    fs::resize_file(*dst, mib << 20);
  }

  // Reads then wait 500 ms at a time; a connect under load gets a few tries.
  bool Open(mgmt::Client* client) {
    mgmt::ClientOptions options;
    options.port = port_;
    options.timeoutMs = 500;
    for (int attempt = 0; attempt < 6; ++attempt)
      if (client->Connect(options) == 0) return true;
    return false;
  }

  // Statuses until a final one or the time runs out.
  std::vector<Timed> Statuses(mgmt::Client* client, int seconds) {
    std::vector<Timed> out;
    auto start = Clock::now();
    while (Clock::now() - start < std::chrono::seconds(seconds)) {
      Status s;
      uint32_t rc = client->ReadStatus(&s);
      if (rc == mgmt::kNoAnswerYet) continue;
      if (rc != 0) break;
      out.push_back({std::chrono::duration<double>(Clock::now() - start).count(), s});
      if (s.state() >= PrimaryProtocol::STATE_DONE && s.state() <= PrimaryProtocol::STATE_CANCELED)
        break;
    }
    return out;
  }

  std::string Log() const { return ReadFile(prog_ + "/qm-logs/qmsvc.log"); }

  // A started worker process may not have attached yet: the service takes a second request
  // under the job's id, the worker's attach, before the job runs and can be cancelled.
  bool WorkerAttached(const std::string& id) const {
    const std::string log = Log(), line = "Request received \"" + id + "\"";
    size_t at = log.find(line);
    return at != std::string::npos && log.find(line, at + line.size()) != std::string::npos;
  }

  std::string dir_;
  std::string prog_;
  uint16_t port_ = 0;
  std::unique_ptr<KeyBind> key_;
  std::unique_ptr<SpawnedTool> service_;
};

}  // namespace e2e
