// A ServiceEngine run in-process for tests: its own temporary program folder with a
// certificate, a listener on a free port, and a clean stop.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/settings.h"
#include "service/certificate.h"
#include "service/key_bind.h"
#include "service/service_engine.h"
#include "support/mgmt_client.h"
#include "support/test_util.h"

namespace enginetest {

// A fresh folder that the process works in while the object lives.
class TempFolder {
 public:
  TempFolder() {
    char tmpl[] = "/tmp/ferro-svc-XXXXXX";
    path_ = mkdtemp(tmpl) ? tmpl : "";
    char cwd[4096];
    old_ = getcwd(cwd, sizeof(cwd)) ? cwd : "/";
    if (!path_.empty() && chdir(path_.c_str()) != 0) path_.clear();
  }
  ~TempFolder() {
    if (chdir(old_.c_str()) != 0) return;
    if (!path_.empty()) std::system(("rm -rf '" + path_ + "'").c_str());
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
  std::string old_;
};

// One certificate for the whole test program: RSA key generation takes a while.
inline const std::string& SharedCertificatePem() {
  static std::string pem;
  if (pem.empty()) {
    char tmpl[] = "/tmp/ferro-cert-XXXXXX";
    std::string dir = mkdtemp(tmpl) ? tmpl : "/tmp";
    std::string file = dir + "/certificate.pem";
    if (GenerateCertificate(file.c_str(), nullptr, "DE") == 0) {
      pem = testutil::ReadFile(file);
    }
    std::system(("rm -rf '" + dir + "'").c_str());
  }
  return pem;
}

inline void WriteFile(const std::string& path, const std::string& data, mode_t mode = 0600) {
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fwrite(data.data(), 1, data.size(), f);
  std::fclose(f);
  chmod(path.c_str(), mode);
}

inline bool WaitFor(const std::function<bool()>& cond, int ms = 5000) {
  return testutil::WaitFor(cond, ms);
}

inline std::unique_ptr<KeyBind> FixedKey(uint8_t seed) {
  uint8_t b[kKeyBindLength];
  for (size_t i = 0; i < sizeof(b); ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return std::unique_ptr<KeyBind>(new KeyBind(b, sizeof(b)));
}

// Engine on a free port in the folder; Stop() (or the destructor) ends Run and joins.
class RunningEngine {
 public:
  // logger (not owned, may be null) must outlive the engine.
  explicit RunningEngine(std::unique_ptr<KeyBind> key, bool allowUnauthenticated = false,
                         const std::function<void(ServiceEngine&)>& tune = nullptr,
                         Logger* logger = nullptr)
      : engine_(logger, "0A1B2C3D-0000-1111-2222-333344445555", "") {
    WriteFile("certificate.pem", SharedCertificatePem());
    ServiceLimits limits;
    limits.pollTimeoutMs = 200;
    limits.handshakeMs = 3000;
    limits.firstRequestMs = 3000;
    limits.statusWriteMs = 2000;
    limits.closeDrainSeconds = 1;
    engine_.SetLimits(limits);
    engine_.SetAllowUnauthenticated(allowUnauthenticated);
    if (tune) tune(engine_);
    if (key) key_.reset(new KeyBind(key->Data(), kKeyBindLength));
    init_result_ = engine_.Init(0, std::move(key));
    if (init_result_ == 0) thread_ = std::thread([this] { engine_.Run(&running_); });
  }
  ~RunningEngine() { Stop(); }

  void Stop() {
    running_ = false;
    engine_.Wake();
    if (thread_.joinable()) thread_.join();
  }

  uint32_t InitResult() const { return init_result_; }
  ServiceEngine& Engine() { return engine_; }
  const KeyBind* Key() const { return key_.get(); }
  uint16_t Port() { return engine_.Port(); }
  mgmt::ClientOptions Plain(int timeoutMs = 3000) {
    mgmt::ClientOptions o;
    o.port = Port();
    o.timeoutMs = timeoutMs;
    return o;
  }
  mgmt::ClientOptions Tls(int timeoutMs = 3000) {
    mgmt::ClientOptions o = Plain(timeoutMs);
    o.tls = true;
    return o;
  }

 private:
  ServiceEngine engine_;
  std::unique_ptr<KeyBind> key_;
  std::atomic<bool> running_{true};
  std::thread thread_;
  uint32_t init_result_ = 0;
};

}  // namespace enginetest
