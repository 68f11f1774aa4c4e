/*
 * Allocates the blocks that travel down a chain, recycles them through their owner's pool and
 * manages their named tags. Create lays out one page of headroom followed by the payload area.
 * Release resets a block and pushes it back to its owner with its payload and tag buffers still
 * allocated, so later rounds can reuse them; Destroy frees everything.
 */
#include "pipeline/io_block.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "common/logger.h"
#include "pipeline/io_worker.h"

uint32_t PageSize() {
  long size = sysconf(_SC_PAGESIZE);
  return size > 0 ? static_cast<uint32_t>(size) : 4096u;
}

IOBlock* IOBlock::Create(uint64_t sectors_per_block, uint32_t sector_size, IOWorker* owner) {
  uint64_t capacity = sectors_per_block * sector_size;
  // Dividing back exposes a product that wrapped: 2^55 + 1 sectors of 512 bytes give 512, and 512
  // / 512 is 1, not the count asked for.
  if (capacity == 0 || (sector_size != 0 && capacity / sector_size != sectors_per_block)) {
    LOG_ERROR(LogSource::General, "Memory allocation error (%d)...", EINVAL);
    return nullptr;
  }
  IOBlock* block = new (std::nothrow) IOBlock();
  if (!block) {
    LOG_ERROR(LogSource::General, "Memory allocation error (%d)...", ENOMEM);
    return nullptr;
  }
  uint32_t page = PageSize();
  void* mem = nullptr;
  // The first test keeps page + capacity from overflowing. posix_memalign returns its error code
  // instead of setting errno.
  int rc = capacity > SIZE_MAX - page ? ENOMEM : posix_memalign(&mem, page, page + capacity);
  if (rc != 0) {
    LOG_ERROR(LogSource::General, "Memory allocation error (%d)...", rc);
    delete block;
    return nullptr;
  }
  block->owner = owner;
  block->sector_size = sector_size;
  block->capacity = capacity;
  block->length = capacity;
  block->buffer = static_cast<uint8_t*>(mem);
  block->headroom = page;
  block->data = block->buffer + page;
  return block;
}

void IOBlock::Destroy(IOBlock* block) {
  if (!block) return;
  free(block->buffer);
  for (auto& entry : block->tags) delete[] entry.second.data;
  delete block;
}

void IOBlock::Release(IOBlock* block) {
  if (!block || !block->owner) return;
  for (auto& entry : block->tags) {
    entry.second.set = 0;
    entry.second.length = entry.second.capacity;
  }
  block->length = block->capacity;
  // A reused block must not carry an earlier round's payload kind.
  block->flags = 0;
  // Comes last, since the owner may hand the block out again once it has it.
  block->owner->Push(block);
}

const uint8_t* IOBlock::FindTag(const std::string& name, uint32_t* length) const {
  auto it = tags.find(name);
  if (it == tags.end() || !it->second.set) return nullptr;
  if (length) *length = it->second.length;
  return it->second.data;
}

uint8_t* IOBlock::FindTag(const std::string& name, uint32_t* length) {
  return const_cast<uint8_t*>(static_cast<const IOBlock*>(this)->FindTag(name, length));
}

uint8_t* IOBlock::SetTag(const std::string& name, uint32_t length) {
  IOTag& tag = tags[name];
  if (!tag.data || tag.capacity < length) {
    // A length of 0 still allocates one byte, because a null result means failure. The old buffer
    // is freed only after the new one exists, so a failed allocation leaves the tag unset but
    // intact.
    uint8_t* fresh = new (std::nothrow) uint8_t[length ? length : 1];
    if (!fresh) {
      tag.set = 0;
      return nullptr;
    }
    delete[] tag.data;
    tag.data = fresh;
    tag.capacity = length;
  }
  tag.length = length;
  tag.set = 1;
  return tag.data;
}

bool IOBlock::SetTag(const std::string& name, const void* data, uint32_t length) {
  uint8_t* dst = SetTag(name, length);
  if (!dst) return false;
  if (length) memcpy(dst, data, length);
  return true;
}

void IOBlock::ClearTag(const std::string& name) {
  auto it = tags.find(name);
  if (it != tags.end()) it->second.set = 0;
}

// Length, flags and tags are not exchanged; they stay with their block.
void IOBlock::SwapBuffer(IOBlock* other) {
  std::swap(buffer, other->buffer);
  std::swap(data, other->data);
  std::swap(headroom, other->headroom);
}
