// A peer of the in-process service that plays the management server or a spawned
// process: framed requests both ways over plain loopback, and the attach of a
// process with the handler token the service made for it.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <memory>
#include <string>

#include "common/buffered_stream.h"
#include "common/control_messages.h"
#include "common/message_framing.h"
#include "common/socket_channel.h"
#include "engine_fixture.h"
#include "platform/net.h"
#include "primary_constants.h"
#include "service/pump_channel.h"

namespace attachpeer {

using PrimaryProtocol::Request;

// One framed connection to the service.
class Connection {
 public:
  bool Open(uint16_t port) {
    int fd = -1;
    if (net::ConnectTcp("127.0.0.1", port, 3000, &fd) != 0) return false;
    channel_.reset(new SocketChannel(fd));
    channel_->SetDrainLimit(0);
    reader_.reset(new MessageReader(channel_.get()));
    static_cast<BufferBackedSocketStream*>(reader_->Stream())->SetWaitLimits(1, 100);
    return true;
  }
  bool Send(const Request& request) { return SendRequest(channel_.get(), request) == 0; }
  bool SendBytes(const std::string& bytes) {
    return WriteAllBytes(channel_.get(), reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) == 0;
  }
  // 0 with a request (status), else the reader's code (11: nothing within ms).
  uint32_t ReadRequest(Request* request, int ms) {
    return ReadFrame(ms, [&] { return ReceiveRequest(reader_.get(), request); });
  }
  uint32_t ReadStatus(PrimaryProtocol::Status* status, int ms) {
    return ReadFrame(ms, [&] { return ReceiveStatus(reader_.get(), status); });
  }
  void Close() { channel_->Close(); }
  // True when the service closed this connection within ms without sending more; what
  // it sent stays to be read.
  bool ClosedWithin(int ms) {
    short rev = 0;
    if (net::PollOne(channel_->NativeSocket(), POLLIN, ms, &rev) <= 0) return false;
    char b;
    const int64_t r = net::Recv(channel_->NativeSocket(), &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return r <= 0;
  }

 private:
  template <typename Read>
  uint32_t ReadFrame(int ms, Read read) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
      uint32_t rc = read();
      if (rc == 0) {
        reader_->Reset();
        return 0;
      }
      if (rc != 11 && rc != 4) return rc;
      if (std::chrono::steady_clock::now() >= until) return 11;
    }
  }

  std::unique_ptr<SocketChannel> channel_;
  std::unique_ptr<MessageReader> reader_;
};

// Attaches as the process spawned for `id`, once the service waits for it.
inline bool AttachAs(enginetest::RunningEngine& svc, const std::string& id, Connection* process) {
  HandlerToken text;
  uint8_t mac[kRequestMacLength];
  if (!svc.Engine().MakeHandlerTokenFor(id, &text) || !ParseHandlerToken(text, mac)) return false;
  Request attach = mgmt::MakeRequest(id, kAttachCommand);
  attach.set_token(std::string(reinterpret_cast<char*>(mac), sizeof mac));
  attach.set_flags(1);  // no tunnel port is used here
  // An attach that nothing waits for yet is closed: try again.
  return enginetest::WaitFor(
      [&] { return process->Open(svc.Port()) && process->Send(attach) && !process->ClosedWithin(300); }, 10000);
}

}  // namespace attachpeer
