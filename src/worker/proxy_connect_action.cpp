/*
 * Joins the requesting channel to a TCP connection opened for it. Execute checks the target
 * against the optional allow-list, connects, and answers with one status; a failure before that
 * point sends its own code and ends the action. After the success status the same channel carries
 * raw bytes, so no further status may be sent on it. The loop then forwards both ways through the
 * one shared buffer, on one thread, until a side closes, an error occurs or the running flag
 * clears.
 */
#include "worker/proxy_connect_action.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <memory>
#include <new>

#include "PrimaryProtocol.pb.h"
#include "common/data_channel.h"
#include "common/logger.h"
#include "common/socket_channel.h"
#include "platform/env.h"
#include "platform/net.h"

namespace {

constexpr uint32_t kCodeNoMemory = 2;

std::string Trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t");
  // A blank entry must leave here, since substr throws when its start is npos.
  if (a == std::string::npos) return std::string();
  size_t b = s.find_last_not_of(" \t");
  return s.substr(a, b - a + 1);
}

// The allow-list's text; false when there is none (every target allowed).
bool ReadAllowList(std::string* text) {
  Env* env = Env::Current();
  int fd = env->Open(kRelayAllowListPath, O_RDONLY, 0);
  if (fd < 0) return false;
  char buf[4096];
  ssize_t n;
  while ((n = env->Read(fd, buf, sizeof buf)) > 0) text->append(buf, static_cast<size_t>(n));
  env->Close(fd);
  // An unreadable list allows nothing rather than everything.
  if (n < 0) text->clear();
  return true;
}

// Hang-up and error count as readable, so that Pump runs, meets the condition and ends the relay
// instead of the loop polling it again and again.
bool ReadyToRead(short revents) { return (revents & (POLLIN | POLLHUP | POLLERR)) != 0; }

// Forwards once; false when the relay ends (the other side closed or an error, logged).
bool Pump(DataChannel* from, DataChannel* to, uint8_t* buffer, uint32_t size,
          const char* direction) {
  uint32_t rc = ForwardChannelData(from, to, buffer, size);
  if (rc == 0) return true;
  // A closed peer is the normal end of a relay and is not logged as an error.
  if (rc != kChannelPeerClosed) {
    LOG_ERROR(LogSource::Channel, "Failed to forward %s (%d)...", direction, static_cast<int>(rc));
  }
  return false;
}

}  // namespace

// For host "db1" and port 443, the line " db1:443 # main" is cut at the "#", trimmed to "db1:443"
// and matches; a line "db1" matches for every port. The comparison is on exact text, so case
// counts and a name does not match its address.
bool RelayTargetAllowed(const std::string& allow, const std::string& host, uint16_t port) {
  const std::string with_port = host + ":" + std::to_string(port);
  size_t start = 0;
  while (start < allow.size()) {
    size_t end = allow.find('\n', start);
    // The last line may lack its newline.
    if (end == std::string::npos) end = allow.size();
    std::string entry = allow.substr(start, end - start);
    size_t hash = entry.find('#');
    if (hash != std::string::npos) entry.resize(hash);
    entry = Trim(entry);
    // The check for an empty entry keeps an empty host from matching a blank or comment-only line.
    if (!entry.empty() && (entry == host || entry == with_port)) return true;
    start = end + 1;
  }
  return false;
}

ProxyConnectAction::ProxyConnectAction(DataChannel* master, uint8_t* buffer, uint32_t size,
                                       const ProxyRelayTimings& timings)
    : ActionHandler(master, buffer, size), timings_(timings) {}

int ProxyConnectAction::Execute(const PrimaryProtocol::Request& request,
                                PrimaryProtocol::Status* status, RunFlag* running) {
  const std::string& host = request.proxies(0).host();
  // Only the low 16 bits count: 65979 becomes 443.
  const uint16_t port = static_cast<uint16_t>(request.proxies(0).port() & 0xFFFFu);
  std::string allow;
  if (ReadAllowList(&allow) && !RelayTargetAllowed(allow, host, port)) {
    LOG_ERROR(LogSource::Action, "Relay target \"%s:%hu\" is not allowed...", host.c_str(), port);
    status->set_code(kCodeRelayRefused);
    Send(*status);
    return static_cast<int>(status->code());
  }
  LOG_LOG(LogSource::Action, "Relay to %s:%hu...", host.c_str(), port);
  int fd = -1;
  int err = net::ConnectTcp(host, port, timings_.connectMs, &fd);
  if (err != 0) {
    LOG_ERROR(LogSource::Action, "Failed to establish connection to \"%s:%hu\" (%d)...",
              host.c_str(), port, err);
    status->set_code(kCodeRelayConnect);
    Send(*status);
    return static_cast<int>(status->code());
  }
  std::unique_ptr<SocketChannel> peer(new (std::nothrow) SocketChannel(fd));
  if (!peer) {
    LOG_ERROR(LogSource::Action, "Failed to initialize connection to \"%s:%hu\" (%d)...",
              host.c_str(), port, ENOMEM);
    status->set_code(kCodeNoMemory);
    Send(*status);
    // No channel object exists to take over the socket, so it is closed by hand.
    net::Shutdown(fd, SHUT_RDWR);
    net::CloseSocket(fd);
    return static_cast<int>(status->code());
  }
  peer->SetDrainLimit(0);
  status->set_state(PrimaryProtocol::STATE_DONE);
  status->set_code(0);
  // This has to go out before the first relayed byte, or the requester would read relay data as
  // its answer.
  uint32_t sent = Send(*status);
  if (sent != 0) {
    // Nobody heard of the relay: it does not run, and the caller sees why.
    LOG_ERROR(LogSource::Action, "Failed to answer the relay request (%d)...",
              static_cast<int>(sent));
    status->set_state(PrimaryProtocol::STATE_FAILED);
    status->set_code(sent);
    return static_cast<int>(sent);
  }

  // From here on both channels carry raw bytes.
  while (running->load() != 0) {
    pollfd fds[2] = {{master_->NativeSocket(), POLLIN, 0}, {peer->NativeSocket(), POLLIN, 0}};
    // Bytes a channel already holds do not show up in a socket poll, so with any pending the poll
    // only looks and does not wait. Otherwise its timeout, 2000 ms by default, bounds how late a
    // cleared running flag is noticed.
    int n =
        net::PollMany(fds, 2, (master_->HasPending() || peer->HasPending()) ? 0 : timings_.pollMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      LOG_ERROR(LogSource::Channel, "Socket(s) poll error (%d)...", errno);
      break;
    }
    if ((peer->HasPending() || ReadyToRead(fds[1].revents)) &&
        !Pump(peer.get(), master_, buffer_, size_, "proxy->primary")) {
      break;
    }
    if ((master_->HasPending() || ReadyToRead(fds[0].revents)) &&
        !Pump(master_, peer.get(), buffer_, size_, "primary->proxy")) {
      break;
    }
  }
  // The pause comes while `peer` is still alive, so the target connection stays open through it.
  Env::Current()->SleepMillis(static_cast<uint32_t>(timings_.settleMs));
  // The code is still the 0 sent before the relay began, even when the relay ended on an error.
  return static_cast<int>(status->code());
}
