// The job's way to its other side: the connection to the first proxy (plain or
// TLS), the onward connect through it to a second one, and the set-up of the
// other side of the job over that connection.
#include "service/job.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "common/control_messages.h"
#include "common/logger.h"
#include "common/message_framing.h"
#include "common/secure_channel.h"
#include "common/socket_channel.h"
#include "platform/net.h"
#include "primary_constants.h"
#include "primary_rules.h"
#include "service/relay_util.h"

namespace {

// Connects a job to its other side, hands it the request and waits until it reports ready.
// InitiateOtherSide gets its channel from ConnectTunnel, which dials the first proxy and, if a
// second one is listed, lets ProxyConnect run another secure channel through the first. The waits
// watch abort_pipe_ and IsRunning(), so that a cancel ends them early. A channel has one owner at
// a time: it moves outward through the pointer arguments on success and is released with
// DeleteChannel on failure. Functions return 0 or a job code.
constexpr uint32_t kSrc = LogSource::HandlerRelayJob;
// Bounds the TCP connect to the first proxy only, 30 seconds; the onward connect is timed by
// timings_.proxySeconds instead.
constexpr int kProxyConnectTimeoutMs = 30000;

using PrimaryProtocol::Request;
using PrimaryProtocol::Status;

}  // namespace

// On 0 the caller owns *out; on any other code *out is null and whatever was opened here has been
// released.
uint32_t Job::ConnectTunnel(const Request& request, DataChannel** out) {
  *out = nullptr;
  // InitiateOtherSide indexes the proxy list without a check of its own and relies on this one
  // having passed.
  if (request.proxies_size() < 1 || request.proxies_size() > 2) return JobCode::kBadProxyList;
  const auto& first = request.proxies(0);
  const char* what = (request.flags() & kFlagReversed) ? "frontend" : "backend";
  uint16_t port = static_cast<uint16_t>(first.port());
  int fd = -1;
  int rc = net::ConnectTcp(first.host(), port, kProxyConnectTimeoutMs, &fd, std::string(),
                           abort_pipe_[0]);
  if (rc != 0) {
    LOGGER_ERROR(logger_, kSrc, "Failed to connect to %s \"%s:%u\" (%d)...", what,
                 first.host().c_str(), port, rc);
    // The abort pipe can break off the connect as well, so the job's state decides whether the
    // failure is reported as a cancel or as an unreachable peer.
    return IsRunning() ? JobCode::kPeerConnectFailed : JobCode::kCancelledEarly;
  }
  sockaddr_in own;
  socklen_t len = sizeof own;
  // The local end of the connection is examined, not the configured host, so a host name that
  // resolves to this machine is recognised too.
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) != 0) {
    LOGGER_ERROR(logger_, kSrc, "Failed to resolve %s address \"%s\" (%d)...", what,
                 first.host().c_str(), errno);
    net::CloseSocket(fd);
    return JobCode::kPeerConnectFailed;
  }
  DataChannel* channel = nullptr;
  bool loopback = own.sin_family == AF_INET && own.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  if (loopback && !(request.flags() & kFlagReversed)) {
    channel = new (std::nothrow) SocketChannel(fd);
    if (channel == nullptr) {
      net::CloseSocket(fd);
      LOGGER_ERROR(logger_, kSrc, "Memory allocation failure...");
      return JobCode::kNoMemory;
    }
  } else {
    SecureChannel* secure = new (std::nothrow) SecureChannel(fd, nullptr);
    if (secure == nullptr) {
      net::CloseSocket(fd);
      LOGGER_ERROR(logger_, kSrc, "Memory allocation failure...");
      return JobCode::kNoMemory;
    }
    bool ok = secure->HasContext();
    // A pin takes the place of the server name. A pin field that is present but empty fails with
    // kBadPin and does not fall back to the name.
    if (ok && first.has_pin())
      ok = !first.pin().empty() && first.pin().size() <= SecureChannel::kMaxPinLength &&
           secure->SetPin(reinterpret_cast<const uint8_t*>(first.pin().data()), first.pin().size());
    else if (ok)
      ok = secure->SetServerName(first.host().c_str());
    if (!ok) {
      LOGGER_ERROR(logger_, kSrc, "Failed to setup secure connection to %s \"%s:%u\"...", what,
                   first.host().c_str(), port);
      // Once the channel has been built on the socket, failures release the channel and no longer
      // close fd directly.
      DeleteChannel(secure, CloseDrain());
      return JobCode::kBadPin;
    }
    // A cancel must not wait for a peer that never answers the handshake.
    secure->SetCancelFd(abort_pipe_[0]);
    bool connected = secure->Connect();
    // The cancel descriptor serves the handshake only; later waits pass the abort pipe to
    // PollChannels themselves.
    secure->SetCancelFd(-1);
    if (!connected) {
      LOGGER_ERROR(logger_, kSrc, "Failed to establish secure connection to %s \"%s:%u\"...", what,
                   first.host().c_str(), port);
      DeleteChannel(secure, CloseDrain());
      return IsRunning() ? JobCode::kPeerConnectFailed : JobCode::kCancelledEarly;
    }
    channel = secure;
  }
  if (request.proxies_size() == 1) {
    *out = channel;
    return 0;
  }
  const auto& second = request.proxies(1);
  LOGGER_DEBUG(logger_, kSrc, "Establishing tunnel %s \"%s:%hu\"->\"%s:%hu\"...", job_id_.c_str(),
               first.host().c_str(), port, second.host().c_str(),
               static_cast<uint16_t>(second.port()));
  // The channel goes in by address because ProxyConnect may replace it with the one wrapped around
  // it. On failure the pointer holds whichever is outermost by then, and that is the one to
  // delete.
  uint32_t code = ProxyConnect(second, first.token(), &channel);
  if (code != 0) {
    DeleteChannel(channel, CloseDrain());
    return code;
  }
  *out = channel;
  return 0;
}

