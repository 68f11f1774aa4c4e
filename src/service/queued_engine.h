// Base of the service engines that serve queued connections one at a time on a
// thread of their own (base files, log bundles). The listener has read and
// authorised each connection's first request; the engine takes the channel, the
// request and the reader that holds whatever the peer sent behind it.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "PrimaryProtocol.pb.h"
#include "common/message_framing.h"
#include "common/request_handler.h"

class DataChannel;
struct DispatchContext;

struct QueuedRequest {
  DataChannel* channel = nullptr;
  std::unique_ptr<MessageReader> reader;
  PrimaryProtocol::Request request;
};

class QueuedEngine : public RequestHandler {
 public:
  QueuedEngine(Logger* logger, uint64_t bufferSize, int closeDrainSeconds);
  ~QueuedEngine() override;

  // Takes the context's channel, reader and request when the thread runs (true).
  // False leaves the context untouched: the caller answers it.
  bool Queue(DispatchContext& ctx);
  size_t QueuedCount();
  // Seconds a closed channel waits for its peer; set before Start.
  void SetCloseDrain(int seconds) { close_drain_seconds_ = seconds; }

 protected:
  // Closes every channel still queued.
  void OnFinished() override;
  // Waits up to waitMs for a queued request; null when none came or the engine stops.
  std::unique_ptr<QueuedRequest> TakeNext(uint64_t waitMs);
  // Sends `status` over the work buffer; 0 or the framing code.
  uint32_t SendStatus(DataChannel* channel, const PrimaryProtocol::Status& status);
  // Closes and frees the request's channel.
  void Finish(std::unique_ptr<QueuedRequest> done);

  int close_drain_seconds_;

 private:
  std::deque<std::unique_ptr<QueuedRequest>> queue_;
};

// Answers a request no engine could take: code 1 unless set, then the listener closes.
void AnswerNotQueued(DispatchContext& ctx);
