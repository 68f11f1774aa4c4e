// ICMP echo as the ping handler sends and reads it.
// Echo: u8 type, u8 code, u16 checksum, u16 identifier, u16 sequence (big-endian, no payload).
// A raw socket's datagram starts with the IPv4 header (4 × its low nibble of byte 0 bytes,
// protocol at byte 9); an error message quotes the original IP header 8 bytes after its start.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t kIcmpEchoLength = 8;
constexpr uint8_t kIcmpEchoRequest = 8;
constexpr uint8_t kIcmpEchoReply = 0;
constexpr uint8_t kIcmpUnreachable = 3;
constexpr uint8_t kIcmpTimeExceeded = 11;
constexpr uint16_t kIcmpIdentifier = 0x9446;
constexpr size_t kIpMinHeader = 20;
constexpr size_t kIpProtocolOffset = 9;
constexpr uint8_t kIpProtocolIcmp = 1;
constexpr size_t kRawMinDatagram = 24;         // the datagram must be longer than 23 bytes
constexpr size_t kIcmpQuotedDestination = 24;  // of an error message, from the ICMP start
constexpr size_t kIcmpReadMax = 256;