// Asks the proxy at the end of *channel to connect onward, waits for its STATE_DONE and then
// performs the TLS handshake with the second proxy through that channel. It never deletes
// *channel, not even on failure; that stays with ConnectTunnel.
uint32_t Job::ProxyConnect(const PrimaryProtocol::Request_ProxyEndpoint& second,
                           const std::string& token, DataChannel** channel) {
  Request connect;
  connect.set_id(job_id_);
  connect.set_type(kProxyConnectCommand);
  // This is the first proxy's token, since the first proxy handles this message. The second
  // proxy's token travels later, in the request that InitiateOtherSide sends.
  connect.set_token(token);
  auto* hop = connect.add_proxies();
  hop->set_host(second.host());
  hop->set_port(second.port());
  uint32_t rc = SendRequest(*channel, connect);
  if (rc != 0) {
    LOGGER_ERROR(logger_, kSrc, "Failed to send proxy connect %s (%u)...", job_id_.c_str(), rc);
    return MapConnectionError(rc);
  }
  std::unique_ptr<MessageReader> reader = MakeReader(*channel);
  if (!reader) return JobCode::kNoMemory;
  uint64_t start = NowSeconds();
  const char* id = job_id_.c_str();
  while (IsRunning()) {
    // The limit covers the whole wait and is not restarted by an accepted status: with a limit of
    // 30, an acceptance after 20 seconds leaves 10 for the rest.
    if (NowSeconds() - start >= timings_.proxySeconds) {
      LOGGER_ERROR(logger_, kSrc, "Proxy connection %s failed (timeout)...", id);
      return JobCode::kProxyTimeout;
    }
    short rev = 0;
    const bool buffered = reader->HasBufferedData();
    // With data already in the reader the poll must not block, because the socket may stay silent;
    // a timeout of 0 only picks up errors and a cancel.
    int n = PollChannels(channel, &rev, 1, buffered ? 0 : timings_.pollMs, abort_pipe_[0]);
    if (n < 0) {
      if (errno == EINTR) continue;
      LOGGER_ERROR(logger_, kSrc, "Socket poll failure %s (%d)...", id, errno);
      return MapConnectionError(errno);
    }
    if (!Ready(rev) && !buffered) continue;
    Status status;
    rc = ReceiveStatus(reader.get(), &status);
    // These two codes are not failures. The loop waits again without calling Reset, so the
    // reader's state is left as it is.
    if (rc == 11 || rc == 4) continue;
    if (rc != 0) {
      LOGGER_ERROR(logger_, kSrc, "Proxy connection %s read failure (0x%08x)...", id, rc);
      return MapConnectionError(rc);
    }
    // Reset comes before the HasBufferedData check below, which depends on it keeping the bytes
    // that follow this status.
    reader->Reset();
    switch (status.state()) {
      case PrimaryProtocol::STATE_ACCEPTED:
        LOGGER_DEBUG(logger_, kSrc, "Proxy connection %s accepted...", id);
        continue;
      case PrimaryProtocol::STATE_DONE: {
        LOGGER_DEBUG(logger_, kSrc, "Proxy connection %s done...", id);
        if (reader->HasBufferedData()) {
          // Bytes past the status belong to the TLS exchange and cannot be given back.
          LOGGER_ERROR(logger_, kSrc, "Proxy connection %s failed (connect)...", id);
          return JobCode::kPeerConnectFailed;
        }
        // The reader works on the inner channel, which from here on belongs to the TLS exchange
        // alone.
        reader.reset();
        // Checked before the new channel is made, so on this return *channel is still the
        // connection to the first proxy.
        if (second.has_pin() &&
            (second.pin().empty() || second.pin().size() > SecureChannel::kMaxPinLength)) {
          LOGGER_ERROR(logger_, kSrc, "Proxy connection %s failed (configure)...", id);
          return JobCode::kBadPin;
        }
        SecureChannel* secure = new (std::nothrow) SecureChannel(*channel);
        // *channel has not been reassigned yet, so the caller still finds the first connection
        // there and can release it.
        if (secure == nullptr) return JobCode::kNoMemory;
        *channel = secure;
        bool ok = secure->HasContext();
        if (ok && second.has_pin())
          ok = secure->SetPin(reinterpret_cast<const uint8_t*>(second.pin().data()),
                              second.pin().size());
        else if (ok)
          ok = secure->SetServerName(second.host().c_str());
        if (!ok) {
          LOGGER_ERROR(logger_, kSrc, "Proxy connection %s failed (configure)...", id);
          return JobCode::kBadPin;
        }
        secure->SetCancelFd(abort_pipe_[0]);
        bool connected = secure->Connect();
        secure->SetCancelFd(-1);
        if (!connected) {
          LOGGER_ERROR(logger_, kSrc, "Proxy connection %s failed (connect)...", id);
          return IsRunning() ? JobCode::kPeerConnectFailed : JobCode::kCancelledEarly;
        }
        return 0;
      }
      case PrimaryProtocol::STATE_FAILED:
        LOGGER_ERROR(logger_, kSrc, "Proxy connection %s failed (%u)...", id, status.code());
        // The proxy's own code is passed on unchanged, but a 0 has to be replaced because the
        // caller would read it as success.
        return status.code() != 0 ? status.code() : JobCode::kPeerConnectFailed;
      default:
        LOGGER_ERROR(logger_, kSrc, "Proxy connection %s unexpected state (%u) ...", id,
                     static_cast<uint32_t>(status.state()));
        return JobCode::kPeerUnexpectedState;
    }
  }
  return JobCode::kCancelledEarly;
}

