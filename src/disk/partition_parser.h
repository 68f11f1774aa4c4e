#pragma once
// Base of the partition table and volume parsers, and the probe contract.
#include <cstdint>

#include "disk/disk_chunk.h"
#include "disk/partition_metadata.h"

class Logger;

// Results of probes, parsers and the enumerator.
enum PartitionResult : uint32_t {
  kPartNeedData = 1,  // window set to the sector needed; call again after the read
  kPartCreated = 2,   // probe: parser created; parse/enumerate: call again without reading
  kPartFinished = 3,
  kPartInvalidArgs = 4,
  kPartNotApplicable = 5,
  kPartBadData = 6,
  kPartNoMemory = 7,
  kPartInternal = 8,
  kPartTooLate = 9,  // a probe registered after enumeration began
};

constexpr uint32_t kPartitionLogSource = 0x5000;

class PartitionParser {
 public:
  explicit PartitionParser(Logger* logger) : logger_(logger) {}
  virtual ~PartitionParser() = default;
  PartitionParser(const PartitionParser&) = delete;
  PartitionParser& operator=(const PartitionParser&) = delete;

  // Appends the children found to `next`; returns a PartitionResult.
  virtual uint32_t Parse(DiskChunk* window, IPartitionStorage* next) = 0;
  // Debug line without an added line end; the formats carry their own.
  virtual void DebugLog(const char* file, int line, const char* format, ...)
      __attribute__((format(printf, 4, 5)));

  uint32_t state() const { return state_; }

 protected:
  // Stages of a parser that reads one table, then entries it may come back for.
  static constexpr uint32_t kFirstStage = 1;
  static constexpr uint32_t kResumeStage = 2;

  // Opens a Parse call of such a parser: a fresh parser starts in kFirstStage, one that was
  // told to call again must be in kResumeStage. Moves state_ to parsing. 0 to go on, else the
  // result the call ends with; `name` prefixes the debug lines.
  uint32_t EnterStagedParse(const char* name, uint32_t* stage);

  Logger* logger_;
  uint32_t state_ = 0;
};

// A debug line of a probe (a line end is added).
void ProbeLog(Logger* logger, const char* format, ...) __attribute__((format(printf, 2, 3)));

// probe(logger, window, disk capacity in sectors, parent or null for the whole disk, out parser)
using PartitionProbe = uint32_t (*)(Logger* logger, DiskChunk* window, uint64_t capacity,
                                    IPartitionMetadata* parent, PartitionParser** out);
