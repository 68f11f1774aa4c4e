/*
 * Waits on the master channel for one action request, checks that it is meant for this worker and
 * complete enough for its type, and runs one handler for it. Run receives the frame and prepares a
 * failure status, which Dispatch passes to the handler or sends itself when it refuses the
 * request. Handlers share the master channel and the work buffer given to the engine. Clearing the
 * running flag ends the loop, so no second request is handled. Channel forwarding and leaf names
 * are separate helpers.
 */
#include "worker/action_engine.h"

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <openssl/crypto.h>

#include "PrimaryProtocol.pb.h"
#include "common/control_messages.h"
#include "common/data_channel.h"
#include "common/logger.h"
#include "common/message_framing.h"
#include "fbb/stream/fifo_stream_in.h"
#include "platform/env.h"
#include "platform/net.h"
#include "primary_constants.h"
#include "primary_rules.h"
#include "worker/command_action.h"
#include "worker/index_objects_action.h"
#include "worker/proxy_connect_action.h"
#include "worker/vss_snapshot_handler.h"

using PrimaryProtocol::Request;
using PrimaryProtocol::Status;

namespace {

constexpr uint32_t kForwardRounds = 8;
constexpr int kWritableWaitMs = 200;
constexpr uint32_t kRawHostDiskMask = 7;
constexpr size_t kRequestReadBuffer = 4096;

// With these two codes the channel is still usable and merely could not move data now, so callers
// try again instead of giving up.
bool IsRetryable(uint32_t code) {
  return code == kChannelInterrupted || code == kChannelWouldBlock;
}

// Wipes the secrets a request may carry once the action no longer needs them.
void WipeSecrets(Request* request) {
  // mutable_execute_request would create the part if it were absent, so requests without one leave
  // here.
  if (!request->has_execute_request()) return;
  std::string* password = request->mutable_execute_request()->mutable_password();
  // Clearing a string only resets its length and leaves the characters in memory, so they are
  // overwritten first.
  if (!password->empty()) OPENSSL_cleanse(&(*password)[0], password->size());
  password->clear();
}

}  // namespace

uint32_t ActionHandler::Send(const Status& status) {
  return SendStatus(master_, status, buffer_, size_);
}

// The cap on rounds gives control back to the caller even when the source never runs dry. With a
// 16384-byte buffer one call moves at most 8 * 16384 = 131072 bytes.
uint32_t ForwardChannelData(DataChannel* from, DataChannel* to, uint8_t* buffer, uint32_t size) {
  for (uint32_t round = 0; round < kForwardRounds; ++round) {
    int64_t got = from->Read(buffer, size);
    if (got == 0) return kChannelPeerClosed;
    if (got < 0) {
      uint32_t err = from->LastError(got);
      return IsRetryable(err) ? 0 : err;
    }
    int64_t done = 0;
    // A write may take only part of the chunk: of 1000 bytes read, a write of 600 leaves 400 to
    // send from offset 600. The chunk has already left the source, so returning early without an
    // error would lose the rest.
    while (done < got) {
      int64_t put = to->Write(buffer + done, static_cast<size_t>(got - done));
      if (put > 0) {
        done += put;
        continue;
      }
      uint32_t err = to->LastError(put);
      if (!IsRetryable(err)) return err;
      short revents = 0;
      // A timeout is no error here; the loop simply tries the write again. Only a failed poll
      // other than an interrupted one ends the transfer.
      if (net::PollOne(to->NativeSocket(), POLLOUT, kWritableWaitMs, &revents) < 0 &&
          errno != EINTR) {
        return static_cast<uint32_t>(errno);
      }
    }
    // A read that did not fill the buffer suggests that the source is drained for now, so another
    // read is spared.
    if (static_cast<uint64_t>(got) < size) break;
  }
  return 0;
}

// A name that is already set is kept. Otherwise trailing separators of both kinds are dropped
// first: "/srv/data/" gives end 9 and start 5, hence "data". An empty path also gives "root".
void GetLeafName(const std::string& path, std::string* name) {
  if (!name->empty()) return;
  size_t end = path.size();
  while (end > 0 && (path[end - 1] == '/' || path[end - 1] == '\\')) --end;
  size_t start = end;
  while (start > 0 && path[start - 1] != '/' && path[start - 1] != '\\') --start;
  *name = end > start ? path.substr(start, end - start) : "root";
}

