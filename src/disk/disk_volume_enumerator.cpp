/*
 * Walks a disk level by level as a resumable state machine: probes examine one partition and
 * create parsers, the parsers put what they find into next_, and once the current list is used up
 * next_ takes its place. The phase, both cursors and the list position are members, so after a
 * request for data the caller fills the window and calls Enumerate again to continue at the same
 * probe or parser. Probes have to be registered before enumeration starts.
 */
#include "disk/disk_volume_enumerator.h"

#include <cstring>
#include <new>

#include "common/logger.h"

DiskVolumeEnumerator::DiskPartitionStorage::~DiskPartitionStorage() { Clear(); }

void DiskVolumeEnumerator::DiskPartitionStorage::Add(IPartitionMetadata* record) {
  if (record == nullptr) return;
  try {
    records_.push_back(record);
  } catch (const std::bad_alloc&) {
    delete record;  // the list took ownership of it
  }
}

void DiskVolumeEnumerator::DiskPartitionStorage::Clear() {
  for (IPartitionMetadata* record : records_) delete record;
  records_.clear();
}

IPartitionMetadata* DiskVolumeEnumerator::DiskPartitionStorage::FindByUniqueId(const uint8_t* id,
                                                                               size_t length) {
  // An empty id matches only a record whose own id is empty. The record returned still belongs to
  // the list.
  for (IPartitionMetadata* record : records_) {
    const uint8_t* data = nullptr;
    size_t size = 0;
    if (record->UniqueId(&data, &size) && size == length &&
        (length == 0 || std::memcmp(data, id, length) == 0))
      return record;
  }
  return nullptr;
}

PartitionPosition& DiskVolumeEnumerator::DiskPartitionStorage::Begin(PartitionPosition& position) {
  position = records_.begin();
  return position;
}

PartitionPosition& DiskVolumeEnumerator::DiskPartitionStorage::End(PartitionPosition& position) {
  position = records_.end();
  return position;
}

DiskVolumeEnumerator::DiskVolumeEnumerator(Logger* logger, uint64_t capacity)
    : logger_(logger), capacity_(capacity) {
  // The end of the empty list: the first pass has no parent and probes the disk as a whole.
  current_.End(position_);
}

DiskVolumeEnumerator::~DiskVolumeEnumerator() { DeleteParsers(); }

void DiskVolumeEnumerator::DeleteParsers() {
  // Slots before the cursor held parsers that finished and were deleted, so only the rest is
  // freed.
  for (size_t i = parser_cursor_; i < parsers_.size(); ++i) delete parsers_[i];
  parsers_.clear();
  parser_cursor_ = 0;
}

uint32_t DiskVolumeEnumerator::RegisterProbe(PartitionProbe probe) {
  if (state_ != 0) return kPartTooLate;
  try {
    probes_.push_back(probe);
  } catch (const std::bad_alloc&) {
    return kPartNoMemory;
  }
  return 0;
}

PartitionPosition& DiskVolumeEnumerator::Begin(PartitionPosition& position) {
  return current_.Begin(position);
}

PartitionPosition& DiskVolumeEnumerator::End(PartitionPosition& position) {
  return current_.End(position);
}

uint32_t DiskVolumeEnumerator::Enumerate(DiskChunk* window) {
  if (window == nullptr) return kPartInvalidArgs;
  if (probes_.empty()) return kPartFinished;
  // Any other state is final and is answered again without a look at the window.
  if (state_ != 0 && state_ != 1 && state_ != 2) return state_;
  state_ = 2;
  PartitionPosition end;
  while (state_ == 2) {
    if (phase_ == 1) {
      IPartitionMetadata* parent = current_.IsEmpty() ? nullptr : *position_;
      if (parent != nullptr && parent->FirstChunk() == nullptr) {
        // A record without sectors on this disk is neither probed nor carried on.
        probe_cursor_ = probes_.size();
      } else {
        for (; probe_cursor_ < probes_.size(); ++probe_cursor_) {
          PartitionParser* parser = nullptr;
          uint32_t r = probes_[probe_cursor_](logger_, window, capacity_, parent, &parser);
          if (r == kPartNeedData) {
            // probe_cursor_ stays where it is, so the same probe runs again on the filled window.
            state_ = 1;
            return 1;
          }
          // Other answers, bad data included, only mean that this probe adds no parser; the
          // remaining probes still run.
          if (r == kPartCreated && parser != nullptr) {
            try {
              parsers_.push_back(parser);
            } catch (const std::bad_alloc&) {
              delete parser;
            }
          }
        }
        // A partition that no probe recognised is carried to the next level as it is.
        if (parsers_.empty() && parent != nullptr) next_.Add(parent->Clone());
      }
      parser_cursor_ = 0;
      phase_ = 0;
      continue;
    }
    // Phase 0: run the parsers of the current partition.
    if (!parsers_.empty()) {
      for (; parser_cursor_ < parsers_.size(); ++parser_cursor_) {
        uint32_t r = parsers_[parser_cursor_]->Parse(window, &next_);
        if (r == kPartNeedData || r == kPartCreated) {
          state_ = r;
          return r;
        }
        delete parsers_[parser_cursor_];
        parsers_[parser_cursor_] = nullptr;
      }
      if (!next_.IsEmpty()) next_level_ = 1;
      parsers_.clear();
      parser_cursor_ = 0;
    }
    // In the whole-disk pass the list is empty and there is nothing to step over.
    if (!current_.IsEmpty()) ++position_;
    if (position_ == current_.End(end)) {
      // Without a new level current_ is the result and the clones are dropped: if no probe
      // recognises partitions A and B, next_ holds copies of both and the originals stay.
      if (!next_level_) {
        next_.Clear();
        state_ = kPartFinished;
        return state_;
      }
      current_.Swap(next_);
      next_.Clear();
      current_.Begin(position_);
      next_level_ = 0;
      // level_ starts at 1, so the fifteenth swap ends the run, with the list just swapped in as
      // the unprobed result.
      if (++level_ >= kMaxProbeLevels) {
        LOGGER_ERROR(logger_, LogSource::PartitionParser, "Volume probing stops after %u levels...",
                     unsigned(level_));
        state_ = kPartFinished;
        return state_;
      }
    }
    probe_cursor_ = 0;
    phase_ = 1;
  }
  return state_;
}
