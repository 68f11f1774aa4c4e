#pragma once
// The text metadata of an LVM2 volume group, read line by line, with raid and mirror volumes
// turned into plain layouts over their images.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class Logger;

namespace LVM {

struct Stripe {
  std::string volume;  // physical volume key name, or a sub-volume name before raid mapping
  uint32_t start_extent = 0;
};

struct Segment {
  uint32_t start_extent = 0;
  uint32_t extent_count = 0;
  std::string type;
  uint32_t stripe_count = 0;  // also "device_count"
  uint32_t stripe_size = 0;   // sectors
  std::vector<Stripe> stripes;
  std::vector<std::string> names;  // sub-volumes of raid0, raid1 and mirror segments
  std::string mirror_log;
};

struct LogicalVolume {
  std::string name;
  std::string id;
  std::vector<Segment> segments;
};

struct PhysicalVolume {
  std::string key;  // section name, as the stripes name it
  std::string id;
  std::string device;
  uint32_t pe_start = 0;  // sectors
  uint32_t pe_count = 0;
};

struct VolumeGroup {
  std::string name;
  std::string id;
  uint32_t seqno = 0;
  std::string format;
  std::string status;
  uint32_t extent_size = 0;  // sectors
  uint32_t max_lv = 0;
  uint32_t max_pv = 0;
  uint32_t metadata_copies = 0;
};

struct Metadata {
  VolumeGroup group;
  std::vector<PhysicalVolume> physical_volumes;
  std::vector<LogicalVolume> logical_volumes;
};

// Parses `length` bytes of metadata text (a NUL ends it early). False when the text does not
// parse or memory ran out; `out` is then incomplete.
bool ReadMetadataText(Logger* logger, const char* text, size_t length, Metadata* out);
// Maps raid0, raid1 and mirror volumes onto the stripes of their images and drops the images.
void ProcessRaidLogicalVolumes(Logger* logger, std::vector<LogicalVolume>* volumes);

}  // namespace LVM
