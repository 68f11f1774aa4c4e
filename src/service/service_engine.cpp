// The service engine: listener, authorisation and dispatch.
#include "service/service_engine.h"
#include "service/tape_discovery.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

#include "PrimaryProtocol.pb.h"
#include "common/buffered_stream.h"
#include "common/data_channel.h"
#include "common/logger.h"
#include "common/message_framing.h"
#include "common/settings.h"
#include "common/socket_channel.h"
#include "platform/env.h"
#include "platform/net.h"
#include "platform/registry.h"
#include "platform/threads.h"
#include "primary_constants.h"
#include "primary_rules.h"
#include "service/dispatch.h"
#include "service/dispatch_closer.h"
#include "service/dispatch_handshake.h"
#include "service/file_engine.h"
#include "service/flr_road.h"
#include "service/job_road.h"
#include "service/log_engine.h"
#include "service/long_paths.h"
#include "service/ping_handler.h"
#include "service/ping_reply.h"
#include "service/relay_util.h"

// An accepted connection whose first request is not whole yet.
struct PendingConnection {
  // Owned by the entry, which has no destructor to free it. It becomes null once the channel is
  // closed, aborted or moved into a DispatchContext, and Run then drops the entry.
  DataChannel* channel = nullptr;
  std::unique_ptr<MessageReader> reader;  // made when the first bytes arrive
  // Monotonic milliseconds. For a remote peer this is the start of its handshake, so handshake and
  // first request share the one firstRequestMs limit.
  uint64_t acceptedMs = 0;
  // Stays false for connections that come out of the handshake pool, which is why an attach
  // request on them is refused.
  bool loopback = false;
  std::string peer;
};

namespace {

constexpr char kLoopbackPeer[] = "127.0.0.1";
constexpr size_t kFirstReadBuffer = 4096;

bool IsOne(const std::string& v) { return v == "1"; }

// A time limit of the settings: 1 ms to a day; anything else leaves *ms as it is.
void ReadMillis(const SettingsSection& section, const char* key, int* ms) {
  // The upper bound is 24 * 60 * 60 * 1000. A value of "0" or "90000000" fails the range test, and
  // the default already in *ms stays.
  auto it = section.find(key);
  int64_t v = 0;
  if (it != section.end() && ParseSettingsNumber(it->second, &v) && v >= 1 && v <= 86400000)
    *ms = static_cast<int>(v);
}

}  // namespace

// Failed allocations are not reported here: Init checks most of the pointers and returns EINVAL,
// and Run checks flr_. The closer and the handshake pool are made later, in Run.
ServiceEngine::ServiceEngine(Logger* logger, const std::string& serviceId,
                             const std::string& hostId)
    : logger_(logger),
      certificate_path_("certificate.pem"),
      service_id_(serviceId),
      host_id_(hostId) {
  work_buffer_ = new (std::nothrow) uint8_t[kWorkBufferSize];
  if (work_buffer_) work_buffer_size_ = kWorkBufferSize;
  spawn_lock_ = new (std::nothrow) Mutex();
  facts_.reset(new (std::nothrow) PingFacts());
  road_ = new (std::nothrow) JobRoad(this);
  ping_.reset(new (std::nothrow) PingHandler(logger, [this](DataChannel* c) { CloseChannel(c); }));
  files_.reset(new (std::nothrow) FileEngine(logger, limits_.closeDrainSeconds));
  logs_.reset(new (std::nothrow)
                  LogEngine(logger, SettingsSectionOrEmpty("logging"), limits_.closeDrainSeconds));
  flr_ = new (std::nothrow) FlrRoad(this);
  const SettingsSection& security = SettingsSectionOrEmpty(kSecuritySection);
  auto it = security.find(kAllowUnauthenticatedKey);
  // Just the exact value "1" opens a service without a key; a missing key or "true" leaves it
  // closed.
  allow_unauthenticated_ = it != security.end() && IsOne(it->second);
  const SettingsSection& listener = SettingsSectionOrEmpty(kListenerSection);
  ReadMillis(listener, kFirstRequestMsKey, &limits_.firstRequestMs);
  ReadMillis(listener, kHandshakeMsKey, &limits_.handshakeMs);
  ReadMillis(listener, kFirstByteMsKey, &limits_.firstByteMs);
}

