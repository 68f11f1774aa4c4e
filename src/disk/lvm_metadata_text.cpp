/*
 * Reads the LVM2 metadata text line by line into a Metadata, then rewrites the raid0, raid1 and
 * mirror volumes it can map as stripe lists. TextReader::Run tracks the brace depth, and Handle
 * sends each line by mode and depth to the group, physical volume or logical volume handler.
 * Entries are built in scratch members and stored only when their closing brace arrives, so an
 * entry cut off by the end of the text is dropped. When the logical volume section ends,
 * ProcessRaidLogicalVolumes replaces image names with their stripes and takes the images off the
 * list.
 */
#include "disk/lvm_metadata_text.h"

#include <cstring>
#include <new>
#include <set>

#include "common/logger.h"

namespace LVM {
namespace {

// Matched only at column 0, and before braces are counted, so a brace in a top-level comment or
// description cannot shift the depth.
constexpr const char* kSkippedPrefixes[] = {"#",           "contents",      "version",
                                            "description", "creation_host", "creation_time"};

struct Line {
  const char* p;
  size_t n;
};

bool StartsWith(const Line& line, const char* prefix) {
  size_t k = std::strlen(prefix);
  return line.n >= k && std::memcmp(line.p, prefix, k) == 0;
}

// Finds "key = " at the start of the line or after a blank or tab. The value is the text
// between the next two double quotes, or the rest of the line when no quote follows.
bool FindKey(const Line& line, const char* key, std::string* value) {
  // The blank required before the key keeps "id" from matching inside a longer word such as
  // "pvid". For device = "/dev/sda" the value is /dev/sda; for extent_size = 8192 # 4 Megabytes it
  // is the whole rest of the line, which Number cuts to 8192. An opening quote without a closing
  // one returns false and leaves the value alone.
  const size_t k = std::strlen(key);
  for (size_t at = 0; at + k + 3 <= line.n; ++at) {
    if (at > 0 && line.p[at - 1] != ' ' && line.p[at - 1] != '\t') continue;
    if (std::memcmp(line.p + at, key, k) != 0 || std::memcmp(line.p + at + k, " = ", 3) != 0)
      continue;
    const char* rest = line.p + at + k + 3;
    const size_t left = line.n - (at + k + 3);
    const char* open = static_cast<const char*>(std::memchr(rest, '"', left));
    if (open == nullptr) {
      value->assign(rest, left);
      return true;
    }
    const size_t after = left - size_t(open + 1 - rest);
    const char* close = static_cast<const char*>(std::memchr(open + 1, '"', after));
    if (close == nullptr) return false;
    value->assign(open + 1, size_t(close - open - 1));
    return true;
  }
  return false;
}

// Leading decimal digits, saturated at the u32 range.
uint32_t Number(const std::string& text) {
  // "8192 # 4 Megabytes" gives 8192, text without leading digits gives 0 and 4294967296 gives
  // 4294967295. The limit is tested after each digit, so the 64-bit sum cannot overflow.
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  uint64_t v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    v = v * 10 + uint64_t(text[i] - '0');
    if (v > 0xFFFFFFFFull) return 0xFFFFFFFFu;
  }
  return uint32_t(v);
}

bool KeyNumber(const Line& line, const char* key, uint32_t* out) {
  std::string value;
  if (!FindKey(line, key, &value)) return false;
  *out = Number(value);
  return true;
}

// First word of a section line: up to a blank or "{".
std::string SectionName(const Line& line) {
  size_t i = 0;
  while (i < line.n && (line.p[i] == ' ' || line.p[i] == '\t')) ++i;
  size_t start = i;
  while (i < line.n && line.p[i] != ' ' && line.p[i] != '\t' && line.p[i] != '{') ++i;
  return std::string(line.p + start, i - start);
}

// Every quoted text of the line, in order.
void QuotedNames(const Line& line, std::vector<std::string>* out) {
  size_t i = 0;
  while (i < line.n) {
    const char* open = static_cast<const char*>(std::memchr(line.p + i, '"', line.n - i));
    if (open == nullptr) return;
    size_t from = size_t(open - line.p) + 1;
    const char* close = static_cast<const char*>(std::memchr(line.p + from, '"', line.n - from));
    if (close == nullptr) return;
    out->emplace_back(open + 1, size_t(close - open - 1));
    i = size_t(close - line.p) + 1;
  }
}

bool Contains(const Line& line, char c) { return std::memchr(line.p, c, line.n) != nullptr; }

// Depth gives a line its meaning: 1 is inside the group, 2 inside a list of volumes, 3 inside one
// volume and 4 inside a segment. depth_ already includes the current line when a handler runs, so
// a line opening a volume is seen at 3 and the one closing it at 2.
class TextReader {
 public:
  TextReader(Logger* logger, Metadata* out) : logger_(logger), out_(out) {}

