/*
 * Stores, looks up and lists object records in a LevelDB table. Writes go through
 * EncodeIndexRecord and both kinds of read through DecodeIndexRecord, so a value of the wrong size
 * surfaces as kIndexCorrupted. Put takes the write lock, while Get and ForEach go straight to
 * LevelDB, which allows reads alongside a write. The table must be open before any of them is
 * called.
 */
#include "fbb/index_table.h"

#include <leveldb/iterator.h>

#include <memory>

#include "common/logger.h"
#include "fbb/storage_env.h"
#include "platform/coding.h"

namespace fbb {

void EncodeIndexRecord(const IndexRecord& record, uint8_t out[kIndexRecordSize]) {
  StoreLe32(out + kIndexRecordKindOffset, record.kind);
  // Put passes an uninitialised buffer, so the unused word has to be set or stray stack bytes
  // would reach the table.
  StoreLe32(out + 4, 0);
  StoreLe64(out + kIndexRecordSizeOffset, record.size);
  StoreLe64(out + kIndexRecordModifiedOffset, record.modified);
}

bool DecodeIndexRecord(const uint8_t* data, size_t length, IndexRecord* record) {
  if (data == nullptr || length != kIndexRecordSize) return false;
  // Only the low byte is read back, so a kind must stay below 256 to survive a round trip.
  record->kind = data[kIndexRecordKindOffset];
  record->size = LoadLe64(data + kIndexRecordSizeOffset);
  record->modified = LoadLe64(data + kIndexRecordModifiedOffset);
  return true;
}

IndexTable::IndexTable(Logger* logger, Storage* storage) : TableDb(logger, storage) {}

IndexTable::~IndexTable() = default;

int IndexTable::Put(const std::string& path, const IndexRecord& record) {
  uint8_t value[kIndexRecordSize];
  EncodeIndexRecord(record, value);
  leveldb::Status s;
  {
    // The lock spans just the write; the status is declared outside so that logging happens after
    // release.
    MutexLock lock(write_lock_.get());
    s = db_->Put(leveldb::WriteOptions(), path,
                 leveldb::Slice(reinterpret_cast<const char*>(value), sizeof value));
  }
  if (!s.ok()) {
    const int code = StatusCode(s);
    LOGGER_ERROR(logger_, LogSource::IndexTable,
                 "Failed write record \"%s\" to table \"%s\" (%d)...", DisplayName(path).c_str(),
                 DisplayName(path_).c_str(), code);
    return code;
  }
  return 0;
}

int IndexTable::Get(const std::string& path, IndexRecord* record) {
  std::string value;
  leveldb::Status s = db_->Get(leveldb::ReadOptions(), path, &value);
  if (s.IsNotFound()) return kTableNotFound;
  if (!s.ok()) {
    const int code = StatusCode(s);
    LOGGER_ERROR(logger_, LogSource::IndexTable,
                 "Failed read record \"%s\" from table \"%s\" (%d)...", DisplayName(path).c_str(),
                 DisplayName(path_).c_str(), code);
    return code;
  }
  if (!DecodeIndexRecord(reinterpret_cast<const uint8_t*>(value.data()), value.size(), record)) {
    LOGGER_ERROR(logger_, LogSource::IndexTable,
                 "Corrupted record \"%s\" in LevelDB index-table \"%s\"...",
                 DisplayName(path).c_str(), DisplayName(path_).c_str());
    return kIndexCorrupted;
  }
  return 0;
}

int IndexTable::ForEach(const Visitor& visit, const std::string& prefix) {
  std::unique_ptr<leveldb::Iterator> it(db_->NewIterator(leveldb::ReadOptions()));
  // Keys are sorted, so those sharing the prefix lie together and the first mismatch ends the
  // walk. An empty prefix matches every key.
  for (it->Seek(prefix); it->Valid(); it->Next()) {
    const leveldb::Slice key = it->key();
    if (!key.starts_with(prefix)) break;
    const leveldb::Slice value = it->value();
    IndexRecord record;
    const std::string path = key.ToString();
    if (!DecodeIndexRecord(reinterpret_cast<const uint8_t*>(value.data()), value.size(), &record)) {
      LOGGER_ERROR(logger_, LogSource::IndexTable,
                   "Corrupted record \"%s\" in LevelDB index-table \"%s\"...",
                   DisplayName(path).c_str(), DisplayName(path_).c_str());
      return kIndexCorrupted;
    }
    // The iterator shows the table as it was when opened, so records the visitor writes do not
    // join this walk.
    int rc = visit(path, record);
    if (rc != 0) return rc;
  }
  // Valid() turns false on a read error as well as at the end, so the status tells a full walk
  // from a cut one.
  if (!it->status().ok()) return StatusCode(it->status());
  return 0;
}

}  // namespace fbb
