#pragma once
// Layered partition probing: the whole disk first, then every partition found, level by level,
// until a level yields nothing new. Pure computation on the window the reader fills.
#include <cstdint>
#include <vector>

#include "disk/partition_parser.h"

// Levels probed at most: a volume that leads back to its own container would otherwise be
// found again at every level.
constexpr uint32_t kMaxProbeLevels = 16;

class IParserRegistrator {
 public:
  virtual ~IParserRegistrator() = default;
  // 0, or kPartTooLate once enumeration has begun.
  virtual uint32_t RegisterProbe(PartitionProbe probe) = 0;
  // 1 read the window and call again, 2 call again, 3 done, 4 null window.
  virtual uint32_t Enumerate(DiskChunk* window) = 0;
};

class DiskVolumeEnumerator : public IParserRegistrator, public IPartitionStorageEnum {
 public:
  // The list of one level: owns its records.
  class DiskPartitionStorage : public IPartitionStorage, public IPartitionStorageEnum {
   public:
    DiskPartitionStorage() = default;
    ~DiskPartitionStorage() override;
    DiskPartitionStorage(const DiskPartitionStorage&) = delete;
    DiskPartitionStorage& operator=(const DiskPartitionStorage&) = delete;
    void Add(IPartitionMetadata* record) override;
    void Clear() override;
    IPartitionMetadata* FindByUniqueId(const uint8_t* id, size_t length) override;
    bool IsEmpty() const override { return records_.empty(); }
    uint64_t Count() const override { return records_.size(); }
    PartitionPosition& Begin(PartitionPosition& position) override;
    PartitionPosition& End(PartitionPosition& position) override;
    void Swap(DiskPartitionStorage& other) { records_.swap(other.records_); }

   private:
    PartitionList records_;
  };

  DiskVolumeEnumerator(Logger* logger, uint64_t capacity);
  ~DiskVolumeEnumerator() override;
  DiskVolumeEnumerator(const DiskVolumeEnumerator&) = delete;
  DiskVolumeEnumerator& operator=(const DiskVolumeEnumerator&) = delete;

  uint32_t RegisterProbe(PartitionProbe probe) override;
  uint32_t Enumerate(DiskChunk* window) override;
  // The partitions found (valid once Enumerate answered 3).
  PartitionPosition& Begin(PartitionPosition& position) override;
  PartitionPosition& End(PartitionPosition& position) override;
  uint64_t Count() const { return current_.Count(); }

 private:
  void DeleteParsers();

  Logger* logger_;
  uint64_t capacity_;
  DiskPartitionStorage current_;
  DiskPartitionStorage next_;
  PartitionPosition position_;
  std::vector<PartitionProbe> probes_;
  size_t probe_cursor_ = 0;
  std::vector<PartitionParser*> parsers_;
  size_t parser_cursor_ = 0;
  uint32_t state_ = 0;
  uint8_t phase_ = 1;
  uint8_t next_level_ = 0;
  uint32_t level_ = 1;
};
