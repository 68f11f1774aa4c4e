/*
 * Collects the names of the volume-label entries in a FAT volume's root folder, reading through a
 * caller's callback. FatRootLabelNames checks the boot sector, works out where the FATs and the
 * root lie, then reads the fixed FAT12/16 root in one piece or walks the FAT32 cluster chain.
 * ReadExact bounds the reads by the volume size, and TakeLabels appends names to the caller's list
 * as it goes. Names found before a later read fails therefore stay in the list although the result
 * is false.
 */
#include "flr/flr_fat_root.h"

#include "flr/flr_fat_format.h"
#include "platform/coding.h"

namespace {

using namespace fat_format;

bool ReadExact(const FatVolumeReader& read, uint64_t volumeSize, uint64_t offset, void* buffer,
               size_t length) {
  // Subtracting after the first test cannot wrap, whereas offset + length could overflow and pass.
  if (offset > volumeSize || length > volumeSize - offset) return false;
  return read(offset, buffer, length) == static_cast<int64_t>(length);
}

std::string Trimmed(const uint8_t* p, size_t n) {
  while (n > 0 && p[n - 1] == ' ') --n;
  return std::string(reinterpret_cast<const char*>(p), n);
}

// Adds the label entries of one run of directory entries; false once the end marker came.
bool TakeLabels(const uint8_t* entries, size_t count, std::vector<std::string>* names) {
  for (size_t i = 0; i < count; ++i) {
    const uint8_t* e = entries + i * kEntryBytes;
    if (e[0] == kEndMarker) return false;
    if (e[0] == kDeletedMarker) continue;
    const uint8_t attributes = e[kAttributes];
    // A long-name part has the volume-id bit set too (0x0f contains 0x08), so it must be ruled out
    // by its full value first.
    if (attributes == kAttrLongName || (attributes & kAttrVolumeId) == 0) continue;
    uint8_t name[kNameBytes];
    for (uint32_t k = 0; k < kNameBytes; ++k) name[k] = e[k];
    // The swap comes after the deleted test above; done earlier, a live name that starts with 0xe5
    // would be skipped as deleted.
    if (name[0] == kKanjiE5) name[0] = kDeletedMarker;
    std::string shown = Trimmed(name, kNameBytes);
    const std::string extension = Trimmed(e + kNameBytes, kExtensionBytes);
    if (!extension.empty()) shown += "." + extension;
    if (!shown.empty()) names->push_back(shown);
  }
  return true;
}

}  // namespace

bool FatRootLabelNames(const FatVolumeReader& read, uint64_t volumeSize,
                       std::vector<std::string>* names) {
  uint8_t boot[kBootSectorBytes];
  if (!ReadExact(read, volumeSize, 0, boot, sizeof boot)) return false;
  if (boot[kSignature] != 0x55 || boot[kSignature + 1] != 0xaa) return false;
  const uint32_t sectorBytes = LoadLe16(boot + kBytesPerSector);
  const uint32_t clusterSectors = boot[kSectorsPerCluster];
  const uint32_t reserved = LoadLe16(boot + kReservedSectors);
  const uint32_t fats = boot[kFatCount];
  const uint32_t rootEntries = LoadLe16(boot + kRootEntries);
  const uint32_t fatSectors = LoadLe16(boot + kFatSectors16) != 0 ? LoadLe16(boot + kFatSectors16)
                                                                  : LoadLe32(boot + kFatSectors32);
  // The and-test accepts powers of two only: 8 & 7 is 0, while 6 & 5 is 4.
  if ((sectorBytes != 512 && sectorBytes != 1024 && sectorBytes != 2048 && sectorBytes != 4096) ||
      clusterSectors == 0 || (clusterSectors & (clusterSectors - 1)) != 0 || reserved == 0 ||
      fats == 0 || fatSectors == 0)
    return false;
  // With 32 reserved sectors and two FATs of 1000 sectors at 512 bytes, the start is (32 + 2000) *
  // 512 = 1040384.
  const uint64_t rootStart =
      (static_cast<uint64_t>(reserved) + static_cast<uint64_t>(fats) * fatSectors) * sectorBytes;
  std::vector<uint8_t> run;
  if (rootEntries != 0) {
    // FAT12/16: the root folder follows the FATs.
    run.resize(static_cast<size_t>(rootEntries) * kEntryBytes);
    if (!ReadExact(read, volumeSize, rootStart, run.data(), run.size())) return false;
    TakeLabels(run.data(), rootEntries, names);
    return true;
  }
  // FAT32: the root folder is the cluster chain from the root cluster; the data area starts
  // where the root folder would be on FAT12/16.
  const uint64_t clusterBytes = static_cast<uint64_t>(clusterSectors) * sectorBytes;
  const uint64_t fatStart = static_cast<uint64_t>(reserved) * sectorBytes;
  // A FAT32 entry takes 4 bytes; this count keeps the lookup of the next cluster inside the first
  // FAT.
  const uint64_t fatEntries = static_cast<uint64_t>(fatSectors) * sectorBytes / 4;
  run.resize(static_cast<size_t>(clusterBytes));
  uint32_t cluster = LoadLe32(boot + kRootCluster) & kFat32EntryMask;
  uint64_t seen = 0;
  while (cluster >= 2 && cluster < fatEntries && cluster < kFat32EndOfChain) {
    // Clusters of 4096 bytes hold 128 entries each, so the walk stops after 512 of them.
    if (seen >= kMaxRootEntries) break;  // a chain that loops or never ends
    // Data clusters are numbered from 2: cluster 5 of 4096 bytes lies 12288 bytes past rootStart.
    const uint64_t offset = rootStart + (static_cast<uint64_t>(cluster) - 2) * clusterBytes;
    if (!ReadExact(read, volumeSize, offset, run.data(), run.size())) return false;
    seen += clusterBytes / kEntryBytes;
    if (!TakeLabels(run.data(), static_cast<size_t>(clusterBytes / kEntryBytes), names)) break;
    uint8_t next[4];
    if (!ReadExact(read, volumeSize, fatStart + static_cast<uint64_t>(cluster) * 4, next,
                   sizeof next))
      return false;
    cluster = LoadLe32(next) & kFat32EntryMask;
  }
  return true;
}
