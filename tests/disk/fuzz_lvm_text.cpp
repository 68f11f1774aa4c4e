// Fuzz target: LVM2 metadata text and the volume mapping onto one physical volume whose UUID
// is the input's first 32 bytes.
#include <cstddef>
#include <cstdint>

#include "disk/disk_volume_enumerator.h"
#include "disk/lvm_metadata_text.h"
#include "disk/lvm_volume.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 32) return 0;
  LVM::Metadata metadata;
  if (!LVM::ReadMetadataText(nullptr, reinterpret_cast<const char*>(data + 32), size - 32,
                             &metadata))
    return 0;
  DiskVolumeEnumerator::DiskPartitionStorage next;
  LVM::FilterOut(nullptr, data, 2048, 1ull << 40, metadata, &next);
  // Walk the chunks of a copy of every record.
  size_t chunks = 0;
  PartitionPosition it, end;
  for (next.Begin(it), next.End(end); it != end; ++it) {
    IPartitionMetadata* copy = (*it)->Clone();
    for (const PartitionChunk* c = copy ? copy->FirstChunk() : nullptr; c; c = copy->NextChunk())
      ++chunks;
    delete copy;
  }
  (void)chunks;
  return 0;
}
