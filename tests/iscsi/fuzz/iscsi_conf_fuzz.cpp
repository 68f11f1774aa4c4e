// The portal's settings file ("iscsi.conf") as the proxy worker loads it, and the portal
// addresses derived from what it accepts.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_input.h"
#include "iscsi/portal_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::ScratchFolder() + "/iscsi.conf";
  fuzz::WriteFile(path, std::string(reinterpret_cast<const char*>(data), size));
  ISCSI::PortalConfig config;
  if (ISCSI::LoadPortalConfig(path.c_str(), &config)) {
    const std::vector<net::InterfaceAddress> interfaces = {{"eth0", 0x0A000001, true, true},
                                                           {"lo", 0x7F000001, true, false}};
    ISCSI::PortalAddresses(config, config.port, interfaces);
  }
  return 0;
}
