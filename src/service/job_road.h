// The job road: the service's table of jobs, endpoint managers and actions. It
// starts a job on its own worker or on the process of an endpoint's manager
// (job_road_start.cpp), cancels one (job_road_cancel.cpp), starts the action and
// manager relays (job_road_relays.cpp), hands a spawned process's connection to
// the handler that waits for it and frees what has ended (job_road.cpp).
// Everything here runs on the listener thread except the cancel wait threads.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "PrimaryProtocol.pb.h"
#include "service/action_relay.h"
#include "service/cancel_wait.h"
#include "service/job.h"
#include "service/manager_relay.h"

class DataChannel;
class Logger;
class MessageReader;
class ServiceEngine;
struct DispatchContext;

// Time limits of the road; tests shorten them.
struct RoadTimings {
  JobTimings job;
  ManagerTimings manager;
  ActionTimings action;
  uint32_t cancelWaitSeconds = 120;  // a cancel waits this long for the managers
  int cancelWaitStepMs = 50;
  uint32_t postponeSeconds = 300;  // a postponed job waits this long for its manager
  int answerStallMs = 10000;       // a status written by the listener
};

// A job request that waits for its manager's process to attach.
struct PostponedRequest {
  PrimaryProtocol::Request request;
  std::string key;
  std::string subkey;
  DataChannel* channel = nullptr;  // owned while it waits
  std::unique_ptr<MessageReader> reader;
  uint64_t since = 0;  // monotonic seconds

  ~PostponedRequest();
};

// Manager keys of an endpoint: a tape (fields 1, 2) or a backup repository
// (fields 1, 3); false for any other endpoint.
bool EndpointManagerKeys(const PrimaryProtocol::Request_Endpoint& endpoint, std::string* key,
                         std::string* subkey, uint32_t* kind);

class JobRoad {
 public:
  explicit JobRoad(ServiceEngine* engine);
  ~JobRoad();
  JobRoad(const JobRoad&) = delete;
  JobRoad& operator=(const JobRoad&) = delete;

  void SetTimings(const RoadTimings& timings) { timings_ = timings; }
  const RoadTimings& Timings() const { return timings_; }

  // Dispatch entries; each may take ctx.channel (then it sets it to null).
  void ServeJob(DispatchContext& ctx);
  void ForwardCancel(DispatchContext& ctx);
  void AttachHandler(DispatchContext& ctx);
  void StartAction(DispatchContext& ctx);
  void DispatchManagerRequest(DispatchContext& ctx);
  void StartProxyManager(DispatchContext& ctx);

  // True when the request was dealt with; false when it must wait for a
  // manager that is starting.
  bool StartJob(DispatchContext& ctx);
  // Spawns the endpoint's process and starts its relay; null on failure.
  Manager* SpawnManager(const std::string& id, const std::string& secondKey, uint32_t kind,
                        const google::protobuf::RepeatedPtrField<std::string>* options,
                        bool upperCase);

  // Once per listener pass: frees what has finished and delivers or fails
  // postponed requests.
  void Sweep();
  // Stops and frees everything (end of the listener).
  void Shutdown();

  // Observers (listener thread).
  size_t JobCount() const { return jobs_.size(); }
  size_t ManagerCount() const { return managers_.size(); }
  size_t PostponedCount() const { return postponed_.size(); }
  size_t ActionCount() const { return actions_.size(); }

 private:
  // A request without a usable endpoint, or with a name that cannot be one.
  static constexpr uint32_t kCodeBadRequest = 4;

  // The request asks for the workers' debug builds.
  static bool UpperCase(const PrimaryProtocol::Request& request);
  void Answer(DispatchContext& ctx, uint32_t code);
  // The engine's authorisation, for the requests relays read after the first.
  RequestAuthorizer Authorizer() const;
  bool NamedByCancelWait(const Manager* manager) const;
  Manager* FindManager(const std::string& key, const std::string& subkey);
  void RetireJob(std::unique_ptr<Job> job);
  // A job served here as two jobs ("id" and "id-proxy") whose side `ended` has
  // failed or was cancelled: the other side has nothing left to do and is ended.
  void EndOtherSide(Job* ended);
  bool CreateJob(DispatchContext& ctx, const std::string& key, DataChannel* worker);
  void SweepPostponed();

  ServiceEngine* engine_;
  Logger* logger_;
  RoadTimings timings_;
  std::map<std::string, std::unique_ptr<Job>> jobs_;
  uint64_t job_serial_ = 0;  // numbers the runs, so that two sides pair within one run only
  std::vector<std::unique_ptr<Job>> retiring_;  // stopped jobs whose thread still ends
  std::list<std::unique_ptr<Manager>> managers_;
  std::unique_ptr<Manager> proxy_manager_;
  std::list<std::unique_ptr<CancelWait>> cancel_waits_;
  std::list<std::unique_ptr<Action>> actions_;
  std::list<std::unique_ptr<PostponedRequest>> postponed_;
};
