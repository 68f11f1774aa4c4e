#pragma once
// The read window that a disk reader hands to the partition probes and parsers: a pool block
// whose index is the first sector of the window.
#include <cstdint>

#include "pipeline/io_block.h"

using DiskChunk = IOBlock;

namespace disk_chunk {
// Asks the reader for the window starting at `sector` (as much as the window holds).
void RequestSector(DiskChunk* window, uint64_t sector);
// Bytes at `sector` when the window holds `bytes` of them from there, else null.
const uint8_t* SectorData(const DiskChunk* window, uint64_t sector, uint64_t bytes);
}  // namespace disk_chunk
