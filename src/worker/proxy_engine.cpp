/*
 * Serves requests on the master channel that add iSCSI targets to a single portal or release them.
 * Init opens the loopback socket; Run then reads requests, lets HandleCommand fill an answer for
 * each and sends it before reading the next. The portal is created by the first valid registration
 * and dropped once it has stopped or a release or failed registration leaves it without targets.
 * While there is none, Run counts idle time and reports it to the master. Run itself clears the
 * shared running flag when the channel closes or fails.
 */
#include "worker/proxy_engine.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <new>
#include <string>
#include <vector>

#include "PrimaryProtocol.pb.h"
#include "common/buffered_stream.h"
#include "common/control_messages.h"
#include "common/data_channel.h"
#include "common/logger.h"
#include "flr_rules.h"
#include "iscsi/portal.h"
#include "platform/net.h"
#include "primary_constants.h"

namespace {

// A name that can stand in an iSCSI text item: the system's prefix, bounded, no NUL.
bool IsServableName(const std::string& name) {
  // A NUL ends an item in iSCSI text, so a name holding one would be cut short and its rest read
  // as another item.
  return IsValidTargetName(name) && name.find('\0') == std::string::npos;
}

}  // namespace

ProxyEngine::ProxyEngine(Logger* logger, std::atomic<uint8_t>* running,
                         const ISCSI::PortalConfig& config)
    : logger_(logger), running_(running), config_(config) {}

ProxyEngine::~ProxyEngine() {
  portal_.reset();
  CloseSocket();
}

bool ProxyEngine::Init() {
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  int fd = -1;
  // Port 0 lets the system pick a free port, which is read back below.
  const int error = net::ListenTcp("127.0.0.1", 0, kProxyListenBacklog, &fd);
  if (error != 0) {
    if (error == EADDRINUSE || error == EACCES || error == EADDRNOTAVAIL) {
      LOGGER_ERROR(logger_, LogSource::Flr, "Failed to bind proxy socket (%d)...", error);
    } else {
      LOGGER_ERROR(logger_, LogSource::Flr, "Failed to listen on proxy socket (%d)...", error);
    }
    return false;
  }
  port_ = net::LocalPort(fd);
  if (port_ == 0) {
    LOGGER_ERROR(logger_, LogSource::Flr, "Failed to get socket port (%d)...", errno);
    // socket_ is not set yet, so neither CloseSocket nor the destructor would close this
    // descriptor.
    net::CloseSocket(fd);
    return false;
  }
  socket_ = fd;
  return true;
}

void ProxyEngine::CloseSocket() {
  if (socket_ < 0) return;
  net::Shutdown(socket_, SHUT_RDWR);
  net::CloseSocket(socket_);
  // Makes a second call, such as the one from the destructor, do nothing.
  socket_ = -1;
}

void ProxyEngine::DropStoppedPortal() {
  if (portal_ && !portal_->IsRunning()) portal_.reset();
}

void ProxyEngine::DropPortalWhenEmpty() {
  if (portal_ && portal_->TargetCount() == 0) portal_.reset();
}

