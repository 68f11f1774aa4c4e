#include "service/job.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/control_messages.h"
#include "common/logger.h"
#include "common/message_framing.h"
#include "common/secure_channel.h"
#include "common/socket_channel.h"
#include "platform/net.h"
#include "primary_constants.h"
#include "primary_rules.h"
#include "progress_record.h"
#include "service/relay_util.h"

namespace {

constexpr uint32_t kSrc = LogSource::HandlerRelayJob;
constexpr int kProxyConnectTimeoutMs = 30000;

using PrimaryProtocol::Request;
using PrimaryProtocol::Status;

// A closed channel waits this long for its peer to close too: long enough for
// a worker to notice, short enough that a cancel waiting for the job is not
// held up by a management connection that stays open.
constexpr int kCloseDrainSeconds = 2;

// Polls up to three channels for input; -1 on failure (errno set).
int PollChannels(DataChannel* const* channels, short* revents, size_t count, int timeoutMs) {
  pollfd fds[3];
  bool pending = false;
  for (size_t i = 0; i < count; ++i) {
    fds[i].fd = channels[i] ? channels[i]->NativeSocket() : -1;
    fds[i].events = POLLIN;
    fds[i].revents = 0;
    if (channels[i] && channels[i]->HasPending()) pending = true;
  }
  int n = net::Poll(fds, count, pending ? 0 : timeoutMs);
  for (size_t i = 0; i < count; ++i) {
    revents[i] = n < 0 ? 0 : fds[i].revents;
    if (channels[i] && channels[i]->HasPending()) revents[i] |= POLLIN;
  }
  return n;
}

// A reader that never waits for data that is not there yet.
std::unique_ptr<MessageReader> MakeReader(DataChannel* channel, size_t capacity = 4096) {
  std::unique_ptr<MessageReader> reader(new (std::nothrow) MessageReader(channel, capacity));
  NoWait(reader.get());
  return reader;
}

template <typename T>
T Load(const uint8_t* p) {
  T v;
  memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

// ---------------------------------------------------------------- helpers

uint32_t MapConnectionError(uint32_t error) {
  switch (error) {
    case EINTR:
    case EIO:
    case EAGAIN:
    case EBUSY:
      return 30;
    case EBADF:
    case ENOMEM:
      return 2;
    case EPIPE:
    case ECONNABORTED:
    case ECONNREFUSED:
    case ECONNRESET:
    case ENOTCONN:
      return 33;
    default:
      return 1;
  }
}

uint32_t MarkRemoteCode(uint32_t code) { return (code & 0xF000) == 0 ? code | 0x1000 : code; }

// ---------------------------------------------------------------- Job

Job::Job(Logger* logger, const std::string& jobId, uint16_t servicePort, const JobTimings& timings)
    : RequestHandler(logger, kWorkBufferSize), jobId_(jobId), servicePort_(servicePort), timings_(timings) {}

Job::~Job() {
  Join(true);
  masterReader_.reset();
  handedReader_.reset();
  DeleteChannel(master_, kCloseDrainSeconds);
  DeleteChannel(worker_, kCloseDrainSeconds);
  for (DataChannel* c : retired_) DeleteChannel(c, kCloseDrainSeconds);
}

bool Job::StartWithMaster(DataChannel* master) {
  {
    MutexLock hold(lock_);
    master_ = master;
    if (masterReader_ && readerChannel_ == nullptr) readerChannel_ = master;
  }
  if (Start()) return true;
  MutexLock hold(lock_);
  master_ = nullptr;
  return false;
}

void Job::SetRequest(const Request& request, std::unique_ptr<MessageReader> reader) {
  request_ = request;
  haveRequest_ = true;
  if (reader && reader->Stream()) {
    NoWait(reader.get());
    masterReader_ = std::move(reader);
    readerChannel_ = master_;
  }
}

void Job::Cancel() {
  MutexLock hold(lock_);
  running_ = false;
  cancelled_ = true;
  wakeup_->SignalAll();
}

bool Job::IsStopped() { return !Runs(); }

bool Job::Cancelled() {
  MutexLock hold(lock_);
  return cancelled_;
}

bool Job::ReplaceMaster(DataChannel* master, std::unique_ptr<MessageReader>* reader, const Status& status,
                        uint32_t stallMs) {
  MutexLock hold(lock_);
  if (thread_ == nullptr || finishing_) return false;
  // Before the job can write on it: the figures come first, the final status after them.
  uint32_t rc = ::SendStatus(master, status, nullptr, 0, stallMs);
  if (rc != 0) LOGGER_ERROR(logger_, kSrc, "Failed to send status (%u)...", rc);
  if (master_) retired_.push_back(master_);
  // A reader handed over with an earlier replacement belongs to a channel retired now.
  handedReader_.reset();
  handedReaderChannel_ = nullptr;
  if (reader != nullptr && *reader && (*reader)->Stream()) {
    handedReader_ = std::move(*reader);
    handedReaderChannel_ = master;
  }
  master_ = master;
  wakeup_->SignalAll();
  return true;
}

void Job::SendFinal(const Status& status) {
  DataChannel* master;
  {
    MutexLock hold(lock_);
    finishing_ = true;
    master = master_;
  }
  if (master == nullptr) {
    LOGGER_DEBUG(logger_, kSrc, "No master to receive status...");
    return;
  }
  uint32_t rc = ::SendStatus(master, status);
  if (rc != 0) LOGGER_ERROR(logger_, kSrc, "Failed to send status (%u)...", rc);
}

void Job::EndFinal() {
  MutexLock hold(lock_);
  finishing_ = true;
}

void Job::SyncMasterReader() {
  DataChannel* master;
  std::unique_ptr<MessageReader> handed;
  {
    MutexLock hold(lock_);
    master = master_;
    if (handedReader_ && handedReaderChannel_ == master) {
      handed = std::move(handedReader_);
      handedReaderChannel_ = nullptr;
    }
  }
  if (master == nullptr) return;
  if (handed) {
    // Bytes the server sent behind its re-sent request are read before any later ones.
    NoWait(handed.get());
    masterReader_ = std::move(handed);
    readerChannel_ = master;
    return;
  }
  if (master != readerChannel_ || !masterReader_) {
    // A partial message of an earlier master is of no use for the new one.
    masterReader_ = MakeReader(master);
    readerChannel_ = master;
  }
}

bool Job::AttachWorker(DataChannel* worker) {
  MutexLock hold(lock_);
  bool taken = false;
  if (worker_ == nullptr) {
    worker_ = worker;
    taken = true;
  }
  wakeup_->SignalAll();
  return taken;
}

bool Job::PrepareStatus(Status* status) {
  status->set_state(PrimaryProtocol::STATE_IN_PROGRESS);
  return true;
}

DataChannel* Job::Master() {
  MutexLock hold(lock_);
  return master_;
}

DataChannel* Job::Worker() {
  MutexLock hold(lock_);
  return worker_;
}

bool Job::MasterBuffered() {
  SyncMasterReader();
  return masterReader_ && readerChannel_ != nullptr && readerChannel_ == Master() &&
         masterReader_->HasBufferedData();
}

bool Job::Runs() {
  MutexLock hold(lock_);
  return thread_ != nullptr && running_;
}

uint64_t Job::NowSeconds() const { return MonotonicSeconds(); }

void Job::DropRetired() {
  std::vector<DataChannel*> old;
  {
    MutexLock hold(lock_);
    old.swap(retired_);
  }
  for (DataChannel* c : old) {
    if (c == readerChannel_) {
      masterReader_.reset();
      readerChannel_ = nullptr;
    }
    DeleteChannel(c, kCloseDrainSeconds);
  }
}

void Job::CloseMaster() {
  DataChannel* old;
  {
    MutexLock hold(lock_);
    old = master_;
    master_ = nullptr;
  }
  if (old == readerChannel_) {
    masterReader_.reset();
    readerChannel_ = nullptr;
  }
  DeleteChannel(old, kCloseDrainSeconds);
}

void Job::CloseWorker() {
  DataChannel* old;
  {
    MutexLock hold(lock_);
    old = worker_;
    worker_ = nullptr;
  }
  DeleteChannel(old, kCloseDrainSeconds);
}

void Job::SendStatus(const Status& status) {
  DataChannel* master = Master();
  if (master == nullptr) {
    LOGGER_DEBUG(logger_, kSrc, "No master to receive status...");
    return;
  }
  uint32_t rc = ::SendStatus(master, status);
  if (rc != 0) LOGGER_ERROR(logger_, kSrc, "Failed to send status (%u)...", rc);
}

uint32_t Job::ReadMasterMessage(Request* request, int waitMs) {
  DropRetired();
  SyncMasterReader();
  DataChannel* master = Master();
  if (master == nullptr) return kChannelNotOpen;
  if (!masterReader_ || readerChannel_ != master) return 12;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  uint32_t rc;
  for (;;) {
    rc = ReceiveRequest(masterReader_.get(), request);
    if (rc == 0) {
      masterReader_->Reset();
      return 0;
    }
    if (rc != 11 && rc != 4) break;
    if (waitMs <= 0 || std::chrono::steady_clock::now() >= deadline || !IsRunning()) return 11;
    short rev = 0;
    net::PollOne(master->NativeSocket(), POLLIN, 200, &rev);
  }
  LOGGER_ERROR(logger_, kSrc, "Failed to read message on master channel (%u)...", rc);
  CloseMaster();
  return rc;
}

bool Job::AcceptRequest(Status* status, bool checkSource) {
  if (!haveRequest_ && ReadMasterMessage(&request_, static_cast<int>(timings_.firstRequestSeconds * 1000)) != 0) {
    LOGGER_ERROR(logger_, kSrc, "Failed to read full request...");
    status->set_code(JobCode::kReadFailed);
    SendFinal(*status);
    return false;
  }
  if (checkSource && request_.source().has_vmware() && !net::CanResolve(request_.source().vmware().text_1())) {
    LOGGER_ERROR(logger_, kSrc, "Failed to resolve source host name \"%s\"...",
                 request_.source().vmware().text_1().c_str());
    status->set_code(JobCode::kSourceUnresolved);
    SendFinal(*status);
    return false;
  }
  // A target behind a proxy is resolved there, not here.
  if ((!checkSource || request_.proxies_size() == 0) && request_.target().has_vmware() &&
      !net::CanResolve(request_.target().vmware().text_1())) {
    LOGGER_ERROR(logger_, kSrc, "Failed to resolve target host name \"%s\"...",
                 request_.target().vmware().text_1().c_str());
    status->set_code(JobCode::kTargetUnresolved);
    SendFinal(*status);
    return false;
  }
  status->set_state(PrimaryProtocol::STATE_ACCEPTED);
  SendStatus(*status);
  status->set_state(PrimaryProtocol::STATE_FAILED);
  return true;
}

bool Job::WaitForWorker() {
  MutexLock hold(lock_);
  WaitForChannel(wakeup_, running_, worker_, timings_.connectBackSeconds);
  return running_ && worker_ != nullptr;
}

uint32_t Job::ConnectTunnel(const Request& request, DataChannel** out) {
  *out = nullptr;
  if (request.proxies_size() < 1 || request.proxies_size() > 2) return JobCode::kBadProxyList;
  const auto& first = request.proxies(0);
  const char* what = (request.flags() & kFlagReversed) ? "frontend" : "backend";
  uint16_t port = static_cast<uint16_t>(first.port());
  int fd = -1;
  int rc = net::ConnectTcp(first.host(), port, kProxyConnectTimeoutMs, &fd);
  if (rc != 0) {
    LOGGER_ERROR(logger_, kSrc, "Failed to connect to %s \"%s:%u\" (%d)...", what, first.host().c_str(),
                 port, rc);
    return JobCode::kPeerConnectFailed;
  }
  sockaddr_in own;
  socklen_t len = sizeof own;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) != 0) {
    LOGGER_ERROR(logger_, kSrc, "Failed to resolve %s address \"%s\" (%d)...", what, first.host().c_str(),
                 errno);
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
    if (ok && first.has_pin())
      ok = !first.pin().empty() && first.pin().size() <= SecureChannel::kMaxPinLength &&
           secure->SetPin(reinterpret_cast<const uint8_t*>(first.pin().data()), first.pin().size());
    else if (ok)
      ok = secure->SetServerName(first.host().c_str());
    if (!ok) {
      LOGGER_ERROR(logger_, kSrc, "Failed to setup secure connection to %s \"%s:%u\"...", what,
                   first.host().c_str(), port);
      DeleteChannel(secure, kCloseDrainSeconds);
      return JobCode::kBadPin;
    }
    if (!secure->Connect()) {
      LOGGER_ERROR(logger_, kSrc, "Failed to establish secure connection to %s \"%s:%u\"...", what,
                   first.host().c_str(), port);
      DeleteChannel(secure, kCloseDrainSeconds);
      return JobCode::kPeerConnectFailed;
    }
    channel = secure;
  }
  if (request.proxies_size() == 1) {
    *out = channel;
    return 0;
  }
  const auto& second = request.proxies(1);
  LOGGER_DEBUG(logger_, kSrc, "Establishing tunnel %s \"%s:%hu\"->\"%s:%hu\"...", jobId_.c_str(),
               first.host().c_str(), port, second.host().c_str(), static_cast<uint16_t>(second.port()));
  uint32_t code = ProxyConnect(second, first.token(), &channel);
  if (code != 0) {
    DeleteChannel(channel, kCloseDrainSeconds);
    return code;
  }
  *out = channel;
  return 0;
}

