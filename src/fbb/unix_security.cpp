/*
 * Converts an item's owner, mode bits and named entries between text SIDs, a binary access list
 * and the kernel's POSIX list. UnixSecurity is the hub: the builders read it, while the parsers
 * fill in mode and named and leave uid and gid as the caller set them. Named entries are held as
 * effective permissions, so a POSIX mask is applied on reading and worked out anew on writing.
 * Both builders and ParseDacl pass named entries through Merged, which joins duplicates and fixes
 * their order.
 */
#include "fbb/unix_security.h"

#include <algorithm>
#include <map>

#include "fbb/security_format.h"
#include "platform/coding.h"

namespace fbb {
namespace {

constexpr uint32_t kPermRead = 4, kPermWrite = 2, kPermExecute = 1;

struct Sid {
  uint8_t authority = 0;
  std::vector<uint32_t> subs;
};

// Layout: revision, sub-authority count, a six-byte big-endian authority of which only the last
// byte is used, then the sub-authorities as little-endian words. Two sub-authorities give 8 + 2 *
// 4 = 16 bytes.
std::string EncodeSid(const Sid& sid) {
  std::string out;
  out.push_back(static_cast<char>(kSidRevision));
  out.push_back(static_cast<char>(sid.subs.size()));
  out.append(5, '\0');
  out.push_back(static_cast<char>(sid.authority));
  for (uint32_t sub : sid.subs) AppendLe32(&out, sub);
  return out;
}

// A SID of at most `size` bytes; false when it does not fit or its authority is beyond a byte.
bool DecodeSid(const uint8_t* p, size_t size, Sid* sid) {
  // The length is tested first, so the reads of p[0] and p[1] stay in bounds.
  if (size < kSidHeaderSize || p[0] != kSidRevision || p[1] > kSidMaxSubAuthorities) return false;
  // Bytes after the last sub-authority are accepted; an ACE may be longer than its SID.
  if (size < kSidHeaderSize + 4u * p[1]) return false;
  // Sid holds the authority in one byte, so the upper five of the six must be zero.
  for (int i = 2; i < 7; ++i)
    if (p[i] != 0) return false;
  sid->authority = p[7];
  sid->subs.clear();
  for (size_t i = 0; i < p[1]; ++i) sid->subs.push_back(LoadLe32(p + kSidHeaderSize + 4 * i));
  return true;
}

uint32_t MaskOf(uint32_t perms) {
  uint32_t mask = 0;
  if (perms & kPermRead) mask |= kAccessGenericRead;
  if (perms & kPermWrite) mask |= kAccessGenericWrite;
  if (perms & kPermExecute) mask |= kAccessGenericExecute;
  return mask;
}

// Any one bit of a group is enough. A bit of kAccessAnyAll appears in all three tests, so alone it
// gives 7.
uint32_t PermsOf(uint32_t mask) {
  uint32_t perms = 0;
  if (mask & (kAccessReadData | kAccessAnyRead | kAccessAnyAll)) perms |= kPermRead;
  if (mask & (kAccessWriteData | kAccessAnyWrite | kAccessAnyAll)) perms |= kPermWrite;
  if (mask & (kAccessExecute | kAccessAnyExecute | kAccessAnyAll)) perms |= kPermExecute;
  return perms;
}

// Eight bytes (type, flags, size, mask) come before the SID, and the size field counts them too:
// an entry for a Unix user takes 8 + 16 = 24 bytes.
void AddAce(std::string* body, const Sid& sid, uint32_t perms) {
  const std::string encoded = EncodeSid(sid);
  body->push_back(static_cast<char>(kAceAccessAllowed));
  body->push_back('\0');
  AppendLe16(body, static_cast<uint16_t>(kAceHeaderSize + encoded.size()));
  AppendLe32(body, MaskOf(perms));
  body->append(encoded);
}

// Named entries merged by kind and id, users first, each in id order.
std::map<std::pair<bool, uint32_t>, uint32_t> Merged(const std::vector<UnixAclEntry>& named) {
  std::map<std::pair<bool, uint32_t>, uint32_t> out;
  // A new key starts at 0, so repeated entries form a union: 4 and then 2 for the same id give 6.
  // In the key, false sorts before true, which puts users ahead of groups.
  for (const UnixAclEntry& e : named) out[{e.group, e.id}] |= e.perms & 7;
  return out;
}

}  // namespace

std::string UnixUserSid(uint32_t uid) { return kUnixUserSidPrefix + std::to_string(uid); }
std::string UnixGroupSid(uint32_t gid) { return kUnixGroupSidPrefix + std::to_string(gid); }

bool ParseUnixSid(const std::string& text, bool group, uint32_t* id) {
  const std::string prefix = group ? kUnixGroupSidPrefix : kUnixUserSidPrefix;
  // At most ten digits may follow the prefix, so the sum below stays under 10^10 and cannot
  // overflow 64 bits before the range check.
  if (text.compare(0, prefix.size(), prefix) != 0 || text.size() == prefix.size() ||
      text.size() > prefix.size() + 10)
    return false;
  uint64_t value = 0;
  for (size_t i = prefix.size(); i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + static_cast<uint64_t>(text[i] - '0');
  }
  if (value > 0xFFFFFFFEull) return false;  // (uid_t)-1 means "leave as it is" to the kernel
  *id = static_cast<uint32_t>(value);
  return true;
}

std::string BuildDacl(const UnixSecurity& sec) {
  std::string body;
  uint16_t count = 0;
  // The three fixed entries are written even when they grant nothing. Mode 0754 gives the owner 7,
  // the group 5 and everyone 4.
  AddAce(&body, Sid{kSidAuthorityUnix, {kSidUnixUser, sec.uid}}, (sec.mode >> 6) & 7);
  AddAce(&body, Sid{kSidAuthorityUnix, {kSidUnixGroup, sec.gid}}, (sec.mode >> 3) & 7);
  AddAce(&body, Sid{kSidAuthorityWorld, {0}}, sec.mode & 7);
  count = 3;
  for (const auto& e : Merged(sec.named)) {
    // Stops before the list outgrows kAclMaxSize; 64 bytes leave room for one more 24-byte entry.
    // Since Merged sorts users first, the entries left out are the last groups by id.
    if (kAclHeaderSize + body.size() + 64 > kAclMaxSize) break;
    AddAce(&body,
           Sid{kSidAuthorityUnix, {e.first.first ? kSidUnixGroup : kSidUnixUser, e.first.second}},
           e.second);
    ++count;
  }
  // The header goes last because its size and count fields depend on the finished body; the size
  // includes the header itself.
  std::string out;
  out.push_back(static_cast<char>(kAclRevision));
  out.push_back('\0');
  AppendLe16(&out, static_cast<uint16_t>(kAclHeaderSize + body.size()));
  AppendLe16(&out, count);
  AppendLe16(&out, 0);
  return out + body;
}

size_t DaclSize(const uint8_t* data, size_t size) {
  if (size < kAclHeaderSize) return 0;
  const size_t acl = LoadLe16(data + kAclSizeOffset);
  // The list may be shorter than the buffer, and bytes behind it are ignored.
  return acl >= kAclHeaderSize && acl <= size ? acl : 0;
}

// The caller must set uid and gid first, as they decide which entries become owner and group bits.
// sec is written only after the whole list has been walked, so a false return leaves it unchanged.
bool ParseDacl(const uint8_t* data, size_t size, UnixSecurity* sec) {
  const size_t acl = DaclSize(data, size);
  if (acl == 0 || data[0] < kAclRevision) return false;
  const uint16_t count = LoadLe16(data + kAclCountOffset);
  uint32_t owner = 0, group = 0, other = 0;
  std::vector<UnixAclEntry> named;
  size_t at = kAclHeaderSize;
  for (uint16_t i = 0; i < count; ++i) {
    // `at` never passes `acl`, because each step is checked against what is left, so this
    // subtraction cannot wrap.
    if (acl - at < kAceHeaderSize) return false;
    const size_t ace = LoadLe16(data + at + kAceSizeOffset);
    // The lower bound keeps the mask read inside the entry and makes each round move forward.
    if (ace < kAceHeaderSize || ace > acl - at) return false;
    Sid sid;
    const bool allowed = data[at] == kAceAccessAllowed;
    const uint32_t perms = PermsOf(LoadLe32(data + at + kAceMaskOffset));
    // An entry that does not allow, or whose SID cannot be decoded, is skipped; only a broken size
    // fails the list.
    if (allowed && DecodeSid(data + at + kAceHeaderSize, ace - kAceHeaderSize, &sid)) {
      if (sid.authority == kSidAuthorityWorld && sid.subs.size() == 1 && sid.subs[0] == 0) {
        other |= perms;
      } else if (sid.authority == kSidAuthorityUnix && sid.subs.size() == 2 &&
                 (sid.subs[0] == kSidUnixUser || sid.subs[0] == kSidUnixGroup)) {
        const bool is_group = sid.subs[0] == kSidUnixGroup;
        if (!is_group && sid.subs[1] == sec->uid)
          owner |= perms;
        else if (is_group && sid.subs[1] == sec->gid)
          group |= perms;
        else
          named.push_back({is_group, sid.subs[1], perms});
      }
    }
    at += ace;
  }
  // Replaces the mode as a whole: owner 7, group 5 and other 4 give 0754.
  sec->mode = (owner << 6) | (group << 3) | other;
  sec->named.clear();
  for (const auto& e : Merged(named))
    sec->named.push_back({e.first.first, e.first.second, e.second});
  return true;
}

bool DecodePosixAcl(const std::string& xattr, UnixSecurity* sec) {
  const auto* p = reinterpret_cast<const uint8_t*>(xattr.data());
  // The size is checked before the version is read; what follows the header must be whole entries.
  if (xattr.size() < kPosixAclHeaderSize ||
      (xattr.size() - kPosixAclHeaderSize) % kPosixAclEntrySize != 0 ||
      LoadLe32(p) != kPosixAclVersion)
    return false;
  // Without a mask entry nothing is cut, and without a group entry the bits already in sec->mode
  // stand, so mode must be set before the call.
  uint32_t mask = 7, group_obj = (sec->mode >> 3) & 7;
  std::vector<UnixAclEntry> named;
  for (size_t at = kPosixAclHeaderSize; at < xattr.size(); at += kPosixAclEntrySize) {
    const uint16_t tag = LoadLe16(p + at);
    const uint32_t perms = LoadLe16(p + at + 2) & 7;
    const uint32_t id = LoadLe32(p + at + 4);
    // The mask may follow the entries it limits, so it is only noted here and applied after the
    // loop.
    if (tag == kPosixAclMask) mask = perms;
    if (tag == kPosixAclGroupObj) group_obj = perms;
    if (tag == kPosixAclUser || tag == kPosixAclGroup)
      named.push_back({tag == kPosixAclGroup, id, perms});
  }
  // What the list grants in effect: the mask bounds the group class.
  sec->mode = (sec->mode & 0707) | ((group_obj & mask) << 3);
  sec->named.clear();
  for (UnixAclEntry& e : named) {
    // A named entry with 6 under a mask of 5 keeps 4.
    e.perms &= mask;
    sec->named.push_back(e);
  }
  return true;
}

std::string EncodePosixAcl(const UnixSecurity& sec) {
  if (sec.named.empty()) return std::string();
  const auto merged = Merged(sec.named);
  // The mask is the union of the group class, so it takes nothing from any entry: group 5 and a
  // named user with 6 give 7.
  uint32_t mask = (sec.mode >> 3) & 7;
  for (const auto& e : merged) mask |= e.second;
  std::string out;
  AppendLe32(&out, kPosixAclVersion);
  auto entry = [&](uint16_t tag, uint32_t perms, uint32_t id) {
    AppendLe16(&out, tag);
    AppendLe16(&out, static_cast<uint16_t>(perms & 7));
    AppendLe32(&out, id);
  };
  constexpr uint32_t kUndefinedId = 0xFFFFFFFF;
  // The kernel expects this order of tags: owner, named users, owning group, named groups, mask,
  // other. Entries without an id of their own carry the undefined one.
  entry(kPosixAclUserObj, (sec.mode >> 6) & 7, kUndefinedId);
  for (const auto& e : merged)
    if (!e.first.first) entry(kPosixAclUser, e.second, e.first.second);
  entry(kPosixAclGroupObj, (sec.mode >> 3) & 7, kUndefinedId);
  for (const auto& e : merged)
    if (e.first.first) entry(kPosixAclGroup, e.second, e.first.second);
  entry(kPosixAclMask, mask, kUndefinedId);
  entry(kPosixAclOther, sec.mode & 7, kUndefinedId);
  return out;
}

}  // namespace fbb