// The order of the tests decides when a request carries several parts: a command wins over
// folders, and folders win over volumes.
uint32_t LinuxActionType(const Request& request) {
  if (request.has_execute_request()) return kExecuteCommand;
  if (request.folders_size() > 0) return kIndexObjectsCommand;
  if (request.volumes_size() > 0) {
    // One hint with a snapshot id is enough to make the whole request a deletion.
    for (const auto& hint : request.volumes())
      if (hint.has_snapshot_id()) return kDeleteSnapshotCommand;
    return kCreateSnapshotCommand;
  }
  return 0;
}

ActionEngine::ActionEngine(std::string worker_id, uint8_t* buffer, uint32_t size, RunFlag* running)
    : worker_id_(std::move(worker_id)), buffer_(buffer), size_(size), running_(running) {}

int ActionEngine::Run(DataChannel* master) {
  GOOGLE_PROTOBUF_VERIFY_VERSION;
  if (buffer_ == nullptr || size_ == 0) {
    LOG_ERROR(LogSource::Action, "Memory allocation failure...");
    return kActionNoMemory;
  }
  // The request may carry a password: its bytes are read into a buffer of
  // our own, wiped when the engine ends.
  std::vector<uint8_t> frame_bytes(kRequestReadBuffer);
  // Declared after the vector, so it is destroyed before it, while the bytes still exist. This
  // covers each return below.
  struct Wipe {
    std::vector<uint8_t>* bytes;
    ~Wipe() { OPENSSL_cleanse(bytes->data(), bytes->size()); }
  } wipe{&frame_bytes};
  MessageReader reader(master, frame_bytes.data(), frame_bytes.size());
  if (running_->load() == 0) return kActionStopped;
  int result = 0;
  while (running_->load() != 0) {
    short revents = 0;
    // Bytes that the channel already holds no longer make the socket readable, so a poll could
    // wait although data is there.
    int polled = master->HasPending() ? 1
                                      : net::PollOne(master->NativeSocket(), POLLIN,
                                                     static_cast<int>(poll_ms), &revents);
    if (polled < 0) {
      if (errno == EINTR) continue;
      result = errno;
      LOG_ERROR(LogSource::Action, "Socket poll failure (%d)...", result);
      running_->store(0);
      break;
    }
    result = polled;
    // A timeout only leads back to the flag, so a stop is noticed after about poll_ms at the
    // latest while the engine waits.
    if (polled == 0) continue;
    Request request;
    uint32_t rc = ReceiveRequest(&reader, &request);
    if (rc == kChannelWouldBlock || rc == kChannelInterrupted) continue;
    if (rc != 0) {
      LOG_ERROR(LogSource::Action, "Failed to consume action request (%d)...",
                static_cast<int>(rc));
      running_->store(0);
      return static_cast<int>(rc);
    }
    Status status;
    status.set_id(request.id());
    // Failure is the preset, so a path that sends the status without changing it reports a
    // failure.
    status.set_state(PrimaryProtocol::STATE_FAILED);
    status.set_code(kCodeFailed);
    if (request.id() != worker_id_) {
      status.set_code(kCodeInvalidRequest);
      SendStatus(master, status, buffer_, size_);
      running_->store(0);
      return kActionRan;
    }
    result = Dispatch(master, &request, &status);
    // Must come after Dispatch, because the handler reads the password from this same request.
    WipeSecrets(&request);
    running_->store(0);
  }
  return result;
}

