// Fuzz target: a datagram read from the ICMP socket, with and without the IP header.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>

#include "service/icmp_echo.h"
#include "service/icmp_format.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (bool raw : {true, false}) {
    IcmpMessage m;
    IcmpParse kind = ParseIcmpDatagram(data, size, raw, 0x0100007F, &m);
    if (kind == IcmpParse::kEchoReply && m.address != 0x0100007F) std::abort();
  }
  return 0;
}
