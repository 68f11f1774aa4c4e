// File objects of the drive handler: a file hint box, the file's bytes
// through the block buffer, and a filemark. The upload reads its chunks as
// requests on the command's connection; the download sends them as statuses.
#include <vector>

#include "common/background_progress.h"
#include "common/data_channel.h"
#include "common/logger.h"
#include "common/message_framing.h"
#include "platform/env.h"
#include "primary_constants.h"
#include "tape/backup_records.h"
#include "tape/tape_box.h"
#include "tape/tape_buffer.h"
#include "tape/tape_device_entry.h"
#include "tape/tape_drive_handler.h"
#include "tape/tape_engine.h"
#include "tape/tape_scsi.h"
#include "tape/tape_status.h"

namespace {

// A chunk gets up to 11 read attempts with 200 ms before each one after the first, so a silent
// connection is given up after about 2 s of pauses (10 x 200 ms).
constexpr uint32_t kChunkReadAttempts = 11;
constexpr uint32_t kChunkRetryMs = 200;
constexpr uint16_t kUploadUnreadable = 1;
constexpr uint16_t kUploadCancelled = 3;

// Rounds down, so 1 of 3 bytes gives 33. Size 0 counts as complete instead of dividing by zero.
uint32_t Percent(uint64_t done, uint64_t size) {
  return size ? static_cast<uint32_t>(done * 100 / size) : 100;
}

}  // namespace

// Both transfers call this once the tape is positioned and before their own progress replies
// start; keep_alive_ may be null.
void TapeDriveHandler::StopKeepAlive() {
  if (keep_alive_) keep_alive_->Stop(true);
}

// Appends the object behind everything recorded. The repository id has to be taken from request_
// here, because UploadFileToTape clears and refills request_.
uint16_t TapeDriveHandler::UploadObjectFile(PrimaryProtocol::Status* reply, Logger* logger) {
  const PrimaryProtocol::Request_Endpoint& endpoint = RequestEndpoint(request_, false);
  uint16_t result = CheckRepository(endpoint.repository().repository_id(), logger);
  if (result != kTapeOk) return result;
  if (!TapeSeekEndOfData(entry_->device)) {
    LOGGER_ERROR(logger, LogSource::Tape, "Tape seek %u failure (%d)...", kSeekEndOfData,
                 entry_->device->lastError);
    return TapeErrorToStatus(entry_->device, logger);
  }
  // An upload that ends before its file hint is accepted leaves this state in place.
  entry_->positionState = kAtNothing;
  StopKeepAlive();
  return UploadFileToTape(reply, logger);
}

uint16_t TapeDriveHandler::DownloadObjectFile(PrimaryProtocol::Status* reply, Logger* logger) {
  const PrimaryProtocol::Request_Endpoint& endpoint = RequestEndpoint(request_, false);
  uint16_t result = CheckRepository(endpoint.repository().repository_id(), logger);
  if (result != kTapeOk) return result;
  // Objects are separated by filemarks, so spacing over one lands on the object behind the next
  // mark. The tape's current position, not the request, decides which file is sent.
  if (!TapeSpaceFilemarks(entry_->device, 1)) {
    LOGGER_ERROR(logger, LogSource::Tape, "Tape seek %u failure (%d)...", kSeekFilemark,
                 entry_->device->lastError);
    return TapeErrorToStatus(entry_->device, logger);
  }
  StopKeepAlive();
  return DownloadFileFromTape(reply, logger);
}

