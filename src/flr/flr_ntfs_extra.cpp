/*
 * Turns the times and security descriptor of a file on an NTFS mount into zip extra fields.
 * Reading gathers the times from stat and an extended attribute, strips the descriptor of its
 * system access list, and hands both to the builder. The builder writes the byte layout into
 * separate central and local buffers. Missing or unusable input shortens or defaults the result;
 * no error is reported.
 */
#include "flr/flr_ntfs_extra.h"

#include <sys/stat.h>
#include <zlib.h>

#include "flr/flr_ntfs_extra_format.h"
#include "platform/env.h"
#include "platform/extended_attributes.h"

namespace {

void Put16(std::vector<uint8_t>* out, uint32_t v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>* out, uint32_t v) {
  Put16(out, v & 0xffff);
  Put16(out, v >> 16);
}
void Put64(std::vector<uint8_t>* out, uint64_t v) {
  Put32(out, static_cast<uint32_t>(v));
  Put32(out, static_cast<uint32_t>(v >> 32));
}
uint32_t Get32(const uint8_t* p) {
  return p[0] | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Shifts Unix time to the 1601 epoch in 100 ns units: second 0 becomes 116444736000000000. Times
// before 1601 have no unsigned form and give 0.
uint64_t FileTime(const struct timespec& t) {
  if (t.tv_sec < 0 && static_cast<uint64_t>(-t.tv_sec) > ntfs_extra::kEpochDeltaSeconds) return 0;
  return (static_cast<uint64_t>(t.tv_sec + static_cast<int64_t>(ntfs_extra::kEpochDeltaSeconds))) *
             ntfs_extra::kTicksPerSecond +
         static_cast<uint64_t>(t.tv_nsec) / 100;
}

}  // namespace

void BuildNtfsExtraFields(uint64_t writeTime, uint64_t accessTime, uint64_t creationTime,
                          const std::vector<uint8_t>& descriptor, NtfsExtraFields* out) {
  using namespace ntfs_extra;
  out->central.clear();
  out->local.clear();
  Put16(&out->central, kNtfsTag);
  Put16(&out->central, kNtfsBodyBytes);
  Put32(&out->central, 0);
  Put16(&out->central, kTimeAttributeTag);
  Put16(&out->central, kTimeAttributeBytes);
  Put64(&out->central, writeTime);
  Put64(&out->central, accessTime);
  Put64(&out->central, creationTime);
  // Without a usable descriptor only the time block is written, and `local` stays empty.
  if (descriptor.empty() || descriptor.size() > kMaxDescriptor) return;
  const uint32_t length = static_cast<uint32_t>(descriptor.size());
  Put16(&out->central, kSecurityTag);
  Put16(&out->central, kSecurityShortBody);
  Put32(&out->central, length);
  Put16(&out->local, kSecurityTag);
  // The 11 bytes are length (4), version (1), method (2) and CRC (4): a 100-byte descriptor gives
  // a body of 111.
  Put16(&out->local, length + 11);
  Put32(&out->local, length);
  out->local.push_back(0);  // version
  Put16(&out->local, 0);    // stored
  Put32(&out->local, static_cast<uint32_t>(crc32(0, descriptor.data(), length)));
  out->local.insert(out->local.end(), descriptor.begin(), descriptor.end());
}

bool OwnerGroupAndDacl(std::vector<uint8_t>* descriptor) {
  using namespace security_descriptor;
  std::vector<uint8_t>& d = *descriptor;
  if (d.size() < kHeaderBytes || d.size() > ntfs_extra::kMaxDescriptor || d[0] != kRevision)
    return false;
  uint16_t control = static_cast<uint16_t>(d[kControl] | (d[kControl + 1] << 8));
  if ((control & kSelfRelative) == 0) return false;
  // Checks the owner, group, system and discretionary list offsets at 4, 8, 12 and 16. An offset
  // of 0 marks an absent part and passes.
  for (uint32_t at = 4; at < kHeaderBytes; at += 4)
    if (Get32(d.data() + at) >= d.size()) return false;
  // The flag and the offset are cleared together so that they agree; the list's bytes stay in
  // place, which keeps the other offsets valid.
  control = static_cast<uint16_t>(control & ~kSaclPresent);
  d[kControl] = static_cast<uint8_t>(control);
  d[kControl + 1] = static_cast<uint8_t>(control >> 8);
  for (uint32_t k = 0; k < 4; ++k) d[kOffsetSacl + k] = 0;
  return true;
}

void ReadNtfsExtraFields(const std::string& path, NtfsExtraFields* out) {
  struct stat st;
  uint64_t writeTime = 0, accessTime = 0;
  if (Env::Current()->Stat(path.c_str(), &st, false) == 0) {
    writeTime = FileTime(st.st_mtim);
    accessTime = FileTime(st.st_atim);
  }
  // The write time stands in when the creation attribute is missing or is not 8 bytes long.
  uint64_t creationTime = writeTime;
  std::vector<uint8_t> value;
  if (ReadExtendedAttribute(path, kNtfsCreationTimeAttribute, &value) == 0 && value.size() == 8)
    creationTime = Get32(value.data()) | (static_cast<uint64_t>(Get32(value.data() + 4)) << 32);
  std::vector<uint8_t> descriptor;
  if (ReadExtendedAttribute(path, kNtfsAclAttribute, &descriptor) != 0 ||
      !OwnerGroupAndDacl(&descriptor))
    descriptor.clear();
  BuildNtfsExtraFields(writeTime, accessTime, creationTime, descriptor, out);
}
