/*
 * Serves recovery requests on a thread of its own, one per connection. Assign stores a connection
 * and wakes Run, which passes it to Serve; that waits for the request, has Dispatch check and
 * execute it, and writes the final status. Run then drops the connection and reports itself free
 * through the context's onHandlerDone. The lock guards channel_, which doubles as the busy mark,
 * while active_ is the stop signal that the waits and the mounter are given.
 */
#include "flr/flr_handler.h"

#include <poll.h>

#include <cerrno>
#include <new>

#include "common/buffered_stream.h"
#include "common/data_channel.h"
#include "common/logger.h"
#include "common/message_framing.h"
#include "flr_rules.h"
#include "platform/env.h"
#include "platform/net.h"

namespace {
constexpr uint32_t kSrc = LogSource::Flr;
constexpr int kPollSliceMs = 1000;
}  // namespace

// The base class is initialised first, so context->logger is read before the pointer is moved into
// context_.
FlrHandler::FlrHandler(std::shared_ptr<FlrContext> context)
    : RequestHandler(context->logger, kWorkBufferSize), context_(std::move(context)) {}

// The thread must have ended before channel_ and context_ are destroyed, as Run uses both; hence
// the stop and join here.
FlrHandler::~FlrHandler() {
  Stop();
  Join(false);
}

void FlrHandler::Stop() {
  // Cleared first, so that a request in progress sees the stop as well as the waiting loop in Run.
  active_ = false;
  RequestHandler::Stop();
}

bool FlrHandler::Assign(std::shared_ptr<DataChannel> channel) {
  MutexLock hold(lock_);
  // channel_ stays set while a request is being served, so a busy handler refuses a second
  // connection.
  if (channel_) return false;
  channel_ = std::move(channel);
  wakeup_->SignalAll();
  return true;
}

// Run can leave its loop with a connection assigned but never served; this lets go of it.
void FlrHandler::OnFinished() { channel_.reset(); }

uint32_t FlrHandler::Run() {
  lock_->Lock();
  while (running_) {
    while (running_ && !channel_) wakeup_->WaitForMillis(context_->timings.handlerWaitMs);
    if (!running_) break;
    // The local reference keeps the connection alive while the lock is released for serving.
    std::shared_ptr<DataChannel> channel = channel_;
    lock_->Unlock();
    Serve(channel.get());
    lock_->Lock();
    // Cleared before the callback below: once the handler is reported free, Assign must find it
    // empty. The callback also runs without the lock, which Assign takes.
    channel_.reset();
    lock_->Unlock();
    // The connection closes with its last reference.
    channel.reset();
    if (context_->onHandlerDone) context_->onHandlerDone(this, context_->onHandlerDoneArg);
    lock_->Lock();
  }
  lock_->Unlock();
  return 0;
}

void FlrHandler::Serve(DataChannel* channel) {
  // The request must come within the wait; a stopped handler gives up sooner.
  const uint64_t deadline = Env::Current()->MonotonicMillis() + context_->timings.requestWaitMs;
  MessageReader reader(channel, buffer_, static_cast<size_t>(buffer_size_));
  // The wait is done here, in slices that see a stop.
  static_cast<BufferBackedSocketStream*>(reader.Stream())->SetWaitLimits(1, kPollSliceMs);
  PrimaryProtocol::Request request;
  // 11 stands for "no request yet": the loop goes on as long as the read returns it, and any other
  // value ends the wait.
  uint32_t rc = 11;
  while (Active()) {
    if (!channel->HasPending()) {
      const uint64_t now = Env::Current()->MonotonicMillis();
      if (now >= deadline) {
        LOGGER_ERROR(logger_, kSrc, "FLR channel error/timeout (%d)...", 0);
        return;
      }
      // A poll never outlasts the deadline: with 300 ms left it waits 300, otherwise at most one
      // slice, after which Active is checked again.
      const uint64_t left = deadline - now;
      short revents = 0;
      int r = net::PollOne(channel->NativeSocket(), POLLIN,
                           static_cast<int>(left < kPollSliceMs ? left : kPollSliceMs), &revents);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        LOGGER_ERROR(logger_, kSrc, "FLR channel error/timeout (%d)...", errno);
        return;
      }
      if (r == 0) continue;
    }
    rc = ReadDelimitedMessage(&reader, &request);
    if (rc != 11) break;
  }
  if (!Active()) return;
  if (rc != 0) {
    LOGGER_ERROR(logger_, kSrc, "Failed to consume request on FLR channel (%d)...",
                 static_cast<int>(rc));
    return;
  }
  LOGGER_DEBUG(logger_, kSrc, "Processing FLR request \"%s\"...", request.id().c_str());
  PrimaryProtocol::Status status;
  status.set_id(request.id());
  // Failure is the starting state, so a command that ends early without setting one is still
  // answered as failed.
  status.set_state(PrimaryProtocol::STATE_FAILED);
  Dispatch(request, &status, channel);
  if (channel->IsOpen())
    WriteDelimitedStatus(channel, status, buffer_, static_cast<size_t>(buffer_size_));
}

