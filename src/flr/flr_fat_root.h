#pragma once
// The root folder's volume-label entries of a FAT volume. A FAT driver in user space shows
// them as files named like 8.3 names ("VAELORFA.T" for the label "VAELORFAT"); recovery
// lists only files and folders, so these names are left out of the volume's root.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Bytes of the volume at offset; the count read, or -1.
using FatVolumeReader = std::function<int64_t(uint64_t offset, void* buffer, size_t length)>;

// The names of the label entries of the root folder; false when the volume is no FAT volume
// whose boot sector and root folder lie within `volumeSize`.
bool FatRootLabelNames(const FatVolumeReader& read, uint64_t volumeSize,
                       std::vector<std::string>* names);