uint32_t Job::ProxyConnect(const PrimaryProtocol::Request_ProxyEndpoint& second, const std::string& token,
                           DataChannel** channel) {
  Request connect;
  connect.set_id(jobId_);
  connect.set_type(kProxyConnectCommand);
  connect.set_token(token);
  auto* hop = connect.add_proxies();
  hop->set_host(second.host());
  hop->set_port(second.port());
  uint32_t rc = SendRequest(*channel, connect);
  if (rc != 0) {
    LOGGER_ERROR(logger_, kSrc, "Failed to send proxy connect %s (%u)...", jobId_.c_str(), rc);
    return MapConnectionError(rc);
  }
  std::unique_ptr<MessageReader> reader = MakeReader(*channel);
  if (!reader) return JobCode::kNoMemory;
  uint64_t start = NowSeconds();
  const char* id = jobId_.c_str();
  while (IsRunning()) {
    if (NowSeconds() - start >= timings_.proxySeconds) {
      LOGGER_ERROR(logger_, kSrc, "Proxy connection %s failed (timeout)...", id);
      return JobCode::kProxyTimeout;
    }
    short rev = 0;
    const bool buffered = reader->HasBufferedData();
    int n = PollChannels(channel, &rev, 1, buffered ? 0 : timings_.pollMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      LOGGER_ERROR(logger_, kSrc, "Socket poll failure %s (%d)...", id, errno);
      return MapConnectionError(errno);
    }
    if (!Ready(rev) && !buffered) continue;
    Status status;
    rc = ReceiveStatus(reader.get(), &status);
    if (rc == 11 || rc == 4) continue;
    if (rc != 0) {
      LOGGER_ERROR(logger_, kSrc, "Proxy connection %s read failure (0x%08x)...", id, rc);
      return MapConnectionError(rc);
    }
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
        reader.reset();
        if (second.has_pin() && (second.pin().empty() || second.pin().size() > SecureChannel::kMaxPinLength)) {
          LOGGER_ERROR(logger_, kSrc, "Proxy connection %s failed (configure)...", id);
          return JobCode::kBadPin;
        }
        SecureChannel* secure = new (std::nothrow) SecureChannel(*channel);
        if (secure == nullptr) return JobCode::kNoMemory;
        *channel = secure;
        bool ok = secure->HasContext();
        if (ok && second.has_pin())
          ok = secure->SetPin(reinterpret_cast<const uint8_t*>(second.pin().data()), second.pin().size());
        else if (ok)
          ok = secure->SetServerName(second.host().c_str());
        if (!ok) {
          LOGGER_ERROR(logger_, kSrc, "Proxy connection %s failed (configure)...", id);
          return JobCode::kBadPin;
        }
        if (!secure->Connect()) {
          LOGGER_ERROR(logger_, kSrc, "Proxy connection %s failed (connect)...", id);
          return JobCode::kPeerConnectFailed;
        }
        return 0;
      }
      case PrimaryProtocol::STATE_FAILED:
        LOGGER_ERROR(logger_, kSrc, "Proxy connection %s failed (%u)...", id, status.code());
        return status.code() != 0 ? status.code() : JobCode::kPeerConnectFailed;
      default:
        LOGGER_ERROR(logger_, kSrc, "Proxy connection %s unexpected state (%u) ...", id,
                     static_cast<uint32_t>(status.state()));
        return JobCode::kPeerUnexpectedState;
    }
  }
  return JobCode::kCancelledEarly;
}

