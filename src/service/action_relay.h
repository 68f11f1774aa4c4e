// Action relay: a short command (script, indexing, proxy connection, snapshot,
// named-pipe folder action) run by a worker in action mode. The relay passes
// the action's requests to the worker and its statuses back; after a proxy
// connection (type 11) succeeds it copies raw bytes both ways instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "PrimaryProtocol.pb.h"
#include "service/relay_util.h"
#include "service/service_handler.h"

class DataChannel;
class MessageReader;

// Time limits of an action relay; tests shorten them.
struct ActionTimings {
  uint32_t attachSeconds = 120;  // wait for the worker to connect back
  int pollMs = 1000;             // one poll
  int busyPollMs = 100;          // one poll while the master holds buffered data
  uint32_t rawStallMs = 300000;  // raw mode: a side that takes nothing this long ends the relay
};

class Action : public ServiceHandler {
 public:
  static constexpr size_t kScriptBufferSize = 4096;
  static constexpr size_t kBufferSize = 16384;
  static constexpr int kRawReads = 8;

  // The master channel is the action's from here on. `first` is the request
  // that created the action when it was read already (null: read it from the
  // master); `reader` may hold bytes the master sent after it.
  Action(Logger* logger, const std::string& id, DataChannel* master,
         const PrimaryProtocol::Request* first, std::unique_ptr<MessageReader> reader,
         const ActionTimings& timings = ActionTimings());
  ~Action() override;

  // Every further request read from the master must pass this, as the first one
  // passed the listener (without one, none passes). Set before Start.
  void SetAuthorizer(RequestAuthorizer authorizer, bool loopback) {
    authorizer_ = std::move(authorizer);
    loopback_ = loopback;
  }
  // The worker's connection; false when one is set already or the action no longer runs.
  bool AttachWorker(DataChannel* worker);
  // Gives the master channel back when the action could not start.
  DataChannel* TakeMaster();
  const std::string& Id() const { return id_; }
  bool HasWorker();
  // True once the relay copies raw bytes.
  bool RawMode();

 protected:
  uint32_t Run() override;
  void OnFinished() override;

 private:
  uint32_t Relay(PrimaryProtocol::Status* reply, bool* raw);
  uint32_t RawForward();
  void CloseMaster();

  std::string id_;
  DataChannel* master_ = nullptr;
  DataChannel* worker_ = nullptr;
  PrimaryProtocol::Request first_;
  bool have_first_ = false;
  std::unique_ptr<MessageReader> master_reader_;
  ActionTimings timings_;
  bool raw_ = false;
  RequestAuthorizer authorizer_;
  bool loopback_ = false;
};
