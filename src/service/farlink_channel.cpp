/*
 * Keeps one outgoing TLS link to the configured host and serves the requests that arrive on it.
 * Run reads the config, then calls Connect while there is no link and Serve while there is one;
 * Serve passes each whole request to ServeRequest, which answers it and may change the config
 * file. A request for a new channel lists an Active and spawns a worker process, whose connection
 * is later handed over through AttachWorker. The link, its reader and the config are worked on by
 * the link thread, while the list of Actives is shared under actives_lock_. The engine's functions
 * at the end create the link and tear it down.
 */
#include "service/farlink_channel.h"

#include <errno.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/stat.h>

#include <new>

#include "common/buffered_stream.h"
#include "common/control_messages.h"
#include "common/data_channel.h"
#include "common/file_ops.h"
#include "common/logger.h"
#include "common/message_framing.h"
#include "common/settings.h"
#include "message_fields.h"
#include "name_rules.h"
#include "platform/env.h"
#include "platform/net.h"
#include "primary_constants.h"
#include "service/build_flavour.h"
#include "service/dispatch.h"
#include "service/ping_reply.h"
#include "service/relay_util.h"
#include "service/service_engine.h"
#include "service/spawn.h"

namespace {

using PrimaryProtocol::Request;
using PrimaryProtocol::Status;

constexpr uint32_t kSrc = LogSource::General;
constexpr uint32_t kLinkSrc = LogSource::Farlink;
constexpr uint32_t kNoticeSrc = LogSource::RequestCheck;
constexpr uint32_t kDebugFlag = 0x10000;
constexpr size_t kReaderBytes = 4096;
constexpr char kTempSuffix[] = ".tmp";
constexpr char kUnreachable[] =
    "MSP Vaelor hostname or IP is not available or MSP Vaelor port is not opened";
constexpr char kPeerReasons[] =
    "- The fingerprint which is stored in this Farlink Ferrovan's config file does not match with "
    "the "
    "fingerprint of the Vaelor's certificate.\n- The Vaelor's SSL certificate is not trusted "
    "because it was not "
    "issued by a recognized Certificate Authority (CA). Please ensure the Vaelor uses a "
    "certificate signed by a "
    "trusted CA.\n- The certificate has expired or is not yet valid. Please verify the validity "
    "period of the "
    "Vaelor's certificate.";

// Monotonic, so a change of the wall clock neither triggers nor delays the idle timeout.
uint64_t NowSeconds() { return Env::Current()->MonotonicMillis() / 1000u; }

// Bytes already taken off the socket do not make it readable again, so a caller that gets true
// must poll with a zero timeout and read whatever the poll says.
bool Buffered(MessageReader* reader, DataChannel* channel) {
  return reader->HasBufferedData() || channel->HasPending();
}

// The peer's goodbye may have come with the last frame: the stream noted it and
// the socket will not signal it again.
bool PeerGone(MessageReader* reader, DataChannel* channel) {
  return !Buffered(reader, channel) && reader->Stream()->LastError() == kChannelPeerClosed;
}

// A missing key, text that is no number, or a value outside 1 to 86400 leaves *seconds as it was:
// "30" sets 30, while "0" and "90000" keep the default.
void ReadSeconds(const SettingsSection& section, const char* key, uint32_t* seconds) {
  auto it = section.find(key);
  int64_t v = 0;
  if (it != section.end() && ParseSettingsNumber(it->second, &v) && v >= 1 && v <= 86400)
    *seconds = static_cast<uint32_t>(v);
}

}  // namespace

// Starts from the defaults of FarlinkTimings; fields without a key here, such as the poll and
// reply limits, keep them.
FarlinkTimings FarlinkTimingsFromSettings() {
  FarlinkTimings t;
  const SettingsSection& section = SettingsSectionOrEmpty(kFarlinkSection);
  ReadSeconds(section, kFarlinkRetrySecondsKey, &t.retrySeconds);
  ReadSeconds(section, kFarlinkNetworkRetrySecondsKey, &t.networkRetrySeconds);
  ReadSeconds(section, kFarlinkIdleSecondsKey, &t.idleSeconds);
  ReadSeconds(section, kFarlinkPinSwitchSecondsKey, &t.pinSwitchSeconds);
  return t;
}

