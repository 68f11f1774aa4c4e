/*
 * Stores digest lists and stat records in a LevelDB table. Put and Get turn a list into a header
 * plus equal-sized entries and back, while PutStat and NextStat handle values of one fixed size.
 * Replace, PutStat and RemoveRecord write under write_lock_; Cut and ForEach walk an iterator of
 * their own without it. Methods that reach db_ do not test it, so the table must be open before
 * they are called.
 */
#include "fbb/diff_table.h"

#include <leveldb/write_batch.h>

#include <cstring>
#include <new>

#include "common/logger.h"
#include "fbb/storage_env.h"
#include "platform/coding.h"

namespace fbb {

// The size follows from the count: three entries take kDigestRecordHeaderSize + 3 *
// kDigestEntrySize bytes, and DecodeDigestRecord refuses a length that does not match the stored
// count.
std::string EncodeDigestRecord(uint64_t ordinal, uint64_t change_stamp,
                               const std::vector<DigestEntry>& entries) {
  std::string value(kDigestRecordHeaderSize + kDigestEntrySize * entries.size(), '\0');
  uint8_t* p = reinterpret_cast<uint8_t*>(&value[0]);
  StoreLe64(p + kDigestRecordStampOffset, change_stamp);
  StoreLe64(p + kDigestRecordOrdinalOffset, ordinal);
  StoreLe32(p + kDigestRecordCountOffset, static_cast<uint32_t>(entries.size()));
  uint8_t* e = p + kDigestRecordHeaderSize;
  for (const DigestEntry& entry : entries) {
    StoreLe32(e + kDigestEntryLengthOffset, entry.length);
    // The digest is copied at full width whatever entry.length says, so entries keep one size; the
    // length tells the reader how many bytes count.
    std::memcpy(e + kDigestEntryDigestOffset, entry.digest.data(), kDigestMaxLength);
    e += kDigestEntrySize;
  }
  return value;
}

// Both outputs are optional and stay as they were when a check fails. Entries are appended to what
// the vector already holds.
int DecodeDigestRecord(const uint8_t* data, size_t length, DigestRecordHeader* header,
                       std::vector<DigestEntry>* entries) {
  if (length < kDigestRecordHeaderSize) return kDigestDecodeShort;
  DigestRecordHeader h;
  h.change_stamp = LoadLe64(data + kDigestRecordStampOffset);
  h.ordinal = LoadLe64(data + kDigestRecordOrdinalOffset);
  h.count = LoadLe32(data + kDigestRecordCountOffset);
  // 64-bit arithmetic: a count near 2^32 cannot wrap the expected length.
  if (static_cast<uint64_t>(length) !=
      kDigestRecordHeaderSize + uint64_t(kDigestEntrySize) * h.count) {
    return kDigestDecodeBadLength;
  }
  const uint8_t* e = data + kDigestRecordHeaderSize;
  // Every length is checked before anything is handed out; the copy below relies on this, as it
  // moves entry.length bytes into the digest.
  for (uint32_t i = 0; i < h.count; ++i) {
    if (LoadLe32(e + i * kDigestEntrySize + kDigestEntryLengthOffset) > kDigestMaxLength) {
      return kDigestDecodeBadDigest;
    }
  }
  if (header != nullptr) *header = h;
  if (entries != nullptr) {
    entries->reserve(entries->size() + h.count);
    for (uint32_t i = 0; i < h.count; ++i, e += kDigestEntrySize) {
      DigestEntry entry;
      entry.length = LoadLe32(e + kDigestEntryLengthOffset);
      std::memcpy(entry.digest.data(), e + kDigestEntryDigestOffset, entry.length);
      entries->push_back(entry);
    }
  }
  return kDigestDecodeOk;
}

DiffTable::DiffTable(Logger* logger, Storage* storage) : TableDb(logger, storage) {}

// LevelDB needs its iterators gone before the database closes, so iterator_ is released before the
// base class destructor runs.
DiffTable::~DiffTable() { iterator_.reset(); }

// Lookup and write share one lock, so no other locked writer comes between them. The batch is
// applied in order and as one unit: a reader sees the old value or the new one, not the gap after
// Delete.
leveldb::Status DiffTable::Replace(const std::string& key, const leveldb::Slice& value) {
  MutexLock lock(write_lock_.get());
  std::string old;
  leveldb::WriteBatch batch;
  if (db_->Get(leveldb::ReadOptions(), key, &old).ok()) batch.Delete(key);
  batch.Put(key, value);
  return db_->Write(leveldb::WriteOptions(), &batch);
}

int DiffTable::Put(uint64_t ordinal, const std::string& key, uint64_t change_stamp,
                   const std::vector<DigestEntry>& entries) {
  std::string value;
  try {
    value = EncodeDigestRecord(ordinal, change_stamp, entries);
  } catch (const std::bad_alloc&) {
    LOGGER_ERROR(logger_, LogSource::Fbb, "Failed to allocate memory...");
    return kDigestNoMemory;
  }
  leveldb::Status s = Replace(key, value);
  if (!s.ok()) {
    const int code = StatusCode(s);
    LOGGER_ERROR(logger_, LogSource::Fbb, "Failed write record \"%s\" to table \"%s\" (%d)...",
                 DisplayName(key).c_str(), DisplayName(path_).c_str(), code);
    return code;
  }
  return 0;
}

int DiffTable::Get(const std::string& key, std::vector<DigestEntry>* entries) {
  std::string value;
  leveldb::Status s;
  {
    MutexLock lock(write_lock_.get());
    s = db_->Get(leveldb::ReadOptions(), key, &value);
  }
  // A missing key is an ordinary answer and is not logged, unlike a failed read.
  if (s.IsNotFound()) return kTableNotFound;
  if (!s.ok()) {
    const int code = StatusCode(s);
    LOGGER_ERROR(logger_, LogSource::Fbb, "Failed read record \"%s\" from table \"%s\" (%d)...",
                 DisplayName(key).c_str(), DisplayName(path_).c_str(), code);
    return code;
  }
  const int r = DecodeDigestRecord(reinterpret_cast<const uint8_t*>(value.data()), value.size(),
                                   nullptr, entries);
  if (r == kDigestDecodeShort) {
    LOGGER_ERROR(logger_, LogSource::Fbb, "Corrupted record \"%s\" in LevelDB hash-table \"%s\"...",
                 DisplayName(key).c_str(), DisplayName(path_).c_str());
    return kDigestCorrupted;
  }
  if (r != kDigestDecodeOk) {
    LOGGER_ERROR(logger_, LogSource::Fbb,
                 "Corrupted record \"%s\" in LevelDB hash-table \"%s\" (%u bytes)...",
                 DisplayName(key).c_str(), DisplayName(path_).c_str(),
                 static_cast<unsigned>(value.size()));
    return kDigestCorrupted;
  }
  return 0;
}

// Drops the records whose ordinal is above limit: with limit 100, ordinal 100 stays and 101 goes.
// Deletions are written in batches, so after a failure those already written remain in force.
int DiffTable::Cut(uint64_t limit) {
  leveldb::WriteBatch batch;
  size_t pending = 0;
  int result = 0;
  // The iterator shows the table as it was when created, so deletes written during the walk do not
  // disturb it.
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
  auto write = [&]() {
    leveldb::Status s = db_->Write(leveldb::WriteOptions(), &batch);
    batch.Clear();
    pending = 0;
    if (s.ok()) return true;
    result = StatusCode(s);
    LOGGER_ERROR(logger_, LogSource::Fbb, "Failed to delete record from LevelDB table %s (%d)...",
                 DisplayName(path_).c_str(), result);
    return false;
  };
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    const leveldb::Slice value = it->value();
    if (value.size() < kDigestRecordHeaderSize) {
      LOGGER_ERROR(logger_, LogSource::Fbb,
                   "Corrupted record \"%s\" in LevelDB hash-table \"%s\"...",
                   DisplayName(it->key().ToString()).c_str(), DisplayName(path_).c_str());
      return kTableCorrupted;
    }
    const uint64_t ordinal =
        LoadLe64(reinterpret_cast<const uint8_t*>(value.data()) + kDigestRecordOrdinalOffset);
    if (ordinal <= limit) continue;
    batch.Delete(it->key());
    if (++pending > kCutBatchRecords && !write()) return result;
  }
  // A read error also ends the loop; the batch still pending is then dropped, not written.
  if (!it->status().ok()) {
    result = StatusCode(it->status());
    LOGGER_ERROR(logger_, LogSource::Fbb, "Failed to delete record from LevelDB table %s (%d)...",
                 DisplayName(path_).c_str(), result);
    return result;
  }
  if (pending > 0 && !write()) return result;
  return 0;
}

