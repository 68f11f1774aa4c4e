#pragma once
// Records of a dynamic disk database: fragments joined by group, decoded by type.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "disk/ldm_format.h"

namespace LDM {

struct Component {
  uint64_t id = 0;
  uint64_t volume = 0;       // parent volume id
  uint64_t stripe_size = 0;  // sectors; 0 when not striped
  uint32_t columns = 0;
};

struct Partition {
  uint64_t id = 0;
  uint64_t start = 0;  // sectors from the logical disk start
  uint64_t volume_offset = 0;
  uint64_t size = 0;
  uint64_t component = 0;  // parent component id
  uint64_t disk = 0;       // disk record id
  uint32_t index = 0;      // column of a striped component
};

struct Disk {
  uint64_t id = 0;
  uint8_t guid[16] = {};  // text byte order
};

struct DiskGroup {
  uint64_t id = 0;
  uint8_t guid[16] = {};
};

struct Volume {
  uint64_t id = 0;
  std::string type;  // "gen", "raid5", ...
  uint64_t size = 0;
  uint8_t partition_type = 0;
  uint8_t guid[16] = {};
  uint64_t size_0x80 = 0;  // the size field present with flag 0x80
};

struct Database {
  std::vector<Component> components;
  std::vector<Partition> partitions;
  std::vector<Disk> disks;
  std::vector<DiskGroup> groups;
  std::vector<Volume> volumes;
};

using Fragment = std::array<uint8_t, ldm_format::kRecordBytes>;

// Decodes one joined record by its type into `db`; false when a field does not fit.
// Unknown types are passed over.
bool DecodeRecord(uint8_t type, uint8_t flags, const uint8_t* data, size_t length, Database* db);
// Joins the fragments of each group (records by sequence number, up to `last_sequence`) and
// decodes them in group order; 0, or kPartBadData / kPartNoMemory.
uint32_t DecodeDatabase(const std::map<uint32_t, Fragment>& records, uint32_t last_sequence,
                        Database* db);

}  // namespace LDM