FarlinkChannel::FarlinkChannel(ServiceEngine* engine, Logger* logger, const FarlinkTimings& timings,
                               const std::string& configPath)
    : engine_(engine),
      logger_(logger),
      timings_(timings),
      config_path_(configPath),
      helper_(logger) {}

// The order matters: Stop joins the link thread first, so nothing adds an Active or uses the
// config afterwards. The Actives are moved out and joined without the lock, and the password is
// wiped last.
FarlinkChannel::~FarlinkChannel() {
  Stop();
  std::list<std::unique_ptr<Active>> actives;
  {
    MutexLock hold(&actives_lock_);
    actives.swap(actives_);
  }
  for (auto& a : actives) a->Join(true);
  actives.clear();
  if (!config_.password.empty()) OPENSSL_cleanse(&config_.password[0], config_.password.size());
}

bool FarlinkChannel::Start() {
  // Set before the thread starts, because the loop in Run ends as soon as it reads false.
  running_.store(true);
  return thread_.Start([this] { Run(); });
}

void FarlinkChannel::Stop() {
  {
    // The flag changes under the lock that Pause holds while testing it, so the signal cannot fall
    // between that test and the wait.
    MutexLock hold(&stop_lock_);
    running_.store(false);
    stop_wake_.SignalAll();
  }
  thread_.Join();
}

// Waits up to the given time, but Stop ends it early and a stopped link does not wait at all.
// Callers then return to the loop in Run, which tests the flag again.
void FarlinkChannel::Pause(uint32_t seconds) {
  MutexLock hold(&stop_lock_);
  if (running_.load()) stop_wake_.WaitForMillis(static_cast<uint64_t>(seconds) * 1000u);
}

size_t FarlinkChannel::ActiveCount() {
  MutexLock hold(&actives_lock_);
  return actives_.size();
}

// True only when an Active with this id exists and its report has a state. *report is overwritten
// even when the state is missing and the result is false.
bool FarlinkChannel::ReportOf(const std::string& id, Status* report) {
  MutexLock hold(&actives_lock_);
  for (auto& a : actives_) {
    if (a->Id() != id) continue;
    *report = a->Report();
    return report->has_state();
  }
  return false;
}

// Looks for a running Active with this id that has no worker yet. True with *channel null means it
// took the channel; true with *channel still set means the attach failed and the caller keeps the
// channel. False means that no Active was waiting.
bool FarlinkChannel::AttachWorker(const std::string& id, DataChannel** channel) {
  MutexLock hold(&actives_lock_);
  for (auto& a : actives_) {
    if (a->Id() != id || a->HasWorker() || !a->Runs()) continue;
    if (a->AttachWorker(*channel)) {
      *channel = nullptr;
    } else {
      LOGGER_DEBUG(logger_, kSrc, "Farlink: Attempt to reset handler for active (%s)...",
                   id.c_str());
    }
    return true;
  }
  return false;
}

