#pragma once
// The zip extra fields of an entry from an NTFS volume: its three file times and its
// security descriptor (owner, group and discretionary access list), as the volume's driver
// exposes them.
#include <cstdint>
#include <string>
#include <vector>

struct NtfsExtraFields {
  std::vector<uint8_t>
      central;  // NTFS block, then the short security block when there is a descriptor
  std::vector<uint8_t> local;  // the long security block; empty without a descriptor
};

// Times are file times (100 ns since 1601); `descriptor` may be empty.
void BuildNtfsExtraFields(uint64_t writeTime, uint64_t accessTime, uint64_t creationTime,
                          const std::vector<uint8_t>& descriptor, NtfsExtraFields* out);
// Keeps owner, group and discretionary access list of a self-relative descriptor (its system
// access list is no longer referenced); false, leaving it as it was, when the bytes are no
// self-relative descriptor or are too long for an extra field.
bool OwnerGroupAndDacl(std::vector<uint8_t>* descriptor);
// The extra fields of the item at `path` of an ntfs-3g mount; the NTFS block alone when the
// descriptor cannot be read.
void ReadNtfsExtraFields(const std::string& path, NtfsExtraFields* out);
