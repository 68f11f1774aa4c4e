// Serves one command on a tape library's robot: the inventory of the library
// or of one element, and cartridge moves between drives, storage slots and
// import/export ports. Holds the changer's lock (and the named drive's) for
// the whole command and closes both devices at its end.
#pragma once

#include <cstdint>
#include <memory>

#include "tape/changer_wrapper.h"
#include "tape/threaded_handler.h"

struct TapeDeviceEntry;

class MediaChangerHandler : public ThreadedHandler {
 public:
  MediaChangerHandler(Logger* logger, TapeDeviceEntry* changer, TapeDeviceEntry* drive)
      : ThreadedHandler(logger), changer_(changer), drive_(drive) {}
  ~MediaChangerHandler() override { Stop(true); }

 protected:
  int Run(Logger* logger) override;

 private:
  uint16_t Inventory(PrimaryProtocol::Status* reply, Logger* logger);
  uint16_t ManageCartridge(Logger* logger);
  uint16_t Move(uint32_t source, uint32_t target, Logger* logger);
  void CloseDrive(Logger* logger);

  std::unique_ptr<MediaChanger::IChangerWrapper> wrapper_;
  TapeDeviceEntry* changer_;
  TapeDeviceEntry* drive_;
};
