// ferro-mgmt-client: one request to a running service, the answer printed line by line.
// Usage: ferro-mgmt-client PORT TYPE ID [--tls] [--ids FILE] [--cert FILE] [--host TEXT]...
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/mgmt_client.h"

// Exit codes: 0 for a printed answer, 1 for bad arguments, 2 for an error code, 3 when the service
// closed without answering.
int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr,
                 "Usage: %s PORT TYPE ID [--tls] [--ids FILE] [--cert FILE] [--host TEXT]...\n",
                 argv[0]);
    return 1;
  }
  mgmt::ClientOptions options;
  options.port = static_cast<uint16_t>(std::strtoul(argv[1], nullptr, 10));
  PrimaryProtocol::Request request;
  request.set_type(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10)));
  request.set_id(argv[3]);
  std::string ids;
  for (int i = 4; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--tls") {
      options.tls = true;
    } else if (a == "--ids" && i + 1 < argc) {
      ids = argv[++i];
    } else if (a == "--cert" && i + 1 < argc) {
      options.certificateFile = argv[++i];
    } else if (a == "--host" && i + 1 < argc) {
      request.add_hosts(argv[++i]);
    } else {
      std::fprintf(stderr, "Unknown argument %s\n", argv[i]);
      return 1;
    }
  }
  // Signing waits until the arguments are read, because for types 2 and 14 the token covers the
  // hosts too. If the file yields no key, the request goes out unsigned.
  if (!ids.empty()) {
    std::unique_ptr<KeyBind> key = mgmt::KeyFromIdsFile(ids);
    if (key) mgmt::SignRequest(*key, &request);
  }
  PrimaryProtocol::Status status;
  uint32_t rc = mgmt::RoundTrip(options, request, &status);
  // Tested before the general case, since this code is nonzero as well.
  if (rc == mgmt::kClosedWithoutAnswer) {
    std::printf("closed\n");
    return 3;
  }
  if (rc != 0) {
    std::printf("error %u\n", rc);
    return 2;
  }
  std::printf("id %s\nstate %d\n", status.id().c_str(), static_cast<int>(status.state()));
  // Optional fields are printed only when the answer carries them.
  if (status.has_code()) std::printf("code %u\n", status.code());
  if (status.has_version()) std::printf("version %s\n", status.version().c_str());
  if (status.has_source_id()) std::printf("uuid %s\n", status.source_id().c_str());
  if (status.has_host_id()) std::printf("host %s\n", status.host_id().c_str());
  if (status.has_address()) std::printf("address %s\n", status.address().c_str());
  for (int k : status.kinds()) std::printf("kind %d\n", k);
  return 0;
}
