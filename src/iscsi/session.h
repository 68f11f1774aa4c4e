// One accepted initiator connection of the portal: the login, text and logout service that
// the portal gives itself, and the response path shared by them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/request_handler.h"
#include "iscsi/parameter_set.h"

namespace ISCSI {

class Portal;

// Session error codes.
constexpr uint32_t kSessionPeerClosed = 32;
constexpr uint32_t kSessionTeardown = 105;  // a write given up after the stop
constexpr uint32_t kSessionPduTooLarge = 115;
constexpr uint32_t kSessionFailed = 14;

// Room for the data of a text response: negotiation answer and target records.
constexpr uint64_t kMaxTextResponseData = 0x20000;

class Session : public RequestHandler {
 public:
  // Takes ownership of the accepted, non-blocking socket.
  Session(Logger* logger, Portal* portal, int clientSocket, int pollMs);
  ~Session() override;

  bool Start() override;
  // True once the thread has ended or the client connection is closed.
  bool IsFinished() override;

 protected:
  // Closes the client connection and frees the response buffer.
  void OnFinished() override;

  // Requests handled locally; `pdu` is a whole PDU of `size` bytes at the buffer start.
  int HandleText(const uint8_t* pdu);
  int HandleLogout(const uint8_t* pdu);
  bool SendReject(uint8_t reason, const uint8_t* pdu);
  // A reject carrying the first `copied` bytes of the rejected PDU.
  bool SendRejectOf(uint8_t reason, const uint8_t* pdu, uint64_t copied);
  // Sets the sequence numbers of the response built in the response buffer and sends it.
  bool SendResponse(const uint8_t* request, uint64_t length);
  // Appends "TargetName=" and "TargetAddress=" records; bytes appended or -1.
  int64_t AppendSendTargets(uint8_t* out, uint64_t already);
  void CloseClient();
  int ClientSocket() const { return client_socket_.load(); }

  Portal* portal_;
  ParameterSet parameters_;
  uint32_t stage_;
  uint16_t connection_id_ = 0;
  uint32_t exp_cmd_sn_ = 0;
  uint32_t stat_sn_ = 0;
  std::atomic<int> client_socket_;
  uint64_t received_ = 0;
  std::unique_ptr<uint8_t[]> response_buffer_;
  int poll_ms_;
};

}  // namespace ISCSI