// Changes the caller's request as well: the half meant for the other side is removed, and port
// hints are written into its disk and folder flags. *kept is set only when a reverse job reaches
// STATE_READY; in the other cases the channel is gone on return.
uint32_t Job::InitiateOtherSide(Request* request, bool reverse, DataChannel** kept,
                                std::unique_ptr<MessageReader>* keptReader) {
  const char* side = reverse ? "Frontend" : "Proxy";
  DataChannel* channel = nullptr;
  uint32_t code = ConnectTunnel(*request, &channel);
  if (code != 0) return code;
  const auto& first = request->proxies(0);
  // With one proxy this is the same entry as first. With two, data ports and token must come from
  // the second, because that is the end that receives this request.
  const auto& last = request->proxies(request->proxies_size() - 1);
  std::string host = first.host();
  uint32_t port = first.port() & 0xFFFF;

  Request other(*request);
  other.set_flags(other.flags() | kFlagProxySide);
  if (last.has_data_ports()) *other.mutable_data_ports() = last.data_ports();
  // Without a token on that entry the field is emptied, so the token of the original request is
  // not forwarded.
  if (last.has_token())
    other.set_token(last.token());
  else
    other.clear_token();
  other.clear_proxies();
  // No secret of either side travels to the other one.
  WipeCipherParams(&other);
  // In reverse the other side keeps the source and this request the target; otherwise it is the
  // other way round. The wipe has to precede the clear, after which the parameters can no longer
  // be reached, and the has_ test avoids creating an empty part just to wipe it.
  if (reverse) {
    other.clear_target();
    if (request->has_source()) WipeCipherParams(request->mutable_source());
    request->clear_source();
  } else {
    other.clear_source();
    if (request->has_target()) WipeCipherParams(request->mutable_target());
    request->clear_target();
  }
  bool cleanup = IsCleanupJob(request->flags());

  uint32_t rc = SendRequest(channel, other);
  if (rc != 0) {
    LOGGER_ERROR(logger_, kSrc, "Failed to send request \"%s\" to the %s \"%s:%u\" (%u)...",
                 job_id_.c_str(), reverse ? "frontend" : "proxy", host.c_str(), port, rc);
    DeleteChannel(channel, CloseDrain());
    return JobCode::kPeerConnectFailed;
  }
  std::unique_ptr<MessageReader> reader = MakeReader(channel);
  if (!reader) {
    DeleteChannel(channel, CloseDrain());
    return JobCode::kNoMemory;
  }
  // No clock here: the other side sets up as long as the job runs (a frontend is held
  // to its progress counter); only the onward connect of a proxy pair has a time limit.
  uint32_t progressCounter = 0;
  // A non-zero code is what ends the loop: a break inside the switch leaves only the switch, so
  // ACCEPTED and IN_PROGRESS go on waiting.
  code = 0;
  while (code == 0 && IsRunning()) {
    short rev = 0;
    // Statuses that arrived together wait in the reader, not in the socket.
    const bool buffered = reader->HasBufferedData();
    int n = PollChannels(&channel, &rev, 1, buffered ? 0 : timings_.pollMs, abort_pipe_[0]);
    if (n < 0) {
      if (errno == EINTR) continue;
      LOGGER_ERROR(logger_, kSrc, "%s \"%s:%u\" socket error (%d)...", side, host.c_str(), port,
                   errno);
      code = JobCode::kPeerConnectFailed;
      break;
    }
    if (!Ready(rev) && !buffered) continue;
    Status status;
    rc = ReceiveStatus(reader.get(), &status);
    if (rc == 11 || rc == 4) continue;
    if (rc != 0) {
      LOGGER_ERROR(logger_, kSrc, "%s \"%s:%u\" status read failed (%u)...", side, host.c_str(),
                   port, rc);
      // A failed read stops the whole job, unlike a failed poll. Since code is set too, the result
      // is still kPeerConnectFailed and not kCancelledEarly.
      Stop();
      code = JobCode::kPeerConnectFailed;
      break;
    }
    reader->Reset();
    switch (status.state()) {
      case PrimaryProtocol::STATE_ACCEPTED:
        LOGGER_DEBUG(logger_, kSrc, "%s \"%s:%u\" request accepted...", side, host.c_str(), port);
        progressCounter = 0;
        break;
      case PrimaryProtocol::STATE_IN_PROGRESS:
        LOGGER_DEBUG(logger_, kSrc, "%s \"%s:%u\" in progress...", side, host.c_str(), port);
        if (reverse) {
          // Each progress report adds 2 and an acceptance sets the count back to 0. With a limit
          // of 10, five reports in a row pass and the sixth, reaching 12, ends the wait.
          progressCounter += 2;
          if (progressCounter > timings_.frontendProgressLimit) {
            LOGGER_ERROR(logger_, kSrc, "Frontend \"%s:%u\" request progress timeout...",
                         host.c_str(), port);
            code = JobCode::kFrontendTooLong;
          }
        }
        break;
      case PrimaryProtocol::STATE_READY:
        LOGGER_DEBUG(logger_, kSrc, "%s \"%s:%u\" is ready...", side, host.c_str(), port);
        // A hint's disk_id is matched against disks and folders alike. Only the bits under
        // kPairPortMask are replaced, the other flags survive, and an id that matches nothing is
        // ignored.
        for (const auto& hint : status.proxy_hints().disks()) {
          for (auto& disk : *request->mutable_disks())
            if (disk.disk_id() == hint.disk_id())
              disk.set_flags((disk.flags() & ~kPairPortMask) | (hint.port() & kPairPortMask));
          for (auto& folder : *request->mutable_folders())
            if (folder.folder_id() == hint.disk_id())
              folder.set_flags((folder.flags() & ~kPairPortMask) | (hint.port() & kPairPortMask));
        }
        // Only a reverse caller that passed kept takes the channel over; for the others it has
        // served its purpose once the side is ready.
        if (reverse && kept != nullptr) {
          // Statuses that came right behind this one stay with the reader.
          *kept = channel;
          if (keptReader != nullptr) *keptReader = std::move(reader);
        } else {
          DeleteChannel(channel, CloseDrain());
        }
        return 0;
      case PrimaryProtocol::STATE_DONE:
        // A cleanup job has nothing to make ready, so DONE is its success; for any other job DONE
        // before READY is an error.
        if (cleanup) {
          LOGGER_DEBUG(logger_, kSrc,
                       reverse ? "Frontend ReverseJob \"%s\" cleanup completed..."
                               : "Proxy job \"%s\" cleanup completed...",
                       job_id_.c_str());
          DeleteChannel(channel, CloseDrain());
          return 0;
        }
        LOGGER_ERROR(logger_, kSrc, "%s \"%s:%u\" returned unexpected state %u (%u)...", side,
                     host.c_str(), port, 3u, status.code());
        code = JobCode::kPeerUnexpectedState;
        break;
      case PrimaryProtocol::STATE_FAILED:
        // A missing or zero code is turned into kPeerConnectFailed, since 0 would keep the loop
        // running.
        if (status.has_code() && status.code() != 0) {
          LOGGER_ERROR(logger_, kSrc, "%s \"%s:%u\" failed: %u", side, host.c_str(), port,
                       status.code());
          code = MarkRemoteCode(status.code());
        } else {
          LOGGER_ERROR(logger_, kSrc, "%s \"%s:%u\" failed...", side, host.c_str(), port);
          code = JobCode::kPeerConnectFailed;
        }
        break;
      default:
        LOGGER_ERROR(logger_, kSrc, "%s \"%s:%u\" returned unexpected state %u (%u)...", side,
                     host.c_str(), port, static_cast<uint32_t>(status.state()), status.code());
        code = JobCode::kPeerUnexpectedState;
        break;
    }
  }
  // Tell the other side to give up what it started for us.
  Request cancel;
  cancel.set_id(job_id_);
  cancel.set_type(kCancelCommand);
  // The result is ignored: the outcome is already settled and the channel is closed next either
  // way.
  SendRequest(channel, cancel, 2000);
  reader.reset();
  DeleteChannel(channel, CloseDrain());
  // A code of 0 here means the loop ended because the job was stopped.
  return code != 0 ? code : JobCode::kCancelledEarly;
}