// The value is kStatRecordTag with the payload at its fixed offset; NextStat checks the constant
// size.
int DiffTable::PutStat(const std::string& key, const uint8_t record[kStatRecordPayloadSize]) {
  uint8_t value[kStatRecordSize];
  StoreLe64(value, kStatRecordTag);
  std::memcpy(value + kStatRecordPayloadOffset, record, kStatRecordPayloadSize);
  leveldb::Status s;
  {
    MutexLock lock(write_lock_.get());
    s = db_->Put(leveldb::WriteOptions(), key,
                 leveldb::Slice(reinterpret_cast<const char*>(value), sizeof value));
  }
  if (!s.ok()) {
    const int code = StatusCode(s);
    LOGGER_ERROR(logger_, LogSource::Fbb, "Failed write stat record \"%s\" to table \"%s\" (%d)...",
                 DisplayName(key).c_str(), DisplayName(path_).c_str(), code);
    return code;
  }
  return 0;
}

// Needs iterator_ positioned beforehand. A false means the end, an empty key or a value of the
// wrong size; in the last two cases the iterator stays put, so a further call stops at the same
// record.
bool DiffTable::NextStat(std::string* key, uint8_t record[kStatRecordPayloadSize]) {
  if (!iterator_ || !iterator_->Valid()) return false;
  *key = iterator_->key().ToString();
  if (key->empty()) {
    LOGGER_DEBUG(logger_, LogSource::Fbb, "Empty path in LevelDB \"%s\"...",
                 DisplayName(path_).c_str());
    return false;
  }
  const leveldb::Slice value = iterator_->value();
  if (value.size() != kStatRecordSize) {
    LOGGER_ERROR(logger_, LogSource::Fbb, "Corrupted record [%s] in table \"%s\"...",
                 DisplayName(*key).c_str(), DisplayName(path_).c_str());
    return false;
  }
  // Copied before Next, because the slice is valid only until the iterator moves.
  std::memcpy(record, value.data() + kStatRecordPayloadOffset, kStatRecordPayloadSize);
  iterator_->Next();
  return true;
}

