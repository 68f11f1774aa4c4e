/*
 * Keeps a tape cartridge in one file: a fixed header, then records that each start with a
 * four-byte word, either the length of the block that follows or the filemark value. Open must
 * succeed before the tape calls; it scans the file into records_, and position_ is an index into
 * that list, not a byte offset. Reads and spacing move along the list, while writes and filemarks
 * first cut list and file at the position and then append.
 */
#include "platform/virtual_cartridge.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "platform/coding.h"
#include "platform/env.h"
#include "platform/tape_system.h"
#include "platform/virtual_tape_format.h"

namespace tapeos {

namespace {

// Keeps a failure from being returned as 0: a short transfer may leave no error number behind, and
// 0 would read as success.
int ErrnoOr(int fallback) {
  int e = Env::Current()->LastErrno();
  return e != 0 ? e : fallback;
}

bool PReadAll(int fd, void* buf, size_t n, uint64_t off) {
  return Env::Current()->PRead(fd, buf, n, static_cast<int64_t>(off)) == static_cast<ssize_t>(n);
}

bool PWriteAll(int fd, const void* buf, size_t n, uint64_t off) {
  return Env::Current()->PWrite(fd, buf, n, static_cast<int64_t>(off)) == static_cast<ssize_t>(n);
}

}  // namespace

VirtualCartridge::~VirtualCartridge() {
  if (fd_ >= 0) Env::Current()->Close(fd_);
}

int VirtualCartridge::CreateBlank(const std::string& path, uint64_t capacity, bool writeProtected) {
  Env* env = Env::Current();
  int fd = env->Open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
  if (fd < 0) {
    int e = env->LastErrno();
    // O_EXCL makes the existence test and the creation one step, so an existing cartridge keeps
    // its data, capacity and protect flag and counts as success.
    return e == EEXIST ? 0 : ErrnoOr(EIO);
  }
  uint8_t head[kVtapeHeadSize] = {};
  memcpy(head, kVtapeMagic, sizeof kVtapeMagic);
  StoreLe64(head + kVtapeCapacityOffset, capacity);
  StoreLe32(head + kVtapeProtectOffset, writeProtected ? 1 : 0);
  int rc = PWriteAll(fd, head, sizeof head, 0) ? 0 : ErrnoOr(EIO);
  env->Close(fd);
  return rc;
}

int VirtualCartridge::Open(const std::string& path) {
  Env* env = Env::Current();
  fd_ = env->Open(path.c_str(), O_RDWR, 0);
  if (fd_ < 0) return ErrnoOr(EIO);
  struct stat st;
  if (env->Fstat(fd_, &st) != 0) return ErrnoOr(EIO);
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  uint8_t head[kVtapeHeadSize];
  if (size < kVtapeHeadSize || !PReadAll(fd_, head, sizeof head, 0) ||
      memcmp(head, kVtapeMagic, sizeof kVtapeMagic) != 0) {
    return EBADMSG;
  }
  capacity_ = LoadLe64(head + kVtapeCapacityOffset);
  write_protected_ = LoadLe32(head + kVtapeProtectOffset) != 0;
  uint64_t off = kVtapeHeadSize;
  // Walks from word to word without reading block data: a 512-byte block at offset off puts the
  // next word at off + 516, a filemark at off + 4.
  while (off < size) {
    uint8_t w[4];
    if (size - off < 4 || !PReadAll(fd_, w, 4, off)) return EBADMSG;
    uint32_t word = LoadLe32(w);
    records_.push_back(Record{off, word});
    off += 4;
    if (word != kVtapeFilemark) {
      if (size - off < word) return EBADMSG;  // a block cut short
      off += word;
      used_ += word;
    }
  }
  position_ = 0;
  return 0;
}

// Gives the byte offset where the next record goes: the start of the record at the position, or
// the end of the last one when the position is past them all.
uint64_t VirtualCartridge::EndOffset() const {
  if (position_ >= records_.size()) {
    if (records_.empty()) return kVtapeHeadSize;
    const Record& r = records_.back();
    return r.offset + 4 + (r.word == kVtapeFilemark ? 0 : r.word);
  }
  return records_[position_].offset;
}

int VirtualCartridge::Truncate() {
  const uint64_t end = EndOffset();
  for (size_t i = position_; i < records_.size(); ++i) {
    // used_ counts block data only, so filemarks take no capacity and dropped blocks give theirs
    // back.
    if (records_[i].word != kVtapeFilemark) used_ -= records_[i].word;
  }
  records_.resize(position_);
  if (Env::Current()->Ftruncate(fd_, static_cast<int64_t>(end)) != 0) return ErrnoOr(EIO);
  return 0;
}

int VirtualCartridge::Read(uint32_t blockSize, uint8_t* buffer, size_t blocks, size_t* blocksDone) {
  *blocksDone = 0;
  while (*blocksDone < blocks) {
    if (position_ >= records_.size()) return *blocksDone ? 0 : ENODATA;
    const Record& r = records_[position_];
    if (r.word == kVtapeFilemark) {
      // With two blocks before a filemark and four asked for, this call returns 0 with two done;
      // the next call passes the filemark and returns kErrFilemark.
      if (*blocksDone) return 0;
      ++position_;
      return kErrFilemark;
    }
    if (r.word != blockSize) return kErrBadBlockLength;
    if (!PReadAll(fd_, buffer + *blocksDone * blockSize, blockSize, r.offset + 4))
      return ErrnoOr(EIO);
    ++position_;
    ++*blocksDone;
  }
  return 0;
}

int VirtualCartridge::Write(uint32_t blockSize, const uint8_t* buffer, size_t blocks,
                            size_t* blocksDone) {
  *blocksDone = 0;
  if (write_protected_) return EROFS;
  int rc = Truncate();
  if (rc != 0) return rc;
  uint64_t off = EndOffset();
  for (; *blocksDone < blocks; ++*blocksDone) {
    // With a capacity of 1000 and blocks of 400, two blocks fit and the third returns ENOSPC with
    // *blocksDone at 2.
    if (used_ + blockSize > capacity_) return ENOSPC;
    uint8_t w[4];
    StoreLe32(w, blockSize);
    if (!PWriteAll(fd_, w, 4, off) ||
        !PWriteAll(fd_, buffer + *blocksDone * blockSize, blockSize, off + 4)) {
      return ErrnoOr(EIO);
    }
    records_.push_back(Record{off, blockSize});
    off += 4 + blockSize;
    used_ += blockSize;
    position_ = records_.size();
  }
  return 0;
}

int VirtualCartridge::WriteFilemarks(uint32_t count) {
  if (write_protected_) return EROFS;
  // Runs for a count of 0 too, which then only cuts off what follows the position.
  int rc = Truncate();
  if (rc != 0) return rc;
  uint64_t off = EndOffset();
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t w[4];
    StoreLe32(w, kVtapeFilemark);
    if (!PWriteAll(fd_, w, 4, off)) return ErrnoOr(EIO);
    records_.push_back(Record{off, kVtapeFilemark});
    off += 4;
    position_ = records_.size();
  }
  return 0;
}

int VirtualCartridge::SpaceFilemarks(int64_t count) {
  if (count >= 0) {
    for (int64_t passed = 0; passed < count;) {
      if (position_ >= records_.size()) return ENODATA;
      if (records_[position_++].word == kVtapeFilemark) ++passed;
    }
    return 0;
  }
  for (int64_t passed = 0; passed < -count;) {
    if (position_ == 0) return ENOSPC;  // beginning of the medium
    // For block, filemark, block, filemark and the position at 4, a count of -1 stops at 3, in
    // front of the last filemark.
    if (records_[--position_].word == kVtapeFilemark) ++passed;
  }
  return 0;
}

int VirtualCartridge::Erase() {
  if (write_protected_) return EROFS;
  position_ = 0;
  return Truncate();
}

}  // namespace tapeos
