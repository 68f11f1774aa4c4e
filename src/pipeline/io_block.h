// One block of disk or file data travelling down a chain, and its tags.
#pragma once

#include <cstdint>
#include <map>
#include <string>

class IOWorker;

// Block flag values.
constexpr uint32_t kBlockZero = 1;              // no payload of its own (length 0)
constexpr uint32_t kBlockSnappy = 2;            // payload compressed with snappy
constexpr uint32_t kBlockDeflate2 = 4;          // raw deflate, level 2
constexpr uint32_t kBlockDeflate6 = 6;          // raw deflate, level 6
constexpr uint32_t kBlockCompressionMask = 14;  // the two-bit compression kind
constexpr uint32_t kBlockEncrypted = 16;        // payload encrypted

// Number of per-stage timing slots of a block.
constexpr uint32_t kTimingSlots = 10;

// Named side data of a block. A tag that is not set counts as absent; its
// buffer is kept for reuse.
struct IOTag {
  uint8_t* data = nullptr;  // owned
  uint32_t length = 0;
  uint32_t capacity = 0;
  uint8_t set = 0;
};

struct StageTiming {
  uint64_t rounds = 0;
  uint64_t ticks = 0;
};

class IOBlock {
 public:
  // Allocates a block of sectors_per_block * sector_size bytes with one page
  // of headroom, length = capacity. Null (logged) when memory is short or
  // the capacity is 0.
  static IOBlock* Create(uint64_t sectors_per_block, uint32_t sector_size, IOWorker* owner);
  // Frees the buffer, the tags and the block.
  static void Destroy(IOBlock* block);
  // Unsets every tag, resets length and flags, and hands the block back to
  // its owner's pool through the owner's Push. A block without owner is left alone.
  static void Release(IOBlock* block);

  // The tag's data (and length) when the tag exists and is set, else null.
  const uint8_t* FindTag(const std::string& name, uint32_t* length = nullptr) const;
  uint8_t* FindTag(const std::string& name, uint32_t* length = nullptr);
  // A set tag of exactly `length` bytes, reusing its buffer when large
  // enough; the caller fills it. Null when memory is short.
  uint8_t* SetTag(const std::string& name, uint32_t length);
  // SetTag and copy `length` bytes from `data`. False when memory is short.
  bool SetTag(const std::string& name, const void* data, uint32_t length);
  // Marks a tag not set (keeps its buffer).
  void ClearTag(const std::string& name);

  IOWorker* owner = nullptr;         // pool the block returns to; may be null
  uint32_t sector_size = 0;          // copied from the context at creation
  uint64_t capacity = 0;             // bytes; never changes
  uint64_t length = 0;               // bytes of valid data; never above capacity
  uint64_t index = 0;                // first sector of the block on its disk
  uint64_t uncompressed_length = 0;  // length the source gave the block
  uint8_t* buffer = nullptr;         // owned, page aligned: headroom + capacity
  uint8_t* data = nullptr;           // buffer + headroom
  uint32_t headroom = 0;             // the system page size
  uint32_t flags = 0;                // kBlock* values
  std::map<std::string, IOTag> tags;
  StageTiming timing[kTimingSlots];
  uint32_t timing_slot = 0;  // the slot the next Push charges
  uint64_t taken_at = 0;     // tick the current stage took the block

  // Sectors the source gave the block; a partial last sector counts whole.
  uint64_t Sectors() const {
    return sector_size ? (uncompressed_length + sector_size - 1) / sector_size : 0;
  }

  // Swaps buffers (and data pointers) with a scratch block of the same
  // capacity, so a stage can transform a payload without copying it back.
  void SwapBuffer(IOBlock* other);

 private:
  IOBlock() = default;
  ~IOBlock() = default;
};

// The system page size (4096 when it cannot be read).
uint32_t PageSize();
