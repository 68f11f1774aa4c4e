#pragma once
// The per-file digest table: for every file a backup has seen, the digests
// of its data blocks, a change stamp and its ordinal in the run. The folder
// walk's item cache keeps 40-byte stat records in a table of the same kind.

#include <leveldb/iterator.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fbb/table_db.h"
#include "fbb/table_formats.h"

namespace fbb {

// One digest of a file's data block, as stored.
struct DigestEntry {
  uint32_t length = 0;  // bytes of `digest` in use, at most 64
  std::array<uint8_t, kDigestMaxLength> digest{};
};

struct DigestRecordHeader {
  uint64_t change_stamp = 0;
  uint64_t ordinal = 0;
  uint32_t count = 0;
};

// Results of DecodeDigestRecord.
enum DigestDecodeResult : int {
  kDigestDecodeOk = 0,
  kDigestDecodeShort = 1,      // below the header's size
  kDigestDecodeBadLength = 2,  // length disagrees with the count
  kDigestDecodeBadDigest = 3,  // an entry claims more than 64 digest bytes
};

// Status codes of the digest table beyond those of TableDb.
constexpr int kDigestNoMemory = 2;
constexpr int kDigestCorrupted = 80;

// Cut deletes in batches of this many records (written when the next one
// joins).
constexpr size_t kCutBatchRecords = 100;

// Builds a digest record value.
std::string EncodeDigestRecord(uint64_t ordinal, uint64_t change_stamp,
                               const std::vector<DigestEntry>& entries);
// Reads a digest record value; entries are appended only when it is whole.
int DecodeDigestRecord(const uint8_t* data, size_t length, DigestRecordHeader* header,
                       std::vector<DigestEntry>* entries);

class DiffTable : public TableDb {
 public:
  // A record handed to ForEach's callback.
  struct RecordView {
    const std::string& key;
    const uint8_t* value;
    uint32_t length;
  };
  using RecordCallback = std::function<int(const RecordView& record)>;

  DiffTable(Logger* logger, Storage* storage);
  ~DiffTable() override;

  int Put(uint64_t ordinal, const std::string& key, uint64_t change_stamp,
          const std::vector<DigestEntry>& entries);
  int Get(const std::string& key, std::vector<DigestEntry>* entries);
  // Deletes every record whose ordinal is above `limit`.
  int Cut(uint64_t limit);
  int PutStat(const std::string& key, const uint8_t record[kStatRecordPayloadSize]);
  bool NextStat(std::string* key, uint8_t record[kStatRecordPayloadSize]);
  int RemoveRecord(const std::string& key);
  int ForEach(const RecordCallback& callback);
  int CopyRecord(const std::string& key, const uint8_t* value, size_t length);
  std::string Describe(const std::string& key) override;

  // The walk's iterator, installed by the walk before NextStat.
  void SetIterator(leveldb::Iterator* it) { iterator_.reset(it); }

 private:
  // Replaces the key's value in one batch.
  leveldb::Status Replace(const std::string& key, const leveldb::Slice& value);

  std::unique_ptr<leveldb::Iterator> iterator_;
};

}  // namespace fbb
