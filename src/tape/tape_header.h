// The tape header at the start of every formatted cartridge.
#pragma once

#include <cstdint>
#include <string>

#include "tape/tape_format.h"

class Logger;
struct TapeDeviceEntry;

struct TapeHeaderFields {
  uint32_t value = 0;
  std::string repositoryId;
  std::string mediaId;
};

// The 146 header bytes; false when an id is longer than 36 bytes.
bool BuildTapeHeader(const TapeHeaderFields& fields, uint8_t* out);
// Fields of header bytes; false when the magic differs.
bool ParseTapeHeader(const uint8_t* header, TapeHeaderFields* fields);
// Reads the header at the tape's position through the entry's block size:
// 0, 205 for another magic, or the device status of a failed read.
uint16_t ReadTapeHeader(TapeDeviceEntry* entry, uint8_t* out, Logger* logger);
