// Fuzz target: tape header, record box and backup record parsing, and the
// SCSI answer parsers, on arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "PrimaryProtocol.pb.h"
#include "tape/tape_box.h"
#include "tape/tape_header.h"
#include "tape/tape_scsi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= kTapeHeaderSize) {
    TapeHeaderFields fields;
    ParseTapeHeader(data, &fields);
  }
  if (size >= kBoxHeadSize) CheckedBoxSize(data);
  PrimaryProtocol::Request_BackupInfo info;
  uint32_t marker = 0;
  ParseBackupRecordImage(data, size, &marker, &info);
  if (size >= 64) DecodeSense(data);
  bool wrong = false;
  if (size > 0) LogPageListHas(data, size, data[0], &wrong);
  uint32_t a = 0, b = 0;
  ParseCapacityPage(data, size, &a, &b);
  ParseTapeAlertPage(data, size);
  AttributeListHas(data, size, 1);
  ParseAttributeValue(data, size, &a);
  return 0;
}
