/*
 * Builds echo requests with their checksum and sorts received datagrams into echo replies, errors
 * about an earlier packet, other types and malformed input. Multi-byte fields are assembled byte
 * by byte, so the host's byte order does not matter.
 */
#include "service/icmp_echo.h"

#include "service/icmp_format.h"

namespace {

uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

uint32_t GetAddress(const uint8_t* p) {
  // Kept in network order: the bytes as they stand.
  uint32_t a;
  uint8_t* d = reinterpret_cast<uint8_t*>(&a);
  for (int i = 0; i < 4; ++i) d[i] = p[i];
  return a;
}

}  // namespace

uint16_t InternetChecksum(const uint8_t* data, size_t length) {
  uint32_t sum = 0;
  size_t i = 0;
  // Carries are folded back in below: 0xFFFF + 0x0002 = 0x10001 becomes 0x0002. An odd last byte
  // counts as the high half of a word.
  for (; i + 1 < length; i += 2) sum += static_cast<uint32_t>((data[i] << 8) | data[i + 1]);
  if (i < length) sum += static_cast<uint32_t>(data[i] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void BuildEchoRequest(uint16_t identifier, uint16_t sequence, uint8_t* out) {
  out[0] = kIcmpEchoRequest;
  out[1] = 0;
  // The checksum field must be zero while the sum is taken.
  out[2] = out[3] = 0;
  out[4] = static_cast<uint8_t>(identifier >> 8);
  out[5] = static_cast<uint8_t>(identifier);
  out[6] = static_cast<uint8_t>(sequence >> 8);
  out[7] = static_cast<uint8_t>(sequence);
  uint16_t sum = InternetChecksum(out, kIcmpEchoLength);
  out[2] = static_cast<uint8_t>(sum >> 8);
  out[3] = static_cast<uint8_t>(sum);
}

IcmpParse ParseIcmpDatagram(const uint8_t* data, size_t length, bool withIpHeader, uint32_t sender,
                            IcmpMessage* out) {
  if (data == nullptr) return IcmpParse::kBad;
  size_t start = 0;
  if (withIpHeader) {
    if (length < kRawMinDatagram) return IcmpParse::kBad;
    // A first byte of 0x45 gives 5 * 4 = 20 header bytes.
    start = static_cast<size_t>(data[0] & 0x0F) * 4;
    if (start < kIpMinHeader || data[kIpProtocolOffset] != kIpProtocolIcmp) return IcmpParse::kBad;
  }
  // Testing length < start first keeps the unsigned subtraction from wrapping, as with a 60-byte
  // header in a 24-byte datagram.
  if (length < start || length - start < 4) return IcmpParse::kBad;
  const uint8_t* icmp = data + start;
  const size_t icmpLength = length - start;
  out->type = icmp[0];
  out->code = icmp[1];
  switch (out->type) {
    case kIcmpEchoReply:
      if (icmpLength < kIcmpEchoLength) return IcmpParse::kBad;
      out->address = sender;
      out->identifier = Get16(icmp + 4);
      out->sequence = Get16(icmp + 6);
      return IcmpParse::kEchoReply;
    case kIcmpUnreachable:
    case kIcmpTimeExceeded:
      // The quoted address fills bytes 24 to 27, so 28 are needed. It names the host that was
      // pinged, while sender may be a router.
      if (icmpLength < kIcmpQuotedDestination + 4) return IcmpParse::kBad;
      out->address = GetAddress(icmp + kIcmpQuotedDestination);
      return IcmpParse::kUnreachable;
    default:
      return IcmpParse::kUnexpected;
  }
}
