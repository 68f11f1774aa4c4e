/*
 * Runs one loop over the master channel, a loopback listener and its accepted connections. Init
 * must succeed first: it creates the secret and the listening port that Run relies on. Each proxy
 * connection yields one request, which passes the id, token, device and cartridge checks before a
 * handler takes over its channel. The job table owns the handlers and the device table owns the
 * entries they point to, so jobs are always removed before devices. Run reaps finished jobs,
 * reports idleness to the master and ends in Cleanup.
 */
#include "tape/tape_engine.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <poll.h>

#include <cerrno>
#include <new>
#include <stdexcept>

#include "common/control_messages.h"
#include "common/data_channel.h"
#include "common/logger.h"
#include "common/message_framing.h"
#include "common/socket_channel.h"
#include "message_fields.h"
#include "name_rules.h"
#include "platform/coding.h"
#include "platform/env.h"
#include "platform/net.h"
#include "primary_constants.h"
#include "primary_rules.h"
#include "tape/changer_wrapper.h"
#include "tape/media_changer_handler.h"
#include "tape/tape_drive_handler.h"
#include "tape/tape_status.h"
#include "tape/threaded_handler.h"

namespace {

// A failure answer to a type 19 job has the shape of its 57-byte progress
// record: all zero but the u16 status at offset 54.
constexpr size_t kJobRecordSize = 57;
// The status fills bytes 54 and 55, so byte 56, the last of the record, stays zero.
constexpr size_t kJobRecordStatusOffset = 54;
// A proxy channel closed by the engine waits this long for the peer.
constexpr int kProxyDrainSeconds = 2;

// The object is never deleted, so the reference stays valid until the process ends and callers can
// read default fields without a null check.
const PrimaryProtocol::Request_TapeEndpoint& EmptyTapeEndpoint() {
  static const PrimaryProtocol::Request_TapeEndpoint* empty =
      new PrimaryProtocol::Request_TapeEndpoint();
  return *empty;
}

// Null until a factory is installed; until then job types 18 and 19 are answered with
// kTapeNotSupported.
std::atomic<TapeJobFactory> g_jobFactory{nullptr};

}  // namespace

void SetTapeJobFactory(TapeJobFactory factory) { g_jobFactory.store(factory); }

// Must pick the same side as RequestTapeEndpoint for the same flag. With a source that has no tape
// endpoint and a target that has one, false gives the target and true gives the source.
const PrimaryProtocol::Request_Endpoint& RequestEndpoint(const PrimaryProtocol::Request& request,
                                                         bool sourceWhenPresent) {
  if (request.has_source() && (sourceWhenPresent || request.source().has_tape()))
    return request.source();
  return request.target();
}

// The result points into the request or to the shared empty endpoint, so the request must outlive
// it.
const PrimaryProtocol::Request_TapeEndpoint& RequestTapeEndpoint(
    const PrimaryProtocol::Request& request, bool sourceWhenPresent, uint32_t* side) {
  const bool source = request.has_source() && (sourceWhenPresent || request.source().has_tape());
  const PrimaryProtocol::Request_Endpoint& ep = source ? request.source() : request.target();
  // A chosen side without a tape endpoint reports 0, and the other side is not tried: with the
  // flag set, a tapeless source gives 0 even if the target has a tape endpoint.
  if (side) *side = ep.has_tape() ? (source ? 1 : 2) : 0;
  return ep.has_tape() ? ep.tape() : EmptyTapeEndpoint();
}

TapeEngine::TapeEngine(const std::string& certificateFile, const std::string& logFolder,
                       Logger* logger, std::atomic<uint8_t>* running)
    : certificate_file_(certificateFile),
      log_folder_(logFolder),
      logger_(logger),
      running_(running) {}

// After Run this is a second Cleanup; it finds the socket at -1 and both tables empty, so nothing
// is released twice.
TapeEngine::~TapeEngine() { Cleanup(); }

