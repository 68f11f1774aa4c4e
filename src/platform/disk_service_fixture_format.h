#pragma once
// Fixture of the scripted disk service: one entry a line, blanks between fields, "#" starts
// a comment. Layout: KEYWORD FIELDS..., ids as 36-character GUID text, numbers decimal or 0x hex,
// "-" for an empty name.
//   provider NAME                      a software provider
//   pack ID NAME STATUS FLAGS          a pack of the last provider
//   disk ID NAME STATUS FLAGS          a disk of the last pack
//   unallocated ID NAME STATUS FLAGS   a disk of no pack
//   volume ID STATUS [PATH...]         a volume of the last pack with its GUID path names
//   newpack ID NAME                    what the next pack creation makes (online)
//   fail CALL RESULT [KEY]             CALL fails with RESULT, for the object KEY (an id or a
//                                      provider name) or, without KEY, for every object
//   reboot                             migrations report that a reboot is needed
#include <cstddef>

namespace platform {
namespace disk_fixture {
constexpr char kProvider[] = "provider";
constexpr char kPack[] = "pack";
constexpr char kDisk[] = "disk";
constexpr char kUnallocated[] = "unallocated";
constexpr char kVolume[] = "volume";
constexpr char kNewPack[] = "newpack";
constexpr char kFail[] = "fail";
constexpr char kReboot[] = "reboot";
constexpr char kNoName[] = "-";
constexpr char kComment = '#';
constexpr size_t kMaxLineLength = 4096;
}  // namespace disk_fixture
}  // namespace platform
