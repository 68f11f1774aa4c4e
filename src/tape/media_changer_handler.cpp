/*
 * Carries out one command on a tape library's changer and reports the result as a Status reply.
 * Run takes the locks, opens the changer wrapper, hands the request to Inventory or
 * ManageCartridge and then undoes everything in reverse order before it answers. ManageCartridge
 * ejects a cartridge itself and leaves moves to Move, which checks both ends before the robot is
 * asked to act. The wrapper lives only for the length of one Run, and the helpers rely on it being
 * open and on the locks being held.
 */
#include "tape/media_changer_handler.h"

#include <new>
#include <stdexcept>

#include "common/background_progress.h"
#include "common/data_channel.h"
#include "common/logger.h"
#include "common/message_framing.h"
#include "primary_constants.h"
#include "primary_rules.h"
#include "tape/tape_device_entry.h"
#include "tape/tape_engine.h"
#include "tape/tape_status.h"

namespace {

// The operation sits in the low four bits of the request flags, so flags of 0x12 still mean
// operation 2, a move.
constexpr uint32_t kOperationMask = 0xF;
constexpr uint32_t kEjectOperation = 1;
constexpr uint32_t kMoveOperation = 2;
// Also the answer for an empty import/export port when it is the source of a move.
constexpr uint16_t kSlotEmpty = 215;
constexpr uint16_t kElementFull = 216;
constexpr uint16_t kDriveFull = 212;
constexpr uint16_t kNoDeviceFailure = 1;

// The busy mark is cleared while the lock is still held; done afterwards, it could wipe the mark
// of the next holder.
void Unlock(TapeDeviceEntry* entry, Logger* logger) {
  LOGGER_DEBUG(logger, LogSource::Tape, "Unlock %s...", entry->devicePath.c_str());
  entry->busy = 0;
  entry->lock.Unlock();
}

void AddCartridge(google::protobuf::RepeatedPtrField<PrimaryProtocol::Status_CartridgeInfo>* list,
                  const MediaChanger::ChangerElement& e) {
  PrimaryProtocol::Status_CartridgeInfo* c = list->Add();
  c->set_element(e.index);
  c->set_full(e.full != 0);
  // An unread barcode stays unset in the reply instead of being sent as an empty string.
  if (!e.barcode.empty()) c->set_barcode(e.barcode);
}

}  // namespace

// Does nothing without a drive or an open handle, so Run can call it at the end even when
// ManageCartridge has called it before. The drive's cached state is reset only after a successful
// close.
void MediaChangerHandler::CloseDrive(Logger* logger) {
  if (!drive_ || !drive_->device) return;
  int rc = TapeClose(&drive_->device);
  if (rc == 0) {
    ResetTapeState(drive_);
    LOGGER_DEBUG(logger, LogSource::Tape, "Closed media library device %s",
                 drive_->devicePath.c_str());
  } else {
    LOGGER_ERROR(logger, LogSource::Tape, "MediaChanger: Failed to close tape handle, error %d.",
                 rc);
  }
}