bool TapeEngine::Init() {
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  // Both buffers get their full 64 bytes here, which the later comparison of kTokenBytes depends
  // on.
  engine_secret_.assign(kSecretBytes, 0);
  endpoint_token_.assign(kTokenBytes, 0);
  if (Env::Current()->RandomBytes(engine_secret_.data(), engine_secret_.size()) != 0) {
    LOGGER_ERROR(logger_, LogSource::Tape, "Memory allocation error...");
    return false;
  }
  int fd = -1;
  // Port 0 lets the system choose a free port; LocalPort reads the choice back for ProxyPort.
  int rc = net::ListenTcp("127.0.0.1", 0, kListenBacklog, &fd);
  if (rc != 0) {
    // The address errors come from the bind; anything else from the listen.
    if (rc == EADDRINUSE || rc == EACCES || rc == EADDRNOTAVAIL)
      LOGGER_ERROR(logger_, LogSource::Tape, "Failed to bind proxy socket (%d)...", rc);
    else
      LOGGER_ERROR(logger_, LogSource::Tape, "Failed to listen on proxy socket (%d)...", rc);
    return false;
  }
  listen_socket_ = fd;
  proxy_port_ = net::LocalPort(fd);
  if (proxy_port_ == 0) {
    LOGGER_ERROR(logger_, LogSource::Tape, "Failed to get socket port (%d)...", errno);
    net::Shutdown(listen_socket_, SHUT_RDWR);
    net::CloseSocket(listen_socket_);
    // Resetting to -1 keeps Cleanup from closing the same descriptor number again.
    listen_socket_ = -1;
    return false;
  }
  return true;
}

void TapeEngine::Cleanup() {
  LOGGER_DEBUG(logger_, LogSource::Tape, "TapeEngine cleanup all jobs...");
  if (listen_socket_ >= 0) {
    net::Shutdown(listen_socket_, SHUT_RDWR);
    net::CloseSocket(listen_socket_);
    listen_socket_ = -1;
  }
  // RemoveJob changes only the job table, so this walk over the device table stays valid. An entry
  // whose job is already gone is simply skipped.
  for (auto& d : device_table_) RemoveJob(d.second->jobId);
  // Handlers not bound to a device any more still end before their devices go.
  while (!job_table_.empty()) RemoveJob(job_table_.begin()->first);
  // Comes last because handlers hold raw pointers to these entries.
  device_table_.clear();
}

