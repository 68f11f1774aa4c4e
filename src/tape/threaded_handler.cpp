/*
 * Runs one request on its own thread and lets an owner stop it, wait for it and see when it has
 * ended. Start stores the channel and a copy of the request before the thread begins, ThreadMain
 * then calls the derived Run, and Stop joins. The running flag and its condition variable carry
 * the stop signal, while a separate write lock keeps status frames whole.
 */
#include "tape/threaded_handler.h"

#include "common/data_channel.h"
#include "common/logger.h"
#include "common/message_framing.h"
#include "name_rules.h"

ThreadedHandler::ThreadedHandler(Logger* logger) : logger_(logger) {}

ThreadedHandler::~ThreadedHandler() {
  // Derived classes are gone by now; their Run ended before (Stop in the owner).
  Stop(true);
}

std::string ThreadedHandler::LogPathFor(const std::string& folder,
                                        const PrimaryProtocol::Request& request) {
  // The id becomes part of a file path, so a name with path parts gives no log at all. Folder
  // "log/" with id "42" and the proxy flag gives "log/42-proxy.log".
  if (!IsPlainName(request.id())) return std::string();
  std::string path = folder + request.id();
  if (request.flags() & kHandlerLogProxyFlag) path += "-proxy";
  return path + ".log";
}

uint32_t ThreadedHandler::Start(DataChannel* channel, const PrimaryProtocol::Request& request) {
  if (thread_) {
    LOG_ERROR(LogSource::General, "Invalid handler instance...");
    return 22;
  }
  channel_.reset(channel);
  request_.Clear();
  request_.MergeFrom(request);
  std::unique_ptr<Thread> t(new Thread());
  if (!t->Start([this] { ThreadMain(); })) {
    LOG_ERROR(LogSource::General, "Failed to start handler thread...");
    return 12;
  }
  // On failure thread_ stays null and the channel stays in channel_, where ReleaseChannel can
  // fetch it.
  thread_ = std::move(t);
  return 0;
}

void ThreadedHandler::Stop(bool signal) {
  if (!thread_) return;
  if (signal) Signal();
  thread_->Join();
  thread_.reset();
}

void ThreadedHandler::Signal() {
  if (!thread_) return;
  MutexLock l(&lock_);
  running_ = false;
  wake_.SignalAll();
}

int32_t ThreadedHandler::SendKeepAlive(void* context, PrimaryProtocol::Status* status,
                                       uint32_t value) {
  ThreadedHandler* self = static_cast<ThreadedHandler*>(context);
  if (!self->Running()) return -1;
  MutexLock l(&self->write_lock_);
  if (!self->channel_ || !self->channel_->IsOpen()) return -1;
  status->set_state(PrimaryProtocol::STATE_IN_PROGRESS);
  status->set_progress(value);
  uint32_t rc = WriteDelimitedStatus(self->channel_.get(), *status, nullptr, 0);
  if (rc != 0) {
    // A failed write may leave half a frame on the connection, so nothing more may follow it.
    self->channel_->Close();
    return static_cast<int32_t>(rc);
  }
  return 0;
}

uint32_t ThreadedHandler::WriteReply(const PrimaryProtocol::Status& status) {
  MutexLock l(&write_lock_);
  return WriteDelimitedStatus(channel_.get(), status, nullptr, 0);
}

bool ThreadedHandler::IsDone() { return finished_.load(); }

bool ThreadedHandler::Running() {
  MutexLock l(&lock_);
  return running_;
}

bool ThreadedHandler::WaitWhileRunning(uint64_t ms) {
  MutexLock l(&lock_);
  if (running_) wake_.WaitForMillis(ms);
  return running_;
}

void ThreadedHandler::ThreadMain() {
  Logger* logger = logger_;
  std::unique_ptr<Logger> own;
  if (!logger) {
    const std::string path = LogPathFor(log_folder_, request_);
    if (!path.empty()) {
      own.reset(new Logger(path.c_str(), true, kHandlerLogChunkMiB));
      if (request_.flags() & kHandlerLogDebugFlag) own->SetDebug(true);
      logger = own.get();
    }
  }
  Run(logger);
  channel_.reset();
  own.reset();
  // Set last, because the owner may delete the handler once it sees this.
  finished_.store(true);
}
