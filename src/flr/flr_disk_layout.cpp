/*
 * Finds the data partitions of a disk by feeding windows of sectors to the GPT probe and, if that
 * finds no table, to the MBR probe. A probe or parser that returns kPartNeedData gets the window
 * filled from wherever window->index then stands, until the parser finishes or the step limit is
 * reached. Both attempts share the window and the partition list, so the list is cleared in
 * between. What was found is then filtered by partition type and turned into byte offsets and
 * sizes.
 */
#include "flr/flr_disk_layout.h"

#include <cstring>

#include "disk/disk_volume_enumerator.h"
#include "disk/gpt_partition_parser.h"
#include "disk/mbr_partition_parser.h"
#include "pipeline/io_block.h"
#include "platform/iscsi_host.h"

namespace {

constexpr uint32_t kSectorBytes = 512;
constexpr uint64_t kWindowSectors = 128;
constexpr size_t kMaxEntries = 100;
// Limits probe and parser steps together, so a damaged table cannot keep the loops going forever.
constexpr int kMaxReads = 4096;

// GPT type GUIDs in on-disk byte order.
const uint8_t kBasicData[16] = {0xA2, 0xA0, 0xD0, 0xEB, 0xE5, 0xB9, 0x33, 0x44,
                                0x87, 0xC0, 0x68, 0xB6, 0xB7, 0x26, 0x99, 0xC7};
const uint8_t kLinuxData[16] = {0xAF, 0x3D, 0xC6, 0x0F, 0x83, 0x84, 0x72, 0x47,
                                0x8E, 0x79, 0x3D, 0x69, 0xD8, 0x47, 0x7D, 0xE4};
// MBR data types: the FAT and NTFS family, and Linux (0x83).
const uint8_t kMbrData[] = {0x01, 0x04, 0x06, 0x07, 0x0B, 0x0C, 0x0E, 0x27,
                            0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x2D, 0xEF, 0x83};

// The length tells the table kind: 16 bytes are a GPT type GUID, one byte is an MBR type. Any
// other length is no data type.
bool IsDataType(const uint8_t* type, size_t length) {
  if (length == 16)
    return std::memcmp(type, kBasicData, 16) == 0 || std::memcmp(type, kLinuxData, 16) == 0;
  if (length != 1) return false;
  for (uint8_t t : kMbrData)
    if (type[0] == t) return true;
  return false;
}

bool Fill(IscsiHost* host, const std::string& device, uint64_t capacity, DiskChunk* window) {
  if (window->index >= capacity) return false;
  const uint64_t left = (capacity - window->index) * kSectorBytes;
  // Near the end of the disk the read is cut short: with 1000 sectors and index 960 at most 40 *
  // 512 = 20480 bytes are asked for.
  uint64_t want = window->capacity < left ? window->capacity : left;
  int64_t got =
      host->ReadDisk(device, window->index * kSectorBytes, window->data, static_cast<size_t>(want));
  // The comparison is signed, so a negative result counts as a short read. The window's lengths
  // are set only after a full one.
  if (got < static_cast<int64_t>(want)) return false;
  window->length = static_cast<uint32_t>(want);
  window->uncompressed_length = want;
  return true;
}

// Runs one top-level probe and its parser; true when it found a table.
bool RunProbe(Logger* logger, PartitionProbe probe, IscsiHost* host, const std::string& device,
              uint64_t capacity, DiskChunk* window,
              DiskVolumeEnumerator::DiskPartitionStorage* found, bool* readFailed) {
  // The window may stand anywhere after an earlier probe; each probe starts at sector 0. Only a
  // failure of this first read sets readFailed.
  window->index = 0;
  if (!Fill(host, device, capacity, window)) {
    *readFailed = true;
    return false;
  }
  PartitionParser* parser = nullptr;
  uint32_t r = kPartNeedData;
  int reads = 0;
  while (reads++ < kMaxReads) {
    r = probe(logger, window, capacity, nullptr, &parser);
    if (r != kPartNeedData) break;
    if (!Fill(host, device, capacity, window)) return false;
  }
  if (r != kPartCreated || parser == nullptr) {
    delete parser;
    return false;
  }
  bool ok = false;
  // `reads` goes on from the probe's count and is not reset.
  while (reads++ < kMaxReads) {
    r = parser->Parse(window, found);
    if (r == kPartNeedData) {
      if (!Fill(host, device, capacity, window)) break;
      continue;
    }
    // The parser has more to say about the same window, so it is called again without a read.
    if (r == kPartCreated) continue;
    ok = r == kPartFinished;
    break;
  }
  delete parser;
  // A table that parsed well but holds no partitions counts as not found.
  return ok && !found->IsEmpty();
}

}  // namespace

bool FindDataPartitions(Logger* logger, IscsiHost* host, const std::string& device,
                        std::vector<FlrDataPartition>* out) {
  const uint64_t capacity = host->DiskSize(device) / kSectorBytes;
  if (capacity == 0) return false;
  IOBlock* window = IOBlock::Create(kWindowSectors, kSectorBytes, nullptr);
  if (window == nullptr) return false;
  bool readFailed = false;
  DiskVolumeEnumerator::DiskPartitionStorage found;
  // GPT first: its protective MBR entry is no data partition.
  if (!RunProbe(logger, GPT::Probe, host, device, capacity, window, &found, &readFailed)) {
    // A GPT parser that gave up midway may have left partitions behind, which must not mix with
    // the MBR ones.
    found.Clear();
    if (!readFailed)
      RunProbe(logger, MBR::Probe, host, device, capacity, window, &found, &readFailed);
  }
  IOBlock::Destroy(window);
  // An unreadable disk gives false; a readable one without a table gives true and adds nothing.
  if (readFailed) return false;
  size_t seen = 0;
  PartitionPosition it;
  PartitionPosition end;
  found.Begin(it);
  found.End(end);
  // `seen` also counts entries that are skipped, so the limit is on entries looked at, not on
  // partitions returned.
  for (; it != end && seen < kMaxEntries; ++it, ++seen) {
    IPartitionMetadata* p = *it;
    const uint8_t* type = nullptr;
    size_t length = 0;
    if (!p->TypeId(&type, &length) || !IsDataType(type, length)) continue;
    const PartitionChunk* chunk = p->FirstChunk();
    if (chunk == nullptr) continue;
    out->push_back(FlrDataPartition{chunk->first * kSectorBytes, p->SectorCount() * kSectorBytes});
  }
  return true;
}
