// The order in which the chains of one tape job use their drive. Every tape
// stage holds the drive for its whole run, so the chains of a job with several
// disks or folders take it in turn, in the order of the request's pairs; a
// turn ends when its stage leaves the drive, whatever the outcome.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "pipeline/io_context.h"
#include "tape/tape_device_entry.h"

class DriveTurns {
 public:
  explicit DriveTurns(size_t count) : ended_(count, 0) {}

  // Waits until every earlier turn has ended; false when `running` cleared first.
  bool Wait(size_t turn, const RunFlag* running, uint64_t sliceMs);
  void End(size_t turn);

 private:
  std::mutex lock_;
  std::condition_variable wake_;
  std::vector<uint8_t> ended_;
};

// A stage's turn on the drive: taken by the constructor, ended by the
// destructor. Without turns (a job of one pair, tests) it is taken at once.
class DriveTurn {
 public:
  DriveTurn(DriveTurns* turns, size_t turn, const IOContext* context);
  ~DriveTurn();
  DriveTurn(const DriveTurn&) = delete;
  DriveTurn& operator=(const DriveTurn&) = delete;
  bool Taken() const { return taken_; }

 private:
  DriveTurns* turns_;
  size_t turn_;
  bool taken_;
};

// A stage's hold on its drive for the whole run: its turn first, then the
// device lock, taken with a try. The turn is declared first, so the next pair
// gets it only once the drive is free. `side` ("reader", "writer") names the
// stage in the busy line.
class DriveHold {
 public:
  DriveHold(DriveTurns* turns, size_t turn, const IOContext* context, TapeDeviceEntry* entry,
            const char* side);
  ~DriveHold();
  DriveHold(const DriveHold&) = delete;
  DriveHold& operator=(const DriveHold&) = delete;
  bool TurnTaken() const { return turn_.Taken(); }
  bool Locked() const { return lock_.Held(); }

 private:
  DriveTurn turn_;
  DeviceLockTry lock_;
  Logger* logger_;
  TapeDeviceEntry* entry_;
};