int ProxyEngine::Run(DataChannel* master) {
  MessageReader reader(master);
  auto* stream = dynamic_cast<BufferBackedSocketStream*>(reader.Stream());
  // The wait limits exist only on this stream type; a null or different stream ends the run at
  // once.
  if (stream == nullptr) return kProxyEngineNoMemory;
  // A frame that stops half way is continued in the next round, never waited for here.
  stream->SetWaitLimits(1, 0);
  PrimaryProtocol::Request request;
  PrimaryProtocol::Status answer;
  uint64_t idleMs = 0;
  while (running_->load()) {
    short revents = 0;
    // Data already taken off the socket would not wake a poll, so a request waiting in a buffer is
    // served without polling.
    const bool buffered = reader.HasBufferedData() || master->HasPending();
    const int n = buffered ? 1 : net::PollOne(master->NativeSocket(), POLLIN, pollMs, &revents);
    if (n < 0) {
      if (errno == EINTR) continue;
      LOGGER_ERROR(logger_, LogSource::Flr, "Socket(s) poll failure (%d)...", errno);
      running_->store(0);
      break;
    }
    if (buffered || (revents & (POLLIN | POLLHUP | POLLERR))) {
      idleMs = 0;
      bool stop = false;
      // Serves requests until no more data is at hand, so that several arriving together do not
      // each wait for a poll.
      for (;;) {
        const uint32_t rc = ReceiveRequest(&reader, &request);
        // Not an error: the outer loop checks the running flag and the portal, then polls for
        // more.
        if (rc == kChannelWouldBlock || rc == kChannelInterrupted) break;
        if (rc == 0) {
          answer.Clear();
          answer.set_id(request.id());
          // Failure is the starting state, so handlers set only a code when they refuse and must
          // set STATE_DONE when they succeed.
          answer.set_state(PrimaryProtocol::STATE_FAILED);
          HandleCommand(request, &answer);
          const uint32_t sent = SendStatus(master, answer);
          reader.Reset();
          request.Clear();
          if (sent != 0) {
            LOGGER_ERROR(logger_, LogSource::Flr, "Failed to send response (%d)...", int(sent));
            LOGGER_ERROR(logger_, LogSource::Flr,
                         "Failed to process message on master channel (%d)...", int(sent));
            stop = true;
            break;
          }
          if (!reader.HasBufferedData() && !master->HasPending()) break;
          continue;
        }
        if (rc == kChannelPeerClosed) {
          LOGGER_DEBUG(logger_, LogSource::Flr, "Master channel closed... aborting...");
        } else {
          LOGGER_ERROR(logger_, LogSource::Flr,
                       "Failed to process message on master channel (%d)...", int(rc));
        }
        stop = true;
        break;
      }
      if (stop) {
        // The flag is shared with the rest of the process, so losing the master channel stops more
        // than this loop.
        running_->store(0);
        break;
      }
    }
    DropStoppedPortal();
    if (running_->load() && !portal_) {
      // Time is counted in rounds, not measured: a round without a portal adds one full poll
      // length. With 2000 ms rounds and a limit of 600 s the report goes out after 300 of them. A
      // round with traffic starts again from 0, and a poll length of 0 still adds 1 so that the
      // limit is reached.
      idleMs += uint64_t(pollMs > 0 ? pollMs : 1);
      if (idleMs >= uint64_t(idleSeconds) * 1000) {
        LOGGER_LOG(logger_, LogSource::Flr, "Idle timeout...");
        SendStatusReport(master, kIdleStatusId, PrimaryProtocol::STATE_IDLE);
        // The engine keeps serving after the report, which repeats after each further idle period.
        idleMs = 0;
      }
    }
  }
  portal_.reset();
  return kProxyEngineDone;
}

void ProxyEngine::HandleCommand(const PrimaryProtocol::Request& request,
                                PrimaryProtocol::Status* answer) {
  if (request.type() == kRegisterProxyTargetsCommand) {
    RegisterTargets(request, answer);
  } else if (request.type() == kReleaseProxyTargetsCommand) {
    ReleaseTargets(request, answer);
  } else {
    LOGGER_ERROR(logger_, LogSource::Flr, "Unexpected command received (%lu)...",
                 static_cast<unsigned long>(request.type()));
    answer->set_code(kProxyCodeBadRequest);
  }
}