// Returns the same code that the reply carries. The changer is locked before the drive, and each
// early exit releases what has been taken up to that point, because there is no guard object to do
// it.
int MediaChangerHandler::Run(Logger* logger) {
  PrimaryProtocol::Status reply;
  reply.set_id(request_.id());
  auto answer = [&](uint16_t code) {
    if (code == kTapeOk) {
      reply.set_state(PrimaryProtocol::STATE_DONE);
    } else {
      reply.set_state(PrimaryProtocol::STATE_FAILED);
      reply.set_code(code);
    }
    // With the channel gone the command's result is still returned, only the reply is dropped.
    if (channel_ && channel_->IsOpen()) WriteReply(reply);
    return code;
  };
  // Does not wait: a changer in use by another command is reported as busy at once.
  if (!changer_->lock.TryLock()) {
    LOGGER_ERROR(logger, LogSource::Tape, "Media changer %s is busy (handler)...",
                 changer_->devicePath.c_str());
    return answer(kTapeBusy);
  }
  changer_->busy = 1;
  LOGGER_DEBUG(logger, LogSource::Tape, "Lock %s...", changer_->devicePath.c_str());
  wrapper_.reset(new (std::nothrow) MediaChanger::WinChangerWrapper(logger));
  if (!wrapper_) {
    LOGGER_ERROR(logger, LogSource::Tape, "Memory allocation error...");
    Unlock(changer_, logger);
    return answer(kTapeNoMemory);
  }
  if (!wrapper_->Open(changer_->device, changer_->devicePath)) {
    LOGGER_ERROR(logger, LogSource::Tape, "Failed to initialize media changer %s...",
                 changer_->devicePath.c_str());
    // The wrapper was given the changer's device, so it goes before the lock that protects that
    // device is released.
    wrapper_.reset();
    Unlock(changer_, logger);
    return answer(kNoDeviceFailure);
  }
  // The drive is optional; commands that name none run with the changer's lock alone.
  if (drive_) {
    if (!drive_->lock.TryLock()) {
      LOGGER_ERROR(logger, LogSource::Tape, "Media drive %s is busy (handler)...",
                   drive_->devicePath.c_str());
      wrapper_.reset();
      Unlock(changer_, logger);
      return answer(kTapeBusy);
    }
    drive_->busy = 1;
    LOGGER_DEBUG(logger, LogSource::Tape, "Lock %s...", drive_->devicePath.c_str());
  }
  uint16_t result = kTapeOk;
  // A std::runtime_error from the command is turned into a status here, so that the closing and
  // unlocking below still take place.
  try {
    if (request_.type() == kInitEndpointCommand) {
      result = Inventory(&reply, logger);
    } else if (request_.type() == kManageCartridgeCommand) {
      result = ManageCartridge(logger);
    } else {
      LOGGER_ERROR(logger, LogSource::Tape, "Unexpected command received (%lu)...",
                   static_cast<unsigned long>(request_.type()));
      result = kTapeInvalidRequest;
    }
  } catch (const std::runtime_error& e) {
    LOGGER_ERROR(logger, LogSource::Tape, "Runtime exception: %s...", e.what());
    result = kTapeBadArguments;
  }
  // The wrapper works on the changer's device and must be gone before that device is closed.
  wrapper_.reset();
  if (drive_) {
    // A reopened drive starts from its defaults: it must be prepared again.
    CloseDrive(logger);
    Unlock(drive_, logger);
  }
  TapeClose(&changer_->device);
  Unlock(changer_, logger);
  // The reply goes out after both locks are released, so a client that sends its next command on
  // receiving it does not run into the locks of this one.
  return answer(result);
}

// The raw element word selects the scope: 0 scans the whole library, any other value is decoded to
// one drive, slot or port. The changer's entry is added to the reply first, so its path is there
// even when a query fails later.
uint16_t MediaChangerHandler::Inventory(PrimaryProtocol::Status* reply, Logger* logger) {
  PrimaryProtocol::Status_MediaChanger* changer = reply->mutable_tape_results()->add_changers();
  changer->mutable_device()->set_path(changer_->devicePath);
  const PrimaryProtocol::Request_TapeEndpoint& ep = RequestTapeEndpoint(request_, false, nullptr);
  const TapeElement element = DecodeTapeElement(ep.element());
  uint8_t full = 0;
  uint16_t rc = kTapeOk;
  if (ep.element() == 0) {
    LOGGER_DEBUG(logger, LogSource::Tape, "kInitEndpointCommand full scan");
    changer->mutable_device()->set_flag_6(false);
    std::vector<MediaChanger::ChangerElement> drives, slots, ports;
    rc = wrapper_->GetInventory(&drives, &slots, &ports);
    if (rc != kTapeOk) return rc;
    // A full scan gives drives by element index and cartridge only; the device path is filled in
    // just for a query on a single drive.
    for (const auto& d : drives) {
      PrimaryProtocol::Status_TapeDrive* drive = changer->add_drives();
      drive->mutable_cartridge()->set_element(d.index);
      drive->mutable_cartridge()->set_full(d.full != 0);
      if (!d.barcode.empty()) drive->mutable_cartridge()->set_barcode(d.barcode);
    }
    for (const auto& s : slots) AddCartridge(changer->mutable_slots(), s);
    for (const auto& p : ports) AddCartridge(changer->mutable_ie_ports(), p);
    return kTapeOk;
  }
  switch (element.kind) {
    case kTapeElementDrive: {
      LOGGER_DEBUG(logger, LogSource::Tape, "kInitEndpointCommand for tape drive [%d]",
                   element.number);
      rc = wrapper_->IsDriveFull(element.number, &full);
      if (rc != kTapeOk) return rc;
      PrimaryProtocol::Status_TapeDrive* drive = changer->add_drives();
      // An index outside the drive list names no device: the path stays empty.
      if (element.device_index < static_cast<uint32_t>(ep.devices_size()))
        drive->mutable_device()->set_path(ep.devices(static_cast<int>(element.device_index)));
      drive->set_element(element.number);
      drive->mutable_cartridge()->set_full(full != 0);
      std::string barcode;
      // The barcode is optional here: if it cannot be read, the drive is still reported with its
      // occupancy.
      if (wrapper_->GetBarcode(element.number, &barcode, true) == kTapeOk && !barcode.empty())
        drive->mutable_cartridge()->set_barcode(barcode);
      return kTapeOk;
    }
    case kTapeElementSlot:
    case kTapeElementIePort: {
      const bool slot = element.kind == kTapeElementSlot;
      LOGGER_DEBUG(
          logger, LogSource::Tape,
          slot ? "kInitEndpointCommand for slot [%d]" : "kInitEndpointCommand for mail slot [%d]",
          element.number);
      rc = slot ? wrapper_->IsSlotFull(element.number, &full)
                : wrapper_->IsIEPortFull(element.number, &full);
      if (rc != kTapeOk) return rc;
      MediaChanger::ChangerElement e;
      e.index = element.number;
      e.full = full;
      // Asked for only when the element is full, and the status is not checked: a failure leaves
      // the barcode empty and AddCartridge omits it.
      if (full) wrapper_->GetBarcode(element.number, &e.barcode, false);
      AddCartridge(slot ? changer->mutable_slots() : changer->mutable_ie_ports(), e);
      return kTapeOk;
    }
    default:
      return kTapeInvalidRequest;
  }
}

