/*
 * Answers text and logout requests for one client connection and provides the send path that login
 * responses use too. A handler fills the header and data in response_buffer_, then calls
 * SendResponse, which adds the sequence numbers and padding and writes everything out. The flags
 * must be set before that call, because they decide whether the expected command number advances.
 * The request lies in a separate buffer, so its bytes can be copied into the response.
 */
#include "iscsi/session.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "common/logger.h"
#include "iscsi/pdu.h"
#include "iscsi/pdu_format.h"
#include "iscsi/portal.h"
#include "platform/net.h"

namespace ISCSI {

namespace {

constexpr int kSendWaitMs = 50;
// After a stop, a blocked send gets 100 waits of 50 ms, about 5 seconds in all.
constexpr int kTeardownSendWaits = 100;
constexpr char kSendTargetsAll[] = "All";
constexpr char kTargetNameKey[] = "TargetName=";
constexpr char kTargetAddressKey[] = "TargetAddress=";

}  // namespace

Session::Session(Logger* logger, Portal* portal, int clientSocket, int pollMs)
    : RequestHandler(logger, kSessionBufferSize),
      portal_(portal),
      parameters_(portal ? portal->PortText() : std::string()),
      stage_(kStageNone),
      client_socket_(clientSocket),
      response_buffer_(new (std::nothrow) uint8_t[kSessionBufferSize]),
      poll_ms_(pollMs) {}

Session::~Session() {
  Join(true);
  OnFinished();
}

bool Session::Start() {
  // The buffer is allocated without throwing, so a failed allocation shows up here as null. The
  // handlers write to it unchecked and rely on this test.
  if (client_socket_.load() < 0 || !response_buffer_) {
    LOGGER_ERROR(logger_, LogSource::Iscsi, "Invalid iSCSI session instance...");
    return false;
  }
  return RequestHandler::Start();
}

bool Session::IsFinished() { return client_socket_.load() < 0 || RequestHandler::IsFinished(); }

void Session::CloseClient() {
  // The exchange hands the descriptor to one caller only. Without it, two calls could close the
  // same number twice and hit a socket opened in between.
  const int s = client_socket_.exchange(-1);
  if (s >= 0) {
    net::Shutdown(s, SHUT_RDWR);
    net::CloseSocket(s);
  }
}

void Session::OnFinished() {
  CloseClient();
  response_buffer_.reset();
}

bool Session::SendResponse(const uint8_t* request, uint64_t length) {
  uint8_t* r = response_buffer_.get();
  StoreBe32(r + kOffStatSn, stat_sn_++);
  // Only a final response to a request without the immediate bit uses up a command number. If 7
  // was expected, such a response carries 8 in both fields below.
  if ((r[kOffFlags] & kFlagFinal) && !(request[kOffOpcode] & kImmediateBit)) ++exp_cmd_sn_;
  StoreBe32(r + kOffExpCmdSn, exp_cmd_sn_);
  // MaxCmdSN equal to ExpCmdSN: a window of one command.
  StoreBe32(r + kOffMaxCmdSn, exp_cmd_sn_);
  // The padding goes on the wire but is not counted in the data length field: 50 bytes are sent as
  // 52, the last two zeroed so that no old buffer content goes out.
  const uint64_t padded = PadTo4(length);
  if (padded > kSessionBufferSize) return false;
  memset(r + length, 0, size_t(padded - length));

  uint64_t sent = 0;
  int teardownWaits = 0;
  int teardownInterrupts = 0;
  while (sent < padded) {
    const int s = client_socket_.load();
    if (s < 0) return false;
    const int64_t n = net::Send(s, r + sent, size_t(padded - sent));
    if (n > 0) {
      sent += uint64_t(n);
      continue;
    }
    const int error = n == 0 ? 0 : errno;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      if (!IsRunning() && ++teardownWaits > kTeardownSendWaits) {
        LOGGER_ERROR(logger_, LogSource::Iscsi, "iSCSI response abandoned on teardown...");
        return false;
      }
      short revents = 0;
      net::PollOne(s, POLLOUT, kSendWaitMs, &revents);
      continue;
    }
    if (error == EINTR) {
      // While the session runs, interrupted sends are simply repeated. After the stop the second
      // interruption ends the attempt.
      if (!IsRunning() && ++teardownInterrupts >= 2) {
        LOGGER_ERROR(logger_, LogSource::Iscsi, "iSCSI response interrupted on teardown...");
        return false;
      }
      continue;
    }
    if (error == 0) return true;
    LOGGER_ERROR(logger_, LogSource::Iscsi, "Failed to send iSCSI response packet (%d)...", error);
    return false;
  }
  return true;
}

bool Session::SendRejectOf(uint8_t reason, const uint8_t* pdu, uint64_t copied) {
  uint8_t* r = response_buffer_.get();
  if (r == nullptr) return false;
  memset(r, 0, kBasicHeaderLength);
  r[kOffOpcode] = kOpReject;
  r[kOffFlags] = kFlagFinal;
  // The reason goes in the third header byte, which in a login PDU holds the highest version,
  // hence the name of the offset.
  r[kOffVersionMax] = reason;
  StoreBe24(r + kOffDataLength, uint32_t(copied));
  StoreBe32(r + kOffTaskTag, 0xffffffffu);
  memcpy(r + kBasicHeaderLength, pdu, size_t(copied));
  return SendResponse(pdu, kBasicHeaderLength + copied);
}

