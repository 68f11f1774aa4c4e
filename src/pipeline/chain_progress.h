// What the stages of a chain tell about their disk: counts in sectors, the
// chain's first error and the listening data port. The engine that owns the
// chain implements it over its own record; every call is safe from any
// stage thread, and every update marks the record changed.
#pragma once

#include <cstdint>

class ChainProgress {
 public:
  virtual ~ChainProgress() = default;

  // Keeps `status` as the first error while none is kept; 0 is ignored.
  virtual void RecordFirstError(uint16_t status) = 0;
  // The first error kept so far (0: none).
  virtual uint16_t FirstError() = 0;
  // True when a first error or a pending status is kept.
  virtual bool HasError() = 0;
  // Moves a status left for the end of the chain into the first error;
  // true when there was one.
  virtual bool TakePendingStatus() = 0;

  // The source learnt its length: total becomes `total`, and the sectors
  // before its start count as skipped (even while skips are uncounted).
  virtual void StartSource(uint64_t total, uint64_t skipped_before) = 0;
  // Sectors that need no transfer (not while skips are uncounted).
  virtual void AddSkipped(uint64_t sectors) = 0;
  // Sectors a writer dropped, up to `next_position` (not while skips are uncounted).
  virtual void AddDropped(uint64_t sectors, uint64_t next_position) = 0;
  // Sectors written up to `next_position`, with a status kept as first error.
  virtual void AddWritten(uint64_t sectors, uint64_t next_position, uint16_t status) = 0;
  // The peer's acknowledged written count and next position; once the peer
  // answered the end of the stream, uncounted skips become total - written.
  virtual void SetAcknowledged(uint64_t written, uint64_t next_position, bool finished) = 0;
  // Written plus skipped sectors, and the position after the last written.
  virtual void Processed(uint64_t* written, uint64_t* position) = 0;

  virtual void AddWireBytes(uint64_t bytes) = 0;
  virtual void SetDataPort(uint16_t port) = 0;
};