int ActionEngine::AnswerPipeName(DataChannel* master, const Request& request, Status* status) {
  const auto& raw = request.source().raw();
  if ((raw.type() & 0x80u) == 0) {
    LOG_ERROR(LogSource::Fbb, "Failed source endpoint (fifo)...");
    return kActionRan;
  }
  if (request.folders_size() == 0) {
    LOG_ERROR(LogSource::Fbb, "Invalid Folders request (fifo)...");
    return kActionRan;
  }
  const auto& pair = request.folders(0);
  if (pair.id().empty()) {
    LOG_ERROR(LogSource::Fbb, "FoldersPair id is null or empty (fifo)...");
    return kActionRan;
  }
  if (pair.src_path().empty()) {
    LOG_ERROR(LogSource::Fbb, "FoldersPair src_path is null or empty (fifo)...");
    return kActionRan;
  }
  std::string name, fifo, cwd;
  // Both names are derived from the same id and source path, and both must be valid before an
  // answer is given.
  if (!BuildPipeName(pair.id(), pair.src_path(), &name) ||
      !fbb::FifoStreamIn::PipeName(pair.id(), pair.src_path(), &fifo)) {
    // A name that would reach outside one plain component is refused.
    status->set_code(kCodeInvalidRequest);
    SendStatus(master, *status, buffer_, size_);
    return kActionRan;
  }
  // On Linux the stream goes into the FIFO that the folder chain makes in this worker folder,
  // not into a Windows pipe name.
  if (Env::Current()->GetCwd(&cwd) == 0) name = cwd + "/" + fbb::kPipeFolder + "/" + fifo;
  // When the working folder cannot be read, the name from BuildPipeName is sent instead.
  status->set_address(name);
  status->clear_code();
  status->set_state(PrimaryProtocol::STATE_DONE);
  SendStatus(master, *status, buffer_, size_);
  return kActionRan;
}

// Works in two steps: the first switch checks what each type needs, the second builds the handler.
// A new action needs an entry in both, since the second switch treats the remaining types as
// snapshots.
int ActionEngine::Dispatch(DataChannel* master, Request* request, Status* status) {
  uint32_t type = request->type();
  if (type == kPipeNameCommand) return AnswerPipeName(master, *request, status);
  // Only the local type changes. The mapped action then passes the same checks as one requested
  // directly.
  if (type == kLinuxActionCommand) type = LinuxActionType(*request);

  bool valid = true;
  switch (type) {
    case kExecuteCommand:
      break;
    case kIndexObjectsCommand:
      // Only the low three bits count: 0x81 & 7 is 1 and passes, 0x82 & 7 is 2 and is refused.
      valid = request->folders_size() > 0 && request->disks_size() == 0 && request->has_source() &&
              (request->source().raw().type() & kRawHostDiskMask) == 1;
      break;
    case kProxyConnectCommand:
      // Only the low 16 bits form a port, so 65536 counts as 0 and is refused.
      valid = request->proxies_size() > 0 && !request->proxies(0).host().empty() &&
              (request->proxies(0).port() & 0xFFFFu) != 0;
      break;
    case kCreateSnapshotCommand:
    case kDeleteSnapshotCommand:
      valid = request->volumes_size() > 0;
      break;
    default:
      LOG_ERROR(LogSource::Action, "Unexpected action (%u)...", request->type());
      status->set_code(kCodeInvalidRequest);
      if (master->IsOpen()) SendStatus(master, *status, buffer_, size_);
      return kActionUnexpected;
  }
  if (!valid) {
    status->set_code(kCodeInvalidRequest);
    if (master->IsOpen()) SendStatus(master, *status, buffer_, size_);
    return kActionBadRequest;
  }

  std::unique_ptr<ActionHandler> handler;
  switch (type) {
    case kExecuteCommand:
      handler.reset(new (std::nothrow) CommandAction(master, buffer_, size_));
      break;
    case kIndexObjectsCommand:
      handler.reset(new (std::nothrow) IndexObjectsAction(master, buffer_, size_));
      break;
    case kProxyConnectCommand:
      handler.reset(new (std::nothrow) ProxyConnectAction(master, buffer_, size_));
      break;
    default:
      // Only the two snapshot types can get here, and the last argument tells creation from
      // deletion.
      handler.reset(new (std::nothrow)
                        VssSnapshotHandler(master, buffer_, size_, type == kCreateSnapshotCommand));
      break;
  }
  // The nothrow allocations above give null instead of throwing, so the master can still be told.
  if (!handler) {
    LOG_ERROR(LogSource::Action, "Memory allocation error...");
    status->set_code(kCodeOutOfMemory);
    if (master->IsOpen()) SendStatus(master, *status, buffer_, size_);
    return kActionNoMemory;
  }
  handler->Execute(*request, status, running_);
  if (type == kCreateSnapshotCommand || type == kDeleteSnapshotCommand) master->Close();
  return kActionRan;
}
