// The portal's tunnel of a normal session: an initiator logs in to a registered target over a
// real connection, the portal connects the target's backend (a peer on 127.0.0.1 that
// answers with the input and closes) and carries the backend's bytes back to the initiator.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "iscsi/pdu_format.h"
#include "iscsi/portal.h"
#include "platform/coding.h"
#include "platform/net.h"

namespace {

constexpr char kTarget[] = "iqn.2024-01.org.ferrovan:fuzz";

struct Peers {
  int backend = -1;
  std::unique_ptr<ISCSI::Portal> portal;
};

Peers& ThePeers() {
  static Peers peers = [] {
    Peers p;
    net::IgnoreSigpipe();
    if (net::ListenTcp("127.0.0.1", 0, 4, &p.backend) != 0) std::abort();
    ISCSI::PortalConfig config;
    config.bindAddress = "127.0.0.1";
    config.port = 0;
    config.pollMs = 20;
    config.backendConnectMs = 2000;
    p.portal.reset(new ISCSI::Portal(nullptr, true, config));
    if (p.portal->Start() != ISCSI::kPortalStarted) std::abort();
    if (!p.portal->AddTarget(kTarget, "127.0.0.1", net::LocalPort(p.backend))) std::abort();
    // The portal goes before the process does: its threads are joined.
    std::atexit([] { ThePeers().portal.reset(); });
    return p;
  }();
  return peers;
}

std::vector<uint8_t> NormalLogin() {
  const std::string text = std::string("InitiatorName=iqn.2024-01.org.ferrovan:initiator") + '\0' +
                           "SessionType=Normal" + '\0' + "TargetName=" + kTarget + '\0';
  std::vector<uint8_t> pdu(ISCSI::kBasicHeaderLength, 0);
  pdu[ISCSI::kOffOpcode] = ISCSI::kOpLogin | ISCSI::kImmediateBit;
  pdu[ISCSI::kOffFlags] = ISCSI::kFlagTransit | 1;  // security stage to operational
  StoreBe24(&pdu[ISCSI::kOffDataLength], uint32_t(text.size()));
  pdu[ISCSI::kOffIsid] = 0x40;
  StoreBe32(&pdu[ISCSI::kOffTaskTag], 0x10);
  StoreBe16(&pdu[ISCSI::kOffCid], 1);
  StoreBe32(&pdu[ISCSI::kOffCmdSn], 1);
  pdu.insert(pdu.end(), text.begin(), text.end());
  while (pdu.size() % 4) pdu.push_back(0);
  return pdu;
}

bool SendAll(int fd, const uint8_t* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    short revents = 0;
    if (net::PollOne(fd, POLLOUT, 2000, &revents) <= 0) return false;
    const int64_t n = net::Send(fd, data + done, size - done);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Reads until the peer closes or nothing comes for `ms`.
void Drain(int fd, int ms) {
  uint8_t buffer[65536];
  for (;;) {
    short revents = 0;
    if (net::PollOne(fd, POLLIN, ms, &revents) <= 0) return;
    if (net::Recv(fd, buffer, sizeof buffer) <= 0) return;
  }
}

// The backend: takes one connection, reads what the portal pushed, answers with the input.
void Backend(int listen, const std::string& answer) {
  short revents = 0;
  if (net::PollOne(listen, POLLIN, 3000, &revents) <= 0) return;
  const int s = net::AcceptOne(listen);
  if (s < 0) return;
  uint8_t login[1024];
  if (net::PollOne(s, POLLIN, 2000, &revents) > 0) net::Recv(s, login, sizeof login);
  SendAll(s, reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
  net::Shutdown(s, SHUT_WR);
  Drain(s, 200);
  net::CloseSocket(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Peers& peers = ThePeers();
  const std::string answer(reinterpret_cast<const char*>(data), size);
  std::thread backend(Backend, peers.backend, std::cref(answer));
  int client = -1;
  if (net::ConnectTcp("127.0.0.1", peers.portal->Port(), 2000, &client) == 0) {
    const std::vector<uint8_t> login = NormalLogin();
    if (SendAll(client, login.data(), login.size())) Drain(client, 2000);
    net::CloseSocket(client);
  }
  backend.join();
  return 0;
}
