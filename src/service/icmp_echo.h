// Building ICMP echo requests and reading the replies of the ping handler.
#pragma once

#include <cstddef>
#include <cstdint>

// Writes an echo request with the identifier and sequence into out[8].
void BuildEchoRequest(uint16_t identifier, uint16_t sequence, uint8_t* out);
// The Internet checksum (one's complement sum) of the bytes.
uint16_t InternetChecksum(const uint8_t* data, size_t length);

enum class IcmpParse {
  kEchoReply,    // address: the sender; identifier and sequence set
  kUnreachable,  // types 3 and 11; address: the quoted destination
  kUnexpected,   // another ICMP type (type set)
  kBad,          // too short or not ICMP
};

struct IcmpMessage {
  uint8_t type = 0;
  uint8_t code = 0;
  uint32_t address = 0;  // network order
  uint16_t identifier = 0;
  uint16_t sequence = 0;
};

// Reads one received datagram; `withIpHeader` for a raw socket. Every length is
// checked before a byte is read.
IcmpParse ParseIcmpDatagram(const uint8_t* data, size_t length, bool withIpHeader, uint32_t sender,
                            IcmpMessage* out);