uint32_t Job::InitiateOtherSide(Request* request, bool reverse, DataChannel** kept,
                               std::unique_ptr<MessageReader>* keptReader) {
  const char* side = reverse ? "Frontend" : "Proxy";
  DataChannel* channel = nullptr;
  uint32_t code = ConnectTunnel(*request, &channel);
  if (code != 0) return code;
  const auto& first = request->proxies(0);
  const auto& last = request->proxies(request->proxies_size() - 1);
  std::string host = first.host();
  uint32_t port = first.port() & 0xFFFF;

  Request other(*request);
  other.set_flags(other.flags() | kFlagProxySide);
  if (last.has_data_ports()) *other.mutable_data_ports() = last.data_ports();
  if (last.has_token())
    other.set_token(last.token());
  else
    other.clear_token();
  other.clear_proxies();
  if (reverse) {
    other.clear_target();
    if (other.has_source()) other.mutable_source()->clear_cipher_params();
    request->clear_source();
  } else {
    other.clear_source();
    if (other.has_target()) other.mutable_target()->clear_cipher_params();
    request->clear_target();
  }
  bool cleanup = IsCleanupJob(request->flags());

  uint32_t rc = SendRequest(channel, other);
  if (rc != 0) {
    LOGGER_ERROR(logger_, kSrc, "Failed to send request \"%s\" to the %s \"%s:%u\" (%u)...", jobId_.c_str(),
                 reverse ? "frontend" : "proxy", host.c_str(), port, rc);
    DeleteChannel(channel, kCloseDrainSeconds);
    return JobCode::kPeerConnectFailed;
  }
  std::unique_ptr<MessageReader> reader = MakeReader(channel);
  if (!reader) {
    DeleteChannel(channel, kCloseDrainSeconds);
    return JobCode::kNoMemory;
  }
  // No clock here: the other side sets up as long as the job runs (a frontend is held
  // to its progress counter); only the onward connect of a proxy pair has a time limit.
  uint32_t progressCounter = 0;
  code = 0;
  while (code == 0 && IsRunning()) {
    short rev = 0;
    // Statuses that arrived together wait in the reader, not in the socket.
    const bool buffered = reader->HasBufferedData();
    int n = PollChannels(&channel, &rev, 1, buffered ? 0 : timings_.pollMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      LOGGER_ERROR(logger_, kSrc, "%s \"%s:%u\" socket error (%d)...", side, host.c_str(), port, errno);
      code = JobCode::kPeerConnectFailed;
      break;
    }
    if (!Ready(rev) && !buffered) continue;
    Status status;
    rc = ReceiveStatus(reader.get(), &status);
    if (rc == 11 || rc == 4) continue;
    if (rc != 0) {
      LOGGER_ERROR(logger_, kSrc, "%s \"%s:%u\" status read failed (%u)...", side, host.c_str(), port, rc);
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
          progressCounter += 2;
          if (progressCounter > timings_.frontendProgressLimit) {
            LOGGER_ERROR(logger_, kSrc, "Frontend \"%s:%u\" request progress timeout...", host.c_str(), port);
            code = JobCode::kFrontendTooLong;
          }
        }
        break;
      case PrimaryProtocol::STATE_READY:
        LOGGER_DEBUG(logger_, kSrc, "%s \"%s:%u\" is ready...", side, host.c_str(), port);
        for (const auto& hint : status.proxy_hints().disks()) {
          for (auto& disk : *request->mutable_disks())
            if (disk.disk_id() == hint.disk_id())
              disk.set_flags((disk.flags() & ~kPairPortMask) | (hint.port() & kPairPortMask));
          for (auto& folder : *request->mutable_folders())
            if (folder.folder_id() == hint.disk_id())
              folder.set_flags((folder.flags() & ~kPairPortMask) | (hint.port() & kPairPortMask));
        }
        if (reverse && kept != nullptr) {
          // Statuses that came right behind this one stay with the reader.
          *kept = channel;
          if (keptReader != nullptr) *keptReader = std::move(reader);
        } else {
          DeleteChannel(channel, kCloseDrainSeconds);
        }
        return 0;
      case PrimaryProtocol::STATE_DONE:
        if (cleanup) {
          LOGGER_DEBUG(logger_, kSrc, reverse ? "Frontend ReverseJob \"%s\" cleanup completed..."
                                              : "Proxy job \"%s\" cleanup completed...",
                       jobId_.c_str());
          DeleteChannel(channel, kCloseDrainSeconds);
          return 0;
        }
        LOGGER_ERROR(logger_, kSrc, "%s \"%s:%u\" returned unexpected state %u (%u)...", side, host.c_str(),
                     port, 3u, status.code());
        code = JobCode::kPeerUnexpectedState;
        break;
      case PrimaryProtocol::STATE_FAILED:
        if (status.has_code() && status.code() != 0) {
          LOGGER_ERROR(logger_, kSrc, "%s \"%s:%u\" failed: %u", side, host.c_str(), port, status.code());
          code = MarkRemoteCode(status.code());
        } else {
          LOGGER_ERROR(logger_, kSrc, "%s \"%s:%u\" failed...", side, host.c_str(), port);
          code = JobCode::kPeerConnectFailed;
        }
        break;
      default:
        LOGGER_ERROR(logger_, kSrc, "%s \"%s:%u\" returned unexpected state %u (%u)...", side, host.c_str(),
                     port, static_cast<uint32_t>(status.state()), status.code());
        code = JobCode::kPeerUnexpectedState;
        break;
    }
  }
  // Tell the other side to give up what it started for us.
  Request cancel;
  cancel.set_id(jobId_);
  cancel.set_type(kCancelCommand);
  SendRequest(channel, cancel, 2000);
  reader.reset();
  DeleteChannel(channel, kCloseDrainSeconds);
  return code != 0 ? code : JobCode::kCancelledEarly;
}

