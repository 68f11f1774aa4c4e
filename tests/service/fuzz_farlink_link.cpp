// The service's end of the outward link: it connects to a pinned TLS management server on
// 127.0.0.1 and says hello; the input is what the server answers (the hello's statuses) and
// then sends (requests, unsigned: the fuzz cannot sign) until it closes the link.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/fuzz_input.h"
#include "service/farlink_channel.h"
#include "service/service_engine.h"
#include "support/farlink_peer.h"

namespace {

struct Peer {
  std::unique_ptr<farlinkpeer::Server> server;
  std::unique_ptr<ServiceEngine> engine;
  std::string config;
  std::string configText;
};

Peer& ThePeer() {
  static Peer peer = [] {
    Peer p;
    std::string pin;
    p.server = farlinkpeer::FuzzServer(&pin);
    // Never initialised or run: the link only asks it for its id and to authorise requests.
    p.engine.reset(new ServiceEngine(nullptr, "0A1B2C3D-0000-1111-2222-333344445555", ""));
    p.config = fuzz::ScratchFolder() + "/activefl.conf";
    p.configText = farlinkpeer::ConfigText(p.server->Port(), pin);
    return p;
  }();
  return peer;
}

FarlinkTimings Fast() {
  FarlinkTimings t;
  t.networkRetrySeconds = 0;
  t.retrySeconds = 0;
  t.idleSeconds = 2;
  t.awaitSeconds = 1;
  t.pinSwitchSeconds = 0;
  t.pollMs = 20;
  t.replyStallMs = 500;
  t.connect.connectMs = 500;
  t.connect.handshakeMs = 500;
  t.connect.ioMs = 200;
  t.connect.drainSeconds = 0;
  t.active.attachSeconds = 1;
  t.active.pollMs = 20;
  t.active.busyPollMs = 5;
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Peer& peer = ThePeer();
  fuzz::WriteFile(peer.config, peer.configText);  // a pin request may have changed it
  FarlinkChannel channel(peer.engine.get(), nullptr, Fast(), peer.config);
  if (!channel.Start()) return 0;
  farlinkpeer::AnswerHello(peer.server.get(), data, size);
  channel.Stop();
  return 0;
}