int DiffTable::RemoveRecord(const std::string& key) {
  MutexLock lock(write_lock_.get());
  std::string old;
  if (!db_->Get(leveldb::ReadOptions(), key, &old).ok()) return 0;
  leveldb::WriteBatch batch;
  batch.Delete(key);
  return StatusCode(db_->Write(leveldb::WriteOptions(), &batch));
}

// write_lock_ is not held, so the callback may call Put or RemoveRecord; the walk goes on showing
// the table as it was at the start.
int DiffTable::ForEach(const RecordCallback& callback) {
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    const std::string key = it->key().ToString();
    const leveldb::Slice value = it->value();
    // The value bytes belong to the iterator, so the callback must copy what it wants to keep.
    const RecordView view{key, reinterpret_cast<const uint8_t*>(value.data()),
                          static_cast<uint32_t>(value.size())};
    // Only the low 16 bits count: 0x10000 lets the walk go on, 5 ends it and becomes the result.
    const int r = callback(view) & 0xFFFF;
    if (r != 0) return r;
  }
  // An iterator stops early on a read failure: that is no end of the table.
  if (!it->status().ok()) {
    const int code = StatusCode(it->status());
    LOGGER_ERROR(logger_, LogSource::Fbb, "Failed to walk table \"%s\" (%d)...",
                 DisplayName(path_).c_str(), code);
    return code;
  }
  return 0;
}

int DiffTable::CopyRecord(const std::string& key, const uint8_t* value, size_t length) {
  // The bytes go in undecoded, so a digest record taken from another table keeps its ordinal and
  // change stamp.
  leveldb::Status s = Replace(key, leveldb::Slice(reinterpret_cast<const char*>(value), length));
  if (!s.ok()) {
    const int code = StatusCode(s);
    LOGGER_ERROR(logger_, LogSource::Fbb, "Failed to copy record \"%s\" to table \"%s\"...",
                 DisplayName(key).c_str(), DisplayName(path_).c_str());
    return code;
  }
  return 0;
}

std::string DiffTable::Describe(const std::string& key) { return "\"" + key + "\" : {HASH}\n"; }

}  // namespace fbb