void Job::CloseAll() {
  masterReader_.reset();
  readerChannel_ = nullptr;
  DataChannel* master;
  DataChannel* worker;
  std::vector<DataChannel*> old;
  std::unique_ptr<MessageReader> handed;
  {
    MutexLock hold(lock_);
    master = master_;
    worker = worker_;
    master_ = nullptr;
    worker_ = nullptr;
    old.swap(retired_);
    handed = std::move(handedReader_);
    handedReaderChannel_ = nullptr;
  }
  handed.reset();
  // Closing the worker's connection is what stops a worker that still runs.
  DeleteChannel(worker, kCloseDrainSeconds);
  DeleteChannel(master, kCloseDrainSeconds);
  for (DataChannel* c : old) DeleteChannel(c, kCloseDrainSeconds);
}

void Job::OnFinished() {
  // Run closed the channels already; a channel handed over since then goes here.
  handedReader_.reset();
  handedReaderChannel_ = nullptr;
  DeleteChannel(master_, kCloseDrainSeconds);
  DeleteChannel(worker_, kCloseDrainSeconds);
  for (DataChannel* c : retired_) DeleteChannel(c, kCloseDrainSeconds);
  master_ = nullptr;
  worker_ = nullptr;
  retired_.clear();
}

// ---------------------------------------------------------------- NormalJob

