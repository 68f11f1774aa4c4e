#pragma once
// The object index: one LevelDB table whose keys are object paths and whose
// values are 24-byte index records (kind, size, modified time).

#include <cstdint>
#include <functional>
#include <string>

#include "fbb/index_format.h"
#include "fbb/table_db.h"

namespace fbb {

struct IndexRecord {
  uint32_t kind = 0;
  uint64_t size = 0;
  uint64_t modified = 0;
};

// Status of a stored value that is not a whole record.
constexpr int kIndexCorrupted = 80;

void EncodeIndexRecord(const IndexRecord& record, uint8_t out[kIndexRecordSize]);
// False unless the value is exactly one record.
bool DecodeIndexRecord(const uint8_t* data, size_t length, IndexRecord* record);

class IndexTable : public TableDb {
 public:
  using Visitor = std::function<int(const std::string& path, const IndexRecord& record)>;

  IndexTable(Logger* logger, Storage* storage);
  ~IndexTable() override;

  int Put(const std::string& path, const IndexRecord& record);
  // 12 when the path is absent.
  int Get(const std::string& path, IndexRecord* record);
  // Every record whose path starts with `prefix`, in key order; a non-zero
  // visitor result ends the walk with that result.
  int ForEach(const Visitor& visit, const std::string& prefix = std::string());
};

}  // namespace fbb
