// Base of the tape engine's request handlers: one request that arrived on one
// proxy connection, served on a thread of its own. The engine polls IsDone and
// then joins and deletes the handler.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "PrimaryProtocol.pb.h"
#include "platform/threads.h"

class DataChannel;
class Logger;

// Request option bits that shape a handler's own log.
constexpr uint32_t kHandlerLogProxyFlag = 0x8000;   // "-proxy" in the log name
constexpr uint32_t kHandlerLogDebugFlag = 0x10000;  // debug lines on
constexpr uint32_t kHandlerLogChunkMiB = 5;

class ThreadedHandler {
 public:
  explicit ThreadedHandler(Logger* logger);
  virtual ~ThreadedHandler();
  ThreadedHandler(const ThreadedHandler&) = delete;
  ThreadedHandler& operator=(const ThreadedHandler&) = delete;

  // Takes the channel, copies the request and starts the thread: 0, 22 when a
  // thread exists, 12 when it cannot be created.
  virtual uint32_t Start(DataChannel* channel, const PrimaryProtocol::Request& request);
  // Joins the thread (after Signal when `signal`); nothing without a thread.
  virtual void Stop(bool signal);
  // Asks the command to end.
  virtual void Signal();
  // True once Run returned and the channel was released.
  virtual bool IsDone();

  // Gives the connection back (a handler whose thread never started).
  DataChannel* ReleaseChannel() { return channel_.release(); }

  // The log file of a handler without a logger: folder + id ["-proxy"] ".log";
  // empty for an id that is not one plain file name.
  static std::string LogPathFor(const std::string& folder, const PrimaryProtocol::Request& request);

  // Keep-alive sender of a running command: a status with state 2 and the
  // value as progress on the handler's connection; -1 once the command ended.
  static int32_t SendKeepAlive(void* handler, PrimaryProtocol::Status* status, uint32_t value);

 protected:
  virtual int Run(Logger* logger) = 0;
  // Every status the handler sends goes through here or SendKeepAlive: one
  // writer at a time, so a keep-alive never lands inside another frame.
  uint32_t WriteReply(const PrimaryProtocol::Status& status);
  bool Running();
  // Waits up to ms or until Signal; true while running.
  bool WaitWhileRunning(uint64_t ms);

  std::string certificate_file_;
  std::string log_folder_;
  Logger* logger_;
  std::unique_ptr<DataChannel> channel_;
  PrimaryProtocol::Request request_;

 private:
  void ThreadMain();

  std::unique_ptr<Thread> thread_;
  Mutex write_lock_;  // the connection's one writer
  Mutex lock_;
  CondVar wake_{&lock_};
  bool running_ = true;
  std::atomic<bool> finished_{false};
};