// Expects one request with the file hint, then one request per chunk until the hint's size is
// reached. The return value is the command's status, while progress goes out through reply.
uint16_t TapeDriveHandler::UploadFileToTape(PrimaryProtocol::Status* reply, Logger* logger) {
  MessageReader reader(channel_.get());
  request_.Clear();
  uint32_t rc = ReadDelimitedMessage(&reader, &request_);
  if (rc != 0) {
    LOGGER_ERROR(logger, LogSource::Tape, "Failed to consume upload file request (%d)...",
                 static_cast<int>(rc));
    return kUploadUnreadable;
  }
  reader.Reset();
  if (request_.files_size() == 0) {
    LOGGER_ERROR(logger, LogSource::Tape, "Invalid upload file request (%s)...", "");
    return kTapeInvalidRequest;
  }
  // Has to be a copy: request_ is cleared for each chunk, and the path and size are needed to the
  // end.
  const PrimaryProtocol::FileHint hint = request_.files(0);
  const uint64_t size = hint.size();
  // An empty file cannot pass through the loop below, which demands at least one non-empty chunk.
  if (size == 0) {
    LOGGER_ERROR(logger, LogSource::Tape, "Invalid upload file request (%s)...",
                 hint.path().c_str());
    return kTapeInvalidRequest;
  }
  reply->set_state(PrimaryProtocol::STATE_IN_PROGRESS);
  // Set before the first write, because from here on even a failed upload tries to close its
  // object with a filemark.
  entry_->positionState = kAfterFileObject;
  TapeBuffer buffer(entry_, logger);
  uint16_t result = kTapeOk;
  uint64_t total = 0;
  bool headWritten = false;
  do {
    request_.Clear();
    // Seeded with the retry code so that the loop condition admits the first attempt. Any other
    // code, success included, ends the attempts.
    rc = kChannelWouldBlock;
    for (uint32_t attempt = 0; attempt < kChunkReadAttempts && rc == kChannelWouldBlock;
         ++attempt) {
      if (attempt) Env::Current()->SleepMillis(kChunkRetryMs);
      rc = ReadDelimitedMessage(&reader, &request_);
    }
    // The reader is reset after a whole message, not between attempts that would block.
    if (rc == 0) reader.Reset();
    // Tested before the chunk check, since a cancel without a chunk would otherwise be reported as
    // an invalid request.
    if (rc == 0 && request_.type() == kCancelCommand) {
      LOGGER_DEBUG(logger, LogSource::Tape, "File upload request cancelled (%s)...",
                   hint.path().c_str());
      result = kUploadCancelled;
      break;
    }
    // An empty chunk is an error because it would not move total towards size.
    if (rc != 0 || !request_.has_chunk() || request_.chunk().empty()) {
      LOGGER_ERROR(
          logger, LogSource::Tape,
          "Failed to receive chunk of temp file \"%s\" result =(%d). block = (%s) size = (%d).",
          hint.path().c_str(), static_cast<int>(rc), request_.has_chunk() ? "PRESENT" : "EMPTY",
          static_cast<int>(request_.chunk().size()));
      result = kTapeInvalidRequest;
      break;
    }
    // The hint box waits for the first good chunk, so a cancel or a bad request before any data
    // leaves no box on the tape.
    if (!headWritten) {
      TapeWrapper::FileHintBox box(logger);
      if (!box.Serialize(hint, 0)) {
        LOGGER_ERROR(logger, LogSource::Tape, "Corrupted file hint in request...");
        LOGGER_ERROR(logger, LogSource::Tape, "Tape data serialize failure (%hu, %s)...",
                     kTapeCorruptRecord, hint.path().c_str());
        result = kTapeCorruptRecord;
        break;
      }
      if (!buffer.FlushTapeBuffer(box.Data().data(), box.Size())) {
        result = buffer.Status();
        LOGGER_ERROR(logger, LogSource::Tape, "Tape write failure (%u, %s)...", result,
                     hint.path().c_str());
        break;
      }
      headWritten = true;
    }
    if (!buffer.WriteTapeBuffered(request_.chunk().data(), request_.chunk().size())) {
      result = buffer.Status();
      LOGGER_ERROR(logger, LogSource::Tape, "Tape write failure (%u, %s)...", result,
                   hint.path().c_str());
      break;
    }
    // Counts file bytes without the box: size 1000 sent as 600 and 400 reports 60, then 100.
    total += request_.chunk().size();
    reply->set_progress(Percent(total, size));
    WriteReply(*reply);
  } while (Running() && total < size);
  // After a write failure or an unserializable hint the buffered rest is dropped. A cancel or a
  // bad chunk still flushes it and keeps its own status if that flush fails too.
  if (result == kTapeOk || result == kUploadCancelled || result == kTapeInvalidRequest) {
    if (!buffer.FlushRemainder() && result == kTapeOk) {
      result = buffer.Status();
      LOGGER_ERROR(logger, LogSource::Tape, "Tape write failure (%u, %s)...", result,
                   hint.path().c_str());
    }
  }
  // Even a failed upload ends its object, so the next one starts behind it.
  if (!TapeWriteFilemarks(entry_->device, 1)) {
    LOGGER_ERROR(logger, LogSource::Tape, "Tape set mark failure (%d, %s)...", -1,
                 hint.path().c_str());
    // An earlier failure outranks the missing filemark.
    if (result == kTapeOk) result = TapeErrorToStatus(entry_->device, logger);
  }
  return result;
}

