// Fuzz target: key text of successive Login and Text requests on one connection. Input:
// chunks split at 0xFF bytes; the first byte of each chunk picks the login stage.
#include <cstddef>
#include <cstdint>

#include "iscsi/parameter_set.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ISCSI::ParameterSet set("3260");
  static const uint32_t kStages[] = {0, 1, 3, 255};
  size_t start = 0;
  while (start < size) {
    size_t end = start;
    while (end < size && data[end] != 0xFF) ++end;
    if (end > start) {
      const uint32_t stage = kStages[data[start] & 3];
      if (set.Respond(data + start + 1, end - start - 1, stage) < 0) break;
      if (data[start] & 4) set.ResetAnswer();
    }
    start = end + 1;
  }
  return 0;
}