// ShutdownRun has already run if Run got past its start; calling it again is harmless, because it
// empties pending_ and tests each pointer. It also covers an engine that was never run.
ServiceEngine::~ServiceEngine() {
  ShutdownRun();
  // The link spawns through the engine and hands workers to the road.
  StopFarlink();
  // The engines' threads end before anything they use of the engine goes.
  ping_.reset();
  files_.reset();
  logs_.reset();
  // Handlers go before what they use of the engine.
  delete flr_;
  flr_ = nullptr;
  delete road_;
  road_ = nullptr;
  delete handshakes_;
  handshakes_ = nullptr;
  delete closer_;
  closer_ = nullptr;
  key_.reset();  // KeyBind wipes itself
  run_key_.reset();
  delete[] work_buffer_;
  work_buffer_ = nullptr;
  delete spawn_lock_;
  spawn_lock_ = nullptr;
  if (listen_socket_ >= 0) {
    net::Shutdown(listen_socket_, SHUT_RDWR);
    net::CloseSocket(listen_socket_);
    listen_socket_ = -1;
  }
  // The handshake pool was given the write end, so the pipe closes after the pool is deleted.
  // Otherwise a late wake-up could write into a descriptor number that has been reused.
  for (int& fd : wake_pipe_) {
    if (fd >= 0) Env::Current()->Close(fd);
    fd = -1;
  }
}

uint64_t ServiceEngine::NowSeconds() {
  return static_cast<uint64_t>(Env::Current()->NowMicros() / 1000000);
}

// Prefers the installation's key and falls back to the random key of this run. With neither set it
// would dereference null, so callers test both first.
const KeyBind& ServiceEngine::HandlerKey() const { return key_ ? *key_ : *run_key_; }

// Uses the same HandlerKey as the attach check in AuthorizeRequest. The two must keep choosing the
// same key, or a spawned process could not attach with the token it was given.
bool ServiceEngine::MakeHandlerTokenFor(const std::string& id, HandlerToken* out) const {
  if (!key_ && !run_key_) return false;
  return ComputeHandlerToken(HandlerKey(), id, out);
}

// Takes ownership of the key; null is allowed and makes AuthorizeRequest follow its keyless rules.
// Returns 0 or an error number. Run does nothing until this has opened the listening socket.
uint32_t ServiceEngine::Init(uint16_t port, std::unique_ptr<KeyBind> key) {
  key_ = std::move(key);
  if (!work_buffer_ || !spawn_lock_ || !facts_ || !road_ || !ping_ || !files_ || !logs_ ||
      listen_socket_ >= 0) {
    LOGGER_ERROR(logger_, LogSource::General, "Invalid service instance...");
    return EINVAL;
  }
  Env* env = Env::Current();
  if (!key_) {
    // Handler tokens still need a key nobody outside this process knows.
    run_key_.reset(new (std::nothrow) KeyBind());
    if (!run_key_ || env->RandomBytes(run_key_->MutableData(), KeyBind::Length()) != 0) {
      // Dropped so that no token is made or checked with a key that was not filled with random
      // bytes.
      run_key_.reset();
      LOGGER_ERROR(logger_, LogSource::General, "Invalid service instance...");
      return EINVAL;
    }
  }
  if (env->GetCwd(&base_folder_) != 0) return static_cast<uint32_t>(errno ? errno : EINVAL);
  if (Flavour().longPaths) WriteLongPathsEnabled(platform::Registry::Current());
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  if (env->Pipe(wake_pipe_) != 0) return static_cast<uint32_t>(errno ? errno : EMFILE);
  // Both ends must be non-blocking: the write end so that Wake cannot hang on a full pipe, the
  // read end so that the draining loop in Run stops when the pipe is empty.
  for (int fd : wake_pipe_) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);

  int fd = -1;
  // Its one fixed port must come back at once after a restart.
  int rc = net::ListenTcp(std::string(), port, kListenBacklog, &fd, true);
  if (rc != 0) {
    LOGGER_ERROR(logger_, LogSource::General, "Failed to bind main socket (%d)...", rc);
    return static_cast<uint32_t>(rc);
  }
  // Accept never waits: the poll says when a connection is there.
  net::SetNonBlocking(fd);
  listen_socket_ = fd;
  // Read back from the socket, since the system picks the port when 0 is asked for.
  port_ = net::LocalPort(fd);
  // The longest port text, "65535", needs 6 bytes with its terminator.
  char text[8];
  std::snprintf(text, sizeof(text), "%hu", port_);
  port_text_ = text;
  *facts_ = GatherPingFacts(service_id_, host_id_, port_, Flavour());
  return 0;
}

void ServiceEngine::Wake() {
  if (wake_pipe_[1] >= 0) {
    // The byte's value has no meaning. If the pipe is full the write fails, which does no harm:
    // the unread bytes in it already make the next poll return.
    char b = 0;
    ssize_t w = ::write(wake_pipe_[1], &b, 1);
    (void)w;
  }
}

