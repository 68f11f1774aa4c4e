#pragma once
// The data partitions of an attached disk, found by the MBR and GPT probes.
#include <cstdint>
#include <string>
#include <vector>

class IscsiHost;
class Logger;

struct FlrDataPartition {
  uint64_t offset = 0;  // bytes from the start of the disk
  uint64_t size = 0;    // bytes
};

// Data partitions in partition-table order: GPT basic data and Linux file system entries,
// MBR entries of the data types Windows or Linux mount. At most 100 entries are looked at.
// False when the disk cannot be read.
bool FindDataPartitions(Logger* logger, IscsiHost* host, const std::string& device,
                        std::vector<FlrDataPartition>* out);