bool Session::SendReject(uint8_t reason, const uint8_t* pdu) {
  // The additional header length is counted in four-byte words: a value of 2 adds 8 bytes to the
  // 48 of the basic header.
  LOGGER_DEBUG(logger_, LogSource::IscsiTrace, "Sending reject: %hhx", reason);
  // The rejected header with its additional headers; both lie inside the held PDU.
  return SendRejectOf(reason, pdu, kBasicHeaderLength + uint64_t(pdu[kOffTotalAhs]) * 4);
}

int64_t Session::AppendSendTargets(uint8_t* out, uint64_t already) {
  std::vector<std::string> names;
  const std::string& wanted = parameters_.SendTargets();
  // "All" becomes an empty filter; any other value is passed on as the name to look for.
  const int32_t listed =
      portal_->ListTargets(&names, wanted == kSendTargetsAll ? std::string() : wanted);
  if (listed < 0) {
    LOGGER_ERROR(logger_, LogSource::Iscsi,
                 "Cannot enumerate iSCSI targets, portal is stopping...");
    return -1;
  }
  const std::vector<std::string>& addresses = portal_->Addresses();
  const std::string& tag = portal_->PortText();
  // The limit covers the whole data segment, so the count starts with the negotiation answer
  // already placed before out.
  uint64_t total = already;
  uint64_t appended = 0;
  for (const std::string& name : names) {
    uint64_t need = strlen(kTargetNameKey) + name.size() + 1;
    for (const std::string& a : addresses)
      need += strlen(kTargetAddressKey) + a.size() + 1 + tag.size() + 1;
    // The size is tested before anything is copied. A list that does not fit fails as a whole, as
    // a shortened one would look complete to the initiator.
    if (total + need > kMaxTextResponseData) {
      LOGGER_ERROR(logger_, LogSource::Iscsi, "Out of text response space...");
      return -1;
    }
    std::string records = kTargetNameKey + name;
    records.push_back('\0');
    for (const std::string& a : addresses) {
      records += kTargetAddressKey + a + "," + tag;
      records.push_back('\0');
    }
    memcpy(out + appended, records.data(), records.size());
    appended += records.size();
    total += records.size();
  }
  return int64_t(appended);
}

int Session::HandleText(const uint8_t* pdu) {
  const PduView v = ViewPdu(pdu);
  uint8_t* r = response_buffer_.get();
  auto reject = [&]() {
    // The whole text request counts as failed: its basic header goes back in a reject.
    SendRejectOf(kRejectProtocolError, pdu, kBasicHeaderLength);
    return -1;
  };
  if (parameters_.Respond(pdu + v.dataOffset, v.dataLength, stage_) < 0) {
    LOGGER_DEBUG(logger_, LogSource::Iscsi, "iSCSI text rejected (params)...");
    return reject();
  }
  memset(r, 0, kBasicHeaderLength);
  r[kOffOpcode] = kOpTextResponse;
  memcpy(r + kOffTaskTag, pdu + kOffTaskTag, 4);
  StoreBe32(r + kOffTargetTag, 0xffffffffu);
  // More of the request follows, so an empty, non-final response asks for it. The answer is not
  // reset here and goes out with the last PDU.
  if (v.flags & kFlagContinue) {
    r[kOffFlags] = 0;
    return SendResponse(pdu, kBasicHeaderLength) ? 0 : -1;
  }
  r[kOffFlags] = kFlagFinal;
  uint64_t data = parameters_.AnswerLength();
  memcpy(r + kBasicHeaderLength, parameters_.AnswerText(), size_t(data));
  if (parameters_.SendTargetsAsked()) {
    const int64_t appended = AppendSendTargets(r + kBasicHeaderLength + data, data);
    if (appended < 0) {
      LOGGER_DEBUG(logger_, LogSource::Iscsi, "iSCSI text rejected (append)...");
      // The collected answer is dropped, otherwise it would turn up in the response to the next
      // text request.
      parameters_.ResetAnswer();
      return reject();
    }
    data += uint64_t(appended);
  }
  parameters_.ResetAnswer();
  StoreBe24(r + kOffDataLength, uint32_t(data));
  return SendResponse(pdu, kBasicHeaderLength + data) ? 0 : -1;
}

int Session::HandleLogout(const uint8_t* pdu) {
  uint8_t* r = response_buffer_.get();
  memset(r, 0, kBasicHeaderLength);
  r[kOffOpcode] = kOpLogoutResponse;
  r[kOffFlags] = kFlagFinal;
  // An unknown connection id changes only the response code; the connection is closed in both
  // cases.
  r[kOffVersionMax] =
      LoadBe16(pdu + kOffCid) == connection_id_ ? kLogoutClosed : kLogoutCidNotFound;
  memcpy(r + kOffTaskTag, pdu + kOffTaskTag, 4);
  // The result is not checked because the socket is closed next anyway. The response has to go out
  // first, as CloseClient shuts down both directions.
  SendResponse(pdu, kBasicHeaderLength);
  CloseClient();
  return 0;
}

}  // namespace ISCSI