uint16_t TapeDriveHandler::DownloadFileFromTape(PrimaryProtocol::Status* reply, Logger* logger) {
  TapeBuffer buffer(entry_, logger);
  TapeWrapper::FileHintBox box(logger);
  if (!TapeWrapper::IBox::Read(&buffer, &box)) {
    LOGGER_ERROR(logger, LogSource::Tape, "Tape read failure (%d, file)...",
                 entry_->device ? entry_->device->lastError : -1);
    // A zero buffer status means the device reported nothing, so the box itself is taken as
    // damaged.
    return buffer.Status() ? buffer.Status() : kTapeCorruptRecord;
  }
  reply->set_state(PrimaryProtocol::STATE_IN_PROGRESS);
  // The hint and the state stay in reply, so each chunk's status carries them again; just the
  // payload is cleared between sends.
  PrimaryProtocol::FileHint* hint = reply->add_files();
  bool bad = false;
  if (box.FirstWord() != kFileHintBoxType) {
    LOGGER_DEBUG(logger, LogSource::TapeTrace, "IBox: deserialize object failed (0x%08x, type)...",
                 box.FirstWord());
    bad = true;
  } else if (!hint->ParsePartialFromArray(box.Data().data() + kBoxHeadSize,
                                          static_cast<int>(box.Size() - kBoxHeadSize))) {
    LOGGER_ERROR(logger, LogSource::Tape, "IBox: deserialize object is failed (message)...");
    bad = true;
  }
  if (bad) {
    LOGGER_ERROR(logger, LogSource::Tape, "Corrupted file hint on tape...");
    LOGGER_ERROR(logger, LogSource::Tape, "Tape data deserialize failure (%hu, file)...",
                 kTapeCorruptRecord);
    return kTapeCorruptRecord;
  }
  entry_->positionState = kAfterFileObject;
  const uint64_t size = hint->size();
  uint64_t remaining = size;
  const uint64_t block = buffer.BlockSize();
  // Reads take up to 8 blocks. With 65536-byte blocks and 600000 bytes left, the first read is
  // 524288; the other 75712 round up to 131072, as the device is read in whole blocks.
  std::vector<uint8_t> data(block * kTapeBufferBlocks);
  uint32_t rc = 0;
  while (remaining > 0 && Running()) {
    const uint64_t want =
        remaining >= data.size() ? data.size() : (remaining + block - 1) / block * block;
    int64_t n = TapeRead(entry_->device, data.data(), want);
    // A short count fails even without a device error: the tape then holds less than the hint's
    // size promised.
    if (n != static_cast<int64_t>(want)) {
      uint16_t status = TapeErrorToStatus(entry_->device, logger);
      LOGGER_ERROR(logger, LogSource::Tape, "Tape read failure (%d, file)...",
                   static_cast<int>(status));
      return status ? status : kTapeCorruptRecord;
    }
    // Cuts the padding off the last read, so 75712 of those 131072 bytes are sent.
    const uint64_t chunk = want < remaining ? want : remaining;
    remaining -= chunk;
    reply->set_progress(Percent(size - remaining, size));
    reply->set_payload(data.data(), chunk);
    rc = WriteReply(*reply);
    // The caller owns reply, so the last chunk must not remain in it for a later status.
    reply->clear_payload();
    if (rc != 0) break;
  }
  return static_cast<uint16_t>(rc);
}