  bool Run(const char* text, size_t length) {
    const char* nul = static_cast<const char*>(std::memchr(text, '\0', length));
    if (nul != nullptr) length = size_t(nul - text);
    size_t at = 0;
    while (at < length) {
      const char* end = static_cast<const char*>(std::memchr(text + at, '\n', length - at));
      size_t n = end ? size_t(end - (text + at)) : length - at;
      Line line{text + at, n};
      at += n + 1;
      if (n == 0 || Skipped(line)) continue;
      long opens = 0, closes = 0;
      for (size_t i = 0; i < n; ++i) {
        if (line.p[i] == '{') ++opens;
        if (line.p[i] == '}') ++closes;
      }
      // The handlers need the depth on both sides of the line: 3 before and 2 after marks the end
      // of a volume, which depth 2 alone would not.
      const long before = depth_;
      depth_ += opens - closes;
      // A surplus closing brace stops the reading but keeps what was stored so far.
      if (depth_ < 0) break;
      if (!Handle(line, before, opens > 0)) return false;
    }
    // Closes a section that the text ended in, so that RAID volumes already stored are still
    // mapped.
    EndLists();
    return true;
  }

 private:
  enum Mode { kGroup, kPhysical, kLogical, kPassOver };
  enum ListKind { kNoList, kStripes, kRaid0, kUntilBracket };

  static bool Skipped(const Line& line) {
    for (const char* prefix : kSkippedPrefixes)
      if (StartsWith(line, prefix)) return true;
    return false;
  }

  bool Handle(const Line& line, long before, bool section) {
    if (mode_ != kGroup && depth_ < 2) {
      // EndLists looks at mode_ to learn which section closed, so it has to run before mode_ is
      // reset.
      EndLists();
      mode_ = kGroup;
      return true;
    }
    switch (mode_) {
      case kGroup:
        return GroupLine(line, section);
      case kPhysical:
        PhysicalLine(line, before, section);
        return true;
      case kLogical:
        LogicalLine(line, before, section);
        return true;
      case kPassOver:
        return true;
    }
    return true;
  }

  bool GroupLine(const Line& line, bool section) {
    VolumeGroup& g = out_->group;
    if (section) {
      if (depth_ == 1 && g.name.empty()) {
        g.name = SectionName(line);
      } else if (depth_ == 2) {
        std::string name = SectionName(line);
        // The done flags let each section be read once; a second one of the same name is passed
        // over like an unknown section.
        if (name == "physical_volumes" && !physical_done_) {
          mode_ = kPhysical;
        } else if (name == "logical_volumes" && !logical_done_) {
          mode_ = kLogical;
        } else {
          mode_ = kPassOver;
        }
      }
      return true;
    }
    if (depth_ != 1) return true;
    std::string value;
    if (FindKey(line, "id", &g.id)) return true;
    if (KeyNumber(line, "seqno", &g.seqno)) return true;
    if (FindKey(line, "format", &g.format)) {
      // A format other than lvm2 gives up on the whole text, while text with no format line is
      // accepted.
      if (g.format != "lvm2") {
        LOGGER_ERROR(logger_, LogSource::PartitionParser,
                     "LVM metadata format \"%s\" is not read...", g.format.c_str());
        return false;
      }
      return true;
    }
    if (FindKey(line, "status", &g.status)) return true;
    if (FindKey(line, "flags", &value)) {
      if (value != "[]") {
        LOGGER_ERROR(logger_, LogSource::PartitionParser, "LVM volume group flags are not read...");
        return false;
      }
      return true;
    }
    if (KeyNumber(line, "extent_size", &g.extent_size)) return true;
    if (KeyNumber(line, "max_lv", &g.max_lv)) return true;
    if (KeyNumber(line, "max_pv", &g.max_pv)) return true;
    KeyNumber(line, "metadata_copies", &g.metadata_copies);
    return true;
  }

