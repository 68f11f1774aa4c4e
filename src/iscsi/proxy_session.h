// The session the portal runs for each connection: it serves discovery itself and tunnels a
// normal session, from its first login PDU on, to the backend of the target named there.
#pragma once

#include <cstdint>
#include <string>

#include "iscsi/session.h"

class DataChannel;

namespace ISCSI {

// Pause between retries of a write that would block, and how many of them a stopped
// session still makes.
constexpr int kTunnelRetryMs = 200;
constexpr int kTeardownWriteRetries = 25;

class ProxySession : public Session {
 public:
  using Session::Session;
  ~ProxySession() override;

  // Reads and serves whole PDUs from the client until it has to wait; connects *backend
  // when a normal login names a target. 0 to go on, else an error code.
  uint32_t ProcessInitial(DataChannel** backend);

 protected:
  uint32_t Run() override;

 private:
  // 1: a normal login naming *target; 0 served; -1 refused (the connection ends).
  int DispatchInitial(std::string* target);
  int HandleLogin(const uint8_t* pdu);
  uint32_t PushInitial(DataChannel** backend, const std::string& target);
  uint32_t ForwardToBackend(DataChannel* backend);
  uint32_t ForwardToClient(DataChannel* backend);
  // Writes every byte to the backend; 0 or an error code.
  uint32_t WriteBackend(DataChannel* backend, const uint8_t* data, uint64_t length,
                        const std::string& target, bool initial);
};

}  // namespace ISCSI
