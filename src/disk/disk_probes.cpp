/*
 * Fills the caller's probe list, whose order is the order in which DiskVolumeEnumerator tries them
 * on each partition.
 */
#include "disk/disk_probes.h"

#include "disk/gpt_partition_parser.h"
#include "disk/ldm_disk_parser.h"
#include "disk/lvm_disk_parser.h"
#include "disk/mbr_partition_parser.h"

void AddPhysicalDiskProbes(std::vector<PartitionProbe>* probes) {
  probes->push_back(&MBR::Probe);
  probes->push_back(&GPT::Probe);
  probes->push_back(&LVM::Probe);
  probes->push_back(&LDM::Probe);
}
