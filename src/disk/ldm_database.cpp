/*
 * Turns raw record fragments into the typed vectors of a Database. DecodeDatabase gathers
 * fragments by group, joins their data and passes the bytes to DecodeRecord, which reads the
 * leading id and string and picks a decoder by type. The decoders share one FieldReader, with its
 * position and ok flag, so fields must be read in stored order and even unwanted ones must be
 * consumed. A decoder tests ok once, after its last read, and appends its struct only then, so a
 * broken record adds nothing.
 */
#include "disk/ldm_database.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "disk/partition_parser.h"
#include "platform/coding.h"
#include "platform/guid.h"

using namespace ldm_format;

namespace LDM {
namespace {

// Reads the fields of one record in order; the first field that does not fit clears ok.
class FieldReader {
 public:
  FieldReader(const uint8_t* data, size_t length) : p_(data), n_(length) {}
  bool ok() const { return ok_; }

  // Big-endian: the bytes 01 02 give 258. Callers ask for at most 8 bytes, the width of the
  // result. A failed read also returns 0, so only ok() tells it from a stored zero.
  uint64_t Fixed(size_t bytes) {
    if (!Fits(bytes)) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < bytes; ++i) v = (v << 8) | p_[at_ + i];
    at_ += bytes;
    return v;
  }
  // A length byte, then that many bytes, most significant first.
  uint64_t Variable(size_t max_bytes) {
    if (!Fits(1)) return 0;
    const size_t bytes = p_[at_];
    // The bytes 02 01 00 read as 256 and move the position by three; a lone 00 is the value 0.
    if (bytes > max_bytes) return Fail();
    ++at_;
    return Fixed(bytes);
  }
  uint64_t Size() {
    if (!Fits(1)) return 0;
    const size_t bytes = p_[at_];
    // Widths of 0 to 4 and 8 are accepted; 5 to 7 and anything above 8 fail the record.
    if (bytes > 4 && bytes != 8) return Fail();
    ++at_;
    return Fixed(bytes);
  }
  std::string String() {
    if (!Fits(1)) return std::string();
    const size_t bytes = p_[at_];
    // The length byte and the text are tested together, before the position moves.
    if (!Fits(1 + bytes)) return std::string();
    std::string s(reinterpret_cast<const char*>(p_ + at_ + 1), bytes);
    at_ += 1 + bytes;
    return s;
  }
  void Skip(size_t bytes) {
    if (Fits(bytes)) at_ += bytes;
  }
  // The result points into the caller's buffer and is good only while that buffer lives.
  const uint8_t* Bytes(size_t bytes) {
    if (!Fits(bytes)) return nullptr;
    const uint8_t* p = p_ + at_;
    at_ += bytes;
    return p;
  }
  void TextGuid(uint8_t out[16]) {
    std::string text = String();
    if (ok_ && !ParseGuidText(text, out, false)) ok_ = false;
  }
  // Binary GUIDs keep their first three groups little-endian.
  void BinaryGuid(uint8_t out[16]) {
    const uint8_t* p = Bytes(16);
    if (p == nullptr) return;
    // Puts the bytes in text order, so that GUIDs from binary and text records compare alike: A0
    // 60 9B AF becomes AF 9B 60 A0.
    static const int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    for (int i = 0; i < 16; ++i) out[i] = p[kOrder[i]];
  }