// Registers all names of a request or none. The whole request is checked before the portal is
// touched, so a malformed one neither starts a portal nor changes a count.
void ProxyEngine::RegisterTargets(const PrimaryProtocol::Request& request,
                                  PrimaryProtocol::Status* answer) {
  const bool hasHint = request.has_flr_request() && request.flr_request().has_iscsi_hint();
  // Reading an unset message field yields an empty default message, so this reference is usable
  // even when hasHint is false.
  const FlrProtocol::IscsiHint& hint = request.flr_request().iscsi_hint();
  const int names = hint.iqns_size();
  const int endpoints = request.proxies_size();
  // With one endpoint no tokens are needed. With more, tokens pair with names by index, so 3 names
  // need exactly 3 tokens.
  bool valid = hasHint && hint.has_portal() && names > 0 && endpoints > 0 &&
               (endpoints == 1 || hint.proxy_tokens_size() == names);
  for (int i = 0; valid && i < names; ++i) valid = IsServableName(hint.iqns(i));
  if (!valid) {
    answer->set_code(kProxyCodeBadRequest);
    return;
  }
  // Has to come before the check below, or the names would be added to a portal that no longer
  // accepts connections.
  DropStoppedPortal();
  if (!portal_) {
    portal_.reset(new (std::nothrow) ISCSI::Portal(logger_, running_->load() != 0, config_));
    if (!portal_) {
      answer->set_code(kProxyCodeFailed);
      return;
    }
    const uint16_t started = portal_->Start();
    if (started != ISCSI::kPortalStarted) {
      answer->set_code(started);
      // A portal that failed to start is not kept, so the next register request tries with a new
      // one.
      portal_.reset();
      return;
    }
  }
  // Only the names this request registered are given back on a failure: a name that an
  // earlier request holds keeps its count.
  std::vector<std::string> added;
  bool ok = true;
  for (int i = 0; ok && i < names; ++i) {
    ok = AddOne(request, i);
    if (ok) added.push_back(hint.iqns(i));
  }
  if (!ok) {
    LOGGER_ERROR(logger_, LogSource::Flr, "Failed to register iSCSI proxy targets...");
    // If the third of three names fails, the first two are released. The failed name is not in the
    // list, so AddOne must leave nothing registered when it returns false.
    for (const std::string& name : added) portal_->ReleaseTarget(name);
    // Removes a portal started just for this request, but keeps one that still serves earlier
    // names.
    DropPortalWhenEmpty();
    answer->set_code(kProxyCodeFailed);
    return;
  }
  FlrProtocol::IscsiResult* result = answer->mutable_flr_results()->mutable_iscsi_result();
  const std::vector<std::string>& addresses = portal_->Addresses();
  // front() needs a non-empty list, so a started portal has to report at least one address.
  result->set_portal(addresses.front());
  for (int i = 0; i < names; ++i) result->add_target_hints()->set_iqn(hint.iqns(i));
  for (const std::string& a : addresses) result->add_portals(a);
  answer->set_state(PrimaryProtocol::STATE_DONE);
}

// Relies on the checks in RegisterTargets for the index and the matching token. One endpoint makes
// a plain target; with more, the first goes in with its pin and the name's token, the second as a
// further host and port, and others are ignored.
bool ProxyEngine::AddOne(const PrimaryProtocol::Request& request, int index) {
  const FlrProtocol::IscsiHint& hint = request.flr_request().iscsi_hint();
  const std::string& name = hint.iqns(index);
  // Ports travel as 32-bit fields; their low 16 bits count.
  const auto& first = request.proxies(0);
  if (request.proxies_size() == 1)
    return portal_->AddTarget(name, first.host(), uint16_t(first.port()));
  const auto& second = request.proxies(1);
  const auto& token = hint.proxy_tokens(index);
  return portal_->AddProxyTarget(name, first.host(), uint16_t(first.port()), first.pin(),
                                 token.id(), token.token(), second.host(), uint16_t(second.port()));
}

void ProxyEngine::ReleaseTargets(const PrimaryProtocol::Request& request,
                                 PrimaryProtocol::Status* answer) {
  const bool hasHint = request.has_flr_request() && request.flr_request().has_iscsi_hint();
  const FlrProtocol::IscsiHint& hint = request.flr_request().iscsi_hint();
  if (!hasHint || !hint.has_portal() || hint.iqns_size() == 0) {
    answer->set_code(kProxyCodeBadRequest);
    return;
  }
  // Without a portal no name is registered, so the release has nothing to do and still answers as
  // done.
  if (portal_) {
    // Results are not looked at, so an unknown name does not fail the request.
    for (const std::string& name : hint.iqns()) portal_->ReleaseTarget(name);
    DropPortalWhenEmpty();
  }
  answer->set_state(PrimaryProtocol::STATE_DONE);
}
