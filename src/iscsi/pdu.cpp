/*
 * Decodes the header fields that size a PDU and tells a reader how many bytes to gather.
 */
#include "iscsi/pdu.h"

#include "iscsi/pdu_format.h"

namespace ISCSI {

PduView ViewPdu(const uint8_t* bhs) {
  PduView v;
  v.opcode = bhs[kOffOpcode] & kOpcodeMask;
  v.flags = bhs[kOffFlags];
  v.ahsLength = uint64_t(bhs[kOffTotalAhs]) * 4;
  v.dataOffset = kBasicHeaderLength + v.ahsLength;
  v.dataLength = LoadBe24(bhs + kOffDataLength);
  // With no additional headers, 5 data bytes give 48 + 8 = 56.
  v.size = v.dataOffset + PadTo4(v.dataLength);
  return v;
}

uint64_t PduReadTarget(const uint8_t* data, uint64_t held) {
  if (held < kBasicHeaderLength) return kInitialReadTarget;
  return ViewPdu(data).size;
}

}  // namespace ISCSI