// Tries three cases in order: an attach from a spawned process, a service without a key, and a
// service with one. Attach comes first because it is checked with HandlerKey, which exists in both
// of the other cases. Without an id and a type there is nothing to compute a MAC over, hence
// kAuthIncomplete.
uint32_t ServiceEngine::AuthorizeRequest(const PrimaryProtocol::Request& request,
                                         bool loopback) const {
  if (!request.has_id() || !request.has_type()) return kAuthIncomplete;
  const uint32_t type = request.type();
  // A spawned process attaches over loopback with the token it was started with,
  // whether or not the installation has a key.
  if (type == kAttachCommand) {
    if (!loopback || (!key_ && !run_key_)) return kAuthRefused;
    uint8_t mac[kRequestMacLength];
    // An attach token must have exactly the MAC's length, while the keyed case below asks just for
    // kMinTokenLength.
    if (!request.has_token() || request.token().size() != kRequestMacLength) return kAuthRefused;
    if (!ComputeRequestMac(HandlerKey(), request.id(), type, mac)) return kAuthRefused;
    bool ok = TokenMatches(request.token(), mac);
    // The expected MAC would itself serve as a token for this id, so it is not left on the stack.
    OPENSSL_cleanse(mac, sizeof(mac));
    return ok ? kAuthOk : kAuthRefused;
  }
  if (!key_) {
    // Without a key nothing can be checked: only an explicit setting opens the service.
    if (!allow_unauthenticated_) return kAuthRefused;
    // A token that cannot be checked leads to refusal, instead of being ignored and the request
    // served as if it had been verified.
    if (request.has_token()) return kAuthRefused;
    // The setting does not reach these four types: without a key they are refused even when it is
    // on.
    if (type == kExecuteCommand || type == kIndexObjectsCommand || type == kProxyConnectCommand ||
        type == kLinuxActionCommand) {
      return kAuthRefused;
    }
    return kAuthOk;
  }
  if (!request.has_token() || request.token().size() < kMinTokenLength) return kAuthRefused;
  uint8_t mac[kRequestMacLength];
  if (type == kExecuteCommand || type == kLinuxActionCommand) {
    // The whole request is signed, with its token field cleared: what it runs
    // cannot be changed under a token made for another request.
    PrimaryProtocol::Request copy(request);
    copy.clear_token();
    // The size is known before anything is serialized, so an oversized request costs no second
    // buffer. The partial form is used because it does not insist on required fields being set.
    if (copy.ByteSizeLong() > kMaxSignedRequestSize) return kAuthIncomplete;
    std::string bytes;
    if (!copy.SerializePartialToString(&bytes)) return kAuthIncomplete;
    if (!ComputeWholeRequestMac(*key_, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                mac)) {
      return kAuthNoMac;
    }
  } else if (!ComputeRequestMac(*key_, request.id(), type, mac)) {
    return kAuthRefused;
  }
  bool ok = TokenMatches(request.token(), mac);
  OPENSSL_cleanse(mac, sizeof(mac));
  return ok ? kAuthOk : kAuthRefused;
}

// Takes ownership, so callers must drop their pointer. Once Run has made the closer, the wait for
// the peer happens there and not on the calling thread; before that, the channel is deleted with a
// drain limit of 0.
void ServiceEngine::CloseChannel(DataChannel* channel) {
  if (!channel) return;
  if (closer_) {
    closer_->Close(channel);
  } else {
    if (SocketChannel* s = dynamic_cast<SocketChannel*>(channel)) s->SetDrainLimit(0);
    delete channel;
  }
}

// Closes the channel even when the status could not be written. The pointer is cleared afterwards,
// so a second call, or the closing step in Dispatch, does nothing. It writes through the engine's
// single work buffer and so must not run on two threads at once.
void ServiceEngine::SendStatusAndClose(DispatchContext& ctx) {
  if (!ctx.channel) return;
  uint32_t rc = WriteDelimitedStatus(ctx.channel, ctx.status, work_buffer_, work_buffer_size_,
                                     static_cast<uint32_t>(limits_.statusWriteMs));
  if (rc != 0) LOGGER_ERROR(logger_, LogSource::General, "Failed to send status (%u)...", rc);
  CloseChannel(ctx.channel);
  ctx.channel = nullptr;
}

