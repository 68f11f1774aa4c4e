// The engine of worker mode "a": reads one action request from the master
// channel, checks it, runs the matching handler once and ends, so that the
// worker process exits after one action.
#pragma once

#include <cstdint>
#include <string>

#include "pipeline/io_context.h"

namespace PrimaryProtocol {
class Request;
class Status;
}  // namespace PrimaryProtocol
class DataChannel;

// Results of ActionEngine::Run (the worker's exit code).
constexpr int kActionRan = 0;
constexpr int kActionUnexpected = 4;
constexpr int kActionNoMemory = 12;
constexpr int kActionStopped = 14;
constexpr int kActionBadRequest = 22;

// Size of the engine's work buffer.
constexpr uint32_t kActionBufferSize = 16384;

// Base of one action: built with the master channel and the engine's work
// buffer, run once through Execute.
class ActionHandler {
 public:
  ActionHandler(DataChannel* master, uint8_t* buffer, uint32_t size)
      : master_(master), buffer_(buffer), size_(size) {}
  virtual ~ActionHandler() = default;
  ActionHandler(const ActionHandler&) = delete;
  ActionHandler& operator=(const ActionHandler&) = delete;

  // Runs the action and sends its statuses; `status` comes pre-filled with
  // the request id, state 4 and code 1. The engine ignores the result.
  virtual int Execute(const PrimaryProtocol::Request& request, PrimaryProtocol::Status* status,
                      RunFlag* running) = 0;

 protected:
  // Sends a status through the work buffer; 0 or the framing code.
  uint32_t Send(const PrimaryProtocol::Status& status);

  DataChannel* master_;
  uint8_t* buffer_;
  uint32_t size_;
};

// Moves what `from` has to `to`, at most 8 buffer-fulls: 0 when the call may
// be repeated, 32 when `from` was closed by its peer, else the channel error.
uint32_t ForwardChannelData(DataChannel* from, DataChannel* to, uint8_t* buffer, uint32_t size);

// When *name is empty, stores the last component of `path` in it ("root"
// when the path holds nothing but separators).
void GetLeafName(const std::string& path, std::string* name);

// The action a Linux-build request (type 14) asks for, told by the part it
// carries: a command part runs a command (2), folder pairs index objects
// (10), volume hints with a snapshot id delete snapshots (13), other volume
// hints create them (12). 0 when it carries none of these.
uint32_t LinuxActionType(const PrimaryProtocol::Request& request);

class ActionEngine {
 public:
  // `running` is the worker's running flag; the buffer is main's.
  ActionEngine(std::string worker_id, uint8_t* buffer, uint32_t size, RunFlag* running);

  int Run(DataChannel* master);

  // Longest single wait for the request (shortened by tests).
  uint32_t poll_ms = 2000;

 private:
  int Dispatch(DataChannel* master, PrimaryProtocol::Request* request,
               PrimaryProtocol::Status* status);
  int AnswerPipeName(DataChannel* master, const PrimaryProtocol::Request& request,
                     PrimaryProtocol::Status* status);

  std::string worker_id_;
  uint8_t* buffer_;
  uint32_t size_;
  RunFlag* running_;
};