NormalJob::NormalJob(Logger* logger, const std::string& jobId, uint16_t servicePort, const JobTimings& timings)
    : Job(logger, jobId, servicePort, timings) {}

NormalJob::~NormalJob() { Join(true); }

ProgressMap NormalJob::Progress() {
  MutexLock hold(lock_);
  return progress_;
}

bool NormalJob::PrepareStatus(Status* status) {
  if (!FillFromProgress(status)) status->set_state(PrimaryProtocol::STATE_FAILED);
  return true;
}

bool NormalJob::FillFromProgress(Status* status) {
  MutexLock hold(lock_);
  if (progress_.empty()) return false;
  status->set_state(PrimaryProtocol::STATE_IN_PROGRESS);
  status->clear_proxy_hints();
  status->clear_execution_stats();
  auto* stats = status->mutable_execution_stats();
  for (const auto& item : progress_) {
    const ProgressEntry& e = item.second;
    auto* disk = stats->add_disks();
    disk->set_disk_id(item.first);
    disk->set_total(e.total);
    disk->set_done(e.done);
    disk->set_processed(e.transferred);
    disk->set_number_9(e.reserved);
    if (e.wireBytes != 0) disk->mutable_performance()->set_transferred(e.wireBytes);
    disk->set_position(e.position);
    if (e.status != 0) disk->set_code(e.status);
    if (PrimaryProtocol::DisksProgressKind_IsValid(e.state))
      disk->set_kind_8(static_cast<PrimaryProtocol::DisksProgressKind>(e.state));
  }
  return true;
}

bool NormalJob::FillProxyHints(Status* status, size_t expected) {
  MutexLock hold(lock_);
  for (const auto& item : progress_) {
    if (item.second.status != 0) {
      status->set_state(PrimaryProtocol::STATE_FAILED);
      status->set_code(item.second.status);
      status->clear_proxy_hints();
      status->clear_execution_stats();
      return true;
    }
  }
  size_t ported = 0;
  for (const auto& item : progress_)
    if (item.second.dataPort != 0) ++ported;
  if (ported < expected) return false;
  status->set_state(PrimaryProtocol::STATE_READY);
  status->clear_execution_stats();
  status->clear_proxy_hints();
  for (const auto& item : progress_) {
    auto* hint = status->mutable_proxy_hints()->add_disks();
    hint->set_disk_id(item.first);
    hint->set_port(item.second.dataPort);
  }
  return true;
}

