// Reading the frame of one iSCSI PDU out of received bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ISCSI {

// What the basic header (at least 48 bytes at `bhs`) says about its PDU.
struct PduView {
  uint8_t opcode = 0;
  uint8_t flags = 0;
  uint64_t ahsLength = 0;   // bytes of additional headers
  uint64_t dataOffset = 0;  // where the data segment starts
  uint64_t dataLength = 0;  // without padding
  uint64_t size = 0;        // whole PDU, padding included
};

// Decodes the header fields that size a PDU. Needs 48 bytes.
PduView ViewPdu(const uint8_t* bhs);

// Bytes the next read must have in hand: 4096 while fewer than 48 are held, else the PDU's
// whole size. The caller refuses a result above its buffer.
uint64_t PduReadTarget(const uint8_t* data, uint64_t held);

}  // namespace ISCSI
