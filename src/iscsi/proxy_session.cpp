/*
 * Serves the opening of a client connection locally, then turns into a two-way byte tunnel. Run
 * polls the client and, once connected, the backend. Until then client bytes go through
 * ProcessInitial, which gathers whole PDUs for DispatchInitial; discovery logins, text requests
 * and logouts are answered from there. An accepted login for a normal session is not answered but
 * passed on unchanged by PushInitial, and afterwards ForwardToBackend and ForwardToClient copy
 * without parsing. Both directions share buffer_ on Run's thread, so each copy must finish writing
 * before the next read.
 */
#include "iscsi/proxy_session.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/data_channel.h"
#include "common/logger.h"
#include "common/socket_channel.h"
#include "iscsi/pdu.h"
#include "iscsi/pdu_format.h"
#include "iscsi/portal.h"
#include "platform/net.h"

namespace ISCSI {

namespace {

constexpr char kDiscovery[] = "Discovery";
constexpr short kReadable = POLLIN | POLLHUP | POLLERR;

}  // namespace

// Session's destructor makes the same two calls, but by then the ProxySession part is gone, so the
// thread has to be joined here already. The repeated OnFinished finds the socket at -1 and the
// buffer released.
ProxySession::~ProxySession() {
  // Run uses this object's members: the thread ends before any part of it goes.
  Join(true);
  OnFinished();
}

uint32_t ProxySession::Run() {
  // Run owns the backend channel once PushInitial has handed it over. Errors leave the loop by
  // break, not return, so that the delete at the end is reached.
  DataChannel* backend = nullptr;
  while (IsRunning()) {
    const int client = ClientSocket();
    if (client < 0) break;
    // poll ignores a negative descriptor and reports no events for it, so the second slot stays
    // silent until a backend is connected.
    pollfd fds[2] = {{client, POLLIN, 0}, {backend ? backend->NativeSocket() : -1, POLLIN, 0}};
    // Data the channel already holds would not make its socket readable again. With such data
    // waiting, poll must not sleep, and the backend is read below whatever its events say.
    const bool pending = backend != nullptr && backend->HasPending();
    const int n = ::poll(fds, 2, pending ? 0 : poll_ms_);
    if (n < 0) {
      if (errno == EINTR) continue;
      LOGGER_ERROR(logger_, LogSource::Iscsi, "Socket(s) poll failure (%d)...", errno);
      break;
    }
    // A hangup or error also leads to a read, which then reports the end of the connection or the
    // error code.
    if (fds[0].revents & kReadable) {
      const uint32_t rc = backend == nullptr ? ProcessInitial(&backend) : ForwardToBackend(backend);
      if (rc != 0) {
        LOGGER_ERROR(logger_, LogSource::Flr, "Failed to process/forward request (%d)...", int(rc));
        break;
      }
    }
    // The stop may have come while the client's bytes were handled.
    if (!IsRunning()) break;
    if (backend != nullptr && (pending || (fds[1].revents & kReadable))) {
      const uint32_t rc = ForwardToClient(backend);
      if (rc != 0) {
        LOGGER_ERROR(logger_, LogSource::Flr, "Failed to forward response (%d)...", int(rc));
        break;
      }
    }
  }
  delete backend;
  return 0;
}

uint32_t ProxySession::ProcessInitial(DataChannel** backend) {
  for (;;) {
    // The target is worked out again after every read, because the full length is known only when
    // the header has arrived.
    const uint64_t target = PduReadTarget(buffer_, received_);
    if (target > buffer_size_) {
      LOGGER_ERROR(logger_, LogSource::Iscsi, "Rejecting iSCSI PDU length (%ld), buffer is %lu...",
                   long(target), static_cast<unsigned long>(buffer_size_));
      return kSessionPduTooLarge;
    }
    if (received_ < kBasicHeaderLength || received_ < target) {
      const int s = ClientSocket();
      if (s < 0) return 0;
      // The read stops at the end of the current PDU, so bytes behind a normal login stay in the
      // socket until the tunnel reads them.
      const int64_t n = net::Recv(s, buffer_ + received_, size_t(target - received_));
      if (n == 0) return kSessionPeerClosed;
      if (n < 0) {
        // Nothing more to read for now: the partial PDU stays in buffer_, with received_ marking
        // its end, and the next call carries on from there.
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        if (errno == EINTR) continue;
        return uint32_t(errno);
      }
      received_ += uint64_t(n);
      continue;
    }
    // A whole PDU of `target` bytes sits at the start of the buffer.
    std::string name;
    const int dispatched = DispatchInitial(&name);
    if (dispatched < 0) return kSessionFailed;
    // The PDU is left in the buffer, since PushInitial sends these very bytes to the backend.
    if (dispatched == 1) return PushInitial(backend, name);
    memmove(buffer_, buffer_ + target, size_t(received_ - target));
    received_ -= target;
    // A logout has closed the socket by now, so the loop must not try to read again. Returning 0
    // lets Run notice the closed client and end normally.
    if (received_ < kBasicHeaderLength || ClientSocket() < 0) return 0;
  }
}

int ProxySession::DispatchInitial(std::string* target) {
  const uint8_t* pdu = buffer_;
  const uint8_t opcode = pdu[kOffOpcode] & kOpcodeMask;
  LOGGER_DEBUG(logger_, LogSource::IscsiTrace, "Received request: %hhx", opcode);
  // Text and logout are served only in the full feature stage. A login at that stage falls through
  // to HandleLogin, which decides on it, while before that stage anything but a login is rejected.
  if (stage_ == kStageFullFeature) {
    if (opcode == kOpText) return HandleText(pdu) == 0 ? 0 : -1;
    if (opcode == kOpLogout) return HandleLogout(pdu);
    if (opcode != kOpLogin) {
      SendReject(kRejectNotSupported, pdu);
      return -1;
    }
  } else if (opcode != kOpLogin) {
    LOGGER_DEBUG(logger_, LogSource::Flr, "iSCSI pdu rejected (op %hhu at stage %u)...", opcode,
                 stage_);
    SendReject(kRejectProtocolError, pdu);
    return -1;
  }
  const int login = HandleLogin(pdu);
  if (login != 1) return login;
  *target = parameters_.TargetName();
  // The backend is chosen by target name, so a normal login that has not given one ends the
  // connection.
  return target->empty() ? -1 : 1;
}

int ProxySession::HandleLogin(const uint8_t* pdu) {
  const PduView v = ViewPdu(pdu);
  // The response is built from a zeroed header, with the fields the initiator uses to match it
  // copied from the request. For a normal session this draft is dropped, as the backend answers
  // instead.
  uint8_t* r = response_buffer_.get();
  memset(r, 0, kBasicHeaderLength);
  r[kOffOpcode] = kOpLoginResponse;
  memcpy(r + kOffIsid, pdu + kOffIsid, 8);
  memcpy(r + kOffTaskTag, pdu + kOffTaskTag, 4);
  memcpy(r + kOffCid, pdu + kOffCid, 2);
  const uint8_t csg = (v.flags >> kCsgShift) & kStageMask;
  const uint8_t nsg = v.flags & kStageMask;

  uint16_t status = kLoginSuccess;
  if ((v.flags & kFlagTransit) && (v.flags & kFlagContinue)) {
    LOGGER_DEBUG(logger_, LogSource::Flr,
                 "Invalid mix of continue and transit flags on iSCSI login command...");
    status = kLoginInitiatorError;
  } else if (pdu[kOffVersionMin] != 0) {
    LOGGER_DEBUG(logger_, LogSource::Flr,
                 "Unsupported iSCSI version requested on login command (min:%hhu max:%hhu)...",
                 pdu[kOffVersionMin], pdu[kOffVersionMax]);
    status = kLoginUnsupportedVersion;
  } else if (LoadBe16(pdu + kOffTsih) != 0) {
    LOGGER_DEBUG(logger_, LogSource::Flr, "Non-zero TSIH field on iSCSI login command...");
    status = kLoginInitiatorError;
  }
  if (status == kLoginSuccess) {
    // The first login fixes the connection id, which HandleLogout compares later, and the starting
    // command number. SendResponse moves that number on.
    if (stage_ == kStageNone) {
      connection_id_ = LoadBe16(pdu + kOffCid);
      exp_cmd_sn_ = LoadBe32(pdu + kOffCmdSn);
      stage_ = csg;
    } else {
      // Later login PDUs must carry the expected command number and may not go back a stage,
      // unless their next stage is the current one. At stage 1, a request with current stage 0
      // passes with next stage 1 but fails with 3.
      const uint32_t cmdSn = LoadBe32(pdu + kOffCmdSn);
      if (cmdSn != exp_cmd_sn_) {
        LOGGER_DEBUG(logger_, LogSource::Flr, "Out of order command SN iSCSI login command (%u)...",
                     cmdSn);
        status = kLoginInitiatorError;
      } else if (stage_ > csg && stage_ != nsg) {
        LOGGER_DEBUG(logger_, LogSource::Flr,
                     "Invalid current stage during iSCSI login command (%u vs. %hhu:%hhu)...",
                     stage_, csg, nsg);
        status = kLoginInvalidDuringLogin;
      }
    }
  }
  if (status == kLoginSuccess && parameters_.Respond(pdu + v.dataOffset, v.dataLength, stage_) < 0)
    status = kLoginInitiatorError;
  if (status != kLoginSuccess) {
    StoreBe16(r + kOffLoginStatus, status);
    SendResponse(pdu, kBasicHeaderLength);
    return -1;
  }
  // Only discovery is answered here. The return value 1 makes DispatchInitial look up the target
  // name.
  if (parameters_.SessionType() != kDiscovery) return 1;
  if (v.flags & kFlagContinue) {
    // The answer waits for the last PDU of the request.
    r[kOffFlags] = uint8_t(stage_ << kCsgShift);
    return SendResponse(pdu, kBasicHeaderLength) ? 0 : -1;
  }
  // The stage moves on only with the transit flag, and the response repeats the request's flags to
  // confirm it.
  if (v.flags & kFlagTransit) stage_ = nsg;
  r[kOffFlags] = v.flags;
  const uint64_t data = parameters_.AnswerLength();
  memcpy(r + kBasicHeaderLength, parameters_.AnswerText(), size_t(data));
  StoreBe24(r + kOffDataLength, uint32_t(data));
  parameters_.ResetAnswer();
  return SendResponse(pdu, kBasicHeaderLength + data) ? 0 : -1;
}

uint32_t ProxySession::WriteBackend(DataChannel* backend, const uint8_t* data, uint64_t length,
                                    const std::string& target, bool initial) {
  // A partial write continues at the first unsent byte, since a lost or repeated byte would shift
  // every later PDU in the stream.
  uint64_t done = 0;
  int teardownRetries = 0;
  while (done < length) {
    const int64_t n = backend->Write(data + done, size_t(length - done));
    if (n > 0) {
      done += uint64_t(n);
      continue;
    }
    if (n == 0) {
      if (initial) {
        LOGGER_ERROR(logger_, LogSource::Flr,
                     "iSCSI backend closed while pushing initial traffic to target: %s...",
                     target.c_str());
      } else {
        LOGGER_ERROR(logger_, LogSource::Flr, "iSCSI backend closed while forwarding to target...");
      }
      return kSessionPeerClosed;
    }
    const uint32_t error = backend->LastError(n);
    if (error != kChannelWouldBlock && error != EWOULDBLOCK && error != kChannelInterrupted) {
      if (initial)
        LOGGER_ERROR(logger_, LogSource::Flr,
                     "Failed to push initial iSCSI traffic to target: %s (%d)...", target.c_str(),
                     int(error));
      return error;
    }
    // While the session runs, a blocked write is retried without limit. After the stop, 25 more
    // pauses of 200 ms are allowed, about 5 seconds in all, and progress does not reset the count.
    if (!IsRunning() && ++teardownRetries > kTeardownWriteRetries) {
      if (initial) {
        LOGGER_ERROR(logger_, LogSource::Flr,
                     "Initial iSCSI push to target %s abandoned on teardown...", target.c_str());
      } else {
        LOGGER_ERROR(logger_, LogSource::Flr,
                     "iSCSI tunnel write to backend abandoned on teardown...");
      }
      return kSessionTeardown;
    }
    usleep(kTunnelRetryMs * 1000);
  }
  return 0;
}

uint32_t ProxySession::PushInitial(DataChannel** backend, const std::string& target) {
  DataChannel* channel = portal_->ConnectBackend(target);
  if (channel == nullptr) {
    // Nothing is answered: the initiator sees the connection close.
    LOGGER_ERROR(logger_, LogSource::Flr, "Failed to connect to iSCSI backend for target: %s...",
                 target.c_str());
    return kSessionPeerClosed;
  }
  if (auto* socketChannel = dynamic_cast<SocketChannel*>(channel)) socketChannel->SetDrainLimit(0);
  // The channel still belongs to this method: if the push fails it is deleted here and *backend
  // stays null, so Run does not delete it again.
  const uint32_t rc = WriteBackend(channel, buffer_, received_, target, true);
  if (rc != 0) {
    delete channel;
    return rc;
  }
  // The buffer is free for the tunnel from here on, and Run switches to forwarding once *backend
  // is set.
  received_ = 0;
  *backend = channel;
  return 0;
}

uint32_t ProxySession::ForwardToBackend(DataChannel* backend) {
  const int s = ClientSocket();
  if (s < 0) return kSessionPeerClosed;
  // PDU boundaries no longer matter, so the read takes whatever is there, up to the whole buffer.
  const int64_t n = net::Recv(s, buffer_, size_t(buffer_size_));
  if (n == 0) return kSessionPeerClosed;
  if (n < 0) {
    // These are not failures: the next poll reports the socket again if there is data.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return uint32_t(errno);
  }
  return WriteBackend(backend, buffer_, uint64_t(n), std::string(), false);
}

uint32_t ProxySession::ForwardToClient(DataChannel* backend) {
  const int64_t n = backend->Read(buffer_, size_t(buffer_size_));
  if (n == 0) return kSessionPeerClosed;
  if (n < 0) {
    const uint32_t error = backend->LastError(n);
    // A readable socket need not yield data for the caller, so an error of 0 or a would-block
    // result means trying again later.
    if (error == 0 || error == kChannelWouldBlock || error == EWOULDBLOCK ||
        error == kChannelInterrupted)
      return 0;
    return error;
  }
  uint64_t done = 0;
  int teardownRetries = 0;
  while (done < uint64_t(n)) {
    // The socket is fetched anew in each round, because it may be closed while this loop waits.
    const int s = ClientSocket();
    if (s < 0) return kSessionPeerClosed;
    const int64_t sent = net::Send(s, buffer_ + done, size_t(uint64_t(n) - done));
    if (sent > 0) {
      done += uint64_t(sent);
      continue;
    }
    if (sent == 0) {
      LOGGER_ERROR(logger_, LogSource::Flr, "iSCSI tunnel client closed while forwarding...");
      return kSessionPeerClosed;
    }
    // errno is saved at once, before a later call can change it.
    const int error = errno;
    if (error != EAGAIN && error != EWOULDBLOCK && error != EINTR) return uint32_t(error);
    if (!IsRunning() && ++teardownRetries > kTeardownWriteRetries) {
      LOGGER_ERROR(logger_, LogSource::Flr,
                   "iSCSI tunnel write to client abandoned on teardown...");
      return kSessionTeardown;
    }
    // A full socket is waited on with poll, which returns as soon as there is room. Either way a
    // round takes about 200 ms at most, so the limit after a stop is again about 5 seconds.
    if (error == EINTR) {
      usleep(kTunnelRetryMs * 1000);
    } else {
      short revents = 0;
      net::PollOne(s, POLLOUT, kTunnelRetryMs, &revents);
    }
  }
  return 0;
}

}  // namespace ISCSI