  void PhysicalLine(const Line& line, long before, bool section) {
    if (physical_done_) return;
    if (section && depth_ == 3) {
      pv_ = PhysicalVolume();
      pv_.key = SectionName(line);
      in_entry_ = true;
      return;
    }
    if (in_entry_ && depth_ == 3 && !section) {
      std::string value;
      if (FindKey(line, "device", &pv_.device)) return;
      if (FindKey(line, "id", &pv_.id)) return;
      if (KeyNumber(line, "pe_count", &pv_.pe_count)) return;
      KeyNumber(line, "pe_start", &pv_.pe_start);
      return;
    }
    // Only this transition stores the entry. One without a name or device ends the list for good:
    // earlier entries stay, later ones are ignored.
    if (in_entry_ && before >= 3 && depth_ == 2) {
      in_entry_ = false;
      if (pv_.key.empty() || pv_.device.empty()) {
        physical_done_ = true;
        return;
      }
      out_->physical_volumes.push_back(pv_);
    }
  }

  void LogicalLine(const Line& line, long before, bool section) {
    if (logical_done_) return;
    if (section && depth_ == 3) {
      lv_ = LogicalVolume();
      lv_.name = SectionName(line);
      in_entry_ = true;
      in_segment_ = false;
      return;
    }
    if (!in_entry_) return;
    if (section && depth_ == 4) {
      list_ = kNoList;
      // Segments must come numbered without gaps: with none stored only "segment1" is read, then
      // "segment2". The body of any other section at this depth is passed over.
      in_segment_ = SectionName(line) == "segment" + std::to_string(lv_.segments.size() + 1);
      if (in_segment_) segment_ = Segment();
      return;
    }
    if (depth_ == 3 && !section) {
      // A drop from 4 to 3 is a closing brace; in_segment_ tells whether it closed an accepted
      // segment or some other section.
      if (before >= 4) {
        if (in_segment_) lv_.segments.push_back(segment_);
        in_segment_ = false;
        list_ = kNoList;
        return;
      }
      FindKey(line, "id", &lv_.id);
      return;
    }
    if (depth_ == 4 && in_segment_ && !section) {
      SegmentLine(line);
      return;
    }
    if (before >= 3 && depth_ == 2) {
      in_entry_ = false;
      if (lv_.name.empty() || lv_.id.empty()) {
        logical_done_ = true;
        return;
      }
      out_->logical_volumes.push_back(lv_);
    }
  }

  void SegmentLine(const Line& line) {
    Segment& s = segment_;
    if (list_ != kNoList) {
      ListLine(line);
      return;
    }
    if (KeyNumber(line, "start_extent", &s.start_extent)) return;
    if (KeyNumber(line, "extent_count", &s.extent_count)) return;
    if (FindKey(line, "type", &s.type)) return;
    if (KeyNumber(line, "stripe_count", &s.stripe_count)) return;
    // Both keys fill stripe_count, so later code compares one field for striped and RAID segments
    // alike.
    if (KeyNumber(line, "device_count", &s.stripe_count)) return;
    if (KeyNumber(line, "stripe_size", &s.stripe_size)) return;
    std::string value;
    // The type, and for counted lists stripe_count, must have been read on earlier lines, because
    // they decide whether and how the list is followed.
    if (s.type == "striped" && FindKey(line, "stripes", &value)) {
      StartList(kStripes, s.stripe_count);
    } else if (s.type == "raid0" && FindKey(line, "raid0_lvs", &value)) {
      StartList(kRaid0, s.stripe_count);
    } else if ((s.type == "raid1" && FindKey(line, "raids", &value)) ||
               (s.type == "mirror" && FindKey(line, "mirrors", &value))) {
      StartList(kUntilBracket, 0);
      // These lists may start on the line of the key, so it is read as an element line too; the
      // counted kinds start with the next line.
      ListLine(line);
    } else if (FindKey(line, "mirror_log", &value)) {
      s.mirror_log = value;
    }
  }

  void StartList(ListKind kind, uint32_t lines) {
    list_ = kind;
    list_left_ = lines;
    // A count of 0 opens no list: the decrement in ListLine would wrap from 0 to 0xFFFFFFFF.
    if (kind != kUntilBracket && lines == 0) list_ = kNoList;
  }