void NormalJob::ReadProgress() {
  DataChannel* worker = Worker();
  if (worker == nullptr) return;
  uint8_t* buf = buffer_;
  const size_t cap = static_cast<size_t>(bufferSize_) - static_cast<size_t>(bufferSize_) % progress_record::kSize;
  size_t have = 0;
  int waits = 0;
  for (;;) {
    int64_t n = worker->Read(buf + have, cap - have);
    if (n < 0) {
      uint32_t err = worker->LastError(n);
      if (err == kChannelInterrupted) continue;
      if (err == kChannelWouldBlock) {
        if (have == 0) return;
        if (++waits > timings_.partialWaits) {
          LOGGER_ERROR(logger_, kSrc, "Failed to read progress from the handler channel (timeout)...");
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(timings_.partialWaitMs));
        if (!IsRunning()) break;
        continue;
      }
      LOGGER_ERROR(logger_, kSrc, "Failed to read progress from the handler channel (%u)...", err);
      CloseWorker();
      Stop();
      break;
    }
    if (n == 0) {
      LOGGER_DEBUG(logger_, kSrc, "Handler channel has been closed...");
      CloseWorker();
      Stop();
      break;
    }
    have += static_cast<size_t>(n);
    bool filled = have == cap;
    size_t at = 0;
    {
      MutexLock hold(lock_);
      for (; at + progress_record::kSize <= have; at += progress_record::kSize) {
        const uint8_t* p = buf + at;
        ProgressEntry& e = progress_[Load<uint32_t>(p + progress_record::kDiskId)];
        e.total = Load<uint64_t>(p + progress_record::kTotal);
        e.done = Load<uint64_t>(p + progress_record::kDone);
        e.transferred = Load<uint64_t>(p + progress_record::kTransferred);
        e.reserved = Load<uint64_t>(p + progress_record::kReserved);
        e.wireBytes = Load<uint64_t>(p + progress_record::kWireBytes);
        e.position = Load<uint64_t>(p + progress_record::kPosition);
        e.dataPort = Load<uint16_t>(p + progress_record::kDataPort);
        e.status = Load<uint16_t>(p + progress_record::kFirstStatus);
        e.state = p[progress_record::kState];
      }
    }
    memmove(buf, buf + at, have - at);
    have -= at;
    if (!(filled || have > 0) || !IsRunning()) break;
  }
  if (have > 0) LOGGER_DEBUG(logger_, kSrc, "Loosing some data from handler channel (%zu)...", have);
}

void NormalJob::ApplyStoredCipherParams() {
  if (cipherParams_.empty()) return;
  PrimaryProtocol::Request_Endpoint_CipherParams params;
  if (!params.ParsePartialFromString(cipherParams_)) return;
  if (request_.has_source() && !request_.source().has_cipher_params())
    *request_.mutable_source()->mutable_cipher_params() = params;
  else if (request_.has_target() && !request_.target().has_cipher_params())
    *request_.mutable_target()->mutable_cipher_params() = params;
}

uint32_t NormalJob::RunThroughProxy(Request* request) {
  return InitiateOtherSide(request, false, nullptr, nullptr);
}

uint32_t NormalJob::Run() {
  uint32_t rc = RunJob();
  EndFinal();
  Stop();
  CloseAll();
  return rc;
}

