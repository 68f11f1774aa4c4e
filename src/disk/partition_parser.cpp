/*
 * Common ground of the partition probes and parsers: debug lines, the check that opens a staged
 * Parse call, and the sector window. A parser names the sector it needs with RequestSector,
 * returns so that its caller can read, and takes the bytes through SectorData on the next call.
 */
#include "disk/partition_parser.h"

#include <cstdarg>

#include "common/logger.h"

void PartitionParser::DebugLog(const char* /*file*/, int /*line*/, const char* format, ...) {
  if (logger_ == nullptr || !logger_->Wants(LogSource::PartitionParser, true)) return;
  va_list args;
  va_start(args, format);
  logger_->WriteLine(kLogTagDebug, format, args, false);
  va_end(args);
}

// A state_ of 1 keeps the stage the parser had reached, 0 overwrites it with kFirstStage. Any
// state_ above 2 comes straight back as the result, so a parser that ended with 3 answers 3 again.
uint32_t PartitionParser::EnterStagedParse(const char* name, uint32_t* stage) {
  switch (state_) {
    case 0:
      *stage = kFirstStage;
      break;
    case 1:
      break;
    case 2:
      if (*stage != kResumeStage) {
        DebugLog(__FILE__, __LINE__, "%s::Parse invalid state (inproc_state: %d)...\n", name,
                 int(*stage));
        return kPartInternal;
      }
      break;
    default:
      DebugLog(__FILE__, __LINE__, "%s::Parse invalid state (state: %d)...\n", name, int(state_));
      return state_;
  }
  state_ = 2;
  if (*stage == 0) {
    DebugLog(__FILE__, __LINE__, "%s::Parse invalid inproc state (inproc state: %d)...\n", name,
             int(*stage));
    return kPartInternal;
  }
  if (*stage != kFirstStage && *stage != kResumeStage) {
    DebugLog(__FILE__, __LINE__, "%s::internal error 1...\n", name);
    return kPartInternal;
  }
  return 0;
}

void ProbeLog(Logger* logger, const char* format, ...) {
  if (logger == nullptr || !logger->Wants(LogSource::PartitionParser, true)) return;
  va_list args;
  va_start(args, format);
  logger->WriteLine(kLogTagDebug, format, args, true);
  va_end(args);
}

namespace disk_chunk {
void RequestSector(DiskChunk* window, uint64_t sector) {
  window->index = sector;
  window->length = window->capacity;
  window->uncompressed_length = window->length;
}

const uint8_t* SectorData(const DiskChunk* window, uint64_t sector, uint64_t bytes) {
  if (window == nullptr || window->data == nullptr || sector < window->index) return nullptr;
  uint64_t length = window->length < window->capacity ? window->length : window->capacity;
  uint64_t sectors = sector - window->index;
  // Dividing first keeps the multiplication below from overflowing. With length 4096 and sectors
  // of 512, the sector 8 past index still passes with offset 4096, but 0 bytes are left, so the
  // last check refuses a request for data.
  if (window->sector_size == 0 || sectors > length / window->sector_size) return nullptr;
  uint64_t offset = sectors * window->sector_size;
  if (bytes > length - offset) return nullptr;
  return window->data + offset;
}
}  // namespace disk_chunk