// Reads the operation from the flags and the source from the request's tape endpoint. An eject
// goes straight to the robot, while a move also needs a target on tape and runs under keep-alive
// replies.
uint16_t MediaChangerHandler::ManageCartridge(Logger* logger) {
  const PrimaryProtocol::Request_TapeEndpoint& ep = RequestTapeEndpoint(request_, false, nullptr);
  const TapeElement source = DecodeTapeElement(ep.element());
  const uint32_t operation = request_.flags() & kOperationMask;
  uint8_t full = 0;
  if (operation == kEjectOperation) {
    if (source.kind == kTapeElementDrive) {
      LOGGER_DEBUG(logger, LogSource::Tape, "kTapeEjectOperation for drive number %d, device = %s",
                   source.number, drive_ ? drive_->devicePath.c_str() : "unknown");
      // Only a query that succeeds and finds the drive empty refuses the eject. When the query
      // itself fails, the eject is still tried and its own status is returned; Move is stricter
      // and stops there.
      if (wrapper_->IsDriveFull(source.number, &full) == kTapeOk && !full) return kTapeNoMedia;
      // Our handle on the drive is closed before the robot takes the cartridge out.
      CloseDrive(logger);
      return wrapper_->EjectToIEPort(source.number, false);
    }
    LOGGER_DEBUG(logger, LogSource::Tape, "kTapeEjectOperation for Slot number %d", source.number);
    if (wrapper_->IsSlotFull(source.number, &full) == kTapeOk && !full) return kSlotEmpty;
    // The last argument tells the wrapper whether the number is a slot (true) or a drive (false).
    return wrapper_->EjectToIEPort(source.number, true);
  }
  if (operation != kMoveOperation) {
    LOGGER_ERROR(logger, LogSource::Tape, "Unexpected management command received (%lu)...",
                 static_cast<unsigned long>(operation));
    return kTapeInvalidRequest;
  }
  if (!request_.has_source() || !request_.target().has_tape()) return kTapeInvalidRequest;
  PrimaryProtocol::Status keepAlive;
  keepAlive.set_id(request_.id());
  keepAlive.set_state(PrimaryProtocol::STATE_IN_PROGRESS);
  // Sends the in-progress status while the robot works, since Move blocks until the cartridge has
  // been handled.
  BackgroundProgress progress(keepAlive, &ThreadedHandler::SendKeepAlive,
                              static_cast<ThreadedHandler*>(this));
  // A drive that is only the target stays as it is here; Run closes it after the move.
  if (source.kind == kTapeElementDrive) CloseDrive(logger);
  uint16_t rc = Move(ep.element(), request_.target().tape().element(), logger);
  // The in-progress replies end here, before Run sends the final one.
  progress.Stop(true);
  return rc;
}

