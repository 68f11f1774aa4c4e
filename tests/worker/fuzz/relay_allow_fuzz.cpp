// The relay allow-list ("relay_allow.cfg") against a target: the list is the input before the
// mark, the host and port the line after it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "worker/proxy_connect_action.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string allow, target;
  fuzz::SplitAtMark(data, size, &allow, &target);
  uint16_t port = 0;
  const size_t colon = target.rfind(':');
  std::string host = target;
  if (colon != std::string::npos) {
    host = target.substr(0, colon);
    for (size_t i = colon + 1; i < target.size() && i < colon + 6; ++i)
      port = uint16_t(port * 10 + (target[i] & 15));
  }
  RelayTargetAllowed(allow, host, port);
  return 0;
}
