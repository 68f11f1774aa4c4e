// Writes a Windows dynamic disk database into a disk image: private header, table of contents,
// database header and record fragments, in the layout the dynamic-disk parser reads.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "platform/coding.h"

namespace ldm_test {

// Builds a dynamic disk database in memory, so that tests can probe one without a real disk.
// Fields turns values into the bytes of one record, numbers big-endian. Builder queues such
// records, and Write then lays out the private header, the table of contents, the 128-byte record
// slots and the database header from one Layout. Records refer to each other by id, so a parent is
// added before its children. The byte sums are stored last, while their own field is still zero.
// MixedDisk joins these pieces with an MBR into a ready image.
inline uint32_t Sum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i < n; ++i) s += p[i];
  return s;
}

// Record data, field by field.
class Fields {
 public:
  Fields& U8(uint8_t v) { return Raw(&v, 1); }
  Fields& U32(uint32_t v) {
    uint8_t b[4];
    StoreBe32(b, v);
    return Raw(b, 4);
  }
  Fields& U64(uint64_t v) {
    uint8_t b[8];
    StoreBe64(b, v);
    return Raw(b, 8);
  }
  // Length byte, then the fewest bytes that hold the value.
  Fields& Var(uint64_t v) {
    // 2048 is 0x0800, so n is 2 and the output is 02 08 00. Zero has no value bytes and becomes
    // the single byte 00.
    uint8_t b[8];
    int n = 0;
    for (uint64_t x = v; x != 0; x >>= 8) ++n;
    for (int i = 0; i < n; ++i) b[i] = uint8_t(v >> (8 * (n - 1 - i)));
    U8(uint8_t(n));
    return Raw(b, size_t(n));
  }
  // Size fields: up to 4 bytes, or 8.
  Fields& Size(uint64_t v) {
    // 0xFFFFFFFF still goes out as 04 and four bytes; one more would take five in Var, so it is
    // written as 08 and all eight.
    if (v <= 0xFFFFFFFFull) return Var(v);
    U8(8);
    return U64(v);
  }
  Fields& Str(const std::string& s) {
    // The length is one byte and no terminator follows, so a string may hold at most 255
    // characters.
    U8(uint8_t(s.size()));
    return Raw(s.data(), s.size());
  }
  // The other writers end up here. Returning *this lets a record be written as one chain, whose
  // call order is the byte order in the record.
  Fields& Raw(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    data.insert(data.end(), b, b + n);
    return *this;
  }
  // Text GUID "xxxxxxxx-xxxx-..." stored with its first three groups little-endian.
  Fields& BinaryGuid(const std::string& text) {
    // Stored position of each byte read from the text: 0a0b0c0d-0001-0002 becomes 0d 0c 0b 0a 01
    // 00 02 00, and the last eight bytes keep their order.
    static const int kOrder[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
    // Start of each pair of hex digits, stepping over the dashes at 8, 13, 18 and 23; the text has
    // to be a full GUID without braces.
    static const size_t kPos[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
    uint8_t bytes[16], out[16];
    for (int i = 0; i < 16; ++i)
      bytes[i] = uint8_t(std::stoul(text.substr(kPos[i], 2), nullptr, 16));
    for (int i = 0; i < 16; ++i) out[kOrder[i]] = bytes[i];
    return Raw(out, 16);
  }
  std::vector<uint8_t> data;
};

struct Record {
  uint8_t type;
  uint8_t flags;
  std::vector<uint8_t> data;
  bool reverse_fragments = false;  // later fragments get the lower sequence numbers
};

// By default the configuration fills the last 2048 sectors, 30720 to 32767, with the private
// header in the very last one. The logical disk runs from 63 up to 30719, so the two do not
// overlap.
struct Layout {
  uint64_t capacity = 32768;        // sectors of the disk
  uint64_t private_sector = 32767;  // where the private header goes
  uint64_t config_start = 32768 - 2048;
  uint64_t toc_offset = 2;     // sectors after the configuration start
  uint64_t config_offset = 4;  // the "config" area (database header first)
  uint64_t config_sectors = 64;
  uint64_t logical_start = 63;
  uint64_t logical_size = 32768 - 2048 - 63;
  // These have to be equal for the parser to accept the database.
  uint64_t committed = 7, pending = 7;
  // Must match the GUID of one of the disk records, or the parser cannot tell which partitions lie
  // on this disk.
  std::string disk_guid = "11111111-2222-3333-4444-555555555555";
  std::string group_guid = "99999999-8888-7777-6666-000000000000";
  std::string group_name = "TestDg0";
};

class Builder {
 public:
  explicit Builder(const Layout& layout) : layout_(layout) {}

  // Ids start at 1 and follow the order of the calls. Children store the id of their parent, so
  // callers keep the returned value.
  uint64_t NewId() { return next_id_++; }

  void DiskGroup() {
    uint64_t id = NewId();
    Fields f;
    f.Var(id).Str(layout_.group_name).Str(layout_.group_guid).U32(0).U64(0);
    Add(0x35, 0, f);
  }
  uint64_t Disk(const std::string& guid) {
    uint64_t id = NewId();
    Fields f;
    f.Var(id).Str("Disk" + std::to_string(id)).Str(guid).Str("").U32(0).U64(0);
    Add(0x34, 0, f);
    return id;
  }
  // Binary-GUID form of a disk record.
  uint64_t DiskBinary(const std::string& guid) {
    uint64_t id = NewId();
    Fields f;
    f.Var(id)
        .Str("Disk" + std::to_string(id))
        .BinaryGuid(guid)
        .BinaryGuid(guid)
        .Str("")
        .U32(0)
        .U64(0);
    Add(0x44, 0, f);
    return id;
  }
  uint64_t Volume(const std::string& name, const std::string& type, uint64_t size,
                  uint8_t part_type, const std::string& guid, bool split = false) {
    uint64_t id = NewId();
    Fields f;
    f.Var(id).Str(name).Str(type).Str("");
    uint8_t text[14] = {'8', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', '0', 0};
    f.Raw(text, 14).U8(0).Var(1).U32(0).Var(0).U64(0).U64(0).Size(size).U32(0).U8(part_type);
    f.BinaryGuid(guid);
    // A long trailing string (flag 0x02) makes the record need two fragments.
    uint8_t flags = 0;
    if (split) {
      flags |= 0x02;
      // The first volume of MixedDisk takes 77 bytes; the length byte and 100 characters make it
      // 178, stored as fragments of 104 and 74 bytes.
      f.Str(std::string(100, 'x'));
    }
    // A split volume also gets its sequence numbers reversed, so that sequence order and fragment
    // order disagree.
    Add(0x51, flags, f, split);
    return id;
  }
  uint64_t Component(uint64_t volume, uint64_t stripe_size = 0, uint32_t columns = 0) {
    uint64_t id = NewId();
    Fields f;
    f.Var(id).Str("Component" + std::to_string(id)).Str("").U8(0).U32(0).Var(0).U64(0).U64(0);
    f.Var(volume).Var(0);
    uint8_t flags = 0;
    // The flag announces the two optional fields, so both must change together. Without a stripe
    // size, the column count is dropped.
    if (stripe_size != 0) {
      flags |= 0x10;
      f.Size(stripe_size).Var(columns);
    }
    Add(0x32, flags, f);
    return id;
  }
  // The start counts from the beginning of the logical disk, not of the physical one: 100 with a
  // logical start of 63 is disk sector 163.
  uint64_t Partition(uint64_t component, uint64_t disk, uint64_t start, uint64_t size,
                     uint64_t volume_offset, int index = -1) {
    uint64_t id = NewId();
    Fields f;
    f.Var(id).Str("Disk1-" + std::to_string(id)).U32(0).U64(0).U64(start).U64(volume_offset);
    f.Size(size).Var(component).Var(disk);
    uint8_t flags = 0;
    // Column 0 is a real index and has to be written; only a negative value leaves the field out.
    if (index >= 0) {
      flags |= 0x08;
      f.Var(uint64_t(index));
    }
    Add(0x33, flags, f);
    return id;
  }

  // Writes everything into `image` (capacity sectors of 512 bytes).
  void Write(std::vector<uint8_t>* image) const {
    // An image that already has this size keeps its content, which lets a test write the database
    // into an existing GPT disk. Added bytes are zero.
    image->resize(layout_.capacity * 512);
    uint8_t* disk = image->data();
    // Private header.
    uint8_t* ph = disk + layout_.private_sector * 512;
    // Clearing the sector ends the strings copied below, which bring no terminator, and makes the
    // sum field zero before it is added up.
    std::memset(ph, 0, 512);
    std::memcpy(ph, "PRIVHEAD", 8);
    StoreBe16(ph + 0x0C, 2);
    StoreBe16(ph + 0x0E, 12);
    std::memcpy(ph + 0x30, layout_.disk_guid.data(), layout_.disk_guid.size());
    std::memcpy(ph + 0xB0, layout_.group_guid.data(), layout_.group_guid.size());
    std::memcpy(ph + 0xF0, layout_.group_name.data(), layout_.group_name.size());
    StoreBe64(ph + 0x11B, layout_.logical_start);
    StoreBe64(ph + 0x123, layout_.logical_size);
    StoreBe64(ph + 0x12B, layout_.config_start);
    StoreBe64(ph + 0x133, 2048);
    StoreBe64(ph + 0x13B, layout_.toc_offset);
    StoreBe64(ph + 0x153, layout_.config_sectors);
    // Has to come after all other fields: the sum covers the first 391 bytes, its own four
    // included as zeros.
    StoreBe32(ph + 0x08, Sum(ph, 391));
    // Table of contents.
    uint8_t* toc = disk + (layout_.config_start + layout_.toc_offset) * 512;
    std::memset(toc, 0, 512);
    std::memcpy(toc, "TOCBLOCK", 8);
    std::memcpy(toc + 0x24, "config", 6);
    StoreBe64(toc + 0x2E, layout_.config_offset);
    StoreBe64(toc + 0x36, layout_.config_sectors);
    StoreBe32(toc + 0x08, Sum(toc, 104));
    // Fragments, four to a sector after the database header.
    const uint64_t header_sector = layout_.config_start + layout_.config_offset;
    uint8_t* slots = disk + (header_sector + 1) * 512;
    // One sector goes to the database header, so 64 sectors leave 63 * 4 = 252 slots. The
    // fragments of all records together have to fit in them.
    const size_t slot_count = size_t(layout_.config_sectors - 1) * 4;
    for (size_t i = 0; i < slot_count; ++i) {
      std::memset(slots + i * 128, 0, 128);
      std::memcpy(slots + i * 128, "VBLK", 4);
    }
    // A sector holds four slots, so numbering starts at 4, just after the numbers the header
    // sector would take up.
    uint32_t sequence = 4;
    size_t slot = 0;
    uint32_t group = 1;
    for (const Record& r : records_) {
      // Rounds up to whole fragments: 104 bytes give 1, 105 give 2. An empty record still takes
      // one slot.
      const size_t pieces = std::max<size_t>(1, (r.data.size() + 103) / 104);
      for (size_t k = 0; k < pieces; ++k) {
        uint8_t* s = slots + (slot++) * 128;
        const size_t from = k * 104;
        const size_t n = std::min<size_t>(104, r.data.size() - from);
        // With two reversed pieces, piece 0 gets sequence + 1 and piece 1 gets sequence. The piece
        // number stored at 0x0C stays k, so the data can still be joined correctly.
        const size_t order = r.reverse_fragments ? pieces - 1 - k : k;
        StoreBe32(s + 0x04, sequence + uint32_t(order));
        StoreBe32(s + 0x08, group);
        StoreBe16(s + 0x0C, uint16_t(k));
        StoreBe16(s + 0x0E, uint16_t(pieces));
        s[0x12] = r.flags;
        s[0x13] = r.type;
        StoreBe32(s + 0x14, uint32_t(n));
        // The slot header takes 0x18 = 24 bytes, and 24 + 104 fills the 128-byte slot exactly.
        std::memcpy(s + 0x18, r.data.data() + from, n);
      }
      sequence += uint32_t(pieces);
      ++group;
    }
    // Database header.
    uint8_t* db = disk + header_sector * 512;
    std::memset(db, 0, 512);
    std::memcpy(db, "VMDB", 4);
    // The last sequence number in use, which is why this header is written after the fragments: 21
    // single-fragment records take 4 to 24, so 24 is stored.
    StoreBe32(db + 0x04, sequence - 1);
    StoreBe32(db + 0x08, 128);
    StoreBe32(db + 0x0C, 512);
    StoreBe16(db + 0x10, 1);
    StoreBe16(db + 0x12, 4);
    StoreBe16(db + 0x14, 10);
    std::memcpy(db + 0x16, layout_.group_name.data(), layout_.group_name.size());
    std::memcpy(db + 0x35, layout_.group_guid.data(), layout_.group_guid.size());
    StoreBe64(db + 0x75, layout_.committed);
    StoreBe64(db + 0x7D, layout_.pending);
    for (int i = 0; i < 4; ++i) {
      StoreBe32(db + 0x85 + 4 * i, uint32_t(i + 1));
      StoreBe32(db + 0xA1 + 4 * i, uint32_t(i + 1));
    }
  }

 private:
  void Add(uint8_t type, uint8_t flags, const Fields& f, bool reverse = false) {
    records_.push_back(Record{type, flags, f.data, reverse});
  }

  Layout layout_;
  std::vector<Record> records_;
  uint64_t next_id_ = 1;
};

// An MBR with one partition entry of `type` from `first` for `count` sectors.
inline void WriteMbr(std::vector<uint8_t>* image, uint8_t type, uint32_t first, uint32_t count) {
  uint8_t* s = image->data();
  std::memset(s + 446, 0, 64);
  uint8_t* e = s + 446;
  e[4] = type;
  // MBR fields are little-endian, unlike the database: a count of 32705 (0x7FC1) is stored as C1
  // 7F 00 00.
  for (int i = 0; i < 4; ++i) {
    e[8 + i] = uint8_t(first >> (8 * i));
    e[12 + i] = uint8_t(count >> (8 * i));
  }
  s[510] = 0x55;
  s[511] = 0xAA;
}

// Same GUID as the default Layout::disk_guid, which makes this record the disk being probed.
constexpr char kThisDisk[] = "11111111-2222-3333-4444-555555555555";
constexpr char kOtherDisk[] = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";

// One disk group over this disk and another, with one volume of each kind.
inline std::vector<uint8_t> MixedDisk(const Layout& layout, uint8_t volume_type = 0x07,
                                      bool split = false) {
  Builder b(layout);
  b.DiskGroup();
  const uint64_t here = b.Disk(kThisDisk);
  const uint64_t there = b.DiskBinary(kOtherDisk);
  const uint64_t simple =
      b.Volume("Volume1", "gen", 2048, volume_type, "0a0b0c0d-0001-0002-0003-000000000001", split);
  // Its extents add up to the volume size: 1000 + 500 here and 700 on the other disk.
  const uint64_t spanned =
      b.Volume("Volume2", "gen", 2200, 0x07, "0a0b0c0d-0001-0002-0003-000000000002");
  const uint64_t striped =
      b.Volume("Volume3", "gen", 2048, 0x07, "0a0b0c0d-0001-0002-0003-000000000003");
  // Three columns of 512 sectors, one of them worth of parity, leave 1024 for data. Only column 0
  // is described.
  const uint64_t raid5 =
      b.Volume("Volume4", "raid5", 1024, 0x07, "0a0b0c0d-0001-0002-0003-000000000004");
  const uint64_t elsewhere =
      b.Volume("Volume5", "gen", 512, 0x07, "0a0b0c0d-0001-0002-0003-000000000005");
  b.Partition(b.Component(simple), here, 100, 2048, 0);
  const uint64_t span = b.Component(spanned);
  b.Partition(span, here, 3000, 1000, 0);
  b.Partition(span, here, 5000, 500, 1000);
  b.Partition(span, there, 0, 700, 1500);
  const uint64_t stripe = b.Component(striped, 128, 2);
  b.Partition(stripe, here, 8000, 1024, 0, 0);
  b.Partition(stripe, here, 9100, 1024, 0, 1);
  b.Partition(b.Component(raid5, 128, 3), here, 12000, 512, 0, 0);
  b.Partition(b.Component(elsewhere), there, 4000, 512, 0);
  std::vector<uint8_t> image;
  b.Write(&image);
  // Comes after Write, which gives the image its size. The partition reaches the end of the disk
  // and so covers the configuration and the private header.
  WriteMbr(&image, 0x42, 63, uint32_t(layout.capacity - 63));
  return image;
}

}  // namespace ldm_test
