#pragma once
// The probes a physical-disk reader registers: partition tables first, then the volume
// managers found inside partitions.
#include <vector>

#include "disk/partition_parser.h"

// Appends MBR, GPT, LVM2 and dynamic-disk probes, in this order.
void AddPhysicalDiskProbes(std::vector<PartitionProbe>* probes);