  // One line of a list; a line with "]" (or the count of lines read) ends it.
  void ListLine(const Line& line) {
    Segment& s = segment_;
    const bool closing = Contains(line, ']');
    if (list_ == kUntilBracket) {
      QuotedNames(line, &s.names);
      if (closing) list_ = kNoList;
      return;
    }
    if (closing) {
      list_ = kNoList;
      return;
    }
    std::vector<std::string> names;
    QuotedNames(line, &names);
    if (list_ == kStripes) {
      // A line with "pv0", 2560, gives volume pv0 and start extent 2560, since Number stops at the
      // trailing comma.
      Stripe stripe;
      if (!names.empty()) stripe.volume = names[0];
      const char* comma = static_cast<const char*>(std::memchr(line.p, ',', line.n));
      if (comma != nullptr)
        stripe.start_extent = Number(std::string(comma + 1, size_t(line.p + line.n - comma - 1)));
      s.stripes.push_back(stripe);
    } else if (!names.empty()) {
      s.names.push_back(names[0]);
    }
    if (--list_left_ == 0) list_ = kNoList;
  }

  // Runs when a section closes and once more at the end of the text; the RAID pass happens at most
  // once because logical_done_ is set before it.
  void EndLists() {
    if (mode_ == kPhysical) physical_done_ = true;
    if (mode_ == kLogical && !logical_done_) {
      logical_done_ = true;
      ProcessRaidLogicalVolumes(logger_, &out_->logical_volumes);
    }
    in_entry_ = false;
    in_segment_ = false;
    list_ = kNoList;
  }

  Logger* logger_;
  Metadata* out_;
  long depth_ = 0;
  Mode mode_ = kGroup;
  bool physical_done_ = false;
  bool logical_done_ = false;
  bool in_entry_ = false;
  bool in_segment_ = false;
  ListKind list_ = kNoList;
  uint32_t list_left_ = 0;
  PhysicalVolume pv_;
  LogicalVolume lv_;
  Segment segment_;
};

// The volume of that name that is still in the list, else null.
LogicalVolume* FindVolume(std::vector<LogicalVolume>* volumes, const std::set<std::string>& gone,
                          const std::string& name) {
  // Volumes in gone are still in the vector and are hidden only by this test, so an image can be
  // claimed by one raid0 segment at most.
  if (gone.count(name) != 0) return nullptr;
  for (LogicalVolume& v : *volumes)
    if (v.name == name) return &v;
  return nullptr;
}

// Raid0 images become the segment's stripes; false after logging when one does not fit.
bool MapRaid0(Logger* logger, std::vector<LogicalVolume>* volumes, std::set<std::string>* gone,
              Segment* segment) {
  for (const std::string& name : segment->names) {
    LogicalVolume* image = FindVolume(volumes, *gone, name);
    if (image == nullptr || image->segments.size() > 1) {
      LOGGER_WARN(logger, LogSource::PartitionParser,
                  "LVM::ProcessRaidLogicalVolumes error (\"%s\", lvs.end() == seglvit: %d, "
                  "(*seglvit)._segments.size(): %ull)...\n",
                  name.c_str(), image == nullptr ? 1 : 0,
                  image ? unsigned(image->segments.size()) : 0u);
      return false;
    }
    if (image->segments.empty()) {
      gone->insert(name);
      continue;
    }
    const Segment& only = image->segments[0];
    if (only.type != "striped" || only.stripe_count > 1) {
      LOGGER_WARN(logger, LogSource::PartitionParser,
                  "LVM::ProcessRaidLogicalVolumes error (\"%s\", seglvseg._type: %s, "
                  "stripe_count: %u)...\n",
                  name.c_str(), only.type.c_str(), only.stripe_count);
      return false;
    }
    // Appending in the order of the names fixes the stripe order: two images of one stripe each
    // give two stripes, the first image's first.
    segment->stripes.insert(segment->stripes.end(), only.stripes.begin(), only.stripes.end());
    gone->insert(name);
  }
  return true;
}

// Raid1 and mirror images become the segment's stripes; false when the layout is not one
// this reader maps.
bool MapMirror(Logger* logger, std::vector<LogicalVolume>* volumes,
               const std::set<std::string>& gone, const std::string& volume, Segment* segment) {
  const bool raid1 = segment->type == "raid1";
  std::vector<std::string> images;
  if (raid1) {
    if (segment->names.size() % 2 != 0) {
      LOGGER_WARN(logger, LogSource::PartitionParser,
                  "LVM::ProcessRaidLogicalVolumes error (\"%s\", bad rmeta/rimage pairs)...\n",
                  volume.c_str());
      return false;
    }
    // Names come in rmeta and rimage pairs, and only the second of each holds volume data: m0, d0,
    // m1, d1 leaves d0 and d1.
    for (size_t i = 1; i < segment->names.size(); i += 2) images.push_back(segment->names[i]);
  } else {
    images = segment->names;
  }
  std::set<std::string> seen;
  // Collected apart so that a refused layout leaves the segment unchanged.
  std::vector<Stripe> stripes;
  for (const std::string& name : images) {
    LogicalVolume* image = FindVolume(volumes, gone, name);
    if (image == nullptr || !seen.insert(name).second || image->segments.size() != 1) return false;
    const Segment& only = image->segments[0];
    if (only.type != "striped" || only.stripes.size() != 1) return false;
    stripes.push_back(only.stripes[0]);
  }
  if (stripes.size() < 2) return false;
  // A stripe_count of 0 counts as not given; otherwise the numbers must agree, so three images
  // against a count of 2 are refused.
  if (segment->stripe_count != 0 && segment->stripe_count != stripes.size()) return false;
  segment->stripes = stripes;
  segment->stripe_count = uint32_t(stripes.size());
  return true;
}

}  // namespace