// Supports seven pairs of source and target. Drive to drive, port to port and any undecodable kind
// end in kTapeNotSupported without a query to the robot.
uint16_t MediaChangerHandler::Move(uint32_t sourceWord, uint32_t targetWord, Logger* logger) {
  const TapeElement from = DecodeTapeElement(sourceWord);
  const TapeElement to = DecodeTapeElement(targetWord);
  MediaChanger::IChangerWrapper* w = wrapper_.get();
  // The occupancy of an element: a failed query is the move's status.
  auto occupied = [&](const TapeElement& e, uint8_t* full) -> uint16_t {
    switch (e.kind) {
      case kTapeElementDrive:
        return w->IsDriveFull(e.number, full);
      case kTapeElementSlot:
        return w->IsSlotFull(e.number, full);
      // Stands for ports only, because the pairs below let no other kind through to this query.
      default:
        return w->IsIEPortFull(e.number, full);
    }
  };
  using MoveCall = uint16_t (MediaChanger::IChangerWrapper::*)(uint32_t, uint32_t);
  // Refused with `empty` when the source holds no cartridge, `full` when the
  // target holds one; else the robot's move.
  auto checked = [&](uint16_t empty, uint16_t full, MoveCall call) -> uint16_t {
    // The source is checked first, so an empty source is reported even when the target is full as
    // well. For slot 5 to drive 1, slot 5 must be full and drive 1 empty, then MoveSlotToDrive(5,
    // 1) runs; a loaded drive 1 gives 212 instead.
    uint8_t held = 0;
    uint16_t rc = occupied(from, &held);
    if (rc != kTapeOk) return rc;
    if (!held) return empty;
    rc = occupied(to, &held);
    if (rc != kTapeOk) return rc;
    if (held) return full;
    return (w->*call)(from.number, to.number);
  };
  using W = MediaChanger::IChangerWrapper;
  const uint32_t f = from.kind, t = to.kind;
  // Signed copies for the %d in the log lines; the robot gets the original numbers.
  const int a = static_cast<int>(from.number), b = static_cast<int>(to.number);
  if (f == kTapeElementDrive && t == kTapeElementSlot) {
    LOGGER_DEBUG(logger, LogSource::Tape, "Move from Drive=%d to Slot=%d", a, b);
    return checked(kTapeNoMedia, kElementFull, &W::MoveDriveToSlot);
  }
  if (f == kTapeElementDrive && t == kTapeElementIePort) {
    LOGGER_DEBUG(logger, LogSource::Tape, "Move from Drive=%d to IE port=%d", a, b);
    return checked(kTapeNoMedia, kElementFull, &W::MoveDriveToIEPort);
  }
  if (f == kTapeElementSlot && t == kTapeElementDrive) {
    LOGGER_DEBUG(logger, LogSource::Tape, "Move from Slot=%d to Drive=%d", a, b);
    return checked(kSlotEmpty, kDriveFull, &W::MoveSlotToDrive);
  }
  if (f == kTapeElementSlot && t == kTapeElementSlot) {
    LOGGER_DEBUG(logger, LogSource::Tape, "Move from Slot=%d to Slot=%d", a, b);
    // A full slot named as both source and target is refused with kElementFull, as the second
    // query finds the same cartridge.
    return checked(kSlotEmpty, kElementFull, &W::MoveSlotToSlot);
  }
  if (f == kTapeElementSlot && t == kTapeElementIePort) {
    LOGGER_DEBUG(logger, LogSource::Tape, "Move from Slot=%d to IE port=%d", a, b);
    return checked(kSlotEmpty, kElementFull, &W::MoveSlotToIEPort);
  }
  if (f == kTapeElementIePort && t == kTapeElementSlot) {
    LOGGER_DEBUG(logger, LogSource::Tape, "Move from IE port=%d to Slot=%d", a, b);
    return checked(kSlotEmpty, kElementFull, &W::MoveIEPortToSlot);
  }
  if (f == kTapeElementIePort && t == kTapeElementDrive) {
    LOGGER_DEBUG(logger, LogSource::Tape, "Move from IE port=%d to Drive=%d", a, b);
    // A full drive has its own code, kDriveFull, where slots and ports as targets give
    // kElementFull.
    return checked(kSlotEmpty, kDriveFull, &W::MoveIEPortToDrive);
  }
  return kTapeNotSupported;
}