uint32_t NormalJob::RunJob() {
  Status status;
  status.set_id(jobId_);
  status.set_state(PrimaryProtocol::STATE_FAILED);
  const char* id = jobId_.c_str();
  if (!AcceptRequest(&status, true)) return 1;

  const uint32_t flags = request_.flags();
  const uint32_t type = request_.type();
  bool proxied = request_.proxies_size() > 0;
  if (!proxied) {
    bool variants = type == kJobCommand16 && request_.source().has_vmware() && request_.target().has_vmware() &&
                    (request_.source().vmware().vmware_flags() & kVmwareLibraryMask) !=
                        (request_.target().vmware().vmware_flags() & kVmwareLibraryMask);
    bool twoSided = (type >= kJobCommand17 && type <= kJobCommand19) || variants;
    if (twoSided && !(flags & kFlagProxySide) && !(flags & kFlagReversed) &&
        (flags & kBackupModeMask) != kBackupModeDigestOnly) {
      // The target side becomes a second job of this very service.
      auto* self = request_.add_proxies();
      self->set_host("127.0.0.1");
      self->set_port(servicePort_);
      if (request_.has_data_ports()) *self->mutable_data_ports() = request_.data_ports();
      if (request_.has_token()) self->set_token(request_.token());
      proxied = true;
    }
  }
  if (proxied) {
    uint32_t code = RunThroughProxy(&request_);
    if (code != 0) {
      LOGGER_ERROR(logger_, kSrc, "Job \"%s\" failed to initiate proxy mode...", id);
      status.set_code(code);
      SendFinal(status);
      return code;
    }
  }
  uint64_t lastPeriodic = NowSeconds();
  bool attached = WaitForWorker();
  ApplyStoredCipherParams();
  if (!IsRunning()) {
    LOGGER_ERROR(logger_, kSrc, "Job \"%s\" canceled...", id);
    status.set_code(JobCode::kCancelledEarly);
    SendFinal(status);
    return 3;
  }
  if (!attached) {
    LOGGER_ERROR(logger_, kSrc, "Job \"%s\" handler wait timeout...", id);
    status.set_code(JobCode::kNoWorker);
    SendFinal(status);
    return 2;
  }
  uint32_t rc = SendRequest(Worker(), request_);
  if (rc != 0) {
    LOGGER_ERROR(logger_, kSrc, "Failed to forward job \"%s\" request to handler (%u)...", id, rc);
    status.set_code(JobCode::kNoWorker);
    SendFinal(status);
    return 2;
  }

  // Relay loop.
  bool hintsExpected = (flags & kFlagProxySide) && (flags & kBackupModeMask) != kBackupModeCleanup;
  const size_t expected = static_cast<size_t>(request_.disks_size() + request_.folders_size());
  while (IsRunning()) {
    DropRetired();
    DataChannel* channels[2] = {Master(), Worker()};
    short rev[2] = {0, 0};
    const bool masterBuffered = MasterBuffered();
    int n = PollChannels(channels, rev, 2, masterBuffered ? 0 : timings_.pollMs);
    if (n < 0 && errno != EINTR) {
      LOGGER_ERROR(logger_, kSrc, "Socket(s) poll error (%d)...", errno);
      Stop();
      break;
    }
    if (channels[0] && (Ready(rev[0]) || masterBuffered)) {
      Request message;
      uint32_t mrc = ReadMasterMessage(&message, 0);
      if (mrc == 0) {
        if (message.type() == kCancelCommand && message.id() == jobId_) {
          LOGGER_LOG(logger_, kSrc, "NormalJob \"%s\" has been canceled...", id);
          SendRequest(Worker(), message, 2000);
          MutexLock hold(lock_);
          cancelled_ = true;
        } else {
          LOGGER_ERROR(logger_, kSrc, "Unexpected message on master channel...");
        }
      }
    }
    if (channels[1] && Ready(rev[1])) {
      ReadProgress();
      if (hintsExpected) {
        Status hints;
        hints.set_id(jobId_);
        if (FillProxyHints(&hints, expected)) {
          SendStatus(hints);
          hintsExpected = false;
          if (!(flags & kFlagReversed) || hints.state() != PrimaryProtocol::STATE_READY) CloseMaster();
          if (hints.state() != PrimaryProtocol::STATE_READY) {
            LOGGER_ERROR(logger_, kSrc, "Proxy job \"%s\" has failed to start (%u)...", id, hints.code());
            Stop();
          }
        }
      }
    }
    if (!hintsExpected && Master() != nullptr && NowSeconds() - lastPeriodic > timings_.progressSeconds) {
      lastPeriodic = NowSeconds();
      Status periodic;
      periodic.set_id(jobId_);
      if (FillFromProgress(&periodic)) SendStatus(periodic);
    }
  }
  // A proxy side that ends before its ports were known served nothing.
  hintsOutstanding_ = hintsExpected;
  SendFinalStatus(&status);
  return 0;
}

void NormalJob::SendFinalStatus(Status* status) {
  const uint32_t flags = request_.flags();
  bool cancelled = Cancelled();
  status->clear_code();
  bool cleanup = IsCleanupJob(flags);
  if (!FillFromProgress(status)) {
    // Nothing reported: a job is never taken as done without word from its worker. A cleanup
    // has nothing to report where it only drops files (a source's bases, a target's disks).
    const auto ended = cleanup ? PrimaryProtocol::STATE_DONE : PrimaryProtocol::STATE_FAILED;
    status->set_state(cancelled ? PrimaryProtocol::STATE_CANCELED : ended);
    SendFinal(*status);
    return;
  }
  ProgressMap progress = Progress();
  const ProgressEntry* stopped = nullptr;
  for (const auto& item : progress) {
    const ProgressEntry& e = item.second;
    bool complete = cleanup || e.total == e.done || (flags & kFlagIgnoreErrors);
    if (e.total != e.done)
      LOGGER_DEBUG(logger_, kSrc, "Progress job \"%s\" has failed [%u:%llu:%llu]...", jobId_.c_str(),
                   e.status != 0 ? 1u : 0u, static_cast<unsigned long long>(e.total),
                   static_cast<unsigned long long>(e.done));
    if (e.status != 0 || !complete) {
      stopped = &e;
      break;
    }
  }
  if (stopped == nullptr && hintsOutstanding_ && !cancelled) {
    status->set_state(PrimaryProtocol::STATE_FAILED);
    status->set_code(JobCode::kReadFailed);
  } else if (stopped == nullptr) {
    status->set_state(cancelled ? PrimaryProtocol::STATE_CANCELED : PrimaryProtocol::STATE_DONE);
  } else if (cancelled) {
    status->set_state(PrimaryProtocol::STATE_CANCELED);
  } else {
    status->set_state(PrimaryProtocol::STATE_FAILED);
    if (stopped->status == 0) status->set_code(JobCode::kDiskIncomplete);
  }
  SendFinal(*status);
}

void NormalJob::OnFinished() {
  progress_.clear();
  Job::OnFinished();
}

// ---------------------------------------------------------------- ReverseJob

ReverseJob::ReverseJob(Logger* logger, const std::string& jobId, uint16_t servicePort, const JobTimings& timings)
    : Job(logger, jobId, servicePort, timings) {}

ReverseJob::~ReverseJob() {
  Join(true);
  DeleteChannel(frontend_, kCloseDrainSeconds);
}

void ReverseJob::SendFrontendCancel() {
  if (frontend_ == nullptr) return;
  Request cancel;
  cancel.set_id(jobId_);
  cancel.set_type(kCancelCommand);
  SendRequest(frontend_, cancel, 2000);
}