// Keeps the cipher parameters of the encrypting side for a later TakeCipherParams. Type 17 counts
// when not reversed, type 18 when reversed, 19 and 149 either way: type 19 without kFlagReversed
// takes the source, with it the target. With two or more proxies kFlagProxySide is needed too.
// Returns true when the parameters are held, including from an earlier request.
bool ServiceEngine::StoreCipherParams(const PrimaryProtocol::Request& request) {
  const uint32_t flags = request.flags();
  if (!(flags & kFlagSourceEncryption)) return false;
  if (!(request.proxies_size() < 2 || (flags & kFlagProxySide))) return false;
  const uint32_t type = request.type();
  const bool reversed = (flags & kFlagReversed) != 0;
  const PrimaryProtocol::Request_Endpoint* side = nullptr;
  const char* sideName = nullptr;
  if ((type == 17 || type == 19 || type == 149) && !reversed && request.has_source() &&
      request.source().has_cipher_params()) {
    side = &request.source();
    sideName = "source";
  } else if ((type == 18 || type == 19 || type == 149) && reversed && request.has_target() &&
             request.target().has_cipher_params()) {
    side = &request.target();
    sideName = "target";
  }
  if (!side) return false;
  const std::string key = CipherStoreKey(request.id());
  // The first set stored under a key stays until it is taken or swept; a repeated request neither
  // replaces it nor renews its age.
  if (cipher_params_.find(key) == cipher_params_.end()) {
    StoredCipherParams entry;
    entry.storedAt = NowSeconds();
    entry.serialized = SerializeCipherParams(side->cipher_params());
    cipher_params_.emplace(key, std::move(entry));
    LOGGER_DEBUG(logger_, LogSource::RequestCheck, "New CipherParams on %s-side. id: %s...",
                 sideName, request.id().c_str());
  }
  return true;
}

// Parameters can be taken once; a second call with the same key returns false. The swap leaves the
// caller's former text in the entry, and that is wiped before the entry goes.
bool ServiceEngine::TakeCipherParams(const std::string& key, std::string* serialized) {
  auto it = cipher_params_.find(key);
  if (it == cipher_params_.end()) return false;
  serialized->swap(it->second.serialized);
  OPENSSL_cleanse(&it->second.serialized[0], it->second.serialized.size());
  cipher_params_.erase(it);
  return true;
}

void ServiceEngine::SweepCipherParams() {
  const uint64_t now = NowSeconds();
  for (auto it = cipher_params_.begin(); it != cipher_params_.end();) {
    // The first test guards the unsigned subtraction if the clock was set back: with now 100 and
    // storedAt 105 it would wrap to a huge age and erase a fresh entry.
    if (now > it->second.storedAt && now - it->second.storedAt > kCipherStoreSeconds) {
      LOGGER_DEBUG(logger_, LogSource::RequestCheck, "Erase CipherParams. id: %s...",
                   it->first.c_str());
      if (!it->second.serialized.empty())
        OPENSSL_cleanse(&it->second.serialized[0], it->second.serialized.size());
      it = cipher_params_.erase(it);
    } else {
      ++it;
    }
  }
}

// Derives the limits on waiting connections from the settings and the descriptor limit. With 1024
// descriptors, 1024 / 4 + 16 = 272 are reserved and 752 remain; if maxWaiting allows that many,
// 188 are the loopback share and 564 are left for remote peers. With 16 descriptors the reserve of
// 20 exceeds the limit and every cap is 0.
WaitingCaps ComputeWaitingCaps(const ServiceLimits& limits, uint64_t descriptorLimit) {
  const uint64_t reserved = descriptorLimit / 4 + 16;
  const uint64_t room = descriptorLimit > reserved ? descriptorLimit - reserved : 0;
  WaitingCaps caps;
  caps.total = static_cast<size_t>(std::min<uint64_t>(limits.maxWaiting, room));
  // Workers attach from 127.0.0.1: a quarter stays theirs whatever remote peers do.
  caps.loopbackShare = caps.total / 4;
  // Far below the table: it takes many addresses to fill it.
  const size_t remote = caps.total - caps.loopbackShare;
  // For 564 remote places the share is 564 / 8 = 70. For 5 places the division gives 0, which is
  // raised to 1 so that an address can still connect.
  caps.perPeer = std::min(limits.maxWaitingPerPeer, std::max<size_t>(remote / 8, remote ? 1 : 0));
  caps.handshakes = std::min(limits.maxHandshakes, remote);
  caps.handshakesPerPeer = std::min(limits.maxHandshakesPerPeer, caps.perPeer);
  return caps;
}

// Makes room for a newer connection. An entry without a pending pointer is a handshake and is cut
// by its id. Others are aborted, not handed to the closer, because a draining close would go on
// holding the descriptor that is needed now.
void ServiceEngine::EvictWaiting(const WaitingEntry& entry) {
  if (!entry.pending) {
    handshakes_->Evict(entry.handshake);
    return;
  }
  // The entry stays in pending_ until the pass drops it: the poll slots refer to it.
  AbortChannel(entry.pending->channel);
  entry.pending->channel = nullptr;
}

