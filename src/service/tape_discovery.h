// Tape discovery (request type 42): which tape drives and libraries the host
// sees, with each library's slots, ports and the drives mapped to it. One
// engine per service serves the queued requests in order on its own thread.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "PrimaryProtocol.pb.h"
#include "common/request_handler.h"
#include "platform/tape_system.h"
#include "tape/changer_wrapper.h"

class DataChannel;
class ServiceEngine;
struct DispatchContext;

struct MediaDeviceInfo {
  std::string vendor;
  std::string product;
  std::string serial;
  std::string address;  // "[port:path:target:lun]" when known
  std::string name;     // "\\.\Tape0", "\\.\Changer0"
  uint32_t port = 0;
  uint32_t pathId = 0;
  uint32_t elementAddress = 0;
  uint32_t maximumBlock = 0;
  uint32_t minimumBlock = 0;
  uint8_t compression = 0;
};

struct MediaDeviceGroup {
  bool changer = false;
  MediaDeviceInfo device;
  std::vector<MediaDeviceInfo> drives;
  std::vector<MediaChanger::ChangerElement> slots;
  std::vector<MediaChanger::ChangerElement> ports;
};

class TapeDiscoverEngine : public RequestHandler {
 public:
  static constexpr uint64_t kBufferSize = 4096;
  static constexpr uint64_t kIdleWaitMs = 2000;
  static constexpr uint32_t kMaximumBlockCap = 1397760;
  static constexpr uint32_t kMinimumBlockFloor = 512;
  static constexpr uint32_t kBusyRetries = 3;
  static constexpr uint32_t kBusyRetryMs = 250;
  static constexpr size_t kMaxInterfacePath = 261;  // with its terminator

  explicit TapeDiscoverEngine(Logger* logger);
  ~TapeDiscoverEngine() override;

  // Queues the request; the engine then owns the channel. False when it has stopped.
  bool Enqueue(DataChannel* channel, const PrimaryProtocol::Request& request);

  // Scans over a tape system (the library of the settings, or the current one).
  uint16_t FullScan(PrimaryProtocol::Status* status);
  uint16_t UpdateScan(PrimaryProtocol::Status* status);

 protected:
  void OnFinished() override;
  uint32_t Run() override;

 private:
  struct Entry {
    std::string id;
    uint32_t flags = 0;
    std::unique_ptr<DataChannel> channel;
  };
  uint16_t ScanTapeTopology(tapeos::TapeSystem* system, std::vector<MediaDeviceGroup>* groups);
  uint16_t ListTapeDevices(tapeos::TapeSystem* system, std::vector<MediaDeviceGroup>* groups);
  // The groups of a full scan (drive parameters, inventories, drive map) or of a device list.
  uint16_t CollectGroups(tapeos::TapeSystem* system, std::vector<MediaDeviceGroup>* groups,
                         bool full);
  uint16_t ScanMediaChanger(tapeos::TapeSystem* system, MediaDeviceGroup* group,
                            std::vector<MediaDeviceInfo>* unclaimed);
  // The devices of one class (drives or changers), each opened by its interface
  // path and named; *busy set when one could not be opened for being busy.
  void EnumerateMediaDevices(tapeos::TapeSystem* system, bool changers,
                             std::vector<MediaDeviceInfo>* devices, bool* busy);

  std::deque<Entry> queue_;
};

// The dispatch row of type 42: creates and starts the engine on first use.
void ServeTapeDiscovery(ServiceEngine& engine, DispatchContext& ctx);
