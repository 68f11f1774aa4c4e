// The service side of file-level recovery: one FLR worker carries every recovery request,
// each over a loopback connection of its own to the worker's port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "PrimaryProtocol.pb.h"
#include "service/iscsi_initiator_check.h"
#include "service/service_handler.h"

class DataChannel;
class MessageReader;

// Time limits of the FLR relay and the journal cleanup; tests shorten them.
struct FlrRelayTimings {
  uint32_t attachSeconds = 120;         // wait for a worker to connect back
  int pollMs = 2000;                    // one poll of the relay
  int busyPollMs = 100;                 // ... while a channel holds buffered bytes
  int connectMs = 10000;                // a tunnel connection to the worker's port
  uint32_t reaperBudgetSeconds = 3900;  // a replay worker must report within this after its attach
  int reaperPollMs = 1000;
  int reaperAttempts = 3;   // replay workers that never started or attached
  int removeAttempts = 60;  // deletions tried while the file is busy
  uint32_t removeRetryMs = 250;
  uint32_t heldSeconds = 300;  // an FLR request held during a cleanup waits at most this
  uint32_t iscsiServiceWaitMs = kIscsiServiceStartWaitMs;  // the initiator service's start
  uint32_t iscsiServicePollMs = kIscsiServicePollMs;
};

// The journal folder below the service's base folder, and the journal suffix.
constexpr char kFlrJournalFolder[] = "qm-base";
constexpr char kFlrJournalSuffix[] = ".flr";

class FlrManager : public ServiceHandler {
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
  uint16_t handler_port_ = 0;
  DataChannel* worker_ = nullptr;
  std::map<std::string, std::unique_ptr<Entry>> entries_;
  uint32_t result_ = 0;
};