// Rebuilds the table of waiting connections, oldest first, then accepts up to kMaxAcceptsPerPass
// new ones, refusing or evicting as the table decides. It needs closer_ and handshakes_, which Run
// makes before its loop.
void ServiceEngine::AcceptReady(const WaitingCaps& caps) {
  Env* env = Env::Current();
  // Connections being closed, and handshakes cut short, still hold their descriptors: up
  // to half of the room goes to them.
  const size_t closing = std::min(closer_->Queued() + handshakes_->Ending(), caps.total / 2);
  // With a total of 752 and 500 connections closing, 376 are counted against the room and 376
  // places remain.
  WaitingTable table(caps, caps.total - closing);
  for (const auto& p : pending_) {
    if (p->channel) table.Add(p->peer, p->loopback, WaitingEntry{p->acceptedMs, p.get(), 0});
  }
  std::vector<HandshakeEntry> running;
  handshakes_->Snapshot(&running);
  for (const HandshakeEntry& h : running)
    table.Add(h.peer, false, WaitingEntry{h.startedMs, nullptr, h.id});
  table.SortByAge();
  size_t refused = 0;
  size_t evicted = 0;
  for (size_t i = 0; i < kMaxAcceptsPerPass; ++i) {
    sockaddr_in peerAddr;
    int fd = net::AcceptOne(listen_socket_, &peerAddr);
    if (fd < 0) {
      const int err = errno;
      // These errors concern one connection or one call, so the next attempt may succeed. Each
      // still uses up one of the pass's attempts, which keeps the loop finite.
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      // Once per run of the same failure: a shortage can last a while.
      if (err != last_accept_error_)
        LOGGER_ERROR(logger_, LogSource::General,
                     "Failed to accept connection on main socket (%d)...", err);
      last_accept_error_ = err;
      // Out of descriptors or memory, the connection stays queued and the socket stays
      // readable: let it rest instead of trying again at once.
      accept_resume_ms_ = env->MonotonicMillis() + static_cast<uint64_t>(limits_.acceptPauseMs);
      break;
    }
    // A success ends the run of failures, so the same error is logged again if it comes back.
    last_accept_error_ = 0;
    const std::string peer = net::PeerAddress(fd);
    const bool loopback = peer == kLoopbackPeer;
    WaitingEntry victim;
    const WaitingTable::Admission admission = table.Admit(peer, loopback, &victim);
    if (admission == WaitingTable::kRefuse) {
      net::CloseSocket(fd);
      ++refused;
      continue;
    }
    if (admission == WaitingTable::kAdmitAfterEvicting) {
      EvictWaiting(victim);
      ++evicted;
    }
    WaitingEntry entry;
    // Set before TakeConnection, which copies it for a loopback peer and replaces it with the
    // handshake's start for a remote one.
    entry.sinceMs = env->MonotonicMillis();
    // On failure the descriptor is already closed; closing it here again could hit an unrelated
    // one.
    if (!TakeConnection(fd, peer, caps, &entry)) continue;
    // A worker writes its attach as soon as it connects: read it now, so that a local
    // crowd arriving behind it cannot push it out before the next pass would read it.
    if (loopback && ReadFirstRequest(entry.pending)) continue;
    // Added at once, so that the caps also hold among connections accepted in the same pass.
    table.Add(peer, loopback, entry);
  }
  if (evicted != 0) {
    LOGGER_ERROR(
        logger_, LogSource::General,
        "Closed %zu waiting connection(s) for newer ones: too many waiting for a first request "
        "(%zu of %zu, %zu per address)...",
        evicted, table.Total(), caps.total, caps.perPeer);
  }
  if (refused != 0) {
    LOGGER_ERROR(
        logger_, LogSource::General,
        "Refused %zu connection(s): no room for connections waiting for a first request...",
        refused);
  }
}

