#pragma once
// Zip extra fields of an entry from an NTFS volume (little-endian).
// Central: NTFS block (36 bytes), then, with a security descriptor, its short block (8 bytes).
// Local: the long security-descriptor block: header, version, compression, CRC-32, descriptor.
#include <cstdint>

namespace ntfs_extra {
constexpr uint16_t kNtfsTag = 0x000A;
constexpr uint16_t kNtfsBodyBytes = 32;
constexpr uint16_t kTimeAttributeTag = 0x0001;
constexpr uint16_t kTimeAttributeBytes = 24;
constexpr uint32_t kNtfsBlockBytes = 36;
constexpr uint16_t kSecurityTag = 0x4453;
constexpr uint16_t kSecurityShortBody = 4;
constexpr uint32_t kSecurityShortBytes = 8;
constexpr uint32_t kSecurityLongHeader = 15;  // tag, size, length, version, compression, CRC
constexpr uint32_t kMaxDescriptor =
    65535 - kSecurityLongHeader;  // the local extra field length is 16 bits
// Seconds from 1601 to 1970, and file-time units (100 ns) per second.
constexpr uint64_t kEpochDeltaSeconds = 11644473600ull;
constexpr uint64_t kTicksPerSecond = 10000000ull;
}  // namespace ntfs_extra

// Self-relative security descriptor header (as ntfs-3g gives it in "system.ntfs_acl").
namespace security_descriptor {
constexpr uint32_t kHeaderBytes = 20;
constexpr uint8_t kRevision = 1;
constexpr uint32_t kControl = 2;      // u16
constexpr uint32_t kOffsetSacl = 12;  // u32
constexpr uint16_t kSaclPresent = 0x0010;
constexpr uint16_t kSelfRelative = 0x8000;
}  // namespace security_descriptor

// Attributes ntfs-3g exposes.
constexpr char kNtfsAclAttribute[] = "system.ntfs_acl";
constexpr char kNtfsCreationTimeAttribute[] = "system.ntfs_crtime";
