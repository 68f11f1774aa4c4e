// The media changer of a tape library: which slots, drives and import/export
// ports hold a cartridge, their barcodes, and moves between them. Slots and
// ports count from 1, drives from 0; the element address is index - 1 for
// slots and ports and the index itself for drives.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tape/tape_device.h"

class Logger;

namespace MediaChanger {

struct ChangerElement {
  uint32_t index = 0;
  uint32_t full = 0;
  std::string barcode;  // volume tag without whitespace; empty when none
};

// Status of a changer failure: 201 for busy or not ready, else 207.
uint16_t ChangerErrorToStatus(int error);
const char* ElementTypeName(uint32_t type);
// Address of an interface index of the type (0xFFFFFFFF for other types).
uint32_t ElementAddress(uint32_t type, uint32_t index);
// The volume tag with every whitespace character removed.
std::string StripBarcode(const std::string& tag);

uint16_t MoveMedium(tapeos::TapeHandle* handle, uint32_t sourceType, uint32_t sourceIndex,
                    uint32_t destType, uint32_t destIndex, Logger* logger);
uint16_t ListElements(tapeos::TapeHandle* handle, uint32_t type, uint32_t firstIndex,
                      uint32_t count, bool barcodes, std::vector<ChangerElement>* out,
                      Logger* logger);
uint16_t ProbeElement(tapeos::TapeHandle* handle, uint32_t type, uint32_t index, uint8_t* full,
                      Logger* logger);
int GetChangerParameters(tapeos::TapeHandle* handle, tapeos::ChangerParams* out);
// The inventory over a changer handle (any list may be null); the service's
// tape discovery uses it as it is.
uint16_t GetInventory(tapeos::TapeHandle* handle, std::vector<ChangerElement>* drives,
                      std::vector<ChangerElement>* slots, std::vector<ChangerElement>* ports,
                      Logger* logger);

class IChangerWrapper {
 public:
  virtual ~IChangerWrapper() = default;
  virtual bool Open(TapeDevice* device, const std::string& name) = 0;
  virtual uint16_t IsSlotFull(uint32_t slot, uint8_t* full) = 0;
  virtual uint16_t IsDriveFull(uint32_t drive, uint8_t* full) = 0;
  virtual uint16_t MoveSlotToDrive(uint32_t slot, uint32_t drive) = 0;
  virtual uint16_t MoveDriveToSlot(uint32_t drive, uint32_t slot) = 0;
  virtual uint16_t MoveSlotToSlot(uint32_t from, uint32_t to) = 0;
  virtual uint16_t GetInventory(std::vector<ChangerElement>* drives,
                                std::vector<ChangerElement>* slots,
                                std::vector<ChangerElement>* ports) = 0;
  virtual uint16_t GetBarcode(uint32_t index, std::string* barcode, bool drive) = 0;
  virtual uint16_t EjectToIEPort(uint32_t index, bool slot) = 0;
  virtual uint16_t IsIEPortFull(uint32_t port, uint8_t* full) = 0;
  virtual uint16_t MoveSlotToIEPort(uint32_t slot, uint32_t port) = 0;
  virtual uint16_t MoveIEPortToSlot(uint32_t port, uint32_t slot) = 0;
  virtual uint16_t MoveDriveToIEPort(uint32_t drive, uint32_t port) = 0;
  virtual uint16_t MoveIEPortToDrive(uint32_t port, uint32_t drive) = 0;
};

// Borrows the handle of a changer opened with TapeOpen.
class WinChangerWrapper : public IChangerWrapper {
 public:
  explicit WinChangerWrapper(Logger* logger) : logger_(logger) {}
  bool Open(TapeDevice* device, const std::string& name) override;
  uint16_t IsSlotFull(uint32_t slot, uint8_t* full) override;
  uint16_t IsDriveFull(uint32_t drive, uint8_t* full) override;
  uint16_t MoveSlotToDrive(uint32_t slot, uint32_t drive) override;
  uint16_t MoveDriveToSlot(uint32_t drive, uint32_t slot) override;
  uint16_t MoveSlotToSlot(uint32_t from, uint32_t to) override;
  uint16_t GetInventory(std::vector<ChangerElement>* drives, std::vector<ChangerElement>* slots,
                        std::vector<ChangerElement>* ports) override;
  uint16_t GetBarcode(uint32_t index, std::string* barcode, bool drive) override;
  uint16_t EjectToIEPort(uint32_t index, bool slot) override;
  uint16_t IsIEPortFull(uint32_t port, uint8_t* full) override;
  uint16_t MoveSlotToIEPort(uint32_t slot, uint32_t port) override;
  uint16_t MoveIEPortToSlot(uint32_t port, uint32_t slot) override;
  uint16_t MoveDriveToIEPort(uint32_t drive, uint32_t port) override;
  uint16_t MoveIEPortToDrive(uint32_t port, uint32_t drive) override;

 private:
  tapeos::TapeHandle* handle_ = nullptr;
  Logger* logger_;
  std::string name_;
};

}  // namespace MediaChanger
