// The service side of file-level recovery: one FLR worker carries every recovery request,
// each over a loopback connection of its own to the worker's port (FlrManager); mount
// journals left by a worker that ended early are replayed first, one worker in replay
// mode per journal (FlrCleanup).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "PrimaryProtocol.pb.h"
#include "common/request_handler.h"

class DataChannel;
class MessageReader;
class ServiceEngine;

// Time limits of the FLR relay and the journal cleanup; tests shorten them.
struct FlrRelayTimings {
  uint32_t attachSeconds = 120;        // wait for a worker to connect back
  int pollMs = 2000;                   // one poll of the relay
  int busyPollMs = 100;                // ... while a channel holds buffered bytes
  int connectMs = 10000;               // a tunnel connection to the worker's port
  uint32_t reaperBudgetSeconds = 3900; // a replay worker must report within this after its attach
  int reaperPollMs = 1000;
  int reaperAttempts = 3;              // replay workers that never started or attached
  int removeAttempts = 60;             // deletions tried while the file is busy
  uint32_t removeRetryMs = 250;
  uint32_t heldSeconds = 300;          // an FLR request held during a cleanup waits at most this
};

// The journal folder below the service's base folder, and the journal suffix.
constexpr char kFlrJournalFolder[] = "qm-base";
constexpr char kFlrJournalSuffix[] = ".flr";

class FlrManager : public RequestHandler {
 public:
  static constexpr uint64_t kWorkBufferSize = 4096;
  static constexpr int kTunnelReads = 4;
  FlrManager(Logger* logger, const std::string& key, const FlrRelayTimings& timings);
  ~FlrManager() override;
  // Takes the master channel of a request the listener read whole (with the reader that
  // may hold its later bytes) when it returns true.
  bool ForwardRequest(DataChannel* channel, const PrimaryProtocol::Request& request,
                      std::unique_ptr<MessageReader>* reader);
  // The worker's connection back and its engine port; false when one is set already.
  bool AttachWorker(DataChannel* channel, uint16_t port);
  const std::string& Key() const { return key_; }
  bool Runs();
  uint32_t Result();

 protected:
  uint32_t Run() override;
  void OnFinished() override;

 private:
  struct Entry {
    DataChannel* master = nullptr;  // owned
    DataChannel* tunnel = nullptr;  // owned, null until connected
    std::unique_ptr<MessageReader> reader;
    PrimaryProtocol::Request request;
  };
  // The relay loop; its result is the thread's.
  uint32_t Relay();
  // Reads the worker's statuses; false when the manager ends (result set).
  bool ReadWorker(MessageReader* reader, uint32_t* result);
  bool OpenTunnel(Entry* entry, uint16_t port);
  void DropEntry(const std::string& id);
  void CloseAll();

  std::string key_;
  FlrRelayTimings timings_;
  uint16_t handlerPort_ = 0;
  DataChannel* worker_ = nullptr;
  std::map<std::string, std::unique_ptr<Entry>> entries_;
  uint32_t result_ = 0;
};

class FlrCleanup : public RequestHandler {
 public:
  static constexpr uint64_t kWorkBufferSize = 1024;
  FlrCleanup(Logger* logger, ServiceEngine* engine, const std::string& folder, std::deque<std::string> journals,
             const FlrRelayTimings& timings);
  ~FlrCleanup() override;
  // Takes the replay worker's connection when `id` names the journal being replayed and
  // no worker is attached yet.
  bool AttachWorker(DataChannel* channel, const std::string& id);
  bool Runs();
  // 0 replayed, 1 replay failed or abandoned, 2 worker not started or not attached, 3 stopped.
  uint32_t RunReaper(const std::string& name);

 protected:
  uint32_t Run() override;
  void OnFinished() override;

 private:
  ServiceEngine* engine_;
  std::string folder_;
  std::deque<std::string> journals_;
  FlrRelayTimings timings_;
  std::string key_;
  DataChannel* worker_ = nullptr;
};

// True when the folder holds a file whose name ends in ".flr".
bool FlrJournalsPending(const std::string& folder);
// Journals of the folder in listing order; empty ones are deleted (one attempt) instead.
void ListFlrJournals(const std::string& folder, Logger* logger, std::deque<std::string>* out);
// Deletes one journal; unless once, retries while the file is busy. True when deleted.
bool RemoveFlrJournal(const std::string& folder, const std::string& name, bool once, const FlrRelayTimings& timings);
