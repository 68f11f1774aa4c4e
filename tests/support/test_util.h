// Small helpers the test folders share: whole-file reads, polling waits, a free loopback port.
#pragma once

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/net.h"

namespace testutil {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Polls done every 10 ms for at most ms milliseconds.
inline bool WaitFor(const std::function<bool()>& done, int ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A loopback port nothing listens on right now.
inline uint16_t FreePort() {
  int fd = -1;
  net::ListenTcp("127.0.0.1", 0, 1, &fd);
  const uint16_t port = net::LocalPort(fd);
  net::CloseSocket(fd);
  return port;
}

}  // namespace testutil