// False can leave *out partly filled, so callers must drop it. Incomplete or unbalanced text still
// returns true with what was read.
bool ReadMetadataText(Logger* logger, const char* text, size_t length, Metadata* out) {
  if (text == nullptr || out == nullptr) return false;
  try {
    TextReader reader(logger, out);
    return reader.Run(text, length);
  } catch (const std::bad_alloc&) {
    LOGGER_ERROR(logger, LogSource::PartitionParser,
                 "Memory allocation for LVM metadata failure...");
    return false;
  }
}

void ProcessRaidLogicalVolumes(Logger* logger, std::vector<LogicalVolume>* volumes) {
  // Images leave the list at once (`gone`); raid1 and mirror names only at the end (`marked`).
  std::set<std::string> gone;
  std::set<std::string> marked;
  for (LogicalVolume& volume : *volumes) {
    if (gone.count(volume.name) != 0 || volume.segments.empty()) continue;
    // Such a volume stays in the list as it is, and the images it names are not marked on its
    // account.
    if (volume.segments.size() >= 2) {
      LOGGER_WARN(logger, LogSource::PartitionParser,
                  "LVM::ProcessRaidLogicalVolumes error multiple segment volumes aren't supported "
                  "(\"%s\":%ull); it will be read as raw disk data...\n",
                  volume.name.c_str(), unsigned(volume.segments.size()));
      continue;
    }
    Segment& segment = volume.segments[0];
    if (segment.type == "raid0") {
      MapRaid0(logger, volumes, &gone, &segment);
    } else if (segment.type == "raid1" || segment.type == "mirror") {
      // Marked before mapping, so the images and the log disappear whether or not it succeeds;
      // MapMirror can still find them because it checks only gone.
      marked.insert(segment.names.begin(), segment.names.end());
      if (!segment.mirror_log.empty()) marked.insert(segment.mirror_log);
      if (!MapMirror(logger, volumes, gone, volume.name, &segment)) {
        if (segment.type == "raid1")
          LOGGER_ERROR(logger, LogSource::PartitionParser,
                       "Unsupported LVM raid1 layout for logical volume \"%s\"; it will be read as "
                       "raw disk data...",
                       volume.name.c_str());
        else
          LOGGER_ERROR(logger, LogSource::PartitionParser,
                       "Unsupported LVM mirror layout for logical volume \"%s\"; it will be read "
                       "as raw disk data...",
                       volume.name.c_str());
        marked.insert(volume.name);
      }
    }
  }
  // The vector is rebuilt only here: the loop above and the pointers from FindVolume refer to its
  // elements, which an erase would shift.
  std::vector<LogicalVolume> kept;
  for (LogicalVolume& volume : *volumes)
    if (gone.count(volume.name) == 0 && marked.count(volume.name) == 0)
      kept.push_back(std::move(volume));
  volumes->swap(kept);
}

}  // namespace LVM
