#pragma once
// The security of a folder item on this platform, in the form the File-Metadata security
// extension carries: owner and group as text SIDs of the Unix mapping, and a discretionary
// access list in its binary form built from the mode bits and the POSIX access list.
#include <cstddef>
#include <cstdint>

namespace fbb {

// Text SIDs.
constexpr char kUnixUserSidPrefix[] = "S-1-22-1-";
constexpr char kUnixGroupSidPrefix[] = "S-1-22-2-";
constexpr uint8_t kSidRevision = 1;
constexpr uint8_t kSidAuthorityWorld = 1;  // S-1-1-0: everyone
constexpr uint8_t kSidAuthorityUnix = 22;  // S-1-22-1-N users, S-1-22-2-N groups
constexpr uint32_t kSidUnixUser = 1;
constexpr uint32_t kSidUnixGroup = 2;
constexpr size_t kSidHeaderSize = 8;  // revision, count, 6-byte authority (big-endian)
constexpr size_t kSidMaxSubAuthorities = 15;

// Access list: header, then access entries (type, flags, u16 size, u32 mask, SID).
constexpr uint8_t kAclRevision = 2;
constexpr size_t kAclHeaderSize = 8;
constexpr size_t kAclSizeOffset = 2;
constexpr size_t kAclCountOffset = 4;
constexpr uint8_t kAceAccessAllowed = 0x00;
constexpr size_t kAceHeaderSize = 8;
constexpr size_t kAceSizeOffset = 2;
constexpr size_t kAceMaskOffset = 4;
constexpr uint32_t kAccessReadData = 0x0001;
constexpr uint32_t kAccessWriteData = 0x0002;
constexpr uint32_t kAccessExecute = 0x0020;
constexpr uint32_t kAccessGenericRead = 0x120089;
constexpr uint32_t kAccessGenericWrite = 0x120116;
constexpr uint32_t kAccessGenericExecute = 0x1200A0;
constexpr uint32_t kAccessAnyAll = 0x10000000;      // GENERIC_ALL
constexpr uint32_t kAccessAnyExecute = 0x20000000;  // GENERIC_EXECUTE
constexpr uint32_t kAccessAnyWrite = 0x40000000;    // GENERIC_WRITE
constexpr uint32_t kAccessAnyRead = 0x80000000;     // GENERIC_READ
constexpr size_t kAclMaxSize = 0xFFFF;

// Security extension body: attributes, owner text, group text, the list, then zeros.
constexpr size_t kSecAttributesOffset = 0;
constexpr size_t kSecOwnerOffset = 4;
constexpr size_t kSecGroupOffset = 191;
constexpr size_t kSecSidTextSize = 187;
constexpr size_t kSecSidTextMax = 186;
constexpr size_t kSecAclOffset = 378;
constexpr size_t kSecTrailingZeros = 8;

// The attribute word of an item on this platform: the mark, then the set-uid, set-gid and
// sticky bits of its mode (the access list holds the rest). A word of file attributes from
// another platform never equals the mark with only these bits below it, so it is left alone.
constexpr uint32_t kUnixAttributesMark = 0x80000000;
constexpr uint32_t kUnixSpecialModeBits = 07000;

// The POSIX access list as the kernel keeps it in an extended attribute.
constexpr char kPosixAclXattr[] = "system.posix_acl_access";
constexpr uint32_t kPosixAclVersion = 2;
constexpr size_t kPosixAclHeaderSize = 4;
constexpr size_t kPosixAclEntrySize = 8;  // u16 tag, u16 permissions, u32 id
constexpr uint16_t kPosixAclUserObj = 0x01;
constexpr uint16_t kPosixAclUser = 0x02;
constexpr uint16_t kPosixAclGroupObj = 0x04;
constexpr uint16_t kPosixAclGroup = 0x08;
constexpr uint16_t kPosixAclMask = 0x10;
constexpr uint16_t kPosixAclOther = 0x20;

}  // namespace fbb
