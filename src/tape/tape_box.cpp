/*
 * Builds typed record boxes in memory and reads them back from tape. Serialize puts a head in
 * front of a protobuf message. Read fetches one block, looks at the head and reads further blocks
 * only if the type matches and the claimed size needs them. Errors of the tape are kept in the
 * TapeBuffer's status, errors of the box in its own, and after running into a filemark Read steps
 * back in front of it.
 */
#include "tape/tape_box.h"

#include <cstring>
#include <new>

#include "PrimaryProtocol.pb.h"
#include "common/logger.h"
#include "tape/tape_buffer.h"
#include "tape/tape_status.h"

// The caller must supply a complete head. 0 can stand for a bad size because the smallest valid
// one is the head itself: 12 passes as an empty payload, 11 gives 0.
uint32_t CheckedBoxSize(const uint8_t* head) {
  const uint32_t size = LoadLe32(head + kBoxSizeOffset);
  return (size < kBoxHeadSize || size > kBoxMaxSize) ? 0 : size;
}

uint16_t ParseBackupRecordImage(const uint8_t* image, size_t length, uint32_t* marker,
                                PrimaryProtocol::Request_BackupInfo* info) {
  if (length < kBoxHeadSize) return kTapeCorruptRecord;
  // The type is tested before the size, so a record of another kind is a mismatch and not damage.
  if (LoadLe32(image + kBoxTypeOffset) != kBackupInfoBoxType) return kTapeBoxMismatch;
  const uint32_t size = CheckedBoxSize(image);
  // The image may be longer than the box, as with padding to whole blocks; the excess is ignored.
  // A size of 300 leaves 288 bytes of payload.
  if (size == 0 || size > length) return kTapeCorruptRecord;
  const int payload = static_cast<int>(size - kBoxHeadSize);
  if (!info->ParsePartialFromArray(image + kBoxHeadSize, payload)) return kTapeCorruptRecord;
  *marker = LoadLe32(image + kBoxMarkerOffset);
  return kTapeOk;
}