// Owns fd from here on, whatever it returns. A loopback connection gets a plain channel and goes
// straight into pending_; a remote one goes to the handshake pool and reaches pending_ when Run
// collects the finished handshake. The entry is filled in so that the table can evict either kind.
bool ServiceEngine::TakeConnection(int fd, const std::string& peer, const WaitingCaps& caps,
                                   WaitingEntry* entry) {
  net::SetKeepAlive(fd);
  if (peer == kLoopbackPeer) {
    SocketChannel* channel = new (std::nothrow) SocketChannel(fd);
    std::unique_ptr<PendingConnection> p(new (std::nothrow) PendingConnection());
    if (!channel || !p) {
      LOGGER_ERROR(logger_, LogSource::General, "Memory allocation failure...");
      // A channel that was made owns the descriptor, and deleting it closes it. Doing both would
      // close the same number twice.
      if (channel) {
        channel->SetDrainLimit(0);
        delete channel;
      } else {
        net::CloseSocket(fd);
      }
      return false;
    }
    p->channel = channel;
    p->loopback = true;
    p->peer = peer;
    p->acceptedMs = entry->sinceMs;
    entry->pending = p.get();
    pending_.push_back(std::move(p));
    return true;
  }
  LOGGER_DEBUG(logger_, LogSource::General, "Incoming master connection from IP: %s...",
               peer.empty() ? "Unknown" : peer.c_str());
  // Built anew for each connection, because the caps follow the descriptor limit that Run read for
  // this pass.
  HandshakeLimits limits;
  limits.handshakeMs = limits_.handshakeMs;
  limits.firstByteMs = limits_.firstByteMs;
  limits.closeMs = limits_.closeDrainSeconds * 1000;
  limits.total = caps.handshakes;
  limits.perPeer = caps.handshakesPerPeer;
  // Cut handshakes end within moments but are joined only between passes: one pass
  // of accepts, each cutting one, must not run out.
  limits.ending = caps.handshakes + kMaxAcceptsPerPass;
  HandshakeEntry started;
  if (!handshakes_->Start(fd, peer, limits, &started)) {
    LOGGER_ERROR(logger_, LogSource::General, "Failed to create secure channel (IP: %s)...",
                 peer.empty() ? "Unknown" : peer.c_str());
    net::CloseSocket(fd);
    return false;
  }
  entry->sinceMs = started.startedMs;
  entry->handshake = started.id;
  return true;
}

// Returns true when the entry is finished, whether dispatched or closed, and p->channel is then
// null. False means that the request is not whole yet: the entry stays pending and is tried again
// when more bytes arrive.
bool ServiceEngine::ReadFirstRequest(PendingConnection* p) {
  if (!p->reader) {
    p->reader.reset(new (std::nothrow) MessageReader(p->channel, kFirstReadBuffer));
    if (!p->reader || !p->reader->Stream()) {
      LOGGER_ERROR(logger_, LogSource::General, "Memory allocation failure...");
      CloseChannel(p->channel);
      p->channel = nullptr;
      return true;
    }
    // Never wait inside the loop: an incomplete request stays pending.
    static_cast<BufferBackedSocketStream*>(p->reader->Stream())->SetWaitLimits(0, 0);
  }
  // An attempt that finds an incomplete request throws its context away, so what has arrived so
  // far has to stay in p->reader.
  std::unique_ptr<DispatchContext> ctx(new (std::nothrow) DispatchContext());
  if (!ctx) {
    LOGGER_ERROR(logger_, LogSource::General, "Memory allocation failure...");
    CloseChannel(p->channel);
    p->channel = nullptr;
    return true;
  }
  uint32_t rc = ReadDelimitedMessage(p->reader.get(), &ctx->request, limits_.maxFirstRequest);
  if (rc == kChannelWouldBlock || rc == kChannelInterrupted) return false;
  if (rc == 0 && (!ctx->request.has_id() || !ctx->request.has_type())) rc = kCodeRefused;
  if (rc != 0) {
    // The log tells two cases apart: the peer closed, or anything else, shown as kCodeRefused. The
    // peer gets no status in either case.
    if (rc != kChannelPeerClosed) rc = kCodeRefused;
    LOGGER_ERROR(logger_, LogSource::General, "Failed to peek request on master channel (%u)...",
                 rc);
    CloseChannel(p->channel);
    p->channel = nullptr;
    return true;
  }
  ctx->channel = p->channel;
  // The reader travels with the channel, since it may hold bytes the peer sent behind the request.
  ctx->reader = std::move(p->reader);
  ctx->loopback = p->loopback;
  ctx->peer = p->peer;
  p->channel = nullptr;
  Dispatch(std::move(ctx));
  return true;
}

// Authorises the request, finds its entry and serves it, all on the thread of Run, so a handler
// that blocks holds up every other connection. Handlers that keep the channel must clear
// ctx->channel, as QueuedEngine::Queue does.
void ServiceEngine::Dispatch(std::unique_ptr<DispatchContext> ctx) {
  uint32_t auth = AuthorizeRequest(ctx->request, ctx->loopback);
  if (auth != kAuthOk) {
    if (!IsBarePing(ctx->request)) {
      LOGGER_ERROR(logger_, LogSource::General, "Unauthorized request on master channel (%u)...",
                   auth);
      CloseChannel(ctx->channel);
      return;
    }
    // A bare ping that failed authorisation is still served, with this mark on its context.
    ctx->limited = true;
  }
  LOGGER_DEBUG(logger_, LogSource::General, "Request received \"%s\"...",
               ctx->request.id().c_str());
  ctx->status.set_id(ctx->request.id());
  // Preset to failed, so an answer sent before a handler sets a state does not read as success.
  ctx->status.set_state(PrimaryProtocol::STATE_FAILED);
  const DispatchEntry* entry = FindDispatchEntry(ctx->request, *flavour_);
  if (!entry) {
    LOGGER_ERROR(logger_, LogSource::General, "Unknown command (0x%02x)...", ctx->request.type());
    ctx->status.set_code(kCodeFailed);
    SendStatusAndClose(*ctx);
    return;
  }
  entry->serve(*this, *ctx);
  // Closes what the handler left behind; a channel it took or already closed is null here, and the
  // call does nothing.
  CloseChannel(ctx->channel);
  ctx->channel = nullptr;
}

