// Source stage of an index chain: walks a folder tree depth-first and sends
// one block per object (its path as data, its stat in the object tag).
#pragma once

#include <string>
#include <vector>

#include "fbb/storage.h"
#include "pipeline/io_worker.h"

// Block flag of a marker block: the folder it names could not be read, so
// what the previous index holds under it is kept rather than reported gone.
constexpr uint32_t kIndexKeepSubtree = 0x100;

// Encodes a walked object (deleted = 0) or an old record (deleted = 1) into a 40-byte tag.
void EncodeObjectTag(uint32_t kind, uint64_t size, uint64_t modified, uint32_t mount_point,
                     bool deleted, uint8_t* tag);

class StorageIndexer : public IOWorker {
 public:
  // keep_markers: send a marker for each folder that cannot be walked (only
  // when an index filter follows).
  StorageIndexer(std::shared_ptr<IOContext> context, Storage* storage, bool cross_mount_points,
                 std::vector<std::string> skip, bool keep_markers);
  ~StorageIndexer() override;

  // Creates one tagged block into the pool; false when memory is short.
  bool AddPoolBlock();

  int Start() override;
  int Run() override;

 private:
  void VisitObject(const std::string& path, const StorageStat& st);
  // A free block, waiting (and growing the pool) as needed; null once the chain stops.
  IOBlock* TakeBlock();
  void ReturnBlock(IOBlock* block);
  void SendKeepMarker(const std::string& folder);

  Storage* storage_;
  bool cross_mount_points_;
  std::vector<std::string> skip_;
  bool keep_markers_;
  std::vector<std::string> folders_;
  bool can_grow_ = true;
};
