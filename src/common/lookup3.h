// Bob Jenkins' lookup3 hash (hashlittle2), the block and file checksum.
#pragma once

#include <cstddef>
#include <cstdint>

// Hashes `length` bytes with *pc and *pb as seeds; writes the primary result
// (c) to *pc and the secondary (b) to *pb. Reads the input a byte at a time:
// any alignment, nothing read past the end.
void hashlittle2(const void* key, size_t length, uint32_t* pc, uint32_t* pb);