 private:
  bool Fits(size_t bytes) {
    // at_ never passes n_, so the subtraction cannot wrap as at_ + bytes could. After one failure
    // every later read fails too and moves nothing.
    if (ok_ && bytes <= n_ - at_) return true;
    ok_ = false;
    return false;
  }
  uint64_t Fail() {
    ok_ = false;
    return 0;
  }
  const uint8_t* p_;
  size_t n_;
  size_t at_ = 0;
  bool ok_ = true;
};

bool DecodeComponent(FieldReader& r, uint8_t flags, uint64_t id, Database* db) {
  Component c;
  c.id = id;
  r.String();
  r.Fixed(1);
  r.Fixed(4);
  r.Variable(4);
  r.Fixed(8);
  r.Fixed(8);
  c.volume = r.Variable(8);
  r.Variable(8);
  // Without this flag both fields stay 0, which marks the component as not striped.
  if (flags & 0x10) {
    c.stripe_size = r.Size();
    c.columns = uint32_t(r.Variable(4));
  }
  if (!r.ok()) return false;
  db->components.push_back(c);
  return true;
}

bool DecodePartition(FieldReader& r, uint8_t flags, uint64_t id, Database* db) {
  Partition p;
  p.id = id;
  r.Fixed(4);
  r.Fixed(8);
  p.start = r.Fixed(8);
  p.volume_offset = r.Fixed(8);
  p.size = r.Size();
  p.component = r.Variable(8);
  p.disk = r.Variable(8);
  // Optional fields are stored in this order, not in bit order. Those after index are read only so
  // that a flagged but absent field fails the record.
  if (flags & 0x08) p.index = uint32_t(r.Variable(4));
  if (flags & 0x20) r.Fixed(8);
  if (flags & 0x40) r.Variable(4);
  if (flags & 0x02) r.Size();
  if (!r.ok()) return false;
  db->partitions.push_back(p);
  return true;
}

bool DecodeDisk(FieldReader& r, bool binary, uint64_t id, Database* db) {
  Disk d;
  d.id = id;
  // The binary form takes 32 bytes, of which the first 16 are kept; the text form is a
  // length-prefixed string.
  if (binary) {
    r.BinaryGuid(d.guid);
    r.Skip(16);
  } else {
    r.TextGuid(d.guid);
  }
  r.String();
  r.Fixed(4);
  r.Fixed(8);
  if (!r.ok()) return false;
  db->disks.push_back(d);
  return true;
}

bool DecodeDiskGroup(FieldReader& r, bool binary, uint8_t flags, uint64_t id, Database* db) {
  DiskGroup g;
  g.id = id;
  if (binary) {
    r.BinaryGuid(g.guid);
    r.Skip(16);
  } else {
    r.TextGuid(g.guid);
  }
  r.Fixed(4);
  r.Fixed(8);
  if (flags & 0x08) {
    r.Variable(4);
    r.Variable(4);
  }
  if (flags & 0x10) r.Variable(4);
  if (!r.ok()) return false;
  db->groups.push_back(g);
  return true;
}

bool DecodeVolume(FieldReader& r, uint8_t flags, uint64_t id, Database* db) {
  Volume v;
  v.id = id;
  v.type = r.String();
  r.String();
  r.Skip(14);
  r.Fixed(1);
  r.Variable(4);
  r.Fixed(4);
  r.Variable(4);
  r.Fixed(8);
  r.Fixed(8);
  v.size = r.Size();
  r.Fixed(4);
  v.partition_type = uint8_t(r.Fixed(1));
  r.BinaryGuid(v.guid);
  if (flags & 0x08) r.Fixed(8);
  if (flags & 0x20) r.Fixed(8);
  // A nonzero value here later makes LDMPartitionMetadata::FirstChunk offer no chunks.
  if (flags & 0x80) v.size_0x80 = r.Size();
  if (flags & 0x02) r.String();
  if (!r.ok()) return false;
  db->volumes.push_back(v);
  return true;
}

}  // namespace

// Bytes left over after the last field are not an error.
bool DecodeRecord(uint8_t type, uint8_t flags, const uint8_t* data, size_t length, Database* db) {
  FieldReader r(data, length);
  const uint64_t id = r.Variable(8);
  r.String();
  if (!r.ok()) {
    // Unknown types are passed over whatever their data.
    return !(type == kComponent || type == kPartition || type == kDiskText || type == kDiskBinary ||
             type == kDiskGroupText || type == kDiskGroupBinary || type == kVolume);
  }
  switch (type) {
    case kComponent:
      return DecodeComponent(r, flags, id, db);
    case kPartition:
      return DecodePartition(r, flags, id, db);
    case kDiskText:
    case kDiskBinary:
      return DecodeDisk(r, type == kDiskBinary, id, db);
    case kDiskGroupText:
    case kDiskGroupBinary:
      return DecodeDiskGroup(r, type == kDiskGroupBinary, flags, id, db);
    case kVolume:
      return DecodeVolume(r, flags, id, db);
    default:
      return true;
  }
}

uint32_t DecodeDatabase(const std::map<uint32_t, Fragment>& records, uint32_t last_sequence,
                        Database* db) {
  try {
    std::map<uint32_t, std::vector<const uint8_t*>> groups;
    // The map runs in sequence order, so the break leaves out higher numbers, while the record
    // numbered last_sequence itself still counts.
    for (const auto& entry : records) {
      const uint8_t* fragment = entry.second.data();
      groups[LoadBe32(fragment + kGroupOffset)].push_back(fragment);
      if (entry.first == last_sequence) break;
    }
    std::vector<uint8_t> joined;
    for (auto& group : groups) {
      std::vector<const uint8_t*>& fragments = group.second;
      // Sequence order need not be fragment order, so the fragment number decides; equal numbers
      // stay in sequence order.
      std::stable_sort(fragments.begin(), fragments.end(), [](const uint8_t* a, const uint8_t* b) {
        return LoadBe16(a + kFragmentOffset) < LoadBe16(b + kFragmentOffset);
      });
      joined.clear();
      for (const uint8_t* fragment : fragments) {
        const uint32_t length = LoadBe32(fragment + kDataLengthOffset);
        // Data starts at byte 24 and 24 + 104 = 128, so this limit keeps the copy inside the
        // fragment.
        if (length > kMaxFragmentData) return kPartBadData;
        joined.insert(joined.end(), fragment + kDataOffset, fragment + kDataOffset + length);
      }
      // The lowest-numbered fragment supplies type and flags for the whole group. A group exists
      // only once a fragment was pushed, so front() is valid.
      const uint8_t* first = fragments.front();
      if (!DecodeRecord(first[kTypeOffset], first[kFlagsOffset], joined.data(), joined.size(), db))
        return kPartBadData;
    }
  } catch (const std::bad_alloc&) {
    return kPartNoMemory;
  }
  return 0;
}

}  // namespace LDM