namespace {

// Checks the hint for mount and unmount alike. One bad name refuses the whole request, and so does
// an empty list.
bool HintPasses(const PrimaryProtocol::Request& request) {
  if (!request.has_flr_request() || !request.flr_request().has_iscsi_hint()) return false;
  const FlrProtocol::IscsiHint& hint = request.flr_request().iscsi_hint();
  if (hint.iqns_size() == 0 || !IsValidPortal(hint.portal())) return false;
  for (const std::string& name : hint.iqns())
    if (!IsValidTargetName(name)) return false;
  return true;
}

bool ListPasses(const PrimaryProtocol::Request& request) {
  if (!request.has_flr_request() || !request.flr_request().has_list()) return false;
  const FlrProtocol::ListRequest& list = request.flr_request().list();
  return IsValidPortal(list.portal()) && IsValidTargetName(list.iqn()) &&
         IsValidBrowsePath(list.path());
}

bool SearchPasses(const PrimaryProtocol::Request& request) {
  if (!request.has_flr_request() || !request.flr_request().has_search()) return false;
  const FlrProtocol::SearchRequest& search = request.flr_request().search();
  if (search.locations_size() == 0 || !IsValidPortal(search.portal())) return false;
  for (const auto& location : search.locations()) {
    if (IsValidTargetName(location.labeled_item().id()) && !IsValidBrowsePath(location.path()))
      return false;
  }
  return true;
}

// All locations and paths are checked before any work starts, so a bad one at the end does not
// leave half a download sent. A location without paths passes.
bool DownloadPasses(const PrimaryProtocol::Request& request) {
  if (!request.has_flr_request() || !request.flr_request().has_download()) return false;
  const FlrProtocol::DownloadRequest& download = request.flr_request().download();
  if (download.locations_size() == 0 || !IsValidPortal(download.portal())) return false;
  for (const auto& location : download.locations()) {
    if (!IsValidTargetName(location.labeled_item().id())) return false;
    for (const std::string& path : location.paths())
      if (!IsValidBrowsePath(path)) return false;
  }
  return true;
}

}  // namespace

void FlrHandler::Dispatch(const PrimaryProtocol::Request& request, PrimaryProtocol::Status* status,
                          DataChannel* channel) {
  FlrIscsiMounter* mounter = context_->mounter.get();
  // The flag's meaning depends on the command: mount only connects the targets, list and search
  // take it as their sort argument.
  const bool bit0 = (request.flags() & 1) != 0;
  switch (request.type()) {
    case FlrRequest::kMount: {
      // A break out of the switch, here and in the cases below, leads to the refusal at the end;
      // commands that ran return by themselves.
      if (!HintPasses(request)) break;
      const FlrProtocol::IscsiHint& hint = request.flr_request().iscsi_hint();
      FlrProtocol::IscsiMount* mount = status->mutable_flr_results()->mutable_iscsi_mount();
      uint32_t rc = bit0 ? mounter->ConnectTargets(request.id(), hint, mount, &active_)
                         : mounter->MountTargets(request.id(), hint, mount, &active_);
      // A stop during the mount counts as failure even when rc is 0; it is undone below and logged
      // as 3.
      if (rc == 0 && Active()) {
        status->set_state(PrimaryProtocol::STATE_DONE);
        return;
      }
      mounter->UnmountTargets(hint, &active_);
      LOGGER_ERROR(logger_, kSrc, "Failed to mount iSCSI targets (%d)...",
                   static_cast<int>(rc != 0 ? rc : 3));
      // Results may have been filled in before the failure; they are removed so that the answer
      // names no mounts.
      status->clear_flr_results();
      status->set_code(FlrAnswer::kFailed);
      return;
    }
    case FlrRequest::kUnmount: {
      if (!HintPasses(request)) break;
      uint32_t rc = mounter->UnmountTargets(request.flr_request().iscsi_hint(), &active_);
      if (rc != 0) {
        // What is still mounted stays recorded; the caller learns that it is.
        LOGGER_ERROR(logger_, kSrc, "Failed to unmount iSCSI targets (%d)...",
                     static_cast<int>(rc));
        status->set_code(FlrAnswer::kFailed);
        return;
      }
      status->set_state(PrimaryProtocol::STATE_DONE);
      return;
    }
    case FlrRequest::kList:
      if (!ListPasses(request)) break;
      ListFolder(request.flr_request().list(), status, bit0, channel);
      return;
    case FlrRequest::kSearch:
      if (!SearchPasses(request)) break;
      Search(request.flr_request().search(), status, bit0, channel);
      return;
    case FlrRequest::kDownload:
      if (!DownloadPasses(request)) break;
      Download(request, status, channel);
      return;
    // An unknown type is answered with kFailed, not with kRefused, which is kept for known
    // requests that fail their checks.
    default:
      LOGGER_ERROR(logger_, kSrc, "Unknown flr/olr command (0x%02x)...", request.type());
      status->set_code(FlrAnswer::kFailed);
      return;
  }
  status->set_code(FlrAnswer::kRefused);
}