// Hashes the secret plus the endpoint's fields, then the secret plus that digest. With store set
// the result becomes the engine's token; otherwise it is compared with the stored one. False means
// either a mismatch or a failed digest.
bool TapeEngine::ComputeEndpointToken(const PrimaryProtocol::Request_TapeEndpoint& ep, bool store) {
  std::string covered(engine_secret_.begin(), engine_secret_.end());
  covered += ep.endpoint_id();
  covered += TapeDevicePath(ep);
  for (const std::string& d : ep.devices()) covered += d;
  // Numbers go in as four bytes, lowest first, so a block size of 65536 adds 00 00 01 00. Changing
  // the order or set of fields changes every token.
  AppendLe32(&covered, ep.block_size());
  AppendLe32(&covered, ep.compression() ? 1 : 0);
  unsigned char inner[EVP_MAX_MD_SIZE];
  unsigned char token[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  std::string outer(engine_secret_.begin(), engine_secret_.end());
  if (!EVP_Digest(covered.data(), covered.size(), inner, &len, EVP_sha512(), nullptr)) {
    LOGGER_ERROR(logger_, LogSource::Tape, "Memory allocation error...");
    return false;
  }
  // Uses the length the first digest reported: 64 bytes for SHA-512, making 128 bytes with the
  // secret.
  outer.append(reinterpret_cast<const char*>(inner), len);
  if (!EVP_Digest(outer.data(), outer.size(), token, &len, EVP_sha512(), nullptr) ||
      len != kTokenBytes) {
    LOGGER_ERROR(logger_, LogSource::Tape, "Memory allocation error...");
    return false;
  }
  if (store) {
    endpoint_token_.assign(token, token + kTokenBytes);
    return true;
  }
  // CRYPTO_memcmp takes the same time wherever the first difference lies, and returns 0 on
  // equality.
  return CRYPTO_memcmp(token, endpoint_token_.data(), kTokenBytes) == 0;
}

// Only fills the status; Run sends it. The source endpoint is used whenever it is present, even
// without a tape endpoint, unlike the token check on proxy requests.
void TapeEngine::HandleMasterRequest(const PrimaryProtocol::Request& request,
                                     PrimaryProtocol::Status* status) {
  status->set_id(request.id());
  const PrimaryProtocol::Request_TapeEndpoint& ep = RequestTapeEndpoint(request, true, nullptr);
  // Before the first proxy request nothing is fixed, so nothing can match.
  if (endpoint_id_.empty() || !ComputeEndpointToken(ep, false)) {
    LOGGER_ERROR(logger_, LogSource::Tape, "Mismatching endpoint access token \"%s\"...",
                 ep.endpoint_id().c_str());
    status->set_state(PrimaryProtocol::STATE_FAILED);
    status->set_code(kTapeInvalidRequest);
    return;
  }
  if (request.type() == kDetachEndpointCommand) {
    LOGGER_DEBUG(logger_, LogSource::TapeTrace, "kDetachEndpointCommand %s...",
                 request.id().c_str());
    status->set_state(PrimaryProtocol::STATE_DONE);
    // Clearing the flag does not cut off the answer: Run writes this status before it tests the
    // flag again.
    running_->store(0);
    return;
  }
  LOGGER_ERROR(logger_, LogSource::Tape, "Unexpected command received (%lu)...",
               static_cast<unsigned long>(request.type()));
  status->set_state(PrimaryProtocol::STATE_FAILED);
  status->set_code(kTapeInvalidRequest);
}

// Answers in the form the request type expects. The channel stays with the caller, who still has
// to delete it.
void TapeEngine::SendFailure(DataChannel* channel, const PrimaryProtocol::Request& request,
                             uint16_t code) {
  if (request.type() == kJobCommand19) {
    uint8_t record[kJobRecordSize] = {};
    // Low byte first: code 0x0102 puts 02 at offset 54 and 01 at offset 55.
    record[kJobRecordStatusOffset] = static_cast<uint8_t>(code);
    record[kJobRecordStatusOffset + 1] = static_cast<uint8_t>(code >> 8);
    size_t sent = 0;
    // A write may take only part of the record, so the rest is offered again: at once after an
    // interruption, after 200 ms when the channel is full. Any other error gives up without a log
    // line.
    while (sent < sizeof record) {
      int64_t n = channel->Write(record + sent, sizeof record - sent);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      uint32_t err = channel->LastError(n);
      if (err == kChannelInterrupted) continue;
      if (err != kChannelWouldBlock) return;
      Env::Current()->SleepMillis(kReadRetryMs);
    }
    return;
  }
  PrimaryProtocol::Status status;
  status.set_id(request.id());
  status.set_state(PrimaryProtocol::STATE_FAILED);
  status.set_code(code);
  uint32_t rc = WriteDelimitedStatus(channel, status, nullptr, 0);
  if (rc != 0)
    LOGGER_ERROR(logger_, LogSource::Tape, "Failed to send response (%d)...", static_cast<int>(rc));
}

// Returns false only when a successful probe finds the drive empty. Every doubt, such as a held
// lock or a failed open, counts as full so that the request goes on to its handler.
bool TapeEngine::DriveHoldsCartridge(const PrimaryProtocol::Request& request) {
  const PrimaryProtocol::Request_TapeEndpoint& ep = RequestTapeEndpoint(request, false, nullptr);
  // A changer command closes the device at its end under the changer's lock:
  // the device is looked at only with that lock held. A held lock means a
  // command runs, and it knows better than a probe.
  auto known = device_table_.find(TapeDevicePath(ep));
  TapeDeviceEntry* changer = known != device_table_.end() ? known->second.get() : nullptr;
  // A changer not yet in the table is opened first, because the lock needs an entry to work on.
  if (changer == nullptr && OpenChangerDevice(request, &changer) != kTapeOk) return true;
  DeviceLockTry lock(changer);
  // Opened again under the lock, since a changer command may have closed the device between the
  // lookup and the lock.
  if (!lock.Held() || OpenChangerDevice(request, &changer) != kTapeOk) return true;
  MediaChanger::WinChangerWrapper wrapper(logger_);
  if (!wrapper.Open(changer->device, changer->devicePath)) {
    LOGGER_ERROR(logger_, LogSource::Tape, "Failed to initialize media changer %s...",
                 changer->devicePath.c_str());
    return true;
  }
  // Starts as full, so only an explicit 0 from the probe reports an empty drive.
  uint8_t full = 1;
  const uint32_t element = DecodeTapeElement(ep.element()).number;
  if (wrapper.IsDriveFull(element, &full) != kTapeOk) return true;
  return full != 0;
}

// True means a handler now has the channel; false means the caller must delete it. Failures are
// answered here before returning.
bool TapeEngine::HandleProxyRequest(DataChannel* channel) {
  PrimaryProtocol::Request request;
  // An upload request is only peeked at and left in the channel for its handler; any other type is
  // read again below, this time consuming it.
  uint32_t rc = PeekDelimitedRequest(channel, &request);
  const bool upload = rc == 0 && request.type() == kUploadObjectFileCommand;
  if (!upload) {
    // Drops whatever the peek parsed, so the real read starts from an empty message.
    request.Clear();
    MessageReader reader(channel);
    // Eleven attempts with 200 ms between them spend at most 2 seconds sleeping before the request
    // fails. Only a would-block result is retried.
    for (uint32_t attempt = 0; attempt < kReadAttempts; ++attempt) {
      if (attempt) Env::Current()->SleepMillis(kReadRetryMs);
      rc = ReadDelimitedMessage(&reader, &request, kFramePreAuthMaxLength);
      if (rc != kChannelWouldBlock) break;
    }
    // This code reaches only the log; the peer is answered with kTapeBadArguments like for any
    // other read failure.
    if (rc == 0 && (!request.has_id() || !request.has_type())) rc = kTapeNotSupported;
  }
  if (rc != 0) {
    LOGGER_ERROR(logger_, LogSource::Tape, "Failed to read message on proxy channel (%d)...",
                 static_cast<int>(rc));
    SendFailure(channel, request, kTapeBadArguments);
    return false;
  }
  // The id names the handler's log file: one plain name only.
  if (!IsPlainName(request.id())) {
    LOGGER_ERROR(logger_, LogSource::Tape, "Invalid request id in proxy request...");
    SendFailure(channel, request, kTapeInvalidRequest);
    return false;
  }
  const PrimaryProtocol::Request_TapeEndpoint& ep = RequestTapeEndpoint(request, false, nullptr);
  // While no endpoint id is fixed the token is stored rather than compared; later requests must
  // produce the same token.
  if (!ComputeEndpointToken(ep, endpoint_id_.empty())) {
    LOGGER_ERROR(logger_, LogSource::Tape, "Mismatching endpoint access token \"%s\"...",
                 ep.endpoint_id().c_str());
    SendFailure(channel, request, kTapeInvalidRequest);
    return false;
  }
  uint16_t code = CheckEndpointDevices(ep);
  if (code != kTapeOk) {
    LOGGER_ERROR(logger_, LogSource::Tape, "Init tape lib error \"%s\" (%d)...",
                 ep.endpoint_id().c_str(), code);
    SendFailure(channel, request, code);
    // Devices that fail the check end the whole engine, whereas a wrong token rejects just this
    // request.
    running_->store(0);
    return false;
  }
  // Asks the changer only when the endpoint lists devices and the request addresses a drive
  // element; a standalone drive has no changer to ask.
  if (ep.devices_size() > 0 && DecodeTapeElement(ep.element()).kind == kTapeElementDrive &&
      !DriveHoldsCartridge(request)) {
    SendFailure(channel, request, kTapeNoMedia);
    return false;
  }
  LOGGER_DEBUG(logger_, LogSource::TapeTrace, "Command 0x%02x, request_id = %s ...", request.type(),
               request.id().c_str());
  const PrimaryProtocol::Request_Endpoint& routed = RequestEndpoint(request, true);
  // A tape endpoint without a device list is a single drive without a changer, so all its commands
  // go to the drive handler.
  const bool standalone = routed.has_tape() && routed.tape().devices_size() == 0;
  // In a library, initialising without a repository and managing cartridges go to the changer;
  // initialising with a repository needs the tape itself and goes to the drive.
  if (!standalone && ((request.type() == kInitEndpointCommand && !routed.has_repository()) ||
                      request.type() == kManageCartridgeCommand)) {
    code = StartMediaChangerHandler(request, channel);
  } else {
    TapeDeviceEntry* entry = nullptr;
    code = OpenDriveDevice(request, &entry);
    if (code == kTapeOk) {
      ThreadedHandler* handler = nullptr;
      if (request.type() == kJobCommand18 || request.type() == kJobCommand19) {
        // Loaded once into a local, so the null test and the call see the same pointer even if the
        // factory is replaced meanwhile.
        TapeJobFactory factory = g_jobFactory.load();
        if (factory == nullptr) {
          LOGGER_ERROR(logger_, LogSource::Tape, "Tape jobs are not served by this build...");
          code = kTapeNotSupported;
        } else {
          handler = factory(entry, certificate_file_, log_folder_);
          if (handler == nullptr) code = kTapeNoMemory;
        }
      } else {
        handler = new (std::nothrow) TapeDriveHandler(logger_, entry);
        if (handler == nullptr) code = kTapeNoMemory;
      }
      // RegisterJob owns the handler from here on, whether or not it succeeds, so it must not be
      // deleted here.
      if (handler) code = RegisterJob(request, channel, handler, entry);
    }
  }
  if (code != kTapeOk) {
    SendFailure(channel, request, code);
    return false;
  }
  return true;
}

uint16_t TapeEngine::StartMediaChangerHandler(const PrimaryProtocol::Request& request,
                                              DataChannel* channel) {
  TapeDeviceEntry* changer = nullptr;
  uint16_t code = OpenChangerDevice(request, &changer);
  if (code != kTapeOk) return code;
  const PrimaryProtocol::Request_TapeEndpoint& ep = RequestTapeEndpoint(request, false, nullptr);
  TapeDeviceEntry* drive = nullptr;
  if (request.type() == kManageCartridgeCommand &&
      DecodeTapeElement(ep.element()).kind == kTapeElementDrive) {
    // The result is not tested: if no drive entry comes back, the handler is created with a null
    // drive.
    OpenDriveDevice(request, &drive);
    // Answers busy before a handler is made, so the changer's current job is left in place.
    if (drive && drive->busy.load()) {
      LOGGER_DEBUG(logger_, LogSource::TapeTrace, "Media drive is BUSY %s (precheck)",
                   drive->devicePath.c_str());
      return kTapeBusy;
    }
  }
  MediaChangerHandler* handler = new (std::nothrow) MediaChangerHandler(logger_, changer, drive);
  if (handler == nullptr) return kTapeNoMemory;
  // The job is filed under the changer, not the drive, so it replaces the changer's previous job.
  return RegisterJob(request, channel, handler, changer);
}

// Starts the handler and makes it the device's current job. On failure the handler is destroyed
// and the channel is the caller's again.
uint16_t TapeEngine::RegisterJob(const PrimaryProtocol::Request& request, DataChannel* channel,
                                 ThreadedHandler* handler, TapeDeviceEntry* entry) {
  std::unique_ptr<ThreadedHandler> owned(handler);
  if (handler->Start(channel, request) != 0) {
    // The channel went to the handler; take it back so the caller can answer.
    handler->ReleaseChannel();
    return kTapeNoMemory;
  }
  // Ids start at 1 and are not reused, so a stale id kept in a device entry cannot name a newer
  // job.
  const uint64_t id = ++last_job_id_;
  job_table_[id] = std::move(owned);
  const uint64_t previous = entry->jobId;
  // An entry tracks one job, so its earlier one is stopped and destroyed. The new handler has
  // already started by then.
  if (previous != id) RemoveJob(previous);
  entry->jobId = id;
  entry->jobRequestId = request.id();
  return kTapeOk;
}

// Unknown ids are ignored. Run drops finished jobs without clearing the id in their device entry,
// so stale ids do arrive here.
void TapeEngine::RemoveJob(uint64_t jobId) {
  auto it = job_table_.find(jobId);
  if (it == job_table_.end()) return;
  it->second->Stop(false);
  job_table_.erase(it);
}

// Returns kTapeEngineDone on every path, including poll failures and caught exceptions. The master
// channel is not deleted here.
int TapeEngine::Run(DataChannel* master) {
  std::vector<pollfd> table(kInitialPollSlots);
  MessageReader reader(master);
  std::vector<int> connections;
  uint32_t idle = 0;
  // Adds a descriptor once, in the first free slot. When all 64 slots are taken the table grows to
  // 128 and slot 64 is used.
  auto enter = [&table](int fd) {
    pollfd* free = nullptr;
    for (pollfd& p : table) {
      if (p.fd == fd) return;
      if (p.fd < 0 && !free) free = &p;
    }
    if (!free) {
      size_t old = table.size();
      table.resize(old * 2, pollfd{-1, 0, 0});
      free = &table[old];
    }
    *free = pollfd{fd, POLLIN | POLLPRI, 0};
  };
  // Gives 0 for a descriptor that was not polled, so a connection accepted in this pass normally
  // waits for the next one.
  auto events = [&table](int fd) -> short {
    for (const pollfd& p : table) {
      if (p.fd == fd) return p.revents;
    }
    return 0;
  };
  // Hang-ups and errors count as ready, so a closed peer is read from and noticed instead of being
  // polled forever.
  const short kReady = POLLIN | POLLPRI | POLLHUP | POLLERR;
  try {
    while (running_->load()) {
      // The table is rebuilt on each pass because connections leave the list as soon as they are
      // served.
      for (pollfd& p : table) p = pollfd{-1, 0, 0};
      enter(master->NativeSocket());
      enter(listen_socket_);
      for (int c : connections) enter(c);
      int n = net::PollMany(table.data(), table.size(), poll_ms_);
      if (n < 0 && errno != EINTR) {
        LOGGER_ERROR(logger_, LogSource::Tape, "Socket(s) poll failure (%d)...", errno);
        break;
      }
      // An interrupted poll leaves no usable events; going back to the top also tests the running
      // flag again.
      if (n < 0) continue;
      // Bytes already taken from the socket would not wake poll, so the buffers are checked
      // besides the events.
      if (reader.HasBufferedData() || master->HasPending() ||
          (events(master->NativeSocket()) & kReady)) {
        idle = 0;
        bool stop = false;
        for (;;) {
          if (!reader.HasBufferedData() && !master->HasPending()) {
            uint8_t peek[32];
            // Looks for data without consuming it, and leaves the loop once nothing is waiting.
            // Other errors fall through to the read, which reports them.
            int64_t r = master->Peek(peek, sizeof peek);
            if (r < 0 && master->LastError(r) == kChannelWouldBlock) break;
          }
          PrimaryProtocol::Request request;
          uint32_t rc = ReadDelimitedMessage(&reader, &request);
          if (rc == kChannelWouldBlock) break;
          if (rc == kChannelPeerClosed) {
            LOGGER_DEBUG(logger_, LogSource::Tape, "Master channel closed... aborting...");
            stop = true;
            break;
          }
          if (rc == 0) {
            reader.Reset();
            PrimaryProtocol::Status status;
            HandleMasterRequest(request, &status);
            // The result lands in rc, so a failed answer stops the engine just like a failed read.
            rc = WriteDelimitedStatus(master, status, nullptr, 0);
            if (rc != 0)
              LOGGER_ERROR(logger_, LogSource::Tape, "Failed to send response (%d)...",
                           static_cast<int>(rc));
          }
          if (rc != 0) {
            LOGGER_ERROR(logger_, LogSource::Tape,
                         "Failed to process message on master channel (%d)...",
                         static_cast<int>(rc));
            stop = true;
            break;
          }
        }
        if (stop) break;
      }
      if (running_->load() && (events(listen_socket_) & kReady)) {
        idle = 0;
        // Takes one connection per pass; others wait in the listen backlog, which makes the next
        // poll return at once.
        int fd = net::AcceptOne(listen_socket_);
        if (fd < 0) {
          LOGGER_ERROR(logger_, LogSource::Tape,
                       "Failed to accept connection on proxy channel (%d)...", errno);
        } else {
          connections.push_back(fd);
        }
      }
      bool emptyId = false;
      // The index moves on only past idle connections; erasing a served one shifts the next into
      // its place. The flag is tested each time because a request can clear it.
      for (size_t i = 0; running_->load() && i < connections.size();) {
        const int fd = connections[i];
        if (!(events(fd) & kReady)) {
          ++i;
          continue;
        }
        idle = 0;
        SocketChannel* channel = new SocketChannel(fd);
        channel->SetDrainLimit(kProxyDrainSeconds);
        // From here the channel stands for the descriptor. Leaving it in the list would make the
        // closing loop at the end shut it a second time.
        connections.erase(connections.begin() + static_cast<long>(i));
        if (!HandleProxyRequest(channel)) {
          delete channel;
          // Ends the engine if a request fails while no endpoint is fixed and no other connection
          // waits. With a second one pending, that one still gets its turn.
          if (endpoint_id_.empty() && connections.empty()) {
            LOGGER_ERROR(logger_, LogSource::Tape, "Empty Id error...");
            emptyId = true;
            break;
          }
        }
      }
      if (emptyId) break;
      if (!running_->load()) break;
      // Finished handlers are dropped on each completed pass; erase returns the next element, so
      // the walk stays valid.
      for (auto it = job_table_.begin(); it != job_table_.end();) {
        if (!it->second->IsDone()) {
          ++it;
          continue;
        }
        it->second->Stop(false);
        it = job_table_.erase(it);
      }
      if (job_table_.empty()) {
        // Counts only while no job exists. At 2 per pass the limit of 300 takes 150 passes, about
        // 300 seconds with the default 2000 ms poll.
        idle += 2;
        if (idle >= kIdleLimit) {
          LOGGER_LOG(logger_, LogSource::Tape, "Idle timeout...");
          PrimaryProtocol::Status status;
          status.set_id(kIdleStatusId);
          status.set_state(PrimaryProtocol::STATE_IDLE);
          WriteDelimitedStatus(master, status, nullptr, 0);
          // The notice does not end the loop; counting restarts, so it is repeated for as long as
          // the quiet lasts.
          idle = 0;
        }
      }
    }
  } catch (const std::runtime_error& e) {
    LOGGER_ERROR(logger_, LogSource::Tape, "Runtime exception: %s.", e.what());
    running_->store(0);
  }
  // These were accepted but never given to a channel, so nothing else would close them.
  for (int fd : connections) {
    net::Shutdown(fd, SHUT_RDWR);
    net::CloseSocket(fd);
  }
  Cleanup();
  return kTapeEngineDone;
}
