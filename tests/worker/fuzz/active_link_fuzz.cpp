// The worker's end of the outward link: the engine connects to a pinned TLS management server
// on 127.0.0.1, introduces itself, then reads the input as the server's requests (pings,
// proxy-connects) until the server closes. The relay allow-list only holds a closed local
// port, so no request reaches any other host.
#include <unistd.h>

#include <sys/stat.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "fuzz/fuzz_input.h"
#include "support/farlink_peer.h"
#include "worker/active_engine.h"

namespace {

struct Peer {
  std::unique_ptr<farlinkpeer::Server> server;
  std::string config;
};

Peer& ThePeer() {
  static Peer peer = [] {
    Peer p;
    std::string pin;
    p.server = farlinkpeer::FuzzServer(&pin);
    // The relay's allow-list is read from the working folder, as in a worker's folder.
    const std::string& dir = fuzz::ScratchFolder();
    mkdir((dir + "/qm-cfg").c_str(), 0700);
    fuzz::WriteFile(dir + "/" + kRelayAllowListPath, "127.0.0.1:1\n");
    if (chdir(dir.c_str()) != 0) std::abort();
    p.config = dir + "/activefl.conf";
    fuzz::WriteFile(p.config, farlinkpeer::ConfigText(p.server->Port(), pin));
    return p;
  }();
  return peer;
}

ActiveTimings Fast() {
  ActiveTimings t;
  t.pollMs = 20;
  t.retryReadMs = 5;
  t.idleSeconds = 2;
  t.connect.connectMs = 2000;
  t.connect.handshakeMs = 2000;
  t.connect.ioMs = 500;
  t.connect.drainSeconds = 0;
  t.relay.connectMs = 500;
  t.relay.pollMs = 20;
  t.relay.settleMs = 0;
  return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Peer& peer = ThePeer();
  RunFlag running{1};
  ActiveEngine engine(nullptr, "chan-1", Fast(), peer.config);
  std::thread worker([&] { engine.Run(nullptr, &running); });
  farlinkpeer::AnswerHello(peer.server.get(), data, size);
  running.store(0);
  worker.join();
  return 0;
}