namespace TapeWrapper {

uint32_t IBox::FirstWord() const { return data_.size() >= 4 ? LoadLe32(data_.data()) : 0; }

uint32_t IBox::Marker() const {
  return data_.size() >= kBoxHeadSize ? LoadLe32(data_.data() + kBoxMarkerOffset) : 0;
}

bool IBox::Serialize(const google::protobuf::MessageLite& message, uint32_t marker) {
  const size_t payload = message.ByteSizeLong();
  // Keeps the total within the limit that CheckedBoxSize applies when the box is read back.
  if (payload > kBoxMaxSize - kBoxHeadSize) {
    LOGGER_ERROR(logger_, LogSource::Tape, "IBox: serialize object failed...");
    status_ = kTapeSerializeFailed;
    return false;
  }
  try {
    data_.assign(kBoxHeadSize + payload, 0);
  } catch (const std::bad_alloc&) {
    LOGGER_ERROR(logger_, LogSource::Tape, "Memory allocation failure...");
    status_ = kTapeNoMemory;
    return false;
  }
  StoreLe32(data_.data() + kBoxTypeOffset, TypeWord());
  // The stored size counts the head too, but no block padding, which is not added here.
  StoreLe32(data_.data() + kBoxSizeOffset, static_cast<uint32_t>(data_.size()));
  StoreLe32(data_.data() + kBoxMarkerOffset, marker);
  if (payload &&
      !message.SerializePartialToArray(data_.data() + kBoxHeadSize, static_cast<int>(payload))) {
    LOGGER_ERROR(logger_, LogSource::Tape, "IBox: serialize object failed...");
    status_ = kTapeSerializeFailed;
    return false;
  }
  size_ = static_cast<uint32_t>(data_.size());
  return true;
}

// Hides the base method without overriding it: a call through an IBox reference would bypass the
// recovery point check.
bool BackupInfoBox::Serialize(const PrimaryProtocol::Request_BackupInfo& info, uint32_t marker) {
  if (!info.has_recovery_point() && info.recovery_point_ids_size() == 0) {
    LOGGER_ERROR(logger_, LogSource::Tape, "Missing recovery point in request...");
    status_ = kTapeInvalidRequest;
    return false;
  }
  if (!IBox::Serialize(info, marker)) {
    LOGGER_ERROR(logger_, LogSource::Tape, "Corrupted backup info in request...");
    return false;
  }
  return true;
}

namespace {

// A read that met a filemark has passed it; step back so that the tape stands
// before it again and the caller's next space lands on the following object.
// When the step back fails the position is unknown: a device error, so that no
// caller spaces on from there past the next backup.
void StepBackOverFilemark(TapeBuffer* buffer, Logger* logger) {
  TapeDevice* device = buffer->Device();
  // Any other error has not carried the tape over a filemark, so there is nothing to undo.
  if (!device || device->lastError != tapeos::kErrFilemark) return;
  if (TapeSpaceFilemarks(device, -1)) return;
  LOGGER_ERROR(logger, LogSource::Tape, "Failed to step back over a filemark (%d)...",
               device->lastError);
  buffer->SetStatus(kTapeDeviceError);
}

}  // namespace

// True means that a block was read, not that the type is right. For a foreign type only the first
// block is consumed and Size() is that whole block.
bool IBox::Read(TapeBuffer* buffer, IBox* box) {
  const uint32_t block = buffer->BlockSize();
  try {
    box->data_.assign(block, 0);
  } catch (const std::bad_alloc&) {
    box->status_ = kTapeNoMemory;
    return false;
  }
  int64_t got = TapeRead(buffer->Device(), box->data_.data(), block);
  if (got != static_cast<int64_t>(block)) {
    LOGGER_ERROR(box->logger_, LogSource::Tape,
                 "Failed read IBox(0x%x)[%u bytes] from tape (%d)...", box->TypeWord(),
                 static_cast<unsigned>(got < 0 ? 0 : got),
                 buffer->Device() ? buffer->Device()->lastError : -1);
    buffer->SetStatus(TapeErrorToStatus(buffer->Device(), box->logger_));
    // A short read without a device error would otherwise pass as success.
    if (buffer->Status() == kTapeOk) buffer->SetStatus(kTapeDeviceError);
    StepBackOverFilemark(buffer, box->logger_);
    return false;
  }
  // The size word is used only after the type matches; in a foreign block it could be arbitrary
  // data.
  if (block < kBoxHeadSize || box->FirstWord() != box->TypeWord()) {
    box->size_ = block;
    return true;
  }
  const uint32_t size = CheckedBoxSize(box->data_.data());
  if (size == 0) {
    // A head claiming less than itself or more than any record: damage.
    box->status_ = kTapeCorruptRecord;
    buffer->SetStatus(kTapeCorruptRecord);
    return false;
  }
  box->size_ = size;
  if (size > block) {
    // With 65536-byte blocks a size of 150000 gives 196608, so 131072 bytes remain to be read. The
    // 64-bit sum cannot wrap.
    const uint64_t whole = (static_cast<uint64_t>(size) + block - 1) / block * block;
    try {
      box->data_.resize(whole, 0);
    } catch (const std::bad_alloc&) {
      box->status_ = kTapeNoMemory;
      return false;
    }
    const size_t rest = whole - block;
    got = TapeRead(buffer->Device(), box->data_.data() + block, rest);
    if (got != static_cast<int64_t>(rest)) {
      LOGGER_ERROR(box->logger_, LogSource::Tape, "Failed read IBox(0x%x) from tape (%d)...",
                   box->TypeWord(), buffer->Device() ? buffer->Device()->lastError : -1);
      // A box that claims more blocks than its object holds is damaged.
      const bool passedFilemark =
          buffer->Device() && buffer->Device()->lastError == tapeos::kErrFilemark;
      // The status is taken before stepping back, since that is another device call and may change
      // lastError.
      buffer->SetStatus(passedFilemark ? kTapeCorruptRecord
                                       : TapeErrorToStatus(buffer->Device(), box->logger_));
      if (buffer->Status() == kTapeOk) buffer->SetStatus(kTapeDeviceError);
      StepBackOverFilemark(buffer, box->logger_);
      box->status_ = buffer->Status();
      return false;
    }
  }
  return true;
}

}  // namespace TapeWrapper
