// The access list and the kernel's access list of a security extension come from the other
// worker or from the disk: any bytes must read or be refused, and what reads builds again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fbb/unix_security.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fbb::UnixSecurity sec;
  sec.uid = 1000;
  sec.gid = 100;
  if (fbb::ParseDacl(data, size, &sec)) {
    const std::string again = fbb::BuildDacl(sec);
    fbb::UnixSecurity back = sec;
    if (!fbb::ParseDacl(reinterpret_cast<const uint8_t*>(again.data()), again.size(), &back))
      __builtin_trap();
    if (back.mode != sec.mode || back.named.size() != sec.named.size()) __builtin_trap();
  }
  fbb::UnixSecurity kernel;
  if (fbb::DecodePosixAcl(std::string(reinterpret_cast<const char*>(data), size), &kernel))
    (void)fbb::EncodePosixAcl(kernel);
  return 0;
}
