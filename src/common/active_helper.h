// What the service's Farlink channel and the worker's ActiveEngine share:
// reading "activefl.conf" and opening the outward connection to the
// management server, always TLS with the pinned certificate digest.
#pragma once

#include <cstdint>
#include <string>

#include "farlink_config.h"

class DataChannel;
class Logger;

// Connect results besides 0 and the errno of a failed resolve or connect.
constexpr int kActiveConnectNoMemory = 12;
constexpr int kActiveConnectRefusedPeer = -1;  // bad fingerprint or failed handshake

// Waits of one outward connection; tests shorten them.
struct ActiveConnectLimits {
  int connectMs = 30000;    // the TCP connect
  int handshakeMs = 60000;  // one step of the TLS handshake
  int ioMs = 4000;          // one read or write waiting for readiness
  int drainSeconds = 20;    // draining the peer when the link is closed
};

class ActiveHelper {
 public:
  explicit ActiveHelper(Logger* logger);
  virtual ~ActiveHelper();

  // 0, kFarlinkConfigUnreadable (the file cannot be opened; *config untouched)
  // or kFarlinkConfigIncomplete.
  uint32_t ReadConfig(const char* path, FarlinkConfig* config);

  // Connects to host:port and runs the TLS client handshake, accepting only the
  // peer whose leaf certificate has the pinned SHA-256 digest; loopback peers
  // included. 0 with *channel set, the errno of the resolve or connect,
  // kActiveConnectNoMemory or kActiveConnectRefusedPeer.
  int Connect(const std::string& host, uint16_t port, const std::string& fingerprint,
              DataChannel** channel, const ActiveConnectLimits& limits = ActiveConnectLimits());

 private:
  Logger* logger_;
};

// True for the connect results that mean the network or the name failed, not the peer.
bool IsNetworkFailure(int connectResult);