void FarlinkChannel::SweepActives() {
  std::list<std::unique_ptr<Active>> done;
  {
    MutexLock hold(&actives_lock_);
    for (auto it = actives_.begin(); it != actives_.end();) {
      if ((*it)->IsFinished()) {
        // Finished entries are moved to a local list, so that their destructors run after the lock
        // is released.
        done.push_back(std::move(*it));
        it = actives_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Their threads have ended: freeing them waits for nothing.
  done.clear();
}

void FarlinkChannel::CloseLink() {
  // The reader works on the channel and must go first, or it would be left pointing at a deleted
  // one.
  reader_.reset();
  DeleteChannel(link_, kKeepDrainLimit);
  link_ = nullptr;
  connected_.store(false);
}

// Five fields joined by semicolons: the local address toward the host, the engine's port text, the
// tenantuuid, the password and the build version. The text carries the password, so it must not
// reach a log.
std::string FarlinkChannel::HelloText() const {
  return net::LocalAddressToward(config_.host) + ";" + engine_->PortText() + ";" +
         config_.tenantuuid + ";" + config_.password + ";" + kBuildVersionText;
}

// Sends the request and waits for a final answer. It returns 0 when accepted, the peer's own code
// when the peer reports failure, and a kAwait value for the other outcomes. Connect relies on the
// peer's code to recognise a wrong password.
int FarlinkChannel::SendAndAwait(Logger* logger, DataChannel* channel, MessageReader* reader,
                                 const Request& request, const std::atomic<bool>* running,
                                 const FarlinkTimings& timings) {
  uint32_t rc = SendRequest(channel, request, timings.replyStallMs);
  if (rc != 0) {
    LOGGER_ERROR(logger, kLinkSrc, "Farlink: failed %s (%d)...", request.id().c_str(),
                 static_cast<int>(rc));
    return kAwaitNotSent;
  }
  // One deadline covers the whole exchange: with awaitSeconds 30 and the clock at 100000 ms it is
  // 130000, and progress answers do not extend it.
  const uint64_t until =
      Env::Current()->MonotonicMillis() + static_cast<uint64_t>(timings.awaitSeconds) * 1000u;
  Status status;
  while (running->load()) {
    if (Env::Current()->MonotonicMillis() > until) {
      LOGGER_ERROR(logger, kLinkSrc, "Farlink: %s failed (timeout)...", request.id().c_str());
      return kAwaitFailed;
    }
    if (PeerGone(reader, channel)) {
      LOGGER_ERROR(logger, kLinkSrc, "Farlink: %s read failure (0x%08x)...", request.id().c_str(),
                   kChannelPeerClosed);
      return kAwaitFailed;
    }
    // While bytes are buffered the poll returns at once and its error flags are ignored, so an
    // answer that came just before the connection broke is still read.
    const bool buffered = Buffered(reader, channel);
    short revents = 0;
    int n = net::PollOne(channel->NativeSocket(), POLLIN, buffered ? 0 : timings.pollMs, &revents);
    if (n < 0) {
      if (errno == EINTR) continue;
      LOGGER_ERROR(logger, kLinkSrc, "Farlink: Socket poll failure %s (%d)...",
                   request.id().c_str(), errno);
      return kAwaitFailed;
    }
    if (!buffered && (revents & (POLLERR | POLLNVAL)) != 0) {
      LOGGER_ERROR(logger, kLinkSrc, "Farlink: Socket poll failure %s...", request.id().c_str());
      return kAwaitFailed;
    }
    if (!buffered && !Ready(revents)) continue;
    rc = ReceiveStatus(reader, &status, kFramePreAuthMaxLength);
    // The frame is not complete yet. The loop goes round for the rest, so a trickling peer still
    // meets the deadline and a stop is still noticed.
    if (rc == kChannelWouldBlock || rc == kChannelInterrupted) continue;
    if (rc != 0) {
      LOGGER_ERROR(logger, kLinkSrc, "Farlink: %s read failure (0x%08x)...", request.id().c_str(),
                   rc);
      return kAwaitFailed;
    }
    reader->Reset();
    switch (status.state()) {
      case PrimaryProtocol::STATE_ACCEPTED:
        LOGGER_DEBUG(logger, kLinkSrc, "Farlink: %s accepted...", request.id().c_str());
        return 0;
      case PrimaryProtocol::STATE_IN_PROGRESS:
        LOGGER_DEBUG(logger, kLinkSrc, "Farlink: %s in progress...", request.id().c_str());
        // Not a final answer: keep reading until one comes or the deadline passes.
        continue;
      case PrimaryProtocol::STATE_FAILED:
        return static_cast<int>(status.code());
      case PrimaryProtocol::STATE_CANCELED:
        LOGGER_ERROR(logger, kLinkSrc, "Farlink: %s cancel (%d)...", request.id().c_str(),
                     static_cast<int>(status.code()));
        return kAwaitCancelled;
      default:
        LOGGER_ERROR(logger, kLinkSrc, "Farlink: %s unexpected state (%u) ...",
                     request.id().c_str(), static_cast<unsigned>(status.state()));
        return kAwaitUnexpected;
    }
  }
  // Reached only when *running was cleared during the wait.
  return kAwaitFailed;
}

void FarlinkChannel::Run() {
  // The config is read once per thread. Later requests change config_ in memory, and some of them
  // also write it to the file.
  uint32_t rc = helper_.ReadConfig(config_path_.c_str(), &config_);
  if (rc != 0) {
    LOGGER_ERROR(logger_, kSrc, "Farlink: Failed to read the active config file... (%d)",
                 static_cast<int>(rc));
    ended_.store(true);
    return;
  }
  if (!config_.enable) {
    LOGGER_ERROR(logger_, kSrc, "Farlink: Active config is disabled...");
    ended_.store(true);
    return;
  }
  last_activity_ = NowSeconds();
  // Two separate ways out: Stop clears running_, a rejection by the server clears keep_going_.
  while (running_.load() && keep_going_) {
    if (link_ == nullptr) {
      // False ends the thread for good. True may still leave link_ null after a failed attempt,
      // which has already paused, so the loop simply tries again.
      if (!Connect()) break;
      continue;
    }
    Serve();
    SweepActives();
    // The limit must be exceeded: with idleSeconds 300 and the last activity at 1000, the link is
    // closed once the clock reads 1301. The next round then connects again, and an accepted hello
    // renews the time.
    if (link_ != nullptr && NowSeconds() - last_activity_ > timings_.idleSeconds) {
      LOGGER_ERROR(logger_, kSrc, "Farlink: %s failed (timeout)...", engine_->ServiceId().c_str());
      CloseLink();
    }
  }
  CloseLink();
  ended_.store(true);
}

// One connection attempt with its hello; false when the thread must end.
bool FarlinkChannel::Connect() {
  const std::string& host = config_.host;
  int rc = helper_.Connect(host, static_cast<uint16_t>(config_.port), config_.fingerprint, &link_,
                           timings_.connect);
  if (rc != 0) {
    link_ = nullptr;
    // Network failures are retried without end. Another failure, such as a refused certificate,
    // ends the thread only if no hello was ever accepted; after one success every failure counts
    // as passing.
    if (IsNetworkFailure(rc) || connected_once_) {
      Pause(timings_.networkRetrySeconds);
      return true;
    }
    if (rc == kActiveConnectRefusedPeer) {
      LOGGER_ERROR(logger_, kLinkSrc,
                   "Cannot establish connection to \"%s\" Vaelor. Possible reasons are: \n%s",
                   host.c_str(), kPeerReasons);
    } else {
      LOGGER_ERROR(logger_, kLinkSrc,
                   "Cannot establish connection to \"%s\" Vaelor. Reason: %s (%d)", host.c_str(),
                   kUnreachable, rc);
    }
    return false;
  }
  reader_.reset(new (std::nothrow) MessageReader(link_, kReaderBytes));
  if (!reader_ || reader_->Stream() == nullptr) {
    LOGGER_ERROR(logger_, kSrc, "Memory allocation failure...");
    CloseLink();
    Pause(timings_.retrySeconds);
    return true;
  }
  NoWait(reader_.get());
  Request hello;
  hello.set_id(engine_->ServiceId());
  hello.set_type(kFarlinkHelloCommand);
  SetFarlinkHelloText(&hello, HelloText());
  int answer = SendAndAwait(logger_, link_, reader_.get(), hello, &running_, timings_);
  // The hello holds the password: no copy stays in memory.
  OPENSSL_cleanse(&(*MutableFarlinkHelloText(&hello))[0], FarlinkHelloText(hello).size());
  if (answer == 0) {
    last_activity_ = NowSeconds();
    // From here on a failed connection attempt no longer ends the thread.
    connected_once_ = true;
    connected_.store(true);
    hellos_.fetch_add(1);
    return true;
  }
  // A wrong password is only logged here; like any other refused hello it is tried again after
  // retrySeconds.
  if (answer == static_cast<int>(kFarlinkWrongPassword)) {
    LOGGER_ERROR(logger_, kLinkSrc, "Cannot establish connection to \"%s\" Vaelor. Reason: %s",
                 host.c_str(), "Farlink application password is incorrect");
  }
  CloseLink();
  Pause(timings_.retrySeconds);
  return true;
}

// One wait on the link and the request that arrived, if any.
void FarlinkChannel::Serve() {
  if (PeerGone(reader_.get(), link_)) {
    LOGGER_ERROR(logger_, kSrc, "Farlink: Failed to consume file transfer request (%d)...",
                 static_cast<int>(kChannelPeerClosed));
    CloseLink();
    Pause(timings_.retrySeconds);
    return;
  }
  const bool buffered = Buffered(reader_.get(), link_);
  short revents = 0;
  int n = net::PollOne(link_->NativeSocket(), POLLIN, buffered ? 0 : timings_.pollMs, &revents);
  if (n < 0 && errno == EINTR) return;
  // A hang-up together with readable data is not a loss yet, since the last bytes still have to be
  // read. Buffered bytes likewise put off the error flags until they are used up.
  const bool broken = n < 0 || (!buffered && (revents & (POLLERR | POLLNVAL)) != 0) ||
                      (!buffered && (revents & POLLHUP) != 0 && (revents & POLLIN) == 0);
  if (broken) {
    // When the poll itself succeeded errno says nothing about the link, so ECONNRESET is reported
    // instead.
    int err = n < 0 ? errno : ECONNRESET;
    LOGGER_ERROR(logger_, kLinkSrc, "Connection to \"%s\" Vaelor has been lost. Reason: %s (%d)...",
                 config_.host.c_str(), "Generic failure", err);
    CloseLink();
    Pause(timings_.retrySeconds);
    return;
  }
  if (!buffered && !Ready(revents)) return;
  Request request;
  // Nothing is authorised yet: the frame is capped as on the listener.
  uint32_t rc = ReceiveRequest(reader_.get(), &request, kFramePreAuthMaxLength);
  // Only part of a frame has come. Returning to Run lets it check for a stop and for the idle
  // limit before the next read.
  if (rc == kChannelWouldBlock || rc == kChannelInterrupted) return;
  if (rc != 0) {
    LOGGER_ERROR(logger_, kSrc, "Farlink: Failed to consume file transfer request (%d)...",
                 static_cast<int>(rc));
    CloseLink();
    Pause(timings_.retrySeconds);
    return;
  }
  reader_->Reset();
  ServeRequest(request);
}

void FarlinkChannel::ServeRequest(const Request& request) {
  // The reply starts as failed with code 0, and a command must set STATE_DONE to report success.
  // With answer false the peer gets no reply at all.
  Status reply;
  reply.set_id(request.id());
  reply.set_state(PrimaryProtocol::STATE_FAILED);
  reply.set_code(0);
  bool answer = true;
  bool closeAfter = false;
  const std::string& uuid = engine_->ServiceId();
  // The link is pinned TLS to the configured server, so a rejection without a
  // token can come from that server alone.
  const uint32_t auth = engine_->AuthorizeRequest(request, false);
  // A bare ping and a rejection pass without authorisation. Anything else that fails the check is
  // answered with the check's code and does not renew last_activity_, so a peer that sends nothing
  // valid still runs into the idle limit.
  if (auth != 0 && !IsBarePing(request) && request.type() != kFarlinkRejectCommand) {
    LOGGER_ERROR(logger_, kSrc, "Farlink: Unauthorized request on active channel (%d)...",
                 static_cast<int>(auth));
    reply.set_code(auth);
  } else {
    last_activity_ = NowSeconds();
    switch (request.type()) {
      case kPingCommand:
        reply.set_state(PrimaryProtocol::STATE_DONE);
        reply.set_version(kBuildVersionText);
        reply.set_source_id(uuid);
        break;
      case kFarlinkAcceptCommand:
        LOGGER_DEBUG(logger_, kSrc, "Farlink: %s MSP accepted...", uuid.c_str());
        // Changes the copy in memory only; the file is not written.
        config_.enable = true;
        reply.set_state(PrimaryProtocol::STATE_DONE);
        break;
      case kFarlinkRejectCommand: {
        LOGGER_DEBUG(logger_, kSrc, "Farlink: %s MSP rejected...", uuid.c_str());
        config_.enable = false;
        // Cleared before the write, so the link ends even if the file cannot be changed. The loop
        // in Run sees it after the reply has gone out.
        keep_going_ = false;
        answer = WriteConfig(false) == 0;
        if (answer) reply.set_state(PrimaryProtocol::STATE_DONE);
        break;
      }
      case kFarlinkNewChannelCommand:
        NewChannel(request, &reply, &answer);
        break;
      case kFarlinkPinCommand: {
        uint8_t digest[kFingerprintBytes];
        // An empty fingerprint and a malformed one get different codes; neither touches the stored
        // pin.
        if (FarlinkPinFingerprint(request).empty()) {
          reply.set_code(kFarlinkCodeNoFingerprint);
          LOGGER_ERROR(logger_, kSrc, "Farlink: %s MSP new certificate not found...", uuid.c_str());
        } else if (!ParseFingerprint(FarlinkPinFingerprint(request), digest)) {
          // A pin that can never match would cut the link for good.
          reply.set_code(kFarlinkCodeBadRequest);
          LOGGER_ERROR(logger_, kSrc, "Farlink: %s MSP new certificate fingerprint is invalid...",
                       uuid.c_str());
        } else {
          // WriteConfig formats config_, so the new pin must be in place before the call. If the
          // write fails the old pin is put back, and memory and file agree again.
          const std::string previous = config_.fingerprint;
          config_.fingerprint = FarlinkPinFingerprint(request);
          answer = WriteConfig(true) == 0;
          if (answer) {
            reply.set_state(PrimaryProtocol::STATE_DONE);
            LOGGER_DEBUG(logger_, kSrc, "Farlink: %s MSP new certificate was replaced...",
                         uuid.c_str());
            // The reply has to travel over the present link, so closing waits until it has been
            // sent.
            closeAfter = true;
          } else {
            config_.fingerprint = previous;
          }
        }
        break;
      }
      // An unknown command keeps the initial reply: failed, with code 0.
      default:
        LOGGER_ERROR(logger_, kSrc, "Farlink: %s unexpected command (%u)...", uuid.c_str(),
                     request.type());
        break;
    }
  }
  if (answer) {
    uint32_t rc = SendStatus(link_, reply, nullptr, 0, timings_.replyStallMs);
    if (rc != 0)
      LOGGER_ERROR(logger_, kSrc, "Farlink: Failed to send reply \"%s\" (%d)...",
                   request.id().c_str(), static_cast<int>(rc));
  }
  if (closeAfter) {
    // The next connection pins the new digest.
    Pause(timings_.pinSwitchSeconds);
    CloseLink();
  }
}

// Starts an Active for the request's id and spawns the worker that will attach to it. A refused
// request gets a code in *reply; a duplicate id or a failed start clears *answer, so nothing is
// sent back.
void FarlinkChannel::NewChannel(const Request& request, Status* reply, bool* answer) {
  const std::string& id = request.id();
  std::unique_ptr<Active> finished;
  {
    MutexLock hold(&actives_lock_);
    LOGGER_DEBUG(logger_, kSrc, "Farlink: %s create new channel %s current size %d ...",
                 engine_->ServiceId().c_str(), id.c_str(), static_cast<int>(actives_.size()));
    // Only a rejection clears the flag, and a rejection ends the link: kept as the last word.
    if (!config_.enable) {
      LOGGER_ERROR(logger_, kSrc, "Farlink: _activeMSPAccepted %u...",
                   static_cast<unsigned>(config_.enable));
      reply->set_code(kFarlinkCodeNotAccepted);
      return;
    }
    for (auto it = actives_.begin(); it != actives_.end(); ++it) {
      if ((*it)->Id() != id) continue;
      // A second request for a running id is dropped without a reply and leaves the first
      // undisturbed. A finished Active with the same id is taken out, and the new one replaces it.
      if (!(*it)->IsFinished()) {
        LOGGER_ERROR(logger_, kSrc, "Farlink: \"%s\" already in progress..", id.c_str());
        *answer = false;
        return;
      }
      finished = std::move(*it);
      actives_.erase(it);
      break;
    }
  }
  // Freed here, after the lock is released, so its destructor does not hold up other users of the
  // list.
  finished.reset();
  // The id names the worker's log file and travels on its command line.
  if (!IsPlainName(id)) {
    reply->set_code(kFarlinkCodeBadRequest);
    return;
  }
  // The Active waits before the worker exists, so its attach always finds it.
  std::unique_ptr<Active> active(new (std::nothrow) Active(logger_, id, timings_.active));
  if (!active) {
    LOGGER_ERROR(logger_, kSrc, "Farlink: Memory allocation failure...");
    *answer = false;
    return;
  }
  if (!active->Start()) {
    LOGGER_ERROR(logger_, kSrc, "Farlink: Failed to start active manager...");
    *answer = false;
    return;
  }
  // Ownership moves into the list below; this pointer serves to find the very same entry again if
  // the spawn fails. Entries leave the list only on this thread while the link runs, so it cannot
  // vanish in between.
  Active* started = active.get();
  {
    MutexLock hold(&actives_lock_);
    actives_.push_back(std::move(active));
  }
  // The debug bit is tested apart from the other flags: 0x10001 turns debugging on, 0x00001 does
  // not.
  pid_t pid = engine_->LockSpawn(id, kHandlerActive, false, (request.flags() & kDebugFlag) != 0);
  if (pid < 0) {
    LOGGER_ERROR(logger_, kSrc, "Farlink: Failed to spawn action handler \"%s\" (%d)...",
                 id.c_str(), errno);
    // The worker will never come, so its Active is taken off the list under the lock and destroyed
    // after it is released.
    std::unique_ptr<Active> drop;
    {
      MutexLock hold(&actives_lock_);
      for (auto it = actives_.begin(); it != actives_.end(); ++it) {
        if (it->get() != started) continue;
        drop = std::move(*it);
        actives_.erase(it);
        break;
      }
    }
    drop.reset();
    *answer = false;
    return;
  }
  // Done means that the worker process was spawned, not that it has attached yet.
  reply->set_state(PrimaryProtocol::STATE_DONE);
}

// Writes the config to a temporary file beside the real one and renames it over it, so a failure
// before the rename leaves the old config whole. The enable value comes from the caller, not from
// config_.enable. Returns 0 or an errno value.
int FarlinkChannel::WriteConfig(bool enable) {
  const std::string temp = config_path_ + kTempSuffix;
  // A leftover from an interrupted write would make the exclusive create below fail.
  UnlinkRetry(temp.c_str(), true);
  // A new file that only this account can read: it holds the password.
  int fd = OpenRetry(temp.c_str(), kOpenCreateNew, false, kFileRetryAttempts, kFileModeSecret);
  if (fd < 0) {
    int err = errno;
    LOGGER_ERROR(logger_, kSrc, "Farlink: Open config file \"%s\" (%d)...", config_path_.c_str(),
                 err);
    // Callers take 0 as success, so an errno of 0 is turned into EIO here and below.
    return err != 0 ? err : EIO;
  }
  Env* env = Env::Current();
  std::string text = FormatFarlinkConfig(config_, enable);
  int err = 0;
  // The mode is set before any content is written. A short write counts as a failure, and the data
  // is synced before the rename, so the real name does not come to stand for a half-written file.
  if (env->Fchmod(fd, kFileModeSecret) != 0 ||
      WriteRetry(fd, text.data(), text.size()) != static_cast<int64_t>(text.size()) ||
      env->Fsync(fd) != 0) {
    err = errno != 0 ? errno : EIO;
  }
  // The formatted text holds the password and is wiped whether or not the write worked; the error
  // was saved beforehand.
  OPENSSL_cleanse(&text[0], text.size());
  // The file is closed in every case, but a close error counts only if nothing failed earlier, so
  // the first cause is the one reported.
  if (CloseFile(fd) != 0 && err == 0) err = errno != 0 ? errno : EIO;
  if (err == 0 && RenameRetry(temp.c_str(), config_path_.c_str()) != 0)
    err = errno != 0 ? errno : EIO;
  if (err != 0) {
    LOGGER_ERROR(logger_, kSrc, "Farlink: Failed to write config file \"%s\" (%d)...",
                 config_path_.c_str(), err);
    // The temporary file may already hold the password, so it is removed after any failure.
    UnlinkRetry(temp.c_str(), true);
  }
  return err;
}

// ---- The engine's side: start and stop of the link.

void ServiceEngine::SetFarlinkTimings(const FarlinkTimings& timings) {
  // StartFarlink reads these values when it creates the link, so they must be set before that
  // call.
  if (farlink_timings_ == nullptr)
    farlink_timings_ = new (std::nothrow) FarlinkTimings(timings);
  else
    *farlink_timings_ = timings;
}

// Without a config file there is nothing to do, and only a debug line says so. A build without
// this feature ignores the file, and a second call while a link exists is refused.
void ServiceEngine::StartFarlink() {
  struct stat st;
  if (StatRetry(kFarlinkConfigFile, &st) != 0) {
    LOGGER_DEBUG(logger_, kNoticeSrc, "Not found active config file, skipped active ferrovan...");
    return;
  }
  const BuildFlavour& flavour = Flavour();
  if (!flavour.farlink) {
    LOGGER_LOG(logger_, kSrc,
               "Farlink: the outward link is not part of the %s build, \"%s\" ignored...",
               flavour.name, kFarlinkConfigFile);
    return;
  }
  if (farlink_ != nullptr) {
    LOGGER_ERROR(logger_, kSrc, "Farlink: Invalid active handler instance...");
    return;
  }
  // Timings given through SetFarlinkTimings win over those from the settings.
  FarlinkChannel* link = new (std::nothrow) FarlinkChannel(
      this, logger_, farlink_timings_ ? *farlink_timings_ : FarlinkTimingsFromSettings());
  farlink_ = link;  // before its thread runs: whoever hears from the link finds it
  if (link == nullptr || !link->Start()) {
    LOGGER_ERROR(logger_, kSrc, "Farlink: Failed to run active handler...");
    // Cleared before the delete, so nobody can pick up a pointer to the freed link.
    farlink_ = nullptr;
    delete link;
  }
}

void ServiceEngine::StopFarlink() {
  // The pointer is swapped for null first, so others find no link while the destructor joins its
  // threads. Without a link this deletes null, which does nothing.
  delete farlink_.exchange(nullptr);
  delete farlink_timings_;
  // A later StartFarlink goes back to the settings unless new timings are given.
  farlink_timings_ = nullptr;
}
