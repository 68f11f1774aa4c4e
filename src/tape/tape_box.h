// Typed record boxes on tape: a 12-byte head (type word, total size, marker)
// and a serialized message, padded to whole blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/coding.h"
#include "tape/tape_format.h"

class Logger;
class TapeBuffer;

namespace google {
namespace protobuf {
class MessageLite;
}
}  // namespace google

namespace PrimaryProtocol {
class Request_BackupInfo;
}

namespace TapeWrapper {

class IBox {
 public:
  explicit IBox(Logger* logger) : logger_(logger) {}
  virtual ~IBox() = default;
  virtual uint32_t TypeWord() const = 0;

  // The image of head and message; false (status set) when it cannot be made.
  bool Serialize(const google::protobuf::MessageLite& message, uint32_t marker);
  // Reads one box at the tape's position. A box of another type comes back
  // after its first block (true); the caller checks the type.
  static bool Read(TapeBuffer* buffer, IBox* box);

  uint16_t Status() const { return status_; }
  const std::vector<uint8_t>& Data() const { return data_; }
  uint32_t Size() const { return size_; }
  uint32_t FirstWord() const;
  uint32_t Marker() const;

 protected:
  Logger* logger_;
  uint16_t status_ = 0;
  uint32_t size_ = 0;
  std::vector<uint8_t> data_;
};

class BackupInfoBox : public IBox {
 public:
  using IBox::IBox;
  uint32_t TypeWord() const override { return kBackupInfoBoxType; }
  // Needs a recovery point or a recovery point id in the info.
  bool Serialize(const PrimaryProtocol::Request_BackupInfo& info, uint32_t marker);
};

class FileHintBox : public IBox {
 public:
  using IBox::IBox;
  uint32_t TypeWord() const override { return kFileHintBoxType; }
};

}  // namespace TapeWrapper

// The size a box head claims, checked: 0 when it is below the head or above
// kBoxMaxSize.
uint32_t CheckedBoxSize(const uint8_t* head);
// Parses the payload of a backup record image (head included). 0, or
// kTapeBoxMismatch for another type, kTapeCorruptRecord for a bad size or a
// payload that does not parse.
uint16_t ParseBackupRecordImage(const uint8_t* image, size_t length, uint32_t* marker,
                                PrimaryProtocol::Request_BackupInfo* info);