// Serves until *running is cleared or the poll fails. Each pass polls, accepts, collects finished
// handshakes, reads first requests and sweeps old state. To stop it promptly from another thread,
// clear the flag first and then call Wake, so that the loop finds it cleared when the poll
// returns.
void ServiceEngine::Run(std::atomic<bool>* running) {
  if (listen_socket_ < 0 || !running) return;
  if (!closer_) closer_ = new (std::nothrow) ChannelCloser(limits_.closeDrainSeconds);
  if (!handshakes_)
    handshakes_ = new (std::nothrow) HandshakePool(logger_, certificate_path_, wake_pipe_[1]);
  if (!closer_ || !handshakes_ || !flr_ || !closer_->Start()) {
    LOGGER_ERROR(logger_, LogSource::General, "Memory allocation failure...");
    return;
  }
  if (!StartEngines()) {
    ShutdownRun();
    return;
  }
  // Journals a recovery worker left behind are replayed before any new one starts.
  flr_->StartCleanupObserver();
  StartFarlink();
  // Slot 0 of the array is the wake pipe; the poll set proper follows it.
  size_t slots = kInitialPollSlots;
  pollfd* fds = static_cast<pollfd*>(std::malloc(sizeof(pollfd) * (slots + 1)));
  if (!fds) {
    LOGGER_ERROR(logger_, LogSource::General, "Memory allocation failure...");
    ShutdownRun();
    return;
  }
  Env* env = Env::Current();
  std::vector<HandshakeResult> ready;
  std::vector<int> slotOf;
  while (running->load()) {
    passes_.fetch_add(1);
    uint64_t nowMs = env->MonotonicMillis();
    // While accepting rests after a failure, the listener's slot holds -1, which poll ignores;
    // connections already pending are still served.
    const bool accepting = nowMs >= accept_resume_ms_;
    for (size_t i = 0; i <= slots; ++i) fds[i] = pollfd{-1, 0, 0};
    fds[0] = pollfd{wake_pipe_[0], POLLIN, 0};
    fds[1] = pollfd{accepting ? listen_socket_ : -1, POLLIN, 0};
    // Counts the listener's slot. The first connection therefore goes to fds[2], and the poll then
    // covers used + 1 = 3 entries.
    size_t used = 1;
    // Maps an index in pending_ to its place in fds. It stays -1 when the array could not grow;
    // such a connection is not polled in this pass but still ages towards its timeout.
    slotOf.assign(pending_.size(), -1);
    for (size_t i = 0; i < pending_.size(); ++i) {
      if (used == slots) {
        // The result goes to a separate pointer because a failed realloc leaves the old array
        // valid, and the pass goes on with it.
        pollfd* grown = static_cast<pollfd*>(std::realloc(fds, sizeof(pollfd) * (slots * 2 + 1)));
        if (!grown) {
          LOGGER_ERROR(logger_, LogSource::General, "Failed to extend polling set (%ld)...",
                       static_cast<long>(slots));
          break;
        }
        fds = grown;
        for (size_t j = slots + 1; j <= slots * 2; ++j) fds[j] = pollfd{-1, 0, 0};
        slots *= 2;
      }
      fds[used + 1] = pollfd{pending_[i]->channel->NativeSocket(), POLLIN, 0};
      slotOf[i] = static_cast<int>(used + 1);
      ++used;
    }
    // Published as atomics, so that another thread can read the figures without touching
    // containers this loop changes without a lock.
    poll_slots_seen_.store(slots);
    pending_seen_.store(pending_.size());
    cipher_params_seen_.store(cipher_params_.size());

    int timeoutMs = limits_.pollTimeoutMs;
    // With 300 ms of rest left and a timeout of 1000, the poll waits 300. The subtraction cannot
    // wrap, since not accepting means that the resume time lies ahead.
    if (!accepting && accept_resume_ms_ - nowMs < static_cast<uint64_t>(timeoutMs)) {
      timeoutMs = static_cast<int>(accept_resume_ms_ - nowMs);
    }
    // Only the slots in use: the set's size may pass the descriptor limit, the count in use never
    // does.
    int n = net::Poll(fds, used + 1, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      LOGGER_ERROR(logger_, LogSource::General, "Socket failure (%d)...", errno);
      break;
    }
    // The pipe has to be emptied, or its leftover bytes would end every following poll at once.
    if (fds[0].revents & POLLIN) {
      char drain[64];
      while (::read(wake_pipe_[0], drain, sizeof(drain)) > 0) {
      }
    }
    if (!running->load()) break;
    // The limit as it is now, not as it was when the poll began.
    if (fds[1].revents & POLLIN) AcceptReady(ComputeWaitingCaps(limits_, env->DescriptorLimit()));

    ready.clear();
    handshakes_->Collect(&ready);
    // Read again because AcceptReady may have added entries stamped later than the old value; the
    // unsigned age below would then wrap and time them out immediately.
    nowMs = env->MonotonicMillis();
    // The pending list as it stood at the poll; connections accepted since wait a pass.
    const size_t polled = slotOf.size();
    std::vector<std::unique_ptr<PendingConnection>> keep;
    keep.reserve(pending_.size() + ready.size());
    for (size_t i = 0; i < pending_.size(); ++i) {
      PendingConnection* p = pending_[i].get();
      if (!p->channel) continue;  // gave way to a newer connection
      bool readable = p->channel->HasPending();
      // AcceptReady appends to pending_ and leaves evicted entries in place, so index i still
      // matches slotOf.
      if (i < polled && slotOf[i] >= 0) {
        readable = readable || (fds[slotOf[i]].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
      }
      if (readable && ReadFirstRequest(p)) continue;
      // Checked after the read, so a request that is whole by now is served even when its time has
      // just run out.
      if (nowMs - p->acceptedMs > static_cast<uint64_t>(limits_.firstRequestMs)) {
        LOGGER_ERROR(logger_, LogSource::General,
                     "Failed to peek request on master channel (%d)...", ETIMEDOUT);
        CloseChannel(p->channel);
        p->channel = nullptr;
        continue;
      }
      keep.push_back(std::move(pending_[i]));
    }
    for (HandshakeResult& r : ready) {
      std::unique_ptr<PendingConnection> p(new (std::nothrow) PendingConnection());
      if (!p) {
        LOGGER_ERROR(logger_, LogSource::General, "Memory allocation failure...");
        CloseChannel(r.channel);
        continue;
      }
      p->channel = r.channel;
      p->peer = r.peer;
      p->acceptedMs = r.startedMs;
      // Bytes that came with the last handshake flight may already sit in the channel.
      if (p->channel->HasPending() && ReadFirstRequest(p.get())) continue;
      keep.push_back(std::move(p));
    }
    // Entries not moved into keep are freed with the old list; their channels are null by then, so
    // none is lost.
    pending_.swap(keep);
    SweepCipherParams();
    road_->Sweep();
    flr_->Sweep();
  }
  std::free(fds);
  ShutdownRun();
}

// Starts just those engines that are not running yet. They are not stopped by ShutdownRun but last
// until the destructor, so a later Run may find them at work.
bool ServiceEngine::StartEngines() {
  // Passed on before Start, as the engines require, so that the limit in force when Run begins
  // replaces the one from construction.
  files_->SetCloseDrain(limits_.closeDrainSeconds);
  logs_->SetCloseDrain(limits_.closeDrainSeconds);
  if (!ping_->Running() && !ping_->Start(*facts_)) {
    LOGGER_ERROR(logger_, LogSource::General, "Failed to start ping handler...");
    return false;
  }
  if (files_->IsFinished() && !files_->Start()) {
    LOGGER_ERROR(logger_, LogSource::General, "Failed to start file engine...");
    return false;
  }
  if (logs_->IsFinished() && !logs_->Start()) {
    LOGGER_ERROR(logger_, LogSource::General, "Failed to start log engine...");
    return false;
  }
  return true;
}

// Runs when Run ends and again in the destructor, hence the null tests. The closer stops last,
// because the steps before it may still hand it channels through CloseChannel.
void ServiceEngine::ShutdownRun() {
  // A stop never waits for a peer that has not even sent its request.
  for (auto& p : pending_) {
    if (p->channel) AbortChannel(p->channel);
    p->channel = nullptr;
  }
  pending_.clear();
  pending_seen_.store(0);
  if (flr_) flr_->Shutdown();
  if (road_) road_->Shutdown();
  if (handshakes_) handshakes_->StopAll();
  if (closer_) closer_->Stop();
}
