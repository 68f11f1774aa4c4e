// The answers of a proxy Ferrovan while the portal opens a proxied backend: a real TLS peer on
// 127.0.0.1 takes the proxy-connect request, sends the input as its answer stream and closes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "PrimaryProtocol.pb.h"
#include "common/control_messages.h"
#include "common/secure_channel.h"
#include "fuzz/fuzz_input.h"
#include "iscsi/portal.h"
#include "platform/net.h"
#include "support/test_certs.h"

namespace {

struct Proxy {
  std::string certificate;
  std::string pin;
  int listen = -1;
};

// Built on the first input and kept for the whole process, so later inputs share one certificate
// and one listening socket. A failed setup aborts, as no input could reach the answer parser
// without them.
const Proxy& TheProxy() {
  static Proxy proxy = [] {
    Proxy p;
    net::IgnoreSigpipe();
    const std::string& dir = fuzz::ScratchFolder();
    p.certificate = dir + "/server.pem";
    if (testcerts::MakeSelfSigned(dir, "proxy", p.certificate, nullptr) != 0) std::abort();
    p.pin = testcerts::Sha256Pin(dir + "/cert.pem");
    if (net::ListenTcp("127.0.0.1", 0, 4, &p.listen) != 0) std::abort();
    return p;
  }();
  return proxy;
}

// Accepts one connection, reads the request, answers with `answer` and closes.
void Answer(const Proxy& proxy, const std::string& answer) {
  short revents = 0;
  // Bounds the wait for a connection, so the join in the fuzz entry still returns when the portal
  // never connects.
  if (net::PollOne(proxy.listen, POLLIN, 5000, &revents) <= 0) return;
  const int s = net::AcceptOne(proxy.listen);
  if (s < 0) return;
  SecureChannel tls(s, proxy.certificate.c_str());
  tls.SetDrainLimit(0);
  tls.SetWaitLimits(5000, 1000);
  if (!tls.Accept()) return;
  MessageReader reader(&tls);
  PrimaryProtocol::Request request;
  uint32_t rc;
  int rounds = 0;
  // Reads at most 500 times. Code 11 first waits up to 10 ms for more bytes, about 5 s in total,
  // while code 4 retries at once. A failed poll leaves rc at 11, so the check below gives up.
  do {
    rc = ReceiveRequest(&reader, &request);
  } while ((rc == 11 || rc == 4) && ++rounds < 500 &&
           (rc != 11 || net::PollOne(s, POLLIN, 10, &revents) >= 0));
  if (rc != 0) return;
  size_t done = 0;
  // A write may take only part of the answer; the portal may also hang up midway, which just ends
  // the sending.
  while (done < answer.size()) {
    const int64_t n = tls.Write(answer.data() + done, answer.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  tls.Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Proxy& proxy = TheProxy();
  ISCSI::PortalConfig config;
  config.pollMs = 20;
  config.proxyAnswerMs = 300;
  config.backendConnectMs = 2000;
  ISCSI::TargetBinding binding;
  binding.proxyHost = "127.0.0.1";
  // The listener was bound to port 0, so the port the system picked is read back from the socket.
  binding.proxyPort = net::LocalPort(proxy.listen);
  binding.proxyCertDigest = proxy.pin;
  binding.connectId = "c-1";
  binding.backendHost = "127.0.0.1";
  binding.backendPort = 3260;
  const std::string answer(reinterpret_cast<const char*>(data), size);
  // Both arguments go by reference, so the thread must be joined before answer leaves scope.
  std::thread peer(Answer, std::cref(proxy), std::cref(answer));
  std::unique_ptr<DataChannel> channel(ISCSI::ConnectThroughProxy(
      nullptr, [] { return true; }, binding, config));
  // Dropped before the join, so the peer is not left sending to a channel that nobody reads.
  channel.reset();
  peer.join();
  return 0;
}
