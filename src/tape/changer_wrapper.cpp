/*
 * Moves media inside a tape changer and tells which of its elements are full and what barcodes
 * they carry. Free functions do the work on a device handle, and WinChangerWrapper applies them to
 * the handle it takes in Open, so Open comes before its other methods. Callers count slots and
 * ieports from 1 and drives from 0, while the device counts all three from 0; ElementAddress and
 * ListElements convert between the two. A null handle is reported as EINVAL and not followed.
 */
#include "tape/changer_wrapper.h"

#include <cctype>

#include "common/logger.h"
#include "tape/tape_status.h"

namespace MediaChanger {

namespace {
// StripBarcode ignores what lies beyond this many characters.
constexpr size_t kMaxVolumeTag = 36;
// Result of ElementAddress for types it does not number, such as the transport.
constexpr uint32_t kNoAddress = 0xFFFFFFFFu;
using tapeos::kElementDrive;
using tapeos::kElementIePort;
using tapeos::kElementSlot;
}  // namespace

// Busy alone keeps a status of its own; for other errors the exact code is found only in the
// caller's log line.
uint16_t ChangerErrorToStatus(int error) {
  return IsTapeBusyError(error) ? kTapeBusy : kTapeDeviceError;
}

const char* ElementTypeName(uint32_t type) {
  switch (type) {
    case tapeos::kElementTransport:
      return "transport";
    case kElementSlot:
      return "slot";
    case kElementIePort:
      return "ieport";
    case kElementDrive:
      return "drive";
    default:
      return "element";
  }
}

// Slot 1 becomes address 0 and slot 3 address 2, while drive 0 stays 0. Slot or port 0 is outside
// the range: the unsigned subtraction wraps to 0xFFFFFFFF, the value of kNoAddress.
uint32_t ElementAddress(uint32_t type, uint32_t index) {
  if (type == kElementSlot || type == kElementIePort) return index - 1;
  if (type == kElementDrive) return index;
  return kNoAddress;
}

std::string StripBarcode(const std::string& tag) {
  std::string out;
  // The tag ends at its first null byte, at kMaxVolumeTag or at its own end, whichever comes
  // first. With no null byte, find gives npos, the largest value, and the other two limits decide.
  for (char c : tag.substr(0, std::min(tag.size(), std::min(tag.find('\0'), kMaxVolumeTag)))) {
    // Blanks are removed wherever they stand, not just as padding at the end: "AB 12  " becomes
    // "AB12".
    if (!isspace(static_cast<unsigned char>(c))) out += c;
  }
  return out;
}

int GetChangerParameters(tapeos::TapeHandle* handle, tapeos::ChangerParams* out) {
  return handle ? handle->GetChangerParams(out) : EINVAL;
}

// Takes both ends in the callers' numbers: slot 3 to drive 0 asks the device for slot address 2
// and drive address 0.
uint16_t MoveMedium(tapeos::TapeHandle* handle, uint32_t sourceType, uint32_t sourceIndex,
                    uint32_t destType, uint32_t destIndex, Logger* logger) {
  int rc = handle ? handle->MoveMedium(sourceType, ElementAddress(sourceType, sourceIndex),
                                       destType, ElementAddress(destType, destIndex))
                  : EINVAL;
  if (rc == 0) return kTapeOk;
  LOGGER_ERROR(logger, LogSource::Tape, "Media changer failure (IOCTL_CHANGER_MOVE_MEDIUM %d)...",
               rc);
  return ChangerErrorToStatus(rc);
}

// Appends to out without clearing it. firstIndex is the callers' number for address 0, which is 1
// for slots and ieports and 0 for drives.
uint16_t ListElements(tapeos::TapeHandle* handle, uint32_t type, uint32_t firstIndex,
                      uint32_t count, bool barcodes, std::vector<ChangerElement>* out,
                      Logger* logger) {
  std::vector<tapeos::ElementStatus> status;
  int rc = handle ? handle->GetElementStatus(type, 0, count, barcodes, &status) : EINVAL;
  if (rc != 0) {
    LOGGER_ERROR(logger, LogSource::Tape,
                 "Media changer failure (IOCTL_CHANGER_GET_ELEMENT_STATUS %s %d)...",
                 ElementTypeName(type), rc);
    return ChangerErrorToStatus(rc);
  }
  // Both limits apply, so neither a short nor an overlong answer from the device is read past its
  // end or past count.
  for (size_t i = 0; i < status.size() && i < count; ++i) {
    ChangerElement e;
    // With firstIndex 1, address 4 is reported as slot 5.
    e.index = status[i].address + firstIndex;
    e.full = status[i].full ? 1 : 0;
    if (status[i].hasVolumeTag) e.barcode = StripBarcode(status[i].volumeTag);
    out->push_back(e);
  }
  return kTapeOk;
}

// full is written only on success; after a failure the caller's value stands.
uint16_t ProbeElement(tapeos::TapeHandle* handle, uint32_t type, uint32_t index, uint8_t* full,
                      Logger* logger) {
  std::vector<tapeos::ElementStatus> status;
  int rc = handle ? handle->GetElementStatus(type, ElementAddress(type, index), 1, false, &status)
                  : EINVAL;
  // Success without an entry is turned into EIO, since status[0] below would otherwise be read
  // from an empty vector.
  if (rc == 0 && status.empty()) rc = EIO;
  if (rc != 0) {
    LOGGER_ERROR(logger, LogSource::Tape,
                 "Media changer failure (IOCTL_CHANGER_GET_ELEMENT_STATUS full-probe %s %d)...",
                 ElementTypeName(type), rc);
    return ChangerErrorToStatus(rc);
  }
  *full = status[0].full ? 1 : 0;
  return kTapeOk;
}

// A null list means that this kind is not wanted, and the device is not asked for it. The first
// failure stops the rest, so lists filled before it keep their entries.
uint16_t GetInventory(tapeos::TapeHandle* handle, std::vector<ChangerElement>* drives,
                      std::vector<ChangerElement>* slots, std::vector<ChangerElement>* ports,
                      Logger* logger) {
  tapeos::ChangerParams params;
  int rc = GetChangerParameters(handle, &params);
  if (rc != 0) {
    LOGGER_ERROR(logger, LogSource::Tape,
                 "Media changer failure (IOCTL_CHANGER_GET_PARAMETERS %d)...", rc);
    return ChangerErrorToStatus(rc);
  }
  uint16_t status = kTapeOk;
  if (drives && params.transports > 0) {
    status =
        ListElements(handle, kElementDrive, 0, params.drives, params.barcodeReader, drives, logger);
  }
  if (status == kTapeOk && slots && params.slots > 0) {
    status =
        ListElements(handle, kElementSlot, 1, params.slots, params.barcodeReader, slots, logger);
  }
  if (status == kTapeOk && ports && params.ports > 0) {
    status =
        ListElements(handle, kElementIePort, 1, params.ports, params.barcodeReader, ports, logger);
  }
  return status;
}

bool WinChangerWrapper::Open(TapeDevice* device, const std::string& name) {
  name_ = name;
  // Borrowed, not owned: the TapeDevice must outlive the use of this wrapper.
  handle_ = device ? device->handle.get() : nullptr;
  if (!handle_) return false;
  tapeos::ChangerParams params;
  int rc = GetChangerParameters(handle_, &params);
  if (rc != 0) {
    LOGGER_ERROR(logger_, LogSource::Tape,
                 "Media changer failure (IOCTL_CHANGER_GET_PARAMETERS %d)...", rc);
    return false;
  }
  // At least one slot and one drive are required; a changer without ieports is accepted.
  if (params.slots == 0 || params.drives == 0) {
    LOGGER_ERROR(logger_, LogSource::Tape, "Invalid media changer (slot: %d, drives: %d)...",
                 static_cast<int>(params.slots), static_cast<int>(params.drives));
    return false;
  }
  return true;
}

// slot counts from 1.
uint16_t WinChangerWrapper::IsSlotFull(uint32_t slot, uint8_t* full) {
  return ProbeElement(handle_, kElementSlot, slot, full, logger_);
}
// drive counts from 0, unlike slots and ports.
uint16_t WinChangerWrapper::IsDriveFull(uint32_t drive, uint8_t* full) {
  return ProbeElement(handle_, kElementDrive, drive, full, logger_);
}
uint16_t WinChangerWrapper::IsIEPortFull(uint32_t port, uint8_t* full) {
  return ProbeElement(handle_, kElementIePort, port, full, logger_);
}
// This move and those below differ only in the element types they pass; MoveMedium converts the
// numbers, so none may be adjusted here.
uint16_t WinChangerWrapper::MoveSlotToDrive(uint32_t slot, uint32_t drive) {
  return MoveMedium(handle_, kElementSlot, slot, kElementDrive, drive, logger_);
}
uint16_t WinChangerWrapper::MoveDriveToSlot(uint32_t drive, uint32_t slot) {
  return MoveMedium(handle_, kElementDrive, drive, kElementSlot, slot, logger_);
}
uint16_t WinChangerWrapper::MoveSlotToSlot(uint32_t from, uint32_t to) {
  return MoveMedium(handle_, kElementSlot, from, kElementSlot, to, logger_);
}
uint16_t WinChangerWrapper::MoveSlotToIEPort(uint32_t slot, uint32_t port) {
  return MoveMedium(handle_, kElementSlot, slot, kElementIePort, port, logger_);
}
uint16_t WinChangerWrapper::MoveIEPortToSlot(uint32_t port, uint32_t slot) {
  return MoveMedium(handle_, kElementIePort, port, kElementSlot, slot, logger_);
}
uint16_t WinChangerWrapper::MoveDriveToIEPort(uint32_t drive, uint32_t port) {
  return MoveMedium(handle_, kElementDrive, drive, kElementIePort, port, logger_);
}
uint16_t WinChangerWrapper::MoveIEPortToDrive(uint32_t port, uint32_t drive) {
  return MoveMedium(handle_, kElementIePort, port, kElementDrive, drive, logger_);
}
// The target is fixed to port 1, which is address 0 on the device. index counts from 1 when slot
// is true and from 0 for a drive.
uint16_t WinChangerWrapper::EjectToIEPort(uint32_t index, bool slot) {
  return MoveMedium(handle_, slot ? kElementSlot : kElementDrive, index, kElementIePort, 1,
                    logger_);
}

uint16_t WinChangerWrapper::GetInventory(std::vector<ChangerElement>* drives,
                                         std::vector<ChangerElement>* slots,
                                         std::vector<ChangerElement>* ports) {
  // The qualified name is needed: inside the class, plain GetInventory finds this member, which
  // takes no handle.
  return MediaChanger::GetInventory(handle_, drives, slots, ports, logger_);
}

// An element without a tag is a success with an empty barcode; on failure barcode is left as it
// was.
uint16_t WinChangerWrapper::GetBarcode(uint32_t index, std::string* barcode, bool drive) {
  const uint32_t type = drive ? kElementDrive : kElementSlot;
  std::vector<tapeos::ElementStatus> status;
  int rc = handle_ ? handle_->GetElementStatus(type, ElementAddress(type, index), 1, true, &status)
                   : EINVAL;
  // As in ProbeElement, this guards the access to status[0] below.
  if (rc == 0 && status.empty()) rc = EIO;
  if (rc != 0) {
    LOGGER_ERROR(logger_, LogSource::Tape,
                 "Media changer failure (IOCTL_CHANGER_GET_ELEMENT_STATUS barcode %s %d)...",
                 drive ? "drive" : "slot", rc);
    return kTapeDeviceError;
  }
  // Cleared first, so the barcode of an earlier call does not remain when this element has no tag.
  barcode->clear();
  if (status[0].hasVolumeTag) *barcode = StripBarcode(status[0].volumeTag);
  return kTapeOk;
}

}  // namespace MediaChanger
