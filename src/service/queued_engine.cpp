/*
 * Hands authorised connections from the listener to an engine thread through a locked queue. Queue
 * moves a request in and signals; the engine thread gets it from TakeNext, answers with SendStatus
 * and gives it back to Finish. A queued channel has one owner at a time, and those still queued at
 * the end are closed unanswered.
 */
#include "service/queued_engine.h"

#include "common/data_channel.h"
#include "service/dispatch.h"
#include "service/relay_util.h"

QueuedEngine::QueuedEngine(Logger* logger, uint64_t bufferSize, int closeDrainSeconds)
    : RequestHandler(logger, bufferSize), close_drain_seconds_(closeDrainSeconds) {}

QueuedEngine::~QueuedEngine() {
  Join(true);
  for (auto& q : queue_) DeleteChannel(q->channel, 0);
  queue_.clear();
}

bool QueuedEngine::Queue(DispatchContext& ctx) {
  if (lock_ == nullptr || thread_ == nullptr) return false;
  std::unique_ptr<QueuedRequest> q(new (std::nothrow) QueuedRequest());
  if (!q) return false;
  MutexLock hold(lock_);
  // Checked under the lock and before anything is moved, so that a refusal leaves ctx whole for
  // the caller to answer.
  if (!running_ || finished_) return false;
  q->channel = ctx.channel;
  q->reader = std::move(ctx.reader);
  q->request.Swap(&ctx.request);
  ctx.channel = nullptr;
  queue_.push_back(std::move(q));
  wakeup_->Signal();
  return true;
}

size_t QueuedEngine::QueuedCount() {
  if (lock_ == nullptr) return 0;
  MutexLock hold(lock_);
  return queue_.size();
}

void QueuedEngine::OnFinished() {
  // Called under the lock: the requests still queued get no answer.
  for (auto& q : queue_) DeleteChannel(q->channel, 0);
  queue_.clear();
}

std::unique_ptr<QueuedRequest> QueuedEngine::TakeNext(uint64_t waitMs) {
  MutexLock hold(lock_);
  // Waits once, not in a loop: an early wake-up with an empty queue also returns null, so callers
  // must call again.
  if (running_ && queue_.empty()) wakeup_->WaitForMillis(waitMs);
  if (!running_ || queue_.empty()) return nullptr;
  std::unique_ptr<QueuedRequest> q = std::move(queue_.front());
  queue_.pop_front();
  return q;
}

uint32_t QueuedEngine::SendStatus(DataChannel* channel, const PrimaryProtocol::Status& status) {
  return WriteDelimitedStatus(channel, status, buffer_, static_cast<size_t>(buffer_size_));
}

void QueuedEngine::Finish(std::unique_ptr<QueuedRequest> done) {
  if (done) DeleteChannel(done->channel, close_drain_seconds_);
}

void AnswerNotQueued(DispatchContext& ctx) {
  if (!ctx.status.has_code()) ctx.status.set_code(1);
}
