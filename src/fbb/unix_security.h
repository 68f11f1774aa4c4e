#pragma once
// Owner, group, permission bits and named entries of an item, to and from the text SIDs and the
// binary access list of the security extension, and to and from the kernel's POSIX access list.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fbb {

struct UnixAclEntry {
  bool group = false;  // a named group, else a named user
  uint32_t id = 0;
  uint32_t perms = 0;  // rwx as 4, 2, 1
};

struct UnixSecurity {
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t mode = 0;  // 0777 bits; the group bits are the group class's effective ones
  std::vector<UnixAclEntry> named;  // effective permissions of named users and groups
};

std::string UnixUserSid(uint32_t uid);
std::string UnixGroupSid(uint32_t gid);
// "S-1-22-1-N" (group: "S-1-22-2-N") to N; false for any other text.
bool ParseUnixSid(const std::string& text, bool group, uint32_t* id);

// The access list: one allowed entry each for the owner, the owning group, everyone, then the
// named entries, in the binary form with its header.
std::string BuildDacl(const UnixSecurity& sec);
// Reads a binary list of `size` bytes into the mode bits and named entries of `sec` (owner and
// group from `sec`); false when it does not hold together. Entries of SIDs outside the Unix
// mapping and entries that do not allow are left out.
bool ParseDacl(const uint8_t* data, size_t size, UnixSecurity* sec);
// The size a binary list gives itself; 0 when `size` bytes cannot hold its header or it.
size_t DaclSize(const uint8_t* data, size_t size);

// The kernel's access list: named entries (effective with the mask) into `sec`; false when the
// bytes are not such a list.
bool DecodePosixAcl(const std::string& xattr, UnixSecurity* sec);
// The kernel's access list for the mode and named entries of `sec`; empty when there are none.
std::string EncodePosixAcl(const UnixSecurity& sec);

}  // namespace fbb