uint32_t ReverseJob::RunJob() {
  Status status;
  status.set_id(jobId_);
  status.set_state(PrimaryProtocol::STATE_FAILED);
  const char* id = jobId_.c_str();
  if (!AcceptRequest(&status, false)) return 1;

  const bool cleanup = IsCleanupJob(request_.flags());
  std::unique_ptr<MessageReader> frontReader;
  uint32_t code = InitiateOtherSide(&request_, true, &frontend_, &frontReader);
  if (code != 0) {
    LOGGER_ERROR(logger_, kSrc, "Job \"%s\" failed to initiate reverse mode...", id);
    status.set_code(code);
    SendFinal(status);
    return code;
  }
  // A cleanup answered by the frontend leaves no frontend channel.
  const bool frontendCleanedUp = cleanup && frontend_ == nullptr;
  bool attached = WaitForWorker();
  if (!IsRunning()) {
    LOGGER_ERROR(logger_, kSrc, "Job \"%s\" canceled...", id);
    SendFrontendCancel();
    status.set_code(JobCode::kCancelledEarly);
    SendFinal(status);
    return 3;
  }
  uint32_t rc = attached ? SendRequest(Worker(), request_) : 0;
  if (!attached || rc != 0) {
    if (!attached)
      LOGGER_ERROR(logger_, kSrc, "Job \"%s\" handler wait timeout...", id);
    else
      LOGGER_ERROR(logger_, kSrc, "Failed to forward job \"%s\" request to handler (%u)...", id, rc);
    SendFrontendCancel();
    status.set_code(JobCode::kNoWorker);
    SendFinal(status);
    return 2;
  }
  bool frontendFinished = false;
  uint8_t drop[4096];
  while (IsRunning() && (Worker() != nullptr || frontend_ != nullptr)) {
    DropRetired();
    DataChannel* channels[3] = {Master(), Worker(), frontend_};
    short rev[3] = {0, 0, 0};
    const bool masterBuffered = MasterBuffered();
    const bool buffered = masterBuffered || (frontReader && frontReader->HasBufferedData());
    int n = PollChannels(channels, rev, 3, buffered ? 0 : timings_.pollMs);
    if (n < 0 && errno != EINTR) {
      LOGGER_ERROR(logger_, kSrc, "Socket(s) poll error (%d)...", errno);
      lastError_ = static_cast<uint32_t>(errno);
      Stop();
      break;
    }
    if (channels[0] && (Ready(rev[0]) || masterBuffered)) {
      Request message;
      if (ReadMasterMessage(&message, 0) == 0) {
        if (message.type() == kCancelCommand && message.id() == jobId_) {
          LOGGER_LOG(logger_, kSrc, "ReverseJob \"%s\" has been canceled...", id);
          if (frontend_) SendRequest(frontend_, message, 2000);
          MutexLock hold(lock_);
          cancelled_ = true;
        } else {
          LOGGER_ERROR(logger_, kSrc, "Unexpected message on master channel...");
        }
      }
    }
    if (channels[1] && Ready(rev[1])) {
      for (;;) {
        int64_t got = channels[1]->Read(drop, sizeof drop);
        if (got > 0) continue;
        if (got == 0) {
          LOGGER_DEBUG(logger_, kSrc, "Handler channel has been closed...");
          CloseWorker();
          break;
        }
        uint32_t err = channels[1]->LastError(got);
        if (err == kChannelInterrupted) continue;
        if (err != kChannelWouldBlock) {
          LOGGER_ERROR(logger_, kSrc, "Failed to read from the handler channel (%u)...", err);
          lastError_ = err;
          CloseWorker();
        }
        break;
      }
    }
    if (channels[2] && frontReader && (Ready(rev[2]) || frontReader->HasBufferedData())) {
      Status front;
      uint32_t frc = ReceiveStatus(frontReader.get(), &front);
      if (frc == 0) {
        frontReader->Reset();
        if (IsFinalState(front.state())) {
          SendFinal(front);
          frontendFinished = true;
          Stop();
        } else {
          SendStatus(front);
        }
      } else if (frc != 11 && frc != 4) {
        LOGGER_ERROR(logger_, kSrc, "Failed to read status on frontend channel (%u)...", frc);
        lastError_ = frc;
        frontReader.reset();
        DeleteChannel(frontend_, kCloseDrainSeconds);
        frontend_ = nullptr;
        Stop();
      }
    }
  }
  if (!frontendFinished) {
    status.clear_code();
    if (Cancelled()) {
      status.set_state(PrimaryProtocol::STATE_CANCELED);
    } else if (frontendCleanedUp && lastError_ == 0) {
      status.set_state(PrimaryProtocol::STATE_DONE);
    } else {
      // Without a final word from the frontend the job did not succeed.
      status.set_state(PrimaryProtocol::STATE_FAILED);
      status.set_code(lastError_ != 0 ? MapConnectionError(lastError_) : 1);
    }
    SendFinal(status);
  }
  return 0;
}

void ReverseJob::OnFinished() { Job::OnFinished(); }

uint32_t ReverseJob::Run() {
  uint32_t rc = RunJob();
  EndFinal();
  Stop();
  DeleteChannel(frontend_, kCloseDrainSeconds);
  frontend_ = nullptr;
  CloseAll();
  return rc;
}
