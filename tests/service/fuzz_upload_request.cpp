// Fuzz target: a file transfer request as it arrives, and the names it carries.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "PrimaryProtocol.pb.h"
#include "service/file_engine.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  PrimaryProtocol::Request request;
  if (!request.ParsePartialFromArray(data, static_cast<int>(size))) return 0;
  auto check = [](const std::string& name, bool plain) {
    char bad = 0;
    if (FileEngine::CheckFileName(name, plain, &bad) != nullptr) return;
    // An accepted name is one plain path component.
    if (name.empty() || name == "." || name == ".." || name.size() > 255 ||
        name.find_first_of("/\\: \0", 0, 5) != std::string::npos)
      std::abort();
  };
  for (const auto& hint : request.files()) {
    check(hint.path(), false);
    check(hint.path(), (request.flags() & kPlainFileModeMask) != 0);
  }
  for (const auto& pair : request.folders()) check(pair.id(), false);
  return 0;
}
